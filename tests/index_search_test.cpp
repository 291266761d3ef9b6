// Search and traversal: the default key order, searches that land between leaves or on equal
// keys, the cursor states, copying keys out, read failures, and a property test over random
// trees of random shapes.
#include <algorithm>
#include <cstring>
#include <functional>
#include <random>

#include "index_support.h"

using index_support::branch_page;
using index_support::bytes;
using index_support::EngineTest;
using index_support::Entries;
using index_support::header_page;
using index_support::leaf_page;
using index_support::tree_file;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Narrows to the 16-bit length the engine calls take, which is harmless here because the keys in
// these tests are a few bytes long.
std::int16_t len(const Bytes& b) { return static_cast<std::int16_t>(b.size()); }

TEST(DefaultCompare, OrdersKeysWithoutRegardToCase) {
    struct Case {
        Bytes a, b;
        std::int16_t want;
    };
    // The rows pin down how bytes compare. "a_" sorts after "aB" and "[" after "z", so letters are
    // folded to upper case: 5F is above 42 ('B') and 5B above 5A ('Z'), while folding to lower
    // case would reverse both. E9 after "Z" needs unsigned bytes, E9 after C9 shows that accented
    // letters are not folded, and the zero-byte rows show that the length ends a key, not a 00.
    const Case cases[] = {
        {bytes("abc"), bytes("ABD"), -1},
        {bytes("ab"), bytes("AB"), 0},
        {bytes("a_"), bytes("aB"), 1},
        {{}, {}, 0},
        {{}, bytes("a"), -1},
        {bytes("a"), {}, 1},
        {bytes("ab"), bytes("abc"), -1},
        {bytes("abc"), bytes("ab"), 1},
        {{0xE9}, bytes("Z"), 1},
        {{0xE9}, {0xC9}, 1},
        {{0x00, 0x01}, {0x00, 0x02}, -1},
        {{0x00}, {}, 1},
        {bytes("["), bytes("z"), 1},
        {bytes("@"), bytes("a"), -1},
    };
    for (const Case& c : cases) {
        // The result is compared exactly, so the comparison must return -1, 0 or 1 and not just a
        // value of the right sign.
        EXPECT_EQ(bt_default_compare(c.a.data(), len(c.a), c.b.data(), len(c.b)), c.want)
            << testing::PrintToString(c.a) << " vs " << testing::PrintToString(c.b);
    }
}

class Search : public EngineTest {
protected:
    // Two leaves A B | D E under a root whose separator is C: searches between B and D go down
    // either side depending on the key.
    void SetUp() override {
        EngineTest::SetUp();
        // Page numbers follow from the order given to tree_file: l1 becomes page 1, l2 page 2 and
        // the root page 3. The leaf links (next 2, previous 1) and the root's children (leftmost
        // 1, then 2) depend on that order.
        const auto l1 = leaf_page(512, {{bytes("A"), 1}, {bytes("B"), 2}}, 0, 2);
        const auto l2 = leaf_page(512, {{bytes("D"), 4}, {bytes("E"), 5}}, 1, 0);
        const auto root = branch_page(512, 1, {{bytes("C"), 0, 2}});
        dir.write("AB.IDX", tree_file(512, 3, 1, {l1, l2, root}));
        h = open("AB.IDX");
        ASSERT_NE(h, nullptr);
    }
    // Passes the length explicitly, so "" is searched as a key of length 0.
    std::int16_t search(const std::string& key, std::int32_t* pos) {
        return bt_search(h, reinterpret_cast<const std::uint8_t*>(key.data()), static_cast<std::int16_t>(key.size()),
                         pos);
    }
    // The letter keys of this tree leave room in the buffer for the terminating 00 that bt_key
    // adds, which is what lets the buffer be read as a C string. A failed call gives a text that
    // equals no key.
    std::string key_at_cursor() {
        std::uint8_t buf[64];
        if (bt_key(h, buf, sizeof buf) != RES_OK) return "<none>";
        return reinterpret_cast<char*>(buf);
    }
    TreeHandle* h = nullptr;
};

