// Damaged leaf chains, sound deep trees and page numbers that wrap: a chain that loops or runs
// back is refused at its first step back, with no entry handed out twice; a tree of any depth
// that the file can hold is read; a page number whose offset does not fit 32-bit file positions
// names no page. Also the slot equality tests on slots above a page's count.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "index_support.h"
#include "pool/pool.h"

using index_support::branch_page;
using index_support::bytes;
using index_support::EngineTest;
using index_support::leaf_page;
using index_support::LeafEntry;
using index_support::tree_file;

namespace {

using Bytes = std::vector<std::uint8_t>;

class Chains : public EngineTest {
protected:
    TreeHandle* open_pages(int page_size, std::uint32_t root, std::uint32_t first_leaf,
                           const std::vector<Bytes>& pages) {
        dir.write("C.IDX", tree_file(page_size, root, first_leaf, pages));
        return open("C.IDX");
    }
    std::int16_t search(TreeHandle* h, const std::string& key, std::int32_t* pos) {
        return bt_search(h, reinterpret_cast<const std::uint8_t*>(key.data()), static_cast<std::int16_t>(key.size()),
                         pos);
    }
    void expect_codes(std::int16_t error, std::int16_t location) {
        EXPECT_EQ(bt_status.error, error);
        EXPECT_EQ(bt_status.location, location);
    }
};

// ---- Leaf chains that loop or run back ------------------------------------------------------------

// A table-like tree of 128-byte pages: page 1 a leaf of two catalogue entries (keys 00 ...), pages
// 2 to 6 leaves of two index keys each (01 K01 ... 01 K10, positions 1 to 10), chained 1 to 6;
// page 7 the root over them.
struct ChainedTree {
    std::vector<Bytes> pages;

    ChainedTree() {
        pages.push_back(leaf_page(128, {{Bytes{0x00, 'a'}, 100}, {Bytes{0x00, 'b'}, 101}}, 0, 2));
        for (std::uint32_t leaf = 2; leaf <= 6; ++leaf) {
            std::vector<LeafEntry> entries;
            for (int i = 0; i < 2; ++i) {
                const int n = static_cast<int>(leaf - 2) * 2 + i + 1;
                const std::string key = std::string("\x01K") + (n < 10 ? "0" : "") + std::to_string(n);
                entries.push_back({bytes(key), n});
            }
            pages.push_back(leaf_page(128, entries, leaf - 1, leaf == 6 ? 0 : leaf + 1));
        }
        std::vector<index_support::Separator> seps;
        for (std::uint32_t leaf = 3; leaf <= 6; ++leaf) {
            const int n = static_cast<int>(leaf - 2) * 2 + 1;
            seps.push_back({bytes(std::string("\x01K") + (n < 10 ? "0" : "") + std::to_string(n)), n, leaf});
        }
        seps.insert(seps.begin(), {bytes(std::string("\x01K01")), 1, 2});
        pages.push_back(branch_page(128, 1, seps));
    }
    void link(std::uint32_t page, std::uint32_t next) { store_u32(&pages[page - 1][8], next); }
};

TEST_F(Chains, StepBackIsRefusedWithoutRepeatingAnEntry) {
    struct Case {
        const char* what;
        std::uint32_t leaf, next;  // the damaged leaf and where its next link now points
    };
    const Case cases[] = {
        {"the last leaf back to the first leaf of the index", 6, 2},
        {"a loop in the middle", 5, 3},
        {"a jump back to the catalogue entries", 4, 1},
        {"a leaf linked to itself", 4, 4},
    };
    for (const Case& c : cases) {
        for (bool from_search : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.what << (from_search ? ", after a search" : ", from the start"));
            ChainedTree tree;
            tree.link(c.leaf, c.next);
            TreeHandle* h = open_pages(128, 7, 1, tree.pages);
            ASSERT_NE(h, nullptr);
            std::set<std::int32_t> seen;
            std::int32_t pos = 0;
            std::int16_t r = RES_OK;
            if (from_search && c.leaf == 6) {
                // The last leaf links on: the rightmost descent from the root ends at a leaf
                // whose next link is not 0, and no search is made in that tree.
                EXPECT_EQ(search(h, "\x01", &pos), RES_FAIL);
                EXPECT_EQ(bt_status.location, BT_LOC_SHAPE);
                EXPECT_EQ(bt_close(h), RES_OK);
                continue;
            }
            if (from_search) {
                ASSERT_EQ(search(h, "\x01", &pos), RES_GREATER);
                seen.insert(pos);
            }
            for (int i = 0; i < 100 && r == RES_OK; ++i) {
                const std::uint32_t page = h->page;
                const std::int16_t slot = h->slot;
                r = bt_next(h, &pos);
                if (r == RES_OK) {
                    EXPECT_TRUE(seen.insert(pos).second) << "position " << pos << " handed out again";
                } else {
                    EXPECT_EQ(r, RES_FAIL);
                    expect_codes(BT_ERR_PAGE_READ, BT_LOC_STEP);
                    EXPECT_EQ(h->page, page) << "the cursor stays where it was";
                    EXPECT_EQ(h->slot, slot);
                }
            }
            EXPECT_EQ(r, RES_FAIL);
            // Every entry up to the end of the damaged leaf, and nothing after it.
            const int index_entries = static_cast<int>(c.leaf - 1) * 2;
            std::set<std::int32_t> want;
            for (int n = 1; n <= index_entries; ++n) want.insert(n);
            if (!from_search) want.insert({100, 101});
            EXPECT_EQ(seen, want);
            // The cursor still reads its entry, and stepping on keeps failing the same way.
            EXPECT_EQ(bt_current(h, &pos), RES_OK);
            EXPECT_EQ(pos, index_entries);
            EXPECT_EQ(bt_next(h, &pos), RES_FAIL);
            expect_codes(BT_ERR_PAGE_READ, BT_LOC_STEP);
            EXPECT_EQ(bt_close(h), RES_OK);
        }
    }
}

