// End-to-end tests of checkreg: the built program is run in a folder holding table "account",
// and what it prints is compared with the register the test writes out itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "report_fixture.h"

namespace {

using namespace report_fixture;

constexpr const char* kProgram = "checkreg";

// Fields in stored order, and three indexes: the report's "master" between two others, so that
// its keys have keys of other indexes before and after them in the index file.
const std::string kSchema =
    "field DATE_PURCHASED text\n"
    "field CHECK_NUMBER text\n"
    "field VENDOR text\n"
    "field EXPENSE double\n"
    "field EXPENSE_TYPE text\n"
    "field COMMENT text\n"
    "index by_type 1 EXPENSE_TYPE,DATE_PURCHASED\n"
    "index master 2 CHECK_NUMBER\n"
    "index vendor 3 VENDOR\n";

// Column names for the table that tbltool builds, in the order of the fields in kSchema.
const Row kHeader = {"DATE_PURCHASED", "CHECK_NUMBER", "VENDOR", "EXPENSE", "EXPENSE_TYPE", "COMMENT"};

// Positions in a Row. They follow the field order of kSchema, so a change there has to be made
// here and in kHeader as well.
enum Field { kDate, kCheck, kVendor, kExpense, kType, kComment };

// Pads on the left to 44 characters: "ACME" gets 40 spaces in front. Longer text is returned
// whole, not cut.
std::string right_aligned(const std::string& text) {
    return text.size() < 44 ? std::string(44 - text.size(), ' ') + text : text;
}

// The register as the test expects it, for rows already in check number order.
std::string block(std::size_t ordinal, const Row& row) {
    // `ordinal` counts from 1, and record_number turns it into the signed 16-bit number the report
    // prints. The text ends without a line feed, because after() begins with one.
    return "RECORD NUMBER  " + std::to_string(record_number(ordinal)) + "\tDATE PURCHASED: " + row[kDate] +
           "\nCHECK NUMBER: " + row[kCheck] + "\tVENDOR: " + right_aligned(row[kVendor]) +
           "\nEXPENSE: " + money(number(row[kExpense])) + "\t\tEXPENSE TYPE: " + row[kType] +
           "\nCOMMENT: " + row[kComment];
}

// 28 stars, 14 letters and 34 stars make 76 characters, the width of the line that closes a
// record. The title of later pages has 38 stars at the end and so is 80 wide.
const std::string kTitle = stars(28) + "CHECK REGISTER" + stars(34) + "\n\n";
const std::string kPageTitle = "\f" + stars(28) + "CHECK REGISTER" + stars(38) + "\n\n";

// What follows record `ordinal` (from 1) in the register.
std::string after(std::size_t ordinal) {
    std::string text = "\n" + stars(76) + "\n";
    // The title belongs to the record that follows, so its number decides: after record 10 the
    // next is 11, and a new page starts.
    std::int16_t next = record_number(ordinal + 1);
    // The test for 0 matters because 0 % 11 is 0 as well, and the wrapped numbers would pass
    // through 0. Negative multiples count: -32758 is -2978 times 11 and gets a title.
    if (ordinal > 1 && next != 0 && next % 11 == 0) text += kPageTitle;
    return text;
}

// Starts with a star line of its own, so two such lines stand together after the last record. No
// line feed ends the text.
std::string total(double expense) { return stars(76) + "\n" + "TOTAL:  " + money(expense); }

// The whole expected register for rows already in check number order. A table without rows has no
// title, just the total.
std::string check_register(const std::vector<Row>& rows) {
    std::string text = rows.empty() ? "" : kTitle;
    double expense = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        text += block(i + 1, rows[i]) + after(i + 1);
        // The first expense is assigned, not added, because 0 + -0 is 0 in floating point and the
        // sign would be lost.
        expense = i == 0 ? number(rows[i][kExpense]) : expense + number(rows[i][kExpense]);
    }
    return text + total(expense);
}

// Compares check numbers as text, as the index on a text field is expected to, so the numbers need
// equal widths to sort by value. Rows with equal numbers keep the order they were added in.
std::vector<Row> in_check_order(std::vector<Row> rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a[kCheck] < b[kCheck]; });
    return rows;
}

