// The table builder's key sort: every entry KeyCollector gives back, held in memory or spilled to
// scratch files and merged, must come in the index file's order (tbl_key_compare on the key, then
// record position), checked against the same entries sorted with that order directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "schema/field_values.h"
#include "schema/key_layout.h"
#include "platform/platform.h"
#include "schema/schema.h"
#include "table/table.h"
#include "tablebuild/key_sort.h"
#include "test_support.h"

using schema::append_key_field;
using schema::catalog_entry;
using schema::entry_less;
using schema::FieldType;
using schema::find_field;
using schema::IndexDef;
using schema::parse_value;
using schema::Schema;
using schema::tag_byte;
using schema::validate_schema;
using schema::Value;

namespace {

using namespace tablebuild;

struct Record {
    std::vector<std::string> values;  // NAME, CODE, QTY
    std::int32_t position;
};

struct Entry {
    std::vector<std::uint8_t> key;
    std::int32_t position;
    bool operator==(const Entry&) const = default;
};

std::string show(const Entry& e) {
    std::string s;
    for (std::uint8_t c : e.key) {
        if (c >= 0x20 && c < 0x7F) {
            s += static_cast<char>(c);
        } else {
            static const char kHex[] = "0123456789ABCDEF";
            s += "\\x";
            s += kHex[c >> 4];
            s += kHex[c & 15];
        }
    }
    return s + " @" + std::to_string(e.position);
}

// Text fields NAME and CODE, a long QTY; indexes whose tags lie around the letters, fold or
// compare byte by byte, and whose names (catalogue keys) differ in case.
Schema make_schema() {
    Schema s;
    s.fields = {{"NAME", FieldType::text}, {"CODE", FieldType::text}, {"QTY", FieldType::long_type}};
    s.indexes = {
        {"Recno", 0, {}},
        {"byName", 1, {"NAME"}},
        {"BYNAMECODE", 'a', {"NAME", "CODE"}},
        {"byQtyName", '`', {"QTY", "NAME"}},
        {"bycode", '@', {"CODE"}},
        {"ByBrace", '{', {"NAME"}},
        {"rawName", -1, {"NAME"}},
        {"RAWCODEQTY", -2, {"CODE", "QTY"}},
        {"high", -128, {"NAME", "QTY"}},
    };
    return s;
}

// The entries of the index file for `records`, sorted with the index file's order itself.
std::vector<Entry> reference(const Schema& schema, const std::vector<Record>& records) {
    std::vector<Entry> out;
    for (const IndexDef& x : schema.indexes) {
        out.push_back({catalog_entry(schema, x), x.tag});
        if (x.tag == 0) continue;
        for (const Record& r : records) {
            Entry e{{tag_byte(x.tag)}, r.position};
            for (const std::string& f : x.fields) {
                const int n = find_field(schema, f);
                const FieldType type = schema.fields[static_cast<std::size_t>(n)].type;
                EXPECT_EQ(append_key_field(e.key, type, r.values[static_cast<std::size_t>(n)]), "");
            }
            out.push_back(std::move(e));
        }
    }
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
        return entry_less(a.key.data(), static_cast<std::int16_t>(a.key.size()), a.position, b.key.data(),
                          static_cast<std::int16_t>(b.key.size()), b.position);
    });
    return out;
}

// The entries KeyCollector gives for `records` with a key budget of `memory` bytes (0: none).
std::vector<Entry> collect(const Schema& schema, const std::vector<Record>& records, std::size_t memory,
                           const std::string& spill_dir) {
    KeyCollector keys;
    keys.start(schema, 400, 1024, memory, spill_dir);
    for (const Record& r : records) {
        std::vector<Value> values(schema.fields.size());
        for (std::size_t f = 0; f < schema.fields.size(); ++f) {
            EXPECT_EQ(parse_value(schema.fields[f].type, r.values[f], values[f]), "");
        }
        const std::string m = keys.add(values, r.position);
        EXPECT_EQ(m, "");
        if (!m.empty()) return {};
    }
    std::unique_ptr<EntrySource> source;
    EXPECT_EQ(keys.sorted(source), "");
    std::vector<Entry> out;
    if (source == nullptr) return out;
    TreeEntryRef e{};
    while (source->next(e)) out.push_back({std::vector<std::uint8_t>(e.key, e.key + e.length), e.position});
    EXPECT_EQ(source->error(), "");
    return out;
}

