// Tests of how `tbltool reindex` puts its new index file in place and how `dump --output` and
// `reindex` clean up: reindexes racing rebuilds and reports (every report one whole table, the
// table afterwards whole), each step of the index replacement failing (the old index file stays,
// nothing is left), a reindex of a data file replaced meanwhile refused, and reindexes and dumps
// ended by signals leaving no temporary file; the data file a reindex keeps is one of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/files.h"
#include "item_replace_fixture.h"
#include "report_fixture.h"
#include "tablebuild/replace.h"
#include "tablebuild/table_writer.h"

namespace {

using namespace report_fixture;
using namespace item_replace_fixture;

// Files that are neither the table's nor the inputs nor `also`.
std::vector<std::string> leftovers(const fs::path& dir, const std::set<std::string>& also = {}) {
    std::vector<std::string> extra;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string f = e.path().filename().string();
        if (f != "ITEM.DB" && f != "ITEM.IDX" && f != "a.csv" && f != "b.csv" && f != "item.schema" &&
            also.count(f) == 0) {
            extra.push_back(f);
        }
    }
    return extra;
}

RunResult wait_for(pid_t pid) {
    RunResult r;
    wait_child(pid, r);
    return r;
}

// ---- Racing -------------------------------------------------------------------------------------------

// Reindexes race rebuilds of two inputs and reports: a reindex of one build's data file never
// lands beside the other build's data file, every report is one whole report, and the table
// that is left checks clean.
TEST(TbltoolReindexReplace, ReindexesRacingRebuildsAndReportsLeaveOneWholeTable) {
    Inputs in(30, 45);
    ASSERT_EQ(run(in.build_args("b.csv"), in.dir.path()).status, 0);
    const std::string report_b = run_report("salesjnl", in.dir.path()).out;
    ASSERT_EQ(run(in.build_args("a.csv"), in.dir.path()).status, 0);
    const std::string report_a = run_report("salesjnl", in.dir.path()).out;
    ASSERT_NE(report_a, report_b);

    testing_support::ScratchDir capture;
    int reports = 0;
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path err_path = capture / "err";
        const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const pid_t reindex = start_quiet(in.reindex_args(round % 3 == 0 ? 128 : 512), in.dir.path(), -1, err_fd);
        ::close(err_fd);
        const pid_t builder = start_quiet(in.build_args(round % 2 == 0 ? "b.csv" : "a.csv"), in.dir.path());
        for (int k = 0; k < 3; ++k) {
            const RunResult r = run_report("salesjnl", in.dir.path());
            ++reports;
            EXPECT_TRUE(r.out == report_a || r.out == report_b) << r << "\n" << r.out.substr(0, 400);
            // A report that had to wait for the build says so, once.
            EXPECT_TRUE(r.err.empty() || r.err == kReportWaits) << r.err;
        }
        EXPECT_EQ(wait_for(builder).status, 0);
        const RunResult ri = wait_for(reindex);
        // Waiting for the reports and the build is told, as a build tells it.
        std::string err;
        std::istringstream lines(read_text(err_path));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("tbltool: waiting for ", 0) != 0) err += line + "\n";
        }
        // A reindex whose data file was replaced before it could put its index in place says so.
        EXPECT_TRUE((ri.status == 0 && err.empty()) ||
                    (ri.status == 1 && err.find("was replaced while its index file was made") != std::string::npos))
            << ri << " " << err;
        const RunResult check = run(in.check_args(), in.dir.path());
        EXPECT_EQ(check.status, 0) << check;
        const RunResult after = run_report("salesjnl", in.dir.path());
        EXPECT_TRUE(after.out == report_a || after.out == report_b) << after;
        EXPECT_EQ(leftovers(in.dir.path()), std::vector<std::string>{});
    }
    EXPECT_GT(reports, 0);
}

// ---- Faults in the replacement -----------------------------------------------------------------------

// Builds "item" in `dir` in-process from `rows`.
void build_in_process(const fs::path& dir, const std::vector<Row>& rows) {
    schema::Schema schema;
    ASSERT_EQ(schema::parse_schema(kSchema, schema), "");
    tablebuild::TableWriter writer;
    tablebuild::BuildOptions options;
    options.force = true;
    ASSERT_EQ(writer.open((dir / "item").string(), schema, options), "");
    for (const Row& row : rows) {
        std::vector<std::string_view> values(row.begin(), row.end());
        ASSERT_EQ(writer.add_record(values), "");
    }
    ASSERT_EQ(writer.finish(), "");
}

tablebuild::TablePlace place_in(const fs::path& dir) {
    tablebuild::TablePlace p;
    p.dir = dir.string();
    p.data_name = "ITEM.DB";
    p.index_name = "ITEM.IDX";
    return p;
}

// A new index file (any bytes will do here) ready to be put in place.
void write_new_index(host::TempFile& temp, const fs::path& dir, bool named) {
    ASSERT_EQ(temp.create(dir.string(), "ITEM.IDX", named), "");
    const std::string bytes = "a new index file";
    ASSERT_EQ(host::write_all(temp.fd(), bytes.data(), bytes.size()), 0);
    ASSERT_EQ(host::fsync(temp.fd()), 0);
}

