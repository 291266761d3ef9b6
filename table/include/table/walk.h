// The table layer's walks for readers that go through many records at once: the record chain of
// a data file in stored order a chunk at a time, and a range of a tree index's keys, from a search
// key to a bound. They sit beside the cursors of table/table.h (which give one record per call,
// as the reports read) and follow the same record layout: from the table's first_pos on, each
// record is a signed 16-bit length word n and |n| bytes of body (the field strings, each ending
// in a NUL); n > 0 is a live record, n < 0 a deleted one whose body still follows, n = 0 a record
// without a body; the next record begins at position + 2 + |n|.
//
// Both walks are records of the caller's (on its stack or in its objects), set up by a start call
// and given up by an end call; between them the layer keeps nothing of theirs. Results as in
// table/table.h: RES_OK, RES_END, RES_FAIL with the reason in tbl_error.
#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "table/format.h"
#include "table/table.h"

// ---- Stored order, a chunk at a time ------------------------------------------------------------
// The walk holds a chunk of the data file (a buffer of the caller's, filled from the walk's place
// on) and steps along the record chain inside it, looking at memory only; a step that needs bytes
// past the chunk asks for the next one. Every record of the chain is given, deleted ones and
// those without a body included, each with its body whole in the chunk. The walk ends where the
// file ends between two records; a file that ends inside a length word or a body, or a record
// that runs past the largest record position, is damage, and the walk says which and where.

// A chunk of at least this many bytes holds any record whole: a length word and 32768 bytes.
constexpr std::uint32_t TBL_CHUNK_MIN = 2u + 32768u;

// tbl_stored_step's result when the chunk does not hold the next record whole: the caller fills
// the chunk from walk->pos (tbl_stored_hold) and steps again. (RES_OK, RES_END and RES_FAIL as
// always.)
constexpr std::int16_t TBL_CHUNK_NEEDED = 0;

// Why a walk in stored order stopped before the end of the file: TblStoredWalk::damage.
constexpr std::int16_t TBL_CHAIN_SOUND = 0;        // not stopped, or stopped at the end of the file
constexpr std::int16_t TBL_CHAIN_WORD_CUT = 1;     // the file ends one byte into a length word
constexpr std::int16_t TBL_CHAIN_BODY_CUT = 2;     // a record's body runs past the end of the file
constexpr std::int16_t TBL_CHAIN_TOO_FAR = 3;      // a record runs past the largest record position
constexpr std::int16_t TBL_CHAIN_READ_FAILED = 4;  // a read of the file failed (tbl_stored_next)

// One record of the chain, as stored.
struct TblStoredRecord {
    std::uint32_t position;  // the offset of its length word
    std::int16_t length;     // the length word: > 0 live, < 0 deleted, 0 no body
    const char* body;        // its |length| body bytes, inside the walk's chunk (no NUL is added):
                             // valid until the chunk is filled again
};

// A walk in stored order. The caller reads its fields; only the calls below write them.
struct TblStoredWalk {
    std::uint32_t pos;            // the position of the next length word to look at
    std::uint8_t* chunk;          // the caller's buffer
    std::uint32_t capacity;       // its size: TBL_CHUNK_MIN or more for tbl_stored_next
    std::uint64_t chunk_at;       // the file offset of chunk[0]
    std::uint32_t chunk_length;   // the bytes of the file the chunk holds
    bool chunk_ends_file;         // the file ends behind them
    std::uint32_t need;           // after TBL_CHUNK_NEEDED: the bytes from pos the next step needs
    std::int16_t state;           // RES_OK while walking, RES_END or RES_FAIL once stopped
    std::int16_t damage;          // TBL_CHAIN_ code once stopped by damage
    std::uint32_t damage_at;      // where: the position of the length word or record at fault
    std::int16_t damage_length;   // that record's length word (0 for a cut length word)
    std::uint32_t damage_left;    // the bytes of the file behind that length word (TBL_CHAIN_BODY_CUT)
};

// Sets the walk up at `first_pos` (a table's first_pos) with the caller's `buffer` of `capacity`
// bytes as its chunk, which holds nothing yet. The buffer stays the caller's.
void tbl_stored_start(TblStoredWalk* walk, std::uint32_t first_pos, std::uint8_t* buffer, std::uint32_t capacity);

// The next record of the chain from the chunk: RES_OK and `*out`, the walk moved behind it;
// TBL_CHUNK_NEEDED when the chunk does not hold it whole (walk->need says how many bytes from
// walk->pos it needs: 2 for the length word, then 2 + the body); RES_END when the file ends at
// walk->pos; RES_FAIL when the chain is damaged there (damage, damage_at, damage_length and
// damage_left say how). Once stopped, every later step gives the same result again. Reads no
// file, tests no table and touches no global of the layer (not even tbl_error): it may run while
// another thread is inside the layer. (Inline, below: a scan takes one step a record.)
inline std::int16_t tbl_stored_step(TblStoredWalk* walk, TblStoredRecord* out);

