// Key bytes and catalogue entries (the layout is described in key_layout.h).
#include "schema/key_layout.h"

#include <bit>

#include "common/bytes.h"
#include "index/format.h"
#include "schema/text.h"
#include "table/keys.h"
#include "table/table.h"

namespace schema {

// Turns field values into the bytes index keys are made of, and orders them. make_key starts a key
// with the index's tag byte and passes each value to append_key_field, which parses the text by
// the field's type and has append_key_value lay it out. catalog_entry writes an index's name and
// field names as NUL-ended strings. Functions that can fail return a message, and an empty string
// means success.
int max_key_length(int page_size) {
    // Two keys of this length, each with its branch slot, fit on one page behind the header.
    return (page_size - index_format::kPageHeaderBytes) / 2 - index_format::kBranchSlotBytes;
}

// The bytes come from the table layer's encoders, which the readers' key check uses too.
void append_key_value(std::vector<std::uint8_t>& key, FieldType type, const Value& v) {
    if (type == FieldType::text) {
        const std::size_t at = key.size();
        // The extra byte is for the NUL that ends the text, by which key_value finds where the
        // next field starts.
        key.resize(at + v.text.size() + 1);
        tbl_key_text(v.text.data(), v.text.size(), key.data() + at);
        return;
    }
    std::uint8_t value[8] = {};
    TblKeyLayout layout = TBL_KEY_LONG;
    switch (type) {
    case FieldType::char_type:
        value[0] = static_cast<std::uint8_t>(v.integer);
        layout = TBL_KEY_CHAR;
        break;
    case FieldType::short_type:
        store_u16(value, static_cast<std::uint16_t>(v.integer));
        layout = TBL_KEY_SHORT;
        break;
    case FieldType::long_type: store_u32(value, static_cast<std::uint32_t>(v.integer)); break;
    case FieldType::float_type:
        store_u32(value, std::bit_cast<std::uint32_t>(v.single));
        layout = TBL_KEY_FLOAT;
        break;
    default: {
        const auto bits = std::bit_cast<std::uint64_t>(v.real);
        store_u32(value, static_cast<std::uint32_t>(bits));
        store_u32(value + 4, static_cast<std::uint32_t>(bits >> 32));
        layout = TBL_KEY_DOUBLE;
        break;
    }
    }
    std::uint8_t digits[TBL_KEY_DIGITS_MAX];
    // Numbers become base 32 digits that sort as the numbers do: key_value reads a short back from
    // four digits with the sign bit flipped, so -1 is 0VVV and 1 is 1001.
    const int n = tbl_key_number(layout, value, digits);
    key.insert(key.end(), digits, digits + n);
}

std::string append_key_field(std::vector<std::uint8_t>& key, FieldType type, std::string_view value) {
    Value v;
    // A value that does not parse leaves the key as it was.
    if (std::string m = parse_value(type, value, v); !m.empty()) return m;
    append_key_value(key, type, v);
    return "";
}

std::string make_key(const Schema& schema, const IndexDef& index, const std::vector<std::string_view>& values,
                     std::vector<std::uint8_t>& key) {
    key.clear();
    key.push_back(tag_byte(index.tag));
    if (values.size() > index.fields.size()) return "more values than the index has key fields";
    // Fewer values than key fields give a shorter key, a prefix of the full ones; after an error
    // the key may hold only its first parts.
    for (std::size_t i = 0; i < values.size(); ++i) {
        const int f = find_field(schema, index.fields[i]);
        if (f < 0) return "key field " + in_quotes(index.fields[i]) + " is not a field";
        const FieldDef& def = schema.fields[static_cast<std::size_t>(f)];
        if (std::string m = append_key_field(key, def.type, values[i]); !m.empty()) return def.name + ": " + m;
    }
    return "";
}

std::vector<std::uint8_t> catalog_entry(const Schema& schema, const IndexDef& index) {
    std::vector<std::uint8_t> e;
    e.reserve(2 + index.name.size());
    // An index N on fields A and B gives 00 N 00 A 00 B 00.
    e.push_back(0x00);
    for (char c : index.name) e.push_back(static_cast<std::uint8_t>(c));
    e.push_back(0x00);
    for (const std::string& f : index.fields) {
        const int n = find_field(schema, f);
        // The schema's spelling of the name wins; a field it lacks keeps the index's own.
        const std::string& name = n >= 0 ? schema.fields[static_cast<std::size_t>(n)].name : f;
        for (char c : name) e.push_back(static_cast<std::uint8_t>(c));
        e.push_back(0x00);
    }
    return e;
}

bool entry_less(const std::uint8_t* a, std::int16_t a_length, std::int32_t a_position, const std::uint8_t* b,
                std::int16_t b_length, std::int32_t b_position) {
    const std::int16_t r = tbl_key_compare(a, a_length, b, b_length);
    if (r != 0) return r < 0;
    // Equal keys are ordered by record position, so duplicates have a fixed order.
    return a_position < b_position;
}

}  // namespace schema
