// Benchmarks of the hot pieces: building tables from rows, walking an index record by record as
// the reports walk it, counting the live records that walk is checked against, searching keys,
// searching one index page, fetching a record, comparing keys, decoding field values, and a
// report block formatted by vsnprintf, by the platform's formatter and through the printer
// stream.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/result.h"
#include "dos/values.h"
#include "index/btree_steps.h"
#include "platform/format.h"
#include "platform/platform.h"
#include "table/table.h"
#include "tablebuild/table_writer.h"

namespace {

namespace fs = std::filesystem;

fs::path scratch_dir() {
    static const fs::path dir = [] {
        std::string templ = (fs::temp_directory_path() / "dosdb-bench-XXXXXX").string();
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        return fs::path(mkdtemp(buf.data()));
    }();
    return dir;
}

schema::Schema item_schema() {
    schema::Schema schema;
    std::string error = schema::parse_schema(
        "field DATE text\nfield INVOICE text\nfield MODEL text\nfield CUSTOMER text\n"
        "field PRICE double\nfield QUANTITY short\nfield EXTENSION double\nfield TAX double\n"
        "field TOTAL double\nindex invoice_num 1 INVOICE\nindex by_customer 2 CUSTOMER,DATE\n",
        schema);
    if (!error.empty()) std::abort();
    return schema;
}

// Writes an "item" table of `rows` rows with invoice numbers in shuffled order.
void build_item_table(const std::string& name, std::int64_t rows) {
    tablebuild::TableWriter writer;
    tablebuild::BuildOptions options;
    options.force = true;
    if (!writer.open(name, item_schema(), options).empty()) std::abort();
    std::mt19937 rng(42);
    const char* customers[] = {"Acme Tool & Die", "baker hardware", "Carson Dental", "Hollis Printing"};
    std::vector<std::string> row(9);
    std::vector<std::string_view> values(9);
    for (std::int64_t i = 0; i < rows; ++i) {
        const unsigned invoice = static_cast<unsigned>(rng() % 1000000);
        char date[16];
        std::snprintf(date, sizeof date, "1992-03-%02d", static_cast<int>(1 + i % 28));
        row[0] = date;
        row[1] = std::to_string(100000 + invoice);
        row[2] = "HD-40M";
        row[3] = customers[i % 4];
        row[4] = "419.00";
        row[5] = std::to_string(1 + i % 20);
        row[6] = "4190.00";
        row[7] = "261.88";
        row[8] = "4451.88";
        for (int f = 0; f < 9; ++f) values[static_cast<std::size_t>(f)] = row[static_cast<std::size_t>(f)];
        if (!writer.add_record(values).empty()) std::abort();
    }
    if (!writer.finish().empty()) std::abort();
}

void BM_BuildTable(benchmark::State& state) {
    const std::string name = (scratch_dir() / "build").string();
    for (auto _ : state) build_item_table(name, state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildTable)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

struct OpenTable {
    explicit OpenTable(std::int64_t rows) {
        const fs::path dir = scratch_dir();
        char name[32];
        char data_file[32];
        std::snprintf(name, sizeof name, "w%lld", static_cast<long long>(rows));
        std::snprintf(data_file, sizeof data_file, "W%lld.DB", static_cast<long long>(rows));
        if (!fs::exists(dir / data_file)) build_item_table((dir / name).string(), rows);
        plat_map_drive('C', dir.c_str());
        table = tbl_open(name);
        if (table == nullptr) std::abort();
        index = tbl_find_index(table, "invoice_num");
        if (index == nullptr) std::abort();
    }
    ~OpenTable() {
        tbl_close(table);
        tbl_shutdown();
    }
    Table* table = nullptr;
    IndexDesc* index = nullptr;
};

// The reports' loop: first, then length, fetch and decode for every record, then next.
void BM_WalkIndex(benchmark::State& state) {
    OpenTable t(state.range(0));
    char buffer[90];
    char* fields[11];
    std::int64_t records = 0;
    for (auto _ : state) {
        double total = 0;
        for (std::int16_t r = tbl_first(t.table, t.index); r != RES_END; r = tbl_next(t.table, t.index)) {
            if (r != RES_OK) std::abort();
            std::int16_t length = 0;
            tbl_record_length(t.table, t.index, &length);
            tbl_fetch(t.table, t.index, fields, buffer, length < 90 ? length : 90);
            total += val_get_double(fields[8]);
            ++records;
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(records);
}
BENCHMARK(BM_WalkIndex)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The count of live records a report makes when its walk of a tree index ends (one pass over the
// length words of the data file), to set against BM_WalkIndex at the same size: its share of a
// report's time is at most this over that, and less with the printing.
void BM_LiveRecordCount(benchmark::State& state) {
    OpenTable t(state.range(0));
    std::int32_t live = 0;
    for (auto _ : state) {
        if (tbl_live_records(t.table, &live) != RES_OK || live != state.range(0)) std::abort();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LiveRecordCount)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_SearchKey(benchmark::State& state) {
    OpenTable t(state.range(0));
    std::mt19937 rng(7);
    std::uint8_t key[16];
    std::int32_t position = 0;
    for (auto _ : state) {
        const int n = std::snprintf(reinterpret_cast<char*>(key) + 1, sizeof key - 1, "%u",
                                    static_cast<unsigned>(100000 + rng() % 1000000));
        key[0] = 1;
        benchmark::DoNotOptimize(bt_search(t.index->tree, key, static_cast<std::int16_t>(n + 1), &position));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SearchKey)->Arg(100000);

// One index page searched for a key that lies on it: the first leaf of index invoice_num.
void BM_PageSearch(benchmark::State& state) {
    OpenTable t(state.range(0));
    if (tbl_first(t.table, t.index) != RES_OK) std::abort();
    TreeHandle* tree = t.index->tree;
    std::uint8_t key[64];
    const std::int16_t length = bt_key(tree, key, sizeof key);
    std::int32_t position = 0;
    bt_current(tree, &position);
    std::uint8_t* page = pool_get(tree->file->page_file, tree->page);
    if (page == nullptr || length <= 0) std::abort();
    std::int16_t slot = 0;
    for (auto _ : state) benchmark::DoNotOptimize(bt_page_search(tree, key, length, position, page, &slot));
    pool_release(tree->file->page_file, page);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PageSearch)->Arg(100000);

// The record at the cursor fetched again and again, as the reports fetch it: length, then body.
void BM_FetchRecord(benchmark::State& state) {
    OpenTable t(state.range(0));
    if (tbl_first(t.table, t.index) != RES_OK) std::abort();
    char buffer[90];
    char* fields[11];
    for (auto _ : state) {
        std::int16_t length = 0;
        tbl_record_length(t.table, t.index, &length);
        benchmark::DoNotOptimize(tbl_fetch(t.table, t.index, fields, buffer, length < 90 ? length : 90));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FetchRecord)->Arg(100000);

// Two keys of index invoice_num that differ in their last digit, and two that differ in case only.
void BM_KeyCompare(benchmark::State& state) {
    const std::uint8_t a[] =
        "\x01"
        "1044612\0";
    const std::uint8_t b[] =
        "\x01"
        "1044613\0";
    const std::uint8_t c[] =
        "\x01"
        "v1044612\0";
    const std::uint8_t d[] =
        "\x01"
        "V1044612\0";
    for (auto _ : state) {
        benchmark::DoNotOptimize(tbl_key_compare(a, 9, b, 9));
        benchmark::DoNotOptimize(tbl_key_compare(c, 10, d, 10));
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_KeyCompare);

void BM_DecodeShort(benchmark::State& state) {
    char encoded[5];
    val_put_short(12, encoded);
    for (auto _ : state) benchmark::DoNotOptimize(val_get_short(encoded));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeShort);

// A sales journal block with the values of a typical record.
constexpr const char* kBlock =
    "RECORD NUMBER  %d \t\tDATE: %s\nINVOICE NUMBER: %s\t\tMODEL NUMBER: %s\nCUSTOMER: %s\t\t\tPRICE: "
    "%.2f\nQUANTITY: %d\t\t\tEXTENSION: %.2f\nTAX: %.2f\n";

int format_block(char* buffer, std::size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int format_block(char* buffer, std::size_t size, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, size, format, args);
    va_end(args);
    return n;
}

// The block formatted by vsnprintf into a buffer: the generic machinery alone.
void BM_FormatVsnprintf(benchmark::State& state) {
    char buffer[512];
    std::int64_t bytes = 0;
    int number = 1;
    for (auto _ : state) {
        bytes += format_block(buffer, sizeof buffer, kBlock, number++ & 0x7FFF, "1992-03-03", "10446", "MD-2400",
                              "Hollis Printing", 129.0, 2, 258.0, 16.13);
        benchmark::DoNotOptimize(buffer);
    }
    state.SetBytesProcessed(bytes);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatVsnprintf);

// The block formatted by the platform's formatter into a buffer, emptied when full.
void BM_FormatPlatform(benchmark::State& state) {
    std::vector<char> buffer(1 << 16);
    FmtSink sink{buffer.data(), 0, buffer.size(), nullptr, [](FmtSink& s) { s.length = 0; }};
    std::int64_t bytes = 0;
    int number = 1;
    auto print = [&](const char* format, ...) {
        std::va_list args;
        va_start(args, format);
        bytes += fmt_print(sink, format, args);
        va_end(args);
    };
    for (auto _ : state) {
        print(kBlock, number++ & 0x7FFF, "1992-03-03", "10446", "MD-2400", "Hollis Printing", 129.0, 2, 258.0, 16.13);
        if (sink.capacity - sink.length < 1024) sink.length = 0;
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(bytes);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatPlatform);

// The same block through the printer stream, as the reports print it (to /dev/null): whatever
// formatter and buffering the stream has.
void BM_PrinterStream(benchmark::State& state) {
    setenv("DOSDB_PRN", "/dev/null", 1);
    PrnStream* prn = plat_prn_open("prn", "a");
    if (prn == nullptr) std::abort();
    std::int16_t number = 1;
    for (auto _ : state) {
        plat_prn_printf(prn, kBlock, number, "1992-03-03", "10446", "MD-2400", "Hollis Printing", 129.0,
                        static_cast<std::int16_t>(2), 258.0, 16.13);
        number = static_cast<std::int16_t>(number + 1);
    }
    plat_prn_close(prn);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrinterStream);

void BM_DecodeDouble(benchmark::State& state) {
    char encoded[17];
    val_put_double(4451.88, encoded);
    for (auto _ : state) benchmark::DoNotOptimize(val_get_double(encoded));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeDouble);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(scratch_dir(), ec);
    return 0;
}
