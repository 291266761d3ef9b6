// The salvage walk: records by their length words while they are sound; at damage, the scan for
// the next sound record (a key's position, or any offset whose record is followed by two more
// sound ones), and the mend of a record whose length word alone was wrong. A record is sound when
// its length word is not 0, its body lies within the file, and the body holds exactly the
// header's number of fields, the last ending in its NUL, and what the check asks (its keys; past
// damage its fields too); a deleted record met by the walk needs only to fit and be followed by a
// sound record. Bytes come from a cache that the forward scan refills seldom, and the count of
// NULs stops at the first too many, so the scan of a damaged stretch costs little per offset.
// Records are handed on as they are found, so memory does not grow with them (the check holds the
// index's keys, as the index scan does). Also here: the check, the header worked out where the
// data file's own cannot be read, and the key values of records lost.
#include "schema/salvage.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <map>

#include "common/bytes.h"
#include "schema/key_layout.h"
#include "table/format.h"

namespace schema {
namespace {

constexpr int kChain = 3;  // sound records in a row that a scan takes as the walk found again

class Salvager {
public:
    Salvager(ReadOnlyFile& file, const DataHeader& header, const std::vector<std::uint32_t>& keys, Salvage& out,
             const SalvageSink& each, const RecordCheck* check, bool header_damaged)
        : file_(file),
          fields_(static_cast<std::size_t>(header.field_count)),
          first_(header.first_pos),
          keys_(keys),
          out_(out),
          each_(each),
          check_(check),
          past_damage_(header_damaged),
          size_(file.size()) {}

    std::string run() {
        out_ = Salvage{};
        std::uint64_t pos = first_;
        while (pos < size_) {
            Look look = look_at(pos, true);
            if (look.sound && look.deleted && is_key(pos) && live_body(pos + 2, look.span - 2)) {
                look.deleted = false;
                look.revived = true;
            }
            if (look.sound) {
                if (std::string m = take(pos, look, past_damage_, false); !m.empty()) return m;
                pos += look.span;
                continue;
            }
            const std::uint64_t start = pos;
            past_damage_ = true;
            // A length word that leads to a sound record, with no key naming a place before it:
            // the word is right and the body behind it is damaged. What lies inside is the tail
            // of that record, never a record of its own.
            if (look.word > 0 && start + look.span <= size_ && !key_inside(start, start + look.span) &&
                resumes_at(start + look.span)) {
                DamagedStretch d;
                d.start = start;
                d.end = start + look.span;
                d.why = look.why;
                out_.stretches.push_back(std::move(d));
                pos = start + look.span;
                continue;
            }
            const std::uint64_t resume = find_resume(start + 1);
            DamagedStretch d;
            d.start = start;
            d.end = resume;
            d.why = look.why;
            if (mends(start, resume)) {
                Look mended;
                mended.span = static_cast<std::uint32_t>(resume - start);
                // A key names only live records; else the damaged word's sign is all there is.
                mended.deleted = look.word < 0 && !is_key(start);
                d.end = start + 2;
                d.mended = true;
                out_.stretches.push_back(std::move(d));
                if (std::string m = take(start, mended, true, true); !m.empty()) return m;
            } else {
                out_.stretches.push_back(std::move(d));
            }
            pos = resume;
        }
        skip_keys_before(UINT64_MAX);
        return "";
    }

private:
    struct Look {
        bool sound = false;
        std::uint32_t span = 0;
        bool deleted = false;
        std::int16_t word = 0;
        bool revived = false;
        std::string why;
    };

    std::string take(std::uint64_t pos, const Look& look, bool from_scan, bool mended) {
        SalvagedRecord r;
        r.position = static_cast<std::uint32_t>(pos);
        r.span = look.span;
        r.deleted = look.deleted;
        r.from_scan = from_scan;
        r.mended = mended;
        r.revived = look.revived;
        if (r.revived) ++out_.revived;
        ++out_.records;
        if (from_scan) ++out_.from_scan;
        skip_keys_before(pos);
        last_start_ = pos;
        last_end_ = pos + look.span;
        last_from_scan_ = from_scan;
        if (next_key_ < keys_.size() && keys_[next_key_] == pos) {
            ++next_key_;
            // A deleted record whose body does not hold the fields: the record the key knows is lost.
            if (r.deleted) {
                ++out_.lost_keys;
                out_.lost_positions.push_back(r.position);
            }
        }
        return each_(r);
    }

