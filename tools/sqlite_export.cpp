// The SQLite sink of `tbltool dump --format sqlite`: one table named after ours with a typed
// column per field (TEXT, INTEGER, REAL), the rows in stored order (so rowid follows the record
// positions), and after them an SQLite index for every tree index of the catalogue on the same
// columns in the same order. Text columns take the NOCASE collation, which folds the ASCII
// letters as our key order does; ties are broken by rowid, as ours are by record position.
//
// The rows are inserted in batches on a thread of their own while the next batch is read (the
// connection is used by one thread at a time: the one that waits for the batch before it), and
// SQLite sorts the keys of CREATE INDEX on a few threads too.
//
// Several tables go into one database (SqliteDatabase), all in one transaction; the caller
// writes the database under a temporary name and renames it. A database that was there before
// is copied into the new one first, so that a dump adds its tables to it, replacing only the
// tables of the same names.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "common/quote.h"
#include "host/files.h"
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

// Whether the first bytes of the file at `path` are those of an SQLite database; an empty file
// counts as none at all.
enum class Existing { none, database, other };
Existing existing_kind(const std::string& path) {
    const long long size = host::file_size(path);
    if (size <= 0) return Existing::none;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return Existing::other;
    char head[16] = {};
    const std::size_t n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    return n == sizeof head && std::memcmp(head, "SQLite format 3", 16) == 0 ? Existing::database : Existing::other;
}

}  // namespace

// ---- The database -----------------------------------------------------------------------------------

SqliteDatabase::~SqliteDatabase() {
    if (db_ != nullptr) sqlite3_close(db_);
}

std::string SqliteDatabase::exec(const std::string& sql) {
    if (db_ == nullptr) return label_ + ": SQLite: the database is closed";
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return "";
    std::string m = label_ + ": SQLite: " + std::string(message != nullptr ? message : sqlite3_errmsg(db_));
    sqlite3_free(message);
    return m;
}

std::string SqliteDatabase::error(const char* what) {
    return label_ + ": SQLite: " + what + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
}

std::string SqliteDatabase::open(const std::string& path, const std::string& existing, const std::string& label) {
    label_ = label;
    const Existing kind = existing.empty() ? Existing::none : existing_kind(existing);
    if (kind == Existing::other) {
        return label + " is not an SQLite database, and a dump adds its tables to the database there: name " +
               "another file, or remove it first";
    }
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        return error("cannot create the database");
    }
    if (kind == Existing::database) {
        // The tables already there, copied as SQLite copies a database (a journal or a
        // write-ahead log of it included).
        sqlite3* from = nullptr;
        std::string m;
        if (sqlite3_open_v2(existing.c_str(), &from, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            m = label + ": cannot open the database there: " +
                (from != nullptr ? sqlite3_errmsg(from) : "out of memory");
        } else if (sqlite3_backup* b = sqlite3_backup_init(db_, "main", from, "main"); b == nullptr) {
            m = label + ": cannot copy the database there: " + sqlite3_errmsg(db_);
        } else {
            const int rc = sqlite3_backup_step(b, -1);
            sqlite3_backup_finish(b);
            if (rc != SQLITE_DONE) m = label + ": cannot copy the database there: " + sqlite3_errstr(rc);
        }
        sqlite3_close(from);
        if (!m.empty()) return m;
    }
    // Worker threads for the sorts of CREATE INDEX (SQLite caps them at its own limit).
    const unsigned threads = std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
    return exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA threads=" + std::to_string(threads - 1) +
                "; BEGIN");
}

std::string SqliteDatabase::commit() {
    if (std::string m = exec("COMMIT"); !m.empty()) return m;
    const int rc = sqlite3_close(db_);
    db_ = nullptr;
    return rc == SQLITE_OK ? "" : label_ + ": SQLite: cannot close the database";
}

// ---- One table --------------------------------------------------------------------------------------

