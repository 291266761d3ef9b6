// A subcommand's output file (see output_file.h): standard output, a file written in place, or a
// regular file replaced through a temporary file beside it, symbolic links followed.
#include "tools/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tbltool {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel's limit on links in one path

std::string errno_words() { return std::strerror(errno); }

// The descriptor a path names by number (/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N),
// or -1 for any other path.
int named_descriptor(const std::string& path) {
    if (path == "/dev/stdout") return 1;
    if (path == "/dev/stderr") return 2;
    for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        const std::size_t n = std::strlen(prefix);
        if (path.compare(0, n, prefix) != 0 || path.size() == n) continue;
        const std::string digits = path.substr(n);
        if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) return -1;
        return std::atoi(digits.c_str());
    }
    return -1;
}

std::string parent_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string temp_dir() {
    const char* t = std::getenv("TMPDIR");
    return t != nullptr && *t != '\0' ? t : "/tmp";
}

// Writes all of `n` bytes: 0, or -1 with errno.
int write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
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

}  // namespace

OutputFile::~OutputFile() {
    if (stream_ != nullptr && !stream_is_stdout_) std::fclose(stream_);
    if (own_out_fd_ && out_fd_ >= 0) ::close(out_fd_);
}

std::string OutputFile::open(const std::string& path, bool needs_name) {
    if (path.empty() || path == "-") {
        label_ = "standard output";
        return open_in_place(1, needs_name);
    }
    label_ = path;
    std::string p = path;
    struct stat st {};
    bool exists = false;
    for (int links = 0;; ++links) {
        const int named = named_descriptor(p);
        if (named >= 0) {
            if (::fcntl(named, F_GETFD) == -1) return path + ": cannot write: " + errno_words();
            return open_in_place(named, needs_name);
        }
        if (::lstat(p.c_str(), &st) != 0) {
            if (errno != ENOENT) return path + ": cannot write: " + errno_words();
            break;  // a new file, also where a link leads to none yet
        }
        if (!S_ISLNK(st.st_mode)) {
            exists = true;
            break;
        }
        if (links == kMaxLinks) return path + ": cannot write: " + std::strerror(ELOOP);
        std::vector<char> buffer(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        const ssize_t n = ::readlink(p.c_str(), buffer.data(), buffer.size());
        if (n < 0) return path + ": cannot write: " + errno_words();
        const std::string to(buffer.data(), static_cast<std::size_t>(n));
        if (to.empty()) return path + ": cannot write: " + std::strerror(ENOENT);
        const std::string dir = parent_of(p);
        p = to[0] == '/' || dir.empty() ? to : (dir == "/" ? "/" + to : dir + "/" + to);
    }
    if (exists && S_ISDIR(st.st_mode)) return path + ": cannot write: " + std::strerror(EISDIR);
    if (exists && !S_ISREG(st.st_mode)) {
        // A device, a FIFO or a socket: written as it is, never replaced.
        const int fd = ::open(p.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return path + ": cannot write: " + errno_words();
        own_out_fd_ = true;
        return open_in_place(fd, needs_name);
    }
    replace_ = true;
    target_ = p;
    const std::string dir = parent_of(p);
    const std::string final_name = base_of(p);
    tablebuild::remove_stale_temporaries(dir, final_name);
    if (std::string m = temp_.create(dir, final_name, needs_name); !m.empty()) {
        return path + ": cannot create a temporary file beside it: " + m;
    }
    // The file that replaces an existing one keeps its permissions.
    if (exists) ::fchmod(temp_.fd(), st.st_mode & 07777);
    if (needs_name) return "";
    const int fd = ::dup(temp_.fd());
    if (fd >= 0) stream_ = ::fdopen(fd, "wb");
    if (stream_ == nullptr) {
        const int e = errno;
        if (fd >= 0) ::close(fd);
        return path + ": cannot write: " + std::strerror(e);
    }
    return "";
}

std::string OutputFile::open_in_place(int fd, bool needs_name) {
    out_fd_ = fd;
    if (needs_name) {
        // The writer gets a file of its own, copied out at the end.
        const std::string dir = temp_dir();
        tablebuild::remove_stale_temporaries(dir, "tbltool-output");
        if (std::string m = temp_.create(dir, "tbltool-output", true); !m.empty()) {
            return label_ + ": cannot create a temporary file in " + dir + ": " + m;
        }
        return "";
    }
    if (fd == 1) {
        stream_ = stdout;
        stream_is_stdout_ = true;
        return "";
    }
    const int copy = ::dup(fd);
    if (copy >= 0) stream_ = ::fdopen(copy, "wb");
    if (stream_ == nullptr) {
        const int e = errno;
        if (copy >= 0) ::close(copy);
        return label_ + ": cannot write: " + std::strerror(e);
    }
    return "";
}

std::string OutputFile::copy_out() {
    const int in = ::open(temp_.temp_name().c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return label_ + ": cannot read back the temporary file: " + errno_words();
    std::vector<char> buffer(1 << 16);
    std::string m;
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            m = label_ + ": cannot read back the temporary file: " + errno_words();
            break;
        }
        if (n == 0) break;
        if (write_all(out_fd_, buffer.data(), static_cast<std::size_t>(n)) != 0) {
            m = label_ + ": cannot write: " + errno_words();
            break;
        }
    }
    ::close(in);
    return m;
}

std::string OutputFile::commit() {
    if (stream_ != nullptr) {
        bool ok = std::fflush(stream_) == 0 && std::ferror(stream_) == 0;
        int e = errno;
        if (stream_is_stdout_) {
            stream_ = nullptr;
            if (!ok) return label_ + ": cannot write: " + std::strerror(e);
            return "";
        }
        if (ok && replace_ && ::fsync(::fileno(stream_)) != 0) {
            ok = false;
            e = errno;
        }
        const bool closed = std::fclose(stream_) == 0;
        if (ok && !closed) e = errno;
        stream_ = nullptr;
        if (!ok || !closed) return label_ + ": cannot write: " + std::strerror(e);
    }
    if (replace_) {
        if (::fsync(temp_.fd()) != 0) return label_ + ": cannot write: " + errno_words();
        if (temp_.rename_as(target_) != 0) {
            return label_ + ": cannot rename the temporary file into place: " + errno_words();
        }
        temp_.discard();
        return "";
    }
    std::string m;
    if (temp_.fd() >= 0) {
        m = copy_out();
        temp_.discard();
    }
    if (own_out_fd_) {
        if (::close(out_fd_) != 0 && m.empty()) m = label_ + ": cannot write: " + errno_words();
        own_out_fd_ = false;
        out_fd_ = -1;
    }
    return m;
}

}  // namespace tbltool
