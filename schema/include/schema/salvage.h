// Finding every record that can be read in a damaged data file. The walk of stored order goes
// from record to record by their length words; where a length word or a body is damaged (a word
// that runs past the end, a zero word, a body that is not the header's number of NUL-ended
// fields), the walk picks up again at the next place that holds a sound record: a position that a
// key of the index names, or one found by trying every offset, taken only when the two records
// after it are sound too (or the file or a key's record comes first). A length word that leads to
// a sound record, with no key naming a place before it, marks a record whose body alone is
// damaged: what lies inside is never taken for a record. A damaged stretch that is exactly one
// record's body behind a wrong length word gives that record back, read up to the record that
// follows. A record marked deleted that a key names, and whose body holds the fields, is given as
// live: the index knows it as a record of the table (deleted by mistake, or the sign of its length
// word damaged). With a RecordCheck, records past damage must fit the schema and their keys, and
// copies of records the index names elsewhere are left out, so nothing is made up. Records never
// overlap, so none is given twice. Only reads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "schema/field_text.h"
#include "schema/index_scan.h"
#include "schema/table_files.h"

namespace schema {

struct SalvagedRecord {
    std::uint32_t position = 0;
    std::uint32_t span = 0;  // bytes from the length word to the end of the body
    bool deleted = false;
    bool from_scan = false;  // found past damage, not by the walk of length words
    bool mended = false;     // its length word was wrong; the body was read up to the next record
    bool revived = false;    // marked deleted, but a key names it and its body holds the fields: given live
};

struct DamagedStretch {
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // past the last damaged byte
    std::string why;        // what the walk met at `start`
    bool mended = false;    // only the length word at `start` was wrong (see SalvagedRecord)
};

struct Salvage {
    std::uint64_t records = 0;  // records found, deleted ones included
    std::vector<DamagedStretch> stretches;
    std::uint64_t from_scan = 0;
    std::uint64_t unused_keys = 0;  // key positions outside the damaged stretches that name no record
    std::uint64_t lost_keys = 0;    // key positions inside the damaged stretches: records lost
    std::uint64_t past_end_keys = 0;  // key positions past the end of the file: records lost with its end
    std::uint64_t revived = 0;        // records marked deleted that keys name, given live
    std::uint64_t overlapped_keys = 0;  // key positions inside records found past damage: records lost
    // The key positions whose records are lost (inside a damaged stretch, past the end of the
    // file, under a record found past damage, a deleted record that is not one), ascending.
    std::vector<std::uint32_t> lost_positions;
    // Records not taken because they are copies of records the index names elsewhere (by their
    // keys, or byte for byte): position -> the record copied.
    std::map<std::uint32_t, std::uint32_t> copies;
};

// Gives each record found to `each`, in stored order, as it is found; a message from `each` stops
// the walk and is given back.
using SalvageSink = std::function<std::string(const SalvagedRecord&)>;

// What a record that the salvage picks up past damage must be to be taken: its fields plausible
// under the schema (the schema's number of fields, text without control bytes other than tab and
// line ends, numeric fields that decode as their types) and, for every index whose keys the check
// can rebuild, a key of it that names its position the key its fields make; where such an index
// is sound, a key must name it; and a record no key names must not make the keys the index holds
// for another record (then it is a copy of it, or what is left of it). Before any damage only the
// keys are held against a record. The check of an index
// is on when the keys of its first records in key order are the ones build makes from those
// records (other programs may lay keys out otherwise; the format leaves key bytes to the writer).
class RecordCheck {
public:
    // `index`: a scan made with keep_keys and samples of every tag (kCheckSamples), or null.
    // `file` and `header` are the data file's, for the records the sample keys name.
    // `index_sound`: the scan found nothing wrong with the index file, so its keys name every
    // record of the table: a record past damage that no key names is then not taken either.
    void prepare(const Schema& schema, const IndexScan* index, ReadOnlyFile& file,
                 const DataHeader& header, bool index_sound);
    // "" or why the record at `position` with `body` is not taken. `past_damage`: the whole check;
    // else only its keys (a record the walk of length words reaches before any damage need not
    // fit the schema's types, as in a plain dump, but it must be the record its keys say).
    // `copy_of` (may be null) gets the position of the record it copies, when that is why.
    std::string why_not(std::uint32_t position, std::string_view body, bool past_damage,
                        std::uint32_t* copy_of = nullptr) const;
    // Whether the keys of tag byte `tag` are laid out as build lays them (the check is on).
    bool layout_known(std::uint8_t tag) const { return on_tags_[tag]; }
    // One line for each index of the schema that the key check leaves out, and why.
    const std::vector<std::string>& notes() const { return notes_; }
    const Schema& schema() const { return schema_; }

