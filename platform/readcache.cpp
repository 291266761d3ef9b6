// Descriptor reads served from memory. Every file opened by plat_open keeps its position here,
// in the layer, and is read through a read-only shared mapping of the file: the mapping shows the
// host's page cache, so it always holds the file's current bytes, writes through the layer
// included, and costs no system call per read.
//
// What a mapping cannot show is where the file ends: a byte past the end of the file reads as 0
// in the file's last page and faults (SIGBUS) in the pages after it. So a read is served from the
// mapping only when some page after the page of its last byte is part of the file, which the
// copy proves by touching that page first (the last page of the file as last seen): a file cut
// short under us, by this program or another, makes the touch fault, the fault is caught, and the
// read goes to the host with pread, as does every read that ends in that last page or past it.
// Only a fault that the copy itself raised in the mapping is taken so; any other SIGBUS (another
// fault, or one that a process sent) goes to the action that was there before. Installing the
// handler unblocks SIGBUS, which a program may have been started with blocked.
// Those give exactly what the host gives: a short read at the end, 0 past it, new bytes after
// the file grew.
//
// The mapping covers the whole 32-bit offset range and more, whatever the file's size, so a file
// that grows needs no new mapping. It costs address space only: its pages are the host's page
// cache, shared and never copied; the layer's own memory is one small record per descriptor.
// Where a file cannot be mapped, every read is a pread at the layer's position.
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/internal.h"

namespace plat_detail {

namespace {

// Offsets reach 2^32 - 1 and a read moves at most 65535 bytes; reads that go on from there are
// served by the host.
constexpr std::uint64_t kMapLength = (std::uint64_t{1} << 32) + (std::uint64_t{1} << 18);

struct Cached {
    bool known = false;            // the record below is in use for this descriptor
    bool host_at_position = true;  // the host's own position equals `position`
    bool map_tried = false;
    std::uint64_t position = 0;
    std::uint64_t size_seen = 0;  // the file's size as last seen: a hint, never trusted alone
    std::uint64_t last_page = 0;  // the offset of the page holding its last byte, when not 0
    const char* map = nullptr;
};

// Never destroyed: descriptors are still read and closed by the exit-time list, after the
// destructors of statics made later than its hook have run.
std::vector<Cached>& cache_table() {
    static auto* table = new std::vector<Cached>;
    return *table;
}

std::uint64_t page_size() {
    static const std::uint64_t size = [] {
        const long n = ::sysconf(_SC_PAGESIZE);
        return n > 0 ? static_cast<std::uint64_t>(n) : std::uint64_t{4096};
    }();
    return size;
}

// ---- Faults in the mapping ----------------------------------------------------------------------

// The copy running from a mapping, if any: where to jump back to, and the mapping it reads.
struct Guard {
    sigjmp_buf* env;
    const char* map_begin;
    const char* map_end;
};
thread_local Guard guard{nullptr, nullptr, nullptr};
struct sigaction previous_bus {};
bool bus_installed = false;

// A SIGBUS is ours only when the copy raised it: a fault (si_code above 0: the kernel's, never
// one sent by kill or sigqueue) at an address of the mapping the running copy reads.
bool raised_by_copy(const siginfo_t* info) {
    if (guard.env == nullptr || info == nullptr || info->si_code <= 0) return false;
    const auto* at = static_cast<const char*>(info->si_addr);
    return at >= guard.map_begin && at < guard.map_end;
}

void on_bus(int signal, siginfo_t* info, void* context) {
    if (raised_by_copy(info)) siglongjmp(*guard.env, 1);
    if (info != nullptr && info->si_code > 0) {
        // A fault of someone else's: put back what was there and let it act, as returning repeats
        // the faulting access under it. The next copy of ours installs this again.
        ::sigaction(SIGBUS, &previous_bus, nullptr);
        bus_installed = false;
        return;
    }
    // Sent by a process (kill -BUS): to the action that was there before, as if this handler were
    // not. Ignored stays ignored; a handler is called; the default ends the program by the signal.
    if (!(previous_bus.sa_flags & SA_SIGINFO) && previous_bus.sa_handler == SIG_IGN) return;
    if (previous_bus.sa_flags & SA_SIGINFO) {
        if (previous_bus.sa_sigaction != nullptr) previous_bus.sa_sigaction(signal, info, context);
        return;
    }
    if (previous_bus.sa_handler != SIG_DFL) {
        previous_bus.sa_handler(signal);
        return;
    }
    ::sigaction(SIGBUS, &previous_bus, nullptr);
    bus_installed = false;
    ::raise(signal);
}

// Installs the handler, and lets SIGBUS through: a mask that blocks it (one survives exec) would
// turn a fault of the copy into the end of the program, with no word said.
bool install_bus_handler() {
    if (bus_installed) return true;
    struct sigaction action {};
    action.sa_sigaction = on_bus;
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGBUS, &action, &previous_bus) != 0) return false;
    sigset_t bus;
    sigemptyset(&bus);
    sigaddset(&bus, SIGBUS);
    if (::pthread_sigmask(SIG_UNBLOCK, &bus, nullptr) != 0) {
        ::sigaction(SIGBUS, &previous_bus, nullptr);
        return false;
    }
    bus_installed = true;
    return true;
}

