// Tests of the way from a finding to a mended table: `check` ends with the commands to run for
// what it found (none for a sound table), and running them as printed mends the table while the
// replaced files stay beside it (`reindex --backup`, `build --force --backup`, the NAME.IDX~ and
// NAME.DB~ files); `check --format json` gives the same as one JSON document, read back here with
// SQLite's JSON functions; `build --schema auto` builds a table again from its own dump.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <set>
#include <sstream>

#include "tbltool_support.h"

namespace {

using namespace tbltool_support;
using report_fixture::read_text;
using report_fixture::write_text;

// Damages table files in known ways, runs check, and follows the commands it prints to see whether
// the table comes back. Command lines are picked out of check's output, split into words and run
// without their leading program name; a final check and a dump compared with the one taken before
// the damage give the verdict. The fixture tests share one parts table whose sound bytes are kept
// in memory and written back between cases, while the last test builds a new demo table for each
// case and accounts for every lost record. Splitting into lines keeps a carriage return at a
// line's end.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The commands check prints after its summary line: the indented lines at the end.
std::vector<std::string> advised(const std::string& out) {
    std::vector<std::string> commands;
    for (const std::string& line : lines_of(out)) {
        // rfind with position 0 tests for a prefix only. Dropping the four spaces of indentation
        // leaves a command that starts with "tbltool", the form the expected advice is written in.
        if (line.rfind("    tbltool ", 0) == 0) commands.push_back(line.substr(4));
    }
    return commands;
}

std::vector<std::string> words(const std::string& command) {
    // Splits at white space alone, with no regard for quotes, so it suits commands whose arguments
    // hold no spaces. The first word is the program name, which callers remove because tool()
    // takes only the arguments.
    std::vector<std::string> out;
    std::istringstream in(command);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// A value of a JSON document, through SQLite's json_extract; "" for SQL NULL.
std::string json_at(const std::string& doc, const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_stmt* st = nullptr;
    // Both answers come from one row: column 0 says whether the document is JSON, column 1 holds
    // the value. JSON true and false come out as 1 and 0, and an empty array as the text "[]",
    // which is why the tests compare with those strings.
    sqlite3_prepare_v2(db, "SELECT json_valid(?1), json_extract(?1, ?2)", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, doc.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, path.c_str(), -1, SQLITE_TRANSIENT);
    // Stays the result when the text is not valid JSON, whether json_valid gives 0 or json_extract
    // makes the step fail, so a broken document cannot be taken for an empty value.
    std::string out = "(not JSON)";
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0) == 1) {
        // The text belongs to the statement and is gone once it is finalized, so it is copied into
        // the result before that.
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
        out = t == nullptr ? "" : t;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// The members are public because the damage functions in the case tables reach them through a
// TbltoolMend reference, which protected access would not allow from a test's derived class.
class TbltoolMend : public ::testing::Test {
public:
    void SetUp() override {
        build_parts(dir.path(), 120);
        write_text(dir / "parts.schema", kPartsSchema);
        data = read_bytes(dir / "PARTS.DB");
        index = read_bytes(dir / "PARTS.IDX");
        // Taken while the table is still sound; a mend that loses nothing must give this text
        // again, byte for byte.
        sound_dump = tool({"dump", "parts", "--schema", "parts.schema", "--format", "jsonl"}, dir.path()).out;
    }
    testing_support::ScratchDir dir;
    Bytes data;
    Bytes index;
    std::string sound_dump;
};

TEST_F(TbltoolMend, CheckSaysWhatToRunAndWhatItSaysMendsTheTable) {
    struct Case {
        const char* what;
        std::function<void(TbltoolMend&)> damage;
        std::vector<std::string> check_args;  // after "check parts"
        std::vector<std::string> advice;
        std::vector<std::string> kept;  // files the mend keeps, with the damaged bytes
        bool records_lost = false;      // the damage took records with it
    };
    // The advice depends on what is left to work with. A sound data file needs only a reindex,
    // with the schema file given to check carried into the command; without an index file the
    // schema has to come from the user, shown as FILE; a damaged data file needs a salvage dump
    // and then a build.
    const std::vector<Case> cases = {
        {"a sound table", [](TbltoolMend&) {}, {}, {}, {}},
        {"a damaged index",
         [](TbltoolMend& t) { report_fixture::point_root_past_end(t.dir / "PARTS.IDX"); },
         {},
         {"tbltool reindex parts --schema auto --backup"},
         {"PARTS.IDX"}},
        {"a damaged index, checked with a schema file",
         [](TbltoolMend& t) { report_fixture::point_root_past_end(t.dir / "PARTS.IDX"); },
         {"--schema", "parts.schema"},
         {"tbltool reindex parts --schema parts.schema --backup"},
         {"PARTS.IDX"}},
        {"no index file",
         [](TbltoolMend& t) { fs::remove(t.dir / "PARTS.IDX"); },
         {},
         {"tbltool reindex parts --schema FILE --backup"},
         {}},
        {"a wrong length word",
         [](TbltoolMend& t) {
             // Overwrites the length word of the eighth record (positions count from 0). This case
             // does not set records_lost, so the salvage has to bring that record back as well.
             report_fixture::set_length_word(t.dir / "PARTS.DB", report_fixture::record_positions(t.data)[7], 31000);
         },
         {},
         {"tbltool dump parts --salvage --schema auto --output parts.csv --schema-out parts.schema "
          "--lost parts.lost.csv",
          "tbltool build parts --csv parts.csv --schema parts.schema --force --backup"},
         {"PARTS.DB", "PARTS.IDX"}},
        {"a body that lost a NUL",
         [](TbltoolMend& t) {
             // Works on a copy, so the sound bytes stay fit for the next case. The search starts
             // after the two-byte length word and replaces the first NUL in the body of record 30,
             // which runs two fields together without changing the file's size.
             Bytes b = t.data;
             const std::uint32_t at = report_fixture::record_positions(t.data)[30];
             *std::find(b.begin() + at + 2, b.end(), 0) = 'X';
             write_bytes(t.dir / "PARTS.DB", b);
         },
         {},
         {"tbltool dump parts --salvage --schema auto --output parts.csv --schema-out parts.schema "
          "--lost parts.lost.csv",
          "tbltool build parts --csv parts.csv --schema parts.schema --force --backup"},
         {"PARTS.DB", "PARTS.IDX"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous case left, such as backups, the salvaged CSV and the list of
        // lost records, so that a "~" file found later comes from this case's commands.
        for (const auto& e : fs::directory_iterator(dir.path())) {
            if (e.path().filename() != "parts.schema") fs::remove(e.path());
        }
        write_bytes(dir / "PARTS.DB", data);
        write_bytes(dir / "PARTS.IDX", index);
        c.damage(*this);
        std::map<std::string, Bytes> damaged;
        // Read after the damage and before any command runs, since the backups must hold the
        // damaged bytes. Files that a build replaces are listed even if only the other one was
        // damaged.
        for (const std::string& f : c.kept) damaged[f] = read_bytes(dir / f);

        std::vector<std::string> args{"check", "parts"};
        args.insert(args.end(), c.check_args.begin(), c.check_args.end());
        const RunResult check = tool(args, dir.path());
        EXPECT_EQ(check.status, c.advice.empty() ? 0 : 1) << check;
        EXPECT_EQ(advised(check.out), c.advice) << check.out;
        if (c.advice.empty()) {
            // A sound table gets the summary line and nothing else; there is nothing to mend, so
            // the case ends here.
            EXPECT_EQ(lines_of(check.out).size(), 1u) << check.out;
            continue;
        }
        // The same advice in the JSON document.
        args.insert(args.end(), {"--format", "json"});
        const RunResult json = tool(args, dir.path());
        EXPECT_EQ(json.status, 1) << json;
        for (std::size_t i = 0; i < c.advice.size(); ++i) {
            EXPECT_EQ(json_at(json.out, "$.advice[" + std::to_string(i) + "]"), c.advice[i]) << json.out;
        }
        EXPECT_EQ(json_at(json.out, "$.sound"), "0");

        // FILE is a placeholder and the command cannot be run as printed, so the same reindex is
        // run with the real schema file in its place.
        if (c.advice.front().find("FILE") != std::string::npos) {
            // The user writes the schema file: the one the table was built from.
            RunResult r = tool({"reindex", "parts", "--schema", "parts.schema", "--backup"}, dir.path());
            ASSERT_EQ(r.status, 0) << r;
        } else {
            for (const std::string& command : c.advice) {
                std::vector<std::string> w = words(command);
                w.erase(w.begin());
                const RunResult r = tool(w, dir.path());
                // The salvage dump ends with status 1: it met damage.
                EXPECT_EQ(r.status, command.find("--salvage") != std::string::npos ? 1 : 0) << command << "\n" << r;
            }
        }
        const RunResult after = tool({"check", "parts", "--schema", "parts.schema"}, dir.path());
        EXPECT_EQ(after.status, 0) << after.out;
        EXPECT_TRUE(advised(after.out).empty());
        // A backup is the replaced file's name with "~" added, and must equal the bytes read just
        // after the damage.
        for (const auto& [file, bytes] : damaged) EXPECT_EQ(read_bytes(dir / (file + "~")), bytes) << file << "~";
        const RunResult dump = tool({"dump", "parts", "--schema", "parts.schema", "--format", "jsonl"}, dir.path());
        if (c.records_lost) {
            // One damaged record out of 120 is given up, which leaves 119 lines, one for each
            // record.
            EXPECT_EQ(lines_of(dump.out).size(), 119u);
        } else {
            EXPECT_EQ(dump.out, sound_dump);
        }
    }
}

// Findings that no rebuild mends, or that a schema given is wrong, lead elsewhere.
TEST_F(TbltoolMend, AdviceForASchemaThatDoesNotFit) {
    std::string wrong = kPartsSchema;
    // The 9 is the length of "QTY short". If the schema text no longer held it, find would give
    // npos and replace would throw, so the test cannot go on with an unchanged schema by mistake.
    wrong.replace(wrong.find("QTY short"), 9, "QTY long");
    write_text(dir / "wrong.schema", wrong);
    struct Case {
        const char* what;
        std::function<void(TbltoolMend&)> damage;
        std::vector<std::string> advice;
        std::string note;
    };
    // All three cases check with the wrong schema. Once real damage is found the advice names
    // --schema auto instead of wrong.schema, so that the mend does not build on the schema that
    // does not fit.
    const std::vector<Case> cases = {
        {"a sound table", [](TbltoolMend&) {}, {"tbltool schema parts"}, "The schema does not fit the data file"},
        {"a damaged index",
         [](TbltoolMend& t) { report_fixture::point_root_past_end(t.dir / "PARTS.IDX"); },
         {"tbltool reindex parts --schema auto --backup"},
         "The data file is sound"},
        {"a wrong length word",
         [](TbltoolMend& t) {
             report_fixture::set_length_word(t.dir / "PARTS.DB", report_fixture::record_positions(t.data)[7], 31000);
         },
         {"tbltool dump parts --salvage --schema auto --output parts.csv --schema-out parts.schema "
          "--lost parts.lost.csv",
          "tbltool build parts --csv parts.csv --schema parts.schema --force --backup"},
         "The data file is damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Rewriting the two table files is enough here, because the advice is only read and never
        // run, so no backups or dumps pile up between cases.
        write_bytes(dir / "PARTS.DB", data);
        write_bytes(dir / "PARTS.IDX", index);
        c.damage(*this);
        const RunResult r = tool({"check", "parts", "--schema", "wrong.schema"}, dir.path());
        EXPECT_EQ(r.status, 1) << r;
        EXPECT_EQ(advised(r.out), c.advice) << r.out;
        // The newline in front requires the note to start a line of its own.
        EXPECT_NE(r.out.find("\n" + c.note), std::string::npos) << r.out;
    }
}

TEST_F(TbltoolMend, CheckFormatJsonHoldsTheFindingsAndTheSummary) {
    const RunResult sound = tool({"check", "parts", "--format", "json"}, dir.path());
    EXPECT_EQ(sound.status, 0) << sound;
    EXPECT_EQ(json_at(sound.out, "$.sound"), "1");
    EXPECT_EQ(json_at(sound.out, "$.summary.records"), "120");
    EXPECT_EQ(json_at(sound.out, "$.summary.indexes"), "5");
    EXPECT_EQ(json_at(sound.out, "$.findings"), "[]");
    EXPECT_EQ(json_at(sound.out, "$.advice"), "[]");

    fs::remove(dir / "PARTS.IDX");
    const RunResult missing = tool({"check", "parts", "--format", "json"}, dir.path());
    EXPECT_EQ(missing.status, 1);
    // Removing the whole index file must count as one finding, not one for each of the five
    // indexes.
    EXPECT_EQ(json_at(missing.out, "$.summary.findings"), "1") << missing.out;
    EXPECT_EQ(json_at(missing.out, "$.summary.index_file"), "1");
    EXPECT_EQ(json_at(missing.out, "$.findings[0].part"), "index file");
    EXPECT_EQ(json_at(missing.out, "$.findings[0].file"), "PARTS.IDX");
    EXPECT_NE(json_at(missing.out, "$.findings[0].what").find("missing"), std::string::npos);

    // Many findings of one kind: the bound holds in JSON too, and the rest are counted.
    write_bytes(dir / "PARTS.IDX", index);
    report_fixture::set_length_word(dir / "PARTS.DB", report_fixture::record_positions(data)[1], 31000);
    const RunResult many = tool({"check", "parts", "--format", "json", "--max-findings", "3"}, dir.path());
    EXPECT_EQ(many.status, 1);
    // The first newline is also the last character, so the document takes a single line.
    EXPECT_EQ(many.out.find('\n'), many.out.size() - 1) << "one line";
    EXPECT_NE(json_at(many.out, "$.held_back"), "{}") << many.out;
    // A fourth finding exists although the limit is 3, and it belongs to another part: the limit
    // applies to each kind of finding, not to the whole document.
    EXPECT_EQ(json_at(many.out, "$.findings[3].part"), "cross-check") << many.out;
}

TEST_F(TbltoolMend, BackupKeepsTheReplacedFilesAndOnlyWithTheOption) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> kept;  // files kept with "~", holding the bytes before the run
        std::string out;                // part of stdout
    };
    // The cases run one after another on the same table, each starting from the files the one
    // before it left. That works because the CSV holds the same 120 rows as the table, so the dump
    // must equal sound_dump after every case, whatever the page size.
    const std::vector<Case> cases = {
        {{"reindex", "parts", "--schema", "parts.schema"}, {}, "PARTS.IDX: 5 indexes"},
        {{"reindex", "parts", "--schema", "auto", "--backup"},
         {"PARTS.DB", "PARTS.IDX"},
         "PARTS.DB~, PARTS.IDX~: the table as it was before the reindex, kept"},
        {{"build", "parts", "--csv", "parts.csv", "--schema", "parts.schema", "--force"}, {}, "PARTS.DB: 120 records"},
        {{"build", "parts", "--csv", "parts.csv", "--schema", "parts.schema", "--force", "--backup", "--page-size",
          "128"},
         {"PARTS.DB", "PARTS.IDX"},
         "PARTS.DB~, PARTS.IDX~: the replaced files, kept"},
        {{"build", "parts", "--csv", "parts.csv", "--schema", "auto", "--force", "--backup"},
         {"PARTS.DB", "PARTS.IDX"},
         "PARTS.DB~, PARTS.IDX~: the replaced files, kept"},
    };
    write_text(dir / "parts.csv", report_fixture::csv_text(kPartsHeader, parts_rows(120)));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // Without this, a backup from an earlier case would look like one made by a run that was
        // not asked for it.
        for (const char* f : {"PARTS.DB~", "PARTS.IDX~"}) fs::remove(dir / f);
        // Marks the files, so that what is kept shows to be what was there.
        write_bytes(dir / "PARTS.IDX", read_bytes(dir / "PARTS.IDX"));
        const Bytes db = read_bytes(dir / "PARTS.DB");
        const Bytes idx = read_bytes(dir / "PARTS.IDX");
        const RunResult r = tool(c.args, dir.path());
        ASSERT_EQ(r.status, 0) << r;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        // Compares in both directions: a listed file must have its backup, and an unlisted one
        // must have none.
        EXPECT_EQ(fs::exists(dir / "PARTS.DB~"), std::find(c.kept.begin(), c.kept.end(), "PARTS.DB") != c.kept.end());
        EXPECT_EQ(fs::exists(dir / "PARTS.IDX~"), std::find(c.kept.begin(), c.kept.end(), "PARTS.IDX") != c.kept.end());
        if (fs::exists(dir / "PARTS.DB~")) {
            EXPECT_EQ(read_bytes(dir / "PARTS.DB~"), db);
        }
        if (fs::exists(dir / "PARTS.IDX~")) {
            EXPECT_EQ(read_bytes(dir / "PARTS.IDX~"), idx);
        }
        // The table itself is sound and whole.
        const RunResult check = tool({"check", "parts", "--schema", "parts.schema"}, dir.path());
        EXPECT_EQ(check.status, 0) << check.out;
        EXPECT_EQ(tool({"dump", "parts", "--schema", "parts.schema", "--format", "jsonl"}, dir.path()).out, sound_dump);
    }
    // A second backup replaces the first: NAME.IDX~ is the index file just replaced.
    ASSERT_EQ(tool({"reindex", "parts", "--schema", "auto", "--backup", "--page-size", "256"}, dir.path()).status, 0);
    const Bytes before = read_bytes(dir / "PARTS.IDX");
    ASSERT_EQ(tool({"reindex", "parts", "--schema", "auto", "--backup", "--page-size", "512"}, dir.path()).status, 0);
    EXPECT_EQ(read_bytes(dir / "PARTS.IDX~"), before);
}

TEST_F(TbltoolMend, BuildWithSchemaAutoAndNoTableWorksTheSchemaOutFromTheCsv) {
    // Without a table to work it out from, the CSV's own values give the schema (no indexes
    // unless --index names them); the rows of the CSV are all stored.
    write_text(dir / "parts.csv", report_fixture::csv_text(kPartsHeader, parts_rows(10)));
    // The parts table from SetUp is still in the directory, but under another name, so there is no
    // OTHER.DB for the schema to come from.
    const RunResult r = tool({"build", "other", "--csv", "parts.csv", "--schema", "auto"}, dir.path());
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "OTHER.DB: 10 records; OTHER.IDX: 0 indexes, 0 keys\n");
    EXPECT_TRUE(fs::exists(dir / "OTHER.DB"));
}

// Each kind of damage to the demo table, mended by running what check advises, word for word: the
// table ends sound, holds no record it did not hold before, and every record it held and no longer
// holds was named on the way: counted in the salvage's lines and listed in the --lost file the
// advice names, with the values of its keys.
TEST(TbltoolAdvice, FollowingTheAdviceLosesNoRecordWithoutAMessage) {
    const std::string examples = std::string(DOSDB_SOURCE_DIR) + "/examples/";
    struct Case {
        const char* what;
        std::function<void(const fs::path& dir, const std::vector<std::uint32_t>& positions)> damage;
        bool index_only = false;  // only the index file is damaged: the data file is sound
    };
    const std::vector<Case> cases = {
        {"a damaged index", [](const fs::path& d, auto&) { report_fixture::point_root_past_end(d / "ITEM.IDX"); },
         true},
        {"a live record's length word negated while its keys remain",
         [](const fs::path& d, const std::vector<std::uint32_t>& p) {
             // The distance between two record starts, less the two-byte length word, is the
             // body's length. With starts at 200 and 250 the body takes 48 bytes, and the word
             // becomes -48.
             report_fixture::set_length_word(d / "ITEM.DB", p[5], static_cast<std::int16_t>(-(p[6] - p[5] - 2)));
         }},
        {"the data file cut at a record boundary", [](const fs::path& d, auto&) { fs::resize_file(d / "ITEM.DB", 1986); }},
        {"a wrong length word",
         [](const fs::path& d, const std::vector<std::uint32_t>& p) {
             report_fixture::set_length_word(d / "ITEM.DB", p[7], 31000);
         }},
        {"a body that lost a NUL",
         [](const fs::path& d, const std::vector<std::uint32_t>& p) {
             Bytes b = read_bytes(d / "ITEM.DB");
             *std::find(b.begin() + p[12] + 2, b.end(), 0) = 'X';
             write_bytes(d / "ITEM.DB", b);
         }},
        {"three zero bytes inside a record",
         [](const fs::path& d, const std::vector<std::uint32_t>& p) {
             Bytes b = read_bytes(d / "ITEM.DB");
             // Zeroes bytes 18, 19 and 20 counted from the record's start, which are bytes 16 to
             // 18 of its body after the length word; the end of the range is not included.
             std::fill(b.begin() + p[11] + 18, b.begin() + p[11] + 21, 0);
             write_bytes(d / "ITEM.DB", b);
         }},
        {"a block of 512 bytes copied over the next",
         [](const fs::path& d, const std::vector<std::uint32_t>& p) {
             Bytes b = read_bytes(d / "ITEM.DB");
             // Copies bytes 5 to 516, counted from the start of record 3, onto bytes 517 to 1028.
             // The ranges touch but do not overlap, and the copied block begins inside a record,
             // not at its start.
             std::copy(b.begin() + p[3] + 5, b.begin() + p[3] + 517, b.begin() + p[3] + 517);
             write_bytes(d / "ITEM.DB", b);
         }},
        {"a damaged data-file header",
         [](const fs::path& d, auto&) {
             Bytes b = read_bytes(d / "ITEM.DB");
             b[0] = b[1] = 0;
             write_bytes(d / "ITEM.DB", b);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory for each case, so a lost-records file found later can only come from
        // this case's commands.
        testing_support::ScratchDir dir;
        ASSERT_EQ(tool({"build", "item", "--csv", examples + "item.csv", "--schema", examples + "item.schema"},
                       dir.path())
                      .status,
                  0);
        const std::vector<std::string> before =
            lines_of(tool({"dump", "item", "--schema", examples + "item.schema", "--format", "jsonl"}, dir.path()).out);
        ASSERT_EQ(before.size(), 40u);
        // The positions are worked out from the undamaged file, before the damage function touches
        // it.
        c.damage(dir.path(), report_fixture::record_positions(read_bytes(dir / "ITEM.DB")));
        const RunResult check = tool({"check", "item"}, dir.path());
        EXPECT_EQ(check.status, 1) << check;
        // Holds both ways: check must call the data file sound when only the index is damaged, and
        // must not say so in the other cases.
        EXPECT_EQ(check.out.find("The data file is sound") != std::string::npos, c.index_only) << check.out;
        const std::vector<std::string> commands = advised(check.out);
        ASSERT_FALSE(commands.empty()) << check.out;
        // Gathers check's output and then each command's standard error, where the counts of lost
        // records are looked for below.
        std::string said = check.out;
        for (const std::string& command : commands) {
            std::vector<std::string> w = words(command);
            w.erase(w.begin());
            for (std::string& word : w) {
                if (word == "FILE") word = examples + "item.schema";
            }
            const RunResult r = tool(w, dir.path());
            EXPECT_LE(r.status, 1) << command << "\n" << r;
            if (command.find("--salvage") == std::string::npos) {
                EXPECT_EQ(r.status, 0) << command << "\n" << r;
            }
            said += r.err;
        }
        const RunResult after = tool({"check", "item", "--schema", examples + "item.schema"}, dir.path());
        EXPECT_EQ(after.status, 0) << after.out;
        const std::vector<std::string> now =
            lines_of(tool({"dump", "item", "--schema", examples + "item.schema", "--format", "jsonl"}, dir.path()).out);
        // A multiset, because two records may give the same line. Each line of the new dump takes
        // out one match, erased by iterator so that equal lines stay, and what is left over is
        // what the mend lost.
        std::multiset<std::string> missing(before.begin(), before.end());
        for (const std::string& row : now) {
            const auto it = missing.find(row);
            EXPECT_NE(it, missing.end()) << "a record the table did not hold: " << row;
            if (it != missing.end()) missing.erase(it);
        }
        // The records lost, as the salvage counted them.
        std::size_t told = 0;
        for (const std::string& line : lines_of(said)) {
            const std::size_t at = line.find(" that the index names li");
            if (at == std::string::npos) continue;
            // Finds the number two words before the matched text. In "tbltool: 2 records that the
            // index names li", the match starts at 18, the inner search gives the space at 10 and
            // the outer one the space at 8, so the number is read from position 9; stoul stops at
            // the space after it.
            const std::size_t space = line.rfind(' ', line.rfind(' ', at - 1) - 1);
            told += std::stoul(line.substr(space + 1));
        }
        EXPECT_EQ(told, missing.size()) << said;
        // And each of them by the values of its keys, in the file the advice named.
        const auto value = [](const std::string& json, const std::string& field) {
            const std::string from = "\"" + field + "\":\"";
            const std::size_t at = json.find(from) + from.size();
            std::string v = json.substr(at, json.find('"', at) - at);
            // Only the dump's values are put in upper case; rows of the lost file are taken as
            // they stand, so they have to hold their keys in upper case. The cast is needed
            // because toupper is undefined for negative char values.
            for (char& ch : v) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            return v;
        };
        std::multiset<std::string> lost_keys;
        std::multiset<std::string> missing_keys;
        for (const std::string& row : missing) {
            missing_keys.insert(value(row, "DATE") + "," + value(row, "INVOICE") + "," + value(row, "CUSTOMER"));
        }
        // When no lost file was written, lost_keys stays empty, and the comparison at the end then
        // demands that no record is missing.
        if (fs::exists(dir / "item.lost.csv")) {
            const std::vector<std::string> rows = lines_of(report_fixture::read_text(dir / "item.lost.csv"));
            ASSERT_FALSE(rows.empty());
            EXPECT_EQ(rows[0], "offset,DATE,INVOICE,CUSTOMER\r");  // the key fields, in the data file's order
            for (std::size_t i = 1; i < rows.size(); ++i) {
                // Drops the offset column, which the dump has no counterpart for, and then the
                // carriage return: "120,A,B,C" becomes "A,B,C", the same form as the joined keys
                // above.
                std::string row = rows[i].substr(rows[i].find(',') + 1);
                if (!row.empty() && row.back() == '\r') row.pop_back();
                lost_keys.insert(row);
            }
        }
        EXPECT_EQ(lost_keys, missing_keys) << said;
    }
}

}  // namespace
