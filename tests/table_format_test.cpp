// The data file's layout (table/format.h): the field splitter against a plain scan, over bodies of
// every length around the 16-byte runs it reads (NULs at every place, a last field with and
// without its NUL, empty fields), and the record lengths a length word gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "table/format.h"

namespace {

struct Field {
    std::string text;
    bool terminated;
    bool operator==(const Field&) const = default;
};

std::vector<Field> plain_split(const std::string& body) {
    std::vector<Field> out;
    std::size_t at = 0;
    while (at < body.size()) {
        const std::size_t nul = body.find('\0', at);
        if (nul == std::string::npos) {
            out.push_back({body.substr(at), false});
            break;
        }
        out.push_back({body.substr(at, nul - at), true});
        at = nul + 1;
    }
    return out;
}

std::vector<Field> splitter_split(const std::string& body) {
    std::vector<Field> out;
    table_format::FieldSplitter split(body.data(), static_cast<std::int32_t>(body.size()));
    const char* start = nullptr;
    std::int32_t size = 0;
    bool terminated = true;
    while (split.next(start, size, terminated))
        out.push_back({std::string(start, static_cast<std::size_t>(size)), terminated});
    return out;
}

TEST(TableFormat, SplitterFindsTheFieldsAPlainScanFinds) {
    // Every length up to past four runs, with NULs every `gap` bytes from `offset` on.
    for (std::size_t length = 0; length <= 70; ++length) {
        for (std::size_t gap = 1; gap <= 20; ++gap) {
            for (std::size_t offset = 0; offset < gap; ++offset) {
                std::string body(length, 'a');
                for (std::size_t i = 0; i < length; ++i) body[i] = static_cast<char>('a' + i % 26);
                for (std::size_t i = offset; i < length; i += gap) body[i] = '\0';
                ASSERT_EQ(splitter_split(body), plain_split(body))
                    << "length " << length << ", a NUL every " << gap << " bytes from " << offset;
            }
        }
    }
}

TEST(TableFormat, SplitterTakesNoFieldFromAnEmptyBodyAndEmptyFieldsFromNuls) {
    EXPECT_TRUE(splitter_split("").empty());
    EXPECT_EQ(splitter_split(std::string(3, '\0')), (std::vector<Field>{{"", true}, {"", true}, {"", true}}));
    EXPECT_EQ(splitter_split(std::string("ab\0cd", 5)), (std::vector<Field>{{"ab", true}, {"cd", false}}));
}

TEST(TableFormat, RecordLengthsFollowTheLengthWord) {
    struct Case {
        std::int16_t word;
        std::uint32_t body;
        bool deleted;
    };
    for (const Case& c : {Case{0, 0, false}, Case{5, 5, false}, Case{-5, 5, true}, Case{32767, 32767, false},
                          Case{-32768, 32768, true}}) {
        EXPECT_EQ(table_format::body_bytes(c.word), c.body) << c.word;
        EXPECT_EQ(table_format::record_bytes(c.word), c.body + 2) << c.word;
        EXPECT_EQ(table_format::is_deleted(c.word), c.deleted) << c.word;
    }
    EXPECT_EQ(table_format::first_record(65535), 65539u);  // no wrap into the header
    std::uint8_t head[table_format::kHeaderBytes];
    table_format::set_header_block_length(head, 0xBEEF);
    table_format::set_header_field_count(head, -3);
    EXPECT_EQ(head[0], 0xEF);  // little-endian
    EXPECT_EQ(table_format::header_block_length(head), 0xBEEF);
    EXPECT_EQ(table_format::header_field_count(head), -3);
}

}  // namespace
