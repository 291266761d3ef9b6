// The heap, the exit-time list, the critical-error hook and the diagnostics stream.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/internal.h"

namespace plat_detail {

namespace {

struct alignas(16) BlockHeader {
    std::size_t size;
};

constexpr int kExitSlots = 32;
std::array<ExitFunction, kExitSlots> exit_list{};
int exit_count = 0;
bool exit_hooked = false;

// What the runtime does at normal program end: the exit-time list, then the printer streams still
// open are flushed and closed.
void at_program_exit() {
    run_exit_list();
    close_open_streams();
}

CriticalErrorHandler critical_handler = nullptr;

}  // namespace

void run_exit_list() {
    while (exit_count > 0) {
        ExitFunction fn = exit_list[static_cast<std::size_t>(--exit_count)];
        fn();
    }
}

void clear_exit_list() { exit_count = 0; }

// Hooks the program's end once. The platform's own state is made first, so that it outlives the
// hook: objects made before a hook is registered are destroyed only after it has run.
bool hook_program_exit() {
    if (exit_hooked) return true;
    seams();
    try {
        drives();
    } catch (...) {  // the drives' settings could not be read for want of memory
        return false;
    }
    if (std::atexit(at_program_exit) != 0) return false;
    exit_hooked = true;
    return true;
}

}  // namespace plat_detail

using namespace plat_detail;

// ---- Heap ---------------------------------------------------------------------------------------

void* plat_alloc(std::size_t size) {
    if (fault_hit(PlatCall::alloc) || size == 0 || size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
    void* raw = std::malloc(sizeof(BlockHeader) + size);
    if (raw == nullptr) return nullptr;
    auto* h = static_cast<BlockHeader*>(raw);
    h->size = size;
    PlatCounters& c = seams().counters;
    ++c.live_allocations;
    c.bytes_in_use += static_cast<std::int64_t>(size);
    if (c.bytes_in_use > c.bytes_high_water) c.bytes_high_water = c.bytes_in_use;
    return h + 1;
}

void plat_free(void* block) {
    if (block == nullptr) return;
    auto* h = static_cast<BlockHeader*>(block) - 1;
    PlatCounters& c = seams().counters;
    --c.live_allocations;
    c.bytes_in_use -= static_cast<std::int64_t>(h->size);
    std::free(h);
}

// ---- Exit-time list -----------------------------------------------------------------------------

std::int16_t plat_atexit(ExitFunction fn) {
    if (fn == nullptr || exit_count >= kExitSlots) return -1;
    if (!hook_program_exit()) return -1;
    exit_list[static_cast<std::size_t>(exit_count++)] = fn;
    return 0;
}

// ---- Critical errors ----------------------------------------------------------------------------

void plat_set_critical_handler(CriticalErrorHandler handler) {
    critical_handler = handler;
    ::signal(SIGPIPE, SIG_IGN);
}

// ---- Diagnostics ------------------------------------------------------------------------------

int plat_diag_printf(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return -1;
    std::size_t length = static_cast<std::size_t>(n) < sizeof text ? static_cast<std::size_t>(n) : sizeof text - 1;
    std::size_t done = 0;
    while (done < length) {
        ssize_t w = sys().write(2, text + done, length - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        done += static_cast<std::size_t>(w);
    }
    return static_cast<int>(length);
}
