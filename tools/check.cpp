// tbltool check NAME [--schema FILE] [--max-findings N]: reads a table's two files without
// writing either and reports every finding, one line each (file, page or offset, what is wrong),
// at most N of each kind, then a summary line. Exit 0 when the table is sound, 1 with findings,
// 2 when the check could not run (no data file, an unreadable schema, a bad command line).
#include <iostream>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "tools/commands.h"
#include "tools/inspect.h"
#include "tools/schema_infer.h"

namespace tbltool {
namespace {

struct CheckOptions {
    std::string name;
    std::string schema_path;
    int max_findings = 20;
};

std::string plural(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

int run_check(const CheckOptions& o) {
    TableFiles files;
    if (std::string m = find_table_files(o.name, files); !m.empty()) return fail(m, kExitUsage);
    tablebuild::Schema schema;
    SchemaKeys keys;
    const bool with_schema = !o.schema_path.empty();
    if (with_schema) {
        std::string m = load_schema(o.schema_path, files, schema);
        if (m.empty()) m = prepare_keys(schema, keys);
        if (!m.empty()) return fail(m, kExitUsage);
    }
    ReadOnlyFile data_file;
    if (std::string m = data_file.open_shared(files.data_path, files.directory); !m.empty()) {
        return fail(m, kExitUsage);
    }
    if (with_schema) {
        DataHeader header;
        if (read_data_header(data_file, header).empty()) {
            if (std::string m = schema_matches_header(schema, header.names); !m.empty()) {
                return fail(o.schema_path + " does not describe " + files.data_path + ": " + m, kExitUsage);
            }
        }
    }

    FindingLog log(&std::cout, o.max_findings);
    DataScan data;
    scan_data(data_file, log, with_schema ? &keys : nullptr, data);

    IndexScan index;
    if (!files.index_exists) {
        log.add(Part::index_file, "missing", files.index_path, "",
                "the index file is missing: the table opens with its physical index only");
    } else {
        ReadOnlyFile index_file;
        if (std::string m = index_file.open(files.index_path); !m.empty()) {
            log.add(Part::index_file, "unreadable", files.index_path, "", m.substr(files.index_path.size() + 2));
        } else {
            scan_index(index_file, log, index);
            if (index.readable) {
                check_catalog(data, index, files.index_path, log);
                cross_check(data, index, with_schema ? &keys : nullptr, files.data_path, files.index_path, log);
            }
        }
    }
    log.finish();
    std::uint64_t data_keys = 0;
    for (const auto& k : index.keys) data_keys += k.size();
    if (log.total() == 0) {
        std::cout << o.name << ": sound: " << plural(data.live.size(), "record", "records") << " ("
                  << data.deleted.size() << " deleted), " << plural(index.catalog.size(), "index", "indexes") << ", "
                  << plural(data_keys, "key", "keys") << ", " << plural(index.page_count, "page", "pages") << "\n";
        return kExitOk;
    }
    std::cout << o.name << ": " << plural(log.total(), "finding", "findings") << " (data file "
              << log.count(Part::data_file) << ", index file " << log.count(Part::index_file) << ", catalogue "
              << log.count(Part::catalogue) << ", cross-check " << log.count(Part::cross_check) << ")\n";
    return kExitFailed;
}

}  // namespace

Subcommand add_check_command(CLI::App& app) {
    auto o = std::make_shared<CheckOptions>();
    CLI::App* c = app.add_subcommand("check", "Check table NAME's data file, index file and catalogue (read-only)");
    c->add_option("NAME", o->name, "Table name, optionally with a directory: demo/item checks demo/ITEM.DB and .IDX")
        ->required();
    c->add_option("--schema", o->schema_path,
                  "Schema of the table, or auto for the one worked out from it: numeric fields must decode, and "
                  "every key must be the one build makes");
    c->add_option("--max-findings", o->max_findings, "At most this many findings of each kind are shown (default 20)")
        ->check(CLI::Range(1, 1000000));
    return {c, [o] { return run_check(*o); }};
}

}  // namespace tbltool
