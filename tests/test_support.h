// Shared test helpers: a scratch directory mapped as drive C:, checks that the platform's
// counters come back to where they started, and the example schemas.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace testing_support {

// A fresh directory under the system's temporary folder, removed again at the end.
class ScratchDir {
public:
    ScratchDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "dosdb-test-XXXXXX").string();
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        const char* made = mkdtemp(buf.data());
        path_ = made != nullptr ? made : "";
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    void write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        std::filesystem::create_directories((path_ / name).parent_path());
        std::ofstream out(path_ / name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::vector<std::uint8_t> read(const std::string& name) const {
        std::ifstream in(path_ / name, std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::filesystem::path path_;
};

// The text of a file of the project's examples folder, such as "item.schema"; the table schemas
// the tests use start from there. Throws when it cannot be read (also at static initialisation,
// where no test is running to fail).
inline std::string example_file(const std::string& name) {
    std::ifstream in(std::filesystem::path(DOSDB_SOURCE_DIR) / "examples" / name, std::ios::binary);
    if (!in) throw std::runtime_error("examples/" + name + " cannot be read");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// `text` with the first `from` in it replaced by `to`: a variation of an example schema. Throws
// when `from` is not there, so that a changed example cannot go unnoticed.
inline std::string edited(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("\"" + from + "\" is not in the text");
    text.replace(at, from.size(), to);
    return text;
}

// The names of a schema's fields, in order: the header row of a CSV file for it.
inline std::vector<std::string> schema_field_names(const std::string& schema) {
    std::vector<std::string> names;
    std::istringstream lines(schema);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string item, name;
        if (words >> item >> name && item == "field") names.push_back(name);
    }
    return names;
}

// A test fixture whose drive C: is a scratch directory, with the platform reset before and the
// descriptor and memory counters checked after each test.
class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override {
        plat_test_reset();
        plat_test_map_drive('C', dir.path().c_str());
        start = plat_counters();
    }
    void TearDown() override {
        plat_fault_clear();
        PlatCounters now = plat_counters();
        EXPECT_EQ(now.open_descriptors, start.open_descriptors) << "descriptors left open";
        EXPECT_EQ(now.live_allocations, start.live_allocations) << "blocks left allocated";
        EXPECT_EQ(now.bytes_in_use, start.bytes_in_use) << "bytes left allocated";
        plat_test_reset();
    }

    ScratchDir dir;
    PlatCounters start{};
};

// Swaps DIR/ITEM.DB and DIR/ITEM.IDX, in turn and again and again until destroyed, between the
// drive's own file (kept under the hard link DIR/keep.NAME, which the caller makes) and a
// symbolic link to ../secret/NAME; each swap is one rename, as a hostile user would make it.
class TableSwapper {
public:
    explicit TableSwapper(std::filesystem::path dir) : dir_(std::move(dir)), thread_([this] { run(); }) {}
    ~TableSwapper() {
        stop_ = true;
        thread_.join();
    }
    TableSwapper(const TableSwapper&) = delete;
    TableSwapper& operator=(const TableSwapper&) = delete;

    // The swaps made so far: a race counts when some were made while it ran.
    unsigned long swaps() const { return swaps_.load(); }

private:
    void run() {
        const std::string names[2] = {"ITEM.DB", "ITEM.IDX"};
        for (unsigned i = 0; !stop_.load(); ++i) {
            const std::string& name = names[i % 2];
            const std::filesystem::path tmp = dir_ / ("swap." + name);
            if ((i / 2) % 2 == 0) {
                ::symlink(("../secret/" + name).c_str(), tmp.c_str());
            } else {
                ::link((dir_ / ("keep." + name)).c_str(), tmp.c_str());
            }
            ::rename(tmp.c_str(), (dir_ / name).c_str());
            ++swaps_;
        }
    }

    std::filesystem::path dir_;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned long> swaps_{0};
    std::thread thread_;
};

// Runs `attempt` again and again while `swapper` swaps, until `rounds` of the attempts raced a
// swap (some were made while it ran), however slow or loaded the machine; a guard of five
// minutes ends a machine where the swaps never get their turn.
template <class Attempt>
void race_swaps(const TableSwapper& swapper, int rounds, Attempt attempt) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    for (int raced = 0; raced < rounds && std::chrono::steady_clock::now() < guard;) {
        const unsigned long before = swapper.swaps();
        attempt();
        if (swapper.swaps() != before) ++raced;
    }
}

}  // namespace testing_support
