// End-to-end tests of the two reports: salesjnl, run in a folder holding table "item", and
// checkreg, run in a folder holding table "account". What a report prints is compared with the
// text the test writes out itself. One table of the two reports drives what they have in common;
// what only one of them does has tests of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "report_fixture.h"

namespace {

using namespace report_fixture;
using testing_support::edited;

// ---- The sales journal: table "item", printed in the order of index invoice_num ----------------

namespace sales {

enum Field { kDate, kInvoice, kModel, kCustomer, kPrice, kQuantity, kExtension, kTax, kTotalSale };

const std::string kTitle = stars(29) + "SALES JOURNAL" + stars(23) + "\n\n";
const std::string kPageTitle = "\f" + stars(28) + "SALES JOURNAL" + stars(38) + "\n\n";

// The journal's text of one record.
std::string block(std::size_t ordinal, const Row& row) {
    return "RECORD NUMBER  " + std::to_string(record_number(ordinal)) + " \t\tDATE: " + row[kDate] +
           "\nINVOICE NUMBER: " + row[kInvoice] + "\t\tMODEL NUMBER: " + row[kModel] + "\nCUSTOMER: " + row[kCustomer] +
           "\t\t\tPRICE: " + money(number(row[kPrice])) + "\nQUANTITY: " + row[kQuantity] +
           "\t\t\tEXTENSION: " + money(number(row[kExtension])) + "\nTAX: " + money(number(row[kTax])) +
           "\nTOTAL SALE: " + money(number(row[kTotalSale]));
}

// What follows record `ordinal` (from 1) in the journal.
std::string after(std::size_t ordinal) {
    if (ordinal == 1) return "\n" + stars(76) + "\n";
    std::string text = "\n" + stars(69) + "\n\n" + "\n" + stars(76) + "\n";
    std::int16_t next = record_number(ordinal + 1);
    if (next != 0 && next % 6 == 0) text += kPageTitle;
    return text;
}

std::string totals(double extension, double tax, double sales) {
    return stars(76) + "\n" + "TOTAL EXTENSION:  " + money(extension) + "\tTOTAL TAX:  " + money(tax) +
           "\tTOTAL SALES:  " + money(sales);
}

// The journal of rows already in invoice number order.
std::string journal(const std::vector<Row>& rows) {
    if (rows.empty()) return "";
    std::string text = kTitle;
    double extension = 0, tax = 0, sales = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        text += block(i + 1, rows[i]) + after(i + 1);
        extension = i == 0 ? number(rows[i][kExtension]) : extension + number(rows[i][kExtension]);
        tax = i == 0 ? number(rows[i][kTax]) : tax + number(rows[i][kTax]);
        sales = i == 0 ? number(rows[i][kTotalSale]) : sales + number(rows[i][kTotalSale]);
    }
    return text + totals(extension, tax, sales);
}

Row item(int n) {
    std::string number_text = std::to_string(n);
    std::string invoice = "INV" + std::string(4 - std::min<std::size_t>(4, number_text.size()), '0') + number_text;
    return {"1991-03-" + std::to_string(10 + n % 20),
            invoice,
            "MX-" + std::to_string(100 + (n * 7) % 50),
            "Customer " + std::to_string(n),
            // One price holds two zero bytes among its 8: stored as an escape and 6 bytes, 8 in all.
            n == 7 ? "4803839316201745" : std::to_string(n) + ".25",
            std::to_string(n % 5 + 1),
            std::to_string((n % 5 + 1) * n) + ".50",
            "0." + std::to_string(10 + n),
            std::to_string((n % 5 + 1) * n + 1) + ".60"};
}

Row long_item(int n) {
    char invoice[16];
    std::snprintf(invoice, sizeof invoice, "N%06d", n);
    return {"1992-01-02", invoice, "M", "C" + std::to_string(n), "1.25", "2", "2.5", "0.25", "2.75"};
}

}  // namespace sales

// ---- The check register: table "account", printed in the order of index master ----------------

