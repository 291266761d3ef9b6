// Formats known at compile time. A printf-like call whose format is a string literal (or any
// constant expression) has its format parsed by the compiler into a list of literal runs and
// conversions, and each call site gets a writer of its own: literal runs copied with their length
// known, and "%d", "%i", "%s" (with the '-' flag, a width and for "%s" a precision) and "%f" (the
// same, "%.2f" on a path of its own) written straight into the printer's block between one
// reserve and one commit. The bytes are the very bytes vsnprintf gives, as those of the
// run-time formatter (format.cpp, which shares the digit writers below).
//
// A format that is not a constant, holds anything else (another conversion, a flag such as '+'
// or '0', a '*', a length modifier), or whose arguments are not of the types its conversions
// take, goes to the printf-like function itself and its run-time formatter, unchanged. The format
// reaches the compiler as a lambda that gives it: one that captures nothing and gives a constant
// (a string literal) is a constant format; one that captures a variable, or gives a variable's
// value, is not.
//
// The printer's calls reach this through plat_prn_printf (platform.h); the tests and the fuzz
// target call fixed_format into a buffer of their own.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

struct PrnStream;

namespace plat_detail {

// ---- Digit writers (shared with the run-time formatter) ----------------------------------------

// "00" to "99".
inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The powers of ten that fit in 64 bits.
inline constexpr std::uint64_t kPow10[20] = {1ull,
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
                                             100000000000000000ull,
                                             1000000000000000000ull,
                                             10000000000000000000ull};

// The count of decimal digits of `v`: log10 estimated from the bit length, then corrected.
inline std::size_t digit_count(std::uint64_t v) {
    const std::uint64_t w = v | 1;  // 0 has one digit; no power of ten is odd or one below an even
    const int bits = 64 - __builtin_clzll(w);
    const int t = (bits * 1233) >> 12;
    return static_cast<std::size_t>(t + 1 - (w < kPow10[t] ? 1 : 0));
}

// Writes the digits of `v`, `count` of them (digit_count), at `out`.
inline void put_digits(char* out, std::uint64_t v, std::size_t count) {
    char* end = out + count;
    while (v >= 100) {
        const std::size_t pair = static_cast<std::size_t>(v % 100) * 2;
        v /= 100;
        *--end = kDigitPairs[pair + 1];
        *--end = kDigitPairs[pair];
    }
    if (v >= 10) {
        const std::size_t pair = static_cast<std::size_t>(v) * 2;
        end[-1] = kDigitPairs[pair + 1];
        end[-2] = kDigitPairs[pair];
    } else {
        end[-1] = static_cast<char>('0' + v);
    }
}

// The most bytes write_int writes.
inline constexpr std::size_t kIntRoom = 11;

// %d of `value` at `out` (room for kIntRoom bytes): the count written.
inline std::size_t write_int(char* out, int value) {
    std::size_t n = 0;
    std::uint64_t magnitude = static_cast<std::uint32_t>(value);
    if (value < 0) {
        out[n++] = '-';
        magnitude = 0u - static_cast<std::uint32_t>(value);
    }
    const std::size_t count = digit_count(magnitude);
    put_digits(out + n, magnitude, count);
    return n + count;
}

// %.2f of `value` at `out` (room for kFixed2Room bytes) in the default rounding mode: the count
// written, or 0 for a value this path leaves to fixed_nearest (infinite, NaN, 2^63 and above).
// The hundredths are m * 100 * 2^e rounded half to even, in 64 bits: m * 100 < 2^60.
inline constexpr std::size_t kFixed2Room = 24;
inline std::size_t write_fixed2(char* out, double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    if (biased >= 1023 + 63) return 0;  // inf, nan, or 2^63 and above
    std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
    int e = -1074;
    if (biased != 0) {
        m |= std::uint64_t{1} << 52;
        e = biased - 1075;
    }
    std::uint64_t whole = 0;
    std::uint64_t hundredths = 0;
    if (e >= 0) {
        whole = m << e;  // below 2^63
    } else {
        const int k = -e;
        const std::uint64_t scaled = m * 100;
        std::uint64_t q = 0;
        if (k < 61) {  // from 61 on, scaled < 2^60 <= half: rounds to 0
            q = scaled >> k;
            const std::uint64_t rest = scaled & ((std::uint64_t{1} << k) - 1);
            const std::uint64_t half = std::uint64_t{1} << (k - 1);
            if (rest > half || (rest == half && (q & 1) != 0)) ++q;
        }
        whole = q / 100;
        hundredths = q % 100;
    }
    std::size_t n = 0;
    if ((bits >> 63) != 0) out[n++] = '-';
    const std::size_t count = digit_count(whole);
    put_digits(out + n, whole, count);
    n += count;
    out[n] = '.';
    out[n + 1] = kDigitPairs[hundredths * 2];
    out[n + 2] = kDigitPairs[hundredths * 2 + 1];
    return n + 3;
}

// The most bytes a %f with a precision of up to kFixedMaxPrecision gives before its padding
// (the 309 digits of the largest double, a sign, a point and the digits after it).
inline constexpr int kFixedMaxPrecision = 17;
inline constexpr std::size_t kFixedRoom = 352;

// %.<precision>f of `value` at `out` (room for kFixedRoom bytes) in the default rounding mode,
// for a precision of 0 to kFixedMaxPrecision: the count written (format.cpp).
std::size_t fixed_nearest(char* out, double value, int precision);

// True in the default rounding mode, as the C library's %f sees it (on x86-64 it reads the x87
// control word, which fesetround sets along with the SSE one).
bool rounding_to_nearest_slow();
inline bool rounding_to_nearest() {
#if defined(__x86_64__) && defined(__GNUC__)
    std::uint16_t control = 0;
    __asm__ volatile("fnstcw %0" : "=m"(control));
    return (control & 0x0C00) == 0;
#else
    return rounding_to_nearest_slow();
#endif
}

// ---- The printer's block -----------------------------------------------------------------------

// Room for at least `need` bytes of text in the stream's block, the block written out first if
// need be: where the text goes, or null when the stream is not open or `need` is more than a
// block holds (printer.cpp). The text is ended with prn_commit before any other call on the
// stream.
char* prn_reserve(PrnStream* stream, std::size_t need) noexcept;
// Ends the text of the last prn_reserve at `end`: its length, or -1 when the stream's text is
// being dropped since a failed write (as plat_prn_printf gives).
int prn_commit(PrnStream* stream, const char* end) noexcept;

// ---- Formats parsed by the compiler ------------------------------------------------------------

namespace fixed {

struct Conv {
    char kind = 0;  // 'd', 's', 'f'; 0: none (the last run of literal text)
    bool left = false;
    int width = 0;
    int precision = -1;  // -1: none given
};

struct Step {
    std::size_t at = 0;  // the literal run before the conversion: text[at, at + length)
    std::size_t length = 0;
    Conv conv;
    std::size_t arg = 0;  // the conversion's argument, by number
};

// The format's text and its steps. Structural, so that it can be a template argument.
template <std::size_t Text, std::size_t Steps>
struct Plan {
    bool served = true;  // false: the format holds what this path leaves to the run-time formatter
    bool has_fixed = false;
    std::size_t steps = 0;
    std::size_t args = 0;
    std::size_t literal = 0;  // bytes of literal text in all
    char text[Text] = {};
    Step step[Steps] = {};
};

constexpr std::size_t length_of(const char* f) {
    std::size_t n = 0;
    while (f[n] != '\0') ++n;
    return n;
}

constexpr std::size_t steps_of(const char* f) {
    std::size_t n = 1;
    for (std::size_t i = 0; f[i] != '\0'; ++i) n += f[i] == '%' ? 1 : 0;
    return n;
}

// Widths and precisions above this are left to the run-time formatter.
inline constexpr int kMaxWidth = 1 << 16;

template <std::size_t Text, std::size_t Steps>
constexpr Plan<Text, Steps> parse(const char* f) {
    Plan<Text, Steps> plan;
    for (std::size_t i = 0; i + 1 < Text; ++i) plan.text[i] = f[i];
    std::size_t p = 0;
    std::size_t run = 0;  // where the current literal run starts
    for (;;) {
        Step& step = plan.step[plan.steps];
        step.at = run;
        while (f[p] != '\0' && f[p] != '%') ++p;
        if (f[p] == '\0') {
            step.length = p - run;
            plan.literal += step.length;
            ++plan.steps;
            return plan;
        }
        if (f[p + 1] == '%') {  // "%%": the run goes on, its first '%' in it
            step.length = p + 1 - run;
            plan.literal += step.length;
            ++plan.steps;
            p += 2;
            run = p;
            continue;
        }
        step.length = p - run;
        ++p;
        Conv conv;
        while (f[p] == '-') {
            conv.left = true;
            ++p;
        }
        while (f[p] >= '0' && f[p] <= '9') {
            if (f[p] == '0' && conv.width == 0) {  // the '0' flag
                plan.served = false;
                return plan;
            }
            conv.width = conv.width * 10 + (f[p++] - '0');
            if (conv.width > kMaxWidth) {
                plan.served = false;
                return plan;
            }
        }
        if (f[p] == '.') {
            ++p;
            conv.precision = 0;
            while (f[p] >= '0' && f[p] <= '9') {
                conv.precision = conv.precision * 10 + (f[p++] - '0');
                if (conv.precision > kMaxWidth) {
                    plan.served = false;
                    return plan;
                }
            }
        }
        const char c = f[p++];
        if ((c == 'd' || c == 'i') && conv.precision < 0) {
            conv.kind = 'd';
        } else if (c == 's') {
            conv.kind = 's';
        } else if (c == 'f' && conv.precision <= kFixedMaxPrecision) {
            conv.kind = 'f';
            if (conv.precision < 0) conv.precision = 6;
            plan.has_fixed = true;
        } else {
            plan.served = false;
            return plan;
        }
        step.conv = conv;
        step.arg = plan.args++;
        plan.literal += step.length;
        ++plan.steps;
        run = p;
    }
}

// Whether an argument of type A is what a conversion takes, as it arrives through "...".
template <class A>
inline constexpr bool is_int_arg = std::is_integral_v<A> && std::is_same_v<decltype(+A{}), int>;
template <class A>
inline constexpr bool is_text_arg = std::is_same_v<A, const char*> || std::is_same_v<A, char*>;
template <class A>
inline constexpr bool is_fixed_arg = std::is_same_v<A, double> || std::is_same_v<A, float>;

template <class A>
constexpr bool takes(char kind) {
    return kind == 'd' ? is_int_arg<A> : kind == 's' ? is_text_arg<A> : kind == 'f' ? is_fixed_arg<A> : false;
}

template <auto P, class... A>
constexpr bool arguments_fit() {
    if (!P.served || P.args != sizeof...(A)) return false;
    constexpr bool fits[] = {takes<A>('d')..., false};
    constexpr bool texts[] = {takes<A>('s')..., false};
    constexpr bool fixeds[] = {takes<A>('f')..., false};
    for (std::size_t i = 0; i < P.steps; ++i) {
        const Conv& c = P.step[i].conv;
        if (c.kind == 0) continue;
        const std::size_t a = P.step[i].arg;
        if (c.kind == 'd' ? !fits[a] : c.kind == 's' ? !texts[a] : !fixeds[a]) return false;
    }
    return true;
}

// The bytes the steps may write: exact for literal text and strings, the most for numbers.
// `lengths` holds each argument's string length (0 for the others).
template <auto P, std::size_t... I>
std::size_t bound(const std::size_t* lengths, std::index_sequence<I...>) {
    std::size_t total = P.literal;
    auto one = [&](const Step& s) {
        if (s.conv.kind == 0) return std::size_t{0};
        const std::size_t w = static_cast<std::size_t>(s.conv.width);
        const std::size_t n = s.conv.kind == 'd' ? kIntRoom : s.conv.kind == 'f' ? kFixedRoom : lengths[s.arg];
        return n > w ? n : w;
    };
    ((total += one(P.step[I])), ...);
    return total;
}

inline char* pad(char* out, std::size_t count) {
    std::memset(out, ' ', count);
    return out + count;
}

// Puts `length` bytes at `text` padded to the conversion's width.
template <bool Left>
inline char* put_padded(char* out, std::size_t width, const char* text, std::size_t length) {
    const std::size_t fill = width > length ? width - length : 0;
    if (!Left) out = pad(out, fill);
    std::memcpy(out, text, length);
    out += length;
    if (Left) out = pad(out, fill);
    return out;
}

inline char* put_fixed(char* out, double value, int precision) {
    if (precision == 2) {
        const std::size_t n = write_fixed2(out, value);
        if (n > 0) return out + n;
    }
    return out + fixed_nearest(out, value, precision);
}

template <auto P, std::size_t I, class T>
inline char* put_step(char* out, const std::size_t* lengths, const T& args) {
    constexpr Step s = P.step[I];
    if constexpr (s.length > 0) {
        std::memcpy(out, P.text + s.at, s.length);
        out += s.length;
    }
    if constexpr (s.conv.kind == 'd') {
        const int value = std::get<s.arg>(args);
        if constexpr (s.conv.width == 0) {
            out += write_int(out, value);
        } else {
            char digits[kIntRoom];
            out =
                put_padded<s.conv.left>(out, static_cast<std::size_t>(s.conv.width), digits, write_int(digits, value));
        }
    } else if constexpr (s.conv.kind == 's') {
        const char* text = std::get<s.arg>(args);
        if (text == nullptr) text = s.conv.precision < 0 || s.conv.precision >= 6 ? "(null)" : "";
        if constexpr (s.conv.width == 0) {
            std::memcpy(out, text, lengths[s.arg]);
            out += lengths[s.arg];
        } else {
            out = put_padded<s.conv.left>(out, static_cast<std::size_t>(s.conv.width), text, lengths[s.arg]);
        }
    } else if constexpr (s.conv.kind == 'f') {
        const double value = std::get<s.arg>(args);
        if constexpr (s.conv.width == 0) {
            out = put_fixed(out, value, s.conv.precision);
        } else {
            char digits[kFixedRoom];
            out =
                put_padded<s.conv.left>(out, static_cast<std::size_t>(s.conv.width), digits,
                                        static_cast<std::size_t>(put_fixed(digits, value, s.conv.precision) - digits));
        }
    }
    return out;
}

template <auto P, std::size_t... I, class T>
inline char* put_steps(char* out, const std::size_t* lengths, const T& args, std::index_sequence<I...>) {
    ((out = put_step<P, I>(out, lengths, args)), ...);
    return out;
}

// The string length of each argument that a "%s" prints (with its precision), 0 for the others.
template <auto P, std::size_t... I, class T>
inline void measure(std::size_t* lengths, const T& args, std::index_sequence<I...>) {
    auto one = [&](auto step_index) {
        constexpr Step s = P.step[decltype(step_index)::value];
        if constexpr (s.conv.kind == 's') {
            const char* text = std::get<s.arg>(args);
            if (text == nullptr) text = s.conv.precision < 0 || s.conv.precision >= 6 ? "(null)" : "";
            lengths[s.arg] =
                s.conv.precision < 0 ? std::strlen(text) : strnlen(text, static_cast<std::size_t>(s.conv.precision));
        }
    };
    (one(std::integral_constant<std::size_t, I>{}), ...);
}

// Writes the format's text for `args` through `reserve` (the room for a count of bytes: a
// pointer, or null when there is none) and `commit` (the end of the text): commit's result, or
// `refused` when reserve gave no room.
template <auto P, class Reserve, class Commit, class... A>
inline auto write(Reserve&& reserve, Commit&& commit, decltype(commit(nullptr)) refused, const A&... a) {
    using Steps = std::make_index_sequence<P.steps>;
    const std::tuple<const A&...> args(a...);
    std::size_t lengths[sizeof...(A) + 1] = {};
    measure<P>(lengths, args, Steps{});
    char* const out = reserve(bound<P>(lengths, Steps{}));
    if (out == nullptr) return refused;
    return commit(put_steps<P>(out, lengths, args, Steps{}));
}

}  // namespace fixed

// A lambda that captures nothing and gives a format as a constant expression (a string
// literal): its closure holds no state, so one made from no bytes at all is as good as it.
struct NoState {};
template <class F>
concept ConstantFormat =
    std::is_empty_v<F> && sizeof(F) == sizeof(NoState) && std::is_trivially_copyable_v<F>&& requires {
    typename std::integral_constant<char, std::bit_cast<F>(NoState{})()[0]>;
};

// The compile-time plan of the format such a lambda gives.
template <ConstantFormat F>
constexpr auto plan_of() {
    constexpr const char* format = std::bit_cast<F>(NoState{})();
    return fixed::parse<fixed::length_of(format) + 1, fixed::steps_of(format)>(format);
}

// The return value of fixed_format for a format or arguments it does not serve.
inline constexpr int kFixedUnserved = -2;

// Formats like snprintf into `out` (room for `room` bytes, no NUL written) for a constant format
// given by the lambda `f`: the count written; kFixedUnserved when the format or its arguments
// are not served here, or the text does not fit. For the tests and the fuzz target.
template <class F, class... A>
int fixed_format(F, char* out, std::size_t room, A... a) {
    if constexpr (ConstantFormat<F>) {
        constexpr auto plan = plan_of<F>();
        if constexpr (fixed::arguments_fit<plan, A...>()) {
            if (plan.has_fixed && !rounding_to_nearest()) return kFixedUnserved;
            return fixed::write<plan>([&](std::size_t need) { return need <= room ? out : nullptr; },
                                      [&](const char* end) { return static_cast<int>(end - out); }, kFixedUnserved,
                                      a...);
        } else {
            return kFixedUnserved;
        }
    } else {
        return kFixedUnserved;
    }
}

// plat_prn_printf through a format known at compile time (see platform.h).
template <class F, class... A>
int prn_printf_fixed(F f, PrnStream* stream, const char* format, A... a);

}  // namespace plat_detail
