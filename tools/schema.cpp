// tbltool schema NAME: works out the schema of table NAME from its own files (schema/schema_infer.h)
// and prints it in the schema file format, ready for --schema; what was a close call is said in
// comment lines. Exit 0 when the schema is printed, 1 when the table cannot be read.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "schema/schema_infer.h"
#include "tools/commands.h"
#include "tools/table_args.h"

using schema::infer_schema;
using schema::InferredSchema;
using schema::schema_file_text;

namespace tbltool {
namespace {

int run_schema(const std::string& name) {
    InferredSchema inferred;
    std::string text;
    if (std::string m = settle_before_opening(name); !m.empty()) return fail(m);
    std::string m = infer_schema(name, inferred);
    if (m.empty()) m = schema_file_text(inferred, text);
    if (!m.empty()) return fail(m);
    std::cout << text;
    std::cout.flush();
    if (!std::cout) return fail("cannot write the output");
    return kExitOk;
}

}  // namespace

Subcommand add_schema_command(CLI::App& app) {
    auto names = std::make_shared<std::vector<std::string>>();
    CLI::App* c = app.add_subcommand(
        "schema", "Work out table NAME's schema from its files and print it in the schema file format (for --schema)");
    c->add_option("NAME", *names, "Table name, optionally with a directory; several, or a folder for every table in it")
        ->required();
    c->footer(
        "Each field's type comes from its values across all records and from the keys of the indexes; the indexes "
        "from the catalogue. A close call (four bytes that read as a long and as a float) is said in a comment line. "
        "Every subcommand that takes --schema FILE also takes --schema auto, which uses this schema.");
    // Several tables: each schema after a comment line "# table NAME", a blank line between them.
    return {c, [names] {
                return for_each_table(*names, kExitFailed, run_schema, [](const std::string& name, std::size_t place) {
                    std::cout << (place == 0 ? "" : "\n") << "# table " << name << "\n";
                });
            }};
}

}  // namespace tbltool
