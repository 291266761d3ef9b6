// A read-only scan of an index file for `check` and `stat`: the header page, every page reached
// from the root (each once), every invariant of the tree (order within and across pages,
// separators bounding their subtrees, the leaf chain in key order both ways, slots and keys inside
// their pages, no cycles, no unreachable pages), the catalogue entries and, per tag byte, the
// record positions the data keys name. The file's bytes are read by the tools' own reader with
// the layout of index/format.h, never through the page pool, so nothing is written and no damage
// can make the scan read outside a page, loop or grow past the file's size.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "schema/findings.h"
#include "schema/table_files.h"

namespace schema {

struct CatalogEntry {
    std::string name;
    int tag = 0;  // the low 16 bits of the entry's value, signed
    std::vector<std::string> fields;
    std::uint32_t page = 0;
    int slot = 0;
};

// A data key: the record position it names, where it lies and a hash of its bytes.
struct DataKey {
    std::uint32_t position;
    std::uint32_t page;
    std::int16_t slot;
    std::uint64_t hash;
};

// A data key kept whole, with the record position it names.
struct SampleKey {
    std::uint32_t position;
    std::vector<std::uint8_t> key;
};

struct LevelStats {
    std::uint64_t pages = 0;
    std::uint64_t used_bytes = 0;  // page headers, slots and key bytes
    std::uint64_t slots = 0;
};

struct IndexScan {
    bool readable = false;  // the header could be read and its page size allows a scan
    std::int16_t page_size = 0;
    std::uint32_t root = 0;
    std::uint32_t first_leaf = 0;
    std::uint64_t file_size = 0;
    std::uint64_t page_count = 0;    // whole pages in the file, page 0 included
    int height = 0;                  // levels from the root to the deepest leaf; 0 for an empty tree
    std::vector<LevelStats> levels;  // [0] is the root's level
    std::uint64_t leaf_pages = 0;
    std::uint64_t branch_pages = 0;
    std::uint64_t unreachable_pages = 0;
    std::uint64_t entries = 0;
    std::vector<CatalogEntry> catalog;
    std::array<std::vector<DataKey>, 256> keys;  // data keys by their first byte
    // What the leaf chain holds on leaves that the walk from the root did not reach (a damaged
    // tree), left out of everything above: catalogue entries and the record positions of data
    // keys, for the readers that take every clue (salvage, schema inference).
    std::vector<CatalogEntry> chain_catalog;
    std::vector<std::uint32_t> chain_positions;
    // Set before the scan: how many keys of each first byte to keep whole, the first in key order,
    // and whether `keys` and `chain_positions` are kept (false: only counted in `entries`).
    std::size_t samples_per_tag = 0;
    bool keep_keys = true;
    // Set before the scan, or null: only keys that name these record positions (ascending) are
    // kept as samples, those of the leaf chain past a broken root too, for a reader that wants the
    // keys of a few records whole.
    const std::vector<std::uint32_t>* sample_positions = nullptr;
    std::array<std::vector<SampleKey>, 256> samples;
    // Set before the scan: read only the pages that the catalogue and the samples need, for a
    // reader that wants nothing else (the schema inference). The walk from the root then passes
    // over every subtree that can hold neither a catalogue entry nor a key of an index the
    // catalogue names whose samples are still wanted, and stops when none is; the leaf chain and
    // the pages no walk reached are not looked at, nor are `entries`, `levels`, `keys` and the
    // page counts of the whole tree. The pages it reads are checked as in a whole scan.
    // `bounded_whole` says afterwards whether it is the whole scan's catalogue and samples for a
    // sound file: false when the tree is empty or its root names no page (then scan it whole).
    bool bounded = false;
    bool bounded_whole = false;
};

// Scans the open index file, logging every finding under Part::index_file (the catalogue's under
// Part::catalogue). A page size above the engine's 512 bytes is reported (the table layer refuses
// such a file) and the file is still scanned.
void scan_index(ReadOnlyFile& file, FindingLog& log, IndexScan& out);

// FNV-1a over key bytes, as DataKey::hash holds it.
std::uint64_t key_hash(const std::uint8_t* key, std::size_t length);

}  // namespace schema
