// How a field's value is laid out in an index key, for the writers of index files and for the
// check that a record read through an index is the one its key names.
//
// A key is the index's tag byte, then each key field in index order, each in one of these
// layouts:
//   - TBL_KEY_TEXT: the bytes with 'a'..'z' upper-cased, then a NUL, which sorts below every text
//     byte, so "AB" < "ABC" and a field ends before the next one begins.
//   - TBL_KEY_CHAR .. TBL_KEY_DOUBLE: the number mapped to an unsigned one of the same order
//     (integers with the sign bit flipped; floats and doubles with the sign bit set for positives
//     and every bit flipped for negatives, -0 taken as +0), written most significant digit first
//     in base 32 with the digits '0'..'9','A'..'V' (never 'a'..'z', so folding leaves them alone).
//     Widths are fixed: char 2 digits, short 4, long and float 7, double 13.
//   - TBL_KEY_STORED: the field string as the record stores it (a number in its stored form),
//     its NUL included: the layout of writers that copy the field into the key.
// Our builder writes text fields as TBL_KEY_TEXT and numbers in the digits of their type; other
// writers may use TBL_KEY_STORED. The encoders below are the one code for all of them.
#pragma once

#include <cstddef>
#include <cstdint>

enum TblKeyLayout : std::uint8_t {
    TBL_KEY_TEXT = 0,
    TBL_KEY_CHAR = 1,
    TBL_KEY_SHORT = 2,
    TBL_KEY_LONG = 3,
    TBL_KEY_FLOAT = 4,
    TBL_KEY_DOUBLE = 5,
    TBL_KEY_STORED = 6,
};
constexpr int TBL_KEY_LAYOUT_COUNT = 7;

// The most bytes one numeric layout writes (a double's 13 digits).
constexpr int TBL_KEY_DIGITS_MAX = 13;

// The digits one numeric layout writes (2, 4, 7, 7, 13), and the bytes of the value it lays out
// (1, 2, 4, 4, 8); 0 for TBL_KEY_TEXT and TBL_KEY_STORED.
int tbl_key_digit_count(TblKeyLayout layout);
int tbl_key_value_width(TblKeyLayout layout);

// Text: writes the `n` bytes of `text` folded, then a NUL, to `out` (n + 1 bytes); gives n + 1.
int tbl_key_text(const char* text, std::size_t n, std::uint8_t* out);
// A number of a numeric layout, given as its bytes in memory (little-endian, the value width
// of the layout): writes its digits to `out` (tbl_key_digit_count bytes); gives their count.
int tbl_key_number(TblKeyLayout layout, const std::uint8_t* value, std::uint8_t* out);

// The bytes a stored field string (NUL-terminated, in the field value encoding for numbers)
// decodes to, or -1 when it cannot be decoded (an escape byte right before the NUL). Reads no
// byte past the NUL.
int tbl_stored_width(const char* stored);

// The key bytes of one field from its string as the record stores it, under `layout`, into `out`
// (`room` bytes): the count written, or -1 when the field does not read under the layout (a
// number that decodes to another width than its type, a field longer than `room`).
int tbl_key_field(TblKeyLayout layout, const char* stored, std::uint8_t* out, int room);

// The value of one key field at the start of `key` (`n` bytes) under `layout`, in words for
// messages ("10447", "SMITH"), into `out` (`size` bytes, always NUL-terminated); gives the key
// bytes the field took, or -1 when the bytes are not a field of that layout (the words then say
// what the bytes are).
int tbl_key_field_words(TblKeyLayout layout, const std::uint8_t* key, int n, char* out, std::size_t size);
// The value of a stored field string under `layout`, in words, as tbl_key_field_words gives the
// key field's.
void tbl_stored_field_words(TblKeyLayout layout, const char* stored, char* out, std::size_t size);

// The name of a layout for messages: "text", "char", "short", "long", "float", "double", "stored".
const char* tbl_key_layout_name(TblKeyLayout layout);
