// Helpers shared by the engine's sources (start-up, search, primitives) and by nothing else.
#pragma once

#include <cstdint>

#include "common/list.h"
#include "common/result.h"
#include "index/btree_steps.h"
#include "index/errors.h"
#include "index/format.h"

namespace index_detail {

// How many tree pages a file of `page_size`-byte pages can hold: the pages that lie wholly below
// 4 GB, where 32-bit file positions reach, less the header page. No sound descent passes more
// pages than that, however deep the tree (a branch page may hold a single child).
inline std::uint32_t tree_pages_possible(int page_size) {
    if (page_size <= 0) return 0;
    const std::uint64_t pages = (std::uint64_t{1} << 32) / static_cast<std::uint64_t>(page_size);
    return static_cast<std::uint32_t>(pages - 1);
}

// A watch over a path through the pages of a file that must never come back to a page it has
// passed: a descent, a leftmost walk, a walk along the leaf chain. Brent's cycle test leaves a
// mark on a page at every power of two steps; meeting the mark again means a loop. It needs no
// memory of the path and catches a loop within a few rounds of it; a sound path never meets its
// mark.
struct PageTrail {
    std::uint32_t mark = 0;
    std::uint32_t span = 1;
    std::uint32_t steps = 0;

    void start(std::uint32_t page) {
        mark = page;
        span = 1;
        steps = 0;
    }
    // Records a step onto `page`; false when the path has come back to a page it passed.
    bool step(std::uint32_t page) {
        if (page == mark) return false;
        if (++steps >= span) {
            mark = page;
            if (span < 0x80000000u) span *= 2;
            steps = 0;
        }
        return true;
    }
};

// Stores the error and the location of a failure together (index/errors.h names both).
inline void fail(std::int16_t error, std::int16_t location) {
    bt_status.error = error;
    bt_status.location = location;
}

// The registry checks of every public operation that takes a handle: the handle on its
// registry (else BT_ERR_NO_HANDLE) and its file on theirs (else BT_ERR_NO_TREE_FILE), both at
// BT_LOC_REGISTRY.
inline bool handle_and_file_valid(TreeHandle* handle) {
    if (list_contains(&tree_handles, handle) == 0) {
        fail(BT_ERR_NO_HANDLE, BT_LOC_REGISTRY);
        return false;
    }
    if (list_contains(&tree_files, handle->file) == 0) {
        fail(BT_ERR_NO_TREE_FILE, BT_LOC_REGISTRY);
        return false;
    }
    return true;
}

// The page size of the handle's file (its own, which may be smaller than the pool's buffers);
// 0 when the handle has no attached file.
inline int handle_page_size(const TreeHandle* handle) {
    if (handle == nullptr || handle->file == nullptr || handle->file->page_file == nullptr) return 0;
    return handle->file->page_file->page_size;
}

inline PageFile* handle_page_file(const TreeHandle* handle) {
    if (handle == nullptr || handle->file == nullptr) return nullptr;
    return handle->file->page_file;
}

// The cursor's walk along the leaf chain is watched in the same way, with the trail kept in the
// handle between steps.
inline void walk_start(TreeHandle* handle, std::uint32_t page) {
    handle->walk_mark = page;
    handle->walk_span = 1;
    handle->walk_steps = 0;
}
// Records a step onto leaf `page`; false when the chain has come back to a page of this walk.
inline bool walk_step(TreeHandle* handle, std::uint32_t page) {
    PageTrail trail;
    trail.mark = handle->walk_mark;
    trail.span = handle->walk_span;
    trail.steps = handle->walk_steps;
    const bool fresh = trail.step(page);
    handle->walk_mark = trail.mark;
    handle->walk_span = trail.span;
    handle->walk_steps = trail.steps;
    return fresh;
}

inline void cursor_set(TreeHandle* handle, std::int16_t state, std::uint32_t page, std::int16_t slot) {
    handle->state = state;
    handle->page = page;
    handle->slot = slot;
}
inline void cursor_past_end(TreeHandle* handle) { cursor_set(handle, RES_END, 0xFFFFFFFFu, -1); }

}  // namespace index_detail
