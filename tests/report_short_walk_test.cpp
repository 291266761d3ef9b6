// End-to-end: a report or an index dump is never wrong in silence. A walk in the order of a tree
// index that ends with fewer records than the data file holds live (a next link that skips
// leaves, an index file of another build) says so after the report, naming both counts and the
// command that checks the table; a separator that sends the first search past leaves fails it
// before anything is printed. Keys that name no record of the table (a stretch of zeros left by a
// crash, positions of another data file) are refused before their record is printed.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "report_fixture.h"
#include "tbltool_support.h"

namespace {

using namespace report_fixture;
using tbltool_support::Bytes;
using tbltool_support::read_bytes;
using tbltool_support::tool;
using tbltool_support::write_bytes;

// The example table with the report's index alone: the leaves below hold its keys only.
const std::string kItemSchema = schema_with_only(item_schema(), "invoice_num");

std::vector<Row> items(int count, const std::string& customer) {
    std::vector<Row> rows;
    for (int n = 1; n <= count; ++n) {
        rows.push_back({"1991-03-0" + std::to_string(n % 9 + 1), "INV" + std::to_string(10000 + n),
                        "MX-" + std::to_string(n), customer + " " + std::to_string(n), "12.25", "2", "24.50", "1.50",
                        "26.00"});
    }
    return rows;
}

std::size_t printed(const std::string& out) {
    std::size_t n = 0;
    for (std::size_t at = out.find("RECORD NUMBER"); at != std::string::npos; at = out.find("RECORD NUMBER", at + 1)) {
        ++n;
    }
    return n;
}

// Index pages: the page size in the first two bytes, the root at 2; a leaf has 0xFFFFFFFF at 0,
// its next leaf at 8, the slot count at 12; a branch's slots of 12 bytes (key offset, key length,
// record position, child) from 16.
std::size_t page_size_of(const Bytes& b) { return load_u16(&b[0]); }
std::size_t page_at(const Bytes& b, std::uint32_t page) { return page * page_size_of(b); }
bool is_leaf(const Bytes& b, std::uint32_t page) { return load_u32(&b[page_at(b, page)]) == 0xFFFFFFFFu; }
std::uint32_t next_of(const Bytes& b, std::uint32_t page) { return load_u32(&b[page_at(b, page) + 8]); }
int count_of(const Bytes& b, std::uint32_t page) {
    return static_cast<std::int16_t>(load_u16(&b[page_at(b, page) + 12]));
}

// The leaves of the chain from the first one, in order.
std::vector<std::uint32_t> leaves(const Bytes& b) {
    std::vector<std::uint32_t> chain;
    for (std::uint32_t p = load_u32(&b[10]); p != 0 && chain.size() < 1000; p = next_of(b, p)) chain.push_back(p);
    return chain;
}

class ShortWalk : public ::testing::Test {
protected:
    void SetUp() override {
        tablebuild::BuildOptions options;
        options.page_size = 128;  // several leaves, under one branch page
        build_table(dir.path(), "item", kItemSchema, items(40, "Customer"), options);
        build_table(other.path(), "item", kItemSchema, items(40, "A customer with a longer name"), options);
    }
    testing_support::ScratchDir dir;
    testing_support::ScratchDir other;
};

TEST_F(ShortWalk, AWalkThatEndsEarlyOrStartsLateIsSaid) {
    const Bytes good = read_bytes(dir / "ITEM.IDX");
    const std::vector<std::uint32_t> chain = leaves(good);
    ASSERT_GE(chain.size(), 4u);
    ASSERT_FALSE(is_leaf(good, load_u32(&good[2])));
    const int skipped = count_of(good, chain[2]);
    const std::string mismatch = "salesjnl: index invoice_num of table item (C:\\ITEM.DB) gave " +
                                 std::to_string(40 - skipped) +
                                 " records, but its data file holds 40: the index file does not match the data "
                                 "file (run tbltool check ITEM)\n";
    struct Case {
        const char* label;
        std::function<void(Bytes&)> damage;
        std::size_t printed;   // records the report prints
        std::string err;       // what it says
        std::string dump_err;  // a part of what dump --index says
        bool from_first = true;  // the records printed are the table's first ones
    };
    const Case cases[] = {
        {"a next link that skips a leaf", [&](Bytes& b) { store_u32(&b[page_at(b, chain[1]) + 8], chain[3]); },
         static_cast<std::size_t>(40 - skipped), mismatch,
         "gave " + std::to_string(40 - skipped) + " records, but the data file holds 40"},
        // The root's first separator made the lowest pair of the index's keys: the first search
        // is sent to the root's last child, the last leaf. A separator may lie below its child's
        // first entry, so the landing is no proof of damage; the walk's count at its end is.
        {"a separator that sorts too low",
         [&](Bytes& b) {
             const std::size_t root = page_at(b, load_u32(&b[2]));
             store_u16(&b[root + 16 + 2], 1);  // the key: the tag byte alone
             store_u32(&b[root + 16 + 4], 0);  // record position 0
         },
         static_cast<std::size_t>(count_of(good, chain.back())),
         "salesjnl: index invoice_num of table item (C:\\ITEM.DB) gave " + std::to_string(count_of(good, chain.back())) +
             " records, but its data file holds 40: the index file does not match the data file (run tbltool check "
             "ITEM)\n",
         "gave " + std::to_string(count_of(good, chain.back())) + " records, but the data file holds 40", false},
        // Keys of another build: the first names this file's first record too (the headers are
        // alike), the next one a place inside a record, which is refused.
        {"the index file of another data file", [&](Bytes& b) { b = read_bytes(other / "ITEM.IDX"); }, 1,
         "salesjnl: stopped at record 2 of table item (C:\\ITEM.DB): a seek, read or close of the data file "
         "failed, or its header is short\n",
         "which is not the start of a live record"},
    };
    const RunResult sound = run({program_path("salesjnl")}, dir.path());
    ASSERT_EQ(printed(sound.out), 40u);
    ASSERT_EQ(sound.err, "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes b = good;
        c.damage(b);
        write_bytes(dir / "ITEM.IDX", b);
        const RunResult r = run({program_path("salesjnl")}, dir.path());
        EXPECT_EQ(printed(r.out), c.printed);
        EXPECT_EQ(r.err, c.err);
        if (c.printed > 0 && c.from_first) {  // the text printed is what the report prints of those records
            EXPECT_EQ(r.out.substr(0, 200), sound.out.substr(0, 200));
        }
        const RunResult d = tool({"dump", "item", "--index", "invoice_num"}, dir.path());
        EXPECT_TRUE(d.exited && d.status == 1) << d;
        EXPECT_NE(d.err.find(c.dump_err), std::string::npos) << d.err;
        EXPECT_EQ(std::count(d.err.begin(), d.err.end(), '\n'), 1) << d.err;
    }
}

// A crash that left a stretch of zeros in the data file (dd if=/dev/zero ... conv=notrunc): the
// keys that name records there name length words of 0, or bodies whose tail is zeros. The walk
// stops at the first of them; no blank record is printed or counted into the totals.
TEST_F(ShortWalk, RecordsInAZeroedStretchAreRefused) {
    testing_support::ScratchDir big;
    build_table(big.path(), "item", kItemSchema, items(1000, "Customer"));
    Bytes data = read_bytes(big / "ITEM.DB");
    const std::vector<std::uint32_t> positions = record_positions(data);
    struct Case {
        const char* label;
        std::size_t from, to;  // the bytes zeroed
    };
    const Case cases[] = {
        {"two pages (bs=4096 seek=4 count=2)", 4 * 4096, 6 * 4096},
        {"the tail of one record", positions[500] + 10, positions[501]},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes zeroed = data;
        std::fill(zeroed.begin() + static_cast<std::ptrdiff_t>(c.from),
                  zeroed.begin() + static_cast<std::ptrdiff_t>(c.to), 0);
        write_bytes(big / "ITEM.DB", zeroed);
        // Records in invoice order are in stored order here: the first one touched is the last
        // whose length word lies before the stretch, or the first in it.
        std::size_t first_hit = 0;
        while (first_hit < positions.size() && positions[first_hit + 1] <= c.from) ++first_hit;
        const RunResult r = run({program_path("salesjnl")}, big.path());
        EXPECT_EQ(printed(r.out), first_hit);
        EXPECT_EQ(r.out.find("CUSTOMER: \t"), std::string::npos) << "a blank record was printed";
        EXPECT_EQ(
            r.err.rfind(
                "salesjnl: stopped at record " + std::to_string(first_hit + 1) + " of table item (C:\\ITEM.DB): ", 0),
            0u)
            << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

}  // namespace
