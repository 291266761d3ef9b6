// The page primitives of the update side: fresh header pages, page header initialisation, reading
// and setting page fields by page number, routing a key to a child, comparing with the first
// entry of a subtree, and the equality tests around a position.
#include <cstring>

#include "index_support.h"
#include "pool/pool.h"

using index_support::branch_page;
using index_support::bytes;
using index_support::EngineTest;
using index_support::leaf_page;
using index_support::tree_file;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The returned KeyRef borrows key.data() and copies nothing, so the Bytes passed in must outlive
// it. That is why the tests below keep each key in a named local before they build its reference.
KeyRef ref_of(const Bytes& key, std::int32_t position, std::uint16_t allow_duplicates = 0) {
    return {key.data(), static_cast<std::int16_t>(key.size()), position, allow_duplicates};
}

// A three-level tree: leaves 1..4 (A B | D E | G H | J K), branches 5 (leftmost 1, D->2) and
// 6 (leftmost 3, J->4), root 7 (leftmost 5, G->6).
class Primitives : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // Page numbers follow from the order here: the first element becomes page 1, because page
        // 0 is the file header. The last two arguments of leaf_page are the previous and next
        // leaf, with 0 at either end of the chain; a branch entry is key, position, child. Moving
        // an element means renumbering every link that names it.
        const std::vector<std::vector<std::uint8_t>> pages = {
            leaf_page(512, {{bytes("A"), 1}, {bytes("B"), 2}}, 0, 2),
            leaf_page(512, {{bytes("D"), 4}, {bytes("E"), 5}}, 1, 3),
            leaf_page(512, {{bytes("G"), 7}, {bytes("H"), 8}}, 2, 4),
            leaf_page(512, {{bytes("J"), 10}, {bytes("K"), 11}}, 3, 0),
            branch_page(512, 1, {{bytes("D"), 4, 2}}),
            branch_page(512, 3, {{bytes("J"), 10, 4}}),
            branch_page(512, 5, {{bytes("G"), 7, 6}}),
        };
        dir.write("P.IDX", tree_file(512, 7, 1, pages));
        h = open("P.IDX");
        ASSERT_NE(h, nullptr);
    }
    // Each successful pin holds a pool buffer until unpin gives it back, so the two must be
    // paired.
    std::uint8_t* pin(std::uint32_t page) { return pool_get(h->file->page_file, page); }
    void unpin(std::uint8_t* page) { pool_release(h->file->page_file, page); }
    // Null until SetUp has opened the tree. FreshHeaderPage closes the first handle and stores the
    // reopened one here, so later code in that test must not use a saved copy.
    TreeHandle* h = nullptr;
};

TEST_F(Primitives, FreshHeaderPage) {
    // Fetching and releasing page 0 first means the header is then rebuilt after its old image has
    // already been read through the pool.
    std::uint8_t* page = pin(0);
    ASSERT_NE(page, nullptr);
    unpin(page);
    // An arbitrary marker: bt_new_header must leave the operation field to its caller, and the
    // check after the call shows that it does.
    bt_status.operation = 55;
    ASSERT_EQ(bt_new_header(h->file, 512), RES_OK);
    EXPECT_EQ(bt_status.operation, 55);
    const auto f = dir.read("P.IDX");
    Bytes want(512, 0);
    // The page size is stored low byte first: 512 is 0x0200, so byte 0 stays 0 and byte 1 becomes
    // 2. The check word at bytes 24 and 25 has the same form.
    want[1] = 0x02;
    want[25] = 0x02;  // the check word equals the page size
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 512), want);
    // The copy kept in memory must agree with the file up to and including the check word, which
    // ends at byte 25.
    EXPECT_EQ(Bytes(h->file->header, h->file->header + 26), Bytes(want.begin(), want.begin() + 26));
    EXPECT_EQ(bt_close(h), RES_OK);
    // The file now opens as an empty tree.
    h = open("P.IDX");
    ASSERT_NE(h, nullptr);
    std::int32_t pos = 0;
    EXPECT_EQ(bt_next(h, &pos), RES_END);

    plat_fault_set(PlatCall::write, 1, false);
    // A size other than 512 is used so that the new image can be told from the one already in
    // memory: the header is replaced before the write fails, and the failure does not restore it.
    EXPECT_EQ(bt_new_header(h->file, 256), RES_FAIL);
    EXPECT_EQ(bt_status.error, BT_ERR_PAGE_WRITE);
    EXPECT_EQ(bt_status.location, BT_LOC_NEW_HEADER);
    EXPECT_EQ(load_i16(h->file->header), 256) << "the image is the fresh one all the same";
}

