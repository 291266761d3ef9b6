// The SQLite module "dosdb" in a program that links SQLite: a table of queries run on our tables
// in place and on their SQLite exports (`tbltool dump --format sqlite`) must give the same rows;
// the planner must use the indexes for equality, ranges and ORDER BY; writes are refused; the
// table files stay as they were; damaged tables end the query with an error naming the table.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "dos/values.h"
#include "report_fixture.h"
#include "schema/field_text.h"
#include "sqlite/columns.h"
#include "sqlite/source.h"
#include "sqlite/vtab.h"
#include "table/table.h"
#include "tbltool_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using report_fixture::Row;
using Rows = std::vector<std::vector<std::string>>;

// The code-page table: text stored as CP437 bytes.
const char* const kWordsSchema =
    "field WORD text\n"
    "field N short\n"
    "index by_word 1 WORD\n";

// Literals are split after a hex escape when the next character is a hex digit: "\x81ber" would
// read \x81be as one escape. "na\x8bve" needs no split because v is no hex digit. Rows 2 and 8
// hold the same word, which gives the index a duplicate key with different N.
std::vector<Row> words_rows() {
    return {{"\x81"
             "ber",
             "1"},
            {"caf\x82", "2"},
            {"na\x8bve", "3"},
            {"Stra\xe1"
             "e",
             "4"},
            {"plain", "5"},
            {"\x9c"
             "5 note",
             "6"},
            {"CAF\x90", "7"},
            {"caf\x82", "8"}};
}

// A connection with the module registered; results as typed text, one string per value.
class Db {
public:
    // SQLite runs automatic extensions while it opens a connection, so the registration has to
    // come before sqlite3_open. It holds for the whole process, and registering the same function
    // again changes nothing, so each Db can do it.
    explicit Db(const std::string& path) {
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(dosdb_sqlite_register));
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "cannot open " << path;
    }
    // sqlite3_close refuses to close while a statement is unfinalized; query finalizes its
    // statement on each path, which lets this succeed.
    ~Db() { sqlite3_close(db_); }
    // A copy would close the same connection a second time.
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // Runs `sql`; gives the rows, or sets `error`.
    Rows query(const std::string& sql, std::string* error = nullptr) {
        // Rows read before a step fails stay in the result, so a caller expecting damage has to
        // look at the error and not at the row count.
        Rows rows;
        sqlite3_stmt* st = nullptr;
        int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr);
        // Lets the loop start after a good prepare. A failed prepare keeps its code, skips the
        // loop and reaches the same error check as a failed step.
        if (rc == SQLITE_OK) rc = SQLITE_ROW;
        // The inner assignment replaces rc with the step's result, so the loop leaves either
        // SQLITE_DONE or the error code behind.
        while (rc == SQLITE_ROW && (rc = sqlite3_step(st)) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) row.push_back(typed(st, i));
            rows.push_back(std::move(row));
        }
        if (rc != SQLITE_DONE) {
            // Copied before the statement is finalized, because the library owns the text and
            // later calls on the connection may change it.
            const std::string m = sqlite3_errmsg(db_);
            // With a place for the error, the caller judges it; without one, the failure fails the
            // test. On success the string is left alone, so a test that expects a message finds
            // its own empty string and fails.
            if (error != nullptr) {
                *error = m;
            } else {
                ADD_FAILURE() << sql << ": " << m;
            }
        }
        // Finalizing a null statement, as after a failed prepare, does nothing.
        sqlite3_finalize(st);
        return rows;
    }
    void exec(const std::string& sql) {
        char* m = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &m) != SQLITE_OK) ADD_FAILURE() << sql << ": " << m;
        // The message is allocated by SQLite and must be released with its own free function,
        // which accepts null.
        sqlite3_free(m);
    }
    // The EXPLAIN QUERY PLAN lines of `sql`, joined.
    std::string plan(const std::string& sql) {
        std::string out;
        // The last column of a plan row is its description. It passes through typed like other
        // values, so the lines begin with "t:"; callers search inside the text and do not compare
        // whole lines.
        for (const auto& r : query("EXPLAIN QUERY PLAN " + sql)) out += r.back() + "\n";
        return out;
    }

private:
    // The prefix keeps values of different types apart: integer 1 gives "i:1", real 1.0 gives
    // "r:1" and text '1' gives "t:1". A column that came back with the wrong type therefore fails
    // the comparison even when its digits agree.
    static std::string typed(sqlite3_stmt* st, int i) {
        char buf[64];
        switch (sqlite3_column_type(st, i)) {
        case SQLITE_INTEGER: return "i:" + std::to_string(sqlite3_column_int64(st, i));
        // Seventeen significant digits tell any two different doubles apart, so a value rounded on
        // the way shows up as a difference.
        case SQLITE_FLOAT: std::snprintf(buf, sizeof buf, "r:%.17g", sqlite3_column_double(st, i)); return buf;
        case SQLITE_NULL: return "null";
        default: return "t:" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
        }
    }
    sqlite3* db_ = nullptr;
};

