// The one way the tests write an index file from entries of their own: an entry list that owns its
// keys, written by the tree writer in the order given or sorted under a key comparison.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "index/btree.h"
#include "tablebuild/tree_writer.h"

namespace index_builder {

// An entry list that owns its keys.
struct Entries {
    std::vector<std::vector<std::uint8_t>> keys;
    std::vector<std::int32_t> positions;

    void add(const std::string& key, std::int32_t position) {
        keys.emplace_back(key.begin(), key.end());
        positions.push_back(position);
    }
    void add(const std::vector<std::uint8_t>& key, std::int32_t position) {
        keys.push_back(key);
        positions.push_back(position);
    }
    std::vector<tablebuild::TreeEntryRef> refs() const {
        std::vector<tablebuild::TreeEntryRef> out;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            out.push_back({keys[i].data(), static_cast<std::int16_t>(keys[i].size()), positions[i]});
        }
        return out;
    }
};

// Writes `entries` into the index file `path` with the tree writer: in the order given or, with
// `compare`, sorted by key under it and then by position. Gives "" or the writer's message.
inline std::string write_index(const std::filesystem::path& path, const Entries& entries,
                               const tablebuild::TreeShape& shape = {}, KeyCompare compare = nullptr) {
    std::vector<tablebuild::TreeEntryRef> refs = entries.refs();
    if (compare != nullptr) {
        std::stable_sort(refs.begin(), refs.end(),
                         [compare](const tablebuild::TreeEntryRef& a, const tablebuild::TreeEntryRef& b) {
                             const int c = compare(a.key, a.length, b.key, b.length);
                             return c != 0 ? c < 0 : a.position < b.position;
                         });
    }
    return tablebuild::write_tree(path.string(), refs, shape);
}

}  // namespace index_builder