class SqliteSink : public RowSink {
public:
    SqliteSink(SqliteDatabase& db, std::string table, std::string source)
        : db_(db), table_(std::move(table)), source_(std::move(source)) {}
    ~SqliteSink() override {
        wait();
        if (insert_ != nullptr) sqlite3_finalize(insert_);
        // A table that did not finish leaves nothing behind.
        if (!savepoint_.empty()) db_.exec("ROLLBACK TO " + savepoint_ + "; RELEASE " + savepoint_);
    }

    std::string begin(const std::vector<Column>& columns, bool deleted_column) override {
        columns_ = columns;
        for (const auto& [name, from] : db_.tables_) {
            if (sqlite3_stricmp(name.c_str(), table_.c_str()) == 0) {
                return source_ + " and " + from + " would both be SQL table " + table_ +
                       ": dump them into different files";
            }
        }
        const std::string savepoint = "table_" + std::to_string(++db_.savepoints_);
        if (std::string m = db_.exec("SAVEPOINT " + savepoint); !m.empty()) return m;
        savepoint_ = savepoint;
        // The table of the same name that the database held is replaced, with its indexes.
        if (std::string m = db_.exec("DROP TABLE IF EXISTS " + sql_identifier(table_)); !m.empty()) return m;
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
        if (std::string m = db_.exec(sql); !m.empty()) return m;
        names_ = names;
        std::string ins = "INSERT INTO " + sql_identifier(table_) + " VALUES (";
        for (std::size_t i = 0; i < names.size(); ++i) ins += i ? ", ?" : "?";
        ins += ")";
        if (sqlite3_prepare_v2(db_.db_, ins.c_str(), -1, &insert_, nullptr) != SQLITE_OK) {
            return db_.error("cannot insert");
        }
        deleted_column_ = deleted_column;
        return "";
    }

    // Kept in the batch being filled; a full batch goes to the inserting thread once the one
    // before is in. What failed there is told here or at the end.
    std::string row(const Row& values, bool deleted) override {
        if (filling_.count == filling_.rows.size()) {
            filling_.rows.emplace_back();
            filling_.deleted.emplace_back();
        }
        filling_.rows[filling_.count] = values;
        filling_.deleted[filling_.count] = deleted;
        ++filling_.count;
        if (filling_.count < kBatchRows) return "";
        return hand_over();
    }

    std::string finish(const std::vector<SinkIndex>& indexes) override {
        if (std::string m = hand_over(); !m.empty()) return m;
        if (std::string m = wait(); !m.empty()) return m;
        return make_indexes(indexes);
    }

private:
    static constexpr std::size_t kBatchRows = 4096;

    struct Batch {
        std::vector<Row> rows;  // the first `count` are the batch's
        std::vector<char> deleted;
        std::size_t count = 0;
    };

    // Waits for the inserting thread: "" or what failed there.
    std::string wait() {
        if (inserter_.joinable()) inserter_.join();
        return insert_error_;
    }

    // Gives the batch filled to the inserting thread, after the one before; without a thread, the
    // rows are inserted here.
    std::string hand_over() {
        if (std::string m = wait(); !m.empty()) return m;
        if (filling_.count == 0) return "";
        std::swap(filling_, inserting_);
        filling_.count = 0;
        if (sqlite3_threadsafe() != 0) {
            try {
                inserter_ = std::thread([this] { insert_error_ = insert_all(); });
                return "";
            } catch (...) {
            }
        }
        insert_error_ = insert_all();
        return insert_error_;
    }

    // Inserts the rows of `inserting_`. Throws nothing.
    std::string insert_all() noexcept {
        try {
            for (std::size_t i = 0; i < inserting_.count; ++i) {
                if (std::string m = insert(inserting_.rows[i], inserting_.deleted[i] != 0); !m.empty()) return m;
            }
            inserting_.count = 0;
            return "";
        } catch (...) {
            return "out of memory";  // short enough for the string's own room
        }
    }

