// The DOS services on Linux. See platform.h for the decisions; this file is the only one that
// calls the host's file, memory, signal and process services.
#include "platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "common/list.h"

namespace {

// ---- Settings and drives ------------------------------------------------------------------------

constexpr int kDrives = 26;

// The drives as the DOS side sees them. Both arrays are indexed 0 for A to 25 for Z, as is
// current_drive, while the functions that take a drive number from the caller count from 1 and
// subtract.
struct Drives {
    std::array<std::optional<std::string>, kDrives> host_dir;  // absent: the drive does not exist
    std::array<std::string, kDrives> current_dir;              // DOS form, "" at the root
    std::int16_t current_drive = 2;                            // C:
};

// The buffer doubles while getcwd reports ERANGE, so a long path is not cut. On any other error,
// such as a removed directory, "." stands in, which the host resolves anew at each use.
std::string start_directory() {
    std::vector<char> buf(4096);
    while (getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE) return ".";
        buf.resize(buf.size() * 2);
    }
    return std::string(buf.data());
}

// Sets every slot anew, so a second call from plat_test_reset also drops mappings made by
// plat_map_drive and puts all current directories back to the root.
void load_drive_settings(Drives& d) {
    // Static, so the directory is taken once, at the first load. A later reset gives C: the same
    // directory even if the process has changed its own since.
    static const std::string start = start_directory();
    for (int i = 0; i < kDrives; ++i) {
        d.host_dir[i].reset();
        d.current_dir[i].clear();
        std::string name = "DOSDB_DRIVE_";
        name += static_cast<char>('A' + i);
        const char* value = std::getenv(name.c_str());
        // A variable set to the empty string counts as unset: the drive stays absent.
        if (value != nullptr && *value != '\0') d.host_dir[i] = std::string(value);
    }
    // Runs after the loop, so that DOSDB_DRIVE_C wins over the start directory and C: exists
    // whatever the settings say.
    if (!d.host_dir[2]) d.host_dir[2] = start;
    d.current_drive = 2;
}

Drives& drives() {
    static Drives d = [] {
        Drives init;
        load_drive_settings(init);
        return init;
    }();
    return d;
}

// ---- Fault plan and counters --------------------------------------------------------------------

constexpr int kKinds = 6;

// The plan for one kind of call. `seen` counts the calls made since the plan was set, apart from
// Seams::calls, which runs on whether or not a plan is active.
struct FaultPlan {
    bool active = false;
    std::int64_t nth = 0;
    bool persistent = false;
    std::int64_t seen = 0;
};

// Plans and call counts are indexed by PlatCall. open_fds is indexed by descriptor number and
// marks those plat_open handed out and plat_close has not yet taken back.
struct Seams {
    std::array<FaultPlan, kKinds> plans{};
    std::array<std::int64_t, kKinds> calls{};
    bool fired = false;
    PlatCounters counters{};
    std::vector<bool> open_fds;
};

Seams& seams() {
    static Seams s;
    return s;
}

// Counts a call of `kind` and tells whether the fault plan makes it fail.
bool fault_hit(PlatCall kind) {
    Seams& s = seams();
    const auto k = static_cast<std::size_t>(kind);
    ++s.calls[k];
    FaultPlan& p = s.plans[k];
    if (!p.active) return false;
    ++p.seen;
    // With nth = 3, calls 1 and 2 pass and call 3 fails. Call 4 passes again, unless the plan is
    // persistent, when it and all later ones fail.
    if (p.seen == p.nth || (p.persistent && p.seen > p.nth)) {
        s.fired = true;
        return true;
    }
    return false;
}

// A negative number or one beyond the vector's end is simply not tracked, so a caller may ask
// about any value.
bool fd_tracked(int fd) {
    const auto& v = seams().open_fds;
    return fd >= 0 && static_cast<std::size_t>(fd) < v.size() && v[static_cast<std::size_t>(fd)];
}

