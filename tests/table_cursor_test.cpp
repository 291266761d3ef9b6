// Cursors: the walk of the data file in stored order, the walk of a tree index by its tag, the
// current record's length, fetches into the caller's buffer, and the reader at a known position.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "index/btree_steps.h"
#include "table/table_steps.h"
#include "table_fixture.h"

namespace {

using table_fixture::Bytes;
using table_fixture::DataFile;
using table_fixture::IndexFile;
using table_fixture::Row;

class TableCursorTest : public table_fixture::TableTest {
protected:
    // A table without an index file: the physical index alone.
    IndexDesc* physical(const DataFile& data) {
        put_data("ITEM", data);
        table = open("item");
        if (table == nullptr) return nullptr;
        return tbl_find_index(table, "Physical Index");
    }

    Table* table = nullptr;
};

// ---- The physical walk --------------------------------------------------------------------------

TEST_F(TableCursorTest, PhysicalWalkSkipsDeletedRecords) {
    DataFile data({"a", "b"});
    data.add_deleted({"gone", "x"});
    data.add({"one", "1"});
    data.add_deleted({"gone", "y"});
    data.add_deleted({"gone", "z"});
    data.add({"two", "2"});
    data.add_deleted({"gone", "w"});
    IndexDesc* index = physical(data);
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(walk(table, index), (std::vector<Row>{{"one", "1"}, {"two", "2"}}));
    EXPECT_EQ(last_result, RES_END);
    EXPECT_EQ(tbl_error, TBL_ERR_DATA_IO);  // the walk ended at the end of the file
    EXPECT_EQ(index->state, RES_END);
}

TEST_F(TableCursorTest, ZeroLengthWordEndsTheFirstWalkButIsARecordForNext) {
    DataFile before({"a"});
    before.add_deleted({"gone"});
    before.add_word(0, {});
    before.add({"late"});
    IndexDesc* index = physical(before);
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(tbl_first(table, index), RES_END);
    EXPECT_EQ(index->pos, 0u);
    EXPECT_EQ(tbl_close(table), RES_OK);

    DataFile after({"a", "b"});
    after.add({"one", "1"});
    after.add_word(0, {});
    after.add({"two", "2"});
    index = physical(after);
    ASSERT_NE(index, nullptr);
    // The zero word comes out as a record with no fields, and the walk goes on behind it.
    EXPECT_EQ(walk(table, index), (std::vector<Row>{{"one", "1"}, {"-", "-"}, {"two", "2"}}));
    EXPECT_EQ(last_result, RES_END);
}

TEST_F(TableCursorTest, AllDeletedOrNoRecordsGivesNoFirst) {
    DataFile none({"a"});
    IndexDesc* index = physical(none);
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(tbl_first(table, index), RES_END);
    EXPECT_EQ(tbl_close(table), RES_OK);

    DataFile deleted({"a"});
    deleted.add_deleted({"x"});
    deleted.add_deleted({"y"});
    index = physical(deleted);
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(tbl_first(table, index), RES_END);
    EXPECT_EQ(tbl_next(table, index), RES_END);
}

TEST_F(TableCursorTest, NextOnANewCursorStartsAtTheFirstAndEndStaysEnd) {
    DataFile data({"a"});
    data.add({"one"});
    data.add({"two"});
    IndexDesc* index = physical(data);
    ASSERT_NE(index, nullptr);
    std::vector<char*> fields(2);
    char buffer[20];
    EXPECT_EQ(tbl_next(table, index), RES_OK);
    ASSERT_EQ(tbl_fetch(table, index, fields.data(), buffer, sizeof buffer), RES_OK);
    EXPECT_STREQ(fields[0], "one");
    EXPECT_EQ(tbl_next(table, index), RES_OK);
    EXPECT_EQ(tbl_next(table, index), RES_END);
    const auto reads = plat_call_count(PlatCall::read);
    const auto seeks = plat_call_count(PlatCall::seek);
    EXPECT_EQ(tbl_next(table, index), RES_END);
    EXPECT_EQ(tbl_next(table, index), RES_END);
    EXPECT_EQ(plat_call_count(PlatCall::read), reads);  // at once, touching no file
    EXPECT_EQ(plat_call_count(PlatCall::seek), seeks);
    EXPECT_EQ(tbl_fetch(table, index, fields.data(), buffer, sizeof buffer), RES_END);
    // A first restarts the walk.
    EXPECT_EQ(tbl_first(table, index), RES_OK);
    ASSERT_EQ(tbl_fetch(table, index, fields.data(), buffer, sizeof buffer), RES_OK);
    EXPECT_STREQ(fields[0], "one");
}

// ---- Length and fetch ---------------------------------------------------------------------------

TEST_F(TableCursorTest, FetchAndLengthBeforeAnyFirst) {
    DataFile data({"a"});
    data.add({"one"});
    IndexDesc* index = physical(data);
    ASSERT_NE(index, nullptr);
    std::vector<char*> fields(2);
    char buffer[20];
    EXPECT_EQ(tbl_fetch(table, index, fields.data(), buffer, sizeof buffer), RES_NOT_POSITIONED);
    EXPECT_EQ(tbl_error, TBL_ERR_NONE);
    std::int16_t length = 99;
    EXPECT_EQ(tbl_record_length(table, index, &length), RES_NOT_POSITIONED);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(tbl_error, TBL_ERR_NONE);
}

TEST_F(TableCursorTest, FetchIsCutBySize) {
    DataFile data({"a", "b", "c"});
    data.add({"012345678", "abcdefghi", "ABCDEFGHI"});  // 30 bytes
    IndexDesc* index = physical(data);
    ASSERT_NE(index, nullptr);
    ASSERT_EQ(tbl_first(table, index), RES_OK);
    std::int16_t length = 0;
    ASSERT_EQ(tbl_record_length(table, index, &length), RES_OK);
    EXPECT_EQ(length, 30);

    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    char* fields[4] = {buffer, buffer, buffer, buffer};
    ASSERT_EQ(tbl_fetch(table, index, fields, buffer, 10), RES_OK);
    EXPECT_EQ(std::string(buffer, 10), std::string("012345678\0", 10));
    EXPECT_EQ(buffer[10], '#');  // nothing beyond size
    EXPECT_EQ(fields[0], buffer);
    EXPECT_EQ(fields[1], nullptr);
    EXPECT_EQ(fields[2], nullptr);
    EXPECT_EQ(fields[3], nullptr);

    // With the size equal to the length the last NUL is replaced by the stored one.
    char whole[30];
    ASSERT_EQ(tbl_fetch(table, index, fields, whole, length), RES_OK);
    EXPECT_STREQ(fields[0], "012345678");
    EXPECT_STREQ(fields[1], "abcdefghi");
    EXPECT_STREQ(fields[2], "ABCDEFGHI");
    EXPECT_EQ(fields[3], nullptr);
}

// The report's read in one call against tbl_record_length and tbl_fetch sized by the length,
// at every record of the walk of `index`: the same result, tbl_error, length, bytes and fields,
// for room in one bounded read and beyond, and under read faults (a fault the two calls meet at
// a later read meets this one's only read). Gives the number of records walked.
int expect_fetch_record_alike(Table* table, IndexDesc* index) {
    struct Outcome {
        std::int16_t result, error, length;
        std::vector<char> bytes;
        std::vector<std::ptrdiff_t> fields;
        bool operator==(const Outcome&) const = default;
    };
    auto outcome = [&](std::int16_t r, std::int16_t length, const std::vector<char>& buffer, char* const* fields) {
        Outcome o{r, tbl_error, length, buffer, {}};
        for (int i = 0; i <= table->field_count; ++i)
            o.fields.push_back(fields[i] == nullptr ? -1 : fields[i] - buffer.data());
        return o;
    };
    int records = 0;
    for (std::int16_t r = tbl_first(table, index); r == RES_OK; r = tbl_next(table, index)) {
        ++records;
        for (std::int16_t capacity : {1, 2, 4, 11, 12, 13, 19, 20, 21, 90, 511, 512, 700}) {
            for (int fault = 0; fault <= 3; ++fault) {
                SCOPED_TRACE(testing::Message()
                             << "record " << records << ", capacity " << capacity << ", fault " << fault);
                std::vector<char> buffer(static_cast<std::size_t>(capacity) + 8, '#');
                std::vector<char> buffer2 = buffer;
                char* fields[4] = {buffer.data(), buffer.data(), buffer.data(), buffer.data()};
                char* fields2[4] = {buffer2.data(), buffer2.data(), buffer2.data(), buffer2.data()};
                // The two calls, the way the reports made them.
                if (fault > 0) plat_fault_set(PlatCall::read, fault, true);
                std::int16_t length = 0;
                std::int16_t want = tbl_record_length(table, index, &length);
                if (want == RES_OK && length >= 0 && (length > 0 || index->tag == 0)) {
                    std::int16_t size = length < capacity ? length : capacity;
                    if (size < 1) size = 1;
                    want = tbl_fetch(table, index, fields, buffer.data(), size);
                }
                const Outcome expected = outcome(want, length, buffer, fields);
                plat_fault_clear();
                if (fault > 0) plat_fault_set(PlatCall::read, 1, true);
                std::int16_t length2 = 77;
                const std::int16_t got = tbl_fetch_record(table, index, fields2, buffer2.data(), capacity, &length2);
                const Outcome actual = outcome(got, length2, buffer2, fields2);
                plat_fault_clear();
                if (fault == 0) {
                    EXPECT_TRUE(actual == expected) << "result " << actual.result << " / " << expected.result
                                                    << ", error " << actual.error << " / " << expected.error;
                } else if (expected.result == RES_FAIL) {
                    EXPECT_EQ(actual.result, RES_FAIL);
                    EXPECT_EQ(actual.error, expected.error);
                }
            }
        }
    }
    return records;
}

TEST_F(TableCursorTest, FetchRecordIsLengthThenFetch) {
    DataFile data({"a", "b", "c"});
    for (const char* s : {"", "x", "0123456789", "01234567890", "012345678901", "0123456789012"}) {
        data.add({s, "tail"});
    }
    data.add_word(0, {});
    data.add_word(5, table_fixture::text("ab\0cd"));  // no NUL at the end
    data.add({std::string(300, 'L'), std::string(300, 'M')});
    data.add_word(20, table_fixture::text("short"));  // the file ends inside the body
    IndexDesc* index = physical(data);
    ASSERT_NE(index, nullptr);
    EXPECT_GE(expect_fetch_record_alike(table, index), 9);
}

TEST_F(TableCursorTest, FetchWithoutRoomIsRefused) {
    DataFile data({"a"});
    data.add({"one"});
    IndexDesc* index = physical(data);
    ASSERT_NE(index, nullptr);
    ASSERT_EQ(tbl_first(table, index), RES_OK);
    for (std::int16_t size : {0, -1, -32768}) {
        char buffer[4] = {'#', '#', '#', '#'};
        char* fields[2] = {buffer, buffer};
        EXPECT_EQ(tbl_fetch(table, index, fields, buffer, size), RES_FAIL);
        EXPECT_EQ(tbl_error, TBL_ERR_NO_RECORD);
        EXPECT_EQ(buffer[0], '#');
        EXPECT_EQ(fields[0], buffer);
    }
    // Size 1: room for the NUL only.
    char buffer[4] = {'#', '#', '#', '#'};
    char* fields[2] = {buffer, buffer};
    EXPECT_EQ(tbl_fetch(table, index, fields, buffer, 1), RES_OK);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], '#');
    EXPECT_EQ(fields[0], nullptr);
}

