// The report programs run as a hostile or unlucky user would run them: the printer set to the
// table's own files or to a full device, standard error closed, tables on read-only files and
// read-only mounts, names in two letter cases, files without permission, and the table's files
// swapped for links out of the drive while the reports run again and again.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "report_fixture.h"

namespace {

using namespace report_fixture;

// Builds small tables in scratch folders, runs a report program over them in a child process, and
// compares what it printed and what the folder holds with a state taken before the run. run_as
// applies the conditions of a RunAs between fork and exec; a child that cannot be set up ends with
// a reserved status, which not_run turns into a reason to skip. The order in a test matters:
// build, age the files, take snapshot and times, then run. The reports end with status 1 even
// after a complete journal, so the texts on standard output and standard error tell success from
// refusal.
constexpr uid_t kNobody = 65534;

// kPrograms keeps the addresses of this string and the next, so both have to live as long as that
// table does.
const std::string kItemSchema = item_schema();
const std::string kAccountSchema = account_schema();

// The invoice number is not padded: n = 10 gives INV00010, which sorts as text between INV0001 and
// INV0002. Tests with more than nine rows therefore compare with another run's output, not with
// rows in numeric order. `customer` lets a test tell the rows of two tables apart.
Row item(int n, const std::string& customer = "Customer") {
    return {"1991-03-0" + std::to_string(n % 9 + 1),
            "INV000" + std::to_string(n),
            "MX-" + std::to_string(n),
            customer + " " + std::to_string(n),
            std::to_string(n) + ".25",
            "2",
            "10.50",
            "0.75",
            "11.25"};
}

// The day cycles through 01 to 09 (n = 8 gives 09, n = 9 gives 01), and 1000 + n keeps the C codes
// at four digits up to n = 8999, so their text order is the numeric one.
Row account(int n) {
    return {"1992-01-0" + std::to_string(n % 9 + 1),
            "C" + std::to_string(1000 + n),
            "Vendor " + std::to_string(n),
            std::to_string(n) + ".10",
            "office",
            "note"};
}

// One report with the table it reads, so that a test can loop over the programs without repeating
// itself.
struct Program {
    const char* name;
    const char* table;  // the table name the program opens
    // Used both as the name on disk in the scratch folder and behind "C:\" in the expected
    // messages, so it is in upper case in both places.
    const char* data;   // its files
    const char* index;
    // Not owned; points at one of the schema strings above.
    const std::string* schema;
    // Makes row n, counted from 1. The entries wrap item in a lambda because a
    // std::function<Row(int)> cannot supply its default customer argument.
    std::function<Row(int)> row;
};

// The entry for salesjnl has to stay first: several tests build kPrograms[0] and then run
// "salesjnl" by name.
const Program kPrograms[] = {
    {"salesjnl", "item", "ITEM.DB", "ITEM.IDX", &kItemSchema, [](int n) { return item(n); }},
    {"checkreg", "account", "ACCOUNT.DB", "ACCOUNT.IDX", &kAccountSchema, [](int n) { return account(n); }},
};

void build(const fs::path& dir, const Program& p, int rows = 8) {
    std::vector<Row> all;
    for (int n = 1; n <= rows; ++n) all.push_back(p.row(n));
    build_table(dir, p.table, *p.schema, all);
}

// The modification times of the files in a folder.
std::map<std::string, std::int64_t> mtimes(const fs::path& dir) {
    // Keyed by file name because a directory iterator gives no fixed order. A file added or
    // removed makes two maps differ just as a changed time does.
    std::map<std::string, std::int64_t> times;
    for (const auto& entry : fs::directory_iterator(dir)) {
        // lstat gives a link's own time; stat would give that of the file it points to.
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        // Seconds and nanoseconds join in one 64-bit number: 1000000000 s and 0 ns give 10^18,
        // well below the limit of about 9.2 * 10^18.
        times[entry.path().filename().string()] = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    }
    return times;
}

// Sets every file's times far in the past, so that a write would show.
void age_files(const fs::path& dir) {
    // Access time first, then modification time, as utimensat expects. Without this a write soon
    // after the build could fall on the same clock tick and leave an equal time.
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    for (const auto& entry : fs::directory_iterator(dir)) ::utimensat(AT_FDCWD, entry.path().c_str(), old, 0);
}

// How a run differs from a plain one.
struct RunAs {
    // The tests fill this struct by position, as in RunAs{false, true, false, {}} for user nobody.
    // Three fields in a row are bool, so reordering them would still compile and quietly change
    // what the tests run.
    bool close_stderr = false;     // standard error closed at start (its text is then lost)
    // Needed where permission bits are the point: root opens a file of mode 0400 for writing all
    // the same. The switch itself takes privileges, so an ordinary user's run ends with
    // kHostRefused.
    bool nobody = false;           // as user nobody
    bool read_only_mount = false;  // with the folder mounted read-only (in a mount namespace of
                                   // the run's own, so nothing stays mounted)
    fs::path stdout_file;          // standard output appended to this file instead of captured
};

// Exit statuses of a child that could not be set up: the host did not allow the setup; user
// nobody cannot reach the folder or the program.
constexpr int kHostRefused = 77;
// This status and kHostRefused must stay apart from the reports' own 1 and from the 126 and 127 of
// run_as, or a real failure would be taken for a skip.
constexpr int kOutOfReach = 78;

// Copies of the programs that user nobody runs, in a folder of the test's own that the user may
// enter: the build folder may lie where only its owner may go (a clone in a home folder of mode
// 0700, or in a folder made by mktemp -d).
std::string program_for_nobody(const char* program) {
    // Static, so the copies serve later calls in the same process and a program is copied once.
    static testing_support::ScratchDir copies;
    const fs::path copy = copies / program;
    // copy_file without an overwrite option fails on an existing target, so a second call must not
    // reach it.
    if (!fs::exists(copy)) {
        fs::permissions(copies.path(), fs::perms(0755));
        fs::copy_file(program_path(program), copy);
        fs::permissions(copy, fs::perms(0755));
    }
    return copy.string();
}

// Why a run could not be made as asked, or "" when it was made.
std::string not_run(const RunResult& r, const fs::path& cwd) {
    // A child ended by a signal has no exit status to judge. It is not excused here, and the
    // caller's check of r.exited then fails.
    if (!r.exited) return "";
    if (r.status == kHostRefused) return "the host does not allow the setup here (privileges or mounts)";
    if (r.status == kOutOfReach) {
        return "user nobody cannot reach " + cwd.string() +
               " or the copy of the program (a parent folder is closed to it)";
    }
    // Other statuses, 126 and 127 among them, go on to the test's own checks, which expect 1.
    return "";
}

// Runs a report in `cwd`. See not_run for the runs the host did not allow.
RunResult run_as(const char* program, const fs::path& cwd, const std::vector<std::string>& settings, const RunAs& as) {
    RunResult result;
    // A folder apart from `cwd`, so the captured files never show up in a snapshot of the table's
    // folder. Files are used instead of pipes, so a long report cannot block while the parent
    // waits for it.
    testing_support::ScratchDir capture;
    const std::string out_path = (capture / "stdout").string();
    const std::string err_path = (capture / "stderr").string();
    // A given file is opened for appending, neither created nor truncated: the table file used as
    // printer must keep its bytes unless the report itself writes. The parent opens it before the
    // child changes user or folder, so neither change affects the opening.
    const int out_fd = as.stdout_file.empty() ? ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)
                                              : ::open(as.stdout_file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    // Close-on-exec drops this descriptor at execve, while the copies dup2 makes as 1 and 2 stay
    // open. Without it a run with standard error closed would still hold the capture file under
    // another number.
    const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::string> env = child_environment(settings);
    // The pointers lead into the strings of `env`, which must not change from here on. The list is
    // built before the fork and ends with a null pointer, as execve requires.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Resolved in the parent, which still has the rights to make the copy for user nobody.
    std::string path = as.nobody ? program_for_nobody(program) : program_path(program);
    char* argv[] = {path.data(), nullptr};
    const std::string dir = cwd.string();
    // The child leaves through _exit or execve, so it never returns into the test framework or
    // runs the parent's destructors.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in_fd = ::open("/dev/null", O_RDONLY);
        if (in_fd < 0 || ::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(126);
        // The steps depend on each other: a mount namespace of its own, propagation turned off so
        // nothing reaches the host, the folder bound onto itself to make it a mount point, then
        // that mount made read-only. They come before the change of user, which would take away
        // the right to mount.
        if (as.read_only_mount &&
            (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
             ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)) {
            ::_exit(kHostRefused);
        }
        // Groups go first and the user last, since after setuid the process may no longer change
        // its groups.
        if (as.nobody && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
            ::_exit(kHostRefused);
        }
        // access judges by the real user, which setuid has changed by now. For the folder X_OK
        // means that it may be entered.
        if (as.nobody && (::access(argv[0], X_OK) != 0 || ::access(dir.c_str(), X_OK) != 0)) ::_exit(kOutOfReach);
        // Comes after the mounts: a folder entered earlier would be the one underneath, still
        // writable.
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        // Left to the end so that number 2 is free when the report starts. The next file a process
        // opens takes the lowest free number, which is how a printer file could end up as standard
        // error.
        if (as.close_stderr) ::close(2);
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    ::close(out_fd);
    ::close(err_fd);
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return result;
    }
    // The capture files are read after the child has ended, when they hold all it wrote.
    wait_child(pid, result);
    result.out = as.stdout_file.empty() ? read_text(out_path) : "";
    result.err = read_text(err_path);
    return result;
}

// Gives a test one scratch folder, which user nobody may enter because SetUp opens it to mode
// 0755.
class ReportSafety : public ::testing::Test {
protected:
    void SetUp() override { fs::permissions(dir.path(), fs::perms(0755)); }

