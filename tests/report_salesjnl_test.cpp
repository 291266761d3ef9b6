// End-to-end tests of salesjnl: the built program is run in a folder holding table "item", and
// what it prints is compared with the journal the test writes out itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "report_fixture.h"

namespace {

using namespace report_fixture;

// Writes out the journal a table should give and compares it character by character with what
// salesjnl prints. block, after and totals make the pieces and journal joins them; the record
// number comes from a row's place in the list, so rows must be in invoice order before they reach
// journal. The fixture's report method also checks the exit status and compares the table's files
// before and after the run. Complete and refused reports both end with status 1, so the tests
// judge by the two output texts.
constexpr const char* kProgram = "salesjnl";

// Fields in stored order, and three indexes: the report's "invoice_num" between two others, so
// that its keys have keys of other indexes before and after them in the index file.
const std::string kSchema =
    "field DATE text\n"
    "field INVOICE_NUMBER text\n"
    "field MODEL_NUMBER text\n"
    "field CUSTOMER text\n"
    "field PRICE double\n"
    "field QUANTITY short\n"
    "field EXTENSION double\n"
    "field TAX double\n"
    "field TOTAL_SALE double\n"
    "index customer 1 CUSTOMER\n"
    "index invoice_num 2 INVOICE_NUMBER\n"
    "index model 3 MODEL_NUMBER\n";

// Has to follow the order of the field lines in kSchema, like the enum below: rows carry no names,
// just positions.
const Row kHeader = {"DATE",     "INVOICE_NUMBER", "MODEL_NUMBER", "CUSTOMER",  "PRICE",
                     "QUANTITY", "EXTENSION",      "TAX",          "TOTAL_SALE"};

// Positions in a Row, kDate = 0 to kTotalSale = 8. A plain enum, so that its names serve directly
// as vector indexes.
enum Field { kDate, kInvoice, kModel, kCustomer, kPrice, kQuantity, kExtension, kTax, kTotalSale };

// The journal as the test expects it, for rows already in invoice number order.
std::string block(std::size_t ordinal, const Row& row) {
    // Ends without a line end because what follows depends on the record's place; after supplies
    // it. Texts and the quantity are copied as they stand, while amounts go through number and
    // money, so a field "12.5" is expected as 12.50.
    return "RECORD NUMBER  " + std::to_string(record_number(ordinal)) + " \t\tDATE: " + row[kDate] +
           "\nINVOICE NUMBER: " + row[kInvoice] + "\t\tMODEL NUMBER: " + row[kModel] + "\nCUSTOMER: " + row[kCustomer] +
           "\t\t\tPRICE: " + money(number(row[kPrice])) + "\nQUANTITY: " + row[kQuantity] +
           "\t\t\tEXTENSION: " + money(number(row[kExtension])) + "\nTAX: " + money(number(row[kTax])) +
           "\nTOTAL SALE: " + money(number(row[kTotalSale]));
}

// Stands once at the top. The later page titles differ from it: they begin with a form feed and
// have 28 and 38 stars around the words instead of 29 and 23.
const std::string kTitle = stars(29) + "SALES JOURNAL" + stars(23) + "\n\n";
const std::string kPageTitle = "\f" + stars(28) + "SALES JOURNAL" + stars(38) + "\n\n";

// What follows record `ordinal` (from 1) in the journal.
std::string after(std::size_t ordinal) {
    // The first record is followed by a single rule and never by a page title.
    if (ordinal == 1) return "\n" + stars(76) + "\n";
    std::string text = "\n" + stars(69) + "\n\n" + "\n" + stars(76) + "\n";
    // The title belongs to the record that comes next, so the number tested is the following one:
    // after record 5 it is 6. The count of records is unknown here, so a journal ending at record
    // 5 gets the title before its totals too.
    std::int16_t next = record_number(ordinal + 1);
    // Zero needs its own test because 0 % 6 is 0. Negative numbers count as well: -32766 % 6 is 0
    // and brings a title.
    if (next != 0 && next % 6 == 0) text += kPageTitle;
    return text;
}

// The text ends without a line end, and so does the whole journal.
std::string totals(double extension, double tax, double sales) {
    return stars(76) + "\n" + "TOTAL EXTENSION:  " + money(extension) + "\tTOTAL TAX:  " + money(tax) +
           "\tTOTAL SALES:  " + money(sales);
}

std::string journal(const std::vector<Row>& rows) {
    // No records means no title and no totals either.
    if (rows.empty()) return "";
    std::string text = kTitle;
    double extension = 0, tax = 0, sales = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        text += block(i + 1, rows[i]) + after(i + 1);
        // The first amount is assigned because 0.0 + -0.0 is +0.0 and would lose the sign. The
        // sums run in print order, so rounding builds up in the same sequence as the records are
        // printed.
        extension = i == 0 ? number(rows[i][kExtension]) : extension + number(rows[i][kExtension]);
        tax = i == 0 ? number(rows[i][kTax]) : tax + number(rows[i][kTax]);
        sales = i == 0 ? number(rows[i][kTotalSale]) : sales + number(rows[i][kTotalSale]);
    }
    return text + totals(extension, tax, sales);
}

