// Tables of this format as the SQLite module reads them: found by a host path, opened through the
// table layer (the data file under the readers' shared lock, the index file through the engine),
// shared by every cursor of the process that reads the same table, and walked in stored order or
// along a tree index from a search key. Nothing here knows SQLite.
//
// The table layer is one per process and single-threaded: every call here must be made with the
// library's lock held (library_lock()).
//
// Damage: every walk ends either at the end of its records or with a message that says where and
// why, in the library's words; never with a short result that looks complete. A full walk along
// a tree index also compares the number of records it gave with the live records of the data file.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "table/format.h"
#include "table/walk.h"

namespace dosdb_sqlite {

// The lock around every call into the library (the table layer, the engine, the platform).
std::recursive_mutex& library_lock();

// A table's shape as its files give it: the field names of the data file's header, its tree
// indexes from the catalogue, and a rough record count for the planner.
struct IndexInfo {
    std::string name;
    int tag = 0;
    std::vector<int> key_fields;  // field numbers, in key order
};
struct TableShape {
    std::vector<std::string> fields;
    std::vector<IndexInfo> indexes;  // tree indexes, in catalogue order
    std::string catalog_problem;     // why the table has no index file in use; "" when it has
    std::uint64_t data_size = 0;     // bytes of the data file
    double estimated_rows = 0;       // from the data file's size and its first records
};

// Which files a table was read from: each file's identity, size and time of last change, so
// that a table replaced since (rebuilt, copied over) is told from the one a statement planned on.
struct TableGeneration {
    std::uint64_t data_device = 0, data_inode = 0, index_device = 0, index_inode = 0;
    long long data_size = -1, index_size = -1;  // -1: no such file
    long long data_time = 0, index_time = 0;
    bool operator==(const TableGeneration&) const = default;
};

class OpenTable;

// A table whose last handle goes stays open for half a second, so that a burst of statements
// opens it once; this closes every such table now (before the table layer is shut down, say).
void release_idle_tables();

// A table opened through the table layer, shared by everything in the process that reads it, and
// closed (its lock released) when the last holder lets go.
class TableHandle {
public:
    // Opens table `path` ("demo/ITEM": a host directory and the table's name, as tbltool takes
    // it). Gives null and a message (naming the table, with the library's words) when it cannot.
    static std::shared_ptr<TableHandle> open(const std::string& path, std::string& error);
    ~TableHandle();
    TableHandle(const TableHandle&) = delete;
    TableHandle& operator=(const TableHandle&) = delete;

    Table* table() const;
    const std::string& label() const;  // "demo/ITEM": how messages name the table
    const std::string& catalog_problem() const;
    const std::string& data_path() const;
    // The tree index of that name, or null.
    IndexDesc* index(const std::string& name) const;
    // The files the table was opened from.
    const TableGeneration& generation() const;
    // The files as they are now: after this process changed them itself.
    void refresh_generation();

private:
    explicit TableHandle(std::shared_ptr<OpenTable> t) : table_(std::move(t)) {}
    std::shared_ptr<OpenTable> table_;
};

// The shape of an open table.
TableShape table_shape(const std::shared_ptr<TableHandle>& t);

// For each field number of `fields`, whether every record's value of it is valid UTF-8, so that
// SQL reads it as its stored bytes (the others read in the escaped form): one walk in stored
// order. `out` gets one entry per field number. Gives "" or why the walk failed.
std::string fields_as_stored(const std::shared_ptr<TableHandle>& t, const std::vector<int>& fields,
                             std::vector<bool>& out);

// One record found by a walk: its position in the data file and its length word (above 0).
struct RecordRef {
    std::uint32_t position = 0;
    std::int16_t length = 0;
};

enum class Step { record, end, failed };

class IndexWalk;

// The body of one record of a table, split into its fields as they are asked for: a field runs
// to its NUL, or to the end of the body for the last one without its NUL. A body taken from a
// walk's chunk is read where it lies; its NULs are found 16 bytes at a time, once per record,
// and only as far as the furthest field asked for of this or an earlier body.
class RecordBody {
public:
    explicit RecordBody(std::shared_ptr<TableHandle> t);
    // Fetches the record at the walk's current entry through the table layer, which proves it
    // against the entry's key. False and a message when it cannot.
    bool fetch(IndexWalk& walk, std::string& error);
    // Takes the `length` body bytes at `bytes` (read already by the walk, and left there until
    // the next take or fetch) as the body; `readable` bytes from `bytes` on may be read (the rest
    // of the walk's buffer). A body that ends in a NUL (every live record a stored walk gives) is
    // read in place; any other is copied and given a NUL of ours.
    void take(const char* bytes, std::int16_t length, std::size_t readable = 0);
    // take() for a body of `length` above 0 that ends in a NUL, as a stored walk gives them.
    void take_ended(const char* bytes, std::int16_t length, std::size_t readable) {
        length_ = length;
        data_ = bytes;
        readable_ = readable;
        base_ = -64;
        bits_ = 0;
        found_ = 0;
        from_fetch_ = false;
    }
    // Field `i` (from 0), NUL-terminated, and its length in `size`; null when the record lacks it.
    const char* field(int i, std::size_t& size) {
        const auto wanted = static_cast<std::size_t>(i);
        if (from_fetch_) return fetched_field(wanted, size);
        if (found_ <= wanted) {
            // As far as the furthest field asked for of any body so far: a query asks for the same
            // fields of each record, so one search per record finds them all.
            if (wanted > furthest_) furthest_ = wanted;
            split_to(furthest_);
        }
        if (wanted >= found_) return nullptr;
        const std::int32_t start = wanted == 0 ? 0 : ends_[wanted - 1] + 1;
        size = static_cast<std::size_t>(ends_[wanted] - start);
        return data_ + start;
    }
    const char* field(int i) {
        std::size_t ignored = 0;
        return field(i, ignored);
    }

private:
    void split_to(std::size_t wanted);  // finds the ends of the fields up to field `wanted`
    const char* fetched_field(std::size_t wanted, std::size_t& size) const;