// Makes a row that can be recognised by `n`: account(1) has check number 01001, expense 3.75 and
// type TRAVEL, account(2) has 01002, 6.75 and OFFICE. Padding to five digits makes text order
// follow `n`, and the day stays between 10 and 29, so it has two digits.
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

// Gives each test a folder of its own, so tests may damage their table without affecting one
// another.
class CheckRegister : public ::testing::Test {
protected:
    void build(const std::vector<Row>& rows, const std::string& schema = kSchema) {
        build_table(dir.path(), "account", schema, rows);
    }
    // Runs the report; checks the status 1 and that the table's files are as before.
    RunResult report(const std::vector<std::string>& settings = {}) {
        // Taken here and not in build, so damage a test does to the files beforehand is part of
        // the expected state; just changes made by the report itself fail the comparison.
        Snapshot before = snapshot(dir.path());
        RunResult r = run_report(kProgram, dir.path(), settings);
        EXPECT_TRUE(r.exited) << r;
        // Status 1 is expected of reports that succeed as well as of refused ones, so tests tell
        // the two apart by the printed text and standard error.
        EXPECT_EQ(r.status, 1) << r;
        EXPECT_TRUE(snapshot(dir.path()) == before) << "the table's files changed";
        return r;
    }

    testing_support::ScratchDir dir;
};

// The expected text is spelled out here, which pins the empty register without relying on total().
TEST_F(CheckRegister, EmptyTablePrintsTheClosingLineAndAZeroTotal) {
    build({});
    RunResult r = report();
    EXPECT_EQ(r.out,
              "****************************************************************************\n"
              "TOTAL:  0.00");
    EXPECT_EQ(r.err, "");
}

TEST_F(CheckRegister, OneRecordBuiltWithTbltool) {
    // Goes through tbltool instead of build_table, with a comma and quotes in the values to see
    // that they arrive unchanged. The output is written out literally, so an error shared by
    // block() and the report would show up here.
    build_table_with_tbltool(dir.path(), "account", kSchema, kHeader,
                             {{"1991-04-01", "1001", "Acme Paper, Inc.", "125.5", "OFFICE", "toner \"and\" paper"}});
    RunResult r = report();
    EXPECT_EQ(r.out,
              "****************************CHECK REGISTER**********************************\n\n"
              "RECORD NUMBER  1\tDATE PURCHASED: 1991-04-01\n"
              "CHECK NUMBER: 1001\tVENDOR:                             Acme Paper, Inc.\n"
              "EXPENSE: 125.50\t\tEXPENSE TYPE: OFFICE\n"
              "COMMENT: toner \"and\" paper\n"
              "****************************************************************************\n"
              "****************************************************************************\n"
              "TOTAL:  125.50");
    EXPECT_EQ(r.err, "");
}

TEST_F(CheckRegister, TwentyTwoRecordsBreakPagesBeforeRecordsElevenAndTwentyTwo) {
    std::vector<Row> rows;
    // Even numbers are added downwards from 22, then odd ones upwards, so the stored order differs
    // from the check number order. The register comes out right only if the report walks the
    // index.
    for (int n = 22; n >= 1; n -= 2) rows.push_back(account(n));
    for (int n = 1; n <= 21; n += 2) rows.push_back(account(n));
    build(rows);
    RunResult r = report();
    EXPECT_EQ(r.out, check_register(in_check_order(rows)));
    EXPECT_EQ(r.err, "");
    // With 22 records, pages break before 11 and 22. Record 23, which would follow the last one,
    // does not exist and would not be on a multiple of 11 either.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\f'), 2);
    // These searches fix the text around a page break and at the end separately from the full
    // comparison above.
    EXPECT_NE(r.out.find("COMMENT: comment 10\n" + stars(76) + "\n" + kPageTitle + "RECORD NUMBER  11\t"),
              std::string::npos);
    EXPECT_NE(r.out.find("COMMENT: comment 21\n" + stars(76) + "\n" + kPageTitle + "RECORD NUMBER  22\t"),
              std::string::npos);
    EXPECT_NE(r.out.find("COMMENT: comment 22\n" + stars(76) + "\n" + stars(76) + "\nTOTAL:  "), std::string::npos);
    EXPECT_NE(r.out.back(), '\n');
}