// Works on its own copy, so the caller keeps the stored order. Comparing as text gives numeric
// order as long as the numbers have equal width, as INV0009 and INV0010 do; rows with equal
// invoices stay in their given order.
std::vector<Row> in_invoice_order(std::vector<Row> rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a[kInvoice] < b[kInvoice]; });
    return rows;
}

Row item(int n) {
    std::string number_text = std::to_string(n);
    // Pads to four digits: n = 12 needs two zeros and gives INV0012. The min keeps the subtraction
    // from wrapping around when n has more than four digits.
    std::string invoice = "INV" + std::string(4 - std::min<std::size_t>(4, number_text.size()), '0') + number_text;
    // For n = 12: date 1991-03-22, model MX-134, quantity 3, price 12.25, extension 36.50, tax
    // 0.22 and total 37.60. The models do not rise with n (MX-107 for 1, MX-106 for 8), so a walk
    // along the wrong index would show.
    return {"1991-03-" + std::to_string(10 + n % 20),
            invoice,
            "MX-" + std::to_string(100 + (n * 7) % 50),
            "Customer " + std::to_string(n),
            std::to_string(n) + ".25",
            std::to_string(n % 5 + 1),
            std::to_string((n % 5 + 1) * n) + ".50",
            "0." + std::to_string(10 + n),
            std::to_string((n % 5 + 1) * n + 1) + ".60"};
}

// One scratch folder per test; build fills it and report runs the program there.
class SalesJournal : public ::testing::Test {
protected:
    void build(const std::vector<Row>& rows, const std::string& schema = kSchema) {
        build_table(dir.path(), "item", schema, rows);
    }
    // Runs the report; checks the status 1 and that the table's files are as before.
    RunResult report(const std::vector<std::string>& settings = {}) {
        // Taken at the start of the call, so damage a test did earlier counts as the state to
        // keep. The checks below are not fatal, and the caller gets the result even when one
        // fails.
        Snapshot before = snapshot(dir.path());
        RunResult r = run_report(kProgram, dir.path(), settings);
        EXPECT_TRUE(r.exited) << r;
        EXPECT_EQ(r.status, 1) << r;
        EXPECT_TRUE(snapshot(dir.path()) == before) << "the table's files changed";
        return r;
    }

    testing_support::ScratchDir dir;
};