    // Counts the key positions below `pos` that no record took: in a damaged stretch or past the
    // end of the file, the record there is lost; elsewhere, the key is wrong.
    void skip_keys_before(std::uint64_t pos) {
        const std::vector<DamagedStretch>& d = out_.stretches;
        while (next_key_ < keys_.size() && keys_[next_key_] < pos) {
            const std::uint64_t k = keys_[next_key_++];
            while (next_stretch_ < d.size() && d[next_stretch_].end <= k) ++next_stretch_;
            if (k >= size_) {
                ++out_.past_end_keys;
                out_.lost_positions.push_back(static_cast<std::uint32_t>(k));
            } else if (next_stretch_ < d.size() && d[next_stretch_].start <= k) {
                ++out_.lost_keys;
                out_.lost_positions.push_back(static_cast<std::uint32_t>(k));
            } else if (last_from_scan_ && last_start_ < k && k < last_end_) {
                // Under a record found past damage: the index knows another record there.
                ++out_.overlapped_keys;
                out_.lost_positions.push_back(static_cast<std::uint32_t>(k));
            } else {
                ++out_.unused_keys;
            }
        }
    }

    // Whether a key names a place strictly between `a` and `b`.
    bool key_inside(std::uint64_t a, std::uint64_t b) const {
        const auto it = std::upper_bound(keys_.begin(), keys_.end(), a);
        return it != keys_.end() && *it < b;
    }

    // Whether the `length` bytes at `at` are the body of a live record: the header's number of
    // fields and what the check asks, all of it past damage, its keys before (`why` gets its words).
    bool live_body(std::uint64_t at, std::uint64_t length, std::string* why = nullptr) {
        if (!holds_fields(at, length)) return false;
        if (check_ == nullptr) return true;
        const std::uint8_t* b = bytes(at, static_cast<std::size_t>(length));
        if (b == nullptr) return false;
        std::uint32_t copy_of = 0;
        std::string m = check_->why_not(static_cast<std::uint32_t>(at - 2),
                                        std::string_view(reinterpret_cast<const char*>(b), length), past_damage_,
                                        &copy_of);
        if (!m.empty() && copy_of != 0) out_.copies.emplace(static_cast<std::uint32_t>(at - 2), copy_of);
        if (m.empty()) return true;
        if (why != nullptr) *why = std::move(m);
        return false;
    }

    bool is_key(std::uint64_t pos) const {
        return pos <= 0xFFFFFFFFu && std::binary_search(keys_.begin(), keys_.end(), static_cast<std::uint32_t>(pos));
    }

    // The bytes from `at` to `at + n` (n at most one record's span), from a cache that a forward
    // scan refills seldom; null when the file cannot be read there.
    const std::uint8_t* bytes(std::uint64_t at, std::size_t n) {
        if (at < cache_start_ || at + n > cache_start_ + cache_.size()) {
            // Some bytes before `at` come too: the scan goes back to the offset after the one
            // whose chain of records it followed.
            const std::uint64_t start = at - std::min<std::uint64_t>(at, kCacheBehind);
            cache_.resize(kCache);
            const long long got = file_.read(start, cache_.data(), kCache);
            if (got < 0) {
                cache_.clear();
                return nullptr;
            }
            cache_.resize(static_cast<std::size_t>(got));
            cache_start_ = start;
            if (at + n > cache_start_ + cache_.size()) return nullptr;
        }
        return cache_.data() + (at - cache_start_);
    }

    // Whether the `length` bytes at `at` hold exactly the header's number of NULs, the last byte
    // being one of them.
    bool holds_fields(std::uint64_t at, std::uint64_t length) {
        if (length < fields_ || length == 0) return false;
        const std::uint8_t* b = bytes(at, static_cast<std::size_t>(length));
        if (b == nullptr || b[length - 1] != 0) return false;
        std::size_t nuls = 0;
        for (std::uint64_t i = 0; i < length; ++i) {
            if (b[i] == 0 && ++nuls > fields_) return false;
        }
        return nuls == fields_;
    }

