// Tests of `tbltool build` and the table writer behind it: tables built from CSV (in-process and
// by running the tool) are read back with plain reads of the data file, with the engine, and with
// the table layer; bad input gives one message, a failure status and no files.
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "dos/values.h"
#include "host/files.h"
#include "index/btree.h"
#include "table/table.h"
#include "tablebuild/table_writer.h"
#include "tablebuild/tree_writer.h"
#include "index_builder.h"
#include "report_fixture.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using schema::FieldType;
using tablebuild::BuildOptions;

// ---- Helpers --------------------------------------------------------------------------------------

std::string csv_quote(const std::string& s) {
    // Every cell goes out inside quotes, whatever it holds, so commas, line breaks and outer
    // spaces reach the CSV reader unchanged. A quote inside the cell is doubled: the cell quote
    // "q" becomes "quote ""q""".
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Builds the whole CSV text in memory, header first. Rows are not checked against the header's
// width, so the caller must give rows of equal length. Lines end in CR LF; the cases that need
// other line ends write their CSV text by hand instead.
std::string csv_of(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
    std::string out;
    auto line = [&](const std::vector<std::string>& cells) {
        for (std::size_t i = 0; i < cells.size(); ++i) out += (i ? "," : "") + csv_quote(cells[i]);
        out += "\r\n";
    };
    line(header);
    for (const auto& r : rows) line(r);
    return out;
}

void write_text(const std::filesystem::path& p, const std::string& text) {
    // Binary mode keeps CR, LF and NUL bytes as the test gives them, and the stream takes the
    // length from the string, so a NUL does not cut the text short. Truncation matters when a test
    // writes over an earlier file.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

std::set<std::string> files_in(const std::filesystem::path& dir) {
    // Names keep their case, so MIX.DB and mix.db count as different entries. Comparing the whole
    // set catches a missing table file as well as a scratch file left behind.
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

using report_fixture::RunResult;
using report_fixture::tool;

// `args` and then the words of `more`: options the test writes out, none of them holding a space.
std::vector<std::string> and_words(std::vector<std::string> args, const std::string& more) {
    std::istringstream words(more);
    for (std::string w; words >> w;) args.push_back(w);
    return args;
}

// The order a user expects of text: letters a-z taken as A-Z, other bytes by value, a prefix first.
int text_order(const std::string& a, const std::string& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        // The cast comes before folding because char may be signed: 0xC3 would otherwise be a
        // negative number and sort before the letters instead of after them.
        const int fa = fold_byte(static_cast<std::uint8_t>(a[i]));
        const int fb = fold_byte(static_cast<std::uint8_t>(b[i]));
        if (fa != fb) return fa < fb ? -1 : 1;
    }
    // Reached only when the shared length folds equal, so length decides. "AB" and "ab" give 0,
    // "AB" before "abc" gives -1, and an empty string comes before any other text.
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Works out the order from the CSV spelling alone, without the key encoding under test. A double
// holds each 32-bit integer exactly, strtod accepts forms such as "+2" and " 3 ", and -0 equals 0,
// so those two tie.
int value_order(FieldType type, const std::string& a, const std::string& b) {
    if (type == FieldType::text) return text_order(a, b);
    const double x = std::strtod(a.c_str(), nullptr);
    const double y = std::strtod(b.c_str(), nullptr);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// A data file read back by plain reads.
struct DataRead {
    // Size in bytes of the block of field names, which starts right behind the 4-byte head. The
    // terminating NUL of each name is counted.
    std::uint16_t block_length = 0;
    std::int16_t field_count = 0;
    std::vector<std::string> names;
    // Offset of the length word in front of each record's body, not of the body itself. Index
    // entries hold the same offsets, so the index test compares tree values with these directly.
    std::vector<std::uint32_t> positions;
    std::vector<std::vector<std::string>> fields;  // raw field strings of each record
    // Set only after the last byte of the file has been accounted for. An early return leaves it
    // false with whatever was read so far, so a test must check it before it uses the other
    // members.
    bool well_formed = false;
};

// The layout read here is a 16-bit block length, a 16-bit field count, the NUL-ended names, then
// records that each have a 16-bit body length and a body of NUL-ended strings. It uses neither the
// engine nor the table layer, so a mistake shared by writer and reader cannot hide.
DataRead read_data(const Bytes& b) {
    DataRead d;
    if (b.size() < 4) return d;
    d.block_length = load_u16(b.data());
    d.field_count = load_i16(b.data() + 2);
    std::size_t at = 4;
    const std::size_t block_end = 4 + d.block_length;
    if (block_end > b.size()) return d;
    while (at < block_end) {
        // The search ends at the block's end, so a name whose NUL is missing makes the file
        // malformed instead of running on into the first record.
        const auto* nul = static_cast<const std::uint8_t*>(std::memchr(b.data() + at, 0, block_end - at));
        if (nul == nullptr) return d;
        d.names.emplace_back(reinterpret_cast<const char*>(b.data() + at),
                             static_cast<std::size_t>(nul - (b.data() + at)));
        at = static_cast<std::size_t>(nul - b.data()) + 1;
    }
    while (at < b.size()) {
        if (at + 2 > b.size()) return d;
        const std::int16_t n = load_i16(b.data() + at);
        // A length of zero or less is rejected before it is used: the check of the body's last
        // byte needs n to be at least 1, and a positive n also guarantees that the loop moves on.
        // The second half rejects a record cut off by the end of the file.
        if (n <= 0 || at + 2 + static_cast<std::size_t>(n) > b.size()) return d;
        d.positions.push_back(static_cast<std::uint32_t>(at));
        const std::uint8_t* body = b.data() + at + 2;
        // With a NUL as the last byte of the body, each strlen below stops inside this record.
        if (body[n - 1] != 0) return d;
        std::vector<std::string> fields;
        std::size_t i = 0;
        while (i < static_cast<std::size_t>(n)) {
            const std::size_t len = std::strlen(reinterpret_cast<const char*>(body + i));
            fields.emplace_back(reinterpret_cast<const char*>(body + i), len);
            // The step over the NUL keeps empty fields: a body of 'a', NUL, NUL gives the two
            // fields "a" and "".
            i += len + 1;
        }
        d.fields.push_back(std::move(fields));
        at += 2 + static_cast<std::size_t>(n);
    }
    d.well_formed = true;
    return d;
}

// One entry as the engine returns it. In a catalogue entry the low 16 bits of the value are the
// index's tag; in an entry of a tree index the value is the position of a record in the data file.
struct TreeEntry {
    Bytes key;
    std::int32_t value;
};

// Every entry of an index file in the engine's order, through a handle with tbl_key_compare.
std::vector<TreeEntry> walk_tree(const char* dos_path) {
    std::vector<TreeEntry> all;
    // The engine may already be running in this process, and a page size of 0 is taken as the sign
    // that it is not. The handle is opened only after this.
    if (bt_page_size() == 0) {
        EXPECT_EQ(bt_init(5, 512), RES_OK);
    }
    TreeHandle* h = bt_open(dos_path, tbl_key_compare);
    EXPECT_NE(h, nullptr);
    if (h == nullptr) return all;
    std::int32_t pos = 0;
    // Any result other than RES_OK ends the walk, so a read error looks the same as the end of the
    // tree. Callers therefore have to compare the number of entries with the number they expect.
    while (bt_next(h, &pos) == RES_OK) {
        std::int16_t len = 0;
        EXPECT_EQ(bt_key_length(h, &len), RES_OK);
        // The buffer has one byte more than the key and is cut back to the reported length
        // afterwards, so a comparison of keys sees the key bytes and nothing behind them.
        Bytes key(static_cast<std::size_t>(len) + 1);
        EXPECT_EQ(bt_key(h, key.data(), static_cast<std::int16_t>(key.size())), RES_OK);
        key.resize(static_cast<std::size_t>(len));
        std::int32_t current = 0;
        EXPECT_EQ(bt_current(h, &current), RES_OK);
        EXPECT_EQ(current, pos);
        all.push_back({key, pos});
        // Stops the test from running forever should the links of a broken tree form a loop.
        if (all.size() > 1000000) break;
    }
    EXPECT_EQ(bt_close(h), RES_OK);
    return all;
}

// ---- The mixed table: every field type, every kind of index ---------------------------------------

struct MixField {
    const char* name;
    FieldType type;
};
// The order here is the order of the fields in the data file. The kRow to kNote constants, the
// cells of kMixRows and the field lines of kMixSchema follow the same order, so a new or moved
// field has to be changed in all four places.
const MixField kMixFields[] = {
    {"ROW", FieldType::text},           {"Name", FieldType::text},    {"CODE", FieldType::char_type},
    {"QTY", FieldType::short_type},     {"ID", FieldType::long_type}, {"RATE", FieldType::float_type},
    {"AMOUNT", FieldType::double_type}, {"NOTE", FieldType::text},
};
constexpr int kRow = 0, kName = 1, kCode = 2, kQty = 3, kId = 4, kRate = 5, kAmount = 6, kNote = 7;

// Must agree with kMixFields and kMixIndexes, which repeat it by hand as the expected result. Key
// fields are written as NAME and name while the field is Name, so the build has to match them
// without regard to case and still store the spelling of the field line.
const char* const kMixSchema = R"(# every type and every kind of index
field ROW text
field Name text
field CODE char
field QTY short
field ID long
field RATE float
field AMOUNT double
field NOTE text

index by_name 1 NAME            # key field named in another case than its field line
index by_qty 2 QTY
index by_name_amount 3 name, AMOUNT
index by_id 4 ID
index by_rate 5 RATE
index by_code 6 CODE
index upper_name -1 NAME
index by_amount -2 AMOUNT,QTY
index stored 0
)";

// Expected form of one index. The numbers in fields are positions in kMixFields, the most
// significant key field first. Tag 0 marks an index without key fields: it has a catalogue entry
// but no keys in the tree, and it walks the records in file order.
struct MixIndex {
    const char* name;
    int tag;
    std::vector<int> fields;
};
const std::vector<MixIndex> kMixIndexes = {
    {"by_name", 1, {kName}},
    {"by_qty", 2, {kQty}},
    {"by_name_amount", 3, {kName, kAmount}},
    {"by_id", 4, {kId}},
    {"by_rate", 5, {kRate}},
    {"by_code", 6, {kCode}},
    {"upper_name", -1, {kName}},
    {"by_amount", -2, {kAmount, kQty}},
    {"stored", 0, {}},
};

// Equal keys, mixed case, prefixes, bytes from 0x80 up, negatives, zeros (-0 too), the limits of
// every type; notes with commas, quotes and line breaks.
const std::vector<std::vector<std::string>> kMixRows = {
    {"r00", "Baker", "5", "12", "100", "1.5", "19.95", "plain"},
    {"r01", "baker", "-1", "-3", "-100", "-1.5", "-2.5", "comma, inside"},
    {"r02", "ABC", "127", "0", "2147483647", "0", "0", "quote \"q\""},
    {"r03", "AB", "-128", "-32768", "-2147483648", "-0", "-0", "line\nbreak"},
    {"r04", "abc", "0", "32767", "0", "3.4e38", "1e300", "x"},
    {"r05", "Zed", "1", "-1", "-1", "-3.4e38", "-1e300", "\xC3\xA9t\xC3\xA9"},
    {"r06", "\xC3\x89mile", "2", "7", "7", "0.25", "4e-320", ""},
    {"r07", "baker", "5", "12", "100", "1.5", "19.95", "same keys as r00"},
    {"r08", "", "-5", "100", "5", "1e-10", "-4e-320", "empty name"},
    {"r09", "b", "3", "1", "2", "2", "1e-300", " spaces kept "},
    {"r10", "BAKER", "-1", "-3", "-100", "-1.5", "-2.5", "same keys as r01"},
    {"r11", "Ab", "10", "+2", " 3 ", "100", "12.5", "a"},
};

std::vector<std::string> mix_header() {
    std::vector<std::string> h;
    for (const MixField& f : kMixFields) h.emplace_back(f.name);
    // Reversing the columns makes the build find each field by its header name; a build that went
    // by column position would put the values in the wrong fields.
    std::reverse(h.begin(), h.end());  // columns in another order than the fields
    // After the reversal this gives NOTE, AMOUNT, RATE, IGNORED, ID, QTY, CODE, Name, ROW. The
    // extra column names no field and has to be skipped. mix_csv_rows inserts its cell at the same
    // place, so both offsets must change together.
    h.insert(h.begin() + 3, "IGNORED");
    return h;
}

std::vector<std::vector<std::string>> mix_csv_rows() {
    std::vector<std::vector<std::string>> rows;
    for (const auto& r : kMixRows) {
        // Copies the row back to front, to match the reversed header.
        std::vector<std::string> c(r.rbegin(), r.rend());
        c.insert(c.begin() + 3, "whatever");
        rows.push_back(c);
    }
    return rows;
}

// Row numbers in the order index `x` should walk them.
std::vector<int> expected_order(const MixIndex& x) {
    std::vector<int> order(kMixRows.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    // The sort must be stable because records with equal keys are expected in file order. For
    // by_name the rows 0, 1, 7 and 10 all fold to BAKER and stay in that order.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        for (int f : x.fields) {
            // The first key field that differs decides. For by_amount, rows 2 and 3 tie on AMOUNT,
            // as 0 equals -0; then QTY 0 against -32768 puts row 3 first.
            const int c = value_order(kMixFields[f].type, kMixRows[a][f], kMixRows[b][f]);
            if (c != 0) return c < 0;
        }
        return false;
    });
    return order;
}

class TbltoolBuild : public testing_support::PlatformTest {
protected:
    void TearDown() override {
        // The table layer is shut down first, while everything the base fixture set up is still in
        // place.
        tbl_shutdown();
        PlatformTest::TearDown();
    }

    // The inputs go into the directory where the table is built, so the listings the tests check
    // contain these two files next to the table's own.
    void write_mix_inputs() {
        write_text(dir / "mix.csv", csv_of(mix_header(), mix_csv_rows()));
        write_text(dir / "mix.schema", kMixSchema);
    }

    // Builds the mixed table in this process or by running the tool, and returns an empty string
    // on success, as the library calls do. The words in extra reach the tool only; the in-process
    // build runs with default options.
    std::string build_mix(bool with_binary, const std::string& extra = "") {
        write_mix_inputs();
        if (!with_binary) {
            schema::Schema schema;
            std::string m = schema::read_schema_file((dir / "mix.schema").string(), schema);
            if (m.empty())
                m = tablebuild::build_from_csv((dir / "mix").string(), (dir / "mix.csv").string(), schema, {});
            return m;
        }
        const RunResult r = tool(and_words({"build", (dir / "mix").string(), "--csv", (dir / "mix.csv").string(),
                                            "--schema", (dir / "mix.schema").string()},
                                           extra),
                                 io.path());
        // Text on the error stream counts as a failure even when the status is 0, so a build that
        // succeeds with a warning does not pass unnoticed.
        return r.status == 0 && r.err.empty() ? "" : "status " + std::to_string(r.status) + ": " + r.err;
    }

    // Handed to the tool runner as its own directory. Being apart from dir, nothing put here can
    // turn up in the file listings the tests compare.
    testing_support::ScratchDir io;
};

// Each test of this suite runs twice, with the parameter passed on to build_mix: false builds in
// this process, true runs the tool. Both ways must give the same table.
class TbltoolRoundTrip : public TbltoolBuild, public ::testing::WithParamInterface<bool> {};

TEST_P(TbltoolRoundTrip, DataFileHoldsTheHeaderAndTheRecordsAsWritten) {
    ASSERT_EQ(build_mix(GetParam()), "");
    EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"MIX.DB", "MIX.IDX", "mix.csv", "mix.schema"}));
    const DataRead d = read_data(dir.read("MIX.DB"));
    ASSERT_TRUE(d.well_formed);
    std::vector<std::string> names;
    std::size_t block = 0;
    for (const MixField& f : kMixFields) {
        names.emplace_back(f.name);
        // Each name takes its length plus one NUL. The eight names add up to 4+5+5+4+3+5+7+5 = 38
        // bytes, so the first record is expected at 4 + 38 = 42.
        block += std::strlen(f.name) + 1;
    }
    EXPECT_EQ(d.names, names);
    EXPECT_EQ(d.block_length, block);
    EXPECT_EQ(d.field_count, 8);
    ASSERT_EQ(d.fields.size(), kMixRows.size());
    EXPECT_EQ(d.positions.front(), 4 + block);
    for (std::size_t r = 0; r < kMixRows.size(); ++r) {
        SCOPED_TRACE("row " + kMixRows[r][kRow]);
        const auto& want = kMixRows[r];
        const auto& got = d.fields[r];
        ASSERT_EQ(got.size(), 8u);
        EXPECT_EQ(got[kRow], want[kRow]);
        EXPECT_EQ(got[kName], want[kName]);
        EXPECT_EQ(got[kNote], want[kNote]);
        // Number fields are stored in an encoded form, so they are decoded with the val_get
        // functions and compared with the CSV spelling parsed by the standard library. Text fields
        // above are compared byte for byte.
        EXPECT_EQ(val_get_char(got[kCode].c_str()), static_cast<char>(std::stoi(want[kCode])));
        EXPECT_EQ(val_get_short(got[kQty].c_str()), std::stoi(want[kQty]));
        EXPECT_EQ(val_get_long(got[kId].c_str()), std::stol(want[kId]));
        const float rate = val_get_float(got[kRate].c_str());
        EXPECT_EQ(rate, std::strtof(want[kRate].c_str(), nullptr));
        // Comparing values cannot tell -0 from 0, so the sign is checked separately. Row r03, with
        // "-0" for both RATE and AMOUNT, is the one that needs it.
        EXPECT_EQ(std::signbit(rate), want[kRate][0] == '-');
        const double amount = val_get_double(got[kAmount].c_str());
        EXPECT_EQ(amount, std::strtod(want[kAmount].c_str(), nullptr));
        EXPECT_EQ(std::signbit(amount), want[kAmount][0] == '-');
    }
}

