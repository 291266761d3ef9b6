// End-to-end tests of where tbltool writes and reads, through the built tool as a user types it:
// `dump --output` to standard output, to files that are not regular (written in place, never
// replaced), through symbolic links (the target replaced whole, the link kept), the temporary
// files a killed SQLite dump leaves (removed by the next one), `build --csv -`, and an index file
// that cannot be written, said with the host's reason.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tbltool_support.h"

namespace {

using namespace tbltool_support;
using report_fixture::read_text;
using report_fixture::write_text;

const char* const kSchema = "field A text\nfield N short\nindex by_a 1 A\n";
const char* const kCsv = "A,N\nx,1\ny,2\n";
const char* const kDump = "A,N\r\nx,1\r\ny,2\r\n";

// Runs tbltool through the shell, so that a case can redirect its streams: `redirect` is added
// to the command line ("< in.csv", ">> log").
RunResult tool_redirected(const std::vector<std::string>& args, const std::string& redirect, const fs::path& cwd,
                          const std::vector<std::string>& settings = {}) {
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirect, report_fixture::tbltool_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return report_fixture::run(argv, cwd, settings);
}

class TbltoolOutput : public ::testing::Test {
protected:
    void SetUp() override {
        write_text(dir / "t.schema", kSchema);
        write_text(dir / "t.csv", kCsv);
        const RunResult r = tool({"build", "t", "--csv", "t.csv", "--schema", "t.schema", "-q"}, dir.path());
        ASSERT_TRUE(r.exited && r.status == 0) << r;
    }
    RunResult dump_to(const std::string& output, const std::vector<std::string>& more = {}) {
        std::vector<std::string> args{"dump", "t", "--schema", "t.schema", "--output", output};
        args.insert(args.end(), more.begin(), more.end());
        return tool(args, dir.path());
    }
    testing_support::ScratchDir dir;
};

TEST_F(TbltoolOutput, StandardOutputByDashOrByNothing) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"dump", "t", "--schema", "t.schema"},
          std::vector<std::string>{"dump", "t", "--schema", "t.schema", "--output", "-"},
          std::vector<std::string>{"dump", "t", "--schema", "t.schema", "--output", "/dev/stdout"}}) {
        SCOPED_TRACE(args.back());
        const RunResult r = tool(args, dir.path());
        EXPECT_TRUE(r.exited && r.status == 0) << r;
        EXPECT_EQ(r.out, kDump);
        EXPECT_EQ(r.err, "");
    }
    // /dev/stdout writes to the descriptor the shell gave, so an appending redirection appends.
    write_text(dir / "log", "before\n");
    const RunResult r =
        tool_redirected({"dump", "t", "--schema", "t.schema", "--output", "/dev/stdout"}, ">> log", dir.path());
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    EXPECT_EQ(read_text(dir / "log"), std::string("before\n") + kDump);
}

