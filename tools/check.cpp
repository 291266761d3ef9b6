// tbltool check NAME [--schema FILE|auto] [--format text|json] [--max-findings N]: reads a table's
// two files without writing either and reports every finding, one line each (file, page or
// offset, what is wrong), at most N of each kind, then a summary line and, when anything was
// found, the commands that mend the table (a new index file, or a salvage dump and a new build,
// keeping the replaced files). With --format json, all of that as one JSON document. Exit 0 when the table is sound, 1 with findings,
// 2 when the check could not run (no data file, an unreadable schema, a bad command line).
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "schema/schema_infer.h"
#include "tools/commands.h"
#include "tools/examine.h"
#include "tools/key_checks.h"
#include "tools/table_args.h"

using schema::append_json_string;
using schema::CodePage;
using schema::DataHeader;
using schema::escape_bytes;
using schema::find_table_files;
using schema::Finding;
using schema::FindingLog;
using schema::IndexScan;
using schema::kAutoSchema;
using schema::load_schema;
using schema::Part;
using schema::prepare_keys;
using schema::read_data_header;
using schema::ReadOnlyFile;
using schema::scan_index;
using schema::schema_matches_header;
using schema::SchemaKeys;
using schema::TableFiles;
using schema::valid_utf8;

namespace tbltool {
namespace {

struct CheckOptions {
    std::string name;
    std::string schema_path;
    std::string format = "text";
    int max_findings = 20;
};

std::string plural(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A word of a command line, quoted for a POSIX shell when it needs to be.
std::string shell_word(const std::string& w) {
    if (!w.empty() && w.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_./-+=:,@%") ==
                          std::string::npos) {
        return w;
    }
    std::string out = "'";
    for (char c : w) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string command(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : " ") + shell_word(w);
    return out;
}

// What to run for what the check found: nothing for a sound table; for a sound data file, a new
// index file from it (with the schema worked out when the catalogue reads whole); for a damaged
// data file, every record that can be read dumped with its schema, and the table built again.
// The replaced files are kept beside the table. `note` gets the sentence that leads to the
// commands.
std::vector<std::string> advice(const CheckOptions& o, const FindingLog& log, const TableFiles& files,
                                const DataScan& data, const IndexScan& index, const GoneRecords& gone,
                                std::string& note) {
    if (log.total() == 0) return {};
    const std::string& n = o.name;
    // Records that cannot be read, or read with another number of fields than the header's, or
    // that the index knows of and the data file no longer holds live: a new index file from the
    // data file alone would drop the last for good, so the salvage comes first.
    const bool records_damaged =
        !data.header_ok || !data.complete || log.kind_count("field count") > 0 || gone.total() > 0;
    const bool index_findings =
        log.count(Part::index_file) + log.count(Part::catalogue) + log.count(Part::cross_check) > 0;
    if (!records_damaged && log.kind_count("field value") > 0 && !index_findings) {
        note =
            "The schema does not fit the data file: numeric fields do not decode as its types; see the types "
            "the data file holds with";
        return {command({"tbltool", "schema", n})};
    }
    if (!records_damaged && !index_findings) {
        // What is left is the header's own oddities, which no rebuild mends.
        note = "Nothing to run: the records read whole, and the header's findings are the table's as it was made";
        return {};
    }
    // The schema given, unless the data showed it wrong.
    const std::string given = log.kind_count("field value") > 0 ? "" : o.schema_path;
    if (records_damaged) {
        const std::string schema = given.empty() ? kAutoSchema : given;
        std::string known;
        if (gone.total() > 0) {
            known = " (the index names " + plural(gone.total(), "record", "records") +
                    " that the data file no longer holds live: " +
                    (gone.deleted > 0 ? std::to_string(gone.deleted) + " marked deleted, which the salvage keeps live"
                                      : std::string()) +
                    (gone.deleted > 0 && gone.past_end > 0 ? "; " : "") +
                    (gone.past_end > 0 ? std::to_string(gone.past_end) + " past its end, lost" : std::string()) + ")";
        }
        note = "The data file is damaged" + known +
               ": get back every record that can be read (those the index names and the salvage cannot give back "
               "are listed with their key values in " +
               n + ".lost.csv) and build the table anew from them (the damaged files are kept as " +
               files.data_path + "~" + (files.index_exists ? " and " + files.index_path + "~" : std::string()) + ")";
        return {
            command({"tbltool", "dump", n, "--salvage", "--schema", schema, "--output", n + ".csv", "--schema-out",
                     n + ".schema", "--lost", n + ".lost.csv"}),
            command({"tbltool", "build", n, "--csv", n + ".csv", "--schema", n + ".schema", "--force", "--backup"})};
    }
    const std::string kept = files.index_exists ? " (the old one is kept as " + files.index_path + "~)" : "";
    if (!given.empty()) {
        note = "The data file is sound: make the index file anew from it" + kept;
        return {command({"tbltool", "reindex", n, "--schema", given, "--backup"})};
    }
    if (files.index_exists && index.readable && (!index.catalog.empty() || !index.chain_catalog.empty()) &&
        log.count(Part::catalogue) == 0) {
        note = "The data file is sound: make the index file anew from it and the catalogue's indexes" + kept;
        return {command({"tbltool", "reindex", n, "--schema", "auto", "--backup"})};
    }
    note = std::string("The data file is sound, but the index file ") +
           (files.index_exists ? "has no catalogue that reads whole" : "is missing") +
           ", so the indexes must come from a schema FILE with the table's index lines (tbltool schema " +
           shell_word(n) + " prints the field lines to start it from): make the index file anew from them" + kept;
    return {command({"tbltool", "reindex", n, "--schema", "FILE", "--backup"})};
}

std::string json(std::string_view s) {
    std::string out;
    append_json_string(out, valid_utf8(s) ? std::string(s) : escape_bytes(s, CodePage()));
    return out;
}

const char* part_name(Part p) {
    switch (p) {
    case Part::data_file: return "data file";
    case Part::index_file: return "index file";
    case Part::catalogue: return "catalogue";
    case Part::cross_check: return "cross-check";
    }
    return "";
}

struct Outcome {
    const DataScan* data;
    const IndexScan* index;
    const FindingLog* log;
    const std::vector<Finding>* findings;
    std::vector<std::string> advice;
    std::string note;
};

std::string as_json(const CheckOptions& o, const TableFiles& files, const Outcome& r) {
    std::string j = "{\"table\":" + json(o.name) + ",\"data_file\":" + json(files.data_path) +
                    ",\"index_file\":" + json(files.index_path) +
                    ",\"sound\":" + (r.log->total() == 0 ? "true" : "false") + ",\"findings\":[";
    for (std::size_t i = 0; i < r.findings->size(); ++i) {
        const Finding& f = (*r.findings)[i];
        j += std::string(i ? "," : "") + "{\"part\":" + json(part_name(f.part)) + ",\"kind\":" + json(f.kind) +
             ",\"file\":" + json(f.file) + ",\"where\":" + json(f.where) + ",\"what\":" + json(f.what) + "}";
    }
    j += "],\"held_back\":{";
    bool first = true;
    for (const auto& [kind, n] : r.log->held_back()) {
        j += std::string(first ? "" : ",") + json(kind) + ":" + std::to_string(n);
        first = false;
    }
    std::uint64_t data_keys = 0;
    for (const auto& k : r.index->keys) data_keys += k.size();
    j += "},\"summary\":{\"findings\":" + std::to_string(r.log->total()) +
         ",\"data_file\":" + std::to_string(r.log->count(Part::data_file)) +
         ",\"index_file\":" + std::to_string(r.log->count(Part::index_file)) +
         ",\"catalogue\":" + std::to_string(r.log->count(Part::catalogue)) +
         ",\"cross_check\":" + std::to_string(r.log->count(Part::cross_check)) +
         ",\"records\":" + std::to_string(r.data->live.size()) +
         ",\"deleted\":" + std::to_string(r.data->deleted.size()) +
         ",\"indexes\":" + std::to_string(r.index->catalog.size()) + ",\"keys\":" + std::to_string(data_keys) +
         ",\"pages\":" + std::to_string(r.index->page_count) + "},\"advice\":[";
    for (std::size_t i = 0; i < r.advice.size(); ++i) j += std::string(i ? "," : "") + json(r.advice[i]);
    j += "]";
    if (!r.note.empty()) j += ",\"advice_note\":" + json(r.note);
    return j + "}\n";
}

int run_check(const CheckOptions& o) {
    if (std::string m = settle_before_opening(o.name); !m.empty()) return fail(m);
    TableFiles files;
    if (std::string m = find_table_files(o.name, files); !m.empty()) return fail(m, kExitUsage);
    schema::Schema schema;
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

    const bool text = o.format == "text";
    std::vector<Finding> findings;
    FindingLog log(text ? &std::cout : nullptr, o.max_findings, text ? nullptr : &findings);
    DataScan data;
    scan_data(data_file, log, with_schema ? &keys : nullptr, data);

    IndexScan index;
    GoneRecords gone;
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
                gone = cross_check(data, index, with_schema ? &keys : nullptr, files.data_path, files.index_path, log);
            }
        }
    }
    Outcome outcome{&data, &index, &log, &findings, {}, ""};
    outcome.advice = advice(o, log, files, data, index, gone, outcome.note);
    const int status = log.total() == 0 ? kExitOk : kExitFailed;
    if (!text) {
        std::cout << as_json(o, files, outcome);
        return status;
    }
    log.finish();
    // Not findings: the table is sound, but what reads it cannot prove its records by their keys.
    if (index.readable) {
        for (const UncheckedIndex& u : unchecked_indexes(files)) {
            std::cout << o.name << ": note: index " << u.name << ": " << u.why << "\n";
        }
    }
    std::uint64_t data_keys = 0;
    for (const auto& k : index.keys) data_keys += k.size();
    if (log.total() == 0) {
        std::cout << o.name << ": sound: " << plural(data.live.size(), "record", "records") << " ("
                  << data.deleted.size() << " deleted), " << plural(index.catalog.size(), "index", "indexes") << ", "
                  << plural(data_keys, "key", "keys") << ", " << plural(index.page_count, "page", "pages") << "\n";
        return status;
    }
    std::cout << o.name << ": " << plural(log.total(), "finding", "findings") << " (data file "
              << log.count(Part::data_file) << ", index file " << log.count(Part::index_file) << ", catalogue "
              << log.count(Part::catalogue) << ", cross-check " << log.count(Part::cross_check) << ")\n";
    std::cout << outcome.note << (outcome.advice.empty() ? ".\n" : ":\n");
    for (const std::string& a : outcome.advice) std::cout << "    " << a << "\n";
    return status;
}

}  // namespace

