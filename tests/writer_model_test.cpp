// The write side against a model: random inserts, updates and deletes in transactions that are
// committed or rolled back, on tables with small pages (many splits, many emptied leaves), keys
// with many duplicates and keys of the longest length a page takes. After every transaction the
// records in the order of every index equal the model's, the index file passes every check of
// the scan that `tbltool check` makes, and the file holds no more pages than the tree needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "index/btree_steps.h"
#include "platform/platform.h"
#include "schema/field_text.h"
#include "schema/field_values.h"
#include "schema/findings.h"
#include "schema/index_scan.h"
#include "schema/key_layout.h"
#include "schema/table_files.h"
#include "table/table.h"
#include "report_fixture.h"
#include "tablebuild/table_writer.h"
#include "test_support.h"
#include "writer/writer.h"

namespace {

namespace fs = std::filesystem;
using Row = std::vector<std::string>;

// Three indexes so that each write has several trees to keep in step: NAME and QTY together, ROW
// alone, and QTY alone. QTY lies in two of them, so changing it alters two keys, while a change of
// PRICE alone alters none. A parse error is recorded by the EXPECT, but the schema is returned all
// the same.
schema::Schema model_schema() {
    schema::Schema s;
    const std::string text = "field ROW long\n"
                             "field NAME text\n"
                             "field QTY short\n"
                             "field PRICE double\n"
                             "index by_name 1 NAME,QTY\n"
                             "index by_row 2 ROW\n"
                             "index by_qty -1 QTY\n";
    EXPECT_EQ(schema::parse_schema(text, s), "");
    return s;
}

// A model of the table: its live records by position.
struct Model {
    // The map is ordered by position, so walking it goes through the records in file order. An
    // update that moves a record therefore has to take out the old key and put in a new one.
    std::map<std::uint32_t, Row> rows;
};

// Encodes a row field by field, in schema order, into the bytes the data file should hold, for
// comparison with the data of a RecordBuffer. The row must have no more values than the schema has
// fields.
std::string body_of(const schema::Schema& s, const Row& row) {
    std::string body;
    for (std::size_t i = 0; i < row.size(); ++i) {
        schema::Value v;
        EXPECT_EQ(schema::parse_value(s.fields[i].type, row[i], v), "");
        schema::append_stored(body, s.fields[i].type, v);
    }
    return body;
}

// Picks the row's values in the order the index lists its fields, which may differ from the
// schema's, and lets make_key encode them. Each field name of the index must be in the schema,
// since the result of find_field is used directly as a subscript.
std::vector<std::uint8_t> key_of(const schema::Schema& s, const schema::IndexDef& index, const Row& row) {
    std::vector<std::string_view> values;
    for (const std::string& f : index.fields) values.push_back(row[static_cast<std::size_t>(schema::find_field(s, f))]);
    std::vector<std::uint8_t> key;
    EXPECT_EQ(schema::make_key(s, index, values, key), "");
    return key;
}

class WriterModel : public ::testing::Test {
protected:
    // Runs after a test that stopped at a failed ASSERT too, when the table or a transaction may
    // still be open, so that nothing open is carried into the next test.
    void TearDown() override { tbl_shutdown(); }

    // The table's live records, read back in stored order into the model, as build reads values.
    void read_model(const fs::path& dir, Model& model) {
        // Opened and closed here, apart from the handle the test opens later. A failed ASSERT
        // leaves only this function, so the tests look at HasFatalFailure after calling it through
        // build.
        Table* t = tbl_open_host(dir.c_str(), "t");
        ASSERT_NE(t, nullptr);
        std::uint32_t pos = t->first_pos;
        for (;;) {
            RecordBuffer* rec = tbl_read_at(t->fd, pos, t->field_count);
            // The first position that gives no record ends the walk. A deleted record reads as
            // null too, so this way of reading suits a table just built, not one that has had
            // deletes.
            if (rec == nullptr) break;
            Row row;
            for (std::int16_t i = 0; i < t->field_count; ++i) {
                std::string text;
                // A null field pointer counts as empty text. The value is turned back into the
                // form parse_value takes, so that body_of and key_of can encode the row again.
                ASSERT_EQ(schema::field_as_input(rec->fields[i] != nullptr ? rec->fields[i] : "",
                                                 schema_.fields[static_cast<std::size_t>(i)].type, text),
                          "");
                row.push_back(text);
            }
            model.rows[pos] = row;
            // A record takes two bytes more than its body: with a body of 20 bytes at position
            // 100, the next record is looked for at 122. The length has to be read before the
            // buffer is freed.
            pos += 2u + static_cast<std::uint32_t>(rec->length);
            tbl_free_record(rec);
        }
        ASSERT_EQ(tbl_close(t), RES_OK);
    }

