// Tests of `tbltool check` and `tbltool stat`: the tables the builder makes are sound at every page
// size; each damaged fixture gives its finding and status 1, never a crash, a hang or a changed
// file; the findings are bounded per kind; stat describes the tree.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "common/bytes.h"
#include "tbltool_support.h"

namespace {

using namespace tbltool_support;

// Runs the built tool on small tables in scratch directories and judges it by exit status, output
// text and the bytes left on disk. A test builds the "parts" table, may damage it, runs the tool
// on it and compares status and text with what that state must give. Index damage goes through
// `patch_index`, which edits a parsed copy in memory and writes it back; data damage is done on
// raw bytes at record positions. The order matters: a baseline of the files is taken after the
// damage and before the tool runs, so a later difference can only come from the tool. In these
// tests status 0 stands for sound, 1 for findings and 2 for a command that could not run.
class TbltoolCheck : public ::testing::Test {
protected:
    // Tests that loop over several tables make their own ScratchDir per round instead, so that one
    // round's files cannot leak into the next.
    testing_support::ScratchDir dir;
};

// ---- Sound tables ---------------------------------------------------------------------------------

TEST_F(TbltoolCheck, TablesTheBuilderMakesAreSoundAtEveryPageSize) {
    // One table layout to build; `fill` is passed to the builder together with the page size, so
    // both full and sparsely filled pages are covered.
    struct Shape {
        int page_size;
        int fill;
        int rows;
    };
    // The last shape has no rows: an empty table must also be reported as sound, with 0 records
    // and 0 keys.
    for (const Shape& s :
         {Shape{512, 100, 300}, Shape{256, 50, 300}, Shape{128, 10, 200}, Shape{96, 100, 150}, Shape{512, 100, 0}}) {
        SCOPED_TRACE("page size " + std::to_string(s.page_size) + ", fill " + std::to_string(s.fill));
        testing_support::ScratchDir d;
        build_parts(d.path(), s.rows, s.page_size, s.fill);
        // Taken after the build and compared after both runs, which makes check's read-only
        // promise part of the test.
        const auto before = file_states(d.path());
        // The empty string stands for a run without a schema, so each shape is checked once on its
        // structure alone and once with the schema's help.
        for (const char* schema : {"", "--schema"}) {
            std::vector<std::string> args{"check", "parts"};
            if (*schema != '\0') {
                // The schema goes into the fixture's directory and not into `d`; a new file in `d`
                // would upset the comparison of the states before and after.
                report_fixture::write_text(dir / "parts.schema", kPartsSchema);
                args.push_back("--schema");
                args.push_back((dir / "parts.schema").string());
            }
            const RunResult r = tool(args, d.path());
            ASSERT_TRUE(r.exited) << r;
            EXPECT_EQ(r.status, 0) << r.out;
            // Four of the five indexes hold one key per record and "stored" holds none, so 300
            // rows give 1200 keys. The text behind the last ", " is copied from the real output,
            // which leaves that final part unchecked while everything before it must match
            // exactly.
            EXPECT_EQ(r.out, "parts: sound: " + std::to_string(s.rows) + " records (0 deleted), 5 indexes, " +
                                 std::to_string(s.rows * 4) + " keys, " + r.out.substr(r.out.rfind(", ") + 2));
            EXPECT_EQ(r.err, "");
        }
        EXPECT_EQ(file_states(d.path()), before);
    }
}

// Builds the example tables from the source tree and checks each with its own schema, so an
// example that the tool no longer accepts shows up here.
TEST_F(TbltoolCheck, TheSampleTablesAreSound) {
    for (const char* name : {"item", "account"}) {
        SCOPED_TRACE(name);
        const std::string src = std::string(DOSDB_SOURCE_DIR) + "/examples/" + name;
        // An ASSERT, because a failed build would leave check with no table to look at and hide
        // the real cause.
        ASSERT_EQ(tool({"build", name, "--csv", src + ".csv", "--schema", src + ".schema"}, dir.path()).status, 0);
        const RunResult r = tool({"check", name, "--schema", src + ".schema"}, dir.path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // Only the verdict is matched, not the counts, so rows can be added to the examples
        // without touching this test.
        EXPECT_NE(r.out.find(": sound: "), std::string::npos) << r.out;
    }
}

// ---- Damaged fixtures --------------------------------------------------------------------------------

struct Damage {
    // Names the case in the failure trace; it plays no part in the damage itself.
    const char* what;
    std::function<void(const fs::path& dir)> make;  // damages the "parts" table in `dir`
    std::string finding;                            // a part of the line check must print
};

// Reads the whole index file, lets `change` edit it and writes it back. A failed ASSERT inside
// `change` leaves only that function: the write still happens, and the failure is recorded against
// the running test.
void patch_index(const fs::path& dir, const std::function<void(IndexFile&)>& change) {
    IndexFile f = read_index(dir / "PARTS.IDX");
    change(f);
    write_bytes(dir / "PARTS.IDX", f.b);
}

// The edits rely on the table the test below builds: 200 records, pages of 128 bytes, fill 50.
// With far fewer records or larger pages there might be no fourth leaf, or the root might itself
// be a leaf, and several edits would miss their target.
std::vector<Damage> damages() {
    // Each finding is only a stable fragment of the expected line. Numbers that depend on the
    // layout, such as most page numbers and offsets, are left out.
    return {
        {"a flipped check word", [](const fs::path& d) { patch_index(d, [](IndexFile& f) { f.b[24] ^= 0x01; }); },
         "PARTS.IDX: page 0: the check word is"},
        {"keys out of order",
         [](const fs::path& d) {
             patch_index(d, [](IndexFile& f) {
                 // Slots 0 and 2 are both used below, so the leaf has to hold at least three keys;
                 // page 0 means that no such leaf was found.
                 const std::uint32_t p = f.leaf_of_tag(1, 3);
                 ASSERT_NE(p, 0u);
                 // A leaf slot is 8 bytes, and swapping two whole slots keeps each key with its
                 // record position. Both keys stay valid and only their order is wrong, which
                 // isolates this finding from the others.
                 for (int k = 0; k < 8; ++k) std::swap(f.b[f.slot(p, 0) + k], f.b[f.slot(p, 2) + k]);
             });
         },
         "are out of order"},
        {"a broken leaf chain",
         [](const fs::path& d) { patch_index(d, [](IndexFile& f) { put32(f.b, f.base(f.leaves()[1]) + 8, 0); }); },
         "leaves of the tree are not on it"},
        {"a cycle in the leaf chain",
         [](const fs::path& d) {
             patch_index(d, [](IndexFile& f) {
                 const auto leaves = f.leaves();
                 // The next link lies 8 bytes into a leaf. Sending leaf 3 back to leaf 1 makes the
                 // chain run 0, 1, 2, 3, 1, 2, 3 and so on, so a walk that does not remember where
                 // it has been would never end.
                 put32(f.b, f.base(leaves[3]) + 8, leaves[1]);
             });
         },
         "the leaf chain has a cycle"},
        {"a cycle in the tree",
         [](const fs::path& d) {
             patch_index(d, [](IndexFile& f) {
                 const std::uint32_t root = f.root();
                 // Slot 0 starts at byte 16 of the page and the child number lies 8 bytes into it,
                 // so the write lands at page offset 24. A descent that trusts the link would go
                 // down for ever.
                 put32(f.b, f.base(root) + 16 + 8, root);  // slot 0's child is the root itself
             });
         },
         "reached a second time"},
        {"a slot outside its page",
         [](const fs::path& d) {
             // Offset 12 holds the slot count. 1000 slots of 8 bytes need 8000 bytes, far more
             // than the 128 of the page, so check has to test the count before it reads the slots.
             patch_index(d, [](IndexFile& f) { store_i16(&f.b[f.base(f.leaf_of_tag(2)) + 12], 1000); });
         },
         "slots fit in a page of 128 bytes"},
        {"a key outside its page",
         [](const fs::path& d) {
             // The first two bytes of a slot give the key's offset in its page. 0xFFF0 is 65520,
             // and reading there without a range check would leave the page.
             patch_index(d, [](IndexFile& f) { store_u16(&f.b[f.slot(f.leaf_of_tag(2), 1)], 0xFFF0); });
         },
         "does not lie inside the page"},
        {"a key pointing past the data file",
         [](const fs::path& d) {
             patch_index(d, [](IndexFile& f) {
                 const std::uint32_t p = f.leaf_of_tag(4);  // by_id: unique keys
                 const std::uint32_t count = static_cast<std::uint32_t>(f.count(p));
                 // The record position lies 4 bytes into the slot. The value is still positive as
                 // a signed 32-bit number, so it is refused for lying beyond the file and not for
                 // its sign.
                 put32(f.b, f.slot(p, static_cast<int>(count) - 1) + 4, 0x7FFFFF00u);
             });
         },
         "past the end of the data file"},
        {"a truncated data file",
         [](const fs::path& d) {
             Bytes data = read_bytes(d / "PARTS.DB");
             // Seven bytes less leave the last record incomplete. The finding gives just the start
             // of the line, since the offset is not worked out here.
             data.resize(data.size() - 7);
             write_bytes(d / "PARTS.DB", data);
         },
         "PARTS.DB: offset "},
        {"a catalogue entry naming a missing field",
         [](const fs::path& d) {
             patch_index(d, [](IndexFile& f) {
                 std::uint32_t page = 0;
                 int slot = 0;
                 // Fills in `page` and `slot`; the edit below would hit an unrelated byte if the
                 // entry had not been found.
                 ASSERT_TRUE(f.find_catalog_entry("by_qty", page, slot));
                 const std::size_t key = f.base(page) + get16(f.b, f.slot(page, slot));
                 // The key starts with a tag byte, then come the six letters of "by_qty" and one
                 // more byte, so the field name begins at 1 + 6 + 1 = 8. Only a letter changes, so
                 // the lengths still fit and the missing field is the sole fault.
                 f.b[key + 1 + 6 + 1] = 'X';  // "QTY" becomes "XTY"
             });
         },
         "key field \"XTY\" is not a field of the data file"},
        {"a record missing from an index",
         [](const fs::path& d) {
             patch_index(d, [](IndexFile& f) {
                 const std::uint32_t p = f.leaf_of_tag(4, 3);
                 // Lowering the count by one hides the last slot while its bytes stay in the page.
                 // The tree remains well formed, so the loss can only be noticed by comparing the
                 // records with the index.
                 store_i16(&f.b[f.base(p) + 12], static_cast<std::int16_t>(f.count(p) - 1));
             });
         },
         "the record has no key in index \"by_id\""},
        {"a data key of no index",
         [](const fs::path& d) {
             patch_index(d, [](IndexFile& f) {
                 const std::uint32_t p = f.leaf_of_tag(4, 3);
                 const int last = f.count(p) - 1;
                 // The first byte of a key is the tag of its index. Using the last key of the leaf
                 // touches no key before it.
                 f.b[f.base(p) + get16(f.b, f.slot(p, last))] = 5;  // by_id has tag 4; 5 is no tag
             });
         },
         "belong to no index of the catalogue"},
        {"a record with a field too few",
         [](const fs::path& d) {
             Bytes data = read_bytes(d / "PARTS.DB");
             const auto positions = report_fixture::record_positions(data);
             // The record starts with a 2-byte length word, then "r1007" takes 5 bytes, so the NUL
             // that ends the field is at 2 + 5. Overwriting it joins the first two fields and
             // turns 8 into 7, while the record's length and the positions of later records stay
             // right.
             data[positions[7] + 2 + 5] = 'x';  // the NUL behind "r1007"
             write_bytes(d / "PARTS.DB", data);
         },
         "the record holds 7 fields, the header names 8"},
        {"a missing index file", [](const fs::path& d) { fs::remove(d / "PARTS.IDX"); },
         "PARTS.IDX: the index file is missing"},
        {"a huge length word",
         [](const fs::path& d) {
             const Bytes data = read_bytes(d / "PARTS.DB");
             const auto positions = report_fixture::record_positions(data);
             // 32767 is the largest value a signed 16-bit word can hold. A negative word would
             // mark the record as deleted, which is a different case.
             report_fixture::set_length_word(d / "PARTS.DB", positions[5], 32767);
         },
         "the record's length word says 32767 bytes"},
        {"a page size above the engine's",
         [](const fs::path& d) {
             patch_index(d, [](IndexFile& f) {
                 store_i16(f.b.data(), 4096);
                 // Has to come after the page size is changed. With a stale check word the header
                 // would be faulted for that, and the page size would not be what is tested.
                 report_fixture::fix_check_word(f.b);
             });
         },
         "above the engine's 512"},
        {"an unreachable page",
         [](const fs::path& d) { patch_index(d, [](IndexFile& f) { f.b.insert(f.b.end(), f.page_size(), 0); }); },
         "not reached from the root"},
        {"a data file header with an empty field-name block",
         [](const fs::path& d) {
             Bytes b = read_bytes(d / "PARTS.DB");
             // The first two bytes hold the length of the field-name block; the field count in the
             // next two is left as it was.
             b[0] = 0;
             b[1] = 0;
             write_bytes(d / "PARTS.DB", b);
         },
         "PARTS.DB: offset 0: the header's field-name block is empty (length 0)"},
    };
}

// Runs check, stat and both kinds of dump over each damaged table. They share one copy of it, so
// the unchanged-files checks also show that no command altered the input of the next.
TEST_F(TbltoolCheck, EachDamagedFixtureGivesItsFindingAndStatusOneAndChangesNothing) {
    for (const Damage& damage : damages()) {
        SCOPED_TRACE(damage.what);
        testing_support::ScratchDir d;
        build_parts(d.path(), 200, 128, 50);
        // Must come before the two baselines, or the damage itself would count as a change made by
        // the tool.
        damage.make(d.path());
        const auto before = file_states(d.path());
        const auto before_bytes = report_fixture::snapshot(d.path());
        const RunResult r = tool({"check", "parts"}, d.path());
        // Separates a crash or a hang from a wrong status, as a status means nothing unless the
        // process ended by itself.
        ASSERT_TRUE(r.exited) << r;
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(damage.finding), std::string::npos) << r.out;
        // The leading newline demands at least one line above the summary, so a summary without
        // its findings fails.
        EXPECT_NE(r.out.find("\nparts: "), std::string::npos) << r.out;  // the summary line
        EXPECT_NE(r.out.find(" finding"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
        // stat gets through it too, and neither of them wrote anything.
        const RunResult s = tool({"stat", "parts"}, d.path());
        ASSERT_TRUE(s.exited) << s;
        EXPECT_EQ(s.status, 1) << s.out;
        EXPECT_EQ(file_states(d.path()), before);
        // So does dump, by its index walk too (the reports' walk): it writes nothing either.
        for (const char* format : {"csv", "jsonl"}) {
            const RunResult u = tool({"dump", "parts", "--format", format}, d.path());
            ASSERT_TRUE(u.exited) << u;
            // Both 0 and 1 are allowed, because some damage is confined to the index and leaves a
            // dump in stored order complete.
            EXPECT_LE(u.status, 1) << u;
            const RunResult v = tool({"dump", "parts", "--index", "by_id", "--format", format}, d.path());
            ASSERT_TRUE(v.exited) << v;
            EXPECT_LE(v.status, 1) << v;
        }
        // Compares the contents once more after the dumps, which ran after the last comparison of
        // the file states.
        EXPECT_EQ(report_fixture::snapshot(d.path()), before_bytes);
    }
}

TEST_F(TbltoolCheck, WithItsSchemaCheckFindsAKeyThatIsNotTheOneItsRecordMakes) {
    build_parts(dir.path(), 50);
    report_fixture::write_text(dir / "parts.schema", kPartsSchema);
    Bytes data = read_bytes(dir / "PARTS.DB");
    const auto positions = report_fixture::record_positions(data);
    // Record 3's NAME ("Bolt", behind "r1003") becomes "Bolu": its keys in by_name and by_qty
    // (QTY, NAME) still say BOLT.
    const std::size_t name = positions[3] + 2 + 6;
    // Guards the offset: 2 bytes of length word, 5 of "r1003" and 1 NUL put NAME at 8. If the row
    // layout changes, the test stops here and does not damage some other field.
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(&data[name]), 4), "Bolt");
    // One letter replaces another, so the length word and all later record positions remain valid.
    data[name + 3] = 'u';
    write_bytes(dir / "PARTS.DB", data);
    // Without a schema, check cannot work out the key a record should have, so this mismatch goes
    // unnoticed on purpose.
    EXPECT_EQ(tool({"check", "parts"}, dir.path()).status, 0) << "the files are sound as such";
    const RunResult r = tool({"check", "parts", "--schema", (dir / "parts.schema").string()}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("the key of index \"by_name\" for the record at offset " + std::to_string(positions[3]) +
                         " is not the key its fields make"),
              std::string::npos)
        << r.out;
    // Exactly two: NAME is part of the keys of by_name and by_qty, while by_id and by_amount are
    // built from other fields and still match.
    EXPECT_NE(r.out.find("2 findings (data file 0, index file 0, catalogue 0, cross-check 2)"), std::string::npos)
        << r.out;
}

TEST_F(TbltoolCheck, FindingsAreBoundedPerKind) {
    build_parts(dir.path(), 200, 128, 50);
    // Every record loses its keys in by_name: zero the tag bytes' leaves' counts.
    patch_index(dir.path(), [](IndexFile& f) {
        for (std::uint32_t p : f.leaves()) {
            // An empty leaf starts as false. A leaf qualifies only if all its keys begin with tag
            // 1, so leaves shared with another index keep their keys and no finding about that
            // index is provoked.
            bool only_names = f.count(p) > 0;
            for (int i = 0; i < f.count(p); ++i) only_names = only_names && f.first_key_byte(p, i) == 1;
            if (only_names) store_i16(&f.b[f.base(p) + 12], 0);
        }
    });
    const RunResult r = tool({"check", "parts", "--max-findings", "3"}, dir.path());
    EXPECT_EQ(r.status, 1);
    std::size_t missing = 0;
    // Counts the separate mentions by searching again one character behind the last hit.
    for (std::size_t at = r.out.find("has no key in index"); at != std::string::npos;
         at = r.out.find("has no key in index", at + 1)) {
        ++missing;
    }
    EXPECT_EQ(missing, 3u) << r.out;
    // The rest must be summed up in one line and not dropped silently, or a reader would take
    // three for the full number.
    EXPECT_NE(r.out.find("more of the kind \"record without key\""), std::string::npos) << r.out;
}

// Status 2 is kept apart from status 1 so that a script can tell "the table is damaged" from
// "nothing was checked".
TEST_F(TbltoolCheck, ItCannotRunWithoutADataFileOrWithABadCommandLine) {
    // A table that does not exist, no table at all, a limit of zero findings and a name of fifteen
    // letters.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"check", "nothere"}, std::vector<std::string>{"check"},
          std::vector<std::string>{"check", "x", "--max-findings", "0"},
          std::vector<std::string>{"check", "muchtoolongname"}}) {
        const RunResult r = tool(args, dir.path());
        EXPECT_EQ(r.status, 2) << r;
        // Finding the text at position 0 means that the message starts with the tool's name.
        EXPECT_EQ(r.err.rfind("tbltool: ", 0), 0u) << r.err;
    }
}