TEST_F(CheckRegister, VendorIsRightAlignedInFortyFourCharacters) {
    const std::string forty_four(44, 'V');
    // Vendors shorter than the column, exactly 44 long, 51 long and empty. The check numbers rise,
    // so the rows need no sorting before they are compared.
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
    EXPECT_EQ(r.out, check_register(rows));
    EXPECT_EQ(r.err, "");
}

TEST_F(CheckRegister, TotalIsSetFromTheFirstRecordAndAddedAfterwards) {
    // Set from the first record, not added to zero: a total of -0 expenses stays -0.
    for (const std::vector<std::string>& expenses :
         std::vector<std::vector<std::string>>{{"-0"}, {"-0", "-0"}, {"-0", "1.5", "-2.25"}}) {
        // Names the case in a failure message, as the three share the same checks.
        SCOPED_TRACE(expenses.front() + " and " + std::to_string(expenses.size() - 1) + " more");
        // A fresh folder for each case, since the fixture's one would still hold the table of the
        // case before.
        testing_support::ScratchDir case_dir;
        std::vector<Row> rows;
        for (std::size_t i = 0; i < expenses.size(); ++i) {
            // Check numbers count up from 1, so the index returns the expenses in the order
            // listed, which decides what the first record is.
            rows.push_back({"d", std::to_string(i + 1), "v", expenses[i], "t", "c"});
        }
        build_table(case_dir.path(), "account", kSchema, rows);
        RunResult r = run_report(kProgram, case_dir.path());
        EXPECT_EQ(r.status, 1) << r;
        EXPECT_EQ(r.out, check_register(rows));
        EXPECT_EQ(r.err, "");
    }
}

// A record body of 118 bytes fits the buffer whole; a longer one is cut to its first 117 bytes,
// and the fields behind the cut print as empty text and zeros.
TEST_F(CheckRegister, RecordsAreReadIntoAHundredAndEighteenByteBuffer) {
    // Date, check number, type and comment take 11 + 6 + 2 + 2 bytes with their NULs, 12.5 encodes
    // in 5: a vendor of 91 characters makes a body of exactly 118 bytes.
    Row whole = {"1991-04-01", "C0001", std::string(91, 'W'), "12.5", "T", "K"};
    // This body would be 147 bytes: 11 + 6 + 121 for the vendor with its NUL, then 5 + 2 + 2. The
    // cut falls within the vendor, so expense, type and comment are lost.
    Row cut = {"1991-04-01", "C0002", std::string(120, 'V'), "12.5", "T", "K"};
    build({whole, cut});
    RunResult r = report();
    // Of the 117 bytes kept, 11 + 6 = 17 belong to the date and check number, leaving 100 letters
    // of the vendor. That is over 44, so no padding appears.
    std::string cut_block =
        "RECORD NUMBER  2\tDATE PURCHASED: 1991-04-01\nCHECK NUMBER: C0002\tVENDOR: " + std::string(117 - 17, 'V') +
        "\nEXPENSE: 0.00\t\tEXPENSE TYPE: \nCOMMENT: ";
    // The cut record adds 0 to the total, which stays at the 12.5 of the first one.
    EXPECT_EQ(r.out, kTitle + block(1, whole) + after(1) + cut_block + after(2) + total(12.5));
    EXPECT_EQ(r.err, "");
}

TEST_F(CheckRegister, FieldsATableLacksPrintAsEmptyTextAndZeros) {
    // A schema with two of the usual fields and the index the report needs. The vendor missing
    // from it still takes up 44 spaces, as empty text does.
    build({{"1991-04-01", "1001"}},
          "field DATE_PURCHASED text\nfield CHECK_NUMBER text\nindex master 2 CHECK_NUMBER\n");
    RunResult r = report();
    EXPECT_EQ(r.out, kTitle + "RECORD NUMBER  1\tDATE PURCHASED: 1991-04-01\nCHECK NUMBER: 1001\tVENDOR: " +
                         std::string(44, ' ') + "\nEXPENSE: 0.00\t\tEXPENSE TYPE: \nCOMMENT: " + after(1) + total(0));
    EXPECT_EQ(r.err, "");
}