    // Writes the table and then reads it back, because the model needs the positions the records
    // were given, and add_record is not asked for them. The finish comes before the reading, which
    // opens the files anew. If a step fails the model may be left empty or partly filled, so
    // callers stop on HasFatalFailure.
    void build(const fs::path& dir, int page_size, const std::vector<Row>& rows, Model& model) {
        tablebuild::BuildOptions options;
        options.page_size = page_size;
        tablebuild::TableWriter w;
        ASSERT_EQ(w.open((dir / "t").string(), schema_, options), "");
        for (const Row& r : rows) {
            // The views point into the strings of the row, which stay alive and unchanged until
            // add_record returns.
            std::vector<std::string_view> v(r.begin(), r.end());
            ASSERT_EQ(w.add_record(v), "");
        }
        ASSERT_EQ(w.finish(), "");
        read_model(dir, model);
    }

    // A row of random values: names with many duplicates (some differing in case only), small
    // numbers, and now and then a text as long as the keys it goes into allow, up to the last
    // byte a page of `page_size` bytes takes.
    Row random_row(std::mt19937& rng, int page_size) {
        static const char* const kTexts[] = {"ACME", "acme", "Bolt", "NUT", "Washer", "a", ""};
        std::uniform_int_distribution<int> pick(0, 9);
        std::uniform_int_distribution<int> small(-5, 5);
        Row row;
        for (const schema::FieldDef& f : schema_.fields) {
            if (f.type == schema::FieldType::text) {
                const int p = pick(rng);
                // Picks 7 to 9 give an empty text, as does the last entry of the list, so four in
                // ten texts are empty before the second pass makes some of them long.
                row.push_back(p < 7 ? kTexts[p] : "");
            } else if (f.type == schema::FieldType::float_type || f.type == schema::FieldType::double_type) {
                // Puts a whole part, one random digit and a 5 together: -3 and 7 make "-3.75".
                row.push_back(std::to_string(small(rng)) + "." + std::to_string(pick(rng)) + "5");
            } else {
                row.push_back(std::to_string(small(rng)));
            }
        }
        // A second pass, since the room for a long text depends on the other values in the same
        // key, which must all be there first. Three in ten texts are replaced. A text made long
        // earlier in the pass already counts in the keys measured for a later one.
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (schema_.fields[i].type != schema::FieldType::text || pick(rng) < 7) continue;
            // The room the keys leave this field: the least over the indexes that hold it.
            int room = 200;
            for (const schema::IndexDef& ix : schema_.indexes) {
                if (ix.tag == 0) continue;
                bool holds = false;
                for (const std::string& name : ix.fields) holds |= schema::find_field(schema_, name) == static_cast<int>(i);
                if (!holds) continue;
                // The key with this field empty shows what the other parts cost. If a page took
                // keys of 40 bytes and that key had 6, the text could have 34 characters, each
                // adding one byte to the key.
                Row empty = row;
                empty[i] = "";
                room = std::min(room, schema::max_key_length(page_size) - static_cast<int>(key_of(schema_, ix, empty).size()));
            }
            std::uniform_int_distribution<int> shorter(0, 3);
            // One time in four the length is exactly the room, otherwise one to three less. It is
            // kept at 1 or more because the first character is set below: a room of 2 less 3 would
            // give -1.
            const int length = std::max(1, room - shorter(rng));
            row[i].assign(static_cast<std::size_t>(length), 'x');
            // Only ten first letters, A to J, with the rest all x, so long keys have duplicates
            // too and differ from each other at the first character or in length.
            row[i][0] = static_cast<char>('A' + pick(rng));
        }
        return row;
    }

