// The update side of the engine: primitives on single pages of an index file. A fresh header
// page, the headers of new leaf and branch pages, the link words and slot count of a page given
// by its number, the child of a branch page for a key, a key against the first entry under a
// subtree, and the equality tests of a key against the slots around a position.
//
// None of them checks its handle against the registries or stores an operation code. Those that
// take a page number pin the page and give it back on every path; those that take a pinned page
// leave it pinned. None reads outside the page, whatever the page holds.
#include <cstring>

#include "common/bytes.h"
#include "common/result.h"
#include "index/btree_steps.h"
#include "index/format.h"
#include "index/internal.h"
#include "pool/pool.h"

using namespace index_detail;

namespace {

// Pins page `page_no` of the handle's file, or stores (BT_ERR_PAGE_READ, location) and gives
// null. A page too small for a page header is refused the same way.
std::uint8_t* pin_page(TreeHandle* handle, std::uint32_t page_no, std::int16_t location) {
    std::uint8_t* page = nullptr;
    if (handle_page_size(handle) >= index_format::kPageHeaderBytes) page = pool_get(handle_page_file(handle), page_no);
    if (page == nullptr) fail(BT_ERR_PAGE_READ, location);
    return page;
}

// Reads one 32-bit field of a page header (offset `field`).
std::int16_t read_link(TreeHandle* handle, std::uint32_t page_no, std::uint32_t* out, int field,
                       std::int16_t location) {
    std::uint8_t* page = pin_page(handle, page_no, location);
    if (page == nullptr) return RES_FAIL;
    *out = load_u32(page + field);
    if (pool_release(handle_page_file(handle), page) != RES_OK) {
        fail(BT_ERR_PAGE_RELEASE, location);
        return RES_FAIL;
    }
    return RES_OK;
}

// Stores one 32-bit field of a page header and gives the page back changed, to be written later.
std::int16_t set_link(TreeHandle* handle, std::uint32_t page_no, std::uint32_t value, int field,
                      std::int16_t location) {
    std::uint8_t* page = pin_page(handle, page_no, location);
    if (page == nullptr) return RES_FAIL;
    store_u32(page + field, value);
    if (pool_put(handle_page_file(handle), page, 0) != RES_OK) {
        fail(BT_ERR_PAGE_WRITE, location);
        return RES_FAIL;
    }
    return RES_OK;
}

// Which slots key_of_slot hands out: those below the page's count only, or any slot that lies
// inside the page (a writer fills a slot before it raises the count).
enum class Slots { counted, any };

// The key of slot `slot` of a pinned page, when the slot's entry and its key lie inside the page
// (and, for Slots::counted, the slot is below the page's count).
bool key_of_slot(const TreeHandle* handle, const std::uint8_t* page, int slot, const std::uint8_t** key,
                 std::int16_t* length, std::uint16_t* offset, Slots which = Slots::counted) {
    if (page == nullptr) return false;
    const int page_size = handle_page_size(handle);
    const bool inside = which == Slots::any ? index_format::slot_key_within(page, page_size, slot)
                                            : index_format::slot_key_inside(page, page_size, slot);
    if (!inside) return false;
    const int bytes = index_format::slot_bytes(page);
    *offset = index_format::slot_key_offset(page, slot, bytes);
    *length = index_format::slot_key_length(page, slot, bytes);
    *key = page + *offset;
    return true;
}

// The number of slots of a pinned page, 0 for a page without slots.
int slot_count(const TreeHandle* handle, const std::uint8_t* page) {
    if (page == nullptr || handle_page_size(handle) < index_format::kPageHeaderBytes) return 0;
    const int count = index_format::page_count(page);
    return count < 0 ? 0 : count;
}

}  // namespace

// ---- Fresh pages --------------------------------------------------------------------------------

std::int16_t bt_new_header(TreeFile* file, std::int16_t page_size) {
    std::memset(file->header, 0, sizeof file->header);
    index_format::set_header_page_size(file->header, page_size);
    index_format::set_header_check(file->header, index_format::header_check_word(file->header));
    PageFile* page_file = file->page_file;
    // A file whose pages cannot hold the header gets none.
    std::uint8_t* page = nullptr;
    if (page_file != nullptr && page_file->page_size >= index_format::kHeaderBytes) page = pool_new(page_file, 0);
    if (page == nullptr) {
        fail(BT_ERR_NEW_PAGE, BT_LOC_NEW_HEADER);
        return RES_FAIL;
    }
    std::memcpy(page, file->header, index_format::kHeaderBytes);
    if (pool_put(page_file, page, 1) != RES_OK) {
        fail(BT_ERR_PAGE_WRITE, BT_LOC_NEW_HEADER);
        return RES_FAIL;
    }
    std::memcpy(file->header_on_disk, file->header, sizeof file->header_on_disk);
    return RES_OK;
}

