// The schema inference measured on a seeded campaign of tables: columns as real tables hold them
// (prices in cents and in dollars, counts, dates as YYYYMMDD, Unix times, measurements with a few
// decimals, codes, names, flags) and adversarial ones (random bits, longs whose bytes are letters,
// floats of many digits), in tables built by our builder and in tables whose index file holds
// each key field's stored bytes, as another writer lays keys out. Goals: realistic columns of
// 4 or more records typed right at least 99.5% of the time, every index definition right, no
// field typed wrong without being called a guess, and few realistic fields called guesses. The
// figures are printed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <functional>
#include <map>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "dos/values.h"
#include "schema/findings.h"
#include "schema/index_scan.h"
#include "schema/key_layout.h"
#include "schema/schema_infer.h"
#include "schema/table_files.h"
#include "tablebuild/table_writer.h"
#include "tablebuild/tree_writer.h"
#include "test_support.h"

namespace {

using schema::FieldType;

// The same tables under the sanitizers: about 2 s in the normal build, 6 s there.
constexpr int kTables = 1200;

using Rng = std::mt19937_64;

// The plain overload of std::to_chars writes the fewest digits that read back as the same value: a
// third as a float gives "0.33333334". So the builder gets the exact value drawn, and a computed
// column gets its many digits. The buffer is not NUL-terminated, hence the length taken from
// r.ptr.
template <typename T>
std::string shortest(T v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Both ends are included, so uniform(rng, 0, 9) has ten outcomes, and lo must not exceed hi. Each
// call advances the one generator the campaign shares: adding, dropping or moving a draw changes
// all that is drawn after it.
long long uniform(Rng& rng, long long lo, long long hi) { return std::uniform_int_distribution<long long>(lo, hi)(rng); }

// Writes a whole number of units with the point set `places` digits from the right, without
// passing through floating point. The zeros put in front leave a digit before the point:
// decimal(5, 2) grows "5" to "005" and gives "0.05"; decimal(-1234, 1) gives "-123.4". The sign is
// taken off first so that the padding does not land before it.
std::string decimal(long long units, int places) {
    const bool negative = units < 0;
    std::string digits = std::to_string(negative ? -units : units);
    while (static_cast<int>(digits.size()) <= places) digits.insert(digits.begin(), '0');
    if (places > 0) digits.insert(digits.end() - places, '.');
    return (negative ? "-" : "") + digits;
}

// A kind of column: its type and a maker of one value.
struct Kind {
    const char* name;
    // Both the type the builder is told and the one the inference is expected to find again.
    FieldType type;
    bool realistic;  // false: adversarial
    // Called once per record. The text must be one the builder takes for the type, since run_table
    // stops at a record that add_record refuses.
    std::function<std::string(Rng&)> value;
    // Adversarial columns whose bytes are those of a realistic column of another type (longs of
    // four letters are four-letter codes; floats of random digits are Unix times; random bits are
    // a random long and a random float), so that
    // nothing in the values can tell them apart: counted, and not held to the silence goal.
    bool like_another = false;
};

// The list run_table draws from by position, so its order and length are part of what the seed
// gives. It needs at least one realistic and one adversarial kind, or the draw there would not
// end. Names should differ, because the figures are gathered by name.
std::vector<Kind> kinds() {
    // Draws n characters, repeats allowed, from the set. The makers below capture this by copy,
    // since they are called after kinds() has returned; a reference to the local would then
    // dangle.
    const auto letters = [](Rng& r, int n, const char* set) {
        std::string s;
        const auto len = static_cast<long long>(std::char_traits<char>::length(set));
        for (int i = 0; i < n; ++i) s += set[uniform(r, 0, len - 1)];
        return s;
    };
    // Static, so that the makers can use the arrays without a capture after kinds() has returned.
    // The ranges drawn for them are written out as 0 to 9 and 0 to 8 and must follow the arrays if
    // a name is added or removed.
    static const char* first[] = {"Anna", "Bert", "Carl", "Dora", "Emil", "Frieda", "Gustav", "Hanna", "Ida", "Jon"};
    static const char* last[] = {"Meyer", "Schmidt", "Olsen", "Dupont", "Rossi", "Smith", "Brown", "Lee", "Novak"};
    return {
        {"price in cents", FieldType::long_type, true, [](Rng& r) { return std::to_string(uniform(r, 99, 500000)); }},
        {"count", FieldType::long_type, true, [](Rng& r) { return std::to_string(uniform(r, 0, 100000)); }},
        {"quantity", FieldType::short_type, true, [](Rng& r) { return std::to_string(uniform(r, 0, 500)); }},
        {"signed quantity", FieldType::short_type, true, [](Rng& r) { return std::to_string(uniform(r, -100, 100)); }},
        {"year", FieldType::short_type, true, [](Rng& r) { return std::to_string(uniform(r, 1950, 2030)); }},
        {"date YYYYMMDD", FieldType::long_type, true,
         [](Rng& r) {
             // Builds the number digit group by digit group: 2010, 7 and 4 give 20100000 + 700 + 4
             // = 20100704. Days stop at 28 so that each month, February too, gives a real date.
             return std::to_string(uniform(r, 1990, 2025) * 10000 + uniform(r, 1, 12) * 100 + uniform(r, 1, 28));
         }},
        {"Unix time", FieldType::long_type, true,
         [](Rng& r) { return std::to_string(uniform(r, 1104537600, 1356998399)); }},
        {"Unix date", FieldType::long_type, true,
         [](Rng& r) { return std::to_string(uniform(r, 12784, 15705) * 86400); }},
        {"amount in cents", FieldType::long_type, true,
         [](Rng& r) { return std::to_string(uniform(r, -5000000, 5000000)); }},
        {"record id", FieldType::long_type, true, [](Rng& r) { return std::to_string(uniform(r, 1, 999999)); }},
        {"account number", FieldType::long_type, true,
         [](Rng& r) { return std::to_string(uniform(r, 1000000000, 2099999999)); }},
        {"measurement", FieldType::float_type, true,
         [](Rng& r) {
             // The number of decimals is drawn for each value, not once for the column, so one
             // column mixes them: 12345 units may become 1234.5, 123.45 or 12.345.
             const int places = static_cast<int>(uniform(r, 1, 3));
             return decimal(uniform(r, 1, 99999), places);
         }},
        {"price in dollars", FieldType::float_type, true,
         [](Rng& r) { return decimal(uniform(r, 50, 9999999), 2); }},
        {"rate", FieldType::float_type, true, [](Rng& r) { return decimal(uniform(r, 1, 99), 2); }},
        {"signed measurement", FieldType::float_type, true,
         [](Rng& r) { return decimal(uniform(r, -50000, 50000), 1); }},
        {"double price", FieldType::double_type, true, [](Rng& r) { return decimal(uniform(r, 1, 99999999), 2); }},
        {"double measurement", FieldType::double_type, true,
         [](Rng& r) { return decimal(uniform(r, -9999999, 9999999), 3); }},
        {"small char", FieldType::char_type, true, [](Rng& r) { return std::to_string(uniform(r, 0, 20)); }},
        {"flag char", FieldType::char_type, true, [](Rng& r) { return std::to_string(uniform(r, 0, 1)); }},
        {"code AAN8", FieldType::text, true,
         [letters](Rng& r) { return letters(r, 3, "ABCDEFGHIJKLMNOPQRSTUVWXYZ") + letters(r, 1, "0123456789"); }},
        {"state code", FieldType::text, true, [letters](Rng& r) { return letters(r, 2, "ACDEFGHIKLMNOPRSTUVWXY"); }},
        {"flag Y/N", FieldType::text, true, [letters](Rng& r) { return letters(r, 1, "YN"); }},
        {"SKU", FieldType::text, true,
         [letters](Rng& r) { return letters(r, 2, "ABCDEFGHIJKLMNOPQRSTUVWXYZ") + letters(r, 6, "0123456789"); }},
        {"date as text", FieldType::text, true,
         [](Rng& r) { return std::to_string(uniform(r, 1990, 2025) * 10000 + uniform(r, 101, 1228)); }},
        {"name", FieldType::text, true,
         [](Rng& r) {
             return std::string(first[uniform(r, 0, 9)]) + " " + last[uniform(r, 0, 8)];
         }},
        {"town with accents", FieldType::text, true,
         [](Rng& r) {
             // Five of the six names hold one byte above 0x7F, which is not valid UTF-8 there;
             // Paris holds none. A hex escape takes in all hex digits that follow it, so a name
             // with a letter from a to f right after the escape has to be split into two literals.
             static const char* towns[] = {"M\x81nchen", "K\x94ln", "Z\x81rich", "G\x94teborg", "Paris", "S\xE1o"};
             return std::string(towns[uniform(r, 0, 5)]);
         }},
        // Adversarial.
        {"random long", FieldType::long_type, false,
         [](Rng& r) { return std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(r()))); }},
        {"long of letters", FieldType::long_type, false,
         [](Rng& r) {
             // Packs four capitals into the four bytes of a long: A, B, C, D give 0x41424344,
             // which is 1094861636. The top byte is at most 0x5A, so the number is never negative,
             // and whichever end is stored first the bytes are letters.
             std::uint32_t u = 0;
             for (int i = 0; i < 4; ++i) u = (u << 8) | static_cast<std::uint32_t>(uniform(r, 'A', 'Z'));
             return std::to_string(static_cast<std::int32_t>(u));
         }, true},
        {"computed float", FieldType::float_type, false,
         [](Rng& r) { return shortest(static_cast<float>(uniform(r, 1, 100000)) / 3.0f); }, true},
        {"random float", FieldType::float_type, false,
         [](Rng& r) {
             // Bit patterns with all exponent bits set are infinities and NaNs, one in 256 of
             // them, and are drawn again. So the number of draws from the generator varies here
             // from value to value.
             for (;;) {
                 const float f = std::bit_cast<float>(static_cast<std::uint32_t>(r()));
                 if (std::isfinite(f)) return shortest(f);
             }
         }, true},
        {"short of letters", FieldType::short_type, false,
         [](Rng& r) { return std::to_string(uniform(r, 'A', 'Z') * 256 + uniform(r, 'a', 'z')); }, true},
        {"zero long", FieldType::long_type, false, [](Rng&) { return std::string("0"); }},
        {"signs text", FieldType::text, false, [letters](Rng& r) { return letters(r, 4, "#!*&%$"); }},
        {"computed double", FieldType::double_type, false,
         [](Rng& r) { return shortest(static_cast<double>(uniform(r, 1, 100000)) / 7.0); }},
    };
}

