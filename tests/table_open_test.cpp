// Opening and closing tables: the registry, the data file header, the fallback to the physical
// index, the shared name arrays and the exit handler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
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

// Tests build their files through the base fixture, open them by name and then read the layer's
// shared globals, chiefly `tbl_error` and `open_tables`. A successful call sets `tbl_error` back
// to `TBL_ERR_NONE`, so each code has to be checked before the next call into the layer.
class TableOpenTest : public table_fixture::TableTest {
protected:
    // ITEM: fields inv, model, qty; indexes "alpha" (tag 1 on inv) and "beta" (tag 2 on model, qty).
    void make_item(const std::string& base = "ITEM") {
        DataFile data({"inv", "model", "qty"});
        // `add` returns the position of the stored record. The index keys below carry these
        // positions, so the data file has to be built before the index.
        const auto r1 = data.add({"A1", "M1", "3"});
        const auto r2 = data.add({"A2", "M2", "4"});
        put_data(base, data);
        IndexFile index;
        index.entry("alpha", 1, {"inv"});
        index.entry("beta", 2, {"model", "qty"});
        // The first argument repeats the tag given to `entry`, and that is what ties a key to its
        // index: 0x01 for alpha, 0x02 for beta.
        index.key(0x01, "A1", r1);
        index.key(0x01, "A2", r2);
        index.key(0x02, "M1", r1);
        index.key(0x02, "M2", r2);
        put_index(base, index);
    }
};

TEST_F(TableOpenTest, OpensWithItsCatalogue) {
    make_item();
    Table* t = open("item");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(tbl_error, TBL_ERR_NONE);
    EXPECT_EQ(open_tables, t);
    EXPECT_STREQ(t->path, "C:\\ITEM.DB");
    EXPECT_STREQ(t->index_path, "C:\\ITEM.IDX");
    EXPECT_NE(t->fd, -1);
    EXPECT_EQ(t->field_count, 3);
    EXPECT_EQ(strings(t->field_names), (std::vector<std::string>{"inv", "model", "qty"}));
    // The header is two 16-bit words, the length of the name block and the field count, followed
    // by the names with their NULs. Here the names take 4 + 6 + 4 = 14 bytes, so the first record
    // starts at 18.
    EXPECT_EQ(t->first_pos, 4u + 14u);
    EXPECT_NE(t->catalog_tree, nullptr);
    EXPECT_NE(t->spare_tree, nullptr);
    EXPECT_EQ(t->index_count, 2);
    // No test code has started the engine here. The open does it with 512-byte pages, and the
    // catalogue buffer takes the same size.
    EXPECT_EQ(bt_page_size(), 512);
    EXPECT_EQ(catalog_buffer_size, 512);

    // Newest first: the reverse of catalogue order.
    EXPECT_EQ(strings(tbl_index_names(t)), (std::vector<std::string>{"beta", "alpha"}));
    // The catalogue holds "beta", so this lookup also shows that index names match in any letter
    // case.
    IndexDesc* beta = tbl_find_index(t, "BETA");
    ASSERT_NE(beta, nullptr);
    EXPECT_EQ(tbl_error, TBL_ERR_NONE);
    EXPECT_EQ(beta->tag, 2);
    EXPECT_EQ(beta->state, RES_NOT_POSITIONED);
    EXPECT_NE(beta->tree, nullptr);
    EXPECT_EQ(beta->table, t);
    EXPECT_EQ(strings(tbl_index_field_names(t, beta)), (std::vector<std::string>{"model", "qty"}));
    EXPECT_EQ(tbl_flush(t), RES_OK);

    // The failed lookup leaves its own code behind. The close that follows must replace it with
    // `TBL_ERR_NONE`, which is why the code is checked again after closing.
    EXPECT_EQ(tbl_find_index(t, "gamma"), nullptr);
    EXPECT_EQ(tbl_error, TBL_ERR_NO_SUCH_INDEX);
    EXPECT_EQ(tbl_close(t), RES_OK);
    EXPECT_EQ(tbl_error, TBL_ERR_NONE);
    EXPECT_EQ(open_tables, nullptr);
}

