// Tests of `tbltool dump`: CSV and JSON Lines dumps build the same table again (same data file,
// same index file), the SQLite export read back through libsqlite3 (rows, types, and the order of
// each index against our walk), the escaped form without a schema, code pages, deleted records,
// and a damaged table (every readable record, then one line on stderr and status 1).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>

#include "common/bytes.h"
#include "tbltool_support.h"

namespace {

using namespace tbltool_support;
using report_fixture::read_text;
using report_fixture::write_text;

// Fixture for the tests on the parts table. GoogleTest builds a new fixture object for each test,
// so each one has its own scratch directory with 300 records and a schema file. That is why tests
// may damage or delete PARTS.DB and PARTS.IDX in place without affecting one another.
class TbltoolDump : public ::testing::Test {
protected:
    void SetUp() override {
        build_parts(dir.path(), 300);
        write_text(dir / "parts.schema", kPartsSchema);
    }
    std::string schema() const { return (dir / "parts.schema").string(); }
    // Takes the arguments by value because it puts the subcommand and table name in front of them.
    // The run starts in the scratch directory, so the bare name "parts" finds the table there.
    RunResult dump(std::vector<std::string> args) {
        args.insert(args.begin(), {"dump", "parts"});
        return tool(args, dir.path());
    }
    testing_support::ScratchDir dir;
};

// Lines of a CSV text (records that hold no line break of their own).
std::vector<std::string> lines(const std::string& text, const char* end = "\r\n") {
    std::vector<std::string> out;
    std::size_t at = 0;
    const std::size_t n = std::strlen(end);
    // Text that ends with the terminator gives no empty last line: "a\r\nb\r\n" yields "a" and
    // "b", then `at` is 6, the size of the text, and the loop ends.
    while (at < text.size()) {
        std::size_t e = text.find(end, at);
        // A last line without its terminator is still returned. `at` then moves past the end of
        // the text, which ends the loop.
        if (e == std::string::npos) e = text.size();
        out.push_back(text.substr(at, e - at));
        at = e + n;
    }
    return out;
}

// The flat JSON objects of our JSON Lines: keys to values, strings unescaped, numbers as written,
// null as "null" with `is_null`.
struct JsonValue {
    std::string text;
    bool is_string = false;
    bool is_null = false;
};
// Returns a vector of pairs rather than a map, so the order of the fields stays visible. The tests
// rely on it: they compare fields with the header by position and expect `_deleted` to be the last
// one.
std::vector<std::pair<std::string, JsonValue>> parse_object(const std::string& line) {
    std::vector<std::pair<std::string, JsonValue>> out;
    std::size_t i = 0;
    // Expects `i` on the opening quote and leaves it just past the closing one, so the caller can
    // look at the next colon, comma or brace directly. The text is appended to `s`, which must
    // start empty.
    auto string_at = [&](std::string& s) {
        EXPECT_EQ(line[i], '"');
        ++i;
        while (i < line.size() && line[i] != '"') {
            if (line[i] == '\\') {
                // Reads the character after the backslash. An escaped quote or backslash falls
                // through to the last branch below and stands for itself.
                const char c = line[++i];
                if (c == 'n') s += '\n';
                else if (c == 'r') s += '\r';
                else if (c == 't') s += '\t';
                else if (c == 'u') {
                    s += static_cast<char>(std::stoi(line.substr(i + 1, 4), nullptr, 16));
                    i += 4;
                } else s += c;
                ++i;
            } else {
                s += line[i++];
            }
        }
        ++i;
    };
    EXPECT_EQ(line.front(), '{');
    i = 1;
    while (i < line.size() && line[i] != '}') {
        std::string key;
        string_at(key);
        EXPECT_EQ(line[i], ':');
        ++i;
        JsonValue v;
        if (line[i] == '"') {
            v.is_string = true;
            string_at(v.text);
        } else {
            // A value without quotes (a number, true, false or null) runs up to the next comma or
            // closing brace. In {"N":1} the text is "1" and `i` stops on the brace, which ends the
            // outer loop.
            const std::size_t e = line.find_first_of(",}", i);
            v.text = line.substr(i, e - i);
            // Set only in the unquoted branch, so a string that spells "null" is still told apart
            // from a JSON null.
            v.is_null = v.text == "null";
            i = e;
        }
        out.emplace_back(key, v);
        if (line[i] == ',') ++i;
    }
    return out;
}

// Quotes every cell and doubles the quotes inside it, so commas and line breaks need no special
// case: a"b becomes "a""b".
std::string csv_cell(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// ---- Round trips ------------------------------------------------------------------------------------

TEST_F(TbltoolDump, ACsvDumpWithItsSchemaBuildsTheSameTableAgain) {
    // With --output the dump goes to the file, so standard output must stay empty.
    const RunResult r = dump({"--schema", schema(), "--output", (dir / "parts.csv").string()});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "");
    const std::string csv = read_text(dir / "parts.csv");
    EXPECT_EQ(csv.substr(0, csv.find("\r\n")), "ROW,NAME,CODE,QTY,ID,RATE,AMOUNT,NOTE");
    EXPECT_NE(csv.find("\"comma, inside\""), std::string::npos);
    EXPECT_NE(csv.find("\"quote \"\"q\"\"\""), std::string::npos);
    // The line break inside a cell is a bare line feed, while records end with \r\n. The count of
    // '\r' further down depends on this difference.
    EXPECT_NE(csv.find("\"line\nbreak\""), std::string::npos);

    const RunResult b =
        tool({"build", "copy", "--csv", (dir / "parts.csv").string(), "--schema", schema()}, dir.path());
    ASSERT_EQ(b.status, 0) << b;
    // Comparing whole files is stricter than comparing values: record order, number encoding and
    // index layout must all come out the same from the CSV text.
    EXPECT_EQ(read_bytes(dir / "COPY.DB"), read_bytes(dir / "PARTS.DB"));
    EXPECT_EQ(read_bytes(dir / "COPY.IDX"), read_bytes(dir / "PARTS.IDX"));
    // The same dump of both, also in the order of each index.
    for (const char* index : {"", "by_name", "by_qty", "by_amount", "by_id", "stored"}) {
        SCOPED_TRACE(index);
        std::vector<std::string> a{"dump", "parts", "--schema", schema()};
        if (*index != '\0') a.insert(a.end(), {"--index", index});
        const RunResult one = tool(a, dir.path());
        // Element 1 is the table name, so the second run differs from the first only in the table
        // it reads.
        a[1] = "copy";
        const RunResult two = tool(a, dir.path());
        ASSERT_EQ(one.status, 0) << one;
        EXPECT_EQ(one.out, two.out);
        // One header line and 300 records. Counting '\n' would give more, because some cells hold
        // a line feed.
        EXPECT_EQ(std::count(one.out.begin(), one.out.end(), '\r'), 301);
    }
}

TEST_F(TbltoolDump, AJsonLinesDumpHoldsTheSameValuesAndBuildsTheSameTable) {
    const RunResult r = dump({"--schema", schema(), "--format", "jsonl"});
    ASSERT_EQ(r.status, 0) << r;
    const std::vector<std::string> objects = lines(r.out, "\n");
    // JSON Lines has no header line, so there are 300 lines here against 301 in the CSV dump.
    ASSERT_EQ(objects.size(), 300u);
    const auto first = parse_object(objects[0]);
    ASSERT_EQ(first.size(), 8u);
    EXPECT_EQ(first[0].first, "ROW");
    EXPECT_TRUE(first[0].second.is_string);
    EXPECT_FALSE(first[3].second.is_string) << "QTY is a JSON number";
    EXPECT_FALSE(first[6].second.is_string) << "AMOUNT is a JSON number";
    // Turns the JSON values back into a CSV file that `build` can read. The header is written out
    // here, and the loop checks each JSON key against it by position.
    std::string csv = "ROW,NAME,CODE,QTY,ID,RATE,AMOUNT,NOTE\r\n";
    for (const std::string& line : objects) {
        const auto fields = parse_object(line);
        ASSERT_EQ(fields.size(), 8u) << line;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            EXPECT_EQ(fields[i].first, kPartsHeader[i]);
            // Numbers are quoted like text, so the build has to read a quoted number by the type
            // its schema column gives. The number's text is passed on exactly as the dump wrote
            // it.
            csv += (i ? "," : "") + csv_cell(fields[i].second.text);
        }
        csv += "\r\n";
    }
    write_text(dir / "from.csv", csv);
    const RunResult b = tool({"build", "copy", "--csv", (dir / "from.csv").string(), "--schema", schema()}, dir.path());
    ASSERT_EQ(b.status, 0) << b;
    // A number written with too few digits, or a character unescaped wrongly, would store other
    // bytes and show up here.
    EXPECT_EQ(read_bytes(dir / "COPY.DB"), read_bytes(dir / "PARTS.DB"));
    EXPECT_EQ(read_bytes(dir / "COPY.IDX"), read_bytes(dir / "PARTS.IDX"));
}

