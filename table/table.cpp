// Tables: opening a table by its short name (data file header, index catalogue or the built-in
// "Physical Index"), the registry of open tables, closing one table or all of them at exit, and
// the start of the index engine for the layer.
//
// Data file header, little-endian: L (unsigned 16-bit, length of the name block), N (signed
// 16-bit, number of fields), then the L-byte name block holding the N field names, each ending in
// a NUL. The records follow at offset 4 + L (see cursor.cpp).
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "common/bytes.h"
#include "common/list.h"
#include "common/result.h"
#include "dos/paths.h"
#include "platform/platform.h"
#include "table/format.h"
#include "table/internal.h"
#include "table/table_steps.h"

Table* open_tables = nullptr;
std::int16_t tbl_error = TBL_ERR_NONE;
std::uint8_t* catalog_buffer = nullptr;
std::int16_t catalog_buffer_size = 0;

using table_detail::alloc_entries;
using table_detail::catalog_problem_noted;
using table_detail::clear_catalog_problem;
using table_detail::copy_string;
using table_detail::is_open;

namespace {

constexpr std::int16_t kDefaultBuffers = 5;
constexpr std::int16_t kDefaultPageSize = 512;
constexpr std::size_t kPathBufferSize = 80;  // room for a 78-character path and its NUL
constexpr std::int16_t kPathLimit = 78;
constexpr const char* kPhysicalIndexName = "Physical Index";

// The arrays handed out by tbl_index_names and tbl_index_field_names, reused by every call.
char** index_name_array = nullptr;
std::int16_t index_name_capacity = 0;
char** field_name_array = nullptr;
std::int16_t field_name_capacity = 0;

constexpr std::int16_t kMaxBase = 8;  // characters of a base name

// The open table whose data file is `data_path`, or null.
Table* open_table_of(const char* data_path) {
    for (Table* table = open_tables; table != nullptr; table = table->next) {
        if (table->path != nullptr && std::strcmp(table->path, data_path) == 0) return table;
    }
    return nullptr;
}

// The exit-time list takes functions without a result.
void tbl_shutdown_at_exit() { tbl_shutdown(); }

// Replaces a shared array by one of `needed` entries when its capacity is too small.
bool ensure_capacity(char*** array, std::int16_t* capacity, std::int32_t needed) {
    if (needed <= *capacity) return true;
    plat_free(*array);
    *array = nullptr;
    *capacity = 0;
    *array = static_cast<char**>(alloc_entries(needed, sizeof(char*)));
    if (*array == nullptr) {
        tbl_error = TBL_ERR_NO_MEMORY;
        return false;
    }
    *capacity = static_cast<std::int16_t>(needed);
    return true;
}

void release_array(char*** array, std::int16_t* capacity) {
    plat_free(*array);
    *array = nullptr;
    *capacity = 0;
}

}  // namespace

// ---- Engine start -------------------------------------------------------------------------------

std::int16_t tbl_start(std::int16_t buffers, std::int16_t page_size) {
    if (bt_page_size() != 0) {
        tbl_error = TBL_ERR_STARTED;
        return RES_FAIL;
    }
    // Registered before the engine starts and left registered when the start fails; the handler
    // is safe to run more than once.
    plat_atexit(tbl_shutdown_at_exit);
    if (bt_init(buffers, page_size) == RES_FAIL) {
        tbl_error = TBL_ERR_ENGINE;
        return RES_FAIL;
    }
    tbl_error = TBL_ERR_NONE;
    return RES_OK;
}

// ---- Open and close -----------------------------------------------------------------------------

namespace {

// The open of tbl_open and tbl_open_host once the data and index file paths are made (null: the
// name made none, TBL_ERR_BAD_NAME), in tbl_open's order of steps.
Table* open_table(const char* data_path, const char* index_path) {
    tbl_error = TBL_ERR_NONE;
    if (bt_page_size() == 0 && tbl_start(kDefaultBuffers, kDefaultPageSize) != RES_OK) return nullptr;
    if (data_path != nullptr && open_table_of(data_path) != nullptr) {
        tbl_error = TBL_ERR_ALREADY_OPEN;
        return nullptr;
    }
    if (catalog_buffer == nullptr) {
        catalog_buffer_size = bt_page_size();
        catalog_buffer = static_cast<std::uint8_t*>(alloc_entries(catalog_buffer_size, 1));
        if (catalog_buffer == nullptr) {
            tbl_error = TBL_ERR_NO_MEMORY;
            return nullptr;
        }
        // Filled so that no byte of it is ever read before being written.
        std::memset(catalog_buffer, 0, static_cast<std::size_t>(catalog_buffer_size));
    }

    Table* table = tbl_new_table();
    if (table == nullptr) return nullptr;
    if (data_path == nullptr || index_path == nullptr) {
        tbl_error = TBL_ERR_BAD_NAME;
        tbl_free_table(table);
        return nullptr;
    }
    if (tbl_open_data(table, data_path) == RES_FAIL) {
        tbl_free_table(table);
        return nullptr;
    }
    clear_catalog_problem();
    if (tbl_load_catalog(table, index_path) == RES_OK) return table;

    // No catalogue: the table opens with its physical index, tbl_error keeps the reason and
    // catalog_problem its words.
    table->catalog_problem =
        copy_string(*catalog_problem_noted() != '\0' ? catalog_problem_noted() : tbl_error_text(tbl_error));
    tbl_free_indexes(table);
    if (tbl_add_physical_index(table) == RES_OK) return table;
    tbl_free_table(table);
    return nullptr;
}

}  // namespace

