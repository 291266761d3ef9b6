// Cursors over a table's records and record fetch. An index with tag 0 walks the data file in
// stored order, skipping deleted records; any other index walks the keys of its tag through its
// tree handle and reads the record at the position stored with each key.
//
// Data file records, little-endian, from the table's first_pos on: a signed 16-bit length word n,
// then |n| bytes of body (the field strings, each ending in a NUL). n > 0 is a live record, n < 0
// a deleted one whose body still follows, n = 0 a record with no body. A record's position is the
// offset of its length word; the next record begins at position + 2 + |n|.
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/bytes.h"
#include "common/list.h"
#include "common/result.h"
#include "platform/platform.h"
#include "table/format.h"
#include "table/internal.h"
#include "table/table_steps.h"

RecordBuffer record_buffer = {nullptr, 0, nullptr};

namespace {

// Tests the handles of a cursor call: RES_OK when both are good, else RES_FAIL with
// TBL_ERR_NOT_OPEN or TBL_ERR_NOT_INDEX.
std::int16_t check_handles(Table* table, IndexDesc* index) {
    if (!table_detail::is_open(table)) {
        tbl_error = TBL_ERR_NOT_OPEN;
        return RES_FAIL;
    }
    if (index == nullptr || list_contains(&table->indexes, index) != 1) {
        tbl_error = TBL_ERR_NOT_INDEX;
        return RES_FAIL;
    }
    return RES_OK;
}

// The position of the record behind the one at `pos` with length word `n`; false when it would
// lie beyond the 32-bit range of file offsets.
bool skip_record(std::uint32_t pos, std::int16_t n, std::uint32_t* next) {
    const std::uint32_t step = table_format::record_bytes(n);
    if (pos > UINT32_MAX - step) return false;
    *next = pos + step;
    return true;
}

// The data-file position of the cursor's current record: RES_OK and the position, or the result
// to give (the state taken over from the engine, or RES_FAIL with TBL_ERR_ENGINE).
std::int16_t current_position(IndexDesc* index, std::uint32_t* position) {
    if (index->tag == 0) {
        *position = index->pos;
        return RES_OK;
    }
    std::int32_t value = 0;
    if (table_detail::kept_position(index->tree, &value)) {  // the step onto the entry read it
        *position = static_cast<std::uint32_t>(value);
        return RES_OK;
    }
    const std::int16_t r = bt_current(index->tree, &value);
    if (r == RES_OK) {
        *position = static_cast<std::uint32_t>(value);
        return RES_OK;
    }
    if (r == RES_NOT_POSITIONED || r == RES_END) {
        index->state = r;
    } else if (r == RES_FAIL) {
        tbl_error = TBL_ERR_ENGINE;
    }
    return r;
}

// A position that a key of a tree index names must lie at or behind the first record: one inside
// the header is no record (a key of another data file). RES_OK, or RES_FAIL with TBL_ERR_DATA_IO.
std::int16_t check_keyed_position(const Table* table, const IndexDesc* index, std::uint32_t position) {
    if (index->tag == 0 || position >= table->first_pos) return RES_OK;
    tbl_error = TBL_ERR_DATA_IO;
    return RES_FAIL;
}

// True when the `length` bytes at `data`, split into `fields` (`count` of them), go on behind the
// NUL of field count - 1 with zero bytes only: more fields than the table has, all of them empty,
// which is what a stretch of zeros over a record's tail leaves (a crash). A body that goes on with
// text holds one more string than the table has fields and is read by its first `count`.
bool zeroed_tail(const char* data, std::int16_t length, char* const* fields, std::int16_t count) {
    if (count <= 0 || fields[count - 1] == nullptr) return false;
    const char* last = fields[count - 1];
    const char* end = data + length;
    const void* nul = std::memchr(last, 0, static_cast<std::size_t>(end - last));
    if (nul == nullptr) return false;
    const char* p = static_cast<const char*>(nul) + 1;
    if (p >= end) return false;
    for (; p < end; ++p) {
        if (*p != '\0') return false;
    }
    return true;
}

// Sets the walk's state from the key the tree cursor stands on: RES_OK when it carries the
// index's tag, RES_END when not (the walk is past its last record), RES_FAIL with the state
// unchanged when the key cannot be read.
std::int16_t enter_tagged(IndexDesc* index) {
    const std::int16_t match = tbl_tag_match(index->tree, index->tag);
    if (match == BT_MATCH_EQUAL) {
        index->state = RES_OK;
        return RES_OK;
    }
    if (match == BT_MATCH_DIFFERENT) {
        index->state = RES_END;
        return RES_END;
    }
    return RES_FAIL;
}

// How many records ahead of the cursor a walk asks the platform to bring in.
constexpr std::int16_t kFetchAhead = 6;

// Hints the platform that the records at `positions` are read next: every byte from the length
// word to the end of the room the last fetch gave (the first line alone before any fetch).
void fetch_ahead(const Table* table, const IndexDesc* index, const std::int32_t* positions, std::int16_t count) {
    const std::uint16_t span = index->fetch_span > 0 ? static_cast<std::uint16_t>(index->fetch_span) : 64;
    for (std::int16_t i = 0; i < count; ++i) {
        if (positions[i] >= 0) plat_prefetch(table->fd, static_cast<std::uint32_t>(positions[i]), span);
    }
}

// The bytes one bounded read brings for a fetch: the length word and up to this much body.
constexpr std::int16_t kBoundedBody = 510;

// Through a tree index a length word of 0 is no record (a stretch of zeros), refused as a
// deleted record still named by a key is: nothing is read or written.
bool refused_length(const IndexDesc* index, std::int16_t word) { return word < 0 || (word == 0 && index->tag != 0); }

// What a fetch does once it holds the length word `stored` (0 or more, not refused) of the
// record at `position` and the first `have` bytes of its body at `body` (null: none read yet):
// the body cut to size - 1 bytes read into `buffer` (or copied from `body`), a NUL behind it,
// the split into `fields`, and the checks that the record is sound (its body ends in a NUL) and,
// through a tree index, the one the key at the tree cursor names. RES_OK, or RES_FAIL with
// TBL_ERR_DATA_IO (or the key check's TBL_ERR_ENGINE, TBL_ERR_NO_MEMORY).
std::int16_t finish_fetch(Table* table, IndexDesc* index, std::uint32_t position, const std::uint8_t* key,
                          std::int16_t key_length, std::int16_t stored, const std::uint8_t* body, std::int32_t have,
                          char** fields, char* buffer, std::int16_t size) {
    std::int16_t n = stored;
    if (n >= size) n = static_cast<std::int16_t>(size - 1);  // cut, leaving room for one NUL
    if (body != nullptr) {
        if (position > UINT32_MAX - 2u || have < n) {  // a body shorter than its length word
            tbl_error = TBL_ERR_DATA_IO;
            return RES_FAIL;
        }
        std::memcpy(buffer, body, static_cast<std::size_t>(n));
    } else if (tbl_read_body(table->fd, position, n, buffer) == RES_FAIL) {
        return RES_FAIL;
    }
    if (stored > 0) {
        // The body's last byte must be in the file and be the NUL that ends the last field. Of a
        // cut body it is read on its own unless it came with the bytes read already.
        // (tbl_read_body reads body offset stored - 1, the byte at position + 2 + stored - 1.)
        char last = 0;
        if (stored == n) {
            last = buffer[n - 1];
        } else if (body != nullptr && stored <= have) {
            last = static_cast<char>(body[stored - 1]);
        } else {
            const std::uint64_t last_at = std::uint64_t{position} + static_cast<std::uint64_t>(stored) - 1u;
            if (last_at > UINT32_MAX ||
                tbl_read_body(table->fd, static_cast<std::uint32_t>(last_at), 1, &last) == RES_FAIL) {
                tbl_error = TBL_ERR_DATA_IO;
                return RES_FAIL;
            }
        }
        if (last != '\0') {
            table_detail::say_unended_body(table, position);
            tbl_error = TBL_ERR_DATA_IO;
            return RES_FAIL;
        }
    }
    buffer[n] = '\0';
    tbl_split_fields(buffer, n, fields, table->field_count);
    if (index->tag == 0) return RES_OK;
    // A zeroed tail ends in two NULs at least; a body whose byte before its last is not one has none.
    const bool may_be_zeroed = !(stored >= 2 && stored - 2 < n && buffer[stored - 2] != '\0');
    if (may_be_zeroed && zeroed_tail(buffer, n, fields, table->field_count)) {
        table_detail::say_zeroed_tail(table, position);
        tbl_error = TBL_ERR_DATA_IO;
        return RES_FAIL;
    }
    if (index->key_check == TBL_KEY_CHECK_ON && stored <= n + 1) {
        const std::uint8_t* against = key;
        std::int16_t against_length = key_length;
        if (against == nullptr && table_detail::key_kept(index->tree)) {
            against = table_detail::kept_key.bytes;
            against_length = table_detail::kept_key.length;
        }
        if (against != nullptr && table_detail::key_fits(index, fields, against, against_length)) return RES_OK;
    }
    return table_detail::check_record_key(table, index, position, key, key_length, fields, buffer, n, stored);
    return RES_OK;
}

// The length word and up to `body_room` body bytes of the record at `position` in one read, into
// `bytes` (2 + body_room of them): the count read, or RES_FAIL with TBL_ERR_DATA_IO when not even
// the length word came (*length 0 then).
std::int32_t read_bounded(const Table* table, std::uint32_t position, std::uint8_t* bytes, std::int16_t body_room,
                          std::int16_t* length) {
    const auto want = static_cast<std::uint16_t>(2 + body_room);
    const std::int32_t got = plat_read_at(table->fd, position, bytes, want);
    if (got < 2) {
        *length = 0;
        tbl_error = TBL_ERR_DATA_IO;
        return RES_FAIL;
    }
    *length = table_format::length_word(bytes);
    return got;
}

}  // namespace

