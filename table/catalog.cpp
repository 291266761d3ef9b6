// The index catalogue of a table and the key order of index files.
//
// One tree in the index file carries every index of the table. Each key begins with a tag byte:
// 0x00 marks a catalogue entry, any other byte a key of the index with that tag. A catalogue
// entry is 0x00, the index name and then the names of the index's fields, each ending in a NUL;
// the value stored with it holds the index's tag in its low 16 bits. Under tbl_key_compare the
// entries come before every data key, so the catalogue is the run of keys at the start of the tree.
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "common/bytes.h"
#include "common/list.h"
#include "common/result.h"
#include "platform/platform.h"
#include "table/internal.h"
#include "table/table_steps.h"

using table_detail::alloc_entries;
using table_detail::copy_string;
using table_detail::note_catalog_problem;

namespace {

char noted_problem[320] = "";

// A string for a note: `text`, or "" for none.
const char* or_empty(const char* text) { return text != nullptr ? text : ""; }

// More descriptors than index_count can count means the walk is going round a damaged chain.
constexpr std::int16_t kMostIndexes = INT16_MAX;

// The length of the string at `bytes` within `count` bytes: up to its NUL, or all `count` bytes
// when none lies among them. An entry read from the tree is followed by the NUL that bt_key
// stores behind a key shorter than the buffer, so a name that runs to the end of the entry ends
// there.
std::int32_t name_length_within(const std::uint8_t* bytes, std::int32_t count) {
    if (count <= 0) return 0;
    const void* nul = std::memchr(bytes, 0, static_cast<std::size_t>(count));
    return nul == nullptr ? count : static_cast<std::int32_t>(static_cast<const std::uint8_t*>(nul) - bytes);
}

// Notes why the engine could not open `index_path`: the host's reason when the file itself did
// not open, else the engine's words for bt_status.
void note_open_failure(const char* index_path) {
    const PlatOpenFailure host = plat_open_failure();
    if (bt_status.error == BT_ERR_ATTACH && bt_status.pool_error == POOL_ERR_FILE && host != PlatOpenFailure::none) {
        if (host == PlatOpenFailure::not_found) {
            note_catalog_problem("%s does not exist", index_path);
        } else {
            const char* place = plat_open_failure_place();
            if (place != nullptr) {
                note_catalog_problem("%s cannot be opened: %s: %s", index_path, place, plat_open_failure_text(host));
            } else {
                note_catalog_problem("%s cannot be opened: %s", index_path, plat_open_failure_text(host));
            }
        }
        return;
    }
    if (bt_status.error == BT_ERR_ATTACH && bt_status.pool_error == POOL_ERR_FILE) {
        note_catalog_problem("%s is no index file: its first two bytes hold no usable page size", index_path);
        return;
    }
    char words[320];
    note_catalog_problem("%s cannot be read as an index file: %s", index_path, bt_status_text(words, sizeof words));
}

// Notes that the engine failed while the catalogue of `index_path` was read.
void note_engine_failure(const char* index_path) {
    char words[320];
    note_catalog_problem("the catalogue of %s cannot be read: %s", index_path, bt_status_text(words, sizeof words));
}

// Frees a descriptor that was not put on the table's list, keeping the code of the failure that
// stopped it.
void drop_index(Table* table, IndexDesc* index) {
    const std::int16_t code = tbl_error;
    tbl_free_index(table, index);
    tbl_error = code;
}

}  // namespace

namespace table_detail {

void note_catalog_problem(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(noted_problem, sizeof noted_problem, format, args);
    va_end(args);
}

void clear_catalog_problem() { noted_problem[0] = '\0'; }

const char* catalog_problem_noted() { return noted_problem; }

}  // namespace table_detail

