// The one door to the host system: the DOS services the library and the programs rely on,
// served on Linux. Nothing else in the library talks to the host. What this header offers, in the
// order of its sections (the file of platform/ that serves each in brackets):
//
//  - Descriptor file I/O on DOS paths (files.cpp, resolve.cpp, readcache.cpp, readonly.cpp), and
//    the words for a failed open (open_failure_text.cpp).
//    A path "D:\DIR\NAME.EXT" is mapped below the host directory of its drive: drive C: is the
//    directory the program was started in, other drives exist only when a setting maps them
//    (DOSDB_DRIVE_A ... DOSDB_DRIVE_Z). Each component is matched exactly, else by a match that
//    folds only a to z; two such matches and no exact one fail. A ".." never climbs above the
//    drive's directory, and a symbolic link is followed only while it stays below it; the open
//    itself resolves every component beneath the drive's directory, so nothing swapped in during
//    an open leads out. Open opens an existing regular file only, for reading and writing (for
//    reading when the host will not let it be written), never creating or truncating it, never
//    under a standard stream's descriptor number, and never a file that is the printer's.
//    Seeks and reads on such a descriptor are served by the layer, from a position of its own
//    and a read-only mapping of the file, with the host's results.
//  - Advisory locks (lock.cpp): a table's data file is read under a shared lock and replaced by
//    the tools under an exclusive one, so a reader sees one whole table.
//  - Host files for tools (host.cpp, state.cpp): a descriptor a tool opened at a host path, served
//    like any other; a host directory as a root of its own for DOS paths; a drive mapped to a
//    host directory. (The builder's and tools' other host work is the host door's,
//    host/files.h.)
//  - The current drive (C:) and the current directory of each drive (its root) (state.cpp).
//  - The heap: allocation (null on failure, also for 0 bytes) and free (process.cpp).
//  - The exit-time list: 32 functions, run last registered first at normal exit, before the
//    output streams are flushed and closed (printer streams still open are closed then)
//    (process.cpp).
//  - The critical-error hook: a failed write fails instead of stopping the program (SIGPIPE is
//    ignored) (process.cpp).
//  - Diagnostics: one message at a time to standard error (process.cpp).
//  - The printer device "prn": standard output, or the file named by DOSDB_PRN (appended to);
//    line ends go out as "\n", or as CR LF when DOSDB_PRN_CRLF is on (1, yes, true or on; 0, no,
//    false, off or unset: off; any other value is refused) (printer.cpp, with the formatter of
//    format.h).
//
// Results: a function that can fail says so by -1 (null for a pointer) unless its comment names
// other results; none of them throws or prints. A call that runs out of memory inside fails so:
// an open (also of the printer) with host_error and ENOMEM, a write with plat_write_errno ENOMEM,
// plat_host_root with PLAT_NO_MEMORY; a descriptor's record is made at its open, so that its
// reads and seeks need no memory. Results are std::int16_t, named ones constexpr
// std::int16_t constants (PLAT_LOCKED); only the printf-like calls give an int count, as printf
// does, and plat_open_errno the host's int error number. Kinds that are no numbers (what an
// argument selects, why an open failed) are enum classes. What a function hands out (a descriptor, a block,
// a stream) is the caller's until it gives it back with the matching close or free.
//
// Test seams (state.cpp) live here and nowhere else, in the last section: a fault plan that fails
// the Nth call of a kind, counters of descriptors and memory, and a stand-in for the drives and
// their current directories. Programs and the library never call them.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Descriptor file I/O ------------------------------------------------------------------------

