// bench_floor: the format-only floor. It reads the rows of a report into memory in index order
// (from the SQLite database, untimed), then prints the report text from memory with the fastest
// exact formatting at hand, in 256 KB blocks on standard output. The time of the printing alone
// goes to the file named by BENCH_TIME_FILE (seconds), for bench_time to take instead of the
// process's wall time.
//
//   bench_floor salesjnl|checkreg DATABASE
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/report_text.h"
#include "bench/sqlite_tables.h"

namespace {

// Formatting into a block buffer with vsnprintf, written out with write(2) when nearly full.
class SnprintfOut {
public:
    SnprintfOut() : buffer_(kSize) {}
    ~SnprintfOut() { flush(); }
    void printf(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (kSize - used_ < kReserve) flush();
        std::va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(buffer_.data() + used_, kSize - used_, format, args);
        va_end(args);
        if (n < 0) return;
        if (static_cast<std::size_t>(n) >= kSize - used_) {  // longer than the room left: by a second pass
            flush();
            std::vector<char> big(static_cast<std::size_t>(n) + 1);
            va_start(args, format);
            std::vsnprintf(big.data(), big.size(), format, args);
            va_end(args);
            write_all(big.data(), static_cast<std::size_t>(n));
            return;
        }
        used_ += static_cast<std::size_t>(n);
    }
    void put(const char* text) {
        const std::size_t n = std::strlen(text);
        if (kSize - used_ < n) flush();
        if (n > kSize) return write_all(text, n);
        std::memcpy(buffer_.data() + used_, text, n);
        used_ += n;
    }
    void flush() {
        write_all(buffer_.data(), used_);
        used_ = 0;
    }

private:
    static constexpr std::size_t kSize = 256 * 1024;
    static constexpr std::size_t kReserve = 4096;
    static void write_all(const char* p, std::size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(1, p, n);
            if (w <= 0) std::exit(1);
            p += w;
            n -= static_cast<std::size_t>(w);
        }
    }
    std::vector<char> buffer_;
    std::size_t used_ = 0;
};

// The formatter the floor prints with: the one line to change for another exact formatter.
using FloorOut = SnprintfOut;

// The strings of all rows, copied into blocks of 1 MB that stay where they are.
class Strings {
public:
    const char* keep(const unsigned char* text) {
        const char* t = text != nullptr ? reinterpret_cast<const char*>(text) : "";
        const std::size_t n = std::strlen(t) + 1;
        if (blocks_.empty() || kBlock - used_ < n) {
            blocks_.emplace_back(new char[n > kBlock ? n : kBlock]);
            used_ = 0;
        }
        char* p = blocks_.back().get() + used_;
        std::memcpy(p, t, n);
        used_ = n > kBlock ? kBlock : used_ + n;
        return p;
    }

private:
    static constexpr std::size_t kBlock = 1 << 20;
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t used_ = 0;
};

template <class Row>
struct MemorySource {
    std::vector<Row> rows;
    std::size_t at = 0;
    bool next(Row& r) {
        if (at == rows.size()) return false;
        r = rows[at++];
        return true;
    }
};

template <class Row, class Load>
MemorySource<Row> load(sqlite3* db, const char* sql, Load make) {
    MemorySource<Row> source;
    sqlite3_stmt* s = nullptr;
    bench::sqlite_check(db, sqlite3_prepare_v2(db, sql, -1, &s, nullptr), "prepare");
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) source.rows.push_back(make(s));
    bench::sqlite_check(db, rc, "step");
    sqlite3_finalize(s);
    return source;
}

void save_time(double seconds) {
    const char* path = std::getenv("BENCH_TIME_FILE");
    if (path == nullptr) return;
    if (std::FILE* f = std::fopen(path, "w")) {
        std::fprintf(f, "%.6f\n", seconds);
        std::fclose(f);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool sales = argc == 3 && std::strcmp(argv[1], "salesjnl") == 0;
    if (argc != 3 || (!sales && std::strcmp(argv[1], "checkreg") != 0)) {
        std::fprintf(stderr, "usage: bench_floor salesjnl|checkreg DATABASE\n");
        return 2;
    }
    sqlite3* db = bench::sqlite_open(argv[2], SQLITE_OPEN_READONLY);
    Strings strings;
    auto t = [&](sqlite3_stmt* s, int c) { return strings.keep(sqlite3_column_text(s, c)); };
    using Clock = std::chrono::steady_clock;
    Clock::time_point start;
    {
        FloorOut out;
        if (sales) {
            auto source = load<bench::ItemRow>(db, bench::kItemWalk, [&](sqlite3_stmt* s) {
                return bench::ItemRow{t(s, 0), t(s, 1), t(s, 2), t(s, 3), sqlite3_column_double(s, 4),
                                      static_cast<std::int16_t>(sqlite3_column_int(s, 5)), sqlite3_column_double(s, 6),
                                      sqlite3_column_double(s, 7), sqlite3_column_double(s, 8)};
            });
            start = Clock::now();
            bench::print_sales_journal(out, source);
        } else {
            auto source = load<bench::AccountRow>(db, bench::kAccountWalk, [&](sqlite3_stmt* s) {
                return bench::AccountRow{t(s, 0), t(s, 1), t(s, 2), sqlite3_column_double(s, 3), t(s, 4), t(s, 5)};
            });
            start = Clock::now();
            bench::print_check_register(out, source);
        }
    }  // the last block is written here
    save_time(std::chrono::duration<double>(Clock::now() - start).count());
    sqlite3_close(db);
    return 0;
}
