// The reading side of the tree: the order of keys and entries, the descent of a search from the
// root to a leaf, and the cursor of a tree handle walking the leaf chain in order and handing out
// the key and record position it stands on. Every page is pinned for one step and given back
// before the next page is read; the cursor keeps a page number and a slot, never a pointer.
//
// Damaged pages are met without straying: a page whose slots or keys do not lie inside it fails
// the step that reads it; a descent that meets a page again, or passes more pages than the file
// can hold, fails; a step onto a leaf whose first entry does not sort after the cursor's entry
// (a chain that loops or runs back) fails with the cursor left where it was, and a chain that
// comes back on itself where the order cannot show it is caught by a cycle test. Sound trees of
// any depth are read.
#include <array>
#include <cstring>

#include "common/bytes.h"
#include "common/result.h"
#include "index/btree_steps.h"
#include "index/format.h"
#include "index/internal.h"
#include "pool/pool.h"

using namespace index_detail;

namespace {

std::int16_t sign_of(int value) { return static_cast<std::int16_t>(value < 0 ? -1 : (value > 0 ? 1 : 0)); }

// The key of a slot in a page of `page_size` bytes; a key that does not lie inside the page is
// taken as empty, so that no compare reads outside it (the callers that can fail reject such a
// page before they search it).
void slot_key(const std::uint8_t* page, int page_size, int slot, int bytes, const std::uint8_t** key,
              std::int16_t* length) {
    if (index_format::slot_key_inside(page, page_size, slot)) {
        *key = page + index_format::slot_key_offset(page, slot, bytes);
        *length = index_format::slot_key_length(page, slot, bytes);
    } else {
        *key = page;
        *length = 0;
    }
}

// Compares the search pair with the pair of slot `slot`, as -1, 0 or 1.
std::int16_t compare_slot(TreeHandle* handle, const std::uint8_t* key, std::int16_t length, std::int32_t position,
                          const std::uint8_t* page, int page_size, int slot, int bytes) {
    const std::uint8_t* slot_key_bytes = nullptr;
    std::int16_t slot_length = 0;
    slot_key(page, page_size, slot, bytes, &slot_key_bytes, &slot_length);
    return sign_of(bt_compare_entry(handle, key, length, position, slot_key_bytes, slot_length,
                                    index_format::slot_position(page, slot, bytes)));
}

// The page the cursor stands on, pinned, or null with (BT_ERR_PAGE_READ, location).
std::uint8_t* pin_cursor_page(TreeHandle* handle, std::int16_t location) {
    std::uint8_t* page = pool_get(handle_page_file(handle), handle->page);
    if (page == nullptr) fail(BT_ERR_PAGE_READ, location);
    return page;
}

// True when the cursor's slot is an entry of its leaf page (and, with `with_key`, its key lies
// inside the page too).
[[gnu::always_inline]] inline bool cursor_slot_usable(const TreeHandle* handle, const std::uint8_t* page, bool with_key) {
    const int page_size = handle_page_size(handle);
    if (page_size < index_format::kPageHeaderBytes || !index_format::page_is_leaf(page)) return false;
    return with_key ? index_format::slot_key_inside(page, page_size, handle->slot)
                    : index_format::slot_inside(page, page_size, handle->slot);
}

// The page of the cursor's entry, pinned: null with (BT_ERR_PAGE_READ, location) when it cannot
// be read, or with (BT_ERR_BAD_SLOT, location) when the cursor's slot is not an entry of a leaf
// inside the page (and, with `with_key`, its key too); the page is then given back.
std::uint8_t* pin_cursor_entry(TreeHandle* handle, std::int16_t location, bool with_key) {
    std::uint8_t* page = pin_cursor_page(handle, location);
    if (page == nullptr) return nullptr;
    if (!cursor_slot_usable(handle, page, with_key)) {
        pool_release(handle_page_file(handle), page);
        fail(BT_ERR_BAD_SLOT, location);
        return nullptr;
    }
    return page;
}

// What a step to the next leaf finds there, told by step_order.
constexpr std::int16_t kStepOn = 1;       // the leaf's first entry sorts after the cursor's, or cannot be compared
constexpr std::int16_t kStepBack = 0;     // it does not: the chain loops or jumps back
constexpr std::int16_t kStepUnread = -1;  // the leaf cannot be read

// The cursor's entry, copied out of its page so that the page can be given back before the next
// leaf is read: a step never holds two pages pinned, so a pool of one buffer still walks.
struct EntryCopy {
    bool usable = false;  // false: the entry cannot be read from inside its page
    std::int16_t length = 0;
    std::int32_t position = 0;
    std::array<std::uint8_t, 32768> key;  // a key lies inside its page, and pages are at most 32767 bytes
};

void copy_cursor_entry(const TreeHandle* handle, const std::uint8_t* page, EntryCopy& out) {
    out.usable = cursor_slot_usable(handle, page, true);
    if (!out.usable) return;
    const int bytes = index_format::kLeafSlotBytes;
    const int slot = handle->slot;
    out.length = index_format::slot_key_length(page, slot, bytes);
    out.position = index_format::slot_position(page, slot, bytes);
    if (out.length > 0)
        std::memcpy(out.key.data(), page + index_format::slot_key_offset(page, slot, bytes),
                    static_cast<std::size_t>(out.length));
}

// The order check of a step from the cursor's entry (copied in `entry`) to leaf `next`: in a
// sound chain every entry sorts after the one before it (keys by the handle's compare, then
// record positions), so the first entry of the next leaf must sort after the cursor's. One
// compare per leaf. Where either entry cannot be read from inside its page (a leaf without
// entries, a page that is no leaf), the step is let through; reading at the cursor fails then.
// The next leaf is pinned for the compare and given back.
// When the next leaf cannot be read, *pool_reason gets the pool's code for it.
std::int16_t step_order(TreeHandle* handle, const EntryCopy& entry, std::uint32_t next, std::int16_t* pool_reason) {
    PageFile* page_file = handle_page_file(handle);
    std::uint8_t* following = pool_get(page_file, next);
    if (following == nullptr) {
        *pool_reason = bt_status.pool_error;
        return kStepUnread;
    }
    const int page_size = handle_page_size(handle);
    std::int16_t order = kStepOn;
    if (entry.usable && index_format::page_is_leaf(following) &&
        index_format::slot_key_inside(following, page_size, 0)) {
        const int bytes = index_format::kLeafSlotBytes;
        const std::int16_t c = bt_compare_entry(handle, following + index_format::slot_key_offset(following, 0, bytes),
                                                index_format::slot_key_length(following, 0, bytes),
                                                index_format::slot_position(following, 0, bytes), entry.key.data(),
                                                entry.length, entry.position);
        if (c <= 0) order = kStepBack;
    }
    pool_release(page_file, following);
    return order;
}

// The same check for a descent that goes on from a leaf to slot 0 of the next one: the first
// entry of leaf `next` must not sort before the search pair.
std::int16_t landing_order(TreeHandle* handle, const std::uint8_t* key, std::int16_t length, std::int32_t position,
                           std::uint32_t next) {
    PageFile* page_file = handle_page_file(handle);
    std::uint8_t* following = pool_get(page_file, next);
    if (following == nullptr) return kStepUnread;
    std::int16_t order = kStepOn;
    if (index_format::page_is_leaf(following) &&
        index_format::slot_key_inside(following, handle_page_size(handle), 0)) {
        const int bytes = index_format::kLeafSlotBytes;
        const std::int16_t c = bt_compare_entry(
            handle, key, length, position, following + index_format::slot_key_offset(following, 0, bytes),
            index_format::slot_key_length(following, 0, bytes), index_format::slot_position(following, 0, bytes));
        if (c > 0) order = kStepBack;
    }
    pool_release(page_file, following);
    return order;
}

// The separator pair that bounds from below the page a descent reads next: the one that routed
// it there, or below a leftmost link the one above; copied out of its branch page. Unset while
// no separator bounds the page (from the root down leftmost links).
struct Bound {
    bool set = false;
    std::int16_t length = 0;
    std::int32_t position = 0;
    std::array<std::uint8_t, 32768> key;
};

// Copies separator `slot` of branch `page` into `bound`; a separator outside its page leaves it
// unset (the page search took it as empty).
void copy_separator(const std::uint8_t* page, int page_size, int slot, Bound& bound) {
    bound.set = index_format::slot_key_inside(page, page_size, slot);
    if (!bound.set) return;
    const int bytes = index_format::kBranchSlotBytes;
    bound.length = index_format::slot_key_length(page, slot, bytes);
    bound.position = index_format::slot_position(page, slot, bytes);
    if (bound.length > 0) {
        std::memcpy(bound.key.data(), page + index_format::slot_key_offset(page, slot, bytes),
                    static_cast<std::size_t>(bound.length));
    }
}

// In a sound tree a separator sorts at or before everything below it, so the first slot of the
// page it routed the descent into sorts at or after it. False for a page where that fails.
bool at_or_after_bound(TreeHandle* handle, const std::uint8_t* page, int page_size, const Bound& bound) {
    if (!bound.set || !index_format::slot_key_inside(page, page_size, 0)) return true;
    const int bytes = index_format::slot_bytes(page);
    return bt_compare_entry(handle, page + index_format::slot_key_offset(page, 0, bytes),
                            index_format::slot_key_length(page, 0, bytes), index_format::slot_position(page, 0, bytes),
                            bound.key.data(), bound.length, bound.position) >= 0;
}

// In a sound tree everything below a separator sorts before the separator after it, so the last
// slot of the page a descent was routed into sorts before the upper bound its parents' separators
// set. False for a page where that fails: a child pointer or a separator that sends the search
// into a part of the tree that is not its own.
bool before_bound(TreeHandle* handle, const std::uint8_t* page, int page_size, const Bound& bound) {
    const int last = index_format::page_count(page) - 1;
    if (!bound.set || last < 0 || !index_format::slot_key_inside(page, page_size, last)) return true;
    const int bytes = index_format::slot_bytes(page);
    return bt_compare_entry(handle, page + index_format::slot_key_offset(page, last, bytes),
                            index_format::slot_key_length(page, last, bytes),
                            index_format::slot_position(page, last, bytes), bound.key.data(), bound.length,
                            bound.position) < 0;
}

// What bt_next_lead reads at the entry a step lands on, besides its position.
struct Lead {
    std::uint8_t* lead;
    std::int32_t* ahead;
    std::int16_t ahead_max;
    std::int16_t* ahead_count;
    std::uint8_t* key = nullptr;  // the key's bytes too, when set: up to key_size of them
    std::int16_t key_size = 0;
    std::int16_t* key_length = nullptr;
};

// The cursor's leaf as the handle's run holds it (see TreeHandle::run_data): its data when the
// pool's generation is the one the run was given back at and the cursor is still on that page,
// else null. Reading it so stands for a pin and a release of it (pool_error as they set it).
[[gnu::always_inline]] inline std::uint8_t* run_leaf(TreeHandle* handle) {
    if (handle->run_data == nullptr || handle->run_generation != pool_generation || handle->run_page != handle->page) {
        return nullptr;
    }
    bt_status.pool_error = POOL_ERR_NONE;
    return const_cast<std::uint8_t*>(handle->run_data);
}

// Gives back the cursor's leaf `page` after a step read it: released when `pinned` (else it came
// from the run and holds no pin), and kept as the handle's run. RES_OK, or the failed release's.
[[gnu::always_inline]] inline std::int16_t give_back_leaf(TreeHandle* handle, std::uint8_t* page, bool pinned) {
    if (pinned && pool_release(handle_page_file(handle), page) != RES_OK) {
        handle->run_data = nullptr;
        return RES_FAIL;
    }
    handle->run_data = page;
    handle->run_page = handle->page;
    handle->run_generation = pool_generation;
    return RES_OK;
}

// Lets go of a leaf a failed step read: released when pinned.
void drop_leaf(TreeHandle* handle, std::uint8_t* page, bool pinned) {
    if (pinned) pool_release(handle_page_file(handle), page);
}

// The cursor's entry in its leaf `page`, pinned by the caller (`pinned`; else read from the run)
// and given back here: its position (with bt_read_position's failures), then the first byte of
// its key (with bt_key's, under its operation code), and the positions of the entries after it
// not shown before.
[[gnu::always_inline]] inline std::int16_t read_pinned_lead(TreeHandle* handle, std::uint8_t* page, std::int32_t* position, const Lead& want,
                              bool pinned = true) {
    // A slot whose key lies inside the page is a slot inside it: one test for both in the common case.
    const bool key_usable = cursor_slot_usable(handle, page, true);
    if (!key_usable && !cursor_slot_usable(handle, page, false)) {
        drop_leaf(handle, page, pinned);
        fail(BT_ERR_BAD_SLOT, BT_LOC_POSITION);
        return RES_FAIL;
    }
    const int slot = handle->slot;
    const int bytes = index_format::kLeafSlotBytes;
    if (position != nullptr) *position = index_format::slot_position(page, slot, bytes);
    // From here on as bt_key: under its operation code.
    bt_status.operation = BT_OP_KEY;
    if (!key_usable) {
        drop_leaf(handle, page, pinned);
        fail(BT_ERR_BAD_SLOT, BT_LOC_KEY);
        return RES_FAIL;
    }
    *want.lead = index_format::slot_key_length(page, slot, bytes) > 0 ? page[index_format::slot_key_offset(page, slot, bytes)] : 0;
    const int page_size = handle_page_size(handle);
    if (want.key != nullptr) {
        const std::int16_t key_length = index_format::slot_key_length(page, slot, bytes);
        const int n = key_length < want.key_size ? key_length : want.key_size;
        const std::uint16_t offset = index_format::slot_key_offset(page, slot, bytes);
        if (n <= 16 && want.key_size >= 16 && offset + 16 <= page_size) {
            std::memcpy(want.key, page + offset, 16);  // a short key, the common one, in one move
        } else if (n > 0) {
            std::memcpy(want.key, page + offset, static_cast<std::size_t>(n));
        }
        *want.key_length = key_length;
    }
    // From the first slot of a leaf: the entries after it, up to ahead_max; from any other, the
    // one ahead_max after it (the steps before showed the rest).
    int from = slot == 0 ? 1 : slot + want.ahead_max;
    const int to = slot + want.ahead_max;
    std::int16_t count = 0;
    for (; from <= to && index_format::slot_inside(page, page_size, from); ++from) {
        want.ahead[count++] = index_format::slot_position(page, from, bytes);
    }
    *want.ahead_count = count;
    if (give_back_leaf(handle, page, pinned) != RES_OK) {  // as the release after the position
        bt_status.operation = BT_OP_NEXT;
        fail(BT_ERR_PAGE_RELEASE, BT_LOC_POSITION);
        return RES_FAIL;
    }
    return RES_OK;
}

// The step of the cursor, shared by bt_advance, bt_next and bt_next_lead; defined with
// bt_advance.
[[gnu::always_inline]] inline std::int16_t advance(TreeHandle* handle, std::int32_t* position, bool* position_read, const Lead* lead);

}  // namespace

