// The status record: why and where the last engine or pool operation failed.
//
// One global record for the whole program, written by the index engine (location, operation,
// error) and by the page buffer pool (pool_error). It is kept apart from the rest of the engine so
// that the pool can write it without depending on the engine.
#pragma once

#include <cstdint>

struct Status {
    std::int16_t location;    // the place in the engine that detected the last failure
    std::int16_t operation;   // the public engine operation last entered
    std::int16_t error;       // the engine's reason for the last failure, 0 for none
    std::int16_t pool_error;  // the pool's reason for the outcome of its last operation, 0 for success
};

extern Status bt_status;
