// The steps the table layer's operations (table/table.h, table/walk.h) are made of, for the
// layer's own sources and its tests; readers above the layer need none of them. They test no
// handle, do not reset tbl_error, and set it only as noted.
#pragma once

#include <cstdint>

#include "index/btree_steps.h"
#include "table/table.h"

// ---- Steps of open and close --------------------------------------------------------------------
// Copies the path into table->path, opens the data file and reads its header. RES_OK, or RES_FAIL
// with TBL_ERR_NO_MEMORY, TBL_ERR_DATA_OPEN or tbl_read_header's code.
std::int16_t tbl_open_data(Table* table, const char* path);
// Reads the header at offset 0 (name block length, field count, names) into field_count,
// field_names, name_block and first_pos. RES_OK, or RES_FAIL with TBL_ERR_DATA_IO (a short read,
// or a name that does not end inside the block) or TBL_ERR_NO_MEMORY (also for a field count
// below 0 or an empty name block).
std::int16_t tbl_read_header(Table* table);
// Frees index_path, closes the catalogue handles and frees every descriptor. RES_OK, or RES_FAIL
// with TBL_ERR_ENGINE after a handle that did not close; goes on after a failure.
std::int16_t tbl_free_indexes(Table* table);
// Frees one descriptor (its name, tree handle and fields), taking it off the table's indexes if
// it is there. RES_OK, or RES_FAIL with TBL_ERR_ENGINE when its handle did not close.
std::int16_t tbl_free_index(Table* table, IndexDesc* index);
// Closes the table's data file, takes it off open_tables and frees it with its blocks. RES_OK,
// or RES_FAIL with TBL_ERR_DATA_IO when the close failed.
std::int16_t tbl_free_table(Table* table);
// A new empty Table (fd -1), already pushed on open_tables; null with TBL_ERR_NO_MEMORY.
Table* tbl_new_table();
// A new empty IndexDesc, not positioned, on no list; null with TBL_ERR_NO_MEMORY.
IndexDesc* tbl_new_index();
// Gives the table its one index "Physical Index" (tag 0, every field). RES_OK, or RES_FAIL with
// TBL_ERR_NO_MEMORY.
std::int16_t tbl_add_physical_index(Table* table);

// ---- Steps of the cursors -----------------------------------------------------------------------
// BT_MATCH_EQUAL when the first byte of the key at the handle's cursor, read as a signed byte,
// equals `tag`; BT_MATCH_DIFFERENT when not; RES_FAIL with TBL_ERR_ENGINE, or TBL_ERR_NO_RECORD
// when the handle is on no key.
std::int16_t tbl_tag_match(TreeHandle* tree, std::int16_t tag);
// The walk in stored order: the first live record from first_pos (a length word of 0 ends that
// search), and the next record behind the cursor (a length word of 0 counts as a record),
// skipping deleted records. Results as tbl_first and tbl_next: the search forward ends with
// RES_END at a read that fails, leaving TBL_ERR_DATA_IO; tbl_physical_next gives RES_FAIL with
// TBL_ERR_DATA_IO when the length word at the cursor cannot be read.
std::int16_t tbl_physical_first(Table* table, IndexDesc* index);
std::int16_t tbl_physical_next(Table* table, IndexDesc* index);
// Reads the record at data-file offset `position` for `index` into `buffer` (`size` bytes) and
// splits it into `fields`, as tbl_fetch does at the cursor: the one place where a record is read
// by the position an index gave. Through a tree index the record is checked against `key`
// (`key_length` bytes), the key that gave `position` (table/table.h: the key check); a null `key`
// stands for the key at the index's tree cursor, which must then be the one that gave `position`.
// Every body must end in a NUL. Leaves the cursor state alone. Results and codes as tbl_fetch;
// the words of a refusal in tbl_fetch_problem.
std::int16_t tbl_fetch_at(Table* table, IndexDesc* index, std::uint32_t position, const std::uint8_t* key,
                          std::int16_t key_length, char** fields, char* buffer, std::int16_t size);
// tbl_fetch_at for a caller that read the record's length word `length` already, and with it the
// first `have` bytes of its body at `body` (null, or fewer than the fetch takes: the body is read
// whole): the same checks, results and codes, without reading the length word again.
std::int16_t tbl_fetch_read(Table* table, IndexDesc* index, std::uint32_t position, const std::uint8_t* key,
                            std::int16_t key_length, std::int16_t length, const std::uint8_t* body, std::int32_t have,
                            char** fields, char* buffer, std::int16_t size);
// Reads the length word at `position` into `*length`. RES_OK, or RES_FAIL with TBL_ERR_DATA_IO
// and `*length` 0.
std::int16_t tbl_read_length(std::int16_t fd, std::uint32_t position, std::int16_t* length);
// Reads `n` body bytes of the record at `position` into `buffer` (at least n bytes). Gives n, or
// RES_FAIL with TBL_ERR_DATA_IO (also for n below 0).
std::int16_t tbl_read_body(std::int16_t fd, std::uint32_t position, std::int16_t n, char* buffer);
// Splits `length` bytes at `data` into at most `count` NUL-terminated fields: fields[i] points to
// each, a field without a NUL ends at the end of the bytes, and every entry from the last field
// found up to and including fields[count] is null. `fields` holds count + 1 entries.
void tbl_split_fields(char* data, std::int16_t length, char** fields, std::int16_t count);

// ---- Steps of the catalogue ---------------------------------------------------------------------
// Opens the two catalogue handles on `index_path` and makes a descriptor for every catalogue
// entry, pushed on indexes (so the last entry comes first). RES_OK, also for an index file
// without entries; RES_FAIL with TBL_ERR_NO_MEMORY, TBL_ERR_NO_CATALOG (the file cannot be
// opened, or an entry names a missing field) or TBL_ERR_ENGINE. What was made stays on the table
// for tbl_free_indexes.
std::int16_t tbl_load_catalog(Table* table, const char* index_path);
// Moves the handle to the next key and, when it is a catalogue entry, copies it into `buffer`
// (`size` bytes) with its length and tag. RES_OK; RES_END at the first key that is not an entry,
// or at the end; RES_FAIL, with TBL_ERR_ENGINE when the engine failed.
std::int16_t tbl_catalog_next(TreeHandle* tree, std::uint8_t* buffer, std::int16_t size, std::int16_t* length,
                              std::int16_t* tag);
// A descriptor for one catalogue entry, with a tree handle of its own unless its tag is 0; not
// yet on the table's list. Null with TBL_ERR_NO_MEMORY, TBL_ERR_NO_CATALOG or TBL_ERR_ENGINE, and
// nothing left allocated.
IndexDesc* tbl_make_index(Table* table, const std::uint8_t* entry, std::int16_t length, std::int16_t tag);
// Sets the descriptor's key_count and key_fields from the field names of the entry (for tag 0:
// every field of the table). RES_OK, or RES_FAIL with TBL_ERR_NO_MEMORY (also for an entry of a
// tree index without field names) or TBL_ERR_NO_CATALOG (a name the table lacks).
std::int16_t tbl_map_fields(Table* table, const std::uint8_t* entry, std::int16_t length, IndexDesc* index);
// The number of NUL bytes among the first `count` bytes; 0 when `count` is not positive.
std::int16_t tbl_count_names(const std::uint8_t* bytes, std::int16_t count);
// The number of the first of `count` names equal to `name` with a to z and A to Z taken as
// equal, or -1.
std::int16_t tbl_field_number(const char* name, char** names, std::int16_t count);
