// The number of live records of a table's data file, for a walk in the order of a tree index to
// be checked against when it ends: in a sound table every live record has one key in every tree
// index, so a walk that delivered another number of records read a damaged or foreign index file
// (a separator or next link that skips leaves, keys of another data file).
//
// One pass along the record chain from the first record, in stored order a chunk at a time
// (table/walk.h), counting the length words above 0; the bodies are not looked at, so the pass
// costs a fraction of the walk.
#include <cstdint>

#include "common/result.h"
#include "table/internal.h"
#include "table/walk.h"

namespace {

constexpr std::uint32_t kChunk = 65536;  // bytes read at a time

}  // namespace

std::int16_t tbl_live_records(Table* table, std::int32_t* count) {
    tbl_error = TBL_ERR_NONE;
    if (count != nullptr) *count = 0;
    if (!table_detail::is_open(table)) {
        tbl_error = TBL_ERR_NOT_OPEN;
        return RES_FAIL;
    }
    static std::uint8_t chunk[kChunk];
    TblStoredWalk walk;
    tbl_stored_start(&walk, table->first_pos, chunk, kChunk);
    TblStoredRecord record;
    std::int32_t live = 0;
    std::int16_t r = RES_OK;
    // Steps along the chunk in memory; only a step that needs the next chunk goes to
    // tbl_stored_next, which fills it and steps again (the table stays open meanwhile).
    for (;;) {
        r = tbl_stored_step(&walk, &record);
        if (r == TBL_CHUNK_NEEDED) r = tbl_stored_next(table, &walk, &record);
        if (r != RES_OK) break;
        if (record.length > 0) ++live;
    }
    if (r == RES_FAIL) {
        if (walk.damage == TBL_CHAIN_READ_FAILED) {  // not the end of the file: no count can be made
            tbl_error = TBL_ERR_DATA_IO;
            return RES_FAIL;
        }
        // The chain ends at a length word that cannot be read whole, or behind the record whose
        // body runs past the end of the file (or of the record positions): that record counts.
        if (walk.damage_length > 0) ++live;
        tbl_error = TBL_ERR_NONE;
    }
    if (count != nullptr) *count = live;
    return RES_OK;
}
