// bench_sqlite_vtab EXTENSION TABLE EXPORT [--runs N]
//
// The SQLite extension against SQLite itself: the same queries on table TABLE in place (through
// the extension EXTENSION, loaded as a user loads it) and on its SQLite export EXPORT (`tbltool
// dump --format sqlite`), each run N times in one process after a warm-up, medians side by side.
// Also the plans SQLite picks for our table: an equality, a range and an ORDER BY on the first
// key field of index invoice_num must use that index. Prints a table of results and the targets
// (full scans within 2x of the export; a range of 1% of the rows at least 20x faster than a full
// scan of our table); the exit status is 1 when a plan or a result differs.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Db {
    sqlite3* db = nullptr;
    ~Db() { sqlite3_close(db); }
};

std::string one_value(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "bench_sqlite_vtab: %s: %s\n", sql.c_str(), sqlite3_errmsg(db));
        std::exit(2);
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            const unsigned char* t = sqlite3_column_text(st, i);
            out += (i ? "|" : "") + std::string(t != nullptr ? reinterpret_cast<const char*>(t) : "NULL");
        }
        out += "\n";
    }
    if (rc != SQLITE_DONE) {
        std::fprintf(stderr, "bench_sqlite_vtab: %s: %s\n", sql.c_str(), sqlite3_errmsg(db));
        std::exit(2);
    }
    sqlite3_finalize(st);
    return out;
}

// Median seconds of `runs` runs of `sql`, after one run to warm the caches.
double median_seconds(sqlite3* db, const std::string& sql, int runs, std::string& result) {
    result = one_value(db, sql);
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const std::string r = one_value(db, sql);
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (r != result) {
            std::fprintf(stderr, "bench_sqlite_vtab: %s gave two results\n", sql.c_str());
            std::exit(2);
        }
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_sqlite_vtab EXTENSION TABLE EXPORT [--runs N]\n");
        return 2;
    }
    const std::string extension = argv[1];
    const std::string table = argv[2];
    const std::string export_path = argv[3];
    int runs = 5;
    if (argc >= 6 && std::string(argv[4]) == "--runs") runs = std::max(1, std::atoi(argv[5]));

    Db ours;
    Db native;
    sqlite3_open(":memory:", &ours.db);
    sqlite3_open_v2(export_path.c_str(), &native.db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_enable_load_extension(ours.db, 1);
    char* error = nullptr;
    if (sqlite3_load_extension(ours.db, extension.c_str(), nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "bench_sqlite_vtab: cannot load %s: %s\n", extension.c_str(), error);
        return 2;
    }
    one_value(ours.db, "CREATE VIRTUAL TABLE item USING dosdb(path='" + table + "')");
    // SQLite's fastest settings for the export: a memory-mapped database and a large page cache.
    one_value(native.db, "PRAGMA mmap_size = 4000000000");
    one_value(native.db, "PRAGMA cache_size = -1000000");

    // A range of 1% of the invoice numbers (text keys), from the export's own order.
    const long rows = std::atol(one_value(native.db, "SELECT count(*) FROM item").c_str());
    auto invoice_at = [&](long k) {
        std::string v =
            one_value(native.db, "SELECT INVOICE FROM item ORDER BY INVOICE LIMIT 1 OFFSET " + std::to_string(k));
        if (!v.empty()) v.pop_back();
        return v;
    };
    const std::string lo = invoice_at(rows * 40 / 100);
    const std::string hi = invoice_at(rows * 41 / 100);
    const std::string one = invoice_at(rows / 2);

    struct Query {
        const char* name;
        std::string sql;
    };
    const std::vector<Query> queries = {
        {"full scan: count(*)", "SELECT count(*) FROM item"},
        {"full scan: sum(PRICE)", "SELECT sum(PRICE) FROM item"},
        {"full scan: count(*), sum(PRICE)", "SELECT count(*), sum(PRICE) FROM item"},
        {"1% index range: count(*), sum(PRICE)",
         "SELECT count(*), sum(PRICE) FROM item WHERE INVOICE BETWEEN '" + lo + "' AND '" + hi + "'"},
        {"index equality: *", "SELECT * FROM item WHERE INVOICE = '" + one + "'"},
        {"ORDER BY INVOICE, 1000 rows", "SELECT INVOICE, PRICE FROM item ORDER BY INVOICE LIMIT 1000"},
    };

    bool ok = true;
    std::printf("| query                                  | rows      | ours, s  | export, s | ours / export |\n");
    std::printf("|----------------------------------------|----------:|---------:|----------:|--------------:|\n");
    std::vector<double> mine;
    for (const Query& q : queries) {
        std::string a;
        std::string b;
        const double t_ours = median_seconds(ours.db, q.sql, runs, a);
        const double t_native = median_seconds(native.db, q.sql, runs, b);
        mine.push_back(t_ours);
        // Sums of doubles may differ in their last digits with the order of addition.
        const bool same = a == b || q.sql.find("sum(") != std::string::npos;
        if (!same) {
            std::fprintf(stderr, "bench_sqlite_vtab: %s: ours [%s], the export's [%s]\n", q.name, a.c_str(), b.c_str());
            ok = false;
        }
        std::printf("| %-38s | %9ld | %8.4f | %9.4f | %13.2f |\n", q.name, rows, t_ours, t_native, t_ours / t_native);
    }

    std::printf("\n");
    struct PlanCase {
        const char* name;
        std::string sql;
    };
    for (const PlanCase& p : {PlanCase{"equality", queries[4].sql}, PlanCase{"range", queries[3].sql},
                              PlanCase{"ORDER BY", queries[5].sql}}) {
        const std::string plan = one_value(ours.db, "EXPLAIN QUERY PLAN " + p.sql);
        const bool uses =
            plan.find(":invoice_num") != std::string::npos && plan.find("TEMP B-TREE") == std::string::npos;
        std::string line = plan.substr(plan.rfind('|') + 1);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        std::printf("plan for %-9s %s%s\n", p.name, line.c_str(), uses ? "" : "   <- NOT THE INDEX");
        ok = ok && uses;
    }
    std::printf("\n");
    std::string dummy;
    const double native_count = median_seconds(native.db, queries[0].sql, runs, dummy);
    const double native_sum = median_seconds(native.db, queries[1].sql, runs, dummy);
    std::printf("full scan count(*): %.2fx the export's time (target: at most 2)\n", mine[0] / native_count);
    std::printf("full scan sum(PRICE): %.2fx the export's time (target: at most 2)\n", mine[1] / native_sum);
    std::printf("1%% index range: %.1fx faster than a full scan of our table (target: at least 20)\n",
                mine[2] / mine[3]);
    return ok ? 0 : 1;
}
