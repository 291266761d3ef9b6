// The index catalogue read at open (entries, tags, field mapping, damaged entries) and the key
// order of index files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index/btree_steps.h"
#include "table/table_steps.h"
#include "table_fixture.h"

namespace {

using table_fixture::Bytes;
using table_fixture::DataFile;
using table_fixture::IndexFile;
using table_fixture::strings;

// Checks how an index file's catalogue becomes a table's list of indexes, and what remains when it
// cannot. The first tests call the key comparison and the name helpers directly on byte arrays.
// The others share a fixture: SetUp writes the data file ITEM with one record, a test fills an
// IndexFile, and open_with writes it beside the data and opens the table. Results are read from
// the Table, from its IndexDesc entries and from the global tbl_error, which later table calls can
// change, so it is checked close to the call it belongs to.
std::vector<std::int16_t> key_fields(const IndexDesc* index) {
    return std::vector<std::int16_t>(index->key_fields, index->key_fields + index->key_count);
}

// ---- Key order ----------------------------------------------------------------------------------

struct CompareCase {
    Bytes a;
    Bytes b;
    // Compared for equality, so the function must give exactly -1, 0 or 1, not just a number of
    // the right sign.
    std::int16_t result;
};

TEST(TableKeyCompare, Cases) {
    const CompareCase cases[] = {
        {{0x41, 0x62}, {0x61, 0x42}, 0},         // letters differ only in case
        {{0x41, 0x42}, {0x41, 0x42, 0x43}, -1},  // a prefix sorts first
        {{0x41, 0x42, 0x43}, {0x41, 0x42}, 1},
        {{0xFF, 0x41}, {0xFF, 0x61}, -1},  // byte by byte after 0xFF
        {{0xFE, 0x61}, {0xFE, 0x41}, 1},   // and after 0xFE
        {{0x01, 0x61}, {0x01, 0x41}, 0},
        {{}, {}, 0},
        {{}, {0x00}, -1},
        {{0x00}, {}, 1},
        {{0x00, 0x7A}, {0x01}, -1},  // the catalogue's 0x00 before every tag
        {{0x61}, {0x41, 0x00}, -1},  // the one-byte search key before the index's keys
        {{0x5F}, {0x7A}, 1},         // '_' after every letter: 'z' folds to 'Z'
        {{0xE9}, {0xC9}, 1},         // no folding from 0x80 up
        {{0x7F}, {0x80}, -1},        // unsigned bytes
        {{0x61, 0x01}, {0xFF}, -1},  // only the first key's first byte picks the order
    };
    for (const CompareCase& c : cases) {
        // For the empty cases data() may be a null pointer, so the result has to come from the
        // length before a byte is read.
        EXPECT_EQ(tbl_key_compare(c.a.data(), static_cast<std::int16_t>(c.a.size()), c.b.data(),
                                  static_cast<std::int16_t>(c.b.size())),
                  c.result)
            << testing::PrintToString(c.a) << " vs " << testing::PrintToString(c.b);
    }
}

TEST(TableKeyCompare, LengthsBelowOneCompareNoBytes) {
    const std::uint8_t x[] = {0x41};
    struct LengthCase {
        std::int16_t a_length;
        std::int16_t b_length;
        std::int16_t result;
    };
    // Only a length of exactly 0 is the empty key; otherwise no byte is compared and the lengths decide.
    for (const LengthCase& c : {LengthCase{-1, 0, 1}, LengthCase{0, -1, -1}, LengthCase{-2, -1, -1},
                                LengthCase{-1, -2, 1}, LengthCase{-1, -1, 0}, LengthCase{-1, 1, -1}}) {
        // Both sides point at the same byte, so only the lengths can make a difference: {-1, 0}
        // gives 1 because the empty key sorts even before a negative length, while {-1, -2} gives
        // 1 because -1 is the larger number.
        EXPECT_EQ(tbl_key_compare(x, c.a_length, x, c.b_length), c.result) << c.a_length << " vs " << c.b_length;
    }
}

TEST(TableCatalogHelpers, CountNamesAndFieldNumbers) {
    const std::uint8_t bytes[] = {'a', 0, 'b', 'c', 0, 0, 'd'};
    // Names are counted by their NULs: the seven bytes hold three, so the empty name between the
    // two adjacent NULs counts and the trailing 'd' does not. The first four bytes hold one NUL,
    // which leaves "bc" uncounted.
    EXPECT_EQ(tbl_count_names(bytes, 7), 3);
    EXPECT_EQ(tbl_count_names(bytes, 4), 1);
    EXPECT_EQ(tbl_count_names(bytes, 0), 0);
    EXPECT_EQ(tbl_count_names(bytes, -3), 0);

    char inv[] = "inv";
    char qty[] = "Qty";
    char qty2[] = "QTY";
    char* names[] = {inv, qty, qty2, nullptr};
    // The count, not the null entry, bounds the search. Names must match in full, so "in" and
    // "invx" both miss "inv", and with a count of 1 "QTY" is not found although it stands further
    // on.
    EXPECT_EQ(tbl_field_number("INV", names, 3), 0);
    EXPECT_EQ(tbl_field_number("qty", names, 3), 1);  // the first match wins
    EXPECT_EQ(tbl_field_number("in", names, 3), -1);
    EXPECT_EQ(tbl_field_number("invx", names, 3), -1);
    EXPECT_EQ(tbl_field_number("QTY", names, 1), -1);
}

// ---- Reading the catalogue ----------------------------------------------------------------------

class TableCatalogTest : public table_fixture::TableTest {
protected:
    // The field order fixed here gives the numbers the tests expect in key_fields: inv is 0, model
    // 1, qty 2.
    void SetUp() override {
        TableTest::SetUp();
        DataFile data({"inv", "model", "qty"});
        record = data.add({"A1", "M1", "3"});
        put_data("ITEM", data);
    }

