// Replays the fuzz corpus (fuzz/corpus/<target>/*) and the crash files found by fuzzing and
// since fixed (fuzz/crashes/<target>-<name>) through the same drivers the fuzz targets run, so
// that a damaged file that once crashed the library is tried again by every test run. Crash
// files that still crash wait in fuzz/crashes-open/, which is not replayed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/drivers.h"
#include "platform/platform.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Turns each regular file under the corpus and crash directories into one parameterized test.
// collect_cases pairs a file with a target from this list, and the fixture looks up that target's
// driver, gives it a scratch directory and feeds it the file's bytes. The names here serve as
// corpus directory names, crash file prefixes and driver_for keys, so all three must agree.
const char* const kTargets[] = {"table_open", "table_faults", "index",      "index_faults",
                                "dos_values", "dos_paths",    "sqlite_vtab"};

struct ReplayCase {
    std::string target;
    fs::path file;
    std::string name;  // for the test name: letters, digits and underscores only
};

// Other characters become underscores, so "index-a.bin" of kind "crash" gives "crash_index_a_bin".
// GoogleTest rejects duplicate names, so files of one kind must differ in more than punctuation.
std::string test_name(const std::string& kind, const fs::path& file) {
    std::string name = kind + "_" + file.filename().string();
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

std::vector<ReplayCase> collect_cases() {
    const fs::path root = fs::path(DOSDB_SOURCE_DIR) / "fuzz";
    std::vector<ReplayCase> cases;
    std::error_code ec;
    for (const char* target : kTargets) {
        const fs::path dir = root / "corpus" / target;
        // With the error code overload a missing directory gives false instead of throwing, and
        // the target just adds no cases.
        if (!fs::is_directory(dir, ec)) continue;
        for (const auto& entry : fs::directory_iterator(dir, ec)) {
            if (entry.is_regular_file())
                cases.push_back({target, entry.path(), test_name(std::string("corpus_") + target, entry.path())});
        }
    }
    if (fs::is_directory(root / "crashes", ec)) {
        for (const auto& entry : fs::directory_iterator(root / "crashes", ec)) {
            if (!entry.is_regular_file()) continue;
            const std::string file = entry.path().filename().string();
            for (const char* target : kTargets) {
                // The dash keeps "index" from claiming "index_faults-x". A file that matches no
                // target is left out.
                if (file.rfind(std::string(target) + "-", 0) == 0) {
                    cases.push_back({target, entry.path(), test_name("crash", entry.path())});
                    break;
                }
            }
        }
    }
    // Directory iteration order is unspecified; sorting keeps the test order stable.
    std::sort(cases.begin(), cases.end(), [](const ReplayCase& a, const ReplayCase& b) { return a.name < b.name; });
    return cases;
}

class FuzzReplay : public ::testing::TestWithParam<ReplayCase> {
protected:
    // Runs even after a failed ASSERT, and before the scratch directory member is destroyed.
    void TearDown() override { plat_test_reset(); }
    testing_support::ScratchDir dir;
};

TEST_P(FuzzReplay, RunsCleanThroughItsDriver) {
    const ReplayCase& c = GetParam();
    fuzz_drivers::Driver driver = fuzz_drivers::driver_for(c.target);
    ASSERT_NE(driver, nullptr) << c.target;
    std::ifstream in(c.file, std::ios::binary);
    ASSERT_TRUE(in) << c.file;
    // The extra parentheses stop this from being parsed as a function declaration. An empty file
    // gives a size of 0.
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fuzz_drivers::set_scratch_dir(dir.path().string());
    // A driver reports success as an empty string; other text fails the test and is printed.
    EXPECT_EQ(driver(bytes.data(), bytes.size()), "") << c.file;
}

INSTANTIATE_TEST_SUITE_P(Files, FuzzReplay, ::testing::ValuesIn(collect_cases()),
                         [](const ::testing::TestParamInfo<ReplayCase>& param) { return param.param.name; });

// Collecting passes over absent directories silently, so this test is what fails when a target has
// no case at all.
TEST(FuzzCorpus, EveryTargetHasSeeds) {
    const std::vector<ReplayCase> cases = collect_cases();
    for (const char* target : kTargets) {
        EXPECT_TRUE(std::any_of(cases.begin(), cases.end(), [&](const ReplayCase& c) { return c.target == target; }))
            << "no seeds for " << target;
    }
}

}  // namespace
