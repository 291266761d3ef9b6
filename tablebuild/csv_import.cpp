// Building a table from a CSV file with libcsv. The file is fed to the parser a line at a time
// (and a long line in pieces), so that every record's first line is known for messages and every
// limit is checked while reading: a field, a record and the header are refused as soon as they
// pass their limits, before more of them is held.
//
// A whole line that begins a record and holds no quote is split at its delimiters without the
// parser: libcsv would give the same fields (nothing is trimmed, no byte but the quote is special
// inside a field), and such lines are most of a CSV file. A line with a quote, one that does not
// end within the piece read, and whatever follows a line that ends inside quotes go to libcsv.
#include "tablebuild/csv_import.h"

#include <csv.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <unordered_map>

#include "host/files.h"
#include "schema/code_page.h"
#include "schema/field_values.h"
#include "schema/text.h"

using schema::CodePageEncoder;
using schema::errno_text;
using schema::FieldDef;
using schema::FieldType;
using schema::in_quotes;
using schema::IndexDef;
using schema::Schema;
using schema::trim;
using schema::upper;

namespace tablebuild {
namespace {

constexpr std::size_t kReadChunk = 1 << 20;
constexpr std::size_t kMaxPiece = 1 << 16;  // bytes fed at once, so a record passes its limit by no more

// Reads a CSV file with libcsv and hands out its records, the header first, each with the line
// where it began. The fields past the header's columns are only counted.
struct CsvReader {
    std::string csv_path;
    // Called for every record; gives "" or a message that ends the reading. The fields are valid
    // for the call only.
    std::function<std::string(const std::vector<std::string_view>& fields, std::size_t count)> on_record;

    std::uint64_t line = 1;  // line of the bytes being fed
    // The last line that began outside quotes: where a record that begins now began, since every
    // later line of a record begins inside a quoted field.
    std::uint64_t start_line = 1;
    bool inside_quotes = false;
    std::uint64_t record_line = 1;  // line where the current record began
    bool in_record = false;
    std::size_t record_bytes = 0;  // bytes fed since the last record ended
    std::vector<std::string_view> fields;
    std::vector<std::string> owned;  // the fields of a record from libcsv, whose buffer moves on
    bool fields_owned = false;       // the current record's fields are in `owned`
    std::size_t field_count = 0;
    bool have_header = false;
    std::size_t columns = 0;  // of the header
    std::string error;
    std::uint64_t bytes_read = 0;
    std::uint64_t total_bytes = 0;

    std::string where() const { return csv_path + ":" + std::to_string(record_line) + ": "; }

    void record() {
        if (!have_header) columns = field_count;
        if (fields_owned) {
            for (std::size_t i = 0; i < std::min(field_count, fields.size()); ++i) fields[i] = owned[i];
        }
        error = on_record(fields, field_count);
        have_header = true;
    }

