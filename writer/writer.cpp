// Transactions on a table in place (the rules are in writer/writer.h): records written through
// the platform's descriptor calls on the table's data file, keys through the tree editor on the
// table's index file, and what is needed to undo both kept until the end.
#include "writer/writer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "host/files.h"
#include "index/btree_steps.h"
#include "index/format.h"
#include "platform/platform.h"
#include "pool/pool.h"
#include "schema/field_values.h"
#include "schema/key_layout.h"
#include "table/format.h"
#include "table/keys.h"
#include "schema/table_paths.h"
#include "writer/journal.h"
#include "writer/tree_edit.h"

std::int16_t wr_error = WR_ERR_NONE;

namespace {

constexpr std::size_t kMaxBody = 32767;
// The pool's buffers a transaction wants at least: room for every page a record's keys change in
// a few indexes (a split at each level included), so that the pool need not write a changed page
// back before the commit, which would make the journal be synced once more.
constexpr std::int16_t kWriterBuffers = 64;
constexpr std::uint64_t kMaxDataSize = 0x7FFFFFFFu;

std::string g_problem;

struct IndexKeys {
    std::string name;
    std::uint8_t tag = 0;
    std::vector<int> fields;                  // field numbers, in key order
    std::vector<TblKeyLayout> layouts;        // one per key field
};

}  // namespace

// A savepoint of a transaction: its state then, and the bytes as of then of what changed after it
// (while it was the newest savepoint; the older ones get them when it is released).
struct WriteSavepoint {
    int level = 0;
    std::uint64_t data_size = 0;
    std::uint32_t pages = 0;
    std::uint8_t header[kHeaderImageSize] = {};
    std::map<std::uint32_t, std::vector<std::uint8_t>> pages_saved;
    std::map<std::uint32_t, std::vector<std::uint8_t>> data_saved;
};

struct WriteTxn {
    Table* table = nullptr;
    std::vector<schema::FieldType> types;
    std::vector<std::string> field_names;
    std::vector<IndexKeys> indexes;
    TreeHandle* tree = nullptr;  // null when the table has no tree index
    writer::TreeEdit edit;
    int max_key = 0;
    std::uint8_t header[kHeaderImageSize] = {};
    std::uint64_t data_size = 0;
    std::uint64_t data_original = 0;
    // Original bytes of the data file changed in place (length words, bodies), by offset.
    std::map<std::uint32_t, std::vector<std::uint8_t>> data_saved;
    // Bytes of the data file changed in place below its original length, held back until the
    // journal is made durable once for all of them (at the commit, or when they grow large):
    // written now, each would cost a sync of the journal. The program's own reads of the data
    // file see them (plat_set_read_patch); other programs wait for the transaction.
    std::map<std::uint32_t, std::vector<std::uint8_t>> held;
    std::size_t held_bytes = 0;
    bool hold = false;  // false: the program's reads could not be shown them; written at once
    // The same on disk, made durable before the table files change.
    writer::Journal journal;
    // Set while the originals are written back: those writes need no journal.
    bool undoing = false;
    // The build's lock on the data file, held for the whole transaction: readers and builds wait,
    // and readers that come while it waits for those already there wait behind it.
    host::WriterLock lock;
    // The write mark (plat_write_mark), held around the lock: readers that wait are told of a write.
    int write_mark = -1;
    // Whether a write reached either table file: one that did not is not synced at the end.
    bool data_written = false;
    bool index_written = false;
    // The open savepoints, oldest first.
    std::vector<WriteSavepoint> savepoints;
    // The changes are durable in the table's files, the journal still there (wr_prepare).
    bool prepared = false;
    // A write's record, its fields and its keys, and those of the record it replaces or deletes,
    // kept from one to the next for their room.
    std::string body;
    std::string record;
    std::vector<const char*> fields;
    std::vector<std::vector<std::uint8_t>> keys;
    std::string old_body;
    std::vector<const char*> old_fields;
    std::vector<std::vector<std::uint8_t>> old_keys;

    WriteTxn() = default;
    WriteTxn(const WriteTxn&) = delete;
    WriteTxn& operator=(const WriteTxn&) = delete;
    ~WriteTxn() {
        lock.release();
        plat_write_mark_end(write_mark);
    }
};

