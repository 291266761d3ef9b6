// The SQLite module on a table without a schema file: the types the inferred schema guesses are
// said through sqlite3_log, naming each column and both readings, and a table whose types are
// sure says nothing.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "report_fixture.h"
#include "sqlite/vtab.h"
#include "test_support.h"

namespace {

std::vector<std::string> g_log;

void take_log(void*, int, const char* message) { g_log.emplace_back(message); }

TEST(SqliteGuesses, TheGuessesOfTheInferredSchemaAreLogged) {
    // Before SQLite starts: the log is set up once for the process.
    ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_LOG, take_log, nullptr), SQLITE_OK);
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(dosdb_sqlite_register));
    testing_support::ScratchDir dir;
    // Two prices of 7 digits: a float column, and as bytes a long column of Unix times alike.
    report_fixture::build_table(dir.path(), "g", "field NAME text\nfield P float\n",
                                {{"ab", "12345.67"}, {"cd", "23456.78"}});
    report_fixture::build_table(dir.path(), "s", "field NAME text\nfield P float\n",
                                {{"ab", "1.5"}, {"cd", "2.25"}, {"ef", "0.125"}, {"gh", "12"}});
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    const std::string p = dir.path().string();
    for (const char* name : {"g", "s"}) {
        const std::string sql =
            std::string("CREATE VIRTUAL TABLE ") + name + " USING dosdb(path='" + p + "/" + name + "', schema='auto')";
        char* error = nullptr;
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    }
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT sum(P) FROM g", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_NEAR(sqlite3_column_double(st, 0), 35802.45, 0.01);
    sqlite3_finalize(st);
    sqlite3_close(db);
    std::vector<std::string> ours;
    for (const std::string& m : g_log) {
        if (m.rfind("dosdb: ", 0) == 0) ours.push_back(m);
    }
    ASSERT_EQ(ours.size(), 1u) << testing::PrintToString(g_log);
    EXPECT_EQ(ours[0],
              "dosdb: virtual table g: the inferred schema guesses the type of P (a float, or a long): to be sure, give "
              "schema=FILE with the right types (tbltool schema prints one to edit)");
}

}  // namespace
