// Key field layouts (described in table/keys.h).
#include "table/keys.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include "common/bytes.h"
#include "dos/values.h"

namespace {

// Builds index key fields whose byte order is meant to follow the order of the values, and turns
// keys and stored fields back into words for messages. A number is decoded from its stored form,
// mapped to an unsigned number of the same order, and written as a fixed count of base-32 digits,
// highest first. The digits rise in ASCII, so comparing bytes compares numbers. Text is folded and
// ends in a NUL; the stored layout copies the field unchanged. Reading a key runs the same steps
// backwards.
constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";

// The inverse of kDigits. Lower case is not accepted, so a byte the encoder cannot have written
// gives -1.
int digit_value(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'V') return c - 'A' + 10;
    return -1;
}

// The unsigned number of the same order as the value at `value` under a numeric layout.
std::uint64_t order_number(TblKeyLayout layout, const std::uint8_t* value) {
    switch (layout) {
    // Flipping the sign bit moves the negatives below the positives: -128 becomes 0, 0 becomes
    // 0x80 and 127 becomes 0xFF.
    case TBL_KEY_CHAR: return static_cast<std::uint8_t>(value[0] ^ 0x80u);
    case TBL_KEY_SHORT: return static_cast<std::uint16_t>(load_u16(value) ^ 0x8000u);
    case TBL_KEY_LONG: return load_u32(value) ^ 0x80000000u;
    case TBL_KEY_FLOAT: {
        std::uint32_t bits = load_u32(value);
        if ((bits & 0x7FFFFFFFu) == 0) bits = 0;  // -0 orders as +0
        // Negative floats grow in magnitude as their bits grow, so all bits are inverted; the
        // others just gain the top bit. -2.0 (C0000000) gives 3FFFFFFF, -1.0 (BF800000) gives
        // 407FFFFF and +0 gives 80000000, in rising order.
        return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
    }
    case TBL_KEY_DOUBLE: {
        std::uint64_t bits = std::uint64_t{load_u32(value)} | (std::uint64_t{load_u32(value + 4)} << 32);
        if ((bits & ~(std::uint64_t{1} << 63)) == 0) bits = 0;
        return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
    }
    default: return 0;
    }
}

// Text for a message: printable ASCII as it is, every other byte as \xNN; always NUL-terminated.
void byte_words(const std::uint8_t* bytes, std::size_t n, char* out, std::size_t size) {
    if (size == 0) return;
    std::size_t at = 0;
    // Room for a whole four-character escape and the NUL is required before each byte, printable
    // or not, so an escape is not cut in half. Longer input is cut without notice: a size of 8
    // takes three printable characters.
    for (std::size_t i = 0; i < n && at + 5 < size; ++i) {
        const std::uint8_t c = bytes[i];
        if (c >= 0x20 && c < 0x7F) {
            out[at++] = static_cast<char>(c);
        } else {
            std::snprintf(out + at, size - at, "\\x%02X", c);
            at += 4;
        }
    }
    out[at] = '\0';
}

// A number's value in words, from its bytes in memory under a numeric layout.
void number_words(TblKeyLayout layout, const std::uint8_t* value, char* out, std::size_t size) {
    switch (layout) {
    case TBL_KEY_CHAR: std::snprintf(out, size, "%d", static_cast<int>(static_cast<std::int8_t>(value[0]))); return;
    case TBL_KEY_SHORT: std::snprintf(out, size, "%d", static_cast<int>(load_i16(value))); return;
    case TBL_KEY_LONG: std::snprintf(out, size, "%ld", static_cast<long>(load_i32(value))); return;
    case TBL_KEY_FLOAT:
        std::snprintf(out, size, "%.9g", static_cast<double>(std::bit_cast<float>(load_u32(value))));
        return;
    case TBL_KEY_DOUBLE: {
        const std::uint64_t bits = std::uint64_t{load_u32(value)} | (std::uint64_t{load_u32(value + 4)} << 32);
        std::snprintf(out, size, "%.17g", std::bit_cast<double>(bits));
        return;
    }
    // Writes without looking at `size`; both callers have already turned away a size of 0.
    default: out[0] = '\0'; return;
    }
}

}  // namespace

// Five bits go into a digit, rounded up: 8 bits need 2 digits, 16 need 4, 32 need 7 and 64 need
// 13. Layouts that are not numeric give 0.
int tbl_key_digit_count(TblKeyLayout layout) {
    switch (layout) {
    case TBL_KEY_CHAR: return 2;
    case TBL_KEY_SHORT: return 4;
    case TBL_KEY_LONG:
    case TBL_KEY_FLOAT: return 7;
    case TBL_KEY_DOUBLE: return 13;
    default: return 0;
    }
}

int tbl_key_value_width(TblKeyLayout layout) {
    switch (layout) {
    case TBL_KEY_CHAR: return 1;
    case TBL_KEY_SHORT: return 2;
    case TBL_KEY_LONG:
    case TBL_KEY_FLOAT: return 4;
    case TBL_KEY_DOUBLE: return 8;
    default: return 0;
    }
}

// `out` must hold n + 1 bytes; tbl_key_field checks that before calling. Folding cannot be undone,
// so a key read back shows the folded text.
int tbl_key_text(const char* text, std::size_t n, std::uint8_t* out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = fold_byte(static_cast<std::uint8_t>(text[i]));
    out[n] = 0x00;
    return static_cast<int>(n + 1);
}

