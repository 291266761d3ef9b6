// The fuzz drivers (see drivers.h): arbitrary bytes made into data files, index files, field
// strings and names, and the library driven over them as its callers drive it. Buffers handed to
// the library are heap blocks of exactly the size it is told, so that the sanitizers see any byte
// written or read beyond them; the checks here add what the sanitizers cannot see: leaks through
// the platform's counters, registries left non-empty, results longer than allowed, values that
// do not come back as they went in.
#include "fuzz/drivers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "index/btree_steps.h"
#include "platform/platform.h"
#include "pool/pool_steps.h"
#include "dos/paths.h"
#include "table/table.h"
#include "dos/values.h"

namespace fuzz_drivers {

namespace {

std::string& scratch_dir() {
    static std::string dir;
    return dir;
}

// Writes the file `name` into the scratch directory with the given bytes, or removes it.
void put_file(const char* name, const std::uint8_t* bytes, std::size_t count, bool present) {
    const std::filesystem::path path = std::filesystem::path(scratch_dir()) / name;
    std::error_code ec;
    if (!present) {
        std::filesystem::remove(path, ec);
        return;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (count > 0) out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(count));
}

// True when the file `name` in the scratch directory holds exactly these bytes (or, for
// `present` false, does not exist).
bool file_holds(const char* name, const std::uint8_t* bytes, std::size_t count, bool present) {
    const std::filesystem::path path = std::filesystem::path(scratch_dir()) / name;
    std::error_code ec;
    if (!present) return !std::filesystem::exists(path, ec);
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    const std::vector<char> now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return now.size() == count && (count == 0 || std::memcmp(now.data(), bytes, count) == 0);
}

// A small generator of choices, seeded from the input, so that a run is reproducible.
class Choice {
public:
    explicit Choice(std::uint64_t seed) : state_(seed) {}
    std::uint32_t next() {
        state_ += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return static_cast<std::uint32_t>((z ^ (z >> 31)) >> 16);
    }
    std::uint32_t below(std::uint32_t n) { return n == 0 ? 0 : next() % n; }
    bool chance(std::uint32_t percent) { return below(100) < percent; }

private:
    std::uint64_t state_;
};

// Every run starts from a clean platform: no fault plans, an empty exit-time list (the table
// layer registers its exit handler at every start of the engine), drive C: the scratch directory
// at its root.
void platform_start() {
    plat_test_reset();
    plat_map_drive('C', scratch_dir().c_str());
    plat_test_set_current_drive(2);
    plat_test_set_current_dir(3, "");
}

void note(std::string& problems, const std::string& what) {
    if (!problems.empty()) problems += "; ";
    problems += what;
}

// What the library left behind after everything was closed and shut down.
std::string leftovers(const PlatCounters& start) {
    std::string out;
    const PlatCounters now = plat_counters();
    if (now.open_descriptors != start.open_descriptors)
        note(out, "descriptors left open: " + std::to_string(now.open_descriptors - start.open_descriptors));
    if (now.live_allocations != start.live_allocations)
        note(out, "blocks left allocated: " + std::to_string(now.live_allocations - start.live_allocations));
    if (now.bytes_in_use != start.bytes_in_use)
        note(out, "bytes left allocated: " + std::to_string(now.bytes_in_use - start.bytes_in_use));
    if (open_tables != nullptr) note(out, "a table is still registered");
    if (catalog_buffer != nullptr) note(out, "the catalogue buffer is still allocated");
    if (record_buffer.data != nullptr || record_buffer.fields != nullptr) note(out, "the record buffer still holds a record");
    if (tree_handles != nullptr) note(out, "a tree handle is still registered");
    if (tree_files != nullptr) note(out, "a tree file is still registered");
    if (engine_pool != nullptr || bt_page_size() != 0) note(out, "the engine is still started");
    if (pool_list != nullptr) note(out, "a pool is still registered");
    if (page_file_list != nullptr) note(out, "a page file is still registered");
    return out;
}

// True when `p` points into the `size` bytes at `base` and a NUL follows within them.
bool string_inside(const char* p, const char* base, std::size_t size) {
    if (p < base || p >= base + size) return false;
    return std::memchr(p, 0, static_cast<std::size_t>(base + size - p)) != nullptr;
}

// ---- Tables -------------------------------------------------------------------------------------

constexpr int kTableStepBudget = 10000;
constexpr std::size_t kMostPositions = 16;
constexpr std::int16_t kFetchSizes[16] = {64, 1, 2, 3, 8, 16, 32, 100, 200, 256, 512, 1000, 4096, 0, -1, 32767};

// The data file as the driver wrote it, to tell what the table layer should read from it.
struct DataCopy {
    const std::uint8_t* bytes;
    std::size_t size;
    bool exact;  // false while a platform call is made to fail: then reads may fail anywhere

    // The length word at `position`, when both its bytes lie in the file.
    bool word_at(std::uint64_t position, std::int16_t* n) const {
        if (position + 2 > size) return false;
        *n = load_i16(bytes + position);
        return true;
    }
    bool inside(std::uint64_t position, std::uint64_t count) const { return position + count <= size; }
};

// The field pointers that splitting `length` bytes at `data` into `count` fields gives: each field
// starts where the one before ended, behind its NUL (or at the end of the bytes).
std::vector<const char*> expected_split(const char* data, std::int64_t length, std::int16_t count) {
    std::vector<const char*> fields(static_cast<std::size_t>(count < 0 ? 0 : count) + 1, nullptr);
    for (std::int16_t i = 0; i < count && length > 0; ++i) {
        fields[static_cast<std::size_t>(i)] = data;
        const void* nul = std::memchr(data, 0, static_cast<std::size_t>(length));
        const std::int64_t passed = nul == nullptr ? length : static_cast<const char*>(nul) - data + 1;
        data += passed;
        length -= passed;
    }
    return fields;
}

// The walk in stored order as it should go over the data file: positions and results of first
// and next.
struct StoredOrder {
    const DataCopy& file;
    std::uint64_t pos = 0;
    std::int16_t state = RES_NOT_POSITIONED;