Table* tbl_open(char* name) {
    char data_path[kPathBufferSize];
    char index_path[kPathBufferSize];
    const bool data_named = name != nullptr && path_data_file(name, data_path, kPathLimit) != nullptr;
    const bool index_named = data_named && path_index_file(name, index_path, kPathLimit) != nullptr;
    return open_table(data_named ? data_path : nullptr, index_named ? index_path : nullptr);
}

Table* tbl_open_host(const char* host_dir, const char* name) {
    // The directory as a root of its own ("<N>:"), so the files are found and opened by the rules
    // of every DOS path, the lock protocol included.
    char root[16];
    char base[kMaxBase + 1];
    char data_path[kPathBufferSize];
    char index_path[kPathBufferSize];
    const std::int16_t rooted =
        host_dir != nullptr && name != nullptr ? plat_host_root(host_dir, root, sizeof root) : std::int16_t{-1};
    if (rooted == PLAT_NO_MEMORY) {
        tbl_error = TBL_ERR_NO_MEMORY;
        return nullptr;
    }
    const bool named = rooted == 0 && path_base_part(name, base, kMaxBase + 1) > 0;
    if (named) {
        std::snprintf(data_path, sizeof data_path, "%s\\%s.DB", root, base);
        std::snprintf(index_path, sizeof index_path, "%s\\%s.IDX", root, base);
    }
    return open_table(named ? data_path : nullptr, named ? index_path : nullptr);
}

std::int16_t tbl_open_data(Table* table, const char* path) {
    table->path = copy_string(path);
    if (table->path == nullptr) {
        tbl_error = TBL_ERR_NO_MEMORY;
        return RES_FAIL;
    }
    // Under a shared lock, held until the data file is closed: a tool replacing the table waits
    // for it, and the index file opened next is of the same build as this data file.
    table->fd = plat_open_shared(path);
    if (table->fd == -1) {
        tbl_error = plat_open_out_of_memory() ? TBL_ERR_NO_MEMORY : TBL_ERR_DATA_OPEN;
        return RES_FAIL;
    }
    // A journal beside the table under its shared lock: a transaction that ended in the middle,
    // whose writes are not yet rolled back. The table is not whole; the next writer settles it.
    if (plat_journal_present(path)) {
        tbl_error = TBL_ERR_JOURNAL;
        return RES_FAIL;
    }
    return tbl_read_header(table);
}

std::int16_t tbl_read_header(Table* table) {
    std::uint8_t head[table_format::kHeaderBytes];
    if (plat_seek(table->fd, 0) == -1 || plat_read(table->fd, head, 2) != 2) {
        tbl_error = TBL_ERR_DATA_IO;
        return RES_FAIL;
    }
    const std::uint16_t block_length = table_format::header_block_length(head);
    if (plat_read(table->fd, head + 2, 2) != 2) {
        tbl_error = TBL_ERR_DATA_IO;
        return RES_FAIL;
    }
    table->field_count = table_format::header_field_count(head);

    // A negative field count leaves no entries to allocate, which fails like an allocation of
    // 0 bytes.
    table->field_names = static_cast<char**>(alloc_entries(table->field_count + 1, sizeof(char*)));
    if (table->field_names != nullptr) table->name_block = static_cast<char*>(alloc_entries(block_length, 1));
    if (table->field_names == nullptr || table->name_block == nullptr) {
        tbl_error = TBL_ERR_NO_MEMORY;
        return RES_FAIL;
    }
    if (plat_read(table->fd, table->name_block, block_length) != block_length) {
        tbl_error = TBL_ERR_DATA_IO;
        return RES_FAIL;
    }
    table->first_pos = table_format::first_record(block_length);

    // Every name must end inside the block.
    const char* at = table->name_block;
    const char* end = table->name_block + block_length;
    for (std::int16_t i = 0; i < table->field_count; ++i) {
        const void* nul = std::memchr(at, 0, static_cast<std::size_t>(end - at));
        if (nul == nullptr) {
            table->field_names[i] = nullptr;
            tbl_error = TBL_ERR_DATA_IO;
            return RES_FAIL;
        }
        table->field_names[i] = const_cast<char*>(at);
        at = static_cast<const char*>(nul) + 1;
    }
    table->field_names[table->field_count] = nullptr;
    return RES_OK;
}

