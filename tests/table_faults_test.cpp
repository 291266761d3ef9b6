// Fault sweeps over a whole read of a table: open it, walk every index to its end fetching every
// record, close it and shut the layer down, with the Nth allocation or I/O call of a kind failing
// (once, or from then on; an allocation is one of plat_alloc or of operator new) for N = 1, 2, ...
// until a run passes untouched. Every run must end with results and codes the layer documents,
// nothing left allocated or open, and the files unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "heap_faults.h"
#include "index/btree_steps.h"
#include "table/table_steps.h"
#include "table_fixture.h"

namespace {

using table_fixture::Bytes;
using table_fixture::DataFile;
using table_fixture::IndexFile;

// SetUp builds one small table and records its file bytes and the platform counters; each sweep
// step is then run() followed by expect_clean(), which compares against those recordings. The test
// builds its own strings and vectors under HeapFaultsPaused, because operator new is counted too
// and a fault must land in the layer, not in the test.
class TableFaultsTest : public table_fixture::TableTest {
protected:
    void SetUp() override {
        TableTest::SetUp();
        DataFile data({"inv", "model", "qty"});
        IndexFile index;
        // Tag 0 gets no keys below, so the rows of this index can only come from the data file,
        // which is why its walk meets the record that no key names.
        index.entry("stored", 0, {"inv"});
        index.entry("by_inv", 1, {"inv"});
        index.entry("by_model", -1, {"model", "qty"});
        data.add_deleted({"gone", "x", "0"});
        for (int i = 0; i < 12; ++i) {
            // 7 and 12 share no factor, so the twelve values I100 to I111 are distinct but out of
            // order: i = 0, 1, 2 give I100, I107, I102. Key order therefore differs from stored
            // order.
            const std::string inv = "I" + std::to_string(100 + (i * 7) % 12);
            const std::string model = (i % 2 ? "m" : "M") + std::to_string(i % 5);
            const auto pos = data.add({inv, model, std::to_string(i)});
            index.key(0x01, inv, pos);
            // 0xFF is the low byte of tag -1. Models repeat (i = 0 and i = 10 both give M0), so
            // the quantity after the NUL keeps these keys distinct.
            index.key(0xFF, model + std::string(1, '\0') + std::to_string(i), pos);
            if (i == 5) data.add_deleted({"gone", "y", "1"});
            // A zero length word with no body: a record without any field strings, and without a
            // key in either tree index.
            if (i == 8) data.add_word(0, {});
        }
        put_data("ITEM", data);
        tablebuild::TreeShape shape;
        // Three catalogue entries and 24 keys at three to a leaf need at least nine leaves, so a
        // walk crosses many pages and a fault can land in the middle of it.
        shape.page_size = 128;
        shape.leaf_capacity = 3;
        shape.branch_capacity = 3;
        put_index("ITEM", index, shape);
        data_bytes = dir.read("ITEM.DB");
        index_bytes = dir.read("ITEM.IDX");
        before = plat_counters();
    }

    // Reads the global tbl_error, so it must directly follow the call it names. It uses EXPECT, so
    // a wrong code still lets the run go on to close and shut down.
    static void expect_code(const char* call, std::initializer_list<int> codes) {
        EXPECT_TRUE(std::find(codes.begin(), codes.end(), tbl_error) != codes.end())
            << call << " left tbl_error " << tbl_error;
    }
    static void expect_result(const char* call, std::int16_t result, std::initializer_list<int> results) {
        EXPECT_TRUE(std::find(results.begin(), results.end(), result) != results.end()) << call << " gave " << result;
    }

