// The SQLite sink of `tbltool dump --format sqlite`: one table named after ours with a typed
// column per field (TEXT, INTEGER, REAL), the rows in stored order (so rowid follows the record
// positions), and after them an SQLite index for every tree index of the catalogue on the same
// columns in the same order. Text columns take the NOCASE collation, which folds the ASCII
// letters as our key order does; ties are broken by rowid, as ours are by record position. All
// of it is one transaction; the caller writes the database under a temporary name and renames it.
#include <sqlite3.h>

#include <string>

#include "common/quote.h"
#include "tools/dump_sinks.h"

using schema::FieldValue;

namespace tbltool {
namespace {

const char* type_name(ColumnType t) {
    switch (t) {
    case ColumnType::integer: return "INTEGER";
    case ColumnType::real: return "REAL";
    case ColumnType::text: break;
    }
    return "TEXT";
}

class SqliteSink : public RowSink {
public:
    SqliteSink(std::string path, std::string table, std::string label)
        : path_(std::move(path)), table_(std::move(table)), label_(std::move(label)) {}
    ~SqliteSink() override {
        if (insert_ != nullptr) sqlite3_finalize(insert_);
        if (db_ != nullptr) sqlite3_close(db_);
    }

    std::string begin(const std::vector<Column>& columns, bool deleted_column) override {
        columns_ = columns;
        if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
            return error("cannot create the database");
        }
        if (std::string m = exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN"); !m.empty()) return m;
        // Column names must differ without regard to ASCII case in SQLite: a clash gets a suffix.
        std::vector<std::string> names;
        for (const Column& c : columns) names.push_back(unique_name(names, c.name));
        if (deleted_column) names.push_back(unique_name(names, deleted_column_name(columns)));
        std::string sql = "CREATE TABLE " + sql_identifier(table_) + " (";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i > 0) sql += ", ";
            const ColumnType t = i < columns.size() ? columns[i].type : ColumnType::integer;
            sql += sql_identifier(names[i]) + " " + type_name(t);
            if (t == ColumnType::text) sql += " COLLATE NOCASE";
        }
        sql += ")";
        if (std::string m = exec(sql); !m.empty()) return m;
        names_ = names;
        std::string ins = "INSERT INTO " + sql_identifier(table_) + " VALUES (";
        for (std::size_t i = 0; i < names.size(); ++i) ins += i ? ", ?" : "?";
        ins += ")";
        if (sqlite3_prepare_v2(db_, ins.c_str(), -1, &insert_, nullptr) != SQLITE_OK) return error("cannot insert");
        deleted_column_ = deleted_column;
        return "";
    }

    std::string row(const Row& values, bool deleted) override {
        sqlite3_reset(insert_);
        sqlite3_clear_bindings(insert_);
        for (std::size_t i = 0; i < values.size() && i < columns_.size(); ++i) {
            const int at = static_cast<int>(i) + 1;
            if (!values[i]) continue;  // NULL
            const FieldValue& v = *values[i];
            if (v.kind == FieldValue::Kind::is_integer) {
                sqlite3_bind_int64(insert_, at, v.integer);
            } else if (v.kind == FieldValue::Kind::is_real) {
                sqlite3_bind_double(insert_, at, v.real);
            } else {
                sqlite3_bind_text(insert_, at, v.text.data(), static_cast<int>(v.text.size()), SQLITE_TRANSIENT);
            }
        }
        if (deleted_column_) sqlite3_bind_int(insert_, static_cast<int>(columns_.size()) + 1, deleted ? 1 : 0);
        if (sqlite3_step(insert_) != SQLITE_DONE) return error("cannot insert a row");
        return "";
    }

    std::string finish(const std::vector<SinkIndex>& indexes) override {
        std::vector<std::string> index_names;
        for (const SinkIndex& x : indexes) {
            std::string sql = "CREATE INDEX " + sql_identifier(unique_name(index_names, table_ + "_" + x.name)) +
                              " ON " + sql_identifier(table_) + " (";
            index_names.push_back(table_ + "_" + x.name);
            for (std::size_t i = 0; i < x.columns.size(); ++i) {
                sql += (i ? ", " : "") + sql_identifier(names_[static_cast<std::size_t>(x.columns[i])]);
            }
            sql += ")";
            if (std::string m = exec(sql); !m.empty()) return m;
        }
        if (std::string m = exec("COMMIT"); !m.empty()) return m;
        sqlite3_finalize(insert_);
        insert_ = nullptr;
        const int rc = sqlite3_close(db_);
        db_ = nullptr;
        return rc == SQLITE_OK ? "" : label_ + ": SQLite: cannot close the database";
    }

private:
    static std::string unique_name(const std::vector<std::string>& taken, const std::string& wanted) {
        std::string name = wanted;
        for (int n = 2;; ++n) {
            bool clash = false;
            for (const std::string& t : taken) clash = clash || sqlite3_stricmp(t.c_str(), name.c_str()) == 0;
            if (!clash) return name;
            name = wanted + "_" + std::to_string(n);
        }
    }
    std::string exec(const std::string& sql) {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return "";
        std::string m = label_ + ": SQLite: " + std::string(message != nullptr ? message : "error");
        sqlite3_free(message);
        return m;
    }
    std::string error(const char* what) {
        return label_ + ": SQLite: " + what + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
    }

    std::string path_;
    std::string table_;
    std::string label_;  // the output's name, for messages
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    std::vector<Column> columns_;
    std::vector<std::string> names_;
    bool deleted_column_ = false;
};

}  // namespace

std::unique_ptr<RowSink> make_sqlite_sink(const std::string& path, const std::string& table,
                                          const std::string& label) {
    return std::make_unique<SqliteSink>(path, table, label);
}

}  // namespace tbltool