void bt_init_branch(std::uint8_t* header, std::uint32_t leftmost, std::uint32_t prev_page, std::uint32_t next_page,
                    std::uint16_t reserved) {
    index_format::set_page_leftmost(header, leftmost);
    index_format::set_page_prev(header, prev_page);
    index_format::set_page_next(header, next_page);
    index_format::set_page_count(header, index_format::kFreshBranchCount);
    index_format::set_page_reserved(header, reserved);
}

void bt_init_leaf(std::uint8_t* header, std::uint32_t prev_page, std::uint32_t next_page, std::uint16_t reserved) {
    index_format::set_page_leftmost(header, index_format::kLeafMark);
    index_format::set_page_prev(header, prev_page);
    index_format::set_page_next(header, next_page);
    index_format::set_page_count(header, 0);
    index_format::set_page_reserved(header, reserved);
}

// ---- Page header fields -------------------------------------------------------------------------

std::int16_t bt_read_leftmost(TreeHandle* handle, std::uint32_t page_no, std::uint32_t* out) {
    return read_link(handle, page_no, out, index_format::kPageLeftmost, BT_LOC_READ_LEFTMOST);
}

std::int16_t bt_read_prev(TreeHandle* handle, std::uint32_t page_no, std::uint32_t* out) {
    return read_link(handle, page_no, out, index_format::kPagePrev, BT_LOC_READ_PREV);
}

std::int16_t bt_read_next(TreeHandle* handle, std::uint32_t page_no, std::uint32_t* out) {
    return read_link(handle, page_no, out, index_format::kPageNext, BT_LOC_READ_NEXT);
}

std::int16_t bt_read_count(TreeHandle* handle, std::uint32_t page_no, std::int16_t* out) {
    std::uint8_t* page = pin_page(handle, page_no, BT_LOC_READ_COUNT);
    if (page == nullptr) return RES_FAIL;
    *out = index_format::page_count(page);
    if (pool_release(handle_page_file(handle), page) != RES_OK) {
        fail(BT_ERR_PAGE_RELEASE, BT_LOC_READ_COUNT);
        return RES_FAIL;
    }
    return RES_OK;
}

std::int16_t bt_set_prev(TreeHandle* handle, std::uint32_t page_no, std::uint32_t value) {
    return set_link(handle, page_no, value, index_format::kPagePrev, BT_LOC_SET_PREV);
}

std::int16_t bt_set_next(TreeHandle* handle, std::uint32_t page_no, std::uint32_t value) {
    return set_link(handle, page_no, value, index_format::kPageNext, BT_LOC_SET_NEXT);
}

// ---- Routing ------------------------------------------------------------------------------------

std::int16_t bt_page_search_ref(TreeHandle* handle, const KeyRef* ref, const std::uint8_t* page, std::int16_t* slot) {
    return bt_page_search(handle, ref->key, ref->key_length, ref->position, page, slot);
}

std::uint32_t bt_child_for_key(TreeHandle* handle, const KeyRef* ref, std::uint32_t page_no, std::int16_t* slot) {
    constexpr std::uint32_t kNoChild = 0xFFFFFFFFu;
    PageFile* page_file = handle_page_file(handle);
    std::uint8_t* page = pin_page(handle, page_no, BT_LOC_CHILD);
    if (page == nullptr) return kNoChild;
    // Only a branch page whose slots and keys lie inside it has children to give.
    if (index_format::page_is_leaf(page) || !index_format::page_inside(page, handle_page_size(handle))) {
        pool_release(page_file, page);
        fail(BT_ERR_PAGE_READ, BT_LOC_CHILD);
        return kNoChild;
    }
    std::int16_t s = 0;
    const std::int16_t r = bt_page_search(handle, ref->key, ref->key_length, ref->position, page, &s);
    if (r != 0) s = static_cast<std::int16_t>(s - 1);
    const std::uint32_t child = s < 0 ? index_format::page_leftmost(page) : index_format::slot_child(page, s);
    *slot = s;
    if (pool_release(page_file, page) != RES_OK) {
        fail(BT_ERR_PAGE_RELEASE, BT_LOC_CHILD);
        return kNoChild;
    }
    return child;
}

