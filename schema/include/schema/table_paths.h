// Where a table named by the user lives on the host, by the DOS path rule.
#pragma once

#include <string>

namespace schema {

// The host paths of a table's two files.
struct TablePaths {
    std::string data_path;
    std::string index_path;
};

// Where a table named `name` lives on the host: the directory part of `name` as given, the last
// component upper-cased (only a-z) with its extension, if any, replaced, as the DOS path rule
// does ("demo/item" -> demo/ITEM.DB, demo/ITEM.IDX). Gives "" or a message: a base name of more
// than 8 characters, or none, cannot be opened by the table layer, and a name holding a
// character that a DOS file name cannot hold (a space, a control character, " * + , / : ; < = >
// ? [ \ ] |) is refused with the character named.
std::string table_paths(const std::string& name, TablePaths& out);

}  // namespace schema
