// Collecting, sorting and merging the keys of a table being built.
//
// The keys of one index all begin with its tag byte, so within an index the order of
// tbl_key_compare is the order of the bytes after the first, each folded as it folds them (none
// for the tags that compare bytewise), then the shorter key first. Each entry carries the eight
// bytes after the tag, folded, as one number, so most compares touch no key bytes; two entries of
// equal numbers are compared from the ninth byte on. This is the order of entry_less exactly, so
// the runs need no check afterwards. The catalogue (index names as written, in any case) is
// sorted with entry_less itself. The runs then follow each other in the order of their first
// bytes.
//
// The indexes are sorted at the same time, each on a thread of its own, and a long run in two
// halves, each on a thread, merged afterwards. A thread that cannot be started leaves its work to
// the thread that asked for it: the result is the same.
//
// A run in a scratch file is, index after index in the order of their first bytes, a sequence
// of entries, each its key length (16 bits), its position (32 bits) and its key bytes, in key
// order; what each index has there is counted. The merge takes, index by index, the least entry
// of all the files and of the keys still held in memory each time.
#include "tablebuild/key_sort.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <functional>
#include <thread>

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

constexpr std::size_t kLengthBytes = 2;  // before each key in an arena
// Runs shorter than this are sorted in one piece.
constexpr std::size_t kSplitAt = 1 << 15;

bool is_bytewise(std::uint8_t first) { return first == 0xFE || first == 0xFF; }

std::uint8_t folded(std::uint8_t c, bool bytewise) { return bytewise ? c : fold_byte(c); }

// Up to eight key bytes after the first, folded as the keys compare, as one number whose order is
// theirs. Keys of a run share their first byte, so two different prefixes order their keys as
// tbl_key_compare would (a key that ends first is padded with zeros, which no byte is below);
// equal prefixes leave it to the whole keys.
std::uint64_t chunk_at(const std::uint8_t* key, std::size_t length, std::size_t from, bool bytewise);
std::uint64_t key_prefix(const std::uint8_t* key, std::size_t length, bool bytewise) {
    return chunk_at(key, length, 1, bytewise);
}

std::int16_t length_at(const std::uint8_t* p) {
    std::int16_t n;
    std::memcpy(&n, p, sizeof n);
    return n;
}

// Compares bytes `from` to `n` of two keys as tbl_key_compare does: <0, 0 or >0.
int compare_from(const std::uint8_t* a, const std::uint8_t* b, std::size_t from, std::size_t n, bool bytewise) {
    if (bytewise) return from < n ? std::memcmp(a + from, b + from, n - from) : 0;
    std::size_t i = from;
    while (i < n) {
        if constexpr (std::endian::native == std::endian::little) {
            if (i + 8 <= n) {
                std::uint64_t x;
                std::uint64_t y;
                std::memcpy(&x, a + i, 8);
                std::memcpy(&y, b + i, 8);
                if (x == y) {
                    i += 8;
                    continue;
                }
                i += static_cast<std::size_t>(std::countr_zero(x ^ y)) / 8;
            }
        }
        if (a[i] != b[i]) {
            const int d = static_cast<int>(fold_byte(a[i])) - static_cast<int>(fold_byte(b[i]));
            if (d != 0) return d;
        }
        ++i;
    }
    return 0;
}

// The order of two keys of one run (their prefixes taken already), then of their positions.
bool key_less(std::uint64_t a_prefix, const std::uint8_t* a, std::int16_t a_length, std::int32_t a_position,
              std::uint64_t b_prefix, const std::uint8_t* b, std::int16_t b_length, std::int32_t b_position,
              bool bytewise) {
    if (a_prefix != b_prefix) return a_prefix < b_prefix;
    // Equal prefixes: the first nine bytes (or all of the shorter key) are equal as keys compare.
    const auto n = static_cast<std::size_t>(std::min(a_length, b_length));
    const int c = compare_from(a, b, std::min<std::size_t>(n, 9), n, bytewise);
    if (c != 0) return c < 0;
    if (a_length != b_length) return a_length < b_length;
    return a_position < b_position;
}

struct EntryLess {
    const std::uint8_t* base;
    bool bytewise;
    bool operator()(const Entry& a, const Entry& b) const {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        const std::uint8_t* ka = base + a.offset;
        const std::uint8_t* kb = base + b.offset;
        return key_less(a.prefix, ka + kLengthBytes, length_at(ka), a.position, b.prefix, kb + kLengthBytes,
                        length_at(kb), b.position, bytewise);
    }
};

