// Schema inference. Three clues, in this order:
//   1. The values. Every record's fields are weighed (as far as they can still change the type:
//      see weigh_fast): a numeric field decodes, under the field value
//      encoding, to the same width in every record (1 char, 2 short, 4 long or float, 8 double),
//      and its bytes seldom read as words (zero bytes become escapes, small numbers hold control
//      bytes); a text field varies in length or reads as words throughout. Four bytes are a long,
//      a float or (rarely) text: each reading is priced by how few bits describe the whole column
//      the way real columns are made. A long column is its range of values (in steps of 10, 100,
//      ..., 60, 3600 or 86400 when every value is a multiple); a float column is decimals with a
//      few places (prices, measurements) or a few significant digits. Prices in cents, counts,
//      dates as YYYYMMDD and Unix times are cheap as longs and read as floats that are not
//      numbers, tiny or of many digits; a float's bits read as a long are a wide range of
//      numbers near 2^30. The cheaper reading wins; when it wins by fewer than kGuessBits the
//      type is a guess, and said so with both readings.
//   2. The keys. An index key holds each key field either in the digits of its type (text upper-
//      cased and NUL-ended; numbers as fixed-width digits whose width tells char, short, four
//      bytes and double, and whose mapping of negative values tells a long from a float), as our
//      builder lays keys out, or as the field's stored bytes, as other writers do. The keys of the
//      first records in each index's order are rebuilt from their records under every layout:
//      digits set the field's type; in a table whose keys are digits a field keyed as text is
//      text; stored bytes tell nothing about the type.
//   3. The catalogue: index names, tags and key fields as stored, for every index.
#include "schema/schema_infer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <condition_variable>
#include <mutex>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/bytes.h"
#include "host/files.h"
#include "schema/field_text.h"
#include "schema/findings.h"
#include "schema/index_scan.h"
#include "schema/key_layout.h"
#include "schema/salvage.h"
#include "schema/text.h"
#include "table/format.h"
#include "table/keys.h"

namespace schema {
namespace {

constexpr std::size_t kSamplesPerTag = 256;  // keys of each index rebuilt from their records
constexpr std::size_t kDeletedKept = 10000;  // deleted records weighed when there is no live one
constexpr std::size_t kCutKeyMin = 64;       // a key may end inside a field only when this long
constexpr double kGuessBits = 8;             // a reading this much cheaper than the next is no guess
constexpr double kNoiseBits = 31;            // longs over a range of 2^31 or more are random bits
constexpr double kWhereBits = 16;            // at most this for where a column's range lies: real
                                             // columns lie anywhere from 0 to 2^31
constexpr double kExtremeBits = 50;          // the price of a float below 1e-10 or above 1e13
constexpr int kMinDecimals = -3;             // float columns tried as multiples of 10^-k, k from here
constexpr int kMaxDecimals = 7;              // ... to here
constexpr int kDecimalCounts = kMaxDecimals - kMinDecimals + 1;
constexpr std::int64_t kSteps[] = {10, 100, 1000, 10000, 60, 3600, 86400};  // steps of long columns
constexpr int kStepCount = sizeof kSteps / sizeof kSteps[0];

// ---- Bytes read as text ----------------------------------------------------------------------------

enum class ByteKind { word, punct, high, line, bad };

ByteKind byte_kind(std::uint8_t c) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == ' ') return ByteKind::word;
    if (c == '\t' || c == '\n' || c == '\r') return ByteKind::line;
    if (c < 0x20 || c == 0x7F) return ByteKind::bad;
    if (c >= 0x80) return ByteKind::high;
    return ByteKind::punct;
}

// Bytes above 0x7F in DOS code pages 437 and 850: letters (in words) and box-drawing (in lines).
// The two agree on 0x80-0x9A and 0xA0-0xA5; 850 puts accented capitals and a few letters where
// 437 has box-drawing pieces and Greek letters.
bool letter_437(std::uint8_t c) { return (c >= 0x80 && c <= 0x9A) || (c >= 0xA0 && c <= 0xA5) || c == 0xE1; }
bool letter_850(std::uint8_t c) {
    return (c >= 0x80 && c <= 0x9B) || c == 0x9D || (c >= 0xA0 && c <= 0xA5) || (c >= 0xB5 && c <= 0xB7) ||
           c == 0xC6 || c == 0xC7 || (c >= 0xD0 && c <= 0xD8) || c == 0xDE || (c >= 0xE0 && c <= 0xED && c != 0xE6);
}
bool box_437(std::uint8_t c) { return c >= 0xB0 && c <= 0xDF; }
bool box_850(std::uint8_t c) { return box_437(c) && !letter_850(c) && c != 0xB8 && c != 0xBD && c != 0xBE && c != 0xCF && c != 0xDD; }
bool ascii_letter(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// What the bytes above 0x7F of a field's values say about their code page.
struct CodePageVotes {
    std::uint64_t values = 0;  // values holding such a byte
    std::uint64_t utf8 = 0;    // of them, values that are UTF-8 (which is no DOS code page)
    std::uint64_t only_437 = 0;
    std::uint64_t only_850 = 0;
    std::uint64_t boxes = 0;    // bytes read as box-drawing
    std::uint64_t letters = 0;  // bytes read as letters
};

void vote_code_page(std::string_view raw, CodePageVotes& v) {
    bool any = false;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const auto c = static_cast<std::uint8_t>(raw[i]);
        if (c < 0x80) continue;
        any = true;
        const auto before = i > 0 ? static_cast<std::uint8_t>(raw[i - 1]) : 0;
        const auto after = i + 1 < raw.size() ? static_cast<std::uint8_t>(raw[i + 1]) : 0;
        const bool in_word = ascii_letter(before) || ascii_letter(after);
        if (in_word) {
            ++v.letters;
            if (letter_437(c) && !letter_850(c)) ++v.only_437;
            if (letter_850(c) && !letter_437(c)) ++v.only_850;
        } else if (box_437(c)) {
            ++v.boxes;
            if (!box_850(c)) ++v.only_437;
        }
    }
    if (any) {
        ++v.values;
        if (valid_utf8(raw)) ++v.utf8;
    }
}

// ---- Numbers -----------------------------------------------------------------------------------------

// Significant digits of the shortest decimal form that reads back as `v`.
template <typename T>
int significant_digits(T v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    int digits = 0;
    int pending_zeros = 0;
    bool started = false;
    for (const char* p = buf; p < r.ptr; ++p) {
        if (*p == 'e' || *p == 'E') break;
        if (*p < '0' || *p > '9') continue;
        if (*p == '0') {
            if (started) ++pending_zeros;
            continue;
        }
        started = true;
        digits += pending_zeros + 1;
        pending_zeros = 0;
    }
    return digits;
}

double pow10(int k) {
    static const std::array<double, 31> table = [] {
        std::array<double, 31> t{};
        double x = 1e-15;
        for (double& e : t) {
            e = x;
            x *= 10;
        }
        return t;
    }();
    return table[static_cast<std::size_t>(k + 15)];
}

bool plausible_double(double d) {
    if (d == 0) return true;
    if (!std::isnormal(d)) return false;
    const double a = std::fabs(d);
    if (a < 1e-10 || a > 1e15) return false;
    // Most doubles of real columns are a whole number of hundredths or so: n / 10^k with n below
    // 10^12 that reads back as d has at most 12 significant digits, so the shortest form that
    // reads back has no more. Only the rest are written out.
    for (const double scale : {1.0, 10.0, 100.0, 1000.0, 10000.0}) {  // exact powers of ten
        const double n = std::nearbyint(d * scale);
        if (std::fabs(n) < 1e12 && n / scale == d) return true;
    }
    return significant_digits(d) <= 12;
}

// A float column as multiples of 10^-k: the range of the multiples, while every value is one.
struct DecimalFit {
    bool valid = true;
    bool any = false;
    double lo = 0;
    double hi = 0;
};

