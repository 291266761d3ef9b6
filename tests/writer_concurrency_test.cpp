// Readers in a loop while a writer of another process commits transaction after transaction: every
// dump shows the table as some number of whole transactions left it (the records they added, in
// order, and no other), every report reads a whole table, and the writer gets through all of its
// transactions although readers keep coming. And a reader that comes while a transaction holds the
// table says once that it waits for a write, waits, can be interrupted, and reads the commit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "item_replace_fixture.h"
#include "report_fixture.h"
#include "schema/field_text.h"
#include "schema/schema.h"
#include "table/table.h"
#include "tablebuild/table_writer.h"
#include "test_support.h"
#include "writer/writer.h"

namespace {

using report_fixture::RunResult;

constexpr int kTransactions = 200;

std::string invoice(int i) { return std::to_string(30000 + i); }  // five digits

// The writer: each transaction adds two records of its own invoice, so that half of one would show.
// Every tenth transaction waits for the readers to have finished a round (a byte on `go`), so that
// a writer that commits back to back on a fast disk still meets readers at every stage.
int write_transactions(const std::string& dir, const schema::Schema& s, int go) {
    Table* t = tbl_open_host(dir.c_str(), "item");
    if (t == nullptr) return 3;
    for (int i = 0; i < kTransactions; ++i) {
        char byte = 0;
        if (i % 10 == 0 && read(go, &byte, 1) != 1) return 7;
        WriteTxn* txn = wr_begin(t, s);
        if (txn == nullptr) return 4;
        for (const char* model : {"AA-1", "BB-2"}) {
            const std::vector<std::string> row = {"1993-01-01", invoice(i), model, "Writer Co", "1.00", "1",
                                                  "1.00",       "0.06",     "1.06"};
            std::vector<std::string_view> v(row.begin(), row.end());
            if (wr_insert(txn, v, nullptr) != RES_OK) return 5;
        }
        if (wr_commit(txn) != RES_OK) return 6;
    }
    tbl_close(t);
    return 0;
}

TEST(WriterConcurrency, ReadersSeeWholeTransactionsAndTheWriterGetsThrough) {
    testing_support::ScratchDir d;
    const std::string base = std::string(DOSDB_SOURCE_DIR) + "/examples/item";
    schema::Schema s;
    ASSERT_EQ(schema::read_schema_file(base + ".schema", s), "");
    ASSERT_EQ(tablebuild::build_from_csv((d.path() / "item").string(), base + ".csv", s, tablebuild::BuildOptions{}),
              "");
    signal(SIGPIPE, SIG_IGN);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(go[1]);
        _exit(write_transactions(d.path().string(), s, go[0]));
    }
    close(go[0]);
    int status = 0;
    bool done = false;
    int reads = 0;
    for (; !done && reads < 5000; ++reads) {
        done = waitpid(child, &status, WNOHANG) == child;
        const RunResult dump = report_fixture::tool({"dump", "item"}, d.path());
        ASSERT_TRUE(dump.exited && dump.status == 0) << dump;
        // The invoices the writer added, in stored order: a whole number of transactions.
        std::istringstream lines(dump.out);
        std::string line;
        std::vector<std::string> added;
        while (std::getline(lines, line)) {
            if (line.find(",Writer Co,") != std::string::npos) added.push_back(line.substr(11, 5));
        }
        ASSERT_EQ(added.size() % 2, 0u) << dump.out;
        for (std::size_t k = 0; k < added.size(); ++k) ASSERT_EQ(added[k], invoice(static_cast<int>(k / 2)));
        const RunResult report = report_fixture::run_report("salesjnl", d.path());
        ASSERT_TRUE(report.exited) << report;
        // The writer may have ended since: then the byte goes nowhere (EPIPE).
        if (!done) {
            [[maybe_unused]] const ssize_t sent = write(go[1], "x", 1);
        }
        // It may have waited for a transaction, and said so once; nothing else is said. (Which
        // words the wait has is the next test's: here one transaction can end and the next begin
        // between the reader's look at the lock and its look at the write mark.)
        if (report.err != "salesjnl: waiting for a write to ITEM to finish\n" &&
            report.err != "salesjnl: waiting for a build of ITEM to finish\n") {
            EXPECT_EQ(report.err, "") << report;
        }
    }
    close(go[1]);
    if (!done) done = waitpid(child, &status, 0) == child;
    ASSERT_TRUE(done);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const RunResult check = report_fixture::tool({"check", "item"}, d.path());
    EXPECT_TRUE(check.exited && check.status == 0) << check << check.out;
    EXPECT_NE(check.out.find(std::to_string(40 + 2 * kTransactions) + " records"), std::string::npos) << check.out;
}