// Each parameter is another way to write the path of a table already open as C:\ITEM.DB.
class SecondSpelling : public TableOpenTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SecondSpelling, SameTableOpenedTwiceIsRefused) {
    make_item();
    Table* t = open("item");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(open(GetParam()), nullptr);
    EXPECT_EQ(tbl_error, TBL_ERR_ALREADY_OPEN);
    // The refused open must leave the registry as it was: `t` is still at its head and nothing is
    // linked behind it.
    EXPECT_EQ(open_tables, t);
    EXPECT_EQ(t->next, nullptr);
    // The parameter is a pointer to const characters, so the lookup is handed a writable copy.
    std::string name = GetParam();
    EXPECT_EQ(tbl_lookup_open(name.data()), t);
}

// The spellings vary letter case, drive, directory and extension. "C:\\Item.x" counts as the same
// table although its extension differs, so the extension given by the caller does not tell two
// tables apart.
INSTANTIATE_TEST_SUITE_P(Spellings, SecondSpelling,
                         ::testing::Values("item", "ITEM", "c:item.db", ".\\item", "C:\\Item.x", "/item"));

// A table reached by host directory: the same open, through a root of its own, no drive taken.
TEST_F(TableOpenTest, OpensByHostDirectoryWithoutTakingADrive) {
    DataFile data({"inv"});
    const auto r1 = data.add({"A1"});
    dir.write("sub/item.db", data.bytes());  // found in any letter case, as by tbl_open
    IndexFile index;
    index.entry("alpha", 1, {"inv"});
    index.key(0x01, "A1", r1);
    ASSERT_EQ(index.write(dir / "sub" / "Item.Idx", {}), "");
    const std::string host = (dir / "sub").string();

    Table* t = tbl_open_host(host.c_str(), "item");
    ASSERT_NE(t, nullptr) << tbl_error;
    EXPECT_EQ(tbl_error, TBL_ERR_NONE);
    // The part of the path before the name depends on the root made for the host directory, so
    // only the last eight characters, "\ITEM.DB", are compared.
    EXPECT_EQ(std::string(t->path).substr(std::string(t->path).size() - 8), "\\ITEM.DB");
    EXPECT_EQ(strings(tbl_index_names(t)), (std::vector<std::string>{"alpha"}));
    EXPECT_EQ(walk(t, tbl_find_index(t, "alpha")), (std::vector<table_fixture::Row>{{"A1"}}));
    // Opened again by the same directory: the same table, refused as tbl_open refuses it.
    EXPECT_EQ(tbl_open_host(host.c_str(), "ITEM"), nullptr);
    EXPECT_EQ(tbl_error, TBL_ERR_ALREADY_OPEN);
    char buffer[128];
    // Drives count from 1 for A, so 4 to 26 are D to Z. C is left out because the fixture's own
    // tables open there.
    for (std::int16_t drive = 4; drive <= 26; ++drive) {
        EXPECT_EQ(plat_current_dir(drive, buffer, sizeof buffer), -1) << "drive " << drive << " was taken";
    }
    EXPECT_EQ(tbl_close(t), RES_OK);

    const struct {
        const char* dir;
        const char* name;
        std::int16_t error;
    } failures[] = {{host.c_str(), "nothere", TBL_ERR_DATA_OPEN},
                    {nullptr, "item", TBL_ERR_BAD_NAME},
                    {host.c_str(), nullptr, TBL_ERR_BAD_NAME},
                    {host.c_str(), "", TBL_ERR_BAD_NAME}};
    // Each failure must return null with its own code. The registry is checked once after the
    // loop, since a table left behind by any of the four calls would still be in it.
    for (const auto& f : failures) {
        EXPECT_EQ(tbl_open_host(f.dir, f.name), nullptr);
        EXPECT_EQ(tbl_error, f.error) << (f.name != nullptr ? f.name : "(null)");
    }
    EXPECT_EQ(open_tables, nullptr);
}