// A search whose key sorts after every entry of the leaf it reaches goes on to the next leaf; that
// leaf must not hold entries before the key.
TEST_F(Chains, SearchDoesNotLandBeforeItsKey) {
    for (std::uint32_t back_to : {2u, 1u, 3u}) {
        SCOPED_TRACE(back_to);
        ChainedTree tree;
        tree.link(3, back_to);
        TreeHandle* h = open_pages(128, 7, 1, tree.pages);
        ASSERT_NE(h, nullptr);
        std::int32_t pos = 0;
        EXPECT_EQ(search(h, "\x01K04Z", &pos), RES_FAIL);  // after K04, the last key of leaf 3
        expect_codes(BT_ERR_PAGE_READ, BT_LOC_DESCEND);
        EXPECT_EQ(h->state, RES_NOT_POSITIONED);
        EXPECT_EQ(search(h, "\x01K04", &pos), RES_FOUND);  // inside the leaf: no step needed
        EXPECT_EQ(pos, 4);
        EXPECT_EQ(bt_close(h), RES_OK);
    }
    ChainedTree sound;
    TreeHandle* h = open_pages(128, 7, 1, sound.pages);
    ASSERT_NE(h, nullptr);
    std::int32_t pos = 0;
    EXPECT_EQ(search(h, "\x01K04Z", &pos), RES_GREATER);
    EXPECT_EQ(pos, 5);
    EXPECT_EQ(bt_close(h), RES_OK);
}

