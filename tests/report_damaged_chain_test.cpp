// End-to-end: both report programs over an index file whose leaf chain is damaged inside the
// report's own index (a loop back to the index's first leaf, a loop in the middle, a jump back to
// the catalogue entries, a leaf linked to itself). Every record is printed at most once and in
// order, the report closes as after its last printed record (totals of exactly those records),
// and standard error says where and why it stopped.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "report_fixture.h"

namespace {

using namespace report_fixture;

using Bytes = std::vector<std::uint8_t>;

Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const Bytes& b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// One leaf of the chain, in chain order: its page, its next link, and the tags (first key bytes)
// of its keys.
struct Leaf {
    std::uint32_t page;
    std::vector<std::uint8_t> tags;
};

std::vector<Leaf> leaf_chain(const Bytes& b) {
    const std::size_t page_size = load_u16(&b[0]);
    std::vector<Leaf> chain;
    for (std::uint32_t page = load_u32(&b[10]); page != 0 && chain.size() < 100000;) {
        const std::size_t base = page * page_size;
        Leaf leaf{page, {}};
        const int count = static_cast<std::int16_t>(load_u16(&b[base + 12]));
        for (int slot = 0; slot < count; ++slot) {
            leaf.tags.push_back(b[base + load_u16(&b[base + 16 + static_cast<std::size_t>(slot) * 8])]);
        }
        chain.push_back(leaf);
        page = load_u32(&b[base + 8]);
    }
    return chain;
}

enum class Damage { to_first_leaf_of_index, loop_in_the_middle, to_catalogue, to_itself };

const char* name_of(Damage d) {
    switch (d) {
    case Damage::to_first_leaf_of_index: return "last step of the index back to its first leaf";
    case Damage::loop_in_the_middle: return "a loop in the middle of the index";
    case Damage::to_catalogue: return "a jump back to the catalogue entries";
    case Damage::to_itself: return "a leaf linked to itself";
    }
    return "";
}

// Damages the chain inside the keys of `tag`: a leaf whose last key and whose next leaf's first key
// both carry the tag gets a next link back. Gives the number of the tag's keys up to the end of
// that leaf (what a report can print before the step that fails), or 0 when there is no such leaf.
std::size_t damage_chain(const fs::path& index_file, std::uint8_t tag, Damage damage) {
    Bytes b = read_file(index_file);
    const std::vector<Leaf> chain = leaf_chain(b);
    std::vector<std::size_t> victims;  // chain positions of leaves inside the tag's keys
    std::size_t first_of_tag = chain.size();
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const std::vector<std::uint8_t>& tags = chain[i].tags;
        bool holds_tag = false;
        for (std::uint8_t t : tags) holds_tag = holds_tag || t == tag;
        if (holds_tag && first_of_tag == chain.size()) first_of_tag = i;
        if (i + 1 < chain.size() && !tags.empty() && tags.back() == tag && !chain[i + 1].tags.empty() &&
            chain[i + 1].tags.front() == tag) {
            victims.push_back(i);
        }
    }
    if (victims.size() < 3) return 0;
    std::size_t victim = victims[victims.size() / 2];
    std::uint32_t target = 0;
    switch (damage) {
    case Damage::to_first_leaf_of_index:
        victim = victims.back();
        target = chain[first_of_tag].page;
        break;
    case Damage::loop_in_the_middle: target = chain[victims[victims.size() / 2 - 1]].page; break;
    case Damage::to_catalogue: target = load_u32(&b[10]); break;
    case Damage::to_itself: target = chain[victim].page; break;
    }
    std::size_t keys = 0;
    for (std::size_t i = 0; i <= victim; ++i) {
        for (std::uint8_t t : chain[i].tags) keys += t == tag ? 1 : 0;
    }
    store_u32(&b[chain[victim].page * load_u16(&b[0]) + 8], target);
    write_file(index_file, b);
    return keys;
}

// What a report program needs here: its table, its index's tag, the rows in the index's order,
// how a record's block names it and the field the totals sum.
struct Program {
    const char* name;
    const char* table;
    const char* data_path;
    std::string schema;
    std::uint8_t tag;
    std::vector<Row> rows;  // already in the index's order; the id field is unique
    std::size_t id_field;
    std::string id_label;  // text right before the id in a block
    std::vector<std::size_t> sum_fields;
    std::string totals_prefix;  // text that opens the totals line
    std::vector<std::string> sum_labels;
};

Program sales_journal() {
    Program p{"salesjnl",
              "item",
              "C:\\ITEM.DB",
              item_schema_index_in_middle(),
              2,
              {},
              1,
              "INVOICE NUMBER: ",
              {6, 7, 8},
              "TOTAL EXTENSION:  ",
              {"TOTAL EXTENSION:  ", "\tTOTAL TAX:  ", "\tTOTAL SALES:  "}};
    for (int n = 1; n <= 40; ++n) {
        char invoice[16];
        std::snprintf(invoice, sizeof invoice, "INV%04d", n);
        p.rows.push_back({"1991-03-" + std::to_string(10 + n % 20), invoice, "MX-" + std::to_string(100 + n % 7),
                          "Customer " + std::to_string(n % 9), std::to_string(n) + ".25", std::to_string(n % 5 + 1),
                          std::to_string((n % 5 + 1) * n) + ".50", "0." + std::to_string(10 + n),
                          std::to_string((n % 5 + 1) * n + 1) + ".60"});
    }
    return p;
}

