// The salvage walk: records by their length words while they are sound; at damage, the scan for
// the next sound record (a key's position, or any offset whose record is followed by two more
// sound ones), and the mend of a record whose length word alone was wrong. A record is sound when
// its length word is not 0, its body lies within the file, and the body holds exactly the
// header's number of fields, the last ending in its NUL; a deleted record met by the walk needs
// only to fit and be followed by a sound record. Bodies are read in small pieces and the count of NULs stops at the
// first too many, so the scan of a damaged stretch costs little per offset.
#include "tools/salvage.h"

#include <algorithm>

#include "common/bytes.h"

namespace tbltool {
namespace {

constexpr std::size_t kPiece = 4096;
constexpr int kChain = 3;  // sound records in a row that a scan takes as the walk found again

class Salvager {
public:
    Salvager(ReadOnlyFile& file, const DataHeader& header, const std::vector<std::uint32_t>& keys, Salvage& out)
        : file_(file), fields_(static_cast<std::size_t>(header.field_count)), first_(header.first_pos), keys_(keys),
          out_(out), size_(file.size()) {}

    void run() {
        out_ = Salvage{};
        std::uint64_t pos = first_;
        bool past_damage = false;
        while (pos < size_) {
            Look look = look_at(pos, true);
            if (look.sound) {
                take(pos, look, past_damage, false);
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
                take(start, mended, true, true);
                d.end = start + 2;
                d.mended = true;
            }
            out_.stretches.push_back(std::move(d));
            pos = resume;
            past_damage = true;
        }
        count_unused_keys();
    }

private:
    struct Look {
        bool sound = false;
        std::uint32_t span = 0;
        bool deleted = false;
        std::int16_t word = 0;
        std::string why;
    };

    void take(std::uint64_t pos, const Look& look, bool from_scan, bool mended) {
        SalvagedRecord r;
        r.position = static_cast<std::uint32_t>(pos);
        r.span = look.span;
        r.deleted = look.deleted;
        r.from_scan = from_scan;
        r.mended = mended;
        out_.records.push_back(r);
        if (from_scan) ++out_.from_scan;
    }

    bool is_key(std::uint64_t pos) const {
        return pos <= 0xFFFFFFFFu && std::binary_search(keys_.begin(), keys_.end(), static_cast<std::uint32_t>(pos));
    }

    // Whether the `length` bytes at `at` hold exactly the header's number of NULs, the last byte
    // being one of them.
    bool holds_fields(std::uint64_t at, std::uint64_t length) {
        if (length < fields_ || length == 0) return false;
        std::uint8_t last = 1;
        if (file_.read(at + length - 1, &last, 1) != 1 || last != 0) return false;
        std::size_t nuls = 0;
        std::uint8_t piece[kPiece];
        for (std::uint64_t done = 0; done < length;) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, length - done));
            if (file_.read(at + done, piece, want) != static_cast<long long>(want)) return false;
            for (std::size_t i = 0; i < want; ++i) {
                if (piece[i] == 0 && ++nuls > fields_) return false;
            }
            done += want;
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
        std::uint8_t word[2];
        if (pos + 2 > size_ || file_.read(pos, word, 2) != 2) {
            l.why = "the file ends 1 byte into a record's length word";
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

    void count_unused_keys() {
        std::size_t r = 0;
        for (std::uint32_t k : keys_) {
            while (r < out_.records.size() && out_.records[r].position < k) ++r;
            if (r == out_.records.size() || out_.records[r].position != k) ++out_.unused_keys;
        }
    }

    ReadOnlyFile& file_;
    std::size_t fields_;
    std::uint64_t first_;
    const std::vector<std::uint32_t>& keys_;
    Salvage& out_;
    std::uint64_t size_;
};

}  // namespace

void salvage_records(ReadOnlyFile& file, const DataHeader& header, const std::vector<std::uint32_t>& key_positions,
                     Salvage& out) {
    Salvager(file, header, key_positions, out).run();
}

std::string read_salvaged(ReadOnlyFile& file, const SalvagedRecord& record, StoredRecord& out) {
    out.position = record.position;
    const std::uint32_t body = record.span - 2;
    out.length = static_cast<std::int16_t>(record.deleted ? -static_cast<std::int32_t>(body)
                                                          : static_cast<std::int32_t>(body));
    out.body.resize(body);
    if (body > 0 && file.read(std::uint64_t{record.position} + 2, out.body.data(), body) != static_cast<long long>(body)) {
        return read_error(file.path());
    }
    return "";
}

}  // namespace tbltool
