// Tests of the waits for a build, through the real programs: every program that opens a table
// says once that it waits for a build of it and can be interrupted while it waits; a build that
// waits for a table's readers has its turn, so readers who come later wait behind it; a program
// that holds one table open opens a second one while a build of the first waits; and a build waiting for another one can be interrupted. Each step is met on what the
// programs say (their standard error, read through a pipe) or on their end, never on a sleep.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "item_replace_fixture.h"
#include "report_fixture.h"
#include "table/table.h"

namespace {

using namespace report_fixture;
using namespace item_replace_fixture;

// A program started with its standard error on a pipe the test reads.
struct Started {
    pid_t pid = -1;
    int err = -1;  // the reading end
    int out = -1;  // a file its standard output goes to, or -1 for /dev/null

    Started(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& out_file = {}) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        if (!out_file.empty()) out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid = start_quiet(argv, cwd, out, fds[1]);
        ::close(fds[1]);
        err = fds[0];
    }
    ~Started() {
        if (pid > 0 && !has_ended(pid)) ::kill(pid, SIGKILL);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        if (err >= 0) ::close(err);
        if (out >= 0) ::close(out);
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

    // The child's end: its exit status, or 128 + the signal that ended it; -2 for a child still
    // running after five minutes, which is then killed.
    int status() {
        const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (!has_ended(pid) && std::chrono::steady_clock::now() < guard) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const bool hung = !has_ended(pid);
        if (hung) ::kill(pid, SIGKILL);
        int s = 0;
        if (::waitpid(pid, &s, 0) != pid) return -1;
        pid = -1;
        if (hung) return -2;
        return WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
    }
    // What it says after the lines read so far, to its end.
    std::string rest() { return read_all(err); }
};

// A reader of the test's own, in a child: it opens table "item" in `dir` and holds it; told
// "more" it opens table "other" too and says "opened" (or why it failed); at the end of its
// input it closes them and ends.
struct Holder {
    pid_t pid = -1;
    int to = -1;
    int from = -1;