TEST_P(TbltoolRoundTrip, IndexFileHoldsTheCatalogueThenEveryIndexInKeyOrder) {
    ASSERT_EQ(build_mix(GetParam()), "");
    const DataRead d = read_data(dir.read("MIX.DB"));
    ASSERT_TRUE(d.well_formed);
    const std::vector<TreeEntry> all = walk_tree("C:\\MIX.IDX");

    // Catalogue entries first, in the order of their names without regard to case.
    std::vector<MixIndex> by_name = kMixIndexes;
    // Index names sort as text does, a prefix first, so by_name comes before by_name_amount. The
    // names all differ, so a stable sort is not needed.
    std::sort(by_name.begin(), by_name.end(),
              [](const MixIndex& a, const MixIndex& b) { return text_order(a.name, b.name) < 0; });
    std::size_t tree_indexes = 0;
    for (const MixIndex& x : kMixIndexes) tree_indexes += x.tag != 0 ? 1 : 0;
    // Nine catalogue entries and eight tree indexes of twelve records each make 9 + 8 * 12 = 105
    // entries. This has to be an ASSERT, because the loops below index into the list without
    // checking its size.
    ASSERT_EQ(all.size(), kMixIndexes.size() + tree_indexes * kMixRows.size());
    for (std::size_t i = 0; i < by_name.size(); ++i) {
        const MixIndex& x = by_name[i];
        SCOPED_TRACE(x.name);
        // A catalogue key is a zero byte, the index name with its NUL, then each key field's name
        // with its NUL. The zero byte sorts these entries before all the keys of tree indexes,
        // whose first byte is a tag other than 0. For the index named stored, nothing follows its
        // name.
        Bytes want{0x00};
        want.insert(want.end(), x.name, x.name + std::strlen(x.name) + 1);
        for (int f : x.fields)
            want.insert(want.end(), kMixFields[f].name, kMixFields[f].name + std::strlen(kMixFields[f].name) + 1);
        EXPECT_EQ(all[i].key, want);
        // Only the low 16 bits are compared, read as a signed number: 0xFFFF stands for tag -1.
        EXPECT_EQ(static_cast<std::int16_t>(all[i].value & 0xFFFF), x.tag);
    }

    // Then the keys of each tree index, each run with its tag byte, walking the records in the
    // expected order.
    std::vector<const MixIndex*> runs;
    for (const MixIndex& x : kMixIndexes) {
        if (x.tag != 0) runs.push_back(&x);
    }
    // The tag is the first byte of a key and is ordered as an unsigned, folded byte. Tags 1 to 6
    // come first, then -2 as 0xFE, then -1 as 0xFF, so by_amount comes before upper_name.
    std::sort(runs.begin(), runs.end(), [](const MixIndex* a, const MixIndex* b) {
        return fold_byte(static_cast<std::uint8_t>(a->tag)) < fold_byte(static_cast<std::uint8_t>(b->tag));
    });
    std::size_t at = kMixIndexes.size();
    for (const MixIndex* x : runs) {
        SCOPED_TRACE(x->name);
        std::vector<std::uint32_t> want;
        for (int r : expected_order(*x)) want.push_back(d.positions[static_cast<std::size_t>(r)]);
        std::vector<std::uint32_t> got;
        // The counter at is not reset between indexes: the runs follow one another in the file,
        // each with one entry per record.
        for (std::size_t i = 0; i < kMixRows.size(); ++i, ++at) {
            EXPECT_EQ(all[at].key.at(0), static_cast<std::uint8_t>(static_cast<std::int8_t>(x->tag)));
            got.push_back(static_cast<std::uint32_t>(all[at].value));
        }
        // Positions are compared, not keys, so two records with equal keys in the wrong order fail
        // here too.
        EXPECT_EQ(got, want);
    }
}

