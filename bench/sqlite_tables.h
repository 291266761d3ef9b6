// The SQLite side of the benchmark: the same rows as the tables, in tables "item" and "account",
// each with an index on the report's key under the collation "dosfold", which orders text as our
// index keys do (a to z folded to A to Z, then byte by byte, a prefix first). Equal keys follow
// the rowid, the row's place in the CSV, as ours follow the record position.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>

namespace bench {

inline int dosfold_compare(void*, int a_length, const void* a, int b_length, const void* b) {
    const auto* x = static_cast<const unsigned char*>(a);
    const auto* y = static_cast<const unsigned char*>(b);
    const int n = a_length < b_length ? a_length : b_length;
    for (int i = 0; i < n; ++i) {
        unsigned char p = x[i], q = y[i];
        if (p >= 'a' && p <= 'z') p = static_cast<unsigned char>(p - 32);
        if (q >= 'a' && q <= 'z') q = static_cast<unsigned char>(q - 32);
        if (p != q) return p < q ? -1 : 1;
    }
    return a_length == b_length ? 0 : (a_length < b_length ? -1 : 1);
}

inline void sqlite_check(sqlite3* db, int rc, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite: %s: %s\n", what, sqlite3_errmsg(db));
        std::exit(1);
    }
}

// Opens a database with the collation registered; every failure ends the program.
inline sqlite3* sqlite_open(const char* path, int flags) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path, &db, flags, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "sqlite: cannot open %s: %s\n", path, db != nullptr ? sqlite3_errmsg(db) : "?");
        std::exit(1);
    }
    sqlite_check(db, sqlite3_create_collation(db, "dosfold", SQLITE_UTF8, nullptr, dosfold_compare), "collation");
    return db;
}

// The walks in index order: the rowid after the key makes the order of equal keys explicit, and
// the index on the key already holds it, so SQLite scans the index without sorting.
inline constexpr const char* kItemWalk =
    "SELECT date, invoice, model, customer, price, quantity, extension, tax, total FROM item "
    "ORDER BY invoice COLLATE dosfold, rowid";
inline constexpr const char* kAccountWalk =
    "SELECT date, check_no, vendor, expense, type, comment FROM account ORDER BY check_no COLLATE dosfold, rowid";

}  // namespace bench
