// Schema inference. Three clues, in this order:
//   1. The values. Every record's fields are weighed: a numeric field decodes, under the field value
//      encoding, to the same width in every record (1 char, 2 short, 4 long or float, 8 double),
//      and its bytes seldom read as text (zero bytes become escapes, and small numbers hold control
//      bytes); a text field varies in length or reads as text throughout. Four bytes are a long or
//      a float: the reading under which more values are plausible numbers wins (a float's bits read
//      as a long are above 2^29 for every magnitude from 1e-9 up; a long's read as a float are
//      denormal, not a number, or have many digits).
//   2. The keys. An index key holds each key field in a layout of its type (text upper-cased and
//      NUL-ended, numbers as fixed-width digits that also tell a long from a float by how negative
//      values are mapped), so the keys of the first records in each index's order are rebuilt from
//      their records under the candidate types, and the types that rebuild the most keys win.
//   3. The catalogue: index names, tags and key fields as stored.
#include "schema/schema_infer.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>

#include "common/bytes.h"
#include "schema/field_text.h"
#include "schema/findings.h"
#include "schema/index_scan.h"
#include "schema/key_layout.h"
#include "schema/salvage.h"
#include "schema/text.h"

namespace schema {
namespace {

constexpr std::size_t kSamplesPerTag = 256;  // keys of each index rebuilt from their records
constexpr std::size_t kMaxCombinations = 243;
constexpr std::size_t kDeletedKept = 10000;  // deleted records weighed when there is no live one

// What the values of one field showed.
struct FieldStats {
    std::uint64_t values = 0;
    std::map<std::size_t, std::uint64_t> widths;  // decoded width -> values; malformed under SIZE_MAX
    std::uint64_t not_texty = 0;                  // values holding a control byte or an escape
    std::uint64_t plausible_long = 0;
    std::uint64_t plausible_float = 0;
    std::uint64_t plausible_double = 0;
    std::uint64_t zero4 = 0;  // four zero bytes: 0 under both readings
};

bool texty(std::string_view raw) {
    for (char ch : raw) {
        const auto c = static_cast<std::uint8_t>(ch);
        if (c == 0x80) return false;
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
        if (c == 0x7F) return false;
    }
    return true;
}

// Significant digits of the shortest decimal form that reads back as `v`.
template <typename T>
int significant_digits(T v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    int digits = 0;
    int pending_zeros = 0;
    bool started = false;
    for (const char* p = buf; p < r.ptr; ++p) {
        if (*p == 'e' || *p == 'E') break;
        if (*p < '0' || *p > '9') continue;
        if (*p == '0') {
            if (started) ++pending_zeros;
            continue;
        }
        started = true;
        digits += pending_zeros + 1;
        pending_zeros = 0;
    }
    return digits;
}

bool plausible_float(std::uint32_t bits) {
    if ((bits & 0x7FFFFFFFu) == 0) return true;
    const float f = std::bit_cast<float>(bits);
    if (!std::isnormal(f)) return false;
    const float a = std::fabs(f);
    return a >= 1e-6f && a <= 1e12f && significant_digits(f) <= 6;
}

bool plausible_double(std::uint64_t bits) {
    if ((bits & 0x7FFFFFFFFFFFFFFFull) == 0) return true;
    const double d = std::bit_cast<double>(bits);
    if (!std::isnormal(d)) return false;
    const double a = std::fabs(d);
    return a >= 1e-9 && a <= 1e15 && significant_digits(d) <= 12;
}

bool plausible_long(std::int32_t v) { return v > -(1 << 29) && v < (1 << 29); }

void weigh(std::string_view raw, FieldStats& s) {
    ++s.values;
    if (!texty(raw)) ++s.not_texty;
    std::string bytes;
    if (!decode_value(raw, bytes)) {
        ++s.widths[SIZE_MAX];
        return;
    }
    ++s.widths[bytes.size()];
    const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if (bytes.size() == 4) {
        const std::uint32_t u = load_u32(b);
        if (u == 0) ++s.zero4;
        if (plausible_long(static_cast<std::int32_t>(u))) ++s.plausible_long;
        if (plausible_float(u)) ++s.plausible_float;
    } else if (bytes.size() == 8) {
        const std::uint64_t u =
            static_cast<std::uint64_t>(load_u32(b)) | (static_cast<std::uint64_t>(load_u32(b + 4)) << 32);
        if (plausible_double(u)) ++s.plausible_double;
    }
}

std::string count_of(std::uint64_t n, std::uint64_t of) { return std::to_string(n) + " of " + std::to_string(of); }

// The type of one field from its values, with the other types worth trying against the keys
// (likeliest first) and a note when the call was close.
struct Verdict {
    FieldType type = FieldType::text;
    std::vector<FieldType> others;
    std::string note;
};

Verdict judge(const FieldStats& s) {
    Verdict v;
    if (s.values == 0) {
        v.note = "no record holds this field: taken as text";
        return v;
    }
    if (s.widths.size() != 1 || s.widths.begin()->first == SIZE_MAX) return v;  // lengths vary: text
    const std::size_t width = s.widths.begin()->first;
    FieldType numeric;
    switch (width) {
    case 1: numeric = FieldType::char_type; break;
    case 2: numeric = FieldType::short_type; break;
    case 4: numeric = FieldType::long_type; break;
    case 8: numeric = FieldType::double_type; break;
    default: return v;  // no numeric type has this width
    }
    const std::string each = "every value is " + std::to_string(width) + (width == 1 ? " byte" : " bytes");
    if (width == 4) {
        const bool is_float = s.plausible_float > s.plausible_long;
        numeric = is_float ? FieldType::float_type : FieldType::long_type;
        const FieldType other = is_float ? FieldType::long_type : FieldType::float_type;
        if (s.not_texty == 0 && s.plausible_float < s.values) {
            v.others = {numeric, other};
            v.note = each + " and reads as text: taken as text (as a long or float it would be " +
                     std::string(s.plausible_long >= s.plausible_float ? "a long" : "a float") + ")";
            return v;
        }
        v.type = numeric;
        v.others = {other, FieldType::text};
        if (s.zero4 == s.values) {
            v.note = "every value is 0, which reads as a long and as a float: taken as a long";
        } else if (s.plausible_float > s.zero4 && s.plausible_long > s.zero4) {
            v.note = each + ", which read as a long and as a float: " + count_of(s.plausible_long, s.values) +
                     " are plausible longs, " + count_of(s.plausible_float, s.values) + " plausible floats: taken as " +
                     (is_float ? "a float" : "a long");
        } else if (s.not_texty == 0) {
            v.note = each + " and reads as text, but every value is a plausible float: taken as a float";
        }
        return v;
    }
    if (s.not_texty == 0 && !(width == 8 && s.plausible_double == s.values)) {
        v.others = {numeric};
        v.note =
            each + " and reads as text: taken as text (it could be a " + std::string(field_type_name(numeric)) + ")";
        return v;
    }
    v.type = numeric;
    v.others = {FieldType::text};
    if (s.not_texty == 0)
        v.note = each + " and reads as text, but every value is a plausible double: taken as a double";
    return v;
}

// One record held for the key test: its fields.
struct HeldRecord {
    std::string body;
    std::vector<std::string_view> fields;
};

class Inference {
public:
    Inference(const TableFiles& files, InferredSchema& out, const DataHeader* header)
        : files_(files), out_(out), given_header_(header) {}

