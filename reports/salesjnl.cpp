// salesjnl: prints the sales journal. Every record of table "item", in the order of its index
// "invoice_num", becomes a block of labelled lines with a running record number; a form feed and
// the title come again every six records, and three grand totals close the report. The report
// goes to the printer device; it takes no arguments and ends with status 1 on every path.
#include <cstdint>
#include <cstdlib>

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

// Raises a record number by one in signed 16-bit arithmetic: 32767 is followed by -32768.
std::int16_t raised(std::int16_t record_number) { return static_cast<std::int16_t>(record_number + 1); }

}  // namespace

int main() {
    plat_set_critical_handler(on_critical_error);
    std::int16_t record_number = 1;

    PrnStream* prn = plat_prn_open("prn", "a");
    if (prn == nullptr) {
        report_say_no_printer(kProgram, "item");
        return 1;
    }

    char table_name[] = "item";
    ReportTarget target{kProgram, "item", "invoice_num", nullptr};
    Table* table = tbl_open(table_name);
    if (table == nullptr) {
        report_say(target, report_reason(tbl_error), "cannot open");
        plat_prn_close(prn);
        return 1;
    }
    target.table = table;

    if (table->field_count > kFieldSlots - 1) {
        report_say(target, "the report holds at most 10 fields", "cannot print %d fields of", table->field_count);
        tbl_close(table);
        plat_prn_close(prn);
        return 1;
    }

    IndexDesc* index = tbl_find_index(table, "invoice_num");
    if (index == nullptr) {
        // Ends through the normal exit path: the table layer's exit handler closes the table.
        report_say(target, report_reason(tbl_error), "cannot find index invoice_num of");
        plat_prn_close(prn);
        std::exit(1);
    }

    char buffer[kBufferSize];
    char* fields[kFieldSlots] = {};
    ReportFailure failure{};
    double total_extension = 0.0;
    double total_tax = 0.0;
    double total_sales = 0.0;

    std::int16_t r = tbl_first(table, index);
    if (r != 1 && r != -3) {
        // A first record that cannot be reached is served as a table without records.
        report_say_failure(target, ReportFailure{r, tbl_error, nullptr}, "cannot read the first record of");
    } else if (r == 1 && report_fetch(table, index, fields, buffer, kBufferSize, &failure) != 1) {
        report_say_failure(target, failure, "cannot read record 1 of");
    } else if (r == 1) {
        plat_prn_printf(prn, "*****************************SALES JOURNAL***********************\n\n");
        print_block(prn, record_number, fields);
        plat_prn_printf(prn, "\n****************************************************************************\n");
        record_number = raised(record_number);
        total_extension = report_double(fields, 6);
        total_tax = report_double(fields, 7);
        total_sales = report_double(fields, 8);

        // The walk ends at the last record (-3), or at a step that fails: that record is not
        // printed and the report closes as after its last record.
        while ((r = tbl_next(table, index)) != -3) {
            if (r != 1) {
                report_say_failure(target, ReportFailure{r, tbl_error, nullptr}, "stopped at record %d of",
                                   record_number);
                break;
            }
            if (report_fetch(table, index, fields, buffer, kBufferSize, &failure) != 1) {
                report_say_failure(target, failure, "stopped at record %d of", record_number);
                break;
            }
            print_block(prn, record_number, fields);
            plat_prn_printf(prn, "\n*********************************************************************\n\n");
            record_number = raised(record_number);
            total_extension += report_double(fields, 6);
            total_tax += report_double(fields, 7);
            total_sales += report_double(fields, 8);
            plat_prn_printf(prn, "\n****************************************************************************\n");
            if (record_number != 0 && record_number % 6 == 0) {
                plat_prn_printf(prn,
                                "\f****************************SALES JOURNAL**************************************\n\n");
            }
        }
        plat_prn_printf(prn, "****************************************************************************\n");
        plat_prn_printf(prn, "TOTAL EXTENSION:  %.2f\tTOTAL TAX:  %.2f\tTOTAL SALES:  %.2f", total_extension,
                        total_tax, total_sales);
    }

    if (tbl_close(table) != 1) {
        target.table = nullptr;
        report_say(target, report_reason(tbl_error), "cannot close");
    }
    plat_prn_close(prn);
    return 1;
}
