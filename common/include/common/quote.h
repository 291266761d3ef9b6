// Names in double quotes: for a message, control bytes shown as \xNN (for the host door and the
// tools beside the library); and as an SQL identifier, an inner quote doubled (for the SQLite
// export and the SQLite module).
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

// `name` as an SQL identifier: in double quotes, each double quote in it doubled.
inline std::string sql_identifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}
