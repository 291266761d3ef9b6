// The paths driver (fuzz/drivers.h): the input as a table name and a current directory, given
// to each step of the DOS path rule with buffers of odd capacities; every result must fit its
// capacity and be the length it wrote.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "dos/paths.h"
#include "fuzz/driver_support.h"
#include "fuzz/drivers.h"
#include "platform/platform.h"

namespace fuzz_drivers {

namespace {

// Well above the 78 characters a full path can have, so names too long for each limit occur as
// well; input behind this many bytes is ignored.
constexpr std::size_t kMostName = 200;
constexpr std::size_t kMostDir = 100;
// Taken when the first input byte is 200 or more. The two negative sizes must make every step give
// -1.
constexpr std::int16_t kOddSizes[] = {-1, INT16_MIN, INT16_MAX, 300, 1000, 79, 80, 4};
// Not zero, so a NUL found in a buffer was written by the call under test.
constexpr char kPathFill = '\x5A';

// Checks a step's result: -1, or the length of the NUL-terminated string it wrote, below its
// capacity.
void check_step(const char* what, std::int16_t r, const std::vector<char>& out, std::int16_t capacity,
                std::string& problems) {
    if (r == -1) return;
    // The length leaves out the NUL, so a capacity of 5 allows at most 4, and a capacity of 0 or
    // less allows no length at all.
    if (r < 0 || r >= capacity) {
        note(problems, std::string(what) + " gave a length that does not fit its capacity");
        return;
    }
    // The search for a NUL comes first because strlen would run past the end of a buffer that has
    // none.
    if (std::memchr(out.data(), 0, out.size()) == nullptr || std::strlen(out.data()) != static_cast<std::size_t>(r))
        note(problems, std::string(what) + " gave another length than it wrote");
}

}  // namespace

// Input layout: a byte for the capacity, a byte of mode bits, the current directory if bit 2 asks
// for it, then the name. Missing bytes count as 0, so empty input tries path_canonical with an
// empty name and capacity 0.
std::string run_dos_paths(const std::uint8_t* data, std::size_t size) {
    data = real_bytes(data);
    std::string problems;
    const std::uint8_t size_pick = size > 0 ? data[0] : 0;
    const std::uint8_t mode = size > 1 ? data[1] : 0;
    std::size_t at = std::min<std::size_t>(size, 2);

    platform_start();
    const PlatCounters start = plat_counters();
    // Bits 0 and 1: the current drive, and whether A: exists.
    switch (mode & 3) {
    case 1:
        plat_map_drive('A', scratch_dir().c_str());
        plat_test_set_current_drive(0);
        break;
    case 2:
        plat_test_set_current_drive(23);  // X:, not mapped
        break;
    case 3: plat_map_drive('A', scratch_dir().c_str()); break;
    default: break;
    }
    // Bit 2: a current directory follows, for drives C: and A:.
    if ((mode & 4) != 0) {
        const std::size_t dir_length = strnlen(reinterpret_cast<const char*>(data + at), std::min(size - at, kMostDir));
        const std::string dir(reinterpret_cast<const char*>(data + at), dir_length);
        // Directories count drives from 1, as path_full_dir does ('C' - 64 = 3), while the current
        // drive above counts from 0.
        plat_test_set_current_dir(3, dir.c_str());
        plat_test_set_current_dir(1, dir.c_str());
        // Steps over the NUL behind the directory. A directory that runs to the end of the input
        // has none, and without the bound `size - at` would wrap around.
        at = std::min(size, at + dir_length + 1);
    }
    const std::size_t name_length = strnlen(reinterpret_cast<const char*>(data + at), std::min(size - at, kMostName));
    // A writable copy of its own, since path_canonical turns each '/' into a backslash in place.
    std::vector<char> name(name_length + 1);
    if (name_length > 0) std::memcpy(name.data(), data + at, name_length);
    name[name_length] = '\0';

    // A first byte of 12 is the capacity itself; 203 picks entry 203 % 8 = 3, which is 300.
    const std::int16_t capacity = size_pick < 200 ? size_pick : kOddSizes[size_pick % 8];
    // Bits 3 to 5: 0 to 2 build a whole path, 3 to 6 run one step, 7 runs the base and extension
    // steps.
    const int operation = (mode >> 3) & 7;
    if (operation <= 2) {
        // path_data_file and path_index_file may give up to 4 bytes more than the capacity, and
        // never more than a 78-character path; below 3 nothing at all may be written.
        std::size_t room = capacity < 1 ? 1 : static_cast<std::size_t>(capacity);
        // For example, "C:\ITEM" just fits a capacity of 8, and ".IDX" behind it makes 12 bytes.
        // The bound of 79 is 2 + 64 + 8 + 4 characters and the NUL.
        if (operation != 0 && capacity >= 3) room = std::min<std::size_t>(static_cast<std::size_t>(capacity) + 4, 79);
        std::vector<char> buffer(room, kPathFill);
        char* r = operation == 0   ? path_canonical(name.data(), buffer.data(), capacity)
                  : operation == 1 ? path_data_file(name.data(), buffer.data(), capacity)
                                   : path_index_file(name.data(), buffer.data(), capacity);
        // Holds for a failed call too: the slashes are changed before the buffer and its size are
        // tested.
        if (std::memchr(name.data(), '/', name_length) != nullptr) note(problems, "a '/' is left in the name");
        if (capacity < 3 && std::any_of(buffer.begin(), buffer.end(), [](char c) { return c != kPathFill; }))
            note(problems, "a buffer below 3 bytes was written");
        // A null result is a valid answer, and parts written before the failure may be left in the
        // buffer.
        if (r != nullptr) {
            if (r != buffer.data()) note(problems, "the result is not the buffer");
            const char* end = static_cast<const char*>(std::memchr(buffer.data(), 0, room));
            const std::size_t length = end == nullptr ? room : static_cast<std::size_t>(end - buffer.data());
            if (end == nullptr) note(problems, "the path is not terminated inside its buffer");
            else if (length > 78) note(problems, "the path is longer than 78 characters");
            else if (operation == 0 && length + 1 > static_cast<std::size_t>(capacity))
                note(problems, "the path does not fit the capacity");
            else if (length < 3 || buffer[1] != ':' || buffer[2] != '\\')
                note(problems, "the path does not begin with a drive and a backslash");
            else if (operation == 1 && (length < 3 || std::strcmp(buffer.data() + length - 3, ".DB") != 0))
                note(problems, "the data-file path does not end in .DB");
            else if (operation == 2 && (length < 4 || std::strcmp(buffer.data() + length - 4, ".IDX") != 0))
                note(problems, "the index-file path does not end in .IDX");
        }
    } else {
        // At least one byte, so that a size of 0 or less is refused for itself and not because of
        // a null pointer.
        std::vector<char> out(capacity < 1 ? 1 : static_cast<std::size_t>(capacity), kPathFill);
        switch (operation) {
        case 3:
            check_step("path_drive_part", path_drive_part(name.data(), out.data(), capacity), out, capacity, problems);
            break;
        case 4:
            // The whole name serves as the drive part, so only an empty one or one of two
            // characters can succeed.
            check_step("path_full_drive", path_full_drive(name.data(), out.data(), capacity), out, capacity, problems);
            break;
        case 5:
            check_step("path_dir_part", path_dir_part(name.data(), out.data(), capacity), out, capacity, problems);
            break;
        case 6: {
            // The first character need not be a letter, so drive numbers outside 1 to 26 are tried
            // too: '0' gives 48 - 64 = -16.
            char drive[3] = {name_length > 0 ? name[0] : 'C', ':', '\0'};
            check_step("path_full_dir", path_full_dir(drive, name.data(), out.data(), capacity), out, capacity,
                       problems);
            break;
        }
        default:
            check_step("path_base_part", path_base_part(name.data(), out.data(), capacity), out, capacity, problems);
            // Filled again so that the NUL of the base name cannot pass for one written by
            // path_ext_part.
            std::fill(out.begin(), out.end(), kPathFill);
            check_step("path_ext_part", path_ext_part(name.data(), out.data(), capacity), out, capacity, problems);
            break;
        }
    }
    const std::string left = leftovers(start);
    if (!left.empty()) note(problems, left);
    return problems;
}

}  // namespace fuzz_drivers
