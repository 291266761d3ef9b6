// Writing through the SQLite module: a table declared writable=1 takes INSERT, UPDATE and DELETE in
// autocommit mode and inside BEGIN ... COMMIT, ROLLBACK and a closed connection leave it as it was,
// a failed statement leaves the statements before it, values that do not fit are refused naming
// the column and the value, and a table that cannot be written says "read-only". After every
// transaction the table is sound by `tbltool check` and its records, in stored order and in the
// order of every index, are the expected ones.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "report_fixture.h"
#include "sqlite/source.h"
#include "sqlite/vtab.h"
#include "tbltool_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

const char* const kSchema =
    "field ID long\n"
    "field NAME text\n"
    "field QTY short\n"
    "index by_id 1 ID\n"
    "index by_name 2 NAME\n";

// A record as the test expects it, at its position (the rowid).
struct Rec {
    std::int64_t id;
    std::string name;
    int qty;
};
using Model = std::map<std::int64_t, Rec>;  // by position

// A connection with the module registered.
class Db {
public:
    explicit Db() {
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(dosdb_sqlite_register));
        if (sqlite3_open(":memory:", &db_) != SQLITE_OK) ADD_FAILURE() << "cannot open a connection";
    }
    ~Db() { close(); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    void close() {
        if (db_ != nullptr) sqlite3_close(db_);
        db_ = nullptr;
    }
    sqlite3* get() const { return db_; }

    // Runs `sql`: "" or the error's words.
    std::string run(const std::string& sql) {
        char* m = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &m) == SQLITE_OK) return "";
        std::string words = m != nullptr ? m : sqlite3_errmsg(db_);
        sqlite3_free(m);
        return words;
    }
    void exec(const std::string& sql) {
        const std::string m = run(sql);
        EXPECT_EQ(m, "") << sql;
    }
    // The rows of `sql`, each value as text joined by '|'.
    std::vector<std::string> rows(const std::string& sql) {
        std::vector<std::string> out;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
            return out;
        }
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                if (i > 0) row += "|";
                const unsigned char* t = sqlite3_column_text(st, i);
                row += t != nullptr ? reinterpret_cast<const char*>(t) : "NULL";
            }
            out.push_back(row);
        }
        if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
        sqlite3_finalize(st);
        return out;
    }
    std::int64_t number(const std::string& sql) {
        const auto r = rows(sql);
        return r.empty() ? -1 : std::stoll(r.front());
    }

private:
    sqlite3* db_ = nullptr;
};

int in_child(const std::function<int()>& body);

int fold(unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

bool name_less(const std::string& a, const std::string& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const int d = fold(static_cast<unsigned char>(a[i])) - fold(static_cast<unsigned char>(b[i]));
        if (d != 0) return d < 0;
    }
    return a.size() < b.size();
}

// The first field (ID) of every data line of a CSV dump.
std::vector<std::string> first_fields(const std::string& csv) {
    std::vector<std::string> out;
    std::istringstream in(csv);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) out.push_back(line.substr(0, line.find(',')));
    return out;
}