    testing_support::ScratchDir dir;
};

// ---- The printer --------------------------------------------------------------------------------

TEST_F(ReportSafety, ThePrinterIsNeverATableFile) {
    for (const Program& p : kPrograms) {
        build(dir.path(), p);
        age_files(dir.path());
        const Snapshot before = snapshot(dir.path());
        const auto times = mtimes(dir.path());
        // For salesjnl this reads "salesjnl: cannot open table item (C:\ITEM.DB): the data file
        // cannot be opened: it is the printer's file". The index case fixes just the start of its
        // message and looks for "printer's file" separately.
        const std::string data_refused = std::string(p.name) + ": cannot open table " + p.table + " (C:\\" + p.data +
                                         "): the data file cannot be opened: it is the printer's file\n";
        struct Case {
            std::string label;
            std::vector<std::string> settings;
            fs::path stdout_file;
            std::string err_start;
        };
        const Case cases[] = {
            {"printer setting names the data file", {"DOSDB_PRN=" + (dir / p.data).string()}, {}, data_refused},
            {"relative printer setting", {std::string("DOSDB_PRN=") + p.data}, {}, data_refused},
            {"standard output appended to the data file", {}, dir / p.data, data_refused},
            {"printer setting names the index file",
             {"DOSDB_PRN=" + (dir / p.index).string()},
             {},
             std::string(p.name) + ": cannot find index "},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(p.name) + ": " + c.label);
            RunResult r = run_as(p.name, dir.path(), c.settings, RunAs{false, false, false, c.stdout_file});
            EXPECT_TRUE(r.exited && r.status == 1) << r;
            EXPECT_EQ(r.out, "");
            // rfind with position 0 tries a match at the start alone, so a result of 0 means that
            // the text begins with err_start.
            EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
            EXPECT_NE(r.err.find("printer's file"), std::string::npos) << r.err;
            EXPECT_TRUE(snapshot(dir.path()) == before) << "a table file changed";
            EXPECT_TRUE(mtimes(dir.path()) == times) << "a table file was written";
        }
        // Leaves the folder empty for the next program, whose snapshot then covers just its own
        // table.
        fs::remove(dir / p.data);
        fs::remove(dir / p.index);
    }
}