    // Keeps a field of the record; those past the header's columns are only counted. A `stable`
    // field's bytes stay where they are until the record is handed out: it is not copied.
    void field(const char* p, std::size_t len, bool stable) {
        if (!in_record) {
            in_record = true;
            field_count = 0;
            record_line = start_line;
            fields_owned = !stable;
        }
        if (!have_header && field_count == kMaxCsvColumns) {
            error = where() + "the header has more than " + std::to_string(kMaxCsvColumns) + " columns";
            return;
        }
        if (have_header && field_count >= columns) {
            ++field_count;  // counted for the message, not kept
            return;
        }
        if (field_count == fields.size()) {
            fields.emplace_back();
            if (!stable) owned.emplace_back();
        }
        if (stable) {
            fields[field_count++] = std::string_view(p, len);
        } else {
            if (owned.size() < fields.size()) owned.resize(fields.size());
            owned[field_count++].assign(p, len);
        }
    }
};

// The callbacks are called from libcsv's C: nothing may be thrown through it. A heap that runs
// out in them is the reading's error, which the parse loop returns after the piece.
template <typename Body>
void without_throwing(CsvReader& r, Body body) noexcept {
    try {
        body();
    } catch (...) {
        r.error = "out of memory";  // fits the string's own room: no allocation
    }
}

extern "C" void csv_field_cb(void* data, std::size_t len, void* ctx) {
    auto& r = *static_cast<CsvReader*>(ctx);
    if (!r.error.empty()) return;
    without_throwing(r, [&] { r.field(static_cast<const char*>(data), len, false); });
}

extern "C" void csv_record_cb(int, void* ctx) {
    auto& r = *static_cast<CsvReader*>(ctx);
    r.record_bytes = 0;
    if (!r.error.empty()) return;
    if (!r.in_record) return;  // nothing in it
    without_throwing(r, [&] { r.record(); });
    r.in_record = false;
    r.field_count = 0;
}

extern "C" int csv_no_space(unsigned char) { return 0; }

// Hands out the record of the whole line [s, e) that begins a record and holds no quote, split at
// `delimiter`, as libcsv's callbacks would hand it out; an empty line holds no record.
void split_line(CsvReader& r, const char* s, const char* e, char delimiter) {
    if (s == e) return;
    const char* p = s;
    for (;;) {
        const auto* q = static_cast<const char*>(std::memchr(p, delimiter, static_cast<std::size_t>(e - p)));
        const char* end = q != nullptr ? q : e;
        without_throwing(r, [&] { r.field(p, static_cast<std::size_t>(end - p), true); });
        if (!r.error.empty()) return;
        if (q == nullptr) break;
        p = q + 1;
    }
    r.record_bytes = 0;
    without_throwing(r, [&] { r.record(); });
    r.in_record = false;
    r.field_count = 0;
}

// Feeds all of `in` to the parser, record by record to `r.on_record`. Gives "" or a message.
std::string read_csv(host::InputFile& in, CsvReader& r, char delimiter) {
    r.total_bytes = in.size();
    csv_parser parser{};
    if (csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI | CSV_APPEND_NULL) != 0) return "out of memory";
    struct ParserFree {
        csv_parser* p;
        ~ParserFree() { csv_free(p); }
    } parser_free{&parser};
    csv_set_space_func(&parser, csv_no_space);
    csv_set_delim(&parser, static_cast<unsigned char>(delimiter));
    const std::string& csv_path = r.csv_path;

    auto parse_error = [&]() {
        const int e = csv_error(&parser);
        if (e == CSV_ENOMEM || e == CSV_ETOOBIG) return csv_path + ": out of memory";
        return csv_path + ":" + std::to_string(r.line) +
               ": malformed CSV (a quote inside an unquoted field, or text after a closing quote)";
    };
    // The limit of a record (and so of each of its fields, which libcsv holds while reading it),
    // checked after every piece fed.
    auto over_limit = [&]() -> std::string {
        if (r.record_bytes <= kMaxCsvRecord) return "";
        const std::string at = csv_path + ":" + std::to_string(r.in_record ? r.record_line : r.start_line) + ": ";
        return at + (r.have_header ? "the record" : "the header") + " is longer than " +
               std::to_string(kMaxCsvRecord) + " bytes";
    };

