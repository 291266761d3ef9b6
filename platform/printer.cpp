// The printer device "prn": standard output, or the file named by DOSDB_PRN. Text is formatted
// straight into a block of 1 MB (to a regular file) or 64 KB (to a pipe, a terminal or a device):
// a constant format by the writer the compiler made for its call, between prn_reserve and
// prn_commit (fixed_format.h), any other by format.h, a format neither serves through vsnprintf.
// It leaves a block at a time, with CR LF line ends when set, and converted from a DOS code page
// to UTF-8 when DOSDB_PRN_ENCODING names one (through a table of the 256 bytes' UTF-8 forms made
// at open with iconv; unset, the bytes leave as they are, by the same path as before). After a
// failed write the rest of the text is dropped; how much was lost, and why, is kept for
// plat_prn_loss.
#include <fcntl.h>
#include <iconv.h>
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
#include "platform/format.h"
#include "platform/internal.h"

namespace plat_detail {
namespace {
void prn_drain_sink(FmtSink& sink);
}  // namespace
}  // namespace plat_detail

// Text leaves in blocks of this size to a regular file (a sixth less time than blocks of 64 KB),
// and in blocks of kPrnPipeBlock to anything else (a pipe holds 64 KB; a reader sees text early).
constexpr std::size_t kPrnBlock = 1024 * 1024;
constexpr std::size_t kPrnPipeBlock = 64 * 1024;

// The UTF-8 form of each byte of a single-byte code page (U+FFFD for a byte it leaves undefined).
struct PrnEncoding {
    unsigned char length[256];
    char bytes[256][4];
};

struct PrnStream {
    PrnStream* next = nullptr;  // the list of open streams, flushed and closed at program end
    int fd = -1;
    bool own_fd = false;
    bool crlf = false;
    bool failed = false;
    int error = 0;              // the host's reason for the first failed write
    std::int64_t produced = 0;  // bytes of text that were to go out, line ends as they go out
    std::int64_t lost = 0;      // of those, the bytes that did not
    FmtSink sink{buffer, 0, kPrnBlock, this, plat_detail::prn_drain_sink};  // text not yet written
    PrnEncoding* encoding = nullptr;                                        // text converted to UTF-8, when set
    char* crlf_block = nullptr;  // with CR LF line ends or a conversion: a block as it goes out
    char buffer[kPrnBlock];
};