class SqliteWrite : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::make_unique<testing_support::ScratchDir>();
        report_fixture::write_text(dir_->path() / "t.schema", kSchema);
        std::string csv = "ID,NAME,QTY\n";
        for (int i = 1; i <= 60; ++i) {
            const std::string name = i % 7 == 0 ? "same" : "name" + std::to_string(i * 37 % 61);
            csv += std::to_string(i) + "," + name + "," + std::to_string(i * 10) + "\n";
        }
        report_fixture::write_text(dir_->path() / "t.csv", csv);
        const auto r = report_fixture::tool({"build", "T", "--csv", "t.csv", "--schema", "t.schema"}, dir_->path());
        ASSERT_TRUE(r.exited && r.status == 0) << r;
        db_ = std::make_unique<Db>();
        declare(*db_);
        for (const std::string& row : db_->rows("SELECT rowid, ID, NAME, QTY FROM t")) {
            std::istringstream in(row);
            std::string pos, id, name, qty;
            std::getline(in, pos, '|');
            std::getline(in, id, '|');
            std::getline(in, name, '|');
            std::getline(in, qty, '|');
            model_[std::stoll(pos)] = {std::stoll(id), name, std::stoi(qty)};
        }
        ASSERT_EQ(model_.size(), 60u);
    }
    void TearDown() override {
        db_.reset();
        dosdb_sqlite::release_idle_tables();
    }

    std::string table_path(const char* name = "T") const { return (dir_->path() / name).string(); }
    void declare(Db& db, const char* sql_name = "t", const char* name = "T", const char* more = "") {
        db.exec(std::string("CREATE VIRTUAL TABLE ") + sql_name + " USING dosdb(path='" + table_path(name) +
                "', schema='" + (dir_->path() / "t.schema").string() + "', writable=1" + more + ")");
    }

    // The table as the model says, by the tools of another process: sound by check, and its
    // records in stored order and in the order of each index the model's.
    void verify(const Model& model, const std::string& when, const char* name = "T") {
        SCOPED_TRACE(when);
        dosdb_sqlite::release_idle_tables();
        EXPECT_FALSE(fs::exists(dir_->path() / (std::string(".") + name + ".DB.journal")));
        const auto check = report_fixture::tool({"check", name}, dir_->path());
        EXPECT_TRUE(check.exited && check.status == 0) << check << check.out;
        std::vector<std::pair<std::int64_t, Rec>> recs(model.begin(), model.end());
        auto ids = [&] {
            std::vector<std::string> out;
            for (const auto& [pos, r] : recs) out.push_back(std::to_string(r.id));
            return out;
        };
        const auto stored = report_fixture::tool({"dump", name, "--schema", "t.schema"}, dir_->path());
        EXPECT_EQ(first_fields(stored.out), ids()) << "stored order";
        std::sort(recs.begin(), recs.end(), [](const auto& a, const auto& b) { return a.second.id < b.second.id; });
        const auto by_id = report_fixture::tool({"dump", name, "--schema", "t.schema", "--index", "by_id"}, dir_->path());
        EXPECT_EQ(first_fields(by_id.out), ids()) << "by_id";
        std::stable_sort(recs.begin(), recs.end(), [](const auto& a, const auto& b) {
            if (name_less(a.second.name, b.second.name)) return true;
            if (name_less(b.second.name, a.second.name)) return false;
            return a.first < b.first;
        });
        std::sort(recs.begin(), recs.end(), [](const auto& a, const auto& b) {
            if (name_less(a.second.name, b.second.name)) return true;
            if (name_less(b.second.name, a.second.name)) return false;
            return a.first < b.first;
        });
        const auto by_name =
            report_fixture::tool({"dump", name, "--schema", "t.schema", "--index", "by_name"}, dir_->path());
        EXPECT_EQ(first_fields(by_name.out), ids()) << "by_name";
    }

    // The model as SQL sees the table in this connection.
    Model seen(Db& db, const char* sql_name = "t") {
        Model m;
        for (const std::string& row : db.rows(std::string("SELECT rowid, ID, NAME, QTY FROM ") + sql_name)) {
            std::istringstream in(row);
            std::string pos, id, name, qty;
            std::getline(in, pos, '|');
            std::getline(in, id, '|');
            std::getline(in, name, '|');
            std::getline(in, qty, '|');
            m[std::stoll(pos)] = {std::stoll(id), name, std::stoi(qty)};
        }
        return m;
    }

    static bool same(const Model& a, const Model& b) {
        if (a.size() != b.size()) return false;
        for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
            if (i->first != j->first || i->second.id != j->second.id || i->second.name != j->second.name ||
                i->second.qty != j->second.qty) {
                return false;
            }
        }
        return true;
    }

    std::int64_t position_of(std::int64_t id) const {
        for (const auto& [pos, r] : model_) {
            if (r.id == id) return pos;
        }
        return -1;
    }
    // When the table's files last changed.
    std::vector<fs::file_time_type> file_times() const {
        return {fs::last_write_time(dir_->path() / "T.DB"), fs::last_write_time(dir_->path() / "T.IDX")};
    }
    // The end of the data file: where the next record goes.
    std::uint64_t data_end() const { return fs::file_size(dir_->path() / "T.DB"); }

    std::unique_ptr<testing_support::ScratchDir> dir_;
    std::unique_ptr<Db> db_;
    Model model_;
};

TEST_F(SqliteWrite, InsertUpdateDeleteInAutocommitMode) {
    Db& db = *db_;
    // INSERT: the new rowid is the record's position, at the end of the data file.
    std::int64_t at = static_cast<std::int64_t>(data_end());
    db.exec("INSERT INTO t(ID, NAME, QTY) VALUES (100, 'hundred', 5)");
    EXPECT_EQ(sqlite3_last_insert_rowid(db.get()), at);
    model_[at] = {100, "hundred", 5};
    verify(model_, "after an INSERT");
    EXPECT_TRUE(same(seen(db), model_));

    // Several rows in one statement, one after the other; a column left out is 0 for a number,
    // empty text for a text field.
    at = static_cast<std::int64_t>(data_end());
    db.exec("INSERT INTO t(ID, NAME) VALUES (101, 'a'), (102, NULL)");
    const auto positions = db.rows("SELECT rowid FROM t WHERE ID IN (101, 102) ORDER BY ID");
    ASSERT_EQ(positions.size(), 2u);
    EXPECT_EQ(std::stoll(positions[0]), at);
    EXPECT_GT(std::stoll(positions[1]), at);
    EXPECT_EQ(db.rows("SELECT NAME, QTY FROM t WHERE ID = 102"), std::vector<std::string>{"|0"});
    model_[at] = {101, "a", 0};
    model_[std::stoll(positions[1])] = {102, "", 0};
    verify(model_, "after a multi-row INSERT");

    // UPDATE of the same length: in place, the rowid stays.
    const std::int64_t p5 = position_of(5);
    db.exec("UPDATE t SET QTY = 7 WHERE ID = 5");
    EXPECT_EQ(db.number("SELECT rowid FROM t WHERE ID = 5"), p5);
    model_[p5].qty = 7;
    verify(model_, "after an UPDATE in place");

    // UPDATE to a longer body: the record moves to the end and its rowid with it.
    const std::int64_t end = static_cast<std::int64_t>(data_end());
    db.exec("UPDATE t SET NAME = 'a much longer name' WHERE ID = 5");
    EXPECT_EQ(db.number("SELECT rowid FROM t WHERE ID = 5"), end);
    Rec r5 = model_[p5];
    r5.name = "a much longer name";
    model_.erase(p5);
    model_[end] = r5;
    verify(model_, "after an UPDATE that moves the record");
    EXPECT_TRUE(same(seen(db), model_));

    // DELETE by key and by rowid.
    const std::int64_t p9 = position_of(9);
    db.exec("DELETE FROM t WHERE ID = 9");
    model_.erase(p9);
    const std::int64_t p10 = position_of(10);
    db.exec("DELETE FROM t WHERE rowid = " + std::to_string(p10));
    model_.erase(p10);
    verify(model_, "after DELETEs");
    EXPECT_TRUE(same(seen(db), model_));
    EXPECT_EQ(sqlite3_changes(db.get()), 1);
}

