// Read-only host access to tables: finding the files in any letter case, reading at offsets
// through a window, the data file header and the stored-order record walk.
#include "schema/table_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/bytes.h"
#include "host/files.h"
#include "platform/platform.h"
#include "schema/table_paths.h"
#include "table/format.h"

namespace schema {
namespace {

// Reads shorter than this are served through the window; a remainder of this size or more bypasses
// it.
constexpr std::size_t kWindow = 64 * 1024;

// Finds `wanted` (a file name) in `dir` as the platform layer does: the exact name, else the one
// name that equals it without regard to case. Gives "" and sets `found` (empty when none).
std::string find_in_dir(const std::string& dir, const std::string& wanted, std::string& found) {
    found.clear();
    std::vector<std::string> matches = host::case_matches(dir, wanted);
    // Only the first match is compared, so an exact name has to be first in the list that
    // case_matches returns; in any other place among several matches it would be reported as
    // ambiguous.
    if (!matches.empty() && matches.front() == wanted) {
        found = wanted;
        return "";
    }
    if (matches.size() > 1) {
        // Sorting keeps the message the same whatever order the directory lists its entries in.
        // Only the first two names are quoted, even when more match.
        std::sort(matches.begin(), matches.end());
        const std::filesystem::path d(dir.empty() ? "." : dir);
        return (d / wanted).string() + " is ambiguous: " + matches[0] + " and " + matches[1] +
               " differ only in letter case";
    }
    if (!matches.empty()) found = matches[0];
    return "";
}

}  // namespace

// Returns "" on success or else the message. A missing file is not an error: its flag stays false
// and its path is the upper-case default. For "data/cust.db" the directory is "data", the base
// "cust", and the search in "data" is for CUST.DB and CUST.IDX. A rejected name leaves `out`
// untouched, while later errors leave it partly filled.
std::string find_table_files(const std::string& name, TableFiles& out) {
    TablePaths paths;
    if (std::string m = table_paths(name, paths); !m.empty()) return m;
    out = TableFiles{};
    out.name = name;
    const std::size_t slash = name.rfind('/');
    out.directory = slash == std::string::npos ? "" : name.substr(0, slash);
    // For "/cust" the slash is at 0 and the substring is empty, which would otherwise mean the
    // current directory.
    if (slash != std::string::npos && out.directory.empty()) out.directory = "/";
    const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    // The base keeps its given letter case. table_paths has already refused a second '.', so the
    // first one found is the one before the extension.
    out.base = last.substr(0, last.find('.'));
    if (!out.directory.empty() && !host::is_directory(out.directory)) {
        return "directory \"" + out.directory + "\" does not exist";
    }
    struct Want {
        const std::string* upper;
        std::string* path;
        bool* exists;
    };
    for (const Want& w : {Want{&paths.data_path, &out.data_path, &out.data_exists},
                          Want{&paths.index_path, &out.index_path, &out.index_exists}}) {
        const std::string file = std::filesystem::path(*w.upper).filename().string();
        std::string found;
        if (std::string m = find_in_dir(out.directory, file, found); !m.empty()) return m;
        *w.exists = !found.empty();
        *w.path = found.empty() ? *w.upper : (std::filesystem::path(out.directory) / found).string();
    }
    return "";
}

// ---- ReadOnlyFile -----------------------------------------------------------------------------------

ReadOnlyFile::~ReadOnlyFile() { close(); }

// May be called repeatedly. The window has to be emptied with the descriptor, or the next file
// opened on this object would be answered with bytes of the previous one.
void ReadOnlyFile::close() {
    if (fd_ >= 0) plat_close(static_cast<std::int16_t>(fd_));
    fd_ = -1;
    window_length_ = 0;
}

std::string ReadOnlyFile::opened(int fd) {
    fd_ = fd;
    if (fd_ < 0) {
        if (plat_open_failure() == PlatOpenFailure::not_regular_file)
            return path_ + ": cannot open: not a regular file";
        return path_ + ": cannot open: " + std::strerror(errno);
    }
    const long long size = host::file_size(fd_);
    // An unknown size counts as 0, which makes every read return 0 bytes rather than fail.
    size_ = size < 0 ? 0 : static_cast<std::uint64_t>(size);
    return "";
}

std::string ReadOnlyFile::open(const std::string& path) {
    close();
    // Set before opened() runs, because its messages start with path_.
    path_ = path;
    return opened(host::open_read(path));
}

std::string ReadOnlyFile::open_shared(const std::string& path, const std::string& dir) {
    close();
    path_ = path;
    return opened(host::open_shared_read(path, dir));
}

// Returns the number of bytes copied, which is short only at the end of the file, or -1 on a
// failed read even if earlier bytes were already copied. With a size of 100, a read of 20 at
// offset 90 is cut to 10.
long long ReadOnlyFile::read(std::uint64_t offset, void* buffer, std::size_t n) {
    auto* out = static_cast<std::uint8_t*>(buffer);
    // This test also keeps size_ - offset below from wrapping around.
    if (offset >= size_ || n == 0) return 0;
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
    std::size_t done = 0;
    while (done < n) {
        const std::uint64_t at = offset + done;
        // A request may straddle the window's end: with the window covering 0 to 65535, 10 bytes
        // at 65530 take 6 here, then the loop refills at 65536 and takes the other 4.
        if (at >= window_start_ && at < window_start_ + window_length_) {
            const std::size_t from = static_cast<std::size_t>(at - window_start_);
            const std::size_t take = std::min(n - done, window_length_ - from);
            std::memcpy(out + done, window_.data() + from, take);
            done += take;
            continue;
        }
        if (n - done >= kWindow) {  // a large read goes straight to the caller
            const long long got = host::read_at(fd_, at, out + done, n - done);
            if (got < 0) return -1;
            if (got == 0) break;
            done += static_cast<std::size_t>(got);
            continue;
        }
        window_.resize(kWindow);
        const long long got = host::read_at(fd_, at, window_.data(), kWindow);
        if (got < 0) return -1;
        window_start_ = at;
        window_length_ = static_cast<std::size_t>(got);
        // The file can have shrunk since its size was taken; without this exit the loop would
        // never advance.
        if (got == 0) break;
    }
    return static_cast<long long>(done);
}

// Uses the current errno, so call it directly after the failed read, before anything else can
// change it.
std::string read_error(const std::string& path) { return path + ": cannot read: " + std::strerror(errno); }

void ReadOnlyFile::unlock() {
    if (fd_ >= 0) plat_unlock(fd_);
}

// ---- Data file ----------------------------------------------------------------------------------------

std::string read_data_header(ReadOnlyFile& file, DataHeader& out) {
    // Filled in step by step, so after an error it holds whatever was decoded up to that point.
    out = DataHeader{};
    std::uint8_t head[table_format::kHeaderBytes];
    const long long got = file.read(0, head, sizeof head);
    if (got < 0) return read_error(file.path());
    if (got < 4) return "the file is " + std::to_string(got) + " bytes long, shorter than the 4-byte header";
    out.block_length = table_format::header_block_length(head);
    out.field_count = table_format::header_field_count(head);
    out.first_pos = table_format::first_record(out.block_length);
    if (out.block_length == 0) return "the header's field-name block is empty (length 0)";
    if (out.field_count <= 0) return "the header gives " + std::to_string(out.field_count) + " fields";
    std::string block(out.block_length, '\0');
    const long long b = file.read(table_format::kHeaderNames, block.data(), block.size());
    if (b < 0) return read_error(file.path());
    if (b < out.block_length) {
        return "the header's field-name block of " + std::to_string(out.block_length) + " bytes runs past the end of " +
               "the file (" + std::to_string(file.size()) + " bytes)";
    }
    // Names lie back to back, each ended by a NUL. In "ID\0NAME\0" the first ends at 2 and the
    // second starts at 3 and ends at 7, leaving `at` at 8. A field count of 3 would then find no
    // further NUL and report 2 of 3.
    std::size_t at = 0;
    for (int i = 0; i < out.field_count; ++i) {
        const std::size_t nul = block.find('\0', at);
        if (nul == std::string::npos) {
            return "the header names " + std::to_string(i) + " of its " + std::to_string(out.field_count) +
                   " fields within its field-name block of " + std::to_string(out.block_length) + " bytes";
        }
        out.names.push_back(block.substr(at, nul - at));
        at = nul + 1;
    }
    out.unused_bytes = block.size() - at;
    return "";
}

// The walk keeps a raw pointer into buffer_, so the buffer has to exist before tbl_stored_start
// and must not be resized without telling the walk. The minimum of 2 leaves room for a record's
// length word.
RecordWalk::RecordWalk(ReadOnlyFile& file, std::uint32_t first_pos, std::size_t chunk)
    : file_(file), chunk_(chunk), buffer_(chunk > 2 ? chunk : 2) {
    tbl_stored_start(&walk_, first_pos, buffer_.data(), static_cast<std::uint32_t>(buffer_.size()));
}

RecordWalk::Step RecordWalk::next(StoredRecord& out, std::string& problem) {
    // The walk state knows nothing of a failed read, so the failure is remembered here and
    // repeated on each later call instead of reading again.
    if (read_failed_) {
        problem = stop_reason_;
        return Step::damaged;
    }
    // Each pass asks the walk for a step; any result other than a record, the end or damage means
    // it needs more bytes, which are loaded before the next pass.
    for (;;) {
        TblStoredRecord r;
        const std::int16_t step = tbl_stored_step(&walk_, &r);
        if (step == RES_OK) {
            out.position = r.position;
            out.length = r.length;
            out.body.assign(r.body, table_format::body_bytes(r.length));
            return Step::record;
        }
        if (step == RES_END) return Step::end;
        if (step == RES_FAIL) {
            if (stop_reason_.empty()) {
                switch (walk_.damage) {
                case TBL_CHAIN_WORD_CUT: stop_reason_ = "the file ends 1 byte into a record's length word"; break;
                case TBL_CHAIN_BODY_CUT: {
                    // A negative length marks a deleted record, and its magnitude is the byte
                    // count: -120 with 40 bytes left is reported as 120 bytes of which only 40 are
                    // left.
                    const std::int32_t n = walk_.damage_length;
                    stop_reason_ = std::string(n < 0 ? "a deleted record's" : "the record's") + " length word says " +
                                   std::to_string(n < 0 ? -n : n) + " bytes, but only " +
                                   std::to_string(walk_.damage_left) + " are left in the file";
                    break;
                }
                default: stop_reason_ = "the file goes on past the 4 GiB that record positions can name"; break;
                }
            }
            problem = stop_reason_;
            return Step::damaged;
        }
        // The next chunk from the walk's place: `chunk_` bytes, or what the record needs.
        const std::size_t want = std::max<std::size_t>(chunk_, walk_.need);
        // The buffer only grows. With a chunk of 4096 and a need of 5000 it becomes 5000 and stays
        // so, though later reads ask for 4096 again. Resizing can move the storage, so the walk's
        // pointer and capacity are renewed together.
        if (buffer_.size() < want) {
            buffer_.resize(want);
            walk_.chunk = buffer_.data();
            walk_.capacity = static_cast<std::uint32_t>(want);
        }
        const long long got = file_.read(walk_.pos, buffer_.data(), want);
        if (got < 0) {
            stop_reason_ = read_error(file_.path());
            read_failed_ = true;
            failed_at_ = walk_.pos;
            problem = stop_reason_;
            return Step::damaged;
        }
        // read() comes up short only at the end of the file, so a short count tells the walk that
        // no more bytes follow. If the file ends exactly with a full chunk, the next read gives 0
        // and signals it then.
        tbl_stored_hold(&walk_, static_cast<std::uint32_t>(got), static_cast<std::size_t>(got) < want);
    }
}

SplitFields split_fields(std::string_view body) {
    SplitFields s;
    table_format::FieldSplitter split(body.data(), static_cast<std::int32_t>(body.size()));
    const char* start = nullptr;
    std::int32_t size = 0;
    bool terminated = true;
    while (split.next(start, size, terminated)) {
        s.fields.emplace_back(start, static_cast<std::size_t>(size));
        // One field without its terminator marks the whole result, and later fields do not reset
        // it.
        if (!terminated) s.terminated = false;
    }
    return s;
}

}  // namespace schema
