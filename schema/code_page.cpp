// UTF-8 text converted into a DOS code page with iconv (see code_page.h).
#include "schema/code_page.h"

#include <iconv.h>

#include <cerrno>
#include <cstdio>

namespace schema {
namespace {

// The length of the UTF-8 sequence at `s[i]` and its code point; 0 when it is not UTF-8.
std::size_t utf8_at(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    // Lead bytes 0xC0 and 0xC1 could only begin overlong forms of ASCII, and those from 0xF5 up
    // would pass U+10FFFF, so both fall through to the refusal.
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        cp = b & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: for C3 A9 the lead leaves 0x03, and 0x03 << 6 |
        // 0x29 gives U+00E9.
        cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return n;
}

}  // namespace

// Tries each of the 256 byte values alone, converted to UTF-8, and stops at the first that rules
// the encoding out. An empty result means it can be used.
std::string code_page_problem(const std::string& name) {
    const iconv_t h = iconv_open("UTF-8", iconv_code_page_name(name).c_str());
    if (h == reinterpret_cast<iconv_t>(-1)) return "unknown encoding \"" + name + "\" (try 437 or 850)";
    std::string problem;
    // Printable ASCII first, so that a message names a letter where it can.
    for (int n = 0; n < 256 && problem.empty(); ++n) {
        // Maps the loop count to a byte: 0 to 0x5E give 0x20 to 0x7E, 0x5F to 0x7E give the
        // controls 0 to 0x1F, and the rest stand for themselves.
        const int b = n < 0x5F ? n + 0x20 : n < 0x7F ? n - 0x5F : n == 0x7F ? 0x7F : n;
        char in = static_cast<char>(b);
        char* src = &in;
        std::size_t src_left = 1;
        char out[16];
        char* dst = out;
        std::size_t dst_left = sizeof out;
        iconv(h, nullptr, nullptr, nullptr, nullptr);
        // The second call flushes a character the converter may still hold back, so that `length`
        // counts all of the output.
        const bool converted = iconv(h, &src, &src_left, &dst, &dst_left) != static_cast<std::size_t>(-1) &&
                               iconv(h, nullptr, nullptr, &dst, &dst_left) != static_cast<std::size_t>(-1);
        // Saved at once, since the calls below may change errno; it means something only when
        // `converted` is false.
        const int error = errno;
        const std::size_t length = sizeof out - dst_left;
        char byte[16];
        std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned>(b));
        // EINVAL reports an incomplete sequence, so this byte is the lead of a longer one. A byte
        // from 0x80 up that fails otherwise is just unassigned, and is accepted.
        if (!converted && error == EINVAL) {
            problem = std::string("it is not a single-byte code page (byte ") + byte + " is not a character by itself)";
        } else if (b < 0x80 && !(converted && length == 1 && out[0] == in)) {
            problem = std::string("it does not keep ASCII as it is (byte ") + byte + " is not " +
                      (b >= 0x20 && b < 0x7F ? "\"" + std::string(1, in) + "\"" : std::string("that ASCII control")) +
                      " in it)";
        }
    }
    iconv_close(h);
    if (problem.empty()) return "";
    return "encoding \"" + name + "\" cannot be used: " + problem +
           "; a table's text takes a single-byte code page that keeps ASCII, as the DOS code pages do "
           "(437, 850, 852, 857, 860, 863, 865, 866 ...)";
}

std::string iconv_code_page_name(const std::string& name) {
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) return "CP" + name;
    return name;
}

CodePageEncoder::~CodePageEncoder() {
    if (handle_ != nullptr) iconv_close(static_cast<iconv_t>(handle_));
}

// The handle and the name are set only once both checks pass, so a failed call leaves the encoder
// as it was.
std::string CodePageEncoder::open(const std::string& name) {
    if (std::string m = code_page_problem(name); !m.empty()) return m;
    const iconv_t h = iconv_open(iconv_code_page_name(name).c_str(), "UTF-8");
    if (h == reinterpret_cast<iconv_t>(-1)) return "unknown encoding \"" + name + "\" (try 437 or 850)";
    handle_ = h;
    name_ = name;
    return "";
}

// Returns "" on success. On failure `out` keeps what was converted before the offending character.
std::string CodePageEncoder::convert(std::string_view in, std::string& out) const {
    out.clear();
    // ASCII, the common case, is the same in every DOS code page.
    std::size_t i = 0;
    while (i < in.size() && static_cast<unsigned char>(in[i]) < 0x80) ++i;
    // Without an open code page the text is copied unchanged, non-ASCII bytes included, and is not
    // checked as UTF-8.
    if (i == in.size() || handle_ == nullptr) {
        out.assign(in);
        return "";
    }
    // Although the method is const, it changes the conversion state behind this handle, so two
    // threads must not share one encoder at the same time.
    const auto h = static_cast<iconv_t>(handle_);
    std::size_t chars = 0;
    for (std::size_t at = 0; at < in.size();) {
        char32_t cp = 0;
        const std::size_t n = utf8_at(in, at, cp);
        ++chars;
        if (n == 0) return "byte " + std::to_string(at + 1) + " is not UTF-8";
        if (n == 1) {
            out.push_back(in[at]);
            at += 1;
            continue;
        }
        // Each character starts from the initial state and is converted alone, so a failure can be
        // pinned to it in the message.
        iconv(h, nullptr, nullptr, nullptr, nullptr);
        char buffer[8];
        char* src = const_cast<char*>(in.data() + at);
        std::size_t src_left = n;
        char* dst = buffer;
        std::size_t dst_left = sizeof buffer;
        if (iconv(h, &src, &src_left, &dst, &dst_left) == static_cast<std::size_t>(-1) ||
            iconv(h, nullptr, nullptr, &dst, &dst_left) == static_cast<std::size_t>(-1)) {
            char code[16];
            std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(cp));
            return "character " + std::to_string(chars) + ", \"" + std::string(in.substr(at, n)) + "\" (" + code +
                   "), is not in code page " + name_;
        }
        out.append(buffer, sizeof buffer - dst_left);
        at += n;
    }
    return "";
}

}  // namespace schema
