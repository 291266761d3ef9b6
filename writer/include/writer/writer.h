// The write side: records added, changed and deleted in a table in place, every tree index of its
// catalogue kept in step, all or nothing per transaction.
//
// The format's rules for writing: a new record goes at the end of the data file (length word,
// then the body); a deleted record keeps its body and its length word is negated; an update
// whose new body has the length of the old one is made in place, any other is a delete and an
// insert (the record moves to the end and its position changes). Every tree index gets the key
// of an inserted record and loses the key of a deleted one, laid out as the index's keys are
// (table/keys.h: the layout learned from its first keys, else the one of the schema's types, as
// the builder lays them out); the tree changes in place (writer/tree_edit.h).
//
// All or nothing across a crash: a rollback journal beside the table (writer/journal.h) holds the
// same originals, made durable before either table file changes; its removal after both files
// are synced is the commit. A journal left by a crash is rolled back by wr_settle.
//
// A transaction: wr_begin, any number of wr_insert, wr_delete and wr_update, then wr_commit or
// wr_rollback. Until it ends, the original bytes of every index page before its first change,
// the data file's length and every length word changed are kept, so that a rollback (or a
// failed operation, which rolls the whole transaction back) puts the table back as it was.
//
// The table layer knows no field types, so this layer stands above the schema layer: a
// transaction takes the table's schema (schema/schema.h) for the types of its fields.
//
// Results: RES_OK or RES_FAIL; the reason in wr_error (WR_ERR_ below) and its words in
// wr_problem(). The table's cursors must be started again (tbl_first) after a write. One
// transaction per table at a time; one thread. The table must stay open until the transaction
// ends: a table closed under it ends it with WR_ERR_NOT_OPEN at the next call, its journal left
// for wr_settle.
//
// The table's data file is held exclusively from wr_begin to the end of the transaction (the lock
// the builder takes to replace a table): readers of other programs wait for the whole
// transaction, and a writer waits until the readers that hold the table open have closed it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "schema/schema.h"
#include "table/table.h"

struct WriteTxn;

constexpr std::int16_t WR_ERR_NONE = 0;
constexpr std::int16_t WR_ERR_NOT_OPEN = 1;    // not an open table, or not a transaction of ours
constexpr std::int16_t WR_ERR_SCHEMA = 2;      // the schema does not describe the table
constexpr std::int16_t WR_ERR_VALUE = 3;       // a value that does not fit its field, or a record too long
constexpr std::int16_t WR_ERR_NO_RECORD = 4;   // no live record at that position
constexpr std::int16_t WR_ERR_DAMAGED = 5;     // the table's files are not as a sound table's
constexpr std::int16_t WR_ERR_IO = 6;          // a read or write of the table's files failed
constexpr std::int16_t WR_ERR_NO_MEMORY = 7;
constexpr std::int16_t WR_ERR_BUSY = 8;        // the table has a transaction already
constexpr std::int16_t WR_ERR_READ_ONLY = 9;   // the table's files cannot be written

extern std::int16_t wr_error;
// The words of the last failure ("QTY: 'x' is not a number"), "" after a success.
const char* wr_problem();

// For a program that opened table `table` for reading only (plat_open_reading_only) and now
// writes it: its data and index files opened for writing in place (the same descriptors, the
// data file's shared lock kept), before wr_begin. Where the host will not let a file be written it
// stays as it was, and the first write says the table is read-only. RES_OK, or RES_FAIL with
// WR_ERR_NOT_OPEN.
std::int16_t wr_open_for_writing(Table* table);

// Begins a transaction on the open table `table`, whose fields `schema` names in stored order
// (names compared without regard to case) with their types. Every tree index of the catalogue
// must have keys whose layout is known (TBL_KEY_CHECK_ON, or no keys yet). Takes the table's
// data file exclusively, waiting for its readers. Null with WR_ERR_NOT_OPEN, WR_ERR_SCHEMA,
// WR_ERR_DAMAGED, WR_ERR_BUSY, WR_ERR_IO or WR_ERR_NO_MEMORY.
WriteTxn* wr_begin(Table* table, const schema::Schema& schema);
// Appends a record of `values` (one text per field, in stored order; numbers in decimal) and puts
// its keys into every tree index; `*position` (may be null) gets its position. A value that does
// not fit changes nothing (WR_ERR_VALUE, naming the field and the value). Any other failure rolls
// the transaction back and ends it (the handle is then gone).
std::int16_t wr_insert(WriteTxn* txn, const std::vector<std::string_view>& values, std::uint32_t* position);
// A field value for wr_insert_values and wr_update_values: text as wr_insert takes it, or a
// number held as one (SQL's bound values, say). A number is taken exactly as its text would be
// (an integer as std::to_string writes it, a real as printf's "%.17g" does), with the same checks
// and the same words when it does not fit, without the text being written and read back.
struct WrValue {
    enum class Kind : std::uint8_t { text, integer, real };
    Kind kind = Kind::text;
    std::string_view text;  // Kind::text
    std::int64_t integer = 0;  // Kind::integer
    double real = 0;  // Kind::real
};
// wr_insert and wr_update with values of WrValue.
std::int16_t wr_insert_values(WriteTxn* txn, const std::vector<WrValue>& values, std::uint32_t* position);
std::int16_t wr_update_values(WriteTxn* txn, std::uint32_t position, const std::vector<WrValue>& values,
                              std::uint32_t* new_position);
