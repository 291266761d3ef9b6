// Tables opened through the table layer for the SQLite module: one open per table and process,
// shared by reference, on a drive letter mapped to the table's host directory; the stored-order
// walk over the data file's length words; the walk along a tree index from a search key, which
// finds its place again after another walk moved the index's cursor; the count check of full
// walks.
#include "sqlite/source.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "index/btree.h"
#include "platform/platform.h"
#include "table/errors.h"
#include "table/table.h"
#include "table/table_steps.h"
#include "tablebuild/table_paths.h"
#include "tools/table_files.h"

namespace dosdb_sqlite {

std::recursive_mutex& library_lock() {
    static std::recursive_mutex lock;
    return lock;
}

namespace {

std::string engine_words() {
    char buffer[256];
    return std::string(tbl_error_text(TBL_ERR_ENGINE)) + ": " + bt_status_text(buffer, sizeof buffer);
}

std::string data_words() { return tbl_error_text(TBL_ERR_DATA_IO); }

// The drive letters lent to host directories, one per directory while a table in it is open.
struct Drive {
    char letter = 0;
    int users = 0;
};
std::map<std::string, Drive>& drives() {
    static std::map<std::string, Drive> d;
    return d;
}

char lend_drive(const std::string& dir) {
    Drive& d = drives()[dir];
    if (d.letter == 0) {
        char buffer[8];
        for (char letter = 'Y'; letter >= 'D' && d.letter == 0; --letter) {
            bool taken = false;
            for (const auto& [k, v] : drives()) taken = taken || v.letter == letter;
            if (taken) continue;
            // A letter the settings map to a directory already is not ours to lend.
            if (plat_current_dir(static_cast<std::int16_t>(letter - 'A' + 1), buffer, sizeof buffer) != -1) continue;
            d.letter = letter;
        }
        if (d.letter == 0) {
            drives().erase(dir);
            return 0;
        }
        plat_map_drive(d.letter, dir.c_str());
    }
    ++d.users;
    return d.letter;
}

void return_drive(const std::string& dir) {
    auto it = drives().find(dir);
    if (it == drives().end()) return;
    if (--it->second.users > 0) return;
    plat_map_drive(it->second.letter, nullptr);
    drives().erase(it);
}

}  // namespace

// ---- Open tables ----------------------------------------------------------------------------------

class OpenTable {
public:
    OpenTable(std::string label, std::string dir, std::string data_path)
        : label_(std::move(label)), dir_(std::move(dir)), data_path_(std::move(data_path)) {}
    ~OpenTable() {
        std::lock_guard<std::recursive_mutex> hold(library_lock());
        if (table_ != nullptr) tbl_close(table_);
        if (drive_ != 0) return_drive(dir_);
    }
    OpenTable(const OpenTable&) = delete;
    OpenTable& operator=(const OpenTable&) = delete;

