// The extension as users load it: the sqlite3 shell's `.load` and Python's sqlite3 module
// (Debian's /usr/bin/python3) with `load_extension`, against the shell and Python on the table's
// SQLite export. The same queries must print the same; writes are refused; a damaged table ends
// the query with an error naming it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "report_fixture.h"
#include "tbltool_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using report_fixture::RunResult;

const char* const kShell = "/usr/bin/sqlite3";
const char* const kPython = "/usr/bin/python3";

std::string extension_path() { return std::string(DOSDB_BINARY_DIR) + "/sqlite/dosdb_sqlite"; }

// The command line of a program that loads the extension: in a sanitizer build, run through env
// with the sanitizers' runtimes first (the programs are not built with them) and without a leak
// report of the programs' own.
std::vector<std::string> command(std::vector<std::string> argv) {
#ifdef DOSDB_SANITIZER_PRELOAD
    argv.insert(argv.begin(), {"/usr/bin/env", "LD_PRELOAD=" DOSDB_SANITIZER_PRELOAD, "ASAN_OPTIONS=detect_leaks=0"});
#endif
    return argv;
}

// Statements from the command line: "!load PATH" loads the extension, "!SQL" runs SQL without
// printing (CREATE, ATTACH), and every other one prints its rows or its error.
const char* const kPythonScript = R"py(
import sqlite3, sys
db = sqlite3.connect(':memory:')
for q in sys.argv[1:]:
    if q.startswith('!load '):
        db.enable_load_extension(True)
        db.load_extension(q[6:])
    elif q.startswith('!'):
        db.execute(q[1:])
    else:
        try:
            print(q, '->', db.execute(q).fetchall())
        except sqlite3.Error as e:
            print(q, '-> error:', e)
)py";

// The code-page table: text stored as CP437 bytes.
const char* const kWordsSchema = "field WORD text\nfield N short\nindex by_word 1 WORD\n";
const std::vector<report_fixture::Row> kWords = {{"\x81"
                                                  "ber",
                                                  "1"},
                                                 {"caf\x82", "2"},
                                                 {"Stra\xe1"
                                                  "e",
                                                  "3"},
                                                 {"CAF\x90", "4"},
                                                 {"plain", "5"}};

class SqliteShell : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kShell) || !fs::exists(kPython)) GTEST_SKIP() << "needs " << kShell << " and " << kPython;
        const std::string src = DOSDB_SOURCE_DIR;
        auto r = tbltool_support::tool(
            {"build", "item", "--csv", src + "/examples/item.csv", "--schema", src + "/examples/item.schema"},
            dir_.path());
        ASSERT_EQ(r.status, 0) << r.err;
        fs::copy_file(src + "/examples/item.schema", dir_ / "item.schema");
        tbltool_support::build_parts(dir_.path(), 200);
        report_fixture::write_text(dir_ / "parts.schema", tbltool_support::kPartsSchema);
        report_fixture::build_table(dir_.path(), "words", kWordsSchema, kWords);
        report_fixture::write_text(dir_ / "words.schema", kWordsSchema);
        for (const char* t : {"item", "parts", "words"}) {
            std::vector<std::string> args{"dump",     t,        "--schema", std::string(t) + ".schema",
                                          "--format", "sqlite", "--output", std::string(t) + ".sqlite"};
            if (std::string(t) == "words") args.insert(args.end(), {"--encoding", "437"});
            r = tbltool_support::tool(args, dir_.path());
            ASSERT_EQ(r.status, 0) << r.err;
        }
        report_fixture::write_text(dir_ / "script.py", kPythonScript);
    }

    // What declares the tables: our three virtual tables, or the three exports attached.
    std::vector<std::string> setup(bool ours) const {
        const std::string d = dir_.path().string();
        if (!ours) {
            return {"ATTACH '" + d + "/item.sqlite' AS i", "ATTACH '" + d + "/parts.sqlite' AS p",
                    "ATTACH '" + d + "/words.sqlite' AS w"};
        }
        return {"CREATE VIRTUAL TABLE item USING dosdb(path='" + d + "/item', schema='" + d + "/item.schema')",
                "CREATE VIRTUAL TABLE parts USING dosdb(path='" + d + "/parts', schema='" + d + "/parts.schema')",
                "CREATE VIRTUAL TABLE words USING dosdb(path='" + d + "/words', schema='" + d +
                    "/words.schema', encoding='437')"};
    }
    RunResult shell(bool ours, const std::vector<std::string>& sql) {
        std::vector<std::string> argv{kShell, "-batch", ":memory:"};
        if (ours) argv.insert(argv.end(), {"-cmd", ".load " + extension_path()});
        for (const std::string& s : setup(ours)) argv.insert(argv.end(), {"-cmd", s});
        argv.insert(argv.end(), sql.begin(), sql.end());
        return report_fixture::run(command(argv), dir_.path());
    }
    RunResult shell_ours(const std::vector<std::string>& sql) { return shell(true, sql); }
    RunResult python(bool ours, const std::vector<std::string>& sql) {
        std::vector<std::string> argv{kPython, (dir_ / "script.py").string()};
        if (ours) argv.push_back("!load " + extension_path());
        for (const std::string& s : setup(ours)) argv.push_back("!" + s);
        for (const std::string& q : sql) argv.push_back(q.back() == ';' ? q.substr(0, q.size() - 1) : q);
        return report_fixture::run(command(argv), dir_.path());
    }

    testing_support::ScratchDir dir_;
};

