// Tables opened through the table layer for the SQLite module: one open per table and process,
// shared by reference, by the table's host directory; the walks in stored order and along a tree
// index from a search key, both the table layer's (table/walk.h), with their messages; the count
// check of full walks.
#include "sqlite/source.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "host/files.h"
#include "index/btree.h"
#include "platform/platform.h"
#include "schema/field_text.h"
#include "schema/table_files.h"
#include "schema/table_paths.h"
#include "table/errors.h"
#include "table/format.h"
#include "table/table.h"
#include "table/walk.h"

namespace dosdb_sqlite {

namespace {
void register_fork_handlers();
std::recursive_mutex* the_library_lock = nullptr;
class IdleTables;
IdleTables* idle_tables = nullptr;  // once made
}  // namespace

// The lock and the registries below live to the very end of the program (they are never
// destroyed), so that the idle tables can still be closed while static objects go. A forked child
// gets a lock of its own (see the fork handlers below).
std::recursive_mutex& library_lock() {
    static const bool made = [] {
        the_library_lock = new std::recursive_mutex;
        register_fork_handlers();
        return true;
    }();
    (void)made;
    return *the_library_lock;
}

namespace {

std::string engine_words() {
    char buffer[256];
    return std::string(tbl_error_text(TBL_ERR_ENGINE)) + ": " + bt_status_text(buffer, sizeof buffer);
}

std::string data_words() { return tbl_error_text(TBL_ERR_DATA_IO); }

// Why tbl_open_host failed with `code`: with the engine's or the host's reason where there is one.
std::string open_failure_words(std::int16_t code) {
    if (code == TBL_ERR_ENGINE) return engine_words();
    if (code == TBL_ERR_DATA_OPEN && plat_open_failure() != PlatOpenFailure::none) {
        return std::string(tbl_error_text(code)) + ": " + plat_open_failure_text(plat_open_failure());
    }
    return tbl_error_text(code);
}

// Whether the table layer still has `t` open (a program may have shut the layer down).
bool still_open(const Table* t) { return tbl_is_open(t); }

// What a wait for a build of a table, or for a write to it, says on standard error, once.
void say_wait(const char* table) {
    plat_diag_printf(plat_wait_is_for_write() ? "dosdb: waiting for a write to %s to finish\n"
                                              : "dosdb: waiting for a build of %s to finish\n",
                     table);
}

}  // namespace

// ---- Open tables ----------------------------------------------------------------------------------

class OpenTable {
public:
    OpenTable(std::string label, std::string dir, std::string data_path, std::string index_path)
        : label_(std::move(label)), dir_(std::move(dir)), data_path_(std::move(data_path)),
          index_path_(std::move(index_path)) {}
    ~OpenTable() {
        std::lock_guard<std::recursive_mutex> hold(library_lock());
        // Not when the layer was shut down meanwhile (and maybe opened another table there).
        if (table_ != nullptr && still_open(table_) && std::string(table_->path) == path_) tbl_close(table_);
    }
    OpenTable(const OpenTable&) = delete;
    OpenTable& operator=(const OpenTable&) = delete;

    std::string open(const std::string& base) {
        // The module reads: its files are opened for reading, so that closing the table writes
        // nothing into them and leaves their times as they were. A table written through a
        // writable declaration is opened for writing in place at its first write.
        plat_open_reading_only(true);
        // A wait for a build of the table says so once on standard error, as the reports do, and
        // SIGINT (the shell's Ctrl-C) ends it with the statement's error.
        plat_set_wait_notice(say_wait);
        plat_set_wait_interruptible(true);
        table_ = tbl_open_host(dir_.c_str(), base.c_str());
        const std::int16_t code = tbl_error;
        plat_set_wait_interruptible(false);
        plat_set_wait_notice(nullptr);
        plat_open_reading_only(false);
        if (table_ == nullptr) {
            std::string words = "cannot open table " + label_ + ": " + open_failure_words(code);
            // A write that a crash ended in the middle: the tools settle it (roll it back).
            if (code == TBL_ERR_JOURNAL) words += " (run tbltool check " + label_ + ")";
            return words;
        }
        path_ = table_->path;
        generation_ = generation_of(data_path_, index_path_);
        if (table_->index_path == nullptr && code != TBL_ERR_NONE) {
            catalog_problem_ = table_->catalog_problem != nullptr ? table_->catalog_problem : tbl_error_text(code);
        }
        return "";
    }

