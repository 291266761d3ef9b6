// A power loss for the crash sweeps: what the disk may hold of the files of one folder when the
// machine stops at once. Through the platform's system call table it keeps, for every file of the
// folder, its bytes as of its last fsync and every write and cut made since, and for the folder
// its names as of its last fsync and every create, unlink and rename made since. When the machine
// "stops", before a chosen call, the files of each outcome are written into a folder of their own:
// every change since the last fsync dropped, every prefix of them kept (in the order they were
// made), the names' changes kept and the bytes' dropped and the other way round, and a few random
// subsets; then the process ends.
#pragma once

#include <cstdint>
#include <filesystem>

namespace power_loss {

// The exit status of a process that the power loss ended: before its `stop_at`-th call, or at
// stop_now when the process came there first.
constexpr int kStopped = 42;
constexpr int kStoppedAtEnd = 43;

// Arms the model over the regular files of `dir` as they are now (taken as durable). The
// `stop_at`-th call from now that changes a file or a name of `dir` (a write, a cut, an fsync of
// one of its files or of the folder, a create, an unlink, a rename) is not made: the outcomes go
// into out/0, out/1, ... (`out` must exist) and the process ends with kStopped. For a child
// process: the system call table is left changed.
void arm(const std::filesystem::path& dir, std::int64_t stop_at, const std::filesystem::path& out);

// Stops now, if the armed stop has not come yet: the outcomes as above, and the process ends with
// kStoppedAtEnd.
[[noreturn]] void stop_now();

}  // namespace power_loss
