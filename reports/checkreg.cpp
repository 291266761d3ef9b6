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
constexpr std::int16_t kBufferSize = 118;  // record buffer, bytes
constexpr int kFieldSlots = 8;             // field array: at most 7 fields and the closing null

// Prints the block of one record, without a line feed at its end.
void print_block(PrnStream* prn, std::int16_t record_number, char* const* fields) {
    plat_prn_printf(prn,
                    "RECORD NUMBER  %d\tDATE PURCHASED: %s\nCHECK NUMBER: %s\tVENDOR: %44s\nEXPENSE: %.2f\t\tEXPENSE "
                    "TYPE: %s\nCOMMENT: %s",
                    record_number, report_text(fields, 0), report_text(fields, 1), report_text(fields, 2),
                    report_double(fields, 3), report_text(fields, 4), report_text(fields, 5));
}

}  // namespace

int main() {
    plat_set_critical_handler(on_critical_error);
    std::int16_t record_number = 1;
    double total_expense = 0.0;

    char table_name[] = "account";
    ReportTarget target{kProgram, "account", "master", nullptr};
    const ReportRun run = report_start(target, table_name, kFieldSlots - 1);

    char buffer[kBufferSize];
    char* fields[kFieldSlots] = {};
    if (report_first(target, run, fields, buffer, kBufferSize) == 1) {
        plat_prn_printf(run.prn, "****************************CHECK REGISTER**********************************\n\n");
        print_block(run.prn, record_number, fields);
        plat_prn_printf(run.prn, "\n****************************************************************************\n");
        record_number = report_raised(record_number);
        total_expense = report_double(fields, 3);

        // The walk ends at the last record, or at a step that fails: that record is not printed
        // and the report closes as after its last record.
        while (report_next(target, run, fields, buffer, kBufferSize, record_number) == 1) {
            print_block(run.prn, record_number, fields);
            record_number = report_raised(record_number);
            total_expense += report_double(fields, 3);
            plat_prn_printf(run.prn, "\n****************************************************************************\n");
            if (record_number != 0 && record_number % 11 == 0) {
                plat_prn_printf(run.prn,
                                "\f****************************CHECK REGISTER**************************************\n\n");
            }
        }
    }
    plat_prn_printf(run.prn, "****************************************************************************\n");
    plat_prn_printf(run.prn, "TOTAL:  %.2f", total_expense);

    report_finish(target, run);
    return 1;
}
