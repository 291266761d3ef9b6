// tbltool insert: the rows of a CSV file added to a table in place, all or nothing, with build's
// CSV rules and messages; the table stays one that check finds sound and the reports read.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "report_fixture.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using report_fixture::RunResult;
using report_fixture::tool;

// Adds CSV rows to a freshly built demo table with the insert command and judges the result from
// outside: by the messages, by check, and by a sales journal report run before and after. SetUp
// builds the item table in a scratch directory, and the tests write their rows to new.csv there.
// Good rows must raise the record count and print in invoice order, while a bad row must leave the
// directory's snapshot unchanged.
const std::string kExamples = std::string(DOSDB_SOURCE_DIR) + "/examples/";
const char* const kHeader = "DATE,INVOICE,MODEL,CUSTOMER,PRICE,QUANTITY,EXTENSION,TAX,TOTAL\n";

class TbltoolInsert : public ::testing::Test {
protected:
    void SetUp() override {
        const RunResult r = tool({"build", "item", "--csv", kExamples + "item.csv", "--schema", kExamples + "item.schema"},
                                 dir.path());
        // A fatal failure here makes GoogleTest skip the test body, so no test runs against a
        // table that was not built.
        ASSERT_TRUE(r.exited && r.status == 0) << r;
    }
    void write(const std::string& name, const std::string& text) const {
        // The temporary stream closes at the end of the statement, so the text is written out
        // before the tool starts.
        std::ofstream(dir.path() / name, std::ios::binary) << text;
    }
    testing_support::ScratchDir dir;
};

TEST_F(TbltoolInsert, RowsAreAddedToEveryIndexAndTheTableStaysSound) {
    // The Alpha row comes last in the file but has a lower invoice number (10000) than the Zeta
    // rows (10999), so its place in the journal shows index order, not file order.
    write("new.csv", std::string(kHeader) + "1992-04-01,10999,TN-LQ,Zeta Works,18.75,2,37.50,2.34,39.84\n" +
                         "1992-04-01,10999,MS-2B,Zeta Works,34.95,1,34.95,2.18,37.13\n" +
                         "1992-03-31,10000,XX-1,Alpha Co,1.00,1,1.00,0.06,1.06\n");
    const RunResult before = report_fixture::run_report("salesjnl", dir.path());
    const RunResult r = tool({"insert", "item", "--csv", "new.csv"}, dir.path());
    ASSERT_TRUE(r.exited && r.status == 0) << r;
    EXPECT_EQ(r.out, "ITEM.DB: 3 records inserted\n");
    const RunResult check = tool({"check", "item"}, dir.path());
    EXPECT_TRUE(check.exited && check.status == 0) << check << check.out;
    EXPECT_NE(check.out.find("43 records"), std::string::npos) << check.out;
    // The sales journal, in invoice order, has the new lines: the first invoice and the last.
    const RunResult after = report_fixture::run_report("salesjnl", dir.path());
    EXPECT_NE(after.out, before.out);
    const std::size_t alpha = after.out.find("Alpha Co");
    const std::size_t zeta = after.out.find("Zeta Works");
    // npos is larger than any position, so a missing Zeta Works would pass the EXPECT_GT below if
    // it were not ruled out first.
    ASSERT_NE(alpha, std::string::npos) << after.out;
    ASSERT_NE(zeta, std::string::npos) << after.out;
    EXPECT_LT(alpha, after.out.find("Hollis Printing"));
    EXPECT_GT(zeta, after.out.rfind("Hollis Printing"));
    EXPECT_FALSE(fs::exists(dir.path() / ".ITEM.DB.journal"));
}

TEST_F(TbltoolInsert, ARowThatCannotBeStoredInsertsNothing) {
    struct Case {
        const char* what;
        std::string csv;
        const char* words;
    };
    const Case cases[] = {
        {"a number that is none", std::string(kHeader) + "1992-04-01,1,A,B,1,1,1,1,1\n1992-04-01,2,A,B,abc,1,1,1,1\n",
         "new.csv:3: PRICE (column 5): \"abc\" is not a number"},
        {"a key longer than a page takes",
         std::string(kHeader) + "1992-04-01,1,A,B,1,1,1,1,1\n1992-04-01," + std::string(300, '9') + ",A,B,1,1,1,1,1\n",
         "new.csv:3: index invoice_num: the record's key is"},
        {"a header without a field", "DATE,INVOICE\n1,2\n", "the header has no column for field \"MODEL\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write("new.csv", c.csv);
        const auto before = report_fixture::snapshot(dir.path());
        const RunResult r = tool({"insert", "item", "--csv", "new.csv"}, dir.path());
        ASSERT_TRUE(r.exited) << r;
        EXPECT_EQ(r.status, 1) << r;
        EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("nothing was inserted"), std::string::npos) << r.err;
        EXPECT_EQ(report_fixture::snapshot(dir.path()), before);
    }
}

TEST_F(TbltoolInsert, StandardInputAndAMissingTable) {
    const std::string csv = std::string(kHeader) + "1992-04-01,10999,TN-LQ,Zeta Works,18.75,2,37.50,2.34,39.84\n";
    write("new.csv", csv);
    // The shell is needed for the redirection that feeds new.csv to the tool's standard input.
    RunResult r = report_fixture::run({"/bin/sh", "-c", report_fixture::tbltool_path() + " insert item --csv - < new.csv"},
                                      dir.path());
    ASSERT_TRUE(r.exited && r.status == 0) << r;
    EXPECT_EQ(r.out, "ITEM.DB: 1 record inserted\n");
    r = tool({"insert", "nosuch", "--csv", "new.csv"}, dir.path());
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_NE(r.err.find("does not exist"), std::string::npos) << r.err;
}

}  // namespace
