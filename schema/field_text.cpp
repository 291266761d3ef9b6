// Field values as text: the bounded decoder of the field value encoding, numbers in their
// shortest exact decimal form, code-page conversion through iconv and the escaped form.
#include "schema/field_text.h"

#include <iconv.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/bytes.h"
#include "schema/code_page.h"
#include "schema/key_layout.h"

namespace schema {
namespace {

// Reads stored table fields and turns them into display text, input text for parsing, or index
// keys. Numbers pass through decode_number, which undoes the escape encoding, checks the width and
// builds the decimal form; field_value answers a failure there with the escaped form, while
// field_as_input passes the reason on. A CodePage converts once open has succeeded and copies
// bytes unchanged before that. prepare_keys must run before record_keys and record_key_values; the
// SchemaKeys it fills points into its Schema, which must stay alive and unchanged meanwhile.
int width_of(FieldType type) {
    switch (type) {
    case FieldType::char_type: return 1;
    case FieldType::short_type: return 2;
    case FieldType::long_type:
    case FieldType::float_type: return 4;
    case FieldType::double_type: return 8;
    case FieldType::text: break;
    }
    return 0;
}

template <typename T>
std::string shortest(T v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Decodes a numeric field: "" and the value, or why it does not decode.
std::string decode_number(std::string_view stored, FieldType type, FieldValue& out) {
    std::string bytes;
    if (!decode_value(stored, bytes)) return "its encoding ends in an escape byte";
    const int width = width_of(type);
    // The loads below read a fixed number of bytes, so the width must match first. A long stored
    // as 05 80 03 decodes to 05 00 00 00 and passes; an empty field decodes to 0 bytes and is
    // refused.
    if (static_cast<int>(bytes.size()) != width) {
        return "it decodes to " + std::to_string(bytes.size()) + (bytes.size() == 1 ? " byte" : " bytes") + ", not " +
               std::to_string(width);
    }
    const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
    switch (type) {
    case FieldType::char_type: out.integer = static_cast<std::int8_t>(b[0]); break;
    case FieldType::short_type: out.integer = load_i16(b); break;
    case FieldType::long_type: out.integer = load_i32(b); break;
    case FieldType::float_type: {
        const float f = std::bit_cast<float>(load_u32(b));
        if (!std::isfinite(f)) return "it is not a finite number";
        out.kind = FieldValue::Kind::is_real;
        out.real = f;
        out.text = shortest(f);
        return "";
    }
    case FieldType::double_type: {
        const std::uint64_t bits =
            static_cast<std::uint64_t>(load_u32(b)) | (static_cast<std::uint64_t>(load_u32(b + 4)) << 32);
        const double d = std::bit_cast<double>(bits);
        if (!std::isfinite(d)) return "it is not a finite number";
        out.kind = FieldValue::Kind::is_real;
        out.real = d;
        out.text = shortest(d);
        return "";
    }
    case FieldType::text: break;
    }
    out.kind = FieldValue::Kind::is_integer;
    out.text = std::to_string(out.integer);
    return "";
}

}  // namespace

// ---- Code pages -----------------------------------------------------------------------------------

CodePage::~CodePage() {
    if (handle_ != nullptr) iconv_close(static_cast<iconv_t>(handle_));
}

std::string CodePage::open(const std::string& name) {
    // Checked first because escape_bytes converts one byte at a time, which works only when each
    // byte is a character by itself.
    if (std::string m = code_page_problem(name); !m.empty()) return m;
    std::string from = name;
    if (!from.empty() && from.find_first_not_of("0123456789") == std::string::npos) from = "CP" + from;
    const iconv_t h = iconv_open("UTF-8", from.c_str());
    // iconv_open reports failure as -1, not null. Returning here keeps that value out of handle_,
    // where active and the destructor would take it for an open descriptor.
    if (h == reinterpret_cast<iconv_t>(-1)) return "unknown encoding \"" + name + "\" (try 437 or 850)";
    handle_ = h;
    return "";
}

bool CodePage::to_utf8(std::string_view in, std::string& out) const {
    out.clear();
    if (handle_ == nullptr) {
        out.assign(in);
        return true;
    }
    const auto h = static_cast<iconv_t>(handle_);
    // Puts the descriptor back in its initial state, so an earlier failed conversion cannot affect
    // this one. That state changes although the method is const, so two threads must not convert
    // through one CodePage at once.
    iconv(h, nullptr, nullptr, nullptr, nullptr);
    // A UTF-8 character takes at most four bytes, so text of a single-byte code page fits in one
    // pass; the growth under E2BIG covers anything longer.
    out.resize(in.size() * 4 + 8);
    char* src = const_cast<char*>(in.data());
    std::size_t src_left = in.size();
    char* dst = out.data();
    std::size_t dst_left = out.size();
    while (src_left > 0) {
        if (iconv(h, &src, &src_left, &dst, &dst_left) == static_cast<std::size_t>(-1)) {
            // After any other error out still has its enlarged size and partial contents, so
            // callers must not use it.
            if (errno != E2BIG) return false;
            // resize can move the buffer, so dst is rebuilt from the count of bytes written; iconv
            // has already advanced src past the converted input.
            const std::size_t used = out.size() - dst_left;
            out.resize(out.size() * 2);
            dst = out.data() + used;
            dst_left = out.size() - used;
        }
    }
    out.resize(out.size() - dst_left);
    return true;
}

// ---- Values -------------------------------------------------------------------------------------------

bool decode_value(std::string_view field, std::string& bytes) {
    // 0x80 is the escape: a second 0x80 after it stands for one such byte, any other n for n zero
    // bytes. So 01 80 03 gives 01 00 00 00, and 80 80 gives 80.
    bytes.clear();
    for (std::size_t i = 0; i < field.size(); ++i) {
        const auto c = static_cast<std::uint8_t>(field[i]);
        if (c != 0x80) {
            bytes.push_back(static_cast<char>(c));
            continue;
        }
        if (i + 1 >= field.size()) return false;
        const auto n = static_cast<std::uint8_t>(field[++i]);
        if (n == 0x80) {
            bytes.push_back(static_cast<char>(0x80));
        } else {
            bytes.append(n, '\0');
        }
        // Only an escape can make the result outgrow the field, by up to 255 zeros for two bytes,
        // so the limit is tested after escapes alone.
        if (bytes.size() > 64) return true;  // longer than any type; its length says so
    }
    return true;
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<std::uint8_t>(s[i]);
        int extra = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + static_cast<std::size_t>(extra) >= s.size()) return false;
        for (int k = 1; k <= extra; ++k) {
            const auto d = static_cast<std::uint8_t>(s[i + static_cast<std::size_t>(k)]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // The bit patterns alone would let through spellings longer than needed, such as C0 AF for
        // 0x2F, as well as surrogates and values above the Unicode range; UTF-8 forbids them.
        if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}

// High bytes are converted one by one, so a byte without a character is escaped alone and its
// neighbours still read as text. A backslash becomes \x5C, so it cannot be taken for the start of
// an escape.
std::string escape_bytes(std::string_view bytes, const CodePage& code_page) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    std::string one;
    for (char ch : bytes) {
        const auto c = static_cast<std::uint8_t>(ch);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(ch);
            continue;
        }
        // The result must start with a non-ASCII byte; a high byte mapped to an ASCII or control
        // character would otherwise read as a different stored byte.
        if (c >= 0x80 && code_page.active() && code_page.to_utf8(std::string_view(&ch, 1), one) && valid_utf8(one) &&
            !one.empty() && static_cast<std::uint8_t>(one[0]) >= 0x80) {
            out += one;
            continue;
        }
        out += "\\x";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

// Bytes from 0x80 up are copied as they are, so the result is valid JSON only if s is valid UTF-8.
void append_json_string(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : s) {
        const auto c = static_cast<std::uint8_t>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
            } else {
                out.push_back(ch);
            }
        }
    }
    out.push_back('"');
}

