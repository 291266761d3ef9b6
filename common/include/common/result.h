// The results that operations of every layer give. An operation's result says what happened;
// why a failure happened is in a global of its layer: tbl_error for the table layer
// (table/errors.h), the status record bt_status for the index engine and the pool
// (index/errors.h, pool/status.h). Cursors of both layers keep one of these values as their
// state. The numbers are part of the interface and never change.
#pragma once

#include <cstdint>

constexpr std::int16_t RES_OK = 1;               // success; for a cursor move: on a record or key
constexpr std::int16_t RES_FAIL = -1;            // failure; the reason is in tbl_error or bt_status
constexpr std::int16_t RES_NOT_POSITIONED = -2;  // the cursor was never positioned, or lost its place
constexpr std::int16_t RES_END = -3;             // nothing at the cursor: no (further) record or key
constexpr std::int16_t RES_FOUND = 2;            // bt_search: the cursor is on a key equal to the search key
constexpr std::int16_t RES_GREATER = 3;          // bt_search: the cursor is on the first key greater than it
