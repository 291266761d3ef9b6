// Collecting, sorting and merging the keys of a table being built.
//
// Data keys hold no byte that tbl_key_compare folds other than their tag byte, which is the same
// in a whole run, so within a run of data keys a plain byte compare gives the order of
// tbl_key_compare, several times faster; each entry carries the eight key bytes after the tag
// as one number, so most compares touch no key bytes. Every run is then checked pair by pair
// all the same (with tbl_key_compare wherever the first byte that differs does not settle it),
// and a run found out of order is sorted again with tbl_key_compare. The
// catalogue (index names as written, in any case) is always sorted with tbl_key_compare. The
// runs then follow each other in the order of their first bytes.
//
// A run in a scratch file is a sequence of entries, each its key length (16 bits), its position
// (32 bits) and its key bytes, in the index file's order; the merge takes the least entry of all
// the files (and of the catalogue, held in memory) each time.
#include "tablebuild/key_sort.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <queue>

#include "common/bytes.h"
#include "schema/key_layout.h"
#include "schema/text.h"
#include "table/table.h"

using schema::append_key_value;
using schema::catalog_entry;
using schema::entry_less;
using schema::find_field;
using schema::in_quotes;
using schema::IndexDef;
using schema::Schema;
using schema::tag_byte;
using schema::Value;

namespace tablebuild {
namespace {

using Entry = KeyCollector::Entry;
using Run = KeyCollector::Run;

// Up to eight key bytes after the first as one number whose order is the byte order. Keys of a
// run share their first byte, so two different prefixes order their keys as a byte compare
// followed by the length would; equal prefixes leave it to the whole keys.
std::uint64_t key_prefix(const std::uint8_t* key, std::size_t length) {
    std::uint64_t p = 0;
    for (std::size_t i = 1; i < 9; ++i) p = (p << 8) | (i < length ? key[i] : 0u);
    return p;
}

// The entries of runs held in memory, run after run.
class MemorySource : public EntrySource {
public:
    explicit MemorySource(std::vector<Run*> runs) : runs_(std::move(runs)) {}
    bool next(TreeEntryRef& out) override {
        while (run_ < runs_.size() && at_ == runs_[run_]->entries.size()) {
            ++run_;
            at_ = 0;
        }
        if (run_ == runs_.size()) return false;
        const Run& r = *runs_[run_];
        const Entry& e = r.entries[at_++];
        out = {r.arena.data() + e.offset, e.length, e.position};
        // Two runs meet in key order, or the index file would be out of order.
        if (have_last_ && at_ == 1 &&
            !entry_less(last_.data(), static_cast<std::int16_t>(last_.size()), last_position_, out.key, out.length,
                        out.position)) {
            error_ = "internal error: the keys of two indexes are not in ascending order";
            return false;
        }
        if (at_ == r.entries.size()) {
            last_.assign(out.key, out.key + out.length);
            last_position_ = out.position;
            have_last_ = true;
        }
        return true;
    }
    std::string error() const override { return error_; }

private:
    std::vector<Run*> runs_;
    std::size_t run_ = 0;
    std::size_t at_ = 0;
    std::vector<std::uint8_t> last_;
    std::int32_t last_position_ = 0;
    bool have_last_ = false;
    std::string error_;
};

// The merge of sorted runs in scratch files and the catalogue entries.
class MergeSource : public EntrySource {
public:
    MergeSource(const Run& catalog, std::vector<std::unique_ptr<host::SpillFile>>& files) : catalog_(catalog) {
        heads_.resize(files.size() + 1);
        heads_[0].file = nullptr;
        for (std::size_t i = 0; i < files.size(); ++i) heads_[i + 1].file = files[i].get();
    }
    std::string start() {
        for (std::size_t i = 0; i < heads_.size(); ++i) {
            if (heads_[i].file != nullptr) {
                if (std::string m = heads_[i].file->rewind(); !m.empty()) return m;
            }
            if (advance(i)) heap_.push(i);
            if (!error_.empty()) return error_;
        }
        return "";
    }
    bool next(TreeEntryRef& out) override {
        if (!error_.empty()) return false;
        if (current_ != kNone) {
            if (advance(current_)) heap_.push(current_);
            if (!error_.empty()) return false;
            current_ = kNone;
        }
        if (heap_.empty()) return false;
        current_ = heap_.top();
        heap_.pop();
        const Head& h = heads_[current_];
        out = {h.key.data(), static_cast<std::int16_t>(h.key.size()), h.position};
        return true;
    }
    std::string error() const override { return error_; }

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    struct Head {
        host::SpillFile* file;  // null: the catalogue
        std::size_t at = 0;     // next catalogue entry
        std::vector<std::uint8_t> key;
        std::int32_t position = 0;
    };
    // Loads the next entry of source i: true; false at its end or on a failure.
    bool advance(std::size_t i) {
        Head& h = heads_[i];
        if (h.file == nullptr) {
            if (h.at == catalog_.entries.size()) return false;
            const Entry& e = catalog_.entries[h.at++];
            h.key.assign(catalog_.arena.data() + e.offset, catalog_.arena.data() + e.offset + e.length);
            h.position = e.position;
            return true;
        }
        std::uint8_t head[6];
        if (!h.file->read(head, sizeof head)) {
            error_ = h.file->error();
            return false;
        }
        const std::int16_t length = load_i16(head);
        h.position = load_i32(head + 2);
        h.key.resize(static_cast<std::size_t>(std::max<std::int16_t>(length, 0)));
        if (!h.key.empty() && !h.file->read(h.key.data(), h.key.size())) {
            error_ = h.file->error().empty() ? "a scratch file ends inside an entry" : h.file->error();
            return false;
        }
        return true;
    }
    struct Greater {
        const MergeSource* m;
        bool operator()(std::size_t a, std::size_t b) const {
            const Head& x = m->heads_[a];
            const Head& y = m->heads_[b];
            return entry_less(y.key.data(), static_cast<std::int16_t>(y.key.size()), y.position, x.key.data(),
                              static_cast<std::int16_t>(x.key.size()), x.position);
        }
    };