// The tables, their schema files and their exports, made once.
class SqliteModule : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Tests that ran earlier in this process may have left tables open through the module, so
        // these are let go first and the engine is stopped after them, before new tables are
        // built.
        dosdb_sqlite::release_idle_tables();
        tbl_shutdown();
        dir_ = new testing_support::ScratchDir();
        const fs::path d = dir_->path();
        tbltool_support::build_parts(d, 300, 128);
        report_fixture::write_text(d / "parts.schema", tbltool_support::kPartsSchema);
        report_fixture::build_table(d, "words", kWordsSchema, words_rows());
        report_fixture::write_text(d / "words.schema", kWordsSchema);
        const std::string src = DOSDB_SOURCE_DIR;
        const auto r0 = tbltool_support::tool(
            {"build", "item", "--csv", src + "/examples/item.csv", "--schema", src + "/examples/item.schema"}, d);
        ASSERT_EQ(r0.status, 0) << r0.err;
        fs::copy_file(src + "/examples/item.schema", d / "item.schema");
        // The second string is the encoding for the export. Only words has one, matching the
        // encoding='437' of its virtual table, so both sides hand SQLite the same UTF-8 text.
        for (const auto& [name, extra] :
             std::vector<std::pair<std::string, std::string>>{{"parts", ""}, {"words", "437"}, {"item", ""}}) {
            std::vector<std::string> args{"dump",     name,     "--schema", name + ".schema",
                                          "--format", "sqlite", "--output", name + ".sqlite"};
            if (!extra.empty()) args.insert(args.end(), {"--encoding", extra});
            const auto r = tbltool_support::tool(args, d);
            ASSERT_EQ(r.status, 0) << r.err;
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    // Our tables as virtual tables of one connection (parts twice, under two names).
    static void create_ours(Db& db, const fs::path& d) {
        const std::string p = d.string();
        db.exec("CREATE VIRTUAL TABLE parts USING dosdb(path='" + p + "/parts', schema='" + p + "/parts.schema')");
        db.exec("CREATE VIRTUAL TABLE parts2 USING dosdb(path='" + p + "/parts', schema='" + p + "/parts.schema')");
        db.exec("CREATE VIRTUAL TABLE words USING dosdb(path='" + p + "/words', schema='" + p +
                "/words.schema', encoding='437')");
        db.exec("CREATE VIRTUAL TABLE item USING dosdb(path='" + p + "/item', schema='" + p + "/item.schema')");
    }
    // The exports, under the same names.
    static void attach_exports(Db& db, const fs::path& d) {
        // The attached databases get an x_ prefix, but the queries need none: SQLite looks for an
        // unqualified table name in the attached databases too, so parts finds x_parts.parts.
        for (const char* name : {"parts", "words", "item"}) {
            db.exec("ATTACH '" + (d / (std::string(name) + ".sqlite")).string() + "' AS x_" + name);
        }
        // The view is temporary because SQLite lets only temporary views refer to tables of
        // another attached database.
        db.exec("CREATE TEMP VIEW parts2 AS SELECT * FROM x_parts.parts");
    }

    // Shared by the tests of this suite, which must leave its files unchanged; tests that damage
    // files use the directory of SqliteDamage instead.
    static testing_support::ScratchDir* dir_;
};

testing_support::ScratchDir* SqliteModule::dir_ = nullptr;

struct QueryCase {
    const char* sql;
    bool ordered;  // the rows' order is part of the result
    // Set where an empty answer is acceptable, such as QTY = 2.5 on a whole-number field;
    // elsewhere no rows counts as a failure.
    bool may_be_empty = false;
};

// Mark a query as ordered only when its output is fully determined: one row, or an ORDER BY whose
// ties look the same. "SELECT QTY ... ORDER BY QTY" qualifies because tied rows print the same
// value, and upper(NAME) makes names that differ just in ASCII letter case print alike.
const QueryCase kQueries[] = {
    {"SELECT count(*), sum(AMOUNT), sum(QTY), min(RATE), max(ID) FROM parts", true},
    {"SELECT * FROM parts", false},
    // Equality and ranges on the first key field of each index.
    {"SELECT * FROM parts WHERE NAME = 'bolt'", false},
    {"SELECT * FROM parts WHERE NAME = 'GEAR BOX'", false},
    {"SELECT * FROM parts WHERE NAME = ''", false},
    {"SELECT * FROM parts WHERE NAME IN ('nut', 'Cam', 'none')", false},
    {"SELECT ROW, NAME FROM parts WHERE NAME >= 'c' AND NAME < 'h'", false},
    {"SELECT ROW, NAME FROM parts WHERE NAME > 'Gear'", false},
    {"SELECT ROW, NAME FROM parts WHERE NAME <= 'bolt'", false},
    {"SELECT ROW, QTY FROM parts WHERE QTY = -4", false},
    {"SELECT ROW, QTY FROM parts WHERE QTY BETWEEN -10 AND 10", false},
    {"SELECT ROW, QTY FROM parts WHERE QTY > 90.5", false},
    {"SELECT ROW, QTY FROM parts WHERE QTY < -99 OR QTY >= 99", false},
    {"SELECT ROW, QTY FROM parts WHERE QTY = 2.5", false, true},
    {"SELECT ROW, QTY FROM parts WHERE QTY > 40000", false, true},
    {"SELECT ROW, QTY FROM parts WHERE QTY = '7'", false},
    {"SELECT ROW, AMOUNT FROM parts WHERE AMOUNT BETWEEN -10 AND 12.5", false},
    {"SELECT ROW, AMOUNT FROM parts WHERE AMOUNT > 60", false},
    {"SELECT ROW, AMOUNT FROM parts WHERE AMOUNT = -0.0", false, true},
    {"SELECT ROW, ID FROM parts WHERE ID >= 20000 AND ID <= 30000", false},
    {"SELECT ROW, ID FROM parts WHERE ID IN (-50000, 7919, 15838)", false},
    // ORDER BY: by an index's key order, and by SQLite.
    {"SELECT upper(NAME) FROM parts ORDER BY NAME", true},
    {"SELECT QTY FROM parts ORDER BY QTY", true},
    {"SELECT QTY, upper(NAME) FROM parts ORDER BY QTY, NAME", true},
    {"SELECT AMOUNT FROM parts WHERE AMOUNT > 0 ORDER BY AMOUNT", true},
    {"SELECT ROW FROM parts ORDER BY ROW DESC", true},
    {"SELECT ROW FROM parts ORDER BY QTY DESC, ROW", true},
    // Values the index cannot search for, with the order still the index's.
    {"SELECT QTY FROM parts WHERE QTY < 'x' ORDER BY QTY", true},
    {"SELECT upper(NAME) FROM parts WHERE NAME < 'gear\\' ORDER BY NAME", true},
    {"SELECT INVOICE FROM item WHERE INVOICE = 10446", false},
    {"SELECT NAME, count(*), sum(QTY) FROM parts GROUP BY upper(NAME) ORDER BY 1", false},
    // Two of our tables at once: the table joined with itself.
    {"SELECT a.ROW, b.ROW FROM parts a JOIN parts2 b ON a.QTY = b.QTY AND a.ROW < b.ROW", false},
    {"SELECT a.ROW, count(*) FROM parts a JOIN parts2 b ON a.NAME = b.NAME WHERE a.QTY > 80 GROUP BY a.ROW", false},
    {"SELECT count(*) FROM parts a, parts b WHERE a.QTY = b.QTY", true},
    // Typed values: char, short, long, float, double, text with commas, quotes and line breaks.
    {"SELECT typeof(CODE), typeof(QTY), typeof(ID), typeof(RATE), typeof(AMOUNT), typeof(NOTE) FROM parts LIMIT 1",
     true},
    {"SELECT ROW, NOTE FROM parts WHERE NOTE LIKE '%\"%' OR NOTE LIKE '%,%' OR instr(NOTE, char(10))", false},
    {"SELECT sum(RATE * CODE), avg(AMOUNT) FROM parts", true},
    // Code-page text.
    {"SELECT WORD, N FROM words", false},
    {"SELECT N FROM words WHERE WORD = 'über'", false},
    {"SELECT N FROM words WHERE WORD = 'café'", false},
    {"SELECT N FROM words WHERE WORD = 'Straße'", false},
    {"SELECT N FROM words WHERE WORD = 'CAFÉ'", false},
    {"SELECT N FROM words WHERE WORD = 'ÜBER'", false, true},
    {"SELECT WORD, length(WORD) FROM words WHERE WORD > 'c'", false},
    {"SELECT WORD FROM words ORDER BY WORD, N", true},
    // The sample table.
    {"SELECT INVOICE, CUSTOMER, TOTAL FROM item WHERE INVOICE = '10446'", false},
    {"SELECT INVOICE FROM item WHERE INVOICE BETWEEN '10420' AND '10430'", false},
    {"SELECT CUSTOMER, DATE FROM item WHERE CUSTOMER = 'baker hardware'", false},
    {"SELECT upper(CUSTOMER), sum(TOTAL) FROM item GROUP BY upper(CUSTOMER)", false},
    {"SELECT a.INVOICE, a.MODEL, b.MODEL FROM item a JOIN item b USING (INVOICE) WHERE a.MODEL < b.MODEL", false},
};

