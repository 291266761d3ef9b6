// Columns from the schema (a schema file, or the one tbltool infers), field values as the SQLite export gives them, and search-key bounds
// from SQL values (integers rounded inward to the field's range, floats widened to the next
// value the field can hold, text in the code page's bytes).
#include "sqlite/columns.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/bytes.h"
#include "common/quote.h"
#include "schema/key_layout.h"
#include "schema/schema_infer.h"
#include "schema/table_files.h"

namespace dosdb_sqlite {

using schema::FieldType;

// ---- Code pages -----------------------------------------------------------------------------------

std::string TextCodec::open(const std::string& name) {
    if (name.empty()) return "";
    if (std::string m = to_.open(name); !m.empty()) return m;
    std::string utf8;
    for (int b = 1; b < 256; ++b) {
        const char c = static_cast<char>(b);
        // The reverse map is built by decoding each byte from 1 to 255 on its own. emplace keeps
        // the first entry, so where two bytes decode to the same UTF-8 the lower byte stays. Byte
        // 0 is left out because a NUL ends a stored field.
        if (to_.to_utf8(std::string_view(&c, 1), utf8) && !utf8.empty()) back_.emplace(utf8, c);
    }
    return "";
}

bool TextCodec::from_utf8(std::string_view in, std::string& out) const {
    out.clear();
    if (!active()) {
        out.assign(in);
        return true;
    }
    std::size_t i = 0;
    while (i < in.size()) {
        const auto c = static_cast<std::uint8_t>(in[i]);
        // The high bits of the lead byte give the length of the character: 0xC3 masked with 0xE0
        // is 0xC0, so two bytes. A continuation byte (0x80 to 0xBF) in lead position gives 0 and
        // is refused below.
        const std::size_t n = c < 0x80             ? 1
                              : (c & 0xE0) == 0xC0 ? 2
                              : (c & 0xF0) == 0xE0 ? 3
                              : (c & 0xF8) == 0xF0 ? 4
                                                   : 0;
        if (n == 0 || i + n > in.size()) return false;
        const auto it = back_.find(std::string(in.substr(i, n)));
        // The continuation bytes are not checked one by one: a malformed sequence fails here, as
        // no byte of the code page decodes to it. On failure out holds the characters converted so
        // far, so a caller must drop it.
        if (it == back_.end()) return false;
        out.push_back(it->second);
        i += n;
    }
    return true;
}

// ---- Columns --------------------------------------------------------------------------------------

std::string read_schema_types(const std::string& schema_arg, const std::string& table_path,
                              const std::vector<std::string>& fields, std::vector<FieldType>& types,
                              std::vector<std::string>* guesses) {
    schema::TableFiles files;
    if (std::string m = schema::find_table_files(table_path, files); !m.empty()) return m;
    schema::Schema schema;
    if (guesses != nullptr) guesses->clear();
    if (schema_arg == schema::kAutoSchema) {
        schema::InferredSchema inferred;
        if (std::string m = schema::infer_schema_cached(files, inferred); !m.empty()) return "--schema auto: " + m;
        schema = std::move(inferred.schema);
        if (guesses != nullptr) *guesses = std::move(inferred.guesses);
    } else if (std::string m = schema::load_schema(schema_arg, files, schema); !m.empty()) {
        return m;
    }
    // types is replaced only after this check, so a mismatch leaves the caller's old types in
    // place; guesses may already hold the new entries by then.
    if (std::string m = schema::schema_matches_header(schema, fields); !m.empty()) {
        return (schema_arg == schema::kAutoSchema ? std::string("the inferred schema") : schema_arg) +
               " does not describe the table: " + m;
    }
    types.clear();
    for (const schema::FieldDef& f : schema.fields) types.push_back(f.type);
    return "";
}

namespace {

bool same_name(const std::string& a, const std::string& b) {
    return a.size() == b.size() && fold_equal(a.c_str(), b.c_str());
}

// The number is put behind the wanted name each time, not behind the last attempt: with "a" and
// "A_2" taken, "a" becomes "a_3" and not "a_2_3". The loop ends because taken is finite.
std::string unique_name(const std::vector<std::string>& taken, const std::string& wanted) {
    std::string name = wanted;
    for (int n = 2;; ++n) {
        bool clash = false;
        for (const std::string& t : taken) clash = clash || same_name(t, name);
        if (!clash) return name;
        name = wanted + "_" + std::to_string(n);
    }
}

}  // namespace

// Columns keep the order of the fields, so the column number is also the field number. guess stays
// empty here; the guesses come separately from read_schema_types.
std::string make_columns(const std::vector<std::string>& fields, const std::vector<FieldType>& types,
                         std::vector<Column>& out) {
    if (types.size() != fields.size()) return "the schema does not give a type for every field";
    out.clear();
    std::vector<std::string> taken;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        Column c;
        c.name = unique_name(taken, fields[i]);
        c.type = types[i];
        // The name given is recorded, not the field's own, so that a later field cannot collide
        // with a made-up name: the fields a, A, a_2 become a, A_2, a_2_2.
        taken.push_back(c.name);
        out.push_back(c);
    }
    return "";
}

