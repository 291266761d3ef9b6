// Descriptor file I/O on DOS paths. Reads and seeks on the descriptors opened here are served by
// the read cache (readcache.cpp), which keeps the position in the layer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/internal.h"

using namespace plat_detail;

namespace {

// write(2) in a loop at the host's position: the count moved, or -1 when nothing moved.
std::int32_t host_write(std::int16_t fd, const void* buffer, std::uint16_t count) {
    const auto* in = static_cast<const char*>(buffer);
    std::int32_t total = 0;
    while (total < count) {
        ssize_t n = ::write(fd, in + total, static_cast<std::size_t>(count - total));
        if (n < 0) {
            if (errno == EINTR) continue;
            return total > 0 ? total : -1;
        }
        if (n == 0) break;
        total += static_cast<std::int32_t>(n);
    }
    return total;
}

}  // namespace

// ---- Descriptor file I/O ------------------------------------------------------------------------

std::int16_t plat_open(const char* dos_path) {
    if (fault_hit(PlatCall::open) || dos_path == nullptr) return -1;
    std::optional<std::string> host = host_path(dos_path);
    if (!host) return -1;
    int fd = ::open(host->c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {  // a FIFO or device is no table file
        ::close(fd);
        return -1;
    }
    if (fd <= 2) {
        // Never one of the standard streams' numbers, even when they were closed at start: the
        // printer on standard output must not write into a table.
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        ::close(fd);
        if (moved < 0) return -1;
        fd = moved;
    }
    if (fd > 32767) {
        ::close(fd);
        return -1;
    }
    track_fd(fd, true);
    return static_cast<std::int16_t>(fd);
}

std::int32_t plat_read(std::int16_t fd, void* buffer, std::uint16_t count) {
    if (fault_hit(PlatCall::read)) return -1;
    if (count == 0) return 0;
    std::int32_t cached = 0;
    if (cache_read(fd, buffer, count, &cached)) return cached;
    auto* out = static_cast<char*>(buffer);
    std::int32_t total = 0;
    while (total < count) {
        ssize_t n = ::read(fd, out + total, static_cast<std::size_t>(count - total));
        if (n < 0) {
            if (errno == EINTR) continue;
            return total > 0 ? total : -1;
        }
        if (n == 0) break;
        total += static_cast<std::int32_t>(n);
    }
    return total;
}

std::int32_t plat_write(std::int16_t fd, const void* buffer, std::uint16_t count) {
    if (fault_hit(PlatCall::write)) return -1;
    if (!cache_before_write(fd)) return -1;
    const std::int32_t written = host_write(fd, buffer, count);
    cache_after_write(fd, written);
    return written;
}

std::int64_t plat_seek(std::int16_t fd, std::uint32_t offset) {
    if (fault_hit(PlatCall::seek)) return -1;
    std::int64_t cached = 0;
    if (cache_seek(fd, offset, &cached)) return cached;
    off_t r = ::lseek(fd, static_cast<off_t>(offset), SEEK_SET);
    return r < 0 ? -1 : static_cast<std::int64_t>(r);
}

std::int16_t plat_close(std::int16_t fd) {
    const bool fail = fault_hit(PlatCall::close);
    if (!fd_tracked(fd)) return -1;
    // An injected failure still releases the descriptor, as a close that reports an I/O error does.
    cache_forget(fd);
    int r = ::close(fd);
    track_fd(fd, false);
    return (fail || r != 0) ? -1 : 0;
}