    std::vector<char> chunk(kReadChunk);
    bool first_chunk = true;
    bool at_line_start = true;
    bool after_cr = false;  // the last byte fed was a CR: a LF right behind it ends the same line
    for (;;) {
        const long read = in.read(chunk.data(), chunk.size());
        if (read < 0) return csv_path + ": cannot read: " + errno_text();
        if (read == 0) break;
        const auto got = static_cast<std::size_t>(read);
        r.bytes_read += got;
        std::size_t pos = 0;
        if (first_chunk) {
            first_chunk = false;
            if (got >= 3 && std::memcmp(chunk.data(), "\xEF\xBB\xBF", 3) == 0) pos = 3;  // UTF-8 mark
        }
        const char* base = chunk.data();
        while (pos < got) {
            if (after_cr && base[pos] == '\n') {
                // The LF of a CRLF whose CR ended the piece before: the same line end.
                after_cr = false;
                if (csv_parse(&parser, base + pos, 1, csv_field_cb, csv_record_cb, &r) != 1) return parse_error();
                ++r.record_bytes;
                if (!r.error.empty()) return r.error;
                ++pos;
                continue;
            }
            // The next piece: up to and with the next line end (LF, CR or CR LF), at most kMaxPiece.
            const std::size_t limit = std::min(got, pos + kMaxPiece);
            const char* from = base + pos;
            const auto* lf = static_cast<const char*>(std::memchr(from, '\n', limit - pos));
            const auto* cr = static_cast<const char*>(
                std::memchr(from, '\r', lf != nullptr ? static_cast<std::size_t>(lf - from) : limit - pos));
            std::size_t end = limit;
            bool line_end = false;
            if (cr != nullptr) {
                line_end = true;
                end = static_cast<std::size_t>(cr - base) + 1;
                if (end < got && base[end] == '\n') ++end;
                else after_cr = end == got;  // its LF may begin the next chunk
            } else if (lf != nullptr) {
                line_end = true;
                end = static_cast<std::size_t>(lf - base) + 1;
            }
            const std::size_t n = end - pos;
            const bool record_start = at_line_start && !r.inside_quotes;
            if (record_start) r.start_line = r.line;
            // The line's text, without its line end.
            const char* text_end = cr != nullptr ? cr : (lf != nullptr ? lf : base + end);
            if (record_start && line_end &&
                std::memchr(base + pos, '"', static_cast<std::size_t>(text_end - (base + pos))) == nullptr) {
                split_line(r, base + pos, text_end, delimiter);
            } else {
                if (std::count(base + pos, base + end, '"') % 2 != 0) r.inside_quotes = !r.inside_quotes;
                if (csv_parse(&parser, base + pos, n, csv_field_cb, csv_record_cb, &r) != n) return parse_error();
            }
            at_line_start = line_end;
            r.record_bytes += n;
            if (!r.error.empty()) return r.error;
            if (std::string m = over_limit(); !m.empty()) return m;
            if (line_end) ++r.line;
            pos = end;
        }
    }
    if (csv_fini(&parser, csv_field_cb, csv_record_cb, &r) != 0) {
        if (csv_error(&parser) == CSV_EPARSE) {
            return csv_path + ":" + std::to_string(r.in_record ? r.record_line : r.start_line) +
                   ": a quoted field is not closed";
        }
        return parse_error();
    }
    if (!r.error.empty()) return r.error;
    if (!r.have_header) return csv_path + ": no header row";
    return "";
}

// Opens the CSV file ("-": standard input) and gives its name for messages.
std::string open_csv(const std::string& csv_path, host::InputFile& in, std::string& label) {
    // "-" is standard input, named in messages as grep names it.
    const bool standard_input = csv_path == "-";
    label = standard_input ? "(standard input)" : csv_path;
    if (!(standard_input ? in.open_standard_input() : in.open(csv_path))) {
        return label + ": cannot open: " + errno_text();
    }
    return "";
}

// A hint for a header that is one column holding another likely delimiter: "" or "the header is
// one column that holds ';': give --delimiter ';' if that is the delimiter".
std::string delimiter_hint(const std::vector<std::string_view>& fields, std::size_t count, const CsvOptions& csv) {
    if (count != 1 || csv.delimiter_given) return "";
    for (const char c : {';', '\t', '|', ','}) {
        if (c == csv.delimiter || fields[0].find(c) == std::string::npos) continue;
        const std::string name = delimiter_name(c);
        const std::string quoted = c == '\t' ? name : "'" + name + "'";
        return "the header is one column that holds " + (c == '\t' ? std::string("tabs") : quoted) +
               ": give --delimiter " + quoted + " if that is the delimiter";
    }
    return "";
}

bool is_numeric(FieldType type) { return type != FieldType::text; }

// Imports the records of a CSV file into a table writer: the header matched to the fields, then
// every row checked and, while none was bad, written.
struct CsvImport {
    TableWriter* writer = nullptr;
    // Where the rows go instead of a table writer, when set (read_csv_rows).
    std::function<std::string(const std::vector<std::string_view>&)> add;
    const char* nothing_done = "nothing was built";
    const Schema* schema = nullptr;
    const BuildOptions* options = nullptr;
    const CsvOptions* csv = nullptr;
    CsvReader* reader = nullptr;
    std::vector<std::size_t> column_of_field;
    std::vector<std::string_view> values;
    std::vector<schema::Value> parsed;
    const CodePageEncoder* encoder = nullptr;  // text converted into a code page, when set
    std::vector<std::string> encoded;          // the converted text values of a record
    std::uint64_t bad_rows = 0;
    std::string said;  // the lines about bad rows, when csv->report is empty

    std::string where() const { return reader->where(); }

