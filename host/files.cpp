// The host door's calls on files and names, and the identities, kinds and names of files (see
// files.h). Each call goes through the system call table; those that change files or names
// are counted and failed by the fault plan.
#include "host/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>

#include "common/quote.h"
#include "platform/internal.h"

using namespace plat_detail;

namespace host {

namespace {

// Counts a call of `kind`; true (errno EIO) when the fault plan makes it fail.
bool fails(PlatCall kind) {
    if (!fault_hit(kind)) return false;
    // A planned failure makes no system call, so errno must be set here for callers that return -1
    // straight away.
    errno = EIO;
    return true;
}

// An empty name stands for the current directory. The pointer may point into dir, so it is valid
// only while that string lives unchanged.
const char* dir_or_here(const std::string& dir) { return dir.empty() ? "." : dir.c_str(); }

}  // namespace

// ---- Calls on files and names -------------------------------------------------------------------

int write_all(int fd, const void* data, std::size_t n) {
    // The plan counts one write for the whole buffer, however many system writes the loop below
    // needs.
    if (fails(PlatCall::write)) return -1;
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = sys().write(fd, p, n);
        if (w < 0) {
            // An interrupted write has taken no bytes, so p and n still hold and the same write is
            // repeated.
            if (errno == EINTR) continue;
            return -1;
        }
        // A write may take less than was asked: with 10 bytes to go and 4 taken, the next round
        // offers the 6 behind them.
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return 0;
}

// Moves the descriptor's own offset and leaves it behind the last byte written, which also shows
// in duplicates of the descriptor.
int write_at(int fd, std::uint64_t offset, const void* data, std::size_t n) {
    if (sys().lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return -1;
    return write_all(fd, data, n);
}

// Counts as a write in the fault plan. The descriptor's offset stays where it was.
int truncate_file(int fd, std::uint64_t size) {
    if (fails(PlatCall::write)) return -1;
    return sys().ftruncate(fd, static_cast<off_t>(size));
}

int fsync(int fd) {
    if (fails(PlatCall::fsync)) return -1;
    return sys().fsync(fd);
}

// Shares the fsync kind, so one count in the fault plan runs over both calls.
int fdatasync(int fd) {
    if (fails(PlatCall::fsync)) return -1;
    return sys().fdatasync(fd);
}

int close(int fd) {
    if (fails(PlatCall::close)) {
        // A planned failure still gives the descriptor back, so a caller must not close it again
        // after -1. The real close may change errno, hence EIO is set once more.
        sys().close(fd);
        errno = EIO;
        return -1;
    }
    return sys().close(fd);
}

// For clean-up paths: accepts -1 for a descriptor never opened, reports nothing and bypasses the
// fault plan.
void close_quietly(int fd) {
    if (fd >= 0) sys().close(fd);
}

int link(const std::string& from, const std::string& to) {
    if (fails(PlatCall::link)) return -1;
    return sys().link(from.c_str(), to.c_str());
}

int rename(const std::string& from, const std::string& to) {
    if (fails(PlatCall::rename)) return -1;
    return sys().rename(from.c_str(), to.c_str());
}

int unlink(const std::string& path) {
    if (fails(PlatCall::unlink)) return -1;
    return sys().unlink(path.c_str());
}

// Empties a file that already exists. The mode 0666, less the umask, applies only to a new one.
int create_file(const std::string& path) {
    if (fails(PlatCall::create)) return -1;
    return sys().open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

// Gives 0 only once the bytes are copied, synced and the copy closed. On a failure after
// create_file, whatever was written to the target stays there under its name.
int copy_file(const std::string& from, const std::string& to) {
    if (fails(PlatCall::open)) return -1;
    const int in = sys().open(from.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC, 0);
    if (in < 0) return -1;
    int out = -1;
    // Closing may overwrite errno, so the cause of the failure is kept across it. The target is
    // closed only if it was opened already.
    const auto give_up = [&] {
        const int e = errno;
        sys().close(in);
        if (out >= 0) sys().close(out);
        errno = e;
        return -1;
    };
    struct stat st {};
    if (sys().fstat(in, &st) != 0) return give_up();
    if (!S_ISREG(st.st_mode)) {
        // No system call failed here, so errno has to be given a value for the caller.
        errno = EINVAL;
        return give_up();
    }
    out = create_file(to);
    if (out < 0) return give_up();
    // Set on the open descriptor because the umask cuts the mode at creation: under umask 022 a
    // source of 0664 would otherwise give 0644. A read-only mode does not hinder the writes below,
    // since access was settled at the open.
    if (set_mode(out, static_cast<unsigned>(st.st_mode & 07777)) != 0) return give_up();
    std::vector<unsigned char> buffer(std::size_t{1} << 16);
    // Reads at its own offset until a read gives 0 bytes. A source of 100000 bytes takes reads of
    // 65536, 34464 and 0 when none is cut short, and the fault plan counts each of them.
    for (std::uint64_t at = 0;;) {
        if (fails(PlatCall::read)) return give_up();
        const ssize_t got = sys().pread(in, buffer.data(), buffer.size(), static_cast<off_t>(at));
        if (got < 0) {
            if (errno == EINTR) continue;
            return give_up();
        }
        if (got == 0) break;
        if (write_all(out, buffer.data(), static_cast<std::size_t>(got)) != 0) return give_up();
        at += static_cast<std::uint64_t>(got);
    }
    if (fsync(out) != 0) return give_up();
    sys().close(in);
    // close gives up the descriptor even when it fails, so give_up must not be used from here on.
    const int fd = out;
    out = -1;
    if (close(fd) != 0) return -1;
    return 0;
}

// O_EXCL makes creation the test: if the name exists the open fails with EEXIST, so of several
// processes only one makes the marker.
int create_marker(const std::string& path) {
    if (fails(PlatCall::create)) return -1;
    const int fd = sys().open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    return close(fd);
}

// Truncating leaves the offset alone. Without the seek, the next write would land at the old
// offset and leave a gap of zeros before it.
int empty_file(int fd) { return sys().ftruncate(fd, 0) == 0 && sys().lseek(fd, 0, SEEK_SET) == 0 ? 0 : -1; }

// Syncs the directory itself, which is what makes created, renamed or removed names last. errno of
// the sync is kept across the close.
int fsync_dir(const std::string& dir) {
    const int fd = sys().open(dir_or_here(dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int r = fsync(fd);
    const int e = errno;
    sys().close(fd);
    errno = e;
    return r;
}

namespace {

// The streams of stream_on: each writes through write_all to a copy of a descriptor.
struct StreamCookie {
    // A duplicate owned by the cookie; stream_close closes it.
    int fd;
    // Lets sync_stream find the descriptor that belongs to a stream.
    std::FILE* stream;
};
std::vector<StreamCookie*>& open_streams() {
    static auto* streams = new std::vector<StreamCookie*>;  // never destroyed: streams close at exit
    return *streams;
}

ssize_t stream_write(void* cookie, const char* data, std::size_t n) {
    return write_all(static_cast<StreamCookie*>(cookie)->fd, data, n) == 0 ? static_cast<ssize_t>(n) : -1;
}

int stream_close(void* cookie) {
    auto* c = static_cast<StreamCookie*>(cookie);
    std::vector<StreamCookie*>& streams = open_streams();
    // Removes nothing when the cookie was never listed, as when stream_on closes a stream it could
    // not add.
    streams.erase(std::remove(streams.begin(), streams.end(), c), streams.end());
    const int r = sys().close(c->fd);
    delete c;
    return r;
}

}  // namespace

// Works on a duplicate, so closing the stream leaves the caller's descriptor open; both share one
// file offset. Until fopencookie succeeds the copy and the cookie are freed by hand, afterwards by
// fclose through stream_close.
std::FILE* stream_on(int fd) {
    const int copy = sys().dup(fd);
    if (copy < 0) return nullptr;
    auto* cookie = new (std::nothrow) StreamCookie{copy, nullptr};
    if (cookie == nullptr) {
        sys().close(copy);
        errno = ENOMEM;
        return nullptr;
    }
    cookie_io_functions_t io{};
    io.write = stream_write;
    io.close = stream_close;
    cookie->stream = ::fopencookie(cookie, "wb", io);
    if (cookie->stream == nullptr) {
        const int e = errno;
        sys().close(copy);
        delete cookie;
        errno = e;
        return nullptr;
    }
    try {
        open_streams().push_back(cookie);
    } catch (...) {  // the heap ran out: closing the stream closes the copy and frees the cookie
        std::fclose(cookie->stream);
        errno = ENOMEM;
        return nullptr;
    }
    return cookie->stream;
}

int sync_stream(std::FILE* stream) {
    // Bytes still in the stream's buffer are not in the file yet, so they must go out before the
    // sync.
    if (std::fflush(stream) != 0) return -1;
    for (const StreamCookie* c : open_streams()) {
        // A stream made by fopencookie has no descriptor for fileno to give, so it is looked up in
        // the list; other streams fall through to fileno.
        if (c->stream == stream) return fsync(c->fd);
    }
    return fsync(::fileno(stream));
}

bool is_terminal(int fd) { return sys().isatty(fd) != 0; }

// ---- Files and names ----------------------------------------------------------------------------

bool file_id_of(const std::string& path, FileId& out) {
    struct stat st {};
    if (sys().stat(path.c_str(), &st) != 0) return false;
    out = FileId{st.st_dev, st.st_ino};
    return true;
}

bool file_id_of(int fd, FileId& out) {
    struct stat st {};
    if (sys().fstat(fd, &st) != 0) return false;
    out = FileId{st.st_dev, st.st_ino};
    return true;
}

namespace {
FileStamp stamp_of(const struct stat& st) {
    // The time is in nanoseconds, so 2 s and 5 ns become 2000000005. It can tell apart two states
    // of a file that have the same size.
    return FileStamp{st.st_dev, st.st_ino, static_cast<long long>(st.st_size),
                     static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}
}  // namespace

bool file_stamp_of(int fd, FileStamp& out) {
    struct stat st {};
    if (sys().fstat(fd, &st) != 0) return false;
    out = stamp_of(st);
    return true;
}

bool file_stamp_of(const std::string& path, FileStamp& out) {
    struct stat st {};
    if (sys().stat(path.c_str(), &st) != 0) return false;
    out = stamp_of(st);
    return true;
}

// Compares device and inode, so hard links and symbolic links to one file count as the same. False
// when either path cannot be examined.
bool same_file(const std::string& a, const std::string& b) {
    FileId x;
    FileId y;
    return file_id_of(a, x) && file_id_of(b, y) && x == y;
}

// Does not follow links: a symbolic link whose target is missing still exists as a name.
bool path_exists(const std::string& path) {
    struct stat st {};
    return sys().lstat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return sys().stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// -1 stands for a path that cannot be examined or is no regular file, and 0 for an empty file.
// Links are followed.
long long file_size(const std::string& path) {
    struct stat st {};
    if (sys().stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<long long>(st.st_size);
}

long long file_size(int fd) {
    struct stat st {};
    if (sys().fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<long long>(st.st_size);
}

// Describes the name itself, so a symbolic link is reported as a link. The mode is left untouched
// when the result is none.
PathKind path_kind(const std::string& path, unsigned* mode) {
    struct stat st {};
    if (sys().lstat(path.c_str(), &st) != 0) return PathKind::none;
    if (mode != nullptr) *mode = st.st_mode & 07777;
    if (S_ISREG(st.st_mode)) return PathKind::regular;
    if (S_ISDIR(st.st_mode)) return PathKind::directory;
    if (S_ISLNK(st.st_mode)) return PathKind::link;
    return PathKind::other;
}

int read_link(const std::string& path, std::string& out) {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = sys().readlinkat(AT_FDCWD, path.c_str(), buffer.data(), buffer.size());
        if (n < 0) return -1;
        // readlinkat cuts a long target without saying so, so a full buffer may be incomplete: a
        // target of 256 bytes is read again into 512.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            out.assign(buffer.data(), static_cast<std::size_t>(n));
            return 0;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Neither creates nor empties: a missing file is an error, and old contents stay until
// overwritten.
int open_in_place(const std::string& path) {
    if (fails(PlatCall::open)) return -1;
    return sys().open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC, 0);
}

bool is_open_descriptor(int fd) { return sys().fcntl(fd, F_GETFD, 0) != -1; }

int set_mode(int fd, unsigned mode) { return sys().fchmod(fd, static_cast<mode_t>(mode)); }

// An unreadable directory looks like one without matches here; the overload below tells them
// apart.
std::vector<std::string> case_matches(const std::string& dir, const std::string& name) {
    std::vector<std::string> found;
    case_matches(dir, name, found);
    return found;
}

int case_matches(const std::string& dir, const std::string& name, std::vector<std::string>& found) {
    found.clear();
    const int fd = sys().open(dir_or_here(dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    int e = 0;
    {
        const struct Closer {
            int fd;
            ~Closer() { sys().close(fd); }  // also when the heap runs out
        } closer{fd};
        e = names_in_any_case(fd, name.c_str(), found);
    }
    // Set after the block, because the descriptor's close at its end may change errno.
    errno = e;
    return e == 0 ? 0 : -1;
}

std::string join(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string absolute_path(const std::string& path) {
    std::string whole = path;
    if (path.empty() || path.front() != '/') {
        std::vector<char> buf(4096);
        while (::getcwd(buf.data(), buf.size()) == nullptr) {
            if (errno != ERANGE) return "";
            buf.resize(buf.size() * 2);
        }
        whole = join(buf.data(), path);
    }
    // Works on the text alone: "/a/x/../b" becomes "/a/b" even where x is a symbolic link.
    return std::filesystem::path(whole).lexically_normal().string();
}

std::string temp_directory() {
    const char* t = std::getenv("TMPDIR");
    return t != nullptr && *t != '\0' ? t : "/tmp";
}

long process_id() { return static_cast<long>(::getpid()); }

// An empty result means the directory can be used; an empty name is the current directory.
std::string check_directory(const std::string& dir) {
    if (dir.empty() || is_directory(dir)) return "";
    // Name the first part that is missing or no directory, not a path through it ("x/.." when x
    // is missing names x).
    std::size_t end = 0;
    while (end < dir.size()) {
        // For an absolute path the search skips the leading slash, so "/a/b" is tested as "/a" and
        // then "/a/b".
        std::size_t next = dir.find('/', end == 0 && dir[0] == '/' ? 1 : end);
        if (next == std::string::npos) next = dir.size();
        const std::string part = dir.substr(0, next);
        end = next + 1;
        if (part.empty()) continue;
        struct stat st {};
        if (sys().stat(part.c_str(), &st) != 0) {
            return "directory " + in_quotes(part) +
                   (errno == ENOENT ? " does not exist" : ": " + std::string(std::strerror(errno)));
        }
        if (!S_ISDIR(st.st_mode)) return in_quotes(part) + " is not a directory";
    }
    // Reached when each part passes now although the first test failed, as when the directory
    // appeared in between.
    return "directory " + in_quotes(dir) + " cannot be used";
}

}  // namespace host
