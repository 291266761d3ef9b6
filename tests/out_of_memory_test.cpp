// No exception crosses a C boundary: a report run, a dump, a check, a build, a reindex and an SQL
// connection through the module, each with its Nth allocation failing (plat_alloc's or operator
// new's, heap_faults.cpp) for N = 1, 2, ... until a run no longer reaches the fault. Every run
// ends as the run without a fault ends, or in a failure that says the memory ran out; none ends
// by a signal (terminate, abort), and the module hands SQLite an error, never an exception.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "heap_faults.h"
#include "platform/platform.h"
#include "report_fixture.h"
#include "sqlite/source.h"
#include "sqlite/vtab.h"
#include "table/table.h"
#include "tbltool_in_process.h"
#include "test_support.h"
#include "tools/commands.h"

namespace {

namespace fs = std::filesystem;
using testing_support::HeapFaultsPaused;

// Every N up to kEvery is tried, then every kStride-th up to the end of the run, so that a
// sweep stays short under the sanitizers whatever a run allocates.
constexpr std::int64_t kEvery = 1500;
constexpr std::int64_t kStride = 7;

std::int64_t next_n(std::int64_t n) { return n < kEvery ? n + 1 : n + kStride; }

// Words that say the memory ran out: ours ("out of memory", also SQLite's for SQLITE_NOMEM) or
// the host's for ENOMEM.
bool says_out_of_memory(const std::string& message) {
    return message.find("out of memory") != std::string::npos ||
           message.find("Cannot allocate memory") != std::string::npos;
}

// The descriptors this process has open, the host's and the platform's alike.
int open_descriptors() {
    const HeapFaultsPaused paused;
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// How a run ended: its status, what it gave (its output, or the rows), and what it said.
struct Outcome {
    int status = 0;
    std::string result;
    std::string message;
};

struct Figures {
    std::int64_t runs = 0;         // runs with a fault planned
    std::int64_t failed = 0;       // of those, runs that ended in an out-of-memory failure
    std::int64_t allocations = 0;  // the allocations of the run without a fault
};

// Sweeps `run` (in this process): a run with the Nth allocation failing ends with `clean`'s
// status and result, or with a status of `failure_statuses` and an out-of-memory message; nothing
// is left open (no descriptor of the host's either) or allocated. The run without a fault is
// made twice, so that what is made once for a process (its first-use tables) is not counted.
template <typename Run>
Figures sweep(Run run, std::vector<int> failure_statuses) {
    Figures f;
    run();
    plat_test_reset();
    const PlatCounters before = plat_counters();
    const int descriptors = open_descriptors();
    const Outcome clean = run();
    f.allocations = plat_call_count(PlatCall::alloc);
    EXPECT_EQ(clean.status, 0) << clean.message;
    EXPECT_GT(f.allocations, 10);
    for (std::int64_t n = 1; n <= f.allocations + 1; n = next_n(n)) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(f.allocations));
        plat_test_reset();
        plat_fault_set(PlatCall::alloc, n, false);
        const Outcome o = run();
        const bool fired = plat_fault_fired();
        plat_fault_clear();
        if (!fired) {
            EXPECT_GT(n, f.allocations) << "the run no longer reaches an allocation it made";
            break;
        }
        ++f.runs;
        if (o.status == 0) {
            EXPECT_EQ(o.result, clean.result) << o.message;
        } else {
            ++f.failed;
            EXPECT_NE(std::find(failure_statuses.begin(), failure_statuses.end(), o.status), failure_statuses.end())
                << o.status << ": " << o.message;
            EXPECT_TRUE(says_out_of_memory(o.message)) << o.message;
        }
        const PlatCounters after = plat_counters();
        EXPECT_EQ(after.open_descriptors, before.open_descriptors);
        EXPECT_EQ(after.live_allocations, before.live_allocations);
        EXPECT_EQ(open_descriptors(), descriptors);
        if (::testing::Test::HasFailure()) break;  // one failing run is enough to look at
    }
    return f;
}

void record(const char* what, const Figures& f) {
    std::printf("%s: %lld allocations, %lld runs with a fault, %lld ended in an out-of-memory failure\n", what,
                static_cast<long long>(f.allocations), static_cast<long long>(f.runs),
                static_cast<long long>(f.failed));
    ::testing::Test::RecordProperty("runs", static_cast<int>(f.runs));
}

class OutOfMemory : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testing_support::ScratchDir();
        const std::string examples = DOSDB_SOURCE_DIR "/examples/";
        for (const char* name : {"item.csv", "item.schema"}) fs::copy_file(examples + name, dir_->path() / name);
        plat_test_reset();
        const Outcome built = tool({"build", table(), "--csv", path("item.csv"), "--schema", path("item.schema")});
        ASSERT_EQ(built.status, 0) << built.message;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void TearDown() override { plat_test_reset(); }

    static std::string path(const std::string& name) { return (dir_->path() / name).string(); }
    static std::string table() { return path("item"); }

    // tbltool's main in this process.
    static Outcome tool(const std::vector<std::string>& args) {
        testing_support::ToolRun r = testing_support::tbltool_in_process(args);
        const HeapFaultsPaused paused;
        return Outcome{r.status, std::move(r.out), std::move(r.err)};
    }

    static testing_support::ScratchDir* dir_;
};

