// The pieces both report programs share: the critical-error answer, the record fetch with its
// size bound, field values for absent fields, and the diagnostics on standard error.
#include "reports/report_common.h"

#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include <unistd.h>

#include "common/result.h"
#include "dos/paths.h"
#include "dos/values.h"
#include "platform/platform.h"

namespace {

// The program that waits, for the notice of plat_set_wait_notice.
const char* g_waiting_program = "";

void say_wait(const char* table) {
    if (plat_wait_is_for_write()) {
        plat_diag_printf("%s: waiting for a write to %s to finish\n", g_waiting_program, table);
    } else {
        plat_diag_printf("%s: waiting for a build of %s to finish\n", g_waiting_program, table);
    }
}

// The canonical data-file path for the diagnostics: the open table's, else the one the name
// makes, else "".
const char* target_path(const ReportTarget& target, char* buffer, std::int16_t size) {
    if (target.table != nullptr && target.table->path != nullptr) return target.table->path;
    char name[80];
    std::snprintf(name, sizeof name, "%s", target.table_name);
    if (path_data_file(name, buffer, static_cast<std::int16_t>(size - 2)) == nullptr) return "";
    return buffer;
}

// The words for tbl_error `code`; for a failure of the index engine, with what bt_status says
// went wrong and where.
const char* code_words(std::int16_t code, char* buffer, std::size_t size) {
    if (code != TBL_ERR_ENGINE) return tbl_error_text(code);
    char engine[240];
    std::snprintf(buffer, size, "%s: %s", tbl_error_text(code), bt_status_text(engine, sizeof engine));
    return buffer;
}

const char* failure_reason(const ReportFailure& failure, char* buffer, std::size_t size) {
    if (failure.detail != nullptr) return failure.detail;
    if (failure.code != TBL_ERR_NONE) {
        if (tbl_error_known(failure.code)) return code_words(failure.code, buffer, size);
        std::snprintf(buffer, size, "an unknown error (code %d)", failure.code);
        return buffer;
    }
    if (failure.result == RES_NOT_POSITIONED) return "the cursor lost its place in the index";
    std::snprintf(buffer, size, "the table layer gave the unexpected result %d", failure.result);
    return buffer;
}

void say(const ReportTarget& target, const char* reason, const char* what_format, std::va_list args) {
    char what[160];
    std::vsnprintf(what, sizeof what, what_format, args);
    char path_buffer[80];
    const char* path = target_path(target, path_buffer, sizeof path_buffer);
    if (*path != '\0') {
        plat_diag_printf("%s: %s table %s (%s): %s\n", target.program, what, target.table_name, path, reason);
    } else {
        plat_diag_printf("%s: %s table %s: %s\n", target.program, what, target.table_name, reason);
    }
}

// What the host said about the last open that failed, in words; null when there is nothing to
// add to the message (the open succeeded, or there is simply no file of that name). The words of
// a failure about a named place (a drive's directory, the printer's file, a setting) name it.
const char* open_failure_words() {
    static char words[600];
    const PlatOpenFailure failure = plat_open_failure();
    if (failure == PlatOpenFailure::none || failure == PlatOpenFailure::not_found) return nullptr;
    const char* place = plat_open_failure_place();
    if (place == nullptr) return plat_open_failure_text(failure);
    if (failure == PlatOpenFailure::bad_setting) return place;
    std::snprintf(words, sizeof words, "%s: %s", place, plat_open_failure_text(failure));
    return words;
}

// What the host said when the data file could not be opened: for a file that is not there, the
// host path it was looked for at and the host's words for that; else as open_failure_words.
const char* data_open_words() {
    static char words[600];
    if (plat_open_failure() != PlatOpenFailure::not_found) return open_failure_words();
    const char* place = plat_open_failure_place();
    if (place == nullptr) return nullptr;
    std::snprintf(words, sizeof words, "%s: %s", place, std::strerror(ENOENT));
    return words;
}

// The table's name upper-cased, as the tbltool commands in the diagnostics give it.
const char* command_name(const ReportTarget& target, char* buffer, std::size_t size) {
    std::snprintf(buffer, size, "%s", target.table_name);
    for (char* c = buffer; *c != '\0'; ++c) {
        if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
    }
    return buffer;
}

// The words for a failed start step's tbl_error: what happened to the index file of an open
// `table` that has none in use, what the host said when the data file could not be opened, else
// the code's words. Where the files are there but cannot be read as a table (damage, or a failed
// read), the command that looks at them follows, as after a walk that came up short.
const char* start_reason(const ReportTarget& target, const Table* table, char* buffer, std::size_t size) {
    char words[720];
    const char* reason = nullptr;
    if (tbl_error == TBL_ERR_NO_CATALOG && table != nullptr && table->catalog_problem != nullptr) {
        reason = table->catalog_problem;
    } else if (tbl_error == TBL_ERR_ENGINE) {
        reason = code_words(tbl_error, words, sizeof words);
    } else {
        reason = tbl_error_text(tbl_error);
        const char* host = tbl_error == TBL_ERR_DATA_OPEN ? data_open_words() : nullptr;
        if (host != nullptr) {
            std::snprintf(words, sizeof words, "%s: %s", reason, host);
            reason = words;
        }
    }
    // An index file that the host would not open (no permission, a name in two letter cases) is
    // no damage: check cannot mend that.
    const PlatOpenFailure index_open = plat_open_failure();
    const bool index_damage = tbl_error == TBL_ERR_NO_CATALOG &&
                              (index_open == PlatOpenFailure::none || index_open == PlatOpenFailure::not_found);
    if (index_damage || tbl_error == TBL_ERR_ENGINE || tbl_error == TBL_ERR_DATA_IO || tbl_error == TBL_ERR_JOURNAL) {
        char name[80];
        std::snprintf(buffer, size, "%s (run tbltool check %s)", reason, command_name(target, name, sizeof name));
        return buffer;
    }
    std::snprintf(buffer, size, "%s", reason);
    return buffer;
}

// After a table that could not be opened: when the backups of a replacement that ended in the
// middle stand beside its data file, says which command settles it (the report itself writes
// nothing).
void say_if_replacement_interrupted(const ReportTarget& target) {
    char path_buffer[80];
    const char* path = target_path(target, path_buffer, sizeof path_buffer);
    if (*path == '\0' || !plat_replacement_interrupted(path)) return;
    plat_diag_printf(
        "%s: a replacement of table %s ended in the middle and left the old table's backups beside it: "
        "run \"tbltool check %s\" to settle it\n",
        target.program, target.table_name, target.table_name);
}

// The data file's name on the host: "ITEM.DB".
void data_file_name(const ReportTarget& target, char* buffer, std::size_t size) {
    std::snprintf(buffer, size, "%s.DB", target.table_name);
    for (char* c = buffer; *c != '\0'; ++c) {
        if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
    }
}

// After a table whose data file does not exist: the folder that was looked in, and where the
// report reads its table from.
void say_where_the_table_is_read(const ReportTarget& target) {
    if (plat_open_failure() != PlatOpenFailure::not_found) return;
    char file[80];
    data_file_name(target, file, sizeof file);
    const char* setting = std::getenv("DOSDB_DRIVE_C");
    if (setting != nullptr && *setting != '\0') {
        plat_diag_printf("%s: looked for %s in %s (DOSDB_DRIVE_C): the report reads its table in the folder "
                         "DOSDB_DRIVE_C names, or in the current folder when it is not set\n",
                         target.program, file, setting);
        return;
    }
    char cwd[4096];
    const char* folder = getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
    plat_diag_printf("%s: looked for %s in %s (the current folder): the report reads its table in the current "
                     "folder, or in the folder DOSDB_DRIVE_C names\n",
                     target.program, file, folder);
}

}  // namespace

