// The printer device "prn": standard output, or the file named by DOSDB_PRN.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "common/bytes.h"
#include "common/list.h"
#include "platform/internal.h"

struct PrnStream {
    PrnStream* next = nullptr;  // the list of open streams, flushed and closed at program end
    int fd = -1;
    bool own_fd = false;
    bool crlf = false;
    bool failed = false;
    std::size_t length = 0;
    char buffer[4096];
};

namespace plat_detail {

namespace {

void prn_drain(PrnStream* s) {
    std::size_t done = 0;
    while (done < s->length && !s->failed) {
        ssize_t n = ::write(s->fd, s->buffer + done, s->length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            s->failed = true;  // not ready: the text is dropped and the report goes on
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    s->length = 0;
}

void prn_put(PrnStream* s, char c) {
    if (s->length == sizeof s->buffer) prn_drain(s);
    s->buffer[s->length++] = c;
}

PrnStream* open_streams = nullptr;

// Flushes the stream and closes its file: 0, or -1 when some text could not be written.
int prn_finish(PrnStream* s) {
    prn_drain(s);
    int r = s->failed ? -1 : 0;
    if (s->own_fd && ::close(s->fd) != 0) r = -1;
    delete s;
    return r;
}

}  // namespace

bool is_printer_file(std::uint64_t dev, std::uint64_t ino) {
    for (PrnStream* s = open_streams; s != nullptr; s = s->next) {
        struct stat st {};
        if (::fstat(s->fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == dev && st.st_ino == ino) return true;
    }
    return false;
}

void close_open_streams() {
    while (open_streams != nullptr) {
        PrnStream* s = open_streams;
        list_remove(&open_streams, s);
        prn_finish(s);
    }
}

}  // namespace plat_detail

using namespace plat_detail;

namespace {

PrnStream* set_printer_failure(PlatOpenFailure why, int host_errno) {
    set_open_failure(why, host_errno);
    return nullptr;
}

}  // namespace

PrnStream* plat_prn_open(const char* device, const char* mode) {
    if (device == nullptr || mode == nullptr || !fold_equal(device, "prn") || mode[0] != 'a') {
        return set_printer_failure(PlatOpenFailure::not_found, 0);  // no such device, or not for appending
    }
    int fd = -1;
    bool own = false;
    const char* file = std::getenv("DOSDB_PRN");
    if (file != nullptr && *file != '\0') {
        fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd < 0) return set_printer_failure(open_failure_of(errno), errno);
        own = true;
        if (fd <= 2) {
            // Never a standard stream's number, even when one was closed at start: diagnostics
            // meant for standard error must not land in the report.
            const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
            const int e = errno;
            ::close(fd);
            if (moved < 0) return set_printer_failure(PlatOpenFailure::host_error, e);
            fd = moved;
        }
    } else if (::fcntl(1, F_GETFD) != -1) {
        fd = 1;
    } else {
        return set_printer_failure(PlatOpenFailure::host_error, EBADF);  // standard output closed
    }
    // A table's file is never the printer: the report must not be written into a table.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && is_open_table_file(st.st_dev, st.st_ino)) {
        if (own) ::close(fd);
        return set_printer_failure(PlatOpenFailure::table_file, 0);
    }
    auto* s = hook_program_exit() ? new (std::nothrow) PrnStream : nullptr;
    if (s == nullptr) {
        if (own) ::close(fd);
        return set_printer_failure(PlatOpenFailure::host_error, ENOMEM);
    }
    s->fd = fd;
    s->own_fd = own;
    const char* crlf = std::getenv("DOSDB_PRN_CRLF");
    s->crlf = crlf != nullptr && std::strcmp(crlf, "1") == 0;
    list_push(&open_streams, s);
    set_open_failure(PlatOpenFailure::none);
    return s;
}

int plat_prn_printf(PrnStream* stream, const char* format, ...) {
    if (stream == nullptr || format == nullptr || list_contains(&open_streams, stream) == 0) return -1;
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) {
        va_end(copy);
        return -1;
    }
    std::string big;
    const char* text = small;
    if (static_cast<std::size_t>(n) >= sizeof small) {
        big.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(big.data(), big.size(), format, copy);
        text = big.c_str();
    }
    va_end(copy);
    for (int i = 0; i < n; ++i) {
        if (text[i] == '\n' && stream->crlf) prn_put(stream, '\r');
        prn_put(stream, text[i]);
    }
    return stream->failed ? -1 : n;
}

int plat_prn_close(PrnStream* stream) {
    if (stream == nullptr || list_remove(&open_streams, stream) == 0) return -1;
    return prn_finish(stream);
}
