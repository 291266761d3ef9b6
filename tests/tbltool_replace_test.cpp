// Tests of how `tbltool build` puts a table in place: every step of the replacement failing in
// turn, a build ended in the middle and settled by the next one, builds killed at random moments,
// racing builds, reports racing a rebuild, a build waiting for a reader, and signals ignored at
// start. After each, the directory must hold exactly one whole table (the old one or the new one,
// opened and walked by every index) and, after the next build, no temporary file.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <new>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/files.h"
#include "item_replace_fixture.h"
#include "platform/platform.h"
#include "platform/syscalls.h"
#include "report_fixture.h"
#include "table/table.h"
#include "tablebuild/replace.h"
#include "tablebuild/table_writer.h"
#include "tbltool_in_process.h"

namespace {

using namespace report_fixture;
using namespace item_replace_fixture;

std::set<std::string> files_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Builds "item" in `dir` in-process; gives the writer's message.
std::string build_rows(const fs::path& dir, const std::vector<Row>& rows, tablebuild::BuildOptions options) {
    schema::Schema schema;
    if (std::string m = schema::parse_schema(kSchema, schema); !m.empty()) return m;
    tablebuild::TableWriter writer;
    if (std::string m = writer.open((dir / "item").string(), schema, options); !m.empty()) return m;
    for (const Row& row : rows) {
        std::vector<std::string_view> values(row.begin(), row.end());
        if (std::string m = writer.add_record(values); !m.empty()) return m;
    }
    return writer.finish();
}

// The build as tbltool runs it: a heap that runs out is a failure said as "out of memory".
std::string build_in_process(const fs::path& dir, const std::vector<Row>& rows, tablebuild::BuildOptions options) {
    try {
        return build_rows(dir, rows, std::move(options));
    } catch (const std::bad_alloc&) {
        return "out of memory";
    }
}

// What the table in `dir` is: "A" or "B" with its record count when it opens with its catalogue
// and every index walks the records of one build, each once; "none" when there is no table;
// else a description of the damage.
std::string table_in(const fs::path& dir) {
    const std::set<std::string> files = files_in(dir);
    if (files.count("ITEM.DB") == 0 && files.count("ITEM.IDX") == 0) return "none";
    plat_test_reset();
    plat_test_map_drive('C', dir.c_str());
    char name[] = "item";
    Table* t = tbl_open(name);
    if (t == nullptr) return "does not open";
    std::string verdict;
    std::set<std::string> builds;
    std::size_t count = 0;
    std::vector<char> buffer(512);
    std::vector<char*> fields(10);
    if (t->index_count != 4) verdict = "no catalogue";
    for (const char* index_name : kIndexes) {
        IndexDesc* x = verdict.empty() ? tbl_find_index(t, index_name) : nullptr;
        if (x == nullptr) break;
        std::set<std::string> customers;
        std::size_t n = 0;
        std::int16_t r = tbl_first(t, x);
        for (; r == RES_OK && n < 100000; r = tbl_next(t, x), ++n) {
            if (tbl_fetch(t, x, fields.data(), buffer.data(), static_cast<std::int16_t>(buffer.size())) != RES_OK)
                break;
            const std::string customer = fields[3];
            builds.insert(customer.substr(0, customer.find(' ')));
            customers.insert(customer);
        }
        if (r != RES_END) verdict = std::string("index ") + index_name + " stops early";
        if (customers.size() != n) verdict = std::string("index ") + index_name + " repeats a record";
        if (count != 0 && n != count) verdict = "indexes of different lengths";
        count = n;
    }
    tbl_close(t);
    tbl_shutdown();
    plat_test_reset();
    if (!verdict.empty()) return verdict;
    if (builds.size() > 1) return "records of two builds";
    return (builds.empty() ? std::string("?") : *builds.begin()) + " " + std::to_string(count);
}

// Files that are neither the table's nor the inputs.
std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> extra;
    for (const std::string& f : files_in(dir)) {
        if (f != "ITEM.DB" && f != "ITEM.IDX" && f != "a.csv" && f != "b.csv" && f != "item.schema") {
            extra.push_back(f);
        }
    }
    return extra;
}

tablebuild::BuildOptions forced(bool named = false) {
    tablebuild::BuildOptions o;
    o.force = true;
    o.named_temporaries = named;
    return o;
}

// Some notice names `file` as left beside the table, with what removes it.
void expect_told(const std::vector<std::string>& notices, const std::string& file) {
    bool told = false;
    for (const std::string& n : notices) {
        told = told || (n.rfind("warning: ", 0) == 0 && n.find(file + " (") != std::string::npos &&
                        n.find("is left beside the table") != std::string::npos &&
                        n.find("\"tbltool check ") != std::string::npos);
    }
    EXPECT_TRUE(told) << file << " left in silence";
}

// ---- Every step failing in turn -------------------------------------------------------------------

// The calls of the host door that make, write, sync, name and remove the table's files.
const PlatCall kSweep[] = {PlatCall::create, PlatCall::write,  PlatCall::fsync, PlatCall::close,
                           PlatCall::link,   PlatCall::rename, PlatCall::unlink};

