// End-to-end tests of code pages through the built tool: `build --encoding` stores UTF-8 text in
// a DOS code page and refuses what the code page cannot hold with its place; `dump --encoding`
// gives it back; `dump --bom` starts a CSV with a byte-order mark that `build` reads past.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tbltool_support.h"

namespace {

using namespace tbltool_support;
using report_fixture::write_text;

// The names are UTF-8 spelled out byte by byte, C3 A9 being é, so the source file's own encoding
// plays no part. The schema stays UTF-8 in every test, even where the table is stored in a code
// page.
const char* const kSchema =
    "field NAME text\nfield \"CAF\xC3\xA9\" text\nfield N short\nindex \"pr\xC3\xA9nom\" 1 NAME\n";

class TbltoolEncoding : public ::testing::Test {
protected:
    void SetUp() override { write_text(dir / "t.schema", kSchema); }
    // Rewrites in.csv on each call, so the CSV of the latest call is the one later commands in the
    // test find. File names are relative because the tool is given the scratch directory as its
    // second argument.
    RunResult build(const std::string& csv, const std::string& encoding, const std::string& name = "t") {
        write_text(dir / "in.csv", csv);
        std::vector<std::string> args{"build", name, "--csv", "in.csv", "--schema", "t.schema", "-q", "--force"};
        // An empty encoding leaves the option out altogether, which is how a test asks for the
        // bytes to be stored untouched.
        if (!encoding.empty()) args.insert(args.end(), {"--encoding", encoding});
        return tool(args, dir.path());
    }
    testing_support::ScratchDir dir;
};

TEST_F(TbltoolEncoding, BuildStoresTextInTheCodePageAndRefusesWhatItLacks) {
    struct Case {
        const char* what;
        std::string encoding;
        std::string csv;
        std::string stored_name;  // the first record's NAME as stored; "" when refused
        std::string message;      // when refused
    };
    const std::string header = "NAME,CAF\xC3\xA9,N\n";
    const Case cases[] = {
        {"ASCII only", "437", header + "plain,x,1\n", "plain", ""},
        {"letters of code page 437", "437", header + "Zo\xC3\xAB \xC2\xBD,\xC3\xBC,1\n", "Zo\x89 \xAB", ""},
        {"by iconv's name", "CP437", header + "Zo\xC3\xAB,x,1\n", "Zo\x89", ""},
        {"code page 850", "850", header + "\xC3\x98ystein,x,1\n", "\x9Dystein", ""},
        {"no encoding: the bytes as they are", "", header + "Zo\xC3\xAB,x,1\n", "Zo\xC3\xAB", ""},
        {"a character code page 437 lacks", "437",
         header + "ok,x,1\nfine,\xE2\x82\xAC"
                  "uro,2\n",
         "", "in.csv:3: CAF\xC3\xA9 (column 2): character 1, \"\xE2\x82\xAC\" (U+20AC), is not in code page 437"},
        {"its place in the value", "437", header + "abc\xC5\x93,x,1\n", "",
         "in.csv:2: NAME (column 1): character 4, \"\xC5\x93\" (U+0153), is not in code page 437"},
        {"bytes that are not UTF-8", "850", header + "Zo\xFF,x,1\n", "",
         "in.csv:2: NAME (column 1): byte 3 is not UTF-8"},
        {"a record after a line break in a field", "437", header + "\"two\nlines\",x,1\n\xE2\x82\xAC,y,2\n", "",
         "in.csv:4: NAME (column 1): character 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r = build(c.csv, c.encoding);
        if (c.stored_name.empty()) {
            EXPECT_TRUE(r.exited && r.status == 1) << r;
            // Compares only the start of the message, so a row may give just the part it cares
            // about, as the last one does by stopping after "character 1".
            EXPECT_EQ(r.err.rfind("tbltool: " + c.message, 0), 0u) << r.err;
            EXPECT_FALSE(fs::exists(dir / "T.DB"));
            continue;
        }
        ASSERT_TRUE(r.exited && r.status == 0) << r;
        const Bytes data = read_bytes(dir / "T.DB");
        // Built from iterators rather than from a pointer, so the NULs inside the file are kept
        // and can be searched for.
        const std::string bytes(data.begin(), data.end());
        // The length argument matters: without it "\0" would make an empty string. With a NUL
        // required on both sides, a longer or differently encoded value that merely contains the
        // expected bytes does not match.
        EXPECT_NE(bytes.find(std::string("\0", 1) + c.stored_name + std::string("\0", 1)), std::string::npos) << bytes;
        // The field name is stored in the code page too ("CAFé" as 0x82 in both code pages).
        if (!c.encoding.empty()) {
            // The 5 counts C, A, F, 0x82 and the closing NUL.
            EXPECT_NE(bytes.find(std::string("CAF\x82\0", 5)), std::string::npos);
        }
        // A refused build must leave no T.DB, so each successful case clears its files before the
        // next one looks.
        fs::remove(dir / "T.DB");
        fs::remove(dir / "T.IDX");
    }
}

TEST_F(TbltoolEncoding, DumpWithTheCodePageBuildsTheSameTableAgain) {
    ASSERT_EQ(build("NAME,CAF\xC3\xA9,N\nZo\xC3\xAB,\xC3\xBC,1\n\xC3\x85se,\xC3\xA9,2\n", "437").status, 0);
    for (const bool bom : {false, true}) {
        SCOPED_TRACE(bom ? "with a byte-order mark" : "without");
        std::vector<std::string> args{"dump", "t", "--schema", "t.schema", "--encoding", "437", "--output", "out.csv"};
        if (bom) args.push_back("--bom");
        RunResult r = tool(args, dir.path());
        ASSERT_TRUE(r.exited && r.status == 0) << r;
        const std::string text = report_fixture::read_text(dir / "out.csv");
        // The dump ends its lines with CR LF although the CSV that was built had bare LF, so the
        // two texts differ while the tables made from them must not.
        const std::string body = "NAME,CAF\xC3\xA9,N\r\nZo\xC3\xAB,\xC3\xBC,1\r\n\xC3\x85se,\xC3\xA9,2\r\n";
        EXPECT_EQ(text, bom ? "\xEF\xBB\xBF" + body : body);
        // The second round replaces the tables of the first, hence --force. If the mark were taken
        // as text, it would become part of the first column's name, NAME.
        r = tool({"build", "again", "--csv", "out.csv", "--schema", "t.schema", "--encoding", "437", "-q", "--force"},
                 dir.path());
        ASSERT_TRUE(r.exited && r.status == 0) << r;
        EXPECT_EQ(read_bytes(dir / "AGAIN.DB"), read_bytes(dir / "T.DB"));
        EXPECT_EQ(read_bytes(dir / "AGAIN.IDX"), read_bytes(dir / "T.IDX"));
    }
}

TEST_F(TbltoolEncoding, BadEncodingsAndBomElsewhereAreUsageErrors) {
    // Leaves a valid table t and an in.csv behind, so the commands below have their inputs and can
    // be refused for their options alone.
    ASSERT_EQ(build("NAME,CAF\xC3\xA9,N\nx,y,1\n", "").status, 0);
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"build", "u", "--csv", "in.csv", "--schema", "t.schema", "--encoding", "klingon"},
         "tbltool: unknown encoding \"klingon\" (try 437 or 850)\n"},
        {{"dump", "t", "--encoding", "klingon"}, "tbltool: unknown encoding \"klingon\" (try 437 or 850)\n"},
        {{"dump", "t", "--bom", "--format", "jsonl"}, "tbltool: --bom is for --format csv\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        const RunResult r = tool(c.args, dir.path());
        // Status 2 sets a wrong command line apart from text the code page lacks, which ends with
        // 1.
        EXPECT_TRUE(r.exited && r.status == 2) << r;
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
        EXPECT_FALSE(fs::exists(dir / "U.DB"));
    }
}

}  // namespace
