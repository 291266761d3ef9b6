// DOS path names opened beneath their drive's directory.
//
// A DOS path "D:\DIR\NAME.EXT" names a file below the host directory of drive D:. The open itself
// keeps to that directory: no component is looked up by a host path string that a rename or a
// new symbolic link could redirect between a check and the open.
//  - Where the kernel has openat2, the whole path is tried first from a descriptor of the drive's
//    directory with RESOLVE_BENEATH and RESOLVE_NO_MAGICLINKS: the kernel refuses any step out of
//    it. That serves every path whose names match exactly and whose links are relative. It looks
//    at what the path names (O_PATH and fstat) before any open that could act on it.
//  - Otherwise, and whenever that try fails, a walk opens one component at a time with openat and
//    O_NOFOLLOW from the descriptor of the directory before it. A name without an exact match is
//    found by listing that same directory descriptor (the one entry equal to it with a to z
//    folded); a symbolic link is read through a descriptor of the link itself and its target is
//    walked the same way, from the link's directory (relative) or from the drive's directory (an
//    absolute target that names a place below it).
// Both follow the same rules: a ".." steps to the parent of the directory reached and never above
// the drive's directory; a link is followed only while every step of it stays below; only a
// regular file is opened; the final open is by descriptor of the directory that holds it.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "common/bytes.h"
#include "platform/internal.h"

