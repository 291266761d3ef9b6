// Schema text and the checks of a schema. Names are compared as the table layer compares them:
// without regard to case, a to z only; duplicates are found through a hash set of the upper-cased
// names, so a schema of many fields is checked in linear time.
#include "schema/schema.h"

#include <charconv>
#include <unordered_set>

#include "common/bytes.h"
#include "host/files.h"
#include "schema/text.h"

namespace schema {
namespace {

// No schema is anywhere near this long; a longer file is refused before it is read.
constexpr long long kMaxSchemaFile = 8 << 20;

// One row ties a schema word to its type. type_from_name reads the table from word to type and
// field_type_name from type to word, so a row added here serves both directions.
struct TypeName {
    const char* name;
    FieldType type;
};
constexpr TypeName kTypeNames[] = {
    {"text", FieldType::text},      {"char", FieldType::char_type},   {"short", FieldType::short_type},
    {"long", FieldType::long_type}, {"float", FieldType::float_type}, {"double", FieldType::double_type},
};

// The word matches in either case, so "LONG" and "long" give the same type. When nothing matches,
// `type` keeps the value it had.
bool type_from_name(std::string_view name, FieldType& type) {
    for (const TypeName& t : kTypeNames) {
        if (iequal(name, t.name)) {
            type = t.type;
            return true;
        }
    }
    return false;
}

// Splits a schema line into tokens: runs of characters other than blanks and commas, or
// double-quoted strings (a doubled quote stands for one). '#' outside quotes ends the line.
std::string tokenize(std::string_view line, std::vector<std::string>& tokens) {
    tokens.clear();
    std::size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        // A carriage return counts as a blank because parse_schema splits at line feeds only;
        // without this, the last token of a line ending in CR LF would carry the CR.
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
                    // A doubled quote adds one quote and the string goes on: "a""b" gives the
                    // five-character source a""b as a"b. A single quote falls through and closes
                    // the string.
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
            // An empty pair of quotes still adds a token, so the token count stays right and
            // check_name can report the empty name.
            tokens.push_back(std::move(tok));
        } else {
            std::size_t j = i;
            // A quote or '#' ends a bare token too, with no blank needed: ab"c d" gives the two
            // tokens ab and c d, and ab#c gives ab and a remark.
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

// Reads a whole decimal number. The plus sign is taken off first because std::from_chars accepts a
// minus but no plus. `tag` changes only on success, and its range is left to check_index.
bool parse_tag(std::string_view s, int& tag) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    int v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    // Requiring the end pointer to reach the end of the text refuses "12x", which from_chars alone
    // would read as 12; a number too large for int comes back as an error code.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) return false;
    tag = v;
    return true;
}

// As in the other checks here, an empty result means the name passed; otherwise it is the message,
// opening with `what`.
std::string check_name(std::string_view what, std::string_view name) {
    if (name.empty()) return std::string(what) + " name is empty";
    if (name.find('\0') != std::string_view::npos)
        return std::string(what) + " name " + in_quotes(name) + " holds a NUL byte";
    // CSV header names are compared trimmed, so such a name could never be matched.
    if (trim(name).size() != name.size()) {
        return std::string(what) + " name " + in_quotes(name) + " begins or ends with a space or tab";
    }
    return "";
}

// Checks field `f` against the fields before it, whose upper-cased names are in `seen`.
std::string check_field(const FieldDef& f, std::unordered_set<std::string>& seen) {
    if (std::string m = check_name("a field", f.name); !m.empty()) return m;
    // The insertion is both test and record: it fails when the upper-cased name is already there.
    // One set must therefore serve all fields of a schema, each passed once.
    if (!seen.insert(upper(f.name)).second) {
        return "field " + in_quotes(f.name) + " is named twice (names are compared without regard to case)";
    }
    return "";
}

// Each name costs its length plus one byte, so fields ID and NAME take 3 + 5 = 8. parse_schema
// keeps the same sum while reading and must count alike.
std::string check_name_block(const Schema& schema) {
    std::size_t name_block = 0;
    for (const FieldDef& f : schema.fields) name_block += f.name.size() + 1;
    if (name_block > kMaxNameBlock || schema.fields.size() > 32767) {
        return "the field names take " + std::to_string(name_block) + " bytes, more than the " +
               std::to_string(kMaxNameBlock) + " that the data file header holds";
    }
    return "";
}

// Checks index `i` against the indexes before it (there are at most 256 of them).
std::string check_index(const Schema& schema, std::size_t i) {
    const IndexDef& x = schema.indexes[i];
    if (std::string m = check_name("an index", x.name); !m.empty()) return m;
    // This comes before the comparisons below, so both tags given to tag_byte fit in one signed
    // byte; the earlier indexes have passed the same test.
    if (x.tag < -128 || x.tag > 127) {
        return "index " + in_quotes(x.name) + ": tag " + std::to_string(x.tag) +
               " is out of range (1 to 127 or -128 to -1; 0 for stored order)";
    }
    for (std::size_t j = 0; j < i; ++j) {
        const IndexDef& y = schema.indexes[j];
        if (iequal(y.name, x.name)) {
            return "index " + in_quotes(x.name) + " is named twice (names are compared without regard to case)";
        }
        // Tag 0 is no exception: a second index in stored order is refused as well.
        if (y.tag == x.tag) {
            return "indexes " + in_quotes(y.name) + " and " + in_quotes(x.name) + " have the same tag " +
                   std::to_string(x.tag);
        }
        // Equal tags were refused above, so a match here means two different tags, such as 65 and
        // 97, the letters A and a.
        if (fold_byte(tag_byte(y.tag)) == fold_byte(tag_byte(x.tag))) {
            return "indexes " + in_quotes(y.name) + " (tag " + std::to_string(y.tag) + ") and " + in_quotes(x.name) +
                   " (tag " + std::to_string(x.tag) +
                   ") have tags whose bytes are one letter in two cases: their keys would mix";
        }
    }
    // Only an index in stored order may go without key fields; any it does list must still exist.
    if (x.tag != 0 && x.fields.empty()) return "index " + in_quotes(x.name) + " has no key fields";
    for (const std::string& f : x.fields) {
        if (find_field(schema, f) < 0) {
            return "index " + in_quotes(x.name) + ": key field " + in_quotes(f) + " is not a field of the schema";
        }
    }
    return "";
}

}  // namespace

const char* field_type_name(FieldType type) {
    for (const TypeName& t : kTypeNames) {
        if (t.type == type) return t.name;
    }
    return "?";
}

// Gives the position of the field, or -1 when no name matches.
int find_field(const Schema& schema, std::string_view name) {
    for (std::size_t i = 0; i < schema.fields.size(); ++i) {
        if (iequal(schema.fields[i].name, name)) return static_cast<int>(i);
    }
    return -1;
}

// Makes the checks of parse_schema for a schema built in memory, without line numbers. Fields go
// first, since check_index looks key fields up among them. Inference calls this after each index
// it adds and takes that index back on a message.
std::string validate_schema(const Schema& schema) {
    if (schema.fields.empty()) return "the schema has no fields";
    std::unordered_set<std::string> seen;
    for (const FieldDef& f : schema.fields) {
        if (std::string m = check_field(f, seen); !m.empty()) return m;
    }
    if (std::string m = check_name_block(schema); !m.empty()) return m;
    for (std::size_t i = 0; i < schema.indexes.size(); ++i) {
        if (std::string m = check_index(schema, i); !m.empty()) return m;
    }
    return "";
}

// `out` is emptied first and filled as lines are read, so after a message it may hold part of a
// schema; use it only when the result is empty.
std::string parse_schema(std::string_view text, Schema& out) {
    out = Schema{};
    std::vector<std::string> tokens;
    // Runs parallel to out.indexes, so that a fault found after the last line can still name the
    // line of its index.
    std::vector<std::size_t> index_lines;
    std::unordered_set<std::string> seen;
    std::size_t name_block = 0;
    auto at = [](std::size_t line) { return "line " + std::to_string(line) + ": "; };
    std::size_t line_no = 0;
    std::size_t start = 0;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") start = 3;  // a UTF-8 byte-order mark, as in CSV files
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // Counted before blank and remark lines are skipped, so the numbers match those of an
        // editor.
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
            if (std::string m = check_field(f, seen); !m.empty()) return at(line_no) + m;
            name_block += f.name.size() + 1;
            out.fields.push_back(std::move(f));
            // Refused as soon as the names pass what the header holds, not after the last line.
            if (name_block > kMaxNameBlock) break;
        } else if (iequal(tokens[0], "index")) {
            // A missing field list passes here; check_index decides later, as it depends on the
            // tag.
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
    // This also reports the early exit from the loop, which leaves the names over the limit.
    if (std::string m = check_name_block(out); !m.empty()) return m;
    // Indexes are checked once every field is known, so a field line may follow the index lines.
    for (std::size_t i = 0; i < out.indexes.size(); ++i) {
        if (std::string m = check_index(out, i); !m.empty()) return at(index_lines[i]) + m;
    }
    return "";
}

std::string read_schema_file(const std::string& path, Schema& out) {
    host::InputFile in;
    if (!in.open(path)) return path + ": cannot open: " + errno_text();
    std::string text;
    char chunk[1 << 16];
    long got = 0;
    while ((got = in.read(chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<std::size_t>(got));
        // Tested after each piece, so the text held never passes the limit by more than one 64 KiB
        // chunk; a file of exactly 8 MiB is still accepted.
        if (static_cast<long long>(text.size()) > kMaxSchemaFile) {
            return path + ": longer than " + std::to_string(kMaxSchemaFile >> 20) + " MiB; not a schema";
        }
    }
    // The loop ends on zero or a negative count alike; a read error must return here, or a partly
    // read file would be parsed as whole.
    if (got < 0) return path + ": cannot read: " + errno_text();
    std::string m = parse_schema(text, out);
    if (m.empty()) return "";
    if (m.rfind("line ", 0) == 0) {
        const std::size_t colon = m.find(':');
        return path + ":" + m.substr(5, colon - 5) + m.substr(colon);
    }
    return path + ": " + m;
}

}  // namespace schema