TEST_F(TbltoolOutput, FilesThatAreNotRegularAreWrittenInPlace) {
    struct stat before {};
    ASSERT_EQ(::stat("/dev/null", &before), 0);
    RunResult r = dump_to("/dev/null");
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    struct stat after {};
    ASSERT_EQ(::stat("/dev/null", &after), 0);
    EXPECT_TRUE(S_ISCHR(after.st_mode));
    EXPECT_EQ(after.st_rdev, before.st_rdev);
    EXPECT_EQ(after.st_ino, before.st_ino);

    // A FIFO, directly and behind a link, in every format: the reader gets the whole output and
    // the FIFO stays one.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink("fifo", dir / "fifo-link");
    struct Case {
        const char* output;
        const char* format;
    };
    for (const Case& c :
         {Case{"fifo", "csv"}, Case{"fifo-link", "csv"}, Case{"fifo", "jsonl"}, Case{"fifo", "sqlite"}}) {
        SCOPED_TRACE(std::string(c.output) + " " + c.format);
        std::string got;
        std::thread reader([&] {
            const int fd = ::open((dir / "fifo").c_str(), O_RDONLY | O_CLOEXEC);
            got = report_fixture::read_all(fd);
            ::close(fd);
        });
        r = tool({"dump", "t", "--schema", "t.schema", "--format", c.format, "--output", c.output, "--schema-out",
                  "out.schema"},
                 dir.path());
        reader.join();
        EXPECT_TRUE(r.exited && r.status == 0) << r;
        const std::string format = c.format;
        if (format == "csv") {
            EXPECT_EQ(got, kDump);
        } else if (format == "jsonl") {
            EXPECT_EQ(got, "{\"A\":\"x\",\"N\":1}\n{\"A\":\"y\",\"N\":2}\n");
        } else {
            EXPECT_EQ(got.substr(0, 16), std::string("SQLite format 3\0", 16));
        }
        struct stat st {};
        ASSERT_EQ(::lstat((dir / "fifo").c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
    // A directory is refused, and stays.
    r = dump_to(".");
    EXPECT_TRUE(r.exited && r.status == 1) << r;
    EXPECT_EQ(r.err, "tbltool: .: cannot write: Is a directory\n");
}

TEST_F(TbltoolOutput, ALinkIsFollowedAndItsTargetReplacedWhole) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> links;  // name, where it points
        const char* output;
        const char* target;  // the file that must hold the dump
    };
    fs::create_directory(dir / "sub");
    const Case cases[] = {
        {"a link to a file", {{"link.csv", "real.csv"}}, "link.csv", "real.csv"},
        {"a chain of links", {{"one.csv", "two.csv"}, {"two.csv", "real.csv"}}, "one.csv", "real.csv"},
        {"a link into another folder", {{"link.csv", "sub/real.csv"}}, "link.csv", "sub/real.csv"},
        {"a link relative to its own folder", {{"sub/link.csv", "../real.csv"}}, "sub/link.csv", "real.csv"},
        {"a link to a file not made yet", {{"link.csv", "new.csv"}}, "link.csv", "new.csv"},
        {"an absolute link", {{"link.csv", (dir / "real.csv").string()}}, "link.csv", "real.csv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* f :
             {"real.csv", "sub/real.csv", "new.csv", "link.csv", "one.csv", "two.csv", "sub/link.csv"}) {
            fs::remove(dir / f);
        }
        write_text(dir / "real.csv", "old\n");
        write_text(dir / "sub/real.csv", "old\n");
        ::chmod((dir / "real.csv").c_str(), 0640);
        ::chmod((dir / "sub/real.csv").c_str(), 0640);
        for (const auto& [name, to] : c.links) fs::create_symlink(to, dir / name);
        const RunResult r = dump_to(c.output);
        EXPECT_TRUE(r.exited && r.status == 0) << r;
        EXPECT_EQ(read_text(dir / c.target), kDump);
        for (const auto& [name, to] : c.links) {
            ASSERT_TRUE(fs::is_symlink(dir / name)) << name;
            EXPECT_EQ(fs::read_symlink(dir / name).string(), to);
        }
        struct stat st {};
        ASSERT_EQ(::stat((dir / c.target).c_str(), &st), 0);
        if (std::string(c.target) != "new.csv") {
            EXPECT_EQ(st.st_mode & 0777, 0640u) << "its permissions are kept";
        }
        // No temporary file is left in either folder.
        for (const fs::path& folder : {dir.path(), dir / "sub"}) {
            for (const auto& e : fs::directory_iterator(folder)) {
                EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
            }
        }
    }
}

TEST_F(TbltoolOutput, SqliteToStandardOutputGivesTheSameDatabase) {
    RunResult r = dump_to("file.sqlite", {"--format", "sqlite"});
    ASSERT_TRUE(r.exited && r.status == 0) << r;
    r = tool({"dump", "t", "--schema", "t.schema", "--format", "sqlite", "--output", "-"}, dir.path());
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    const Bytes file = read_bytes(dir / "file.sqlite");
    EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), file);
}

