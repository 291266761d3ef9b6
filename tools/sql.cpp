// tbltool sql [TABLE|FOLDER...] QUERY [--format table|csv|jsonl] [--encoding CP] [--output FILE]:
// declares every table named (a folder: every table in it; none named: those of the current
// folder) in an SQLite connection of its own with the SQLite module registered in the process,
// each by its base name in lower case (tables/ITEM is "item"), writable, and runs the statements
// of QUERY in order, writing each one's rows as an aligned table, CSV or JSON Lines. INSERT,
// UPDATE and DELETE change the tables in place, each statement all or nothing (BEGIN ... COMMIT in
// the query makes one transaction of several); a transaction the query leaves open, or one a
// failed statement stops, is rolled back. The module's schema is the
// one it works out itself (its schema 'auto'). The module's and SQLite's errors are the tool's
// own: said on standard error with status 1. A table that cannot be declared is said, the
// statements run on the others, and the status is 1.
#include <sqlite3.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "common/quote.h"
#include "host/files.h"
#include "schema/field_text.h"
#include "tools/commands.h"
#include "tools/dump_sinks.h"
#include "tools/output_file.h"
#include "tools/table_args.h"

// The SQLite module's registration (the dosdb_sqlite_vtab library): what its loadable extension's
// entry point does, for a program that links SQLite itself.
extern "C" int dosdb_sqlite_register(sqlite3* db, char** error, const sqlite3_api_routines* api);

using schema::CodePage;
using schema::escape_bytes;
using schema::FieldValue;
using schema::valid_utf8;

namespace tbltool {
namespace {

struct SqlOptions {
    std::vector<std::string> words;  // the tables and folders, then the query
    std::string format = "table";
    std::string encoding;
    std::string output;
};

// A connection of our own with the module registered on it.
class Connection {
public:
    ~Connection() {
        if (db_ != nullptr) sqlite3_close(db_);
    }
    std::string open() {
        // The module registers itself on the connections opened while it is on SQLite's list of
        // automatic extensions; it is taken off the list again at once.
        const auto entry = reinterpret_cast<void (*)()>(dosdb_sqlite_register);
        sqlite3_auto_extension(entry);
        const int rc = sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        sqlite3_cancel_auto_extension(entry);
        if (rc != SQLITE_OK) {
            return std::string("SQLite: cannot open a connection: ") +
                   (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
        }
        return "";
    }
    sqlite3* db() const { return db_; }
    // Runs `sql`, giving "" or SQLite's (or the module's) words.
    std::string exec(const std::string& sql) {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return "";
        std::string m = message != nullptr ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        return m;
    }

private:
    sqlite3* db_ = nullptr;
};

std::string sql_string(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// ---- Values -----------------------------------------------------------------------------------------

std::string shortest(double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// One value of a result row as the dump's sinks take it: numbers in decimal (reals in their
// shortest exact form, or `for_people` to 15 significant digits, as SQLite's shell shows them),
// text as it is when it is UTF-8, else in the escaped form, a blob as an SQL blob literal, NULL as
// none.
std::optional<FieldValue> value_of(sqlite3_stmt* st, int column, bool for_people) {
    FieldValue v;
    switch (sqlite3_column_type(st, column)) {
    case SQLITE_NULL: return std::nullopt;
    case SQLITE_INTEGER:
        v.kind = FieldValue::Kind::is_integer;
        v.integer = sqlite3_column_int64(st, column);
        v.text = std::to_string(v.integer);
        return v;
    case SQLITE_FLOAT:
        v.real = sqlite3_column_double(st, column);
        if (!std::isfinite(v.real)) {
            v.kind = FieldValue::Kind::is_text;
            v.text = v.real < 0 ? "-Inf" : "Inf";
            return v;
        }
        v.kind = FieldValue::Kind::is_real;
        if (for_people) {
            v.text = reinterpret_cast<const char*>(sqlite3_column_text(st, column));
        } else {
            v.text = shortest(v.real);
        }
        return v;
    case SQLITE_BLOB: {
        const auto* b = static_cast<const unsigned char*>(sqlite3_column_blob(st, column));
        const int n = sqlite3_column_bytes(st, column);
        static const char hex[] = "0123456789ABCDEF";
        v.kind = FieldValue::Kind::is_text;
        v.text = "X'";
        for (int i = 0; i < n; ++i) {
            v.text += hex[b[i] >> 4];
            v.text += hex[b[i] & 15];
        }
        v.text += "'";
        return v;
    }
    default: break;
    }
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, column));
    v.text.assign(t != nullptr ? t : "", static_cast<std::size_t>(sqlite3_column_bytes(st, column)));
    v.kind = FieldValue::Kind::is_text;
    if (!valid_utf8(v.text)) {
        v.text = escape_bytes(v.text, CodePage());
        v.kind = FieldValue::Kind::is_escaped;
    }
    return v;
}

// ---- The aligned table ------------------------------------------------------------------------------

// Columns as wide as their widest value (in characters), numbers to the right, a line of dashes
// under the names; control characters in the escaped form (\x0A), so that each row is one line.
class TableSink : public RowSink {
public:
    TableSink(std::FILE* out, std::string label) : out_(out), label_(std::move(label)) {}