    Table* table() const { return table_; }
    void refresh_generation() { generation_ = generation_of(data_path_, index_path_); }
    const std::string& label() const { return label_; }
    const std::string& catalog_problem() const { return catalog_problem_; }
    const std::string& data_path() const { return data_path_; }
    const TableGeneration& generation() const { return generation_; }

private:
    static TableGeneration generation_of(const std::string& data, const std::string& index) {
        TableGeneration g;
        auto note = [](const std::string& path, std::uint64_t& device, std::uint64_t& inode, long long& size,
                       long long& time) {
            host::FileId id;
            if (!host::file_id_of(path, id)) return;
            device = static_cast<std::uint64_t>(id.dev);
            inode = static_cast<std::uint64_t>(id.ino);
            size = host::file_size(path);
            std::error_code ignored;
            time = static_cast<long long>(std::filesystem::last_write_time(path, ignored).time_since_epoch().count());
        };
        note(data, g.data_device, g.data_inode, g.data_size, g.data_time);
        note(index, g.index_device, g.index_inode, g.index_size, g.index_time);
        return g;
    }

    std::string label_;
    std::string dir_;
    std::string data_path_;
    std::string index_path_;
    TableGeneration generation_;
    std::string catalog_problem_;
    Table* table_ = nullptr;
    std::string path_;  // the table layer's path of it
};

namespace {

std::map<std::string, std::weak_ptr<OpenTable>>& open_registry() {
    static auto* r = new std::map<std::string, std::weak_ptr<OpenTable>>;
    return *r;
}

// Tables whose last handle went, kept open for a moment so that a burst of statements opens
// each once (its files' pages stay mapped), then closed by a thread of their own, which lets a
// build that waits for the readers go on. Made after the first table was opened, so that at the
// program's end it stops before the table layer shuts down.
class IdleTables {
public:
    static constexpr auto kLinger = std::chrono::milliseconds(500);

    static IdleTables& get() {
        static IdleTables idle;
        return idle;
    }
    IdleTables() { idle_tables = this; }
    ~IdleTables() {
        {
            std::lock_guard<std::mutex> hold(*mutex_);
            stop_ = true;
        }
        wake_->notify_all();
        // A process forked from the one that started the thread has no such thread.
        if (thread_ != nullptr && thread_pid_ == host::process_id()) {
            thread_->join();
            delete thread_;
        }
        std::lock_guard<std::recursive_mutex> library(library_lock());
        tables_.clear();
        idle_tables = nullptr;
    }
    // Called with the library's lock held.
    void keep(std::shared_ptr<OpenTable> t) {
        std::lock_guard<std::mutex> hold(*mutex_);
        tables_.push_back({std::move(t), std::chrono::steady_clock::now() + kLinger});
        if (thread_ == nullptr || thread_pid_ != host::process_id()) {
            // (The thread object of the parent of a forked process is left alone: it has no thread here.)
            thread_ = new std::thread([this] { run(); });
            thread_pid_ = host::process_id();
        }
        wake_->notify_all();
    }
    // Closes every idle table now.
    void release() {
        std::lock_guard<std::recursive_mutex> library(library_lock());
        std::lock_guard<std::mutex> hold(*mutex_);
        tables_.clear();
    }
    // Around fork(): the parent holds both locks while it forks, so no lock is half-taken in the
    // child and the closing thread is waiting, not working. The child, which has no closing
    // thread, starts over with fresh locks (the parent's copies are left as they are); its idle
    // tables close once a new thread is started by its next statement, or at its end.
    void before_fork() { mutex_->lock(); }
    void after_fork_in_parent() { mutex_->unlock(); }
    void after_fork_in_child() {
        mutex_ = new std::mutex;
        wake_ = new std::condition_variable;
        thread_ = nullptr;
    }
    // Takes a table back from the idle ones (called with the library's lock held).
    void take(const std::shared_ptr<OpenTable>& t) {
        std::lock_guard<std::mutex> hold(*mutex_);
        for (auto it = tables_.begin(); it != tables_.end(); ++it) {
            if (it->table == t) {
                tables_.erase(it);
                return;
            }
        }
    }

private:
    struct Idle {
        std::shared_ptr<OpenTable> table;
        std::chrono::steady_clock::time_point until;
    };
    void run() {
        std::unique_lock<std::mutex> hold(*mutex_);
        while (!stop_) {
            if (tables_.empty()) {
                wake_->wait(hold);
                continue;
            }
            const auto until = tables_.front().until;
            if (std::chrono::steady_clock::now() < until) {
                wake_->wait_until(hold, until);
                continue;
            }
            // The library's lock comes first, as everywhere: let go of ours to take it.
            hold.unlock();
            {
                std::lock_guard<std::recursive_mutex> library(library_lock());
                std::lock_guard<std::mutex> again(*mutex_);
                const auto now = std::chrono::steady_clock::now();
                while (!tables_.empty() && tables_.front().until <= now) tables_.pop_front();
            }
            hold.lock();
        }
    }

