// Field value encoding: the encoder and decoder over byte ranges and the typed setters and
// getters, checked on known encodings, zero runs at their edges, random round trips, hand-made
// strings and strings the encoder never writes.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dos/values.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks a byte encoding that keeps 0x00 out of the text, so that a NUL can end it. 0x80 is the
// escape: followed by a count it stands for that many zero bytes, and followed by another 0x80 it
// stands for one byte 0x80. The helpers encode() and decode() run the functions on guarded buffers
// and hand back byte vectors, which the tests compare with tables. The typed setters and getters
// are checked against the same encoded bytes, and the getters also on strings shorter or longer
// than their type.
constexpr std::uint8_t kGuard = 0xCD;
constexpr std::size_t kGuardLen = 32;

// Encodes `bytes` into a guarded buffer; gives the encoded form with its terminator and checks
// that nothing was written behind the bound of 2 * len + 1.
Bytes encode(const Bytes& bytes) {
    // In the worst case every byte takes two: 00 80 00 80 becomes 80 01 80 80 80 01 80 80, 8 bytes
    // and the terminator, which is 2 * 4 + 1.
    const std::size_t bound = 2 * bytes.size() + 1;
    std::vector<char> out(bound + kGuardLen, static_cast<char>(kGuard));
    char* result = val_encode(bytes.data(), static_cast<std::int16_t>(bytes.size()), out.data());
    EXPECT_EQ(result, out.data());
    for (std::size_t i = bound; i < out.size(); ++i) {
        EXPECT_EQ(static_cast<std::uint8_t>(out[i]), kGuard) << "written past the bound at " << i;
    }
    const std::size_t len = std::strlen(out.data());
    // The terminator itself must lie within the bound, so the length before it has to be smaller.
    EXPECT_LT(len, bound);
    // The terminator is kept, so the result can be compared with the tables and passed to decode()
    // as it is.
    return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(len) + 1);
}

// A field string held in a heap block of its exact size, so a read past the terminator is seen
// under the address sanitizer.
std::unique_ptr<char[]> field(const Bytes& encoded_with_nul) {
    // The size counts the terminator, so even an empty value gets a block of one byte.
    auto block = std::make_unique<char[]>(encoded_with_nul.size());
    std::memcpy(block.get(), encoded_with_nul.data(), encoded_with_nul.size());
    return block;
}

// Decodes into a guarded buffer with room for `expected_len` bytes; gives the bytes written,
// failing the test on any write behind them.
Bytes decode(const Bytes& encoded_with_nul, std::size_t expected_len) {
    auto src = field(encoded_with_nul);
    // val_decode is given no length and stops at the terminator, so a value longer than expected
    // runs into the guard. One that is too short leaves guard bytes inside the value, which then
    // differs from what the caller expects.
    std::vector<std::uint8_t> out(expected_len + kGuardLen, kGuard);
    val_decode(src.get(), out.data());
    for (std::size_t i = expected_len; i < out.size(); ++i) {
        EXPECT_EQ(out[i], kGuard) << "written past the value at " << i;
    }
    return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(expected_len));
}