    std::string insert(const Row& values, bool deleted) {
        sqlite3_reset(insert_);
        // Every column is bound anew: those the row lacks to NULL.
        for (std::size_t i = values.size(); i < columns_.size(); ++i) sqlite3_bind_null(insert_, static_cast<int>(i) + 1);
        for (std::size_t i = 0; i < values.size() && i < columns_.size(); ++i) {
            const int at = static_cast<int>(i) + 1;
            if (!values[i]) {
                sqlite3_bind_null(insert_, at);
                continue;
            }
            const FieldValue& v = *values[i];
            if (v.kind == FieldValue::Kind::is_integer) {
                sqlite3_bind_int64(insert_, at, v.integer);
            } else if (v.kind == FieldValue::Kind::is_real) {
                sqlite3_bind_double(insert_, at, v.real);
            } else {
                // The row stays as it is until the step below.
                sqlite3_bind_text(insert_, at, v.text.data(), static_cast<int>(v.text.size()), SQLITE_STATIC);
            }
        }
        if (deleted_column_) sqlite3_bind_int(insert_, static_cast<int>(columns_.size()) + 1, deleted ? 1 : 0);
        if (sqlite3_step(insert_) != SQLITE_DONE) return db_.error("cannot insert a row");
        return "";
    }

    std::string make_indexes(const std::vector<SinkIndex>& indexes) {
        std::vector<std::string> index_names;
        for (const SinkIndex& x : indexes) {
            const std::string name = unique_index_name(index_names, table_ + "_" + x.name);
            index_names.push_back(name);
            std::string sql = "CREATE INDEX " + sql_identifier(name) + " ON " + sql_identifier(table_) + " (";
            for (std::size_t i = 0; i < x.columns.size(); ++i) {
                sql += (i ? ", " : "") + sql_identifier(names_[static_cast<std::size_t>(x.columns[i])]);
            }
            sql += ")";
            if (std::string m = db_.exec(sql); !m.empty()) return m;
        }
        sqlite3_finalize(insert_);
        insert_ = nullptr;
        if (std::string m = db_.exec("RELEASE " + savepoint_); !m.empty()) return m;
        savepoint_.clear();
        db_.tables_.emplace_back(table_, source_);
        db_.written_ = true;
        return "";
    }

    static std::string unique_name(const std::vector<std::string>& taken, const std::string& wanted) {
        std::string name = wanted;
        for (int n = 2;; ++n) {
            bool clash = false;
            for (const std::string& t : taken) clash = clash || sqlite3_stricmp(t.c_str(), name.c_str()) == 0;
            if (!clash) return name;
            name = wanted + "_" + std::to_string(n);
        }
    }
    // An index name that neither this table's other indexes nor anything else in the database
    // (another table's indexes, kept from before) holds.
    std::string unique_index_name(const std::vector<std::string>& taken, const std::string& wanted) {
        std::string name = wanted;
        for (int n = 2;; ++n) {
            name = unique_name(taken, name);
            if (!in_schema(name)) return name;
            name = wanted + "_" + std::to_string(n);
        }
    }
    bool in_schema(const std::string& name) {
        sqlite3_stmt* q = nullptr;
        if (sqlite3_prepare_v2(db_.db_, "SELECT 1 FROM sqlite_master WHERE name = ?1 COLLATE NOCASE", -1, &q,
                               nullptr) != SQLITE_OK) {
            return false;
        }
        sqlite3_bind_text(q, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        const bool found = sqlite3_step(q) == SQLITE_ROW;
        sqlite3_finalize(q);
        return found;
    }

    SqliteDatabase& db_;
    std::string table_;
    std::string source_;
    std::string savepoint_;  // while the table is being written
    sqlite3_stmt* insert_ = nullptr;
    std::vector<Column> columns_;
    std::vector<std::string> names_;
    bool deleted_column_ = false;
    Batch filling_;    // rows read, not yet handed over
    Batch inserting_;  // rows the inserting thread inserts
    std::thread inserter_;
    std::string insert_error_;  // what the inserting thread could not do
};

std::unique_ptr<RowSink> make_sqlite_sink(SqliteDatabase& db, const std::string& table, const std::string& source) {
    return std::make_unique<SqliteSink>(db, table, source);
}

}  // namespace tbltool