    // What lies at `pos`. A deleted record is sound when it fits and, with `follow`, a sound
    // record (or the end of the file) follows it; without, when its body holds the fields as a
    // live record's does.
    Look look_at(std::uint64_t pos, bool follow) {
        Look l;
        if (pos > 0xFFFFFFFFu - 2) {
            l.why = "the file goes on past the 4 GiB that record positions can name";
            return l;
        }
        const std::uint8_t* word = pos + 2 <= size_ ? bytes(pos, 2) : nullptr;
        if (word == nullptr) {
            l.why = pos + 2 > size_ ? "the file ends 1 byte into a record's length word" : read_error(file_.path());
            return l;
        }
        l.word = table_format::length_word(word);
        if (l.word == 0) {
            l.why = "the length word is 0";
            return l;
        }
        const std::uint32_t body = table_format::body_bytes(l.word);
        l.deleted = table_format::is_deleted(l.word);
        l.span = table_format::record_bytes(l.word);
        if (pos + l.span > size_) {
            l.why = std::string(l.deleted ? "a deleted record's" : "the record's") + " length word says " +
                    std::to_string(body) + " bytes, but only " + std::to_string(size_ - pos - 2) +
                    " are left in the file";
            return l;
        }
        if (l.deleted && follow) {
            l.sound = pos + l.span == size_ || look_at(pos + l.span, false).sound;
            if (!l.sound) l.why = "a deleted record's length word leads to no record";
            return l;
        }
        if (!holds_fields(pos + 2, body)) {
            l.why = "the record's length word says " + std::to_string(body) + " bytes, which do not hold its " +
                    std::to_string(fields_) + (fields_ == 1 ? " field" : " fields");
            return l;
        }
        std::string why;
        l.sound = live_body(pos + 2, body, &why);
        if (!l.sound) l.why = "the record there is not one of the table's: " + why;
        return l;
    }

    // The first offset from `from` on where the walk can go on: a sound record that a key names,
    // or one followed by two more sound records, by a key's record or by the end of the file. The
    // end of the file when there is none.
    std::uint64_t find_resume(std::uint64_t from) {
        for (std::uint64_t q = from; q + 2 <= size_; ++q) {
            if (resumes_at(q)) return q;
        }
        return size_;
    }

    bool resumes_at(std::uint64_t q) {
        std::uint64_t at = q;
        for (int chained = 0; chained < kChain; ++chained) {
            if (at == size_ || (chained > 0 && is_key(at))) return true;
            const Look l = look_at(at, false);
            if (!l.sound) return false;
            if (chained == 0 && is_key(at)) return true;
            at += l.span;
        }
        return true;
    }

    // Whether the bytes from `start` to `end` are one record whose length word alone is wrong.
    bool mends(std::uint64_t start, std::uint64_t end) {
        if (end <= start + 2 || end - start - 2 > 32767) return false;
        return live_body(start + 2, end - start - 2);
    }

    static constexpr std::size_t kCache = std::size_t{256} << 10;  // well over three records' spans
    static constexpr std::uint64_t kCacheBehind = std::uint64_t{96} << 10;

