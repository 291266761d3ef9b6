// The host door's input, temporary and scratch files, and the signals that remove temporary files
// or wait for a step to finish (see files.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "common/bytes.h"
#include "common/quote.h"
#include "host/files.h"
#include "platform/internal.h"

using namespace plat_detail;

namespace host {
namespace {

// It reads errno when called, so nothing that may change errno can come between the failed call
// and this one.
std::string errno_text() { return std::strerror(errno); }

// Counts a new file made; true (errno EIO) when the fault plan makes it fail.
bool create_fails() {
    if (!fault_hit(PlatCall::create)) return false;
    errno = EIO;
    return true;
}

// ---- Named temporaries, for the signal handler ---------------------------------------------------

constexpr int kTempSlots = 16;
// The size includes the closing null byte, so the longest path that fits has 4095 bytes.
constexpr std::size_t kTempPathMax = 4096;
// The storage is fixed so that the signal handler need not allocate or touch a std::string that
// the interrupted code may be changing.
char g_temp_paths[kTempSlots][kTempPathMax];
volatile std::sig_atomic_t g_temp_used[kTempSlots];

// The path is copied before the flag is set, because the handler reads a slot's path only when its
// flag is nonzero. -1 means that the path is too long or every slot is taken; the file is then
// still usable, but a signal does not remove it.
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

// Accepts -1, so callers need not ask whether the file ever got a slot.
void unregister_temp(int slot) {
    if (slot >= 0) g_temp_used[slot] = 0;
}

extern "C" void remove_temporaries_and_die(int sig) {
    for (int i = 0; i < kTempSlots; ++i) {
        if (g_temp_used[i] != 0) sys().unlink(g_temp_paths[i]);
    }
    // The default action must be back before the raise, or this handler would run again. Dying of
    // the same signal lets the parent process see the true cause.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

constexpr int kHeldSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE};

// For "t.db" this gives ".t.db.tmp-". The process id must follow directly, since
// remove_stale_temporaries parses it from there.
std::string temp_prefix(const std::string& final_name) { return "." + final_name + ".tmp-"; }

// A new file from a mkstemp template ("...XXXXXX" at the end): a descriptor, or -1; `made` is the
// name it got.
int make_from_template(const std::string& templ, std::string& made) {
    // mkostemp writes the chosen name over the X's, so it needs a writable copy that ends in a
    // null byte.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    const int fd = sys().mkostemp(buf.data(), O_CLOEXEC);
    if (fd >= 0) made = buf.data();
    return fd;
}

}  // namespace

// ---- Input files ----------------------------------------------------------------------------------

InputFile::~InputFile() { close_quietly(fd_); }

bool InputFile::open(const std::string& path) {
    fd_ = sys().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    return fd_ >= 0;
}

bool InputFile::open_standard_input() {
    // The copy gets number 3 or higher, so the destructor closes the copy and leaves descriptor 0
    // open.
    fd_ = sys().fcntl(0, F_DUPFD_CLOEXEC, 3);
    return fd_ >= 0;
}

std::uint64_t InputFile::size() const {
    struct stat st {};
    // 0 therefore means either an empty file or a size that is not known, as for a pipe.
    if (sys().fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

long InputFile::read(void* data, std::size_t n) {
    for (;;) {
        // Only an interrupted read is repeated. A short count is passed on as it is, since a pipe
        // may give fewer than `n` bytes long before its end.
        const ssize_t got = sys().read(fd_, data, n);
        if (got >= 0 || errno != EINTR) return static_cast<long>(got);
    }
}

// ---- Temporary files --------------------------------------------------------------------------------

std::string TempFile::create(const std::string& dir, const std::string& final_name, bool named) {
    discard();
    dir_ = dir;
    // The mask can be read only by setting it, so it is put back at once. With a mask of 022 the
    // new file gets 0666 & ~022 = 0644.
    const mode_t mask = sys().umask(0);
    sys().umask(mask);
    if (create_fails()) return errno_text();
#ifdef O_TMPFILE
    if (!named) {
        fd_ = sys().open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666 & ~mask);
        if (fd_ >= 0) return "";
        // Not every file system can make unnamed files; a named one is made instead.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) return errno_text();
    }
#endif
    fd_ = make_from_template(join(dir, temp_prefix(final_name) + std::to_string(::getpid()) + "-XXXXXX"), path_);
    // A directory that does not exist is also reported here, since ENOENT from the unnamed attempt
    // falls through to the named one.
    if (fd_ < 0) return errno_text();
    // mkstemp makes the file private; give it the mode a new file gets.
    sys().fchmod(fd_, 0666 & ~mask);
    slot_ = register_temp(path_);
    plat_lock(fd_, PlatLock::exclusive, false);  // marks it as alive for other builds
    return "";
}

int TempFile::link_as(const std::string& path) {
    if (!path_.empty()) return link(path_, path);
    if (fault_hit(PlatCall::link)) {
        errno = EIO;
        return -1;
    }
    // An unnamed file has no path to link from, so the descriptor itself is the source, with an
    // empty name.
    if (sys().linkat(fd_, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return 0;
    // Without the capability AT_EMPTY_PATH needs, through the descriptor's /proc entry.
    const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
    // The /proc entry is a symbolic link; without AT_SYMLINK_FOLLOW the call would try to link
    // that entry instead of the open file.
    return sys().linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
}

int TempFile::rename_as(const std::string& path) {
    // The "-new" name used below has no slot in the handler's table, so a signal between the link
    // and the rename would leave it behind.
    SignalHold hold;
    if (!path_.empty()) {
        if (rename(path_, path) != 0) return -1;
        // Cleared so that a later discard does not unlink a name this object no longer owns.
        path_.clear();
        unregister_temp(slot_);
        slot_ = -1;
        return 0;
    }
    // An unnamed file: a name of its own beside `path` first (it cannot be linked over a file).
    const std::size_t slash = path.rfind('/');
    const std::string final_name = slash == std::string::npos ? path : path.substr(slash + 1);
    // With `path` "out/a.csv", dir_ "out" and process 4711 the name is "out/.a.csv.tmp-4711-new".
    // It has the usual prefix, so remove_stale_temporaries finds it if the program is killed here.
    const std::string named = join(dir_, temp_prefix(final_name) + std::to_string(::getpid()) + "-new");
    unlink(named);  // left by an earlier program of this process id
    if (link_as(named) != 0) return -1;
    if (rename(named, path) != 0) {
        const int e = errno;
        unlink(named);
        errno = e;
        return -1;
    }
    return 0;
}

// The first failure wins: an fsync error is kept even if the close fails too, and errno is
// restored to match. A second call finds fd_ at -1 and gives 0.
int TempFile::close(bool sync) {
    if (fd_ < 0) return 0;
    int r = sync ? fsync(fd_) : 0;
    int e = errno;
    const int c = host::close(fd_);
    if (r == 0 && c != 0) {
        r = c;
        e = errno;
    }
    fd_ = -1;
    errno = e;
    return r;
}

// Can be called repeatedly and on an object that was never created. The name is unlinked before
// its slot is freed, so a signal in between still finds the path; unlinking it twice does no harm.
void TempFile::discard() {
    close_quietly(fd_);
    fd_ = -1;
    if (!path_.empty()) sys().unlink(path_.c_str());
    path_.clear();
    unregister_temp(slot_);
    slot_ = -1;
}

// ---- Write buffers --------------------------------------------------------------------------------

void WriteBuffer::resize(std::size_t capacity) {
    bytes_.resize(capacity);
    bytes_.shrink_to_fit();
    // Bytes beyond the new capacity are dropped: with 100 held, a resize to 40 keeps 40.
    used_ = std::min(used_, capacity);
}

int WriteBuffer::write(int fd, const void* data, std::size_t n) {
    if (bytes_.empty()) return n > 0 ? write_all(fd, data, n) : 0;  // no buffer: straight through
    const auto* p = static_cast<const unsigned char*>(data);
    while (n > 0) {
        // A buffer that is exactly full waits for the next byte or flush. With 65530 of 65536
        // bytes used, a write of 10 copies 6, flushes, then copies 4 and leaves used_ at 4.
        if (used_ == bytes_.size() && flush(fd) != 0) return -1;
        const std::size_t take = std::min(n, bytes_.size() - used_);
        std::memcpy(bytes_.data() + used_, p, take);
        used_ += take;
        p += take;
        n -= take;
    }
    return 0;
}

int WriteBuffer::flush(int fd) {
    if (used_ > 0 && write_all(fd, bytes_.data(), used_) != 0) return -1;
    used_ = 0;
    return 0;
}

// ---- Scratch files ----------------------------------------------------------------------------------

namespace {
constexpr std::size_t kSpillBuffer = 1 << 16;
}  // namespace

SpillFile::~SpillFile() { close_quietly(fd_); }

std::string SpillFile::create(const std::string& dir) {
    if (create_fails()) return "cannot create a scratch file: " + errno_text();
    const std::string where = dir.empty() ? "." : dir;
#ifdef O_TMPFILE
    fd_ = sys().open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
    // Unlike TempFile::create, any failure of the unnamed open leads to the named attempt, as does
    // a platform without O_TMPFILE.
    if (fd_ < 0) {
        std::string made;
        fd_ = make_from_template(join(dir, ".tablebuild-scratch-XXXXXX"), made);
        if (fd_ < 0) return "cannot create a scratch file in " + in_quotes(where) + ": " + errno_text();
        sys().unlink(made.c_str());
    }
    out_.resize(kSpillBuffer);
    return "";
}

std::string SpillFile::write(const void* data, std::size_t n) {
    if (out_.write(fd_, data, n) != 0) return "cannot write a scratch file: " + errno_text();
    return "";
}

// Must come between the last write and the first read. The flush precedes the seek because
// buffered bytes go to the descriptor's current position and would otherwise overwrite the start.
std::string SpillFile::rewind() {
    if (out_.flush(fd_) != 0) return "cannot write a scratch file: " + errno_text();
    out_.resize(0);
    if (sys().lseek(fd_, 0, SEEK_SET) != 0) return "cannot read a scratch file: " + errno_text();
    buffer_.resize(kSpillBuffer);
    // Equal positions mean an empty buffer, so the first read fills it.
    at_ = end_ = 0;
    return "";
}

// A request may span two fills: with 12-byte records, 5461 fit in 65536 bytes, and the next takes
// 4 bytes from this fill and 8 from the following one. If the file ends inside a request, the
// result is false with `data` partly overwritten.
bool SpillFile::read(void* data, std::size_t n) {
    auto* p = static_cast<unsigned char*>(data);
    while (n > 0) {
        if (at_ == end_) {
            ssize_t got = 0;
            do {
                got = sys().read(fd_, buffer_.data(), buffer_.size());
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
    const int dir_fd = sys().open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dir_fd < 0) return;
    DIR* d = sys().fdopendir(dir_fd);
    if (d == nullptr) {
        // Once fdopendir succeeds the stream owns the descriptor and closedir closes it; only on
        // this path is it closed by hand.
        sys().close(dir_fd);
        return;
    }
    std::vector<std::string> stale;
    while (const dirent* e = sys().readdir(d)) {
        const std::string n = e->d_name;
        if (n.size() <= prefix.size() || !fold_equal(n.substr(0, prefix.size()).c_str(), prefix.c_str())) continue;
        const std::string path = join(dir, n);
        // Parsing stops at the "-" after the digits, so "4711-Ab12Cd" gives 4711. A name without
        // digits gives 0, which counts as no living owner.
        const long pid = std::strtol(n.c_str() + prefix.size(), nullptr, 10);
        // Signal 0 only asks whether the process exists; EPERM means it does, under another user.
        const bool owner_alive = pid > 0 && (sys().kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
        const int fd = sys().open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
        if (fd < 0) continue;
        // Stale once its process is gone and nobody holds its lock (a lock held means it lives).
        const std::int16_t locked = plat_lock(fd, PlatLock::exclusive, false);
        // Both tests must agree, so a file whose process id is now used by another program is
        // kept.
        if (!owner_alive && locked != PLAT_LOCK_BUSY) stale.push_back(path);
        sys().close(fd);
    }
    sys().closedir(d);
    // Removal waits until the listing is finished, so the directory is not changed while it is
    // being read.
    for (const std::string& path : stale) sys().unlink(path.c_str());
}

// ---- Signals ------------------------------------------------------------------------------------

void remove_temporaries_on_signal() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;  // nohup
        std::signal(sig, remove_temporaries_and_die);
    }
}

SignalHold::SignalHold() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kHeldSignals) sigaddset(&set, sig);
    // Signals that arrive meanwhile stay pending and are delivered once the mask is restored.
    sigprocmask(SIG_BLOCK, &set, &saved_);
}

// Restoring the saved mask, rather than unblocking the signals, lets holds nest: the one inside
// rename_as ends without lifting a caller's.
SignalHold::~SignalHold() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

}  // namespace host
