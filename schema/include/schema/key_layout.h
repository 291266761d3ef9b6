// The keys of a table's indexes and its catalogue entries, as they go into the index file.
//
// Every key of an index begins with its tag byte; the key fields follow in index order, laid out
// so that tbl_key_compare orders the keys as a user expects:
//   - text: folded and NUL-ended (TBL_KEY_TEXT of table/keys.h). Upper-casing here keeps the
//     order case-insensitive also for tags -1 and -2, whose keys are compared byte by byte.
//   - numbers: in the base-32 digits of their type (TBL_KEY_CHAR .. TBL_KEY_DOUBLE).
// The encoders are the table layer's (table/keys.h), so the readers rebuild keys with the same code.
// Keys that compare equal are ordered by record position, as the engine orders them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "schema/field_values.h"
#include "schema/schema.h"

namespace schema {

// The largest key, in bytes, that a page of `page_size` bytes takes: room for two branch
// separators, so every tree level at least halves the one below it.
int max_key_length(int page_size);

// Appends the key bytes of one field value (as text, parsed as the field's type) to `key`.
// `value` must already have passed parse checks (see TableWriter::add_record); gives "" or a
// message.
std::string append_key_field(std::vector<std::uint8_t>& key, FieldType type, std::string_view value);
// Appends the key bytes of a value already parsed.
void append_key_value(std::vector<std::uint8_t>& key, FieldType type, const Value& v);
// The whole key of `index` for field values given in the index's key order: the tag byte and
// every key field. Useful for searches in tests. Gives "" or a message.
std::string make_key(const Schema& schema, const IndexDef& index, const std::vector<std::string_view>& values,
                     std::vector<std::uint8_t>& key);
// The catalogue entry of `index`: 0x00, the index name, NUL, each field name with its NUL (the
// names as the field lines spell them).
std::vector<std::uint8_t> catalog_entry(const Schema& schema, const IndexDef& index);

// The order of entries in the index file: by key under tbl_key_compare, then by position.
bool entry_less(const std::uint8_t* a, std::int16_t a_length, std::int32_t a_position, const std::uint8_t* b,
                std::int16_t b_length, std::int32_t b_position);

}  // namespace schema