TEST_F(SalesJournal, EmptyTablePrintsNothingAtAll) {
    build({});
    RunResult r = report();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST_F(SalesJournal, OneRecordBuiltWithTbltool) {
    // Here the table is made by the tool instead of build_table. The comma and the quotes in the
    // customer's name have to come through unchanged.
    build_table_with_tbltool(
        dir.path(), "item", kSchema, kHeader,
        {{"1991-03-04", "INV0042", "MX-7", "Smith, \"Bob\"", "19.95", "3", "59.85", "4.19", "64.04"}});
    RunResult r = report();
    // Spelled out in full, so that a mistake in block, after or totals cannot hide on both sides
    // of the comparison. Of the two star lines, one follows the record and the other opens the
    // totals.
    EXPECT_EQ(r.out,
              "*****************************SALES JOURNAL***********************\n\n"
              "RECORD NUMBER  1 \t\tDATE: 1991-03-04\n"
              "INVOICE NUMBER: INV0042\t\tMODEL NUMBER: MX-7\n"
              "CUSTOMER: Smith, \"Bob\"\t\t\tPRICE: 19.95\n"
              "QUANTITY: 3\t\t\tEXTENSION: 59.85\n"
              "TAX: 4.19\n"
              "TOTAL SALE: 64.04\n"
              "****************************************************************************\n"
              "****************************************************************************\n"
              "TOTAL EXTENSION:  59.85\tTOTAL TAX:  4.19\tTOTAL SALES:  64.04");
    EXPECT_EQ(r.err, "");
}

TEST_F(SalesJournal, TwoRecordsInInvoiceOrderWithTheLaterEnding) {
    // Stored as 2, 1 and expected as 1, 2, so the order has to come from the index.
    build({item(2), item(1)});
    RunResult r = report();
    // The sums are written as results: 2.50 + 6.50 = 9.00, 0.11 + 0.12 = 0.23 and 3.60 + 7.60 =
    // 11.20.
    EXPECT_EQ(r.out, kTitle + block(1, item(1)) + "\n" + stars(76) + "\n" + block(2, item(2)) + "\n" + stars(69) +
                         "\n\n\n" + stars(76) + "\n" + stars(76) + "\n" +
                         "TOTAL EXTENSION:  9.00\tTOTAL TAX:  0.23\tTOTAL SALES:  11.20");
    EXPECT_EQ(r.err, "");
}

TEST_F(SalesJournal, TwelveRecordsBreakPagesBeforeRecordsSixAndTwelve) {
    std::vector<Row> rows;
    for (int n : {7, 3, 12, 1, 9, 5, 11, 2, 8, 4, 10, 6}) rows.push_back(item(n));
    build(rows);
    RunResult r = report();
    // after places the titles where the next number is 6 or 12, so the expected text already holds
    // both; the checks below confirm it without relying on the helpers.
    std::string expected = journal(in_invoice_order(rows));
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    // The titles stand after records 5 and 11 and nowhere else; the text ends with the totals.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\f'), 2);
    EXPECT_NE(r.out.find("\n\n\n" + stars(76) + "\n" + kPageTitle + "RECORD NUMBER  6 "), std::string::npos);
    EXPECT_NE(r.out.find(kPageTitle + "RECORD NUMBER  12 "), std::string::npos);
    // Shows that the totals line is left open, with nothing printed behind it.
    EXPECT_NE(r.out.back(), '\n');
}

TEST_F(SalesJournal, NumbersAreDecodedFromTheirFields) {
    // The totals are set from the first record, not added to zero: a -0 stays -0.
    Row row = {"d", "INV1", "m", "c", "-2.005", "-32768", "-0", "1000000", "0.125"};
    // -32768 is the smallest signed 16-bit number, the limit of a short field.
    build({row});
    RunResult r = report();
    // -2.005 has no exact binary form, so its last digit is left to money instead of being written
    // out.
    EXPECT_NE(r.out.find("PRICE: " + money(-2.005) +
                         "\nQUANTITY: -32768\t\t\tEXTENSION: -0.00\nTAX: 1000000.00\n"
                         "TOTAL SALE: " +
                         money(0.125) + "\n"),
              std::string::npos)
        << r.out;
    // 0.125 is exact in binary and lies halfway between 0.12 and 0.13; the tie goes to the even
    // digit, hence 0.12.
    EXPECT_NE(r.out.find("TOTAL EXTENSION:  -0.00\tTOTAL TAX:  1000000.00\tTOTAL SALES:  0.12"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "");
}

// A record body of 90 bytes fits the buffer whole; a longer one is cut to its first 89 bytes, and
// the fields behind the cut print as empty text and zeros.
TEST_F(SalesJournal, RecordsAreReadIntoANinetyByteBuffer) {
    // Text fields take 11 + 8 + 4 bytes with their NULs; 12.5, 1, 12.5, 1.0 and 13.5 encode in 5,
    // 4, 5, 5 and 5 bytes: 24. A customer of 42 characters makes a body of exactly 90 bytes.
    Row whole = {"1991-03-04", "INV0001", "M-1", std::string(42, 'W'), "12.5", "1", "12.5", "1", "13.5"};
    // 70 characters make a body of 23 + 71 + 24 = 118 bytes, 28 over the limit.
    Row cut = {"1991-03-04", "INV0002", "M-2", std::string(70, 'C'), "12.5", "1", "12.5", "1", "13.5"};
    build({whole, cut});
    RunResult r = report();
    // The customer starts behind 23 bytes of other text, so 89 - 23 = 66 of its 70 letters
    // survive. The numbers lie wholly behind the cut.
    std::string cut_block =
        "RECORD NUMBER  2 \t\tDATE: 1991-03-04\nINVOICE NUMBER: INV0002\t\tMODEL NUMBER: M-2\n"
        "CUSTOMER: " +
        std::string(89 - 23, 'C') + "\t\t\tPRICE: 0.00\nQUANTITY: 0\t\t\tEXTENSION: 0.00\nTAX: 0.00\nTOTAL SALE: 0.00";
    // The totals are those of the first record alone, since the cut one adds zeros.
    EXPECT_EQ(r.out, kTitle + block(1, whole) + after(1) + cut_block + after(2) + totals(12.5, 1, 13.5));
    EXPECT_EQ(r.err, "");
}

TEST_F(SalesJournal, FieldsATableLacksPrintAsEmptyTextAndZeros) {
    // The schema keeps invoice_num, because without that index the report would refuse to run at
    // all.
    build({{"1991-03-04", "INV0001", "M-1"}, {"1991-03-05", "INV0002", "M-2"}},
          "field DATE text\nfield INVOICE_NUMBER text\nfield MODEL_NUMBER text\nindex invoice_num 2 INVOICE_NUMBER\n");
    RunResult r = report();
    auto lacking = [](int n, const char* date, const char* invoice, const char* model) {
        return "RECORD NUMBER  " + std::to_string(n) + " \t\tDATE: " + date + "\nINVOICE NUMBER: " + invoice +
               "\t\tMODEL NUMBER: " + model +
               "\nCUSTOMER: \t\t\tPRICE: 0.00\nQUANTITY: 0\t\t\tEXTENSION: 0.00\nTAX: 0.00\nTOTAL SALE: 0.00";
    };
    EXPECT_EQ(r.out, kTitle + lacking(1, "1991-03-04", "INV0001", "M-1") + after(1) +
                         lacking(2, "1991-03-05", "INV0002", "M-2") + after(2) + totals(0, 0, 0));
    EXPECT_EQ(r.err, "");
}

// Reports that cannot run: nothing on the printer, one line on standard error, status 1, and the
// table's files as they were.
struct RefusedCase {
    const char* label;
    std::string schema;
    int extra_fields;  // fields the schema has behind the usual nine
    // Runs on the finished table, before the snapshot; an empty function means that the schema
    // alone causes the refusal.
    std::function<void(const fs::path&)> damage;
    // May hold DIR for the case's folder; with_dir fills it in before the comparison.
    std::string message;
};

// Without its index file in use, the report says what happened to it.
const std::string kNoIndexFile =
    "salesjnl: cannot find index invoice_num of table item (C:\\ITEM.DB): C:\\ITEM.IDX does not exist (run tbltool "
    "check ITEM)\n";
// The check fails on page 0, so the message names the header page and not a page of the tree.
const std::string kDamagedIndexFile =
    "salesjnl: cannot find index invoice_num of table item (C:\\ITEM.DB): C:\\ITEM.IDX cannot be read as an index "
    "file: page 0 fails its check word, or is too small for the header (while reading the header page) (run tbltool "
    "check ITEM)\n";

std::vector<RefusedCase> refused_cases() {
    // Nine fields and two more make eleven, one over the report's limit of ten.
    std::string eleven_fields = kSchema + "field EXTRA_ONE text\nfield EXTRA_TWO text\n";
    // Ten fields are still allowed, so this case gets past the count and is refused for its index
    // alone.
    std::string ten_fields_other_index = kSchema + "field EXTRA_ONE text\n";
    // The search is case sensitive and passes over INVOICE_NUMBER, so it hits the index line.
    // Eleven characters are replaced, which leaves "index invoice 2 INVOICE_NUMBER".
    ten_fields_other_index.replace(ten_fields_other_index.find("invoice_num"), 11, "invoice");
    return {
        {"missing data file", kSchema, 0, [](const fs::path& d) { fs::remove(d / "ITEM.DB"); },
         "salesjnl: cannot open table item (C:\\ITEM.DB): the data file cannot be opened: DIR/ITEM.DB: No such file or "
         "directory\n"},
        {"short data file header", kSchema, 0, [](const fs::path& d) { fs::resize_file(d / "ITEM.DB", 3); },
         "salesjnl: cannot open table item (C:\\ITEM.DB): a seek, read or close of the data file failed, or its "
         "header is short (run tbltool check ITEM)\n"},
        {"missing index file", kSchema, 0, [](const fs::path& d) { fs::remove(d / "ITEM.IDX"); }, kNoIndexFile},
        {"damaged index file", kSchema, 0,
         [](const fs::path& d) {
             // Opened for reading and writing without truncation, so the rest of the file stays.
             // The stream closes when the lambda ends, and the change is on file before the
             // snapshot is taken.
             std::fstream f(d / "ITEM.IDX", std::ios::in | std::ios::out | std::ios::binary);
             f.seekg(24);
             char check = 0;
             f.read(&check, 1);
             // Needed twice over: the read moved the position on to 25, and a file stream must be
             // repositioned between reading and writing.
             f.seekp(24);
             // Flipping a bit changes the byte whatever it held; a fixed value might happen to
             // equal it.
             check = static_cast<char>(check ^ 0x01);
             f.write(&check, 1);
         },
         kDamagedIndexFile},
        {"no index of that name", ten_fields_other_index, 1, [](const fs::path&) {},
         "salesjnl: cannot find index invoice_num of table item (C:\\ITEM.DB): the table has no index of that "
         "name\n"},
        {"more fields than the report holds", eleven_fields, 2, [](const fs::path&) {},
         "salesjnl: cannot print 11 fields of table item (C:\\ITEM.DB): the report holds at most 10 fields\n"},
    };
}

TEST_F(SalesJournal, RefusesToRunWithoutItsTableOrIndex) {
    for (const RefusedCase& c : refused_cases()) {
        SCOPED_TRACE(c.label);
        // A folder per case, so that one case's damage does not carry over to the next.
        testing_support::ScratchDir case_dir;
        std::vector<Row> rows = {item(1), item(2)};
        // Gives the rows a value for each added field, so they match the schema; with 0 nothing is
        // inserted.
        for (Row& row : rows) row.insert(row.end(), static_cast<std::size_t>(c.extra_fields), "x");
        build_table(case_dir.path(), "item", c.schema, rows);
        c.damage(case_dir.path());
        // Taken after the damage: the report must neither repair nor further change the files.
        Snapshot before = snapshot(case_dir.path());
        RunResult r = run_report(kProgram, case_dir.path());
        EXPECT_TRUE(r.exited) << r;
        EXPECT_EQ(r.status, 1) << r;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, with_dir(c.message, case_dir.path()));
        EXPECT_TRUE(snapshot(case_dir.path()) == before) << "the table's files changed";
    }
}

TEST_F(SalesJournal, ARecordThatCannotBeReadEndsTheWalkWithTheTotalsSoFar) {
    std::vector<Row> rows = {item(1), item(2), item(3)};
    build(rows);
    // Cut the data file inside the last record's length word.
    std::vector<std::uint32_t> positions = record_positions(dir.read("ITEM.DB"));
    ASSERT_EQ(positions.size(), 3u);
    // Leaves one of the two bytes of the length word. The index is untouched and still leads to
    // record 3, so the walk meets the cut there.
    fs::resize_file(dir / "ITEM.DB", positions[2] + 1);
    RunResult r = report();
    // Record 2 keeps its full ending although nothing follows it, and the totals cover the two
    // records that were read.
    EXPECT_EQ(r.out, kTitle + block(1, rows[0]) + after(1) + block(2, rows[1]) + after(2) +
                         totals(2.50 + 6.50, 0.11 + 0.12, 3.60 + 7.60));
    EXPECT_EQ(r.err,
              "salesjnl: stopped at record 3 of table item (C:\\ITEM.DB): a seek, read or close of the data file "
              "failed, or its header is short\n");
}

TEST_F(SalesJournal, AFirstRecordThatCannotBeReadPrintsNothing) {
    build({item(1)});
    std::vector<std::uint32_t> positions = record_positions(dir.read("ITEM.DB"));
    ASSERT_EQ(positions.size(), 1u);
    // Here the two-byte length word is whole and the body is missing, so the failure comes one
    // step later than in the test above.
    fs::resize_file(dir / "ITEM.DB", positions[0] + 2);
    RunResult r = report();
    // Not even the title appears, which shows that the first record is read before anything is
    // printed.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "salesjnl: cannot read record 1 of table item (C:\\ITEM.DB): a seek, read or close of the data file "
              "failed, or its header is short\n");
}

