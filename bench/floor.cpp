// bench_floor: the format-only floor. It reads the rows of a report into memory in index order
// (from the SQLite database, untimed), then prints the report text from memory with the fastest
// exact formatting at hand (the writers the compiler makes for each constant format,
// platform/fixed_format.h), in 256 KB blocks on standard output. The time of the printing alone
// goes to the file named by BENCH_TIME_FILE (seconds), for bench_time to take instead of the
// process's wall time.
//
//   bench_floor salesjnl|checkreg DATABASE [fixed|fast|platform|snprintf]   (the formatter; fixed)
//   bench_floor --check      compares the floor's formatter with vsnprintf; status 1 on a difference
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "bench/fast_format.h"
#include "bench/report_text.h"
#include "bench/sqlite_tables.h"
#include "platform/fixed_format.h"
#include "platform/format.h"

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
    template <class F, class... A>
    void print(F format, A... args) {
        printf(format(), args...);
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

    static void write_all(const char* p, std::size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(1, p, n);
            if (w <= 0) std::exit(1);
            p += w;
            n -= static_cast<std::size_t>(w);
        }
    }

private:
    static constexpr std::size_t kSize = 256 * 1024;
    static constexpr std::size_t kReserve = 4096;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
};

// The same with the exact formatter of fast_format.h, vsnprintf where it passes.
class FastOut {
public:
    FastOut() : buffer_(kSize) {}
    ~FastOut() { flush(); }
    void printf(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (kSize - used_ < kReserve) flush();
        std::va_list args;
        va_start(args, format);
        const int n = bench::fast_vformat(buffer_.data() + used_, kSize - used_, format, args);
        va_end(args);
        if (n >= 0) {
            used_ += static_cast<std::size_t>(n);
            return;
        }
        va_start(args, format);
        fallback_.vprintf(format, args);
        va_end(args);
    }
    template <class F, class... A>
    void print(F format, A... args) {
        printf(format(), args...);
    }
    void put(const char* text) {
        const std::size_t n = std::strlen(text);
        if (kSize - used_ < n) flush();
        if (n > kSize) return fallback_.put(text);
        std::memcpy(buffer_.data() + used_, text, n);
        used_ += n;
    }
    void flush() {
        SnprintfOut::write_all(buffer_.data(), used_);
        used_ = 0;
    }

private:
    // Text this formatter leaves to vsnprintf goes out in order: what is buffered first.
    struct Fallback {
        FastOut* self;
        void vprintf(const char* format, std::va_list args) {
            self->flush();
            char small[4096];
            std::va_list again;
            va_copy(again, args);
            const int n = std::vsnprintf(small, sizeof small, format, args);
            if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) {
                SnprintfOut::write_all(small, static_cast<std::size_t>(n));
            } else if (n >= 0) {
                std::vector<char> big(static_cast<std::size_t>(n) + 1);
                std::vsnprintf(big.data(), big.size(), format, again);
                SnprintfOut::write_all(big.data(), static_cast<std::size_t>(n));
            }
            va_end(again);
        }
        void put(const char* text) {
            self->flush();
            SnprintfOut::write_all(text, std::strlen(text));
        }
    };
    static constexpr std::size_t kSize = 256 * 1024;
    static constexpr std::size_t kReserve = 4096;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
    Fallback fallback_{this};
};

// The same with the platform's formatter (platform/format.h), the one the printer stream uses;
// formats it does not serve go to vsnprintf.
class PlatformOut {
public:
    PlatformOut() : buffer_(kSize) { sink_ = FmtSink{buffer_.data(), 0, kSize, this, drain}; }
    ~PlatformOut() { drain(sink_); }
    void printf(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        std::va_list args;
        va_start(args, format);
        const int n = fmt_print(sink_, format, args);
        va_end(args);
        if (n != FMT_UNSUPPORTED) return;
        va_start(args, format);
        const int m = std::vsnprintf(nullptr, 0, format, args);
        va_end(args);
        if (m < 0) return;
        std::vector<char> text(static_cast<std::size_t>(m) + 1);
        va_start(args, format);
        std::vsnprintf(text.data(), text.size(), format, args);
        va_end(args);
        fmt_put(sink_, text.data(), static_cast<std::size_t>(m));
    }
    template <class F, class... A>
    void print(F format, A... args) {
        printf(format(), args...);
    }
    void put(const char* text) { fmt_put(sink_, text, std::strlen(text)); }

private:
    static constexpr std::size_t kSize = 256 * 1024;
    static void drain(FmtSink& sink) {
        SnprintfOut::write_all(sink.data, sink.length);
        sink.length = 0;
    }
    std::vector<char> buffer_;
    FmtSink sink_{};
};

