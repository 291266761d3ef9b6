// The walks of table/walk.h: the record chain in stored order over chunks held in memory, and
// ranges of a tree index's keys read in batches from the index's tree handle.
#include "table/walk.h"

#include <cstring>

#include "common/bytes.h"
#include "common/list.h"
#include "platform/platform.h"
#include "table/internal.h"
#include "table/table_steps.h"

// ---- Stored order -------------------------------------------------------------------------------

namespace {

using table_walk_detail::stop_chain;

// Reads up to `capacity` bytes at `position` into `buffer`, going on after a short read until the
// buffer is full or a read gives nothing (the end of the file): the count read, or -1.
std::int64_t read_fully(std::int16_t fd, std::uint32_t position, std::uint8_t* buffer, std::uint32_t capacity) {
    if (capacity == 0) return plat_seek(fd, position) == -1 ? -1 : 0;
    std::uint32_t done = 0;
    bool first = true;
    while (done < capacity) {
        const std::uint32_t want = capacity - done < 0xFFFFu ? capacity - done : 0xFFFFu;
        // The first read goes to the position, the rest follow it.
        const std::int32_t got = first ? plat_read_at(fd, position, buffer, static_cast<std::uint16_t>(want))
                                       : plat_read(fd, buffer + done, static_cast<std::uint16_t>(want));
        first = false;
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<std::uint32_t>(got);
    }
    return done;
}

}  // namespace

void tbl_stored_start(TblStoredWalk* walk, std::uint32_t first_pos, std::uint8_t* buffer, std::uint32_t capacity) {
    *walk = TblStoredWalk{};
    walk->pos = first_pos;
    walk->chunk = buffer;
    walk->capacity = buffer != nullptr ? capacity : 0;
    walk->chunk_at = first_pos;
    walk->state = RES_OK;
    walk->damage = TBL_CHAIN_SOUND;
}

void tbl_stored_hold(TblStoredWalk* walk, std::uint32_t length, bool ends_file) {
    walk->chunk_at = walk->pos;
    walk->chunk_length = length < walk->capacity ? length : walk->capacity;
    walk->chunk_ends_file = ends_file;
}

std::int16_t tbl_stored_next(Table* table, TblStoredWalk* walk, TblStoredRecord* out) {
    tbl_error = TBL_ERR_NONE;
    if (!table_detail::is_open(table)) {
        tbl_error = TBL_ERR_NOT_OPEN;
        return RES_FAIL;
    }
    if (walk->capacity < TBL_CHUNK_MIN) {
        tbl_error = TBL_ERR_NO_RECORD;
        return RES_FAIL;
    }
    // A chunk read from the walk's place holds the next record whole or reaches the end of the
    // file, so the second step never asks for more.
    for (int fills = 0;; ++fills) {
        const std::int16_t r = tbl_stored_step(walk, out);
        if (r == RES_FAIL) tbl_error = TBL_ERR_DATA_IO;
        if (r != TBL_CHUNK_NEEDED) return r;
        if (fills == 1) {
            tbl_error = TBL_ERR_DATA_IO;
            return stop_chain(walk, TBL_CHAIN_READ_FAILED, 0, 0);
        }
        const std::int64_t got = read_fully(table->fd, walk->pos, walk->chunk, walk->capacity);
        if (got < 0) {
            tbl_error = TBL_ERR_DATA_IO;
            return stop_chain(walk, TBL_CHAIN_READ_FAILED, 0, 0);
        }
        tbl_stored_hold(walk, static_cast<std::uint32_t>(got), got < walk->capacity);
    }
}

// ---- Index ranges -------------------------------------------------------------------------------