void sweep(bool old_table, bool named) {
    const std::vector<Row> a = rows_of("A", 3);
    const std::vector<Row> b = rows_of("B", 5);
    for (const PlatCall kind : kSweep) {
        SCOPED_TRACE(plat_call_name(kind));
        // How many calls of the kind a good build makes.
        std::int64_t calls = 0;
        {
            testing_support::ScratchDir dir;
            if (old_table) {
                ASSERT_EQ(build_in_process(dir.path(), a, {}), "");
            }
            plat_test_reset();
            ASSERT_EQ(build_in_process(dir.path(), b, forced(named)), "");
            calls = plat_call_count(kind);
        }
        for (std::int64_t n = 1; n <= calls; ++n) {
            SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(calls));
            testing_support::ScratchDir dir;
            if (old_table) {
                ASSERT_EQ(build_in_process(dir.path(), a, {}), "");
            }
            const std::string old_state = old_table ? "A 3" : "none";
            plat_test_reset();
            plat_fault_set(kind, n, false);
            std::vector<std::string> notices;
            tablebuild::BuildOptions options = forced(named);
            options.notice = [&notices](const std::string& text) { notices.push_back(text); };
            const std::string m = build_in_process(dir.path(), b, options);
            plat_fault_clear();
            EXPECT_EQ(table_in(dir.path()), m.empty() ? "B 5" : old_state) << m;
            if (!m.empty()) {
                EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{}) << m;
            } else {
                // A build that went through but could not remove a trace says so, naming it.
                for (const std::string& f : leftovers(dir.path())) expect_told(notices, f);
            }
            // The next build leaves nothing but the table.
            ASSERT_EQ(build_in_process(dir.path(), b, forced(named)), "");
            EXPECT_EQ(table_in(dir.path()), "B 5");
            EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
        }
    }
}

int wait_status_of(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The index file is written through the page buffer pool and the platform layer: each of their
// calls failing in turn fails the build and leaves the old table.
void platform_sweep(bool old_table) {
    const std::vector<Row> a = rows_of("A", 3);
    const std::vector<Row> b = rows_of("B", 5);
    for (const PlatCall kind :
         {PlatCall::alloc, PlatCall::open, PlatCall::read, PlatCall::write, PlatCall::seek, PlatCall::close}) {
        SCOPED_TRACE(plat_call_name(kind));
        std::int64_t calls = 0;
        {
            testing_support::ScratchDir dir;
            if (old_table) {
                ASSERT_EQ(build_in_process(dir.path(), a, {}), "");
            }
            plat_test_reset();
            ASSERT_EQ(build_in_process(dir.path(), b, forced()), "");
            calls = plat_call_count(kind);
        }
        for (std::int64_t n = 1; n <= calls; ++n) {
            SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(calls));
            testing_support::ScratchDir dir;
            if (old_table) {
                ASSERT_EQ(build_in_process(dir.path(), a, {}), "");
            }
            plat_test_reset();
            plat_fault_set(kind, n, false);
            const std::string m = build_in_process(dir.path(), b, forced());
            plat_fault_clear();
            EXPECT_EQ(table_in(dir.path()), m.empty() ? "B 5" : (old_table ? "A 3" : "none")) << m;
            EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{}) << m;
        }
    }
}

TEST(TbltoolReplace, EveryStepFailingInTurnLeavesTheOldTableOverAnOldTable) { sweep(true, false); }
TEST(TbltoolReplace, EveryPlatformCallFailingInTurnLeavesTheOldTable) { platform_sweep(true); }
TEST(TbltoolReplace, EveryPlatformCallFailingInTurnLeavesNoTableWhereThereWasNone) { platform_sweep(false); }
TEST(TbltoolReplace, EveryStepFailingInTurnLeavesNoTableWhereThereWasNone) { sweep(false, false); }
TEST(TbltoolReplace, EveryStepFailingInTurnWithNamedTemporaryFiles) { sweep(true, true); }

// ---- A build that ended in the middle ------------------------------------------------------------

// The states a build killed between two steps leaves, made by hand from a table A in place and the
// files of a table B; each settled by the next build, which here fails at once on its input.
TEST(TbltoolReplace, ABuildEndedInTheMiddleIsSettledByTheNextBuild) {
    struct Case {
        const char* what;
        bool old_table;
        std::vector<std::string> steps;  // done of: idx_backup, db_backup, marker, idx, db
        const char* after;
    };
    const Case cases[] = {
        {"index backup made", true, {"idx_backup"}, "A 3"},
        {"both backups made", true, {"idx_backup", "db_backup"}, "A 3"},
        {"new index file in place", true, {"idx_backup", "db_backup", "idx"}, "A 3"},
        {"both new files in place", true, {"idx_backup", "db_backup", "idx", "db"}, "B 5"},
        {"no old table, marker made", false, {"marker"}, "none"},
        {"no old table, new index file in place", false, {"marker", "idx"}, "none"},
        {"no old table, both new files in place", false, {"marker", "idx", "db"}, "B 5"},
    };
    testing_support::ScratchDir spare;
    ASSERT_EQ(build_in_process(spare.path(), rows_of("B", 5), {}), "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::ScratchDir dir;
        if (c.old_table) {
            ASSERT_EQ(build_in_process(dir.path(), rows_of("A", 3), {}), "");
        }
        for (const std::string& step : c.steps) {
            if (step == "idx_backup") fs::create_hard_link(dir / "ITEM.IDX", dir / ".ITEM.IDX.old");
            if (step == "db_backup") fs::create_hard_link(dir / "ITEM.DB", dir / ".ITEM.DB.old");
            if (step == "marker") write_text(dir / ".ITEM.DB.none", "");
            if (step == "idx") {
                fs::copy_file(spare / "ITEM.IDX", dir / ".ITEM.IDX.new");
                fs::rename(dir / ".ITEM.IDX.new", dir / "ITEM.IDX");
            }
            if (step == "db") {
                fs::copy_file(spare / "ITEM.DB", dir / ".ITEM.DB.new");
                fs::rename(dir / ".ITEM.DB.new", dir / "ITEM.DB");
            }
        }
        schema::Schema schema;
        ASSERT_EQ(schema::parse_schema(kSchema, schema), "");
        write_text(dir / "a.csv", "");
        EXPECT_NE(tablebuild::build_from_csv((dir / "item").string(), (dir / "a.csv").string(), schema, forced()), "");
        EXPECT_EQ(table_in(dir.path()), c.after);
        EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
    }
}