// A key that names a record whose length word was damaged: a length of 0 (no record there) and a
// negative one (a deleted record) both end the walk there, with the totals so far.
TEST_F(SalesJournal, AKeyNamingALengthWordOfZeroOrANegativeOneEndsTheWalk) {
    std::vector<Row> rows = {item(1), item(2), item(3)};
    build(rows);
    std::vector<std::uint8_t> data = dir.read("ITEM.DB");
    std::vector<std::uint32_t> positions = record_positions(data);
    ASSERT_EQ(positions.size(), 3u);
    // Taken from the undamaged file, before the loop overwrites the word; the second case needs
    // this length with its sign turned.
    const std::int16_t body = length_word(data, positions[1]);
    const std::pair<std::int16_t, std::string> cases[] = {
        {0, "the index names a position that holds no record"},
        {static_cast<std::int16_t>(-body), "the index names a deleted record"},
    };
    for (const auto& [length, reason] : cases) {
        SCOPED_TRACE(length);
        // The same word is set again on the second pass, so the file needs no rebuilding between
        // the cases.
        set_length_word(dir / "ITEM.DB", positions[1], length);
        RunResult r = report();
        // Record 3 is sound but is not reached: the walk stops at the bad record and does not step
        // over it.
        EXPECT_EQ(r.out, kTitle + block(1, rows[0]) + after(1) + totals(2.50, 0.11, 3.60));
        EXPECT_EQ(r.err, "salesjnl: stopped at record 2 of table item (C:\\ITEM.DB): " + reason + "\n");
    }
}

