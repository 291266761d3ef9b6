// Table files opened for reading only, because the host would not let them be written (their
// permissions, a read-only file system). The reports write one thing, page 0 of the index file,
// rewritten at close with the bytes it already holds; through such a descriptor a write of the
// bytes the file holds at the position succeeds without writing, and any other write fails, as
// a failed write does. Which descriptors are so is known here; whether a descriptor is open at
// all is the descriptor registry's (fd_tracked).
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/internal.h"

namespace plat_detail {

namespace {

std::vector<bool> read_only_fds;

}  // namespace

void set_read_only(int fd, bool read_only) {
    if (fd < 0) return;
    const auto i = static_cast<std::size_t>(fd);
    if (i >= read_only_fds.size()) {
        if (!read_only) return;  // nothing to mark, and nothing to allocate at a close
        read_only_fds.resize(i + 1, false);
    }
    read_only_fds[i] = read_only;
}

bool is_read_only(int fd) {
    return fd_tracked(fd) && static_cast<std::size_t>(fd) < read_only_fds.size() &&
           read_only_fds[static_cast<std::size_t>(fd)];
}

std::int32_t write_read_only(int fd, const void* buffer, std::uint16_t count) {
    const off_t at = sys().lseek(fd, 0, SEEK_CUR);
    if (at < 0) return -1;
    const auto* want = static_cast<const char*>(buffer);
    char have[4096];
    std::size_t done = 0;
    while (done < count) {
        const std::size_t chunk = count - done < sizeof have ? count - done : sizeof have;
        const ssize_t n = sys().pread(fd, have, chunk, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // Past the end, or different bytes: this write would change the file.
        if (n <= 0 || std::memcmp(have, want + done, static_cast<std::size_t>(n)) != 0) {
            errno = EBADF;
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    if (sys().lseek(fd, at + static_cast<off_t>(count), SEEK_SET) < 0) return -1;
    return count;
}

}  // namespace plat_detail