// What the values of one field showed.
struct FieldStats {
    std::uint64_t values = 0;
    std::uint64_t empties = 0;
    std::map<std::size_t, std::uint64_t> widths;  // decoded width of values not empty; malformed under SIZE_MAX
    // The stored bytes read as text.
    std::uint64_t not_text = 0;  // values holding a control byte
    std::uint64_t wordless = 0;  // values of which fewer than half the bytes are letters, digits or spaces
    std::uint64_t bytes = 0;
    std::uint64_t word_bytes = 0;
    std::array<bool, 256> seen{};  // the bytes of its values
    CodePageVotes code_page;
    // Four bytes.
    std::uint64_t zero4 = 0;
    std::uint64_t nonzero4 = 0;
    std::uint64_t not_float = 0;  // not a number, infinite or denormal
    std::uint64_t extreme_float = 0;
    std::int64_t long_lo = std::numeric_limits<std::int64_t>::max();
    std::int64_t long_hi = std::numeric_limits<std::int64_t>::min();
    std::uint32_t long_steps = (1u << kStepCount) - 1;  // the steps every value is a multiple of
    std::uint64_t negative_long = 0;
    std::array<DecimalFit, kDecimalCounts> decimals;
    std::array<std::uint64_t, 64> digit_counts{};  // values by their significant digits (float_bits prices them)
    int binade_lo = 1000;
    int binade_hi = -1000;
    bool float_positive = false;
    bool float_negative = false;
    // Eight bytes.
    std::uint64_t not_double = 0;  // not a double of at most 12 significant digits, 1e-10 to 1e15
};

void weigh_text(std::string_view raw, FieldStats& s) {
    std::uint64_t words = 0;
    bool bad = false;
    bool high = false;
    for (char ch : raw) {
        const ByteKind k = byte_kind(static_cast<std::uint8_t>(ch));
        if (k == ByteKind::bad) bad = true;
        if (k == ByteKind::word) ++words;
        if (k == ByteKind::high) high = true;
        s.seen[static_cast<std::uint8_t>(ch)] = true;
    }
    s.bytes += raw.size();
    s.word_bytes += words;
    if (bad) ++s.not_text;
    if (words * 2 < raw.size()) ++s.wordless;
    if (high && !bad) vote_code_page(raw, s.code_page);
}

void weigh_four(const std::uint8_t* b, FieldStats& s) {
    const std::uint32_t u = load_u32(b);
    if (u == 0) {
        ++s.zero4;
        return;
    }
    ++s.nonzero4;
    const std::int64_t v = static_cast<std::int32_t>(u);
    s.long_lo = std::min(s.long_lo, v);
    s.long_hi = std::max(s.long_hi, v);
    if (v < 0) ++s.negative_long;
    for (int i = 0; i < kStepCount; ++i) {
        if ((s.long_steps & (1u << i)) != 0 && v % kSteps[i] != 0) s.long_steps &= ~(1u << i);
    }
    const float f = std::bit_cast<float>(u);
    if (f == 0) return;  // -0: a float's zero, a long's extreme
    if (!std::isnormal(f)) {
        ++s.not_float;
        return;
    }
    const double a = std::fabs(static_cast<double>(f));
    if (a < 1e-10 || a > 1e13) {
        ++s.extreme_float;
        return;
    }
    if (f < 0) s.float_negative = true;
    else s.float_positive = true;
    int e = 0;
    std::frexp(a, &e);
    s.binade_lo = std::min(s.binade_lo, e);
    s.binade_hi = std::max(s.binade_hi, e);
    // A float holds about 7 digits: values that need all of them, or more, are seldom a float
    // column's (prices and measurements have fewer) and often what other bits read as.
    const int digits = significant_digits(f);
    ++s.digit_counts[static_cast<std::size_t>(std::clamp(digits, 0, 63))];
    for (int k = kMinDecimals; k <= kMaxDecimals; ++k) {
        DecimalFit& d = s.decimals[static_cast<std::size_t>(k - kMinDecimals)];
        if (!d.valid) continue;
        const double n = std::nearbyint(static_cast<double>(f) * pow10(k));
        if (std::fabs(n) > 9e15 || static_cast<float>(n / pow10(k)) != f) {
            d.valid = false;
            continue;
        }
        d.lo = d.any ? std::min(d.lo, n) : n;
        d.hi = d.any ? std::max(d.hi, n) : n;
        d.any = true;
    }
}

void weigh(std::string_view raw, FieldStats& s) {
    ++s.values;
    if (raw.empty()) {
        ++s.empties;
        return;
    }
    weigh_text(raw, s);
    std::string bytes;
    if (!decode_value(raw, bytes)) {
        ++s.widths[SIZE_MAX];
        return;
    }
    ++s.widths[bytes.size()];
    const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if (bytes.size() == 4) {
        weigh_four(b, s);
    } else if (bytes.size() == 8 && s.not_double == 0) {  // only whether any is not plausible counts
        const std::uint64_t u =
            static_cast<std::uint64_t>(load_u32(b)) | (static_cast<std::uint64_t>(load_u32(b + 4)) << 32);
        if (!plausible_double(std::bit_cast<double>(u))) ++s.not_double;
    }
}

// What two stretches of a field's values showed, as one: every figure is a count, a bound or a
// set, so the stretches may have been weighed in any order.
void merge(FieldStats& into, const FieldStats& from) {
    into.values += from.values;
    into.empties += from.empties;
    for (const auto& [width, n] : from.widths) into.widths[width] += n;
    into.not_text += from.not_text;
    into.wordless += from.wordless;
    into.bytes += from.bytes;
    into.word_bytes += from.word_bytes;
    for (std::size_t i = 0; i < into.seen.size(); ++i) into.seen[i] = into.seen[i] || from.seen[i];
    into.code_page.values += from.code_page.values;
    into.code_page.utf8 += from.code_page.utf8;
    into.code_page.only_437 += from.code_page.only_437;
    into.code_page.only_850 += from.code_page.only_850;
    into.code_page.boxes += from.code_page.boxes;
    into.code_page.letters += from.code_page.letters;
    into.zero4 += from.zero4;
    into.nonzero4 += from.nonzero4;
    into.not_float += from.not_float;
    into.extreme_float += from.extreme_float;
    into.long_lo = std::min(into.long_lo, from.long_lo);
    into.long_hi = std::max(into.long_hi, from.long_hi);
    into.long_steps &= from.long_steps;
    into.negative_long += from.negative_long;
    for (std::size_t k = 0; k < into.decimals.size(); ++k) {
        DecimalFit& a = into.decimals[k];
        const DecimalFit& b = from.decimals[k];
        a.valid = a.valid && b.valid;
        if (b.any) {
            a.lo = a.any ? std::min(a.lo, b.lo) : b.lo;
            a.hi = a.any ? std::max(a.hi, b.hi) : b.hi;
            a.any = true;
        }
    }
    for (std::size_t d = 0; d < into.digit_counts.size(); ++d) into.digit_counts[d] += from.digit_counts[d];
    into.binade_lo = std::min(into.binade_lo, from.binade_lo);
    into.binade_hi = std::max(into.binade_hi, from.binade_hi);
    into.float_positive = into.float_positive || from.float_positive;
    into.float_negative = into.float_negative || from.float_negative;
    into.not_double += from.not_double;
}

// Bits that describe the four-byte values (zeros aside) as longs: their range in the widest step
// they all keep, and where it lies.
double long_bits(const FieldStats& s) {
    if (s.nonzero4 == 0) return 0;
    std::int64_t step = 1;
    for (int i = 0; i < kStepCount; ++i) {
        if ((s.long_steps & (1u << i)) != 0) step = std::max(step, kSteps[i]);
    }
    const double range = static_cast<double>((s.long_hi - s.long_lo) / step) + 1;
    const double where = static_cast<double>(std::max(std::llabs(s.long_lo), std::llabs(s.long_hi)) / step) + 1;
    return static_cast<double>(s.nonzero4) * std::log2(range) + std::min(std::log2(where), kWhereBits) + 3;
}