// The states a replacement killed in the middle leaves, made by hand from table A in `dir` and
// the files of table B in `spare`: the old data file removed and the new index file in place (no
// table opens), or both new files in place with the backups left.
struct Interrupted {
    const char* what;
    bool committed;
    const char* after;  // the table once settled
};
const Interrupted kInterrupted[] = {
    {"new index file in place, no data file", false, "A 3"},
    {"both new files in place, backups left", true, "B 5"},
};

void interrupt(const fs::path& dir, const fs::path& spare, const Interrupted& state) {
    fs::create_hard_link(dir / "ITEM.IDX", dir / ".ITEM.IDX.old");
    fs::create_hard_link(dir / "ITEM.DB", dir / ".ITEM.DB.old");
    fs::remove(dir / "ITEM.DB");
    fs::copy_file(spare / "ITEM.IDX", dir / ".ITEM.IDX.new");
    fs::rename(dir / ".ITEM.IDX.new", dir / "ITEM.IDX");
    if (state.committed) {
        fs::copy_file(spare / "ITEM.DB", dir / ".ITEM.DB.new");
        fs::rename(dir / ".ITEM.DB.new", dir / "ITEM.DB");
    }
}

// Every subcommand that opens a table settles such a state first, as the next build would, and
// then does its work on the table settled.
TEST(TbltoolReplace, EveryCommandThatOpensATableSettlesAnInterruptedReplacementFirst) {
    Inputs in(3, 5);
    testing_support::ScratchDir spare;
    ASSERT_EQ(build_in_process(spare.path(), rows_of("B", 5), {}), "");
    const std::string schema = (in.dir / "item.schema").string();
    struct Command {
        const char* what;
        std::vector<std::string> args;
    };
    const Command commands[] = {
        {"dump", {tbltool_path(), "dump", "item"}},
        {"check", {tbltool_path(), "check", "item"}},
        {"stat", {tbltool_path(), "stat", "item"}},
        {"reindex", {tbltool_path(), "reindex", "item", "--schema", schema}},
        {"schema", {tbltool_path(), "schema", "item"}},
    };
    for (const Interrupted& state : kInterrupted) {
        for (const Command& c : commands) {
            SCOPED_TRACE(std::string(state.what) + ": " + c.what);
            ASSERT_EQ(run(in.build_args("a.csv"), in.dir.path()).status, 0);
            interrupt(in.dir.path(), spare.path(), state);
            const RunResult r = run(c.args, in.dir.path());
            EXPECT_EQ(r.status, 0) << r;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(table_in(in.dir.path()), state.after);
            EXPECT_EQ(leftovers(in.dir.path()), std::vector<std::string>{});
            if (std::string(c.what) == "dump") {
                EXPECT_NE(r.out.find(state.committed ? "B customer 5" : "A customer 3"), std::string::npos);
            }
        }
    }
}

// A report finds such a state and writes nothing; where it cannot open the table it names the
// command that settles it.
TEST(TbltoolReplace, AReportOnAnInterruptedReplacementWritesNothingAndNamesTheCommandThatSettlesIt) {
    Inputs in(3, 5);
    testing_support::ScratchDir spare;
    ASSERT_EQ(build_in_process(spare.path(), rows_of("B", 5), {}), "");
    const std::string settle_it =
        "salesjnl: a replacement of table item ended in the middle and left the old table's backups beside it: run "
        "\"tbltool check item\" to settle it\n";
    for (const Interrupted& state : kInterrupted) {
        SCOPED_TRACE(state.what);
        ASSERT_EQ(run(in.build_args("a.csv"), in.dir.path()).status, 0);
        interrupt(in.dir.path(), spare.path(), state);
        const Snapshot before = snapshot(in.dir.path());
        const RunResult r = run_report("salesjnl", in.dir.path());
        EXPECT_EQ(r.status, 1) << r;
        EXPECT_TRUE(snapshot(in.dir.path()) == before) << "the report changed the folder";
        if (state.committed) {
            EXPECT_EQ(r.err, "");  // the new table opens whole
            EXPECT_NE(r.out.find("B customer 5"), std::string::npos);
        } else {
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find("cannot open table item"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(settle_it), std::string::npos) << r.err;
            // And the command it names does settle it.
            EXPECT_EQ(run({tbltool_path(), "check", "item"}, in.dir.path()).status, 0);
            EXPECT_EQ(table_in(in.dir.path()), state.after);
            EXPECT_EQ(run_report("salesjnl", in.dir.path()).err, "");
        }
    }
}

