// bench_write: the write side against SQLite: the same rows inserted, the same records updated
// and deleted by key, in our table and in an SQLite table with the same columns and the same two
// indexes. Times the transactions alone (the rows are read and converted before the clock starts,
// the table is opened before it and closed after it) and prints "SECONDS ROWS": the seconds and
// the rows inserted, updated or deleted.
//
//   bench_write make-sqlite DB                   an empty SQLite database DB with table "item"
//   bench_write insert SIDE TARGET CSV [--each N]
//   bench_write update SIDE TARGET CSV --keys N
//   bench_write delete SIDE TARGET CSV --keys N
//
// SIDE is one of
//   writer   TARGET is a table ("dir/item"), written through the C++ write side (writer/writer.h),
//            the schema examples/item.schema given by --schema FILE;
//   module   TARGET is a table, written through SQL on our SQLite module (a virtual table declared
//            writable=1 in an in-memory database, with schema= the --schema FILE; the module's
//            extension given by --extension);
//   sqlite   TARGET is an SQLite database made by make-sqlite (journal_mode=DELETE,
//            synchronous=FULL, SQLite's defaults otherwise).
// insert: every row of CSV (bench_gen's item.csv) in one transaction; with --each N the first N
// rows, each in a transaction of its own. update and delete: N invoice numbers of CSV drawn at
// random (a fixed seed, no number twice), then in one transaction for each of them
// "UPDATE item SET quantity = 3 WHERE invoice = ?" or "DELETE FROM item WHERE invoice = ?"
// (the writer side finds the records through index invoice_num and calls wr_update or
// wr_delete for each). The table must hold the records of CSV as `tbltool build` made them from
// it (or as an insert of the whole CSV into an empty table left them).
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "schema/field_values.h"
#include "schema/schema.h"
#include "index/btree_steps.h"
#include "table/keys.h"
#include "table/table.h"
#include "writer/writer.h"

namespace {

[[noreturn]] void die(const std::string& m) {
    std::fprintf(stderr, "bench_write: %s\n", m.c_str());
    std::exit(1);
}

// ---- The rows ---------------------------------------------------------------------------------

constexpr int kFields = 9;  // DATE INVOICE MODEL CUSTOMER PRICE QUANTITY EXTENSION TAX TOTAL
constexpr int kInvoice = 1;
constexpr int kQuantity = 5;

struct Rows {
    std::string text;                               // the CSV's fields, each behind the other
    std::vector<std::vector<std::string_view>> row;  // kFields views into text per row
};

// The generator's CSV: a header line, then rows whose fields may be quoted ("" for a quote).
Rows read_rows(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die("cannot read " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string csv = ss.str();
    Rows r;
    r.text.reserve(csv.size());
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // offsets into r.text
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> rows;
    std::size_t i = csv.find('\n');
    if (i == std::string::npos) die(path + ": no header");
    ++i;
    while (i < csv.size()) {
        std::vector<std::pair<std::size_t, std::size_t>> fields;
        for (;;) {
            const std::size_t start = r.text.size();
            if (i < csv.size() && csv[i] == '"') {
                ++i;
                while (i < csv.size()) {
                    if (csv[i] == '"') {
                        if (i + 1 < csv.size() && csv[i + 1] == '"') {
                            r.text += '"';
                            i += 2;
                            continue;
                        }
                        ++i;
                        break;
                    }
                    r.text += csv[i++];
                }
            } else {
                while (i < csv.size() && csv[i] != ',' && csv[i] != '\n') r.text += csv[i++];
            }
            fields.emplace_back(start, r.text.size() - start);
            if (i >= csv.size() || csv[i] == '\n') {
                ++i;
                break;
            }
            ++i;  // the comma
        }
        if (fields.size() != kFields) die(path + ": a row without " + std::to_string(kFields) + " fields");
        rows.push_back(std::move(fields));
    }
    for (const auto& fields : rows) {
        std::vector<std::string_view> v;
        for (const auto& [at, n] : fields) v.emplace_back(r.text.data() + at, n);
        r.row.push_back(std::move(v));
    }
    return r;
}

// `n` distinct invoice numbers of the rows, drawn with a fixed seed.
std::vector<std::string> draw_keys(const Rows& rows, std::size_t n) {
    std::vector<std::string> all;
    std::unordered_set<std::string_view> seen;
    for (const auto& r : rows.row) {
        if (seen.insert(r[kInvoice]).second) all.emplace_back(r[kInvoice]);
    }
    if (all.size() < n) die("the rows hold fewer than " + std::to_string(n) + " invoice numbers");
    std::mt19937_64 engine(28);
    for (std::size_t i = 0; i < n; ++i) {
        std::swap(all[i], all[i + engine() % (all.size() - i)]);
    }
    all.resize(n);
    return all;
}

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ---- SQL: SQLite's own table, or our table through the module ------------------------------------

void check(sqlite3* db, int rc, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        die(std::string(what) + ": " + sqlite3_errmsg(db));
    }
}

void exec(sqlite3* db, const char* sql) { check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr), sql); }

