// Tests of `tbltool sql`: the tables named (a folder's, a glob's both files of each once, files in
// any letter case) are SQL tables by their base names in lower case, with the types the module
// works out; the statements run in order and write their rows as an aligned table, CSV or JSON
// Lines; SQLite's and the module's errors are the tool's own (status 1, the words on stderr),
// and a table that cannot be declared is said while the query runs on the others.
#include <gtest/gtest.h>

#include "tbltool_support.h"
#include "test_support.h"

namespace {

using namespace tbltool_support;
using report_fixture::read_text;
using report_fixture::write_text;

const char* const kFruitSchema =
    "field NAME text\nfield QTY short\nfield PRICE double\nindex by_name 1 NAME\nindex by_qty 2 QTY\n";
const std::vector<report_fixture::Row> kFruit = {
    {"apple", "3", "1.5"}, {"pear", "-7", "0.1"}, {"fig", "12", "2"}, {"cherry, red", "0", "1234.125"}};
const char* const kShopSchema = "field NAME text\nfield SHOP text\nindex by_shop 1 SHOP,NAME\n";
const std::vector<report_fixture::Row> kShop = {
    {"apple", "market hall"}, {"fig", "corner store"}, {"pear", "market hall"}, {"plum", "nowhere yet"}};

// A folder "tables" with table FRUIT (its files Fruit.db and FRUIT.idx) and table SHOP.
class TbltoolSql : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tables());
        report_fixture::build_table(tables(), "fruit", kFruitSchema, kFruit);
        report_fixture::build_table(tables(), "shop", kShopSchema, kShop);
        fs::rename(tables() / "FRUIT.DB", tables() / "Fruit.db");
        fs::rename(tables() / "FRUIT.IDX", tables() / "FRUIT.idx");
    }
    fs::path tables() const { return dir / "tables"; }
    RunResult sql(std::vector<std::string> args) {
        args.insert(args.begin(), "sql");
        return tool(args, dir.path());
    }

    testing_support::ScratchDir dir;
};

const char* const kJoin =
    "SELECT f.NAME, QTY, PRICE, SHOP FROM fruit f LEFT JOIN shop s ON s.NAME = f.NAME ORDER BY f.NAME";

TEST_F(TbltoolSql, EachFormatWritesTheRowsWithTheirTypes) {
    struct Case {
        std::vector<std::string> format;
        std::string expected;
    };
    for (const Case& c : std::vector<Case>{
             {{},
              "NAME         QTY     PRICE  SHOP\n"
              "-----------  ---  --------  ------------\n"
              "apple          3       1.5  market hall\n"
              "cherry, red    0  1234.125\n"
              "fig           12       2.0  corner store\n"
              "pear          -7       0.1  market hall\n"},
             {{"--format", "csv"},
              "NAME,QTY,PRICE,SHOP\r\napple,3,1.5,market hall\r\n\"cherry, red\",0,1234.125,\r\n"
              "fig,12,2,corner store\r\npear,-7,0.1,market hall\r\n"},
             {{"--format", "jsonl"},
              "{\"NAME\":\"apple\",\"QTY\":3,\"PRICE\":1.5,\"SHOP\":\"market hall\"}\n"
              "{\"NAME\":\"cherry, red\",\"QTY\":0,\"PRICE\":1234.125,\"SHOP\":null}\n"
              "{\"NAME\":\"fig\",\"QTY\":12,\"PRICE\":2,\"SHOP\":\"corner store\"}\n"
              "{\"NAME\":\"pear\",\"QTY\":-7,\"PRICE\":0.1,\"SHOP\":\"market hall\"}\n"}}) {
        std::vector<std::string> args = c.format;
        args.push_back("tables");
        args.push_back(kJoin);
        SCOPED_TRACE(c.format.empty() ? "table" : c.format[1]);
        const RunResult r = sql(args);
        ASSERT_TRUE(r.exited && r.status == 0) << r;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, c.expected);
    }
    // Reals for people to 15 digits, for programs exact.
    const std::string sum = "SELECT PRICE + 0.2 AS s FROM fruit WHERE NAME = 'pear'";
    EXPECT_EQ(sql({"tables", sum}).out, "  s\n---\n0.3\n");
    EXPECT_EQ(sql({"tables", "--format", "csv", sum}).out, "s\r\n0.30000000000000004\r\n");
}