// Runs every task, each on a thread of its own but the last, which runs on the calling thread; a
// task whose thread cannot be started runs on the calling thread too. The tasks throw nothing.
void run_all(std::vector<std::function<void()>>& tasks) {
    std::vector<std::thread> threads;
    try {
        threads.reserve(tasks.size());
    } catch (...) {
    }
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (i + 1 < tasks.size() && threads.size() < threads.capacity()) {
            try {
                threads.emplace_back(std::ref(tasks[i]));
                continue;
            } catch (...) {
            }
        }
        tasks[i]();
    }
    for (std::thread& t : threads) t.join();
}

// The eight key bytes from `from` on, folded, as one number whose order is theirs.
std::uint64_t chunk_at(const std::uint8_t* key, std::size_t length, std::size_t from, bool bytewise) {
    std::uint64_t p = 0;
    for (std::size_t i = from; i < from + 8; ++i) p = (p << 8) | (i < length ? folded(key[i], bytewise) : 0u);
    return p;
}

// Sorts the entries [b, e) of a run, whose keys are equal as keys compare in their bytes before
// `from` and whose prefixes hold their eight bytes from `from` on: by those, then, among entries
// of equal ones, by the eight bytes after, and so on; keys that end within the same bytes by
// their length, then their position. The prefixes are as they were at the end.
void sort_from(Entry* b, Entry* e, const std::uint8_t* base, bool bytewise, std::size_t from) {
    std::sort(b, e, [](const Entry& x, const Entry& y) { return x.prefix < y.prefix; });
    const std::size_t next = from + 8;
    for (Entry* g = b; g != e;) {
        Entry* h = g + 1;
        while (h != e && h->prefix == g->prefix) ++h;
        if (h - g > 1) {
            bool longer = false;  // a key of the group goes on past these bytes
            for (const Entry* x = g; x != h && !longer; ++x) {
                longer = static_cast<std::size_t>(length_at(base + x->offset)) > next;
            }
            if (!longer) {
                std::sort(g, h, [base](const Entry& x, const Entry& y) {
                    const std::int16_t lx = length_at(base + x.offset);
                    const std::int16_t ly = length_at(base + y.offset);
                    return lx != ly ? lx < ly : x.position < y.position;
                });
            } else {
                const std::uint64_t value = g->prefix;
                for (Entry* x = g; x != h; ++x) {
                    const std::uint8_t* k = base + x->offset;
                    x->prefix = chunk_at(k + kLengthBytes, static_cast<std::size_t>(length_at(k)), next, bytewise);
                }
                sort_from(g, h, base, bytewise, next);
                for (Entry* x = g; x != h; ++x) x->prefix = value;
            }
        }
        g = h;
    }
}

// Sorts one run of data keys: in two halves at once when it is long, then merged.
void sort_run(Run& run) {
    const std::uint8_t* base = run.arena.data();
    const bool bytewise = run.bytewise;
    auto& e = run.entries;
    if (e.size() < kSplitAt) {
        sort_from(e.data(), e.data() + e.size(), base, bytewise, 1);
        return;
    }
    Entry* mid = e.data() + e.size() / 2;
    std::vector<std::function<void()>> halves;
    try {
        halves.emplace_back([&] { sort_from(e.data(), mid, base, bytewise, 1); });
        halves.emplace_back([&] { sort_from(mid, e.data() + e.size(), base, bytewise, 1); });
    } catch (...) {
        sort_from(e.data(), e.data() + e.size(), base, bytewise, 1);
        return;
    }
    run_all(halves);
    // Without room for a buffer the merge is made in place, more slowly: the same order.
    std::inplace_merge(e.data(), mid, e.data() + e.size(), EntryLess{base, bytewise});
}

void sort_catalog(Run& run) {
    const std::uint8_t* base = run.arena.data();
    std::sort(run.entries.begin(), run.entries.end(), [base](const Entry& a, const Entry& b) {
        const std::uint8_t* ka = base + a.offset;
        const std::uint8_t* kb = base + b.offset;
        return entry_less(ka + kLengthBytes, length_at(ka), a.position, kb + kLengthBytes, length_at(kb), b.position);
    });
}

bool first_byte_less(const Run* a, const Run* b) { return tbl_key_compare(&a->first, 1, &b->first, 1) < 0; }