// ---- Public operations --------------------------------------------------------------------------

std::int16_t bt_search(TreeHandle* handle, const std::uint8_t* key, std::int16_t length, std::int32_t* position) {
    bt_status.operation = BT_OP_SEARCH;
    if (!handle_and_file_valid(handle)) return RES_FAIL;
    const std::int16_t r = bt_descend(handle, key, length, 0);
    if (r != RES_OK) return r;
    if (bt_read_position(handle, position) != RES_OK) return RES_FAIL;
    const std::int16_t match = bt_match(handle, key, length);
    if (match == RES_FAIL) return RES_FAIL;
    return match == BT_MATCH_EQUAL ? RES_FOUND : RES_GREATER;
}

std::int16_t bt_next(TreeHandle* handle, std::int32_t* position) {
    bt_status.operation = BT_OP_NEXT;
    if (!handle_and_file_valid(handle)) return RES_FAIL;
    bool position_read = false;
    const std::int16_t r = advance(handle, position, &position_read, nullptr);
    if (r != RES_OK || position_read) return r;
    return bt_read_position(handle, position);
}

std::int16_t bt_next_lead(TreeHandle* handle, std::int32_t* position, std::uint8_t* lead, std::int32_t* ahead,
                          std::int16_t ahead_max, std::int16_t* ahead_count) {
    return bt_next_key(handle, position, lead, nullptr, 0, nullptr, ahead, ahead_max, ahead_count);
}

