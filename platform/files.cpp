// Descriptor file I/O on DOS paths. Reads and seeks on the descriptors opened here are served by
// the read cache (readcache.cpp), which keeps the position in the layer.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/internal.h"

namespace plat_detail {

bool is_open_table_file(std::uint64_t dev, std::uint64_t ino) {
    const std::vector<bool>& open_fds = seams().open_fds;
    for (std::size_t fd = 0; fd < open_fds.size(); ++fd) {
        struct stat st {};
        if (open_fds[fd] && sys().fstat(static_cast<int>(fd), &st) == 0 && st.st_dev == dev && st.st_ino == ino) {
            return true;
        }
    }
    return false;
}

}  // namespace plat_detail

using namespace plat_detail;

namespace {

// read(2) or write(2) in a loop at the host's position until `count` bytes moved or the file
// ends: the count moved, or -1 when the host failed before anything moved.
template <typename Byte, typename Transfer>
std::int32_t host_loop(Byte* bytes, std::uint16_t count, Transfer transfer) {
    std::int32_t total = 0;
    while (total < count) {
        const ssize_t n = transfer(bytes + total, static_cast<std::size_t>(count - total));
        if (n < 0) {
            if (errno == EINTR) continue;
            return total > 0 ? total : -1;
        }
        if (n == 0) break;
        total += static_cast<std::int32_t>(n);
    }
    return total;
}

std::int32_t host_write(std::int16_t fd, const void* buffer, std::uint16_t count) {
    return host_loop(static_cast<const char*>(buffer), count,
                     [fd](const char* at, std::size_t n) { return sys().write(fd, at, n); });
}

std::int32_t host_read(std::int16_t fd, void* buffer, std::uint16_t count) {
    return host_loop(static_cast<char*>(buffer), count,
                     [fd](char* at, std::size_t n) { return sys().read(fd, at, n); });
}

}  // namespace

// ---- Descriptor file I/O ------------------------------------------------------------------------

namespace {

std::int16_t open_file(const char* dos_path) {
    if (fault_hit(PlatCall::open)) return static_cast<std::int16_t>(set_open_failure(PlatOpenFailure::host_error, EIO));
    if (dos_path == nullptr) return static_cast<std::int16_t>(set_open_failure(PlatOpenFailure::not_found));
    bool read_only = false;
    int fd = open_beneath(dos_path, read_only);
    if (fd < 0) return -1;
    struct stat st {};
    const int e = sys().fstat(fd, &st) != 0 ? errno : 0;
    if (e != 0 || is_printer_file(st.st_dev, st.st_ino)) {
        // The printer's own file is never a table: report text must not land in it, nor the
        // table's pages in the report.
        sys().close(fd);
        return static_cast<std::int16_t>(
            set_open_failure(e != 0 ? PlatOpenFailure::host_error : PlatOpenFailure::printer_file, e));
    }
    if (fd <= 2) {
        // Never one of the standard streams' numbers, even when they were closed at start: the
        // printer on standard output must not write into a table.
        const int moved = sys().fcntl(fd, F_DUPFD_CLOEXEC, 3);
        const int dup_error = errno;
        sys().close(fd);
        if (moved < 0) return static_cast<std::int16_t>(set_open_failure(PlatOpenFailure::host_error, dup_error));
        fd = moved;
    }
    if (fd > 32767) {
        sys().close(fd);
        return static_cast<std::int16_t>(set_open_failure(PlatOpenFailure::host_error, EMFILE));
    }
    try {
        cache_reserve(fd);
        set_read_only(fd, read_only);
        track_fd(fd, true);
    } catch (...) {
        sys().close(fd);
        throw;
    }
    set_open_failure(PlatOpenFailure::none);
    return static_cast<std::int16_t>(fd);
}

// ---- Read patches (plat_set_read_patch) ----------------------------------------------------------

struct ReadPatch {
    std::int16_t fd;
    PlatReadPatch patch;
    void* context;
};

// A fixed table, so that neither a read nor setting a patch allocates.
constexpr std::size_t kMostPatches = 64;
ReadPatch read_patches[kMostPatches];
std::size_t patch_count = 0;

const ReadPatch* patch_of(std::int16_t fd) {
    for (std::size_t i = 0; i < patch_count; ++i) {
        if (read_patches[i].fd == fd) return &read_patches[i];
    }
    return nullptr;
}

std::int32_t patched(const ReadPatch* p, std::uint64_t offset, void* buffer, std::int32_t got) {
    if (p != nullptr && got > 0) p->patch(p->context, offset, buffer, got);
    return got;
}

std::int32_t read_file(std::int16_t fd, void* buffer, std::uint16_t count) {
    if (fault_hit(PlatCall::read)) return -1;
    if (count == 0) return 0;
    const ReadPatch* p = patch_count == 0 ? nullptr : patch_of(fd);
    std::uint64_t at = 0;
    if (p != nullptr && !cache_position(fd, &at)) {
        const off_t here = sys().lseek(fd, 0, SEEK_CUR);
        if (here < 0) return -1;
        at = static_cast<std::uint64_t>(here);
    }
    std::int32_t cached = 0;
    if (cache_read(fd, buffer, count, &cached)) return patched(p, at, buffer, cached);
    return patched(p, at, buffer, host_read(fd, buffer, count));
}

// A seek and a read in one call, counted by the fault plan as the read alone. A failed read
// leaves the position at `offset`, as a seek that went through before it would.
std::int32_t read_file_at(std::int16_t fd, std::uint32_t offset, void* buffer, std::uint16_t count) {
    std::int32_t cached = 0;
    const bool failed = fault_hit(PlatCall::read);
    const ReadPatch* p = patch_count == 0 ? nullptr : patch_of(fd);
    if (cache_read_at(fd, offset, buffer, failed ? std::uint16_t{0} : count, &cached)) {
        return failed ? -1 : patched(p, offset, buffer, cached);
    }
    if (sys().lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0 || failed) return -1;
    if (count == 0) return 0;
    return patched(p, offset, buffer, host_read(fd, buffer, count));
}

int last_write_errno = 0;

std::int32_t write_file(std::int16_t fd, const void* buffer, std::uint16_t count) {
    if (fault_hit(PlatCall::write)) {
        last_write_errno = EIO;
        return -1;
    }
    errno = 0;
    if (!cache_before_write(fd)) {
        last_write_errno = errno != 0 ? errno : EBADF;
        return -1;
    }
    // A table file the host would not let be written: see readonly.cpp.
    const std::int32_t written = is_read_only(fd) ? write_read_only(fd, buffer, count) : host_write(fd, buffer, count);
    if (written < count) last_write_errno = errno != 0 ? errno : EIO;
    cache_after_write(fd, written);
    return written;
}

std::int64_t seek_file(std::int16_t fd, std::uint32_t offset) {
    if (fault_hit(PlatCall::seek)) return -1;
    std::int64_t cached = 0;
    if (cache_seek(fd, offset, &cached)) return cached;
    off_t r = sys().lseek(fd, static_cast<off_t>(offset), SEEK_SET);
    return r < 0 ? -1 : static_cast<std::int64_t>(r);
}

std::int16_t close_file(std::int16_t fd) {
    const bool fail = fault_hit(PlatCall::close);
    if (!fd_tracked(fd)) return -1;
    // An injected failure still releases the descriptor, as a close that reports an I/O error does.
    cache_forget(fd);
    forget_reader(fd);
    plat_set_read_patch(fd, nullptr, nullptr);
    int r = sys().close(fd);
    track_fd(fd, false);
    // The number may come back for a file that can be written (plat_adopt_host keeps no mark).
    set_read_only(fd, false);
    return (fail || r != 0) ? -1 : 0;
}

}  // namespace

