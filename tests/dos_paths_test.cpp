// DOS path names: canonical, data-file and index-file paths of table names as on a DOS machine
// with C:\ACCTS\JAN current and A: at its root, the limits at their edges, the caller's '/'
// rewritten, and the separate steps of the canonical path.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dos/paths.h"
#include "test_support.h"

namespace {

// Runs table names through the path functions and compares whole result strings, returned lengths
// and the bytes behind each buffer. The fixture gives every test that uses it the same drives and
// current directories, and single tests then change them. Most calls go through run(), which turns
// a null result into a text, so one table can hold successes and failures alike. Tests that look
// at the caller's string, or at one step of the canonical path, call the functions directly on
// their own buffers.
constexpr char kSentinel = '\x7E';

// A new fixture object is built for each TEST_F, and SetUp runs before its body, so a drive or
// directory changed in one test is set back for the next.
class PathsTest : public testing_support::PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        // Drives are numbered in two ways here: the current drive counts from 0, so 2 is C:, while
        // the directory calls count from 1, so 3 is C: and 1 is A:. Mixing them up would set the
        // directory of another drive.
        plat_test_set_current_drive(2);
        plat_test_set_current_dir(3, "ACCTS\\JAN");
        plat_test_map_drive('A', floppy.path().c_str());
        plat_test_set_current_dir(1, "");
    }

    // Runs one of the path operations on a copy of `name` with capacity `size`, in a buffer of
    // `size` + 4 bytes followed by sentinels. Gives the result, or "<null>"; checks that the
    // result is the buffer and that nothing is written past size (+ 4 for the file paths).
    using PathOp = char* (*)(char*, char*, std::int16_t);
    // The name is copied because the operations write into it. `slack` is the room allowed beyond
    // `size`: 0 for the canonical path, 4 for the file paths, whose added extension may go past
    // the stated size. With size 78 and slack 4, bytes 0 to 81 may be written and the 16 from 82
    // on must stay untouched. A negative size counts as no room.
    std::string run(PathOp op, const std::string& name, std::int16_t size = 78, std::size_t slack = 0) {
        std::vector<char> writable(name.begin(), name.end());
        writable.push_back('\0');
        const std::size_t room = static_cast<std::size_t>(size > 0 ? size : 0) + slack;
        std::vector<char> buffer(room + 16, kSentinel);
        char* result = op(writable.data(), buffer.data(), size);
        // Checked before the null test below, so a call that fails is held to the same bound as
        // one that succeeds.
        for (std::size_t i = room; i < buffer.size(); ++i) {
            EXPECT_EQ(buffer[i], kSentinel) << "written past the buffer at " << i;
        }
        // Must come before the string is built, as a std::string cannot be made from a null
        // pointer.
        if (result == nullptr) return "<null>";
        EXPECT_EQ(result, buffer.data());
        return std::string(result);
    }

    // The directory behind drive A:. As a member it exists before SetUp maps it and lasts until
    // the fixture is destroyed.
    testing_support::ScratchDir floppy;
};

// Stands before kExamples on purpose: objects of one source file are initialized in order, and the
// table copies this string. A successful path starts with a drive letter, so the two cannot be
// confused.
const std::string kFail = "<null>";

struct Example {
    const char* name;
    std::string canonical;
    std::string data;
    std::string index;
};

