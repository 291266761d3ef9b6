// Tests of the platform's advisory locks and host descriptors: shared locks go together and an
// exclusive one keeps others out, a table's data file opened for reading waits for a tool that
// replaces it and then opens the new file (the library's readers and the tools' alike), each
// answer of the host to a lock (given through the system call table) is taken as it says, and a
// host descriptor is served like any other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>

#include "host/files.h"
#include "platform/platform.h"
#include "platform/syscalls.h"
#include "test_support.h"

namespace {

class PlatformLocks : public testing_support::PlatformTest {
protected:
    int open_host(const std::string& name, int flags = O_RDONLY) {
        return ::open((dir / name).c_str(), flags | O_CLOEXEC, 0644);
    }
    void write_file(const std::string& name, const std::string& text) {
        const int fd = open_host(name, O_WRONLY | O_CREAT | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
    }
    std::string read_from(std::int16_t fd) {
        char buffer[64] = {};
        EXPECT_EQ(plat_seek(fd, 0), 0);
        const std::int32_t n = plat_read(fd, buffer, sizeof buffer);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
    }
};

TEST_F(PlatformLocks, SharedLocksGoTogetherAndAnExclusiveOneKeepsOthersOut) {
    write_file("T.DB", "x");
    const int a = open_host("T.DB");
    const int b = open_host("T.DB");
    EXPECT_EQ(plat_lock(a, PlatLock::shared, false), PLAT_LOCKED);
    EXPECT_EQ(plat_lock(b, PlatLock::shared, false), PLAT_LOCKED);
    EXPECT_EQ(plat_unlock(b), 0);
    EXPECT_EQ(plat_lock(b, PlatLock::exclusive, false), PLAT_LOCK_BUSY);  // a still reads
    EXPECT_EQ(plat_unlock(a), 0);
    EXPECT_EQ(plat_lock(b, PlatLock::exclusive, false), PLAT_LOCKED);
    EXPECT_EQ(plat_lock(a, PlatLock::shared, false), PLAT_LOCK_BUSY);
    ::close(b);  // the lock goes with its last descriptor
    EXPECT_EQ(plat_lock(a, PlatLock::shared, false), PLAT_LOCKED);
    ::close(a);
}

TEST_F(PlatformLocks, ADataFileBeingReplacedIsOpenedOnceTheToolIsDone) {
    write_file("T.DB", "old");
    write_file("T.NEW", "new");
    const int writer = open_host("T.DB");
    ASSERT_EQ(plat_lock(writer, PlatLock::exclusive, false), PLAT_LOCKED);
    auto reader = std::async(std::launch::async, [] { return plat_open_shared("T.DB"); });
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    ASSERT_EQ(std::rename((dir / "T.NEW").c_str(), (dir / "T.DB").c_str()), 0);
    ::close(writer);
    const std::int16_t fd = reader.get();
    ASSERT_GE(fd, 3);
    EXPECT_EQ(read_from(fd), "new");
    // The reader's shared lock keeps the next tool out until the file is closed.
    const int next = open_host("T.DB");
    EXPECT_EQ(plat_lock(next, PlatLock::exclusive, false), PLAT_LOCK_BUSY);
    EXPECT_EQ(plat_close(fd), 0);
    EXPECT_EQ(plat_lock(next, PlatLock::exclusive, false), PLAT_LOCKED);
    ::close(next);
}

// ---- The host's answers, through the system call table ---------------------------------------------

// What the stand-in for flock(2) answers, and how often it was asked.
int flock_errno = 0;
int flock_calls = 0;
int failing_flock(int, int) {
    ++flock_calls;
    errno = flock_errno;
    return -1;
}

TEST_F(PlatformLocks, EachAnswerOfTheHostToALockIsTakenAsItSays) {
    write_file("T.DB", "x");
    const int fd = open_host("T.DB");
    const struct {
        int host_errno;
        int result;
    } cases[] = {{ENOLCK, PLAT_NO_LOCKS},   {EOPNOTSUPP, PLAT_NO_LOCKS},   {ENOSYS, PLAT_NO_LOCKS},
                 {EINVAL, PLAT_NO_LOCKS},   {EWOULDBLOCK, PLAT_LOCK_BUSY}, {EBADF, PLAT_LOCK_FAILED},
                 {ENOMEM, PLAT_LOCK_FAILED}};
    plat_test_syscalls().flock = failing_flock;
    for (const auto& c : cases) {
        flock_errno = c.host_errno;
        EXPECT_EQ(plat_lock(fd, PlatLock::shared, false), c.result) << "errno " << c.host_errno;
    }
    plat_test_reset();
    EXPECT_EQ(plat_lock(fd, PlatLock::shared, false), PLAT_LOCKED);  // the host's own call again
    ::close(fd);
}

TEST_F(PlatformLocks, AnInterruptedLockIsAskedForAgain) {
    write_file("T.DB", "x");
    const int fd = open_host("T.DB");
    flock_calls = 0;
    plat_test_syscalls().flock = [](int f, int op) -> int {
        if (++flock_calls == 1) {
            errno = EINTR;
            return -1;
        }
        return ::flock(f, op);
    };
    EXPECT_EQ(plat_lock(fd, PlatLock::exclusive, true), PLAT_LOCKED);
    EXPECT_EQ(flock_calls, 2);
    ::close(fd);
}

// A file system without locks: the library's readers and the tools' open the table unprotected,
// and a writer's lock does not wait.
TEST_F(PlatformLocks, WithoutLocksATableIsReadUnprotected) {
    write_file("T.DB", "data");
    flock_errno = ENOLCK;
    plat_test_syscalls().flock = failing_flock;
    const std::int16_t fd = plat_open_shared("T.DB");
    ASSERT_GE(fd, 3);
    EXPECT_EQ(read_from(fd), "data");
    EXPECT_EQ(plat_close(fd), 0);
    const int tool_fd = host::open_shared_read((dir / "T.DB").string(), dir.path().string());
    ASSERT_GE(tool_fd, 3);
    char buffer[8] = {};
    EXPECT_EQ(host::read_at(tool_fd, 0, buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer), "data");
    EXPECT_EQ(plat_close(static_cast<std::int16_t>(tool_fd)), 0);
    host::WriterLock writer;
    writer.take((dir / "T.DB").string(), [] { ADD_FAILURE() << "a lock that cannot be held was waited for"; });
    EXPECT_FALSE(writer.on((dir / "NONE").string()));
}

// The tools' reader follows the same protocol as the library's: it waits for a writer's lock,
// then opens the file that the path names once the writer is done.
TEST_F(PlatformLocks, AToolsReaderWaitsForTheWriterAndOpensTheNewFile) {
    write_file("T.DB", "old");
    write_file("T.NEW", "new");
    host::WriterLock writer;
    writer.take((dir / "T.DB").string(), nullptr);
    ASSERT_TRUE(writer.on((dir / "T.DB").string()));
    auto reader = std::async(std::launch::async,
                             [this] { return host::open_shared_read((dir / "T.DB").string(), dir.path().string()); });
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    ASSERT_EQ(std::rename((dir / "T.NEW").c_str(), (dir / "T.DB").c_str()), 0);
    writer.release();
    const int fd = reader.get();
    ASSERT_GE(fd, 3);
    char buffer[8] = {};
    EXPECT_EQ(host::read_at(fd, 0, buffer, sizeof buffer), 3);
    EXPECT_EQ(std::string(buffer), "new");
    EXPECT_EQ(plat_close(static_cast<std::int16_t>(fd)), 0);
}

TEST_F(PlatformLocks, AMissingDataFileFailsAtOnce) { EXPECT_EQ(plat_open_shared("NONE.DB"), -1); }

TEST_F(PlatformLocks, AHostDescriptorIsServedLikeAnyOther) {
    write_file("H.IDX", "host file");
    const int host = open_host("H.IDX", O_RDWR);
    const std::int16_t fd = plat_adopt_host(host);
    ASSERT_GE(fd, 3);
    EXPECT_NE(fd, host);
    EXPECT_EQ(plat_counters().open_descriptors, start.open_descriptors + 1);
    EXPECT_EQ(read_from(fd), "host file");
    EXPECT_EQ(plat_close(fd), 0);
    ::close(host);
    // Not a regular file, or a failing open in the fault plan: no descriptor.
    const int directory = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(plat_adopt_host(directory), -1);
    ::close(directory);
    const int again = open_host("H.IDX");
    plat_fault_set(PlatCall::open, 1, false);
    EXPECT_EQ(plat_adopt_host(again), -1);
    ::close(again);
}

}  // namespace
