// A libFuzzer target around one driver of drivers.h, chosen at build time by
// DOSDB_FUZZ_DRIVER (the driver's target name, e.g. "index"). Each process works in a scratch
// directory of its own, dosdb-fuzz-PID in /dev/shm (memory, so that rewriting the files at every
// run costs little) or else in the temporary folder, mapped as drive C: and removed at exit.
// libFuzzer's workers often end without running exit handlers, so each process also removes the
// directories of processes that no longer run.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/drivers.h"

#ifndef DOSDB_FUZZ_DRIVER
#error "DOSDB_FUZZ_DRIVER names the driver this target runs"
#endif

namespace {

fuzz_drivers::Driver driver = nullptr;
std::filesystem::path scratch;

const std::string kPrefix = "dosdb-fuzz-";

void remove_scratch() {
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
}

// Removes the scratch directories in `base` whose process has ended.
void remove_stale(const std::filesystem::path& base) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kPrefix, 0) != 0) continue;
        const std::string pid = name.substr(kPrefix.size());
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code gone;
        if (!std::filesystem::exists("/proc/" + pid, gone)) std::filesystem::remove_all(entry.path(), gone);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    driver = fuzz_drivers::driver_for(DOSDB_FUZZ_DRIVER);
    if (driver == nullptr) {
        std::fprintf(stderr, "no fuzz driver named %s\n", DOSDB_FUZZ_DRIVER);
        std::abort();
    }
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    remove_stale(base);
    scratch = base / (kPrefix + std::to_string(getpid()));
    std::filesystem::remove_all(scratch, ec);
    std::filesystem::create_directories(scratch, ec);
    if (ec) {
        std::fprintf(stderr, "cannot make %s\n", scratch.c_str());
        std::abort();
    }
    fuzz_drivers::set_scratch_dir(scratch.string());
    std::atexit(remove_scratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string problems = driver(data, size);
    if (!problems.empty()) {
        std::fprintf(stderr, "dosdb fuzz driver %s: %s\n", DOSDB_FUZZ_DRIVER, problems.c_str());
        std::abort();
    }
    return 0;
}