testing_support::ScratchDir* OutOfMemory::dir_ = nullptr;

TEST_F(OutOfMemory, ADumpEndsInItsRecordsOrSaysTheMemoryRanOut) {
    const std::string out = path("out.csv");
    const std::vector<std::string> args{"dump", table(), "--index", "invoice_num", "--output", out};
    const Figures f = sweep(
        [&] {
            Outcome o = tool(args);
            const HeapFaultsPaused paused;
            if (fs::exists(out)) {
                std::ifstream in(out);
                o.result += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                in.close();
                fs::remove(out);
            }
            return o;
        },
        {tbltool::kExitFailed});
    record("tbltool dump", f);
}

TEST_F(OutOfMemory, ACheckEndsInItsFindingsOrSaysTheMemoryRanOut) {
    // A check that could not run ends with status 2; the memory that ran out under the tool's
    // main, with 1.
    const std::vector<std::string> args{"check", table(), "--schema", path("item.schema")};
    const Figures f = sweep([&] { return tool(args); }, {tbltool::kExitFailed, tbltool::kExitUsage});
    record("tbltool check", f);
}

// A build over the table (--force): it ends as without the fault or says the memory ran out, and
// either way leaves the table whole, its files byte for byte those of the build, nothing beside.
TEST_F(OutOfMemory, ABuildReplacesTheTableOrSaysTheMemoryRanOut) {
    testing_support::ScratchDir built;
    const std::string target = (built / "item").string();
    const std::vector<std::string> args{"build",  target, "--csv", path("item.csv"), "--schema", path("item.schema"),
                                        "--force"};
    ASSERT_EQ(tool(args).status, 0);
    std::vector<std::uint8_t> data = built.read("ITEM.DB");
    std::vector<std::uint8_t> index = built.read("ITEM.IDX");
    const Figures f = sweep(
        [&] {
            Outcome o = tool(args);
            const HeapFaultsPaused paused;
            std::vector<std::string> names;
            for (const auto& e : fs::directory_iterator(built.path())) names.push_back(e.path().filename().string());
            std::sort(names.begin(), names.end());
            EXPECT_EQ(names, (std::vector<std::string>{"ITEM.DB", "ITEM.IDX"})) << o.message;
            EXPECT_EQ(built.read("ITEM.DB"), data) << o.message;
            EXPECT_EQ(built.read("ITEM.IDX"), index) << o.message;
            o.result.clear();  // the counts it printed are checked by the files
            return o;
        },
        {tbltool::kExitFailed});
    record("tbltool build", f);
}

// A reindex: the index file is the one it was (the same data file makes the same index file),
// nothing beside it.
TEST_F(OutOfMemory, AReindexReplacesTheIndexFileOrSaysTheMemoryRanOut) {
    testing_support::ScratchDir built;
    const std::string target = (built / "item").string();
    ASSERT_EQ(tool({"build", target, "--csv", path("item.csv"), "--schema", path("item.schema")}).status, 0);
    const std::vector<std::string> args{"reindex", target, "--schema", path("item.schema")};
    std::vector<std::uint8_t> data = built.read("ITEM.DB");
    std::vector<std::uint8_t> index = built.read("ITEM.IDX");
    const Figures f = sweep(
        [&] {
            Outcome o = tool(args);
            const HeapFaultsPaused paused;
            std::vector<std::string> names;
            for (const auto& e : fs::directory_iterator(built.path())) names.push_back(e.path().filename().string());
            std::sort(names.begin(), names.end());
            EXPECT_EQ(names, (std::vector<std::string>{"ITEM.DB", "ITEM.IDX"})) << o.message;
            EXPECT_EQ(built.read("ITEM.DB"), data) << o.message;
            EXPECT_EQ(built.read("ITEM.IDX"), index) << o.message;
            return o;
        },
        {tbltool::kExitFailed});
    record("tbltool reindex", f);
}

