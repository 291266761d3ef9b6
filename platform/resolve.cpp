// DOS path names mapped onto host paths below the drive's directory.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "common/bytes.h"
#include "platform/internal.h"

namespace plat_detail {

namespace {

bool is_sep(char c) { return c == '\\' || c == '/'; }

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


// Finds the entry of host directory `dir` that component `name` names: the exact name, else the
// one entry equal to it with a to z folded.
std::optional<std::string> match_component(const std::string& dir, const std::string& name) {
    struct stat st {};
    const std::string exact = dir + "/" + name;
    if (lstat(exact.c_str(), &st) == 0) return name;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return std::nullopt;
    std::optional<std::string> found;
    int matches = 0;
    while (const dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (fold_equal(name.c_str(), e->d_name)) {
            ++matches;
            found = std::string(e->d_name);
        }
    }
    closedir(d);
    if (matches != 1) return std::nullopt;
    return found;
}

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
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

}  // namespace

// Maps a DOS path to a host path below its drive's directory. A ".." takes back the component
// before it (never the drive's directory itself); a component that is a symbolic link is followed
// only when it ends below the drive's directory, so no lookup and no open leaves the drive.
std::optional<std::string> host_path(const char* dos_path) {
    Drives& d = drives();
    int drive = d.current_drive;
    const char* p = dos_path;
    if (p[0] != '\0' && p[1] == ':') {
        char letter = p[0];
        if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 32);
        if (letter < 'A' || letter > 'Z') return std::nullopt;
        drive = letter - 'A';
        p += 2;
    }
    if (drive < 0 || drive >= kDrives || !d.host_dir[static_cast<std::size_t>(drive)]) return std::nullopt;
    const std::string& root = *d.host_dir[static_cast<std::size_t>(drive)];

    std::vector<std::string> wanted;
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
        std::string dir = root;
        for (const std::string& f : found) dir += "/" + f;
        std::optional<std::string> m = match_component(dir, comp);
        if (!m) return std::nullopt;
        const std::string entry = dir + "/" + *m;
        struct stat st {};
        if (lstat(entry.c_str(), &st) != 0) return std::nullopt;
        if (S_ISLNK(st.st_mode)) {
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

}  // namespace plat_detail