    // Reached through pointers so that a forked child can be given fresh ones: the parent's closing
    // thread does not exist in the child, and a lock or wait state it left there would never end.
    std::mutex* mutex_ = new std::mutex;
    std::condition_variable* wake_ = new std::condition_variable;
    std::deque<Idle> tables_;
    std::thread* thread_ = nullptr;
    long thread_pid_ = 0;  // the process that started it
    bool stop_ = false;
};

void register_fork_handlers() {
    pthread_atfork(
        [] {
            the_library_lock->lock();
            if (idle_tables != nullptr) idle_tables->before_fork();
        },
        [] {
            if (idle_tables != nullptr) idle_tables->after_fork_in_parent();
            the_library_lock->unlock();
        },
        [] {
            if (idle_tables != nullptr) idle_tables->after_fork_in_child();
            // Held by the forking thread of the parent: a recursive lock cannot be let go of by
            // the child's thread, so the child takes a lock of its own.
            the_library_lock = new std::recursive_mutex;
        });
}

std::string upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

}  // namespace

namespace {

// The table's directory and name as the registry knows an open table: the directory made
// absolute (against the current directory, as it is now) and the base name upper-cased. Taken
// from the name alone, so that a table open already is found without looking into its directory.
// False when the name is not one of a table (find_table_files then says why).
bool registry_key(const std::string& path, std::string& key) {
    schema::TablePaths paths;
    if (!schema::table_paths(path, paths).empty()) return false;
    const std::size_t slash = path.rfind('/');
    std::string directory = slash == std::string::npos ? "" : path.substr(0, slash);
    if (slash != std::string::npos && directory.empty()) directory = "/";
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string base = last.substr(0, last.find('.'));
    // An absolute directory is made normal once; a relative one each time, as the current
    // directory may have changed.
    static auto* normal = new std::map<std::string, std::string>;
    std::string dir;
    if (!directory.empty() && directory.front() == '/') {
        auto it = normal->find(directory);
        if (it == normal->end()) {
            if (normal->size() > 256) normal->clear();
            it = normal->emplace(directory, host::absolute_path(directory)).first;
        }
        dir = it->second;
    } else {
        dir = host::absolute_path(directory.empty() ? "." : directory);
    }
    if (dir.empty()) return false;
    key = dir + "/" + upper(base);
    return true;
}

}  // namespace

std::shared_ptr<TableHandle> TableHandle::open(const std::string& path, std::string& error) {
    std::lock_guard<std::recursive_mutex> hold(library_lock());
    // A table this process holds open already is the one its name finds: while it is open, under
    // the readers' lock, no build can replace its files. So its directory is not looked into again
    // (a statement's every cursor opens its table).
    if (std::string key; registry_key(path, key)) {
        const auto found = open_registry().find(key);
        if (found != open_registry().end()) {
            if (std::shared_ptr<OpenTable> t = found->second.lock(); t && still_open(t->table())) {
                IdleTables::get().take(t);
                return std::shared_ptr<TableHandle>(new TableHandle(std::move(t)));
            }
        }
    }
    schema::TableFiles files;
    if (std::string m = schema::find_table_files(path, files); !m.empty()) {
        error = "cannot open table " + path + ": " + m;
        return nullptr;
    }
    const std::string dir = host::absolute_path(files.directory.empty() ? "." : files.directory);
    if (dir.empty()) {
        error = "cannot open table " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    const std::string key = dir + "/" + upper(files.base);
    std::shared_ptr<OpenTable> t = open_registry()[key].lock();
    if (t) {
        IdleTables::get().take(t);
        if (!still_open(t->table())) t.reset();
    }
    if (!t) {
        t = std::make_shared<OpenTable>(path, dir, files.data_path, files.index_path);
        if (std::string m = t->open(files.base); !m.empty()) {
            error = m;
            open_registry().erase(key);
            return nullptr;
        }
        open_registry()[key] = t;
    }
    return std::shared_ptr<TableHandle>(new TableHandle(std::move(t)));
}

void release_idle_tables() { IdleTables::get().release(); }

TableHandle::~TableHandle() {
    std::lock_guard<std::recursive_mutex> hold(library_lock());
    if (table_.use_count() == 1 && still_open(table_->table())) IdleTables::get().keep(table_);
    table_.reset();
    for (auto it = open_registry().begin(); it != open_registry().end();) {
        it = it->second.expired() ? open_registry().erase(it) : std::next(it);
    }
}

Table* TableHandle::table() const { return table_->table(); }
const std::string& TableHandle::label() const { return table_->label(); }

const std::string& TableHandle::catalog_problem() const { return table_->catalog_problem(); }
const std::string& TableHandle::data_path() const { return table_->data_path(); }
const TableGeneration& TableHandle::generation() const { return table_->generation(); }
void TableHandle::refresh_generation() { table_->refresh_generation(); }


namespace {

// The table's tree indexes in the order of tbl_index_names (the catalogue's reversed), each
// with its descriptor; an index whose name another one before it takes (in any letter case) is
// left out, as tbl_find_index would not find it.
std::vector<std::pair<std::string, IndexDesc*>> tree_indexes(Table* t) {
    std::vector<std::pair<std::string, IndexDesc*>> out;
    char** names = tbl_index_names(t);
    for (char** n = names; n != nullptr && *n != nullptr; ++n) {
        IndexDesc* x = tbl_find_index(t, *n);
        if (x == nullptr || x->tag == 0 || x->tree == nullptr || std::string(x->name) != *n) continue;
        out.emplace_back(*n, x);
    }
    return out;
}

}  // namespace

TableShape table_shape(const std::shared_ptr<TableHandle>& handle) {
    std::lock_guard<std::recursive_mutex> hold(library_lock());
    TableShape s;
    Table* t = handle->table();
    for (int i = 0; i < t->field_count; ++i) s.fields.emplace_back(t->field_names[i]);
    std::vector<IndexInfo> reversed;  // the list holds the catalogue's order reversed
    for (const auto& [name, x] : tree_indexes(t)) {
        IndexInfo info;
        info.name = name;
        info.tag = x->tag;
        for (int k = 0; k < x->key_count; ++k) info.key_fields.push_back(x->key_fields[k]);
        reversed.push_back(std::move(info));
    }
    s.indexes.assign(reversed.rbegin(), reversed.rend());
    s.catalog_problem = handle->catalog_problem();
    const long long data_size = host::file_size(handle->data_path());
    s.data_size = data_size < 0 ? 0 : static_cast<std::uint64_t>(data_size);
    // The rows from the size of the data file and the mean size of its first records.
    StoredWalk walk(handle);
    RecordRef r;
    std::string ignored;
    std::uint64_t seen = 0;
    std::uint64_t bytes = 0;
    while (seen < 200 && walk.next(r, ignored) == Step::record) {
        ++seen;
        bytes += table_format::record_bytes(r.length);
    }
    const std::uint64_t body = s.data_size > t->first_pos ? s.data_size - t->first_pos : 0;
    s.estimated_rows = seen == 0 ? 0 : static_cast<double>(body) / (static_cast<double>(bytes) / seen);
    return s;
}

std::string fields_as_stored(const std::shared_ptr<TableHandle>& handle, const std::vector<int>& fields,
                             std::vector<bool>& out) {
    std::lock_guard<std::recursive_mutex> hold(library_lock());
    out.assign(fields.size(), true);
    StoredWalk walk(handle);
    RecordBody body(handle);
    RecordRef r;
    std::string error;
    std::size_t left = fields.size();  // fields not yet found with a value that is not UTF-8
    for (;;) {
        const Step s = walk.next_in_chunk(r) ? Step::record : walk.next(r, error);
        if (s == Step::end) return "";
        if (s == Step::failed) return error;
        body.take(walk.body(), r.length, walk.readable());
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!out[i]) continue;
            const char* value = body.field(fields[i]);
            if (value != nullptr && !schema::valid_utf8(value)) {
                out[i] = false;
                if (--left == 0) return "";
            }
        }
    }
}