TEST_P(TbltoolRoundTrip, TableLayerWalksEveryIndexInTheExpectedOrder) {
    // Small, half-filled pages spread the keys over more nodes than the default would, when the
    // tool does the build; the in-process run keeps the default options.
    ASSERT_EQ(build_mix(GetParam(), "--page-size 128 --fill 50"), "");
    char name[] = "mix";
    Table* t = tbl_open(name);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->index_count, static_cast<std::int16_t>(kMixIndexes.size()));
    std::vector<char> buffer(512);
    // The table has eight fields, and the pointer array has one element more.
    std::vector<char*> fields(9);
    for (const MixIndex& x : kMixIndexes) {
        SCOPED_TRACE(x.name);
        IndexDesc* index = tbl_find_index(t, x.name);
        ASSERT_NE(index, nullptr);
        EXPECT_EQ(index->tag, x.tag);
        std::vector<std::string> got;
        // The limit of 100 ends a walk that would go round in circles. A walk that breaks off
        // early needs no check of its own, because the list of rows then comes out too short.
        for (std::int16_t r = tbl_first(t, index); r == RES_OK && got.size() < 100; r = tbl_next(t, index)) {
            ASSERT_EQ(tbl_fetch(t, index, fields.data(), buffer.data(), static_cast<std::int16_t>(buffer.size())),
                      RES_OK);
            got.emplace_back(fields[kRow]);
        }
        std::vector<std::string> want;
        // An index with tag 0 has no keys to sort by, so the records are expected in the order
        // they were written.
        if (x.tag == 0) {
            for (const auto& row : kMixRows) want.push_back(row[kRow]);
        } else {
            for (int r : expected_order(x)) want.push_back(kMixRows[static_cast<std::size_t>(r)][kRow]);
        }
        EXPECT_EQ(got, want);
    }
    EXPECT_EQ(tbl_close(t), RES_OK);
}

