// A small transaction (inserts that split pages, a delete, an update that moves its record and one
// made in place) failed at every host call in turn: killed before each step that makes a file
// durable, makes or removes one; each write, fsync, read, create and unlink failing with EIO;
// each write failing with ENOSPC; and each write failing from then on with the writer gone right
// after (as a kill before that write); and a power loss before each call that changes a file or
// a name, the writes since each file's last fsync and the names since the folder's lost in every
// way the model of power_loss.h makes. After each, the table is settled as every tbltool command
// settles it, and it then holds exactly the records of before the transaction or of after it, in
// every index's order, and its index file passes every check.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "index/btree.h"
#include "index/btree_steps.h"
#include "platform/platform.h"
#include "platform/syscalls.h"
#include "power_loss.h"
#include "schema/findings.h"
#include "schema/index_scan.h"
#include "schema/table_files.h"
#include "report_fixture.h"
#include "schema/field_text.h"
#include "table/table.h"
#include "tablebuild/table_writer.h"
#include "test_support.h"
#include "writer/writer.h"

namespace {

namespace fs = std::filesystem;

const char* const kSchema = "field ROW long\n"
                            "field NAME text\n"
                            "field QTY short\n"
                            "index by_name 1 NAME,QTY\n"
                            "index by_row 2 ROW\n";

// What a table holds: the positions in every index's order, and every live record's body.
struct State {
    std::map<std::string, std::vector<std::int32_t>> orders;
    std::map<std::int32_t, std::string> bodies;
    bool operator==(const State&) const = default;
};

std::string state_problem(const fs::path& dir, State& out) {
    Table* t = tbl_open_host(dir.c_str(), "t");
    if (t == nullptr) return std::string("open: ") + tbl_error_text(tbl_error);
    std::string problem;
    for (const char* name : {"by_name", "by_row"}) {
        IndexDesc* index = tbl_find_index(t, name);
        if (index == nullptr) {
            problem = "no index";
            break;
        }
        std::vector<std::int32_t>& order = out.orders[name];
        for (std::int16_t r = tbl_first(t, index); r == RES_OK; r = tbl_next(t, index)) {
            std::int32_t pos = 0;
            bt_current(index->tree, &pos);
            order.push_back(pos);
            RecordBuffer* rec = tbl_read_at(t->fd, static_cast<std::uint32_t>(pos), t->field_count);
            if (rec == nullptr) {
                problem = "a key names no record";
                break;
            }
            out.bodies[pos] = std::string(rec->data, static_cast<std::size_t>(rec->length));
            tbl_free_record(rec);
        }
    }
    std::int32_t live = 0;
    if (problem.empty() && (tbl_live_records(t, &live) != RES_OK || static_cast<std::size_t>(live) != out.bodies.size())) {
        problem = "the data file's live records are not those of the indexes";
    }
    tbl_close(t);
    if (!problem.empty()) return problem;
    schema::ReadOnlyFile file;
    if (std::string m = file.open((dir / "T.IDX").string()); !m.empty()) return m;
    std::vector<schema::Finding> findings;
    schema::FindingLog log(nullptr, 5, &findings);
    schema::IndexScan scan;
    schema::scan_index(file, log, scan);
    if (!findings.empty()) return findings.front().kind + ": " + findings.front().what;
    return "";
}

// What a transaction does: the mixed one (inserts that split pages, a delete, an update that moves
// its record and one made in place), the same rolled back at its end instead of committed, the
// same with the pool cut to its fewest buffers (so that it writes changed pages back during the
// transaction), or deletes that empty leaves, so that pages are freed and the index file is cut.
enum class Work { mixed, rolled_back, deleting, small_pool };

// The transaction; the child's exit status says how it went: 0 committed, 1 failed. The table is
// closed after it when `close`, else left as a killed program leaves it.
int run_transaction(const fs::path& dir, bool close = false, Work work = Work::mixed) {
    Table* t = tbl_open_host(dir.c_str(), "t");
    if (t == nullptr) return 3;
    schema::Schema s;
    schema::parse_schema(kSchema, s);
    const int result = [&] {
        WriteTxn* txn = wr_begin(t, s);
        if (txn == nullptr) return 1;
        if (work == Work::small_pool) bt_remove_buffers(bt_buffer_count());
        if (work == Work::deleting) {
            IndexDesc* by_row = tbl_find_index(t, "by_row");
            std::vector<std::uint32_t> positions;
            for (std::int16_t r = tbl_first(t, by_row); r == RES_OK; r = tbl_next(t, by_row)) {
                std::int32_t pos = 0;
                bt_current(by_row->tree, &pos);
                positions.push_back(static_cast<std::uint32_t>(pos));
            }
            if (positions.size() < 20) return 2;
            for (std::size_t i = 0; i < 20; ++i) {
                if (wr_delete(txn, positions[i]) != RES_OK) return 1;
            }
            return wr_commit(txn) == RES_OK ? 0 : 1;
        }
        const std::string long_name(38, 'L');
        const std::vector<std::vector<std::string>> rows = {
            {"100", long_name, "1"}, {"101", "ACME", "2"}, {"102", "ACME", "3"}};
        for (const auto& r : rows) {
            std::vector<std::string_view> v(r.begin(), r.end());
            if (wr_insert(txn, v, nullptr) != RES_OK) return 1;
        }
        IndexDesc* by_row = tbl_find_index(t, "by_row");
        std::vector<std::uint32_t> positions;
        for (std::int16_t r = tbl_first(t, by_row); r == RES_OK; r = tbl_next(t, by_row)) {
            std::int32_t pos = 0;
            bt_current(by_row->tree, &pos);
            positions.push_back(static_cast<std::uint32_t>(pos));
        }
        if (positions.size() < 4) return 2;
        if (wr_delete(txn, positions[0]) != RES_OK) return 1;
        const std::vector<std::string> moved = {"7", "a longer name than before", "9"};
        std::vector<std::string_view> v(moved.begin(), moved.end());
        if (wr_update(txn, positions[1], v, nullptr) != RES_OK) return 1;
        const std::vector<std::string> same = {"8", "BOLT", "4"};
        std::vector<std::string_view> w(same.begin(), same.end());
        std::uint32_t at = 0;
        if (wr_update(txn, positions[2], w, &at) != RES_OK) return 1;
        if (work == Work::rolled_back) return wr_rollback(txn) == RES_OK ? 0 : 1;
        if (wr_commit(txn) != RES_OK) return 1;
        return 0;
    }();
    if (close) tbl_close(t);
    return result;
}

void copy_table(const fs::path& from, const fs::path& to) {
    for (const char* f : {"T.DB", "T.IDX"}) fs::copy_file(from / f, to / f, fs::copy_options::overwrite_existing);
}

struct Plan {
    std::string what;
    std::function<void(std::int64_t)> arm;  // in the child, right before the transaction
};

bool enospc_armed = false;
int enospc_at = 0;
ssize_t full_disk_write(int fd, const void* buffer, std::size_t count) {
    if (--enospc_at == 0) {
        errno = ENOSPC;
        return -1;
    }
    return ::write(fd, buffer, count);
}

class WriterCrash : public ::testing::Test {
protected:
    void TearDown() override { tbl_shutdown(); }
};

// The table the sweeps start from: 30 records in 128-byte index pages.
std::string build_base(const fs::path& dir) {
    schema::Schema s;
    if (std::string m = schema::parse_schema(kSchema, s); !m.empty()) return m;
    tablebuild::BuildOptions options;
    options.page_size = 128;
    tablebuild::TableWriter w;
    if (std::string m = w.open((dir / "t").string(), s, options); !m.empty()) return m;
    for (int i = 0; i < 30; ++i) {
        const std::vector<std::string> r = {std::to_string(i), i % 3 == 0 ? "ACME" : "NAME" + std::to_string(i),
                                            std::to_string(i % 7)};
        std::vector<std::string_view> v(r.begin(), r.end());
        if (std::string m = w.add_record(v); !m.empty()) return m;
    }
    return w.finish();
}

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(WriterCrash, EveryFailedCallLeavesTheTableBeforeOrAfterOnceSettled) {
    testing_support::ScratchDir base;
    ASSERT_EQ(build_base(base.path()), "");
    State before;
    ASSERT_EQ(state_problem(base.path(), before), "");
    State after;
    {
        testing_support::ScratchDir d;
        copy_table(base.path(), d.path());
        ASSERT_EQ(run_transaction(d.path(), true), 0) << wr_problem();
        ASSERT_EQ(state_problem(d.path(), after), "");
        ASSERT_FALSE(fs::exists(d.path() / ".T.DB.journal"));
    }
    ASSERT_NE(before, after);

    std::vector<Plan> plans;
    plans.push_back({"killed before step", [](std::int64_t n) { plat_step_fault_set(0, n); }});
    for (PlatCall kind : {PlatCall::write, PlatCall::fsync, PlatCall::read, PlatCall::create, PlatCall::unlink}) {
        plans.push_back({std::string("EIO at ") + plat_call_name(kind),
                         [kind](std::int64_t n) { plat_fault_set(kind, n, false); }});
    }
    plans.push_back({"writes failing from the write on, the writer gone",
                     [](std::int64_t n) { plat_fault_set(PlatCall::write, n, true); }});
    plans.push_back({"ENOSPC at the host's write", [](std::int64_t n) {
                         enospc_armed = true;
                         enospc_at = static_cast<int>(n);
                         plat_test_syscalls().write = full_disk_write;
                     }});

    for (const Plan& plan : plans) {
        bool reached_end = false;
        int saw_before = 0;
        int saw_after = 0;
        for (std::int64_t n = 1; n < 400 && !reached_end; ++n) {
            SCOPED_TRACE(plan.what + " " + std::to_string(n));
            testing_support::ScratchDir d;
            copy_table(base.path(), d.path());
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                plan.arm(n);
                const int r = run_transaction(d.path());
                const bool fired = plat_fault_fired() || (enospc_armed && enospc_at <= 0);
                _exit(r == 0 && !fired ? 0 : (r == 0 ? 4 : 1));
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) reached_end = true;
            ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 2 &&
                                                WEXITSTATUS(status) != 3))
                << status;
            // Settled as a tbltool command settles it, then compared.
            ASSERT_EQ(wr_settle((d.path() / "t").c_str()), RES_OK) << wr_problem();
            ASSERT_FALSE(fs::exists(d.path() / ".T.DB.journal"));
            State got;
            ASSERT_EQ(state_problem(d.path(), got), "");
            const bool is_before = got == before;
            const bool is_after = got == after;
            ASSERT_TRUE(is_before || is_after);
            saw_before += is_before;
            saw_after += is_after;
        }
        EXPECT_TRUE(reached_end) << plan.what;
        EXPECT_GT(saw_before, 0) << plan.what;
        EXPECT_GT(saw_after, 0) << plan.what;
    }
}