// Opens an existing regular file by DOS path for reading and writing, binary. A descriptor (never
// 0, 1 or 2), or -1 (plat_open_failure says why). The descriptor is the caller's: it gives it
// back with plat_close. A file the host will not let be written (its permissions, a read-only
// file system) is opened for reading: a write through that descriptor of the very bytes the file
// holds at the position succeeds without writing; any other write fails.
std::int16_t plat_open(const char* dos_path);
// Reads up to `count` bytes at the current position: the count moved, or -1.
std::int32_t plat_read(std::int16_t fd, void* buffer, std::uint16_t count);
// Writes `count` bytes at the current position: the count moved, or -1.
std::int32_t plat_write(std::int16_t fd, const void* buffer, std::uint16_t count);
// The host's error number of the last plat_write that failed or moved fewer bytes than asked
// ("No space left on device"; EIO for an injected failure), 0 when none did since
// plat_clear_write_errno: for tools that say why a file could not be written.
int plat_write_errno();
void plat_clear_write_errno();
// Seeks to `offset` from the start of the file: the new position, or -1.
std::int64_t plat_seek(std::int16_t fd, std::uint32_t offset);
// Reads up to `count` bytes at `offset` from the start of the file in one call: what plat_seek
// to `offset` and then plat_read would give, the position left where those two leave it (behind
// the bytes read). The count moved, or -1. The fault plan sees one call, of kind read.
std::int32_t plat_read_at(std::int16_t fd, std::uint32_t offset, void* buffer, std::uint16_t count);
// A hint that `count` bytes at `offset` of the file will be read soon: the layer may start
// bringing them into the processor's cache. Not a read: it moves no position, is not counted or
// failed by the fault plan, and changes no result of any call.
void plat_prefetch(std::int16_t fd, std::uint32_t offset, std::uint16_t count);
// Bytes a writer holds back from a file for now, shown to this program's reads of it: after
// every plat_read and plat_read_at of `fd` that moved bytes, `patch` is given the file offset
// they came from, the bytes and their count, and writes the held bytes over them. One patch a
// descriptor; a null `patch` takes it away, and so does plat_close. Reads past the file's end
// are not extended. False (nothing set) when 64 descriptors have a patch already.
using PlatReadPatch = void (*)(void* context, std::uint64_t offset, void* bytes, std::int32_t count);
bool plat_set_read_patch(std::int16_t fd, PlatReadPatch patch, void* context);
// Closes a descriptor of plat_open, plat_open_shared or plat_adopt_host: 0, or -1 (also for a
// descriptor this layer did not hand out, which is then left alone). A descriptor of this layer
// is released in either case.
std::int16_t plat_close(std::int16_t fd);

// Why the last plat_open or plat_prn_open failed; none after one that succeeded.
enum class PlatOpenFailure : std::int16_t {
    none = 0,
    not_found,          // no file or directory of that name (or a file where a directory is named)
    ambiguous_name,     // no exact match, and two or more names that differ only in letter case
    permission_denied,  // the host refused access
    not_regular_file,   // a directory, a device, a pipe or a socket
    outside_drive,      // a ".." above the drive's directory, or a symbolic link leading out of it
    no_such_drive,      // the drive letter is not mapped to a host directory
    link_loop,          // too many symbolic links, or a path that kept changing while it was opened
    printer_file,       // plat_open: the file is the printer's file
    table_file,         // plat_prn_open: the printer file is a file open through plat_open
    host_error,         // any other failure of the host: plat_open_errno gives its error number
    drive_unusable,     // the drive's host directory cannot be opened as a directory: plat_open_errno
                        // says why, plat_open_failure_place names it
    bad_setting,        // plat_prn_open: a printer setting holds a value it does not take; nothing
                        // was opened; plat_open_failure_place says which and what it takes
};
PlatOpenFailure plat_open_failure();
// True when the last plat_open, plat_open_shared or plat_prn_open failed for want of memory
// (host_error with ENOMEM): the layers above say so with their own out-of-memory codes.
bool plat_open_out_of_memory();
// The host's error number for host_error and drive_unusable (an injected open failure gives
// EIO); 0 otherwise.
int plat_open_errno();
// What the last failure is about, where the words of the failure alone would not name it; null
// when there is nothing to add. For drive_unusable, the drive and its directory
// ("DOSDB_DRIVE_D=/srv/tables" for a drive of a setting, "drive C: /home/me" otherwise); for a
// printer file that cannot be opened (host_error, permission_denied), its host path; for a file
// of a DOS path that is not there (not_found), the host path it was looked for at, as written
// below the last directory found; for bad_setting, the setting, its value and the values it
// takes.
const char* plat_open_failure_place();
// The words for an open failure, for messages: what was wrong with the file ("it does not
// exist", "permission denied"); for host_error and drive_unusable, the host's words for
// plat_open_errno(); "" for none. They do not name the place (plat_open_failure_place does).
// Never null; the string is constant, or the host's own.
const char* plat_open_failure_text(PlatOpenFailure failure);