// Works on its own copy. Duplicate rows are kept, so a row returned twice on one side and once on
// the other still counts as a difference.
Rows sorted(Rows r) {
    std::sort(r.begin(), r.end());
    return r;
}

// Runs the same text on both connections. The export is read by SQLite's own tables and so gives
// the reference answer for comparison, typing and grouping.
TEST_F(SqliteModule, QueriesGiveWhatTheExportGives) {
    Db ours(":memory:");
    create_ours(ours, dir_->path());
    Db theirs(":memory:");
    attach_exports(theirs, dir_->path());
    for (const QueryCase& q : kQueries) {
        const Rows a = ours.query(q.sql);
        const Rows b = theirs.query(q.sql);
        if (q.ordered) {
            EXPECT_EQ(a, b) << q.sql;
        } else {
            EXPECT_EQ(sorted(a), sorted(b)) << q.sql;
        }
        // Looking at the export's rows is enough: if ours were empty and these not, the comparison
        // above would have failed already.
        if (!q.may_be_empty) {
            EXPECT_FALSE(b.empty()) << "a query with no rows shows little: " << q.sql;
        }
    }
}

TEST_F(SqliteModule, ThePlannerUsesTheIndexes) {
    Db db(":memory:");
    create_ours(db, dir_->path());
    struct PlanCase {
        const char* sql;
        const char* index;  // null: a scan in stored order
    };
    // A comparison under another collation asks a different question from the one the key order
    // answers, so the COLLATE cases must be scans, like the condition on ROW and the query with no
    // condition.
    const PlanCase cases[] = {
        {"SELECT * FROM parts WHERE NAME = 'bolt'", "by_name"},
        {"SELECT * FROM parts WHERE QTY BETWEEN 1 AND 5", "by_qty"},
        {"SELECT * FROM parts WHERE AMOUNT < -60", "by_amount"},
        {"SELECT * FROM parts WHERE ID > 49000", "by_id"},
        {"SELECT * FROM parts ORDER BY NAME", "by_name"},
        {"SELECT * FROM parts ORDER BY QTY", "by_qty"},
        {"SELECT * FROM words WHERE WORD = 'über'", "by_word"},
        {"SELECT * FROM item WHERE INVOICE = '10446'", "invoice_num"},
        {"SELECT * FROM item WHERE CUSTOMER >= 'b' AND CUSTOMER < 'c'", "by_customer"},
        {"SELECT * FROM parts", nullptr},
        {"SELECT * FROM parts WHERE ROW = 'r1000'", nullptr},
        {"SELECT * FROM parts WHERE NAME = 'bolt' COLLATE RTRIM", nullptr},
        {"SELECT * FROM parts WHERE NAME > 'bolt' COLLATE NOCASE", nullptr},
    };
    for (const PlanCase& c : cases) {
        const std::string plan = db.plan(c.sql);
        // SQLite prints a virtual table's plan as "INDEX number:string", and the module's string
        // starts with the index name, so by_qty is looked for as ":by_qty".
        if (c.index != nullptr) {
            EXPECT_NE(plan.find(std::string(":") + c.index), std::string::npos) << c.sql << "\n" << plan;
        } else {
            // The two searches agree when the first INDEX in the plan is "INDEX 0:", the scan, or
            // when the plan has neither. With "INDEX 1:by_name" the first gives a position and the
            // second a different result, and the check fails.
            EXPECT_EQ(plan.find("INDEX"), plan.find("INDEX 0:")) << c.sql << "\n" << plan;
        }
        // For the two ORDER BY cases this shows that the index walk delivers the order itself and
        // SQLite adds no sort.
        EXPECT_EQ(plan.find("USE TEMP B-TREE FOR ORDER BY"), std::string::npos) << c.sql << "\n" << plan;
    }
    // ORDER BY that the keys cannot give is left to SQLite.
    EXPECT_NE(db.plan("SELECT * FROM parts ORDER BY NAME DESC").find("TEMP B-TREE"), std::string::npos);
    // The index on WORD serves the equality case above but not this order: the module must leave
    // the sorting of the code-page text to SQLite.
    EXPECT_NE(db.plan("SELECT * FROM words ORDER BY WORD").find("TEMP B-TREE"), std::string::npos);
}

