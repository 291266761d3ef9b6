// Hand-made tables for the table layer's tests: a data file written byte by byte (header, length
// words, field strings) and an index file written by the tree writer from hand-made catalogue
// entries and keys, plus a fixture that shuts the layer down after each test and a walk helper.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "index_builder.h"
#include "table/table.h"
#include "tablebuild/tree_writer.h"
#include "test_support.h"

namespace table_fixture {

using Bytes = std::vector<std::uint8_t>;

// Appends a little-endian 16-bit word.
inline void append_u16(Bytes& out, std::uint16_t v) {
    out.resize(out.size() + 2);
    store_u16(&out[out.size() - 2], v);
}

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Field strings, each with its NUL.
inline Bytes body_of(const std::vector<std::string>& fields) {
    Bytes body;
    for (const std::string& f : fields) {
        body.insert(body.end(), f.begin(), f.end());
        body.push_back(0);
    }
    return body;
}

// A data file: a header, then records appended one by one. add...() give the record's position.
class DataFile {
public:
    explicit DataFile(const std::vector<std::string>& names)
        : DataFile(static_cast<std::uint16_t>(body_of(names).size()), static_cast<std::int16_t>(names.size()),
                   body_of(names)) {}
    // Any header: L, N and the name block as given.
    DataFile(std::uint16_t block_length, std::int16_t count, const Bytes& block) {
        append_u16(bytes_, block_length);
        append_u16(bytes_, static_cast<std::uint16_t>(count));
        bytes_.insert(bytes_.end(), block.begin(), block.end());
    }

    std::uint32_t add(const std::vector<std::string>& fields) {
        const Bytes body = body_of(fields);
        return add_word(static_cast<std::int16_t>(body.size()), body);
    }
    std::uint32_t add_deleted(const std::vector<std::string>& fields) {
        const Bytes body = body_of(fields);
        return add_word(static_cast<std::int16_t>(-static_cast<int>(body.size())), body);
    }
    // A length word and a body of any kind.
    std::uint32_t add_word(std::int16_t word, const Bytes& body) {
        const auto pos = static_cast<std::uint32_t>(bytes_.size());
        append_u16(bytes_, static_cast<std::uint16_t>(word));
        bytes_.insert(bytes_.end(), body.begin(), body.end());
        return pos;
    }
    std::uint32_t end() const { return static_cast<std::uint32_t>(bytes_.size()); }
    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
};

// An index file's entries: catalogue entries and keys, sorted under tbl_key_compare and then the
// record position when written.
class IndexFile {
public:
    // A catalogue entry: 0x00, the name, NUL, every field name with its NUL; its value is the tag.
    void entry(const std::string& name, std::int16_t tag, const std::vector<std::string>& fields) {
        Bytes key{0x00};
        const Bytes rest = body_of(std::vector<std::string>{name});
        key.insert(key.end(), rest.begin(), rest.end());
        const Bytes names = body_of(fields);
        key.insert(key.end(), names.begin(), names.end());
        raw(key, tag);
    }
    // A key of an index: the tag byte, then the bytes of `rest`; its value is the record position.
    void key(std::uint8_t tag_byte, const std::string& rest, std::uint32_t position) {
        Bytes k{tag_byte};
        k.insert(k.end(), rest.begin(), rest.end());
        raw(k, static_cast<std::int32_t>(position));
    }
    void raw(const Bytes& key, std::int32_t value) { entries_.add(key, value); }

    // Gives "" or the tree writer's message.
    std::string write(const std::filesystem::path& path, const tablebuild::TreeShape& shape = {}) const {
        return index_builder::write_index(path, entries_, shape, tbl_key_compare);
    }

private:
    index_builder::Entries entries_;
};

// A record as the walk saw it: its field_count entries, "-" for a null one.
using Row = std::vector<std::string>;

// Platform fixture that also shuts the table layer down after each test, before the counters are
// checked, and writes tables into drive C:.
class TableTest : public testing_support::PlatformTest {
protected:
    void TearDown() override {
        tbl_shutdown();
        PlatformTest::TearDown();
    }

    void put_data(const std::string& base, const DataFile& data) { dir.write(base + ".DB", data.bytes()); }
    void put_index(const std::string& base, const IndexFile& index, const tablebuild::TreeShape& shape = {}) {
        ASSERT_EQ(index.write(dir / (base + ".IDX"), shape), "");
    }

    Table* open(const char* name) {
        std::string copy = name;
        return tbl_open(copy.data());
    }

    // Every record of the walk, fetched with a buffer of `size` bytes; stops at RES_END or at the
    // first call that fails (its result is kept in last_result).
    std::vector<Row> walk(Table* table, IndexDesc* index, std::int16_t size = 200) {
        std::vector<Row> rows;
        std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 1));
        std::vector<char*> fields(static_cast<std::size_t>(table->field_count) + 1);
        last_result = tbl_first(table, index);
        for (int guard = 0; last_result == RES_OK && guard < 10000; ++guard) {
            std::int16_t length = 0;
            last_result = tbl_record_length(table, index, &length);
            if (last_result != RES_OK) break;
            last_result = tbl_fetch(table, index, fields.data(), buffer.data(), size);
            if (last_result != RES_OK) break;
            EXPECT_EQ(fields[static_cast<std::size_t>(table->field_count)], nullptr);
            rows.push_back(row_of(fields, table->field_count));
            last_result = tbl_next(table, index);
        }
        return rows;
    }

    static Row row_of(const std::vector<char*>& fields, std::int16_t count) {
        Row row;
        for (std::int16_t i = 0; i < count; ++i) row.push_back(fields[i] != nullptr ? fields[i] : "-");
        return row;
    }

    std::int16_t last_result = 0;
};

// The entries of a null-terminated string array, as the layer's name arrays are.
inline std::vector<std::string> strings(char** array) {
    std::vector<std::string> out;
    if (array == nullptr) return out;
    for (; *array != nullptr; ++array) out.emplace_back(*array);
    return out;
}

}  // namespace table_fixture
