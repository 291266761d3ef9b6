// A bottom-up bulk writer of index trees: from entries already sorted in the tree's order, it
// writes the leaf level, then each branch level above it, then page 0, through the page buffer
// pool and the engine's page primitives. Knobs shape the tree for tests: the page size, the
// entries per leaf and per branch, the fill, where the key bytes lie and the reserved words.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tablebuild {

struct TreeEntryRef {
    const std::uint8_t* key;  // not owned; must live until the write returns
    std::int16_t length;
    std::int32_t position;
};

enum class KeyPlacement {
    packed_end,    // key bytes packed from the end of the page down
    behind_slots,  // key bytes right behind the slot array
};

struct TreeShape {
    std::int16_t page_size = 512;
    int leaf_capacity = 0;    // most entries per leaf; 0: as many as fit
    int branch_capacity = 0;  // most separators per branch page; 0: as many as fit
    int fill_percent = 100;   // how full leaves and branches are made, of what fits
    KeyPlacement placement = KeyPlacement::packed_end;
    std::uint32_t header_reserved[3] = {0, 0, 0};  // header words at offsets 6, 14, 18
    std::uint16_t header_reserved16 = 0;           // header word at offset 22
    std::uint16_t page_reserved = 0;               // page header word at offset 14
    std::size_t level_memory = 4 << 20;            // bytes of a level held in memory before a scratch file
};

// Entries handed to the tree writer one at a time, in ascending order.
class EntrySource {
public:
    virtual ~EntrySource() = default;
    // The next entry (its key valid until the next call): true; false at the end or on a failure.
    virtual bool next(TreeEntryRef& entry) = 0;
    // What failed, once next gave false; "" at a plain end.
    virtual std::string error() const { return ""; }
};

// Writes a complete index file at host path `path` (created, or replaced) holding `entries`, which
// must be in ascending order of (key under the tree's compare, position). Gives "" on success,
// else a message saying what went wrong.
std::string write_tree(const std::string& path, const std::vector<TreeEntryRef>& entries, const TreeShape& shape);
// The same into the open host file `fd` (read and write), whose bytes are replaced; the
// descriptor stays open and its own.
std::string write_tree_to(int fd, const std::vector<TreeEntryRef>& entries, const TreeShape& shape);
// The same from a source of entries, in bounded memory: the levels of a large tree are held in
// scratch files in `spill_dir` ("" for the current directory).
std::string write_tree_from(int fd, EntrySource& entries, const TreeShape& shape, const std::string& spill_dir);

}  // namespace tablebuild