TEST_F(TableOpenTest, MissingIndexFileGivesThePhysicalIndex) {
    DataFile data({"inv", "model"});
    data.add({"A1", "M1"});
    put_data("ITEM", data);
    Table* t = open("item");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(tbl_error, TBL_ERR_NO_CATALOG);  // the open succeeded, the catalogue did not
    EXPECT_EQ(t->index_path, nullptr);
    EXPECT_EQ(t->catalog_tree, nullptr);
    EXPECT_EQ(t->spare_tree, nullptr);
    EXPECT_EQ(t->index_count, 1);
    EXPECT_EQ(strings(tbl_index_names(t)), (std::vector<std::string>{"Physical Index"}));
    IndexDesc* phys = tbl_find_index(t, "physical index");
    ASSERT_NE(phys, nullptr);
    EXPECT_EQ(phys->tag, 0);
    EXPECT_EQ(phys->tree, nullptr);
    // The physical index stands for the table as a whole, so its field list is the complete list
    // of the table's fields.
    EXPECT_EQ(strings(tbl_index_field_names(t, phys)), (std::vector<std::string>{"inv", "model"}));
    // With no catalogue read, an unknown name gives `TBL_ERR_NO_CATALOG`. The same lookup on a
    // table with a catalogue gives `TBL_ERR_NO_SUCH_INDEX`.
    EXPECT_EQ(tbl_find_index(t, "invoice_num"), nullptr);
    EXPECT_EQ(tbl_error, TBL_ERR_NO_CATALOG);
}

TEST_F(TableOpenTest, DamagedIndexHeaderGivesThePhysicalIndex) {
    make_item();
    Bytes idx = dir.read("ITEM.IDX");
    idx[24] ^= 0x01;  // check word off by one bit
    dir.write("ITEM.IDX", idx);
    Table* t = open("item");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(tbl_error, TBL_ERR_NO_CATALOG);
    EXPECT_EQ(strings(tbl_index_names(t)), (std::vector<std::string>{"Physical Index"}));
    // The rejected index file must not stay registered as a tree file, and the check below shows
    // that the open did not rewrite its bytes.
    EXPECT_EQ(tree_files, nullptr);
    EXPECT_EQ(dir.read("ITEM.IDX"), idx);
}

TEST_F(TableOpenTest, FailedOpensLeaveNoTableBehind) {
    EXPECT_EQ(open("item"), nullptr);  // no data file
    EXPECT_EQ(tbl_error, TBL_ERR_DATA_OPEN);
    EXPECT_EQ(open_tables, nullptr);
    // The engine stays started and the catalogue buffer stays for later opens.
    EXPECT_EQ(bt_page_size(), 512);
    EXPECT_NE(catalog_buffer, nullptr);

    // A ten-letter name and a colon in third place both count as bad names. `tbl_lookup_open`
    // applies the same check, so it reports a bad name and not merely a table that is not open.
    EXPECT_EQ(open("longername"), nullptr);
    EXPECT_EQ(tbl_error, TBL_ERR_BAD_NAME);
    EXPECT_EQ(open("ab:c"), nullptr);
    EXPECT_EQ(tbl_error, TBL_ERR_BAD_NAME);
    EXPECT_EQ(open_tables, nullptr);
    std::string bad = "longername";
    EXPECT_EQ(tbl_lookup_open(bad.data()), nullptr);
    EXPECT_EQ(tbl_error, TBL_ERR_BAD_NAME);
}

// One damaged data file and the code its open must give. `what` also becomes the test's name, so
// it has to stay distinct after its spaces are replaced.
struct HeaderCase {
    const char* what;
    Bytes file;
    std::int16_t code;
};

class DamagedHeader : public TableOpenTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(DamagedHeader, OpenFails) {
    dir.write("ITEM.DB", GetParam().file);
    EXPECT_EQ(open("item"), nullptr);
    EXPECT_EQ(tbl_error, GetParam().code);
    EXPECT_EQ(open_tables, nullptr);
}

// `l` and `n` go into the header as given, whatever `block` holds, so a case can make them
// disagree. `header(50, 1, ...)` with a two-byte block claims 48 bytes more than the file has.
Bytes header(std::uint16_t l, std::int16_t n, const std::string& block) {
    return DataFile(l, n, Bytes(block.begin(), block.end())).bytes();
}