// The writers the compiler makes for each constant format (platform/fixed_format.h, the ones the
// printer's calls get), straight into the block: literal runs copied with their length known,
// the conversions written in place. Formats or texts it does not take go to vsnprintf.
class FixedOut {
public:
    FixedOut() : buffer_(kSize) {}
    ~FixedOut() { flush(); }
    template <class F, class... A>
    void print(F format, A... args) {
        if (kSize - used_ < kReserve) flush();
        int n = plat_detail::fixed_format(format, buffer_.data() + used_, kSize - used_, args...);
        if (n == plat_detail::kFixedUnserved) {
            flush();
            n = plat_detail::fixed_format(format, buffer_.data(), kSize, args...);
        }
        if (n >= 0) {
            used_ += static_cast<std::size_t>(n);
            return;
        }
        flush();
        SnprintfOut out;  // what it leaves to vsnprintf, in order
        out.printf(format(), args...);
    }
    void put(const char* text) {
        const std::size_t n = std::strlen(text);
        if (kSize - used_ < n) flush();
        if (n > kSize) return SnprintfOut::write_all(text, n);
        std::memcpy(buffer_.data() + used_, text, n);
        used_ += n;
    }
    void flush() {
        SnprintfOut::write_all(buffer_.data(), used_);
        used_ = 0;
    }

private:
    static constexpr std::size_t kSize = 256 * 1024;
    static constexpr std::size_t kReserve = 4096;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
};

// The formatter the floor prints with by default (the fourth argument names another): FixedOut,
// the fastest here. FastOut, a run-time parser made for the reports' conversions alone, was the
// floor before it ("fast"); "platform" is the printer's run-time formatter, "snprintf" vsnprintf.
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

int fast_format(char* buffer, std::size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int fast_format(char* buffer, std::size_t size, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    const int n = bench::fast_vformat(buffer, size, format, args);
    va_end(args);
    return n;
}

// The fast formatter against vsnprintf: random doubles of every exponent, amounts in cents
// (near and on the rounding ties), exact binary ties, signed zeros, subnormals, the largest
// handled magnitudes, integers and padded strings. Values the formatter leaves to vsnprintf
// (infinities, NaNs, huge values) must be refused, not misprinted. Gives the differences found.
std::int64_t check_format() {
    std::mt19937_64 rng(4451);
    std::int64_t values = 0, differences = 0, refused = 0;
    auto one = [&](double v) {
        char mine[64], theirs[400];
        const int n = fast_format(mine, sizeof mine, "%.2f", v);
        const int m = std::snprintf(theirs, sizeof theirs, "%.2f", v);
        ++values;
        if (n < 0) {
            ++refused;
            if (std::isfinite(v) && std::fabs(v) < 0x1p56) {
                std::fprintf(stderr, "format check: %a refused\n", v);
                ++differences;
            }
            return;
        }
        if (n != m || std::memcmp(mine, theirs, static_cast<std::size_t>(n)) != 0) {
            if (differences < 10)
                std::fprintf(stderr, "format check: %a gives %.*s, vsnprintf %s\n", v, n, mine, theirs);
            ++differences;
        }
    };
    const double edges[] = {0.0,
                            -0.0,
                            0.005,
                            -0.005,
                            0.015,
                            0.025,
                            0.125,
                            0.375,
                            -0.125,
                            1.005,
                            2.675,
                            0.994999,
                            0.995,
                            0.9950000000000001,
                            5e-324,
                            -5e-324,
                            2.2250738585072014e-308,
                            1e-3,
                            -1e-300,
                            4451.88,
                            419.0,
                            9.2e16,
                            7.2e16,
                            7.3e16,
                            1.8e17,
                            1e300,
                            -1e300,
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN(),
                            -std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::denorm_min()};
    for (double v : edges) one(v);
    for (int i = 0; i < 1000000; ++i) {
        std::uint64_t bits = rng();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        one(v);  // any bit pattern
        const std::int64_t cents = static_cast<std::int64_t>(rng() % 2000000000) - 1000000000;
        one(static_cast<double>(cents) / 100);                                             // amounts
        one((static_cast<double>(cents) + 0.5) / 100);                                     // near the ties
        one(static_cast<double>(cents) / 8);                                               // exact ties
        one(std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 70)));  // all scales
        one(std::nextafter(static_cast<double>(cents) / 1000, 0.0));
    }
    for (int i = -40000; i <= 40000; ++i) {
        char mine[128], theirs[128];
        const int n = fast_format(mine, sizeof mine, "RECORD NUMBER  %d\t%44s|%s|%%", i * 50000, "Staples", "x");
        const int m = std::snprintf(theirs, sizeof theirs, "RECORD NUMBER  %d\t%44s|%s|%%", i * 50000, "Staples", "x");
        ++values;
        if (n != m || std::memcmp(mine, theirs, static_cast<std::size_t>(m)) != 0) ++differences;
    }
    std::fprintf(stderr, "format check: %lld values, %lld left to vsnprintf, %lld differences\n",
                 static_cast<long long>(values), static_cast<long long>(refused), static_cast<long long>(differences));
    return differences;
}

