// The Python module dosdb: tables of this format read as records, each a dict of field name to
// value, in stored order or in the order of an index, or as a pandas DataFrame.
//
//     for rec in dosdb.Table('tables/item'): ...
//     dosdb.Table('tables/item', schema='item.schema', encoding='437').by('invoice_num')
//
// Types come from a schema file or, by default, from the schema worked out from the table's own
// files (the schema layer's inference). The records are read through the table layer: the data
// file's record chain in stored order (the chunked walk), an index's entries with its range
// cursor, which lets any number of walks share an index; every walk ends at the end of its records
// or raises an exception that says where and why, in the words tbltool uses.
//
// The table layer is one per process and not thread-safe: every call into it is made with the GIL
// held and never lets it go, so Python threads take turns.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/bytes.h"
#include "index/errors.h"
#include "platform/platform.h"
#include "schema/field_text.h"
#include "schema/schema.h"
#include "schema/schema_infer.h"
#include "schema/table_files.h"
#include "table/errors.h"
#include "table/table.h"
#include "table/walk.h"

namespace py = pybind11;
using schema::FieldType;

namespace {

// ---- Exceptions and warnings ----------------------------------------------------------------------

PyObject* error_type = nullptr;         // dosdb.Error: every error of the module
PyObject* not_found_type = nullptr;     // dosdb.TableNotFoundError: also FileNotFoundError
PyObject* damaged_type = nullptr;       // dosdb.DamagedTableError
PyObject* no_index_type = nullptr;      // dosdb.NoSuchIndexError: also LookupError
PyObject* schema_error_type = nullptr;  // dosdb.SchemaError: also ValueError
PyObject* encoding_type = nullptr;      // dosdb.EncodingError: also LookupError
PyObject* data_warning = nullptr;       // dosdb.DataWarning: a UserWarning

// Text of the library (UTF-8, or a file name's bytes) as a Python str: bytes that are not UTF-8
// are shown as \xNN.
py::str words(const std::string& text) {
    PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace");
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

[[noreturn]] void raise(PyObject* type, const std::string& message, int error_number = 0) {
    py::object e = py::reinterpret_borrow<py::object>(type)(words(message));
    if (error_number != 0) e.attr("errno") = error_number;
    PyErr_SetObject(type, e.ptr());
    throw py::error_already_set();
}

void warn(const std::string& message) {
    if (PyErr_WarnEx(data_warning, words(message).cast<std::string>().c_str(), 1) != 0) {
        throw py::error_already_set();
    }
}

std::string engine_words() {
    char buffer[320];
    return bt_status_text(buffer, sizeof buffer);
}

// ---- Text -----------------------------------------------------------------------------------------

// Stored text as a Python str. Without a code page the bytes are read as UTF-8, and bytes that are
// not UTF-8 become the code points U+DC80 to U+DCFF (Python's "surrogateescape"), so that
// s.encode('utf-8', 'surrogateescape') gives the stored bytes back. With a code page, its
// characters; a byte it has no character for becomes such a code point likewise.
class TextDecoder {
public:
    // Gives "" or why the code page cannot be used.
    std::string open(const std::string& name) {
        schema::CodePage page;
        if (std::string m = page.open(name); !m.empty()) return m;
        for (int b = 1; b < 256; ++b) {
            const char c = static_cast<char>(b);
            std::string utf8;
            if (page.to_utf8(std::string_view(&c, 1), utf8)) utf8_[b] = utf8;
            if (b < 0x80 && utf8 != std::string(1, c)) {
                return "encoding \"" + name +
                       "\" does not keep ASCII as it is: give a single-byte DOS code page such as 437 or 850";
            }
        }
        active_ = true;
        return "";
    }

    PyObject* decode(const char* p, std::size_t n) {
        std::size_t ascii = 0;
        while (ascii < n && static_cast<unsigned char>(p[ascii]) < 0x80) ++ascii;
        if (ascii == n) return PyUnicode_DecodeASCII(p, static_cast<Py_ssize_t>(n), "strict");
        if (!active_) return PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n), "surrogateescape");
        scratch_.assign(p, ascii);
        for (std::size_t i = ascii; i < n; ++i) {
            const auto b = static_cast<unsigned char>(p[i]);
            if (b < 0x80) {
                scratch_.push_back(static_cast<char>(b));
            } else if (!utf8_[b].empty()) {
                scratch_ += utf8_[b];
            } else {
                const unsigned cp = 0xDC00u + b;  // as surrogateescape gives it
                scratch_.push_back(static_cast<char>(0xE0u | (cp >> 12)));
                scratch_.push_back(static_cast<char>(0x80u | ((cp >> 6) & 0x3Fu)));
                scratch_.push_back(static_cast<char>(0x80u | (cp & 0x3Fu)));
            }
        }
        return PyUnicode_DecodeUTF8(scratch_.data(), static_cast<Py_ssize_t>(scratch_.size()), "surrogatepass");
    }

private:
    bool active_ = false;
    std::array<std::string, 256> utf8_;
    std::string scratch_;
};

// ---- Numbers --------------------------------------------------------------------------------------

int width_of(FieldType type) {
    switch (type) {
    case FieldType::char_type: return 1;
    case FieldType::short_type: return 2;
    case FieldType::long_type:
    case FieldType::float_type: return 4;
    case FieldType::double_type: return 8;
    case FieldType::text: break;
    }
    return 0;
}

