// bench_open_first: opens a table, finds an index, goes to its first record, fetches it and
// prints it, then closes the table, timing that and counting the platform calls it took. Run in
// the directory that holds the table (it is drive C:).
//
//   bench_open_first TABLE INDEX      prints: milliseconds, opens, reads, seeks, the first record
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "table/table.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_open_first TABLE INDEX\n");
        return 2;
    }
    std::string name = argv[1];
    plat_test_reset();
    const auto start = std::chrono::steady_clock::now();
    Table* table = tbl_open(name.data());
    if (table == nullptr) {
        std::fprintf(stderr, "bench_open_first: cannot open %s (reason %d)\n", argv[1], tbl_error);
        return 1;
    }
    IndexDesc* index = tbl_find_index(table, argv[2]);
    char buffer[512];
    char* fields[64] = {};
    std::int16_t length = 0;
    if (index == nullptr || table->field_count >= 64 || tbl_first(table, index) != RES_OK ||
        tbl_record_length(table, index, &length) != RES_OK || length < 1 ||
        tbl_fetch(table, index, fields, buffer, length < 512 ? length : 512) != RES_OK) {
        std::fprintf(stderr, "bench_open_first: cannot read the first record (reason %d)\n", tbl_error);
        return 1;
    }
    // The field strings as stored; a byte that does not print (in an encoded number) shows as '.'.
    std::string record;
    for (int f = 0; f < table->field_count && fields[f] != nullptr; ++f) {
        if (f > 0) record += " | ";
        for (const char* p = fields[f]; *p != '\0'; ++p) record += (*p >= ' ' && *p <= '~') ? *p : '.';
    }
    tbl_close(table);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.3f %lld %lld %lld %s\n", ms, static_cast<long long>(plat_call_count(PlatCall::open)),
                static_cast<long long>(plat_call_count(PlatCall::read)),
                static_cast<long long>(plat_call_count(PlatCall::seek)), record.c_str());
    return 0;
}
