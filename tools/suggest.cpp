// The nearest known name to a mistyped subcommand or option (tools/suggest.h).
#include "tools/suggest.h"

#include <algorithm>

#include <CLI/CLI.hpp>

namespace tbltool {
namespace {

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_folded(std::string_view name, std::string_view prefix) {
    if (prefix.size() > name.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (fold(name[i]) != fold(prefix[i])) return false;
    }
    return true;
}

// "a", "b" and "c"; "a or b"; "a".
std::string listed(const std::vector<std::string>& names, const char* last_word) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += i + 1 == names.size() ? std::string(" ") + last_word + " " : ", ";
        out += names[i];
    }
    return out;
}

// The long and short names of a subcommand's options (with their dashes), and whether each
// takes a value that may follow it as the next argument.
struct KnownOption {
    std::string name;
    bool takes_value;
};

std::vector<KnownOption> options_of(CLI::App& app) {
    std::vector<KnownOption> out;
    for (const CLI::Option* o : app.get_options()) {
        const bool takes_value = o->get_type_size_max() > 0 && o->get_items_expected_max() > 0;
        for (const std::string& l : o->get_lnames()) out.push_back({"--" + l, takes_value});
        for (const std::string& s : o->get_snames()) out.push_back({"-" + s, takes_value});
    }
    return out;
}

// An argument that is an option: "--name", "--name=value", "-x"; not "-" (standard input) nor a
// negative number.
bool is_option(std::string_view arg) {
    if (arg.size() < 2 || arg[0] != '-') return false;
    return !(arg[1] >= '0' && arg[1] <= '9') && arg[1] != '.';
}

// What is wrong with option `arg` among `known` of the command `command`, or "" when it is one of them.
std::string unknown_option(std::string_view arg, const std::vector<KnownOption>& known, const std::string& command,
                           bool& takes_value) {
    const std::string_view name = arg.substr(0, arg.find('='));
    for (const KnownOption& k : known) {
        if (k.name == name) {
            takes_value = k.takes_value && name.size() == arg.size();
            return "";
        }
    }
    takes_value = false;
    // A cluster of short flags ("-qf") or a short option with its value ("-o5") is CLI11's to judge.
    if (name.size() > 2 && name[1] != '-') return "";
    std::vector<std::string> names;
    for (const KnownOption& k : known) {
        if (k.name.size() > 2 && std::find(names.begin(), names.end(), k.name) == names.end()) names.push_back(k.name);
    }
    std::string m = std::string(name) + " is not an option of " + command;
    const std::vector<std::string> near = nearest_names(name, names);
    if (!near.empty()) m += ": did you mean " + listed(near, "or") + "?";
    return m;
}

}  // namespace

std::size_t edit_distance(std::string_view a, std::string_view b) {
    // The optimal string alignment distance, over three rows.
    std::vector<std::size_t> before(b.size() + 1);
    std::vector<std::size_t> last(b.size() + 1);
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) last[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = fold(a[i - 1]) == fold(b[j - 1]) ? 0 : 1;
            row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + cost});
            if (i > 1 && j > 1 && fold(a[i - 1]) == fold(b[j - 2]) && fold(a[i - 2]) == fold(b[j - 1])) {
                row[j] = std::min(row[j], before[j - 2] + 1);
            }
        }
        std::swap(before, last);
        std::swap(last, row);
    }
    return last[b.size()];
}

std::vector<std::string> nearest_names(std::string_view word, const std::vector<std::string>& known) {
    // The letters that count: an option's dashes are the same in every name.
    auto letters = [](std::string_view s) { return s.substr(std::min(s.find_first_not_of('-'), s.size())); };
    const std::string_view w = letters(word);
    if (w.empty()) return {};
    // One letter wrong in three, at most two; a word of one or two letters only as a start.
    const std::size_t allowed = w.size() < 3 ? 0 : std::min<std::size_t>(2, std::max<std::size_t>(1, w.size() / 3));
    std::vector<std::string> best;
    std::size_t best_distance = allowed;
    for (const std::string& k : known) {
        const std::size_t d = edit_distance(w, letters(k));
        if (d > allowed) continue;
        if (d < best_distance || best.empty()) {
            best_distance = d;
            best.clear();
        }
        if (d == best_distance) best.push_back(k);
    }
    if (!best.empty()) return best;
    // The start of one name only: "--out" for --output.
    std::vector<std::string> started;
    for (const std::string& k : known) {
        if (w.size() >= 2 && starts_with_folded(letters(k), w)) started.push_back(k);
    }
    if (started.size() == 1) return started;
    return {};
}

std::string diagnose_command_line(CLI::App& app, int argc, const char* const* argv) {
    const std::vector<CLI::App*> subcommands = app.get_subcommands([](CLI::App*) { return true; });
    std::vector<std::string> names;
    for (const CLI::App* s : subcommands) names.push_back(s->get_name());
    const std::vector<KnownOption> top_options = options_of(app);
    const std::string tool = app.get_name();

    int i = 1;
    CLI::App* command = nullptr;
    // The tool's own options, then the subcommand's name.
    for (; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") return "";
        if (is_option(arg)) {
            bool takes_value = false;
            if (std::string m = unknown_option(arg, top_options, tool, takes_value); !m.empty()) return m;
            if (takes_value) ++i;
            continue;
        }
        for (CLI::App* s : subcommands) {
            if (s->get_name() == arg) command = s;
        }
        if (command == nullptr) {
            std::string m = "\"" + std::string(arg) + "\" is not a subcommand of " + tool;
            const std::vector<std::string> near = nearest_names(arg, names);
            if (!near.empty()) return m + ": did you mean " + listed(near, "or") + "?";
            return m + " (" + listed(names, "and") + ")";
        }
        ++i;
        break;
    }
    if (command == nullptr) return "";
    // The subcommand's options; its positional arguments are CLI11's to judge.
    const std::vector<KnownOption> known = options_of(*command);
    const std::string name = tool + " " + command->get_name();
    for (; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") break;
        if (!is_option(arg)) continue;
        bool takes_value = false;
        if (std::string m = unknown_option(arg, known, name, takes_value); !m.empty()) return m;
        if (takes_value) ++i;
    }
    return "";
}

}  // namespace tbltool
