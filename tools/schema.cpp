// tbltool schema NAME: works out the schema of table NAME from its own files (schema/schema_infer.h)
// and prints it in the schema file format, ready for --schema; what was a close call is said in
// comment lines. tbltool schema --csv FILE [--index NAME=FIELD[,FIELD]]... [--delimiter D]: the
// schema a CSV file's values suggest, as build --schema auto takes it for a table not built yet
// (tablebuild/csv_import.h). Exit 0 when the schema is printed, 1 when the table or the CSV file
// cannot be read, 2 for a command line it does not understand.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "schema/schema_infer.h"
#include "tablebuild/csv_import.h"
#include "tools/commands.h"
#include "tools/table_args.h"

using schema::infer_schema;
using schema::InferredSchema;
using schema::schema_file_text;

namespace tbltool {
namespace {

struct SchemaCommandOptions {
    std::string name;
    std::string csv;
    std::string delimiter;
    std::vector<std::string> indexes;
};

int run_schema(const SchemaCommandOptions& o) {
    InferredSchema inferred;
    std::string text;
    std::string m;
    if (o.name.empty() == o.csv.empty()) return fail_usage("give a table NAME or --csv FILE, one of them");
    if (!o.csv.empty()) {
        tablebuild::CsvOptions csv;
        if (!o.delimiter.empty()) {
            if (m = tablebuild::parse_delimiter(o.delimiter, csv.delimiter); !m.empty()) return fail_usage(m);
            csv.delimiter_given = true;
        }
        std::vector<tablebuild::CsvIndexRequest> indexes;
        for (const std::string& t : o.indexes) {
            tablebuild::CsvIndexRequest r;
            if (m = tablebuild::parse_index_request(t, r); !m.empty()) return fail_usage(m);
            indexes.push_back(std::move(r));
        }
        m = tablebuild::infer_csv_schema(o.csv, csv, indexes, inferred);
    } else {
        if (!o.delimiter.empty() || !o.indexes.empty()) {
            return fail_usage("--delimiter and --index are for a schema worked out from a CSV file (--csv FILE)");
        }
        if (m = settle_before_opening(o.name); !m.empty()) return fail(m);
        m = infer_schema(o.name, inferred);
    }
    if (m.empty()) m = schema_file_text(inferred, text);
    if (!m.empty()) return fail(m);
    std::cout << text;
    std::cout.flush();
    if (!std::cout) return fail(std::string("standard output: cannot write: ") + std::strerror(errno));
    return kExitOk;
}

}  // namespace

Subcommand add_schema_command(CLI::App& app) {
    auto o = std::make_shared<SchemaCommandOptions>();
    auto names = std::make_shared<std::vector<std::string>>();
    CLI::App* c = app.add_subcommand(
        "schema",
        "Work out table NAME's schema from its files, or a CSV file's from its values, and print it in the schema "
        "file format (for --schema)");
    c->add_option("NAME", *names,
                  "Table name, optionally with a directory; several, or a folder for every table in it");
    c->add_option("--csv", o->csv, "Instead of a table: the CSV file whose header and values give the schema");
    c->add_option("--index", o->indexes,
                  "With --csv: an index of the schema, NAME=FIELD[,FIELD...]; again for more (tags 1, 2, ...)")
        ->allow_extra_args(false);
    c->add_option("--delimiter", o->delimiter, "With --csv: the CSV's field delimiter, one character or tab");
    c->footer(
        "Each field's type comes from its values across all records and from the keys of the indexes; the indexes "
        "from the catalogue. A type that stays between two readings is a guess, said in a comment line with both; "
        "bytes above 0x7F in text fields are said with the DOS code page they most likely are in. "
        "Every subcommand that takes --schema FILE also takes --schema auto, which uses this schema. With --csv: "
        "whole numbers are short or long by their range, decimal numbers double, the rest (codes with leading "
        "zeros, words) text; build --schema auto uses this schema for a table not built yet.");
    // Several tables: each schema after a comment line "# table NAME", a blank line between them.
    return {c, [o, names] {
                if (names->empty() || !o->csv.empty()) {
                    if (names->size() > 1) return fail_usage("give a table NAME or --csv FILE, one of them");
                    if (!names->empty()) o->name = names->front();
                    return run_schema(*o);
                }
                return for_each_table(
                    *names, kExitFailed,
                    [o](const std::string& name) {
                        SchemaCommandOptions one = *o;
                        one.name = name;
                        return run_schema(one);
                    },
                    [](const std::string& name, std::size_t place) {
                        std::cout << (place == 0 ? "" : "\n") << "# table " << name << "\n";
                    });
            }};
}

}  // namespace tbltool