// An index file whose keys hold each key field's stored bytes, its NUL included, as another
// writer makes them, for the table the builder wrote.
void write_stored_keys(const std::string& data_path, const std::string& index_path, const schema::Schema& s) {
    // The data file is read back rather than the drawn values reused, because the keys need each
    // record's position and its bytes as stored. The assertions return from this function only, so
    // callers wrap it in ASSERT_NO_FATAL_FAILURE.
    schema::ReadOnlyFile f;
    ASSERT_EQ(f.open(data_path), "");
    schema::DataHeader h;
    ASSERT_EQ(schema::read_data_header(f, h), "");
    // Two parallel arrays: keys[i] belongs with positions[i], so each push to one needs a push to
    // the other.
    std::vector<std::vector<std::uint8_t>> keys;
    std::vector<std::int32_t> positions;
    // Each index gets a catalogue entry, one with tag 0 too. In such an entry the place of the
    // record position is taken by the index's tag.
    for (const schema::IndexDef& x : s.indexes) {
        keys.push_back(schema::catalog_entry(s, x));
        positions.push_back(x.tag);
    }
    schema::RecordWalk walk(f, h.first_pos);
    schema::StoredRecord r;
    std::string problem;
    while (walk.next(r, problem) == schema::RecordWalk::Step::record) {
        const schema::SplitFields fields = schema::split_fields(r.body);
        for (const schema::IndexDef& x : s.indexes) {
            // An index with tag 0 is only named in the catalogue and gets no keys of records.
            if (x.tag == 0) continue;
            // A key is the tag byte, then for each key field its bytes and a NUL, in the index's
            // field order and not the table's. An index on F2 and F0 in a record where they hold
            // "AB" and "7" as text gives the tag byte, A, B, 0, 7, 0.
            std::vector<std::uint8_t> key{schema::tag_byte(x.tag)};
            for (const std::string& name : x.fields) {
                // The result is used as a subscript unchecked: the names in an index of the
                // campaign are taken from the fields of the same schema, so the lookup finds them.
                const auto n = static_cast<std::size_t>(schema::find_field(s, name));
                key.insert(key.end(), fields.fields[n].begin(), fields.fields[n].end());
                key.push_back(0);
            }
            keys.push_back(key);
            positions.push_back(static_cast<std::int32_t>(r.position));
        }
    }
    // The entries point into the bytes held by `keys`, so they are made once it is complete, and
    // `keys` has to stay unchanged until write_tree has returned.
    std::vector<tablebuild::TreeEntryRef> entries;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        entries.push_back({keys[i].data(), static_cast<std::int16_t>(keys[i].size()), positions[i]});
    }
    // The same order the schema code uses for entries. The position takes part, so records with
    // equal keys still have a fixed order. Sorting moves the entries and not `keys`, which is why
    // each entry carries its own position.
    std::sort(entries.begin(), entries.end(), [](const tablebuild::TreeEntryRef& a, const tablebuild::TreeEntryRef& b) {
        return schema::entry_less(a.key, a.length, a.position, b.key, b.length, b.position);
    });
    ASSERT_EQ(tablebuild::write_tree(index_path, entries, tablebuild::TreeShape{}), "");
}