// ---- Advisory locks -----------------------------------------------------------------------------
// Tables are read under a shared lock on their data file and replaced by the tools under an
// exclusive one (see platform/lock.cpp for the protocol), so that a reader never mixes the data
// file of one build with the index file of another.

enum class PlatLock { shared, exclusive };

// The results of plat_lock.
constexpr std::int16_t PLAT_LOCK_FAILED = -1;  // the host refused for another reason; nothing is locked
constexpr std::int16_t PLAT_LOCK_BUSY = 0;     // `wait` was false and another open file holds a lock in the way
constexpr std::int16_t PLAT_LOCKED = 1;        // the lock is held
constexpr std::int16_t PLAT_NO_LOCKS = 2;      // the file system has no locks: nothing is locked, go on unprotected

// Locks the open file `fd` (a descriptor of this layer or any host descriptor) for the open file,
// not the process; with `wait`, waits while another open file holds a lock in the way. One of the
// PLAT_LOCK results above. A lock goes away with plat_unlock, with the file's last descriptor, or
// with the program.
std::int16_t plat_lock(int fd, PlatLock kind, bool wait);
// Releases a lock of `fd`: 0, or -1.
std::int16_t plat_unlock(int fd);
// Opens a table's data file as plat_open does and takes a shared lock on it, waiting while a tool
// replaces the table; when the path then names another file (the table was replaced meanwhile),
// opens again. The lock lasts until the descriptor is closed with plat_close. Without locks, the
// plain open. A descriptor (the caller's, as from plat_open), or -1 (plat_open_failure says why
// when the open itself failed).
std::int16_t plat_open_shared(const char* dos_path);
// Has `notice` (a function of the program's; null, the start state, for none) told the name of
// the table, its data file's name without the extension ("ITEM"), when an open of plat_open_shared
// or of the tools' host door must wait for a tool that replaces the table: once for each open
// that waits, before it waits. The programs say "waiting for a build of ITEM to finish", or,
// when plat_wait_is_for_write, "waiting for a write to ITEM to finish".
void plat_set_wait_notice(void (*notice)(const char* table));
// While the notice runs: true when the open waits for a transaction that writes the table in
// place (one that holds the write mark below), false when it waits for a build.
bool plat_wait_is_for_write();
// The write mark of a transaction on the table whose data file is at host path `path`: taken
// before the transaction takes the data file's lock and ended (plat_write_mark_end) after it
// lets go of it, so that readers who wait meanwhile are told they wait for a write. A descriptor
// of its own that holds it, or -1 when it cannot be had (then readers are told of a build).
int plat_write_mark(const char* host_path);
void plat_write_mark_end(int mark);  // -1 ignored
// With true, such a wait also ends when SIGINT arrives in a program that catches SIGINT itself (a
// shell, whose handler marks the statement interrupted, and whose blocked calls the signal would
// otherwise restart): the program's handler still runs, and the open fails (host_error, EINTR).
// A SIGINT left at its default ends the program, as ever. false is the start state.
void plat_set_wait_interruptible(bool on);
// True when the backup or the marker of a replacement of the table whose data file is `dos_path`
// stands beside it (.NAME.DB.old or .NAME.DB.none, tablebuild/replace.h): a replacement ended in
// the middle, and the next tool that opens the table settles it.
bool plat_replacement_interrupted(const char* dos_path);
// The host path of the journal that a transaction on the table whose data file is `dos_path`
// keeps beside it while it runs: ".NAME.DB.journal" in the data file's directory, NAME.DB as the
// DOS path's last component writes it (writer/journal.h), into `buffer` (`size` bytes). 0, or -1
// when the directory cannot be found or the buffer is too small (errno ENOMEM: the memory ran out).
std::int16_t plat_journal_path(const char* dos_path, char* buffer, std::int16_t size);
// True when that journal stands beside the table. Under the table's shared lock it is a hot
// journal: a transaction ended in the middle, and the table is not whole until it is rolled back.
bool plat_journal_present(const char* dos_path);
// True when `dos_path` names the open file `fd` now (a table that was not replaced since it was
// opened), for a writer that has just taken its table's lock.
bool plat_names_file(const char* dos_path, int fd);
// The host path of the file `dos_path` names now, into `buffer` (`size` bytes), for a writer that
// takes the build's lock on its table's data file (host::WriterLock). 0, or -1 when it names no
// file or the buffer is too small.
std::int16_t plat_host_path(const char* dos_path, char* buffer, std::int16_t size);

