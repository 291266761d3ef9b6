// Tests of `tbltool schema` and `--schema auto`: tables built from a known schema, then read as a
// user without one reads them. The schema worked out must be the one they were built from (each
// field's type, the indexes with their names, tags and key fields), with a comment line where the
// call was close; where the values alone mislead, the keys must set the type right. The printed
// schema must read back as a schema file and build the same table again; dump, check and reindex
// take --schema auto; a dump with a schema that does not fit says so once and ends with status 1.
#include <gtest/gtest.h>

#include <functional>

#include "schema/schema.h"
#include "tbltool_support.h"

namespace {

using namespace tbltool_support;
using report_fixture::read_text;
using report_fixture::Row;
using report_fixture::write_text;

// The schema lines of a schema text, comments and blank lines dropped.
std::string schema_lines(const std::string& text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t e = text.find('\n', at);
        if (e == std::string::npos) e = text.size();
        const std::string line = text.substr(at, e - at);
        if (!line.empty() && line[0] != '#') out += line + "\n";
        at = e + 1;
    }
    return out;
}

std::vector<std::string> comment_lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t e = text.find('\n', at);
        if (e == std::string::npos) e = text.size();
        if (text[at] == '#') out.push_back(text.substr(at, e - at));
        at = e + 1;
    }
    return out;
}

bool has_comment(const std::string& text, const std::string& part) {
    for (const std::string& c : comment_lines(text)) {
        if (c.find(part) != std::string::npos) return true;
    }
    return false;
}

struct InferCase {
    const char* what;
    std::string schema;  // built from
    Row header;
    std::vector<Row> rows;
    std::string expected;               // the schema lines `tbltool schema` must print
    std::vector<std::string> comments;  // parts of comment lines it must print
};

std::vector<Row> numbered(int n, const std::function<Row(int)>& row) {
    std::vector<Row> out;
    for (int i = 0; i < n; ++i) out.push_back(row(i));
    return out;
}