    std::string header(const std::vector<std::string_view>& fields, std::size_t columns) {
        // Each field's first two columns, found through a hash of the upper-cased field names.
        std::unordered_map<std::string, std::size_t> field_of;
        field_of.reserve(schema->fields.size());
        for (std::size_t f = 0; f < schema->fields.size(); ++f) field_of.emplace(upper(schema->fields[f].name), f);
        constexpr std::size_t kNone = static_cast<std::size_t>(-1);
        std::vector<std::size_t> first(schema->fields.size(), kNone);
        std::vector<std::size_t> second(schema->fields.size(), kNone);
        for (std::size_t c = 0; c < columns; ++c) {
            const auto it = field_of.find(upper(trim(fields[c])));
            if (it == field_of.end()) continue;
            if (first[it->second] == kNone) first[it->second] = c;
            else if (second[it->second] == kNone) second[it->second] = c;
        }
        for (std::size_t f = 0; f < schema->fields.size(); ++f) {
            const std::string& name = schema->fields[f].name;
            if (second[f] != kNone) {
                return where() + "columns " + std::to_string(first[f] + 1) + " and " + std::to_string(second[f] + 1) +
                       " both name field " + in_quotes(name);
            }
            if (first[f] == kNone) {
                const std::string hint = delimiter_hint(fields, columns, *csv);
                return where() + "the header has no column for field " + in_quotes(name) +
                       (hint.empty() ? "" : "; " + hint);
            }
        }
        column_of_field = std::move(first);
        values.resize(schema->fields.size());
        parsed.resize(schema->fields.size());
        return "";
    }

    void say(const std::string& line) {
        if (csv->report) {
            csv->report(line);
        } else {
            said += line + "\n";
        }
    }

    // Says what is wrong with a row (when it is among the first that are said) and counts it.
    void bad_row(const std::vector<std::string>& problems) {
        if (bad_rows++ < csv->max_reported) {
            for (const std::string& p : problems) say(where() + p);
        }
    }

    std::string record(const std::vector<std::string_view>& fields, std::size_t count) {
        if (column_of_field.empty()) return header(fields, count);
        const std::size_t columns = reader->columns;
        if (count != columns) {
            bad_row({std::to_string(count) + (count == 1 ? " column" : " columns") + ", the header has " +
                     std::to_string(columns)});
            return "";
        }
        std::vector<std::string> problems;
        if (encoder != nullptr) encoded.resize(values.size());  // before any value points into it
        for (std::size_t f = 0; f < values.size(); ++f) {
            const schema::FieldDef& field = schema->fields[f];
            values[f] = fields[column_of_field[f]];
            // Made only for a bad value: the common path allocates nothing.
            auto at = [&] { return field.name + " (column " + std::to_string(column_of_field[f] + 1) + "): "; };
            if (is_numeric(field.type) && trim(values[f]).empty()) {
                if (csv->empty_number) {
                    values[f] = *csv->empty_number;
                } else {
                    problems.push_back(at() + "is empty; a " + schema::field_type_name(field.type) +
                                       " needs a number (--empty 0 stores empty numbers as 0)");
                    continue;
                }
            }
            if (std::string m = schema::parse_value(field.type, values[f], parsed[f]); !m.empty()) {
                problems.push_back(at() + m);
                continue;
            }
            if (encoder != nullptr && field.type == FieldType::text) {
                if (std::string m = encoder->convert(values[f], encoded[f]); !m.empty()) {
                    problems.push_back(at() + m);
                    continue;
                }
                values[f] = encoded[f];
                if (std::string m = schema::parse_value(field.type, values[f], parsed[f]); !m.empty()) {
                    return where() + field.name + ": " + m;
                }
            }
        }
        if (!problems.empty()) {
            bad_row(problems);
            return "";
        }
        if (bad_rows > 0) return "";  // nothing more is written once a row was bad
        if (add) {
            if (std::string m = add(values); !m.empty()) return where() + m;
            return "";
        }
        if (std::string m = writer->add_parsed(parsed); !m.empty()) return where() + m;
        const std::uint64_t n = writer->records();
        if (options->progress && (n & 0xFFFF) == 0) {
            options->progress(BuildProgress{"reading", reader->bytes_read, reader->total_bytes, n});
        }
        return "";
    }

