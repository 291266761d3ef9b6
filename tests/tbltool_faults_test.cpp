// The tools under the platform's one fault plan: each call of every kind that dump, check, stat,
// reindex and sql make fails in turn (in process, through the host door and the table layer), and
// each run either gives what a run without the fault gives, or fails with a message; the table's
// files are never changed and nothing is left beside them.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "table/table.h"
#include "tbltool_in_process.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

using testing_support::ToolRun;

ToolRun run_tool(const std::vector<std::string>& args) { return testing_support::tbltool_in_process(args); }

std::set<std::string> files_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

class TbltoolFaults : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string source = DOSDB_SOURCE_DIR "/examples/";
        fs::copy_file(source + "item.csv", dir / "item.csv");
        fs::copy_file(source + "item.schema", dir / "item.schema");
        plat_test_reset();
        const ToolRun built = run_tool({"build", table(), "--csv", (dir / "item.csv").string(), "--schema", schema()});
        ASSERT_EQ(built.status, 0) << built.err;
        data = dir.read("ITEM.DB");
        index = dir.read("ITEM.IDX");
    }
    void TearDown() override { plat_test_reset(); }

    std::string table() const { return (dir / "item").string(); }
    std::string schema() const { return (dir / "item.schema").string(); }
    std::string output() const { return (dir / "out.txt").string(); }

    // What the run left in the directory and wrote: the output file's text after the run's own.
    std::string result_of(const ToolRun& r) const {
        std::string text = r.out;
        if (fs::exists(output())) {
            const std::vector<std::uint8_t> bytes = dir.read("out.txt");
            text += std::string(bytes.begin(), bytes.end());
            fs::remove(output());
        }
        return text;
    }

    enum class Output { records, report };

    // Each call of each kind that the command makes fails once, in turn.
    void sweep(const std::vector<std::string>& args, Output kind_of_output) {
        plat_test_reset();
        const ToolRun clean = run_tool(args);
        std::vector<std::int64_t> counts(static_cast<std::size_t>(PlatCall::unlink) + 1);
        for (int k = 0; k <= static_cast<int>(PlatCall::unlink); ++k) counts[k] = plat_call_count(PlatCall(k));
        ASSERT_EQ(clean.status, 0) << clean.err;
        const std::string expected = result_of(clean);
        const std::set<std::string> files = files_in(dir.path());
        // Every file the command writes goes through the door: its output file included.
        if (kind_of_output == Output::records) {
            for (const PlatCall kind : {PlatCall::create, PlatCall::write, PlatCall::fsync, PlatCall::rename}) {
                EXPECT_GT(plat_call_count(kind), 0) << plat_call_name(kind);
            }
        }

        for (int k = 0; k <= static_cast<int>(PlatCall::unlink); ++k) {
            const auto kind = static_cast<PlatCall>(k);
            for (std::int64_t n = 1; n <= counts[static_cast<std::size_t>(k)]; ++n) {
                SCOPED_TRACE(std::string(plat_call_name(kind)) + " call " + std::to_string(n) + " of " +
                             std::to_string(counts[static_cast<std::size_t>(k)]));
                plat_test_reset();
                plat_fault_set(kind, n, false);
                const ToolRun r = run_tool(args);
                plat_fault_clear();
                if (r.status == 0) {
                    EXPECT_EQ(result_of(r), expected) << r.err;
                } else {
                    // The failure is said (status 1, or 2 for a check that could not run): on
                    // standard error, or (check) as a finding with the host's words for the EIO.
                    EXPECT_TRUE(r.status == tbltool::kExitFailed || r.status == tbltool::kExitUsage) << r.status;
                    EXPECT_TRUE(r.err.rfind("tbltool: ", 0) == 0 ||
                                r.out.find("Input/output error") != std::string::npos)
                        << r.err << r.out;
                    // A dump writes the records it read before the failure, and nothing else.
                    const std::string partial = result_of(r);
                    if (kind_of_output == Output::records) {
                        EXPECT_EQ(expected.compare(0, partial.size(), partial), 0) << partial << "\nstderr: " << r.err;
                    }
                }
                EXPECT_EQ(files_in(dir.path()), files);
                EXPECT_EQ(dir.read("ITEM.DB"), data);
                EXPECT_EQ(dir.read("ITEM.IDX"), index);
            }
        }
    }

    testing_support::ScratchDir dir;
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> index;
};

TEST_F(TbltoolFaults, DumpInStoredOrder) {
    sweep({"dump", table(), "--schema", schema(), "--output", output()}, Output::records);
}

TEST_F(TbltoolFaults, DumpThroughTheTableLayer) {
    sweep({"dump", table(), "--schema", schema(), "--index", "invoice_num", "--output", output()}, Output::records);
}

TEST_F(TbltoolFaults, Check) { sweep({"check", table(), "--schema", schema()}, Output::report); }

TEST_F(TbltoolFaults, Stat) { sweep({"stat", table()}, Output::report); }

// A data file whose header cannot be read is not described as a table of 0 fields: stat gives the
// host's words for the failed read, on its data line and in its failure.
TEST_F(TbltoolFaults, StatSaysWhyTheDataFileHeaderCannotBeRead) {
    for (const char* format : {"table", "json"}) {
        SCOPED_TRACE(format);
        plat_test_reset();
        plat_fault_set(PlatCall::read, 1, false);
        const ToolRun r = run_tool({"stat", table(), "--format", format});
        plat_fault_clear();
        EXPECT_EQ(r.status, tbltool::kExitFailed);
        EXPECT_EQ(r.out.find("0 fields"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Input/output error"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("the data file's header cannot be read: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("ITEM.DB: cannot read: Input/output error"), std::string::npos) << r.err;
    }
}

// The same data file makes the same index file, so a reindex that goes through leaves it as it was.
// SQL through the module, in the tool's process: its reads go through the table layer and the door.
TEST_F(TbltoolFaults, Sql) {
    sweep({"sql", "--format", "csv", "--output", output(), table(), "SELECT INVOICE, sum(TOTAL) FROM item GROUP BY 1"},
          Output::records);
}

TEST_F(TbltoolFaults, Reindex) { sweep({"reindex", table(), "--schema", schema()}, Output::report); }

}  // namespace