// A power loss before every call of a transaction that changes a file or a name of the table's
// folder, and once after its last: every write made since the last fsync of its file may be lost,
// and every create, unlink and rename since the last fsync of the folder. Of each stop, every
// outcome the model makes (all lost, every prefix kept, names kept and bytes lost and the other way
// round, random subsets) is settled as a tbltool command settles it; each then holds the records of
// before or of after, every index's order agrees, and tbltool check finds the table sound.
TEST_F(WriterCrash, APowerLossAtEveryCallLeavesTheTableBeforeOrAfterOnceSettled) {
    testing_support::ScratchDir base;
    ASSERT_EQ(build_base(base.path()), "");
    State before;
    ASSERT_EQ(state_problem(base.path(), before), "");
    std::set<std::string> checked;  // the settled tables tbltool check has passed, by their bytes
    for (const Work work : {Work::mixed, Work::rolled_back, Work::small_pool, Work::deleting}) {
        const std::string what = work == Work::mixed         ? "mixed"
                                 : work == Work::rolled_back ? "rolled back"
                                 : work == Work::small_pool  ? "mixed, few buffers"
                                                             : "deleting";
        State after;
        {
            testing_support::ScratchDir d;
            copy_table(base.path(), d.path());
            ASSERT_EQ(run_transaction(d.path(), true, work), 0) << wr_problem();
            ASSERT_EQ(state_problem(d.path(), after), "");
            if (work == Work::deleting) {
                ASSERT_LT(fs::file_size(d.path() / "T.IDX"), fs::file_size(base.path() / "T.IDX"))
                    << "no page was freed";
            }
        }
        if (work == Work::rolled_back) {
            ASSERT_EQ(before, after);
        } else {
            ASSERT_NE(before, after);
        }
        bool reached_end = false;
        int saw_before = 0;
        int saw_after = 0;
        for (std::int64_t n = 1; n < 400 && !reached_end; ++n) {
            SCOPED_TRACE(what + ": stopped before call " + std::to_string(n));
            testing_support::ScratchDir d;
            testing_support::ScratchDir out;
            copy_table(base.path(), d.path());
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                power_loss::arm(d.path(), n, out.path());
                run_transaction(d.path(), false, work);
                power_loss::stop_now();
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == power_loss::kStopped ||
                                              WEXITSTATUS(status) == power_loss::kStoppedAtEnd))
                << status;
            reached_end = WEXITSTATUS(status) == power_loss::kStoppedAtEnd;
            int outcomes = 0;
            for (const fs::directory_entry& e : fs::directory_iterator(out.path())) {
                SCOPED_TRACE("outcome " + e.path().filename().string());
                ++outcomes;
                ASSERT_EQ(wr_settle((e.path() / "t").c_str()), RES_OK) << wr_problem();
                ASSERT_FALSE(fs::exists(e.path() / ".T.DB.journal"));
                State got;
                ASSERT_EQ(state_problem(e.path(), got), "");
                const bool is_before = got == before;
                const bool is_after = got == after;
                ASSERT_TRUE(is_before || is_after);
                saw_before += is_before;
                saw_after += is_after;
                if (checked.insert(file_bytes(e.path() / "T.DB") + file_bytes(e.path() / "T.IDX")).second) {
                    const report_fixture::RunResult check = report_fixture::tool({"check", "t"}, e.path());
                    ASSERT_TRUE(check.exited && check.status == 0) << check << check.out;
                }
            }
            ASSERT_GT(outcomes, 0);
        }
        EXPECT_TRUE(reached_end) << what;
        EXPECT_GT(saw_before, 0) << what;
        EXPECT_GT(saw_after, 0) << what;
    }
}