    std::string begin(const std::vector<Column>& columns, bool) override {
        header_.clear();
        for (const Column& c : columns) header_.push_back(shown(c.name));
        rows_.clear();
        return "";
    }
    std::string row(const Row& values, bool) override {
        std::vector<Cell> cells;
        for (const std::optional<FieldValue>& v : values) {
            if (!v) {
                cells.push_back({"", false, true});
            } else {
                cells.push_back({shown(v->text), v->kind == FieldValue::Kind::is_integer ||
                                                     v->kind == FieldValue::Kind::is_real});
            }
        }
        rows_.push_back(std::move(cells));
        return "";
    }
    std::string finish(const std::vector<SinkIndex>&) override {
        const std::size_t n = header_.size();
        std::vector<std::size_t> width(n, 0);
        for (std::size_t i = 0; i < n; ++i) width[i] = characters(header_[i]);
        for (const auto& r : rows_) {
            for (std::size_t i = 0; i < n && i < r.size(); ++i) width[i] = std::max(width[i], characters(r[i].text));
        }
        std::string text;
        const auto line = [&](const std::vector<Cell>& cells) {
            std::string l;
            for (std::size_t i = 0; i < n; ++i) {
                const Cell& c = i < cells.size() ? cells[i] : Cell{};
                const std::string pad(width[i] - characters(c.text), ' ');
                if (i > 0) l += "  ";
                l += c.right ? pad + c.text : c.text + pad;
            }
            while (!l.empty() && l.back() == ' ') l.pop_back();
            text += l + "\n";
        };
        // A column of numbers (NULL aside) has its name to the right too.
        std::vector<Cell> names;
        std::vector<Cell> rule;
        for (std::size_t i = 0; i < n; ++i) {
            bool numbers = false;
            bool other = false;
            for (const auto& r : rows_) {
                if (i >= r.size() || r[i].null) continue;
                (r[i].right ? numbers : other) = true;
            }
            names.push_back({header_[i], numbers && !other});
            rule.push_back({std::string(width[i], '-'), false});
        }
        line(names);
        line(rule);
        for (const auto& r : rows_) line(r);
        rows_.clear();
        if (std::fwrite(text.data(), 1, text.size(), out_) != text.size() || std::fflush(out_) != 0) {
            return label_ + ": cannot write: " + std::strerror(errno);
        }
        return "";
    }

private:
    struct Cell {
        std::string text;
        bool right = false;
        bool null = false;
    };
    static std::size_t characters(const std::string& s) {
        std::size_t n = 0;
        for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        return n;
    }
    static std::string shown(const std::string& s) {
        std::string out;
        for (char c : s) {
            const auto b = static_cast<unsigned char>(c);
            if (b < 0x20 || b == 0x7F) {
                static const char hex[] = "0123456789ABCDEF";
                out += "\\x";
                out += hex[b >> 4];
                out += hex[b & 15];
            } else {
                out += c;
            }
        }
        return out;
    }