IndexDesc* TableHandle::index(const std::string& name) const {
    for (const auto& [n, x] : tree_indexes(table())) {
        if (n == name) return x;
    }
    return nullptr;
}

// ---- Records --------------------------------------------------------------------------------------

RecordBody::RecordBody(std::shared_ptr<TableHandle> t) : table_(std::move(t)) {
    std::lock_guard<std::recursive_mutex> hold(library_lock());
    ends_.resize(static_cast<std::size_t>(table_->table()->field_count) + 1);
}

bool RecordBody::fetch(IndexWalk& walk, std::string& error) {
    Table* t = table_->table();
    const std::int16_t length = walk.range_.length;
    data_ = nullptr;
    length_ = 0;
    found_ = 0;
    // Room for the body and the NUL behind it, as far as a fetch's size reaches.
    const std::int16_t size = length < 32767 ? static_cast<std::int16_t>(length + 1) : std::int16_t{32767};
    if (body_.size() < static_cast<std::size_t>(size) + 2) body_.resize(static_cast<std::size_t>(size) + 2);
    fetched_.resize(static_cast<std::size_t>(t->field_count) + 1);
    if (tbl_range_fetch(&walk.range_, fetched_.data(), body_.data(), size) != RES_OK) {
        const std::string problem = tbl_fetch_problem();
        // (The words of a refused record name the index.)
        error = "table " + table_->label() + ": " +
                (!problem.empty() ? problem
                                  : "index " + walk.name_ + ": the record at offset " +
                                        std::to_string(walk.range_.position) +
                                        " of the data file cannot be read: " + tbl_error_text(tbl_error));
        return false;
    }
    from_fetch_ = true;
    return true;
}

