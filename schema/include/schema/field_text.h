// Field values as text for tbltool and the SQLite module: numeric fields decoded by the schema's types, text
// converted from a DOS code page to UTF-8 with iconv, and the escaped form of bytes that are not
// printable. Also the keys that `build` makes for a record's fields, for reindex and check.
//
// The escaped form: every byte from 0x20 to 0x7E other than the backslash stands for itself;
// every other byte (0x01 to 0x1F, 0x7F, the backslash, and bytes from 0x80 up when no code page
// is given) is written \xHH, with two upper-case hexadecimal digits. With a code page, bytes from
// 0x80 up are its characters, in UTF-8. A field is given in this form when there is no schema,
// when its bytes do not decode as its type (a number of the wrong width, not finite), and in JSON
// and SQLite when its text is not valid UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "schema/field_values.h"
#include "schema/schema.h"

namespace schema {

// Converts text of a single-byte code page to UTF-8.
class CodePage {
public:
    CodePage() = default;
    ~CodePage();
    CodePage(const CodePage&) = delete;
    CodePage& operator=(const CodePage&) = delete;

    // `name`: "437", "850" (DOS code pages by number), or any name iconv knows ("CP437",
    // "ISO-8859-1"). Gives "" or a message.
    std::string open(const std::string& name);
    bool active() const { return handle_ != nullptr; }
    // Converts `in`; false when a byte has no character in the code page.
    bool to_utf8(std::string_view in, std::string& out) const;

private:
    void* handle_ = nullptr;  // iconv_t
};

// Decodes a field string of the field value encoding; false when it is malformed (an escape
// byte 0x80 at its end).
bool decode_value(std::string_view field, std::string& bytes);

struct FieldValue {
    enum class Kind { is_text, is_integer, is_real, is_escaped };
    Kind kind = Kind::is_escaped;
    std::string text;  // the text, the number in decimal (shortest exact form), or the escaped form
    long long integer = 0;
    double real = 0;
};

// How a stored field reads. `type` null: no schema. `need_utf8`: text that is not valid UTF-8
// after conversion is given escaped.
FieldValue field_value(std::string_view stored, const FieldType* type, const CodePage& code_page, bool need_utf8);

std::string escape_bytes(std::string_view bytes, const CodePage& code_page);
// Appends `s` (UTF-8) as a JSON string, quotes included.
void append_json_string(std::string& out, std::string_view s);
bool valid_utf8(std::string_view s);

// The value as `build` parses it: text as stored, numbers in decimal. Gives "" or why the field
// cannot be read as its type.
std::string field_as_input(std::string_view stored, FieldType type, std::string& out);

// The keys `build` makes for one record: for each tree index of the schema (tag not 0), in schema
// order, its key bytes. `fields` are the record's fields in schema order. Gives "" or a message
// naming the field.
struct SchemaKeys {
    const Schema* schema = nullptr;
    std::vector<const IndexDef*> indexes;         // the tree indexes
    std::vector<std::vector<int>> field_numbers;  // their key fields, as schema field numbers
};
std::string prepare_keys(const Schema& schema, SchemaKeys& out);
std::string record_keys(const SchemaKeys& keys, const std::vector<std::string_view>& fields,
                        std::vector<std::vector<std::uint8_t>>& out);
// The values `build` parses, for the key fields of the tree indexes only (the others stay empty),
// as tablebuild::KeyCollector takes them. `texts` holds the numbers' decimal forms; text values
// point into `fields`. Gives "" or a message naming the field, as record_keys does.
std::string record_key_values(const SchemaKeys& keys, const std::vector<std::string_view>& fields,
                              std::vector<std::string>& texts, std::vector<Value>& out);

// The schema must describe this data file: the same number of fields with the same names (letter
// case aside), in the same order. Gives "" or what differs.
std::string schema_matches_header(const Schema& schema, const std::vector<std::string>& names);

}  // namespace schema