INSTANTIATE_TEST_SUITE_P(InProcessAndTool, TbltoolRoundTrip, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Tool" : "InProcess"; });

// ---- Key layout -------------------------------------------------------------------------------------

TEST(TbltoolKeys, KeysOfAscendingValuesAscendUnderTheKeyOrder) {
    struct Case {
        FieldType type;
        std::vector<std::string> ascending;  // "=" before a value: equal to the one before it
    };
    // The lists hold values that are easy to get wrong. 97, 24929 (0x6161) and 1633771873
    // (0x61616161) consist of bytes equal to the letter 'a', which a comparison that folds case
    // would mix up with 'A' if numbers went into keys as raw bytes. In the text list "[" and "_"
    // follow "z", because z folds to Z, which lies below both.
    const std::vector<Case> cases = {
        {FieldType::char_type, {"-128", "-127", "-1", "0", "1", "96", "97", "122", "127"}},
        {FieldType::short_type, {"-32768", "-256", "-129", "-1", "0", "1", "97", "24929", "32767"}},
        {FieldType::long_type, {"-2147483648", "-65536", "-1", "0", "=+0", "1", "1633771873", "2147483647"}},
        {FieldType::float_type, {"-3.4e38", "-1", "-1e-40", "-0", "=0", "1e-40", "1", "1.5", "3.4e38"}},
        {FieldType::double_type,
         {"-1e308", "-19.95", "-4e-320", "-0", "=0", "4e-320", "1e-300", "1", "12.5", "19.95", "1e308"}},
        {FieldType::text, {"", "AB", "=ab", "abc", "ABD", "b", "z", "[", "_", "\x7F", "\xC3\x89"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(schema::field_type_name(c.type));
        // Besides an ordinary tag, this tries one whose byte is a letter (0x61) and the bytes of
        // tags -2 and -1, since the tag byte goes through the same comparison as the rest of the
        // key.
        for (std::uint8_t tag : {std::uint8_t{0x01}, std::uint8_t{0x61}, std::uint8_t{0xFE}, std::uint8_t{0xFF}}) {
            SCOPED_TRACE("tag byte " + std::to_string(tag));
            for (std::size_t i = 1; i < c.ascending.size(); ++i) {
                // The "=" mark is stripped from both values before they are encoded. It belongs to
                // the later value of a pair, but that value becomes the earlier one in the next
                // round.
                const std::string before =
                    c.ascending[i - 1][0] == '=' ? c.ascending[i - 1].substr(1) : c.ascending[i - 1];
                const bool equal = c.ascending[i][0] == '=';
                const std::string value = equal ? c.ascending[i].substr(1) : c.ascending[i];
                Bytes a{tag}, b{tag};
                ASSERT_EQ(schema::append_key_field(a, c.type, before), "") << before;
                ASSERT_EQ(schema::append_key_field(b, c.type, value), "") << value;
                EXPECT_EQ(tbl_key_compare(a.data(), static_cast<std::int16_t>(a.size()), b.data(),
                                          static_cast<std::int16_t>(b.size())),
                          equal ? 0 : -1)
                    << before << " then " << value;
                // A second field behind the first decides only between equal first fields.
                ASSERT_EQ(schema::append_key_field(a, FieldType::text, "zz"), "");
                // The second fields are given the wrong way round on purpose, "zz" behind the
                // smaller key and "A" behind the larger. The result may turn to 1 only where the
                // first fields are equal.
                ASSERT_EQ(schema::append_key_field(b, FieldType::text, "A"), "");
                EXPECT_EQ(tbl_key_compare(a.data(), static_cast<std::int16_t>(a.size()), b.data(),
                                          static_cast<std::int16_t>(b.size())),
                          equal ? 1 : -1)
                    << before << " then " << value << " with a second field";
            }
        }
    }
}

TEST(TbltoolKeys, KeyBytesFollowTheLayout) {
    schema::Schema schema;
    ASSERT_EQ(schema::parse_schema("field INVOICE text\nfield Q short\nindex inv 1 invoice,q\n", schema), "");
    Bytes key;
    ASSERT_EQ(schema::make_key(schema, schema.indexes[0], {"Ab1", "-1"}, key), "");
    // 'A' 'B' '1' NUL, then -1 ^ 0x8000 = 0x7FFF, four base-32 digits: 0 31 31 31.
    EXPECT_EQ(key, (Bytes{0x01, 'A', 'B', '1', 0x00, '0', 'V', 'V', 'V'}));
    // The index name keeps its case, and the key field appears as its field line spells it,
    // INVOICE, although the index line says invoice. No type or tag is part of this key.
    EXPECT_EQ(schema::catalog_entry(schema, schema.indexes[0]),
              (Bytes{0x00, 'i', 'n', 'v', 0x00, 'I', 'N', 'V', 'O', 'I', 'C', 'E', 0x00, 'Q', 0x00}));
}

// ---- A deep tree through the writer's own interface ---------------------------------------------

TEST_F(TbltoolBuild, ManyRecordsInSmallPagesMakeADeepTreeThatWalksInOrder) {
    schema::Schema schema;
    // by_id is declared before by_name on purpose. The oversized record further down then has its
    // first key accepted before its second is refused, which is the case where a half-stored
    // record could remain.
    ASSERT_EQ(schema::parse_schema("field NAME text\nfield ID long\nindex by_id 2 ID\n"
                                   "index by_name 1 NAME\n",
                                   schema),
              "");
    BuildOptions options;
    options.page_size = 128;
    options.fill_percent = 60;
    // A fixed seed gives the same records on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    const char* words[] = {"alpha", "Alpha", "BETA", "beta", "gamma", "Delta", "ep", "EPS", "epsilon", "zeta"};
    std::vector<std::pair<std::string, std::int32_t>> rows;
    tablebuild::TableWriter w;
    ASSERT_EQ(w.open((dir / "deep").string(), schema, options), "");
    for (int i = 0; i < 3000; ++i) {
        // Ten words with twenty numbers give at most 200 spellings for 3000 records, and some
        // differ only in case. The many equal keys test that ties stay in record order across page
        // boundaries.
        std::string name = std::string(words[rng() % 10]) + std::to_string(rng() % 20);
        const std::int32_t id = static_cast<std::int32_t>(rng() % 2000001) - 1000000;
        // Keeps the accepted records in the order they were added. The two refused ones are not
        // entered, so a trace of them in the table shows up as a wrong record or a wrong count.
        rows.emplace_back(name, id);
        const std::string ids = std::to_string(id);
        ASSERT_EQ(w.add_record({name, ids}), "");
        if (i == 1500) {
            // A refused record (its first key fits, its second does not) leaves nothing behind.
            EXPECT_NE(w.add_record({std::string(50, 'k'), "1"}).find("the key is 52 bytes, more than the 44"),
                      std::string::npos);
            // "1x" is not a number, so this record fails on a field value and not on key size. The
            // writer has to stay usable after both refusals, as the loop goes on adding records.
            EXPECT_NE(w.add_record({"x", "1x"}), "");
        }
    }
    tablebuild::BuildStats stats;
    ASSERT_EQ(w.finish(&stats), "");
    EXPECT_EQ(stats.records, 3000u);
    // Two tree indexes over 3000 records give 6000 keys; the key that fitted before its record was
    // refused must not be counted.
    EXPECT_EQ(stats.keys, 6000u);
    const Bytes idx = dir.read("DEEP.IDX");
    ASSERT_GE(idx.size(), 26u);
    EXPECT_EQ(load_i16(idx.data()), 128);
    // The word at offset 2 is the root and the one at offset 10 the first leaf. They would be
    // equal if one leaf held the whole tree, and then the test would say nothing about upper
    // levels.
    EXPECT_NE(load_u32(idx.data() + 2), load_u32(idx.data() + 10)) << "root is the first leaf: a one-level tree";

    std::vector<int> by_name(rows.size()), by_id(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) by_name[i] = by_id[i] = static_cast<int>(i);
    // As in expected_order, stability gives records with equal keys in the order they were added.
    std::stable_sort(by_name.begin(), by_name.end(),
                     [&](int a, int b) { return text_order(rows[a].first, rows[b].first) < 0; });
    std::stable_sort(by_id.begin(), by_id.end(), [&](int a, int b) { return rows[a].second < rows[b].second; });

    char name[] = "deep";
    Table* t = tbl_open(name);
    ASSERT_NE(t, nullptr);
    std::vector<char> buffer(128);
    std::vector<char*> fields(3);
    // The second name is in another case than the schema's by_id, so the lookup has to ignore
    // case.
    for (const auto& [index_name, order] : {std::pair{"by_name", by_name}, std::pair{"BY_ID", by_id}}) {
        SCOPED_TRACE(index_name);
        IndexDesc* index = tbl_find_index(t, index_name);
        ASSERT_NE(index, nullptr);
        std::size_t n = 0;
        // The limit lets the walk go one record too far: with n at 3000 the ASSERT_LT below fails
        // and reports the surplus, while an endless walk still stops.
        for (std::int16_t r = tbl_first(t, index); r == RES_OK && n < rows.size() + 1; r = tbl_next(t, index), ++n) {
            ASSERT_EQ(tbl_fetch(t, index, fields.data(), buffer.data(), static_cast<std::int16_t>(buffer.size())),
                      RES_OK);
            // Must come before order[n] is read, since n can equal the size of the list when the
            // tree returns too many records.
            ASSERT_LT(n, order.size());
            const auto& want = rows[static_cast<std::size_t>(order[n])];
            ASSERT_EQ(fields[0], want.first) << "at " << n;
            ASSERT_EQ(val_get_long(fields[1]), want.second) << "at " << n;
        }
        EXPECT_EQ(n, rows.size());
    }
    EXPECT_EQ(tbl_close(t), RES_OK);
}

// ---- The sample tables ------------------------------------------------------------------------------

TEST_F(TbltoolBuild, SampleTablesOpenAndWalkTheirReportIndexes) {
    struct Sample {
        const char* name;
        const char* index;
        int fields;
        // Bodies must be strictly shorter than this.
        int body_limit;  // the report's record buffer
        int min_records;
    };
    for (const Sample& s : {Sample{"item", "invoice_num", 9, 90, 35}, Sample{"account", "master", 6, 118, 25}}) {
        SCOPED_TRACE(s.name);
        const std::string src = std::string(DOSDB_SOURCE_DIR) + "/examples/" + s.name;
        const RunResult r =
            tool({"build", (dir / s.name).string(), "--csv", src + ".csv", "--schema", src + ".schema"}, io.path());
        ASSERT_EQ(r.status, 0) << r.err;
        std::string table_name = s.name;
        Table* t = tbl_open(table_name.data());
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->field_count, s.fields);
        EXPECT_GE(t->index_count, 2);
        IndexDesc* index = tbl_find_index(t, s.index);
        ASSERT_NE(index, nullptr);
        std::vector<char> buffer(400);
        std::vector<char*> fields(static_cast<std::size_t>(s.fields) + 1);
        // Starts empty, and empty text sorts before all other text, so the first record passes the
        // order check without a special case.
        std::string last;
        int n = 0;
        for (std::int16_t res = tbl_first(t, index); res == RES_OK && n < 1000; res = tbl_next(t, index), ++n) {
            std::int16_t length = 0;
            ASSERT_EQ(tbl_record_length(t, index, &length), RES_OK);
            EXPECT_LT(length, s.body_limit);
            ASSERT_EQ(tbl_fetch(t, index, fields.data(), buffer.data(), static_cast<std::int16_t>(buffer.size())),
                      RES_OK);
            // The index checked for either sample sorts by the table's second field, so comparing
            // that field with the one before it tests the order of the walk.
            const std::string key = fields[1];
            EXPECT_LE(text_order(last, key), 0) << last << " before " << key;
            last = key;
            // The item table has amounts that depend on each other: field 6 is price times
            // quantity, and field 8 adds the tax in field 7. The tolerance of 0.005 is half a unit
            // of the second decimal place, enough for amounts rounded there.
            if (std::string(s.name) == "item") {
                const double price = val_get_double(fields[4]);
                const int quantity = val_get_short(fields[5]);
                const double ext = val_get_double(fields[6]);
                const double tax = val_get_double(fields[7]);
                EXPECT_NEAR(ext, price * quantity, 0.005);
                EXPECT_NEAR(val_get_double(fields[8]), ext + tax, 0.005);
            }
        }
        EXPECT_GE(n, s.min_records);
        EXPECT_EQ(tbl_close(t), RES_OK);
    }
}

// ---- Bounded memory -----------------------------------------------------------------------------------

// Keys beyond the memory budget go to sorted runs in scratch files and are merged; tree levels
// beyond theirs go to scratch files too. Either way the index file is the one an all-in-memory
// build writes, and nothing is left beside the table.
TEST(TbltoolMemory, KeysBeyondTheBudgetAreMergedFromRunsIntoTheSameIndexFile) {
    schema::Schema schema;
    ASSERT_EQ(schema::parse_schema("field K text\nfield N long\nfield D double\n"
                                   "index by_k 1 K\nindex by_n 2 N,K\nindex by_d -2 D\nindex stored 0\n",
                                   schema),
              "");
    std::mt19937 random(7);
    std::vector<std::vector<std::string>> rows;
    // The values are drawn from small ranges so that many keys are equal and land in different
    // runs. The merge then has to keep ties in record order to give the same file. The three tree
    // indexes receive 120000 keys in all.
    for (int i = 0; i < 40000; ++i) {
        rows.push_back({"key " + std::to_string(random() % 5000) + std::string(random() % 20, 'x'),
                        std::to_string(static_cast<int>(random() % 2000) - 1000),
                        std::to_string(static_cast<double>(random() % 100000) / 7.0)});
    }
    // Stops at the first message, and finishes the table only if all records were taken. The
    // writer is destroyed on return, so the files are examined after it has gone.
    auto build = [&](const std::filesystem::path& dir, BuildOptions options) {
        tablebuild::TableWriter writer;
        std::string m = writer.open((dir / "t").string(), schema, options);
        for (std::size_t i = 0; m.empty() && i < rows.size(); ++i) {
            m = writer.add_record({rows[i][0], rows[i][1], rows[i][2]});
        }
        return m.empty() ? writer.finish() : m;
    };
    testing_support::ScratchDir whole;
    testing_support::ScratchDir runs;
    ASSERT_EQ(build(whole.path(), {}), "");
    BuildOptions small;
    small.memory_mb = 1;  // a few hundred KiB of keys a run
    // Resetting between the two builds makes the count of created files below cover the second
    // build alone.
    plat_test_reset();
    ASSERT_EQ(build(runs.path(), small), "");
    // Proves that the small build did use scratch files. Without this check the comparison would
    // also pass if the memory limit were ignored.
    EXPECT_GT(plat_call_count(PlatCall::create), 4) << "the keys went to no runs";
    EXPECT_EQ(runs.read("T.IDX"), whole.read("T.IDX"));
    EXPECT_EQ(runs.read("T.DB"), whole.read("T.DB"));
    EXPECT_EQ(files_in(runs.path()), (std::set<std::string>{"T.DB", "T.IDX"}));
}

TEST(TbltoolMemory, TreeLevelsBeyondTheirMemoryGiveTheSameFile) {
    index_builder::Entries entries;
    // Adding 100000 gives each number six digits, so the keys K100000 to K102999 are added in
    // ascending order as text, too.
    for (int i = 0; i < 3000; ++i) entries.add("K" + std::to_string(100000 + i), i);
    testing_support::ScratchDir dir;
    tablebuild::TreeShape shape;
    shape.page_size = 64;
    ASSERT_EQ(index_builder::write_index(dir / "A.IDX", entries, shape), "");
    // Only this setting changes between the two writes; the entries and the page size stay the
    // same, so any difference between the files comes from where the levels were kept.
    shape.level_memory = 100;  // a few nodes in memory, the rest in a scratch file
    ASSERT_EQ(index_builder::write_index(dir / "B.IDX", entries, shape), "");
    EXPECT_EQ(dir.read("A.IDX"), dir.read("B.IDX"));
    EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"A.IDX", "B.IDX"}));
}

