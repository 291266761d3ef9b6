// The table writer: the data file (header, then records streamed through a buffer as they come),
// the keys handed to the key collector, and at the end the index file written by the bulk tree
// writer and both files put in place by the replacement step.
//
// Data file: a 16-bit name block length L, a 16-bit field count N, the N field names with their
// NULs, then each record as a 16-bit body length and the body: the field strings in schema order,
// text as it is, numbers in the field value encoding, each with its NUL.
#include "tablebuild/table_writer.h"

#include <algorithm>
#include <cstring>

#include "common/bytes.h"
#include "host/files.h"
#include "index/format.h"
#include "schema/field_values.h"
#include "schema/text.h"
#include "table/format.h"
#include "tablebuild/key_sort.h"
#include "tablebuild/replace.h"
#include "tablebuild/tree_writer.h"

using schema::append_stored;
using schema::catalog_entry;
using schema::errno_text;
using schema::FieldDef;
using schema::in_quotes;
using schema::IndexDef;
using schema::max_key_length;
using schema::parse_value;
using schema::Schema;
using schema::table_paths;
using schema::TablePaths;
using schema::validate_schema;
using schema::Value;

namespace tablebuild {
namespace {

// Where the files of a table at `paths` are put in place.
TablePlace place_of(const TablePaths& paths) {
    TablePlace place;
    const std::size_t slash = paths.data_path.rfind('/');
    place.dir = slash == std::string::npos ? "" : paths.data_path.substr(0, slash);
    if (slash == 0) place.dir.assign(1, '/');
    place.data_name = paths.data_path.substr(slash + 1);
    place.index_name = paths.index_path.substr(slash + 1);
    return place;
}

constexpr int kMaxPageSize = 512;  // the engine's pages; a pool of larger buffers is never made
constexpr std::size_t kMaxBody = 32767;
constexpr std::size_t kWriteBuffer = 1 << 20;
constexpr std::size_t kMinKeyMemory = 1 << 20;

}  // namespace

struct TableWriter::State {
    Schema schema;
    BuildOptions options;
    TablePaths paths;
    TablePlace place;
    host::TempFile data;
    host::TempFile index;
    host::WriteBuffer out;
    std::uint64_t offset = 0;  // bytes of the data file so far
    std::uint64_t records = 0;
    KeyCollector keys;
    std::vector<Value> values;
    std::string body;
    bool opened = false;