    std::string run() {
        out_ = InferredSchema{};
        if (std::string m = data_.open_shared(files_.data_path, files_.directory); !m.empty()) return m;
        if (given_header_ != nullptr) {
            header_ = *given_header_;
        } else if (std::string m = read_data_header(data_, header_); !m.empty()) {
            return files_.data_path + ": " + m;
        }
        scan_index_file();
        weigh_records();
        std::vector<Verdict> verdicts;
        for (const FieldStats& s : stats_) verdicts.push_back(judge(s));
        for (std::size_t i = 0; i < header_.names.size(); ++i) {
            out_.schema.fields.push_back({header_.names[i], verdicts[i].type});
        }
        out_.field_notes.resize(verdicts.size());
        for (std::size_t i = 0; i < verdicts.size(); ++i) out_.field_notes[i] = verdicts[i].note;
        test_against_keys(verdicts);
        add_indexes();
        return "";
    }

private:
    void scan_index_file() {
        if (!files_.index_exists) {
            out_.notes.push_back("there is no index file: no indexes, and no keys to check the types against");
            return;
        }
        ReadOnlyFile f;
        if (std::string m = f.open(files_.index_path); !m.empty()) {
            out_.notes.push_back(m + ": no indexes");
            return;
        }
        FindingLog quiet(nullptr, 1);
        index_.samples_per_tag = kSamplesPerTag;
        index_.keep_keys = false;  // kept only when the data file turns out to need them
        scan_index(f, quiet, index_);
        if (!index_.readable) {
            out_.notes.push_back(files_.index_path + ": the index file cannot be read: no indexes");
        } else if (quiet.total() > 0) {
            out_.notes.push_back(files_.index_path +
                                 ": the index file is damaged (tbltool check tells where): the "
                                 "indexes are those of the catalogue entries that could be read");
        }
        if (index_.catalog.empty() && !index_.chain_catalog.empty()) {
            index_.catalog = index_.chain_catalog;
            out_.notes.push_back(files_.index_path +
                                 ": the tree cannot be walked from its root: the indexes are "
                                 "those of the catalogue entries on its chain of leaves");
        }
        for (const auto& samples : index_.samples) {
            for (const SampleKey& k : samples) wanted_.emplace(k.position, HeldRecord{});
        }
    }

