// End-to-end tests of lost printer output: both reports run to their end on a printer that
// cannot take the text (a full device, as a printer file or as standard output) and then say
// once on standard error how much was not written and why; a closed pipe stays quiet.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "report_fixture.h"

namespace {

using namespace report_fixture;

// Ties a report program to the table it reads: schema and row are plain function pointers, so one
// fixture can build either table without knowing its columns.
struct Program {
    const char* name;
    const char* table;
    std::string (*schema)();
    Row (*row)(int n);
};

// 7919 shares no factor with 100000, so the remainders stay distinct for n below 100000 and arrive
// out of order: n = 12 gives INV195028, n = 13 gives INV102947.
Row item_row(int n) {
    return {"1992-01-02", "INV" + std::to_string(100000 + (n * 7919) % 100000),
            "MX-1",       "Customer " + std::to_string(n),
            "1.25",       "2",
            "2.5",        "0.16",
            "2.66"};
}
Row account_row(int n) {
    return {"1992-01-03", std::to_string(1000 + (n * 7919) % 100000), "Staples", "45.50", "OFFICE", "paper, toner"};
}

const Program kPrograms[] = {
    {"salesjnl", "item", item_schema, item_row},
    {"checkreg", "account", account_schema, account_row},
};

class ReportPrinter : public ::testing::TestWithParam<Program> {
protected:
    // Runs before each test case, so every case gets its own freshly built table of 3000 rows.
    void SetUp() override {
        std::vector<Row> rows;
        for (int n = 0; n < 3000; ++n) rows.push_back(GetParam().row(n));
        build_table(dir.path(), GetParam().table, GetParam().schema(), rows);
    }
    // The same count appears twice because /dev/full refuses every write with ENOSPC: nothing gets
    // through, so the bytes lost equal the bytes of the whole report.
    std::string lost_message(std::size_t bytes) const {
        return std::string(GetParam().name) + ": " + std::to_string(bytes) + " of " + std::to_string(bytes) +
               " bytes of the report were not written to the printer: No space left on device\n";
    }
    testing_support::ScratchDir dir;
};

TEST_P(ReportPrinter, AFullPrinterFileIsSaidOnceAfterTheRun) {
    const RunResult whole = run_report(GetParam().name, dir.path());
    ASSERT_EQ(whole.err, "");
    // Makes sure the report is long, so that the failing runs below lose far more than one small
    // write.
    ASSERT_GT(whole.out.size(), 200000u);
    std::size_t line_ends = 0;
    for (char c : whole.out) line_ends += c == '\n' ? 1 : 0;

    // Taken before the failing runs and compared after both, to show that a printer error leaves
    // the table's files as they were.
    const Snapshot before = snapshot(dir.path());
    RunResult r = run_report(GetParam().name, dir.path(), {"DOSDB_PRN=/dev/full"});
    EXPECT_TRUE(r.exited) << r;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, lost_message(whole.out.size()));
    EXPECT_EQ(r.out, "");
    r = run_report(GetParam().name, dir.path(), {"DOSDB_PRN=/dev/full", "DOSDB_PRN_CRLF=1"});
    // With CRLF each newline costs one extra byte, so a report of 200100 bytes with 3000 line ends
    // must be reported as 203100 lost.
    EXPECT_EQ(r.err, lost_message(whole.out.size() + line_ends));
    EXPECT_TRUE(snapshot(dir.path()) == before) << "the table's files changed";
}

TEST_P(ReportPrinter, AFullStandardOutputIsSaidToo) {
    const RunResult whole = run_report(GetParam().name, dir.path());
    // A separate directory keeps the captured standard error out of the table's directory.
    testing_support::ScratchDir capture;
    const std::string err_path = (capture / "stderr").string();
    const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int full_fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(err_fd, 0);
    ASSERT_GE(full_fd, 0);
    RunResult r;
    const pid_t pid = start_child({program_path(GetParam().name)}, dir.path(), {}, full_fd, err_fd);
    ::close(err_fd);
    ::close(full_fd);
    ASSERT_GT(pid, 0);
    wait_child(pid, r);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    // Read only after wait_child, when the child has finished writing its message.
    EXPECT_EQ(read_text(err_path), lost_message(whole.out.size()));
}

TEST_P(ReportPrinter, AClosedPipeStaysQuiet) {
    const RunResult r = run_report_into_closed_pipe(GetParam().name, dir.path(), 100);
    EXPECT_FALSE(r.hung);
    EXPECT_TRUE(r.exited) << r;
    // Status 1 together with exited means the program ended by itself instead of being killed by
    // SIGPIPE.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.size(), 100u);
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(BothReports, ReportPrinter, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<Program>& param_info) {
                             // Becomes the suffix of each test's name, so it must be unique and
                             // hold only characters that GoogleTest accepts.
                             return std::string(param_info.param.name);
                         });

}  // namespace
