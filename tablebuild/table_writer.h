// Writes whole tables: a schema (the fields and the indexes of a table), the data file NAME.DB
// written record by record as the rows come, and at the end the index file NAME.IDX with the
// catalogue entries and the keys of every index in one bulk-loaded tree. The files are written
// under temporary names and renamed into place only when everything succeeded.
//
// Key layout. Every key of an index begins with its tag byte; the key fields follow in index
// order, laid out so that tbl_key_compare orders the keys as a user expects:
//   - text: the bytes with 'a'..'z' upper-cased, then a 0x00 byte, which sorts below every text
//     byte, so "AB" < "ABC" and a field ends before the next one begins. Upper-casing here keeps
//     the order case-insensitive also for tags -1 and -2, whose keys are compared byte by byte.
//   - numbers: the value mapped to an unsigned number with the same order (integers with the sign
//     bit flipped; floats and doubles with the sign bit set for positives and every bit flipped
//     for negatives, -0 taken as +0), written most significant digit first in base 32 with the
//     digits '0'..'9','A'..'V' (never 'a'..'z', so case folding leaves them alone). Widths are
//     fixed: char 2 digits, short 4, long and float 7, double 13.
// Keys that compare equal are ordered by record position, as the engine orders them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tablebuild {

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

// The largest key, in bytes, that a page of `page_size` bytes takes: room for two branch
// separators, so every tree level at least halves the one below it.
int max_key_length(int page_size);

// Appends the key bytes of one field value (as text, parsed as the field's type) to `key`.
// `value` must already have passed parse checks (see TableWriter::add_record); gives "" or a
// message.
std::string append_key_field(std::vector<std::uint8_t>& key, FieldType type, std::string_view value);
// The whole key of `index` for field values given in the index's key order: the tag byte and
// every key field. Useful for searches in tests. Gives "" or a message.
std::string make_key(const Schema& schema, const IndexDef& index, const std::vector<std::string_view>& values,
                     std::vector<std::uint8_t>& key);
// The catalogue entry of `index`: 0x00, the index name, NUL, each field name with its NUL (the
// names as the field lines spell them).
std::vector<std::uint8_t> catalog_entry(const Schema& schema, const IndexDef& index);

// Where a table named `name` lives on the host: the directory part of `name` as given, the last
// component upper-cased (only a-z) with its extension, if any, replaced, as the DOS path rule
// does ("demo/item" -> demo/ITEM.DB, demo/ITEM.IDX). Gives "" or a message (a base name of more
// than 8 characters, or none, cannot be opened by the table layer).
struct TablePaths {
    std::string data_path;
    std::string index_path;
};
std::string table_paths(const std::string& name, TablePaths& out);

struct BuildProgress {
    const char* phase;          // "reading", "sorting", "writing index"
    std::uint64_t done;         // bytes of input read, for "reading"; else 0
    std::uint64_t total;        // bytes of input in all, for "reading"; else 0
    std::uint64_t records;      // records written so far
};

struct BuildOptions {
    int page_size = 512;      // index page size, 26 to 512
    int fill_percent = 100;   // how full leaves and branches are made, 1 to 100
    bool force = false;       // replace an existing table
    // The data file may not grow past this many bytes: record positions are signed 32-bit.
    std::uint32_t max_data_size = 0x7FFFFFFFu;
    std::function<void(const BuildProgress&)> progress;  // may be empty
};

struct BuildStats {
    std::uint64_t records = 0;
    std::uint64_t keys = 0;         // data keys of every index, catalogue entries not counted
    std::uint64_t data_bytes = 0;   // size of the data file
    TablePaths paths;
};

// Writes one table. open() makes the temporary files; add_record() appends a record and collects
// its keys; finish() sorts the keys, writes the index file and renames both files into place.
// A writer that is destroyed (or whose finish failed) before finishing removes its temporary
// files, leaving no part of a table behind.
class TableWriter {
public:
    TableWriter();
    ~TableWriter();
    TableWriter(const TableWriter&) = delete;
    TableWriter& operator=(const TableWriter&) = delete;

    // Gives "" or a message. Refuses an existing table unless options.force.
    std::string open(const std::string& name, const Schema& schema, const BuildOptions& options);
    // `values` holds one text per field, in schema order; numbers are parsed as their field's
    // type (decimal; surrounding spaces allowed). Gives "" or a message naming the field.
    std::string add_record(const std::vector<std::string_view>& values);
    std::string finish(BuildStats* stats = nullptr);
    // Removes the temporary files; the writer can then be opened again.
    void abandon();

    std::uint64_t records() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Builds table `name` from a CSV file (RFC 4180; the header row names the columns) with `schema`.
// Columns are matched to fields by name without regard to case (only a-z fold) and may come in
// any order; columns that no field names are ignored; a field with no column, or with two, is
// refused. Messages about rows begin "CSV_PATH:LINE: ".
std::string build_from_csv(const std::string& name, const std::string& csv_path, const Schema& schema,
                           const BuildOptions& options, BuildStats* stats = nullptr);

// Makes SIGINT, SIGTERM and SIGHUP remove the temporary files of writers still open before the
// program ends. For command-line tools.
void remove_temporaries_on_signal();

}  // namespace tablebuild
