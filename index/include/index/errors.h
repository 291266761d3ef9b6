// The engine's codes in the status record bt_status: what failed (error), where in the engine it
// was found (location), and which public operation was running (operation); and their words. The numbers are kept
// in stored diagnostics and compared by callers; they never change. The pool's own codes
// (bt_status.pool_error) are in pool/status.h.
//
// After a failure, error and location describe the operation just made only when that operation
// reported the failure. bt_open, bt_close, bt_flush and bt_shutdown set both to 0 on entry; every
// other operation leaves them as it finds them, so after a success they may still describe an
// earlier failure.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Errors (bt_status.error) -------------------------------------------------------------------
constexpr std::int16_t BT_ERR_NONE = 0;           // no failure
constexpr std::int16_t BT_ERR_ATTACH = 2;         // file not attached: not opened, page size unreadable, no memory
constexpr std::int16_t BT_ERR_NOT_STARTED = 3;    // the engine is not started (it has no pool)
constexpr std::int16_t BT_ERR_STARTED = 4;        // bt_init: the engine is already started
constexpr std::int16_t BT_ERR_POOL_DESTROY = 4;   // bt_shutdown: a changed page not written back as the pool went
constexpr std::int16_t BT_ERR_NO_MEMORY = 5;      // out of memory: pool, buffers, TreeFile or TreeHandle
constexpr std::int16_t BT_ERR_PAGE_READ = 6;      // a page could not be read, or names no page of a sound tree
constexpr std::int16_t BT_ERR_NEW_PAGE = 7;       // no buffer for a fresh header page
constexpr std::int16_t BT_ERR_PAGE_WRITE = 8;     // a page could not be written back
constexpr std::int16_t BT_ERR_PAGE_RELEASE = 9;   // a page could not be given back to the pool
constexpr std::int16_t BT_ERR_FLUSH = 10;         // the file's changed pages could not all be written
constexpr std::int16_t BT_ERR_FILE_CLOSE = 11;    // the index file could not be closed cleanly
constexpr std::int16_t BT_ERR_BAD_HEADER = 12;    // page 0 fails its check word (or is too small for the header)
constexpr std::int16_t BT_ERR_PAGE_SIZE = 13;     // the file's page size is larger than the engine's
constexpr std::int16_t BT_ERR_NO_TREE_FILE = 14;  // the TreeFile is not on its registry
constexpr std::int16_t BT_ERR_NO_HANDLE = 15;     // the TreeHandle is not on its registry
constexpr std::int16_t BT_ERR_BAD_SLOT = 16;      // the cursor's slot is not an entry of its page

