// The system calls the platform makes, in one table of function pointers, as SQLite's os_unix.c
// keeps them: every call of the host goes through an entry here, so a test can stand in for any
// one of them (a file system without locks, a rename that fails with EXDEV, a read interrupted
// by a signal) at a single seam. The entries start as the host's own calls; plat_test_reset puts
// them back. Programs, tools and the library never change them.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

struct open_how;
struct flock;

struct PlatSyscalls {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*openat)(int dir, const char* path, int flags, mode_t mode);
    long (*openat2)(int dir, const char* path, open_how* how, std::size_t size);
    int (*close)(int fd);
    ssize_t (*read)(int fd, void* buffer, std::size_t count);
    ssize_t (*write)(int fd, const void* buffer, std::size_t count);
    ssize_t (*pread)(int fd, void* buffer, std::size_t count, off_t offset);
    off_t (*lseek)(int fd, off_t offset, int whence);
    int (*fstat)(int fd, struct stat* st);
    int (*stat)(const char* path, struct stat* st);
    int (*lstat)(const char* path, struct stat* st);
    int (*fcntl)(int fd, int command, int argument);
    int (*flock)(int fd, int operation);
    int (*lock_range)(int fd, int command, struct flock* range);  // fcntl's record locks
    int (*fsync)(int fd);
    int (*fdatasync)(int fd);
    int (*ftruncate)(int fd, off_t length);
    int (*fchmod)(int fd, mode_t mode);
    int (*mkostemp)(char* path_template, int flags);
    int (*link)(const char* from, const char* to);
    int (*linkat)(int from_dir, const char* from, int to_dir, const char* to, int flags);
    int (*rename)(const char* from, const char* to);
    int (*unlink)(const char* path);
    ssize_t (*readlinkat)(int dir, const char* path, char* buffer, std::size_t size);
    char* (*realpath)(const char* path, char* resolved);
    DIR* (*fdopendir)(int fd);
    dirent* (*readdir)(DIR* dir);
    int (*closedir)(DIR* dir);
    void* (*mmap)(void* address, std::size_t length, int protection, int flags, int fd, off_t offset);
    int (*munmap)(void* address, std::size_t length);
    int (*dup)(int fd);
    mode_t (*umask)(mode_t mask);
    int (*kill)(pid_t pid, int signal);
    int (*isatty)(int fd);
};

// The table in use, for a test to change entries of (the platform reads it at every call).
PlatSyscalls& plat_test_syscalls();