std::int16_t bt_compare_subtree_first(TreeHandle* handle, const KeyRef* ref, const std::uint8_t* header,
                                      std::int16_t* result) {
    if (index_format::page_count(header) == index_format::kFreshBranchCount) {
        *result = -1;
        return RES_OK;
    }
    std::uint32_t leaf_no = 0;
    if (bt_leftmost_leaf(handle, index_format::page_leftmost(header), &leaf_no) != RES_OK) return RES_FAIL;
    PageFile* page_file = handle_page_file(handle);
    std::uint8_t* leaf = pin_page(handle, leaf_no, BT_LOC_LEFTMOST_WALK);
    if (leaf == nullptr) return RES_FAIL;
    // The first entry under the subtree: a leaf without one (or whose first key lies outside
    // it) cannot be used.
    const std::uint8_t* key = nullptr;
    std::int16_t length = 0;
    std::uint16_t offset = 0;
    if (!index_format::page_is_leaf(leaf) || !key_of_slot(handle, leaf, 0, &key, &length, &offset)) {
        pool_release(page_file, leaf);
        fail(BT_ERR_PAGE_READ, BT_LOC_LEFTMOST_WALK);
        return RES_FAIL;
    }
    *result = bt_compare_entry(handle, ref->key, ref->key_length, ref->position, key, length,
                               index_format::slot_position(leaf, 0, index_format::kLeafSlotBytes));
    if (pool_release(page_file, leaf) != RES_OK) {
        fail(BT_ERR_PAGE_RELEASE, BT_LOC_LEFTMOST_WALK);
        return RES_FAIL;
    }
    return RES_OK;
}

// ---- Equality tests -----------------------------------------------------------------------------

std::int16_t bt_slot_equals(TreeHandle* handle, const KeyRef* ref, const std::uint8_t* page, std::int16_t slot) {
    const std::uint8_t* key = nullptr;
    std::int16_t length = 0;
    std::uint16_t offset = 0;
    if (!key_of_slot(handle, page, slot, &key, &length, &offset, Slots::any)) return BT_MATCH_DIFFERENT;
    return handle->compare(ref->key, ref->key_length, key, length) == 0 ? BT_MATCH_EQUAL : BT_MATCH_DIFFERENT;
}

std::int16_t bt_slots_equal(TreeHandle* handle, const std::uint8_t* page_a, std::int16_t slot_a,
                            const std::uint8_t* page_b, std::int16_t slot_b) {
    const std::uint8_t* key_a = nullptr;
    const std::uint8_t* key_b = nullptr;
    std::int16_t length_a = 0;
    std::int16_t length_b = 0;
    std::uint16_t offset = 0;
    if (!key_of_slot(handle, page_a, slot_a, &key_a, &length_a, &offset, Slots::any)) return BT_MATCH_DIFFERENT;
    if (!key_of_slot(handle, page_b, slot_b, &key_b, &length_b, &offset, Slots::any)) return BT_MATCH_DIFFERENT;
    return handle->compare(key_a, length_a, key_b, length_b) == 0 ? BT_MATCH_EQUAL : BT_MATCH_DIFFERENT;
}

std::int16_t bt_equal_neighbour(TreeHandle* handle, const KeyRef* ref, const std::uint8_t* page, std::int16_t slot,
                                std::uint16_t* key_offset) {
    const int count = slot_count(handle, page);
    if (slot < 0 || slot > count) return 0;  // not a position in the page
    const std::uint8_t* key = nullptr;
    std::int16_t length = 0;
    std::uint16_t offset = 0;
    if (slot < count && key_of_slot(handle, page, slot, &key, &length, &offset)) {
        *key_offset = offset;
        if (bt_slot_equals(handle, ref, page, slot) == BT_MATCH_EQUAL) return 1;
    }
    if (slot > 0 && key_of_slot(handle, page, slot - 1, &key, &length, &offset)) {
        *key_offset = offset;
        return bt_slot_equals(handle, ref, page, static_cast<std::int16_t>(slot - 1));
    }
    return 0;
}

std::int16_t bt_duplicate_at(TreeHandle* handle, const KeyRef* ref, const std::uint8_t* page, std::int16_t slot) {
    const int count = slot_count(handle, page);
    if (slot < 0 || slot > count) return 0;  // not a position in the page
    const std::int16_t refused = ref->allow_duplicates == 0 ? 1 : 0;
    if (slot < count && bt_slot_equals(handle, ref, page, slot) == BT_MATCH_EQUAL) return refused;
    if (slot > 0 && bt_slot_equals(handle, ref, page, static_cast<std::int16_t>(slot - 1)) == BT_MATCH_EQUAL) {
        return refused;
    }
    return 0;
}
