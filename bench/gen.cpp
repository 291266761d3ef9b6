// bench_gen: writes the benchmark's rows for table "item" or "account" twice, as a CSV file for
// tbltool build and as an SQLite database with an index on the report's key.
//
//   bench_gen item|account ROWS DIR     writes DIR/item.csv and DIR/item.sqlite (or account.*)
//
// The rows are those of a small business over some years: dates in entry order, invoice lines in
// groups of one to four under one invoice number, checks with their vendors, types and comments,
// field sizes as in examples/. Invoice and check numbers come in random order, and some come
// twice; a few checks carry a void mark in either letter case, so the order of equal keys and the
// case folding of the keys are both exercised. The seed is fixed: the same ROWS give the same
// files. Every record fits the report's record buffer (90 and 118 bytes), so the reports print
// every field whole.
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "bench/sqlite_tables.h"
#include "dos/values.h"

namespace {

struct Model {
    const char* name;
    std::int64_t price_cents;
};
constexpr Model kModels[] = {
    {"TN-LQ", 1875},   {"MS-2B", 3495},    {"MD-2400", 12900}, {"PR-9P", 24900},      {"HD-40M", 41900},
    {"KB-101", 4950},  {"CB-25", 1250},    {"FD-525", 8995},   {"MN-14C", 32900},     {"RB-10", 725},
    {"SW-DOS5", 9900}, {"TX-4410", 18995}, {"SW-WP51", 49500}, {"CPU-386SX", 129900},
};
constexpr const char* kCustomers[] = {
    "Hollis Printing",         "Acme Tool & Die",    "baker hardware",  "Baker Hardware",   "Carson Dental",
    "Granger Farms",           "Evans & Sons",       "Fairview School", "Irwin Law Office", "Dr. M. Patel, DDS",
    "Franklin County Library", "Mid-Ohio Title Co.",
};
constexpr const char* kVendors[] = {
    "Staples",
    "Shell Oil",
    "Kinko's Copies",
    "Radio Shack",
    "Lazarus Dept. Store",
    "Ohio Bell Telephone",
    "Franklin County Treasurer",
    "Consolidated Office Furniture and Supply Company of Central Ohio",
    "Columbus Gas & Electric",
    "Dr. M. Patel, DDS",
    "U.S. Postmaster",
    "Big Bear Grocery",
};
struct Expense {
    const char* type;
    const char* comments[3];
    std::int64_t max_cents;
};
constexpr Expense kExpenses[] = {
    {"OFFICE", {"paper, toner", "phone cord", "binders"}, 40000},
    {"AUTO", {"fuel", "oil change", "tires, 4"}, 30000},
    {"PRINTING", {"flyers", "invoices, 500", "void, misprinted"}, 20000},
    {"CLOTHING", {"work boots", "rain coat", "uniforms"}, 15000},
    {"UTILITIES", {"monthly bill", "late fee incl.", "deposit"}, 50000},
    {"TAXES", {"property tax, 1st half", "property tax, 2nd half", "license"}, 200000},
    {"MEDICAL", {"checkup", "x-rays", "prescription"}, 60000},
    {"POSTAGE", {"stamps", "overnight mail", "box rental"}, 10000},
    {"FOOD", {"staff lunch", "coffee", "holiday party"}, 25000},
};

template <class T, std::size_t N>
constexpr std::size_t count_of(const T (&)[N]) {
    return N;
}

// Deterministic draws: plain modulo of a fixed engine, the same on every standard library.
struct Draw {
    std::mt19937_64 engine{19920303};
    std::uint64_t below(std::uint64_t n) { return engine() % n; }
};

std::string cents_text(std::int64_t cents) {
    char buffer[32];
    const std::int64_t a = cents < 0 ? -cents : cents;
    std::snprintf(buffer, sizeof buffer, "%s%lld.%02lld", cents < 0 ? "-" : "", static_cast<long long>(a / 100),
                  static_cast<long long>(a % 100));
    return buffer;
}

// The date of row `i` of `rows`: ten years, in order.
std::string date_text(std::int64_t i, std::int64_t rows) {
    const std::int64_t day = i * 3600 / (rows > 0 ? rows : 1);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02lld-%02lld", static_cast<long long>(1990 + day / 360),
                  static_cast<long long>(day % 360 / 30 + 1), static_cast<long long>(day % 30 + 1));
    return buffer;
}

