// A libFuzzer target for the printer's formatter: the input gives a double, an int, a string and
// the flags, width and precision of a conversion; every format made of them, whether the
// formatter serves it or leaves it to vsnprintf, must give the bytes and count vsnprintf gives,
// through a sink drained at an odd size; and the writers the compiler makes for constant
// formats (fixed_format.h) must give the same for the input's values.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fixed_format.h"
#include "platform/format.h"

namespace {

struct Collect {
    std::string text;
    char block[7];
    FmtSink sink{block, 0, sizeof block, this, [](FmtSink& s) {
                     static_cast<Collect*>(s.owner)->text.append(s.data, s.length);
                     s.length = 0;
                 }};
};

void check(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::va_list copy;
    va_copy(copy, args);
    char want[4096];
    const int expected = std::vsnprintf(want, sizeof want, format, copy);
    va_end(copy);
    if (expected < 0 || static_cast<std::size_t>(expected) >= sizeof want || !fmt_supported(format)) {
        va_end(args);
        return;
    }
    // As a format at any address is printed, and as a constant one is: compiled.
    std::va_list again;
    va_copy(again, args);
    Collect out;
    const int n = fmt_format(out.sink, format, args);
    va_end(args);
    out.text.append(out.sink.data, out.sink.length);
    Collect compiled;
    const int m = fmt_format_compiled(compiled.sink, format, again);
    va_end(again);
    compiled.text.append(compiled.sink.data, compiled.sink.length);
    const std::string expected_text(want, static_cast<std::size_t>(expected));
    if (n != expected || out.text != expected_text || m != expected || compiled.text != expected_text) {
        std::fprintf(stderr, "format \"%s\": formatter gave %d \"%s\", compiled %d \"%s\", vsnprintf %d \"%s\"\n",
                     format, n, out.text.c_str(), m, compiled.text.c_str(), expected, want);
        std::abort();
    }
}

// The compile-time writer of the constant format `f` against vsnprintf.
template <class F, class... A>
void check_fixed(F f, A... a) {
    char want[4096];
    const int expected = std::snprintf(want, sizeof want, f(), a...);
    char got[8192];  // room for the most any conversion may take
    const int n = plat_detail::fixed_format(f, got, sizeof got, a...);
    if (expected < 0 || static_cast<std::size_t>(expected) >= sizeof want) return;
    if (n != expected || std::memcmp(got, want, static_cast<std::size_t>(expected)) != 0) {
        std::fprintf(stderr, "constant format \"%s\": gave %d \"%.*s\", vsnprintf %d \"%s\"\n", f(), n, n < 0 ? 0 : n,
                     got, expected, want);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 15) return 0;
    double value = 0;
    std::memcpy(&value, data, sizeof value);
    std::int32_t number = 0;
    std::memcpy(&number, data + 8, sizeof number);
    const std::uint8_t flags = data[12];
    const int width = data[13] % 64;
    const int precision = data[14] % 24;
    const std::string text(reinterpret_cast<const char*>(data + 15), size - 15);  // up to a NUL

    // The conversion: flags, width and precision as the input says; some of them the formatter
    // leaves to vsnprintf.
    std::string conversion = "%";
    if ((flags & 1) != 0) conversion += '-';
    if ((flags & 2) != 0) conversion += '+';
    if ((flags & 4) != 0) conversion += ' ';
    if ((flags & 8) != 0) conversion += '0';
    if ((flags & 16) != 0) conversion += '#';
    if (width > 0) conversion += std::to_string(width);
    if ((flags & 32) != 0) conversion += "." + std::to_string(precision);
    const std::string f = "<" + conversion + "f>";
    const std::string d = "<" + conversion + "d>";
    const std::string s = "<" + conversion + "s>";
    check(f.c_str(), value);
    check(d.c_str(), static_cast<int>(number));
    check(s.c_str(), text.c_str());
    check("%.2f|%d|%44s|%.2f", value, static_cast<int>(number), text.c_str(), -value);
    check("%s%%%f%s", text.c_str(), value, text.c_str());
    const auto short_number = static_cast<std::int16_t>(number);
    check_fixed([] { return "RECORD NUMBER  %d\tDATE PURCHASED: %s\nVENDOR: %44s\nEXPENSE: %.2f\t\t%s"; }, short_number,
                text.c_str(), text.c_str(), value, text.c_str());
    check_fixed([] { return "<%d|%-12d|%7i|%.2f|%-9.2f|%12.2f|%f|%.0f|%.17f|%-30.5f%%>"; }, static_cast<int>(number),
                static_cast<int>(number), static_cast<int>(number), value, value, -value, value, value, value, -value);
    check_fixed([] { return "<%s|%-20s|%20s|%.3s|%-10.5s|%.0s>"; }, text.c_str(), text.c_str(), text.c_str(),
                text.c_str(), text.c_str(), text.c_str());
    return 0;
}