// Copies `count` bytes from the mapping [map_begin, map_end) after touching `probe`: true when
// both were there.
bool guarded_copy(void* out, const char* from, std::size_t count, const char* probe, const char* map_begin,
                  const char* map_end) {
    const Guard outer = guard;  // a copy this one interrupts, if any
    sigjmp_buf env;
    if (sigsetjmp(env, 0) != 0) {
        guard = outer;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        return false;
    }
    guard = Guard{&env, map_begin, map_end};
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const char touched = *static_cast<const volatile char*>(probe);
    (void)touched;
    std::memcpy(out, from, count);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    guard = outer;
    return true;
}

// ---- The steps ----------------------------------------------------------------------------------

// The record of a descriptor of plat_open's, made at its first use; null for any other.
Cached* make_cached(int fd);
inline Cached* cached(int fd) {
    auto& table = cache_table();
    const auto i = static_cast<std::size_t>(fd);
    // A record in use belongs to a descriptor still open: plat_close forgets it.
    if (fd >= 0 && i < table.size() && table[i].known) [[likely]] return &table[i];
    return make_cached(fd);
}

Cached* make_cached(int fd) {
    auto& table = cache_table();
    const auto i = static_cast<std::size_t>(fd);
    if (!fd_tracked(fd)) return nullptr;
    if (i >= table.size()) table.resize(i + 1);
    Cached& c = table[i];
    if (!c.known) {
        const off_t at = sys().lseek(fd, 0, SEEK_CUR);
        if (at < 0) return nullptr;
        c = Cached{};
        c.known = true;
        c.position = static_cast<std::uint64_t>(at);
    }
    return &c;
}

void set_size(Cached& c, std::uint64_t size) {
    c.size_seen = size;
    c.last_page = size == 0 ? 0 : (size - 1) / page_size() * page_size();
}

void refresh_size(int fd, Cached& c) {
    struct stat st {};
    set_size(c, sys().fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0);
}

void map_file(int fd, Cached& c) {
    c.map_tried = true;
    if (sizeof(void*) < 8) return;  // no room for the mapping: every read goes to the host
    if (!install_bus_handler()) return;
    void* m = sys().mmap(nullptr, kMapLength, PROT_READ, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) return;
    c.map = static_cast<const char*>(m);
    refresh_size(fd, c);
}

// The read from the mapping, when the file is known to go on past the page of its last byte: the
// copy first touches the last page of the file as last seen, which lies past that page. The same
// page for every read, it costs next to nothing; a file cut short before it makes the touch fault.
bool read_mapped(int fd, Cached& c, char* out, std::uint16_t count) {
    // The read must end before the last page; a file of one page has no such read.
    if (c.map == nullptr || c.position + count > c.last_page || c.last_page + page_size() > kMapLength) return false;
    if (!bus_installed && !install_bus_handler()) return false;  // the flag first: no call on every read
    if (guarded_copy(out, c.map + c.position, count, c.map + c.last_page, c.map, c.map + kMapLength)) return true;
    refresh_size(fd, c);  // cut short since last seen
    return false;
}

// The read from the host, at the layer's position; as read(2) in a loop: the bytes up to the
// count or the end of the file, or -1 when the first attempt fails.
std::int32_t read_host(int fd, Cached& c, char* out, std::uint16_t count) {
    std::int32_t total = 0;
    while (total < count) {
        ssize_t n = sys().pread(fd, out + total, static_cast<std::size_t>(count - total),
                                static_cast<off_t>(c.position + static_cast<std::uint64_t>(total)));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (total == 0) return -1;
            break;
        }
        if (n == 0) break;
        total += static_cast<std::int32_t>(n);
    }
    const std::uint64_t end = c.position + static_cast<std::uint64_t>(total);
    if (end > c.size_seen) refresh_size(fd, c);  // grown since last seen
    return total;
}

}  // namespace

