// Finding every record that can be read in a damaged data file. The walk of stored order goes
// from record to record by their length words; where a length word or a body is damaged (a word
// that runs past the end, a zero word, a body that is not the header's number of NUL-ended
// fields), the walk picks up again at the next place that holds a sound record: a position that a
// key of the index names, or one found by trying every offset, taken only when the two records
// after it are sound too (or the file or a key's record comes first). A damaged stretch that is exactly one record's body
// behind a wrong length word gives that record back, read up to the record that follows. A record
// marked deleted that a key names, and whose body holds the fields, is given as live: the index
// knows it as a record of the table (deleted by mistake, or the sign of its length word damaged).
// Records never overlap, so none is given twice. Only reads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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
    // The key positions whose records are lost (inside a damaged stretch, past the end of the
    // file), ascending.
    std::vector<std::uint32_t> lost_positions;
};

// Gives each record found to `each`, in stored order, as it is found; a message from `each` stops
// the walk and is given back.
using SalvageSink = std::function<std::string(const SalvagedRecord&)>;

// Finds the records of the data file `file` with header `header`. `key_positions`: the record
// positions the index's keys name, ascending and without repeats (empty when there is none).
// Memory does not grow with the records. Gives "" or the message of `each`.
std::string salvage_records(ReadOnlyFile& file, const DataHeader& header,
                            const std::vector<std::uint32_t>& key_positions, Salvage& out, const SalvageSink& each);

// The record positions of an index scan made with keep_keys: every data key's, and those of the
// leaf chain past a broken root; ascending, without repeats.
std::vector<std::uint32_t> key_positions(const IndexScan& index);

// Reads a record that salvage_records found: its position, its length (the mended one where the
// word was wrong) and body. Gives "" or a read error.
std::string read_salvaged(ReadOnlyFile& file, const SalvagedRecord& record, StoredRecord& out);

}  // namespace schema
