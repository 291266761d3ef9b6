// The table examination behind `check` and `stat`: the stored-order scan of the data file, the
// catalogue's checks and the cross-check of keys and records.
#include "tools/examine.h"

#include <algorithm>
#include <map>

#include "common/bytes.h"
#include "table/format.h"

using schema::CatalogEntry;
using schema::DataHeader;
using schema::DataKey;
using schema::field_as_input;
using schema::FindingLog;
using schema::IndexScan;
using schema::key_hash;
using schema::Part;
using schema::read_data_header;
using schema::ReadOnlyFile;
using schema::record_keys;
using schema::RecordWalk;
using schema::SchemaKeys;
using schema::split_fields;
using schema::SplitFields;
using schema::StoredRecord;

namespace tbltool {
namespace {

std::string at_offset(std::uint64_t offset) { return "offset " + std::to_string(offset); }
std::string at_page(std::uint64_t page) { return "page " + std::to_string(page); }

// The high four bits pick the first digit and the low four the second, so a byte below 16 still
// shows two digits: 10 gives 0x0A, 65 gives 0x41.
std::string hex_byte(std::uint8_t b) {
    static const char digits[] = "0123456789ABCDEF";
    return std::string("0x") + digits[b >> 4] + digits[b & 15];
}

// The list must be ascending, or the binary search can miss a value. The deleted positions it is
// asked about are collected by scan_data in walk order.
bool contains(const std::vector<std::uint32_t>& sorted, std::uint32_t v) {
    return std::binary_search(sorted.begin(), sorted.end(), v);
}

}  // namespace

// The range is that of a signed byte without 0, so a tag that passes can be cast to uint8_t
// without two tags falling together: -1 becomes 255. Callers test this before using a tag as an
// index into the key lists.
bool tag_in_range(int tag) { return tag >= -128 && tag <= 127 && tag != 0; }

// Resets `out`, then leaves it in one of three states: header_ok false when the header cannot be
// read; header_ok true with complete false and stopped_at set when the walk meets damage, the
// records before it being kept; or complete true. The later checks read these flags to decide what
// can be judged.
void scan_data(ReadOnlyFile& file, FindingLog& log, const SchemaKeys* keys, DataScan& out) {
    out = DataScan{};
    const std::string& f = file.path();
    out.size = file.size();
    if (std::string m = read_data_header(file, out.header); !m.empty()) {
        log.add(Part::data_file, "header", f, at_offset(0), m);
        out.header_problem = m;
        return;
    }
    out.header_ok = true;
    const DataHeader& h = out.header;
    if (h.unused_bytes > 0) {
        // The unused bytes are the tail of the block in front of the first record, so their start
        // is counted back from there: a first record at 600 with 12 unused bytes gives offset 588.
        log.add(Part::data_file, "header", f, at_offset(table_format::first_record(h.block_length) - h.unused_bytes),
                "the field-name block holds " + std::to_string(h.unused_bytes) + " bytes after its " +
                    std::to_string(h.field_count) + " names");
    }
    for (std::size_t i = 0; i < h.names.size(); ++i) {
        // Each name is compared with the earlier ones only and stops at its first match, so one
        // name held by fields 1, 2 and 3 gives two findings, 1 with 2 and 1 with 3.
        for (std::size_t j = 0; j < i; ++j) {
            if (fold_equal(h.names[i].c_str(), h.names[j].c_str())) {
                log.add(Part::data_file, "header", f, at_offset(0),
                        "fields " + std::to_string(j + 1) + " and " + std::to_string(i + 1) + " are both named \"" +
                            h.names[i] + "\" (letter case aside): an index can name only the first");
                break;
            }
        }
    }
    // Sized before the walk, so that a walk stopped at its first record still leaves one list, if
    // an empty one, for each index that cross_check may look up.
    if (keys != nullptr) out.expected.resize(keys->indexes.size());
    RecordWalk walk(file, h.first_pos);
    StoredRecord r;
    std::string problem;
    std::vector<std::vector<std::uint8_t>> record_key_bytes;
    std::string text;
    for (;;) {
        const RecordWalk::Step step = walk.next(r, problem);
        if (step == RecordWalk::Step::end) break;
        if (step == RecordWalk::Step::damaged) {
            out.stopped_at = walk.position();
            log.add(Part::data_file, "record chain", f, at_offset(walk.position()),
                    problem + "; the " + std::to_string(out.size - walk.position()) +
                        " bytes from here on cannot be read as records");
            return;
        }
        const std::string where = at_offset(r.position);
        // Such a position goes into neither `live` nor `deleted`, so a key that names it is later
        // reported as naming no live record. The walk itself goes on.
        if (r.length == 0) {
            log.add(Part::data_file, "length 0", f, where,
                    "a length word of 0: the table layer's stored-order walk ends here when no live record "
                    "came before it");
            continue;
        }
        // A deleted record's fields are not checked and no expected key is added for it; only its
        // position is kept, for cross_check to recognise keys that still name it.
        if (r.deleted()) {
            out.deleted.push_back(r.position);
            continue;
        }
        // From here on a record with a schema must reach the push into `expected` below, since
        // cross_check pairs live[r] with expected[i][r]. A `continue` added in between for some
        // records would shift every later hash onto the wrong record.
        out.live.push_back(r.position);
        const SplitFields s = split_fields(r.body);
        if (!s.terminated) {
            log.add(Part::data_file, "field count", f, where, "the record's last field has no NUL");
        }
        if (s.fields.size() != static_cast<std::size_t>(h.field_count)) {
            log.add(Part::data_file, "field count", f, where,
                    "the record holds " + std::to_string(s.fields.size()) + " fields, the header names " +
                        std::to_string(h.field_count));
        }
        if (keys == nullptr) continue;
        const schema::Schema& schema = *keys->schema;
        // Bounded by both counts, because a record with a wrong number of fields has been logged
        // above but still comes through here.
        for (std::size_t i = 0; i < schema.fields.size() && i < s.fields.size(); ++i) {
            if (schema.fields[i].type == schema::FieldType::text) continue;
            // Only the message matters; `text` is a scratch buffer for the converted value, which
            // is not used.
            if (std::string m = field_as_input(s.fields[i], schema.fields[i].type, text); !m.empty()) {
                log.add(Part::data_file, "field value", f, where, "field " + schema.fields[i].name + " " + m);
            }
        }
        const std::string m = record_keys(*keys, s.fields, record_key_bytes);
        for (std::size_t i = 0; i < keys->indexes.size(); ++i) {
            // When record_keys gives a message, every index gets 0 for this record. That keeps the
            // lists in step with `live` and tells cross_check to skip the comparison.
            out.expected[i].push_back(m.empty() ? key_hash(record_key_bytes[i].data(), record_key_bytes[i].size()) : 0);
        }
    }
    out.complete = true;
}

// Works from the scanned index alone except for the key-field names, which need the data file's
// header. `index.keys` is looked up by tag byte, each entry listing the keys found with that byte.
void check_catalog(const DataScan& data, const IndexScan& index, const std::string& index_path, FindingLog& log) {
    const std::string& f = index_path;
    bool any_data_key = false;
    for (const auto& k : index.keys) any_data_key = any_data_key || !k.empty();
    if (index.catalog.empty() && any_data_key) {
        log.add(Part::catalogue, "catalogue entry", f, "",
                "the tree holds keys but no catalogue entry: the table opens with no index");
    }
    for (std::size_t i = 0; i < index.catalog.size(); ++i) {
        const CatalogEntry& e = index.catalog[i];
        const std::string where = at_page(e.page);
        const std::string what = "slot " + std::to_string(e.slot) + ": index \"" + e.name + "\"";
        if (e.name.empty()) log.add(Part::catalogue, "catalogue entry", f, where, what + ": the index name is empty");
        // Looking only at earlier entries reports each clashing pair once, under the later entry.
        for (std::size_t j = 0; j < i; ++j) {
            const CatalogEntry& o = index.catalog[j];
            if (fold_equal(o.name.c_str(), e.name.c_str())) {
                log.add(Part::catalogue, "catalogue tag", f, where,
                        what + ": the name is given twice (letter case aside); only one can be found");
            }
            if (o.tag == e.tag) {
                // Both tags are range-checked before the casts, since a cast would cut 321 down to
                // 65 and report a clash that is not there. Tags 65 and 97, A and a, are a pair
                // this branch catches.
                log.add(Part::catalogue, "catalogue tag", f, where,
                        what + ": tag " + std::to_string(e.tag) + " is also the tag of index \"" + o.name + "\"");
            } else if (tag_in_range(o.tag) && tag_in_range(e.tag) &&
                       fold_byte(static_cast<std::uint8_t>(o.tag)) == fold_byte(static_cast<std::uint8_t>(e.tag))) {
                log.add(Part::catalogue, "catalogue tag", f, where,
                        what + ": tag " + std::to_string(e.tag) + " and the tag " + std::to_string(o.tag) +
                            " of index \"" + o.name + "\" are one letter in two cases, so their keys mix");
            }
        }
        // An entry with tag 0 is exempt from the range and key-field checks below, though its name
        // and tag have been compared with the others.
        if (e.tag == 0) continue;
        if (!tag_in_range(e.tag)) {
            log.add(
                Part::catalogue, "catalogue tag", f, where,
                what + ": tag " + std::to_string(e.tag) + " is no key byte (-128 to 127): the index is always empty");
        }
        if (e.fields.empty()) {
            log.add(Part::catalogue, "catalogue entry", f, where,
                    what + ": a tree index without key fields; the table then opens with its physical index only");
        }
        // Without a readable header there are no field names to compare with, and every key field
        // would be reported as unknown.
        if (!data.header_ok) continue;
        for (const std::string& name : e.fields) {
            bool found = false;
            for (const std::string& field : data.header.names) found = found || fold_equal(field.c_str(), name.c_str());
            if (!found) {
                log.add(Part::catalogue, "catalogue field", f, where,
                        what + ": key field \"" + name +
                            "\" is not a field of the data file; the table then opens with its physical index only");
            }
        }
    }
    // Starts at 1 because tag_in_range refuses 0: no entry could own byte 0, and keys listed there
    // would always be reported.
    for (int b = 1; b < 256; ++b) {
        const auto& k = index.keys[static_cast<std::size_t>(b)];
        if (k.empty()) continue;
        bool owned = false;
        for (const CatalogEntry& e : index.catalog) {
            // The cast puts a negative tag on its byte, so tag -56 owns the keys under byte 200.
            owned = owned || (tag_in_range(e.tag) && static_cast<std::uint8_t>(e.tag) == b);
        }
        if (!owned) {
            log.add(Part::catalogue, "keys without index", f, at_page(k.front().page),
                    std::to_string(k.size()) + (k.size() == 1 ? " key" : " keys") + " with tag byte " +
                        hex_byte(static_cast<std::uint8_t>(b)) + " belong to no index of the catalogue");
        }
    }
}

// For each index, walks the live positions and the index's keys side by side, both in ascending
// position, and reports what does not pair up. `keys` must be the one scan_data was given, because
// data.expected is indexed by its order.
GoneRecords cross_check(const DataScan& data, const IndexScan& index, const SchemaKeys* keys,
                        const std::string& data_path, const std::string& index_path, FindingLog& log) {
    GoneRecords gone;
    if (!data.header_ok) return gone;
    // Positions of records that keys name and the data file does not hold live, with the indexes
    // whose keys name them: findings about the data file, said once a position below.
    std::map<std::uint32_t, std::vector<std::string>> missing;
    // True means the key has been noted in `missing` and the caller must not log it as well. An
    // index with several keys for the same position is noted once.
    const auto gone_record = [&](const DataKey& key, const std::string& index_name) {
        if (contains(data.deleted, key.position) || key.position >= data.size) {
            std::vector<std::string>& names = missing[key.position];
            if (std::find(names.begin(), names.end(), index_name) == names.end()) names.push_back(index_name);
            return true;
        }
        return false;
    };
    for (const CatalogEntry& e : index.catalog) {
        if (!tag_in_range(e.tag)) continue;
        // A copy, since the scan result is const and the merge below needs the keys ordered by
        // record position. The stable sort keeps keys of the same record in the order they were
        // scanned.
        std::vector<DataKey> named = index.keys[static_cast<std::uint8_t>(e.tag)];
        std::stable_sort(named.begin(), named.end(),
                         [](const DataKey& a, const DataKey& b) { return a.position < b.position; });
        // With a schema, the keys build makes for this index, if the schema has it.
        const std::vector<std::uint64_t>* expected = nullptr;
        if (keys != nullptr) {
            for (std::size_t i = 0; i < keys->indexes.size(); ++i) {
                // Both tag and name must agree; otherwise `expected` stays null and the contents
                // of this index's keys are not compared, only their positions.
                if (keys->indexes[i]->tag == e.tag && fold_equal(keys->indexes[i]->name.c_str(), e.name.c_str())) {
                    expected = &data.expected[i];
                }
            }
        }
        const std::string idx_name = "index \"" + e.name + "\"";
        // `k` runs on across all records and is never reset. With live records at 100 and 200 and
        // keys for 100, 150, 200 and 200, the first pairs up, 150 is reported as naming no live
        // record, and the record at 200 is reported with 2 keys.
        std::size_t k = 0;
        for (std::size_t r = 0; r < data.live.size(); ++r) {
            const std::uint32_t pos = data.live[r];
            // Keys before this record that name no live record.
            for (; k < named.size() && named[k].position < pos; ++k) {
                const DataKey& key = named[k];
                if (gone_record(key, e.name)) continue;
                log.add(Part::cross_check, "key names no record", index_path, at_page(key.page),
                        "slot " + std::to_string(key.slot) + ": a key of " + idx_name + " names offset " +
                            std::to_string(key.position) + ", which is not the start of a live record");
            }
            std::size_t n = 0;
            for (; k < named.size() && named[k].position == pos; ++k, ++n) {
                const DataKey& key = named[k];
                // Keys are compared by hash, and an expected 0 means the record gave no key to
                // compare with.
                if (expected != nullptr && (*expected)[r] != 0 && (*expected)[r] != key.hash) {
                    log.add(Part::cross_check, "key differs", index_path, at_page(key.page),
                            "slot " + std::to_string(key.slot) + ": the key of " + idx_name +
                                " for the record at offset " + std::to_string(pos) + " is not the key its fields make");
                }
            }
            if (n == 0) {
                log.add(Part::cross_check, "record without key", data_path, at_offset(pos),
                        "the record has no key in " + idx_name);
            } else if (n > 1) {
                log.add(Part::cross_check, "record with keys", data_path, at_offset(pos),
                        "the record has " + std::to_string(n) + " keys in " + idx_name);
            }
        }
        // Keys left over lie after the last live record, or are all of the keys when there is
        // none.
        for (; k < named.size(); ++k) {
            const DataKey& key = named[k];
            if (gone_record(key, e.name)) continue;
            std::string why;
            // After a walk stopped at 900 in a file of 1000 bytes, a key for 950 may name a sound
            // record that could not be reached, so the message claims no more than that. A key for
            // 1000 or beyond has already been taken by gone_record.
            if (!data.complete && key.position >= data.stopped_at) {
                why = "names offset " + std::to_string(key.position) + ", beyond where the data file can be read";
            } else {
                why = "names offset " + std::to_string(key.position) + ", which is not the start of a live record";
            }
            log.add(Part::cross_check, "key names no record", index_path, at_page(key.page),
                    "slot " + std::to_string(key.slot) + ": a key of " + idx_name + " " + why);
        }
    }
    // Runs after all indexes are done, so one finding can name every index concerned; the map
    // gives the positions in ascending order.
    for (const auto& [pos, names] : missing) {
        std::string by;
        // Joins the names as a phrase: three of them become "A", "B" and "C".
        for (std::size_t i = 0; i < names.size(); ++i) {
            by += std::string(i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + "\"" + names[i] + "\"";
        }
        by = (names.size() == 1 ? "index " : "indexes ") + by;
        // Repeats the end-of-file test of gone_record, so the other branch holds only positions
        // found in data.deleted. A position equal to the size counts as past the end, as no byte
        // is stored there.
        if (pos >= data.size) {
            ++gone.past_end;
            log.add(Part::data_file, "record lost", data_path, at_offset(pos),
                    "the keys of " + by + " name a record here, past the end of the data file (" +
                        std::to_string(data.size) + " bytes): the file lost it");
        } else {
            ++gone.deleted;
            log.add(Part::data_file, "record deleted", data_path, at_offset(pos),
                    "the record is marked deleted, but the keys of " + by +
                        " still name it: deleted by mistake, or the sign of its length word was damaged");
        }
    }
    return gone;
}

}  // namespace tbltool