// Tells the walk that its buffer now holds `length` bytes (at most the capacity) of the file from
// walk->pos on, and whether the file ends behind them, for a caller that reads the file itself.
void tbl_stored_hold(TblStoredWalk* walk, std::uint32_t length, bool ends_file);

// tbl_stored_step along the table's data file, filling the chunk from it (capacity bytes from
// walk->pos, or up to the end of the file) whenever the step needs it. Resets tbl_error. Results
// as tbl_stored_step's, never TBL_CHUNK_NEEDED; RES_FAIL also with TBL_ERR_NOT_OPEN (the walk
// unchanged) or, with TBL_ERR_NO_RECORD, for a capacity below TBL_CHUNK_MIN; on damage or a read
// that failed (TBL_CHAIN_READ_FAILED), TBL_ERR_DATA_IO.
std::int16_t tbl_stored_next(Table* table, TblStoredWalk* walk, TblStoredRecord* out);

// ---- Index ranges -------------------------------------------------------------------------------
// A cursor over the entries of one tree index whose keys lie between two bounds, in key order,
// that reads its entries from the index's tree handle in batches. Between batches it does not
// need the handle: any number of ranges (and cursor calls) may share one index, each finding its
// place again by its last key and position when another one moved the handle. (A walk of
// tbl_first and tbl_next on the same index must start again with tbl_first after a range moved
// the handle.) The records of a batch are asked of the platform ahead of their fetch.
//
// Bounds are key bytes behind the index's tag byte: the leading key fields as the index file
// stores them. A key lies within the range when it carries the index's tag, sorts at or after the
// tag byte followed by `lower`, and its leading bytes (as many as the tag byte and `upper` make)
// sort at or before the tag byte followed by `upper` (tbl_key_compare). An empty lower bound
// starts at the index's first key; an empty upper bound ends at its last.

// The entries a range reads ahead at most at a time.
constexpr std::int16_t TBL_RANGE_BATCH = 64;

// Why a range stopped with RES_FAIL: TblRange::problem.
constexpr std::int16_t TBL_RANGE_SOUND = 0;
constexpr std::int16_t TBL_RANGE_SEARCH_FAILED = 1;  // the search for the lower bound failed (engine)
constexpr std::int16_t TBL_RANGE_RESUME_FAILED = 2;  // the search for the range's place again failed
constexpr std::int16_t TBL_RANGE_STEP_FAILED = 3;    // a step along the leaves failed (engine)
constexpr std::int16_t TBL_RANGE_KEY_FAILED = 4;     // a key at the handle could not be read (engine)
constexpr std::int16_t TBL_RANGE_PAST_END = 5;       // a key names a position past the end of the data file
constexpr std::int16_t TBL_RANGE_IN_HEADER = 6;      // a key names a position inside the data file's header
constexpr std::int16_t TBL_RANGE_DELETED = 7;        // a key names a deleted record
constexpr std::int16_t TBL_RANGE_NO_RECORD = 8;      // a key names a length word of 0: no record
constexpr std::int16_t TBL_RANGE_FETCH_FAILED = 9;   // tbl_range_fetch refused the record

// A range cursor. The caller reads its fields; only the calls below write them.
struct TblRange {
    Table* table;
    IndexDesc* index;
    std::int16_t state;            // RES_NOT_POSITIONED before the first step, RES_OK on an entry,
                                   // RES_END past the last, RES_FAIL once a step failed
    std::int16_t problem;          // TBL_RANGE_ code of the failure
    std::uint32_t position;        // the current entry's record position (also of the one at fault)
    std::int16_t length;           // the current entry's length word (above 0)
    const std::uint8_t* key;       // the current entry's key, tag byte included; valid until the
    std::int16_t key_length;       // next step
    // The rest is the cursor's own.
    std::uint8_t* store;           // owned: the bounds, the last key read, the batch's keys
    std::int32_t store_size;
    std::int16_t lower_length;
    std::int16_t upper_length;
    std::int16_t last_length;      // the last key read from the handle (-1: none yet)
    std::int32_t last_position;
    std::int32_t record_have;      // the body bytes of the current entry's record read with its
                                   // length word (kept in the store for the fetch)
    std::int16_t count;            // entries in the batch
    std::int16_t next;             // the next of them to give
    bool tree_ended;               // no entry of the range is left to read ahead
    std::int16_t stop_problem;     // the failure that ended reading ahead, given after the batch
    std::int16_t stop_error;       // and its tbl_error
    Status stop_status;            // and the engine's status then
    std::int32_t positions[TBL_RANGE_BATCH];
    std::int32_t key_offsets[TBL_RANGE_BATCH];
    std::int16_t key_lengths[TBL_RANGE_BATCH];
};