// ---- Locations (bt_status.location) -------------------------------------------------------------
constexpr std::int16_t BT_LOC_NONE = 0;            // no failure
constexpr std::int16_t BT_LOC_OPEN = 2;            // bt_open: engine check, attaching the file to the pool
constexpr std::int16_t BT_LOC_SHUTDOWN = 3;        // bt_shutdown: engine check
constexpr std::int16_t BT_LOC_BUFFERS = 4;         // bt_init, bt_add_buffers, bt_remove_buffers
constexpr std::int16_t BT_LOC_POOL_DESTROY = 5;    // bt_shutdown: destroying the pool
constexpr std::int16_t BT_LOC_FILE_NEW = 6;        // making a TreeFile
constexpr std::int16_t BT_LOC_READ_HEADER = 7;     // reading and checking page 0 at the first open
constexpr std::int16_t BT_LOC_WRITE_HEADER = 8;    // writing page 0 at a flush
constexpr std::int16_t BT_LOC_NEW_HEADER = 9;      // making a fresh page 0 (bt_new_header)
constexpr std::int16_t BT_LOC_REGISTRY = 10;       // registry check of a handle or file; freeing an unregistered file
constexpr std::int16_t BT_LOC_HANDLE_NEW = 11;     // making a TreeHandle
constexpr std::int16_t BT_LOC_HANDLE_FREE = 12;    // freeing a TreeHandle (bt_close)
constexpr std::int16_t BT_LOC_POSITION = 13;       // reading the record position at the cursor
constexpr std::int16_t BT_LOC_KEY = 15;            // bt_key, bt_key_length
constexpr std::int16_t BT_LOC_STEP = 16;           // moving the cursor on (bt_next)
constexpr std::int16_t BT_LOC_FILE_CLOSE = 18;     // closing the page file at the last close of a file
constexpr std::int16_t BT_LOC_MATCH = 19;          // testing the key at the cursor against the search key
constexpr std::int16_t BT_LOC_DESCEND = 20;        // descending from the root (bt_search)
constexpr std::int16_t BT_LOC_READ_LEFTMOST = 24;  // bt_read_leftmost
constexpr std::int16_t BT_LOC_CHILD = 30;          // bt_child_for_key
constexpr std::int16_t BT_LOC_LEFTMOST_WALK = 31;  // bt_leftmost_leaf, bt_compare_subtree_first
constexpr std::int16_t BT_LOC_SET_NEXT = 32;       // bt_set_next
constexpr std::int16_t BT_LOC_SET_PREV = 33;       // bt_set_prev
constexpr std::int16_t BT_LOC_READ_NEXT = 39;      // bt_read_next
constexpr std::int16_t BT_LOC_READ_PREV = 40;      // bt_read_prev
constexpr std::int16_t BT_LOC_READ_COUNT = 41;     // bt_read_count
constexpr std::int16_t BT_LOC_SHAPE = 42;         // the tree's shape at the first open (its edge descents)
constexpr std::int16_t BT_LOC_FLUSH = 49;          // writing the file's changed pages (bt_flush)

// ---- Operations (bt_status.operation) -----------------------------------------------------------
// Stored by each public operation on entry, before its arguments are checked. A public operation
// that calls another lets that one store its own code (bt_close stores BT_OP_CLOSE again after
// its flush; bt_shutdown leaves the code of its last close).
constexpr std::int16_t BT_OP_INIT = 1;
constexpr std::int16_t BT_OP_SHUTDOWN = 2;
constexpr std::int16_t BT_OP_CLOSE = 3;
constexpr std::int16_t BT_OP_FLUSH = 5;
constexpr std::int16_t BT_OP_OPEN = 6;
constexpr std::int16_t BT_OP_NEXT = 9;
constexpr std::int16_t BT_OP_CURRENT = 11;
constexpr std::int16_t BT_OP_KEY = 12;
constexpr std::int16_t BT_OP_KEY_LENGTH = 13;
constexpr std::int16_t BT_OP_SEARCH = 17;
constexpr std::int16_t BT_OP_BUFFER_COUNT = 21;
constexpr std::int16_t BT_OP_PAGE_SIZE = 22;
constexpr std::int16_t BT_OP_ADD_BUFFERS = 23;
constexpr std::int16_t BT_OP_REMOVE_BUFFERS = 24;

// ---- Words --------------------------------------------------------------------------------------
// For messages; each a constant string, never null. They say what happened, so that a message
// reads "ERROR (while LOCATION)": "a page could not be read, or names no page of a sound tree
// (while moving the cursor to the next entry)". A number that is none of the codes above reads
// "an unknown error" or "an unknown place in the engine".

// The words for bt_status.error. Error 4 has two meanings, told apart by the location stored with
// it (BT_LOC_BUFFERS: the engine is already started; BT_LOC_POOL_DESTROY: a page was not written
// back); with another location both are named.
const char* bt_error_text(std::int16_t error, std::int16_t location = BT_LOC_NONE);
// The words for bt_status.location: what the engine was doing.
const char* bt_location_text(std::int16_t location);
// The last failure in bt_status in words, written into `buffer` (`size` bytes, cut to fit) and
// given back: "ERROR (while LOCATION)", or "ERROR (while LOCATION; the page pool: POOL ERROR)"
// when the pool gave a reason (pool_error is not 0).
const char* bt_status_text(char* buffer, std::size_t size);
