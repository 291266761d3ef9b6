// DOS path names. A table name such as "item", "a:item" or "..\data\item.x" becomes the
// canonical path DRIVE:\DIRECTORY\BASE.EXT: the drive and directory the name leaves out are
// filled in from the platform's current drive and current directory, leading ".\" and "..\"
// steps of a relative directory are resolved against it, and every letter a to z taken from the
// name is upper-cased. The data and index file paths are the canonical path with ".DB" or ".IDX"
// put in place of its extension.
//
// The canonical path is made by six steps, each of which looks at the whole name by itself and
// writes its part into a buffer of fixed capacity; the parts are appended to the caller's buffer
// as they are made, each checked against the room that is left. Limits follow DOS: a directory
// part of at most 63 characters in the name, a full directory of at most 64, a base name of at
// most 8, an extension of at most 4 with its dot. Nothing here touches the file system.
#include "dos/paths.h"

#include <cstddef>
#include <cstring>

#include "common/bytes.h"
#include "platform/platform.h"

namespace {

// Capacities path_canonical passes to its steps.
constexpr std::int16_t kDrivePartCap = 79;
constexpr std::int16_t kFullDriveCap = 3;
constexpr std::int16_t kDirPartCap = 79;
constexpr std::int16_t kFullDirCap = 65;
constexpr std::int16_t kBasePartCap = 9;
constexpr std::int16_t kExtPartCap = 5;

constexpr std::size_t kMaxDirPart = 63;
constexpr std::size_t kMaxFullDir = 64;
constexpr std::size_t kMaxBase = 8;
constexpr std::size_t kMaxExt = 4;
constexpr std::int16_t kDrives = 26;

// Room for the platform's answer about a current directory; a longer answer fails.
constexpr std::int16_t kCurrentDirRoom = 128;

// Writes `len` bytes of `text` and a NUL into `out`, upper-cased when `fold`. The length, or -1
// when it does not fit in `size` bytes.
std::int16_t put_part(const char* text, std::size_t len, bool fold, char* out, std::int16_t size) {
    if (out == nullptr || size <= 0 || len + 1 > static_cast<std::size_t>(size)) return -1;
    for (std::size_t i = 0; i < len; ++i) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        out[i] = static_cast<char>(fold ? fold_byte(c) : c);
    }
    out[len] = '\0';
    return static_cast<std::int16_t>(len);
}

// The name behind its first ':', or the whole name.
const char* after_drive(const char* name) {
    const char* colon = std::strchr(name, ':');
    return colon != nullptr ? colon + 1 : name;
}

// The last component: behind the first ':' and then behind the last backslash.
const char* last_component(const char* name) {
    const char* rest = after_drive(name);
    const char* slash = std::strrchr(rest, '\\');
    return slash != nullptr ? slash + 1 : rest;
}

bool is_dot_name(const char* s) { return std::strcmp(s, ".") == 0 || std::strcmp(s, "..") == 0; }

// Appends a part made by a step: fails unless the part and a NUL fit in the room left.
bool append_part(char*& at, std::int16_t& room, const char* part, std::int16_t len) {
    if (len < 0 || len + 1 > room) return false;
    std::memcpy(at, part, static_cast<std::size_t>(len) + 1);
    at += len;
    room = static_cast<std::int16_t>(room - len);
    return true;
}

}  // namespace

char* path_canonical(char* name, char* buffer, std::int16_t size) {
    if (name == nullptr) return nullptr;
    for (char* p = name; *p != '\0'; ++p) {
        if (*p == '/') *p = '\\';
    }
    if (buffer == nullptr || size < 3) return nullptr;

    char drive[kDrivePartCap];
    if (path_drive_part(name, drive, kDrivePartCap) < 0) return nullptr;
    if (path_full_drive(drive, buffer, kFullDriveCap) != 2) return nullptr;
    char* at = buffer + 2;
    auto room = static_cast<std::int16_t>(size - 2);

    char dir[kDirPartCap];
    if (path_dir_part(name, dir, kDirPartCap) < 0) return nullptr;
    char full_dir[kFullDirCap];
    if (!append_part(at, room, full_dir, path_full_dir(buffer, dir, full_dir, kFullDirCap))) return nullptr;

    char base[kBasePartCap];
    if (!append_part(at, room, base, path_base_part(name, base, kBasePartCap))) return nullptr;

    char ext[kExtPartCap];
    if (!append_part(at, room, ext, path_ext_part(name, ext, kExtPartCap))) return nullptr;
    return buffer;
}

char* path_data_file(char* name, char* buffer, std::int16_t size) {
    if (path_canonical(name, buffer, size) == nullptr) return nullptr;
    return path_set_ext(buffer, ".DB");
}

char* path_index_file(char* name, char* buffer, std::int16_t size) {
    if (path_canonical(name, buffer, size) == nullptr) return nullptr;
    return path_set_ext(buffer, ".IDX");
}

char* path_set_ext(char* path, const char* ext) {
    if (path == nullptr || ext == nullptr) return path;
    const std::size_t len = std::strlen(path);
    for (std::size_t i = len; i-- > 1;) {
        if (path[i] == '/' || path[i] == '\\') break;
        if (path[i] == ext[0]) {
            std::strcpy(path + i, ext);
            return path;
        }
    }
    std::strcpy(path + len, ext);
    return path;
}