std::int16_t tbl_load_catalog(Table* table, const char* index_path) {
    table->index_path = copy_string(index_path);
    if (table->index_path == nullptr) {
        tbl_error = TBL_ERR_NO_MEMORY;
        note_catalog_problem("out of memory before %s was opened", index_path);
        return RES_FAIL;
    }

    table->catalog_tree = bt_open(table->index_path, tbl_key_compare);
    if (table->catalog_tree == nullptr) {
        tbl_error = TBL_ERR_NO_CATALOG;
        note_open_failure(index_path);
        return RES_FAIL;
    }
    table->spare_tree = bt_open(table->index_path, tbl_key_compare);
    if (table->spare_tree == nullptr) {
        tbl_error = TBL_ERR_NO_CATALOG;
        note_open_failure(index_path);
        return RES_FAIL;
    }
    list_clear(&table->indexes);

    for (;;) {
        std::int16_t length = 0;
        std::int16_t tag = 0;
        const std::int16_t r =
            tbl_catalog_next(table->catalog_tree, catalog_buffer, catalog_buffer_size, &length, &tag);
        if (r == RES_FAIL) {
            if (tbl_error == TBL_ERR_ENGINE) note_engine_failure(index_path);
            return RES_FAIL;
        }
        if (r != RES_OK) return RES_OK;
        if (table->index_count == kMostIndexes) {
            tbl_error = TBL_ERR_NO_CATALOG;
            note_catalog_problem("the catalogue of %s holds more than %d entries", index_path, kMostIndexes);
            return RES_FAIL;
        }
        // Only the bytes that reached the buffer belong to the entry.
        if (length > catalog_buffer_size) length = catalog_buffer_size;
        IndexDesc* index = tbl_make_index(table, catalog_buffer, length, tag);
        if (index == nullptr) return RES_FAIL;
        table->index_count = static_cast<std::int16_t>(table->index_count + 1);
        list_push(&table->indexes, index);
    }
}

std::int16_t tbl_catalog_next(TreeHandle* tree, std::uint8_t* buffer, std::int16_t size, std::int16_t* length,
                              std::int16_t* tag) {
    std::int32_t value = 0;
    const std::int16_t r = bt_next(tree, &value);
    if (r == RES_END) return RES_END;
    if (r != RES_OK) {
        if (r == RES_FAIL) tbl_error = TBL_ERR_ENGINE;
        return RES_FAIL;
    }
    *tag = static_cast<std::int16_t>(static_cast<std::uint32_t>(value) & 0xFFFFu);
    if (bt_key_length(tree, length) != RES_OK || bt_key(tree, buffer, size) != RES_OK) {
        tbl_error = TBL_ERR_ENGINE;
        return RES_FAIL;
    }
    return buffer[0] == 0x00 ? RES_OK : RES_END;
}

IndexDesc* tbl_make_index(Table* table, const std::uint8_t* entry, std::int16_t length, std::int16_t tag) {
    IndexDesc* index = tbl_new_index();
    if (index == nullptr) {
        note_catalog_problem("out of memory while the catalogue of %s was read", or_empty(table->index_path));
        return nullptr;
    }

    // A key without even its tag byte is no catalogue entry; whatever the buffer holds behind
    // it belongs to an earlier key.
    if (length < 1) {
        tbl_error = TBL_ERR_NO_CATALOG;
        note_catalog_problem("the catalogue of %s holds an empty entry", or_empty(table->index_path));
        drop_index(table, index);
        return nullptr;
    }
    const std::int32_t name_length = name_length_within(entry + 1, length - 1);
    index->name = static_cast<char*>(plat_alloc(static_cast<std::size_t>(name_length) + 1));
    if (index->name == nullptr) {
        tbl_error = TBL_ERR_NO_MEMORY;
        note_catalog_problem("out of memory while the catalogue of %s was read", or_empty(table->index_path));
        drop_index(table, index);
        return nullptr;
    }
    std::memcpy(index->name, entry + 1, static_cast<std::size_t>(name_length));
    index->name[name_length] = '\0';

    index->tag = tag;
    if (tag != 0) {
        index->tree = bt_open(table->index_path, tbl_key_compare);
        if (index->tree == nullptr) {
            tbl_error = TBL_ERR_ENGINE;
            note_open_failure(or_empty(table->index_path));
            drop_index(table, index);
            return nullptr;
        }
    }
    index->table = table;
    if (tbl_map_fields(table, entry, length, index) != RES_OK) {
        drop_index(table, index);
        return nullptr;
    }
    return index;
}

