// The table layer: tables (a data file NAME.DB beside an index file NAME.IDX) and their registry,
// index descriptors that are also cursors, record fetch, and the index catalogue.
//
// Results. Operations give RES_OK (1) or RES_FAIL (-1), or a pointer and null; the cursor calls
// also give RES_END (-3, no record at or after the cursor) and RES_NOT_POSITIONED (-2, no first
// yet) (common/result.h). The reason of a failure is left in tbl_error, one of the codes of
// table/errors.h; when the index engine failed (TBL_ERR_ENGINE), bt_status says why.
//
// Ownership. The layer makes and frees every Table and IndexDesc: a caller holds them only as
// handles, from tbl_open and tbl_find_index until tbl_close (or tbl_shutdown) of the table, and
// never frees them. Every operation that takes a handle first looks it up in its registry
// (open_tables, the table's indexes), compared by address, so a stale or foreign handle fails
// with TBL_ERR_NOT_OPEN or TBL_ERR_NOT_INDEX and nothing is read through it. The name arrays and
// record_buffer belong to the layer and are overwritten by the next call; the buffers and field
// arrays given to tbl_fetch belong to the caller.
//
// Pinning. No call leaves anything pinned: every engine call pins its pages for its own length
// only, and cursors keep page numbers and slots, never buffers. The data file and the tree
// handles stay open from tbl_open to tbl_close.
//
// One thread: the registries, tbl_error and the shared buffers are globals, and no call may be
// entered while another runs.
//
// This header is the layer's contract, with table/walk.h (the walks for readers that go through
// many records at once: stored order a chunk at a time, ranges of a tree index). The steps the
// operations are made of, for the layer's own sources and its tests, are in table/table_steps.h.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "index/btree.h"
#include "table/errors.h"

struct IndexDesc;

// An open table, made by tbl_open and freed by tbl_close. Callers read its fields; only the layer
// writes them.
struct Table {
    Table* next;      // link in open_tables
    char* path;       // canonical data-file path, owned: the table's identity
    std::int16_t fd;  // data file descriptor; -1 when not open
    std::int16_t field_count;
    char** field_names;        // field_count + 1 entries into name_block, the last null; owned
    char* name_block;          // the header's field-name block as read; owned
    std::uint32_t first_pos;   // offset of the first record: 4 + the name block length
    char* index_path;          // canonical index-file path, owned; null without an index file in use
    TreeHandle* catalog_tree;  // the handle the catalogue was read through; null without an index file
    TreeHandle* spare_tree;    // a second handle on the index file, never positioned; null likewise
    std::int16_t index_count;  // the number of descriptors on indexes
    IndexDesc* indexes;        // the table's indexes, the last catalogue entry first
    char* catalog_problem;     // why the index file is not in use, in words ("C:\ITEM.IDX does not
                               // exist"), owned; null while it is in use (or when no room was left)
};

// One index of an open table, and the cursor over the table's records in that index's order.
struct IndexDesc {
    IndexDesc* next;   // link in the table's indexes
    std::int16_t tag;  // 0: stored order, no tree; else the signed first key byte
    char* name;        // owned
    TreeHandle* tree;  // owned; null when tag is 0
    Table* table;
    std::int16_t key_count;
    std::int16_t* key_fields;  // key_count field numbers into the table's field_names; owned
    std::int16_t state;        // RES_OK on a record, RES_NOT_POSITIONED, RES_END past the end
    std::int16_t fetch_span;   // the bytes the last tbl_fetch read (length word and body room), 0 before
    std::uint32_t pos;         // current record offset, for tag 0; 0 when there is none
    std::int16_t key_check;     // whether records read through the index are checked against their
                                // keys: one of TBL_KEY_CHECK_ (below), learned at the first use
    std::uint8_t* key_layouts;  // key_count key field layouts (table/keys.h) once the check is on; owned
};

// The states of an index's key check (IndexDesc::key_check).
constexpr std::int16_t TBL_KEY_CHECK_UNKNOWN = 0;     // not learned yet (or nothing to learn from)
constexpr std::int16_t TBL_KEY_CHECK_ON = 1;          // every record read is checked against its key
constexpr std::int16_t TBL_KEY_CHECK_OFF = -1;        // no known layout rebuilds the index's keys
constexpr std::int16_t TBL_KEY_CHECK_OFF_UNREAD = -2;  // the first keys name no record that could be read

