// Advisory locks on table files, so that a reader sees one whole table while a tool replaces it.
//
// The protocol, shared with the table builder: the lock that matters is the one on the data file
// NAME.DB, on its inode, which both sides see across a rename. A writer holds an exclusive lock on
// the old NAME.DB and on the new one from before it is given the name until both files have been
// renamed into place. A reader opens NAME.DB, takes a shared lock (waiting while a writer holds
// it), then checks that the path still names the file it opened; if the table was replaced in the
// meantime it opens again. Only then does it open NAME.IDX, so the two files it reads are always
// of one build. The shared lock lasts until the data file is closed.
//
// Locks are flock(2) locks: they belong to the open file, not the process, and go away with its
// last descriptor, also when a program is killed. A file system that has no locks gets none: its
// tables are read and replaced unprotected, as before.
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
    return ::fstat(fd, &a) == 0 && ::stat(host.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

int plat_lock(int fd, PlatLock kind, bool wait) {
    const int op = (kind == PlatLock::exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
    for (;;) {
        if (::flock(fd, op) == 0) return 1;
        switch (errno) {
            case EINTR: continue;
            case EWOULDBLOCK: return 0;
            case ENOLCK:
            case EOPNOTSUPP:
            case ENOSYS:
            case EINVAL: return 2;
            default: return -1;
        }
    }
}

int plat_unlock(int fd) {
    while (::flock(fd, LOCK_UN) != 0) {
        if (errno != EINTR) return -1;
    }
    return 0;
}

std::int16_t plat_open_shared(const char* dos_path) {
    for (int attempt = 0; attempt < kMaxReopens; ++attempt) {
        const std::int16_t fd = plat_open(dos_path);
        if (fd < 0) return fd;
        const int locked = plat_lock(fd, PlatLock::shared, true);
        if (locked == 2) return fd;  // no locks here: unprotected
        if (locked == 1) {
            const std::optional<std::string> host = host_path(dos_path);
            if (host && same_file(fd, *host)) return fd;
        }
        plat_close(fd);
        if (locked != 1) return -1;
    }
    return -1;
}