    // One whole read; gives every record fetched, as "index: fields".
    std::vector<std::string> run() {
        std::vector<std::string> seen;
        Table* t = open("item");
        expect_code("tbl_open", {TBL_ERR_NONE, TBL_ERR_NO_MEMORY, TBL_ERR_DATA_IO, TBL_ERR_ENGINE, TBL_ERR_DATA_OPEN,
                                 TBL_ERR_NO_CATALOG});
        if (t != nullptr) {
            std::vector<std::string> names;
            char** array = tbl_index_names(t);
            expect_code("tbl_index_names", {TBL_ERR_NONE, TBL_ERR_NO_MEMORY});
            // When the array could not be allocated it is null, the list stays empty and the run
            // goes straight to the close.
            for (; array != nullptr && *array != nullptr; ++array) {
                // Lives for one iteration only, so faults are armed again before the next call
                // into the layer.
                const testing_support::HeapFaultsPaused paused;  // the test's own list
                names.emplace_back(*array);
            }
            for (const std::string& name : names) {
                IndexDesc* index = tbl_find_index(t, name.c_str());
                expect_code("tbl_find_index", {TBL_ERR_NONE});
                if (index == nullptr) continue;
                walk_index(t, index, name, seen);
            }
            expect_result("tbl_close", tbl_close(t), {RES_OK, RES_FAIL});
            expect_code("tbl_close", {TBL_ERR_NONE, TBL_ERR_DATA_IO, TBL_ERR_ENGINE});
        }
        // Runs even when the open failed, since expect_clean() requires the layer's globals to be
        // empty after every run.
        expect_result("tbl_shutdown", tbl_shutdown(), {RES_OK, RES_FAIL});
        expect_code("tbl_shutdown", {TBL_ERR_NONE, TBL_ERR_DATA_IO, TBL_ERR_ENGINE});
        return seen;
    }

    void walk_index(Table* t, IndexDesc* index, const std::string& name, std::vector<std::string>& seen) {
        // The lambda ends the pause as soon as the vector exists. The extra entry receives the
        // null that ends the field array, checked below.
        std::vector<char*> fields = [&] {
            const testing_support::HeapFaultsPaused paused;
            return std::vector<char*>(static_cast<std::size_t>(t->field_count) + 1);
        }();
        // Large enough that no row is cut: the longest body, such as I105, m1 and 11 with their
        // NULs, takes 11 bytes.
        char buffer[64];
        std::int16_t r = tbl_first(t, index);
        // The longest walk has 13 records, so reaching 1000 means the cursor is not advancing.
        for (int guard = 0; guard < 1000; ++guard) {
            expect_result("tbl_first/next", r, {RES_OK, RES_FAIL, RES_END});
            expect_code("tbl_first/next", {TBL_ERR_NONE, TBL_ERR_NO_RECORD, TBL_ERR_DATA_IO, TBL_ERR_ENGINE});
            if (r != RES_OK) return;
            std::int16_t length = 0;
            // A failure here or in the fetch does not end the walk. The row is merely left out and
            // tbl_next is still called, which tests the cursor after a single fault has passed.
            r = tbl_record_length(t, index, &length);
            expect_result("tbl_record_length", r, {RES_OK, RES_FAIL, RES_NOT_POSITIONED, RES_END});
            expect_code("tbl_record_length", {TBL_ERR_NONE, TBL_ERR_DATA_IO, TBL_ERR_ENGINE});
            r = tbl_fetch(t, index, fields.data(), buffer, static_cast<std::int16_t>(sizeof buffer));
            expect_result("tbl_fetch", r, {RES_OK, RES_FAIL, RES_NOT_POSITIONED, RES_END});
            // The first fetch through a tree index learns its key layout, through a handle of its own.
            expect_code("tbl_fetch", {TBL_ERR_NONE, TBL_ERR_NO_RECORD, TBL_ERR_DATA_IO, TBL_ERR_ENGINE, TBL_ERR_NO_MEMORY});
            if (r == RES_OK) {
                const testing_support::HeapFaultsPaused paused;
                std::string row = name + ":";
                for (std::int16_t i = 0; i < t->field_count; ++i)
                    row += std::string(" ") + (fields[i] ? fields[i] : "-");
                EXPECT_EQ(fields[static_cast<std::size_t>(t->field_count)], nullptr);
                seen.push_back(row);
            }
            r = tbl_next(t, index);
        }
        ADD_FAILURE() << "the walk of " << name << " did not end";
    }

