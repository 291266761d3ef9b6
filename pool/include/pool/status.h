// The status record: why and where the last engine or pool operation failed, and the pool's codes.
//
// One global record for the whole program, written by the index engine (location, operation,
// error; their codes are named in index/errors.h) and by the page buffer pool (pool_error, named
// below). It is kept apart from the rest of the engine so that the pool can write it without
// depending on the engine. All four fields are 0 when the program starts; no operation resets
// the record as a whole. A caller that wants a reason reads it before its next engine or pool call.
#pragma once

#include <cstdint>

struct Status {
    std::int16_t location;    // the place in the engine that detected the last failure
    std::int16_t operation;   // the public engine operation last entered
    std::int16_t error;       // the engine's reason for the last failure, 0 for none
    std::int16_t pool_error;  // the pool's reason for the outcome of its last operation, 0 for success
};

extern Status bt_status;

// ---- Pool errors (bt_status.pool_error) ---------------------------------------------------------
// Every pool operation sets pool_error: 0 on success (pool_get and pool_new may leave
// POOL_ERR_FILE after a failed write-back of another page on the way to a buffer). The numbers
// never change; 5 is not used.
constexpr std::int16_t POOL_ERR_NONE = 0;       // success
constexpr std::int16_t POOL_ERR_NO_POOL = 1;    // the Pool is not on the pool registry (destroyed, or never made)
constexpr std::int16_t POOL_ERR_NO_MEMORY = 2;  // a Pool, PageBuffer or PageFile could not be allocated
constexpr std::int16_t POOL_ERR_NO_BUFFER = 3;  // no buffer can be taken: all pinned, or none could be written back
constexpr std::int16_t POOL_ERR_FILE = 4;       // a file operation failed: open, page size, page read or write, close
constexpr std::int16_t POOL_ERR_PINNED = 6;     // a buffer of the file being closed is still pinned
constexpr std::int16_t POOL_ERR_PAGE_SIZE = 7;  // the file's stored page size is larger than the pool's
constexpr std::int16_t POOL_ERR_NO_FILE = 8;    // the PageFile is not on its registry, or the page not one of its

// The words for a pool_error code, for messages ("no buffer is free: every one is lent out, or
// none could be written back"): a constant string, never null. POOL_ERR_NONE reads "no failure";
// a number that is none of the codes above reads "an unknown error".
const char* pool_error_text(std::int16_t code);