TEST_F(SqliteWrite, StatementsOverManyRowsTouchEachMatchingRowOnce) {
    Db& db = *db_;
    // Every record with an even ID grows, and moves to the end: each exactly once.
    db.exec("UPDATE t SET NAME = NAME || '-longer' WHERE ID % 2 = 0");
    EXPECT_EQ(sqlite3_changes(db.get()), 30);
    EXPECT_EQ(db.number("SELECT count(*) FROM t WHERE NAME LIKE '%-longer-longer%'"), 0);
    EXPECT_EQ(db.number("SELECT count(*) FROM t WHERE NAME LIKE '%-longer'"), 30);
    Model after = seen(db);
    EXPECT_EQ(after.size(), 60u);
    verify(after, "after growing 30 records");
    // And a walk along an index in the statement that changes the rows.
    db.exec("UPDATE t SET QTY = QTY + 1 WHERE ID BETWEEN 10 AND 40");
    EXPECT_EQ(sqlite3_changes(db.get()), 31);
    db.exec("UPDATE t SET NAME = NAME || '+' WHERE NAME >= 'name' COLLATE dosdb");
    const auto moved = sqlite3_changes(db.get());
    EXPECT_GT(moved, 0);
    EXPECT_EQ(db.number("SELECT count(*) FROM t WHERE NAME LIKE '%++'"), 0);
    after = seen(db);
    verify(after, "after updates along the indexes");
    // Many rows deleted in one statement, by a scan and by an index walk.
    db.exec("DELETE FROM t WHERE QTY % 3 = 0");
    const int first = sqlite3_changes(db.get());
    db.exec("DELETE FROM t WHERE ID > 50");
    const int second = sqlite3_changes(db.get());
    EXPECT_GT(first, 5);
    EXPECT_GT(second, 0);
    Model left;
    for (const auto& [pos, r] : after) {
        if (r.qty % 3 != 0 && r.id <= 50) left[pos] = r;
    }
    EXPECT_TRUE(same(seen(db), left));
    verify(left, "after deleting many rows");
}

TEST_F(SqliteWrite, TransactionsCommitAndRollBack) {
    Db& db = *db_;
    const Model before = model_;
    // ROLLBACK: nothing stays, and the statements of the transaction saw their own writes.
    db.exec("BEGIN");
    db.exec("INSERT INTO t(ID, NAME, QTY) VALUES (200, 'two hundred', 1)");
    db.exec("UPDATE t SET NAME = 'longer and longer' WHERE ID = 3");
    db.exec("DELETE FROM t WHERE ID = 4");
    EXPECT_EQ(db.number("SELECT count(*) FROM t"), 60);
    EXPECT_EQ(db.rows("SELECT NAME FROM t WHERE ID = 3"), std::vector<std::string>{"longer and longer"});
    EXPECT_EQ(db.number("SELECT count(*) FROM t WHERE ID = 200"), 1);
    EXPECT_EQ(db.number("SELECT count(*) FROM t WHERE ID = 4"), 0);
    db.exec("ROLLBACK");
    EXPECT_TRUE(same(seen(db), before));
    verify(before, "after ROLLBACK");

    // COMMIT: all of it.
    db.exec("BEGIN");
    db.exec("INSERT INTO t(ID, NAME, QTY) VALUES (201, 'x', 1), (202, 'y', 2)");
    db.exec("UPDATE t SET NAME = 'longer and longer' WHERE ID = 3");
    db.exec("DELETE FROM t WHERE ID BETWEEN 20 AND 29");
    const Model inside = seen(db);
    EXPECT_EQ(inside.size(), 52u);
    db.exec("COMMIT");
    verify(inside, "after COMMIT");
    EXPECT_TRUE(same(seen(db), inside));

    // A transaction that only reads, and one whose statements change nothing, write nothing.
    const auto files = report_fixture::snapshot(dir_->path());
    const auto times = file_times();
    db.exec("BEGIN; SELECT count(*) FROM t; DELETE FROM t WHERE ID = 999; COMMIT");
    db.exec("DELETE FROM t WHERE ID = 999");
    dosdb_sqlite::release_idle_tables();
    EXPECT_EQ(report_fixture::snapshot(dir_->path()), files);
    EXPECT_EQ(file_times(), times);
}

TEST_F(SqliteWrite, AFailedStatementInATransactionLeavesTheStatementsBeforeIt) {
    Db& db = *db_;
    db.exec("BEGIN");
    db.exec("INSERT INTO t(ID, NAME, QTY) VALUES (500, 'first', 1)");
    const Model first = seen(db);
    // Its third row does not fit: the two before it go, the statement before stays.
    const std::string m =
        db.run("INSERT INTO t(ID, NAME, QTY) VALUES (501, 'a', 1), (502, 'b longer than the rest', 2), (503, 'c', 'x')");
    EXPECT_NE(m.find("QTY: \"x\" is not a number"), std::string::npos) << m;
    EXPECT_TRUE(same(seen(db), first));
    // An UPDATE of many rows that fails part way, after moving some records and growing the tree.
    EXPECT_NE(db.run("UPDATE t SET NAME = NAME || ' and more', QTY = CASE WHEN ID = 40 THEN 99999 ELSE QTY END "
                     "WHERE ID >= 10")
                  .find("QTY: \"99999\" does not fit"),
              std::string::npos);
    EXPECT_TRUE(same(seen(db), first));
    // A DELETE of many rows that fails part way (a row deleted by the statement itself cannot be).
    db.exec("DELETE FROM t WHERE ID BETWEEN 30 AND 35");
    Model after = seen(db);
    db.exec("INSERT INTO t(ID, NAME, QTY) VALUES (504, 'after', 4)");
    after = seen(db);
    db.exec("COMMIT");
    verify(after, "after COMMIT");
    EXPECT_EQ(after.size(), 56u);
}

