// The printer stream's blocks (1 MB): text whole and in order across block ends, CR LF line ends
// applied on the way out, formats the formatter does not serve, and lost text counted with the
// host's reason, except what a closed pipe refused.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "test_support.h"

using testing_support::PlatformTest;

namespace {

// Prints through the printer stream, to a file or a device that refuses the text, and compares
// what arrives with text built in the test or printed a second way. Each test sets the
// environment, opens the stream, prints more than a block where block ends matter, and closes it
// before looking at the file or the loss counters. The fixture clears the settings its tests share
// and reads the output back as raw bytes.
class PlatformPrinterBlocks : public PlatformTest {
protected:
    // The environment belongs to the whole process, so a setting left here would change where and
    // how a later test prints.
    void TearDown() override {
        unsetenv("DOSDB_PRN");
        unsetenv("DOSDB_PRN_CRLF");
        PlatformTest::TearDown();
    }
    std::string printed(const char* name) {
        const std::vector<std::uint8_t> bytes = dir.read(name);
        return std::string(bytes.begin(), bytes.end());
    }
};

TEST_F(PlatformPrinterBlocks, TextIsWholeAcrossBlocksWithEitherLineEnd) {
    for (bool crlf : {false, true}) {
        SCOPED_TRACE(crlf);
        const std::string name = crlf ? "crlf.txt" : "lf.txt";
        // Each pass has its own file, so the text of the first cannot end up in front of the
        // second's.
        setenv("DOSDB_PRN", (dir / name).c_str(), 1);
        if (crlf) setenv("DOSDB_PRN_CRLF", "1", 1);
        PrnStream* s = plat_prn_open("prn", "a");
        ASSERT_NE(s, nullptr);
        std::string want;
        const std::string field(1100000, 'f');  // longer than a block
        for (int i = 0; i < 5000; ++i) {
            char line[128];
            // The line end inside the %-6s argument must be expanded like those of the format, but
            // not counted in the result. For i = 8 the text is "8|1.00|ab\ncd |8\n": the call
            // returns 16, and with CR LF 18 bytes reach the file.
            std::snprintf(line, sizeof line, "%d|%.2f|%-6s|%x\n", i, i / 8.0, "ab\ncd", static_cast<unsigned>(i));
            EXPECT_EQ(plat_prn_printf(s, "%d|%.2f|%-6s|%x\n", i, i / 8.0, "ab\ncd", static_cast<unsigned>(i)),
                      static_cast<int>(std::string(line).size()));
            want += line;
            if (i % 1000 == 0) {
                plat_prn_printf(s, "%s\n", field.c_str());
                want += field + "\n";
            }
        }
        EXPECT_EQ(plat_prn_close(s), 0);
        if (crlf) {
            std::string expanded;
            for (char c : want) {
                if (c == '\n') expanded += '\r';
                expanded += c;
            }
            want = expanded;
        }
        EXPECT_EQ(printed(name.c_str()), want);
    }
}

TEST_F(PlatformPrinterBlocks, LostTextIsCountedWithTheHostsReason) {
    for (bool crlf : {false, true}) {
        SCOPED_TRACE(crlf);
        if (crlf) setenv("DOSDB_PRN_CRLF", "1", 1);
        setenv("DOSDB_PRN", "/dev/full", 1);
        // The counters run on from one stream to the next, so each pass compares differences.
        const PrnLoss before = plat_prn_loss();
        PrnStream* s = plat_prn_open("prn", "a");
        ASSERT_NE(s, nullptr);
        for (int i = 0; i < 30000; ++i) plat_prn_printf(s, "%s\n", std::string(49, 'x').c_str());  // 1,500,000 bytes
        EXPECT_EQ(plat_prn_printf(s, "more"), -1);  // the stream has failed by now
        EXPECT_EQ(plat_prn_close(s), -1);
        const PrnLoss after = plat_prn_loss();
        // 30,000 lines of 50 bytes plus the 4 of "more", which counts as produced and lost
        // although its call failed. With CR LF each line adds one byte, giving 1,530,004; "more"
        // has no line end.
        const std::int64_t bytes = 1500004 + (crlf ? 30000 : 0);
        EXPECT_EQ(after.lost - before.lost, bytes);
        EXPECT_EQ(after.produced - before.produced, bytes);
        EXPECT_EQ(after.error, ENOSPC);
    }
}

// A call with a constant format is written by the code made for it at compile time; the same
// call through the function itself must give the same bytes and results, across block ends,
// with either line end and a code page, for a text longer than a block, on a stream not open and
// on a stream whose writes failed.
TEST_F(PlatformPrinterBlocks, ConstantFormatsPrintWhatTheFunctionPrints) {
    for (const char* code_page : {"", "437"}) {
        for (bool crlf : {false, true}) {
            SCOPED_TRACE(std::string(code_page) + (crlf ? " crlf" : " lf"));
            if (crlf) setenv("DOSDB_PRN_CRLF", "1", 1);
            setenv("DOSDB_PRN_ENCODING", code_page, 1);
            std::string text[2];
            constexpr std::size_t field_length = 1100000;  // longer than a block
            for (int through_function = 0; through_function < 2; ++through_function) {
                // The two names serve every pass of the outer loops, so the file of an earlier
                // pass is removed before the stream is opened.
                const std::string name = through_function != 0 ? "function.txt" : "fixed.txt";
                ::unlink((dir / name).c_str());
                setenv("DOSDB_PRN", (dir / name).c_str(), 1);
                PrnStream* s = plat_prn_open("prn", "a");
                ASSERT_NE(s, nullptr);
                const std::string field(field_length, 'f');
                for (int i = 0; i < 5000; ++i) {
                    // The product outgrows 16 bits at i = 2521, where 32773 becomes -32763, so %d
                    // is tried with negative numbers and an argument narrower than int.
                    const auto number = static_cast<std::int16_t>(i * 13);
                    // Byte 0x82 is outside ASCII (e with an acute accent in code page 437), so the
                    // code page has something to act on.
                    const char* vendor = i % 3 == 0 ? "Caf\x82 Nord" : "Staples";
                    char line[256];
                    const int length =
                        std::snprintf(line, sizeof line, "RECORD NUMBER  %d\tVENDOR: %44s\nEXPENSE: %.2f\t%-8s|%5d%%\n",
                                      number, vendor, i / 8.0, "ab\ncd", i);
                    if (through_function != 0) {
                        // A name in parentheses is not expanded as a function-like macro, so this
                        // reaches the function itself. The format stands in three places, which
                        // must stay the same.
                        EXPECT_EQ((plat_prn_printf)(s, "RECORD NUMBER  %d\tVENDOR: %44s\nEXPENSE: %.2f\t%-8s|%5d%%\n",
                                                    number, vendor, i / 8.0, "ab\ncd", i),
                                  length);
                    } else {
                        EXPECT_EQ(plat_prn_printf(s, "RECORD NUMBER  %d\tVENDOR: %44s\nEXPENSE: %.2f\t%-8s|%5d%%\n",
                                                  number, vendor, i / 8.0, "ab\ncd", i),
                                  length);
                    }
                    if (i % 1000 == 0) {
                        if (through_function != 0) {
                            (plat_prn_printf)(s, "%s\n", field.c_str());
                            (plat_prn_printf)(s, "\f*****\n\n");
                        } else {
                            plat_prn_printf(s, "%s\n", field.c_str());
                            plat_prn_printf(s, "\f*****\n\n");
                        }
                    }
                }
                EXPECT_EQ(plat_prn_close(s), 0);
                // The closed stream is used on purpose: the call must answer -1.
                EXPECT_EQ(plat_prn_printf(s, "closed %d", 1), -1);  // no longer open
                text[through_function] = printed(name.c_str());
            }
            // The shortest line, at i = 0, has 100 bytes, so 78 a line is a low bound. It keeps
            // two empty or cut texts from passing as equal.
            EXPECT_GT(text[0].size(), 5000u * 78 + 5 * field_length);
            // A plain truth check keeps a mismatch from printing two texts of over 5 MB.
            EXPECT_TRUE(text[0] == text[1]);
            unsetenv("DOSDB_PRN_ENCODING");
        }
    }
    setenv("DOSDB_PRN", "/dev/full", 1);
    PrnStream* s = plat_prn_open("prn", "a");
    ASSERT_NE(s, nullptr);
    for (int i = 0; i < 30000; ++i)
        plat_prn_printf(s, "%s %d\n", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", i % 10);
    EXPECT_EQ(plat_prn_printf(s, "more %d", 1), -1);  // the stream has failed by now
    EXPECT_EQ(plat_prn_close(s), -1);
}

// Gives the same answer whatever the arguments, so a refused write comes back to the caller as a
// failure.
std::int16_t answer_fail(std::int16_t, std::int16_t) { return PLAT_CRITICAL_FAIL; }

// Runs in a child process, because descriptor 1 is replaced by a pipe whose reading end is closed.
// The 100,000 bytes fit in one block, so it is the close that must report the refusal. The exit
// code tells which step went wrong: 4 the pipe, 5 the open, 6 a close without failure, 7 text
// counted as lost.
TEST_F(PlatformPrinterBlocks, TextRefusedByAClosedPipeIsNoLoss) {
    EXPECT_EXIT(
        {
            const PrnLoss before = plat_prn_loss();
            int ends[2];
            if (::pipe(ends) != 0 || ::dup2(ends[1], 1) < 0) std::_Exit(4);
            ::close(ends[0]);
            ::close(ends[1]);
            plat_set_critical_handler(answer_fail);
            PrnStream* s = plat_prn_open("prn", "a");
            if (s == nullptr) std::_Exit(5);
            const std::string big(100000, 'z');
            plat_prn_printf(s, "%s", big.c_str());
            if (plat_prn_close(s) != -1) std::_Exit(6);
            std::_Exit(plat_prn_loss().lost == before.lost ? 0 : 7);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