TEST_F(SqliteModule, WritesAreRefusedAndTheFilesStayAsTheyWere) {
    const auto before = tbltool_support::file_states(dir_->path());
    {
        Db db(":memory:");
        create_ours(db, dir_->path());
        for (const char* sql : {"INSERT INTO parts(ROW) VALUES ('x')", "UPDATE parts SET QTY = 1",
                                "DELETE FROM parts WHERE NAME = 'bolt'", "DELETE FROM words"}) {
            std::string error;
            // Goes through query, not exec, because the refusal is the expected result and exec
            // would count it as a failure.
            db.query(sql, &error);
            EXPECT_NE(error.find("is read-only"), std::string::npos) << sql << ": " << error;
        }
        // Reading along an index and dropping a virtual table must not touch the files either;
        // parts2 shares its files with parts.
        db.query("SELECT * FROM parts ORDER BY NAME");
        db.query("SELECT * FROM parts WHERE QTY = 5");
        db.exec("DROP TABLE parts2");
    }
    EXPECT_TRUE(before == tbltool_support::file_states(dir_->path()));
}

TEST_F(SqliteModule, WithoutASchemaFileTheInferredSchemaReadsTheSame) {
    Db db(":memory:");
    create_ours(db, dir_->path());
    const std::string p = dir_->path().string();
    // Leaves out the schema argument entirely, while the next statement passes the path without
    // its name and asks for 'auto' in words. Both ways must lead to inference.
    db.exec("CREATE VIRTUAL TABLE parts_auto USING dosdb(path='" + p + "/parts')");
    db.exec("CREATE VIRTUAL TABLE item_auto USING dosdb('" + p + "/item', schema = 'auto')");
    // The rows are compared unsorted, so the inferred table must also give them in the same order.
    EXPECT_EQ(db.query("SELECT * FROM parts_auto"), db.query("SELECT * FROM parts"));
    EXPECT_EQ(db.query("SELECT * FROM item_auto ORDER BY INVOICE"), db.query("SELECT * FROM item ORDER BY INVOICE"));
}

TEST_F(SqliteModule, ArgumentsThatNameNoTableSayWhy) {
    Db db(":memory:");
    const std::string p = dir_->path().string();
    struct BadCase {
        std::string sql;
        const char* says;
    };
    // The name t can be used again in each case because none of the statements may succeed in
    // creating it.
    const BadCase cases[] = {
        {"CREATE VIRTUAL TABLE t USING dosdb()", "names no table"},
        {"CREATE VIRTUAL TABLE t USING dosdb(path='" + p + "/nothere', schema='" + p + "/parts.schema')",
         "cannot open table"},
        {"CREATE VIRTUAL TABLE t USING dosdb(path='" + p + "/parts', schema='" + p + "/words.schema')",
         "does not describe"},
        {"CREATE VIRTUAL TABLE t USING dosdb(path='" + p + "/parts', colour='red')", "unknown argument"},
        {"CREATE VIRTUAL TABLE t USING dosdb(path='" + p + "/words', schema='" + p +
             "/words.schema', encoding='klingon')",
         "unknown encoding"},
    };
    for (const BadCase& c : cases) {
        std::string error;
        db.query(c.sql, &error);
        EXPECT_NE(error.find(c.says), std::string::npos) << c.sql << ": " << error;
    }
}

// ---- Text that is not UTF-8, and tables rebuilt under a connection -------------------------------

class SqliteTables : public ::testing::Test {
protected:
    void SetUp() override {
        dosdb_sqlite::release_idle_tables();
        tbl_shutdown();
    }
    // Builds (or rebuilds) table `name` with tbltool from `schema` and `rows`, as a user would.
    void build(const std::string& name, const std::string& schema, const Row& header, const std::vector<Row>& rows) {
        dosdb_sqlite::release_idle_tables();  // a build waits for the readers
        report_fixture::write_text(dir_ / (name + ".schema"), schema);
        report_fixture::write_text(dir_ / (name + ".csv"), report_fixture::csv_text(header, rows));
        const auto r = tbltool_support::tool(
            {"build", name, "--csv", name + ".csv", "--schema", name + ".schema", "--force"}, dir_.path());
        ASSERT_EQ(r.status, 0) << r.err;
    }
    testing_support::ScratchDir dir_;
};

