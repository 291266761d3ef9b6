// Names found in any letter case: the one rule "a name matches an entry exactly, else the entry
// equal to it with a to z folded; two such entries and no exact one are ambiguous", served here
// for the opening of DOS paths (resolve.cpp) and for the host door's lookups (host/files.cpp).
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "common/bytes.h"
#include "platform/internal.h"

namespace plat_detail {

int names_in_any_case(int dir, const char* name, std::vector<std::string>& found) {
    found.clear();
    const int listing = sys().openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (listing < 0) return errno;
    DIR* d = sys().fdopendir(listing);
    if (d == nullptr) {
        const int e = errno;
        sys().close(listing);
        return e;
    }
    // The end of the listing and a failed read both give null; only a failure sets errno.
    int failed = 0;
    try {
        for (;;) {
            errno = 0;
            const dirent* e = sys().readdir(d);
            if (e == nullptr) {
                failed = errno;
                break;
            }
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            if (!fold_equal(name, e->d_name)) continue;
            if (std::strcmp(name, e->d_name) == 0) found.insert(found.begin(), e->d_name);
            else found.emplace_back(e->d_name);
        }
    } catch (...) {
        sys().closedir(d);
        throw;
    }
    sys().closedir(d);
    if (failed != 0) found.clear();  // a listing cut short tells nothing of the names it missed
    return failed;
}

}  // namespace plat_detail