TEST_F(TableCursorTest, FewerFieldsThanTheHeaderLeavesNulls) {
    DataFile data({"a", "b", "c", "d"});
    data.add({"x"});
    data.add({"p", "q", "r", "s", "extra"});  // more than the header names: the rest is ignored
    IndexDesc* index = physical(data);
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(walk(table, index), (std::vector<Row>{{"x", "-", "-", "-"}, {"p", "q", "r", "s"}}));
}

TEST_F(TableCursorTest, CursorCallsCheckTheirHandles) {
    DataFile data({"a"});
    data.add({"one"});
    put_data("OTHER", data);
    IndexDesc* index = physical(data);
    ASSERT_NE(index, nullptr);
    Table* other = open("other");
    ASSERT_NE(other, nullptr);
    IndexDesc* foreign = other->indexes;
    Table stranger{};
    char buffer[8];
    char* fields[2];
    std::int16_t length = 5;

    EXPECT_EQ(tbl_first(&stranger, index), RES_FAIL);
    EXPECT_EQ(tbl_error, TBL_ERR_NOT_OPEN);
    EXPECT_EQ(tbl_next(table, foreign), RES_FAIL);
    EXPECT_EQ(tbl_error, TBL_ERR_NOT_INDEX);
    EXPECT_EQ(tbl_first(table, nullptr), RES_FAIL);
    EXPECT_EQ(tbl_error, TBL_ERR_NOT_INDEX);
    EXPECT_EQ(tbl_record_length(&stranger, index, &length), RES_FAIL);
    EXPECT_EQ(tbl_error, TBL_ERR_NOT_OPEN);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(tbl_fetch(table, foreign, fields, buffer, 8), RES_FAIL);
    EXPECT_EQ(tbl_error, TBL_ERR_NOT_INDEX);
    EXPECT_EQ(foreign->state, RES_NOT_POSITIONED);
}

