// checkreg: prints the check register. Every record of table "account", in the order of its
// index "master", becomes a block of labelled lines with a running record number; a form feed and
// the title come again every eleven records, and the total of all expenses closes the report.
// The report goes to the printer device; it takes no arguments and ends with status 1 on every
// path.
#include <cstdint>

#include "platform/platform.h"
#include "reports/report_common.h"
#include "table/table.h"

namespace {

constexpr const char* kProgram = "checkreg";
constexpr const char* kTableName = "account";
constexpr const char* kDescription =
    "Prints the check register: a block of lines for every record, then the total of all expenses.";
constexpr const char* kIndexName = "master";
constexpr std::int16_t kBufferSize = 118;  // record buffer, bytes
constexpr int kFieldSlots = 8;             // field array: at most 7 fields and the closing null
constexpr int kTitleEvery = 11;            // the title is repeated before records 11, 22, 33 ...

// The fields of an "account" record, by number.
constexpr int kDatePurchased = 0;
constexpr int kCheckNumber = 1;
constexpr int kVendor = 2;
constexpr int kExpense = 3;
constexpr int kExpenseType = 4;
constexpr int kComment = 5;

// Prints the block of one record, without a line feed at its end.
// `expense` is the record's amount, decoded once for the block and the total.
void print_block(PrnStream* prn, std::int16_t record_number, char* const* fields, double expense) {
    plat_prn_printf(prn,
                    "RECORD NUMBER  %d\tDATE PURCHASED: %s\nCHECK NUMBER: %s\tVENDOR: %44s\nEXPENSE: %.2f\t\tEXPENSE "
                    "TYPE: %s\nCOMMENT: %s",
                    record_number, report_text(fields, kDatePurchased), report_text(fields, kCheckNumber),
                    report_text(fields, kVendor), expense, report_text(fields, kExpenseType),
                    report_text(fields, kComment));
}

int print_register() {
    plat_set_critical_handler(on_critical_error);
    std::int16_t record_number = 1;
    double total_expense = 0.0;

    ReportTarget target{kProgram, kTableName, kIndexName, nullptr};
    ReportRun run = report_start_or_exit(target, kFieldSlots - 1);

    char buffer[kBufferSize];
    char* fields[kFieldSlots] = {};
    if (report_read_first(target, run, fields, buffer, kBufferSize)) {
        plat_prn_printf(run.prn, "****************************CHECK REGISTER**********************************\n\n");
        const double first = report_double(fields, kExpense);
        print_block(run.prn, record_number, fields, first);
        plat_prn_printf(run.prn, "\n****************************************************************************\n");
        record_number = report_next_record_number(record_number);
        total_expense = first;

        // The walk ends at the last record, or at a step that fails: that record is not printed
        // and the report closes as after its last record.
        while (report_read_next(target, run, fields, buffer, kBufferSize, record_number)) {
            const double expense = report_double(fields, kExpense);
            print_block(run.prn, record_number, fields, expense);
            record_number = report_next_record_number(record_number);
            total_expense += expense;
            plat_prn_printf(run.prn,
                            "\n****************************************************************************\n");
            if (record_number != 0 && record_number % kTitleEvery == 0) {
                plat_prn_printf(
                    run.prn, "\f****************************CHECK REGISTER**************************************\n\n");
            }
        }
    }
    plat_prn_printf(run.prn, "****************************************************************************\n");
    plat_prn_printf(run.prn, "TOTAL:  %.2f", total_expense);

    report_finish(target, run);
    return kReportExitStatus;
}

}  // namespace

int main(int argc, char** argv) {
    report_answer_help_or_version(ReportTarget{kProgram, kTableName, kIndexName, nullptr}, kDescription, argc, argv);
    return report_main(kProgram, print_register);
}