const std::vector<std::string> kQueries = {
    // The sample table: equality and ranges on both indexes, ORDER BY, the table with itself.
    "SELECT count(*), sum(PRICE), sum(QUANTITY), round(sum(TOTAL), 2) FROM item;",
    "SELECT * FROM item WHERE INVOICE = '10446';",
    "SELECT INVOICE, MODEL FROM item WHERE INVOICE BETWEEN '10420' AND '10440' ORDER BY INVOICE, MODEL;",
    "SELECT INVOICE FROM item WHERE INVOICE IN ('10401', '10459', '99999') ORDER BY 1;",
    "SELECT CUSTOMER, DATE, INVOICE FROM item WHERE CUSTOMER = 'BAKER HARDWARE' ORDER BY DATE, INVOICE, MODEL;",
    "SELECT upper(CUSTOMER), count(*) FROM item WHERE CUSTOMER >= 'h' GROUP BY 1 ORDER BY 1;",
    "SELECT INVOICE FROM item ORDER BY INVOICE;",
    "SELECT a.INVOICE, a.MODEL, b.MODEL FROM item a JOIN item b USING (INVOICE) WHERE a.MODEL < b.MODEL ORDER BY 1, "
    "2, 3;",
    "SELECT typeof(DATE), typeof(QUANTITY), typeof(PRICE) FROM item LIMIT 1;",
    // Typed values: char, short, long, float, double; ranges on numeric keys, text with quotes,
    // commas and line breaks.
    "SELECT ROW, CODE, QTY, ID, RATE, AMOUNT FROM parts WHERE QTY BETWEEN -5 AND 5 ORDER BY QTY, ROW;",
    "SELECT ROW FROM parts WHERE AMOUNT > 50 ORDER BY AMOUNT, ROW;",
    "SELECT ROW, ID FROM parts WHERE ID >= 0 AND ID < 20000 ORDER BY ID;",
    "SELECT ROW, NAME FROM parts WHERE NAME = 'gear' ORDER BY ROW;",
    "SELECT typeof(CODE), typeof(QTY), typeof(ID), typeof(RATE), typeof(AMOUNT) FROM parts LIMIT 1;",
    "SELECT ROW, NOTE FROM parts WHERE ROW IN ('r1001', 'r1002', 'r1003') ORDER BY ROW;",
    "SELECT min(RATE), max(RATE), sum(CODE), total(AMOUNT) FROM parts;",
    // Code-page text.
    "SELECT WORD, N FROM words ORDER BY N;",
    "SELECT N FROM words WHERE WORD = 'café' ORDER BY N;",
    "SELECT N FROM words WHERE WORD = 'Straße';",
    "SELECT N, length(WORD) FROM words WHERE WORD > 'c' ORDER BY N;",
};

TEST_F(SqliteShell, TheShellPrintsWhatItPrintsForTheExport) {
    const RunResult ours = shell(true, kQueries);
    const RunResult theirs = shell(false, kQueries);
    ASSERT_TRUE(ours.exited && ours.status == 0) << ours;
    ASSERT_TRUE(theirs.exited && theirs.status == 0) << theirs;
    EXPECT_EQ(ours.out, theirs.out);
    EXPECT_GT(ours.out.size(), 2000u);
    EXPECT_NE(ours.out.find("über|1"), std::string::npos) << ours.out;
}

TEST_F(SqliteShell, PythonGetsWhatItGetsFromTheExport) {
    const RunResult ours = python(true, kQueries);
    const RunResult theirs = python(false, kQueries);
    ASSERT_TRUE(ours.exited && ours.status == 0) << ours;
    ASSERT_TRUE(theirs.exited && theirs.status == 0) << theirs;
    EXPECT_EQ(ours.out, theirs.out);
    EXPECT_EQ(ours.out.find("error"), std::string::npos) << ours.out;
}