    static constexpr std::size_t kCheckSamples = 64;

private:
    struct NamedKey {
        std::uint32_t position;
        std::uint8_t tag;
        std::uint64_t hash;
        bool operator<(const NamedKey& o) const { return position < o.position; }
    };
    Schema schema_;
    SchemaKeys keys_;
    std::vector<bool> on_;  // per keys_.indexes
    bool on_tags_[256] = {};
    std::vector<NamedKey> named_;  // the keys of the indexes that are on, by position
    // The keys of the index that is on whose keys are the most distinct, by hash: where else a
    // record's key is held.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> by_hash_;
    std::size_t first_on_ = 0;
    bool require_named_ = false;
    std::vector<std::string> notes_;
};

// Finds the records of the data file `file` with header `header`. `key_positions`: the record
// positions the index's keys name, ascending and without repeats (empty when there is none).
// `check`: what a record past damage must be, or null (then the field count alone).
// `header_damaged`: the header was worked out (recover_header), so the walk starts as past damage
// and a record at `header.first_pos` is held to the check too. Memory does not grow with the
// records. Gives "" or the message of `each`.
std::string salvage_records(ReadOnlyFile& file, const DataHeader& header,
                            const std::vector<std::uint32_t>& key_positions, Salvage& out, const SalvageSink& each,
                            const RecordCheck* check = nullptr, bool header_damaged = false);

// For a data file whose header cannot be read: the field count and names from `schema` (null:
// none given; then the count from the records the keys name, or from a run of records that hold
// one number of fields, and the names from what is left of the header's name block, else those
// of the fields the catalogue of `index` (a scan with samples, or null) keys on, found by the
// keys of their records, and FIELD1, FIELD2, ... for the others), and where the records begin
// (the first place from which records follow each other up to one a key names, behind the name
// block first). `how` gets a sentence saying where they came from. Gives "" or why no field count
// can be worked out.
std::string recover_header(ReadOnlyFile& file, const std::vector<std::uint32_t>& key_positions,
                           const IndexScan* index, const Schema* schema, DataHeader& out, std::string& how);

// A record the index names that the salvage could not give back: its position and, for each key
// field of the catalogue's tree indexes (in the order of `LostRecords::fields`), the value its key
// holds ("" where no key of the record holds that field). Text comes as the key holds it: upper-
// cased. Numbers in decimal. A key that does not read as build lays it out gives its bytes as they
// are, in its first key field's place.
struct LostRecords {
    std::vector<std::string> fields;  // the key fields, each once, in the order of the check's schema
    struct Record {
        std::uint32_t position = 0;
        std::vector<std::string> values;
    };
    std::vector<Record> records;
};

// The key values of the records at `positions` (ascending), from a new scan of the index file
// `index_file`, whose catalogue is `catalog`; `check` (may be null) gives the types and which
// indexes' keys can be decoded.
void lost_records(ReadOnlyFile& index_file, const std::vector<CatalogEntry>& catalog,
                  const std::vector<std::uint32_t>& positions, const RecordCheck* check, LostRecords& out);

// The record positions of an index scan made with keep_keys: every data key's, and those of the
// leaf chain past a broken root; ascending, without repeats.
std::vector<std::uint32_t> key_positions(const IndexScan& index);

// Reads a record that salvage_records found: its position, its length (the mended one where the
// word was wrong) and body. Gives "" or a read error.
std::string read_salvaged(ReadOnlyFile& file, const SalvagedRecord& record, StoredRecord& out);

}  // namespace schema
