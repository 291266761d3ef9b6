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
#pragma once

#include <cstdint>

#include "common/result.h"
#include "index/errors.h"
#include "pool/pool.h"
#include "pool/status.h"

// Compares two keys given as (bytes, length) pairs: -1, 0 or 1.
using KeyCompare = std::int16_t (*)(const std::uint8_t* a, std::int16_t a_length, const std::uint8_t* b,
                                    std::int16_t b_length);

constexpr int kHeaderImageSize = 26;

struct TreeFile {
    // The first 26 bytes of page 0 in file order (little-endian): page_size, root, reserved,
    // first_leaf, reserved, reserved, reserved (16-bit), check. Read and written through the
    // accessors of index/format.h.
    std::uint8_t header[kHeaderImageSize];
    TreeFile* next;           // link in tree_files
    std::int16_t open_count;  // handles using this file
    PageFile* page_file;      // null until the first open attaches it
    char* path;               // NUL-terminated copy, allocated with the record, right behind it
    // The header image as page 0 last held it to our knowledge: as read at the first open, or as
    // last written. A flush writes page 0 only when the image differs from it, so a reader never
    // writes the file: the bytes there are either these or someone else's.
    std::uint8_t header_on_disk[kHeaderImageSize];
};

struct TreeHandle {
    TreeHandle* next;  // link in tree_handles
    TreeFile* file;
    KeyCompare compare;
    std::int16_t state;   // -2 not positioned, -3 past the end, 1 on an entry
    std::uint32_t page;   // page of the current entry; 0xFFFFFFFF when none
    std::int16_t slot;    // slot of the current entry; -1 when none
    std::int16_t state2;  // a second position, set to -1 and otherwise left alone
    std::uint32_t page2;
    std::int16_t slot2;
    // Watch over the walk along the leaf chain, so that a chain that comes back on itself in a
    // damaged file ends the walk with an error: a page of the walk (the mark), the number of
    // steps after which the mark moves on, and the steps since it was set.
    std::uint32_t walk_mark;
    std::uint32_t walk_span;
    std::uint32_t walk_steps;
};

// A key with its record position, as the primitives of the update side take it. The caller owns
// the key bytes.
struct KeyRef {
    const std::uint8_t* key;
    std::int16_t key_length;
    std::int32_t position;            // the tie-break among equal keys
    std::uint16_t allow_duplicates;   // read only by bt_duplicate_at: nonzero lets an equal key stand beside
};

// The engine's globals: zero or null while the engine is not started. Read by tests and tools.
extern Pool* engine_pool;
extern std::int16_t engine_page_size;
extern std::int16_t engine_buffer_count;
extern TreeFile* tree_files;
extern TreeHandle* tree_handles;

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

// ---- Internal steps of the engine, public for the primitives, tests and tools -------------------
// They store no operation code and do not check their handle; the page arguments are pinned
// pages, which stay pinned.

// Page 0 read into the file's header image and verified (first open), and written back from it
// with a new check word (flush, when the image changed; bt_write_header itself always writes).
// Both leave header_on_disk equal to the image on success. Pairs at BT_LOC_READ_HEADER and
// BT_LOC_WRITE_HEADER. bt_header_changed: the image differs from header_on_disk.
std::int16_t bt_read_header(TreeFile* file);
std::int16_t bt_write_header(TreeFile* file);
bool bt_header_changed(const TreeFile* file);
// Exclusive or of `n` little-endian 16-bit words; 0 for n of 0 or less.
std::uint16_t bt_xor_words(const std::uint8_t* words, std::int16_t n);
// The registries: make, find (by exact path), free and check tree files and handles. The checks
// store (BT_ERR_NO_TREE_FILE or BT_ERR_NO_HANDLE, BT_LOC_REGISTRY); bt_file_new and bt_handle_new
// store (BT_ERR_NO_MEMORY, BT_LOC_FILE_NEW or BT_LOC_HANDLE_NEW). Freeing a file does not detach it.
TreeFile* bt_file_new(const char* path);
TreeFile* bt_file_find(const char* path);
std::int16_t bt_file_free(TreeFile* file);
std::int16_t bt_file_valid(TreeFile* file);
TreeHandle* bt_handle_new(KeyCompare compare, TreeFile* file);
std::int16_t bt_handle_free(TreeHandle* handle);
std::int16_t bt_handle_valid(TreeHandle* handle);

