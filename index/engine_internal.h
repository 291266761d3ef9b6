// Helpers shared by the engine's sources (start-up, search, primitives) and by nothing else.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "index/btree.h"
#include "index/errors.h"
#include "index/format.h"

namespace engine_detail {

// The deepest descent any real tree needs: page numbers are 32-bit, and a tree whose branch
// pages have two children or more has at most 32 levels. A descent that goes deeper, or meets a
// page it has already passed, is walking a damaged file.
constexpr int kMaxTreeDepth = 64;

// Stores the error and the location of a failure together (index/errors.h names both).
inline void fail(std::int16_t error, std::int16_t location) {
    bt_status.error = error;
    bt_status.location = location;
}

// The registry checks of every public operation that takes a handle: the handle on its
// registry (else BT_ERR_NO_HANDLE) and its file on theirs (else BT_ERR_NO_TREE_FILE), both at
// BT_LOC_REGISTRY.
inline bool handle_and_file_valid(TreeHandle* handle) {
    return bt_handle_valid(handle) == RES_OK && bt_file_valid(handle->file) == RES_OK;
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

// The cursor's walk along the leaf chain is watched for a chain that comes back on itself
// (Brent's cycle test: a mark is left on a page at every power of two steps; meeting the mark
// again means a loop). A well-formed chain never meets its mark.
inline void walk_start(TreeHandle* handle, std::uint32_t page) {
    handle->walk_mark = page;
    handle->walk_span = 1;
    handle->walk_steps = 0;
}
// Records a step onto leaf `page`; false when the chain has come back to a page of this walk.
inline bool walk_step(TreeHandle* handle, std::uint32_t page) {
    if (page == handle->walk_mark) return false;
    if (++handle->walk_steps >= handle->walk_span) {
        handle->walk_mark = page;
        if (handle->walk_span < 0x80000000u) handle->walk_span *= 2;
        handle->walk_steps = 0;
    }
    return true;
}

inline void cursor_set(TreeHandle* handle, std::int16_t state, std::uint32_t page, std::int16_t slot) {
    handle->state = state;
    handle->page = page;
    handle->slot = slot;
}
inline void cursor_past_end(TreeHandle* handle) { cursor_set(handle, RES_END, 0xFFFFFFFFu, -1); }

}  // namespace engine_detail