// ---- Walks --------------------------------------------------------------------------------------

std::int16_t tbl_first(Table* table, IndexDesc* index) {
    tbl_error = TBL_ERR_NONE;
    if (check_handles(table, index) != RES_OK) return RES_FAIL;
    if (index->tag == 0) return tbl_physical_first(table, index);

    const auto key = static_cast<std::uint8_t>(index->tag & 0xFF);
    std::int32_t position = 0;
    table_detail::forget_key(index->tree);
    const std::int16_t r = bt_search(index->tree, &key, 1, &position);
    if (r == RES_FOUND || r == RES_GREATER) {
        return enter_tagged(index);
    }
    if (r == RES_END) {
        index->state = RES_END;
        return RES_END;
    }
    tbl_error = TBL_ERR_ENGINE;
    return r;
}

std::int16_t tbl_tag_match(TreeHandle* tree, std::int16_t tag) {
    std::uint8_t first = 0;
    const std::int16_t r = bt_key(tree, &first, 1);
    if (r != RES_OK) {
        tbl_error = r == RES_FAIL ? TBL_ERR_ENGINE : TBL_ERR_NO_RECORD;
        return RES_FAIL;
    }
    return static_cast<std::int16_t>(static_cast<std::int8_t>(first)) == tag ? BT_MATCH_EQUAL : BT_MATCH_DIFFERENT;
}

