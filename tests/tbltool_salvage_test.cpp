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

// The offsets in the first column of a --lost CSV file (after its header row).
std::vector<std::uint32_t> lost_offsets(const std::string& csv) {
    std::vector<std::uint32_t> out;
    const std::vector<std::string> rows = lines_of(csv);
    for (std::size_t i = 1; i < rows.size(); ++i) {
        if (!rows[i].empty()) out.push_back(static_cast<std::uint32_t>(std::stoul(rows[i])));
    }
    return out;
}

// Damage that leaves a record's length word alone, or copies records, or hits the header: the
// salvage writes no record the table did not hold, none twice, and every record of the table it
// does not write is named in the --lost file (with the values its keys hold) and on stderr.
TEST_F(TbltoolSalvage, NeverInventsNeverRepeatsAndNamesEveryRecordItLoses) {
    struct Case {
        std::string what;
        std::function<void(Bytes&)> damage;
        std::vector<std::string> err;  // parts of stderr
        std::size_t at_least = 0;      // records written at least
        bool break_index = false;      // the index file is damaged too
    };
    std::vector<Case> cases;
    // Three zero bytes at every place inside a record's body: never a record made of its tail.
    for (std::uint32_t at = records[20].start + 2; at + 3 <= records[21].start; ++at) {
        cases.push_back({"three zero bytes at offset " + std::to_string(at),
                         [at](Bytes& b) { std::fill(b.begin() + at, b.begin() + at + 3, 0); },
                         {},
                         149});
    }
    // A block copied over the next: the copies are records no key names, whose keys the index
    // holds for other records; so with a damaged index too.
    for (const bool index_damaged : {false, true}) {
        for (std::uint32_t from : {records[5].start + 11, records[40].start, records[100].start + 3}) {
            Case c{"a block of 512 bytes at offset " + std::to_string(from) + " copied over the next" +
                       (index_damaged ? ", the index damaged" : ""),
                   [from](Bytes& b) { std::copy(b.begin() + from, b.begin() + from + 512, b.begin() + from + 512); },
                   {": a copy of the record at offset "},
                   130};
            c.break_index = index_damaged;
            cases.push_back(c);
        }
    }
    const std::uint32_t first = records[0].start;
    cases.push_back({"a name block of length 0", [](Bytes& b) { b[0] = b[1] = 0; },
                     {"PARTS.DB: offset 0: the header's field-name block is empty (length 0): the field count (8) "
                      "comes from the schema, the names from the schema; the records begin at offset " +
                      std::to_string(first)},
                     150});
    cases.push_back({"a field count of -1", [](Bytes& b) { b[2] = b[3] = 0xFF; }, {"the field count (8)"}, 150});
    cases.push_back({"a name block past the end of the file", [](Bytes& b) { b[0] = 0xFF, b[1] = 0x7F; },
                     {"the records begin at offset " + std::to_string(first)}, 150});
    cases.push_back({"a header zeroed whole", [first](Bytes& b) { std::fill(b.begin(), b.begin() + first, 0); },
                     {"the records begin at offset " + std::to_string(first)}, 150});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = data;
        c.damage(b);
        write_bytes(dir / "PARTS.DB", b);
        write_bytes(dir / "PARTS.IDX", index);
        if (c.break_index) {
            // A page no walk reaches: the keys all read, but the file is not sound.
            Bytes x = index;
            x.insert(x.end(), get16(x, 0), 0);
            write_bytes(dir / "PARTS.IDX", x);
        }
        fs::remove(dir / "lost.csv");
        const RunResult r = salvage({"--lost", "lost.csv"});
        ASSERT_TRUE(r.exited) << r;
        EXPECT_EQ(r.status, 1) << r;
        for (const std::string& part : c.err) EXPECT_NE(r.err.find(part), std::string::npos) << part << "\n" << r.err;
        // In stored order, each a record of the table, none twice.
        const std::vector<std::string> got = lines_of(r.out);
        EXPECT_GE(got.size(), c.at_least) << r.err;
        std::vector<std::uint32_t> missing;
        std::size_t next = 0;
        for (const Record& record : records) {
            if (next < got.size() && got[next] == record.line) {
                ++next;
            } else {
                missing.push_back(record.start);
            }
        }
        EXPECT_EQ(next, got.size()) << "a record the table does not hold, or one out of order or twice: "
                                    << (next < got.size() ? got[next] : "") << "\n" << r.err;
        // Every record lost is named, by its offset and the values of its keys.
        const std::string lost = read_text(dir / "lost.csv");
        EXPECT_EQ(lost_offsets(lost), missing) << lost << r.err;
        EXPECT_EQ(lost.rfind("offset,", 0), 0u) << lost;
        for (std::uint32_t m : missing) {
            EXPECT_NE(r.err.find("offset " + std::to_string(m) + ": a record the index names is lost; its keys hold "),
                      std::string::npos)
                << r.err;
        }
    }
}

