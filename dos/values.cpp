// The field value encoding: the bytes of a binary value stored as a string with no zero byte
// before its terminating NUL. A run of zero bytes is written as the escape 0x80 and a count of
// 1 to 127 (several such items for a longer run), a data byte 0x80 as 0x80 0x80; every other
// byte stands for itself. Typed values are stored least significant byte first (two's
// complement integers, IEEE 754 floats), whatever the host's own byte order.
//
// The decoder accepts counts 0x81 to 0xFF as well. An escape directly before the terminator is
// never written; readers take it as the end of the value and never read past the terminator.
// val_decode writes all that the string decodes to; the typed getters decode with their own
// bound, keep the first bytes of their type's width and leave the bytes not reached at 0.
#include "dos/values.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <limits>

#include "common/bytes.h"

static_assert(std::numeric_limits<float>::is_iec559 && sizeof(float) == 4);
static_assert(std::numeric_limits<double>::is_iec559 && sizeof(double) == 8);

namespace {

constexpr unsigned char kEscape = 0x80;
constexpr unsigned kMaxRun = 127;

unsigned char* flush_zeros(unsigned kept, unsigned char* out) {
    while (kept != 0) {
        const unsigned run = kept < kMaxRun ? kept : kMaxRun;
        *out++ = kEscape;
        *out++ = static_cast<unsigned char>(run);
        kept -= run;
    }
    return out;
}

// Decodes `src` into the first bytes of `bytes`, which start as all zeros: a run of zeros only
// moves on, and the bytes not reached stay 0.
template <std::size_t N>
void decode_into_zeros(const char* src, std::array<unsigned char, N>& bytes) {
    const auto* in = reinterpret_cast<const unsigned char*>(src);
    std::size_t written = 0;
    while (written < N) {
        const unsigned char b = *in;
        if (b == 0) break;
        ++in;
        if (b != kEscape) {
            bytes[written++] = b;
            continue;
        }
        const unsigned char n = *in;
        if (n == 0) break;  // a lone escape before the terminator ends the value
        ++in;
        if (n == kEscape) {
            bytes[written++] = kEscape;
            continue;
        }
        written += n < N - written ? n : N - written;
    }
}

template <std::size_t N>
std::array<unsigned char, N> decode_value(const char* src) {
    std::array<unsigned char, N> bytes{};
    if (src != nullptr) decode_into_zeros(src, bytes);
    return bytes;
}

std::uint64_t load_u64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(load_u32(p)) | (static_cast<std::uint64_t>(load_u32(p + 4)) << 32);
}

void store_u64(std::uint8_t* p, std::uint64_t v) {
    store_u32(p, static_cast<std::uint32_t>(v));
    store_u32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace

char* val_encode(const void* src, std::int16_t len, char* dst) {
    if (dst == nullptr) return dst;
    auto* out = reinterpret_cast<unsigned char*>(dst);
    const auto* in = static_cast<const unsigned char*>(src);
    unsigned zeros = 0;
    for (std::int16_t i = 0; in != nullptr && i < len; ++i) {
        const unsigned char b = in[i];
        if (b == 0) {
            ++zeros;
            continue;
        }
        out = flush_zeros(zeros, out);
        zeros = 0;
        if (b == kEscape) *out++ = kEscape;
        *out++ = b;
    }
    out = flush_zeros(zeros, out);
    *out = 0;
    return dst;
}

void val_decode(const char* src, void* dst) {
    if (src == nullptr || dst == nullptr) return;
    const auto* in = reinterpret_cast<const unsigned char*>(src);
    auto* out = static_cast<unsigned char*>(dst);
    while (*in != 0) {
        const unsigned char b = *in++;
        if (b != kEscape) {
            *out++ = b;
            continue;
        }
        const unsigned char n = *in;
        if (n == 0) return;  // a lone escape before the terminator ends the value
        ++in;
        if (n == kEscape) {
            *out++ = kEscape;
        } else {
            std::memset(out, 0, n);
            out += n;
        }
    }
}

char* val_put_char(char value, char* dst) {
    const auto byte = static_cast<unsigned char>(value);
    return val_encode(&byte, 1, dst);
}

char* val_put_short(std::int16_t value, char* dst) {
    std::uint8_t bytes[2];
    store_i16(bytes, value);
    return val_encode(bytes, 2, dst);
}

char* val_put_long(std::int32_t value, char* dst) {
    std::uint8_t bytes[4];
    store_i32(bytes, value);
    return val_encode(bytes, 4, dst);
}

char* val_put_float(float value, char* dst) {
    std::uint8_t bytes[4];
    store_u32(bytes, std::bit_cast<std::uint32_t>(value));
    return val_encode(bytes, 4, dst);
}

char* val_put_double(double value, char* dst) {
    std::uint8_t bytes[8];
    store_u64(bytes, std::bit_cast<std::uint64_t>(value));
    return val_encode(bytes, 8, dst);
}

char val_get_char(const char* src) { return static_cast<char>(decode_value<1>(src)[0]); }

std::int16_t val_get_short(const char* src) { return load_i16(decode_value<2>(src).data()); }

std::int32_t val_get_long(const char* src) { return load_i32(decode_value<4>(src).data()); }

float val_get_float(const char* src) { return std::bit_cast<float>(load_u32(decode_value<4>(src).data())); }

double val_get_double(const char* src) { return std::bit_cast<double>(load_u64(decode_value<8>(src).data())); }
