// tbltool compact NAME [--schema FILE|auto] [--backup] [-q]
// makes table NAME anew from its live records, in stored order: the deleted records and the index
// pages that writes in place left less full are gone. The new files are written and put in place
// by the builder's replacement, all or nothing (tablebuild/replace.h), with the index file's page
// size kept; --backup keeps the replaced files as NAME.DB~ and NAME.IDX~. Exit status 0 when the
// table was made anew, 1 when it was left as it was, 2 for a command line it does not understand.
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "common/bytes.h"
#include "schema/field_text.h"
#include "schema/schema_infer.h"
#include "schema/table_files.h"
#include "table/table.h"
#include "table/walk.h"
#include "tablebuild/table_writer.h"
#include "tools/commands.h"

namespace tbltool {
namespace {

struct CompactOptions {
    std::string name;
    std::string schema_path = schema::kAutoSchema;
    bool backup = false;
    bool quiet = false;
};

// The page size of the index file at `path`, or 512 when it cannot be read.
int index_page_size(const std::string& path) {
    schema::ReadOnlyFile f;
    if (!f.open(path).empty()) return 512;
    std::uint8_t word[2];
    if (f.read(0, word, 2) != 2) return 512;
    const int size = load_i16(word);
    return size >= 26 && size <= 512 ? size : 512;
}

int run_compact(const CompactOptions& o) {
    if (std::string m = settle_before_opening(o.name); !m.empty()) return fail(m);
    schema::TableFiles files;
    if (std::string m = schema::find_table_files(o.name, files); !m.empty()) return fail(m);
    if (!files.data_exists) return fail(files.data_path + ": table " + o.name + " does not exist");
    schema::Schema schema;
    std::vector<std::string> notes;
    if (std::string m = schema::load_schema(o.schema_path, files, schema, &notes); !m.empty()) return fail(m);
    for (const std::string& n : notes) say("--schema auto: " + n);

    tablebuild::BuildOptions options;
    options.force = true;
    options.backup = o.backup;
    options.page_size = files.index_exists ? index_page_size(files.index_path) : 512;
    options.notice = [](const std::string& text) { say(text); };
    tablebuild::TableWriter writer;
    if (std::string m = writer.open(o.name, schema, options); !m.empty()) return fail(m);

    Table* table = tbl_open_host(files.directory.empty() ? "." : files.directory.c_str(), files.base.c_str());
    if (table == nullptr) return fail(files.data_path + ": " + tbl_error_text(tbl_error));
    std::uint64_t dropped = 0;
    std::string problem;
    {
        std::vector<std::uint8_t> chunk(2 * TBL_CHUNK_MIN);
        TblStoredWalk walk;
        tbl_stored_start(&walk, table->first_pos, chunk.data(), static_cast<std::uint32_t>(chunk.size()));
        TblStoredRecord rec;
        std::vector<std::string> values(schema.fields.size());
        std::vector<std::string_view> views(schema.fields.size());
        std::int16_t r = RES_OK;
        while (problem.empty() && (r = tbl_stored_next(table, &walk, &rec)) == RES_OK) {
            if (rec.length <= 0) {
                ++dropped;
                continue;
            }
            const std::string_view body(rec.body, static_cast<std::size_t>(rec.length));
            std::size_t at = 0;
            for (std::size_t f = 0; f < values.size(); ++f) {
                const std::size_t nul = at < body.size() ? body.find('\0', at) : std::string_view::npos;
                const std::string_view stored = at < body.size() ? body.substr(at, nul - at) : std::string_view();
                at = nul == std::string_view::npos ? body.size() : nul + 1;
                if (std::string m = schema::field_as_input(stored, schema.fields[f].type, values[f]); !m.empty()) {
                    problem = files.data_path + ": the record at offset " + std::to_string(rec.position) + ": " +
                              schema.fields[f].name + ": " + m;
                    break;
                }
                views[f] = values[f];
            }
            if (problem.empty()) {
                if (std::string m = writer.add_record(views); !m.empty()) {
                    problem = files.data_path + ": the record at offset " + std::to_string(rec.position) + ": " + m;
                }
            }
        }
        if (problem.empty() && r == RES_FAIL) {
            problem = files.data_path + ": the record chain is damaged at offset " + std::to_string(walk.damage_at) +
                      " (tbltool check tells more)";
        }
    }
    // The table is let go of before the new files take its place.
    tbl_close(table);
    if (!problem.empty()) return fail(problem + "; the table was left as it was");
    tablebuild::BuildStats stats;
    if (std::string m = writer.finish(&stats); !m.empty()) return fail(m);
    if (!o.quiet) {
        std::cout << stats.paths.data_path << ": " << stats.records << (stats.records == 1 ? " record, " : " records, ")
                  << dropped << (dropped == 1 ? " deleted record" : " deleted records") << " left out; "
                  << stats.paths.index_path << ": " << stats.keys << (stats.keys == 1 ? " key\n" : " keys\n");
    }
    return kExitOk;
}

}  // namespace

Subcommand add_compact_command(CLI::App& app) {
    auto o = std::make_shared<CompactOptions>();
    CLI::App* c = app.add_subcommand(
        "compact", "Make table NAME anew from its live records: deleted records and emptied index room gone");
    c->add_option("NAME", o->name, "Table name, optionally with a directory: demo/item is demo/ITEM.DB")->required();
    c->add_option("--schema", o->schema_path,
                  "Schema file naming the table's fields, their types and its indexes; auto (the default): the "
                  "schema worked out from the table");
    c->add_flag("--backup", o->backup,
                "Keep the replaced files beside the table as NAME.DB~ and NAME.IDX~ (replacing older ones of those "
                "names)");
    c->add_flag("-q,--quiet", o->quiet, "No summary line at the end");
    // Out of memory is said by the command line's own guard, as for every subcommand.
    return {c, [o] { return run_compact(*o); }, [o] { say_dash_name_hint(o->name); }};
}

}  // namespace tbltool
