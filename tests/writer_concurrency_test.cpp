// Readers in a loop while a writer of another process commits transaction after transaction: every
// dump shows the table as some number of whole transactions left it (the records they added, in
// order, and no other), every report reads a whole table, and the writer gets through all of its
// transactions although readers keep coming.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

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
        // It may have waited for a transaction (said as for a build); nothing else is said.
        if (report.err != "salesjnl: waiting for a build of ITEM to finish\n") {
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

}  // namespace
