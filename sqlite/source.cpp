// Tables opened through the table layer for the SQLite module: one open per table and process,
// shared by reference, by the table's host directory; the stored-order
// walk over the data file's length words; the walk along a tree index from a search key, which
// finds its place again after another walk moved the index's cursor; the count check of full
// walks.
#include "sqlite/source.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

#include "common/bytes.h"
#include "host/files.h"
#include "index/btree.h"
#include "platform/platform.h"
#include "schema/table_files.h"
#include "schema/table_paths.h"
#include "table/errors.h"
#include "table/table.h"
#include "table/table_steps.h"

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
bool still_open(const Table* t) {
    for (const Table* o = open_tables; o != nullptr; o = o->next) {
        if (o == t) return true;
    }
    return false;
}

}  // namespace

// ---- Open tables ----------------------------------------------------------------------------------

class OpenTable {
public:
    OpenTable(std::string label, std::string dir, std::string data_path)
        : label_(std::move(label)), dir_(std::move(dir)), data_path_(std::move(data_path)) {}
    ~OpenTable() {
        std::lock_guard<std::recursive_mutex> hold(library_lock());
        // Not when the layer was shut down meanwhile (and maybe opened another table there).
        if (table_ != nullptr && still_open(table_) && std::string(table_->path) == path_) tbl_close(table_);
    }
    OpenTable(const OpenTable&) = delete;
    OpenTable& operator=(const OpenTable&) = delete;

    std::string open(const std::string& base) {
        // The module only reads: its files are opened for reading, so that closing the table
        // writes nothing into them and leaves their times as they were.
        plat_open_reading_only(true);
        table_ = tbl_open_host(dir_.c_str(), base.c_str());
        const std::int16_t code = tbl_error;
        plat_open_reading_only(false);
        if (table_ == nullptr) return "cannot open table " + label_ + ": " + open_failure_words(code);
        path_ = table_->path;
        if (table_->index_path == nullptr && code != TBL_ERR_NONE) {
            catalog_problem_ = table_->catalog_problem != nullptr ? table_->catalog_problem : tbl_error_text(code);
        }
        return "";
    }