void save_time(double seconds) {
    const char* path = std::getenv("BENCH_TIME_FILE");
    if (path == nullptr) return;
    if (std::FILE* f = std::fopen(path, "w")) {
        std::fprintf(f, "%.6f\n", seconds);
        std::fclose(f);
    }
}

// The printing alone, in a function of its own so that an instruction count can take it alone
// (valgrind --tool=callgrind --toggle-collect='*floor_print*').
template <class Out, class Source>
__attribute__((noinline)) void floor_print(Out& out, Source& source, bool sales) {
    if constexpr (std::is_same_v<Source, MemorySource<bench::ItemRow>>) {
        if (sales) bench::print_sales_journal(out, source);
    } else {
        if (!sales) bench::print_check_register(out, source);
    }
}

// Loads the rows (untimed) and prints the report through `Out`: the seconds the printing took.
template <class Out>
double print_report(sqlite3* db, bool sales) {
    Strings strings;
    auto t = [&](sqlite3_stmt* s, int c) { return strings.keep(sqlite3_column_text(s, c)); };
    using Clock = std::chrono::steady_clock;
    Clock::time_point start;
    {
        Out out;
        if (sales) {
            auto source = load<bench::ItemRow>(db, bench::kItemWalk, [&](sqlite3_stmt* s) {
                return bench::ItemRow{t(s, 0),
                                      t(s, 1),
                                      t(s, 2),
                                      t(s, 3),
                                      sqlite3_column_double(s, 4),
                                      static_cast<std::int16_t>(sqlite3_column_int(s, 5)),
                                      sqlite3_column_double(s, 6),
                                      sqlite3_column_double(s, 7),
                                      sqlite3_column_double(s, 8)};
            });
            start = Clock::now();
            floor_print(out, source, true);
        } else {
            auto source = load<bench::AccountRow>(db, bench::kAccountWalk, [&](sqlite3_stmt* s) {
                return bench::AccountRow{t(s, 0), t(s, 1), t(s, 2), sqlite3_column_double(s, 3), t(s, 4), t(s, 5)};
            });
            start = Clock::now();
            floor_print(out, source, false);
        }
    }  // the last block is written here
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--check") == 0) return check_format() == 0 ? 0 : 1;
    const bool sales = (argc == 3 || argc == 4) && std::strcmp(argv[1], "salesjnl") == 0;
    const char* formatter = argc == 4 ? argv[3] : "fixed";
    const bool known = std::strcmp(formatter, "fixed") == 0 || std::strcmp(formatter, "fast") == 0 ||
                       std::strcmp(formatter, "platform") == 0 || std::strcmp(formatter, "snprintf") == 0;
    if ((argc != 3 && argc != 4) || (!sales && std::strcmp(argv[1], "checkreg") != 0) || !known) {
        std::fprintf(stderr, "usage: bench_floor salesjnl|checkreg DATABASE [fixed|fast|platform|snprintf]\n");
        return 2;
    }
    sqlite3* db = bench::sqlite_open(argv[2], SQLITE_OPEN_READONLY);
    double seconds = 0;
    if (std::strcmp(formatter, "fixed") == 0) {
        seconds = print_report<FixedOut>(db, sales);
    } else if (std::strcmp(formatter, "fast") == 0) {
        seconds = print_report<FastOut>(db, sales);
    } else if (std::strcmp(formatter, "platform") == 0) {
        seconds = print_report<PlatformOut>(db, sales);
    } else {
        seconds = print_report<SnprintfOut>(db, sales);
    }
    save_time(seconds);
    sqlite3_close(db);
    return 0;
}