    std::int16_t first(std::uint32_t first_pos) {
        pos = first_pos;
        for (;;) {
            std::int16_t n = 0;
            if (!file.word_at(pos, &n) || n == 0) break;
            if (n > 0) return state = RES_OK;
            pos += 2 + static_cast<std::uint64_t>(-static_cast<std::int32_t>(n));
        }
        pos = 0;
        return state = RES_END;
    }
    std::int16_t next(std::uint32_t first_pos) {
        if (state == RES_NOT_POSITIONED) return first(first_pos);
        if (state == RES_END) return RES_END;
        std::int16_t n = 0;
        if (!file.word_at(pos, &n)) return RES_FAIL;
        for (;;) {
            pos += 2 + static_cast<std::uint64_t>(n < 0 ? -static_cast<std::int32_t>(n) : n);
            if (!file.word_at(pos, &n)) return state = RES_END;
            if (n >= 0) return state = RES_OK;
        }
    }
};

// A fetch of the record at `position` into `size` bytes against what the file holds there.
void check_fetch(const DataCopy& file, std::uint32_t position, std::int16_t size, std::int16_t r, const char* buffer,
                 char* const* fields, std::int16_t field_count, std::string& problems) {
    std::int16_t n = 0;
    const bool readable = size >= 1 && file.word_at(position, &n) && n >= 0;
    const std::int32_t m = readable ? (n >= size ? size - 1 : n) : 0;
    if (!readable || !file.inside(static_cast<std::uint64_t>(position) + 2, static_cast<std::uint64_t>(m))) {
        if (r == RES_OK) note(problems, "tbl_fetch gave a record that the file does not hold at " + std::to_string(position));
        return;
    }
    if (r != RES_OK) {
        note(problems, "tbl_fetch failed on the record at " + std::to_string(position));
        return;
    }
    if ((m > 0 && std::memcmp(buffer, file.bytes + position + 2, static_cast<std::size_t>(m)) != 0) || buffer[m] != '\0') {
        note(problems, "tbl_fetch gave other bytes than the record at " + std::to_string(position) + " holds");
        return;
    }
    const std::vector<const char*> expected = expected_split(buffer, m, field_count);
    for (std::int16_t i = 0; i <= field_count; ++i) {
        if (fields[i] != expected[static_cast<std::size_t>(i)]) {
            note(problems, "tbl_fetch split the record at " + std::to_string(position) + " into other fields");
            return;
        }
    }
}

// Reads the records of the collected positions as a caller of tbl_read_at would, each against
// what the file holds there.
void read_records(Table* table, const DataCopy& file, const std::vector<std::uint32_t>& positions,
                  std::string& problems) {
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const std::int16_t count = i % 3 == 2 ? static_cast<std::int16_t>(i) : table->field_count;
        const std::uint32_t position = positions[i];
        RecordBuffer* record = tbl_read_at(table->fd, position, count);
        if (!file.exact) {
            tbl_free_record(record);
            continue;
        }
        std::int16_t n = 0;
        const bool there = file.word_at(position, &n) && n > 0 &&
                           file.inside(static_cast<std::uint64_t>(position) + 2, static_cast<std::uint64_t>(n));
        if (record == nullptr) {
            if (there) note(problems, "tbl_read_at failed on the record at " + std::to_string(position));
            continue;
        }
        if (!there) note(problems, "tbl_read_at gave a record that the file does not hold at " + std::to_string(position));
        if (record != &record_buffer) note(problems, "tbl_read_at gave another buffer than record_buffer");
        if (record->fields == nullptr || record->data == nullptr) {
            note(problems, "tbl_read_at gave a record without fields or data");
        } else if (there) {
            if (record->length != n || std::memcmp(record->data, file.bytes + position + 2, static_cast<std::size_t>(n)) != 0)
                note(problems, "tbl_read_at gave other bytes than the record at " + std::to_string(position) + " holds");
            // A body that ends in its own NUL splits the one way; one that does not is the
            // layer's to bound.
            if (record->fields[count] != nullptr) note(problems, "tbl_read_at left the last field entry set");
            if (record->data[n - 1] == '\0') {
                const std::vector<const char*> expected = expected_split(record->data, n, count);
                for (std::int16_t f = 0; f <= count; ++f) {
                    if (record->fields[f] != expected[static_cast<std::size_t>(f)]) {
                        note(problems, "tbl_read_at split the record at " + std::to_string(position) + " into other fields");
                        break;
                    }
                }
            }
            for (std::int16_t f = 0; f < count && record->fields[f] != nullptr; ++f) {
                if (record->fields[f] < record->data || record->fields[f] > record->data + record->length)
                    note(problems, "tbl_read_at gave a field outside its record");
                else
                    (void)std::strlen(record->fields[f]);
            }
        }
        tbl_free_record(record);
    }
}

// One index walked from its first record, each record measured and fetched as a report does.
void walk_index(Table* table, const DataCopy& file, IndexDesc* index, std::int16_t fetch_size, int& budget,
                std::vector<std::uint32_t>& positions, std::string& problems) {
    StoredOrder model{file};
    const std::int16_t field_count = table->field_count;
    std::vector<char*> fields(static_cast<std::size_t>(field_count) + 1);
    const std::size_t buffer_size = fetch_size < 1 ? 1 : static_cast<std::size_t>(fetch_size);
    std::vector<char> buffer(buffer_size);

    char** field_names = tbl_index_field_names(table, index);
    if (field_names != nullptr) {
        for (std::int16_t i = 0; i <= index->key_count && field_names[i] != nullptr; ++i) {
            (void)std::strlen(field_names[i]);
            if (i == index->key_count) note(problems, "index field-name array not ended by null");
        }
    }

    // The walk in stored order follows the model step by step.
    bool diverged = false;
    auto follow = [&](std::int16_t got, std::int16_t expected) {
        if (index->tag != 0 || !file.exact || diverged) return;
        if (got != expected || (got == RES_OK && index->pos != model.pos)) {
            note(problems, "the walk in stored order gave " + std::to_string(got) + " at " + std::to_string(index->pos) +
                               " where the file gives " + std::to_string(expected) + " at " + std::to_string(model.pos));
            diverged = true;
        }
    };
    std::int16_t r = tbl_first(table, index);
    follow(r, model.first(table->first_pos));
    while (r == RES_OK && budget > 0) {
        --budget;
        // The position of the record at the cursor, to check what is read there.
        std::uint32_t position = index->pos;
        bool known = index->tag == 0;
        if (!known) {
            std::int32_t value = 0;
            known = bt_current(index->tree, &value) == RES_OK;
            position = static_cast<std::uint32_t>(value);
        }
        known = known && file.exact;
        std::int16_t length = -1;
        const std::int16_t lr = tbl_record_length(table, index, &length);
        if (known) {
            std::int16_t n = 0;
            const bool readable = file.word_at(position, &n);
            if ((lr == RES_OK) != readable || (readable && length != n))
                note(problems, "tbl_record_length gave " + std::to_string(lr) + " and " + std::to_string(length) +
                                   " for the record at " + std::to_string(position));
        }
        std::fill(fields.begin(), fields.end(), reinterpret_cast<char*>(&budget));
        const std::int16_t fr = tbl_fetch(table, index, fields.data(), buffer.data(), fetch_size);
        if (known) check_fetch(file, position, fetch_size, fr, buffer.data(), fields.data(), field_count, problems);
        if (fr == RES_OK) {
            if (fields[static_cast<std::size_t>(field_count)] != nullptr) note(problems, "tbl_fetch left the last field entry set");
            bool ended = false;
            for (std::int16_t i = 0; i < field_count; ++i) {
                char* field = fields[static_cast<std::size_t>(i)];
                if (field == nullptr) {
                    ended = true;
                    continue;
                }
                if (ended || !string_inside(field, buffer.data(), buffer_size)) {
                    note(problems, "tbl_fetch gave a field outside the buffer or after a null entry");
                    break;
                }
                (void)val_get_double(field);
                (void)val_get_short(field);
            }
        }
        if (positions.size() < kMostPositions && (index->tag == 0 || known)) positions.push_back(position);
        r = tbl_next(table, index);
        follow(r, model.next(table->first_pos));
    }
    if (r == RES_END && tbl_next(table, index) != RES_END) note(problems, "tbl_next moved on after the end");
    if (r == RES_FAIL) {
        // After a failed step the cursor is asked for its record once more, and moved once more.
        std::int16_t length = 0;
        tbl_record_length(table, index, &length);
        tbl_fetch(table, index, fields.data(), buffer.data(), fetch_size);
        tbl_next(table, index);
    }
}

void walk_table(Table* table, const DataCopy& file, std::uint8_t flags, std::uint32_t extra_position,
                std::string& problems) {
    char again[] = "T";
    if (tbl_lookup_open(again) != table) note(problems, "tbl_lookup_open does not find the open table");
    Table* twice = tbl_open(again);
    if (twice != nullptr) {
        note(problems, "a table was opened twice");
        tbl_close(twice);
    }

    // The index-name array is reused by later calls: take copies of the names.
    std::vector<std::string> names;
    char** list = tbl_index_names(table);
    if (list != nullptr) {
        for (std::int16_t i = 0; i <= table->index_count && list[i] != nullptr; ++i) {
            if (i == table->index_count) {
                note(problems, "index-name array not ended by null");
                break;
            }
            names.emplace_back(list[i]);
        }
    }

    const std::int16_t fetch_size = kFetchSizes[flags >> 4];
    int budget = kTableStepBudget;
    std::vector<std::uint32_t> positions = {table->first_pos, 0, 2, extra_position, 0xFFFFFFFFu, 0xFFFFFFFEu};
    for (const std::string& name : names) {
        IndexDesc* index = tbl_find_index(table, name.c_str());
        if (index == nullptr) {
            note(problems, "a listed index is not found by name");
            continue;
        }
        walk_index(table, file, index, fetch_size, budget, positions, problems);
    }
    read_records(table, file, positions, problems);
    tbl_flush(table);
}

// ---- Engine -------------------------------------------------------------------------------------

constexpr int kWalkSteps = 4000;
constexpr std::size_t kMostKeys = 32;

struct EngineRun {
    const std::uint8_t* file;
    std::size_t file_size;
    Choice choice;
    std::vector<std::vector<std::uint8_t>> keys;  // keys met on the walks, searched for again
    std::string problems;
    bool changed = false;  // a page was changed on purpose (a link set)
};

// A search key: one met on a walk, a piece of the file, a one-byte key or the empty key.
std::vector<std::uint8_t> pick_key(EngineRun& run) {
    switch (run.choice.below(5)) {
    case 0:
        if (!run.keys.empty()) return run.keys[run.choice.below(static_cast<std::uint32_t>(run.keys.size()))];
        [[fallthrough]];
    case 1: {
        if (run.file_size == 0) return {};
        const std::size_t at = run.choice.below(static_cast<std::uint32_t>(run.file_size));
        const std::size_t n = std::min<std::size_t>(run.choice.below(48), run.file_size - at);
        return std::vector<std::uint8_t>(run.file + at, run.file + at + n);
    }
    case 2:
        return {static_cast<std::uint8_t>(run.choice.next())};
    case 3:
        if (!run.keys.empty()) {
            std::vector<std::uint8_t> key = run.keys[run.choice.below(static_cast<std::uint32_t>(run.keys.size()))];
            if (!key.empty()) key.resize(run.choice.below(static_cast<std::uint32_t>(key.size())));
            return key;
        }
        return {};
    default:
        return {};
    }
}

std::uint32_t pick_page(EngineRun& run, std::uint32_t pages) {
    static constexpr std::uint32_t kOdd[] = {0, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u, 0x00800000u};
    if (run.choice.chance(85)) return run.choice.below(pages + 2);
    if (run.choice.chance(50)) return kOdd[run.choice.below(5)];
    return run.choice.next() | (run.choice.next() << 16);
}

std::int16_t pick_slot(EngineRun& run, const std::uint8_t* page) {
    const std::int16_t count = load_i16(page + 12);
    switch (run.choice.below(8)) {
    case 0: return 0;
    case 1: return -1;
    case 2: return static_cast<std::int16_t>(count - 1);
    case 3: return count;
    case 4: return static_cast<std::int16_t>(count + 1);
    case 5: return static_cast<std::int16_t>(run.choice.below(80));
    case 6: return run.choice.chance(50) ? INT16_MAX : INT16_MIN;
    default: return static_cast<std::int16_t>(run.choice.next());
    }
}

// Reads what a handle's cursor stands on: position, key length and key into buffers of several
// sizes.
void inspect_cursor(EngineRun& run, TreeHandle* handle) {
    std::int32_t position = 0;
    bt_current(handle, &position);
    std::int16_t length = -1;
    if (bt_key_length(handle, &length) != RES_OK) {
        // The key is asked for all the same: its copy must fail as its length did, without
        // reading outside the page.
        static constexpr std::int16_t kSizes[] = {1, 8, 64, 600};
        const std::int16_t size = kSizes[run.choice.below(4)];
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(size));
        bt_key(handle, buffer.data(), size);
        return;
    }
    if (length < 0) {
        note(run.problems, "bt_key_length gave a negative length");
        return;
    }
    std::int16_t size = 0;
    switch (run.choice.below(5)) {
    case 0: size = length; break;
    case 1: size = static_cast<std::int16_t>(length < INT16_MAX ? length + 1 : length); break;
    case 2: size = 0; break;
    case 3: size = 1; break;
    default: size = static_cast<std::int16_t>(length / 2); break;
    }
    std::vector<std::uint8_t> buffer(size < 1 ? 1 : static_cast<std::size_t>(size));
    if (bt_key(handle, buffer.data(), size) == RES_OK && size > length && run.keys.size() < kMostKeys)
        run.keys.emplace_back(buffer.begin(), buffer.begin() + length);
}

