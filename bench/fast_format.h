// An exact formatter for the floor: the conversions the reports use ("%d", "%s", "%Ns" with a
// width, "%.2f" and "%%"), giving the bytes vsnprintf gives. "%.2f" is rounded from the exact
// binary value of the double, ties to even, as glibc rounds; infinities, NaNs and magnitudes of
// 2^56 and more are left to vsnprintf, as is any other conversion. bench_floor --check
// compares it with vsnprintf over random and edge values before the floor is timed.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace bench {

// Writes the "%.2f" text of `v` at `p` and gives the end, or null when vsnprintf must do it.
inline char* put_fixed2(char* p, double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const bool negative = (bits >> 63) != 0;
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    if (biased == 0x7FF) return nullptr;
    const std::uint64_t m = biased == 0 ? fraction : fraction | (std::uint64_t{1} << 52);
    const int e = biased == 0 ? -1074 : biased - 1075;  // v = m * 2^e
    // Hundredths: m * 100 * 2^e rounded to the nearest integer, ties to even.
    __extension__ typedef unsigned __int128 U128;
    const U128 n = static_cast<U128>(m) * 100;  // below 2^60
    U128 q = 0;
    if (e >= 0) {
        if (e > 3) return nullptr;
        q = n << e;
    } else if (-e <= 60) {
        const int s = -e;
        q = n >> s;
        const U128 rest = n & ((U128{1} << s) - 1);
        const U128 half = U128{1} << (s - 1);
        if (rest > half || (rest == half && (q & 1) != 0)) ++q;
    }  // else n < 2^60 <= half: rounds to 0
    if (q >= (U128{1} << 63)) return nullptr;
    std::uint64_t hundredths = static_cast<std::uint64_t>(q);
    if (negative) *p++ = '-';
    char digits[24];
    int count = 0;
    std::uint64_t whole = hundredths / 100;
    do {
        digits[count++] = static_cast<char>('0' + whole % 10);
        whole /= 10;
    } while (whole != 0);
    while (count > 0) *p++ = digits[--count];
    *p++ = '.';
    *p++ = static_cast<char>('0' + hundredths % 100 / 10);
    *p++ = static_cast<char>('0' + hundredths % 10);
    return p;
}

inline char* put_int(char* p, int v) {
    std::uint32_t u = v < 0 ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v);
    if (v < 0) *p++ = '-';
    char digits[12];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    while (count > 0) *p++ = digits[--count];
    return p;
}

// Formats into `p`, which has room for `room` bytes. The count written, or -1 when the format
// holds something this formatter leaves to vsnprintf or the text would not fit (nothing useful
// is then in the buffer).
inline int fast_vformat(char* p, std::size_t room, const char* format, std::va_list args) {
    char* const start = p;
    char* const end = p + room;
    for (const char* f = format; *f != '\0'; ++f) {
        if (*f != '%') {
            if (p == end) return -1;
            *p++ = *f;
            continue;
        }
        ++f;
        if (*f == '%') {
            if (p == end) return -1;
            *p++ = '%';
        } else if (*f == 'd') {
            if (end - p < 12) return -1;
            p = put_int(p, va_arg(args, int));
        } else if (f[0] == '.' && f[1] == '2' && f[2] == 'f') {
            f += 2;
            if (end - p < 24) return -1;
            char* q = put_fixed2(p, va_arg(args, double));
            if (q == nullptr) return -1;
            p = q;
        } else {
            std::size_t width = 0;
            while (*f >= '0' && *f <= '9') width = width * 10 + static_cast<std::size_t>(*f++ - '0');
            if (*f != 's') return -1;
            const char* s = va_arg(args, const char*);
            const std::size_t length = std::strlen(s);
            const std::size_t pad = width > length ? width - length : 0;
            if (static_cast<std::size_t>(end - p) < pad + length) return -1;
            std::memset(p, ' ', pad);
            std::memcpy(p + pad, s, length);
            p += pad + length;
        }
    }
    return static_cast<int>(p - start);
}

}  // namespace bench
