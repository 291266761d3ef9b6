// Descriptor reads through the layer give what the host gives: the same results, bytes and
// positions as read/write/lseek on a twin file, while the file is written through the layer and
// cut short, grown and overwritten under it by another descriptor; and the fault plan still
// fails exactly the call it names.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

using testing_support::PlatformTest;

namespace {

class PlatformReadCache : public PlatformTest {
protected:
    // Makes F.DB (opened through the layer) and its twin R.DB (opened on the host) with the
    // same `size` bytes.
    void make_files(std::size_t size, std::uint32_t seed) {
        std::vector<std::uint8_t> bytes(size);
        std::mt19937 gen(seed);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
        dir.write("F.DB", bytes);
        dir.write("R.DB", bytes);
        fd = plat_open("C:\\F.DB");
        ASSERT_GE(fd, 0);
        twin = ::open((dir / "R.DB").c_str(), O_RDWR);
        ASSERT_GE(twin, 0);
        // Other writers, on the host.
        other = ::open((dir / "F.DB").c_str(), O_RDWR);
        other_twin = ::open((dir / "R.DB").c_str(), O_RDWR);
        ASSERT_GE(other, 0);
        ASSERT_GE(other_twin, 0);
    }
    void TearDown() override {
        if (fd >= 0) {
            EXPECT_EQ(plat_close(fd), 0);
        }
        for (int h : {twin, other, other_twin}) {
            if (h >= 0) ::close(h);
        }
        PlatformTest::TearDown();
    }

    // Reads `count` at `offset` through the layer and on the twin; both must agree.
    void expect_read_at(std::uint32_t offset, std::uint16_t count, std::int32_t expected) {
        ASSERT_EQ(plat_seek(fd, offset), offset);
        ASSERT_EQ(::lseek(twin, offset, SEEK_SET), static_cast<off_t>(offset));
        std::vector<char> got(count + 1u, 'x');
        std::vector<char> want(count + 1u, 'x');
        const std::int32_t n = plat_read(fd, got.data(), count);
        const ssize_t m = ::read(twin, want.data(), count);
        EXPECT_EQ(n, m);
        EXPECT_EQ(n, expected);
        EXPECT_EQ(got, want);
    }
    // What another program does to both files.
    void truncate_both(off_t size) {
        ASSERT_EQ(::ftruncate(other, size), 0);
        ASSERT_EQ(::ftruncate(other_twin, size), 0);
    }
    void overwrite_both(off_t at, const std::string& text) {
        ASSERT_EQ(::pwrite(other, text.data(), text.size(), at), static_cast<ssize_t>(text.size()));
        ASSERT_EQ(::pwrite(other_twin, text.data(), text.size(), at), static_cast<ssize_t>(text.size()));
    }