    std::string open(const std::string& base) {
        drive_ = lend_drive(dir_);
        if (drive_ == 0) return "table " + label_ + ": no drive letter is free to open it through";
        std::string dos = std::string(1, drive_) + ":\\" + base;
        // The module only reads: its files are opened for reading, so that closing the table
        // writes nothing into them and leaves their times as they were.
        plat_open_reading_only(true);
        table_ = tbl_open(dos.data());
        const std::int16_t code = tbl_error;
        plat_open_reading_only(false);
        if (table_ == nullptr) return "cannot open table " + label_ + ": " + tbl_error_text(code);
        if (table_->index_path == nullptr && code != TBL_ERR_NONE) {
            catalog_problem_ = table_->catalog_problem != nullptr ? table_->catalog_problem : tbl_error_text(code);
            // The words name the files by the drive lent for them: name the host directory.
            const std::string drive = std::string(1, drive_) + ":\\";
            for (std::size_t at; (at = catalog_problem_.find(drive)) != std::string::npos;) {
                catalog_problem_.replace(at, drive.size(), dir_ + "/");
            }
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
    char drive_ = 0;
    Table* table_ = nullptr;
};

namespace {

std::map<std::string, std::weak_ptr<OpenTable>>& open_registry() {
    static std::map<std::string, std::weak_ptr<OpenTable>> r;
    return r;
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
    tbltool::TableFiles files;
    if (std::string m = tbltool::find_table_files(path, files); !m.empty()) {
        error = "cannot open table " + path + ": " + m;
        return nullptr;
    }
    std::error_code ec;
    const std::filesystem::path dir =
        std::filesystem::absolute(files.directory.empty() ? "." : files.directory, ec).lexically_normal();
    if (ec) {
        error = "cannot open table " + path + ": " + ec.message();
        return nullptr;
    }
    const std::string key = dir.string() + "/" + upper(files.base);
    std::shared_ptr<OpenTable> t = open_registry()[key].lock();
    if (!t) {
        t = std::make_shared<OpenTable>(path, dir.string(), files.data_path);
        if (std::string m = t->open(files.base); !m.empty()) {
            error = m;
            open_registry().erase(key);
            return nullptr;
        }
        open_registry()[key] = t;
    }
    return std::shared_ptr<TableHandle>(new TableHandle(std::move(t)));
}

TableHandle::~TableHandle() {
    std::lock_guard<std::recursive_mutex> hold(library_lock());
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
    std::error_code ec;
    s.data_size = std::filesystem::file_size(handle->data_path(), ec);
    if (ec) s.data_size = 0;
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

bool RecordReader::read(const RecordRef& r, std::vector<char>& body, std::vector<char*>& fields, std::string& error) {
    Table* t = table_->table();
    body.resize(static_cast<std::size_t>(r.length) + 1);
    if (tbl_read_body(t->fd, r.position, r.length, body.data()) != r.length) {
        error = "table " + table_->label() + ": the record at offset " + std::to_string(r.position) +
                " of the data file cannot be read whole (its body is cut short by the end of the file): " +
                data_words();
        return false;
    }
    body[static_cast<std::size_t>(r.length)] = '\0';
    fields.assign(static_cast<std::size_t>(t->field_count) + 1, nullptr);
    tbl_split_fields(body.data(), r.length, fields.data(), t->field_count);
    fields.pop_back();
    return true;
}

StoredWalk::StoredWalk(std::shared_ptr<TableHandle> t) : table_(std::move(t)), pos_(table_->table()->first_pos) {}

Step StoredWalk::next(RecordRef& out, std::string& error) {
    if (done_) return Step::end;
    Table* t = table_->table();
    for (;;) {
        std::int16_t n = 0;
        if (tbl_read_length(t->fd, pos_, &n) != RES_OK) {
            done_ = true;
            // The data file must end exactly here: not inside this length word, and not before
            // the end of the record in front of it.
            std::uint8_t probe[2];
            const bool at_end = plat_seek(t->fd, pos_) != -1 && plat_read(t->fd, probe, 1) == 0;
            const bool before_full = pos_ > t->first_pos && plat_seek(t->fd, pos_ - 1) != -1 &&
                                     plat_read(t->fd, probe, 1) == 1;
            if (at_end && (before_full || pos_ == t->first_pos)) return Step::end;
            error = "table " + table_->label() + ": stopped at offset " + std::to_string(pos_) +
                    " of the data file: " +
                    (at_end ? "the record in front of it is cut short by the end of the file"
                            : "its length word cannot be read whole") +
                    ": " + data_words();
            return Step::failed;
        }
        const std::uint32_t body = n < 0 ? static_cast<std::uint32_t>(-static_cast<std::int32_t>(n))
                                         : static_cast<std::uint32_t>(n);
        const std::uint32_t at = pos_;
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

bool count_live_records(const std::shared_ptr<TableHandle>& t, std::uint64_t& count, std::string& error) {
    StoredWalk walk(t);
    RecordRef r;
    count = 0;
    for (;;) {
        switch (walk.next(r, error)) {
            case Step::record: ++count; break;
            case Step::end: return true;
            case Step::failed: return false;
        }
    }
}

// ---- Index walks ----------------------------------------------------------------------------------

namespace {

// Which walk last moved the cursor of each tree handle: another walk must search its place again.
std::map<TreeHandle*, const IndexWalk*>& cursor_owners() {
    static std::map<TreeHandle*, const IndexWalk*> owners;
    return owners;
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
        fail("the key at the cursor cannot be read: " + engine_words(), error);
        return false;
    }
    key_.resize(static_cast<std::size_t>(length) + 1);
    if (bt_key(index_->tree, key_.data(), static_cast<std::int16_t>(key_.size())) != RES_OK) {
        fail("the key at the cursor cannot be read: " + engine_words(), error);
        return false;
    }
    key_.resize(static_cast<std::size_t>(length));
    return true;
}

// Searches the last key given again and steps past the entries up to the last position given
// (equal keys lie in the order of their positions).
bool IndexWalk::resume(std::string& error) {
    std::vector<std::uint8_t> last = key_;
    std::int32_t position = 0;
    std::int16_t r = bt_search(index_->tree, last.data(), static_cast<std::int16_t>(last.size()), &position);
    cursor_owners()[index_->tree] = this;
    for (;;) {
        if (r == RES_END) return true;
        if (r != RES_FOUND && r != RES_GREATER && r != RES_OK) {
            fail("the search for the walk's place failed: " + engine_words(), error);
            return false;
        }
        if (!key_at_cursor(error)) return false;
        if (tbl_key_compare(key_.data(), static_cast<std::int16_t>(key_.size()), last.data(),
                            static_cast<std::int16_t>(last.size())) != 0 ||
            position > last_position_) {
            cursor_position_ = position;
            return true;
        }
        r = bt_next(index_->tree, &position);
    }
}

Step IndexWalk::next(RecordRef& out, std::string& error) {
    if (done_) return Step::end;
    TreeHandle* tree = index_->tree;
    std::int16_t r = 0;
    const bool first = !started_;
    if (!started_) {
        started_ = true;
        r = bt_search(tree, lower_.data(), static_cast<std::int16_t>(lower_.size()), &cursor_position_);
        cursor_owners()[tree] = this;
        if (r == RES_FOUND || r == RES_GREATER) r = RES_OK;
    } else if (cursor_owners()[tree] != this) {
        if (!resume(error)) return Step::failed;
        r = RES_END;
        if (bt_current(tree, &cursor_position_) == RES_OK) r = RES_OK;
    } else {
        r = bt_next(tree, &cursor_position_);
    }
    if (r == RES_END) return finish(error);
    if (r != RES_OK) return fail((first ? "the search failed: " : "the walk stopped: ") + engine_words(), error);
    if (!key_at_cursor(error)) return Step::failed;
    if (key_.empty() || static_cast<std::int8_t>(key_[0]) != index_->tag) return finish(error);
    if (!upper_.empty() && compare_prefix(key_, upper_) > 0) return finish(error);

    const std::int32_t position = cursor_position_;
    std::int16_t n = 0;
    if (position < 0 || tbl_read_length(table_->table()->fd, static_cast<std::uint32_t>(position), &n) != RES_OK) {
        return fail("a key names offset " + std::to_string(position) + ", past the end of the data file: " +
                        data_words(),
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
    last_position_ = position;
    out.position = static_cast<std::uint32_t>(position);
    out.length = n;
    return Step::record;
}

Step IndexWalk::finish(std::string& error) {
    done_ = true;
    if (!full_) return Step::end;
    std::uint64_t live = 0;
    if (!count_live_records(table_, live, error)) return Step::failed;
    if (live != delivered_) {
        return fail("the walk gave " + std::to_string(delivered_) + " records, the data file holds " +
                        std::to_string(live) + " live records: the index file is damaged (tbltool check " +
                        table_->label() + " says more)",
                    error);
    }
    return Step::end;
}

}  // namespace dosdb_sqlite
