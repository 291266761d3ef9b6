// Helpers shared by the table layer's own sources (table.cpp, cursor.cpp, catalog.cpp); not part
// of the layer's interface.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/bytes.h"
#include "common/list.h"
#include "platform/platform.h"
#include "table/keys.h"
#include "table/table_steps.h"

namespace table_detail {

// An array of `count` entries of `size` bytes, from plat_alloc; null (as for any allocation of
// 0 bytes) when `count` is not positive.
inline void* alloc_entries(std::int32_t count, std::size_t size) {
    if (count <= 0) return nullptr;
    return plat_alloc(static_cast<std::size_t>(count) * size);
}

// An owned copy of a NUL-terminated string, from plat_alloc; null when the allocation fails.
inline char* copy_string(const char* text) {
    const std::size_t n = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(plat_alloc(n));
    if (copy != nullptr) std::memcpy(copy, text, n);
    return copy;
}

// True when `table` is on open_tables (compared by address; nothing is read through it).
inline bool is_open(const Table* table) { return table != nullptr && list_contains(&open_tables, table) == 1; }

// What went wrong while the catalogue was read, in words: noted by the catalogue's steps as they
// fail (catalog.cpp), and copied into the table's catalog_problem by tbl_open. A note replaces
// the one before; "" when none was noted since the last clear.
void note_catalog_problem(const char* format, ...) __attribute__((format(printf, 1, 2)));
void clear_catalog_problem();
const char* catalog_problem_noted();

// The key check of a record fetched through a tree index (key_check.cpp), at the tree cursor's key:
// `fields` the split of the `length` bytes of `body` as read, `stored` the record's length word
// (above `length` for a cut body, which is then read whole). RES_OK, or RES_FAIL with
// TBL_ERR_DATA_IO (the words in tbl_fetch_problem), TBL_ERR_ENGINE or TBL_ERR_NO_MEMORY.
// `key` (`key_length` bytes) is the key to check against; null: the one at the index's tree cursor.
std::int16_t check_record_key(Table* table, IndexDesc* index, std::uint32_t position, const std::uint8_t* key,
                              std::int16_t key_length, char* const* fields, const char* body, std::int32_t length,
                              std::int16_t stored);
// The words of tbl_fetch_problem, set for a refused record.
extern char fetch_problem[640];
inline void clear_fetch_problem() { fetch_problem[0] = '\0'; }
void say_unended_body(const Table* table, std::uint32_t position);
void say_zeroed_tail(const Table* table, std::uint32_t position);

// The key and record position of the entry a walk's step landed on, kept for the fetch that
// follows (its position and its key check), with the handle it was read through and that
// handle's cursor then: a handle moved since, or freed, no longer matches.
struct KeptKey {
    const TreeHandle* tree;
    std::uint32_t page;
    std::int16_t slot;
    std::int16_t length;
    std::int32_t position;
    std::uint8_t bytes[32767];
};
extern KeptKey kept_key;

inline bool key_kept(const TreeHandle* tree) {
    // A handle not on an entry has page 0xFFFFFFFF, which no kept entry has.
    return tree == kept_key.tree && tree->page == kept_key.page && tree->slot == kept_key.slot;
}
// The step of a tree index's walk (bt_next_lead's results), keeping the entry it lands on.
inline std::int16_t step_with_key(TreeHandle* tree, std::int32_t* position, std::uint8_t* lead, std::int32_t* ahead,
                                  std::int16_t ahead_max, std::int16_t* ahead_count) {
    kept_key.tree = nullptr;
    const std::int16_t r = bt_next_key(tree, position, lead, kept_key.bytes, static_cast<std::int16_t>(sizeof kept_key.bytes),
                                       &kept_key.length, ahead, ahead_max, ahead_count);
    if (r == 1 && tree->state == 1) {
        kept_key.tree = tree;
        kept_key.page = tree->page;
        kept_key.slot = tree->slot;
        kept_key.position = *position;
    }
    return r;
}
// The record position of the entry at the handle's cursor as the step onto it read it; false
// when the handle has moved since.
inline bool kept_position(const TreeHandle* tree, std::int32_t* position) {
    if (!key_kept(tree)) return false;
    *position = kept_key.position;
    return true;
}
// Forgets the kept entry of a handle that moves otherwise or is freed (null: of any).
inline void forget_key(const TreeHandle* tree) {
    if (tree == nullptr || tree == kept_key.tree) kept_key.tree = nullptr;
}

// The common case of the key check, inline in the fetch: the key (the kept one of the index's
// handle, or the caller's), a body not cut (but for its last NUL) split into `fields`, the layouts learned, letters folded
// (not tags -1 and -2): true when the record's fields rebuild the key. False sends the record
// to check_record_key, which also knows cut keys and bodies and says what it found.
inline bool key_fits(const IndexDesc* index, char* const* fields, const std::uint8_t* key, std::int16_t length) {
    if (length < 1 || key[0] >= 0xFE) return false;
    const std::uint8_t* k = key + 1;
    const std::uint8_t* end = key + length;
    const std::uint8_t* layouts = index->key_layouts;
    const std::int16_t field_count = index->table->field_count;
    for (std::int16_t f = 0; f < index->key_count; ++f) {
        const std::int16_t number = index->key_fields[f];
        const char* field = fields[number];
        const auto* s = reinterpret_cast<const std::uint8_t*>(field != nullptr ? field : "");
        if (layouts[f] == TBL_KEY_TEXT || layouts[f] == TBL_KEY_STORED) {
            // The field and its NUL against the key's bytes, letters folded. The split laid the
            // fields out one behind the other: the next one's start gives this one's length.
            const char* after = number + 1 < field_count ? fields[number + 1] : nullptr;
            const std::size_t n = after != nullptr ? static_cast<std::size_t>(after - field - 1)
                                                   : std::strlen(reinterpret_cast<const char*>(s));
            if (static_cast<std::size_t>(end - k) < n + 1 || k[n] != 0) return false;
            for (std::size_t i = 0; i < n; ++i) {
                if (s[i] != k[i] && fold_byte(s[i]) != fold_byte(k[i])) return false;
            }
            k += n + 1;
            continue;
        }
        std::uint8_t digits[TBL_KEY_DIGITS_MAX];
        const int n = tbl_key_field(static_cast<TblKeyLayout>(layouts[f]), reinterpret_cast<const char*>(s), digits,
                                    sizeof digits);
        if (n < 0 || end - k < n || std::memcmp(k, digits, static_cast<std::size_t>(n)) != 0) return false;
        k += n;
    }
    return k == end;
}

}  // namespace table_detail
