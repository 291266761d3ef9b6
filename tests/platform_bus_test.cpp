// SIGBUS and the read cache. A program started with SIGBUS blocked (a mask survives exec) still
// survives a data file cut short under a running report: the report says where it stopped. A
// SIGBUS that another process sends while a copy from the mapping runs is not taken for a fault
// of the copy: it goes to the action that was there before, whatever that is.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "report_fixture.h"

namespace {

using namespace report_fixture;

// ---- Through a report -----------------------------------------------------------------------------

TEST(BusSignal, ADataFileCutShortUnderAReportStartedWithSigbusBlocked) {
    testing_support::ScratchDir dir;
    std::vector<Row> rows;
    for (int n = 1; n <= 2000; ++n) {
        rows.push_back({"1991-03-0" + std::to_string(n % 9 + 1), "INV" + std::to_string(100000 + n),
                        "MX-" + std::to_string(n), "Customer " + std::to_string(n), "12.25", "2", "24.50", "1.50",
                        "26.00"});
    }
    build_table(dir.path(), "item", item_schema(), rows);
    const auto cut = fs::file_size(dir / "ITEM.DB") / 2;
    const RunResult r = run_with_pause({program_path("salesjnl")}, dir.path(),
                                       [&] { fs::resize_file(dir / "ITEM.DB", cut); }, {}, {SIGBUS});
    ASSERT_TRUE(r.exited) << "ended by a signal: " << r;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("salesjnl: stopped at record ", 0), 0u) << r.err;
    EXPECT_NE(r.out.find("TOTAL EXTENSION:"), std::string::npos);
}

// ---- Sent by another process ----------------------------------------------------------------------

std::atomic<bool> stop_reading{false};
void on_usr1(int) { stop_reading = true; }
void exit_42(int) { std::_Exit(42); }

// In a process of its own: `previous` as the SIGBUS action, then a file read through the layer
// again and again, in large copies from the mapping; a helper process sends SIGBUS once the reads
// run, then SIGUSR1, which ends the reading with status 0.
void read_while_signalled(const std::string& dir, void (*previous)(int)) {
    struct sigaction action {};
    action.sa_handler = previous;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, nullptr);
    ::signal(SIGUSR1, on_usr1);
    plat_map_drive('C', dir.c_str());
    const std::int16_t fd = plat_open("C:\\BIG.DB");
    if (fd < 0) std::_Exit(3);
    static char buffer[60000];
    int ready[2];
    if (::pipe(ready) != 0) std::_Exit(3);
    const pid_t reader = ::getpid();
    if (::fork() == 0) {
        char byte = 0;
        if (::read(ready[0], &byte, 1) != 1) std::_Exit(0);
        ::kill(reader, SIGBUS);
        ::kill(reader, SIGUSR1);
        std::_Exit(0);
    }
    for (std::uint32_t round = 0; !stop_reading; ++round) {
        plat_seek(fd, (round % 8) * 60000u);
        if (plat_read(fd, buffer, sizeof buffer) != static_cast<std::int32_t>(sizeof buffer)) std::_Exit(4);
        if (round == 0 && ::write(ready[1], "r", 1) != 1) std::_Exit(3);
    }
    std::_Exit(0);
}

TEST(BusSignal, ASigbusSentDuringACopyGoesToThePreviousAction) {
    // Each case in a process started afresh, so that the layer installs its handler over the
    // action the case sets.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing_support::ScratchDir dir;
    dir.write("BIG.DB", std::vector<std::uint8_t>(1 << 20, 0x41));
    const std::string path = dir.path().string();
    EXPECT_EXIT(read_while_signalled(path, SIG_DFL), ::testing::KilledBySignal(SIGBUS), "");
    EXPECT_EXIT(read_while_signalled(path, exit_42), ::testing::ExitedWithCode(42), "");
    EXPECT_EXIT(read_while_signalled(path, SIG_IGN), ::testing::ExitedWithCode(0), "");
}

}  // namespace
