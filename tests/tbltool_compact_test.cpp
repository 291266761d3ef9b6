// tbltool compact: a table that writes in place left with deleted records and emptier index pages
// made anew from its live records, through the builder's replacement; the reports print the same.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "index/btree_steps.h"
#include "report_fixture.h"
#include "schema/schema.h"
#include "table/table.h"
#include "test_support.h"
#include "writer/writer.h"

namespace {

namespace fs = std::filesystem;
using report_fixture::RunResult;
using report_fixture::tool;

// Builds the example table with the tool, deletes every second record in this process through a
// write transaction, then compacts the table with the tool. The file sizes, the output of check
// and the report are then compared with what they were after the deletes.
TEST(TbltoolCompact, DeletedRecordsGoAndTheReportStaysTheSame) {
    testing_support::ScratchDir dir;
    const std::string examples = std::string(DOSDB_SOURCE_DIR) + "/examples/";
    RunResult r = tool({"build", "item", "--csv", examples + "item.csv", "--schema", examples + "item.schema"}, dir.path());
    ASSERT_TRUE(r.exited && r.status == 0) << r;
    // Every other record deleted through the write side.
    {
        schema::Schema s;
        ASSERT_EQ(schema::read_schema_file(examples + "item.schema", s), "");
        Table* t = tbl_open_host(dir.path().c_str(), "item");
        ASSERT_NE(t, nullptr);
        IndexDesc* index = tbl_find_index(t, "invoice_num");
        std::vector<std::uint32_t> positions;
        // All positions are gathered along the index before the first delete, so that no delete
        // changes the tree under the walk.
        for (std::int16_t x = tbl_first(t, index); x == RES_OK; x = tbl_next(t, index)) {
            std::int32_t pos = 0;
            bt_current(index->tree, &pos);
            positions.push_back(static_cast<std::uint32_t>(pos));
        }
        WriteTxn* txn = wr_begin(t, s);
        ASSERT_NE(txn, nullptr) << wr_problem();
        // Of 40 positions, 0, 2, 4 and so on up to 38 go, which leaves the 20 live and 20 deleted
        // records that the compact message counts below.
        for (std::size_t i = 0; i < positions.size(); i += 2) ASSERT_EQ(wr_delete(txn, positions[i]), RES_OK);
        ASSERT_EQ(wr_commit(txn), RES_OK) << wr_problem();
        ASSERT_EQ(tbl_close(t), RES_OK);
        tbl_shutdown();
    }
    // Run after the deletes, not before them, so that a difference in the second report can only
    // come from compacting.
    const RunResult before = report_fixture::run_report("salesjnl", dir.path());
    ASSERT_TRUE(before.exited) << before;
    const auto size_before = fs::file_size(dir.path() / "ITEM.DB");
    r = tool({"compact", "item", "--backup"}, dir.path());
    ASSERT_TRUE(r.exited && r.status == 0) << r;
    // 40 keys for 20 live records are two keys a record: the deleted ones leave no key behind.
    EXPECT_EQ(r.out, "ITEM.DB: 20 records, 20 deleted records left out; ITEM.IDX: 40 keys\n");
    EXPECT_LT(fs::file_size(dir.path() / "ITEM.DB"), size_before);
    // The backup must have the size of the file as it was with its deleted records, not that of
    // the new one.
    EXPECT_EQ(fs::file_size(dir.path() / "ITEM.DB~"), size_before);
    const RunResult check = tool({"check", "item"}, dir.path());
    EXPECT_TRUE(check.exited && check.status == 0) << check << check.out;
    EXPECT_NE(check.out.find("20 records (0 deleted)"), std::string::npos) << check.out;
    const RunResult after = report_fixture::run_report("salesjnl", dir.path());
    EXPECT_EQ(after.out, before.out);
}

}  // namespace
