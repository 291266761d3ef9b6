// Tests of many tables on one command line: check, stat, schema and dump take a folder (every
// NAME.DB in it, with or without its NAME.IDX, in any letter case) and many names (a glob's both
// files of each table give it once), with each table's output headed, the worst status of the
// tables, and a word that gives no table said. dump writes CSV and JSON Lines into a folder, a
// file a table, and SQLite into one database, which a later dump adds its own tables to.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "tbltool_support.h"
#include "test_support.h"

namespace {

using namespace tbltool_support;
using report_fixture::read_text;
using report_fixture::write_text;

const char* const kWordsSchema = "field WORD text\nfield N long\nindex by_word 1 WORD\n";

std::vector<report_fixture::Row> words_rows(int n, const std::string& prefix = "w") {
    std::vector<report_fixture::Row> rows;
    for (int i = 0; i < n; ++i) rows.push_back({prefix + std::to_string(100 + i), std::to_string(i * 1000)});
    return rows;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

struct Db {
    sqlite3* db = nullptr;
    explicit Db(const fs::path& p) { EXPECT_EQ(sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), 0); }
    ~Db() { sqlite3_close(db); }
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> out;
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db) << sql;
        while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(st, 0);
            out.emplace_back(t != nullptr ? reinterpret_cast<const char*>(t) : "NULL");
        }
        sqlite3_finalize(st);
        return out;
    }
};

// A folder "tables" of two tables whose files are named in mixed letter case (Parts.db and
// PARTS.idx; WORDS.DB and words.idx), and a README beside them.
class TbltoolTables : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tables());
        build_parts(tables(), 30);
        report_fixture::build_table(tables(), "words", kWordsSchema, words_rows(12));
        fs::rename(tables() / "PARTS.DB", tables() / "Parts.db");
        fs::rename(tables() / "PARTS.IDX", tables() / "PARTS.idx");
        fs::rename(tables() / "WORDS.IDX", tables() / "words.idx");
        write_text(tables() / "README", "the tables of the parts shop\n");
    }
    fs::path tables() const { return dir / "tables"; }
    RunResult run(const std::vector<std::string>& args) { return tool(args, dir.path()); }

    testing_support::ScratchDir dir;
};

// What a shell's tables/* gives, in its order.
const std::vector<std::string> kGlob = {"tables/PARTS.idx", "tables/Parts.db", "tables/README", "tables/WORDS.DB",
                                        "tables/words.idx"};

std::vector<std::string> with(std::vector<std::string> words, const std::vector<std::string>& more) {
    words.insert(words.end(), more.begin(), more.end());
    return words;
}

TEST_F(TbltoolTables, AFolderOrAGlobGivesEachTableOnceInOrderWithAHeadingEach) {
    const RunResult folder = run({"check", "tables"});
    ASSERT_TRUE(folder.exited && folder.status == 0) << folder;
    EXPECT_EQ(folder.err, "");
    EXPECT_EQ(folder.out.find("==> tables/Parts <==\n"), 0u) << folder.out;
    EXPECT_NE(folder.out.find("\n\n==> tables/WORDS <==\n"), std::string::npos) << folder.out;
    EXPECT_EQ(count_of(folder.out, "==> "), 2u);
    EXPECT_EQ(count_of(folder.out, ": sound: "), 2u);

    const RunResult glob = run(with({"check"}, kGlob));
    ASSERT_TRUE(glob.exited && glob.status == 0) << glob;
    EXPECT_EQ(count_of(glob.out, "==> "), 2u) << glob.out;
    EXPECT_NE(glob.out.find("==> tables/PARTS <=="), std::string::npos) << glob.out;
    EXPECT_NE(glob.out.find("tables/WORDS: sound: 12 records"), std::string::npos) << glob.out;
    EXPECT_EQ(glob.err, "tbltool: tables/README: left out: not a file of a table (a table is NAME.DB with its "
                        "NAME.IDX)\n");
    // A folder and a table in it, however it is spelled, are one table.
    const RunResult both = run({"stat", "tables/", "./tables/words.DB", "tables//PARTS"});
    ASSERT_TRUE(both.exited && both.status == 0) << both;
    EXPECT_EQ(count_of(both.out, "\ntable "), 1u) << both.out;  // the second "table" line, after a blank one

    // Every subcommand: one part each, in the folder's order.
    const RunResult stat = run({"stat", "tables", "--format", "json"});
    ASSERT_TRUE(stat.exited && stat.status == 0) << stat;
    ASSERT_EQ(count_of(stat.out, "\n"), 2u) << "one JSON document a line: " << stat.out;
    EXPECT_EQ(stat.out.find("{\"table\":\"tables/Parts\""), 0u) << stat.out;
    EXPECT_NE(stat.out.find("\n{\"table\":\"tables/WORDS\""), std::string::npos) << stat.out;
    const RunResult json = run(with({"check", "--format", "json"}, kGlob));
    ASSERT_TRUE(json.exited && json.status == 0) << json;
    EXPECT_EQ(count_of(json.out, "\n"), 2u) << json.out;
    EXPECT_EQ(count_of(json.out, "\"sound\":true"), 2u) << json.out;
    const RunResult schema = run({"schema", "tables"});
    ASSERT_TRUE(schema.exited && schema.status == 0) << schema;
    EXPECT_EQ(schema.out.find("# table tables/Parts\n"), 0u) << schema.out;
    EXPECT_NE(schema.out.find("\n\n# table tables/WORDS\n"), std::string::npos) << schema.out;
    EXPECT_NE(schema.out.find("\nfield N long\nindex by_word 1 WORD\n"), std::string::npos) << schema.out;
}