// A power loss while a hot journal is rolled back, before each of the rollback's calls: once the
// outcome is settled again, the table is as before the transaction.
TEST_F(WriterCrash, APowerLossDuringARollbackLeavesItToTheNextSettling) {
    testing_support::ScratchDir base;
    ASSERT_EQ(build_base(base.path()), "");
    State before;
    ASSERT_EQ(state_problem(base.path(), before), "");
    // A hot journal, and table files that the transaction changed: killed at the commit's last
    // fsync of a table file.
    const pid_t killed = fork();
    ASSERT_GE(killed, 0);
    if (killed == 0) {
        plat_step_fault_set(0, 6);
        run_transaction(base.path());
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(killed, &status, 0), killed);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ASSERT_TRUE(fs::exists(base.path() / ".T.DB.journal"));
    {
        testing_support::ScratchDir fresh;
        ASSERT_EQ(build_base(fresh.path()), "");
        ASSERT_NE(file_bytes(base.path() / "T.DB") + file_bytes(base.path() / "T.IDX"),
                  file_bytes(fresh.path() / "T.DB") + file_bytes(fresh.path() / "T.IDX"))
            << "the transaction changed nothing yet";
    }
    bool reached_end = false;
    for (std::int64_t n = 1; n < 100 && !reached_end; ++n) {
        SCOPED_TRACE("stopped before call " + std::to_string(n) + " of the rollback");
        testing_support::ScratchDir d;
        testing_support::ScratchDir out;
        for (const char* f : {"T.DB", "T.IDX", ".T.DB.journal"}) fs::copy_file(base.path() / f, d.path() / f);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            power_loss::arm(d.path(), n, out.path());
            wr_settle((d.path() / "t").c_str());
            power_loss::stop_now();
        }
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == power_loss::kStopped ||
                                          WEXITSTATUS(status) == power_loss::kStoppedAtEnd))
            << status;
        reached_end = WEXITSTATUS(status) == power_loss::kStoppedAtEnd;
        for (const fs::directory_entry& e : fs::directory_iterator(out.path())) {
            SCOPED_TRACE("outcome " + e.path().filename().string());
            ASSERT_EQ(wr_settle((e.path() / "t").c_str()), RES_OK) << wr_problem();
            ASSERT_FALSE(fs::exists(e.path() / ".T.DB.journal"));
            State got;
            ASSERT_EQ(state_problem(e.path(), got), "");
            ASSERT_EQ(got, before);
        }
    }
    EXPECT_TRUE(reached_end);
}