// ---- Tree indexes -------------------------------------------------------------------------------

class TableTreeCursorTest : public TableCursorTest {
protected:
    // ITEM with fields inv, qty; "by_inv" (tag 1), "by_qty" (tag 2), "lower" (0x61),
    // "upper" (0x41) and "bytes" (-1), and keys as given.
    void make(const std::vector<std::pair<std::uint8_t, std::string>>& keys, const tablebuild::TreeShape& shape = {}) {
        DataFile data({"inv", "qty"});
        for (int i = 0; i < 6; ++i) positions.push_back(data.add({"I" + std::to_string(i), std::to_string(10 - i)}));
        deleted = data.add_deleted({"gone", "0"});
        put_data("ITEM", data);
        IndexFile index;
        index.entry("by_inv", 1, {"inv"});
        index.entry("by_qty", 2, {"qty"});
        index.entry("lower", 0x61, {"inv"});
        index.entry("upper", 0x41, {"inv"});
        index.entry("bytes", -1, {"inv"});
        for (const auto& [tag, rest] : keys) {
            const auto record = static_cast<std::size_t>(rest.back() - '0');
            index.key(tag, rest, record < positions.size() ? positions[record] : deleted);
        }
        put_index("ITEM", index, shape);
        table = open("item");
    }

    std::vector<std::string> firsts(const char* index_name) {
        IndexDesc* index = tbl_find_index(table, index_name);
        EXPECT_NE(index, nullptr) << index_name;
        std::vector<std::string> out;
        if (index == nullptr) return out;
        for (const Row& row : walk(table, index)) out.push_back(row[0]);
        return out;
    }