Subcommand add_check_command(CLI::App& app) {
    auto o = std::make_shared<CheckOptions>();
    auto names = std::make_shared<std::vector<std::string>>();
    CLI::App* c = app.add_subcommand("check",
                                     "Check table NAME's data file, index file and catalogue (read-only, once a "
                                     "replacement that ended in the middle is settled)");
    c->add_option("NAME", *names,
                  "Table name, optionally with a directory: demo/item checks demo/ITEM.DB and .IDX; several names, "
                  "or a folder for every table in it")
        ->required();
    c->add_option("--schema", o->schema_path,
                  "Schema of the table, or auto for the one worked out from it: numeric fields must decode, and "
                  "every key must be the one build makes");
    c->add_option("--format", o->format,
                  "text (for people, the default: findings, a summary line and what to run to mend the table) or "
                  "json (the findings, the summary and the advice as one JSON document)")
        ->check(CLI::IsMember({"text", "json"}));
    c->add_option("--max-findings", o->max_findings, "At most this many findings of each kind are shown (default 20)")
        ->check(CLI::Range(1, 1000000));
    return {c, [o, names] {
                // Several tables: a heading before each in text, one JSON document a line in json.
                return for_each_table(
                    *names, kExitUsage,
                    [o](const std::string& name) {
                        CheckOptions one = *o;
                        one.name = name;
                        return run_check(one);
                    },
                    o->format == "text" ? text_heading : nullptr);
            }};
}

}  // namespace tbltool
