// Helpers for the end-to-end tests of the report programs: build a table in a scratch folder, run
// a built program there as a user would (no arguments, the folder as its current directory,
// chosen settings), capture what it printed, what it said on standard error and how it ended,
// and check that the table's files came through the run unchanged.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "tablebuild/table_writer.h"
#include "test_support.h"

extern char** environ;

namespace report_fixture {

namespace fs = std::filesystem;

inline std::string program_path(const char* name) { return std::string(DOSDB_BINARY_DIR) + "/reports/" + name; }
inline std::string tbltool_path() { return std::string(DOSDB_BINARY_DIR) + "/tools/tbltool"; }

// ---- Running a program ----------------------------------------------------------------------------

struct RunResult {
    bool exited = false;  // ended through exit (not by a signal, not killed as hung)
    int status = -1;      // its exit status, when it exited
    bool hung = false;    // still running after the watchdog's minutes; killed
    std::string out;      // standard output: the printer, unless DOSDB_PRN says otherwise
    std::string err;      // standard error
};

inline std::ostream& operator<<(std::ostream& os, const RunResult& r) {
    return os << "exited=" << r.exited << " status=" << r.status << " hung=" << r.hung << " stderr=[" << r.err << "]";
}

// The environment of a child: ours without any DOSDB_ setting, then `settings` ("NAME=VALUE").
inline std::vector<std::string> child_environment(const std::vector<std::string>& settings) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "DOSDB_", 6) != 0) env.emplace_back(*e);
    }
    env.insert(env.end(), settings.begin(), settings.end());
    return env;
}

inline std::string read_all(int fd) {
    std::string text;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

// Waits for the child; a child still running after five minutes is taken as hung and killed (a
// guard against a report that never ends, not a measure of speed).
inline void wait_child(pid_t pid, RunResult& result) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) return;
        if (std::chrono::steady_clock::now() > deadline) {
            result.hung = true;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.exited = WIFEXITED(status);
    result.status = result.exited ? WEXITSTATUS(status) : -1;
}

// Starts `argv[0]` in `cwd` with standard input from /dev/null and standard output and error on
// the given descriptors. Gives the child's pid, or -1.
inline pid_t start_child(const std::vector<std::string>& argv, const fs::path& cwd,
                         const std::vector<std::string>& settings, int out_fd, int err_fd) {
    std::vector<std::string> env = child_environment(settings);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    std::string dir = cwd.string();

    pid_t pid = ::fork();
    if (pid != 0) return pid;
    int in_fd = ::open("/dev/null", O_RDONLY);
    if (in_fd < 0 || ::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0 ||
        ::chdir(dir.c_str()) != 0) {
        ::_exit(126);
    }
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
}

// Runs a program with its output and errors captured whole.
inline RunResult run(const std::vector<std::string>& argv, const fs::path& cwd,
                     const std::vector<std::string>& settings = {}) {
    RunResult result;
    testing_support::ScratchDir capture;
    std::string out_path = (capture / "stdout").string();
    std::string err_path = (capture / "stderr").string();
    int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out_fd < 0 || err_fd < 0) {
        ADD_FAILURE() << "cannot make the capture files";
        if (out_fd >= 0) ::close(out_fd);
        if (err_fd >= 0) ::close(err_fd);
        return result;
    }
    pid_t pid = start_child(argv, cwd, settings, out_fd, err_fd);
    ::close(out_fd);
    ::close(err_fd);
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return result;
    }
    wait_child(pid, result);
    int fd = ::open(out_path.c_str(), O_RDONLY | O_CLOEXEC);
    result.out = read_all(fd);
    ::close(fd);
    fd = ::open(err_path.c_str(), O_RDONLY | O_CLOEXEC);
    result.err = read_all(fd);
    ::close(fd);
    return result;
}

// Runs the built tbltool with `args` in `cwd`: the one way the tests run it as a user would.
inline RunResult tool(const std::vector<std::string>& args, const fs::path& cwd,
                      const std::vector<std::string>& settings = {}) {
    std::vector<std::string> argv{tbltool_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, cwd, settings);
}

