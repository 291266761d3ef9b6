// The text of the two reports, laid out once for the contenders that print it without the
// library: the SQLite program and the format-only floor. Each contender supplies a record source
// (next(row) gives false after the last record) and an output with print(format, ...), the format
// given by a lambda (so that an output may expand it at compile time), and put(text) for the
// fixed lines; the walk, the page breaks, the signed 16-bit record numbers and the totals are the
// reports' own.
#pragma once

#include <cstdint>

namespace bench {

struct ItemRow {
    const char* date;
    const char* invoice;
    const char* model;
    const char* customer;
    double price;
    std::int16_t quantity;
    double extension;
    double tax;
    double total;
};

struct AccountRow {
    const char* date;
    const char* check;
    const char* vendor;
    double expense;
    const char* type;
    const char* comment;
};

inline constexpr const char* kSalesBlock =
    "RECORD NUMBER  %d \t\tDATE: %s\nINVOICE NUMBER: %s\t\tMODEL NUMBER: %s\nCUSTOMER: %s\t\t\tPRICE: "
    "%.2f\nQUANTITY: %d\t\t\tEXTENSION: %.2f\nTAX: %.2f\n";
inline constexpr const char* kSalesTotalSale = "TOTAL SALE: %.2f";
inline constexpr const char* kSalesTitle = "*****************************SALES JOURNAL***********************\n\n";
inline constexpr const char* kSalesPageTitle =
    "\f****************************SALES JOURNAL**************************************\n\n";
inline constexpr const char* kStars76 =
    "\n****************************************************************************\n";
inline constexpr const char* kStars69Two =
    "\n*********************************************************************\n\n";
inline constexpr const char* kClosingStars =
    "****************************************************************************\n";
inline constexpr const char* kSalesTotals = "TOTAL EXTENSION:  %.2f\tTOTAL TAX:  %.2f\tTOTAL SALES:  %.2f";

inline constexpr const char* kCheckBlock =
    "RECORD NUMBER  %d\tDATE PURCHASED: %s\nCHECK NUMBER: %s\tVENDOR: %44s\nEXPENSE: %.2f\t\tEXPENSE "
    "TYPE: %s\nCOMMENT: %s";
inline constexpr const char* kCheckTitle =
    "****************************CHECK REGISTER**********************************\n\n";
inline constexpr const char* kCheckPageTitle =
    "\f****************************CHECK REGISTER**************************************\n\n";
inline constexpr const char* kCheckTotal = "TOTAL:  %.2f";

inline std::int16_t raised(std::int16_t n) { return static_cast<std::int16_t>(n + 1); }

template <class Out>
void print_sales_block(Out& out, std::int16_t number, const ItemRow& r) {
    out.print([] { return kSalesBlock; }, number, r.date, r.invoice, r.model, r.customer, r.price, r.quantity, r.extension, r.tax);
    out.print([] { return kSalesTotalSale; }, r.total);
}

// The sales journal: nothing at all for no records.
template <class Out, class Source>
void print_sales_journal(Out& out, Source& source) {
    ItemRow r{};
    if (!source.next(r)) return;
    std::int16_t number = 1;
    out.put(kSalesTitle);
    print_sales_block(out, number, r);
    out.put(kStars76);
    number = raised(number);
    double extension = r.extension, tax = r.tax, sales = r.total;
    while (source.next(r)) {
        print_sales_block(out, number, r);
        out.put(kStars69Two);
        number = raised(number);
        extension += r.extension;
        tax += r.tax;
        sales += r.total;
        out.put(kStars76);
        if (number != 0 && number % 6 == 0) out.put(kSalesPageTitle);
    }
    out.put(kClosingStars);
    out.print([] { return kSalesTotals; }, extension, tax, sales);
}

// The check register: the closing line and the total also for no records.
template <class Out, class Source>
void print_check_register(Out& out, Source& source) {
    AccountRow r{};
    std::int16_t number = 1;
    double total = 0.0;
    if (source.next(r)) {
        out.put(kCheckTitle);
        out.print([] { return kCheckBlock; }, number, r.date, r.check, r.vendor, r.expense, r.type, r.comment);
        out.put(kStars76);
        number = raised(number);
        total = r.expense;
        while (source.next(r)) {
            out.print([] { return kCheckBlock; }, number, r.date, r.check, r.vendor, r.expense, r.type, r.comment);
            number = raised(number);
            total += r.expense;
            out.put(kStars76);
            if (number != 0 && number % 11 == 0) out.put(kCheckPageTitle);
        }
    }
    out.put(kClosingStars);
    out.print([] { return kCheckTotal; }, total);
}

}  // namespace bench