// The sound tree itself walks through, and the order check stays silent on equal keys told apart
// by their record positions across a leaf boundary.
TEST_F(Chains, SoundChainsPass) {
    ChainedTree tree;
    TreeHandle* h = open_pages(128, 7, 1, tree.pages);
    ASSERT_NE(h, nullptr);
    std::int32_t pos = 0;
    int entries = 0;
    while (bt_next(h, &pos) == RES_OK) ++entries;
    EXPECT_EQ(entries, 12);
    EXPECT_EQ(bt_close(h), RES_OK);

    const std::vector<Bytes> equal_keys = {leaf_page(512, {{bytes("K"), -5}, {bytes("K"), 3}}, 0, 2),
                                           leaf_page(512, {{bytes("k"), 4}, {bytes("K"), 9}}, 1, 0)};
    h = open_pages(512, 1, 1, equal_keys);
    ASSERT_NE(h, nullptr);
    std::vector<std::int32_t> positions;
    while (bt_next(h, &pos) == RES_OK) positions.push_back(pos);
    EXPECT_EQ(positions, (std::vector<std::int32_t>{-5, 3, 4, 9}));
    EXPECT_EQ(bt_close(h), RES_OK);

    // The same key and position on both sides of the boundary is not ascending: refused.
    const std::vector<Bytes> repeated = {leaf_page(512, {{bytes("K"), 3}}, 0, 2),
                                         leaf_page(512, {{bytes("K"), 3}}, 1, 0)};
    h = open_pages(512, 1, 1, repeated);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(bt_next(h, &pos), RES_OK);
    EXPECT_EQ(bt_next(h, &pos), RES_FAIL);
    expect_codes(BT_ERR_PAGE_READ, BT_LOC_STEP);
    EXPECT_EQ(bt_close(h), RES_OK);
}

// ---- Deep trees -----------------------------------------------------------------------------------

// A sound tree `levels` branch pages deep, each with a single child (count 0), over two leaves:
// pages 1 to levels the branches (page 1 the root), then the leaves A B and C D.
std::vector<Bytes> deep_tree(int page_size, std::uint32_t levels) {
    std::vector<Bytes> pages;
    for (std::uint32_t p = 1; p <= levels; ++p) pages.push_back(branch_page(page_size, p + 1, {}, 0));
    const std::uint32_t first = levels + 1;
    // The bottom branch routes C and D to the second leaf.
    pages.back() = branch_page(page_size, first, {{bytes("C"), 0, first + 1}});
    pages.push_back(leaf_page(page_size, {{bytes("A"), 1}}, 0, first + 1));
    pages.push_back(leaf_page(page_size, {{bytes("C"), 3}}, first, 0));
    return pages;
}

TEST_F(Chains, DeepSoundTreesWalkAndSearch) {
    struct Case {
        int page_size;
        std::uint32_t levels;
    };
    for (const Case& c : {Case{512, 80}, Case{32, 2000}}) {
        SCOPED_TRACE(testing::Message() << c.levels << " levels of " << c.page_size << "-byte pages");
        TreeHandle* h = open_pages(c.page_size, 1, c.levels + 1, deep_tree(c.page_size, c.levels));
        ASSERT_NE(h, nullptr);
        std::int32_t pos = 0;
        EXPECT_EQ(search(h, "a", &pos), RES_FOUND);
        EXPECT_EQ(pos, 1);
        EXPECT_EQ(search(h, "C", &pos), RES_FOUND);
        EXPECT_EQ(pos, 3);
        EXPECT_EQ(search(h, "B", &pos), RES_GREATER);
        EXPECT_EQ(pos, 3);
        EXPECT_EQ(search(h, "D", &pos), RES_END);
        TreeHandle* walker = open("C.IDX");
        ASSERT_NE(walker, nullptr);
        EXPECT_EQ(bt_next(walker, &pos), RES_OK);
        EXPECT_EQ(pos, 1);
        EXPECT_EQ(bt_next(walker, &pos), RES_OK);
        EXPECT_EQ(pos, 3);
        EXPECT_EQ(bt_next(walker, &pos), RES_END);
        EXPECT_EQ(bt_close(walker), RES_OK);
        std::uint32_t leaf = 0;
        EXPECT_EQ(bt_leftmost_leaf(h, 1, &leaf), RES_OK);
        EXPECT_EQ(leaf, c.levels + 1);
        std::uint8_t* root = pool_get(h->file->page_file, 1);
        ASSERT_NE(root, nullptr);
        const Bytes k = bytes("A");
        const KeyRef ref{k.data(), 1, 0, 0};
        std::int16_t result = 9;
        EXPECT_EQ(bt_compare_subtree_first(h, &ref, root, &result), RES_OK);
        EXPECT_EQ(result, -1);
        pool_release(h->file->page_file, root);
        EXPECT_EQ(bt_close(h), RES_OK);
    }
}

