// End-to-end, on the example tables: damage that leaves the record count alone is not printed in
// silence. A key that names another live record, a block of the data file copied over another, a
// length word lowered by 2, a last NUL replaced by a letter: the report stops at that record and
// says why, and so does tbltool dump --index. A record that holds one more string than the table
// has fields is sound and prints as the others.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "report_fixture.h"
#include "table_fixture.h"
#include "tbltool_support.h"

namespace {

using namespace report_fixture;
using tbltool_support::Bytes;
using tbltool_support::read_bytes;
using tbltool_support::tool;
using tbltool_support::write_bytes;

class KeyCheckReports : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string src = DOSDB_SOURCE_DIR;
        for (const char* t : {"item", "account"}) {
            const RunResult b = tool({"build", t, "--csv", src + "/examples/" + t + ".csv", "--schema",
                                      src + "/examples/" + t + ".schema"},
                                     dir.path());
            ASSERT_TRUE(b.exited && b.status == 0) << b;
        }
        item_db = read_bytes(dir / "ITEM.DB");
        account_db = read_bytes(dir / "ACCOUNT.DB");
        sound_salesjnl = run({program_path("salesjnl")}, dir.path());
        sound_checkreg = run({program_path("checkreg")}, dir.path());
        ASSERT_EQ(sound_salesjnl.err, "");
        ASSERT_EQ(sound_checkreg.err, "");
    }
    // The record at `position` of a data file's bytes: its fields.
    static std::vector<std::string> fields_at(const Bytes& b, std::uint32_t position) {
        const std::int16_t n = load_i16(&b[position]);
        std::vector<std::string> out;
        std::string f;
        for (std::int16_t i = 0; i < n; ++i) {
            const char c = static_cast<char>(b[position + 2 + static_cast<std::uint32_t>(i)]);
            if (c == '\0') {
                out.push_back(f);
                f.clear();
            } else {
                f += c;
            }
        }
        return out;
    }
    testing_support::ScratchDir dir;
    Bytes item_db, account_db;
    RunResult sound_salesjnl, sound_checkreg;
};

