// The number of live records of a table's data file, for a walk in the order of a tree index to
// be checked against when it ends: in a sound table every live record has one key in every tree
// index, so a walk that delivered another number of records read a damaged or foreign index file
// (a separator or next link that skips leaves, keys of another data file).
//
// One pass along the record chain from the first record, as the walk in stored order follows it
// (a length word of 0 is a record without a body, a negative one a deleted record), to the first
// length word that cannot be read. The data file is read in blocks through the platform's read
// cache, and only the length words are looked at, so the pass costs a fraction of the walk.
#include <cstdint>

#include "common/bytes.h"
#include "common/result.h"
#include "platform/platform.h"
#include "table/internal.h"
#include "table/table.h"

namespace {

constexpr std::uint16_t kBlock = 32768;  // bytes read at a time

}  // namespace

std::int16_t tbl_live_records(Table* table, std::int32_t* count) {
    tbl_error = TBL_ERR_NONE;
    if (count != nullptr) *count = 0;
    if (!table_detail::is_open(table)) {
        tbl_error = TBL_ERR_NOT_OPEN;
        return RES_FAIL;
    }
    static std::uint8_t block[kBlock];
    std::uint64_t block_start = 0;  // the file offset of block[0]
    std::uint64_t block_end = 0;    // one past the last byte of the file held in block
    std::uint64_t pos = table->first_pos;
    std::int32_t live = 0;
    constexpr std::uint64_t kLastOffset = UINT32_MAX;  // record positions are 32-bit offsets
    while (pos + 2 <= kLastOffset + 1) {
        if (pos < block_start || pos + 2 > block_end) {
            const std::int32_t got =
                plat_seek(table->fd, static_cast<std::uint32_t>(pos)) == -1 ? -1 : plat_read(table->fd, block, kBlock);
            if (got < 0) {  // not the end of the file: the count cannot be made
                tbl_error = TBL_ERR_DATA_IO;
                return RES_FAIL;
            }
            if (got < 2) break;
            block_start = pos;
            block_end = pos + static_cast<std::uint64_t>(got);
        }
        const std::int16_t n = load_i16(block + (pos - block_start));
        if (n > 0) ++live;
        pos += 2u + static_cast<std::uint64_t>(n < 0 ? -static_cast<std::int32_t>(n) : n);
    }
    if (count != nullptr) *count = live;
    return RES_OK;
}