namespace plat_detail {

namespace {

PlatOpenFailure last_failure = PlatOpenFailure::none;
int last_errno = 0;
std::string last_place;

// Links followed, and entries found changed under the open, before the open gives up.
constexpr int kMaxHops = 40;

bool is_dos_sep(char c) { return c == '\\' || c == '/'; }

// A component still to be walked. DOS components match in any letter case; the components of a
// link's target are host names and match exactly.
struct Step {
    std::string name;
    bool dos;
};

void split(const char* p, bool dos, std::deque<Step>& out) {
    std::string cur;
    for (; *p != '\0'; ++p) {
        if (dos ? is_dos_sep(*p) : *p == '/') {
            if (!cur.empty()) out.push_back(Step{cur, dos});
            cur.clear();
        } else {
            cur += *p;
        }
    }
    if (!cur.empty()) out.push_back(Step{cur, dos});
}

// An owned descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.release();
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() {
        if (fd_ >= 0) sys().close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

constexpr int kFileFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;  // a FIFO must not block the open

bool refuses_writing(int e) { return e == EACCES || e == EROFS || e == EPERM; }

// The drive's directory and what DOS components a path names below it.
struct Target {
    int drive = 0;     // 0 for A:
    std::string root;  // the drive's host directory
    std::deque<Step> steps;
};

bool target_of(const char* dos_path, Target& t) {
    Drives& d = drives();
    int drive = d.current_drive;
    const char* p = dos_path;
    if (const int n = host_root_of(p, t.root); n != 0) {  // a root of its own, without a current directory
        if (n < 0) return false;
        split(p + n, true, t.steps);
        return true;
    }
    if (p[0] != '\0' && p[1] == ':') {
        char letter = p[0];
        if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 32);
        if (letter < 'A' || letter > 'Z') return false;
        drive = letter - 'A';
        p += 2;
    }
    if (drive < 0 || drive >= kDrives || !d.host_dir[static_cast<std::size_t>(drive)]) return false;
    t.drive = drive;
    t.root = *d.host_dir[static_cast<std::size_t>(drive)];
    if (!is_dos_sep(*p)) split(d.current_dir[static_cast<std::size_t>(drive)].c_str(), true, t.steps);
    split(p, true, t.steps);
    return true;
}

// A descriptor open for I/O on a regular file is checked and made blocking again; anything else
// is closed. The descriptor, or -1 with the failure recorded.
int accept_file(int fd) {
    struct stat st {};
    if (sys().fstat(fd, &st) != 0) {
        const int e = errno;
        sys().close(fd);
        return set_open_failure(PlatOpenFailure::host_error, e);
    }
    if (!S_ISREG(st.st_mode)) {
        sys().close(fd);
        return set_open_failure(PlatOpenFailure::not_regular_file);
    }
    const int flags = sys().fcntl(fd, F_GETFL, 0);
    if (flags != -1) sys().fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// ---- The kernel's resolution --------------------------------------------------------------------

bool openat2_missing = false;
bool openat2_unwanted = false;  // a test walks every path
bool reading_only = false;      // plat_open_reading_only: never ask for writing

long call_openat2(int dir, const char* path, int flags) {
    open_how how{};
    // A descriptor of the path alone takes no other flags.
    how.flags = static_cast<std::uint64_t>(flags == O_PATH ? O_PATH | O_CLOEXEC : flags | kFileFlags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return sys().openat2(dir, path, &how, sizeof how);
}

// The whole path in one openat2 beneath the drive's directory. The descriptor, or -1 when the
// kernel lacks the call or did not open the path; the walk then decides. What the path names is
// looked at first through a descriptor of the path alone, which opens nothing: an open for I/O
// has effects on a FIFO (it lets a writer waiting on it go on) or a device, so only a regular file
// is opened so, and only when the file opened is the one looked at.
int open_by_kernel(int root, const std::deque<Step>& steps, bool& read_only) {
    if (openat2_missing || openat2_unwanted || steps.empty()) return -1;
    std::string path;
    for (const Step& s : steps) {
        if (!path.empty()) path += '/';
        path += s.name;
    }
    struct stat seen {};
    {
        const long look = call_openat2(root, path.c_str(), O_PATH);
        if (look < 0) {
            if (errno == ENOSYS || errno == E2BIG || errno == EINVAL) openat2_missing = true;
            return -1;
        }
        const int ok = ::fstat(static_cast<int>(look), &seen);
        ::close(static_cast<int>(look));
        if (ok != 0 || !S_ISREG(seen.st_mode)) return -1;  // the walk says what it is
    }
    long fd = reading_only ? -1 : call_openat2(root, path.c_str(), O_RDWR);
    if (reading_only || (fd < 0 && refuses_writing(errno))) {
        fd = call_openat2(root, path.c_str(), O_RDONLY);
        read_only = fd >= 0;
    }
    if (fd < 0) {
        // ENOSYS: an old kernel; E2BIG or EINVAL: one that does not know these fields or flags.
        if (errno == ENOSYS || errno == E2BIG || errno == EINVAL) openat2_missing = true;
        return -1;
    }
    struct stat now {};
    if (::fstat(static_cast<int>(fd), &now) != 0 || now.st_dev != seen.st_dev || now.st_ino != seen.st_ino) {
        ::close(static_cast<int>(fd));  // replaced between the look and the open: the walk looks again
        read_only = false;
        return -1;
    }
    return static_cast<int>(fd);
}

// ---- The walk -----------------------------------------------------------------------------------

// The entry of directory `dir` that `name` names: the exact name when it is there, else (for a
// DOS component) the one entry equal to it with a to z folded. The directory is listed through a
// descriptor of its own, opened from `dir` by ".", so the listing is of the directory reached.
// A host error leaves its number in `err`.
PlatOpenFailure find_entry(int dir, const Step& step, Fd& entry, std::string& found, int& err) {
    entry = Fd(sys().openat(dir, step.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0));
    if (entry.get() >= 0) {
        found = step.name;
        return PlatOpenFailure::none;
    }
    err = errno;
    if (err != ENOENT || !step.dos) return open_failure_of(err);
    std::vector<std::string> matches;
    err = names_in_any_case(dir, step.name.c_str(), matches);
    if (err != 0) return open_failure_of(err);
    if (matches.empty()) return PlatOpenFailure::not_found;
    if (matches.size() > 1) return PlatOpenFailure::ambiguous_name;
    found = matches.front();
    entry = Fd(sys().openat(dir, found.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0));
    err = errno;
    return entry.get() >= 0 ? PlatOpenFailure::none : open_failure_of(err);
}

// The text of the symbolic link that `link` (an O_PATH descriptor of the link itself) holds.
bool read_link(int link, std::string& text) {
    std::vector<char> buf(256);
    for (;;) {
        const ssize_t n = sys().readlinkat(link, "", buf.data(), buf.size());
        if (n < 0) return false;
        if (static_cast<std::size_t>(n) < buf.size()) {
            text.assign(buf.data(), static_cast<std::size_t>(n));
            return true;
        }
        if (buf.size() >= 65536) return false;
        buf.resize(buf.size() * 4);
    }
}

// The part of absolute host path `path` below directory `dir`, when it lies there.
bool below(const std::string& path, std::string dir, std::string& rest) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir == "/") {
        rest = path;
        return true;
    }
    if (path.compare(0, dir.size(), dir) != 0) return false;
    if (path.size() > dir.size() && path[dir.size()] != '/') return false;
    rest = path.substr(dir.size());
    return true;
}

class Walk {
public:
    Walk(const std::string& root, Fd root_fd) : root_(root) { dirs_.push_back(std::move(root_fd)); }