void report_answer_help_or_version(const ReportTarget& target, const char* description, int argc,
                                   const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s %s\n", target.program, DOSDB_VERSION);
            std::exit(std::fflush(stdout) == 0 ? 0 : kReportExitStatus);
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            char file[80];
            data_file_name(target, file, sizeof file);
            char index_file[80];
            std::snprintf(index_file, sizeof index_file, "%.*sIDX", static_cast<int>(std::strlen(file) - 2), file);
            std::printf(
                "Usage: %s\n"
                "%s\n"
                "\n"
                "It reads table %s (%s and %s) in the order of its index %s,\n"
                "from drive C: the folder DOSDB_DRIVE_C names, else the current folder. The report\n"
                "goes to the printer: standard output, or the file DOSDB_PRN names (and see\n"
                "DOSDB_PRN_CRLF, DOSDB_PRN_ENCODING).\n"
                "It takes no other arguments, changes no record and ends with status 1; standard error\n"
                "says why when it did not run or stopped early.\n"
                "\n"
                "  -h, --help   Print this help and exit\n"
                "  --version    Print the version and exit\n",
                target.program, description, target.table_name, file, index_file, target.index_name);
            std::exit(std::fflush(stdout) == 0 ? 0 : kReportExitStatus);
        }
    }
}

int report_main(const char* program, int (*body)()) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        plat_diag_printf("%s: out of memory\n", program);
    } catch (const std::exception& e) {
        plat_diag_printf("%s: an unexpected failure: %s\n", program, e.what());
    } catch (...) {
        plat_diag_printf("%s: an unexpected failure\n", program);
    }
    return kReportExitStatus;
}

std::int16_t on_critical_error(std::int16_t /*error*/, std::int16_t /*device*/) { return PLAT_CRITICAL_FAIL; }

