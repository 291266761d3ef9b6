// Building a table from a CSV file.
#pragma once

#include <string>

#include "schema/schema.h"
#include "tablebuild/table_writer.h"

namespace tablebuild {

// Limits of the input, refused while reading as soon as they are passed: no record can be
// stored whose body passes 32767 bytes, but ignored columns and quoting may make its CSV longer.
constexpr std::size_t kMaxCsvRecord = 1u << 20;  // bytes of one record (or the header) as written
constexpr std::size_t kMaxCsvColumns = 65536;    // columns of the header

// Builds table `name` from a CSV file (RFC 4180; the header row names the columns) with `schema`.
// Columns are matched to fields by name without regard to case (only a-z fold) and may come in
// any order; columns that no field names are ignored; a field with no column, or with two, is
// refused. Line ends may be LF, CRLF or CR. Messages about rows begin "CSV_PATH:LINE: ". A
// `csv_path` of "-" reads standard input, named "(standard input)" in messages.
std::string build_from_csv(const std::string& name, const std::string& csv_path, const schema::Schema& schema,
                           const BuildOptions& options, BuildStats* stats = nullptr);

}  // namespace tablebuild
