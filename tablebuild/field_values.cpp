// Parsing field values and writing their stored form.
#include "tablebuild/field_values.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "dos/values.h"
#include "tablebuild/text.h"

namespace tablebuild {
namespace {

// Turns the text of one field into a typed value, then turns that value into NUL-terminated bytes
// at the end of a record body. Parsing reports failure by returning a message, and an empty string
// means success. Each field type uses one member of Value, so both steps must be given the same
// type. The writing step checks nothing itself and relies on the ranges enforced by parsing.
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

}  // namespace

std::string parse_value(FieldType type, std::string_view raw, Value& out) {
    if (type == FieldType::text) {
        // A NUL ends the stored form, so one inside the text would cut it short. Text is otherwise
        // kept untrimmed, and may be empty.
        if (raw.find('\0') != std::string_view::npos) return "the text holds a NUL byte";
        out.text = raw;
        return "";
    }
    std::string_view s = trim(raw);
    if (s.empty()) return "is empty; " + std::string(range_of(type)) + " needs a number";
    std::string_view digits = s;
    // from_chars accepts a leading '-' but no '+', so one plus is dropped here. The second check
    // stops "+-5" from being read as -5.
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
        if (type == FieldType::float_type) {
            r = std::from_chars(first, last, out.single, std::chars_format::general);
            as_double = out.single;
        } else {
            r = std::from_chars(first, last, out.real, std::chars_format::general);
            as_double = out.real;
        }
        // On overflow r.ptr still marks the end of the number's pattern: "1e999" is out of range,
        // while "1e999x" falls through to "is not a number".
        if (r.ec == std::errc::result_out_of_range && r.ptr == last) {
            return in_quotes(raw) + " does not fit in " + range_of(type);
        }
        if (r.ec != std::errc() || r.ptr != last) return in_quotes(raw) + " is not a number";
        // from_chars also accepts "inf" and "nan"; by then the member of `out` is already written.
        if (!std::isfinite(as_double)) return in_quotes(raw) + " is not a finite number";
        return "";
    }
    // Parsing in 64 bits lets 40000 for a short be read whole and then refused by range.
    std::int64_t v = 0;
    const auto r = std::from_chars(first, last, v, 10);
    if (r.ec == std::errc::result_out_of_range && r.ptr == last) {
        return in_quotes(raw) + " does not fit in " + range_of(type);
    }
    if (r.ec != std::errc() || r.ptr != last) {
        // Say "whole number" when it reads as a number with a fraction or an exponent.
        double probe = 0;
        const auto rd = std::from_chars(first, last, probe, std::chars_format::general);
        if (rd.ec == std::errc() && rd.ptr == last && std::isfinite(probe)) {
            return in_quotes(raw) + " is not a whole number";
        }
        return in_quotes(raw) + " is not a number";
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
        // Only long_type gets here, as text and floating types have returned.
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
        // The integer casts lose nothing for values parse_value accepted for this same type.
        case FieldType::char_type: val_put_char(static_cast<char>(v.integer), buf); break;
        case FieldType::short_type: val_put_short(static_cast<std::int16_t>(v.integer), buf); break;
        case FieldType::long_type: val_put_long(static_cast<std::int32_t>(v.integer), buf); break;
        case FieldType::float_type: val_put_float(v.single, buf); break;
        case FieldType::double_type: val_put_double(v.real, buf); break;
    }
    body.append(buf, std::strlen(buf) + 1);
}

}  // namespace tablebuild
