// The table layer's walks for readers of many records: the record chain in stored order a chunk
// at a time (from a table's data file, and from chunks a caller holds), and ranges of a tree index
// from a search key to a bound, read in batches, shared by several ranges on one index.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "table/walk.h"
#include "table_fixture.h"

namespace {

using table_fixture::Bytes;
using table_fixture::DataFile;
using table_fixture::IndexFile;

// A record as a walk gave it.
struct Seen {
    std::uint32_t position;
    // The length word as stored, sign included: positive for a live record, negative for a deleted
    // one, 0 for an empty one.
    std::int16_t length;
    std::string body;
    bool operator==(const Seen&) const = default;
};

std::string body_string(const TblStoredRecord& r) {
    // The minus works on an `int`, so the lowest word, -32768, gives 32768, which a 16-bit value
    // could not hold.
    const std::size_t n = r.length < 0 ? static_cast<std::size_t>(-r.length) : static_cast<std::size_t>(r.length);
    return std::string(r.body, n);
}

// What a walk ended with.
struct Ending {
    // The final result together with the walk's damage fields, gathered so that one comparison
    // checks them all. For a body cut short, `length` is the record's length word and `left` the
    // number of its body bytes still in the file.
    std::int16_t result;
    std::int16_t damage;
    std::uint32_t at;
    std::int16_t length;
    std::uint32_t left;
    bool operator==(const Ending&) const = default;
};

Ending ending_of(const TblStoredWalk& w, std::int16_t result) {
    return {result, w.damage, w.damage_at, w.damage_length, w.damage_left};
}

// Walks `file` from `first_pos` with chunks held by the caller: each fill gives the walk `chunk`
// bytes from its place (or only what the step needs, for chunk 0), cut at the end of the file.
std::vector<Seen> walk_held(const Bytes& file, std::uint32_t first_pos, std::uint32_t chunk, Ending* end) {
    // At least two bytes, so that a length word fits even when `chunk` is 0.
    std::vector<std::uint8_t> buffer(std::max<std::uint32_t>(chunk, 2));
    TblStoredWalk w;
    tbl_stored_start(&w, first_pos, buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    std::vector<Seen> seen;
    TblStoredRecord r;
    // The limit turns a walk that never ends into a test failure instead of a hang. It is far
    // above the few hundred records and refills the tests need.
    for (int guard = 0; guard < 100000; ++guard) {
        const std::int16_t s = tbl_stored_step(&w, &r);
        if (s == RES_OK) {
            seen.push_back({r.position, r.length, body_string(r)});
            continue;
        }
        // A step has three kinds of outcome: a record, a request for more bytes, or an ending.
        // Whatever is neither of the first two is taken as the ending, sound or damaged.
        if (s != TBL_CHUNK_NEEDED) {
            *end = ending_of(w, s);
            // A stopped walk stays stopped.
            EXPECT_EQ(tbl_stored_step(&w, &r), s);
            return seen;
        }
        // A long body can need more than the chosen chunk, so the larger of the two is read. With
        // chunk 0 the walk gets just what it asked for.
        const std::uint32_t want = std::max(chunk, w.need);
        if (buffer.size() < want) {
            buffer.resize(want);
            // Resizing may move the buffer, so the walk has to be given the new address and
            // capacity before it is filled.
            w.chunk = buffer.data();
            w.capacity = want;
        }
        // Each fill starts at the walk's own place, so bytes held but not yet used are simply
        // copied again. The limit keeps the copy inside the file when that place is at or past its
        // end.
        const std::size_t from = std::min<std::size_t>(w.pos, file.size());
        const std::size_t n = std::min<std::size_t>(want, file.size() - from);
        std::memcpy(buffer.data(), file.data() + from, n);
        // A short fill tells the walk that the file ends with this chunk. If the file ends exactly
        // at the chunk's end the flag is still false, and only the next fill, with 0 bytes,
        // reports the end.
        tbl_stored_hold(&w, static_cast<std::uint32_t>(n), n < want);
    }
    ADD_FAILURE() << "the walk does not end";
    return seen;
}

class TableWalkTest : public table_fixture::TableTest {
protected:
    // Walks table ITEM (written from `data`) with tbl_stored_next.
    std::vector<Seen> walk_table(const Bytes& data, std::uint32_t first_pos, Ending* end) {
        dir.write("ITEM.DB", data);
        Table* t = open("item");
        EXPECT_NE(t, nullptr);
        std::vector<Seen> seen;
        if (t == nullptr) return seen;
        // The callers work out the first position by hand. This makes sure that it agrees with
        // what the open read from the header.
        EXPECT_EQ(t->first_pos, first_pos);
        // The smallest chunk that `tbl_stored_next` accepts, so that the walk refills as often as
        // it can.
        std::vector<std::uint8_t> buffer(TBL_CHUNK_MIN);
        TblStoredWalk w;
        tbl_stored_start(&w, t->first_pos, buffer.data(), static_cast<std::uint32_t>(buffer.size()));
        TblStoredRecord r;
        std::int16_t s = RES_OK;
        while ((s = tbl_stored_next(t, &w, &r)) == RES_OK) seen.push_back({r.position, r.length, body_string(r)});
        // No index file is written for these tables, so the open leaves `TBL_ERR_NO_CATALOG`. The
        // walk must replace that with its own outcome.
        EXPECT_EQ(tbl_error, s == RES_FAIL ? TBL_ERR_DATA_IO : TBL_ERR_NONE);
        *end = ending_of(w, s);
        EXPECT_EQ(tbl_close(t), RES_OK);
        return seen;
    }
};

// ---- Stored order -------------------------------------------------------------------------------

// Live, deleted and empty records, and bodies as long as a length word allows, so that records
// straddle every chunk boundary.
DataFile varied_file(std::vector<Seen>& expected) {
    DataFile data({"a", "b"});
    // Writes a record with the given length word and notes what the walk should return for it, so
    // the file and the expected list cannot drift apart.
    auto add = [&](std::int16_t word, const std::string& body) {
        const std::uint32_t at = data.add_word(word, table_fixture::text(body));
        expected.push_back({at, word, body});
    };
    add(4, std::string("x\0y\0", 4));
    add(-3, std::string("d\0\0", 3));
    add(0, "");
    // The two extremes of a length word: 32766 letters and a NUL make 32767 live bytes, and -32768
    // stands for 32768 deleted bytes.
    add(32767, std::string(32766, 'L') + '\0');
    add(-32768, std::string(32768, 'D'));
    // Lengths run from 3 to 202 and then start again, and the letter changes with each record, so
    // a body taken from the wrong place would not match.
    for (int i = 0; i < 300; ++i) add(static_cast<std::int16_t>(3 + i % 200), std::string(3 + i % 200, 'a' + i % 26));
    add(0, "");
    return data;
}

TEST_F(TableWalkTest, StoredOrderGivesTheChainAsStoredWhateverTheChunks) {
    std::vector<Seen> expected;
    const DataFile data = varied_file(expected);
    // Four header bytes and the name block "a\0b\0" of four more.
    const std::uint32_t first = 4 + 4;
    const Ending sound{RES_END, TBL_CHAIN_SOUND, 0, 0, 0};
    // The sizes run from only what each step needs, through 3 bytes, too few for most records, to
    // 200000, which holds the whole file of about 92,000 bytes at once.
    for (const std::uint32_t chunk : {0u, 3u, 100u, 4096u, TBL_CHUNK_MIN, 200000u}) {
        Ending end{};
        EXPECT_EQ(walk_held(data.bytes(), first, chunk, &end), expected) << "chunk " << chunk;
        EXPECT_EQ(end, sound) << "chunk " << chunk;
    }
    Ending end{};
    EXPECT_EQ(walk_table(data.bytes(), first, &end), expected);
    EXPECT_EQ(end, sound);
    // The live count takes the same chain.
    dir.write("ITEM.DB", data.bytes());
    Table* t = open("item");
    ASSERT_NE(t, nullptr);
    std::int32_t live = 0;
    EXPECT_EQ(tbl_live_records(t, &live), RES_OK);
    // Only positive length words count as live. Deleted and empty records are passed over.
    EXPECT_EQ(live, std::count_if(expected.begin(), expected.end(), [](const Seen& s) { return s.length > 0; }));
}

TEST_F(TableWalkTest, StoredOrderTellsTheEndFromDamage) {
    DataFile data({"a"});
    // The header takes 6 bytes, so the records start at 6, 12 and 21 with bodies of 4, 7 and 6
    // bytes, and the file ends at 29. The cases below follow from these numbers.
    const auto one = data.add({"one"});
    const auto two = data.add({"second"});
    const auto three = data.add_deleted({"third"});
    const Bytes whole = data.bytes();
    auto cut = [&](std::size_t n) { return Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n)); };
    struct Case {
        const char* what;
        Bytes file;
        std::size_t records;  // given before the end
        Ending end;
        std::int32_t live;  // tbl_live_records
    };
    // A cut between records looks like a normal end, since nothing in the chain tells of more.
    // Cutting at `two + 5` = 17 leaves the length word at 12 and three of the seven body bytes,
    // hence length 7 and 3 left. Cutting at `three + 1` leaves one byte of a word, so no length is
    // known and it is given as 0.
    const Case cases[] = {
        {"whole", whole, 3, {RES_END, TBL_CHAIN_SOUND, 0, 0, 0}, 2},
        {"no records", cut(one), 0, {RES_END, TBL_CHAIN_SOUND, 0, 0, 0}, 0},
        {"cut between records", cut(three), 2, {RES_END, TBL_CHAIN_SOUND, 0, 0, 0}, 2},
        {"cut in a length word", cut(three + 1), 2, {RES_FAIL, TBL_CHAIN_WORD_CUT, three, 0, 1}, 2},
        {"cut in a body", cut(two + 5), 1, {RES_FAIL, TBL_CHAIN_BODY_CUT, two, 7, 3}, 2},
        {"cut in a deleted body", cut(whole.size() - 1), 2, {RES_FAIL, TBL_CHAIN_BODY_CUT, three, -6, 5}, 2},
    };
    for (const Case& c : cases) {
        for (const std::uint32_t chunk : {0u, 5u, TBL_CHUNK_MIN}) {
            Ending end{};
            EXPECT_EQ(walk_held(c.file, one, chunk, &end).size(), c.records) << c.what << ", chunk " << chunk;
            EXPECT_EQ(end, c.end) << c.what << ", chunk " << chunk;
        }
        Ending end{};
        EXPECT_EQ(walk_table(c.file, one, &end).size(), c.records) << c.what;
        EXPECT_EQ(end, c.end) << c.what;
        // `walk_table` closed its table, so the file is written and opened again for the count.
        dir.write("ITEM.DB", c.file);
        Table* t = open("item");
        ASSERT_NE(t, nullptr) << c.what;
        std::int32_t live = -1;
        // The count succeeds on damaged files as well. It goes by length words, so "cut in a body"
        // still counts the second record, although the walk gives only the first.
        EXPECT_EQ(tbl_live_records(t, &live), RES_OK) << c.what;
        EXPECT_EQ(live, c.live) << c.what;
        tbl_close(t);
    }
}