void walk_tree(EngineRun& run, TreeHandle* handle, int steps) {
    std::int16_t r = RES_OK;
    std::int32_t position = 0;
    for (int i = 0; i < steps && r == RES_OK; ++i) {
        r = bt_next(handle, &position);
        if (r == RES_OK) inspect_cursor(run, handle);
    }
    if (r == RES_FAIL) {
        // A step that failed may leave the cursor on a slot it could not read: what stands there
        // is asked for, and one more step is tried.
        inspect_cursor(run, handle);
        r = bt_next(handle, &position);
        if (r == RES_OK) inspect_cursor(run, handle);
    }
    if (r == RES_END) {
        if (bt_next(handle, &position) != RES_END) note(run.problems, "bt_next moved on after the end");
        if (bt_current(handle, &position) != RES_END) note(run.problems, "bt_current after the end did not give -3");
    }
}

void search_tree(EngineRun& run, TreeHandle* handle) {
    const std::vector<std::uint8_t> key = pick_key(run);
    std::int32_t position = 0;
    const std::int16_t r = bt_search(handle, key.data(), static_cast<std::int16_t>(key.size()), &position);
    if (r != RES_FOUND && r != RES_GREATER && r != RES_END && r != RES_FAIL) note(run.problems, "bt_search gave " + std::to_string(r));
    if (r == RES_FOUND || r == RES_GREATER) {
        // RES_FOUND says the key at the cursor equals the search key under the handle's order,
        // RES_GREATER that it does not.
        std::int16_t length = -1;
        if (bt_key_length(handle, &length) == RES_OK && length >= 0 && length < INT16_MAX) {
            std::vector<std::uint8_t> found(static_cast<std::size_t>(length) + 1);
            if (bt_key(handle, found.data(), static_cast<std::int16_t>(length + 1)) == RES_OK) {
                const bool equal =
                    handle->compare(key.data(), static_cast<std::int16_t>(key.size()), found.data(), length) == 0;
                if (equal != (r == RES_FOUND)) note(run.problems, "bt_search gave " + std::to_string(r) + " for a key that " + (equal ? "equals" : "differs from") + " the one at the cursor");
            }
        }
        inspect_cursor(run, handle);
        walk_tree(run, handle, static_cast<int>(run.choice.below(4)));
    } else if (r == RES_FAIL) {
        inspect_cursor(run, handle);  // a failed descent leaves the cursor where it was
    }
}

