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
// The writer's turn: a writer that must wait for the readers of NAME.DB first takes a record lock
// (fcntl, of the open file) on one byte far past any data of the file, and keeps it until it is
// done. A reader that opens NAME.DB looks for that lock before it takes its shared lock; when a
// writer has its turn, the reader lets go of the directory and waits behind it, so a build waits
// only for the readers that were there when it started. A program that already reads the same
// data file (it is one of those readers) takes its second shared lock at once: it never waits for
// a writer that waits for it. Other tables in the directory have turns of their own, so a program
// that holds one table open opens a second one while a build of the first waits.
//
// Every wait of a reader is told once to the program's notice (plat_set_wait_notice), naming the
// table, and can be interrupted: the waits are blocking calls that a signal ends or interrupts;
// in a program that catches SIGINT (a shell with the SQLite module), SIGINT ends the wait and
// fails the open (plat_set_wait_interruptible).
//
// The reader's side is written once, here (open_shared): for the library's readers by DOS path
// (plat_open_shared) and for the tools' by host path (host::open_shared_read). The writer's
// side is the host door's WriterLock (host/files.h), taken by tablebuild/replace.cpp.
//
// Locks are flock(2) locks: they belong to the open file, not the process, and go away with its
// last descriptor, also when a program is killed. A file system that has no locks gets none: its
// tables are read and replaced unprotected, as before. The turn's record lock is an open file
// description lock (F_OFD_SETLK); where the host has none, no turn is kept.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/internal.h"

using namespace plat_detail;

namespace {

// A reader that finds its table replaced this many times in a row gives up rather than chase it.
constexpr int kMaxReopens = 1000;

// The byte of a data file that the writer's turn locks: far past any data a table can hold
// (positions are 32-bit), so that no other lock on the file's bytes meets it.
constexpr off_t kTurnByte = static_cast<off_t>(1) << 40;

void (*g_wait_notice)(const char* table) = nullptr;
bool g_wait_for_write = false;  // while the notice runs: the wait is for a write in place

// ---- Waits that SIGINT ends (plat_set_wait_interruptible) ----------------------------------------

bool g_wait_interruptible = false;
volatile std::sig_atomic_t g_wait_signalled = 0;
volatile std::sig_atomic_t g_waiting_fd = -1;  // the descriptor the wait blocks on
int g_null_fd = -1;                            // what a SIGINT puts in its place
struct sigaction g_program_action {};

// Notes the SIGINT, and puts /dev/null in place of the descriptor the wait blocks on: a blocking
// call that was not made yet when the signal came then returns at once instead of waiting (the
// signal interrupts one under way). Then the program's own handler runs.
extern "C" void note_and_forward(int sig, siginfo_t* info, void* context) {
    g_wait_signalled = 1;
    if (g_waiting_fd >= 0 && g_null_fd >= 0) ::dup2(g_null_fd, g_waiting_fd);
    if ((g_program_action.sa_flags & SA_SIGINFO) != 0) g_program_action.sa_sigaction(sig, info, context);
    else g_program_action.sa_handler(sig);
}

// For as long as one wait on `fd` lasts: where the program catches SIGINT itself, the signal ends
// the wait (interrupted, or never begun) instead of restarting it, and is noted; the program's
// handler runs as ever. A SIGINT left at its default ends the program, and one ignored stays
// ignored. Made before the wait is told, so that no SIGINT after the notice is missed. A wait that
// ended() has `fd` no longer on its file: the caller only closes it.
class SignalEndsWait {
public:
    explicit SignalEndsWait(int fd) {
        g_wait_signalled = 0;
        struct sigaction now {};
        if (!g_wait_interruptible || ::sigaction(SIGINT, nullptr, &now) != 0) return;
        if (now.sa_handler == SIG_DFL || now.sa_handler == SIG_IGN) return;
        g_null_fd = sys().open("/dev/null", O_RDONLY | O_CLOEXEC, 0);
        g_waiting_fd = fd;
        g_program_action = now;
        struct sigaction mine {};
        mine.sa_sigaction = note_and_forward;
        mine.sa_mask = now.sa_mask;
        mine.sa_flags = (now.sa_flags & ~(SA_RESTART | SA_RESETHAND)) | SA_SIGINFO;
        installed_ = ::sigaction(SIGINT, &mine, nullptr) == 0;
    }
    ~SignalEndsWait() {
        if (installed_) ::sigaction(SIGINT, &g_program_action, nullptr);
        g_waiting_fd = -1;
        if (g_null_fd >= 0) sys().close(g_null_fd);
        g_null_fd = -1;
    }
    SignalEndsWait(const SignalEndsWait&) = delete;
    SignalEndsWait& operator=(const SignalEndsWait&) = delete;
    // True once SIGINT has come during the wait.
    static bool ended() { return g_wait_signalled != 0; }
    // At the end of the wait: from here on a SIGINT leaves the descriptor alone. True when one
    // came before (the wait is then to fail).
    bool disarm() {
        g_waiting_fd = -1;
        return ended();
    }

private:
    bool installed_ = false;
};

std::int16_t lock_failure(int error) {
    switch (error) {
    case EWOULDBLOCK: return PLAT_LOCK_BUSY;
    case ENOLCK:
    case EOPNOTSUPP:
    case ENOSYS:
    case EINVAL: return PLAT_NO_LOCKS;
    default: return PLAT_LOCK_FAILED;
    }
}

// Takes the lock of `kind` on `fd`, waiting while it is held, under `ends` (on `fd`): what
// plat_lock gives, or PLAT_LOCK_FAILED with `interrupted` set when SIGINT ended the wait.
std::int16_t wait_for_lock(int fd, PlatLock kind, SignalEndsWait& ends, bool& interrupted) {
    const int op = kind == PlatLock::exclusive ? LOCK_EX : LOCK_SH;
    int r = 0;
    while ((r = sys().flock(fd, op)) != 0 && errno == EINTR && !SignalEndsWait::ended()) {}
    const int e = errno;
    interrupted = ends.disarm();
    if (interrupted) return PLAT_LOCK_FAILED;
    return r == 0 ? PLAT_LOCKED : lock_failure(e);
}

// The data files this program reads under a shared lock, by descriptor.
struct ReaderFile {
    dev_t dev = 0;
    ino_t ino = 0;
    bool reads = false;
};
// Never destroyed: table files are still closed by the exit-time list, after the destructors of
// statics made later than its hook have run.
std::vector<ReaderFile>& reader_files() {
    static auto* files = new std::vector<ReaderFile>;
    return *files;
}

// False when the heap has no room for the note: the open then fails, as a reader not noted could
// wait for a writer that waits for it.
bool note_reader(int fd) {
    struct stat st {};
    if (fd < 0 || sys().fstat(fd, &st) != 0) return true;
    auto& files = reader_files();
    try {
        if (static_cast<std::size_t>(fd) >= files.size()) files.resize(static_cast<std::size_t>(fd) + 1);
    } catch (...) {
        return false;
    }
    files[static_cast<std::size_t>(fd)] = ReaderFile{st.st_dev, st.st_ino, true};
    return true;
}

// The reader's data file once it is open and locked: noted, or closed when it cannot be.
int noted(int fd) {
    if (note_reader(fd)) return fd;
    plat_close(static_cast<std::int16_t>(fd));
    return out_of_memory_open();
}

// True when this program already reads the file open as `fd` through another descriptor.
bool reads_already(int fd) {
    struct stat st {};
    if (sys().fstat(fd, &st) != 0) return false;
    const auto& files = reader_files();
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (files[i].reads && static_cast<int>(i) != fd && files[i].dev == st.st_dev && files[i].ino == st.st_ino) {
            return true;
        }
    }
    return false;
}