TEST_F(Primitives, FreshHeaderWithoutABuffer) {
    // Every buffer pinned: no page 0 can be made.
    std::vector<std::uint8_t*> pinned;
    for (std::uint32_t p = 1; p <= 5; ++p) pinned.push_back(pin(p));
    EXPECT_EQ(bt_new_header(h->file, 512), RES_FAIL);
    EXPECT_EQ(bt_status.error, BT_ERR_NEW_PAGE);
    EXPECT_EQ(bt_status.location, BT_LOC_NEW_HEADER);
    for (auto* p : pinned) unpin(p);
}

TEST(PageHeaders, InitialiseLeafAndBranchHeaders) {
    std::uint8_t page[20];
    // The filler shows how far each initialiser writes: the header takes 16 bytes, and the last
    // four must keep 0xAA.
    std::memset(page, 0xAA, sizeof page);
    bt_init_leaf(page, 0x01020304, 0x05060708, 0xBEEF);
    // Fields are little-endian, so 0x01020304 appears as 04 03 02 01. The first four bytes, all
    // ones, mark a leaf, and the count at bytes 12 and 13 starts at 0.
    const Bytes leaf = {0xFF, 0xFF, 0xFF, 0xFF, 0x04, 0x03, 0x02, 0x01, 0x08, 0x07,
                        0x06, 0x05, 0x00, 0x00, 0xEF, 0xBE, 0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(Bytes(page, page + 20), leaf);
    bt_init_branch(page, 9, 0, 0xFFFFFFFF, 7);
    // Unlike a leaf, a new branch starts with a count of -1, seen as FF FF at bytes 12 and 13. The
    // subtree comparison further down depends on this value.
    const Bytes branch = {0x09, 0,    0,    0,    0,    0,    0,    0,    0xFF, 0xFF,
                          0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x00, 0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(Bytes(page, page + 20), branch);
}

TEST_F(Primitives, ReadsPageFieldsByNumber) {
    std::uint32_t v = 0;
    std::int16_t count = 0;
    EXPECT_EQ(bt_read_leftmost(h, 7, &v), RES_OK);
    EXPECT_EQ(v, 5u);
    EXPECT_EQ(bt_read_leftmost(h, 2, &v), RES_OK);
    // A leaf has no leftmost child, so the same field holds the leaf mark instead of a page
    // number.
    EXPECT_EQ(v, index_format::kLeafMark);
    EXPECT_EQ(bt_read_next(h, 2, &v), RES_OK);
    EXPECT_EQ(v, 3u);
    EXPECT_EQ(bt_read_prev(h, 2, &v), RES_OK);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(bt_read_count(h, 7, &count), RES_OK);
    EXPECT_EQ(count, 1);
    // A page beyond the end of the file cannot be read.
    struct Case {
        const char* name;
        std::function<std::int16_t()> call;
        std::int16_t location;
    };
    const Case cases[] = {
        {"leftmost", [&] { return bt_read_leftmost(h, 99, &v); }, BT_LOC_READ_LEFTMOST},
        {"next", [&] { return bt_read_next(h, 99, &v); }, BT_LOC_READ_NEXT},
        {"prev", [&] { return bt_read_prev(h, 99, &v); }, BT_LOC_READ_PREV},
        {"count", [&] { return bt_read_count(h, 99, &count); }, BT_LOC_READ_COUNT},
        {"set next", [&] { return bt_set_next(h, 99, 1); }, BT_LOC_SET_NEXT},
        {"set prev", [&] { return bt_set_prev(h, 99, 1); }, BT_LOC_SET_PREV},
    };
    // The setters report a read error too, since they must load the page before they can change
    // it. Error and location are filled in, while the operation marker has to survive.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bt_status.operation = 55;
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(bt_status.error, BT_ERR_PAGE_READ);
        EXPECT_EQ(bt_status.location, c.location);
        EXPECT_EQ(bt_status.operation, 55);
    }
}

TEST_F(Primitives, SetsLinksWrittenAtTheNextFlush) {
    const auto writes = plat_call_count(PlatCall::write);
    ASSERT_EQ(bt_set_next(h, 2, 0x0A0B0C0D), RES_OK);
    ASSERT_EQ(bt_set_prev(h, 2, 0x01020304), RES_OK);
    EXPECT_EQ(plat_call_count(PlatCall::write), writes) << "written later";
    // Reading back before the flush must already give the new link, although no write has reached
    // the file.
    std::uint32_t v = 0;
    ASSERT_EQ(bt_read_next(h, 2, &v), RES_OK);
    EXPECT_EQ(v, 0x0A0B0C0Du);
    ASSERT_EQ(bt_flush(h), RES_OK);
    ASSERT_EQ(bt_read_prev(h, 2, &v), RES_OK);
    EXPECT_EQ(v, 0x01020304u);
    const auto f = dir.read("P.IDX");
    // Page 2 starts at byte 2 * 512 = 1024, as page 0 takes the first 512 bytes. Reading the file
    // directly proves that the flush wrote the links.
    EXPECT_EQ(index_format::page_next(f.data() + 2 * 512), 0x0A0B0C0Du);
    EXPECT_EQ(index_format::page_prev(f.data() + 2 * 512), 0x01020304u);
}

TEST_F(Primitives, FindsTheChildForAKey) {
    struct Case {
        std::uint32_t page;
        const char* key;
        std::int32_t position;
        std::uint32_t child;
        std::int16_t slot;
    };
    // The slot is the entry whose child was taken, or -1 for the leftmost child. The key decides
    // first and the position breaks ties: in page 7, G/7 reaches entry G/7 and goes to page 6,
    // while G/6 sorts before it and goes to page 5. H/99 still goes left of J/10, and e matches E
    // in order, so it passes D.
    const Case cases[] = {
        {7, "A", 0, 5, -1}, {7, "G", 7, 6, 0},   {7, "G", 6, 5, -1}, {7, "Z", 0, 6, 0},
        {6, "J", 10, 4, 0}, {6, "H", 99, 3, -1}, {5, "e", 0, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.page << " " << c.key << "/" << c.position);
        const Bytes key = bytes(c.key);
        const KeyRef ref = ref_of(key, c.position);
        std::int16_t slot = 77;
        EXPECT_EQ(bt_child_for_key(h, &ref, c.page, &slot), c.child);
        EXPECT_EQ(slot, c.slot);
    }
    const Bytes key = bytes("A");
    const KeyRef ref = ref_of(key, 0);
    std::int16_t slot = 0;
    // The function returns a page number rather than a result code, so failure is shown by the
    // all-ones value.
    EXPECT_EQ(bt_child_for_key(h, &ref, 99, &slot), 0xFFFFFFFFu);
    EXPECT_EQ(bt_status.error, BT_ERR_PAGE_READ);
    EXPECT_EQ(bt_status.location, BT_LOC_CHILD);
}

TEST_F(Primitives, EmptyBranchPagesGiveTheirLeftmostChild) {
    // A count of 0 and the -1 of a new branch must act alike here: no entry is searched, the
    // leftmost child is returned and the slot is set to -1.
    for (std::int16_t count : {0, -1}) {
        dir.write("E.IDX", tree_file(512, 2, 1, {leaf_page(512, {{bytes("A"), 1}}), branch_page(512, 1, {}, count)}));
        TreeHandle* e = open("E.IDX");
        ASSERT_NE(e, nullptr);
        const Bytes key = bytes("Q");
        const KeyRef ref = ref_of(key, 0);
        std::int16_t slot = 5;
        EXPECT_EQ(bt_child_for_key(e, &ref, 2, &slot), 1u);
        EXPECT_EQ(slot, -1);
        EXPECT_EQ(bt_close(e), RES_OK);
    }
}

TEST_F(Primitives, ComparesWithTheFirstEntryUnderASubtree) {
    std::uint8_t* root = pin(7);
    ASSERT_NE(root, nullptr);
    struct Case {
        const char* key;
        std::int32_t position;
        int sign;
    };
    // The walk from the root goes 7, 5, 1, so every key is compared with A/1. A/0 is less by
    // position, a/2 is greater by position since case is ignored, and 0/5 is less by key whatever
    // its position.
    const Case cases[] = {{"A", 0, -1}, {"A", 1, 0}, {"a", 2, 1}, {"0", 5, -1}, {"B", 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const Bytes key = bytes(c.key);
        const KeyRef ref = ref_of(key, c.position);
        std::int16_t result = 99;
        EXPECT_EQ(bt_compare_subtree_first(h, &ref, root, &result), RES_OK);
        // Only the sign of the result is checked, so the size of a nonzero value is not relied on.
        EXPECT_EQ((result > 0) - (result < 0), c.sign);
    }
    unpin(root);
    // A freshly initialised branch header: -1 without a look at any page.
    std::uint8_t fresh[16];
    bt_init_branch(fresh, 12345, 0, 0, 0);
    const auto reads = plat_call_count(PlatCall::read);
    const Bytes key = bytes("A");
    const KeyRef ref = ref_of(key, 0);
    std::int16_t result = 99;
    EXPECT_EQ(bt_compare_subtree_first(h, &ref, fresh, &result), RES_OK);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(plat_call_count(PlatCall::read), reads);
    // A leftmost link that leads nowhere.
    bt_init_branch(fresh, 12345, 0, 0, 0);
    // With the count changed from -1 to 0 the shortcut no longer applies, so the link to page
    // 12345 is followed and the read fails.
    index_format::set_page_count(fresh, 0);
    EXPECT_EQ(bt_compare_subtree_first(h, &ref, fresh, &result), RES_FAIL);
    EXPECT_EQ(bt_status.error, BT_ERR_PAGE_READ);
    EXPECT_EQ(bt_status.location, BT_LOC_LEFTMOST_WALK);
    std::uint32_t leaf = 0;
    EXPECT_EQ(bt_leftmost_leaf(h, 7, &leaf), RES_OK);
    EXPECT_EQ(leaf, 1u);
    // Starting on a leaf, the walk ends at once and returns that same page.
    EXPECT_EQ(bt_leftmost_leaf(h, 3, &leaf), RES_OK);
    EXPECT_EQ(leaf, 3u);
}

TEST_F(Primitives, SearchesAPinnedPage) {
    std::uint8_t* leaf = pin(2);
    ASSERT_NE(leaf, nullptr);
    struct Case {
        const char* key;
        std::int32_t position;
        std::int16_t r, slot;
    };
    // The slot is the match or the place where the key would go. With D/4 and E/5 in the page, DD
    // falls before slot 1 with result -1, and F is past the last entry, giving 1 and slot 2, which
    // equals the count.
    const Case cases[] = {{"D", 4, 0, 0}, {"D", 0, -1, 0}, {"DD", 0, -1, 1}, {"e", 5, 0, 1}, {"F", 0, 1, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const Bytes key = bytes(c.key);
        const KeyRef ref = ref_of(key, c.position);
        std::int16_t slot = 99;
        EXPECT_EQ(bt_page_search_ref(h, &ref, leaf, &slot), c.r);
        EXPECT_EQ(slot, c.slot);
    }
    unpin(leaf);
}

TEST_F(Primitives, EqualityTestsAroundAPosition) {
    // A leaf with the keys ab, AB (equal under the default order), cd.
    dir.write("Q.IDX", tree_file(512, 1, 1, {leaf_page(512, {{bytes("ab"), 1}, {bytes("AB"), 2}, {bytes("cd"), 3}})}));
    TreeHandle* q = open("Q.IDX");
    ASSERT_NE(q, nullptr);
    std::uint8_t* page = pool_get(q->file->page_file, 1);
    ASSERT_NE(page, nullptr);
    const std::uint16_t off[] = {index_format::slot_key_offset(page, 0, 8), index_format::slot_key_offset(page, 1, 8),
                                 index_format::slot_key_offset(page, 2, 8)};
    struct Case {
        const char* key;
        std::int16_t position;  // position in the page, 0 to count
        std::int16_t neighbour;
        int offset_of;  // the slot whose key offset is stored; -1: unchanged
        std::int16_t duplicate, duplicate_allowed;
    };
    // For position p, slot p is tried first and then slot p - 1, skipping whichever does not
    // exist. The stored offset is that of the last slot compared, match or not: ab at 2 fails on
    // cd, matches AB and leaves the offset of slot 1, while cd at 2 stops at slot 2.
    const Case cases[] = {
        {"Ab", 0, 1, 0, 1, 0},                           // slot 0 only
        {"cd", 0, 0, 0, 0, 0},                           // slot 0 only: cd is at slot 2
        {"cD", 3, 1, 2, 1, 0},                           // slot 2 only
        {"ab", 3, 0, 2, 0, 0},   {"cd", 2, 1, 2, 1, 0},  // slot 2 first
        {"ab", 2, 1, 1, 1, 0},                           // slot 2, then slot 1
        {"zz", 1, 0, 0, 0, 0},                           // slot 1, then slot 0
        {"ab", 4, 0, -1, 0, 0},                          // not a position in the page
        {"ab", -1, 0, -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.key << " at " << c.position);
        const Bytes key = bytes(c.key);
        // A marker value, so that a position outside the page can be seen to leave the offset
        // untouched.
        std::uint16_t key_offset = 0xEEEE;
        const KeyRef ref = ref_of(key, 0);
        EXPECT_EQ(bt_equal_neighbour(q, &ref, page, c.position, &key_offset), c.neighbour);
        EXPECT_EQ(key_offset, c.offset_of < 0 ? 0xEEEE : off[c.offset_of]);
        EXPECT_EQ(bt_duplicate_at(q, &ref, page, c.position), c.duplicate);
        // With duplicates allowed, the same match is no longer reported as a duplicate, so every
        // case expects 0.
        const KeyRef allowed = ref_of(key, 0, 1);
        EXPECT_EQ(bt_duplicate_at(q, &allowed, page, c.position), c.duplicate_allowed);
    }
    const Bytes ab = bytes("aB");
    // Position 99 belongs to no entry, yet slots 0 and 1 still match: these tests compare keys
    // alone, unlike the search, where the position breaks ties.
    const KeyRef ref = ref_of(ab, 99);
    EXPECT_EQ(bt_slot_equals(q, &ref, page, 0), BT_MATCH_EQUAL);
    EXPECT_EQ(bt_slot_equals(q, &ref, page, 1), BT_MATCH_EQUAL);
    EXPECT_EQ(bt_slot_equals(q, &ref, page, 2), BT_MATCH_DIFFERENT);
    EXPECT_EQ(bt_slot_equals(q, &ref, page, 3), BT_MATCH_DIFFERENT);  // beyond the count
    EXPECT_EQ(bt_slot_equals(q, &ref, page, -1), BT_MATCH_DIFFERENT);
    EXPECT_EQ(bt_slots_equal(q, page, 0, page, 1), BT_MATCH_EQUAL);
    EXPECT_EQ(bt_slots_equal(q, page, 1, page, 2), BT_MATCH_DIFFERENT);
    EXPECT_EQ(bt_slots_equal(q, page, 0, page, 500), BT_MATCH_DIFFERENT);
    // Slots of a branch page are 12 bytes apart.
    std::uint8_t* branch = pin(7);
    ASSERT_NE(branch, nullptr);
    const Bytes g = bytes("g");
    const KeyRef gref = ref_of(g, 0);
    EXPECT_EQ(bt_slot_equals(h, &gref, branch, 0), BT_MATCH_EQUAL);
    unpin(branch);
    // The page goes back to the pool before bt_close, while q and its page file can still be used.
    pool_release(q->file->page_file, page);
    EXPECT_EQ(bt_close(q), RES_OK);
}

}  // namespace
