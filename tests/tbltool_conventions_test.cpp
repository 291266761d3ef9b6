// End-to-end tests of the conventions every tbltool subcommand shares, through the built tool as a
// user types it: `--version` on the tool and on each subcommand, and `build -q`.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tbltool_support.h"

namespace {

using namespace tbltool_support;

// One index, on A, so the two rows of t.csv give the "2 records" and the "1 index, 2 keys" that
// the loud build below prints.
const char* const kSchema = "field A text\nfield N short\nindex by_a 1 A\n";

class TbltoolConventions : public ::testing::Test {
protected:
    // googletest makes a new fixture for each test, so each starts with just these two files in a
    // scratch directory of its own. The tool runs in that directory, which is why the command
    // lines name t.csv and t.schema without a path.
    void SetUp() override {
        report_fixture::write_text(dir / "t.schema", kSchema);
        report_fixture::write_text(dir / "t.csv", "A,N\nx,1\ny,2\n");
    }
    testing_support::ScratchDir dir;
};

TEST_F(TbltoolConventions, VersionOnTheToolAndOnEverySubcommand) {
    const std::string version = std::string("tbltool ") + DOSDB_VERSION + "\n";
    // The long build line is complete and would make table t if --version did not win over it,
    // even as the last argument. The sql line checks the same with a statement given.
    const std::vector<std::vector<std::string>> cases = {
        {"--version"},
        {"build", "--version"},
        {"build", "t", "--csv", "t.csv", "--schema", "t.schema", "--version"},
        {"dump", "--version"},
        {"check", "--version"},
        {"stat", "--version"},
        {"reindex", "--version"},
        {"schema", "--version"},
        {"sql", "--version"},
        {"sql", "tables", "SELECT 1", "--version"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.back() + " after " + args.front());
        const RunResult r = tool(args, dir.path());
        EXPECT_TRUE(r.exited && r.status == 0) << r;
        EXPECT_EQ(r.out, version);
        EXPECT_EQ(r.err, "");
    }
    // Nothing was built by the line that also asked for the version.
    EXPECT_FALSE(fs::exists(dir / "T.DB"));
}

TEST_F(TbltoolConventions, QuietBuildPrintsNothingAndBuildsTheSameTable) {
    const RunResult loud = tool({"build", "loud", "--csv", "t.csv", "--schema", "t.schema"}, dir.path());
    ASSERT_TRUE(loud.exited && loud.status == 0) << loud;
    EXPECT_EQ(loud.out, "LOUD.DB: 2 records; LOUD.IDX: 1 index, 2 keys\n");
    // Both spellings build the same table name, so the second pass meets the files of the first;
    // hence --force.
    for (const char* flag : {"-q", "--quiet"}) {
        SCOPED_TRACE(flag);
        const RunResult quiet =
            tool({"build", "quiet", "--csv", "t.csv", "--schema", "t.schema", flag, "--force"}, dir.path());
        EXPECT_TRUE(quiet.exited && quiet.status == 0) << quiet;
        EXPECT_EQ(quiet.out, "");
        EXPECT_EQ(quiet.err, "");
        // The two tables have different names, so equal bytes also mean that the name leaves no
        // trace in either file.
        EXPECT_EQ(read_bytes(dir / "QUIET.DB"), read_bytes(dir / "LOUD.DB"));
        EXPECT_EQ(read_bytes(dir / "QUIET.IDX"), read_bytes(dir / "LOUD.IDX"));
    }
    // A failure is still said.
    const RunResult failed = tool({"build", "bad", "--csv", "missing.csv", "--schema", "t.schema", "-q"}, dir.path());
    EXPECT_TRUE(failed.exited && failed.status == 1) << failed;
    EXPECT_NE(failed.err.find("missing.csv"), std::string::npos) << failed.err;
}

}  // namespace
