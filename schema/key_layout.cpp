// Key bytes and catalogue entries (the layout is described in key_layout.h).
#include "schema/key_layout.h"

#include <bit>

#include "common/bytes.h"
#include "index/format.h"
#include "schema/text.h"
#include "table/table.h"

namespace schema {
namespace {

constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";

void append_digits(std::vector<std::uint8_t>& key, std::uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
        key.push_back(static_cast<std::uint8_t>(kDigits[(value >> (5 * i)) & 31]));
    }
}

}  // namespace

int max_key_length(int page_size) {
    return (page_size - index_format::kPageHeaderBytes) / 2 - index_format::kBranchSlotBytes;
}

void append_key_value(std::vector<std::uint8_t>& key, FieldType type, const Value& v) {
    switch (type) {
    case FieldType::text:
        for (char c : v.text) key.push_back(fold_byte(static_cast<std::uint8_t>(c)));
        key.push_back(0x00);
        return;
    case FieldType::char_type: append_digits(key, static_cast<std::uint8_t>(v.integer) ^ 0x80u, 2); return;
    case FieldType::short_type: append_digits(key, static_cast<std::uint16_t>(v.integer) ^ 0x8000u, 4); return;
    case FieldType::long_type: append_digits(key, static_cast<std::uint32_t>(v.integer) ^ 0x80000000u, 7); return;
    case FieldType::float_type: {
        const float f = v.single == 0.0f ? 0.0f : v.single;  // -0 orders as +0
        std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
        bits = (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
        append_digits(key, bits, 7);
        return;
    }
    case FieldType::double_type: {
        const double d = v.real == 0.0 ? 0.0 : v.real;
        std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
        bits = (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
        append_digits(key, bits, 13);
        return;
    }
    }
}

std::string append_key_field(std::vector<std::uint8_t>& key, FieldType type, std::string_view value) {
    Value v;
    if (std::string m = parse_value(type, value, v); !m.empty()) return m;
    append_key_value(key, type, v);
    return "";
}

std::string make_key(const Schema& schema, const IndexDef& index, const std::vector<std::string_view>& values,
                     std::vector<std::uint8_t>& key) {
    key.clear();
    key.push_back(tag_byte(index.tag));
    if (values.size() > index.fields.size()) return "more values than the index has key fields";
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
    e.push_back(0x00);
    for (char c : index.name) e.push_back(static_cast<std::uint8_t>(c));
    e.push_back(0x00);
    for (const std::string& f : index.fields) {
        const int n = find_field(schema, f);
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
    return a_position < b_position;
}

}  // namespace schema