// The same as floats: decimals with the fewest places that hold every value, or each value's
// significant digits and binade; infinite when a value is no number.
double float_bits(const FieldStats& s) {
    if (s.not_float > 0) return std::numeric_limits<double>::infinity();
    const std::uint64_t n = s.nonzero4 - s.extreme_float;
    double best = std::numeric_limits<double>::infinity();
    if (n == 0) return kExtremeBits * static_cast<double>(s.extreme_float);
    for (const DecimalFit& d : s.decimals) {
        if (!d.valid || !d.any) continue;
        const double bits = static_cast<double>(n) * std::log2(d.hi - d.lo + 1) +
                            std::min(std::log2(std::max(std::fabs(d.lo), std::fabs(d.hi)) + 1), kWhereBits) + 5;
        best = std::min(best, bits);
    }
    const double sign = s.float_positive && s.float_negative ? 1 : 0;
    // Each value's digits priced: counted by their number, so that the sum does not depend on
    // the order the values were weighed in.
    double digit_bits = 0;
    for (int d = 1; d < static_cast<int>(s.digit_counts.size()); ++d) {
        const std::uint64_t c = s.digit_counts[static_cast<std::size_t>(d)];
        if (c == 0) continue;
        digit_bits += static_cast<double>(c) *
                      (std::log2(9.0) + (d - 1) * std::log2(10.0) + (d >= 8 ? 6 : d == 7 ? 2 : 0));
    }
    const double digits =
        digit_bits + static_cast<double>(n) * (std::log2(s.binade_hi - s.binade_lo + 1.0) + sign) + 8;
    return std::min(best, digits) + kExtremeBits * static_cast<double>(s.extreme_float);
}

// Bits that describe the values as text: each byte one of the bytes the column uses.
double text_bits(const FieldStats& s) {
    const auto kinds = static_cast<double>(std::count(s.seen.begin(), s.seen.end(), true));
    return static_cast<double>(s.bytes) * (std::log2(std::max(kinds, 1.0)) + 1) + 8 * kinds;
}

std::string count_of(std::uint64_t n, std::uint64_t of) { return std::to_string(n) + " of " + std::to_string(of); }

std::string a_type(FieldType t) {
    if (t == FieldType::text) return "text";
    return std::string("a ") + field_type_name(t);
}

// The type of one field from its values, with the other types worth trying against the keys
// (likeliest first), a note when the call was close, and the other reading when it is a guess.
struct Verdict {
    FieldType type = FieldType::text;
    std::vector<FieldType> others;
    std::string note;
    FieldType guess_other = FieldType::text;
    bool guess = false;
    FieldType four = FieldType::long_type;  // the likelier of long and float, for four bytes
    double four_margin = 0;                 // by how many bits
};

void make_guess(Verdict& v, FieldType other, const std::string& why) {
    v.guess = true;
    v.guess_other = other;
    v.note = "a guess: " + why + ": taken as " + a_type(v.type) + ", it could be " + a_type(other);
}

Verdict judge(const FieldStats& s) {
    Verdict v;
    if (s.values == 0) {
        v.note = "no record holds this field: taken as text";
        return v;
    }
    if (s.empties > 0 || s.widths.size() != 1 || s.widths.begin()->first == SIZE_MAX) return v;  // lengths vary
    const std::size_t width = s.widths.begin()->first;
    FieldType numeric;
    switch (width) {
    case 1: numeric = FieldType::char_type; break;
    case 2: numeric = FieldType::short_type; break;
    case 4: numeric = FieldType::long_type; break;
    case 8: numeric = FieldType::double_type; break;
    default: return v;  // no numeric type has this width
    }
    const bool text_possible = s.not_text == 0;
    const bool words = text_possible && s.wordless == 0 && s.word_bytes * 4 >= s.bytes * 3;
    const std::string each = "every value is " + std::to_string(width) + (width == 1 ? " byte" : " bytes");
    if (width == 4) {
        if (s.nonzero4 == 0) {
            v.type = FieldType::long_type;
            v.others = {FieldType::float_type};
            v.note = "every value is 0, which reads as a long and as a float: taken as a long";
            v.four_margin = std::numeric_limits<double>::infinity();  // and dumps alike
            return v;
        }
        const double as_long = long_bits(s);
        const double as_float = float_bits(s);
        v.four = as_float < as_long ? FieldType::float_type : FieldType::long_type;
        const FieldType other_four = v.four == FieldType::float_type ? FieldType::long_type : FieldType::float_type;
        v.four_margin = std::fabs(as_long - as_float);
        if (std::isnan(v.four_margin)) v.four_margin = std::numeric_limits<double>::infinity();
        const double as_number = std::min(as_long, as_float);
        const double as_text = text_possible ? text_bits(s) : std::numeric_limits<double>::infinity();
        const std::uint64_t filled = s.values - s.empties;
        if (text_possible && filled < 3 && (words || s.code_page.values == 0 || as_text < as_number + kGuessBits)) {
            // One or two values tell too little between text and a number.
            v.type = words || as_text < as_number ? FieldType::text : v.four;
            v.others = {v.type == FieldType::text ? v.four : FieldType::text, other_four};
            make_guess(v, v.others.front(), each + " and reads as text and as numbers, in too few records to tell");
            return v;
        }
        if (words || as_text + kGuessBits <= as_number) {
            v.others = {v.four, other_four};
            v.note = each + " and reads as text: taken as text (as a number it would be " + a_type(v.four) + ")";
            return v;
        }
        if (as_text < as_number + kGuessBits) {
            v.type = as_text < as_number ? FieldType::text : v.four;
            v.others = {v.type == FieldType::text ? v.four : FieldType::text, other_four};
            make_guess(v, v.others.front(), each + " and reads as text and as numbers");
            return v;
        }
        v.type = v.four;
        v.others = {other_four, FieldType::text};
        if (v.four_margin < kGuessBits) {
            make_guess(v, other_four,
                       each + ", whose values read as " + a_type(v.type) + " and as " + a_type(other_four) +
                           " column alike");
        } else if (v.four == FieldType::long_type &&
                   static_cast<double>(s.long_hi - s.long_lo) >= std::exp2(kNoiseBits)) {
            make_guess(v, other_four, each + ", whose values look like random bits as longs and as floats");
        }
        return v;
    }
    if (!text_possible) {
        v.type = numeric;
        v.others = {FieldType::text};
        return v;
    }
    if (width == 8 && s.not_double == 0) {
        v.type = numeric;
        v.others = {FieldType::text};
        if (words) v.note = each + " and reads as text, but every value is a plausible double: taken as a double";
        return v;
    }
    if (words || width == 8) {
        v.others = {numeric};
        v.note = each + " and reads as text: taken as text (it could be " + a_type(numeric) + ")";
        if (!words) make_guess(v, numeric, each + " and reads as text");
        return v;
    }
    // Text with control bytes aside, but more signs than letters: either.
    v.type = s.word_bytes * 2 >= s.bytes ? FieldType::text : numeric;
    v.others = {v.type == FieldType::text ? numeric : FieldType::text};
    make_guess(v, v.others.front(), each + " and its bytes read as signs, not words");
    return v;
}

// One record held for the key test: its fields.
struct HeldRecord {
    std::string body;
    std::vector<std::string_view> fields;
};

class Inference {
public:
    Inference(const TableFiles& files, InferredSchema& out, const DataHeader* header)
        : files_(files), out_(out), given_header_(header) {}

    void read_whole() { full_read_ = true; }