// A number of the field value encoding: 0x80 0x80 is the byte 0x80, 0x80 N (N below 0x80) a run
// of N zero bytes.
struct Number {
    bool is_real = false;
    std::int64_t integer = 0;
    double real = 0;
};

// False when the stored string does not decode to the type's width or is not a finite number.
bool read_number(std::string_view stored, FieldType type, Number& out) {
    const auto width = static_cast<std::size_t>(width_of(type));
    std::uint8_t b[8] = {};
    std::size_t n = 0;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const auto c = static_cast<std::uint8_t>(stored[i]);
        if (c != 0x80) {
            if (n >= width) return false;
            b[n++] = c;
            continue;
        }
        if (i + 1 >= stored.size()) return false;  // an escape byte at the end
        const auto count = static_cast<std::uint8_t>(stored[++i]);
        if (count == 0x80) {
            if (n >= width) return false;
            b[n++] = 0x80;
        } else {
            if (count > width - n) return false;
            n += count;  // b holds zeros there already
        }
    }
    if (n != width) return false;
    switch (type) {
    case FieldType::char_type: out.integer = static_cast<std::int8_t>(b[0]); return true;
    case FieldType::short_type: out.integer = load_i16(b); return true;
    case FieldType::long_type: out.integer = load_i32(b); return true;
    case FieldType::float_type: {
        const float f = std::bit_cast<float>(load_u32(b));
        if (!std::isfinite(f)) return false;
        // The double that the float's shortest decimal form names: 1.17, not 1.1699999570846558,
        // as tbltool writes it.
        char text[32];
        const auto written = std::to_chars(text, text + sizeof text, f);
        out.is_real = true;
        std::from_chars(text, written.ptr, out.real);
        return true;
    }
    case FieldType::double_type: {
        const std::uint64_t bits =
            static_cast<std::uint64_t>(load_u32(b)) | (static_cast<std::uint64_t>(load_u32(b + 4)) << 32);
        out.is_real = true;
        out.real = std::bit_cast<double>(bits);
        return std::isfinite(out.real);
    }
    case FieldType::text: break;
    }
    return false;
}

PyObject* bytes_of(std::string_view s) {
    return PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// ---- Open tables ----------------------------------------------------------------------------------

// One table of the table layer, shared by every dosdb.Table of the process that reads the same
// data file (the layer opens a data file once), closed when the last one lets go.
struct Opened {
    Table* table = nullptr;
    std::string key;
    ~Opened();
};

std::map<std::string, std::weak_ptr<Opened>>& open_registry() {
    static auto* r = new std::map<std::string, std::weak_ptr<Opened>>;
    return *r;
}

Opened::~Opened() {
    if (table != nullptr && tbl_is_open(table)) tbl_close(table);
    auto it = open_registry().find(key);
    if (it != open_registry().end() && it->second.expired()) open_registry().erase(it);
}

// The key of a data file: its real path.
std::string file_key(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) return path;
    std::string key = real;
    std::free(real);
    return key;
}

struct IndexInfo {
    std::string name;  // as stored
    py::object key;    // as Python sees it, read as field names are
    int tag = 0;
    std::vector<int> fields;  // key fields, as field numbers
};

struct Column {
    py::object key;                 // the dict key: the field's name, made unique
    std::optional<FieldType> type;  // none: the raw schema
};

// What a dosdb.Table reads with, shared with its walks.
struct Reader {
    std::string name;  // as given
    schema::TableFiles files;
    schema::DataHeader header;
    std::shared_ptr<Opened> opened;  // null once closed
    std::vector<Column> columns;
    std::vector<IndexInfo> indexes;  // the catalogue's, in its order
    std::string schema_name;         // "auto", "raw" or the schema file
    std::vector<std::string> notes;
    TextDecoder text;

    Table* table() const {
        if (opened == nullptr || !tbl_is_open(opened->table)) raise(error_type, "table " + name + " is closed");
        return opened->table;
    }

    // The value of field `field`; `misfit` set when a numeric one does not decode as its type.
    py::object value(std::size_t field, std::string_view stored, bool& misfit) {
        const Column& c = columns[field];
        misfit = false;
        PyObject* v = nullptr;
        if (!c.type.has_value()) {
            v = bytes_of(stored);
        } else if (*c.type == FieldType::text) {
            v = text.decode(stored.data(), stored.size());
        } else {
            Number n;
            if (!read_number(stored, *c.type, n)) {
                misfit = true;
                v = bytes_of(stored);
            } else {
                v = n.is_real ? PyFloat_FromDouble(n.real) : PyLong_FromLongLong(n.integer);
            }
        }
        if (v == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(v);
    }
};

// The fields of a body: each string up to its NUL, the last one to the end of the body when it has
// none. Gives their count; only the first `room` are stored.
std::size_t split_body(std::string_view body, std::string_view* out, std::size_t room) {
    std::size_t count = 0;
    std::size_t at = 0;
    while (at < body.size()) {
        const void* nul = std::memchr(body.data() + at, 0, body.size() - at);
        const std::size_t end =
            nul == nullptr ? body.size() : static_cast<std::size_t>(static_cast<const char*>(nul) - body.data());
        if (count < room) out[count] = body.substr(at, end - at);
        ++count;
        at = end + 1;
    }
    return count;
}

// ---- Walks ----------------------------------------------------------------------------------------

struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The values of one text field that a walk gave, for the next record that holds the same bytes:
// text of few values (a date, a model, a customer) is one str for each, which costs less time and
// memory than a str for each record, until the field shows more than kMost of them.
class SharedTexts {
public:
    static constexpr std::size_t kMost = 4096;
    SharedTexts() = default;
    ~SharedTexts() { clear(); }
    SharedTexts(const SharedTexts&) = delete;
    SharedTexts& operator=(const SharedTexts&) = delete;