std::int16_t bt_next_key(TreeHandle* handle, std::int32_t* position, std::uint8_t* lead, std::uint8_t* key,
                         std::int16_t key_size, std::int16_t* key_length, std::int32_t* ahead, std::int16_t ahead_max,
                         std::int16_t* ahead_count) {
    bt_status.operation = BT_OP_NEXT;
    *ahead_count = 0;
    if (!handle_and_file_valid(handle)) return RES_FAIL;
    const Lead wanted{lead, ahead, ahead_max, ahead_count, key, key_size, key_length};
    bool position_read = false;
    const std::int16_t r = advance(handle, position, &position_read, &wanted);
    if (r != RES_OK || position_read) return r;
    // On another leaf: its entry as bt_read_position and bt_key read it, from one pin.
    std::uint8_t* page = pin_cursor_entry(handle, BT_LOC_POSITION, false);
    if (page == nullptr) return RES_FAIL;
    return read_pinned_lead(handle, page, position, wanted);
}

std::int16_t bt_current(TreeHandle* handle, std::int32_t* position) {
    bt_status.operation = BT_OP_CURRENT;
    if (!handle_and_file_valid(handle)) return RES_FAIL;
    if (handle->state != RES_OK) return handle->state;
    return bt_read_position(handle, position);
}

