// The field value encoding: numeric fields hold the bytes of a binary number in a form with no
// zero byte before its terminating NUL. A run of zero bytes becomes 0x80 and a count (1 to 127),
// a data byte 0x80 becomes 0x80 0x80.
#pragma once

#include <cstdint>

// Encodes `len` bytes of `src` into `dst` (room for 2 * len + 1 bytes); gives `dst`.
char* val_encode(const void* src, std::int16_t len, char* dst);
// Decodes the field string `src` into `dst`, writing exactly the decoded bytes, no terminator.
void val_decode(const char* src, void* dst);

char* val_put_char(char value, char* dst);           // dst: 3 bytes
char* val_put_short(std::int16_t value, char* dst);  // 5 bytes
char* val_put_long(std::int32_t value, char* dst);   // 9 bytes
char* val_put_float(float value, char* dst);         // 9 bytes
char* val_put_double(double value, char* dst);       // 17 bytes

char val_get_char(const char* src);
std::int16_t val_get_short(const char* src);
std::int32_t val_get_long(const char* src);
float val_get_float(const char* src);
double val_get_double(const char* src);