// Named temporary files (made where unnamed ones cannot be) of a build whose process is gone are
// removed by the next build; those of a build that still runs are left alone.
TEST(TbltoolReplace, StaleNamedTemporaryFilesAreRemovedByTheNextBuild) {
    testing_support::ScratchDir dir;
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_EQ(wait_status_of(gone), 0);
    const std::string stale_db = ".ITEM.DB.tmp-" + std::to_string(gone) + "-AbC123";
    const std::string stale_idx = ".ITEM.IDX.tmp-" + std::to_string(gone) + "-xYz789";
    const std::string alive = ".ITEM.DB.tmp-" + std::to_string(::getpid()) + "-LiVe00";
    write_text(dir / stale_db, "left by a killed build");
    write_text(dir / stale_idx, "left by a killed build");
    write_text(dir / alive, "still being written");
    const int alive_fd = ::open((dir / alive).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(plat_lock(alive_fd, PlatLock::exclusive, false), PLAT_LOCKED);
    ASSERT_EQ(build_in_process(dir.path(), rows_of("B", 5), forced(true)), "");
    EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"ITEM.DB", "ITEM.IDX", alive}));
    ::close(alive_fd);
    EXPECT_EQ(table_in(dir.path()), "B 5");
}

// A directory where the old index file belongs cannot be backed up: the build fails and leaves
// the old data file and the directory as they were.
TEST(TbltoolReplace, AnIndexFileThatCannotBeReplacedLeavesTheOldDataFile) {
    testing_support::ScratchDir dir;
    ASSERT_EQ(build_in_process(dir.path(), rows_of("A", 3), {}), "");
    const Snapshot before = snapshot(dir.path());
    fs::remove(dir / "ITEM.IDX");
    fs::create_directory(dir / "ITEM.IDX");
    const std::string m = build_in_process(dir.path(), rows_of("B", 5), forced());
    EXPECT_NE(m.find("ITEM.IDX: cannot make a backup"), std::string::npos) << m;
    EXPECT_TRUE(fs::is_directory(dir / "ITEM.IDX"));
    std::ifstream in(dir / "ITEM.DB", std::ios::binary);
    EXPECT_EQ(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}), before.at("ITEM.DB"));
    EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"ITEM.DB", "ITEM.IDX"}));
}

// ---- Two interruptions in a row ------------------------------------------------------------------

// Where a build is interrupted: one step of a replacement (plat_step_fault_set) may fail once
// with EIO, and the program may end before a later one.
struct Plan {
    std::int64_t fail_at = 0;
    std::int64_t kill_at = 0;
};

enum class Ended { killed, plan_reached, plan_not_reached };

// Runs `body` in a child under `plan` and tells how it ended.
Ended under_plan(const Plan& plan, const std::function<void()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        plat_test_reset();
        plat_step_fault_set(plan.fail_at, plan.kill_at);
        body();
        const std::int64_t last = std::max(plan.fail_at, plan.kill_at);
        std::_Exit(plat_step_count() >= last ? 0 : 3);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
        ADD_FAILURE() << "no child";
        return Ended::plan_not_reached;
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return Ended::killed;
    EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3)) << status;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Ended::plan_reached : Ended::plan_not_reached;
}

// A build of the table that settles what it finds and then fails at once on its empty input.
void settling_build(const fs::path& dir, const fs::path& empty_csv) {
    schema::Schema schema;
    if (schema::parse_schema(kSchema, schema).empty()) {
        tablebuild::build_from_csv((dir / "item").string(), empty_csv.string(), schema, forced());
    }
}

// The folder `dir` made afresh as a copy of the table in `template_dir` (none when it is empty).
void fresh_copy(const fs::path& template_dir, const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
    for (const auto& e : fs::directory_iterator(template_dir)) fs::copy_file(e.path(), dir / e.path().filename());
}

// What a folder holds: each name with its bytes and the names that are links of the same file.
std::string state_of(const fs::path& dir) {
    std::map<ino_t, std::string> first_name;
    std::string state;
    for (const std::string& f : files_in(dir)) {
        struct stat st {};
        ::stat((dir / f).c_str(), &st);
        const std::string& same = first_name.emplace(st.st_ino, f).first->second;
        state += f + "=" + (same == f ? read_text(dir / f) : "link of " + same) + "\n";
    }
    return state;
}

// A table a reader can find while a replacement is under way or half settled: one whole table,
// or none that opens; never one that mixes two builds.
bool whole_or_closed(const std::string& state, const std::string& old_state) {
    return state == old_state || state == "B 5" || state == "does not open";
}