    std::vector<std::uint32_t> positions;
    std::uint32_t deleted = 0;
};

TEST_F(TableTreeCursorTest, WalksKeysOfItsTagInKeyOrder) {
    // The last character of each key names the record it points to.
    make({{0x01, "c3"}, {0x01, "a1"}, {0x01, "B0"}, {0x02, "x5"}, {0x02, "y2"}, {0x03, "z4"}});
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(tbl_error, TBL_ERR_NONE);
    EXPECT_EQ(firsts("by_inv"), (std::vector<std::string>{"I1", "I0", "I3"}));
    EXPECT_EQ(firsts("by_qty"), (std::vector<std::string>{"I5", "I2"}));
    EXPECT_EQ(last_result, RES_END);  // the key of tag 3 ends the walk
    // No keys of the tag at all: the first key found belongs to another tag, or there is none.
    EXPECT_EQ(firsts("lower"), std::vector<std::string>{});
    EXPECT_EQ(firsts("bytes"), std::vector<std::string>{});
    IndexDesc* by_inv = tbl_find_index(table, "by_inv");
    EXPECT_EQ(tbl_next(table, by_inv), RES_END);
}

TEST_F(TableTreeCursorTest, WalksAcrossManyLeaves) {
    std::vector<std::pair<std::uint8_t, std::string>> keys;
    for (int i = 0; i < 40; ++i)
        keys.push_back(
            {0x01, "k" + std::string(1, static_cast<char>('A' + i % 26)) + std::to_string(i) + std::to_string(i % 6)});
    tablebuild::TreeShape shape;
    shape.page_size = 128;
    shape.leaf_capacity = 3;
    shape.branch_capacity = 2;
    make(keys, shape);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(firsts("by_inv").size(), 40u);
    EXPECT_EQ(last_result, RES_END);
}

