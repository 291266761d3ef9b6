// Where a subcommand's output goes, as Unix tools treat an output path:
//
//  - "" or "-": standard output.
//  - A file that is not a regular one (a device, a FIFO, a socket's peer, /dev/stdout, /dev/fd/N):
//    written in place, never replaced; /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N
//    write to the descriptor they name, so `--output /dev/stdout >> log` appends.
//  - A regular file, or a name that does not exist yet: written as a temporary file beside it and
//    renamed over it once complete, so that it is the old file or the new one whole; an existing
//    file's permission bits are kept. A symbolic link is followed to its target (also a target
//    that does not exist yet), the target is the file replaced, and the link stays as it was.
//
// A writer that needs a file of its own to open by name (SQLite) gets a named temporary file
// beside the target; for standard output and files written in place, one in $TMPDIR (else /tmp),
// whose bytes are copied out at the end. Named temporary files are locked while their owner lives
// and removed on SIGINT, SIGTERM and SIGHUP; those left by an owner that is gone (killed) are
// removed by the next output to the same place.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "host/files.h"

namespace tbltool {

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Opens the output at `path` ("" or "-": standard output). `needs_name`: the writer opens a
    // file by name (see name()); else it writes to stream(). Gives "" or a message naming the path.
    std::string open(const std::string& path, bool needs_name);
    // The stream to write to (standard output included); null when the writer needs a name.
    std::FILE* stream() const { return stream_; }
    // The file the writer opens by name, when it asked for one.
    const std::string& name() const { return temp_.temp_name(); }
    // The regular file the output replaces (a link's target), which may not exist yet; "" when the
    // output is written in place (standard output, a device, a FIFO).
    const std::string& replaced() const { return replace_ ? target_ : kNone; }
    // The output's name for messages: the path as given, or "standard output".
    const std::string& label() const { return label_; }
    // Finishes the output: flushes and syncs it, and renames the temporary file into place or
    // copies it out. Gives "" or a message.
    std::string commit();

private:
    static inline const std::string kNone;
    std::string open_in_place(int fd, bool needs_name);
    std::string copy_out();

    std::string label_;
    std::string target_;       // the file to replace (a link's target), for a replaced file
    bool replace_ = false;     // a regular file written through a temporary file
    int out_fd_ = -1;          // the descriptor written in place (1 for standard output)
    bool own_out_fd_ = false;  // out_fd_ is ours to close
    host::TempFile temp_;
    std::FILE* stream_ = nullptr;
    bool stream_is_stdout_ = false;
};

}  // namespace tbltool