// Every pair of interruption points: the first build interrupted at its step i (killed there, or
// failing there and killed at a later step while it puts the old table back), then the build
// that settles it interrupted at its step j (killed, or that step failing). A last build that
// settles in peace must find the very table it would have found had only the first interruption
// happened: the old table or the new one, never a mix, and nothing else left behind.
void two_interruptions(bool old_table) {
    const std::vector<Row> b = rows_of("B", 5);
    testing_support::ScratchDir template_dir;
    testing_support::ScratchDir inputs;
    testing_support::ScratchDir dir;
    if (old_table) {
        ASSERT_EQ(build_in_process(template_dir.path(), rows_of("A", 3), {}), "");
    }
    write_text(inputs / "empty.csv", "");
    const std::string old_state = old_table ? "A 3" : "none";
    auto first = [&](const Plan& p) {
        fresh_copy(template_dir.path(), dir.path());
        return under_plan(p, [&] { build_in_process(dir.path(), b, forced()); });
    };
    auto settle_in_peace = [&] {
        settling_build(dir.path(), inputs / "empty.csv");
        return table_in(dir.path());
    };
    // The first interruptions: killed at step i; failing at step i and killed at a later step.
    std::vector<std::pair<std::string, Plan>> firsts;
    for (std::int64_t i = 1;; ++i) {
        if (first(Plan{0, i}) != Ended::killed) break;
        firsts.push_back({"killed at step " + std::to_string(i), Plan{0, i}});
        for (std::int64_t k = i + 1;; ++k) {
            if (first(Plan{i, k}) != Ended::killed) break;
            firsts.push_back({"failing at step " + std::to_string(i) + ", killed at " + std::to_string(k), Plan{i, k}});
        }
    }
    ASSERT_GT(firsts.size(), 10u);
    std::set<std::string> outcomes;
    std::set<std::string> states;  // each state the first interruptions leave is swept once
    for (const auto& [what, plan] : firsts) {
        SCOPED_TRACE("first build " + what);
        ASSERT_EQ(first(plan), Ended::killed);
        if (!states.insert(state_of(dir.path())).second) continue;
        const std::string after_first = table_in(dir.path());
        EXPECT_TRUE(whole_or_closed(after_first, old_state)) << after_first;
        const std::string expected = settle_in_peace();
        EXPECT_TRUE(expected == old_state || expected == "B 5") << expected;
        EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
        outcomes.insert(expected);
        for (const bool kill : {true, false}) {
            for (std::int64_t j = 1;; ++j) {
                SCOPED_TRACE(std::string("settling build ") + (kill ? "killed" : "failing") + " at step " +
                             std::to_string(j));
                ASSERT_EQ(first(plan), Ended::killed);
                const Ended second = under_plan(kill ? Plan{0, j} : Plan{j, 0},
                                                [&] { settling_build(dir.path(), inputs / "empty.csv"); });
                if (second == Ended::plan_not_reached) break;
                const std::string between = table_in(dir.path());
                EXPECT_TRUE(whole_or_closed(between, old_state)) << between;
                EXPECT_EQ(settle_in_peace(), expected);
                EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
            }
        }
    }
    EXPECT_EQ(outcomes.size(), 2u) << "the sweep should reach both sides of the commit";
    std::printf("%zu first interruptions leave %zu states\n", firsts.size(), states.size());
}

TEST(TbltoolReplace, AnyTwoInterruptionsInARowSettleToTheOldTableOrTheNewOne) { two_interruptions(true); }
TEST(TbltoolReplace, AnyTwoInterruptionsInARowOfAFirstBuildSettleToNoTableOrTheNewOne) { two_interruptions(false); }

// ---- A directory that cannot be read --------------------------------------------------------------

// The test's readdir: the `fail_at`th call from the setting on fails with EIO, as a directory
// that cannot be read does.
std::int64_t g_readdir_calls = 0;
std::int64_t g_readdir_fail_at = 0;
dirent* failing_readdir(DIR* d) {
    if (++g_readdir_calls == g_readdir_fail_at) {
        errno = EIO;
        return nullptr;
    }
    return ::readdir(d);
}

void fail_readdir_at(std::int64_t n) {
    g_readdir_calls = 0;
    g_readdir_fail_at = n;
    plat_test_syscalls().readdir = failing_readdir;
}

// Each read of the directory failing in turn, alone and with each later step of the replacement
// failing too (a failed listing was once taken for "the table has no index file", and the failed
// rename that followed then removed the old index file): the build ends with the old table or the
// new one, says so, and the next build leaves only the table.
void directory_faults(bool old_table) {
    const std::vector<Row> b = rows_of("B", 5);
    const std::string old_state = old_table ? "A 3" : "none";
    std::int64_t reads = 0;
    std::int64_t steps = 0;
    {
        testing_support::ScratchDir dir;
        if (old_table) {
            ASSERT_EQ(build_in_process(dir.path(), rows_of("A", 3), {}), "");
        }
        plat_test_reset();
        fail_readdir_at(0);
        ASSERT_EQ(build_in_process(dir.path(), b, forced()), "");
        reads = g_readdir_calls;
        steps = plat_step_count();
        plat_test_reset();
    }
    ASSERT_GT(reads, 5);
    for (std::int64_t n = 1; n <= reads; ++n) {
        for (std::int64_t step = 0; step <= steps; ++step) {
            SCOPED_TRACE("read " + std::to_string(n) + " of the directory failing, then step " + std::to_string(step));
            testing_support::ScratchDir dir;
            if (old_table) {
                ASSERT_EQ(build_in_process(dir.path(), rows_of("A", 3), {}), "");
            }
            plat_test_reset();
            fail_readdir_at(n);
            plat_step_fault_set(step, 0);
            std::vector<std::string> notices;
            tablebuild::BuildOptions options = forced();
            options.notice = [&notices](const std::string& text) { notices.push_back(text); };
            const std::string m = build_in_process(dir.path(), b, options);
            plat_test_reset();
            const std::string after = table_in(dir.path());
            if (m.empty()) {
                EXPECT_EQ(after, "B 5");
                for (const std::string& f : leftovers(dir.path())) expect_told(notices, f);
            } else {
                // The old table, or (where putting it back failed too, as the message says) none
                // that opens until the next build puts it back from its backups.
                const bool kept = m.find("; the old table is kept as ") != std::string::npos;
                EXPECT_TRUE(after == old_state || (kept && after == "does not open")) << after << "\n" << m;
                testing_support::ScratchDir inputs;
                write_text(inputs / "empty.csv", "");
                settling_build(dir.path(), inputs / "empty.csv");
                EXPECT_EQ(table_in(dir.path()), old_state) << m;
            }
            ASSERT_EQ(build_in_process(dir.path(), b, forced()), "");
            EXPECT_EQ(table_in(dir.path()), "B 5");
            EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
        }
    }
}

TEST(TbltoolReplace, ADirectoryThatCannotBeReadNeverCostsTheOldTable) { directory_faults(true); }
TEST(TbltoolReplace, ADirectoryThatCannotBeReadNeverCostsTheOldTableOfAFirstBuild) { directory_faults(false); }