    std::string run() {
        out_ = InferredSchema{};
        if (std::string m = data_.open_shared(files_.data_path, files_.directory); !m.empty()) return m;
        if (given_header_ != nullptr) {
            header_ = *given_header_;
        } else if (std::string m = read_data_header(data_, header_); !m.empty()) {
            return files_.data_path + ": " + m;
        }
        scan_index_file();
        const std::vector<std::string> index_notes = out_.notes;
        const std::size_t n = header_.names.size();
        modes_.assign(n, Mode::full);
        text_only_.assign(n, false);
        std::vector<bool> full_only(n, false);  // fields never left at their widths alone
        std::vector<Verdict> verdicts;
        for (;;) {
            out_.notes = index_notes;
            out_.schema.fields.clear();
            const bool fast = !full_read_ && weigh_fast(full_only);
            if (!fast) {
                text_only_.assign(n, false);
                weigh_records();
            }
            verdicts.clear();
            for (std::size_t i = 0; i < stats_.size(); ++i) {
                verdicts.push_back(text_only_[i] ? Verdict{} : judge(stats_[i]));
            }
            for (std::size_t i = 0; i < n; ++i) out_.schema.fields.push_back({header_.names[i], verdicts[i].type});
            out_.field_notes.assign(verdicts.size(), std::string());
            for (std::size_t i = 0; i < verdicts.size(); ++i) out_.field_notes[i] = verdicts[i].note;
            test_against_keys(verdicts);
            // A field whose values were checked for their width alone, and that the keys show to
            // be text, needs what its values say of their code page: read again, weighed whole.
            bool again = false;
            for (std::size_t i = 0; fast && i < n; ++i) {
                if (modes_[i] == Mode::width && out_.schema.fields[i].type == FieldType::text && !full_only[i]) {
                    full_only[i] = true;
                    again = true;
                }
            }
            if (!again) break;
        }
        out_.guesses.assign(verdicts.size(), std::string());
        for (std::size_t i = 0; i < verdicts.size(); ++i) {
            if (verdicts[i].guess) out_.guesses[i] = a_type(verdicts[i].guess_other);
        }
        add_indexes();
        note_code_page();
        return "";
    }

private:
    void scan_index_file() {
        if (!files_.index_exists) {
            out_.notes.push_back("there is no index file: no indexes, and no keys to check the types against");
            return;
        }
        ReadOnlyFile f;
        if (std::string m = f.open(files_.index_path); !m.empty()) {
            out_.notes.push_back(m + ": no indexes");
            return;
        }
        FindingLog quiet(nullptr, 1);
        index_.samples_per_tag = kSamplesPerTag;
        index_.keep_keys = false;  // kept only when the data file turns out to need them
        // The pages the catalogue and the samples lie on first; the whole file when they are not
        // a sound tree's or hold anything amiss, so that damage they show is said as a whole
        // scan says it.
        index_.bounded = !full_read_;
        scan_index(f, quiet, index_);
        if (index_.bounded && (!index_.bounded_whole || quiet.total() > 0)) {
            quiet = FindingLog(nullptr, 1);
            index_.bounded = false;
            scan_index(f, quiet, index_);
        }
        if (!index_.readable) {
            out_.notes.push_back(files_.index_path + ": the index file cannot be read: no indexes");
        } else if (quiet.total() > 0) {
            out_.notes.push_back(files_.index_path +
                                 ": the index file is damaged (tbltool check tells where): the "
                                 "indexes are those of the catalogue entries that could be read");
        }
        if (index_.catalog.empty() && !index_.chain_catalog.empty()) {
            index_.catalog = index_.chain_catalog;
            out_.notes.push_back(files_.index_path +
                                 ": the tree cannot be walked from its root: the indexes are "
                                 "those of the catalogue entries on its chain of leaves");
        }
        for (const auto& samples : index_.samples) {
            for (const SampleKey& k : samples) wanted_.emplace(k.position, HeldRecord{});
        }
    }

    void weigh_record(const StoredRecord& r) {
        const SplitFields s = split_fields(r.body);
        for (std::size_t i = 0; i < s.fields.size() && i < stats_.size(); ++i) {
            if (i + 1 == s.fields.size() && !s.terminated) break;  // a field cut short
            weigh(s.fields[i], stats_[i]);
        }
        ++out_.records;
        auto it = wanted_.find(r.position);
        if (it != wanted_.end() && r.length > 0) {
            it->second.body = r.body;
            it->second.fields = split_fields(it->second.body).fields;
        }
    }

    // ---- The pass for a sound data file ---------------------------------------------------------------
    //
    // What a field's values have shown so far decides how much of the next values must be looked
    // at. A field is weighed whole (`full`) until its values prove one of two things that no
    // further value can undo. Text by its lengths (`text`): an empty value, two decoded widths, a
    // value that does not decode, or one width no numeric type has; the verdict is then text
    // whatever follows, and of the later values only what their bytes above 0x7F say of the code
    // page still counts. A number that cannot be text (`width`): one, two or eight bytes in every
    // value so far and a control byte in one of them; the verdict stays that number as long as
    // every later value decodes to the same width, which is all that is checked of them. A value
    // of another width makes the field text after all, and since the code page bytes of the
    // values passed over then count, the pass is made again with that field taken as text from
    // the first record. Four bytes are weighed whole throughout (long, float and text are priced
    // over every value). After the first few thousand records the rest is counted on threads
    // (weigh_settled).

    enum class Mode : std::uint8_t { full, text, width };

    // The bits of the NULs and of the bytes above 0x7F among the `n` (at most 16) bytes at
    // `b + at` of a body of `length` bytes, bit i for byte at + i.
    static void byte_bits(const std::uint8_t* b, std::size_t length, std::size_t at, std::size_t n,
                          std::uint32_t& nuls, std::uint32_t& highs) {
#if defined(__SSE2__)
        if (length >= 16) {
            // A run shorter than 16 at the end is read as the last 16 bytes, the bits shifted down.
            const std::size_t from = n == 16 ? at : length - 16;
            const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + from));
            nuls = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_setzero_si128()))) >> (16 - n);
            highs = static_cast<std::uint32_t>(_mm_movemask_epi8(chunk)) >> (16 - n);
            return;
        }
