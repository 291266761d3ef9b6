// Linked into a report program built for the benchmark (salesjnl_heap, checkreg_heap: the
// report's own source, unchanged): at the very end of the run, after the report has closed its
// table and the table layer has shut down, writes the heap high-water mark the platform counted
// to the file named by BENCH_HEAP_FILE, or to standard error.
#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

namespace {

void report_heap() {
    const PlatCounters c = plat_counters();
    std::FILE* out = stderr;
    const char* path = std::getenv("BENCH_HEAP_FILE");
    if (path != nullptr) out = std::fopen(path, "w");
    if (out == nullptr) return;
    std::fprintf(out, "%lld %lld\n", static_cast<long long>(c.bytes_high_water),
                 static_cast<long long>(c.live_allocations));
    if (out != stderr) std::fclose(out);
}

// Registered before main, so it runs after every exit handler the program registers.
[[maybe_unused]] const int registered = std::atexit(report_heap);

}  // namespace