// The entries of every index in the index file's order: the catalogue held in memory, then each
// index, merged from its runs in the scratch files and what is still held in memory.
class SortedSource : public EntrySource {
public:
    // A run to give out, and its place in the counts of the scratch files (-1: none, the
    // catalogue's).
    struct Group {
        const Run* run;
        int spilled;
    };
    // `groups`: the catalogue and the indexes in the index file's order; `spills`: the scratch
    // files, each with what it holds of each index.
    SortedSource(std::vector<Group> groups, std::vector<KeyCollector::Spill>& spills)
        : groups_(std::move(groups)), spills_(spills) {}

    std::string start() {
        for (KeyCollector::Spill& s : spills_) {
            if (std::string m = s.file->rewind(); !m.empty()) return m;
        }
        start_group();
        return error_;
    }

    bool next(TreeEntryRef& out) override {
        for (;;) {
            if (!error_.empty() || group_ == groups_.size()) return false;
            if (take(out)) break;
            if (!error_.empty()) return false;
            ++group_;
            start_group();
        }
        // Two indexes meet in key order, or the index file would be out of order.
        if (first_of_group_) {
            first_of_group_ = false;
            if (have_last_ && !entry_less(last_.data(), static_cast<std::int16_t>(last_.size()), last_position_,
                                          out.key, out.length, out.position)) {
                error_ = "internal error: the keys of two indexes are not in ascending order";
                return false;
            }
        }
        last_key_ = out.key;
        last_length_ = out.length;
        last_position_ = out.position;
        return true;
    }
    std::string error() const override { return error_; }

private:
    struct Head {
        KeyCollector::Spill* spill = nullptr;  // null: the run in memory
        std::uint64_t left = 0;                // entries still to come from it
        std::uint64_t prefix = 0;
        const std::uint8_t* key = nullptr;
        std::int16_t length = 0;
        std::int32_t position = 0;
        std::vector<std::uint8_t> bytes;  // of a key read from a file
    };

    // Moves to groups_[group_]: its sources, each at its first entry.
    void start_group() {
        if (group_ > 0 && last_key_ != nullptr) {
            // The last entry of the group before, kept for the check at the next one's start.
            last_.assign(last_key_, last_key_ + last_length_);
            have_last_ = true;
        }
        first_of_group_ = true;
        at_ = 0;
        heap_.clear();
        handed_out_ = false;
        if (group_ == groups_.size()) return;
        const Run& run = *groups_[group_].run;
        bytewise_ = run.bytewise;
        merging_ = groups_[group_].spilled >= 0 && !spills_.empty();
        if (!merging_) return;
        const auto index = static_cast<std::size_t>(groups_[group_].spilled);
        heads_.resize(spills_.size() + 1);
        for (std::size_t i = 0; i < heads_.size(); ++i) {
            Head& h = heads_[i];
            h.spill = i < spills_.size() ? &spills_[i] : nullptr;
            h.left = h.spill != nullptr ? h.spill->counts[index] : run.entries.size();
            if (advance(h)) heap_.push_back(i);
            if (!error_.empty()) return;
        }
        for (std::size_t i = heap_.size() / 2; i-- > 0;) sift_down(i);
    }

    // Whether source a's entry comes before source b's.
    bool before(std::size_t a, std::size_t b) const {
        const Head& x = heads_[a];
        const Head& y = heads_[b];
        return key_less(x.prefix, x.key, x.length, x.position, y.prefix, y.key, y.length, y.position, bytewise_);
    }
    // Moves heap_[i] down to its place: the sources in heap_ form a heap, the least entry first.
    void sift_down(std::size_t i) {
        const std::size_t n = heap_.size();
        for (;;) {
            const std::size_t l = 2 * i + 1;
            std::size_t m = i;
            if (l < n && before(heap_[l], heap_[m])) m = l;
            if (l + 1 < n && before(heap_[l + 1], heap_[m])) m = l + 1;
            if (m == i) return;
            std::swap(heap_[i], heap_[m]);
            i = m;
        }
    }

    bool take(TreeEntryRef& out) {
        const Run& run = *groups_[group_].run;
        if (!merging_) {
            if (at_ == run.entries.size()) return false;
            const Entry& e = run.entries[at_++];
            const std::uint8_t* k = run.arena.data() + e.offset;
            out = {k + kLengthBytes, length_at(k), e.position};
            return true;
        }
        // The source at the top gave the last entry: it moves on, or leaves the heap.
        if (handed_out_) {
            handed_out_ = false;
            if (advance(heads_[heap_[0]])) {
                sift_down(0);
            } else {
                if (!error_.empty()) return false;
                heap_[0] = heap_.back();
                heap_.pop_back();
                if (!heap_.empty()) sift_down(0);
            }
        }
        if (heap_.empty()) return false;
        const Head& h = heads_[heap_[0]];
        handed_out_ = true;
        out = {h.key, h.length, h.position};
        return true;
    }

