// tbltool's command line, from the subcommands' registration to the exit status of the one that
// ran (tools/commands.h). Everything, CLI11's objects included, is made inside one guard: a heap
// that runs out anywhere ends the tool with "tbltool: out of memory" and status 1, never with an
// exception out of main.
#include <exception>
#include <iostream>
#include <new>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/files.h"
#include "platform/platform.h"
#include "tools/commands.h"
#include "tools/suggest.h"

namespace tbltool {

namespace {

// An open that must wait for a build of the table says so, once; the notice is called from the
// platform, so it writes without allocating.
void say_wait(const char* table) {
    std::cerr << (plat_wait_is_for_write() ? "tbltool: waiting for a write to " : "tbltool: waiting for a build of ")
              << table << " to finish\n";
}

int parse_and_run(int argc, const char* const* argv) {
    CLI::App app{"Tools for tables of the DOS database format (NAME.DB and NAME.IDX)."};
    app.name("tbltool");
    app.require_subcommand(1);
    const std::vector<Subcommand> commands = add_commands(app);
    add_version_flags(app);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
        // A mistyped subcommand or option is named, with the nearest known one.
        const std::string diagnosis = diagnose_command_line(app, argc, argv);
        say(diagnosis.empty() ? std::string(e.what()) : diagnosis);
        for (const Subcommand& c : commands) {
            if (c.app->parsed() && c.parse_hint) c.parse_hint();
        }
        std::cerr << "Run tbltool --help for usage.\n";
        return kExitUsage;
    }

    host::remove_temporaries_on_signal();
    plat_set_wait_notice(say_wait);
    for (const Subcommand& c : commands) {
        if (c.app->parsed()) return c.run();
    }
    return kExitUsage;
}

}  // namespace

int run_command_line(int argc, const char* const* argv) {
    try {
        return parse_and_run(argc, argv);
    } catch (const std::bad_alloc&) {
        // Temporary files go with their owners as the stack unwinds, or had no name.
        return fail("out of memory");
    } catch (const std::exception& e) {
        std::cerr << "tbltool: an unexpected failure: " << e.what() << "\n";
        return kExitFailed;
    }
}

}  // namespace tbltool
