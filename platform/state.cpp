// The platform's state: the drives and their settings, the fault plan and counters, and the test
// seams that change them.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "platform/internal.h"

namespace plat_detail {

namespace {

// Asks getcwd with a growing buffer: ERANGE means the path did not fit, so 4096 bytes become 8192
// and so on. On another error the answer is ".", which names whatever directory is current when it
// is used.
std::string start_directory() {
    std::vector<char> buf(4096);
    while (getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE) return ".";
        buf.resize(buf.size() * 2);
    }
    return std::string(buf.data());
}

}  // namespace

void load_drive_settings(Drives& d) {
    // Taken once, at the first load. A later plat_test_reset gives C: this same directory again
    // even when the process has changed its own in between.
    static const std::string start = start_directory();
    for (int i = 0; i < kDrives; ++i) {
        d.host_dir[i].reset();
        d.from_setting[i] = false;
        d.current_dir[i].clear();
        std::string name = "DOSDB_DRIVE_";
        name += static_cast<char>('A' + i);
        const char* value = std::getenv(name.c_str());
        // A variable set to the empty string counts as not set, so its drive stays absent.
        if (value != nullptr && *value != '\0') {
            d.host_dir[i] = std::string(value);
            d.from_setting[i] = true;
        }
    }
    // Index 2 is C:. The fallback leaves from_setting false, so open_beneath reports a failure as
    // drive C: and not as a setting.
    if (!d.host_dir[2]) d.host_dir[2] = start;
    d.current_drive = 2;
    // Every "<n>:" prefix handed out so far stops working here: host_root_of answers -1 for its
    // number until host_root fills the list again.
    d.roots.clear();
}

Drives& drives() {
    // The settings are loaded into a local first. If that throws for want of memory, the static
    // stays unmade and the next call tries again.
    static Drives d = [] {
        Drives init;
        load_drive_settings(init);
        return init;
    }();
    return d;
}

// Reads a prefix "<n>:" as host_root writes it. Gives its length with the directory in `dir`, 0
// when the path has no such prefix, or -1 when no root has that number. For "<12>:\A.TXT" the
// digits end at index 3, `dir` becomes roots[11] and the result is 5.
int host_root_of(const char* path, std::string& dir) {
    if (path[0] != '<') return 0;
    std::size_t n = 0;
    int at = 1;
    // At most five digits are read, so `n` cannot overflow. A sixth digit then stands where '>'
    // must be, and the path is taken as having no prefix.
    for (; path[at] >= '0' && path[at] <= '9' && at < 6; ++at) n = n * 10 + static_cast<std::size_t>(path[at] - '0');
    if (at == 1 || path[at] != '>' || path[at + 1] != ':') return 0;
    const std::vector<std::string>& roots = drives().roots;
    if (n == 0 || n > roots.size()) return -1;
    dir = roots[n - 1];
    return at + 2;
}

Seams& seams() {
    static Seams s;
    return s;
}

// Counts a call of `kind` and tells whether the fault plan makes it fail. The counts and the plan
// are the main thread's: a helper thread's calls (the builder's sort threads writing their scratch
// runs) are neither counted nor failed, so that the counts are what the main thread's steps make
// them and no two threads ever touch the seams at once.
bool fault_hit(PlatCall kind) {
    // On Linux the thread id equals the process id only in the main thread. The answer is kept per
    // thread, which saves two system calls each time.
    thread_local const bool main_thread = ::gettid() == ::getpid();
    if (!main_thread) return false;
    Seams& s = seams();
    const auto k = static_cast<std::size_t>(kind);
    ++s.calls[k];
    // These five kinds share one running count besides their own, so a test can stop at the n-th
    // step whichever kind it is.
    if (kind == PlatCall::create || kind == PlatCall::fsync || kind == PlatCall::link || kind == PlatCall::rename ||
        kind == PlatCall::unlink) {
        StepPlan& step = s.step_plan;
        ++step.steps;
        // SIGKILL cannot be caught: no destructor or exit handler runs, as in a crash.
        if (step.kill_at != 0 && step.steps == step.kill_at) ::raise(SIGKILL);
        if (step.fail_at != 0 && step.steps == step.fail_at) {
            // A step fault fires once. It returns before the plan of the kind is looked at, so
            // that plan does not count this call as seen.
            step.fail_at = 0;
            s.fired = true;
            return true;
        }
    }
    FaultPlan& p = s.plans[k];
    if (!p.active) return false;
    ++p.seen;
    // With nth 3, calls 1 and 2 pass and call 3 fails; a persistent plan fails call 4 and those
    // after it too.
    if (p.seen == p.nth || (p.persistent && p.seen > p.nth)) {
        s.fired = true;
        return true;
    }
    return false;
}

