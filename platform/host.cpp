// Host files for the tools: a descriptor that a tool opened itself at a host path (a table it is
// writing, a temporary file without a name) served through this layer, so that the page buffer
// pool and the engine can write it as they write any index file. The library never calls this;
// its files are reached by DOS path only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/internal.h"

using namespace plat_detail;

namespace {

std::int16_t adopt(int host_fd) {
    if (fault_hit(PlatCall::open) || host_fd < 0) return -1;
    struct stat st {};
    if (sys().fstat(host_fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    // A copy of its own, never under a standard stream's number, as plat_open gives.
    const int fd = sys().fcntl(host_fd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return -1;
    if (fd > 32767) {
        sys().close(fd);
        return -1;
    }
    set_read_only(fd, false);
    try {
        cache_reserve(fd);
        track_fd(fd, true);
    } catch (...) {
        sys().close(fd);
        throw;
    }
    return static_cast<std::int16_t>(fd);
}

}  // namespace

std::int16_t plat_adopt_host(int host_fd) {
    return guarded([&] { return adopt(host_fd); }, [] { return std::int16_t{-1}; });
}