    void weigh_record(const StoredRecord& r) {
        const SplitFields s = split_fields(r.body);
        for (std::size_t i = 0; i < s.fields.size() && i < stats_.size(); ++i) {
            if (i + 1 == s.fields.size() && !s.terminated) break;  // a field cut short
            weigh(s.fields[i], stats_[i]);
        }
        ++out_.records;
        auto it = wanted_.find(r.position);
        if (it != wanted_.end() && r.length > 0) {
            it->second.body = r.body;
            it->second.fields = split_fields(it->second.body).fields;
        }
    }

    // Every record that can be read, damaged stretches passed over as the salvage does it; the
    // record positions of the keys are read from the index file only when the data file is
    // damaged, for the salvage to pick up from.
    void weigh_records() {
        stats_.assign(header_.names.size(), FieldStats{});
        Salvage probe;
        salvage_records(data_, header_, {}, probe, [](const SalvagedRecord&) { return std::string(); });
        std::vector<std::uint32_t> keys;
        if (!probe.stretches.empty() && index_.readable) {
            ReadOnlyFile f;
            IndexScan positions;
            FindingLog quiet(nullptr, 1);
            if (f.open(files_.index_path).empty()) scan_index(f, quiet, positions);
            keys = key_positions(positions);
        }
        Salvage found;
        StoredRecord r;
        std::vector<SalvagedRecord> deleted;
        salvage_records(data_, header_, keys, found, [&](const SalvagedRecord& s) {
            if (s.deleted) {
                if (out_.records == 0 && deleted.size() < kDeletedKept) deleted.push_back(s);
            } else if (read_salvaged(data_, s, r).empty()) {
                weigh_record(r);
            }
            return std::string();
        });
        if (!found.stretches.empty()) {
            const DamagedStretch& d = found.stretches.front();
            const std::size_t more = found.stretches.size() - 1;
            out_.notes.push_back(
                files_.data_path + ": offset " + std::to_string(d.start) + ": " + d.why +
                (more == 0 ? std::string() : " (and " + std::to_string(more) + " more damaged places)") +
                ": the types come from the records that could be read");
        }
        // A table whose records are all deleted still tells its types by their bodies.
        if (out_.records == 0 && !deleted.empty()) {
            for (const SalvagedRecord& s : deleted) {
                if (!read_salvaged(data_, s, r).empty()) continue;
                r.length = 0;
                weigh_record(r);
            }
            out_.notes.push_back("every record is deleted: the types come from deleted records");
        }
    }

