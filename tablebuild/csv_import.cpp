// Building a table from a CSV file with libcsv. The file is fed to the parser a line at a time
// (and a long line in pieces), so that every record's first line is known for messages and every
// limit is checked while reading: a field, a record and the header are refused as soon as they
// pass their limits, before more of them is held.
#include "tablebuild/csv_import.h"

#include <csv.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>

#include "host/files.h"
#include "schema/code_page.h"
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
    std::size_t record_bytes = 0;  // bytes fed since the last record ended
    std::vector<std::string> fields;
    std::size_t field_count = 0;
    bool have_header = false;
    std::size_t columns = 0;
    std::vector<std::size_t> column_of_field;
    std::vector<std::string_view> values;
    const CodePageEncoder* encoder = nullptr;  // text converted into a code page, when set
    std::vector<std::string> encoded;          // the converted text values of a record
    std::string error;
    std::uint64_t bytes_read = 0;
    std::uint64_t total_bytes = 0;

    std::string where() const { return csv_path + ":" + std::to_string(record_line) + ": "; }

    void header() {
        columns = field_count;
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
                error = where() + "columns " + std::to_string(first[f] + 1) + " and " + std::to_string(second[f] + 1) +
                        " both name field " + in_quotes(name);
                return;
            }
            if (first[f] == kNone) {
                error = where() + "the header has no column for field " + in_quotes(name);
                return;
            }
        }
        column_of_field = std::move(first);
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
        if (encoder != nullptr && !encode()) return;
        if (std::string m = writer->add_record(values); !m.empty()) {
            error = where() + m;
            return;
        }
        const std::uint64_t n = writer->records();
        if (options->progress && (n & 0xFFFF) == 0) {
            options->progress(BuildProgress{"reading", bytes_read, total_bytes, n});
        }
    }

    // The text values converted into the code page; false (error set) for a character it lacks.
    bool encode() {
        encoded.resize(values.size());
        for (std::size_t f = 0; f < values.size(); ++f) {
            if (schema->fields[f].type != FieldType::text) continue;
            if (std::string m = encoder->convert(values[f], encoded[f]); !m.empty()) {
                error =
                    where() + schema->fields[f].name + " (column " + std::to_string(column_of_field[f] + 1) + "): " + m;
                return false;
            }
            values[f] = encoded[f];
        }
        return true;
    }

    // Keeps a field of the record; those past the header's columns are only counted.
    void field(const char* p, std::size_t len) {
        if (!in_record) {
            in_record = true;
            field_count = 0;
            record_line = start_line;
        }
        if (!have_header && field_count == kMaxCsvColumns) {
            error = where() + "the header has more than " + std::to_string(kMaxCsvColumns) + " columns";
            return;
        }
        if (have_header && field_count >= columns) {
            ++field_count;  // counted for the message, not kept
            return;
        }
        if (field_count == fields.size()) fields.emplace_back();
        fields[field_count++].assign(p, len);
    }
};

// The callbacks are called from libcsv's C: nothing may be thrown through it. A heap that runs
// out in them is the import's error, which the parse loop returns after the piece.
template <typename Body>
void without_throwing(CsvImport& im, Body body) noexcept {
    try {
        body();
    } catch (...) {
        im.error = "out of memory";  // fits the string's own room: no allocation
    }
}

extern "C" void csv_field_cb(void* data, std::size_t len, void* ctx) {
    auto& im = *static_cast<CsvImport*>(ctx);
    if (!im.error.empty()) return;
    without_throwing(im, [&] { im.field(static_cast<const char*>(data), len); });
}

extern "C" void csv_record_cb(int, void* ctx) {
    auto& im = *static_cast<CsvImport*>(ctx);
    im.record_bytes = 0;
    if (!im.error.empty()) return;
    if (!im.in_record) return;  // nothing in it
    without_throwing(im, [&] { im.record(); });
    im.in_record = false;
    im.field_count = 0;
}

extern "C" int csv_no_space(unsigned char) { return 0; }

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
                  const BuildOptions& options, BuildStats* stats, const CodePageEncoder* encoder) {
    CsvImport im;
    im.encoder = encoder;
    im.writer = &writer;
    im.schema = &schema;
    im.options = &options;
    im.csv_path = csv_path;
    im.total_bytes = in.size();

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
    // The limit of a record (and so of each of its fields, which libcsv holds while reading it),
    // checked after every piece fed.
    auto over_limit = [&]() -> std::string {
        const std::string at = csv_path + ":" + std::to_string(im.in_record ? im.record_line : im.start_line) + ": ";
        if (im.record_bytes > kMaxCsvRecord) {
            return at + (im.have_header ? "the record" : "the header") + " is longer than " +
                   std::to_string(kMaxCsvRecord) + " bytes";
        }
        return "";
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
        im.bytes_read += got;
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
                if (csv_parse(&parser, base + pos, 1, csv_field_cb, csv_record_cb, &im) != 1) return parse_error();
                ++im.record_bytes;
                if (!im.error.empty()) return im.error;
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
            if (at_line_start && !im.inside_quotes) im.start_line = im.line;
            if (std::count(base + pos, base + end, '"') % 2 != 0) im.inside_quotes = !im.inside_quotes;
            at_line_start = line_end;
            if (csv_parse(&parser, base + pos, n, csv_field_cb, csv_record_cb, &im) != n) return parse_error();
            im.record_bytes += n;
            if (!im.error.empty()) return im.error;
            if (std::string m = over_limit(); !m.empty()) return m;
            if (line_end) ++im.line;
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

}  // namespace

std::string build_from_csv(const std::string& name, const std::string& csv_path, const Schema& schema,
                           const BuildOptions& options, BuildStats* stats) {
    host::InputFile in;
    // "-" is standard input, named in messages as grep names it.
    const bool standard_input = csv_path == "-";
    const std::string label = standard_input ? "(standard input)" : csv_path;
    if (!(standard_input ? in.open_standard_input() : in.open(csv_path))) {
        return label + ": cannot open: " + errno_text();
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
        return build(writer, in, label, schema, options, stats, options.encoding.empty() ? nullptr : &encoder);
    } catch (const std::bad_alloc&) {
        // The writer is gone by now, and its temporary files with it.
        return "out of memory";
    }
}

}  // namespace tablebuild