namespace {

// Room for the keys of one batch besides the one page that a key may take at most.
constexpr std::int32_t kBatchKeyRoom = 8192;
// The bytes a step reads at a record: its length word and up to this much of its body.
constexpr std::int32_t kRecordRoom = 510;

// The parts of the store: the lower bound with its tag byte, the upper bound with its tag byte,
// the last key read (one page), the batch's keys (kBatchKeyRoom and one page), the current
// entry's record as the step read it (2 + kRecordRoom).
std::uint8_t* lower_of(TblRange* r) { return r->store; }
std::uint8_t* upper_of(TblRange* r) { return r->store + 1 + r->lower_length; }
std::uint8_t* last_of(TblRange* r) { return upper_of(r) + 1 + r->upper_length; }
std::int32_t page_of(const TblRange* r) {
    return (r->store_size - (2 + r->lower_length + r->upper_length) - kBatchKeyRoom - (2 + kRecordRoom)) / 2;
}
std::uint8_t* keys_of(TblRange* r) { return last_of(r) + page_of(r); }
std::uint8_t* record_of(TblRange* r) { return keys_of(r) + kBatchKeyRoom + page_of(r); }

bool handles_good(const TblRange* r) {
    if (!table_detail::is_open(r->table)) {
        tbl_error = TBL_ERR_NOT_OPEN;
        return false;
    }
    if (r->index == nullptr || list_contains(&r->table->indexes, r->index) != 1) {
        tbl_error = TBL_ERR_NOT_INDEX;
        return false;
    }
    return true;
}

// Ends reading ahead with a failure, to be given once the batch read before it has been given.
void stop_ahead(TblRange* r, std::int16_t problem, std::int16_t error) {
    r->tree_ended = true;
    r->stop_problem = problem;
    r->stop_error = error;
    r->stop_status = bt_status;
}

std::int16_t fail_range(TblRange* r, std::int16_t problem, std::int16_t error) {
    r->state = RES_FAIL;
    r->problem = problem;
    r->stop_error = error;
    tbl_error = error;
    return RES_FAIL;
}

// Reads the key at the handle's cursor into `buffer` (room for one page): its length, or -1.
std::int32_t key_at_cursor(TblRange* r, std::uint8_t* buffer) {
    std::int16_t length = 0;
    if (bt_key_length(r->index->tree, &length) != RES_OK || length < 0 || length > page_of(r)) return -1;
    if (length > 0 && bt_key(r->index->tree, buffer, length) != RES_OK) return -1;
    return length;
}

// Whether the handle's cursor is still on the entry the range read last (no other walk moved it).
bool still_in_place(TblRange* r) {
    std::int32_t position = 0;
    if (bt_current(r->index->tree, &position) != RES_OK || position != r->last_position) return false;
    std::uint8_t* here = keys_of(r);
    const std::int32_t length = key_at_cursor(r, here);
    return length == r->last_length && std::memcmp(here, last_of(r), static_cast<std::size_t>(length)) == 0;
}

// Where the cursor is after a move: RES_OK on an entry, RES_END past the last, or RES_FAIL.
std::int16_t moved(std::int16_t r) {
    if (r == RES_FOUND || r == RES_GREATER || r == RES_OK) return RES_OK;
    return r == RES_END ? RES_END : RES_FAIL;
}

// Puts the handle's cursor on the entry behind the last one read, searching for the last key
// again and stepping past the entries up to its position (equal keys lie in the order of their
// positions). RES_OK on that entry (its position in *position), RES_END, or RES_FAIL with the
// problem noted.
std::int16_t resume(TblRange* r, std::int32_t* position) {
    TreeHandle* tree = r->index->tree;
    std::int16_t at = moved(bt_search(tree, last_of(r), r->last_length, position));
    std::uint8_t* here = keys_of(r);
    while (at == RES_OK) {
        const std::int32_t length = key_at_cursor(r, here);
        if (length < 0) {
            stop_ahead(r, TBL_RANGE_KEY_FAILED, TBL_ERR_ENGINE);
            return RES_FAIL;
        }
        if (tbl_key_compare(here, static_cast<std::int16_t>(length), last_of(r), r->last_length) != 0 ||
            *position > r->last_position) {
            return RES_OK;
        }
        at = moved(bt_next(tree, position));
        if (at == RES_FAIL) {
            stop_ahead(r, TBL_RANGE_STEP_FAILED, TBL_ERR_ENGINE);
            return RES_FAIL;
        }
    }
    if (at == RES_FAIL) stop_ahead(r, TBL_RANGE_RESUME_FAILED, TBL_ERR_ENGINE);
    return at;
}

// Reads the next batch of entries from the handle.
void read_ahead(TblRange* r) {
    r->count = 0;
    r->next = 0;
    TreeHandle* tree = r->index->tree;
    std::int32_t position = 0;
    std::int16_t at = RES_END;
    if (r->last_length < 0) {
        at = moved(bt_search(tree, lower_of(r), static_cast<std::int16_t>(1 + r->lower_length), &position));
        if (at == RES_FAIL) {
            stop_ahead(r, TBL_RANGE_SEARCH_FAILED, TBL_ERR_ENGINE);
            return;
        }
    } else if (!still_in_place(r)) {
        at = resume(r, &position);
        if (at == RES_FAIL) return;
    } else {
        at = moved(bt_next(tree, &position));
        if (at == RES_FAIL) {
            stop_ahead(r, TBL_RANGE_STEP_FAILED, TBL_ERR_ENGINE);
            return;
        }
    }
    const std::int32_t page = page_of(r);
    std::uint8_t* keys = keys_of(r);
    std::int32_t used = 0;
    const auto tag = static_cast<std::int8_t>(r->index->tag);
    while (at == RES_OK) {
        const std::int32_t length = key_at_cursor(r, keys + used);
        if (length < 0) {
            stop_ahead(r, TBL_RANGE_KEY_FAILED, TBL_ERR_ENGINE);
            break;
        }
        const std::uint8_t* key = keys + used;
        if (length == 0 || static_cast<std::int8_t>(key[0]) != tag) {
            r->tree_ended = true;
            break;
        }
        if (r->upper_length > 0) {
            const std::int16_t bound = static_cast<std::int16_t>(1 + r->upper_length);
            const std::int16_t n = static_cast<std::int16_t>(length < bound ? length : bound);
            if (tbl_key_compare(key, n, upper_of(r), bound) > 0) {
                r->tree_ended = true;
                break;
            }
        }
        r->positions[r->count] = position;
        r->key_offsets[r->count] = used;
        r->key_lengths[r->count] = static_cast<std::int16_t>(length);
        ++r->count;
        used += length;
        r->last_length = static_cast<std::int16_t>(length);
        r->last_position = position;
        // The batch ends with the cursor on its last entry, where the next one starts.
        if (r->count == TBL_RANGE_BATCH || kBatchKeyRoom + page - used < page) break;
        at = moved(bt_next(tree, &position));
        if (at == RES_FAIL) stop_ahead(r, TBL_RANGE_STEP_FAILED, TBL_ERR_ENGINE);
    }
    if (at == RES_END) r->tree_ended = true;
    if (r->count > 0) {
        std::memcpy(last_of(r), keys + r->key_offsets[r->count - 1], static_cast<std::size_t>(r->last_length));
    }
    for (std::int16_t i = 0; i < r->count; ++i) {
        if (r->positions[i] >= 0) plat_prefetch(r->table->fd, static_cast<std::uint32_t>(r->positions[i]), 128);
    }
}

}  // namespace