// ---- Page numbers that wrap -----------------------------------------------------------------------

// Page n lies at n * P; a page number of 2^32 / P or more would wrap round onto page n - 2^32 / P.
TEST_F(Chains, PageNumbersThatWrapNameNoPage) {
    for (int page_size : {128, 512}) {
        SCOPED_TRACE(page_size);
        const auto wrap = static_cast<std::uint32_t>((std::uint64_t{1} << 32) / static_cast<unsigned>(page_size));
        const std::vector<Bytes> sound = {leaf_page(page_size, {{bytes("A"), 1}, {bytes("B"), 2}}, 0, 2),
                                          leaf_page(page_size, {{bytes("C"), 3}}, 1, 0)};
        std::int32_t pos = 0;

        // The root: it would read leaf 1.
        TreeHandle* h = open_pages(page_size, 1 + wrap, 1, sound);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(search(h, "A", &pos), RES_FAIL);
        expect_codes(BT_ERR_PAGE_READ, BT_LOC_DESCEND);
        EXPECT_EQ(bt_close(h), RES_OK);

        // The first leaf.
        h = open_pages(page_size, 1, 1 + wrap, sound);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(bt_next(h, &pos), RES_FAIL);
        expect_codes(BT_ERR_PAGE_READ, BT_LOC_POSITION);
        EXPECT_EQ(bt_close(h), RES_OK);

        // A child: the root branch page's leftmost child.
        std::vector<Bytes> with_root = sound;
        with_root.push_back(branch_page(page_size, 1 + wrap, {{bytes("C"), 0, 2}}));
        h = open_pages(page_size, 3, 1, with_root);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(search(h, "A", &pos), RES_FAIL);
        expect_codes(BT_ERR_PAGE_READ, BT_LOC_DESCEND);
        EXPECT_EQ(search(h, "C", &pos), RES_FOUND);  // the other child is sound
        std::uint32_t leaf = 0;
        EXPECT_EQ(bt_leftmost_leaf(h, 3, &leaf), RES_FAIL);
        expect_codes(BT_ERR_PAGE_READ, BT_LOC_LEFTMOST_WALK);
        std::uint32_t word = 0;
        EXPECT_EQ(bt_read_next(h, 1 + wrap, &word), RES_FAIL);
        expect_codes(BT_ERR_PAGE_READ, BT_LOC_READ_NEXT);
        EXPECT_EQ(bt_set_next(h, 2 + wrap, 0), RES_FAIL);
        expect_codes(BT_ERR_PAGE_READ, BT_LOC_SET_NEXT);
        EXPECT_EQ(bt_close(h), RES_OK);

        // A next link: it would read leaf 2 and hand out C.
        std::vector<Bytes> linked = sound;
        store_u32(&linked[0][8], 2 + wrap);
        h = open_pages(page_size, 1, 1, linked);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(bt_next(h, &pos), RES_OK);
        EXPECT_EQ(bt_next(h, &pos), RES_OK);
        EXPECT_EQ(pos, 2);
        EXPECT_EQ(bt_next(h, &pos), RES_FAIL);
        EXPECT_EQ(bt_status.error, BT_ERR_PAGE_READ);
        EXPECT_EQ(bt_status.pool_error, POOL_ERR_FILE);
        EXPECT_EQ(bt_close(h), RES_OK);
    }
}

// ---- Slot equality above the count ----------------------------------------------------------------

