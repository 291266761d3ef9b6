// tbltool reindex NAME --schema FILE|auto [--page-size N] [--fill PERCENT] [--backup] [--allow-loss]
// [--no-indexes]: makes the index file of a
// table anew from its data file: the catalogue entries and the keys that `build` makes for these
// records, in one bulk-loaded tree written to a temporary file beside the old index file (unnamed
// where the file system allows) and put over it only when it is complete, as the builder
// replaces a table (tablebuild/replace.h): under the exclusive lock of the data file, once its
// readers are done, and the directory's lock, and only while the data file is still the one read.
// With --backup the old index file and the data file are kept as NAME.IDX~ and NAME.DB~, one
// table's pair, as `build --backup` keeps the replaced files.
// The data file is opened for reading only; a damaged or missing index file is mended, a damaged
// data file is refused with the place of the damage. An index file that would name fewer records
// than the old one did, or hold no index at all, is made only when asked.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include <CLI/CLI.hpp>

#include "common/bytes.h"
#include "host/files.h"
#include "index/format.h"
#include "schema/field_text.h"
#include "schema/index_scan.h"
#include "schema/key_layout.h"
#include "schema/salvage.h"
#include "schema/schema_infer.h"
#include "schema/table_files.h"
#include "schema/table_paths.h"
#include "schema/text.h"
#include "tablebuild/key_sort.h"
#include "tablebuild/replace.h"
#include "tablebuild/tree_writer.h"
#include "tools/commands.h"

using schema::DataHeader;
using schema::find_table_files;
using schema::Finding;
using schema::FindingLog;
using schema::IndexScan;
using schema::kAutoSchema;
using schema::key_positions;
using schema::load_schema;
using schema::prepare_keys;
using schema::read_data_header;
using schema::read_error;
using schema::ReadOnlyFile;
using schema::record_key_values;
using schema::RecordWalk;
using schema::scan_index;
using schema::schema_matches_header;
using schema::SchemaKeys;
using schema::split_fields;
using schema::SplitFields;
using schema::StoredRecord;
using schema::TableFiles;

