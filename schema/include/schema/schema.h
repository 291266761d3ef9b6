// The schema of a table: its fields in stored order and its indexes, as a schema file gives them
// or as a program makes them, and the checks that make sure the table layer can read what is
// built from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace schema {

enum class FieldType { text, char_type, short_type, long_type, float_type, double_type };

struct FieldDef {
    std::string name;
    FieldType type = FieldType::text;
};

struct IndexDef {
    std::string name;
    int tag = 0;                      // 1..127 or -128..-1; 0: stored order, no keys
    std::vector<std::string> fields;  // key fields, in key order, as the schema names them
};

struct Schema {
    std::vector<FieldDef> fields;  // in stored order
    std::vector<IndexDef> indexes;
};

// Parses schema text: one item a line, '#' starts a comment, names may be double-quoted:
//     field NAME TYPE              TYPE: text, char, short, long, float or double
//     index NAME TAG FIELD[,FIELD...]
// and checks it (validate_schema). Gives "" or a message that begins "line N: ".
std::string parse_schema(std::string_view text, Schema& out);
// Reads and parses a schema file; messages begin "FILE:N: ".
std::string read_schema_file(const std::string& path, Schema& out);
// Checks a schema made by hand as parse_schema checks a parsed one: at least one field, no two
// fields or indexes whose names are equal without regard to case, tags in range and no two whose
// bytes fold to the same letter, key fields that are fields, a tree index with key fields, and a
// header name block that the table layer can read. Gives "" or a message.
std::string validate_schema(const Schema& schema);

const char* field_type_name(FieldType type);

// The number of the field named `name` (without regard to case), or -1.
int find_field(const Schema& schema, std::string_view name);

// The byte that begins every key of an index with tag `tag`.
inline std::uint8_t tag_byte(int tag) { return static_cast<std::uint8_t>(static_cast<std::int8_t>(tag)); }

// The data file header holds the field names with their NULs in a block whose length L is read
// as a 16-bit number, and L + 4 is taken as a 16-bit sum, so the block stays below that.
constexpr std::size_t kMaxNameBlock = 65535 - 4;

}  // namespace schema
