// The table builder's POSIX file work, with its fault seam (see host_files.h).
#include "tablebuild/host_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "tablebuild/text.h"

namespace tablebuild {
namespace {

// ---- Fault seam -------------------------------------------------------------------------------------

struct Seam {
    // Counts run up from zero while the fail and kill fields hold absolute numbers on the same
    // scale, so a plan is armed by adding to the current count.
    std::array<std::int64_t, kHostCallKinds> calls{};
    std::array<std::int64_t, kHostCallKinds> fail_at{};  // the call number that fails; 0: none
    std::int64_t steps = 0;                              // calls that are steps of a replacement
    std::int64_t step_fail_at = 0;                       // the step that fails; 0: none
    std::int64_t step_kill_at = 0;                       // the step before which the program ends
};

// Writes and closes are counted by kind but are no steps, so they do not shift the numbers that
// the step plans use.
bool is_step(HostCall kind) {
    return kind == HostCall::create || kind == HostCall::link || kind == HostCall::rename ||
           kind == HostCall::unlink || kind == HostCall::fsync;
}
Seam& seam() {
    static Seam s;
    return s;
}

// Counts a call of `kind`; true (errno set) when the plan makes it fail.
bool fails(HostCall kind) {
    Seam& s = seam();
    const auto k = static_cast<std::size_t>(kind);
    ++s.calls[k];
    if (is_step(kind)) {
        ++s.steps;
        // SIGKILL runs no handler and no destructor, so the disk is left as a sudden end just
        // before this step would leave it. With 3 steps counted and nth 2, step_kill_at is 5 and
        // the fifth step is not carried out.
        if (s.step_kill_at != 0 && s.steps == s.step_kill_at) std::raise(SIGKILL);
        if (s.step_fail_at != 0 && s.steps == s.step_fail_at) {
            s.step_fail_at = 0;
            errno = EIO;
            return true;
        }
    }
    if (s.fail_at[k] != 0 && s.calls[k] == s.fail_at[k]) {
        // A planned failure is disarmed as it fires, so a retry or the cleanup after it reaches
        // the real call.
        s.fail_at[k] = 0;
        errno = EIO;
        return true;
    }
    return false;
}

// ---- Named temporaries, for the signal handler ---------------------------------------------------

constexpr int kTempSlots = 16;
constexpr std::size_t kTempPathMax = 4096;
// Fixed arrays rather than strings, because a signal handler may not allocate memory. A path with
// its NUL must fit in kTempPathMax, so the longest one held is 4095 bytes.
char g_temp_paths[kTempSlots][kTempPathMax];
volatile std::sig_atomic_t g_temp_used[kTempSlots];

// Gives -1 when the path is too long or the slots are full; the temporary file still works then,
// but the signal handler does not remove it. The path is copied before the slot is marked used, as
// the mark is what makes the handler read it.
int register_temp(const std::string& path) {
    if (path.size() >= kTempPathMax) return -1;
    for (int i = 0; i < kTempSlots; ++i) {
        if (g_temp_used[i] == 0) {
            std::memcpy(g_temp_paths[i], path.c_str(), path.size() + 1);
            g_temp_used[i] = 1;
            return i;
        }
    }
    return -1;
}

// Takes -1 as well, so callers need not check whether a slot was given.
void unregister_temp(int slot) {
    if (slot >= 0) g_temp_used[slot] = 0;
}

// Calls only functions allowed in a signal handler, and unlinks directly so that the fault counts
// stay out of it. Restoring the default action and raising the signal again lets the parent
// process see which signal ended the program.
extern "C" void remove_temporaries_and_die(int sig) {
    for (int i = 0; i < kTempSlots; ++i) {
        if (g_temp_used[i] != 0) ::unlink(g_temp_paths[i]);
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Holds the three signals whose handler removes temporaries, and others whose default action would
// end the program in the middle of a held section.
constexpr int kHeldSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE};

// The process id follows directly: "a.dat" made by process 123 gives ".a.dat.tmp-123-" and a
// suffix. remove_stale_temporaries matches this prefix and reads the id behind it, so creation and
// cleanup must keep sharing this function.
std::string temp_prefix(const std::string& final_name) { return "." + final_name + ".tmp-"; }

}  // namespace

// `nth` counts from now: after 5 calls of the kind, 2 makes the seventh fail. Zero or less disarms
// the kind.
void host_fault_set(HostCall kind, std::int64_t nth) {
    const auto k = static_cast<std::size_t>(kind);
    seam().fail_at[k] = nth > 0 ? seam().calls[k] + nth : 0;
}

// Only the plans are dropped; the counts go on.
void host_fault_clear() {
    seam().fail_at.fill(0);
    seam().step_fail_at = 0;
    seam().step_kill_at = 0;
}

void host_step_fail_at(std::int64_t nth) { seam().step_fail_at = nth > 0 ? seam().steps + nth : 0; }

void host_step_kill_at(std::int64_t nth) { seam().step_kill_at = nth > 0 ? seam().steps + nth : 0; }

std::int64_t host_step_count() { return seam().steps; }

std::int64_t host_call_count(HostCall kind) { return seam().calls[static_cast<std::size_t>(kind)]; }

// The plans are cleared along with the counts, because their absolute numbers would point at other
// calls once counting restarts.
void host_reset_counts() {
    seam().calls.fill(0);
    host_fault_clear();
    seam().steps = 0;
}

// ---- Calls ------------------------------------------------------------------------------------------

int host_write_all(int fd, const void* data, std::size_t n) {
    // Counts once for the whole buffer, however many system calls the loop below needs.
    if (fails(HostCall::write)) return -1;
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        // A write may take only part of the data, so the loop moves on by what was taken; an
        // interrupted call is repeated from the same place.
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return 0;
}

int host_fsync(int fd) {
    if (fails(HostCall::fsync)) return -1;
    return ::fsync(fd);
}

int host_close(int fd) {
    // A planned failure still closes the descriptor, so it does not leak, and errno is set again
    // because the real close may have changed it. The caller must not close it a second time.
    if (fails(HostCall::close)) {
        ::close(fd);
        errno = EIO;
        return -1;
    }
    return ::close(fd);
}

int host_link(const std::string& from, const std::string& to) {
    if (fails(HostCall::link)) return -1;
    return ::link(from.c_str(), to.c_str());
}

int host_rename(const std::string& from, const std::string& to) {
    if (fails(HostCall::rename)) return -1;
    return ::rename(from.c_str(), to.c_str());
}

int host_unlink(const std::string& path) {
    if (fails(HostCall::unlink)) return -1;
    return ::unlink(path.c_str());
}

int host_create_file(const std::string& path) {
    if (fails(HostCall::create)) return -1;
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

int host_create_marker(const std::string& path) {
    if (fails(HostCall::create)) return -1;
    // O_EXCL makes this fail with EEXIST when the name is taken, so of several programs creating
    // the same marker just one succeeds.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    return host_close(fd);
}

// Truncating does not move the file offset; without the seek the next write would land at the old
// position and leave zeros before it.
int host_empty_file(int fd) { return ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0 ? 0 : -1; }

void host_close_quietly(int fd) {
    if (fd >= 0) ::close(fd);
}

InputFile::~InputFile() { host_close_quietly(fd_); }

bool InputFile::open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return fd_ >= 0;
}

// Gives 0 for a pipe, a terminal or a failed fstat, so 0 can mean an unknown size as well as an
// empty file.
std::uint64_t InputFile::size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

long InputFile::read(void* data, std::size_t n) {
    for (;;) {
        const ssize_t got = ::read(fd_, data, n);
        if (got >= 0 || errno != EINTR) return static_cast<long>(got);
    }
}

// Syncing a directory makes the names created, renamed or removed in it durable, which syncing the
// file alone does not promise. The errno of the sync is kept across the close.
int host_fsync_dir(const std::string& dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    const int r = host_fsync(fd);
    const int e = errno;
    ::close(fd);
    errno = e;
    return r;
}

// Device and inode identify the file itself, so two paths to it compare equal; stat follows
// symbolic links.
bool file_id_of(const std::string& path, FileId& out) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    out = FileId{st.st_dev, st.st_ino};
    return true;
}

bool file_id_of(int fd, FileId& out) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    out = FileId{st.st_dev, st.st_ino};
    return true;
}

