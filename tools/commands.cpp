// The messages every subcommand of tbltool writes the same way (tools/commands.h).
#include "tools/commands.h"

#include <iostream>

namespace tbltool {

void say(std::string_view message) { std::cerr << "tbltool: " << message << "\n"; }

int fail(std::string_view message, int status) {
    say(message);
    return status;
}

int fail_usage(std::string_view message) {
    say(message);
    std::cerr << "Run tbltool --help for usage.\n";
    return kExitUsage;
}

}  // namespace tbltool