std::vector<InferCase> infer_cases() {
    std::vector<InferCase> cases;
    {
        InferCase c{"every type, five indexes",
                    kPartsSchema,
                    kPartsHeader,
                    parts_rows(120),
                    "field ROW text\nfield NAME text\nfield CODE char\nfield QTY short\nfield ID long\n"
                    "field RATE float\nfield AMOUNT double\nfield NOTE text\n"
                    "index by_amount -2 AMOUNT\nindex by_id 4 ID\nindex by_name 1 NAME\nindex by_qty 2 QTY,NAME\n"
                    "index stored 0\n",
                    {}};
        cases.push_back(c);
    }
    cases.push_back({"prices as floats, not a key",
                     "field ITEM text\nfield PRICE float\nindex by_item 1 ITEM\n",
                     {"ITEM", "PRICE"},
                     numbered(30,
                              [](int i) {
                                  return Row{"item" + std::to_string(i), std::to_string(0.25 * (i + 1))};
                              }),
                     "field ITEM text\nfield PRICE float\nindex by_item 1 ITEM\n",
                     {}});
    cases.push_back(
        {"a long that is 0 in every record",
         "field NAME text\nfield COUNT long\n",
         {"NAME", "COUNT"},
         numbered(5,
                  [](int i) {
                      return Row{"n" + std::to_string(i), "0"};
                  }),
         "field NAME text\nfield COUNT long\n",
         {"COUNT: every value is 0, which reads as a long and as a float: taken as a long", "there is no index file"}});
    cases.push_back(
        {"four-letter codes are text",
         "field CODE text\nfield QTY short\nindex by_code 1 CODE\n",
         {"CODE", "QTY"},
         numbered(20,
                  [](int i) {
                      return Row{std::string{"ABCDEFGHIJ"[i % 10], 'X', "PQRST"[i % 5], 'Z'}, std::to_string(i)};
                  }),
         "field CODE text\nfield QTY short\nindex by_code 1 CODE\n",
         {"CODE: every value is 4 bytes and reads as text", "the keys of index \"by_code\" agree"}});
    // Longs and shorts whose bytes are all letters read as text by their values; their keys are
    // digits, not upper-cased text, and tell the truth.
    cases.push_back(
        {"longs and shorts that read as letters, set right by the keys",
         "field ID long\nfield PART short\nfield NAME text\nindex by_id 1 ID\nindex by_part 2 PART,NAME\n",
         {"ID", "PART", "NAME"},
         numbered(12,
                  [](int i) {
                      const std::uint32_t id = 0x41424344u + static_cast<std::uint32_t>(i) * 0x01010101u;
                      const int part = 0x4142 + i * 0x0101;
                      return Row{std::to_string(id), std::to_string(part), "name" + std::to_string(i)};
                  }),
         "field ID long\nfield PART short\nfield NAME text\nindex by_id 1 ID\nindex by_part 2 PART,NAME\n",
         {"ID: the keys of index \"by_id\" show a long", "PART: the keys of index \"by_part\" show a short"}});
    cases.push_back({"names a schema file must quote",
                     "field \"UNIT PRICE\" double\nfield \"A,B\" text\nfield \"say \"\"hi\"\"\" char\n"
                     "index \"by price\" 3 \"UNIT PRICE\"\n",
                     {"UNIT PRICE", "A,B", "say \"hi\""},
                     numbered(10,
                              [](int i) {
                                  return Row{std::to_string(i * 1.5), "x", std::to_string(i - 5)};
                              }),
                     "field \"UNIT PRICE\" double\nfield \"A,B\" text\nfield \"say \"\"hi\"\"\" char\n"
                     "index \"by price\" 3 \"UNIT PRICE\"\n",
                     {}});
    // What the values of real columns hold, each read as its type without a guess.
    cases.push_back({"prices of 7 significant digits are floats",
                     "field P float\n",
                     {"P"},
                     {{"12345.67"}, {"23456.78"}, {"34567.89"}, {"45678.91"}, {"4567.12"}},
                     "field P float\n",
                     {}});
    cases.push_back({"Unix times of 2005 to 2012 are longs",
                     "field T long\nfield N text\n",
                     {"T", "N"},
                     numbered(12,
                              [](int i) {
                                  return Row{std::to_string(1104537600 + i * 21178973 + (i * 7919) % 86400), "x"};
                              }),
                     "field T long\nfield N text\n",
                     {}});
    cases.push_back({"codes like AAN8 are text, keyed or not",
                     "field CODE text\nfield ALSO text\nindex by_code 3 CODE\n",
                     {"CODE", "ALSO"},
                     {{"AAN8", "AER7"}, {"AER7", "ACB6"}, {"ACB6", "AAN8"}, {"BQX1", "ZZT9"}},
                     "field CODE text\nfield ALSO text\nindex by_code 3 CODE\n",
                     {}});
    cases.push_back({"longs whose bytes read as floats that are not numbers are longs",
                     "field D long\n",
                     {"D"},
                     numbered(6,
                              [](int i) {
                                  return Row{std::to_string(-1 - i * 37)};
                              }),
                     "field D long\n",
                     {}});
    cases.push_back({"an index in stored order keeps its field list",
                     "field A text\nfield B short\nindex stored 0 B,A\nindex by_a 1 A\n",
                     {"A", "B"},
                     numbered(5,
                              [](int i) {
                                  return Row{"a" + std::to_string(i), std::to_string(i)};
                              }),
                     "field A text\nfield B short\nindex by_a 1 A\nindex stored 0 B,A\n",
                     {}});
    cases.push_back({"no records",
                     "field A long\nfield B double\nindex by_a 1 A\n",
                     {"A", "B"},
                     {},
                     "field A text\nfield B text\nindex by_a 1 A\n",
                     {"A: no record holds this field: taken as text"}});
    return cases;
}

TEST(TbltoolSchema, WorksOutTheSchemaTablesWereBuiltFrom) {
    for (const InferCase& c : infer_cases()) {
        SCOPED_TRACE(c.what);
        testing_support::ScratchDir dir;
        report_fixture::build_table(dir.path(), "t", c.schema, c.rows);
        if (std::string(c.what).find("a long that is 0") != std::string::npos) fs::remove(dir / "T.IDX");
        const RunResult r = tool({"schema", "t"}, dir.path());
        ASSERT_TRUE(r.exited && r.status == 0) << r;
        EXPECT_EQ(schema_lines(r.out), c.expected) << r.out;
        for (const std::string& part : c.comments) EXPECT_TRUE(has_comment(r.out, part)) << part << "\n" << r.out;
        if (c.comments.empty()) {
            EXPECT_FALSE(has_comment(r.out, "a guess")) << r.out;
        }
        // What it prints reads back as the same schema.
        schema::Schema printed;
        schema::Schema expected;
        ASSERT_EQ(schema::parse_schema(r.out, printed), "");
        ASSERT_EQ(schema::parse_schema(c.expected, expected), "");
        ASSERT_EQ(printed.fields.size(), expected.fields.size());
        for (std::size_t i = 0; i < printed.fields.size(); ++i) {
            EXPECT_EQ(printed.fields[i].name, expected.fields[i].name);
            EXPECT_EQ(printed.fields[i].type, expected.fields[i].type);
        }
    }
}

