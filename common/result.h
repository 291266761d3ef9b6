// Result codes shared by every layer.
#pragma once

#include <cstdint>

constexpr std::int16_t RES_OK = 1;               // success
constexpr std::int16_t RES_FAIL = -1;            // failure; the reason is in tbl_error or bt_status
constexpr std::int16_t RES_NOT_POSITIONED = -2;  // a cursor not yet positioned
constexpr std::int16_t RES_END = -3;             // nothing at the cursor: no record, no entry
constexpr std::int16_t RES_FOUND = 2;            // search: the cursor is on a key equal to the search key
constexpr std::int16_t RES_GREATER = 3;          // search: the cursor is on the first greater key