TEST_F(Chains, SlotEqualityComparesEverySlotInsideThePage) {
    // Three keys written, the count raised for one of them only, as a writer does between filling
    // a slot and raising the count.
    Bytes leaf = leaf_page(512, {{bytes("AB"), 1}, {bytes("CD"), 2}, {bytes("EF"), 3}});
    store_i16(&leaf[12], 1);
    Bytes fresh_branch = branch_page(512, 1, {{bytes("CD"), 2, 1}});
    store_i16(&fresh_branch[12], -1);
    Bytes cut = leaf_page(512, {{bytes("AB"), 1}, {bytes("CD"), 2}});
    store_i16(&cut[12], 0);
    store_u16(&cut[16 + 8], 511);  // slot 1's key runs past the page
    TreeHandle* h = open_pages(512, 1, 1, {leaf, fresh_branch, cut});
    ASSERT_NE(h, nullptr);
    PageFile* pf = h->file->page_file;
    std::uint8_t* p1 = pool_get(pf, 1);
    std::uint8_t* p2 = pool_get(pf, 2);
    std::uint8_t* p3 = pool_get(pf, 3);
    ASSERT_TRUE(p1 != nullptr && p2 != nullptr && p3 != nullptr);
    const Bytes cd = bytes("cd");
    const KeyRef ref{cd.data(), 2, 0, 0};
    struct Case {
        const char* what;
        std::uint8_t* page;
        std::int16_t slot;
        std::int16_t want;
    };
    const Case cases[] = {
        {"slot at the count", p1, 1, 1},
        {"slot above the count, another key", p1, 2, 0},
        {"slot 0 of a fresh branch page (count -1)", p2, 0, 1},
        {"slot of a page with count 0, another key", p3, 0, 0},
        {"slot whose key runs past the page", p3, 1, 0},
        {"the last slot that fits", p1, (512 - 16) / 8 - 1, 0},
        {"the first slot that does not fit", p1, (512 - 16) / 8, 0},
        {"a negative slot", p1, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(bt_slot_equals(h, &ref, c.page, c.slot), c.want);
        EXPECT_EQ(bt_slots_equal(h, p1, 1, c.page, c.slot), c.want);
        EXPECT_EQ(bt_slots_equal(h, c.page, c.slot, p2, 0), c.want);
    }
    EXPECT_EQ(bt_slots_equal(h, p1, 2, p1, 2), BT_MATCH_EQUAL);
    EXPECT_EQ(bt_slots_equal(h, p3, 0, p1, 0), BT_MATCH_EQUAL);  // AB and AB, both above their page's count
    pool_release(pf, p3);
    pool_release(pf, p2);
    pool_release(pf, p1);
    EXPECT_EQ(bt_close(h), RES_OK);
}

// ---- Trees of other writers ------------------------------------------------------------------------

// Trees as other writers leave them, all sound: previous links stale (any value: only the
// maintenance primitives read them), separators anywhere from just above the last entry of the
// child before up to the first entry of their own child. Every one is read whole, and every search
// lands where it belongs.
TEST_F(Chains, StalePreviousLinksAndLowSeparatorsAreRead) {
    std::uint32_t seed = 26;
    auto next_random = [&](std::uint32_t below) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % below;
    };
    auto key_of = [](int n) {
        char k[16];
        std::snprintf(k, sizeof k, "K%04d", n);
        return std::string(k);
    };
    for (int tree = 0; tree < 50; ++tree) {
        SCOPED_TRACE(testing::Message() << "tree " << tree);
        // Entries with keys 3 apart, so that a separator may take a key between two of them.
        const int count = 2 + static_cast<int>(next_random(60));
        std::vector<LeafEntry> entries;
        for (int i = 0; i < count; ++i) entries.push_back({bytes(key_of(3 * i + 3)), static_cast<std::int32_t>(i + 1)});
        const int per_leaf = 1 + static_cast<int>(next_random(5));
        // A separator for the node whose first entry is entries[first]: at most that entry, above
        // the entry before it.
        auto separator_for = [&](int first, std::uint32_t child) {
            index_support::Separator s{entries[static_cast<std::size_t>(first)].key,
                                       entries[static_cast<std::size_t>(first)].position, child};
            switch (next_random(3)) {
            case 0: break;                                                       // the entry itself
            case 1: s.key = bytes(key_of(3 * first + 1)), s.position = 0; break;  // a key between
            default: s.key = entries[static_cast<std::size_t>(first - 1)].key;  // the key before,
                s.position = entries[static_cast<std::size_t>(first - 1)].position + 1;  // a later position
            }
            return s;
        };
        std::vector<Bytes> pages;
        struct Node {
            std::uint32_t page;
            int first;  // the index of its first entry
        };
        std::vector<Node> level;
        const int leaves = (count + per_leaf - 1) / per_leaf;
        for (int l = 0; l < leaves; ++l) {
            const auto from = entries.begin() + l * per_leaf;
            const auto to = l + 1 == leaves ? entries.end() : from + per_leaf;
            const std::uint32_t stale = next_random(4) == 0 ? 0xDEADBEEFu : next_random(200);
            pages.push_back(leaf_page(128, std::vector<LeafEntry>(from, to), stale,
                                      l + 1 == leaves ? 0 : static_cast<std::uint32_t>(l + 2)));
            level.push_back({static_cast<std::uint32_t>(l + 1), l * per_leaf});
        }
        // Branch levels of up to 4 children each, up to a single root.
        while (level.size() > 1) {
            std::vector<Node> above;
            for (std::size_t i = 0; i < level.size(); i += 4) {
                std::vector<index_support::Separator> seps;
                for (std::size_t j = i + 1; j < level.size() && j < i + 4; ++j) {
                    seps.push_back(separator_for(level[j].first, level[j].page));
                }
                pages.push_back(branch_page(128, level[i].page, seps));
                above.push_back({static_cast<std::uint32_t>(pages.size()), level[i].first});
            }
            level = above;
        }
        TreeHandle* h = open_pages(128, level.front().page, 1, pages);
        ASSERT_NE(h, nullptr);
        std::int32_t pos = 0;
        int walked = 0;
        while (bt_next(h, &pos) == RES_OK) EXPECT_EQ(pos, ++walked);
        EXPECT_EQ(walked, count);
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(search(h, key_of(3 * i + 3), &pos), RES_FOUND) << key_of(3 * i + 3);
            EXPECT_EQ(pos, i + 1);
            ASSERT_EQ(search(h, key_of(3 * i + 2), &pos), RES_GREATER) << key_of(3 * i + 2);
            EXPECT_EQ(pos, i + 1);
        }
        EXPECT_EQ(search(h, key_of(3 * count + 4), &pos), RES_END);
        EXPECT_EQ(bt_close(h), RES_OK);
    }
}