void RecordBody::take(const char* bytes, std::int16_t length, std::size_t readable) {
    length_ = length > 0 ? length : 0;
    data_ = bytes;
    readable_ = readable > static_cast<std::size_t>(length_) ? readable : static_cast<std::size_t>(length_);
    if (length_ > 0 && bytes[length_ - 1] != '\0') {
        // The last field has no NUL of its own: it gets ours, behind a copy.
        const auto n = static_cast<std::size_t>(length_);
        if (body_.size() < n + 1) body_.resize(n + 1);
        std::memcpy(body_.data(), bytes, n);
        body_[n] = '\0';
        data_ = body_.data();
        readable_ = n;
    }
    base_ = -64;
    bits_ = 0;
    found_ = 0;
    from_fetch_ = false;
}

namespace {

// The NULs of the bytes at `data + base`, up to 16 of them and none at or past `length`, as bits.
inline std::uint64_t nul_bits16(const char* data, std::int32_t length, std::int32_t base) {
    const std::int32_t n = length - base < 16 ? length - base : 16;
#if defined(__SSE2__)
    if (length >= 16) {
        // A run shorter than 16 at the end is read as the body's last 16 bytes, the bits shifted down.
        const std::int32_t at = n == 16 ? base : length - 16;
        const __m128i run = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
        const auto bits = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(run, _mm_setzero_si128())));
        return bits >> (16 - n);
    }
#endif
    std::uint64_t bits = 0;
    for (std::int32_t i = 0; i < n; ++i) {
        if (data[base + i] == 0) bits |= std::uint64_t{1} << i;
    }
    return bits;
}

// nul_bits64() near the end of what may be read: 16 bytes at a time. Kept out of line, so that
// the common case in the search's loop is short.
[[gnu::noinline]] std::uint64_t nul_bits64_near_end(const char* data, std::int32_t length, std::int32_t base) {
    std::uint64_t bits = 0;
    for (std::int32_t at = 0; at < 64 && at < length - base; at += 16) bits |= nul_bits16(data, length, base + at) << at;
    return bits;
}