std::int16_t tbl_next(Table* table, IndexDesc* index) {
    tbl_error = TBL_ERR_NONE;
    if (check_handles(table, index) != RES_OK) return RES_FAIL;
    if (index->state == RES_NOT_POSITIONED) return tbl_first(table, index);
    if (index->state == RES_END) return RES_END;
    if (index->tag == 0) return tbl_physical_next(table, index);

    // The step, the tag byte and the positions of the records ahead in the leaf, from one pin.
    std::int32_t position = 0;
    std::uint8_t lead = 0;
    std::int32_t ahead[kFetchAhead];
    std::int16_t ahead_count = 0;
    const std::int16_t r = table_detail::step_with_key(index->tree, &position, &lead, ahead, kFetchAhead, &ahead_count);
    if (r == RES_OK) {
        if (static_cast<std::int16_t>(static_cast<std::int8_t>(lead)) != index->tag) {
            index->state = RES_END;
            return RES_END;
        }
        index->state = RES_OK;
        fetch_ahead(table, index, ahead, ahead_count);
        return RES_OK;
    }
    if (r == RES_FAIL) {
        tbl_error = TBL_ERR_ENGINE;
        return RES_FAIL;
    }
    if (r == RES_NOT_POSITIONED || r == RES_END) {
        index->state = r;
        return r;
    }
    if (r == RES_FAIL) tbl_error = TBL_ERR_ENGINE;
    return r;
}

