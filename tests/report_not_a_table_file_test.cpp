// Opening a table has no effect on what is not a table file: a FIFO named ITEM.DB or ITEM.IDX is
// refused as not a regular file without being opened, so a writer waiting on it stays waiting
// (an open for reading would let it go on, to die of SIGPIPE). Through the report and tbltool's
// dump and check, and through both ways the platform opens a DOS path (the kernel's resolution
// and the walk).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "report_fixture.h"

namespace {

using namespace report_fixture;

// A process waiting to open `fifo` for writing; once let go it writes a byte to the pipe that
// `released` reads, and ends.
struct WaitingWriter {
    explicit WaitingWriter(const fs::path& fifo) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        released = fds[0];
        pid = ::fork();
        if (pid == 0) {
            ::signal(SIGPIPE, SIG_IGN);
            const int fd = ::open(fifo.c_str(), O_WRONLY);
            (void)!::write(fds[1], "x", 1);
            if (fd >= 0) ::close(fd);
            std::_Exit(0);
        }
        ::close(fds[1]);
        // Until it waits in the open (asleep), so that an open of the FIFO would let it go.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (state() != 'S' && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // The writer's state letter in /proc (R running, S asleep ...), or '?'.
    char state() const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
    }
    ~WaitingWriter() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (released >= 0) ::close(released);
    }
    // True when the writer was let go: it says so at once, so a quarter second of silence after
    // the open is over means it still waits.
    bool let_go() const {
        pollfd p{released, POLLIN, 0};
        return ::poll(&p, 1, 250) > 0;
    }
    pid_t pid = -1;
    int released = -1;
};

const std::string kSchema = "field NAME text\nindex by_name 1 NAME\n";

TEST(NotATableFile, AFifoNamedAsATableFileIsNotOpened) {
    struct Case {
        const char* fifo;  // the file that is a FIFO
        std::vector<std::string> argv;
    };
    const std::vector<std::string> dump = {tbltool_path(), "dump", "item", "--index", "by_name"};
    const std::vector<std::string> check = {tbltool_path(), "check", "item"};
    const Case cases[] = {
        {"ITEM.DB", {program_path("salesjnl")}},
        {"ITEM.IDX", {program_path("salesjnl")}},
        {"ITEM.DB", dump},
        {"ITEM.IDX", dump},
        {"ITEM.DB", check},
        {"ITEM.IDX", check},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fifo) + " " + c.argv[0] + (c.argv.size() > 1 ? " " + c.argv[1] : ""));
        testing_support::ScratchDir dir;
        build_table(dir.path(), "item", kSchema, {{"one"}});
        fs::remove(dir / c.fifo);
        ASSERT_EQ(::mkfifo((dir / c.fifo).c_str(), 0600), 0);
        WaitingWriter writer(dir / c.fifo);
        ASSERT_GT(writer.pid, 0);
        const RunResult r = run(c.argv, dir.path());
        EXPECT_TRUE(r.exited) << r;
        EXPECT_NE((r.out + r.err).find("not a regular file"), std::string::npos) << r << " out=[" << r.out << "]";
        EXPECT_FALSE(writer.let_go()) << "the program opened the FIFO";
    }
}

class NotATableFileResolution : public testing_support::PlatformTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NotATableFileResolution, PlatOpenLeavesAFifoAlone) {
    plat_test_kernel_resolution(GetParam());
    ASSERT_EQ(::mkfifo((dir / "ITEM.DB").c_str(), 0600), 0);
    WaitingWriter writer(dir / "ITEM.DB");
    ASSERT_GT(writer.pid, 0);
    for (const char* name : {"C:\\ITEM.DB", "C:\\item.db"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(plat_open(name), -1);
        EXPECT_EQ(plat_open_failure(), PlatOpenFailure::not_regular_file);
    }
    EXPECT_FALSE(writer.let_go()) << "the open opened the FIFO";
    plat_test_kernel_resolution(true);
}

INSTANTIATE_TEST_SUITE_P(Ways, NotATableFileResolution, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "kernel" : "walk"; });

}  // namespace