// ---- Bad input --------------------------------------------------------------------------------------

struct BadCase {
    const char* what;
    std::string schema;
    std::string csv;
    std::string args;     // more arguments for the tool
    std::string message;  // what the message must say
};

std::vector<BadCase> bad_cases() {
    // Three lines long, so a line that a case appends is reported as in.schema:4. Its index
    // already uses the name by_a and the tag 1, which the cases for repeated names and tags rely
    // on.
    const std::string ok_schema = "field A text\nfield N short\nindex by_a 1 A\n";
    static const char nul_bytes[] = "A,N\nx,1\n\"a\0b\",2\n";
    // The length is given explicitly because a string made from the plain pointer would end at the
    // NUL inside the second record. The minus one drops the literal's own terminator.
    const std::string nul_csv(nul_bytes, sizeof nul_bytes - 1);
    std::string long_names;
    // Each name is 222 to 224 characters plus a NUL. The 300 names come to 2230 + 20160 + 45000 =
    // 67390 bytes, past the limit of 65531.
    for (int i = 0; i < 300; ++i) long_names += "field F" + std::to_string(i) + std::string(220, 'x') + " text\n";
    return {
        {"wrong column count", ok_schema, "A,N\nx,1\ny\n", "", "in.csv:3: 1 column, the header has 2"},
        {"number does not parse", ok_schema, "A,N\nx,1\ny,12x\n", "", "in.csv:3: N (column 2): \"12x\" is not a number"},
        {"fraction in an integer", ok_schema, "A,N\nx,1.5\n", "", "in.csv:2: N (column 2): \"1.5\" is not a whole number"},
        {"fraction behind an exponent", ok_schema, "A,N\nx,1.25e1\n", "",
         "in.csv:2: N (column 2): \"1.25e1\" is not a whole number"},
        {"negative exponent", ok_schema, "A,N\nx,5e-1\n", "", "in.csv:2: N (column 2): \"5e-1\" is not a whole number"},
        {"whole but out of range", ok_schema, "A,N\nx,4e4\n", "", "in.csv:2: N (column 2): \"4e4\" does not fit in a short"},
        {"huge exponent", ok_schema, "A,N\nx,1e99999999\n", "",
         "in.csv:2: N (column 2): \"1e99999999\" does not fit in a short"},
        {"exponent without digits", ok_schema, "A,N\nx,1e\n", "", "in.csv:2: N (column 2): \"1e\" is not a number"},
        {"short out of range", ok_schema, "A,N\nx,40000\n", "", "in.csv:2: N (column 2): \"40000\" does not fit in a short"},
        {"empty number", ok_schema, "A,N\nx,\n", "", "in.csv:2: N (column 2): is empty"},
        {"double not finite", "field A text\nfield D double\n", "A,D\nx,nan\n", "",
         "in.csv:2: D (column 2): \"nan\" is not a finite number"},
        {"double out of range", "field A text\nfield D double\n", "A,D\nx,1e999\n", "",
         "in.csv:2: D (column 2): \"1e999\" does not fit in a double"},
        {"NUL in text", ok_schema, nul_csv, "", "in.csv:3: A (column 1): the text holds a NUL byte"},
        {"record body too long", "field A text\n", "A\nx\n" + std::string(33000, 'y') + "\n", "",
         "in.csv:3: the record is 33001 bytes, more than 32767"},
        {"name block too long", long_names, "A\nx\n", "", "more than the 65531"},
        {"key too long for the page", ok_schema, "A,N\nshort,1\nelevenchars,2\n", "--page-size 64",
         "in.csv:3: index \"by_a\": the key is 13 bytes, more than the 12 that fit in a page of 64 bytes"},
        {"line of a record after a multi-line one", ok_schema, "A,N\n\"two\nlines\",1\n\ny,z\n", "", "in.csv:5: N (column 2):"},
        {"quote not closed", ok_schema, "A,N\nx,1\n\"open,2\n", "", "in.csv:3: a quoted field is not closed"},
        {"stray quote", ok_schema, "A,N\nx,1\na\"b,2\n", "", "in.csv:3: malformed CSV"},
        {"missing column", ok_schema, "A,M\nx,1\n", "", "in.csv:1: the header has no column for field \"N\""},
        {"two columns for a field", ok_schema, "A,N,a\nx,1,y\n", "", "columns 1 and 3 both name field \"A\""},
        {"no header", ok_schema, "", "", "in.csv: no header row"},
        {"more columns than the header", ok_schema, "A,N\nx,1,2,3\n", "", "in.csv:2: 4 columns, the header has 2"},
        {"CR-only line ends", ok_schema, "A,N\rx,1\r\ry,zz\r", "", "in.csv:4: N (column 2): \"zz\" is not a number"},
        {"CR LF and CR line ends mixed", ok_schema, "A,N\r\nx,1\ry,2\r\n\"a\rb\",3\rz,q\n", "",
         "in.csv:6: N (column 2): \"q\" is not a number"},
        {"a record past its limit", ok_schema, "A,N\nx,1\n\"" + std::string(3 << 20, 'y') + "\",2\n", "",
         "in.csv:3: the record is longer than 1048576 bytes"},
        {"a header past its limit", ok_schema, "A,N," + std::string(2 << 20, 'h') + "\n", "",
         "in.csv:1: the header is longer than 1048576 bytes"},
        {"index named twice", ok_schema + "index BY_A 2 N\n", "A,N\n", "",
         "in.schema:4: index \"BY_A\" is named twice"},
        {"tag used twice", ok_schema + "index by_n 1 N\n", "A,N\n", "",
         "in.schema:4: indexes \"by_a\" and \"by_n\" have the same tag 1"},
        {"tags that fold together", "field A text\nindex lower 97 A\nindex upper 65 A\n", "A\n", "",
         "in.schema:3: indexes \"lower\" (tag 97) and \"upper\" (tag 65) have tags whose bytes are one letter in two "
         "cases"},
        {"tag out of range", "field A text\nindex x 128 A\n", "A\n", "",
         "in.schema:2: index \"x\": tag 128 is out of range"},
        {"negative tag out of range", "field A text\nindex x -129 A\n", "A\n", "", "tag -129 is out of range"},
        {"tag not a number", "field A text\nindex x one A\n", "A\n", "",
         "in.schema:2: index tag \"one\" is not a number"},
        {"key field not a field", "field A text\nindex x 1 A,B\n", "A\n", "",
         "in.schema:2: index \"x\": key field \"B\" is not a field"},
        {"tree index without fields", "field A text\nindex x 1\n", "A\n", "",
         "in.schema:2: index \"x\" has no key fields"},
        {"field named twice", "field Date text\nfield DATE text\n", "DATE\n", "",
         "in.schema:2: field \"DATE\" is named twice"},
        {"no fields", "# nothing\nindex x 0\n", "A\n", "", "in.schema: the schema has no fields"},
        {"unknown type", "field A int\n", "A\n", "", "in.schema:1: unknown field type \"int\""},
        {"unknown item", "column A text\n", "A\n", "", "in.schema:1: unknown item \"column\""},
        {"field name with a leading space", "field \" A\" text\n", "A\n", "",
         "in.schema:1: a field name \" A\" begins or ends with a space or tab"},
        {"field name with a trailing tab", "field \"A\t\" text\n", "A\n", "",
         "in.schema:1: a field name \"A\\x09\" begins or ends with a space or tab"},
        {"index name with a trailing space", "field A text\nindex \"by a \" 1 A\n", "A\n", "",
         "in.schema:2: an index name \"by a \" begins or ends with a space or tab"},
    };
}

