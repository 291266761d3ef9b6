// Tests of `tbltool dump --salvage` against damaged copies of a table whose right answer is known:
// the records of the sound table (its JSON Lines dump, one line a record, in stored order) less
// those that the damage touched. A bad length word, a zeroed block, a body that lost a NUL, a
// truncated file, a damaged or missing index, and damage of both files at once. Each run must
// write exactly the records expected, in stored order, none twice, say on stderr what it wrote and
// where the damage is, and end with status 1 (0 for a sound table).
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "tbltool_support.h"

namespace {

using namespace tbltool_support;
using report_fixture::read_text;
using report_fixture::write_text;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t e = text.find('\n', at);
        if (e == std::string::npos) e = text.size();
        out.push_back(text.substr(at, e - at));
        at = e + 1;
    }
    return out;
}

// A record of the sound table: where it lies and its line of the sound dump.
struct Record {
    std::uint32_t start;
    std::uint32_t end;
    std::string line;
};

struct Damage {
    std::uint64_t from = 0;  // bytes of the data file the damage touches: records overlapping are lost
    std::uint64_t to = 0;
    std::set<std::size_t> kept_anyway;  // records inside it that the salvage still gives back
};

class TbltoolSalvage : public ::testing::Test {
public:
    void SetUp() override {
        build_parts(dir.path(), 150);
        write_text(dir / "parts.schema", kPartsSchema);
        const RunResult sound = salvage();
        ASSERT_EQ(sound.status, 0) << sound;
        data = read_bytes(dir / "PARTS.DB");
        index = read_bytes(dir / "PARTS.IDX");
        const std::vector<std::string> lines = lines_of(sound.out);
        const std::vector<std::uint32_t> positions = report_fixture::record_positions(data);
        ASSERT_EQ(lines.size(), positions.size());
        for (std::size_t i = 0; i < positions.size(); ++i) {
            const std::uint32_t end =
                i + 1 < positions.size() ? positions[i + 1] : static_cast<std::uint32_t>(data.size());
            records.push_back({positions[i], end, lines[i]});
        }
    }
    RunResult salvage(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"dump", "parts", "--salvage", "--schema", "parts.schema", "--format", "jsonl"};
        args.insert(args.end(), extra.begin(), extra.end());
        return tool(args, dir.path());
    }
    // The lines of the records that `damage` leaves whole.
    std::vector<std::string> expected(const Damage& damage) const {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < records.size(); ++i) {
            const Record& r = records[i];
            const bool touched = r.start < damage.to && damage.from < r.end;
            if (!touched || damage.kept_anyway.count(i) != 0) out.push_back(r.line);
        }
        return out;
    }
    testing_support::ScratchDir dir;
    Bytes data;
    Bytes index;
    std::vector<Record> records;
};