TEST_F(TbltoolTables, TheStatusIsTheWorstOfTheTablesAndEveryTableIsStillRun) {
    // A third table without its index file: a table still, with a finding.
    report_fixture::build_table(tables(), "lone", kWordsSchema, words_rows(3));
    fs::remove(tables() / "LONE.IDX");
    const RunResult check = run({"check", "tables"});
    EXPECT_TRUE(check.exited && check.status == 1) << check;
    EXPECT_EQ(count_of(check.out, ": sound: "), 2u) << check.out;
    EXPECT_EQ(check.out.find("==> tables/LONE <=="), 0u) << check.out;

    // A table that is not there among them: said, and the others are run all the same.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* other;  // in the output of the others
    };
    for (const Case& c : {Case{{"check", "tables/parts", "nothere", "tables/words"}, 2, "tables/words: sound"},
                          Case{{"check", "nothere", "tables"}, 2, "tables/WORDS: sound"},
                          Case{{"stat", "tables/parts", "nothere"}, 1, "table          tables/parts"},
                          Case{{"schema", "nothere", "tables/words"}, 1, "field N long"}}) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const RunResult r = run(c.args);
        EXPECT_TRUE(r.exited && r.status == c.status) << r;
        EXPECT_NE(r.err.find("NOTHERE.DB"), std::string::npos) << r;
        EXPECT_NE(r.out.find(c.other), std::string::npos) << r.out;
    }
    const RunResult dump = run({"dump", "tables/parts", "nothere", "tables/words", "--format", "sqlite", "--output",
                                "all.sqlite"});
    EXPECT_TRUE(dump.exited && dump.status == 1) << dump;
    Db db(dir / "all.sqlite");
    EXPECT_EQ(db.column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              (std::vector<std::string>{"parts", "words"}));
}

TEST_F(TbltoolTables, AFolderWithoutTablesIsSaid) {
    fs::create_directories(dir / "empty");
    write_text(dir / "empty" / "notes.txt", "no tables here\n");
    write_text(dir / "empty" / "ONLY.IDX", "an index file alone is no table\n");
    for (const auto& [sub, status] : std::vector<std::pair<std::string, int>>{
             {"check", 2}, {"stat", 1}, {"schema", 1}, {"dump", 1}}) {
        SCOPED_TRACE(sub);
        const RunResult r = run({sub, "empty"});
        EXPECT_TRUE(r.exited && r.status == status) << r;
        EXPECT_EQ(r.err, "tbltool: folder empty holds no tables (no NAME.DB in it)\n");
        EXPECT_EQ(r.out, "");
    }
    // Beside a table, the empty folder still counts against the status.
    const RunResult r = run({"check", "empty", "tables/words"});
    EXPECT_TRUE(r.exited && r.status == 2) << r;
    EXPECT_NE(r.out.find("tables/words: sound"), std::string::npos) << r.out;
    // Words that are all files of no table.
    const RunResult none = run({"check", "tables/README"});
    EXPECT_TRUE(none.exited && none.status == 2) << none;
    EXPECT_NE(none.err.find("none of the names given is a table"), std::string::npos) << none;
}