// The first three files end before the four header bytes are complete. In "ab\0cd" the second name
// reaches the end of the block without a NUL, and "a\0b\0" has two NULs for three names. The
// explicit string lengths keep the embedded NULs, which a plain literal would cut at.
INSTANTIATE_TEST_SUITE_P(
    Headers, DamagedHeader,
    ::testing::Values(
        HeaderCase{"empty file", {}, TBL_ERR_DATA_IO}, HeaderCase{"one byte", {4}, TBL_ERR_DATA_IO},
        HeaderCase{"no field count", {4, 0, 1}, TBL_ERR_DATA_IO},
        HeaderCase{"empty name block", header(0, 0, ""), TBL_ERR_NO_MEMORY},
        HeaderCase{"block beyond the file", header(50, 1, std::string("a\0", 2)), TBL_ERR_DATA_IO},
        HeaderCase{"last name runs past the block", header(5, 2, std::string("ab\0cd", 5)), TBL_ERR_DATA_IO},
        HeaderCase{"more names than NULs", header(4, 3, std::string("a\0b\0", 4)), TBL_ERR_DATA_IO},
        // No name entries to allocate: fails like an allocation of 0 bytes.
        HeaderCase{"negative field count", header(2, -1, std::string("a\0", 2)), TBL_ERR_NO_MEMORY},
        HeaderCase{"very negative field count", header(2, -32768, std::string("a\0", 2)), TBL_ERR_NO_MEMORY}),
    [](const ::testing::TestParamInfo<HeaderCase>& p) {
        std::string name;
        // GoogleTest takes only letters, digits and underscores in a parameter name, so "one byte"
        // becomes "one_byte".
        for (const char* c = p.param.what; *c != '\0'; ++c) name += std::isalnum(*c) ? *c : '_';
        return name;
    });

TEST_F(TableOpenTest, HeaderWithSpareBytesAfterTheNamesOpens) {
    dir.write("ITEM.DB", header(6, 1, std::string("ab\0cd\0", 6)));
    Table* t = open("item");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->field_count, 1);
    EXPECT_EQ(strings(t->field_names), (std::vector<std::string>{"ab"}));
    // The first record follows the whole name block, 4 + 6 = 10. It does not follow the last name
    // used, which would give 4 + 3 = 7.
    EXPECT_EQ(t->first_pos, 10u);
}

TEST_F(TableOpenTest, CloseOfATableNotOpenChangesNothing) {
    make_item();
    Table* t = open("item");
    ASSERT_NE(t, nullptr);
    // This table never entered the registry, so closing it must fail and leave `t` open.
    Table stranger{};
    EXPECT_EQ(tbl_close(&stranger), RES_FAIL);
    EXPECT_EQ(tbl_error, TBL_ERR_NOT_OPEN);
    EXPECT_EQ(open_tables, t);
    EXPECT_EQ(tbl_close(t), RES_OK);
    EXPECT_EQ(tbl_close(t), RES_FAIL);  // compared by address only: nothing is read through it
    EXPECT_EQ(tbl_error, TBL_ERR_NOT_OPEN);
}

TEST_F(TableOpenTest, HandlesAreCheckedAgainstTheRegistries) {
    make_item();
    make_item("OTHER");
    Table* t = open("item");
    Table* u = open("other");
    ASSERT_NE(t, nullptr);
    ASSERT_NE(u, nullptr);
    Table stranger{};
    EXPECT_EQ(tbl_flush(&stranger), RES_FAIL);
    EXPECT_EQ(tbl_error, TBL_ERR_NOT_OPEN);
    EXPECT_EQ(tbl_find_index(&stranger, "alpha"), nullptr);
    EXPECT_EQ(tbl_error, TBL_ERR_NOT_OPEN);
    EXPECT_EQ(tbl_index_names(&stranger), nullptr);
    EXPECT_EQ(tbl_error, TBL_ERR_NOT_OPEN);
    EXPECT_EQ(tbl_index_field_names(&stranger, t->indexes), nullptr);
    EXPECT_EQ(tbl_error, TBL_ERR_NOT_OPEN);
    // Both handles are valid here, but the descriptor belongs to `u`. The code is therefore
    // `TBL_ERR_NOT_INDEX`, where an unknown table gives `TBL_ERR_NOT_OPEN`.
    EXPECT_EQ(tbl_index_field_names(t, u->indexes), nullptr);
    EXPECT_EQ(tbl_error, TBL_ERR_NOT_INDEX);
}