// The page primitives of the update side, on page numbers and slots that may lie anywhere.
void run_primitives(EngineRun& run, TreeHandle* handle) {
    PageFile* page_file = handle->file->page_file;
    if (page_file == nullptr) return;
    const std::uint32_t page_size = page_file->page_size > 0 ? static_cast<std::uint32_t>(page_file->page_size) : 1;
    const std::uint32_t pages = static_cast<std::uint32_t>(run.file_size / page_size);
    for (int round = 0; round < 16; ++round) {
        const std::uint32_t page_no = pick_page(run, pages);
        std::uint32_t word = 0;
        std::int16_t count = 0;
        bt_read_leftmost(handle, page_no, &word);
        bt_read_prev(handle, page_no, &word);
        bt_read_next(handle, page_no, &word);
        bt_read_count(handle, page_no, &count);

        const std::vector<std::uint8_t> key = pick_key(run);
        const KeyRef ref{key.data(), static_cast<std::int16_t>(key.size()), static_cast<std::int32_t>(run.choice.next()),
                         static_cast<std::uint16_t>(run.choice.below(2))};
        std::int16_t slot = 0;
        bt_child_for_key(handle, &ref, page_no, &slot);

        std::uint8_t* page = pool_get(page_file, page_no);
        if (page != nullptr) {
            std::uint8_t* other = pool_get(page_file, pick_page(run, pages));
            std::int16_t result = 0;
            bt_compare_subtree_first(handle, &ref, page, &result);
            bt_page_search_ref(handle, &ref, page, &slot);
            const std::int16_t at = pick_slot(run, page);
            bt_slot_equals(handle, &ref, page, at);
            bt_slots_equal(handle, page, at, page, pick_slot(run, page));
            if (other != nullptr) bt_slots_equal(handle, page, at, other, pick_slot(run, other));
            std::uint16_t key_offset = 0;
            bt_equal_neighbour(handle, &ref, page, at, &key_offset);
            bt_duplicate_at(handle, &ref, page, at);
            if (other != nullptr) pool_release(page_file, other);
            pool_release(page_file, page);
        }
        // Fresh page headers, as the update side makes them, given to the subtree compare: a
        // branch without slots reads no page, a leaf header names no page below it.
        std::uint8_t fresh[16];
        if (run.choice.chance(50)) {
            bt_init_branch(fresh, pick_page(run, pages), run.choice.next(), run.choice.next(), 0);
            if (run.choice.chance(50)) store_i16(fresh + 12, 0);  // a branch with slots to come: its leftmost is followed
        } else {
            bt_init_leaf(fresh, run.choice.next(), run.choice.next(), 0);
        }
        std::int16_t fresh_result = 0;
        bt_compare_subtree_first(handle, &ref, fresh, &fresh_result);

        if (run.choice.chance(8) && bt_set_next(handle, page_no, run.choice.next()) == RES_OK) run.changed = true;
        if (run.choice.chance(8) && bt_set_prev(handle, page_no, run.choice.next()) == RES_OK) run.changed = true;
    }
}