TEST_F(Search, LandsOnTheFirstEntryAtOrAfterTheKey) {
    struct Case {
        const char* key;
        std::int16_t want;
        std::int32_t pos;
        const char* at;
    };
    // Result 2 is an equal key and 3 a greater one. "BB" is below the separator C, so the descent
    // ends in leaf A B, finds nothing at or after it and has to move on to D in the next leaf.
    // "CC" reaches D directly from the right leaf.
    const Case cases[] = {
        {"A", 2, 1, "A"},  {"a", 2, 1, "A"},  {"", 3, 1, "A"},
        {"B", 2, 2, "B"},  {"BB", 3, 4, "D"},  // routed to the left leaf, past its end
        {"CC", 3, 4, "D"},                     // routed to the right leaf
        {"C", 3, 4, "D"},  {"e", 2, 5, "E"},  {"D", 2, 4, "D"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        std::int32_t pos = -99;
        EXPECT_EQ(search(c.key, &pos), c.want);
        EXPECT_EQ(pos, c.pos);
        EXPECT_EQ(key_at_cursor(), c.at);
        // The status names the latest engine call, here the bt_key inside key_at_cursor, so this
        // check has to follow that one.
        EXPECT_EQ(bt_status.operation, BT_OP_KEY);
    }
}

TEST_F(Search, PastTheLastEntry) {
    std::int32_t pos = -99;
    EXPECT_EQ(search("F", &pos), RES_END);
    // A search that runs off the end leaves the caller's position as it was.
    EXPECT_EQ(pos, -99);
    EXPECT_EQ(h->state, RES_END);
    EXPECT_EQ(bt_current(h, &pos), RES_END);
    // Stepping on from the end stays at the end; it does not start again at the first entry.
    EXPECT_EQ(bt_next(h, &pos), RES_END);
    std::int16_t length = 0;
    EXPECT_EQ(bt_key_length(h, &length), RES_END);
    // A new search positions it again.
    EXPECT_EQ(search("E", &pos), RES_FOUND);
    // E is the last entry, so the first step leaves the tree and the second must repeat the same
    // answer.
    EXPECT_EQ(bt_next(h, &pos), RES_END);
    EXPECT_EQ(bt_next(h, &pos), RES_END);
}

TEST_F(Search, CursorStates) {
    std::int32_t pos = 0;
    std::int16_t length = 0;
    std::uint8_t buf[4];
    // A newly opened handle stands on no entry, which is a different state from standing past the
    // end: the calls that read the current entry say so until a step or a search positions it.
    EXPECT_EQ(bt_current(h, &pos), RES_NOT_POSITIONED);
    EXPECT_EQ(bt_key(h, buf, 4), RES_NOT_POSITIONED);
    EXPECT_EQ(bt_key_length(h, &length), RES_NOT_POSITIONED);
    // A call that is refused still records itself as the latest operation.
    EXPECT_EQ(bt_status.operation, BT_OP_KEY_LENGTH);
    // The first step on a new handle goes to the first entry. The step from 2 to 4 crosses from
    // the left leaf to the right one.
    for (std::int32_t want : {1, 2, 4, 5}) {
        ASSERT_EQ(bt_next(h, &pos), RES_OK);
        EXPECT_EQ(pos, want);
        std::int32_t again = 0;
        // Reading the current entry must not move the cursor, or the next step would skip a
        // position.
        EXPECT_EQ(bt_current(h, &again), RES_OK);
        EXPECT_EQ(again, want);
    }
    EXPECT_EQ(bt_next(h, &pos), RES_END);
    EXPECT_EQ(bt_current(h, &pos), RES_END);
}

TEST_F(Search, ReadFailuresSayWhereAndLeaveTheCursor) {
    std::int32_t pos = 0;
    const std::vector<std::uint8_t> blank(512, 0);
    // The header and five blank pages make six pages, one more than the pool's five buffers.
    dir.write("FILL.IDX", tree_file(512, 0, 0, {blank, blank, blank, blank, blank}));
    // Takes the six pages one after the other, releasing each before the next so that its buffer
    // can be used again. Afterwards no page of AB.IDX is left in the pool, and the next call on
    // the tree has to go to the file.
    auto evict = [&] {
        PageFile* fill = pool_open_file("C:\\FILL.IDX", engine_pool);
        ASSERT_NE(fill, nullptr);
        for (std::uint32_t p = 0; p < 6; ++p) {
            std::uint8_t* page = pool_get(fill, p);
            ASSERT_NE(page, nullptr);
            pool_release(fill, page);
        }
        pool_close_file(fill);
    };
    // The open read the tree's edges; other pages pushed through the pool evict them, so that
    // the root, the left leaf, then the right leaf are read.
    evict();
    // The first read is that of the root, so the search fails during the descent and the handle
    // stays unpositioned.
    plat_fault_set(PlatCall::read, 1, false);
    EXPECT_EQ(search("BB", &pos), RES_FAIL);
    EXPECT_EQ(bt_status.error, BT_ERR_PAGE_READ);
    EXPECT_EQ(bt_status.location, BT_LOC_DESCEND);
    EXPECT_EQ(h->state, RES_NOT_POSITIONED);
    // The failed read left nothing of the tree in the pool, so the reads are again root, left
    // leaf, right leaf. "BB" lies past B, which makes the third read the move to the right leaf:
    // the failure is reported as positioning, not as descending.
    plat_fault_set(PlatCall::read, 3, false);
    EXPECT_EQ(search("BB", &pos), RES_FAIL);
    EXPECT_EQ(bt_status.error, BT_ERR_PAGE_READ);
    EXPECT_EQ(bt_status.location, BT_LOC_POSITION);
    EXPECT_EQ(h->page, 2u);  // the descent put it there before the read failed
    plat_fault_clear();

    // Other pages pushed through the pool evict the cursor's page: the next step must read it.
    TreeHandle* other = open("AB.IDX");
    ASSERT_NE(other, nullptr);
    // Puts the cursor on page 1, slot 0. Each row below fails and must leave it there, so one
    // search serves the whole table.
    ASSERT_EQ(search("A", &pos), RES_FOUND);
    std::uint8_t key[4];
    // The call is stored as a function so that it runs only after the pages are evicted and the
    // fault is set.
    struct Step {
        const char* name;
        std::function<std::int16_t()> call;
        std::int16_t location;
    };
    // The location tells which part of the work failed: moving to the next entry, fetching the
    // current one, or reading its key. bt_key and bt_key_length share a location.
    const Step steps[] = {
        {"bt_next", [&] { return bt_next(h, &pos); }, BT_LOC_STEP},
        {"bt_next_lead",
         [&] {
             std::uint8_t lead = 0;
             std::int32_t ahead[4];
             std::int16_t count = 0;
             return bt_next_lead(h, &pos, &lead, ahead, 4, &count);
         },
         BT_LOC_STEP},
        {"bt_current", [&] { return bt_current(h, &pos); }, BT_LOC_POSITION},
        {"bt_key", [&] { return bt_key(h, key, 4); }, BT_LOC_KEY},
        {"bt_key_length",
         [&] {
             std::int16_t l = 0;
             return bt_key_length(h, &l);
         },
         BT_LOC_KEY},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        // Evicting reads pages itself, so it has to be done before the fault is set; otherwise the
        // filler file would use the fault up.
        evict();
        const std::uint32_t page = h->page;
        const std::int16_t slot = h->slot;
        plat_fault_set(PlatCall::read, 1, false);
        EXPECT_EQ(s.call(), -1);
        plat_fault_clear();
        EXPECT_EQ(bt_status.error, BT_ERR_PAGE_READ);
        EXPECT_EQ(bt_status.location, s.location);
        // Page and slot are unchanged after the failure, so the caller can repeat the call from
        // the same entry.
        EXPECT_EQ(h->page, page);
        EXPECT_EQ(h->slot, slot);
    }
    EXPECT_EQ(bt_close(other), RES_OK);
}

// ---- Entries and keys ---------------------------------------------------------------------------

class TreeEntries : public EngineTest {};

// Entries are ordered by key without regard to case, then by position as a signed number. The mix
// of "K" and "k" shows that spelling plays no part: -5, -2, 3, 7 is one run of equal keys.
TEST_F(TreeEntries, EqualKeysAreOrderedByPositionNegativeFirst) {
    Entries e;
    e.add("K", -5);
    e.add("k", -2);
    e.add("K", 3);
    e.add("K", 7);
    e.add("L", 0);
    e.add("M", -9);
    e.add("M", -1);
    e.add("N", 5);
    tablebuild::TreeShape shape;
    // Eight entries at two to a leaf force several leaves, so the runs of equal keys under K and M
    // cannot be handled within a single page.
    shape.leaf_capacity = 2;
    shape.branch_capacity = 1;
    build("EQ.IDX", e, shape);
    TreeHandle* h = open("EQ.IDX");
    ASSERT_NE(h, nullptr);
    std::int32_t pos = 0;
    // Walks the whole tree in the order the entries were added, which is already the sorted order.
    // An unsigned comparison would put -5 after 7.
    for (std::int32_t want : e.positions) {
        ASSERT_EQ(bt_next(h, &pos), RES_OK);
        EXPECT_EQ(pos, want);
    }
    // The search pair has position 0: the first equal key at position 0 or more.
    EXPECT_EQ(bt_search(h, reinterpret_cast<const std::uint8_t*>("k"), 1, &pos), RES_FOUND);
    EXPECT_EQ(pos, 3);
    ASSERT_EQ(bt_next(h, &pos), RES_OK);
    EXPECT_EQ(pos, 7);
    // Only negative positions under M: the cursor goes on to N.
    EXPECT_EQ(bt_search(h, reinterpret_cast<const std::uint8_t*>("M"), 1, &pos), RES_GREATER);
    EXPECT_EQ(pos, 5);
    EXPECT_EQ(bt_close(h), RES_OK);
}

TEST_F(TreeEntries, KeysAreCopiedOutAsTheBufferAllows) {
    Entries e;
    e.add(Bytes{}, 1);
    e.add(Bytes{0x05, 0x41}, 2);
    e.add(Bytes{0x05, 0x41, 0x42}, 3);
    e.add(Bytes{0x05, 0x42}, 4);
    build("K.IDX", e);
    TreeHandle* h = open("K.IDX");
    ASSERT_NE(h, nullptr);
    std::int32_t pos = 0;
    // A one-byte search key sorts before the longer keys that begin with it, so it lands on the
    // first of them (05 41) and reports a greater key, not an equal one. This is how a caller can
    // reach the start of a group of keys by its leading byte.
    const std::uint8_t tag = 0x05;
    EXPECT_EQ(bt_search(h, &tag, 1, &pos), RES_GREATER);  // the longer key differs
    EXPECT_EQ(pos, 2);
    ASSERT_EQ(bt_next(h, &pos), RES_OK);
    ASSERT_EQ(pos, 3);
    struct Case {
        std::int16_t size;
        Bytes want;  // what the first 5 bytes of the buffer hold afterwards
    };
    // The current key is 05 41 42. A short buffer gets as many bytes as fit and the call still
    // succeeds; the closing 00 is added only when there is room after the whole key, so size 3 has
    // none and size 4 has one. With size 10, nothing behind the 00 is touched.
    const Case cases[] = {
        {0, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE}}, {1, {0x05, 0xEE, 0xEE, 0xEE, 0xEE}},  {3, {0x05, 0x41, 0x42, 0xEE, 0xEE}},
        {4, {0x05, 0x41, 0x42, 0x00, 0xEE}}, {10, {0x05, 0x41, 0x42, 0x00, 0xEE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::uint8_t buf[10];
        // The filler EE occurs in none of the keys, so a byte the call did not write can be told
        // from one it did.
        std::memset(buf, 0xEE, sizeof buf);
        ASSERT_EQ(bt_key(h, buf, c.size), RES_OK);
        EXPECT_EQ(Bytes(buf, buf + 5), c.want);
    }
    std::int16_t length = 0;
    // The length is that of the stored key, without the closing 00, so comparing it with the
    // buffer size shows whether a copy was cut short.
    ASSERT_EQ(bt_key_length(h, &length), RES_OK);
    EXPECT_EQ(length, 3);
    // The empty key sorts first and is copied out as an empty string.
    EXPECT_EQ(bt_search(h, nullptr, 0, &pos), RES_FOUND);
    EXPECT_EQ(pos, 1);
    std::uint8_t buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    ASSERT_EQ(bt_key(h, buf, 4), RES_OK);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1], 0xEE);
    ASSERT_EQ(bt_key_length(h, &length), RES_OK);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(bt_close(h), RES_OK);
}