    // The records in the order of every index, and the index file's soundness and size.
    // `scan`: also the index file as it lies on disk (after a transaction ended).
    void verify(Table* table, const fs::path& dir, const Model& model, const std::string& when, bool scan_file = true) {
        SCOPED_TRACE(when);
        for (const schema::IndexDef& def : schema_.indexes) {
            IndexDesc* index = tbl_find_index(table, def.name.c_str());
            ASSERT_NE(index, nullptr) << def.name;
            std::vector<std::pair<std::vector<std::uint8_t>, std::uint32_t>> expected;
            for (const auto& [pos, row] : model.rows) expected.emplace_back(key_of(schema_, def, row), pos);
            // The comparison takes the position as well as the key, so records with equal keys
            // have one definite order. That is what lets the walk below be compared with the model
            // entry by entry, duplicates included.
            std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
                return schema::entry_less(a.first.data(), static_cast<std::int16_t>(a.first.size()),
                                          static_cast<std::int32_t>(a.second), b.first.data(),
                                          static_cast<std::int16_t>(b.first.size()),
                                          static_cast<std::int32_t>(b.second));
            });
            std::vector<std::uint32_t> got;
            char buffer[4096];
            std::vector<char*> fields(static_cast<std::size_t>(table->field_count) + 1);
            // Anything but RES_OK ends the walk, an error as well as the end of the index. An
            // early stop then shows as a count that is too small.
            for (std::int16_t r = tbl_first(table, index); r == RES_OK; r = tbl_next(table, index)) {
                std::int32_t pos = 0;
                ASSERT_EQ(bt_current(index->tree, &pos), RES_OK);
                // The fetch is made for its result: an entry whose record cannot be read, or does
                // not match it, fails here with its position rather than later as a difference in
                // order.
                ASSERT_EQ(tbl_fetch(table, index, fields.data(), buffer, sizeof buffer), RES_OK)
                    << def.name << " at " << pos << ": " << tbl_fetch_problem();
                got.push_back(static_cast<std::uint32_t>(pos));
                // Keeps a chain of leaves that runs in a circle from looping for ever. With 3
                // records the walk stops at 5 entries, and the count check below then fails.
                if (got.size() > model.rows.size() + 1) break;
            }
            ASSERT_EQ(got.size(), expected.size()) << def.name;
            for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i].second) << def.name << " #" << i;
        }
        // Every record's bytes, and nothing else live in the data file.
        std::int32_t live = 0;
        // The count and the loop below work together: the loop proves that every record of the
        // model is there, the count that there are no others.
        ASSERT_EQ(tbl_live_records(table, &live), RES_OK);
        ASSERT_EQ(static_cast<std::size_t>(live), model.rows.size());
        for (const auto& [pos, row] : model.rows) {
            RecordBuffer* rec = tbl_read_at(table->fd, pos, table->field_count);
            ASSERT_NE(rec, nullptr) << pos;
            const std::string body = body_of(schema_, row);
            ASSERT_EQ(std::string(rec->data, static_cast<std::size_t>(rec->length)), body) << pos;
            tbl_free_record(rec);
        }
        if (!scan_file) return;
        // The scan of `tbltool check` finds nothing; every page is one the tree needs.
        schema::ReadOnlyFile file;
        ASSERT_EQ(file.open((dir / "T.IDX").string()), "");
        std::vector<schema::Finding> findings;
        schema::FindingLog log(nullptr, 10, &findings);
        schema::IndexScan scan;
        schema::scan_index(file, log, scan);
        // Each finding is reported in its own words first; the ASSERT on the total then stops the
        // check.
        for (const auto& f : findings) ADD_FAILURE() << f.kind << ": " << f.where << ": " << f.what;
        ASSERT_EQ(log.total(), 0u);
        ASSERT_EQ(scan.unreachable_pages, 0u);
        // One entry for each record in each index, plus one for each index so that empty trees
        // have room. A tree whose leaves all hold an entry and whose inner pages have at least two
        // children has fewer than twice as many pages as entries. With 3 records and 3 indexes
        // that is 12 entries, so at most 25 pages; with no records, at most 7.
        const std::uint64_t entries = model.rows.size() * schema_.indexes.size() + schema_.indexes.size();
        ASSERT_LE(scan.page_count, 2 * entries + 1);
    }

    // Read by random_row, read_model, build and verify. A test that works on another schema must
    // replace it before calling them. Each test gets a fixture of its own, so a replacement does
    // not reach the next test.
    schema::Schema schema_ = model_schema();
};

// One run of the random test below, with a table, a random sequence and a mix of operations of its
// own.
struct Case {
    const char* what;
    const char* example;  // a table of examples/ to start from, or null: the model schema
    int page_size;
    // Used only with the model schema; a table of examples/ starts with the records of its CSV
    // file.
    int initial_rows;
    int transactions;
    int insert_in_ten;  // of every ten operations, how many insert (the rest update or delete)
    // Fixed for each case, so that a failing run can be repeated with the same operations.
    unsigned seed;
};