std::int16_t tbl_map_fields(Table* table, const std::uint8_t* entry, std::int16_t length, IndexDesc* index) {
    // Past the tag byte and the index name with its NUL; what is left are the field names. A name
    // that runs to the end of the entry leaves -1 bytes, so no field name.
    std::int32_t left = static_cast<std::int32_t>(length) - 1;
    const std::int32_t name_length = name_length_within(entry + 1, left);
    left -= name_length + 1;
    const std::uint8_t* at = left > 0 ? entry + 1 + name_length + 1 : entry;

    if (index->tag == 0) {  // stored order: every field, in header order
        index->key_count = table->field_count;
        index->key_fields = static_cast<std::int16_t*>(alloc_entries(index->key_count, sizeof(std::int16_t)));
        if (index->key_fields == nullptr) {
            tbl_error = TBL_ERR_NO_MEMORY;
            note_catalog_problem("out of memory while the catalogue of %s was read", or_empty(table->index_path));
            return RES_FAIL;
        }
        for (std::int16_t i = 0; i < index->key_count; ++i) index->key_fields[i] = i;
        return RES_OK;
    }

    index->key_count = tbl_count_names(at, static_cast<std::int16_t>(left > 0 ? left : 0));
    index->key_fields = static_cast<std::int16_t*>(alloc_entries(index->key_count, sizeof(std::int16_t)));
    if (index->key_fields == nullptr) {
        tbl_error = TBL_ERR_NO_MEMORY;
        if (index->key_count <= 0) {
            note_catalog_problem("the catalogue of %s gives index \"%s\" no fields", or_empty(table->index_path),
                                 or_empty(index->name));
        } else {
            note_catalog_problem("out of memory while the catalogue of %s was read", or_empty(table->index_path));
        }
        return RES_FAIL;
    }
    for (std::int16_t i = 0; i < index->key_count; ++i) {
        const std::int16_t number =
            tbl_field_number(reinterpret_cast<const char*>(at), table->field_names, table->field_count);
        if (number == -1) {
            tbl_error = TBL_ERR_NO_CATALOG;
            note_catalog_problem("the catalogue of %s names field \"%s\" for index \"%s\", and %s has no such field",
                                 or_empty(table->index_path), reinterpret_cast<const char*>(at), or_empty(index->name),
                                 or_empty(table->path));
            return RES_FAIL;
        }
        index->key_fields[i] = number;
        at += std::strlen(reinterpret_cast<const char*>(at)) + 1;  // the count says a NUL lies ahead
    }
    return RES_OK;
}

std::int16_t tbl_count_names(const std::uint8_t* bytes, std::int16_t count) {
    std::int16_t names = 0;
    for (std::int16_t i = 0; i < count; ++i) {
        if (bytes[i] == 0) ++names;
    }
    return names;
}

std::int16_t tbl_field_number(const char* name, char** names, std::int16_t count) {
    for (std::int16_t i = 0; i < count; ++i) {
        if (fold_equal(name, names[i])) return i;
    }
    return -1;
}

std::int16_t tbl_key_compare(const std::uint8_t* a, std::int16_t a_length, const std::uint8_t* b,
                             std::int16_t b_length) {
    if (a_length == 0) return b_length == 0 ? 0 : -1;
    if (b_length == 0) return 1;

    const std::int16_t n = a_length < b_length ? a_length : b_length;
    const bool bytewise = n > 0 && (a[0] == 0xFE || a[0] == 0xFF);
    int diff = 0;
    for (std::int16_t i = 0; i < n && diff == 0; ++i) {
        diff = bytewise ? static_cast<int>(a[i]) - static_cast<int>(b[i])
                        : static_cast<int>(fold_byte(a[i])) - static_cast<int>(fold_byte(b[i]));
    }
    if (diff < 0) return -1;
    if (diff > 0) return 1;
    if (a_length == b_length) return 0;
    return a_length < b_length ? -1 : 1;
}