// Needs a non-negative fd and a real change of state: the counter moves by one on each call
// without looking at the old mark. plat_close therefore asks fd_tracked first.
void track_fd(int fd, bool open) {
    auto& v = seams().open_fds;
    if (static_cast<std::size_t>(fd) >= v.size()) v.resize(static_cast<std::size_t>(fd) + 1, false);
    v[static_cast<std::size_t>(fd)] = open;
    seams().counters.open_descriptors += open ? 1 : -1;
}

// ---- DOS path mapping ---------------------------------------------------------------------------

bool is_sep(char c) { return c == '\\' || c == '/'; }

// Appends to `out` without clearing it, which lets host_path put a path behind the current
// directory. Empty components vanish: "\ACCTS\\JAN\" gives ACCTS and JAN.
void split_components(const char* p, std::vector<std::string>& out) {
    std::string cur;
    for (; *p != '\0'; ++p) {
        if (is_sep(*p)) {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    if (!cur.empty()) out.push_back(cur);
}

// Folds a to z by byte value, free of the locale: "item.db" equals "ITEM.DB", while bytes above
// 127 must match exactly.
bool fold_equal(const std::string& a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        auto fa = static_cast<unsigned char>(a[i]);
        auto fb = static_cast<unsigned char>(b[i]);
        if (fa >= 'a' && fa <= 'z') fa = static_cast<unsigned char>(fa - 32);
        if (fb >= 'a' && fb <= 'z') fb = static_cast<unsigned char>(fb - 32);
        if (fa != fb) return false;
    }
    return i == a.size() && b[i] == '\0';
}

// Finds the entry of host directory `dir` that component `name` names: the exact name, else the
// one entry equal to it with a to z folded.
std::optional<std::string> match_component(const std::string& dir, const std::string& name) {
    struct stat st {};
    const std::string exact = dir + "/" + name;
    // lstat rather than stat, so that a symbolic link counts as an entry even when its target is
    // missing; host_path judges the link afterwards.
    if (lstat(exact.c_str(), &st) == 0) return name;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return std::nullopt;
    std::optional<std::string> found;
    int matches = 0;
    while (const dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (fold_equal(name, e->d_name)) {
            ++matches;
            found = std::string(e->d_name);
        }
    }
    closedir(d);
    // With "Item.db" and "ITEM.db" both present, the name "item.db" has two matches and fails,
    // since the order of readdir would otherwise decide which file is opened.
    if (matches != 1) return std::nullopt;
    return found;
}

// With a null buffer realpath allocates the result, hence the free. It fails when any part of the
// path does not exist, so a dangling link has no real path.
std::optional<std::string> real_path(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return std::nullopt;
    std::string result(real);
    std::free(real);
    return result;
}

// True when real path `path` is the real directory `root` or lies below it.
bool is_within(const std::string& path, const std::string& root) {
    if (path == root || root == "/") return true;
    // The separator check keeps a sibling with a longer name out: for root "/srv/t", the path
    // "/srv/tables" has the right prefix but 'a' where '/' must stand. The root "/" is handled
    // above because it already ends in the separator.
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// Maps a DOS path to a host path below its drive's directory. A ".." takes back the component
// before it (never the drive's directory itself); a component that is a symbolic link is followed
// only when it ends below the drive's directory, so no lookup and no open leaves the drive.
std::optional<std::string> host_path(const char* dos_path) {
    Drives& d = drives();
    int drive = d.current_drive;
    const char* p = dos_path;
    // The first test keeps p[1] from being read past the end of an empty string.
    if (p[0] != '\0' && p[1] == ':') {
        char letter = p[0];
        if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 32);
        if (letter < 'A' || letter > 'Z') return std::nullopt;
        drive = letter - 'A';
        p += 2;
    }
    // The range is checked here as well because plat_test_set_current_drive stores its number
    // unchecked.
    if (drive < 0 || drive >= kDrives || !d.host_dir[static_cast<std::size_t>(drive)]) return std::nullopt;
    const std::string& root = *d.host_dir[static_cast<std::size_t>(drive)];

    std::vector<std::string> wanted;
    // A path without a leading separator starts at the current directory of its own drive, so
    // "D:ITEM.DB" uses that of D:, not of the current drive. With "ACCTS\JAN" current,
    // "..\ITEM.DB" becomes ACCTS, JAN, .., ITEM.DB and ends as ACCTS/ITEM.DB.
    if (!is_sep(*p)) split_components(d.current_dir[static_cast<std::size_t>(drive)].c_str(), wanted);
    split_components(p, wanted);

    std::vector<std::string> found;
    std::optional<std::string> real_root;
    for (const std::string& comp : wanted) {
        if (comp == ".") continue;
        if (comp == "..") {
            if (found.empty()) return std::nullopt;  // never above the drive's directory
            found.pop_back();
            continue;
        }
        // `found` holds the names as the host spells them, so each lookup searches the true
        // directory even when the DOS path differs in case.
        std::string dir = root;
        for (const std::string& f : found) dir += "/" + f;
        std::optional<std::string> m = match_component(dir, comp);
        // This holds for the last component too: a path maps only when the whole of it exists.
        if (!m) return std::nullopt;
        const std::string entry = dir + "/" + *m;
        struct stat st {};
        if (lstat(entry.c_str(), &st) != 0) return std::nullopt;
        if (S_ISLNK(st.st_mode)) {
            // The root's real path is worked out at the first link only, and compared in that form
            // because the setting may itself run through links.
            if (!real_root) real_root = real_path(root);
            const std::optional<std::string> target = real_path(entry);
            if (!real_root || !target || !is_within(*target, *real_root)) return std::nullopt;
        }
        found.push_back(*m);
    }
    std::string result = root;
    for (const std::string& f : found) result += "/" + f;
    return result;
}

// ---- Heap ---------------------------------------------------------------------------------------

struct alignas(16) BlockHeader {
    std::size_t size;
};

// ---- Exit-time list -----------------------------------------------------------------------------

constexpr int kExitSlots = 32;
std::array<ExitFunction, kExitSlots> exit_list{};
int exit_count = 0;
bool exit_hooked = false;

void run_exit_list() {
    while (exit_count > 0) {
        // The count drops before the call, so a function that registers another one reuses the
        // freed place, and the loop runs the new one next.
        ExitFunction fn = exit_list[static_cast<std::size_t>(--exit_count)];
        fn();
    }
}

// Declared ahead because its body needs the complete PrnStream, defined further down.
void close_open_streams();

// What the runtime does at normal program end: the exit-time list, then the printer streams still
// open are flushed and closed.
void at_program_exit() {
    run_exit_list();
    close_open_streams();
}

// Hooks the program's end once. The platform's own state is made first, so that it outlives the
// hook: objects made before a hook is registered are destroyed only after it has run.
bool hook_program_exit() {
    if (exit_hooked) return true;
    seams();
    drives();
    // When registration fails the flag stays false, and the next caller tries again.
    if (std::atexit(at_program_exit) != 0) return false;
    exit_hooked = true;
    return true;
}

CriticalErrorHandler critical_handler = nullptr;

}  // namespace

