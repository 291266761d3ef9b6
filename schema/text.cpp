// Small text helpers of the table builder.
#include "schema/text.h"

#include <cerrno>
#include <cstring>

#include "common/bytes.h"

namespace schema {

// Byte-wise helpers for short strings: comparing and converting both go through fold_byte, one
// byte at a time with no regard to multi-byte characters, while trimming only narrows a view.
bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold_byte(static_cast<std::uint8_t>(a[i])) != fold_byte(static_cast<std::uint8_t>(b[i]))) return false;
    }
    return true;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(fold_byte(static_cast<std::uint8_t>(c)));
    return out;
}

// The result points into the caller's characters, so they must outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Call this before anything else can change errno.
std::string errno_text() { return std::strerror(errno); }

}  // namespace schema