struct flock turn_range(short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = kTurnByte;
    range.l_len = 1;
    return range;
}

// True when a writer has its turn on the file open as `fd`.
bool writer_has_turn(int fd) {
    struct flock range = turn_range(F_RDLCK);
    return sys().lock_range(fd, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
}

// Waits until the writer's turn on the file open as `fd` is over. False when SIGINT ended the
// wait (under `ends`, on `fd`, as for wait_for_lock).
bool wait_for_turn(int fd, SignalEndsWait& ends) {
    struct flock range = turn_range(F_RDLCK);
    while (sys().lock_range(fd, F_OFD_SETLKW, &range) != 0 && errno == EINTR && !SignalEndsWait::ended()) {}
    if (ends.disarm()) return false;
    range.l_type = F_UNLCK;
    sys().lock_range(fd, F_OFD_SETLK, &range);
    return true;
}

// The table's name in a data file's path, DOS or host: its last part without the extension.
std::string table_of(const std::string& path) {
    std::string name = path;
    const std::size_t sep = name.find_last_of("\\/:");
    if (sep != std::string::npos) name = name.substr(sep + 1);
    const std::size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0) name = name.substr(0, dot);
    return name;
}

// The write mark: a transaction that writes a table in place keeps a shared record lock on the
// byte after the turn's, from before it takes the data file's lock until after it lets go of it,
// so that a reader that waits can tell a write from a build (plat_write_mark).
struct flock mark_range(short type) {
    struct flock range = turn_range(type);
    range.l_start = kTurnByte + 1;
    return range;
}

