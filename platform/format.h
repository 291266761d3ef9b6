// Formatted text without the C library's printf machinery, for the conversions the programs'
// formats hold: %d and %i, %s, %f with any precision, %%, each with the '-' flag, a width and
// (for %s and %f) a precision. It gives the very bytes vsnprintf gives, %f included: the exact
// decimal value of the double, rounded half to even as glibc does in the default rounding mode
// (under another rounding mode a %f goes to vsnprintf), "-0.00" for negative zero and for
// negative values that round to zero, all digits of huge values, inf, -inf, nan and -nan.
// Formats holding anything else are left to vsnprintf by the caller (fmt_supported).
//
// Part of the platform layer: the printer (printer.cpp) formats with it; outside platform/ only
// its tests and fuzz target use it. Nothing here allocates, and nothing fails but as said below.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstring>

// ---- Where the text goes ------------------------------------------------------------------------

// Where formatted text goes: a run of bytes with room for `capacity`, and a step that takes the
// bytes away (it must leave `length` at 0). The caller owns the bytes and `owner`; the formatter
// only fills `data` and calls `drain` when it is full.
struct FmtSink {
    char* data;
    std::size_t length;
    std::size_t capacity;
    void* owner;
    void (*drain)(FmtSink& sink);
};

// ---- Formatting ---------------------------------------------------------------------------------

// True when every conversion of `format` is one fmt_format serves (false for null).
bool fmt_supported(const char* format);

// Formats like vsnprintf into the sink, for a format fmt_supported accepts: the count of bytes
// produced, or -1 when that count does not fit an int.
int fmt_format(FmtSink& sink, const char* format, std::va_list args);

// fmt_print's result for a format the formatter does not serve (or null): nothing was done, and
// the caller formats with vsnprintf.
constexpr int FMT_UNSUPPORTED = -2;

// fmt_supported and fmt_format in one: the count of bytes produced, -1 as for fmt_format, or
// FMT_UNSUPPORTED. A constant format (a string literal) is parsed at its first use and kept,
// found again by its address; any other is parsed at each call.
int fmt_print(FmtSink& sink, const char* format, std::va_list args);

// fmt_format through the compiled form of `format` whatever its address (parsed for this call
// alone, not kept): the path the kept formats take, for the tests and the fuzz target.
int fmt_format_compiled(FmtSink& sink, const char* format, std::va_list args);

// True when `format` is kept compiled (parsed once, found by its address): a format in the
// program's read-only image, its first use made here if need be. For the tests.
bool fmt_is_kept(const char* format);

// ---- Pieces -------------------------------------------------------------------------------------

// Writes `value` as %.<precision>f would into `out`, which holds at least fmt_fixed_room
// bytes: the count written. 0 when the rounding mode is not the default or the precision is
// above 17 (use vsnprintf then).
constexpr std::size_t fmt_fixed_room = 352;
std::size_t fmt_fixed(char* out, double value, int precision);

// Appends bytes to a sink, draining it as often as needed.
void fmt_put_slow(FmtSink& sink, const char* bytes, std::size_t count);
inline void fmt_put(FmtSink& sink, const char* bytes, std::size_t count) {
    if (count <= sink.capacity - sink.length) {
        std::memcpy(sink.data + sink.length, bytes, count);
        sink.length += count;
        return;
    }
    fmt_put_slow(sink, bytes, count);
}