    // The key of `index` that build makes for a record under `types`, or false when a field does
    // not read as its type.
    bool rebuild_key(const std::vector<int>& numbers, int tag, const std::vector<FieldType>& types, const HeldRecord& r,
                     std::vector<std::uint8_t>& key) const {
        key.assign(1, tag_byte(tag));
        std::string text;
        for (std::size_t k = 0; k < numbers.size(); ++k) {
            const auto n = static_cast<std::size_t>(numbers[k]);
            const std::string_view stored = n < r.fields.size() ? r.fields[n] : std::string_view();
            if (!field_as_input(stored, types[k], text).empty()) return false;
            if (!append_key_field(key, types[k], text).empty()) return false;
        }
        return true;
    }

    void test_against_keys(std::vector<Verdict>& verdicts) {
        if (!index_.readable) return;
        std::vector<bool> settled(verdicts.size(), false);
        for (const CatalogEntry& e : index_.catalog) {
            if (e.tag == 0 || e.tag < -128 || e.tag > 127) continue;
            std::vector<int> numbers;
            for (const std::string& f : e.fields) {
                const int n = field_number(f);
                if (n < 0) break;
                numbers.push_back(n);
            }
            if (numbers.size() != e.fields.size() || numbers.empty()) continue;
            const std::vector<SampleKey>& samples = index_.samples[tag_byte(e.tag)];
            // The candidates per key field: the verdict first, then the others worth trying.
            std::vector<std::vector<FieldType>> candidates;
            std::size_t combinations = 1;
            for (int n : numbers) {
                const Verdict& v = verdicts[static_cast<std::size_t>(n)];
                std::vector<FieldType> c{v.type};
                if (!settled[static_cast<std::size_t>(n)]) {
                    for (FieldType t : v.others) {
                        if (std::find(c.begin(), c.end(), t) == c.end()) c.push_back(t);
                    }
                }
                candidates.push_back(c);
                combinations *= c.size();
            }
            if (combinations > kMaxCombinations) {
                for (auto& c : candidates) c.resize(1);
                combinations = 1;
            }
            std::vector<FieldType> best;
            std::uint64_t best_matches = 0;
            std::uint64_t first_matches = 0;
            std::uint64_t tried = 0;
            std::vector<FieldType> types(numbers.size());
            std::vector<std::uint8_t> key;
            for (std::size_t c = 0; c < combinations; ++c) {
                std::size_t rest = c;
                for (std::size_t k = 0; k < numbers.size(); ++k) {
                    types[k] = candidates[k][rest % candidates[k].size()];
                    rest /= candidates[k].size();
                }
                std::uint64_t matches = 0;
                tried = 0;
                for (const SampleKey& s : samples) {
                    auto it = wanted_.find(s.position);
                    if (it == wanted_.end() || it->second.fields.empty()) continue;
                    ++tried;
                    if (rebuild_key(numbers, e.tag, types, it->second, key) && key == s.key) ++matches;
                }
                if (c == 0) first_matches = matches;
                if (matches > best_matches) {
                    best_matches = matches;
                    best = types;
                }
            }
            if (best_matches == 0) continue;
            for (std::size_t k = 0; k < numbers.size(); ++k) {
                const auto n = static_cast<std::size_t>(numbers[k]);
                Verdict& v = verdicts[n];
                const bool changed = best_matches > first_matches && best[k] != v.type;
                if (changed) {
                    v.note =
                        "the keys of index \"" + e.name + "\" show a " + field_type_name(best[k]) + " (" +
                        count_of(best_matches, tried) + " keys rebuilt), where the values alone read as " +
                        (v.type == FieldType::text ? std::string("text") : std::string("a ") + field_type_name(v.type));
                    v.type = best[k];
                    out_.schema.fields[n].type = best[k];
                    out_.field_notes[n] = v.note;
                } else if (!v.others.empty() && !v.note.empty() && !settled[n]) {
                    out_.field_notes[n] = v.note + "; the keys of index \"" + e.name + "\" agree (" +
                                          count_of(best_matches, tried) + " rebuilt)";
                }
                settled[n] = true;
            }
        }
    }

    int field_number(const std::string& name) const {
        for (std::size_t i = 0; i < header_.names.size(); ++i) {
            if (iequal(header_.names[i], name)) return static_cast<int>(i);
        }
        return -1;
    }