// ---- SQLite ----------------------------------------------------------------------------------------

struct Db {
    // Null until a test opens it. sqlite3_close accepts null, so the destructor is fine even when
    // the open was never reached, and it also closes the handle when an ASSERT leaves the test
    // early.
    sqlite3* db = nullptr;
    ~Db() { sqlite3_close(db); }
    // Runs one statement and returns every cell as text, whatever its storage class. Tests that
    // care about the class ask SQL for typeof.
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        std::vector<std::vector<std::string>> out;
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db) << sql;
        // EXPECT does not stop the function, so a statement that failed to compile arrives here as
        // null and gives no rows.
        while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int c = 0; c < sqlite3_column_count(st); ++c) {
                const unsigned char* t = sqlite3_column_text(st, c);
                // SQLite returns a null pointer for an SQL NULL. It becomes the text "NULL", since
                // a std::string cannot be built from a null pointer.
                row.emplace_back(t != nullptr ? reinterpret_cast<const char*>(t) : "NULL");
            }
            out.push_back(std::move(row));
        }
        // The statement must be finalized before the connection is closed: sqlite3_close refuses
        // with SQLITE_BUSY while one is open.
        sqlite3_finalize(st);
        return out;
    }
};

TEST_F(TbltoolDump, TheSqliteExportHoldsTypedRowsInStoredOrderAndIndexesInOurOrder) {
    const std::string out = (dir / "parts.sqlite").string();
    const RunResult r = dump({"--schema", schema(), "--format", "sqlite", "--output", out});
    ASSERT_EQ(r.status, 0) << r;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << "a temporary file is left";
    }
    Db db;
    // Without the create flag SQLite does not make a missing file, so an export that was never
    // written fails here instead of reading as an empty database.
    ASSERT_EQ(sqlite3_open_v2(out.c_str(), &db.db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    EXPECT_EQ(db.rows("SELECT count(*) FROM parts")[0][0], "300");
    // DISTINCT leaves one row only if each column has the same storage class in all records. A
    // single NULL, or a number stored as text, would add a second row.
    const auto types = db.rows(
        "SELECT DISTINCT typeof(ROW), typeof(NAME), typeof(CODE), typeof(QTY), typeof(ID), "
        "typeof(RATE), typeof(AMOUNT), typeof(NOTE) FROM parts");
    ASSERT_EQ(types.size(), 1u);
    EXPECT_EQ(types[0],
              (std::vector<std::string>{"text", "text", "integer", "integer", "integer", "real", "real", "text"}));
    // Rows in stored order, with the values of the CSV dump.
    const RunResult csv = dump({"--schema", schema()});
    const auto stored = db.rows("SELECT ROW, QTY, ID, NOTE FROM parts ORDER BY rowid");
    const auto rows = parts_rows(300);
    ASSERT_EQ(stored.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Columns 0, 3, 4 and 7 of the source rows are ROW, QTY, ID and NOTE, in the order of the
        // SELECT above.
        EXPECT_EQ(stored[i], (std::vector<std::string>{rows[i][0], rows[i][3], rows[i][4], rows[i][7]}));
    }
    const auto amounts = db.rows("SELECT AMOUNT, RATE FROM parts ORDER BY rowid");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Compared as numbers because SQLite may spell a real differently from the source text,
        // for example 1.0 for 1. The SELECT names AMOUNT first, which is column 6, then RATE,
        // which is column 5.
        EXPECT_DOUBLE_EQ(std::stod(amounts[i][0]), std::stod(rows[i][6]));
        EXPECT_DOUBLE_EQ(std::stod(amounts[i][1]), std::stod(rows[i][5]));
    }
    // One SQLite index per tree index, and ORDER BY its columns gives our walk's order.
    const auto names = db.rows("SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name");
    // `stored`, which the round trip test also passes to --index, gets no SQLite index, so four
    // names are expected.
    EXPECT_EQ(names, (std::vector<std::vector<std::string>>{
                         {"parts_by_amount"}, {"parts_by_id"}, {"parts_by_name"}, {"parts_by_qty"}}));
    struct Order {
        const char* index;
        const char* columns;
    };
    for (const Order& o :
         {Order{"by_name", "NAME"}, Order{"by_qty", "QTY, NAME"}, Order{"by_amount", "AMOUNT"}, Order{"by_id", "ID"}}) {
        SCOPED_TRACE(o.index);
        const RunResult walk = dump({"--schema", schema(), "--index", o.index, "--format", "jsonl"});
        ASSERT_EQ(walk.status, 0) << walk;
        std::vector<std::string> ours;
        for (const std::string& line : lines(walk.out, "\n")) ours.push_back(parse_object(line)[0].second.text);
        std::vector<std::string> theirs;
        // INDEXED BY makes the statement fail to compile if SQLite cannot use that index, so
        // another query plan cannot hide a missing or unsuitable one. The final rowid puts equal
        // keys in stored order, and our walk must return duplicates in that order too.
        const std::string sql =
            std::string("SELECT ROW FROM parts INDEXED BY parts_") + o.index + " ORDER BY " + o.columns + ", rowid";
        for (const auto& row : db.rows(sql)) theirs.push_back(row[0]);
        EXPECT_EQ(ours, theirs);
        EXPECT_EQ(ours.size(), 300u);
    }
}