std::int16_t tbl_physical_first(Table* table, IndexDesc* index) {
    index->pos = table->first_pos;
    for (;;) {
        std::int16_t n = 0;
        if (tbl_read_length(table->fd, index->pos, &n) != RES_OK || n == 0) break;
        if (n > 0) {
            index->state = RES_OK;
            return RES_OK;
        }
        if (!skip_record(index->pos, n, &index->pos)) {
            tbl_error = TBL_ERR_DATA_IO;
            break;
        }
    }
    index->state = RES_END;
    index->pos = 0;
    return RES_END;
}

std::int16_t tbl_physical_next(Table* table, IndexDesc* index) {
    if (index->state == RES_NOT_POSITIONED) return tbl_first(table, index);
    if (index->state == RES_END) return RES_END;

    std::int16_t n = 0;
    if (tbl_read_length(table->fd, index->pos, &n) != RES_OK) {
        tbl_error = TBL_ERR_DATA_IO;
        return RES_FAIL;
    }
    // A length word of 0 counts as a record here; only a failed read ends the walk.
    for (;;) {
        if (!skip_record(index->pos, n, &index->pos) || tbl_read_length(table->fd, index->pos, &n) != RES_OK) {
            tbl_error = TBL_ERR_DATA_IO;
            index->state = RES_END;
            return RES_END;
        }
        if (n >= 0) {
            index->state = RES_OK;
            return RES_OK;
        }
    }
}

// ---- The current record -------------------------------------------------------------------------

namespace {

// Where the record of the cursor's entry starts, as the length and the fetch find it: both handles
// valid, the index's state sound, the entry's position read, and refused where no key may name it.
// Leaves the index's state sound once the position is read.
std::int16_t current_record_position(Table* table, IndexDesc* index, std::uint32_t* position) {
    if (check_handles(table, index) != RES_OK) return RES_FAIL;
    if (index->state != RES_OK) return index->state;
    const std::int16_t r = current_position(index, position);
    if (r != RES_OK) return r;
    index->state = RES_OK;
    if (check_keyed_position(table, index, *position) != RES_OK) return RES_FAIL;
    return RES_OK;
}

}  // namespace

std::int16_t tbl_record_length(Table* table, IndexDesc* index, std::int16_t* length) {
    tbl_error = TBL_ERR_NONE;
    if (length != nullptr) *length = 0;
    std::uint32_t position = 0;
    const std::int16_t r = current_record_position(table, index, &position);
    if (r != RES_OK) return r;

    // The length word as stored: negative for a deleted record that a key still names.
    std::int16_t n = 0;
    const std::int16_t result = tbl_read_length(table->fd, position, &n);
    if (length != nullptr) *length = n;
    return result;
}

std::int16_t tbl_fetch(Table* table, IndexDesc* index, char** fields, char* buffer, std::int16_t size) {
    tbl_error = TBL_ERR_NONE;
    if (check_handles(table, index) != RES_OK) return RES_FAIL;
    if (index->state != RES_OK) return index->state;
    if (size < 1 || fields == nullptr || buffer == nullptr) {  // no room even for the NUL
        tbl_error = TBL_ERR_NO_RECORD;
        return RES_FAIL;
    }

    std::uint32_t position = 0;
    const std::int16_t r = current_position(index, &position);
    if (r != RES_OK) return r;
    if (index->tag == 0 && position == 0) {
        tbl_error = TBL_ERR_NO_RECORD;
        return RES_FAIL;
    }
    index->state = RES_OK;
    return tbl_fetch_at(table, index, position, nullptr, 0, fields, buffer, size);
}