// Sets the range up over `index` (a tree index of `table`) from `lower` to `upper` (bytes behind
// the tag, as above; a null pointer with length 0 is an empty bound), not yet positioned: the
// first tbl_range_next searches. RES_OK; RES_FAIL with TBL_ERR_NOT_OPEN, TBL_ERR_NOT_INDEX (also
// for an index with tag 0, which has no tree) or TBL_ERR_NO_MEMORY (also for a negative length),
// and then the range holds nothing to give up. Resets tbl_error.
std::int16_t tbl_range_start(TblRange* range, Table* table, IndexDesc* index, const std::uint8_t* lower,
                             std::int16_t lower_length, const std::uint8_t* upper, std::int16_t upper_length);
// Gives up what the range holds; safe on a range that tbl_range_start refused, and twice.
void tbl_range_end(TblRange* range);

// Moves to the next entry of the range (from a new range: the first) and reads the length word
// of the record its key names, in one read with the first bytes of its body (which the fetch then
// takes): RES_OK with position, length and key set; RES_END past the range;
// RES_FAIL with TBL_ERR_ENGINE or TBL_ERR_DATA_IO, problem saying which step failed and position
// which record. A failure met while reading a batch ahead is given once the entries read before it
// have been given, with bt_status as the failure left it (for TBL_ERR_ENGINE: why the engine
// failed). Once ended or failed, it gives the same again.
// Resets tbl_error; RES_FAIL with TBL_ERR_NOT_OPEN or TBL_ERR_NOT_INDEX, the range unchanged,
// when its table was closed.
std::int16_t tbl_range_next(TblRange* range);

// Reads the record of the current entry as tbl_fetch reads the record at a cursor (from the bytes
// the step read with its length word, and the rest of a longer body from the file), into the
// caller's `buffer` of `size` bytes and `fields` (the table's field_count + 1 pointers), and
// proves it against the entry's key as every fetch through a tree index does (table/table.h:
// the key check). RES_OK; the range's state when it is on no entry; RES_FAIL with tbl_fetch's
// codes, the words of a refused record in tbl_fetch_problem (problem TBL_RANGE_FETCH_FAILED; the
// range can go on with its next entry). Resets tbl_error.
std::int16_t tbl_range_fetch(TblRange* range, char** fields, char* buffer, std::int16_t size);

// ---- The step in stored order -------------------------------------------------------------------

namespace table_walk_detail {
// Stops the walk at its place with the damage found there: RES_FAIL.
inline std::int16_t stop_chain(TblStoredWalk* walk, std::int16_t damage, std::int16_t length, std::uint32_t left) {
    walk->state = RES_FAIL;
    walk->damage = damage;
    walk->damage_at = walk->pos;
    walk->damage_length = length;
    walk->damage_left = left;
    return RES_FAIL;
}
}  // namespace table_walk_detail

inline std::int16_t tbl_stored_step(TblStoredWalk* walk, TblStoredRecord* out) {
    if (walk->state != RES_OK) return walk->state;
    const std::uint64_t end = walk->chunk_at + walk->chunk_length;
    if (walk->pos < walk->chunk_at || walk->pos > end) {
        walk->need = 2;
        return TBL_CHUNK_NEEDED;
    }
    const std::uint64_t left = end - walk->pos;
    if (left < 2) {
        if (!walk->chunk_ends_file) {
            walk->need = 2;
            return TBL_CHUNK_NEEDED;
        }
        if (left == 0) {
            walk->state = RES_END;
            return RES_END;
        }
        return table_walk_detail::stop_chain(walk, TBL_CHAIN_WORD_CUT, 0, 1);
    }
    const std::uint8_t* at = walk->chunk + (walk->pos - walk->chunk_at);
    const std::int16_t n = table_format::length_word(at);
    const std::uint32_t span = table_format::record_bytes(n);
    if (walk->pos > UINT32_MAX - span) {
        return table_walk_detail::stop_chain(walk, TBL_CHAIN_TOO_FAR, n, static_cast<std::uint32_t>(left - 2));
    }
    if (left < span) {
        if (!walk->chunk_ends_file) {
            walk->need = span;
            return TBL_CHUNK_NEEDED;
        }
        return table_walk_detail::stop_chain(walk, TBL_CHAIN_BODY_CUT, n, static_cast<std::uint32_t>(left - 2));
    }
    out->position = walk->pos;
    out->length = n;
    out->body = reinterpret_cast<const char*>(at + table_format::kLengthWordBytes);
    walk->pos += span;
    return RES_OK;
}