// Rows are inserted in batches on a thread of their own: a table of several batches, and one row
// past a whole batch, holds every row once and in stored order.
TEST(TbltoolDumpBatches, TheSqliteExportOfManyBatchesHoldsEveryRowInOrder) {
    for (const int n : {4096, 9001}) {
        SCOPED_TRACE(std::to_string(n) + " rows");
        // Declared inside the loop, so each row count gets an empty directory and the export never
        // meets the file of the round before.
        testing_support::ScratchDir dir;
        build_parts(dir.path(), n);
        write_text(dir / "parts.schema", kPartsSchema);
        const RunResult r = tool({"dump", "parts", "--schema", (dir / "parts.schema").string(), "--format", "sqlite",
                                  "--output", (dir / "parts.sqlite").string()},
                                 dir.path());
        ASSERT_EQ(r.status, 0) << r;
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2((dir / "parts.sqlite").string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
                  SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT ROW, NOTE FROM parts ORDER BY rowid", -1, &st, nullptr), SQLITE_OK);
        const auto rows = parts_rows(n);
        std::size_t i = 0;
        for (; sqlite3_step(st) == SQLITE_ROW; ++i) {
            // Stops before rows[i] is read out of range if the export holds more rows than the
            // source. Too few rows are caught by the comparison after the loop.
            ASSERT_LT(i, rows.size());
            EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), rows[i][0]);
            const unsigned char* note = sqlite3_column_text(st, 1);
            // A NULL note counts as an empty one, so this test accepts either form for a record
            // without a note.
            EXPECT_EQ(note != nullptr ? reinterpret_cast<const char*>(note) : "", rows[i][7]);
        }
        EXPECT_EQ(i, rows.size());
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
}

