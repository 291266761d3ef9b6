// bench_sqlite_report: the sales journal or the check register produced through SQLite. It walks
// the index on the report's key in order and prints, through stdio, the very text salesjnl or
// checkreg prints for the same rows, with the same formats. The database is read through a
// memory mapping (PRAGMA mmap_size), SQLite's fastest way for a walk of a whole database.
//
//   bench_sqlite_report salesjnl|checkreg DATABASE         the report on standard output
//   bench_sqlite_report salesjnl|checkreg DATABASE --plan  SQLite's plan for the walk: it must
//                                                          scan the index, with no sort step
#include <sqlite3.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/report_text.h"
#include "bench/sqlite_tables.h"

namespace {

struct StdioOut {
    void printf(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        std::va_list args;
        va_start(args, format);
        std::vfprintf(stdout, format, args);
        va_end(args);
    }
    template <class F, class... A>
    void print(F format, A... args) {
        printf(format(), args...);
    }
    void put(const char* text) { std::fputs(text, stdout); }
};

const char* text(sqlite3_stmt* s, int column) {
    const unsigned char* t = sqlite3_column_text(s, column);
    return t != nullptr ? reinterpret_cast<const char*>(t) : "";
}

struct Walk {
    sqlite3* db;
    sqlite3_stmt* statement = nullptr;
    Walk(sqlite3* d, const char* sql) : db(d) {
        bench::sqlite_check(db, sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), "prepare");
    }
    ~Walk() { sqlite3_finalize(statement); }
    bool step() {
        const int rc = sqlite3_step(statement);
        bench::sqlite_check(db, rc, "step");
        return rc == SQLITE_ROW;
    }
};

struct ItemSource : Walk {
    using Walk::Walk;
    bool next(bench::ItemRow& r) {
        if (!step()) return false;
        r = {text(statement, 0),
             text(statement, 1),
             text(statement, 2),
             text(statement, 3),
             sqlite3_column_double(statement, 4),
             static_cast<std::int16_t>(sqlite3_column_int(statement, 5)),
             sqlite3_column_double(statement, 6),
             sqlite3_column_double(statement, 7),
             sqlite3_column_double(statement, 8)};
        return true;
    }
};

struct AccountSource : Walk {
    using Walk::Walk;
    bool next(bench::AccountRow& r) {
        if (!step()) return false;
        r = {text(statement, 0), text(statement, 1), text(statement, 2), sqlite3_column_double(statement, 3),
             text(statement, 4), text(statement, 5)};
        return true;
    }
};

void print_plan(sqlite3* db, const char* walk) {
    const std::string sql = std::string("EXPLAIN QUERY PLAN ") + walk;
    Walk plan(db, sql.c_str());
    while (plan.step()) std::printf("%s\n", text(plan.statement, 3));
}

}  // namespace

int main(int argc, char** argv) {
    const bool plan = argc == 4 && std::strcmp(argv[3], "--plan") == 0;
    const bool sales = argc >= 3 && std::strcmp(argv[1], "salesjnl") == 0;
    if ((argc != 3 && !plan) || (!sales && std::strcmp(argv[1], "checkreg") != 0)) {
        std::fprintf(stderr, "usage: bench_sqlite_report salesjnl|checkreg DATABASE [--plan]\n");
        return 2;
    }
    if (plan) {
        sqlite3* db = bench::sqlite_open(argv[2], SQLITE_OPEN_READONLY);
        print_plan(db, sales ? bench::kItemWalk : bench::kAccountWalk);
        sqlite3_close(db);
        return 0;
    }
    std::vector<char> buffer(1 << 16);
    std::setvbuf(stdout, buffer.data(), _IOFBF, buffer.size());
    sqlite3* db = bench::sqlite_open(argv[2], SQLITE_OPEN_READONLY);
    // Reads through a memory mapping instead of read calls and SQLite's page cache: the fastest
    // of its settings for one walk over a database this size.
    bench::sqlite_check(db, sqlite3_exec(db, "PRAGMA mmap_size=17179869184", nullptr, nullptr, nullptr), "pragma");
    StdioOut out;
    if (sales) {
        ItemSource source(db, bench::kItemWalk);
        bench::print_sales_journal(out, source);
    } else {
        AccountSource source(db, bench::kAccountWalk);
        bench::print_check_register(out, source);
    }
    std::fflush(stdout);
    sqlite3_close(db);
    return 0;
}
