// Building a table from a CSV file, and the schema a CSV file's own values suggest.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schema/schema.h"
#include "schema/schema_infer.h"
#include "tablebuild/table_writer.h"

namespace tablebuild {

// Limits of the input, refused while reading as soon as they are passed: no record can be
// stored whose body passes 32767 bytes, but ignored columns and quoting may make its CSV longer.
constexpr std::size_t kMaxCsvRecord = 1u << 20;  // bytes of one record (or the header) as written
constexpr std::size_t kMaxCsvColumns = 65536;    // columns of the header

// How a CSV file is read.
struct CsvOptions {
    char delimiter = ',';
    // The delimiter was chosen by the user: a header of one column that holds ';' or a tab is
    // then taken as it is, not answered with a hint.
    bool delimiter_given = false;
    // What an empty numeric field is stored as ("0"); unset: an empty numeric field is refused.
    std::optional<std::string> empty_number;
    // Rows that cannot be stored are all found in one reading; the first `max_reported` are said
    // (each bad value on a line of its own), the rest only counted.
    std::size_t max_reported = 20;
    // Told each line about a row that cannot be stored, as found; empty: the lines go at the head
    // of the message the build gives, one a line.
    std::function<void(const std::string&)> report;
};

// The name of delimiter `c` as --delimiter takes it: "tab" for a tab, else the character.
std::string delimiter_name(char c);
// Reads a --delimiter value: one character (not a quote, a line end or a NUL), or "tab" / "\t"
// for a tab. Gives "" or what is wrong with it.
std::string parse_delimiter(const std::string& text, char& out);
// Checks an --empty value against the numeric fields of `schema`: it must be a value of each of
// their types. Gives "" or a message naming the field.
std::string check_empty_number(const std::string& value, const schema::Schema& schema);

// Builds table `name` from a CSV file (RFC 4180; the header row names the columns) with `schema`.
// Columns are matched to fields by name without regard to case (only a-z fold) and may come in
// any order; columns that no field names are ignored; a field with no column, or with two, is
// refused. Line ends may be LF, CRLF or CR. Messages about rows begin "CSV_PATH:LINE: ", a bad
// value's "CSV_PATH:LINE: FIELD (column N): ". Rows that cannot be stored (a value its field's
// type does not take, another number of columns, a character the code page lacks) are all found
// before the build gives up: the first csv.max_reported are said, then the count; nothing is built.
// A `csv_path` of "-" reads standard input, named "(standard input)" in messages.
std::string build_from_csv(const std::string& name, const std::string& csv_path, const schema::Schema& schema,
                           const BuildOptions& options, BuildStats* stats = nullptr, const CsvOptions& csv = {});

// Reads the rows of a CSV file by the same rules and with the same messages as build_from_csv
// (the header matched to the fields, every value checked against its field's type, text put into
// the code page `encoding` when it is not empty) and hands each row's values, one text per field
// in schema order, to `add` while no row was bad; `add` gives "" or a message, which ends the
// reading (prefixed "CSV_PATH:LINE: "). Bad rows are all found and said as build says them, the
// summary ending with `nothing_done` ("nothing was inserted"). Gives "" or the message; a caller
// that must be all or nothing undoes what `add` did when it is not "".
std::string read_csv_rows(const std::string& csv_path, const schema::Schema& schema, const CsvOptions& csv,
                          const std::string& encoding,
                          const std::function<std::string(const std::vector<std::string_view>&)>& add,
                          const char* nothing_done);

// An index that the user names for a schema worked out from a CSV file: --index NAME=FIELD[,FIELD].
struct CsvIndexRequest {
    std::string name;
    std::vector<std::string> fields;
};
// Reads "NAME=FIELD[,FIELD...]". Gives "" or what is wrong with it.
std::string parse_index_request(const std::string& text, CsvIndexRequest& out);

// Works out a schema from a CSV file's header and values: each column a field of that name, in
// the header's order, typed by what all its non-empty values are: whole numbers written without
// leading zeros within -32768..32767 short, within 32 bits long; decimal numbers (and whole ones
// past 32 bits, up to 2^53) double; anything else (codes such as 00123, a decimal comma, words)
// text; a column without values text. Empty values in a numeric column, and a decimal comma, are
// said in the field's note. The indexes are `indexes`, with tags 1, 2, ... in their order; none
// when empty. Gives "" or a message (no header, a column without a name, two of one name, a row
// that does not read as CSV, and a header of one column that holds ';' or a tab while the
// delimiter was not given).
std::string infer_csv_schema(const std::string& csv_path, const CsvOptions& csv,
                             const std::vector<CsvIndexRequest>& indexes, schema::InferredSchema& out);

}  // namespace tablebuild