std::string position_column_name(const std::vector<Column>& columns) {
    std::vector<std::string> taken;
    for (const Column& c : columns) taken.push_back(c.name);
    std::string name = "_position";
    for (;;) {
        bool clash = false;
        for (const std::string& t : taken) clash = clash || same_name(t, name);
        if (!clash) return name;
        name = "_" + name;
    }
}

// The hidden column comes last, so its number equals columns.size(). Column names are quoted, but
// text_collation goes in as it stands and must be valid as a bare SQL name; likewise a guess must
// not contain the end of a comment.
std::string declaration(const std::vector<Column>& columns, const std::string& position_name,
                        const std::string& text_collation) {
    std::string sql = "CREATE TABLE x(";
    for (const Column& c : columns) {
        sql += sql_identifier(c.name);
        switch (c.type) {
        case FieldType::text: sql += " TEXT COLLATE " + text_collation; break;
        case FieldType::float_type:
        case FieldType::double_type: sql += " REAL"; break;
        default: sql += " INTEGER"; break;
        }
        if (!c.guess.empty()) {
            sql += " /* a guess of the inferred schema: " + std::string(schema::field_type_name(c.type)) + ", or " +
                   c.guess + " */";
        }
        sql += ", ";
    }
    return sql + sql_identifier(position_name) + " INTEGER HIDDEN)";
}

std::string guesses_message(const std::string& table, const std::vector<Column>& columns) {
    std::string named;
    std::size_t count = 0;
    for (const Column& c : columns) {
        if (c.guess.empty()) continue;
        const std::string taken = c.type == FieldType::text ? "text" : std::string("a ") + schema::field_type_name(c.type);
        // count serves twice: it leaves the comma off before the first column and later picks the
        // singular or plural of the message.
        named += std::string(count++ == 0 ? "" : ", ") + c.name + " (" + taken + ", or " + c.guess + ")";
    }
    if (count == 0) return "";
    return "virtual table " + table + ": the inferred schema guesses the type" + (count == 1 ? " of " : "s of ") +
           named + ": to be sure, give schema=FILE with the right types (tbltool schema prints one to edit)";
}

std::optional<schema::FieldValue> column_value(const char* stored, const Column& column, const TextCodec& codec) {
    if (stored == nullptr) return std::nullopt;
    return schema::field_value(stored, &column.type, codec.code_page(), true);
}

namespace {

// The number of a field of `type` from its decoded bytes `b`.
inline bool decoded(const std::uint8_t* b, FieldType type, Number& out) {
    out.is_real = false;
    switch (type) {
    // The cast to a signed byte extends the sign: 0xFF reads as -1, not 255.
    case FieldType::char_type: out.integer = static_cast<std::int8_t>(b[0]); return true;
    case FieldType::short_type: out.integer = load_i16(b); return true;
    case FieldType::long_type: out.integer = load_i32(b); return true;
    case FieldType::float_type: {
        const float f = std::bit_cast<float>(load_u32(b));
        out.is_real = true;
        out.real = f;
        // out is already filled when this gives false, so its contents count only after true.
        return std::isfinite(f);
    }
    case FieldType::double_type: {
        const std::uint64_t bits =
            static_cast<std::uint64_t>(load_u32(b)) | (static_cast<std::uint64_t>(load_u32(b + 4)) << 32);
        out.is_real = true;
        out.real = std::bit_cast<double>(bits);
        return std::isfinite(out.real);
    }
    case FieldType::text: break;
    }
    return false;
}

}  // namespace

