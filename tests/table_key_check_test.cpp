// The key check of records read through a tree index: a record is the one its key names, in
// whatever layout the index's writer gave its keys (text folded, numbers in the builder's digits
// or as their stored bytes); an index whose keys no known layout rebuilds is read unchecked, never
// refused. Also the rules every read path applies to a body: it ends in its own NUL, and it may
// hold more strings than the table has fields unless the rest is a zeroed tail.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "dos/values.h"
#include "table/keys.h"
#include "table_fixture.h"
#include "schema/key_layout.h"

namespace {

using namespace table_fixture;

// A numeric field's stored string (its encoded bytes, without the NUL).
std::string stored_short(std::int16_t v) {
    char out[8];
    val_put_short(v, out);
    return out;
}
std::string stored_long(std::int32_t v) {
    char out[16];
    val_put_long(v, out);
    return out;
}
std::string stored_double(double v) {
    char out[24];
    val_put_double(v, out);
    return out;
}

// The key bytes of one stored field under a layout.
std::string key_of(TblKeyLayout layout, const std::string& stored) {
    std::uint8_t out[256];
    const int n = tbl_key_field(layout, stored.c_str(), out, sizeof out);
    EXPECT_GE(n, 0) << tbl_key_layout_name(layout);
    return n < 0 ? std::string() : std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// The builder's key bytes come from the same encoders as the readers' rebuilt keys.
TEST(KeyLayouts, TheBuilderAndTheReadersWriteTheSameBytes) {
    using schema::FieldType;
    struct Case {
        FieldType type;
        const char* value;  // as the builder parses it
        TblKeyLayout layout;
        std::string stored;  // the field as the record stores it
    };
    char c80[4];
    val_put_char(static_cast<char>(0x80), c80);
    float minus_zero = -0.0f;
    char fz[16];
    val_put_float(minus_zero, fz);
    const Case cases[] = {
        {FieldType::text, "Hollis printing", TBL_KEY_TEXT, "Hollis printing"},
        {FieldType::char_type, "-128", TBL_KEY_CHAR, c80},
        {FieldType::short_type, "-2", TBL_KEY_SHORT, stored_short(-2)},
        {FieldType::short_type, "256", TBL_KEY_SHORT, stored_short(256)},
        {FieldType::long_type, "10447", TBL_KEY_LONG, stored_long(10447)},
        {FieldType::long_type, "-65536", TBL_KEY_LONG, stored_long(-65536)},
        {FieldType::float_type, "-0", TBL_KEY_FLOAT, fz},
        {FieldType::double_type, "19.95", TBL_KEY_DOUBLE, stored_double(19.95)},
        {FieldType::double_type, "-2", TBL_KEY_DOUBLE, stored_double(-2.0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        std::vector<std::uint8_t> built;
        ASSERT_EQ(schema::append_key_field(built, c.type, c.value), "");
        EXPECT_EQ(std::string(built.begin(), built.end()), key_of(c.layout, c.stored));
        // And the words of the key field read back the value.
        char words[64];
        EXPECT_EQ(tbl_key_field_words(c.layout, built.data(), static_cast<int>(built.size()), words, sizeof words),
                  static_cast<int>(built.size()));
    }
    // Worked values: a long in 7 digits, -0 as +0, text folded and NUL-ended.
    EXPECT_EQ(key_of(TBL_KEY_LONG, stored_long(0)), "2000000");
    EXPECT_EQ(key_of(TBL_KEY_FLOAT, fz), key_of(TBL_KEY_FLOAT, [] {
                  char out[16];
                  return std::string(val_put_float(0.0f, out));
              }()));
    EXPECT_EQ(key_of(TBL_KEY_TEXT, "ab"), std::string("AB\0", 3));
    EXPECT_EQ(key_of(TBL_KEY_STORED, stored_short(1)), stored_short(1) + std::string(1, '\0'));
    // A number of another width does not read under a numeric layout.
    std::uint8_t out[32];
    EXPECT_EQ(tbl_key_field(TBL_KEY_LONG, stored_short(5).c_str(), out, sizeof out), -1);
    EXPECT_EQ(tbl_key_field(TBL_KEY_SHORT, "\x80", out, sizeof out), -1);  // an escape before the NUL
    char words[64];
    const std::string k = key_of(TBL_KEY_LONG, stored_long(10447));
    EXPECT_EQ(tbl_key_field_words(TBL_KEY_LONG, reinterpret_cast<const std::uint8_t*>(k.data()), 7, words, sizeof words),
              7);
    EXPECT_STREQ(words, "10447");
    EXPECT_EQ(tbl_key_field_words(TBL_KEY_LONG, reinterpret_cast<const std::uint8_t*>("20!"), 3, words, sizeof words),
              -1);  // no digits of a long: said as the bytes they are
    EXPECT_STREQ(words, "20!");
}

class KeyCheck : public TableTest {
protected:
    // ITEM with fields name, qty (a short) and note; index "by" (tag 1) over `fields`, one key per
    // record made by `key` from the record's stored fields; `swap` makes the key of record 3 name
    // record 4.
    void make(const std::vector<std::string>& fields,
              const std::function<std::string(const std::vector<std::string>&)>& key, bool swap = false,
              std::int16_t tag = 1, int records = 12) {
        DataFile data({"name", "qty", "note"});
        std::vector<std::vector<std::string>> rows;
        for (int i = 0; i < records; ++i) {
            rows.push_back({"name " + std::string(1, static_cast<char>('a' + i)),
                            stored_short(static_cast<std::int16_t>(100 - 7 * i)), "note"});
            positions.push_back(data.add(rows.back()));
        }
        put_data("ITEM", data);
        IndexFile index;
        index.entry("by", tag, fields);
        for (int i = 0; i < records; ++i) {
            const auto named = static_cast<std::size_t>(swap && i == 3 ? 4 : i);
            index.key(static_cast<std::uint8_t>(tag), key(rows[static_cast<std::size_t>(i)]), positions[named]);
        }
        put_index("ITEM", index);
        table = open("item");
        ASSERT_NE(table, nullptr);
        by = tbl_find_index(table, "by");
        ASSERT_NE(by, nullptr);
    }
    Table* table = nullptr;
    IndexDesc* by = nullptr;
    std::vector<std::uint32_t> positions;
};

TEST_F(KeyCheck, EveryKnownLayoutIsLearnedAndAKeyOfAnotherRecordIsRefused) {
    struct Case {
        const char* label;
        std::vector<std::string> fields;
        std::function<std::string(const std::vector<std::string>&)> key;
        std::vector<std::int16_t> layouts;
        const char* refusal;  // the words for record 3's key naming record 4
        std::int16_t tag = 1;
    };
    const Case cases[] = {
        {"text, folded", {"name"}, [](const auto& r) { return key_of(TBL_KEY_TEXT, r[0]); }, {TBL_KEY_TEXT},
         "for key NAME D, but the record there has key name e"},
        // Text folded or not is the same key in the order of a tag that folds letters.
        {"text, as stored (another writer)", {"name"}, [](const auto& r) { return r[0] + std::string(1, '\0'); },
         {TBL_KEY_TEXT}, nullptr},
        // Under a tag whose keys compare byte by byte, the stored bytes are a layout of their own.
        {"text as stored, compared byte by byte", {"name"},
         [](const auto& r) { return r[0] + std::string(1, '\0'); }, {TBL_KEY_STORED},
         "for key name d, but the record there has key name e", -1},
        {"a short in digits", {"qty"}, [](const auto& r) { return key_of(TBL_KEY_SHORT, r[1]); }, {TBL_KEY_SHORT},
         "for key 79, but the record there has key 72"},
        {"a short as its stored bytes (another writer)",
         {"qty"},
         [](const auto& r) { return r[1] + std::string(1, '\0'); },
         {TBL_KEY_TEXT},  // the same bytes in this order
         nullptr},
        {"two fields", {"qty", "name"},
         [](const auto& r) { return key_of(TBL_KEY_SHORT, r[1]) + key_of(TBL_KEY_TEXT, r[0]); },
         {TBL_KEY_SHORT, TBL_KEY_TEXT}, "for key 79, NAME D, but the record there has key 72, name e"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        make(c.fields, c.key, false, c.tag);
        std::int16_t state = 0;
        ASSERT_EQ(tbl_key_check(table, by, &state), RES_OK);
        EXPECT_EQ(state, TBL_KEY_CHECK_ON);
        for (std::size_t k = 0; k < c.layouts.size(); ++k) {
            EXPECT_EQ(tbl_key_layout(by, static_cast<std::int16_t>(k)), c.layouts[k]);
        }
        EXPECT_EQ(walk(table, by).size(), 12u);
        EXPECT_EQ(last_result, RES_END);
        EXPECT_STREQ(tbl_fetch_problem(), "");
        tbl_shutdown();
        positions.clear();

        make(c.fields, c.key, true, c.tag);
        EXPECT_LT(walk(table, by).size(), 12u);  // the records before the wrong key, as the keys sort
        EXPECT_EQ(last_result, RES_FAIL);
        EXPECT_EQ(tbl_error, TBL_ERR_DATA_IO);
        const std::string problem = tbl_fetch_problem();
        if (c.refusal != nullptr) {
            EXPECT_NE(problem.find(c.refusal), std::string::npos) << problem;
        }
        EXPECT_EQ(problem.rfind("the index by names position " + std::to_string(positions[4]) + " for key ", 0), 0u)
            << problem;
        EXPECT_NE(problem.find(": the index file does not match the data file (run tbltool check ITEM)"),
                  std::string::npos)
            << problem;
        tbl_shutdown();
        positions.clear();
    }
}

TEST_F(KeyCheck, KeysInALayoutNoneKnowsAreReadUnchecked) {
    // The key holds the field's text backwards, and a record position: no layout rebuilds it.
    make({"name"}, [](const auto& r) { return std::string(r[0].rbegin(), r[0].rend()) + "#"; }, true);
    std::int16_t state = 0;
    ASSERT_EQ(tbl_key_check(table, by, &state), RES_OK);
    EXPECT_EQ(state, TBL_KEY_CHECK_OFF);
    EXPECT_EQ(tbl_key_layout(by, 0), -1);
    EXPECT_EQ(walk(table, by).size(), 12u);  // the swapped key is not seen: nothing knows the layout
    EXPECT_EQ(last_result, RES_END);
}

TEST_F(KeyCheck, ACutKeyAndACutBodyAreTheirRecordStill) {
    // A writer that cuts keys at 40 bytes; the key field behind the fetch's cut.
    const std::string long_name(60, 'x');
    DataFile data({"note", "name"});
    std::vector<std::uint32_t> at;
    for (int i = 0; i < 4; ++i) at.push_back(data.add({std::string(100, 'n'), long_name + std::to_string(i)}));
    put_data("ITEM", data);
    IndexFile index;
    index.entry("by", 1, {"name"});
    for (int i = 0; i < 4; ++i) index.key(0x01, key_of(TBL_KEY_TEXT, long_name + std::to_string(i)).substr(0, 39), at[i]);
    put_index("ITEM", index);
    table = open("item");
    ASSERT_NE(table, nullptr);
    by = tbl_find_index(table, "by");
    std::int16_t state = 0;
    ASSERT_EQ(tbl_key_check(table, by, &state), RES_OK);
    EXPECT_EQ(state, TBL_KEY_CHECK_ON);
    EXPECT_EQ(walk(table, by, 20).size(), 4u);  // every body cut inside its first field
    EXPECT_EQ(last_result, RES_END);
}

TEST_F(KeyCheck, ABodyMustEndInItsNulAndMayHoldMoreStrings) {
    DataFile data({"name", "qty"});
    const auto good = data.add({"a", "1"});
    const auto extra = data.add({"b", "2", "an extra string"});
    const auto unended = data.add_word(4, text(std::string("c\0" "3x", 4)));
    const auto zeroed = data.add_word(8, text(std::string("d\0" "4\0\0\0\0\0", 8)));
    put_data("ITEM", data);
    IndexFile index;
    index.entry("by", 1, {"name"});
    index.key(0x01, key_of(TBL_KEY_TEXT, "a"), good);
    index.key(0x01, key_of(TBL_KEY_TEXT, "b"), extra);
    index.key(0x01, key_of(TBL_KEY_TEXT, "c"), unended);
    index.key(0x01, key_of(TBL_KEY_TEXT, "d"), zeroed);
    put_index("ITEM", index);
    table = open("item");
    ASSERT_NE(table, nullptr);

    // Through the index: two records, the extra string left out; then the body without its NUL.
    by = tbl_find_index(table, "by");
    EXPECT_EQ(walk(table, by), (std::vector<Row>{{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(last_result, RES_FAIL);
    EXPECT_EQ(tbl_error, TBL_ERR_DATA_IO);
    EXPECT_EQ(std::string(tbl_fetch_problem()),
              "the record at position " + std::to_string(unended) +
                  " does not end in a NUL: its length word or its body is damaged (run tbltool check ITEM)");
    // Cut by the fetch, the body's last byte is read on its own.
    for (std::int16_t size : {3, 200}) {
        ASSERT_EQ(tbl_first(table, by), RES_OK);
        ASSERT_EQ(tbl_next(table, by), RES_OK);
        ASSERT_EQ(tbl_next(table, by), RES_OK);
        char buffer[200];
        char* fields[3];
        EXPECT_EQ(tbl_fetch(table, by, fields, buffer, size), RES_FAIL) << size;
    }
    // A zeroed tail: more fields than the table, all empty.
    ASSERT_EQ(tbl_next(table, by), RES_OK);
    char buffer[200];
    char* fields[3];
    EXPECT_EQ(tbl_fetch(table, by, fields, buffer, sizeof buffer), RES_FAIL);
    EXPECT_NE(std::string(tbl_fetch_problem()).find("its tail was zeroed"), std::string::npos);
}

TEST_F(KeyCheck, StoredOrderRefusesABodyWithoutItsNul) {
    DataFile data({"name", "qty"});
    data.add({"a", "1"});
    const auto unended = data.add_word(4, text(std::string("c\0" "3x", 4)));
    data.add({"e", "5"});
    put_data("ITEM", data);  // no index file: the table walks in stored order
    table = open("item");
    ASSERT_NE(table, nullptr);
    IndexDesc* physical = tbl_find_index(table, "Physical Index");
    ASSERT_NE(physical, nullptr);
    EXPECT_EQ(walk(table, physical), (std::vector<Row>{{"a", "1"}}));
    EXPECT_EQ(last_result, RES_FAIL);
    EXPECT_EQ(tbl_error, TBL_ERR_DATA_IO);
    EXPECT_NE(std::string(tbl_fetch_problem()).find("position " + std::to_string(unended)), std::string::npos);
}

}  // namespace