namespace tbltool {
namespace {

constexpr int kDefaultPageSize = 512;

struct ReindexOptions {
    std::string name;
    std::string schema_path;
    int page_size = 0;  // 0: the old file's, else 512
    int fill = 100;
    bool backup = false;
    bool allow_loss = false;  // make an index that names fewer records than the old one did
    bool no_indexes = false;  // make an index file of a schema that has no index
};

// How many records the old index file names: the distinct positions of its data keys (those of
// leaves past a broken root too); 0 when there is none. Gives "" or why the file could not be
// read (then the count is not known).
std::string old_records_named(const TableFiles& files, std::uint64_t& out) {
    out = 0;
    if (!files.index_exists) return "";
    ReadOnlyFile f;
    if (std::string m = f.open(files.index_path); !m.empty()) return m;
    IndexScan index;
    std::vector<Finding> findings;
    FindingLog log(nullptr, 1000000, &findings);
    scan_index(f, log, index);
    for (const Finding& x : findings) {
        if (x.kind == "unreadable" && x.what.find(": cannot read: ") != std::string::npos) return x.what;
    }
    out = key_positions(index).size();
    return "";
}

// About how much memory the keys may take before they are sorted in runs in scratch files
// beside the table: `build`'s default.
constexpr std::size_t kKeyMemory = std::size_t{64} << 20;

// The page size of the old index file, when its header reads as one the engine takes.
int old_page_size(const TableFiles& files) {
    if (!files.index_exists) return 0;
    ReadOnlyFile f;
    if (!f.open(files.index_path).empty()) return 0;
    std::uint8_t h[index_format::kHeaderBytes];
    if (f.read(0, h, sizeof h) != index_format::kHeaderBytes) return 0;
    const int p = index_format::header_page_size(h);
    if (index_format::header_check_word(h) != index_format::header_check(h) || p < index_format::kMinPageSize || p > kDefaultPageSize) return 0;
    return p;
}

int run_reindex(const ReindexOptions& o) {
    schema::Schema schema;
    SchemaKeys keys;
    if (std::string m = settle_before_opening(o.name); !m.empty()) return fail(m);
    TableFiles files;
    if (std::string m = find_table_files(o.name, files); !m.empty()) return fail(m);
    std::vector<std::string> notes;
    if (std::string m = load_schema(o.schema_path, files, schema, &notes); !m.empty()) return fail(m);
    if (o.schema_path == kAutoSchema) {
        for (const std::string& n : notes) say("--schema auto: " + n);
        if (schema.indexes.empty() && !o.no_indexes) {
            return fail("--schema auto found no index in " + files.index_path +
                        ", so a new one would hold none: give a schema file with the table's index lines");
        }
    } else if (schema.indexes.empty() && !o.no_indexes) {
        return fail(o.schema_path + " has no index line, so the new index file would hold no index and the "
                    "reports could find none: add the table's index lines (tbltool schema " + o.name +
                    " prints those of the old catalogue), or give --no-indexes to make such a file all the same; "
                    "the index file is left as it was");
    }
    if (std::string m = prepare_keys(schema, keys); !m.empty()) return fail(o.schema_path + ": " + m);
    ReadOnlyFile data;
    if (std::string m = data.open_shared(files.data_path, files.directory); !m.empty()) return fail(m);
    DataHeader header;
    if (std::string m = read_data_header(data, header); !m.empty()) return fail(files.data_path + ": " + m);
    if (std::string m = schema_matches_header(schema, header.names); !m.empty()) {
        return fail(o.schema_path + " does not describe " + files.data_path + ": " + m);
    }
    const int page_size =
        o.page_size != 0 ? o.page_size : (old_page_size(files) != 0 ? old_page_size(files) : kDefaultPageSize);
    const int max_key = schema::max_key_length(page_size);

    for (const schema::IndexDef& x : schema.indexes) {
        const std::vector<std::uint8_t> e = schema::catalog_entry(schema, x);
        if (static_cast<int>(e.size()) > max_key) {
            return fail("index \"" + x.name + "\": its catalogue entry is " + std::to_string(e.size()) +
                        " bytes, more than the " + std::to_string(std::max(max_key, 0)) + " that fit in a page of " +
                        std::to_string(page_size) + " bytes");
        }
    }

    // Every live record's keys, collected and sorted as `build` does it, in bounded memory.
    tablebuild::KeyCollector collector;
    collector.start(schema, max_key, page_size, kKeyMemory, files.directory);
    RecordWalk walk(data, header.first_pos);
    StoredRecord r;
    std::string problem;
    std::vector<std::string> texts;
    std::vector<schema::Value> values;
    std::uint64_t records = 0;
    for (;;) {
        const RecordWalk::Step step = walk.next(r, problem);
        if (step == RecordWalk::Step::end) break;
        if (step == RecordWalk::Step::damaged) {
            return fail(files.data_path + ": offset " + std::to_string(walk.position()) + ": " + problem +
                        "; the index file is left as it was");
        }
        if (r.length <= 0) continue;
        if (r.position > 0x7FFFFFFFu) {
            return fail(files.data_path + ": offset " + std::to_string(r.position) +
                        ": a record past the 2^31 - 1 bytes that keys can name");
        }
        const SplitFields s = split_fields(r.body);
        const std::string where = files.data_path + ": offset " + std::to_string(r.position) + ": ";
        if (!s.terminated || s.fields.size() != header.names.size()) {
            return fail(where + "the record holds " + std::to_string(s.fields.size()) + " fields" +
                        (s.terminated ? "" : " (the last without its NUL)") + ", the header names " +
                        std::to_string(header.names.size()) + "; the index file is left as it was");
        }
        if (std::string m = record_key_values(keys, s.fields, texts, values); !m.empty()) {
            return fail(where + m + "; the index file is left as it was");
        }
        if (std::string m = collector.add(values, static_cast<std::int32_t>(r.position)); !m.empty()) {
            return fail(where + m);
        }
        ++records;
    }
    // The new index names every live record; the old one may have named more (records the data
    // file lost or marks deleted), and those would be gone from the table for good.
    std::uint64_t old_named = 0;
    const std::string old_problem = old_records_named(files, old_named);
    if (!old_problem.empty() && !o.allow_loss) {
        return fail(old_problem +
                    ": how many records the old index file names is not known, so the new one "
                    "might name fewer; give --allow-loss to make it all the same; the index file is left as it was");
    }
    if (records < old_named && !o.allow_loss) {
        return fail(files.index_path + " names " + std::to_string(old_named) +
                    " records, the new index file would "
                    "name the " +
                    std::to_string(records) + " live ones of " + files.data_path + ": " +
                    std::to_string(old_named - records) + (old_named - records == 1 ? " record" : " records") +
                    " the table held would be lost (tbltool check " + o.name + " says which, tbltool dump " + o.name +
                    " --salvage gets back what can be read); give --allow-loss to make it all the same; the index "
                    "file is left as it was");
    }
    const std::uint64_t key_count = collector.key_count();
    std::unique_ptr<tablebuild::EntrySource> entries;
    if (std::string m = collector.sorted(entries); !m.empty()) return fail(files.index_path + ": " + m);

    tablebuild::TablePlace place;
    schema::TablePaths paths;
    schema::table_paths(o.name, paths);  // found valid by find_table_files
    place.dir = files.directory;
    place.data_name = std::filesystem::path(paths.data_path).filename().string();
    place.index_name = std::filesystem::path(paths.index_path).filename().string();
    place.notice = [](const std::string& text) { say(text); };
    place.backup = o.backup;
    const bool had_index = files.index_exists;
    host::FileId data_id;
    if (!host::file_id_of(data.descriptor(), data_id)) return fail(read_error(files.data_path));

    host::TempFile temp;
    if (std::string m = temp.create(place.dir, place.index_name, false); !m.empty()) {
        return fail(files.index_path + ": cannot create a temporary file beside it: " + m);
    }
    tablebuild::TreeShape shape;
    shape.page_size = static_cast<std::int16_t>(page_size);
    shape.fill_percent = o.fill;
    if (std::string m = tablebuild::write_tree_from(temp.fd(), *entries, shape, place.dir); !m.empty()) {
        return fail(files.index_path + ": " + m);
    }
    if (host::fsync(temp.fd()) != 0) {
        return fail(files.index_path + ": cannot write: " + schema::errno_text());
    }
    // The new index is complete: the data file's shared lock goes, or the exclusive one below
    // would wait for this reader itself.
    data.unlock();
    if (std::string m = tablebuild::replace_index(place, files.index_path, data_id, temp); !m.empty()) return fail(m);
    temp.close(false);  // in place and synced
    temp.discard();
    std::cout << files.index_path << ": " << schema.indexes.size()
              << (schema.indexes.size() == 1 ? " index, " : " indexes, ") << key_count
              << (key_count == 1 ? " key" : " keys") << " for " << records << (records == 1 ? " record" : " records")
              << ", page size " << page_size << "\n";
    if (had_index) {
        std::cout << files.index_path << ": the old index file named ";
        if (!old_problem.empty()) {
            std::cout << "records not known (it could not be read; --allow-loss)\n";
        } else {
            std::cout << old_named << (old_named == 1 ? " record" : " records");
            if (records < old_named)
                std::cout << ", " << old_named - records << " more than the new one (--allow-loss)";
            std::cout << "\n";
        }
    }
    if (o.backup) {
        // The table as it was before the reindex: its data file and its old index file (if any).
        std::string kept;
        for (const auto& [exists, path] : {std::pair{true, &files.data_path}, {had_index, &files.index_path}}) {
            if (exists && host::path_exists(*path + "~")) kept += (kept.empty() ? "" : ", ") + *path + "~";
        }
        if (!kept.empty()) std::cout << kept << ": the table as it was before the reindex, kept\n";
    }
    return kExitOk;
}

}  // namespace

Subcommand add_reindex_command(CLI::App& app) {
    auto o = std::make_shared<ReindexOptions>();
    CLI::App* c = app.add_subcommand(
        "reindex", "Make table NAME's index file anew from its data file and schema (the data file is only read)");
    c->add_option("NAME", o->name, "Table name, optionally with a directory")->required();
    c->add_option("--schema", o->schema_path,
                  "Schema file: the table's fields and indexes; auto works them out from the data file and the old "
                  "index file's catalogue")
        ->required();
    c->add_option("--page-size", o->page_size, "Index page size, 26 to 512 (default: the old index file's, else 512)")
        ->check(CLI::Range(26, 512));
    c->add_option("--fill", o->fill, "How full index pages are made, 1 to 100 percent (default 100)")
        ->check(CLI::Range(1, 100));
    c->add_flag("--allow-loss", o->allow_loss,
                "Make the index file even when it names fewer records than the old one did (records the data file "
                "lost or marks deleted); without it such a reindex is refused");
    c->add_flag("--no-indexes", o->no_indexes,
                "Make the index file even when the schema has no index line (a catalogue without indexes)");
    c->add_flag("--backup", o->backup,
                "Keep the table as it was beside it: the old index file as NAME.IDX~ and the data file as NAME.DB~ "
                "(replacing older ones of those names), so that the two are always one table");
    return {c, [o] { return run_reindex(*o); }};
}

}  // namespace tbltool
