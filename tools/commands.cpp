// The messages every subcommand of tbltool writes the same way, and the settling of a table
// before a subcommand opens it (tools/commands.h).
#include "tools/commands.h"

#include <iostream>

#include "tablebuild/table_writer.h"
#include "writer/writer.h"

namespace tbltool {

void say(std::string_view message) { std::cerr << "tbltool: " << message << "\n"; }

void say_dash_name_hint(const std::string& name) {
    if (name.empty()) say("a table NAME that begins with '-' is written ./NAME, or last, after --");
}

std::string settle_before_opening(const std::string& name) {
    if (std::string m = tablebuild::settle_table(name, [](const std::string& text) { say(text); }); !m.empty()) {
        return m;
    }
    // A transaction that ended in the middle is rolled back from its journal.
    if (wr_settle(name.c_str()) != RES_OK) return wr_problem();
    return "";
}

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
