// Helpers for the end-to-end tests of tbltool's dump, check, stat and reindex: running the built
// tool, a small table with every field type and several indexes, and reading and patching the
// pages of an index file to make damaged fixtures.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "report_fixture.h"

namespace tbltool_support {

namespace fs = std::filesystem;
using report_fixture::RunResult;
using Bytes = std::vector<std::uint8_t>;

inline std::uint16_t get16(const Bytes& b, std::size_t at) { return load_u16(&b[at]); }
inline std::uint32_t get32(const Bytes& b, std::size_t at) { return load_u32(&b[at]); }
inline void put32(Bytes& b, std::size_t at, std::uint32_t v) { store_u32(&b[at], v); }

using report_fixture::tool;

inline Bytes read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline void write_bytes(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Every file of a folder with its bytes and modification time, to show that a run left all alone.
struct FileState {
    Bytes bytes;
    std::int64_t mtime_ns;
    bool operator==(const FileState&) const = default;
};
inline std::map<std::string, FileState> file_states(const fs::path& dir) {
    std::map<std::string, FileState> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        struct stat st {};
        ::stat(e.path().c_str(), &st);
        out[e.path().filename().string()] = {
            read_bytes(e.path()), static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
    return out;
}

// ---- The "parts" table -------------------------------------------------------------------------------

inline const char* const kPartsSchema =
    "field ROW text\n"
    "field NAME text\n"
    "field CODE char\n"
    "field QTY short\n"
    "field ID long\n"
    "field RATE float\n"
    "field AMOUNT double\n"
    "field NOTE text\n"
    "index by_name 1 NAME\n"
    "index by_qty 2 QTY,NAME\n"
    "index by_amount -2 AMOUNT\n"
    "index by_id 4 ID\n"
    "index stored 0\n";

inline const report_fixture::Row kPartsHeader = {"ROW", "NAME", "CODE", "QTY", "ID", "RATE", "AMOUNT", "NOTE"};

// `n` rows with repeated names in mixed case, negative and zero numbers, and notes with commas,
// quotes and line breaks; ROW is unique.
inline std::vector<report_fixture::Row> parts_rows(int n) {
    const char* names[] = {"bolt", "Bolt", "NUT", "washer", "Gear", "gear box", "axle", "Cam", "cam", ""};
    const char* notes[] = {"plain", "comma, inside", "quote \"q\"", "line\nbreak", "", " spaces "};
    std::vector<report_fixture::Row> rows;
    for (int i = 0; i < n; ++i) {
        rows.push_back({"r" + std::to_string(1000 + i), names[(i * 7) % 10], std::to_string((i * 37) % 256 - 128),
                        std::to_string((i * 97) % 200 - 100), std::to_string((i * 7919) % 100003 - 50000),
                        std::to_string(((i * 13) % 40 - 20) / 4.0), std::to_string(((i * 31) % 1000 - 500) / 8.0),
                        notes[i % 6]});
    }
    return rows;
}

// Builds table "parts" in `dir` from `n` rows at the given page size and fill.
inline void build_parts(const fs::path& dir, int n, int page_size = 512, int fill = 100) {
    tablebuild::BuildOptions o;
    o.page_size = page_size;
    o.fill_percent = fill;
    report_fixture::build_table(dir, "parts", kPartsSchema, parts_rows(n), o);
}

// ---- Index pages -------------------------------------------------------------------------------------

struct IndexFile {
    Bytes b;
    std::size_t page_size() const { return get16(b, 0); }
    std::uint32_t root() const { return get32(b, 2); }
    std::uint32_t first_leaf() const { return get32(b, 10); }
    std::size_t base(std::uint32_t page) const { return page * page_size(); }
    std::int16_t count(std::uint32_t page) const { return static_cast<std::int16_t>(get16(b, base(page) + 12)); }
    std::uint32_t next(std::uint32_t page) const { return get32(b, base(page) + 8); }
    std::size_t slot(std::uint32_t page, int i) const { return base(page) + 16 + static_cast<std::size_t>(i) * 8; }
    std::uint8_t first_key_byte(std::uint32_t page, int i) const { return b[base(page) + get16(b, slot(page, i))]; }
    // The leaves in chain order.
    std::vector<std::uint32_t> leaves() const {
        std::vector<std::uint32_t> out;
        for (std::uint32_t p = first_leaf(); p != 0 && out.size() < 100000; p = next(p)) out.push_back(p);
        return out;
    }
    // The first leaf whose slots all hold data keys of `tag` (at least `min_slots` of them).
    std::uint32_t leaf_of_tag(std::uint8_t tag, int min_slots = 2) const {
        for (std::uint32_t p : leaves()) {
            if (count(p) < min_slots) continue;
            bool all = true;
            for (int i = 0; i < count(p); ++i) all = all && first_key_byte(p, i) == tag;
            if (all) return p;
        }
        return 0;
    }
    // The page and slot of the catalogue entry of `index`.
    bool find_catalog_entry(const std::string& index, std::uint32_t& page, int& slot) const {
        for (std::uint32_t p : leaves()) {
            for (int i = 0; i < count(p); ++i) {
                const std::size_t at = base(p) + get16(b, slot_at(p, i));
                if (b[at] == 0 && std::string(reinterpret_cast<const char*>(&b[at + 1])) == index) {
                    page = p;
                    slot = i;
                    return true;
                }
            }
        }
        return false;
    }
    std::size_t slot_at(std::uint32_t page, int i) const { return slot(page, i); }
};

inline IndexFile read_index(const fs::path& p) { return IndexFile{read_bytes(p)}; }

}  // namespace tbltool_support