// A search pair against a slot's pair: the handle's compare of the keys, then the record positions.
std::int16_t bt_compare_entry(TreeHandle* handle, const std::uint8_t* key, std::int16_t length,
                              std::int32_t position, const std::uint8_t* slot_key, std::int16_t slot_length,
                              std::int32_t slot_position);
// Binary search of a pinned page for the pair: gives 0 (*slot holds the equal pair), -1 (*slot is
// the first greater pair) or 1 (every pair is smaller; *slot is the count, 0 for a page without
// slots). Only slots inside the page take part.
std::int16_t bt_page_search(TreeHandle* handle, const std::uint8_t* key, std::int16_t length,
                            std::int32_t position, const std::uint8_t* page, std::int16_t* slot);
// Results of a match test of the key at the cursor (bt_match, tbl_tag_match); a failed test
// gives RES_FAIL.
constexpr std::int16_t BT_MATCH_EQUAL = 1;      // the key at the cursor matches
constexpr std::int16_t BT_MATCH_DIFFERENT = 0;  // it does not
// The steps of bt_search and bt_next: the descent (places the cursor, RES_OK / RES_END /
// RES_FAIL), one step of the cursor, the cursor onto the first leaf (no page read), the record
// position at the cursor, and the key-only match test at the cursor (BT_MATCH_EQUAL,
// BT_MATCH_DIFFERENT or RES_FAIL).
std::int16_t bt_descend(TreeHandle* handle, const std::uint8_t* key, std::int16_t length, std::int32_t position);
std::int16_t bt_advance(TreeHandle* handle);
std::int16_t bt_first_entry(TreeHandle* handle);
std::int16_t bt_read_position(TreeHandle* handle, std::int32_t* position);
std::int16_t bt_match(TreeHandle* handle, const std::uint8_t* key, std::int16_t length);
// Follows leftmost links from `start_page` down to a leaf and stores its number in *leaf (the
// start page itself when it is a leaf). RES_FAIL with BT_ERR_PAGE_READ or BT_ERR_PAGE_RELEASE at
// BT_LOC_LEFTMOST_WALK, also for page 0, a page met twice, or more levels than the file has pages.
std::int16_t bt_leftmost_leaf(TreeHandle* handle, std::uint32_t start_page, std::uint32_t* leaf);

// ---- Maintenance primitives (the update side; nothing in the library calls them yet) -------------
// Page-level steps of changing a tree. They store no operation code, check no registry, and store
// (error, location) only on failure. Those that take a page number pin the page and give it back
// before they return; those that take a page pointer need it pinned by the caller and leave it so.
// None reads outside the page, whatever it holds.

// A fresh header image for `file` (page size set, every other field 0, check word computed) and
// page 0 written with it at once, zeros behind. The image is changed even on failure:
// (BT_ERR_NEW_PAGE, BT_LOC_NEW_HEADER) no buffer, (BT_ERR_PAGE_WRITE, BT_LOC_NEW_HEADER) not written.
std::int16_t bt_new_header(TreeFile* file, std::int16_t page_size);
// Fill the 16-byte header of a new page: a branch with count -1, a leaf with count 0. They
// touch neither the pool nor bt_status.
void bt_init_branch(std::uint8_t* header, std::uint32_t leftmost, std::uint32_t prev_page, std::uint32_t next_page,
                    std::uint16_t reserved);