std::int16_t tbl_range_start(TblRange* range, Table* table, IndexDesc* index, const std::uint8_t* lower,
                             std::int16_t lower_length, const std::uint8_t* upper, std::int16_t upper_length) {
    tbl_error = TBL_ERR_NONE;
    *range = TblRange{};
    range->table = table;
    range->index = index;
    range->state = RES_NOT_POSITIONED;
    range->last_length = -1;
    if (!handles_good(range)) return RES_FAIL;
    if (index->tag == 0 || index->tree == nullptr) {
        tbl_error = TBL_ERR_NOT_INDEX;
        return RES_FAIL;
    }
    if (lower_length < 0 || upper_length < 0 || (lower_length > 0 && lower == nullptr) ||
        (upper_length > 0 && upper == nullptr) || lower_length > INT16_MAX - 1 || upper_length > INT16_MAX - 1) {
        tbl_error = TBL_ERR_NO_MEMORY;
        return RES_FAIL;
    }
    const std::int32_t page = bt_page_size() > 0 ? bt_page_size() : 512;
    const std::int32_t size = 2 + lower_length + upper_length + page + kBatchKeyRoom + page + 2 + kRecordRoom;
    range->store = static_cast<std::uint8_t*>(plat_alloc(static_cast<std::size_t>(size)));
    if (range->store == nullptr) {
        tbl_error = TBL_ERR_NO_MEMORY;
        return RES_FAIL;
    }
    range->store_size = size;
    range->lower_length = lower_length;
    range->upper_length = upper_length;
    const auto tag = static_cast<std::uint8_t>(index->tag & 0xFF);
    lower_of(range)[0] = tag;
    if (lower_length > 0) std::memcpy(lower_of(range) + 1, lower, static_cast<std::size_t>(lower_length));
    upper_of(range)[0] = tag;
    if (upper_length > 0) std::memcpy(upper_of(range) + 1, upper, static_cast<std::size_t>(upper_length));
    return RES_OK;
}