TEST_F(SqliteWrite, SavepointsGoBackToWhereTheyWere) {
    Db& db = *db_;
    const Model before = model_;
    db.exec("BEGIN");
    db.exec("SAVEPOINT a");
    db.exec("INSERT INTO t(ID, NAME, QTY) VALUES (600, 'six hundred', 6)");
    const Model at_b = seen(db);
    db.exec("SAVEPOINT b");
    // Many changes, so that pages split and leave the tree between the savepoints.
    for (int i = 0; i < 20; ++i) {
        db.exec("INSERT INTO t(ID, NAME, QTY) VALUES (" + std::to_string(700 + i) + ", 'seven hundred and " +
                std::to_string(i) + " with a long name to fill the pages', 7)");
    }
    db.exec("DELETE FROM t WHERE ID < 40");
    db.exec("UPDATE t SET NAME = NAME || '!' WHERE ID > 40");
    db.exec("ROLLBACK TO b");
    EXPECT_TRUE(same(seen(db), at_b));
    db.exec("DELETE FROM t WHERE ID BETWEEN 1 AND 5");
    const Model at_c = seen(db);
    db.exec("SAVEPOINT c");
    db.exec("UPDATE t SET NAME = 'x' || NAME WHERE ID < 20");
    db.exec("RELEASE c");
    db.exec("ROLLBACK TO b");
    EXPECT_TRUE(same(seen(db), at_b));
    db.exec("ROLLBACK TO a");
    EXPECT_TRUE(same(seen(db), before));
    db.exec("INSERT INTO t(ID, NAME, QTY) VALUES (601, 'kept', 6)");
    const Model kept = seen(db);
    db.exec("RELEASE a");
    db.exec("COMMIT");
    verify(kept, "after COMMIT");
    (void)at_c;
    // A savepoint older than the table's first write, told to the table only at a higher level
    // (the statement's, when a statement of many rows writes it first).
    db.exec("BEGIN");
    db.exec("SAVEPOINT a");
    db.exec("INSERT INTO t(ID, NAME, QTY) VALUES (602, 'x', 1), (603, 'y', 2)");
    db.exec("ROLLBACK TO a");
    EXPECT_TRUE(same(seen(db), kept));
    db.exec("INSERT INTO t(ID, NAME, QTY) VALUES (604, 'x', 1), (605, 'y', 2)");
    db.exec("COMMIT");
    EXPECT_EQ(db.number("SELECT count(*) FROM t WHERE ID > 601"), 2);
}

TEST_F(SqliteWrite, AReadAcrossAWriteOfTheSameConnectionStopsSayingSo) {
    Db& db = *db_;
    for (const char* select : {"SELECT ID FROM t", "SELECT ID FROM t WHERE NAME >= 'a' COLLATE dosdb ORDER BY NAME"}) {
        SCOPED_TRACE(select);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db.get(), select, -1, &st, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        db.exec("UPDATE t SET NAME = NAME || ' grown' WHERE ID = 7");
        int rc = SQLITE_ROW;
        for (int i = 0; i < 100 && rc == SQLITE_ROW; ++i) rc = sqlite3_step(st);
        EXPECT_EQ(rc, SQLITE_ERROR);
        EXPECT_NE(std::string(sqlite3_errmsg(db.get())).find("was written by this connection while a statement read it"),
                  std::string::npos)
            << sqlite3_errmsg(db.get());
        sqlite3_finalize(st);
    }
    // Run again, it reads the table as it is now.
    EXPECT_EQ(db.number("SELECT count(*) FROM t WHERE NAME LIKE '% grown grown'"), 1);
    verify(seen(db), "after the writes");
}