TEST_F(WriterCrash, AHotJournalMakesReadersRefuseTheTableUntilSettled) {
    testing_support::ScratchDir d;
    schema::Schema s;
    ASSERT_EQ(schema::parse_schema(kSchema, s), "");
    {
        tablebuild::TableWriter w;
        ASSERT_EQ(w.open((d.path() / "t").string(), s, tablebuild::BuildOptions{}), "");
        const std::vector<std::string> r = {"1", "ACME", "1"};
        std::vector<std::string_view> v(r.begin(), r.end());
        ASSERT_EQ(w.add_record(v), "");
        ASSERT_EQ(w.finish(), "");
    }
    State before;
    ASSERT_EQ(state_problem(d.path(), before), "");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Killed at the commit's first fsync of a table file: the journal is durable by then.
        plat_step_fault_set(0, 5);
        run_transaction(d.path());
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ASSERT_TRUE(fs::exists(d.path() / ".T.DB.journal"));
    EXPECT_EQ(tbl_open_host(d.path().c_str(), "t"), nullptr);
    EXPECT_EQ(tbl_error, TBL_ERR_JOURNAL);
    EXPECT_NE(std::string(tbl_error_text(tbl_error)).find("ended in the middle"), std::string::npos);
    ASSERT_EQ(wr_settle((d.path() / "t").c_str()), RES_OK) << wr_problem();
    State got;
    ASSERT_EQ(state_problem(d.path(), got), "");
    EXPECT_EQ(got, before);
}

