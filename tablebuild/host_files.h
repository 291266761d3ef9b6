// The table builder's own file work on the host: the few POSIX calls it makes (temporary files,
// links, renames, fsync, directory listing), each kind countable and failable by a fault seam of
// its own, so tests can fail every step of a table's replacement in turn. Locks are taken
// through the platform layer (plat_lock).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tablebuild {

// ---- Fault seam -------------------------------------------------------------------------------------

enum class HostCall { create, write, fsync, close, link, rename, unlink };
constexpr int kHostCallKinds = 7;

// Makes the `nth` call of `kind` from now on (1: the very next) fail once with EIO; 0 removes the
// plan. One plan per kind.
void host_fault_set(HostCall kind, std::int64_t nth);
// Removes every plan.
void host_fault_clear();
// Calls of `kind` made since the last host_reset_counts (failed ones included).
std::int64_t host_call_count(HostCall kind);
// Sets every call count back to 0.
void host_reset_counts();

// The steps of a replacement: the calls of the kinds create, link, rename, unlink and fsync,
// counted together. Makes the `nth` of them from now on (1: the very next) fail once with EIO,
// or end the program with SIGKILL before it is made, as a kill or a stopped machine would; 0
// removes the plan. The two plans are apart: a step may fail and a later one end the program.
void host_step_fail_at(std::int64_t nth);
void host_step_kill_at(std::int64_t nth);
// Steps made since the last host_reset_counts (failed ones included).
std::int64_t host_step_count();

// ---- Calls ------------------------------------------------------------------------------------------
// Each gives 0 (a descriptor where said), or -1 with errno set, unless its comment says otherwise.

int host_write_all(int fd, const void* data, std::size_t n);  // 0, or -1 with errno
int host_fsync(int fd);
int host_close(int fd);  // the descriptor is released in either case
int host_link(const std::string& from, const std::string& to);    // a hard link `to` of `from`
int host_rename(const std::string& from, const std::string& to);  // `to` replaced if it exists
int host_unlink(const std::string& path);
// Creates (or truncates) a file for reading and writing: a descriptor, or -1 with errno.
int host_create_file(const std::string& path);
// Creates an empty file that must not exist yet, with its close: 0, or -1 with errno.
int host_create_marker(const std::string& path);
// Empties an open file and goes back to its start: 0, or -1 with errno.
int host_empty_file(int fd);
// Closes a descriptor that holds only a lock.
void host_close_quietly(int fd);
// Makes the changes to the names in `dir` durable ("" is the current directory).
int host_fsync_dir(const std::string& dir);

// Identity of a file: device and inode.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};
bool file_id_of(const std::string& path, FileId& out);  // false when the path names nothing
bool file_id_of(int fd, FileId& out);
bool path_exists(const std::string& path);

// Opens a file for reading (for its lock), or a directory: a descriptor, or -1.
int open_for_lock(const std::string& path);

// The names in `dir` ("" for the current directory) equal to `name` without regard to case (a-z
// only), the exact one first.
std::vector<std::string> case_matches(const std::string& dir, const std::string& name);
// `dir` joined with `name`; `dir` may be "" or end in '/'.
std::string join(const std::string& dir, const std::string& name);
// "" when `dir` ("" for the current one) is a directory that exists; else a message naming the
// first part of it that is missing or is no directory.
std::string check_directory(const std::string& dir);

// An input file read from start to end in chunks (a CSV file; a pipe or a device too).
class InputFile {
public:
    InputFile() = default;
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    bool open(const std::string& path);  // false with errno set
    // Its size when it is a regular file, else 0.
    std::uint64_t size() const;
    // Up to `n` bytes: the count, 0 at the end, -1 on a failure (errno set).
    long read(void* data, std::size_t n);

private:
    int fd_ = -1;
};

// ---- Temporary files --------------------------------------------------------------------------------

// A file being written beside `final_name` in `dir`. Unnamed where the file system allows it
// (O_TMPFILE): nothing of it is left if the program ends at any moment before it is given a
// name. Elsewhere it is named ".FINAL.tmp-PID-XXXXXX" and locked while its owner lives, so a
// later build knows it as stale (see remove_stale_temporaries), and removed on SIGINT, SIGTERM
// and SIGHUP.
class TempFile {
public:
    TempFile() = default;
    ~TempFile() { discard(); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // Gives "" or a message; `named` asks for a named file even where an unnamed one could be made.
    std::string create(const std::string& dir, const std::string& final_name, bool named);
    int fd() const { return fd_; }
    bool is_named() const { return !path_.empty(); }
    const std::string& temp_name() const { return path_; }  // "" for an unnamed file
    // Gives the file the name `path` (which must not exist): 0, or -1 with errno. A named file
    // keeps its temporary name too, until discard.
    int link_as(const std::string& path);
    // Puts the file in place as `path`, replacing a file of that name, for a file that is only
    // one program's output (a table's files go through replace.h): a named file is renamed, an
    // unnamed one given a temporary name first. Signals are held meanwhile; afterwards the file
    // has no temporary name. 0, or -1 with errno (the temporary file then stays as it was).
    int rename_as(const std::string& path);
    // Closes it (after fsync when `sync`): 0, or -1 with errno. Its name, if any, stays.
    int close(bool sync);
    // Closes it and removes its temporary name.
    void discard();

private:
    int fd_ = -1;
    std::string dir_;
    std::string path_;  // the temporary name, for a named file
    int slot_ = -1;
};

// A scratch file without a name (where the file system allows; else named and removed at
// once) in `dir`, written from start to end and then read back from the start, through a buffer:
// for sorted runs of keys and the levels of a tree being built, so that they need not be held in
// memory.
class SpillFile {
public:
    SpillFile() = default;
    ~SpillFile();
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;

    // Creates the file, without a name, in `dir`: "" or a message.
    std::string create(const std::string& dir);
    // Appends `n` bytes (buffered): "" or a message.
    std::string write(const void* data, std::size_t n);
    // Ends the writing and goes back to the start for reading.
    std::string rewind();
    // Reads exactly `n` bytes: true; false at the end of the file or on a failure (then
    // error() is not empty).
    bool read(void* data, std::size_t n);
    const std::string& error() const { return error_; }

private:
    std::string flush();
    int fd_ = -1;
    std::vector<unsigned char> buffer_;
    std::size_t at_ = 0;   // reading: next byte in the buffer
    std::size_t end_ = 0;  // bytes in the buffer
    std::string error_;
};

// Removes the temporary files of `final_name` in `dir` whose owners have ended: their lock is
// free (or, without locks, their process is gone).
void remove_stale_temporaries(const std::string& dir, const std::string& final_name);

// Makes SIGINT, SIGTERM and SIGHUP remove the named temporary files of this program before it
// ends; a signal that was ignored when the program started stays ignored.
void remove_temporaries_on_signal();

// Holds back SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2 and SIGPIPE while it lives, so
// that the steps of a replacement finish or are undone before the program is interrupted.
class SignalHold {
public:
    SignalHold();
    ~SignalHold();
    SignalHold(const SignalHold&) = delete;
    SignalHold& operator=(const SignalHold&) = delete;

private:
    sigset_t saved_;
};

}  // namespace tablebuild