TEST_F(SqliteTables, TextThatIsNotUtf8IsRangedAndOrderedAsSqliteSeesIt) {
    // Code-page bytes read without encoding= reach SQLite in the escaped form ("A\x8E1"), which
    // sorts elsewhere than the bytes do in the index: such a column is served by a scan.
    const std::string schema = "field NAME text\nfield N short\nindex by_name 1 NAME\n";
    const std::vector<Row> rows = {{"A\x8e" "1", "1"}, {"A[2", "2"}, {"A\\3", "3"},     {"A]4", "4"},
                                   {"AB5", "5"},        {"a\x8e\x8e" "6", "6"}, {"Zz7", "7"}, {"A\x9a" "8", "8"},
                                   {"plain9", "9"}};
    build("codes", schema, {"NAME", "N"}, rows);
    // The same words, all UTF-8: the index serves them.
    build("clean", schema, {"NAME", "N"}, {{"A1", "1"}, {"A[2", "2"}, {"A]4", "4"}, {"AB5", "5"}, {"b6", "6"}});
    for (const char* name : {"codes", "clean"}) {
        const auto r = tbltool_support::tool({"dump", name, "--schema", std::string(name) + ".schema", "--format",
                                              "sqlite", "--output", std::string(name) + ".sqlite"},
                                             dir_.path());
        ASSERT_EQ(r.status, 0) << r.err;
    }
    Db ours(":memory:");
    Db theirs(":memory:");
    const std::string p = dir_.path().string();
    for (const char* name : {"codes", "clean"}) {
        const std::string n = name;
        ours.exec("CREATE VIRTUAL TABLE " + n + " USING dosdb(path='" + p + "/" + n + "', schema='" + p + "/" + n +
                  ".schema')");
        ours.exec("CREATE VIRTUAL TABLE " + n + "_auto USING dosdb(path='" + p + "/" + n + "')");
        theirs.exec("ATTACH '" + p + "/" + n + ".sqlite' AS x_" + n);
        theirs.exec("CREATE TEMP VIEW " + n + "_auto AS SELECT * FROM x_" + n + "." + n);
    }
    struct Case {
        std::string ours;
        std::string theirs;  // the export's query, with the module's collation where order counts
        bool ordered;
    };
    std::vector<Case> cases;
    for (const std::string t : {"codes", "codes_auto", "clean", "clean_auto"}) {
        cases.push_back({"SELECT N FROM " + t + " WHERE NAME > 'A[' AND NAME < 'A]'",
                         "SELECT N FROM " + t + " WHERE NAME > 'A[' AND NAME < 'A]'", false});
        // (The export's text columns fold to lower case, the module's as the keys do: to upper case.)
        cases.push_back({"SELECT N FROM " + t + " WHERE NAME >= 'A\\'",
                         "SELECT N FROM " + t + " WHERE NAME COLLATE dosdb >= 'A\\'", false});
        cases.push_back({"SELECT N FROM " + t + " WHERE NAME < 'A]'",
                         "SELECT N FROM " + t + " WHERE NAME COLLATE dosdb < 'A]'", false});
        cases.push_back({"SELECT NAME, N FROM " + t + " ORDER BY NAME",
                         "SELECT NAME, N FROM " + t + " ORDER BY NAME COLLATE dosdb", true});
        cases.push_back({"SELECT N FROM " + t + " WHERE NAME > 'A' ORDER BY NAME",
                         "SELECT N FROM " + t + " WHERE NAME COLLATE dosdb > 'A' ORDER BY NAME COLLATE dosdb", true});
    }
    for (const Case& c : cases) {
        const Rows a = ours.query(c.ours);
        const Rows b = theirs.query(c.theirs);
        EXPECT_FALSE(b.empty()) << c.theirs;
        EXPECT_EQ(c.ordered ? a : sorted(a), c.ordered ? b : sorted(b)) << c.ours;
    }
    // The clean table keeps its index plans; the other is scanned and sorted by SQLite.
    EXPECT_NE(ours.plan("SELECT * FROM clean WHERE NAME > 'A[' AND NAME < 'A]'").find(":by_name"), std::string::npos);
    EXPECT_NE(ours.plan("SELECT * FROM clean ORDER BY NAME").find(":by_name"), std::string::npos);
    EXPECT_EQ(ours.plan("SELECT * FROM codes WHERE NAME > 'A[' AND NAME < 'A]'").find(":by_name"),
              std::string::npos);
    EXPECT_NE(ours.plan("SELECT * FROM codes ORDER BY NAME").find("TEMP B-TREE"), std::string::npos);
    // An equality is served by the index either way.
    EXPECT_NE(ours.plan("SELECT * FROM codes WHERE NAME = 'AB5'").find(":by_name"), std::string::npos);
    EXPECT_EQ(ours.query("SELECT N FROM codes WHERE NAME = 'ab5'"), Rows{{"i:5"}});
}

TEST_F(SqliteTables, EveryRecordIsProvenByItsKeyAndEndsInItsNul) {
    const std::string src = DOSDB_SOURCE_DIR;
    const auto b = tbltool_support::tool(
        {"build", "item", "--csv", src + "/examples/item.csv", "--schema", src + "/examples/item.schema"}, dir_.path());
    ASSERT_EQ(b.status, 0) << b.err;
    const tbltool_support::Bytes data = tbltool_support::read_bytes(dir_ / "ITEM.DB");
    const tbltool_support::Bytes index = tbltool_support::read_bytes(dir_ / "ITEM.IDX");
    const auto positions = report_fixture::record_positions(data);
    const std::string p = dir_.path().string();
    auto error_of = [&](const std::string& sql) {
        dosdb_sqlite::release_idle_tables();
        Db db(":memory:");
        db.exec("CREATE VIRTUAL TABLE item USING dosdb(path='" + p + "/item', schema='" + src +
                "/examples/item.schema')");
        std::string error;
        const Rows rows = db.query(sql, &error);
        return error.empty() ? "no error: " + (rows.empty() || rows[0].empty() ? "" : rows[0][0]) : error;
    };
    // A key of invoice_num that names another live record (4 bytes changed): the walk stops,
    // also where no column is read.
    tbltool_support::IndexFile f = tbltool_support::read_index(dir_ / "ITEM.IDX");
    const std::uint32_t leaf = f.leaves().at(1);
    const std::size_t slot = f.slot(leaf, 0);
    ASSERT_EQ(f.first_key_byte(leaf, 0), 0x01);
    const auto named = tbltool_support::get32(f.b, slot + 4);
    tbltool_support::put32(f.b, slot + 4, named == positions[0] ? positions[1] : positions[0]);
    tbltool_support::write_bytes(dir_ / "ITEM.IDX", f.b);
    for (const char* sql : {"SELECT count(*), count(DISTINCT _position) FROM (SELECT _position FROM item ORDER BY "
                            "INVOICE)",
                            "SELECT sum(TOTAL) FROM (SELECT TOTAL FROM item ORDER BY INVOICE)"}) {
        const std::string e = error_of(sql);
        EXPECT_NE(e.find("table " + p + "/item: the index invoice_num names position "), std::string::npos)
            << sql << ": " << e;
    }
    tbltool_support::write_bytes(dir_ / "ITEM.IDX", index);
    // A body whose last NUL is a letter, and one whose length word was lowered by 2: in stored
    // order and along an index alike.
    for (const std::string how : {"letter", "shorter"}) {
        tbltool_support::Bytes d = data;
        const std::uint32_t at = positions[7];
        const auto n = static_cast<std::int16_t>(report_fixture::length_word(d, at));
        if (how == "letter") {
            d[at + 2 + static_cast<std::uint32_t>(n) - 1] = 'A';
        } else {
            store_u16(&d[at], static_cast<std::uint16_t>(n - 2));
        }
        tbltool_support::write_bytes(dir_ / "ITEM.DB", d);
        const std::string e = error_of("SELECT * FROM item");
        EXPECT_NE(e.find("table " + p + "/item: stopped at offset " + std::to_string(at) +
                         " of the data file: the record there does not end in a NUL"),
                  std::string::npos)
            << how << ": " << e;
        const std::string x = error_of("SELECT * FROM item ORDER BY INVOICE");
        EXPECT_NE(x.find("table " + p + "/item: "), std::string::npos) << how << ": " << x;
        EXPECT_EQ(x.find("no error"), std::string::npos) << how << ": " << x;
    }
    tbltool_support::write_bytes(dir_ / "ITEM.DB", data);
    EXPECT_EQ(error_of("SELECT count(*) FROM (SELECT _position FROM item ORDER BY INVOICE)"), "no error: i:40");
}