// Runs a report program (by target name) with no arguments in `cwd`.
inline RunResult run_report(const char* program, const fs::path& cwd, const std::vector<std::string>& settings = {}) {
    return run({program_path(program)}, cwd, settings);
}

// Runs a report with its standard output into a pipe whose reader takes the first `keep` bytes
// and then closes its end, as `program | head -c KEEP` does. `out` gets those bytes.
inline RunResult run_report_into_closed_pipe(const char* program, const fs::path& cwd, std::size_t keep) {
    RunResult result;
    testing_support::ScratchDir capture;
    std::string err_path = (capture / "stderr").string();
    int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int pipe_fds[2];
    if (err_fd < 0 || ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot make the pipe";
        if (err_fd >= 0) ::close(err_fd);
        return result;
    }
    pid_t pid = start_child({program_path(program)}, cwd, {}, pipe_fds[1], err_fd);
    ::close(pipe_fds[1]);
    ::close(err_fd);
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        ::close(pipe_fds[0]);
        return result;
    }
    while (result.out.size() < keep) {
        char chunk[64];
        ssize_t n = ::read(pipe_fds[0], chunk, std::min(sizeof chunk, keep - result.out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.out.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    wait_child(pid, result);
    int fd = ::open(err_path.c_str(), O_RDONLY | O_CLOEXEC);
    result.err = read_all(fd);
    ::close(fd);
    return result;
}

// Runs a program with its standard output into a pipe and calls `mid_run` once the program has
// written its first bytes there (a report then has its table open), with the program stopped
// (SIGSTOP) until `mid_run` returns; its output must be longer than the pipe holds, so that it
// cannot have ended before. Then reads the rest. `blocked` signals are blocked in the program from its start (a mask survives exec).
inline RunResult run_with_pause(const std::vector<std::string>& argv, const fs::path& cwd,
                                const std::function<void()>& mid_run, const std::vector<std::string>& settings = {},
                                const std::vector<int>& blocked = {}) {
    RunResult result;
    testing_support::ScratchDir capture;
    std::string err_path = (capture / "stderr").string();
    int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int pipe_fds[2];
    if (err_fd < 0 || ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot make the pipe";
        if (err_fd >= 0) ::close(err_fd);
        return result;
    }
    sigset_t mask, old;
    sigemptyset(&mask);
    for (int s : blocked) sigaddset(&mask, s);
    ::pthread_sigmask(SIG_BLOCK, &mask, &old);
    pid_t pid = start_child(argv, cwd, settings, pipe_fds[1], err_fd);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(pipe_fds[1]);
    ::close(err_fd);
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        ::close(pipe_fds[0]);
        return result;
    }
    char first[64];
    ssize_t n = 0;
    do {
        n = ::read(pipe_fds[0], first, sizeof first);
    } while (n < 0 && errno == EINTR);
    if (n > 0) result.out.assign(first, static_cast<std::size_t>(n));
    // The program stopped while the step runs, as if that took no time, and let go on after it.
    siginfo_t info{};
    ::kill(pid, SIGSTOP);
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED) != 0 && errno == EINTR) {}
    mid_run();
    ::kill(pid, SIGCONT);
    result.out += read_all(pipe_fds[0]);
    ::close(pipe_fds[0]);
    wait_child(pid, result);
    int fd = ::open(err_path.c_str(), O_RDONLY | O_CLOEXEC);
    result.err = read_all(fd);
    ::close(fd);
    return result;
}

// ---- Files --------------------------------------------------------------------------------------

using Snapshot = std::map<std::string, std::vector<std::uint8_t>>;

// The name and bytes of every file in a folder.
inline Snapshot snapshot(const fs::path& dir) {
    Snapshot files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        files[entry.path().filename().string()] =
            std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return files;
}

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// `text` with each "DIR" replaced by the host path `dir`: for messages that name a scratch folder.
inline std::string with_dir(std::string text, const fs::path& dir) {
    for (std::size_t at = text.find("DIR"); at != std::string::npos; at = text.find("DIR", at + dir.string().size())) {
        text.replace(at, 3, dir.string());
    }
    return text;
}