    // After the reading: the count of bad rows, or "".
    std::string summary() const {
        if (bad_rows == 0) return "";
        std::string m = reader->csv_path + ": " + std::to_string(bad_rows) +
                        (bad_rows == 1 ? " row cannot be stored" : " rows cannot be stored");
        if (bad_rows > csv->max_reported) m += " (the first " + std::to_string(csv->max_reported) + " are said above)";
        return said + m + "; " + nothing_done;
    }
};

// The schema's names in the code page, as the data file and the catalogue store them.
std::string encode_schema(const CodePageEncoder& encoder, const Schema& schema, Schema& out) {
    out = schema;
    auto convert = [&](const char* what, std::string& name) -> std::string {
        std::string converted;
        if (std::string m = encoder.convert(name, converted); !m.empty()) return what + in_quotes(name) + ": " + m;
        name = std::move(converted);
        return "";
    };
    for (FieldDef& f : out.fields) {
        if (std::string m = convert("field ", f.name); !m.empty()) return m;
    }
    for (IndexDef& x : out.indexes) {
        if (std::string m = convert("index ", x.name); !m.empty()) return m;
        for (std::string& f : x.fields) {
            if (std::string m = convert("key field ", f); !m.empty()) return m;
        }
    }
    return "";
}

std::string build(TableWriter& writer, host::InputFile& in, const std::string& csv_path, const Schema& schema,
                  const BuildOptions& options, BuildStats* stats, const CodePageEncoder* encoder,
                  const CsvOptions& csv) {
    CsvReader reader;
    reader.csv_path = csv_path;
    CsvImport im;
    im.encoder = encoder;
    im.writer = &writer;
    im.schema = &schema;
    im.options = &options;
    im.csv = &csv;
    im.reader = &reader;
    reader.on_record = [&im](const std::vector<std::string_view>& fields, std::size_t count) {
        return im.record(fields, count);
    };
    if (std::string m = read_csv(in, reader, csv.delimiter); !m.empty()) return m;
    if (std::string m = im.summary(); !m.empty()) return m;
    return writer.finish(stats);
}

}  // namespace

std::string delimiter_name(char c) { return c == '\t' ? "tab" : std::string(1, c); }

std::string parse_delimiter(const std::string& text, char& out) {
    if (text == "tab" || text == "\\t" || text == "\t") {
        out = '\t';
        return "";
    }
    if (text.size() != 1) return "--delimiter takes one character, or tab (not " + in_quotes(text) + ")";
    if (text[0] == '"' || text[0] == '\n' || text[0] == '\r' || text[0] == '\0') {
        return "--delimiter cannot be " + in_quotes(text) + ": it is the quote or a line end";
    }
    out = text[0];
    return "";
}

std::string check_empty_number(const std::string& value, const Schema& schema) {
    for (const FieldDef& f : schema.fields) {
        if (!is_numeric(f.type)) continue;
        schema::Value parsed;
        if (std::string m = schema::parse_value(f.type, value, parsed); !m.empty()) {
            return "--empty " + in_quotes(value) + " is no value for field " + f.name + " (" +
                   schema::field_type_name(f.type) + "): " + m;
        }
    }
    return "";
}

std::string build_from_csv(const std::string& name, const std::string& csv_path, const Schema& schema,
                           const BuildOptions& options, BuildStats* stats, const CsvOptions& csv) {
    host::InputFile in;
    std::string label;
    if (std::string m = open_csv(csv_path, in, label); !m.empty()) return m;
    if (csv.empty_number) {
        if (std::string m = check_empty_number(*csv.empty_number, schema); !m.empty()) return m;
    }
    CodePageEncoder encoder;
    Schema stored = schema;  // with its names as stored
    if (!options.encoding.empty()) {
        if (std::string m = encoder.open(options.encoding); !m.empty()) return m;
        if (std::string m = encode_schema(encoder, schema, stored); !m.empty()) return m;
    }
    try {
        TableWriter writer;
        if (std::string m = writer.open(name, stored, options); !m.empty()) return m;
        return build(writer, in, label, schema, options, stats, options.encoding.empty() ? nullptr : &encoder, csv);
    } catch (const std::bad_alloc&) {
        // The writer is gone by now, and its temporary files with it.
        return "out of memory";
    }
}