TEST_F(TreeEntries, EmptyTrees) {
    build("E.IDX", Entries{});
    // root 0 with a first leaf that is not even a page: nothing is read.
    dir.write("E2.IDX", header_page(512, 0, 77));
    for (const char* name : {"E.IDX", "E2.IDX"}) {
        SCOPED_TRACE(name);
        TreeHandle* h = open(name);
        ASSERT_NE(h, nullptr);
        std::int32_t pos = 0;
        EXPECT_EQ(bt_search(h, reinterpret_cast<const std::uint8_t*>("A"), 1, &pos), RES_END);
        // The search has already moved the first handle to the end. A second handle tests the
        // other way in: a first step from the unpositioned state.
        TreeHandle* fresh = open(name);
        EXPECT_EQ(bt_next(fresh, &pos), RES_END);
        EXPECT_EQ(bt_current(fresh, &pos), RES_END);
        // Reaching the end is a normal result and leaves no error in the status.
        EXPECT_EQ(bt_status.error, BT_ERR_NONE);
        EXPECT_EQ(bt_close(h), RES_OK);
        EXPECT_EQ(bt_close(fresh), RES_OK);
    }
}

TEST_F(TreeEntries, EmptyBranchPagesRouteToTheirLeftmostChild) {
    // A count of 0 and a negative count must both be taken as "no separators". -1 is stored in the
    // page as it stands, since branch_page replaces only -2 by the real number.
    for (std::int16_t count : {0, -1}) {
        SCOPED_TRACE(count);
        const auto leaf = leaf_page(512, {{bytes("M"), 1}});
        const auto inner = branch_page(512, 1, {}, count);
        const auto root = branch_page(512, 2, {}, count);
        // The chain is root (page 3), inner (page 2), leaf (page 1), each branch having just its
        // leftmost child. Any key therefore has to arrive at the leaf: Z runs past M to the end, A
        // stops on M.
        dir.write("B.IDX", tree_file(512, 3, 1, {leaf, inner, root}));
        TreeHandle* h = open("B.IDX");
        ASSERT_NE(h, nullptr);
        std::int32_t pos = 0;
        EXPECT_EQ(bt_search(h, reinterpret_cast<const std::uint8_t*>("Z"), 1, &pos), RES_END);
        EXPECT_EQ(bt_search(h, reinterpret_cast<const std::uint8_t*>("A"), 1, &pos), RES_GREATER);
        EXPECT_EQ(pos, 1);
        EXPECT_EQ(bt_close(h), RES_OK);
    }
}

