// The salvage walk: records by their length words while they are sound; at damage, the scan for
// the next sound record (a key's position, or any offset whose record is followed by two more
// sound ones), and the mend of a record whose length word alone was wrong. A record is sound when
// its length word is not 0, its body lies within the file, and the body holds exactly the
// header's number of fields, the last ending in its NUL; a deleted record met by the walk needs
// only to fit and be followed by a sound record. Bytes come from a cache that the forward scan
// refills seldom, and the count of NULs stops at the first too many, so the scan of a damaged
// stretch costs little per offset. Records are handed on as they are found, so memory does not
// grow with them.
#include "schema/salvage.h"

#include <algorithm>

#include "common/bytes.h"

namespace schema {
namespace {

constexpr int kChain = 3;  // sound records in a row that a scan takes as the walk found again

class Salvager {
public:
    Salvager(ReadOnlyFile& file, const DataHeader& header, const std::vector<std::uint32_t>& keys, Salvage& out,
             const SalvageSink& each)
        : file_(file),
          fields_(static_cast<std::size_t>(header.field_count)),
          first_(header.first_pos),
          keys_(keys),
          out_(out),
          each_(each),
          size_(file.size()) {}

    std::string run() {
        out_ = Salvage{};
        std::uint64_t pos = first_;
        bool past_damage = false;
        while (pos < size_) {
            Look look = look_at(pos, true);
            if (look.sound && look.deleted && is_key(pos) && holds_fields(pos + 2, look.span - 2)) {
                look.deleted = false;
                look.revived = true;
            }
            if (look.sound) {
                if (std::string m = take(pos, look, past_damage, false); !m.empty()) return m;
                pos += look.span;
                continue;
            }
            const std::uint64_t start = pos;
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
            past_damage = true;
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
            } else {
                ++out_.unused_keys;
            }
        }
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
        l.word = load_i16(word);
        if (l.word == 0) {
            l.why = "the length word is 0";
            return l;
        }
        const std::uint32_t body = l.word < 0 ? static_cast<std::uint32_t>(-static_cast<std::int32_t>(l.word))
                                              : static_cast<std::uint32_t>(l.word);
        l.deleted = l.word < 0;
        l.span = 2 + body;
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
        l.sound = holds_fields(pos + 2, body);
        if (!l.sound) {
            l.why = "the record's length word says " + std::to_string(body) + " bytes, which do not hold its " +
                    std::to_string(fields_) + (fields_ == 1 ? " field" : " fields");
        }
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
        return holds_fields(start + 2, end - start - 2);
    }

    static constexpr std::size_t kCache = std::size_t{256} << 10;  // well over three records' spans
    static constexpr std::uint64_t kCacheBehind = std::uint64_t{96} << 10;

    ReadOnlyFile& file_;
    std::size_t fields_;
    std::uint64_t first_;
    const std::vector<std::uint32_t>& keys_;
    Salvage& out_;
    const SalvageSink& each_;
    std::uint64_t size_;
    std::size_t next_key_ = 0;
    std::size_t next_stretch_ = 0;
    std::vector<std::uint8_t> cache_;
    std::uint64_t cache_start_ = 0;
};

}  // namespace

std::string salvage_records(ReadOnlyFile& file, const DataHeader& header,
                            const std::vector<std::uint32_t>& key_positions, Salvage& out, const SalvageSink& each) {
    return Salvager(file, header, key_positions, out, each).run();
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

}  // namespace schema
