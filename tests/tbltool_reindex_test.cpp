// Tests of `tbltool reindex`: a damaged or missing index file is made anew from the data file, the
// same file build makes, and the reports then run as on the undamaged table; the data file is never
// written; a damaged data file or a schema of another table is refused and the old index kept, and
// so is an index file that would name fewer records than the old one, or hold no index, unless
// asked for.
#include <gtest/gtest.h>

#include <functional>

#include "tbltool_support.h"

namespace {

using namespace tbltool_support;
using report_fixture::run_report;
using report_fixture::write_text;

// Builds the example item table in a scratch folder of its own for each test and keeps the index
// bytes and the salesjnl report as the reference for what a repair must give back. The tests then
// damage a file, run `reindex`, and compare bytes, messages and exit status with that reference.
// Snapshots from file_states, taken after the damage and before the command, show which files a
// run changed. Googletest makes a new fixture object per test, so damage never passes from one
// test to another, though it can pass between rounds of a loop inside one.
class TbltoolReindex : public ::testing::Test {
protected:
    // The ASSERTs matter here: a fatal failure in SetUp makes googletest skip the test body, so no
    // test compares against an empty reference.
    void SetUp() override {
        const std::string src = std::string(DOSDB_SOURCE_DIR) + "/examples/item";
        schema = src + ".schema";
        const RunResult r = tool({"build", "item", "--csv", src + ".csv", "--schema", schema}, dir.path());
        ASSERT_EQ(r.status, 0) << r;
        built_index = read_bytes(dir / "ITEM.IDX");
        report = run_report("salesjnl", dir.path());
        ASSERT_EQ(report.err, "");
    }
    testing_support::ScratchDir dir;
    std::string schema;
    Bytes built_index;
    RunResult report;
};

TEST_F(TbltoolReindex, ADamagedOrMissingIndexIsMendedAndTheReportRunsAgain) {
    struct Damage {
        const char* what;
        // A plain function pointer is enough because these lambdas capture nothing; the path comes
        // in as the argument.
        void (*make)(const fs::path& idx);
    };
    // The rounds share one folder and nothing restores the index between them: each starts from
    // the file the round before repaired. A repair that fails its byte comparison therefore also
    // spoils the later rounds.
    for (const Damage& d : {
             Damage{"flipped check word",
                    [](const fs::path& p) {
                        Bytes b = read_bytes(p);
                        b[24] ^= 1;
                        write_bytes(p, b);
                    }},
             Damage{"zeroed leaf",
                    [](const fs::path& p) {
                        IndexFile f = read_index(p);
                        const std::uint32_t leaf = f.leaf_of_tag(1);
                        // Clears exactly one page, from base(leaf) for page_size() bytes, so the
                        // file keeps its length and only its content is wrong.
                        std::fill(f.b.begin() + static_cast<long>(f.base(leaf)),
                                  f.b.begin() + static_cast<long>(f.base(leaf) + f.page_size()), 0);
                        write_bytes(p, f.b);
                    }},
             Damage{"truncated", [](const fs::path& p) { fs::resize_file(p, 600); }},
             Damage{"missing", [](const fs::path& p) { fs::remove(p); }},
         }) {
        SCOPED_TRACE(d.what);
        d.make(dir / "ITEM.IDX");
        // Proves that the damage is noticed at all; without this a reindex that did nothing could
        // look like a repair.
        EXPECT_NE(tool({"check", "item"}, dir.path()).status, 0);
        const FileState data_before = file_states(dir.path())["ITEM.DB"];
        const RunResult r = tool({"reindex", "item", "--schema", schema}, dir.path());
        ASSERT_EQ(r.status, 0) << r;
        // The count of records the old file named is said too, where there was an old file.
        const std::string first = "ITEM.IDX: 2 indexes, 80 keys for 40 records, page size 512\n";
        // The 80 keys are 2 indexes times 40 records. Only the start is compared, since a second
        // line may follow.
        EXPECT_EQ(r.out.substr(0, first.size()), first) << r.out;
        if (std::string(d.what) == "missing") {
            EXPECT_EQ(r.out, first);
        } else {
            // The search begins where the first line ends and must match at that very place, so
            // nothing may stand between the two lines.
            EXPECT_EQ(r.out.find("ITEM.IDX: the old index file named ", first.size()), first.size()) << r.out;
        }
        EXPECT_EQ(file_states(dir.path())["ITEM.DB"], data_before) << "the data file was written";
        EXPECT_EQ(read_bytes(dir / "ITEM.IDX"), built_index);
        EXPECT_EQ(tool({"check", "item", "--schema", schema}, dir.path()).status, 0);
        const RunResult again = run_report("salesjnl", dir.path());
        EXPECT_EQ(again.out, report.out);
        EXPECT_EQ(again.err, "");
        EXPECT_EQ(fs::directory_iterator(dir.path())->path().filename().string().find(".tmp-"), std::string::npos);
    }
}

// Uses a table and a folder of its own instead of the fixture's. Equal bytes after a reindex
// without --page-size show that the size was taken over from the damaged file; the second run
// shows that the option overrides it.
TEST_F(TbltoolReindex, ThePageSizeOfTheOldIndexIsKept) {
    testing_support::ScratchDir d;
    build_parts(d.path(), 200, 128);
    const Bytes built = read_bytes(d / "PARTS.IDX");
    write_text(d / "parts.schema", kPartsSchema);
    Bytes damaged = built;
    damaged[200] ^= 0xFF;
    write_bytes(d / "PARTS.IDX", damaged);
    const RunResult r = tool({"reindex", "parts", "--schema", (d / "parts.schema").string()}, d.path());
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(read_bytes(d / "PARTS.IDX"), built);
    const RunResult bigger =
        tool({"reindex", "parts", "--schema", (d / "parts.schema").string(), "--page-size", "512"}, d.path());
    ASSERT_EQ(bigger.status, 0) << bigger;
    EXPECT_EQ(read_bytes(d / "PARTS.IDX").size() % 512, 0u);
    EXPECT_EQ(tool({"check", "parts"}, d.path()).status, 0);
}

TEST_F(TbltoolReindex, ADamagedDataFileOrAnotherTablesSchemaIsRefusedAndNothingChanges) {
    // Its two field names also occur in the item table, which has nine fields, so the refusal
    // rests on the field count. The file is written before the snapshot, or the comparison would
    // report it as a change.
    write_text(dir / "other.schema", "field DATE text\nfield INVOICE text\nindex x 1 DATE\n");
    const auto before = file_states(dir.path());
    const RunResult other = tool({"reindex", "item", "--schema", (dir / "other.schema").string()}, dir.path());
    EXPECT_EQ(other.status, 1);
    EXPECT_NE(other.err.find("does not describe ITEM.DB: the schema has 2 fields"), std::string::npos) << other.err;
    EXPECT_EQ(file_states(dir.path()), before);

    Bytes data = read_bytes(dir / "ITEM.DB");
    // Cuts into the last record, unlike the cut at a record boundary in the next test, which
    // leaves whole records and is refused for the loss instead.
    data.resize(data.size() - 3);
    write_bytes(dir / "ITEM.DB", data);
    // A new snapshot is needed because the test itself has just changed ITEM.DB.
    const auto damaged = file_states(dir.path());
    const RunResult r = tool({"reindex", "item", "--schema", schema}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("ITEM.DB: offset "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the index file is left as it was"), std::string::npos) << r.err;
    EXPECT_EQ(file_states(dir.path()), damaged);
    // Status 2 marks a wrong command line, apart from the 1 of a refused table.
    EXPECT_EQ(tool({"reindex", "item"}, dir.path()).status, 2) << "--schema is required";
}

TEST_F(TbltoolReindex, AnIndexThatWouldLoseRecordsOrHoldNoIndexIsMadeOnlyWhenAskedFor) {
    const Bytes data = read_bytes(dir / "ITEM.DB");
    const std::vector<std::uint32_t> positions = report_fixture::record_positions(data);
    write_text(dir / "fields.schema", "field DATE text\nfield INVOICE text\nfield MODEL text\nfield CUSTOMER text\n"
                                      "field PRICE double\nfield QUANTITY short\nfield EXTENSION double\n"
                                      "field TAX double\nfield TOTAL double\n");
    struct Case {
        const char* what;
        // std::function is needed here, as these lambdas capture the test's locals by reference.
        std::function<void()> damage;
        std::string schema_file;
        std::string refusal;  // part of stderr without the option
        // Serves twice: the refusal must name this option, and the second run passes it.
        std::string option;
        std::string made;  // part of stdout with it
    };
    const std::vector<Case> cases = {
        {"a live record's length word negated while its keys remain",
         [&] {
             // The distance between two record starts, less the 2 bytes of the length word, is the
             // record's length. Starts at 100 and 180 would give 78, written as -78. The record
             // then no longer counts as live, leaving 39 of 40.
             const std::uint32_t at = positions[5];
             report_fixture::set_length_word(dir / "ITEM.DB", at,
                                             static_cast<std::int16_t>(-(positions[6] - positions[5] - 2)));
         },
         schema, "ITEM.IDX names 40 records, the new index file would name the 39 live ones of ITEM.DB: 1 record",
         "--allow-loss", "ITEM.IDX: the old index file named 40 records, 1 more than the new one (--allow-loss)"},
        {"the data file cut at a record boundary",
         [&] { fs::resize_file(dir / "ITEM.DB", 1986); }, schema,
         "ITEM.IDX names 40 records, the new index file would name the 25 live ones of ITEM.DB: 15 records",
         "--allow-loss", "named 40 records, 15 more than the new one"},
        {"a schema with fields and no index line", [] {}, (dir / "fields.schema").string(),
         "fields.schema has no index line", "--no-indexes", "ITEM.IDX: 0 indexes, 0 keys for 40 records"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both files are put back, since the damage changes the data file and the accepted run at
        // the end of each round replaces the index.
        write_bytes(dir / "ITEM.DB", data);
        write_bytes(dir / "ITEM.IDX", built_index);
        c.damage();
        const auto before = file_states(dir.path());
        const RunResult refused = tool({"reindex", "item", "--schema", c.schema_file}, dir.path());
        EXPECT_EQ(refused.status, 1) << refused;
        EXPECT_NE(refused.err.find(c.refusal), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find(c.option), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find("the index file is left as it was"), std::string::npos) << refused.err;
        EXPECT_EQ(file_states(dir.path()), before);
        // Runs on the same damaged files, which the refusal has just been shown to leave alone, so
        // the option is the only difference between the two runs.
        const RunResult made = tool({"reindex", "item", "--schema", c.schema_file, c.option}, dir.path());
        EXPECT_EQ(made.status, 0) << made;
        EXPECT_NE(made.out.find(c.made), std::string::npos) << made.out;
    }
}

}  // namespace