TEST_F(SqliteTables, ARebuiltTableIsReadAsItIsNowOrTheStatementSaysToDeclareItAgain) {
    const std::string shorts = "field ITEM text\nfield QUANTITY short\nindex by_item 1 ITEM\n";
    build("stock", shorts, {"ITEM", "QUANTITY"}, {{"bolt", "3"}, {"nut", "4"}});
    Db db(":memory:");
    const std::string p = dir_.path().string();
    db.exec("CREATE VIRTUAL TABLE stock USING dosdb(path='" + p + "/stock', schema='auto')");
    EXPECT_EQ(db.query("SELECT sum(QUANTITY) FROM stock"), Rows{{"i:7"}});
    // Rebuilt with the same fields and types: the connection reads the new records.
    build("stock", shorts, {"ITEM", "QUANTITY"}, {{"bolt", "3"}, {"nut", "4"}, {"washer", "10"}});
    EXPECT_EQ(db.query("SELECT sum(QUANTITY) FROM stock"), Rows{{"i:17"}});
    EXPECT_EQ(db.query("SELECT QUANTITY FROM stock WHERE ITEM = 'washer'"), Rows{{"i:10"}});
    // Rebuilt with QUANTITY a double: no statement reads it with the old types.
    const std::string doubles = "field ITEM text\nfield QUANTITY double\nindex by_item 1 ITEM\n";
    build("stock", doubles, {"ITEM", "QUANTITY"}, {{"bolt", "2.5"}, {"nut", "4.25"}});
    for (const char* sql : {"SELECT sum(QUANTITY) FROM stock", "SELECT * FROM stock WHERE ITEM = 'nut'"}) {
        std::string error;
        db.query(sql, &error);
        EXPECT_NE(error.find("table " + p + "/stock was replaced since virtual table stock was declared"),
                  std::string::npos)
            << sql << ": " << error;
        EXPECT_NE(error.find("field QUANTITY was short, is now double"), std::string::npos) << error;
        EXPECT_NE(error.find("DROP TABLE stock; CREATE VIRTUAL TABLE stock USING dosdb(path='" + p +
                             "/stock', schema='auto')"),
                  std::string::npos)
            << error;
    }
    // Declared again as the message says, it reads the new types.
    db.exec("DROP TABLE stock");
    db.exec("CREATE VIRTUAL TABLE stock USING dosdb(path='" + p + "/stock', schema='auto')");
    EXPECT_EQ(db.query("SELECT sum(QUANTITY) FROM stock"), Rows{{"r:6.75"}});
}

// ---- Damaged tables ---------------------------------------------------------------------------------

class SqliteDamage : public ::testing::Test {
protected:
    // Runs before each test and builds fresh files, since the tests below overwrite them.
    void SetUp() override {
        // The builder's tree writer needs the engine stopped; the module's last query left it.
        dosdb_sqlite::release_idle_tables();
        tbl_shutdown();
        tbltool_support::build_parts(dir_.path(), 400, 128);
        report_fixture::write_text(dir_ / "parts.schema", tbltool_support::kPartsSchema);
    }
    // Opens a new connection for each query and returns an empty string if the query succeeds. The
    // CREATE goes through exec, so the damage must be of a kind that still lets the table be
    // declared; otherwise the test fails there.
    std::string error_of(const std::string& sql) {
        Db db(":memory:");
        const std::string p = dir_.path().string();
        db.exec("CREATE VIRTUAL TABLE parts USING dosdb(path='" + p + "/parts', schema='" + p + "/parts.schema')");
        std::string error;
        db.query(sql, &error);
        return error;
    }
    testing_support::ScratchDir dir_;
};

TEST_F(SqliteDamage, ABadLengthWordEndsEveryQueryWithTheTableNamed) {
    const auto positions = report_fixture::record_positions(dir_.read("PARTS.DB"));
    // Record 200 of 400, counted from 0, now claims 30000 bytes, so the scan gets through the
    // records before it and fails in the middle of the table.
    report_fixture::set_length_word(dir_ / "PARTS.DB", positions[200], 30000);
    // The first query needs no column values and the second reads them for each row; neither may
    // return the part it managed to count.
    for (const char* sql : {"SELECT count(*) FROM parts", "SELECT sum(QTY) FROM parts WHERE ROW <> ''"}) {
        const std::string e = error_of(sql);
        EXPECT_NE(e.find("table " + dir_.path().string() + "/parts"), std::string::npos) << sql << ": " << e;
        EXPECT_NE(e.find("a seek, read or close of the data file failed"), std::string::npos) << e;
    }
}

TEST_F(SqliteDamage, ADataFileCutShortIsNoShortResult) {
    // The scan reads the data file in chunks: a cut inside the last record's body, inside its
    // length word and inside a record of a chunk further on must each end the scan in an error.
    const std::vector<std::uint8_t> bytes = dir_.read("PARTS.DB");
    const std::string whole(bytes.begin(), bytes.end());
    const auto positions = report_fixture::record_positions(bytes);
    // The first cut drops the last byte of the file, the second leaves one byte of the last
    // record's two-byte length word, and the third stops five bytes after the start of record 300.
    const std::vector<std::uintmax_t> cuts = {bytes.size() - 1, positions.back() + 1, positions[300] + 5};
    for (std::uintmax_t cut : cuts) {
        fs::resize_file(dir_ / "PARTS.DB", cut);
        for (const char* sql : {"SELECT count(*) FROM parts", "SELECT sum(QTY) FROM parts"}) {
            const std::string e = error_of(sql);
            EXPECT_NE(e.find("table " + dir_.path().string() + "/parts"), std::string::npos)
                << "cut at " << cut << ": " << sql << ": " << e;
        }
        // Puts the full contents back so that each cut is made in an undamaged file and does not
        // depend on the cuts before it.
        report_fixture::write_text(dir_ / "PARTS.DB", whole);
    }
}

TEST_F(SqliteDamage, AKeyThatNamesADeletedRecordEndsTheWalk) {
    const auto positions = report_fixture::record_positions(dir_.read("PARTS.DB"));
    const auto data = dir_.read("PARTS.DB");
    // A negative length word marks a deleted record and its absolute value keeps the size, so 60
    // becomes -60 and a scan can still step over it. The index is left alone and its key goes on
    // naming the record.
    report_fixture::set_length_word(dir_ / "PARTS.DB", positions[10],
                                    static_cast<std::int16_t>(-report_fixture::length_word(data, positions[10])));
    const std::string e = error_of("SELECT NAME FROM parts ORDER BY NAME");
    EXPECT_NE(e.find("index by_name: a key names the deleted record"), std::string::npos) << e;
}