TEST_F(ReportSafety, WithStandardErrorClosedTheDiagnosticNeverReachesThePrinterFile) {
    // No table: the report says so on standard error, which is closed; the printer file opened
    // first must not have taken its number.
    RunResult r = run_as("salesjnl", dir.path(), {"DOSDB_PRN=out.txt"}, RunAs{true, false, false, {}});
    EXPECT_TRUE(r.exited && r.status == 1) << r;
    EXPECT_EQ(read_text(dir / "out.txt"), "");
    // And a complete run still prints its report there.
    build(dir.path(), kPrograms[0], 3);
    // The printer file is appended to, and the first run left it empty, so it should now hold
    // exactly one report. The plain run below supplies the expected text.
    r = run_as("salesjnl", dir.path(), {"DOSDB_PRN=out.txt"}, RunAs{true, false, false, {}});
    EXPECT_TRUE(r.exited && r.status == 1) << r;
    RunResult plain = run_report("salesjnl", dir.path());
    EXPECT_EQ(read_text(dir / "out.txt"), plain.out);
    EXPECT_NE(plain.out, "");
}

TEST_F(ReportSafety, APrinterFileThatCannotBeWrittenSaysWhy) {
    build(dir.path(), kPrograms[0], 1);
    write_text(dir / "locked.txt", "");
    // The file belongs to the user running the tests, so user nobody gets no access at all. Root
    // would open it in spite of the mode, hence the run as nobody.
    fs::permissions(dir / "locked.txt", fs::perms::owner_read);
    RunResult r = run_as("salesjnl", dir.path(), {"DOSDB_PRN=locked.txt"}, RunAs{false, true, false, {}});
    if (const std::string why = not_run(r, dir.path()); !why.empty()) GTEST_SKIP() << why;
    EXPECT_TRUE(r.exited && r.status == 1) << r;
    EXPECT_EQ(
        r.err,
        "salesjnl: cannot print table item: the printer device prn cannot be opened: locked.txt: permission denied\n");
    EXPECT_EQ(read_text(dir / "locked.txt"), "");
}