// Leading "..\" steps each take one directory off the current one: from ACCTS\JAN, two steps reach
// the root and a third fails. The same step further inside a name is kept as written, as in
// SUB\..\ITEM. The file paths replace the extension of the canonical path, not of the name: "a.b."
// first loses its final dot to become A.B, and then .B gives way, leaving A.DB. Letters are raised
// to upper case, but the byte E9 stays as it is.
const Example kExamples[] = {
    {"item", "C:\\ACCTS\\JAN\\ITEM", "C:\\ACCTS\\JAN\\ITEM.DB", "C:\\ACCTS\\JAN\\ITEM.IDX"},
    {"a:item", "A:\\ITEM", "A:\\ITEM.DB", "A:\\ITEM.IDX"},
    {"..\\data\\item.x", "C:\\ACCTS\\DATA\\ITEM.X", "C:\\ACCTS\\DATA\\ITEM.DB", "C:\\ACCTS\\DATA\\ITEM.IDX"},
    {"C:\\X\\Y.DB", "C:\\X\\Y.DB", "C:\\X\\Y.DB", "C:\\X\\Y.IDX"},
    {"c:item.db", "C:\\ACCTS\\JAN\\ITEM.DB", "C:\\ACCTS\\JAN\\ITEM.DB", "C:\\ACCTS\\JAN\\ITEM.IDX"},
    {"sub/item", "C:\\ACCTS\\JAN\\SUB\\ITEM", "C:\\ACCTS\\JAN\\SUB\\ITEM.DB", "C:\\ACCTS\\JAN\\SUB\\ITEM.IDX"},
    {".\\item", "C:\\ACCTS\\JAN\\ITEM", "C:\\ACCTS\\JAN\\ITEM.DB", "C:\\ACCTS\\JAN\\ITEM.IDX"},
    {"item.", "C:\\ACCTS\\JAN\\ITEM", "C:\\ACCTS\\JAN\\ITEM.DB", "C:\\ACCTS\\JAN\\ITEM.IDX"},
    {"invoice.d", "C:\\ACCTS\\JAN\\INVOICE.D", "C:\\ACCTS\\JAN\\INVOICE.DB", "C:\\ACCTS\\JAN\\INVOICE.IDX"},
    {"a.b.c", "C:\\ACCTS\\JAN\\A.B.C", "C:\\ACCTS\\JAN\\A.B.DB", "C:\\ACCTS\\JAN\\A.B.IDX"},
    {"a.b.", "C:\\ACCTS\\JAN\\A.B", "C:\\ACCTS\\JAN\\A.DB", "C:\\ACCTS\\JAN\\A.IDX"},
    {"sub\\..\\item", "C:\\ACCTS\\JAN\\SUB\\..\\ITEM", "C:\\ACCTS\\JAN\\SUB\\..\\ITEM.DB",
     "C:\\ACCTS\\JAN\\SUB\\..\\ITEM.IDX"},
    {"\\..\\item", "C:\\..\\ITEM", "C:\\..\\ITEM.DB", "C:\\..\\ITEM.IDX"},
    {"data\\", "C:\\ACCTS\\JAN\\DATA\\", "C:\\ACCTS\\JAN\\DATA\\.DB", "C:\\ACCTS\\JAN\\DATA\\.IDX"},
    {"..", "C:\\ACCTS\\JAN\\", "C:\\ACCTS\\JAN\\.DB", "C:\\ACCTS\\JAN\\.IDX"},
    {".x", "C:\\ACCTS\\JAN\\", "C:\\ACCTS\\JAN\\.DB", "C:\\ACCTS\\JAN\\.IDX"},
    {"\\.x", "C:\\.X", "C:\\.DB", "C:\\.IDX"},
    {"a:", "A:\\", "A:\\.DB", "A:\\.IDX"},
    {"..\\..\\..\\item", kFail, kFail, kFail},
    {"ab:c", kFail, kFail, kFail},
    {"longername", kFail, kFail, kFail},
    {"item.text", kFail, kFail, kFail},
    {"x:item", kFail, kFail, kFail},
    // Beyond the worked examples.
    {"x:\\item", "X:\\ITEM", "X:\\ITEM.DB", "X:\\ITEM.IDX"},  // absolute: the drive is not asked
    {"..\\..\\item", "C:\\ITEM", "C:\\ITEM.DB", "C:\\ITEM.IDX"},
    {"a:..\\item", kFail, kFail, kFail},  // A: is at its root
    {"sub\\.\\item", "C:\\ACCTS\\JAN\\SUB\\.\\ITEM", "C:\\ACCTS\\JAN\\SUB\\.\\ITEM.DB",
     "C:\\ACCTS\\JAN\\SUB\\.\\ITEM.IDX"},
    {"Item.Db", "C:\\ACCTS\\JAN\\ITEM.DB", "C:\\ACCTS\\JAN\\ITEM.DB", "C:\\ACCTS\\JAN\\ITEM.IDX"},
    {"caf\xe9", "C:\\ACCTS\\JAN\\CAF\xe9", "C:\\ACCTS\\JAN\\CAF\xe9.DB", "C:\\ACCTS\\JAN\\CAF\xe9.IDX"},
    {"", "C:\\ACCTS\\JAN\\", "C:\\ACCTS\\JAN\\.DB", "C:\\ACCTS\\JAN\\.IDX"},
    {":item", kFail, kFail, kFail},
};

