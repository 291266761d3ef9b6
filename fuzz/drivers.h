// Fuzz drivers: each takes a run of arbitrary bytes, turns it into the files or strings the
// library reads, and drives the library over them the way its callers do, checking on the way
// that results stay inside their buffers and that nothing is left open or allocated at the end.
// The fuzz targets (fuzz/target.cpp) and the corpus replay test (tests/fuzz_corpus_test.cpp) run
// the same drivers, so a crash file found by the fuzzer is replayed by the normal test run.
//
// Each driver gives "" when the run went well, else a description of what went wrong (a leak,
// a result that does not fit its buffer, a value that does not come back). Memory errors are
// left to the sanitizers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz_drivers {

// The host directory that every driver maps as drive C: and writes its files into. Must be set
// (to an existing, writable directory) before the first run.
void set_scratch_dir(const std::string& host_dir);

// A table: byte 0 holds flags (bit 0: no index file, bit 1: no data file, bit 2: the engine is
// started with the index file's own page size, bits 4 to 7: the fetch buffer size); bytes 1 and 2
// (little-endian) the length of the data file T.DB, whose bytes follow; the rest is the index
// file T.IDX. Opens "t", walks every index, reads records, closes and shuts the layer down.
std::string run_table_open(const std::uint8_t* data, std::size_t size);

// An index file: byte 0 picks the pool (bits 0 and 1: buffers beyond 4; bits 2 and 3: the
// engine page size), bytes 1 to 4 seed the choice of operations, the rest is the file I.IDX.
// Opens handles with both key orders, walks and searches them, runs the page primitives on page
// numbers and slots drawn from the seed, closes and shuts the engine down.
std::string run_index(const std::uint8_t* data, std::size_t size);

// The two drivers above with a platform call made to fail: byte 0 picks the kind of call (bits 0
// to 2, modulo 6: allocation, open, read, write, seek, close) and whether every later call of the
// kind fails too (bit 7), byte 1 which call fails (1 + its value); the rest is the input of
// run_table_open or run_index. Whatever fails, everything must be closed and freed at the end.
std::string run_table_faults(const std::uint8_t* data, std::size_t size);
std::string run_index_faults(const std::uint8_t* data, std::size_t size);

// Field values: the bytes as an encoded field string (NUL-terminated after them) for the
// decoder and the typed getters; the same bytes encoded and decoded back; typed values put and
// got back.
std::string run_dos_values(const std::uint8_t* data, std::size_t size);

// Path names: byte 0 picks the buffer capacity, byte 1 the operation and the current drive and
// directory; then, when byte 1 says so, a NUL-terminated current directory; the rest (up to 200
// bytes, up to the first NUL) is the name.
std::string run_dos_paths(const std::uint8_t* data, std::size_t size);

// The SQLite module over table T made from the bytes as for run_table_open: declared as a
// virtual table (schema inferred), scanned, walked along each column's order, searched for
// values of its first record; every failure must name the table, a finished index walk must
// count as many records as a finished scan, and no file may change.
std::string run_sqlite_vtab(const std::uint8_t* data, std::size_t size);

// The driver for a target name ("table_open", "table_faults", "index", "index_faults", "dos_values",
// "dos_paths", "sqlite_vtab"), or null.
using Driver = std::string (*)(const std::uint8_t* data, std::size_t size);
Driver driver_for(const std::string& target);

}  // namespace fuzz_drivers