std::int16_t engine_page_size_for(std::uint8_t pick, const std::uint8_t* file, std::size_t file_size) {
    switch ((pick >> 2) & 3) {
    case 1: {
        // The file's own page size, so that a read beyond the page is a read beyond the buffer.
        const std::int16_t own = file_size >= 2 ? load_i16(file) : 0;
        return own >= 26 && own <= 4096 ? own : 512;
    }
    case 2: return 1024;
    case 3: return 128;
    default: return 512;
    }
}

}  // namespace

void set_scratch_dir(const std::string& host_dir) { scratch_dir() = host_dir; }

namespace {

// An empty input may come as a null pointer; the drivers read through a real one.
const std::uint8_t* real_bytes(const std::uint8_t* data) {
    static const std::uint8_t none[1] = {0};
    return data != nullptr ? data : none;
}

// A platform call made to fail during a run: allocation, open, read, write, seek or close.
struct Fault {
    bool active = false;
    PlatCall kind = PlatCall::alloc;
    std::int64_t nth = 1;
    bool persistent = false;
};

// The fault of a *_faults input: byte 0 the kind (bits 0 to 2, taken modulo 6) and whether it
// persists (bit 7), byte 1 which call of that kind fails (1 to 256). The rest is for the driver.
Fault take_fault(const std::uint8_t*& data, std::size_t& size) {
    Fault fault;
    fault.active = true;
    if (size >= 1) {
        static constexpr PlatCall kKinds[] = {PlatCall::alloc, PlatCall::open,  PlatCall::read,
                                              PlatCall::write, PlatCall::seek,  PlatCall::close};
        fault.kind = kKinds[(data[0] & 7) % 6];
        fault.persistent = (data[0] & 0x80) != 0;
    }
    if (size >= 2) fault.nth = 1 + data[1];
    const std::size_t head = std::min<std::size_t>(size, 2);
    data += head;
    size -= head;
    return fault;
}

void arm(const Fault& fault) {
    if (fault.active) plat_fault_set(fault.kind, fault.nth, fault.persistent);
}

std::string table_driver(const std::uint8_t* data, std::size_t size, const Fault& fault);
std::string engine_driver(const std::uint8_t* data, std::size_t size, const Fault& fault);

}  // namespace

std::string run_table_open(const std::uint8_t* data, std::size_t size) { return table_driver(real_bytes(data), size, Fault{}); }

std::string run_table_faults(const std::uint8_t* data, std::size_t size) {
    data = real_bytes(data);
    const Fault fault = take_fault(data, size);
    return table_driver(data, size, fault);
}

std::string run_engine(const std::uint8_t* data, std::size_t size) { return engine_driver(real_bytes(data), size, Fault{}); }

std::string run_engine_faults(const std::uint8_t* data, std::size_t size) {
    data = real_bytes(data);
    const Fault fault = take_fault(data, size);
    return engine_driver(data, size, fault);
}