TEST_F(ReportSafety, AFullPrinterDeviceStillLetsTheReportRunToItsEnd) {
    build(dir.path(), kPrograms[0], 30);
    age_files(dir.path());
    const Snapshot before = snapshot(dir.path());
    // /dev/full can be opened, but a write to it fails for lack of space, so the failure comes
    // during printing and not at the opening.
    RunResult r = run_as("salesjnl", dir.path(), {"DOSDB_PRN=/dev/full"}, RunAs{});
    EXPECT_TRUE(r.exited && r.status == 1) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(snapshot(dir.path()) == before);
}

// ---- Read-only tables ---------------------------------------------------------------------------

TEST_F(ReportSafety, ReadOnlyTablesGiveTheSameReportsAndStayUntouched) {
    for (const Program& p : kPrograms) {
        build(dir.path(), p, 15);
        // The same program on the writable table gives the expected text, so the test needs no
        // formatter of its own.
        const RunResult writable = run_report(p.name, dir.path());
        ASSERT_EQ(writable.err, "");
        ASSERT_NE(writable.out, "");
        struct Case {
            const char* label;
            bool data_read_only;
            bool index_read_only;
            RunAs as;
        };
        const Case cases[] = {
            {"read-only files", true, true, RunAs{false, true, false, {}}},
            {"read-only data file", true, false, RunAs{false, true, false, {}}},
            {"read-only index file", false, true, RunAs{false, true, false, {}}},
            {"read-only mount", false, false, RunAs{false, false, true, {}}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(p.name) + ": " + c.label);
            // Files of user nobody are writable by nobody; root's files at 0444 are not.
            const fs::perms ro = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
            // Write permission for others keeps the file that is not under test writable for
            // nobody, so those cases also show that the report leaves alone a file it could write.
            const fs::perms rw = ro | fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
            fs::permissions(dir / p.data, c.data_read_only ? ro : rw);
            fs::permissions(dir / p.index, c.index_read_only ? ro : rw);
            age_files(dir.path());
            const Snapshot before = snapshot(dir.path());
            const auto times = mtimes(dir.path());
            RunResult r = run_as(p.name, dir.path(), {}, c.as);
            // Skips this case, not the whole test: the cases as nobody and the mount need
            // different privileges, and a host may allow one of them.
            if (const std::string why = not_run(r, dir.path()); !why.empty()) {
                std::printf("skipped %s: %s\n", c.label, why.c_str());
                continue;
            }
            EXPECT_TRUE(r.exited && r.status == 1) << r;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out, writable.out);
            EXPECT_TRUE(snapshot(dir.path()) == before) << "a table file changed";
            // Writable or not, a file the report only read keeps its time.
            const auto now = mtimes(dir.path());
            EXPECT_EQ(now.at(p.data), times.at(p.data));
            EXPECT_EQ(now.at(p.index), times.at(p.index));
        }
        fs::remove(dir / p.data);
        fs::remove(dir / p.index);
    }
}

// ---- What the diagnostics say ---------------------------------------------------------------------