// Makes every later plat_open and plat_open_shared open its file for reading only, as for a file
// the host will not let be written (see plat_open), with true; false goes back to the default.
// For programs that only read tables and must leave their files and file times as they are.
void plat_open_reading_only(bool only);
// Makes descriptor `fd`, opened for reading only, one for reading and writing of the same file
// (the same descriptor number, position and mapping), for a program that read a table and now
// writes it. `keep_lock`: the shared lock the descriptor held is held by the new one too, with no
// moment between. 0 (also when it could be written already), or the host's errno: EACCES, EROFS
// or EPERM when the file cannot be written; the descriptor is then as it was.
int plat_reopen_for_writing(std::int16_t fd, bool keep_lock);

// ---- Host files for tools -----------------------------------------------------------------------
// The library reaches its files by DOS path only; these are for tools that write table files.

// Serves an open host descriptor of a regular file through this layer, for tools that write
// table files at host paths: a copy of it (never 0, 1 or 2) for plat_read, plat_write, plat_seek
// and plat_close, or -1. Counted as an open by the fault plan. The caller keeps its own
// descriptor and closes it; the copy refers to the same open file (position included) and is
// given back with plat_close.
std::int16_t plat_adopt_host(int host_fd);

// Makes host directory `host_dir` a root of its own for DOS paths, beside the drives and never
// one of them: writes into `prefix` (at most `size` bytes) the drive part that names it, "<N>:",
// so that "<N>:\ITEM.DB" is the file ITEM.DB of that directory, found and opened by the rules of
// every DOS path (its root is the directory; it has no current directory). The same directory
// gets the same root again. For tools that open a table by host path (tbl_open_host). 0, or -1
// (no directory, or `prefix` too small), or PLAT_NO_MEMORY when the heap has no room for the
// root. Roots last until plat_test_reset or the program's end.
constexpr std::int16_t PLAT_NO_MEMORY = -2;
std::int16_t plat_host_root(const char* host_dir, char* prefix, std::int16_t size);

// Maps drive `letter` ('A' to 'Z') to a host directory, as the DOSDB_DRIVE_x setting does; null
// makes the drive absent. For programs that set up their own drives (benchmarks, fuzz drivers);
// a tool reaches a table in a host directory by plat_host_root (tbl_open_host), never by a drive.
void plat_map_drive(char letter, const char* host_dir);

// ---- Drives and directories ---------------------------------------------------------------------