// ---- The replaced files kept ---------------------------------------------------------------------

tablebuild::BuildOptions keeping() {
    tablebuild::BuildOptions o = forced();
    o.backup = true;
    return o;
}

// What the kept files ITEM.DB~ and ITEM.IDX~ in `dir` are: "none", "only NAME" for one alone,
// or the table the two make together, as table_in tells it.
std::string kept_in(const fs::path& dir) {
    const bool db = fs::exists(dir / "ITEM.DB~");
    const bool idx = fs::exists(dir / "ITEM.IDX~");
    if (!db && !idx) return "none";
    if (!db || !idx) return std::string("only ") + (db ? "ITEM.DB~" : "ITEM.IDX~");
    testing_support::ScratchDir copy;
    fs::copy_file(dir / "ITEM.DB~", copy / "ITEM.DB");
    fs::copy_file(dir / "ITEM.IDX~", copy / "ITEM.IDX");
    return table_in(copy.path());
}

// Whether ITEM.DB~ in `dir`, where it is there, is a file of its own: never a link of the live
// data file, which a later insert writes in place.
bool kept_data_is_its_own(const fs::path& dir) {
    return !fs::exists(dir / "ITEM.DB~") || fs::hard_link_count(dir / "ITEM.DB~") == 1;
}

// The leftovers apart from the kept files.
std::vector<std::string> leftovers_but_kept(const fs::path& dir) {
    std::vector<std::string> extra;
    for (const std::string& f : leftovers(dir)) {
        if (f != "ITEM.DB~" && f != "ITEM.IDX~") extra.push_back(f);
    }
    return extra;
}

