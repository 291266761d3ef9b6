// salesjnl: prints the sales journal. Every record of table "item", in the order of its index
// "invoice_num", becomes a block of labelled lines with a running record number; a form feed and
// the title come again every six records, and three grand totals close the report. The report
// goes to the printer device; it takes no arguments and ends with status 1 on every path.
#include <cstdint>

#include "platform/platform.h"
#include "reports/report_common.h"
#include "table/table.h"

namespace {

constexpr const char* kProgram = "salesjnl";
constexpr std::int16_t kBufferSize = 90;  // record buffer, bytes
constexpr int kFieldSlots = 11;           // field array: at most 10 fields and the closing null

// Prints the block of one record, its "TOTAL SALE" line included, without what follows it.
void print_block(PrnStream* prn, std::int16_t record_number, char* const* fields) {
    plat_prn_printf(prn,
                    "RECORD NUMBER  %d \t\tDATE: %s\nINVOICE NUMBER: %s\t\tMODEL NUMBER: %s\nCUSTOMER: %s\t\t\tPRICE: "
                    "%.2f\nQUANTITY: %d\t\t\tEXTENSION: %.2f\nTAX: %.2f\n",
                    record_number, report_text(fields, 0), report_text(fields, 1), report_text(fields, 2),
                    report_text(fields, 3), report_double(fields, 4), report_short(fields, 5),
                    report_double(fields, 6), report_double(fields, 7));
    plat_prn_printf(prn, "TOTAL SALE: %.2f", report_double(fields, 8));
}

}  // namespace

int main() {
    plat_set_critical_handler(on_critical_error);
    std::int16_t record_number = 1;

    char table_name[] = "item";
    ReportTarget target{kProgram, "item", "invoice_num", nullptr};
    const ReportRun run = report_start(target, table_name, kFieldSlots - 1);

    char buffer[kBufferSize];
    char* fields[kFieldSlots] = {};
    double total_extension = 0.0;
    double total_tax = 0.0;
    double total_sales = 0.0;

    // A table without records prints nothing at all.
    if (report_first(target, run, fields, buffer, kBufferSize) == 1) {
        plat_prn_printf(run.prn, "*****************************SALES JOURNAL***********************\n\n");
        print_block(run.prn, record_number, fields);
        plat_prn_printf(run.prn, "\n****************************************************************************\n");
        record_number = report_raised(record_number);
        total_extension = report_double(fields, 6);
        total_tax = report_double(fields, 7);
        total_sales = report_double(fields, 8);

        // The walk ends at the last record, or at a step that fails: that record is not printed
        // and the report closes as after its last record.
        while (report_next(target, run, fields, buffer, kBufferSize, record_number) == 1) {
            print_block(run.prn, record_number, fields);
            plat_prn_printf(run.prn, "\n*********************************************************************\n\n");
            record_number = report_raised(record_number);
            total_extension += report_double(fields, 6);
            total_tax += report_double(fields, 7);
            total_sales += report_double(fields, 8);
            plat_prn_printf(run.prn, "\n****************************************************************************\n");
            if (record_number != 0 && record_number % 6 == 0) {
                plat_prn_printf(run.prn,
                                "\f****************************SALES JOURNAL**************************************\n\n");
            }
        }
        plat_prn_printf(run.prn, "****************************************************************************\n");
        plat_prn_printf(run.prn, "TOTAL EXTENSION:  %.2f\tTOTAL TAX:  %.2f\tTOTAL SALES:  %.2f", total_extension,
                        total_tax, total_sales);
    }

    report_finish(target, run);
    return 1;
}
