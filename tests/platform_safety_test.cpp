// Opening table files safely: the reason a failed open gives, symbolic links resolved by hand
// inside the drive, opens that race a hostile swap of files and links and never leave the drive,
// read-only table files, and the printer kept apart from the tables and the standard streams.
// The path cases run twice: with the kernel's resolution beneath a directory and with the walk
// by directory descriptors alone.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "report_fixture.h"
#include "table/table.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDir;

constexpr uid_t kNobody = 65534;

// Runs `body` in a forked child and gives its exit status (-1 when it did not exit).
int in_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) std::_Exit(body());
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Becomes user nobody; false when that is not possible.
bool become_nobody() { return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0; }

// In a child: remounts `dir` read-only in a mount namespace of the child's own, so nothing is left
// mounted when it ends. False when the host does not allow it.
bool make_read_only_mount(const fs::path& dir) {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

struct Times {
    timespec mtime{};
    bool operator==(const Times& o) const { return mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec; }
};

Times times_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return Times{st.st_mtim};
}

ino_t inode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Sets a file's times far in the past, so that any write would show.
void age(const fs::path& p) {
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), old, 0);
}

class Resolution : public testing_support::PlatformTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        plat_test_kernel_resolution(GetParam());
    }
    void TearDown() override {
        plat_test_kernel_resolution(true);
        unsetenv("DOSDB_PRN");
        PlatformTest::TearDown();
    }
    // Opens and reads the first byte: the byte, or -1 when the open fails.
    int first_byte(const char* path) {
        const std::int16_t fd = plat_open(path);
        if (fd < 0) return -1;
        std::uint8_t b = 0;
        const bool read = plat_read(fd, &b, 1) == 1;
        plat_close(fd);
        return read ? b : -2;
    }
};