TEST_F(SqliteDamage, ALeafChainThatSkipsLeavesIsNoShortResult) {
    // A next link that jumps over one leaf of the index: the order along the chain still holds.
    tbltool_support::IndexFile f{dir_.read("PARTS.IDX")};
    const std::uint8_t tag = 1;
    bool done = false;
    // Looks for a leaf p whose next leaf n can be skipped within a single index: p and the leaf
    // after n must both start with a key of tag 1.
    for (std::uint32_t p : f.leaves()) {
        const std::uint32_t n = f.next(p);
        // Page 0 ends the chain. The order of the tests matters: f.next(n) is used as a page only
        // after it is known not to be 0.
        if (n == 0 || f.next(n) == 0 || f.first_key_byte(p, 0) != tag || f.first_key_byte(f.next(n), 0) != tag) {
            continue;
        }
        // The next link lies 8 bytes into a leaf page. It now names the leaf after n, so the
        // records that n's keys name are never reached.
        tbltool_support::put32(f.b, f.base(p) + 8, f.next(n));
        done = true;
        break;
    }
    // Without this, a file with too few leaves would stay undamaged and the check below would fail
    // for a misleading reason.
    ASSERT_TRUE(done);
    dir_.write("PARTS.IDX", f.b);
    // Every key the walk sees is valid and in order, so the loss can be noticed only at the end,
    // by comparing the number of records given with the 400 live ones.
    const std::string e = error_of("SELECT NAME FROM parts ORDER BY NAME");
    EXPECT_NE(e.find("the data file holds 400 live records"), std::string::npos) << e;
}

TEST_F(SqliteDamage, ARootPastTheEndEndsTheIndexWalksOnly) {
    Db db(":memory:");
    const std::string p = dir_.path().string();
    db.exec("CREATE VIRTUAL TABLE parts USING dosdb(path='" + p + "/parts', schema='" + p + "/parts.schema')");
    // Shows that the index search works on this connection before the damage, so the later error
    // comes from the changed root.
    ASSERT_FALSE(db.query("SELECT ROW FROM parts WHERE NAME = 'bolt'").empty());
    dosdb_sqlite::release_idle_tables();  // as when the next statement comes a while later
    report_fixture::point_root_past_end(dir_ / "PARTS.IDX");
    // Counting scans the data file and needs no index, so it must still answer in full on the
    // connection whose index search fails next.
    EXPECT_EQ(db.query("SELECT count(*) FROM parts"), Rows{{"i:400"}});
    std::string error;
    db.query("SELECT ROW FROM parts WHERE NAME = 'bolt'", &error);
    EXPECT_NE(error.find("index by_name: the search failed: the index engine failed"), std::string::npos) << error;
}

// The root set to a leaf in the middle of the chain, the check word made right: the indexed
// searches fail, saying so, instead of giving no rows; the scans still count every record.
TEST_F(SqliteDamage, ARootSetToALeafFailsTheIndexedSearches) {
    tbltool_support::IndexFile f = tbltool_support::read_index(dir_ / "PARTS.IDX");
    const std::vector<std::uint32_t> leaves = f.leaves();
    ASSERT_GE(leaves.size(), 3u);
    store_u32(&f.b[2], leaves[leaves.size() / 2]);
    report_fixture::fix_check_word(f.b);
    dir_.write("PARTS.IDX", f.b);
    Db db(":memory:");
    const std::string p = dir_.path().string();
    db.exec("CREATE VIRTUAL TABLE parts USING dosdb(path='" + p + "/parts', schema='" + p + "/parts.schema')");
    EXPECT_EQ(db.query("SELECT count(*) FROM parts"), Rows{{"i:400"}});
    std::string error;
    EXPECT_EQ(db.query("SELECT ROW FROM parts WHERE NAME = 'bolt'", &error), Rows{});
    EXPECT_NE(error.find("index by_name: the search failed: the index engine failed"), std::string::npos) << error;
    EXPECT_NE(error.find("whose root does not lead to the first and the last leaf"), std::string::npos) << error;
}

// A key of ITEM.IDX made to name another live record (4 bytes changed): the walk in the index's
// order stops at that record, naming it, where it gave one record twice and missed another.
TEST_F(SqliteDamage, AKeyThatNamesAnotherRecordStopsTheIndexWalk) {
    const std::string src = DOSDB_SOURCE_DIR;
    const auto b = tbltool_support::tool(
        {"build", "item", "--csv", src + "/examples/item.csv", "--schema", src + "/examples/item.schema"}, dir_.path());
    ASSERT_EQ(b.status, 0) << b.err;
    tbltool_support::IndexFile f = tbltool_support::read_index(dir_ / "ITEM.IDX");
    const std::uint32_t leaf = f.leaves().at(1);
    ASSERT_EQ(f.first_key_byte(leaf, 0), 0x01);
    const std::uint32_t other = tbltool_support::get32(f.b, f.slot(f.leaves().at(0), 2) + 4);  // a record of an earlier invoice
    store_u32(&f.b[f.slot(leaf, 0) + 4], other);
    dir_.write("ITEM.IDX", f.b);
    Db db(":memory:");
    const std::string p = dir_.path().string();
    db.exec("CREATE VIRTUAL TABLE t USING dosdb(path='" + p + "/item', schema='" + src + "/examples/item.schema')");
    EXPECT_EQ(db.query("SELECT count(*) FROM t"), Rows{{"i:40"}});
    std::string error;
    db.query("SELECT count(*), count(DISTINCT _position) FROM (SELECT _position FROM t ORDER BY INVOICE)", &error);
    EXPECT_NE(error.find("the index invoice_num names position " + std::to_string(other) + " for key "),
              std::string::npos)
        << error;
}

// ---- Values read in place ------------------------------------------------------------------------