    // A new reference to the value of `stored`, or null.
    PyObject* find(std::string_view stored) {
        if (last_ != nullptr && stored == last_bytes_) {
            Py_INCREF(last_);
            return last_;
        }
        if (!on_) return nullptr;
        const auto it = values_.find(stored);
        if (it == values_.end()) return nullptr;
        last_ = it->second;
        last_bytes_.assign(stored);
        Py_INCREF(last_);
        return last_;
    }
    // Keeps `value`, the value of `stored`.
    void keep(std::string_view stored, PyObject* value) {
        if (!on_) return;
        Py_INCREF(value);
        values_.emplace(std::string(stored), value);
        last_ = value;
        last_bytes_.assign(stored);
        if (values_.size() > kMost) {
            clear();
            on_ = false;
        }
    }

private:
    void clear() {
        for (auto& [bytes, value] : values_) Py_DECREF(value);
        values_.clear();
        last_ = nullptr;
    }
    bool on_ = true;
    std::unordered_map<std::string, PyObject*, Hash, std::equal_to<>> values_;  // owned references
    PyObject* last_ = nullptr;                                                  // one of them
    std::string last_bytes_;
};

// The records of a table in stored order or in an index's order, one body at a time.
class Walk {
public:
    Walk(std::shared_ptr<Reader> reader, std::string index) : r_(std::move(reader)), index_name_(std::move(index)) {
        fields_.resize(r_->header.names.size());
        for (const Column& c : r_->columns) {
            texts_.push_back(c.type == FieldType::text ? std::make_unique<SharedTexts>() : nullptr);
        }
    }
    virtual ~Walk() = default;
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    // The next record's fields in fields(), their count in field_count(): false at the end.
    // Raises on damage (and again on every later call).
    bool next() {
        if (!failure_.empty()) raise(damaged_type, failure_);
        if (ended_) return false;
        r_->table();  // not closed
        std::string problem;
        std::string_view body;
        const int got = step(body, problem);
        if (got < 0) {
            failure_ = problem;
            raise(damaged_type, failure_);
        }
        if (got == 0) {
            ended_ = true;
            finish_notes();
            return false;
        }
        const std::size_t n = split_body(body, fields_.data(), fields_.size());
        count_ = n < fields_.size() ? n : fields_.size();
        if (n != fields_.size() && field_problem_.empty()) {
            field_problem_ = r_->files.data_path + ": offset " + std::to_string(position_) + ": the record holds " +
                             std::to_string(n) + (n == 1 ? " field" : " fields") + ", the header names " +
                             std::to_string(fields_.size()) +
                             (n > fields_.size() ? " (the fields past them are left out)" : " (the others are None)");
        }
        return true;
    }
    const std::string_view* fields() const { return fields_.data(); }
    std::size_t field_count() const { return count_; }
    const std::shared_ptr<Reader>& reader() const { return r_; }

    // The value of field `i` of the record, `stored` its stored string.
    py::object value(std::size_t i, std::string_view stored) {
        SharedTexts* texts = texts_[i].get();
        if (texts != nullptr) {
            if (PyObject* v = texts->find(stored)) return py::reinterpret_steal<py::object>(v);
        }
        bool misfit = false;
        py::object v = r_->value(i, stored, misfit);
        if (misfit) count_misfit(i);
        if (texts != nullptr) texts->keep(stored, v.ptr());
        return v;
    }

    py::dict record() {
        py::dict d;
        Reader& r = *r_;
        for (std::size_t i = 0; i < r.columns.size(); ++i) {
            if (i < count_) {
                const py::object v = value(i, fields_[i]);
                if (PyDict_SetItem(d.ptr(), r.columns[i].key.ptr(), v.ptr()) != 0) throw py::error_already_set();
            } else if (PyDict_SetItem(d.ptr(), r.columns[i].key.ptr(), Py_None) != 0) {
                throw py::error_already_set();
            }
        }
        return d;
    }

    // Counts a numeric field whose stored string did not read as its type (the value is given as
    // its bytes), for the warning at the end of the walk.
    void count_misfit(std::size_t i) { ++misfits_[i]; }

protected:
    // 1 and the record's body; 0 at the end; -1 and why it stopped.
    virtual int step(std::string_view& body, std::string& problem) = 0;

    std::shared_ptr<Reader> r_;
    std::string index_name_;
    std::uint32_t position_ = 0;  // of the record given last

private:
    // What the walk met that does not stop it, said once at its end.
    void finish_notes() {
        if (!field_problem_.empty()) warn(field_problem_);
        if (!misfits_.empty()) {
            std::string m = r_->name + ": the schema does not fit the data: ";
            bool first = true;
            for (const auto& [i, n] : misfits_) {
                const char* type = schema::field_type_name(*r_->columns[i].type);
                m += std::string(first ? "" : "; ") + "field " + r_->header.names[i] + " (" + type +
                     "): " + std::to_string(n) + (n == 1 ? " value does" : " values do") + " not decode as a " + type +
                     " and " + (n == 1 ? "is" : "are") + " given as bytes";
                first = false;
            }
            warn(m);
        }
    }