namespace {

// ---- Table driver -------------------------------------------------------------------------------

std::string table_driver(const std::uint8_t* data, std::size_t size, const Fault& fault) {
    const std::uint8_t flags = size > 0 ? data[0] : 0;
    const std::size_t head = std::min<std::size_t>(size, 3);
    const std::uint8_t* rest = data + head;
    const std::size_t rest_size = size - head;
    const std::size_t data_size = std::min<std::size_t>(size >= 3 ? load_u16(data + 1) : 0, rest_size);
    const std::uint8_t* index_bytes = rest + data_size;
    const std::size_t index_size = rest_size - data_size;
    put_file("T.DB", rest, data_size, (flags & 2) == 0);
    put_file("T.IDX", index_bytes, index_size, (flags & 1) == 0);
    const std::uint32_t extra_position = size >= 4 ? load_u32(data + size - 4) : 0;

    platform_start();
    const PlatCounters start = plat_counters();
    std::string problems;
    arm(fault);

    if ((flags & 4) != 0 && index_size >= 2) {
        // The engine sized to the index file's pages, so that the sanitizers see a read beyond a
        // page; a page size the engine refuses leaves the default start to tbl_open.
        const std::int16_t own = load_i16(index_bytes);
        if (own >= 26 && own <= 4096) tbl_start(5, own);
    }
    char name[] = "t";
    Table* table = tbl_open(name);
    if (table != nullptr) {
        walk_table(table, DataCopy{rest, data_size, !fault.active}, flags, extra_position, problems);
        // Bit 3 leaves the table for the shutdown to close.
        if ((flags & 8) == 0) tbl_close(table);
    }
    tbl_shutdown();
    plat_fault_clear();
    // Reading a table changes neither of its files: page 0 of the index file is written back as
    // it was read.
    if (!fault.active) {
        if (!file_holds("T.DB", rest, data_size, (flags & 2) == 0)) note(problems, "the data file was changed");
        if (!file_holds("T.IDX", index_bytes, index_size, (flags & 1) == 0)) note(problems, "the index file was changed");
    }
    const std::string left = leftovers(start);
    if (!left.empty()) note(problems, left);
    return problems;
}

// ---- Engine driver ------------------------------------------------------------------------------

std::string engine_driver(const std::uint8_t* data, std::size_t size, const Fault& fault) {
    const std::uint8_t pick = size > 0 ? data[0] : 0;
    const std::uint32_t seed = size >= 5 ? load_u32(data + 1) : 0;
    const std::size_t head = std::min<std::size_t>(size, 5);
    EngineRun run{data + head, size - head, Choice(seed), {}, {}, false};
    put_file("I.IDX", run.file, run.file_size, true);

    platform_start();
    const PlatCounters start = plat_counters();
    arm(fault);
    const std::int16_t buffers = static_cast<std::int16_t>(4 + (pick & 3));
    if (bt_init(buffers, engine_page_size_for(pick, run.file, run.file_size)) != RES_OK) {
        plat_fault_clear();
        if (!fault.active) note(run.problems, "the engine did not start");
        const std::string left = leftovers(start);
        if (!left.empty()) note(run.problems, left);
        return run.problems;
    }
    const char* path = "C:\\I.IDX";
    TreeHandle* by_default = bt_open(path, bt_default_compare);
    TreeHandle* by_table = bt_open(path, tbl_key_compare);
    TreeHandle* by_null = bt_open(path, nullptr);
    TreeHandle* handles[] = {by_default, by_table};

    for (TreeHandle* handle : handles) {
        if (handle != nullptr) walk_tree(run, handle, kWalkSteps);
    }
    for (int i = 0; i < 12; ++i) {
        for (TreeHandle* handle : handles) {
            if (handle != nullptr) search_tree(run, handle);
        }
    }
    // The pool grown and shrunk under handles that stand on pages.
    if (run.choice.chance(30)) bt_add_buffers(static_cast<std::int16_t>(1 + run.choice.below(3)));
    if (run.choice.chance(30)) bt_remove_buffers(static_cast<std::int16_t>(1 + run.choice.below(3)));
    for (TreeHandle* handle : handles) {
        if (handle != nullptr) run_primitives(run, handle);
    }
    for (TreeHandle* handle : handles) {
        if (handle != nullptr) walk_tree(run, handle, 4);
    }
    if (by_null != nullptr) {
        walk_tree(run, by_null, 8);
        bt_close(by_null);
    }
    if (by_default != nullptr) bt_flush(by_default);
    if (by_table != nullptr) bt_close(by_table);
    // Sometimes the last handle is left for the shutdown to close.
    if (by_default != nullptr && run.choice.chance(50)) bt_close(by_default);
    bt_shutdown();
    plat_fault_clear();
    if (!fault.active && !run.changed && !file_holds("I.IDX", run.file, run.file_size, true))
        note(run.problems, "the index file was changed, though no page was");
    const std::string left = leftovers(start);
    if (!left.empty()) note(run.problems, left);
    return run.problems;
}

// ---- Values driver ------------------------------------------------------------------------------

// The decoding of a field string, done plainly: the bytes it stands for, and whether it ends
// with an escape byte right before its terminator.
std::vector<std::uint8_t> reference_decode(const std::uint8_t* s, bool* dangling) {
    std::vector<std::uint8_t> out;
    *dangling = false;
    while (*s != 0) {
        if (*s != 0x80) {
            out.push_back(*s++);
            continue;
        }
        if (s[1] == 0) {
            *dangling = true;
            break;
        }
        if (s[1] == 0x80) out.push_back(0x80);
        else out.insert(out.end(), s[1], 0);
        s += 2;
    }
    return out;
}

std::vector<std::uint8_t> reference_encode(const std::uint8_t* src, std::size_t len) {
    std::vector<std::uint8_t> out;
    std::size_t zeros = 0;
    auto flush = [&] {
        while (zeros > 0) {
            const std::size_t n = std::min<std::size_t>(zeros, 127);
            out.push_back(0x80);
            out.push_back(static_cast<std::uint8_t>(n));
            zeros -= n;
        }
    };
    for (std::size_t i = 0; i < len; ++i) {
        if (src[i] == 0) {
            ++zeros;
            continue;
        }
        flush();
        if (src[i] == 0x80) out.push_back(0x80);
        out.push_back(src[i]);
    }
    flush();
    out.push_back(0);
    return out;
}

// A getter's value against the decoded bytes: all of them for a field of the value's size, the
// decoded ones for a shorter field.
template <typename T>
void check_getter(const char* what, T value, const std::vector<std::uint8_t>& decoded, bool dangling,
                  std::string& problems) {
    if (dangling || decoded.empty() || decoded.size() > sizeof(T)) return;
    std::uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    if (std::memcmp(bytes, decoded.data(), decoded.size()) != 0) note(problems, std::string(what) + " gave other bytes than the field holds");
}

template <typename T, typename Put, typename Get>
void typed_round_trip(const char* what, const std::uint8_t* data, std::size_t size, Put put, Get get,
                      std::size_t room, std::string& problems) {
    std::uint8_t bytes[sizeof(T)] = {};
    if (size > 0) std::memcpy(bytes, data, std::min(size, sizeof(T)));
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    std::vector<char> buffer(room);
    if (put(value, buffer.data()) != buffer.data()) note(problems, std::string(what) + ": the setter did not give its buffer");
    const std::vector<std::uint8_t> expected = reference_encode(bytes, sizeof(T));
    if (std::memcmp(buffer.data(), expected.data(), expected.size()) != 0)
        note(problems, std::string(what) + ": the setter wrote another encoding");
    const T back = get(buffer.data());
    if (std::memcmp(&back, bytes, sizeof(T)) != 0) note(problems, std::string(what) + ": the value did not come back");
}

}  // namespace