TEST(TbltoolReindexReplace, AFailingStepLeavesTheOldIndexFileAndNothingElse) {
    const struct {
        PlatCall kind;
        const char* name;
    } kCases[] = {{PlatCall::link, "link"}, {PlatCall::rename, "rename"}};
    for (const auto& c : kCases) {
        for (const bool named : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (named ? ", named" : ", unnamed"));
            testing_support::ScratchDir dir;
            build_in_process(dir.path(), rows_of("A", 3));
            const std::string old_index = read_text(dir / "ITEM.IDX");
            host::FileId data_id;
            ASSERT_TRUE(host::file_id_of((dir / "ITEM.DB").string(), data_id));
            host::TempFile temp;
            write_new_index(temp, dir.path(), named);
            plat_test_reset();
            plat_fault_set(c.kind, 1, false);
            const std::string m =
                tablebuild::replace_index(place_in(dir.path()), (dir / "ITEM.IDX").string(), data_id, temp);
            plat_fault_clear();
            EXPECT_NE(m, "");
            temp.discard();
            EXPECT_EQ(read_text(dir / "ITEM.IDX"), old_index) << m;
            EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{}) << m;
            // Without the fault the same replacement goes through.
            write_new_index(temp, dir.path(), named);
            EXPECT_EQ(tablebuild::replace_index(place_in(dir.path()), (dir / "ITEM.IDX").string(), data_id, temp), "");
            temp.discard();
            EXPECT_EQ(read_text(dir / "ITEM.IDX"), "a new index file");
            EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
        }
    }
}

TEST(TbltoolReindexReplace, AnIndexForADataFileReplacedMeanwhileIsRefused) {
    testing_support::ScratchDir dir;
    build_in_process(dir.path(), rows_of("A", 3));
    host::FileId read_id;
    ASSERT_TRUE(host::file_id_of((dir / "ITEM.DB").string(), read_id));
    const std::string a_data = read_text(dir / "ITEM.DB");
    // Keeps the file alive so that the new data file cannot take its identity.
    fs::create_hard_link(dir / "ITEM.DB", dir / "keep");
    build_in_process(dir.path(), rows_of("B", 5));
    const std::string b_index = read_text(dir / "ITEM.IDX");
    host::TempFile temp;
    write_new_index(temp, dir.path(), false);
    const std::string m = tablebuild::replace_index(place_in(dir.path()), (dir / "ITEM.IDX").string(), read_id, temp);
    EXPECT_NE(m.find("was replaced while its index file was made"), std::string::npos) << m;
    temp.discard();
    EXPECT_EQ(read_text(dir / "ITEM.IDX"), b_index);
    EXPECT_NE(read_text(dir / "ITEM.DB"), a_data);
    EXPECT_EQ(leftovers(dir.path(), {"keep"}), std::vector<std::string>{});
}

// ---- The table kept -------------------------------------------------------------------------------------

// A build with --backup keeps the table it replaced; a reindex with --backup then keeps the table
// as it was just before it, both files (its data file, which the reindex leaves as it is, beside
// the old index file), never the older build's data file beside the replaced index file; and so
// does each further reindex. Where the table has no index file, the reindex keeps the data file
// alone and no older index file stays beside it.
TEST(TbltoolReindexReplace, AReindexWithBackupKeepsTheTableAsItWasJustBefore) {
    Inputs in(3, 5);
    const auto both = [&](const std::string& suffix) {
        std::string db = fs::exists(in.dir / ("ITEM.DB" + suffix)) ? read_text(in.dir / ("ITEM.DB" + suffix)) : "none";
        std::string idx =
            fs::exists(in.dir / ("ITEM.IDX" + suffix)) ? read_text(in.dir / ("ITEM.IDX" + suffix)) : "none";
        return std::pair{db, idx};
    };
    ASSERT_EQ(run(in.build_args("a.csv"), in.dir.path()).status, 0);
    const auto a = both("");
    std::vector<std::string> build = in.build_args("b.csv");
    build.push_back("--backup");
    ASSERT_EQ(run(build, in.dir.path()).status, 0);
    ASSERT_EQ(both("~"), a);
    for (const int page_size : {128, 256}) {
        SCOPED_TRACE("page size " + std::to_string(page_size));
        const auto before = both("");
        std::vector<std::string> reindex = in.reindex_args(page_size);
        reindex.push_back("--backup");
        const RunResult r = run(reindex, in.dir.path());
        ASSERT_EQ(r.status, 0) << r;
        EXPECT_NE(r.out.find("ITEM.DB~, ITEM.IDX~: the table as it was before the reindex, kept"), std::string::npos)
            << r.out;
        EXPECT_EQ(both("~"), before);
        EXPECT_EQ(both("").first, before.first) << "the data file is left as it is";
        EXPECT_NE(both("").second, before.second) << "a new index file";
        EXPECT_EQ(run(in.check_args(), in.dir.path()).status, 0);
        EXPECT_EQ(leftovers(in.dir.path(), {"ITEM.DB~", "ITEM.IDX~"}), std::vector<std::string>{});
    }
    // No index file: the data file is kept alone, with no older index file beside it.
    fs::remove(in.dir / "ITEM.IDX");
    const auto data_alone = both("");
    std::vector<std::string> reindex = in.reindex_args(512);
    reindex.push_back("--backup");
    const RunResult r = run(reindex, in.dir.path());
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_NE(r.out.find("ITEM.DB~: the table as it was before the reindex, kept"), std::string::npos) << r.out;
    EXPECT_EQ(both("~"), data_alone);
    EXPECT_EQ(run(in.check_args(), in.dir.path()).status, 0);
    EXPECT_EQ(leftovers(in.dir.path(), {"ITEM.DB~"}), std::vector<std::string>{});
}

