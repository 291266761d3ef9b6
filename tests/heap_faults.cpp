// The test build's operator new: every allocation of the standard library's containers, strings
// and functions, on the program's main thread, is counted and failed by the platform's fault plan
// as a call of kind alloc, beside plat_alloc (plat_test_heap_fault). So a sweep that fails each
// allocation in turn reaches every allocation of the library, the tools and the module, not only
// the blocks of plat_alloc. Other threads (a test's helpers) allocate as usual.
//
// A program built with this file (a report program of the tests) also takes its plan from its
// environment, as a child process cannot be given one by a call:
//   DOSDB_TEST_HEAP_FAULT=N   the Nth allocation from the start of the program fails, once
//   DOSDB_TEST_HEAP_LOG=FILE  at normal exit, "ALLOCATIONS FIRED\n" is written to FILE: the
//                             allocations counted, and 1 when the planned one failed, else 0
// Linked into every test program as object code, so that it replaces the runtime's operator new.
#include "heap_faults.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "platform/platform.h"

namespace {

// True on the thread that started the program.
thread_local bool g_counted_thread = false;
std::int64_t g_calls_at_start = 0;

bool fails() { return g_counted_thread && plat_test_heap_fault(); }

void* allocate(std::size_t size) {
    if (fails()) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
    if (fails()) return nullptr;
    void* p = nullptr;
    const auto a = static_cast<std::size_t>(alignment);
    if (posix_memalign(&p, a < sizeof(void*) ? sizeof(void*) : a, size == 0 ? 1 : size) != 0) return nullptr;
    return p;
}

void* allocate_or_throw(std::size_t size) {
    void* p = allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void* allocate_aligned_or_throw(std::size_t size, std::align_val_t alignment) {
    void* p = allocate_aligned(size, alignment);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void write_log() {
    const char* path = std::getenv("DOSDB_TEST_HEAP_LOG");
    if (path == nullptr || *path == '\0') return;
    if (std::FILE* f = std::fopen(path, "w")) {
        std::fprintf(f, "%lld %d\n", static_cast<long long>(plat_call_count(PlatCall::alloc) - g_calls_at_start),
                     plat_fault_fired() ? 1 : 0);
        std::fclose(f);
    }
}

[[maybe_unused]] const bool g_started = [] {
    g_counted_thread = true;
    g_calls_at_start = plat_call_count(PlatCall::alloc);
    if (const char* nth = std::getenv("DOSDB_TEST_HEAP_FAULT"); nth != nullptr && *nth != '\0') {
        plat_fault_set(PlatCall::alloc, std::atoll(nth), false);
    }
    std::atexit(write_log);
    return true;
}();

}  // namespace

testing_support::HeapFaultsPaused::HeapFaultsPaused() : was_counted_(g_counted_thread) { g_counted_thread = false; }
testing_support::HeapFaultsPaused::~HeapFaultsPaused() { g_counted_thread = was_counted_; }

void* operator new(std::size_t size) { return allocate_or_throw(size); }
void* operator new[](std::size_t size) { return allocate_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate_aligned_or_throw(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate_aligned_or_throw(size, a); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate_aligned(size, a);
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate_aligned(size, a);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
