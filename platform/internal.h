// What the platform's source files share: the drives, the test seams and the program-end hook.
// Private to platform/: nothing outside this folder includes it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace plat_detail {

// ---- Settings and drives ------------------------------------------------------------------------

constexpr int kDrives = 26;

struct Drives {
    std::array<std::optional<std::string>, kDrives> host_dir;  // absent: the drive does not exist
    std::array<std::string, kDrives> current_dir;              // DOS form, "" at the root
    std::int16_t current_drive = 2;                            // C:
};

// The drives as the settings give them (DOSDB_DRIVE_x; C: defaults to the start directory).
void load_drive_settings(Drives& d);
Drives& drives();

// ---- Fault plan and counters --------------------------------------------------------------------

constexpr int kKinds = 6;

struct FaultPlan {
    bool active = false;
    std::int64_t nth = 0;
    bool persistent = false;
    std::int64_t seen = 0;
};

struct Seams {
    std::array<FaultPlan, kKinds> plans{};
    std::array<std::int64_t, kKinds> calls{};
    bool fired = false;
    PlatCounters counters{};
    std::vector<bool> open_fds;
};

Seams& seams();
// Counts a call of `kind` and tells whether the fault plan makes it fail.
bool fault_hit(PlatCall kind);
// True when `fd` was handed out by plat_open and not yet closed.
bool fd_tracked(int fd);
void track_fd(int fd, bool open);

// ---- Read cache (readcache.cpp) ----------------------------------------------------------------

// The descriptors of plat_open keep their position in the layer and are read from memory. Each
// call below serves a descriptor of plat_open's and gives true, or gives false for any other
// descriptor, which then goes to the host as it is.
bool cache_read(int fd, void* buffer, std::uint16_t count, std::int32_t* result);  // count > 0
bool cache_seek(int fd, std::uint32_t offset, std::int64_t* result);
// Before a write: moves the host's position to the layer's. False when the host refuses.
bool cache_before_write(int fd);
// After a write of `written` bytes (or -1) at that position.
void cache_after_write(int fd, std::int32_t written);
// Before the descriptor is closed.
void cache_forget(int fd);

// ---- DOS path mapping ---------------------------------------------------------------------------

// Maps a DOS path to a host path below its drive's directory, or nothing when the path names no
// file of an existing drive or would leave the drive.
std::optional<std::string> host_path(const char* dos_path);

// ---- Program end --------------------------------------------------------------------------------

// Hooks the program's end once (the exit-time list, then the printer streams still open).
bool hook_program_exit();
// Runs the exit-time list now, last registered first, and empties it.
void run_exit_list();
// Forgets the exit-time list without running it.
void clear_exit_list();
// Flushes and closes every printer stream still open.
void close_open_streams();

}  // namespace plat_detail