// The NULs of the bytes at `data + base`, up to 64 of them and none at or past `length`, as bits;
// `readable` bytes from `data` on may be read (at least `length`).
inline std::uint64_t nul_bits64(const char* data, std::int32_t length, std::size_t readable, std::int32_t base) {
#if defined(__SSE2__)
    const std::int32_t n = length - base;
    std::uint64_t bits = 0;
    if (static_cast<std::size_t>(base) + 64 <= readable) {
        // 64 bytes at once; those past the body are read, but their NULs left out.
        const __m128i zero = _mm_setzero_si128();
        auto run = [&](int at) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + base + at));
            return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero))));
        };
        bits = run(0) | run(16) << 16 | run(32) << 32 | run(48) << 48;
        return n < 64 ? bits & ((std::uint64_t{1} << n) - 1) : bits;
    }
#else
    (void)readable;
#endif
    return nul_bits64_near_end(data, length, base);
}

}  // namespace

void RecordBody::split_to(std::size_t wanted) {
    if (ends_.size() <= wanted) ends_.resize(wanted + 1);  // a record of more fields than the table's
    // In locals, since the stores into ends_ might otherwise be taken to change the members.
    std::int32_t base = base_;
    std::uint64_t bits = bits_;
    std::size_t found = found_;
    std::int32_t* ends = ends_.data();
    const char* data = data_;
    const std::int32_t length = length_;
    for (;;) {
        while (bits != 0) {
            ends[found++] = base + __builtin_ctzll(bits);
            bits &= bits - 1;
            if (found > wanted) {
                base_ = base;
                bits_ = bits;
                found_ = found;
                return;
            }
        }
        if (base + 64 >= length) break;
        base += 64;
        bits = nul_bits64(data, length, readable_, base);
    }
    // Every NUL is taken: a last field without one runs to the end of the body (the NUL behind it
    // is ours, see take()).
    const std::int32_t start = found == 0 ? 0 : ends[found - 1] + 1;
    if (start < length) ends[found++] = length;
    base_ = base;
    bits_ = 0;
    found_ = found;
}

const char* RecordBody::fetched_field(std::size_t wanted, std::size_t& size) const {
    // A field ends where the next one begins, past its NUL; the last one at its NUL.
    const char* f = wanted + 1 < fetched_.size() ? fetched_[wanted] : nullptr;
    const char* next = f != nullptr ? fetched_[wanted + 1] : nullptr;
    size = f == nullptr ? 0 : next != nullptr ? static_cast<std::size_t>(next - f - 1) : std::strlen(f);
    return f;
}

// ---- Stored order ---------------------------------------------------------------------------------

namespace {

constexpr std::uint32_t kChunk = 65536;

}  // namespace

StoredWalk::StoredWalk(std::shared_ptr<TableHandle> t) : table_(std::move(t)), chunk_(kChunk) {
    tbl_stored_start(&walk_, table_->table()->first_pos, chunk_.data(), kChunk);
}

Step StoredWalk::next(RecordRef& out, std::string& error) {
    TblStoredRecord r;
    std::int16_t s = RES_OK;
    while (unended_ == 0 && (s = tbl_stored_next(table_->table(), &walk_, &r)) == RES_OK) {
        if (r.length <= 0) continue;  // no record, or a deleted one
        if (r.body[r.length - 1] != '\0') {
            unended_ = r.position;
            break;
        }
        out.position = r.position;
        out.length = r.length;
        body_ = r.body;
        return Step::record;
    }
    if (unended_ != 0) {
        error = "table " + table_->label() + ": stopped at offset " + std::to_string(unended_) +
                " of the data file: the record there does not end in a NUL (its length word or its body is "
                "damaged): " +
                data_words();
        return Step::failed;
    }
    if (s == RES_END) return Step::end;
    const std::string at = "table " + table_->label() + ": stopped at offset " + std::to_string(walk_.damage_at) +
                           " of the data file: ";
    switch (tbl_error == TBL_ERR_DATA_IO ? walk_.damage : TBL_CHAIN_SOUND) {
    case TBL_CHAIN_WORD_CUT:
        error = at + "its length word is cut short by the end of the file: " + data_words();
        break;
    case TBL_CHAIN_BODY_CUT:
        error = at + "the record there runs past the end of the file (its length word says " +
                std::to_string(walk_.damage_length) + " bytes): " + data_words();
        break;
    case TBL_CHAIN_TOO_FAR: error = at + "the record runs past the largest record position: " + data_words(); break;
    case TBL_CHAIN_READ_FAILED: error = at + "it cannot be read: " + data_words(); break;
    default: error = "table " + table_->label() + ": " + tbl_error_text(tbl_error); break;
    }
    return Step::failed;
}