// ---- Descriptor file I/O ------------------------------------------------------------------------

std::int16_t plat_open(const char* dos_path) {
    // The fault plan is asked first, so a call with a null path is counted too.
    if (fault_hit(PlatCall::open) || dos_path == nullptr) return -1;
    std::optional<std::string> host = host_path(dos_path);
    if (!host) return -1;
    // No O_CREAT and no O_TRUNC: the file must exist and keeps its contents. A file the host will
    // not let be written fails here.
    int fd = ::open(host->c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {  // a FIFO or device is no table file
        ::close(fd);
        return -1;
    }
    if (fd <= 2) {
        // Never one of the standard streams' numbers, even when they were closed at start: the
        // printer on standard output must not write into a table.
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        ::close(fd);
        if (moved < 0) return -1;
        fd = moved;
    }
    // The result is a std::int16_t; a larger number would be narrowed to a different value.
    if (fd > 32767) {
        ::close(fd);
        return -1;
    }
    // Tracked last, once nothing can fail, so the failure paths above leave the counter alone.
    track_fd(fd, true);
    return static_cast<std::int16_t>(fd);
}

std::int32_t plat_read(std::int16_t fd, void* buffer, std::uint16_t count) {
    if (fault_hit(PlatCall::read)) return -1;
    auto* out = static_cast<char*>(buffer);
    std::int32_t total = 0;
    // One host read may give less than asked, so the loop goes on to `count` or the end of the
    // file. A smaller result means the end was reached or an error came after some bytes.
    while (total < count) {
        ssize_t n = ::read(fd, out + total, static_cast<std::size_t>(count - total));
        if (n < 0) {
            if (errno == EINTR) continue;
            // Bytes already moved take precedence over the error: if 200 of 512 arrive and the
            // next read fails, the result is 200, and the position has advanced by as much.
            return total > 0 ? total : -1;
        }
        if (n == 0) break;
        total += static_cast<std::int32_t>(n);
    }
    return total;
}

std::int32_t plat_write(std::int16_t fd, const void* buffer, std::uint16_t count) {
    if (fault_hit(PlatCall::write)) return -1;
    const auto* in = static_cast<const char*>(buffer);
    std::int32_t total = 0;
    while (total < count) {
        ssize_t n = ::write(fd, in + total, static_cast<std::size_t>(count - total));
        if (n < 0) {
            if (errno == EINTR) continue;
            // As in plat_read, a partial count hides the error, so a caller must compare the
            // result with `count`, not only with -1.
            return total > 0 ? total : -1;
        }
        if (n == 0) break;
        total += static_cast<std::int32_t>(n);
    }
    return total;
}

// The offset reaches nearly 4 GiB, beyond a signed 32-bit result, hence the 64-bit return. A
// position past the end of the file is accepted.
std::int64_t plat_seek(std::int16_t fd, std::uint32_t offset) {
    if (fault_hit(PlatCall::seek)) return -1;
    off_t r = ::lseek(fd, static_cast<off_t>(offset), SEEK_SET);
    return r < 0 ? -1 : static_cast<std::int64_t>(r);
}

std::int16_t plat_close(std::int16_t fd) {
    // Asked before the tracking check, so closing an unknown descriptor also counts as a call and
    // can use up the planned failure.
    const bool fail = fault_hit(PlatCall::close);
    if (!fd_tracked(fd)) return -1;
    // An injected failure still releases the descriptor, as a close that reports an I/O error does.
    int r = ::close(fd);
    // The mark goes whatever close returned, since Linux releases the number even on an error and
    // may hand it out again.
    track_fd(fd, false);
    return (fail || r != 0) ? -1 : 0;
}

// ---- Drives and directories ---------------------------------------------------------------------

std::int16_t plat_current_drive() { return drives().current_drive; }

std::int16_t plat_current_dir(std::int16_t drive, char* buffer, std::int16_t size) {
    Drives& d = drives();
    if (drive < 1 || drive > kDrives || buffer == nullptr || size <= 0) return -1;
    const auto i = static_cast<std::size_t>(drive - 1);
    if (!d.host_dir[i]) return -1;
    const std::string& dir = d.current_dir[i];
    // The terminator must fit as well: "ACCTS\JAN" has 9 characters and needs a size of 10. On
    // failure the buffer is left untouched.
    if (dir.size() + 1 > static_cast<std::size_t>(size)) return -1;
    std::memcpy(buffer, dir.c_str(), dir.size() + 1);
    return 0;
}

// ---- Heap ---------------------------------------------------------------------------------------

void* plat_alloc(std::size_t size) {
    // The last test keeps the sum with the header from wrapping round to a small allocation.
    if (fault_hit(PlatCall::alloc) || size == 0 || size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
    void* raw = std::malloc(sizeof(BlockHeader) + size);
    if (raw == nullptr) return nullptr;
    auto* h = static_cast<BlockHeader*>(raw);
    h->size = size;
    PlatCounters& c = seams().counters;
    ++c.live_allocations;
    c.bytes_in_use += static_cast<std::int64_t>(size);
    // Allocating 100 and 50, freeing the 100 and allocating 20 leaves 70 bytes in use and the mark
    // at 150. Headers are not counted.
    if (c.bytes_in_use > c.bytes_high_water) c.bytes_high_water = c.bytes_in_use;
    return h + 1;
}

void plat_free(void* block) {
    if (block == nullptr) return;
    // Steps back to the header, so the pointer must be exactly the one plat_alloc returned.
    auto* h = static_cast<BlockHeader*>(block) - 1;
    PlatCounters& c = seams().counters;
    --c.live_allocations;
    c.bytes_in_use -= static_cast<std::int64_t>(h->size);
    std::free(h);
}

// ---- Exit-time list -----------------------------------------------------------------------------

std::int16_t plat_atexit(ExitFunction fn) {
    if (fn == nullptr || exit_count >= kExitSlots) return -1;
    // Hooked before the function is stored, so that -1 means nothing was registered.
    if (!hook_program_exit()) return -1;
    exit_list[static_cast<std::size_t>(exit_count++)] = fn;
    return 0;
}

// ---- Critical errors ----------------------------------------------------------------------------

void plat_set_critical_handler(CriticalErrorHandler handler) {
    critical_handler = handler;
    ::signal(SIGPIPE, SIG_IGN);
}

// ---- Printer stream -----------------------------------------------------------------------------

struct PrnStream {
    PrnStream* next = nullptr;  // the list of open streams, flushed and closed at program end
    int fd = -1;
    bool own_fd = false;
    bool crlf = false;
    bool failed = false;
    std::size_t length = 0;
    char buffer[4096];
};

namespace {

void prn_drain(PrnStream* s) {
    std::size_t done = 0;
    while (done < s->length && !s->failed) {
        ssize_t n = ::write(s->fd, s->buffer + done, s->length - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as a failure too; otherwise the loop might never end.
        if (n <= 0) {
            s->failed = true;  // not ready: the text is dropped and the report goes on
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Emptied on failure as well, so prn_put has room after every drain.
    s->length = 0;
}

void prn_put(PrnStream* s, char c) {
    if (s->length == sizeof s->buffer) prn_drain(s);
    s->buffer[s->length++] = c;
}

bool equal_nocase(const char* a, const char* b) { return fold_equal(std::string(a), b); }

PrnStream* open_streams = nullptr;

// Flushes the stream and closes its file: 0, or -1 when some text could not be written.
int prn_finish(PrnStream* s) {
    prn_drain(s);
    int r = s->failed ? -1 : 0;
    if (s->own_fd && ::close(s->fd) != 0) r = -1;
    delete s;
    return r;
}

void close_open_streams() {
    while (open_streams != nullptr) {
        PrnStream* s = open_streams;
        list_remove(&open_streams, s);
        prn_finish(s);
    }
}

}  // namespace

PrnStream* plat_prn_open(const char* device, const char* mode) {
    // Only the first letter of the mode is looked at, so "at" is accepted as well.
    if (device == nullptr || mode == nullptr || !equal_nocase(device, "prn") || mode[0] != 'a') return nullptr;
    int fd = -1;
    bool own = false;
    const char* file = std::getenv("DOSDB_PRN");
    if (file != nullptr && *file != '\0') {
        // A failed open leaves fd at -1 and the call returns null; the text is not diverted to
        // standard output instead.
        fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        own = true;
    } else if (::fcntl(1, F_GETFD) != -1) {
        fd = 1;
    }
    if (fd < 0) return nullptr;
    // The hook comes before the stream exists: a stream that could not be flushed at program end
    // is not handed out.
    auto* s = hook_program_exit() ? new (std::nothrow) PrnStream : nullptr;
    if (s == nullptr) {
        if (own) ::close(fd);
        return nullptr;
    }
    s->fd = fd;
    s->own_fd = own;
    const char* crlf = std::getenv("DOSDB_PRN_CRLF");
    // Only the exact text "1" turns CR LF on, and the choice holds for the life of the stream.
    s->crlf = crlf != nullptr && std::strcmp(crlf, "1") == 0;
    list_push(&open_streams, s);
    return s;
}

int plat_prn_printf(PrnStream* stream, const char* format, ...) {
    if (stream == nullptr || format == nullptr || list_contains(&open_streams, stream) == 0) return -1;
    va_list args;
    va_start(args, format);
    va_list copy;
    // The first vsnprintf uses up `args`; a second pass for long text needs its own copy.
    va_copy(copy, args);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) {
        va_end(copy);
        return -1;
    }
    std::string big;
    const char* text = small;
    // vsnprintf returns the full length without the terminator: 511 still fits in `small`, while
    // 512 needs the string of 513 bytes.
    if (static_cast<std::size_t>(n) >= sizeof small) {
        big.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(big.data(), big.size(), format, copy);
        text = big.c_str();
    }
    va_end(copy);
    for (int i = 0; i < n; ++i) {
        if (text[i] == '\n' && stream->crlf) prn_put(stream, '\r');
        prn_put(stream, text[i]);
    }
    // `n` leaves out the added CRs. The text may still sit in the buffer, so a write error can
    // first show in a later call or in plat_prn_close.
    return stream->failed ? -1 : n;
}

int plat_prn_close(PrnStream* stream) {
    // Taking the stream off the list doubles as the check that it is open, so a second close gives
    // -1 instead of deleting it again.
    if (stream == nullptr || list_remove(&open_streams, stream) == 0) return -1;
    return prn_finish(stream);
}

// ---- Test seams ---------------------------------------------------------------------------------

void plat_fault_set(PlatCall kind, std::int64_t nth, bool persistent) {
    FaultPlan& p = seams().plans[static_cast<std::size_t>(kind)];
    p.active = nth > 0;
    p.nth = nth;
    p.persistent = persistent;
    p.seen = 0;
    seams().fired = false;
}

// Leaves the fired flag and the call counts, so a test can remove its plans and still ask whether
// one struck.
void plat_fault_clear() {
    for (FaultPlan& p : seams().plans) p = FaultPlan{};
}

bool plat_fault_fired() { return seams().fired; }

std::int64_t plat_call_count(PlatCall kind) { return seams().calls[static_cast<std::size_t>(kind)]; }

PlatCounters plat_counters() { return seams().counters; }

void plat_test_reset() {
    Seams& s = seams();
    plat_fault_clear();
    s.calls.fill(0);
    s.fired = false;
    // Descriptors and blocks still held stay counted, because their later close or free will
    // subtract them.
    s.counters.bytes_high_water = s.counters.bytes_in_use;
    // Drops the registered functions without running them. The program-end hook stays in place and
    // finds whatever is registered later.
    exit_count = 0;
    load_drive_settings(drives());
}

void plat_test_map_drive(char letter, const char* host_dir) { plat_map_drive(letter, host_dir); }

void plat_map_drive(char letter, const char* host_dir) {
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 32);
    if (letter < 'A' || letter > 'Z') return;
    // Only the host directory changes; the drive's current directory is kept and is looked up
    // below the new one.
    auto& slot = drives().host_dir[static_cast<std::size_t>(letter - 'A')];
    if (host_dir == nullptr) slot.reset();
    else slot = std::string(host_dir);
}

void plat_test_set_current_drive(std::int16_t drive) { drives().current_drive = drive; }

// The text is stored unchecked. A directory that does not exist shows only when host_path fails on
// a relative path.
void plat_test_set_current_dir(std::int16_t drive, const char* dir) {
    if (drive < 1 || drive > kDrives) return;
    drives().current_dir[static_cast<std::size_t>(drive - 1)] = dir == nullptr ? "" : dir;
}

void plat_test_run_exit_list() { run_exit_list(); }

// ---- Diagnostics ------------------------------------------------------------------------------

int plat_diag_printf(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return -1;
    // Cuts to what the buffer holds: a message of 2000 bytes gives 1023, which is also the count
    // returned.
    std::size_t length = static_cast<std::size_t>(n) < sizeof text ? static_cast<std::size_t>(n) : sizeof text - 1;
    std::size_t done = 0;
    while (done < length) {
        ssize_t w = ::write(2, text + done, length - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        done += static_cast<std::size_t>(w);
    }
    return static_cast<int>(length);
}