namespace plat_detail {

namespace {

// The text lost by the printer streams closed so far; a closed pipe is not counted.
PrnLoss closed_loss{};

// Writes `length` bytes, unless a write failed before: the count written.
std::size_t prn_write(PrnStream* s, const char* out, std::size_t length) {
    s->produced += static_cast<std::int64_t>(length);
    std::size_t done = 0;
    while (done < length && !s->failed) {
        ssize_t n = sys().write(s->fd, out + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            s->failed = true;  // not ready: the text is dropped and the report goes on
            s->error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    s->lost += static_cast<std::int64_t>(length - done);
    return done;
}

// Writes out the buffered text, with CR LF line ends when set.
void prn_drain(PrnStream* s) {
    const char* text = s->sink.data;
    const std::size_t length = s->sink.length;
    s->sink.length = 0;
    if (length == 0) return;
    if (!s->crlf && s->encoding == nullptr) {
        prn_write(s, text, length);
        return;
    }
    // Each byte becomes at most 4 (a CR and a LF, or up to 3 bytes of UTF-8).
    constexpr std::size_t kWidest = 4;
    if (s->crlf_block == nullptr) s->crlf_block = new (std::nothrow) char[kWidest * s->sink.capacity];
    char small[1024];
    char* const block = s->crlf_block != nullptr ? s->crlf_block : small;
    const std::size_t room = s->crlf_block != nullptr ? kWidest * s->sink.capacity : sizeof small;
    const PrnEncoding* e = s->encoding;
    std::size_t used = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (used + kWidest > room) {
            prn_write(s, block, used);
            used = 0;
        }
        const auto b = static_cast<unsigned char>(text[i]);
        if (b == '\n' && s->crlf) block[used++] = '\r';
        if (e == nullptr || b < 0x80) {
            block[used++] = text[i];
        } else {
            std::memcpy(block + used, e->bytes[b], e->length[b]);
            used += e->length[b];
        }
    }
    prn_write(s, block, used);
}

void prn_drain_sink(FmtSink& sink) { prn_drain(static_cast<PrnStream*>(sink.owner)); }

PrnStream* open_streams = nullptr;
// The stream the last plat_prn_printf found open: a report prints to one stream again and again,
// so the list of open streams is searched only when another comes. Forgotten when any stream
// closes.
PrnStream* last_open_stream = nullptr;

// Flushes the stream and closes its file: 0, or -1 when some text could not be written.
std::int16_t prn_finish(PrnStream* s) {
    prn_drain(s);
    std::int16_t r = s->failed ? -1 : 0;
    if (s->own_fd && sys().close(s->fd) != 0) r = -1;
    if (s->lost > 0 && s->error != EPIPE) {
        if (closed_loss.lost == 0) closed_loss.error = s->error;
        closed_loss.lost += s->lost;
        closed_loss.produced += s->produced;
    }
    delete[] s->crlf_block;
    delete s->encoding;
    delete s;
    return r;
}

// A format the formatter does not serve: vsnprintf, into the stream's text.
int printf_by_libc(FmtSink& sink, const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    char small[512];
    const int n = std::vsnprintf(small, sizeof small, format, args);
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) {
        fmt_put(sink, small, static_cast<std::size_t>(n));
    } else if (n >= 0) {
        std::string big(static_cast<std::size_t>(n) + 1, '\0');
        std::vsnprintf(big.data(), big.size(), format, copy);
        fmt_put(sink, big.data(), static_cast<std::size_t>(n));
    }
    va_end(copy);
    return n;
}

// The table of DOSDB_PRN_ENCODING's code page ("437", "850" or any single-byte code page iconv
// knows that keeps ASCII as it is), or null with `problem` set: iconv does not know it, or a byte
// is not a character by itself (UTF-16, the multi-byte code pages), or one of 0x00 to 0x7F is not
// its ASCII character (EBCDIC).
PrnEncoding* make_encoding(const char* name, std::string& problem) {
    std::string from = name;
    if (from.find_first_not_of("0123456789") == std::string::npos) from = "CP" + from;
    const iconv_t h = iconv_open("UTF-8", from.c_str());
    if (h == reinterpret_cast<iconv_t>(-1)) {
        problem = "not a code page iconv knows (try 437 or 850)";
        return nullptr;
    }
    auto* e = new (std::nothrow) PrnEncoding;
    if (e == nullptr) problem = "out of memory";
    // Printable ASCII first, so that a message names a letter where it can.
    for (int n = 0; n < 256 && e != nullptr; ++n) {
        const int b = n < 0x5F ? n + 0x20 : n < 0x7F ? n - 0x5F : n == 0x7F ? 0x7F : n;
        char in = static_cast<char>(b);
        char* src = &in;
        std::size_t src_left = 1;
        char* dst = e->bytes[b];
        std::size_t dst_left = sizeof e->bytes[b];
        iconv(h, nullptr, nullptr, nullptr, nullptr);
        const bool converted = iconv(h, &src, &src_left, &dst, &dst_left) != static_cast<std::size_t>(-1) &&
                               src_left == 0 && iconv(h, nullptr, nullptr, &dst, &dst_left) != static_cast<std::size_t>(-1);
        const int error = errno;
        if (!converted) {
            std::memcpy(e->bytes[b], "\xEF\xBF\xBD", 3);  // U+FFFD
            dst_left = sizeof e->bytes[b] - 3;
        }
        e->length[b] = static_cast<unsigned char>(sizeof e->bytes[b] - dst_left);
        char byte[8];
        std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned>(b));
        if (!converted && error == EINVAL) {
            problem = std::string("not a single-byte code page (byte ") + byte + " is not a character by itself)";
        } else if (b < 0x80 && !(converted && e->length[b] == 1 && e->bytes[b][0] == in)) {
            problem = std::string("it does not keep ASCII as it is (byte ") + byte + " is not its ASCII character in it)";
        }
        if (!problem.empty()) {
            delete e;
            e = nullptr;
            problem += "; the printer takes a single-byte code page that keeps ASCII, as the DOS code pages do "
                       "(437, 850, 852, 857, 860, 863, 865, 866 ...)";
        }
    }
    iconv_close(h);
    return e;
}

}  // namespace