void tbl_range_end(TblRange* range) {
    plat_free(range->store);
    range->store = nullptr;
    range->store_size = 0;
    range->state = RES_END;
    range->count = 0;
    range->next = 0;
    range->key = nullptr;
}

std::int16_t tbl_range_next(TblRange* range) {
    tbl_error = TBL_ERR_NONE;
    if (range->store == nullptr) {
        tbl_error = TBL_ERR_NO_RECORD;
        return RES_FAIL;
    }
    if (!handles_good(range)) return RES_FAIL;
    if (range->state == RES_END) return RES_END;
    if (range->state == RES_FAIL) {
        tbl_error = range->stop_error;
        if (range->stop_error == TBL_ERR_ENGINE) bt_status = range->stop_status;
        return RES_FAIL;
    }
    if (range->next >= range->count) {
        if (!range->tree_ended) read_ahead(range);
        if (range->next >= range->count) {
            range->key = nullptr;
            if (range->stop_problem != TBL_RANGE_SOUND) {
                bt_status = range->stop_status;  // as the failure left it, whatever ran since
                return fail_range(range, range->stop_problem, range->stop_error);
            }
            range->state = RES_END;
            return RES_END;
        }
    }
    const std::int16_t i = range->next++;
    const std::int32_t named = range->positions[i];
    range->position = static_cast<std::uint32_t>(named);
    range->key = keys_of(range) + range->key_offsets[i];
    range->key_length = range->key_lengths[i];
    range->length = 0;
    range->record_have = 0;
    if (named >= 0 && range->position < range->table->first_pos) {
        return fail_range(range, TBL_RANGE_IN_HEADER, TBL_ERR_DATA_IO);
    }
    // The length word and the body as far as the room goes, in one read; a shorter record's
    // followers come too, and are left alone.
    std::uint8_t* record = record_of(range);
    const std::int32_t got =
        named < 0 ? -1 : plat_read_at(range->table->fd, range->position, record, static_cast<std::uint16_t>(2 + kRecordRoom));
    if (got < 2) return fail_range(range, TBL_RANGE_PAST_END, TBL_ERR_DATA_IO);
    const std::int16_t n = table_format::length_word(record);
    if (n < 0) return fail_range(range, TBL_RANGE_DELETED, TBL_ERR_DATA_IO);
    if (n == 0) return fail_range(range, TBL_RANGE_NO_RECORD, TBL_ERR_DATA_IO);
    range->length = n;
    range->record_have = got - 2;
    range->state = RES_OK;
    return RES_OK;
}

std::int16_t tbl_range_fetch(TblRange* range, char** fields, char* buffer, std::int16_t size) {
    tbl_error = TBL_ERR_NONE;
    if (range->store == nullptr) {
        tbl_error = TBL_ERR_NO_RECORD;
        return RES_FAIL;
    }
    if (!handles_good(range)) return RES_FAIL;
    if (range->state != RES_OK) return range->state;
    if (size < 1 || fields == nullptr || buffer == nullptr) {
        tbl_error = TBL_ERR_NO_RECORD;
        range->problem = TBL_RANGE_FETCH_FAILED;
        return RES_FAIL;
    }
    // The one fetch by a position an index gave, with the key that gave it, from the bytes the
    // step read.
    if (tbl_fetch_read(range->table, range->index, range->position, range->key, range->key_length, range->length,
                       record_of(range) + 2, range->record_have, fields, buffer, size) != RES_OK) {
        range->problem = TBL_RANGE_FETCH_FAILED;
        return RES_FAIL;
    }
    return RES_OK;
}