// The data file a reindex keeps as ITEM.DB~ is a file of its own, not a link of the live data
// file: an insert, which writes ITEM.DB in place, leaves the kept pair the table before the
// reindex.
TEST(TbltoolReindexReplace, TheKeptDataFileOfAReindexIsNotChangedByAnInsert) {
    Inputs in(3, 5);
    ASSERT_EQ(run(in.build_args("a.csv"), in.dir.path()).status, 0);
    const std::string db = read_text(in.dir / "ITEM.DB");
    const std::string idx = read_text(in.dir / "ITEM.IDX");
    std::vector<std::string> reindex = in.reindex_args(256);
    reindex.push_back("--backup");
    const RunResult r = run(reindex, in.dir.path());
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(fs::hard_link_count(in.dir / "ITEM.DB~"), 1U);
    EXPECT_EQ(fs::hard_link_count(in.dir / "ITEM.DB"), 1U);
    write_text(in.dir / "new.csv", csv_text(kHeader, rows_of("C", 1)));
    const RunResult ins = run({tbltool_path(), "insert", "item", "--csv", (in.dir / "new.csv").string(), "--schema",
                               (in.dir / "item.schema").string()},
                              in.dir.path());
    ASSERT_EQ(ins.status, 0) << ins;
    EXPECT_NE(read_text(in.dir / "ITEM.DB"), db) << "the insert wrote the data file";
    EXPECT_EQ(read_text(in.dir / "ITEM.DB~"), db);
    EXPECT_EQ(read_text(in.dir / "ITEM.IDX~"), idx);
    EXPECT_EQ(fs::hard_link_count(in.dir / "ITEM.DB~"), 1U);
    EXPECT_EQ(run(in.check_args(), in.dir.path()).status, 0);
    EXPECT_EQ(leftovers(in.dir.path(), {"ITEM.DB~", "ITEM.IDX~", "new.csv"}), std::vector<std::string>{});
}

// ---- Signals ------------------------------------------------------------------------------------------

// A reindex or a dump to a file ended by a signal at a random moment leaves no temporary file
// (SIGINT, SIGTERM, SIGHUP) and never a broken table; after SIGKILL the next reindex settles what
// is left.
TEST(TbltoolReindexReplace, ReindexesAndDumpsEndedBySignalsLeaveNothingBehind) {
    Inputs in(20000, 3);
    ASSERT_EQ(run(in.build_args("a.csv"), in.dir.path()).status, 0);
    const std::string report_a = run_report("salesjnl", in.dir.path()).out;
    const std::vector<std::string> dump_sqlite = {tbltool_path(), "dump",     "item",  "--format",
                                                  "sqlite",       "--output", "out.db"};
    const std::vector<std::string> dump_csv = {tbltool_path(), "dump",     "item",   "--index",
                                               "by_customer",  "--output", "out.csv"};
    const std::vector<std::vector<std::string>> commands = {in.reindex_args(512), dump_sqlite, dump_csv};
    // How far a whole run of each comes, to spread the signals over its work.
    std::vector<long long> whole;
    for (const auto& c : commands) whole.push_back(whole_progress(c, in.dir.path()));
    fs::remove(in.dir / "out.db");
    fs::remove(in.dir / "out.csv");
    std::mt19937 random(20261220);
    const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGKILL};
    for (int round = 0; round < 24; ++round) {
        const std::size_t which = static_cast<std::size_t>(round) % commands.size();
        // SIGKILL for reindexes only: a dump's named file cannot outlive it.
        const int sig = kSignals[(round / 3) % (which == 0 ? 4 : 3)];
        SCOPED_TRACE("round " + std::to_string(round) + ", signal " + std::to_string(sig));
        const pid_t pid = start_quiet(commands[which], in.dir.path());
        signal_at_random_point(pid, sig, whole[which], random);
        wait_for(pid);
        const RunResult r = run_report("salesjnl", in.dir.path());
        EXPECT_EQ(r.out, report_a) << r;
        if (sig == SIGKILL) {
            // Only the name a reindex gives its file for the rename can be left; the next reindex settles it.
            ASSERT_EQ(run(in.reindex_args(512), in.dir.path()).status, 0);
        }
        // A dump that finished before the signal leaves its output, nothing else.
        EXPECT_EQ(leftovers(in.dir.path(), {"out.db", "out.csv"}), std::vector<std::string>{});
        fs::remove(in.dir / "out.db");
        fs::remove(in.dir / "out.csv");
    }
}

}  // namespace