namespace checks {

enum Field { kDate, kCheck, kVendor, kExpense, kType, kComment };

const std::string kTitle = stars(28) + "CHECK REGISTER" + stars(34) + "\n\n";
const std::string kPageTitle = "\f" + stars(28) + "CHECK REGISTER" + stars(38) + "\n\n";

std::string right_aligned(const std::string& text) {
    return text.size() < 44 ? std::string(44 - text.size(), ' ') + text : text;
}

// The register's text of one record.
std::string block(std::size_t ordinal, const Row& row) {
    return "RECORD NUMBER  " + std::to_string(record_number(ordinal)) + "\tDATE PURCHASED: " + row[kDate] +
           "\nCHECK NUMBER: " + row[kCheck] + "\tVENDOR: " + right_aligned(row[kVendor]) +
           "\nEXPENSE: " + money(number(row[kExpense])) + "\t\tEXPENSE TYPE: " + row[kType] +
           "\nCOMMENT: " + row[kComment];
}

// What follows record `ordinal` (from 1) in the register.
std::string after(std::size_t ordinal) {
    std::string text = "\n" + stars(76) + "\n";
    std::int16_t next = record_number(ordinal + 1);
    if (ordinal > 1 && next != 0 && next % 11 == 0) text += kPageTitle;
    return text;
}

std::string total(double expense) { return stars(76) + "\n" + "TOTAL:  " + money(expense); }

// The register of rows already in check number order.
std::string check_register(const std::vector<Row>& rows) {
    std::string text = rows.empty() ? "" : kTitle;
    double expense = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        text += block(i + 1, rows[i]) + after(i + 1);
        expense = i == 0 ? number(rows[i][kExpense]) : expense + number(rows[i][kExpense]);
    }
    return text + total(expense);
}

Row account(int n) {
    char check[16];
    std::snprintf(check, sizeof check, "%05d", 1000 + n);
    return {"1991-04-" + std::to_string(10 + n % 20),
            check,
            "Vendor " + std::to_string(n),
            std::to_string(n * 3) + ".75",
            n % 2 == 0 ? "OFFICE" : "TRAVEL",
            "comment " + std::to_string(n)};
}

Row long_account(int n) {
    char check[16];
    std::snprintf(check, sizeof check, "%06d", n);
    return {"1992-01-02", check, "V", "2.5", "E", "C"};
}

}  // namespace checks

// ---- The table of the two reports -------------------------------------------------------------

// A record too long for the report's buffer: the whole of `whole` is printed; `cut` is cut inside
// field `cut_field`, of which `kept` bytes are printed, and the fields behind print as if absent.
struct LongRecord {
    Row whole;
    Row cut;
    std::size_t cut_field;
    std::size_t kept;
};

struct Report {
    const char* program;
    const char* table;  // its data file is TABLE.DB
    const char* index;  // the index the report prints in the order of
    std::uint8_t tag;   // that index's tag in `schema`
    std::string schema;
    std::size_t key_field;  // the field that index sorts by
    int page_records;       // records per printed page
    Row (*row)(int n);      // record n of a small table; they sort in the order of n
    std::string (*block)(std::size_t ordinal, const Row& row);
    std::string (*after)(std::size_t ordinal);
    std::string (*text)(const std::vector<Row>& rows);  // the report of rows in index order
    Row absent;                                         // how each field prints when a record lacks it
    std::string empty_text;                             // the report of an empty table

    // One record built with tbltool and the report as written out by hand.
    Row one_row;
    std::string one_text;

    // Records given out of order, and texts that stand around the page breaks of their report.
    std::vector<int> shuffled;
    std::vector<std::string> page_marks;

    LongRecord long_record;
    int fields_kept;                 // fields of the table that lacks the later ones
    std::string other_index;         // an index name that is not the report's
    std::string too_many_fields;     // the message for two fields more than the schema's
    std::string earlier_report;      // what a printer file holds before the report is added to it

    // The long table: the record number wraps past 32767.
    Row (*long_row)(int n);
    std::size_t window_first, window_last;    // records whose text is compared whole
    std::vector<std::string> window_marks;    // texts in that window
    std::vector<std::string> long_marks;      // texts anywhere in the report
    std::string long_closing;                 // the text after the last record
    std::string (*record_start)(std::int16_t number);

    std::string data_file() const {
        std::string name = table;
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return name + ".DB";
    }
    std::string index_file() const { return data_file().substr(0, data_file().size() - 3) + ".IDX"; }
    // "of table item (C:\ITEM.DB)", as the reports name their table.
    std::string of_table() const { return std::string("of table ") + table + " (C:\\" + data_file() + ")"; }
    std::vector<Row> rows(int first, int last) const {
        std::vector<Row> out;
        for (int n = first; n <= last; ++n) out.push_back(row(n));
        return out;
    }
    std::vector<Row> in_order(std::vector<Row> rows) const {
        std::stable_sort(rows.begin(), rows.end(),
                         [this](const Row& a, const Row& b) { return a[key_field] < b[key_field]; });
        return rows;
    }
    // A record as the report reads it when it holds only its first fields: the others absent.
    Row filled(Row record) const {
        for (std::size_t i = record.size(); i < absent.size(); ++i) record.push_back(absent[i]);
        return record;
    }
};