INSTANTIATE_TEST_SUITE_P(KernelAndWalk, Resolution, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Kernel" : "Walk"; });

TEST_P(Resolution, FailedOpensSayWhy) {
    ScratchDir outside;
    outside.write("ITEM.DB", {9});
    dir.write("ITEM.DB", {1});
    dir.write("Twin.db", {1});
    dir.write("TWIN.Db", {2});
    dir.write("SUB/ok.db", {3});
    ASSERT_EQ(::mkfifo((dir / "PIPE.DB").c_str(), 0600), 0);
    fs::create_symlink(outside / "ITEM.DB", dir / "OUT.DB");
    fs::create_symlink("../" + outside.path().filename().string() + "/ITEM.DB", dir / "RELOUT.DB");
    fs::create_symlink("LOOP.DB", dir / "LOOP.DB");
    fs::create_directory_symlink(outside.path(), dir / "OUTDIR");
    using F = PlatOpenFailure;
    struct Case {
        const char* path;
        PlatOpenFailure why;
    };
    const Case cases[] = {
        {"C:\\MISSING.DB", F::not_found},
        {"C:\\NODIR\\ITEM.DB", F::not_found},
        {"C:\\ITEM.DB\\ITEM.DB", F::not_found},
        {"C:\\TWIN.DB", F::ambiguous_name},
        {"C:\\twin.DB", F::ambiguous_name},
        {"C:\\SUB", F::not_regular_file},
        {"C:\\", F::not_regular_file},
        {"C:\\PIPE.DB", F::not_regular_file},
        {"C:\\..\\ITEM.DB", F::outside_drive},
        {"C:\\SUB\\..\\..\\ITEM.DB", F::outside_drive},
        {"C:\\OUT.DB", F::outside_drive},
        {"C:\\out.db", F::outside_drive},
        {"C:\\RELOUT.DB", F::outside_drive},
        {"C:\\OUTDIR\\ITEM.DB", F::outside_drive},
        {"C:\\OUTDIR\\..\\ITEM.DB", F::outside_drive},
        {"C:\\LOOP.DB", F::link_loop},
        {"X:\\ITEM.DB", F::no_such_drive},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(plat_open(c.path), -1);
        EXPECT_EQ(plat_open_failure(), c.why);
        EXPECT_EQ(plat_open_errno(), 0);
    }
    plat_fault_set(PlatCall::open, 1, false);
    EXPECT_EQ(plat_open("C:\\ITEM.DB"), -1);
    EXPECT_EQ(plat_open_failure(), F::host_error);
    EXPECT_EQ(plat_open_errno(), EIO);
    EXPECT_EQ(first_byte("C:\\ITEM.DB"), 1);
    EXPECT_EQ(plat_open_failure(), F::none);
    EXPECT_EQ(outside.read("ITEM.DB"), (std::vector<std::uint8_t>{9}));
}

TEST_P(Resolution, LinksAreFollowedWhileTheyStayInside) {
    dir.write("ITEM.DB", {1});
    dir.write("SUB/S.DB", {2});
    dir.write("SUB/DEEP/D.DB", {3});
    fs::create_symlink(dir / "ITEM.DB", dir / "ABS.DB");                // absolute, inside
    fs::create_symlink("../ITEM.DB", dir / "SUB" / "UP.DB");            // relative, inside
    fs::create_directory_symlink("SUB/DEEP", dir / "LINKDIR");          // a directory link
    fs::create_symlink("../S.DB", dir / "SUB" / "DEEP" / "PARENT.DB");  // from where the link lies
    fs::create_symlink("UP.DB", dir / "SUB" / "CHAIN.DB");              // a link to a link
    fs::create_directory_symlink(dir / "SUB", dir / "ABSDIR");
    struct Case {
        const char* path;
        int byte;
    };
    const Case cases[] = {
        {"C:\\ABS.DB", 1},
        {"C:\\abs.db", 1},
        {"C:\\SUB\\UP.DB", 1},
        {"C:\\sub\\up.db", 1},
        {"C:\\LINKDIR\\D.DB", 3},
        {"C:\\LINKDIR\\PARENT.DB", 2},
        {"C:\\linkdir\\parent.db", 2},
        {"C:\\SUB\\CHAIN.DB", 1},
        {"C:\\ABSDIR\\S.DB", 2},
        {"C:\\ABSDIR\\..\\ITEM.DB", 1},
        {"C:\\LINKDIR\\..\\S.DB", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(first_byte(c.path), c.byte);
    }
}

// A hostile user keeps swapping the table's files between the real files and symbolic links to
// a table outside the drive, while the files are opened, read and written back again and again:
// no open ever gives the outside file, and the outside files are never written.
TEST_P(Resolution, SwappingFilesAndLinksNeverLeadsOutOfTheDrive) {
    ScratchDir top;
    const fs::path drive = top / "drive";
    const fs::path secret = top / "secret";
    fs::create_directories(drive);
    fs::create_directories(secret);
    plat_test_map_drive('C', drive.c_str());
    for (const char* name : {"ITEM.DB", "ITEM.IDX"}) {
        top.write(std::string("drive/") + name, {1, 2, 3, 4});
        fs::create_hard_link(drive / name, drive / (std::string("keep.") + name));
        top.write(std::string("secret/") + name, {9, 9, 9, 9});
        age(secret / name);
    }
    const Times db_times = times_of(secret / "ITEM.DB");
    const Times idx_times = times_of(secret / "ITEM.IDX");
    const ino_t outside[2] = {inode_of(secret / "ITEM.DB"), inode_of(secret / "ITEM.IDX")};

    std::optional<testing_support::TableSwapper> swapper(std::in_place, drive);
    int opened = 0;
    int escaped = 0;
    testing_support::race_swaps(*swapper, 6000, [&] {
        for (const char* path : {"C:\\ITEM.DB", "C:\\ITEM.IDX", "C:\\item.db", "c:\\Item.Idx"}) {
            const std::int16_t fd = plat_open(path);
            if (fd < 0) continue;
            ++opened;
            struct stat st {};
            ::fstat(fd, &st);
            if (st.st_ino == outside[0] || st.st_ino == outside[1]) ++escaped;
            std::uint8_t page[4] = {};
            if (plat_read(fd, page, 4) == 4 && plat_seek(fd, 0) == 0) plat_write(fd, page, 4);
            plat_close(fd);
        }
    });
    swapper.reset();  // the swaps end here
    EXPECT_EQ(escaped, 0) << "of " << opened << " opens";
    EXPECT_EQ(top.read("secret/ITEM.DB"), (std::vector<std::uint8_t>{9, 9, 9, 9}));
    EXPECT_EQ(top.read("secret/ITEM.IDX"), (std::vector<std::uint8_t>{9, 9, 9, 9}));
    EXPECT_TRUE(times_of(secret / "ITEM.DB") == db_times);
    EXPECT_TRUE(times_of(secret / "ITEM.IDX") == idx_times);
}

// The same with a directory of the path swapped for a link to the outside folder.
TEST_P(Resolution, SwappingADirectoryForALinkNeverLeadsOutOfTheDrive) {
    ScratchDir top;
    const fs::path drive = top / "drive";
    top.write("drive/DATA/ITEM.DB", {1});
    top.write("secret/ITEM.DB", {9});
    fs::create_directory_symlink("../secret", drive / "ALT");
    age(top / "secret" / "ITEM.DB");
    const Times before = times_of(top / "secret" / "ITEM.DB");
    const ino_t outside = inode_of(top / "secret" / "ITEM.DB");
    plat_test_map_drive('C', drive.c_str());
    auto exchange = [&] {
        return ::syscall(SYS_renameat2, AT_FDCWD, (drive / "DATA").c_str(), AT_FDCWD, (drive / "ALT").c_str(),
                         RENAME_EXCHANGE) == 0;
    };
    if (!exchange() || !exchange()) GTEST_SKIP() << "this file system cannot exchange two names";

    std::atomic<bool> stop{false};
    std::atomic<unsigned long> exchanges{0};
    std::thread swapper([&] {
        while (!stop.load()) {
            exchange();
            ++exchanges;
        }
    });
    int opened = 0;
    int escaped = 0;
    // Until 6000 rounds of opens raced an exchange (a guard of five minutes for a machine where
    // the exchanges never get their turn).
    const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    for (int raced = 0; raced < 6000 && std::chrono::steady_clock::now() < guard;) {
        const unsigned long seen = exchanges.load();
        for (const char* path : {"C:\\DATA\\ITEM.DB", "C:\\data\\item.db", "C:\\DATA\\..\\DATA\\ITEM.DB"}) {
            const std::int16_t fd = plat_open(path);
            if (fd < 0) continue;
            ++opened;
            struct stat st {};
            ::fstat(fd, &st);
            if (st.st_ino == outside) ++escaped;
            std::uint8_t b = 0;
            if (plat_read(fd, &b, 1) == 1 && plat_seek(fd, 0) == 0) plat_write(fd, &b, 1);
            plat_close(fd);
        }
        if (exchanges.load() != seen) ++raced;
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(escaped, 0) << "of " << opened << " opens";
    EXPECT_EQ(top.read("secret/ITEM.DB"), (std::vector<std::uint8_t>{9}));
    EXPECT_TRUE(times_of(top / "secret" / "ITEM.DB") == before);
}

// The same race with whole tables: opened, walked and closed again and again.
TEST_P(Resolution, TablesOpenedDuringSwapsAreAlwaysTheDrivesOwn) {
    ScratchDir top;
    const fs::path drive = top / "drive";
    const fs::path secret = top / "secret";
    fs::create_directories(drive);
    fs::create_directories(secret);
    const std::string schema = "field NAME text\nindex by_name 1 NAME\n";
    report_fixture::build_table(drive, "item", schema, {{"inside"}});
    report_fixture::build_table(secret, "item", schema, {{"outside"}});
    for (const char* name : {"ITEM.DB", "ITEM.IDX"}) {
        fs::create_hard_link(drive / name, drive / (std::string("keep.") + name));
        age(secret / name);
    }
    const Times db_times = times_of(secret / "ITEM.DB");
    const Times idx_times = times_of(secret / "ITEM.IDX");
    plat_test_map_drive('C', drive.c_str());

    std::optional<testing_support::TableSwapper> swapper(std::in_place, drive);
    int opened = 0;
    int outside = 0;
    testing_support::race_swaps(*swapper, 10000, [&] {
        char name[] = "item";
        Table* t = tbl_open(name);
        if (t == nullptr) return;
        ++opened;
        IndexDesc* index = tbl_find_index(t, "by_name");
        if (index == nullptr) index = tbl_find_index(t, "Physical Index");
        char buffer[32];
        char* fields[2] = {};
        if (index != nullptr && tbl_first(t, index) == RES_OK &&
            tbl_fetch(t, index, fields, buffer, sizeof buffer) == RES_OK && fields[0] != nullptr &&
            std::strcmp(fields[0], "inside") != 0) {
            ++outside;
        }
        tbl_close(t);
    });
    swapper.reset();  // the swaps end here
    tbl_shutdown();
    EXPECT_EQ(outside, 0) << "of " << opened << " opens";
    EXPECT_TRUE(times_of(secret / "ITEM.DB") == db_times);
    EXPECT_TRUE(times_of(secret / "ITEM.IDX") == idx_times);
}

// ---- Permissions and read-only files --------------------------------------------------------------

class ReadOnlyFiles : public testing_support::PlatformTest {
protected:
    // Runs `body` in a child whose files under `dir` cannot be written, made so by `how`; the
    // child's exit status, or 77 when the host does not let the test make it so.
    int with_read_only(const std::string& how, const std::function<int()>& body) {
        fs::permissions(dir.path(), fs::perms(0755));
        return in_child([&] {
            if (how == "mount" ? !make_read_only_mount(dir.path()) : !become_nobody()) return 77;
            if (::access(dir.path().c_str(), R_OK | X_OK) != 0) return 77;  // the folder out of reach
            return body();
        });
    }
};

TEST_F(ReadOnlyFiles, WritesOfTheBytesThereSucceedWithoutWritingAndOthersFail) {
    for (const std::string how : {"permissions", "mount"}) {
        SCOPED_TRACE(how);
        dir.write("T.DB", {1, 2, 3, 4, 5, 6});
        fs::permissions(dir / "T.DB", fs::perms(0444));
        age(dir / "T.DB");
        const Times before = times_of(dir / "T.DB");
        const int status = with_read_only(how, [] {
            const std::int16_t fd = plat_open("C:\\T.DB");
            if (fd < 0) return 1;
            const std::uint8_t same[3] = {3, 4, 5};
            const std::uint8_t other[3] = {3, 4, 6};
            const std::uint8_t tail[3] = {6, 0, 0};
            std::uint8_t b = 0;
            if (plat_seek(fd, 2) != 2 || plat_write(fd, same, 3) != 3) return 2;
            if (plat_read(fd, &b, 1) != 1 || b != 6) return 3;  // the position moved past them
            if (plat_seek(fd, 2) != 2 || plat_write(fd, other, 3) != -1) return 4;
            if (plat_seek(fd, 5) != 5 || plat_write(fd, tail, 3) != -1) return 5;  // past the end
            if (plat_write(fd, same, 0) != 0) return 6;
            return plat_close(fd) == 0 ? 0 : 7;
        });
        if (status == 77) {
            std::printf("skipped: cannot make files read-only by %s here\n", how.c_str());
            continue;
        }
        EXPECT_EQ(status, 0);
        EXPECT_EQ(dir.read("T.DB"), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
        EXPECT_TRUE(times_of(dir / "T.DB") == before);
    }
}

TEST_F(ReadOnlyFiles, WritableFilesAreStillWritten) {
    dir.write("T.DB", {1, 2, 3});
    const std::int16_t fd = plat_open("C:\\T.DB");
    ASSERT_GE(fd, 0);
    const std::uint8_t w[2] = {7, 8};
    EXPECT_EQ(plat_seek(fd, 2), 2);
    EXPECT_EQ(plat_write(fd, w, 2), 2);
    EXPECT_EQ(plat_close(fd), 0);
    EXPECT_EQ(dir.read("T.DB"), (std::vector<std::uint8_t>{1, 2, 7, 8}));
}

TEST_F(ReadOnlyFiles, UnreadableFilesAndDirectoriesArePermissionProblems) {
    dir.write("NONE.DB", {1});
    dir.write("LOCKED/ITEM.DB", {1});
    fs::permissions(dir / "NONE.DB", fs::perms(0));
    fs::permissions(dir / "LOCKED", fs::perms(0700));
    fs::permissions(dir.path(), fs::perms(0755));
    const int status = in_child([] {
        if (!become_nobody()) return 77;
        for (const char* path : {"C:\\NONE.DB", "C:\\none.db", "C:\\LOCKED\\ITEM.DB", "C:\\locked\\item.db"}) {
            if (plat_open(path) != -1 || plat_open_failure() != PlatOpenFailure::permission_denied) return 1;
        }
        return 0;
    });
    if (status == 77) GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(status, 0);
}

// ---- The printer --------------------------------------------------------------------------------

class PrinterApart : public testing_support::PlatformTest {
protected:
    void TearDown() override {
        unsetenv("DOSDB_PRN");
        PlatformTest::TearDown();
    }
};

TEST_F(PrinterApart, APrinterFileIsNeverATableFileNorTheOtherWayRound) {
    dir.write("ITEM.DB", {1, 2});
    fs::create_hard_link(dir / "ITEM.DB", dir / "OTHER.DB");
    // A table open first: the printer may not be its file.
    std::int16_t fd = plat_open("C:\\ITEM.DB");
    ASSERT_GE(fd, 0);
    for (const char* file : {"ITEM.DB", "OTHER.DB"}) {
        setenv("DOSDB_PRN", (dir / file).c_str(), 1);
        EXPECT_EQ(plat_prn_open("prn", "a"), nullptr) << file;
        EXPECT_EQ(plat_open_failure(), PlatOpenFailure::table_file);
    }
    plat_close(fd);
    // The printer open first: no table may be its file.
    setenv("DOSDB_PRN", (dir / "ITEM.DB").c_str(), 1);
    PrnStream* prn = plat_prn_open("prn", "a");
    ASSERT_NE(prn, nullptr);
    for (const char* path : {"C:\\ITEM.DB", "C:\\OTHER.DB", "C:\\item.db"}) {
        EXPECT_EQ(plat_open(path), -1) << path;
        EXPECT_EQ(plat_open_failure(), PlatOpenFailure::printer_file);
    }
    EXPECT_EQ(plat_prn_close(prn), 0);
    fd = plat_open("C:\\ITEM.DB");
    EXPECT_GE(fd, 0);
    plat_close(fd);
    EXPECT_EQ(dir.read("ITEM.DB"), (std::vector<std::uint8_t>{1, 2}));
}

TEST_F(PrinterApart, APrinterFileNeverTakesAStandardStreamsNumber) {
    const fs::path file = dir / "prn.txt";
    const int status = in_child([&] {
        setenv("DOSDB_PRN", file.c_str(), 1);
        ::close(0);
        ::close(1);
        ::close(2);
        PrnStream* prn = plat_prn_open("prn", "a");
        if (prn == nullptr) return 1;
        for (int fd = 0; fd <= 2; ++fd) {
            if (::fcntl(fd, F_GETFD) != -1) return 2;
        }
        plat_prn_printf(prn, "report");
        plat_diag_printf("diagnostic");
        return plat_prn_close(prn) == 0 ? 0 : 3;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(dir.read("prn.txt"), (std::vector<std::uint8_t>{'r', 'e', 'p', 'o', 'r', 't'}));
}

TEST_F(PrinterApart, TheReasonOfAPrinterThatCannotBeOpened) {
    setenv("DOSDB_PRN", (dir / "no" / "such" / "dir.txt").c_str(), 1);
    EXPECT_EQ(plat_prn_open("prn", "a"), nullptr);
    // A missing directory is named with the host's reason.
    EXPECT_EQ(plat_open_failure(), PlatOpenFailure::host_error);
    EXPECT_EQ(plat_open_errno(), ENOENT);
    ASSERT_NE(plat_open_failure_place(), nullptr);
    EXPECT_EQ(std::string(plat_open_failure_place()), (dir / "no" / "such" / "dir.txt").string());
    setenv("DOSDB_PRN", "/dev/full", 1);
    PrnStream* prn = plat_prn_open("prn", "a");
    ASSERT_NE(prn, nullptr);
    EXPECT_EQ(plat_open_failure(), PlatOpenFailure::none);
    EXPECT_EQ(plat_open_failure_place(), nullptr);
    plat_prn_printf(prn, "lost");
    EXPECT_EQ(plat_prn_close(prn), -1);
}

}  // namespace