    std::int16_t fd = -1;
    int twin = -1;
    int other = -1;
    int other_twin = -1;
};

TEST_F(PlatformReadCache, FileCutShortGrownOrRewrittenUnderTheReader) {
    constexpr std::uint32_t kPage = 4096;
    make_files(16 * kPage, 1);
    // Reads well inside the file, then the same ranges after each change by another program.
    expect_read_at(2 * kPage + 100, 300, 300);
    expect_read_at(8 * kPage - 10, 20, 20);  // across a page boundary
    truncate_both(2 * kPage + 150);          // cut in the middle of a page
    expect_read_at(2 * kPage + 100, 300, 50);
    expect_read_at(2 * kPage + 150, 10, 0);  // at the end
    expect_read_at(8 * kPage - 10, 20, 0);   // past it
    truncate_both(kPage);                    // cut on a page boundary
    expect_read_at(kPage - 4, 8, 4);
    expect_read_at(2 * kPage + 100, 300, 0);
    truncate_both(0);
    expect_read_at(0, 1, 0);
    truncate_both(12 * kPage);  // grown again: zeros where it grew
    expect_read_at(3 * kPage, 600, 600);
    overwrite_both(5 * kPage + 7, "rewritten by another program");
    expect_read_at(5 * kPage, 100, 100);
    overwrite_both(12 * kPage, "past the old end");  // grown by a write
    expect_read_at(12 * kPage - 5, 30, 21);
    expect_read_at(0xFFFFFF00u, 0xFFFF, 0);  // far past the end
}

TEST_F(PlatformReadCache, WritesThroughTheLayerAreReadBack) {
    make_files(6 * 4096, 2);
    const std::string text = "written through the layer";
    ASSERT_EQ(plat_seek(fd, 4096 + 9), 4096 + 9);
    const auto size = static_cast<std::uint16_t>(text.size());
    ASSERT_EQ(plat_write(fd, text.data(), size), size);
    ASSERT_EQ(::pwrite(twin, text.data(), text.size(), 4096 + 9), static_cast<ssize_t>(text.size()));
    expect_read_at(4096, 200, 200);
    // A read after a write goes on from where the write ended, and a write after a read from
    // where the read ended.
    ASSERT_EQ(plat_seek(fd, 100), 100);
    char byte = 0;
    ASSERT_EQ(plat_read(fd, &byte, 1), 1);
    ASSERT_EQ(plat_write(fd, "AB", 2), 2);
    ASSERT_EQ(plat_read(fd, &byte, 1), 1);
    ASSERT_EQ(::pwrite(twin, "AB", 2, 101), 2);
    char want = 0;
    ASSERT_EQ(::pread(twin, &want, 1, 103), 1);
    EXPECT_EQ(byte, want);
    expect_read_at(96, 16, 16);
    // A write past the end grows the file, and the new bytes are read.
    ASSERT_EQ(plat_seek(fd, 6 * 4096 + 3), 6 * 4096 + 3);
    ASSERT_EQ(plat_write(fd, "tail", 4), 4);
    ASSERT_EQ(::pwrite(twin, "tail", 4, 6 * 4096 + 3), 4);
    expect_read_at(6 * 4096 - 8, 100, 15);
}

// Random reads, seeks and writes through the layer, with failures from the fault plan and
// changes by another program between them, side by side with the same calls on the host.
TEST_F(PlatformReadCache, MatchesTheHostCallForCall) {
    constexpr std::uint32_t kMaxSize = 20 * 4096;
    make_files(kMaxSize / 2, 3);
    std::mt19937 gen(42);
    auto pick = [&gen](std::uint32_t n) { return static_cast<std::uint32_t>(gen() % n); };
    std::vector<char> got(70000);
    std::vector<char> want(70000);
    for (int step = 0; step < 20000; ++step) {
        SCOPED_TRACE(step);
        const std::uint32_t what = pick(100);
        const bool fault = pick(20) == 0;
        if (what < 30) {
            // Mostly inside the file, sometimes near or past its end, rarely far out.
            std::uint32_t offset = pick(kMaxSize + 8192);
            if (pick(50) == 0) offset = 0xFFFFFFFFu - pick(100000);
            if (fault) plat_fault_set(PlatCall::seek, 1, false);
            const std::int64_t r = plat_seek(fd, offset);
            if (fault) {
                EXPECT_EQ(r, -1);
            } else {
                EXPECT_EQ(r, ::lseek(twin, offset, SEEK_SET));
            }
        } else if (what < 80) {
            std::uint16_t count = static_cast<std::uint16_t>(pick(4) == 0 ? pick(65536) : pick(600));
            if (fault) plat_fault_set(PlatCall::read, 1, false);
            const std::int32_t n = plat_read(fd, got.data(), count);
            if (fault) {
                EXPECT_EQ(n, -1);
                continue;
            }
            const ssize_t m = ::read(twin, want.data(), count);
            ASSERT_EQ(n, m);
            if (n > 0) {
                ASSERT_EQ(0, std::memcmp(got.data(), want.data(), static_cast<std::size_t>(n)));
            }
        } else if (what < 88) {
            const off_t at = ::lseek(twin, 0, SEEK_CUR);
            if (at + 600 > static_cast<off_t>(kMaxSize)) continue;  // keep the files small
            const std::uint16_t count = static_cast<std::uint16_t>(1 + pick(500));
            for (std::uint16_t i = 0; i < count; ++i) got[i] = static_cast<char>(gen());
            if (fault) plat_fault_set(PlatCall::write, 1, false);
            const std::int32_t n = plat_write(fd, got.data(), count);
            if (fault) {
                EXPECT_EQ(n, -1);
                continue;
            }
            EXPECT_EQ(n, ::write(twin, got.data(), count));
        } else if (what < 93) {
            truncate_both(static_cast<off_t>(pick(kMaxSize)));
        } else {
            std::string text(1 + pick(5000), ' ');
            for (char& c : text) c = static_cast<char>(gen());
            overwrite_both(static_cast<off_t>(pick(kMaxSize - 5000)), text);
        }
        plat_fault_clear();
    }
    EXPECT_EQ(dir.read("F.DB"), dir.read("R.DB"));
}

TEST_F(PlatformReadCache, CallsAreCountedAndFailedAsBefore) {
    make_files(8 * 4096, 4);
    const auto reads = plat_call_count(PlatCall::read);
    const auto seeks = plat_call_count(PlatCall::seek);
    // A failed seek leaves the position where it was; a failed read moves nothing.
    ASSERT_EQ(plat_seek(fd, 5000), 5000);
    plat_fault_set(PlatCall::seek, 1, false);
    EXPECT_EQ(plat_seek(fd, 9000), -1);
    plat_fault_set(PlatCall::read, 1, false);
    char byte = 0;
    EXPECT_EQ(plat_read(fd, &byte, 1), -1);
    plat_fault_clear();
    EXPECT_EQ(::lseek(twin, 5000, SEEK_SET), 5000);
    char want = 0;
    ASSERT_EQ(plat_read(fd, &byte, 1), 1);
    ASSERT_EQ(::read(twin, &want, 1), 1);
    EXPECT_EQ(byte, want);
    EXPECT_EQ(plat_read(fd, &byte, 0), 0);
    EXPECT_EQ(plat_call_count(PlatCall::read), reads + 3);
    EXPECT_EQ(plat_call_count(PlatCall::seek), seeks + 2);
    // Descriptors the layer did not open, or has closed, get the host's answers.
    EXPECT_EQ(plat_read(twin, &byte, 1), 1);
    EXPECT_EQ(plat_seek(twin, 7), 7);
    EXPECT_EQ(plat_read(30000, &byte, 1), -1);
    EXPECT_EQ(plat_seek(30000, 7), -1);
    const std::int16_t closed = fd;
    ASSERT_EQ(plat_close(fd), 0);
    fd = -1;
    EXPECT_EQ(plat_read(closed, &byte, 1), -1);
    EXPECT_EQ(plat_seek(closed, 0), -1);
}

// A read at a position is a seek and a read in one call: the same bytes, counts and position as
// those two on the host, between plain reads, cuts and growth by another program; the fault plan
// counts it as one read (no seek) and a failed one leaves the position at its offset.
TEST_F(PlatformReadCache, ReadAtIsASeekAndARead) {
    constexpr std::uint32_t kMaxSize = 12 * 4096;
    make_files(kMaxSize / 2, 6);
    std::mt19937 gen(7);
    auto pick = [&gen](std::uint32_t n) { return static_cast<std::uint32_t>(gen() % n); };
    std::vector<char> got(70000);
    std::vector<char> want(70000);
    for (int step = 0; step < 5000; ++step) {
        SCOPED_TRACE(step);
        const std::uint32_t what = pick(10);
        if (what < 6) {
            std::uint32_t offset = pick(kMaxSize + 8192);
            if (pick(50) == 0) offset = 0xFFFFFFFFu - pick(100000);
            const std::uint16_t count = static_cast<std::uint16_t>(pick(8) == 0 ? pick(65536) : pick(600));
            const bool fault = pick(10) == 0;
            const auto reads = plat_call_count(PlatCall::read);
            const auto seeks = plat_call_count(PlatCall::seek);
            if (fault) plat_fault_set(PlatCall::read, 1, false);
            const std::int32_t n = plat_read_at(fd, offset, got.data(), count);
            plat_fault_clear();
            EXPECT_EQ(plat_call_count(PlatCall::read), reads + 1);
            EXPECT_EQ(plat_call_count(PlatCall::seek), seeks);
            ASSERT_EQ(::lseek(twin, offset, SEEK_SET), static_cast<off_t>(offset));
            if (fault) {
                EXPECT_EQ(n, -1);
                continue;
            }
            const ssize_t m = ::read(twin, want.data(), count);
            ASSERT_EQ(n, m);
            if (n > 0) {
                ASSERT_EQ(0, std::memcmp(got.data(), want.data(), static_cast<std::size_t>(n)));
            }
        } else if (what < 8) {
            // A plain read goes on from where the read at a position left off.
            const std::uint16_t count = static_cast<std::uint16_t>(pick(600));
            const std::int32_t n = plat_read(fd, got.data(), count);
            const ssize_t m = ::read(twin, want.data(), count);
            ASSERT_EQ(n, m);
            if (n > 0) {
                ASSERT_EQ(0, std::memcmp(got.data(), want.data(), static_cast<std::size_t>(n)));
            }
        } else if (what < 9) {
            truncate_both(static_cast<off_t>(pick(kMaxSize)));
        } else {
            const std::string text(1 + pick(3 * 4096), static_cast<char>(gen()));
            overwrite_both(static_cast<off_t>(pick(kMaxSize - 3 * 4096)), text);
        }
    }
    // Descriptors the layer did not open, or has closed, get the host's answers.
    truncate_both(100);
    char byte = 0;
    char host_byte = 0;
    ASSERT_EQ(::pread(other_twin, &host_byte, 1, 3), 1);
    EXPECT_EQ(plat_read_at(twin, 3, &byte, 1), 1);
    EXPECT_EQ(byte, host_byte);
    EXPECT_EQ(::lseek(twin, 0, SEEK_CUR), 4);
    EXPECT_EQ(plat_read_at(30000, 0, &byte, 1), -1);
    const std::int16_t closed = fd;
    ASSERT_EQ(plat_close(fd), 0);
    fd = -1;
    EXPECT_EQ(plat_read_at(closed, 0, &byte, 1), -1);
}

// A prefetch is a hint only: no call is counted or failed, the position stays, and hints at any
// offset and length (past the end, across a cut, on descriptors the layer does not serve) do
// nothing else.
TEST_F(PlatformReadCache, PrefetchIsNotARead) {
    make_files(8 * 4096, 5);
    ASSERT_EQ(plat_seek(fd, 100), 100);
    const auto reads = plat_call_count(PlatCall::read);
    const auto seeks = plat_call_count(PlatCall::seek);
    plat_fault_set(PlatCall::read, 1, false);
    for (std::uint32_t offset : {0u, 100u, 4095u, 8u * 4096 - 10, 8u * 4096, 1u << 31, 0xFFFFFFFFu}) {
        for (std::uint16_t count : {0, 1, 64, 65, 4097, 65535}) plat_prefetch(fd, offset, count);
    }
    ASSERT_EQ(::ftruncate(other, 4096), 0);  // the pages behind are gone
    plat_prefetch(fd, 5000, 3000);
    plat_prefetch(twin, 0, 64);
    plat_prefetch(30000, 0, 64);
    EXPECT_EQ(plat_call_count(PlatCall::read), reads);
    EXPECT_EQ(plat_call_count(PlatCall::seek), seeks);
    char byte = 0;
    EXPECT_EQ(plat_read(fd, &byte, 1), -1);  // the plan still fails the first read after it was set
    plat_fault_clear();
    ASSERT_EQ(::lseek(twin, 100, SEEK_SET), 100);
    ASSERT_EQ(::ftruncate(other_twin, 4096), 0);
    expect_read_at(100, 10, 10);
}

// The layer catches the faults of its own copies only: any other bus error still ends the
// program as it would without the layer.
TEST_F(PlatformReadCache, OtherBusErrorsStillEndTheProgram) {
    make_files(8 * 4096, 5);
    expect_read_at(100, 10, 10);  // the layer's handler is in place from here on
    EXPECT_EXIT(
        {
            void* m = ::mmap(nullptr, 8 * 4096, PROT_READ, MAP_SHARED, other, 0);
            if (m == MAP_FAILED || ::ftruncate(other, 0) != 0) std::_Exit(3);
            const char c = *(static_cast<const volatile char*>(m) + 5 * 4096);
            std::_Exit(c == 0 ? 4 : 5);
        },
        // Killed by the signal; under a sanitizer, whose handler was there first, ended by it.
        [](int status) {
            return WIFSIGNALED(status) ? WTERMSIG(status) == SIGBUS : WIFEXITED(status) && WEXITSTATUS(status) == 1;
        },
        "");
}

}  // namespace