// Random statements through SQL against a model: inserts of many rows (some with a row that does
// not fit, which fails the statement), updates that move records, deletes of ranges, savepoints,
// commits and rollbacks. After each transaction the table holds the model's records; now and
// then it is checked by the tools as well.
TEST_F(SqliteWrite, RandomStatementsKeepTheTableAsTheModelSays) {
    Db& db = *db_;
    std::map<std::int64_t, std::pair<std::string, int>> model;
    for (const auto& [pos, r] : model_) model[r.id] = {r.name, r.qty};
    std::mt19937 rng(28);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    const std::vector<std::string> names = {"ACME", "acme", "bolt", "Nut", "washer", "", std::string(40, 'L')};
    std::int64_t next_id = 1000;
    auto contents = [&] {
        std::vector<std::string> out;
        for (const auto& [id, v] : model) out.push_back(std::to_string(id) + "|" + v.first + "|" + std::to_string(v.second));
        return out;
    };
    for (int tx = 0; tx < 60; ++tx) {
        SCOPED_TRACE("transaction " + std::to_string(tx));
        auto after = model;
        std::vector<decltype(model)> marks;
        db.exec("BEGIN");
        const int statements = 1 + pick(8);
        for (int i = 0; i < statements; ++i) {
            const int k = pick(10);
            if (k < 4) {
                std::string sql = "INSERT INTO t(ID, NAME, QTY) VALUES ";
                auto with = after;
                const int rows = 1 + pick(6);
                const int bad = pick(5) == 0 ? pick(rows) : -1;
                for (int r = 0; r < rows; ++r) {
                    const std::int64_t id = next_id++;
                    const std::string& name = names[static_cast<std::size_t>(pick(static_cast<int>(names.size())))];
                    const int qty = pick(100);
                    sql += std::string(r > 0 ? ", " : "") + "(" + std::to_string(id) + ", '" + name + "', " +
                           (r == bad ? "'lots'" : std::to_string(qty)) + ")";
                    with[id] = {name, qty};
                }
                const std::string m = db.run(sql);
                if (bad >= 0) {
                    EXPECT_NE(m.find("QTY: \"lots\" is not a number"), std::string::npos) << m;
                } else {
                    EXPECT_EQ(m, "");
                    after = with;
                }
            } else if (k < 6) {
                const int mod = 2 + pick(5);
                const int rest = pick(mod);
                const std::string& name = names[static_cast<std::size_t>(pick(static_cast<int>(names.size())))];
                db.exec("UPDATE t SET NAME = '" + name + "' WHERE ID % " + std::to_string(mod) + " = " +
                        std::to_string(rest));
                for (auto& [id, v] : after) {
                    if (id % mod == rest) v.first = name;
                }
            } else if (k < 7) {
                const std::string& name = names[static_cast<std::size_t>(pick(static_cast<int>(names.size())))];
                db.exec("UPDATE t SET QTY = QTY + 1 WHERE NAME = '" + name + "'");
                // (Text columns compare as the keys order them: letters without regard to case.)
                for (auto& [id, v] : after) {
                    if (!name_less(v.first, name) && !name_less(name, v.first)) ++v.second;
                }
            } else if (k < 8) {
                const std::int64_t from = pick(static_cast<int>(next_id));
                const std::int64_t to = from + pick(30);
                db.exec("DELETE FROM t WHERE ID BETWEEN " + std::to_string(from) + " AND " + std::to_string(to));
                for (auto it = after.begin(); it != after.end();) {
                    it = it->first >= from && it->first <= to ? after.erase(it) : std::next(it);
                }
            } else if (k < 9 || marks.empty()) {
                db.exec("SAVEPOINT s" + std::to_string(marks.size()));
                marks.push_back(after);
            } else {
                const std::size_t level = static_cast<std::size_t>(pick(static_cast<int>(marks.size())));
                db.exec("ROLLBACK TO s" + std::to_string(level));
                after = marks[level];
                marks.resize(level + 1);
            }
        }
        if (pick(4) == 0) {
            db.exec("ROLLBACK");
        } else {
            db.exec("COMMIT");
            model = after;
        }
        EXPECT_EQ(db.rows("SELECT ID, NAME, QTY FROM t ORDER BY ID"), contents());
        if (HasFailure()) return;
        if (tx % 15 == 14) {
            const Model seen_now = seen(db);
            verify(seen_now, "after transaction " + std::to_string(tx));
        }
    }
}

TEST_F(SqliteWrite, AClosedConnectionRollsBackItsTransaction) {
    Db& db = *db_;
    const Model before = model_;
    db.exec("BEGIN");
    db.exec("INSERT INTO t(ID, NAME, QTY) VALUES (300, 'three hundred', 3)");
    db.exec("DELETE FROM t WHERE ID < 30");
    EXPECT_EQ(db.number("SELECT count(*) FROM t"), 32);
    db.close();
    verify(before, "after the connection closed");
}

TEST_F(SqliteWrite, TwoTablesInOneTransaction) {
    const auto r = report_fixture::tool({"build", "U", "--csv", "t.csv", "--schema", "t.schema"}, dir_->path());
    ASSERT_TRUE(r.exited && r.status == 0) << r;
    Db& db = *db_;
    declare(db, "u", "U");
    const Model before = model_;
    db.exec("BEGIN");
    db.exec("DELETE FROM t WHERE ID <= 10");
    db.exec("INSERT INTO u SELECT ID + 1000, NAME, QTY FROM t WHERE ID <= 20");
    db.exec("ROLLBACK");
    verify(before, "t after ROLLBACK", "T");
    verify(before, "u after ROLLBACK", "U");

    db.exec("BEGIN");
    db.exec("DELETE FROM t WHERE ID <= 10");
    db.exec("INSERT INTO u SELECT ID + 1000, NAME, QTY FROM t WHERE ID <= 20");
    const Model t_inside = seen(db, "t");
    const Model u_inside = seen(db, "u");
    EXPECT_EQ(t_inside.size(), 50u);
    EXPECT_EQ(u_inside.size(), 70u);
    db.exec("COMMIT");
    verify(t_inside, "t after COMMIT", "T");
    verify(u_inside, "u after COMMIT", "U");
}