void expect_same(const std::vector<Entry>& got, const std::vector<Entry>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i], want[i]) << what << ": entry " << i << " is " << show(got[i]) << ", expected "
                                   << show(want[i]);
    }
}

std::vector<Record> numbered(const std::vector<std::vector<std::string>>& values) {
    std::vector<Record> out;
    // Positions not in the order the records come, so equal keys must be put in position order.
    std::int32_t p = static_cast<std::int32_t>(values.size()) * 7;
    for (const auto& v : values) out.push_back({v, p -= 7});
    return out;
}

const std::string k80 = "\x80", k7F = "\x7F", kFF = "\xFF";

struct Case {
    const char* name;
    std::vector<Record> records;
};

std::vector<Case> cases() {
    std::vector<Case> out;
    // Keys equal in the eight bytes after the tag and different later (also where a field of a
    // two-field key ends inside the eight bytes and the next one differs beyond them).
    out.push_back({"equal first eight bytes", numbered({{"ABCDEFGHX", "1", "5"},
                                                        {"ABCDEFGHIJ", "2", "5"},
                                                        {"ABCDEFGHI", "1", "5"},
                                                        {"ABCDEFGHIJK", "1", "6"},
                                                        {"ABCDEFGH", "9", "5"},
                                                        {"abcdefghA", "1", "5"},
                                                        {"ABCDEFGHZ", "1", "5"},
                                                        {"ABCDEFG", "XYZXYZXYZ2", "5"},
                                                        {"ABCDEFG", "XYZXYZXYZ1", "5"},
                                                        {"ABCDEFG", "XYZXYZXYZ", "5"},
                                                        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "XYZXYZXYZ", "5"}})});
    // A key that is a prefix of another sorts first; empty and 1-byte texts.
    out.push_back({"prefixes, empty and short keys", numbered({{"ABC", "", "0"},
                                                               {"", "", "0"},
                                                               {"AB", "A", "0"},
                                                               {"A", "AB", "0"},
                                                               {"", "A", "-1"},
                                                               {"ABCDEFGHIJKLMNOP", "", "0"},
                                                               {"ABCDEFGHIJKLMNO", "ABCDEFGHIJKLMNOP", "0"},
                                                               {"B", "", "0"},
                                                               {"ABCDEFGH", "", "0"},
                                                               {"ABCDEFGHI", "", "0"},
                                                               {"A", "", "1"}})});
    // Letter case, and the bytes just around the letters and above 0x7F.
    out.push_back({"case and the bytes around the letters", numbered({{"a", "z", "0"},
                                                                      {"A", "Z", "0"},
                                                                      {"@", "`", "0"},
                                                                      {"[", "{", "0"},
                                                                      {"`", "@", "0"},
                                                                      {"{", "[", "0"},
                                                                      {"z", "a", "0"},
                                                                      {"Z", "A", "0"},
                                                                      {k7F, k80, "0"},
                                                                      {k80, k7F, "0"},
                                                                      {kFF, kFF, "0"},
                                                                      {"aB", "Ab", "0"},
                                                                      {"Ab", "aB", "0"},
                                                                      {"ab" + k80, "x", "0"},
                                                                      {"AB" + k7F, "X", "0"},
                                                                      {"AB" + kFF, "y", "0"},
                                                                      {"ABCDEFGHa", "1", "0"},
                                                                      {"abcdefghA", "1", "0"},
                                                                      {"ABCDEFGH`", "1", "0"},
                                                                      {"abcdefgh{", "1", "0"},
                                                                      {"ABCDEFGH@", "1", "0"},
                                                                      {"abcdefgh[", "1", "0"},
                                                                      {"ABCDEFGH" + kFF, "1", "0"}})});
    // Many equal keys (equal also without regard to case): record position decides.
    {
        std::vector<Record> r;
        const char* spellings[] = {"Smith", "SMITH", "smith", "sMiTh"};
        for (int i = 0; i < 60; ++i) {
            r.push_back({{spellings[i % 4], i % 3 == 0 ? "K" : "k", "42"}, (i * 37) % 61 + 1000});
        }
        out.push_back({"many equal keys", std::move(r)});
    }
    // Numbers of both signs in keys that also hold text.
    out.push_back({"numbers", numbered({{"N", "A", "0"},
                                        {"N", "A", "-1"},
                                        {"N", "A", "1"},
                                        {"N", "A", "2147483647"},
                                        {"N", "A", "-2147483648"},
                                        {"N", "A", "32"},
                                        {"N", "A", "-33"}})});
    return out;
}