TEST_F(PathsTest, WorkedExamples) {
    for (const Example& e : kExamples) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(run(path_canonical, e.name), e.canonical);
        // The last argument is the slack for the extension that the file functions add; the
        // canonical call above gets none.
        EXPECT_EQ(run(path_data_file, e.name, 78, 4), e.data);
        EXPECT_EQ(run(path_index_file, e.name, 78, 4), e.index);
    }
}

// Only the part taken from the name is raised to upper case. The directory set here ends in a
// backslash, and the result must not double it; "..\" has to take off "case" together with that
// final backslash.
TEST_F(PathsTest, CurrentDirectoryIsUsedUnchanged) {
    plat_test_set_current_dir(3, "Mixed\\case\\");
    EXPECT_EQ(run(path_canonical, "..\\item"), "C:\\Mixed\\ITEM");
    EXPECT_EQ(run(path_canonical, "item"), "C:\\Mixed\\case\\ITEM");
}

TEST_F(PathsTest, OtherCurrentDrive) {
    plat_test_set_current_drive(0);
    EXPECT_EQ(run(path_canonical, "item"), "A:\\ITEM");
    // Counted from 0, so 23 is X:. A relative name needs the current directory of that drive and
    // fails, while "\item" starts at the root and needs only the letter.
    plat_test_set_current_drive(23);  // X:, not present
    EXPECT_EQ(run(path_canonical, "item"), kFail);
    EXPECT_EQ(run(path_canonical, "\\item"), "X:\\ITEM");
}