inline void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The positions of the records of a data file (the offsets of their length words), in stored
// order.
inline std::vector<std::uint32_t> record_positions(const std::vector<std::uint8_t>& data) {
    std::vector<std::uint32_t> positions;
    if (data.size() < 4) return positions;
    std::uint32_t pos = 4u + load_u16(&data[0]);
    while (pos + 2 <= data.size()) {
        const std::int16_t n = load_i16(&data[pos]);
        positions.push_back(pos);
        pos += 2u + static_cast<std::uint32_t>(n < 0 ? -n : n);
    }
    return positions;
}

// Overwrites the length word of the record at `position` in a data file.
inline void set_length_word(const fs::path& data_file, std::uint32_t position, std::int16_t value) {
    std::fstream f(data_file, std::ios::in | std::ios::out | std::ios::binary);
    std::uint8_t bytes[2];
    store_i16(bytes, value);
    f.seekp(static_cast<std::streamoff>(position));
    f.write(reinterpret_cast<const char*>(bytes), 2);
}

// The length word of the record at `position` in a data file's bytes.
inline std::int16_t length_word(const std::vector<std::uint8_t>& data, std::uint32_t position) {
    return load_i16(&data[position]);
}

// ---- Index file damage ---------------------------------------------------------------------------
// Index files are pages of P bytes (P in the first two bytes). Page 0: root at offset 2,
// first_leaf at 10, and at 24 the exclusive or of the 12 words before it. A leaf page: 0xFFFFFFFF
// at 0, its next leaf at 8, the slot count at 12, and from 16 slots of 8 bytes (key offset, key
// length, record position); the first key byte is the index tag.

inline void fix_check_word(std::vector<std::uint8_t>& b) {
    std::uint16_t check = 0;
    for (std::size_t at = 0; at < 24; at += 2) check = static_cast<std::uint16_t>(check ^ load_u16(&b[at]));
    store_u16(&b[24], check);
}
// A page number past the end of the file.
inline std::uint32_t page_past_end(const std::vector<std::uint8_t>& b) {
    return static_cast<std::uint32_t>(b.size() / load_u16(&b[0])) + 100u;
}

