// Shared pieces of the engine tests: a fixture with the engine started on a scratch drive C:,
// the bytes of the two-entry example file, and small builders of index files.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "index/btree_steps.h"
#include "index/format.h"
#include "index_builder.h"
#include "tablebuild/tree_writer.h"
#include "test_support.h"

namespace index_support {

// Header page bytes: page size, root, first leaf and the reserved words, check word computed.
inline std::vector<std::uint8_t> header_page(std::int16_t page_size, std::uint32_t root, std::uint32_t first_leaf,
                                             std::uint32_t r6 = 0, std::uint32_t r14 = 0, std::uint32_t r18 = 0,
                                             std::uint16_t r22 = 0) {
    std::vector<std::uint8_t> page(static_cast<std::size_t>(page_size < 26 ? 26 : page_size), 0);
    store_i16(&page[0], page_size);
    store_u32(&page[2], root);
    store_u32(&page[6], r6);
    store_u32(&page[10], first_leaf);
    store_u32(&page[14], r14);
    store_u32(&page[18], r18);
    store_u16(&page[22], r22);
    std::uint16_t x = 0;
    for (int i = 0; i < 12; ++i) x = static_cast<std::uint16_t>(x ^ load_u16(&page[2 * static_cast<std::size_t>(i)]));
    store_u16(&page[24], x);
    return page;
}

// The two-entry example: page size 512, one leaf (page 1) with the keys 41 42 43 (position 42)
// and 58 59 (position 256) right behind the slot array.
inline std::vector<std::uint8_t> worked_example() {
    std::vector<std::uint8_t> file = header_page(512, 1, 1);
    file.resize(1024, 0);
    const std::uint8_t leaf[] = {0xFF, 0xFF, 0xFF, 0xFF, 0,    0,    0,    0,    0,    0,    0,    0,
                                 0x02, 0x00, 0x00, 0x00, 0x20, 0x00, 0x03, 0x00, 0x2A, 0x00, 0x00, 0x00,  // slot 0
                                 0x23, 0x00, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00,                          // slot 1
                                 0x41, 0x42, 0x43, 0x58, 0x59};
    std::memcpy(&file[512], leaf, sizeof leaf);
    return file;
}

using index_builder::Entries;

inline std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// ---- Hand-made pages ------------------------------------------------------------------------------
// Pages are built byte by byte here, independently of the engine and the writer, so that tests can
// make exactly the shape (or the damage) they need.

struct LeafEntry {
    std::vector<std::uint8_t> key;
    std::int32_t position;
};
struct Separator {
    std::vector<std::uint8_t> key;
    std::int32_t position;
    std::uint32_t child;
};

// A leaf page with the keys right behind the slot array.
inline std::vector<std::uint8_t> leaf_page(int page_size, const std::vector<LeafEntry>& entries, std::uint32_t prev = 0,
                                           std::uint32_t next = 0) {
    std::vector<std::uint8_t> page(static_cast<std::size_t>(page_size), 0);
    store_u32(&page[0], 0xFFFFFFFFu);
    store_u32(&page[4], prev);
    store_u32(&page[8], next);
    store_i16(&page[12], static_cast<std::int16_t>(entries.size()));
    std::size_t key_at = 16 + 8 * entries.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::uint8_t* slot = &page[16 + 8 * i];
        store_u16(slot, static_cast<std::uint16_t>(key_at));
        store_i16(slot + 2, static_cast<std::int16_t>(entries[i].key.size()));
        store_i32(slot + 4, entries[i].position);
        std::memcpy(&page[key_at], entries[i].key.data(), entries[i].key.size());
        key_at += entries[i].key.size();
    }
    return page;
}

// A branch page; `count` -2 means: the number of separators.
inline std::vector<std::uint8_t> branch_page(int page_size, std::uint32_t leftmost, const std::vector<Separator>& seps,
                                             std::int16_t count = -2) {
    std::vector<std::uint8_t> page(static_cast<std::size_t>(page_size), 0);
    store_u32(&page[0], leftmost);
    store_i16(&page[12], count == -2 ? static_cast<std::int16_t>(seps.size()) : count);
    std::size_t key_at = 16 + 12 * seps.size();
    for (std::size_t i = 0; i < seps.size(); ++i) {
        std::uint8_t* slot = &page[16 + 12 * i];
        store_u16(slot, static_cast<std::uint16_t>(key_at));
        store_i16(slot + 2, static_cast<std::int16_t>(seps[i].key.size()));
        store_i32(slot + 4, seps[i].position);
        store_u32(slot + 8, seps[i].child);
        std::memcpy(&page[key_at], seps[i].key.data(), seps[i].key.size());
        key_at += seps[i].key.size();
    }
    return page;
}

// A whole file: the header page (root, first leaf) followed by the given tree pages 1, 2, ...
inline std::vector<std::uint8_t> tree_file(int page_size, std::uint32_t root, std::uint32_t first_leaf,
                                           const std::vector<std::vector<std::uint8_t>>& pages) {
    std::vector<std::uint8_t> file = header_page(static_cast<std::int16_t>(page_size), root, first_leaf);
    for (const auto& p : pages) file.insert(file.end(), p.begin(), p.end());
    return file;
}

// The engine started with 5 buffers of 512 bytes on a scratch drive C:; stopped again at the end,
// before the leak checks.
class EngineTest : public testing_support::PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        ASSERT_EQ(bt_init(5, 512), RES_OK);
    }
    void TearDown() override {
        plat_fault_clear();
        if (bt_page_size() != 0) bt_shutdown();
        PlatformTest::TearDown();
    }

    // Writes an index file NAME in the scratch directory with the tree writer.
    void build(const std::string& name, const Entries& entries, const tablebuild::TreeShape& shape = {}) {
        ASSERT_EQ(index_builder::write_index(dir / name, entries, shape), "");
    }
    static std::string dos(const std::string& name) { return "C:\\" + name; }
    TreeHandle* open(const std::string& name, KeyCompare compare = nullptr) {
        return bt_open(dos(name).c_str(), compare);
    }
};

}  // namespace index_support
