// The driver of the SQLite module over damaged tables: the input's files become table T, which
// an SQLite connection declares as a virtual table (schema inferred) and queries in every way the
// module plans: a scan, each column in order, equalities and ranges on values the table holds.
// Any query may fail, with a message that names the table; none may crash, hang, change a file
// or leave anything open; and a scan and a walk along an index that both finish must agree on
// the number of records.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "common/bytes.h"
#include "fuzz/driver_support.h"
#include "fuzz/drivers.h"
#include "sqlite/source.h"
#include "sqlite/vtab.h"
#include "table/table.h"

namespace fuzz_drivers {
namespace {

struct Outcome {
    bool ok = false;
    std::vector<std::string> first_row;  // the first row's values as text
    long long rows = 0;
    std::string error;
};

Outcome run_query(sqlite3* db, const std::string& sql) {
    Outcome out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        out.error = sqlite3_errmsg(db);
        return out;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        if (out.rows++ == 0) {
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                const unsigned char* t = sqlite3_column_text(st, i);
                out.first_row.emplace_back(t != nullptr ? reinterpret_cast<const char*>(t) : "");
            }
        }
    }
    out.ok = rc == SQLITE_DONE;
    if (!out.ok) out.error = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    return out;
}

std::string quoted(const std::string& s, char q) {
    std::string out(1, q);
    for (char c : s) {
        if (c == q) out += q;
        out += c;
    }
    return out + q;
}

}  // namespace

std::string run_sqlite_vtab(const std::uint8_t* data, std::size_t size) {
    data = real_bytes(data);
    const TableInput in = split_table_input(data, size);
    put_table_files(in);
    const std::uint8_t flags = in.flags;

    platform_start();
    const PlatCounters start = plat_counters();
    std::string problems;
    static const bool registered =
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(dosdb_sqlite_register)) == SQLITE_OK;
    if (!registered) return "the module cannot be registered";

    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    const std::string label = scratch_dir() + "/t";
    const Outcome made = run_query(db, "CREATE VIRTUAL TABLE t USING dosdb(path=" + quoted(label, '\'') + ")");
    if (made.ok) {
        std::vector<std::string> columns;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info('t')", -1, &st, nullptr) == SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW) {
                columns.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
            }
        }
        sqlite3_finalize(st);
        const Outcome scan = run_query(db, "SELECT * FROM t");
        std::vector<std::string> queries;
        for (std::size_t i = 0; i < columns.size() && i < 12; ++i) {
            const std::string c = quoted(columns[i], '"');
            queries.push_back("SELECT count(*) FROM (SELECT " + c + " FROM t ORDER BY " + c + ")");
            if (i < scan.first_row.size()) {
                const std::string v = quoted(scan.first_row[i], '\'');
                queries.push_back("SELECT count(*) FROM t WHERE " + c + " = " + v);
                queries.push_back("SELECT count(*) FROM t WHERE " + c + " >= " + v + " AND " + c + " < " + v +
                                  " || 'z'");
                queries.push_back("SELECT * FROM t WHERE " + c + " IN (" + v + ", 0, 1.5, -7) ORDER BY " + c);
                queries.push_back("SELECT count(*) FROM t WHERE " + c + " < " + v);
            }
        }
        queries.push_back("SELECT a._position FROM t a JOIN t b ON a._position = b._position");
        queries.push_back("DELETE FROM t");
        for (const std::string& q : queries) {
            const Outcome r = run_query(db, q);
            if (!r.ok && r.error.find("table ") == std::string::npos) {
                note(problems, q + ": an error that names no table: " + r.error);
            }
            // A walk along an index that ends without an error gave every record: as many as the
            // scan, when that ended without an error too.
            if (r.ok && scan.ok && q.find("ORDER BY") != std::string::npos && q.rfind("SELECT count(*)", 0) == 0 &&
                !r.first_row.empty() && r.first_row[0] != std::to_string(scan.rows)) {
                note(problems, q + " gives " + r.first_row[0] + " records, a scan " + std::to_string(scan.rows));
            }
        }
    }
    sqlite3_close(db);
    dosdb_sqlite::release_idle_tables();
    tbl_shutdown();
    if (!file_holds("T.DB", in.data, in.data_size, (flags & 2) == 0)) note(problems, "the data file was changed");
    if (!file_holds("T.IDX", in.index, in.index_size, (flags & 1) == 0)) note(problems, "the index file was changed");
    const std::string left = leftovers(start);
    if (!left.empty()) note(problems, left);
    return problems;
}

}  // namespace fuzz_drivers