// Points the root at a page past the end of the file, with the check word made right again: the
// file opens and its leaf chain reads, but every search fails.
inline void point_root_past_end(const fs::path& index_file) {
    std::ifstream in(index_file, std::ios::binary);
    std::vector<std::uint8_t> b{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    in.close();
    store_u32(&b[2], page_past_end(b));
    fix_check_word(b);
    std::ofstream out(index_file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Finds a leaf whose last key and whose next leaf's first key both carry `tag`, and points its
// next link past the end of the file, so that a walk over that index fails there. Gives the
// number of keys of the tag up to the end of that leaf, or 0 when no leaf boundary falls inside
// the tag's keys.
inline std::size_t break_leaf_chain(const fs::path& index_file, std::uint8_t tag) {
    std::ifstream in(index_file, std::ios::binary);
    std::vector<std::uint8_t> b{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    in.close();
    const std::size_t page_size = load_u16(&b[0]);
    auto first_tag = [&](std::uint32_t page, int slot) {
        std::size_t base = page * page_size;
        return b[base + load_u16(&b[base + 16 + static_cast<std::size_t>(slot) * 8])];
    };
    std::size_t seen = 0;
    for (std::uint32_t page = load_u32(&b[10]); page != 0;) {
        std::size_t base = page * page_size;
        int count = load_i16(&b[base + 12]);
        for (int slot = 0; slot < count; ++slot) seen += first_tag(page, slot) == tag ? 1 : 0;
        std::uint32_t next = load_u32(&b[base + 8]);
        if (next != 0 && count > 0 && first_tag(page, count - 1) == tag && first_tag(next, 0) == tag) {
            store_u32(&b[base + 8], page_past_end(b));
            std::ofstream out(index_file, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
            return seen;
        }
        page = next;
    }
    return 0;
}

// ---- The example tables --------------------------------------------------------------------------
// The tables the two reports print, as examples/ describes them: "item" (salesjnl, index
// invoice_num) and "account" (checkreg, index master).

inline std::string item_schema() { return testing_support::example_file("item.schema"); }
inline std::string account_schema() { return testing_support::example_file("account.schema"); }

// The same with the report's index given tag 2 between two other indexes (tags 1 and 3), so that
// its keys have keys of other indexes before and after them in the index file.
inline std::string item_schema_index_in_middle() {
    std::string s = testing_support::edited(item_schema(), "index by_customer 2 ", "index by_customer 3 ");
    s = testing_support::edited(s, "index invoice_num 1 ", "index invoice_num 2 ");
    return s + "index model 1 MODEL\n";
}
inline std::string account_schema_index_in_middle() {
    std::string s = testing_support::edited(account_schema(), "index by_type 2 ", "index by_type 3 ");
    s = testing_support::edited(s, "index master 1 ", "index master 2 ");
    return s + "index vendor 1 VENDOR\n";
}

// A schema with only its index `index` and, where `fields` is given, only its first `fields`
// fields.
inline std::string schema_with_only(const std::string& schema, const std::string& index, int fields = -1) {
    std::istringstream lines(schema);
    std::string out;
    int kept = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("field ", 0) == 0 && (fields < 0 || kept < fields)) {
            out += line + "\n";
            ++kept;
        } else if (line.rfind("index " + index + " ", 0) == 0) {
            out += line + "\n";
        }
    }
    return out;
}

// ---- Tables -------------------------------------------------------------------------------------

using Row = std::vector<std::string>;

// Builds table `name` in `dir` with the in-process table writer; fails the test on an error.
inline void build_table(const fs::path& dir, const std::string& name, const std::string& schema_text,
                        const std::vector<Row>& rows, const tablebuild::BuildOptions& options = {}) {
    schema::Schema schema;
    std::string message = schema::parse_schema(schema_text, schema);
    ASSERT_EQ(message, "") << "schema";
    tablebuild::TableWriter writer;
    message = writer.open((dir / name).string(), schema, options);
    ASSERT_EQ(message, "") << "open";
    for (const Row& row : rows) {
        std::vector<std::string_view> values(row.begin(), row.end());
        message = writer.add_record(values);
        ASSERT_EQ(message, "") << "row";
    }
    message = writer.finish();
    ASSERT_EQ(message, "") << "finish";
}

// A CSV text of a header row and data rows, every value quoted.
inline std::string csv_text(const Row& header, const std::vector<Row>& rows) {
    std::string text;
    auto line = [&text](const Row& row) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i != 0) text += ',';
            text += '"';
            for (char c : row[i]) {
                if (c == '"') text += '"';
                text += c;
            }
            text += '"';
        }
        text += "\r\n";
    };
    line(header);
    for (const Row& row : rows) line(row);
    return text;
}

// Builds table `name` in `dir` with the built tbltool from a CSV and a schema file, as a user
// would; fails the test when tbltool does not succeed.
inline void build_table_with_tbltool(const fs::path& dir, const std::string& name, const std::string& schema_text,
                                     const Row& header, const std::vector<Row>& rows) {
    testing_support::ScratchDir sources;
    write_text(sources / "table.schema", schema_text);
    write_text(sources / "table.csv", csv_text(header, rows));
    RunResult r = tool({"build", (dir / name).string(), "--csv", (sources / "table.csv").string(), "--schema",
                        (sources / "table.schema").string()},
                       dir);
    ASSERT_TRUE(r.exited && r.status == 0) << r << " stdout=[" << r.out << "]";
}

// ---- Expected text ------------------------------------------------------------------------------

inline std::string stars(int count) { return std::string(static_cast<std::size_t>(count), '*'); }

inline std::string money(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

inline double number(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// A record number as the reports count: signed 16-bit, so the 32768th record is -32768.
inline std::int16_t record_number(std::size_t ordinal) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(ordinal & 0xFFFFu));
}

}  // namespace report_fixture