// Reports that cannot run: nothing on the printer, one line on standard error, status 1, and the
// table's files as they were.
struct RefusedCase {
    // Shown by SCOPED_TRACE when a case fails.
    const char* label;
    std::string schema;
    // The test adds this many values to each row, so it must equal the number of fields the schema
    // has beyond kSchema.
    int extra_fields;  // fields the schema has behind the usual six
    // Run on the finished table and before the snapshot, so the damage itself does not count as a
    // change by the report.
    std::function<void(const fs::path&)> damage;
    // The whole of standard error. `DIR` in it stands for the case's folder, whose path differs
    // from run to run and is filled in by with_dir.
    std::string message;
};

// Without its index file in use, the report says what happened to it.
const std::string kNoIndexFile =
    "checkreg: cannot find index master of table account (C:\\ACCOUNT.DB): C:\\ACCOUNT.IDX does not exist (run tbltool "
    "check ACCOUNT)\n";
// Expected when the header page of the index file no longer matches its check word.
const std::string kDamagedIndexFile =
    "checkreg: cannot find index master of table account (C:\\ACCOUNT.DB): C:\\ACCOUNT.IDX cannot be read as an "
    "index file: page 0 fails its check word, or is too small for the header (while reading the header page) (run "
    "tbltool check ACCOUNT)\n";

std::vector<RefusedCase> refused_cases() {
    // Two more fields make 8, one over the limit of 7 that the message names.
    std::string eight_fields = kSchema + "field EXTRA_ONE text\nfield EXTRA_TWO text\n";
    std::string seven_fields_other_index = kSchema + "field EXTRA_ONE text\n";
    // Replaces the 12 characters "index master" and leaves the rest of that line as it is. The
    // table then has an index whose name begins alike but is longer and differs in case, which
    // must not be accepted. Its 7 fields are still within the report's limit, so the index is what
    // stops the report.
    seven_fields_other_index.replace(seven_fields_other_index.find("index master"), 12, "index Mastery");
    return {
        {"missing data file", kSchema, 0, [](const fs::path& d) { fs::remove(d / "ACCOUNT.DB"); },
         "checkreg: cannot open table account (C:\\ACCOUNT.DB): the data file cannot be opened: DIR/ACCOUNT.DB: No "
         "such file or directory\n"},
        {"short data file header", kSchema, 0, [](const fs::path& d) { fs::resize_file(d / "ACCOUNT.DB", 1); },
         "checkreg: cannot open table account (C:\\ACCOUNT.DB): a seek, read or close of the data file failed, or "
         "its header is short (run tbltool check ACCOUNT)\n"},
        {"missing index file", kSchema, 0, [](const fs::path& d) { fs::remove(d / "ACCOUNT.IDX"); }, kNoIndexFile},
        {"damaged index file", kSchema, 0,
         [](const fs::path& d) {
             // Opened for both reading and writing, which keeps the file's other bytes; opening
             // for output alone would empty it.
             std::fstream f(d / "ACCOUNT.IDX", std::ios::in | std::ios::out | std::ios::binary);
             f.seekg(2);
             char root = 0;
             f.read(&root, 1);
             // Reading moved the position on by one, so it is set back to overwrite the same byte.
             f.seekp(2);
             // Flipping a bit is sure to change the byte whatever it held, where writing a fixed
             // value might not.
             root = static_cast<char>(root ^ 0x40);
             f.write(&root, 1);
         },
         kDamagedIndexFile},
        {"no index of that name", seven_fields_other_index, 1, [](const fs::path&) {},
         "checkreg: cannot find index master of table account (C:\\ACCOUNT.DB): the table has no index of that "
         "name\n"},
        {"more fields than the report holds", eight_fields, 2, [](const fs::path&) {},
         "checkreg: cannot print 8 fields of table account (C:\\ACCOUNT.DB): the report holds at most 7 fields\n"},
    };
}

TEST_F(CheckRegister, RefusesToRunWithoutItsTableOrIndex) {
    for (const RefusedCase& c : refused_cases()) {
        SCOPED_TRACE(c.label);
        testing_support::ScratchDir case_dir;
        std::vector<Row> rows = {account(1), account(2)};
        // Adds nothing when `extra_fields` is 0, so the ordinary cases keep six values a row.
        for (Row& row : rows) row.insert(row.end(), static_cast<std::size_t>(c.extra_fields), "x");
        build_table(case_dir.path(), "account", c.schema, rows);
        c.damage(case_dir.path());
        // Taken after the damage: a refused report must neither repair the files nor create a
        // missing one.
        Snapshot before = snapshot(case_dir.path());
        RunResult r = run_report(kProgram, case_dir.path());
        EXPECT_TRUE(r.exited) << r;
        EXPECT_EQ(r.status, 1) << r;
        EXPECT_EQ(r.out, "");
        // Compares the complete text, so a second message or a missing line feed fails too.
        EXPECT_EQ(r.err, with_dir(c.message, case_dir.path()));
        EXPECT_TRUE(snapshot(case_dir.path()) == before) << "the table's files changed";
    }
}

