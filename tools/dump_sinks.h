// Where `tbltool dump` writes rows: CSV (RFC 4180), JSON Lines, or an SQLite database. A sink is
// given the columns once, then every row, then finished; each step gives "" or a message.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "schema/field_text.h"

namespace tbltool {

enum class ColumnType { text, integer, real };

struct Column {
    std::string name;
    ColumnType type = ColumnType::text;
};

// An index of the catalogue, for the SQLite export: its name and its key fields as column numbers.
struct SinkIndex {
    std::string name;
    std::vector<int> columns;
};

// A row: one value per column, nullopt for a field the record lacks.
using Row = std::vector<std::optional<schema::FieldValue>>;

class RowSink {
public:
    virtual ~RowSink() = default;
    // `deleted_column`: rows carry a deleted mark, written as an extra column or key.
    virtual std::string begin(const std::vector<Column>& columns, bool deleted_column) = 0;
    virtual std::string row(const Row& values, bool deleted) = 0;
    // Indexes are made after the rows (SQLite only; the others ignore them).
    virtual std::string finish(const std::vector<SinkIndex>& indexes) = 0;
};

// CSV and JSON Lines go to a stdio stream the caller owns, named `label` in messages (the output
// file's label: "all.csv", "standard output"). `bom`: the CSV starts with a UTF-8 byte-order
// mark, for spreadsheet programs that take it as the sign of UTF-8.
std::unique_ptr<RowSink> make_csv_sink(std::FILE* out, const std::string& label, bool bom = false);
std::unique_ptr<RowSink> make_jsonl_sink(std::FILE* out, const std::string& label);
// An SQLite database at `path` (a new file), table `table`; everything in one transaction. Its
// messages begin with `label`, the output's name.
std::unique_ptr<RowSink> make_sqlite_sink(const std::string& path, const std::string& table,
                                          const std::string& label);

// The name of the deleted mark: "_deleted", with more underscores while a field has that name.
std::string deleted_column_name(const std::vector<Column>& columns);

}  // namespace tbltool