std::int16_t tbl_fetch_at(Table* table, IndexDesc* index, std::uint32_t position, const std::uint8_t* key,
                          std::int16_t key_length, char** fields, char* buffer, std::int16_t size) {
    table_detail::clear_fetch_problem();
    if (size < 1 || fields == nullptr || buffer == nullptr) {
        tbl_error = TBL_ERR_NO_RECORD;
        return RES_FAIL;
    }
    if (check_keyed_position(table, index, position) != RES_OK) return RES_FAIL;

    std::int16_t n = 0;
    if (size - 1 <= kBoundedBody) {
        // The length word and the body as far as the buffer takes it, in one read: the bytes
        // behind a shorter record are read too, and left alone.
        index->fetch_span = static_cast<std::int16_t>(size + 1);
        std::uint8_t bytes[2 + kBoundedBody];
        const std::int32_t got = read_bounded(table, position, bytes, static_cast<std::int16_t>(size - 1), &n);
        if (got == RES_FAIL) return RES_FAIL;
        if (refused_length(index, n)) {
            tbl_error = TBL_ERR_DATA_IO;
            return RES_FAIL;
        }
        return finish_fetch(table, index, position, key, key_length, n, bytes + 2, got - 2, fields, buffer, size);
    }
    if (tbl_read_length(table->fd, position, &n) != RES_OK) return RES_FAIL;
    if (refused_length(index, n)) {
        tbl_error = TBL_ERR_DATA_IO;
        return RES_FAIL;
    }
    return finish_fetch(table, index, position, key, key_length, n, nullptr, 0, fields, buffer, size);
}

std::int16_t tbl_fetch_read(Table* table, IndexDesc* index, std::uint32_t position, const std::uint8_t* key,
                            std::int16_t key_length, std::int16_t length, const std::uint8_t* body, std::int32_t have,
                            char** fields, char* buffer, std::int16_t size) {
    table_detail::clear_fetch_problem();
    if (size < 1 || fields == nullptr || buffer == nullptr) {
        tbl_error = TBL_ERR_NO_RECORD;
        return RES_FAIL;
    }
    if (check_keyed_position(table, index, position) != RES_OK) return RES_FAIL;
    if (refused_length(index, length)) {
        tbl_error = TBL_ERR_DATA_IO;
        return RES_FAIL;
    }
    if (size - 1 <= kBoundedBody) index->fetch_span = static_cast<std::int16_t>(size + 1);
    // A body longer than the bytes read with its length word is read whole.
    const std::int16_t n = length < size ? length : static_cast<std::int16_t>(size - 1);
    if (have < n) body = nullptr;
    return finish_fetch(table, index, position, key, key_length, length, body, body != nullptr ? have : 0, fields,
                        buffer, size);
}

std::int16_t tbl_fetch_record(Table* table, IndexDesc* index, char** fields, char* buffer, std::int16_t capacity,
                              std::int16_t* length) {
    if (capacity < 1 || capacity - 1 > kBoundedBody || fields == nullptr || buffer == nullptr || length == nullptr) {
        std::int16_t n = 0;
        const std::int16_t r = tbl_record_length(table, index, &n);
        if (length != nullptr) *length = n;
        if (r != RES_OK || refused_length(index, n)) return r;
        std::int16_t size = n < capacity ? n : capacity;
        if (size < 1) size = 1;
        return tbl_fetch(table, index, fields, buffer, size);
    }
    // As tbl_record_length up to its read.
    tbl_error = TBL_ERR_NONE;
    table_detail::clear_fetch_problem();
    *length = 0;
    std::uint32_t position = 0;
    const std::int16_t r = current_record_position(table, index, &position);
    if (r != RES_OK) return r;
    // The read of both; then as tbl_fetch with the size the length gives.
    index->fetch_span = static_cast<std::int16_t>(capacity + 1);
    std::uint8_t bytes[2 + kBoundedBody];
    const std::int32_t got = read_bounded(table, position, bytes, static_cast<std::int16_t>(capacity - 1), length);
    if (got == RES_FAIL) return RES_FAIL;
    const std::int16_t n = *length;
    if (refused_length(index, n)) return RES_OK;  // the caller's to refuse: nothing fetched
    if (index->tag == 0 && position == 0) {
        tbl_error = TBL_ERR_NO_RECORD;
        return RES_FAIL;
    }
    std::int16_t size = n < capacity ? n : capacity;
    if (size < 1) size = 1;
    return finish_fetch(table, index, position, nullptr, 0, n, bytes + 2, got - 2, fields, buffer, size);
}

// ---- Reading records ----------------------------------------------------------------------------

std::int16_t tbl_read_length(std::int16_t fd, std::uint32_t position, std::int16_t* length) {
    std::uint8_t word[2];
    if (plat_read_at(fd, position, word, 2) != 2) {
        *length = 0;
        tbl_error = TBL_ERR_DATA_IO;
        return RES_FAIL;
    }
    *length = table_format::length_word(word);
    return RES_OK;
}

