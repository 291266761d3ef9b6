// Writes whole tables: schema parsing and checks, the data file (header, then records streamed
// through a buffer as they come), the keys of every index collected in memory, and at the end one
// sorted run of catalogue entries and keys handed to the bulk tree writer. Both files are written
// under temporary names beside their final ones and renamed into place at the end.
//
// Data file: a 16-bit name block length L, a 16-bit field count N, the N field names with their
// NULs, then each record as a 16-bit body length and the body: the field strings in schema order,
// text as it is, numbers in the field value encoding, each with its NUL.
//
// Key layout: see table_writer.h. In short, tag byte, then per key field either the upper-cased
// text and a 0x00 byte, or a fixed number of base-32 digits of an order-preserving image of the
// number.
#include "tablebuild/table_writer.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <csv.h>

#include "common/bytes.h"
#include "table/table.h"
#include "dos/values.h"
#include "tablebuild/tree_writer.h"

namespace tablebuild {
namespace {

constexpr int kMinPageSize = 26;
constexpr int kMaxPageSize = 512;
constexpr int kTreePageHeader = 16;
constexpr int kBranchSlot = 12;
constexpr std::size_t kMaxBody = 32767;
// L + 4 is taken as a 16-bit sum when the header is read, so the name block stays below that.
constexpr std::size_t kMaxNameBlock = 65535 - 4;
constexpr std::size_t kWriteBuffer = 1 << 20;

// ---- Small text helpers ---------------------------------------------------------------------

bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold_byte(static_cast<std::uint8_t>(a[i])) != fold_byte(static_cast<std::uint8_t>(b[i]))) return false;
    }
    return true;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(fold_byte(static_cast<std::uint8_t>(c)));
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

std::string in_quotes(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", b);
            out += hex;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string errno_text() { return std::strerror(errno); }

// ---- Field types ------------------------------------------------------------------------------

struct TypeName {
    const char* name;
    FieldType type;
};
constexpr TypeName kTypeNames[] = {
    {"text", FieldType::text},      {"char", FieldType::char_type},   {"short", FieldType::short_type},
    {"long", FieldType::long_type}, {"float", FieldType::float_type}, {"double", FieldType::double_type},
};

bool type_from_name(std::string_view name, FieldType& type) {
    for (const TypeName& t : kTypeNames) {
        if (iequal(name, t.name)) {
            type = t.type;
            return true;
        }
    }
    return false;
}

// ---- Parsed values ------------------------------------------------------------------------------

struct Value {
    std::string_view text;  // the text of a text field
    std::int64_t integer = 0;
    float single = 0;
    double real = 0;
};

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

// Parses `raw` as `type` into `out`; gives "" or a message (without the field name).
std::string parse_value(FieldType type, std::string_view raw, Value& out) {
    if (type == FieldType::text) {
        if (raw.find('\0') != std::string_view::npos) return "the text holds a NUL byte";
        out.text = raw;
        return "";
    }
    std::string_view s = trim(raw);
    if (s.empty()) return "is empty; " + std::string(range_of(type)) + " needs a number";
    std::string_view digits = s;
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
        if (r.ec == std::errc::result_out_of_range && r.ptr == last) {
            return in_quotes(raw) + " does not fit in " + range_of(type);
        }
        if (r.ec != std::errc() || r.ptr != last) return in_quotes(raw) + " is not a number";
        if (!std::isfinite(as_double)) return in_quotes(raw) + " is not a finite number";
        return "";
    }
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
    body.append(buf, std::strlen(buf) + 1);
}

// ---- Key layout ---------------------------------------------------------------------------------

constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";

void append_digits(std::vector<std::uint8_t>& key, std::uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
        key.push_back(static_cast<std::uint8_t>(kDigits[(value >> (5 * i)) & 31]));
    }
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

// ---- Schema text --------------------------------------------------------------------------------

// Splits a schema line into tokens: runs of characters other than blanks and commas, or
// double-quoted strings (a doubled quote stands for one). '#' outside quotes ends the line.
std::string tokenize(std::string_view line, std::vector<std::string>& tokens) {
    tokens.clear();
    std::size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == ',' || c == '\r') {
            ++i;
        } else if (c == '#') {
            break;
        } else if (c == '"') {
            std::string tok;
            ++i;
            bool closed = false;
            while (i < line.size()) {
                if (line[i] == '"') {
                    if (i + 1 < line.size() && line[i + 1] == '"') {
                        tok.push_back('"');
                        i += 2;
                        continue;
                    }
                    ++i;
                    closed = true;
                    break;
                }
                tok.push_back(line[i++]);
            }
            if (!closed) return "a quoted name is not closed";
            tokens.push_back(std::move(tok));
        } else {
            std::size_t j = i;
            while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != ',' && line[j] != '"' &&
                   line[j] != '#' && line[j] != '\r') {
                ++j;
            }
            tokens.emplace_back(line.substr(i, j - i));
            i = j;
        }
    }
    return "";
}