// The parentheses matter: braces would be read as a list of the two elements n and 0.
Bytes zeros(std::size_t n) { return Bytes(n, 0); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// ---- Known encodings ----------------------------------------------------------------------------

enum class Kind { Char, Short, Long, Float, Double };

// `value` can be a double for every kind, as it holds each 16-bit and 32-bit integer and each
// float exactly. `memory` is the same value as its bytes lie in memory, least significant first.
struct Example {
    const char* label;
    Kind kind;
    double value;
    Bytes memory;
    Bytes encoded;  // terminator included
};

// For long 65536 the bytes 00 00 01 00 become 80 02 for two zeros, 01 as it is, and 80 01 for the
// last zero. In float 1.0 the first 80 starts a run of two zeros, and the next pair 80 80 is the
// data byte 0x80.
const Example kExamples[] = {
    {"short 0", Kind::Short, 0, {0x00, 0x00}, {0x80, 0x02, 0x00}},
    {"short 1", Kind::Short, 1, {0x01, 0x00}, {0x01, 0x80, 0x01, 0x00}},
    {"short 12", Kind::Short, 12, {0x0C, 0x00}, {0x0C, 0x80, 0x01, 0x00}},
    {"short 128", Kind::Short, 128, {0x80, 0x00}, {0x80, 0x80, 0x80, 0x01, 0x00}},
    {"short 256", Kind::Short, 256, {0x00, 0x01}, {0x80, 0x01, 0x01, 0x00}},
    {"short -1", Kind::Short, -1, {0xFF, 0xFF}, {0xFF, 0xFF, 0x00}},
    {"short -128", Kind::Short, -128, {0x80, 0xFF}, {0x80, 0x80, 0xFF, 0x00}},
    {"long 65536", Kind::Long, 65536, {0x00, 0x00, 0x01, 0x00}, {0x80, 0x02, 0x01, 0x80, 0x01, 0x00}},
    {"float 1.0", Kind::Float, 1.0, {0x00, 0x00, 0x80, 0x3F}, {0x80, 0x02, 0x80, 0x80, 0x3F, 0x00}},
    {"double 0.0", Kind::Double, 0.0, {0, 0, 0, 0, 0, 0, 0, 0}, {0x80, 0x08, 0x00}},
    {"double 1.0", Kind::Double, 1.0, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, {0x80, 0x06, 0xF0, 0x3F, 0x00}},
    {"double 12.5", Kind::Double, 12.5, {0, 0, 0, 0, 0, 0, 0x29, 0x40}, {0x80, 0x06, 0x29, 0x40, 0x00}},
    {"double -2.0", Kind::Double, -2.0, {0, 0, 0, 0, 0, 0, 0, 0xC0}, {0x80, 0x07, 0xC0, 0x00}},
    {"double 19.95",
     Kind::Double,
     19.95,
     {0x33, 0x33, 0x33, 0x33, 0x33, 0xF3, 0x33, 0x40},
     {0x33, 0x33, 0x33, 0x33, 0x33, 0xF3, 0x33, 0x40, 0x00}},
    {"char 0x80", Kind::Char, -128, {0x80}, {0x80, 0x80, 0x00}},
};

// The typed setter of the example's kind, into a guarded buffer of the setter's stated room.
Bytes put_typed(const Example& e) {
    // 17 is the largest room of any setter, 2 * 8 + 1 for a double. Each case below sets `room` to
    // twice the width of its type plus 1, and what lies behind that must keep the guard.
    std::vector<char> out(17 + kGuardLen, static_cast<char>(kGuard));
    std::size_t room = 0;
    char* result = nullptr;
    switch (e.kind) {
    case Kind::Char:
        room = 3;
        // Goes through int8_t because char may be unsigned, and converting -128.0 straight to an
        // unsigned type is undefined.
        result = val_put_char(static_cast<char>(static_cast<std::int8_t>(e.value)), out.data());
        break;
    case Kind::Short:
        room = 5;
        result = val_put_short(static_cast<std::int16_t>(e.value), out.data());
        break;
    case Kind::Long:
        room = 9;
        result = val_put_long(static_cast<std::int32_t>(e.value), out.data());
        break;
    case Kind::Float:
        room = 9;
        result = val_put_float(static_cast<float>(e.value), out.data());
        break;
    case Kind::Double:
        room = 17;
        result = val_put_double(e.value, out.data());
        break;
    }
    EXPECT_EQ(result, out.data());
    for (std::size_t i = room; i < out.size(); ++i) EXPECT_EQ(static_cast<std::uint8_t>(out[i]), kGuard);
    const std::size_t len = std::strlen(out.data());
    return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(len) + 1);
}

// Each direction is checked against the table by itself, so an encoder and a decoder that share a
// mistake cannot hide it from each other.
TEST(ValuesExamples, EncodeAndDecodeBytes) {
    for (const Example& e : kExamples) {
        SCOPED_TRACE(e.label);
        EXPECT_EQ(encode(e.memory), e.encoded);
        EXPECT_EQ(decode(e.encoded, e.memory.size()), e.memory);
    }
}

TEST(ValuesExamples, TypedSettersAndGetters) {
    for (const Example& e : kExamples) {
        SCOPED_TRACE(e.label);
        EXPECT_EQ(put_typed(e), e.encoded);
        // The getter reads the table's bytes, not the setter's output, so the two are tested
        // apart.
        auto src = field(e.encoded);
        switch (e.kind) {
        case Kind::Char:
            EXPECT_EQ(val_get_char(src.get()), static_cast<char>(static_cast<std::int8_t>(e.value)));
            break;
        case Kind::Short: EXPECT_EQ(val_get_short(src.get()), static_cast<std::int16_t>(e.value)); break;
        case Kind::Long: EXPECT_EQ(val_get_long(src.get()), static_cast<std::int32_t>(e.value)); break;
        case Kind::Float: EXPECT_EQ(val_get_float(src.get()), static_cast<float>(e.value)); break;
        case Kind::Double: EXPECT_EQ(val_get_double(src.get()), e.value); break;
        }
    }
}

