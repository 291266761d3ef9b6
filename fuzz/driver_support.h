// What the fuzz drivers share (fuzz/drivers.h): the scratch directory and its files, the
// generator of choices drawn from an input, a clean platform for every run, the check that
// nothing is left open or allocated, and the platform fault of the *_faults inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace fuzz_drivers {

// The host directory mapped as drive C: (set_scratch_dir).
std::string& scratch_dir();
// Writes the file `name` into the scratch directory with the given bytes, or removes it.
void put_file(const char* name, const std::uint8_t* bytes, std::size_t count, bool present);

// The two files of a table in one input: a flags byte, the data file's length in two bytes, the
// data file, then the index file. Flag 2 leaves the data file out, flag 1 the index file.
struct TableInput {
    std::uint8_t flags;
    const std::uint8_t* data;
    std::size_t data_size;
    const std::uint8_t* index;
    std::size_t index_size;
};
TableInput split_table_input(const std::uint8_t* bytes, std::size_t size);
// Writes the files as T.DB and T.IDX (removing the ones left out).
void put_table_files(const TableInput& in);
// True when the file `name` in the scratch directory holds exactly these bytes (or, for
// `present` false, does not exist).
bool file_holds(const char* name, const std::uint8_t* bytes, std::size_t count, bool present);

// A small generator of choices, seeded from the input, so that a run is reproducible.
class Choice {
public:
    explicit Choice(std::uint64_t seed) : state_(seed) {}
    std::uint32_t next() {
        state_ += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return static_cast<std::uint32_t>((z ^ (z >> 31)) >> 16);
    }
    std::uint32_t below(std::uint32_t n) { return n == 0 ? 0 : next() % n; }
    bool chance(std::uint32_t percent) { return below(100) < percent; }

private:
    std::uint64_t state_;
};

// Every run starts from a clean platform: no fault plans, an empty exit-time list (the table
// layer registers its exit handler at every start of the engine), drive C: the scratch directory
// at its root.
void platform_start();
// Adds `what` to the run's problems, "; " between them.
void note(std::string& problems, const std::string& what);
// What the library left behind after everything was closed and shut down, measured against the
// counters at the start of the run; "" for nothing.
std::string leftovers(const PlatCounters& start);
// True when `p` points into the `size` bytes at `base` and a NUL follows within them.
bool string_inside(const char* p, const char* base, std::size_t size);

// An empty input may come as a null pointer; the drivers read through a real one.
const std::uint8_t* real_bytes(const std::uint8_t* data);

// A platform call made to fail during a run: allocation, open, read, write, seek or close.
struct Fault {
    bool active = false;
    PlatCall kind = PlatCall::alloc;
    std::int64_t nth = 1;
    bool persistent = false;
};
// The fault of a *_faults input: byte 0 the kind (bits 0 to 2, taken modulo 6) and whether it
// persists (bit 7), byte 1 which call of that kind fails (1 to 256). Takes those bytes off the
// input; the rest is for the driver.
Fault take_fault(const std::uint8_t*& data, std::size_t& size);
// Sets the fault's plan, when it has one.
void arm(const Fault& fault);

// A driver that runs under a fault (none for the plain inputs), and the two ways to run it: over
// a plain input, and over a *_faults input whose fault comes first.
using FaultDriver = std::string (*)(const std::uint8_t* data, std::size_t size, const Fault& fault);
std::string run_without_fault(FaultDriver driver, const std::uint8_t* data, std::size_t size);
std::string run_with_fault(FaultDriver driver, const std::uint8_t* data, std::size_t size);

}  // namespace fuzz_drivers