// ---- Without a schema; code pages; deleted records -------------------------------------------------

TEST_F(TbltoolDump, WithoutASchemaBytesThatAreNotPrintableAreEscaped) {
    testing_support::ScratchDir d;
    report_fixture::build_table(d.path(), "t", "field A text\nfield N short\nfield D double\n",
                                {{"back\\slash", "12", "1"}, {"tab\there", "-1", "19.95"}});
    const RunResult r = tool({"dump", "t", "--schema", "raw"}, d.path());
    ASSERT_EQ(r.status, 0) << r;
    // Bytes that are printable stay as characters even inside a number: the double 19.95 contains
    // 0x33 and 0x40, seen as 3 and @. The zero bytes show in their stored form, one as \x80\x01 in
    // the short 12 and six as \x80\x06 in the double 1. A backslash in the data becomes \x5C, so
    // it cannot be taken for the start of an escape.
    EXPECT_EQ(r.out,
              "A,N,D\r\n"
              "back\\x5Cslash,\\x0C\\x80\\x01,\\x80\\x06\\xF0?\r\n"
              "tab\\x09here,\\xFF\\xFF,33333\\xF33@\r\n");
    // A schema decodes the numbers; a field whose bytes are no number of its type stays escaped,
    // and the dump says so once and ends with status 1.
    write_text(d / "t.schema", "field A text\nfield N long\nfield D double\n");
    // N was stored as a short, but this schema calls it a long, so neither of its two values
    // decodes.
    const RunResult s = tool({"dump", "t", "--schema", (d / "t.schema").string(), "--format", "jsonl"}, d.path());
    EXPECT_EQ(s.status, 1) << s;
    EXPECT_EQ(s.err,
              "tbltool: the schema does not fit the data: field N (long): 2 values do not decode as a long "
              "(written escaped; tbltool schema t works out the types)\n");
    // The misfit values are JSON strings, where the backslash of each escape is doubled, while D
    // still decodes to bare numbers. With a schema, the backslash and tab in the text field get
    // only the usual JSON escapes, not \x5C and \x09.
    EXPECT_EQ(s.out,
              "{\"A\":\"back\\\\slash\",\"N\":\"\\\\x0C\\\\x80\\\\x01\",\"D\":1}\n"
              "{\"A\":\"tab\\there\",\"N\":\"\\\\xFF\\\\xFF\",\"D\":19.95}\n");
}