// The current drive: 0 for A, 2 for C.
std::int16_t plat_current_drive();
// The current directory of drive `drive` (1 for A, 3 for C) in DOS form: without the drive and
// without a leading backslash, empty at the root. Writes it NUL-terminated into `buffer` (at most
// `size` bytes) and gives 0; -1 when the drive does not exist or the answer does not fit.
std::int16_t plat_current_dir(std::int16_t drive, char* buffer, std::int16_t size);

// ---- Heap ---------------------------------------------------------------------------------------

// A block of `size` bytes, or null (also for 0 bytes). The block is the caller's: it gives it back
// with plat_free.
void* plat_alloc(std::size_t size);
// Frees a block from plat_alloc; null is ignored.
void plat_free(void* block);

// ---- Exit-time list -----------------------------------------------------------------------------

using ExitFunction = void (*)();
// Registers a function to run at normal exit: 0, or -1 when the 32 places are taken.
std::int16_t plat_atexit(ExitFunction fn);

// ---- Critical errors ----------------------------------------------------------------------------

// The program's critical-error handler: it receives the error and device words and answers
// PLAT_CRITICAL_FAIL to fail the call in progress.
constexpr std::int16_t PLAT_CRITICAL_FAIL = 3;
using CriticalErrorHandler = std::int16_t (*)(std::int16_t error, std::int16_t device);
// Installs the handler. On this host a failing device call already fails; what installing does
// is ignore SIGPIPE, so a write to a closed pipe fails instead of ending the program.
void plat_set_critical_handler(CriticalErrorHandler handler);

// ---- Diagnostics --------------------------------------------------------------------------------

// Writes one formatted message to standard error at once, for the programs' diagnostics; never
// to the printer. A message longer than 1023 bytes is cut there. The count written, or -1.
int plat_diag_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- Printer stream -----------------------------------------------------------------------------