bool fd_tracked(int fd) {
    const auto& v = seams().open_fds;
    return fd >= 0 && static_cast<std::size_t>(fd) < v.size() && v[static_cast<std::size_t>(fd)];
}

// `fd` must not be negative, since it is used as an index. The counter moves at every call, so
// call this once for an open and once for its close.
void track_fd(int fd, bool open) {
    auto& v = seams().open_fds;
    if (static_cast<std::size_t>(fd) >= v.size()) v.resize(static_cast<std::size_t>(fd) + 1, false);
    v[static_cast<std::size_t>(fd)] = open;
    seams().counters.open_descriptors += open ? 1 : -1;
}

}  // namespace plat_detail

using namespace plat_detail;

// ---- Drives and directories ---------------------------------------------------------------------

namespace {

// Drives count from 1 here, so 1 is A: and index 0. The size must cover the terminator: "DIR"
// needs 4 bytes. On -1 the buffer is left untouched.
std::int16_t current_dir(std::int16_t drive, char* buffer, std::int16_t size) {
    Drives& d = drives();
    if (drive < 1 || drive > kDrives || buffer == nullptr || size <= 0) return -1;
    const auto i = static_cast<std::size_t>(drive - 1);
    if (!d.host_dir[i]) return -1;
    const std::string& dir = d.current_dir[i];
    if (dir.size() + 1 > static_cast<std::size_t>(size)) return -1;
    std::memcpy(buffer, dir.c_str(), dir.size() + 1);
    return 0;
}

}  // namespace

// The drives are made at their first use, from the settings: when the heap has no room for them
// then, the current drive is C: (the start state) and no current directory is known.
std::int16_t plat_current_drive() {
    return guarded([] { return drives().current_drive; }, [] { return std::int16_t{2}; });
}

std::int16_t plat_current_dir(std::int16_t drive, char* buffer, std::int16_t size) {
    return guarded([&] { return current_dir(drive, buffer, size); }, [] { return std::int16_t{-1}; });
}

// ---- Test seams ---------------------------------------------------------------------------------

void plat_fault_set(PlatCall kind, std::int64_t nth, bool persistent) {
    FaultPlan& p = seams().plans[static_cast<std::size_t>(kind)];
    p.active = nth > 0;
    p.nth = nth;
    p.persistent = persistent;
    // Counting starts afresh, so `nth` is measured from this call on; zero or less turns the plan
    // off.
    p.seen = 0;
    seams().fired = false;
}

void plat_fault_clear() {
    // The fired flag is left alone, so a test can clear its plans and still ask plat_fault_fired.
    for (FaultPlan& p : seams().plans) p = FaultPlan{};
    seams().step_plan.fail_at = 0;
    seams().step_plan.kill_at = 0;
}

void plat_step_fault_set(std::int64_t fail_nth, std::int64_t kill_nth) {
    StepPlan& step = seams().step_plan;
    // The plan holds absolute positions in the running count. After 7 steps, a fail_nth of 2 gives
    // 9, and the second step from now fails.
    step.fail_at = fail_nth > 0 ? step.steps + fail_nth : 0;
    step.kill_at = kill_nth > 0 ? step.steps + kill_nth : 0;
    seams().fired = false;
}

std::int64_t plat_step_count() { return seams().step_plan.steps; }

bool plat_fault_fired() { return seams().fired; }

