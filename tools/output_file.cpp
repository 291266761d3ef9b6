// A subcommand's output file (see output_file.h): standard output, a file written in place, or a
// regular file replaced through a temporary file beside it, symbolic links followed. Every host
// call goes through the host door (host/files.h).
#include "tools/output_file.h"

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

}  // namespace

OutputFile::~OutputFile() {
    if (stream_ != nullptr && !stream_is_stdout_) std::fclose(stream_);
    if (own_out_fd_) host::close_quietly(out_fd_);
}

std::string OutputFile::open(const std::string& path, bool needs_name) {
    if (path.empty() || path == "-") {
        label_ = "standard output";
        return open_in_place(1, needs_name);
    }
    label_ = path;
    std::string p = path;
    unsigned mode = 0;
    host::PathKind kind = host::PathKind::none;
    for (int links = 0;; ++links) {
        const int named = named_descriptor(p);
        if (named >= 0) {
            if (!host::is_open_descriptor(named)) return path + ": cannot write: " + errno_words();
            return open_in_place(named, needs_name);
        }
        kind = host::path_kind(p, &mode);
        if (kind == host::PathKind::none && errno != ENOENT) return path + ": cannot write: " + errno_words();
        if (kind != host::PathKind::link) break;  // a new file, also where a link leads to none yet
        if (links == kMaxLinks) return path + ": cannot write: " + std::strerror(ELOOP);
        std::string to;
        if (host::read_link(p, to) != 0) return path + ": cannot write: " + errno_words();
        if (to.empty()) return path + ": cannot write: " + std::strerror(ENOENT);
        const std::string dir = parent_of(p);
        p = to[0] == '/' || dir.empty() ? to : host::join(dir, to);
    }
    if (kind == host::PathKind::directory) return path + ": cannot write: " + std::strerror(EISDIR);
    if (kind == host::PathKind::other) {
        // A device, a FIFO or a socket: written as it is, never replaced.
        const int fd = host::open_in_place(p);
        if (fd < 0) return path + ": cannot write: " + errno_words();
        own_out_fd_ = true;
        return open_in_place(fd, needs_name);
    }
    replace_ = true;
    target_ = p;
    const std::string dir = parent_of(p);
    const std::string final_name = base_of(p);
    host::remove_stale_temporaries(dir, final_name);
    if (std::string m = temp_.create(dir, final_name, needs_name); !m.empty()) {
        return path + ": cannot create a temporary file beside it: " + m;
    }
    // The file that replaces an existing one keeps its permissions.
    if (kind == host::PathKind::regular) host::set_mode(temp_.fd(), mode);
    if (needs_name) return "";
    stream_ = host::stream_on(temp_.fd());
    if (stream_ == nullptr) return path + ": cannot write: " + errno_words();
    return "";
}

std::string OutputFile::open_in_place(int fd, bool needs_name) {
    out_fd_ = fd;
    if (needs_name) {
        // The writer gets a file of its own, copied out at the end.
        const std::string dir = host::temp_directory();
        host::remove_stale_temporaries(dir, "tbltool-output");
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
    stream_ = host::stream_on(fd);
    if (stream_ == nullptr) return label_ + ": cannot write: " + errno_words();
    return "";
}

std::string OutputFile::copy_out() {
    host::InputFile in;
    if (!in.open(temp_.temp_name())) return label_ + ": cannot read back the temporary file: " + errno_words();
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const long n = in.read(buffer.data(), buffer.size());
        if (n < 0) return label_ + ": cannot read back the temporary file: " + errno_words();
        if (n == 0) return "";
        if (host::write_all(out_fd_, buffer.data(), static_cast<std::size_t>(n)) != 0) {
            return label_ + ": cannot write: " + errno_words();
        }
    }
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
        if (ok && replace_ && host::sync_stream(stream_) != 0) {
            ok = false;
            e = errno;
        }
        const bool closed = std::fclose(stream_) == 0;
        if (ok && !closed) e = errno;
        stream_ = nullptr;
        if (!ok || !closed) return label_ + ": cannot write: " + std::strerror(e);
    }
    if (replace_) {
        if (host::fsync(temp_.fd()) != 0) return label_ + ": cannot write: " + errno_words();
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
        own_out_fd_ = false;
        // Not host::close, which syncs: a device or FIFO has nothing to sync.
        host::close_quietly(out_fd_);
        out_fd_ = -1;
    }
    return m;
}

}  // namespace tbltool