TEST_F(TbltoolOutput, TemporaryFilesOfAKilledDumpAreRemovedByTheNext) {
    // What a killed dump leaves: a named temporary file whose owner is gone. One whose owner lives
    // (its lock held) is left alone.
    const std::string dead = ".OUT.SQLITE.tmp-999999999-AbC123";
    const std::string live = ".out.sqlite.tmp-" + std::to_string(::getpid()) + "-XyZ789";
    write_text(dir / dead, std::string(100000, 'x'));
    write_text(dir / live, "busy");
    const int held = ::open((dir / live).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    const RunResult r = dump_to("out.sqlite", {"--format", "sqlite"});
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    EXPECT_FALSE(fs::exists(dir / dead));
    EXPECT_TRUE(fs::exists(dir / live));
    EXPECT_TRUE(fs::exists(dir / "out.sqlite"));
    ::close(held);
}

TEST_F(TbltoolOutput, BuildReadsStandardInputForADash) {
    RunResult r =
        tool_redirected({"build", "piped", "--csv", "-", "--schema", "t.schema", "-q"}, "< t.csv", dir.path());
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    EXPECT_EQ(read_bytes(dir / "PIPED.DB"), read_bytes(dir / "T.DB"));
    EXPECT_EQ(read_bytes(dir / "PIPED.IDX"), read_bytes(dir / "T.IDX"));
    // Messages name standard input as grep does.
    write_text(dir / "bad.csv", "A,N\nx,1\ny,zz\n");
    r = tool_redirected({"build", "bad", "--csv", "-", "--schema", "t.schema"}, "< bad.csv", dir.path());
    EXPECT_TRUE(r.exited && r.status == 1) << r;
    EXPECT_EQ(r.err,
              "tbltool: (standard input):3: N (column 2): \"zz\" is not a number\n"
              "tbltool: (standard input): 1 row cannot be stored; nothing was built\n");
}

TEST_F(TbltoolOutput, AnIndexFileThatCannotBeWrittenIsSaidWithTheHostsReason) {
    // A data file of about 30 KB and an index file of about 170 KB: under a file size limit of
    // 100 KB (ulimit -f counts 512-byte blocks in sh) only the index file passes it, and its write
    // fails with EFBIG. The signal of that limit is ignored, so the write fails instead.
    std::string csv = "A,B,C\n";
    for (int i = 0; i < 2000; ++i) {
        csv += std::to_string(i * 7919 % 10007) + "," + std::to_string(i) + "," + std::to_string(i * 31 % 2003) + "\n";
    }
    write_text(dir / "ix.csv", csv);
    write_text(dir / "ix.schema",
               "field A text\nfield B text\nfield C text\nindex a 1 A\nindex b 2 B\nindex c 3 C\nindex ab 4 A,B\n"
               "index ca 5 C,A\n");
    RunResult r = tool({"build", "ix", "--csv", "ix.csv", "--schema", "ix.schema", "-q"}, dir.path());
    ASSERT_TRUE(r.exited && r.status == 0) << r;
    ASSERT_GT(fs::file_size(dir / "IX.IDX"), 102400u);
    ASSERT_LT(fs::file_size(dir / "IX.DB"), 102400u);
    const auto before = report_fixture::snapshot(dir.path());
    struct Case {
        std::vector<std::string> args;
        const char* index_file;
    };
    const Case cases[] = {
        {{"build", "new", "--csv", "ix.csv", "--schema", "ix.schema"}, "NEW.IDX"},
        {{"build", "ix", "--csv", "ix.csv", "--schema", "ix.schema", "--force"}, "IX.IDX"},
        {{"reindex", "ix", "--schema", "ix.schema"}, "IX.IDX"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::vector<std::string> argv{"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 200; exec \"$0\" \"$@\"",
                                      report_fixture::tbltool_path()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        r = report_fixture::run(argv, dir.path());
        EXPECT_TRUE(r.exited && r.status == 1) << r;
        EXPECT_EQ(r.err.rfind(std::string("tbltool: ") + c.index_file + ": ", 0), 0u) << r.err;
        const std::string reason = ": " + std::string(std::strerror(EFBIG)) + "\n";
        ASSERT_GE(r.err.size(), reason.size());
        EXPECT_EQ(r.err.substr(r.err.size() - reason.size()), reason) << r.err;
        EXPECT_EQ(report_fixture::snapshot(dir.path()), before) << "the table is left as it was";
    }
}

}  // namespace