// The record that tbl_read_at reads, one for the program.
struct RecordBuffer {
    char* data;           // the record body, exactly length bytes and a NUL behind them; owned
    std::int16_t length;  // the record's length word
    char** fields;        // field strings of the body, nulls after the last; owned
};

// ---- Globals of the layer -----------------------------------------------------------------------
extern Table* open_tables;                // the registry of open tables, newest first
extern std::int16_t tbl_error;            // the reason of the last failure (table/errors.h)
extern std::uint8_t* catalog_buffer;      // scratch of one engine page for catalogue entries, made
extern std::int16_t catalog_buffer_size;  // by the first tbl_open and freed by tbl_shutdown
extern RecordBuffer record_buffer;        // what tbl_read_at read last

// ---- Tables -------------------------------------------------------------------------------------

// Opens table `name` ("item", "C:\DATA\ITEM"): its data file NAME.DB and the catalogue of its
// index file NAME.IDX, both found by the DOS path rule (dos/paths.h). `name` may be rewritten in
// place (a '/' becomes a backslash). The first open starts the engine (5 buffers of 512 bytes)
// unless tbl_start did, and makes catalog_buffer. An index file that is missing or whose
// catalogue cannot be read does not fail the open: the table gets the one index "Physical Index"
// (stored order), tbl_error keeps the reason (TBL_ERR_NO_CATALOG, TBL_ERR_NO_MEMORY or
// TBL_ERR_ENGINE), so a successful open may leave tbl_error set, and catalog_problem says what
// happened: which file did not open and why, which page failed, which field is missing.
// Gives the table, or null with TBL_ERR_ALREADY_OPEN (a table of the same data-file path is
// open), TBL_ERR_BAD_NAME, TBL_ERR_DATA_OPEN, TBL_ERR_DATA_IO (short or damaged header),
// TBL_ERR_NO_MEMORY, or the code of a failed start. A failed open leaves nothing open or
// allocated but the engine and catalog_buffer.
Table* tbl_open(char* name);

// Opens the table `name` (its base name; any directory or extension in it is left out) in host
// directory `host_dir`, for tools that reach tables by host path: as tbl_open does, with the same
// results, for the files BASE.DB and BASE.IDX there (BASE upper-cased, each file found in any
// letter case, the data file under the same lock protocol). The directory is made a root of its
// own for the platform (plat_host_root), not a drive. A name that makes no base name, or a null
// argument: TBL_ERR_BAD_NAME.
Table* tbl_open_host(const char* host_dir, const char* name);

// Closes an open table: flushes its index handles, closes every handle and the data file, and
// frees the table and its descriptors, each step even after a failed one. The table is gone
// whatever the result. RES_OK, or RES_FAIL with the code of the last step that failed
// (TBL_ERR_ENGINE, TBL_ERR_DATA_IO). A table that is not open: RES_FAIL, TBL_ERR_NOT_OPEN, and
// nothing changes.
std::int16_t tbl_close(Table* table);

// Writes back the changed pages of every tree-backed index of the table (bt_flush; the
// catalogue handles are not flushed). Goes on after a failure. RES_OK, or RES_FAIL with
// TBL_ERR_ENGINE or TBL_ERR_NOT_OPEN.
std::int16_t tbl_flush(Table* table);

// The index of that name, letters a to z and A to Z taken as equal; the first match on
// indexes wins. Null with TBL_ERR_NOT_OPEN; TBL_ERR_NO_CATALOG when the table has no index file
// in use (only "Physical Index" is there); TBL_ERR_NO_SUCH_INDEX otherwise.
IndexDesc* tbl_find_index(Table* table, const char* name);

// The names of the table's indexes in the order of indexes, then a null entry. The array is the
// layer's, overwritten by the next call; the names belong to the descriptors and live until the
// table is closed. Null with TBL_ERR_NOT_OPEN or TBL_ERR_NO_MEMORY. tbl_index_names(nullptr)
// frees the array and sets no code.
char** tbl_index_names(Table* table);
// The names of the index's fields in key order, then a null entry: the table's field_names
// entries, in an array of the layer's as above. Null with TBL_ERR_NOT_OPEN, TBL_ERR_NOT_INDEX or
// TBL_ERR_NO_MEMORY. A null table frees the array and sets no code.
char** tbl_index_field_names(Table* table, IndexDesc* index);