    std::vector<std::string_view> fields_;
    std::vector<std::unique_ptr<SharedTexts>> texts_;  // for each text field
    std::size_t count_ = 0;
    bool ended_ = false;
    std::string failure_;
    std::string field_problem_;
    std::map<std::size_t, std::uint64_t> misfits_;
};

// Stored order: the data file's record chain, live records only (a length word of 0 holds none).
class StoredWalk : public Walk {
public:
    explicit StoredWalk(std::shared_ptr<Reader> reader) : Walk(std::move(reader), "") {
        const schema::TableFiles& f = r_->files;
        if (std::string m = file_.open_shared(f.data_path, f.directory); !m.empty()) raise(error_type, m);
        walk_ = std::make_unique<schema::RecordWalk>(file_, r_->header.first_pos);
    }

protected:
    int step(std::string_view& body, std::string& problem) override {
        for (;;) {
            const schema::RecordWalk::Step s = walk_->next(record_, problem);
            if (s == schema::RecordWalk::Step::end) return 0;
            if (s == schema::RecordWalk::Step::damaged) {
                problem = r_->files.data_path + ": offset " + std::to_string(walk_->position()) + ": " + problem;
                return -1;
            }
            if (record_.length <= 0) continue;
            position_ = record_.position;
            body = record_.body;
            return 1;
        }
    }

private:
    schema::ReadOnlyFile file_;
    std::unique_ptr<schema::RecordWalk> walk_;
    schema::StoredRecord record_;
};

// An index's order: its range cursor over every key, each record fetched where its key says. Each
// key must name the start of a live record, which a walk of the data file's record chain in
// stored order finds first (as tbltool dump does): a key from another build of the table, or a
// damaged one, that names a place inside a record is no record, whatever its bytes read as. At
// the end, the records given are counted against the live records: a separator or a next link
// that skips leaves gives fewer, without any step failing.
class IndexWalk : public Walk {
public:
    IndexWalk(std::shared_ptr<Reader> reader, IndexDesc* index) : Walk(std::move(reader), index->name) {
        Table* t = r_->table();
        if (tbl_range_start(&range_, t, index, nullptr, 0, nullptr, 0) != RES_OK) {
            raise(error_type, r_->files.index_path + ": index \"" + index_name_ + "\": " + tbl_error_text(tbl_error));
        }
        started_ = true;
        buffer_.resize(32768);
        pointers_.resize(static_cast<std::size_t>(t->field_count) + 1);
    }
    ~IndexWalk() override {
        if (started_) tbl_range_end(&range_);
    }

protected:
    int step(std::string_view& body, std::string& problem) override {
        Table* t = r_->table();
        const std::string where = r_->files.index_path + ": index \"" + index_name_ + "\": ";
        if (!chain_read_) read_chain(t);
        const std::int16_t res = tbl_range_next(&range_);
        if (res == RES_END) {
            if (chain_stopped_ || live_.size() == given_) return 0;
            problem = where + "gave " + std::to_string(given_) + (given_ == 1 ? " record" : " records") +
                      ", but the data file holds " + std::to_string(live_.size()) +
                      ": the index file does not match the data file (run tbltool check " + r_->name + ")";
            return -1;
        }
        if (res != RES_OK) {
            problem = where + range_problem();
            return -1;
        }
        position_ = range_.position;
        const bool after_damage = chain_stopped_ && position_ >= chain_end_;
        if (!after_damage && !std::binary_search(live_.begin(), live_.end(), position_)) {
            problem =
                where + "a key names offset " + std::to_string(position_) + ", which is not the start of a live record";
            return -1;
        }
        // Past damage, where the chain could not be followed, at most a record every 3 bytes.
        const std::uint64_t past = data_size_ > chain_end_ ? data_size_ - chain_end_ : 0;
        const std::uint64_t most = live_.size() + (chain_stopped_ ? past / 3 + 1 : 0);
        if (given_ >= most) {
            problem = where + "the walk gives more records than the data file holds: its leaf chain comes back";
            return -1;
        }
        // A body of 32767 bytes is more than a fetch can take whole with its NUL: read at its
        // position instead.
        if (range_.length >= 32767) {
            RecordBuffer* rb = tbl_read_at(t->fd, range_.position, t->field_count);
            if (rb == nullptr) {
                problem = where + "the record at offset " + std::to_string(range_.position) +
                          " cannot be read: " + tbl_error_text(tbl_error);
                return -1;
            }
            long_body_.assign(rb->data, static_cast<std::size_t>(rb->length));
            tbl_free_record(rb);
            body = long_body_;
        } else {
            const auto size = static_cast<std::int16_t>(range_.length + 1);
            if (tbl_range_fetch(&range_, pointers_.data(), buffer_.data(), size) != RES_OK) {
                problem = where + "the record at offset " + std::to_string(range_.position) +
                          " that a key names cannot be read: " + tbl_error_text(tbl_error);
                return -1;
            }
            body = std::string_view(buffer_.data(), static_cast<std::size_t>(range_.length));
        }
        ++given_;
        return 1;
    }

private:
    // The positions of the live records along the record chain, in stored order (so sorted), up
    // to the end of the data file or to damage.
    void read_chain(Table* t) {
        chain_read_ = true;
        std::vector<std::uint8_t> chunk(65536);
        TblStoredWalk walk;
        tbl_stored_start(&walk, t->first_pos, chunk.data(), static_cast<std::uint32_t>(chunk.size()));
        TblStoredRecord record;
        for (;;) {
            const std::int16_t r = tbl_stored_next(t, &walk, &record);
            if (r == RES_OK) {
                if (record.length > 0) live_.push_back(record.position);
                continue;
            }
            if (r != RES_END) {
                chain_stopped_ = true;
                chain_end_ = walk.damage_at;
            }
            break;
        }
        std::error_code ignored;
        data_size_ = std::filesystem::file_size(r_->files.data_path, ignored);
        if (ignored) data_size_ = chain_end_;
    }