TEST_F(CheckRegister, ARecordThatCannotBeReadEndsTheWalkWithTheTotalSoFar) {
    std::vector<Row> rows = {account(1), account(2), account(3)};
    build(rows);
    std::vector<std::uint32_t> positions = record_positions(dir.read("ACCOUNT.DB"));
    // Checked before positions[2] is used below; an ASSERT ends the test here instead of reading
    // past the vector.
    ASSERT_EQ(positions.size(), 3u);
    // Cuts the file 4 bytes into the third record. The first two are untouched, while the index
    // still names all three.
    fs::resize_file(dir / "ACCOUNT.DB", positions[2] + 4);
    RunResult r = report();
    // The two records that could be read are printed in full, with their closing lines, and their
    // 3.75 and 6.75 make a total of 10.50.
    EXPECT_EQ(r.out, kTitle + block(1, rows[0]) + after(1) + block(2, rows[1]) + after(2) + total(3.75 + 6.75));
    EXPECT_EQ(r.err,
              "checkreg: stopped at record 3 of table account (C:\\ACCOUNT.DB): a seek, read or close of the data "
              "file failed, or its header is short\n");
}

TEST_F(CheckRegister, AFirstRecordThatCannotBeReadPrintsOnlyTheTotal) {
    build({account(1)});
    std::vector<std::uint32_t> positions = record_positions(dir.read("ACCOUNT.DB"));
    ASSERT_EQ(positions.size(), 1u);
    // Leaves a single byte of the first record, so not even its length can be read.
    fs::resize_file(dir / "ACCOUNT.DB", positions[0] + 1);
    RunResult r = report();
    // Without a first record the title is left out as well, so the printed text equals that of an
    // empty table; the message on standard error makes the difference.
    EXPECT_EQ(r.out, total(0));
    EXPECT_EQ(r.err,
              "checkreg: cannot read record 1 of table account (C:\\ACCOUNT.DB): a seek, read or close of the data "
              "file failed, or its header is short\n");
}

// A key that names a record whose length word was damaged: a length of 0 (no record there) and a
// negative one (a deleted record) both end the walk there, with the total so far.
TEST_F(CheckRegister, AKeyNamingALengthWordOfZeroOrANegativeOneEndsTheWalk) {
    std::vector<Row> rows = {account(1), account(2), account(3)};
    build(rows);
    std::vector<std::uint8_t> data = dir.read("ACCOUNT.DB");
    std::vector<std::uint32_t> positions = record_positions(data);
    ASSERT_EQ(positions.size(), 3u);
    // Read while the file is still sound, so that the second case can use the true length with its
    // sign turned.
    const std::int16_t body = length_word(data, positions[1]);
    const std::pair<std::int16_t, std::string> cases[] = {
        {0, "the index names a position that holds no record"},
        {static_cast<std::int16_t>(-body), "the index names a deleted record"},
    };
    for (const auto& [length, reason] : cases) {
        SCOPED_TRACE(length);
        // Overwrites the same word in both cases, so the second replaces the damage of the first
        // and the table need not be built again.
        set_length_word(dir / "ACCOUNT.DB", positions[1], length);
        RunResult r = report();
        // Record 3 is sound but is not printed: the walk ends at the bad record and does not step
        // over it. The total is that of record 1 alone.
        EXPECT_EQ(r.out, kTitle + block(1, rows[0]) + after(1) + total(3.75));
        EXPECT_EQ(r.err, "checkreg: stopped at record 2 of table account (C:\\ACCOUNT.DB): " + reason + "\n");
    }
}