    // Writes ITEM.IDX under the same name each time, so a test that calls this again closes the
    // earlier table first.
    Table* open_with(const IndexFile& index, const tablebuild::TreeShape& shape = {}) {
        put_index("ITEM", index, shape);
        return open("item");
    }

    // A catalogue that cannot be used does not make the open fail: the table comes back with the
    // physical index alone and the reason in tbl_error. That code is checked before
    // tbl_index_names is called.
    void expect_physical_only(Table* t, std::int16_t code) {
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(tbl_error, code);
        EXPECT_EQ(strings(tbl_index_names(t)), (std::vector<std::string>{"Physical Index"}));
        EXPECT_EQ(t->index_path, nullptr);
        EXPECT_EQ(t->catalog_tree, nullptr);
        EXPECT_EQ(t->spare_tree, nullptr);
        EXPECT_EQ(tree_handles, nullptr);  // every handle of the failed catalogue is closed
    }

    std::uint32_t record = 0;
};

TEST_F(TableCatalogTest, EntriesComeInNameOrderAndAreListedNewestFirst) {
    IndexFile index;
    index.entry("beta", 2, {"model"});
    index.entry("Alpha", 1, {"inv"});
    index.entry("gamma", 3, {"qty"});
    // This data key lies in the same tree as the catalogue entries; the count of 3 below shows
    // that it is not taken for a fourth index.
    index.key(0x01, "A1", record);
    Table* t = open_with(index);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(tbl_error, TBL_ERR_NONE);
    // Catalogue order is Alpha, beta, gamma (names without regard to case).
    EXPECT_EQ(strings(tbl_index_names(t)), (std::vector<std::string>{"gamma", "beta", "Alpha"}));
    EXPECT_EQ(t->index_count, 3);
}

TEST_F(TableCatalogTest, FieldNamesInAnotherCaseAreFound) {
    IndexFile index;
    index.entry("by_model", 5, {"MODEL", "Inv"});
    Table* t = open_with(index);
    ASSERT_NE(t, nullptr);
    IndexDesc* d = tbl_find_index(t, "by_model");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->tag, 5);
    // The entry's own order is kept: "MODEL" is field 1 and "Inv" is field 0. The names given back
    // are spelled as in the data file, not as in the entry.
    EXPECT_EQ(key_fields(d), (std::vector<std::int16_t>{1, 0}));
    EXPECT_EQ(strings(tbl_index_field_names(t, d)), (std::vector<std::string>{"model", "inv"}));
}

TEST_F(TableCatalogTest, TagZeroEntryCoversEveryFieldWithoutATree) {
    IndexFile index;
    index.entry("stored", 0, {"qty"});
    index.entry("tree", 1, {"qty"});
    Table* t = open_with(index);
    ASSERT_NE(t, nullptr);
    IndexDesc* d = tbl_find_index(t, "stored");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->tree, nullptr);
    EXPECT_EQ(key_fields(d), (std::vector<std::int16_t>{0, 1, 2}));
    // No data key was put in the index file, so this row can only come from walking the data file
    // itself.
    EXPECT_EQ(walk(t, d), (std::vector<table_fixture::Row>{{"A1", "M1", "3"}}));
    // Catalogue handles and one for the tree index.
    int handles = 0;
    // Two handles belong to the catalogue (catalog_tree and spare_tree) and one to "tree";
    // "stored" adds none.
    for (TreeHandle* h = tree_handles; h != nullptr; h = h->next) ++handles;
    EXPECT_EQ(handles, 3);
}