#endif
        nuls = 0;
        highs = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (b[at + i] == 0) nuls |= std::uint32_t{1} << i;
            if (b[at + i] >= 0x80) highs |= std::uint32_t{1} << i;
        }
    }

    // The fields of a body that holds exactly `count` NULs, its last byte one of them (the
    // salvage's test of a sound record): `ends` gets the NULs' offsets, `high` whether each field
    // holds a byte above 0x7F. False for any other body.
    static bool split_exact(const std::uint8_t* b, std::size_t length, std::size_t count, std::uint32_t* ends,
                            std::uint8_t* high) {
        if (length == 0 || b[length - 1] != 0) return false;
        std::size_t found = 0;
        bool open_high = false;  // the field not yet ended holds such a byte in a run before
        for (std::size_t at = 0; at < length; at += 16) {
            const std::size_t n = std::min<std::size_t>(16, length - at);
            std::uint32_t nuls;
            std::uint32_t highs;
            byte_bits(b, length, at, n, nuls, highs);
            std::uint32_t from = 0;  // where the open field begins in this run
            while (nuls != 0) {
                if (found == count) return false;
                const auto j = static_cast<std::uint32_t>(std::countr_zero(nuls));
                nuls &= nuls - 1;
                const std::uint32_t inside = ((std::uint32_t{1} << j) - 1) & ~((std::uint32_t{1} << from) - 1);
                high[found] = open_high || (highs & inside) != 0;
                ends[found++] = static_cast<std::uint32_t>(at + j);
                open_high = false;
                from = j + 1;
            }
            if (from < 32) open_high = open_high || (highs >> from) != 0;
        }
        return found == count;
    }

    // Whether `raw` decodes to exactly `width` bytes (an empty value does not).
    // (The lengths decode_value gives, counted without the bytes.)
    static bool decodes_to(std::string_view raw, std::size_t width, bool high) {
        if (raw.empty()) return false;
        if (raw.size() == width) {
            if (!high) return true;  // no byte 0x80, so no escape
            if (width == 8) {
                std::uint64_t w;
                std::memcpy(&w, raw.data(), 8);
                w ^= 0x8080808080808080ull;  // a byte 0x80 becomes 0
                constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
                if ((~(((w & low7) + low7) | w | low7)) == 0) return true;
            } else if (!std::memchr(raw.data(), 0x80, raw.size())) {
                return true;
            }
        }
        std::size_t length = 0;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (static_cast<std::uint8_t>(raw[i]) != 0x80) {
                ++length;
                continue;
            }
            if (i + 1 >= raw.size()) return false;  // an escape cut short: no value
            const auto n = static_cast<std::uint8_t>(raw[++i]);
            length += n == 0x80 ? 1 : n;
            if (length > width) return false;
        }
        return length == width;
    }

    // After a value weighed whole: whether the field's values have settled its mode.
    static Mode settled_mode(const FieldStats& s) {
        if (s.empties > 0 || s.widths.size() != 1) return Mode::text;
        const std::size_t w = s.widths.begin()->first;
        if (w != 1 && w != 2 && w != 4 && w != 8) return Mode::text;  // SIZE_MAX too: a value that does not decode
        if (w != 4 && s.not_text > 0) return Mode::width;
        return Mode::full;
    }

    // The bytes above 0x7F of a value of a field known to be text: what weigh_text counts of them.
    static void vote_text(std::string_view raw, FieldStats& s) {
        for (char ch : raw) {
            if (byte_kind(static_cast<std::uint8_t>(ch)) == ByteKind::bad) return;
        }
        vote_code_page(raw, s.code_page);
    }

    // Weighs every live record of a data file that the walk of length words reads from end to
    // end with every record, deleted ones too, holding the header's number of fields: what the
    // salvage walk gives for such a file, so the stats are the same. False for any other file (a
    // damaged one, one whose records are all deleted, a read error): then the salvage walk.
    // `full_only`: fields weighed whole throughout.
    bool weigh_fast(const std::vector<bool>& full_only) {
        const std::size_t count = header_.names.size();
        const std::uint64_t size = data_.size();
        constexpr std::size_t kPass = std::size_t{1} << 20;  // well over a record's greatest span
        std::vector<std::uint8_t> buffer(kPass);
        std::vector<std::uint32_t> ends(count);
        std::vector<std::uint8_t> high(count);
        std::vector<bool> text_only(count, false);
        for (;;) {
            stats_.assign(count, FieldStats{});
            std::size_t unsettled = 0;  // fields weighed whole
            for (std::size_t i = 0; i < count; ++i) {
                modes_[i] = text_only[i] ? Mode::text : Mode::full;
                if (modes_[i] == Mode::full) ++unsettled;
            }
            for (auto& held : wanted_) held.second = HeldRecord{};
            auto wanted = wanted_.begin();
            out_.records = 0;
            bool fell = false;  // a field left at its width showed another after all
            std::uint64_t base = header_.first_pos;
            std::size_t have = 0;
            std::uint64_t pos = header_.first_pos;
            while (pos < size) {
                if ((unsettled == 0 || out_.records >= kAloneRecords) && size - pos > 2 * kSettledChunk) {
                    // The rest on threads, run by run.
                    std::vector<std::uint8_t> fell_now(count, 0);
                    if (!weigh_settled(pos, fell_now)) return false;
                    for (std::size_t i = 0; i < count; ++i) {
                        if (fell_now[i] != 0) {
                            text_only[i] = true;
                            fell = true;
                        }
                    }
                    break;
                }
                if (pos > 0xFFFFFFFFu - 2) return false;
                if (pos + 2 > base + have) {
                    base = pos;
                    const long long got = data_.read(base, buffer.data(), buffer.size());
                    if (got < 2) return false;
                    have = static_cast<std::size_t>(got);
                }
                const std::int16_t word = table_format::length_word(buffer.data() + (pos - base));
                if (word == 0) return false;
                const std::uint32_t span = table_format::record_bytes(word);
                if (pos + span > size) return false;
                if (pos + span > base + have) {
                    base = pos;
                    const long long got = data_.read(base, buffer.data(), buffer.size());
                    if (got < 0 || static_cast<std::uint64_t>(got) < span) return false;
                    have = static_cast<std::size_t>(got);
                }
                const std::uint8_t* body = buffer.data() + (pos - base) + 2;
                const std::size_t length = span - 2;
                if (!split_exact(body, length, count, ends.data(), high.data())) return false;
                if (table_format::is_deleted(word)) {
                    pos += span;
                    continue;
                }
                ++out_.records;
                std::uint32_t start = 0;
                for (std::size_t i = 0; i < count; ++i) {
                    const std::string_view raw(reinterpret_cast<const char*>(body) + start, ends[i] - start);
                    start = ends[i] + 1;
                    FieldStats& st = stats_[i];
                    switch (modes_[i]) {
                    case Mode::text:
                        if (high[i] != 0) vote_text(raw, st);
                        break;
                    case Mode::width:
                        if (!decodes_to(raw, st.widths.begin()->first, high[i] != 0)) {
                            text_only[i] = true;
                            modes_[i] = Mode::text;
                            fell = true;
                        }
                        break;
                    case Mode::full:
                        weigh(raw, st);
                        modes_[i] = settled_mode(st);
                        if (modes_[i] == Mode::width && full_only[i]) modes_[i] = Mode::full;
                        if (modes_[i] != Mode::full) --unsettled;
                        break;
                    }
                }
                while (wanted != wanted_.end() && wanted->first < pos) ++wanted;
                if (wanted != wanted_.end() && wanted->first == pos) {
                    wanted->second.body.assign(reinterpret_cast<const char*>(body), length);
                    wanted->second.fields = split_fields(wanted->second.body).fields;
                }
                pos += span;
            }
            if (out_.records == 0) return false;
            if (!fell) break;
        }
        text_only_ = text_only;
        return true;
    }

    // ---- The rest, on threads --------------------------------------------------------------------------
    //
    // Once every field is settled, or a few thousand records have been weighed, what a record
    // adds no longer depends on the records before it: a count of records, code page votes
    // (counts), whether a value leaves its width, and for a field still weighed whole its stats,
    // whose figures are all counts, bounds and sets (merge). Such a field is then weighed whole
    // to the end. The caller's thread reads the rest of the file a run at a time and follows the
    // length words through it (taking the records the sample keys name); the runs' records are
    // split and counted on worker threads, each into a share of its own, merged at the end. Only
    // the caller's thread reads the file. A thread that cannot start leaves its work to the
    // others, or all of it to the caller.

    static constexpr std::size_t kSettledChunk = std::size_t{256} << 10;  // well over a record's greatest span
    static constexpr unsigned kSettledThreads = 3;
    // Records weighed on the caller's thread before the rest goes to threads with fields still
    // weighed whole (those are then weighed whole to the end).
    static constexpr std::uint64_t kAloneRecords = 4096;

    struct Share {
        // Per field, each thread's own copy: its mode, and its width where it is left at one.
        std::vector<Mode> modes;
        std::vector<std::size_t> widths;
        std::vector<FieldStats> stats;    // per field: what its values add (votes only, for text)
        std::vector<std::uint8_t> fell;   // per field: a value of another width
        std::uint64_t records = 0;
        bool unsound = false;  // a body that does not hold the fields, or no memory
    };

    // The whole records at the start of `run` (`n` bytes), their length words already checked.
    void count_records(const std::uint8_t* run, std::size_t n, Share& out, std::vector<std::uint32_t>& ends,
                       std::vector<std::uint8_t>& high) const {
        try {
            count_run(run, n, out, ends, high);
        } catch (...) {
            out.unsound = true;  // (a value weighed whole found no memory): the caller reads it all again
        }
    }

    void count_run(const std::uint8_t* run, std::size_t n, Share& out, std::vector<std::uint32_t>& ends,
                   std::vector<std::uint8_t>& high) const {
        const std::size_t count = header_.names.size();
        std::uint64_t records = 0;  // added to the share at the end: shares lie side by side
        for (std::size_t q = 0; q < n;) {
            const std::int16_t word = table_format::length_word(run + q);
            const std::uint32_t span = table_format::record_bytes(word);
            const std::uint8_t* body = run + q + 2;
            q += span;
            if (!split_exact(body, span - 2, count, ends.data(), high.data())) {
                out.unsound = true;
                break;
            }
            if (table_format::is_deleted(word)) continue;
            ++records;
            std::uint32_t start = 0;
            for (std::size_t i = 0; i < count; ++i) {
                const std::string_view raw(reinterpret_cast<const char*>(body) + start, ends[i] - start);
                start = ends[i] + 1;
                const Mode mode = out.modes[i];
                if (mode == Mode::text) {
                    if (high[i] != 0) vote_text(raw, out.stats[i]);
                } else if (mode == Mode::full) {
                    weigh(raw, out.stats[i]);
                } else if (out.fell[i] == 0 && !decodes_to(raw, out.widths[i], high[i] != 0)) {
                    out.fell[i] = 1;
                }
            }
        }
        out.records += records;
    }

    bool weigh_settled(std::uint64_t pos, std::vector<std::uint8_t>& fell) {
        const std::size_t count = header_.names.size();
        const std::uint64_t size = data_.size();
        const unsigned cores = std::thread::hardware_concurrency();
        const unsigned workers = cores <= 1 ? 0 : std::min(kSettledThreads, cores - 1);
        const std::size_t slots = 2 * std::max(workers, 1u);

        std::vector<std::vector<std::uint8_t>> buffers(slots, std::vector<std::uint8_t>(kSettledChunk));
        std::vector<std::size_t> lengths(slots, 0);
        std::vector<Share> shares(workers + 1);
        for (Share& sh : shares) {
            sh.modes.assign(count + 128, Mode::text);
            sh.widths.assign(count + 16, 0);
            for (std::size_t i = 0; i < count; ++i) {
                sh.modes[i] = modes_[i];
                if (modes_[i] == Mode::width) sh.widths[i] = stats_[i].widths.begin()->first;
            }
            sh.stats.assign(count + 1, FieldStats{});
            sh.fell.assign(count + 128, 0);
        }
        std::mutex lock;
        std::condition_variable changed;
        std::vector<std::size_t> ready;  // runs to count
        std::vector<std::size_t> free_slots;
        for (std::size_t i = 0; i < slots; ++i) free_slots.push_back(i);
        bool finished = false;
        // Each thread's room for the fields of a record, made before it starts: it allocates
        // nothing. Made longer than it needs, so that no two threads write one cache line.
        constexpr std::size_t kApart = 128;
        std::vector<std::vector<std::uint32_t>> thread_ends(workers + 1, std::vector<std::uint32_t>(count + kApart));
        std::vector<std::vector<std::uint8_t>> thread_high(workers + 1, std::vector<std::uint8_t>(count + kApart));
        const auto work = [&](std::size_t t) {
            Share& share = shares[t];
            std::vector<std::uint32_t>& ends = thread_ends[t];
            std::vector<std::uint8_t>& high = thread_high[t];
            for (;;) {
                std::size_t slot;
                {
                    std::unique_lock<std::mutex> hold(lock);
                    changed.wait(hold, [&] { return !ready.empty() || finished; });
                    if (ready.empty()) return;
                    slot = ready.back();
                    ready.pop_back();
                }
                count_records(buffers[slot].data(), lengths[slot], share, ends, high);
                {
                    std::lock_guard<std::mutex> hold(lock);
                    free_slots.push_back(slot);
                }
                changed.notify_all();
            }
        };
        std::vector<std::thread> threads;
        // However this call ends, the threads are told and joined.
        struct Joiner {
            std::vector<std::thread>& threads;
            std::mutex& lock;
            std::condition_variable& changed;
            bool& finished;
            ~Joiner() {
                {
                    std::lock_guard<std::mutex> hold(lock);
                    finished = true;
                }
                changed.notify_all();
                for (std::thread& t : threads) t.join();
                threads.clear();
            }
        } joiner{threads, lock, changed, finished};
        threads.reserve(workers);
        for (std::size_t t = 0; t < workers; ++t) {
            try {
                threads.emplace_back(work, t);
            } catch (...) {
                break;  // the threads that did start, or the caller, take the work
            }
        }
        std::vector<std::uint32_t>& ends = thread_ends.back();
        std::vector<std::uint8_t>& high = thread_high.back();
        auto wanted = wanted_.lower_bound(static_cast<std::uint32_t>(pos));
        bool sound = true;
        while (pos < size && sound) {
            std::size_t slot;
            {
                std::unique_lock<std::mutex> hold(lock);
                changed.wait(hold, [&] { return !free_slots.empty(); });
                slot = free_slots.back();
                free_slots.pop_back();
            }
            std::uint8_t* run = buffers[slot].data();
            const long long got = data_.read(pos, run, kSettledChunk);
            std::size_t q = 0;
            while (got >= 0 && q + 2 <= static_cast<std::size_t>(got)) {
                const std::uint64_t at = pos + q;
                const std::int16_t word = table_format::length_word(run + q);
                const std::uint32_t span = table_format::record_bytes(word);
                if (at > 0xFFFFFFFFu - 2 || word == 0 || at + span > size) {
                    sound = false;
                    break;
                }
                if (q + span > static_cast<std::size_t>(got)) break;
                while (wanted != wanted_.end() && wanted->first < at) ++wanted;
                if (wanted != wanted_.end() && wanted->first == at && !table_format::is_deleted(word)) {
                    wanted->second.body.assign(reinterpret_cast<const char*>(run + q + 2), span - 2);
                    wanted->second.fields = split_fields(wanted->second.body).fields;
                }
                q += span;
            }
            if (got < 0 || q == 0) sound = false;  // a read error, or a record cut short at the end
            lengths[slot] = sound ? q : 0;
            pos += q;
            if (threads.empty()) {
                count_records(run, lengths[slot], shares.back(), ends, high);
                free_slots.push_back(slot);
                continue;
            }
            {
                std::lock_guard<std::mutex> hold(lock);
                ready.push_back(slot);
            }
            changed.notify_all();
        }
        {
            std::lock_guard<std::mutex> hold(lock);
            finished = true;
        }
        changed.notify_all();
        for (std::thread& t : threads) t.join();
        threads.clear();
        for (const Share& sh : shares) {
            sound = sound && !sh.unsound;
            out_.records += sh.records;
            for (std::size_t i = 0; i < count; ++i) {
                merge(stats_[i], sh.stats[i]);
                fell[i] = static_cast<std::uint8_t>(fell[i] | sh.fell[i]);
            }
        }
        return sound;
    }

    // Every record that can be read, damaged stretches passed over as the salvage does it; the
    // record positions of the keys are read from the index file only when the data file is
    // damaged, for the salvage to pick up from.
    void weigh_records() {
        Salvage found;
        StoredRecord r;
        std::vector<SalvagedRecord> deleted;
        const auto walk = [&](const std::vector<std::uint32_t>& keys) {
            stats_.assign(header_.names.size(), FieldStats{});
            out_.records = 0;
            deleted.clear();
            for (auto& held : wanted_) held.second = HeldRecord{};
            found = Salvage{};
            salvage_records(data_, header_, keys, found, [&](const SalvagedRecord& s) {
                if (s.deleted) {
                    if (out_.records == 0 && deleted.size() < kDeletedKept) deleted.push_back(s);
                } else if (read_salvaged(data_, s, r).empty()) {
                    weigh_record(r);
                }
                return std::string();
            });
        };
        // One walk for a sound data file; a damaged one is walked again with the positions its
        // keys name, for the salvage to pick up from.
        walk({});
        if (!found.stretches.empty() && index_.readable) {
            ReadOnlyFile f;
            IndexScan positions;
            FindingLog quiet(nullptr, 1);
            if (f.open(files_.index_path).empty()) scan_index(f, quiet, positions);
            const std::vector<std::uint32_t> keys = key_positions(positions);
            if (!keys.empty()) walk(keys);
        }
        if (!found.stretches.empty()) {
            const DamagedStretch& d = found.stretches.front();
            const std::size_t more = found.stretches.size() - 1;
            out_.notes.push_back(
                files_.data_path + ": offset " + std::to_string(d.start) + ": " + d.why +
                (more == 0 ? std::string() : " (and " + std::to_string(more) + " more damaged places)") +
                ": the types come from the records that could be read");
        }
        // A table whose records are all deleted still tells its types by their bodies.
        if (out_.records == 0 && !deleted.empty()) {
            for (const SalvagedRecord& s : deleted) {
                if (!read_salvaged(data_, s, r).empty()) continue;
                r.length = 0;
                weigh_record(r);
            }
            out_.notes.push_back("every record is deleted: the types come from deleted records");
        }
    }

    // Which layouts rebuild key field `k` onwards of `key` from record `r` (`numbers`: the key
    // fields), from byte `at`: true when some layout of every field rebuilds the whole key (or a
    // key cut short at its end); the layouts of the rebuilt keys are added to `masks`.
    bool rebuild(const std::vector<int>& numbers, std::size_t k, std::size_t at, const std::vector<std::uint8_t>& key,
                 bool bytewise, const HeldRecord& r, std::vector<std::uint8_t>& masks) const {
        if (k == numbers.size()) return at == key.size();
        const auto n = static_cast<std::size_t>(numbers[k]);
        const char* stored = n < r.fields.size() ? r.fields[n].data() : "";
        std::uint8_t built[300];
        bool any = false;
        for (int l = 0; l < TBL_KEY_LAYOUT_COUNT; ++l) {
            const int got = tbl_key_field(static_cast<TblKeyLayout>(l), stored, built, sizeof built);
            if (got < 0) continue;
            const auto m = static_cast<std::size_t>(got);
            const std::size_t have = std::min(m, key.size() - at);
            bool same = true;
            for (std::size_t i = 0; i < have && same; ++i) {
                const std::uint8_t a = key[at + i];
                const std::uint8_t b = built[i];
                same = bytewise ? a == b : fold_byte(a) == fold_byte(b);
            }
            if (!same) continue;
            bool whole;
            if (have < m || at + m == key.size()) {
                // The key ends in or right after this field: whole, or cut where a long key is cut.
                whole = (have == m && k + 1 == numbers.size()) || key.size() >= kCutKeyMin;
            } else {
                whole = rebuild(numbers, k + 1, at + m, key, bytewise, r, masks);
            }
            if (whole) {
                masks[k] |= static_cast<std::uint8_t>(1u << l);
                any = true;
            }
        }
        return any;
    }

    // What the keys of each index say about its key fields' types.
    void test_against_keys(std::vector<Verdict>& verdicts) {
        if (!index_.readable) return;
        struct Fit {
            const CatalogEntry* entry;
            std::vector<int> numbers;
            std::vector<std::array<std::uint64_t, TBL_KEY_LAYOUT_COUNT>> counts;  // per key field
            std::uint64_t tried = 0;
            bool digits = false;  // some field's keys are in the digits of a number
            bool stored = false;  // some number's keys are its stored bytes
        };
        std::vector<Fit> fits;
        for (const CatalogEntry& e : index_.catalog) {
            if (e.tag == 0 || e.tag < -128 || e.tag > 127) continue;
            Fit fit{&e, {}, {}, 0, false, false};
            for (const std::string& f : e.fields) {
                const int n = field_number(f);
                if (n < 0) break;
                fit.numbers.push_back(n);
            }
            if (fit.numbers.size() != e.fields.size() || fit.numbers.empty()) continue;
            fit.counts.assign(fit.numbers.size(), {});
            const std::uint8_t tag = tag_byte(e.tag);
            const bool bytewise = tag == 0xFE || tag == 0xFF;
            std::vector<std::uint8_t> masks(fit.numbers.size());
            for (const SampleKey& s : index_.samples[tag]) {
                auto it = wanted_.find(s.position);
                if (it == wanted_.end() || it->second.fields.empty() || s.key.empty()) continue;
                ++fit.tried;
                std::fill(masks.begin(), masks.end(), 0);
                if (!rebuild(fit.numbers, 0, 1, s.key, bytewise, it->second, masks)) continue;
                for (std::size_t k = 0; k < masks.size(); ++k) {
                    for (int l = 0; l < TBL_KEY_LAYOUT_COUNT; ++l) {
                        if ((masks[k] & (1u << l)) != 0) ++fit.counts[k][static_cast<std::size_t>(l)];
                    }
                }
            }
            if (fit.tried == 0) continue;
            for (std::size_t k = 0; k < fit.numbers.size(); ++k) {
                const auto& c = fit.counts[k];
                const Verdict& v = verdicts[static_cast<std::size_t>(fit.numbers[k])];
                const bool textlike = fits_most(c[TBL_KEY_TEXT], fit.tried) || fits_most(c[TBL_KEY_STORED], fit.tried);
                bool digits = false;
                for (int l = TBL_KEY_CHAR; l <= TBL_KEY_DOUBLE; ++l) digits = digits || fits_most(c[static_cast<std::size_t>(l)], fit.tried);
                if (digits && !textlike) fit.digits = true;
                if (textlike && !digits && v.type != FieldType::text && !v.guess) fit.stored = true;
            }
            fits.push_back(std::move(fit));
        }
        bool builder = false;
        bool other = false;
        for (const Fit& f : fits) {
            builder = builder || f.digits;
            other = other || f.stored;
        }
        std::vector<bool> settled(verdicts.size(), false);
        for (const Fit& f : fits) {
            const std::string& name = f.entry->name;
            if (f.stored && !f.digits) {
                out_.notes.push_back("index " + in_quotes(name) +
                                     ": its keys hold each field's stored bytes (another writer's layout), which do "
                                     "not tell the fields' types");
            }
            for (std::size_t k = 0; k < f.numbers.size(); ++k) {
                const auto n = static_cast<std::size_t>(f.numbers[k]);
                if (settled[n]) continue;
                const auto& c = f.counts[k];
                Verdict& v = verdicts[n];
                const auto fits_layout = [&](TblKeyLayout l) { return fits_most(c[l], f.tried); };
                const bool textlike = fits_layout(TBL_KEY_TEXT) || fits_layout(TBL_KEY_STORED);
                FieldType shown = v.type;
                bool known = true;
                const std::uint64_t rebuilt = *std::max_element(c.begin(), c.end());
                if (fits_layout(TBL_KEY_DOUBLE) && !textlike) {
                    shown = FieldType::double_type;
                } else if (fits_layout(TBL_KEY_SHORT) && !textlike) {
                    shown = FieldType::short_type;
                } else if (fits_layout(TBL_KEY_CHAR) && !textlike) {
                    shown = FieldType::char_type;
                } else if ((fits_layout(TBL_KEY_LONG) || fits_layout(TBL_KEY_FLOAT)) && !textlike) {
                    const bool is_long = fits_layout(TBL_KEY_LONG);
                    const bool is_float = fits_layout(TBL_KEY_FLOAT);
                    shown = is_long && is_float ? v.four : is_long ? FieldType::long_type : FieldType::float_type;
                    if (is_long && is_float) {
                        // The digits of longs and floats agree for values not below 0.
                        if (v.type != FieldType::text) shown = v.type;
                        const bool still = v.four_margin < kGuessBits;
                        set_type(n, v, shown, name, rebuilt, f.tried, still, shown == FieldType::long_type ? FieldType::float_type : FieldType::long_type);
                        settled[n] = true;
                        continue;
                    }
                } else if (textlike && builder && !other) {
                    shown = FieldType::text;
                } else {
                    known = false;
                }
                if (!known) {
                    if (v.type == FieldType::text && !v.note.empty() && !v.guess) {
                        out_.field_notes[n] = v.note + "; the keys of index " + in_quotes(name) + " agree (" +
                                              count_of(rebuilt, f.tried) + " rebuilt)";
                    }
                    continue;
                }
                set_type(n, v, shown, name, rebuilt, f.tried, false, FieldType::text);
                settled[n] = true;
            }
        }
    }

    static bool fits_most(std::uint64_t n, std::uint64_t of) { return of > 0 && n * 10 >= of * 9; }

    // The type the keys of index `index` show for field `n`.
    void set_type(std::size_t n, Verdict& v, FieldType shown, const std::string& index, std::uint64_t rebuilt,
                  std::uint64_t tried, bool still_guess, FieldType other) {
        const std::string keys = "the keys of index " + in_quotes(index);
        if (shown != v.type) {
            v.note = keys + " show " + a_type(shown) + " (" + count_of(rebuilt, tried) +
                     " keys rebuilt), where the values alone read as " + a_type(v.type);
            v.type = shown;
            v.guess = false;
        } else if (!v.note.empty() && !still_guess) {
            v.note += "; " + keys + " agree (" + count_of(rebuilt, tried) + " rebuilt)";
            v.guess = false;
        }
        if (still_guess) {
            v.guess = true;
            v.guess_other = other;
            if (v.note.find("a guess") == std::string::npos) {
                v.note += "; a guess: " + keys + " hold the digits of four bytes, which are alike for longs and "
                          "floats from 0 up: taken as " + a_type(v.type) + ", it could be " + a_type(other);
            }
        }
        out_.schema.fields[n].type = v.type;
        out_.field_notes[n] = v.note;
    }

    int field_number(const std::string& name) const {
        for (std::size_t i = 0; i < header_.names.size(); ++i) {
            if (iequal(header_.names[i], name)) return static_cast<int>(i);
        }
        return -1;
    }

    void add_indexes() {
        if (!index_.readable) return;
        for (const CatalogEntry& e : index_.catalog) {
            IndexDef x;
            x.name = e.name;
            x.tag = e.tag;
            std::string missing;
            for (const std::string& f : e.fields) {
                const int n = field_number(f);
                if (n < 0 && missing.empty()) missing = f;
                x.fields.push_back(n < 0 ? f : header_.names[static_cast<std::size_t>(n)]);
            }
            if (!missing.empty() && e.tag == 0) {
                // An index in stored order reads every field whatever it lists: kept without its list.
                out_.notes.push_back("index " + in_quotes(e.name) + " (stored order) lists field " +
                                     in_quotes(missing) + ", which the data file lacks: its field list is left out");
                x.fields.clear();
                missing.clear();
            }
            if (!missing.empty()) {
                out_.notes.push_back("index " + in_quotes(e.name) + " names field " + in_quotes(missing) +
                                     ", which the data file lacks: left out");
                continue;
            }
            out_.schema.indexes.push_back(x);
            if (std::string m = validate_schema(out_.schema); !m.empty()) {
                out_.schema.indexes.pop_back();
                out_.notes.push_back("index " + in_quotes(e.name) + " left out: " + m);
            }
        }
    }

    // Which code page the bytes above 0x7F of the text fields are most likely in.
    void note_code_page() {
        CodePageVotes all;
        std::string fields;
        std::size_t named = 0;
        for (std::size_t i = 0; i < stats_.size() && i < out_.schema.fields.size(); ++i) {
            if (out_.schema.fields[i].type != FieldType::text) continue;
            const CodePageVotes& v = stats_[i].code_page;
            if (v.values == 0) continue;
            all.values += v.values;
            all.utf8 += v.utf8;
            all.only_437 += v.only_437;
            all.only_850 += v.only_850;
            all.boxes += v.boxes;
            all.letters += v.letters;
            if (named++ < 3) fields += std::string(fields.empty() ? "" : ", ") + out_.schema.fields[i].name;
        }
        if (all.values == 0 || all.utf8 == all.values) return;  // no code page, or UTF-8 already
        if (named > 3) fields += ", ...";
        std::string verdict;
        if (all.only_850 > 2 * all.only_437) {
            verdict = "most likely DOS code page 850 (accented capitals in words where 437 has box-drawing and "
                      "Greek letters): --encoding 850";
        } else if (all.only_437 > 2 * all.only_850) {
            verdict = std::string("most likely DOS code page 437 (") +
                      (all.boxes >= all.letters ? "box-drawing lines" : "letters of 437 that 850 lacks") +
                      "): --encoding 437";
        } else if (all.only_437 == 0 && all.only_850 == 0) {
            verdict = "DOS code page 437 or 850 (the letters they hold are the same in both): --encoding 437 or 850";
        } else {
            verdict = "DOS code page 437 or 850 (their bytes fit both about as well): --encoding 437 or 850";
        }
        out_.code_page_note = "text fields hold bytes above 0x7F (" + std::to_string(all.values) +
                              (all.values == 1 ? " value" : " values") + ", in " + fields + "): " + verdict;
    }

    const TableFiles& files_;
    InferredSchema& out_;
    const DataHeader* given_header_;  // null: the data file's own
    ReadOnlyFile data_;
    DataHeader header_;
    IndexScan index_;
    std::vector<FieldStats> stats_;
    std::map<std::uint32_t, HeldRecord> wanted_;  // records the sample keys name
    std::vector<Mode> modes_;       // per field, where the last pass left it (weigh_fast)
    std::vector<bool> text_only_;   // per field: text by the widths of its values, their stats cut short
    bool full_read_ = false;        // every record weighed whole and the index file scanned whole
};