    std::string range_problem() const {
        const std::string at = std::to_string(range_.position);
        switch (range_.problem) {
        case TBL_RANGE_PAST_END: return "a key names offset " + at + ", past the end of the data file";
        case TBL_RANGE_IN_HEADER: return "a key names offset " + at + ", inside the data file's header";
        case TBL_RANGE_DELETED: return "a key names the deleted record at offset " + at;
        case TBL_RANGE_NO_RECORD: return "a key names offset " + at + ", which holds no record";
        case TBL_RANGE_SOUND: return tbl_error_text(tbl_error);
        default: break;
        }
        if (tbl_error == TBL_ERR_ENGINE) return "the walk stopped: " + engine_words() + ": the index file is damaged";
        return std::string("the walk stopped: ") + tbl_error_text(tbl_error);
    }

    TblRange range_{};
    bool started_ = false;
    bool chain_read_ = false;
    std::vector<std::uint32_t> live_;
    bool chain_stopped_ = false;  // by damage, at chain_end_
    std::uint32_t chain_end_ = 0;
    std::uint64_t data_size_ = 0;
    std::uint64_t given_ = 0;
    std::vector<char> buffer_;
    std::vector<char*> pointers_;
    std::string long_body_;
};

// ---- Opening ----------------------------------------------------------------------------------------

std::string path_argument(const py::handle& value) {
    py::object p = py::module_::import("os").attr("fspath")(value);
    if (py::isinstance<py::bytes>(p)) return p.cast<std::string>();
    return py::reinterpret_steal<py::bytes>(PyUnicode_EncodeFSDefault(p.ptr())).cast<std::string>();
}

std::string unique_name(const std::vector<std::string>& taken, const std::string& wanted) {
    std::string name = wanted;
    for (int n = 2;; ++n) {
        bool clash = false;
        for (const std::string& t : taken) clash = clash || t == name;
        if (!clash) return name;
        name = wanted + "_" + std::to_string(n);
    }
}

void open_reader(Reader& r, const std::string& name, const py::object& schema_arg, const py::object& encoding) {
    r.name = name;
    if (std::string m = schema::find_table_files(name, r.files); !m.empty()) raise(error_type, m);
    if (!encoding.is_none()) {
        if (std::string m = r.text.open(py::str(encoding).cast<std::string>()); !m.empty()) raise(encoding_type, m);
    }

    // The header, from the data file opened as the readers open it.
    {
        schema::ReadOnlyFile data;
        if (std::string m = data.open_shared(r.files.data_path, r.files.directory); !m.empty()) {
            if (!r.files.data_exists) raise(not_found_type, m, ENOENT);
            raise(error_type, m);
        }
        if (std::string m = schema::read_data_header(data, r.header); !m.empty()) {
            raise(damaged_type, r.files.data_path + ": " + m);
        }
    }

    // The table layer's table, shared with other dosdb.Tables of the same data file.
    const std::string key = file_key(r.files.data_path);
    auto& registry = open_registry();
    if (auto it = registry.find(key); it != registry.end()) r.opened = it->second.lock();
    if (r.opened == nullptr) {
        auto o = std::make_shared<Opened>();
        o->key = key;
        // Only read: closing the table writes nothing into its files.
        plat_open_reading_only(true);
        o->table = tbl_open_host(r.files.directory.empty() ? "." : r.files.directory.c_str(), r.files.base.c_str());
        const std::int16_t code = tbl_error;
        plat_open_reading_only(false);
        if (o->table == nullptr) {
            std::string m = r.files.data_path + ": the table layer cannot open the table: " + tbl_error_text(code);
            if (code == TBL_ERR_ENGINE) m += ": " + engine_words();
            if (code == TBL_ERR_DATA_OPEN && plat_open_failure() != PlatOpenFailure::none) {
                m += std::string(": ") + plat_open_failure_text(plat_open_failure());
            }
            raise(code == TBL_ERR_DATA_IO ? damaged_type : error_type, m);
        }
        registry[key] = o;
        r.opened = o;
    }
    Table* t = r.opened->table;
    if (t->index_path == nullptr && t->catalog_problem != nullptr && r.files.index_exists) {
        r.notes.push_back(r.files.index_path + ": not in use: " + t->catalog_problem);
    }
    std::vector<IndexInfo> reversed;  // the list holds the catalogue's order reversed
    if (t->index_path != nullptr) {
        for (IndexDesc* x = t->indexes; x != nullptr; x = x->next) {
            IndexInfo info;
            info.name = x->name;
            info.tag = x->tag;
            for (int k = 0; k < x->key_count; ++k) info.fields.push_back(x->key_fields[k]);
            reversed.push_back(std::move(info));
        }
    }
    r.indexes.assign(reversed.rbegin(), reversed.rend());

    // The types.
    std::string value = "auto";
    if (!schema_arg.is_none()) value = path_argument(schema_arg);
    r.schema_name = value;
    std::vector<std::optional<FieldType>> types(r.header.names.size());
    if (value == "raw") {
        // Every value as its stored bytes.
    } else if (value == schema::kAutoSchema) {
        schema::InferredSchema inferred;
        if (std::string m = schema::infer_schema(r.files, inferred); !m.empty()) raise(schema_error_type, m);
        if (inferred.schema.fields.size() != types.size()) {
            raise(schema_error_type, r.name + ": the inferred schema does not describe the table");
        }
        std::string guesses;
        for (std::size_t i = 0; i < types.size(); ++i) {
            types[i] = inferred.schema.fields[i].type;
            if (i < inferred.field_notes.size() && !inferred.field_notes[i].empty()) {
                r.notes.push_back(inferred.schema.fields[i].name + ": " + inferred.field_notes[i]);
                guesses += (guesses.empty() ? "" : "; ") + r.notes.back();
            }
        }
        for (const std::string& n : inferred.notes) r.notes.push_back(n);
        if (!guesses.empty()) warn(r.name + ": the types of some fields are guesses (give a schema file): " + guesses);
    } else {
        schema::Schema s;
        if (std::string m = schema::read_schema_file(value, s); !m.empty()) raise(schema_error_type, m);
        if (std::string m = schema::schema_matches_header(s, r.header.names); !m.empty()) {
            raise(schema_error_type, value + " does not describe the table: " + m);
        }
        for (std::size_t i = 0; i < types.size(); ++i) types[i] = s.fields[i].type;
    }

    std::vector<std::string> taken;
    for (std::size_t i = 0; i < types.size(); ++i) {
        const std::string& n = r.header.names[i];
        Column c;
        c.type = types[i];
        const std::string unique = unique_name(taken, n);
        taken.push_back(unique);
        PyObject* k = r.text.decode(unique.data(), unique.size());
        if (k == nullptr) throw py::error_already_set();
        PyUnicode_InternInPlace(&k);
        c.key = py::reinterpret_steal<py::object>(k);
        r.columns.push_back(std::move(c));
    }
    for (IndexInfo& i : r.indexes) {
        PyObject* k = r.text.decode(i.name.data(), i.name.size());
        if (k == nullptr) throw py::error_already_set();
        i.key = py::reinterpret_steal<py::object>(k);
    }
}

// ---- pandas -----------------------------------------------------------------------------------------

py::module_ import_pandas() {
    try {
        return py::module_::import("pandas");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        PyErr_SetString(PyExc_ImportError,
                        "to_pandas needs pandas, which is not installed (Debian: apt install python3-pandas; or "
                        "pip install pandas); pandas.DataFrame(iter(table)) needs it as well, list(table) does not");
        throw py::error_already_set();
    }
}

// One column of a DataFrame as it is built: numbers in an array of their own while every value is
// one, Python objects from the first that is not (a missing field, bytes that do not decode).
class ColumnBuilder {
public:
    explicit ColumnBuilder(std::optional<FieldType> type) : type_(type) {
        if (!type.has_value() || *type == FieldType::text) {
            mode_ = Mode::objects;
        } else if (*type == FieldType::float_type || *type == FieldType::double_type) {
            mode_ = Mode::reals;
        } else {
            mode_ = Mode::integers;
        }
    }
    ~ColumnBuilder() {
        for (PyObject* o : objects_) Py_XDECREF(o);
    }
    ColumnBuilder(const ColumnBuilder&) = delete;
    ColumnBuilder& operator=(const ColumnBuilder&) = delete;
    ColumnBuilder(ColumnBuilder&& o) noexcept
        : type_(o.type_),
          mode_(o.mode_),
          integers_(std::move(o.integers_)),
          reals_(std::move(o.reals_)),
          objects_(std::move(o.objects_)) {
        o.objects_.clear();
    }