bool parse_tag(std::string_view s, int& tag) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    int v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) return false;
    tag = v;
    return true;
}

std::uint8_t tag_byte(int tag) { return static_cast<std::uint8_t>(static_cast<std::int8_t>(tag)); }

int find_field(const Schema& schema, std::string_view name) {
    for (std::size_t i = 0; i < schema.fields.size(); ++i) {
        if (iequal(schema.fields[i].name, name)) return static_cast<int>(i);
    }
    return -1;
}

std::string check_name(std::string_view what, std::string_view name) {
    if (name.empty()) return std::string(what) + " name is empty";
    if (name.find('\0') != std::string_view::npos)
        return std::string(what) + " name " + in_quotes(name) + " holds a NUL byte";
    return "";
}

// ---- Temporary files and signals --------------------------------------------------------------

constexpr int kTempSlots = 16;
constexpr std::size_t kTempPathMax = 4096;
char g_temp_paths[kTempSlots][kTempPathMax];
volatile std::sig_atomic_t g_temp_used[kTempSlots];

int register_temp(const std::string& path) {
    if (path.size() >= kTempPathMax) return -1;
    for (int i = 0; i < kTempSlots; ++i) {
        if (g_temp_used[i] == 0) {
            std::memcpy(g_temp_paths[i], path.c_str(), path.size() + 1);
            g_temp_used[i] = 1;
            return i;
        }
    }
    return -1;
}

void unregister_temp(int slot) {
    if (slot >= 0) g_temp_used[slot] = 0;
}

extern "C" void remove_temporaries_and_die(int sig) {
    for (int i = 0; i < kTempSlots; ++i) {
        if (g_temp_used[i] != 0) ::unlink(g_temp_paths[i]);
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// A temporary file beside `final_path`, removed again unless it was renamed into place.
class TempFile {
public:
    TempFile() = default;
    ~TempFile() { remove(); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // Creates it; gives the open descriptor, or -1 with errno set.
    int create(const std::string& final_path) {
        const std::filesystem::path p(final_path);
        std::string templ = (p.parent_path() / ("." + p.filename().string() + ".tmp-XXXXXX")).string();
        if (p.parent_path().empty()) templ = "." + p.filename().string() + ".tmp-XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        const int fd = ::mkstemp(buf.data());
        if (fd < 0) return -1;
        // mkstemp makes the file private; give it the mode a new file gets.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd, 0666 & ~mask);
        path_ = buf.data();
        slot_ = register_temp(path_);
        return fd;
    }
    const std::string& path() const { return path_; }
    bool exists() const { return !path_.empty(); }
    // The file has been renamed away: nothing to remove any more.
    void release() {
        unregister_temp(slot_);
        slot_ = -1;
        path_.clear();
    }
    void remove() {
        if (!path_.empty()) ::unlink(path_.c_str());
        release();
    }

private:
    std::string path_;
    int slot_ = -1;
};

// Renames `from` to `to`; without `replace` it fails with EEXIST when `to` exists.
int move_into_place(const std::string& from, const std::string& to, bool replace) {
    if (replace) return std::rename(from.c_str(), to.c_str());
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
#endif
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return std::rename(from.c_str(), to.c_str());
}

int sync_path(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return -1;
    const int r = ::fsync(fd);
    ::close(fd);
    return r;
}

// The names in `dir` that equal `name` without regard to case (a-z only).
std::vector<std::string> case_matches(const std::string& dir, const std::string& name) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir.empty() ? "." : dir, ec)) {
        const std::string n = entry.path().filename().string();
        if (iequal(n, name)) found.push_back(n);
    }
    return found;
}

// ---- Keys held in memory ------------------------------------------------------------------------

struct KeyEntry {
    std::uint64_t offset;  // into the index's arena
    std::int32_t position;
    std::int16_t length;
};

struct IndexKeys {
    const IndexDef* def = nullptr;
    std::vector<int> field_numbers;
    std::vector<std::uint8_t> arena;
    std::vector<KeyEntry> entries;
};

bool entry_less(const std::uint8_t* a, std::int16_t al, std::int32_t ap, const std::uint8_t* b, std::int16_t bl,
                std::int32_t bp) {
    const std::int16_t r = tbl_key_compare(a, al, b, bl);
    if (r != 0) return r < 0;
    return ap < bp;
}

}  // namespace