    // Loads the next entry of a source of the group: true; false at its end or on a failure.
    bool advance(Head& h) {
        if (h.left == 0) return false;
        --h.left;
        if (h.spill == nullptr) {
            const Run& run = *groups_[group_].run;
            const Entry& e = run.entries[run.entries.size() - h.left - 1];
            const std::uint8_t* k = run.arena.data() + e.offset;
            h.prefix = e.prefix;
            h.key = k + kLengthBytes;
            h.length = length_at(k);
            h.position = e.position;
            return true;
        }
        host::SpillFile& f = *h.spill->file;
        std::uint8_t head[6];
        if (!f.read(head, sizeof head)) {
            error_ = f.error().empty() ? "a scratch file ends before its entries" : f.error();
            return false;
        }
        h.length = load_i16(head);
        h.position = load_i32(head + 2);
        h.bytes.resize(static_cast<std::size_t>(std::max<std::int16_t>(h.length, 1)));
        if (h.length < 1 || !f.read(h.bytes.data(), static_cast<std::size_t>(h.length))) {
            error_ = f.error().empty() ? "a scratch file ends inside an entry" : f.error();
            return false;
        }
        h.key = h.bytes.data();
        h.prefix = key_prefix(h.key, static_cast<std::size_t>(h.length), bytewise_);
        return true;
    }

    std::vector<Group> groups_;
    std::vector<KeyCollector::Spill>& spills_;
    std::size_t group_ = 0;
    bool merging_ = false;
    bool bytewise_ = false;
    std::size_t at_ = 0;  // next entry of a run read from memory alone
    std::vector<Head> heads_;
    std::vector<std::size_t> heap_;
    bool handed_out_ = false;  // heap_[0]'s entry was given out
    bool first_of_group_ = true;
    const std::uint8_t* last_key_ = nullptr;
    std::int16_t last_length_ = 0;
    std::vector<std::uint8_t> last_;
    std::int32_t last_position_ = 0;
    bool have_last_ = false;
    std::string error_;
};

// Appends a key's length and bytes to an arena.
void append_to_arena(std::vector<std::uint8_t>& arena, const std::vector<std::uint8_t>& key) {
    const auto n = static_cast<std::int16_t>(key.size());
    std::uint8_t len[kLengthBytes];
    std::memcpy(len, &n, sizeof n);
    arena.insert(arena.end(), len, len + kLengthBytes);
    arena.insert(arena.end(), key.begin(), key.end());
}

// Sorts `runs`, each index on a thread of its own, and gives them in key order of their first
// bytes.
std::vector<Run*> sort_all(std::vector<Run>& indexes) {
    std::vector<Run*> runs;
    for (Run& x : indexes) runs.push_back(&x);
    std::vector<std::function<void()>> tasks;
    try {
        for (Run* r : runs) tasks.emplace_back([r] { sort_run(*r); });
    } catch (...) {
        tasks.clear();
        for (Run* r : runs) sort_run(*r);
    }
    run_all(tasks);
    std::stable_sort(runs.begin(), runs.end(), first_byte_less);
    return runs;
}

// Sorts `indexes` and writes them into the scratch file of `spill`, counting each index's entries;
// then empties them, keeping their room. Gives "" or a message; throws nothing.
std::string write_run(std::vector<Run>& indexes, KeyCollector::Spill& spill) noexcept {
    try {
        const std::vector<Run*> runs = sort_all(indexes);
        for (std::size_t i = 0; i < runs.size(); ++i) {
            const Run& r = *runs[i];
            for (const Entry& e : r.entries) {
                const std::uint8_t* k = r.arena.data() + e.offset;
                const std::int16_t length = length_at(k);
                std::uint8_t head[6];
                store_i16(head, length);
                store_i32(head + 2, e.position);
                std::string m = spill.file->write(head, sizeof head);
                if (m.empty()) m = spill.file->write(k + kLengthBytes, static_cast<std::size_t>(length));
                if (!m.empty()) return m;
            }
            spill.counts[i] = r.entries.size();
        }
        for (Run& x : indexes) {
            x.arena.clear();
            x.entries.clear();
        }
        return "";
    } catch (...) {
        return "out of memory";  // short enough for the string's own room
    }
}

}  // namespace