// Totals over the whole campaign, added to by run_table table by table. The counts of fields start
// at tables of 4 records, while the two silent counts also take in tables of 1 to 3.
struct Figures {
    int tables = 0;
    int tables_with_records = 0;
    int stored_layout = 0;
    int realistic = 0;           // realistic fields of 4 or more records
    int realistic_right = 0;
    int realistic_guesses = 0;
    int adversarial = 0;
    int adversarial_right = 0;
    int adversarial_guesses = 0;
    int indexes = 0;
    int indexes_right = 0;
    // A table counts once here, however many of its fields are silently wrong. This is the count
    // the test holds to zero.
    int silent_tables = 0;  // tables with records and a field typed wrong that is not called a guess
    // Takes only tables not already in silent_tables, so the two counts do not overlap. It is
    // printed and has no limit.
    int silent_alike = 0;   // the same, by a column that is like another in its bytes (Kind::like_another)
    struct PerKind {
        int fields = 0;
        int wrong = 0;
        int guesses = 0;
        int silent = 0;
        // The first wrong field of this kind, called a guess or not; later ones are only counted.
        std::string example;
    };
    std::map<std::string, PerKind> kinds;
    std::vector<std::string> silent_examples;
};

// Two types give the same dump of these values.
bool dumps_alike(FieldType a, FieldType b, const std::vector<std::string>& values) {
    if (a == b) return true;
    // A long and a float both take four bytes, and zero is four zero bytes in either, so a column
    // of nothing but "0" cannot tell them apart and either answer is right. One "5" among the
    // zeros ends that. The test is on the text given to the builder. With no values at all any
    // type will do, as there is nothing to dump.
    const bool four = (a == FieldType::long_type || a == FieldType::float_type) &&
                      (b == FieldType::long_type || b == FieldType::float_type);
    return values.empty() ||
           (four && std::all_of(values.begin(), values.end(), [](const std::string& v) { return v == "0"; }));
}

// The answer of the inference that reads only what it needs is the one of the inference that
// weighs every value and scans the index file whole: types, guesses, every note.
void expect_as_whole_read(const schema::TableFiles& files, const std::string& what) {
    schema::InferredSchema bounded;
    schema::InferredSchema whole;
    ASSERT_EQ(schema::infer_schema(files, bounded), "") << what;
    ASSERT_EQ(schema::infer_schema_whole(files, whole), "") << what;
    // The two answers are compared as written schema text, which also makes a failure readable.
    // The guesses and the record count are compared directly below.
    std::string a;
    std::string b;
    ASSERT_EQ(schema::schema_file_text(bounded, a), "");
    ASSERT_EQ(schema::schema_file_text(whole, b), "");
    EXPECT_EQ(a, b) << what;
    EXPECT_EQ(bounded.guesses, whole.guesses) << what;
    EXPECT_EQ(bounded.records, whole.records) << what;
}

