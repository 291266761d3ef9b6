// The host door's files read by the tools, opened alone or under the reader's side of the lock
// protocol (written once, in lock.cpp), and the writer's side of that protocol (see
// files.h).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "host/files.h"
#include "platform/internal.h"

using namespace plat_detail;

namespace host {

int open_read(const std::string& path) {
    if (fault_hit(PlatCall::open)) {
        errno = EIO;
        return set_open_failure(PlatOpenFailure::host_error, EIO);
    }
    // What the path names is looked at first through a descriptor of the path alone, which opens
    // nothing: an open for reading lets a writer waiting on a FIFO go on, and acts on a device.
    struct stat seen {};
    {
        const int look = sys().open(path.c_str(), O_PATH | O_CLOEXEC, 0);
        if (look < 0) return set_open_failure(open_failure_of(errno), errno);
        const bool looked = sys().fstat(look, &seen) == 0;
        const int e = errno;
        sys().close(look);
        if (!looked) {
            errno = e;
            return set_open_failure(PlatOpenFailure::host_error, e);
        }
        if (!S_ISREG(seen.st_mode)) return set_open_failure(PlatOpenFailure::not_regular_file);
    }
    // Non-blocking, so that a FIFO put in its place since does not hang the open.
    int fd = sys().open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0);
    if (fd < 0) return set_open_failure(open_failure_of(errno), errno);
    struct stat st {};
    const bool known = sys().fstat(fd, &st) == 0;
    if (!known || !S_ISREG(st.st_mode) || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) {
        const bool regular = known && S_ISREG(st.st_mode);
        // A file put in place of the one looked at: as a file being replaced, try again.
        const int e = regular && (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) ? EAGAIN : errno;
        sys().close(fd);
        errno = e;
        // A file that cannot be looked at is a host error, not a file of another kind.
        return set_open_failure(regular || !known ? PlatOpenFailure::host_error : PlatOpenFailure::not_regular_file, e);
    }
    if (fd <= 2) {  // never a standard stream's number, as plat_open gives
        const int moved = sys().fcntl(fd, F_DUPFD_CLOEXEC, 3);
        const int e = errno;
        sys().close(fd);
        if (moved < 0) {
            errno = e;
            return set_open_failure(PlatOpenFailure::host_error, e);
        }
        fd = moved;
    }
    if (fd > 32767) {
        sys().close(fd);
        errno = EMFILE;
        return set_open_failure(PlatOpenFailure::host_error, EMFILE);
    }
    track_fd(fd, true);
    set_open_failure(PlatOpenFailure::none);
    return fd;
}

int open_shared_read(const std::string& path, const std::string& dir) {
    SharedOpen how;
    how.directory = [&dir] { return std::optional<std::string>(dir.empty() ? "." : dir); };
    how.file = [&path] { return std::optional<std::string>(path); };
    how.open = [&path] { return open_read(path); };
    how.path = path;
    return open_shared(how);
}

long long read_at(int fd, std::uint64_t offset, void* buffer, std::size_t n) {
    if (fault_hit(PlatCall::read)) {
        errno = EIO;
        return -1;
    }
    for (;;) {
        const ssize_t got = sys().pread(fd, buffer, n, static_cast<off_t>(offset));
        if (got >= 0 || errno != EINTR) return got;
    }
}

void WriterLock::take(const std::string& path, const std::function<void()>& on_wait) {
    release();
    fd_ = sys().open(path.empty() ? "." : path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd_ < 0) return;  // then unprotected, as on a file system without locks
    if (plat_lock(fd_, PlatLock::exclusive, false) == PLAT_LOCK_BUSY) {
        auto tell = [&](WaitsFor whom) {
            waits_for_ = whom;
            if (on_wait && !told_) {
                on_wait();
                told_ = true;
            }
        };
        // Who holds the lock now: readers hold it shared, a writer alone.
        auto holder = [&] {
            if (sys().flock(fd_, LOCK_SH | LOCK_NB) != 0) return WaitsFor::writer;
            sys().flock(fd_, LOCK_UN);
            return WaitsFor::readers;
        };
        // A data file's readers: the writer's turn first, so that readers who come from now on
        // wait behind this writer (lock.cpp); the wait is told once the turn is held, or before
        // waiting for another writer's turn. The turn needs the file open for writing; where it
        // cannot be, the writer waits without one.
        struct stat st {};
        if (sys().fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
            turn_fd_ = sys().open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
            if (turn_fd_ >= 0 && !take_writer_turn(turn_fd_, false)) {
                tell(WaitsFor::writer);  // another writer has the turn
                if (!take_writer_turn(turn_fd_, true)) {
                    sys().close(turn_fd_);
                    turn_fd_ = -1;
                }
            }
        }
        tell(holder());
        plat_lock(fd_, PlatLock::exclusive, true);
    }
}

bool WriterLock::on(const std::string& path) const {
    FileId a;
    FileId b;
    return fd_ >= 0 && file_id_of(fd_, a) && file_id_of(path, b) && a == b;
}

void WriterLock::release() {
    close_quietly(fd_);
    fd_ = -1;
    close_quietly(turn_fd_);
    turn_fd_ = -1;
}

}  // namespace host
