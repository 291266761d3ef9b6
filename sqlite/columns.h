// The columns of a table as SQL sees them: one per field, named and typed from the schema (TEXT,
// INTEGER for char, short and long, REAL for float and double), each field's stored string read
// as the value `tbltool dump --format sqlite` writes for it, and SQL values turned into the key
// bytes of a search, so that a walk along an index finds every record a constraint can match.
// Nothing here knows SQLite.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "schema/field_text.h"
#include "schema/schema.h"

namespace dosdb_sqlite {

// The text of a code page, both ways: stored bytes to UTF-8 (for values), and UTF-8 back to the
// bytes (for search keys). Inactive without a code page: the bytes are the text.
class TextCodec {
public:
    // "" or a message; an empty name leaves the codec inactive.
    std::string open(const std::string& name);
    bool active() const { return to_.active(); }
    const schema::CodePage& code_page() const { return to_; }
    // The stored bytes of UTF-8 text `in`; false when a character has no byte in the code page.
    bool from_utf8(std::string_view in, std::string& out) const;

private:
    schema::CodePage to_;
    std::map<std::string, char> back_;  // the UTF-8 of each byte, and the byte
};

struct Column {
    std::string name;  // unique without regard to ASCII case, as SQLite needs
    schema::FieldType type = schema::FieldType::text;
    std::string guess;  // "" or, where the inferred schema guesses the type, the other reading
};

// The columns for a table's fields from its schema. `schema_arg` is a schema file, or "auto" for
// the types worked out from the table. The schema must name the data file's fields in their order.
// Gives "" or a message.
std::string make_columns(const std::vector<std::string>& fields, const std::vector<schema::FieldType>& types,
                         std::vector<Column>& out);
// With "auto", `guesses` (when given) gets one entry per field: "" or the other reading of a type
// the inference guesses ("a float" beside a long taken).
std::string read_schema_types(const std::string& schema_arg, const std::string& table_path,
                              const std::vector<std::string>& fields, std::vector<schema::FieldType>& types,
                              std::vector<std::string>* guesses = nullptr);
// One sentence for sqlite3_log naming the columns whose types are guesses, or "".
std::string guesses_message(const std::string& table, const std::vector<Column>& columns);

// A name for the hidden column of record positions that no field takes.
std::string position_column_name(const std::vector<Column>& columns);

// The CREATE TABLE statement that declares the columns to SQLite: text columns with the
// collation `text_collation`, then the hidden column of positions; a column whose type is a
// guess carries a comment saying so.
std::string declaration(const std::vector<Column>& columns, const std::string& position_name,
                        const std::string& text_collation);

// The value of a stored field (null: the record lacks it), as the SQLite export gives it.
std::optional<schema::FieldValue> column_value(const char* stored, const Column& column, const TextCodec& codec);

// The number a numeric field holds, read straight from its stored string (its bytes up to its
// NUL, which follows them): false when it does not decode to its type's width or is not finite,
// where column_value gives the escaped form.
struct Number {
    bool is_real = false;
    std::int64_t integer = 0;
    double real = 0;
};
bool stored_number(std::string_view stored, schema::FieldType type, Number& out);

// The common stored forms of a double field (its 8 bytes as they are, or behind one run of zero
// bytes, with no 0x80 among them) read in place; false for any other form, and for a value that
// is not a finite number, which stored_number() then decides.
inline bool stored_double(const char* stored, std::size_t size, double& out) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(stored);
    std::uint64_t word = 0;
    if (size == 8) {
        word = std::uint64_t{load_u32(s)} | std::uint64_t{load_u32(s + 4)} << 32;
    } else if (size >= 3 && s[0] == 0x80 && s[1] < 8 && size - 2 == 8u - s[1]) {
        for (std::size_t k = 2; k < size; ++k) word |= std::uint64_t{s[k]} << (8 * (s[1] + k - 2));
    } else {
        return false;
    }
    // No byte 0x80 (the escape) among the eight: x ^ 0x80.. has a zero byte where one was.
    const std::uint64_t flipped = word ^ 0x8080808080808080u;
    if (((flipped - 0x0101010101010101u) & ~flipped & 0x8080808080808080u) != 0) return false;
    out = std::bit_cast<double>(word);
    return std::isfinite(out);
}

// A value from SQL, as a constraint gives it.
struct SqlValue {
    enum Kind { is_null, is_integer, is_real, is_text, is_blob };
    Kind kind = is_null;
    std::int64_t integer = 0;
    double real = 0;
    std::string text;
};

// Which side of a range a value bounds.
enum class Side { lower, upper, equal };

// What a bound comes to.
enum class Bound {
    key,      // `key` got the value's key bytes: every record the constraint matches lies within
    nothing,  // no record can match (an integer field asked for 2.5, a value out of its range)
    scan,     // the index cannot serve it (a value of another kind, text outside the code page)
};

// Appends to `key` the bytes of the key field `column` for `value` as a bound of `side`, wide
// enough that no record that SQL finds matching lies outside.
Bound key_bound(const Column& column, const TextCodec& codec, const SqlValue& value, Side side,
                std::vector<std::uint8_t>& key);

}  // namespace dosdb_sqlite