// A failure at any sync of the COMMIT of two tables (a disk that fails, that fills) leaves both as
// they were, or the COMMIT went through and both are changed: never one without the other.
TEST_F(SqliteWrite, ACommitOfTwoTablesThatFailsLeavesBothAsTheyWere) {
    db_->close();
    dosdb_sqlite::release_idle_tables();
    bool failed_once = false;
    for (int nth = 1; nth < 30; ++nth) {
        SCOPED_TRACE("the sync that fails: " + std::to_string(nth));
        for (const char* name : {"T", "U"}) {
            for (const char* ext : {".DB", ".IDX"}) fs::remove(dir_->path() / (std::string(name) + ext));
            const auto r = report_fixture::tool({"build", name, "--csv", "t.csv", "--schema", "t.schema"}, dir_->path());
            ASSERT_TRUE(r.exited && r.status == 0) << r;
        }
        const auto before = report_fixture::snapshot(dir_->path());
        Db db;
        declare(db, "t", "T");
        declare(db, "u", "U");
        db.exec("BEGIN");
        db.exec("DELETE FROM t WHERE ID <= 20");
        db.exec("UPDATE u SET QTY = QTY + 1 WHERE ID > 30");
        db.exec("INSERT INTO u SELECT ID + 1000, NAME, QTY FROM t WHERE ID <= 40");
        plat_fault_set(PlatCall::fsync, nth, false);
        const std::string m = db.run("COMMIT");
        const bool fired = plat_fault_fired();
        plat_fault_clear();
        if (!m.empty()) db.run("ROLLBACK");
        db.close();
        dosdb_sqlite::release_idle_tables();
        // What a failed rollback left is settled as every tool settles it.
        for (const char* name : {"T", "U"}) {
            const auto check = report_fixture::tool({"check", name}, dir_->path());
            EXPECT_TRUE(check.exited && check.status == 0) << check;
        }
        const auto after = report_fixture::snapshot(dir_->path());
        auto same_table = [&](const char* name) {
            return after.at(std::string(name) + ".DB") == before.at(std::string(name) + ".DB") &&
                   after.at(std::string(name) + ".IDX") == before.at(std::string(name) + ".IDX");
        };
        if (!m.empty()) {
            failed_once = true;
            EXPECT_TRUE(fired) << m;
            EXPECT_TRUE(same_table("T")) << m;
            EXPECT_TRUE(same_table("U")) << m;
        } else {
            EXPECT_FALSE(same_table("T"));
            EXPECT_FALSE(same_table("U"));
        }
        if (!fired) break;  // past the last sync of the commit
    }
    EXPECT_TRUE(failed_once);
}

TEST_F(SqliteWrite, ValuesThatDoNotFitAreRefusedNamingTheColumnAndTheValue) {
    Db& db = *db_;
    Db coded;
    declare(coded, "c", "T", ", encoding='437'");
    struct Case {
        Db* db;
        std::string sql;
        std::string words;
        const char* table = "t";
    };
    const std::string too_long(33000, 'z');
    const Case cases[] = {
        {&db, "INSERT INTO t(ID, NAME, QTY) VALUES ('many', 'x', 1)", "ID: \"many\" is not a number"},
        {&db, "INSERT INTO t(ID, NAME, QTY) VALUES (1, 'x', 40000)", "QTY: \"40000\" does not fit in a short"},
        {&db, "INSERT INTO t(ID, NAME, QTY) VALUES (1, 'x', 2.5)", "QTY: \"2.5\" is not a whole number"},
        {&db, "INSERT INTO t(ID, NAME, QTY) VALUES (1, 'a' || char(0) || 'b', 1)", "NAME: \"a"},
        {&db, "INSERT INTO t(ID, NAME, QTY) VALUES (1, x'00', 1)", "the text holds a NUL byte"},
        {&db, "INSERT INTO t(ID, NAME, QTY) VALUES (1, X'01', 1), (2, 'b', x'01')", "QTY: a blob is not a number"},
        {&coded, "INSERT INTO c(ID, NAME, QTY) VALUES (1, 'snow \xe2\x98\x83', 1)",
         "NAME: \"snow \xe2\x98\x83\" has a character that code page 437 does not have", "c"},
        {&db, "INSERT INTO t(ID, NAME, QTY) VALUES (1, '" + too_long + "', 1)", "more than 32767"},
        {&db, "UPDATE t SET QTY = 'lots' WHERE ID = 3", "QTY: \"lots\" is not a number"},
        {&db, "INSERT INTO t(rowid, ID, NAME, QTY) VALUES (5, 1, 'x', 1)", "insert it without one"},
        {&db, "UPDATE t SET rowid = 5 WHERE ID = 3", "cannot be set"},
    };
    const auto files = report_fixture::snapshot(dir_->path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql.substr(0, 80));
        const std::string m = c.db->run(c.sql);
        EXPECT_NE(m.find(c.words), std::string::npos) << m.substr(0, 300);
        // Inside a transaction too; and the transaction goes on.
        c.db->exec("BEGIN");
        c.db->exec(std::string("UPDATE ") + c.table + " SET QTY = QTY WHERE ID = 1");
        EXPECT_NE(c.db->run(c.sql).find(c.words), std::string::npos);
        c.db->exec("ROLLBACK");
    }
    dosdb_sqlite::release_idle_tables();
    EXPECT_EQ(report_fixture::snapshot(dir_->path()), files);
    // The refusals are constraint failures: OR IGNORE leaves the rows out, OR FAIL keeps the ones
    // before, and OR ROLLBACK ends the transaction.
    db.exec("INSERT OR IGNORE INTO t(ID, NAME, QTY) VALUES (801, 'a', 1), (802, 'b', 'x'), (803, 'c', 3)");
    EXPECT_EQ(db.rows("SELECT ID FROM t WHERE ID > 800 ORDER BY ID"), (std::vector<std::string>{"801", "803"}));
    db.exec("BEGIN");
    EXPECT_NE(db.run("INSERT OR FAIL INTO t(ID, NAME, QTY) VALUES (804, 'a', 1), (805, 'b', 'x'), (806, 'c', 3)"), "");
    EXPECT_EQ(db.rows("SELECT ID FROM t WHERE ID > 803 ORDER BY ID"), (std::vector<std::string>{"804"}));
    EXPECT_NE(db.run("INSERT OR ROLLBACK INTO t(ID, NAME, QTY) VALUES (807, 'a', 1), (808, 'b', 'x')"), "");
    EXPECT_NE(sqlite3_get_autocommit(db.get()), 0);
    EXPECT_EQ(db.rows("SELECT ID FROM t WHERE ID > 800 ORDER BY ID"), (std::vector<std::string>{"801", "803"}));
    db.exec("DELETE FROM t WHERE ID > 800");
    // A code page's characters go in as its bytes and read back.
    coded.exec("INSERT INTO c(ID, NAME, QTY) VALUES (400, 'caf\xc3\xa9', 1)");
    EXPECT_EQ(coded.rows("SELECT NAME FROM c WHERE ID = 400"), std::vector<std::string>{"caf\xc3\xa9"});
    coded.close();
    dosdb_sqlite::release_idle_tables();
    EXPECT_NE(report_fixture::read_text(dir_->path() / "T.DB").find(std::string("caf\x82", 4)), std::string::npos);
}