std::string read_csv_rows(const std::string& csv_path, const Schema& schema, const CsvOptions& csv,
                          const std::string& encoding,
                          const std::function<std::string(const std::vector<std::string_view>&)>& add,
                          const char* nothing_done) {
    host::InputFile in;
    std::string label;
    if (std::string m = open_csv(csv_path, in, label); !m.empty()) return m;
    if (csv.empty_number) {
        if (std::string m = check_empty_number(*csv.empty_number, schema); !m.empty()) return m;
    }
    CodePageEncoder encoder;
    if (!encoding.empty()) {
        if (std::string m = encoder.open(encoding); !m.empty()) return m;
    }
    try {
        CsvReader reader;
        reader.csv_path = label;
        CsvImport im;
        im.encoder = encoding.empty() ? nullptr : &encoder;
        im.add = add;
        im.nothing_done = nothing_done;
        im.schema = &schema;
        BuildOptions options;
        im.options = &options;
        im.csv = &csv;
        im.reader = &reader;
        reader.on_record = [&im](const std::vector<std::string_view>& fields, std::size_t count) {
            return im.record(fields, count);
        };
        if (std::string m = read_csv(in, reader, csv.delimiter); !m.empty()) return m;
        return im.summary();
    } catch (const std::bad_alloc&) {
        return "out of memory";
    }
}

// ---- The schema of a CSV file -------------------------------------------------------------------

std::string parse_index_request(const std::string& text, CsvIndexRequest& out) {
    out = {};
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == text.size()) {
        return "--index takes NAME=FIELD[,FIELD...] (not " + in_quotes(text) + ")";
    }
    out.name = std::string(trim(std::string_view(text).substr(0, eq)));
    std::string_view rest = std::string_view(text).substr(eq + 1);
    for (;;) {
        const std::size_t comma = rest.find(',');
        const std::string_view field = trim(rest.substr(0, comma));
        if (field.empty()) return "--index " + in_quotes(text) + ": a key field without a name";
        out.fields.emplace_back(field);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (out.name.empty()) return "--index " + in_quotes(text) + ": an index without a name";
    return "";
}

namespace {

// What the values of one column are, as far as they were seen.
struct ColumnValues {
    std::uint64_t values = 0;  // non-empty ones
    std::uint64_t empty = 0;
    bool whole = true;        // every value a whole number without leading zeros
    bool decimal = true;      // every value a decimal number
    bool decimal_comma = true;  // every value whole or digits with one decimal comma ("12,50")
    std::int64_t min = 0;
    std::int64_t max = 0;
    std::string comma_example;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A whole number as a user writes it for a number: an optional sign, digits, no leading zero
// (a code such as 00123 keeps its zeros as text). Sets `v` when it fits 64 bits.
bool read_whole(std::string_view s, std::int64_t& v) {
    std::string_view digits = s;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    if (digits.empty() || digits.size() > 18) return false;
    for (char c : digits) {
        if (!is_digit(c)) return false;
    }
    if (digits.size() > 1 && digits[0] == '0') return false;
    v = 0;
    for (char c : digits) v = v * 10 + (c - '0');
    if (s[0] == '-') v = -v;
    return true;
}

// A decimal number: [sign] digits [. digits] [e [sign] digits], or [sign] . digits; an integer
// part with a leading zero only as "0." (so codes stay text).
bool read_decimal(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    const std::size_t int_start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    const std::size_t int_digits = i - int_start;
    if (int_digits > 1 && s[int_start] == '0') return false;
    std::size_t frac_digits = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        const std::size_t frac_start = i;
        while (i < s.size() && is_digit(s[i])) ++i;
        frac_digits = i - frac_start;
    }
    if (int_digits + frac_digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        const std::size_t exp_start = i;
        while (i < s.size() && is_digit(s[i])) ++i;
        if (i == exp_start) return false;
    }
    if (i != s.size()) return false;
    schema::Value v;
    return schema::parse_value(FieldType::double_type, s, v).empty();
}

// Digits with one decimal comma and one to three digits behind it: "12,50".
bool read_decimal_comma(std::string_view s) {
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    const std::size_t comma = s.find(',');
    if (comma == std::string_view::npos || comma == 0 || s.size() - comma - 1 < 1) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i != comma && !is_digit(s[i])) return false;
    }
    return true;
}

