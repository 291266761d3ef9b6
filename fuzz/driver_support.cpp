// The pieces the fuzz drivers share (fuzz/driver_support.h), and the table of drivers by target
// name (fuzz/drivers.h).
#include "fuzz/driver_support.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "common/bytes.h"
#include "fuzz/drivers.h"
#include "index/btree_steps.h"
#include "pool/pool_steps.h"
#include "table/table.h"

namespace fuzz_drivers {

// One string for the whole process, built at the first call and changed through the returned
// reference. set_scratch_dir has to run before put_file, file_holds or platform_start, which all
// read it.
std::string& scratch_dir() {
    static std::string dir;
    return dir;
}

void put_file(const char* name, const std::uint8_t* bytes, std::size_t count, bool present) {
    const std::filesystem::path path = std::filesystem::path(scratch_dir()) / name;
    std::error_code ec;
    if (!present) {
        // The error_code overload does not throw, and removing a file that is not there is no
        // error, so an earlier run need not have written it.
        std::filesystem::remove(path, ec);
        return;
    }
    // Truncating keeps the tail of a longer file from an earlier run out of this one. The file is
    // created even for a count of 0, so an empty file and an absent one stay different cases.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (count > 0) out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(count));
}

bool file_holds(const char* name, const std::uint8_t* bytes, std::size_t count, bool present) {
    const std::filesystem::path path = std::filesystem::path(scratch_dir()) / name;
    std::error_code ec;
    if (!present) return !std::filesystem::exists(path, ec);
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    const std::vector<char> now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Sizes are compared first, so memcmp stays within both blocks; a count of 0 skips it, as an
    // empty vector may have a null data pointer.
    return now.size() == count && (count == 0 || std::memcmp(now.data(), bytes, count) == 0);
}

void platform_start() {
    plat_test_reset();
    plat_map_drive('C', scratch_dir().c_str());
    // Drives count from 0 here but from 1 in the next call, so 2 and 3 both mean C:.
    plat_test_set_current_drive(2);
    plat_test_set_current_dir(3, "");
}

void note(std::string& problems, const std::string& what) {
    if (!problems.empty()) problems += "; ";
    problems += what;
}

// Call this only after the shutdown. The counters are compared with the start of the run, but the
// registries below must be empty outright, so anything still open is reported.
std::string leftovers(const PlatCounters& start) {
    std::string out;
    const PlatCounters now = plat_counters();
    if (now.open_descriptors != start.open_descriptors)
        note(out, "descriptors left open: " + std::to_string(now.open_descriptors - start.open_descriptors));
    if (now.live_allocations != start.live_allocations)
        note(out, "blocks left allocated: " + std::to_string(now.live_allocations - start.live_allocations));
    // Checked apart from the block count, which can match while the sizes differ.
    if (now.bytes_in_use != start.bytes_in_use)
        note(out, "bytes left allocated: " + std::to_string(now.bytes_in_use - start.bytes_in_use));
    if (open_tables != nullptr) note(out, "a table is still registered");
    if (catalog_buffer != nullptr) note(out, "the catalogue buffer is still allocated");
    if (record_buffer.data != nullptr || record_buffer.fields != nullptr)
        note(out, "the record buffer still holds a record");
    if (tree_handles != nullptr) note(out, "a tree handle is still registered");
    if (tree_files != nullptr) note(out, "a tree file is still registered");
    if (engine_pool != nullptr || bt_page_size() != 0) note(out, "the engine is still started");
    if (pool_list != nullptr) note(out, "a pool is still registered");
    if (page_file_list != nullptr) note(out, "a page file is still registered");
    return out;
}

// The search covers only what is left from p on: with size 4 and p at base + 1 it looks at 3
// bytes. A pointer just past the end is refused.
bool string_inside(const char* p, const char* base, std::size_t size) {
    if (p < base || p >= base + size) return false;
    return std::memchr(p, 0, static_cast<std::size_t>(base + size - p)) != nullptr;
}

const std::uint8_t* real_bytes(const std::uint8_t* data) {
    static const std::uint8_t none[1] = {0};
    return data != nullptr ? data : none;
}

// An empty input still gives an active fault, with the defaults: the first allocation fails, once.
Fault take_fault(const std::uint8_t*& data, std::size_t& size) {
    Fault fault;
    fault.active = true;
    if (size >= 1) {
        static constexpr PlatCall kKinds[] = {PlatCall::alloc, PlatCall::open, PlatCall::read,
                                              PlatCall::write, PlatCall::seek, PlatCall::close};
        // Values 6 and 7 wrap round to alloc and open: a byte of 0x87 gives 7 % 6 = 1, a
        // persistent open fault.
        fault.kind = kKinds[(data[0] & 7) % 6];
        fault.persistent = (data[0] & 0x80) != 0;
    }
    // The sum is made in int, so a byte of 255 gives 256 and does not wrap to 0.
    if (size >= 2) fault.nth = 1 + data[1];
    const std::size_t head = std::min<std::size_t>(size, 2);
    data += head;
    size -= head;
    return fault;
}

void arm(const Fault& fault) {
    if (fault.active) plat_fault_set(fault.kind, fault.nth, fault.persistent);
}

std::string run_without_fault(FaultDriver driver, const std::uint8_t* data, std::size_t size) {
    return driver(real_bytes(data), size, Fault{});
}

std::string run_with_fault(FaultDriver driver, const std::uint8_t* data, std::size_t size) {
    data = real_bytes(data);
    // Kept as its own statement because take_fault moves data and size, and the order in which
    // call arguments are evaluated is not fixed.
    const Fault fault = take_fault(data, size);
    return driver(data, size, fault);
}

void set_scratch_dir(const std::string& host_dir) { scratch_dir() = host_dir; }

// Names must match exactly; an unknown one gives a null pointer, to be tested before the call.
Driver driver_for(const std::string& target) {
    if (target == "table_open") return run_table_open;
    if (target == "table_faults") return run_table_faults;
    if (target == "index") return run_index;
    if (target == "index_faults") return run_index_faults;
    if (target == "dos_values") return run_dos_values;
    if (target == "dos_paths") return run_dos_paths;
    if (target == "sqlite_vtab") return run_sqlite_vtab;
    return nullptr;
}

// The result points into the caller's bytes and copies nothing, so they must outlive it.
TableInput split_table_input(const std::uint8_t* bytes, std::size_t size) {
    TableInput in{};
    in.flags = size > 0 ? bytes[0] : 0;
    const std::size_t head = std::min<std::size_t>(size, 3);
    const std::size_t rest_size = size - head;
    in.data = bytes + head;
    // A length beyond the input is cut to what is there: 10 bytes with a stated length of 20 give
    // 7 data bytes and an empty index. Under 3 bytes both parts are empty.
    in.data_size = std::min<std::size_t>(size >= 3 ? load_u16(bytes + 1) : 0, rest_size);
    in.index = in.data + in.data_size;
    in.index_size = rest_size - in.data_size;
    return in;
}

// A file that is left out still keeps its place in the split, so the flags do not shift the other
// file's bytes.
void put_table_files(const TableInput& in) {
    put_file("T.DB", in.data, in.data_size, (in.flags & 2) == 0);
    put_file("T.IDX", in.index, in.index_size, (in.flags & 1) == 0);
}

}  // namespace fuzz_drivers
