// Damaged index files: slots and keys outside their page, pages that point back at themselves,
// descents that come back to a page, leaf chains that loop, leaves without entries. Every case
// must end with an error result (or the end of the walk), without a hang and without a read
// outside the page (the sanitizer build watches the reads).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>

#include "index_support.h"
#include "pool/pool.h"

using index_support::branch_page;
using index_support::bytes;
using index_support::EngineTest;
using index_support::leaf_page;
using index_support::tree_file;

namespace {

using Bytes = std::vector<std::uint8_t>;

class Damage : public EngineTest {
protected:
    TreeHandle* open_pages(int page_size, std::uint32_t root, std::uint32_t first_leaf,
                           const std::vector<Bytes>& pages) {
        dir.write("D.IDX", tree_file(page_size, root, first_leaf, pages));
        return open("D.IDX");
    }
    std::int16_t search(TreeHandle* h, const char* key, std::int32_t* pos) {
        return bt_search(h, reinterpret_cast<const std::uint8_t*>(key), static_cast<std::int16_t>(std::strlen(key)),
                         pos);
    }
    // Walks with bt_next until it stops giving entries; the number of calls is bounded.
    std::int16_t walk(TreeHandle* h, int* entries, int limit = 1000) {
        std::int32_t pos = 0;
        *entries = 0;
        for (int i = 0; i < limit; ++i) {
            const std::int16_t r = bt_next(h, &pos);
            if (r != RES_OK) return r;
            ++*entries;
        }
        return 99;  // no end in sight
    }
    // Walks the file twice side by side, with bt_next and a one-byte bt_key after each good step,
    // and with bt_next_lead: every step must end alike (result, position, first key byte,
    // bt_status, cursor). At most `limit` steps; a step that cannot go on ends both walks.
    void expect_lead_walk_alike(const char* name, int limit = 2000) {
        TreeHandle* a = open(name);
        TreeHandle* b = open(name);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        for (int i = 0; i < limit; ++i) {
            SCOPED_TRACE(testing::Message() << "step " << i);
            std::int32_t pos_a = -7;
            std::uint8_t lead_a = 0xEE;
            std::int16_t r_a = bt_next(a, &pos_a);
            if (r_a == RES_OK) r_a = bt_key(a, &lead_a, 1) == RES_OK ? RES_OK : RES_FAIL;
            const Status status_a = bt_status;
            std::int32_t pos_b = -7;
            std::uint8_t lead_b = 0xEE;
            std::int32_t ahead[4];
            std::int16_t count = 0;
            const std::int16_t r_b = bt_next_lead(b, &pos_b, &lead_b, ahead, 4, &count);
            ASSERT_EQ(r_a, r_b);
            EXPECT_EQ(pos_a, pos_b);
            if (r_a == RES_OK) {
                EXPECT_EQ(lead_a, lead_b);
            }
            EXPECT_EQ(status_a.error, bt_status.error);
            EXPECT_EQ(status_a.location, bt_status.location);
            EXPECT_EQ(status_a.operation, bt_status.operation);
            EXPECT_EQ(status_a.pool_error, bt_status.pool_error);
            EXPECT_EQ(a->state, b->state);
            EXPECT_EQ(a->page, b->page);
            EXPECT_EQ(a->slot, b->slot);
            if (r_a == RES_END ||
                (r_a == RES_FAIL && (bt_status.location == BT_LOC_STEP || bt_status.location == BT_LOC_REGISTRY))) {
                break;
            }
        }
        EXPECT_EQ(bt_close(a), RES_OK);
        EXPECT_EQ(bt_close(b), RES_OK);
    }
    void expect_codes(std::int16_t error, std::int16_t location) {
        EXPECT_EQ(bt_status.error, error);
        EXPECT_EQ(bt_status.location, location);
    }
};

// Leaf pages whose slot array or keys run past the page, for both a page as large as the pool's
// buffers and a smaller one.
TEST_F(Damage, SlotsAndKeysOutsideThePage) {
    struct Case {
        const char* what;
        int page_size;
        std::function<void(Bytes&)> damage;
    };
    const Case cases[] = {
        {"count beyond the page", 512, [](Bytes& p) { store_i16(&p[12], 100); }},
        {"count beyond a small page", 64, [](Bytes& p) { store_i16(&p[12], 7); }},
        {"key offset past the end", 512, [](Bytes& p) { store_u16(&p[16], 511); }},
        {"key offset past a small page", 64, [](Bytes& p) { store_u16(&p[16], 63); }},
        {"negative key length", 512, [](Bytes& p) { store_i16(&p[18], -3); }},
        {"huge key length", 512, [](Bytes& p) { store_i16(&p[18], 32767); }},
        {"key offset at 65535", 512, [](Bytes& p) { store_u16(&p[16], 0xFFFF); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes leaf = leaf_page(c.page_size, {{bytes("AB"), 1}, {bytes("CD"), 2}});
        c.damage(leaf);
        TreeHandle* h = open_pages(c.page_size, 1, 1, {leaf});
        ASSERT_NE(h, nullptr);
        std::int32_t pos = 0;
        EXPECT_EQ(search(h, "A", &pos), RES_FAIL);
        expect_codes(BT_ERR_PAGE_READ, BT_LOC_DESCEND);
        EXPECT_EQ(bt_status.operation, BT_OP_SEARCH);

        // A walk hands out what it can and fails on the rest.
        TreeHandle* w = open("D.IDX");
        ASSERT_NE(w, nullptr);
        std::uint8_t key[8];
        std::int16_t length = 0;
        int failures = 0;
        for (int i = 0; i < 200; ++i) {
            const std::int16_t r = bt_next(w, &pos);
            if (r == RES_END) break;
            if (r != RES_OK) {
                EXPECT_EQ(bt_status.error, BT_ERR_BAD_SLOT);
                ++failures;
                continue;
            }
            if (bt_key(w, key, sizeof key) != RES_OK) {
                expect_codes(BT_ERR_BAD_SLOT, BT_LOC_KEY);
                EXPECT_EQ(bt_key_length(w, &length), RES_FAIL);
                expect_codes(BT_ERR_BAD_SLOT, BT_LOC_KEY);
                ++failures;
            }
        }
        EXPECT_GT(failures, 0);
        EXPECT_EQ(bt_close(w), RES_OK);
        EXPECT_EQ(bt_close(h), RES_OK);
        expect_lead_walk_alike("D.IDX");
    }
}

TEST_F(Damage, KeyOutsideThePageThenAGoodStep) {
    Bytes leaf = leaf_page(512, {{bytes("AB"), 1}, {bytes("CD"), 2}});
    store_u16(&leaf[16], 600);  // slot 0's key lies beyond the page
    TreeHandle* h = open_pages(512, 1, 1, {leaf});
    ASSERT_NE(h, nullptr);
    std::int32_t pos = 0;
    ASSERT_EQ(bt_next(h, &pos), RES_OK);  // the position lies inside the page
    EXPECT_EQ(pos, 1);
    std::uint8_t key[4];
    EXPECT_EQ(bt_key(h, key, 4), RES_FAIL);
    expect_codes(BT_ERR_BAD_SLOT, BT_LOC_KEY);
    EXPECT_EQ(bt_status.operation, BT_OP_KEY);
    ASSERT_EQ(bt_next(h, &pos), RES_OK);
    EXPECT_EQ(pos, 2);
    expect_codes(BT_ERR_BAD_SLOT, BT_LOC_KEY);  // left as they were
    EXPECT_EQ(bt_status.operation, BT_OP_NEXT);
    EXPECT_EQ(bt_key(h, key, 4), RES_OK);
    EXPECT_EQ(std::memcmp(key, "CD", 3), 0);
}

TEST_F(Damage, BranchPagesThatLeadBack) {
    // (A sound tree however deep is read: see the deep trees of the chain tests.)
    const Bytes leaf = leaf_page(512, {{bytes("M"), 1}});
    // Page 1 the leaf; the rest branch pages, each leading to the next, the last one back up.
    std::vector<Bytes> chain = {leaf};
    for (std::uint32_t p = 2; p <= 80; ++p) chain.push_back(branch_page(512, p + 1, {}, 0));
    chain.back() = branch_page(512, 40, {}, 0);

    struct Case {
        const char* what;
        std::uint32_t root;
        std::vector<Bytes> pages;
    };
    const Case cases[] = {
        {"root that is its own leftmost child", 2, {leaf, branch_page(512, 2, {}, 0)}},
        {"child slot pointing at its own page", 2, {leaf, branch_page(512, 1, {{bytes("K"), 0, 2}})}},
        {"two branch pages pointing at each other", 2, {leaf, branch_page(512, 3, {}), branch_page(512, 2, {})}},
        {"child page 0", 2, {leaf, branch_page(512, 0, {})}},
        {"child beyond the file", 2, {leaf, branch_page(512, 4000, {})}},
        {"a long descent that comes back to a page on its way", 2, chain},
        {"branch with keys outside the page", 2,
         [&] {
             Bytes b = branch_page(512, 1, {{bytes("K"), 0, 1}});
             store_i16(&b[18], 600);
             return std::vector<Bytes>{leaf, b};
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TreeHandle* h = open_pages(512, c.root, 1, c.pages);
        ASSERT_NE(h, nullptr);
        std::int32_t pos = 0;
        EXPECT_EQ(search(h, "Z", &pos), RES_FAIL);
        expect_codes(BT_ERR_PAGE_READ, BT_LOC_DESCEND);
        EXPECT_EQ(h->state, RES_NOT_POSITIONED) << "a failed descent leaves the cursor";
        // The leftmost walk of the primitives stops the same way.
        std::uint32_t leaf_no = 0;
        const std::int16_t r = bt_leftmost_leaf(h, c.root, &leaf_no);
        if (r != RES_OK) {
            expect_codes(BT_ERR_PAGE_READ, BT_LOC_LEFTMOST_WALK);
        } else {
            EXPECT_EQ(leaf_no, 1u);
        }
        EXPECT_EQ(bt_close(h), RES_OK);
    }
}

TEST_F(Damage, LeafChainsThatComeBackOnThemselves) {
    struct Case {
        const char* what;
        std::vector<Bytes> pages;
        int at_most;  // entries the walk may give before it notices
    };
    const Case cases[] = {
        {"leaf linked to itself", {leaf_page(512, {{bytes("A"), 1}, {bytes("B"), 2}}, 0, 1)}, 2},
        {"two leaves linked in a circle",
         {leaf_page(512, {{bytes("A"), 1}}, 0, 2), leaf_page(512, {{bytes("B"), 2}}, 1, 1)},
         8},
        {"a loop behind a run of good leaves",
         {leaf_page(512, {{bytes("A"), 1}}, 0, 2), leaf_page(512, {{bytes("B"), 2}}, 1, 3),
          leaf_page(512, {{bytes("C"), 3}}, 2, 4), leaf_page(512, {{bytes("D"), 4}}, 3, 5),
          leaf_page(512, {{bytes("E"), 5}}, 4, 3)},
         20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TreeHandle* h = open_pages(512, 1, 1, c.pages);
        ASSERT_NE(h, nullptr);
        int entries = 0;
        EXPECT_EQ(walk(h, &entries), RES_FAIL);
        expect_codes(BT_ERR_PAGE_READ, BT_LOC_STEP);
        EXPECT_LE(entries, c.at_most);
        EXPECT_GE(entries, static_cast<int>(c.pages.size()));
        // Stepping on keeps failing; it does not start round again.
        std::int32_t pos = 0;
        EXPECT_EQ(bt_next(h, &pos), RES_FAIL);
        // A search for a key past the self-linked leaf's entries does not land back on it: the
        // root is that leaf, whose next link is not 0, so no search is made in that tree.
        if (c.pages.size() == 1) {
            EXPECT_EQ(search(h, "Z", &pos), RES_FAIL);
            expect_codes(BT_ERR_PAGE_READ, BT_LOC_SHAPE);
        }
        EXPECT_EQ(bt_close(h), RES_OK);
    }
}

TEST_F(Damage, LeafWithoutEntriesInTheChain) {
    const std::vector<Bytes> pages = {leaf_page(512, {{bytes("A"), 1}}, 0, 2), leaf_page(512, {}, 1, 3),
                                      leaf_page(512, {{bytes("C"), 3}}, 2, 0)};
    TreeHandle* h = open_pages(512, 1, 1, pages);
    ASSERT_NE(h, nullptr);
    std::int32_t pos = 0;
    ASSERT_EQ(bt_next(h, &pos), RES_OK);
    EXPECT_EQ(pos, 1);
    // The step onto the empty leaf moves; reading its position fails.
    EXPECT_EQ(bt_next(h, &pos), RES_FAIL);
    expect_codes(BT_ERR_BAD_SLOT, BT_LOC_POSITION);
    EXPECT_EQ(h->page, 2u);
    EXPECT_EQ(bt_current(h, &pos), RES_FAIL);
    expect_codes(BT_ERR_BAD_SLOT, BT_LOC_POSITION);
    std::uint8_t key[4];
    EXPECT_EQ(bt_key(h, key, 4), RES_FAIL);
    expect_codes(BT_ERR_BAD_SLOT, BT_LOC_KEY);
    // The walk goes on past it, and ends.
    ASSERT_EQ(bt_next(h, &pos), RES_OK);
    EXPECT_EQ(pos, 3);
    EXPECT_EQ(bt_next(h, &pos), RES_END);

    // The first entry under a subtree whose leftmost leaf is empty cannot be compared with.
    dir.write("S.IDX", tree_file(512, 2, 1, {leaf_page(512, {}), branch_page(512, 1, {}, 0)}));
    TreeHandle* s = open("S.IDX");
    ASSERT_NE(s, nullptr);
    std::uint8_t* branch = pool_get(s->file->page_file, 2);
    ASSERT_NE(branch, nullptr);
    const Bytes k = bytes("A");
    const KeyRef ref{k.data(), 1, 0, 0};
    std::int16_t result = 0;
    EXPECT_EQ(bt_compare_subtree_first(s, &ref, branch, &result), RES_FAIL);
    expect_codes(BT_ERR_PAGE_READ, BT_LOC_LEFTMOST_WALK);
    pool_release(s->file->page_file, branch);
    EXPECT_EQ(bt_close(s), RES_OK);
}

TEST_F(Damage, CursorOnPagesThatAreNotLeaves) {
    // The leaf's next link names the root branch page; the header's first leaf is the branch.
    const std::vector<Bytes> pages = {leaf_page(512, {{bytes("A"), 1}}, 0, 2),
                                      branch_page(512, 1, {{bytes("B"), 0, 1}})};
    for (std::uint32_t first_leaf : {1u, 2u}) {
        SCOPED_TRACE(first_leaf);
        TreeHandle* h = open_pages(512, 2, first_leaf, pages);
        ASSERT_NE(h, nullptr);
        int entries = 0;
        EXPECT_EQ(walk(h, &entries), RES_FAIL);
        EXPECT_EQ(bt_status.error, BT_ERR_BAD_SLOT);
        EXPECT_EQ(entries, first_leaf == 1 ? 1 : 0);
        EXPECT_EQ(bt_close(h), RES_OK);
    }
}

TEST_F(Damage, PrimitivesStayInsideThePage) {
    Bytes leaf = leaf_page(512, {{bytes("AB"), 1}, {bytes("CD"), 2}});
    store_i16(&leaf[18], 700);  // slot 0's key runs past the page
    TreeHandle* h = open_pages(512, 1, 1, {leaf, leaf_page(512, {})});
    ASSERT_NE(h, nullptr);
    std::uint8_t* page = pool_get(h->file->page_file, 1);
    ASSERT_NE(page, nullptr);
    const Bytes k = bytes("AB");
    const KeyRef ref{k.data(), 2, 0, 0};
    std::uint16_t off = 0xEEEE;
    EXPECT_EQ(bt_slot_equals(h, &ref, page, 0), BT_MATCH_DIFFERENT);
    EXPECT_EQ(bt_slot_equals(h, &ref, page, 2), BT_MATCH_DIFFERENT);
    EXPECT_EQ(bt_slot_equals(h, &ref, page, 1000), BT_MATCH_DIFFERENT);
    EXPECT_EQ(bt_slots_equal(h, page, 0, page, 0), BT_MATCH_DIFFERENT);
    EXPECT_EQ(bt_slots_equal(h, page, -5, page, 1), BT_MATCH_DIFFERENT);
    EXPECT_EQ(bt_equal_neighbour(h, &ref, page, 1, &off), 0);
    EXPECT_EQ(bt_equal_neighbour(h, &ref, page, 3000, &off), 0);
    EXPECT_EQ(bt_duplicate_at(h, &ref, page, -2), 0);
    EXPECT_EQ(bt_duplicate_at(h, &ref, page, 1), 0);
    std::int16_t slot = 0;
    EXPECT_EQ(bt_page_search_ref(h, &ref, page, &slot), -1);  // compares inside the page only
    // A page whose count claims far more slots than fit.
    store_i16(&page[12], 30000);
    EXPECT_EQ(bt_slot_equals(h, &ref, page, 29999), BT_MATCH_DIFFERENT);
    EXPECT_EQ(bt_equal_neighbour(h, &ref, page, 30000, &off), 0);
    bt_page_search_ref(h, &ref, page, &slot);
    EXPECT_LE(slot, (512 - 16) / 8);
    store_i16(&page[12], 2);
    pool_release(h->file->page_file, page);
    // A leaf given as a branch page to route through.
    EXPECT_EQ(bt_child_for_key(h, &ref, 1, &slot), 0xFFFFFFFFu);
    expect_codes(BT_ERR_PAGE_READ, BT_LOC_CHILD);
    EXPECT_EQ(bt_close(h), RES_OK);
}

TEST_F(Damage, HeaderPointingNowhere) {
    const Bytes leaf = leaf_page(512, {{bytes("A"), 1}});
    TreeHandle* h = open_pages(512, 9, 1, {leaf});  // root beyond the end of the file
    ASSERT_NE(h, nullptr);
    std::int32_t pos = 0;
    EXPECT_EQ(search(h, "A", &pos), RES_FAIL);
    expect_codes(BT_ERR_PAGE_READ, BT_LOC_DESCEND);
    EXPECT_EQ(bt_close(h), RES_OK);
    h = open_pages(512, 1, 0, {leaf});  // no first leaf in a tree that has a root
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(bt_next(h, &pos), RES_END);
    // The root's leftmost descent does not end at first_leaf: the search says so.
    EXPECT_EQ(search(h, "A", &pos), RES_FAIL);
    expect_codes(BT_ERR_PAGE_READ, BT_LOC_SHAPE);
    EXPECT_EQ(bt_close(h), RES_OK);
    h = open_pages(512, 1, 7, {leaf});  // first leaf beyond the file
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(bt_next(h, &pos), RES_FAIL);
    expect_codes(BT_ERR_PAGE_READ, BT_LOC_POSITION);
    EXPECT_EQ(bt_close(h), RES_OK);
}

// ---- Property: random damage ----------------------------------------------------------------------

// Trees of random shapes with random bytes of their tree pages overwritten: every operation ends
// (the walk within a bound) and nothing is read outside a page (the sanitizer build watches).
TEST_F(Damage, RandomDamageEndsEveryOperation) {
    std::mt19937 rng(4711);
    for (int round = 0; round < 300; ++round) {
        index_support::Entries e;
        const int n = static_cast<int>(rng() % 60);
        for (int i = 0; i < n; ++i) {
            char key[16];
            std::snprintf(key, sizeof key, "K%04d", i * 7);
            e.add(std::string(key, 1 + rng() % 5), i);
        }
        tablebuild::TreeShape shape;
        const std::int16_t sizes[] = {26, 40, 64, 128, 512};
        shape.page_size = sizes[rng() % 5];
        shape.leaf_capacity = static_cast<int>(rng() % 4);
        shape.branch_capacity = static_cast<int>(rng() % 3);
        // The writer takes the entries in the tree's order.
        const std::string message = index_builder::write_index(dir / "F.IDX", e, shape, bt_default_compare);
        if (!message.empty()) continue;  // keys too long for so small a page
        Bytes file = dir.read("F.IDX");
        const std::size_t page = static_cast<std::size_t>(shape.page_size);
        if (file.size() > page) {
            const int hits = 1 + static_cast<int>(rng() % 6);
            for (int k = 0; k < hits; ++k) {
                const std::size_t at = page + rng() % (file.size() - page);
                file[at] = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0xFF : rng());
            }
        }
        if (rng() % 4 == 0) {  // a header that names other pages, its check word made right
            const std::uint32_t pages = static_cast<std::uint32_t>(file.size() / page) + 2;
            store_u32(&file[2], rng() % pages);
            store_u32(&file[10], rng() % pages);
            std::uint16_t x = 0;
            for (int i = 0; i < 12; ++i)
                x = static_cast<std::uint16_t>(x ^ load_u16(&file[2 * static_cast<std::size_t>(i)]));
            store_u16(&file[24], x);
        }
        dir.write("F.IDX", file);
        SCOPED_TRACE(testing::Message() << "round " << round);
        TreeHandle* h = open("F.IDX");
        ASSERT_NE(h, nullptr);
        std::int32_t pos = 0;
        std::uint8_t key[600];
        std::int16_t length = 0;
        int steps = 0;
        for (; steps < 200000; ++steps) {
            const std::int16_t r = bt_next(h, &pos);
            if (r == RES_END) break;
            if (r == RES_OK) {
                bt_key(h, key, static_cast<std::int16_t>(sizeof key));
                bt_key_length(h, &length);
            } else if (bt_status.location == BT_LOC_STEP || bt_status.location == BT_LOC_DESCEND) {
                break;  // a chain that comes back on itself, or a page that cannot be read
            }
        }
        EXPECT_LT(steps, 200000) << "the walk did not end";
        expect_lead_walk_alike("F.IDX");
        for (int probe = 0; probe < 10; ++probe) {
            char k[8];
            std::snprintf(k, sizeof k, "K%04d", static_cast<int>(rng() % 500));
            const std::int16_t r = search(h, k, &pos);
            EXPECT_TRUE(r == RES_FOUND || r == RES_GREATER || r == RES_END || r == RES_FAIL) << r;
            if (r == RES_FOUND || r == RES_GREATER) {
                bt_key(h, key, static_cast<std::int16_t>(sizeof key));
                bt_current(h, &pos);
            }
        }
        // The primitives over every page of the file.
        const Bytes probe_key = bytes("K0100");
        const KeyRef ref{probe_key.data(), 5, 0, 0};
        for (std::uint32_t p = 1; p < file.size() / page; ++p) {
            std::int16_t slot = 0;
            std::int16_t result = 0;
            std::uint32_t leaf = 0;
            std::uint16_t off = 0;
            bt_child_for_key(h, &ref, p, &slot);
            bt_leftmost_leaf(h, p, &leaf);
            std::uint8_t* pg = pool_get(h->file->page_file, p);
            ASSERT_NE(pg, nullptr);
            bt_page_search_ref(h, &ref, pg, &slot);
            bt_compare_subtree_first(h, &ref, pg, &result);
            for (std::int16_t s = -1; s <= 3; ++s) {
                bt_slot_equals(h, &ref, pg, s);
                bt_slots_equal(h, pg, s, pg, 0);
                bt_equal_neighbour(h, &ref, pg, s, &off);
                bt_duplicate_at(h, &ref, pg, s);
            }
            pool_release(h->file->page_file, pg);
        }
        EXPECT_EQ(bt_close(h), RES_OK);
    }
}

}  // namespace