TEST_F(TbltoolCheck, GarbageFilesGiveFindingsNotCrashes) {
    // The fixed seed repeats the same damage on each run, so a round that fails can be reproduced
    // by its number.
    std::mt19937 rng(11);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        testing_support::ScratchDir d;
        build_parts(d.path(), 60, 128, 60);
        Bytes idx = read_bytes(d.path() / "PARTS.IDX");
        Bytes data = read_bytes(d.path() / "PARTS.DB");
        // Spares the first 128 bytes, which are page 0. With a broken header the tool could stop
        // there, and the damaged pages behind it would never be read.
        for (int k = 0; k < 30; ++k) idx[128 + rng() % (idx.size() - 128)] = static_cast<std::uint8_t>(rng());
        // Here any byte may be hit, the header included.
        for (int k = 0; k < 3; ++k) data[rng() % data.size()] = static_cast<std::uint8_t>(rng());
        write_bytes(d.path() / "PARTS.IDX", idx);
        write_bytes(d.path() / "PARTS.DB", data);
        for (const char* sub : {"check", "stat"}) {
            const RunResult r = tool({sub, "parts"}, d.path());
            ASSERT_TRUE(r.exited) << sub << " " << r;
            // Random bytes may happen to do no harm or may ruin the data header, so any regular
            // status is accepted; the real demand is that the process ends by itself.
            EXPECT_LE(r.status, 2) << sub;
        }
    }
}