    // Opens the file. With `host`, opens nothing: gives in it the host path of what the steps
    // name (a file of any kind, or a directory) and 0.
    int open(std::deque<Step> steps, bool& read_only, std::string* host = nullptr) {
        int hops = 0;
        while (!steps.empty()) {
            const Step step = steps.front();
            steps.pop_front();
            if (step.name == ".") continue;
            if (step.name == "..") {
                if (dirs_.size() == 1) return set_open_failure(PlatOpenFailure::outside_drive);
                dirs_.pop_back();
                names_.pop_back();
                continue;
            }
            const bool last = steps.empty();
            Fd entry;
            std::string name;
            int err = 0;
            const PlatOpenFailure f = find_entry(dirs_.back().get(), step, entry, name, err);
            if (f == PlatOpenFailure::not_found) return set_open_failure(f, err, looked_for(step, steps));
            if (f != PlatOpenFailure::none) return set_open_failure(f, err);
            struct stat st {};
            if (sys().fstat(entry.get(), &st) != 0) return set_open_failure(PlatOpenFailure::host_error, errno);

            if (S_ISLNK(st.st_mode)) {
                if (++hops > kMaxHops) return set_open_failure(PlatOpenFailure::link_loop);
                std::string text;
                if (!read_link(entry.get(), text)) return set_open_failure(open_failure_of(errno), errno);
                if (!follow(text, steps)) return set_open_failure(PlatOpenFailure::outside_drive);
                continue;
            }
            if (host != nullptr && last) return named(*host, &name);
            if (S_ISDIR(st.st_mode)) {
                if (last) return set_open_failure(PlatOpenFailure::not_regular_file);
                dirs_.push_back(std::move(entry));
                names_.push_back(name);
                continue;
            }
            if (!last) return set_open_failure(PlatOpenFailure::not_found);  // a file named as a directory
            if (!S_ISREG(st.st_mode)) return set_open_failure(PlatOpenFailure::not_regular_file);

            // The entry seen is a regular file: open it for I/O by the same name from the same
            // directory, and make sure it is still the file seen.
            int fd =
                reading_only ? -1 : sys().openat(dirs_.back().get(), name.c_str(), O_RDWR | O_NOFOLLOW | kFileFlags, 0);
            bool ro = false;
            if (reading_only || (fd < 0 && refuses_writing(errno))) {
                fd = sys().openat(dirs_.back().get(), name.c_str(), O_RDONLY | O_NOFOLLOW | kFileFlags, 0);
                ro = true;
            }
            if (fd < 0 && errno != ELOOP) return set_open_failure(open_failure_of(errno), errno);
            struct stat now {};
            if (fd >= 0 && sys().fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
                read_only = ro;
                return accept_file(fd);
            }
            // Changed between the look and the open: look again.
            if (fd >= 0) sys().close(fd);
            if (++hops > kMaxHops) return set_open_failure(PlatOpenFailure::link_loop);
            steps.push_front(step);
        }
        if (host != nullptr) return named(*host, nullptr);           // a directory reached by "." or ".."
        return set_open_failure(PlatOpenFailure::not_regular_file);  // a directory, not a file
    }

private:
    // The host path a missing entry was looked for at: the directory reached, the entry's name
    // and the steps after it, as written.
    std::string looked_for(const Step& missing, const std::deque<Step>& rest) const {
        std::string host;
        named(host, &missing.name);
        for (const Step& s : rest) host += "/" + s.name;
        return host;
    }