std::int16_t bt_key(TreeHandle* handle, std::uint8_t* buffer, std::int16_t size) {
    bt_status.operation = BT_OP_KEY;
    if (!handle_and_file_valid(handle)) return RES_FAIL;
    if (handle->state != RES_OK) return handle->state;
    PageFile* page_file = handle_page_file(handle);
    std::uint8_t* page = pin_cursor_entry(handle, BT_LOC_KEY, true);
    if (page == nullptr) return RES_FAIL;
    const std::int16_t key_length = index_format::slot_key_length(page, handle->slot, index_format::kLeafSlotBytes);
    const std::uint16_t key_offset = index_format::slot_key_offset(page, handle->slot, index_format::kLeafSlotBytes);
    if (buffer != nullptr) {
        const int n = key_length < size ? key_length : size;
        if (n > 0) std::memcpy(buffer, page + key_offset, static_cast<std::size_t>(n));
        if (key_length < size) buffer[key_length] = 0;
    }
    if (pool_release(page_file, page) != RES_OK) {
        fail(BT_ERR_PAGE_RELEASE, BT_LOC_KEY);
        return RES_FAIL;
    }
    return RES_OK;
}

std::int16_t bt_key_copy(TreeHandle* handle, std::uint8_t* buffer, std::int16_t size, std::int16_t* length) {
    bt_status.operation = BT_OP_KEY;
    if (!handle_and_file_valid(handle)) return RES_FAIL;
    if (handle->state != RES_OK) return handle->state;
    PageFile* page_file = handle_page_file(handle);
    std::uint8_t* page = pin_cursor_entry(handle, BT_LOC_KEY, true);
    if (page == nullptr) return RES_FAIL;
    const std::int16_t key_length = index_format::slot_key_length(page, handle->slot, index_format::kLeafSlotBytes);
    const int n = key_length < size ? key_length : size;
    if (n > 0) std::memcpy(buffer, page + index_format::slot_key_offset(page, handle->slot, index_format::kLeafSlotBytes), static_cast<std::size_t>(n));
    *length = key_length;
    if (pool_release(page_file, page) != RES_OK) {
        fail(BT_ERR_PAGE_RELEASE, BT_LOC_KEY);
        return RES_FAIL;
    }
    return RES_OK;
}

