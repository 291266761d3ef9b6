// Helpers shared by the table layer's own sources (table.cpp, cursor.cpp, catalog.cpp); not part
// of the layer's interface.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/list.h"
#include "platform/platform.h"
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

}  // namespace table_detail
