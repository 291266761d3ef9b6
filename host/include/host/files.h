// The host door for what stands beside the library: the table builder's and the tools' work on
// host files, at the platform's floor (library db_host; the report programs do not link it).
// Every call goes through the platform's system call table (platform/syscalls.h), and the calls
// that make, write, sync, name or remove files are counted and failed by the platform's one fault
// plan (plat_fault_set, by PlatCall kind: create, write, fsync, close, link, rename, unlink,
// open and read), so that a test can fail every step of a build, of a table's replacement or of
// a tool's read in turn. What this header offers, in order:
//
//  - Calls on files and names: writes, fsync, close, link, rename, unlink, new files.
//  - Identities and kinds of files, and the names of a directory in any letter case (the rule of
//    the DOS path opens: the exact name, else the one entry equal to it with a to z folded).
//  - Files read at offsets for the tools, opened alone or as the table layer's readers open a
//    data file (the reader's side of the lock protocol, platform/lock.cpp), and the writer's
//    side of that protocol: an exclusive lock that waits for readers or another build.
//  - Input files read in chunks, temporary files put in place when complete, scratch files.
//  - Signals: temporary files removed on SIGINT, SIGTERM and SIGHUP; signals held over steps
//    that must finish.
//
// Results: each call gives 0 (a descriptor where said), or -1 with errno set, unless its comment
// says otherwise; an injected failure sets EIO. None of them throws or prints.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace host {

// ---- Calls on files and names -------------------------------------------------------------------

int write_all(int fd, const void* data, std::size_t n);  // every byte, or -1
// Every byte at `offset` (the descriptor's position moves behind them), or -1.
int write_at(int fd, std::uint64_t offset, const void* data, std::size_t n);
int fsync(int fd);
// Makes a file's bytes and its length durable, not its times (fdatasync(2)): what a file that
// only has to be read back after a crash needs. Counted as an fsync by the fault plan.
int fdatasync(int fd);
int close(int fd);           // the descriptor is released in either case
void close_quietly(int fd);  // for a descriptor that holds only a lock or was only read; -1 ignored
int link(const std::string& from, const std::string& to);    // a hard link `to` of `from`
int rename(const std::string& from, const std::string& to);  // `to` replaced if it exists
int unlink(const std::string& path);
// Creates (or truncates) a file for reading and writing: a descriptor, or -1.
int create_file(const std::string& path);
// Copies the bytes of the file at `from` into a new file of its own at `to` (a file there is
// replaced in place), with the permission bits of `from`, and makes the copy durable before it
// is closed. Counted by the fault plan as an open, reads, a create, writes, an fsync and a
// close; a failure may leave `to` in part, for the caller to remove.
int copy_file(const std::string& from, const std::string& to);
// Creates an empty file that must not exist yet, with its close.
int create_marker(const std::string& path);
// Empties an open file and goes back to its start.
int empty_file(int fd);
// Cuts an open file to `size` bytes (or lengthens it with zeros); counted as a write.
int truncate_file(int fd, std::uint64_t size);
// Makes the changes to the names in `dir` durable ("" is the current directory).
int fsync_dir(const std::string& dir);
// A buffered stream writing to a copy of descriptor `fd` through write_all (so the fault plan
// counts its writes), or null (errno set). The caller closes it with fclose; `fd` stays its own.
std::FILE* stream_on(int fd);
// Flushes the stream and makes what it wrote durable.
int sync_stream(std::FILE* stream);
// True when `fd` is a terminal.
bool is_terminal(int fd);

// ---- Files and names ----------------------------------------------------------------------------

// Identity of a file: device and inode.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};
bool file_id_of(const std::string& path, FileId& out);  // false when the path names nothing
bool file_id_of(int fd, FileId& out);
// A file's identity and the state of its contents as the file system gives them: device, inode,
// size and modification time (nanoseconds), for a reader that keeps what it worked out from a file
// while the file stays as it was.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    long long size = -1;
    long long mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};
bool file_stamp_of(int fd, FileStamp& out);
bool file_stamp_of(const std::string& path, FileStamp& out);  // false when the path names nothing
// True when both paths name one file.
bool same_file(const std::string& a, const std::string& b);
bool path_exists(const std::string& path);  // a symbolic link counts, also a dangling one
bool is_directory(const std::string& path);
// The size of the regular file at `path`, or -1 (no file, or not a regular one).
long long file_size(const std::string& path);
long long file_size(int fd);

// The names in `dir` ("" for the current directory) equal to `name` without regard to case (a-z
// only), the exact one first; none when `dir` cannot be listed.
std::vector<std::string> case_matches(const std::string& dir, const std::string& name);
// The same into `found`, telling a directory that cannot be listed (or read to its end) from one
// without such a name: 0, or -1 with errno set (then `found` is empty).
int case_matches(const std::string& dir, const std::string& name, std::vector<std::string>& found);
// `dir` joined with `name`; `dir` may be "" or end in '/'.
std::string join(const std::string& dir, const std::string& name);
// `path` made absolute against the current directory, "." and ".." folded as written (no link
// followed); "" with errno set when the current directory cannot be had.
std::string absolute_path(const std::string& path);
// Where the tools put temporary files: $TMPDIR when it is set and not empty, else /tmp.
std::string temp_directory();
// The id of this process (a child after fork has its own).
long process_id();
// "" when `dir` ("" for the current one) is a directory that exists; else a message naming the
// first part of it that is missing or is no directory.
std::string check_directory(const std::string& dir);

