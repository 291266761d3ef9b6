// The printer's formatters against vsnprintf: the same bytes and count for every value, edge and
// random, for every format they serve; the run-time one with the sink drained at any block size,
// the one made at compile time for a constant format (fixed_format.h) into a buffer.
#include <gtest/gtest.h>

#include <cfenv>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/fixed_format.h"
#include "platform/format.h"

namespace {

// A sink that collects everything into a string, through a block of `block` bytes.
struct StringSink {
    // The callback finds its object through `owner`, moves the full block into `text` and empties
    // the block for the formatter to go on. The sink holds `this` and a pointer into `bytes`, so
    // the object must stay where it was built: in a copy the callback would still append to the
    // first one.
    explicit StringSink(std::size_t block) : bytes(block) {
        sink = FmtSink{bytes.data(), 0, block, this, [](FmtSink& s) {
                           auto* self = static_cast<StringSink*>(s.owner);
                           self->text.append(s.data, s.length);
                           // Without this reset the same bytes would be appended again at the next
                           // drain or in finish().
                           s.length = 0;
                       }};
    }
    // Takes in what is left in the block, which no drain has collected yet. The length goes back
    // to zero, so a second call returns the same text.
    std::string finish() {
        text.append(sink.data, sink.length);
        sink.length = 0;
        return text;
    }
    // Sized once and not resized afterwards, since sink.data points into it.
    std::vector<char> bytes;
    FmtSink sink{};
    std::string text;
};

// Measures first with no buffer, then prints. Each vsnprintf call uses up the va_list it reads, so
// the measuring works on a copy, and the caller must not read `args` again afterwards.
std::string by_libc(const char* format, std::va_list args) {
    std::va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // One byte more than the text, for the terminator, which the resize below drops: 42 under "%d"
    // measures 2, is printed into 3 bytes and comes back as 2. A negative count from the library
    // gives an empty string.
    std::string out(static_cast<std::size_t>(n < 0 ? 0 : n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<std::size_t>(n < 0 ? 0 : n));
    return out;
}

// Formats with both, through a sink of `block` bytes, and checks they agree.
void expect_same_with(std::size_t block, const char* format, ...) {
    // Stands before va_start, because a failed ASSERT returns at once and would otherwise skip the
    // va_end calls.
    ASSERT_TRUE(fmt_supported(format)) << format;
    std::va_list args;
    va_start(args, format);
    std::va_list copy;
    // Three formatters read the same arguments, and each uses up its list. Both copies are
    // therefore taken before the first of them runs.
    va_copy(copy, args);
    std::va_list again;
    va_copy(again, args);
    StringSink out(block);
    const int n = fmt_format(out.sink, format, args);
    StringSink compiled(block);  // as a constant format is printed, wherever this one lies
    const int m = fmt_format_compiled(compiled.sink, format, again);
    const std::string want = by_libc(format, copy);
    va_end(again);
    va_end(copy);
    va_end(args);
    EXPECT_EQ(out.finish(), want) << format;
    // The count is checked against the whole text, not what remains in the block: drained bytes
    // must be counted too.
    EXPECT_EQ(n, static_cast<int>(want.size())) << format;
    EXPECT_EQ(compiled.finish(), want) << format;
    EXPECT_EQ(m, static_cast<int>(want.size())) << format;
}

// The length alone bounds the text, so no terminator is needed. A length of zero comes out as "",
// which the tests below read as a refusal.
std::string fixed(double value, int precision) {
    char out[fmt_fixed_room];
    const std::size_t n = fmt_fixed(out, value, precision);
    return std::string(out, n);
}

std::string fixed_by_libc(double value, int precision) {
    // Enough for the longest value asked for here: -DBL_MAX at precision 17 takes a sign, 309
    // digits, a point and 17 decimals, 328 bytes and the terminator.
    char out[400];
    std::snprintf(out, sizeof out, "%.*f", precision, value);
    return out;
}

// Copies the representation instead of converting the number, so NaN payloads and subnormals can
// be spelled exactly.
double from_bits(std::uint64_t bits) {
    double d = 0;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// Exact binary ties go to the even digit: at two decimals 0.125 gives 0.12 and 0.375 gives 0.38.
// Others only look like ties: 2.675 is stored a little below and gives 2.67. The large integers
// lie around 2^52, 2^53 and 2^64, where doubles lose their halves and then their odd numbers. The
// bit patterns at the end are two NaNs with payloads, the largest subnormal and the smallest
// normal number.
const double kEdges[] = {0.0,
                         -0.0,
                         0.005,
                         0.015,
                         0.125,
                         0.375,
                         2.5,
                         -2.5,
                         0.5,
                         1.5,
                         -0.001,
                         -0.004999,
                         -0.005,
                         1.005,
                         2.675,
                         999.995,
                         9.995,
                         99999999.995,
                         4503599627370495.5,
                         4503599627370496.5,
                         9007199254740991.0,
                         9007199254740993.0,
                         18446744073709551615.0,
                         18446744073709551616.0,
                         1e15 + 0.5,
                         1e22,
                         1e23,
                         1e300,
                         1e308,
                         -1e308,
                         DBL_MAX,
                         -DBL_MAX,
                         DBL_MIN,
                         DBL_TRUE_MIN,
                         -DBL_TRUE_MIN,
                         DBL_EPSILON,
                         1.0 / 3,
                         2.0 / 3,
                         123456.785,
                         0.045,
                         0.055,
                         std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN(),
                         -std::numeric_limits<double>::quiet_NaN(),
                         from_bits(0x7ff0000000000001ull),
                         from_bits(0xfff8000000000123ull),
                         from_bits(0x000fffffffffffffull),
                         from_bits(0x0010000000000000ull)};

TEST(PlatformFormat, FixedMatchesTheLibraryOnEdgeValues) {
    for (double v : kEdges) {
        // 17 is the last precision fmt_fixed is asked to serve; at 18 it writes nothing, as a
        // later test checks.
        for (int p = 0; p <= 17; ++p) {
            EXPECT_EQ(fixed(v, p), fixed_by_libc(v, p)) << "value bits " << std::hexfloat << v << " precision " << p;
        }
    }
}

TEST(PlatformFormat, FixedMatchesTheLibraryOnRandomValues) {
    // The seed is fixed, so a failure comes back with the same values on the next run.
    std::mt19937_64 gen(2024);
    std::uniform_int_distribution<int> precision(0, 17);
    for (int i = 0; i < 300000; ++i) {
        double v = 0;
        switch (i % 5) {
        case 0: v = from_bits(gen()); break;                                // any bit pattern
        case 1: v = static_cast<double>(gen() % 100000000) / 100.0; break;  // money
        // Eighths up to 1250000 either way. Odd numerators end in .125, .375, .625 or .875, each
        // exactly halfway between two hundredths.
        case 2: v = static_cast<double>(static_cast<std::int64_t>(gen() % 20000001) - 10000000) / 8.0; break;  // ties
        // Shifting by 11 leaves 53 bits, which a double holds exactly; the scaling then puts up to
        // 119 of them, zeros included, behind the point.
        case 3: v = std::ldexp(static_cast<double>(gen() >> 11), -static_cast<int>(gen() % 120)); break;
        // Exponents from -1100 to -1, so the smallest products fall among the subnormals or round
        // to zero.
        default: v = std::ldexp(static_cast<double>(gen() >> 11), static_cast<int>(gen() % 1100) - 1100); break;
        }
        // Even rounds take precision 2, odd ones a random one. As the kinds of value repeat every
        // five rounds, each kind meets both.
        const int p = i % 2 == 0 ? 2 : precision(gen);
        ASSERT_EQ(fixed(v, p), fixed_by_libc(v, p)) << std::hexfloat << v << " precision " << p;
    }
}

TEST(PlatformFormat, OtherRoundingModesAndPrecisionsGoToTheLibrary) {
    EXPECT_EQ(fixed(1.0, 18), "");
    for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
        // The mode outlives the test, so each round ends by restoring the nearest one. A failed
        // ASSERT inside expect_same_with leaves only that helper, and the restoring line is still
        // reached.
        ASSERT_EQ(std::fesetround(mode), 0);
        // fmt_fixed declines even a precision it serves otherwise. The whole formats on the next
        // line must still agree with vsnprintf, which rounds by the current mode.
        EXPECT_EQ(fixed(0.125, 2), "");
        for (double v : kEdges) expect_same_with(64, "[%.2f|%9.1f|%-12.3f]", v, -v, v * 3);
        ASSERT_EQ(std::fesetround(FE_TONEAREST), 0);
    }
    // Precisions above 17 inside a whole format: fmt_fixed declines these, yet fmt_supported
    // accepts the format and the output must match.
    expect_same_with(64, "%.40f %f %30.20f", 1.0 / 3, 2.5, DBL_MIN);
}

TEST(PlatformFormat, TheReportFormatsMatchTheLibrary) {
    std::mt19937_64 gen(7);
    const std::string longer(300, 'v');
    // The null entry is wanted: glibc prints it as (null), and the formatter has to do the same.
    const char* texts[] = {"", "1992-03-03", "Hollis Printing", "tab\there", "line\nbreak", longer.c_str(), nullptr};
    for (int i = 0; i < 20000; ++i) {
        const char* a = texts[gen() % 7];
        const char* b = texts[gen() % 7];
        const int number = static_cast<int>(static_cast<std::int16_t>(gen()));
        const double x = static_cast<double>(gen() % 10000000) / 100.0 * (gen() % 2 != 0 ? 1 : -1);
        // Any bit pattern, so infinities, NaNs and numbers of over 300 digits reach the report's
        // fields, and the sums and products made from them below.
        const double y = from_bits(gen());
        // From 1 to 200 bytes, so the text of 300 never fits into one block.
        const std::size_t block = 1 + gen() % 200;  // drained in the middle of anything
        expect_same_with(block,
                         "RECORD NUMBER  %d \t\tDATE: %s\nINVOICE NUMBER: %s\t\tMODEL NUMBER: %s\nCUSTOMER: "
                         "%s\t\t\tPRICE: %.2f\nQUANTITY: %d\t\t\tEXTENSION: %.2f\nTAX: %.2f\n",
                         number, a, b, a, b, x, number, y, x + y);
        expect_same_with(block,
                         "RECORD NUMBER  %d\tDATE PURCHASED: %s\nCHECK NUMBER: %s\tVENDOR: %44s\nEXPENSE: "
                         "%.2f\t\tEXPENSE TYPE: %s\nCOMMENT: %s",
                         number, a, b, b, x, a, b);
        expect_same_with(block, "TOTAL EXTENSION:  %.2f\tTOTAL TAX:  %.2f\tTOTAL SALES:  %.2f", x, y, x * y);
    }
}

TEST(PlatformFormat, WidthsFlagsAndPrecisionsMatchTheLibrary) {
    for (int v : {0, 7, -7, 32767, -32768, INT_MAX, INT_MIN}) {
        // Six arguments serve six conversions, as %% takes none. INT_MIN is among the values
        // because its magnitude does not fit an int.
        expect_same_with(16, "%d|%i|%1d|%12d|%-12d|%--5i|%%|100%%", v, v, v, v, v, v);
    }
    // Five characters more than the width of 44: a width pads but must not cut.
    const std::string long_text(49, 'L');
    for (const char* s : std::initializer_list<const char*>{"", "a", "abcdef", long_text.c_str(), nullptr}) {
        // The last two precisions are there for the null text: glibc prints (null) only if all six
        // characters fit, so %.6s shows it and %.5s shows nothing.
        expect_same_with(8, "[%s][%44s][%-44s][%.3s][%10.2s][%-7.0s][%.6s][%.5s]", s, s, s, s, s, s, s, s);
    }
    for (double v : kEdges) {
        // The width of 1000 is far above the block of 8, so the padding itself must be drained
        // many times over.
        expect_same_with(8, "[%f][%.0f][%12.2f][%-12.2f][%3.1f][%.17f][%1000.2f]", v, v, v, v, v, v, v);
    }
    expect_same_with(4, "no conversions at all");
    expect_same_with(4, "");
}

// The in-place %.2f against vsnprintf around every edge of its range: powers of two near 2^63,
// ties of hundredths, values that round to zero, subnormals, padded and left-aligned.
TEST(PlatformFormat, TwoDecimalsInPlaceMatchTheLibrary) {
    std::mt19937_64 gen(63);
    for (int i = 0; i < 200000; ++i) {
        double v = 0;
        switch (i % 4) {
        // Up to 53 bits scaled by 2^-120 to 2^19: the results run from values that print as 0.00
        // to some beyond 2^63.
        case 0: v = std::ldexp(static_cast<double>(gen() >> 11), static_cast<int>(gen() % 140) - 120); break;
        case 1: v = static_cast<double>(static_cast<std::int64_t>(gen() % 2000001) - 1000000) / 200.0; break;
        case 2:
            // The doubles next to 2^63 on either side, 2^63 - 1024 and 2^63 + 2048, with both
            // signs.
            v = std::nextafter(std::ldexp(1.0, 63), gen() % 2 != 0 ? 0.0 : 1e300) * (gen() % 2 != 0 ? 1 : -1);
            break;
        default: v = from_bits(gen()); break;
        }
        const std::size_t block = 1 + gen() % 40;
        expect_same_with(block, "%.2f|%9.2f|%-9.2f|%.2f%%", v, v, v, -v);
    }
    for (double v : kEdges) expect_same_with(24, "%.2f %.2f", v, -v);
}

// A constant format is kept after its first use and found by its address; a format in writable
// memory never is.
TEST(PlatformFormat, OnlyConstantFormatsAreKept) {
    static const char kConstant[] = "kept %d %s %.2f";
    expect_same_with(64, kConstant, 1, "a", 0.5);
    EXPECT_TRUE(fmt_is_kept(kConstant));
    EXPECT_TRUE(fmt_is_kept("literal %d"));
    // The same characters as kConstant, but on the stack: what decides is where the format lies,
    // not what it says.
    char writable[32] = "kept %d %s %.2f";
    expect_same_with(64, writable, 2, "b", 1.5);
    EXPECT_FALSE(fmt_is_kept(writable));
    const std::string heap = "on the heap %d";
    EXPECT_FALSE(fmt_is_kept(heap.c_str()));
    EXPECT_TRUE(fmt_is_kept("%x %d"));  // kept, and still left to vsnprintf
    StringSink out(8);
    // This list was never started, so the refusal has to come before any argument is read.
    std::va_list none{};
    EXPECT_EQ(fmt_print(out.sink, "%x %d", none), FMT_UNSUPPORTED);
}

// Formats are kept parsed by their address: one rewritten in place, or too long or too full to
// keep, still comes out right.
TEST(PlatformFormat, FormatsChangedInPlaceOrTooLongToKeep) {
    char format[32] = "a%db%sc";
    expect_same_with(16, format, 5, "x");
    // Same address, other text: a parse found by address alone would still print the first format.
    // This one must give "2.062|    5", the tie in 2.0625 going to the even digit.
    std::strcpy(format, "%.3f|%5d");
    expect_same_with(16, format, 2.0625, 5);
    std::strcpy(format, "%s");
    expect_same_with(16, format, "shorter");
    for (int round = 0; round < 3; ++round) {  // more formats than are kept
        for (int i = 0; i < 20; ++i) {
            // The doubled percent signs survive into the format being made: i = 6 gives
            // "%7d|%.2f", which then prints 222 and 2.0 as "    222|2.00". The widths 1 to 20 make
            // twenty different formats at one address, and later rounds return to each.
            std::snprintf(format, sizeof format, "%%%dd|%%.%df", i + 1, i % 4);
            expect_same_with(16, format, i * 37, i / 3.0);
        }
    }
    // The conversions start only after 300 plain characters, so text, arguments and tail must all
    // survive a format of this length.
    const std::string long_format = std::string(300, '.') + "%d%s%.2f" + std::string(10, '-');
    expect_same_with(64, long_format.c_str(), 1, "two", 3.125);
    expect_same_with(64, "%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                     16, 17, 18, 19, 20);
}

TEST(PlatformFormat, FormatsItDoesNotServeAreLeftToTheLibrary) {
    // Near misses as well as foreign conversions: formats that end inside a conversion, and %%
    // with a flag or width in between.
    for (const char* format : {"%5.2d", "%+d", "% d", "%05d", "%#f", "%ld", "%x",   "%e",  "%g",  "%F",  "%*d",
                               "%1$d",  "%c",  "%u",  "%p",   "%n",  "%",   "abc%", "%-%", "%5%", "%.2", "%lf"}) {
        EXPECT_FALSE(fmt_supported(format)) << format;
    }
    for (const char* format : {"%d", "%s", "%.2f", "%44s", "%%", "%-3.1f", "%.f", "%i", "plain"}) {
        EXPECT_TRUE(fmt_supported(format)) << format;
    }
    EXPECT_FALSE(fmt_supported(nullptr));
    StringSink out(8);
    std::va_list none{};
    EXPECT_EQ(fmt_print(out.sink, "%x", none), FMT_UNSUPPORTED);
    // A refusal leaves the sink untouched, so the caller can hand the whole format to another
    // formatter without printing part of it twice.
    EXPECT_EQ(out.finish(), "");
}

// ---- Formats known at compile time ---------------------------------------------------------------

// The writer the compiler makes for the constant format `f` gives, for these arguments, what
// vsnprintf gives, and so does the run-time formatter. The format must be one it serves.
#define EXPECT_FIXED_SAME(format, ...) expect_fixed_same([] { return format; }, __VA_ARGS__)

// The format comes as a lambda without captures: its type is unique to the literal and calling it
// can be a constant expression, which a const char* parameter would not be. The arguments keep
// their own types up to fixed_format, while snprintf gets them promoted, a short as int and a
// float as double.
template <class F, class... A>
void expect_fixed_same(F f, A... a) {
    char mine[8192];  // room for the most any conversion may take, as the printer's block has
    const int n = plat_detail::fixed_format(f, mine, sizeof mine, a...);
    char theirs[8192];
    const int m = std::snprintf(theirs, sizeof theirs, f(), a...);
    // Checked before `n` serves as a length below.
    ASSERT_NE(n, plat_detail::kFixedUnserved) << f();
    // snprintf returns the length it wanted, so a larger number would mean that `theirs` was cut
    // and the comparison worthless.
    ASSERT_LT(m, static_cast<int>(sizeof theirs));
    EXPECT_EQ(std::string(mine, static_cast<std::size_t>(n)), std::string(theirs, static_cast<std::size_t>(m))) << f();
    expect_same_with(64, f(), a...);
}

TEST(PlatformFixedFormat, TheReportFormatsMatchTheLibrary) {
    std::mt19937_64 gen(11);
    const std::string longer(300, 'v');
    const char* texts[] = {"", "1992-03-03", "Hollis Printing", "tab\there", "line\nbreak", longer.c_str(), nullptr};
    for (int i = 0; i < 20000; ++i) {
        const char* a = texts[gen() % 7];
        const char* b = texts[gen() % 7];
        // Left as a 16-bit integer, so that the compile-time path has to accept a type narrower
        // than int for %d.
        const auto number = static_cast<std::int16_t>(gen());
        const double x = static_cast<double>(gen() % 10000000) / 100.0 * (gen() % 2 != 0 ? 1 : -1);
        const double y = from_bits(gen());
        EXPECT_FIXED_SAME(
            "RECORD NUMBER  %d \t\tDATE: %s\nINVOICE NUMBER: %s\t\tMODEL NUMBER: %s\nCUSTOMER: "
            "%s\t\t\tPRICE: %.2f\nQUANTITY: %d\t\t\tEXTENSION: %.2f\nTAX: %.2f\n",
            number, a, b, a, b, x, number, y, x + y);
        EXPECT_FIXED_SAME(
            "RECORD NUMBER  %d\tDATE PURCHASED: %s\nCHECK NUMBER: %s\tVENDOR: %44s\nEXPENSE: "
            "%.2f\t\tEXPENSE TYPE: %s\nCOMMENT: %s",
            number, a, b, b, x, a, b);
        EXPECT_FIXED_SAME("TOTAL EXTENSION:  %.2f\tTOTAL TAX:  %.2f\tTOTAL SALES:  %.2f", x, y, x * y);
        EXPECT_FIXED_SAME("TOTAL SALE: %.2f", y);
    }
}

TEST(PlatformFixedFormat, WidthsFlagsAndPrecisionsMatchTheLibrary) {
    for (int v : {0, 7, -7, 32767, -32768, INT_MAX, INT_MIN}) {
        EXPECT_FIXED_SAME("%d|%i|%1d|%12d|%-12d|%-5i|%%|100%%", v, v, v, v, v, v);
        // The casts keep the low bytes only: -32768 stays itself as a short and becomes 0 as a
        // char, which prints "-327680".
        EXPECT_FIXED_SAME("%d%d", static_cast<short>(v), static_cast<char>(v));
    }
    const std::string long_text(49, 'L');
    for (const char* s : std::initializer_list<const char*>{"", "a", "abcdef", long_text.c_str(), nullptr}) {
        EXPECT_FIXED_SAME("[%s][%44s][%-44s][%.3s][%10.2s][%-7.0s][%.6s][%.5s]", s, s, s, s, s, s, s, s);
    }
    for (double v : kEdges) {
        EXPECT_FIXED_SAME("[%f][%.0f][%12.2f][%-12.2f][%3.1f][%.17f][%1000.2f][%.f]", v, v, v, v, v, v, v, v);
        EXPECT_FIXED_SAME("%.2f %.2f|%9.2f|%-9.2f|%.2f%%", v, -v, v, v, static_cast<float>(v));
    }
    EXPECT_FIXED_SAME("%%%s%%", "only a string");
}

TEST(PlatformFixedFormat, TwoDecimalsMatchTheLibraryOverTheirRange) {
    std::mt19937_64 gen(64);
    for (int i = 0; i < 200000; ++i) {
        double v = 0;
        switch (i % 4) {
        case 0: v = std::ldexp(static_cast<double>(gen() >> 11), static_cast<int>(gen() % 140) - 120); break;
        case 1: v = static_cast<double>(static_cast<std::int64_t>(gen() % 2000001) - 1000000) / 200.0; break;
        case 2:
            v = std::nextafter(std::ldexp(1.0, 63), gen() % 2 != 0 ? 0.0 : 1e300) * (gen() % 2 != 0 ? 1 : -1);
            break;
        default: v = from_bits(gen()); break;
        }
        // The longest pair is DBL_MAX and its negative: 312 and 313 bytes, one sign and the bar,
        // 627 in all.
        char mine[1024];
        char theirs[1024];
        const int n = plat_detail::fixed_format([] { return "%.2f|%.3f"; }, mine, sizeof mine, v, -v);
        const int m = std::snprintf(theirs, sizeof theirs, "%.2f|%.3f", v, -v);
        ASSERT_GE(n, 0);
        ASSERT_EQ(std::string(mine, static_cast<std::size_t>(n)), std::string(theirs, static_cast<std::size_t>(m)))
            << std::hexfloat << v;
    }
}

// What the compile-time path does not serve it leaves to the run-time formatter, whole: other
// conversions and flags, arguments of other types, too few arguments, a format that is not a
// constant, another rounding mode, a text longer than the room.
TEST(PlatformFixedFormat, WhatItDoesNotServeIsLeftToTheFunction) {
    char out[512];  // room for a %f at its longest
    const auto unserved = plat_detail::kFixedUnserved;
    EXPECT_EQ(plat_detail::fixed_format([] { return "%x"; }, out, sizeof out, 5u), unserved);
    EXPECT_EQ(plat_detail::fixed_format([] { return "%+d"; }, out, sizeof out, 5), unserved);
    EXPECT_EQ(plat_detail::fixed_format([] { return "%05d"; }, out, sizeof out, 5), unserved);
    EXPECT_EQ(plat_detail::fixed_format([] { return "%5.2d"; }, out, sizeof out, 5), unserved);
    EXPECT_EQ(plat_detail::fixed_format([] { return "%ld"; }, out, sizeof out, 5L), unserved);
    EXPECT_EQ(plat_detail::fixed_format([] { return "%*d"; }, out, sizeof out, 5, 5), unserved);
    EXPECT_EQ(plat_detail::fixed_format([] { return "%.18f"; }, out, sizeof out, 0.5), unserved);
    EXPECT_EQ(plat_detail::fixed_format([] { return "abc%"; }, out, sizeof out), unserved);
    EXPECT_EQ(plat_detail::fixed_format([] { return "%-%"; }, out, sizeof out), unserved);
    EXPECT_EQ(plat_detail::fixed_format([] { return "%d"; }, out, sizeof out, 5L), unserved);      // a long
    EXPECT_EQ(plat_detail::fixed_format([] { return "%d"; }, out, sizeof out, 5u), unserved);      // unsigned
    EXPECT_EQ(plat_detail::fixed_format([] { return "%d"; }, out, sizeof out, 0.5), unserved);     // a double
    EXPECT_EQ(plat_detail::fixed_format([] { return "%s"; }, out, sizeof out, 5), unserved);       // not text
    EXPECT_EQ(plat_detail::fixed_format([] { return "%d %d"; }, out, sizeof out, 5), unserved);    // too few
    EXPECT_EQ(plat_detail::fixed_format([] { return "%.2f"; }, out, sizeof out, 0.5L), unserved);  // long double
    const char* runtime = out;
    std::strcpy(out, "%d");
    // Capturing a pointer to writable memory makes the format no constant. Output goes 8 bytes
    // further on, so that it could not overwrite the format it is read from.
    EXPECT_EQ(plat_detail::fixed_format([&] { return runtime; }, out + 8, sizeof out - 8, 5), unserved);
    EXPECT_EQ(plat_detail::fixed_format([] { return "%s"; }, out, 4, "longer"), unserved);  // no room
    // Six characters into exactly six bytes: the room is for the text alone, with none needed for
    // a terminator.
    EXPECT_EQ(plat_detail::fixed_format([] { return "%s"; }, out, 6, "longer"), 6);
    ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
    // The same value and format are served once the nearest mode is back, so it is the mode alone
    // that is refused here.
    EXPECT_EQ(plat_detail::fixed_format([] { return "%.2f"; }, out, sizeof out, 0.125), unserved);
    EXPECT_EQ(plat_detail::fixed_format([] { return "%d"; }, out, sizeof out, 1), 1);  // no %f: served
    ASSERT_EQ(std::fesetround(FE_TONEAREST), 0);
    EXPECT_EQ(plat_detail::fixed_format([] { return "%.2f"; }, out, sizeof out, 0.125), 4);
    // Built from the count, as no terminator is promised. 0.125 is an exact tie and goes to the
    // even 0.12.
    EXPECT_EQ(std::string(out, 4), "0.12");
}

}  // namespace
