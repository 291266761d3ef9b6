// The table driver (fuzz/drivers.h): a data file and an index file made of the input, opened as
// table "t" and walked in every index, its records read at their positions and at odd ones, with
// fetch buffers of exactly the size the layer is told; then closed and the layer shut down, and
// nothing may be left open or allocated, and neither file changed.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "dos/values.h"
#include "fuzz/driver_support.h"
#include "fuzz/drivers.h"
#include "index/btree.h"
#include "platform/platform.h"
#include "table/table.h"

namespace fuzz_drivers {
namespace {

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
// Through a tree index (`keyed`) the layer may also refuse what the key names when it is no
// record of this table or not the one the key names: a refusal of that kind is a read error
// that says why (tbl_fetch_problem).
void check_fetch(const DataCopy& file, std::uint32_t position, std::int16_t size, std::int16_t r, const char* buffer,
                 char* const* fields, std::int16_t field_count, bool keyed, std::uint32_t first_pos,
                 std::string& problems) {
    std::int16_t n = 0;
    const bool readable = size >= 1 && file.word_at(position, &n) && n >= 0;
    const std::int32_t m = readable ? (n >= size ? size - 1 : n) : 0;
    // A body must end in its own NUL, also where the fetch cuts it.
    const bool ended = readable && (n == 0 || (file.inside(static_cast<std::uint64_t>(position) + 2,
                                                           static_cast<std::uint64_t>(n)) &&
                                               file.bytes[position + 2 + static_cast<std::uint32_t>(n) - 1] == 0));
    // A length word of 0, or a position inside the header, names no record through a tree index.
    if (!ended || (keyed && (n == 0 || position < first_pos)) ||
        !file.inside(static_cast<std::uint64_t>(position) + 2, static_cast<std::uint64_t>(m))) {
        if (r == RES_OK)
            note(problems, "tbl_fetch gave a record that the file does not hold at " + std::to_string(position));
        return;
    }
    if (r != RES_OK) {
        if (keyed && tbl_error == TBL_ERR_DATA_IO && *tbl_fetch_problem() != '\0') return;
        note(problems, "tbl_fetch failed on the record at " + std::to_string(position) + ": " +
                           std::to_string(tbl_error) + " " + tbl_fetch_problem());
        return;
    }
    if ((m > 0 && std::memcmp(buffer, file.bytes + position + 2, static_cast<std::size_t>(m)) != 0) ||
        buffer[m] != '\0') {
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
                           file.inside(static_cast<std::uint64_t>(position) + 2, static_cast<std::uint64_t>(n)) &&
                           file.bytes[position + 2 + static_cast<std::uint32_t>(n) - 1] == 0;  // ends in its NUL
        if (record == nullptr) {
            if (there) note(problems, "tbl_read_at failed on the record at " + std::to_string(position));
            continue;
        }
        if (!there)
            note(problems, "tbl_read_at gave a record that the file does not hold at " + std::to_string(position));
        if (record != &record_buffer) note(problems, "tbl_read_at gave another buffer than record_buffer");
        if (record->fields == nullptr || record->data == nullptr) {
            note(problems, "tbl_read_at gave a record without fields or data");
        } else if (there) {
            if (record->length != n ||
                std::memcmp(record->data, file.bytes + position + 2, static_cast<std::size_t>(n)) != 0)
                note(problems,
                     "tbl_read_at gave other bytes than the record at " + std::to_string(position) + " holds");
            // A body that ends in its own NUL splits the one way; one that does not is the
            // layer's to bound.
            if (record->fields[count] != nullptr) note(problems, "tbl_read_at left the last field entry set");
            if (record->data[n - 1] == '\0') {
                const std::vector<const char*> expected = expected_split(record->data, n, count);
                for (std::int16_t f = 0; f <= count; ++f) {
                    if (record->fields[f] != expected[static_cast<std::size_t>(f)]) {
                        note(problems,
                             "tbl_read_at split the record at " + std::to_string(position) + " into other fields");
                        break;
                    }
                }
            }
            for (std::int16_t f = 0; f < count && record->fields[f] != nullptr; ++f) {
                if (record->fields[f] < record->data || record->fields[f] > record->data + record->length)
                    note(problems, "tbl_read_at gave a field outside its record");
                else (void)std::strlen(record->fields[f]);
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
            note(problems, "the walk in stored order gave " + std::to_string(got) + " at " +
                               std::to_string(index->pos) + " where the file gives " + std::to_string(expected) +
                               " at " + std::to_string(model.pos));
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
            // A key of a tree index that names a position inside the header names no record.
            const bool readable = file.word_at(position, &n) && (index->tag == 0 || position >= table->first_pos);
            if ((lr == RES_OK) != readable || (readable && length != n))
                note(problems, "tbl_record_length gave " + std::to_string(lr) + " and " + std::to_string(length) +
                                   " for the record at " + std::to_string(position));
        }
        std::fill(fields.begin(), fields.end(), reinterpret_cast<char*>(&budget));
        const std::int16_t fr = tbl_fetch(table, index, fields.data(), buffer.data(), fetch_size);
        if (known)
            check_fetch(file, position, fetch_size, fr, buffer.data(), fields.data(), field_count, index->tag != 0,
                        table->first_pos, problems);
        if (fr == RES_OK) {
            if (fields[static_cast<std::size_t>(field_count)] != nullptr)
                note(problems, "tbl_fetch left the last field entry set");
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

std::string table_driver(const std::uint8_t* data, std::size_t size, const Fault& fault) {
    const TableInput in = split_table_input(data, size);
    put_table_files(in);
    const std::uint8_t flags = in.flags;
    const std::uint32_t extra_position = size >= 4 ? load_u32(data + size - 4) : 0;

    platform_start();
    const PlatCounters start = plat_counters();
    std::string problems;
    arm(fault);

    if ((flags & 4) != 0 && in.index_size >= 2) {
        // The engine sized to the index file's pages, so that the sanitizers see a read beyond a
        // page; a page size the engine refuses leaves the default start to tbl_open.
        const std::int16_t own = load_i16(in.index);
        if (own >= 26 && own <= 4096) tbl_start(5, own);
    }
    char name[] = "t";
    Table* table = tbl_open(name);
    if (table != nullptr) {
        walk_table(table, DataCopy{in.data, in.data_size, !fault.active}, flags, extra_position, problems);
        // Bit 3 leaves the table for the shutdown to close.
        if ((flags & 8) == 0) tbl_close(table);
    }
    tbl_shutdown();
    plat_fault_clear();
    // Reading a table changes neither of its files: page 0 of the index file is written back as
    // it was read.
    if (!fault.active) {
        if (!file_holds("T.DB", in.data, in.data_size, (flags & 2) == 0)) note(problems, "the data file was changed");
        if (!file_holds("T.IDX", in.index, in.index_size, (flags & 1) == 0))
            note(problems, "the index file was changed");
    }
    const std::string left = leftovers(start);
    if (!left.empty()) note(problems, left);
    return problems;
}

}  // namespace

std::string run_table_open(const std::uint8_t* data, std::size_t size) {
    return run_without_fault(table_driver, data, size);
}

std::string run_table_faults(const std::uint8_t* data, std::size_t size) {
    return run_with_fault(table_driver, data, size);
}

}  // namespace fuzz_drivers
