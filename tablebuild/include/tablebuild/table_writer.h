// Writes whole tables: the data file NAME.DB written record by record as the rows come, and at
// the end the index file NAME.IDX with the catalogue entries and the keys of every index in one
// bulk-loaded tree. Both files are written as temporary files and put in place together at the
// end, all or nothing (tablebuild/replace.h).
//
// This header is the builder's interface for tools, tests and benchmarks; it includes the parts
// it is made of: the schema (schema.h), the key layout (key_layout.h), the table's host paths
// (table_paths.h) and the CSV import (csv_import.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "schema/field_values.h"
#include "schema/key_layout.h"
#include "schema/schema.h"
#include "schema/table_paths.h"

namespace tablebuild {

struct BuildProgress {
    const char* phase;      // "reading", "sorting", "writing index"
    std::uint64_t done;     // bytes of input read, for "reading"; else 0
    std::uint64_t total;    // bytes of input in all, for "reading"; else 0
    std::uint64_t records;  // records written so far
};

struct BuildOptions {
    int page_size = 512;     // index page size, 26 to 512
    int fill_percent = 100;  // how full leaves and branches are made, 1 to 100
    bool force = false;      // replace an existing table
    bool backup = false;     // keep the replaced files beside the table as NAME.DB~ and NAME.IDX~
    // The data file may not grow past this many bytes: record positions are signed 32-bit.
    std::uint32_t max_data_size = 0x7FFFFFFFu;
    std::function<void(const BuildProgress&)> progress;  // may be empty
    // Told once, as a sentence, when the build must wait for the table's readers or for another
    // build in the directory; may be empty.
    std::function<void(const std::string&)> notice;
    // About how much memory the build may take, in MiB: keys beyond it are sorted in runs in
    // scratch files beside the table and merged at the end.
    std::size_t memory_mb = 64;
    // Named temporary files even where unnamed ones can be made (for tests of that case).
    bool named_temporaries = false;
    // build_from_csv: the DOS code page the CSV's UTF-8 text is stored in ("437", "850", any name
    // iconv knows); empty: stored as it is.
    std::string encoding;
};

struct BuildStats {
    std::uint64_t records = 0;
    std::uint64_t keys = 0;        // data keys of every index, catalogue entries not counted
    std::uint64_t data_bytes = 0;  // size of the data file
    schema::TablePaths paths;
};

// Settles what a replacement of table `name` that ended in the middle left (replace.h,
// settle_place), for a command that is about to open the table; `notice` (may be empty) is told
// when it must wait. Gives "" or a message.
std::string settle_table(const std::string& name, const std::function<void(const std::string&)>& notice);

// Writes one table. open() makes the temporary files; add_record() appends a record and collects
// its keys; finish() sorts the keys, writes the index file and puts both files in place. A
// writer that is destroyed (or whose finish failed) before finishing removes its temporary
// files, leaving no part of a new table behind and the old one as it was.
class TableWriter {
public:
    TableWriter();
    ~TableWriter();
    TableWriter(const TableWriter&) = delete;
    TableWriter& operator=(const TableWriter&) = delete;

    // Gives "" or a message. Refuses an existing table unless options.force.
    std::string open(const std::string& name, const schema::Schema& schema, const BuildOptions& options);
    // `values` holds one text per field, in schema order; numbers are parsed as their field's
    // type (decimal; surrounding spaces allowed). Gives "" or a message naming the field.
    std::string add_record(const std::vector<std::string_view>& values);
    // The same for values parsed already (schema::parse_value, one per field in schema order, text
    // without a NUL byte); a text value's bytes need to live only for the call.
    std::string add_parsed(const std::vector<schema::Value>& values);
    std::string finish(BuildStats* stats = nullptr);
    // Removes the temporary files; the writer can then be opened again.
    void abandon();

    std::uint64_t records() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tablebuild

#include "tablebuild/csv_import.h"