std::int16_t tbl_close(Table* table) {
    tbl_error = TBL_ERR_NONE;
    if (!is_open(table)) {
        tbl_error = TBL_ERR_NOT_OPEN;
        return RES_FAIL;
    }
    std::int16_t result = RES_OK;
    // Each step goes on after a failed one; tbl_error keeps the code of the last failure.
    if (tbl_flush(table) == RES_FAIL) result = RES_FAIL;
    if (tbl_free_indexes(table) == RES_FAIL) result = RES_FAIL;
    if (tbl_free_table(table) == RES_FAIL) result = RES_FAIL;
    return result;
}

std::int16_t tbl_flush(Table* table) {
    tbl_error = TBL_ERR_NONE;
    if (!is_open(table)) {
        tbl_error = TBL_ERR_NOT_OPEN;
        return RES_FAIL;
    }
    std::int16_t result = RES_OK;
    for (IndexDesc* index = table->indexes; index != nullptr; index = index->next) {
        if (index->tag != 0 && bt_flush(index->tree) != RES_OK) {
            tbl_error = TBL_ERR_ENGINE;
            result = RES_FAIL;
        }
    }
    return result;
}

std::int16_t tbl_free_indexes(Table* table) {
    std::int16_t result = RES_OK;
    plat_free(table->index_path);
    table->index_path = nullptr;
    if (table->catalog_tree != nullptr) {
        if (bt_close(table->catalog_tree) != RES_OK) {
            tbl_error = TBL_ERR_ENGINE;
            result = RES_FAIL;
        }
        table->catalog_tree = nullptr;
    }
    if (table->spare_tree != nullptr) {
        if (bt_close(table->spare_tree) != RES_OK) {
            tbl_error = TBL_ERR_ENGINE;
            result = RES_FAIL;
        }
        table->spare_tree = nullptr;
    }
    while (table->indexes != nullptr) {
        if (tbl_free_index(table, table->indexes) != RES_OK) result = RES_FAIL;
        table->index_count = static_cast<std::int16_t>(table->index_count - 1);
    }
    list_clear(&table->indexes);
    return result;
}

std::int16_t tbl_free_index(Table* table, IndexDesc* index) {
    std::int16_t result = RES_OK;
    plat_free(index->name);
    index->name = nullptr;
    if (index->tree != nullptr) {
        table_detail::forget_key(index->tree);
        if (bt_close(index->tree) != RES_OK) {
            tbl_error = TBL_ERR_ENGINE;
            result = RES_FAIL;
        }
        index->tree = nullptr;
    }
    plat_free(index->key_fields);
    index->key_fields = nullptr;
    plat_free(index->key_layouts);
    index->key_layouts = nullptr;
    list_remove(&table->indexes, index);
    plat_free(index);
    return result;
}

std::int16_t tbl_free_table(Table* table) {
    std::int16_t result = RES_OK;
    plat_free(table->path);
    table->path = nullptr;
    if (table->fd != -1) {
        if (plat_close(table->fd) != 0) {
            tbl_error = TBL_ERR_DATA_IO;
            result = RES_FAIL;
        }
        table->fd = -1;
    }
    plat_free(table->field_names);
    table->field_names = nullptr;
    plat_free(table->name_block);
    table->name_block = nullptr;
    plat_free(table->catalog_problem);
    table->catalog_problem = nullptr;
    list_remove(&open_tables, table);
    plat_free(table);
    return result;
}

Table* tbl_new_table() {
    auto* table = static_cast<Table*>(plat_alloc(sizeof(Table)));
    if (table == nullptr) {
        tbl_error = TBL_ERR_NO_MEMORY;
        return nullptr;
    }
    *table = Table{};
    table->fd = -1;
    list_push(&open_tables, table);
    return table;
}