const char* plat_call_name(PlatCall kind) {
    // Indexed by the value of PlatCall, so the names must stay in the order of its enumerators.
    static constexpr const char* kNames[kKinds] = {"alloc",  "open",  "read", "write",  "seek",  "close",
                                                   "create", "fsync", "link", "rename", "unlink"};
    const auto k = static_cast<std::size_t>(kind);
    return k < std::size(kNames) ? kNames[k] : "?";
}

std::int64_t plat_call_count(PlatCall kind) { return seams().calls[static_cast<std::size_t>(kind)]; }

PlatCounters plat_counters() { return seams().counters; }

// Asking is itself counted as an alloc call and moves the alloc plan on.
bool plat_test_heap_fault() { return fault_hit(PlatCall::alloc); }

void plat_test_reset() {
    Seams& s = seams();
    plat_fault_clear();
    s.fired = false;
    // Memory still held outlives the reset, so the high water restarts from it and not from zero.
    s.counters.bytes_high_water = s.counters.bytes_in_use;
    clear_exit_list();
    load_drive_settings(drives());
    reset_syscalls();
    // Last: the reset's own allocations are not counted.
    s.calls.fill(0);
    // The step plan's positions are absolute in this count; plat_fault_clear has already dropped
    // them.
    s.step_plan.steps = 0;
}

void plat_test_map_drive(char letter, const char* host_dir) { plat_map_drive(letter, host_dir); }

namespace {

void map_drive(char letter, const char* host_dir) {
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 32);
    if (letter < 'A' || letter > 'Z') return;
    auto& slot = drives().host_dir[static_cast<std::size_t>(letter - 'A')];
    // The directory no longer comes from the environment, so a failed open must not name the
    // variable. The drive's current directory stays as it was.
    drives().from_setting[static_cast<std::size_t>(letter - 'A')] = false;
    if (host_dir == nullptr) slot.reset();
    else slot = std::string(host_dir);
}

// Gives the same number for the same string, compared exactly: "/a" and "/a/" become two roots.
// Numbers are places in the list plus one, so entries must not be removed or reordered while
// prefixes are in use.
std::int16_t host_root(const char* host_dir, char* prefix, std::int16_t size) {
    if (host_dir == nullptr || *host_dir == '\0' || prefix == nullptr) return -1;
    std::vector<std::string>& roots = drives().roots;
    std::size_t n = 0;
    while (n < roots.size() && roots[n] != host_dir) ++n;
    if (n == roots.size()) {
        // This limit keeps numbers within the digits host_root_of reads. The longest prefix,
        // "<9999>:", takes 8 bytes with its terminator.
        if (roots.size() >= 9999) return -1;
        roots.emplace_back(host_dir);
    }
    const std::string root = "<" + std::to_string(n + 1) + ">:";
    if (size <= 0 || root.size() + 1 > static_cast<std::size_t>(size)) return -1;
    std::memcpy(prefix, root.c_str(), root.size() + 1);
    return 0;
}

}  // namespace

void plat_map_drive(char letter, const char* host_dir) {
    // A drive that cannot be mapped for want of memory stays absent.
    guarded([&] { map_drive(letter, host_dir); }, [&] { map_drive(letter, nullptr); });
}

std::int16_t plat_host_root(const char* host_dir, char* prefix, std::int16_t size) {
    return guarded([&] { return host_root(host_dir, prefix, size); }, [] { return PLAT_NO_MEMORY; });
}

// Counts from 0 for A:, unlike plat_test_set_current_dir, which counts from 1. The number is not
// checked here; target_of refuses one out of range.
void plat_test_set_current_drive(std::int16_t drive) { drives().current_drive = drive; }

void plat_test_set_current_dir(std::int16_t drive, const char* dir) {
    if (drive < 1 || drive > kDrives) return;
    // Null means the drive's root. target_of skips empty components, so a leading backslash makes
    // no difference to opens.
    drives().current_dir[static_cast<std::size_t>(drive - 1)] = dir == nullptr ? "" : dir;
}

void plat_test_run_exit_list() { run_exit_list(); }