int tbl_key_number(TblKeyLayout layout, const std::uint8_t* value, std::uint8_t* out) {
    const int count = tbl_key_digit_count(layout);
    const std::uint64_t number = order_number(layout, value);
    // The highest digit comes first, padded with '0' to the full count. A short of 1 becomes
    // 0x8001 and is written "1001"; -1 becomes 0x7FFF and is written "0VVV", which sorts before
    // it.
    for (int i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(kDigits[(number >> (5 * (count - 1 - i))) & 31]);
    return count;
}

// Counts the width from the encoded bytes without decoding them. 0x80 is an escape: a second 0x80
// counts as one byte, any other value n as n bytes. So 41 80 03 80 80 has width 1 + 3 + 1 = 5.
int tbl_stored_width(const char* stored) {
    int width = 0;
    for (const auto* p = reinterpret_cast<const std::uint8_t*>(stored); *p != 0; ++p) {
        if (*p != 0x80) {
            ++width;
            continue;
        }
        ++p;
        // An escape cut off by the NUL has no width. Returning here also keeps the loop from
        // stepping past the terminator.
        if (*p == 0) return -1;
        width += *p == 0x80 ? 1 : *p;
    }
    return width;
}

int tbl_key_field(TblKeyLayout layout, const char* stored, std::uint8_t* out, int room) {
    if (layout == TBL_KEY_TEXT || layout == TBL_KEY_STORED) {
        const std::size_t n = std::strlen(stored);
        // A negative room counts as 0, since the cast alone would turn it into a huge size.
        if (n + 1 > static_cast<std::size_t>(room < 0 ? 0 : room)) return -1;
        if (layout == TBL_KEY_TEXT) return tbl_key_text(stored, n, out);
        std::memcpy(out, stored, n + 1);
        return static_cast<int>(n + 1);
    }
    const int width = tbl_key_value_width(layout);
    // The width must match before decoding, because `value` holds just 8 bytes. Malformed fields,
    // with width -1, fail here too.
    if (width == 0 || tbl_stored_width(stored) != width || room < tbl_key_digit_count(layout)) return -1;
    std::uint8_t value[8];
    val_decode(stored, value);
    return tbl_key_number(layout, value, out);
}

// Returns the number of key bytes the field takes, so a caller can step to the next field, or -1
// when the field is incomplete or not valid digits. Even then `out` shows the bytes that were
// there, unless `size` is 0.
int tbl_key_field_words(TblKeyLayout layout, const std::uint8_t* key, int n, char* out, std::size_t size) {
    if (size == 0) return -1;
    out[0] = '\0';
    if (n < 0) n = 0;
    if (layout == TBL_KEY_TEXT || layout == TBL_KEY_STORED) {
        // Without a NUL within n bytes the key was cut short, and all n bytes are shown.
        const void* nul = std::memchr(key, 0, static_cast<std::size_t>(n));
        const std::size_t length = nul != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - key)
                                                  : static_cast<std::size_t>(n);
        if (layout == TBL_KEY_STORED && nul != nullptr) {
            // A stored number reads as its bytes; text as its text.
            tbl_stored_field_words(layout, reinterpret_cast<const char*>(key), out, size);
        } else {
            byte_words(key, length, out, size);
        }
        return nul != nullptr ? static_cast<int>(length + 1) : -1;
    }
    const int count = tbl_key_digit_count(layout);
    std::uint64_t number = 0;
    // A key shorter than the digit count skips the loop, so no byte past n is read.
    bool digits = n >= count;
    for (int i = 0; digits && i < count; ++i) {
        const int d = digit_value(key[i]);
        if (d < 0) digits = false;
        number = (number << 5) | static_cast<std::uint64_t>(d < 0 ? 0 : d);
    }
    if (!digits) {
        byte_words(key, static_cast<std::size_t>(n < count ? n : count), out, size);
        return -1;
    }
    std::uint8_t value[8] = {};
    switch (layout) {
    case TBL_KEY_CHAR: value[0] = static_cast<std::uint8_t>(number ^ 0x80u); break;
    case TBL_KEY_SHORT: store_u16(value, static_cast<std::uint16_t>(number ^ 0x8000u)); break;
    case TBL_KEY_LONG: store_u32(value, static_cast<std::uint32_t>(number ^ 0x80000000u)); break;
    case TBL_KEY_FLOAT: {
        auto bits = static_cast<std::uint32_t>(number);
        // Undoes order_number: a set top bit marks a value that was not negative. 407FFFFF has it
        // clear and inverts to BF800000, -1.0. A -0 comes back as +0.
        bits = (bits & 0x80000000u) != 0 ? bits & 0x7FFFFFFFu : ~bits;
        store_u32(value, bits);
        break;
    }
    default: {
        std::uint64_t bits = (number >> 63) != 0 ? number & ~(std::uint64_t{1} << 63) : ~number;
        store_u32(value, static_cast<std::uint32_t>(bits));
        store_u32(value + 4, static_cast<std::uint32_t>(bits >> 32));
        break;
    }
    }
    number_words(layout, value, out, size);
    return count;
}

void tbl_stored_field_words(TblKeyLayout layout, const char* stored, char* out, std::size_t size) {
    if (size == 0) return;
    const int width = tbl_stored_width(stored);
    const int want = tbl_key_value_width(layout);
    // A `want` of 0 means a layout without a number; without that test an empty text field, whose
    // width is also 0, would be taken for one. A field of the wrong width is shown as its encoded
    // bytes.
    if (want != 0 && width == want) {
        std::uint8_t value[8];
        val_decode(stored, value);
        number_words(layout, value, out, size);
        return;
    }
    byte_words(reinterpret_cast<const std::uint8_t*>(stored), std::strlen(stored), out, size);
}

const char* tbl_key_layout_name(TblKeyLayout layout) {
    // Indexed by the layout's value, so the names must stay in the order of the enum.
    static const char* const names[TBL_KEY_LAYOUT_COUNT] = {"text", "char", "short", "long", "float", "double",
                                                            "stored"};
    return layout < TBL_KEY_LAYOUT_COUNT ? names[layout] : "unknown";
}