TEST(TbltoolBadInput, EachKindGivesItsMessageAFailureStatusAndNoFiles) {
    for (const BadCase& c : bad_cases()) {
        SCOPED_TRACE(c.what);
        testing_support::ScratchDir in;
        testing_support::ScratchDir io;
        write_text(in / "in.csv", c.csv);
        write_text(in / "in.schema", c.schema);
        const RunResult r = tool(and_words({"build", (in / "t").string(), "--csv", (in / "in.csv").string(),
                                            "--schema", (in / "in.schema").string()},
                                           c.args),
                                 io.path());
        // Status 1 means the input was refused; a mistake in the command line gives status 2.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("tbltool: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // A row that cannot be stored is said on a line of its own, then the count of such rows.
        const bool bad_row = c.message.find(" (column ") != std::string::npos ||
                             c.message.find(", the header has ") != std::string::npos;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), bad_row ? 2 : 1) << r.err;
        if (bad_row) {
            // The count is fixed at one row, so a case with a row error must contain exactly one
            // bad row.
            EXPECT_TRUE(r.err.ends_with("in.csv: 1 row cannot be stored; nothing was built\n")) << r.err;
        }
        EXPECT_EQ(r.out, "");
        // Neither a part of the table nor a scratch file may remain, even where good records were
        // read before the bad one.
        EXPECT_EQ(files_in(in.path()), (std::set<std::string>{"in.csv", "in.schema"}));
    }
}

