// The tables a command line names: check, stat, schema, dump and sql take any number of words,
// each a table (with or without a directory, with or without the extension .DB or .IDX, in any
// letter case) or a folder, which stands for every table in it: every NAME.DB, with or without
// its NAME.IDX, in any letter case, in the order of their names. A shell's glob gives both files
// of a table (ITEM.DB and ITEM.IDX): each table is taken once, where it first comes. A file the
// glob gives that belongs to no table (a README beside the tables) is left out with a note.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tbltool {

// One table to run a subcommand on, or the words for a word that gave none (a folder without
// tables), which the run says and counts as a failure of its own.
struct TableArg {
    std::string name;     // as the subcommands take a table name: "tables/ITEM", "item"
    std::string problem;  // "" for a table
    bool in_folder = false;  // named by a folder word
};

// The tables `words` name, in a stable order; the notes for the words left out go to `notes`.
std::vector<TableArg> expand_table_args(const std::vector<std::string>& words, std::vector<std::string>& notes);

// The name a table goes by in SQL: its base name lower-cased ("tables/ITEM" -> "item").
std::string sql_table_name(const std::string& table);

// Runs `one` on each table of `words` and gives the worst of their exit statuses. With more than
// one table, `heading` (when given) is called before each one's run with the table's name and
// its place (0, 1, ...). A word that gave no table is said and counts as `problem_status`.
int for_each_table(const std::vector<std::string>& words, int problem_status,
                   const std::function<int(const std::string& name)>& one,
                   const std::function<void(const std::string& name, std::size_t place)>& heading = nullptr);

// The same for tables already expanded.
int for_each_table(const std::vector<TableArg>& tables, int problem_status,
                   const std::function<int(const std::string& name)>& one,
                   const std::function<void(const std::string& name, std::size_t place)>& heading = nullptr);

// The text heading of one table among several: "==> NAME <==", after a blank line but for the first.
void text_heading(const std::string& name, std::size_t place);

}  // namespace tbltool
