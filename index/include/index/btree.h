// The index engine: B+-tree files over fixed-size pages, shared per path, with any number of tree
// handles, each with its own cursor and key compare.
//
// Results: RES_OK (1) or RES_FAIL (-1) unless a function says otherwise; RES_END (-3) when there
// is no entry at the cursor, RES_NOT_POSITIONED (-2) for a cursor not yet placed, RES_FOUND (2)
// and RES_GREATER (3) from a search (common/result.h). A failure leaves (error, location) in
// bt_status (index/errors.h names them; pool_error keeps the pool's reason). Every public
// operation stores its BT_OP_ code on entry; only bt_open, bt_close, bt_flush and bt_shutdown
// clear error and location, so read them only after a failure. Nothing is printed.
//
// Ownership: the engine owns the TreeFile (one per index-file path, shared by its handles, freed
// at its last close) and the TreeHandle records; callers hold a handle from bt_open to its
// successful bt_close or to bt_shutdown, and every operation checks it against the registries
// first (BT_ERR_NO_HANDLE, BT_ERR_NO_TREE_FILE at BT_LOC_REGISTRY). Every page an operation
// touches is pinned for that call only: between calls no page is pinned and a cursor holds a page
// number and a slot, never a pointer.
//
// Damaged files are met without a crash, a hang or a read outside a page: see the search and
// traversal functions for what each detects.
//
// This header is the engine's contract. The records behind the handles, the engine's globals and
// the steps its operations are made of (for the table layer, the builder, the tools and the
// tests) are in index/btree_steps.h; the file format is laid out in index/format.h.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "index/errors.h"
#include "pool/status.h"

// Compares two keys given as (bytes, length) pairs: -1, 0 or 1.
using KeyCompare = std::int16_t (*)(const std::uint8_t* a, std::int16_t a_length, const std::uint8_t* b,
                                    std::int16_t b_length);

// The engine's records, laid out in index/btree_steps.h. Callers hold them as handles only.
struct TreeFile;
struct TreeHandle;

// ---- Start-up and buffers -----------------------------------------------------------------------

// Starts the engine with one pool of `buffers` buffers of `page_size` bytes: 0 gives 5 and 512; a
// count below 4 becomes 4 and a page size below 26 becomes 512. RES_FAIL with
// (BT_ERR_STARTED, BT_LOC_BUFFERS) when already started (nothing changes), or (BT_ERR_NO_MEMORY,
// BT_LOC_BUFFERS) when the pool cannot be made.
std::int16_t bt_init(std::int16_t buffers, std::int16_t page_size);
// Closes every handle still open, destroys the pool (writing back every changed page) and returns
// the engine to not started, whatever fails on the way. RES_OK, or RES_FAIL with the first
// failure: (BT_ERR_NOT_STARTED, BT_LOC_SHUTDOWN), a failing bt_close's pair, or
// (BT_ERR_POOL_DESTROY, BT_LOC_POOL_DESTROY). Every handle is dead afterwards.
std::int16_t bt_shutdown();
// The engine's page size and buffer count; 0 while not started. They never fail.
std::int16_t bt_page_size();
std::int16_t bt_buffer_count();
// Adds `count` buffers to the pool; gives the number added. (BT_ERR_NOT_STARTED, BT_LOC_BUFFERS)
// and 0 when not started; (BT_ERR_NO_MEMORY, BT_LOC_BUFFERS) when fewer could be added.
std::int16_t bt_add_buffers(std::int16_t count);
// Removes up to `count` buffers, always leaving at least 4; gives the number removed (pinned or
// unwritable buffers stay, which is no failure). (BT_ERR_NOT_STARTED, BT_LOC_BUFFERS) and 0 when
// not started.
std::int16_t bt_remove_buffers(std::int16_t count);

// ---- Tree files and handles ---------------------------------------------------------------------

