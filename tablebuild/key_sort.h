// The keys of a table being built: collected record by record for every tree index, then sorted
// together with the catalogue entries into the one order of the index file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tablebuild/field_values.h"
#include "tablebuild/schema.h"
#include "tablebuild/tree_writer.h"

namespace tablebuild {

class KeyCollector {
public:
    // Starts over for `schema` (which must outlive the collector) and keys of at most `max_key`
    // bytes; page_size only names the page in messages.
    void start(const Schema& schema, int max_key, int page_size);
    // Adds the keys of the record at `position` with parsed `values` (in schema order). A key
    // longer than the page takes takes back the record's other keys: gives "" or a message.
    std::string add(const std::vector<Value>& values, std::int32_t position);
    // Data keys of every index so far.
    std::uint64_t key_count() const;
    // Sorts everything and gives the entries in the index file's order (catalogue entries first),
    // pointing into the collector. Gives "" or a message.
    std::string sorted(std::vector<TreeEntryRef>& out);
    void clear();

private:
    struct Entry {
        std::uint64_t offset;  // into the arena
        std::int32_t position;
        std::int16_t length;
    };
    struct Run {
        std::uint8_t first = 0;  // the byte that begins every key of the run
        std::vector<int> field_numbers;
        std::vector<std::uint8_t> arena;
        std::vector<Entry> entries;
        std::string name;  // of the index, for messages
    };
    static void sort_run(Run& run);

    const Schema* schema_ = nullptr;
    int max_key_ = 0;
    int page_size_ = 0;
    std::vector<Run> indexes_;  // the tree indexes (tag not 0)
    Run catalog_;
};

}  // namespace tablebuild