// A root set to a leaf in the middle of the chain (the check word made to fit): every search
// fails, saying so, instead of finding nothing; the walk from the first leaf goes on.
TEST_F(Chains, ARootThatIsNotTheTreesIsRefusedBySearches) {
    ChainedTree tree;
    for (std::uint32_t root : {3u, 6u, 1u}) {
        SCOPED_TRACE(testing::Message() << "root " << root);
        TreeHandle* h = open_pages(128, root, 1, tree.pages);
        ASSERT_NE(h, nullptr);
        std::int32_t pos = 0;
        EXPECT_EQ(search(h, "\x01K04", &pos), RES_FAIL);
        expect_codes(BT_ERR_PAGE_READ, BT_LOC_SHAPE);
        int walked = 0;
        while (bt_next(h, &pos) == RES_OK) ++walked;
        EXPECT_EQ(walked, 12);
        EXPECT_EQ(bt_close(h), RES_OK);
    }
    // The sound root searches.
    TreeHandle* h = open_pages(128, 7, 1, tree.pages);
    ASSERT_NE(h, nullptr);
    std::int32_t pos = 0;
    EXPECT_EQ(search(h, "\x01K04", &pos), RES_FOUND);
    EXPECT_EQ(bt_close(h), RES_OK);
}

}  // namespace