// The index engine failing under the report: a search that fails is served as a table without
// records; a walk that fails ends there, and the report closes with the total so far.
TEST_F(CheckRegister, AnIndexWhoseSearchFailsPrintsOnlyTheTotal) {
    build({account(1), account(2)});
    // Damages the index file and leaves the data file sound, so the failure comes from the search
    // for the first key and not from reading a record.
    point_root_past_end(dir / "ACCOUNT.IDX");
    RunResult r = report();
    EXPECT_EQ(r.out, total(0));
    EXPECT_EQ(r.err,
              "checkreg: cannot read the first record of table account (C:\\ACCOUNT.DB): the index engine failed: "
              "a page could not be read, or names no page of a sound tree (while descending from the root; the "
              "page pool: an open, read, write or close of the file failed, or the page lies beyond its end)\n");
}

TEST_F(CheckRegister, AnIndexThatFailsMidWalkEndsTheWalkWithTheTotalSoFar) {
    std::vector<Row> rows;
    for (int n = 1; n <= 22; ++n) rows.push_back(account(n));
    tablebuild::BuildOptions small_pages;
    // Small pages spread 22 keys over several leaves, so there is a chain between leaves to break.
    small_pages.page_size = 128;
    build_table(dir.path(), "account", kSchema, rows, small_pages);
    // The result is taken as the number of records the walk reaches before the break, which sets
    // both the expected rows and the record number in the message.
    std::size_t printed = break_leaf_chain(dir / "ACCOUNT.IDX", 2);
    // These two make sure the break really lies in the middle: with 0 or all 22 records printed,
    // the test would show a different case.
    ASSERT_GT(printed, 0u);
    ASSERT_LT(printed, rows.size());
    RunResult r = report();
    // account(n) makes check numbers rise with `n`, so the records printed before the break are
    // the first ones in `rows`.
    EXPECT_EQ(r.out,
              check_register(std::vector<Row>(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(printed))));
    EXPECT_EQ(r.err, "checkreg: stopped at record " + std::to_string(printed + 1) +
                         " of table account (C:\\ACCOUNT.DB): the index engine failed: a page could not be "
                         "read, or names no page of a sound tree (while reading the record position at the "
                         "cursor; the page pool: an open, read, write or close of the file failed, or the page "
                         "lies beyond its end)\n");
}

// ---- The printer ----------------------------------------------------------------------------------

TEST_F(CheckRegister, PrinterFileIsAppendedTo) {
    build({account(1)});
    // The printer file lives outside the table's folder, because report() fails when anything in
    // that folder changes.
    testing_support::ScratchDir spool;
    fs::path prn = spool / "printer.txt";
    // Text that is there beforehand shows whether the report adds to the file or starts it anew.
    write_text(prn, "EARLIER REPORT\n");
    RunResult r = report({"DOSDB_PRN=" + prn.string()});
    // With a printer file set, the register goes there and standard output stays empty.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_text(prn), "EARLIER REPORT\n" + check_register({account(1)}));
}

TEST_F(CheckRegister, PrinterLineEndsCanBeCarriageReturnAndLineFeed) {
    std::vector<Row> rows;
    // Eleven records are the fewest that bring in a page title, so the form feed and the title's
    // line ends are covered too.
    for (int n = 1; n <= 11; ++n) rows.push_back(account(n));
    build(rows);
    testing_support::ScratchDir spool;
    fs::path prn = spool / "printer.txt";
    RunResult r = report({"DOSDB_PRN=" + prn.string(), "DOSDB_PRN_CRLF=1"});
    std::string expected;
    for (char c : check_register(rows)) {
        // Puts a carriage return before each line feed of the usual register. Other characters,
        // the form feed among them, pass unchanged.
        if (c == '\n') expected += '\r';
        expected += c;
    }
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_text(prn), expected);
    EXPECT_EQ(r.err, "");
}

TEST_F(CheckRegister, PrinterThatCannotBeOpenedStopsTheReport) {
    build({account(1)});
    testing_support::ScratchDir spool;
    // The folder is not created, so opening the file for appending fails as well.
    const std::string file = (spool / "no-such-folder" / "printer.txt").string();
    RunResult r = report({"DOSDB_PRN=" + file});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "checkreg: cannot print table account: the printer device prn cannot be opened: " + file +
                         ": No such file or directory\n");
}

// ---- A long table: the record number wraps past 32767 ---------------------------------------------

constexpr int kLongRows = 33000;