    Table* table() const { return table_; }
    const std::string& label() const { return label_; }
    const std::string& catalog_problem() const { return catalog_problem_; }
    const std::string& data_path() const { return data_path_; }

private:
    std::string label_;
    std::string dir_;
    std::string data_path_;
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

std::shared_ptr<TableHandle> TableHandle::open(const std::string& path, std::string& error) {
    std::lock_guard<std::recursive_mutex> hold(library_lock());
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
        t = std::make_shared<OpenTable>(path, dir, files.data_path);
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

TableShape table_shape(const std::shared_ptr<TableHandle>& handle) {
    std::lock_guard<std::recursive_mutex> hold(library_lock());
    TableShape s;
    Table* t = handle->table();
    for (int i = 0; i < t->field_count; ++i) s.fields.emplace_back(t->field_names[i]);
    std::vector<IndexInfo> reversed;  // the list holds the catalogue's order reversed
    for (IndexDesc* x = t->indexes; x != nullptr; x = x->next) {
        if (x->tag == 0 || x->tree == nullptr) continue;
        IndexInfo info;
        info.name = x->name;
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
        if (r.position + 2u + static_cast<std::uint64_t>(r.length) > s.data_size) break;  // damage
        ++seen;
        bytes += 2u + static_cast<std::uint64_t>(r.length);
    }
    const std::uint64_t body = s.data_size > t->first_pos ? s.data_size - t->first_pos : 0;
    s.estimated_rows = seen == 0 ? 0 : static_cast<double>(body) / (static_cast<double>(bytes) / seen);
    return s;
}

IndexDesc* TableHandle::index(const std::string& name) const {
    for (IndexDesc* x = table()->indexes; x != nullptr; x = x->next) {
        if (x->tag != 0 && x->tree != nullptr && name == x->name) return x;
    }
    return nullptr;
}

// ---- Records --------------------------------------------------------------------------------------

bool RecordBody::read(const RecordRef& r, std::string& error) {
    Table* t = table_->table();
    length_ = static_cast<std::size_t>(r.length);
    if (body_.size() < length_ + 3) body_.resize(length_ + 3);
    split_at_ = 0;
    fields_.clear();
    // The body and the next record's length word in one read, where the file goes on.
    has_next_ = r.length <= 32765 &&
                tbl_read_body(t->fd, r.position, static_cast<std::int16_t>(r.length + 2), body_.data()) == r.length + 2;
    if (has_next_) next_length_ = load_i16(reinterpret_cast<const std::uint8_t*>(body_.data()) + length_);
    if (!has_next_ && tbl_read_body(t->fd, r.position, r.length, body_.data()) != r.length) {
        length_ = 0;
        error =
            "table " + table_->label() + ": the record at offset " + std::to_string(r.position) +
            " of the data file cannot be read whole (its body is cut short by the end of the file): " + data_words();
        return false;
    }
    body_[length_] = '\0';
    return true;
}

void RecordBody::take(const char* bytes, std::int16_t length) {
    length_ = static_cast<std::size_t>(length);
    if (body_.size() < length_ + 3) body_.resize(length_ + 3);
    std::memcpy(body_.data(), bytes, length_);
    body_[length_] = '\0';
    split_at_ = 0;
    fields_.clear();
    has_next_ = false;
}

bool RecordBody::next_length(std::int16_t& out) const {
    out = next_length_;
    return has_next_;
}

const char* RecordBody::field(int i) {
    const auto wanted = static_cast<std::size_t>(i);
    while (fields_.size() <= wanted && split_at_ < length_) {
        // The body ends in a NUL of ours, so the scan stops there at the latest.
        const char* start = body_.data() + split_at_;
        const char* end = start + std::strlen(start);
        fields_.push_back(start);
        split_at_ = static_cast<std::size_t>(end - body_.data()) + 1;
    }
    return wanted < fields_.size() ? fields_[wanted] : nullptr;
}

StoredWalk::StoredWalk(std::shared_ptr<TableHandle> t) : table_(std::move(t)), pos_(table_->table()->first_pos) {}

bool StoredWalk::next_in_chunk(RecordRef& out) {
    if (done_) return false;
    for (;;) {
        if (pos_ < chunk_at_ || std::uint64_t{pos_} + 2u > chunk_at_ + chunk_length_) return false;
        const std::int16_t n = load_i16(chunk_.data() + (pos_ - chunk_at_));
        const std::uint32_t body =
            n < 0 ? static_cast<std::uint32_t>(-static_cast<std::int32_t>(n)) : static_cast<std::uint32_t>(n);
        // A record past the largest position: next() says so.
        if (pos_ > UINT32_MAX - 2u - body) return false;
        const std::uint32_t at = pos_;
        last_start_ = pos_;
        last_length_ = n;
        pos_ += 2u + body;
        if (n <= 0) continue;  // no record, or a deleted one
        out.position = at;
        out.length = n;
        return true;
    }
}

Step StoredWalk::next(RecordRef& out, std::string& error) {
    if (done_) return Step::end;
    if (next_in_chunk(out)) return Step::record;
    Table* t = table_->table();
    // The next chunk, from the length word to read; at least the word must come, or the walk
    // goes word by word below.
    if (chunk_.empty()) chunk_.resize(kChunk);
    const std::int32_t got = plat_seek(t->fd, pos_) == -1 ? -1 : plat_read(t->fd, chunk_.data(), kChunk);
    if (got >= 2) {
        chunk_at_ = pos_;
        chunk_length_ = static_cast<std::uint32_t>(got);
        if (next_in_chunk(out)) return Step::record;
    } else {
        chunk_length_ = 0;
    }
    for (;;) {
        std::int16_t n = 0;
        if (known_at_ != 0 && known_at_ == pos_) {
            n = known_length_;
        } else if (tbl_read_length(t->fd, pos_, &n) != RES_OK) {
            done_ = true;
            // The data file must end exactly here: not inside this length word, and not before
            // the end of the record in front of it.
            std::uint8_t probe[2];
            const bool at_end = plat_seek(t->fd, pos_) != -1 && plat_read(t->fd, probe, 1) == 0;
            const bool before_full =
                pos_ > t->first_pos && plat_seek(t->fd, pos_ - 1) != -1 && plat_read(t->fd, probe, 1) == 1;
            if (at_end && (before_full || pos_ == t->first_pos)) return Step::end;
            error = "table " + table_->label() + ": stopped at offset " +
                    (at_end ? std::to_string(last_start_) +
                                  " of the data file: the record there runs past the end of the file (its length "
                                  "word says " +
                                  std::to_string(last_length_) + " bytes)"
                            : std::to_string(pos_) +
                                  " of the data file: its length word is cut short by the end "
                                  "of the file") +
                    ": " + data_words();
            return Step::failed;
        }
        const std::uint32_t body =
            n < 0 ? static_cast<std::uint32_t>(-static_cast<std::int32_t>(n)) : static_cast<std::uint32_t>(n);
        const std::uint32_t at = pos_;
        last_start_ = pos_;
        last_length_ = n;
        if (pos_ > UINT32_MAX - 2u - body) {
            done_ = true;
            error = "table " + table_->label() + ": stopped at offset " + std::to_string(pos_) +
                    " of the data file: the record runs past the largest record position: " + data_words();
            return Step::failed;
        }
        pos_ += 2u + body;
        if (n <= 0) continue;  // no record, or a deleted one
        out.position = at;
        out.length = n;
        return Step::record;
    }
}

// ---- Index walks ----------------------------------------------------------------------------------

namespace {

// Which walk last moved the cursor of each tree handle: another walk must search its place again.
std::map<TreeHandle*, const IndexWalk*>& cursor_owners() {
    static auto* owners = new std::map<TreeHandle*, const IndexWalk*>;
    return *owners;
}

// The leading bytes of `key`, as many as `bound` has, compared with `bound`.
int compare_prefix(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& bound) {
    const std::size_t n = std::min(key.size(), bound.size());
    return tbl_key_compare(key.data(), static_cast<std::int16_t>(n), bound.data(),
                           static_cast<std::int16_t>(bound.size()));
}

}  // namespace

IndexWalk::IndexWalk(std::shared_ptr<TableHandle> t, IndexDesc* index, std::vector<std::uint8_t> lower,
                     std::vector<std::uint8_t> upper, bool full)
    : table_(std::move(t)), index_(index), lower_(std::move(lower)), upper_(std::move(upper)), full_(full) {}

IndexWalk::~IndexWalk() {
    std::lock_guard<std::recursive_mutex> hold(library_lock());
    auto it = cursor_owners().find(index_->tree);
    if (it != cursor_owners().end() && it->second == this) cursor_owners().erase(it);
}

Step IndexWalk::fail(std::string message, std::string& error) {
    done_ = true;
    error = "table " + table_->label() + ": index " + index_->name + ": " + message;
    return Step::failed;
}

bool IndexWalk::key_at_cursor(std::string& error) {
    std::int16_t length = 0;
    if (bt_key_length(index_->tree, &length) != RES_OK || length < 0) {
        error = "the key at the cursor cannot be read: " + engine_words();
        return false;
    }
    key_.resize(static_cast<std::size_t>(length) + 1);
    if (bt_key(index_->tree, key_.data(), static_cast<std::int16_t>(key_.size())) != RES_OK) {
        error = "the key at the cursor cannot be read: " + engine_words();
        return false;
    }
    key_.resize(static_cast<std::size_t>(length));
    return true;
}

// Searches the last key read again and steps past the entries up to the last position read
// (equal keys lie in the order of their positions). `r` gets the result of the last move.
bool IndexWalk::resume(std::int16_t& r, std::string& error) {
    const std::vector<std::uint8_t> last = key_;
    r = bt_search(index_->tree, last.data(), static_cast<std::int16_t>(last.size()), &cursor_position_);
    cursor_owners()[index_->tree] = this;
    for (;;) {
        if (r == RES_FOUND || r == RES_GREATER) r = RES_OK;
        if (r != RES_OK) return true;
        if (!key_at_cursor(error)) return false;
        if (tbl_key_compare(key_.data(), static_cast<std::int16_t>(key_.size()), last.data(),
                            static_cast<std::int16_t>(last.size())) != 0 ||
            cursor_position_ > last_position_) {
            return true;
        }
        r = bt_next(index_->tree, &cursor_position_);
    }
}

// Moves the cursor to the next entry to read: the first at or after the lower bound, or the one
// after the last read. `r`: RES_OK on an entry (its key in key_), RES_END, or a failure.
bool IndexWalk::place(std::int16_t& r, std::string& error) {
    TreeHandle* tree = index_->tree;
    if (!started_) {
        started_ = true;
        r = bt_search(tree, lower_.data(), static_cast<std::int16_t>(lower_.size()), &cursor_position_);
        cursor_owners()[tree] = this;
        if (r == RES_FOUND || r == RES_GREATER) r = RES_OK;
        if (r != RES_OK && r != RES_END) {
            stopped_ = "the search failed: " + engine_words();
            return false;
        }
    } else if (cursor_owners()[tree] != this) {
        if (!resume(r, error)) {
            stopped_ = error;
            return false;
        }
        if (r != RES_OK && r != RES_END) {
            stopped_ = "the search for the walk's place failed: " + engine_words();
            return false;
        }
        return true;  // resume read the key
    } else {
        r = bt_next(tree, &cursor_position_);
        if (r != RES_OK && r != RES_END) {
            stopped_ = "the walk stopped: " + engine_words();
            return false;
        }
    }
    if (r == RES_OK && !key_at_cursor(error)) {
        stopped_ = error;
        return false;
    }
    return true;
}

void IndexWalk::read_ahead() {
    ahead_.clear();
    next_ahead_ = 0;
    std::string error;
    while (ahead_.size() < kBatch) {
        std::int16_t r = RES_END;
        if (!place(r, error) || r != RES_OK) {
            walk_ended_ = true;
            break;
        }
        if (key_.empty() || static_cast<std::int8_t>(key_[0]) != index_->tag ||
            (!upper_.empty() && compare_prefix(key_, upper_) > 0)) {
            walk_ended_ = true;
            break;
        }
        ahead_.push_back(cursor_position_);
        last_position_ = cursor_position_;
    }
    const std::int16_t fd = table_->table()->fd;
    for (std::int32_t position : ahead_) {
        if (position >= 0) plat_prefetch(fd, static_cast<std::uint32_t>(position), 128);
    }
}

Step IndexWalk::next(RecordRef& out, std::string& error) {
    if (done_) return Step::end;
    if (next_ahead_ >= ahead_.size()) {
        if (!walk_ended_) read_ahead();
        if (next_ahead_ >= ahead_.size()) {
            if (!stopped_.empty()) return fail(stopped_, error);
            return finish(error);
        }
    }
    const std::int32_t position = ahead_[next_ahead_++];
    std::int16_t n = 0;
    if (position < 0 || tbl_read_length(table_->table()->fd, static_cast<std::uint32_t>(position), &n) != RES_OK) {
        return fail(
            "a key names offset " + std::to_string(position) + ", past the end of the data file: " + data_words(),
            error);
    }
    if (n < 0) {
        return fail("a key names the deleted record at offset " + std::to_string(position) + ": " + data_words(),
                    error);
    }
    if (n == 0) {
        return fail("a key names offset " + std::to_string(position) + ", which holds no record: " + data_words(),
                    error);
    }
    ++delivered_;
    out.position = static_cast<std::uint32_t>(position);
    out.length = n;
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