bool is_printer_file(std::uint64_t dev, std::uint64_t ino) {
    for (PrnStream* s = open_streams; s != nullptr; s = s->next) {
        struct stat st {};
        if (sys().fstat(s->fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == dev && st.st_ino == ino) return true;
    }
    return false;
}

void close_open_streams() {
    while (open_streams != nullptr) {
        PrnStream* s = open_streams;
        last_open_stream = nullptr;
        list_remove(&open_streams, s);
        prn_finish(s);
    }
}

}  // namespace plat_detail

using namespace plat_detail;

namespace {

PrnStream* set_printer_failure(PlatOpenFailure why, int host_errno, const std::string& place = {}) {
    set_open_failure(why, host_errno, place);
    return nullptr;
}

// A setting that is on or off: 1, yes, true, on or 0, no, false, off (in any letter case); unset
// or empty is off. False for any other value.
bool read_switch(const char* name, bool& on) {
    on = false;
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return true;
    for (const char* word : {"1", "yes", "true", "on"}) {
        if (fold_equal(value, word)) {
            on = true;
            return true;
        }
    }
    for (const char* word : {"0", "no", "false", "off"}) {
        if (fold_equal(value, word)) return true;
    }
    return false;
}

}  // namespace

namespace {

PrnStream* prn_open(const char* device, const char* mode) {
    if (device == nullptr || mode == nullptr || !fold_equal(device, "prn") || mode[0] != 'a') {
        return set_printer_failure(PlatOpenFailure::not_found, 0);  // no such device, or not for appending
    }
    // The settings are read first: a value they do not take opens nothing.
    bool crlf = false;
    if (!read_switch("DOSDB_PRN_CRLF", crlf)) {
        return set_printer_failure(PlatOpenFailure::bad_setting, 0,
                                   std::string("DOSDB_PRN_CRLF is \"") + std::getenv("DOSDB_PRN_CRLF") +
                                       "\": it takes 1, yes, true or on, or 0, no, false or off");
    }
    PrnEncoding* encoding = nullptr;
    const char* code_page = std::getenv("DOSDB_PRN_ENCODING");
    if (code_page != nullptr && *code_page != '\0') {
        std::string problem;
        encoding = make_encoding(code_page, problem);
        if (encoding == nullptr) {
            return set_printer_failure(PlatOpenFailure::bad_setting, 0,
                                       std::string("DOSDB_PRN_ENCODING is \"") + code_page + "\": " + problem);
        }
    }
    struct EncodingGuard {
        PrnEncoding*& e;
        ~EncodingGuard() { delete e; }
    } encoding_guard{encoding};
    int fd = -1;
    bool own = false;
    const char* file = std::getenv("DOSDB_PRN");
    if (file != nullptr && *file != '\0') {
        fd = sys().open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd < 0) {
            // Named with the host's reason, a missing directory ("No such file or directory") too.
            const int e = errno;
            const PlatOpenFailure why =
                e == EACCES || e == EPERM ? PlatOpenFailure::permission_denied : PlatOpenFailure::host_error;
            return set_printer_failure(why, e, file);
        }
        own = true;
        if (fd <= 2) {
            // Never a standard stream's number, even when one was closed at start: diagnostics
            // meant for standard error must not land in the report.
            const int moved = sys().fcntl(fd, F_DUPFD_CLOEXEC, 3);
            const int e = errno;
            sys().close(fd);
            if (moved < 0) return set_printer_failure(PlatOpenFailure::host_error, e);
            fd = moved;
        }
    } else if (sys().fcntl(1, F_GETFD, 0) != -1) {
        fd = 1;
    } else {
        return set_printer_failure(PlatOpenFailure::host_error, EBADF);  // standard output closed
    }
    // A table's file is never the printer: the report must not be written into a table.
    struct stat st {};
    const bool regular = sys().fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular && is_open_table_file(st.st_dev, st.st_ino)) {
        if (own) sys().close(fd);
        return set_printer_failure(PlatOpenFailure::table_file, 0);
    }
    auto* s = hook_program_exit() ? new (std::nothrow) PrnStream : nullptr;
    if (s == nullptr) {
        if (own) sys().close(fd);
        return set_printer_failure(PlatOpenFailure::host_error, ENOMEM);
    }
    s->fd = fd;
    s->own_fd = own;
    s->sink.capacity = regular ? kPrnBlock : kPrnPipeBlock;
    s->crlf = crlf;
    s->encoding = encoding;
    encoding = nullptr;
    list_push(&open_streams, s);
    set_open_failure(PlatOpenFailure::none);
    return s;
}

}  // namespace