// ---- Output paths -------------------------------------------------------------------------------
// For a tool's output file (tools/output_file.h): what a path names without following a final
// symbolic link, the link's text, and a file that is not a regular one opened for writing in place.

enum class PathKind { none, regular, directory, link, other };
// What `path` names, a final symbolic link not followed; `mode` (may be null) gets its
// permission bits. none with errno ENOENT when nothing is there, none with another errno when the
// host cannot tell.
PathKind path_kind(const std::string& path, unsigned* mode = nullptr);
// The text of the symbolic link `path` into `out`.
int read_link(const std::string& path, std::string& out);
// Opens the existing file at `path` for writing where it is: never created, truncated or made a
// terminal of ours (for devices and FIFOs). A descriptor, or -1. Counted as an open.
int open_in_place(const std::string& path);
// True when `fd` is an open descriptor of this process.
bool is_open_descriptor(int fd);
// Sets the permission bits of an open file.
int set_mode(int fd, unsigned mode);

// ---- Files read by the tools --------------------------------------------------------------------

// Opens the regular file at `path` for reading only, as a descriptor of the platform layer (given
// back with plat_close, counted as an open by the fault plan). -1 with errno set; a file that is
// not a regular one gives -1 with plat_open_failure() not_regular_file.
int open_read(const std::string& path);
// Opens a table's data file at `path` as the table layer's readers do (plat_open_shared): under
// the shared lock of its directory `dir` ("" for the current one), with a shared lock on the file
// that lasts until it is closed or unlocked, waiting while a tool replaces the table, so that the
// index file opened after it is of the same build. What open_read gives.
int open_shared_read(const std::string& path, const std::string& dir);
// Reads up to `n` bytes at `offset` of a descriptor: the count read, short only at the end of
// the file, or -1. Counted as a read by the fault plan.
long long read_at(int fd, std::uint64_t offset, void* buffer, std::size_t n);

// The writer's side of the lock protocol: an exclusive lock on a file or a directory, taken
// while its readers finish (or another build ends). A writer that waits for a data file's
// readers has the writer's turn (platform/lock.cpp): readers who come after it wait behind it. A path that cannot be opened, or a file
// system without locks, leaves it unprotected, as readers are then.
class WriterLock {
public:
    WriterLock() = default;
    ~WriterLock() { release(); }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

    // Whom a wait is for: the readers that hold the lock shared, or a writer that holds it (or
    // has the writer's turn on the data file).
    enum class WaitsFor { nothing, readers, writer };

    // Takes the lock on `path` ("" for the current directory), waiting while it is held;
    // `on_wait` (may be empty) is told the first time this lock must wait, when waits_for()
    // says for whom.
    void take(const std::string& path, const std::function<void()>& on_wait);
    WaitsFor waits_for() const { return waits_for_; }
    // Whether the lock is on the file that `path` names now.
    bool on(const std::string& path) const;
    void release();

private:
    int fd_ = -1;
    int turn_fd_ = -1;  // holds the writer's turn on a data file while its readers finish
    bool told_ = false;
    WaitsFor waits_for_ = WaitsFor::nothing;
};

// ---- Input, temporary and scratch files ---------------------------------------------------------

// Bytes gathered in a buffer and written to a descriptor with write_all each time it fills, and
// at flush: for files written from start to end in small pieces.
class WriteBuffer {
public:
    // Sets the buffer's size (what it holds is to be flushed first); 0 frees it, and writes then
    // go straight to the descriptor.
    void resize(std::size_t capacity);
    // Appends `n` bytes, writing the full buffer to `fd` as often as it fills.
    int write(int fd, const void* data, std::size_t n);
    // Writes what the buffer holds to `fd`.
    int flush(int fd);

private:
    std::vector<unsigned char> bytes_;
    std::size_t used_ = 0;
};

// An input file read from start to end in chunks (a CSV file; a pipe or a device too).
class InputFile {
public:
    InputFile() = default;
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    bool open(const std::string& path);  // false with errno set
    bool open_standard_input();          // a copy of descriptor 0; false with errno set
    // Its size when it is a regular file, else 0.
    std::uint64_t size() const;
    // Up to `n` bytes: the count, 0 at the end, -1 on a failure (errno set).
    long read(void* data, std::size_t n);

private:
    int fd_ = -1;
};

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
    // Gives the file the name `path` (which must not exist). A named file keeps its temporary
    // name too, until discard.
    int link_as(const std::string& path);
    // Puts the file in place as `path`, replacing a file of that name, for a file that is only
    // one program's output (a table's files go through tablebuild/replace.h): a named file is
    // renamed, an unnamed one given a temporary name first. Signals are held meanwhile;
    // afterwards the file has no temporary name. On failure the temporary file stays as it was.
    int rename_as(const std::string& path);
    // Closes it (after fsync when `sync`). Its name, if any, stays.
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
    int fd_ = -1;
    WriteBuffer out_;                    // writing
    std::vector<unsigned char> buffer_;  // reading
    std::size_t at_ = 0;                 // reading: next byte in the buffer
    std::size_t end_ = 0;                // bytes in the buffer
    std::string error_;
};

// Removes the temporary files of `final_name` in `dir` whose owners have ended: their lock is
// free (or, without locks, their process is gone).
void remove_stale_temporaries(const std::string& dir, const std::string& final_name);

// ---- Signals ------------------------------------------------------------------------------------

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

}  // namespace host
