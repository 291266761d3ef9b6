// The check that a record read through a tree index is the one its key names: the key is built
// again from the record's fields, in the layout of the index's keys, and compared with the key
// the tree holds.
//
// The layout of each key field (table/keys.h) is learned at the index's first use from its first
// keys and their records: every sample key is rebuilt under the candidate layouts, field by field,
// the first combination that rebuilds it (text before the numbers, the stored bytes last) is
// counted, and the combination counted most is the index's, when it rebuilds more than half of
// the samples whose records could be read. Where none does, the check is off for that index:
// whoever wrote the file laid its keys out in a way these readers do not know, and its records
// are read unchecked rather than refused.
//
// Keys are compared in the index's order (tbl_key_compare): folded letters are equal, so text
// written folded or as stored reads alike. A key of 32 bytes or more that is the start of the
// rebuilt key is taken as the key cut by a writer that bounds its keys. A key the learned layout
// does not rebuild is tried under every other combination before its record is refused.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/bytes.h"
#include "common/result.h"
#include "platform/platform.h"
#include "table/format.h"
#include "table/internal.h"
#include "table/keys.h"

namespace {

constexpr int kSamples = 32;           // keys of an index weighed when its layout is learned
constexpr int kMaxKeyFields = 16;      // an index with more key fields is not checked
constexpr int kMaxCombinations = 16;   // distinct combinations counted while learning
constexpr std::int16_t kCutKeyMin = 32;  // a key this long may be a cut one
constexpr int kKeyRoom = 32768;
static_assert(kKeyRoom > INT16_MAX, "room for a key of any length a tree can give");

std::uint8_t g_key[kKeyRoom];      // the key read from the tree
std::uint8_t g_rebuilt[kKeyRoom];  // the key built from the record
char g_body[kKeyRoom + 1];         // a whole body, for a record that was cut or a sample

const char* const kEmpty = "";


bool bytewise(const std::uint8_t* key, std::int16_t length) { return length > 0 && (key[0] == 0xFE || key[0] == 0xFF); }

// The `n` bytes at `a` and `b` equal in the order of keys whose tag makes them compared byte-wise
// (`exact`) or folded.
bool same_bytes(const std::uint8_t* a, const std::uint8_t* b, int n, bool exact) {
    if (exact) return std::memcmp(a, b, static_cast<std::size_t>(n)) == 0;
    for (int i = 0; i < n; ++i) {
        if (fold_byte(a[i]) != fold_byte(b[i])) return false;
    }
    return true;
}

// The start of field `number` of a body of `length` bytes whose last byte is a NUL; "" when the
// body holds fewer fields.
const char* field_at(const char* body, std::int32_t length, std::int16_t number) {
    const char* p = body;
    const char* end = body + length;
    for (std::int16_t i = 0; i < number; ++i) {
        if (p >= end) return kEmpty;
        const void* nul = std::memchr(p, 0, static_cast<std::size_t>(end - p));
        if (nul == nullptr) return kEmpty;
        p = static_cast<const char*>(nul) + 1;
    }
    return p < end ? p : kEmpty;
}

// The key fields of a record, in index order.
struct KeyFields {
    const char* field[kMaxKeyFields];
    int count;
};

// The search for layouts that rebuild `key` (its `length` bytes, the tag first) from `fields`:
// from field k at key offset `at`, with the layouts of the fields before in `chosen`. `fixed`
// limits every field to the one layout it names. Gives true at the first combination that fits,
// with it in `chosen`.
struct Fit {
    const std::uint8_t* key;
    std::int16_t length;
    bool exact;
    const KeyFields* fields;
    const std::uint8_t* fixed;
    std::uint8_t chosen[kMaxKeyFields];