Program check_register() {
    Program p{"checkreg",
              "account",
              "C:\\ACCOUNT.DB",
              account_schema_index_in_middle(),
              2,
              {},
              1,
              "CHECK NUMBER: ",
              {3},
              "TOTAL:  ",
              {"TOTAL:  "}};
    for (int n = 1; n <= 40; ++n) {
        char check[16];
        std::snprintf(check, sizeof check, "%05d", 1000 + n);
        p.rows.push_back({"1991-04-" + std::to_string(10 + n % 20), check, "Vendor " + std::to_string(n % 6),
                          std::to_string(n * 3) + ".75", n % 2 == 0 ? "OFFICE" : "TRAVEL",
                          "comment " + std::to_string(n)});
    }
    return p;
}

// The ids of the record blocks in printed order, and the text after the last block's separator.
struct Printed {
    std::vector<std::string> ids;
    std::vector<std::int16_t> record_numbers;
    std::string totals;
};

Printed parse(const Program& p, const std::string& out) {
    Printed printed;
    const std::string mark = "RECORD NUMBER  ";
    for (std::size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) {
        printed.record_numbers.push_back(static_cast<std::int16_t>(std::stoi(out.substr(at + mark.size()))));
        const std::size_t id_at = out.find(p.id_label, at);
        if (id_at == std::string::npos) break;
        const std::size_t from = id_at + p.id_label.size();
        printed.ids.push_back(out.substr(from, out.find('\t', from) - from));
    }
    const std::size_t totals_at = out.rfind(p.totals_prefix);
    if (totals_at != std::string::npos) printed.totals = out.substr(totals_at);
    return printed;
}

class DamagedChain : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedChain, ReportsPrintEachRecordOnceAndSayWhyTheyStopped) {
    for (const Program& p : {sales_journal(), check_register()}) {
        SCOPED_TRACE(p.name);
        testing_support::ScratchDir here;
        tablebuild::BuildOptions options;
        options.page_size = 128;
        options.fill_percent = 10;
        build_table(here.path(), p.table, p.schema, p.rows, options);
        std::string index_name = p.table;
        for (char& c : index_name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const std::size_t printable = damage_chain(here / (index_name + ".IDX"), p.tag, GetParam());
        ASSERT_GT(printable, 0u) << "no leaf boundary inside the index's keys";
        ASSERT_LT(printable, p.rows.size());

        const Snapshot before = snapshot(here.path());
        const RunResult r = run_report(p.name, here.path());
        ASSERT_TRUE(r.exited) << r;
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(snapshot(here.path()) == before) << "the table's files changed";

        const Printed printed = parse(p, r.out);
        // Each record once, in the index's order: the first records of the table, as far as the
        // chain held.
        ASSERT_EQ(printed.ids.size(), printable) << r.out;
        std::map<std::string, const Row*> by_id;
        for (const Row& row : p.rows) by_id[row[p.id_field]] = &row;
        std::set<std::string> seen;
        std::vector<double> sums(p.sum_fields.size(), 0.0);
        for (std::size_t i = 0; i < printed.ids.size(); ++i) {
            EXPECT_TRUE(seen.insert(printed.ids[i]).second) << printed.ids[i] << " printed twice";
            EXPECT_EQ(printed.ids[i], p.rows[i][p.id_field]);
            EXPECT_EQ(printed.record_numbers[i], record_number(i + 1));
            const Row* row = by_id.count(printed.ids[i]) != 0 ? by_id[printed.ids[i]] : nullptr;
            ASSERT_NE(row, nullptr);
            for (std::size_t f = 0; f < p.sum_fields.size(); ++f) {
                sums[f] = i == 0 ? number((*row)[p.sum_fields[f]]) : sums[f] + number((*row)[p.sum_fields[f]]);
            }
        }
        // Closed as after its last printed record: the totals of exactly those records, last.
        std::string totals;
        for (std::size_t f = 0; f < sums.size(); ++f) totals += p.sum_labels[f] + money(sums[f]);
        EXPECT_EQ(printed.totals, totals);
        EXPECT_EQ(r.err, std::string(p.name) + ": stopped at record " + std::to_string(printable + 1) + " of table " +
                             p.table + " (" + p.data_path +
                             "): the index engine failed: a page could not be read, or names no page of a sound "
                             "tree (while moving the cursor to the next entry)\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Chains, DamagedChain,
                         ::testing::Values(Damage::to_first_leaf_of_index, Damage::loop_in_the_middle,
                                           Damage::to_catalogue, Damage::to_itself),
                         [](const ::testing::TestParamInfo<Damage>& param_info) {
                             std::string name = name_of(param_info.param);
                             for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

}  // namespace
