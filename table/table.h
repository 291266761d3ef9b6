// The table layer: tables (a data file NAME.DB beside an index file NAME.IDX) and their registry,
// index descriptors that are also cursors, record fetch, and the index catalogue.
// Failures leave their reason in tbl_error.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "index/btree.h"
#include "table/errors.h"

struct IndexDesc;

struct Table {
    Table* next;               // link in open_tables
    char* path;                // canonical data-file path, owned: the table's identity
    std::int16_t fd;           // data file descriptor; -1 when not open
    std::int16_t field_count;
    char** field_names;        // field_count + 1 entries into name_block, the last null; owned
    char* name_block;          // the header's field-name block as read; owned
    std::uint32_t first_pos;   // offset of the first record: 4 + the name block length
    char* index_path;          // canonical index-file path, owned; null without an index file in use
    TreeHandle* catalog_tree;
    TreeHandle* spare_tree;
    std::int16_t index_count;
    IndexDesc* indexes;
};

struct IndexDesc {
    IndexDesc* next;           // link in the table's indexes
    std::int16_t tag;          // 0: stored order, no tree; else the signed first key byte
    char* name;                // owned
    TreeHandle* tree;          // owned; null when tag is 0
    Table* table;
    std::int16_t key_count;
    std::int16_t* key_fields;  // owned
    std::int16_t state;        // 1 on a record, -2 not positioned, -3 past the end
    std::uint32_t pos;         // current record offset, for tag 0
};

struct RecordBuffer {
    char* data;            // the record body, exactly length bytes; owned
    std::int16_t length;   // the record's length word
    char** fields;         // field strings of the body, nulls after the last; owned
};

extern Table* open_tables;
extern std::int16_t tbl_error;
extern std::uint8_t* catalog_buffer;
extern std::int16_t catalog_buffer_size;
extern RecordBuffer record_buffer;

// ---- Tables and registry ------------------------------------------------------------------------
std::int16_t tbl_start(std::int16_t buffers, std::int16_t page_size);
Table* tbl_open(char* name);
std::int16_t tbl_close(Table* table);
std::int16_t tbl_flush(Table* table);
Table* tbl_lookup_open(char* name);
IndexDesc* tbl_find_index(Table* table, const char* name);
char** tbl_index_names(Table* table);
char** tbl_index_field_names(Table* table, IndexDesc* index);
std::int16_t tbl_shutdown();

std::int16_t tbl_open_data(Table* table, const char* path);
std::int16_t tbl_read_header(Table* table);
std::int16_t tbl_free_indexes(Table* table);
std::int16_t tbl_free_index(Table* table, IndexDesc* index);
std::int16_t tbl_free_table(Table* table);
Table* tbl_new_table();
IndexDesc* tbl_new_index();
std::int16_t tbl_add_physical_index(Table* table);

// ---- Cursors and record fetch -------------------------------------------------------------------
std::int16_t tbl_first(Table* table, IndexDesc* index);
std::int16_t tbl_next(Table* table, IndexDesc* index);
std::int16_t tbl_record_length(Table* table, IndexDesc* index, std::int16_t* length);
std::int16_t tbl_fetch(Table* table, IndexDesc* index, char** fields, char* buffer, std::int16_t size);
RecordBuffer* tbl_read_at(std::int16_t fd, std::uint32_t position, std::int16_t count);
std::int16_t tbl_free_record(RecordBuffer* record);

std::int16_t tbl_tag_match(TreeHandle* tree, std::int16_t tag);
std::int16_t tbl_physical_first(Table* table, IndexDesc* index);
std::int16_t tbl_physical_next(Table* table, IndexDesc* index);
std::int16_t tbl_read_length(std::int16_t fd, std::uint32_t position, std::int16_t* length);
std::int16_t tbl_read_body(std::int16_t fd, std::uint32_t position, std::int16_t n, char* buffer);
void tbl_split_fields(char* data, std::int16_t length, char** fields, std::int16_t count);

// ---- Index catalogue ----------------------------------------------------------------------------
std::int16_t tbl_load_catalog(Table* table, const char* index_path);
std::int16_t tbl_catalog_next(TreeHandle* tree, std::uint8_t* buffer, std::int16_t size, std::int16_t* length,
                              std::int16_t* tag);
IndexDesc* tbl_make_index(Table* table, const std::uint8_t* entry, std::int16_t length, std::int16_t tag);
std::int16_t tbl_map_fields(Table* table, const std::uint8_t* entry, std::int16_t length, IndexDesc* index);
std::int16_t tbl_count_names(const std::uint8_t* bytes, std::int16_t count);
std::int16_t tbl_field_number(const char* name, char** names, std::int16_t count);
std::int16_t tbl_key_compare(const std::uint8_t* a, std::int16_t a_length, const std::uint8_t* b,
                             std::int16_t b_length);