// The index engine failing under the report: a search that fails is served as a table without
// records; a walk that fails ends there, and the report closes with the totals so far.
TEST_F(SalesJournal, AnIndexWhoseSearchFailsPrintsNothing) {
    build({item(1), item(2)});
    point_root_past_end(dir / "ITEM.IDX");
    RunResult r = report();
    // The printer gets the same as for an empty table; the message on standard error is what tells
    // the two apart.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "salesjnl: cannot read the first record of table item (C:\\ITEM.DB): the index engine failed: a page "
              "could not be read, or names no page of a sound tree (while descending from the root; the page "
              "pool: an open, read, write or close of the file failed, or the page lies beyond its end)\n");
}

TEST_F(SalesJournal, AnIndexThatFailsMidWalkEndsTheWalkWithTheTotalsSoFar) {
    std::vector<Row> rows;
    for (int n = 1; n <= 12; ++n) rows.push_back(item(n));
    tablebuild::BuildOptions small_pages;
    // Small pages spread twelve keys over several leaves, so that there is a chain to break.
    small_pages.page_size = 128;
    build_table(dir.path(), "item", kSchema, rows, small_pages);
    std::size_t printed = break_leaf_chain(dir / "ITEM.IDX", 2);
    // Guards the test itself: with 0 nothing would be printed, and with all twelve the break would
    // come too late to matter.
    ASSERT_GT(printed, 0u);
    ASSERT_LT(printed, rows.size());
    RunResult r = report();
    // The rows were added as 1 to 12 and so are already in invoice order; the first `printed` of
    // them make the expected journal.
    EXPECT_EQ(r.out, journal(std::vector<Row>(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(printed))));
    EXPECT_EQ(r.err, "salesjnl: stopped at record " + std::to_string(printed + 1) +
                         " of table item (C:\\ITEM.DB): the index engine failed: a page could not be read, or "
                         "names no page of a sound tree (while reading the record position at the cursor; the "
                         "page pool: an open, read, write or close of the file failed, or the page lies beyond "
                         "its end)\n");
}