std::string run_values(const std::uint8_t* data, std::size_t size) {
    data = real_bytes(data);
    std::string problems;
    platform_start();
    const PlatCounters start = plat_counters();

    // The bytes as a field string, up to their first NUL, in a block that ends at its terminator.
    const std::size_t n = strnlen(reinterpret_cast<const char*>(data), size);
    std::vector<char> field(n + 1);
    if (n > 0) std::memcpy(field.data(), data, n);
    field[n] = '\0';
    bool dangling = false;
    const std::vector<std::uint8_t> decoded = reference_decode(reinterpret_cast<const std::uint8_t*>(field.data()), &dangling);

    // Room for the most a string of n bytes can decode to: 255 zero bytes for every two of them.
    const std::size_t room = std::max<std::size_t>(255 * ((n + 1) / 2), 1);
    constexpr std::uint8_t kFill = 0xA5;
    std::vector<std::uint8_t> out(room, kFill);
    val_decode(field.data(), out.data());
    if (!dangling) {
        if (!decoded.empty() && std::memcmp(out.data(), decoded.data(), decoded.size()) != 0)
            note(problems, "val_decode wrote other bytes");
        for (std::size_t i = decoded.size(); i < room; ++i) {
            if (out[i] != kFill) {
                note(problems, "val_decode wrote beyond the decoded bytes");
                break;
            }
        }
    }
    check_getter("val_get_char", val_get_char(field.data()), decoded, dangling, problems);
    check_getter("val_get_short", val_get_short(field.data()), decoded, dangling, problems);
    check_getter("val_get_long", val_get_long(field.data()), decoded, dangling, problems);
    check_getter("val_get_float", val_get_float(field.data()), decoded, dangling, problems);
    check_getter("val_get_double", val_get_double(field.data()), decoded, dangling, problems);

    // The raw bytes encoded and decoded back.
    const std::size_t len = std::min<std::size_t>(size, INT16_MAX);
    std::vector<char> encoded(2 * len + 1);
    if (val_encode(data, static_cast<std::int16_t>(len), encoded.data()) != encoded.data())
        note(problems, "val_encode did not give its buffer");
    const std::vector<std::uint8_t> expected = reference_encode(data, len);
    if (std::memcmp(encoded.data(), expected.data(), expected.size()) != 0) note(problems, "val_encode wrote another encoding");
    std::vector<std::uint8_t> back(std::max<std::size_t>(len, 1));
    val_decode(encoded.data(), back.data());
    if (len > 0 && std::memcmp(back.data(), data, len) != 0) note(problems, "encoded bytes did not decode back");

    typed_round_trip<char>("char", data, size, val_put_char, val_get_char, 3, problems);
    typed_round_trip<std::int16_t>("short", data, size, val_put_short, val_get_short, 5, problems);
    typed_round_trip<std::int32_t>("long", data, size, val_put_long, val_get_long, 9, problems);
    typed_round_trip<float>("float", data, size, val_put_float, val_get_float, 9, problems);
    typed_round_trip<double>("double", data, size, val_put_double, val_get_double, 17, problems);

    const std::string left = leftovers(start);
    if (!left.empty()) note(problems, left);
    return problems;
}

// ---- Paths driver -------------------------------------------------------------------------------

namespace {

constexpr std::size_t kMostName = 200;
constexpr std::size_t kMostDir = 100;
constexpr std::int16_t kOddSizes[] = {-1, INT16_MIN, INT16_MAX, 300, 1000, 79, 80, 4};
constexpr char kPathFill = '\x5A';

// Checks a step's result: -1, or the length of the NUL-terminated string it wrote, below its
// capacity.
void check_step(const char* what, std::int16_t r, const std::vector<char>& out, std::int16_t capacity,
                std::string& problems) {
    if (r == -1) return;
    if (r < 0 || r >= capacity) {
        note(problems, std::string(what) + " gave a length that does not fit its capacity");
        return;
    }
    if (std::memchr(out.data(), 0, out.size()) == nullptr || std::strlen(out.data()) != static_cast<std::size_t>(r))
        note(problems, std::string(what) + " gave another length than it wrote");
}

}  // namespace