// Draws one table, has the builder write it, infers its schema from the files alone and adds the
// outcome to the figures. The draws must keep their order for the seed to give the same campaign.
// The kinds are kept by pointer, so the caller's vector must stay as it is during the call.
void run_table(int number, Rng& rng, const std::vector<Kind>& kinds, Figures& fig) {
    testing_support::ScratchDir dir;
    const int field_count = static_cast<int>(uniform(rng, 1, 7));
    const bool stored_layout = uniform(rng, 0, 1) == 1;
    // One table in ten is nearly empty, with 0 to 3 records; the others have 4 to 80 and so count
    // in the rates.
    const int records = uniform(rng, 0, 9) == 0 ? static_cast<int>(uniform(rng, 0, 3)) : static_cast<int>(uniform(rng, 4, 80));
    schema::Schema s;
    std::vector<const Kind*> made;
    for (int i = 0; i < field_count; ++i) {
        // One field in eight adversarial.
        const bool adversarial = uniform(rng, 0, 7) == 0;
        const Kind* k = nullptr;
        // Draws again until the kind is from the wanted group: the condition holds while a
        // realistic kind turns up for an adversarial field or the other way round. The same kind
        // may be taken for several fields of a table.
        do {
            k = &kinds[static_cast<std::size_t>(uniform(rng, 0, static_cast<long long>(kinds.size()) - 1))];
        } while (k->realistic == adversarial);
        made.push_back(k);
        s.fields.push_back({"F" + std::to_string(i), k->type});
    }
    const int index_count = static_cast<int>(uniform(rng, 0, 3));
    // Taking the first few of a shuffled list of distinct tags means that no two indexes share
    // one. Zero is left out because the extra index below uses it.
    std::vector<int> tags = {1, 2, 3, 4, 5, -1, -2, 7};
    std::shuffle(tags.begin(), tags.end(), rng);
    for (int i = 0; i < index_count; ++i) {
        schema::IndexDef x;
        x.name = "by_" + std::to_string(i);
        x.tag = tags[static_cast<std::size_t>(i)];
        // One or two key fields, but no more than the table has; the cap also keeps the range
        // valid for a table of one field.
        const int keys = static_cast<int>(uniform(rng, 1, std::min(2, field_count)));
        // A shuffled list of field numbers, of which the first are taken, so that an index does
        // not name a field twice and may name them out of table order. With three fields shuffled
        // to 2, 0, 1 and two keys, the index is on F2, F0.
        std::vector<int> order(static_cast<std::size_t>(field_count));
        for (int f = 0; f < field_count; ++f) order[static_cast<std::size_t>(f)] = f;
        std::shuffle(order.begin(), order.end(), rng);
        for (int k = 0; k < keys; ++k) x.fields.push_back(s.fields[static_cast<std::size_t>(order[static_cast<std::size_t>(k)])].name);
        s.indexes.push_back(x);
    }
    // One table in five gets this index as well. With tag 0 it is in the catalogue but, in the
    // stored layout, has no keys.
    if (uniform(rng, 0, 4) == 0) s.indexes.push_back({"stored", 0, {s.fields.front().name}});
    // The texts handed to the builder, by field, kept for dumps_alike to judge a type that differs
    // from the one declared.
    std::vector<std::vector<std::string>> columns(s.fields.size());
    tablebuild::TableWriter w;
    const std::string name = (dir.path() / ("t" + std::to_string(number))).string();
    ASSERT_EQ(w.open(name, s, {}), "");
    for (int r = 0; r < records; ++r) {
        std::vector<std::string> row;
        for (std::size_t f = 0; f < made.size(); ++f) row.push_back(made[f]->value(rng));
        // The views borrow from `row`, which must not change before add_record has returned.
        std::vector<std::string_view> views(row.begin(), row.end());
        ASSERT_EQ(w.add_record(views), "") << testing::PrintToString(row);
        for (std::size_t f = 0; f < row.size(); ++f) columns[f].push_back(row[f]);
    }
    ASSERT_EQ(w.finish(), "");
    schema::TableFiles files;
    ASSERT_EQ(schema::find_table_files(name, files), "");
    // The builder's index file is replaced after finish() and before the first inference, so the
    // inference sees just one of the two key layouts.
    if (stored_layout) {
        ASSERT_NO_FATAL_FAILURE(write_stored_keys(files.data_path, files.index_path, s));
        ++fig.stored_layout;
    }
    ASSERT_NO_FATAL_FAILURE(expect_as_whole_read(files, "campaign table " + std::to_string(number)));
    schema::InferredSchema got;
    ASSERT_EQ(schema::infer_schema(files, got), "");
    ++fig.tables;
    if (records > 0) ++fig.tables_with_records;
    // Must stop the run on a mismatch, since the loop below uses the builder's field numbers on
    // the inferred fields, guesses and notes.
    ASSERT_EQ(got.schema.fields.size(), s.fields.size());
    bool silent = false;
    bool silent_alike = false;
    for (std::size_t f = 0; f < s.fields.size(); ++f) {
        const FieldType t = got.schema.fields[f].type;
        const bool right = dumps_alike(t, s.fields[f].type, columns[f]);
        const bool guess = !got.guesses[f].empty();
        // Silently wrong: a type that would change the dump, with no word that it is a guess.
        // Adversarial kinds count here like realistic ones, unless marked like_another.
        if (!right && !guess && records > 0) {
            (made[f]->like_another ? silent_alike : silent) = true;
            if (!made[f]->like_another && fig.silent_examples.size() < 10) {
                fig.silent_examples.push_back(std::string(made[f]->name) + " read as " + schema::field_type_name(t) +
                                              ", " + std::to_string(records) + " records: " + got.field_notes[f]);
            }
        }
        // Tables of 1 to 3 records have been checked for silence above but stay out of the rates:
        // so few values may not settle a type.
        if (records < 4) continue;
        if (made[f]->realistic) {
            ++fig.realistic;
            fig.realistic_right += right ? 1 : 0;
            fig.realistic_guesses += guess ? 1 : 0;
        } else {
            ++fig.adversarial;
            fig.adversarial_right += right ? 1 : 0;
            fig.adversarial_guesses += guess ? 1 : 0;
        }
        // The first use of a name creates its entry with all counts at zero.
        Figures::PerKind& k = fig.kinds[made[f]->name];
        ++k.fields;
        k.wrong += right ? 0 : 1;
        k.guesses += guess ? 1 : 0;
        k.silent += !right && !guess ? 1 : 0;
        if (!right && k.example.empty()) {
            k.example = std::string("read as ") + schema::field_type_name(t) +
                        (stored_layout ? ", stored keys" : ", builder keys") + ", " + std::to_string(records) +
                        " records: " + got.field_notes[f];
        }
    }
    if (silent) ++fig.silent_tables;
    if (silent_alike && !silent) ++fig.silent_alike;
    // An index is right only if name, tag and key fields all agree, the fields in the same order.
    // The break keeps one definition from being counted twice.
    for (const schema::IndexDef& x : s.indexes) {
        ++fig.indexes;
        for (const schema::IndexDef& y : got.schema.indexes) {
            if (y.name == x.name && y.tag == x.tag && y.fields == x.fields) {
                ++fig.indexes_right;
                break;
            }
        }
    }
    // The loop above would not notice an index the inference made up, nor one given twice; the
    // count does.
    EXPECT_EQ(got.schema.indexes.size(), s.indexes.size());
}