// Deletes the live record at `position`: its keys leave every tree index and its length word is
// negated. WR_ERR_NO_RECORD changes nothing; other failures end the transaction as above.
std::int16_t wr_delete(WriteTxn* txn, std::uint32_t position);
// Replaces the live record at `position` by `values`; `*new_position` (may be null) gets where it
// is now: the same position when the new body has the old one's length, else the end of the file.
std::int16_t wr_update(WriteTxn* txn, std::uint32_t position, const std::vector<std::string_view>& values,
                       std::uint32_t* new_position);
// Makes the transaction's changes durable and ends it: the index file's changed pages and
// header written, both files cut to their new sizes and synced. On failure the transaction is
// rolled back. The handle is gone in either case.
std::int16_t wr_commit(WriteTxn* txn);
// Every step of wr_commit but its commit point: the changes written and durable in the table's
// files, the journal still there, so that the transaction can still be rolled back (wr_rollback
// puts the table back as at wr_begin) or committed (wr_commit then only removes the journal).
// For a program that commits several tables together: each prepared, then each committed, so that
// a failure before the first commit leaves every table as it was. No write may follow it. On
// failure the transaction is rolled back and ended (the handle is gone).
std::int16_t wr_prepare(WriteTxn* txn);
// Puts the table back as it was at wr_begin and ends the transaction; the handle is gone. RES_FAIL
// (WR_ERR_IO, or WR_ERR_NO_MEMORY) when the files could not all be put back: the journal then
// stays for wr_settle.
std::int16_t wr_rollback(WriteTxn* txn);
// Savepoints: marks inside a transaction that it can go back to without ending, for a statement
// of many writes that must change all or nothing while the ones before it stay. Each has a level
// (0 and up); the newer a savepoint, the higher its level. From its savepoint on, a transaction
// keeps the bytes as of then of every index page and data-file byte changed after it, and the
// sizes of both files then.
//
// Opens savepoint `level` at the transaction's state now; open savepoints of `level` and above are
// released first. RES_FAIL with WR_ERR_NOT_OPEN or WR_ERR_NO_MEMORY (the transaction goes on).
std::int16_t wr_savepoint(WriteTxn* txn, int level);
// Releases the open savepoints of `level` and above: their changes stay part of the transaction
// (and of the savepoint below them). RES_OK also when there is none; RES_FAIL with
// WR_ERR_NOT_OPEN, or WR_ERR_NO_MEMORY, which rolls the transaction back and ends it.
std::int16_t wr_release(WriteTxn* txn, int level);
// Puts the table back as it was at the oldest open savepoint of `level` or above, which stays open
// (with level `level`); the ones opened after it are released. The transaction goes on. RES_FAIL
// with WR_ERR_NOT_OPEN, changing nothing, when no such savepoint is open; with WR_ERR_IO when the
// bytes could not be put back, and then the whole transaction is rolled back and ended.
std::int16_t wr_rollback_to(WriteTxn* txn, int level);

// True while `txn` is a transaction that has not ended (a failure other than a refused value or
// position ends it). Sets no code.
bool wr_active(const WriteTxn* txn);

// Settles what a transaction on table `name` (a host path as the tools take it: "demo/item")
// that ended in the middle left: its hot journal (writer/journal.h) is rolled back under the
// table's exclusive lock, waiting for a writer that runs, so that the table is as it was before
// that transaction. For every program that opens a table for writing or for a tool, before it
// opens it (tbl_open refuses a table with a hot journal, TBL_ERR_JOURNAL). RES_OK, also when
// there is nothing to settle; RES_FAIL with WR_ERR_IO or WR_ERR_DAMAGED (the journal stays).
std::int16_t wr_settle(const char* name);
