// The builder's tree writer (tablebuild/tree_writer.h): the example file byte for byte, trees of
// one to four levels that the engine walks and searches in order, key placement, reserved words,
// links between the pages of a level, and the inputs it refuses.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>

#include "index_support.h"

using index_support::EngineTest;
using index_support::Entries;
using index_support::worked_example;
using tablebuild::KeyPlacement;
using tablebuild::TreeShape;

namespace {

// Gives the tests two views of a written index file. levels() follows child links page by page
// with the page primitives, while expect_tree_holds() goes through the cursor and search calls a
// reader would use. The usual path is to fill Entries in ascending order, build() the file from a
// TreeShape, then either open() it in the engine or read its raw bytes with dir.read().
// expect_tree_holds() needs a handle whose cursor has not moved yet, because its first bt_next
// must deliver entry 0.
class TreeWriter : public EngineTest {
protected:
    // The number of levels, counted down the leftmost edge with the page primitives.
    int levels(TreeHandle* h) {
        // The loop counts a page before reading its leftmost word, and a leaf holds kLeafMark
        // there, so the leaf level is included: a root that is itself a leaf gives 1. The cap of
        // 10 turns a cycle of links into -1 instead of an endless loop.
        std::uint32_t page = index_format::header_root(h->file->header);
        int n = 0;
        while (page != index_format::kLeafMark) {
            ++n;
            if (bt_read_leftmost(h, page, &page) != RES_OK || n > 10) return -1;
        }
        return n;
    }