const Report& sales_journal() {
    static const Report report = [] {
        Report r{};
        r.program = "salesjnl";
        r.table = "item";
        r.index = "invoice_num";
        r.tag = 2;
        r.schema = item_schema_index_in_middle();
        r.key_field = sales::kInvoice;
        r.page_records = 6;
        r.row = sales::item;
        r.block = sales::block;
        r.after = sales::after;
        r.text = sales::journal;
        r.absent = {"", "", "", "", "0", "0", "0", "0", "0"};
        r.empty_text = "";
        r.one_row = {"1991-03-04", "INV0042", "MX-7", "Smith, \"Bob\"", "19.95", "3", "59.85", "4.19", "64.04"};
        r.one_text =
            "*****************************SALES JOURNAL***********************\n\n"
            "RECORD NUMBER  1 \t\tDATE: 1991-03-04\n"
            "INVOICE NUMBER: INV0042\t\tMODEL NUMBER: MX-7\n"
            "CUSTOMER: Smith, \"Bob\"\t\t\tPRICE: 19.95\n"
            "QUANTITY: 3\t\t\tEXTENSION: 59.85\n"
            "TAX: 4.19\n"
            "TOTAL SALE: 64.04\n"
            "****************************************************************************\n"
            "****************************************************************************\n"
            "TOTAL EXTENSION:  59.85\tTOTAL TAX:  4.19\tTOTAL SALES:  64.04";
        // The titles stand after records 5 and 11 and nowhere else.
        r.shuffled = {7, 3, 12, 1, 9, 5, 11, 2, 8, 4, 10, 6};
        r.page_marks = {"\n\n\n" + stars(76) + "\n" + sales::kPageTitle + "RECORD NUMBER  6 ",
                        sales::kPageTitle + "RECORD NUMBER  12 "};
        // Text fields take 11 + 8 + 4 bytes with their NULs; 12.5, 1, 12.5, 1.0 and 13.5 encode in
        // 5, 4, 5, 5 and 5 bytes: 24. A customer of 42 characters makes a body of exactly 90 bytes,
        // which fits the buffer whole; a longer one is cut to its first 89 bytes.
        r.long_record = {{"1991-03-04", "INV0001", "M-1", std::string(42, 'W'), "12.5", "1", "12.5", "1", "13.5"},
                         {"1991-03-04", "INV0002", "M-2", std::string(70, 'C'), "12.5", "1", "12.5", "1", "13.5"},
                         sales::kCustomer,
                         89 - 23};
        r.fields_kept = 3;
        r.other_index = "invoice";
        r.too_many_fields =
            "salesjnl: cannot print 11 fields of table item (C:\\ITEM.DB): the report holds at most 10 fields\n";
        r.earlier_report = "EARLIER REPORT\f";
        r.long_row = sales::long_item;
        // 32766 gets a title before it, 32767 is followed by -32768, and the next title stands
        // before -32766, the 32770th record.
        r.window_first = 32760;
        r.window_last = 32780;
        r.window_marks = {sales::kPageTitle + "RECORD NUMBER  32766 ", "RECORD NUMBER  32767 ",
                          sales::kPageTitle + "RECORD NUMBER  -32766 "};
        r.long_marks = {"RECORD NUMBER  -32536 "};  // the 33000th record
        r.long_closing = sales::totals(82500, 8250, 90750);
        r.record_start = [](std::int16_t n) { return "RECORD NUMBER  " + std::to_string(n) + " "; };
        return r;
    }();
    return report;
}

const Report& check_register() {
    static const Report report = [] {
        Report r{};
        r.program = "checkreg";
        r.table = "account";
        r.index = "master";
        r.tag = 2;
        r.schema = account_schema_index_in_middle();
        r.key_field = checks::kCheck;
        r.page_records = 11;
        r.row = checks::account;
        r.block = checks::block;
        r.after = checks::after;
        r.text = checks::check_register;
        r.absent = {"", "", "", "0", "", ""};
        // The closing line and a zero total.
        r.empty_text =
            "****************************************************************************\n"
            "TOTAL:  0.00";
        r.one_row = {"1991-04-01", "1001", "Acme Paper, Inc.", "125.5", "OFFICE", "toner \"and\" paper"};
        r.one_text =
            "****************************CHECK REGISTER**********************************\n\n"
            "RECORD NUMBER  1\tDATE PURCHASED: 1991-04-01\n"
            "CHECK NUMBER: 1001\tVENDOR:                             Acme Paper, Inc.\n"
            "EXPENSE: 125.50\t\tEXPENSE TYPE: OFFICE\n"
            "COMMENT: toner \"and\" paper\n"
            "****************************************************************************\n"
            "****************************************************************************\n"
            "TOTAL:  125.50";
        for (int n = 22; n >= 1; n -= 2) r.shuffled.push_back(n);
        for (int n = 1; n <= 21; n += 2) r.shuffled.push_back(n);
        r.page_marks = {"COMMENT: comment 10\n" + stars(76) + "\n" + checks::kPageTitle + "RECORD NUMBER  11\t",
                        "COMMENT: comment 21\n" + stars(76) + "\n" + checks::kPageTitle + "RECORD NUMBER  22\t",
                        "COMMENT: comment 22\n" + stars(76) + "\n" + stars(76) + "\nTOTAL:  "};
        // Date, check number, type and comment take 11 + 6 + 2 + 2 bytes with their NULs, 12.5
        // encodes in 5: a vendor of 91 characters makes a body of exactly 118 bytes, which fits the
        // buffer whole; a longer one is cut to its first 117 bytes.
        r.long_record = {{"1991-04-01", "C0001", std::string(91, 'W'), "12.5", "T", "K"},
                         {"1991-04-01", "C0002", std::string(120, 'V'), "12.5", "T", "K"},
                         checks::kVendor,
                         117 - 17};
        r.fields_kept = 2;
        r.other_index = "Mastery";
        r.too_many_fields =
            "checkreg: cannot print 8 fields of table account (C:\\ACCOUNT.DB): the report holds at most 7 fields\n";
        r.earlier_report = "EARLIER REPORT\n";
        r.long_row = checks::long_account;
        // A title before 32758, 32767 followed by -32768, and the next title before -32758, the
        // 32778th record.
        r.window_first = 32750;
        r.window_last = 32790;
        r.window_marks = {checks::kPageTitle + "RECORD NUMBER  32758\t", "RECORD NUMBER  32767\t",
                          stars(76) + "\nRECORD NUMBER  -32768\t", checks::kPageTitle + "RECORD NUMBER  -32758\t"};
        r.long_marks = {"RECORD NUMBER  -32536\t"};  // the 33000th record
        r.long_closing = checks::total(82500);
        r.record_start = [](std::int16_t n) { return "RECORD NUMBER  " + std::to_string(n) + "\t"; };
        return r;
    }();
    return report;
}