TEST_F(TableTreeCursorTest, TagsWhoseBytesFoldTogetherInterleave) {
    // 0x61 and 0x41 fold to the same byte, so their keys are ordered together:
    // 41 "a0", 61 "b1", 41 "c2", 61 "d3". Each walk ends at the first key of the other.
    make({{0x41, "a0"}, {0x61, "b1"}, {0x41, "c2"}, {0x61, "d3"}});
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(firsts("upper"), (std::vector<std::string>{"I0"}));
    EXPECT_EQ(firsts("lower"), std::vector<std::string>{});
    EXPECT_EQ(last_result, RES_END);
}

TEST_F(TableTreeCursorTest, NegativeTagsUseTheHighBytes) {
    // Tag -1 stands for the byte 0xFF, compared byte by byte: "B" before "a".
    make({{0xFF, "a0"}, {0xFF, "B1"}, {0x01, "x2"}});
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(firsts("bytes"), (std::vector<std::string>{"I1", "I0"}));
    EXPECT_EQ(last_result, RES_END);
}

TEST_F(TableTreeCursorTest, KeyNamingADeletedRecordIsRefused) {
    make({{0x01, "a1"}, {0x01, "b9"}});  // '9': the deleted record
    ASSERT_NE(table, nullptr);
    IndexDesc* index = tbl_find_index(table, "by_inv");
    ASSERT_EQ(tbl_first(table, index), RES_OK);
    ASSERT_EQ(tbl_next(table, index), RES_OK);
    // The length word is reported as stored; only the fetch refuses the record.
    std::int16_t length = 7;
    EXPECT_EQ(tbl_record_length(table, index, &length), RES_OK);
    EXPECT_EQ(tbl_error, TBL_ERR_NONE);
    EXPECT_EQ(length, -7);
    char buffer[20];
    std::memset(buffer, '#', sizeof buffer);
    char* fields[3] = {buffer, buffer, buffer};
    EXPECT_EQ(tbl_fetch(table, index, fields, buffer, sizeof buffer), RES_FAIL);
    EXPECT_EQ(tbl_error, TBL_ERR_DATA_IO);
    EXPECT_EQ(buffer[0], '#');
    EXPECT_EQ(fields[0], buffer);
    EXPECT_EQ(index->state, RES_OK);
    EXPECT_EQ(tbl_next(table, index), RES_END);
}

TEST_F(TableTreeCursorTest, KeysThatNameNoRecord) {
    DataFile data({"a"});
    const auto good = data.add({"x"});
    const auto empty = data.add_word(0, {});
    const auto runs_past = data.add_word(100, table_fixture::text("short"));  // body beyond the end
    put_data("ITEM", data);
    IndexFile idx;
    idx.entry("i", 1, {"a"});
    idx.key(0x01, "1", good);
    idx.key(0x01, "1z", empty);
    idx.key(0x01, "2", runs_past);
    idx.key(0x01, "3", data.end() + 1000);  // beyond the file
    idx.key(0x01, "4", 0xFFFFFFFFu);        // a negative position
    idx.key(0x01, "5", 2);                  // inside the header
    put_index("ITEM", idx);
    table = open("item");
    ASSERT_NE(table, nullptr);
    IndexDesc* index = tbl_find_index(table, "i");
    char buffer[200];
    char* fields[2];
    ASSERT_EQ(tbl_first(table, index), RES_OK);
    EXPECT_EQ(tbl_fetch(table, index, fields, buffer, sizeof buffer), RES_OK);
    // A length word of 0 is no record: its length is given as stored, and the fetch refuses it as
    // it refuses a deleted record, writing nothing.
    ASSERT_EQ(tbl_next(table, index), RES_OK);
    std::int16_t length = 5;
    EXPECT_EQ(tbl_record_length(table, index, &length), RES_OK);
    EXPECT_EQ(length, 0);
    std::memset(buffer, '#', sizeof buffer);
    fields[0] = buffer;
    EXPECT_EQ(tbl_fetch(table, index, fields, buffer, sizeof buffer), RES_FAIL);
    EXPECT_EQ(tbl_error, TBL_ERR_DATA_IO);
    EXPECT_EQ(buffer[0], '#');
    EXPECT_EQ(fields[0], buffer);
    // A body that runs past the end of the file is refused, also when the fetch would cut it.
    ASSERT_EQ(tbl_next(table, index), RES_OK);
    EXPECT_EQ(tbl_record_length(table, index, &length), RES_OK);
    EXPECT_EQ(length, 100);
    for (const std::int16_t size : {static_cast<std::int16_t>(sizeof buffer), std::int16_t{4}}) {
        EXPECT_EQ(tbl_fetch(table, index, fields, buffer, size), RES_FAIL);
        EXPECT_EQ(tbl_error, TBL_ERR_DATA_IO);
    }
    // Positions past the end, and inside the header.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(tbl_next(table, index), RES_OK);
        EXPECT_EQ(tbl_record_length(table, index, &length), RES_FAIL);
        EXPECT_EQ(tbl_error, TBL_ERR_DATA_IO);
        EXPECT_EQ(tbl_fetch(table, index, fields, buffer, sizeof buffer), RES_FAIL);
        EXPECT_EQ(tbl_error, TBL_ERR_DATA_IO);
    }
    EXPECT_EQ(tbl_next(table, index), RES_END);
}