std::int16_t plat_open(const char* dos_path) {
    return guarded([&] { return open_file(dos_path); }, [] { return static_cast<std::int16_t>(out_of_memory_open()); });
}

std::int32_t plat_read(std::int16_t fd, void* buffer, std::uint16_t count) {
    return guarded([&] { return read_file(fd, buffer, count); }, [] { return std::int32_t{-1}; });
}

std::int32_t plat_write(std::int16_t fd, const void* buffer, std::uint16_t count) {
    return guarded([&] { return write_file(fd, buffer, count); },
                   [] {
                       last_write_errno = ENOMEM;
                       return std::int32_t{-1};
                   });
}

int plat_write_errno() { return last_write_errno; }

void plat_clear_write_errno() { last_write_errno = 0; }

std::int32_t plat_read_at(std::int16_t fd, std::uint32_t offset, void* buffer, std::uint16_t count) {
    return guarded([&] { return read_file_at(fd, offset, buffer, count); }, [] { return std::int32_t{-1}; });
}

std::int64_t plat_seek(std::int16_t fd, std::uint32_t offset) {
    return guarded([&] { return seek_file(fd, offset); }, [] { return std::int64_t{-1}; });
}

void plat_prefetch(std::int16_t fd, std::uint32_t offset, std::uint16_t count) {
    guarded([&] { cache_prefetch(fd, offset, count); }, [] {});
}

bool plat_set_read_patch(std::int16_t fd, PlatReadPatch patch, void* context) {
    for (std::size_t i = 0; i < patch_count; ++i) {
        if (read_patches[i].fd != fd) continue;
        if (patch == nullptr) {
            read_patches[i] = read_patches[--patch_count];
        } else {
            read_patches[i] = {fd, patch, context};
        }
        return true;
    }
    if (patch == nullptr) return true;
    if (patch_count == kMostPatches) return false;
    read_patches[patch_count++] = {fd, patch, context};
    return true;
}

std::int16_t plat_close(std::int16_t fd) {
    return guarded([&] { return close_file(fd); }, [] { return std::int16_t{-1}; });
}

int plat_reopen_for_writing(std::int16_t fd, bool keep_lock) {
    if (fd < 0 || !fd_tracked(fd)) return EBADF;
    const int flags = sys().fcntl(fd, F_GETFL, 0);
    if (flags < 0) return errno;
    if ((flags & O_ACCMODE) == O_RDWR && !is_read_only(fd)) return 0;
    // The same file, whatever name it has now: through the descriptor itself.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", static_cast<int>(fd));
    const int both = sys().open(path, O_RDWR | O_CLOEXEC | O_NOCTTY, 0);
    if (both < 0) return errno;
    // The old open file keeps its lock until the new one has it.
    const int old = sys().dup(fd);
    if (old < 0) {
        const int e = errno;
        sys().close(both);
        return e;
    }
    const off_t at = sys().lseek(fd, 0, SEEK_CUR);
    if (::dup3(both, fd, O_CLOEXEC) < 0) {
        const int e = errno;
        sys().close(both);
        sys().close(old);
        return e;
    }
    sys().close(both);
    if (at >= 0) sys().lseek(fd, at, SEEK_SET);
    if (keep_lock) {
        while (sys().flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EINTR) {}
    }
    // The old open file lives on in the mapping of its reads: its lock is let go of here, not
    // when the mapping goes.
    while (sys().flock(old, LOCK_UN) != 0 && errno == EINTR) {}
    sys().close(old);
    plat_detail::set_read_only(fd, false);
    return 0;
}