// True when a transaction has its write mark on the file open as `fd`.
bool write_marked(int fd) {
    if (fd < 0) return false;
    struct flock range = mark_range(F_WRLCK);
    return sys().lock_range(fd, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
}

// Tells the program's notice, once, that the open of a table waits.
// `fd`: the data file's descriptor, when the wait is for its lock (-1 for the directory's).
class WaitTeller {
public:
    explicit WaitTeller(std::string table) : table_(std::move(table)) {}
    void tell(int fd) {
        if (told_) return;
        told_ = true;
        if (g_wait_notice == nullptr) return;
        g_wait_for_write = write_marked(fd);
        try {
            g_wait_notice(table_.c_str());
        } catch (...) {  // a notice that cannot be given is no reason to fail the open
        }
        g_wait_for_write = false;
    }

private:
    std::string table_;
    bool told_ = false;
};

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
    WaitTeller teller(table_of(how.path));
    for (int attempt = 0; attempt < kMaxReopens; ++attempt) {
        // The directory's lock, shared, while the data file is opened and locked: a tool holds it
        // exclusively while it swaps the table's files, so the open never falls between them.
        struct DirectoryLock {
            int fd = -1;
            ~DirectoryLock() { release(); }
            void release() {
                if (fd >= 0) sys().close(fd);
                fd = -1;
            }
        } dir_lock;
        int& dir_fd = dir_lock.fd;
        if (const std::optional<std::string> dir = how.directory()) {
            dir_fd = sys().open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
            std::int16_t got = dir_fd >= 0 ? plat_lock(dir_fd, PlatLock::shared, false) : PLAT_LOCK_FAILED;
            if (got == PLAT_LOCK_BUSY) {
                SignalEndsWait ends(dir_fd);
                teller.tell(-1);
                bool interrupted = false;
                got = wait_for_lock(dir_fd, PlatLock::shared, ends, interrupted);
                if (interrupted) return set_open_failure(PlatOpenFailure::host_error, EINTR);
            }
            if (dir_fd >= 0 && got == PLAT_LOCK_FAILED) {
                sys().close(dir_fd);
                dir_fd = -1;
            }
        }
        const std::optional<std::string> host = how.file();
        auto release_dir = [&dir_lock] { dir_lock.release(); };
        const int fd = how.open();
        if (fd < 0) {
            release_dir();
            return fd;
        }
        if (writer_has_turn(fd) && !reads_already(fd)) {
            // A build waits for the readers of this table: wait behind it, then look again.
            release_dir();
            SignalEndsWait ends(fd);
            teller.tell(fd);
            const bool waited = wait_for_turn(fd, ends);
            plat_close(static_cast<std::int16_t>(fd));
            if (!waited) return set_open_failure(PlatOpenFailure::host_error, EINTR);
            continue;
        }
        int locked = plat_lock(fd, PlatLock::shared, false);
        // A holder that lets go between this try and the look at its write mark would be told as
        // a build: while the lock is busy and no write mark is seen, try again a few times, so
        // that the wait is told of a holder that is still there (a transaction that ends while
        // the next one begins, a build that ends).
        for (int look = 0; look < 3 && locked == PLAT_LOCK_BUSY && !write_marked(fd); ++look)
            locked = plat_lock(fd, PlatLock::shared, false);
        if (locked == PLAT_NO_LOCKS) {  // unprotected
            release_dir();
            return fd;
        }
        if (locked == PLAT_LOCKED && host && same_file(fd, *host)) {
            release_dir();
            return noted(fd);
        }
        if (locked == PLAT_LOCK_BUSY) {
            // A tool is replacing the table: wait for it without holding the directory, then look
            // again (the file is kept if it is still the table's).
            release_dir();
            SignalEndsWait ends(fd);
            teller.tell(fd);
            bool interrupted = false;
            const std::int16_t waited = wait_for_lock(fd, PlatLock::shared, ends, interrupted);
            if (waited == PLAT_LOCKED && host && same_file(fd, *host)) return noted(fd);
            if (interrupted) {
                plat_close(static_cast<std::int16_t>(fd));
                return set_open_failure(PlatOpenFailure::host_error, EINTR);
            }
        }
        release_dir();
        plat_close(static_cast<std::int16_t>(fd));
        if (locked == PLAT_LOCK_FAILED) return -1;
    }
    return -1;
}

void forget_reader(int fd) {
    auto& files = reader_files();
    if (fd >= 0 && static_cast<std::size_t>(fd) < files.size()) files[static_cast<std::size_t>(fd)] = ReaderFile{};
}

