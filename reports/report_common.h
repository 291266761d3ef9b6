// What the two report programs share: the critical-error answer, the start of a run (printer,
// table, index) that ends the program when a step fails, the walk that reads each record into the
// report's own buffer, the end of a run, the field values with a stand-in for an absent field,
// and the one-line diagnostics on standard error that say why a report did not run or stopped
// early.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "table/table.h"

// ---- The run ------------------------------------------------------------------------------------

// Every report ends with this status, on every path: a complete run, a table that cannot be
// opened, a missing index.
constexpr int kReportExitStatus = 1;

// Runs the report `body` and gives its status: a report's main. Nothing is thrown out of it: a
// heap that runs out on the way (the library's calls never throw; this is the last net) ends the
// report with "PROGRAM: out of memory" on standard error and kReportExitStatus.
int report_main(const char* program, int (*body)());

// The critical-error handler every report installs first: whatever the error, fail the call in
// progress (PLAT_CRITICAL_FAIL) instead of asking anyone.
std::int16_t on_critical_error(std::int16_t error, std::int16_t device);

// What a report reads, and names in its diagnostics.
struct ReportTarget {
    const char* program;     // "salesjnl"
    const char* table_name;  // "item": opened with tbl_open, and named in the diagnostics
    const char* index_name;  // "invoice_num"
    Table* table;            // the open table, or null
};

// What a report says for --help (or -h) and --version, the only arguments it answers; any other
// argument is not read. `description`: what it prints, one sentence. With either, the answer goes
// to standard output and the program ends with status 0, nothing opened; else it returns.
void report_answer_help_or_version(const ReportTarget& target, const char* description, int argc,
                                   const char* const* argv);

// Why a step failed: the failing call's result and the tbl_error it left, or words of the
// report's own when it refused the record itself.
struct ReportFailure {
    std::int16_t result;  // RES_FAIL, or the cursor state the call gave
    std::int16_t code;    // the tbl_error it left (table/errors.h)
    const char* detail;   // null, or the report's own reason
};

// What a report works with once it runs, and how far its walk got.
struct ReportRun {
    PrnStream* prn;
    Table* table;
    IndexDesc* index;
    std::int32_t delivered = 0;  // records read into the report's buffer
    bool walk_ended = false;     // the walk reached its end (not a step that failed)
};

// The start of a report, in its order: the printer device "prn" opened for appending, the table
// opened, its field count tested against the report's field array (`max_fields`), the index
// found. Returns only when every step succeeded. A step that fails is said on standard error,
// what was opened is closed again, and the program ends there with kReportExitStatus; a missing
// index ends it through the normal exit path, so that the table layer's exit handler closes the
// table. The table and the printer stay open (and the caller's) until report_finish.
ReportRun report_start_or_exit(ReportTarget& target, std::int16_t max_fields);

// ---- Reading the records ------------------------------------------------------------------------

// Goes to the first record and reads it into the report's buffer. True: record 1 is there.
// False: there is nothing to print, because the table has no records, or because the first
// record cannot be reached or read (then said on standard error).
bool report_read_first(const ReportTarget& target, ReportRun& run, char** fields, char* buffer, std::int16_t capacity);
// Goes to the next record and reads it. True: it is in the buffer. False: the walk is over, at
// the last record or at a step that failed (then said on standard error, naming
// `record_number`, the number the record would have had); the failed record is not printed.
bool report_read_next(const ReportTarget& target, ReportRun& run, char** fields, char* buffer, std::int16_t capacity,
                      std::int16_t record_number);
// The end of a report: the table closed (a failure said on standard error), then the printer,
// and printer text that could not be written is said. When a walk in the order of a tree index
// reached its end having read another number of records than the data file holds live, that is
// said last, once, with both counts and the command that checks the table; the printed text is
// as it was. `run` is not to be used after it.
void report_finish(ReportTarget& target, const ReportRun& run);

// The number of the record after `record_number`: one more, in signed 16-bit arithmetic, so
// 32767 is followed by -32768.
std::int16_t report_next_record_number(std::int16_t record_number);

// Reads the record at the cursor: tbl_record_length, then tbl_fetch into `buffer` (`capacity`
// bytes) with the size the length gives, at most `capacity` (both through tbl_fetch_record). A
// deleted record, and through a tree index a position whose length word is 0 (no record), is
// refused with words of its own. `fields` must hold the table's
// field count + 1 pointers. RES_OK when the record is in the buffer; otherwise the failing
// call's result, with `failure` filled in.
std::int16_t report_fetch(Table* table, IndexDesc* index, char** fields, char* buffer, std::int16_t capacity,
                          ReportFailure* failure);

// ---- Field values -------------------------------------------------------------------------------

// Field `number` of a fetched record: its string, or "" when the record has no such field.
const char* report_text(char* const* fields, int number);
// Field `number` decoded as a double or a 16-bit integer, or 0 when the record has no such field.
// `fields` as the fetch split them (one behind the other, a null after the last), with a slot
// behind field `number`.
double report_double(char* const* fields, int number);
std::int16_t report_short(char* const* fields, int number);

// ---- Diagnostics on standard error --------------------------------------------------------------

// Writes one line on standard error: "PROGRAM: WHAT table NAME (PATH): REASON". WHAT is
// formatted from `what_format`; PATH is the open table's path, else the path the name makes.
void report_say(const ReportTarget& target, const char* reason, const char* what_format, ...)
    __attribute__((format(printf, 3, 4)));
// The same with the reason taken from a failure.
void report_say_failure(const ReportTarget& target, const ReportFailure& failure, const char* what_format, ...)
    __attribute__((format(printf, 3, 4)));
// "PROGRAM: index INDEX of table NAME (PATH) gave D records, but its data file holds L: the index
// file does not match the data file (run tbltool check NAME)", NAME upper-cased in the command.
void report_say_count_mismatch(const ReportTarget& target, std::int32_t delivered, std::int32_t live);
// When printer text was lost for a reason other than a closed pipe: "PROGRAM: N of M bytes of
// the report were not written to the printer: REASON", once, after the printer is closed.
void report_say_lost_output(const char* program);
// "PROGRAM: cannot print table NAME: the printer device prn cannot be opened", followed by ": "
// and what the host said when it said more than that there is no such file.
void report_say_no_printer(const char* program, const char* table_name);
