// The subcommands of tbltool beside `build`: dump, check, stat, reindex and schema. Each registers its
// options on the command line and gives the function that runs it once the line is parsed.
#pragma once

#include <functional>
#include <vector>

namespace CLI {
class App;
}

namespace tbltool {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // the command ran and failed, or found damage
constexpr int kExitUsage = 2;   // a command line it does not understand, or a check that could not run

struct Subcommand {
    CLI::App* app;
    std::function<int()> run;
};

Subcommand add_dump_command(CLI::App& app);
Subcommand add_check_command(CLI::App& app);
Subcommand add_stat_command(CLI::App& app);
Subcommand add_reindex_command(CLI::App& app);
Subcommand add_schema_command(CLI::App& app);

// All five, in the order of the help text.
inline std::vector<Subcommand> add_table_commands(CLI::App& app) {
    return {add_dump_command(app), add_check_command(app), add_stat_command(app), add_reindex_command(app),
            add_schema_command(app)};
}

}  // namespace tbltool
