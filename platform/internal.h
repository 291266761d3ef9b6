// What the platform's source files share: the system call table, the drives, the test seams, the
// read cache's steps, the opening of DOS paths, names found in any letter case, the reader's side
// of the lock protocol, read-only descriptors and the program-end hook. Each section names the
// file that serves it. Private to platform/: only its own sources (those of db_platform and of
// the host door db_host) include it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/syscalls.h"

namespace plat_detail {

// ---- No exception out of the layer ------------------------------------------------------------
// The layer's calls never throw, though some work with the standard library's strings, containers
// and functions inside. Each entry point that may allocate so runs its body through `guarded`: when
// the body throws (the heap ran out: std::bad_alloc, or std::length_error for a size no heap
// holds), what it holds is let go as the stack unwinds and `failed()` gives the call's result.
template <typename Body, typename Failed>
auto guarded(Body&& body, Failed&& failed) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        return failed();
    }
}
// The failure of an open that ran out of memory: host_error with ENOMEM recorded (resolve.cpp);
// gives -1.
int out_of_memory_open() noexcept;

// ---- System calls (syscalls.cpp) ----------------------------------------------------------------

// The table every host call of the platform goes through.
PlatSyscalls& sys();
// Puts the host's own calls back in every entry.
void reset_syscalls();

// ---- Settings and drives (state.cpp) ------------------------------------------------------------

constexpr int kDrives = 26;

struct Drives {
    std::array<std::optional<std::string>, kDrives> host_dir;  // absent: the drive does not exist
    std::array<bool, kDrives> from_setting{};                  // given by DOSDB_DRIVE_x
    std::array<std::string, kDrives> current_dir;              // DOS form, "" at the root
    std::int16_t current_drive = 2;                            // C:
    std::vector<std::string> roots;                            // host roots: "<1>:" is roots[0]
};

// The drives as the settings give them (DOSDB_DRIVE_x; C: defaults to the start directory).
void load_drive_settings(Drives& d);
Drives& drives();
// When `path` begins with a host root's drive part "<N>:" (plat_host_root): its length, with the
// root's host directory in `dir`; -1 for a root that was never made; 0 for any other path.
int host_root_of(const char* path, std::string& dir);

// ---- Fault plan and counters (state.cpp) --------------------------------------------------------

constexpr int kKinds = 11;  // the kinds of PlatCall
static_assert(static_cast<int>(PlatCall::unlink) + 1 == kKinds);

struct FaultPlan {
    bool active = false;
    std::int64_t nth = 0;
    bool persistent = false;
    std::int64_t seen = 0;
};

// The plan over the steps of a replacement (plat_step_fault_set).
struct StepPlan {
    std::int64_t steps = 0;    // steps made since the last reset
    std::int64_t fail_at = 0;  // the step that fails; 0: none
    std::int64_t kill_at = 0;  // the step before which the program ends; 0: none
};