std::string run_paths(const std::uint8_t* data, std::size_t size) {
    data = real_bytes(data);
    std::string problems;
    const std::uint8_t size_pick = size > 0 ? data[0] : 0;
    const std::uint8_t mode = size > 1 ? data[1] : 0;
    std::size_t at = std::min<std::size_t>(size, 2);

    platform_start();
    const PlatCounters start = plat_counters();
    // Bits 0 and 1: the current drive, and whether A: exists.
    switch (mode & 3) {
    case 1:
        plat_map_drive('A', scratch_dir().c_str());
        plat_test_set_current_drive(0);
        break;
    case 2:
        plat_test_set_current_drive(23);  // X:, not mapped
        break;
    case 3:
        plat_map_drive('A', scratch_dir().c_str());
        break;
    default:
        break;
    }
    // Bit 2: a current directory follows, for drives C: and A:.
    if ((mode & 4) != 0) {
        const std::size_t dir_length = strnlen(reinterpret_cast<const char*>(data + at), std::min(size - at, kMostDir));
        const std::string dir(reinterpret_cast<const char*>(data + at), dir_length);
        plat_test_set_current_dir(3, dir.c_str());
        plat_test_set_current_dir(1, dir.c_str());
        at = std::min(size, at + dir_length + 1);
    }
    const std::size_t name_length = strnlen(reinterpret_cast<const char*>(data + at), std::min(size - at, kMostName));
    std::vector<char> name(name_length + 1);
    if (name_length > 0) std::memcpy(name.data(), data + at, name_length);
    name[name_length] = '\0';

    const std::int16_t capacity = size_pick < 200 ? size_pick : kOddSizes[size_pick % 8];
    const int operation = (mode >> 3) & 7;
    if (operation <= 2) {
        // path_data_file and path_index_file may give up to 4 bytes more than the capacity, and
        // never more than a 78-character path; below 3 nothing at all may be written.
        std::size_t room = capacity < 1 ? 1 : static_cast<std::size_t>(capacity);
        if (operation != 0 && capacity >= 3) room = std::min<std::size_t>(static_cast<std::size_t>(capacity) + 4, 79);
        std::vector<char> buffer(room, kPathFill);
        char* r = operation == 0   ? path_canonical(name.data(), buffer.data(), capacity)
                  : operation == 1 ? path_data_file(name.data(), buffer.data(), capacity)
                                   : path_index_file(name.data(), buffer.data(), capacity);
        if (std::memchr(name.data(), '/', name_length) != nullptr) note(problems, "a '/' is left in the name");
        if (capacity < 3 && std::any_of(buffer.begin(), buffer.end(), [](char c) { return c != kPathFill; }))
            note(problems, "a buffer below 3 bytes was written");
        if (r != nullptr) {
            if (r != buffer.data()) note(problems, "the result is not the buffer");
            const char* end = static_cast<const char*>(std::memchr(buffer.data(), 0, room));
            const std::size_t length = end == nullptr ? room : static_cast<std::size_t>(end - buffer.data());
            if (end == nullptr) note(problems, "the path is not terminated inside its buffer");
            else if (length > 78) note(problems, "the path is longer than 78 characters");
            else if (operation == 0 && length + 1 > static_cast<std::size_t>(capacity))
                note(problems, "the path does not fit the capacity");
            else if (length < 3 || buffer[1] != ':' || buffer[2] != '\\')
                note(problems, "the path does not begin with a drive and a backslash");
            else if (operation == 1 && (length < 3 || std::strcmp(buffer.data() + length - 3, ".DB") != 0))
                note(problems, "the data-file path does not end in .DB");
            else if (operation == 2 && (length < 4 || std::strcmp(buffer.data() + length - 4, ".IDX") != 0))
                note(problems, "the index-file path does not end in .IDX");
        }
    } else {
        std::vector<char> out(capacity < 1 ? 1 : static_cast<std::size_t>(capacity), kPathFill);
        switch (operation) {
        case 3:
            check_step("path_drive_part", path_drive_part(name.data(), out.data(), capacity), out, capacity, problems);
            break;
        case 4:
            check_step("path_full_drive", path_full_drive(name.data(), out.data(), capacity), out, capacity, problems);
            break;
        case 5:
            check_step("path_dir_part", path_dir_part(name.data(), out.data(), capacity), out, capacity, problems);
            break;
        case 6: {
            char drive[3] = {name_length > 0 ? name[0] : 'C', ':', '\0'};
            check_step("path_full_dir", path_full_dir(drive, name.data(), out.data(), capacity), out, capacity, problems);
            break;
        }
        default:
            check_step("path_base_part", path_base_part(name.data(), out.data(), capacity), out, capacity, problems);
            std::fill(out.begin(), out.end(), kPathFill);
            check_step("path_ext_part", path_ext_part(name.data(), out.data(), capacity), out, capacity, problems);
            break;
        }
    }
    const std::string left = leftovers(start);
    if (!left.empty()) note(problems, left);
    return problems;
}

Driver driver_for(const std::string& target) {
    if (target == "table_open") return run_table_open;
    if (target == "table_faults") return run_table_faults;
    if (target == "engine") return run_engine;
    if (target == "engine_faults") return run_engine_faults;
    if (target == "values") return run_values;
    if (target == "paths") return run_paths;
    return nullptr;
}

}  // namespace fuzz_drivers
