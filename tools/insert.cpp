// tbltool insert NAME --csv FILE [--schema FILE|auto] [--delimiter D] [--empty NUMBER]
//                [--encoding CP] [-q]
// adds the rows of a CSV file to table NAME in place, all or nothing: one transaction of the
// write side (writer/writer.h), read by the CSV rules and with the messages of build; every tree
// index of the table gets the new records' keys. Exit status 0 when every row was added, 1 when
// none was (a row that cannot be stored, a table that cannot be written), 2 for a command line it
// does not understand.
#include <iostream>
#include <memory>
#include <new>
#include <string>

#include <CLI/CLI.hpp>

#include "schema/field_values.h"
#include "schema/schema_infer.h"
#include "schema/table_files.h"
#include "table/table.h"
#include "tablebuild/table_writer.h"
#include "tools/commands.h"
#include "writer/writer.h"

namespace tbltool {
namespace {

struct InsertOptions {
    std::string name;
    std::string csv;
    std::string schema_path = schema::kAutoSchema;
    std::string delimiter;
    std::string empty;
    bool empty_given = false;
    std::string encoding;
    bool quiet = false;
};

// The table's open problem in words.
std::string open_problem(const Table* table, const std::string& path) {
    if (table != nullptr && table->catalog_problem != nullptr) return table->catalog_problem;
    return path + ": " + tbl_error_text(tbl_error);
}

int run_insert(const InsertOptions& o) {
    tablebuild::CsvOptions csv;
    if (!o.delimiter.empty()) {
        if (std::string m = tablebuild::parse_delimiter(o.delimiter, csv.delimiter); !m.empty()) return fail_usage(m);
        csv.delimiter_given = true;
    }
    if (o.empty_given) {
        schema::Value v;
        if (std::string m = schema::parse_value(schema::FieldType::double_type, o.empty, v); !m.empty()) {
            return fail_usage("--empty takes the number an empty numeric field is stored as (0): " + m);
        }
        csv.empty_number = o.empty;
    }
    if (std::string m = settle_before_opening(o.name); !m.empty()) return fail(m);
    schema::TableFiles files;
    if (std::string m = schema::find_table_files(o.name, files); !m.empty()) return fail(m);
    if (!files.data_exists) return fail(files.data_path + ": table " + o.name + " does not exist");
    schema::Schema schema;
    std::vector<std::string> notes;
    if (std::string m = schema::load_schema(o.schema_path, files, schema, &notes); !m.empty()) return fail(m);
    for (const std::string& n : notes) say("--schema auto: " + n);

    Table* table = tbl_open_host(files.directory.empty() ? "." : files.directory.c_str(), files.base.c_str());
    if (table == nullptr) return fail(open_problem(nullptr, files.data_path));
    struct Close {
        Table* t;
        ~Close() { tbl_close(t); }
    } close{table};
    if (table->index_path == nullptr) return fail(open_problem(table, files.index_path));
    WriteTxn* txn = wr_begin(table, schema);
    if (txn == nullptr) return fail(files.data_path + ": " + wr_problem());
    std::uint64_t added = 0;
    const std::string m = tablebuild::read_csv_rows(
        o.csv, schema, csv, o.encoding,
        [&](const std::vector<std::string_view>& values) -> std::string {
            if (wr_insert(txn, values, nullptr) != RES_OK) return wr_problem();
            ++added;
            return "";
        },
        "nothing was inserted");
    if (!m.empty()) {
        if (wr_active(txn) && wr_rollback(txn) != RES_OK) return fail(m + "; and " + wr_problem());
        return fail(m + (m.find("nothing was inserted") == std::string::npos ? "; nothing was inserted" : ""));
    }
    if (wr_commit(txn) != RES_OK) return fail(files.data_path + ": " + wr_problem() + "; nothing was inserted");
    if (!o.quiet) std::cout << files.data_path << ": " << added << (added == 1 ? " record" : " records") << " inserted\n";
    return kExitOk;
}

}  // namespace

Subcommand add_insert_command(CLI::App& app) {
    auto o = std::make_shared<InsertOptions>();
    CLI::App* c = app.add_subcommand("insert", "Add the rows of a CSV file to table NAME in place, all or nothing");
    c->add_option("NAME", o->name, "Table name, optionally with a directory: demo/item is demo/ITEM.DB")->required();
    c->add_option("--csv", o->csv, "CSV file (RFC 4180); its header row names the columns; - reads standard input")
        ->required();
    c->add_option("--schema", o->schema_path,
                  "Schema file naming the table's fields and their types; auto (the default): the schema worked out "
                  "from the table");
    c->add_option("--delimiter", o->delimiter, "The CSV's field delimiter: one character, or tab (default ,)");
    c->add_option("--empty", o->empty,
                  "What an empty numeric field is stored as (--empty 0); without it an empty number is refused")
        ->each([o](const std::string&) { o->empty_given = true; });
    c->add_option("--encoding", o->encoding,
                  "DOS code page to store the CSV's UTF-8 text in: 437, 850, ...; a character it lacks is refused");
    c->add_flag("-q,--quiet", o->quiet, "No summary line at the end");
    // Out of memory is said by the command line's own guard, as for every subcommand.
    return {c, [o] { return run_insert(*o); }, [o] { say_dash_name_hint(o->name); }};
}

}  // namespace tbltool
