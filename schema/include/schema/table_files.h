// Read-only access to a table's two files on the host, for the readers that examine tables
// (tbltool's dump, check, stat and reindex; the schema inference): where the files are, a file
// opened for reading only and read at offsets through a small window, the data file's header, a
// walk of its records in stored order, and the fields of a record body. Nothing here ever writes,
// and every read is bounded by the file's size, so a damaged length word or field never leads a
// reader outside what it read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "table/walk.h"

namespace schema {

// The host files of table NAME: "demo/item" is demo/ITEM.DB and demo/ITEM.IDX, each found in any
// letter case (an exact match first; two matches that differ only in case are ambiguous). A file
// that is not there gets the upper-case name it would have; `*_exists` says which were found.
struct TableFiles {
    std::string name;       // as given
    std::string base;       // the file name without directory and extension, as given
    std::string directory;  // "" for the current one
    std::string data_path;
    std::string index_path;
    bool data_exists = false;
    bool index_exists = false;
};
// Gives "" or a message (a name the table layer could not open, an ambiguous file name).
std::string find_table_files(const std::string& name, TableFiles& out);

// A file opened for reading only. Reads go through a window of 64 KiB so that walking small
// items in order costs few system calls.
class ReadOnlyFile {
public:
    ReadOnlyFile() = default;
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    // Gives "" or "PATH: cannot open: REASON". Only a regular file is opened, through the host
    // door (host/files.h), whose fault plan counts the open and each read.
    std::string open(const std::string& path);
    // Opens a table's data file as the table layer's readers do (host::open_shared_read): under
    // the shared lock of its directory `dir` ("" for the current one), with a shared lock on the
    // file that lasts until it is closed or unlocked, waiting while a tool replaces the table, so
    // that the index file opened after it is of the same build. Gives what open gives.
    std::string open_shared(const std::string& path, const std::string& dir);
    void close();
    // Lets go of the lock of open_shared.
    void unlock();
    const std::string& path() const { return path_; }
    std::uint64_t size() const { return size_; }
    int descriptor() const { return fd_; }  // -1 when not open
    // Reads up to `n` bytes at `offset` into `buffer`: the count read, short only at the end of
    // the file, or -1 on a read error (errno set).
    long long read(std::uint64_t offset, void* buffer, std::size_t n);

private:
    std::string opened(int fd);
    int fd_ = -1;
    std::string path_;
    std::uint64_t size_ = 0;
    std::vector<std::uint8_t> window_;
    std::uint64_t window_start_ = 0;
    std::size_t window_length_ = 0;
};

// ---- Data file ------------------------------------------------------------------------------------

struct DataHeader {
    std::uint16_t block_length = 0;  // L
    std::int16_t field_count = 0;    // N
    std::vector<std::string> names;  // the N field names
    std::uint32_t first_pos = 0;     // 4 + L
    std::size_t unused_bytes = 0;    // bytes of the name block behind the N-th name
};
// Reads the header as the table layer needs it: L, N >= 1 and N names, each ending within the
// block. Gives "" or what is wrong with it.
std::string read_data_header(ReadOnlyFile& file, DataHeader& out);

// One record as stored: its position, its length word and its body of |length| bytes (a deleted
// record's body included).
struct StoredRecord {
    std::uint32_t position = 0;
    std::int16_t length = 0;
    std::string body;
    bool deleted() const { return length < 0; }
};

// The records from `first_pos` to the end of the file, deleted ones included: the table layer's
// walk in stored order (table/walk.h) over chunks read from the file. A walk reads `chunk` bytes
// at a time, or, with 0, only the bytes each record needs (for a walk that reads one record).
class RecordWalk {
public:
    enum class Step { record, end, damaged };

    static constexpr std::size_t kChunk = 32768;
    RecordWalk(ReadOnlyFile& file, std::uint32_t first_pos, std::size_t chunk = kChunk);
    RecordWalk(const RecordWalk&) = delete;
    RecordWalk& operator=(const RecordWalk&) = delete;
    // record: `out` holds the next record; end: the file ended where a record could begin;
    // damaged: `problem` says what stops the walk at offset position() ("the length word says
    // ..."); the walk gives `damaged` again after that.
    Step next(StoredRecord& out, std::string& problem);
    std::uint64_t position() const {
        return read_failed_ ? failed_at_ : walk_.state == RES_FAIL ? walk_.damage_at : walk_.pos;
    }

private:
    ReadOnlyFile& file_;
    std::size_t chunk_;
    std::vector<std::uint8_t> buffer_;
    TblStoredWalk walk_;
    std::string stop_reason_;
    bool read_failed_ = false;
    std::uint64_t failed_at_ = 0;
};

// The fields of a body: each string up to its NUL. `terminated` is false when the last field has
// no NUL of its own (the field then runs to the end of the body).
struct SplitFields {
    std::vector<std::string_view> fields;
    bool terminated = true;
};
SplitFields split_fields(std::string_view body);

// "PATH: cannot read: REASON" for the errno of a failed read.
std::string read_error(const std::string& path);

}  // namespace schema