std::int16_t bt_key_length(TreeHandle* handle, std::int16_t* length) {
    bt_status.operation = BT_OP_KEY_LENGTH;
    if (!handle_and_file_valid(handle)) return RES_FAIL;
    if (handle->state != RES_OK) return handle->state;
    PageFile* page_file = handle_page_file(handle);
    std::uint8_t* page = pin_cursor_entry(handle, BT_LOC_KEY, true);
    if (page == nullptr) return RES_FAIL;
    if (length != nullptr) *length = index_format::slot_key_length(page, handle->slot, index_format::kLeafSlotBytes);
    pool_release(page_file, page);
    return RES_OK;
}

// ---- Order --------------------------------------------------------------------------------------

std::int16_t bt_default_compare(const std::uint8_t* a, std::int16_t a_length, const std::uint8_t* b,
                                std::int16_t b_length) {
    if (a_length == 0) return static_cast<std::int16_t>(b_length == 0 ? 0 : -1);
    if (b_length == 0) return 1;
    const int n = a_length < b_length ? a_length : b_length;
    for (int i = 0; i < n; ++i) {
        const std::uint8_t fa = fold_byte(a[i]);
        const std::uint8_t fb = fold_byte(b[i]);
        if (fa != fb) return static_cast<std::int16_t>(fa < fb ? -1 : 1);
    }
    if (a_length == b_length) return 0;
    return static_cast<std::int16_t>(a_length < b_length ? -1 : 1);
}