// A plain dump decodes the numbers by the schema worked out from the table; the types it guesses
// are named on stderr, with both readings; a misfit then does not send the user back to the guess.
TEST_F(TbltoolDump, WithoutASchemaTheInferredOneDecodesTheNumbers) {
    testing_support::ScratchDir d;
    report_fixture::build_table(d.path(), "t", "field A text\nfield N short\nfield D double\n",
                                {{"back\\slash", "12", "1"}, {"tab\there", "-1", "19.95"}});
    const RunResult r = tool({"dump", "t"}, d.path());
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "A,N,D\r\nback\\slash,12,1\r\ntab\there,-1,19.95\r\n");
    // No type had to be guessed for this table, so nothing is reported.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(tool({"dump", "t", "--schema", "auto"}, d.path()).out, r.out);
    // Two records of one four-byte field read as a float column and as a long column alike.
    report_fixture::build_table(d.path(), "g", "field P float\n", {{"12345.67"}, {"23456.78"}});
    const RunResult g = tool({"dump", "g", "--format", "jsonl"}, d.path());
    ASSERT_EQ(g.status, 0) << g;
    // The shortest text that names the float is expected, not its exact value: the float nearest
    // to 12345.67 is 12345.669921875.
    EXPECT_EQ(g.out, "{\"P\":12345.67}\n{\"P\":23456.78}\n");
    // The guess is only a notice on stderr. The dump is complete and the status stays 0.
    EXPECT_EQ(g.err,
              "tbltool: the inferred schema guesses the type of P (a float, or a long): to be sure, write the schema "
              "to a file (tbltool schema g > FILE), set the right types in it and give --schema FILE\n");
    const RunResult s = tool({"schema", "g"}, d.path());
    EXPECT_NE(s.out.find("# P: a guess: "), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("taken as a float, it could be a long"), std::string::npos) << s.out;
    // --schema raw writes no schema beside the dump.
    EXPECT_EQ(tool({"dump", "t", "--schema", "raw", "--schema-out", "x.schema"}, d.path()).status, 2);
}