TEST_F(TableOpenTest, SharedNameArraysAreReused) {
    make_item();
    DataFile data({"x"});
    // OTHER gets no index file, so its list is the single name "Physical Index", which fits in the
    // array that already held two.
    put_data("OTHER", data);
    Table* t = open("item");
    Table* u = open("other");
    ASSERT_NE(t, nullptr);
    ASSERT_NE(u, nullptr);
    char** first = tbl_index_names(t);
    EXPECT_EQ(strings(first), (std::vector<std::string>{"beta", "alpha"}));
    char** second = tbl_index_names(u);
    EXPECT_EQ(second, first);  // big enough already: the same array, overwritten
    // `first` was filled for `t` but now shows the names of `u`. A caller that needs a list for
    // longer has to copy it before the next call.
    EXPECT_EQ(strings(first), (std::vector<std::string>{"Physical Index"}));

    char** fields = tbl_index_field_names(t, tbl_find_index(t, "alpha"));
    EXPECT_EQ(strings(fields), (std::vector<std::string>{"inv"}));
    // Two names are asked for after one, so the array may move. `fields` is not read after this
    // call.
    char** more = tbl_index_field_names(t, tbl_find_index(t, "beta"));  // grows
    EXPECT_EQ(strings(more), (std::vector<std::string>{"model", "qty"}));
}

TEST_F(TableOpenTest, OpenAndCloseWriteNothing) {
    make_item();
    const Bytes data = dir.read("ITEM.DB");
    const Bytes idx = dir.read("ITEM.IDX");
    // The count is taken before the open and compared after the close, so writes made earlier do
    // not matter.
    const auto writes = plat_call_count(PlatCall::write);
    Table* t = open("item");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(tbl_close(t), RES_OK);
    EXPECT_EQ(plat_call_count(PlatCall::write), writes);  // not even page 0 of the index file
    EXPECT_EQ(dir.read("ITEM.DB"), data);
    EXPECT_EQ(dir.read("ITEM.IDX"), idx);
}

TEST_F(TableOpenTest, ShutdownWithNothingOpenAndNoEngine) {
    // Shutdown succeeds with nothing started, and again when repeated, so callers need not track
    // whether the layer is running.
    EXPECT_EQ(tbl_shutdown(), RES_OK);
    EXPECT_EQ(tbl_error, TBL_ERR_NONE);
    EXPECT_EQ(tbl_shutdown(), RES_OK);
}

TEST_F(TableOpenTest, ShutdownClosesEveryTableAndStopsTheEngine) {
    make_item();
    make_item("OTHER");
    ASSERT_NE(open("item"), nullptr);
    ASSERT_NE(open("other"), nullptr);
    EXPECT_EQ(tbl_shutdown(), RES_OK);
    EXPECT_EQ(tbl_error, TBL_ERR_NONE);
    EXPECT_EQ(open_tables, nullptr);
    // A page size of 0 is how a stopped engine shows itself.
    EXPECT_EQ(bt_page_size(), 0);
    EXPECT_EQ(tree_handles, nullptr);
    EXPECT_EQ(catalog_buffer, nullptr);
    // The layer starts again on the next open.
    Table* t = open("item");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(bt_page_size(), 512);
}

TEST_F(TableOpenTest, StartRegistersTheExitHandler) {
    EXPECT_EQ(tbl_start(6, 256), RES_OK);
    EXPECT_EQ(tbl_error, TBL_ERR_NONE);
    EXPECT_EQ(bt_page_size(), 256);
    EXPECT_EQ(bt_buffer_count(), 6);
    // A second start is refused while the engine runs, even with other settings.
    EXPECT_EQ(tbl_start(5, 512), RES_FAIL);
    EXPECT_EQ(tbl_error, TBL_ERR_STARTED);

    make_item();
    IndexFile small;  // the engine's pages are 256 bytes now
    small.entry("alpha", 1, {"inv"});
    tablebuild::TreeShape shape;
    // The index file has to be built with the engine's page size, so this one replaces the index
    // file that `make_item` wrote.
    shape.page_size = 256;
    put_index("ITEM", small, shape);
    ASSERT_NE(open("item"), nullptr);
    EXPECT_EQ(catalog_buffer_size, 256);
    plat_test_run_exit_list();  // what a normal program end does
    EXPECT_EQ(open_tables, nullptr);
    EXPECT_EQ(bt_page_size(), 0);
    EXPECT_EQ(catalog_buffer, nullptr);
}

