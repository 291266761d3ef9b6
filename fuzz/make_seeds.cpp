// Writes the seed corpus of the fuzz targets: small well-formed tables and index trees made with
// the table writer and the tree writer, wrapped in each driver's input layout (drivers.h), and
// field strings and names taken from the documented examples.
//
//     fuzz_make_seeds DIR     writes DIR/table_open/..., DIR/index/..., DIR/dos_values/..., DIR/dos_paths/...
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "tablebuild/table_writer.h"
#include "tablebuild/tree_writer.h"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The stream buffer iterators copy raw bytes, so zeros and whitespace inside a table or tree file
// survive. An empty file gives an empty vector; a file that cannot be opened throws.
Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A seed becomes DIR/target/name, where target is the name the fuzz driver is looked up by. An
// existing seed of that name is replaced, while other files in the directory stay.
void write_seed(const fs::path& dir, const std::string& target, const std::string& name, const Bytes& bytes) {
    fs::create_directories(dir / target);
    std::ofstream out(dir / target / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write seed " + target + "/" + name);
}

// The table and tree builders report failure as a message and success as an empty string. This
// turns a message into an exception, which ends the run in main's handler.
void check(const std::string& message) {
    if (!message.empty()) throw std::runtime_error(message);
}

// Both files of one table held in memory, so the seeds made from them no longer depend on the work
// directory.
struct BuiltTable {
    Bytes data;
    Bytes index;
};

// Makes a real table from schema text and rows of textual values, one value per schema field in
// field order. The first row or step that is refused throws.
BuiltTable build_table(const fs::path& work, const std::string& name, const std::string& schema_text,
                       const std::vector<std::vector<std::string>>& rows, int page_size) {
    schema::Schema schema;
    check(schema::parse_schema(schema_text, schema));
    tablebuild::BuildOptions options;
    options.page_size = page_size;
    options.force = true;
    tablebuild::TableWriter writer;
    tablebuild::BuildStats stats;
    check(writer.open((work / name).string(), schema, options));
    for (const auto& row : rows) {
        // The views borrow the strings of the row, which belongs to the caller and outlives this
        // call.
        std::vector<std::string_view> values(row.begin(), row.end());
        check(writer.add_record(values));
    }
    check(writer.finish(&stats));
    // The files are read back after finish has succeeded, from the paths it reports in stats.
    return {read_file(stats.paths.data_path), read_file(stats.paths.index_path)};
}

// The table driver's input: flags, the data file's length, the data file, the index file.
Bytes table_input(std::uint8_t flags, const Bytes& data, const Bytes& index) {
    // The length goes low byte first: 300 bytes (0x012C) give 0x2C, 0x01. It has 16 bits, so a
    // data file must stay below 65536 bytes, or the driver would split the input between data and
    // index at the wrong place.
    Bytes out = {flags, static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(data.size() >> 8)};
    out.insert(out.end(), data.begin(), data.end());
    out.insert(out.end(), index.begin(), index.end());
    return out;
}

// A *_faults driver's input: the kind of call that fails, which one, the base driver's input.
Bytes faults_input(std::uint8_t kind, std::uint8_t nth, const Bytes& base) {
    // The second byte counts from zero: the driver fails call 1 + nth, so nth 4 means the fifth
    // call of that kind.
    Bytes out = {kind, nth};
    out.insert(out.end(), base.begin(), base.end());
    return out;
}

// The index driver's input: the pool pick, the seed of the operations, the index file.
Bytes index_input(std::uint8_t pick, std::uint32_t seed, const Bytes& index) {
    // The seed is stored low byte first, so 0x01020304 becomes 04 03 02 01. These five bytes are
    // the head the driver strips; what follows is taken as the index file.
    Bytes out = {pick, static_cast<std::uint8_t>(seed), static_cast<std::uint8_t>(seed >> 8),
                 static_cast<std::uint8_t>(seed >> 16), static_cast<std::uint8_t>(seed >> 24)};
    out.insert(out.end(), index.begin(), index.end());
    return out;
}

// Keys and positions are paired by index, so positions needs at least as many elements as keys.
// Entries are handed over in the order given, with no sorting here.
Bytes tree_file(const fs::path& work, const std::vector<Bytes>& keys, const std::vector<std::int32_t>& positions,
                const tablebuild::TreeShape& shape) {
    // Each entry points into the bytes of its key, so keys must stay alive and unmodified until
    // write_tree returns.
    std::vector<tablebuild::TreeEntryRef> entries;
    for (std::size_t i = 0; i < keys.size(); ++i)
        entries.push_back({keys[i].data(), static_cast<std::int16_t>(keys[i].size()), positions[i]});
    // Each tree is written to this same path, which is why its bytes are returned rather than its
    // name.
    const fs::path path = work / "TREE.IDX";
    check(tablebuild::write_tree(path.string(), entries, shape));
    return read_file(path);
}

// The characters without a closing NUL.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

void table_seeds(const fs::path& work, const fs::path& out) {
    const std::string sales =
        "field INVOICE long\nfield MODEL text\nfield QTY short\nfield PRICE double\n"
        "index invoice_num 1 INVOICE\nindex by_model 2 MODEL,QTY\nindex stored 0 INVOICE\n";
    // TN-LQ and MN-14C each occur twice with different quantities, so in by_model the QTY part has
    // to tell those records apart.
    const BuiltTable item = build_table(work, "item", sales,
                                        {{"10446", "TN-LQ", "1", "18.75"},
                                         {"10440", "PR-9P", "10", "249"},
                                         {"10422", "md-2400", "2", "129"},
                                         {"10421", "MN-14C", "-4", "-329.5"},
                                         {"10430", "MS-2B", "0", "0"},
                                         {"10448", "FD-525", "2", "89.95"},
                                         {"10405", "MN-14C", "5", "329"},
                                         {"10441", "TN-LQ", "10", "18.75"}},
                                        128);
    // Flag 0x04 starts the engine with the index file's own page size, here 128.
    write_seed(out, "table_open", "item-p128", table_input(0x04, item.data, item.index));
    // 0x30 leaves bit 2 clear, so the engine does not take its page size from the file, and puts 3
    // in the fetch size bits.
    write_seed(out, "table_open", "item-p128-default-engine-fetch3", table_input(0x30, item.data, item.index));
    // Bit 0 of the flags says there is no index file, so no index bytes follow the data.
    write_seed(out, "table_open", "item-no-index", table_input(0x09, item.data, {}));

    const std::string bytewise =
        "field NAME text\nfield AMOUNT float\nfield CODE char\n"
        "index by_name -1 NAME\nindex by_amount 3 AMOUNT,CODE\n";
    const BuiltTable names = build_table(work, "names", bytewise,
                                         {{"alpha", "1.5", "65"},
                                          {"Beta", "-2", "66"},
                                          {"gamma", "0", "-1"},
                                          {"", "1e10", "0"},
                                          {"delta", "3.25", "127"}},
                                         128);
    write_seed(out, "table_open", "bytewise-p128", table_input(0x04 | 0x70, names.data, names.index));

    // A data file with a deleted record, a record without body and a record whose last field
    // has no NUL, walked in stored order (no index file).
    Bytes data = {6, 0, 2, 0, 'A', 0, 'B', 0, 'C', 0};
    // Each record starts with a signed 16-bit length, low byte first. 0xFD, 0xFF is -3: the sign
    // marks the record deleted and the magnitude still tells how many bytes to skip. The lengths
    // must match the bodies, or the following records are read from the wrong offset.
    const Bytes records = {4,    0,    'x', 0,   'y', 0,  // live
                           0xFD, 0xFF, 'd', 'e', 'l',     // deleted, 3 bytes
                           0,    0,                       // no body
                           3,    0,    'p', 0,   'q'};    // last field without NUL
    data.insert(data.end(), records.begin(), records.end());
    // 0xA1 is bit 0, no index file, with 10 in the fetch size bits.
    write_seed(out, "table_open", "stored-order-odd-records", table_input(0xA1, data, {}));

    // The same tables with a platform call failing: the 10th allocation, the 5th read, every
    // write from the first on, the 3rd allocation.
    write_seed(out, "table_faults", "bytewise-alloc-10",
               faults_input(0, 9, table_input(0x74, names.data, names.index)));
    write_seed(out, "table_faults", "bytewise-read-5", faults_input(2, 4, table_input(0x04, names.data, names.index)));
    // 0x83 is kind 3, write, with bit 7 set, so later writes fail as well; nth 0 starts at the
    // first.
    write_seed(out, "table_faults", "bytewise-writes",
               faults_input(0x83, 0, table_input(0x04, names.data, names.index)));
    write_seed(out, "table_faults", "stored-order-alloc-3", faults_input(0, 2, table_input(0xA1, data, {})));
}

void index_seeds(const fs::path& work, const fs::path& out) {
    std::vector<Bytes> keys;
    std::vector<std::int32_t> positions;
    // K100 to K119 have equal length, so their byte order is their numeric order. Positions run
    // from 0 to 133 in steps of 7.
    for (int i = 0; i < 20; ++i) {
        keys.push_back(text("K" + std::to_string(100 + i)));
        positions.push_back(i * 7);
    }
    // A root of two keys over three leaves of three keys holds at most 11 of the 20 keys, so this
    // shape forces a third level.
    tablebuild::TreeShape deep;
    deep.page_size = 64;
    deep.leaf_capacity = 3;
    deep.branch_capacity = 2;
    deep.placement = tablebuild::KeyPlacement::behind_slots;
    // Pick 0x04 gives a pool of 4 buffers (bits 0 and 1 are zero) and the page size found in the
    // file (bits 2 and 3 hold 1).
    write_seed(out, "index", "deep-p64", index_input(0x04, 1, tree_file(work, keys, positions, deep)));

    // Equal keys told apart by their positions, negative ones first; a key of length 0.
    std::vector<Bytes> dup_keys = {Bytes{},    Bytes{0x05, 0x41}, Bytes{0x05, 0x42}, text("ab"),
                                   text("AB"), text("ab"),        text("abc"),       Bytes{0xE9}};
    // Matched by index with dup_keys: the three spellings of ab get -5, 3 and 9, ascending, so
    // they have an order even when case is ignored.
    std::vector<std::int32_t> dup_positions = {0, 2, 2, -5, 3, 9, 1, 4};
    tablebuild::TreeShape small;
    small.page_size = 128;
    small.leaf_capacity = 2;
    write_seed(out, "index", "duplicates-p128", index_input(0x05, 2, tree_file(work, dup_keys, dup_positions, small)));

    tablebuild::TreeShape whole;
    whole.page_size = 512;
    const Bytes one_leaf = tree_file(work, keys, positions, whole);
    // Pick 0x00 runs the engine at 512 bytes, the page size this tree was written with.
    write_seed(out, "index", "one-leaf-p512", index_input(0x00, 3, one_leaf));
    const Bytes empty = tree_file(work, {}, {}, small);
    write_seed(out, "index", "empty-tree", index_input(0x04, 4, empty));

    const Bytes duplicates = tree_file(work, dup_keys, dup_positions, small);
    // Same pick and seed as duplicates-p128, so both runs draw from the same sequence of choices
    // until the failed allocation changes the path.
    write_seed(out, "index_faults", "duplicates-alloc-4", faults_input(0, 3, index_input(0x05, 2, duplicates)));
    write_seed(out, "index_faults", "duplicates-read-3", faults_input(2, 2, index_input(0x05, 5, duplicates)));
    write_seed(out, "index_faults", "one-leaf-writes", faults_input(0x83, 0, index_input(0x00, 6, one_leaf)));
    // Kind 5 is close, and nth 0 makes the first one fail.
    write_seed(out, "index_faults", "empty-tree-close", faults_input(5, 0, index_input(0x04, 7, empty)));
}

// These inputs have no leading control bytes, and none contains a zero byte: the driver adds the
// terminating NUL itself.
void value_seeds(const fs::path& out) {
    const std::vector<std::pair<std::string, Bytes>> fields = {
        {"short-128", {0x80, 0x80, 0x80, 0x01}},
        {"long-65536", {0x80, 0x02, 0x01, 0x80, 0x01}},
        {"double-12.5", {0x80, 0x06, 0x29, 0x40}},
        {"double-19.95", {0x33, 0x33, 0x33, 0x33, 0x33, 0xF3, 0x33, 0x40}},
        {"long-run", {0x80, 0x7F, 0x80, 0xFF, 0x41}},
        {"dangling-escape", {0x41, 0x80}},
        {"text", text("Hollis Printing")},
    };
    for (const auto& [name, bytes] : fields) write_seed(out, "dos_values", name, bytes);
}

// The paths driver's input: capacity, mode (drive bits 0-1, directory bit 2, operation bits
// 3-5), an optional current directory, the name.
Bytes path_input(std::uint8_t capacity, std::uint8_t mode, const std::string& dir, const std::string& name) {
    Bytes out = {capacity, mode};
    // The driver expects a directory just when bit 2 of mode is set, so dir is dropped otherwise.
    // The NUL separates it from the name, which needs no terminator because it runs to the end of
    // the input.
    if ((mode & 4) != 0) {
        out.insert(out.end(), dir.begin(), dir.end());
        out.push_back(0);
    }
    out.insert(out.end(), name.begin(), name.end());
    return out;
}

void path_seeds(const fs::path& out) {
    struct Seed {
        const char* file;
        std::uint8_t capacity;
        std::uint8_t mode;
        const char* dir;
        const char* name;
    };
    // Mode 0x34, for example, is drive bits 0, directory bit set and operation 6 (0x34 >> 3). An
    // entry without the directory bit leaves dir empty, since path_input would ignore it.
    const Seed seeds[] = {
        {"canonical-item", 78, 0x04, "ACCTS\\JAN", "item"},
        {"data-dotdot", 78, 0x0C, "ACCTS\\JAN", "..\\data\\item.x"},
        {"index-absolute", 78, 0x10, "", "C:\\X\\Y.DB"},
        {"canonical-a-drive", 78, 0x01, "", "a:item"},
        {"canonical-slashes", 20, 0x04, "ACCTS", "sub/item.d"},
        {"canonical-tight", 3, 0x00, "", "x"},
        {"drive-part", 5, 0x18, "", "c:\\abc\\def.ghi"},
        {"full-dir", 65, 0x34, "ACCTS\\JAN", "C..\\.\\abc\\"},
        {"base-ext", 9, 0x38, "", "\\dir\\longname.text"},
    };
    for (const Seed& s : seeds) write_seed(out, "dos_paths", s.file, path_input(s.capacity, s.mode, s.dir, s.name));
}

}  // namespace

// Exit status is 0 on success, 1 when a seed could not be made and 2 for wrong usage.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_make_seeds DIR\n");
        return 2;
    }
    try {
        const fs::path out = argv[1];
        const fs::path work = fs::temp_directory_path() / "dosdb-fuzz-seeds";
        // Clears what a failed earlier run left behind; a directory that does not exist is no
        // error here.
        fs::remove_all(work);
        fs::create_directories(work);
        table_seeds(work, out);
        index_seeds(work, out);
        value_seeds(out);
        path_seeds(out);
        // Reached on success alone: an exception skips it, and the work files then stay until the
        // next run removes them.
        fs::remove_all(work);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fuzz_make_seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}
