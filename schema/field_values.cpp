// Parsing field values and writing their stored form.
#include "schema/field_values.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "dos/values.h"
#include "schema/text.h"

namespace schema {
namespace {

// Parses a value given as text into a Value checked against its field type, and writes such a
// Value in stored form. Text passes through as a view of the input; numbers go to std::from_chars,
// and integers it does not read to the end go on to read_scientific before the common range test.
// append_stored checks nothing and narrows the integers, so it needs a Value that parse_value
// accepted for the same type.
const char* range_of(FieldType type) {
    switch (type) {
    case FieldType::char_type: return "a char (-128 to 127)";
    case FieldType::short_type: return "a short (-32768 to 32767)";
    case FieldType::long_type: return "a long (-2147483648 to 2147483647)";
    case FieldType::float_type: return "a float";
    case FieldType::double_type: return "a double";
    case FieldType::text: break;
    }
    return "text";
}

// Reads a decimal number with a fraction or an exponent ("1e3", "25.0", "2.5E1") exactly, as an
// integer: false when it is not of that form, `whole` false when its value has a fraction, and
// `huge` when it is whole but beyond any field's range.
bool read_scientific(std::string_view s, std::int64_t& out, bool& whole, bool& huge) {
    whole = true;
    huge = false;
    bool negative = false;
    std::size_t i = 0;
    if (i < s.size() && s[i] == '-') {
        negative = true;
        ++i;
    }
    std::string digits;  // integer and fraction digits
    std::size_t int_digits = 0;
    bool any = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        digits.push_back(s[i++]);
        ++int_digits;
        any = true;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            digits.push_back(s[i++]);
            any = true;
        }
    }
    if (!any) return false;
    long long exponent = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
        if (i == s.size()) return false;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Growth stops once the exponent has six digits, so it cannot overflow; the remaining
            // digits are still consumed for the check that nothing follows.
            if (exponent < 100000) exponent = exponent * 10 + (s[i] - '0');
            ++i;
        }
        if (exp_negative) exponent = -exponent;
    }
    if (i != s.size()) return false;
    // The digits before `point` make the whole part; any other digit must be 0. Past 10^12 the
    // value fits no field, and the digits are only checked.
    constexpr std::int64_t kBeyond = 1000000000000;
    // The digits were collected without the point, and the exponent only shifts where it falls, so
    // no floating-point rounding occurs. "2.5E1" gives digits 25 and point 1 + 1 = 2, so both
    // count and the value is 25; "1.25e1" leaves its 5 behind the point and is not whole.
    const long long point = static_cast<long long>(int_digits) + exponent;
    std::int64_t v = 0;
    for (std::size_t k = 0; k < digits.size(); ++k) {
        const int d = digits[k] - '0';
        if (static_cast<long long>(k) >= point) {
            if (d != 0) whole = false;
        } else if (!huge) {
            v = v * 10 + d;
            huge = v > kBeyond;
        }
    }
    // Supplies the zeros an exponent adds past the last digit: "1e3" has one digit and point 4, so
    // 1 is multiplied by ten three times. A zero value or huge ends the loop early, however large
    // the exponent.
    for (long long k = static_cast<long long>(digits.size()); k < point && v != 0 && !huge; ++k) {
        v *= 10;
        huge = v > kBeyond;
    }
    out = negative ? -v : v;
    return true;
}

}  // namespace

std::string parse_value(FieldType type, std::string_view raw, Value& out) {
    if (type == FieldType::text) {
        // Stored text ends at its NUL, so one inside would cut the field short.
        if (raw.find('\0') != std::string_view::npos) return "the text holds a NUL byte";
        out.text = raw;
        return "";
    }
    std::string_view s = trim(raw);
    if (s.empty()) return "is empty; " + std::string(range_of(type)) + " needs a number";
    std::string_view digits = s;
    // from_chars takes no leading '+'. A second sign is refused here, because "+-5" would
    // otherwise be read as -5.
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty() || digits.front() == '+' || digits.front() == '-')
            return in_quotes(raw) + " is not a number";
    }
    const char* first = digits.data();
    const char* last = digits.data() + digits.size();
    if (type == FieldType::float_type || type == FieldType::double_type) {
        std::from_chars_result r{};
        double as_double = 0;
        // A float is read directly as a float, so it is rounded once and its range is judged for
        // that type: 1e39 fits a double but not a float.
        if (type == FieldType::float_type) {
            r = std::from_chars(first, last, out.single, std::chars_format::general);
            as_double = out.single;
        } else {
            r = std::from_chars(first, last, out.real, std::chars_format::general);
            as_double = out.real;
        }
        if (r.ec == std::errc::result_out_of_range && r.ptr == last) {
            return in_quotes(raw) + " does not fit in " + range_of(type);
        }
        if (r.ec != std::errc() || r.ptr != last) return in_quotes(raw) + " is not a number";
        // from_chars also accepts "inf" and "nan", which are refused here.
        if (!std::isfinite(as_double)) return in_quotes(raw) + " is not a finite number";
        return "";
    }
    std::int64_t v = 0;
    const auto r = std::from_chars(first, last, v, 10);
    if (r.ec == std::errc::result_out_of_range && r.ptr == last) {
        return in_quotes(raw) + " does not fit in " + range_of(type);
    }
    // from_chars stops at the point or the exponent letter, so last is not reached; ".5e1" gives
    // it no integer at all, yet reads as 5 below.
    if (r.ec != std::errc() || r.ptr != last) {
        // A fraction or an exponent is taken where the value is whole ("1e3", "25.0").
        bool whole = false;
        bool huge = false;
        if (!read_scientific(digits, v, whole, huge)) return in_quotes(raw) + " is not a number";
        if (!whole) return in_quotes(raw) + " is not a whole number";
        if (huge) return in_quotes(raw) + " does not fit in " + range_of(type);
    }
    std::int64_t lo = 0;
    std::int64_t hi = 0;
    switch (type) {
    case FieldType::char_type:
        lo = -128;
        hi = 127;
        break;
    case FieldType::short_type:
        lo = -32768;
        hi = 32767;
        break;
    default:
        lo = std::numeric_limits<std::int32_t>::min();
        hi = std::numeric_limits<std::int32_t>::max();
        break;
    }
    if (v < lo || v > hi) return in_quotes(raw) + " does not fit in " + range_of(type);
    out.integer = v;
    return "";
}

// Appends the stored form of a parsed value (with its NUL) to `body`.
void append_stored(std::string& body, FieldType type, const Value& v) {
    char buf[17 + 1];
    switch (type) {
    case FieldType::text:
        body.append(v.text);
        body.push_back('\0');
        return;
    case FieldType::char_type: val_put_char(static_cast<char>(v.integer), buf); break;
    case FieldType::short_type: val_put_short(static_cast<std::int16_t>(v.integer), buf); break;
    case FieldType::long_type: val_put_long(static_cast<std::int32_t>(v.integer), buf); break;
    case FieldType::float_type: val_put_float(v.single, buf); break;
    case FieldType::double_type: val_put_double(v.real, buf); break;
    }
    // strlen finds the end because the encoding writes zero bytes as an escape and a count; the
    // added 1 takes in the terminating NUL.
    body.append(buf, std::strlen(buf) + 1);
}

}  // namespace schema