TEST_F(TbltoolTables, CsvAndJsonLinesOfSeveralTablesGoToAFileEachInAFolder) {
    fs::create_directories(dir / "out");
    for (const char* format : {"csv", "jsonl"}) {
        SCOPED_TRACE(format);
        const RunResult r = run(with({"dump", "--format", format, "--output", "out", "--schema-out", "out"}, kGlob));
        ASSERT_TRUE(r.exited && r.status == 0) << r;
        for (const char* table : {"parts", "words"}) {
            const RunResult alone = run(
                {"dump", std::string("tables/") + table, "--format", format, "--schema-out", "alone.schema"});
            ASSERT_EQ(alone.status, 0) << alone;
            EXPECT_EQ(read_text(dir / "out" / (std::string(table) + "." + format)), alone.out) << table;
            EXPECT_EQ(read_text(dir / "out" / (std::string(table) + ".schema")), read_text(dir / "alone.schema"));
        }
    }
    // A folder of tables goes to a folder also when it holds one.
    fs::create_directories(dir / "one");
    fs::copy(tables() / "WORDS.DB", dir / "one");
    const RunResult one = run({"dump", "one", "--output", "out"});
    ASSERT_TRUE(one.exited && one.status == 0) << one;
    EXPECT_EQ(one.out, "");
    // Several tables to one stream, or into a folder that is not there, are refused before any is
    // read; so are two tables of one name from two folders, the second one.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"dump", "tables"}, {"dump", "tables", "--format", "jsonl", "--output", "-"},
          {"dump", "tables", "--output", "nowhere"}, {"dump", "tables", "--output", "out", "--schema-out", "x"}}) {
        const RunResult r = run(args);
        EXPECT_TRUE(r.exited && r.status == 2) << r;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("with several tables"), std::string::npos) << r;
    }
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    const RunResult twice = run({"dump", "tables/words", "one/words", "--output", "out"});
    EXPECT_TRUE(twice.exited && twice.status == 1) << twice;
    EXPECT_NE(twice.err.find("tables/words and one/words would both be written to out/words.csv"),
              std::string::npos)
        << twice;
}

TEST_F(TbltoolTables, OneSqliteDatabaseHoldsEveryTableAndALaterDumpReplacesItsOwnOnly) {
    const RunResult all = run(with({"dump", "--format", "sqlite", "--output", "all.sqlite"}, kGlob));
    ASSERT_TRUE(all.exited && all.status == 0) << all;
    {
        Db db(dir / "all.sqlite");
        EXPECT_EQ(db.column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
                  (std::vector<std::string>{"parts", "words"}));
        EXPECT_EQ(db.column("SELECT count(*) FROM parts"), (std::vector<std::string>{"30"}));
        EXPECT_EQ(db.column("SELECT count(*) FROM words"), (std::vector<std::string>{"12"}));
        EXPECT_EQ(db.column("SELECT name FROM sqlite_master WHERE tbl_name = 'words' AND type = 'index'"),
                  (std::vector<std::string>{"words_by_word"}));
    }
    // One table at a time into one file: each dump adds its table.
    fs::remove(dir / "all.sqlite");
    ASSERT_EQ(run({"dump", "tables/parts", "--format", "sqlite", "--output", "all.sqlite"}).status, 0);
    ASSERT_EQ(run({"dump", "tables/WORDS.DB", "--format", "sqlite", "--output", "all.sqlite"}).status, 0);
    // A table built anew replaces its namesake, indexes and all; the other stays as it was.
    fs::remove(tables() / "WORDS.DB");
    fs::remove(tables() / "words.idx");
    report_fixture::build_table(tables(), "WORDS", kWordsSchema, words_rows(5, "again"));
    const RunResult again = run({"dump", "tables/words", "--format", "sqlite", "--output", "all.sqlite"});
    ASSERT_TRUE(again.exited && again.status == 0) << again;
    Db db(dir / "all.sqlite");
    EXPECT_EQ(db.column("SELECT name FROM sqlite_master ORDER BY name"),
              (std::vector<std::string>{"parts", "parts_by_amount", "parts_by_id", "parts_by_name", "parts_by_qty",
                                        "words", "words_by_word"}));
    EXPECT_EQ(db.column("SELECT count(*) FROM parts"), (std::vector<std::string>{"30"}));
    EXPECT_EQ(db.column("SELECT WORD FROM words ORDER BY rowid LIMIT 1"), (std::vector<std::string>{"again100"}));
    EXPECT_EQ(db.column("SELECT count(*) FROM words"), (std::vector<std::string>{"5"}));

    // A file there that is no database is not lost to a dump.
    write_text(dir / "notes.sqlite", "my notes\n");
    const RunResult notes = run({"dump", "tables/words", "--format", "sqlite", "--output", "notes.sqlite"});
    EXPECT_TRUE(notes.exited && notes.status == 1) << notes;
    EXPECT_NE(notes.err.find("notes.sqlite is not an SQLite database"), std::string::npos) << notes;
    EXPECT_EQ(read_text(dir / "notes.sqlite"), "my notes\n");
    // Two tables of one SQL name in one run: the second is refused, the first written.
    fs::create_directories(dir / "one");
    fs::copy(tables() / "WORDS.DB", dir / "one");
    const RunResult twice = run({"dump", "tables/words", "one/words", "--format", "sqlite", "--output", "two.sqlite"});
    EXPECT_TRUE(twice.exited && twice.status == 1) << twice;
    EXPECT_NE(twice.err.find("would both be SQL table words"), std::string::npos) << twice;
    Db two(dir / "two.sqlite");
    EXPECT_EQ(two.column("SELECT count(*) FROM words"), (std::vector<std::string>{"5"}));
}

}  // namespace