KeyCollector::KeyCollector() = default;
KeyCollector::~KeyCollector() { finish_writing(); }

void KeyCollector::finish_writing() {
    if (writer_.joinable()) writer_.join();
}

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
            {0, static_cast<std::uint32_t>(catalog_.arena.size()), static_cast<std::int32_t>(x.tag)});
        append_to_arena(catalog_.arena, e);
        if (x.tag == 0) continue;
        Run run;
        run.first = tag_byte(x.tag);
        run.bytewise = is_bytewise(run.first);
        run.name = x.name;
        for (const std::string& f : x.fields) run.field_numbers.push_back(find_field(schema, f));
        indexes_.push_back(std::move(run));
    }
}

std::string KeyCollector::add(const std::vector<Value>& values, std::int32_t position) {
    for (std::size_t i = 0; i < indexes_.size(); ++i) {
        Run& x = indexes_[i];
        const std::size_t start = x.arena.size();
        x.arena.resize(start + kLengthBytes);
        x.arena.push_back(x.first);
        for (int n : x.field_numbers) {
            const auto f = static_cast<std::size_t>(n);
            append_key_value(x.arena, schema_->fields[f].type, values[f]);
        }
        const std::size_t length = x.arena.size() - start - kLengthBytes;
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
        const auto n = static_cast<std::int16_t>(length);
        std::memcpy(x.arena.data() + start, &n, sizeof n);
        const std::uint8_t* key = x.arena.data() + start + kLengthBytes;
        x.entries.push_back({key_prefix(key, length, x.bytewise), static_cast<std::uint32_t>(start), position});
    }
    key_count_ += indexes_.size();
    // Two runs are held, the one being filled and the one being written; a vector that grows
    // doubles: a quarter of the budget used by each leaves room for the next doubling.
    if (memory_ > 0 && used() > memory_ / 4) return spill();
    return "";
}

std::size_t KeyCollector::used() const {
    std::size_t n = 0;
    for (const Run& x : indexes_) n += x.arena.size() + x.entries.size() * sizeof(Entry);
    return n;
}

std::string KeyCollector::spill() {
    // One run is written at a time: the one before must be done.
    finish_writing();
    if (!writer_error_.empty()) return writer_error_;
    auto file = std::make_unique<host::SpillFile>();
    if (std::string m = file->create(spill_dir_); !m.empty()) return m;
    spills_.push_back({std::move(file), std::vector<std::uint64_t>(indexes_.size(), 0)});
    Spill& spill = spills_.back();  // no other is added before the writer is done
    if (writing_.empty()) {
        for (const Run& x : indexes_) {
            Run w;
            w.first = x.first;
            w.bytewise = x.bytewise;
            writing_.push_back(std::move(w));
        }
    }
    // The keys held go to the writer, and its emptied room is filled next.
    for (std::size_t i = 0; i < indexes_.size(); ++i) {
        indexes_[i].arena.swap(writing_[i].arena);
        indexes_[i].entries.swap(writing_[i].entries);
    }
    try {
        writer_ = std::thread([this, &spill] { writer_error_ = write_run(writing_, spill); });
    } catch (...) {
        // No thread: the run is written here.
        writer_error_ = write_run(writing_, spill);
    }
    return writer_error_;
}

std::string KeyCollector::sorted(std::unique_ptr<EntrySource>& out) {
    finish_writing();
    if (!writer_error_.empty()) return writer_error_;
    std::vector<Run>().swap(writing_);
    sort_catalog(catalog_);
    // The indexes in the order the scratch files hold them, then the catalogue among them.
    const std::vector<Run*> runs = sort_all(indexes_);
    std::vector<SortedSource::Group> groups{{&catalog_, -1}};
    for (std::size_t i = 0; i < runs.size(); ++i) groups.push_back({runs[i], static_cast<int>(i)});
    std::stable_sort(groups.begin(), groups.end(), [](const SortedSource::Group& a, const SortedSource::Group& b) {
        return first_byte_less(a.run, b.run);
    });
    auto source = std::make_unique<SortedSource>(std::move(groups), spills_);
    if (std::string m = source->start(); !m.empty()) return m;
    out = std::move(source);
    return "";
}

void KeyCollector::clear() {
    finish_writing();
    writer_error_.clear();
    writing_.clear();
    indexes_.clear();
    catalog_ = Run{};
    spills_.clear();
    key_count_ = 0;
}

}  // namespace tablebuild
