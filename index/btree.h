// The index engine: B+-tree files over fixed-size pages, shared per path, with any number of tree
// handles, each with its own cursor and key compare. Failures are reported in bt_status.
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

struct KeyRef {
    const std::uint8_t* key;
    std::int16_t key_length;
    std::int32_t position;
    std::uint16_t allow_duplicates;
};

extern Pool* engine_pool;
extern std::int16_t engine_page_size;
extern std::int16_t engine_buffer_count;
extern TreeFile* tree_files;
extern TreeHandle* tree_handles;

// ---- Start-up, files and handles ----------------------------------------------------------------
std::int16_t bt_init(std::int16_t buffers, std::int16_t page_size);
std::int16_t bt_shutdown();
std::int16_t bt_page_size();
std::int16_t bt_buffer_count();
std::int16_t bt_add_buffers(std::int16_t count);
std::int16_t bt_remove_buffers(std::int16_t count);
TreeHandle* bt_open(const char* path, KeyCompare compare);
std::int16_t bt_close(TreeHandle* handle);
std::int16_t bt_flush(TreeHandle* handle);

std::int16_t bt_read_header(TreeFile* file);
std::int16_t bt_write_header(TreeFile* file);
std::uint16_t bt_xor_words(const std::uint8_t* words, std::int16_t n);
TreeFile* bt_file_new(const char* path);
TreeFile* bt_file_find(const char* path);
std::int16_t bt_file_free(TreeFile* file);
std::int16_t bt_file_valid(TreeFile* file);
TreeHandle* bt_handle_new(KeyCompare compare, TreeFile* file);
std::int16_t bt_handle_free(TreeHandle* handle);
std::int16_t bt_handle_valid(TreeHandle* handle);

// ---- Search and traversal -----------------------------------------------------------------------
std::int16_t bt_search(TreeHandle* handle, const std::uint8_t* key, std::int16_t length, std::int32_t* position);
std::int16_t bt_next(TreeHandle* handle, std::int32_t* position);
std::int16_t bt_current(TreeHandle* handle, std::int32_t* position);
std::int16_t bt_key(TreeHandle* handle, std::uint8_t* buffer, std::int16_t size);
std::int16_t bt_key_length(TreeHandle* handle, std::int16_t* length);

std::int16_t bt_default_compare(const std::uint8_t* a, std::int16_t a_length, const std::uint8_t* b,
                                std::int16_t b_length);
std::int16_t bt_compare_entry(TreeHandle* handle, const std::uint8_t* key, std::int16_t length,
                              std::int32_t position, const std::uint8_t* slot_key, std::int16_t slot_length,
                              std::int32_t slot_position);
// Gives r (0, -1 or 1) and stores the slot in *slot. `page` is a pinned page's data.
std::int16_t bt_page_search(TreeHandle* handle, const std::uint8_t* key, std::int16_t length,
                            std::int32_t position, const std::uint8_t* page, std::int16_t* slot);
std::int16_t bt_descend(TreeHandle* handle, const std::uint8_t* key, std::int16_t length, std::int32_t position);
std::int16_t bt_advance(TreeHandle* handle);
std::int16_t bt_first_entry(TreeHandle* handle);
std::int16_t bt_read_position(TreeHandle* handle, std::int32_t* position);
std::int16_t bt_match(TreeHandle* handle, const std::uint8_t* key, std::int16_t length);
std::int16_t bt_leftmost_leaf(TreeHandle* handle, std::uint32_t start_page, std::uint32_t* leaf);

// ---- Maintenance primitives ---------------------------------------------------------------------
std::int16_t bt_new_header(TreeFile* file, std::int16_t page_size);
void bt_init_branch(std::uint8_t* header, std::uint32_t leftmost, std::uint32_t prev_page, std::uint32_t next_page,
                    std::uint16_t reserved);
void bt_init_leaf(std::uint8_t* header, std::uint32_t prev_page, std::uint32_t next_page, std::uint16_t reserved);
std::int16_t bt_read_leftmost(TreeHandle* handle, std::uint32_t page_no, std::uint32_t* out);
std::int16_t bt_read_prev(TreeHandle* handle, std::uint32_t page_no, std::uint32_t* out);
std::int16_t bt_read_next(TreeHandle* handle, std::uint32_t page_no, std::uint32_t* out);
std::int16_t bt_read_count(TreeHandle* handle, std::uint32_t page_no, std::int16_t* out);
std::int16_t bt_set_prev(TreeHandle* handle, std::uint32_t page_no, std::uint32_t value);
std::int16_t bt_set_next(TreeHandle* handle, std::uint32_t page_no, std::uint32_t value);
std::int16_t bt_page_search_ref(TreeHandle* handle, const KeyRef* ref, const std::uint8_t* page, std::int16_t* slot);
std::uint32_t bt_child_for_key(TreeHandle* handle, const KeyRef* ref, std::uint32_t page_no, std::int16_t* slot);
std::int16_t bt_compare_subtree_first(TreeHandle* handle, const KeyRef* ref, const std::uint8_t* header,
                                      std::int16_t* result);
std::int16_t bt_slot_equals(TreeHandle* handle, const KeyRef* ref, const std::uint8_t* page, std::int16_t slot);
std::int16_t bt_slots_equal(TreeHandle* handle, const std::uint8_t* page_a, std::int16_t slot_a,
                            const std::uint8_t* page_b, std::int16_t slot_b);
std::int16_t bt_equal_neighbour(TreeHandle* handle, const KeyRef* ref, const std::uint8_t* page, std::int16_t slot,
                                std::uint16_t* key_offset);
std::int16_t bt_duplicate_at(TreeHandle* handle, const KeyRef* ref, const std::uint8_t* page, std::int16_t slot);