PrnStream* plat_prn_open(const char* device, const char* mode) {
    return guarded([&] { return prn_open(device, mode); },
                   [] {
                       out_of_memory_open();
                       return static_cast<PrnStream*>(nullptr);
                   });
}

namespace {

int prn_vprintf(PrnStream* stream, const char* format, va_list args) {
    if (stream == nullptr || format == nullptr) return -1;
    if (stream != last_open_stream) {
        if (list_scan(&open_streams, stream) == 0) return -1;
        last_open_stream = stream;
    }
    va_list again;
    va_copy(again, args);
    int n = guarded(
        [&] {
            const int m = fmt_print(stream->sink, format, args);
            return m == FMT_UNSUPPORTED ? printf_by_libc(stream->sink, format, args) : m;
        },
        [&] {
            // No room for a long text (a conversion the formatter leaves to vsnprintf): it is
            // lost as after a failed write, the rest after it too, and said at the close.
            const int length = std::vsnprintf(nullptr, 0, format, again);
            if (!stream->failed) stream->error = ENOMEM;
            stream->failed = true;
            if (length > 0) {
                stream->produced += length;
                stream->lost += length;
            }
            return -1;
        });
    va_end(again);
    if (n < 0) return -1;
    return stream->failed ? -1 : n;
}

}  // namespace

int(plat_prn_printf)(PrnStream* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = prn_vprintf(stream, format, args);
    va_end(args);
    return n;
}

int plat_detail::prn_printf_any(PrnStream* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = prn_vprintf(stream, format, args);
    va_end(args);
    return n;
}

char* plat_detail::prn_reserve(PrnStream* stream, std::size_t need) noexcept {
    if (stream == nullptr) return nullptr;
    if (stream != last_open_stream) {
        if (list_scan(&open_streams, stream) == 0) return nullptr;
        last_open_stream = stream;
    }
    FmtSink& sink = stream->sink;
    if (need > sink.capacity) return nullptr;
    if (need > sink.capacity - sink.length) prn_drain(stream);
    return sink.data + sink.length;
}

int plat_detail::prn_commit(PrnStream* stream, const char* end) noexcept {
    FmtSink& sink = stream->sink;
    const auto n = static_cast<std::size_t>(end - (sink.data + sink.length));
    sink.length += n;
    return stream->failed ? -1 : static_cast<int>(n);
}

std::int16_t plat_prn_close(PrnStream* stream) {
    last_open_stream = nullptr;
    if (stream == nullptr || list_remove(&open_streams, stream) == 0) return -1;
    return prn_finish(stream);
}

PrnLoss plat_prn_loss() { return closed_loss; }