TEST(ValuesTyped, ExtremesRoundTrip) {
    // Room for the largest setter. The setters return the buffer they are given, so a call can be
    // passed straight to the getter.
    char buf[17];
    for (std::int16_t v : {std::int16_t{-32768}, std::int16_t{32767}, std::int16_t{0x0080}, std::int16_t{-256}}) {
        EXPECT_EQ(val_get_short(val_put_short(v, buf)), v);
    }
    // 0x00800080 lies in memory as 80 00 80 00, where every byte takes two, so with its terminator
    // it fills all 9 bytes of a long's room.
    for (std::int32_t v : {INT32_MIN, INT32_MAX, 0x00800080, 0x01000000, -1}) {
        EXPECT_EQ(val_get_long(val_put_long(v, buf)), v);
    }
    for (float v : {0.1f, -0.0f, 3.4e38f, 1e-45f}) {
        // Compared as bits, because -0.0 == 0.0 is true and a lost sign would go unnoticed.
        // 1e-45f, and 5e-324 below, give the smallest values above zero of their types.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(val_get_float(val_put_float(v, buf))), std::bit_cast<std::uint32_t>(v));
    }
    for (double v : {0.1, -0.0, 1e308, 5e-324, -123456.789}) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(val_get_double(val_put_double(v, buf))),
                  std::bit_cast<std::uint64_t>(v));
    }
    for (int c = 1; c < 256; ++c) {
        EXPECT_EQ(static_cast<std::uint8_t>(val_get_char(val_put_char(static_cast<char>(c), buf))), c);
    }
}

// ---- Zero runs and round trips ------------------------------------------------------------------