// Input that looks unusual but means one thing is taken: each case builds, and the dump with the
// schema gives the values back as `build` read them.
TEST(TbltoolGoodInput, EachCaseBuildsAndDumpsBackItsValues) {
    struct Case {
        const char* what;
        std::string schema;
        std::string csv;
        // Compared as a whole, with CR LF line ends and numbers in plain form, so 1e3 in the input
        // has to come back as 1000.
        std::string dump;  // the CSV dump with the schema
    };
    // Has both integer types, so forms with an exponent or a zero fraction are tried up to the
    // limits of a long.
    const std::string schema = "field A text\nfield N short\nfield L long\nindex by_n 1 N\n";
    const Case cases[] = {
        {"a byte-order mark before the schema", "\xEF\xBB\xBF" + schema, "A,N,L\nx,1,2\n", "A,N,L\r\nx,1,2\r\n"},
        {"a byte-order mark before a comment", "\xEF\xBB\xBF# the fields\n" + schema, "A,N,L\nx,1,2\n",
         "A,N,L\r\nx,1,2\r\n"},
        {"whole numbers with an exponent", schema, "A,N,L\nx,1e3,-2.5E1\ny,3E+2,1e9\n",
         "A,N,L\r\nx,1000,-25\r\ny,300,1000000000\r\n"},
        {"whole numbers with a zero fraction", schema, "A,N,L\nx,25.0,+7.000\ny,-0.0,2147483647.0\n",
         "A,N,L\r\nx,25,7\r\ny,0,2147483647\r\n"},
        {"a fraction that the exponent makes whole", schema, "A,N,L\nx,1.5e1,100000e-5\ny, .5e1 ,-2147483648e0\n",
         "A,N,L\r\nx,15,1\r\ny,5,-2147483648\r\n"},
        {"a quoted name with inner spaces", "field \"A B\" text\nfield N short\n", "A B,N\nx,1\n", "A B,N\r\nx,1\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::ScratchDir in;
        write_text(in / "in.csv", c.csv);
        write_text(in / "in.schema", c.schema);
        RunResult r = tool({"build", (in / "t").string(), "--csv", (in / "in.csv").string(), "--schema",
                            (in / "in.schema").string()},
                           in.path());
        // An ASSERT, since the dump below needs the table this build leaves.
        ASSERT_EQ(r.status, 0) << r.err;
        r = tool({"dump", (in / "t").string(), "--schema", (in / "in.schema").string()}, in.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.dump);
    }
}

TEST(TbltoolBadInput, TableWriterRefusesAFilePastItsPositionLimitAndLeavesNothing) {
    testing_support::ScratchDir in;
    schema::Schema schema;
    ASSERT_EQ(schema::parse_schema("field A text\nindex a 1 A\n", schema), "");
    BuildOptions options;
    options.max_data_size = 40;  // stands for the 2 GiB limit of signed 32-bit positions
    write_text(in / "in.csv", "A\nfirst\nsecond\nthird is too far\n");
    const std::string m = tablebuild::build_from_csv((in / "t").string(), (in / "in.csv").string(), schema, options);
    EXPECT_NE(m.find("in.csv:4: the data file would pass 40 bytes"), std::string::npos) << m;
    EXPECT_EQ(files_in(in.path()), (std::set<std::string>{"in.csv"}));
}

TEST(TbltoolBadInput, UsageErrorsGiveStatusTwo) {
    testing_support::ScratchDir io;
    // In turn: no command at all, a build without its schema, an unknown command, and an option
    // value that is not a number.
    for (const char* args :
         {"", "build", "build t --csv x.csv", "frobnicate", "build t --csv a --schema b --page-size x"}) {
        SCOPED_TRACE(args);
        const RunResult r = tool(and_words({}, args), io.path());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind("tbltool: ", 0), 0u) << r.err;
    }
}