struct Seams {
    std::array<FaultPlan, kKinds> plans{};
    StepPlan step_plan{};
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

// ---- Read cache (readcache.cpp) -----------------------------------------------------------------

// The descriptors of plat_open keep their position in the layer and are read from memory. Each
// call below serves a descriptor of plat_open's and gives true, or gives false for any other
// descriptor, which then goes to the host as it is.
// Makes room for the record of a descriptor just opened, so that no later call on it allocates;
// throws std::bad_alloc when the heap has none.
void cache_reserve(int fd);
bool cache_read(int fd, void* buffer, std::uint16_t count, std::int32_t* result);  // count > 0
bool cache_seek(int fd, std::uint32_t offset, std::int64_t* result);
// The layer's position of the descriptor.
bool cache_position(int fd, std::uint64_t* position);
// A seek to `offset` and a read of `count` bytes (0: the seek alone, *result 0) in one step.
bool cache_read_at(int fd, std::uint32_t offset, void* buffer, std::uint16_t count, std::int32_t* result);
// The hint of plat_prefetch: the cache lines of the bytes, where the mapping shows them.
void cache_prefetch(int fd, std::uint32_t offset, std::uint16_t count);
// Before a write: moves the host's position to the layer's. False when the host refuses.
bool cache_before_write(int fd);
// After a write of `written` bytes (or -1) at that position.
void cache_after_write(int fd, std::int32_t written);
// Before the descriptor is closed.
void cache_forget(int fd);

// ---- Opening DOS paths (resolve.cpp; the identity checks in files.cpp, printer.cpp) -------------

// Opens the regular file a DOS path names, every component resolved beneath its drive's
// directory by the open itself: for reading and writing, else for reading (then `read_only` is
// set) when the host refuses writing. The descriptor (it may be 0 to 2), or -1 with the reason
// recorded by set_open_failure.
int open_beneath(const char* dos_path, bool& read_only);
// The host path of what a DOS path names now (a file, or a directory, also one named by a last
// "." or ".."), resolved beneath the drive as an open resolves it, or nothing. For identity
// checks, locks and messages only: a table file is opened by open_beneath, never by a host path,
// which a rename could redirect.
std::optional<std::string> host_path(const char* dos_path);
// Records why the open in progress failed (host_errno for host_error), or none; gives -1.
int set_open_failure(PlatOpenFailure why, int host_errno = 0, const std::string& place = {});
// The failure for a host error number from an open.
PlatOpenFailure open_failure_of(int host_errno);

// True when the regular file with this device and inode is open through plat_open.
bool is_open_table_file(std::uint64_t dev, std::uint64_t ino);
// True when the regular file with this device and inode is an open printer stream's file.
bool is_printer_file(std::uint64_t dev, std::uint64_t ino);

// ---- Names in any letter case (names.cpp) -------------------------------------------------------

// The entries of the directory open as `dir` (listed through a descriptor of its own) that equal
// `name` when a to z and A to Z are taken as equal, the exact one first, "." and ".." never.
// 0, or the host's error number (then `found` is empty).
int names_in_any_case(int dir, const char* name, std::vector<std::string>& found);

// ---- The reader's side of the lock protocol (lock.cpp) ------------------------------------------

// How a reader reaches the data file it opens under the protocol: the host directory that holds
// it (for the directory's lock), the host path that names the file now, and the open itself (a
// descriptor of this layer, given back with plat_close, or -1).
struct SharedOpen {
    std::function<std::optional<std::string>()> directory;
    std::function<std::optional<std::string>()> file;
    std::function<int()> open;
    std::string path;  // the path as given, DOS or host: its last part names the table in notices
};
// Opens the file and takes the shared lock as lock.cpp describes: the descriptor, or -1.
int open_shared(const SharedOpen& how);
// Forgets that `fd` reads a data file under the shared lock (at its close, or its unlock).
void forget_reader(int fd);
// The writer's turn on a data file (lock.cpp): taken through `fd` (open for reading and writing)
// while a build waits for the file's readers, so that readers who come later wait behind it.
// True when it is held; false when another writer has it and `wait` is false, or when the host
// has no such locks (then no turn is kept).
bool take_writer_turn(int fd, bool wait);

// ---- Read-only table files (readonly.cpp) -------------------------------------------------------

// Marks a descriptor from plat_open as opened for reading only (or not).
void set_read_only(int fd, bool read_only);
bool is_read_only(int fd);
// A write through a read-only descriptor: `count` when the file already holds exactly these bytes
// at the current position (which then moves on past them), else -1. Nothing is written.
std::int32_t write_read_only(int fd, const void* buffer, std::uint16_t count);

// ---- Program end (process.cpp, printer.cpp) -----------------------------------------------------

// Hooks the program's end once (the exit-time list, then the printer streams still open).
bool hook_program_exit();
// Runs the exit-time list now, last registered first, and empties it.
void run_exit_list();
// Forgets the exit-time list without running it.
void clear_exit_list();
// Flushes and closes every printer stream still open.
void close_open_streams();

}  // namespace plat_detail