TEST_F(TableWalkTest, StoredNextChecksItsTableAndChunk) {
    DataFile data({"a"});
    data.add({"one"});
    put_data("ITEM", data);
    Table* t = open("item");
    ASSERT_NE(t, nullptr);
    // One byte under the minimum, to show exactly where the limit lies.
    std::vector<std::uint8_t> small(TBL_CHUNK_MIN - 1);
    TblStoredWalk w;
    TblStoredRecord r;
    tbl_stored_start(&w, t->first_pos, small.data(), static_cast<std::uint32_t>(small.size()));
    EXPECT_EQ(tbl_stored_next(t, &w, &r), RES_FAIL);
    EXPECT_EQ(tbl_error, TBL_ERR_NO_RECORD);
    std::vector<std::uint8_t> buffer(TBL_CHUNK_MIN);
    tbl_stored_start(&w, t->first_pos, buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    ASSERT_EQ(tbl_stored_next(t, &w, &r), RES_OK);
    ASSERT_EQ(tbl_close(t), RES_OK);
    // The walk still has its chunk and its place, but the table is looked up on each call, so a
    // closed handle ends it with `TBL_ERR_NOT_OPEN`.
    EXPECT_EQ(tbl_stored_next(t, &w, &r), RES_FAIL);
    EXPECT_EQ(tbl_error, TBL_ERR_NOT_OPEN);
}

// ---- Index ranges -------------------------------------------------------------------------------

class TableRangeTest : public table_fixture::TableTest {
protected:
    // ITEM with one field and `count` records "k000" ... ; index "by_k" (tag 1) holds a key for
    // each (two keys for every tenth record, the same key twice), index "other" (tag 2) a few.
    void make(int count, const tablebuild::TreeShape& shape = {}) {
        DataFile data({"k"});
        IndexFile index;
        index.entry("by_k", 1, {"k"});
        index.entry("other", 2, {"k"});
        for (int i = 0; i < count; ++i) {
            char name[16];
            // Three digits with leading zeros make text order the same as number order, which lets
            // `expected` be filled in key order. That holds for up to 1000 records.
            std::snprintf(name, sizeof name, "k%03d", i);
            const std::uint32_t at = data.add({name});
            index.key(0x01, name, at);
            expected.push_back({name, at});
            // Every tenth key appears twice with different positions. The ranges must give equal
            // keys in order of position, as they are listed here.
            if (i % 10 == 0) {
                const std::uint32_t again = data.add({name});
                index.key(0x01, name, again);
                expected.push_back({name, again});
            }
            // These keys lie in the same index file under tag 2. They are not added to `expected`,
            // so a range on by_k without an upper bound must stop before them.
            if (i % 7 == 0) index.key(0x02, name, at);
        }
        put_data("ITEM", data);
        put_index("ITEM", index, shape);
        table = open("item");
        ASSERT_NE(table, nullptr);
        by_k = tbl_find_index(table, "by_k");
        ASSERT_NE(by_k, nullptr);
    }

    struct Entry {
        std::string key;
        std::uint32_t position;
        bool operator==(const Entry&) const = default;
    };

    static std::string key_text(const TblRange& r) {
        // The first byte of a stored key is the index's tag, and `key_length` counts it. "k050"
        // therefore has a length of 5, and its text starts one byte in.
        return std::string(reinterpret_cast<const char*>(r.key) + 1, static_cast<std::size_t>(r.key_length - 1));
    }

    // Every entry of the range from `lower` to `upper`, each record fetched and its field checked.
    std::vector<Entry> entries(const std::string& lower, const std::string& upper, std::int16_t* last = nullptr) {
        TblRange r;
        std::vector<Entry> out;
        // The bounds go in as a pointer and a length, so no closing NUL is needed.
        EXPECT_EQ(tbl_range_start(&r, table, by_k, reinterpret_cast<const std::uint8_t*>(lower.data()),
                                  static_cast<std::int16_t>(lower.size()),
                                  reinterpret_cast<const std::uint8_t*>(upper.data()),
                                  static_cast<std::int16_t>(upper.size())),
                  RES_OK);
        std::int16_t s = RES_OK;
        while ((s = tbl_range_next(&r)) == RES_OK) {
            out.push_back({key_text(r), r.position});
            char buffer[32];
            char* fields[2];
            EXPECT_EQ(tbl_range_fetch(&r, fields, buffer, sizeof buffer), RES_OK);
            // The record found at the entry's position must hold the key itself, which shows that
            // key and position belong together.
            EXPECT_EQ(std::string(fields[0]), out.back().key);
        }
        if (last != nullptr) *last = s;
        // A finished range gives the same result when stepped again.
        EXPECT_EQ(tbl_range_next(&r), s);
        tbl_range_end(&r);
        return out;
    }

    std::vector<Entry> expected_between(const std::string& lower, const std::string& upper) const {
        std::vector<Entry> out;
        for (const Entry& e : expected) {
            // The upper bound is compared only over its own length, so it takes in every key that
            // begins with it: from "k05" to "k12" runs from k050 to k129. The lower bound is a
            // plain comparison, and an empty upper bound means none.
            if (e.key >= lower && (upper.empty() || e.key.substr(0, upper.size()) <= upper)) out.push_back(e);
        }
        return out;
    }

    Table* table = nullptr;
    // Belongs to `table` and must not be used once that table is closed.
    IndexDesc* by_k = nullptr;
    std::vector<Entry> expected;  // by_k's entries in key order
};

TEST_F(TableRangeTest, ARangeGivesTheKeysBetweenItsBoundsInKeyOrder) {
    tablebuild::TreeShape shape;
    // Small pages and leaves spread the keys over many leaves, so both the range's batches and its
    // bounds fall in the middle of the tree.
    shape.page_size = 128;
    shape.leaf_capacity = 3;
    make(200, shape);  // some 220 keys of by_k: batches of 64 over leaves of 3
    struct Case {
        std::string lower, upper;
    };
    // "k1" to "k1" gives all of k100 to k199, 110 entries with the doubled keys, and "K100" to
    // "K10" gives k100 to k109. A lower bound above the upper one, or bounds wholly before or
    // after the keys, give an empty range that still ends with `RES_END`.
    const Case cases[] = {
        {"", ""},          {"k050", "k120"}, {"k05", "k12"}, {"k1", "k1"},     {"K100", "K10"}, {"k199", ""},
        {"", "k000"},      {"k0", "k00"},    {"k2", ""},     {"k120", "k050"}, {"a", "b"},      {"l", ""},
    };
    for (const Case& c : cases) {
        // The range ignores the letter case of its bounds, while `expected_between` compares
        // bytes, so the bounds are lowered for it first.
        std::string lower_folded = c.lower;
        std::string upper_folded = c.upper;
        for (char& ch : lower_folded) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        for (char& ch : upper_folded) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::int16_t last = 0;
        EXPECT_EQ(entries(c.lower, c.upper, &last), expected_between(lower_folded, upper_folded))
            << c.lower << " to " << c.upper;
        EXPECT_EQ(last, RES_END);
    }
    EXPECT_EQ(entries("", "").size(), expected.size());
}

TEST_F(TableRangeTest, RangesShareTheirIndexAndFindTheirPlaceAgain) {
    tablebuild::TreeShape shape;
    shape.page_size = 128;
    shape.leaf_capacity = 4;
    make(300, shape);
    // Three ranges and the index's own cursor take turns on the one tree handle; each gives its
    // entries once, the equal keys included.
    TblRange a, b, c;
    const std::string lo = "k100";
    ASSERT_EQ(tbl_range_start(&a, table, by_k, nullptr, 0, nullptr, 0), RES_OK);
    ASSERT_EQ(tbl_range_start(&b, table, by_k, reinterpret_cast<const std::uint8_t*>(lo.data()), 4, nullptr, 0),
              RES_OK);
    ASSERT_EQ(tbl_range_start(&c, table, by_k, nullptr, 0, nullptr, 0), RES_OK);
    std::vector<Entry> got_a, got_b, got_c;
    int cursor_steps = 0;
    // 2000 turns are enough even for the slowest range: `a` steps on every third turn, 667 times,
    // for 330 entries. Steps after the end add nothing.
    for (int turn = 0; turn < 2000; ++turn) {
        // The different rates keep the ranges at different places, so each one has to find its own
        // place again after another has moved the shared tree handle.
        if (turn % 3 == 0 && tbl_range_next(&a) == RES_OK) got_a.push_back({key_text(a), a.position});
        if (turn % 2 == 0 && tbl_range_next(&b) == RES_OK) got_b.push_back({key_text(b), b.position});
        if (tbl_range_next(&c) == RES_OK) got_c.push_back({key_text(c), c.position});
        if (turn % 50 == 0 && tbl_next(table, by_k) == RES_OK) ++cursor_steps;
    }
    EXPECT_EQ(got_a, expected);
    EXPECT_EQ(got_b, expected_between(lo, ""));
    EXPECT_EQ(got_c, expected);
    EXPECT_GT(cursor_steps, 0);
    tbl_range_end(&a);
    tbl_range_end(&b);
    tbl_range_end(&c);
    tbl_range_end(&c);  // twice is harmless
}

TEST_F(TableRangeTest, KeysThatNameNoRecordStopTheRangeAfterTheEntriesBefore) {
    DataFile data({"k"});
    const auto good = data.add({"a"});
    const auto deleted = data.add_deleted({"b"});
    const auto empty = data.add_word(0, {});
    struct Case {
        std::uint32_t position;
        std::int16_t problem;
    };
    // The header takes 6 bytes and the three records follow at 6, 10 and 14, so position 3 lies
    // before the first record. 0xFFFFFFF0 is only 16 short of the 32-bit limit, where adding a
    // length to it could wrap round to a small number.
    const Case cases[] = {
        {deleted, TBL_RANGE_DELETED},
        {empty, TBL_RANGE_NO_RECORD},
        {data.end() + 100, TBL_RANGE_PAST_END},
        {data.end() - 1, TBL_RANGE_PAST_END},  // one byte of a length word left
        {0xFFFFFFF0u, TBL_RANGE_PAST_END},
        {3, TBL_RANGE_IN_HEADER},
    };
    put_data("ITEM", data);
    for (const Case& c : cases) {
        // Closes the table of the previous round, so that the index file can be replaced and read
        // afresh.
        tbl_shutdown();
        IndexFile index;
        index.entry("by_k", 1, {"k"});
        index.key(0x01, "a", good);
        index.key(0x01, "b", c.position);
        // This key names a good record but comes after the bad one, so the range must never reach
        // it.
        index.key(0x01, "c", good);
        put_index("ITEM", index);
        table = open("item");
        ASSERT_NE(table, nullptr);
        TblRange r;
        ASSERT_EQ(tbl_range_start(&r, table, tbl_find_index(table, "by_k"), nullptr, 0, nullptr, 0), RES_OK);
        ASSERT_EQ(tbl_range_next(&r), RES_OK);
        EXPECT_EQ(r.position, good);
        EXPECT_EQ(tbl_range_next(&r), RES_FAIL) << c.position;
        EXPECT_EQ(tbl_error, TBL_ERR_DATA_IO);
        EXPECT_EQ(r.problem, c.problem) << c.position;
        // The failed step still shows the position the key gave, so a caller can report which key
        // is bad.
        EXPECT_EQ(r.position, c.position);
        EXPECT_EQ(tbl_range_next(&r), RES_FAIL);  // and stays so
        EXPECT_EQ(tbl_error, TBL_ERR_DATA_IO);
        tbl_range_end(&r);
    }
}

// The step reads a record's length word with the first bytes of its body, which the fetch takes:
// bodies shorter and longer than what the step reads, the last record of the file, fetched whole
// and cut, give their fields; a long body whose last byte is no NUL is refused all the same.
TEST_F(TableRangeTest, AFetchTakesWhatTheStepReadAndReadsTheRest) {
    // Each body is its padding plus 4 bytes: the two-character key, its NUL and the padding's NUL.
    // From 505 to 508 the body grows from 509 to 512 bytes, or from 511 to 514 with its length
    // word, so these records fall just below, on and above 512.
    const int pads[] = {0, 400, 505, 506, 507, 508, 600, 3000};
    for (const bool unended : {false, true}) {
        tbl_shutdown();
        DataFile data({"k", "pad"});
        IndexFile index;
        index.entry("by_k", 1, {"k"});
        std::vector<std::string> padding;
        for (int i = 0; i < static_cast<int>(std::size(pads)); ++i) {
            const std::string key = "a" + std::to_string(i);
            padding.push_back(std::string(static_cast<std::size_t>(pads[i]), static_cast<char>('p' + i % 5)));
            index.key(0x01, key, data.add({key, padding.back()}));
        }
        Bytes bytes = data.bytes();
        // Nothing follows the last record, so the file's last byte is the NUL that closes its
        // padding.
        if (unended) bytes.back() = 'x';  // the last record, 3000 bytes of padding
        dir.write("ITEM.DB", bytes);
        put_index("ITEM", index);
        table = open("item");
        ASSERT_NE(table, nullptr);
        TblRange r;
        ASSERT_EQ(tbl_range_start(&r, table, tbl_find_index(table, "by_k"), nullptr, 0, nullptr, 0), RES_OK);
        std::vector<char> buffer(4096);
        char* fields[3];
        for (std::size_t i = 0; i < std::size(pads); ++i) {
            ASSERT_EQ(tbl_range_next(&r), RES_OK) << i;
            const bool refused = unended && i + 1 == std::size(pads);
            // Three fetches follow one step, and each must give the fields anew, so a fetch may
            // not use up what the step read. The damaged record is refused even for size 3,
            // although the cut copy would not reach its last byte.
            for (const std::int16_t size : {std::int16_t{4096}, std::int16_t{3}, std::int16_t{600}}) {
                const std::int16_t got = tbl_range_fetch(&r, fields, buffer.data(), size);
                if (refused) {
                    EXPECT_EQ(got, RES_FAIL) << size;
                    EXPECT_EQ(tbl_error, TBL_ERR_DATA_IO);
                    continue;
                }
                ASSERT_EQ(got, RES_OK) << i << " " << size;
                // The closing NUL needs one byte of the buffer, so size 3 still holds the whole
                // two-character key.
                EXPECT_EQ(std::string(fields[0]), ("a" + std::to_string(i)).substr(0, static_cast<std::size_t>(size - 1)));
                if (size == 4096) {
                    EXPECT_EQ(std::string(fields[1]), padding[i]) << i;
                } else if (size == 600) {
                    EXPECT_EQ(std::string(fields[1]), padding[i].substr(0, 600 - 1 - 3)) << i;  // behind "aN" and its NUL
                }
            }
        }
        // In the second round this also shows that the refused fetches did not disturb the range's
        // place.
        EXPECT_EQ(tbl_range_next(&r), RES_END);
        tbl_range_end(&r);
        ASSERT_EQ(tbl_close(table), RES_OK);
        table = nullptr;
    }
}

TEST_F(TableRangeTest, ARangeChecksItsHandles) {
    make(20);
    IndexDesc* physical = nullptr;
    TblRange r;
    // The index of another table, and an index without a tree.
    ASSERT_EQ(tbl_range_start(&r, table, by_k, nullptr, 0, nullptr, 0), RES_OK);
    char buffer[16];
    char* fields[2];
    // A new range stands before its first entry, so there is no record to fetch until a step
    // succeeds.
    EXPECT_EQ(tbl_range_fetch(&r, fields, buffer, sizeof buffer), RES_NOT_POSITIONED);
    ASSERT_EQ(tbl_range_next(&r), RES_OK);
    EXPECT_EQ(tbl_range_fetch(&r, fields, buffer, 0), RES_FAIL);
    EXPECT_EQ(tbl_error, TBL_ERR_NO_RECORD);
    EXPECT_EQ(tbl_range_fetch(&r, fields, buffer, 3), RES_OK);  // cut, as a fetch cuts
    // Three bytes leave room for two characters and the NUL, so "k000" comes back as "k0".
    EXPECT_STREQ(fields[0], "k0");
    ASSERT_EQ(tbl_close(table), RES_OK);
    EXPECT_EQ(tbl_range_next(&r), RES_FAIL);
    EXPECT_EQ(tbl_error, TBL_ERR_NOT_OPEN);
    EXPECT_EQ(tbl_range_fetch(&r, fields, buffer, sizeof buffer), RES_FAIL);
    EXPECT_EQ(tbl_error, TBL_ERR_NOT_OPEN);
    // A range may be ended after its table is closed.
    tbl_range_end(&r);
    EXPECT_EQ(tbl_range_next(&r), RES_FAIL);  // given up: nothing is read through it

    DataFile data({"k"});
    data.add({"a"});
    dir.write("ONLY.DB", data.bytes());
    Table* only = open("only");
    ASSERT_NE(only, nullptr);
    physical = tbl_find_index(only, "Physical Index");
    ASSERT_NE(physical, nullptr);
    // Without an index file the table has just its physical index, which has no tree to search, so
    // a range cannot start on it.
    EXPECT_EQ(tbl_range_start(&r, only, physical, nullptr, 0, nullptr, 0), RES_FAIL);
    EXPECT_EQ(tbl_error, TBL_ERR_NOT_INDEX);
    // Ending a range whose start failed is allowed, so callers can clean up in the same way on
    // both paths.
    tbl_range_end(&r);
    const std::uint8_t byte = 'a';
    EXPECT_EQ(tbl_range_start(&r, only, physical, &byte, -1, nullptr, 0), RES_FAIL);
    tbl_range_end(&r);
}

}  // namespace