TEST_F(TbltoolDump, TextInADosCodePageIsConvertedToUtf8) {
    testing_support::ScratchDir d;
    // 0x82 is e acute in code pages 437 and 850, 0x9B is o slash in 850 and a cent sign in 437.
    report_fixture::build_table(d.path(), "t", "field A text\nfield N short\n", {{"\x82t\x82 \x9B", "1"}});
    write_text(d / "t.schema", "field A text\nfield N short\n");
    const std::string sch = (d / "t.schema").string();
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // Without --encoding, CSV passes the stored bytes through, while JSON Lines escapes them,
    // since JSON text has to be valid Unicode. In the raw case with a code page, the 0x80 inside
    // the number is shown as the letter C with cedilla, but the control byte 0x01 stays escaped.
    for (const Case& c : {
             Case{{"--schema", sch, "--encoding", "437"}, "A,N\r\n\xC3\xA9t\xC3\xA9 \xC2\xA2,1\r\n"},
             Case{{"--schema", sch, "--encoding", "850"}, "A,N\r\n\xC3\xA9t\xC3\xA9 \xC3\xB8,1\r\n"},
             Case{{"--schema", sch}, "A,N\r\n\x82t\x82 \x9B,1\r\n"},  // the stored bytes
             Case{{"--schema", sch, "--format", "jsonl"}, "{\"A\":\"\\\\x82t\\\\x82 \\\\x9B\",\"N\":1}\n"},
             Case{{"--schema", sch, "--format", "jsonl", "--encoding", "CP437"},
                  "{\"A\":\"\xC3\xA9t\xC3\xA9 \xC2\xA2\",\"N\":1}\n"},
             // Without a schema the code page gives the characters of every byte from 0x80 up.
             Case{{"--schema", "raw", "--encoding", "437"}, "A,N\r\n\xC3\xA9t\xC3\xA9 \xC2\xA2,\\x01\xC3\x87\\x01\r\n"},
         }) {
        std::vector<std::string> args{"dump", "t"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = tool(args, d.path());
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.out, c.out);
    }
    // An unknown code page counts as a mistake on the command line, hence status 2 and not 1.
    const RunResult bad = tool({"dump", "t", "--encoding", "no-such-page"}, d.path());
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("unknown encoding"), std::string::npos) << bad.err;
}

TEST_F(TbltoolDump, DeletedRecordsAreLeftOutOrMarked) {
    const Bytes data = read_bytes(dir / "PARTS.DB");
    const auto positions = report_fixture::record_positions(data);
    const std::int16_t length = report_fixture::length_word(data, positions[1]);
    // A negative length word marks a record as deleted and keeps its size, so the walk can still
    // step over it. Negation promotes to int, which is why the result is cast back.
    report_fixture::set_length_word(dir / "PARTS.DB", positions[1], static_cast<std::int16_t>(-length));

    const RunResult plain = dump({"--schema", schema(), "--format", "jsonl"});
    ASSERT_EQ(plain.status, 0) << plain;
    // The quotes in the search text make it match the whole value r1001, which is the ROW of the
    // second record.
    EXPECT_EQ(plain.out.find("\"r1001\""), std::string::npos);
    EXPECT_EQ(lines(plain.out, "\n").size(), 299u);

    const RunResult marked = dump({"--schema", schema(), "--format", "jsonl", "--deleted"});
    ASSERT_EQ(marked.status, 0) << marked;
    const auto objects = lines(marked.out, "\n");
    ASSERT_EQ(objects.size(), 300u);
    // The marked record keeps its place at position 1, and the records that are not deleted carry
    // the extra field as well, with the value false.
    EXPECT_EQ(parse_object(objects[1]).back().first, "_deleted");
    EXPECT_EQ(parse_object(objects[1]).back().second.text, "true");
    EXPECT_EQ(parse_object(objects[0]).back().second.text, "false");

    const RunResult csv = dump({"--schema", schema(), "--deleted"});
    EXPECT_EQ(csv.out.substr(0, csv.out.find("\r\n")), "ROW,NAME,CODE,QTY,ID,RATE,AMOUNT,NOTE,_deleted");
    // --deleted works in stored order only. Together with --index it is refused as a bad command
    // line.
    EXPECT_EQ(tool({"dump", "parts", "--deleted", "--index", "by_id"}, dir.path()).status, 2);
}