TEST_F(TableOpenTest, CatalogueBufferThatCannotBeMadeFailsTheOpen) {
    make_item();
    // The engine is started by hand so that its own allocations are over before the fault is set.
    // Otherwise the first allocation to fail would be one of the engine's.
    ASSERT_EQ(tbl_start(5, 256), RES_OK);
    plat_fault_set(PlatCall::alloc, 1, false);  // the open's first allocation: the catalogue buffer
    EXPECT_EQ(open("item"), nullptr);
    EXPECT_TRUE(plat_fault_fired());
    plat_fault_clear();
    EXPECT_EQ(tbl_error, TBL_ERR_NO_MEMORY);
    EXPECT_EQ(open_tables, nullptr);
    EXPECT_EQ(catalog_buffer, nullptr);
    EXPECT_EQ(catalog_buffer_size, 256);  // set from the engine before the allocation
}

TEST_F(TableOpenTest, FailedStartKeepsItsCode) {
    plat_fault_set(PlatCall::alloc, 1, true);
    EXPECT_EQ(tbl_start(5, 512), RES_FAIL);
    // The cause is a failed allocation, but a failure inside the engine's start is reported as
    // `TBL_ERR_ENGINE` and not as `TBL_ERR_NO_MEMORY`.
    EXPECT_EQ(tbl_error, TBL_ERR_ENGINE);
    plat_fault_clear();
    // The failed start leaves the engine stopped, so the open below can start it afresh with
    // 512-byte pages.
    EXPECT_EQ(bt_page_size(), 0);
    EXPECT_EQ(open("item"), nullptr);  // no data file; the open started the engine itself
    EXPECT_EQ(tbl_error, TBL_ERR_DATA_OPEN);
    EXPECT_EQ(bt_page_size(), 512);
}

// Every code the layer sets has words of its own; the numbers between them are unknown.
TEST(TableErrorText, EveryCodeHasItsWordsAndOtherNumbersAreUnknown) {
    const std::int16_t codes[] = {TBL_ERR_NONE,      TBL_ERR_NOT_OPEN,  TBL_ERR_NOT_INDEX,  TBL_ERR_ALREADY_OPEN,
                                  TBL_ERR_NO_RECORD, TBL_ERR_NO_MEMORY, TBL_ERR_DATA_IO,    TBL_ERR_NO_SUCH_INDEX,
                                  TBL_ERR_ENGINE,    TBL_ERR_DATA_OPEN, TBL_ERR_NO_CATALOG, TBL_ERR_BAD_NAME,
                                  TBL_ERR_STARTED,   TBL_ERR_JOURNAL};
    std::vector<std::string> seen;
    for (std::int16_t code : codes) {
        EXPECT_TRUE(tbl_error_known(code)) << code;
        const std::string words = tbl_error_text(code);
        EXPECT_NE(words, "an unknown error") << code;
        // Each text is looked for among those already seen, so two codes sharing the same words
        // would fail here.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), words), 0) << code;
        seen.push_back(words);
    }
    EXPECT_EQ(std::string(tbl_error_text(TBL_ERR_NO_MEMORY)), "out of memory");
    // Besides gaps between the codes, the list takes a negative number and the largest 16-bit
    // value, to show that the lookup holds outside the range of codes too.
    for (std::int16_t other : {-1, 6, 11, 13, 21, 24, 32767}) {
        EXPECT_FALSE(tbl_error_known(other)) << other;
        EXPECT_EQ(std::string(tbl_error_text(other)), "an unknown error") << other;
    }
}

}  // namespace