std::int16_t bt_compare_entry(TreeHandle* handle, const std::uint8_t* key, std::int16_t length, std::int32_t position,
                              const std::uint8_t* slot_key_bytes, std::int16_t slot_length,
                              std::int32_t slot_position) {
    const std::int16_t c = handle->compare(key, length, slot_key_bytes, slot_length);
    if (c != 0) return c;
    if (position < slot_position) return -1;
    return static_cast<std::int16_t>(position > slot_position ? 1 : 0);
}

std::int16_t bt_page_search(TreeHandle* handle, const std::uint8_t* key, std::int16_t length, std::int32_t position,
                            const std::uint8_t* page, std::int16_t* slot) {
    const int page_size = handle_page_size(handle);
    *slot = 0;
    if (page_size < index_format::kPageHeaderBytes) return 1;
    const int bytes = index_format::slot_bytes(page);
    int count = index_format::page_count(page);
    // Only the slots that lie inside the page take part (all of them, in a well-formed page).
    const int fit = index_format::slots_that_fit(page_size, bytes);
    if (count > fit) count = fit;
    if (count <= 0) return 1;
    int lo = 0;
    int hi = count - 1;
    int mid = 0;
    std::int16_t r = 0;
    while (lo <= hi) {
        mid = (lo + hi) / 2;
        r = compare_slot(handle, key, length, position, page, page_size, mid, bytes);
        if (r < 0) {
            hi = mid - 1;
        } else if (r == 0) {
            *slot = static_cast<std::int16_t>(mid);
            return 0;
        } else {
            lo = mid + 1;
        }
    }
    const int s = r == 1 ? mid + 1 : mid;
    if (s < count) r = compare_slot(handle, key, length, position, page, page_size, s, bytes);
    *slot = static_cast<std::int16_t>(s);
    return r;
}

// ---- Descent ------------------------------------------------------------------------------------

std::int16_t bt_descend(TreeHandle* handle, const std::uint8_t* key, std::int16_t length, std::int32_t position) {
    std::uint32_t page_no = index_format::header_root(handle->file->header);
    if (page_no == 0) {
        cursor_past_end(handle);
        return RES_END;
    }
    if (handle->file->misshapen) {  // its root leads elsewhere than to its leaves (bt_open)
        fail(BT_ERR_PAGE_READ, BT_LOC_SHAPE);
        return RES_FAIL;
    }
    PageFile* page_file = handle_page_file(handle);
    const int page_size = handle_page_size(handle);
    const std::uint32_t most_pages = tree_pages_possible(page_size);
    std::uint32_t depth = 0;
    PageTrail trail;
    trail.start(page_no);
    Bound bound;  // the separator that routed the descent here (lower bound)
    Bound upper;  // the separator after it, from this page or one above
    for (;;) {
        // Page 0 is never a tree page; a page met again on the way down, or a path longer than
        // the file has pages, is a damaged file.
        if (page_no == 0 || depth == most_pages || (depth > 0 && !trail.step(page_no))) {
            fail(BT_ERR_PAGE_READ, BT_LOC_DESCEND);
            return RES_FAIL;
        }
        ++depth;
        std::uint8_t* page = pool_get(page_file, page_no);
        if (page == nullptr) {
            fail(BT_ERR_PAGE_READ, BT_LOC_DESCEND);
            return RES_FAIL;
        }
        if (!index_format::page_inside(page, page_size) || !at_or_after_bound(handle, page, page_size, bound) ||
            !before_bound(handle, page, page_size, upper)) {
            pool_release(page_file, page);
            fail(BT_ERR_PAGE_READ, BT_LOC_DESCEND);
            return RES_FAIL;
        }
        std::int16_t s = 0;
        const std::int16_t r = bt_page_search(handle, key, length, position, page, &s);
        if (index_format::page_is_leaf(page)) {
            if (r == 1) {
                const std::uint32_t next = index_format::page_next(page);
                pool_release(page_file, page);
                if (next == 0) {
                    cursor_past_end(handle);
                    return RES_END;
                }
                // Every entry here sorts before the search pair; the next leaf's first entry must
                // not (a leaf linked to itself, or a chain that runs back, is a damaged file).
                const std::int16_t order =
                    next == page_no ? kStepBack : landing_order(handle, key, length, position, next);
                if (order == kStepBack) {
                    fail(BT_ERR_PAGE_READ, BT_LOC_DESCEND);
                    return RES_FAIL;
                }
                cursor_set(handle, RES_OK, next, 0);
                walk_start(handle, next);
                if (order == kStepUnread) {
                    // As when the position is read at a leaf that cannot be read; the cursor is on it.
                    fail(BT_ERR_PAGE_READ, BT_LOC_POSITION);
                    return RES_FAIL;
                }
                return RES_OK;
            }
            // The leaf's previous link is not read: only the maintenance primitives trust it.
            pool_release(page_file, page);
            cursor_set(handle, RES_OK, page_no, s);
            walk_start(handle, page_no);
            return RES_OK;
        }
        std::uint32_t child = 0;
        const int routed_by = r == 0 ? s : s - 1;  // the separator whose child is taken; -1: leftmost
        if (routed_by < 0) {
            child = index_format::page_leftmost(page);
        } else {
            child = index_format::slot_child(page, routed_by);
            copy_separator(page, page_size, routed_by, bound);
        }
        if (routed_by + 1 < index_format::page_count(page)) copy_separator(page, page_size, routed_by + 1, upper);
        pool_release(page_file, page);
        page_no = child;
    }
}