// ---- Public helpers -------------------------------------------------------------------------------

const char* field_type_name(FieldType type) {
    for (const TypeName& t : kTypeNames) {
        if (t.type == type) return t.name;
    }
    return "?";
}

int max_key_length(int page_size) { return (page_size - kTreePageHeader) / 2 - kBranchSlot; }

namespace {

std::string check_field(const Schema& schema, std::size_t i) {
    const FieldDef& f = schema.fields[i];
    if (std::string m = check_name("a field", f.name); !m.empty()) return m;
    for (std::size_t j = 0; j < i; ++j) {
        if (iequal(schema.fields[j].name, f.name)) {
            return "field " + in_quotes(f.name) + " is named twice (names are compared without regard to case)";
        }
    }
    return "";
}

std::string check_name_block(const Schema& schema) {
    std::size_t name_block = 0;
    for (const FieldDef& f : schema.fields) name_block += f.name.size() + 1;
    if (name_block > kMaxNameBlock || schema.fields.size() > 32767) {
        return "the field names take " + std::to_string(name_block) + " bytes, more than the " +
               std::to_string(kMaxNameBlock) + " that the data file header holds";
    }
    return "";
}

std::string check_index(const Schema& schema, std::size_t i) {
    const IndexDef& x = schema.indexes[i];
    if (std::string m = check_name("an index", x.name); !m.empty()) return m;
    if (x.tag < -128 || x.tag > 127) {
        return "index " + in_quotes(x.name) + ": tag " + std::to_string(x.tag) +
               " is out of range (1 to 127 or -128 to -1; 0 for stored order)";
    }
    for (std::size_t j = 0; j < i; ++j) {
        const IndexDef& y = schema.indexes[j];
        if (iequal(y.name, x.name)) {
            return "index " + in_quotes(x.name) + " is named twice (names are compared without regard to case)";
        }
        if (y.tag == x.tag) {
            return "indexes " + in_quotes(y.name) + " and " + in_quotes(x.name) + " have the same tag " +
                   std::to_string(x.tag);
        }
        if (fold_byte(tag_byte(y.tag)) == fold_byte(tag_byte(x.tag))) {
            return "indexes " + in_quotes(y.name) + " (tag " + std::to_string(y.tag) + ") and " + in_quotes(x.name) +
                   " (tag " + std::to_string(x.tag) +
                   ") have tags whose bytes are one letter in two cases: their keys would mix";
        }
    }
    if (x.tag != 0 && x.fields.empty()) return "index " + in_quotes(x.name) + " has no key fields";
    for (const std::string& f : x.fields) {
        if (find_field(schema, f) < 0) {
            return "index " + in_quotes(x.name) + ": key field " + in_quotes(f) + " is not a field of the schema";
        }
    }
    return "";
}

}  // namespace

std::string validate_schema(const Schema& schema) {
    if (schema.fields.empty()) return "the schema has no fields";
    for (std::size_t i = 0; i < schema.fields.size(); ++i) {
        if (std::string m = check_field(schema, i); !m.empty()) return m;
    }
    if (std::string m = check_name_block(schema); !m.empty()) return m;
    for (std::size_t i = 0; i < schema.indexes.size(); ++i) {
        if (std::string m = check_index(schema, i); !m.empty()) return m;
    }
    return "";
}

std::string parse_schema(std::string_view text, Schema& out) {
    out = Schema{};
    std::vector<std::string> tokens;
    std::vector<std::size_t> index_lines;
    auto at = [](std::size_t line) { return "line " + std::to_string(line) + ": "; };
    std::size_t line_no = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++line_no;
        if (line.find('\0') != std::string_view::npos) return at(line_no) + "the line holds a NUL byte";
        if (std::string m = tokenize(line, tokens); !m.empty()) return at(line_no) + m;
        if (tokens.empty()) continue;
        if (iequal(tokens[0], "field")) {
            if (tokens.size() != 3) return at(line_no) + "expected: field NAME TYPE";
            FieldDef f;
            f.name = tokens[1];
            if (!type_from_name(tokens[2], f.type)) {
                return at(line_no) + "unknown field type " + in_quotes(tokens[2]) +
                       " (text, char, short, long, float or double)";
            }
            out.fields.push_back(std::move(f));
            if (std::string m = check_field(out, out.fields.size() - 1); !m.empty()) return at(line_no) + m;
        } else if (iequal(tokens[0], "index")) {
            if (tokens.size() < 3) return at(line_no) + "expected: index NAME TAG FIELD[,FIELD...]";
            IndexDef x;
            x.name = tokens[1];
            if (!parse_tag(tokens[2], x.tag))
                return at(line_no) + "index tag " + in_quotes(tokens[2]) + " is not a number";
            x.fields.assign(tokens.begin() + 3, tokens.end());
            out.indexes.push_back(std::move(x));
            index_lines.push_back(line_no);
        } else {
            return at(line_no) + "unknown item " + in_quotes(tokens[0]) + " (expected field or index)";
        }
    }
    if (out.fields.empty()) return "the schema has no fields";
    if (std::string m = check_name_block(out); !m.empty()) return m;
    // Indexes are checked once every field is known, so a field line may follow the index lines.
    for (std::size_t i = 0; i < out.indexes.size(); ++i) {
        if (std::string m = check_index(out, i); !m.empty()) return at(index_lines[i]) + m;
    }
    return "";
}

