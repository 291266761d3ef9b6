// The power loss of power_loss.h, on the platform's system call table.
#include "power_loss.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/syscalls.h"

namespace power_loss {

namespace {

namespace fs = std::filesystem;

// A change not yet made durable: of a file's bytes (write, cut) or of the folder's names.
struct Change {
    // The first two kinds change bytes and are matched to a file by `ino`; the other three change
    // names. The default is `write`, so code that records another kind has to set it.
    enum Kind { write, cut, create, unlink, rename } kind = write;
    // A rename leaves this 0: replaying it finds the inode through the old name.
    ino_t ino = 0;
    std::uint64_t offset = 0;  // write: where; cut: the new length
    std::string bytes;         // write
    std::string name;          // create, unlink, rename (from)
    std::string to;            // rename
    // Tells apart the two groups that become durable separately: an fsync of the folder settles
    // names, an fsync of a file settles its bytes.
    bool of_names() const { return kind == create || kind == unlink || kind == rename; }
};

struct Model {
    // The table as it stood before arm replaced entries in it. The model_ functions must call
    // through this copy; through the live table they would call themselves.
    PlatSyscalls real{};
    fs::path out;
    // Device and inode together identify the folder, so a path to it matches however it is
    // spelled.
    dev_t dev = 0;
    ino_t dir_ino = 0;
    std::int64_t calls = 0;
    std::int64_t stop_at = 0;
    // Names point to inodes rather than to bytes, so a kept rename moves a file without touching
    // its content, and bytes and names can reach the disk independently.
    std::map<std::string, ino_t> durable_names;
    std::map<ino_t, std::string> durable;  // every file's bytes as of its last fsync
    // Kept in the order the calls were made. outcome and model_sync replay them in that order, and
    // stop's prefixes depend on it.
    std::vector<Change> changes;           // since the last fsync of what each changes
    bool stopping = false;
};

// Null until arm runs. The replaced calls use it unchecked, because arm installs them after
// setting it.
Model* g = nullptr;

// Replays one change on a file's bytes; changes of names leave them alone. A write past the end
// fills the gap with zeros, as the file system does: "ab" with "xy" written at 4 grows to 6 bytes,
// two of them zero. A write inside keeps the tail: "abcdef" with "XY" at 2 gives "abXYef".
void apply_change(std::string& bytes, const Change& c) {
    if (c.kind == Change::cut) {
        bytes.resize(c.offset, '\0');
    } else if (c.kind == Change::write) {
        if (bytes.size() < c.offset + c.bytes.size()) bytes.resize(c.offset + c.bytes.size(), '\0');
        bytes.replace(c.offset, c.bytes.size(), c.bytes);
    }
}

// The folder's files when the changes that `keep` says are kept reached the disk, by name.
std::map<std::string, std::string> outcome(const std::vector<bool>& keep) {
    // Works on copies, since stop calls this once for each set of kept changes and each must start
    // from the same durable state.
    std::map<std::string, ino_t> names = g->durable_names;
    std::map<ino_t, std::string> bytes = g->durable;
    for (std::size_t i = 0; i < g->changes.size(); ++i) {
        if (!keep[i]) continue;
        const Change& c = g->changes[i];
        switch (c.kind) {
        case Change::write:
        case Change::cut: apply_change(bytes[c.ino], c); break;
        case Change::create: names[c.name] = c.ino; break;
        case Change::unlink:
            // The inode must match too. If the create that put this file under the name was
            // dropped, the name may still belong to an older file, which has to stay.
            if (auto at = names.find(c.name); at != names.end() && at->second == c.ino) names.erase(at);
            break;
        case Change::rename:
            // When the create of the old name was dropped there is nothing to move, and the target
            // keeps what it had. Otherwise the target's entry is replaced in one step.
            if (auto at = names.find(c.name); at != names.end()) {
                const ino_t ino = at->second;
                names.erase(at);
                names[c.to] = ino;
            }
            break;
        }
    }
    std::map<std::string, std::string> files;
    // Bytes of files without a name in this outcome are left out, as nothing could open them after
    // the restart.
    for (const auto& [name, ino] : names) files[name] = bytes[ino];
    return files;
}

// Builds the sets of kept changes, writes each distinct outcome to a numbered folder and ends the
// process. With 3 pending changes there are 4 prefixes, 2 split sets and 4 random ones, so at most
// 10 folders.
[[noreturn]] void stop(int status) {
    g->stopping = true;
    const std::size_t n = g->changes.size();
    std::vector<std::vector<bool>> keeps;
    for (std::size_t p = 0; p <= n; ++p) {  // every prefix, none and all included
        std::vector<bool> k(n, false);
        for (std::size_t i = 0; i < p; ++i) k[i] = true;
        keeps.push_back(k);
    }
    std::vector<bool> names_only(n);
    std::vector<bool> bytes_only(n);
    for (std::size_t i = 0; i < n; ++i) {
        names_only[i] = g->changes[i].of_names();
        bytes_only[i] = !g->changes[i].of_names();
    }
    keeps.push_back(names_only);
    keeps.push_back(bytes_only);
    // Seeded with the stop position, so a repeated run with the same pending changes draws the
    // same subsets.
    std::mt19937 random(static_cast<unsigned>(g->stop_at));
    for (int r = 0; r < 4; ++r) {
        std::vector<bool> k(n);
        for (std::size_t i = 0; i < n; ++i) k[i] = (random() & 1) != 0;
        keeps.push_back(k);
    }
    std::set<std::map<std::string, std::string>> seen;
    int folder = 0;
    for (const std::vector<bool>& k : keeps) {
        std::map<std::string, std::string> files = outcome(k);
        // Different sets often give the same files, for example when nothing is pending. Skipping
        // them before `folder` is advanced keeps the folder numbers without gaps.
        if (!seen.insert(files).second) continue;
        const fs::path where = g->out / std::to_string(folder++);
        fs::create_directory(where);
        for (const auto& [name, bytes] : files) {
            std::ofstream f(where / name, std::ios::binary);
            f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            if (!f) _exit(70);
        }
    }
    // _exit runs no destructors or exit handlers, so nothing buffered in the process gets written
    // after the stop.
    _exit(status);
}

// Counts a call that changes something of the folder; the machine stops before the chosen one.
void tick() {
    // Once stop has begun nothing more is counted, so it cannot be entered again from here.
    if (g->stopping) return;
    // Counting starts at 1, and callers tick before the real call, so with `stop_at` 3 two calls
    // are made and the third is not. A `stop_at` of 0 is not reached, which leaves the end to
    // stop_now.
    if (++g->calls == g->stop_at) stop(kStopped);
}

bool file_of_folder(int fd, ino_t& ino) {
    struct stat st {};
    if (g->real.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != g->dev) return false;
    ino = st.st_ino;
    // A regular file on the same device may still lie in another folder; being in `durable` is
    // what marks it as one the model follows.
    return g->durable.count(ino) != 0;
}

// The name in the folder that `path` gives, or "" for a path outside it.
std::string name_in_folder(const char* path) {
    const fs::path p(path);
    fs::path parent = p.parent_path();
    // A bare file name has no parent path and means the current folder.
    if (parent.empty()) parent = ".";
    struct stat st {};
    if (g->real.stat(parent.c_str(), &st) != 0 || st.st_dev != g->dev || st.st_ino != g->dir_ino) return "";
    return p.filename().string();
}

ssize_t model_write(int fd, const void* buffer, std::size_t count) {
    ino_t ino = 0;
    if (!file_of_folder(fd, ino)) return g->real.write(fd, buffer, count);
    tick();
    // The position has to be read before the write, which moves it.
    const off_t at = g->real.lseek(fd, 0, SEEK_CUR);
    const ssize_t n = g->real.write(fd, buffer, count);
    // A short write is recorded with the `n` bytes really written; a failed one leaves no change.
    if (n > 0 && at >= 0) {
        Change c;
        c.kind = Change::write;
        c.ino = ino;
        c.offset = static_cast<std::uint64_t>(at);
        c.bytes.assign(static_cast<const char*>(buffer), static_cast<std::size_t>(n));
        g->changes.push_back(std::move(c));
    }
    return n;
}

int model_ftruncate(int fd, off_t length) {
    ino_t ino = 0;
    if (!file_of_folder(fd, ino)) return g->real.ftruncate(fd, length);
    tick();
    const int r = g->real.ftruncate(fd, length);
    if (r == 0) {
        Change c;
        c.kind = Change::cut;
        c.ino = ino;
        c.offset = static_cast<std::uint64_t>(length);
        g->changes.push_back(std::move(c));
    }
    return r;
}

// fsync and fdatasync alike: a file's bytes and length, or the folder's names, made durable.
int model_sync(int fd, int (*real)(int)) {
    struct stat st {};
    // Descriptors on other devices, or that cannot be examined, go straight to the real call and
    // are not counted.
    if (g->real.fstat(fd, &st) != 0 || st.st_dev != g->dev) return real(fd);
    if (S_ISDIR(st.st_mode) && st.st_ino == g->dir_ino) {
        tick();
        const int r = real(fd);
        // After a failed sync the changes stay pending, so an outcome may still lose them.
        if (r != 0) return r;
        std::vector<Change> rest;
        for (Change& c : g->changes) {
            // Syncing the folder does not settle the files' bytes: a new file can have a durable
            // name and still be empty after the stop.
            if (!c.of_names()) {
                rest.push_back(std::move(c));
                continue;
            }
            if (c.kind == Change::create) {
                g->durable_names[c.name] = c.ino;
            } else if (c.kind == Change::unlink) {
                g->durable_names.erase(c.name);
            } else if (auto at = g->durable_names.find(c.name); at != g->durable_names.end()) {
                const ino_t ino = at->second;
                g->durable_names.erase(at);
                g->durable_names[c.to] = ino;
            }
        }
        g->changes = std::move(rest);
        return 0;
    }
    ino_t ino = 0;
    if (!file_of_folder(fd, ino)) return real(fd);
    tick();
    const int r = real(fd);
    if (r != 0) return r;
    std::vector<Change> rest;
    for (Change& c : g->changes) {
        // The reverse holds here: name changes and other files' bytes stay pending when this file
        // is synced.
        if (c.of_names() || c.ino != ino) {
            rest.push_back(std::move(c));
            continue;
        }
        apply_change(g->durable[ino], c);
    }
    g->changes = std::move(rest);
    return 0;
}

int model_fsync(int fd) { return model_sync(fd, g->real.fsync); }
int model_fdatasync(int fd) { return model_sync(fd, g->real.fdatasync); }

int model_open(const char* path, int flags, mode_t mode) {
    if ((flags & (O_CREAT | O_TRUNC)) == 0) return g->real.open(path, flags, mode);
    const std::string name = name_in_folder(path);
    if (name.empty()) return g->real.open(path, flags, mode);
    struct stat before {};
    // Looked up before the open, since afterwards a file just created cannot be told from one that
    // was there.
    const bool existed = g->real.lstat(path, &before) == 0;
    tick();
    const int fd = g->real.open(path, flags, mode);
    if (fd < 0) return fd;
    struct stat st {};
    if (g->real.fstat(fd, &st) != 0) return fd;
    if (!existed) {
        g->durable[st.st_ino] = "";  // a new file: nothing of it is durable yet
        Change c;
        c.kind = Change::create;
        c.ino = st.st_ino;
        c.name = name;
        g->changes.push_back(std::move(c));
    } else if ((flags & O_TRUNC) != 0 && g->durable.count(st.st_ino) != 0) {
        // Truncating on open is a cut to length 0 that is still pending, so outcomes can hold
        // either the old bytes or none.
        Change c;
        c.kind = Change::cut;
        c.ino = st.st_ino;
        c.offset = 0;
        g->changes.push_back(std::move(c));
    }
    return fd;
}

int model_unlink(const char* path) {
    const std::string name = name_in_folder(path);
    struct stat st {};
    // The inode must be read before the unlink, while the name still leads to it.
    if (name.empty() || g->real.lstat(path, &st) != 0) return g->real.unlink(path);
    tick();
    const int r = g->real.unlink(path);
    if (r == 0) {
        Change c;
        c.kind = Change::unlink;
        c.ino = st.st_ino;
        c.name = name;
        g->changes.push_back(std::move(c));
    }
    return r;
}

int model_rename(const char* from, const char* to) {
    const std::string a = name_in_folder(from);
    const std::string b = name_in_folder(to);
    // A rename with one end outside the folder is passed on without being counted or recorded.
    if (a.empty() || b.empty()) return g->real.rename(from, to);
    tick();
    const int r = g->real.rename(from, to);
    if (r == 0) {
        Change c;
        c.kind = Change::rename;
        c.name = a;
        c.to = b;
        g->changes.push_back(std::move(c));
    }
    return r;
}

}  // namespace

void arm(const fs::path& dir, std::int64_t stop_at, const fs::path& out) {
    g = new Model;
    PlatSyscalls& table = plat_test_syscalls();
    // Copied before the entries below are replaced, so `real` holds the functions that were in
    // place until now.
    g->real = table;
    g->out = out;
    g->stop_at = stop_at;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) _exit(71);
    g->dev = st.st_dev;
    g->dir_ino = st.st_ino;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        struct stat f {};
        if (::stat(e.path().c_str(), &f) != 0) _exit(71);
        std::ifstream in(e.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        g->durable_names[e.path().filename().string()] = f.st_ino;
        g->durable[f.st_ino] = std::move(bytes);
    }
    // Installed last, once the folder's starting state has been read completely. The calls that
    // merely look, such as fstat and lseek, stay as they are.
    table.write = model_write;
    table.ftruncate = model_ftruncate;
    table.fsync = model_fsync;
    table.fdatasync = model_fdatasync;
    table.open = model_open;
    table.unlink = model_unlink;
    table.rename = model_rename;
}

void stop_now() {
    // Without arm there is no model to write outcomes from; the separate status tells this from a
    // stop.
    if (g == nullptr) _exit(72);
    stop(kStoppedAtEnd);
}

}  // namespace power_loss
