// Tests of the platform's advisory locks and host descriptors: shared locks go together and an
// exclusive one keeps others out, a table's data file opened for reading waits for a tool that
// replaces it and then opens the new file, and a host descriptor is served like any other.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>

#include "platform/platform.h"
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
    EXPECT_EQ(plat_lock(a, PlatLock::shared, false), 1);
    EXPECT_EQ(plat_lock(b, PlatLock::shared, false), 1);
    EXPECT_EQ(plat_unlock(b), 0);
    EXPECT_EQ(plat_lock(b, PlatLock::exclusive, false), 0);  // a still reads
    EXPECT_EQ(plat_unlock(a), 0);
    EXPECT_EQ(plat_lock(b, PlatLock::exclusive, false), 1);
    EXPECT_EQ(plat_lock(a, PlatLock::shared, false), 0);
    ::close(b);  // the lock goes with its last descriptor
    EXPECT_EQ(plat_lock(a, PlatLock::shared, false), 1);
    ::close(a);
}

TEST_F(PlatformLocks, ADataFileBeingReplacedIsOpenedOnceTheToolIsDone) {
    write_file("T.DB", "old");
    write_file("T.NEW", "new");
    const int writer = open_host("T.DB");
    ASSERT_EQ(plat_lock(writer, PlatLock::exclusive, false), 1);
    auto reader = std::async(std::launch::async, [] { return plat_open_shared("T.DB"); });
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    ASSERT_EQ(std::rename((dir / "T.NEW").c_str(), (dir / "T.DB").c_str()), 0);
    ::close(writer);
    const std::int16_t fd = reader.get();
    ASSERT_GE(fd, 3);
    EXPECT_EQ(read_from(fd), "new");
    // The reader's shared lock keeps the next tool out until the file is closed.
    const int next = open_host("T.DB");
    EXPECT_EQ(plat_lock(next, PlatLock::exclusive, false), 0);
    EXPECT_EQ(plat_close(fd), 0);
    EXPECT_EQ(plat_lock(next, PlatLock::exclusive, false), 1);
    ::close(next);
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