double parsed(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// The encoded size of a value: what the record body holds for it, its NUL included.
std::size_t double_size(double v) {
    char buffer[17];
    return std::strlen(val_put_double(v, buffer)) + 1;
}
std::size_t short_size(std::int16_t v) {
    char buffer[5];
    return std::strlen(val_put_short(v, buffer)) + 1;
}

void csv_field(std::FILE* out, const std::string& text, bool last) {
    if (text.find_first_of(",\"\n") == std::string::npos) {
        std::fputs(text.c_str(), out);
    } else {
        std::fputc('"', out);
        for (char c : text) {
            if (c == '"') std::fputc('"', out);
            std::fputc(c, out);
        }
        std::fputc('"', out);
    }
    std::fputc(last ? '\n' : ',', out);
}

struct Sink {
    std::FILE* csv = nullptr;
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
};

Sink open_sink(const std::string& dir, const char* table, const char* header, const char* create, const char* insert) {
    Sink s;
    const std::string csv_path = dir + "/" + table + ".csv";
    const std::string db_path = dir + "/" + table + ".sqlite";
    s.csv = std::fopen(csv_path.c_str(), "w");
    if (s.csv == nullptr) {
        std::perror(csv_path.c_str());
        std::exit(1);
    }
    std::fputs(header, s.csv);
    std::remove(db_path.c_str());
    s.db = bench::sqlite_open(db_path.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    bench::sqlite_check(
        s.db, sqlite3_exec(s.db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr),
        "pragma");
    bench::sqlite_check(s.db, sqlite3_exec(s.db, create, nullptr, nullptr, nullptr), "create");
    bench::sqlite_check(s.db, sqlite3_exec(s.db, "BEGIN", nullptr, nullptr, nullptr), "begin");
    bench::sqlite_check(s.db, sqlite3_prepare_v2(s.db, insert, -1, &s.insert, nullptr), "prepare");
    return s;
}

void close_sink(Sink& s, const char* index) {
    sqlite3_finalize(s.insert);
    bench::sqlite_check(s.db, sqlite3_exec(s.db, "COMMIT", nullptr, nullptr, nullptr), "commit");
    bench::sqlite_check(s.db, sqlite3_exec(s.db, index, nullptr, nullptr, nullptr), "index");
    sqlite3_close(s.db);
    if (std::fclose(s.csv) != 0) {
        std::perror("csv");
        std::exit(1);
    }
}

void bind_text(Sink& s, int column, const std::string& text) {
    sqlite3_bind_text(s.insert, column, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void step(Sink& s) {
    bench::sqlite_check(s.db, sqlite3_step(s.insert), "insert");
    sqlite3_reset(s.insert);
}

void make_items(std::int64_t rows, const std::string& dir) {
    Sink s = open_sink(dir, "item", "DATE,INVOICE,MODEL,CUSTOMER,PRICE,QUANTITY,EXTENSION,TAX,TOTAL\n",
                       "CREATE TABLE item(date TEXT, invoice TEXT, model TEXT, customer TEXT, price REAL, "
                       "quantity INTEGER, extension REAL, tax REAL, total REAL)",
                       "INSERT INTO item VALUES(?,?,?,?,?,?,?,?,?)");
    Draw draw;
    std::int64_t i = 0;
    while (i < rows) {
        // One invoice: its number drawn from a range as large as the table, so that numbers come
        // in random order and some come twice.
        const std::string invoice = std::to_string(10000 + draw.below(static_cast<std::uint64_t>(rows)));
        const char* customer = kCustomers[draw.below(count_of(kCustomers))];
        const std::int64_t lines = 1 + static_cast<std::int64_t>(draw.below(4));
        for (std::int64_t line = 0; line < lines && i < rows; ++line, ++i) {
            const Model& model = kModels[draw.below(count_of(kModels))];
            std::int64_t quantity = draw.below(10) < 7 ? 1 + static_cast<std::int64_t>(draw.below(3))
                                                       : 1 + static_cast<std::int64_t>(draw.below(24));
            if (draw.below(200) == 0) quantity = -quantity;  // a return
            const std::int64_t extension = model.price_cents * quantity;
            const std::int64_t tax_abs = ((extension < 0 ? -extension : extension) * 625 + 5000) / 10000;
            const std::int64_t tax = extension < 0 ? -tax_abs : tax_abs;
            const std::string date = date_text(i, rows);
            const std::string texts[] = {cents_text(model.price_cents), cents_text(extension), cents_text(tax),
                                         cents_text(extension + tax)};
            const std::size_t body = date.size() + 1 + invoice.size() + 1 + std::strlen(model.name) + 1 +
                                     std::strlen(customer) + 1 + short_size(static_cast<std::int16_t>(quantity)) +
                                     double_size(parsed(texts[0])) + double_size(parsed(texts[1])) +
                                     double_size(parsed(texts[2])) + double_size(parsed(texts[3]));
            if (body > 90) customer = "Evans & Sons";  // keeps the record inside the report's buffer

            const std::string qty = std::to_string(quantity);
            csv_field(s.csv, date, false);
            csv_field(s.csv, invoice, false);
            csv_field(s.csv, model.name, false);
            csv_field(s.csv, customer, false);
            csv_field(s.csv, texts[0], false);
            csv_field(s.csv, qty, false);
            csv_field(s.csv, texts[1], false);
            csv_field(s.csv, texts[2], false);
            csv_field(s.csv, texts[3], true);
            bind_text(s, 1, date);
            bind_text(s, 2, invoice);
            bind_text(s, 3, model.name);
            bind_text(s, 4, customer);
            sqlite3_bind_double(s.insert, 5, parsed(texts[0]));
            sqlite3_bind_int(s.insert, 6, static_cast<int>(quantity));
            sqlite3_bind_double(s.insert, 7, parsed(texts[1]));
            sqlite3_bind_double(s.insert, 8, parsed(texts[2]));
            sqlite3_bind_double(s.insert, 9, parsed(texts[3]));
            step(s);
        }
    }
    close_sink(s, "CREATE INDEX invoice_num ON item(invoice COLLATE dosfold)");
}

void make_accounts(std::int64_t rows, const std::string& dir) {
    Sink s = open_sink(dir, "account", "DATE,CHECK,VENDOR,EXPENSE,TYPE,COMMENT\n",
                       "CREATE TABLE account(date TEXT, check_no TEXT, vendor TEXT, expense REAL, type TEXT, "
                       "comment TEXT)",
                       "INSERT INTO account VALUES(?,?,?,?,?,?)");
    Draw draw;
    for (std::int64_t i = 0; i < rows; ++i) {
        std::string check = std::to_string(1000 + draw.below(static_cast<std::uint64_t>(rows)));
        const std::uint64_t mark = draw.below(400);
        if (mark == 0) check = "V" + check;
        if (mark == 1) check = "v" + check;
        const char* vendor = kVendors[draw.below(count_of(kVendors))];
        const Expense& expense = kExpenses[draw.below(count_of(kExpenses))];
        std::int64_t cents = 100 + static_cast<std::int64_t>(draw.below(static_cast<std::uint64_t>(expense.max_cents)));
        const std::uint64_t kind = draw.below(100);
        if (kind == 0) cents = -cents;  // a refund
        if (kind == 1) cents = 0;       // a voided check
        const char* comment = expense.comments[draw.below(3)];
        const std::string date = date_text(i, rows);
        const std::string amount = cents_text(cents);
        const std::size_t body = date.size() + 1 + check.size() + 1 + std::strlen(vendor) + 1 +
                                 double_size(parsed(amount)) + std::strlen(expense.type) + 1 + std::strlen(comment) + 1;
        if (body > 118) vendor = "Staples";  // keeps the record inside the report's buffer

        csv_field(s.csv, date, false);
        csv_field(s.csv, check, false);
        csv_field(s.csv, vendor, false);
        csv_field(s.csv, amount, false);
        csv_field(s.csv, expense.type, false);
        csv_field(s.csv, comment, true);
        bind_text(s, 1, date);
        bind_text(s, 2, check);
        bind_text(s, 3, vendor);
        sqlite3_bind_double(s.insert, 4, parsed(amount));
        bind_text(s, 5, expense.type);
        bind_text(s, 6, comment);
        step(s);
    }
    close_sink(s, "CREATE INDEX master ON account(check_no COLLATE dosfold)");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_gen item|account ROWS DIR\n");
        return 2;
    }
    const std::string table = argv[1];
    const std::int64_t rows = std::strtoll(argv[2], nullptr, 10);
    if (rows < 0 || (table != "item" && table != "account")) {
        std::fprintf(stderr, "usage: bench_gen item|account ROWS DIR\n");
        return 2;
    }
    if (table == "item") {
        make_items(rows, argv[3]);
    } else {
        make_accounts(rows, argv[3]);
    }
    return 0;
}