// ---- The printer ----------------------------------------------------------------------------------

TEST_F(SalesJournal, PrinterFileIsAppendedTo) {
    build({item(1), item(2)});
    // Outside the table's folder, because report compares that folder before and after the run and
    // a growing printer file would count as a change.
    testing_support::ScratchDir spool;
    fs::path prn = spool / "printer.txt";
    write_text(prn, "EARLIER REPORT\f");
    RunResult r = report({"DOSDB_PRN=" + prn.string()});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    std::string one = journal({item(1), item(2)});
    EXPECT_EQ(read_text(prn), "EARLIER REPORT\f" + one);
    r = report({"DOSDB_PRN=" + prn.string()});
    // Two copies behind the earlier text: a run neither truncates the file nor starts from its
    // beginning.
    EXPECT_EQ(read_text(prn), "EARLIER REPORT\f" + one + one);
}

TEST_F(SalesJournal, PrinterLineEndsCanBeCarriageReturnAndLineFeed) {
    std::vector<Row> rows;
    // Six records, so the text includes a page title: its form feed must pass unchanged while the
    // line feeds gain a carriage return.
    for (int n = 1; n <= 6; ++n) rows.push_back(item(n));
    build(rows);
    RunResult r = report({"DOSDB_PRN_CRLF=1"});
    std::string expected;
    for (char c : journal(rows)) {
        if (c == '\n') expected += '\r';
        expected += c;
    }
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
}

