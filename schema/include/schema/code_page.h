// Text of a CSV file (UTF-8) converted into a DOS code page for the table, with glibc's iconv:
// `build --encoding CP`. A character the code page cannot hold, or bytes that are not UTF-8, are
// refused with the place they stand at, never replaced or dropped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace schema {

// The name iconv knows for a code page as a user writes it: "437" and "850" are "CP437" and
// "CP850"; any other name ("CP437", "ISO-8859-1") as it is.
std::string iconv_code_page_name(const std::string& name);

// Why `name` cannot be the code page of a table's text, or "" when it can: iconv must know it, and
// it must be a single-byte code page that keeps ASCII as it is (the DOS code pages: 437, 850,
// ...), every byte a character by itself and the bytes 0x00 to 0x7F the ASCII ones. EBCDIC
// (CP037), UTF-16 and the multi-byte code pages are refused, naming the first byte that shows it.
std::string code_page_problem(const std::string& name);

class CodePageEncoder {
public:
    CodePageEncoder() = default;
    ~CodePageEncoder();
    CodePageEncoder(const CodePageEncoder&) = delete;
    CodePageEncoder& operator=(const CodePageEncoder&) = delete;

    // Gives "" or a message ("unknown encoding ...").
    std::string open(const std::string& name);
    const std::string& name() const { return name_; }

    // Converts UTF-8 text `in` into `out`. Gives "" or why not, naming the character by its place
    // in the text (counted in characters from 1) and its code point: "character 5, \"€\"
    // (U+20AC), is not in code page 437", or "byte 3 is not UTF-8".
    std::string convert(std::string_view in, std::string& out) const;

private:
    void* handle_ = nullptr;  // iconv_t
    std::string name_;
};

}  // namespace schema