    bool from(int k, int at) {
        if (k == fields->count) return at == length;
        std::uint8_t tried[TBL_KEY_LAYOUT_COUNT][TBL_KEY_DIGITS_MAX + 1];
        int tried_n[TBL_KEY_LAYOUT_COUNT] = {};
        const int first = fixed != nullptr ? fixed[k] : 0;
        const int last = fixed != nullptr ? fixed[k] : TBL_KEY_LAYOUT_COUNT - 1;
        for (int l = first; l <= last; ++l) {
            const auto layout = static_cast<TblKeyLayout>(l);
            std::uint8_t* out = g_rebuilt + at;
            const int n = tbl_key_field(layout, fields->field[k], out, kKeyRoom - at);
            if (n < 0) continue;
            // A layout that writes what an earlier one wrote is that one again.
            bool again = false;
            for (int e = 0; e < l && !again && n <= TBL_KEY_DIGITS_MAX; ++e) {
                again = tried_n[e] == n && same_bytes(tried[e], out, n, exact);
            }
            if (again) continue;
            if (n <= TBL_KEY_DIGITS_MAX) {
                std::memcpy(tried[l], out, static_cast<std::size_t>(n));
                tried_n[l] = n;
            }
            chosen[k] = static_cast<std::uint8_t>(l);
            if (at + n > length) {
                // The key ends inside this field: a cut key, when it is long enough to be one.
                if (length >= kCutKeyMin && same_bytes(key + at, out, length - at, exact)) return true;
                continue;
            }
            if (!same_bytes(key + at, out, n, exact)) continue;
            if (at + n == length && length >= kCutKeyMin) return true;  // cut at a field's end
            if (from(k + 1, at + n)) return true;
        }
        return false;
    }
};

bool fits(const std::uint8_t* key, std::int16_t length, const KeyFields& fields, const std::uint8_t* fixed,
          std::uint8_t* chosen) {
    if (length < 1) return false;
    Fit fit{key, length, bytewise(key, length), &fields, fixed, {}};
    if (!fit.from(0, 1)) return false;
    if (chosen != nullptr) std::memcpy(chosen, fit.chosen, static_cast<std::size_t>(fields.count));
    return true;
}

// The key rebuilt from `fields` under the index's learned layouts equals `key` in the index's
// order (or `key` is a cut one and its start): the walk's check, without copies.
bool fits_learned(const IndexDesc* index, const std::uint8_t* key, std::int16_t length, const KeyFields& fields) {
    if (length < 1) return false;
    const bool exact = bytewise(key, length);
    const bool may_cut = length >= kCutKeyMin;
    int at = 1;
    for (int k = 0; k < fields.count; ++k) {
        if (at == length && may_cut) return true;  // cut at a field's end
        const auto layout = static_cast<TblKeyLayout>(index->key_layouts[k]);
        const auto* s = reinterpret_cast<const std::uint8_t*>(fields.field[k]);
        if (layout == TBL_KEY_TEXT || layout == TBL_KEY_STORED) {
            const bool fold_field = layout == TBL_KEY_TEXT || !exact;
            const bool fold_key = !exact;
            for (; *s != 0; ++s, ++at) {
                if (at >= length) return may_cut;
                const std::uint8_t want = fold_field ? fold_byte(*s) : *s;
                const std::uint8_t have = fold_key ? fold_byte(key[at]) : key[at];
                if (want != have) return false;
            }
            if (at >= length) return may_cut;
            if (key[at++] != 0) return false;
            continue;
        }
        std::uint8_t digits[TBL_KEY_DIGITS_MAX];
        const int n = tbl_key_field(layout, fields.field[k], digits, sizeof digits);
        if (n < 0) return false;
        if (at + n > length) return may_cut && same_bytes(key + at, digits, length - at, exact);
        if (!same_bytes(key + at, digits, n, exact)) return false;
        at += n;
    }
    return at == length;
}

void gather(const IndexDesc* index, const char* body, std::int32_t length, char* const* split, KeyFields& out) {
    out.count = index->key_count;
    for (int k = 0; k < index->key_count; ++k) {
        const std::int16_t number = index->key_fields[k];
        if (split != nullptr) {
            const char* f = number >= 0 && number < index->table->field_count ? split[number] : nullptr;
            out.field[k] = f != nullptr ? f : kEmpty;
        } else {
            out.field[k] = field_at(body, length, number);
        }
    }
}

// Reads the whole body of the live record at `position` into g_body: its length, 0 when there is
// no live record there whose body ends in a NUL, or RES_FAIL with TBL_ERR_DATA_IO when a read
// failed (not for the end of the file).
std::int16_t read_whole(const Table* table, std::uint32_t position) {
    std::uint8_t word[2];
    if (position > UINT32_MAX - 2u || plat_seek(table->fd, position) == -1) return 0;
    std::int32_t got = plat_read(table->fd, word, 2);
    if (got < 0) {
        tbl_error = TBL_ERR_DATA_IO;
        return RES_FAIL;
    }
    const std::int16_t n = got == 2 ? table_format::length_word(word) : 0;
    if (n <= 0) return 0;
    got = plat_read(table->fd, g_body, static_cast<std::uint16_t>(n));
    if (got < 0) {
        tbl_error = TBL_ERR_DATA_IO;
        return RES_FAIL;
    }
    if (got != n || g_body[n - 1] != '\0') return 0;
    return n;
}

// Learns the layout of the index's keys from its first keys, through a handle of its own.
std::int16_t learn(Table* table, IndexDesc* index) {
    index->key_check = TBL_KEY_CHECK_OFF;
    if (index->key_count < 1 || index->key_count > kMaxKeyFields || table->index_path == nullptr) return RES_OK;
    const std::int16_t saved_error = tbl_error;
    TreeHandle* h = bt_open(table->index_path, tbl_key_compare);
    if (h == nullptr) {
        tbl_error = bt_status.error == BT_ERR_NO_MEMORY ? TBL_ERR_NO_MEMORY : TBL_ERR_ENGINE;
        return RES_FAIL;
    }
    std::uint8_t combos[kMaxCombinations][kMaxKeyFields];
    int counts[kMaxCombinations] = {};
    int combo_count = 0;
    int tried = 0;
    int seen = 0;  // keys of the index met
    const auto tag = static_cast<std::uint8_t>(index->tag & 0xFF);
    std::int32_t position = 0;
    std::int16_t r = bt_search(h, &tag, 1, &position);
    bool failed = r == RES_FAIL;
    for (int s = 0; s < kSamples && (r == RES_FOUND || r == RES_GREATER || r == RES_OK); ++s) {
        std::int16_t length = 0;
        if (bt_key_length(h, &length) != RES_OK || length < 1 ||
            bt_key(h, g_key, length) != RES_OK) {
            failed = true;
            break;
        }
        if (g_key[0] != tag) break;
        const std::int16_t n = position >= 0 && static_cast<std::uint32_t>(position) >= table->first_pos
                                   ? read_whole(table, static_cast<std::uint32_t>(position))
                                   : 0;
        if (n == RES_FAIL) {
            bt_close(h);
            index->key_check = TBL_KEY_CHECK_UNKNOWN;
            return RES_FAIL;
        }
        ++seen;
        if (n > 0) {
            ++tried;
            KeyFields fields{};
            gather(index, g_body, n, nullptr, fields);
            std::uint8_t chosen[kMaxKeyFields];
            if (fits(g_key, length, fields, nullptr, chosen)) {
                int c = 0;
                while (c < combo_count &&
                       std::memcmp(combos[c], chosen, static_cast<std::size_t>(index->key_count)) != 0) {
                    ++c;
                }
                if (c == combo_count && combo_count < kMaxCombinations) {
                    std::memcpy(combos[c], chosen, static_cast<std::size_t>(index->key_count));
                    ++combo_count;
                }
                if (c < combo_count) ++counts[c];
            }
        }
        r = bt_next(h, &position);
    }
    bt_close(h);
    if ((failed || r == RES_FAIL) && tried == 0) {
        // The keys cannot be read: nothing is learned, and the next use tries again.
        index->key_check = TBL_KEY_CHECK_UNKNOWN;
        tbl_error = TBL_ERR_ENGINE;
        return RES_FAIL;
    }
    tbl_error = saved_error;
    if (seen == 0) {  // an index without keys: nothing to learn yet
        index->key_check = TBL_KEY_CHECK_UNKNOWN;
        return RES_OK;
    }
    int best = -1;
    for (int c = 0; c < combo_count; ++c) {
        if (best < 0 || counts[c] > counts[best]) best = c;
    }
    if (tried == 0) {
        index->key_check = TBL_KEY_CHECK_OFF_UNREAD;
        return RES_OK;
    }
    if (best < 0 || counts[best] * 2 <= tried) return RES_OK;
    index->key_layouts = static_cast<std::uint8_t*>(plat_alloc(static_cast<std::size_t>(index->key_count)));
    if (index->key_layouts == nullptr) {
        index->key_check = TBL_KEY_CHECK_UNKNOWN;
        tbl_error = TBL_ERR_NO_MEMORY;
        return RES_FAIL;
    }
    std::memcpy(index->key_layouts, combos[best], static_cast<std::size_t>(index->key_count));
    index->key_check = TBL_KEY_CHECK_ON;
    return RES_OK;
}

// Appends `text` to the problem words at `at`.
void append(std::size_t& at, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append(std::size_t& at, const char* format, ...) {
    if (at >= sizeof table_detail::fetch_problem) return;
    std::va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(table_detail::fetch_problem + at, sizeof table_detail::fetch_problem - at, format, args);
    va_end(args);
    if (n > 0) at = at + static_cast<std::size_t>(n) < sizeof table_detail::fetch_problem ? at + static_cast<std::size_t>(n) : sizeof table_detail::fetch_problem;
}

// The table's name as tbltool takes it: the base name of its data file.
void append_table_name(std::size_t& at, const Table* table) {
    const char* path = table->path != nullptr ? table->path : "";
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '/' || *p == ':') base = p + 1;
    }
    const char* dot = std::strrchr(base, '.');
    const int n = static_cast<int>(dot != nullptr ? dot - base : static_cast<std::ptrdiff_t>(std::strlen(base)));
    append(at, "%.*s", n, base);
}