TEST_F(SalesJournal, PrinterThatCannotBeOpenedStopsTheReport) {
    build({item(1)});
    testing_support::ScratchDir spool;
    // The file's folder does not exist, so creating the printer file fails whoever runs the test,
    // root included.
    const std::string file = (spool / "no-such-folder" / "printer.txt").string();
    RunResult r = report({"DOSDB_PRN=" + file});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "salesjnl: cannot print table item: the printer device prn cannot be opened: " + file +
                         ": No such file or directory\n");
}

// ---- A long table: the record number wraps past 32767 ---------------------------------------------

constexpr int kLongRows = 33000;

Row long_item(int n) {
    char invoice[16];
    // Six digits keep text order equal to numeric order over all 33000 rows; N033000 and its NUL
    // take 8 of the 16 bytes.
    std::snprintf(invoice, sizeof invoice, "N%06d", n);
    // The amounts 2.5, 0.25 and 2.75 are exact in binary, so their sums over 33000 rows carry no
    // rounding error and can be compared as plain numbers.
    return {"1992-01-02", invoice, "M", "C" + std::to_string(n), "1.25", "2", "2.5", "0.25", "2.75"};
}

// Builds the long table once for the whole suite because it is costly. The tests share it and so
// must leave it unchanged, which both check with a snapshot.
class LongSalesJournal : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testing_support::ScratchDir;
        std::vector<Row> rows;
        // Stored from the last invoice to the first, so a report that followed the stored order
        // would print the journal backwards.
        for (int n = kLongRows; n >= 1; --n) rows.push_back(long_item(n));
        build_table(dir_->path(), "item", kSchema, rows);
    }
    static void TearDownTestSuite() {
        delete dir_;
        // Cleared so that no stale pointer is left once the folder object is gone.
        dir_ = nullptr;
    }
    static testing_support::ScratchDir* dir_;
};