// ---- Cursor -------------------------------------------------------------------------------------

std::int16_t bt_advance(TreeHandle* handle) {
    bool position_read = false;
    return advance(handle, nullptr, &position_read, nullptr);
}

namespace {

// The position of the cursor's entry read from its leaf `page`, pinned by the caller and given
// back here: what bt_read_position reads, with its failures, without pinning the page again.
std::int16_t read_pinned_position(TreeHandle* handle, std::uint8_t* page, std::int32_t* position, bool pinned) {
    if (!cursor_slot_usable(handle, page, false)) {
        drop_leaf(handle, page, pinned);
        fail(BT_ERR_BAD_SLOT, BT_LOC_POSITION);
        return RES_FAIL;
    }
    if (position != nullptr) *position = index_format::slot_position(page, handle->slot, index_format::kLeafSlotBytes);
    if (give_back_leaf(handle, page, pinned) != RES_OK) {
        fail(BT_ERR_PAGE_RELEASE, BT_LOC_POSITION);
        return RES_FAIL;
    }
    return RES_OK;
}

// The step of bt_advance. With a `position` to fill, a step that stays on the cursor's leaf reads
// the new entry's position from the page it holds pinned already and sets *position_read; the
// pool ends as after giving the page back, pinning it again and giving it back once more.
[[gnu::always_inline]] inline std::int16_t advance(TreeHandle* handle, std::int32_t* position, bool* position_read, const Lead* lead) {
    if (handle->state == RES_END) return RES_END;
    if (handle->state == RES_NOT_POSITIONED) {
        const std::int16_t r = bt_first_entry(handle);
        if (r != RES_OK) return r;
    } else {
        // The leaf from the run when it still holds, else pinned.
        std::uint8_t* page = run_leaf(handle);
        const bool pinned = page == nullptr;
        if (pinned) page = pin_cursor_page(handle, BT_LOC_STEP);
        if (page == nullptr) return RES_FAIL;
        // The last slot of the page (or a slot beyond it, on a damaged page) goes on to the next
        // leaf of the chain.
        if (handle->slot < index_format::page_count(page) - 1) {
            cursor_set(handle, RES_OK, handle->page, static_cast<std::int16_t>(handle->slot + 1));
            if (lead != nullptr) {
                *position_read = true;
                return read_pinned_lead(handle, page, position, *lead, pinned);
            }
            if (position != nullptr) {
                *position_read = true;
                return read_pinned_position(handle, page, position, pinned);
            }
            give_back_leaf(handle, page, pinned);
            return RES_OK;
        }
        const std::uint32_t next = index_format::page_next(page);
        if (next == 0) {
            drop_leaf(handle, page, pinned);
            cursor_past_end(handle);
            return RES_END;
        }
        std::int16_t pool_reason = POOL_ERR_NONE;
        std::int16_t order = kStepBack;
        if (next == handle->page) {
            drop_leaf(handle, page, pinned);
        } else {
            EntryCopy entry;
            copy_cursor_entry(handle, page, entry);
            drop_leaf(handle, page, pinned);
            order = step_order(handle, entry, next, &pool_reason);
        }
        if (order == kStepBack || !walk_step(handle, next)) {
            fail(BT_ERR_PAGE_READ, BT_LOC_STEP);  // the chain loops or runs back
            return RES_FAIL;
        }
        cursor_set(handle, RES_OK, next, 0);
        if (order == kStepUnread) {
            // As when the position is read at a leaf that cannot be read; the cursor is on it, and
            // the pool's reason is the one its read gave.
            fail(BT_ERR_PAGE_READ, BT_LOC_POSITION);
            bt_status.pool_error = pool_reason;
            return RES_FAIL;
        }
    }
    if (handle->page == 0) {
        cursor_past_end(handle);
        return RES_END;
    }
    return RES_OK;
}

}  // namespace