// ---- The steps ----------------------------------------------------------------------------------

// "C:" from "c:item", "" from a name without ':'; a ':' anywhere but second fails.
std::int16_t path_drive_part(const char* name, char* out, std::int16_t size) {
    if (name == nullptr) return -1;
    const char* colon = std::strchr(name, ':');
    if (colon == nullptr) return put_part(name, 0, false, out, size);
    if (colon != name + 1) return -1;
    return put_part(name, 2, true, out, size);
}

// The drive part as given, or the current drive when it is empty.
std::int16_t path_full_drive(const char* drive_part, char* out, std::int16_t size) {
    if (drive_part == nullptr) return -1;
    if (drive_part[0] != '\0') {
        if (std::strlen(drive_part) != 2) return -1;
        return put_part(drive_part, 2, false, out, size);
    }
    const std::int16_t current = plat_current_drive();
    if (current < 0 || current >= kDrives) return -1;
    const char made[2] = {static_cast<char>('A' + current), ':'};
    return put_part(made, 2, false, out, size);
}

// The directory written in the name, through its last backslash (and a last component that is
// exactly "." or ".."), upper-cased; "" when the name holds no backslash.
std::int16_t path_dir_part(const char* name, char* out, std::int16_t size) {
    if (name == nullptr) return -1;
    const char* rest = after_drive(name);
    const char* slash = std::strrchr(rest, '\\');
    if (slash == nullptr) return put_part(rest, 0, false, out, size);
    std::size_t len = static_cast<std::size_t>(slash - rest) + 1;
    if (is_dot_name(slash + 1)) len += std::strlen(slash + 1);
    if (len > kMaxDirPart) return -1;
    return put_part(rest, len, true, out, size);
}

// An absolute directory part as it is; a relative one behind the drive's current directory,
// with its leading ".\" and "..\" steps resolved.
std::int16_t path_full_dir(const char* full_drive, const char* dir_part, char* out, std::int16_t size) {
    if (full_drive == nullptr || dir_part == nullptr) return -1;
    if (dir_part[0] == '\\') {
        const std::size_t len = std::strlen(dir_part);
        if (len > kMaxFullDir) return -1;
        return put_part(dir_part, len, false, out, size);
    }

    char answer[kCurrentDirRoom];
    const auto drive = static_cast<std::int16_t>(static_cast<std::uint8_t>(full_drive[0]) - 64);
    if (plat_current_dir(drive, answer, kCurrentDirRoom) != 0) return -1;
    answer[kCurrentDirRoom - 1] = '\0';

    // The current directory with a backslash in front and at its end: "\" at the root.
    char current[kCurrentDirRoom + 2];
    const std::size_t answer_len = std::strlen(answer);
    current[0] = '\\';
    std::memcpy(current + 1, answer, answer_len);
    std::size_t kept = answer_len + 1;
    if (current[kept - 1] != '\\') current[kept++] = '\\';

    const char* rest = dir_part;
    for (;;) {
        if (rest[0] == '.' && rest[1] == '\\') {
            rest += 2;
        } else if (rest[0] == '.' && rest[1] == '.' && rest[2] == '\\') {
            if (kept < 2) return -1;  // a step above the root
            std::size_t i = kept - 2;
            while (i > 0 && current[i] != '\\') --i;
            kept = i + 1;  // current[0] is a backslash
            rest += 3;
        } else {
            break;
        }
    }

    const std::size_t rest_len = std::strlen(rest);
    const std::size_t len = kept + rest_len;
    if (len > kMaxFullDir) return -1;
    if (out == nullptr || size <= 0 || len + 1 > static_cast<std::size_t>(size)) return -1;
    std::memcpy(out, current, kept);
    std::memcpy(out + kept, rest, rest_len + 1);
    return static_cast<std::int16_t>(len);
}

// The last component up to its last '.', upper-cased; "" for "." and "..".
std::int16_t path_base_part(const char* name, char* out, std::int16_t size) {
    if (name == nullptr) return -1;
    const char* last = last_component(name);
    std::size_t len = 0;
    if (!is_dot_name(last)) {
        const char* dot = std::strrchr(last, '.');
        len = dot != nullptr ? static_cast<std::size_t>(dot - last) : std::strlen(last);
    }
    if (len > kMaxBase) return -1;
    return put_part(last, len, true, out, size);
}

// The name's extension with its dot, upper-cased: found by a scan from the end that stops at a
// backslash or ':' and never looks at the first character; a '.' that ends the name gives none.
std::int16_t path_ext_part(const char* name, char* out, std::int16_t size) {
    if (name == nullptr) return -1;
    const std::size_t name_len = std::strlen(name);
    for (std::size_t i = name_len; i-- > 1;) {
        const char c = name[i];
        if (c == '\\' || c == ':') break;
        if (c != '.') continue;
        const std::size_t len = name_len - i;
        if (len == 1) break;
        if (len > kMaxExt) return -1;
        return put_part(name + i, len, true, out, size);
    }
    return put_part(name, 0, false, out, size);
}