TEST(SchemaInference, SeededCampaignOfRealisticAndAdversarialColumns) {
    const std::vector<Kind> k = kinds();
    // One generator runs through all tables, so a given table depends on the ones before it: to
    // see table 700 again, the loop has to run from 0. The standard leaves the distributions'
    // algorithms open, so another standard library may draw other tables from the same seed.
    Rng rng(20270102);
    Figures fig;
    for (int i = 0; i < kTables; ++i) {
        ASSERT_NO_FATAL_FAILURE(run_table(i, rng, k, fig));
    }
    // A share of nothing is given as 100 so that an empty group does not divide by zero; 995 of
    // 1000 gives 99.5.
    const auto pct = [](int n, int of) { return of == 0 ? 100.0 : 100.0 * n / of; };
    std::printf("campaign: %d tables (%d with records, %d with stored-byte keys)\n", fig.tables,
                fig.tables_with_records, fig.stored_layout);
    std::printf("realistic fields of 4+ records: %d, typed right %.2f%%, called guesses %.2f%%\n", fig.realistic,
                pct(fig.realistic_right, fig.realistic), pct(fig.realistic_guesses, fig.realistic));
    std::printf("adversarial fields of 4+ records: %d, typed right %.2f%%, called guesses %.2f%%\n", fig.adversarial,
                pct(fig.adversarial_right, fig.adversarial), pct(fig.adversarial_guesses, fig.adversarial));
    std::printf("index definitions right: %d of %d\n", fig.indexes_right, fig.indexes);
    std::printf("tables with records whose dump is wrong in silence: %d (and %d by a column whose bytes are those of "
                "a realistic column of another type)\n",
                fig.silent_tables, fig.silent_alike);
    for (const auto& [name, per] : fig.kinds) {
        std::printf("  %-20s %4d fields, %3d wrong, %3d guesses, %3d wrong in silence%s%s\n", name.c_str(), per.fields,
                    per.wrong, per.guesses, per.silent, per.example.empty() ? "" : "; e.g. ", per.example.c_str());
    }
    for (const std::string& e : fig.silent_examples) std::printf("  wrong in silence: %s\n", e.c_str());
    // The goals. Only realistic fields have limits on types and guesses; the adversarial rates are
    // just printed, but a silent error in an adversarial column still fails the last check unless
    // its kind is marked like_another.
    EXPECT_GE(pct(fig.realistic_right, fig.realistic), 99.5);
    EXPECT_LE(pct(fig.realistic_guesses, fig.realistic), 3.0);
    EXPECT_EQ(fig.indexes_right, fig.indexes);
    EXPECT_EQ(fig.silent_tables, 0);
}

// Tables made to mislead an inference that stops looking at a field's values once the first ones
// seem to settle it: what only a later record shows (a value of another width, a code page byte,
// a control byte) must still count, as a whole read counts it.
std::string encoded_double(double v) {
    // The bytes of the stored form of a double, meant for a field declared text. That way a table
    // can hold a double in some records and something else in others, which a field declared
    // double could not.
    char buf[20];
    return val_put_double(v, buf);
}
std::string encoded_short(std::int16_t v) {
    char buf[8];
    return val_put_short(v, buf);
}

