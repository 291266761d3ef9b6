// What `check` and `stat` learn of a table: the data file read in stored order (header, every
// length word, field counts, and with a schema the numeric fields and the keys build would make),
// the index file scanned page by page, the catalogue held against the header, and the cross-check
// of keys against records. Everything is read through read-only descriptors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "schema/field_text.h"
#include "schema/findings.h"
#include "schema/index_scan.h"
#include "schema/table_files.h"

namespace tbltool {

struct DataScan {
    bool header_ok = false;
    std::string header_problem;  // why the header cannot be read (the host's words for a failed read)
    schema::DataHeader header;
    std::uint64_t size = 0;
    std::vector<std::uint32_t> live;     // positions of live records, ascending
    std::vector<std::uint32_t> deleted;  // positions of deleted records, ascending
    bool complete = false;               // the walk reached the end of the file
    std::uint64_t stopped_at = 0;        // where a damaged walk stopped
    // With a schema: for each tree index of the schema, the hash of the key build makes for each
    // live record (in the order of `live`); 0 where the record gives no key.
    std::vector<std::vector<std::uint64_t>> expected;
};

// Reads the data file, logging under Part::data_file. `keys` may be null (no schema).
void scan_data(schema::ReadOnlyFile& file, schema::FindingLog& log, const schema::SchemaKeys* keys, DataScan& out);

// Checks the catalogue entries against the data file's header and against each other, and the
// data keys' tag bytes against the catalogue.
void check_catalog(const DataScan& data, const schema::IndexScan& index, const std::string& index_path,
                   schema::FindingLog& log);

// The records that the index knows of and the data file no longer holds live: positions that keys
// name and that hold a deleted record (deleted by mistake, or a length word whose sign was
// damaged), or that lie past the end of the data file (a file cut short: the records are lost).
// Each is a finding about the data file, logged once a position whatever the number of its keys.
struct GoneRecords {
    std::uint64_t deleted = 0;
    std::uint64_t past_end = 0;
    std::uint64_t total() const { return deleted + past_end; }
};

// Every data key names the start of a live record; every live record has exactly one key in every
// tree index; with a schema, each key holds the bytes build makes from the record. Gives the
// records gone from the data file that keys still name.
GoneRecords cross_check(const DataScan& data, const schema::IndexScan& index, const schema::SchemaKeys* keys,
                        const std::string& data_path, const std::string& index_path, schema::FindingLog& log);

// The tree indexes of the catalogue whose tags a key byte can carry.
bool tag_in_range(int tag);

}  // namespace tbltool