    // Walks the whole tree with bt_next and searches for every entry; both must give the
    // entries in their order.
    void expect_tree_holds(TreeHandle* h, const Entries& e) {
        std::int32_t pos = 0;
        for (std::size_t i = 0; i < e.keys.size(); ++i) {
            ASSERT_EQ(bt_next(h, &pos), RES_OK) << "entry " << i;
            EXPECT_EQ(pos, e.positions[i]);
            std::int16_t length = -1;
            ASSERT_EQ(bt_key_length(h, &length), RES_OK);
            std::vector<std::uint8_t> key(static_cast<std::size_t>(length));
            // An empty key is legal, but an empty vector's data() may be null, so bt_key is called
            // only when there are bytes to fetch.
            if (length > 0) {
                ASSERT_EQ(bt_key(h, key.data(), length), RES_OK);
            }
            EXPECT_EQ(key, e.keys[i]);
        }
        // One more step must report the end, which catches a tree holding extra entries after the
        // expected ones.
        EXPECT_EQ(bt_next(h, &pos), RES_END);
        for (std::size_t i = 0; i < e.keys.size(); ++i) {
            // For an entry at position 0 the answer is certain, since the pair (key, 0) is exactly
            // where the search lands. Entries at other positions are covered by the walk above
            // only.
            if (e.positions[i] != 0) continue;  // a search lands on position 0 and more
            EXPECT_EQ(bt_search(h, e.keys[i].data(), static_cast<std::int16_t>(e.keys[i].size()), &pos), RES_FOUND);
            EXPECT_EQ(pos, 0);
        }
    }
};

TEST_F(TreeWriter, WritesTheExampleFile) {
    Entries e;
    e.add("ABC", 42);
    e.add("XY", 256);
    TreeShape shape;
    // The comparison below covers the whole file, key offsets included, and a default TreeShape
    // packs the keys against the end of the page instead.
    shape.placement = KeyPlacement::behind_slots;
    build("EX.IDX", e, shape);
    EXPECT_EQ(dir.read("EX.IDX"), worked_example());
    char cwd[64];
    EXPECT_EQ(plat_current_dir(26, cwd, sizeof cwd), -1) << "the borrowed drive is given back";
}

TEST_F(TreeWriter, BuildsOneToFourLevels) {
    struct Case {
        int entries, leaf_capacity, branch_capacity, want_levels;
        KeyPlacement placement;
        std::int16_t page_size;
    };
    // Expected levels follow from the capacities, where a branch with n slots has n + 1 children.
    // 5 entries at 1/1 give 5 leaves, then 3, 2 and 1 branch pages: 4 levels. 30 entries at 3/2
    // give 10 leaves, then 4, 2 and 1. Capacity 0 leaves the limit to the page size: with 6-byte
    // keys a 512-byte page has 496 bytes for 35 leaf entries of 14 bytes or 27 branch slots of 18,
    // so 2000 entries need 58 leaves, 3 branches and a root.
    const Case cases[] = {
        {1, 1, 1, 1, KeyPlacement::packed_end, 512},    {2, 1, 1, 2, KeyPlacement::behind_slots, 512},
        {4, 1, 1, 3, KeyPlacement::packed_end, 512},    {8, 1, 1, 4, KeyPlacement::behind_slots, 512},
        {5, 1, 1, 4, KeyPlacement::packed_end, 64},     {30, 3, 2, 4, KeyPlacement::packed_end, 128},
        {2000, 0, 0, 3, KeyPlacement::packed_end, 512}, {2000, 0, 0, 4, KeyPlacement::behind_slots, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.entries << " entries, " << c.leaf_capacity << "/" << c.branch_capacity);
        Entries e;
        for (int i = 0; i < c.entries; ++i) {
            char key[16];
            // Zero padding makes text order equal numeric order, so the entries are added already
            // sorted.
            std::snprintf(key, sizeof key, "K%05d", i);
            // Every third entry gets position 0 so that expect_tree_holds() also searches for it;
            // the others keep distinct positions for the walk.
            e.add(key, i % 3 == 0 ? 0 : i);
        }
        TreeShape shape;
        shape.page_size = c.page_size;
        shape.leaf_capacity = c.leaf_capacity;
        shape.branch_capacity = c.branch_capacity;
        shape.placement = c.placement;
        build("T.IDX", e, shape);
        TreeHandle* h = open("T.IDX");
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(levels(h), c.want_levels);
        expect_tree_holds(h, e);
        EXPECT_EQ(bt_close(h), RES_OK);
    }
}

TEST_F(TreeWriter, EmptyListGivesAnEmptyTree) {
    build("E.IDX", Entries{});
    const auto file = dir.read("E.IDX");
    // An empty tree is the header page alone, and 0 in both the root and first-leaf fields says
    // that there are no pages to follow.
    ASSERT_EQ(file.size(), 512u);
    EXPECT_EQ(index_format::header_root(file.data()), 0u);
    EXPECT_EQ(index_format::header_first_leaf(file.data()), 0u);
    TreeHandle* h = open("E.IDX");
    ASSERT_NE(h, nullptr);
    std::int32_t pos = 0;
    EXPECT_EQ(bt_next(h, &pos), RES_END);
    EXPECT_EQ(bt_close(h), RES_OK);
}

TEST_F(TreeWriter, PlacesKeysAndReservedWordsAsAsked) {
    Entries e;
    e.add("AAAA", 1);
    e.add("BB", 2);
    e.add("CCC", 3);
    TreeShape shape;
    shape.page_size = 128;
    shape.leaf_capacity = 2;
    // Every byte of the reserved values is different, so a swapped field or a wrong byte order
    // cannot pass unnoticed.
    shape.header_reserved[0] = 0x01020304;
    shape.header_reserved[1] = 0x05060708;
    shape.header_reserved[2] = 0x090A0B0C;
    shape.header_reserved16 = 0x0D0E;
    shape.page_reserved = 0xBEEF;
    build("P.IDX", e, shape);
    const auto f = dir.read("P.IDX");
    // Three entries at two per leaf make two leaves; with the header as page 0, the leaves are
    // pages 1 and 2 and the root, written after them, is page 3.
    ASSERT_EQ(f.size(), 4u * 128);
    const std::uint8_t* head = f.data();
    // The three reserved 32-bit words are not adjacent: the first is at offset 6, the other two at
    // 14 and 18, followed by the 16-bit word at 22.
    EXPECT_EQ(load_u32(head + 6), 0x01020304u);
    EXPECT_EQ(load_u32(head + 14), 0x05060708u);
    EXPECT_EQ(load_u32(head + 18), 0x090A0B0Cu);
    EXPECT_EQ(load_u16(head + 22), 0x0D0E);
    EXPECT_EQ(index_format::header_root(head), 3u);
    EXPECT_EQ(index_format::header_first_leaf(head), 1u);
    // Leaf 1: keys packed from the end of the page down.
    const std::uint8_t* leaf1 = f.data() + 128;
    // The last argument is the slot size, 8 bytes in a leaf and 12 in a branch. "AAAA" takes the
    // last four bytes (offset 124) and "BB" the two before it (122), so reading upwards from 122
    // gives "BBAAAA".
    EXPECT_EQ(index_format::slot_key_offset(leaf1, 0, 8), 128 - 4);
    EXPECT_EQ(index_format::slot_key_offset(leaf1, 1, 8), 128 - 6);
    EXPECT_EQ(std::memcmp(leaf1 + 122, "BBAAAA", 6), 0);
    // Links along each level, and the reserved word of every page.
    const std::uint8_t* leaf2 = f.data() + 256;
    const std::uint8_t* root = f.data() + 384;
    EXPECT_EQ(index_format::page_prev(leaf1), 0u);
    EXPECT_EQ(index_format::page_next(leaf1), 2u);
    EXPECT_EQ(index_format::page_prev(leaf2), 1u);
    EXPECT_EQ(index_format::page_next(leaf2), 0u);
    for (const std::uint8_t* p : {leaf1, leaf2, root}) EXPECT_EQ(index_format::page_reserved(p), 0xBEEF);
    // The root's one separator is a copy of the first entry of leaf 2.
    EXPECT_EQ(index_format::page_leftmost(root), 1u);
    // Two children need only one separator: leaf 1 hangs off the leftmost link, and slot 0 carries
    // leaf 2 with the pair ("CCC", 3).
    ASSERT_EQ(index_format::page_count(root), 1);
    EXPECT_EQ(index_format::slot_child(root, 0), 2u);
    EXPECT_EQ(index_format::slot_position(root, 0, 12), 3);
    EXPECT_EQ(index_format::slot_key_length(root, 0, 12), 3);
    EXPECT_EQ(std::memcmp(root + index_format::slot_key_offset(root, 0, 12), "CCC", 3), 0);
    // The engine keeps the reserved words through a close.
    TreeHandle* h = open("P.IDX");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(bt_close(h), RES_OK);
    EXPECT_EQ(dir.read("P.IDX"), f);
}

TEST_F(TreeWriter, FillLeavesRoomInEveryPage) {
    Entries e;
    for (int i = 0; i < 300; ++i) e.add(std::string(1, static_cast<char>('A' + i % 26)) + std::to_string(1000 + i), i);
    // Sorted under the default order: by the letter, then the number.
    std::vector<std::size_t> order(e.keys.size());
    // Sorting indices rather than keys keeps each key with its position, as the two live in
    // separate vectors.
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Each key is one capital letter and four digits, so plain byte order is enough here: A1000,
    // A1026 and so on come before B1001.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return e.keys[a] < e.keys[b]; });
    Entries sorted;
    for (std::size_t i : order) sorted.add(e.keys[i], e.positions[i]);
    TreeShape shape;
    shape.fill_percent = 50;
    build("F.IDX", sorted, shape);
    const auto f = dir.read("F.IDX");
    TreeHandle* h = open("F.IDX");
    ASSERT_NE(h, nullptr);
    // The leaf chain is followed in the raw bytes; page 0 is the header, so a next link of 0 marks
    // the last leaf.
    for (std::uint32_t p = index_format::header_first_leaf(f.data()); p != 0;) {
        const std::uint8_t* leaf = f.data() + 512 * p;
        // Each entry costs an 8-byte slot and a 5-byte key. Half of the 496 usable bytes is 248,
        // so a leaf may hold at most 19 entries (247 bytes).
        EXPECT_LE(16 + index_format::page_count(leaf) * (8 + 5), 16 + (512 - 16) / 2);
        p = index_format::page_next(leaf);
    }
    expect_tree_holds(h, sorted);
    EXPECT_EQ(bt_close(h), RES_OK);
}

TEST_F(TreeWriter, LargeTreesWalkInOrder) {
    Entries e;
    const int n = 100000;
    e.keys.reserve(n);
    for (int i = 0; i < n; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "%07d", i);
        e.add(key, i);
    }
    build("L.IDX", e);
    TreeHandle* h = open("L.IDX");
    ASSERT_NE(h, nullptr);
    std::int32_t pos = 0;
    int seen = 0;
    // The loop stops on any result other than RES_OK, so an early error shows up as a short count
    // in the check after it.
    while (bt_next(h, &pos) == RES_OK) {
        ASSERT_EQ(pos, seen);
        ++seen;
    }
    EXPECT_EQ(seen, n);
    EXPECT_EQ(bt_search(h, reinterpret_cast<const std::uint8_t*>("0054321"), 7, &pos), RES_FOUND);
    EXPECT_EQ(pos, 54321);
    // "00543215" extends "0054321" and therefore sorts after it but before "0054322", so the
    // search must land on the next entry, 54322.
    EXPECT_EQ(bt_search(h, reinterpret_cast<const std::uint8_t*>("00543215"), 8, &pos), RES_GREATER);
    EXPECT_EQ(pos, 54322);
    EXPECT_EQ(bt_close(h), RES_OK);
}

