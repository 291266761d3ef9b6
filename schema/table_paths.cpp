// The host paths of a table by the DOS path rule: the last component of the name upper-cased,
// its extension replaced by DB and IDX, the directory part kept as given.
#include "schema/table_paths.h"

#include <cstring>

#include "schema/text.h"

namespace schema {
namespace {

// Bytes other than letters and digits that a DOS file name cannot hold ('.' only before the
// extension; '\' and ':' separate paths).
constexpr char kNotInDosNames[] = "\"*+,/:;<=>?[\\]|";

std::string bad_character(const std::string& last) {
    for (char c : last) {
        const auto b = static_cast<unsigned char>(c);
        std::string what;
        if (c == ' ') {
            what = "a space";
        } else if (b < 0x20 || b == 0x7F) {
            what = "a control character";
        } else if (std::strchr(kNotInDosNames, c) != nullptr) {
            what = std::string("'") + c + "'";
        } else {
            continue;
        }
        return "table name " + in_quotes(last) + " holds " + what + ", which a DOS file name cannot hold";
    }
    return "";
}

}  // namespace

std::string table_paths(const std::string& name, TablePaths& out) {
    const std::size_t slash = name.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return "table name " + in_quotes(name) + " has no file name";
    const std::size_t dot = last.rfind('.');
    const std::string base = dot == std::string::npos ? last : last.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : last.substr(dot + 1);
    if (base.empty()) return "table name " + in_quotes(name) + " has no base name before its extension";
    if (base.size() > 8) {
        return "table name " + in_quotes(last) + " is longer than 8 characters, so the table could not be opened";
    }
    if (ext.size() > 3) {
        return "table name " + in_quotes(last) + " has an extension longer than 3 characters";
    }
    for (char c : last) {
        if (c == '\\' || c == ':' || c == '\0') {
            return "table name " + in_quotes(last) + " holds a character that a DOS file name cannot (\\ or :)";
        }
    }
    if (base.find('.') != std::string::npos) return "table name " + in_quotes(last) + " holds more than one '.'";
    if (std::string m = bad_character(last); !m.empty()) return m;
    out.data_path = dir + upper(base) + ".DB";
    out.index_path = dir + upper(base) + ".IDX";
    return "";
}

}  // namespace schema