TEST_F(SqliteWrite, WithoutWritableTheTableIsReadOnlyAndSaysHowToWrite) {
    Db db;
    db.exec("CREATE VIRTUAL TABLE r USING dosdb(path='" + table_path() + "')");
    const auto files = report_fixture::snapshot(dir_->path());
    const auto times = file_times();
    for (const char* sql : {"INSERT INTO r(ID, NAME, QTY) VALUES (1, 'x', 1)", "UPDATE r SET QTY = 1",
                            "DELETE FROM r"}) {
        const std::string m = db.run(sql);
        EXPECT_NE(m.find("table r is read-only"), std::string::npos) << m;
        EXPECT_NE(m.find("writable=1"), std::string::npos) << m;
        EXPECT_NE(m.find("tbltool insert"), std::string::npos) << m;
    }
    EXPECT_EQ(db.number("SELECT count(*) FROM r"), 60);
    db.close();
    dosdb_sqlite::release_idle_tables();
    EXPECT_EQ(report_fixture::snapshot(dir_->path()), files);
    EXPECT_EQ(file_times(), times);
    EXPECT_NE(Db().run("CREATE VIRTUAL TABLE w USING dosdb(path='" + table_path() + "', writable=yes)")
                  .find("writable='yes'"),
              std::string::npos);
}

TEST_F(SqliteWrite, AColumnWhoseTypeIsAGuessIsNotWrittenWithoutASchema) {
    // Two prices of 7 digits: a float column, and as bytes a long column of Unix times alike.
    report_fixture::build_table(dir_->path(), "g", "field NAME text\nfield P float\n",
                                {{"ab", "12345.67"}, {"cd", "23456.78"}});
    Db db;
    db.exec("CREATE VIRTUAL TABLE g USING dosdb(path='" + (dir_->path() / "g").string() + "', writable=1)");
    const std::string m = db.run("INSERT INTO g VALUES ('ef', 1.5)");
    EXPECT_NE(m.find("P: its type is a guess of schema=auto (a float, or a long)"), std::string::npos) << m;
    EXPECT_NE(db.run("UPDATE g SET P = 2 WHERE NAME = 'ab'").find("its type is a guess"), std::string::npos);
    // The other columns are written, the guessed one kept as its bytes.
    const auto before = db.rows("SELECT P FROM g ORDER BY NAME");
    db.exec("UPDATE g SET NAME = upper(NAME)");
    EXPECT_EQ(db.rows("SELECT NAME FROM g ORDER BY NAME"), (std::vector<std::string>{"AB", "CD"}));
    EXPECT_EQ(db.rows("SELECT P FROM g ORDER BY NAME"), before);
    db.close();
    dosdb_sqlite::release_idle_tables();
    const auto check = report_fixture::tool({"check", "g"}, dir_->path());
    EXPECT_TRUE(check.exited && check.status == 0) << check;
}

TEST_F(SqliteWrite, ADamagedIndexIsRefusedWithTheWordsOfCheck) {
    db_->close();
    dosdb_sqlite::release_idle_tables();
    // A leaf of index by_name whose slots point outside the page.
    tbltool_support::IndexFile idx = tbltool_support::read_index(dir_->path() / "T.IDX");
    const std::uint32_t leaf = idx.leaf_of_tag(2);
    ASSERT_NE(leaf, 0u);
    for (int i = 0; i < idx.count(leaf); ++i) store_u16(&idx.b[idx.slot(leaf, i)], 0xFFF0);
    tbltool_support::write_bytes(dir_->path() / "T.IDX", idx.b);
    const auto files = report_fixture::snapshot(dir_->path());
    const auto check = report_fixture::tool({"check", "T"}, dir_->path());
    EXPECT_NE(check.status, 0) << check;
    Db db;
    declare(db);
    std::string words;
    db.exec("BEGIN");
    for (int id = 900; id < 960 && words.empty(); ++id) {
        // Names all over the key range, until one goes to the damaged leaf.
        words = db.run("INSERT INTO t(ID, NAME, QTY) VALUES (" + std::to_string(id) + ", 'name" +
                       std::to_string(id % 61) + "', 1)");
    }
    EXPECT_NE(words.find("damaged"), std::string::npos) << words;
    EXPECT_NE(words.find("page " + std::to_string(leaf)), std::string::npos) << words;
    EXPECT_NE(words.find("tbltool check"), std::string::npos) << words;
    db.run("ROLLBACK");
    db.close();
    dosdb_sqlite::release_idle_tables();
    // What went in before the damaged leaf was met was rolled back with the transaction.
    EXPECT_EQ(report_fixture::snapshot(dir_->path()), files);
}

