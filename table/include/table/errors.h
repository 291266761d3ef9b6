// The reasons the table layer leaves in tbl_error, and their words.
//
// Every operation that table/table.h offers callers sets tbl_error to TBL_ERR_NONE on entry
// (tbl_start, tbl_lookup_open, tbl_read_at and tbl_free_record do not) and, when it fails, to one
// of the codes below. The numbers are part of the layer's interface: callers compare them, and
// they are never renumbered. Codes 6, 11, 13 to 15 and 17 to 21 are not used.
#pragma once

#include <cstdint>

// No error; also what a failure that gave no reason leaves.
constexpr std::int16_t TBL_ERR_NONE = 0;
// The Table is not on open_tables (closed, or never opened): every call that takes a table.
constexpr std::int16_t TBL_ERR_NOT_OPEN = 1;
// The IndexDesc is not an index of that table: the cursor calls, tbl_index_field_names.
constexpr std::int16_t TBL_ERR_NOT_INDEX = 2;
// tbl_open: a table with the same canonical data-file path is already open.
constexpr std::int16_t TBL_ERR_ALREADY_OPEN = 3;
// The cursor has no current record (tbl_fetch), or its tree handle is on no key.
constexpr std::int16_t TBL_ERR_NO_RECORD = 4;
// Out of memory: an allocation failed, an allocation of 0 bytes included.
constexpr std::int16_t TBL_ERR_NO_MEMORY = 5;
// A seek, read or close of the data file failed, its header is short or damaged, or a record
// read is a deleted one.
constexpr std::int16_t TBL_ERR_DATA_IO = 7;
// tbl_find_index: the table has no index of that name.
constexpr std::int16_t TBL_ERR_NO_SUCH_INDEX = 8;
// The index engine failed; bt_status says why and where.
constexpr std::int16_t TBL_ERR_ENGINE = 9;
// tbl_open: the data file cannot be opened (for want of memory: TBL_ERR_NO_MEMORY).
constexpr std::int16_t TBL_ERR_DATA_OPEN = 10;
// The index file is missing or its catalogue cannot be read, or the catalogue names a field the
// data file lacks; for tbl_find_index: the table has no index file in use.
// Table::catalog_problem says which of these it was, in words.
constexpr std::int16_t TBL_ERR_NO_CATALOG = 12;
// tbl_open, tbl_lookup_open: the table name cannot be made into a path.
constexpr std::int16_t TBL_ERR_BAD_NAME = 16;
// tbl_start: the index engine is already started.
constexpr std::int16_t TBL_ERR_STARTED = 22;
// tbl_open: a transaction on the table ended in the middle and left its journal beside it
// (plat_journal_present): the table is not whole until the next writer or tbltool command rolls
// the transaction back.
constexpr std::int16_t TBL_ERR_JOURNAL = 23;

// The words for a tbl_error code, for messages ("out of memory"): a constant string, never
// null. TBL_ERR_NONE reads "no reason was given", and a number that is none of the codes above
// reads "an unknown error".
const char* tbl_error_text(std::int16_t code);

// True when `code` is one of the codes above, TBL_ERR_NONE included.
bool tbl_error_known(std::int16_t code);