IndexDesc* tbl_new_index() {
    auto* index = static_cast<IndexDesc*>(plat_alloc(sizeof(IndexDesc)));
    if (index == nullptr) {
        tbl_error = TBL_ERR_NO_MEMORY;
        return nullptr;
    }
    *index = IndexDesc{};
    index->state = RES_NOT_POSITIONED;
    index->pos = 0;
    return index;
}

std::int16_t tbl_add_physical_index(Table* table) {
    IndexDesc* index = tbl_new_index();
    if (index == nullptr) return RES_FAIL;
    index->tag = 0;
    index->table = table;
    index->pos = 0;
    index->name = copy_string(kPhysicalIndexName);
    index->key_count = table->field_count;
    if (index->name != nullptr) {
        index->key_fields = static_cast<std::int16_t*>(alloc_entries(index->key_count, sizeof(std::int16_t)));
    }
    if (index->name == nullptr || index->key_fields == nullptr) {
        tbl_error = TBL_ERR_NO_MEMORY;
        tbl_free_index(table, index);  // not on the list yet: only its own blocks are freed
        return RES_FAIL;
    }
    for (std::int16_t i = 0; i < index->key_count; ++i) index->key_fields[i] = i;
    table->index_count = 1;
    list_push(&table->indexes, index);
    return RES_OK;
}

// ---- Registry and lookups -----------------------------------------------------------------------

Table* tbl_lookup_open(char* name) {
    char data_path[kPathBufferSize];
    if (name == nullptr || path_data_file(name, data_path, kPathLimit) == nullptr) {
        tbl_error = TBL_ERR_BAD_NAME;
        return nullptr;
    }
    return open_table_of(data_path);
}

bool tbl_is_open(const Table* table) { return is_open(table); }

IndexDesc* tbl_find_index(Table* table, const char* name) {
    tbl_error = TBL_ERR_NONE;
    if (!is_open(table)) {
        tbl_error = TBL_ERR_NOT_OPEN;
        return nullptr;
    }
    if (name != nullptr) {
        for (IndexDesc* index = table->indexes; index != nullptr; index = index->next) {
            if (index->name != nullptr && fold_equal(index->name, name)) return index;
        }
    }
    tbl_error = table->index_path == nullptr ? TBL_ERR_NO_CATALOG : TBL_ERR_NO_SUCH_INDEX;
    return nullptr;
}

char** tbl_index_names(Table* table) {
    tbl_error = TBL_ERR_NONE;
    if (!is_open(table)) {
        if (table != nullptr) {
            tbl_error = TBL_ERR_NOT_OPEN;
        } else {
            release_array(&index_name_array, &index_name_capacity);
        }
        return nullptr;
    }
    if (!ensure_capacity(&index_name_array, &index_name_capacity, table->index_count + 1)) return nullptr;
    std::int16_t i = 0;
    for (IndexDesc* index = table->indexes; index != nullptr && i < table->index_count; index = index->next) {
        index_name_array[i++] = index->name;
    }
    index_name_array[i] = nullptr;
    return index_name_array;
}

char** tbl_index_field_names(Table* table, IndexDesc* index) {
    tbl_error = TBL_ERR_NONE;
    if (!is_open(table)) {
        if (table != nullptr) {
            tbl_error = TBL_ERR_NOT_OPEN;
        } else {
            release_array(&field_name_array, &field_name_capacity);
        }
        return nullptr;
    }
    if (index == nullptr || list_contains(&table->indexes, index) != 1) {
        tbl_error = TBL_ERR_NOT_INDEX;
        return nullptr;
    }
    if (!ensure_capacity(&field_name_array, &field_name_capacity, index->key_count + 1)) return nullptr;
    std::int16_t i = 0;
    for (; i < index->key_count; ++i) field_name_array[i] = table->field_names[index->key_fields[i]];
    field_name_array[i] = nullptr;
    return field_name_array;
}

// ---- Exit ---------------------------------------------------------------------------------------

std::int16_t tbl_shutdown() {
    std::int16_t code = TBL_ERR_NONE;
    tbl_error = TBL_ERR_NONE;
    tbl_index_names(nullptr);
    tbl_index_field_names(nullptr, nullptr);
    while (open_tables != nullptr) {
        if (tbl_close(open_tables) == RES_FAIL && code == TBL_ERR_NONE) code = tbl_error;
    }
    if (bt_page_size() != 0 && bt_shutdown() == RES_FAIL) code = TBL_ERR_ENGINE;
    plat_free(catalog_buffer);
    catalog_buffer = nullptr;
    tbl_free_record(&record_buffer);  // what the last tbl_read_at left, if nobody freed it
    tbl_error = code;
    return code == TBL_ERR_NONE ? RES_OK : RES_FAIL;
}