// The open table whose data-file path is the one `name` makes, or null. Does not reset
// tbl_error; a name that makes no path gives null with TBL_ERR_BAD_NAME.
Table* tbl_lookup_open(char* name);
// True when `table` is an open table (on open_tables, compared by address; nothing is read
// through it): a holder of a handle can tell whether tbl_shutdown closed it meanwhile. Does not
// reset tbl_error.
bool tbl_is_open(const Table* table);

// Starts the engine with `buffers` pool buffers of `page_size` bytes, for a program that wants
// other sizes than tbl_open's; registers tbl_shutdown to run at normal exit first (it stays
// registered if the start fails). Does not reset tbl_error on entry. RES_OK (tbl_error
// TBL_ERR_NONE), or RES_FAIL with TBL_ERR_STARTED (already started) or TBL_ERR_ENGINE.
std::int16_t tbl_start(std::int16_t buffers, std::int16_t page_size);

// Ends the layer: frees the name arrays, closes every open table, stops the engine (writing back
// every changed page), frees catalog_buffer and what tbl_read_at left. Runs at normal exit; safe
// to run again. RES_OK, or RES_FAIL with the code of the first close that failed, or
// TBL_ERR_ENGINE when stopping the engine failed.
std::int16_t tbl_shutdown();

// ---- Cursors and record fetch -------------------------------------------------------------------
// Each IndexDesc is a cursor: not positioned when made, on a record after a first or next that
// found one, past the end after one that did not. These calls reset tbl_error and test both
// handles (RES_FAIL with TBL_ERR_NOT_OPEN or TBL_ERR_NOT_INDEX, nothing changed).

// Puts the cursor on the index's first record, from any state. RES_OK; RES_END when there is
// none; RES_FAIL with TBL_ERR_ENGINE or TBL_ERR_NO_RECORD. A walk in stored order that ends at
// the end of the data file gives RES_END and leaves TBL_ERR_DATA_IO; an engine search result
// other than those above is given unchanged with TBL_ERR_ENGINE.
std::int16_t tbl_first(Table* table, IndexDesc* index);
// Moves the cursor to the next record; a cursor not positioned goes to the first, and one past
// the end gives RES_END at once, touching no file. RES_OK; RES_END at the end (a key of another
// index ends a tree walk); RES_NOT_POSITIONED when the engine's handle lost its place; RES_FAIL
// with TBL_ERR_ENGINE, TBL_ERR_NO_RECORD or TBL_ERR_DATA_IO.
std::int16_t tbl_next(Table* table, IndexDesc* index);

// Sets `*length` to the length word of the record at the cursor, as stored: the body's size,
// 0 for a record without a body, negative for a deleted record that a key still names. RES_OK;
// otherwise `*length` is 0 and the result is the cursor's state (RES_NOT_POSITIONED, RES_END,
// with tbl_error TBL_ERR_NONE) or RES_FAIL with TBL_ERR_DATA_IO (also for a key of a tree index
// that names a position inside the header) or TBL_ERR_ENGINE.
std::int16_t tbl_record_length(Table* table, IndexDesc* index, std::int16_t* length);
// Reads the record at the cursor into the caller's `buffer` of `size` bytes and splits it into
// the caller's `fields`, which must hold the table's field_count + 1 pointers. A body of `size`
// bytes or more is cut to size - 1; a NUL always follows the bytes read, so at most `size` bytes
// are written. Each field entry points into `buffer`; the entries behind the last field found,
// and entry field_count, are null. RES_OK; the cursor's state (RES_NOT_POSITIONED, RES_END) with
// nothing written; RES_FAIL with TBL_ERR_NO_RECORD (no current record, `size` below 1, or a null
// buffer or array), TBL_ERR_DATA_IO, TBL_ERR_ENGINE or TBL_ERR_NO_MEMORY (the first fetch through
// a tree index learns the layout of its keys). TBL_ERR_DATA_IO: a read failed, the record is
// deleted, its body does not end in a NUL, or, through a tree index, what the key names is no
// record of this table: a length word of 0, a position inside the header, a body that runs past
// the end of the file (a cut body too), a body whose strings behind the table's fields are all
// empty (a zeroed tail), or a record that is not the one the key names (the key check below);
// `fields` and `buffer` may then be written. A body with more strings than the table has fields
// is read by its first field_count.
std::int16_t tbl_fetch(Table* table, IndexDesc* index, char** fields, char* buffer, std::int16_t size);
// tbl_record_length and then, for a length tbl_fetch does not refuse, tbl_fetch with the size
// that length gives bounded by `capacity` (the length, at most `capacity`, at least 1), as the
// report programs read a record; the length word and the body come in one read. Results and
// tbl_error as those two calls give them: the first that does not give RES_OK gives its result
// (`*length` as tbl_record_length leaves it); RES_OK with nothing fetched when `*length` is one
// tbl_fetch would refuse: below 0 (a deleted record that a key still names) or, through a tree
// index, 0 (no record there).
std::int16_t tbl_fetch_record(Table* table, IndexDesc* index, char** fields, char* buffer, std::int16_t capacity,
                              std::int16_t* length);