void weigh(ColumnValues& c, std::string_view raw) {
    const std::string_view s = trim(raw);
    if (s.empty()) {
        ++c.empty;
        return;
    }
    ++c.values;
    std::int64_t v = 0;
    const bool whole = read_whole(s, v);
    if (c.whole && whole) {
        if (c.values == 1 || v < c.min) c.min = v;
        if (c.values == 1 || v > c.max) c.max = v;
    } else {
        c.whole = false;
    }
    if (c.decimal && !read_decimal(s)) c.decimal = false;
    if (c.decimal_comma) {
        if (read_decimal_comma(s)) {
            if (c.comma_example.empty()) c.comma_example = std::string(s);
        } else if (!whole) {
            c.decimal_comma = false;
        }
    }
}

FieldType type_of(const ColumnValues& c) {
    if (c.values == 0) return FieldType::text;
    constexpr std::int64_t kExact = std::int64_t{1} << 53;  // whole numbers a double holds exactly
    if (c.whole) {
        if (c.min >= -32768 && c.max <= 32767) return FieldType::short_type;
        if (c.min >= INT32_MIN && c.max <= INT32_MAX) return FieldType::long_type;
        if (c.min >= -kExact && c.max <= kExact) return FieldType::double_type;
        return FieldType::text;
    }
    if (c.decimal) return FieldType::double_type;
    return FieldType::text;
}

}  // namespace

std::string infer_csv_schema(const std::string& csv_path, const CsvOptions& csv,
                             const std::vector<CsvIndexRequest>& indexes, schema::InferredSchema& out) {
    out = {};
    if (csv_path == "-") {
        return "the schema of a CSV file is worked out from the file before it is read again to build the table, "
               "and standard input is read only once: give a file, or a schema file";
    }
    host::InputFile in;
    std::string label;
    if (std::string m = open_csv(csv_path, in, label); !m.empty()) return m;
    CsvReader reader;
    reader.csv_path = label;
    std::vector<ColumnValues> columns;
    std::vector<std::string> names;
    reader.on_record = [&](const std::vector<std::string_view>& fields, std::size_t count) -> std::string {
        if (names.empty()) {
            if (std::string hint = delimiter_hint(fields, count, csv); !hint.empty()) {
                return reader.where() + hint;
            }
            std::unordered_map<std::string, std::size_t> seen;
            for (std::size_t c = 0; c < count; ++c) {
                const std::string name(trim(fields[c]));
                if (name.empty()) return reader.where() + "column " + std::to_string(c + 1) + " of the header has no name";
                const auto [it, added] = seen.emplace(upper(name), c);
                if (!added) {
                    return reader.where() + "columns " + std::to_string(it->second + 1) + " and " +
                           std::to_string(c + 1) + " both name " + in_quotes(name);
                }
                names.push_back(name);
            }
            columns.resize(count);
            return "";
        }
        // Rows of another width are the build's to refuse; their values still count where they fit.
        for (std::size_t c = 0; c < std::min(count, columns.size()); ++c) weigh(columns[c], fields[c]);
        ++out.records;
        return "";
    };
    if (std::string m = read_csv(in, reader, csv.delimiter); !m.empty()) return m;

    for (std::size_t c = 0; c < names.size(); ++c) {
        const ColumnValues& v = columns[c];
        const FieldType type = type_of(v);
        out.schema.fields.push_back({names[c], type});
        std::string note;
        if (type != FieldType::text && v.empty > 0 && !csv.empty_number) {
            note = std::to_string(v.empty) + (v.empty == 1 ? " value is" : " values are") +
                   " empty; a build refuses them unless --empty says what they are stored as (--empty 0)";
        } else if (type == FieldType::text && !v.comma_example.empty() && v.decimal_comma) {
            note = "its values are numbers with a decimal comma (" + in_quotes(v.comma_example) +
                   "), kept as text; a double needs a decimal point";
        }
        out.field_notes.push_back(note);
    }
    int tag = 1;
    for (const CsvIndexRequest& r : indexes) {
        schema::IndexDef x;
        x.name = r.name;
        x.tag = tag++;
        x.fields = r.fields;
        out.schema.indexes.push_back(std::move(x));
    }
    if (std::string m = schema::validate_schema(out.schema); !m.empty()) return label + ": " + m;
    return "";
}

}  // namespace tablebuild