const Report& report_named(const std::string& program) {
    return program == "salesjnl" ? sales_journal() : check_register();
}

std::string param_name(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

// A folder for one report's table, and the report run there as a user would.
class ReportRun {
protected:
    virtual ~ReportRun() = default;
    virtual const Report& rep() const = 0;

    void build(const std::vector<Row>& rows) { build_table(dir.path(), rep().table, rep().schema, rows); }
    void remove_table() {
        fs::remove(dir / rep().data_file());
        fs::remove(dir / rep().index_file());
    }
    // Runs the report; checks the status 1 and that the table's files are as before.
    RunResult report(const std::vector<std::string>& settings = {}) {
        Snapshot before = snapshot(dir.path());
        RunResult r = run_report(rep().program, dir.path(), settings);
        EXPECT_TRUE(r.exited) << r;
        EXPECT_EQ(r.status, 1) << r;
        EXPECT_TRUE(snapshot(dir.path()) == before) << "the table's files changed";
        return r;
    }
    std::string prefix() const { return std::string(rep().program) + ": "; }

    testing_support::ScratchDir dir;
};

class Reports : public ::testing::TestWithParam<std::string>, protected ReportRun {
protected:
    const Report& rep() const override { return report_named(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Each, Reports, ::testing::Values("salesjnl", "checkreg"), param_name);

TEST_P(Reports, EmptyTable) {
    build({});
    RunResult r = report();
    EXPECT_EQ(r.out, rep().empty_text);
    EXPECT_EQ(r.out, rep().text({}));
    EXPECT_EQ(r.err, "");
}

TEST_P(Reports, OneRecordBuiltWithTbltool) {
    build_table_with_tbltool(dir.path(), rep().table, rep().schema, testing_support::schema_field_names(rep().schema),
                             {rep().one_row});
    RunResult r = report();
    EXPECT_EQ(r.out, rep().one_text);
    EXPECT_EQ(r.err, "");
}

TEST_P(Reports, TwoPagesOfRecordsInIndexOrderBreakBeforeTheirTitles) {
    std::vector<Row> rows;
    for (int n : rep().shuffled) rows.push_back(rep().row(n));
    build(rows);
    RunResult r = report();
    EXPECT_EQ(r.out, rep().text(rep().in_order(rows)));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\f'), 2);
    for (const std::string& mark : rep().page_marks) EXPECT_NE(r.out.find(mark), std::string::npos) << mark;
    EXPECT_NE(r.out.back(), '\n');
}

// A record body that fits the report's buffer is printed whole; a longer one is cut, and the
// fields behind the cut print as empty text and zeros.
TEST_P(Reports, RecordsAreReadIntoABufferOfTheReportsSize) {
    const LongRecord& c = rep().long_record;
    build({c.whole, c.cut});
    RunResult r = report();
    Row as_read(c.cut.begin(), c.cut.begin() + static_cast<std::ptrdiff_t>(c.cut_field) + 1);
    ASSERT_LT(c.kept, as_read.back().size());
    as_read.back().resize(c.kept);
    EXPECT_EQ(r.out, rep().text({c.whole, rep().filled(as_read)}));
    EXPECT_EQ(r.err, "");
}

TEST_P(Reports, FieldsATableLacksPrintAsEmptyTextAndZeros) {
    std::vector<Row> rows = rep().rows(1, 2);
    for (Row& row : rows) row.resize(static_cast<std::size_t>(rep().fields_kept));
    build_table(dir.path(), rep().table, schema_with_only(rep().schema, rep().index, rep().fields_kept), rows);
    RunResult r = report();
    EXPECT_EQ(r.out, rep().text({rep().filled(rows[0]), rep().filled(rows[1])}));
    EXPECT_EQ(r.err, "");
}

// Reports that cannot run: nothing on the printer, one line on standard error, status 1, and the
// table's files as they were.
struct RefusedCase {
    std::string label;
    std::string schema;
    int extra_fields;  // fields the schema has behind the report's usual ones
    std::function<void(const fs::path&)> damage;
    std::string message;
};

// Flips bits of byte `at` of a file.
void flip(const fs::path& file, std::streamoff at, char bits) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(at);
    char byte = 0;
    f.read(&byte, 1);
    f.seekp(at);
    byte = static_cast<char>(byte ^ bits);
    f.write(&byte, 1);
}

std::vector<RefusedCase> refused_cases(const Report& rep) {
    const std::string p = std::string(rep.program) + ": ";
    const std::string db = rep.data_file();
    const std::string idx = rep.index_file();
    const std::string no_index = p + "cannot find index " + rep.index + " " + rep.of_table() + ": ";
    // Files that are there but cannot be read as a table get the command that looks at them.
    std::string name = rep.table;
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string check_it = " (run tbltool check " + name + ")\n";
    const std::string short_header = p + "cannot open table " + rep.table + " (C:\\" + db +
                                     "): a seek, read or close of the data file failed, or its header is short" +
                                     check_it;
    const std::string damaged = no_index + "C:\\" + idx +
                                " cannot be read as an index file: page 0 fails its check word, or is too small "
                                "for the header (while reading the header page)" +
                                check_it;
    const std::string two_more = rep.schema + "field EXTRA_ONE text\nfield EXTRA_TWO text\n";
    const std::string other_index = edited(rep.schema + "field EXTRA_ONE text\n", std::string("index ") + rep.index + " ",
                                           "index " + rep.other_index + " ");
    return {
        {"missing data file", rep.schema, 0, [db](const fs::path& d) { fs::remove(d / db); },
         p + "cannot open table " + rep.table + " (C:\\" + db + "): the data file cannot be opened: DIR/" + db +
             ": No such file or directory\n" + p +
             "looked for " + db + " in DIR (the current folder): the report reads its table in the current " +
             "folder, or in the folder DOSDB_DRIVE_C names\n"},
        {"data file header of 1 byte", rep.schema, 0, [db](const fs::path& d) { fs::resize_file(d / db, 1); },
         short_header},
        {"data file header of 3 bytes", rep.schema, 0, [db](const fs::path& d) { fs::resize_file(d / db, 3); },
         short_header},
        {"missing index file", rep.schema, 0, [idx](const fs::path& d) { fs::remove(d / idx); },
         no_index + "C:\\" + idx + " does not exist" + check_it},
        {"index file with a damaged check word", rep.schema, 0, [idx](const fs::path& d) { flip(d / idx, 24, 0x01); },
         damaged},
        {"index file with a damaged root", rep.schema, 0, [idx](const fs::path& d) { flip(d / idx, 2, 0x40); },
         damaged},
        {"no index of that name", other_index, 1, [](const fs::path&) {}, no_index + "the table has no index of that name\n"},
        {"more fields than the report holds", two_more, 2, [](const fs::path&) {}, rep.too_many_fields},
    };
}

TEST_P(Reports, RefuseToRunWithoutTheirTableOrIndex) {
    for (const RefusedCase& c : refused_cases(rep())) {
        SCOPED_TRACE(c.label);
        testing_support::ScratchDir case_dir;
        std::vector<Row> rows = rep().rows(1, 2);
        for (Row& row : rows) row.insert(row.end(), static_cast<std::size_t>(c.extra_fields), "x");
        build_table(case_dir.path(), rep().table, c.schema, rows);
        c.damage(case_dir.path());
        Snapshot before = snapshot(case_dir.path());
        RunResult r = run_report(rep().program, case_dir.path());
        EXPECT_TRUE(r.exited) << r;
        EXPECT_EQ(r.status, 1) << r;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, with_dir(c.message, case_dir.path()));
        EXPECT_TRUE(snapshot(case_dir.path()) == before) << "the table's files changed";
    }
}

// The data file cut inside the last record's length word, or inside its body.
TEST_P(Reports, ARecordThatCannotBeReadEndsTheWalkWithTheTotalsSoFar) {
    for (std::uint32_t into : {1u, 4u}) {
        SCOPED_TRACE(into);
        remove_table();
        std::vector<Row> rows = rep().rows(1, 3);
        build(rows);
        std::vector<std::uint32_t> positions = record_positions(dir.read(rep().data_file()));
        ASSERT_EQ(positions.size(), 3u);
        fs::resize_file(dir / rep().data_file(), positions[2] + into);
        RunResult r = report();
        EXPECT_EQ(r.out, rep().text({rows[0], rows[1]}));
        EXPECT_EQ(r.err, prefix() + "stopped at record 3 " + rep().of_table() +
                             ": a seek, read or close of the data file failed, or its header is short\n");
    }
}

// The data file cut inside the first record's length word, or right behind it.
TEST_P(Reports, AFirstRecordThatCannotBeReadPrintsWhatAnEmptyTableDoes) {
    for (std::uint32_t into : {1u, 2u}) {
        SCOPED_TRACE(into);
        remove_table();
        build({rep().row(1)});
        std::vector<std::uint32_t> positions = record_positions(dir.read(rep().data_file()));
        ASSERT_EQ(positions.size(), 1u);
        fs::resize_file(dir / rep().data_file(), positions[0] + into);
        RunResult r = report();
        EXPECT_EQ(r.out, rep().empty_text);
        EXPECT_EQ(r.err, prefix() + "cannot read record 1 " + rep().of_table() +
                             ": a seek, read or close of the data file failed, or its header is short\n");
    }
}

// A key that names a record whose length word was damaged: a length of 0 (no record there) and a
// negative one (a deleted record) both end the walk there, with the totals so far.
TEST_P(Reports, AKeyNamingALengthWordOfZeroOrANegativeOneEndsTheWalk) {
    std::vector<Row> rows = rep().rows(1, 3);
    build(rows);
    std::vector<std::uint8_t> data = dir.read(rep().data_file());
    std::vector<std::uint32_t> positions = record_positions(data);
    ASSERT_EQ(positions.size(), 3u);
    const std::int16_t body = length_word(data, positions[1]);
    const std::pair<std::int16_t, std::string> cases[] = {
        {0, "the index names a position that holds no record"},
        {static_cast<std::int16_t>(-body), "the index names a deleted record"},
    };
    for (const auto& [length, reason] : cases) {
        SCOPED_TRACE(length);
        set_length_word(dir / rep().data_file(), positions[1], length);
        RunResult r = report();
        EXPECT_EQ(r.out, rep().text({rows[0]}));
        EXPECT_EQ(r.err, prefix() + "stopped at record 2 " + rep().of_table() + ": " + reason + "\n");
    }
}

// The index engine failing under the report: a search that fails is served as a table without
// records; a walk that fails ends there, and the report closes with the totals so far.
TEST_P(Reports, AnIndexWhoseSearchFailsPrintsWhatAnEmptyTableDoes) {
    build(rep().rows(1, 2));
    point_root_past_end(dir / rep().index_file());
    RunResult r = report();
    EXPECT_EQ(r.out, rep().empty_text);
    EXPECT_EQ(r.err, prefix() + "cannot read the first record " + rep().of_table() +
                         ": the index engine failed: a page could not be read, or names no page of a sound tree "
                         "(while descending from the root; the page pool: an open, read, write or close of the "
                         "file failed, or the page lies beyond its end)\n");
}

TEST_P(Reports, AnIndexThatFailsMidWalkEndsTheWalkWithTheTotalsSoFar) {
    std::vector<Row> rows = rep().rows(1, 2 * rep().page_records);
    tablebuild::BuildOptions small_pages;
    small_pages.page_size = 128;
    build_table(dir.path(), rep().table, rep().schema, rows, small_pages);
    std::size_t printed = break_leaf_chain(dir / rep().index_file(), rep().tag);
    ASSERT_GT(printed, 0u);
    ASSERT_LT(printed, rows.size());
    RunResult r = report();
    EXPECT_EQ(r.out, rep().text(std::vector<Row>(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(printed))));
    EXPECT_EQ(r.err, prefix() + "stopped at record " + std::to_string(printed + 1) + " " + rep().of_table() +
                         ": the index engine failed: a page could not be read, or names no page of a sound tree "
                         "(while reading the record position at the cursor; the page pool: an open, read, write "
                         "or close of the file failed, or the page lies beyond its end)\n");
}

// ---- The printer ----------------------------------------------------------------------------------

TEST_P(Reports, PrinterFileIsAppendedTo) {
    const std::vector<Row> rows = rep().rows(1, 2);
    build(rows);
    testing_support::ScratchDir spool;
    fs::path prn = spool / "printer.txt";
    write_text(prn, rep().earlier_report);
    RunResult r = report({"DOSDB_PRN=" + prn.string()});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    const std::string one = rep().text(rows);
    EXPECT_EQ(read_text(prn), rep().earlier_report + one);
    r = report({"DOSDB_PRN=" + prn.string()});
    EXPECT_EQ(read_text(prn), rep().earlier_report + one + one);
}

// A page of records and the title of the next: on standard output and in a printer file.
TEST_P(Reports, PrinterLineEndsCanBeCarriageReturnAndLineFeed) {
    const std::vector<Row> rows = rep().rows(1, rep().page_records);
    build(rows);
    std::string expected;
    for (char c : rep().text(rows)) {
        if (c == '\n') expected += '\r';
        expected += c;
    }
    RunResult r = report({"DOSDB_PRN_CRLF=1"});
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");

    testing_support::ScratchDir spool;
    fs::path prn = spool / "printer.txt";
    r = report({"DOSDB_PRN=" + prn.string(), "DOSDB_PRN_CRLF=1"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_text(prn), expected);
    EXPECT_EQ(r.err, "");
}

TEST_P(Reports, PrinterThatCannotBeOpenedStopsTheReport) {
    build({rep().row(1)});
    testing_support::ScratchDir spool;
    const std::string file = (spool / "no-such-folder" / "printer.txt").string();
    RunResult r = report({"DOSDB_PRN=" + file});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, prefix() + "cannot print table " + rep().table + ": the printer device prn cannot be opened: " +
                         file + ": No such file or directory\n");
}

// ---- A long table: the record number wraps past 32767 ---------------------------------------------

constexpr int kLongRows = 33000;

// One long table per report, built once for all the tests of the suite.
class LongReports : public ::testing::TestWithParam<std::string> {
protected:
    const Report& rep() const { return report_named(GetParam()); }
    void SetUp() override {
        std::unique_ptr<testing_support::ScratchDir>& dir = dirs_[GetParam()];
        if (dir == nullptr) {
            dir = std::make_unique<testing_support::ScratchDir>();
            std::vector<Row> rows;
            for (int n = kLongRows; n >= 1; --n) rows.push_back(rep().long_row(n));
            build_table(dir->path(), rep().table, rep().schema, rows);
        }
        path = dir->path();
    }
    static void TearDownTestSuite() { dirs_.clear(); }

    fs::path path;
    static std::map<std::string, std::unique_ptr<testing_support::ScratchDir>> dirs_;
};

std::map<std::string, std::unique_ptr<testing_support::ScratchDir>> LongReports::dirs_;

INSTANTIATE_TEST_SUITE_P(Each, LongReports, ::testing::Values("salesjnl", "checkreg"), param_name);

TEST_P(LongReports, RecordNumberWrapsAsASigned16BitNumber) {
    Snapshot before = snapshot(path);
    RunResult r = run_report(rep().program, path);
    EXPECT_TRUE(r.exited) << r;
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(snapshot(path) == before) << "the table's files changed";

    std::string window;
    for (std::size_t k = rep().window_first; k <= rep().window_last; ++k) {
        window += rep().block(k, rep().long_row(static_cast<int>(k))) + rep().after(k);
    }
    for (const std::string& mark : rep().window_marks) EXPECT_NE(window.find(mark), std::string::npos) << mark;
    std::size_t at = r.out.find(rep().record_start(record_number(rep().window_first)));
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(r.out.substr(at, window.size()), window);

    std::string last = rep().block(kLongRows, rep().long_row(kLongRows)) + rep().after(kLongRows) + rep().long_closing;
    ASSERT_GE(r.out.size(), last.size());
    EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);
    for (const std::string& mark : rep().long_marks) EXPECT_NE(r.out.find(mark), std::string::npos) << mark;

    std::size_t titles = 0;
    for (std::size_t k = 2; k <= kLongRows; ++k) {
        std::int16_t next = record_number(k + 1);
        if (next != 0 && next % rep().page_records == 0) ++titles;
    }
    EXPECT_EQ(static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\f')), titles);
}

TEST_P(LongReports, ClosedPipeEndsTheReportNormally) {
    Snapshot before = snapshot(path);
    RunResult r = run_report_into_closed_pipe(rep().program, path, 10);
    EXPECT_FALSE(r.hung);
    EXPECT_TRUE(r.exited) << r;
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.out, stars(10));
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(snapshot(path) == before) << "the table's files changed";
}