TEST_F(TbltoolSalvage, TheLostFileHoldsTheValuesOfTheKeys) {
    // Record 8's body zeroed: lost, and its keys still say what it was.
    const std::size_t lost = 8;
    Bytes b = data;
    std::fill(b.begin() + records[lost].start + 2, b.begin() + records[lost].end, 0);
    write_bytes(dir / "PARTS.DB", b);
    const RunResult r = salvage({"--lost", "lost.csv"});
    EXPECT_EQ(r.status, 1) << r;
    const std::vector<std::string> rows = lines_of(read_text(dir / "lost.csv"));
    ASSERT_EQ(rows.size(), 2u) << r.err;
    // The key fields of the catalogue, the data file's order; text as the keys hold it, upper-cased.
    EXPECT_EQ(rows[0], "offset,NAME,QTY,ID,AMOUNT\r");
    const std::vector<report_fixture::Row> sound = parts_rows(150);
    std::string name = sound[lost][1];
    for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string prefix =
        std::to_string(records[lost].start) + "," + name + "," + sound[lost][3] + "," + sound[lost][4] + ",";
    ASSERT_EQ(rows[1].substr(0, prefix.size()), prefix) << rows[1];
    EXPECT_EQ(std::stod(rows[1].substr(prefix.size())), std::stod(sound[lost][6])) << rows[1];
    EXPECT_NE(r.err.find("its keys hold NAME " + name + ", QTY " + sound[lost][3] + ", ID " + sound[lost][4]),
              std::string::npos)
        << r.err;
    // Without --salvage, --lost is refused; with a sound table the file holds only its header.
    EXPECT_EQ(tool({"dump", "parts", "--lost", "x.csv"}, dir.path()).status, 2);
    write_bytes(dir / "PARTS.DB", data);
    EXPECT_EQ(salvage({"--lost", "lost.csv"}).status, 0);
    EXPECT_EQ(read_text(dir / "lost.csv"), "offset,NAME,QTY,ID,AMOUNT\r\n");
}

// A header zeroed whole and no schema given: the field count comes from the records the keys
// name, the names of the key fields from the catalogue (by the keys of the records), and the
// salvage with the schema it works out writes every record.
TEST_F(TbltoolSalvage, ADamagedHeaderWithoutASchemaIsWorkedOutFromTheKeysAndRecords) {
    Bytes b = data;
    std::fill(b.begin(), b.begin() + records[0].start, 0);
    write_bytes(dir / "PARTS.DB", b);
    const RunResult r = tool({"dump", "parts", "--salvage", "--schema", "auto", "--schema-out", "out.schema",
                              "--format", "jsonl"},
                             dir.path());
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_NE(r.err.find("the field count (8) comes from the records the index names, the names from the "
                         "catalogue for the 4 fields its indexes key on"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(lines_of(r.out).size(), 150u) << r.err;
    const std::string schema = read_text(dir / "out.schema");
    for (const char* line : {"field FIELD1 text\n", "field NAME text\n", "field QTY short\n", "field ID long\n",
                             "field AMOUNT double\n", "index by_name 1 NAME\n"}) {
        EXPECT_NE(schema.find(line), std::string::npos) << line << schema;
    }
}

}  // namespace