// ---- The reader at a position -------------------------------------------------------------------

TEST_F(TableCursorTest, ReadAtGivesTheSharedRecordBuffer) {
    DataFile data({"a", "b", "c"});
    const auto one = data.add({"one", "1"});
    const auto cut = data.add_word(5, table_fixture::text(std::string("ab\0cd", 5)));  // the last byte is no NUL
    const auto zero = data.add_word(0, {});
    const auto gone = data.add_deleted({"gone"});
    const auto past = data.add_word(50, table_fixture::text("xy"));
    IndexDesc* index = physical(data);
    ASSERT_NE(index, nullptr);

    RecordBuffer* r = tbl_read_at(table->fd, one, 3);
    ASSERT_EQ(r, &record_buffer);
    EXPECT_EQ(r->length, 6);
    EXPECT_STREQ(r->fields[0], "one");
    EXPECT_STREQ(r->fields[1], "1");
    EXPECT_EQ(r->fields[2], nullptr);
    EXPECT_EQ(r->fields[3], nullptr);

    EXPECT_EQ(tbl_free_record(r), RES_OK);
    EXPECT_EQ(r->data, nullptr);
    EXPECT_EQ(r->fields, nullptr);

    struct Refused {
        std::uint32_t position;
        std::int16_t count;
        std::int16_t code;
    };
    // A body whose last byte is no NUL is damage: its length word or its last field is wrong.
    for (const Refused& c : {Refused{cut, 3, TBL_ERR_DATA_IO}, Refused{zero, 3, TBL_ERR_NO_MEMORY},
                             Refused{gone, 3, TBL_ERR_DATA_IO},
                             Refused{past, 3, TBL_ERR_DATA_IO}, Refused{data.end(), 3, TBL_ERR_DATA_IO},
                             Refused{one, -1, TBL_ERR_NO_MEMORY}, Refused{one, -5, TBL_ERR_NO_MEMORY}}) {
        tbl_error = TBL_ERR_NONE;
        EXPECT_EQ(tbl_read_at(table->fd, c.position, c.count), nullptr) << c.position;
        EXPECT_EQ(tbl_error, c.code) << c.position;
        EXPECT_EQ(record_buffer.data, nullptr);
        EXPECT_EQ(record_buffer.fields, nullptr);
    }
    EXPECT_EQ(tbl_read_at(-1, one, 3), nullptr);
    EXPECT_EQ(tbl_error, TBL_ERR_DATA_IO);

    // Count 0: the body is read and no field is split off.
    r = tbl_read_at(table->fd, one, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->fields[0], nullptr);
    // Left in the buffer on purpose: the shutdown gives it up.
}

TEST(TableSplitFields, IsBoundedByTheLength) {
    char body[] = {'a', 'b', '\0', 'c', 'd', '!', '!'};
    char* fields[5];
    tbl_split_fields(body, 5, fields, 4);
    EXPECT_EQ(fields[0], body);
    EXPECT_EQ(fields[1], body + 3);
    EXPECT_EQ(fields[2], nullptr);
    EXPECT_EQ(fields[3], nullptr);
    EXPECT_EQ(fields[4], nullptr);

    char* two[3];
    char nuls[] = {'\0', '\0', '\0'};
    tbl_split_fields(nuls, 3, two, 2);  // empty fields; the count stops the split
    EXPECT_EQ(two[0], nuls);
    EXPECT_EQ(two[1], nuls + 1);
    EXPECT_EQ(two[2], nullptr);
}

