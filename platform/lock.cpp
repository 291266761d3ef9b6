// Advisory locks on table files, so that a reader sees one whole table while a tool replaces it.
//
// The protocol, shared with the table builder (tablebuild/replace.h): the lock that matters is the
// one on the data file NAME.DB, on its inode, which both sides see across a rename. A writer holds
// an exclusive lock on the old NAME.DB (waiting for its readers) and then on the table's
// directory until both new files are in place; it removes the old NAME.DB before it renames the
// new NAME.IDX and NAME.DB into place. A reader takes the directory's lock shared, opens NAME.DB
// and tries a shared lock on it: got, and the path still names the file it opened, it lets go of
// the directory and has its table; held by a writer, it lets go of the directory, waits for the
// writer and looks again. Only then does it open NAME.IDX, so the two files it reads are always
// of one build. The shared lock on the data file lasts until it is closed. Neither side waits for
// a lock while holding the directory's, so neither waits for the other in a circle.
//
// The reader's side is written once, here (open_shared): for the library's readers by DOS path
// (plat_open_shared) and for the tools' by host path (hostio::open_shared_read). The writer's
// side is the host door's WriterLock (platform/host_files.h), taken by tablebuild/replace.cpp.
//
// Locks are flock(2) locks: they belong to the open file, not the process, and go away with its
// last descriptor, also when a program is killed. A file system that has no locks gets none: its
// tables are read and replaced unprotected, as before.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/internal.h"

using namespace plat_detail;

namespace {

// A reader that finds its table replaced this many times in a row gives up rather than chase it.
constexpr int kMaxReopens = 1000;

bool same_file(int fd, const std::string& host) {
    struct stat a {};
    struct stat b {};
    return sys().fstat(fd, &a) == 0 && sys().stat(host.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// The host directory that holds the file of `dos_path`, found whether the file exists or not.
std::optional<std::string> directory_of(const char* dos_path) {
    if (dos_path == nullptr) return std::nullopt;
    std::string dir(dos_path);
    const std::size_t sep = dir.find_last_of("\\/:");
    dir = sep == std::string::npos ? std::string() : dir.substr(0, sep + 1);
    dir += ".";
    return host_path(dir.c_str());
}

}  // namespace

namespace plat_detail {

int open_shared(const SharedOpen& how) {
    for (int attempt = 0; attempt < kMaxReopens; ++attempt) {
        // The directory's lock, shared, while the data file is opened and locked: a tool holds it
        // exclusively while it swaps the table's files, so the open never falls between them.
        int dir_fd = -1;
        if (const std::optional<std::string> dir = how.directory()) {
            dir_fd = sys().open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
            if (dir_fd >= 0 && plat_lock(dir_fd, PlatLock::shared, true) == PLAT_LOCK_FAILED) {
                sys().close(dir_fd);
                dir_fd = -1;
            }
        }
        const std::optional<std::string> host = how.file();
        auto release_dir = [&dir_fd] {
            if (dir_fd >= 0) sys().close(dir_fd);
            dir_fd = -1;
        };
        const int fd = how.open();
        if (fd < 0) {
            release_dir();
            return fd;
        }
        const std::int16_t locked = plat_lock(fd, PlatLock::shared, false);
        if (locked == PLAT_NO_LOCKS) {  // unprotected
            release_dir();
            return fd;
        }
        if (locked == PLAT_LOCKED && host && same_file(fd, *host)) {
            release_dir();
            return fd;
        }
        if (locked == PLAT_LOCK_BUSY) {
            // A tool is replacing the table: wait for it without holding the directory, then look
            // again (the file is kept if it is still the table's).
            release_dir();
            if (plat_lock(fd, PlatLock::shared, true) == PLAT_LOCKED && host && same_file(fd, *host)) return fd;
        }
        release_dir();
        plat_close(static_cast<std::int16_t>(fd));
        if (locked == PLAT_LOCK_FAILED) return -1;
    }
    return -1;
}

}  // namespace plat_detail

std::int16_t plat_lock(int fd, PlatLock kind, bool wait) {
    const int op = (kind == PlatLock::exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
    for (;;) {
        if (sys().flock(fd, op) == 0) return PLAT_LOCKED;
        switch (errno) {
            case EINTR: continue;
            case EWOULDBLOCK: return PLAT_LOCK_BUSY;
            case ENOLCK:
            case EOPNOTSUPP:
            case ENOSYS:
            case EINVAL: return PLAT_NO_LOCKS;
            default: return PLAT_LOCK_FAILED;
        }
    }
}

std::int16_t plat_unlock(int fd) {
    while (sys().flock(fd, LOCK_UN) != 0) {
        if (errno != EINTR) return -1;
    }
    return 0;
}

std::int16_t plat_open_shared(const char* dos_path) {
    SharedOpen how;
    how.directory = [dos_path] { return directory_of(dos_path); };
    how.file = [dos_path] { return dos_path != nullptr ? host_path(dos_path) : std::nullopt; };
    how.open = [dos_path] { return static_cast<int>(plat_open(dos_path)); };
    return static_cast<std::int16_t>(open_shared(how));
}
