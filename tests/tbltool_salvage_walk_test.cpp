// The salvage walk (schema/salvage.h) in process, over many damaged copies of one data file made
// from a fixed seed: one stretch of random bytes, of zeros or of a repeated byte, anywhere, of any
// length. Whatever the damage, the records given back lie in the file, in ascending order, none
// overlapping another, each holding the header's number of fields; and every record that the
// damage did not touch is given back, with its bytes as stored, with the index's record positions
// to pick up from and without them.
#include <gtest/gtest.h>

#include <random>

#include "schema/salvage.h"
#include "tbltool_support.h"

namespace {

using namespace tbltool_support;

struct Span {
    std::uint32_t start;
    std::uint32_t end;
};

TEST(SalvageWalk, RandomDamageNeverHidesAnUntouchedRecordNorMakesOneUp) {
    testing_support::ScratchDir dir;
    build_parts(dir.path(), 200);
    const Bytes sound = read_bytes(dir / "PARTS.DB");
    const std::vector<std::uint32_t> positions = report_fixture::record_positions(sound);
    std::vector<Span> records;
    for (std::size_t i = 0; i < positions.size(); ++i) {
        records.push_back(
            {positions[i], i + 1 < positions.size() ? positions[i + 1] : static_cast<std::uint32_t>(sound.size())});
    }
    const std::uint32_t first = records.front().start;

    std::mt19937 random(20261220);
    for (int run = 0; run < 400; ++run) {
        Bytes damaged = sound;
        const auto from = first + random() % static_cast<std::uint32_t>(sound.size() - first);
        const auto length = 1 + random() % (run % 4 == 0 ? 3000u : 40u);
        const auto to = std::min<std::uint32_t>(static_cast<std::uint32_t>(sound.size()), from + length);
        const int kind = run % 3;
        const auto fill = static_cast<std::uint8_t>(random());
        for (std::uint32_t i = from; i < to; ++i) {
            damaged[i] = kind == 0 ? static_cast<std::uint8_t>(random()) : kind == 1 ? 0 : fill;
        }
        const bool cut = run % 7 == 0;  // the damage runs to a shorter end of the file
        if (cut) damaged.resize(to);
        SCOPED_TRACE("run " + std::to_string(run) + ": bytes " + std::to_string(from) + " to " + std::to_string(to) +
                     (cut ? ", cut there" : ""));
        write_bytes(dir / "COPY.DB", damaged);

        schema::ReadOnlyFile file;
        ASSERT_EQ(file.open((dir / "COPY.DB").string()), "");
        schema::DataHeader header;
        ASSERT_EQ(schema::read_data_header(file, header), "");
        for (const bool with_keys : {false, true}) {
            SCOPED_TRACE(with_keys ? "with the keys' positions" : "without keys");
            std::vector<schema::SalvagedRecord> found;
            schema::Salvage s;
            const std::string m =
                schema::salvage_records(file, header, with_keys ? positions : std::vector<std::uint32_t>{}, s,
                                        [&](const schema::SalvagedRecord& r) {
                                            found.push_back(r);
                                            return std::string();
                                        });
            ASSERT_EQ(m, "");
            ASSERT_EQ(s.records, found.size());
            std::uint64_t end = 0;
            for (const schema::SalvagedRecord& r : found) {
                ASSERT_GE(r.position, end) << "records overlap or go back";
                ASSERT_LE(std::uint64_t{r.position} + r.span, damaged.size());
                end = std::uint64_t{r.position} + r.span;
                schema::StoredRecord body;
                ASSERT_EQ(schema::read_salvaged(file, r, body), "");
                const schema::SplitFields f = schema::split_fields(body.body);
                EXPECT_TRUE(f.terminated);
                EXPECT_EQ(f.fields.size(), 8u) << "at " << r.position;
            }
            std::size_t at = 0;
            for (const Span& r : records) {
                const bool touched = r.start < to && from < r.end;
                if (touched || r.end > damaged.size()) continue;
                while (at < found.size() && found[at].position < r.start) ++at;
                ASSERT_LT(at, found.size()) << "the record at " << r.start << " is missing";
                EXPECT_EQ(found[at].position, r.start) << "the record at " << r.start << " is missing";
                EXPECT_EQ(found[at].span, r.end - r.start);
            }
        }
    }
}

}  // namespace