TEST_F(PathsTest, LimitsAtTheirEdges) {
    // With a backslash on either side these 61 letters make a directory part of 63 characters, the
    // longest accepted; one more D makes 64.
    const std::string l61(61, 'D');
    struct Case {
        const char* label;
        const char* current_dir_c;
        std::string name;
        std::int16_t size;
        std::string expect;
    };
    const Case cases[] = {
        // The directory part in the name: 63 characters accepted, 64 fail.
        {"absolute dir 63", "ACCTS\\JAN", "\\" + l61 + "\\f", 78, "C:\\" + l61 + "\\F"},
        {"absolute dir 64", "ACCTS\\JAN", "\\" + l61 + "D\\f", 78, kFail},
        // Relative, with "..\" steps that keep the full directory short.
        {"relative dir 63", "A", "..\\" + std::string(59, 'r') + "\\f", 78, "C:\\" + std::string(59, 'R') + "\\F"},
        {"relative dir 64", "A", "..\\" + std::string(60, 'r') + "\\f", 78, kFail},
        // The full directory: current dir, backslashes and the rest, at most 64.
        {"full dir 64", "ACCTS\\JAN", std::string(52, 's') + "\\f", 78,
         "C:\\ACCTS\\JAN\\" + std::string(52, 'S') + "\\F"},
        {"full dir 65", "ACCTS\\JAN", std::string(53, 's') + "\\f", 78, kFail},
        {"root dir 64", "", std::string(62, 's') + "\\f", 78, "C:\\" + std::string(62, 'S') + "\\F"},
        // A 77-character path fits in 78 bytes; 78 characters do not.
        {"77 characters", "ACCTS\\JAN", "\\" + l61 + "\\basename.ext", 78, "C:\\" + l61 + "\\BASENAME.EXT"},
        {"one more letter", "ACCTS\\JAN", "\\" + l61 + "D\\basename.ext", 78, kFail},
        {"64 dir, 8 base, 3 ext", "ACCTS\\JAN", std::string(52, 's') + "\\basename.ab", 78,
         "C:\\ACCTS\\JAN\\" + std::string(52, 'S') + "\\BASENAME.AB"},
        {"78 characters", "ACCTS\\JAN", std::string(52, 's') + "\\basename.abc", 78, kFail},
        {"78 characters in 79", "ACCTS\\JAN", std::string(52, 's') + "\\basename.abc", 79,
         "C:\\ACCTS\\JAN\\" + std::string(52, 'S') + "\\BASENAME.ABC"},
        // Base name and extension limits.
        {"base 8", "ACCTS\\JAN", "abcdefgh", 78, "C:\\ACCTS\\JAN\\ABCDEFGH"},
        {"base 9", "ACCTS\\JAN", "abcdefghi", 78, kFail},
        {"ext 4", "ACCTS\\JAN", "a.bcd", 78, "C:\\ACCTS\\JAN\\A.BCD"},
        {"ext 5", "ACCTS\\JAN", "a.bcde", 78, kFail},
        // Small capacities: the whole path and its NUL must fit.
        {"size 3", "", "a:", 3, kFail},
        {"size 4", "", "a:", 4, "A:\\"},
        {"size 7 short", "", "item", 7, kFail},
        {"size 8", "", "item", 8, "C:\\ITEM"},
        {"size 10 for ext", "", "item.db", 10, kFail},
        {"size 11", "", "item.db", 11, "C:\\ITEM.DB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Set for each row, since the length of the current directory counts towards the full
        // directory limit and must not carry over from the row before.
        plat_test_set_current_dir(3, c.current_dir_c);
        EXPECT_EQ(run(path_canonical, c.name, c.size), c.expect);
    }
}

// Below 3 there is no room even for "C:" and its NUL. All three functions must return null and
// leave the buffer alone, and the file functions must not add an extension after the failure. The
// slashes in the name are rewritten all the same.
TEST_F(PathsTest, SizeBelowThreeWritesNothing) {
    for (std::int16_t size :
         {std::int16_t{2}, std::int16_t{1}, std::int16_t{0}, std::int16_t{-1}, std::int16_t{-32768}}) {
        SCOPED_TRACE(size);
        // Declared inside the loop so that each size starts with a '/' again; after the first call
        // the name already holds a backslash.
        char name[] = "sub/item";
        char buffer[8];
        std::memset(buffer, kSentinel, sizeof buffer);
        EXPECT_EQ(path_canonical(name, buffer, size), nullptr);
        EXPECT_EQ(path_data_file(name, buffer, size), nullptr);
        EXPECT_EQ(path_index_file(name, buffer, size), nullptr);
        for (char b : buffer) EXPECT_EQ(b, kSentinel);
        EXPECT_STREQ(name, "sub\\item");
    }
}

// The rewriting covers the whole string and happens whether or not the path is accepted: "ab:c/d"
// has a bad drive part, yet its slash is changed. Letters keep their case in the caller's string.
TEST_F(PathsTest, SlashesRewrittenInTheCallersString) {
    const struct {
        const char* before;
        const char* after;
        bool ok;
    } cases[] = {
        {"sub/item", "sub\\item", true},
        {"a:/x/y/item.db", "a:\\x\\y\\item.db", true},
        {"a/b/longername", "a\\b\\longername", false},  // rewritten although the call fails
        {"ab:c/d", "ab:c\\d", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        char name[32];
        std::strcpy(name, c.before);
        char buffer[79];
        EXPECT_EQ(path_canonical(name, buffer, 78) != nullptr, c.ok);
        EXPECT_STREQ(name, c.after);
    }
}

// A plain TEST, since path_set_ext works on the string alone and asks for no drive. It edits in
// place, so the array must have room for the added extension.
TEST(PathSetExt, ReplacesOrAppends) {
    const struct {
        const char* path;
        const char* ext;
        const char* expect;
    } cases[] = {
        {"C:\\ACCTS\\JAN\\A.B", ".DB", "C:\\ACCTS\\JAN\\A.DB"},  // from the last '.'
        {"C:\\ACCTS\\JAN\\A.B.C", ".IDX", "C:\\ACCTS\\JAN\\A.B.IDX"},
        {"C:\\ACCTS\\JAN\\DATA\\", ".DB", "C:\\ACCTS\\JAN\\DATA\\.DB"},  // only the extension
        {"C:\\X.Y\\ITEM", ".DB", "C:\\X.Y\\ITEM.DB"},                    // a '.' in a directory stays
        {"a.b/c", ".DB", "a.b/c.DB"},                                    // '/' ends the scan too
        {".x", ".DB", ".x.DB"},                                          // the first character is not looked at
        {"x.", ".IDX", "x.IDX"},
        {"", ".DB", ".DB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        char path[40];
        std::strcpy(path, c.path);
        EXPECT_EQ(path_set_ext(path, c.ext), path);
        EXPECT_STREQ(path, c.expect);
    }
}

// ---- The steps ----------------------------------------------------------------------------------

using Step = std::int16_t (*)(const char*, char*, std::int16_t);

// One call of a single step. `size` includes the NUL while `length` does not, so "ITEM" needs size
// 5 and gives 4. A null `out` means that the text is not compared.
struct StepCase {
    const char* label;
    Step step;
    const char* name;
    std::int16_t size;
    std::int16_t length;  // -1: fails
    const char* out;
};

TEST_F(PathsTest, StepsOnTheName) {
    // Sizes 9 and 5 are the full room of a base name (8 and NUL) and of an extension (dot, 3 and
    // NUL). The directory part of "x\.." takes in the final "..", but that of "x\..." stops after
    // the backslash. The base runs to the last dot, so "f.g.h" splits into F.G and .H, and a lone
    // dot gives an empty extension.
    const StepCase cases[] = {
        {"drive of c:x", path_drive_part, "c:x", 79, 2, "C:"},
        {"drive of item", path_drive_part, "item", 79, 0, ""},
        {"drive of ab:c", path_drive_part, "ab:c", 79, -1, nullptr},
        {"drive, no room", path_drive_part, "c:x", 2, -1, nullptr},
        {"dir of a:sub\\x", path_dir_part, "a:sub\\x", 79, 4, "SUB\\"},
        {"dir of x\\..", path_dir_part, "x\\..", 79, 4, "X\\.."},
        {"dir of x\\...", path_dir_part, "x\\...", 79, 2, "X\\"},
        {"dir of item", path_dir_part, "item", 79, 0, ""},
        {"dir, no room", path_dir_part, "sub\\x", 4, -1, nullptr},
        {"base of a:\\d.e\\f.g.h", path_base_part, "a:\\d.e\\f.g.h", 9, 3, "F.G"},
        {"base of d\\.", path_base_part, "d\\.", 9, 0, ""},
        {"base, no room", path_base_part, "item", 4, -1, nullptr},
        {"base, just room", path_base_part, "item", 5, 4, "ITEM"},
        {"ext of x.abc", path_ext_part, "x.abc", 5, 4, ".ABC"},
        {"ext of d.e\\f", path_ext_part, "d.e\\f", 5, 0, ""},
        {"ext of c:.x", path_ext_part, "c:.x", 5, 2, ".X"},
        {"ext of .", path_ext_part, ".", 5, 0, ""},
        {"ext, no room", path_ext_part, "x.abc", 4, -1, nullptr},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.label);
        char out[80];
        std::memset(out, kSentinel, sizeof out);
        EXPECT_EQ(c.step(c.name, out, c.size), c.length);
        if (c.out != nullptr) {
            EXPECT_STREQ(out, c.out);
        }
        // The array is one byte longer than the largest size used, so at least one sentinel is
        // checked in every row, failing rows included.
        for (std::size_t i = static_cast<std::size_t>(c.size > 0 ? c.size : 0); i < sizeof out; ++i) {
            EXPECT_EQ(out[i], kSentinel);
        }
    }
}

TEST_F(PathsTest, StepsOnDriveAndDirectory) {
    char out[80];
    // An empty drive part stands for the current drive, C: here. The two characters and the NUL
    // need a size of 3, and 2 fails.
    EXPECT_EQ(path_full_drive("", out, 3), 2);
    EXPECT_STREQ(out, "C:");
    EXPECT_EQ(path_full_drive("A:", out, 3), 2);
    EXPECT_STREQ(out, "A:");
    EXPECT_EQ(path_full_drive("", out, 2), -1);

    const struct {
        const char* drive;
        const char* dir;
        std::int16_t size;
        std::int16_t length;
        const char* out;
    } cases[] = {
        {"C:", "", 65, 11, "\\ACCTS\\JAN\\"},
        {"C:", ".\\..\\DATA\\", 65, 12, "\\ACCTS\\DATA\\"},
        {"C:", "SUB\\..\\", 65, 18, "\\ACCTS\\JAN\\SUB\\..\\"},
        {"C:", "\\..\\", 65, 4, "\\..\\"},
        {"A:", "", 65, 1, "\\"},
        {"A:", "..\\", 65, -1, nullptr},
        {"X:", "", 65, -1, nullptr},
        {"X:", "\\D\\", 65, 3, "\\D\\"},
        {"C:", "", 11, -1, nullptr},
        {"C:", "", 12, 11, "\\ACCTS\\JAN\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.drive) + c.dir);
        EXPECT_EQ(path_full_dir(c.drive, c.dir, out, c.size), c.length);
        // `out` is shared by all rows, so after a failure it may still hold text from an earlier
        // one and is not compared.
        if (c.out != nullptr) {
            EXPECT_STREQ(out, c.out);
        }
    }
}

}  // namespace