TEST_F(TreeWriter, RefusesWhatItCannotWrite) {
    Entries one;
    one.add("A", 1);
    Entries long_keys;
    long_keys.add(std::string(20, 'A'), 1);
    long_keys.add(std::string(20, 'B'), 2);
    struct Case {
        const char* why;
        Entries entries;
        std::int16_t page_size;
        int fill;
    };
    // The header's check word ends at byte 26, so 25 is one byte short. On a 46-byte page 30 bytes
    // remain after the page header: a 20-byte key fits with a leaf slot (28) but not with a branch
    // slot (32), and two such keys need two leaves and hence a branch.
    const Case cases[] = {
        {"page too small for the header", one, 25, 100},
        {"fill of 0", one, 512, 0},
        {"keys that fit a leaf but not a branch page", long_keys, 46, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TreeShape shape;
        shape.page_size = c.page_size;
        shape.fill_percent = c.fill;
        EXPECT_NE(index_builder::write_index(dir / "BAD.IDX", c.entries, shape), "");
    }
    EXPECT_NE(index_builder::write_index(dir / "no-such-dir" / "X.IDX", one, TreeShape{}), "");
}

// ---- Property: the format's invariants ----------------------------------------------------------

// Reads a written file byte by byte, apart from the engine, and checks the shape every reader
// relies on: the header and its check word; slots and keys inside their page; pairs strictly
// ascending in every page; every entry under a branch slot within its separators; every path from
// the root ending at a leaf; one leaf chain, linked both ways, holding every entry once and in order.
class TreeInvariants {
public:
    // Only a reference to the file is kept, so the caller's vector must outlive this object.
    TreeInvariants(const std::vector<std::uint8_t>& file, int page_size) : file_(file), p_(page_size) {}

    struct Pair {
        std::vector<std::uint8_t> key;
        std::int32_t position;
    };

    // The entries in chain order; gtest failures for every broken invariant.
    std::vector<Pair> check() {
        std::vector<Pair> chain;
        EXPECT_EQ(file_.size() % static_cast<std::size_t>(p_), 0u);
        EXPECT_EQ(load_i16(file_.data()), p_);
        std::uint16_t x = 0;
        // The check word at offset 24 is the XOR of the twelve 16-bit words before it.
        for (int i = 0; i < 12; ++i) x = static_cast<std::uint16_t>(x ^ load_u16(file_.data() + 2 * i));
        EXPECT_EQ(load_u16(file_.data() + 24), x);
        const std::uint32_t root = index_format::header_root(file_.data());
        const std::uint32_t first = index_format::header_first_leaf(file_.data());
        if (root == 0) return chain;
        std::vector<std::uint32_t> leaves;
        // A failed ASSERT in walk() only returns from that call, so the list of leaves can be
        // short or empty afterwards.
        walk(root, nullptr, nullptr, 0, &leaves);
        EXPECT_FALSE(leaves.empty());
        if (leaves.empty()) return chain;
        EXPECT_EQ(first, leaves.front());
        std::uint32_t prev = 0;
        std::size_t i = 0;
        // The bound lets one step past the known leaves through, so that a chain that is too long
        // or circular is reported and then left. A chain that is too short is caught by comparing
        // i with the leaf count afterwards.
        for (std::uint32_t leaf = first; leaf != 0 && i <= leaves.size(); ++i) {
            EXPECT_LT(i, leaves.size());
            if (i >= leaves.size()) break;
            EXPECT_EQ(leaf, leaves[i]) << "the chain follows the tree's leaves left to right";
            const std::uint8_t* pg = page(leaf);
            EXPECT_EQ(index_format::page_prev(pg), prev);
            for (int s = 0; s < index_format::page_count(pg); ++s)
                chain.push_back(pair(pg, s, index_format::kLeafSlotBytes));
            prev = leaf;
            leaf = index_format::page_next(pg);
        }
        EXPECT_EQ(i, leaves.size());
        // Pages were checked one at a time in walk(); this also covers the step from one leaf to
        // the next, and being strict it rejects duplicates.
        for (std::size_t k = 1; k < chain.size(); ++k) EXPECT_LT(cmp(chain[k - 1], chain[k]), 0);
        return chain;
    }

private:
    const std::uint8_t* page(std::uint32_t n) const { return file_.data() + static_cast<std::size_t>(n) * p_; }

    Pair pair(const std::uint8_t* pg, int s, int bytes) const {
        const std::uint16_t off = index_format::slot_key_offset(pg, s, bytes);
        const std::int16_t len = index_format::slot_key_length(pg, s, bytes);
        return {std::vector<std::uint8_t>(pg + off, pg + off + len), index_format::slot_position(pg, s, bytes)};
    }

    static int cmp(const Pair& a, const Pair& b) {
        const int c = bt_default_compare(a.key.data(), static_cast<std::int16_t>(a.key.size()), b.key.data(),
                                         static_cast<std::int16_t>(b.key.size()));
        if (c != 0) return c;
        // Equal keys are ordered by position, compared rather than subtracted so that far-apart
        // values cannot overflow.
        return a.position < b.position ? -1 : (a.position > b.position ? 1 : 0);
    }

    // Checks page n and everything under it against the bounds [lo, hi) (null: unbounded).
    void walk(std::uint32_t n, const Pair* lo, const Pair* hi, int depth, std::vector<std::uint32_t>* leaves) {
        // Page 0 is the header and can never be a child. This and the next three checks come
        // before the page is read: they keep the access inside the file and end the recursion on
        // circular links.
        ASSERT_GT(n, 0u);
        ASSERT_LT(static_cast<std::size_t>(n) * p_ + p_, file_.size() + 1) << "page " << n << " lies in the file";
        ASSERT_LT(depth, 40);
        ASSERT_TRUE(seen_.insert(n).second) << "page " << n << " reached twice";
        const std::uint8_t* pg = page(n);
        const bool leaf = index_format::page_is_leaf(pg);
        const int bytes = leaf ? index_format::kLeafSlotBytes : index_format::kBranchSlotBytes;
        const int count = index_format::page_count(pg);
        if (leaf) {
            ASSERT_GE(count, 1) << "a leaf of a non-empty tree holds an entry";
        } else {
            // A branch without separators may store 0 or -1. Either way the slot loops do not run
            // and only the leftmost child is visited.
            ASSERT_TRUE(count >= 0 || count == -1);
        }
        ASSERT_LE(index_format::kPageHeaderBytes + (count < 0 ? 0 : count) * bytes, p_);
        std::vector<Pair> pairs;
        for (int s = 0; s < count; ++s) {
            const int off = index_format::slot_key_offset(pg, s, bytes);
            const int len = index_format::slot_key_length(pg, s, bytes);
            // Length and end are checked before pair() copies the bytes, since the copy relies on
            // both.
            ASSERT_GE(len, 0);
            ASSERT_LE(off + len, p_);
            pairs.push_back(pair(pg, s, bytes));
            const auto& here = pairs.back();
            if (s > 0) {
                EXPECT_LT(cmp(pairs[pairs.size() - 2], here), 0) << "page " << n << " slot " << s;
            }
            // The lower bound is inclusive because a separator is a copy of the first entry on its
            // right; the upper bound is exclusive for the same reason.
            if (lo != nullptr) {
                EXPECT_GE(cmp(here, *lo), 0) << "page " << n;
            }
            if (hi != nullptr) {
                EXPECT_LT(cmp(here, *hi), 0) << "page " << n;
            }
        }
        if (leaf) {
            leaves->push_back(n);
            return;
        }
        // The bounds passed down point into pairs, which is complete by now and stays unchanged
        // until the recursive calls return.
        walk(index_format::page_leftmost(pg), lo, pairs.empty() ? hi : &pairs[0], depth + 1, leaves);
        for (int s = 0; s < count; ++s) {
            // With separators s0 and s1, slot 0 covers [s0, s1) and slot 1 covers [s1, hi): the
            // last child inherits the bound of its parent.
            const Pair* next = s + 1 < count ? &pairs[static_cast<std::size_t>(s) + 1] : hi;
            walk(index_format::slot_child(pg, s), &pairs[static_cast<std::size_t>(s)], next, depth + 1, leaves);
        }
    }

    const std::vector<std::uint8_t>& file_;
    const int p_;
    // Pages already visited. It is not cleared, so one object can check its file only once.
    std::set<std::uint32_t> seen_;
};

TEST_F(TreeWriter, WritesTreesThatKeepTheFormatInvariants) {
    // A fixed seed and plain remainders make all 120 rounds the same on every run.
    std::mt19937 rng(1234);
    for (int round = 0; round < 120; ++round) {
        std::vector<std::pair<std::string, std::int32_t>> list;
        const int n = static_cast<int>(rng() % 400);
        for (int i = 0; i < n; ++i) {
            std::string key(rng() % 6, 'a');
            // Few different characters and lengths of 0 to 5 make equal keys common, so the
            // position often has to decide the order.
            for (char& c : key) c = "aAbB_z\x01"[rng() % 7];
            list.emplace_back(key, static_cast<std::int32_t>(rng() % 7) - 3);
        }
        const auto less = [](const auto& a, const auto& b) {
            const int c = bt_default_compare(
                reinterpret_cast<const std::uint8_t*>(a.first.data()), static_cast<std::int16_t>(a.first.size()),
                reinterpret_cast<const std::uint8_t*>(b.first.data()), static_cast<std::int16_t>(b.first.size()));
            return c != 0 ? c < 0 : a.second < b.second;
        };
        std::sort(list.begin(), list.end(), less);
        // Two entries count as the same when neither sorts before the other, so the comparison
        // function decides and not the raw bytes. unique() only looks at neighbours, hence the
        // sort first.
        list.erase(std::unique(list.begin(), list.end(),
                               [&](const auto& a, const auto& b) { return !less(a, b) && !less(b, a); }),
                   list.end());
        Entries e;
        for (const auto& [k, pos] : list) e.add(k, pos);
        TreeShape shape;
        const std::int16_t sizes[] = {26, 48, 64, 100, 512};
        shape.page_size = sizes[rng() % 5];
        // Capacities can come out as 0, which leaves the limit to the page size, while the fill
        // stays within 1 to 100 because 0 is refused.
        shape.leaf_capacity = static_cast<int>(rng() % 5);
        shape.branch_capacity = static_cast<int>(rng() % 4);
        shape.fill_percent = 1 + static_cast<int>(rng() % 100);
        shape.placement = rng() % 2 ? KeyPlacement::packed_end : KeyPlacement::behind_slots;
        SCOPED_TRACE(testing::Message() << "round " << round << ": " << list.size() << " entries, page "
                                        << shape.page_size << ", " << shape.leaf_capacity << "/"
                                        << shape.branch_capacity << ", fill " << shape.fill_percent);
        const std::string message = index_builder::write_index(dir / "I.IDX", e, shape);
        // After the 16-byte page header 10 bytes remain: room for one leaf slot and a short key,
        // but not for a 12-byte branch slot. A second entry would need a second leaf and so a
        // branch.
        if (shape.page_size == 26 && list.size() > 1) {
            EXPECT_NE(message, "") << "no branch slot fits a page of 26 bytes";
            continue;
        }
        if (!message.empty()) {
            // Only a key that cannot fit a page at all is refused.
            EXPECT_TRUE(std::any_of(list.begin(), list.end(), [&](const auto& x) {
                // Keys have at most 5 bytes, so a branch entry needs at most 17. The 48-byte page
                // already offers 32, so a refusal is accepted only for 26-byte pages, however low
                // the fill; an empty list must always be written.
                return static_cast<int>(12 + x.first.size()) > shape.page_size - 16;
            })) << message;
            continue;
        }
        const std::vector<std::uint8_t> file = dir.read("I.IDX");
        TreeInvariants check(file, shape.page_size);
        const auto chain = check.check();
        // Sizes must match before the loop indexes both lists with the same i.
        ASSERT_EQ(chain.size(), list.size());
        for (std::size_t i = 0; i < chain.size(); ++i) {
            EXPECT_EQ(std::string(chain[i].key.begin(), chain[i].key.end()), list[i].first);
            EXPECT_EQ(chain[i].position, list[i].second);
        }
    }
}

}  // namespace