void say_mismatch(const Table* table, const IndexDesc* index, std::uint32_t position, const std::uint8_t* key,
                  std::int16_t key_length, const KeyFields& fields) {
    std::size_t at = 0;
    append(at, "the index %s names position %lu for key ", index->name, static_cast<unsigned long>(position));
    int offset = 1;
    char words[120];
    for (int k = 0; k < index->key_count; ++k) {
        const auto layout = static_cast<TblKeyLayout>(index->key_layouts[k]);
        const int used = offset < key_length
                             ? tbl_key_field_words(layout, key + offset, key_length - offset, words, sizeof words)
                             : (words[0] = '\0', -1);
        append(at, "%s%s", k > 0 ? ", " : "", words);
        if (used < 0) break;
        offset += used;
    }
    append(at, ", but the record there has key ");
    for (int k = 0; k < index->key_count; ++k) {
        tbl_stored_field_words(static_cast<TblKeyLayout>(index->key_layouts[k]), fields.field[k], words, sizeof words);
        append(at, "%s%s", k > 0 ? ", " : "", words);
    }
    append(at, ": the index file does not match the data file (run tbltool check ");
    append_table_name(at, table);
    append(at, ")");
}

}  // namespace

namespace table_detail {

KeptKey kept_key = {nullptr, 0, -1, 0, 0, {}};
char fetch_problem[640] = {};

void say_unended_body(const Table* table, std::uint32_t position) {
    std::size_t at = 0;
    append(at, "the record at position %lu does not end in a NUL: its length word or its body is damaged (run tbltool check ",
           static_cast<unsigned long>(position));
    append_table_name(at, table);
    append(at, ")");
}

void say_zeroed_tail(const Table* table, std::uint32_t position) {
    std::size_t at = 0;
    append(at, "the record at position %lu holds more fields than the table, all of them empty: its tail was "
               "zeroed (run tbltool check ",
           static_cast<unsigned long>(position));
    append_table_name(at, table);
    append(at, ")");
}

std::int16_t check_record_key(Table* table, IndexDesc* index, std::uint32_t position, const std::uint8_t* given,
                              std::int16_t given_length, char* const* fields, const char* body, std::int32_t length,
                              std::int16_t stored) {
    if (index->key_check == TBL_KEY_CHECK_UNKNOWN && learn(table, index) != RES_OK) return RES_FAIL;
    if (index->key_check != TBL_KEY_CHECK_ON) return RES_OK;
    std::int16_t key_length = 0;
    const std::uint8_t* key = g_key;
    if (given != nullptr) {
        key = given;
        key_length = given_length < 0 ? 0 : given_length;
    } else if (key_kept(index->tree)) {  // read by the step onto this entry
        key = kept_key.bytes;
        key_length = kept_key.length;
    } else if (bt_key_copy(index->tree, g_key, kKeyRoom - 1, &key_length) != RES_OK || key_length < 0) {
        tbl_error = TBL_ERR_ENGINE;
        return RES_FAIL;
    }
    if (key_length > kKeyRoom - 1) key_length = kKeyRoom - 1;
    KeyFields record;
    gather(index, body, length, fields, record);
    if (stored > length + 1) {
        // A cut body (not only its last NUL, which the fetch checked): a key field that reaches
        // the cut is read from the whole body.
        bool whole = true;
        for (int k = 0; k < record.count && whole; ++k) {
            const char* f = fields[index->key_fields[k]];  // null: the field lies behind the cut
            whole = f != nullptr && std::memchr(f, 0, static_cast<std::size_t>(body + length - f)) != nullptr;
        }
        if (!whole) {
            const std::int16_t n = read_whole(table, position);
            if (n <= 0) {
                tbl_error = TBL_ERR_DATA_IO;
                return RES_FAIL;
            }
            gather(index, g_body, n, nullptr, record);
        }
    }
    if (fits_learned(index, key, key_length, record)) return RES_OK;
    if (fits(key, key_length, record, nullptr, nullptr)) return RES_OK;
    say_mismatch(table, index, position, key, key_length, record);
    tbl_error = TBL_ERR_DATA_IO;
    return RES_FAIL;
}

}  // namespace table_detail

const char* tbl_fetch_problem() { return table_detail::fetch_problem; }

std::int16_t tbl_key_check(Table* table, IndexDesc* index, std::int16_t* state) {
    tbl_error = TBL_ERR_NONE;
    if (state != nullptr) *state = TBL_KEY_CHECK_OFF;
    if (!table_detail::is_open(table)) {
        tbl_error = TBL_ERR_NOT_OPEN;
        return RES_FAIL;
    }
    if (index == nullptr || list_contains(&table->indexes, index) != 1) {
        tbl_error = TBL_ERR_NOT_INDEX;
        return RES_FAIL;
    }
    if (index->tag != 0 && index->key_check == TBL_KEY_CHECK_UNKNOWN && learn(table, index) != RES_OK) {
        return RES_FAIL;
    }
    if (state != nullptr) *state = index->tag == 0 ? TBL_KEY_CHECK_OFF : index->key_check;
    return RES_OK;
}

std::int16_t tbl_key_layout(const IndexDesc* index, std::int16_t k) {
    if (index == nullptr || index->key_check != TBL_KEY_CHECK_ON || index->key_layouts == nullptr || k < 0 ||
        k >= index->key_count) {
        return -1;
    }
    return index->key_layouts[k];
}