// A new handle on the index file at DOS `path`, with its cursor not positioned, ordering keys by
// `compare` (null: bt_default_compare). The first open of a path (compared byte for byte)
// attaches the file to the pool and verifies page 0 by its check word; later opens share that
// file. Null on failure, with nothing of this call left behind: (BT_ERR_NOT_STARTED, BT_LOC_OPEN),
// (BT_ERR_ATTACH, BT_LOC_OPEN) for a file that cannot be opened or read,
// (BT_ERR_PAGE_SIZE, BT_LOC_OPEN) for a page size above the engine's,
// (BT_ERR_NO_MEMORY, BT_LOC_FILE_NEW or BT_LOC_HANDLE_NEW), and from the header read
// (BT_ERR_BAD_HEADER, BT_ERR_PAGE_READ or BT_ERR_PAGE_RELEASE at BT_LOC_READ_HEADER).
TreeHandle* bt_open(const char* path, KeyCompare compare);
// Flushes the handle's file and frees the handle; the last close of a file also detaches it. A
// failed flush gives RES_FAIL with its pair and leaves the handle open and registered. Otherwise
// the handle is gone; RES_FAIL then reports (BT_ERR_NO_HANDLE, BT_LOC_HANDLE_FREE) or
// (BT_ERR_FILE_CLOSE, BT_LOC_FILE_CLOSE).
std::int16_t bt_close(TreeHandle* handle);
// Writes every changed page of the handle's file and then page 0, its check word computed anew,
// when the header image differs from what page 0 held when it was read or last written (a handle
// that only read writes nothing). RES_OK, or RES_FAIL with the first failure: (BT_ERR_FLUSH,
// BT_LOC_FLUSH), or BT_ERR_PAGE_READ / BT_ERR_PAGE_WRITE at BT_LOC_WRITE_HEADER.
std::int16_t bt_flush(TreeHandle* handle);

// ---- Search and traversal -----------------------------------------------------------------------
// A search descends from the root, a step moves along the leaf chain. On a damaged file they
// fail instead of going astray: a page that cannot be read (beyond the end of the file, or a
// page number whose offset would wrap past 4 GB), a page whose slots or keys lie outside it, a
// descent that meets a page again or goes deeper than the file has pages, a step whose new leaf
// does not sort after the entry before it (a chain that loops or jumps back), a search that goes
// on to a next leaf holding entries before its key, and a chain that comes back on itself.

// Places the cursor on the first entry whose key is at or after `key` (among equal keys the first
// with a record position of 0 or more) and stores its record position. RES_FOUND when the key at
// the cursor equals `key` under the handle's compare, RES_GREATER when it does not, RES_END when
// no entry is at or after it (cursor past the end), RES_FAIL with (BT_ERR_PAGE_READ,
// BT_LOC_DESCEND) for a failed or damaged descent (cursor unchanged), or with the pair of the
// position read (BT_LOC_POSITION) or the match test (BT_LOC_MATCH).
std::int16_t bt_search(TreeHandle* handle, const std::uint8_t* key, std::int16_t length, std::int32_t* position);
// Moves to the next entry (from a fresh handle: the first) and stores its record position.
// RES_OK, RES_END after the last entry (and on every later call), or RES_FAIL: with
// (BT_ERR_PAGE_READ, BT_LOC_STEP) when the step cannot go on, the cursor left where it was (its
// page cannot be read, or the next leaf is the same page, does not sort after the cursor's entry,
// or closes a loop); or with the pair of the position read (BT_LOC_POSITION) after the cursor has
// moved onto a leaf that cannot be read or holds no entry at that slot.
std::int16_t bt_next(TreeHandle* handle, std::int32_t* position);
// Stores the record position of the entry at the cursor: RES_OK, RES_NOT_POSITIONED, RES_END, or
// RES_FAIL with BT_ERR_PAGE_READ, BT_ERR_BAD_SLOT or BT_ERR_PAGE_RELEASE at BT_LOC_POSITION.
std::int16_t bt_current(TreeHandle* handle, std::int32_t* position);
// Copies the key at the cursor into `buffer` (`size` bytes): min(key length, size) bytes, and a
// NUL after the key when the key is shorter than `size`. RES_OK, RES_NOT_POSITIONED, RES_END, or
// RES_FAIL with BT_ERR_PAGE_READ, BT_ERR_BAD_SLOT (also for a key outside its page) or
// BT_ERR_PAGE_RELEASE at BT_LOC_KEY. The cursor never moves.
std::int16_t bt_key(TreeHandle* handle, std::uint8_t* buffer, std::int16_t size);
// Stores the length of the key at the cursor; results and codes as bt_key (no BT_ERR_PAGE_RELEASE).
std::int16_t bt_key_length(TreeHandle* handle, std::int16_t* length);

// The order of a handle opened without a compare: bytes folded a-z to A-Z, then compared as
// unsigned; a key sorts before every longer key it begins; an empty key before every other.
std::int16_t bt_default_compare(const std::uint8_t* a, std::int16_t a_length, const std::uint8_t* b,
                                std::int16_t b_length);