// ---- stat --------------------------------------------------------------------------------------------

TEST_F(TbltoolCheck, StatDescribesTheTreeForPeopleAndAsJson) {
    build_parts(dir.path(), 300, 128, 50);
    // The test's own reading of the file supplies the expected page and leaf counts, so they need
    // not be updated when the builder packs pages differently.
    const IndexFile f = read_index(dir / "PARTS.IDX");
    const RunResult t = tool({"stat", "parts"}, dir.path());
    ASSERT_EQ(t.status, 0) << t;
    EXPECT_NE(t.out.find("300 records live, 0 deleted, 8 fields"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("page size 128, " + std::to_string(f.b.size() / 128) + " pages"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("by_qty: tag 2, 300 keys, fields QTY, NAME"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("stored: tag 0, 0 keys, stored order"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("(leaves)"), std::string::npos) << t.out;

    const RunResult j = tool({"stat", "parts", "--format", "json"}, dir.path());
    ASSERT_EQ(j.status, 0) << j;
    EXPECT_NE(j.out.find("\"live_records\":300"), std::string::npos) << j.out;
    EXPECT_NE(j.out.find("\"page_size\":128"), std::string::npos) << j.out;
    EXPECT_NE(j.out.find("\"leaf_pages\":" + std::to_string(f.leaves().size())), std::string::npos) << j.out;
    EXPECT_NE(j.out.find("{\"name\":\"by_amount\",\"tag\":-2,\"keys\":300,\"fields\":[\"AMOUNT\"]}"), std::string::npos)
        << j.out;
    EXPECT_NE(j.out.find("\"findings\":0}"), std::string::npos) << j.out;
    // The whole JSON answer has to be one line, for readers that take one object per line.
    EXPECT_EQ(std::count(j.out.begin(), j.out.end(), '\n'), 1);
}

TEST_F(TbltoolCheck, StatSaysWhyADataFileHeaderCannotBeRead) {
    build_parts(dir.path(), 20, 128, 50);
    Bytes b = read_bytes(dir / "PARTS.DB");
    // Bytes 2 and 3 hold the field count. The size of the file does not change, so `b.size()` is
    // still right in the expected text.
    b[2] = 0;  // no fields
    b[3] = 0;
    write_bytes(dir / "PARTS.DB", b);
    const RunResult t = tool({"stat", "parts"}, dir.path());
    EXPECT_EQ(t.status, 1) << t;
    EXPECT_NE(t.out.find("PARTS.DB: " + std::to_string(b.size()) +
                         " bytes, the header cannot be read: the header gives 0 fields\n"),
              std::string::npos)
        << t.out;
    EXPECT_NE(t.err.find("tbltool: parts: the data file's header cannot be read: the header gives 0 fields"),
              std::string::npos)
        << t.err;
    // In JSON the reason is given inside the object, so a program finds it without reading stderr.
    const RunResult j = tool({"stat", "parts", "--format", "json"}, dir.path());
    EXPECT_EQ(j.status, 1) << j;
    EXPECT_NE(j.out.find("\"fields\":[],\"header_problem\":\"the header gives 0 fields\"}"), std::string::npos)
        << j.out;
}

TEST_F(TbltoolCheck, StatJsonEscapesNamesThatAreNotUtf8) {
    // Field, index and directory names of bytes that are not UTF-8 or not printable.
    const fs::path odd = dir / "d\xFF\x01";
    fs::create_directory(odd);
    // The field names mix bytes that must be escaped with a valid two-byte UTF-8 letter that must
    // come through unchanged.
    report_fixture::build_table(
        odd, "w", "field \"A\xFE\x02\" text\nfield \"caf\xC3\xA9\" text\nindex \"i\xFD\" 1 \"A\xFE\x02\"\n",
        {{"x", "y"}});
    const RunResult j = tool({"stat", "d\xFF\x01/w", "--format", "json"}, dir.path());
    ASSERT_EQ(j.status, 0) << j;
    // A bad byte is first written as a backslash, an x and two hex digits; JSON then doubles that
    // backslash, and the C++ literal doubles both again.
    for (const char* part : {"\"table\":\"d\\\\xFF\\\\x01/w\"", "\"path\":\"d\\\\xFF\\\\x01/W.DB\"",
                             "\"fields\":[\"A\\\\xFE\\\\x02\",\"caf\xC3\xA9\"]", "{\"name\":\"i\\\\xFD\""}) {
        EXPECT_NE(j.out.find(part), std::string::npos) << part << " in " << j.out;
    }
    // Nothing but printable ASCII and UTF-8 text: no raw control byte, no byte that is not UTF-8.
    for (std::size_t i = 0; i + 1 < j.out.size(); ++i) {
        const auto b = static_cast<unsigned char>(j.out[i]);
        EXPECT_TRUE(b >= 0x20 && b != 0x7F && b != 0xFF && b != 0xFE && b != 0xFD) << "byte " << i << " of " << j.out;
    }
}

}  // namespace