    std::FILE* out_;
    std::string label_;
    std::vector<std::string> header_;
    std::vector<std::vector<Cell>> rows_;
};

// ---- The command ------------------------------------------------------------------------------------

// Declares the tables `words` name, each by its SQL name; what could not be declared is said.
// Gives the status so far.
int declare(Connection& c, const std::vector<std::string>& words, const std::string& encoding) {
    const bool implicit = words.empty();
    std::vector<std::string> notes;
    const std::vector<TableArg> tables = expand_table_args(implicit ? std::vector<std::string>{"."} : words, notes);
    for (const std::string& n : notes) say(n);
    int status = kExitOk;
    std::vector<std::pair<std::string, std::string>> declared;  // SQL name, table
    for (const TableArg& t : tables) {
        if (!t.problem.empty()) {
            // The current folder, taken when no table is named, may hold none.
            if (!implicit) status = fail(t.problem);
            continue;
        }
        const std::string name = sql_table_name(t.name);
        std::string clash;
        for (const auto& [n, from] : declared) {
            if (sqlite3_stricmp(n.c_str(), name.c_str()) == 0) clash = from;
        }
        if (!clash.empty()) {
            status = fail(t.name + ": left out: " + clash + " is SQL table " + name + " already");
            continue;
        }
        // A write a crash left in the middle is put back first, as by every subcommand; the table is
        // declared writable, and a query that only reads writes nothing.
        if (std::string m = settle_before_opening(t.name); !m.empty()) {
            status = fail(m);
            continue;
        }
        std::string sql = "CREATE VIRTUAL TABLE " + sql_identifier(name) + " USING dosdb(path=" + sql_string(t.name);
        if (!encoding.empty()) sql += ", encoding=" + sql_string(encoding);
        sql += ", writable=1)";
        if (std::string m = c.exec(sql); !m.empty()) {
            status = fail(m);
            continue;
        }
        declared.emplace_back(name, t.name);
    }
    return status;
}

// Runs the statements of `query` in order; each one that gives columns writes its rows, a blank
// line between the results of the table and CSV forms.
std::string run_statements(Connection& c, const std::string& query, const std::string& format, std::FILE* out,
                           const std::string& label) {
    const char* at = query.c_str();
    bool first = true;
    while (*at != '\0') {
        sqlite3_stmt* st = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(c.db(), at, -1, &st, &tail) != SQLITE_OK) return sqlite3_errmsg(c.db());
        at = tail;
        if (st == nullptr) continue;  // only spaces or a comment
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(st, sqlite3_finalize);
        const int n = sqlite3_column_count(st);
        std::unique_ptr<RowSink> sink;
        if (n > 0) {
            if (!first && format != "jsonl" && std::fputs("\n", out) < 0) return label + ": cannot write";
            first = false;
            if (format == "csv") {
                sink = make_csv_sink(out, label);
            } else if (format == "jsonl") {
                sink = make_jsonl_sink(out, label);
            } else {
                sink = std::make_unique<TableSink>(out, label);
            }
            std::vector<Column> columns;
            for (int i = 0; i < n; ++i) {
                const char* name = sqlite3_column_name(st, i);
                columns.push_back({name != nullptr ? name : "", ColumnType::text});
            }
            if (std::string m = sink->begin(columns, false); !m.empty()) return m;
        }
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            if (!sink) continue;
            Row row;
            for (int i = 0; i < n; ++i) row.push_back(value_of(st, i, format == "table"));
            if (std::string m = sink->row(row, false); !m.empty()) return m;
        }
        if (rc != SQLITE_DONE) {
            // What was written of the rows stays; the table form shows them before the words.
            if (sink) sink->finish({});
            return sqlite3_errmsg(c.db());
        }
        if (sink) {
            if (std::string m = sink->finish({}); !m.empty()) return m;
        }
    }
    return "";
}

int run_sql(const SqlOptions& o) {
    if (o.words.empty()) return fail_usage("sql: give the query, after the tables");
    if (!o.encoding.empty()) {
        CodePage code_page;
        if (std::string m = code_page.open(o.encoding); !m.empty()) return fail(m, kExitUsage);
    }
    const std::string query = o.words.back();
    // A folder or a table alone is a query forgotten rather than one that reads oddly.
    if (o.words.size() == 1 && (host::is_directory(query) || host::file_size(query) >= 0)) {
        return fail_usage("sql: " + query + " names a folder or a file: give the query after the tables");
    }
    const std::vector<std::string> tables(o.words.begin(), o.words.end() - 1);
    OutputFile out;
    if (std::string m = out.open(o.output, false); !m.empty()) return fail(m);
    Connection c;
    if (std::string m = c.open(); !m.empty()) return fail(m);
    int status = declare(c, tables, o.encoding);
    if (std::string m = run_statements(c, query, o.format, out.stream(), out.label()); !m.empty()) {
        status = fail(m);
        if (sqlite3_get_autocommit(c.db()) == 0) say("the transaction the query began was rolled back: nothing of it was written");
    } else if (sqlite3_get_autocommit(c.db()) == 0) {
        status = fail("the query began a transaction and did not end it (BEGIN without COMMIT): it was rolled back, "
                      "nothing of it was written");
    }
    if (std::string m = out.commit(); !m.empty()) return fail(m);
    return status;
}

}  // namespace

Subcommand add_sql_command(CLI::App& app) {
    auto o = std::make_shared<SqlOptions>();
    CLI::App* c = app.add_subcommand(
        "sql", "Run SQL on tables where they lie: each TABLE (a FOLDER: every table in it) is an SQL table by its name");
    c->add_option("QUERY", o->words,
                  "[TABLE|FOLDER...] QUERY: the tables and folders (none: the tables of the current folder), then the "
                  "statements, separated by ;")
        ->required();
    c->add_option("--format", o->format, "table (aligned columns for people, the default), csv or jsonl")
        ->check(CLI::IsMember({"table", "csv", "jsonl"}));
    c->add_option("--encoding", o->encoding, "DOS code page of the tables' text, converted to UTF-8: 437, 850, ...");
    c->add_option("--output", o->output, "Output file; - or none: standard output");
    c->footer(
        "tables/ITEM is SQL table item (its base name in lower case). The columns and types are those the SQLite "
        "module (dosdb_sqlite(7)) works out from the table; queries use the table's indexes where they can. INSERT, "
        "UPDATE and DELETE change the tables in place, all or nothing per statement, or per BEGIN ... COMMIT. "
        "Example: tbltool sql tables \"SELECT CUSTOMER, sum(TOTAL) FROM item GROUP BY 1\"");
    return {c, [o] { return run_sql(*o); }};
}

}  // namespace tbltool