// ---- What only the sales journal does ---------------------------------------------------------------

class SalesJournal : public ::testing::Test, protected ReportRun {
protected:
    const Report& rep() const override { return sales_journal(); }
};

TEST_F(SalesJournal, TwoRecordsInInvoiceOrderWithTheLaterEnding) {
    build({sales::item(2), sales::item(1)});
    RunResult r = report();
    EXPECT_EQ(r.out, sales::kTitle + sales::block(1, sales::item(1)) + "\n" + stars(76) + "\n" +
                         sales::block(2, sales::item(2)) + "\n" + stars(69) + "\n\n\n" + stars(76) + "\n" + stars(76) +
                         "\n" + "TOTAL EXTENSION:  9.00\tTOTAL TAX:  0.23\tTOTAL SALES:  11.20");
    EXPECT_EQ(r.err, "");
}

TEST_F(SalesJournal, NumbersAreDecodedFromTheirFields) {
    // The totals are set from the first record, not added to zero: a -0 stays -0.
    Row row = {"d", "INV1", "m", "c", "-2.005", "-32768", "-0", "1000000", "0.125"};
    build({row});
    RunResult r = report();
    EXPECT_NE(r.out.find("PRICE: " + money(-2.005) +
                         "\nQUANTITY: -32768\t\t\tEXTENSION: -0.00\nTAX: 1000000.00\n"
                         "TOTAL SALE: " +
                         money(0.125) + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("TOTAL EXTENSION:  -0.00\tTOTAL TAX:  1000000.00\tTOTAL SALES:  0.12"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "");
}

// ---- What only the check register does --------------------------------------------------------------

class CheckRegister : public ::testing::Test, protected ReportRun {
protected:
    const Report& rep() const override { return check_register(); }
};

TEST_F(CheckRegister, VendorIsRightAlignedInFortyFourCharacters) {
    const std::string forty_four(44, 'V');
    std::vector<Row> rows = {
        {"d", "1", "ACME", "1", "t", "c"},
        {"d", "2", forty_four, "2", "t", "c"},
        {"d", "3", forty_four + "-LONGER", "-3.5", "t", "c"},
        {"d", "4", "", "0", "t", "c"},
    };
    build(rows);
    RunResult r = report();
    EXPECT_NE(r.out.find("\tVENDOR: " + std::string(40, ' ') + "ACME\n"), std::string::npos);
    EXPECT_NE(r.out.find("\tVENDOR: " + forty_four + "\n"), std::string::npos);
    EXPECT_NE(r.out.find("\tVENDOR: " + forty_four + "-LONGER\n"), std::string::npos);
    EXPECT_NE(r.out.find("\tVENDOR: " + std::string(44, ' ') + "\n"), std::string::npos);
    EXPECT_EQ(r.out, checks::check_register(rows));
    EXPECT_EQ(r.err, "");
}

TEST_F(CheckRegister, TotalIsSetFromTheFirstRecordAndAddedAfterwards) {
    // Set from the first record, not added to zero: a total of -0 expenses stays -0.
    for (const std::vector<std::string>& expenses :
         std::vector<std::vector<std::string>>{{"-0"}, {"-0", "-0"}, {"-0", "1.5", "-2.25"}}) {
        SCOPED_TRACE(expenses.front() + " and " + std::to_string(expenses.size() - 1) + " more");
        testing_support::ScratchDir case_dir;
        std::vector<Row> rows;
        for (std::size_t i = 0; i < expenses.size(); ++i) {
            rows.push_back({"d", std::to_string(i + 1), "v", expenses[i], "t", "c"});
        }
        build_table(case_dir.path(), "account", rep().schema, rows);
        RunResult r = run_report("checkreg", case_dir.path());
        EXPECT_EQ(r.status, 1) << r;
        EXPECT_EQ(r.out, checks::check_register(rows));
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace

// An amount as another program may store it: runs of zeros wherever they fall, the high bytes
// cut (the decoder fills them with zeros). Read as the decoder reads it, whatever its length.
TEST_P(Reports, AmountsStoredWithRunsOfZerosAnywhereReadAsDecoded) {
    const std::size_t amount = std::string(rep().program) == "salesjnl" ? 4 : 3;  // PRICE, EXPENSE
    std::vector<Row> rows;
    for (int n : rep().shuffled) rows.push_back(rep().row(n));
    // 00 00 00 11 11 11 31 43, stored as 80 03 11 11 11 31 43: patched to 80 03 11 80 01 31 43,
    // which is 00 00 00 11 00 31 43 00, a tiny number that prints as 0.00.
    rows[2][amount] = "4803839601410048";
    build(rows);
    std::vector<std::uint8_t> bytes = dir.read(rep().data_file());
    const std::vector<std::uint8_t> stored = {0x80, 0x03, 0x11, 0x11, 0x11, 0x31, 0x43, 0x00};
    const auto at = std::search(bytes.begin(), bytes.end(), stored.begin(), stored.end());
    ASSERT_NE(at, bytes.end());
    at[3] = 0x80;
    at[4] = 0x01;
    dir.write(rep().data_file(), bytes);
    rows[2][amount] = "0";
    RunResult r = report();
    EXPECT_EQ(r.out, rep().text(rep().in_order(rows)));
    EXPECT_EQ(r.err, "");
}