std::string read_schema_file(const std::string& path, Schema& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return path + ": cannot open: " + errno_text();
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return path + ": cannot read: " + errno_text();
    std::string m = parse_schema(text.str(), out);
    if (m.empty()) return "";
    if (m.rfind("line ", 0) == 0) {
        const std::size_t colon = m.find(':');
        return path + ":" + m.substr(5, colon - 5) + m.substr(colon);
    }
    return path + ": " + m;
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

std::string table_paths(const std::string& name, TablePaths& out) {
    const std::size_t slash = name.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return "table name " + in_quotes(name) + " has no file name";
    const std::size_t dot = last.rfind('.');
    const std::string base = dot == std::string::npos ? last : last.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : last.substr(dot + 1);
    if (base.empty()) return "table name " + in_quotes(name) + " has no base name before its extension";
    if (base.size() > 8) {
        return "table name " + in_quotes(last) + " is longer than 8 characters, so the table could not be opened";
    }
    if (ext.size() > 3) {
        return "table name " + in_quotes(last) + " has an extension longer than 3 characters";
    }
    for (char c : last) {
        if (c == '\\' || c == ':' || c == '\0') {
            return "table name " + in_quotes(last) + " holds a character that a DOS file name cannot (\\ or :)";
        }
    }
    if (base.find('.') != std::string::npos) return "table name " + in_quotes(last) + " holds more than one '.'";
    out.data_path = dir + upper(base) + ".DB";
    out.index_path = dir + upper(base) + ".IDX";
    return "";
}

// ---- The writer ---------------------------------------------------------------------------------

struct TableWriter::State {
    Schema schema;
    BuildOptions options;
    TablePaths paths;
    TempFile data_temp;
    TempFile index_temp;
    int fd = -1;
    std::vector<char> buffer;
    std::size_t buffered = 0;
    std::uint64_t offset = 0;  // bytes of the data file so far
    std::uint64_t records = 0;
    std::vector<IndexKeys> indexes;     // the tree indexes (tag not 0)
    std::vector<std::string> replaced;  // other-case names of the table's files, removed at the end
    std::vector<Value> values;
    std::string body;
    bool opened = false;

    std::string write(const void* data, std::size_t n) {
        const char* p = static_cast<const char*>(data);
        while (n > 0) {
            if (buffered == buffer.size()) {
                if (std::string m = flush(); !m.empty()) return m;
            }
            const std::size_t take = std::min(n, buffer.size() - buffered);
            std::memcpy(buffer.data() + buffered, p, take);
            buffered += take;
            p += take;
            n -= take;
        }
        return "";
    }
    std::string flush() {
        std::size_t done = 0;
        while (done < buffered) {
            const ssize_t w = ::write(fd, buffer.data() + done, buffered - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                return paths.data_path + ": cannot write: " + errno_text();
            }
            done += static_cast<std::size_t>(w);
        }
        buffered = 0;
        return "";
    }
    void close_fd() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

TableWriter::TableWriter() : state_(std::make_unique<State>()) {}
TableWriter::~TableWriter() { abandon(); }

std::uint64_t TableWriter::records() const { return state_->records; }

void TableWriter::abandon() {
    State& s = *state_;
    s.close_fd();
    s.data_temp.remove();
    s.index_temp.remove();
    s.indexes.clear();
    s.opened = false;
}

std::string TableWriter::open(const std::string& name, const Schema& schema, const BuildOptions& options) {
    abandon();
    state_ = std::make_unique<State>();
    State& s = *state_;
    if (options.page_size < kMinPageSize || options.page_size > kMaxPageSize) {
        return "page size " + std::to_string(options.page_size) + " is out of range (" + std::to_string(kMinPageSize) +
               " to " + std::to_string(kMaxPageSize) + ")";
    }
    if (options.fill_percent < 1 || options.fill_percent > 100) {
        return "fill " + std::to_string(options.fill_percent) + "% is out of range (1 to 100)";
    }
    if (std::string m = validate_schema(schema); !m.empty()) return m;
    if (std::string m = table_paths(name, s.paths); !m.empty()) return m;
    s.schema = schema;
    s.options = options;

    // Every key and catalogue entry must fit a page.
    const int max_key = max_key_length(options.page_size);
    for (const IndexDef& x : s.schema.indexes) {
        const std::size_t len = catalog_entry(s.schema, x).size();
        if (static_cast<int>(len) > max_key) {
            return "index " + in_quotes(x.name) + ": its catalogue entry is " + std::to_string(len) +
                   " bytes, more than the " + std::to_string(std::max(max_key, 0)) + " that fit in a page of " +
                   std::to_string(options.page_size) + " bytes";
        }
        if (x.tag == 0) continue;
        IndexKeys keys;
        keys.def = &x;
        for (const std::string& f : x.fields) keys.field_numbers.push_back(find_field(s.schema, f));
        s.indexes.push_back(std::move(keys));
    }

    // The table's files, in any letter case, are there already?
    const std::filesystem::path data_path(s.paths.data_path);
    const std::string dir = data_path.parent_path().string();
    std::error_code ec;
    if (!dir.empty() && !std::filesystem::is_directory(dir, ec))
        return "directory " + in_quotes(dir) + " does not exist";
    for (const std::string* target : {&s.paths.data_path, &s.paths.index_path}) {
        const std::string file = std::filesystem::path(*target).filename().string();
        for (const std::string& found : case_matches(dir, file)) {
            if (!options.force) {
                const std::string shown = dir.empty() ? found : (std::filesystem::path(dir) / found).string();
                return shown + " already exists (use --force to replace the table)";
            }
            if (found != file) s.replaced.push_back((std::filesystem::path(dir) / found).string());
        }
    }

    s.fd = s.data_temp.create(s.paths.data_path);
    if (s.fd < 0) return s.paths.data_path + ": cannot create a temporary file beside it: " + errno_text();
    const int ifd = s.index_temp.create(s.paths.index_path);
    if (ifd < 0) {
        const std::string m = s.paths.index_path + ": cannot create a temporary file beside it: " + errno_text();
        abandon();
        return m;
    }
    ::close(ifd);
    s.buffer.resize(kWriteBuffer);

    // Header: name block length, field count, the names.
    std::string names;
    for (const FieldDef& f : s.schema.fields) {
        names += f.name;
        names.push_back('\0');
    }
    std::uint8_t head[4];
    store_u16(head, static_cast<std::uint16_t>(names.size()));
    store_i16(head + 2, static_cast<std::int16_t>(s.schema.fields.size()));
    std::string m = s.write(head, sizeof head);
    if (m.empty()) m = s.write(names.data(), names.size());
    if (!m.empty()) {
        abandon();
        return m;
    }
    s.offset = sizeof head + names.size();
    s.values.resize(s.schema.fields.size());
    s.opened = true;
    return "";
}

std::string TableWriter::add_record(const std::vector<std::string_view>& values) {
    State& s = *state_;
    if (!s.opened) return "the table writer is not open";
    if (values.size() != s.schema.fields.size()) {
        return std::to_string(values.size()) + " values for " + std::to_string(s.schema.fields.size()) + " fields";
    }
    s.body.clear();
    for (std::size_t i = 0; i < values.size(); ++i) {
        const FieldDef& f = s.schema.fields[i];
        if (std::string m = parse_value(f.type, values[i], s.values[i]); !m.empty()) return f.name + ": " + m;
        append_stored(s.body, f.type, s.values[i]);
    }
    if (s.body.size() > kMaxBody) {
        return "the record is " + std::to_string(s.body.size()) + " bytes, more than " + std::to_string(kMaxBody);
    }
    const std::uint64_t position = s.offset;
    const std::uint64_t end = position + 2 + s.body.size();
    if (end > s.options.max_data_size) {
        return "the data file would pass " + std::to_string(s.options.max_data_size) +
               " bytes (record positions are signed 32-bit)";
    }
    // The keys go straight into each index's arena; a key that does not fit a page takes back
    // the keys of this record, so a refused record leaves no key behind.
    const int max_key = max_key_length(s.options.page_size);
    for (std::size_t i = 0; i < s.indexes.size(); ++i) {
        IndexKeys& x = s.indexes[i];
        const std::size_t start = x.arena.size();
        x.arena.push_back(tag_byte(x.def->tag));
        for (int n : x.field_numbers) {
            const auto f = static_cast<std::size_t>(n);
            append_key_value(x.arena, s.schema.fields[f].type, s.values[f]);
        }
        const std::size_t length = x.arena.size() - start;
        if (static_cast<int>(length) > max_key) {
            for (std::size_t j = 0; j < i; ++j) {
                IndexKeys& y = s.indexes[j];
                y.arena.resize(y.entries.back().offset);
                y.entries.pop_back();
            }
            x.arena.resize(start);
            return "index " + in_quotes(x.def->name) + ": the key is " + std::to_string(length) +
                   " bytes, more than the " + std::to_string(std::max(max_key, 0)) + " that fit in a page of " +
                   std::to_string(s.options.page_size) + " bytes";
        }
        x.entries.push_back({start, static_cast<std::int32_t>(position), static_cast<std::int16_t>(length)});
    }
    std::uint8_t len[2];
    store_i16(len, static_cast<std::int16_t>(s.body.size()));
    std::string m = s.write(len, sizeof len);
    if (m.empty()) m = s.write(s.body.data(), s.body.size());
    if (!m.empty()) return m;
    s.offset = end;
    ++s.records;
    return "";
}

std::string TableWriter::finish(BuildStats* stats) {
    State& s = *state_;
    if (!s.opened) return "the table writer is not open";
    auto fail = [&](std::string m) {
        abandon();
        return m;
    };
    if (std::string m = s.flush(); !m.empty()) return fail(m);
    if (::fsync(s.fd) != 0 || ::close(s.fd) != 0) {
        s.fd = -1;
        return fail(s.paths.data_path + ": cannot write: " + errno_text());
    }
    s.fd = -1;

    auto report = [&](const char* phase) {
        if (s.options.progress) s.options.progress(BuildProgress{phase, 0, 0, s.records});
    };
    report("sorting");

    // Catalogue entries, then each index's keys; each run sorted, the runs put in key order.
    struct Run {
        std::vector<std::uint8_t> arena;
        std::vector<KeyEntry> entries;
    };
    Run catalog_run;
    for (const IndexDef& x : s.schema.indexes) {
        const std::vector<std::uint8_t> e = catalog_entry(s.schema, x);
        catalog_run.entries.push_back(
            {catalog_run.arena.size(), static_cast<std::int32_t>(x.tag), static_cast<std::int16_t>(e.size())});
        catalog_run.arena.insert(catalog_run.arena.end(), e.begin(), e.end());
    }
    struct RunRef {
        const std::uint8_t* arena;
        std::vector<KeyEntry>* entries;
        std::uint8_t first;
    };
    std::vector<RunRef> runs;
    runs.push_back({catalog_run.arena.data(), &catalog_run.entries, 0x00});
    std::uint64_t key_count = 0;
    for (IndexKeys& x : s.indexes) {
        runs.push_back({x.arena.data(), &x.entries, tag_byte(x.def->tag)});
        key_count += x.entries.size();
    }
    // Data keys hold no byte that tbl_key_compare folds other than their tag byte, which is the
    // same in a whole run, so within a run of data keys a plain byte compare gives the order of
    // tbl_key_compare, several times faster. Every run is then checked pair by pair with
    // tbl_key_compare all the same, and a run found out of order is sorted again with it. The
    // catalogue (index names as written, in any case) is always sorted with tbl_key_compare.
    auto in_order = [](const std::uint8_t* base, const std::vector<KeyEntry>& run) {
        for (std::size_t i = 1; i < run.size(); ++i) {
            const KeyEntry& a = run[i - 1];
            const KeyEntry& b = run[i];
            if (!entry_less(base + a.offset, a.length, a.position, base + b.offset, b.length, b.position)) return false;
        }
        return true;
    };
    for (RunRef& r : runs) {
        const std::uint8_t* base = r.arena;
        if (r.first != 0x00) {
            std::sort(r.entries->begin(), r.entries->end(), [base](const KeyEntry& a, const KeyEntry& b) {
                const int c = std::memcmp(base + a.offset, base + b.offset,
                                          static_cast<std::size_t>(std::min(a.length, b.length)));
                if (c != 0) return c < 0;
                if (a.length != b.length) return a.length < b.length;
                return a.position < b.position;
            });
            if (in_order(base, *r.entries)) continue;
        }
        std::sort(r.entries->begin(), r.entries->end(), [base](const KeyEntry& a, const KeyEntry& b) {
            return entry_less(base + a.offset, a.length, a.position, base + b.offset, b.length, b.position);
        });
    }
    // Runs follow each other in the order of their first bytes.
    std::stable_sort(runs.begin(), runs.end(),
                     [](const RunRef& a, const RunRef& b) { return tbl_key_compare(&a.first, 1, &b.first, 1) < 0; });
    std::vector<TreeEntryRef> entries;
    entries.reserve(catalog_run.entries.size() + key_count);
    for (const RunRef& r : runs) {
        if (!entries.empty() && !r.entries->empty()) {
            const TreeEntryRef& a = entries.back();
            const KeyEntry& b = r.entries->front();
            if (!entry_less(a.key, a.length, a.position, r.arena + b.offset, b.length, b.position)) {
                return fail("internal error: the keys of two indexes are not in ascending order");
            }
        }
        for (const KeyEntry& e : *r.entries) entries.push_back({r.arena + e.offset, e.length, e.position});
    }

    report("writing index");
    TreeShape shape;
    shape.page_size = static_cast<std::int16_t>(s.options.page_size);
    shape.fill_percent = s.options.fill_percent;
    if (std::string m = write_tree(s.index_temp.path(), entries, shape); !m.empty()) {
        return fail(s.paths.index_path + ": " + m);
    }
    if (sync_path(s.index_temp.path()) != 0) return fail(s.paths.index_path + ": cannot write: " + errno_text());

    // Into place: the data file, then the index file; if the second fails the first goes again.
    if (move_into_place(s.data_temp.path(), s.paths.data_path, s.options.force) != 0) {
        const bool exists = errno == EEXIST;
        return fail(s.paths.data_path + (exists ? " already exists (use --force to replace the table)"
                                                : ": cannot rename the temporary file: " + errno_text()));
    }
    s.data_temp.release();
    if (move_into_place(s.index_temp.path(), s.paths.index_path, s.options.force) != 0) {
        const bool exists = errno == EEXIST;
        const std::string m = s.paths.index_path + (exists ? " already exists (use --force to replace the table)"
                                                           : ": cannot rename the temporary file: " + errno_text());
        ::unlink(s.paths.data_path.c_str());
        return fail(m);
    }
    s.index_temp.release();
    for (const std::string& old : s.replaced) ::unlink(old.c_str());
    // Make the renames durable.
    const std::string dir = std::filesystem::path(s.paths.data_path).parent_path().string();
    sync_path(dir.empty() ? "." : dir);

    if (stats != nullptr) {
        stats->records = s.records;
        stats->keys = key_count;
        stats->data_bytes = s.offset;
        stats->paths = s.paths;
    }
    s.opened = false;
    s.indexes.clear();
    return "";
}

// ---- CSV import ---------------------------------------------------------------------------------

namespace {

struct CsvImport {
    TableWriter* writer = nullptr;
    const Schema* schema = nullptr;
    const BuildOptions* options = nullptr;
    std::string csv_path;
    std::uint64_t line = 1;  // line of the bytes being fed
    // The last line that began outside quotes: where a record that begins now began, since every
    // later line of a record begins inside a quoted field.
    std::uint64_t start_line = 1;
    bool inside_quotes = false;
    std::uint64_t record_line = 1;  // line where the current record began
    bool in_record = false;
    std::vector<std::string> fields;
    std::size_t field_count = 0;
    bool have_header = false;
    std::size_t columns = 0;
    std::vector<std::size_t> column_of_field;
    std::vector<std::string_view> values;
    std::string error;
    std::uint64_t bytes_read = 0;
    std::uint64_t total_bytes = 0;

    std::string where() const { return csv_path + ":" + std::to_string(record_line) + ": "; }

    void header() {
        columns = field_count;
        column_of_field.assign(schema->fields.size(), 0);
        for (std::size_t f = 0; f < schema->fields.size(); ++f) {
            const std::string& name = schema->fields[f].name;
            std::size_t found = columns;
            for (std::size_t c = 0; c < columns; ++c) {
                if (!iequal(trim(fields[c]), name)) continue;
                if (found != columns) {
                    error = where() + "columns " + std::to_string(found + 1) + " and " + std::to_string(c + 1) +
                            " both name field " + in_quotes(name);
                    return;
                }
                found = c;
            }
            if (found == columns) {
                error = where() + "the header has no column for field " + in_quotes(name);
                return;
            }
            column_of_field[f] = found;
        }
        values.resize(schema->fields.size());
        have_header = true;
    }

    void record() {
        if (!have_header) {
            header();
            return;
        }
        if (field_count != columns) {
            error = where() + std::to_string(field_count) + (field_count == 1 ? " column" : " columns") +
                    ", the header has " + std::to_string(columns);
            return;
        }
        for (std::size_t f = 0; f < values.size(); ++f) values[f] = fields[column_of_field[f]];
        if (std::string m = writer->add_record(values); !m.empty()) {
            error = where() + m;
            return;
        }
        const std::uint64_t n = writer->records();
        if (options->progress && (n & 0xFFFF) == 0) {
            options->progress(BuildProgress{"reading", bytes_read, total_bytes, n});
        }
    }
};

extern "C" void csv_field_cb(void* data, std::size_t len, void* ctx) {
    auto& im = *static_cast<CsvImport*>(ctx);
    if (!im.error.empty()) return;
    const char* p = static_cast<const char*>(data);
    if (!im.in_record) {
        im.in_record = true;
        im.field_count = 0;
        im.record_line = im.start_line;
    }
    if (im.field_count == im.fields.size()) im.fields.emplace_back();
    std::string& f = im.fields[im.field_count++];
    if (len == 0) {
        f.clear();
    } else {
        f.assign(p, len);
    }
}

extern "C" void csv_record_cb(int, void* ctx) {
    auto& im = *static_cast<CsvImport*>(ctx);
    if (!im.error.empty()) return;
    if (!im.in_record) return;  // nothing in it
    im.record();
    im.in_record = false;
    im.field_count = 0;
}

extern "C" int csv_no_space(unsigned char) { return 0; }

}  // namespace

std::string build_from_csv(const std::string& name, const std::string& csv_path, const Schema& schema,
                           const BuildOptions& options, BuildStats* stats) {
    std::FILE* in = std::fopen(csv_path.c_str(), "rb");
    if (in == nullptr) return csv_path + ": cannot open: " + errno_text();
    struct Closer {
        std::FILE* f;
        ~Closer() { std::fclose(f); }
    } closer{in};

    TableWriter writer;
    if (std::string m = writer.open(name, schema, options); !m.empty()) return m;

    CsvImport im;
    im.writer = &writer;
    im.schema = &schema;
    im.options = &options;
    im.csv_path = csv_path;
    struct stat st {};
    if (::fstat(::fileno(in), &st) == 0) im.total_bytes = static_cast<std::uint64_t>(st.st_size);

    csv_parser parser{};
    if (csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI | CSV_APPEND_NULL) != 0) return "out of memory";
    struct ParserFree {
        csv_parser* p;
        ~ParserFree() { csv_free(p); }
    } parser_free{&parser};
    csv_set_space_func(&parser, csv_no_space);

    auto parse_error = [&]() {
        const int e = csv_error(&parser);
        if (e == CSV_ENOMEM || e == CSV_ETOOBIG) return csv_path + ": out of memory";
        return csv_path + ":" + std::to_string(im.line) +
               ": malformed CSV (a quote inside an unquoted field, or text after a closing quote)";
    };

    std::vector<char> chunk(1 << 20);
    bool first_chunk = true;
    bool at_line_start = true;
    for (;;) {
        const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), in);
        if (got == 0) {
            if (std::ferror(in)) return csv_path + ": cannot read: " + errno_text();
            break;
        }
        im.bytes_read += got;
        std::size_t pos = 0;
        if (first_chunk) {
            first_chunk = false;
            if (got >= 3 && std::memcmp(chunk.data(), "\xEF\xBB\xBF", 3) == 0) pos = 3;  // UTF-8 mark
        }
        while (pos < got) {
            const void* nl = std::memchr(chunk.data() + pos, '\n', got - pos);
            const std::size_t end =
                nl == nullptr ? got : static_cast<std::size_t>(static_cast<const char*>(nl) - chunk.data()) + 1;
            const std::size_t n = end - pos;
            if (at_line_start && !im.inside_quotes) im.start_line = im.line;
            if (std::count(chunk.data() + pos, chunk.data() + end, '"') % 2 != 0) im.inside_quotes = !im.inside_quotes;
            at_line_start = nl != nullptr;
            if (csv_parse(&parser, chunk.data() + pos, n, csv_field_cb, csv_record_cb, &im) != n) return parse_error();
            if (!im.error.empty()) return im.error;
            if (nl != nullptr) ++im.line;
            pos = end;
        }
    }
    if (csv_fini(&parser, csv_field_cb, csv_record_cb, &im) != 0) {
        if (csv_error(&parser) == CSV_EPARSE) {
            return csv_path + ":" + std::to_string(im.in_record ? im.record_line : im.start_line) +
                   ": a quoted field is not closed";
        }
        return parse_error();
    }
    if (!im.error.empty()) return im.error;
    if (!im.have_header) return csv_path + ": no header row";
    return writer.finish(stats);
}

void remove_temporaries_on_signal() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, remove_temporaries_and_die);
}

}  // namespace tablebuild