// Each program that opens a table while a transaction of this process holds it says once that it
// waits for a write, waits (still running when it has said so), and after the commit reads the
// table as the commit left it; a SIGINT ends the wait of one that is waiting.
TEST(WriterConcurrency, AReaderThatComesDuringATransactionSaysOnceThatItWaitsForTheWrite) {
    using item_replace_fixture::has_ended;
    using item_replace_fixture::read_line;
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string says;
        bool interrupt;  // SIGINT while it waits, instead of the commit
    };
    std::vector<Case> cases = {
        {"report", {report_fixture::program_path("salesjnl")}, "salesjnl: waiting for a write to ITEM to finish\n", false},
        {"dump", {report_fixture::tbltool_path(), "dump", "item"}, "tbltool: waiting for a write to ITEM to finish\n",
         false},
        {"report, interrupted",
         {report_fixture::program_path("salesjnl")},
         "salesjnl: waiting for a write to ITEM to finish\n",
         true},
    };
    const std::string base = std::string(DOSDB_SOURCE_DIR) + "/examples/item";
    // The SQLite module in the sqlite3 shell, where there is one (the folder stands in as "DIR").
    if (const char* shell = "/usr/bin/sqlite3"; std::filesystem::exists(shell)) {
        std::vector<std::string> argv = {shell, "-batch", ":memory:",
                                         ".load " + std::string(DOSDB_BINARY_DIR) + "/sqlite/dosdb_sqlite",
                                         "CREATE VIRTUAL TABLE item USING dosdb(path='DIR/item', schema='" + base +
                                             ".schema')",
                                         "SELECT count(*) FROM item;"};
#ifdef DOSDB_SANITIZER_PRELOAD
        // The shell is not built with the sanitizers: their runtimes go first.
        argv.insert(argv.begin(),
                    {"/usr/bin/env", "LD_PRELOAD=" DOSDB_SANITIZER_PRELOAD, "ASAN_OPTIONS=detect_leaks=0"});
#endif
        cases.push_back({"sqlite3 shell", argv, "dosdb: waiting for a write to ITEM to finish\n", false});
    }
    schema::Schema s;
    ASSERT_EQ(schema::read_schema_file(base + ".schema", s), "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::ScratchDir d;
        std::vector<std::string> args = c.args;
        for (std::string& a : args) {
            if (const std::size_t at = a.find("DIR/"); at != std::string::npos) a.replace(at, 3, d.path().string());
        }
        ASSERT_EQ(
            tablebuild::build_from_csv((d.path() / "item").string(), base + ".csv", s, tablebuild::BuildOptions{}), "");
        Table* t = tbl_open_host(d.path().c_str(), "item");
        ASSERT_NE(t, nullptr);
        WriteTxn* txn = wr_begin(t, s);
        ASSERT_NE(txn, nullptr) << wr_problem();
        const std::vector<std::string> row = {"1993-01-01", invoice(0), "AA-1", "Writer Co", "1.00", "1",
                                              "1.00",       "0.06",     "1.06"};
        std::vector<std::string_view> v(row.begin(), row.end());
        ASSERT_EQ(wr_insert(txn, v, nullptr), RES_OK) << wr_problem();

        int err[2];
        ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
        testing_support::ScratchDir out;
        const int out_fd = ::open((out.path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const pid_t pid = item_replace_fixture::start_quiet(args, d.path(), out_fd, err[1]);
        ::close(err[1]);
        ::close(out_fd);
        EXPECT_EQ(read_line(err[0]), c.says);
        EXPECT_FALSE(has_ended(pid)) << "it did not wait";
        if (c.interrupt) ::kill(pid, SIGINT);
        ASSERT_EQ(wr_commit(txn), RES_OK) << wr_problem();
        tbl_close(t);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        const std::string rest = report_fixture::read_all(err[0]);
        ::close(err[0]);
        if (c.interrupt) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
            continue;
        }
        EXPECT_EQ(rest, "") << "said more than once, or more";
        EXPECT_TRUE(WIFEXITED(status)) << status;
        if (std::string(c.what) == "dump") {
            EXPECT_EQ(WEXITSTATUS(status), 0);
            EXPECT_NE(report_fixture::read_text(out.path() / "out").find(",Writer Co,"), std::string::npos)
                << "the dump did not come after the commit";
        }
    }
}

}  // namespace