// ---- Property: random trees of random shapes ----------------------------------------------------

struct Entry {
    Bytes key;
    std::int32_t position;
};

// The reference order for the property test, which must match the tree's: key first, signed
// position among equal keys. It uses the engine's own comparison, whose rules DefaultCompare
// checks separately.
bool entry_less(const Entry& a, const Entry& b) {
    const int c = bt_default_compare(a.key.data(), len(a.key), b.key.data(), len(b.key));
    return c != 0 ? c < 0 : a.position < b.position;
}

Bytes random_key(std::mt19937& rng) {
    // So few byte values, in keys of 0 to 4 bytes, make equal keys frequent. They include both
    // cases of a letter, '_' (which lies between the upper and lower case letters), a zero byte
    // and a byte above 7F.
    static const std::uint8_t alphabet[] = {'a', 'A', 'b', 'B', '_', 0x00, 0xE9, 'z', '0'};
    Bytes key(rng() % 5);
    for (auto& b : key) b = alphabet[rng() % sizeof alphabet];
    return key;
}

class RandomTrees : public EngineTest {};

TEST_F(RandomTrees, WalkAndSearchAgreeWithTheSortedEntries) {
    // The fixed seed gives the same sequence of trees on each run, so a failing round can be
    // repeated.
    std::mt19937 rng(20240601);
    for (int round = 0; round < 80; ++round) {
        std::vector<Entry> entries(rng() % 300);
        for (auto& e : entries) {
            e.key = random_key(rng);
            // About a quarter of the positions lie between -99999 and 0, the others between 0 and
            // 4, so that equal keys occur on both sides of the position 0 a search uses.
            e.position =
                rng() % 4 == 0 ? -static_cast<std::int32_t>(rng() % 100000) : static_cast<std::int32_t>(rng() % 5);
        }
        std::sort(entries.begin(), entries.end(), entry_less);
        // "ab" and "AB" at the same position have no defined order between them, so one of each
        // such group is kept. After this the entries are strictly increasing and the walk has a
        // single right answer.
        entries.erase(
            std::unique(entries.begin(), entries.end(),
                        [](const Entry& a, const Entry& b) { return !entry_less(a, b) && !entry_less(b, a); }),
            entries.end());
        Entries e;
        for (const auto& x : entries) e.add(x.key, x.position);
        tablebuild::TreeShape shape;
        const std::int16_t sizes[] = {64, 96, 128, 512};
        // The engine was started with buffers of 512 bytes, so 512 is the largest page size used
        // here.
        shape.page_size = sizes[rng() % 4];
        shape.leaf_capacity = static_cast<int>(rng() % 6);
        shape.branch_capacity = static_cast<int>(rng() % 5);
        // Gives 30 to 100 percent.
        shape.fill_percent = 30 + static_cast<int>(rng() % 71);
        shape.placement = rng() % 2 ? tablebuild::KeyPlacement::packed_end : tablebuild::KeyPlacement::behind_slots;
        SCOPED_TRACE(testing::Message() << "round " << round << ": " << entries.size() << " entries, page "
                                        << shape.page_size << ", " << shape.leaf_capacity << "/"
                                        << shape.branch_capacity << ", fill " << shape.fill_percent);
        build("R.IDX", e, shape);
        TreeHandle* h = open("R.IDX");
        ASSERT_NE(h, nullptr);

        std::int32_t pos = 0;
        for (const Entry& x : entries) {
            ASSERT_EQ(bt_next(h, &pos), RES_OK);
            ASSERT_EQ(pos, x.position);
            // Random keys have at most 4 bytes, so 8 leave room for the closing 00 checked below.
            std::uint8_t buf[8];
            ASSERT_EQ(bt_key(h, buf, sizeof buf), RES_OK);
            // Compared byte for byte: the tree orders keys without regard to case but must return
            // them as they were stored.
            ASSERT_EQ(Bytes(buf, buf + x.key.size()), x.key);
            ASSERT_EQ(buf[x.key.size()], 0);
        }
        ASSERT_EQ(bt_next(h, &pos), RES_END);

        // The step that also gives the first key byte and the positions ahead: the same walk, and
        // every position shown ahead is one the walk reaches within the next kAhead steps.
        {
            // The first handle now stands at the end, so this walk uses its own, which starts
            // unpositioned.
            TreeHandle* lead_walk = open("R.IDX");
            ASSERT_NE(lead_walk, nullptr);
            constexpr std::int16_t kAhead = 3;
            std::vector<std::int32_t> shown;  // positions shown ahead, by the index they were shown at
            for (std::size_t i = 0; i < entries.size(); ++i) {
                // Neither start value is an expected result: AA is not in the key alphabet and -1
                // is not a valid count, so an output left unwritten is noticed.
                std::uint8_t lead = 0xAA;
                std::int32_t ahead[kAhead];
                std::int16_t count = -1;
                ASSERT_EQ(bt_next_lead(lead_walk, &pos, &lead, ahead, kAhead, &count), RES_OK);
                ASSERT_EQ(pos, entries[i].position);
                ASSERT_EQ(lead, entries[i].key.empty() ? 0 : entries[i].key[0]);
                ASSERT_GE(count, 0);
                ASSERT_LE(count, kAhead);
                // For entry i the positions shown must belong to entries i+1 to i+3, in whatever
                // order. Showing fewer than asked for, or none, is allowed.
                for (std::int16_t k = 0; k < count; ++k) {
                    bool reached = false;
                    for (std::size_t j = i + 1; j < entries.size() && j <= i + kAhead; ++j) {
                        reached = reached || entries[j].position == ahead[k];
                    }
                    ASSERT_TRUE(reached) << "entry " << i << " showed " << ahead[k];
                }
                // Looking ahead must not move the cursor: the current entry is still the one just
                // returned.
                std::int32_t current = 0;
                ASSERT_EQ(bt_current(lead_walk, &current), RES_OK);
                ASSERT_EQ(current, entries[i].position);
            }
            std::uint8_t lead = 0;
            std::int32_t ahead[kAhead];
            std::int16_t count = 0;
            ASSERT_EQ(bt_next_lead(lead_walk, &pos, &lead, ahead, kAhead, &count), RES_END);
            ASSERT_EQ(bt_close(lead_walk), RES_OK);
        }

        for (int probe = 0; probe < 40; ++probe) {
            const Bytes key = random_key(rng);
            // A search stands for the pair (key, 0), so lower_bound gives the expected entry: with
            // an equal key at -5 and at 3, it is the one at 3.
            const Entry target{key, 0};
            const auto lb = std::lower_bound(entries.begin(), entries.end(), target, entry_less);
            pos = -12345;
            const std::int16_t r = bt_search(h, key.data(), len(key), &pos);
            if (lb == entries.end()) {
                // -3 is the end result: no entry is at or after the key, so there is nothing to
                // walk on from.
                ASSERT_EQ(r, -3) << testing::PrintToString(key);
                continue;
            }
            // Equal in the tree's sense, so a key that differs only in case must still be reported
            // as found.
            const bool equal = bt_default_compare(key.data(), len(key), lb->key.data(), len(lb->key)) == 0;
            ASSERT_EQ(r, equal ? 2 : 3) << testing::PrintToString(key);
            ASSERT_EQ(pos, lb->position);
            // The walk goes on from there in order.
            for (auto it = lb + 1; it != entries.end() && it < lb + 3; ++it) {
                ASSERT_EQ(bt_next(h, &pos), RES_OK);
                ASSERT_EQ(pos, it->position);
            }
        }
        ASSERT_EQ(bt_close(h), RES_OK);
    }
}

}  // namespace