// Each transaction works on a copy of the model, which replaces the model only when the commit
// succeeds. After a rollback the copy is dropped and the table is checked against the model from
// before. The handle stays open through all transactions of a case, so what the table keeps in
// memory is tested along with the files.
TEST_F(WriterModel, RandomTransactionsKeepEveryIndexInStepWithTheModel) {
    const Case cases[] = {
        {"pages of 128 bytes, empty at first", nullptr, 128, 0, 160, 5, 1},
        {"pages of 128 bytes, 300 records built, mostly deletes", nullptr, 128, 300, 150, 2, 2},
        {"pages of 512 bytes, 1000 records built", nullptr, 512, 1000, 80, 5, 3},
        {"pages of 512 bytes, 400 records built, deleted down to none", nullptr, 512, 400, 80, 0, 4},
        {"the demo's item table", "item", 512, 0, 80, 5, 5},
        {"the demo's account table", "account", 512, 0, 80, 4, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::ScratchDir dir;
        std::mt19937 rng(c.seed);
        Model model;
        if (c.example != nullptr) {
            const std::string base = std::string(DOSDB_SOURCE_DIR) + "/examples/" + c.example;
            // Starts from an empty schema, so that no field or index of the previous case is left
            // in it.
            schema_ = schema::Schema{};
            ASSERT_EQ(schema::read_schema_file(base + ".schema", schema_), "");
            tablebuild::BuildOptions options;
            options.page_size = c.page_size;
            ASSERT_EQ(tablebuild::build_from_csv((dir.path() / "t").string(), base + ".csv", schema_, options), "");
            read_model(dir.path(), model);
            // An example without records would make the checks of the built table pass without
            // testing anything.
            ASSERT_FALSE(model.rows.empty());
        } else {
            schema_ = model_schema();
            std::vector<Row> rows;
            for (int i = 0; i < c.initial_rows; ++i) rows.push_back(random_row(rng, c.page_size));
            build(dir.path(), c.page_size, rows, model);
        }
        // Catches a failure inside build or read_model, whose ASSERTs return only from the helper
        // itself.
        if (HasFatalFailure()) return;
        Table* table = tbl_open_host(dir.path().c_str(), "t");
        ASSERT_NE(table, nullptr);
        // Checked before the first write, so that a failure further down can be put down to the
        // writer and not to the build.
        verify(table, dir.path(), model, "as built");
        if (HasFatalFailure()) return;
        std::uniform_int_distribution<int> ops(1, 25);
        std::uniform_int_distribution<int> kind(0, 9);
        for (int tx = 0; tx < c.transactions; ++tx) {
            WriteTxn* txn = wr_begin(table, schema_);
            ASSERT_NE(txn, nullptr) << wr_problem();
            Model after = model;
            const int n = ops(rng);
            for (int i = 0; i < n; ++i) {
                const int k = kind(rng);
                // An empty table has nothing to update or delete, so any pick inserts then. This
                // also keeps size() - 1 below from wrapping round.
                if (k < c.insert_in_ten || after.rows.empty()) {
                    const Row r = random_row(rng, c.page_size);
                    std::vector<std::string_view> v(r.begin(), r.end());
                    std::uint32_t pos = 0;
                    ASSERT_EQ(wr_insert(txn, v, &pos), RES_OK) << wr_problem();
                    // The position wr_insert reports is the record's key in the model; later
                    // updates, deletes and checks all rely on it.
                    after.rows[pos] = r;
                    continue;
                }
                std::uniform_int_distribution<std::size_t> which(0, after.rows.size() - 1);
                auto it = after.rows.begin();
                std::advance(it, static_cast<std::ptrdiff_t>(which(rng)));
                const std::uint32_t pos = it->first;
                // With 5 inserts in ten, picks 0 to 4 insert, 5 to 7 delete and 8 and 9 update.
                // With 2, deletes take picks 2 to 7. With 0, picks 8 and 9 delete too, so that
                // case has no updates.
                if (k < 8 || c.insert_in_ten == 0) {
                    ASSERT_EQ(wr_delete(txn, pos), RES_OK) << wr_problem();
                    after.rows.erase(it);
                } else {
                    // Half the updates keep the body's length (one short or long field changed
                    // to a value of the same stored length), half take new values.
                    Row r = random_row(rng, c.page_size);
                    if (k == 8) {
                        // Takes the old row and changes only the first character of its first text
                        // that is not empty: "ACME" becomes "QCME", and "QCME" becomes "RCME", so
                        // the text always really changes. If all texts are empty, the row is
                        // written back unchanged. Either way the body keeps its length.
                        r = it->second;
                        for (std::size_t f = 0; f < r.size(); ++f) {
                            const schema::FieldType t = schema_.fields[f].type;
                            if (t == schema::FieldType::text && !r[f].empty()) {
                                r[f][0] = r[f][0] == 'Q' ? 'R' : 'Q';
                                break;
                            }
                        }
                    }
                    std::vector<std::string_view> v(r.begin(), r.end());
                    std::uint32_t moved = 0;
                    ASSERT_EQ(wr_update(txn, pos, v, &moved), RES_OK) << wr_problem();
                    if (k == 8) {
                        // A body of the same length must be changed where it lies, so the record
                        // keeps its position.
                        EXPECT_EQ(moved, pos);
                    }
                    // The old entry goes first. If the record did not move, both lines mean the
                    // same key, and the other order would erase the row just stored.
                    after.rows.erase(it);
                    after.rows[moved] = r;
                }
            }
            // Two in ten transactions are rolled back.
            if (kind(rng) < 2) {
                ASSERT_EQ(wr_rollback(txn), RES_OK) << wr_problem();
            } else {
                ASSERT_EQ(wr_commit(txn), RES_OK) << wr_problem();
                model = after;
            }
            verify(table, dir.path(), model, "after transaction " + std::to_string(tx));
            if (HasFatalFailure()) return;
        }
        // Closed before the tool runs, so that the tool judges the files as they were left on
        // disk.
        ASSERT_EQ(tbl_close(table), RES_OK);
        EXPECT_FALSE(fs::exists(dir.path() / ".T.DB.journal"));
        // And tbltool check, data file and cross-check included, finds the table sound.
        const report_fixture::RunResult r = report_fixture::tool({"check", "t"}, dir.path());
        EXPECT_TRUE(r.exited && r.status == 0) << r << r.out;
    }
}

// Savepoints inside transactions: random writes with savepoints opened, released and gone back to
// at random; after every going back the table is the model's as of that savepoint, and the
// transaction goes on, to a commit or a rollback.
TEST_F(WriterModel, SavepointsGoBackToTheirStateAndTheTransactionGoesOn) {
    for (const int page_size : {128, 512}) {
        SCOPED_TRACE("pages of " + std::to_string(page_size) + " bytes");
        testing_support::ScratchDir dir;
        // The page size serves as the seed too, so the two runs differ in their operations as
        // well.
        std::mt19937 rng(static_cast<unsigned>(page_size));
        schema_ = model_schema();
        Model model;
        std::vector<Row> rows;
        for (int i = 0; i < 150; ++i) rows.push_back(random_row(rng, page_size));
        build(dir.path(), page_size, rows, model);
        if (HasFatalFailure()) return;
        Table* table = tbl_open_host(dir.path().c_str(), "t");
        ASSERT_NE(table, nullptr);
        std::uniform_int_distribution<int> ops(10, 60);
        std::uniform_int_distribution<int> kind(0, 19);
        for (int tx = 0; tx < 40; ++tx) {
            WriteTxn* txn = wr_begin(table, schema_);
            ASSERT_NE(txn, nullptr) << wr_problem();
            Model after = model;
            std::vector<Model> marks;  // the model at each open savepoint, by level
            const int n = ops(rng);
            for (int i = 0; i < n; ++i) {
                // Out of twenty picks, 0 sets a savepoint, 1 releases one, 2 goes back to one, 3
                // to 11 insert, 12 to 16 delete and 17 to 19 update. Picks 1 and 2 insert when no
                // savepoint is open.
                const int k = kind(rng);
                if (k == 0) {
                    // A new savepoint takes the next free level, which is the number of those open
                    // now.
                    ASSERT_EQ(wr_savepoint(txn, static_cast<int>(marks.size())), RES_OK) << wr_problem();
                    marks.push_back(after);
                } else if (k == 1 && !marks.empty()) {
                    std::uniform_int_distribution<std::size_t> level(0, marks.size() - 1);
                    const std::size_t l = level(rng);
                    ASSERT_EQ(wr_release(txn, static_cast<int>(l)), RES_OK) << wr_problem();
                    // Releasing a level ends it and those above it: with levels 0 to 3 open,
                    // releasing 1 leaves only 0. The writes made since then stay in the
                    // transaction, so the working model does not change.
                    marks.resize(l);
                } else if (k == 2 && !marks.empty()) {
                    std::uniform_int_distribution<std::size_t> level(0, marks.size() - 1);
                    const std::size_t l = level(rng);
                    ASSERT_EQ(wr_rollback_to(txn, static_cast<int>(l)), RES_OK) << wr_problem();
                    // Going back keeps the level itself open and ends those above it: with levels
                    // 0 to 3 open, going back to 1 leaves 0 and 1. The mark is copied, not moved,
                    // because the transaction may go back to it again.
                    marks.resize(l + 1);
                    after = marks[l];
                    // The transaction is still open, so only reads through the table are compared;
                    // the index file on disk is not scanned.
                    verify(table, dir.path(), after,
                           "transaction " + std::to_string(tx) + ", back to savepoint " + std::to_string(l), false);
                    if (HasFatalFailure()) return;
                } else if (k < 12 || after.rows.empty()) {
                    const Row r = random_row(rng, page_size);
                    std::vector<std::string_view> v(r.begin(), r.end());
                    std::uint32_t pos = 0;
                    ASSERT_EQ(wr_insert(txn, v, &pos), RES_OK) << wr_problem();
                    after.rows[pos] = r;
                } else {
                    std::uniform_int_distribution<std::size_t> which(0, after.rows.size() - 1);
                    auto it = after.rows.begin();
                    std::advance(it, static_cast<std::ptrdiff_t>(which(rng)));
                    const std::uint32_t pos = it->first;
                    if (k < 17) {
                        ASSERT_EQ(wr_delete(txn, pos), RES_OK) << wr_problem();
                        after.rows.erase(it);
                    } else {
                        const Row r = random_row(rng, page_size);
                        std::vector<std::string_view> v(r.begin(), r.end());
                        std::uint32_t moved = 0;
                        ASSERT_EQ(wr_update(txn, pos, v, &moved), RES_OK) << wr_problem();
                        after.rows.erase(it);
                        after.rows[moved] = r;
                    }
                }
            }
            // Going back to a level none is open at changes nothing.
            EXPECT_EQ(wr_rollback_to(txn, static_cast<int>(marks.size()) + 5), RES_FAIL);
            EXPECT_EQ(wr_error, WR_ERR_NOT_OPEN);
            // Every fourth transaction is rolled back, 10 of the 40.
            if (tx % 4 == 3) {
                ASSERT_EQ(wr_rollback(txn), RES_OK) << wr_problem();
            } else {
                ASSERT_EQ(wr_commit(txn), RES_OK) << wr_problem();
                model = after;
            }
            verify(table, dir.path(), model, "after transaction " + std::to_string(tx));
            if (HasFatalFailure()) return;
        }
        ASSERT_EQ(tbl_close(table), RES_OK);
        const report_fixture::RunResult r = report_fixture::tool({"check", "t"}, dir.path());
        EXPECT_TRUE(r.exited && r.status == 0) << r << r.out;
    }
}

// A prepared transaction (its changes durable, its journal kept) still commits or rolls back:
// transactions that grow the index file and ones that cut it (deletes that empty leaves).
TEST_F(WriterModel, APreparedTransactionCommitsOrRollsBack) {
    testing_support::ScratchDir dir;
    std::mt19937 rng(7);
    schema_ = model_schema();
    Model model;
    std::vector<Row> rows;
    for (int i = 0; i < 200; ++i) rows.push_back(random_row(rng, 128));
    build(dir.path(), 128, rows, model);
    if (HasFatalFailure()) return;
    Table* table = tbl_open_host(dir.path().c_str(), "t");
    ASSERT_NE(table, nullptr);
    for (int tx = 0; tx < 24; ++tx) {
        WriteTxn* txn = wr_begin(table, schema_);
        ASSERT_NE(txn, nullptr) << wr_problem();
        Model after = model;
        const bool deletes = tx % 2 == 0;
        // A committed round takes 40 records away and then adds 40, so the table goes from 200 to
        // 160 and back and does not run empty.
        for (int i = 0; i < 40 && !after.rows.empty(); ++i) {
            if (deletes) {
                std::uniform_int_distribution<std::size_t> which(0, after.rows.size() - 1);
                auto it = after.rows.begin();
                std::advance(it, static_cast<std::ptrdiff_t>(which(rng)));
                ASSERT_EQ(wr_delete(txn, it->first), RES_OK) << wr_problem();
                after.rows.erase(it);
            } else {
                const Row r = random_row(rng, 128);
                std::vector<std::string_view> v(r.begin(), r.end());
                std::uint32_t pos = 0;
                ASSERT_EQ(wr_insert(txn, v, &pos), RES_OK) << wr_problem();
                after.rows[pos] = r;
            }
        }
        ASSERT_EQ(wr_prepare(txn), RES_OK) << wr_problem();
        // The journal has to outlast the prepare, since a rollback is still possible; both endings
        // below must then remove it.
        EXPECT_TRUE(fs::exists(dir.path() / ".T.DB.journal"));
        if (tx % 4 < 2) {
            ASSERT_EQ(wr_rollback(txn), RES_OK) << wr_problem();
        } else {
            ASSERT_EQ(wr_commit(txn), RES_OK) << wr_problem();
            model = after;
        }
        EXPECT_FALSE(fs::exists(dir.path() / ".T.DB.journal"));
        verify(table, dir.path(), model, "after transaction " + std::to_string(tx));
        if (HasFatalFailure()) return;
    }
    ASSERT_EQ(tbl_close(table), RES_OK);
}

// A refused value leaves the transaction open, so the bad rows all go through the same one, and
// its commit must still succeed.
TEST_F(WriterModel, ValuesThatDoNotFitAreRefusedNamingTheFieldAndChangeNothing) {
    testing_support::ScratchDir dir;
    Model model;
    build(dir.path(), 128, {{"1", "ACME", "3", "1.5"}}, model);
    Table* table = tbl_open_host(dir.path().c_str(), "t");
    ASSERT_NE(table, nullptr);
    WriteTxn* txn = wr_begin(table, schema_);
    ASSERT_NE(txn, nullptr) << wr_problem();
    struct Bad {
        Row row;
        const char* words;
    };
    // Sixty characters make a key longer than a page of 128 bytes takes, though each value would
    // fit its own field. That is why this refusal names the index and not a field.
    const std::string too_long(60, 'y');
    const Bad bads[] = {
        {{"x", "A", "1", "1"}, "ROW: \"x\" is not a number"},
        {{"1", "A", "40000", "1"}, "QTY: \"40000\" does not fit"},
        {{"1", too_long, "1", "1"}, "index by_name: the record's key is"},
    };
    for (const Bad& b : bads) {
        std::vector<std::string_view> v(b.row.begin(), b.row.end());
        EXPECT_EQ(wr_insert(txn, v, nullptr), RES_FAIL);
        EXPECT_EQ(wr_error, WR_ERR_VALUE);
        EXPECT_NE(std::string(wr_problem()).find(b.words), std::string::npos) << wr_problem();
    }
    // No record starts at position 3.
    EXPECT_EQ(wr_delete(txn, 3), RES_FAIL);
    EXPECT_EQ(wr_error, WR_ERR_NO_RECORD);
    // Nothing was accepted, so this commits a transaction without changes, and the model as built
    // still holds.
    ASSERT_EQ(wr_commit(txn), RES_OK) << wr_problem();
    verify(table, dir.path(), model, "after the refusals");
    ASSERT_EQ(tbl_close(table), RES_OK);
}

// Numbers given as numbers (wr_insert_values, wr_update_values) are taken exactly as their text
// would be: the same stored bytes, or the same refusal in the same words, for every numeric type,
// at the edges of each type's range, through the roundings of doubles and floats, and for what is
// not a finite number.
TEST_F(WriterModel, NumbersGivenAsNumbersAreTakenAsTheirTextWouldBe) {
    testing_support::ScratchDir dir;
    schema_ = schema::Schema{};
    // L, F and D are in indexes, so numbers given as numbers go into keys as well as into bodies.
    ASSERT_EQ(schema::parse_schema("field C char\nfield S short\nfield L long\nfield F float\nfield D double\n"
                                   "field T text\nindex by_l 1 L\nindex by_f 2 F,D\n",
                                   schema_),
              "");
    Model model;
    build(dir.path(), 512, {{"1", "1", "1", "1", "1", "x"}}, model);
    Table* table = tbl_open_host(dir.path().c_str(), "t");
    ASSERT_NE(table, nullptr);
    WriteTxn* txn = wr_begin(table, schema_);
    ASSERT_NE(txn, nullptr) << wr_problem();
    // The updates all change this one record, with its position carried from one to the next.
    std::uint32_t target = model.rows.begin()->first;  // the record the updates change (it may move)
    // The last value inside and the first outside the ranges of char, short and long, on both
    // sides of zero. 16777217 is the first whole number a float cannot hold, and 9007199254740993
    // the first a double cannot hold.
    const std::int64_t integers[] = {0, -1, 127, 128, -128, -129, 32767, 32768, -32768, -32769, 2147483647,
                                     2147483648LL, -2147483648LL, -2147483649LL, 16777217, 9007199254740993LL,
                                     std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()};
    // Besides whole numbers and fractions, these hold a value halfway between two floats
    // (1.0000000596046448), the largest float and one beyond it, numbers so small that a float or
    // a double keeps them with fewer digits or as zero, and the infinities and NaN.
    const double reals[] = {0.0, -0.0, 2.5, 3.0, -3.0, 127.0, 128.0, -32769.0, 2147483647.0, 2147483648.0, 1e20, 0.1,
                            1.0 / 3, 16777217.0, 1.0000000596046448, 3.4028234663852886e38, 3.5e38, 1e-40, 1e-310,
                            1.17549435e-38, std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
    std::vector<WrValue> givens;
    std::vector<std::string> texts;
    for (const std::int64_t v : integers) {
        WrValue g;
        g.kind = WrValue::Kind::integer;
        g.integer = v;
        givens.push_back(g);
        texts.push_back(std::to_string(v));
    }
    for (const double v : reals) {
        WrValue g;
        g.kind = WrValue::Kind::real;
        g.real = v;
        givens.push_back(g);
        char buffer[40];
        // Seventeen significant digits are enough to get the same double back, so text and number
        // stand for one value: 0.1 becomes "0.10000000000000001". With fewer digits a difference
        // in the results could come from the text alone.
        std::snprintf(buffer, sizeof buffer, "%.17g", v);
        texts.emplace_back(buffer);
    }
    // What an insert or an update of the row with `field` given that way leaves: the record's
    // bytes, or the refusal's words.
    const auto outcome = [&](bool update, bool typed, std::size_t field, std::size_t k) {
        Row row = {"1", "1", "1", "1", "1", "x"};
        row[field] = texts[k];
        const std::vector<std::string_view> as_text(row.begin(), row.end());
        std::vector<WrValue> as_values(row.size());
        // The other fields are given as text in both forms, so any difference comes from the one
        // field under test. Its entry is then replaced as a whole by the number.
        for (std::size_t i = 0; i < row.size(); ++i) as_values[i].text = as_text[i];
        as_values[field] = givens[k];
        std::uint32_t at = 0;
        // Chooses among four calls: update or insert, each with values or with text.
        const std::int16_t r = update ? typed ? wr_update_values(txn, target, as_values, &at)
                                              : wr_update(txn, target, as_text, &at)
                               : typed    ? wr_insert_values(txn, as_values, &at)
                                          : wr_insert(txn, as_text, &at);
        if (r != RES_OK) return "refused (" + std::to_string(wr_error) + "): " + wr_problem();
        // Follows the record if the update moved it; the next update would otherwise name a
        // position the record has left. A refused update has returned above and leaves the target
        // where it was.
        if (update) target = at;
        RecordBuffer* rec = tbl_read_at(table->fd, at, table->field_count);
        // Made a std::string by hand because the other returns are strings, and a lambda without a
        // stated return type needs them all to agree.
        if (rec == nullptr) return std::string("unreadable");
        std::string bytes(rec->data, static_cast<std::size_t>(rec->length));
        tbl_free_record(rec);
        return bytes;
    };
    int refused = 0;
    // The five numeric fields only; T is left out. With 42 values, each inserted and used in an
    // update, that makes 420 comparisons of text against number.
    for (std::size_t field = 0; field < 5; ++field) {
        for (std::size_t k = 0; k < givens.size(); ++k) {
            for (const bool update : {false, true}) {
                SCOPED_TRACE("field " + std::to_string(field) + ", " + texts[k] + (update ? ", update" : ", insert"));
                const std::string a = outcome(update, false, field, k);
                // Matters for the comparison: once the transaction had ended, both forms would be
                // refused in the same words and the results would agree without testing anything.
                ASSERT_TRUE(wr_active(txn));
                const std::string b = outcome(update, true, field, k);
                ASSERT_TRUE(wr_active(txn));
                EXPECT_EQ(a, b);
                refused += a.rfind("refused", 0) == 0 ? 1 : 0;
            }
        }
    }
    // Had nothing been refused, equal results would say nothing about how the refusals compare.
    EXPECT_GT(refused, 20);  // the edges were reached
    ASSERT_EQ(wr_rollback(txn), RES_OK) << wr_problem();
    ASSERT_EQ(tbl_close(table), RES_OK);
}

// Changes in place are held back from the data file until the commit; the program's own reads
// of the table see them all the same: a record's bytes, the record chain, and a walk through an
// index whose key the update changed (the key check reads the new body). A rollback shows the
// table as it was, a commit as it is.
TEST_F(WriterModel, TheProgramsOwnReadsSeeChangesInPlaceBeforeTheCommit) {
    testing_support::ScratchDir dir;
    Model model;
    build(dir.path(), 128, {{"1", "ACME", "3", "1.5"}, {"2", "BOLT", "4", "2.5"}, {"3", "NUT", "5", "3.5"}}, model);
    ASSERT_EQ(model.rows.size(), 3u);
    // The model is ordered by position, so these are the first two records in the file, the ones
    // with ACME and BOLT.
    const std::uint32_t first = model.rows.begin()->first;
    const std::uint32_t second = std::next(model.rows.begin())->first;
    Table* table = tbl_open_host(dir.path().c_str(), "t");
    ASSERT_NE(table, nullptr);
    IndexDesc* by_name = tbl_find_index(table, "by_name");
    ASSERT_NE(by_name, nullptr);
    // The new name also moves the record from the front of by_name to its end, so the walk below
    // shows whether the index follows the change.
    const Row changed = {"1", "ZINC", "3", "1.5"};  // the same body length: changed in place
    const std::string changed_body = body_of(schema_, changed);
    // The rollback comes first because it must leave the table as built, and the second pass
    // starts from that same state. After a commit the second record would be gone.
    for (const bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "committed" : "rolled back");
        WriteTxn* txn = wr_begin(table, schema_);
        ASSERT_NE(txn, nullptr) << wr_problem();
        std::vector<std::string_view> v(changed.begin(), changed.end());
        std::uint32_t at = 0;
        ASSERT_EQ(wr_update(txn, first, v, &at), RES_OK) << wr_problem();
        ASSERT_EQ(at, first);
        ASSERT_EQ(wr_delete(txn, second), RES_OK) << wr_problem();

        RecordBuffer* rec = tbl_read_at(table->fd, first, table->field_count);
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(std::string(rec->data, static_cast<std::size_t>(rec->length)), changed_body);
        tbl_free_record(rec);
        // A deleted record must read as none at once, although the transaction is still open.
        EXPECT_EQ(tbl_read_at(table->fd, second, table->field_count), nullptr);
        std::int32_t live = 0;
        ASSERT_EQ(tbl_live_records(table, &live), RES_OK);
        EXPECT_EQ(live, 2);
        std::vector<std::string> names;
        for (std::int16_t r = tbl_first(table, by_name); r == RES_OK; r = tbl_next(table, by_name)) {
            char* fields[5] = {};
            char buffer[128];
            ASSERT_EQ(tbl_fetch(table, by_name, fields, buffer, sizeof buffer), RES_OK) << tbl_fetch_problem();
            names.emplace_back(fields[1]);
        }
        // BOLT is deleted and ACME is now ZINC, so two names are left, in key order.
        EXPECT_EQ(names, (std::vector<std::string>{"NUT", "ZINC"}));

        if (!commit) {
            ASSERT_EQ(wr_rollback(txn), RES_OK) << wr_problem();
            verify(table, dir.path(), model, "after the rollback");
        } else {
            ASSERT_EQ(wr_commit(txn), RES_OK) << wr_problem();
            model.rows.erase(second);
            model.rows[first] = changed;
            verify(table, dir.path(), model, "after the commit");
        }
    }
    ASSERT_EQ(tbl_close(table), RES_OK);
}

TEST_F(WriterModel, AReadOnlyTableIsRefusedAsReadOnlyAndLeftAsItWas) {
    testing_support::ScratchDir dir;
    Model model;
    build(dir.path(), 128, {{"1", "ACME", "3", "1.5"}}, model);
    // Set before the table is opened, as it governs how files are opened.
    plat_open_reading_only(true);
    Table* table = tbl_open_host(dir.path().c_str(), "t");
    ASSERT_NE(table, nullptr);
    WriteTxn* txn = wr_begin(table, schema_);
    // Beginning a transaction succeeds even here; the refusal comes with the first write.
    ASSERT_NE(txn, nullptr) << wr_problem();
    const Row r = {"2", "BOLT", "1", "2"};
    std::vector<std::string_view> v(r.begin(), r.end());
    EXPECT_EQ(wr_insert(txn, v, nullptr), RES_FAIL);
    EXPECT_EQ(wr_error, WR_ERR_READ_ONLY);
    EXPECT_NE(std::string(wr_problem()).find("read-only"), std::string::npos) << wr_problem();
    EXPECT_EQ(wr_commit(txn), RES_FAIL);  // the failure ended the transaction
    EXPECT_EQ(wr_error, WR_ERR_NOT_OPEN);
    EXPECT_FALSE(fs::exists(dir.path() / ".T.DB.journal"));
    // Put back for whatever opens files later. The table below is still the one opened for reading
    // only, and its reads must work as usual.
    plat_open_reading_only(false);
    verify(table, dir.path(), model, "after the refusal");
    ASSERT_EQ(tbl_close(table), RES_OK);
}

}  // namespace