TEST_F(TableCatalogTest, TagComesFromTheLowSixteenBitsOfTheValue) {
    IndexFile index;
    // Entry layout: a 0x00 byte, the index name, a NUL, then each field name with its own NUL.
    Bytes entry{0x00};
    for (char c : std::string("wide")) entry.push_back(static_cast<std::uint8_t>(c));
    entry.push_back(0);
    for (char c : std::string("inv")) entry.push_back(static_cast<std::uint8_t>(c));
    entry.push_back(0);
    // The low half, 0xFFFE, is 65534 unsigned and 65534 - 65536 = -2 as a signed 16-bit number;
    // the upper half 0x7ABC has no effect.
    index.raw(entry, 0x7ABCFFFE);  // tag -2
    Table* t = open_with(index);
    ASSERT_NE(t, nullptr);
    IndexDesc* d = tbl_find_index(t, "WIDE");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->tag, -2);
}

struct BadCatalogue {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* what;
    Bytes entry;  // one catalogue entry besides a good one
    std::int16_t tag;
    std::int16_t code;
    const char* problem;  // the table's catalog_problem
};

class DamagedCatalogue : public TableCatalogTest, public ::testing::WithParamInterface<BadCatalogue> {};

TEST_P(DamagedCatalogue, FallsBackToThePhysicalIndex) {
    IndexFile index;
    // An intact entry stands beside the damaged one to show that a single bad entry costs the
    // table all its tree indexes.
    index.entry("good", 1, {"inv"});
    index.raw(GetParam().entry, GetParam().tag);
    Table* t = open_with(index);
    expect_physical_only(t, GetParam().code);
    ASSERT_NE(t->catalog_problem, nullptr);
    EXPECT_EQ(std::string(t->catalog_problem), GetParam().problem);
}

// Callers build the string with an explicit length, because the entries begin with a NUL and a
// plain literal would end there. "\0bare\0" is 1 + 4 + 1 = 6 bytes.
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Two codes are told apart: TBL_ERR_NO_CATALOG for an unknown field or an empty key,
// TBL_ERR_NO_MEMORY for a tree index left without fields. The empty key is refused under tag 0 as
// well.
INSTANTIATE_TEST_SUITE_P(
    Entries, DamagedCatalogue,
    ::testing::Values(
        BadCatalogue{"missing_field", bytes_of(std::string("\0other\0inv\0price\0", 17)), 2, TBL_ERR_NO_CATALOG,
                     "the catalogue of C:\\ITEM.IDX names field \"price\" for index \"other\", and "
                     "C:\\ITEM.DB has no such field"},
        BadCatalogue{"no_field_names", bytes_of(std::string("\0bare\0", 6)), 2, TBL_ERR_NO_MEMORY,
                     "the catalogue of C:\\ITEM.IDX gives index \"bare\" no fields"},
        // The name runs to the end of the key: no field name is left for a tree index.
        BadCatalogue{"name_without_nul", bytes_of(std::string("\0zz", 3)), 2, TBL_ERR_NO_MEMORY,
                     "the catalogue of C:\\ITEM.IDX gives index \"zz\" no fields"},
        BadCatalogue{"tag_byte_only", bytes_of(std::string("\0", 1)), 2, TBL_ERR_NO_MEMORY,
                     "the catalogue of C:\\ITEM.IDX gives index \"\" no fields"},
        BadCatalogue{"empty_key", Bytes{}, 2, TBL_ERR_NO_CATALOG, "the catalogue of C:\\ITEM.IDX holds an empty entry"},
        BadCatalogue{"empty_key_tag_zero", Bytes{}, 0, TBL_ERR_NO_CATALOG,
                     "the catalogue of C:\\ITEM.IDX holds an empty entry"}),
    [](const ::testing::TestParamInfo<BadCatalogue>& p) { return std::string(p.param.what); });

TEST_F(TableCatalogTest, TagZeroEntryWhoseNameRunsToItsEndIsAnIndex) {
    struct Case {
        Bytes entry;
        const char* name;
    };
    // The same bytes are refused under tag 2 in the suite above. Tag 0 takes every field of the
    // table, so an entry that names none is enough, and even an empty name can be looked up.
    for (const Case& c : {Case{bytes_of(std::string("\0zz", 3)), "zz"}, Case{bytes_of(std::string("\0", 1)), ""}}) {
        IndexFile index;
        index.entry("good", 1, {"inv"});
        index.raw(c.entry, 0);
        Table* t = open_with(index);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(tbl_error, TBL_ERR_NONE);
        EXPECT_EQ(t->index_count, 2);
        IndexDesc* d = tbl_find_index(t, c.name);
        ASSERT_NE(d, nullptr) << c.name;
        EXPECT_STREQ(d->name, c.name);
        EXPECT_EQ(d->tree, nullptr);
        EXPECT_EQ(key_fields(d), (std::vector<std::int16_t>{0, 1, 2}));
        EXPECT_EQ(tbl_close(t), RES_OK);
    }
}