FieldValue field_value(std::string_view stored, const FieldType* type, const CodePage& code_page, bool need_utf8) {
    FieldValue v;
    if (type != nullptr && *type != FieldType::text) {
        if (decode_number(stored, *type, v).empty()) return v;
        v = FieldValue{};
    } else if (type != nullptr) {
        // With no code page open the conversion is a plain copy that succeeds, so need_utf8 alone
        // decides whether bytes that are not UTF-8 end up escaped.
        if (code_page.to_utf8(stored, v.text) && (!need_utf8 || valid_utf8(v.text))) {
            v.kind = FieldValue::Kind::is_text;
            return v;
        }
    }
    v.kind = FieldValue::Kind::is_escaped;
    v.text = escape_bytes(stored, code_page);
    return v;
}

// Text keeps its stored bytes, with no code page conversion, so keys are built from what the table
// holds. The message is worded to follow a field name, which callers put in front. On failure out
// is unchanged.
std::string field_as_input(std::string_view stored, FieldType type, std::string& out) {
    if (type == FieldType::text) {
        out.assign(stored);
        return "";
    }
    FieldValue v;
    if (std::string m = decode_number(stored, type, v); !m.empty()) {
        return std::string("does not read as a ") + field_type_name(type) + ": " + m;
    }
    out = v.text;
    return "";
}