TEST_F(TbltoolSalvage, EveryReadableRecordOfADamagedCopyOnceAndInStoredOrder) {
    struct Case {
        const char* what;
        // Damages the copy in `dir` (data and index bytes given as built); gives what it touched.
        std::function<Damage(TbltoolSalvage&)> damage;
        std::vector<std::string> err;  // parts of stderr
    };
    auto put_data = [](TbltoolSalvage& t, const Bytes& b) { write_bytes(t.dir / "PARTS.DB", b); };
    auto length_word = [](std::uint32_t at, std::int16_t value) {
        return [at, value](TbltoolSalvage& t) {
            const Record& r = t.records[at];
            report_fixture::set_length_word(t.dir / "PARTS.DB", r.start, value);
            return Damage{r.start, r.start + 2, {at}};  // only the word: the record is read all the same
        };
    };
    const std::vector<Case> cases = {
        {"a length word past the end of the file",
         length_word(1, 30000),
         {"offset", "a wrong length word (the record's length word says 30000 bytes, but only",
          "salvage: 150 records written, 149 of them from the scan past damage; 1 damaged stretch"}},
        {"a length word that is too short",
         length_word(40, 3),
         {"a wrong length word", "salvage: 150 records written, 110 of them from the scan past damage"}},
        {"a length word of 0", length_word(75, 0), {"the length word is 0", "150 records written"}},
        {"the last record's length word", length_word(149, 200), {"a wrong length word", "150 records written"}},
        {"a zeroed block of 512 bytes",
         [&](TbltoolSalvage& t) {
             Bytes b = t.data;
             const std::uint64_t from = t.records[20].start + 7;
             std::fill(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + 512), 0);
             put_data(t, b);
             return Damage{from, from + 512, {}};
         },
         {"damaged, no record read there", "1 damaged stretch"}},
        {"a body that lost a NUL",
         [&](TbltoolSalvage& t) {
             Bytes b = t.data;
             const Record& r = t.records[60];
             const auto nul = std::find(b.begin() + r.start + 2, b.begin() + r.end, 0);
             *nul = 'X';
             put_data(t, b);
             return Damage{r.start, r.end, {}};
         },
         {"which do not hold its 8 fields", "149 records written"}},
        {"a file cut short inside a record",
         [&](TbltoolSalvage& t) {
             const Record& r = t.records[120];
             Bytes b(t.data.begin(), t.data.begin() + r.start + 9);
             put_data(t, b);
             return Damage{r.start, t.data.size(), {}};
         },
         {"but only 7 are left in the file", "120 records written, 0 of them from the scan past damage"}},
        {"a damaged index over a sound data file",
         [&](TbltoolSalvage& t) {
             report_fixture::point_root_past_end(t.dir / "PARTS.IDX");
             return Damage{};
         },
         {"PARTS.IDX: the index file is damaged",
          "150 records written, 0 of them from the scan past damage; the "
          "data file is sound"}},
        {"a live record's length word negated while its keys remain",
         [&](TbltoolSalvage& t) {
             const Record& r = t.records[33];
             report_fixture::set_length_word(t.dir / "PARTS.DB", r.start,
                                             static_cast<std::int16_t>(-static_cast<int>(r.end - r.start - 2)));
             return Damage{r.start, r.start + 2, {33}};
         },
         {"PARTS.DB: 1 record is marked deleted, but the index names it: written as live",
          "150 records written, 0 of them from the scan past damage; no damaged stretch"}},
        {"a data file cut at a record boundary",
         [&](TbltoolSalvage& t) {
             const Record& r = t.records[140];
             put_data(t, Bytes(t.data.begin(), t.data.begin() + r.start));
             return Damage{r.start, t.data.size(), {}};
         },
         {"PARTS.DB: 10 records that the index names lie past the end of the file", "140 records written"}},
        {"a sound tree that lacks the key of a record",
         [&](TbltoolSalvage& t) {
             IndexFile x = read_index(t.dir / "PARTS.IDX");
             const std::uint32_t p = x.leaf_of_tag(4, 3);
             store_i16(&x.b[x.base(p) + 12], static_cast<std::int16_t>(x.count(p) - 1));
             write_bytes(t.dir / "PARTS.IDX", x.b);
             return Damage{};
         },
         {"PARTS.IDX: index \"by_id\" has no key for 1 of the 150 records written"}},
        {"a length word that reads as a deleted record's, of a record a key names",
         length_word(10, -5),
         {"a wrong length word", "150 records written"}},
        {"no index file and a bad length word",
         [&](TbltoolSalvage& t) {
             fs::remove(t.dir / "PARTS.IDX");
             return length_word(10, 5)(t);
         },
         {"a wrong length word", "150 records written"}},
        {"both files damaged: an index whose keys name wrong places, and a zeroed block",
         [&](TbltoolSalvage& t) {
             IndexFile x = read_index(t.dir / "PARTS.IDX");
             const std::uint32_t leaf = x.leaves().front();
             for (int s = 0; s < x.count(leaf); ++s) put32(x.b, x.slot(leaf, s) + 4, t.records[5].start + 3);
             write_bytes(t.dir / "PARTS.IDX", x.b);
             Bytes b = t.data;
             const std::uint64_t from = t.records[90].start;
             std::fill(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + 300), 0);
             put_data(t, b);
             return Damage{from, from + 300, {}};
         },
         {"no record that could be read", "damaged, no record read there"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_bytes(dir / "PARTS.DB", data);
        write_bytes(dir / "PARTS.IDX", index);
        const Damage damage = c.damage(*this);
        const RunResult r = salvage();
        ASSERT_TRUE(r.exited) << r;
        EXPECT_EQ(r.status, 1) << r;
        const std::vector<std::string> got = lines_of(r.out);
        EXPECT_EQ(got, expected(damage)) << r.err;
        EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size()) << "a record written twice";
        for (const std::string& part : c.err) EXPECT_NE(r.err.find(part), std::string::npos) << part << "\n" << r.err;
    }
}

TEST_F(TbltoolSalvage, ASoundTableGivesThePlainDumpAndStatusZero) {
    const RunResult plain = tool({"dump", "parts", "--schema", "parts.schema", "--format", "jsonl"}, dir.path());
    const RunResult r = salvage();
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, plain.out);
    EXPECT_EQ(r.err,
              "tbltool: salvage: 150 records written, 0 of them from the scan past damage; the data file is "
              "sound\n");
}

TEST_F(TbltoolSalvage, CommandLines) {
    report_fixture::set_length_word(dir / "PARTS.DB", records[3].start, 9999);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"dump", "parts", "--salvage", "--index", "by_name"}, 2, "--salvage writes stored order only"},
        {{"dump", "parts", "--salvage"}, 1, "salvage: 150 records written"},
        {{"dump", "parts", "--salvage", "--schema", "auto", "--output", "out.csv", "--schema-out", "out.schema"},
         1,
         "salvage: 150 records written"},
        {{"dump", "parts", "--salvage", "--format", "sqlite", "--output", "out.db"}, 1, "salvage: 150 records written"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const RunResult r = tool(c.args, dir.path());
        EXPECT_EQ(r.status, c.status) << r;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // The salvaged CSV and the schema worked out beside it build the sound table again.
    const RunResult b = tool({"build", "again", "--csv", "out.csv", "--schema", "out.schema"}, dir.path());
    ASSERT_EQ(b.status, 0) << b;
    report_fixture::set_length_word(dir / "PARTS.DB", records[3].start,
                                    static_cast<std::int16_t>(records[3].end - records[3].start - 2));
    EXPECT_EQ(read_bytes(dir / "AGAIN.DB"), read_bytes(dir / "PARTS.DB"));
}

}  // namespace
