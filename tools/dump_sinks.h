// Where `tbltool dump` writes rows: CSV (RFC 4180), JSON Lines, or an SQLite database. A sink is
// given the columns once, then every row, then finished; each step gives "" or a message.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "schema/field_text.h"

struct sqlite3;
struct sqlite3_stmt;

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

// The SQLite database that `dump --format sqlite` writes its tables into: a new file (the output's
// temporary one), which starts as a copy of the database it will replace, if there is one, so that
// a dump replaces its own tables only and keeps the others. Every table is written in one
// transaction, each under a savepoint of its own: a table that fails leaves no part of it behind
// and the others stand. Nothing is kept until commit.
class SqliteDatabase {
public:
    SqliteDatabase() = default;
    ~SqliteDatabase();
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    // Opens the new file at `path`; `existing` ("" for none) is the file the output replaces, whose
    // tables are copied in first when it is an SQLite database. A file there that is not one is
    // refused rather than lost. `label` names the output in messages, which begin with it.
    std::string open(const std::string& path, const std::string& existing, const std::string& label);
    // Commits every table written and closes the database.
    std::string commit();
    // Whether a table was written whole since open.
    bool written() const { return written_; }

private:
    friend class SqliteSink;
    std::string exec(const std::string& sql);
    std::string error(const char* what);

    sqlite3* db_ = nullptr;
    std::string label_;  // the output's name, for messages
    std::vector<std::pair<std::string, std::string>> tables_;  // written by this run: SQL name, table
    bool written_ = false;
    int savepoints_ = 0;
};

// A sink that writes table `source` (the table's name as given, for messages) into `db` as SQL
// table `table`, replacing a table of that name the database held before this run; a second
// table of the same SQL name in one run is refused.
std::unique_ptr<RowSink> make_sqlite_sink(SqliteDatabase& db, const std::string& table, const std::string& source);

// The name of the deleted mark: "_deleted", with more underscores while a field has that name.
std::string deleted_column_name(const std::vector<Column>& columns);

}  // namespace tbltool
