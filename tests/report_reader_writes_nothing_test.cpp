// Programs that only read a table write nothing into it: not page 0 of its index file at close,
// not even with the bytes it holds. A table restored from a backup under a running report (a
// copy takes no locks) stays the backup, byte for byte; a report or dump on a writable table
// leaves both files' bytes and modification times as they were.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "report_fixture.h"
#include "tbltool_support.h"

namespace {

using namespace report_fixture;
using tbltool_support::Bytes;
using tbltool_support::read_bytes;

// An item table of `count` records: its report is far longer than a pipe holds.
std::vector<Row> items(int count) {
    std::vector<Row> rows;
    for (int n = 1; n <= count; ++n) {
        rows.push_back({"1991-03-0" + std::to_string(n % 9 + 1), "INV" + std::to_string(100000 + n),
                        "MX-" + std::to_string(n), "Customer " + std::to_string(n), "12.25", "2", "24.50", "1.50",
                        "26.00"});
    }
    return rows;
}

std::int64_t mtime_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Sets a file's times far in the past, so that any write would show.
void age(const fs::path& p) {
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), old, 0);
}

// The files of `dir` that were closed after being open for writing (IN_CLOSE_WRITE, what file
// watchers act on) since the watch began, as the kernel queued them.
class CloseWriteWatch {
public:
    explicit CloseWriteWatch(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0) ::inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_WRITE);
    }
    ~CloseWriteWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    CloseWriteWatch(const CloseWriteWatch&) = delete;
    CloseWriteWatch& operator=(const CloseWriteWatch&) = delete;
    bool ok() const { return fd_ >= 0; }
    std::vector<std::string> closed_after_writing() {
        std::vector<std::string> names;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                if (e->len > 0) names.emplace_back(e->name);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        return names;
    }

private:
    int fd_;
};

class ReaderWritesNothing : public ::testing::Test {
protected:
    void SetUp() override {
        build_table(original.path(), "item", item_schema(), items(2000));
        build_table(backup.path(), "item", item_schema(), items(2500));
        put_original();
    }
    // The table to read: a copy of the original.
    void put_original() {
        for (const char* name : {"ITEM.DB", "ITEM.IDX"}) {
            fs::copy_file(original / name, table / name, fs::copy_options::overwrite_existing);
        }
    }
    testing_support::ScratchDir original;
    testing_support::ScratchDir backup;
    testing_support::ScratchDir table;
};

TEST_F(ReaderWritesNothing, ATableRestoredUnderARunningReportStaysTheBackup) {
    const Bytes saved_db = read_bytes(backup / "ITEM.DB");
    const Bytes saved_idx = read_bytes(backup / "ITEM.IDX");
    // The header words differ, so a stale page 0 written back would show.
    const Bytes idx = read_bytes(table / "ITEM.IDX");
    ASSERT_NE(Bytes(saved_idx.begin(), saved_idx.begin() + 26), Bytes(idx.begin(), idx.begin() + 26));
    struct Case {
        const char* label;
        std::ios::openmode mode;  // how the copy opens the file it writes over
    };
    const Case cases[] = {
        {"cp: truncated, then written", std::ios::out | std::ios::binary | std::ios::trunc},
        {"dd conv=notrunc: written over in place", std::ios::in | std::ios::out | std::ios::binary},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        put_original();
        auto restore = [&] {
            for (const auto& [name, bytes] : {std::pair{"ITEM.IDX", &saved_idx}, std::pair{"ITEM.DB", &saved_db}}) {
                std::fstream out(table / name, c.mode);
                out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
            }
        };
        const RunResult r = run_with_pause({program_path("salesjnl")}, table.path(), restore);
        ASSERT_TRUE(r.exited) << r;
        EXPECT_EQ(read_bytes(table / "ITEM.DB"), saved_db);
        EXPECT_EQ(read_bytes(table / "ITEM.IDX"), saved_idx) << "the report wrote into the restored index file";
        // And the restored table reads whole.
        const RunResult after = run({program_path("salesjnl")}, table.path());
        EXPECT_EQ(after.err, "");
        EXPECT_NE(after.out.find("RECORD NUMBER  2500 "), std::string::npos);
    }
}

TEST_F(ReaderWritesNothing, ReadersLeaveBytesAndTimesOfAWritableTable) {
    struct Case {
        const char* label;
        std::vector<std::string> argv;
    };
    const std::string sqlite_out = (backup / "item.sqlite").string();
    const Case cases[] = {
        {"salesjnl", {program_path("salesjnl")}},
        {"dump in stored order", {tbltool_path(), "dump", "item"}},
        {"dump --index", {tbltool_path(), "dump", "item", "--index", "invoice_num"}},
        {"dump --format sqlite", {tbltool_path(), "dump", "item", "--format", "sqlite", "--output", sqlite_out}},
        {"check", {tbltool_path(), "check", "item"}},
        {"sql (its tables declared writable)",
         {tbltool_path(), "sql", "item", "SELECT count(*), sum(TOTAL) FROM item WHERE INVOICE > '1'"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (const char* name : {"ITEM.DB", "ITEM.IDX"}) age(table / name);
        const Bytes db = read_bytes(table / "ITEM.DB");
        const Bytes idx = read_bytes(table / "ITEM.IDX");
        const std::int64_t db_time = mtime_of(table / "ITEM.DB");
        const std::int64_t idx_time = mtime_of(table / "ITEM.IDX");
        CloseWriteWatch watch(table.path());
        ASSERT_TRUE(watch.ok());
        const RunResult r = run(c.argv, table.path());
        ASSERT_TRUE(r.exited) << r;
        EXPECT_EQ(r.err, "");
        // Opened for reading only: a file watcher sees no file closed after writing.
        EXPECT_EQ(watch.closed_after_writing(), std::vector<std::string>{});
        EXPECT_EQ(read_bytes(table / "ITEM.DB"), db);
        EXPECT_EQ(read_bytes(table / "ITEM.IDX"), idx);
        EXPECT_EQ(mtime_of(table / "ITEM.DB"), db_time);
        EXPECT_EQ(mtime_of(table / "ITEM.IDX"), idx_time);
    }
}

}  // namespace