    void add_indexes() {
        if (!index_.readable) return;
        for (const CatalogEntry& e : index_.catalog) {
            IndexDef x;
            x.name = e.name;
            x.tag = e.tag;
            std::string missing;
            if (e.tag != 0) {
                for (const std::string& f : e.fields) {
                    const int n = field_number(f);
                    if (n < 0 && missing.empty()) missing = f;
                    x.fields.push_back(n < 0 ? f : header_.names[static_cast<std::size_t>(n)]);
                }
            }
            if (!missing.empty()) {
                out_.notes.push_back("index " + in_quotes(e.name) + " names field " + in_quotes(missing) +
                                     ", which the data file lacks: left out");
                continue;
            }
            out_.schema.indexes.push_back(x);
            if (std::string m = validate_schema(out_.schema); !m.empty()) {
                out_.schema.indexes.pop_back();
                out_.notes.push_back("index " + in_quotes(e.name) + " left out: " + m);
            }
        }
    }

    const TableFiles& files_;
    InferredSchema& out_;
    const DataHeader* given_header_;  // null: the data file's own
    ReadOnlyFile data_;
    DataHeader header_;
    IndexScan index_;
    std::vector<FieldStats> stats_;
    std::map<std::uint32_t, HeldRecord> wanted_;  // records the sample keys name
};

// A name as a schema file gives it: bare when the tokenizer reads it back whole, else quoted.
std::string schema_name(const std::string& name) {
    bool bare = !name.empty();
    for (char c : name) {
        if (c == ' ' || c == '\t' || c == ',' || c == '"' || c == '#' || c == '\r') bare = false;
    }
    if (bare) return name;
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string format(const Schema& schema, const InferredSchema* inferred, std::string& text) {
    std::string out;
    auto comment = [&out](const std::string& note) {
        std::string line = note;
        std::replace(line.begin(), line.end(), '\n', ' ');
        std::replace(line.begin(), line.end(), '\r', ' ');
        out += "# " + line + "\n";
    };
    for (const FieldDef& f : schema.fields) {
        if (f.name.find_first_of("\n") != std::string::npos) {
            return "field " + in_quotes(f.name) +
                   ": a name with a line break cannot be written in a "
                   "schema file";
        }
    }
    for (const IndexDef& x : schema.indexes) {
        if (x.name.find_first_of("\n") != std::string::npos) {
            return "index " + in_quotes(x.name) +
                   ": a name with a line break cannot be written in a "
                   "schema file";
        }
    }
    if (inferred != nullptr) {
        for (const std::string& n : inferred->notes) comment(n);
    }
    for (std::size_t i = 0; i < schema.fields.size(); ++i) {
        const FieldDef& f = schema.fields[i];
        if (inferred != nullptr && i < inferred->field_notes.size() && !inferred->field_notes[i].empty()) {
            comment(f.name + ": " + inferred->field_notes[i]);
        }
        out += "field " + schema_name(f.name) + " " + field_type_name(f.type) + "\n";
    }
    for (const IndexDef& x : schema.indexes) {
        out += "index " + schema_name(x.name) + " " + std::to_string(x.tag);
        for (std::size_t k = 0; k < x.fields.size(); ++k) out += (k == 0 ? " " : ",") + schema_name(x.fields[k]);
        out += "\n";
    }
    text = std::move(out);
    return "";
}

}  // namespace

std::string infer_schema(const TableFiles& files, InferredSchema& out, const DataHeader* header) {
    return Inference(files, out, header).run();
}

std::string infer_schema(const std::string& name, InferredSchema& out) {
    TableFiles files;
    if (std::string m = find_table_files(name, files); !m.empty()) return m;
    return infer_schema(files, out);
}

std::string schema_file_text(const InferredSchema& schema, std::string& text) {
    return format(schema.schema, &schema, text);
}

std::string schema_file_text(const Schema& schema, std::string& text) { return format(schema, nullptr, text); }

std::string load_schema(const std::string& value, const TableFiles& files, Schema& out,
                        std::vector<std::string>* notes) {
    if (value != kAutoSchema) return read_schema_file(value, out);
    InferredSchema inferred;
    if (std::string m = infer_schema(files, inferred); !m.empty()) return "--schema auto: " + m;
    out = std::move(inferred.schema);
    if (notes != nullptr) notes->insert(notes->end(), inferred.notes.begin(), inferred.notes.end());
    return "";
}

}  // namespace schema