std::int16_t tbl_read_body(std::int16_t fd, std::uint32_t position, std::int16_t n, char* buffer) {
    if (n < 0 || position > UINT32_MAX - 2u ||
        plat_read_at(fd, position + 2u, buffer, static_cast<std::uint16_t>(n)) != n) {
        tbl_error = TBL_ERR_DATA_IO;
        return RES_FAIL;
    }
    return n;
}

namespace {

// The NULs among the bytes at `data + base` up to 16 of them and none at or past `length`, as
// bits (bit k for byte base + k). Reads no byte at or past `length`.
inline std::uint32_t nul_bits(const char* data, std::int32_t length, std::int32_t base) {
    const std::int32_t n = length - base < 16 ? length - base : 16;
#if defined(__SSE2__)
    if (length >= 16) {
        // A run shorter than 16 at the end is read as the last 16 bytes, the bits shifted down.
        const std::int32_t at = n == 16 ? base : length - 16;
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
        const auto bits = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_setzero_si128())));
        return bits >> (16 - n);
    }
#endif
    std::uint32_t bits = 0;
    for (std::int32_t i = 0; i < n; ++i) {
        if (data[base + i] == 0) bits |= std::uint32_t{1} << i;
    }
    return bits;
}

}  // namespace

void tbl_split_fields(char* data, std::int16_t length, char** fields, std::int16_t count) {
    // Each NUL ends a field; the bytes behind the last NUL, if any, are one more field, unended.
    std::int16_t i = 0;
    std::int32_t start = 0;  // where the next field begins
    for (std::int32_t base = 0; i < count && base < length; base += 16) {
        std::uint32_t bits = nul_bits(data, length, base);
        while (bits != 0 && i < count) {
            fields[i++] = data + start;
            start = base + __builtin_ctz(bits) + 1;
            bits &= bits - 1;
        }
    }
    if (i < count && start < length) fields[i++] = data + start;
    for (; i <= count; ++i) fields[i] = nullptr;
}

RecordBuffer* tbl_read_at(std::int16_t fd, std::uint32_t position, std::int16_t count) {
    // What an earlier call left here is given up now; callers that freed it lose nothing.
    tbl_free_record(&record_buffer);
    if (tbl_read_length(fd, position, &record_buffer.length) != RES_OK) return nullptr;
    const std::int16_t n = record_buffer.length;
    if (n < 0) {  // a deleted record
        tbl_error = TBL_ERR_DATA_IO;
        return nullptr;
    }
    if (n == 0 || count < 0) {  // an allocation of no bytes fails
        tbl_error = TBL_ERR_NO_MEMORY;
        return nullptr;
    }
    // One byte more than the body, always NUL, as the contract of record_buffer has it.
    record_buffer.data = static_cast<char*>(plat_alloc(static_cast<std::size_t>(n) + 1));
    if (record_buffer.data == nullptr) {
        tbl_error = TBL_ERR_NO_MEMORY;
        return nullptr;
    }
    record_buffer.data[n] = '\0';
    record_buffer.fields = static_cast<char**>(plat_alloc((static_cast<std::size_t>(count) + 1) * sizeof(char*)));
    if (record_buffer.fields == nullptr) {
        tbl_free_record(&record_buffer);
        tbl_error = TBL_ERR_NO_MEMORY;
        return nullptr;
    }
    if (tbl_read_body(fd, position, n, record_buffer.data) == RES_FAIL) {
        tbl_free_record(&record_buffer);
        return nullptr;
    }
    if (record_buffer.data[n - 1] != '\0') {  // the last field must end in its own NUL
        tbl_free_record(&record_buffer);
        tbl_error = TBL_ERR_DATA_IO;
        return nullptr;
    }
    tbl_split_fields(record_buffer.data, n, record_buffer.fields, count);
    return &record_buffer;
}

std::int16_t tbl_free_record(RecordBuffer* record) {
    if (record == nullptr) return RES_OK;
    plat_free(record->fields);
    record->fields = nullptr;
    plat_free(record->data);
    record->data = nullptr;
    return RES_OK;
}