// A walk reads the leaf it stands on from the pool without pinning it again while nothing else
// used the pool: a change to the leaf through the pool, or the leaf dropped from the pool and read
// again from a file changed meanwhile, is what the next step sees, as a step that pins sees it.
class LeafRuns : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        std::vector<index_support::LeafEntry> entries;
        // Puts A to F at positions 1 to 6 in one leaf, page 1, which is also the root, so each
        // step in the test stays on the same page.
        for (int i = 0; i < 6; ++i) entries.push_back({bytes(std::string(1, static_cast<char>('A' + i))), i + 1});
        dir.write("R.IDX", tree_file(512, 1, 1, {leaf_page(512, entries)}));
        std::vector<std::vector<std::uint8_t>> others;
        // Six leaf pages, one more than the pool has buffers; they serve to push the leaf of R.IDX
        // out.
        for (int p = 0; p < 6; ++p) others.push_back(leaf_page(512, {{bytes("Z"), 1}}));
        dir.write("O.IDX", tree_file(512, 1, 1, others));
        h = open("R.IDX");
        other = open("O.IDX");
        ASSERT_NE(h, nullptr);
        ASSERT_NE(other, nullptr);
    }
    // The next step's position and first key byte.
    std::pair<std::int32_t, char> step() {
        std::int32_t pos = -1;
        std::uint8_t lead = 0;
        std::uint8_t key[16];
        std::int16_t key_length = 0;
        std::int32_t ahead[4];
        std::int16_t count = 0;
        EXPECT_EQ(bt_next_key(h, &pos, &lead, key, sizeof key, &key_length, ahead, 4, &count), RES_OK);
        EXPECT_EQ(bt_status.pool_error, POOL_ERR_NONE);
        return {pos, static_cast<char>(lead)};
    }
    // Sets the record position of slot `slot` of leaf 1 through the pool.
    void set_position(int slot, std::int32_t position) {
        PageFile* file = h->file->page_file;
        std::uint8_t* page = pool_get(file, 1);
        ASSERT_NE(page, nullptr);
        store_i32(page + 16 + 8 * slot + 4, position);
        ASSERT_EQ(pool_put(file, page, 0), RES_OK);
    }
    TreeHandle* h = nullptr;
    TreeHandle* other = nullptr;
};