// The size picks the short paths, but the general loop at the end stops at the NUL behind the
// bytes and not at stored.size(), so a view into the middle of a buffer without that NUL must not
// be passed.
bool stored_number(std::string_view stored, FieldType type, Number& out) {
    std::size_t width = 0;
    switch (type) {
    case FieldType::char_type: width = 1; break;
    case FieldType::short_type: width = 2; break;
    case FieldType::long_type:
    case FieldType::float_type: width = 4; break;
    case FieldType::double_type: width = 8; break;
    case FieldType::text: return false;
    }
    // The field value encoding: 0x80 0x80 is the byte 0x80, 0x80 N a run of N zero bytes.
    // The common cases: the bytes as they are, or behind one run of zero bytes (the low bytes of
    // a round number), with no 0x80 among them.
    const auto* s = reinterpret_cast<const std::uint8_t*>(stored.data());
    if (stored.size() == width) {
        std::uint64_t word = 0;
        switch (width) {
        case 8: std::memcpy(&word, s, 8); break;
        case 4: std::memcpy(&word, s, 4); break;
        case 2: std::memcpy(&word, s, 2); break;
        default: word = s[0]; break;
        }
        // The bytes past the width are 0, and so not 0x80; a byte 0x80 becomes 0 here.
        const std::uint64_t flipped = word ^ 0x8080808080808080u;
        // The expression is nonzero exactly when some byte of flipped is zero, that is, when word
        // has a byte 0x80. The right size alone proves nothing: a short of zero can be stored as
        // 0x80 0x02, two bytes that are an escape and must go to the loop below.
        if (((flipped - 0x0101010101010101u) & ~flipped & 0x8080808080808080u) == 0) {
            std::uint8_t plain[8];
            std::memcpy(plain, &word, sizeof plain);
            return decoded(plain, type, out);
        }
    } else if (stored.size() >= 3 && s[0] == 0x80 && s[1] < width && stored.size() - 2 == width - s[1]) {
        std::uint8_t plain[8] = {};
        bool escaped = false;
        // The double 1.0 has six zero bytes and then 0xF0 0x3F, stored as 0x80 0x06 0xF0 0x3F. The
        // size 4 less 2 equals 8 less 6, so the copy starts at k = 6 and puts s[2] and s[3] into
        // the last two places.
        for (std::size_t k = s[1]; k < width; ++k) {
            plain[k] = s[2 + k - s[1]];
            escaped = escaped || plain[k] == 0x80;
        }
        // Another 0x80 after the run starts a further escape, which only the loop below can
        // decode.
        if (!escaped) return decoded(plain, type, out);
    }
    std::uint8_t b[8] = {};
    std::size_t n = 0;
    for (const auto* p = reinterpret_cast<const std::uint8_t*>(stored.data()); *p != 0; ++p) {
        if (*p != 0x80) {
            if (n >= width) return false;
            b[n++] = *p;
            continue;
        }
        const std::uint8_t count = p[1];
        if (count == 0) return false;  // an escape byte at the end
        ++p;
        if (count == 0x80) {
            if (n >= width) return false;
            b[n++] = 0x80;
        } else {
            // n never exceeds width, so the subtraction cannot wrap. With width 4 and n at 3, a
            // run of 2 is refused before it could move n past the field.
            if (count > width - n) return false;
            n += count;  // b holds zeros there already
        }
    }
    // A field that decodes to too few bytes is refused, not padded with zeros.
    if (n != width) return false;
    return decoded(b, type, out);
}

// ---- Search bounds --------------------------------------------------------------------------------