    ReadOnlyFile& file_;
    std::size_t fields_;
    std::uint64_t first_;
    const std::vector<std::uint32_t>& keys_;
    Salvage& out_;
    const SalvageSink& each_;
    const RecordCheck* check_;
    bool past_damage_;  // the walk has met damage: records are held to the check
    std::uint64_t size_;
    std::uint64_t last_start_ = 0;  // the record taken last
    std::uint64_t last_end_ = 0;
    bool last_from_scan_ = false;
    std::size_t next_key_ = 0;
    std::size_t next_stretch_ = 0;
    std::vector<std::uint8_t> cache_;
    std::uint64_t cache_start_ = 0;
};

}  // namespace

std::string salvage_records(ReadOnlyFile& file, const DataHeader& header,
                            const std::vector<std::uint32_t>& key_positions, Salvage& out, const SalvageSink& each,
                            const RecordCheck* check, bool header_damaged) {
    return Salvager(file, header, key_positions, out, each, check, header_damaged).run();
}

std::vector<std::uint32_t> key_positions(const IndexScan& index) {
    std::vector<std::uint32_t> keys(index.chain_positions);
    for (const auto& tag_keys : index.keys) {
        for (const DataKey& k : tag_keys) keys.push_back(k.position);
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

std::string read_salvaged(ReadOnlyFile& file, const SalvagedRecord& record, StoredRecord& out) {
    out.position = record.position;
    const std::uint32_t body = record.span - 2;
    out.length =
        static_cast<std::int16_t>(record.deleted ? -static_cast<std::int32_t>(body) : static_cast<std::int32_t>(body));
    out.body.resize(body);
    if (body > 0 &&
        file.read(std::uint64_t{record.position} + 2, out.body.data(), body) != static_cast<long long>(body)) {
        return read_error(file.path());
    }
    return "";
}

// ---- What a record past damage must be ---------------------------------------------------------------

namespace {

// Text of a field as a record of the table holds it: no control byte but a tab or a line end.
bool text_like(std::string_view v) {
    for (char ch : v) {
        const auto c = static_cast<std::uint8_t>(ch);
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) return false;
    }
    return true;
}

// The record that starts at `position`, when it is a live one with `fields` fields.
bool read_live_record(ReadOnlyFile& file, std::uint32_t position, std::size_t fields, StoredRecord& r,
                      SplitFields& split) {
    RecordWalk one(file, position);
    std::string problem;
    if (one.next(r, problem) != RecordWalk::Step::record || r.length <= 0) return false;
    split = split_fields(r.body);
    return split.terminated && split.fields.size() == fields;
}

}  // namespace

void RecordCheck::prepare(const Schema& schema, const IndexScan* index, ReadOnlyFile& file,
                          const DataHeader& header, bool index_sound) {
    schema_ = schema;
    require_named_ = false;
    notes_.clear();
    named_.clear();
    by_hash_.clear();
    first_on_ = 0;
    for (bool& b : on_tags_) b = false;
    if (std::string m = prepare_keys(schema_, keys_); !m.empty()) {
        keys_ = SchemaKeys{};
        notes_.push_back("the schema's indexes cannot make keys (" + m + "): records are not checked against keys");
    }
    on_.assign(keys_.indexes.size(), false);
    if (index == nullptr || !index->readable) return;
    const std::size_t fields = static_cast<std::size_t>(header.field_count);
    std::vector<std::vector<std::uint8_t>> built;
    StoredRecord r;
    SplitFields split;
    std::size_t best_distinct = 0;
    for (std::size_t i = 0; i < keys_.indexes.size(); ++i) {
        const std::uint8_t tag = tag_byte(keys_.indexes[i]->tag);
        std::uint64_t tested = 0;
        std::uint64_t matched = 0;
        for (const SampleKey& k : index->samples[tag]) {
            if (!read_live_record(file, k.position, fields, r, split)) continue;
            ++tested;
            if (record_keys(keys_, split.fields, built).empty() && built[i] == k.key) ++matched;
        }
        on_[i] = matched > 0 && matched * 4 >= tested * 3;
        on_tags_[tag] = on_[i];
        if (!on_[i] && !index->keys[tag].empty()) {
            notes_.push_back("index \"" + keys_.indexes[i]->name + "\": " + std::to_string(tested - matched) + " of " +
                             std::to_string(tested) + " of its first keys are not the ones build makes from their " +
                             "records, so records past damage are not checked against its keys");
        }
        if (!on_[i]) continue;
        for (const DataKey& k : index->keys[tag]) named_.push_back({k.position, tag, k.hash});
        require_named_ = require_named_ || index_sound;
        // The index whose keys are the most distinct finds the other places of a record's keys
        // with the fewest candidates.
        std::vector<std::pair<std::uint64_t, std::uint32_t>> mine;
        for (const DataKey& k : index->keys[tag]) mine.push_back({k.hash, k.position});
        std::sort(mine.begin(), mine.end());
        std::size_t distinct = 0;
        for (std::size_t n = 0; n < mine.size(); ++n) distinct += n == 0 || mine[n].first != mine[n - 1].first;
        if (distinct > best_distinct) {
            best_distinct = distinct;
            first_on_ = i;
            by_hash_ = std::move(mine);
        }
    }
    std::sort(named_.begin(), named_.end());
}

std::string RecordCheck::why_not(std::uint32_t position, std::string_view body, bool past_damage,
                                 std::uint32_t* copy_of) const {
    const SplitFields s = split_fields(body);
    if (!s.terminated || s.fields.size() != schema_.fields.size()) {
        return past_damage ? "it holds " + std::to_string(s.fields.size()) + " fields, the schema names " +
                                 std::to_string(schema_.fields.size())
                           : "";
    }
    std::string text;
    for (std::size_t i = 0; i < s.fields.size() && past_damage; ++i) {
        const FieldDef& f = schema_.fields[i];
        if (f.type == FieldType::text) {
            if (!text_like(s.fields[i])) return "field " + f.name + " holds a control byte, which text does not";
        } else if (std::string m = field_as_input(s.fields[i], f.type, text); !m.empty()) {
            return "field " + f.name + " " + m;
        }
    }
    const auto [from, to] = std::equal_range(named_.begin(), named_.end(), NamedKey{position, 0, 0});
    const std::string unnamed =
        require_named_ ? "no key of the index names it, and the index file is sound (a copy, or what is left of "
                         "another record)"
                       : "";
    if (from == to && (!past_damage || by_hash_.empty())) return unnamed;
    std::vector<std::vector<std::uint8_t>> built;
    if (std::string m = record_keys(keys_, s.fields, built); !m.empty()) return past_damage ? m : "";
    if (from == to) {
        // No key names it: it must not be, by every index that is on, a record the index knows
        // at another place.
        const std::uint64_t first = key_hash(built[first_on_].data(), built[first_on_].size());
        const auto [a, b] = std::equal_range(by_hash_.begin(), by_hash_.end(), std::pair{first, std::uint32_t{0}},
                                             [](const auto& x, const auto& y) { return x.first < y.first; });
        for (auto q = a; q != b; ++q) {
            const auto [qa, qb] = std::equal_range(named_.begin(), named_.end(), NamedKey{q->second, 0, 0});
            bool all = true;
            for (std::size_t i = 0; i < keys_.indexes.size() && all; ++i) {
                if (!on_[i]) continue;
                const std::uint8_t tag = tag_byte(keys_.indexes[i]->tag);
                const std::uint64_t hash = key_hash(built[i].data(), built[i].size());
                bool found = false;
                for (auto k = qa; k != qb; ++k) found = found || (k->tag == tag && k->hash == hash);
                all = found;
            }
            if (all) {
                if (copy_of != nullptr) *copy_of = q->second;
                return "no key names it, and its keys are those the index holds for the record at offset " +
                       std::to_string(q->second) + " (a copy of it, or what is left of it)";
            }
        }
        return unnamed;
    }
    // For each index: where its keys name this place, one of them is the key the fields make (a
    // second key of the index may name it wrongly; that is the index's damage, not the record's).
    for (std::size_t i = 0; i < keys_.indexes.size(); ++i) {
        if (!on_[i]) continue;
        const std::uint8_t tag = tag_byte(keys_.indexes[i]->tag);
        const std::uint64_t hash = key_hash(built[i].data(), built[i].size());
        bool named_here = false;
        bool matched = false;
        for (auto k = from; k != to; ++k) {
            if (k->tag != tag) continue;
            named_here = true;
            matched = matched || k->hash == hash;
        }
        if (named_here && !matched) {
            return "its fields do not make the key that index \"" + keys_.indexes[i]->name + "\" holds for it";
        }
    }
    return "";
}

// ---- A damaged header -------------------------------------------------------------------------------

namespace {

// The number of NULs of the record at `at` when its length word is positive, its body lies in
// the file and ends in a NUL; else 0.
std::size_t fields_at(ReadOnlyFile& file, std::uint64_t at, std::uint32_t& span) {
    span = 0;
    std::uint8_t w[2];
    if (file.read(at, w, 2) != 2) return 0;
    const std::int16_t word = table_format::length_word(w);
    if (word <= 0 || at + 2 + static_cast<std::uint64_t>(word) > file.size()) return 0;
    std::string body(static_cast<std::size_t>(word), '\0');
    if (file.read(at + 2, body.data(), body.size()) != static_cast<long long>(body.size()) || body.back() != 0) {
        return 0;
    }
    span = 2 + static_cast<std::uint32_t>(word);
    return static_cast<std::size_t>(std::count(body.begin(), body.end(), '\0'));
}

// Names the fields that the catalogue's indexes key on: for each key field of an index in turn,
// the field whose values, laid out as build lays keys out (under some type), continue the keys of
// the records its first keys name. Gives how many fields were named.
std::size_t name_key_fields(ReadOnlyFile& file, const IndexScan& index, std::size_t count,
                            std::vector<std::string>& names, std::vector<bool>& named) {
    constexpr std::size_t kRecords = 16;
    const FieldType types[] = {FieldType::text,      FieldType::char_type,  FieldType::short_type,
                               FieldType::long_type, FieldType::float_type, FieldType::double_type};
    std::size_t done = 0;
    const std::vector<CatalogEntry>& catalog = index.catalog.empty() ? index.chain_catalog : index.catalog;
    for (const CatalogEntry& e : catalog) {
        if (e.tag == 0 || e.tag < -128 || e.tag > 127) continue;
        struct Sample {
            std::string body;
            std::vector<std::string_view> fields;
            const std::vector<std::uint8_t>* key;
            std::size_t at = 1;  // bytes of the key matched so far: the tag byte
        };
        std::vector<Sample> samples;
        StoredRecord r;
        SplitFields split;
        for (const SampleKey& k : index.samples[tag_byte(e.tag)]) {
            if (samples.size() == kRecords) break;
            if (!read_live_record(file, k.position, count, r, split)) continue;
            Sample x;
            x.body = r.body;
            x.fields = split_fields(x.body).fields;
            x.key = &k.key;
            samples.push_back(std::move(x));
        }
        if (samples.empty()) continue;
        for (const std::string& key_field : e.fields) {
            bool found = false;
            for (std::size_t i = 0; i < count && !found; ++i) {
                for (FieldType t : types) {
                    std::vector<std::size_t> ends;
                    std::string text;
                    for (const Sample& x : samples) {
                        std::vector<std::uint8_t> part;
                        if (!field_as_input(x.fields[i], t, text).empty() || !append_key_field(part, t, text).empty() ||
                            x.at + part.size() > x.key->size() ||
                            !std::equal(part.begin(), part.end(), x.key->begin() + static_cast<long>(x.at))) {
                            break;
                        }
                        ends.push_back(x.at + part.size());
                    }
                    if (ends.size() != samples.size()) continue;
                    for (std::size_t n = 0; n < samples.size(); ++n) samples[n].at = ends[n];
                    if (!named[i]) {
                        names[i] = key_field;
                        named[i] = true;
                        ++done;
                    }
                    found = true;
                    break;
                }
            }
            if (!found) break;
        }
    }
    return done;
}

}  // namespace

std::string recover_header(ReadOnlyFile& file, const std::vector<std::uint32_t>& key_positions,
                           const IndexScan* index, const Schema* schema, DataHeader& out, std::string& how) {
    out = DataHeader{};
    const std::uint64_t size = file.size();
    std::uint8_t head[2] = {0, 0};
    const std::uint16_t block = file.read(0, head, 2) == 2 ? load_u16(head) : 0;
    std::size_t count = 0;
    std::string count_from;
    std::uint32_t span = 0;
    if (schema != nullptr) {
        count = schema->fields.size();
        count_from = "the schema";
    }
    if (count == 0) {
        // The number of fields most of the records the keys name hold.
        std::map<std::size_t, std::uint64_t> seen;
        for (std::size_t i = 0; i < key_positions.size() && i < 256; ++i) {
            if (const std::size_t n = fields_at(file, key_positions[i], span); n > 0) ++seen[n];
        }
        std::uint64_t best = 0;
        for (const auto& [n, times] : seen) {
            if (times > best) {
                best = times;
                count = n;
            }
        }
        if (count > 0) count_from = "the records the index names";
    }
    if (count == 0) {
        // Three records in a row that hold one number of fields.
        for (std::uint64_t q = 4; q + 2 <= size && q < (std::uint64_t{1} << 20) && count == 0; ++q) {
            const std::size_t n = fields_at(file, q, span);
            if (n == 0) continue;
            std::uint64_t at = q + span;
            int chained = 1;
            while (chained < 3 && at < size && fields_at(file, at, span) == n) {
                at += span;
                ++chained;
            }
            if (chained == 3 || at == size) count = n;
        }
        if (count > 0) count_from = "a run of records that hold it";
    }
    if (count == 0 || count > 32767) {
        return "the header is damaged, and the number of fields cannot be worked out from the records: give "
               "--schema FILE with the table's fields";
    }
    // Where the records begin: the first offset from which records of that many fields (or
    // deleted ones) follow each other up to a record a key names, or without keys three in a row
    // or to the end of the file; behind the name block first, if records begin there.
    const auto records_begin_at = [&](std::uint64_t q) {
        std::uint64_t at = q;
        for (int i = 0; i < 8; ++i) {
            if (at == size) return key_positions.empty() && i > 0;
            if (i > 0 && std::binary_search(key_positions.begin(), key_positions.end(), at)) return true;
            if (key_positions.empty() && i == 3) return true;
            std::uint8_t w[2];
            if (file.read(at, w, 2) != 2) return false;
            const std::int16_t word = table_format::length_word(w);
            if (word == 0) return false;
            if (word > 0) {
                if (fields_at(file, at, span) != count) return false;
            } else {
                span = table_format::record_bytes(word);
                if (at + span > size) return false;
            }
            at += span;
        }
        return false;
    };
    std::uint64_t first = 4;
    const std::uint64_t after_block = 4 + std::uint64_t{block};
    const std::uint64_t last = std::min<std::uint64_t>(
        {size, key_positions.empty() ? size : key_positions.front(), std::uint64_t{1} << 20});
    if (block > 0 && after_block <= last && records_begin_at(after_block)) {
        first = after_block;
    } else {
        for (std::uint64_t q = 4; q <= last && q + 2 <= size; ++q) {
            if (records_begin_at(q)) {
                first = q;
                break;
            }
        }
    }
    out.field_count = static_cast<std::int16_t>(count);
    out.first_pos = static_cast<std::uint32_t>(std::min<std::uint64_t>(first, size));
    out.block_length = static_cast<std::uint16_t>(out.first_pos >= 4 ? out.first_pos - 4 : 0);
    std::string names_from;
    if (schema != nullptr) {
        for (const FieldDef& f : schema->fields) out.names.push_back(f.name);
        names_from = "the schema";
    } else if (first > 4) {
        std::string names(static_cast<std::size_t>(first - 4), '\0');
        if (file.read(4, names.data(), names.size()) == static_cast<long long>(names.size())) {
            std::size_t at = 0;
            while (out.names.size() < count) {
                const std::size_t nul = names.find('\0', at);
                if (nul == std::string::npos || nul == at) break;
                out.names.push_back(names.substr(at, nul - at));
                at = nul + 1;
            }
        }
        if (out.names.size() == count) {
            names_from = "the header's name block";
        } else {
            out.names.clear();
        }
    }
    if (out.names.empty()) {
        for (std::size_t i = 0; i < count; ++i) out.names.push_back("FIELD" + std::to_string(i + 1));
        std::vector<bool> named(count, false);
        const std::size_t by_keys =
            index != nullptr && index->readable ? name_key_fields(file, *index, count, out.names, named) : 0;
        names_from = by_keys == 0 ? "nowhere (the header's name block does not hold them): they are FIELD1 to FIELD" +
                                        std::to_string(count)
                                  : "the catalogue for the " + std::to_string(by_keys) +
                                        (by_keys == 1 ? " field" : " fields") +
                                        " its indexes key on (found by the keys of the records), the others are "
                                        "FIELD and their number";
    }
    how = "the field count (" + std::to_string(count) + ") comes from " + count_from + ", the names from " +
          names_from + "; the records begin at offset " + std::to_string(out.first_pos) +
          (block > 0 && first == after_block ? ", behind the name block" : "");
    return "";
}

// ---- Records lost -----------------------------------------------------------------------------------

namespace {

// The digits of a number in a key, base 32 as build writes them.
bool key_digits(const std::uint8_t*& at, const std::uint8_t* end, int count, std::uint64_t& value) {
    if (end - at < count) return false;
    value = 0;
    for (int i = 0; i < count; ++i) {
        const std::uint8_t c = *at++;
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        if (c >= 'A' && c <= 'V') d = c - 'A' + 10;
        if (d < 0) return false;
        value = (value << 5) | static_cast<std::uint64_t>(d);
    }
    return true;
}

template <typename T>
std::string shortest(T v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// One key field's value, as build laid it out for `type`.
bool key_value(const std::uint8_t*& at, const std::uint8_t* end, FieldType type, std::string& out) {
    std::uint64_t u = 0;
    switch (type) {
    case FieldType::text: {
        const std::uint8_t* nul = std::find(at, end, std::uint8_t{0});
        if (nul == end) return false;
        out.assign(reinterpret_cast<const char*>(at), static_cast<std::size_t>(nul - at));
        at = nul + 1;
        return true;
    }
    case FieldType::char_type:
        if (!key_digits(at, end, 2, u)) return false;
        out = std::to_string(static_cast<std::int8_t>(static_cast<std::uint8_t>(u ^ 0x80u)));
        return true;
    case FieldType::short_type:
        if (!key_digits(at, end, 4, u)) return false;
        out = std::to_string(static_cast<std::int16_t>(static_cast<std::uint16_t>(u ^ 0x8000u)));
        return true;
    case FieldType::long_type:
        if (!key_digits(at, end, 7, u)) return false;
        out = std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(u ^ 0x80000000u)));
        return true;
    case FieldType::float_type: {
        if (!key_digits(at, end, 7, u)) return false;
        auto bits = static_cast<std::uint32_t>(u);
        bits = (bits & 0x80000000u) != 0 ? bits & 0x7FFFFFFFu : ~bits;
        out = shortest(std::bit_cast<float>(bits));
        return true;
    }
    case FieldType::double_type: {
        if (!key_digits(at, end, 13, u)) return false;
        constexpr std::uint64_t top = std::uint64_t{1} << 63;
        u = (u & top) != 0 ? u & ~top : ~u;
        out = shortest(std::bit_cast<double>(u));
        return true;
    }
    }
    return false;
}

}  // namespace

void lost_records(ReadOnlyFile& index_file, const std::vector<CatalogEntry>& catalog,
                  const std::vector<std::uint32_t>& positions, const RecordCheck* check, LostRecords& out) {
    out = LostRecords{};
    const auto column_of = [&](const std::string& name) {
        for (std::size_t i = 0; i < out.fields.size(); ++i) {
            if (fold_equal(out.fields[i].c_str(), name.c_str())) return static_cast<int>(i);
        }
        return -1;
    };
    for (const CatalogEntry& e : catalog) {
        if (e.tag == 0 || e.tag < -128 || e.tag > 127) continue;
        for (const std::string& f : e.fields) {
            if (column_of(f) < 0) out.fields.push_back(f);
        }
    }
    if (check != nullptr) {
        // In the data file's order of fields.
        const auto field_index = [&](const std::string& name) {
            const std::vector<FieldDef>& f = check->schema().fields;
            for (std::size_t i = 0; i < f.size(); ++i) {
                if (fold_equal(f[i].name.c_str(), name.c_str())) return i;
            }
            return f.size();
        };
        std::stable_sort(out.fields.begin(), out.fields.end(), [&](const std::string& a, const std::string& b) {
            return field_index(a) < field_index(b);
        });
    }
    for (std::uint32_t p : positions) out.records.push_back({p, std::vector<std::string>(out.fields.size())});
    if (positions.empty()) return;
    IndexScan scan;
    scan.keep_keys = false;
    scan.samples_per_tag = SIZE_MAX;
    scan.sample_positions = &positions;
    FindingLog quiet(nullptr, 1);
    scan_index(index_file, quiet, scan);
    const auto type_of = [&](const std::string& name) {
        if (check != nullptr) {
            for (const FieldDef& f : check->schema().fields) {
                if (fold_equal(f.name.c_str(), name.c_str())) return f.type;
            }
        }
        return FieldType::text;
    };
    for (const CatalogEntry& e : catalog) {
        if (e.tag == 0 || e.tag < -128 || e.tag > 127) continue;
        const std::uint8_t tag = tag_byte(e.tag);
        for (const SampleKey& k : scan.samples[tag]) {
            const auto it = std::lower_bound(
                out.records.begin(), out.records.end(), k.position,
                [](const LostRecords::Record& r, std::uint32_t p) { return r.position < p; });
            if (it == out.records.end() || it->position != k.position) continue;
            const std::uint8_t* at = k.key.data() + 1;
            const std::uint8_t* end = k.key.data() + k.key.size();
            // Keys whose layout the check did not learn are read as build lays them all the same,
            // where they read whole that way.
            bool whole = true;
            std::vector<std::string> values(e.fields.size());
            for (std::size_t f = 0; f < e.fields.size() && whole; ++f) {
                whole = key_value(at, end, type_of(e.fields[f]), values[f]);
            }
            if (!whole || at != end) {
                // Not laid out as build lays it: the key's bytes, in the first key field's column.
                values.assign(e.fields.size(), "");
                if (!values.empty()) values[0].assign(reinterpret_cast<const char*>(k.key.data() + 1), k.key.size() - 1);
            }
            for (std::size_t f = 0; f < e.fields.size(); ++f) {
                std::string& cell = it->values[static_cast<std::size_t>(column_of(e.fields[f]))];
                if (cell.empty()) cell = values[f];
            }
        }
    }
}

}  // namespace schema
