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
constexpr const char* kTableName = "item";
constexpr const char* kDescription =
    "Prints the sales journal: a block of lines for every record, then the totals of extension, tax and sales.";
constexpr const char* kIndexName = "invoice_num";
constexpr std::int16_t kBufferSize = 90;  // record buffer, bytes
constexpr int kFieldSlots = 11;           // field array: at most 10 fields and the closing null
constexpr int kTitleEvery = 6;            // the title is repeated before records 6, 12, 18 ...

// The fields of an "item" record, by number.
constexpr int kDate = 0;
constexpr int kInvoiceNumber = 1;
constexpr int kModelNumber = 2;
constexpr int kCustomer = 3;
constexpr int kPrice = 4;
constexpr int kQuantity = 5;
constexpr int kExtension = 6;
constexpr int kTax = 7;
constexpr int kTotalSale = 8;

// The amounts of a record, each decoded once: printed in its block and added to the totals.
struct Amounts {
    double extension;
    double tax;
    double total_sale;
};

Amounts amounts_of(char* const* fields) {
    return Amounts{report_double(fields, kExtension), report_double(fields, kTax), report_double(fields, kTotalSale)};
}

// Prints the block of one record, its "TOTAL SALE" line included, without what follows it.
void print_block(PrnStream* prn, std::int16_t record_number, char* const* fields, const Amounts& amounts) {
    plat_prn_printf(prn,
                    "RECORD NUMBER  %d \t\tDATE: %s\nINVOICE NUMBER: %s\t\tMODEL NUMBER: %s\nCUSTOMER: %s\t\t\tPRICE: "
                    "%.2f\nQUANTITY: %d\t\t\tEXTENSION: %.2f\nTAX: %.2f\n",
                    record_number, report_text(fields, kDate), report_text(fields, kInvoiceNumber),
                    report_text(fields, kModelNumber), report_text(fields, kCustomer), report_double(fields, kPrice),
                    report_short(fields, kQuantity), amounts.extension, amounts.tax);
    plat_prn_printf(prn, "TOTAL SALE: %.2f", amounts.total_sale);
}

int print_journal() {
    plat_set_critical_handler(on_critical_error);
    std::int16_t record_number = 1;

    ReportTarget target{kProgram, kTableName, kIndexName, nullptr};
    ReportRun run = report_start_or_exit(target, kFieldSlots - 1);

    char buffer[kBufferSize];
    char* fields[kFieldSlots] = {};
    double total_extension = 0.0;
    double total_tax = 0.0;
    double total_sales = 0.0;

    // A table without records prints nothing at all.
    if (report_read_first(target, run, fields, buffer, kBufferSize)) {
        plat_prn_printf(run.prn, "*****************************SALES JOURNAL***********************\n\n");
        const Amounts first = amounts_of(fields);
        print_block(run.prn, record_number, fields, first);
        plat_prn_printf(run.prn, "\n****************************************************************************\n");
        record_number = report_next_record_number(record_number);
        total_extension = first.extension;
        total_tax = first.tax;
        total_sales = first.total_sale;

        // The walk ends at the last record, or at a step that fails: that record is not printed
        // and the report closes as after its last record.
        while (report_read_next(target, run, fields, buffer, kBufferSize, record_number)) {
            const Amounts amounts = amounts_of(fields);
            print_block(run.prn, record_number, fields, amounts);
            plat_prn_printf(run.prn, "\n*********************************************************************\n\n");
            record_number = report_next_record_number(record_number);
            total_extension += amounts.extension;
            total_tax += amounts.tax;
            total_sales += amounts.total_sale;
            plat_prn_printf(run.prn,
                            "\n****************************************************************************\n");
            if (record_number != 0 && record_number % kTitleEvery == 0) {
                plat_prn_printf(
                    run.prn, "\f****************************SALES JOURNAL**************************************\n\n");
            }
        }
        plat_prn_printf(run.prn, "****************************************************************************\n");
        plat_prn_printf(run.prn, "TOTAL EXTENSION:  %.2f\tTOTAL TAX:  %.2f\tTOTAL SALES:  %.2f", total_extension,
                        total_tax, total_sales);
    }

    report_finish(target, run);
    return kReportExitStatus;
}

}  // namespace

int main(int argc, char** argv) {
    report_answer_help_or_version(ReportTarget{kProgram, kTableName, kIndexName, nullptr}, kDescription, argc, argv);
    return report_main(kProgram, print_journal);
}
