// The host services: DOS path lookup, descriptor I/O, heap counters, the fault plan, the exit-time
// list and the printer stream.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "test_support.h"

using testing_support::PlatformTest;

namespace {

// Adds nothing to PlatformTest and only groups the path and descriptor tests. `dir` holds the
// files that these tests open as drive C:, and `start` holds the counters that later values are
// compared with.
class PlatformFiles : public PlatformTest {};

TEST_F(PlatformFiles, FindsFilesInAnyLetterCase) {
    // The stored spelling has mixed case. The names tried below also leave out the drive letter,
    // leave out the backslash after it, or use forward slashes, and must still reach the same
    // three bytes.
    dir.write("Data/Item.Db", {1, 2, 3});
    for (const char* name :
         {"C:\\DATA\\ITEM.DB", "C:\\data\\item.db", "c:\\Data\\Item.Db", "\\DATA\\ITEM.DB", "C:DATA\\ITEM.DB",
          "C:/DATA/ITEM.DB", "C:\\DATA\\.\\ITEM.DB", "C:\\X\\..\\DATA\\ITEM.DB"}) {
        SCOPED_TRACE(name);
        // The path that goes into X and back out names a directory that nothing else here makes,
        // so it is created just before that case, as the parent of an empty file.
        if (std::strstr(name, "\\X\\") != nullptr) dir.write("X/keep", {});
        std::int16_t fd = plat_open(name);
        ASSERT_GE(fd, 0);
        std::uint8_t buf[8] = {};
        // Asking for eight bytes of a three-byte file gives 3, and the last byte shows that it was
        // the right file.
        EXPECT_EQ(plat_read(fd, buf, 8), 3);
        EXPECT_EQ(buf[2], 3);
        EXPECT_EQ(plat_close(fd), 0);
    }
}

TEST_F(PlatformFiles, RefusesWhatItCannotOpenSafely) {
    dir.write("ITEM.DB", {1});
    // Neither spelling equals TWIN.DB letter for letter and both match it when case is ignored, so
    // there is no single file to choose. This needs a host file system that keeps names differing
    // only in case apart.
    dir.write("Twin.db", {1});
    dir.write("TWIN.Db", {2});
    dir.write("sub/ok.db", {3});
    ASSERT_EQ(::mkfifo((dir / "PIPE.DB").c_str(), 0600), 0);
    struct Case {
        const char* path;
        const char* why;
    };
    // A path may step up as long as it stays at or below the root. SUB\..\..\ITEM.DB goes one
    // level down, back to the root and then one above it, so it is refused although ITEM.DB
    // exists.
    const Case cases[] = {
        {"C:\\MISSING.DB", "missing file"},
        {"C:\\NODIR\\ITEM.DB", "missing directory"},
        {"C:\\..\\ITEM.DB", "climbs above the drive"},
        {"C:\\SUB\\..\\..\\ITEM.DB", "climbs above the drive after a step down"},
        {"C:\\TWIN.DB", "two inexact matches and no exact one"},
        {"X:\\ITEM.DB", "drive not present"},
        {"1:\\ITEM.DB", "not a drive letter"},
        {"C:\\SUB", "a directory"},
        {"C:\\PIPE.DB", "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(plat_open(c.path), -1);
    }
    // Some refusals can only be decided after something on the host has been opened, so the count
    // must be back where it was when the test started.
    EXPECT_EQ(plat_counters().open_descriptors, start.open_descriptors);
}

TEST_F(PlatformFiles, SymbolicLinksNeverLeaveTheDrive) {
    testing_support::ScratchDir outside;
    outside.write("ITEM.DB", {1});
    outside.write("SUB/ITEM.DB", {1});
    // The file inside holds 2 and those outside hold 1, so the byte read tells which file a link
    // really led to.
    dir.write("SUB/ITEM.DB", {2});
    namespace fs = std::filesystem;
    fs::create_directory_symlink(outside.path(), dir / "OUT");
    fs::create_symlink(outside / "ITEM.DB", dir / "FAR.DB");
    fs::create_directory_symlink("..", dir / "SUB" / "UP");  // inside: the drive's root
    // The link text is made relative to SUB, where the link lies, so following it climbs through
    // the drive's root to the outside directory.
    fs::create_directory_symlink(fs::relative(outside.path(), dir / "SUB"), dir / "SUB" / "AWAY");
    fs::create_symlink("ITEM.DB", dir / "SUB" / "NEAR.DB");  // inside, relative
    // The target lies inside the drive but does not exist, so this case fails for want of a file
    // and not for leaving the drive.
    fs::create_symlink(dir / "MISSING.DB", dir / "DANGLE.DB");
    struct Case {
        const char* path;
        bool opens;
    };
    const Case cases[] = {
        {"C:\\OUT\\ITEM.DB", false},
        {"C:\\out\\item.db", false},  // found by the inexact match, refused all the same
        {"C:\\FAR.DB", false},
        {"C:\\far.db", false},
        {"C:\\SUB\\AWAY\\ITEM.DB", false},  // a relative link that climbs out
        {"C:\\SUB\\away\\SUB\\item.db", false},
        {"C:\\OUT\\..\\SUB\\ITEM.DB", false},  // every component named must be sound
        {"C:\\SUB\\UP\\SUB\\ITEM.DB", true},
        {"C:\\SUB\\NEAR.DB", true},
        {"C:\\DANGLE.DB", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::int16_t fd = plat_open(c.path);
        EXPECT_EQ(fd >= 0, c.opens);
        if (fd < 0) continue;
        std::uint8_t b = 0;
        EXPECT_EQ(plat_read(fd, &b, 1), 1);
        // Both paths that open end at SUB/ITEM.DB: UP leads to the root and SUB is entered again
        // from there, while NEAR.DB names the file beside it.
        EXPECT_EQ(b, 2);
        EXPECT_EQ(plat_close(fd), 0);
    }
    EXPECT_EQ(outside.read("ITEM.DB"), (std::vector<std::uint8_t>{1}));
}

// POSIX hands out the lowest free number, so after closing 0 and 1 a plain open would return 0.
// The child exits with 0 only for a number above 2; a failed open gives -1 and so ends with 3 as
// well.
TEST_F(PlatformFiles, DescriptorsStayClearOfTheStandardStreams) {
    dir.write("ITEM.DB", {1});
    // In a child: with standard input and output closed, an opened table must not take their
    // numbers, or printer text meant for standard output would land in the table.
    EXPECT_EXIT(
        {
            ::close(0);
            ::close(1);
            const std::int16_t fd = plat_open("C:\\ITEM.DB");
            std::_Exit(fd > 2 ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}

// Ignoring case, Twin.db matches both files and would be ambiguous. The letter-for-letter match
// settles it, and the byte 1 shows which file was taken.
TEST_F(PlatformFiles, ExactNameWinsOverInexactOnes) {
    dir.write("Twin.db", {1});
    dir.write("TWIN.Db", {2});
    std::int16_t fd = plat_open("C:\\Twin.db");
    ASSERT_GE(fd, 0);
    std::uint8_t b = 0;
    EXPECT_EQ(plat_read(fd, &b, 1), 1);
    EXPECT_EQ(b, 1);
    plat_close(fd);
}

TEST_F(PlatformFiles, OpenNeverCreatesOrTruncates) {
    dir.write("A.DB", {9, 9, 9, 9});
    std::int16_t fd = plat_open("C:\\A.DB");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(plat_seek(fd, 2), 2);
    const std::uint8_t w[3] = {7, 7, 7};
    EXPECT_EQ(plat_write(fd, w, 3), 3);
    // Moving far past the end adds no bytes by itself. The write of three at offset 2 has already
    // made the four-byte file five long, and it must stay at five.
    EXPECT_EQ(plat_seek(fd, 100000), 100000);
    EXPECT_EQ(plat_close(fd), 0);
    EXPECT_EQ(dir.read("A.DB"), (std::vector<std::uint8_t>{9, 9, 7, 7, 7}));
    // Checked before the failed open too, so that its absence afterwards says something about the
    // open.
    EXPECT_FALSE(std::filesystem::exists(dir / "B.DB"));
    EXPECT_EQ(plat_open("C:\\B.DB"), -1);
    EXPECT_FALSE(std::filesystem::exists(dir / "B.DB"));
}

TEST_F(PlatformFiles, RelativePathsUseTheCurrentDirectoryOfTheirDrive) {
    dir.write("ACCTS/JAN/ITEM.DB", {5});
    // Drive 3 is C: here, since this call counts drives from 1. The directory is given without a
    // leading backslash, the form in which it is read back below.
    plat_test_set_current_dir(3, "ACCTS\\JAN");
    std::int16_t fd = plat_open("ITEM.DB");
    ASSERT_GE(fd, 0);
    plat_close(fd);
    // From ACCTS\JAN this goes up to ACCTS and down into JAN again, reaching the same file in
    // another letter case.
    fd = plat_open("..\\JAN\\item.db");
    ASSERT_GE(fd, 0);
    plat_close(fd);
    char cwd[65];
    EXPECT_EQ(plat_current_dir(3, cwd, sizeof cwd), 0);
    EXPECT_STREQ(cwd, "ACCTS\\JAN");
    // The nine characters and their terminator need ten bytes, so a buffer of five is refused
    // instead of getting a shortened path.
    EXPECT_EQ(plat_current_dir(3, cwd, 5), -1);
}

// Two numberings meet here. The current drive counts from 0, so 2 is C: and 0 is A:, while the
// current directory calls count from 1, so 3 is C: and 1 is A:.
TEST_F(PlatformFiles, DrivesExistOnlyWhenMapped) {
    char cwd[65];
    EXPECT_EQ(plat_current_drive(), 2);
    EXPECT_EQ(plat_current_dir(3, cwd, sizeof cwd), 0);
    EXPECT_STREQ(cwd, "");
    EXPECT_EQ(plat_current_dir(24, cwd, sizeof cwd), -1);  // X:
    testing_support::ScratchDir other;
    plat_test_map_drive('A', other.path().c_str());
    other.write("ITEM.DB", {1});
    EXPECT_EQ(plat_current_dir(1, cwd, sizeof cwd), 0);
    std::int16_t fd = plat_open("a:\\item.db");
    ASSERT_GE(fd, 0);
    plat_close(fd);
    // From here a name without a drive letter is looked up on A:. This test writes ITEM.DB only
    // there, so the open below cannot succeed by way of C:.
    plat_test_set_current_drive(0);
    EXPECT_EQ(plat_current_drive(), 0);
    fd = plat_open("ITEM.DB");
    ASSERT_GE(fd, 0);
    plat_close(fd);
}

TEST_F(PlatformFiles, ShortReadsGiveTheCountMoved) {
    dir.write("S.DB", {1, 2, 3});
    std::int16_t fd = plat_open("C:\\S.DB");
    ASSERT_GE(fd, 0);
    std::uint8_t buf[10];
    EXPECT_EQ(plat_seek(fd, 1), 1);
    // From position 1 of three bytes only two are left. The next read gives 0 for the end of the
    // file, which callers must keep apart from the -1 of a failure.
    EXPECT_EQ(plat_read(fd, buf, 10), 2);
    EXPECT_EQ(plat_read(fd, buf, 10), 0);
    EXPECT_EQ(plat_close(fd), 0);
    EXPECT_EQ(plat_close(fd), -1);  // already closed
}

// Groups the heap tests together with those of the fault plan and the exit list.
class PlatformHeap : public PlatformTest {};

TEST_F(PlatformHeap, CountsBlocksAndBytes) {
    EXPECT_EQ(plat_alloc(0), nullptr);
    void* a = plat_alloc(100);
    void* b = plat_alloc(28);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    PlatCounters c = plat_counters();
    // Compared with `start`, because blocks may already be in use when the test begins. The bytes
    // are those asked for, 100 + 28 = 128, with no overhead added.
    EXPECT_EQ(c.live_allocations - start.live_allocations, 2);
    EXPECT_EQ(c.bytes_in_use - start.bytes_in_use, 128);
    plat_free(a);
    void* d = plat_alloc(10);
    // Only 28 + 10 = 38 bytes are in use now, but the high-water mark keeps the earlier peak. It
    // is a lower bound because the peak may have been higher before this test.
    EXPECT_GE(plat_counters().bytes_high_water - start.bytes_in_use, 128);
    plat_free(b);
    plat_free(d);
    plat_free(nullptr);
}

TEST_F(PlatformHeap, FaultPlanFailsExactlyTheNthCall) {
    struct Case {
        std::int64_t nth;
        bool persistent;
        // One entry for each call made, so its length also sets how many allocations the case
        // tries.
        std::vector<bool> expect_fail;  // for calls 1..6
    };
    const Case cases[] = {
        {1, false, {true, false, false, false, false, false}},
        {3, false, {false, false, true, false, false, false}},
        {3, true, {false, false, true, true, true, true}},
    };
    for (const Case& c : cases) {
        // Calls are counted from the moment the plan is set. With nth 3 the third call fails, and
        // only that one unless the plan is persistent, when calls 4 to 6 fail as well.
        plat_fault_set(PlatCall::alloc, c.nth, c.persistent);
        EXPECT_FALSE(plat_fault_fired());
        for (std::size_t i = 0; i < c.expect_fail.size(); ++i) {
            void* p = plat_alloc(8);
            EXPECT_EQ(p == nullptr, c.expect_fail[i]) << "nth " << c.nth << " call " << i + 1;
            plat_free(p);
        }
        EXPECT_TRUE(plat_fault_fired());
        plat_fault_clear();
    }
}

// The calls that work with the heap inside fail as their comments say when it runs out (every
// allocation failing, operator new's included): no exception leaves them, nothing stays open.
TEST_F(PlatformHeap, CallsThatRunOutOfMemoryFailWithTheirOutOfMemoryResult) {
    dir.write("F.DB", {1, 2, 3, 4});
    std::filesystem::create_directory(dir / "other");
    const std::string other = (dir / "other").string();
    char root[16];
    // Results are kept in variables until the plan is cleared, because the test macros may
    // allocate memory themselves and would fail under it. The string `other` is built beforehand
    // for the same reason.
    plat_fault_set(PlatCall::alloc, 1, true);
    const std::int16_t opened = plat_open("F.DB");
    // The reason must be read before the next open, which sets its own.
    const bool open_said =
        plat_open_failure() == PlatOpenFailure::host_error && plat_open_errno() == ENOMEM && plat_open_out_of_memory();
    const std::int16_t shared = plat_open_shared("F.DB");
    const bool shared_said = plat_open_out_of_memory();
    const std::int16_t rooted = plat_host_root(other.c_str(), root, sizeof root);
    PrnStream* const printer = plat_prn_open("prn", "a");
    const bool printer_said = plat_open_out_of_memory();
    plat_fault_clear();
    EXPECT_EQ(opened, -1);
    EXPECT_TRUE(open_said);
    EXPECT_EQ(shared, -1);
    EXPECT_TRUE(shared_said);
    EXPECT_EQ(rooted, PLAT_NO_MEMORY);
    EXPECT_EQ(printer, nullptr);
    EXPECT_TRUE(printer_said);
    // With memory again, each works.
    const std::int16_t fd = plat_open("F.DB");
    EXPECT_GE(fd, 3);
    EXPECT_FALSE(plat_open_out_of_memory());
    EXPECT_EQ(plat_close(fd), 0);
    EXPECT_EQ(plat_host_root(other.c_str(), root, sizeof root), 0);
}

TEST_F(PlatformHeap, FaultPlanCoversEveryKindOfCall) {
    dir.write("F.DB", {1, 2, 3, 4});
    std::uint8_t buf[4];
    plat_fault_set(PlatCall::open, 1, false);
    EXPECT_EQ(plat_open("C:\\F.DB"), -1);
    std::int16_t fd = plat_open("C:\\F.DB");
    ASSERT_GE(fd, 0);
    plat_fault_set(PlatCall::seek, 1, false);
    EXPECT_EQ(plat_seek(fd, 0), -1);
    EXPECT_EQ(plat_seek(fd, 0), 0);
    // The plan lets the first read through and fails the second, so the file needs no more than
    // one good byte here.
    plat_fault_set(PlatCall::read, 2, false);
    EXPECT_EQ(plat_read(fd, buf, 1), 1);
    EXPECT_EQ(plat_read(fd, buf, 1), -1);
    plat_fault_set(PlatCall::write, 1, true);
    EXPECT_EQ(plat_write(fd, buf, 1), -1);
    EXPECT_EQ(plat_write(fd, buf, 1), -1);
    plat_fault_set(PlatCall::close, 1, false);
    EXPECT_EQ(plat_close(fd), -1);  // reported, and the descriptor is released all the same
    EXPECT_EQ(plat_counters().open_descriptors, start.open_descriptors);
    // Both writes were failed by the plan, so not a byte of the file may have changed.
    EXPECT_EQ(dir.read("F.DB"), (std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_GE(plat_call_count(PlatCall::read), 2);
}

// Exit functions take no arguments, so they report through these globals. There are four slots, so
// a test may let at most four calls run after setting exit_calls to 0.
int exit_order[4];
int exit_calls = 0;
void exit_first() { exit_order[exit_calls++] = 1; }
void exit_second() { exit_order[exit_calls++] = 2; }

TEST_F(PlatformHeap, ExitListRunsLastRegisteredFirstAndHoldsThirtyTwo) {
    exit_calls = 0;
    EXPECT_EQ(plat_atexit(exit_first), 0);
    EXPECT_EQ(plat_atexit(exit_second), 0);
    plat_test_run_exit_list();
    ASSERT_EQ(exit_calls, 2);
    EXPECT_EQ(exit_order[0], 2);
    EXPECT_EQ(exit_order[1], 1);
    // All 32 places are free again, which shows that running the list also emptied it: with the
    // two earlier functions still registered only 30 would fit. The next one is refused with -1.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(plat_atexit(exit_first), 0);
    EXPECT_EQ(plat_atexit(exit_first), -1);
    // The list is full at this point, so the platform is reset, and C: has to be mapped to the
    // scratch directory again afterwards.
    plat_test_reset();
    plat_test_map_drive('C', dir.path().c_str());
}

TEST_F(PlatformHeap, HugeAllocationFails) {
    // Adding even a little to such sizes wraps round: SIZE_MAX + 16 is 15. The request must fail
    // and not turn into a tiny block.
    EXPECT_EQ(plat_alloc(SIZE_MAX), nullptr);
    EXPECT_EQ(plat_alloc(SIZE_MAX - 8), nullptr);
}

// ---- Program exit -------------------------------------------------------------------------------
// These run in a child started afresh, so that the platform's first use is the one the scene makes.

PrnStream* exit_scene_prn = nullptr;

// An exit function that still uses the platform: a file, the heap and the printer stream.
void exit_scene_handler() {
    // The outcomes go into the printed text, because the parent process can only see the file that
    // the child leaves behind.
    const std::int16_t fd = plat_open("C:\\F.DB");
    void* block = plat_alloc(8);
    plat_prn_printf(exit_scene_prn, "at exit: open %s, alloc %s\n", fd >= 0 ? "ok" : "failed",
                    block != nullptr ? "ok" : "failed");
    if (fd >= 0) plat_close(fd);
    plat_free(block);
}

void exit_scene_late() { plat_prn_printf(exit_scene_prn, "registered last, run first\n"); }

// A report that ends early with std::exit, its printer stream still open and unflushed.
[[noreturn]] void exit_scene(const std::string& where) {
    // std::exit runs exit functions and destroys static objects latest first. Whatever the
    // platform set up after this call could therefore be gone before the handler runs, which makes
    // registering first the hardest order.
    plat_atexit(exit_scene_handler);  // the first platform call of the process
    plat_map_drive('C', where.c_str());
    setenv("DOSDB_PRN", (where + "/prn.txt").c_str(), 1);
    exit_scene_prn = plat_prn_open("prn", "a");
    // Status 3 differs from the 1 that the test expects, and _Exit leaves without running the exit
    // functions, which would print to a null stream.
    if (exit_scene_prn == nullptr) std::_Exit(3);
    plat_prn_printf(exit_scene_prn, "report\n");
    plat_atexit(exit_scene_late);
    std::exit(1);
}

TEST(PlatformExit, ExitListRunsBeforeThePrinterStreamIsFlushed) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    // In this style the child starts the test program again and runs this test from its top, so
    // the code up to EXPECT_EXIT is executed in both processes. The old style is put back below
    // for later tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Set only by the parent, this variable tells the two processes apart and hands the child the
    // parent's directory, so that both work on the same prn.txt.
    const char* given = std::getenv("DOSDB_TEST_EXIT_DIR");
    std::optional<testing_support::ScratchDir> made;
    std::string where;
    if (given != nullptr) {
        where = given;  // in the child
    } else {
        made.emplace();
        where = made->path().string();
        made->write("F.DB", {1});
        setenv("DOSDB_TEST_EXIT_DIR", where.c_str(), 1);
    }
    // The child does not get past this statement, so `made`, which is empty there, is used below
    // only in the parent.
    EXPECT_EXIT(exit_scene(where), testing::ExitedWithCode(1), "");
    // Left set, it would make a repeated run in this process take itself for the child.
    unsetenv("DOSDB_TEST_EXIT_DIR");
    GTEST_FLAG_SET(death_test_style, style);
    // The report text comes first, then the exit functions in reverse order of registration. The
    // last two lines are present only if the stream is flushed after the list has run.
    const std::string want = "report\nregistered last, run first\nat exit: open ok, alloc ok\n";
    const std::vector<std::uint8_t> text = made->read("prn.txt");
    EXPECT_EQ(std::string(text.begin(), text.end()), want);
}

class PlatformPrinter : public PlatformTest {
protected:
    // The environment belongs to the whole process, so settings left behind would redirect the
    // printer in later tests.
    void TearDown() override {
        unsetenv("DOSDB_PRN");
        unsetenv("DOSDB_PRN_CRLF");
        PlatformTest::TearDown();
    }
};

TEST_F(PlatformPrinter, AppendsToTheFileSettingWithChosenLineEnds) {
    const std::string file = (dir / "report.txt").string();
    dir.write("report.txt", {'o', 'l', 'd', '\n'});
    setenv("DOSDB_PRN", file.c_str(), 1);
    PrnStream* s = plat_prn_open("prn", "a");
    ASSERT_NE(s, nullptr);
    // The count is 5 for "A 12" and its line end, 44 for the padded field, 1 for the bar, 4 for
    // "2.00" and 1 for the form feed, 55 in all. As a double 2.005 lies just below its decimal
    // value, so it rounds down to 2.00.
    EXPECT_EQ(plat_prn_printf(s, "A %d\n%44s|%.2f\f", 12, "x", 2.005), 55);
    EXPECT_EQ(plat_prn_close(s), 0);
    std::string text(std::string(43, ' ') + "x");
    std::vector<std::uint8_t> want = {'o', 'l', 'd', '\n', 'A', ' ', '1', '2', '\n'};
    want.insert(want.end(), text.begin(), text.end());
    for (char ch : std::string("|2.00\f")) want.push_back(static_cast<std::uint8_t>(ch));
    EXPECT_EQ(dir.read("report.txt"), want);

    // Only text printed from now on gets the two-character line ends; the lines already in the
    // file keep theirs. The device name is given in capitals this time and must work too.
    setenv("DOSDB_PRN_CRLF", "1", 1);
    s = plat_prn_open("PRN", "a");
    ASSERT_NE(s, nullptr);
    plat_prn_printf(s, "x\ny\n");
    plat_prn_close(s);
    for (char ch : std::string("x\r\ny\r\n")) want.push_back(static_cast<std::uint8_t>(ch));
    EXPECT_EQ(dir.read("report.txt"), want);
}

TEST_F(PlatformPrinter, ServesOnlyThePrinterDeviceForAppending) {
    EXPECT_EQ(plat_prn_open("lpt9", "a"), nullptr);
    EXPECT_EQ(plat_prn_open("prn", "w"), nullptr);
    // Device and mode are right this time, so the refusal comes from the missing directories,
    // which opening the printer does not create.
    setenv("DOSDB_PRN", (dir / "no" / "such" / "dir.txt").c_str(), 1);
    EXPECT_EQ(plat_prn_open("prn", "a"), nullptr);
}

std::int16_t answer_fail(std::int16_t, std::int16_t) { return PLAT_CRITICAL_FAIL; }

// Writing to a pipe without a reader raises SIGPIPE, which by default kills the process. The child
// must outlive that and learn of the loss from the -1 of the close. Its other exit codes tell a
// failed setup (4), a failed open (5) and an unreported loss (6) apart.
TEST_F(PlatformPrinter, ClosedPipeFailsTheWritesInsteadOfEndingTheProgram) {
    // In a child: standard output is a pipe nobody reads any more.
    EXPECT_EXIT(
        {
            int ends[2];
            if (::pipe(ends) != 0 || ::dup2(ends[1], 1) < 0) std::_Exit(4);
            ::close(ends[0]);
            ::close(ends[1]);
            plat_set_critical_handler(answer_fail);
            PrnStream* s = plat_prn_open("prn", "a");
            if (s == nullptr) std::_Exit(5);
            const std::string big(10000, 'z');
            plat_prn_printf(s, "%s", big.c_str());
            std::_Exit(plat_prn_close(s) == -1 ? 0 : 6);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(PlatformPrinter, LongTextIsWrittenWhole) {
    setenv("DOSDB_PRN", (dir / "long.txt").c_str(), 1);
    PrnStream* s = plat_prn_open("prn", "a");
    ASSERT_NE(s, nullptr);
    std::string big(10000, 'z');
    // One call carries 10000 characters, so text longer than a small formatting buffer must not be
    // cut, and three calls must add up to exactly 30000 bytes.
    for (int i = 0; i < 3; ++i) plat_prn_printf(s, "%s", big.c_str());
    EXPECT_EQ(plat_prn_close(s), 0);
    EXPECT_EQ(plat_prn_close(s), -1);  // already closed: refused, not freed twice
    EXPECT_EQ(dir.read("long.txt").size(), 30000u);
}

}  // namespace
