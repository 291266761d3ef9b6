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

struct Table;
struct IndexDesc;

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

private:
    explicit TableHandle(std::shared_ptr<OpenTable> t) : table_(std::move(t)) {}
    std::shared_ptr<OpenTable> table_;
};

// The shape of an open table.
TableShape table_shape(const std::shared_ptr<TableHandle>& t);

// One record found by a walk: its position in the data file and its length word (above 0).
struct RecordRef {
    std::uint32_t position = 0;
    std::int16_t length = 0;
};

enum class Step { record, end, failed };

// The body of one record of a table, read whole and split into its fields as they are asked
// for: a field runs to its NUL, or to the end of the body for the last one without its NUL.
class RecordBody {
public:
    explicit RecordBody(std::shared_ptr<TableHandle> t) : table_(std::move(t)) {}
    // Reads the body of `r`. False and a message when it cannot be read whole.
    bool read(const RecordRef& r, std::string& error);
    // Takes the `length` body bytes at `bytes` (read already by the walk) as the body.
    void take(const char* bytes, std::int16_t length);
    // Field `i` (from 0), NUL-terminated; null when the record lacks it.
    const char* field(int i);
    // The length word behind the body, read with it when the file holds one there.
    bool next_length(std::int16_t& out) const;

private:
    std::shared_ptr<TableHandle> table_;
    std::vector<char> body_;
    std::size_t length_ = 0;
    std::size_t split_at_ = 0;  // where the next field not yet found begins
    std::vector<const char*> fields_;
    bool has_next_ = false;
    std::int16_t next_length_ = 0;
};

// The live records in stored order, from the first record to the end of the data file. A
// length word of 0 is no record and is passed over, as are deleted records.
//
// The length words are read from a chunk of the data file read at once, so that a step is a look
// at memory; a step that needs bytes past the chunk reads the next chunk, and one at the end of
// the file (or past it) takes the word-by-word path, which tells the true end from damage.
class StoredWalk {
public:
    explicit StoredWalk(std::shared_ptr<TableHandle> t);
    Step next(RecordRef& out, std::string& error);
    // The next record when its length word lies in the chunk read already: no call into the
    // library, so no lock is needed. False when next() must be asked (with the lock held).
    bool next_in_chunk(RecordRef& out);
    // The body of `r` (the record given last) when the chunk holds it whole; null otherwise.
    const char* body_in_chunk(const RecordRef& r) const {
        const std::uint64_t start = std::uint64_t{r.position} + 2u;
        if (r.position < chunk_at_ || start + static_cast<std::uint64_t>(r.length) > chunk_at_ + chunk_length_) {
            return nullptr;
        }
        return reinterpret_cast<const char*>(chunk_.data()) + (start - chunk_at_);
    }
    // The length word at `position`, read by someone else (RecordBody::next_length).
    void know_length(std::uint32_t position, std::int16_t length) {
        known_at_ = position;
        known_length_ = length;
    }

private:
    std::shared_ptr<TableHandle> table_;
    std::uint32_t pos_;
    std::uint32_t known_at_ = 0;  // a length word read already, and where (0: none)
    std::int16_t known_length_ = 0;
    std::uint32_t last_start_ = 0;  // the record read last, for messages
    std::int16_t last_length_ = 0;
    bool done_ = false;
    static constexpr std::uint16_t kChunk = 32768;
    std::vector<std::uint8_t> chunk_;
    std::uint64_t chunk_at_ = 0;      // where in the data file chunk_ begins
    std::uint32_t chunk_length_ = 0;  // the bytes of it read
};

// The records of a tree index whose keys lie between two bounds, in key order. A bound is the
// tag byte and the leading key fields' bytes; a key is within it when its leading bytes (as many
// as the bound has) compare at or after `lower` and at or before `upper` (tbl_key_compare).
// Without bounds, every key of the index: such a full walk ends with the count check.
class IndexWalk {
public:
    IndexWalk(std::shared_ptr<TableHandle> t, IndexDesc* index, std::vector<std::uint8_t> lower,
              std::vector<std::uint8_t> upper, bool full);
    ~IndexWalk();
    IndexWalk(const IndexWalk&) = delete;
    IndexWalk& operator=(const IndexWalk&) = delete;
    Step next(RecordRef& out, std::string& error);

private:
    // The entries are read ahead in batches (their records' bytes asked for early), so that the
    // walk holds the index's cursor only while it reads a batch, and the records' bytes are on
    // their way while the ones before them are given out.
    static constexpr std::size_t kBatch = 64;
    void read_ahead();
    bool place(std::int16_t& r, std::string& error);
    bool key_at_cursor(std::string& error);
    bool resume(std::int16_t& r, std::string& error);
    Step finish(std::string& error);
    Step fail(std::string message, std::string& error);

    std::shared_ptr<TableHandle> table_;
    IndexDesc* index_;
    std::vector<std::uint8_t> lower_;
    std::vector<std::uint8_t> upper_;
    bool full_;
    bool started_ = false;
    bool walk_ended_ = false;  // no more entries to read ahead
    bool done_ = false;
    std::string stopped_;  // why reading ahead stopped early, given out after the batch
    std::vector<std::int32_t> ahead_;
    std::size_t next_ahead_ = 0;
    std::uint64_t delivered_ = 0;
    std::vector<std::uint8_t> key_;  // the key at the cursor: after a batch, the last one read
    std::int32_t last_position_ = -1;
    std::int32_t cursor_position_ = 0;
};

}  // namespace dosdb_sqlite