// Budgets: none; every record spilled; a few records a run.
const std::size_t kBudgets[] = {0, 1, 600, 4096};

TEST(KeySort, CasesInEveryBudget) {
    testing_support::ScratchDir dir;
    const Schema schema = make_schema();
    ASSERT_EQ(validate_schema(schema), "");
    for (const Case& c : cases()) {
        const std::vector<Entry> want = reference(schema, c.records);
        for (std::size_t memory : kBudgets) {
            expect_same(collect(schema, c.records, memory, dir.path().string()), want,
                        std::string(c.name) + ", memory " + std::to_string(memory));
        }
    }
}

// The same order spelled out, so that the reference itself is checked: letters folded, whether
// the tag folds or not, and the tags' runs in the order of their folded first bytes.
TEST(KeySort, OrderSpelledOut) {
    testing_support::ScratchDir dir;
    Schema schema;
    schema.fields = {{"NAME", FieldType::text}, {"CODE", FieldType::text}, {"QTY", FieldType::long_type}};
    schema.indexes = {{"B", -1, {"NAME"}}, {"A", 'a', {"NAME"}}, {"C", '[', {"NAME"}}};
    ASSERT_EQ(validate_schema(schema), "");
    const std::vector<Record> records = {{{"b", "", "0"}, 0},  {{"`", "", "0"}, 1},  {{"A", "", "0"}, 2},
                                         {{"{", "", "0"}, 3},  {{"a", "", "0"}, 4},  {{"@", "", "0"}, 5},
                                         {{"B", "", "0"}, 6},  {{"[", "", "0"}, 7},  {{k80, "", "0"}, 8},
                                         {{"Ab", "", "0"}, 9}, {{"aB", "", "0"}, 10}};
    // '@' < 'A' = 'a' < "AB" < 'B' = 'b' < '[' < '`' < '{' < 0x80, in every index.
    const std::vector<std::int32_t> order = {5, 2, 4, 9, 10, 0, 6, 7, 1, 3, 8};
    for (std::size_t memory : kBudgets) {
        const std::vector<Entry> got = collect(schema, records, memory, dir.path().string());
        ASSERT_EQ(got.size(), 3 + 3 * records.size()) << "memory " << memory;
        // Catalogue first (by name), then the runs of tags 'a', '[' and 0xFF.
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(got[i].key.at(0), 0x00);
            EXPECT_EQ(got[i].key.at(1), "ABC"[i]) << "memory " << memory;
        }
        const std::uint8_t tags[] = {'a', '[', 0xFF};
        for (std::size_t run = 0; run < 3; ++run) {
            for (std::size_t i = 0; i < order.size(); ++i) {
                const Entry& e = got[3 + run * order.size() + i];
                EXPECT_EQ(e.key.at(0), tags[run]) << "memory " << memory << ", " << show(e);
                EXPECT_EQ(e.position, order[i]) << "memory " << memory << ", " << show(e);
            }
        }
    }
}

// Random keys over a few letters of both cases, so that prefixes collide often, with runs spilled
// at several budgets.
TEST(KeySort, RandomKeys) {
    testing_support::ScratchDir dir;
    const Schema schema = make_schema();
    std::mt19937 rng(20261220);
    const std::string alphabet = "aAbB@[`{" + k7F + k80 + kFF;
    auto text = [&] {
        std::string s;
        const int n = std::uniform_int_distribution<int>(0, 14)(rng);
        for (int i = 0; i < n; ++i) {
            // Mostly two letters, so long runs of equal bytes.
            const std::size_t pick = std::uniform_int_distribution<std::size_t>(0, alphabet.size() + 5)(rng);
            s += pick < alphabet.size() ? alphabet[pick] : "aA"[pick % 2];
        }
        return s;
    };
    std::vector<Record> records;
    for (int i = 0; i < 1500; ++i) {
        records.push_back({{text(), text(), std::to_string(std::uniform_int_distribution<int>(-3, 3)(rng))},
                           std::uniform_int_distribution<std::int32_t>(0, 1 << 20)(rng)});
    }
    const std::vector<Entry> want = reference(schema, records);
    for (std::size_t memory : {std::size_t{0}, std::size_t{1} << 15, std::size_t{1} << 17}) {
        expect_same(collect(schema, records, memory, dir.path().string()), want, "memory " + std::to_string(memory));
    }
}