    // `stored` null: the record lacks the field.
    void add(std::size_t field, const std::string_view* stored, Walk& walk) {
        if (mode_ != Mode::objects && stored != nullptr) {
            Number n;
            if (read_number(*stored, *type_, n)) {
                if (mode_ == Mode::integers) {
                    integers_.push_back(n.integer);
                } else {
                    reals_.push_back(n.real);
                }
                return;
            }
        }
        if (mode_ != Mode::objects) to_objects();
        if (stored == nullptr) {
            Py_INCREF(Py_None);
            objects_.push_back(Py_None);
            return;
        }
        objects_.push_back(walk.value(field, *stored).release().ptr());
    }

    py::object finish() {
        switch (mode_) {
        case Mode::integers:
            return py::array_t<std::int64_t>(static_cast<py::ssize_t>(integers_.size()), integers_.data());
        case Mode::reals: return py::array_t<double>(static_cast<py::ssize_t>(reals_.size()), reals_.data());
        case Mode::objects: break;
        }
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(objects_.size()));
        if (list == nullptr) throw py::error_already_set();
        for (std::size_t i = 0; i < objects_.size(); ++i)
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), objects_[i]);
        objects_.clear();  // the list holds them now
        return py::reinterpret_steal<py::object>(list);
    }

private:
    enum class Mode { integers, reals, objects };
    void to_objects() {
        for (std::int64_t v : integers_) objects_.push_back(PyLong_FromLongLong(v));
        for (double v : reals_) objects_.push_back(PyFloat_FromDouble(v));
        for (PyObject* o : objects_) {
            if (o == nullptr) throw py::error_already_set();
        }
        integers_.clear();
        reals_.clear();
        mode_ = Mode::objects;
    }

    std::optional<FieldType> type_;
    Mode mode_;
    std::vector<std::int64_t> integers_;
    std::vector<double> reals_;
    std::vector<PyObject*> objects_;  // owned references
};