    std::shared_ptr<TableHandle> table_;
    std::vector<char> body_;      // a fetched body, or a copy of one without its last NUL
    const char* data_ = nullptr;  // the body taken
    std::int32_t length_ = 0;
    std::size_t readable_ = 0;    // the bytes from data_ on that may be read
    std::int32_t base_ = 0;       // the run of 64 bytes at data_ + base_ whose NULs bits_ holds
    std::uint64_t bits_ = 0;      // the NULs of that run not yet taken as field ends
    std::size_t found_ = 0;       // the fields whose ends are known
    std::size_t furthest_ = 0;    // the furthest field asked for of any body taken
    std::vector<std::int32_t> ends_;  // where each of them ends: its NUL, or length_
    std::vector<char*> fetched_;  // the fields of a fetch, the table's field_count and a null
    bool from_fetch_ = false;     // the fields are fetched_'s
};

// The live records in stored order, from the first record to the end of the data file, through
// the table layer's walk a chunk at a time (table/walk.h). A length word of 0 is no record and is
// passed over, as are deleted records; a live record whose body does not end in a NUL stops the
// walk (its length word or its body is damaged).
class StoredWalk {
public:
    explicit StoredWalk(std::shared_ptr<TableHandle> t);
    Step next(RecordRef& out, std::string& error);
    // The next record when the chunk read already holds it: no call into the library, so no
    // lock is needed. False when next() must be asked (with the lock held).
    bool next_in_chunk(RecordRef& out) {
        if (unended_ != 0) return false;  // next() says so
        TblStoredRecord r;
        while (tbl_stored_step(&walk_, &r) == RES_OK) {
            if (r.length <= 0) continue;  // no record, or a deleted one
            if (r.body[r.length - 1] != '\0') {
                // The last field ends in its own NUL: without it the length word or the body is damaged.
                unended_ = r.position;
                return false;
            }
            out.position = r.position;
            out.length = r.length;
            body_ = r.body;
            return true;
        }
        return false;
    }
    // The body of the record given last, in the chunk, and the bytes of the chunk's buffer from
    // there on (which may be read).
    const char* body() const { return body_; }
    std::size_t readable() const {
        return static_cast<std::size_t>(reinterpret_cast<const char*>(chunk_.data() + chunk_.size()) - body_);
    }

private:
    std::shared_ptr<TableHandle> table_;
    std::vector<std::uint8_t> chunk_;
    TblStoredWalk walk_;
    const char* body_ = nullptr;
    std::uint32_t unended_ = 0;  // the live record met whose body does not end in a NUL (0: none)
};

// The records of a tree index whose keys lie between two bounds, in key order: the table layer's
// range cursor (table/walk.h). A bound is the leading key fields' bytes behind the tag byte;
// empty bounds take every key of the index, and such a full walk ends with the count check.
class IndexWalk {
public:
    IndexWalk(std::shared_ptr<TableHandle> t, IndexDesc* index, std::vector<std::uint8_t> lower,
              std::vector<std::uint8_t> upper, bool full);
    ~IndexWalk();
    IndexWalk(const IndexWalk&) = delete;
    IndexWalk& operator=(const IndexWalk&) = delete;
    Step next(RecordRef& out, std::string& error);

private:
    friend class RecordBody;
    Step finish(std::string& error);
    Step fail(std::string message, std::string& error);
    std::string failure_words();

    std::shared_ptr<TableHandle> table_;
    IndexDesc* index_;
    std::string name_;
    bool full_;
    bool done_ = false;
    std::string start_error_;
    TblRange range_;
    std::uint64_t delivered_ = 0;
};

}  // namespace dosdb_sqlite
