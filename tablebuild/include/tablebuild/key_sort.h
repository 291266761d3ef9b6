// The keys of a table being built: collected record by record for every tree index, then given
// to the tree writer together with the catalogue entries in the one order of the index file.
//
// Memory is bounded: when the keys held pass a quarter of the budget, they are sorted and written
// out as one sorted run to a scratch file beside the table, on a thread of their own while the
// next keys are collected, and at the end the runs are merged. A table whose keys fit the budget
// is sorted in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/files.h"
#include "schema/field_values.h"
#include "schema/schema.h"
#include "tablebuild/tree_writer.h"

namespace tablebuild {

class KeyCollector {
public:
    KeyCollector();
    ~KeyCollector();

    // Starts over for `schema` (which must outlive the collector) and keys of at most `max_key`
    // bytes (page_size only names the page in messages), holding at most about `memory` bytes
    // of keys before a run goes to a scratch file in `spill_dir`.
    void start(const schema::Schema& schema, int max_key, int page_size, std::size_t memory,
               const std::string& spill_dir);
    // Adds the keys of the record at `position` with parsed `values` (in schema order). A key
    // longer than the page takes takes back the record's other keys: gives "" or a message.
    std::string add(const std::vector<schema::Value>& values, std::int32_t position);
    // Data keys of every index so far.
    std::uint64_t key_count() const { return key_count_; }
    // Sorts what is held and gives a source of every entry in the index file's order (catalogue
    // entries first); it reads from the collector, which must outlive it. Gives "" or a message.
    std::string sorted(std::unique_ptr<EntrySource>& out);
    // Drops the runs of every index, the catalogue entries and the spill files.
    void clear();

    // A key's entry: its position and where its bytes lie in the run's arena, which holds each
    // key as a 16-bit length followed by the key bytes.
    struct Entry {
        std::uint64_t prefix;  // the key's bytes after its first, folded as keys compare, big-endian, zero-padded
        std::uint32_t offset;  // into the arena, of the length
        std::int32_t position;
    };
    struct Run {
        std::uint8_t first = 0;  // the byte that begins every key of the run
        bool bytewise = false;   // keys beginning with this byte compare without folding
        std::vector<int> field_numbers;
        std::vector<std::uint8_t> arena;
        std::vector<Entry> entries;
        std::string name;  // of the index, for messages
    };
    // What one run in a scratch file holds of each index (in the order of indexes_ sorted).
    struct Spill {
        std::unique_ptr<host::SpillFile> file;
        std::vector<std::uint64_t> counts;
    };

private:
    std::size_t used() const;
    // Hands the keys held to the writer, which sorts them and writes them to a new scratch file
    // on a thread of its own while the next keys are collected.
    std::string spill();
    void finish_writing();

    const schema::Schema* schema_ = nullptr;
    int max_key_ = 0;
    int page_size_ = 0;
    std::size_t memory_ = 0;
    std::string spill_dir_;
    std::uint64_t key_count_ = 0;
    std::vector<Run> indexes_;  // the tree indexes (tag not 0)
    Run catalog_;
    std::vector<Spill> spills_;
    std::vector<Run> writing_;  // the keys the writer sorts and writes out
    std::thread writer_;
    std::string writer_error_;  // what the writer could not do
};

}  // namespace tablebuild
