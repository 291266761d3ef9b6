// Benchmarks: how fast tables are built from rows, how fast an index is walked record by record
// as the reports walk it, how fast keys are searched, and how fast field values decode.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/result.h"
#include "index/btree.h"
#include "platform/platform.h"
#include "table/table.h"
#include "dos/values.h"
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

tablebuild::Schema item_schema() {
    tablebuild::Schema schema;
    std::string error = tablebuild::parse_schema(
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
        row[0] = "1992-03-" + std::to_string(1 + i % 28);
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
        const std::string name = "w" + std::to_string(rows);
        if (!fs::exists(dir / ("W" + std::to_string(rows) + ".DB"))) build_item_table((dir / name).string(), rows);
        plat_map_drive('C', dir.c_str());
        std::vector<char> n(name.begin(), name.end());
        n.push_back('\0');
        table = tbl_open(n.data());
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
BENCHMARK(BM_WalkIndex)->Arg(100000)->Unit(benchmark::kMillisecond);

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