// A name as a schema file gives it: bare when the tokenizer reads it back whole, else quoted.
std::string schema_name(const std::string& name) {
    bool bare = !name.empty();
    for (char c : name) {
        if (c == ' ' || c == '\t' || c == ',' || c == '"' || c == '#' || c == '\r') bare = false;
    }
    if (bare) return name;
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string format(const Schema& schema, const InferredSchema* inferred, std::string& text) {
    std::string out;
    auto comment = [&out](const std::string& note) {
        std::string line = note;
        std::replace(line.begin(), line.end(), '\n', ' ');
        std::replace(line.begin(), line.end(), '\r', ' ');
        out += "# " + line + "\n";
    };
    for (const FieldDef& f : schema.fields) {
        if (f.name.find_first_of("\n") != std::string::npos) {
            return "field " + in_quotes(f.name) +
                   ": a name with a line break cannot be written in a "
                   "schema file";
        }
    }
    for (const IndexDef& x : schema.indexes) {
        if (x.name.find_first_of("\n") != std::string::npos) {
            return "index " + in_quotes(x.name) +
                   ": a name with a line break cannot be written in a "
                   "schema file";
        }
    }
    if (inferred != nullptr) {
        for (const std::string& n : inferred->notes) comment(n);
        if (!inferred->code_page_note.empty()) comment(inferred->code_page_note);
    }
    for (std::size_t i = 0; i < schema.fields.size(); ++i) {
        const FieldDef& f = schema.fields[i];
        if (inferred != nullptr && i < inferred->field_notes.size() && !inferred->field_notes[i].empty()) {
            comment(f.name + ": " + inferred->field_notes[i]);
        }
        out += "field " + schema_name(f.name) + " " + field_type_name(f.type) + "\n";
    }
    for (const IndexDef& x : schema.indexes) {
        out += "index " + schema_name(x.name) + " " + std::to_string(x.tag);
        for (std::size_t k = 0; k < x.fields.size(); ++k) out += (k == 0 ? " " : ",") + schema_name(x.fields[k]);
        out += "\n";
    }
    text = std::move(out);
    return "";
}

}  // namespace

