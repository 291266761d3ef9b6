// The layout of a data file, named once, for every reader and writer of one. Every number is
// little-endian and read here through the byte helpers.
//
//   header:   block_length L (2, unsigned)  field_count N (2, signed)  name block (L bytes)
//             The name block holds the N field names, each ending in a NUL; bytes behind the
//             N-th name are not read. The first record begins at 4 + L, computed in 32 bits.
//   records:  one after the other up to the end of the file, each a length word n (2, signed)
//             and |n| bytes of body: n > 0 a live record, n < 0 a deleted one whose body still
//             follows, n = 0 a record without a body. The next record begins 2 + |n| bytes on.
//   body:     the record's field strings in stored order, each ending in a NUL; a last field
//             without its NUL ends with the body.
//
// What a reader makes of a header or a length word that does not hold (a field count of 0 or
// less, a name running past its block, a word of 0 where a record must be) is the reader's own.
#pragma once

#include <cstdint>

#include "common/bytes.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace table_format {

// ---- Header -------------------------------------------------------------------------------------
constexpr std::uint32_t kHeaderBlockLength = 0;  // unsigned 16-bit: L, the name block's length
constexpr std::uint32_t kHeaderFieldCount = 2;   // signed 16-bit: N, the number of fields
constexpr std::uint32_t kHeaderNames = 4;        // the name block
constexpr std::uint32_t kHeaderBytes = 4;        // the header before the name block

inline std::uint16_t header_block_length(const std::uint8_t* h) { return load_u16(h + kHeaderBlockLength); }
inline std::int16_t header_field_count(const std::uint8_t* h) { return load_i16(h + kHeaderFieldCount); }
inline void set_header_block_length(std::uint8_t* h, std::uint16_t v) { store_u16(h + kHeaderBlockLength, v); }
inline void set_header_field_count(std::uint8_t* h, std::int16_t v) { store_i16(h + kHeaderFieldCount, v); }

// Where the first record begins: 4 + L, in 32 bits, so that a block near 64 KiB does not wrap the
// offset back into the header.
inline std::uint32_t first_record(std::uint16_t block_length) { return kHeaderNames + block_length; }

// ---- Records ------------------------------------------------------------------------------------
constexpr std::uint32_t kLengthWordBytes = 2;  // signed 16-bit: n

inline std::int16_t length_word(const std::uint8_t* at) { return load_i16(at); }
inline void set_length_word(std::uint8_t* at, std::int16_t n) { store_i16(at, n); }
// A deleted record keeps its body; its length word is the body's length negated.
inline bool is_deleted(std::int16_t n) { return n < 0; }
// The bytes of body behind length word n: |n|, also for -32768.
inline std::uint32_t body_bytes(std::int16_t n) {
    return n < 0 ? static_cast<std::uint32_t>(-static_cast<std::int32_t>(n)) : static_cast<std::uint32_t>(n);
}
// The bytes from a record's length word to the next record: 2 + |n|.
inline std::uint32_t record_bytes(std::int16_t n) { return kLengthWordBytes + body_bytes(n); }

// ---- Field strings ------------------------------------------------------------------------------
// Splits a body into its field strings, one at a time: each runs to its NUL, and a last one
// without a NUL of its own runs to the end of the body. The NULs are found 16 bytes at a time.
// The splitter only reads the `length` bytes at `body`, which stay the caller's.
class FieldSplitter {
public:
    FieldSplitter() = default;
    FieldSplitter(const char* body, std::int32_t length)
        : data_(body), length_(length), bits_(length > 0 ? nul_bits(0) : 0) {}

    // The next field: true with its first byte, its length (its NUL not counted) and whether a
    // NUL ends it; false once the body is used up.
    bool next(const char*& start, std::int32_t& size, bool& terminated) {
        if (start_ >= length_) return false;
        start = data_ + start_;
        // `bits_` holds the NULs of the 16 bytes at `base_` that lie at or after start_.
        while (bits_ == 0 && base_ + 16 < length_) {
            base_ += 16;
            bits_ = nul_bits(base_);
        }
        if (bits_ == 0) {
            size = length_ - start_;
            terminated = false;
            start_ = length_;
            return true;
        }
        const std::int32_t nul = base_ + __builtin_ctz(bits_);
        bits_ &= bits_ - 1;
        size = nul - start_;
        terminated = true;
        start_ = nul + 1;
        return true;
    }

private:
    // The NULs of the bytes at `data_ + base`, up to 16 of them and none at or past `length_`, as
    // bits.
    std::uint32_t nul_bits(std::int32_t base) const {
        const std::int32_t n = length_ - base < 16 ? length_ - base : 16;
#if defined(__SSE2__)
        if (length_ >= 16) {
            // A run shorter than 16 at the end is read as the last 16 bytes, the bits shifted down.
            const std::int32_t at = n == 16 ? base : length_ - 16;
            const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data_ + at));
            const auto bits = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_setzero_si128())));
            return bits >> (16 - n);
        }
#endif
        std::uint32_t bits = 0;
        for (std::int32_t i = 0; i < n; ++i) {
            if (data_[base + i] == 0) bits |= std::uint32_t{1} << i;
        }
        return bits;
    }

    const char* data_ = nullptr;
    std::int32_t length_ = 0;
    std::int32_t start_ = 0;  // where the next field begins
    std::int32_t base_ = 0;   // the run of 16 bytes that bits_ covers
    std::uint32_t bits_ = 0;
};

}  // namespace table_format