    const Run& catalog_;
    std::vector<Head> heads_;
    std::priority_queue<std::size_t, std::vector<std::size_t>, Greater> heap_{Greater{this}};
    std::size_t current_ = kNone;
    std::string error_;
};

}  // namespace

KeyCollector::KeyCollector() = default;
KeyCollector::~KeyCollector() = default;

void KeyCollector::start(const Schema& schema, int max_key, int page_size, std::size_t memory,
                         const std::string& spill_dir) {
    clear();
    schema_ = &schema;
    max_key_ = max_key;
    page_size_ = page_size;
    memory_ = memory;
    spill_dir_ = spill_dir;
    for (const IndexDef& x : schema.indexes) {
        const std::vector<std::uint8_t> e = catalog_entry(schema, x);
        catalog_.entries.push_back(
            {0, catalog_.arena.size(), static_cast<std::int32_t>(x.tag), static_cast<std::int16_t>(e.size())});
        catalog_.arena.insert(catalog_.arena.end(), e.begin(), e.end());
        if (x.tag == 0) continue;
        Run run;
        run.first = tag_byte(x.tag);
        run.name = x.name;
        for (const std::string& f : x.fields) run.field_numbers.push_back(find_field(schema, f));
        indexes_.push_back(std::move(run));
    }
}

std::string KeyCollector::add(const std::vector<Value>& values, std::int32_t position) {
    for (std::size_t i = 0; i < indexes_.size(); ++i) {
        Run& x = indexes_[i];
        const std::size_t start = x.arena.size();
        x.arena.push_back(x.first);
        for (int n : x.field_numbers) {
            const auto f = static_cast<std::size_t>(n);
            append_key_value(x.arena, schema_->fields[f].type, values[f]);
        }
        const std::size_t length = x.arena.size() - start;
        if (static_cast<int>(length) > max_key_) {
            for (std::size_t j = 0; j < i; ++j) {
                Run& y = indexes_[j];
                y.arena.resize(y.entries.back().offset);
                y.entries.pop_back();
            }
            x.arena.resize(start);
            return "index " + in_quotes(x.name) + ": the key is " + std::to_string(length) + " bytes, more than the " +
                   std::to_string(std::max(max_key_, 0)) + " that fit in a page of " + std::to_string(page_size_) +
                   " bytes";
        }
        x.entries.push_back(
            {key_prefix(x.arena.data() + start, length), start, position, static_cast<std::int16_t>(length)});
    }
    key_count_ += indexes_.size();
    // A vector that grows doubles: half the budget held leaves room for the next doubling.
    if (memory_ > 0 && held() > memory_ / 2) return spill();
    return "";
}

std::size_t KeyCollector::held() const {
    std::size_t n = 0;
    for (const Run& x : indexes_) n += x.arena.capacity() + x.entries.capacity() * sizeof(Entry);
    return n;
}

void KeyCollector::sort_run(Run& run) {
    const std::uint8_t* base = run.arena.data();
    auto key_less = [base](const Entry& a, const Entry& b) {
        return entry_less(base + a.offset, a.length, a.position, base + b.offset, b.length, b.position);
    };
    if (run.first != 0x00) {
        std::sort(run.entries.begin(), run.entries.end(), [base](const Entry& a, const Entry& b) {
            if (a.prefix != b.prefix) return a.prefix < b.prefix;
            // Equal prefixes: the first nine bytes (or all of the shorter key) are equal.
            const auto n = static_cast<std::size_t>(std::min(a.length, b.length));
            const std::size_t skip = std::min<std::size_t>(n, 9);
            const int c = std::memcmp(base + a.offset + skip, base + b.offset + skip, n - skip);
            if (c != 0) return c < 0;
            if (a.length != b.length) return a.length < b.length;
            return a.position < b.position;
        });
        // Checked pair by pair: where two prefixes differ, the first byte that differs decides
        // under tbl_key_compare too, unless folding changes it; otherwise the whole keys decide.
        const bool bytewise = run.first == 0xFE || run.first == 0xFF;
        auto out_of_order = [&](const Entry& a, const Entry& b) {
            if (a.prefix < b.prefix) {
                const auto i = 1 + std::countl_zero(a.prefix ^ b.prefix) / 8;
                if (i >= a.length || bytewise) return false;  // a ends first, or bytes compare as they are
                if (fold_byte(base[a.offset + i]) < fold_byte(base[b.offset + i])) return false;
            }
            return key_less(b, a);
        };
        if (std::adjacent_find(run.entries.begin(), run.entries.end(), out_of_order) == run.entries.end()) return;
    }
    std::sort(run.entries.begin(), run.entries.end(), key_less);
}

std::vector<Run*> KeyCollector::sort_all() {
    std::vector<Run*> runs;
    for (Run& x : indexes_) runs.push_back(&x);
    for (Run* r : runs) sort_run(*r);
    std::stable_sort(runs.begin(), runs.end(),
                     [](const Run* a, const Run* b) { return tbl_key_compare(&a->first, 1, &b->first, 1) < 0; });
    return runs;
}

std::string KeyCollector::spill() {
    auto file = std::make_unique<host::SpillFile>();
    if (std::string m = file->create(spill_dir_); !m.empty()) return m;
    MemorySource source(sort_all());
    TreeEntryRef e{};
    while (source.next(e)) {
        std::uint8_t head[6];
        store_i16(head, e.length);
        store_i32(head + 2, e.position);
        std::string m = file->write(head, sizeof head);
        if (m.empty()) m = file->write(e.key, static_cast<std::size_t>(e.length));
        if (!m.empty()) return m;
    }
    if (std::string m = source.error(); !m.empty()) return m;
    spills_.push_back(std::move(file));
    for (Run& x : indexes_) {
        std::vector<std::uint8_t>().swap(x.arena);
        std::vector<Entry>().swap(x.entries);
    }
    return "";
}

std::string KeyCollector::sorted(std::unique_ptr<EntrySource>& out) {
    sort_run(catalog_);
    if (spills_.empty()) {
        std::vector<Run*> runs = sort_all();
        runs.insert(runs.begin(), &catalog_);
        std::stable_sort(runs.begin(), runs.end(),
                         [](const Run* a, const Run* b) { return tbl_key_compare(&a->first, 1, &b->first, 1) < 0; });
        out = std::make_unique<MemorySource>(std::move(runs));
        return "";
    }
    if (held() > 0) {
        if (std::string m = spill(); !m.empty()) return m;
    }
    auto merge = std::make_unique<MergeSource>(catalog_, spills_);
    if (std::string m = merge->start(); !m.empty()) return m;
    out = std::move(merge);
    return "";
}

void KeyCollector::clear() {
    indexes_.clear();
    catalog_ = Run{};
    spills_.clear();
    key_count_ = 0;
}

}  // namespace tablebuild