TEST_F(TbltoolSql, TablesAreNamedByFolderGlobOrNameInAnyLetterCase) {
    write_text(tables() / "README", "fruit and shops\n");
    const std::string count = "SELECT (SELECT count(*) FROM fruit) || '/' || (SELECT count(*) FROM shop) AS n";
    struct Case {
        std::vector<std::string> tables;
        fs::path cwd;
        std::string err;
    };
    const std::string readme_note =
        "tbltool: tables/README: left out: not a file of a table (a table is NAME.DB with its NAME.IDX)\n";
    for (const Case& c : std::vector<Case>{
             {{"tables"}, dir.path(), ""},
             {{"tables/FRUIT.idx", "tables/Fruit.db", "tables/README", "tables/SHOP.DB", "tables/SHOP.IDX"},
              dir.path(),
              readme_note},
             {{"tables/fruit", "./tables/shop.db"}, dir.path(), ""},
             {{}, tables(), ""},  // none named: the current folder's
         }) {
        SCOPED_TRACE(c.tables.empty() ? "none" : c.tables[0]);
        std::vector<std::string> args{"sql", "--format", "csv"};
        args.insert(args.end(), c.tables.begin(), c.tables.end());
        args.push_back(count);
        const RunResult r = tool(args, c.cwd);
        EXPECT_TRUE(r.exited && r.status == 0) << r;
        EXPECT_EQ(r.out, "n\r\n4/4\r\n");
        EXPECT_EQ(r.err, c.err);
    }
    const RunResult mixed = sql({"--format", "csv", "tables/FRUIT", "tables/Shop", count});
    EXPECT_TRUE(mixed.exited && mixed.status == 0) << mixed;
    EXPECT_EQ(mixed.out, "n\r\n4/4\r\n");
}

TEST_F(TbltoolSql, TextInADosCodePageIsGivenToSqlInUtf8) {
    report_fixture::build_table(tables(), "cafe", "field NAME text\nfield N short\n",
                                {{"caf\x82", "1"}, {"\xC9t\x82", "2"}});
    const std::string query = "SELECT NAME, length(NAME) AS len FROM cafe ORDER BY N";
    const RunResult r = sql({"--format", "csv", "--encoding", "437", "tables/cafe", query});
    ASSERT_TRUE(r.exited && r.status == 0) << r;
    EXPECT_EQ(r.out, "NAME,len\r\ncaf\xC3\xA9,4\r\n\xE2\x95\x94t\xC3\xA9,3\r\n");
    // Without it, the bytes that are not UTF-8 are in the escaped form.
    EXPECT_EQ(sql({"--format", "jsonl", "tables/cafe", query}).out.substr(0, 17), "{\"NAME\":\"caf\\\\x82");
    const RunResult bad = sql({"--encoding", "UTF-16", "tables/cafe", query});
    EXPECT_TRUE(bad.exited && bad.status == 2) << bad;
}

TEST_F(TbltoolSql, StatementsRunInOrderEachWithItsRows) {
    const RunResult r = sql({"--format", "csv", "tables",
                             "CREATE TEMP VIEW cheap AS SELECT NAME FROM fruit WHERE PRICE < 2;"
                             "SELECT NAME FROM cheap ORDER BY 1; -- a comment\n"
                             "SELECT count(*) AS n FROM shop WHERE SHOP = 'market hall';  "});
    ASSERT_TRUE(r.exited && r.status == 0) << r;
    EXPECT_EQ(r.out, "NAME\r\napple\r\npear\r\n\nn\r\n2\r\n");
    const RunResult table = sql({"tables", "SELECT 1 AS a; SELECT 'x' AS b"});
    EXPECT_EQ(table.out, "a\n-\n1\n\nb\n-\nx\n");  // a column of numbers is set to the right, its name too
    const RunResult lines = sql({"--format", "jsonl", "tables", "SELECT 1 AS a; SELECT 'x' AS b"});
    EXPECT_EQ(lines.out, "{\"a\":1}\n{\"b\":\"x\"}\n");
}

