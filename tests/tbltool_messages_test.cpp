// Messages of tbltool that lead somewhere: a mistyped subcommand or option answered with the
// nearest known one, an output that cannot be written named by its file, and code pages that
// cannot hold a table's text (EBCDIC, UTF-16, multi-byte) refused with the reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tbltool_support.h"
#include "tools/commands.h"
#include "tools/suggest.h"

namespace {

using namespace tbltool_support;
using report_fixture::write_text;

// Closes a refusal of the command line itself. A refused encoding ends with it from build but not
// from dump, so the tests add it case by case.
const char* const kUsage = "Run tbltool --help for usage.\n";

// Each pair runs in both orders, so the distance has to be symmetric. "fromat" to "format" is one
// swap of neighbours, where plain insert, delete and replace steps would need two; "reindex" to
// "index" is two deletions; an empty word costs the length of the other.
TEST(TbltoolSuggest, EditDistanceCountsSwapsAsOneAndIgnoresCase) {
    struct Case {
        const char* a;
        const char* b;
        std::size_t distance;
    };
    const Case cases[] = {
        {"dump", "dump", 0}, {"DUMP", "dump", 0},   {"dumb", "dump", 1},     {"fromat", "format", 1},
        {"dmp", "dump", 1},  {"", "abc", 3},        {"kitten", "sitting", 3}, {"stat", "tsat", 1},
        {"ab", "ba", 1},     {"abc", "", 3},        {"check", "chekc", 1},   {"reindex", "index", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(tbltool::edit_distance(c.a, c.b), c.distance);
        EXPECT_EQ(tbltool::edit_distance(c.b, c.a), c.distance);
    }
}

// Two ways lead to a suggestion: few edits, or being the start of exactly one known name. "--sc"
// starts both --schema and --schema-out and gets nothing, yet "--schem", which also starts both,
// is answered because it is one edit from --schema. "--o" starts --output alone, but one letter
// after the dashes is too little.
TEST(TbltoolSuggest, NearestNamesOnlyWhenNearEnough) {
    const std::vector<std::string> commands = {"build", "dump", "check", "stat", "reindex", "schema"};
    const std::vector<std::string> options = {"--format", "--output", "--schema", "--schema-out", "--salvage"};
    struct Case {
        const char* word;
        const std::vector<std::string>* known;
        std::vector<std::string> nearest;
    };
    const Case cases[] = {
        {"dumb", &commands, {"dump"}},
        {"chek", &commands, {"check"}},
        {"shcema", &commands, {"schema"}},
        {"Build", &commands, {"build"}},
        {"stats", &commands, {"stat"}},
        {"xyz", &commands, {}},
        {"d", &commands, {}},        // one letter: too little to go on
        {"st", &commands, {"stat"}},  // the start of one name only
        {"re", &commands, {"reindex"}},
        {"--fromat", &options, {"--format"}},
        {"--ouptut", &options, {"--output"}},
        {"--out", &options, {"--output"}},
        {"--sc", &options, {}},  // the start of two names
        {"--schem", &options, {"--schema"}},
        {"--o", &options, {}},
        {"--verbose", &options, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(tbltool::nearest_names(c.word, *c.known), c.nearest);
    }
}

// Gives each test a scratch folder holding a built table t. The tool runs with that folder as its
// working directory, so bare file names in the arguments resolve there.
class TbltoolMessages : public ::testing::Test {
protected:
    void SetUp() override {
        write_text(dir / "t.schema", "field A text\nfield N short\nindex by_a 1 A\n");
        std::string csv = "A,N\n";
        // Enough rows that a dump passes stdio's buffer before it ends.
        for (int i = 0; i < 3000; ++i) csv += "row number " + std::to_string(i) + "," + std::to_string(i % 1000) + "\n";
        write_text(dir / "t.csv", csv);
        const RunResult r = tool({"build", "t", "--csv", "t.csv", "--schema", "t.schema", "-q"}, dir.path());
        // A fatal failure here makes gtest skip the test body, so no test goes on without its
        // table.
        ASSERT_TRUE(r.exited && r.status == 0) << r;
    }
    testing_support::ScratchDir dir;
};

TEST_F(TbltoolMessages, AMistypedSubcommandOrOptionIsAnsweredWithTheNearestOne) {
    struct Case {
        std::vector<std::string> args;
        std::string said;  // the first line, after "tbltool: "
    };
    // "--fromat=csv" is reported without its value. With nothing near, an unknown subcommand gets
    // the list of subcommands, an unknown option just the plain statement.
    const Case cases[] = {
        {{"dumb", "t"}, "\"dumb\" is not a subcommand of tbltool: did you mean dump?"},
        {{"chekc", "t"}, "\"chekc\" is not a subcommand of tbltool: did you mean check?"},
        {{"DUMP", "t"}, "\"DUMP\" is not a subcommand of tbltool: did you mean dump?"},
        {{"frobnicate", "t"},
         "\"frobnicate\" is not a subcommand of tbltool (build, dump, check, stat, reindex, schema, sql, insert and compact)"},
        {{"dump", "t", "--fromat", "csv"}, "--fromat is not an option of tbltool dump: did you mean --format?"},
        {{"dump", "--fromat=csv", "t"}, "--fromat is not an option of tbltool dump: did you mean --format?"},
        {{"dump", "t", "--out", "x.csv"}, "--out is not an option of tbltool dump: did you mean --output?"},
        {{"dump", "t", "--format", "csv", "--bmo"}, "--bmo is not an option of tbltool dump: did you mean --bom?"},
        {{"check", "t", "--fromat", "csv"}, "--fromat is not an option of tbltool check: did you mean --format?"},
        {{"build", "t", "--csv", "t.csv", "--schema", "t.schema", "--froce"},
         "--froce is not an option of tbltool build: did you mean --force?"},
        {{"dump", "t", "--verbose"}, "--verbose is not an option of tbltool dump"},
        {{"--verison"}, "--verison is not an option of tbltool: did you mean --version?"},
        // What is not a mistyped name keeps CLI11's words.
        {{}, "A subcommand is required"},
        {{"dump"}, "NAME is required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        const RunResult r = tool(c.args, dir.path());
        EXPECT_TRUE(r.exited && r.status == 2) << r;
        EXPECT_EQ(r.out, "");
        // Taking one past the newline keeps it in the comparison. With no newline at all, npos + 1
        // wraps to 0 and the text compared is empty, so the check fails.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "tbltool: " + c.said + "\n") << r.err;
        EXPECT_TRUE(r.err.ends_with(kUsage)) << r.err;
    }
    // A value that looks like a mistyped name is a value: the output file "dumb" is written.
    const RunResult r = tool({"dump", "t", "--output", "dumb"}, dir.path());
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    EXPECT_TRUE(fs::exists(dir / "dumb"));
}

TEST_F(TbltoolMessages, AnOutputThatCannotBeWrittenIsNamed) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // Writes to /dev/full fail with ENOSPC. The reason comes from strerror, so the expected text
    // follows the host's C library instead of a fixed wording.
    const std::string full = "tbltool: /dev/full: cannot write: " + std::string(std::strerror(ENOSPC)) + "\n";
    const Case cases[] = {
        {{"dump", "t", "--output", "/dev/full"}, full},
        {{"dump", "t", "--format", "jsonl", "--output", "/dev/full"}, full},
        {{"dump", "t", "--format", "sqlite", "--output", "/dev/full"}, full},
        {{"dump", "t", "--format", "csv", "--output", "/dev/full", "--index", "by_a"}, full},
        {{"dump", "t", "--schema-out", "/dev/full"}, full},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[c.args.size() - 1] + " " + c.args[2]);
        const RunResult r = tool(c.args, dir.path());
        EXPECT_TRUE(r.exited && r.status == 1) << r;
        // Standard error holds this one line and no usage hint: the command line was right, so the
        // status is 1 where a usage error gives 2.
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(TbltoolMessages, OnlySingleByteCodePagesThatKeepAsciiAreTaken) {
    // The é, C3 A9 in UTF-8, exists in each code page taken below, so those builds can store it.
    write_text(dir / "e.csv", "A,N\ncaf\xC3\xA9,1\n");
    const std::string tail =
        "; a table's text takes a single-byte code page that keeps ASCII, as the DOS code pages do (437, 850, 852, "
        "857, 860, 863, 865, 866 ...)\n";
    struct Case {
        const char* encoding;
        std::string refusal;  // "" when taken
    };
    // The refusal names the byte that fails. EBCDIC has its space at 0x40, so 0x20 fails already;
    // a lone byte is half a UTF-16 unit; UTF-8 keeps ASCII and fails at 0xC2, the lowest byte that
    // starts a longer sequence; Shift_JIS has the yen sign at 0x5C. ISO-8859-1 has to stay the
    // last one taken, because the dump after the loop reads E.DB with it.
    const Case cases[] = {
        {"437", ""},
        {"850", ""},
        {"CP850", ""},
        {"ISO-8859-1", ""},
        {"CP037", "it does not keep ASCII as it is (byte 0x20 is not \" \" in it)"},
        {"IBM500", "it does not keep ASCII as it is (byte 0x20 is not \" \" in it)"},
        {"UTF-16", "it is not a single-byte code page (byte 0x20 is not a character by itself)"},
        {"UTF-8", "it is not a single-byte code page (byte 0xC2 is not a character by itself)"},
        {"SHIFT_JIS", "it does not keep ASCII as it is (byte 0x5C is not \"\\\" in it)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoding);
        const RunResult built = tool(
            {"build", "e", "--csv", "e.csv", "--schema", "t.schema", "--encoding", c.encoding, "--force", "-q"},
            dir.path());
        // Table t holds ASCII text alone, so it reads the same under each code page that keeps
        // ASCII, whichever one it was built with.
        const RunResult dumped = tool({"dump", "t", "--encoding", c.encoding, "--output", "out.csv"}, dir.path());
        if (c.refusal.empty()) {
            EXPECT_TRUE(built.exited && built.status == 0) << built;
            EXPECT_TRUE(dumped.exited && dumped.status == 0) << dumped;
            continue;
        }
        const std::string said = "tbltool: encoding \"" + std::string(c.encoding) + "\" cannot be used: " + c.refusal + tail;
        EXPECT_TRUE(built.exited && built.status == 2) << built;
        EXPECT_EQ(built.err, said + kUsage);
        EXPECT_TRUE(dumped.exited && dumped.status == 2) << dumped;
        EXPECT_EQ(dumped.err, said);
    }
    // Nothing was built under a refused code page: E.DB holds the last one taken.
    const RunResult r = tool({"dump", "e", "--schema", "t.schema", "--encoding", "ISO-8859-1"}, dir.path());
    // In ISO-8859-1 the é is byte E9, in 437 and 850 it is 82, so it comes back right only if the
    // ISO-8859-1 build was the last to write. The output is UTF-8 again, with CRLF line ends where
    // the input had LF.
    EXPECT_EQ(r.out, "A,N\r\ncaf\xC3\xA9,1\r\n");
}

}  // namespace