// The split, 16 bytes at a time, against a byte-at-a-time reading of the rule: bodies of every
// length around the chunk edges, NULs anywhere (runs, first and last bytes, none at all), counts
// above and below the fields there are; bytes past the length (NULs included) never count.
TEST(TableSplitFields, AgreesWithAByteByByteSplit) {
    std::mt19937 rng(16);
    for (int round = 0; round < 20000; ++round) {
        const int length = static_cast<int>(rng() % 70);
        const int count = static_cast<int>(rng() % 12);
        std::vector<char> body(static_cast<std::size_t>(length) + 16, '\0');  // NULs behind the length
        const unsigned nul_every = 1 + rng() % 12;
        for (int i = 0; i < length; ++i) body[static_cast<std::size_t>(i)] = rng() % nul_every == 0 ? '\0' : 'x';
        std::vector<char*> want(static_cast<std::size_t>(count) + 1, nullptr);
        int at = 0;
        for (int f = 0; f < count && at < length; ++f) {
            want[static_cast<std::size_t>(f)] = body.data() + at;
            while (at < length && body[static_cast<std::size_t>(at)] != '\0') ++at;
            ++at;  // past the NUL, or past the end
        }
        std::vector<char*> got(static_cast<std::size_t>(count) + 1, reinterpret_cast<char*>(&rng));
        tbl_split_fields(body.data(), static_cast<std::int16_t>(length), got.data(), static_cast<std::int16_t>(count));
        ASSERT_EQ(got, want) << "round " << round << ", length " << length << ", count " << count;
    }
}

// The same through a tree index, whose keys may name what is no record of the table: a deleted
// one, a length word of 0, bodies running past the end of the file (cut by the room or not), more
// fields than the table has, a position inside the header.
TEST_F(TableTreeCursorTest, FetchRecordIsLengthThenFetch) {
    DataFile data({"a", "b"});
    std::vector<std::uint32_t> at;
    for (const char* s : {"", "x", "0123456789", "012345678901", "0123456789012"}) at.push_back(data.add({s, "t"}));
    at.push_back(data.add_deleted({"gone", "x"}));
    at.push_back(data.add_word(0, {}));
    at.push_back(data.add({"one", "two", "three"}));  // a field too many
    at.push_back(data.add({std::string(40, 'L'), std::string(40, 'M')}));
    at.push_back(2);                                                      // inside the header
    at.push_back(data.add_word(60, table_fixture::text("short\0tail")));  // runs far past the end
    const std::string nineteen("abcdefghi\0jklmnopq", 19);
    at.push_back(data.add_word(20, table_fixture::text(nineteen)));  // one byte short, at the end
    put_data("ITEM", data);
    IndexFile idx;
    idx.entry("i", 1, {"a"});
    for (std::size_t i = 0; i < at.size(); ++i) idx.key(0x01, std::string(1, static_cast<char>('A' + i)), at[i]);
    put_index("ITEM", idx);
    table = open("item");
    ASSERT_NE(table, nullptr);
    IndexDesc* index = tbl_find_index(table, "i");
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(expect_fetch_record_alike(table, index), static_cast<int>(at.size()));
    // The last, one byte short, is refused whatever the room: its last byte is not in the file.
    ASSERT_EQ(tbl_first(table, index), RES_OK);
    for (std::size_t i = 1; i < at.size(); ++i) ASSERT_EQ(tbl_next(table, index), RES_OK);
    for (std::int16_t room = 1; room <= 24; ++room) {
        SCOPED_TRACE(room);
        char buffer[24];
        char* fields[3];
        EXPECT_EQ(tbl_fetch(table, index, fields, buffer, room), RES_FAIL);
        EXPECT_EQ(tbl_error, TBL_ERR_DATA_IO);
        std::int16_t length = 0;
        EXPECT_EQ(tbl_fetch_record(table, index, fields, buffer, room, &length), RES_FAIL);
        EXPECT_EQ(tbl_error, TBL_ERR_DATA_IO);
    }
}

}  // namespace
