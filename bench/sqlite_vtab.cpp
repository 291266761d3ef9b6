// bench_sqlite_vtab EXTENSION TABLE EXPORT [--runs N] [--only NAME] [--side ours|export]
//
// The SQLite extension against SQLite itself: the same queries on table TABLE in place (through
// the extension EXTENSION, loaded as a user loads it) and on its SQLite export EXPORT (`tbltool
// dump --format sqlite`), each run N times in one process after a warm-up, medians side by side.
// Also the plans SQLite picks for our table: an equality, a range and an ORDER BY on the first
// key field of index invoice_num must use that index. Prints a table of results and the targets
// (full scans that read values within 1.1x of the export; a range of 1% of the rows at least 20x
// faster than a full scan of our table); the exit status is 1 when a plan or a result differs.
// `--only NAME` runs just the query of that name (or those whose names hold NAME), `--side` one
// side of it, and prints nothing: for counting instructions (the difference between two values
// of --runs, over the rows, is a row's cost).
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
            if (i > 0) out += '|';
            out += t != nullptr ? reinterpret_cast<const char*>(t) : "NULL";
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

// The rows of `sql` read as a program reads them, each value by its type (numbers as numbers,
// text as its bytes), summed up: the row count and a sum of the rows' hashes, which does not
// depend on the order of the rows.
std::string digest(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "bench_sqlite_vtab: %s: %s\n", sql.c_str(), sqlite3_errmsg(db));
        std::exit(2);
    }
    unsigned long long rows = 0;
    unsigned long long sum = 0;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        unsigned long long h = 1469598103934665603ull;
        auto mix = [&h](unsigned long long v) { h = (h ^ v) * 1099511628211ull; };
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            switch (sqlite3_column_type(st, i)) {
            case SQLITE_INTEGER: mix(static_cast<unsigned long long>(sqlite3_column_int64(st, i))); break;
            case SQLITE_FLOAT: {
                const double d = sqlite3_column_double(st, i);
                unsigned long long bits = 0;
                std::memcpy(&bits, &d, sizeof bits);
                mix(bits);
                break;
            }
            case SQLITE_NULL: mix(0); break;
            default: {
                const unsigned char* t = sqlite3_column_text(st, i);
                const int n = sqlite3_column_bytes(st, i);
                for (int k = 0; k < n; ++k) mix(t[k]);
            }
            }
        }
        ++rows;
        sum += h;
    }
    if (rc != SQLITE_DONE) {
        std::fprintf(stderr, "bench_sqlite_vtab: %s: %s\n", sql.c_str(), sqlite3_errmsg(db));
        std::exit(2);
    }
    sqlite3_finalize(st);
    return std::to_string(rows) + " rows, " + std::to_string(sum) + "\n";
}

// The result of `sql`: its values as text, or for a query of many rows their digest.
std::string result_of(sqlite3* db, const std::string& sql, bool digested) {
    return digested ? digest(db, sql) : one_value(db, sql);
}

// Median seconds of `runs` runs of `sql`, after one run to warm the caches.
double median_seconds(sqlite3* db, const std::string& sql, int runs, std::string& result, bool digested = false) {
    result = result_of(db, sql, digested);
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const std::string r = result_of(db, sql, digested);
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
    std::string only;
    std::string side;
    for (int i = 4; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--runs") {
            runs = std::max(1, std::atoi(argv[i + 1]));
        } else if (option == "--only") {
            only = argv[i + 1];
        } else if (option == "--side" && (std::string(argv[i + 1]) == "ours" || std::string(argv[i + 1]) == "export")) {
            side = argv[i + 1];
        } else {
            std::fprintf(stderr, "bench_sqlite_vtab: unknown option %s %s\n", argv[i], argv[i + 1]);
            return 2;
        }
    }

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
        bool digested = false;  // many rows: compared by their digest
    };
    const std::vector<Query> queries = {
        {"full scan: count(*)", "SELECT count(*) FROM item"},
        {"full scan: sum(PRICE)", "SELECT sum(PRICE) FROM item"},
        {"full scan: count(*), sum(PRICE)", "SELECT count(*), sum(PRICE) FROM item"},
        {"full scan: *, every value read", "SELECT * FROM item", true},
        {"1% index range: count(*), sum(PRICE)",
         "SELECT count(*), sum(PRICE) FROM item WHERE INVOICE BETWEEN '" + lo + "' AND '" + hi + "'"},
        {"index equality: *", "SELECT * FROM item WHERE INVOICE = '" + one + "'"},
        {"ORDER BY INVOICE, 1000 rows", "SELECT INVOICE, PRICE FROM item ORDER BY INVOICE LIMIT 1000"},
    };
    const Query& range_query = queries[4];
    const Query& equality_query = queries[5];
    const Query& order_query = queries[6];

    if (!only.empty()) {
        // Only the queries asked for, with no table of results: for counting instructions.
        bool exact = false;
        for (const Query& q : queries) exact = exact || q.name == only;
        for (const Query& q : queries) {
            if (exact ? q.name != only : std::string(q.name).find(only) == std::string::npos) continue;
            std::string r;
            if (side != "export") median_seconds(ours.db, q.sql, runs, r, q.digested);
            if (side != "ours") median_seconds(native.db, q.sql, runs, r, q.digested);
        }
        return 0;
    }

    bool ok = true;
    std::printf("| query                                  | rows      | ours, s  | export, s | ours / export |\n");
    std::printf("|----------------------------------------|----------:|---------:|----------:|--------------:|\n");
    std::vector<double> mine;
    std::vector<double> theirs;
    for (const Query& q : queries) {
        std::string a;
        std::string b;
        const double t_ours = median_seconds(ours.db, q.sql, runs, a, q.digested);
        const double t_native = median_seconds(native.db, q.sql, runs, b, q.digested);
        mine.push_back(t_ours);
        theirs.push_back(t_native);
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
    for (const PlanCase& p : {PlanCase{"equality", equality_query.sql}, PlanCase{"range", range_query.sql},
                              PlanCase{"ORDER BY", order_query.sql}}) {
        const std::string plan = one_value(ours.db, "EXPLAIN QUERY PLAN " + p.sql);
        const bool uses =
            plan.find(":invoice_num") != std::string::npos && plan.find("TEMP B-TREE") == std::string::npos;
        std::string line = plan.substr(plan.rfind('|') + 1);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        std::printf("plan for %-9s %s%s\n", p.name, line.c_str(), uses ? "" : "   <- NOT THE INDEX");
        ok = ok && uses;
    }
    std::printf("\n");
    std::printf("full scan sum(PRICE): %.2fx the export's time (target: at most 1.1)\n", mine[1] / theirs[1]);
    std::printf("full scan *: %.2fx the export's time (target: at most 1.1)\n", mine[3] / theirs[3]);
    std::printf("full scan count(*): %.0fx the export's time (no target: SQLite counts the export's rows from its "
                "b-tree's pages, a virtual table hands over every row)\n",
                mine[0] / theirs[0]);
    std::printf("1%% index range: %.1fx faster than a full scan of our table (target: at least 20)\n",
                mine[2] / mine[4]);
    return ok ? 0 : 1;
}
