// End-to-end tests of the settings the reports read, through the real programs: each value of
// DOSDB_PRN_CRLF that is taken or refused, DOSDB_PRN_ENCODING's conversion of the printer text
// to UTF-8, and a drive setting or printer file that cannot be used, named with the host's
// reason. A refused setting prints nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report_fixture.h"

namespace {

using namespace report_fixture;

// Runs two report programs, salesjnl and checkreg, and compares what they write to stdout and
// stderr with exact expected text. The fixture builds the program's table in a scratch folder and
// keeps one run without settings as the baseline; the tests then run the program again with
// settings or arguments, or against folders of their own. The table of programs below feeds the
// fixture, so a test body runs once per program and takes names, schema and sample row from its
// parameter. Expected messages are put together from those same values, so a change to a program's
// wording has to be made here too.
struct Program {
    const char* name;
    const char* table;
    std::string (*schema)();
    Row row;
};

// The values in a row follow the field order of the schema beside it; the encoding test relies on
// that order when it replaces a field by index.
const Program kPrograms[] = {
    {"salesjnl",
     "item",
     item_schema,
     {"1992-01-02", "10401", "MX-1", "baker hardware", "1.25", "2", "2.5", "0.16", "2.66"}},
    {"checkreg",
     "account",
     account_schema,
     {"1992-01-03", "1001", "Staples", "45.50", "OFFICE", "paper, toner"}},
};

class ReportSettings : public ::testing::TestWithParam<Program> {
protected:
    // Stores the same row twice, so the report has more than one record to print. The two
    // assertions guard the baseline: were it empty, a test comparing a later run with it could
    // pass without anything printed. When one fails, googletest skips the test body.
    void SetUp() override {
        build_table(dir.path(), GetParam().table, GetParam().schema(), {GetParam().row, GetParam().row});
        plain = run_report(GetParam().name, dir.path());
        ASSERT_NE(plain.out, "");
        ASSERT_EQ(plain.err, "");
    }
    // Derives the expected text from the baseline by putting a carriage return before each
    // newline: "a\nb\n" becomes "a\r\nb\r\n". Other bytes stay as they are, so a run with the
    // setting on may differ in its line ends alone.
    std::string with_crlf() const {
        std::string out;
        for (char c : plain.out) {
            if (c == '\n') out += '\r';
            out += c;
        }
        return out;
    }
    testing_support::ScratchDir dir;
    RunResult plain;
};

struct CrlfCase {
    const char* value;
    // The enumerators live in the scope of the struct, which is why the cases below write
    // CrlfCase::on without naming an enum type.
    enum { off, on, refused } expect;
};

TEST_P(ReportSettings, PrinterLineEndsTakeTheUsualWordsForOnAndOff) {
    // The groups mark the edges of what is accepted: letter case does not matter, an empty value
    // counts as off, and a near miss is refused, be it a shortened word, another number or a space
    // before or after the 1.
    const CrlfCase cases[] = {
        {"1", CrlfCase::on},       {"yes", CrlfCase::on},       {"true", CrlfCase::on},
        {"on", CrlfCase::on},      {"YES", CrlfCase::on},       {"True", CrlfCase::on},
        {"0", CrlfCase::off},      {"no", CrlfCase::off},       {"false", CrlfCase::off},
        {"off", CrlfCase::off},    {"OFF", CrlfCase::off},      {"", CrlfCase::off},
        {"2", CrlfCase::refused},  {"y", CrlfCase::refused},    {" 1", CrlfCase::refused},
        {"1 ", CrlfCase::refused}, {"crlf", CrlfCase::refused}, {"enabled", CrlfCase::refused},
    };
    for (const CrlfCase& c : cases) {
        SCOPED_TRACE(std::string("DOSDB_PRN_CRLF=\"") + c.value + "\"");
        const RunResult r = run_report(GetParam().name, dir.path(), {std::string("DOSDB_PRN_CRLF=") + c.value});
        // Status 1 is expected for accepted and refused values alike, so it only shows that the
        // program ended normally; stdout and stderr tell the outcomes apart.
        EXPECT_TRUE(r.exited && r.status == 1) << r;
        switch (c.expect) {
        case CrlfCase::off:
            EXPECT_EQ(r.out, plain.out);
            EXPECT_EQ(r.err, "");
            break;
        case CrlfCase::on:
            EXPECT_EQ(r.out, with_crlf());
            EXPECT_EQ(r.err, "");
            break;
        case CrlfCase::refused:
            EXPECT_EQ(r.out, "");
            // The message must quote the value exactly as it was given, spaces included, so " 1"
            // appears with its leading space.
            EXPECT_EQ(r.err, std::string(GetParam().name) + ": cannot print table " + GetParam().table +
                                 ": the printer device prn cannot be opened: DOSDB_PRN_CRLF is \"" + c.value +
                                 "\": it takes 1, yes, true or on, or 0, no, false or off\n");
            break;
        }
    }
}

TEST_P(ReportSettings, ADriveOrPrinterFileThatCannotBeUsedIsNamedWithTheHostsReason) {
    // An ordinary file put where a folder is expected makes the host answer "Not a directory"
    // instead of "No such file or directory".
    write_text(dir / "plain.txt", "not a directory");
    // The first letter of the table name picks the data file, so a third table starting with i
    // would need another test here.
    const std::string data_file = std::string("C:\\") + (GetParam().table[0] == 'i' ? "ITEM.DB" : "ACCOUNT.DB");
    const std::string cannot_open = std::string(GetParam().name) + ": cannot open table " + GetParam().table + " (" +
                                    data_file + "): the data file cannot be opened: ";
    const std::string cannot_print = std::string(GetParam().name) + ": cannot print table " + GetParam().table +
                                     ": the printer device prn cannot be opened: ";
    const std::string here = dir.path().string();
    struct Case {
        std::string setting;
        std::string err;
    };
    // The drive cases fail while the table is being opened; the printer cases get past that and
    // fail at the device, hence the two prefixes. The last one names an existing folder as the
    // printer file.
    const Case cases[] = {
        {"DOSDB_DRIVE_C=" + here + "/plain.txt",
         cannot_open + "DOSDB_DRIVE_C=" + here + "/plain.txt: Not a directory\n"},
        {"DOSDB_DRIVE_C=" + here + "/missing",
         cannot_open + "DOSDB_DRIVE_C=" + here + "/missing: No such file or directory\n"},
        {"DOSDB_PRN=" + here + "/missing/prn.txt",
         cannot_print + here + "/missing/prn.txt: No such file or directory\n"},
        {"DOSDB_PRN=" + here + "/plain.txt/prn.txt", cannot_print + here + "/plain.txt/prn.txt: Not a directory\n"},
        {"DOSDB_PRN=" + here, cannot_print + here + ": Is a directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        const RunResult r = run_report(GetParam().name, dir.path(), {c.setting});
        EXPECT_TRUE(r.exited && r.status == 1) << r;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    // A failed run must not create the missing folder, neither as a drive nor as the parent of the
    // printer file.
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_P(ReportSettings, ThePrinterEncodingConvertsTheCodePagesTextToUtf8) {
    // A record with letters of code page 437 in a text field the report prints: "Zoë ½" stored as
    // its bytes 5A 6F 89 20 AB (0xAB is "½" in 437, "½" in 850 too; 0x89 is "ë" in both).
    Row row = GetParam().row;
    const std::size_t text_field = GetParam().table[0] == 'i' ? 3 : 2;  // CUSTOMER, VENDOR
    // The space between the two escapes also ends the first one; a hex escape takes in as many hex
    // digits as follow it.
    row[text_field] = "Zo\x89 \xAB";
    testing_support::ScratchDir here;
    build_table(here.path(), GetParam().table, GetParam().schema(), {row});
    const RunResult stored = run_report(GetParam().name, here.path());
    // Shows that the raw bytes reach the output unchanged when nothing is set. It also protects
    // the replace further down, which would throw if the text were not found.
    ASSERT_NE(stored.out.find("Zo\x89 \xAB"), std::string::npos);
    const std::string utf8 = "Zo\xC3\xAB \xC2\xBD";
    struct Case {
        std::vector<std::string> settings;
        bool converted;
        bool crlf;
    };
    // An encoding that is unset and one that is set but empty must both leave the stored bytes
    // alone. The last case combines both settings, to show that line ends are still changed in
    // converted text.
    const Case cases[] = {
        {{}, false, false},
        {{"DOSDB_PRN_ENCODING="}, false, false},
        {{"DOSDB_PRN_ENCODING=437"}, true, false},
        {{"DOSDB_PRN_ENCODING=CP437"}, true, false},
        {{"DOSDB_PRN_ENCODING=850"}, true, false},
        {{"DOSDB_PRN_ENCODING=437", "DOSDB_PRN_CRLF=1"}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings.empty() ? std::string("unset") : c.settings[0]);
        const RunResult r = run_report(GetParam().name, here.path(), c.settings);
        EXPECT_TRUE(r.exited && r.status == 1) << r;
        EXPECT_EQ(r.err, "");
        std::string expected = stored.out;
        // Five stored bytes become seven, since ë and ½ take two bytes each in UTF-8. Only the
        // first occurrence is replaced, which suits a table of one record.
        if (c.converted) expected.replace(expected.find("Zo\x89 \xAB"), 5, utf8);
        // The fixture's helper works on the baseline of its own table, so the same change is made
        // here on this table's text.
        if (c.crlf) {
            std::string with_cr;
            for (char ch : expected) {
                if (ch == '\n') with_cr += '\r';
                with_cr += ch;
            }
            expected = with_cr;
        }
        EXPECT_EQ(r.out, expected);
    }
    const RunResult bad = run_report(GetParam().name, here.path(), {"DOSDB_PRN_ENCODING=klingon"});
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, std::string(GetParam().name) + ": cannot print table " + GetParam().table +
                           ": the printer device prn cannot be opened: DOSDB_PRN_ENCODING is \"klingon\": not a code "
                           "page iconv knows (try 437 or 850)\n");
}

TEST_P(ReportSettings, APrinterEncodingThatCannotHoldTheTextIsRefusedWithTheReason) {
    const std::string tail =
        "; the printer takes a single-byte code page that keeps ASCII, as the DOS code pages do (437, 850, 852, 857, "
        "860, 863, 865, 866 ...)\n";
    struct Case {
        const char* encoding;
        const char* reason;
    };
    // The encodings fail for different reasons. CP037 is an EBCDIC page, where 0x20 is not a
    // space. UTF-16 needs two bytes at least for a character. UTF-8 does keep ASCII, so it is
    // refused at a higher byte: 0xC2 only opens a two-byte sequence.
    const Case cases[] = {
        {"CP037", "it does not keep ASCII as it is (byte 0x20 is not its ASCII character in it)"},
        {"UTF-16", "not a single-byte code page (byte 0x20 is not a character by itself)"},
        {"UTF-8", "not a single-byte code page (byte 0xC2 is not a character by itself)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoding);
        const RunResult r = run_report(GetParam().name, dir.path(), {std::string("DOSDB_PRN_ENCODING=") + c.encoding});
        EXPECT_TRUE(r.exited && r.status == 1) << r;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string(GetParam().name) + ": cannot print table " + GetParam().table +
                             ": the printer device prn cannot be opened: DOSDB_PRN_ENCODING is \"" + c.encoding +
                             "\": " + c.reason + tail);
    }
}

TEST_P(ReportSettings, HelpAndVersionAreAnsweredWithoutOpeningAnything) {
    const std::string program = GetParam().name;
    const std::string table = GetParam().table;
    std::string file = table;
    // Shifts a lower-case letter to upper case, "item" to "ITEM"; it holds for the letters a to z
    // only, so a table name with a digit or underscore would come out wrong.
    for (char& ch : file) ch = static_cast<char>(ch - 'a' + 'A');
    for (const char* arg : {"--help", "-h", "--version"}) {
        SCOPED_TRACE(arg);
        // Also where the table is missing and the printer cannot be opened.
        testing_support::ScratchDir empty;
        // With no table and a printer path that cannot be opened, a program that tried either
        // before reading its argument would fail here instead of ending with status 0.
        const RunResult r = run({program_path(GetParam().name), arg}, empty.path(), {"DOSDB_PRN=/nonexistent/prn"});
        EXPECT_TRUE(r.exited && r.status == 0) << r;
        EXPECT_EQ(r.err, "");
        if (std::string(arg) == "--version") {
            EXPECT_EQ(r.out, program + " " + DOSDB_VERSION + "\n");
            continue;
        }
        EXPECT_TRUE(r.out.starts_with("Usage: " + program + "\n")) << r.out;
        // Looks for the names a user needs and not for the whole help text, so its wording can
        // change. The elements must all be std::string, or the type of the braced list could not
        // be deduced.
        for (const std::string& named :
             {"table " + table, file + ".DB and " + file + ".IDX", std::string("DOSDB_DRIVE_C"),
              std::string("current folder"), std::string("--version")}) {
            EXPECT_NE(r.out.find(named), std::string::npos) << named << " in\n" << r.out;
        }
    }
    // Any other argument is not read: the report runs as without it.
    const RunResult r = run({program_path(GetParam().name), "--verbose"}, dir.path());
    EXPECT_EQ(r.out, plain.out);
    EXPECT_EQ(r.err, "");
}

TEST_P(ReportSettings, AMissingTableIsSaidWithTheFolderLookedIn) {
    std::string file = GetParam().table;
    for (char& ch : file) ch = static_cast<char>(ch - 'a' + 'A');
    file += ".DB";
    testing_support::ScratchDir empty;
    // The canonical path has its symbolic links resolved, so the folder reads the same whether the
    // program finds it as its current folder or is given it in the setting.
    const std::string here = fs::canonical(empty.path()).string();
    const std::string cannot_open = std::string(GetParam().name) + ": cannot open table " + GetParam().table +
                                    " (C:\\" + file + "): the data file cannot be opened: " + here + "/" + file +
                                    ": No such file or directory\n";
    const RunResult in_cwd = run_report(GetParam().name, empty.path());
    EXPECT_EQ(in_cwd.err, cannot_open + GetParam().name + ": looked for " + file + " in " + here +
                              " (the current folder): the report reads its table in the current folder, or in the "
                              "folder DOSDB_DRIVE_C names\n");
    // The current folder does hold the table this time, yet the run must fail: a folder named by
    // the setting is used alone, with no fallback to the current one.
    const RunResult by_setting = run_report(GetParam().name, dir.path(), {"DOSDB_DRIVE_C=" + here});
    EXPECT_EQ(by_setting.err, cannot_open + GetParam().name + ": looked for " + file + " in " + here +
                                  " (DOSDB_DRIVE_C): the report reads its table in the folder DOSDB_DRIVE_C names, or "
                                  "in the current folder when it is not set\n");
    EXPECT_EQ(by_setting.out, "");
}

INSTANTIATE_TEST_SUITE_P(BothReports, ReportSettings, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<Program>& param_info) {
                             // The program's name becomes the last part of the test name, as in
                             // BothReports/ReportSettings.<test>/salesjnl. Googletest accepts only
                             // letters, digits and underscores there, and the names must differ.
                             return std::string(param_info.param.name);
                         });

}  // namespace
