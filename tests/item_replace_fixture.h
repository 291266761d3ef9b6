// The table the replacement tests build again and again: the sales journal's "item" with four
// indexes, rows of two builds ("A" and "B") that differ in every record, and the inputs and
// programs of the tests that race builds, reindexes and reports in one scratch folder.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "report_fixture.h"

namespace item_replace_fixture {

using namespace report_fixture;

// The sales journal's table, so that the report program can read it, with two indexes more.
inline const std::string kSchema = item_schema() + "index model 3 MODEL\nindex stored 0\n";
inline const Row kHeader = testing_support::schema_field_names(kSchema);
inline const char* const kIndexes[] = {"by_customer", "invoice_num", "model", "stored"};

// What the sales journal says when it must wait for a build of the table.
inline const std::string kReportWaits = "salesjnl: waiting for a build of ITEM to finish\n";

// Record `n` of build `build`; its customer starts with the build's name.
inline Row item(int n, const std::string& build) {
    const std::string number = std::to_string(n);
    return {"1991-03-" + std::to_string(10 + n % 20),
            "INV" + std::string(4 - std::min<std::size_t>(4, number.size()), '0') + number,
            "MX-" + std::to_string(100 + (n * 7) % 50),
            build + " customer " + number,
            number + ".25",
            std::to_string(n % 5 + 1),
            std::to_string((n % 5 + 1) * n) + ".50",
            "0." + std::to_string(10 + n),
            std::to_string((n % 5 + 1) * n + 1) + ".60"};
}

// Build "A" (the old table) and build "B" (the new one) differ in every record and in their counts.
inline std::vector<Row> rows_of(const std::string& build, int count) {
    std::vector<Row> rows;
    for (int n = 1; n <= count; ++n) rows.push_back(item(n, build));
    return rows;
}

// A scratch folder with the schema and the CSV files of both builds, and the command lines that
// work on the table there.
struct Inputs {
    testing_support::ScratchDir dir;
    Inputs(int a_rows, int b_rows) {
        write_text(dir / "item.schema", kSchema);
        write_text(dir / "a.csv", csv_text(kHeader, rows_of("A", a_rows)));
        write_text(dir / "b.csv", csv_text(kHeader, rows_of("B", b_rows)));
    }
    std::vector<std::string> build_args(const char* csv) const {
        return {
            tbltool_path(), "build", "item", "--csv", (dir / csv).string(), "--schema", (dir / "item.schema").string(),
            "--force"};
    }
    std::vector<std::string> reindex_args(int page_size) const {
        return {tbltool_path(),           "reindex", "item", "--schema", (dir / "item.schema").string(), "--page-size",
                std::to_string(page_size)};
    }
    std::vector<std::string> check_args() const {
        return {tbltool_path(), "check", "item", "--schema", (dir / "item.schema").string()};
    }
};

// Starts a program in `cwd` with its output and diagnostics going to /dev/null, or to `out_fd`
// and `err_fd` where given.
inline pid_t start_quiet(const std::vector<std::string>& argv, const fs::path& cwd, int out_fd = -1, int err_fd = -1) {
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = start_child(argv, cwd, {}, out_fd >= 0 ? out_fd : null_fd, err_fd >= 0 ? err_fd : null_fd);
    ::close(null_fd);
    return pid;
}

// Reads from `fd` (a pipe from a child's standard error) up to and with the first newline, or to
// the end: the text, which is what a child says once it has come to a wait. A guard of five
// minutes ends a child that says nothing.
inline std::string read_line(int fd) {
    std::string line;
    const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (line.empty() || line.back() != '\n') {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 1000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || std::chrono::steady_clock::now() > guard) break;
        if (ready == 0) continue;
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        line += c;
    }
    return line;
}

// How far a running (or ended, not yet reaped) program has come: the read and write system calls
// it has made, from /proc/PID/io; the same count at the same point of its work on any machine,
// however slow or loaded. -1 where it cannot be read.
inline long long progress_of(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    long long calls = -1;
    for (std::string key; io >> key;) {
        long long n = 0;
        if (!(io >> n)) break;
        if (key == "syscr:" || key == "syscw:") calls = (calls < 0 ? 0 : calls) + n;
    }
    return calls;
}

// Whether the child `pid` has ended (it is left to be reaped).
inline bool has_ended(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Waits until the child `pid` has come `calls` far, or has ended, or its progress cannot be
// read. A guard of five minutes ends a child that hangs.
inline void wait_for_progress(pid_t pid, long long calls) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!has_ended(pid) && std::chrono::steady_clock::now() < guard) {
        const long long now = progress_of(pid);
        if (now < 0 || now >= calls) return;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

// How far a whole run of `argv` comes (its progress read once it has ended, before it is
// reaped); -1 where that cannot be read.
inline long long whole_progress(const std::vector<std::string>& argv, const fs::path& cwd) {
    const pid_t pid = start_quiet(argv, cwd);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {}
    const long long calls = progress_of(pid);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return calls;
}

// Kills the child `pid` with `sig` at a point of its work drawn at random up to `whole` (a whole
// run's progress), or at once where progress cannot be read.
inline void signal_at_random_point(pid_t pid, int sig, long long whole, std::mt19937& random) {
    if (whole > 0)
        wait_for_progress(pid, static_cast<long long>(random() % static_cast<unsigned long long>(whole + 1)));
    ::kill(pid, sig);
}

}  // namespace item_replace_fixture