TEST(ValuesZeroRuns, EdgesEncodeAndDecode) {
    struct Case {
        const char* label;
        Bytes memory;
        Bytes encoded;
    };
    // One pair holds at most 127 zeros, since a count of 0x80 would read as the escaped byte 0x80.
    // Longer runs are split with the full pairs first: 300 is 127 + 127 + 46, and 46 is 0x2E. A
    // run also ends at the next byte that is not zero, as 130 zeros between two letters show.
    const Case cases[] = {
        {"empty", {}, {0x00}},
        {"one zero", zeros(1), {0x80, 0x01, 0x00}},
        {"127 zeros", zeros(127), {0x80, 0x7F, 0x00}},
        {"128 zeros", zeros(128), {0x80, 0x7F, 0x80, 0x01, 0x00}},
        {"254 zeros", zeros(254), {0x80, 0x7F, 0x80, 0x7F, 0x00}},
        {"300 zeros", zeros(300), {0x80, 0x7F, 0x80, 0x7F, 0x80, 0x2E, 0x00}},
        {"00 80 00 80", {0x00, 0x80, 0x00, 0x80}, {0x80, 0x01, 0x80, 0x80, 0x80, 0x01, 0x80, 0x80, 0x00}},
        {"run between bytes", concat({{0x41}, zeros(130), {0x42}}), {0x41, 0x80, 0x7F, 0x80, 0x03, 0x42, 0x00}},
        {"text", {'H', 'e', 'l', 'l', 'o'}, {'H', 'e', 'l', 'l', 'o', 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(encode(c.memory), c.encoded);
        EXPECT_EQ(decode(c.encoded, c.memory.size()), c.memory);
    }
}

TEST(ValuesRoundTrip, RandomByteStrings) {
    // The fixed seed repeats the same generator sequence in each run, so a failing round can be
    // found again by its number.
    std::mt19937 rng(20240229);
    std::uniform_int_distribution<int> length(0, 600);
    std::uniform_int_distribution<int> pick(0, 9);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 500; ++round) {
        Bytes memory(static_cast<std::size_t>(length(rng)));
        // Zero bytes and 0x80 are what the encoding is about: make them common, in runs too.
        for (std::size_t i = 0; i < memory.size(); ++i) {
            const int p = pick(rng);
            // Four picks in ten give 0x00, two give 0x80, and the rest give a byte from the full
            // range, which may be either of these again.
            memory[i] = p < 4 ? 0x00 : p < 6 ? 0x80 : static_cast<std::uint8_t>(byte(rng));
        }
        // Single random picks seldom give 127 zeros in a row. Clearing the first half, up to 300
        // bytes, brings in runs that have to be split.
        if (round % 10 == 0)
            std::fill(memory.begin(), memory.begin() + static_cast<std::ptrdiff_t>(memory.size() / 2), 0);
        SCOPED_TRACE(round);
        const Bytes encoded = encode(memory);  // checks the bound and that 0x00 ends it
        EXPECT_EQ(decode(encoded, memory.size()), memory);
    }
}

// The encoder stops at a count of 0x7F, but the decoder takes 0x81 to 0xFF as plain counts too: 41
// 80 81 42 gives 0x41, 129 zeros and 0x42. 0x80 is left out because it means the escaped byte.
TEST(ValuesDecode, HandWrittenLongCounts) {
    for (int n = 0x81; n <= 0xFF; ++n) {
        SCOPED_TRACE(n);
        const Bytes encoded = {0x41, 0x80, static_cast<std::uint8_t>(n), 0x42, 0x00};
        EXPECT_EQ(decode(encoded, static_cast<std::size_t>(n) + 2),
                  concat({{0x41}, zeros(static_cast<std::size_t>(n)), {0x42}}));
    }
}

// The 0x00 after the escape is the terminator and not a count. Nothing is written for the escape,
// and the decoder must not step over the terminator and read on.
TEST(ValuesDecode, LoneEscapeBeforeTerminatorEndsTheValue) {
    const struct {
        const char* label;
        Bytes encoded;
        Bytes decoded;
    } cases[] = {
        {"escape alone", {0x80, 0x00}, {}},
        {"after a byte", {0x41, 0x80, 0x00}, {0x41}},
        {"after a run", {0x80, 0x03, 0x80, 0x00}, zeros(3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(decode(c.encoded, c.decoded.size()), c.decoded);
    }
}

// ---- Getters on strings of every length ---------------------------------------------------------

// The value a getter should give: the first bytes of the type's width as decoded, least
// significant first, with the bytes the string does not reach at 0.
std::uint64_t little_endian(const Bytes& decoded, std::size_t width) {
    std::uint64_t v = 0;
    // Widened to 64 bits before the shift, which reaches 56 for the last byte of a double. The
    // decoded bytes 00 07 give 0x0700 at width 2.
    for (std::size_t i = 0; i < width && i < decoded.size(); ++i)
        v |= static_cast<std::uint64_t>(decoded[i]) << (8 * i);
    return v;
}

// A getter stops at the width of its type even in the middle of a run, and fills up with zeros
// when the string is shorter. For 80 03 11 22 the char and the short are 0, the long is 0x11000000
// and the double has the bits 0x2211000000.
TEST(ValuesGetters, BoundedToTheirWidth) {
    const struct {
        const char* label;
        Bytes encoded;  // terminator included
        Bytes decoded;  // what the whole string stands for
    } cases[] = {
        {"empty", {0x00}, {}},
        {"one byte", {0x05, 0x00}, {0x05}},
        {"three bytes", {0x01, 0x02, 0x03, 0x00}, {0x01, 0x02, 0x03}},
        {"short run", {0x80, 0x01, 0x07, 0x00}, {0x00, 0x07}},
        {"run across widths", {0x80, 0x03, 0x11, 0x22, 0x00}, {0x00, 0x00, 0x00, 0x11, 0x22}},
        {"escaped 0x80s", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, {0x80, 0x80, 0x80}},
        {"ten bytes", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x00}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"long run", {0x80, 0x7F, 0x80, 0x7F, 0x01, 0x00}, concat({zeros(254), {0x01}})},
        {"hand count 0xFF", {0x09, 0x80, 0xFF, 0x00}, concat({{0x09}, zeros(255)})},
        {"run then bytes", {0x80, 0x06, 0xF0, 0x3F, 0x55, 0x66, 0x00}, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0x55, 0x66}},
        {"escape alone", {0x80, 0x00}, {}},
        {"escape after a byte", {0x7F, 0x80, 0x00}, {0x7F}},
        {"escape after three bytes", {0x01, 0x02, 0x03, 0x80, 0x00}, {0x01, 0x02, 0x03}},
        {"escape after seven bytes", {1, 2, 3, 4, 5, 6, 7, 0x80, 0x00}, {1, 2, 3, 4, 5, 6, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto src = field(c.encoded);  // exact size: a read past the terminator is caught
        // Cast to the unsigned type of the same width first; a negative char or short would
        // otherwise be sign-extended and differ from the 64-bit expected value.
        EXPECT_EQ(static_cast<std::uint8_t>(val_get_char(src.get())), little_endian(c.decoded, 1));
        EXPECT_EQ(static_cast<std::uint16_t>(val_get_short(src.get())), little_endian(c.decoded, 2));
        EXPECT_EQ(static_cast<std::uint32_t>(val_get_long(src.get())), little_endian(c.decoded, 4));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(val_get_float(src.get())), little_endian(c.decoded, 4));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(val_get_double(src.get())), little_endian(c.decoded, 8));
    }
}

// A null string gives the same result as an empty one in each getter.
TEST(ValuesGetters, NullStringGivesZero) {
    EXPECT_EQ(val_get_char(nullptr), 0);
    EXPECT_EQ(val_get_short(nullptr), 0);
    EXPECT_EQ(val_get_long(nullptr), 0);
    EXPECT_EQ(val_get_float(nullptr), 0.0f);
    EXPECT_EQ(val_get_double(nullptr), 0.0);
}

// A negative length is treated like 0: the terminator is written and nothing behind it, so out[1]
// keeps its 'x'.
TEST(ValuesEncode, NegativeLengthEncodesNothing) {
    char out[4] = {'x', 'x', 'x', 'x'};
    const std::uint8_t bytes[] = {1, 2};
    EXPECT_EQ(val_encode(bytes, -1, out), out);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(out[1], 'x');
}

}  // namespace
