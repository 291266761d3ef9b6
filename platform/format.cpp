// The formatter of format.h. A %f is worked out exactly: the double is m * 2^e with an integer m;
// for e < 0 the digits are m * 10^p shifted right by -e in 128-bit arithmetic, with the bits
// shifted out deciding the rounding (above half up, exactly half to the even neighbour); for
// e >= 0 the value is an integer, written from a small big number when it passes 64 bits. The
// reports' %.2f has a path of its own in 64-bit arithmetic, written straight into the block.
// Constant formats are parsed once and kept (see "Formats compiled once" below).
#include "platform/format.h"

#include <cfenv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/fixed_format.h"

namespace {

using plat_detail::digit_count;
using plat_detail::kDigitPairs;
using plat_detail::kFixed2Room;
using plat_detail::kPow10;
using plat_detail::put_digits;
using plat_detail::rounding_to_nearest;
using plat_detail::write_fixed2;
using plat_detail::write_int;

__extension__ typedef unsigned __int128 U128;

constexpr int kMaxFastPrecision = 17;
constexpr int kMaxWidth = 1 << 20;  // widths and precisions above this go to vsnprintf

struct Conversion {
    bool left = false;  // the '-' flag
    int width = 0;
    int precision = -1;   // -1: none given
    char conversion = 0;  // 'd', 's', 'f' or '%'
};

// Reads the conversion after a '%' at `p`; the position after it, or null when it is not one
// the formatter serves.
const char* parse_conversion(const char* p, Conversion* conv) {
    if (*p == '%') {
        conv->conversion = '%';
        return p + 1;
    }
    while (*p == '-') {
        conv->left = true;
        ++p;
    }
    if (*p >= '1' && *p <= '9') {
        long width = 0;
        while (*p >= '0' && *p <= '9') {
            width = width * 10 + (*p++ - '0');
            if (width > kMaxWidth) return nullptr;
        }
        conv->width = static_cast<int>(width);
    }
    if (*p == '.') {
        ++p;
        long precision = 0;
        while (*p >= '0' && *p <= '9') {
            precision = precision * 10 + (*p++ - '0');
            if (precision > kMaxWidth) return nullptr;
        }
        conv->precision = static_cast<int>(precision);
    }
    switch (*p) {
    case 'd':
    case 'i':
        if (conv->precision >= 0) return nullptr;
        conv->conversion = 'd';
        return p + 1;
    case 's': conv->conversion = 's'; return p + 1;
    case 'f': conv->conversion = 'f'; return p + 1;
    default: return nullptr;
    }
}

void put_fill(FmtSink& sink, char c, std::size_t count) {
    char run[64];
    std::memset(run, c, sizeof run);
    while (count > 0) {
        const std::size_t n = count < sizeof run ? count : sizeof run;
        fmt_put(sink, run, n);
        count -= n;
    }
}

// Puts `text` padded to the conversion's width; gives the count of bytes put.
std::size_t put_padded(FmtSink& sink, const Conversion& conv, const char* text, std::size_t length) {
    const std::size_t width = static_cast<std::size_t>(conv.width);
    const std::size_t pad = width > length ? width - length : 0;
    if (!conv.left) put_fill(sink, ' ', pad);
    fmt_put(sink, text, length);
    if (conv.left) put_fill(sink, ' ', pad);
    return length + pad;
}

// Writes the decimal digits of `v` ending at `end`: the first digit.
char* digits_before(char* end, std::uint64_t v) {
    while (v >= 100) {
        const std::size_t pair = static_cast<std::size_t>(v % 100) * 2;
        v /= 100;
        *--end = kDigitPairs[pair + 1];
        *--end = kDigitPairs[pair];
    }
    if (v >= 10) {
        const std::size_t pair = static_cast<std::size_t>(v) * 2;
        *--end = kDigitPairs[pair + 1];
        *--end = kDigitPairs[pair];
    } else {
        *--end = static_cast<char>('0' + v);
    }
    return end;
}

static_assert(kMaxFastPrecision < 20);

// The decimal digits of m * 2^e (e > 0) into `out`: the count written.
std::size_t big_integer_digits(char* out, std::uint64_t m, int e) {
    constexpr std::uint32_t kBase = 1000000000u;
    std::uint32_t limbs[40];  // 1.8e308 has 309 digits: 35 limbs of 9
    int count = 0;
    while (m != 0) {
        limbs[count++] = static_cast<std::uint32_t>(m % kBase);
        m /= kBase;
    }
    while (e > 0) {
        const int step = e < 28 ? e : 28;
        e -= step;
        std::uint64_t carry = 0;
        for (int i = 0; i < count; ++i) {
            const std::uint64_t v = (static_cast<std::uint64_t>(limbs[i]) << step) + carry;
            limbs[i] = static_cast<std::uint32_t>(v % kBase);
            carry = v / kBase;
        }
        while (carry != 0) {
            limbs[count++] = static_cast<std::uint32_t>(carry % kBase);
            carry /= kBase;
        }
    }
    char buf[24];
    char* end = buf + sizeof buf;
    char* p = digits_before(end, limbs[count - 1]);
    std::size_t n = static_cast<std::size_t>(end - p);
    std::memcpy(out, p, n);
    for (int i = count - 2; i >= 0; --i) {
        std::uint32_t v = limbs[i];
        for (int d = 8; d >= 0; --d) {
            out[n + static_cast<std::size_t>(d)] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
        n += 9;
    }
    return n;
}

std::size_t fixed_nearest(char* out, double value, int precision) {
    if (precision < 0 || precision > kMaxFastPrecision) return 0;
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    const bool negative = (bits >> 63) != 0;
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
    std::size_t n = 0;
    if (negative) out[n++] = '-';
    if (biased == 0x7ff) {
        std::memcpy(out + n, m == 0 ? "inf" : "nan", 3);
        return n + 3;
    }
    int e = 0;
    if (biased == 0) {
        e = -1074;
    } else {
        m |= std::uint64_t{1} << 52;
        e = biased - 1075;
    }
    const std::uint64_t scale = kPow10[precision];
    std::uint64_t whole = 0;
    std::uint64_t fraction = 0;
    if (e >= 0) {
        if (e <= 10) {
            whole = m << e;
        } else {
            n += big_integer_digits(out + n, m, e);
            if (precision > 0) {
                out[n++] = '.';
                std::memset(out + n, '0', static_cast<std::size_t>(precision));
                n += static_cast<std::size_t>(precision);
            }
            return n;
        }
    } else {
        const int k = -e;
        U128 q = 0;
        if (k <= 110) {  // beyond, m * 10^p is below half of 2^k: the value rounds to 0
            const U128 scaled = static_cast<U128>(m) * scale;
            q = scaled >> k;
            const U128 rest = scaled & ((static_cast<U128>(1) << k) - 1);
            const U128 half = static_cast<U128>(1) << (k - 1);
            if (rest > half || (rest == half && (q & 1) != 0)) ++q;
        }
        if ((q >> 64) == 0) {
            whole = static_cast<std::uint64_t>(q) / scale;
            fraction = static_cast<std::uint64_t>(q) % scale;
        } else {
            whole = static_cast<std::uint64_t>(q / scale);
            fraction = static_cast<std::uint64_t>(q % scale);
        }
    }
    char buf[24];
    char* end = buf + sizeof buf;
    char* p = digits_before(end, whole);
    const auto length = static_cast<std::size_t>(end - p);
    std::memcpy(out + n, p, length);
    n += length;
    if (precision == 2) {  // the reports' own
        out[n] = '.';
        out[n + 1] = kDigitPairs[fraction * 2];
        out[n + 2] = kDigitPairs[fraction * 2 + 1];
        return n + 3;
    }
    if (precision > 0) {
        out[n++] = '.';
        for (int d = precision - 1; d >= 0; --d) {
            out[n + static_cast<std::size_t>(d)] = static_cast<char>('0' + fraction % 10);
            fraction /= 10;
        }
        n += static_cast<std::size_t>(precision);
    }
    return n;
}

// Formats one %f through vsnprintf's own code, for what the exact path leaves to it.
std::size_t put_fixed_by_libc(FmtSink& sink, const Conversion& conv, double value) {
    char format[32];
    std::snprintf(format, sizeof format, "%%%s%d.%df", conv.left ? "-" : "", conv.width,
                  conv.precision < 0 ? 6 : conv.precision);
    char small[512];
    const int n = std::snprintf(small, sizeof small, format, value);
    if (n < 0) return 0;
    if (static_cast<std::size_t>(n) < sizeof small) {
        fmt_put(sink, small, static_cast<std::size_t>(n));
    } else {
        std::string big(static_cast<std::size_t>(n) + 1, '\0');
        std::snprintf(big.data(), big.size(), format, value);
        fmt_put(sink, big.data(), static_cast<std::size_t>(n));
    }
    return static_cast<std::size_t>(n);
}

// ---- Conversions written in place ---------------------------------------------------------------
// When the block has room for the longest text a conversion can give, it is written straight
// into the block; otherwise through a small buffer and fmt_put.

// The arguments of one call, handed on by reference.
struct Args {
    std::va_list list;
};

// Puts one conversion; gives the count of bytes put. `nearest`: the rounding mode is the default.
__attribute__((always_inline)) inline std::size_t put_conversion(FmtSink& sink, const Conversion& conv, Args& args,
                                                                 bool nearest) {
    const std::size_t room = sink.capacity - sink.length;
    char* const at = sink.data + sink.length;
    switch (conv.conversion) {
    case '%': fmt_put(sink, "%", 1); return 1;
    case 'd': {
        const int value = va_arg(args.list, int);
        if (conv.width == 0 && room >= 11) {
            const std::size_t n = write_int(at, value);
            sink.length += n;
            return n;
        }
        char text[16];
        const std::size_t n = write_int(text, value);
        return put_padded(sink, conv, text, n);
    }
    case 's': {
        const char* text = va_arg(args.list, const char*);
        if (text == nullptr) text = conv.precision < 0 || conv.precision >= 6 ? "(null)" : "";
        const std::size_t n =
            conv.precision < 0 ? std::strlen(text) : strnlen(text, static_cast<std::size_t>(conv.precision));
        const std::size_t width = static_cast<std::size_t>(conv.width);
        const std::size_t total = n > width ? n : width;
        if (total > room) return put_padded(sink, conv, text, n);
        const std::size_t pad = total - n;
        if (conv.left) {
            std::memcpy(at, text, n);
            std::memset(at + n, ' ', pad);
        } else {
            std::memset(at, ' ', pad);
            std::memcpy(at + pad, text, n);
        }
        sink.length += total;
        return total;
    }
    default: {  // 'f'
        const double value = va_arg(args.list, double);
        if (nearest && conv.precision == 2) {
            if (conv.width == 0 && room >= kFixed2Room) {
                const std::size_t n = write_fixed2(at, value);
                if (n > 0) {
                    sink.length += n;
                    return n;
                }
            } else {
                char text[kFixed2Room];
                const std::size_t n = write_fixed2(text, value);
                if (n > 0) return put_padded(sink, conv, text, n);
            }
        }
        char text[fmt_fixed_room];
        const std::size_t n = nearest ? fixed_nearest(text, value, conv.precision < 0 ? 6 : conv.precision) : 0;
        return n > 0 ? put_padded(sink, conv, text, n) : put_fixed_by_libc(sink, conv, value);
    }
    }
}

// ---- Formats compiled once ----------------------------------------------------------------------
// The programs print with a few constant formats, again and again. A format that lies in the
// program's read-only image (a string literal: its bytes cannot change) is parsed the first time
// it is used into a list of literal runs and conversions, and kept by its address: a later call
// finds it by that address alone and runs the list. A format anywhere else (the stack, the heap,
// writable data, another module) may be rewritten between calls, so it is parsed at each call.

// The bounds of the program's image as the linker lays it down: its first byte, and the start of
// its writable data. Between the two lie the code, the read-only data and what the loader makes
// read-only after relocation. Weak: where the linker gives no such symbol nothing is kept.
extern "C" const char __executable_start[] __attribute__((weak));
extern "C" const char __data_start[] __attribute__((weak));

bool in_read_only_image(const char* p) {
    const auto first = reinterpret_cast<std::uintptr_t>(__executable_start);
    const auto limit = reinterpret_cast<std::uintptr_t>(__data_start);
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    return first != 0 && limit > first && at >= first && at < limit;
}

constexpr int kKeptSteps = 40;  // literal runs and conversions
constexpr int kKept = 32;       // at most kKept - 1 are kept, so that a search ends at a free slot

constexpr std::size_t kKeptText = 512;  // literal bytes of a kept format
constexpr std::size_t kChunk = 16;      // literals are copied in runs of this many bytes

struct Step {
    const char* literal;  // the literal run before the conversion, in the Compiled's text
    std::uint32_t literal_length;
    Conversion conv;  // conversion 0: only the literal run (the last step)
};

struct Compiled {
    const char* format = nullptr;  // the address it is kept by; null: a free slot
    bool supported = false;        // false: every conversion of it goes to vsnprintf
    bool has_fixed = false;
    int steps = 0;
    Step step[kKeptSteps];
    // The literal runs one after another, and room behind the last for a whole chunk: a run is
    // copied chunk by chunk, reading past its end into what follows it here.
    char text[kKeptText + kChunk];
};

// The kept formats, by a hash of their address: a slot and the ones after it, as far as the
// first free one. Once the table is full a new format is parsed at each call.
Compiled kept[kKept];
int kept_count = 0;

inline unsigned slot_of(const char* format) {
    const auto at = reinterpret_cast<std::uintptr_t>(format);
    return static_cast<unsigned>((at ^ (at >> 7)) % kKept);
}

// Parses `format` into `c`: false when it has more than kKeptSteps steps. c.supported tells
// whether the formatter serves it.
bool compile(Compiled& c, const char* format) {
    c.supported = true;
    c.has_fixed = false;
    c.steps = 0;
    std::size_t used = 0;
    // Copies a literal run into the text; false when the text is full.
    auto keep_literal = [&](Step& step, const char* from, std::size_t length) {
        if (length > kKeptText - used) return false;
        std::memcpy(c.text + used, from, length);
        step.literal = c.text + used;
        step.literal_length = static_cast<std::uint32_t>(length);
        used += length;
        return true;
    };
    std::memset(c.text, 0, sizeof c.text);
    const char* p = format;
    for (;;) {
        if (c.steps == kKeptSteps) return false;
        Step& step = c.step[c.steps];
        const char* percent = std::strchr(p, '%');
        step.conv = Conversion{};
        if (percent == nullptr) {
            if (!keep_literal(step, p, std::strlen(p))) return false;
            ++c.steps;
            return true;
        }
        const char* after = parse_conversion(percent + 1, &step.conv);
        if (after == nullptr) {
            c.supported = false;
            return true;
        }
        // "%%" ends the literal run with its first '%'.
        const char* literal_end = percent;
        if (step.conv.conversion == '%') {
            step.conv.conversion = 0;
            literal_end = percent + 1;
        }
        if (!keep_literal(step, p, static_cast<std::size_t>(literal_end - p))) return false;
        if (step.conv.conversion == 'f') c.has_fixed = true;
        ++c.steps;
        p = after;
    }
}

// Puts a literal run of a kept format: chunk by chunk when the block has room for the last
// chunk whole (the bytes behind the run are overwritten later or never shown).
inline void put_kept_literal(FmtSink& sink, const char* text, std::size_t length) {
    const std::size_t room = sink.capacity - sink.length;
    if (length + kChunk <= room) {
        char* out = sink.data + sink.length;
        for (std::size_t i = 0; i < length; i += kChunk) std::memcpy(out + i, text + i, kChunk);
        sink.length += length;
        return;
    }
    fmt_put_slow(sink, text, length);
}

// The kept compiled form of `format`, or null when it is not kept.
__attribute__((always_inline)) inline const Compiled* kept_format(const char* format) {
    unsigned i = slot_of(format);
    for (int probes = 0; probes < kKept; ++probes, i = (i + 1) % kKept) {
        if (kept[i].format == format) return &kept[i];
        if (kept[i].format == nullptr) break;
    }
    if (kept_count == kKept - 1 || kept[i].format != nullptr || !in_read_only_image(format)) return nullptr;
    Compiled& c = kept[i];
    if (!compile(c, format)) return nullptr;
    c.format = format;
    ++kept_count;
    return &c;
}

__attribute__((always_inline)) inline int run_compiled(FmtSink& sink, const Compiled& c, Args& args) {
    const bool nearest = !c.has_fixed || rounding_to_nearest();
    std::size_t total = 0;
    for (int i = 0; i < c.steps; ++i) {
        const Step& step = c.step[i];
        put_kept_literal(sink, step.literal, step.literal_length);
        total += step.literal_length;
        if (step.conv.conversion != 0) total += put_conversion(sink, step.conv, args, nearest);
    }
    return total > static_cast<std::size_t>(INT_MAX) ? -1 : static_cast<int>(total);
}

// A format that is not kept, parsed as it is printed.
int format_walk(FmtSink& sink, const char* format, Args& args) {
    const bool nearest = rounding_to_nearest();
    std::size_t total = 0;
    const char* p = format;
    for (;;) {
        const char* percent = std::strchr(p, '%');
        if (percent == nullptr) {
            const std::size_t n = std::strlen(p);
            fmt_put(sink, p, n);
            total += n;
            break;
        }
        const auto literal = static_cast<std::size_t>(percent - p);
        fmt_put(sink, p, literal);
        total += literal;
        Conversion conv;
        p = parse_conversion(percent + 1, &conv);
        if (p == nullptr) return -1;  // not a format fmt_supported accepts
        total += put_conversion(sink, conv, args, nearest);
    }
    return total > static_cast<std::size_t>(INT_MAX) ? -1 : static_cast<int>(total);
}

int format_any(FmtSink& sink, const char* format, Args& args) {
    if (const Compiled* c = kept_format(format)) {
        if (c->supported) return run_compiled(sink, *c, args);
    }
    return format_walk(sink, format, args);
}

}  // namespace

std::size_t plat_detail::fixed_nearest(char* out, double value, int precision) {
    return ::fixed_nearest(out, value, precision);
}

bool plat_detail::rounding_to_nearest_slow() { return std::fegetround() == FE_TONEAREST; }

std::size_t fmt_fixed(char* out, double value, int precision) {
    if (std::fegetround() != FE_TONEAREST) return 0;
    return fixed_nearest(out, value, precision);
}

int fmt_format_compiled(FmtSink& sink, const char* format, std::va_list list) {
    Args args;
    va_copy(args.list, list);
    Compiled c;
    const int n = compile(c, format) && c.supported ? run_compiled(sink, c, args) : format_walk(sink, format, args);
    va_end(args.list);
    return n;
}

bool fmt_is_kept(const char* format) { return format != nullptr && kept_format(format) != nullptr; }

bool fmt_supported(const char* format) {
    if (format == nullptr) return false;
    for (const char* p = std::strchr(format, '%'); p != nullptr; p = std::strchr(p, '%')) {
        Conversion conv;
        p = parse_conversion(p + 1, &conv);
        if (p == nullptr) return false;
    }
    return true;
}

void fmt_put_slow(FmtSink& sink, const char* bytes, std::size_t count) {
    while (count > 0) {
        if (sink.length == sink.capacity) sink.drain(sink);
        const std::size_t room = sink.capacity - sink.length;
        const std::size_t n = count < room ? count : room;
        std::memcpy(sink.data + sink.length, bytes, n);
        sink.length += n;
        bytes += n;
        count -= n;
    }
}

int fmt_format(FmtSink& sink, const char* format, std::va_list list) {
    Args args;
    va_copy(args.list, list);
    const int n = format_any(sink, format, args);
    va_end(args.list);
    return n;
}

int fmt_print(FmtSink& sink, const char* format, std::va_list list) {
    if (format == nullptr) return FMT_UNSUPPORTED;
    const Compiled* c = kept_format(format);
    if (c != nullptr ? !c->supported : !fmt_supported(format)) return FMT_UNSUPPORTED;
    Args args;
    va_copy(args.list, list);
    const int n = c != nullptr ? run_compiled(sink, *c, args) : format_walk(sink, format, args);
    va_end(args.list);
    return n;
}
