// tbltool build NAME --csv FILE --schema FILE|auto [--index NAME=FIELD[,FIELD]]... [--delimiter D]
//               [--empty NUMBER] [--page-size N] [--fill PERCENT] [--force] [--backup] [--encoding CP]
//               [--memory MB] [-q]
// builds table NAME (NAME.DB and NAME.IDX, the file name upper-cased) from a CSV file and a schema
// (see tablebuild/table_writer.h and the README; with --schema auto and no table yet, the schema
// the CSV's values suggest), and says what it wrote: the records, the
// indexes and the keys. Exit status 0 on success, 1 when the build failed, 2 for a command line
// it does not understand (a value out of range included).
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <new>
#include <string>

#include <CLI/CLI.hpp>

#include "host/files.h"
#include "schema/code_page.h"
#include "schema/field_values.h"
#include "schema/schema_infer.h"
#include "schema/table_files.h"
#include "tablebuild/table_writer.h"
#include "tools/commands.h"
#include "writer/writer.h"

using schema::find_table_files;
using schema::kAutoSchema;
using schema::load_schema;
using schema::TableFiles;

namespace tbltool {
namespace {

constexpr long long kProgressThreshold = 4LL << 20;  // show progress for CSV files of 4 MiB and more

struct BuildCommandOptions {
    std::string name;
    std::string csv;
    std::string schema_path;
    bool quiet = false;
    tablebuild::BuildOptions build;
    std::string delimiter;             // as given; "" for a comma
    std::string empty;                 // --empty VALUE; unset: refused
    bool empty_given = false;
    std::vector<std::string> indexes;  // --index NAME=FIELD[,FIELD]
};

// The CSV options of the command line; "" or what is wrong with them (a command line the tool
// does not understand).
std::string csv_options(const std::string& delimiter, const std::string* empty, tablebuild::CsvOptions& out) {
    if (!delimiter.empty()) {
        if (std::string m = tablebuild::parse_delimiter(delimiter, out.delimiter); !m.empty()) return m;
        out.delimiter_given = true;
    }
    if (empty != nullptr) {
        schema::Value v;
        if (std::string m = schema::parse_value(schema::FieldType::double_type, *empty, v); !m.empty()) {
            return "--empty takes the number an empty numeric field is stored as (0): " + m;
        }
        out.empty_number = *empty;
    }
    return "";
}

// A one-line progress display on stderr, rewritten in place; only on a terminal.
class ProgressLine {
public:
    explicit ProgressLine(bool on) : on_(on) {}
    ~ProgressLine() { clear(); }