    // Everything back where it was before the run.
    void expect_clean() {
        EXPECT_EQ(open_tables, nullptr);
        EXPECT_EQ(bt_page_size(), 0);
        EXPECT_EQ(tree_handles, nullptr);
        EXPECT_EQ(tree_files, nullptr);
        EXPECT_EQ(catalog_buffer, nullptr);
        const PlatCounters now = plat_counters();
        EXPECT_EQ(now.open_descriptors, before.open_descriptors);
        EXPECT_EQ(now.live_allocations, before.live_allocations);
        EXPECT_EQ(now.bytes_in_use, before.bytes_in_use);
        EXPECT_EQ(dir.read("ITEM.DB"), data_bytes);
        EXPECT_EQ(dir.read("ITEM.IDX"), index_bytes);
    }

    // A fault-free run gives the baseline, then n rises by one per run. If a read makes k calls of
    // the kind, runs 1 to k are each hit and run k + 1 passes untouched and ends the sweep.
    void sweep(PlatCall kind, bool persistent) {
        const std::vector<std::string> baseline = run();
        expect_clean();
        // An empty baseline would let the final comparison succeed without a single record read.
        ASSERT_FALSE(baseline.empty());
        for (std::int64_t n = 1;; ++n) {
            ASSERT_LT(n, 10000) << "the sweep does not end";
            SCOPED_TRACE(std::string(plat_call_name(kind)) + (persistent ? " from call " : " at call ") +
                         std::to_string(n));
            plat_fault_set(kind, n, persistent);
            const std::vector<std::string> seen = run();
            // Taken while the fault is still set, then the fault is cleared so that the checks
            // below do not run under it.
            const bool fired = plat_fault_fired();
            plat_fault_clear();
            plat_test_run_exit_list();  // empties the exit list; the handler finds nothing to do
            expect_clean();
            if (!fired) {
                // This run follows all the faulted ones in the same process, so equal rows also
                // show that none of them left state behind that changes a later read.
                EXPECT_EQ(seen, baseline);
                // A reader writes nothing, not even page 0; every other kind of call is made.
                if (kind == PlatCall::write) {
                    // Stopping at n = 1 means that the first write was never reached.
                    EXPECT_EQ(n, 1) << "a reader wrote";
                } else {
                    EXPECT_GT(n, 1) << "no call of the kind was made";
                }
                // Counts the untouched run as well, so it is one more than the number of faulted
                // runs.
                RecordProperty("runs", static_cast<int>(n));
                break;
            }
            if (HasFailure()) break;  // one failing step is enough to look at
        }
    }

    Bytes data_bytes;
    Bytes index_bytes;
    PlatCounters before{};
};

TEST_F(TableFaultsTest, BaselineReadsEveryIndex) {
    const std::vector<std::string> seen = run();
    expect_clean();
    // 12 records by each tree index; the stored walk adds the empty record.
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const std::string& s) { return s.rfind("by_inv:", 0) == 0; }),
              12);
    EXPECT_EQ(
        std::count_if(seen.begin(), seen.end(), [](const std::string& s) { return s.rfind("by_model:", 0) == 0; }), 12);
    // The data file holds 15 records; the two deleted ones are skipped, leaving 12 plus the empty
    // one.
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const std::string& s) { return s.rfind("stored:", 0) == 0; }),
              13);
    EXPECT_NE(std::find(seen.begin(), seen.end(), "stored: - - -"), seen.end());
}

class TableFaultSweep : public TableFaultsTest, public ::testing::WithParamInterface<std::tuple<PlatCall, bool>> {};

TEST_P(TableFaultSweep, EveryRunEndsCleanly) { sweep(std::get<0>(GetParam()), std::get<1>(GetParam())); }

// Six kinds, each with a single and a lasting fault, make twelve sweeps, each on a freshly built
// table.
INSTANTIATE_TEST_SUITE_P(Kinds, TableFaultSweep,
                         ::testing::Combine(::testing::Values(PlatCall::alloc, PlatCall::open, PlatCall::read,
                                                              PlatCall::write, PlatCall::seek, PlatCall::close),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<PlatCall, bool>>& p) {
                             // Test names must be unique within the suite, so the suffix separates
                             // the two sweeps of a kind.
                             return std::string(plat_call_name(std::get<0>(p.param))) +
                                    (std::get<1>(p.param) ? "_persistent" : "_once");
                         });

}  // namespace