struct MisleadingTable {
    const char* name;
    const char* schema;  // as the builder writes it: fields typed text hold the bytes given
    int records;
    // Gives the values of one record, called for rows 0 to records - 1 in order; it is told the
    // count so that it can place its odd row relative to the end.
    std::function<std::vector<std::string>(int row, int records)> row;
    // These often differ from the types in `schema`: a field declared text but filled with stored
    // longs is expected to come out as long.
    std::vector<FieldType> expected;  // the types the whole read gives
    bool code_page_note;              // whether a code page is said
    bool damaged = false;             // the body of a record near the end made one field short
};

// Makes the record `back` records from the end lose its last NUL, so that its body no longer
// holds the fields: damage only a walk to the end finds.
void damage_near_end(const std::string& data_path, int back) {
    std::vector<std::uint32_t> ends;
    {
        // A scope of its own, so that the file is closed again before it is opened for writing
        // below.
        schema::ReadOnlyFile f;
        ASSERT_EQ(f.open(data_path), "");
        schema::DataHeader h;
        ASSERT_EQ(schema::read_data_header(f, h), "");
        schema::RecordWalk walk(f, h.first_pos);
        schema::StoredRecord r;
        std::string problem;
        while (walk.next(r, problem) == schema::RecordWalk::Step::record) {
            // The file offset of the last byte of the body, which starts 2 bytes after the
            // record's position: a record at 100 with a body of 10 bytes fills 102 to 111, and 111
            // is kept.
            ends.push_back(r.position + 2 + static_cast<std::uint32_t>(r.body.size()) - 1);
        }
    }
    // Keeps the subtraction below from wrapping when there are too few records. Counting starts at
    // 0 for the last record, so `back` of 7 means the eighth from the end.
    ASSERT_GT(ends.size(), static_cast<std::size_t>(back));
    // Opening for both reading and writing keeps the contents; for writing alone it would empty
    // the file. One byte is overwritten, so the file's size and the positions of the records stay
    // as they were.
    std::fstream out(data_path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(ends[ends.size() - 1 - static_cast<std::size_t>(back)]);
    out.put('x');
}

TEST(SchemaInference, WhatOnlyTheLastRecordsShowCountsAsInAWholeRead) {
    // In 3000 records this is row 2993, with six ordinary ones after it, so a look at just the
    // first records and the very last would miss it.
    const auto near_end = [](int row, int records) { return row == records - 7; };
    const std::vector<MisleadingTable> cases = {
        {"eight bytes of a double in every record but an empty one near the end",
         "field D text\nfield N text\n", 3000,
         [&](int r, int n) {
             // A field of doubles needs eight bytes in each record; the one empty value rules that
             // out, and text is expected.
             return std::vector<std::string>{near_end(r, n) ? "" : encoded_double(r * 0.25 + 1), "n" + std::to_string(r)};
         },
         {FieldType::text, FieldType::text}, false},
        {"a short in every record but one of four bytes near the end, with a code page byte in the short ones",
         "field S text\n", 3000,
         [&](int r, int n) {
             // Written as two literals because "\x01C" would be read as the single byte 0x1C. The
             // four bytes are A, B, 1 and C.
             if (near_end(r, n)) return std::vector<std::string>{"AB\x01" "C"};
             // A control byte in most, a byte above 0x7F among letters in some.
             return std::vector<std::string>{r % 5 == 0 ? std::string("a\x81") : encoded_short(static_cast<std::int16_t>(r % 7 + 1))};
         },
         {FieldType::text}, true},
        {"text of varied lengths with a code page byte only in the last record", "field NAME text\nfield Q short\n",
         3000,
         [&](int r, int n) {
             return std::vector<std::string>{r == n - 1 ? std::string("M\x81ller") : "name" + std::to_string(r),
                                             std::to_string(r % 9)};
         },
         {FieldType::text, FieldType::short_type}, true},
        // Big enough to be read in runs on several threads once every field is settled.
        {"as above, over 150,000 records", "field S text\nfield N text\n", 150000,
         [&](int r, int n) {
             // The two fields have their odd values in different rows, 149993 for S and 149999 for
             // N, so each must be noticed on its own.
             if (near_end(r, n)) return std::vector<std::string>{"AB\x01" "C", "n"};
             return std::vector<std::string>{r % 5 == 0 ? std::string("a\x81") : encoded_short(static_cast<std::int16_t>(r % 7 + 1)),
                                             r == n - 1 ? std::string("M\x81ller") : "name" + std::to_string(r % 1000)};
         },
         {FieldType::text, FieldType::text}, true},
        {"a short and text over 150,000 records, a code page byte in the last", "field Q short\nfield N text\n", 150000,
         [&](int r, int n) {
             return std::vector<std::string>{std::to_string(r % 9 + 1),
                                             r == n - 1 ? std::string("M\x81ller") : "name" + std::to_string(r % 1000)};
         },
         {FieldType::short_type, FieldType::text}, true},
        {"a short and text over 150,000 records, one body near the end damaged", "field Q short\nfield N text\n",
         150000,
         [&](int r, int) { return std::vector<std::string>{std::to_string(r % 9 + 1), "name" + std::to_string(r % 1000)}; },
         {FieldType::short_type, FieldType::text}, false, true},
        {"four bytes over 150,000 records: prices as floats first, small longs after", "field L text\nfield N text\n",
         150000,
         [&](int r, int) {
             char buf[12];
             // The first 5000 rows hold prices from 1.00 to 50.99 as floats, the other 145,000
             // hold longs from 1 to 50. Judged by the first rows the field is a float; over all of
             // them long is expected.
             const std::string v = r < 5000 ? val_put_float(static_cast<float>((r % 9000 + 100) / 100.0), buf)
                                            : val_put_long(r % 50 + 1, buf);
             return std::vector<std::string>{v, "name" + std::to_string(r % 1000)};
         },
         {FieldType::long_type, FieldType::text}, false},
        {"floats over 150,000 records, the keys of an index on them", "field F float\nfield N text\nindex by_f 1 F\n",
         150000,
         [&](int r, int) {
             return std::vector<std::string>{std::to_string(r % 7000) + "." + std::to_string(r % 10) + "5",
                                             "name" + std::to_string(r % 1000)};
         },
         {FieldType::float_type, FieldType::text}, false},
        {"a double throughout", "field D double\nfield T text\n", 3000,
         [&](int r, int) { return std::vector<std::string>{std::to_string(r) + ".25", "t" + std::to_string(r % 13)}; },
         {FieldType::double_type, FieldType::text}, false},
        {"eight letters in every record, a control byte only in the last", "field W text\n", 3000,
         [&](int r, int n) { return std::vector<std::string>{r == n - 1 ? std::string("\x01" "BCDEFGH") : "ABCDEFGH"}; },
         {FieldType::double_type}, false},
        {"eight letters in every record but one of seven near the end", "field W text\n", 3000,
         [&](int r, int n) { return std::vector<std::string>{near_end(r, n) ? "ABCDEFG" : "ABCDEFGH"}; },
         {FieldType::text}, false},
        {"small longs, and one float near the end", "field L text\n", 3000,
         [&](int r, int n) {
             char buf[12];
             // The opposite of the cases where one odd record decides: a single float among 2999
             // small longs has the right width and must not change the type.
             const std::string v = near_end(r, n) ? val_put_float(3.75f, buf) : val_put_long(r % 50 + 1, buf);
             return std::vector<std::string>{v};
         },
         {FieldType::long_type}, false},
        {"three indexes over a tree of several levels, one of them bytewise",
         "field A short\nfield B short\nfield C text\nindex first 1 A\nindex last -1 B\nindex mid 66 C,A\n", 20000,
         [&](int r, int) {
             return std::vector<std::string>{std::to_string(r % 3000), std::to_string(r % 17), "c" + std::to_string(r % 101)};
         },
         {FieldType::short_type, FieldType::short_type, FieldType::text}, false},
    };
    for (const MisleadingTable& c : cases) {
        // Names the case in the message of any check that fails below, also those inside
        // expect_as_whole_read.
        SCOPED_TRACE(c.name);
        testing_support::ScratchDir dir;
        schema::Schema s;
        ASSERT_EQ(schema::parse_schema(c.schema, s), "");
        tablebuild::TableWriter w;
        const std::string name = (dir.path() / "t").string();
        ASSERT_EQ(w.open(name, s, {}), "");
        for (int r = 0; r < c.records; ++r) {
            const std::vector<std::string> row = c.row(r, c.records);
            ASSERT_EQ(w.add_record(std::vector<std::string_view>(row.begin(), row.end())), "");
        }
        ASSERT_EQ(w.finish(), "");
        schema::TableFiles files;
        ASSERT_EQ(schema::find_table_files(name, files), "");
        // Done once the table is finished and before the first inference, so the bounded and the
        // whole read both meet the same damage.
        if (c.damaged) {
            ASSERT_NO_FATAL_FAILURE(damage_near_end(files.data_path, 7));
        }
        ASSERT_NO_FATAL_FAILURE(expect_as_whole_read(files, c.name));
        schema::InferredSchema got;
        ASSERT_EQ(schema::infer_schema(files, got), "");
        ASSERT_EQ(got.schema.fields.size(), c.expected.size());
        for (std::size_t f = 0; f < c.expected.size(); ++f) EXPECT_EQ(got.schema.fields[f].type, c.expected[f]) << f;
        EXPECT_EQ(!got.code_page_note.empty(), c.code_page_note) << got.code_page_note;
        if (c.damaged) {
            // The damaged record must not be counted as read. The check for an empty list comes
            // before back(), which needs at least one note.
            EXPECT_LT(got.records, static_cast<std::uint64_t>(c.records));
            ASSERT_FALSE(got.notes.empty());
            EXPECT_NE(got.notes.back().find("the types come from the records that could be read"), std::string::npos);
        } else {
            EXPECT_EQ(got.records, static_cast<std::uint64_t>(c.records));
        }
    }
}

// The bounded scan of an index file reads only the catalogue's pages and those of the first keys
// of each index, and finds there what a whole scan finds: the catalogue and the samples.
TEST(SchemaInference, TheBoundedIndexScanFindsTheWholeScansCatalogueAndSamples) {
    testing_support::ScratchDir dir;
    schema::Schema s;
    ASSERT_EQ(schema::parse_schema("field A short\nfield B text\nindex first 1 A\nindex last -1 B\n"
                                   "index mid 66 B,A\nindex none 3 A\n",
                                   s),
              "");
    tablebuild::TableWriter w;
    const std::string name = (dir.path() / "t").string();
    ASSERT_EQ(w.open(name, s, {}), "");
    for (int r = 0; r < 20000; ++r) {
        const std::string a = std::to_string(r % 3000);
        const std::string b = "b" + std::to_string(r % 101);
        ASSERT_EQ(w.add_record({a, b}), "");
    }
    ASSERT_EQ(w.finish(), "");
    schema::TableFiles files;
    ASSERT_EQ(schema::find_table_files(name, files), "");
    schema::IndexScan scans[2];
    // Pass 0 scans the file whole, pass 1 with the bound; all other settings are the same, so any
    // difference comes from the bound alone.
    for (int bounded = 0; bounded < 2; ++bounded) {
        schema::ReadOnlyFile f;
        ASSERT_EQ(f.open(files.index_path), "");
        schema::FindingLog log(nullptr, 1);
        scans[bounded].samples_per_tag = 256;
        scans[bounded].keep_keys = false;
        scans[bounded].bounded = bounded == 1;
        schema::scan_index(f, log, scans[bounded]);
        EXPECT_EQ(log.total(), 0u);
    }
    const schema::IndexScan& whole = scans[0];
    const schema::IndexScan& bounded = scans[1];
    EXPECT_TRUE(bounded.bounded_whole);
    // Guards the point of the bounded scan: it has to read under a quarter of the leaf pages.
    // Without this a scan that read everything would pass as well.
    EXPECT_LT(bounded.leaf_pages * 4, whole.leaf_pages);
    ASSERT_EQ(bounded.catalog.size(), whole.catalog.size());
    for (std::size_t i = 0; i < whole.catalog.size(); ++i) {
        EXPECT_EQ(bounded.catalog[i].name, whole.catalog[i].name);
        EXPECT_EQ(bounded.catalog[i].fields, whole.catalog[i].fields);
        // Samples are filed under the tag byte of the key, not under the index's number in the
        // catalogue.
        const std::uint8_t tag = schema::tag_byte(whole.catalog[i].tag);
        ASSERT_EQ(bounded.samples[tag].size(), whole.samples[tag].size()) << whole.catalog[i].name;
        // Each index has 20,000 keys, so both scans must stop at the limit of 256 set above and
        // not run out of keys.
        EXPECT_EQ(whole.samples[tag].size(), 256u);
        for (std::size_t k = 0; k < whole.samples[tag].size(); ++k) {
            EXPECT_EQ(bounded.samples[tag][k].position, whole.samples[tag][k].position);
            EXPECT_EQ(bounded.samples[tag][k].key, whole.samples[tag][k].key);
        }
    }
}

// The cached inference gives a table's schema again while its files keep their identity, size and
// modification time, and works it out again once they change.
TEST(SchemaInference, TheCacheKeepsASchemaWhileTheFilesStayAsTheyWere) {
    testing_support::ScratchDir dir;
    schema::Schema s;
    ASSERT_EQ(schema::parse_schema("field N long\nfield NAME text\nindex by_n 1 N\n", s), "");
    tablebuild::TableWriter w;
    const std::string name = (dir.path() / "t").string();
    ASSERT_EQ(w.open(name, s, {}), "");
    for (int i = 0; i < 20; ++i) {
        const std::string n = std::to_string(i * 37);
        const std::string text = "name" + std::to_string(i);
        ASSERT_EQ(w.add_record({n, text}), "");
    }
    ASSERT_EQ(w.finish(), "");
    schema::TableFiles files;
    ASSERT_EQ(schema::find_table_files(name, files), "");
    schema::InferredSchema first;
    // Fills the cache; the later calls are judged against what is kept here.
    ASSERT_EQ(schema::infer_schema_cached(files, first), "");
    ASSERT_EQ(first.schema.fields[0].type, FieldType::long_type);

    // The records made text of the same size, the modification time put back: the cache answers.
    struct stat st {};
    // Taken before the file is touched, to put its times back after the rewrite.
    ASSERT_EQ(::stat(files.data_path.c_str(), &st), 0);
    std::string bytes;
    {
        std::ifstream in(files.data_path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    {
        // Every byte of every body but its NULs becomes 'x': the numbers turn into words.
        schema::ReadOnlyFile f;
        ASSERT_EQ(f.open(files.data_path), "");
        schema::DataHeader h;
        ASSERT_EQ(schema::read_data_header(f, h), "");
        schema::RecordWalk walk(f, h.first_pos);
        schema::StoredRecord r;
        std::string problem;
        while (walk.next(r, problem) == schema::RecordWalk::Step::record) {
            for (std::size_t i = 0; i < r.body.size(); ++i) {
                // The NULs stay, so the fields keep their number and lengths and the records still
                // read; only the values change. A body byte i lies at the record's position plus 2
                // plus i.
                if (r.body[i] != '\0') bytes[r.position + 2 + i] = 'x';
            }
        }
    }
    {
        // The added `in` flag keeps the stream from emptying the file. It is written over in
        // place, so it stays the same file with the same size.
        std::ofstream out(files.data_path, std::ios::binary | std::ios::in);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // Access time first, then modification time, as utimensat expects, down to the nanosecond. The
    // file's change time cannot be set this way, so the check below holds only while the cache
    // does not go by it.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, files.data_path.c_str(), times, 0), 0);
    schema::InferredSchema again;
    ASSERT_EQ(schema::infer_schema_cached(files, again), "");
    EXPECT_EQ(again.schema.fields[0].type, FieldType::long_type);
    // Shows that the rewrite took effect: read afresh the field is text. Without this, the check
    // above would also pass if the file had not changed at all.
    schema::InferredSchema fresh;
    ASSERT_EQ(schema::infer_schema(files, fresh), "");
    EXPECT_EQ(fresh.schema.fields[0].type, FieldType::text);

    // A new modification time: worked out again.
    const struct timespec later[2] = {st.st_atim, {st.st_mtim.tv_sec + 5, st.st_mtim.tv_nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, files.data_path.c_str(), later, 0), 0);
    schema::InferredSchema changed;
    ASSERT_EQ(schema::infer_schema_cached(files, changed), "");
    EXPECT_EQ(changed.schema.fields[0].type, FieldType::text);
}

}  // namespace