// ---- Index walks ----------------------------------------------------------------------------------

IndexWalk::IndexWalk(std::shared_ptr<TableHandle> t, IndexDesc* index, std::vector<std::uint8_t> lower,
                     std::vector<std::uint8_t> upper, bool full)
    : table_(std::move(t)), index_(index), name_(index->name), full_(full) {
    if (lower.size() > 32000 || upper.size() > 32000 ||
        tbl_range_start(&range_, table_->table(), index_, lower.data(), static_cast<std::int16_t>(lower.size()),
                        upper.data(), static_cast<std::int16_t>(upper.size())) != RES_OK) {
        start_error_ = tbl_error_text(lower.size() > 32000 || upper.size() > 32000 ? TBL_ERR_NO_MEMORY : tbl_error);
    }
}

IndexWalk::~IndexWalk() {
    std::lock_guard<std::recursive_mutex> hold(library_lock());
    tbl_range_end(&range_);
}

Step IndexWalk::fail(std::string message, std::string& error) {
    done_ = true;
    error = "table " + table_->label() + ": index " + name_ + ": " + message;
    return Step::failed;
}

std::string IndexWalk::failure_words() {
    const std::string at = std::to_string(range_.position);
    if (tbl_error != TBL_ERR_ENGINE && tbl_error != TBL_ERR_DATA_IO) return tbl_error_text(tbl_error);
    switch (range_.problem) {
    case TBL_RANGE_SEARCH_FAILED: return "the search failed: " + engine_words();
    case TBL_RANGE_RESUME_FAILED: return "the search for the walk's place failed: " + engine_words();
    case TBL_RANGE_STEP_FAILED: return "the walk stopped: " + engine_words();
    case TBL_RANGE_KEY_FAILED: return "the key at the cursor cannot be read: " + engine_words();
    case TBL_RANGE_PAST_END: return "a key names offset " + at + ", past the end of the data file: " + data_words();
    case TBL_RANGE_IN_HEADER:
        return "a key names offset " + at + ", inside the data file's header: " + data_words();
    case TBL_RANGE_DELETED: return "a key names the deleted record at offset " + at + ": " + data_words();
    case TBL_RANGE_NO_RECORD: return "a key names offset " + at + ", which holds no record: " + data_words();
    default: return tbl_error_text(tbl_error);
    }
}

Step IndexWalk::next(RecordRef& out, std::string& error) {
    if (done_) return Step::end;
    if (!start_error_.empty()) return fail("the walk cannot start: " + start_error_, error);
    const std::int16_t r = tbl_range_next(&range_);
    if (r == RES_END) return finish(error);
    if (r != RES_OK) return fail(failure_words(), error);
    ++delivered_;
    out.position = range_.position;
    out.length = range_.length;
    return Step::record;
}

Step IndexWalk::finish(std::string& error) {
    done_ = true;
    if (!full_) return Step::end;
    // A whole walk gives every live record once: a leaf chain that skips leaves, or a search sent
    // too far by a damaged separator, shows in the count.
    std::int32_t live = 0;
    if (tbl_live_records(table_->table(), &live) != RES_OK) {
        return fail(std::string("the live records of the data file cannot be counted: ") + tbl_error_text(tbl_error),
                    error);
    }
    if (static_cast<std::uint64_t>(live) != delivered_) {
        return fail("the walk gave " + std::to_string(delivered_) + " records, the data file holds " +
                        std::to_string(live) + " live records: the index file is damaged (tbltool check " +
                        table_->label() + " says more)",
                    error);
    }
    return Step::end;
}

}  // namespace dosdb_sqlite
