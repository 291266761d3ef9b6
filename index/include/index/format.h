// The layout of an index file, named once: the header page (page 0) with its check word, the
// 16-byte header of every tree page, and the leaf and branch slots. Every field is little-endian
// and is read and written here through the byte helpers, never through a pointer cast.
//
//   page 0:      page_size(2) root(4) reserved(4) first_leaf(4) reserved(4) reserved(4)
//                reserved(2) check(2), then page_size - 26 bytes kept as read
//   tree page:   leftmost(4) prev(4) next(4) count(2) reserved(2), then `count` slots
//   leaf slot:   key offset(2) key length(2) position(4)                    8 bytes
//   branch slot: key offset(2) key length(2) position(4) child page(4)     12 bytes
//
// A leaf page has all bits of `leftmost` set. Key offsets count from the start of the page.
// The checks at the end tell whether a slot or a key lies inside a page of a given size, so that
// no reader strays outside a damaged page.
#pragma once

#include <cstdint>

#include "common/bytes.h"

namespace index_format {

// ---- Header page --------------------------------------------------------------------------------
constexpr int kHeaderPageSize = 0;    // signed 16-bit: P, the file's page size
constexpr int kHeaderRoot = 2;        // root page; 0 for an empty tree
constexpr int kHeaderReserved1 = 6;   // 32-bit, kept as read
constexpr int kHeaderFirstLeaf = 10;  // leftmost leaf page
constexpr int kHeaderReserved2 = 14;  // 32-bit, kept as read
constexpr int kHeaderReserved3 = 18;  // 32-bit, kept as read
constexpr int kHeaderReserved4 = 22;  // 16-bit, kept as read
constexpr int kHeaderCheck = 24;      // xor of the 12 words before it
constexpr int kHeaderWords = 12;      // words covered by the check word
constexpr int kHeaderBytes = 26;      // bytes of page 0 that have a meaning
constexpr int kMinPageSize = 26;      // the smallest page that holds the header

inline std::int16_t header_page_size(const std::uint8_t* h) { return load_i16(h + kHeaderPageSize); }
inline std::uint32_t header_root(const std::uint8_t* h) { return load_u32(h + kHeaderRoot); }
inline std::uint32_t header_first_leaf(const std::uint8_t* h) { return load_u32(h + kHeaderFirstLeaf); }
inline std::uint16_t header_check(const std::uint8_t* h) { return load_u16(h + kHeaderCheck); }
// The check word the header's words give: the exclusive or of the 12 little-endian words before
// it. The header is sound when it equals header_check(h); a writer stores it with set_header_check.
inline std::uint16_t header_check_word(const std::uint8_t* h) {
    std::uint16_t x = 0;
    for (int i = 0; i < kHeaderWords; ++i) x = static_cast<std::uint16_t>(x ^ load_u16(h + 2 * i));
    return x;
}
inline void set_header_page_size(std::uint8_t* h, std::int16_t v) { store_i16(h + kHeaderPageSize, v); }
inline void set_header_root(std::uint8_t* h, std::uint32_t v) { store_u32(h + kHeaderRoot, v); }
inline void set_header_first_leaf(std::uint8_t* h, std::uint32_t v) { store_u32(h + kHeaderFirstLeaf, v); }
inline void set_header_check(std::uint8_t* h, std::uint16_t v) { store_u16(h + kHeaderCheck, v); }

// ---- Tree page header ---------------------------------------------------------------------------
constexpr int kPageLeftmost = 0;   // 0xFFFFFFFF in a leaf; else the child below slot 0
constexpr int kPagePrev = 4;       // previous page on the same level, 0 for none
constexpr int kPageNext = 8;       // next page on the same level, 0 for none
constexpr int kPageCount = 12;     // signed 16-bit slot count; 0 or less: no slots
constexpr int kPageReserved = 14;  // set when the header is made, read by nothing
constexpr int kPageHeaderBytes = 16;
constexpr std::uint32_t kLeafMark = 0xFFFFFFFFu;
constexpr std::int16_t kFreshBranchCount = -1;

inline std::uint32_t page_leftmost(const std::uint8_t* p) { return load_u32(p + kPageLeftmost); }
inline bool page_is_leaf(const std::uint8_t* p) { return page_leftmost(p) == kLeafMark; }
inline std::uint32_t page_prev(const std::uint8_t* p) { return load_u32(p + kPagePrev); }
inline std::uint32_t page_next(const std::uint8_t* p) { return load_u32(p + kPageNext); }
inline std::int16_t page_count(const std::uint8_t* p) { return load_i16(p + kPageCount); }
inline std::uint16_t page_reserved(const std::uint8_t* p) { return load_u16(p + kPageReserved); }
inline void set_page_leftmost(std::uint8_t* p, std::uint32_t v) { store_u32(p + kPageLeftmost, v); }
inline void set_page_prev(std::uint8_t* p, std::uint32_t v) { store_u32(p + kPagePrev, v); }
inline void set_page_next(std::uint8_t* p, std::uint32_t v) { store_u32(p + kPageNext, v); }
inline void set_page_count(std::uint8_t* p, std::int16_t v) { store_i16(p + kPageCount, v); }
inline void set_page_reserved(std::uint8_t* p, std::uint16_t v) { store_u16(p + kPageReserved, v); }

// ---- Slots --------------------------------------------------------------------------------------
constexpr int kLeafSlotBytes = 8;
constexpr int kBranchSlotBytes = 12;
constexpr int kSlotKeyOffset = 0;  // 16-bit, from the start of the page
constexpr int kSlotKeyLength = 2;  // signed 16-bit
constexpr int kSlotPosition = 4;   // signed 32-bit record position
constexpr int kSlotChild = 8;      // branch slots only: the child page

inline int slot_bytes(const std::uint8_t* p) { return page_is_leaf(p) ? kLeafSlotBytes : kBranchSlotBytes; }
inline int slot_start(int slot, int bytes) { return kPageHeaderBytes + slot * bytes; }

inline std::uint16_t slot_key_offset(const std::uint8_t* p, int slot, int bytes) {
    return load_u16(p + slot_start(slot, bytes) + kSlotKeyOffset);
}
inline std::int16_t slot_key_length(const std::uint8_t* p, int slot, int bytes) {
    return load_i16(p + slot_start(slot, bytes) + kSlotKeyLength);
}
inline std::int32_t slot_position(const std::uint8_t* p, int slot, int bytes) {
    return load_i32(p + slot_start(slot, bytes) + kSlotPosition);
}
inline std::uint32_t slot_child(const std::uint8_t* p, int slot) {
    return load_u32(p + slot_start(slot, kBranchSlotBytes) + kSlotChild);
}
inline void set_slot(std::uint8_t* p, int slot, int bytes, std::uint16_t key_offset, std::int16_t key_length,
                     std::int32_t position) {
    std::uint8_t* s = p + slot_start(slot, bytes);
    store_u16(s + kSlotKeyOffset, key_offset);
    store_i16(s + kSlotKeyLength, key_length);
    store_i32(s + kSlotPosition, position);
}
inline void set_slot_child(std::uint8_t* p, int slot, std::uint32_t child) {
    store_u32(p + slot_start(slot, kBranchSlotBytes) + kSlotChild, child);
}

// ---- Bounds -------------------------------------------------------------------------------------
// How many slots of `bytes` bytes fit into a page of `page_size` bytes behind its header.
inline int slots_that_fit(int page_size, int bytes) {
    return page_size < kPageHeaderBytes ? 0 : (page_size - kPageHeaderBytes) / bytes;
}
// True when the entry of slot `slot` lies wholly inside the page, whatever the count says.
inline bool slot_entry_within(const std::uint8_t* p, int page_size, int slot) {
    if (page_size < kPageHeaderBytes || slot < 0) return false;
    return slot < slots_that_fit(page_size, slot_bytes(p));
}
// True when the entry of slot `slot` and its key lie wholly inside the page, whatever the count.
inline bool slot_key_within(const std::uint8_t* p, int page_size, int slot) {
    if (!slot_entry_within(p, page_size, slot)) return false;
    const int bytes = slot_bytes(p);
    const int length = slot_key_length(p, slot, bytes);
    return length >= 0 && slot_key_offset(p, slot, bytes) + length <= page_size;
}
// True when slot `slot` is one of the page's `count` slots and lies wholly inside the page.
inline bool slot_inside(const std::uint8_t* p, int page_size, int slot) {
    return slot_entry_within(p, page_size, slot) && slot < page_count(p);
}
// True when slot `slot` is one of the page's slots, inside the page (as above), and so is its key.
inline bool slot_key_inside(const std::uint8_t* p, int page_size, int slot) {
    return slot_key_within(p, page_size, slot) && slot < page_count(p);
}
// True when every slot the page claims, and every key of those slots, lies inside the page.
inline bool page_inside(const std::uint8_t* p, int page_size) {
    if (page_size < kPageHeaderBytes) return false;
    const int count = page_count(p);
    if (count <= 0) return true;
    if (count > slots_that_fit(page_size, slot_bytes(p))) return false;
    for (int i = 0; i < count; ++i) {
        if (!slot_key_inside(p, page_size, i)) return false;
    }
    return true;
}

}  // namespace index_format