// lstat does not follow a link, so a dangling symbolic link counts as existing.
bool path_exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

int open_for_lock(const std::string& path) {
    return ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
}

// An exact match goes to the front, so callers can take the first entry as the best one. A
// directory that cannot be opened gives an empty list, just as no match does.
std::vector<std::string> case_matches(const std::string& dir, const std::string& name) {
    std::vector<std::string> found;
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) return found;
    while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (!iequal(n, name)) continue;
        if (n == name) found.insert(found.begin(), n);
        else found.push_back(n);
    }
    ::closedir(d);
    return found;
}

std::string join(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string check_directory(const std::string& dir) {
    struct stat st {};
    if (dir.empty() || (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) return "";
    // Name the first part that is missing or no directory, not a path through it ("x/.." when x
    // is missing names x).
    std::size_t end = 0;
    // Tests ever longer prefixes: "a/b/c" is tried as "a", "a/b" and "a/b/c". For an absolute path
    // the search starts behind the leading slash, so "/a/b" begins with "/a".
    while (end < dir.size()) {
        std::size_t next = dir.find('/', end == 0 && dir[0] == '/' ? 1 : end);
        if (next == std::string::npos) next = dir.size();
        const std::string part = dir.substr(0, next);
        end = next + 1;
        if (part.empty()) continue;
        if (::stat(part.c_str(), &st) != 0) {
            return "directory " + in_quotes(part) + (errno == ENOENT ? " does not exist" : ": " + errno_text());
        }
        if (!S_ISDIR(st.st_mode)) return in_quotes(part) + " is not a directory";
    }
    // Reached when each part passes although the check of the whole path failed, for example when
    // the directory appeared in between.
    return "directory " + in_quotes(dir) + " cannot be used";
}

// ---- Temporary files --------------------------------------------------------------------------------

std::string TempFile::create(const std::string& dir, const std::string& final_name, bool named) {
    // Lets the object be used again: an earlier temporary file is closed and removed first.
    discard();
    dir_ = dir;
    // The mask can only be read by setting it, so it is put back at once. It is needed for fchmod
    // below, which does not apply the mask itself.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (fails(HostCall::create)) return errno_text();
#ifdef O_TMPFILE
    if (!named) {
        // An unnamed file disappears when it is closed, so it needs no signal slot and no lock.
        // The empty path_ is what tells link_as, rename_as and discard that it has no name.
        fd_ = ::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666 & ~mask);
        if (fd_ >= 0) return "";
        // Not every file system can make unnamed files; a named one is made instead.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) return errno_text();
    }
#endif
    std::string templ = join(dir, temp_prefix(final_name) + std::to_string(::getpid()) + "-XXXXXX");
    // mkostemp writes the chosen name over the X characters, so it needs a writable,
    // NUL-terminated copy.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    fd_ = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd_ < 0) return errno_text();
    // mkstemp makes the file private; give it the mode a new file gets.
    ::fchmod(fd_, 0666 & ~mask);
    path_ = buf.data();
    slot_ = register_temp(path_);
    plat_lock(fd_, PlatLock::exclusive, false);  // marks it as alive for other builds
    return "";
}

// Fails with EEXIST when `path` exists, as a link never replaces a file. A named temporary keeps
// its own name too, until discard removes it.
int TempFile::link_as(const std::string& path) {
    if (fails(HostCall::link)) return -1;
    if (!path_.empty()) return ::link(path_.c_str(), path.c_str());
    if (::linkat(fd_, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return 0;
    // Without the capability AT_EMPTY_PATH needs, through the descriptor's /proc entry.
    const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
    // The /proc entry is a symbolic link, so AT_SYMLINK_FOLLOW is needed to link the file it
    // stands for.
    return ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
}

int TempFile::rename_as(const std::string& path) {
    // The "-new" name made below is not registered for the signal handler, so a signal between the
    // link and the rename would leave it behind.
    SignalHold hold;
    if (!path_.empty()) {
        if (host_rename(path_, path) != 0) return -1;
        // The file now belongs to its final name; with path_ cleared, discard no longer tries to
        // remove the old one.
        path_.clear();
        unregister_temp(slot_);
        slot_ = -1;
        return 0;
    }
    // An unnamed file: a name of its own beside `path` first (it cannot be linked over a file).
    const std::size_t slash = path.rfind('/');
    const std::string final_name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string named = join(dir_, temp_prefix(final_name) + std::to_string(::getpid()) + "-new");
    ::unlink(named.c_str());  // left by an earlier program of this process id
    if (link_as(named) != 0) return -1;
    // The rename replaces `path` in one step, so a reader finds either the old file or the new
    // one. On failure the extra name is removed and the errno of the rename is kept for the
    // caller.
    if (host_rename(named, path) != 0) {
        const int e = errno;
        ::unlink(named.c_str());
        errno = e;
        return -1;
    }
    return 0;
}

// The descriptor is closed even when the sync fails, and the first failure gives the result and
// errno. An unnamed file must be linked or renamed before this, since closing it gives it up; a
// named one stays on disk until discard.
int TempFile::close(bool sync) {
    if (fd_ < 0) return 0;
    int r = sync ? host_fsync(fd_) : 0;
    int e = errno;
    const int c = host_close(fd_);
    if (r == 0 && c != 0) {
        r = c;
        e = errno;
    }
    fd_ = -1;
    errno = e;
    return r;
}

// May be called repeatedly. The path is unlinked before its slot is freed, so a signal in between
// still finds it registered. A file already renamed into place has an empty path_ and is not
// touched.
void TempFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
    unregister_temp(slot_);
    slot_ = -1;
}

// ---- Scratch files ----------------------------------------------------------------------------------

namespace {
constexpr std::size_t kSpillBuffer = 1 << 16;
}  // namespace

SpillFile::~SpillFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::string SpillFile::create(const std::string& dir) {
    if (fails(HostCall::create)) return "cannot create a scratch file: " + errno_text();
    const std::string where = dir.empty() ? "." : dir;
#ifdef O_TMPFILE
    fd_ = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
    // A scratch file never needs a name, so the fallback unlinks its own as soon as it is open;
    // the space is freed when the descriptor closes.
    if (fd_ < 0) {
        std::string templ = join(dir, ".tablebuild-scratch-XXXXXX");
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        fd_ = ::mkostemp(buf.data(), O_CLOEXEC);
        if (fd_ < 0) return "cannot create a scratch file in " + in_quotes(where) + ": " + errno_text();
        ::unlink(buf.data());
    }
    buffer_.resize(kSpillBuffer);
    end_ = 0;
    return "";
}

std::string SpillFile::flush() {
    if (end_ > 0 && host_write_all(fd_, buffer_.data(), end_) != 0) return "cannot write a scratch file: " + errno_text();
    end_ = 0;
    return "";
}

// While writing, end_ is the fill level. With 60000 bytes held, 10000 more are split: 5536 fill
// the buffer, it is flushed, and 4464 start the next one. A buffer that is just full waits for the
// next write or for rewind.
std::string SpillFile::write(const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (n > 0) {
        if (end_ == buffer_.size()) {
            if (std::string m = flush(); !m.empty()) return m;
        }
        const std::size_t take = std::min(n, buffer_.size() - end_);
        std::memcpy(buffer_.data() + end_, p, take);
        end_ += take;
        p += take;
        n -= take;
    }
    return "";
}

// Turns the file from writing to reading. The buffered tail must be flushed before the seek, and
// equal at_ and end_ make the first read refill the buffer.
std::string SpillFile::rewind() {
    if (std::string m = flush(); !m.empty()) return m;
    if (::lseek(fd_, 0, SEEK_SET) != 0) return "cannot read a scratch file: " + errno_text();
    at_ = end_ = 0;
    return "";
}

// Gives false both at the end of the file and on an error; only an error sets error_. If the file
// ends inside the requested bytes, part of `data` has already been overwritten.
bool SpillFile::read(void* data, std::size_t n) {
    auto* p = static_cast<unsigned char*>(data);
    while (n > 0) {
        if (at_ == end_) {
            ssize_t got = 0;
            do {
                got = ::read(fd_, buffer_.data(), buffer_.size());
            } while (got < 0 && errno == EINTR);
            if (got < 0) error_ = "cannot read a scratch file: " + errno_text();
            if (got <= 0) return false;
            at_ = 0;
            end_ = static_cast<std::size_t>(got);
        }
        const std::size_t take = std::min(n, end_ - at_);
        std::memcpy(p, buffer_.data() + at_, take);
        at_ += take;
        p += take;
        n -= take;
    }
    return true;
}

void remove_stale_temporaries(const std::string& dir, const std::string& final_name) {
    const std::string prefix = temp_prefix(final_name);
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) return;
    // Paths are collected first and unlinked after the walk, so the directory does not change
    // under readdir.
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n.size() <= prefix.size() || !iequal(n.substr(0, prefix.size()), prefix)) continue;
        const std::string path = join(dir, n);
        // strtol stops at the dash behind the id, so "123-Ab12Cd" gives 123.
        const long pid = std::strtol(n.c_str() + prefix.size(), nullptr, 10);
        // Signal 0 only asks whether the process exists, and EPERM means it does but belongs to
        // another user. An id of 0 or less is excluded because kill would address a process group.
        const bool owner_alive = pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        // Stale once its process is gone and nobody holds its lock (a lock held means it lives).
        const int locked = plat_lock(fd, PlatLock::exclusive, false);
        if (!owner_alive && locked != PLAT_LOCK_BUSY) stale.push_back(path);
        ::close(fd);
    }
    ::closedir(d);
    for (const std::string& path : stale) ::unlink(path.c_str());
}

// SIGKILL cannot be caught, so files left by it are found later by remove_stale_temporaries.
void remove_temporaries_on_signal() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;  // nohup
        std::signal(sig, remove_temporaries_and_die);
    }
}

// Blocked signals stay pending and arrive when the hold ends. The destructor restores the saved
// mask instead of unblocking the signals, so an inner hold does not end an outer one.
SignalHold::SignalHold() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kHeldSignals) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, &saved_);
}

SignalHold::~SignalHold() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

}  // namespace tablebuild