TEST(TbltoolBadInput, OptionValuesOutOfRangeAreUsageErrors) {
    testing_support::ScratchDir io;
    struct Case {
        const char* args;
        const char* message;
    };
    // 513 and 25 lie just outside the page size limits, and 0 and 101 just outside those for fill.
    // The test creates no files a and b, so the range message has to come before any complaint
    // about the inputs.
    for (const Case& c : {Case{"--page-size 1000", "tbltool: page size 1000 is out of range (26 to 512)"},
                          Case{"--page-size 513", "tbltool: page size 513 is out of range (26 to 512)"},
                          Case{"--page-size 25", "tbltool: page size 25 is out of range (26 to 512)"},
                          Case{"--fill 0", "tbltool: fill 0% is out of range (1 to 100)"},
                          Case{"--fill 101", "tbltool: fill 101% is out of range (1 to 100)"}}) {
        SCOPED_TRACE(c.args);
        const RunResult r = tool(and_words({"build", "t", "--csv", "a", "--schema", "b"}, c.args), io.path());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
    }
    // A NAME that reads as an option gets a hint how to write it.
    const RunResult r = tool({"build", "-x", "--csv", "a", "--schema", "b"}, io.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("./NAME"), std::string::npos) << r.err;
}

TEST(TbltoolBadInput, BadTableNamesAreRefused) {
    // The first two break the DOS limits of eight characters for a name and three for an
    // extension, "dir/" has no name after the directory, and the others hold a second dot or a
    // character that is refused.
    for (const char* name : {"longername", "item.text", "a.b.c", "dir/", "x\\y", "a b", "a*b", "x?y", "p|q", "t\tx",
                             "a+b", "a;b", "a=b", "[ab]", "a<b", "a\"b"}) {
        SCOPED_TRACE(name);
        schema::TablePaths paths;
        EXPECT_NE(schema::table_paths(name, paths), "");
    }
    schema::TablePaths paths;
    EXPECT_EQ(schema::table_paths("a b", paths), "table name \"a b\" holds a space, which a DOS file name cannot hold");
    // Characters a DOS name may hold are taken as they are.
    ASSERT_EQ(schema::table_paths("-x_1$~!", paths), "");
    EXPECT_EQ(paths.data_path, "-X_1$~!.DB");
    // The directory part keeps its case and only the last part is put in upper case. A .db ending
    // is taken as the table's own extension, so the index path gets .IDX in its place and not
    // behind it.
    ASSERT_EQ(schema::table_paths("demo/sub/Item.db", paths), "");
    EXPECT_EQ(paths.data_path, "demo/sub/ITEM.DB");
    EXPECT_EQ(paths.index_path, "demo/sub/ITEM.IDX");
}

TEST(TbltoolBadInput, AMissingDirectoryIsNamedAsItIs) {
    testing_support::ScratchDir in;
    // An ordinary file, used below as if it were a directory.
    write_text(in / "f", "");
    schema::Schema schema;
    ASSERT_EQ(schema::parse_schema("field A text\n", schema), "");
    struct Case {
        std::string name;
        std::string message;
    };
    const std::string top = in.path().string();
    // The first part of the path that is missing is the one to be named. Shortening x/../y to y
    // beforehand would hide the missing x, because the directory above it exists.
    for (const Case& c : {Case{top + "/x/../y", "directory \"" + top + "/x\" does not exist"},
                          Case{top + "/x/y/z", "directory \"" + top + "/x\" does not exist"},
                          Case{top + "/f/z", "\"" + top + "/f\" is not a directory"}}) {
        SCOPED_TRACE(c.name);
        tablebuild::TableWriter writer;
        EXPECT_EQ(writer.open(c.name, schema, {}), c.message);
    }
}

TEST(TbltoolBadInput, AnEndlessLineIsRefusedAtItsLimit) {
    testing_support::ScratchDir in;
    testing_support::ScratchDir io;
    write_text(in / "in.schema", "field A text\n");
    const RunResult r =
        tool({"build", (in / "t").string(), "--csv", "/dev/zero", "--schema", (in / "in.schema").string()}, io.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tbltool: /dev/zero:1: the header is longer than 1048576 bytes\n");
    EXPECT_EQ(files_in(in.path()), (std::set<std::string>{"in.schema"}));
}

TEST_F(TbltoolBuild, AnExistingTableIsReplacedOnlyWithForce) {
    write_mix_inputs();
    // The name is in lower case while the build writes MIX.DB. The check for an existing table has
    // to find it all the same, and the message must give the name as it is on disk.
    write_text(dir / "mix.db", "old data");  // the same table to the path rule
    write_text(dir / "MIX.IDX", "old index");
    const std::vector<std::string> args = {"build",  (dir / "mix").string(),   "--csv", (dir / "mix.csv").string(),
                                           "--schema", (dir / "mix.schema").string()};
    RunResult r = tool(args, io.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("mix.db already exists (use --force"), std::string::npos) << r.err;
    EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"mix.db", "MIX.IDX", "mix.csv", "mix.schema"}));
    // A refused build must leave the old files with their content, not just their names.
    EXPECT_EQ(dir.read("mix.db"), (Bytes{'o', 'l', 'd', ' ', 'd', 'a', 't', 'a'}));

    r = tool(and_words(args, "--force"), io.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("MIX.DB: 12 records"), std::string::npos) << r.out;
    // The old mix.db has to be gone. On a file system that tells case apart it could otherwise
    // remain next to MIX.DB, and the table would have two data files.
    EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"MIX.DB", "MIX.IDX", "mix.csv", "mix.schema"}));
    EXPECT_TRUE(read_data(dir.read("MIX.DB")).well_formed);
    // The old index file held only a few bytes, so this size shows that a real index took its
    // place.
    EXPECT_GT(dir.read("MIX.IDX").size(), 512u);
}

}  // namespace
