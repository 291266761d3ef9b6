// tbltool: the command-line tool for tables of this format. Its subcommands (tools/commands.h):
//
//     tbltool build NAME --csv FILE --schema FILE ...   a table from a CSV file and a schema
//     tbltool dump NAME ...                             its records as CSV, JSON Lines or SQLite
//     tbltool check NAME ...                            a read-only verifier
//     tbltool stat NAME ...                             the shape of a table
//     tbltool reindex NAME --schema FILE ...            a new index file from the data file
//
// Exit status 0 on success, 1 when the command failed, 2 for a command line it does not
// understand; messages go to stderr as "tbltool: ...".
#include <exception>
#include <iostream>
#include <new>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/files.h"
#include "platform/platform.h"
#include "tablebuild/table_writer.h"
#include "tools/commands.h"

int main(int argc, char** argv) {
    using namespace tbltool;
    CLI::App app{"Tools for tables of the DOS database format (NAME.DB and NAME.IDX)."};
    app.name("tbltool");
    app.require_subcommand(1);
    const std::vector<Subcommand> commands = add_commands(app);
    add_version_flags(app);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
        say(e.what());
        for (const Subcommand& c : commands) {
            if (c.app->parsed() && c.parse_hint) c.parse_hint();
        }
        std::cerr << "Run tbltool --help for usage.\n";
        return kExitUsage;
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    }

    host::remove_temporaries_on_signal();
    // An open that must wait for a build of the table says so, once.
    plat_set_wait_notice([](const char* table) { say(std::string("waiting for a build of ") + table + " to finish"); });
    for (const Subcommand& c : commands) {
        if (!c.app->parsed()) continue;
        try {
            return c.run();
        } catch (const std::bad_alloc&) {
            // Temporary files go with their owners as the stack unwinds, or had no name.
            return fail("out of memory");
        }
    }
    return kExitUsage;
}