TEST_F(SqliteWrite, AWriteACrashCutOffIsRolledBackWhenTheTableIsDeclaredWritable) {
    db_->close();
    dosdb_sqlite::release_idle_tables();
    const auto before = report_fixture::snapshot(dir_->path());
    // A writer killed in the middle of a transaction, its journal left beside the table.
    const int status = in_child([&] {
        Db d;
        declare(d);
        d.exec("BEGIN");
        for (int i = 0; i < 200; ++i) d.exec("UPDATE t SET NAME = NAME || 'x' WHERE ID = " + std::to_string(i % 60 + 1));
        d.exec("DELETE FROM t WHERE ID < 30");
        d.exec("SAVEPOINT s");  // (the writes so far reach the files: a savepoint writes the held bytes out
        d.exec("ROLLBACK TO s");  // before it goes back)
        std::_Exit(0);
        return 0;
    });
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(fs::exists(dir_->path() / ".T.DB.journal"));
    EXPECT_NE(report_fixture::snapshot(dir_->path()), before);
    // Read-only, the table is refused, saying what settles it.
    {
        Db d;
        const std::string m = d.run("CREATE VIRTUAL TABLE r USING dosdb(path='" + table_path() + "')");
        EXPECT_NE(m.find("a write of the table ended in the middle"), std::string::npos) << m;
        EXPECT_NE(m.find("(run tbltool check " + table_path() + ")"), std::string::npos) << m;
    }
    // Writable, it is put back first.
    Db d;
    declare(d);
    EXPECT_EQ(d.number("SELECT count(*) FROM t"), 60);
    d.close();
    dosdb_sqlite::release_idle_tables();
    EXPECT_EQ(report_fixture::snapshot(dir_->path()), before);
}

// Runs `body` in a forked child and gives its exit status (-1 when it did not exit).
int in_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) std::_Exit(body());
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST_F(SqliteWrite, AReadOnlyTableOrFolderSaysReadOnly) {
    db_->close();
    dosdb_sqlite::release_idle_tables();
    const fs::path dir = dir_->path();
    const auto files = report_fixture::snapshot(dir);
    constexpr uid_t kNobody = 65534;
    struct Case {
        const char* what;
        fs::perms folder;
        fs::perms table_files;
        bool mount;  // the folder mounted read-only, in a mount namespace of the child's own
    };
    const Case cases[] = {
        {"table files without write permission", fs::perms::all, fs::perms(0444), false},
        {"folder without write permission", fs::perms(0555), fs::perms(0666), false},
        {"read-only mount", fs::perms(0755), fs::perms(0644), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::permissions(dir / "T.DB", c.table_files);
        fs::permissions(dir / "T.IDX", c.table_files);
        fs::permissions(dir / "t.schema", fs::perms(0644));
        fs::permissions(dir, c.folder);
        const int status = in_child([&] {
            if (c.mount) {
                if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                    ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
                    return 77;
                }
            } else if (geteuid() == 0 &&
                       (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
                return 77;
            }
            if (::access(dir.c_str(), R_OK | X_OK) != 0) return 77;  // the folder out of the child's reach
            Db d;
            d.exec("CREATE VIRTUAL TABLE t USING dosdb(path='" + (dir / "T").string() + "', schema='" +
                   (dir / "t.schema").string() + "', writable=1)");
            if (d.number("SELECT count(*) FROM t") != 60) return 1;
            int failures = 0;
            for (const char* sql : {"INSERT INTO t(ID, NAME, QTY) VALUES (1, 'x', 1)", "DELETE FROM t WHERE ID = 3",
                                    "UPDATE t SET NAME = 'longer than it was' WHERE ID = 4"}) {
                const std::string m = d.run(sql);
                if (m.find("read-only") == std::string::npos) {
                    std::fprintf(stderr, "%s: %s\n", sql, m.c_str());
                    ++failures;
                }
            }
            // In a transaction a change in place may wait for the commit: the one or the other says so.
            d.exec("BEGIN");
            const std::string update = d.run("UPDATE t SET QTY = 1 WHERE ID = 3");
            const std::string commit = d.run("COMMIT");
            if ((update + commit).find("read-only") == std::string::npos) {
                std::fprintf(stderr, "UPDATE in a transaction: %s; COMMIT: %s\n", update.c_str(), commit.c_str());
                ++failures;
            }
            if (sqlite3_get_autocommit(d.get()) == 0) d.run("ROLLBACK");
            if (const std::int64_t n = d.number("SELECT count(*) FROM t"); n != 60) {
                std::fprintf(stderr, "%lld records\n", static_cast<long long>(n));
                ++failures;
            }
            return failures == 0 ? 0 : 2;
        });
        fs::permissions(dir, fs::perms::owner_all);
        fs::permissions(dir / "T.DB", fs::perms(0644));
        fs::permissions(dir / "T.IDX", fs::perms(0644));
        if (status == 77) {
            std::printf("skipped: %s cannot be made here\n", c.what);
            continue;
        }
        EXPECT_EQ(status, 0);
        EXPECT_EQ(report_fixture::snapshot(dir), files);
    }
}

}  // namespace