// A build that would replace a table with a hot journal beside it: the library's replacement
// refuses (the journal would else be rolled back onto the new files), and tbltool build rolls
// the journal back first, as every subcommand does, then builds.
TEST_F(WriterCrash, ABuildOverAHotJournalIsRefusedOrRollsItBackFirst) {
    testing_support::ScratchDir d;
    ASSERT_EQ(build_base(d.path()), "");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        plat_step_fault_set(0, 5);  // at the commit's first fsync of a table file
        run_transaction(d.path());
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ASSERT_TRUE(fs::exists(d.path() / ".T.DB.journal"));
    schema::Schema s;
    ASSERT_EQ(schema::parse_schema(kSchema, s), "");
    {
        std::ofstream csv(d.path() / "new.csv");
        csv << "ROW,NAME,QTY\n1,ONE,1\n2,TWO,2\n";
    }
    tablebuild::BuildOptions force;
    force.force = true;
    const std::string refused = tablebuild::build_from_csv((d.path() / "t").string(), (d.path() / "new.csv").string(), s, force);
    EXPECT_NE(refused.find("ended in the middle"), std::string::npos) << refused;
    EXPECT_NE(refused.find("tbltool check"), std::string::npos) << refused;
    ASSERT_TRUE(fs::exists(d.path() / ".T.DB.journal"));
    {
        std::ofstream schema_file(d.path() / "t.schema");
        schema_file << kSchema;
    }
    const report_fixture::RunResult built =
        report_fixture::tool({"build", "t", "--csv", "new.csv", "--schema", "t.schema", "--force", "-q"}, d.path());
    ASSERT_TRUE(built.exited && built.status == 0) << built;
    EXPECT_FALSE(fs::exists(d.path() / ".T.DB.journal"));
    State got;
    ASSERT_EQ(state_problem(d.path(), got), "");
    EXPECT_EQ(got.bodies.size(), 2u);
    const report_fixture::RunResult check = report_fixture::tool({"check", "t"}, d.path());
    EXPECT_TRUE(check.exited && check.status == 0) << check << check.out;
}