// Every number read straight from its stored string (the quick paths for bytes with no zero or
// 0x80 among them, or behind one run of zeros, and the full decoding) is what the export's
// decoding gives; strings that are no number of the field's width are left to it.
TEST(SqliteValues, StoredNumbersReadAsTheExportReadsThem) {
    using schema::FieldType;
    struct Width {
        FieldType type;
        int bytes;
    };
    const Width widths[] = {{FieldType::char_type, 1},
                            {FieldType::short_type, 2},
                            {FieldType::long_type, 4},
                            {FieldType::float_type, 4},
                            {FieldType::double_type, 8}};
    const schema::CodePage no_code_page;
    auto check = [&](const std::string& stored, const Width& w) {
        dosdb_sqlite::Number n;
        const bool read = dosdb_sqlite::stored_number(stored, w.type, n);
        const schema::FieldValue v = schema::field_value(stored, &w.type, no_code_page, true);
        const bool number = v.kind == schema::FieldValue::Kind::is_integer ||
                            (v.kind == schema::FieldValue::Kind::is_real && std::isfinite(v.real));
        std::string hex;
        for (unsigned char c : stored) hex += std::to_string(c) + " ";
        ASSERT_EQ(read, number) << "bytes " << hex << "width " << w.bytes;
        if (w.type == FieldType::double_type) {
            // The in-place reading of the common forms gives the same number, or leaves it to the above.
            double fast = 0;
            if (dosdb_sqlite::stored_double(stored.data(), stored.size(), fast)) {
                ASSERT_TRUE(read) << hex;
                ASSERT_EQ(std::memcmp(&fast, &n.real, sizeof fast), 0) << hex;
            }
        }
        if (!read) return;
        if (n.is_real) {
            ASSERT_EQ(v.kind, schema::FieldValue::Kind::is_real) << hex;
            ASSERT_EQ(std::memcmp(&n.real, &v.real, sizeof n.real), 0) << hex;
        } else {
            ASSERT_EQ(v.kind, schema::FieldValue::Kind::is_integer) << hex;
            ASSERT_EQ(n.integer, v.integer) << hex;
        }
    };
    // Values of bytes 0, 0x80, 0x7F and 0xFF most of all, in every place, encoded as stored.
    std::mt19937 random(29);
    const unsigned char likely[] = {0x00, 0x80, 0x7F, 0xFF, 0x01, 0x40};
    for (const Width& w : widths) {
        for (int round = 0; round < 4000; ++round) {
            unsigned char raw[8];
            for (int k = 0; k < w.bytes; ++k) {
                raw[k] = random() % 3 == 0 ? static_cast<unsigned char>(random()) : likely[random() % sizeof likely];
            }
            char stored[17];
            val_encode(raw, static_cast<std::int16_t>(w.bytes), stored);
            check(stored, w);
        }
    }
    // Strings no encoder writes: a run too long or at the end, an escape at the end, bytes too
    // many or too few.
    const std::vector<std::string> odd = {"\x80\x08",         "\x80\x04\x41", "\x80\x03\x41",   "\x41\x80",
                                          "\x41\x42\x43",     "\x80\x80",     "\x80\x80\x80\x80", "\x80\x01\x80\x01",
                                          "\x41\x80\x02\x42", "",             "\x80\x07\x41\x42", "\x80\x7f"};
    for (const Width& w : widths) {
        for (const std::string& s : odd) check(s, w);
    }
}

// A body read where it lies gives its fields up to their NULs, whatever its length against the
// runs of 16 and 64 bytes it is searched in, and whatever lies behind it in the buffer; a body
// whose last field has no NUL gives that field whole.
TEST_F(SqliteTables, ARecordBodyIsSplitAtItsNulsOnly) {
    build("two", "field A text\nfield B text\n", {"A", "B"}, {{"x", "y"}});
    std::string error;
    const auto table = dosdb_sqlite::TableHandle::open((dir_.path() / "two").string(), error);
    ASSERT_TRUE(table) << error;
    dosdb_sqlite::RecordBody body(table);
    for (const int length : {1, 2, 15, 16, 17, 31, 63, 64, 65, 100, 127, 128, 129, 200}) {
        for (const int gap : {1, 2, 5, 13, 40}) {
            for (const bool ended : {true, false}) {
                // Fields of `gap` - 1 letters each, and a buffer of NULs behind the body.
                std::string buffer(static_cast<std::size_t>(length) + 80, '\0');
                std::vector<std::string> want;
                std::string field;
                for (int k = 0; k < length; ++k) {
                    const bool nul = (k + 1) % gap == 0 || k == length - 1;
                    buffer[static_cast<std::size_t>(k)] = nul ? '\0' : static_cast<char>('a' + k % 26);
                    if (!nul) field += buffer[static_cast<std::size_t>(k)];
                    if (nul) {
                        want.push_back(field);
                        field.clear();
                    }
                }
                if (!ended) {
                    buffer[static_cast<std::size_t>(length) - 1] = 'Z';
                    want.back() += 'Z';
                }
                for (const std::size_t readable : {static_cast<std::size_t>(length), buffer.size()}) {
                    body.take(buffer.data(), static_cast<std::int16_t>(length), readable);
                    for (std::size_t i = 0; i < want.size(); ++i) {
                        EXPECT_EQ(std::string(body.field(static_cast<int>(i))), want[i]) << length << " " << gap;
                    }
                    EXPECT_EQ(body.field(static_cast<int>(want.size())), nullptr) << length << " " << gap;
                    body.take(buffer.data(), static_cast<std::int16_t>(length), readable);
                    // Asked out of order and twice, as SQLite may.
                    for (const int i : {static_cast<int>(want.size()) - 1, 0, static_cast<int>(want.size()) / 2}) {
                        std::size_t size = 0;
                        const char* f = body.field(i, size);
                        ASSERT_NE(f, nullptr) << length << " " << gap << " " << i;
                        EXPECT_EQ(std::string(f), want[static_cast<std::size_t>(i)]) << length << " " << gap;
                        EXPECT_EQ(size, want[static_cast<std::size_t>(i)].size()) << length << " " << gap;
                    }
                    EXPECT_EQ(body.field(static_cast<int>(want.size())), nullptr) << length << " " << gap;
                    for (std::size_t i = 0; i < want.size(); ++i) {
                        EXPECT_EQ(std::string(body.field(static_cast<int>(i))), want[i]) << length << " " << gap;
                    }
                }
            }
        }
    }
}

}  // namespace