    explicit Holder(const fs::path& dir) {
        int down[2];
        int up[2];
        if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(down[1]);
            ::close(up[0]);
            plat_test_reset();
            plat_test_map_drive('C', dir.c_str());
            char item[] = "item";
            Table* first = tbl_open(item);
            const char* said = first != nullptr ? "open\n" : "failed\n";
            if (::write(up[1], said, std::char_traits<char>::length(said)) < 0) std::_Exit(2);
            char c = 0;
            std::string command;
            std::vector<Table*> more;
            while (::read(down[0], &c, 1) == 1) {
                if (c != '\n') {
                    command += c;
                    continue;
                }
                char other[] = "other";
                more.push_back(tbl_open(other));
                const std::string answer =
                    more[0] != nullptr ? "opened\n" : "failed: " + std::string(tbl_error_text(tbl_error)) + "\n";
                if (::write(up[1], answer.data(), answer.size()) < 0) std::_Exit(2);
            }
            for (Table* t : more) {
                if (t != nullptr) tbl_close(t);
            }
            if (first != nullptr) tbl_close(first);
            std::_Exit(0);
        }
        ::close(down[0]);
        ::close(up[1]);
        to = down[1];
        from = up[0];
    }
    ~Holder() { close(); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    std::string said() { return read_line(from); }
    void ask_for_more() { EXPECT_EQ(::write(to, "more\n", 5), 5); }
    // Closes its tables and waits for its end.
    void close() {
        if (to >= 0) ::close(to);
        to = -1;
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        pid = -1;
        if (from >= 0) ::close(from);
        from = -1;
    }
};

const std::string kBuildWaits = "tbltool: waiting for the readers of ITEM.DB to finish\n";

// The table "item" of build A, a second table "other" beside it, and the report of build B.
struct Tables {
    Inputs in{3, 5};
    std::string report_b;
    Tables() {
        EXPECT_EQ(run(in.build_args("b.csv"), in.dir.path()).status, 0);
        report_b = run_report("salesjnl", in.dir.path()).out;
        EXPECT_EQ(run(in.build_args("a.csv"), in.dir.path()).status, 0);
        std::vector<std::string> other = in.build_args("a.csv");
        other[2] = "other";
        EXPECT_EQ(run(other, in.dir.path()).status, 0);
    }
    const fs::path& dir() const { return in.dir.path(); }
};

// ---- Said once, in turn ------------------------------------------------------------------------

// While a reader holds the table, a build of it waits with its turn; each program that opens the
// table then says once that it waits, waits (still running when it has said so), and runs
// after the build, on the new table.
TEST(TbltoolWait, EveryProgramThatOpensATableSaysOnceThatItWaitsAndComesAfterTheBuild) {
    struct Case {
        const char* what;
        std::vector<std::string> args;  // in the table's folder; "SCHEMA" stands for the schema file
        int status;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"report", {program_path("salesjnl")}, 1, "salesjnl: waiting for a build of ITEM to finish\n"},
        {"dump", {tbltool_path(), "dump", "item"}, 0, "tbltool: waiting for a build of ITEM to finish\n"},
        {"check",
         {tbltool_path(), "check", "item", "--schema", "SCHEMA"},
         0,
         "tbltool: waiting for a build of ITEM to finish\n"},
        {"stat", {tbltool_path(), "stat", "item"}, 0, "tbltool: waiting for a build of ITEM to finish\n"},
        {"reindex",
         {tbltool_path(), "reindex", "item", "--schema", "SCHEMA"},
         0,
         "tbltool: waiting for a build of ITEM to finish\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tables t;
        std::vector<std::string> args = c.args;
        for (std::string& a : args) {
            if (a == "SCHEMA") a = (t.in.dir / "item.schema").string();
        }
        Holder reader(t.dir());
        ASSERT_EQ(reader.said(), "open\n");
        Started build(t.in.build_args("b.csv"), t.dir());
        ASSERT_EQ(read_line(build.err), kBuildWaits);
        testing_support::ScratchDir out;
        Started program(args, t.dir(), out / "out");
        EXPECT_EQ(read_line(program.err), c.says);
        EXPECT_FALSE(has_ended(program.pid)) << "it did not wait";
        reader.close();
        EXPECT_EQ(build.status(), 0);
        EXPECT_EQ(program.status(), c.status);
        EXPECT_EQ(program.rest(), "") << "said more than once, or more";
        if (std::string(c.what) == "report") {
            EXPECT_EQ(read_text(out / "out"), t.report_b) << "the report did not come after the build";
        }
        if (std::string(c.what) == "dump") {
            EXPECT_NE(read_text(out / "out").find("B customer 5"), std::string::npos);
        }
    }
}

// The report waits, says so once and runs after whatever holds it back: the directory's lock
// (a build putting its files in place), or the data file's lock (a build about to replace it).
TEST(TbltoolWait, AReportSaysOnceThatItWaitsForWhatHoldsItBack) {
    struct Case {
        const char* what;
        bool directory;  // else the data file
    };
    for (const Case& c : {Case{"directory", true}, Case{"data file", false}}) {
        SCOPED_TRACE(c.what);
        Tables t;
        const fs::path locked = c.directory ? t.dir() : t.dir() / "ITEM.DB";
        const int fd = ::open(locked.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        testing_support::ScratchDir out;
        Started report({program_path("salesjnl")}, t.dir(), out / "out");
        EXPECT_EQ(read_line(report.err), kReportWaits);
        EXPECT_FALSE(has_ended(report.pid)) << "it did not wait";
        ::close(fd);
        EXPECT_EQ(report.status(), 1);
        EXPECT_EQ(report.rest(), "");
        EXPECT_NE(read_text(out / "out").find("A customer 3"), std::string::npos);
    }
}

// A build says what it waits for: the readers of the data file or another build that holds it,
// and another build that holds the directory or a reader that holds it shared for the moment it
// opens a table. It comes after whatever held it back.
TEST(TbltoolWait, ABuildSaysWhatItWaitsFor) {
    struct Case {
        const char* what;
        bool directory;  // else the data file
        int lock;
        std::string says;
    };
    const Case cases[] = {
        {"readers of the data file", false, LOCK_SH, kBuildWaits},
        {"another build holding the data file", false, LOCK_EX,
         "tbltool: waiting for another build of ITEM.DB to finish\n"},
        {"another build holding the directory", true, LOCK_EX, "tbltool: waiting for another build in . to finish\n"},
        {"a reader opening a table", true, LOCK_SH,
         "tbltool: waiting for a program that opens a table in . to finish opening it\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tables t;
        const fs::path locked = c.directory ? t.dir() : t.dir() / "ITEM.DB";
        const int fd = ::open(locked.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, c.lock), 0);
        Started build(t.in.build_args("b.csv"), t.dir());
        EXPECT_EQ(read_line(build.err), c.says);
        EXPECT_FALSE(has_ended(build.pid)) << "it did not wait";
        ::close(fd);
        EXPECT_EQ(build.status(), 0);
        EXPECT_EQ(build.rest(), "") << "said more than once, or more";
        EXPECT_EQ(run_report("salesjnl", t.dir()).out, t.report_b);
    }
}

// ---- Interruptible -------------------------------------------------------------------------------

// Programs waiting for a build, or a build waiting for readers or for another build, end on the
// signals that end them otherwise, and the table stays as it was.
TEST(TbltoolWait, EveryWaitCanBeInterrupted) {
    struct Case {
        const char* what;
        bool hold_directory;  // the test holds the directory's lock, as a build in its renames
        bool hold_reader;     // a reader holds the table
        bool build_first;     // a build waits for the reader before the program starts
        std::vector<std::string> args;
        std::string says;
        int sig;
    };
    Inputs names(1, 1);
    const std::vector<Case> cases = {
        {"report behind a build", false, true, true, {program_path("salesjnl")}, kReportWaits, SIGINT},
        {"dump behind a build",
         false,
         true,
         true,
         {tbltool_path(), "dump", "item"},
         "tbltool: waiting for a build of ITEM to finish\n",
         SIGTERM},
        {"build waiting for a reader", false, true, false, names.build_args("b.csv"), kBuildWaits, SIGINT},
        {"build waiting for another build", true, false, false, names.build_args("b.csv"),
         "tbltool: waiting for another build in . to finish\n", SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tables t;
        std::vector<std::string> args = c.args;
        for (std::string& a : args) {
            if (a.rfind(names.dir.path().string(), 0) == 0) a = (t.dir() / fs::path(a).filename()).string();
        }
        const Snapshot before = snapshot(t.dir());
        int dir_fd = -1;
        if (c.hold_directory) {
            dir_fd = ::open(t.dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_EQ(::flock(dir_fd, LOCK_EX), 0);
        }
        std::optional<Holder> reader;
        if (c.hold_reader) {
            reader.emplace(t.dir());
            ASSERT_EQ(reader->said(), "open\n");
        }
        std::optional<Started> build;
        if (c.build_first) {
            build.emplace(t.in.build_args("b.csv"), t.dir());
            ASSERT_EQ(read_line(build->err), kBuildWaits);
        }
        Started program(args, t.dir());
        ASSERT_EQ(read_line(program.err), c.says);
        ::kill(program.pid, c.sig);
        EXPECT_EQ(program.status(), 128 + c.sig);
        if (build) {
            ::kill(build->pid, SIGTERM);
            EXPECT_EQ(build->status(), 128 + SIGTERM);
        }
        if (reader) reader->close();
        if (dir_fd >= 0) ::close(dir_fd);
        EXPECT_TRUE(snapshot(t.dir()) == before) << "the folder changed";
    }
}

// The SQLite module in the sqlite3 shell waits for a build as the reports do: it says so once,
// and the shell's Ctrl-C (SIGINT, which the shell catches rather than ending on it) ends the wait
// with the statement's error while the build still waits.
TEST(TbltoolWait, TheSqliteShellSaysThatItWaitsAndItsCtrlCEndsTheWait) {
    const char* const shell = "/usr/bin/sqlite3";
    if (!fs::exists(shell)) GTEST_SKIP() << "needs " << shell;
    Tables t;
    Holder reader(t.dir());
    ASSERT_EQ(reader.said(), "open\n");
    Started build(t.in.build_args("b.csv"), t.dir());
    ASSERT_EQ(read_line(build.err), kBuildWaits);
    const std::string d = t.dir().string();
    std::vector<std::string> argv = {
        shell,
        "-batch",
        ":memory:",
        ".load " + std::string(DOSDB_BINARY_DIR) + "/sqlite/dosdb_sqlite",
        "CREATE VIRTUAL TABLE item USING dosdb(path='" + d + "/item', schema='" + d + "/item.schema')",
        "SELECT count(*) FROM item;"};
#ifdef DOSDB_SANITIZER_PRELOAD
    // The shell is not built with the sanitizers: their runtimes go first.
    argv.insert(argv.begin(), {"/usr/bin/env", "LD_PRELOAD=" DOSDB_SANITIZER_PRELOAD, "ASAN_OPTIONS=detect_leaks=0"});
#endif
    Started sql(argv, t.dir());
    EXPECT_EQ(read_line(sql.err), "dosdb: waiting for a build of ITEM to finish\n");
    EXPECT_FALSE(has_ended(sql.pid)) << "it did not wait";
    ::kill(sql.pid, SIGINT);
    EXPECT_EQ(sql.status(), 1) << "the shell's statement did not end with an error";
    const std::string rest = sql.rest();
    EXPECT_NE(rest.find("cannot open table"), std::string::npos) << rest;
    EXPECT_NE(rest.find("Interrupted"), std::string::npos) << rest;
    EXPECT_FALSE(has_ended(build.pid)) << "the build did not wait for the reader";
    reader.close();
    EXPECT_EQ(build.status(), 0);
    EXPECT_EQ(run_report("salesjnl", t.dir()).out, t.report_b);
}

// ---- No deadlock ---------------------------------------------------------------------------------

// A program that holds table "item" open opens a second table in the same folder while a build
// of "item" waits for it; the build then runs once it has closed them.
TEST(TbltoolWait, AReaderOfOneTableOpensMoreWhileABuildOfItWaits) {
    Tables t;
    Holder reader(t.dir());
    ASSERT_EQ(reader.said(), "open\n");
    Started build(t.in.build_args("b.csv"), t.dir());
    ASSERT_EQ(read_line(build.err), kBuildWaits);
    reader.ask_for_more();
    EXPECT_EQ(reader.said(), "opened\n");
    EXPECT_FALSE(has_ended(build.pid)) << "the build did not wait for the reader";
    reader.close();
    EXPECT_EQ(build.status(), 0);
    EXPECT_EQ(run_report("salesjnl", t.dir()).out, t.report_b);
}

}  // namespace