    void update(const tablebuild::BuildProgress& p) {
        if (!on_) return;
        const auto now = std::chrono::steady_clock::now();
        const std::string phase = p.phase;
        if (phase == last_phase_ && now - last_ < std::chrono::milliseconds(200)) return;
        last_ = now;
        last_phase_ = phase;
        if (p.total > 0) {
            std::fprintf(stderr, "\rtbltool: %s %3d%% (%llu records)\033[K", p.phase,
                         static_cast<int>(p.done * 100 / p.total), static_cast<unsigned long long>(p.records));
        } else {
            std::fprintf(stderr, "\rtbltool: %s (%llu records)\033[K", p.phase,
                         static_cast<unsigned long long>(p.records));
        }
        std::fflush(stderr);
        shown_ = true;
    }
    void clear() {
        if (shown_) std::fprintf(stderr, "\r\033[K");
        shown_ = false;
    }

private:
    bool on_;
    bool shown_ = false;
    std::string last_phase_;
    std::chrono::steady_clock::time_point last_{};
};

// Values out of range are a command line the tool does not understand, as bad numbers are: the
// words for the first such value, or "".
std::string out_of_range(const tablebuild::BuildOptions& options) {
    if (options.page_size < 26 || options.page_size > 512) {
        return "page size " + std::to_string(options.page_size) + " is out of range (26 to 512)";
    }
    if (options.fill_percent < 1 || options.fill_percent > 100) {
        return "fill " + std::to_string(options.fill_percent) + "% is out of range (1 to 100)";
    }
    if (options.memory_mb < 16 || options.memory_mb > (std::size_t{1} << 30)) {
        return "memory " + std::to_string(options.memory_mb) + " MiB is out of range (16 or more)";
    }
    return "";
}

int run_build(const BuildCommandOptions& o) {
    if (std::string bad = out_of_range(o.build); !bad.empty()) return fail_usage(bad);
    if (!o.build.encoding.empty()) {
        schema::CodePageEncoder encoder;
        if (std::string m = encoder.open(o.build.encoding); !m.empty()) return fail_usage(m);
    }
    // A transaction on the table there that ended in the middle is rolled back first, as every
    // subcommand does: its journal must not outlive the files it describes.
    if (wr_settle(o.name.c_str()) != RES_OK) return fail(wr_problem());
    // The table there now: the schema --schema auto works out, the files --backup keeps.
    TableFiles old;
    if (o.schema_path == kAutoSchema || o.build.backup) {
        if (std::string m = find_table_files(o.name, old); !m.empty()) return fail(m);
    }
    tablebuild::CsvOptions csv;
    if (std::string m = csv_options(o.delimiter, o.empty_given ? &o.empty : nullptr, csv); !m.empty()) {
        return fail_usage(m);
    }
    std::vector<tablebuild::CsvIndexRequest> indexes;
    for (const std::string& text : o.indexes) {
        tablebuild::CsvIndexRequest r;
        if (std::string m = tablebuild::parse_index_request(text, r); !m.empty()) return fail_usage(m);
        indexes.push_back(std::move(r));
    }
    const bool from_csv = o.schema_path == kAutoSchema && !old.data_exists;
    if (!indexes.empty() && !from_csv) {
        return fail_usage(o.schema_path == kAutoSchema
                              ? "--index names the indexes of a schema worked out from the CSV file, and table " +
                                    o.name + " exists: --schema auto takes its schema, indexes and all"
                              : "--index names the indexes of a schema worked out from the CSV file (--schema auto); "
                                "a schema file names its own");
    }
    schema::Schema schema;
    if (from_csv) {
        // No table yet: the schema the CSV file's values suggest.
        schema::InferredSchema inferred;
        if (std::string m = tablebuild::infer_csv_schema(o.csv, csv, indexes, inferred); !m.empty()) return fail(m);
        for (std::size_t f = 0; f < inferred.field_notes.size(); ++f) {
            if (!inferred.field_notes[f].empty()) {
                say("--schema auto: " + inferred.schema.fields[f].name + ": " + inferred.field_notes[f]);
            }
        }
        schema = std::move(inferred.schema);
    } else if (o.schema_path == kAutoSchema) {
        std::vector<std::string> notes;
        if (std::string m = load_schema(o.schema_path, old, schema, &notes); !m.empty()) return fail(m);
        for (const std::string& n : notes) say("--schema auto: " + n);
    } else if (std::string m = schema::read_schema_file(o.schema_path, schema); !m.empty()) {
        return fail(m);
    }
    const bool large = host::file_size(o.csv) >= kProgressThreshold;
    ProgressLine progress(large && host::is_terminal(2));
    tablebuild::BuildOptions options = o.build;
    options.progress = [&progress](const tablebuild::BuildProgress& p) { progress.update(p); };
    options.notice = [&progress](const std::string& text) {
        progress.clear();
        say(text);
    };

    tablebuild::BuildStats stats;
    std::string m;
    try {
        csv.report = [&progress](const std::string& line) {
            progress.clear();
            say(line);
        };
        m = tablebuild::build_from_csv(o.name, o.csv, schema, options, &stats, csv);
    } catch (const std::bad_alloc&) {
        // Whatever the build had made is gone with its writer; its temporary files have no name.
        m = "out of memory";
    } catch (const std::exception& e) {
        m = e.what();
    }
    progress.clear();
    if (!m.empty()) return fail(m);
    if (o.quiet) return kExitOk;
    std::cout << stats.paths.data_path << ": " << stats.records << (stats.records == 1 ? " record; " : " records; ")
              << stats.paths.index_path << ": " << schema.indexes.size()
              << (schema.indexes.size() == 1 ? " index, " : " indexes, ") << stats.keys
              << (stats.keys == 1 ? " key\n" : " keys\n");
    if (o.build.backup && (old.data_exists || old.index_exists)) {
        std::string kept;
        for (const auto& [exists, path] :
             {std::pair{old.data_exists, &old.data_path}, {old.index_exists, &old.index_path}}) {
            if (exists && host::path_exists(*path + "~")) kept += (kept.empty() ? "" : ", ") + *path + "~";
        }
        if (!kept.empty()) std::cout << kept << ": the replaced files, kept\n";
    }
    return kExitOk;
}

}  // namespace

Subcommand add_build_command(CLI::App& app) {
    auto o = std::make_shared<BuildCommandOptions>();
    CLI::App* c = app.add_subcommand(
        "build", "Build table NAME (NAME.DB and NAME.IDX, upper-cased) from a CSV file and a schema");
    c->add_option("NAME", o->name, "Table name, optionally with a directory: demo/item makes demo/ITEM.DB")->required();
    c->add_option("--csv", o->csv, "CSV file (RFC 4180); its header row names the columns; - reads standard input")
        ->required();
    c->add_option("--schema", o->schema_path,
                  "Schema file: field and index lines; auto: the schema worked out from the existing table NAME "
                  "(to build it again from a CSV dump), or where there is none from the CSV file's values "
                  "(tbltool schema --csv FILE shows it)")
        ->required();
    c->add_option("--index", o->indexes,
                  "With --schema auto and no table yet: an index of the schema worked out from the CSV, "
                  "NAME=FIELD[,FIELD...]; again for more (tags 1, 2, ...); none without it")
        ->allow_extra_args(false);
    c->add_option("--delimiter", o->delimiter, "The CSV's field delimiter: one character, or tab (default ,)");
    c->add_option("--empty", o->empty,
                  "What an empty numeric field is stored as (--empty 0); without it an empty number is refused")
        ->each([o](const std::string&) { o->empty_given = true; });
    c->add_option("--page-size", o->build.page_size, "Index page size in bytes, 26 to 512 (default 512)");
    c->add_option("--fill", o->build.fill_percent, "How full index pages are made, 1 to 100 percent (default 100)");
    c->add_flag("--force", o->build.force, "Replace an existing table");
    c->add_flag("--backup", o->build.backup,
                "With --force: keep the replaced files beside the table as NAME.DB~ and NAME.IDX~ (replacing older "
                "ones of those names)");
    c->add_flag("-q,--quiet", o->quiet, "No summary line at the end");
    c->add_option("--encoding", o->build.encoding,
                  "DOS code page to store the CSV's UTF-8 text in: 437, 850, ...; a character it lacks is refused");
    c->add_option("--memory", o->build.memory_mb,
                  "About how much memory the build may take, in MiB (default 64); more keys are sorted in "
                  "scratch files beside the table");
    return {c, [o] { return run_build(*o); }, [o] { say_dash_name_hint(o->name); }};
}

}  // namespace tbltool