// ---- Keys ---------------------------------------------------------------------------------------------

std::string prepare_keys(const Schema& schema, SchemaKeys& out) {
    out = SchemaKeys{};
    out.schema = &schema;
    for (const IndexDef& x : schema.indexes) {
        if (x.tag == 0) continue;
        std::vector<int> numbers;
        for (const std::string& f : x.fields) {
            int found = -1;
            for (std::size_t i = 0; i < schema.fields.size() && found < 0; ++i) {
                if (fold_equal(schema.fields[i].name.c_str(), f.c_str())) found = static_cast<int>(i);
            }
            if (found < 0) return "index \"" + x.name + "\": key field \"" + f + "\" is not a field";
            numbers.push_back(found);
        }
        // Both vectors grow together, and only once all the key's fields are found, so the same
        // position in each refers to the same index.
        out.indexes.push_back(&x);
        out.field_numbers.push_back(std::move(numbers));
    }
    return "";
}

std::string record_keys(const SchemaKeys& keys, const std::vector<std::string_view>& fields,
                        std::vector<std::vector<std::uint8_t>>& out) {
    out.resize(keys.indexes.size());
    std::string text;
    for (std::size_t i = 0; i < keys.indexes.size(); ++i) {
        std::vector<std::uint8_t>& key = out[i];
        key.clear();
        key.push_back(static_cast<std::uint8_t>(static_cast<std::int8_t>(keys.indexes[i]->tag)));
        for (int n : keys.field_numbers[i]) {
            const FieldDef& f = keys.schema->fields[static_cast<std::size_t>(n)];
            // A record with fewer fields than the schema reads as if the rest were empty: an empty
            // text is accepted, while a number fails on its width.
            const std::string_view stored =
                static_cast<std::size_t>(n) < fields.size() ? fields[static_cast<std::size_t>(n)] : std::string_view();
            if (std::string m = field_as_input(stored, f.type, text); !m.empty()) return "field " + f.name + " " + m;
            if (std::string m = append_key_field(key, f.type, text); !m.empty()) {
                return "field " + f.name + ": " + m;
            }
        }
    }
    return "";
}

std::string record_key_values(const SchemaKeys& keys, const std::vector<std::string_view>& fields,
                              std::vector<std::string>& texts, std::vector<Value>& out) {
    const std::size_t count = keys.schema->fields.size();
    out.assign(count, Value{});
    texts.resize(count);
    std::vector<bool> done(count, false);
    for (const std::vector<int>& numbers : keys.field_numbers) {
        for (int n : numbers) {
            const auto i = static_cast<std::size_t>(n);
            if (done[i]) continue;
            done[i] = true;
            const FieldDef& f = keys.schema->fields[i];
            const std::string_view stored = i < fields.size() ? fields[i] : std::string_view();
            if (f.type == FieldType::text) {
                texts[i].clear();
                // parse_value keeps a view of its input, so text is passed straight from fields,
                // whose storage must outlive out; texts[i] is only cleared of what an earlier
                // record left.
                if (std::string m = parse_value(f.type, stored, out[i]); !m.empty()) {
                    return "field " + f.name + ": " + m;
                }
                continue;
            }
            if (std::string m = field_as_input(stored, f.type, texts[i]); !m.empty())
                return "field " + f.name + " " + m;
            if (std::string m = parse_value(f.type, texts[i], out[i]); !m.empty()) {
                return "field " + f.name + ": " + m;
            }
        }
    }
    return "";
}

std::string schema_matches_header(const Schema& schema, const std::vector<std::string>& names) {
    if (schema.fields.size() != names.size()) {
        return "the schema has " + std::to_string(schema.fields.size()) + " fields, the data file's header " +
               std::to_string(names.size());
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        // fold_equal is given C strings, which end at the first NUL; comparing the sizes as well
        // catches a name with a NUL inside it.
        if (!fold_equal(schema.fields[i].name.c_str(), names[i].c_str()) ||
            schema.fields[i].name.size() != names[i].size()) {
            return "field " + std::to_string(i + 1) + " is \"" + schema.fields[i].name + "\" in the schema and \"" +
                   names[i] + "\" in the data file's header";
        }
    }
    return "";
}

}  // namespace schema
