// The index driver (fuzz/drivers.h): an index file made of the input, opened with both key
// orders and none, walked and searched, the page primitives run on pages and slots drawn from the
// input, the pool grown and shrunk under the handles; then closed and the engine shut down, and
// nothing may be left open or allocated, and the file unchanged unless a link was set on purpose.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "fuzz/driver_support.h"
#include "fuzz/drivers.h"
#include "index/btree_steps.h"
#include "platform/platform.h"
#include "table/table.h"

namespace fuzz_drivers {
namespace {

constexpr int kWalkSteps = 4000;
constexpr std::size_t kMostKeys = 32;

struct EngineRun {
    const std::uint8_t* file;
    std::size_t file_size;
    Choice choice;
    std::vector<std::vector<std::uint8_t>> keys;  // keys met on the walks, searched for again
    std::string problems;
    bool changed = false;  // a page was changed on purpose (a link set)
};

// A search key: one met on a walk, a piece of the file, a one-byte key or the empty key.
std::vector<std::uint8_t> pick_key(EngineRun& run) {
    switch (run.choice.below(5)) {
    case 0:
        if (!run.keys.empty()) return run.keys[run.choice.below(static_cast<std::uint32_t>(run.keys.size()))];
        [[fallthrough]];
    case 1: {
        if (run.file_size == 0) return {};
        const std::size_t at = run.choice.below(static_cast<std::uint32_t>(run.file_size));
        const std::size_t n = std::min<std::size_t>(run.choice.below(48), run.file_size - at);
        return std::vector<std::uint8_t>(run.file + at, run.file + at + n);
    }
    case 2: return {static_cast<std::uint8_t>(run.choice.next())};
    case 3:
        if (!run.keys.empty()) {
            std::vector<std::uint8_t> key = run.keys[run.choice.below(static_cast<std::uint32_t>(run.keys.size()))];
            if (!key.empty()) key.resize(run.choice.below(static_cast<std::uint32_t>(key.size())));
            return key;
        }
        return {};
    default: return {};
    }
}

std::uint32_t pick_page(EngineRun& run, std::uint32_t pages) {
    static constexpr std::uint32_t kOdd[] = {0, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u, 0x00800000u};
    if (run.choice.chance(85)) return run.choice.below(pages + 2);
    if (run.choice.chance(50)) return kOdd[run.choice.below(5)];
    return run.choice.next() | (run.choice.next() << 16);
}

std::int16_t pick_slot(EngineRun& run, const std::uint8_t* page) {
    const std::int16_t count = load_i16(page + 12);
    switch (run.choice.below(8)) {
    case 0: return 0;
    case 1: return -1;
    case 2: return static_cast<std::int16_t>(count - 1);
    case 3: return count;
    case 4: return static_cast<std::int16_t>(count + 1);
    case 5: return static_cast<std::int16_t>(run.choice.below(80));
    case 6: return run.choice.chance(50) ? INT16_MAX : INT16_MIN;
    default: return static_cast<std::int16_t>(run.choice.next());
    }
}

// Reads what a handle's cursor stands on: position, key length and key into buffers of several
// sizes.
void look_at_cursor(EngineRun& run, TreeHandle* handle) {
    std::int32_t position = 0;
    bt_current(handle, &position);
    std::int16_t length = -1;
    if (bt_key_length(handle, &length) != RES_OK) {
        // The key is asked for all the same: its copy must fail as its length did, without
        // reading outside the page.
        static constexpr std::int16_t kSizes[] = {1, 8, 64, 600};
        const std::int16_t size = kSizes[run.choice.below(4)];
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(size));
        bt_key(handle, buffer.data(), size);
        return;
    }
    if (length < 0) {
        note(run.problems, "bt_key_length gave a negative length");
        return;
    }
    std::int16_t size = 0;
    switch (run.choice.below(5)) {
    case 0: size = length; break;
    case 1: size = static_cast<std::int16_t>(length < INT16_MAX ? length + 1 : length); break;
    case 2: size = 0; break;
    case 3: size = 1; break;
    default: size = static_cast<std::int16_t>(length / 2); break;
    }
    std::vector<std::uint8_t> buffer(size < 1 ? 1 : static_cast<std::size_t>(size));
    if (bt_key(handle, buffer.data(), size) == RES_OK && size > length && run.keys.size() < kMostKeys)
        run.keys.emplace_back(buffer.begin(), buffer.begin() + length);
}

void walk_tree(EngineRun& run, TreeHandle* handle, int steps) {
    std::int16_t r = RES_OK;
    std::int32_t position = 0;
    for (int i = 0; i < steps && r == RES_OK; ++i) {
        r = bt_next(handle, &position);
        if (r == RES_OK) look_at_cursor(run, handle);
    }
    if (r == RES_FAIL) {
        // A step that failed may leave the cursor on a slot it could not read: what stands there
        // is asked for, and one more step is tried.
        look_at_cursor(run, handle);
        r = bt_next(handle, &position);
        if (r == RES_OK) look_at_cursor(run, handle);
    }
    if (r == RES_END) {
        if (bt_next(handle, &position) != RES_END) note(run.problems, "bt_next moved on after the end");
        if (bt_current(handle, &position) != RES_END) note(run.problems, "bt_current after the end did not give -3");
    }
}

void search_tree(EngineRun& run, TreeHandle* handle) {
    const std::vector<std::uint8_t> key = pick_key(run);
    std::int32_t position = 0;
    const std::int16_t r = bt_search(handle, key.data(), static_cast<std::int16_t>(key.size()), &position);
    if (r != RES_FOUND && r != RES_GREATER && r != RES_END && r != RES_FAIL)
        note(run.problems, "bt_search gave " + std::to_string(r));
    if (r == RES_FOUND || r == RES_GREATER) {
        // RES_FOUND says the key at the cursor equals the search key under the handle's order,
        // RES_GREATER that it does not.
        std::int16_t length = -1;
        if (bt_key_length(handle, &length) == RES_OK && length >= 0 && length < INT16_MAX) {
            std::vector<std::uint8_t> found(static_cast<std::size_t>(length) + 1);
            if (bt_key(handle, found.data(), static_cast<std::int16_t>(length + 1)) == RES_OK) {
                const bool equal =
                    handle->compare(key.data(), static_cast<std::int16_t>(key.size()), found.data(), length) == 0;
                if (equal != (r == RES_FOUND))
                    note(run.problems, "bt_search gave " + std::to_string(r) + " for a key that " +
                                           (equal ? "equals" : "differs from") + " the one at the cursor");
            }
        }
        look_at_cursor(run, handle);
        walk_tree(run, handle, static_cast<int>(run.choice.below(4)));
    } else if (r == RES_FAIL) {
        look_at_cursor(run, handle);  // a failed descent leaves the cursor where it was
    }
}

// The page primitives of the update side, on page numbers and slots that may lie anywhere.
void run_primitives(EngineRun& run, TreeHandle* handle) {
    PageFile* page_file = handle->file->page_file;
    if (page_file == nullptr) return;
    const std::uint32_t page_size = page_file->page_size > 0 ? static_cast<std::uint32_t>(page_file->page_size) : 1;
    const std::uint32_t pages = static_cast<std::uint32_t>(run.file_size / page_size);
    for (int round = 0; round < 16; ++round) {
        const std::uint32_t page_no = pick_page(run, pages);
        std::uint32_t word = 0;
        std::int16_t count = 0;
        bt_read_leftmost(handle, page_no, &word);
        bt_read_prev(handle, page_no, &word);
        bt_read_next(handle, page_no, &word);
        bt_read_count(handle, page_no, &count);

        const std::vector<std::uint8_t> key = pick_key(run);
        const KeyRef ref{key.data(), static_cast<std::int16_t>(key.size()),
                         static_cast<std::int32_t>(run.choice.next()), static_cast<std::uint16_t>(run.choice.below(2))};
        std::int16_t slot = 0;
        bt_child_for_key(handle, &ref, page_no, &slot);

        std::uint8_t* page = pool_get(page_file, page_no);
        if (page != nullptr) {
            std::uint8_t* other = pool_get(page_file, pick_page(run, pages));
            std::int16_t result = 0;
            bt_compare_subtree_first(handle, &ref, page, &result);
            bt_page_search_ref(handle, &ref, page, &slot);
            const std::int16_t at = pick_slot(run, page);
            bt_slot_equals(handle, &ref, page, at);
            bt_slots_equal(handle, page, at, page, pick_slot(run, page));
            if (other != nullptr) bt_slots_equal(handle, page, at, other, pick_slot(run, other));
            std::uint16_t key_offset = 0;
            bt_equal_neighbour(handle, &ref, page, at, &key_offset);
            bt_duplicate_at(handle, &ref, page, at);
            if (other != nullptr) pool_release(page_file, other);
            pool_release(page_file, page);
        }
        // Fresh page headers, as the update side makes them, given to the subtree compare: a
        // branch without slots reads no page, a leaf header names no page below it.
        std::uint8_t fresh[16];
        if (run.choice.chance(50)) {
            bt_init_branch(fresh, pick_page(run, pages), run.choice.next(), run.choice.next(), 0);
            if (run.choice.chance(50))
                store_i16(fresh + 12, 0);  // a branch with slots to come: its leftmost is followed
        } else {
            bt_init_leaf(fresh, run.choice.next(), run.choice.next(), 0);
        }
        std::int16_t fresh_result = 0;
        bt_compare_subtree_first(handle, &ref, fresh, &fresh_result);

        if (run.choice.chance(8) && bt_set_next(handle, page_no, run.choice.next()) == RES_OK) run.changed = true;
        if (run.choice.chance(8) && bt_set_prev(handle, page_no, run.choice.next()) == RES_OK) run.changed = true;
    }
}

std::int16_t index_page_size_for(std::uint8_t pick, const std::uint8_t* file, std::size_t file_size) {
    switch ((pick >> 2) & 3) {
    case 1: {
        // The file's own page size, so that a read beyond the page is a read beyond the buffer.
        const std::int16_t own = file_size >= 2 ? load_i16(file) : 0;
        return own >= 26 && own <= 4096 ? own : 512;
    }
    case 2: return 1024;
    case 3: return 128;
    default: return 512;
    }
}

std::string index_driver(const std::uint8_t* data, std::size_t size, const Fault& fault) {
    const std::uint8_t pick = size > 0 ? data[0] : 0;
    const std::uint32_t seed = size >= 5 ? load_u32(data + 1) : 0;
    const std::size_t head = std::min<std::size_t>(size, 5);
    EngineRun run{data + head, size - head, Choice(seed), {}, {}, false};
    put_file("I.IDX", run.file, run.file_size, true);

    platform_start();
    const PlatCounters start = plat_counters();
    arm(fault);
    const std::int16_t buffers = static_cast<std::int16_t>(4 + (pick & 3));
    if (bt_init(buffers, index_page_size_for(pick, run.file, run.file_size)) != RES_OK) {
        plat_fault_clear();
        if (!fault.active) note(run.problems, "the engine did not start");
        const std::string left = leftovers(start);
        if (!left.empty()) note(run.problems, left);
        return run.problems;
    }
    const char* path = "C:\\I.IDX";
    TreeHandle* by_default = bt_open(path, bt_default_compare);
    TreeHandle* by_table = bt_open(path, tbl_key_compare);
    TreeHandle* by_null = bt_open(path, nullptr);
    TreeHandle* handles[] = {by_default, by_table};

    for (TreeHandle* handle : handles) {
        if (handle != nullptr) walk_tree(run, handle, kWalkSteps);
    }
    for (int i = 0; i < 12; ++i) {
        for (TreeHandle* handle : handles) {
            if (handle != nullptr) search_tree(run, handle);
        }
    }
    // The pool grown and shrunk under handles that stand on pages.
    if (run.choice.chance(30)) bt_add_buffers(static_cast<std::int16_t>(1 + run.choice.below(3)));
    if (run.choice.chance(30)) bt_remove_buffers(static_cast<std::int16_t>(1 + run.choice.below(3)));
    for (TreeHandle* handle : handles) {
        if (handle != nullptr) run_primitives(run, handle);
    }
    for (TreeHandle* handle : handles) {
        if (handle != nullptr) walk_tree(run, handle, 4);
    }
    if (by_null != nullptr) {
        walk_tree(run, by_null, 8);
        bt_close(by_null);
    }
    if (by_default != nullptr) bt_flush(by_default);
    if (by_table != nullptr) bt_close(by_table);
    // Sometimes the last handle is left for the shutdown to close.
    if (by_default != nullptr && run.choice.chance(50)) bt_close(by_default);
    bt_shutdown();
    plat_fault_clear();
    if (!fault.active && !run.changed && !file_holds("I.IDX", run.file, run.file_size, true))
        note(run.problems, "the index file was changed, though no page was");
    const std::string left = leftovers(start);
    if (!left.empty()) note(run.problems, left);
    return run.problems;
}

}  // namespace

std::string run_index(const std::uint8_t* data, std::size_t size) {
    return run_without_fault(index_driver, data, size);
}

std::string run_index_faults(const std::uint8_t* data, std::size_t size) {
    return run_with_fault(index_driver, data, size);
}

}  // namespace fuzz_drivers