TEST_F(LeafRuns, StepsSeeTheLeafAsItIsNow) {
    EXPECT_EQ(step(), std::make_pair(1, 'A'));
    EXPECT_EQ(step(), std::make_pair(2, 'B'));
    EXPECT_EQ(step(), std::make_pair(3, 'C'));
    // The cursor is on C, slot 2, so this changes the very entry the next step returns. A step
    // that used values remembered from before would give 4.
    set_position(3, 40);
    EXPECT_EQ(step(), std::make_pair(40, 'D'));
    // Every buffer taken by other pages, the leaf changed in the file, read again by the next step.
    ASSERT_EQ(bt_flush(h), RES_OK);
    // Each page is released before the next is taken, as six pages cannot be held in five buffers
    // at once.
    for (std::uint32_t p = 1; p <= 6; ++p) {
        std::uint8_t* page = pool_get(other->file->page_file, p);
        ASSERT_NE(page, nullptr);
        ASSERT_EQ(pool_release(other->file->page_file, page), RES_OK);
    }
    std::vector<std::uint8_t> file = dir.read("R.IDX");
    // Page 1 starts at byte 512 and E is slot 4, so its position is at 512 + 16 + 32 + 4 = 564.
    store_i32(&file[512 + 16 + 8 * 4 + 4], 50);
    dir.write("R.IDX", file);
    EXPECT_EQ(step(), std::make_pair(50, 'E'));
    // F was not changed, so the walk continues in the leaf it has read again, with the slot it had
    // reached.
    EXPECT_EQ(step(), std::make_pair(6, 'F'));
    std::int32_t pos = 0;
    EXPECT_EQ(bt_next(h, &pos), RES_END);
}