TEST_F(WriterCrash, ATableClosedDuringItsTransactionIsPutBackBySettling) {
    testing_support::ScratchDir d;
    schema::Schema s;
    ASSERT_EQ(schema::parse_schema(kSchema, s), "");
    tablebuild::BuildOptions options;
    options.page_size = 128;
    {
        tablebuild::TableWriter w;
        ASSERT_EQ(w.open((d.path() / "t").string(), s, options), "");
        for (int i = 0; i < 20; ++i) {
            const std::vector<std::string> r = {std::to_string(i), "NAME" + std::to_string(i), "1"};
            std::vector<std::string_view> v(r.begin(), r.end());
            ASSERT_EQ(w.add_record(v), "");
        }
        ASSERT_EQ(w.finish(), "");
    }
    State before;
    ASSERT_EQ(state_problem(d.path(), before), "");
    Table* t = tbl_open_host(d.path().c_str(), "t");
    ASSERT_NE(t, nullptr);
    WriteTxn* txn = wr_begin(t, s);
    ASSERT_NE(txn, nullptr) << wr_problem();
    const std::vector<std::string> r = {"99", std::string(38, 'Z'), "2"};
    std::vector<std::string_view> v(r.begin(), r.end());
    for (int i = 0; i < 30; ++i) ASSERT_EQ(wr_insert(txn, v, nullptr), RES_OK) << wr_problem();
    tbl_close(t);  // writes what the pool held, the journal first
    EXPECT_EQ(wr_insert(txn, v, nullptr), RES_FAIL);
    EXPECT_EQ(wr_error, WR_ERR_NOT_OPEN);
    EXPECT_FALSE(wr_active(txn));
    ASSERT_TRUE(fs::exists(d.path() / ".T.DB.journal"));
    ASSERT_EQ(wr_settle((d.path() / "t").c_str()), RES_OK) << wr_problem();
    State got;
    ASSERT_EQ(state_problem(d.path(), got), "");
    EXPECT_EQ(got, before);
}

// End to end: a report refuses the demo's item table while a crash's journal stands beside it,
// naming the command that settles it; that command puts the table back, and the report then
// prints what it printed before the transaction.
TEST_F(WriterCrash, AReportRefusesAHotJournalAndTbltoolCheckSettlesIt) {
    testing_support::ScratchDir d;
    const std::string base = std::string(DOSDB_SOURCE_DIR) + "/examples/item";
    schema::Schema s;
    ASSERT_EQ(schema::read_schema_file(base + ".schema", s), "");
    ASSERT_EQ(tablebuild::build_from_csv((d.path() / "item").string(), base + ".csv", s, tablebuild::BuildOptions{}),
              "");
    const report_fixture::RunResult first = report_fixture::run_report("salesjnl", d.path());
    ASSERT_TRUE(first.exited) << first;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Table* t = tbl_open_host(d.path().c_str(), "item");
        if (t == nullptr) _exit(3);
        RecordBuffer* rec = tbl_read_at(t->fd, t->first_pos, t->field_count);
        if (rec == nullptr) _exit(3);
        std::vector<std::string> values(s.fields.size());
        for (std::size_t i = 0; i < values.size(); ++i) schema::field_as_input(rec->fields[i], s.fields[i].type, values[i]);
        std::vector<std::string_view> v(values.begin(), values.end());
        WriteTxn* txn = wr_begin(t, s);
        if (txn == nullptr) _exit(3);
        for (int i = 0; i < 50; ++i) {
            if (wr_insert(txn, v, nullptr) != RES_OK) _exit(3);
        }
        // Killed at the commit's first fsync of a table file: the journal is durable by then.
        plat_step_fault_set(0, 2);
        wr_commit(txn);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ASSERT_TRUE(fs::exists(d.path() / ".ITEM.DB.journal"));
    const report_fixture::RunResult refused = report_fixture::run_report("salesjnl", d.path());
    EXPECT_NE(refused.err.find("ended in the middle"), std::string::npos) << refused;
    EXPECT_NE(refused.err.find("tbltool check ITEM"), std::string::npos) << refused;
    const report_fixture::RunResult check = report_fixture::tool({"check", "item"}, d.path());
    EXPECT_TRUE(check.exited && check.status == 0) << check << check.out;
    EXPECT_FALSE(fs::exists(d.path() / ".ITEM.DB.journal"));
    const report_fixture::RunResult again = report_fixture::run_report("salesjnl", d.path());
    EXPECT_EQ(again.out, first.out);
    EXPECT_EQ(again.err, first.err);
}

}  // namespace