py::object to_pandas(Walk& walk) {
    py::module_ pandas = import_pandas();
    Reader& r = *walk.reader();
    std::vector<ColumnBuilder> columns;
    for (const Column& c : r.columns) columns.emplace_back(c.type);
    for (std::uint32_t n = 1; walk.next(); ++n) {
        // Ctrl-C stops a long walk (Python sees the signal only between calls).
        if (n % 65536 == 0 && PyErr_CheckSignals() != 0) throw py::error_already_set();
        const std::string_view* f = walk.fields();
        const std::size_t count = walk.field_count();
        for (std::size_t i = 0; i < columns.size(); ++i) columns[i].add(i, i < count ? &f[i] : nullptr, walk);
    }
    py::dict data;
    py::list names;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        data[r.columns[i].key] = columns[i].finish();
        names.append(r.columns[i].key);
    }
    return pandas.attr("DataFrame")(data, py::arg("columns") = names, py::arg("copy") = false);
}

// ---- The Python classes -------------------------------------------------------------------------------

class PyTable;

// An iterator over records: `for rec in table`, `table.by(name)`.
class PyRecords {
public:
    explicit PyRecords(std::unique_ptr<Walk> walk) : walk_(std::move(walk)) {}
    py::dict next() {
        if (!walk_->next()) throw py::stop_iteration();
        return walk_->record();
    }
    py::object pandas() { return to_pandas(*walk_); }

private:
    std::unique_ptr<Walk> walk_;
};

class PyTable {
public:
    PyTable(const py::object& path, const py::object& schema_arg, const py::object& encoding)
        : r_(std::make_shared<Reader>()) {
        open_reader(*r_, path_argument(path), schema_arg, encoding);
    }

    PyRecords records() { return PyRecords(std::make_unique<StoredWalk>(r_)); }

    PyRecords by(const py::object& index) {
        Table* t = r_->table();
        // The name as `indexes` gives it, or the bytes of the str (any letter case: the table
        // layer folds a to z).
        std::string name;
        bool found = false;
        for (const IndexInfo& i : r_->indexes) {
            const int equal = PyObject_RichCompareBool(i.key.ptr(), index.ptr(), Py_EQ);
            if (equal < 0) throw py::error_already_set();
            if (equal == 1) {
                name = i.name;
                found = true;
                break;
            }
        }
        if (!found) {
            if (!py::isinstance<py::str>(index)) throw py::type_error("an index is named by a str");
            PyObject* b = PyUnicode_AsEncodedString(index.ptr(), "utf-8", "surrogateescape");
            if (b == nullptr) throw py::error_already_set();
            name = py::reinterpret_steal<py::bytes>(b).cast<std::string>();
        }
        IndexDesc* x = name.find('\0') == std::string::npos ? tbl_find_index(t, name.c_str()) : nullptr;
        if (x == nullptr) {
            if (t->index_path == nullptr) {
                const std::string why = !r_->files.index_exists ? r_->files.index_path + " does not exist"
                                        : t->catalog_problem != nullptr
                                            ? r_->files.index_path + ": " + t->catalog_problem
                                            : r_->files.index_path + ": " + tbl_error_text(TBL_ERR_NO_CATALOG);
                raise(no_index_type, why + ", so the table has no index \"" + name + "\"");
            }
            std::string names;
            for (const IndexInfo& i : r_->indexes) names += (names.empty() ? "" : ", ") + i.name;
            raise(no_index_type, "table " + r_->name + " has no index \"" + name + "\" (its indexes: " + names + ")");
        }
        if (x->tag == 0) return records();
        return PyRecords(std::make_unique<IndexWalk>(r_, x));
    }

    py::object pandas(const py::object& index) {
        if (index.is_none()) {
            StoredWalk w(r_);
            return to_pandas(w);
        }
        PyRecords records = by(index);
        return records.pandas();
    }

    std::size_t length() {
        std::int32_t live = 0;
        if (tbl_live_records(r_->table(), &live) != RES_OK) {
            raise(damaged_type,
                  r_->files.data_path + ": the live records cannot be counted: " + tbl_error_text(tbl_error));
        }
        return static_cast<std::size_t>(live);
    }

    py::list fields() const {
        py::list l;
        for (const Column& c : r_->columns) l.append(c.key);
        return l;
    }

    py::dict types() const {
        py::dict d;
        for (const Column& c : r_->columns) {
            d[c.key] =
                c.type.has_value() ? py::object(py::str(schema::field_type_name(*c.type))) : py::object(py::none());
        }
        return d;
    }

    py::dict indexes() const {
        py::dict d;
        for (const IndexInfo& i : r_->indexes) {
            py::list f;
            for (int n : i.fields) f.append(r_->columns[static_cast<std::size_t>(n)].key);
            d[i.key] = f;
        }
        return d;
    }

    py::list notes() const {
        py::list l;
        for (const std::string& n : r_->notes) l.append(words(n));
        return l;
    }

    void close() { r_->opened.reset(); }
    bool closed() const { return r_->opened == nullptr; }

    std::string repr() const {
        return "<dosdb.Table " + py::repr(words(r_->name)).cast<std::string>() + ": " +
               std::to_string(r_->columns.size()) + " fields, " + std::to_string(r_->indexes.size()) +
               " indexes, schema " + r_->schema_name + (closed() ? ", closed>" : ">");
    }
    const std::string& name() const { return r_->name; }
    const std::string& schema_name() const { return r_->schema_name; }

private:
    std::shared_ptr<Reader> r_;
};