// The report, a program of its own: run as a child whose heap_faults.cpp takes its plan from the
// environment, and which writes at its exit how many allocations it made and whether the planned
// one failed.
TEST_F(OutOfMemory, AReportEndsInItsTextOrSaysTheMemoryRanOut) {
    const std::string program = DOSDB_BINARY_DIR "/tests/salesjnl_heap_faults";
    testing_support::ScratchDir logs;
    const std::string log = (logs / "heap").string();
    auto run = [&](std::int64_t n, std::int64_t& allocations, bool& fired) {
        fs::remove(log);
        std::vector<std::string> settings{"DOSDB_TEST_HEAP_LOG=" + log};
        if (n > 0) settings.push_back("DOSDB_TEST_HEAP_FAULT=" + std::to_string(n));
        const report_fixture::RunResult r = report_fixture::run({program}, dir_->path(), settings);
        allocations = -1;
        int fired_word = 0;
        if (std::FILE* f = std::fopen(log.c_str(), "r")) {
            long long count = -1;
            if (std::fscanf(f, "%lld %d", &count, &fired_word) != 2) count = -1;
            allocations = count;
            std::fclose(f);
        }
        fired = fired_word != 0;
        return r;
    };
    Figures f;
    bool fired = false;
    const report_fixture::RunResult clean = run(0, f.allocations, fired);
    ASSERT_TRUE(clean.exited) << clean;
    ASSERT_EQ(clean.status, 1) << clean;
    ASSERT_EQ(clean.err, "");
    ASSERT_GT(f.allocations, 10);
    ASSERT_NE(clean.out.find("TOTAL SALES"), std::string::npos);
    for (std::int64_t n = 1; n <= f.allocations + 1; n = next_n(n)) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(f.allocations));
        std::int64_t made = 0;
        const report_fixture::RunResult r = run(n, made, fired);
        // A report ends with status 1 on every path, by exit, never by a signal.
        ASSERT_TRUE(r.exited) << r;
        EXPECT_EQ(r.status, 1) << r;
        if (!fired) {
            EXPECT_GT(n, f.allocations) << "the run no longer reaches an allocation it made";
            break;
        }
        ++f.runs;
        if (r.err.empty()) {
            EXPECT_EQ(r.out, clean.out);
        } else {
            ++f.failed;
            EXPECT_TRUE(says_out_of_memory(r.err)) << r.err;
        }
        if (HasFailure()) break;
    }
    record("salesjnl", f);
}

// ---- An SQL connection ------------------------------------------------------------------------------

// Gives the rows of `sql` as text, or false with the error's words in `message`. The test's own
// text is made with the heap's faults paused.
bool query(sqlite3* db, const char* sql, std::string& rows, std::string& message) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    while (rc == SQLITE_OK && (rc = sqlite3_step(st)) == SQLITE_ROW) {
        const HeapFaultsPaused paused;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            const unsigned char* text = sqlite3_column_text(st, i);
            rows += text != nullptr ? reinterpret_cast<const char*>(text) : "null";
            rows += i + 1 < sqlite3_column_count(st) ? "|" : "\n";
        }
        rc = SQLITE_OK;
    }
    const bool ok = rc == SQLITE_DONE;
    if (!ok) {
        const HeapFaultsPaused paused;
        message = sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
    return ok;
}

TEST_F(OutOfMemory, AnSqlConnectionGivesItsRowsOrSQLiteAnError) {
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(dosdb_sqlite_register));
    std::string create;
    {
        const HeapFaultsPaused paused;
        create = "CREATE VIRTUAL TABLE item USING dosdb(path='" + table() + "', schema='auto')";
    }
    const char* const statements[] = {
        "SELECT count(*), sum(QUANTITY) FROM item",
        "SELECT INVOICE, CUSTOMER, TOTAL FROM item WHERE INVOICE = '10447'",
        "SELECT INVOICE, MODEL FROM item WHERE INVOICE > '10450' ORDER BY INVOICE",
        "SELECT * FROM item",
    };
    // A statement that failed is run again on the same connection (the fault fails one
    // allocation only): the connection and the module are sound after it, and the rows of the
    // whole run are those of a run without a fault.
    std::optional<std::string> expected;
    const Figures f = sweep(
        [&] {
            Outcome o;
            sqlite3* db = nullptr;
            if (sqlite3_open(":memory:", &db) != SQLITE_OK) {
                sqlite3_close(db);
                o.status = 1;
                return o;
            }
            std::string rows;
            for (const char* sql : {create.c_str(), statements[0], statements[1], statements[2], statements[3]}) {
                std::string these;
                std::string message;
                if (query(db, sql, these, message)) {
                    const HeapFaultsPaused paused;
                    rows += these;
                    continue;
                }
                const HeapFaultsPaused paused;
                o.status = 1;
                o.message = message;
                these.clear();
                EXPECT_TRUE(query(db, sql, these, message)) << sql << ": " << message;
                rows += these;
            }
            sqlite3_close(db);
            dosdb_sqlite::release_idle_tables();
            tbl_shutdown();
            const HeapFaultsPaused paused;
            if (!expected) expected = rows;
            EXPECT_EQ(rows, *expected);
            o.result = rows;
            return o;
        },
        {1});
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(dosdb_sqlite_register));
    record("SQL connection", f);
}

}  // namespace
