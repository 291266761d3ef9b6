// The reasons the table layer leaves in tbl_error, and their words.
//
// Every public operation of the layer sets tbl_error to TBL_NO_ERROR on entry (tbl_start,
// tbl_lookup_open, tbl_read_at and tbl_free_record do not) and, when it fails, to one of the
// codes below. The numbers are part of the layer's interface: callers compare them and they are
// never renumbered. Codes 6, 11, 13 to 15 and 17 to 21 are not used.
#pragma once

#include <cstdint>

constexpr std::int16_t TBL_NO_ERROR = 0;           // no error
constexpr std::int16_t TBL_ERR_NOT_OPEN = 1;       // the Table is not an open table
constexpr std::int16_t TBL_ERR_NOT_INDEX = 2;      // the IndexDesc is not an index of that table
constexpr std::int16_t TBL_ERR_ALREADY_OPEN = 3;   // a table with the same data-file path is open
constexpr std::int16_t TBL_ERR_NO_RECORD = 4;      // the cursor has no current record
constexpr std::int16_t TBL_ERR_NO_MEMORY = 5;      // an allocation failed (one of 0 bytes also fails)
constexpr std::int16_t TBL_ERR_DATA_IO = 7;        // a seek, read or close of the data file failed,
                                                   // or its header is short
constexpr std::int16_t TBL_ERR_NO_SUCH_INDEX = 8;  // the table has no index of that name
constexpr std::int16_t TBL_ERR_ENGINE = 9;         // the index engine failed (see bt_status)
constexpr std::int16_t TBL_ERR_DATA_OPEN = 10;     // the data file cannot be opened
constexpr std::int16_t TBL_ERR_NO_CATALOG = 12;    // the index file is missing or its catalogue
                                                   // cannot be read, or names a field the data
                                                   // file lacks: the table has no index file in use
constexpr std::int16_t TBL_ERR_BAD_NAME = 16;      // the table name cannot be made into a path
constexpr std::int16_t TBL_ERR_STARTED = 22;       // the index engine is already started

// The words for a tbl_error code, for messages: a constant string, never null. TBL_NO_ERROR
// reads "no reason was given" (a failure that left no code), and a number that is none of the
// codes above reads "an unknown error".
const char* tbl_error_text(std::int16_t code);

// True when `code` is one of the codes above, TBL_NO_ERROR included.
bool tbl_error_known(std::int16_t code);