namespace {

struct Range {
    std::int64_t min;
    std::int64_t max;
};

Range range_of(FieldType type) {
    switch (type) {
    case FieldType::char_type: return {-128, 127};
    case FieldType::short_type: return {-32768, 32767};
    // Only long gets here, since key_bound sends text, float and double elsewhere.
    default: return {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};
    }
}

Bound integer_bound(FieldType type, const SqlValue& value, Side side, std::vector<std::uint8_t>& key) {
    const Range r = range_of(type);
    std::int64_t v = 0;
    if (value.kind == SqlValue::is_integer) {
        v = value.integer;
    } else if (value.kind == SqlValue::is_real) {
        double d = value.real;
        if (std::isnan(d)) return Bound::scan;
        // A lower bound of 2.5 becomes 3 and an upper one 2, which loses no integer, but no
        // integer equals 2.5. Side does not tell a strict comparison from an inclusive one, so a
        // whole bound value itself stays within the range.
        if (side == Side::equal && d != std::floor(d)) return Bound::nothing;
        d = side == Side::lower ? std::ceil(d) : std::floor(d);
        // Beyond every field's range either way: clamp before converting.
        if (d > 1e18) d = 1e18;
        if (d < -1e18) d = -1e18;
        // Converting a double outside the 64-bit range is undefined, hence the clamp first; 1e18
        // fits in 64 bits and still lies beyond the 32-bit limits, so the range test below decides
        // as it would for the unclamped value.
        v = static_cast<std::int64_t>(d);
    } else {
        return Bound::scan;
    }
    // For a char field, a lower bound or an equality of 200 matches nothing, while an upper bound
    // of 200 passes and is then cut to 127, which takes in every value.
    if ((side != Side::upper && v > r.max) || (side != Side::lower && v < r.min)) return Bound::nothing;
    if (v < r.min) v = r.min;
    if (v > r.max) v = r.max;
    schema::Value out;
    out.integer = v;
    schema::append_key_value(key, type, out);
    return Bound::key;
}

Bound real_bound(FieldType type, const SqlValue& value, Side side, std::vector<std::uint8_t>& key) {
    double d = 0;
    if (value.kind == SqlValue::is_integer) {
        d = static_cast<double>(value.integer);
        const auto exact = static_cast<long double>(value.integer);
        // Above 2^53 a double cannot hold every integer. 9007199254740993 rounds to
        // 9007199254740992: as a lower bound that is already wide enough, as an upper bound it
        // steps up to 9007199254740994. The test needs a long double that holds every 64-bit
        // integer exactly.
        if (static_cast<long double>(d) != exact) {
            if (side == Side::equal && type == FieldType::double_type) return Bound::nothing;
            if (side == Side::lower && static_cast<long double>(d) > exact) d = std::nextafter(d, -INFINITY);
            if (side == Side::upper && static_cast<long double>(d) < exact) d = std::nextafter(d, INFINITY);
        }
    } else if (value.kind == SqlValue::is_real) {
        d = value.real;
        if (std::isnan(d)) return Bound::scan;
    } else {
        return Bound::scan;
    }
    schema::Value out;
    if (type == FieldType::float_type) {
        float f = static_cast<float>(d);
        // SQL compares the stored float widened to double. 0.1 as a float is slightly more than
        // 0.1, so an equality finds nothing, a lower bound steps down one float to keep that value
        // inside, and an upper bound stays as it is.
        if (side == Side::equal && static_cast<double>(f) != d) return Bound::nothing;
        if (side == Side::lower && static_cast<double>(f) > d) f = std::nextafter(f, -INFINITY);
        if (side == Side::upper && static_cast<double>(f) < d) f = std::nextafter(f, INFINITY);
        if (std::isinf(f)) {
            // Every stored float is finite: a bound beyond them all either takes every record or none.
            const bool all = (side == Side::lower) == (f < 0);
            // Bound::key is returned here with nothing appended, which leaves that side open: an
            // upper bound of plus infinity or a lower one of minus infinity takes every record.
            // The opposite pairs, and any equality, match none.
            return all && side != Side::equal ? Bound::key : Bound::nothing;
        }
        out.single = f;
    } else {
        if (std::isinf(d)) {
            const bool all = (side == Side::lower) == (d < 0);
            // Only a real SQL value can be infinite here, as every 64-bit integer has a finite
            // double.
            return all && side != Side::equal ? Bound::key : Bound::nothing;
        }
        out.real = d;
    }
    schema::append_key_value(key, type, out);
    return Bound::key;
}

// There is no side to pass: text either converts to its exact bytes or is left to a scan, so
// nothing is rounded.
Bound text_bound(const TextCodec& codec, const SqlValue& value, std::vector<std::uint8_t>& key) {
    if (value.kind != SqlValue::is_text || value.text.find('\0') != std::string::npos) return Bound::scan;
    // Stored text that is not UTF-8 reads in the escaped form, which a constant with a
    // backslash could match: such a constant is left to a scan.
    if (!codec.active() && value.text.find('\\') != std::string::npos) return Bound::scan;
    std::string bytes;
    if (!codec.from_utf8(value.text, bytes)) return Bound::scan;
    schema::Value out;
    out.text = bytes;
    schema::append_key_value(key, FieldType::text, out);
    return Bound::key;
}

}  // namespace

// key is appended to only when the result is Bound::key, and not even then for an open infinite
// bound. With nothing or scan it keeps what it held before the call.
Bound key_bound(const Column& column, const TextCodec& codec, const SqlValue& value, Side side,
                std::vector<std::uint8_t>& key) {
    switch (column.type) {
    case FieldType::text: return text_bound(codec, value, key);
    case FieldType::float_type:
    case FieldType::double_type: return real_bound(column.type, value, side, key);
    default: return integer_bound(column.type, value, side, key);
    }
}

}  // namespace dosdb_sqlite