// A damaged table still gives its schema: from the records that can be read, and from the
// catalogue entries on the leaf chain when the tree cannot be walked from its root.
TEST(TbltoolSchema, ADamagedTableStillGivesItsSchema) {
    const std::string expected =
        "field ROW text\nfield NAME text\nfield CODE char\nfield QTY short\nfield ID long\n"
        "field RATE float\nfield AMOUNT double\nfield NOTE text\n"
        "index by_amount -2 AMOUNT\nindex by_id 4 ID\nindex by_name 1 NAME\nindex by_qty 2 QTY,NAME\n"
        "index stored 0\n";
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> damage;
        std::string comment;
    };
    const std::vector<Case> cases = {
        {"a wrong length word early in the data file",
         [](const fs::path& d) {
             const Bytes data = read_bytes(d / "PARTS.DB");
             report_fixture::set_length_word(d / "PARTS.DB", report_fixture::record_positions(data)[2], 30000);
         },
         "the types come from the records that could be read"},
        {"a zeroed stretch of the data file",
         [](const fs::path& d) {
             Bytes data = read_bytes(d / "PARTS.DB");
             std::fill(data.begin() + 200, data.begin() + 2000, 0);
             write_bytes(d / "PARTS.DB", data);
         },
         "the types come from the records that could be read"},
        {"a root that names no page", [](const fs::path& d) { report_fixture::point_root_past_end(d / "PARTS.IDX"); },
         "the indexes are those of the catalogue entries on its chain of leaves"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::ScratchDir dir;
        build_parts(dir.path(), 150);
        c.damage(dir.path());
        const RunResult r = tool({"schema", "parts"}, dir.path());
        ASSERT_EQ(r.status, 0) << r;
        EXPECT_EQ(schema_lines(r.out), expected) << r.out;
        EXPECT_TRUE(has_comment(r.out, c.comment)) << r.out;
    }
}

// The README's sample tables, as a user who found them without their schema files meets them.
TEST(TbltoolSchema, SampleTablesRoundTripThroughTheSchemaWorkedOut) {
    for (const char* name : {"item", "account"}) {
        SCOPED_TRACE(name);
        testing_support::ScratchDir dir;
        const std::string source = std::string(DOSDB_SOURCE_DIR) + "/examples/" + name;
        RunResult r = tool({"build", name, "--csv", source + ".csv", "--schema", source + ".schema"}, dir.path());
        ASSERT_EQ(r.status, 0) << r;
        schema::Schema original;
        ASSERT_EQ(schema::read_schema_file(source + ".schema", original), "");

        r = tool({"schema", name}, dir.path());
        ASSERT_EQ(r.status, 0) << r;
        schema::Schema inferred;
        ASSERT_EQ(schema::parse_schema(r.out, inferred), "") << r.out;
        ASSERT_EQ(inferred.fields.size(), original.fields.size());
        for (std::size_t i = 0; i < inferred.fields.size(); ++i) {
            EXPECT_EQ(inferred.fields[i].type, original.fields[i].type) << inferred.fields[i].name;
        }
        EXPECT_EQ(inferred.indexes.size(), original.indexes.size());

        // A CSV dump and the schema written beside it build the same data file again.
        r = tool({"dump", name, "--output", "out.csv", "--schema-out", "out.schema"}, dir.path());
        ASSERT_EQ(r.status, 0) << r;
        EXPECT_EQ(read_text(dir / "out.schema"), schema_lines(read_text(dir / "out.schema")));
        r = tool({"build", "again", "--csv", "out.csv", "--schema", "out.schema"}, dir.path());
        ASSERT_EQ(r.status, 0) << r;
        const std::string upper = name == std::string("item") ? "ITEM" : "ACCOUNT";
        EXPECT_EQ(read_bytes(dir / (upper + ".DB")), read_bytes(dir / "AGAIN.DB"));
        // A dump with --schema auto is the dump with the table's own schema file.
        const RunResult own = tool({"dump", name, "--schema", source + ".schema"}, dir.path());
        const RunResult automatic = tool({"dump", name, "--schema", "auto"}, dir.path());
        ASSERT_EQ(own.status, 0) << own;
        ASSERT_EQ(automatic.status, 0) << automatic;
        EXPECT_EQ(automatic.out, own.out);
    }
}