TEST_F(TableCatalogTest, FieldNamesWithoutAFinalNulAreNotCounted) {
    IndexFile index;
    // The tag is not 0, so the fields come from the entry. Were "qt" counted, it would match no
    // field and the whole catalogue would be given up, as with "price" above.
    index.raw(bytes_of(std::string("\0part\0inv\0qt", 12)), 4);  // "qt" has no NUL: not a name
    Table* t = open_with(index);
    ASSERT_NE(t, nullptr);
    IndexDesc* d = tbl_find_index(t, "part");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(key_fields(d), (std::vector<std::int16_t>{0}));
}

TEST_F(TableCatalogTest, NoCatalogueEntriesGiveATableWithoutIndexes) {
    IndexFile data_keys_only;
    data_keys_only.key(0x01, "A1", record);
    Table* t = open_with(data_keys_only);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(tbl_error, TBL_ERR_NONE);
    EXPECT_EQ(t->index_count, 0);
    EXPECT_EQ(strings(tbl_index_names(t)), std::vector<std::string>{});
    // The physical index stands in only for a catalogue that failed. One that was read and holds
    // no entries leaves no index at all, and the failed lookup sets tbl_error.
    EXPECT_EQ(tbl_find_index(t, "Physical Index"), nullptr);
    EXPECT_EQ(tbl_error, TBL_ERR_NO_SUCH_INDEX);
    EXPECT_EQ(tbl_close(t), RES_OK);

    Table* u = open_with(IndexFile{});  // an empty tree
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(tbl_error, TBL_ERR_NONE);
    EXPECT_EQ(u->index_count, 0);
    // Unlike after a fallback, the catalogue's tree stays open even though it is empty.
    EXPECT_NE(u->catalog_tree, nullptr);
}

TEST_F(TableCatalogTest, CatalogueOverManyPages) {
    IndexFile index;
    std::vector<std::string> expected;
    for (int i = 0; i < 60; ++i) {
        // Starting at 100 keeps every number three digits long, so name order is also the order of
        // i; inserting at the front then gives the newest-first listing.
        const std::string name = "index_" + std::to_string(100 + i);
        index.entry(name, static_cast<std::int16_t>(1 + i), {"inv", "qty"});
        expected.insert(expected.begin(), name);
    }
    tablebuild::TreeShape shape;
    shape.page_size = 128;
    Table* t = open_with(index, shape);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(tbl_error, TBL_ERR_NONE);
    EXPECT_EQ(strings(tbl_index_names(t)), expected);
}

TEST_F(TableCatalogTest, IndexFileWithLargerPagesThanTheEngineFallsBack) {
    // The engine's page size must be set before the open: 256 is less than the index file's 512,
    // so the file cannot be read.
    ASSERT_EQ(tbl_start(5, 256), RES_OK);
    IndexFile index;
    index.entry("good", 1, {"inv"});
    Table* t = open_with(index);  // 512-byte pages
    expect_physical_only(t, 12);
    ASSERT_NE(t->catalog_problem, nullptr);
    EXPECT_EQ(std::string(t->catalog_problem),
              "C:\\ITEM.IDX cannot be read as an index file: the file's page size is larger than the engine's "
              "(while opening the index file)");
}

// What a table without its index file in use says about it, and that a table with one says nothing.
TEST_F(TableCatalogTest, TheTableSaysWhatHappenedToItsIndexFile) {
    // The three stages use one file name in turn: no index file, one of a single byte, then a
    // sound one. The last check shows that the message belongs to each table and is not carried
    // over from an earlier open.
    Table* without = open("item");  // no ITEM.IDX written
    ASSERT_NE(without, nullptr);
    EXPECT_EQ(tbl_error, TBL_ERR_NO_CATALOG);
    ASSERT_NE(without->catalog_problem, nullptr);
    EXPECT_EQ(std::string(without->catalog_problem), "C:\\ITEM.IDX does not exist");
    ASSERT_EQ(tbl_close(without), RES_OK);

    dir.write("ITEM.IDX", Bytes{0x00});  // too short for its page size word
    Table* short_file = open("item");
    ASSERT_NE(short_file, nullptr);
    ASSERT_NE(short_file->catalog_problem, nullptr);
    EXPECT_EQ(std::string(short_file->catalog_problem),
              "C:\\ITEM.IDX is no index file: its first two bytes hold no usable page size");
    ASSERT_EQ(tbl_close(short_file), RES_OK);

    IndexFile index;
    index.entry("good", 1, {"inv"});
    Table* with = open_with(index);
    ASSERT_NE(with, nullptr);
    EXPECT_EQ(with->catalog_problem, nullptr);
}

}  // namespace