    // The host path of the directory reached, or of entry `name` in it: 0.
    int named(std::string& host, const std::string* name) const {
        host = root_;
        for (const std::string& n : names_) host += "/" + n;
        if (name != nullptr) host += "/" + *name;
        return 0;
    }

    // Puts a link's target before the steps still to walk: relative to the link's directory, or,
    // for an absolute target below the drive's directory, from there. False for any other target.
    bool follow(const std::string& text, std::deque<Step>& steps) {
        std::deque<Step> target;
        if (!text.empty() && text[0] == '/') {
            std::string rest;
            bool inside = below(text, root_, rest);
            if (!inside) {
                char* real = sys().realpath(root_.c_str(), nullptr);
                if (real != nullptr) {
                    inside = below(text, real, rest);
                    std::free(real);
                }
            }
            if (!inside) return false;
            dirs_.resize(1);
            names_.clear();
            split(rest.c_str(), false, target);
        } else {
            split(text.c_str(), false, target);
        }
        steps.insert(steps.begin(), target.begin(), target.end());
        return true;
    }

    std::string root_;
    std::vector<Fd> dirs_;            // from the drive's directory to the directory reached
    std::vector<std::string> names_;  // the names of dirs_[1] on, each in the one before it
};

}  // namespace

int set_open_failure(PlatOpenFailure why, int host_errno, const std::string& place) {
    last_failure = why;
    last_errno = why == PlatOpenFailure::host_error || why == PlatOpenFailure::drive_unusable ? host_errno : 0;
    last_place = place;
    return -1;
}

int out_of_memory_open() noexcept {
    last_failure = PlatOpenFailure::host_error;
    last_errno = ENOMEM;
    last_place.clear();
    return -1;
}

PlatOpenFailure open_failure_of(int host_errno) {
    switch (host_errno) {
    case ENOENT:
    case ENOTDIR: return PlatOpenFailure::not_found;
    case EACCES:
    case EPERM: return PlatOpenFailure::permission_denied;
    case ELOOP: return PlatOpenFailure::link_loop;
    case EXDEV: return PlatOpenFailure::outside_drive;
    default: return PlatOpenFailure::host_error;
    }
}

int open_beneath(const char* dos_path, bool& read_only) {
    read_only = false;
    Target t;
    if (!target_of(dos_path, t)) return set_open_failure(PlatOpenFailure::no_such_drive);
    Fd root(sys().open(t.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
    if (root.get() < 0) {
        const int e = errno;
        const char letter = static_cast<char>('A' + t.drive);
        const std::string place = drives().from_setting[static_cast<std::size_t>(t.drive)]
                                      ? std::string("DOSDB_DRIVE_") + letter + "=" + t.root
                                      : std::string("drive ") + letter + ": " + t.root;
        return set_open_failure(PlatOpenFailure::drive_unusable, e, place);
    }
    const int fd = open_by_kernel(root.get(), t.steps, read_only);
    if (fd >= 0) return accept_file(fd);
    read_only = false;
    Walk walk(t.root, std::move(root));
    return walk.open(std::move(t.steps), read_only);
}

std::optional<std::string> host_path(const char* dos_path) {
    const PlatOpenFailure failure = last_failure;
    const int failure_errno = last_errno;
    const std::string failure_place = last_place;
    std::optional<std::string> result;
    Target t;
    if (dos_path != nullptr && target_of(dos_path, t)) {
        Fd root(sys().open(t.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
        if (root.get() >= 0) {
            Walk walk(t.root, std::move(root));
            bool read_only = false;
            std::string path;
            if (walk.open(std::move(t.steps), read_only, &path) == 0) result = path;
        }
    }
    last_failure = failure;
    last_errno = failure_errno;
    last_place = failure_place;
    return result;
}

}  // namespace plat_detail

using namespace plat_detail;

PlatOpenFailure plat_open_failure() { return last_failure; }

int plat_open_errno() { return last_errno; }

bool plat_open_out_of_memory() { return last_failure == PlatOpenFailure::host_error && last_errno == ENOMEM; }

const char* plat_open_failure_place() { return last_place.empty() ? nullptr : last_place.c_str(); }

void plat_test_kernel_resolution(bool use) { openat2_unwanted = !use; }

void plat_open_reading_only(bool only) { reading_only = only; }