// The columns of table item with the collation of our keys for its key fields (NOCASE orders
// these keys, digits, dashes and letters, as ours are ordered), and the two indexes of
// examples/item.schema.
constexpr const char* kCreate =
    "CREATE TABLE item(date TEXT COLLATE NOCASE, invoice TEXT COLLATE NOCASE, model TEXT, "
    "customer TEXT COLLATE NOCASE, price REAL, quantity INTEGER, extension REAL, tax REAL, total REAL);"
    "CREATE INDEX invoice_num ON item(invoice);"
    "CREATE INDEX by_customer ON item(customer, date);";

struct Sql {
    sqlite3* db = nullptr;
    ~Sql() {
        if (db != nullptr) sqlite3_close(db);
    }
};

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

void open_sql(Sql& s, const std::string& side, const std::string& target, const std::string& extension,
              const std::string& schema_path) {
    if (side == "sqlite") {
        check(s.db, sqlite3_open_v2(target.c_str(), &s.db, SQLITE_OPEN_READWRITE, nullptr), "open");
        exec(s.db, "PRAGMA journal_mode=DELETE");
        exec(s.db, "PRAGMA synchronous=FULL");
        return;
    }
    check(s.db, sqlite3_open(":memory:", &s.db), "open");
    if (extension.empty()) die("module: --extension PATH is needed");
    sqlite3_enable_load_extension(s.db, 1);
    char* error = nullptr;
    if (sqlite3_load_extension(s.db, extension.c_str(), nullptr, &error) != SQLITE_OK) {
        die(std::string("cannot load ") + extension + ": " + (error != nullptr ? error : "?"));
    }
    const std::string create = "CREATE VIRTUAL TABLE item USING dosdb(path=" + quoted(target) +
                               (schema_path.empty() ? std::string() : ", schema=" + quoted(schema_path)) + ", writable=1)";
    exec(s.db, create.c_str());
}

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    check(db, sqlite3_prepare_v2(db, sql, -1, &st, nullptr), sql);
    return st;
}

// A row's values as SQLite takes them: text as text, amounts as REAL, the quantity as INTEGER.
struct SqlRow {
    std::string_view text[4];  // date, invoice, model, customer
    double price, extension, tax, total;
    int quantity;
};

std::vector<SqlRow> sql_rows(const Rows& rows, std::size_t n) {
    std::vector<SqlRow> out;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& r = rows.row[i];
        auto num = [](std::string_view v) { return std::strtod(std::string(v).c_str(), nullptr); };
        out.push_back({{r[0], r[1], r[2], r[3]}, num(r[4]), num(r[6]), num(r[7]), num(r[8]),
                       static_cast<int>(std::strtol(std::string(r[5]).c_str(), nullptr, 10))});
    }
    return out;
}

void bind_row(sqlite3_stmt* st, const SqlRow& r) {
    for (int c = 0; c < 4; ++c) {
        sqlite3_bind_text(st, c + 1, r.text[c].data(), static_cast<int>(r.text[c].size()), SQLITE_STATIC);
    }
    sqlite3_bind_double(st, 5, r.price);
    sqlite3_bind_int(st, 6, r.quantity);
    sqlite3_bind_double(st, 7, r.extension);
    sqlite3_bind_double(st, 8, r.tax);
    sqlite3_bind_double(st, 9, r.total);
}

void step_done(sqlite3* db, sqlite3_stmt* st, const char* what) {
    check(db, sqlite3_step(st), what);
    sqlite3_reset(st);
}