void cache_reserve(int fd) {
    auto& table = cache_table();
    if (fd >= 0 && static_cast<std::size_t>(fd) >= table.size()) table.resize(static_cast<std::size_t>(fd) + 1);
}

bool cache_read(int fd, void* buffer, std::uint16_t count, std::int32_t* result) {
    Cached* c = cached(fd);
    if (c == nullptr) return false;
    if (!c->map_tried) map_file(fd, *c);
    auto* out = static_cast<char*>(buffer);
    std::int32_t got = count;
    if (!read_mapped(fd, *c, out, count)) got = read_host(fd, *c, out, count);
    if (got > 0) {
        c->position += static_cast<std::uint64_t>(got);
        c->host_at_position = false;
    }
    *result = got;
    return true;
}

bool cache_read_at(int fd, std::uint32_t offset, void* buffer, std::uint16_t count, std::int32_t* result) {
    Cached* c = cached(fd);
    if (c == nullptr) return false;
    c->position = offset;
    c->host_at_position = false;
    *result = 0;
    if (count == 0) return true;
    if (!c->map_tried) map_file(fd, *c);
    auto* out = static_cast<char*>(buffer);
    std::int32_t got = count;
    if (!read_mapped(fd, *c, out, count)) got = read_host(fd, *c, out, count);
    if (got > 0) c->position += static_cast<std::uint64_t>(got);
    *result = got;
    return true;
}

bool cache_position(int fd, std::uint64_t* position) {
    Cached* c = cached(fd);
    if (c == nullptr) return false;
    *position = c->position;
    return true;
}

bool cache_seek(int fd, std::uint32_t offset, std::int64_t* result) {
    Cached* c = cached(fd);
    if (c == nullptr) return false;
    // A seek from the start of a regular file to a 32-bit offset always succeeds. One to where the
    // host's position is already (the next write behind the last, say) leaves it there.
    c->host_at_position = c->host_at_position && c->position == offset;
    c->position = offset;
    *result = offset;
    return true;
}

void cache_prefetch(int fd, std::uint32_t offset, std::uint16_t count) {
    // Only a descriptor already served from its mapping, and only bytes that lie before the last
    // page of the file as last seen, as a read from the mapping would: a prefetch never faults,
    // but bytes past the end are not worth the trouble.
    auto& table = cache_table();
    const auto i = static_cast<std::size_t>(fd);
    if (fd < 0 || i >= table.size() || !table[i].known) return;
    const Cached& c = table[i];
    if (c.map == nullptr || count == 0 || std::uint64_t{offset} + count > c.last_page) return;
    constexpr std::uintptr_t kLine = 64;
    const auto first = reinterpret_cast<std::uintptr_t>(c.map + offset) & ~(kLine - 1);
    const auto last = reinterpret_cast<std::uintptr_t>(c.map + offset + count - 1);
    for (std::uintptr_t line = first; line <= last; line += kLine) {
        __builtin_prefetch(reinterpret_cast<const void*>(line), 0, 3);
    }
}

bool cache_before_write(int fd) {
    Cached* c = cached(fd);
    if (c == nullptr || c->host_at_position) return true;
    if (sys().lseek(fd, static_cast<off_t>(c->position), SEEK_SET) < 0) return false;
    c->host_at_position = true;
    return true;
}

void cache_after_write(int fd, std::int32_t written) {
    if (!fd_tracked(fd)) return;
    auto& table = cache_table();
    const auto i = static_cast<std::size_t>(fd);
    if (i >= table.size() || !table[i].known) return;
    Cached& c = table[i];
    if (written > 0) c.position += static_cast<std::uint64_t>(written);
    if (c.position > c.size_seen) set_size(c, c.position);
}

void cache_forget(int fd) {
    auto& table = cache_table();
    const auto i = static_cast<std::size_t>(fd);
    if (fd < 0 || i >= table.size()) return;
    Cached& c = table[i];
    if (c.map != nullptr) sys().munmap(const_cast<char*>(c.map), kMapLength);
    c = Cached{};
}

}  // namespace plat_detail