TEST_F(TbltoolSql, ErrorsAreTheToolsOwn) {
    // SQLite's: the statements before stand, those after are not run.
    const RunResult bad = sql({"--format", "csv", "tables", "SELECT 1 AS a; SELECT * FROM nope; SELECT 2 AS b"});
    EXPECT_TRUE(bad.exited && bad.status == 1) << bad;
    EXPECT_EQ(bad.err, "tbltool: no such table: nope\n");
    EXPECT_EQ(bad.out, "a\r\n1\r\n");
    const RunResult syntax = sql({"tables", "SELEKT 1"});
    EXPECT_TRUE(syntax.exited && syntax.status == 1) << syntax;
    EXPECT_EQ(syntax.err, "tbltool: near \"SELEKT\": syntax error\n");
    // The module's: a write it refuses, and a missing table is said while the others are queried.
    const std::string fruit_before = read_text(tables() / "Fruit.db");
    const RunResult write = sql({"tables", "INSERT INTO fruit(rowid, NAME, QTY, PRICE) VALUES (7, 'kiwi', 1, 1)"});
    EXPECT_TRUE(write.exited && write.status == 1) << write;
    EXPECT_NE(write.err.find("tbltool: "), std::string::npos);
    EXPECT_EQ(read_text(tables() / "Fruit.db"), fruit_before);
    const RunResult missing = sql({"--format", "csv", "tables/fruit", "nothere", "SELECT count(*) AS n FROM fruit"});
    EXPECT_TRUE(missing.exited && missing.status == 1) << missing;
    EXPECT_NE(missing.err.find("tbltool: cannot open table nothere"), std::string::npos) << missing;
    EXPECT_EQ(missing.out, "n\r\n4\r\n");
    // A folder with no table, and two tables of one name.
    fs::create_directories(dir / "empty");
    const RunResult empty = sql({"empty", "SELECT 1 AS a"});
    EXPECT_TRUE(empty.exited && empty.status == 1) << empty;
    EXPECT_EQ(empty.err, "tbltool: folder empty holds no tables (no NAME.DB in it)\n");
    fs::create_directories(dir / "other");
    fs::copy(tables() / "SHOP.DB", dir / "other");
    fs::copy(tables() / "SHOP.IDX", dir / "other");
    const RunResult twice = sql({"--format", "csv", "tables", "other", "SELECT count(*) AS n FROM shop"});
    EXPECT_TRUE(twice.exited && twice.status == 1) << twice;
    EXPECT_EQ(twice.err, "tbltool: other/SHOP: left out: tables/SHOP is SQL table shop already\n");
    EXPECT_EQ(twice.out, "n\r\n4\r\n");
    // A command line without a query, or with a folder where the query should be.
    const RunResult none = tool({"sql"}, dir.path());
    EXPECT_TRUE(none.exited && none.status == 2) << none;
    const RunResult forgot = sql({"tables"});
    EXPECT_TRUE(forgot.exited && forgot.status == 2) << forgot;
    EXPECT_EQ(forgot.err.rfind("tbltool: sql: tables names a folder or a file: give the query after the tables\n", 0),
              0u)
        << forgot;
}

TEST_F(TbltoolSql, InsertUpdateAndDeleteChangeTheTablesInPlace) {
    auto csv = [&](const std::string& query) {
        const RunResult r = sql({"--format", "csv", "tables", query});
        EXPECT_TRUE(r.exited && r.status == 0) << r;
        return r.out;
    };
    auto sound = [&](const char* when) {
        for (const char* name : {"tables/fruit", "tables/shop"}) {
            const RunResult r = tool({"check", name}, dir.path());
            EXPECT_TRUE(r.exited && r.status == 0) << when << ": " << r;
        }
        EXPECT_FALSE(fs::exists(tables() / ".Fruit.db.journal"));
    };
    const std::string all = "SELECT NAME, QTY, PRICE FROM fruit ORDER BY NAME";
    EXPECT_EQ(csv("INSERT INTO fruit VALUES ('kiwi', 4, 0.5); UPDATE fruit SET QTY = QTY + 1 WHERE NAME = 'fig';"
                  "DELETE FROM fruit WHERE NAME = 'pear'; " + all),
              "NAME,QTY,PRICE\r\napple,3,1.5\r\n\"cherry, red\",0,1234.125\r\nfig,13,2\r\nkiwi,4,0.5\r\n");
    sound("after statements in autocommit mode");
    // One transaction over both tables, seen by its own statements, and then by another run.
    EXPECT_EQ(csv("BEGIN; INSERT INTO shop SELECT NAME, 'new stall' FROM fruit WHERE QTY > 3;"
                  "UPDATE fruit SET NAME = NAME || ' (sold out)' WHERE QTY = 0;"
                  "SELECT count(*) AS n FROM shop; COMMIT"),
              "n\r\n6\r\n");
    EXPECT_EQ(csv("SELECT NAME FROM shop WHERE SHOP = 'new stall' ORDER BY 1; SELECT NAME FROM fruit WHERE QTY = 0"),
              "NAME\r\nfig\r\nkiwi\r\n\nNAME\r\n\"cherry, red (sold out)\"\r\n");
    sound("after a transaction over two tables");
    // A failed statement in a transaction, and a transaction left open: nothing of it is written.
    const std::string before = csv(all);
    const RunResult bad = sql({"tables", "BEGIN; DELETE FROM fruit; INSERT INTO fruit VALUES ('plum', 'many', 1); COMMIT"});
    EXPECT_TRUE(bad.exited && bad.status == 1) << bad;
    EXPECT_NE(bad.err.find("QTY: \"many\" is not a number"), std::string::npos) << bad;
    EXPECT_NE(bad.err.find("rolled back"), std::string::npos) << bad;
    const RunResult open = sql({"tables", "BEGIN; DELETE FROM fruit"});
    EXPECT_TRUE(open.exited && open.status == 1) << open;
    EXPECT_NE(open.err.find("BEGIN without COMMIT"), std::string::npos) << open;
    EXPECT_EQ(csv(all), before);
    sound("after transactions rolled back");
}

}  // namespace