ReportRun report_start_or_exit(ReportTarget& target, std::int16_t max_fields) {
    ReportRun run{nullptr, nullptr, nullptr};
    run.prn = plat_prn_open("prn", "a");
    if (run.prn == nullptr) {
        report_say_no_printer(target.program, target.table_name);
        std::exit(kReportExitStatus);
    }
    char reason[900];
    // An open that must wait for a build of the table says so, once.
    g_waiting_program = target.program;
    plat_set_wait_notice(say_wait);
    // A report only reads: the table's files are opened for reading, so that closing them
    // writes nothing and file watchers see no file closed after writing.
    plat_open_reading_only(true);
    // tbl_open may rewrite the name it is given: it gets a copy.
    char table_name[80];
    std::snprintf(table_name, sizeof table_name, "%s", target.table_name);
    run.table = tbl_open(table_name);
    if (run.table == nullptr) {
        report_say(target, start_reason(target, nullptr, reason, sizeof reason), "cannot open");
        say_where_the_table_is_read(target);
        say_if_replacement_interrupted(target);
        plat_prn_close(run.prn);
        std::exit(kReportExitStatus);
    }
    target.table = run.table;
    if (run.table->field_count > max_fields) {
        std::snprintf(reason, sizeof reason, "the report holds at most %d fields", max_fields);
        report_say(target, reason, "cannot print %d fields of", run.table->field_count);
        tbl_close(run.table);
        plat_prn_close(run.prn);
        std::exit(kReportExitStatus);
    }
    run.index = tbl_find_index(run.table, target.index_name);
    if (run.index == nullptr) {
        report_say(target, start_reason(target, run.table, reason, sizeof reason), "cannot find index %s of",
                   target.index_name);
        say_if_replacement_interrupted(target);
        plat_prn_close(run.prn);
        std::exit(kReportExitStatus);
    }
    return run;
}

bool report_read_first(const ReportTarget& target, ReportRun& run, char** fields, char* buffer, std::int16_t capacity) {
    std::int16_t r = tbl_first(run.table, run.index);
    if (r == RES_END) {
        run.walk_ended = true;
        return false;
    }
    if (r != RES_OK) {
        // A first record that cannot be reached is served as a table without records.
        report_say_failure(target, ReportFailure{r, tbl_error, nullptr}, "cannot read the first record of");
        return false;
    }
    ReportFailure failure{};
    if (report_fetch(run.table, run.index, fields, buffer, capacity, &failure) != RES_OK) {
        report_say_failure(target, failure, "cannot read record 1 of");
        return false;
    }
    ++run.delivered;
    return true;
}

bool report_read_next(const ReportTarget& target, ReportRun& run, char** fields, char* buffer, std::int16_t capacity,
                      std::int16_t record_number) {
    std::int16_t r = tbl_next(run.table, run.index);
    if (r == RES_END) {
        run.walk_ended = true;
        return false;
    }
    if (r != RES_OK) {
        report_say_failure(target, ReportFailure{r, tbl_error, nullptr}, "stopped at record %d of", record_number);
        return false;
    }
    ReportFailure failure{};
    if (report_fetch(run.table, run.index, fields, buffer, capacity, &failure) != RES_OK) {
        report_say_failure(target, failure, "stopped at record %d of", record_number);
        return false;
    }
    ++run.delivered;
    return true;
}

void report_finish(ReportTarget& target, const ReportRun& run) {
    // A walk of a tree index that ended in silence is checked against the data file: a damaged
    // or foreign index file gives fewer records (or more) without any step failing. A count that
    // cannot be made tells nothing.
    std::int32_t live = 0;
    const bool mismatch =
        run.walk_ended && run.index->tag != 0 && tbl_live_records(run.table, &live) == RES_OK && live != run.delivered;
    const std::int16_t closed = tbl_close(run.table);
    target.table = nullptr;  // gone: the diagnostics name the path that the table's name makes
    if (closed != RES_OK) {
        char reason[320];
        report_say(target, code_words(tbl_error, reason, sizeof reason), "cannot close");
    }
    plat_prn_close(run.prn);
    report_say_lost_output(target.program);
    if (mismatch) report_say_count_mismatch(target, run.delivered, live);
}

std::int16_t report_next_record_number(std::int16_t record_number) {
    return static_cast<std::int16_t>(record_number + 1);
}