std::string infer_schema(const TableFiles& files, InferredSchema& out, const DataHeader* header) {
    return Inference(files, out, header).run();
}

std::string infer_schema_whole(const TableFiles& files, InferredSchema& out) {
    Inference inference(files, out, nullptr);
    inference.read_whole();
    return inference.run();
}

namespace {

// What the cache knows a table by: its files' paths and stamps.
struct CachedTable {
    std::string data_path;
    std::string index_path;
    host::FileStamp data;
    host::FileStamp index;  // size -1: no index file
    bool operator==(const CachedTable&) const = default;
};

bool stamp_table(const TableFiles& files, CachedTable& out) {
    out.data_path = files.data_path;
    out.index_path = files.index_path;
    out.index = host::FileStamp{};
    if (!host::file_stamp_of(files.data_path, out.data)) return false;
    if (files.index_exists && !host::file_stamp_of(files.index_path, out.index)) return false;
    return true;
}

constexpr std::size_t kCachedTables = 64;  // the oldest goes first

std::mutex g_cache_lock;
std::vector<std::pair<CachedTable, InferredSchema>> g_cache;

}  // namespace

std::string infer_schema_cached(const TableFiles& files, InferredSchema& out) {
    CachedTable before;
    if (!stamp_table(files, before)) return infer_schema(files, out);
    {
        std::lock_guard<std::mutex> hold(g_cache_lock);
        for (const auto& [table, schema] : g_cache) {
            if (table == before) {
                out = schema;
                return "";
            }
        }
    }
    if (std::string m = infer_schema(files, out); !m.empty()) return m;
    // Kept only when the files did not change while they were read.
    CachedTable after;
    if (!stamp_table(files, after) || !(after == before)) return "";
    std::lock_guard<std::mutex> hold(g_cache_lock);
    if (g_cache.size() >= kCachedTables) g_cache.erase(g_cache.begin());
    g_cache.emplace_back(before, out);
    return "";
}