TEST_F(KeyCheckReports, AKeyThatNamesAnotherLiveRecordStopsTheWalk) {
    // The first slot of the second leaf of invoice_num made to name a record of another invoice.
    const tbltool_support::IndexFile good = tbltool_support::read_index(dir / "ITEM.IDX");
    const std::uint32_t leaf = good.leaves().at(1);
    const std::size_t slot = good.slot(leaf, 0);
    ASSERT_EQ(good.first_key_byte(leaf, 0), 0x01);
    const auto named = static_cast<std::uint32_t>(tbltool_support::get32(good.b, slot + 4));
    const std::vector<std::uint32_t> positions = record_positions(item_db);
    std::uint32_t other = 0;
    for (std::uint32_t p : positions) {
        if (fields_at(item_db, p).at(1) != fields_at(item_db, named).at(1)) other = p;
    }
    ASSERT_NE(other, 0u);
    Bytes b = good.b;
    tbltool_support::put32(b, slot + 4, other);  // 4 bytes changed
    write_bytes(dir / "ITEM.IDX", b);

    const std::string words = "the index invoice_num names position " + std::to_string(other) + " for key " +
                              fields_at(item_db, named).at(1) + ", but the record there has key " +
                              fields_at(item_db, other).at(1) +
                              ": the index file does not match the data file (run tbltool check ITEM)";
    const RunResult r = run({program_path("salesjnl")}, dir.path());
    EXPECT_NE(r.err.find("salesjnl: stopped at record "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" of table item (C:\\ITEM.DB): " + words + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("TOTAL SALES:  32235.91"), std::string::npos);

    const RunResult d = tool({"dump", "item", "--index", "invoice_num"}, dir.path());
    EXPECT_TRUE(d.exited && d.status == 1) << d;
    EXPECT_NE(d.err.find(words), std::string::npos) << d.err;
}

TEST_F(KeyCheckReports, DamagedBodiesAreSaid) {
    const std::vector<std::uint32_t> item_at = record_positions(item_db);
    const std::vector<std::uint32_t> account_at = record_positions(account_db);
    const std::uint32_t first = item_at.front();
    struct Case {
        const char* label;
        const char* program;
        bool account;
        std::function<void(Bytes&)> damage;
        std::string said;  // a part of what standard error says
    };
    const auto copy_block = [](Bytes& b, std::size_t from, std::size_t to) {
        std::copy_n(Bytes(b).begin() + static_cast<std::ptrdiff_t>(from), 64, b.begin() + static_cast<std::ptrdiff_t>(to));
    };
    // A record of the account table whose length word is lowered by 2: its body loses its last
    // byte and the NUL before it, and would print its last field cut.
    const std::uint32_t travel = account_at.at(5);
    const Case cases[] = {
        {"a 64-byte block copied over another", "salesjnl", false,
         [&](Bytes& b) { copy_block(b, first + 3 * 64, first + 10 * 64); }, "(run tbltool check ITEM)"},
        {"a 64-byte block copied back", "salesjnl", false,
         [&](Bytes& b) { copy_block(b, first + 20 * 64, first + 5 * 64); }, "(run tbltool check ITEM)"},
        {"a length word lowered by 2", "checkreg", true,
         [&](Bytes& b) { store_i16(&b[travel], static_cast<std::int16_t>(load_i16(&b[travel]) - 2)); },
         "the record at position " + std::to_string(travel) + " does not end in a NUL"},
        {"the last NUL replaced by a letter", "salesjnl", false,
         [&](Bytes& b) { b[item_at[7] + 2 + static_cast<std::uint32_t>(load_i16(&b[item_at[7]])) - 1] = 'A'; },
         "the record at position " + std::to_string(item_at[7]) + " does not end in a NUL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes b = c.account ? account_db : item_db;
        c.damage(b);
        write_bytes(dir / (c.account ? "ACCOUNT.DB" : "ITEM.DB"), b);
        const RunResult r = run({program_path(c.program)}, dir.path());
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_NE(r.out, (c.account ? sound_checkreg : sound_salesjnl).out);  // it stopped early
        write_bytes(dir / "ITEM.DB", item_db);
        write_bytes(dir / "ACCOUNT.DB", account_db);
    }
}

TEST_F(KeyCheckReports, ARecordWithOneMoreStringPrints) {
    // The last record of the file gets one more non-empty string; no record moves.
    const std::uint32_t last = record_positions(item_db).back();
    Bytes b = item_db;
    const std::string extra = "one more";
    b.insert(b.end(), extra.begin(), extra.end());
    b.push_back(0);
    store_i16(&b[last], static_cast<std::int16_t>(load_i16(&b[last]) + static_cast<int>(extra.size()) + 1));
    write_bytes(dir / "ITEM.DB", b);
    const RunResult r = run({program_path("salesjnl")}, dir.path());
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, sound_salesjnl.out);
}

// The root of ITEM.IDX set to a leaf in the middle of its chain, the check word made right: the
// report's first search fails and says so, instead of printing an empty journal.
TEST_F(KeyCheckReports, ARootSetToALeafIsSaid) {
    tbltool_support::IndexFile f = tbltool_support::read_index(dir / "ITEM.IDX");
    const std::vector<std::uint32_t> leaves = f.leaves();
    ASSERT_GE(leaves.size(), 3u);
    store_u32(&f.b[2], leaves[1]);
    fix_check_word(f.b);
    write_bytes(dir / "ITEM.IDX", f.b);
    const RunResult r = run({program_path("salesjnl")}, dir.path());
    EXPECT_EQ(r.err,
              "salesjnl: cannot read the first record of table item (C:\\ITEM.DB): the index engine failed: a page "
              "could not be read, or names no page of a sound tree (while searching a tree whose root does not lead "
              "to the first and the last leaf of its chain)\n");
    const RunResult d = tool({"dump", "item", "--index", "invoice_num"}, dir.path());
    EXPECT_TRUE(d.exited && d.status == 1) << d;
    EXPECT_NE(d.err.find("whose root does not lead to the first and the last leaf"), std::string::npos) << d.err;
}

// A table whose index keys are laid out in no way the readers know: read unchecked, never
// refused, and check and stat say that its records are not checked against their keys.
TEST(KeyCheckTools, AnIndexReadUncheckedIsSaid) {
    testing_support::ScratchDir d;
    table_fixture::DataFile data({"NAME", "QTY"});
    table_fixture::IndexFile index;
    index.entry("by_name", 1, {"NAME"});
    for (int i = 0; i < 6; ++i) {
        const std::string name = "name " + std::to_string(i);
        index.key(0x01, std::string(name.rbegin(), name.rend()) + "#", data.add({name, "x"}));
    }
    write_bytes(d / "PARTS.DB", data.bytes());
    ASSERT_EQ(index.write(d / "PARTS.IDX"), "");
    const RunResult c = tool({"check", "parts"}, d.path());
    EXPECT_NE(c.out.find("parts: note: index by_name: no key layout the readers know"),
              std::string::npos)
        << c;
    const RunResult s = tool({"stat", "parts"}, d.path());
    EXPECT_NE(s.out.find("by_name: tag 1, 6 keys, fields NAME; no key layout the readers know"),
              std::string::npos)
        << s;
    const RunResult w = tool({"dump", "parts", "--index", "by_name"}, d.path());
    EXPECT_TRUE(w.exited && w.status == 0) << w;
    EXPECT_EQ(std::count(w.out.begin(), w.out.end(), '\n'), 7);  // the header and every record
}

}  // namespace