TEST_F(ReportSafety, OpenFailuresSayWhatTheHostSaid) {
    // Stops before the reason, because the cases go on with either " cannot be opened" or " does
    // not exist".
    const std::string kNoIndex = "salesjnl: cannot find index invoice_num of table item (C:\\ITEM.DB): C:\\ITEM.IDX";
    const std::string kNoData = "salesjnl: cannot open table item (C:\\ITEM.DB): the data file cannot be opened";
    struct Case {
        const char* label;
        // Changes the finished table; it gets the drive folder and runs after the build.
        std::function<void(const fs::path&)> make;
        bool nobody;
        std::string err;
    };
    const Case cases[] = {
        {"data file name in two letter cases",
         [](const fs::path& d) {
             // Neither file keeps the exact name ITEM.DB, so a lookup that ignores case finds two
             // candidates and no exact match.
             fs::rename(d / "ITEM.DB", d / "item.db");
             fs::copy_file(d / "item.db", d / "Item.Db");
         },
         false, kNoData + ": its name matches two or more files that differ only in letter case\n"},
        {"index file name in two letter cases",
         [](const fs::path& d) {
             fs::rename(d / "ITEM.IDX", d / "item.idx");
             fs::copy_file(d / "item.idx", d / "Item.Idx");
         },
         false, kNoIndex + " cannot be opened: its name matches two or more files that differ only in letter case\n"},
        {"data file without permission", [](const fs::path& d) { fs::permissions(d / "ITEM.DB", fs::perms::none); },
         true, kNoData + ": permission denied\n"},
        {"index file without permission", [](const fs::path& d) { fs::permissions(d / "ITEM.IDX", fs::perms::none); },
         true, kNoIndex + " cannot be opened: permission denied\n"},
        {"data file a directory",
         [](const fs::path& d) {
             fs::remove(d / "ITEM.DB");
             fs::create_directory(d / "ITEM.DB");
         },
         false, kNoData + ": it is not a regular file\n"},
        {"data file a link out of the drive",
         [](const fs::path& d) {
             // The file moves one level up as drive-ITEM.DB, and the link's "../drive-ITEM.DB" is
             // resolved from the drive folder. The target exists and holds a sound table, so its
             // place is the one thing left to refuse.
             fs::rename(d / "ITEM.DB", d.parent_path() / (d.filename().string() + "-ITEM.DB"));
             fs::create_symlink("../" + d.filename().string() + "-ITEM.DB", d / "ITEM.DB");
         },
         false, kNoData + ": the path leads outside its drive\n"},
        {"missing data file, named with the host's path and words",
         [](const fs::path& d) { fs::remove(d / "ITEM.DB"); }, false,
         kNoData + ": DIR/ITEM.DB: No such file or directory\nsalesjnl: looked for ITEM.DB in DIR (the current " +
             "folder): the report reads its table in the current folder, or in the folder DOSDB_DRIVE_C names\n"},
        {"missing index file", [](const fs::path& d) { fs::remove(d / "ITEM.IDX"); }, false,
         kNoIndex + " does not exist (run tbltool check ITEM)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new tree for each case, since `make` leaves the table damaged. The extra level above
        // the drive gives the link case a place outside the drive that is still within the scratch
        // folder.
        testing_support::ScratchDir top;
        const fs::path d = top / "drive";
        fs::create_directories(d);
        fs::permissions(top.path(), fs::perms(0755));
        build(d, kPrograms[0], 2);
        c.make(d);
        RunResult r = run_as("salesjnl", d, {}, RunAs{false, c.nobody, false, {}});
        if (const std::string why = not_run(r, d); !why.empty()) {
            std::printf("skipped %s: %s\n", c.label, why.c_str());
            continue;
        }
        EXPECT_TRUE(r.exited && r.status == 1) << r;
        EXPECT_EQ(r.out, "");
        // with_dir puts the real folder where the expected text says DIR.
        EXPECT_EQ(r.err, with_dir(c.err, d));
    }
}

// ---- Swaps racing the reports -------------------------------------------------------------------

TEST_F(ReportSafety, SwapsDuringRunsNeverPrintOrWriteAnOutsideTable) {
    const fs::path drive = dir / "drive";
    const fs::path secret = dir / "secret";
    fs::create_directories(drive);
    fs::create_directories(secret);
    build_table(drive, "item", kItemSchema, {item(1, "Inside")});
    // The same row but for the customer. "Outside" does not contain "Inside", so the two searches
    // below cannot mistake one table for the other.
    build_table(secret, "item", kItemSchema, {item(1, "Outside")});
    for (const char* name : {"ITEM.DB", "ITEM.IDX"}) {
        // A second name for the same file keeps its contents within reach while the first name is
        // taken away or replaced.
        fs::create_hard_link(drive / name, drive / (std::string("keep.") + name));
    }
    age_files(secret);
    const Snapshot secret_before = snapshot(secret);
    const auto secret_times = mtimes(secret);

    // An optional, so the swapper can be destroyed before the checks instead of at the end of the
    // test.
    std::optional<testing_support::TableSwapper> swapper(std::in_place, drive);
    int runs = 0;
    int printed_inside = 0;
    int printed_outside = 0;
    testing_support::race_swaps(*swapper, 150, [&] {
        RunResult r = run_report("salesjnl", drive);
        ++runs;
        if (r.out.find("Outside") != std::string::npos) ++printed_outside;
        // Counted for the failure message alone; how many runs meet the drive's own table depends
        // on timing.
        if (r.out.find("Inside") != std::string::npos) ++printed_inside;
    });
    swapper.reset();  // the swaps end here
    EXPECT_EQ(printed_outside, 0) << "of " << runs << " runs (" << printed_inside << " printed the drive's table)";
    EXPECT_TRUE(snapshot(secret) == secret_before);
    EXPECT_TRUE(mtimes(secret) == secret_times);
}

}  // namespace
