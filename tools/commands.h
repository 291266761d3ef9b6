// The subcommands of tbltool: build, dump, check, stat, reindex, schema and sql. Each registers its options on
// the command line and gives the function that runs it once the line is parsed. What they share:
// the exit statuses, the one way a failure is said ("tbltool: ..." on standard error), and the
// settling of a replacement that ended in the middle before a table is opened.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace tbltool {

// ---- Exit statuses ------------------------------------------------------------------------------
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // the command ran and failed, or found damage
constexpr int kExitUsage = 2;   // a command line it does not understand, or a check that could not run

// ---- Messages -----------------------------------------------------------------------------------
// Writes "tbltool: MESSAGE" and a line end on standard error.
void say(std::string_view message);
// The parse hint of a subcommand that takes a table NAME: a NAME that begins with '-' reads as an
// option, so an empty NAME after a failed parse says how to write one.
void say_dash_name_hint(const std::string& name);
// Says `message` as above and gives `status`, for `return fail(...)` at the point of failure.
int fail(std::string_view message, int status = kExitFailed);
// Says `message`, then "Run tbltool --help for usage.", and gives kExitUsage: a command line the
// tool does not understand.
int fail_usage(std::string_view message);

// ---- Tables -------------------------------------------------------------------------------------
// Settles what a replacement of table `name` that ended in the middle left (tablebuild/replace.h)
// before a subcommand opens the table, under the build's locks; a wait is told as a build tells
// it; then rolls back a transaction that ended in the middle from its journal (writer/writer.h:
// wr_settle). Gives "" or a message.
std::string settle_before_opening(const std::string& name);

// ---- Subcommands --------------------------------------------------------------------------------
struct Subcommand {
    CLI::App* app;
    std::function<int()> run;
    // Said after a command line that does not parse, when this subcommand was named; may be empty.
    std::function<void()> parse_hint = nullptr;
};

Subcommand add_build_command(CLI::App& app);
Subcommand add_dump_command(CLI::App& app);
Subcommand add_check_command(CLI::App& app);
Subcommand add_stat_command(CLI::App& app);
Subcommand add_reindex_command(CLI::App& app);
Subcommand add_schema_command(CLI::App& app);
Subcommand add_sql_command(CLI::App& app);
Subcommand add_insert_command(CLI::App& app);
Subcommand add_compact_command(CLI::App& app);

// `--version` on the tool and on each of its subcommands: "tbltool VERSION", the project's version.
void add_version_flags(CLI::App& app);

// ---- The command line ---------------------------------------------------------------------------
// tbltool's main: registers the subcommands, parses `argv` and runs the one it names, giving the
// exit status. Nothing is thrown out of it: a heap that runs out, also while the command line is
// built, is said as "tbltool: out of memory" with kExitFailed.
int run_command_line(int argc, const char* const* argv);

// All of them, in the order of the help text.
inline std::vector<Subcommand> add_commands(CLI::App& app) {
    return {add_build_command(app),   add_dump_command(app),   add_check_command(app), add_stat_command(app),
            add_reindex_command(app), add_schema_command(app), add_sql_command(app), add_insert_command(app),
            add_compact_command(app)};
}

}  // namespace tbltool