// A kept name that cannot take the replaced file (a directory of that name) fails a build or a
// reindex with --backup before its commit, saying so: the table stays as it was, and nothing
// claims the files were kept.
TEST(TbltoolReplace, AKeptNameThatCannotTakeTheReplacedFileFailsTheBuildBeforeItsCommit) {
    for (const bool reindex : {false, true}) {
        for (const char* name : {"ITEM.DB~", "ITEM.IDX~"}) {
            SCOPED_TRACE(std::string(reindex ? "reindex, " : "build, ") + name);
            Inputs in(3, 5);
            ASSERT_EQ(run(in.build_args("a.csv"), in.dir.path()).status, 0);
            const std::string index_before = read_text(in.dir / "ITEM.IDX");
            fs::create_directory(in.dir / name);
            std::vector<std::string> args = reindex ? in.reindex_args(128) : in.build_args("b.csv");
            args.push_back("--backup");
            const RunResult r = run(args, in.dir.path());
            EXPECT_EQ(r.status, 1) << r;
            EXPECT_NE(
                r.err.find(std::string(name) + " is a directory: the replaced file cannot be kept under that name"),
                std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find(std::string("or ") + (reindex ? "reindex" : "build") + " without --backup"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(r.out.find("kept"), std::string::npos) << r.out;
            EXPECT_EQ(table_in(in.dir.path()), "A 3");
            EXPECT_EQ(read_text(in.dir / "ITEM.IDX"), index_before);
            EXPECT_TRUE(fs::is_directory(in.dir / name));
            EXPECT_EQ(leftovers(in.dir.path()), std::vector<std::string>{name});
        }
    }
}

// Every step of a build with --backup killed, or failing, in turn, over a table A whose own build
// kept the files of an older table Z. Once settled, the table is A or B; where it is B, the kept
// files are both A's; and they are never the files of two tables.
TEST(TbltoolReplace, TheKeptFilesAreTheReplacedTableWhereverTheBuildEnds) {
    testing_support::ScratchDir template_dir;
    testing_support::ScratchDir inputs;
    testing_support::ScratchDir dir;
    ASSERT_EQ(build_in_process(template_dir.path(), rows_of("Z", 2), {}), "");
    ASSERT_EQ(build_in_process(template_dir.path(), rows_of("A", 3), keeping()), "");
    ASSERT_EQ(kept_in(template_dir.path()), "Z 2");
    write_text(inputs / "empty.csv", "");
    const std::vector<Row> b = rows_of("B", 5);
    std::set<std::string> ends;
    for (const bool kill : {true, false}) {
        for (std::int64_t j = 1;; ++j) {
            SCOPED_TRACE(std::string(kill ? "killed" : "failing") + " at step " + std::to_string(j));
            fresh_copy(template_dir.path(), dir.path());
            if (under_plan(kill ? Plan{0, j} : Plan{j, 0}, [&] { build_in_process(dir.path(), b, keeping()); }) ==
                Ended::plan_not_reached) {
                break;
            }
            settling_build(dir.path(), inputs / "empty.csv");
            const std::string table = table_in(dir.path());
            const std::string kept = kept_in(dir.path());
            EXPECT_TRUE(table == "A 3" || table == "B 5") << table;
            EXPECT_TRUE(kept_data_is_its_own(dir.path()));
            if (table == "B 5") {
                EXPECT_EQ(kept, "A 3");
            } else {
                EXPECT_TRUE(kept == "Z 2" || kept == "A 3" || kept.rfind("only ", 0) == 0) << kept;
            }
            EXPECT_EQ(leftovers_but_kept(dir.path()), std::vector<std::string>{});
            ends.insert(table);
        }
    }
    EXPECT_EQ(ends.size(), 2u) << "the sweep should reach both sides of the commit";
}

// A table's two files by their bytes, under the names the table has or, with `suffix` "~", the
// kept ones; "" for a file that is not there.
struct TableBytes {
    std::string db, idx;
    bool operator==(const TableBytes&) const = default;
};

TableBytes bytes_of(const fs::path& dir, const std::string& suffix = "") {
    TableBytes t;
    if (fs::exists(dir / ("ITEM.DB" + suffix))) t.db = read_text(dir / ("ITEM.DB" + suffix));
    if (fs::exists(dir / ("ITEM.IDX" + suffix))) t.idx = read_text(dir / ("ITEM.IDX" + suffix));
    return t;
}

// Every step of a reindex with --backup (in process, as tbltool runs it) killed, or failing, in
// turn, over a table A whose own build kept the files of an older table Z, as the build's sweep
// above. Once settled the table is A, with its old index file or the new one. The kept pair is,
// byte for byte, Z's or A's as it was, or one file alone; where the new index file is in place, A's
// as it was just before the reindex; never the files of two tables.
TEST(TbltoolReplace, TheKeptFilesOfAReindexAreTheTableBeforeItWhereverItEnds) {
    testing_support::ScratchDir template_dir;
    testing_support::ScratchDir inputs;
    testing_support::ScratchDir dir;
    ASSERT_EQ(build_in_process(template_dir.path(), rows_of("Z", 2), {}), "");
    const TableBytes z = bytes_of(template_dir.path());
    ASSERT_EQ(build_in_process(template_dir.path(), rows_of("A", 3), keeping()), "");
    const TableBytes a = bytes_of(template_dir.path());
    ASSERT_EQ(bytes_of(template_dir.path(), "~"), z);
    write_text(inputs / "empty.csv", "");
    write_text(inputs / "item.schema", kSchema);
    // A page size other than the build's, so that the new index file differs from the old one.
    const std::vector<std::string> reindex = {
        "reindex", (dir / "item").string(), "--schema", (inputs / "item.schema").string(), "--page-size", "128",
        "--backup"};
    // Whether the kept pair, by its bytes, is Z's, A's, one file alone, or none.
    const auto kept = [&] {
        const TableBytes k = bytes_of(dir.path(), "~");
        if (k == z) return std::string("Z");
        if (k == a) return std::string("A");
        if (k.db.empty() && k.idx.empty()) return std::string("none");
        if (k.db.empty() || k.idx.empty()) return std::string("only ") + (k.db.empty() ? "ITEM.IDX~" : "ITEM.DB~");
        return std::string("files of two tables");
    };
    std::set<bool> ends;
    for (const bool kill : {true, false}) {
        for (std::int64_t j = 1;; ++j) {
            SCOPED_TRACE(std::string(kill ? "killed" : "failing") + " at step " + std::to_string(j));
            fresh_copy(template_dir.path(), dir.path());
            if (under_plan(kill ? Plan{0, j} : Plan{j, 0}, [&] { testing_support::tbltool_in_process(reindex); }) ==
                Ended::plan_not_reached) {
                break;
            }
            // Right away, before any settling: the pair is never of two tables.
            const std::string right_away = kept();
            EXPECT_NE(right_away, "files of two tables");
            settling_build(dir.path(), inputs / "empty.csv");
            EXPECT_EQ(table_in(dir.path()), "A 3");
            const TableBytes now = bytes_of(dir.path());
            EXPECT_EQ(now.db, a.db) << "a reindex leaves the data file as it is";
            const bool reindexed = now.idx != a.idx;
            if (reindexed) {
                EXPECT_EQ(kept(), "A");
            } else {
                EXPECT_TRUE(kept() == "Z" || kept() == "A" || kept().rfind("only ", 0) == 0) << kept();
            }
            EXPECT_EQ(kept(), right_away) << "settling leaves the kept files alone";
            EXPECT_TRUE(kept_data_is_its_own(dir.path()));
            EXPECT_EQ(leftovers_but_kept(dir.path()), std::vector<std::string>{});
            ends.insert(reindexed);
        }
    }
    EXPECT_EQ(ends.size(), 2u) << "the sweep should reach both sides of the commit";
}

// ---- Programs running at the same time ----------------------------------------------------------

int wait_status(pid_t pid) {
    RunResult r;
    wait_child(pid, r);
    return r.exited ? r.status : -1;
}

TEST(TbltoolReplace, ABuildKilledAtRandomMomentsLosesNoTableAndLeavesNothingAfterTheNextBuild) {
    Inputs in(3, 20000);
    ASSERT_TRUE(run(in.build_args("a.csv"), in.dir.path()).status == 0);
    // How far a whole build of B comes, to spread the kills over its work.
    const long long whole = whole_progress(in.build_args("b.csv"), in.dir.path());
    std::mt19937 random(20240613);
    std::set<std::string> seen;
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(run(in.build_args("a.csv"), in.dir.path()).status, 0);
        const pid_t pid = start_quiet(in.build_args("b.csv"), in.dir.path());
        signal_at_random_point(pid, SIGKILL, whole, random);
        wait_status(pid);
        // Right away: one whole table, or (killed between removing the old data file and the
        // commit) none that opens; never a mix.
        const std::string killed = table_in(in.dir.path());
        EXPECT_TRUE(killed == "A 3" || killed == "B 20000" || killed == "does not open") << killed;
        // The next build settles what the killed one left; this one fails on its input at once.
        write_text(in.dir / "bad.csv", "");
        std::vector<std::string> bad = in.build_args("bad.csv");
        EXPECT_EQ(run(bad, in.dir.path()).status, 1);
        fs::remove(in.dir / "bad.csv");
        const std::string state = table_in(in.dir.path());
        EXPECT_TRUE(state == "A 3" || state == "B 20000") << state;
        seen.insert(state);
        EXPECT_EQ(leftovers(in.dir.path()), std::vector<std::string>{});
    }
    ASSERT_EQ(run(in.build_args("b.csv"), in.dir.path()).status, 0);
    EXPECT_EQ(leftovers(in.dir.path()), std::vector<std::string>{});
}

TEST(TbltoolReplace, RacingBuildsOfTwoInputsLeaveOneOfThem) {
    Inputs in(40, 60);
    std::set<std::string> seen;
    for (int round = 0; round < 40; ++round) {
        const pid_t a = start_quiet(in.build_args("a.csv"), in.dir.path());
        const pid_t b = start_quiet(in.build_args("b.csv"), in.dir.path());
        const pid_t c = start_quiet(in.build_args(round % 2 == 0 ? "a.csv" : "b.csv"), in.dir.path());
        EXPECT_EQ(wait_status(a), 0);
        EXPECT_EQ(wait_status(b), 0);
        EXPECT_EQ(wait_status(c), 0);
        const std::string state = table_in(in.dir.path());
        EXPECT_TRUE(state == "A 40" || state == "B 60") << state;
        seen.insert(state);
        EXPECT_EQ(leftovers(in.dir.path()), std::vector<std::string>{});
    }
}

TEST(TbltoolReplace, ReportsRacingARebuildPrintOneWholeReport) {
    Inputs in(30, 45);
    ASSERT_EQ(run(in.build_args("b.csv"), in.dir.path()).status, 0);
    const std::string report_b = run_report("salesjnl", in.dir.path()).out;
    ASSERT_EQ(run(in.build_args("a.csv"), in.dir.path()).status, 0);
    const std::string report_a = run_report("salesjnl", in.dir.path()).out;
    ASSERT_NE(report_a, report_b);
    ASSERT_NE(report_a.find("A customer 30"), std::string::npos);

    int reports = 0;
    for (int round = 0; round < 30; ++round) {
        int err[2];
        ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
        const pid_t builder = start_quiet(in.build_args(round % 2 == 0 ? "b.csv" : "a.csv"), in.dir.path(), -1, err[1]);
        ::close(err[1]);
        // Reports while it runs, and one after.
        for (int k = 0; k < 4; ++k) {
            const RunResult r = run_report("salesjnl", in.dir.path());
            ++reports;
            EXPECT_TRUE(r.out == report_a || r.out == report_b) << r << "\n" << r.out.substr(0, 400);
            // A report that had to wait for the build says so, once.
            EXPECT_TRUE(r.err.empty() || r.err == kReportWaits) << r.err;
        }
        const std::string said = read_all(err[0]);  // to its end first, so the build never waits on a full pipe
        ::close(err[0]);
        const int status = wait_status(builder);
        EXPECT_EQ(status, 0) << said;
    }
    EXPECT_GT(reports, 0);
}

// A reader holding the table open makes a rebuild wait, and the build says so once.
TEST(TbltoolReplace, ABuildWaitsForAReaderAndSaysSoOnce) {
    Inputs in(3, 5);
    ASSERT_EQ(run(in.build_args("a.csv"), in.dir.path()).status, 0);
    plat_test_reset();
    plat_test_map_drive('C', in.dir.path().c_str());
    char name[] = "item";
    Table* t = tbl_open(name);
    ASSERT_NE(t, nullptr);

    int err[2];
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    const pid_t pid = start_quiet(in.build_args("b.csv"), in.dir.path(), -1, err[1]);
    ::close(err[1]);
    // Once it says that it waits, it must still be waiting.
    EXPECT_EQ(read_line(err[0]), "tbltool: waiting for the readers of ITEM.DB to finish\n");
    EXPECT_FALSE(has_ended(pid)) << "the build did not wait for the reader";
    // The reader still reads the old table whole.
    IndexDesc* x = tbl_find_index(t, "invoice_num");
    ASSERT_NE(x, nullptr);
    int n = 0;
    for (std::int16_t r = tbl_first(t, x); r == RES_OK; r = tbl_next(t, x)) ++n;
    EXPECT_EQ(n, 3);
    EXPECT_EQ(tbl_close(t), RES_OK);
    tbl_shutdown();
    plat_test_reset();
    EXPECT_EQ(wait_status(pid), 0);
    EXPECT_EQ(read_all(err[0]), "") << "said more than once";
    ::close(err[0]);
    EXPECT_EQ(table_in(in.dir.path()), "B 5");
}

// ---- Signals ------------------------------------------------------------------------------------------

// As under nohup: SIGHUP ignored at start stays ignored, so the build runs to its end.
TEST(TbltoolReplace, ASignalIgnoredAtStartStaysIgnored) {
    Inputs in(3, 30000);
    std::vector<std::string> args = in.build_args("b.csv");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Ignored before the fork, so that the child starts with it ignored.
    void (*before)(int) = ::signal(SIGHUP, SIG_IGN);
    const pid_t pid = ::fork();
    if (pid != 0) ::signal(SIGHUP, before);
    if (pid == 0) {
        const int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        if (::chdir(in.dir.path().c_str()) != 0) ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // SIGHUP again and again until the build ends (a watchdog of five minutes for a stuck one).
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    for (;;) {
        ::kill(pid, SIGHUP);
        if (::waitpid(pid, &status, WNOHANG) == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(table_in(in.dir.path()), "B 30000");
}

}  // namespace