// Text fields with bytes above 0x7F: schema and stat say which DOS code page they most likely are
// in, from box-drawing lines and from the letters in words that only one of 437 and 850 has.
TEST(TbltoolSchema, SaysWhichCodePageTheTextIsIn) {
    struct Case {
        const char* what;
        std::vector<Row> rows;
        std::string says;  // "" for nothing said
    };
    const std::vector<Case> cases = {
        // Double lines are in both; the corners of single and double lines only in 437.
        {"box-drawing lines", {{"\xD5\xCD\xCD\xB8"}, {"\xB3 ok \xB3"}, {"\xD4\xCD\xCD\xBE"}},
         "most likely DOS code page 437 (box-drawing lines): --encoding 437"},
        {"double lines", {{"\xC9\xCD\xCD\xBB"}, {"\xBA ok \xBA"}, {"\xC8\xCD\xCD\xBC"}},
         "DOS code page 437 or 850"},
        {"capitals of 850 in words", {{"\xB5NGEL"}, {"JOS\xD4"}, {"plain"}},
         "most likely DOS code page 850 (accented capitals in words"},
        {"letters both have", {{"M\x81ller"}, {"caf\x82"}, {"plain"}},
         "DOS code page 437 or 850 (the letters they hold are the same in both): --encoding 437 or 850"},
        {"UTF-8", {{"M\xC3\xBCller"}, {"plain"}}, ""},
        {"ASCII", {{"Muller"}, {"plain"}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::ScratchDir dir;
        report_fixture::build_table(dir.path(), "t", "field NAME text\n", c.rows);
        const RunResult schema = tool({"schema", "t"}, dir.path());
        const RunResult stat = tool({"stat", "t"}, dir.path());
        ASSERT_EQ(schema.status, 0) << schema;
        if (c.says.empty()) {
            EXPECT_FALSE(has_comment(schema.out, "0x7F")) << schema.out;
            EXPECT_EQ(stat.out.find("0x7F"), std::string::npos) << stat.out;
            continue;
        }
        EXPECT_TRUE(has_comment(schema.out, "text fields hold bytes above 0x7F")) << schema.out;
        EXPECT_TRUE(has_comment(schema.out, c.says)) << schema.out;
        EXPECT_NE(stat.out.find("text           text fields hold bytes above 0x7F"), std::string::npos) << stat.out;
        EXPECT_NE(stat.out.find(c.says), std::string::npos) << stat.out;
    }
}

class TbltoolSchemaAuto : public ::testing::Test {
protected:
    void SetUp() override {
        build_parts(dir.path(), 200);
        write_text(dir / "parts.schema", kPartsSchema);
        // PRICE as long and QTY as char: widths that fit no value.
        std::string wrong = kPartsSchema;
        wrong.replace(wrong.find("QTY short"), 9, "QTY char");
        wrong.replace(wrong.find("AMOUNT double"), 13, "AMOUNT long");
        write_text(dir / "wrong.schema", wrong);
    }
    testing_support::ScratchDir dir;
};

TEST_F(TbltoolSchemaAuto, EverySubcommandThatTakesASchemaTakesAuto) {
    const RunResult own = tool({"dump", "parts", "--schema", "parts.schema", "--format", "jsonl"}, dir.path());
    ASSERT_EQ(own.status, 0) << own;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // part of stdout
        std::string err;  // part of stderr
    };
    const std::vector<Case> cases = {
        {{"dump", "parts", "--schema", "auto", "--format", "jsonl"}, 0, own.out, ""},
        {{"check", "parts", "--schema", "auto"}, 0, "parts: sound: 200 records", ""},
        {{"reindex", "parts", "--schema", "auto"}, 0, "PARTS.IDX: 5 indexes, 800 keys for 200 records", ""},
        {{"check", "parts", "--schema", "auto"}, 0, "parts: sound: 200 records", ""},
        {{"dump", "parts", "--schema", "wrong.schema"},
         1,
         "",
         "tbltool: the schema does not fit the data: field QTY (char): 200 values do not decode as a char; field "
         "AMOUNT (long): 200 values do not decode as a long"},
        {{"dump", "nosuch", "--schema", "auto"}, 1, "", "--schema auto: NOSUCH.DB: cannot open"},
        {{"schema", "nosuch"}, 1, "", "NOSUCH.DB: cannot open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const RunResult r = tool(c.args, dir.path());
        ASSERT_TRUE(r.exited) << r;
        EXPECT_EQ(r.status, c.status) << r;
        if (c.args[0] == "dump" && c.status == 0) {
            EXPECT_EQ(r.out, c.out);
        } else {
            EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        }
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // The misfit is said once, not per record.
    const RunResult r = tool({"dump", "parts", "--schema", "wrong.schema"}, dir.path());
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST_F(TbltoolSchemaAuto, ReindexRefusesAutoWithoutAnIndexToLearnFrom) {
    fs::remove(dir / "PARTS.IDX");
    const RunResult r = tool({"reindex", "parts", "--schema", "auto"}, dir.path());
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_NE(r.err.find("--schema auto found no index"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "PARTS.IDX"));
}

}  // namespace
