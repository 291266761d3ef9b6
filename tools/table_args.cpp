// The tables a command line names (tools/table_args.h).
#include "tools/table_args.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <set>
#include <system_error>
#include <utility>

#include "host/files.h"
#include "schema/table_files.h"
#include "tools/commands.h"

namespace tbltool {
namespace {

namespace fs = std::filesystem;

std::string upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

std::string last_part(const std::string& word) {
    const std::size_t slash = word.rfind('/');
    return slash == std::string::npos ? word : word.substr(slash + 1);
}

// The base name of a table word: its last part up to the first dot, as the DOS path rule reads it.
std::string base_of(const std::string& word) {
    const std::string last = last_part(word);
    return last.substr(0, last.find('.'));
}

std::string extension_of(const std::string& word) {
    const std::string last = last_part(word);
    const std::size_t dot = last.find('.');
    return dot == std::string::npos ? "" : upper(last.substr(dot + 1));
}

// One table however it is named: its folder as written, folded, and its base name upper-cased.
std::string table_key(const std::string& word) {
    const std::size_t slash = word.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : word.substr(0, slash + 1);
    return fs::path(dir).lexically_normal().string() + "/" + upper(base_of(word));
}

// The tables of a folder, by their data files, in the order of their names (upper-cased, then as
// they are, so that the order is the same on every run).
std::string folder_tables(const std::string& folder, std::vector<std::string>& names) {
    std::vector<std::pair<std::string, std::string>> found;
    std::error_code e;
    fs::directory_iterator it(folder, e);
    for (; !e && it != fs::directory_iterator(); it.increment(e)) {
        const std::string file = it->path().filename().string();
        const std::size_t dot = file.find('.');
        if (dot == 0 || dot == std::string::npos || upper(file.substr(dot + 1)) != "DB") continue;
        std::error_code kind_error;
        if (!it->is_regular_file(kind_error)) continue;
        const std::string base = file.substr(0, dot);
        found.emplace_back(upper(base), base);
    }
    if (e) return "folder " + folder + ": cannot be listed: " + e.message();
    std::sort(found.begin(), found.end());
    for (const auto& [key, base] : found) names.push_back(host::join(folder, base));
    return "";
}

}  // namespace

std::vector<TableArg> expand_table_args(const std::vector<std::string>& words, std::vector<std::string>& notes) {
    std::vector<TableArg> out;
    std::set<std::string> taken;
    const auto add = [&](const std::string& name, bool in_folder) {
        if (taken.insert(table_key(name)).second) out.push_back({name, "", in_folder});
    };
    for (const std::string& word : words) {
        if (!word.empty() && host::is_directory(word)) {
            std::vector<std::string> names;
            if (std::string m = folder_tables(word, names); !m.empty()) {
                out.push_back({word, m});
            } else if (names.empty()) {
                out.push_back({word, "folder " + word + " holds no tables (no NAME.DB in it)"});
            }
            for (const std::string& n : names) add(n, true);
            continue;
        }
        // A file that is not one of a table's, beside tables (a glob's README or notes.txt): left
        // out. A name that is nothing at all is a table that will say it cannot be opened.
        const std::string ext = extension_of(word);
        if (ext != "DB" && ext != "IDX" && host::file_size(word) >= 0) {
            schema::TableFiles files;
            if (schema::find_table_files(word, files).empty() && !files.data_exists) {
                notes.push_back(word + ": left out: not a file of a table (a table is NAME.DB with its NAME.IDX)");
                continue;
            }
        }
        add(word, false);
    }
    if (out.empty()) out.push_back({"", "none of the names given is a table"});
    // Among several, each table goes by its name without the file's extension, as the folder's do.
    if (out.size() > 1) {
        for (TableArg& t : out) {
            const std::string ext = extension_of(t.name);
            if (t.problem.empty() && (ext == "DB" || ext == "IDX")) t.name.resize(t.name.size() - ext.size() - 1);
        }
    }
    return out;
}

std::string sql_table_name(const std::string& table) {
    std::string s = base_of(table);
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

void text_heading(const std::string& name, std::size_t place) {
    std::cout << (place == 0 ? "" : "\n") << "==> " << name << " <==\n";
}

int for_each_table(const std::vector<std::string>& words, int problem_status,
                   const std::function<int(const std::string& name)>& one,
                   const std::function<void(const std::string& name, std::size_t place)>& heading) {
    std::vector<std::string> notes;
    const std::vector<TableArg> tables = expand_table_args(words, notes);
    for (const std::string& n : notes) say(n);
    return for_each_table(tables, problem_status, one, heading);
}

int for_each_table(const std::vector<TableArg>& tables, int problem_status,
                   const std::function<int(const std::string& name)>& one,
                   const std::function<void(const std::string& name, std::size_t place)>& heading) {
    int worst = kExitOk;
    std::size_t place = 0;
    const bool several = tables.size() > 1;
    for (const TableArg& t : tables) {
        int status = 0;
        if (!t.problem.empty()) {
            std::cout.flush();
            status = fail(t.problem, problem_status);
        } else {
            if (several && heading) {
                heading(t.name, place++);
                std::cout.flush();  // before what the table's run says on standard error
            }
            status = one(t.name);
            std::cout.flush();
        }
        worst = std::max(worst, status);
    }
    return worst;
}

}  // namespace tbltool
