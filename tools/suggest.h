// The nearest name to a mistyped one, for a command line that does not parse: a subcommand
// ("dumb": did you mean dump?) or an option of the subcommand named ("--fromat": did you mean
// --format?).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace tbltool {

// The edit distance between `a` and `b` without regard to the case of a-z: insertions,
// deletions, substitutions and swaps of two neighbouring letters, one each.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The names of `known` nearest to `word` and near enough to be what was meant (at most a third
// of the word's letters wrong, at most two; or `word` the start of one name only), in the order
// of `known`; empty when none is.
std::vector<std::string> nearest_names(std::string_view word, const std::vector<std::string>& known);

// What is wrong with the command line `argv` that `app` (tbltool's, its subcommands added) failed
// to parse, when it is a word that is not a subcommand or an option the subcommand does not
// have: one sentence naming it and, where one is near, what was meant. "" when neither is the
// case (CLI11's own words are then the better ones).
std::string diagnose_command_line(CLI::App& app, int argc, const char* const* argv);

}  // namespace tbltool