std::int16_t bt_first_entry(TreeHandle* handle) {
    if (index_format::header_root(handle->file->header) == 0) {
        cursor_past_end(handle);
        return RES_END;
    }
    const std::uint32_t first = index_format::header_first_leaf(handle->file->header);
    cursor_set(handle, RES_OK, first, 0);
    walk_start(handle, first);
    return RES_OK;
}

std::int16_t bt_read_position(TreeHandle* handle, std::int32_t* position) {
    if (handle->state != RES_OK) return handle->state;
    PageFile* page_file = handle_page_file(handle);
    // The cursor's leaf is most often the page the pool used last (the step or search before
    // read it): then it is read where it lies, with the checks and the pool status a pin and a
    // release would give, and nothing else changes.
    if (const std::uint8_t* latest = pool_peek_latest(page_file, handle->page)) {
        if (!cursor_slot_usable(handle, latest, false)) {
            fail(BT_ERR_BAD_SLOT, BT_LOC_POSITION);
            return RES_FAIL;
        }
        if (position != nullptr)
            *position = index_format::slot_position(latest, handle->slot, index_format::kLeafSlotBytes);
        return RES_OK;
    }
    std::uint8_t* page = pin_cursor_entry(handle, BT_LOC_POSITION, false);
    if (page == nullptr) return RES_FAIL;
    if (position != nullptr) *position = index_format::slot_position(page, handle->slot, index_format::kLeafSlotBytes);
    if (pool_release(page_file, page) != RES_OK) {
        fail(BT_ERR_PAGE_RELEASE, BT_LOC_POSITION);
        return RES_FAIL;
    }
    return RES_OK;
}

std::int16_t bt_match(TreeHandle* handle, const std::uint8_t* key, std::int16_t length) {
    PageFile* page_file = handle_page_file(handle);
    std::uint8_t* page = pin_cursor_entry(handle, BT_LOC_MATCH, true);
    if (page == nullptr) return RES_FAIL;
    const int slot = handle->slot;
    const std::int16_t equal =
        handle->compare(key, length, page + index_format::slot_key_offset(page, slot, index_format::kLeafSlotBytes),
                        index_format::slot_key_length(page, slot, index_format::kLeafSlotBytes)) == 0
            ? BT_MATCH_EQUAL
            : BT_MATCH_DIFFERENT;
    pool_release(page_file, page);
    return equal;
}

std::int16_t bt_leftmost_leaf(TreeHandle* handle, std::uint32_t start_page, std::uint32_t* leaf) {
    PageFile* page_file = handle_page_file(handle);
    const std::uint32_t most_pages = tree_pages_possible(handle_page_size(handle));
    std::uint32_t depth = 0;
    PageTrail trail;
    trail.start(start_page);
    std::uint32_t page_no = start_page;
    for (;;) {
        *leaf = page_no;
        // As in a descent: no page 0, no page met again, no longer path than the file has pages.
        if (page_no == 0 || page_no == index_format::kLeafMark || depth == most_pages ||
            (depth > 0 && !trail.step(page_no)) || handle_page_size(handle) < index_format::kPageHeaderBytes) {
            fail(BT_ERR_PAGE_READ, BT_LOC_LEFTMOST_WALK);
            return RES_FAIL;
        }
        ++depth;
        std::uint8_t* page = pool_get(page_file, page_no);
        if (page == nullptr) {
            fail(BT_ERR_PAGE_READ, BT_LOC_LEFTMOST_WALK);
            return RES_FAIL;
        }
        const std::uint32_t leftmost = index_format::page_leftmost(page);
        if (pool_release(page_file, page) != RES_OK) {
            fail(BT_ERR_PAGE_RELEASE, BT_LOC_LEFTMOST_WALK);
            return RES_FAIL;
        }
        if (leftmost == index_format::kLeafMark) return RES_OK;
        page_no = leftmost;
    }
}
