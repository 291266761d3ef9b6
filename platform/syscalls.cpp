// The table of system calls (see syscalls.h) and its start state: each entry is the host's call.
#include "platform/syscalls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "platform/internal.h"

namespace plat_detail {

namespace {

PlatSyscalls host_calls() {
    // Entries start null, so a member added to PlatSyscalls needs a line here before anything
    // calls it.
    PlatSyscalls s{};
    // open, openat and fcntl are variadic in C and do not convert to the table's fixed signatures,
    // hence the lambdas.
    s.open = [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); };
    s.openat = [](int dir, const char* path, int flags, mode_t mode) { return ::openat(dir, path, flags, mode); };
    s.openat2 = [](int dir, const char* path, open_how* how, std::size_t size) {
        // Made by number through syscall, which gives -1 and sets errno like a library wrapper.
        // open_by_kernel relies on that to recognise ENOSYS.
        return ::syscall(SYS_openat2, dir, path, how, size);
    };
    s.close = ::close;
    s.read = ::read;
    s.write = ::write;
    s.pread = ::pread;
    s.lseek = ::lseek;
    s.fstat = [](int fd, struct stat* st) { return ::fstat(fd, st); };
    s.stat = [](const char* path, struct stat* st) { return ::stat(path, st); };
    s.lstat = [](const char* path, struct stat* st) { return ::lstat(path, st); };
    s.fcntl = [](int fd, int command, int argument) { return ::fcntl(fd, command, argument); };
    s.flock = ::flock;
    // The same fcntl as above, with a pointer to a lock range as its third argument in place of an
    // int.
    s.lock_range = [](int fd, int command, struct flock* range) { return ::fcntl(fd, command, range); };
    s.fsync = ::fsync;
    s.fdatasync = ::fdatasync;
    s.ftruncate = ::ftruncate;
    s.fchmod = ::fchmod;
    s.mkostemp = ::mkostemp;
    s.link = ::link;
    s.linkat = ::linkat;
    s.rename = ::rename;
    s.unlink = ::unlink;
    s.readlinkat = ::readlinkat;
    s.realpath = ::realpath;
    s.fdopendir = ::fdopendir;
    s.readdir = ::readdir;
    s.closedir = ::closedir;
    s.mmap = ::mmap;
    s.munmap = ::munmap;
    s.dup = ::dup;
    s.umask = ::umask;
    s.kill = ::kill;
    s.isatty = ::isatty;
    return s;
}

}  // namespace

PlatSyscalls& sys() {
    // Built at the first call, so code running during static initialisation also finds a filled
    // table.
    static PlatSyscalls table = host_calls();
    return table;
}

// Writes over the table in place: references taken earlier stay valid and see the host's calls
// again.
void reset_syscalls() { sys() = host_calls(); }

}  // namespace plat_detail

PlatSyscalls& plat_test_syscalls() { return plat_detail::sys(); }