void bt_init_leaf(std::uint8_t* header, std::uint32_t prev_page, std::uint32_t next_page, std::uint16_t reserved);
// Read one field of the header of page `page_no` into *out. RES_FAIL with BT_ERR_PAGE_READ or
// BT_ERR_PAGE_RELEASE at BT_LOC_READ_LEFTMOST, BT_LOC_READ_PREV, BT_LOC_READ_NEXT or
// BT_LOC_READ_COUNT (*out may be written already).
std::int16_t bt_read_leftmost(TreeHandle* handle, std::uint32_t page_no, std::uint32_t* out);
std::int16_t bt_read_prev(TreeHandle* handle, std::uint32_t page_no, std::uint32_t* out);
std::int16_t bt_read_next(TreeHandle* handle, std::uint32_t page_no, std::uint32_t* out);
std::int16_t bt_read_count(TreeHandle* handle, std::uint32_t page_no, std::int16_t* out);
// Set a link of page `page_no` and give it back changed, to be written later. RES_FAIL with
// BT_ERR_PAGE_READ or BT_ERR_PAGE_WRITE at BT_LOC_SET_PREV or BT_LOC_SET_NEXT.
std::int16_t bt_set_prev(TreeHandle* handle, std::uint32_t page_no, std::uint32_t value);
std::int16_t bt_set_next(TreeHandle* handle, std::uint32_t page_no, std::uint32_t value);
// bt_page_search for the pair of `ref`.
std::int16_t bt_page_search_ref(TreeHandle* handle, const KeyRef* ref, const std::uint8_t* page, std::int16_t* slot);
// The child of branch page `page_no` where `ref` belongs; *slot is the slot whose child it is, -1
// for leftmost. 0xFFFFFFFF with (BT_ERR_PAGE_READ or BT_ERR_PAGE_RELEASE, BT_LOC_CHILD), also
// for a leaf or a page whose slots lie outside it.
std::uint32_t bt_child_for_key(TreeHandle* handle, const KeyRef* ref, std::uint32_t page_no, std::int16_t* slot);
// *result: `ref` against the first entry under the subtree of the page header `header` (negative,
// 0, positive); -1 at once for a fresh branch header (count -1). RES_FAIL with BT_ERR_PAGE_READ or
// BT_ERR_PAGE_RELEASE at BT_LOC_LEFTMOST_WALK, also when the leaf reached holds no usable entry.
std::int16_t bt_compare_subtree_first(TreeHandle* handle, const KeyRef* ref, const std::uint8_t* header,
                                      std::int16_t* result);
// Key-only equality (record positions take no part) of `ref` with a slot, or of two slots:
// BT_MATCH_EQUAL or BT_MATCH_DIFFERENT. Any slot whose slot entry and key lie inside its page is
// compared, whatever the page's count says (a writer fills a slot before it raises the count); a
// slot that would be read outside the page gives BT_MATCH_DIFFERENT. They cannot fail.
std::int16_t bt_slot_equals(TreeHandle* handle, const KeyRef* ref, const std::uint8_t* page, std::int16_t slot);
std::int16_t bt_slots_equal(TreeHandle* handle, const std::uint8_t* page_a, std::int16_t slot_a,
                            const std::uint8_t* page_b, std::int16_t slot_b);
// At position `slot` (0 to count) of a page: is the slot there, or the one before it, equal to
// `ref`'s key? bt_equal_neighbour gives 1 and the equal slot's key offset in *key_offset (else 0,
// *key_offset the last slot examined). bt_duplicate_at gives 1 when such a neighbour exists and
// `ref` does not allow duplicates. Positions outside 0 to count give 0. They cannot fail.
std::int16_t bt_equal_neighbour(TreeHandle* handle, const KeyRef* ref, const std::uint8_t* page, std::int16_t slot,
                                std::uint16_t* key_offset);
std::int16_t bt_duplicate_at(TreeHandle* handle, const KeyRef* ref, const std::uint8_t* page, std::int16_t slot);
