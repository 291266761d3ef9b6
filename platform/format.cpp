// The formatter of format.h. A %f is worked out exactly: the double is m * 2^e with an integer m;
// for e < 0 the digits are m * 10^p shifted right by -e in 128-bit arithmetic, with the bits
// shifted out deciding the rounding (above half up, exactly half to the even neighbour); for
// e >= 0 the value is an integer, written from a small big number when it passes 64 bits.
#include "platform/format.h"

#include <cfenv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

__extension__ typedef unsigned __int128 U128;

constexpr int kMaxFastPrecision = 17;
constexpr int kMaxWidth = 1 << 20;  // widths and precisions above this go to vsnprintf

struct Spec {
    bool left = false;     // the '-' flag
    int width = 0;
    int precision = -1;    // -1: none given
    char conversion = 0;   // 'd', 's', 'f' or '%'
};

// Reads the conversion after a '%' at `p`; the position after it, or null when it is not one
// the formatter serves.
const char* parse_spec(const char* p, Spec* spec) {
    if (*p == '%') {
        spec->conversion = '%';
        return p + 1;
    }
    while (*p == '-') {
        spec->left = true;
        ++p;
    }
    if (*p >= '1' && *p <= '9') {
        long width = 0;
        while (*p >= '0' && *p <= '9') {
            width = width * 10 + (*p++ - '0');
            if (width > kMaxWidth) return nullptr;
        }
        spec->width = static_cast<int>(width);
    }
    if (*p == '.') {
        ++p;
        long precision = 0;
        while (*p >= '0' && *p <= '9') {
            precision = precision * 10 + (*p++ - '0');
            if (precision > kMaxWidth) return nullptr;
        }
        spec->precision = static_cast<int>(precision);
    }
    switch (*p) {
    case 'd':
    case 'i':
        if (spec->precision >= 0) return nullptr;
        spec->conversion = 'd';
        return p + 1;
    case 's':
        spec->conversion = 's';
        return p + 1;
    case 'f':
        spec->conversion = 'f';
        return p + 1;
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
std::size_t put_padded(FmtSink& sink, const Spec& spec, const char* text, std::size_t length) {
    const std::size_t width = static_cast<std::size_t>(spec.width);
    const std::size_t pad = width > length ? width - length : 0;
    if (!spec.left) put_fill(sink, ' ', pad);
    fmt_put(sink, text, length);
    if (spec.left) put_fill(sink, ' ', pad);
    return length + pad;
}

// "00" to "99".
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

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

std::size_t format_int(char* out, int value) {
    char buf[16];
    char* end = buf + sizeof buf;
    const bool negative = value < 0;
    const std::uint64_t magnitude =
        negative ? static_cast<std::uint64_t>(-(static_cast<std::int64_t>(value))) : static_cast<std::uint64_t>(value);
    char* p = digits_before(end, magnitude);
    if (negative) *--p = '-';
    const auto n = static_cast<std::size_t>(end - p);
    std::memcpy(out, p, n);
    return n;
}

constexpr std::uint64_t kPow10[kMaxFastPrecision + 1] = {1ull,
                                                         10ull,
                                                         100ull,
                                                         1000ull,
                                                         10000ull,
                                                         100000ull,
                                                         1000000ull,
                                                         10000000ull,
                                                         100000000ull,
                                                         1000000000ull,
                                                         10000000000ull,
                                                         100000000000ull,
                                                         1000000000000ull,
                                                         10000000000000ull,
                                                         100000000000000ull,
                                                         1000000000000000ull,
                                                         10000000000000000ull,
                                                         100000000000000000ull};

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
std::size_t put_fixed_by_libc(FmtSink& sink, const Spec& spec, double value) {
    char format[32];
    std::snprintf(format, sizeof format, "%%%s%d.%df", spec.left ? "-" : "", spec.width,
                  spec.precision < 0 ? 6 : spec.precision);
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

// The arguments of one call, handed on by reference.
struct Args {
    std::va_list list;
};

// Puts one conversion; gives the count of bytes put. `nearest`: the rounding mode is the default.
std::size_t put_conversion(FmtSink& sink, const Spec& spec, Args& args, bool nearest) {
    switch (spec.conversion) {
    case '%': fmt_put(sink, "%", 1); return 1;
    case 'd': {
        char text[16];
        const std::size_t n = format_int(text, va_arg(args.list, int));
        return put_padded(sink, spec, text, n);
    }
    case 's': {
        const char* text = va_arg(args.list, const char*);
        if (text == nullptr) text = spec.precision < 0 || spec.precision >= 6 ? "(null)" : "";
        const std::size_t n =
            spec.precision < 0 ? std::strlen(text) : strnlen(text, static_cast<std::size_t>(spec.precision));
        return put_padded(sink, spec, text, n);
    }
    default: {  // 'f'
        const double value = va_arg(args.list, double);
        char text[fmt_fixed_room];
        const std::size_t n = nearest ? fixed_nearest(text, value, spec.precision < 0 ? 6 : spec.precision) : 0;
        return n > 0 ? put_padded(sink, spec, text, n) : put_fixed_by_libc(sink, spec, value);
    }
    }
}

// ---- Formats kept parsed ------------------------------------------------------------------------
// The programs print with a few literal formats, again and again: each is parsed once and kept,
// with a copy of its text, so that a later call only compares the text and runs the pieces.

constexpr std::size_t kKeptText = 256;
constexpr int kKeptPieces = 16;
constexpr int kKept = 8;

struct Piece {
    std::uint16_t literal_at;      // the literal text before the conversion, in `text`
    std::uint16_t literal_length;
    Spec spec;                     // conversion 0: the literal text at the end
};

struct KeptFormat {
    const char* pointer = nullptr;
    std::size_t length = 0;
    bool has_fixed = false;
    int pieces = 0;
    Piece piece[kKeptPieces + 1];
    char text[kKeptText];
};

KeptFormat kept[kKept];
int kept_next = 0;

// Parses a supported format of at most kKeptText - 1 bytes and kKeptPieces conversions into
// `k`: false when it is not one.
bool parse_into(KeptFormat& k, const char* format) {
    const std::size_t length = std::strlen(format);
    if (length >= kKeptText) return false;
    k.pointer = nullptr;
    k.length = length;
    k.has_fixed = false;
    k.pieces = 0;
    std::memcpy(k.text, format, length + 1);
    const char* p = k.text;
    for (;;) {
        const char* percent = std::strchr(p, '%');
        Piece& piece = k.piece[k.pieces];
        piece.literal_at = static_cast<std::uint16_t>(p - k.text);
        piece.spec = Spec{};
        if (percent == nullptr) {
            piece.literal_length = static_cast<std::uint16_t>(std::strlen(p));
            ++k.pieces;
            break;
        }
        if (k.pieces == kKeptPieces) return false;
        piece.literal_length = static_cast<std::uint16_t>(percent - p);
        p = parse_spec(percent + 1, &piece.spec);
        if (p == nullptr) return false;
        if (piece.spec.conversion == 'f') k.has_fixed = true;
        ++k.pieces;
    }
    k.pointer = format;
    return true;
}

const KeptFormat* kept_format(const char* format) {
    for (const KeptFormat& k : kept) {
        if (k.pointer == format && std::strncmp(k.text, format, k.length + 1) == 0) return &k;
    }
    KeptFormat& k = kept[kept_next];
    if (!parse_into(k, format)) {
        k.pointer = nullptr;
        return nullptr;
    }
    kept_next = (kept_next + 1) % kKept;
    return &k;
}

int format_kept(FmtSink& sink, const KeptFormat& k, Args& args) {
    const bool nearest = !k.has_fixed || std::fegetround() == FE_TONEAREST;
    std::size_t total = 0;
    for (int i = 0; i < k.pieces; ++i) {
        const Piece& piece = k.piece[i];
        fmt_put(sink, k.text + piece.literal_at, piece.literal_length);
        total += piece.literal_length;
        if (piece.spec.conversion != 0) total += put_conversion(sink, piece.spec, args, nearest);
    }
    return total > static_cast<std::size_t>(INT_MAX) ? -1 : static_cast<int>(total);
}

int format_walk(FmtSink& sink, const char* format, Args& args) {
    if (const KeptFormat* k = kept_format(format)) return format_kept(sink, *k, args);
    const bool nearest = std::fegetround() == FE_TONEAREST;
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
        Spec spec;
        p = parse_spec(percent + 1, &spec);
        if (p == nullptr) return -1;  // not a format fmt_supported accepts
        total += put_conversion(sink, spec, args, nearest);
    }
    return total > static_cast<std::size_t>(INT_MAX) ? -1 : static_cast<int>(total);
}

}  // namespace

std::size_t fmt_fixed(char* out, double value, int precision) {
    if (std::fegetround() != FE_TONEAREST) return 0;
    return fixed_nearest(out, value, precision);
}

bool fmt_supported(const char* format) {
    if (format == nullptr) return false;
    for (const char* p = std::strchr(format, '%'); p != nullptr; p = std::strchr(p, '%')) {
        Spec spec;
        p = parse_spec(p + 1, &spec);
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
    const int n = format_walk(sink, format, args);
    va_end(args.list);
    return n;
}

int fmt_print(FmtSink& sink, const char* format, std::va_list list) {
    if (format == nullptr) return FMT_UNSUPPORTED;
    const KeptFormat* k = kept_format(format);
    if (k == nullptr && !fmt_supported(format)) return FMT_UNSUPPORTED;
    Args args;
    va_copy(args.list, list);
    const int n = k != nullptr ? format_kept(sink, *k, args) : format_walk(sink, format, args);
    va_end(args.list);
    return n;
}