std::int16_t report_fetch(Table* table, IndexDesc* index, char** fields, char* buffer, std::int16_t capacity,
                          ReportFailure* failure) {
    // The length, then the fetch with the size the length gives (a record with an empty body
    // still gets room for the NUL the fetch stores), in one call.
    std::int16_t length = 0;
    const std::int16_t r = tbl_fetch_record(table, index, fields, buffer, capacity, &length);
    if (r != RES_OK) {
        // A record that is not the one its key names, or a damaged body, is said in the layer's words.
        const char* problem = tbl_fetch_problem();
        *failure = ReportFailure{r, tbl_error, *problem != '\0' ? problem : nullptr};
        return r;
    }
    if (length < 0) {
        // A deleted record that the index still names: the index and the data file disagree.
        *failure = ReportFailure{RES_FAIL, TBL_ERR_NONE, "the index names a deleted record"};
        return RES_FAIL;
    }
    if (length == 0 && index->tag != 0) {
        // No record there (a stretch of zeros, as a crash leaves): refused as a deleted one.
        *failure = ReportFailure{RES_FAIL, TBL_ERR_NONE, "the index names a position that holds no record"};
        return RES_FAIL;
    }
    return RES_OK;
}

const char* report_text(char* const* fields, int number) {
    const char* field = fields[number];
    return field != nullptr ? field : "";
}

double report_double(char* const* fields, int number) {
    const char* field = fields[number];
    if (field == nullptr) return 0.0;
    // The fields lie one behind the other as the fetch split them, so the next one's start gives
    // this one's length, and none of its bytes is 0. Two forms are read here at once, least
    // significant byte first: 8 bytes without an escape (0x80) among them are the value's bytes
    // themselves; an escape with a count of 1 to 7 and then the value's other bytes, none an
    // escape, are that many zeros (the low bytes of a round amount) and those bytes. Any other
    // form goes to the decoder.
    if constexpr (std::endian::native == std::endian::little) {
        const char* next = fields[number + 1];
        const std::ptrdiff_t length = next != nullptr && next > field ? next - field - 1 : 0;
        const auto* bytes = reinterpret_cast<const unsigned char*>(field);
        if (length == 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, field, sizeof word);
            constexpr std::uint64_t kOnes = 0x0101010101010101u;
            constexpr std::uint64_t kHighs = 0x8080808080808080u;
            const std::uint64_t x = word ^ kHighs;  // a byte 0x80 becomes 0
            if (((x - kOnes) & ~x & kHighs) == 0) return std::bit_cast<double>(word);
        } else if (length >= 3 && length <= 8 && bytes[0] == 0x80 && bytes[1] >= 1 && bytes[1] <= 7 &&
                   bytes[1] + (length - 2) == 8) {
            std::uint64_t word = 0;
            int shift = 8 * bytes[1];
            bool plain = true;
            for (std::ptrdiff_t k = 2; k < length; ++k, shift += 8) {
                if (bytes[k] == 0x80) {
                    plain = false;
                    break;
                }
                word |= std::uint64_t{bytes[k]} << shift;
            }
            if (plain) return std::bit_cast<double>(word);
        }
    }
    return val_get_double(field);
}

std::int16_t report_short(char* const* fields, int number) {
    const char* field = fields[number];
    return field != nullptr ? val_get_short(field) : static_cast<std::int16_t>(0);
}

void report_say(const ReportTarget& target, const char* reason, const char* what_format, ...) {
    std::va_list args;
    va_start(args, what_format);
    say(target, reason, what_format, args);
    va_end(args);
}

void report_say_failure(const ReportTarget& target, const ReportFailure& failure, const char* what_format, ...) {
    char buffer[320];
    const char* reason = failure_reason(failure, buffer, sizeof buffer);
    std::va_list args;
    va_start(args, what_format);
    say(target, reason, what_format, args);
    va_end(args);
}

void report_say_no_printer(const char* program, const char* table_name) {
    const char* host = open_failure_words();
    if (host != nullptr) {
        plat_diag_printf("%s: cannot print table %s: the printer device prn cannot be opened: %s\n", program,
                         table_name, host);
    } else {
        plat_diag_printf("%s: cannot print table %s: the printer device prn cannot be opened\n", program, table_name);
    }
}

void report_say_count_mismatch(const ReportTarget& target, std::int32_t delivered, std::int32_t live) {
    char name[80];
    command_name(target, name, sizeof name);
    char path_buffer[80];
    const char* path = target_path(target, path_buffer, sizeof path_buffer);
    plat_diag_printf(
        "%s: index %s of table %s%s%s%s gave %ld %s, but its data file holds %ld: the index file does "
        "not match the data file (run tbltool check %s)\n",
        target.program, target.index_name, target.table_name, *path != '\0' ? " (" : "", path, *path != '\0' ? ")" : "",
        static_cast<long>(delivered), delivered == 1 ? "record" : "records", static_cast<long>(live), name);
}

void report_say_lost_output(const char* program) {
    const PrnLoss loss = plat_prn_loss();
    if (loss.lost <= 0) return;
    plat_diag_printf("%s: %lld of %lld bytes of the report were not written to the printer: %s\n", program,
                     static_cast<long long>(loss.lost), static_cast<long long>(loss.produced),
                     std::strerror(loss.error));
}