// A pointer rather than an object, so the folder is made when the suite starts and not while the
// program loads.
testing_support::ScratchDir* LongSalesJournal::dir_ = nullptr;

TEST_F(LongSalesJournal, RecordNumberWrapsAsASigned16BitNumber) {
    Snapshot before = snapshot(dir_->path());
    RunResult r = run_report(kProgram, dir_->path());
    EXPECT_TRUE(r.exited) << r;
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(snapshot(dir_->path()) == before) << "the table's files changed";

    // Records 32760 to 32780: 32766 gets a title before it, 32767 is followed by -32768, and the
    // next title stands before -32766, the 32770th record.
    std::string window;
    // after is told the ordinal, not the wrapped number, and works out the wrap itself; the window
    // thus covers both sides of the sign change.
    for (std::size_t k = 32760; k <= 32780; ++k) window += block(k, long_item(static_cast<int>(k))) + after(k);
    EXPECT_NE(window.find(kPageTitle + "RECORD NUMBER  32766 "), std::string::npos);
    EXPECT_NE(window.find("RECORD NUMBER  32767 "), std::string::npos);
    EXPECT_NE(window.find(kPageTitle + "RECORD NUMBER  -32766 "), std::string::npos);
    // Finds one place only: record 32776 is numbered -32760, and its minus sign keeps it from
    // matching.
    std::size_t at = r.out.find("RECORD NUMBER  32760 ");
    // Has to stop the test here, since substr throws on a start position of npos.
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(r.out.substr(at, window.size()), window);

    // 33000 times 2.5, 0.25 and 2.75.
    std::string last = block(kLongRows, long_item(kLongRows)) + after(kLongRows) + totals(82500, 8250, 90750);
    // The sizes are unsigned, so a shorter output would make the subtraction below wrap around.
    ASSERT_GE(r.out.size(), last.size());
    EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);
    // 33000 - 65536 = -32536.
    EXPECT_NE(r.out.find("RECORD NUMBER  -32536 "), std::string::npos);  // the 33000th record

    std::size_t titles = 0;
    // Starts at 2 because record 1 never brings a title. The last step looks at number 33001,
    // which follows the final record, just as after does.
    for (std::size_t k = 2; k <= kLongRows; ++k) {
        std::int16_t next = record_number(k + 1);
        if (next != 0 && next % 6 == 0) ++titles;
    }
    // The fields hold no form feed, so each one counted comes from a page title.
    EXPECT_EQ(static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\f')), titles);
}

TEST_F(LongSalesJournal, ClosedPipeEndsTheReportNormally) {
    Snapshot before = snapshot(dir_->path());
    // Ten bytes are read before the pipe closes, and the report is far longer than that, so later
    // writes meet a closed pipe.
    RunResult r = run_report_into_closed_pipe(kProgram, dir_->path(), 10);
    EXPECT_FALSE(r.hung);
    // A normal exit shows that the broken pipe signal did not end the program.
    EXPECT_TRUE(r.exited) << r;
    EXPECT_EQ(r.status, 1) << r;
    // The ten bytes are the start of the 29 stars that open the title.
    EXPECT_EQ(r.out, stars(10));
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(snapshot(dir_->path()) == before) << "the table's files changed";
}

}  // namespace
