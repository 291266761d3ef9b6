// `--version` on tbltool and on every subcommand. The version is the CMake project's, passed in as
// DOSDB_VERSION, so that it is kept in one place.
#include <string>

#include <CLI/CLI.hpp>

#include "tools/commands.h"

namespace tbltool {

void add_version_flags(CLI::App& app) {
    const std::string version = std::string("tbltool ") + DOSDB_VERSION;
    app.set_version_flag("--version", version, "Print the version and exit");
    for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
        sub->set_version_flag("--version", version, "Print the version and exit");
    }
}

}  // namespace tbltool
