// Building from one's own CSV file: the schema its values suggest (tbltool schema --csv, build
// --schema auto for a table not built yet, --index), another delimiter (--delimiter, and the hint
// for a header of one column that holds one), every bad row found in one reading with its line,
// field and column, and empty numbers stored as the user says (--empty).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tablebuild/csv_import.h"
#include "tbltool_support.h"

namespace {

using namespace tbltool_support;
using report_fixture::write_text;

// Each test gets a scratch directory of its own, in which the tool runs and the input files are
// written. Within one test the directory is shared, so tables built by an earlier case are still
// there for the next one.
class TbltoolCsv : public ::testing::Test {
protected:
    RunResult run(const std::vector<std::string>& args) { return tool(args, dir.path()); }
    // The schema `tbltool schema --csv` prints for `csv`.
    RunResult schema_of(const std::string& csv, const std::vector<std::string>& more = {}) {
        // Each call overwrites in.csv, so a test can try many CSV texts in turn, and the messages
        // it expects can all name the same file.
        write_text(dir / "in.csv", csv);
        std::vector<std::string> args{"schema", "--csv", "in.csv"};
        args.insert(args.end(), more.begin(), more.end());
        return run(args);
    }
    testing_support::ScratchDir dir;
};

TEST_F(TbltoolCsv, TypesComeFromEveryValueOfAColumn) {
    // The note is given without its "# V: " start, which the check adds.
    struct Case {
        const char* what;
        std::vector<std::string> values;
        const char* type;
        std::string note;  // "" for none
    };
    // A column gets the narrowest type that takes all its values: short up to 32767, long up to
    // 2147483647, then double. One value is enough to widen it, so "1" with "32768" is a long. It
    // falls back to text where a number would not come back as written: 9007199254740993 is 2^53 +
    // 1, which a double cannot hold, and "01234" would lose its zero. Empty values do not affect
    // the type, unless there is nothing else, but they add a note beside a numeric type.
    const Case cases[] = {
        {"small counts", {"1", "2", "-3", "32767", "-32768"}, "short", ""},
        {"past 16 bits", {"1", "32768"}, "long", ""},
        {"below 16 bits", {"-32769", "5"}, "long", ""},
        {"dates as YYYYMMDD", {"20050101", "20121231"}, "long", ""},
        {"Unix times", {"1104537600", "1356912000"}, "long", ""},
        {"the edges of 32 bits", {"2147483647", "-2147483648"}, "long", ""},
        {"past 32 bits", {"2147483648", "1"}, "double", ""},
        {"past 2^53", {"9007199254740993", "1"}, "text", ""},
        {"prices", {"12345.67", "23456.78", "0.5"}, "double", ""},
        {"whole and decimal", {"3", "4.25"}, "double", ""},
        {"exponents", {"1e5", "2.5E-3"}, "double", ""},
        {"signs and spaces", {"+5", " 7 ", "-2"}, "short", ""},
        {"codes with leading zeros", {"01234", "80331"}, "text", ""},
        {"a leading zero before a point", {"0.25", "0"}, "double", ""},
        {"short codes", {"AAN8", "AER7", "ACB6"}, "text", ""},
        {"names", {"Bolt", "Nut"}, "text", ""},
        {"one word among numbers", {"1", "2", "n/a"}, "text", ""},
        {"no values", {"", ""}, "text", ""},
        {"not finite", {"1", "inf"}, "text", ""},
        {"empty numbers", {"1", "", "3"}, "short",
         "1 value is empty; a build refuses them unless --empty says what they are stored as (--empty 0)"},
        {"two empty", {"", "1.5", ""}, "double",
         "2 values are empty; a build refuses them unless --empty says what they are stored as (--empty 0)"},
        {"a decimal comma", {"12,50", "7", "3,1"}, "text",
         "its values are numbers with a decimal comma (\"12,50\"), kept as text; a double needs a decimal point"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string csv = "V\n";
        // Quoted, so that an empty value is a record of its own and not an empty line.
        for (const std::string& v : c.values) csv += "\"" + v + "\"\n";
        const RunResult r = schema_of(csv);
        ASSERT_TRUE(r.exited && r.status == 0) << r;
        const std::string field = std::string("field V ") + c.type + "\n";
        // A note is printed on a line of its own before the field it is about: the values 1, empty
        // and 3 give "# V: 1 value is empty; ..." and then "field V short".
        EXPECT_EQ(r.out, c.note.empty() ? field : "# V: " + c.note + "\n" + field);
    }
}

TEST_F(TbltoolCsv, AutoSchemaBuildsATableNotBuiltYetFromTheCsv) {
    // Each column leads to a different choice: 01234 keeps ZIP as text, 20050101 is past a short
    // and makes WHEN a long, and QTY runs only from -7 to 12 and stays a short.
    const std::string csv =
        "NAME,PRICE,QTY,ZIP,WHEN\n"
        "bolt,1.25,3,01234,20050101\n"
        "nut,0.1,12,80331,20121231\n"
        "gear,12345.67,-7,10115,19991231\n";
    write_text(dir / "in.csv", csv);
    const RunResult schema =
        run({"schema", "--csv", "in.csv", "--index", "by_name=NAME", "--index", "by_qty=QTY,NAME"});
    ASSERT_TRUE(schema.exited && schema.status == 0) << schema;
    EXPECT_EQ(schema.out,
              "field NAME text\nfield PRICE double\nfield QTY short\nfield ZIP text\nfield WHEN long\n"
              "index by_name 1 NAME\nindex by_qty 2 QTY,NAME\n");
    const RunResult built = run({"build", "parts", "--csv", "in.csv", "--schema", "auto", "--index", "by_name=NAME",
                                 "--index", "by_qty=QTY,NAME"});
    ASSERT_TRUE(built.exited && built.status == 0) << built;
    // Each of the 3 records has one key in each of the 2 indexes, hence 6 keys.
    EXPECT_EQ(built.out, "PARTS.DB: 3 records; PARTS.IDX: 2 indexes, 6 keys\n");
    EXPECT_EQ(built.err, "");
    // The table's own schema is the one printed, and its values come back as written.
    const RunResult again = run({"schema", "parts"});
    EXPECT_EQ(again.out, schema.out);
    // The printed schema is saved and used as a schema file, so this also checks that the output
    // of the schema command can be read back by the tool.
    write_text(dir / "parts.schema", schema.out);
    // Read along by_qty the rows come as -7, 3, 12, while the CSV has them as 3, 12, -7. The order
    // shows that the index was built on QTY as a number, with the negative one first.
    const RunResult dumped = run({"dump", "parts", "--schema", "parts.schema", "--index", "by_qty"});
    EXPECT_EQ(dumped.out,
              "NAME,PRICE,QTY,ZIP,WHEN\r\ngear,12345.67,-7,10115,19991231\r\nbolt,1.25,3,01234,20050101\r\n"
              "nut,0.1,12,80331,20121231\r\n");
    // Without --index: no indexes.
    const RunResult plain = run({"build", "plain", "--csv", "in.csv", "--schema", "auto"});
    ASSERT_TRUE(plain.exited && plain.status == 0) << plain;
    EXPECT_EQ(plain.out, "PLAIN.DB: 3 records; PLAIN.IDX: 0 indexes, 0 keys\n");
}

// Runs command lines that must fail and compares the whole of stderr, so a change to the wording
// of a message has to be made here too.
TEST_F(TbltoolCsv, CommandLinesTheCsvOptionsRefuse) {
    write_text(dir / "in.csv", "A,N\nx,1\n");
    write_text(dir / "t.schema", "field A text\nfield N short\nindex by_a 1 A\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::string usage = "Run tbltool --help for usage.\n";
    // In this table status 2 goes with the usage line and means that the arguments are wrong in
    // themselves. Status 1 comes without that line, for arguments that are well formed but do not
    // fit the CSV file, the schema or the way the input is read: "none" is no number and gives 2,
    // while "1.5" is a number that field N, a short, cannot take and gives 1.
    const Case cases[] = {
        {{"build", "t", "--csv", "in.csv", "--schema", "t.schema", "--index", "i=A"},
         2,
         "tbltool: --index names the indexes of a schema worked out from the CSV file (--schema auto); a schema "
         "file names its own\n" + usage},
        {{"build", "t", "--csv", "in.csv", "--schema", "auto", "--index", "i"},
         2,
         "tbltool: --index takes NAME=FIELD[,FIELD...] (not \"i\")\n" + usage},
        {{"build", "t", "--csv", "in.csv", "--schema", "auto", "--index", "i=A,"},
         2,
         "tbltool: --index \"i=A,\": a key field without a name\n" + usage},
        {{"build", "t", "--csv", "in.csv", "--schema", "auto", "--index", "i=B"},
         1,
         "tbltool: in.csv: index \"i\": key field \"B\" is not a field of the schema\n"},
        {{"build", "t", "--csv", "in.csv", "--schema", "t.schema", "--delimiter", "ab"},
         2,
         "tbltool: --delimiter takes one character, or tab (not \"ab\")\n" + usage},
        {{"build", "t", "--csv", "in.csv", "--schema", "t.schema", "--delimiter", "\""},
         2,
         "tbltool: --delimiter cannot be \"\"\": it is the quote or a line end\n" + usage},
        {{"build", "t", "--csv", "in.csv", "--schema", "t.schema", "--empty", "none"},
         2,
         "tbltool: --empty takes the number an empty numeric field is stored as (0): \"none\" is not a number\n" +
             usage},
        {{"build", "t", "--csv", "in.csv", "--schema", "t.schema", "--empty", "1.5"},
         1,
         "tbltool: --empty \"1.5\" is no value for field N (short): \"1.5\" is not a whole number\n"},
        {{"build", "t", "--csv", "-", "--schema", "auto"},
         1,
         "tbltool: the schema of a CSV file is worked out from the file before it is read again to build the table, "
         "and standard input is read only once: give a file, or a schema file\n"},
        {{"schema", "t", "--csv", "in.csv"}, 2, "tbltool: give a table NAME or --csv FILE, one of them\n" + usage},
        {{"schema", "t", "--index", "i=A"},
         2,
         "tbltool: --delimiter and --index are for a schema worked out from a CSV file (--csv FILE)\n" + usage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        const RunResult r = run(c.args);
        EXPECT_TRUE(r.exited && r.status == c.status) << r;
        EXPECT_EQ(r.err, c.err);
        // The cases share one directory, so a case that built t by mistake would also make the
        // later ones fail here.
        EXPECT_FALSE(fs::exists(dir / "T.DB"));
    }
    // --index with a table that exists: its own schema is the one --schema auto takes.
    ASSERT_EQ(run({"build", "t", "--csv", "in.csv", "--schema", "t.schema", "-q"}).status, 0);
    // --force lets a build replace the table, but it does not make --index acceptable: the refusal
    // is the same with it.
    const RunResult r = run({"build", "t", "--csv", "in.csv", "--schema", "auto", "--index", "i=A", "--force"});
    EXPECT_TRUE(r.exited && r.status == 2) << r;
    EXPECT_EQ(r.err,
              "tbltool: --index names the indexes of a schema worked out from the CSV file, and table t exists: "
              "--schema auto takes its schema, indexes and all\n" + usage);
}

// Covers the CSV files from which no schema can be printed, among them one whose header is fine
// but whose first record never ends.
TEST_F(TbltoolCsv, HeadersTheSchemaCannotBeWorkedOutFrom) {
    struct Case {
        std::string csv;
        std::vector<std::string> more;
        std::string err;
    };
    const Case cases[] = {
        {"A,,C\n1,2,3\n", {}, "tbltool: in.csv:1: column 2 of the header has no name\n"},
        {"A,B,a\n1,2,3\n", {}, "tbltool: in.csv:1: columns 1 and 3 both name \"a\"\n"},
        {"", {}, "tbltool: in.csv: no header row\n"},
        {"KUNDE;BETRAG\nx;1\n",
         {},
         "tbltool: in.csv:1: the header is one column that holds ';': give --delimiter ';' if that is the "
         "delimiter\n"},
        {"KUNDE\tBETRAG\nx\t1\n",
         {},
         "tbltool: in.csv:1: the header is one column that holds tabs: give --delimiter tab if that is the "
         "delimiter\n"},
        {"A,B\n\"x,1\n", {}, "tbltool: in.csv:2: a quoted field is not closed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        const RunResult r = schema_of(c.csv, c.more);
        EXPECT_TRUE(r.exited && r.status == 1) << r;
        // Nothing may reach stdout on failure, so that output redirected to a schema file does not
        // leave half a schema there.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    // A delimiter that was given is taken as it is: one column.
    const RunResult r = schema_of("A;B\nx;1\n", {"--delimiter", ","});
    EXPECT_EQ(r.out, "field A;B text\n");
}

// Each file is built twice, first without --delimiter to get the hint and then with it, and the
// dump shows that the fields were split.
TEST_F(TbltoolCsv, OtherDelimitersAndTheHintForThem) {
    write_text(dir / "k.schema", "field KUNDE text\nfield BETRAG double\nindex by_kunde 1 KUNDE\n");
    struct Case {
        std::string csv;
        std::string delimiter;  // "" for none
    };
    // The bytes C3 BC are a u with two dots in UTF-8 and must come back unchanged from the dump.
    // The last file also has its delimiter inside a quoted field, where it must not split.
    const Case cases[] = {
        {"KUNDE;BETRAG\nM\xC3\xBCller;12.5\nSchmidt;7\n", ";"},
        {"KUNDE\tBETRAG\nM\xC3\xBCller\t12.5\nSchmidt\t7\n", "tab"},
        {"KUNDE|BETRAG\nM\xC3\xBCller|12.5\n\"Schmidt|Sohn\"|7\n", "|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delimiter);
        write_text(dir / "k.csv", c.csv);
        // Read with commas, the header is the one column "KUNDE;BETRAG", so KUNDE, the first field
        // of the schema, is the one reported missing. --force is given because table k is there
        // from the second case on.
        const RunResult hinted = run({"build", "k", "--csv", "k.csv", "--schema", "k.schema", "--force"});
        EXPECT_TRUE(hinted.exited && hinted.status == 1) << hinted;
        // The hint repeats what the user has to type: a character appears in single quotes, the
        // tab as the bare word tab. The text before it says "tabs" instead, which is why that part
        // is chosen separately.
        const std::string shown = c.delimiter == "tab" ? "tab" : "'" + c.delimiter + "'";
        EXPECT_EQ(hinted.err, "tbltool: k.csv:1: the header has no column for field \"KUNDE\"; the header is one "
                              "column that holds " +
                                  (c.delimiter == "tab" ? std::string("tabs") : shown) + ": give --delimiter " +
                                  shown + " if that is the delimiter\n");
        const RunResult built =
            run({"build", "k", "--csv", "k.csv", "--schema", "k.schema", "--force", "--delimiter", c.delimiter, "-q"});
        EXPECT_TRUE(built.exited && built.status == 0) << built;
        const RunResult dumped = run({"dump", "k", "--schema", "k.schema"});
        // Only the start is compared, because the last row differs between the cases: Schmidt in
        // two of them, Schmidt|Sohn in the third. The dump has commas whatever delimiter the CSV
        // had.
        EXPECT_TRUE(dumped.out.starts_with("KUNDE,BETRAG\r\nM\xC3\xBCller,12.5\r\n")) << dumped.out;
        // The same with the schema worked out from the file.
        const RunResult autos = run({"build", "k2", "--csv", "k.csv", "--schema", "auto", "--force", "--delimiter",
                                     c.delimiter, "-q"});
        EXPECT_TRUE(autos.exited && autos.status == 0) << autos;
        // 12.5 and 7 together make BETRAG a double, and with no --index on the command line the
        // schema has no index lines.
        EXPECT_EQ(run({"schema", "k2"}).out, "field KUNDE text\nfield BETRAG double\n");
    }
}

TEST_F(TbltoolCsv, EveryBadRowIsFoundInOneReadingAndNothingIsBuilt) {
    write_text(dir / "t.schema", "field NAME text\nfield QTY short\nfield PRICE double\nindex by_name 1 NAME\n");
    std::string csv = "NAME,QTY,PRICE\n";
    csv += "ok,1,1.5\n";            // line 2
    csv += "big,40000,2\n";         // 3: out of range
    csv += "empty,,\n";             // 4: two empty numbers
    csv += "short,1\n";             // 5: a column missing
    csv += "\"two\nlines\",x,1\n";  // 6-7: a bad number in a record of two lines
    csv += "fine,2,3\n";            // 8
    write_text(dir / "in.csv", csv);
    const RunResult r = run({"build", "t", "--csv", "in.csv", "--schema", "t.schema"});
    EXPECT_TRUE(r.exited && r.status == 1) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "tbltool: in.csv:3: QTY (column 2): \"40000\" does not fit in a short (-32768 to 32767)\n"
              "tbltool: in.csv:4: QTY (column 2): is empty; a short needs a number (--empty 0 stores empty numbers "
              "as 0)\n"
              "tbltool: in.csv:4: PRICE (column 3): is empty; a double needs a number (--empty 0 stores empty "
              "numbers as 0)\n"
              "tbltool: in.csv:5: 2 columns, the header has 3\n"
              "tbltool: in.csv:6: QTY (column 2): \"x\" is not a number\n"
              "tbltool: in.csv: 4 rows cannot be stored; nothing was built\n");
    EXPECT_FALSE(fs::exists(dir / "T.DB"));
    EXPECT_FALSE(fs::exists(dir / "T.IDX"));

    // Past the limit, the first 20 are said and the rest counted.
    std::string many = "NAME,QTY,PRICE\n";
    for (int i = 0; i < 57; ++i) many += "r" + std::to_string(i) + ",bad,1\n";
    write_text(dir / "many.csv", many);
    const RunResult m = run({"build", "t", "--csv", "many.csv", "--schema", "t.schema"});
    EXPECT_TRUE(m.exited && m.status == 1) << m;
    std::string expected;
    for (int line = 2; line < 22; ++line) {
        expected += "tbltool: many.csv:" + std::to_string(line) + ": QTY (column 2): \"bad\" is not a number\n";
    }
    expected += "tbltool: many.csv: 57 rows cannot be stored (the first 20 are said above); nothing was built\n";
    EXPECT_EQ(m.err, expected);
    EXPECT_FALSE(fs::exists(dir / "T.DB"));
}

TEST_F(TbltoolCsv, EmptyNumbersAreStoredAsTheUserSays) {
    // One field of each numeric type, so that the value given with --empty has to be converted to
    // each of them.
    write_text(dir / "t.schema",
               "field NAME text\nfield C char\nfield S short\nfield L long\nfield F float\nfield D double\n"
               "index by_s 1 S,NAME\n");
    // The second and fourth rows have nothing between the commas; the third has spaces and a tab,
    // which count as empty in a numeric field too.
    write_text(dir / "in.csv", "NAME,C,S,L,F,D\nfull,1,2,3,4.5,6.25\nempty,,,,,\nspaces, , ,  ,\t, \nblank text,,,,,\n");
    struct Case {
        const char* value;
        std::string empty_row;  // the "empty" row as dumped
    };
    // Both values fit every numeric type here, the char included, so one --empty can serve all
    // five fields.
    const Case cases[] = {{"0", "empty,0,0,0,0,0"}, {"-1", "empty,-1,-1,-1,-1,-1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const RunResult r =
            run({"build", "t", "--csv", "in.csv", "--schema", "t.schema", "--empty", c.value, "--force", "-q"});
        ASSERT_TRUE(r.exited && r.status == 0) << r;
        const RunResult d = run({"dump", "t", "--schema", "t.schema"});
        const std::string v = c.value;
        // Without --index the dump gives the rows in the order of the CSV. Along by_s the row
        // "full", with S = 2, would come last instead of first.
        EXPECT_EQ(d.out, "NAME,C,S,L,F,D\r\nfull,1,2,3,4.5,6.25\r\n" + c.empty_row + "\r\nspaces," + v + "," + v + "," +
                             v + "," + v + "," + v + "\r\nblank text," + v + "," + v + "," + v + "," + v + "," + v +
                             "\r\n");
    }
    // Text stays empty text; a value no numeric field's type takes is refused before reading.
    const RunResult big = run({"build", "t", "--csv", "in.csv", "--schema", "t.schema", "--empty", "300", "--force"});
    EXPECT_TRUE(big.exited && big.status == 1) << big;
    EXPECT_EQ(big.err, "tbltool: --empty \"300\" is no value for field C (char): \"300\" does not fit in a char (-128 "
                       "to 127)\n");
}

// Calls the two option parsers directly. Both return an empty string on success and a message on
// refusal, and give their result through the second argument.
TEST(CsvImport, DelimiterAndIndexRequestsAreRead) {
    struct DelimiterCase {
        const char* text;
        char delimiter;  // 0: refused
    };
    // A tab can be given in three ways: as the word tab, as a backslash followed by t, and as the
    // character itself. An empty text, two characters, the quote and a line end are refused.
    const DelimiterCase delimiters[] = {{",", ','}, {";", ';'}, {"tab", '\t'}, {"\\t", '\t'}, {"\t", '\t'},
                                        {"|", '|'}, {"", 0},     {";;", 0},     {"\"", 0},     {"\n", 0}};
    for (const DelimiterCase& c : delimiters) {
        SCOPED_TRACE(c.text);
        char d = 0;
        const std::string m = tablebuild::parse_delimiter(c.text, d);
        EXPECT_EQ(m.empty(), c.delimiter != 0) << m;
        // After a refusal only the message is checked; nothing is expected of the character.
        if (c.delimiter != 0) {
            EXPECT_EQ(d, c.delimiter);
        }
    }
    tablebuild::CsvIndexRequest r;
    // Spaces around the name, the equals sign and the commas are dropped, while the order of the
    // key fields is kept.
    ASSERT_EQ(tablebuild::parse_index_request("by_qty = QTY , NAME", r), "");
    EXPECT_EQ(r.name, "by_qty");
    EXPECT_EQ(r.fields, (std::vector<std::string>{"QTY", "NAME"}));
    // The last one has a name made of a space only, which is empty once trimmed and so refused
    // like "=A".
    for (const char* bad : {"", "=A", "i=", "i", "i=A,,B", " =A"}) {
        SCOPED_TRACE(bad);
        EXPECT_NE(tablebuild::parse_index_request(bad, r), "");
    }
}

}  // namespace

// Lines without a quote are split without libcsv: a CSV and the same CSV with every field quoted
// (which goes through libcsv) build the same files, or fail with the same message, whatever the
// line ends, blank lines, empty fields, spaces and bad rows.
TEST(CsvImport, UnquotedLinesReadAsTheirQuotedForms) {
    using Row = std::vector<std::string>;  // no fields: a blank line
    struct Case {
        const char* what;
        std::vector<Row> rows;  // after the header A,B,C
        std::string end;        // the line end of every line
        // When false, the file ends right after its last field, so the reader has to finish that
        // record at the end of the file.
        bool last_end = true;   // the last line ends with it
    };
    // Values with a quote or a line end in them are quoted in both forms, so those two cases take
    // the plain file from unquoted lines to a quoted one and back.
    const std::vector<Case> cases = {
        {"plain", {{"x", "1", "y"}, {"b", "2", "c"}}, "\n"},
        {"CRLF", {{"x", "1", "y"}, {"b", "2", "c"}}, "\r\n"},
        {"CR", {{"x", "1", "y"}, {"b", "2", "c"}}, "\r"},
        {"no end on the last line", {{"x", "1", "y"}, {"b", "2", "c"}}, "\n", false},
        {"blank lines", {{}, {"x", "1", "y"}, {}, {}, {"b", "2", "c"}, {}}, "\n"},
        {"blank lines, CRLF", {{}, {"x", "1", "y"}, {}, {"b", "2", "c"}}, "\r\n"},
        {"empty fields", {{"", "3", ""}, {"", "4", "z"}}, "\n"},
        {"spaces kept", {{" x ", " 5 ", "  "}, {"a b", "6", "\t"}}, "\n"},
        {"a quoted line among them", {{"x", "1", "y"}, {"q\"q", "2", "r"}, {"s", "3", "t"}}, "\n"},
        {"a line end inside quotes", {{"x", "1", "y"}, {"two\nlines", "2", "r"}, {"s", "3", "t"}}, "\n"},
        {"too few columns", {{"x", "1", "y"}, {"b", "2"}, {"c", "3", "d"}}, "\n"},
        {"too many columns", {{"x", "1", "y", "w", "v"}}, "\r\n"},
        {"a bad number after blank lines", {{}, {}, {"x", "one", "y"}, {"z", "70000", "w"}}, "\r"},
    };
    // B is a short, which makes "one" and 70000 bad values. The second index has a key of two
    // fields, C and B, so a field split wrongly would also show in the index file.
    const schema::Schema schema{{{"A", schema::FieldType::text}, {"B", schema::FieldType::short_type},
                                 {"C", schema::FieldType::text}},
                                {{"by_a", 1, {"A"}}, {"by_ca", 2, {"C", "B"}}}};
    testing_support::ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string files[2];
        std::string messages[2];
        for (int quoted = 0; quoted < 2; ++quoted) {
            std::string csv = quoted ? "\"A\",\"B\",\"C\"" : "A,B,C";
            for (const Row& row : c.rows) {
                // The line end is written before each row and not after it, so a row without
                // fields adds just the line end: a blank row and then x,1,y give "A,B,C", an empty
                // line and "x,1,y". Whether the last line is ended is decided after the loop.
                csv += c.end;
                for (std::size_t i = 0; i < row.size(); ++i) {
                    std::string field = row[i];
                    // The plain form quotes a field only where it must. A comma or a lone carriage
                    // return inside a field is not looked for, so a new case with one of them
                    // needs this condition extended.
                    if (quoted || field.find('"') != std::string::npos || field.find('\n') != std::string::npos) {
                        std::string q = "\"";
                        // A quote inside a quoted field is written twice: q"q becomes "q""q".
                        for (char ch : field) q += ch == '"' ? std::string("\"\"") : std::string(1, ch);
                        field = q + "\"";
                    }
                    csv += (i > 0 ? "," : "") + field;
                }
            }
            if (c.last_end) csv += c.end;
            // Both forms are written to the same path, so the file name in a message cannot make
            // the two messages differ.
            write_text(dir / "in.csv", csv);
            const std::string table = (dir / (quoted ? "Q" : "P")).string();
            tablebuild::BuildOptions options;
            options.force = true;
            messages[quoted] = tablebuild::build_from_csv(table, (dir / "in.csv").string(), schema, options);
            // The files are read only after a build that succeeded, since P and Q may still be
            // there from an earlier case. After a failure both strings stay empty and compare
            // equal, and the messages alone decide.
            if (messages[quoted].empty()) {
                files[quoted] = report_fixture::read_text(table + ".DB") + "|" + report_fixture::read_text(table + ".IDX");
            }
        }
        EXPECT_EQ(messages[0], messages[1]);
        // Compared inside EXPECT_TRUE, so that a difference does not print the bytes of whole
        // table files.
        EXPECT_TRUE(files[0] == files[1]) << "the tables differ";
        // Whether a case should fail is read from its label: it starts with "too" or contains
        // "bad". A new failing case has to be named that way, and one that should build must avoid
        // both.
        const bool bad = std::string(c.what).rfind("too", 0) == 0 || std::string(c.what).find("bad") != std::string::npos;
        EXPECT_EQ(messages[0].empty(), !bad) << messages[0];
    }
}