bool take_writer_turn(int fd, bool wait) {
    struct flock range = turn_range(F_WRLCK);
    while (sys().lock_range(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

}  // namespace plat_detail

std::int16_t plat_lock(int fd, PlatLock kind, bool wait) {
    const int op = (kind == PlatLock::exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
    while (sys().flock(fd, op) != 0) {
        if (errno != EINTR) return lock_failure(errno);
    }
    return PLAT_LOCKED;
}

void plat_set_wait_notice(void (*notice)(const char* table)) { g_wait_notice = notice; }

bool plat_wait_is_for_write() { return g_wait_for_write; }

int plat_write_mark(const char* host_path) {
    if (host_path == nullptr) return -1;
    const int fd = sys().open(host_path, O_RDONLY | O_CLOEXEC | O_NOCTTY, 0);
    if (fd < 0) return -1;
    struct flock range = mark_range(F_RDLCK);
    if (sys().lock_range(fd, F_OFD_SETLK, &range) != 0) {
        sys().close(fd);
        return -1;
    }
    return fd;
}

void plat_write_mark_end(int mark) {
    if (mark >= 0) sys().close(mark);
}

void plat_set_wait_interruptible(bool on) { g_wait_interruptible = on; }

std::int16_t plat_unlock(int fd) {
    forget_reader(fd);
    while (sys().flock(fd, LOCK_UN) != 0) {
        if (errno != EINTR) return -1;
    }
    return 0;
}

namespace {

bool replacement_interrupted(const char* dos_path) {
    const std::optional<std::string> dir = directory_of(dos_path);
    if (!dir) return false;
    std::string name(dos_path);
    const std::size_t sep = name.find_last_of("\\/:");
    if (sep != std::string::npos) name = name.substr(sep + 1);
    for (const char* trace : {".old", ".none"}) {
        struct stat st {};
        if (sys().lstat((*dir + "/." + name + trace).c_str(), &st) == 0) return true;
    }
    return false;
}

int open_shared_by_dos_path(const char* dos_path) {
    SharedOpen how;
    how.directory = [dos_path] { return directory_of(dos_path); };
    how.file = [dos_path] { return dos_path != nullptr ? host_path(dos_path) : std::nullopt; };
    how.open = [dos_path] { return static_cast<int>(plat_open(dos_path)); };
    how.path = dos_path != nullptr ? dos_path : "";
    return open_shared(how);
}

}  // namespace

bool plat_replacement_interrupted(const char* dos_path) {
    return guarded([&] { return replacement_interrupted(dos_path); }, [] { return false; });
}

namespace {

std::optional<std::string> journal_of(const char* dos_path) {
    const std::optional<std::string> dir = directory_of(dos_path);
    if (!dir) return std::nullopt;
    std::string name(dos_path);
    const std::size_t sep = name.find_last_of("\\/:");
    if (sep != std::string::npos) name = name.substr(sep + 1);
    return *dir + "/." + name + ".journal";
}

}  // namespace

std::int16_t plat_journal_path(const char* dos_path, char* buffer, std::int16_t size) {
    return guarded(
        [&] {
            const std::optional<std::string> path = journal_of(dos_path);
            if (!path || buffer == nullptr || size <= 0 || path->size() + 1 > static_cast<std::size_t>(size)) {
                return std::int16_t{-1};
            }
            std::memcpy(buffer, path->c_str(), path->size() + 1);
            return std::int16_t{0};
        },
        [] {
            errno = ENOMEM;
            return std::int16_t{-1};
        });
}

bool plat_names_file(const char* dos_path, int fd) {
    return guarded(
        [&] {
            const std::optional<std::string> path = dos_path != nullptr ? host_path(dos_path) : std::nullopt;
            return path && same_file(fd, *path);
        },
        [] { return false; });
}

std::int16_t plat_host_path(const char* dos_path, char* buffer, std::int16_t size) {
    return guarded(
        [&] {
            const std::optional<std::string> path = dos_path != nullptr ? host_path(dos_path) : std::nullopt;
            if (!path || buffer == nullptr || size <= 0 || path->size() + 1 > static_cast<std::size_t>(size)) {
                return std::int16_t{-1};
            }
            std::memcpy(buffer, path->c_str(), path->size() + 1);
            return std::int16_t{0};
        },
        [] { return std::int16_t{-1}; });
}

bool plat_journal_present(const char* dos_path) {
    return guarded(
        [&] {
            const std::optional<std::string> path = journal_of(dos_path);
            struct stat st {};
            return path && sys().lstat(path->c_str(), &st) == 0;
        },
        [] { return false; });
}

std::int16_t plat_open_shared(const char* dos_path) {
    return guarded([&] { return static_cast<std::int16_t>(open_shared_by_dos_path(dos_path)); },
                   [] { return static_cast<std::int16_t>(out_of_memory_open()); });
}