namespace {

std::vector<WriteTxn*>& live() {
    static auto* txns = new std::vector<WriteTxn*>;
    return *txns;
}

bool is_live(const WriteTxn* txn) {
    for (const WriteTxn* t : live()) {
        if (t == txn) return true;
    }
    return false;
}

// The pages a pool gets the first time a transaction writes through it, on top of what its program
// gave it, as bytes of pages. A transaction changes pages all over its trees; with few buffers
// each change is written back, and read again, many times before the commit, and each write of a
// page whose original the journal gained since its last sync costs a sync. Kept for the
// program's life.
constexpr std::size_t kWriterPoolBytes = std::size_t{4} << 20;

void grow_pool(Pool* pool) {
    static std::vector<Pool*> grown;
    if (pool == nullptr || pool->page_size <= 0 || std::find(grown.begin(), grown.end(), pool) != grown.end()) return;
    grown.push_back(pool);
    const std::size_t count = std::min<std::size_t>(kWriterPoolBytes / static_cast<std::size_t>(pool->page_size), 16384);
    pool_grow(pool, static_cast<std::int16_t>(count));  // fewer, or none, is slower, not wrong
}

// Before the pool writes a page of an index file under a transaction: the page's original durable
// in the journal (a page the file did not have needs only the journal's header durable, since a
// rollback cuts the file back), so that a page whose original is durable already costs no sync.
// A sync that had something to make durable is followed by every changed page of the file, so
// that the pool, once full, syncs the journal once for all its changed pages rather than once
// for each page it takes back.
std::int16_t journal_first(std::int16_t fd, std::uint32_t page) {
    static bool spilling = false;
    for (WriteTxn* t : live()) {
        if (!t->undoing && t->tree != nullptr && t->tree->file->page_file != nullptr &&
            t->tree->file->page_file->fd == fd) {
            const bool covered = page >= t->edit.original_pages() || t->journal.page_durable(page);
            const bool had_pending = !covered && !t->journal.synced();
            if (!(covered ? t->journal.sync_header() : t->journal.sync()).empty()) return RES_FAIL;
            t->index_written = true;
            if (had_pending && !spilling) {
                spilling = true;
                pool_flush_file(t->tree->file->page_file);  // a page it cannot write stays changed
                spilling = false;
            }
        }
    }
    return RES_OK;
}

// Before an index page that the newest savepoint's file had changes: its bytes now, kept once.
std::string savepoint_page(void* context, std::uint32_t page) {
    auto* t = static_cast<WriteTxn*>(context);
    if (t->savepoints.empty()) return "";
    WriteSavepoint& s = t->savepoints.back();
    if (page >= s.pages || s.pages_saved.count(page) != 0) return "";
    PageFile* pf = t->tree->file->page_file;
    std::uint8_t* data = pool_get(pf, page);
    if (data == nullptr) return "cannot read index page " + std::to_string(page);
    s.pages_saved.emplace(page, std::vector<std::uint8_t>(data, data + pf->page_size));
    pool_release(pf, data);
    return "";
}

std::string journal_page(void* context, std::uint32_t page, const std::uint8_t* bytes, int size) {
    return static_cast<WriteTxn*>(context)->journal.add_page(page, bytes, static_cast<std::size_t>(size));
}

std::int16_t fail(std::int16_t code, std::string words) {
    wr_error = code;
    g_problem = std::move(words);
    return RES_FAIL;
}

void reset() {
    wr_error = WR_ERR_NONE;
    g_problem.clear();
}

bool same_name(const std::string& a, const char* b) {
    const std::size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        auto fold = [](unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c; };
        if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

TblKeyLayout layout_of(schema::FieldType type) {
    switch (type) {
    case schema::FieldType::text: return TBL_KEY_TEXT;
    case schema::FieldType::char_type: return TBL_KEY_CHAR;
    case schema::FieldType::short_type: return TBL_KEY_SHORT;
    case schema::FieldType::long_type: return TBL_KEY_LONG;
    case schema::FieldType::float_type: return TBL_KEY_FLOAT;
    case schema::FieldType::double_type: return TBL_KEY_DOUBLE;
    }
    return TBL_KEY_TEXT;
}

// Why a write of a table file failed, in words: "read-only" where the host will not let it be
// written, else the host's reason.
std::string write_failure(const char* what) {
    const int e = plat_write_errno();
    if (e == EBADF || e == EROFS || e == EACCES || e == EPERM) return std::string(what) + " is read-only";
    return std::string("cannot write ") + what + ": " + std::strerror(e != 0 ? e : EIO);
}

std::int16_t write_code() {
    const int e = plat_write_errno();
    return (e == EBADF || e == EROFS || e == EACCES || e == EPERM) ? WR_ERR_READ_ONLY : WR_ERR_IO;
}

bool write_at(std::int16_t fd, std::uint64_t offset, const void* bytes, std::size_t n) {
    plat_clear_write_errno();
    if (plat_seek(fd, static_cast<std::uint32_t>(offset)) != static_cast<std::int64_t>(offset)) return false;
    return plat_write(fd, bytes, static_cast<std::uint16_t>(n)) == static_cast<std::int32_t>(n);
}

bool read_at(std::int16_t fd, std::uint64_t offset, void* bytes, std::size_t n) {
    if (plat_seek(fd, static_cast<std::uint32_t>(offset)) != static_cast<std::int64_t>(offset)) return false;
    return plat_read(fd, bytes, static_cast<std::uint16_t>(n)) == static_cast<std::int32_t>(n);
}

// The record at `position`: its body, split into the table's fields. WR_ERR_NO_RECORD when no
// live record is there.
std::int16_t read_record(WriteTxn* t, std::uint32_t position, std::string& body, std::vector<const char*>& fields) {
    if (position < t->table->first_pos || static_cast<std::uint64_t>(position) + 2 > t->data_size) {
        return fail(WR_ERR_NO_RECORD, "no record at position " + std::to_string(position));
    }
    // The length word and, in the same read, as much of the body as a record mostly has.
    constexpr std::uint64_t kFirstRead = 2 + 510;
    const auto first = static_cast<std::uint16_t>(std::min<std::uint64_t>(t->data_size - position, kFirstRead));
    std::uint8_t bytes[kFirstRead];
    if (plat_read_at(t->table->fd, position, bytes, first) != first) return fail(WR_ERR_IO, "cannot read the data file");
    const std::int16_t n = table_format::length_word(bytes);
    if (n <= 0) return fail(WR_ERR_NO_RECORD, "no live record at position " + std::to_string(position));
    if (static_cast<std::uint64_t>(position) + 2 + static_cast<std::uint64_t>(n) > t->data_size) {
        return fail(WR_ERR_NO_RECORD, "no record at position " + std::to_string(position));
    }
    const std::size_t in_first = std::min<std::size_t>(static_cast<std::size_t>(n), first - 2u);
    body.assign(reinterpret_cast<const char*>(bytes) + 2, in_first);
    if (in_first < static_cast<std::size_t>(n)) {
        body.resize(static_cast<std::size_t>(n));
        const auto rest = static_cast<std::uint16_t>(static_cast<std::size_t>(n) - in_first);
        if (plat_read_at(t->table->fd, static_cast<std::uint32_t>(position + 2u + in_first), body.data() + in_first,
                         rest) != rest) {
            return fail(WR_ERR_IO, "cannot read the data file");
        }
    }
    if (body.back() != '\0') {
        return fail(WR_ERR_NO_RECORD, "the bytes at position " + std::to_string(position) + " are not a record");
    }
    fields.assign(t->types.size(), nullptr);
    std::size_t at = 0;
    for (std::size_t i = 0; i < fields.size() && at < body.size(); ++i) {
        fields[i] = body.data() + at;
        at += std::strlen(body.data() + at) + 1;
    }
    return RES_OK;
}

// A value given as text.
std::string parse_given(schema::FieldType type, std::string_view given, schema::Value& out) {
    return schema::parse_value(type, given, out);
}

// A value given as a number: where the number fits its field as it is, taken without its text;
// otherwise its text is made as the caller would have made it and parsed, for the same checks and
// words. (A real's "%.17g" reads back as the same double; an integer converted to a double or a
// float rounds once, to the nearest, as the parse of its digits does; a real that is exactly a
// float reads back as that float.)
std::string parse_given(schema::FieldType type, const WrValue& given, schema::Value& out) {
    using schema::FieldType;
    if (given.kind == WrValue::Kind::text) return schema::parse_value(type, given.text, out);
    std::int64_t lo = std::numeric_limits<std::int32_t>::min();
    std::int64_t hi = std::numeric_limits<std::int32_t>::max();
    if (type == FieldType::char_type) {
        lo = -128;
        hi = 127;
    } else if (type == FieldType::short_type) {
        lo = -32768;
        hi = 32767;
    }
    const bool integral = type == FieldType::char_type || type == FieldType::short_type || type == FieldType::long_type;
    if (given.kind == WrValue::Kind::integer) {
        const std::int64_t v = given.integer;
        if (integral && v >= lo && v <= hi) {
            out.integer = v;
            return "";
        }
        if (type == FieldType::double_type) {
            out.real = static_cast<double>(v);
            return "";
        }
        if (type == FieldType::float_type) {
            out.single = static_cast<float>(v);
            return "";
        }
        const std::string text = std::to_string(v);
        return schema::parse_value(type, text, out);
    }
    const double d = given.real;
    // (A value too near 0 for a normal number goes through its text, whose reading decides it.)
    if (std::isfinite(d) && (d == 0 || std::fabs(d) >= std::numeric_limits<float>::min())) {
        if (type == FieldType::double_type) {
            out.real = d;
            return "";
        }
        if (type == FieldType::float_type && static_cast<double>(static_cast<float>(d)) == d) {
            out.single = static_cast<float>(d);
            return "";
        }
        if (integral && d >= static_cast<double>(lo) && d <= static_cast<double>(hi) && std::trunc(d) == d) {
            out.integer = static_cast<std::int64_t>(d);
            return "";
        }
    }
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", d);
    return schema::parse_value(type, text, out);
}

// The body of a record of `values`, and its fields' strings within it.
template <typename Given>
std::int16_t make_body(WriteTxn* t, const std::vector<Given>& values, std::string& body) {
    if (values.size() != t->types.size()) {
        return fail(WR_ERR_VALUE,
                    std::to_string(values.size()) + " values for " + std::to_string(t->types.size()) + " fields");
    }
    body.clear();
    for (std::size_t i = 0; i < values.size(); ++i) {
        schema::Value v;
        if (std::string m = parse_given(t->types[i], values[i], v); !m.empty()) {
            return fail(WR_ERR_VALUE, t->field_names[i] + ": " + m);
        }
        schema::append_stored(body, t->types[i], v);
    }
    if (body.size() > kMaxBody) {
        return fail(WR_ERR_VALUE,
                    "the record is " + std::to_string(body.size()) + " bytes, more than " + std::to_string(kMaxBody));
    }
    return RES_OK;
}

void split(const std::string& body, std::size_t count, std::vector<const char*>& fields) {
    fields.assign(count, nullptr);
    std::size_t at = 0;
    for (std::size_t i = 0; i < count && at < body.size(); ++i) {
        fields[i] = body.data() + at;
        at += std::strlen(body.data() + at) + 1;
    }
}

// The key of every tree index for a record's fields.
std::int16_t make_keys(WriteTxn* t, const std::vector<const char*>& fields, std::vector<std::vector<std::uint8_t>>& keys) {
    keys.resize(t->indexes.size());
    for (std::size_t x = 0; x < t->indexes.size(); ++x) {
        const IndexKeys& ix = t->indexes[x];
        std::vector<std::uint8_t>& key = keys[x];
        key.clear();
        key.push_back(ix.tag);
        for (std::size_t k = 0; k < ix.fields.size(); ++k) {
            const char* stored = fields[static_cast<std::size_t>(ix.fields[k])];
            if (stored == nullptr) stored = "";
            std::uint8_t part[kMaxBody + 1];
            const int n = tbl_key_field(ix.layouts[k], stored, part, static_cast<int>(sizeof part));
            if (n < 0) {
                return fail(WR_ERR_DAMAGED, "index " + ix.name + ": field " +
                                                t->field_names[static_cast<std::size_t>(ix.fields[k])] +
                                                " does not read as a key field of the index's layout");
            }
            key.insert(key.end(), part, part + n);
        }
        if (static_cast<int>(key.size()) > t->max_key) {
            return fail(WR_ERR_VALUE, "index " + ix.name + ": the record's key is " + std::to_string(key.size()) +
                                          " bytes, more than the " + std::to_string(t->max_key) +
                                          " a page of the index file takes");
        }
    }
    return RES_OK;
}

std::int16_t tree_failure(const std::string& m) {
    const bool damage = m.find("damaged") != std::string::npos || m.find("no such key") != std::string::npos;
    return fail(damage ? WR_ERR_DAMAGED : WR_ERR_IO, m);
}

// ---- The end of a transaction -------------------------------------------------------------------

void finish(WriteTxn* t) {
    plat_set_read_patch(t->table->fd, nullptr, nullptr);
    auto& txns = live();
    for (std::size_t i = 0; i < txns.size(); ++i) {
        if (txns[i] == t) {
            txns.erase(txns.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    // Readers may come back; the table's own descriptor reads under its shared lock again.
    t->lock.release();
    plat_lock(t->table->fd, PlatLock::shared, true);
    delete t;
}

// Puts everything back; "" or what could not be put back.
std::string undo(WriteTxn* t) {
    t->undoing = true;
    // Held bytes never reached the file.
    t->held.clear();
    t->held_bytes = 0;
    std::string problem;
    auto keep = [&](const std::string& m) {
        if (problem.empty()) problem = m;
    };
    if (t->tree != nullptr) {
        TreeFile* file = t->tree->file;
        PageFile* pf = file->page_file;
        for (std::uint32_t page = t->edit.original_pages(); page < t->edit.most_pages(); ++page) {
            std::uint8_t* data = pool_new(pf, page);  // drops a changed copy of a page that goes
            if (data == nullptr) {
                keep("cannot let go of index page " + std::to_string(page));
                continue;
            }
            pool_release(pf, data);
        }
        for (const auto& [page, bytes] : t->edit.saved()) {
            // Written whole: not read first (a prepared commit may have cut the file before it).
            std::uint8_t* data = pool_new(pf, page);
            if (data == nullptr) {
                keep("cannot put back index page " + std::to_string(page));
                continue;
            }
            std::memcpy(data, bytes.data(), bytes.size());
            if (pool_put(pf, data, 0) != RES_OK) keep("cannot put back index page " + std::to_string(page));
        }
        std::memcpy(file->header, t->header, sizeof t->header);
        if (bt_flush(t->tree) != RES_OK) keep("cannot write the index file back");
        const std::uint64_t size = static_cast<std::uint64_t>(t->edit.original_pages()) * pf->page_size;
        if (host::file_size(pf->fd) != static_cast<long long>(size) && host::truncate_file(pf->fd, size) != 0) {
            keep("cannot cut the index file back");
        }
    }
    for (const auto& [offset, bytes] : t->data_saved) {
        if (!write_at(t->table->fd, offset, bytes.data(), bytes.size())) keep(write_failure("the data file"));
    }
    if (host::file_size(t->table->fd) != static_cast<long long>(t->data_original) &&
        host::truncate_file(t->table->fd, t->data_original) != 0) {
        keep("cannot cut the data file back");
    }
    // Only a table made whole again on disk lets go of its journal.
    if (problem.empty() && t->tree != nullptr && t->index_written && host::fdatasync(t->tree->file->page_file->fd) != 0) {
        keep(std::string("cannot make the index file durable: ") + std::strerror(errno));
    }
    if (problem.empty() && t->data_written && host::fdatasync(t->table->fd) != 0) {
        keep(std::string("cannot make the data file durable: ") + std::strerror(errno));
    }
    if (problem.empty()) {
        if (std::string m = t->journal.remove(); !m.empty()) keep(m);
    } else {
        t->journal.abandon();
        problem += "; the journal " + t->journal.path() + " stays for tbltool check to put the table back";
    }
    return problem;
}

// Rolls back after a failure and ends the transaction; the failure's code and words stay.
std::int16_t abort_txn(WriteTxn* t) {
    const std::int16_t code = wr_error;
    const std::string words = g_problem;
    const std::string problem = undo(t);
    finish(t);
    wr_error = code;
    g_problem = problem.empty() ? words : words + "; and " + problem;
    return RES_FAIL;
}

// Appends a record of `body` and puts its keys in. RES_OK or a failure that ends the transaction.
std::int16_t append(WriteTxn* t, const std::string& body, const std::vector<std::vector<std::uint8_t>>& keys,
                    std::uint32_t* position) {
    const std::uint64_t at = t->data_size;
    if (at + 2 + body.size() > kMaxDataSize) {
        return fail(WR_ERR_VALUE, "the data file would pass " + std::to_string(kMaxDataSize) +
                                      " bytes (record positions are signed 32-bit)");
    }
    std::string& record = t->record;
    record.assign(2, '\0');
    table_format::set_length_word(reinterpret_cast<std::uint8_t*>(record.data()),
                                  static_cast<std::int16_t>(body.size()));
    record += body;
    // The keys first, so that the original pages they change are in the journal before its sync.
    for (std::size_t x = 0; x < keys.size(); ++x) {
        const std::string m = t->edit.insert(keys[x].data(), static_cast<std::int16_t>(keys[x].size()),
                                             static_cast<std::int32_t>(at));
        if (!m.empty()) {
            tree_failure("index " + t->indexes[x].name + ": " + m);
            return abort_txn(t);
        }
    }
    // Bytes past the data file's first length need no original in the journal, only its header
    // durable: a rollback cuts the file to that length.
    if (std::string m = t->journal.sync_header(); !m.empty()) {
        fail(WR_ERR_IO, m);
        return abort_txn(t);
    }
    if (!write_at(t->table->fd, at, record.data(), record.size())) {
        fail(write_code(), write_failure("the data file"));
        return abort_txn(t);
    }
    t->data_written = true;
    t->data_size = at + record.size();
    if (position != nullptr) *position = static_cast<std::uint32_t>(at);
    return RES_OK;
}

// The program's reads of the data file during a transaction: the held bytes over what the file
// holds. Held writes never overlap one another (a length word, or the body behind it).
void show_held(void* context, std::uint64_t offset, void* bytes, std::int32_t count) {
    const auto* t = static_cast<const WriteTxn*>(context);
    if (t->held.empty()) return;
    const std::uint64_t end = offset + static_cast<std::uint64_t>(count);
    auto it = t->held.upper_bound(static_cast<std::uint32_t>(std::min<std::uint64_t>(offset, 0xFFFFFFFFu)));
    if (it != t->held.begin()) --it;
    for (; it != t->held.end() && it->first < end; ++it) {
        const std::uint64_t from = std::max<std::uint64_t>(offset, it->first);
        const std::uint64_t to = std::min<std::uint64_t>(end, it->first + it->second.size());
        if (from >= to) continue;
        std::memcpy(static_cast<std::uint8_t*>(bytes) + (from - offset), it->second.data() + (from - it->first),
                    static_cast<std::size_t>(to - from));
    }
}

// The held bytes written, the journal made durable first. False when a sync or write failed.
bool write_held(WriteTxn* t) {
    if (t->held.empty()) return true;
    if (!t->journal.sync().empty()) return false;
    t->data_written = true;
    // Held bytes close to one another go in one write, with the bytes between them as this
    // program reads them (the file's, unchanged): fewer and larger writes.
    constexpr std::uint64_t kRun = 32768;
    constexpr std::uint64_t kGap = 4096;
    std::vector<std::uint8_t> run;
    while (!t->held.empty()) {
        auto first = t->held.begin();
        const std::uint64_t start = first->first;
        std::uint64_t end = start + first->second.size();
        auto next = std::next(first);
        while (next != t->held.end() && next->first <= end + kGap && next->first + next->second.size() - start <= kRun) {
            end = std::max<std::uint64_t>(end, next->first + next->second.size());
            ++next;
        }
        if (next == std::next(first)) {
            if (!write_at(t->table->fd, start, first->second.data(), first->second.size())) return false;
        } else {
            run.resize(static_cast<std::size_t>(end - start));
            if (!read_at(t->table->fd, start, run.data(), run.size())) return false;
            if (!write_at(t->table->fd, start, run.data(), run.size())) return false;
        }
        for (auto it = first; it != next; ++it) t->held_bytes -= it->second.size();
        t->held.erase(first, next);
    }
    return true;
}

// Held bytes beyond this many are written out (after a sync of the journal).
constexpr std::size_t kHeldMost = std::size_t{1} << 20;

// Writes `n` bytes at `offset` of the data file, keeping what was there first. Below the file's
// original length the bytes are held until the journal is durable; above it (a record of this
// transaction) they go to the file at once. `now`, when not null, holds the `n` bytes this program
// reads at `offset` now (the caller read them already), which are then not read again.
bool overwrite(WriteTxn* t, std::uint32_t offset, const void* bytes, std::size_t n, const void* now = nullptr) {
    const auto read_now = [&](std::vector<std::uint8_t>& out) {
        out.resize(n);
        if (now == nullptr) return read_at(t->table->fd, offset, out.data(), n);
        std::memcpy(out.data(), now, n);
        return true;
    };
    if (!t->savepoints.empty()) {
        // What the newest savepoint goes back to: the bytes as this program reads them now.
        WriteSavepoint& s = t->savepoints.back();
        if (offset < s.data_size && s.data_saved.count(offset) == 0) {
            std::vector<std::uint8_t> then;
            if (!read_now(then)) return false;
            s.data_saved.emplace(offset, std::move(then));
        }
    }
    if (offset >= t->data_original) {
        // A record of this transaction: no original to keep, only the journal's header durable.
        if (!t->journal.sync_header().empty()) return false;
        t->data_written = true;
        return write_at(t->table->fd, offset, bytes, n);
    }
    if (t->data_saved.count(offset) == 0) {
        // Not changed yet (held bytes never overlap), so what this program reads is the original.
        std::vector<std::uint8_t> old;
        if (!read_now(old)) return false;
        if (!t->journal.add_data(offset, old.data(), n).empty()) return false;
        t->data_saved.emplace(offset, std::move(old));
    }
    if (!t->hold) {
        if (!(t->journal.data_durable(offset) ? t->journal.sync_header() : t->journal.sync()).empty()) return false;
        t->data_written = true;
        return write_at(t->table->fd, offset, bytes, n);
    }
    const auto* b = static_cast<const std::uint8_t*>(bytes);
    auto [it, fresh] = t->held.try_emplace(offset);
    if (!fresh) t->held_bytes -= it->second.size();
    it->second.assign(b, b + n);
    t->held_bytes += n;
    return t->held_bytes <= kHeldMost || write_held(t);
}

std::int16_t remove_keys(WriteTxn* t, std::uint32_t position, const std::vector<std::vector<std::uint8_t>>& keys) {
    for (std::size_t x = 0; x < keys.size(); ++x) {
        const std::string m = t->edit.remove(keys[x].data(), static_cast<std::int16_t>(keys[x].size()),
                                             static_cast<std::int32_t>(position));
        if (!m.empty()) {
            tree_failure("index " + t->indexes[x].name + ": " + m);
            return abort_txn(t);
        }
    }
    return RES_OK;
}

// Before anything changes for a delete or update: the first index has the record's key, so the
// position names a record of the table (else WR_ERR_NO_RECORD, nothing changed).
std::int16_t known_record(WriteTxn* t, std::uint32_t position, const std::vector<std::vector<std::uint8_t>>& keys) {
    if (keys.empty()) return RES_OK;
    IndexDesc* index = nullptr;
    for (IndexDesc* d = t->table->indexes; d != nullptr; d = d->next) {
        if (d->tag != 0 && static_cast<std::uint8_t>(d->tag) == t->indexes[0].tag) index = d;
    }
    if (index == nullptr) return RES_OK;
    // The entry itself, (key, position), looked up in one descent of the tree.
    bool found = false;
    if (std::string m = t->edit.contains(keys[0].data(), static_cast<std::int16_t>(keys[0].size()),
                                         static_cast<std::int32_t>(position), &found);
        !m.empty()) {
        return fail(WR_ERR_DAMAGED, "index " + t->indexes[0].name + ": cannot be searched: " + m);
    }
    index->state = RES_NOT_POSITIONED;
    if (found) return RES_OK;
    return fail(WR_ERR_NO_RECORD, "no record of the table at position " + std::to_string(position));
}

// A transaction of ours on a table still open. One whose table was closed under it ends here: what
// the close wrote is covered by the journal, which stays for the next settling.
bool usable(WriteTxn* txn) {
    if (!is_live(txn)) {
        fail(WR_ERR_NOT_OPEN, "not a transaction");
        return false;
    }
    if (tbl_is_open(txn->table)) return true;
    const std::string journal = txn->journal.path();
    txn->journal.abandon();
    auto& txns = live();
    txns.erase(std::find(txns.begin(), txns.end(), txn));
    delete txn;
    fail(WR_ERR_NOT_OPEN, "the table was closed during the transaction: the journal " + journal +
                              " stays, and the next writer or tbltool command puts the table back as it was");
    return false;
}

}  // namespace

const char* wr_problem() { return g_problem.c_str(); }

bool wr_active(const WriteTxn* txn) { return is_live(txn); }

// ---- Operations ---------------------------------------------------------------------------------

WriteTxn* wr_begin(Table* table, const schema::Schema& schema) {
    reset();
    try {
        if (!tbl_is_open(table)) {
            fail(WR_ERR_NOT_OPEN, "not an open table");
            return nullptr;
        }
        for (const WriteTxn* t : live()) {
            if (t->table == table) {
                fail(WR_ERR_BUSY, "the table has a transaction already");
                return nullptr;
            }
        }
        if (schema.fields.size() != static_cast<std::size_t>(table->field_count)) {
            fail(WR_ERR_SCHEMA, "the schema has " + std::to_string(schema.fields.size()) + " fields, the table " +
                                    std::to_string(table->field_count));
            return nullptr;
        }
        auto t = std::make_unique<WriteTxn>();
        t->table = table;
        for (std::size_t i = 0; i < schema.fields.size(); ++i) {
            if (!same_name(schema.fields[i].name, table->field_names[i])) {
                fail(WR_ERR_SCHEMA, "field " + std::to_string(i + 1) + " of the table is " + table->field_names[i] +
                                        ", the schema's is " + schema.fields[i].name);
                return nullptr;
            }
            t->types.push_back(schema.fields[i].type);
            t->field_names.emplace_back(table->field_names[i]);
        }
        if (table->index_path == nullptr) {
            fail(WR_ERR_DAMAGED, std::string("the index file is not in use") +
                                     (table->catalog_problem != nullptr ? std::string(": ") + table->catalog_problem
                                                                        : std::string()));
            return nullptr;
        }
        for (IndexDesc* d = table->indexes; d != nullptr; d = d->next) {
            if (d->tag == 0) continue;
            std::int16_t state = TBL_KEY_CHECK_UNKNOWN;
            if (tbl_key_check(table, d, &state) != RES_OK) {
                if (tbl_error == TBL_ERR_NO_MEMORY) {
                    fail(WR_ERR_NO_MEMORY, "out of memory");
                } else {
                    fail(WR_ERR_DAMAGED, std::string("index ") + d->name + ": its keys cannot be read");
                }
                return nullptr;
            }
            if (state != TBL_KEY_CHECK_ON && state != TBL_KEY_CHECK_UNKNOWN) {
                fail(WR_ERR_DAMAGED, std::string("index ") + d->name +
                                         ": its keys are laid out in a way this writer does not know");
                return nullptr;
            }
            IndexKeys ix;
            ix.name = d->name;
            ix.tag = static_cast<std::uint8_t>(d->tag);
            for (std::int16_t k = 0; k < d->key_count; ++k) {
                const int f = d->key_fields[k];
                ix.fields.push_back(f);
                ix.layouts.push_back(state == TBL_KEY_CHECK_ON ? static_cast<TblKeyLayout>(tbl_key_layout(d, k))
                                                               : layout_of(t->types[static_cast<std::size_t>(f)]));
            }
            // The catalogue comes last-entry first: keep its order.
            t->indexes.insert(t->indexes.begin(), std::move(ix));
        }
        t->tree = table->spare_tree;
        PageFile* pf = t->tree->file->page_file;
        grow_pool(pf->pool);
        t->max_key = schema::max_key_length(pf->page_size);

        // One writer at a time, and no reader while the files change: the build's lock on the data
        // file, taken by its host path once the table's own shared lock is let go of.
        char data_host_path[1024];
        if (plat_host_path(table->path, data_host_path, sizeof data_host_path) != 0) {
            fail(WR_ERR_IO, "cannot find the table's data file");
            return nullptr;
        }
        t->write_mark = plat_write_mark(data_host_path);
        plat_unlock(table->fd);
        t->lock.take(data_host_path, {});
        if (!plat_names_file(table->path, table->fd)) {
            t->lock.release();
            plat_lock(table->fd, PlatLock::shared, true);
            fail(WR_ERR_BUSY, "the table was replaced since it was opened: open it again");
            return nullptr;
        }
        const long long data_size = host::file_size(table->fd);
        const long long index_size = host::file_size(pf->fd);
        if (data_size < 0 || index_size < 0) {
            t->lock.release();
            plat_lock(table->fd, PlatLock::shared, true);
            fail(WR_ERR_IO, "cannot learn the size of the table's files");
            return nullptr;
        }
        if (index_size % pf->page_size != 0) {
            t->lock.release();
            plat_lock(table->fd, PlatLock::shared, true);
            fail(WR_ERR_DAMAGED, "the index file's size is not a whole number of pages");
            return nullptr;
        }
        t->data_size = static_cast<std::uint64_t>(data_size);
        t->data_original = t->data_size;
        std::memcpy(t->header, t->tree->file->header, sizeof t->header);
        const auto pages = static_cast<std::uint32_t>(index_size / pf->page_size);
        t->edit.start(t->tree, pages);
        t->edit.on_save = journal_page;
        t->edit.on_save_context = t.get();
        t->edit.on_change = savepoint_page;
        t->edit.on_change_context = t.get();
        auto refuse = [&](std::int16_t code, std::string words) -> WriteTxn* {
            t->journal.abandon();
            t->lock.release();
            plat_lock(table->fd, PlatLock::shared, true);
            fail(code, std::move(words));
            return nullptr;
        };
        char journal_path[1024];
        errno = 0;
        if (plat_journal_path(table->path, journal_path, sizeof journal_path) != 0) {
            if (errno == ENOMEM) return refuse(WR_ERR_NO_MEMORY, "out of memory");
            return refuse(WR_ERR_IO, "cannot find the table's directory for its journal");
        }
        if (plat_journal_present(table->path)) {
            return refuse(WR_ERR_DAMAGED, std::string("a write of the table ended in the middle (") + journal_path +
                                              "): tbltool check puts it back as it was");
        }
        if (data_size > static_cast<long long>(kMaxDataSize)) return refuse(WR_ERR_DAMAGED, "the data file is too long");
        if (std::string m = t->journal.create(journal_path, static_cast<std::uint32_t>(data_size), pages,
                                              static_cast<std::uint16_t>(pf->page_size));
            !m.empty()) {
            const int e = errno;
            t->journal.remove();
            if (e == EROFS || e == EACCES || e == EPERM) {
                return refuse(WR_ERR_READ_ONLY, "the table's folder is read-only (" + m + ")");
            }
            return refuse(WR_ERR_IO, m);
        }
        std::uint8_t* page0 = pool_get(pf, 0);
        if (page0 == nullptr) return refuse(WR_ERR_IO, "cannot read page 0 of the index file");
        std::vector<std::uint8_t> bytes(page0, page0 + pf->page_size);
        pool_release(pf, page0);
        if (std::string m = t->journal.add_page(0, bytes.data(), bytes.size()); !m.empty()) {
            t->journal.remove();
            return refuse(WR_ERR_IO, m);
        }
        if (bt_buffer_count() < kWriterBuffers) {
            bt_add_buffers(static_cast<std::int16_t>(kWriterBuffers - bt_buffer_count()));  // fewer is no failure
        }
        static const bool guarded = [] {
            pool_set_write_guard(journal_first);
            return true;
        }();
        (void)guarded;
        t->hold = plat_set_read_patch(table->fd, show_held, t.get());
        live().push_back(t.get());
        return t.release();
    } catch (const std::bad_alloc&) {
        fail(WR_ERR_NO_MEMORY, "out of memory");
        return nullptr;
    }
}

std::int16_t wr_open_for_writing(Table* table) {
    reset();
    if (!tbl_is_open(table)) return fail(WR_ERR_NOT_OPEN, "not an open table");
    for (const WriteTxn* t : live()) {
        if (t->table == table) return RES_OK;
    }
    plat_reopen_for_writing(table->fd, true);
    if (table->spare_tree != nullptr && table->spare_tree->file != nullptr &&
        table->spare_tree->file->page_file != nullptr) {
        plat_reopen_for_writing(static_cast<std::int16_t>(table->spare_tree->file->page_file->fd), false);
    }
    return RES_OK;
}

namespace {

template <typename Given>
std::int16_t insert_values(WriteTxn* txn, const std::vector<Given>& values, std::uint32_t* position) {
    reset();
    if (!usable(txn)) return RES_FAIL;
    try {
        std::string& body = txn->body;
        if (make_body(txn, values, body) != RES_OK) return RES_FAIL;
        std::vector<const char*>& fields = txn->fields;
        split(body, txn->types.size(), fields);
        std::vector<std::vector<std::uint8_t>>& keys = txn->keys;
        if (make_keys(txn, fields, keys) != RES_OK) return RES_FAIL;
        return append(txn, body, keys, position);
    } catch (const std::bad_alloc&) {
        fail(WR_ERR_NO_MEMORY, "out of memory");
        return abort_txn(txn);
    }
}

}  // namespace

std::int16_t wr_insert(WriteTxn* txn, const std::vector<std::string_view>& values, std::uint32_t* position) {
    return insert_values(txn, values, position);
}

std::int16_t wr_insert_values(WriteTxn* txn, const std::vector<WrValue>& values, std::uint32_t* position) {
    return insert_values(txn, values, position);
}

std::int16_t wr_delete(WriteTxn* txn, std::uint32_t position) {
    reset();
    if (!usable(txn)) return RES_FAIL;
    try {
        std::string& body = txn->old_body;
        std::vector<const char*>& fields = txn->old_fields;
        if (read_record(txn, position, body, fields) != RES_OK) return RES_FAIL;
        std::vector<std::vector<std::uint8_t>>& keys = txn->old_keys;
        if (make_keys(txn, fields, keys) != RES_OK) return RES_FAIL;
        if (known_record(txn, position, keys) != RES_OK) return RES_FAIL;
        if (remove_keys(txn, position, keys) != RES_OK) return RES_FAIL;
        std::uint8_t word[2];
        std::uint8_t was[2];  // the length word read_record read
        table_format::set_length_word(word, static_cast<std::int16_t>(-static_cast<int>(body.size())));
        table_format::set_length_word(was, static_cast<std::int16_t>(body.size()));
        if (!overwrite(txn, position, word, sizeof word, was)) {
            fail(write_code(), write_failure("the data file"));
            return abort_txn(txn);
        }
        return RES_OK;
    } catch (const std::bad_alloc&) {
        fail(WR_ERR_NO_MEMORY, "out of memory");
        return abort_txn(txn);
    }
}

namespace {

template <typename Given>
std::int16_t update_values(WriteTxn* txn, std::uint32_t position, const std::vector<Given>& values,
                           std::uint32_t* new_position) {
    reset();
    if (!usable(txn)) return RES_FAIL;
    try {
        std::string& body = txn->body;
        if (make_body(txn, values, body) != RES_OK) return RES_FAIL;
        std::vector<const char*>& fields = txn->fields;
        split(body, txn->types.size(), fields);
        std::vector<std::vector<std::uint8_t>>& keys = txn->keys;
        if (make_keys(txn, fields, keys) != RES_OK) return RES_FAIL;
        std::string& old_body = txn->old_body;
        std::vector<const char*>& old_fields = txn->old_fields;
        if (read_record(txn, position, old_body, old_fields) != RES_OK) return RES_FAIL;
        std::vector<std::vector<std::uint8_t>>& old_keys = txn->old_keys;
        if (make_keys(txn, old_fields, old_keys) != RES_OK) return RES_FAIL;
        if (known_record(txn, position, old_keys) != RES_OK) return RES_FAIL;
        if (body.size() == old_body.size()) {
            // In place: only the keys that change move.
            for (std::size_t x = 0; x < keys.size(); ++x) {
                if (keys[x] == old_keys[x]) continue;
                std::string m = txn->edit.remove(old_keys[x].data(), static_cast<std::int16_t>(old_keys[x].size()),
                                                 static_cast<std::int32_t>(position));
                if (m.empty()) {
                    m = txn->edit.insert(keys[x].data(), static_cast<std::int16_t>(keys[x].size()),
                                         static_cast<std::int32_t>(position));
                }
                if (!m.empty()) {
                    tree_failure("index " + txn->indexes[x].name + ": " + m);
                    return abort_txn(txn);
                }
            }
            if (!overwrite(txn, position + 2u, body.data(), body.size(), old_body.data())) {
                fail(write_code(), write_failure("the data file"));
                return abort_txn(txn);
            }
            if (new_position != nullptr) *new_position = position;
            return RES_OK;
        }
        if (remove_keys(txn, position, old_keys) != RES_OK) return RES_FAIL;
        std::uint8_t word[2];
        std::uint8_t was[2];  // the length word read_record read
        table_format::set_length_word(word, static_cast<std::int16_t>(-static_cast<int>(old_body.size())));
        table_format::set_length_word(was, static_cast<std::int16_t>(old_body.size()));
        if (!overwrite(txn, position, word, sizeof word, was)) {
            fail(write_code(), write_failure("the data file"));
            return abort_txn(txn);
        }
        const std::int16_t r = append(txn, body, keys, new_position);
        if (r != RES_OK && is_live(txn)) return abort_txn(txn);  // the record would not fit the file
        return r;
    } catch (const std::bad_alloc&) {
        fail(WR_ERR_NO_MEMORY, "out of memory");
        return abort_txn(txn);
    }
}

}  // namespace

std::int16_t wr_update(WriteTxn* txn, std::uint32_t position, const std::vector<std::string_view>& values,
                       std::uint32_t* new_position) {
    return update_values(txn, position, values, new_position);
}

std::int16_t wr_update_values(WriteTxn* txn, std::uint32_t position, const std::vector<WrValue>& values,
                              std::uint32_t* new_position) {
    return update_values(txn, position, values, new_position);
}

namespace {

// Every step of a commit before its commit point: the changes written and durable in the table's
// files, the journal kept. A failure rolls the transaction back and ends it.
std::int16_t prepare(WriteTxn* txn) {
    if (txn->prepared) return RES_OK;
    PageFile* pf = txn->tree->file->page_file;
    if (!write_held(txn)) {
        fail(write_code(), write_failure("the data file"));
        return abort_txn(txn);
    }
    if (bt_flush(txn->tree) != RES_OK) {
        fail(WR_ERR_IO, std::string("cannot write the index file: ") + bt_error_text(bt_status.error, bt_status.location));
        return abort_txn(txn);
    }
    const std::uint64_t index_size = static_cast<std::uint64_t>(txn->edit.pages()) * pf->page_size;
    if (host::file_size(pf->fd) != static_cast<long long>(index_size)) {
        // The pages cut off are in the journal: durable before they go.
        if (std::string m = txn->journal.sync(); !m.empty()) {
            fail(WR_ERR_IO, m);
            return abort_txn(txn);
        }
        txn->index_written = true;
        if (host::truncate_file(pf->fd, index_size) != 0) {
            fail(WR_ERR_IO, std::string("cannot cut the index file: ") + std::strerror(errno));
            return abort_txn(txn);
        }
    }
    // Only a file that changed is synced; a transaction that wrote nothing has only its journal,
    // never synced, to remove.
    if ((txn->data_written && host::fdatasync(txn->table->fd) != 0) || (txn->index_written && host::fdatasync(pf->fd) != 0)) {
        fail(WR_ERR_IO, std::string("cannot make the table's files durable: ") + std::strerror(errno));
        return abort_txn(txn);
    }
    txn->prepared = true;
    return RES_OK;
}

}  // namespace

std::int16_t wr_prepare(WriteTxn* txn) {
    reset();
    if (!usable(txn)) return RES_FAIL;
    try {
        return prepare(txn);
    } catch (const std::bad_alloc&) {
        fail(WR_ERR_NO_MEMORY, "out of memory");
        return abort_txn(txn);
    }
}

std::int16_t wr_commit(WriteTxn* txn) {
    reset();
    if (!usable(txn)) return RES_FAIL;
    try {
        if (prepare(txn) != RES_OK) return RES_FAIL;
        // The commit: the journal goes.
        if (std::string m = txn->journal.remove(); !m.empty()) {
            fail(WR_ERR_IO, m);
            return abort_txn(txn);
        }
    } catch (const std::bad_alloc&) {
        fail(WR_ERR_NO_MEMORY, "out of memory");
        return abort_txn(txn);
    }
    finish(txn);
    return RES_OK;
}

std::int16_t wr_rollback(WriteTxn* txn) {
    reset();
    if (!usable(txn)) return RES_FAIL;
    std::string problem;
    try {
        problem = undo(txn);
    } catch (const std::bad_alloc&) {
        // What was not put back is in the journal, which stays for wr_settle.
        finish(txn);
        return fail(WR_ERR_NO_MEMORY, "out of memory");
    }
    finish(txn);
    if (!problem.empty()) return fail(WR_ERR_IO, problem);
    return RES_OK;
}

std::int16_t wr_settle(const char* name) {
    reset();
    try {
        schema::TablePaths paths;
        if (name == nullptr || !schema::table_paths(name, paths).empty()) return RES_OK;  // nothing to settle
        const std::size_t slash = paths.data_path.find_last_of('/');
        const std::string dir = slash == std::string::npos ? std::string() : paths.data_path.substr(0, slash + 1);
        const std::string base = slash == std::string::npos ? paths.data_path : paths.data_path.substr(slash + 1);
        const std::string journal = dir + "." + base + ".journal";
        if (!host::path_exists(journal)) return RES_OK;
        const std::string index_base = paths.index_path.substr(paths.index_path.find_last_of('/') + 1);
        const std::vector<std::string> data_names = host::case_matches(dir, base);
        const std::vector<std::string> index_names = host::case_matches(dir, index_base);
        if (data_names.empty() || index_names.empty()) {
            return fail(WR_ERR_DAMAGED, journal + ": a write of the table ended in the middle, and the table's " +
                                            (data_names.empty() ? "data" : "index") + " file is not there to roll it back");
        }
        // A journal is hot only when no writer holds the data file. Under a shared lock, taken as a
        // reader takes it (waiting for a writer that runs), a journal still there is hot: then the
        // lock becomes exclusive, waiting for the readers that hold the table, and it is rolled back.
        const int fd = host::open_shared_read(dir + data_names.front(), dir);
        if (fd < 0) return fail(WR_ERR_IO, dir + data_names.front() + ": cannot open: " + std::strerror(errno));
        std::string m;
        if (host::path_exists(journal)) {
            plat_lock(fd, PlatLock::exclusive, true);
            m = writer::roll_back_journal(journal, dir + data_names.front(), dir + index_names.front());
        }
        plat_close(static_cast<std::int16_t>(fd));
        if (!m.empty()) return fail(WR_ERR_IO, m);
        return RES_OK;
    } catch (const std::bad_alloc&) {
        return fail(WR_ERR_NO_MEMORY, "out of memory");
    }
}

// ---- Savepoints ---------------------------------------------------------------------------------

namespace {

// Releases the savepoints from number `from` on (oldest first): what each kept of the state
// before it goes to the one below, where that one has nothing of it yet.
void release_from(WriteTxn* t, std::size_t from) {
    auto& sps = t->savepoints;
    if (from >= sps.size()) return;
    if (from > 0) {
        WriteSavepoint& below = sps[from - 1];
        for (std::size_t k = from; k < sps.size(); ++k) {
            for (auto& [page, bytes] : sps[k].pages_saved) {
                if (page < below.pages) below.pages_saved.emplace(page, std::move(bytes));
            }
            for (auto& [offset, bytes] : sps[k].data_saved) {
                if (offset < below.data_size) below.data_saved.emplace(offset, std::move(bytes));
            }
        }
    }
    sps.erase(sps.begin() + static_cast<std::ptrdiff_t>(from), sps.end());
}

std::size_t first_at_or_above(const WriteTxn* t, int level) {
    std::size_t i = 0;
    while (i < t->savepoints.size() && t->savepoints[i].level < level) ++i;
    return i;
}

}  // namespace

std::int16_t wr_savepoint(WriteTxn* txn, int level) {
    reset();
    if (!usable(txn)) return RES_FAIL;
    try {
        release_from(txn, first_at_or_above(txn, level));
        WriteSavepoint s;
        s.level = level;
        s.data_size = txn->data_size;
        s.pages = txn->tree != nullptr ? txn->edit.pages() : 0;
        if (txn->tree != nullptr) std::memcpy(s.header, txn->tree->file->header, sizeof s.header);
        txn->savepoints.push_back(std::move(s));
        return RES_OK;
    } catch (const std::bad_alloc&) {
        return fail(WR_ERR_NO_MEMORY, "out of memory");
    }
}

std::int16_t wr_release(WriteTxn* txn, int level) {
    reset();
    if (!usable(txn)) return RES_FAIL;
    try {
        release_from(txn, first_at_or_above(txn, level));
        return RES_OK;
    } catch (const std::bad_alloc&) {
        fail(WR_ERR_NO_MEMORY, "out of memory");
        return abort_txn(txn);
    }
}

std::int16_t wr_rollback_to(WriteTxn* txn, int level) {
    reset();
    if (!usable(txn)) return RES_FAIL;
    const std::size_t at = first_at_or_above(txn, level);
    if (at >= txn->savepoints.size()) {
        return fail(WR_ERR_NOT_OPEN, "no savepoint of level " + std::to_string(level) + " or above is open");
    }
    try {
        // The bytes put back below go to the file itself: the held ones go there first.
        if (!write_held(txn)) {
            fail(write_code(), write_failure("the data file"));
            return abort_txn(txn);
        }
        WriteSavepoint& s = txn->savepoints[at];
        // The bytes as of the savepoint: where several savepoints kept a page, the oldest's.
        std::map<std::uint32_t, const std::vector<std::uint8_t>*> pages;
        std::map<std::uint32_t, const std::vector<std::uint8_t>*> data;
        for (std::size_t k = txn->savepoints.size(); k-- > at;) {
            for (const auto& [page, bytes] : txn->savepoints[k].pages_saved) {
                if (page < s.pages) pages[page] = &bytes;
            }
            for (const auto& [offset, bytes] : txn->savepoints[k].data_saved) {
                if (offset < s.data_size) data[offset] = &bytes;
            }
        }
        if (txn->tree != nullptr) {
            TreeFile* file = txn->tree->file;
            PageFile* pf = file->page_file;
            // The pages the tree took since are dropped from the pool unwritten.
            for (std::uint32_t page = s.pages; page < txn->edit.most_pages(); ++page) {
                std::uint8_t* bytes = pool_new(pf, page);
                if (bytes == nullptr) {
                    fail(WR_ERR_IO, "cannot let go of index page " + std::to_string(page));
                    return abort_txn(txn);
                }
                pool_release(pf, bytes);
            }
            for (const auto& [page, bytes] : pages) {
                std::uint8_t* into = pool_new(pf, page);
                if (into == nullptr) {
                    fail(WR_ERR_IO, "cannot put back index page " + std::to_string(page));
                    return abort_txn(txn);
                }
                std::memcpy(into, bytes->data(), bytes->size());
                if (pool_put(pf, into, 0) != RES_OK) {
                    fail(WR_ERR_IO, "cannot put back index page " + std::to_string(page));
                    return abort_txn(txn);
                }
            }
            std::memcpy(file->header, s.header, sizeof s.header);
            txn->edit.restore_pages(s.pages);
        }
        for (const auto& [offset, bytes] : data) {
            if (!write_at(txn->table->fd, offset, bytes->data(), bytes->size())) {
                fail(write_code(), write_failure("the data file"));
                return abort_txn(txn);
            }
        }
        if (txn->data_size > s.data_size) {
            if (host::truncate_file(txn->table->fd, s.data_size) != 0) {
                fail(WR_ERR_IO, std::string("cannot cut the data file back: ") + std::strerror(errno));
                return abort_txn(txn);
            }
            txn->data_written = true;
        }
        txn->data_size = s.data_size;
        s.level = level;
        // What it kept still holds the bytes as of then; the later savepoints are gone.
        txn->savepoints.erase(txn->savepoints.begin() + static_cast<std::ptrdiff_t>(at + 1), txn->savepoints.end());
        return RES_OK;
    } catch (const std::bad_alloc&) {
        fail(WR_ERR_NO_MEMORY, "out of memory");
        return abort_txn(txn);
    }
}
