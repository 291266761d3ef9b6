// The inside of the index engine: the records behind its handles, its globals, and the steps its
// operations are made of, for the table layer, the builder, the tools and the tests. The report
// programs need none of it: index/btree.h is the engine's contract.
//
// The file these steps read and write is laid out once, at the top of index/format.h: page 0 with
// its check word, the 16-byte header of every tree page, and the leaf and branch slots. A tree is
// a root page (0 for an empty tree) over branch levels down to one level of leaves; every level is
// chained by its prev and next links, and the leaves, from first_leaf on, hold every key with its
// record position in the order of the handle's compare, equal keys by position.
#pragma once

#include <cstdint>

#include "index/btree.h"
#include "index/errors.h"
#include "pool/pool.h"
#include "pool/status.h"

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
    // Set at the first open when the tree's edges do not meet its leaf chain: the descent along
    // the leftmost children ends elsewhere than at first_leaf, or the one along the last children
    // at a leaf with a next link (a root that names a page in the middle of the tree). Every
    // search then fails, (BT_ERR_PAGE_READ, BT_LOC_SHAPE); walks from first_leaf go on.
    bool misshapen;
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
    // The leaf a step of the cursor last read and gave back: its data in the pool, its page number
    // and the pool's generation after the give-back. While the generation is unchanged and the
    // cursor still stands on that page, the next step reads the leaf there without pinning it
    // again (see pool_generation); anything else goes through the pool as before. Null: none.
    const std::uint8_t* run_data;
    std::uint32_t run_page;
    std::uint64_t run_generation;
};

// A key with its record position, as the primitives of the update side take it. The caller owns
// the key bytes.
struct KeyRef {
    const std::uint8_t* key;
    std::int16_t key_length;
    std::int32_t position;           // the tie-break among equal keys
    std::uint16_t allow_duplicates;  // read only by bt_duplicate_at: nonzero lets an equal key stand beside
};

// The engine's globals: zero or null while the engine is not started. Read by tests and tools.
extern Pool* engine_pool;
extern std::int16_t engine_page_size;
extern std::int16_t engine_buffer_count;
extern TreeFile* tree_files;
extern TreeHandle* tree_handles;

// ---- Internal steps of the engine -----------------------------------------------------------------
// They store no operation code and do not check their handle; the page arguments are pinned
// pages, which stay pinned.

// Page 0 read into the file's header image and verified (first open), and written back from it
// with a new check word (flush, when the image changed; bt_write_header itself always writes).
// Both leave header_on_disk equal to the image on success. Pairs at BT_LOC_READ_HEADER and
// BT_LOC_WRITE_HEADER. bt_header_changed: the image differs from header_on_disk.
std::int16_t bt_read_header(TreeFile* file);
std::int16_t bt_write_header(TreeFile* file);
bool bt_header_changed(const TreeFile* file);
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
std::int16_t bt_compare_entry(TreeHandle* handle, const std::uint8_t* key, std::int16_t length, std::int32_t position,
                              const std::uint8_t* slot_key, std::int16_t slot_length, std::int32_t slot_position);
// Binary search of a pinned page for the pair: gives 0 (*slot holds the equal pair), -1 (*slot is
// the first greater pair) or 1 (every pair is smaller; *slot is the count, 0 for a page without
// slots). Only slots inside the page take part.
std::int16_t bt_page_search(TreeHandle* handle, const std::uint8_t* key, std::int16_t length, std::int32_t position,
                            const std::uint8_t* page, std::int16_t* slot);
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

// bt_next and then bt_key with a buffer of one byte, from the one pin of the leaf the step lands
// on: the step's record position, the first byte of the key there (0 for an empty key), and the
// record positions of the entries after it in that leaf that the walk has not been shown yet (up
// to `ahead_max` into `ahead`, their count in *ahead_count; 0 when the step went on to another
// leaf), for a caller that fetches records ahead. Results, cursor and bt_status as the two calls
// give them: RES_OK (bt_status.operation then BT_OP_KEY), RES_END, or RES_FAIL with bt_next's
// pair, or, once the step has moved, bt_key's (BT_OP_KEY, BT_ERR_BAD_SLOT at BT_LOC_KEY for a key
// outside its page).
std::int16_t bt_next_lead(TreeHandle* handle, std::int32_t* position, std::uint8_t* lead, std::int32_t* ahead,
                          std::int16_t ahead_max, std::int16_t* ahead_count);
// bt_key_length and bt_key from one pin: copies min(key length, size) bytes of the key at the
// cursor into `buffer` (no NUL behind) and stores the key's length. Results and pairs as bt_key.
std::int16_t bt_key_copy(TreeHandle* handle, std::uint8_t* buffer, std::int16_t size, std::int16_t* length);
// bt_next_lead that also copies the key of the entry it lands on: min(key length, key_size)
// bytes into `key` (no NUL behind) and its length into *key_length, when `key` is not null.
std::int16_t bt_next_key(TreeHandle* handle, std::int32_t* position, std::uint8_t* lead, std::uint8_t* key,
                         std::int16_t key_size, std::int16_t* key_length, std::int32_t* ahead, std::int16_t ahead_max,
                         std::int16_t* ahead_count);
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