std::string infer_schema(const std::string& name, InferredSchema& out) {
    TableFiles files;
    if (std::string m = find_table_files(name, files); !m.empty()) return m;
    return infer_schema(files, out);
}

std::string schema_file_text(const InferredSchema& schema, std::string& text) {
    return format(schema.schema, &schema, text);
}

std::string schema_file_text(const Schema& schema, std::string& text) { return format(schema, nullptr, text); }

std::string guesses_line(const InferredSchema& schema, const std::string& name) {
    std::string fields;
    std::size_t count = 0;
    for (std::size_t i = 0; i < schema.guesses.size() && i < schema.schema.fields.size(); ++i) {
        if (schema.guesses[i].empty()) continue;
        const FieldDef& f = schema.schema.fields[i];
        fields += std::string(count == 0 ? "" : ", ") + f.name + " (" + a_type(f.type) + ", or " + schema.guesses[i] +
                  ")";
        ++count;
    }
    if (count == 0) return "";
    return std::string("the inferred schema guesses the type") + (count == 1 ? " of " : "s of ") + fields +
           ": to be sure, write the schema to a file (tbltool schema " + name +
           " > FILE), set the right types in it and give --schema FILE";
}

std::string load_schema(const std::string& value, const TableFiles& files, Schema& out,
                        std::vector<std::string>* notes, std::string* guesses) {
    if (value != kAutoSchema) return read_schema_file(value, out);
    InferredSchema inferred;
    if (std::string m = infer_schema(files, inferred); !m.empty()) return "--schema auto: " + m;
    if (guesses != nullptr) *guesses = guesses_line(inferred, files.name);
    out = std::move(inferred.schema);
    if (notes != nullptr) notes->insert(notes->end(), inferred.notes.begin(), inferred.notes.end());
    return "";
}

}  // namespace schema