PyObject* new_exception(const char* name, const char* doc, PyObject* bases) {
    PyObject* e = PyErr_NewExceptionWithDoc(name, doc, bases, nullptr);
    if (e == nullptr) throw py::error_already_set();
    return e;
}

PyObject* bases(PyObject* a, PyObject* b) {
    PyObject* t = PyTuple_Pack(2, a, b);
    if (t == nullptr) throw py::error_already_set();
    return t;
}

}  // namespace

PYBIND11_MODULE(dosdb, m) {
    m.doc() =
        "Tables of the DOS-era format (data file NAME.DB, index file NAME.IDX) read as records.\n\n"
        "    for rec in dosdb.Table('tables/item'): print(rec['INVOICE'], rec['PRICE'])\n"
        "    dosdb.Table('tables/item').by('invoice_num')   # in the order of an index\n"
        "    dosdb.Table('tables/item').to_pandas()         # a pandas DataFrame\n";
    m.attr("__version__") = DOSDB_VERSION;

    error_type = new_exception("dosdb.Error", "An error of dosdb: the message says what, in the library's words.",
                               PyExc_Exception);
    not_found_type = new_exception("dosdb.TableNotFoundError", "The table's data file does not exist.",
                                   bases(error_type, PyExc_FileNotFoundError));
    damaged_type =
        new_exception("dosdb.DamagedTableError",
                      "A file of the table is damaged: the message says where; `tbltool check` says more.", error_type);
    no_index_type = new_exception("dosdb.NoSuchIndexError", "The table has no index of that name.",
                                  bases(error_type, PyExc_LookupError));
    schema_error_type =
        new_exception("dosdb.SchemaError", "The schema file cannot be read or does not describe the table.",
                      bases(error_type, PyExc_ValueError));
    encoding_type = new_exception("dosdb.EncodingError", "The encoding is unknown or not a DOS code page.",
                                  bases(error_type, PyExc_LookupError));
    data_warning = new_exception("dosdb.DataWarning",
                                 "Something the data holds that does not stop reading: types that are guesses, "
                                 "values that do not decode as their field's type, records with more or fewer "
                                 "fields than the header.",
                                 PyExc_UserWarning);
    m.attr("Error") = py::handle(error_type);
    m.attr("TableNotFoundError") = py::handle(not_found_type);
    m.attr("DamagedTableError") = py::handle(damaged_type);
    m.attr("NoSuchIndexError") = py::handle(no_index_type);
    m.attr("SchemaError") = py::handle(schema_error_type);
    m.attr("EncodingError") = py::handle(encoding_type);
    m.attr("DataWarning") = py::handle(data_warning);

    py::class_<PyRecords>(m, "Records", "An iterator over a table's records, each a dict of field name to value.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &PyRecords::next)
        .def("to_pandas", &PyRecords::pandas, "The records not yet given, as a pandas DataFrame.");

    py::class_<PyTable>(m, "Table", R"(A table: data file NAME.DB and index file NAME.IDX.

Table(path, schema=None, encoding=None)

path      the table's name with its folder: 'tables/item' reads tables/ITEM.DB and tables/ITEM.IDX
          (the files in any letter case).
schema    None or 'auto': the types worked out from the table's own files (a warning names the
          fields whose type is a guess); a schema file (as tbltool schema writes it); 'raw': every
          value as its stored bytes.
encoding  None: text read as UTF-8, bytes that are not UTF-8 kept as the code points U+DC80 to
          U+DCFF (s.encode('utf-8', 'surrogateescape') gives the bytes back); or a DOS code page:
          '437', '850', 'CP437'...

Values: text fields give str, char, short and long give int, float and double give float; a
numeric value whose stored bytes do not decode as its type gives bytes (and a DataWarning at the
end of the walk); a field the record lacks gives None.)")
        .def(py::init<const py::object&, const py::object&, const py::object&>(), py::arg("path"),
             py::arg("schema") = py::none(), py::arg("encoding") = py::none())
        .def("__iter__", &PyTable::records, "The records in stored order.")
        .def("by", &PyTable::by, py::arg("index"),
             "The records in the order of the index of that name (any letter case).")
        .def("to_pandas", &PyTable::pandas, py::arg("by") = py::none(),
             "The records as a pandas DataFrame, one column per field; in stored order, or in the order of index `by`.")
        .def("__len__", &PyTable::length, "The number of live records.")
        .def_property_readonly("fields", &PyTable::fields, "The field names, in stored order.")
        .def_property_readonly("types", &PyTable::types,
                               "Each field's type: 'text', 'char', 'short', 'long', "
                               "'float', 'double', or None with schema='raw'.")
        .def_property_readonly("indexes", &PyTable::indexes,
                               "The indexes of the catalogue, in its order: name -> key fields.")
        .def_property_readonly("notes", &PyTable::notes,
                               "What the schema inference and the opening noticed: guesses, an index file not in use.")
        .def_property_readonly("name", &PyTable::name)
        .def_property_readonly("schema", &PyTable::schema_name, "'auto', 'raw' or the schema file.")
        .def_property_readonly("closed", &PyTable::closed)
        .def("close", &PyTable::close, "Closes the table (its files, once no other Table of them is open).")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__",
             [](PyTable& t, const py::object&, const py::object&, const py::object&) {
                 t.close();
                 return false;
             })
        .def("__repr__", &PyTable::repr);
}