TEST_F(SqliteShell, WritesAreRefusedAndTheFilesStayAsTheyWere) {
    const auto before = tbltool_support::file_states(dir_.path());
    for (const char* sql :
         {"DELETE FROM item;", "UPDATE item SET PRICE = 0;", "INSERT INTO item(DATE) VALUES ('x');"}) {
        const RunResult r = shell_ours({sql, "SELECT count(*) FROM item;"});
        EXPECT_TRUE(r.exited && r.status != 0) << sql << r;
        EXPECT_NE(r.err.find("table item is read-only"), std::string::npos) << sql << r;
    }
    const RunResult r = python(true, {"DELETE FROM item", "SELECT count(*) FROM item"});
    EXPECT_NE(r.out.find("DELETE FROM item -> error: table item is read-only"), std::string::npos) << r;
    EXPECT_NE(r.out.find("SELECT count(*) FROM item -> [(40,)]"), std::string::npos) << r;
    EXPECT_TRUE(before == tbltool_support::file_states(dir_.path()));
}

TEST_F(SqliteShell, ADamagedTableEndsTheQueryWithItsName) {
    const auto positions = report_fixture::record_positions(dir_.read("ITEM.DB"));
    report_fixture::set_length_word(dir_ / "ITEM.DB", positions[20], 32000);
    const std::string name = (dir_ / "item").string();
    const RunResult shell = shell_ours({"SELECT count(*) FROM item;"});
    EXPECT_TRUE(shell.exited && shell.status != 0) << shell;
    EXPECT_NE(shell.err.find("table " + name + ": stopped at offset"), std::string::npos) << shell;
    const RunResult py =
        python(true, {"SELECT sum(PRICE) FROM item", "SELECT count(*) FROM item WHERE INVOICE = '10446'"});
    EXPECT_NE(py.out.find("SELECT sum(PRICE) FROM item -> error: table " + name), std::string::npos) << py;
    // An index walk that stays clear of the damage still answers.
    EXPECT_NE(py.out.find("WHERE INVOICE = '10446' -> [(3,)]"), std::string::npos) << py;
}

// The same connection sees a table that tbltool built anew meanwhile (the build waits at most for
// the moment the table stays open after a statement), and a forked child reads it too.
const char* const kCurrentScript = R"py(
import os, sqlite3, subprocess, sys
ext, tbltool, d, schema, csv = sys.argv[1:6]
db = sqlite3.connect(':memory:')
db.enable_load_extension(True)
db.load_extension(ext)
db.execute("CREATE VIRTUAL TABLE item USING dosdb(path='%s/item', schema='%s')" % (d, schema))
print('before', db.execute('SELECT count(*) FROM item').fetchall())
lines = open(csv).read().splitlines()
with open(d + '/more.csv', 'w') as f:
    f.write('\n'.join(lines + lines[1:11]) + '\n')
r = subprocess.run([tbltool, 'build', d + '/item', '--csv', d + '/more.csv', '--schema', schema, '--force'],
                   capture_output=True, timeout=120)
print('build', r.returncode)
print('after', db.execute('SELECT count(*) FROM item').fetchall())
print('index', db.execute("SELECT count(*) FROM item WHERE INVOICE = '10446'").fetchall())
pid = os.fork()
if pid == 0:
    print('child', db.execute('SELECT count(*) FROM item').fetchall(), flush=True)
    os._exit(0)
os.waitpid(pid, 0)
print('parent', db.execute('SELECT count(*) FROM item').fetchall())
)py";

TEST_F(SqliteShell, AConnectionReadsTheTableAsItIsNow) {
    report_fixture::write_text(dir_ / "current.py", kCurrentScript);
    const std::string src = DOSDB_SOURCE_DIR;
    const RunResult r = report_fixture::run(
        command({kPython, (dir_ / "current.py").string(), extension_path(), report_fixture::tbltool_path(),
                 dir_.path().string(), (dir_ / "item.schema").string(), src + "/examples/item.csv"}),
        dir_.path());
    ASSERT_TRUE(r.exited && r.status == 0) << r << r.out;
    // The first ten lines of the sample hold invoice 10446's three lines.
    EXPECT_EQ(r.out, "before [(40,)]\nbuild 0\nafter [(50,)]\nindex [(6,)]\nchild [(50,)]\nparent [(50,)]\n") << r;
}

}  // namespace