void sql_insert(sqlite3* db, const Rows& rows, long each) {
    const std::size_t n = each > 0 ? static_cast<std::size_t>(each) : rows.row.size();
    const std::vector<SqlRow> values = sql_rows(rows, n);
    sqlite3_stmt* insert = prepare(db, "INSERT INTO item VALUES(?,?,?,?,?,?,?,?,?)");
    sqlite3_stmt* begin = prepare(db, "BEGIN");
    sqlite3_stmt* commit = prepare(db, "COMMIT");
    const auto t0 = Clock::now();
    if (each > 0) {
        for (const SqlRow& r : values) {
            step_done(db, begin, "BEGIN");
            bind_row(insert, r);
            step_done(db, insert, "INSERT");
            step_done(db, commit, "COMMIT");
        }
    } else {
        step_done(db, begin, "BEGIN");
        for (const SqlRow& r : values) {
            bind_row(insert, r);
            step_done(db, insert, "INSERT");
        }
        step_done(db, commit, "COMMIT");
    }
    const double s = since(t0);
    sqlite3_finalize(insert);
    sqlite3_finalize(begin);
    sqlite3_finalize(commit);
    std::printf("%.6f %zu\n", s, n);
}

void sql_by_key(sqlite3* db, const std::vector<std::string>& keys, bool update) {
    sqlite3_stmt* st = prepare(db, update ? "UPDATE item SET quantity = 3 WHERE invoice = ?"
                                          : "DELETE FROM item WHERE invoice = ?");
    long rows = 0;
    const auto t0 = Clock::now();
    exec(db, "BEGIN");
    for (const std::string& k : keys) {
        sqlite3_bind_text(st, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
        step_done(db, st, update ? "UPDATE" : "DELETE");
        rows += sqlite3_changes(db);
    }
    exec(db, "COMMIT");
    const double s = since(t0);
    sqlite3_finalize(st);
    std::printf("%.6f %ld\n", s, rows);
}

// ---- The C++ write side ---------------------------------------------------------------------------

struct Ours {
    Table* table = nullptr;
    schema::Schema schema;
    ~Ours() {
        if (table != nullptr) tbl_close(table);
    }
};

void open_ours(Ours& o, const std::string& target, const std::string& schema_path) {
    if (schema_path.empty()) die("writer: --schema FILE is needed");
    if (std::string m = schema::read_schema_file(schema_path, o.schema); !m.empty()) die(m);
    const std::size_t slash = target.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    o.table = tbl_open_host(dir.c_str(), base.c_str());
    if (o.table == nullptr || o.table->index_path == nullptr) die(target + ": cannot open the table");
}

WriteTxn* begin_ours(Ours& o) {
    WriteTxn* txn = wr_begin(o.table, o.schema);
    if (txn == nullptr) die(std::string("wr_begin: ") + wr_problem());
    return txn;
}

void commit_ours(WriteTxn* txn) {
    if (wr_commit(txn) != RES_OK) die(std::string("wr_commit: ") + wr_problem());
}

void writer_insert(Ours& o, const Rows& rows, long each) {
    const std::size_t n = each > 0 ? static_cast<std::size_t>(each) : rows.row.size();
    const auto t0 = Clock::now();
    if (each > 0) {
        for (std::size_t i = 0; i < n; ++i) {
            WriteTxn* txn = begin_ours(o);
            if (wr_insert(txn, rows.row[i], nullptr) != RES_OK) die(std::string("wr_insert: ") + wr_problem());
            commit_ours(txn);
        }
    } else {
        WriteTxn* txn = begin_ours(o);
        for (std::size_t i = 0; i < n; ++i) {
            if (wr_insert(txn, rows.row[i], nullptr) != RES_OK) die(std::string("wr_insert: ") + wr_problem());
        }
        commit_ours(txn);
    }
    const double s = since(t0);
    std::printf("%.6f %zu\n", s, n);
}

// The position of every record of the rows, as a build from them (or an insert of all of them
// into an empty table) placed them: one after another from the first, each its length word and
// its body.
std::unordered_map<std::uint32_t, std::size_t> positions(const Ours& o, const Rows& rows) {
    std::unordered_map<std::uint32_t, std::size_t> at;
    std::uint64_t p = o.table->first_pos;
    for (std::size_t i = 0; i < rows.row.size(); ++i) {
        std::string body;
        for (std::size_t f = 0; f < o.schema.fields.size(); ++f) {
            schema::Value v;
            if (std::string m = schema::parse_value(o.schema.fields[f].type, rows.row[i][f], v); !m.empty()) die(m);
            schema::append_stored(body, o.schema.fields[f].type, v);
        }
        at.emplace(static_cast<std::uint32_t>(p), i);
        p += 2 + body.size();
    }
    return at;
}

void writer_by_key(Ours& o, const Rows& rows, const std::vector<std::string>& keys, bool update) {
    IndexDesc* index = tbl_find_index(o.table, "invoice_num");
    if (index == nullptr) die("no index invoice_num");
    const auto at = positions(o, rows);
    const std::uint8_t tag = static_cast<std::uint8_t>(index->tag);
    long count = 0;
    std::vector<std::uint32_t> found;
    std::vector<std::string_view> values;
    std::vector<std::uint8_t> key;
    const auto t0 = Clock::now();
    WriteTxn* txn = begin_ours(o);
    for (const std::string& k : keys) {
        // The records of the key, through the index, then each changed.
        key.assign(k.size() + 2, 0);
        key[0] = tag;
        const int n = 1 + tbl_key_text(k.data(), k.size(), key.data() + 1);
        found.clear();
        std::int32_t position = 0;
        std::int16_t r = bt_search(index->tree, key.data(), static_cast<std::int16_t>(n), &position);
        while (r == RES_FOUND) {
            found.push_back(static_cast<std::uint32_t>(position));
            if (bt_next(index->tree, &position) != RES_OK) break;
            if (bt_match(index->tree, key.data(), static_cast<std::int16_t>(n)) != BT_MATCH_EQUAL) break;
        }
        index->state = RES_NOT_POSITIONED;
        for (std::uint32_t p : found) {
            if (update) {
                const auto it = at.find(p);
                if (it == at.end()) die("a record at an unknown position " + std::to_string(p));
                values = rows.row[it->second];
                values[kQuantity] = "3";
                if (wr_update(txn, p, values, nullptr) != RES_OK) die(std::string("wr_update: ") + wr_problem());
            } else if (wr_delete(txn, p) != RES_OK) {
                die(std::string("wr_delete: ") + wr_problem());
            }
            ++count;
        }
    }
    commit_ours(txn);
    const double s = since(t0);
    std::printf("%.6f %ld\n", s, count);
}

int usage() {
    std::fprintf(stderr,
                 "usage: bench_write make-sqlite DB\n"
                 "       bench_write insert writer|module|sqlite TARGET CSV [--each N]\n"
                 "       bench_write update|delete writer|module|sqlite TARGET CSV --keys N\n"
                 "       options: --schema FILE (writer), --extension PATH (module)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "make-sqlite") == 0) {
        std::remove(argv[2]);
        Sql s;
        check(s.db, sqlite3_open(argv[2], &s.db), "open");
        exec(s.db, "PRAGMA journal_mode=DELETE");
        exec(s.db, kCreate);
        return 0;
    }
    if (argc < 5) return usage();
    const std::string work = argv[1], side = argv[2], target = argv[3], csv = argv[4];
    long each = 0, keys = 0;
    std::string schema_path, extension;
    for (int i = 5; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        if (a == "--each") {
            each = std::atol(argv[++i]);
        } else if (a == "--keys") {
            keys = std::atol(argv[++i]);
        } else if (a == "--schema") {
            schema_path = argv[++i];
        } else if (a == "--extension") {
            extension = argv[++i];
        } else {
            return usage();
        }
    }
    if ((work != "insert" && work != "update" && work != "delete") ||
        (side != "writer" && side != "module" && side != "sqlite") || (work != "insert" && keys <= 0)) {
        return usage();
    }
    const Rows rows = read_rows(csv);
    if (each > static_cast<long>(rows.row.size())) die("--each passes the rows of " + csv);
    if (side == "writer") {
        Ours o;
        open_ours(o, target, schema_path);
        if (work == "insert") {
            writer_insert(o, rows, each);
        } else {
            writer_by_key(o, rows, draw_keys(rows, static_cast<std::size_t>(keys)), work == "update");
        }
        return 0;
    }
    Sql s;
    open_sql(s, side, target, extension, schema_path);
    if (work == "insert") {
        sql_insert(s.db, rows, each);
    } else {
        sql_by_key(s.db, draw_keys(rows, static_cast<std::size_t>(keys)), work == "update");
    }
    return 0;
}
