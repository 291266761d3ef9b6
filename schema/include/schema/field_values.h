// Field values as a CSV file or a caller gives them, as text: parsed as the field's type and
// checked, then stored in the data file's form (text as it is, numbers in the field value
// encoding, each with its NUL).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "schema/schema.h"

namespace schema {

// One parsed value; the member that the field's type uses is set.
struct Value {
    std::string_view text;  // the text of a text field (not owned)
    std::int64_t integer = 0;
    float single = 0;
    double real = 0;
};

// Parses `raw` as `type` into `out`: text without a NUL byte; numbers decimal, surrounding spaces
// and a leading '+' allowed, finite and in the type's range. Gives "" or a message (without the
// field name).
std::string parse_value(FieldType type, std::string_view raw, Value& out);
// Appends the stored form of a parsed value, with its NUL, to a record body.
void append_stored(std::string& body, FieldType type, const Value& v);

}  // namespace schema