// Records read through a tree index are checked against the key that named them: the key is
// built again from the record's fields, in the layout the index's keys have (table/keys.h;
// learned at the index's first use from its first keys and their records), and compared with the
// key read from the tree. A record that is not the one its key names is refused with
// TBL_ERR_DATA_IO, and so, on every path, is a body whose last byte is not a NUL (its length word
// or its body is damaged); tbl_fetch_problem then says which record and why, naming the index,
// the key, the position and what was found there. Where no known layout rebuilds an index's keys
// (a writer that lays them out otherwise), the check is off for that index and its records are
// read unchecked.
//
// The words of the last refusal above, or "" when the last fetch refused nothing of the kind.
const char* tbl_fetch_problem();
// The state of the key check of `index` in `*state` (TBL_KEY_CHECK_ON, TBL_KEY_CHECK_OFF,
// TBL_KEY_CHECK_OFF_UNREAD; TBL_KEY_CHECK_OFF for an index in stored order; TBL_KEY_CHECK_UNKNOWN
// for an index without keys), learned now when the index has not been used yet. RES_OK, or RES_FAIL with TBL_ERR_NOT_OPEN, TBL_ERR_NOT_INDEX,
// TBL_ERR_ENGINE or TBL_ERR_NO_MEMORY.
std::int16_t tbl_key_check(Table* table, IndexDesc* index, std::int16_t* state);
// The layout (a TblKeyLayout) learned for key field `k` of `index`, or -1 while the check is not on.
std::int16_t tbl_key_layout(const IndexDesc* index, std::int16_t k);

// Reads the record at data-file offset `position` of descriptor `fd` (a table's fd) into
// record_buffer, its body split into `count` fields, and gives &record_buffer. data holds the
// body and a NUL behind it; fields holds count + 1 entries into data, the last null. Both are
// the layer's, freed by tbl_free_record, by the next call (which first frees what the last one
// left) or by tbl_shutdown. Tests no table and does not reset tbl_error. Null with
// TBL_ERR_DATA_IO (the read failed, or the record is deleted) or TBL_ERR_NO_MEMORY (also for an
// empty body or a negative count); nothing is left allocated then.
RecordBuffer* tbl_read_at(std::int16_t fd, std::uint32_t position, std::int16_t count);
// Frees the data and field array of `record` (record_buffer) and sets both to null; a null record
// is ignored. Always RES_OK.
std::int16_t tbl_free_record(RecordBuffer* record);

// The number of live records (length word above 0) of the table's data file in `*count`: what a
// walk in the order of a tree index of a sound table delivers. Counted along the record chain from
// the first record, as the walk in stored order follows it, to the first length word that cannot
// be read (at the end of the file, or behind a body that runs past it). RES_OK, or RES_FAIL and
// `*count` 0 with TBL_ERR_NOT_OPEN, or TBL_ERR_DATA_IO when a read failed.
std::int16_t tbl_live_records(Table* table, std::int32_t* count);

// ---- Key order ----------------------------------------------------------------------------------

// The order of keys in an index file, given to every tree handle the layer opens, and used by
// the writers of index files: -1, 0 or 1. A key of length 0 sorts first. When `a` begins with
// 0xFE or 0xFF the keys are compared byte by byte, otherwise with the letters a to z folded to
// A to Z (bytes from 0x80 up are no letters). On equal leading bytes the shorter key sorts first.
std::int16_t tbl_key_compare(const std::uint8_t* a, std::int16_t a_length, const std::uint8_t* b,
                             std::int16_t b_length);