    std::string write(const void* bytes, std::size_t n) {
        if (out.write(data.fd(), bytes, n) != 0) return paths.data_path + ": cannot write: " + errno_text();
        return "";
    }
    std::string flush() {
        if (out.flush(data.fd()) != 0) return paths.data_path + ": cannot write: " + errno_text();
        return "";
    }
    std::string write_header() {
        std::string names;
        for (const FieldDef& f : schema.fields) {
            names += f.name;
            names.push_back('\0');
        }
        std::uint8_t head[table_format::kHeaderBytes];
        table_format::set_header_block_length(head, static_cast<std::uint16_t>(names.size()));
        table_format::set_header_field_count(head, static_cast<std::int16_t>(schema.fields.size()));
        std::string m = write(head, sizeof head);
        if (m.empty()) m = write(names.data(), names.size());
        offset = sizeof head + names.size();
        return m;
    }
    // Sorts the keys and writes the index file into its temporary file.
    std::string write_index() {
        std::unique_ptr<EntrySource> entries;
        if (std::string m = keys.sorted(entries); !m.empty()) return paths.index_path + ": " + m;
        if (options.progress) options.progress(BuildProgress{"writing index", 0, 0, records});
        TreeShape shape;
        shape.page_size = static_cast<std::int16_t>(options.page_size);
        shape.fill_percent = options.fill_percent;
        if (std::string m = write_tree_from(index.fd(), *entries, shape, place.dir); !m.empty()) {
            return paths.index_path + ": " + m;
        }
        if (host::fsync(index.fd()) != 0) return paths.index_path + ": cannot write: " + errno_text();
        return "";
    }
};

TableWriter::TableWriter() : state_(std::make_unique<State>()) {}
TableWriter::~TableWriter() { abandon(); }

std::uint64_t TableWriter::records() const { return state_->records; }

void TableWriter::abandon() {
    State& s = *state_;
    s.data.discard();
    s.index.discard();
    s.keys.clear();
    s.opened = false;
}

std::string settle_table(const std::string& name, const std::function<void(const std::string&)>& notice) {
    // A name that cannot be a table's, or a directory that is not there, has nothing to settle:
    // the command says what is wrong with it when it looks for the files.
    TablePaths paths;
    if (!table_paths(name, paths).empty()) return "";
    TablePlace place = place_of(paths);
    place.notice = notice;
    if (!host::check_directory(place.dir).empty()) return "";
    return settle_place(place);
}

std::string TableWriter::open(const std::string& name, const Schema& schema, const BuildOptions& options) {
    abandon();
    state_ = std::make_unique<State>();
    State& s = *state_;
    if (options.page_size < index_format::kMinPageSize || options.page_size > kMaxPageSize) {
        return "page size " + std::to_string(options.page_size) + " is out of range (" +
               std::to_string(index_format::kMinPageSize) + " to " + std::to_string(kMaxPageSize) + ")";
    }
    if (options.fill_percent < 1 || options.fill_percent > 100) {
        return "fill " + std::to_string(options.fill_percent) + "% is out of range (1 to 100)";
    }
    if (std::string m = validate_schema(schema); !m.empty()) return m;
    if (std::string m = table_paths(name, s.paths); !m.empty()) return m;
    s.schema = schema;
    s.options = options;

    // Every catalogue entry must fit a page, as every key must.
    const int max_key = max_key_length(options.page_size);
    for (const IndexDef& x : s.schema.indexes) {
        const std::size_t len = catalog_entry(s.schema, x).size();
        if (static_cast<int>(len) > max_key) {
            return "index " + in_quotes(x.name) + ": its catalogue entry is " + std::to_string(len) +
                   " bytes, more than the " + std::to_string(std::max(max_key, 0)) + " that fit in a page of " +
                   std::to_string(options.page_size) + " bytes";
        }
    }

    s.place = place_of(s.paths);
    s.place.force = options.force;
    s.place.backup = options.backup;
    s.place.notice = options.notice;
    if (std::string m = host::check_directory(s.place.dir); !m.empty()) return m;
    if (std::string m = prepare_place(s.place); !m.empty()) return m;

    if (std::string m = s.data.create(s.place.dir, s.place.data_name, options.named_temporaries); !m.empty()) {
        return s.paths.data_path + ": cannot create a temporary file beside it: " + m;
    }
    if (std::string m = s.index.create(s.place.dir, s.place.index_name, options.named_temporaries); !m.empty()) {
        abandon();
        return s.paths.index_path + ": cannot create a temporary file beside it: " + m;
    }
    s.out.resize(kWriteBuffer);
    if (std::string m = s.write_header(); !m.empty()) {
        abandon();
        return m;
    }
    // What the keys may hold: the budget less the buffers of the build itself.
    const std::size_t memory = options.memory_mb << 20;
    const std::size_t buffers = std::size_t{8} << 20;
    s.keys.start(s.schema, max_key, options.page_size, std::max(memory > buffers ? memory - buffers : 0, kMinKeyMemory),
                 s.place.dir);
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
    for (std::size_t i = 0; i < values.size(); ++i) {
        const FieldDef& f = s.schema.fields[i];
        if (std::string m = parse_value(f.type, values[i], s.values[i]); !m.empty()) return f.name + ": " + m;
    }
    return add_parsed(s.values);
}

std::string TableWriter::add_parsed(const std::vector<Value>& values) {
    State& s = *state_;
    if (!s.opened) return "the table writer is not open";
    if (values.size() != s.schema.fields.size()) {
        return std::to_string(values.size()) + " values for " + std::to_string(s.schema.fields.size()) + " fields";
    }
    s.body.clear();
    for (std::size_t i = 0; i < values.size(); ++i) append_stored(s.body, s.schema.fields[i].type, values[i]);
    if (s.body.size() > kMaxBody) {
        return "the record is " + std::to_string(s.body.size()) + " bytes, more than " + std::to_string(kMaxBody);
    }
    const std::uint64_t position = s.offset;
    const std::uint64_t end = position + table_format::kLengthWordBytes + s.body.size();
    if (end > s.options.max_data_size) {
        return "the data file would pass " + std::to_string(s.options.max_data_size) +
               " bytes (record positions are signed 32-bit)";
    }
    if (std::string m = s.keys.add(values, static_cast<std::int32_t>(position)); !m.empty()) return m;
    std::uint8_t len[table_format::kLengthWordBytes];
    table_format::set_length_word(len, static_cast<std::int16_t>(s.body.size()));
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
    if (host::fsync(s.data.fd()) != 0) return fail(s.paths.data_path + ": cannot write: " + errno_text());
    if (s.options.progress) s.options.progress(BuildProgress{"sorting", 0, 0, s.records});
    const std::uint64_t key_count = s.keys.key_count();
    if (std::string m = s.write_index(); !m.empty()) return fail(m);
    s.keys.clear();
    if (std::string m = replace_table(s.place, s.data, s.index); !m.empty()) return fail(m);
    // In place and synced: a failing close loses nothing now.
    s.data.close(false);
    s.index.close(false);
    s.data.discard();
    s.index.discard();

    if (stats != nullptr) {
        stats->records = s.records;
        stats->keys = key_count;
        stats->data_bytes = s.offset;
        stats->paths = s.paths;
    }
    s.opened = false;
    return "";
}

}  // namespace tablebuild