// Enough keys that each index is sorted in halves on two threads and merged, in memory and in
// runs of tens of thousands of keys each.
TEST(KeySort, ManyKeysSortedInHalves) {
    testing_support::ScratchDir dir;
    const Schema schema = make_schema();
    std::mt19937 rng(20270102);
    const std::string alphabet = "aAbBzZ@[`{" + k80;
    std::vector<Record> records;
    for (int i = 0; i < 90000; ++i) {
        std::string name;
        const int n = std::uniform_int_distribution<int>(0, 20)(rng);
        for (int k = 0; k < n; ++k) name += alphabet[std::uniform_int_distribution<std::size_t>(0, 3)(rng) == 0
                                                         ? std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)
                                                         : static_cast<std::size_t>(k % 2)];
        records.push_back({{name, std::to_string(i % 977), std::to_string(std::uniform_int_distribution<int>(-9, 9)(rng))},
                           static_cast<std::int32_t>(i) * 3});
    }
    const std::vector<Entry> want = reference(schema, records);
    for (std::size_t memory : {std::size_t{0}, std::size_t{64} << 20}) {
        expect_same(collect(schema, records, memory, dir.path().string()), want, "memory " + std::to_string(memory));
    }
}

// A run that cannot be written (the scratch file's writes fail, from the first on or later) is
// the collector's error, at the next run or at the end; the descriptors of the scratch files are
// all closed when the collector goes.
TEST(KeySort, AScratchFileThatCannotBeWrittenIsAnError) {
    testing_support::ScratchDir dir;
    const Schema schema = make_schema();
    std::vector<Record> records;
    for (int i = 0; i < 1000; ++i) records.push_back({{"name" + std::to_string(i * 7919 % 1009), "c", "1"}, i});
    const auto open_descriptors = [] {
        int n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
        return n;
    };
    for (const std::int64_t nth : {1, 2, 5, 40}) {
        SCOPED_TRACE("writes failing from the " + std::to_string(nth) + "th on");
        plat_test_reset();
        const int open_before = open_descriptors();
        {
            KeyCollector keys;
            keys.start(schema, 400, 1024, 4096, dir.path().string());
            plat_fault_set(PlatCall::write, nth, true);
            std::string m;
            std::vector<Value> values(schema.fields.size());
            for (const Record& r : records) {
                for (std::size_t f = 0; f < schema.fields.size(); ++f) {
                    ASSERT_EQ(parse_value(schema.fields[f].type, r.values[f], values[f]), "");
                }
                m = keys.add(values, r.position);
                if (!m.empty()) break;
            }
            std::unique_ptr<EntrySource> source;
            if (m.empty()) m = keys.sorted(source);
            plat_fault_clear();
            EXPECT_NE(m.find("cannot write a scratch file"), std::string::npos) << m;
            EXPECT_EQ(source, nullptr);
        }
        EXPECT_EQ(open_descriptors(), open_before);
    }
    plat_test_reset();
}

// A key of the tag byte alone (an index without key fields, which a checked schema refuses but
// the collector takes) sorts before every longer key of its index.
TEST(KeySort, KeyOfTheTagAlone) {
    testing_support::ScratchDir dir;
    Schema schema;
    schema.fields = {{"NAME", FieldType::text}};
    schema.indexes = {{"NOFIELDS", 5, {}}, {"NAME", 6, {"NAME"}}};
    const std::vector<Record> records = numbered({{"B"}, {""}, {"A"}, {"b"}});
    for (std::size_t memory : kBudgets) {
        const std::vector<Entry> got = collect(schema, records, memory, dir.path().string());
        expect_same(got, reference(schema, records), "memory " + std::to_string(memory));
        ASSERT_EQ(got.size(), 10u);
        EXPECT_EQ(got[2].key, std::vector<std::uint8_t>{5});
    }
}

}  // namespace