struct PrnStream;
// Opens a buffered text stream on a device; only "prn" with mode "a" is served. Null on failure
// (plat_open_failure says why), also when the printer's file is a file open through plat_open.
// A printer file is never given descriptor 0, 1 or 2. The stream is the caller's until
// plat_prn_close.
PrnStream* plat_prn_open(const char* device, const char* mode);
// Formatted printing; failed writes are not reported to the caller beyond the result.
int plat_prn_printf(PrnStream* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A call whose format is known at compile time (a string literal) is written by code made for
// that format at that call (platform/fixed_format.h), with the same bytes and result; any other
// goes to the function above. (plat_prn_printf)(...) always calls the function.
#define plat_prn_printf(stream, format, ...)                                     \
    ((void)sizeof((plat_prn_printf)(stream, format __VA_OPT__(, ) __VA_ARGS__)), \
     ::plat_detail::prn_printf_fixed([&] { return (format); }, stream, format __VA_OPT__(, ) __VA_ARGS__))
// Flushes, closes and frees the stream: 0, or -1 (a failed write counts; so does a stream not
// open, which is left alone). A stream left open is flushed and closed at normal program end,
// after the exit-time list.
std::int16_t plat_prn_close(PrnStream* stream);
// What the printer streams closed so far could not write: the bytes lost (0: none), the bytes
// they were to write in all (line ends as they went out), and the host's error number of the
// first failure (errno, for strerror). Text lost to a closed pipe is not counted: a reader that
// stops early is no failure.
struct PrnLoss {
    std::int64_t lost;
    std::int64_t produced;
    int error;
};
PrnLoss plat_prn_loss();

// ==== Test seams =================================================================================
// For the tests only: programs, tools and the library never call these.

// The kinds of call a fault plan can fail: those of this header (alloc: plat_alloc, and in the
// tests every operator new too (plat_test_heap_fault); open: plat_open, plat_adopt_host and the
// host door's opens of existing files; read, write, seek and close on descriptors) and those of
// the host door (host/files.h), where read, write and close count its reads, writes and
// closes too; create: a new file made; fsync: a file or a directory made durable; link, rename,
// unlink: a name given, moved or removed.
enum class PlatCall { alloc, open, read, write, seek, close, create, fsync, link, rename, unlink };

// Makes the `nth` call of `kind` from now on (1: the very next) fail; with `persistent`, that call
// and every later one of the kind fail. One plan per kind; a new plan replaces the old.
void plat_fault_set(PlatCall kind, std::int64_t nth, bool persistent);
// The steps of a table's replacement: the calls of the kinds create, fsync, link, rename and
// unlink, counted together. Makes the `fail_nth` of them from now on (1: the very next) fail
// once, and ends the program with SIGKILL before the `kill_nth` is made, as a kill or a stopped
// machine would; 0 for either: none. Apart from the plans by kind, and removed with them.
void plat_step_fault_set(std::int64_t fail_nth, std::int64_t kill_nth);
// The steps made since the last plat_test_reset (failed ones included).
std::int64_t plat_step_count();
// Removes every fault plan.
void plat_fault_clear();
// True when some fault plan has made a call fail since the plan was set.
bool plat_fault_fired();
// The kind's name as written in PlatCall ("alloc", "open", ...), for test traces.
const char* plat_call_name(PlatCall kind);
// The number of calls of `kind` made since the last plat_test_reset (failed ones included).
std::int64_t plat_call_count(PlatCall kind);  // the main thread's calls: other threads' are not counted

struct PlatCounters {
    std::int64_t open_descriptors;  // descriptors opened by plat_open and not yet closed
    std::int64_t live_allocations;  // blocks from plat_alloc not yet freed
    std::int64_t bytes_in_use;      // their bytes
    std::int64_t bytes_high_water;  // the largest bytes_in_use seen since the last reset
};
PlatCounters plat_counters();

// Counts an allocation made outside plat_alloc (the test build's operator new, which puts every
// allocation of the library, the tools and the module under the plan) as a call of kind alloc,
// and tells whether the fault plan makes it fail.
bool plat_test_heap_fault();

// Back to the start state: no fault plans, call counts 0, the high-water mark set to the bytes now
// in use, the exit-time list emptied, the drives as the settings give them, and the host's own
// calls in the system call table (platform/syscalls.h).
void plat_test_reset();
// Maps a drive for a test, as plat_map_drive does.
void plat_test_map_drive(char letter, const char* host_dir);
// Sets the current drive (0 for A).
void plat_test_set_current_drive(std::int16_t drive);
// Sets the current directory of a drive (1 for A) in DOS form, e.g. "ACCTS\\JAN"; "" is the root.
void plat_test_set_current_dir(std::int16_t drive, const char* dir);
// Runs the exit-time list now, last registered first, and empties it.
void plat_test_run_exit_list();
// With false, opens never use the kernel's resolution beneath a directory (openat2) and always
// walk the path one component at a time, as on a kernel without it; true (the start state) uses
// it where the kernel has it.
void plat_test_kernel_resolution(bool use);

// ---- Printing a format known at compile time ----------------------------------------------------

#include "platform/fixed_format.h"

namespace plat_detail {

// plat_prn_printf without the format attribute, for the call the macro leaves to the function:
// the checks of the format were made on the call as written.
int prn_printf_any(PrnStream* stream, const char* format, ...);

template <class F, class... A>
int prn_printf_fixed(F, PrnStream* stream, const char* format, A... a) {
    if constexpr (ConstantFormat<F>) {
        constexpr auto plan = plan_of<F>();
        if constexpr (fixed::arguments_fit<plan, A...>()) {
            if (!plan.has_fixed || rounding_to_nearest()) {
                const int n =
                    fixed::write<plan>([&](std::size_t need) { return prn_reserve(stream, need); },
                                       [&](const char* end) { return prn_commit(stream, end); }, kFixedUnserved, a...);
                if (n != kFixedUnserved) return n;
            }
        }
    }
    return prn_printf_any(stream, format, a...);
}

}  // namespace plat_detail