// ---- Damage ------------------------------------------------------------------------------------------

TEST_F(TbltoolDump, ADamagedDataFileGivesEveryReadableRecordThenOneLineAndStatusOne) {
    Bytes data = read_bytes(dir / "PARTS.DB");
    const auto positions = report_fixture::record_positions(data);
    // Records 0 to 249 stay whole and five bytes of record 250 remain, so exactly 250 records can
    // be read.
    data.resize(positions[250] + 5);  // record 250 cut short
    write_bytes(dir / "PARTS.DB", data);
    for (const char* format : {"csv", "jsonl", "sqlite"}) {
        SCOPED_TRACE(format);
        const std::string out = (dir / (std::string("out.") + format)).string();
        const RunResult r = dump({"--schema", schema(), "--format", format, "--output", out});
        ASSERT_TRUE(r.exited) << r;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // The offset reported is where the cut record starts, not where the file ends.
        EXPECT_NE(r.err.find("PARTS.DB: offset " + std::to_string(positions[250])), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("(250 records written)"), std::string::npos) << r.err;
        if (std::string(format) == "sqlite") {
            // The SQLite file must be finished and readable in spite of status 1, with the 250
            // records before the damage committed.
            Db db;
            ASSERT_EQ(sqlite3_open_v2(out.c_str(), &db.db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
            EXPECT_EQ(db.rows("SELECT count(*) FROM parts")[0][0], "250");
        } else if (std::string(format) == "jsonl") {
            EXPECT_EQ(lines(read_text(out), "\n").size(), 250u);
        }
    }
    // In index order: the records before the damage that come first in that order, then the stop.
    const RunResult walk = dump({"--schema", schema(), "--index", "by_id", "--format", "jsonl"});
    ASSERT_TRUE(walk.exited) << walk;
    EXPECT_EQ(walk.status, 1);
    EXPECT_EQ(std::count(walk.err.begin(), walk.err.end(), '\n'), 1) << walk.err;
    EXPECT_NE(walk.err.find("PARTS.DB: offset "), std::string::npos) << walk.err;
    EXPECT_NE(walk.err.find(" records written)"), std::string::npos) << walk.err;
    EXPECT_GT(lines(walk.out, "\n").size(), 0u);
}

TEST_F(TbltoolDump, ADamagedIndexHidesNoRecordFromTheStoredOrderWalk) {
    IndexFile f = read_index(dir / "PARTS.IDX");
    const std::uint32_t leaf = f.leaf_of_tag(4);
    // Page 0 is the header page, so 0 cannot be the number of a leaf.
    ASSERT_NE(leaf, 0u);
    // Only the link to the next leaf is overwritten. The entries of this leaf stay intact, so the
    // walk can begin and fails when it has to move on.
    put32(f.b, f.base(leaf) + 8, 0x00FFFFFFu);  // the next link leads nowhere
    write_bytes(dir / "PARTS.IDX", f.b);

    const RunResult walk = dump({"--schema", schema(), "--index", "by_id"});
    ASSERT_TRUE(walk.exited) << walk;
    EXPECT_EQ(walk.status, 1);
    EXPECT_EQ(std::count(walk.err.begin(), walk.err.end(), '\n'), 1) << walk.err;
    EXPECT_NE(walk.err.find("index \"by_id\""), std::string::npos) << walk.err;
    // The engine's failure in words, not its numbers.
    EXPECT_NE(walk.err.find("the walk stopped: a page could not be read, or names no page of a sound tree (while "
                            "reading the record position at the cursor; the page pool: "),
              std::string::npos)
        << walk.err;
    EXPECT_EQ(walk.err.find("(error "), std::string::npos) << walk.err;
    // Fewer than the header and 300 records: the output stops where the chain of leaves breaks.
    EXPECT_LT(std::count(walk.out.begin(), walk.out.end(), '\r'), 301);

    // Stored order must not depend on the broken chain, so all 300 records come out with status 0.
    const RunResult stored = dump({"--schema", schema()});
    EXPECT_EQ(stored.status, 0) << stored;
    EXPECT_EQ(std::count(stored.out.begin(), stored.out.end(), '\r'), 301);

    // A header page that fails its check word: the index order says so, naming the file as given.
    f = read_index(dir / "PARTS.IDX");
    // Flipping one bit in page 0 makes its contents disagree with its check word, so the file is
    // rejected before any tree is walked.
    f.b[24] = static_cast<std::uint8_t>(f.b[24] ^ 0x01);
    write_bytes(dir / "PARTS.IDX", f.b);
    const RunResult bad_header = dump({"--index", "by_id"});
    EXPECT_EQ(bad_header.status, 1);
    EXPECT_EQ(bad_header.err.find(":\\"), std::string::npos) << bad_header.err;  // no library path
    EXPECT_NE(bad_header.err.find("PARTS.IDX cannot be read as an index file: page 0 fails its check word, or is "
                                  "too small for the header (while reading the header page), so the table has no "
                                  "index \"by_id\""),
              std::string::npos)
        << bad_header.err;

    // Without its index file at all, stored order still dumps; an index order cannot.
    fs::remove(dir / "PARTS.IDX");
    // This run also has no --schema, so working out the types must succeed from the data file
    // alone.
    EXPECT_EQ(dump({}).status, 0);
    const RunResult none = dump({"--index", "by_id"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("PARTS.IDX does not exist, so the table has no index \"by_id\""), std::string::npos)
        << none.err;
}

TEST_F(TbltoolDump, BadCommandLinesGiveStatusTwo) {
    // The cases are no table name, an unknown format, an option without its value, and the dump
    // and the schema both sent to "-".
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"dump"}, std::vector<std::string>{"dump", "parts", "--format", "xml"},
          std::vector<std::string>{"dump", "parts", "--output"},
          std::vector<std::string>{"dump", "parts", "--output", "-", "--schema-out", "-"}}) {
        const RunResult r = tool(args, dir.path());
        EXPECT_EQ(r.status, 2) << r;
        // rfind with position 0 can match only at the start of the text, so this tests that the
        // message begins with the program's name.
        EXPECT_EQ(r.err.rfind("tbltool: ", 0), 0u) << r.err;
    }
    // Taken before the refused runs and compared after them, to show that neither file of the
    // table was changed.
    const auto before = report_fixture::snapshot(dir.path());
    // The second path is spelled with a leading "./", so comparing the plain file names would not
    // be enough to recognise it. The refusal gives status 1, unlike the malformed command lines
    // above.
    for (const char* own : {"PARTS.DB", "./PARTS.IDX"}) {
        const RunResult o = tool({"dump", "parts", "--output", own}, dir.path());
        EXPECT_EQ(o.status, 1) << o;
        EXPECT_NE(o.err.find("is a file of the table itself"), std::string::npos) << o.err;
    }
    EXPECT_EQ(report_fixture::snapshot(dir.path()), before);
    // The command line is well formed and only the table is missing, so the status is 1. The
    // message gives the file name in upper case, though the argument was in lower case.
    const RunResult r = tool({"dump", "nothere"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("NOTHERE.DB: cannot open"), std::string::npos) << r.err;
}

}  // namespace