// Six digits with leading zeros keep text order equal to number order up to 33000. The expense of
// 2.5 is exact in binary, so the sum has no rounding: 33000 times 2.5 is 82500.
Row long_account(int n) {
    char check[16];
    std::snprintf(check, sizeof check, "%06d", n);
    return {"1992-01-02", check, "V", "2.5", "E", "C"};
}

class LongCheckRegister : public ::testing::Test {
protected:
    // Builds the long table once for the suite, as 33000 rows are too many to build again for each
    // test. The tests share it and therefore must leave it as it is, which their snapshots check.
    static void SetUpTestSuite() {
        dir_ = new testing_support::ScratchDir;
        std::vector<Row> rows;
        // Added from the highest number down, so the stored order is the exact reverse of the
        // order the register needs.
        for (int n = kLongRows; n >= 1; --n) rows.push_back(long_account(n));
        build_table(dir_->path(), "account", kSchema, rows);
    }
    static void TearDownTestSuite() {
        delete dir_;
        // Cleared so that a later set-up starts from a null pointer and not from a deleted folder.
        dir_ = nullptr;
    }
    static testing_support::ScratchDir* dir_;
};

testing_support::ScratchDir* LongCheckRegister::dir_ = nullptr;

TEST_F(LongCheckRegister, RecordNumberWrapsAsASigned16BitNumber) {
    Snapshot before = snapshot(dir_->path());
    RunResult r = run_report(kProgram, dir_->path());
    EXPECT_TRUE(r.exited) << r;
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(snapshot(dir_->path()) == before) << "the table's files changed";

    // Records 32750 to 32790: a title before 32758, 32767 followed by -32768, and the next title
    // before -32758, the 32778th record.
    std::string window;
    // `k` goes on counting past 32767 while block() and after() wrap the number they print, so
    // 32768 appears as -32768 and 32778 as -32758.
    for (std::size_t k = 32750; k <= 32790; ++k) window += block(k, long_account(static_cast<int>(k))) + after(k);
    // These four check the expected text itself, so that an error in the helpers at the wrap
    // cannot pass just because the report makes the same one.
    EXPECT_NE(window.find(kPageTitle + "RECORD NUMBER  32758\t"), std::string::npos);
    EXPECT_NE(window.find("RECORD NUMBER  32767\t"), std::string::npos);
    EXPECT_NE(window.find(stars(76) + "\nRECORD NUMBER  -32768\t"), std::string::npos);
    EXPECT_NE(window.find(kPageTitle + "RECORD NUMBER  -32758\t"), std::string::npos);
    std::size_t at = r.out.find("RECORD NUMBER  32750\t");
    // Needed before substr, which would throw for a position of npos.
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(r.out.substr(at, window.size()), window);

    std::string last = block(kLongRows, long_account(kLongRows)) + after(kLongRows) + total(82500);
    // Guards the subtraction below, which would wrap around to a huge unsigned value if the output
    // were shorter.
    ASSERT_GE(r.out.size(), last.size());
    EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);

    // Counts the page breaks from the record before each: 2978 multiples of 11 up to 32758, and 21
    // more from -32758 to -32538, 2999 in all.
    std::size_t titles = 0;
    for (std::size_t k = 2; k <= kLongRows; ++k) {
        std::int16_t next = record_number(k + 1);
        if (next != 0 && next % 11 == 0) ++titles;
    }
    EXPECT_EQ(static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\f')), titles);
}

TEST_F(LongCheckRegister, ClosedPipeEndsTheReportNormally) {
    Snapshot before = snapshot(dir_->path());
    // The reader takes 10 bytes and closes its end. The register runs to millions of bytes, far
    // more than a pipe holds, so the report is bound to write into the closed pipe.
    RunResult r = run_report_into_closed_pipe(kProgram, dir_->path(), 10);
    EXPECT_FALSE(r.hung);
    // The process has to end by exiting, not by the signal that a write to a closed pipe raises by
    // default, and without a message.
    EXPECT_TRUE(r.exited) << r;
    EXPECT_EQ(r.status, 1) << r;
    // The first 10 characters of the title, which begins with 28 stars.
    EXPECT_EQ(r.out, stars(10));
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(snapshot(dir_->path()) == before) << "the table's files changed";
}

}  // namespace
