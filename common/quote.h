// A name or value in double quotes for a message, control bytes shown as \xNN: for the host door
// and the tools beside the library.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

inline std::string in_quotes(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", b);
            out += hex;
        } else {
            out += c;
        }
    }
    return out + "\"";
}
