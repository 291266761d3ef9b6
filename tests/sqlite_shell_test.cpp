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

const char* const kPythonScript = R"py(
import sqlite3, sys
mode, ext, table, schema, encoding = sys.argv[1:6]
if mode == 'ours':
    db = sqlite3.connect(':memory:')
    db.enable_load_extension(True)
    db.load_extension(ext)
    db.execute("CREATE VIRTUAL TABLE item USING dosdb(path='%s', schema='%s'%s)" %
               (table, schema, ", encoding='%s'" % encoding if encoding else ''))
else:
    db = sqlite3.connect(table)
for q in sys.argv[6:]:
    try:
        print(q, '->', db.execute(q).fetchall())
    except sqlite3.Error as e:
        print(q, '-> error:', e)
)py";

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
        r = tbltool_support::tool(
            {"dump", "item", "--schema", "item.schema", "--format", "sqlite", "--output", "item.sqlite"}, dir_.path());
        ASSERT_EQ(r.status, 0) << r.err;
        report_fixture::write_text(dir_ / "script.py", kPythonScript);
    }

    std::string create_sql() const {
        return "CREATE VIRTUAL TABLE item USING dosdb(path='" + (dir_ / "item").string() + "', schema='" +
               (dir_ / "item.schema").string() + "')";
    }
    RunResult shell_ours(const std::vector<std::string>& sql) {
        std::vector<std::string> argv{kShell, "-batch", ":memory:", "-cmd", ".load " + extension_path(), "-cmd",
                                      create_sql()};
        argv.insert(argv.end(), sql.begin(), sql.end());
        return report_fixture::run(command(argv), dir_.path());
    }
    RunResult shell_export(const std::vector<std::string>& sql) {
        std::vector<std::string> argv{kShell, "-batch", (dir_ / "item.sqlite").string()};
        argv.insert(argv.end(), sql.begin(), sql.end());
        return report_fixture::run(command(argv), dir_.path());
    }
    RunResult python(bool ours, const std::vector<std::string>& sql) {
        std::vector<std::string> argv{kPython,
                                      (dir_ / "script.py").string(),
                                      ours ? "ours" : "export",
                                      extension_path(),
                                      ours ? (dir_ / "item").string() : (dir_ / "item.sqlite").string(),
                                      (dir_ / "item.schema").string(),
                                      ""};
        argv.insert(argv.end(), sql.begin(), sql.end());
        return report_fixture::run(command(argv), dir_.path());
    }

    testing_support::ScratchDir dir_;
};

const std::vector<std::string> kQueries = {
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
};

TEST_F(SqliteShell, TheShellPrintsWhatItPrintsForTheExport) {
    const RunResult ours = shell_ours(kQueries);
    const RunResult theirs = shell_export(kQueries);
    ASSERT_TRUE(ours.exited && ours.status == 0) << ours;
    ASSERT_TRUE(theirs.exited && theirs.status == 0) << theirs;
    EXPECT_EQ(ours.out, theirs.out);
    EXPECT_GT(ours.out.size(), 400u);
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
    for (const char* sql : {"DELETE FROM item;", "UPDATE item SET PRICE = 0;", "INSERT INTO item(DATE) VALUES ('x');"}) {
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
    const RunResult py = python(true, {"SELECT sum(PRICE) FROM item", "SELECT count(*) FROM item WHERE INVOICE = '10446'"});
    EXPECT_NE(py.out.find("SELECT sum(PRICE) FROM item -> error: table " + name), std::string::npos) << py;
    // An index walk that stays clear of the damage still answers.
    EXPECT_NE(py.out.find("WHERE INVOICE = '10446' -> [(3,)]"), std::string::npos) << py;
}

}  // namespace
