// The rollback journal (the layout is in journal.h), written and rolled back through the host door.
#include "writer/journal.h"

#include <cerrno>
#include <cstring>

#include "common/bytes.h"
#include "host/files.h"

namespace writer {

namespace {

constexpr char kMagic[8] = {'D', 'O', 'S', 'D', 'B', 'J', '0', '1'};
// Eight bytes of magic, two u32, two u16 and the u32 check make 24; the check itself lies at
// offset 20 and covers the bytes before it.
constexpr std::size_t kHeaderBytes = 24;

// The xor comes before the multiplication, and the product wraps modulo 2^32. Writing and rolling
// back both use this one function, so any change to it makes journals already on disk fail their
// checks.
std::uint32_t fnv(const std::uint8_t* p, std::size_t n) {
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 16777619u;
    }
    return h;
}

void put_u16(std::vector<std::uint8_t>& v, std::uint16_t x) {
    v.push_back(static_cast<std::uint8_t>(x));
    v.push_back(static_cast<std::uint8_t>(x >> 8));
}
// Low half first, so 0x01020304 is stored as 04 03 02 01 whatever the host's own byte order.
void put_u32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    put_u16(v, static_cast<std::uint16_t>(x));
    put_u16(v, static_cast<std::uint16_t>(x >> 16));
}

// Falls back to EIO when errno is 0, so that a failure is not reported with the words for success.
// Call it before anything else can set errno.
std::string errno_words() { return std::strerror(errno != 0 ? errno : EIO); }

// Keeps the slash: "demo/item" gives "demo/", and a bare name gives "".
std::string dir_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

Journal::~Journal() { abandon(); }

// A Journal can be used again: what the last one left is closed first, then the counters and maps
// start afresh. On return the header has been handed to the file but is not durable; sync or
// sync_header does that.
std::string Journal::create(const std::string& path, std::uint32_t data_length, std::uint32_t index_pages,
                            std::uint16_t page_size) {
    // Must run before path_ and broken_ are reset, because abandon still writes the old batch, and
    // does so only if the old journal was not broken.
    abandon();
    path_ = path;
    dir_synced_ = false;
    broken_.clear();
    appended_ = synced_ = 0;
    pages_.clear();
    data_.clear();
    fd_ = host::create_file(path);
    if (fd_ < 0) return path + ": cannot make the journal: " + errno_words();
    std::vector<std::uint8_t> h(kMagic, kMagic + sizeof kMagic);
    put_u32(h, data_length);
    put_u32(h, index_pages);
    put_u16(h, page_size);
    put_u16(h, 0);
    put_u32(h, fnv(h.data(), h.size()));
    if (std::string m = append(h); !m.empty()) return m;
    return write_batch();
}

// Records are gathered in memory and written a batch at a time: before each sync (nothing is
// durable before it anyway) and whenever the batch passes this size.
constexpr std::size_t kBatch = std::size_t{256} << 10;

// Only queues the record, so a write error shows up in the call that fills the batch or in the
// next sync, not necessarily in the call whose record was lost.
std::string Journal::append(const std::vector<std::uint8_t>& record) {
    if (fd_ < 0) return "the journal is not open";
    batch_.insert(batch_.end(), record.begin(), record.end());
    pending_ = true;
    return batch_.size() >= kBatch ? write_batch() : "";
}

std::string Journal::write_batch() {
    if (batch_.empty()) return "";
    const int r = host::write_all(fd_, batch_.data(), batch_.size());
    // Emptied before the result is looked at, so a batch that failed halfway is not written a
    // second time behind its own remains.
    batch_.clear();
    if (r != 0) {
        // Some of the batch may be in the file, some not: nothing more is to be trusted to it.
        broken_ = path_ + ": cannot write the journal: " + errno_words();
        return broken_;
    }
    return "";
}

// The record takes size + 9 bytes: type 1, page number 4, the page, check 4. A page of 1024 bytes
// gives 1033.
std::string Journal::add_page(std::uint32_t page, const std::uint8_t* bytes, std::size_t size) {
    std::vector<std::uint8_t> r;
    r.reserve(size + 9);
    r.push_back('P');
    put_u32(r, page);
    r.insert(r.end(), bytes, bytes + size);
    put_u32(r, fnv(r.data(), r.size()));
    if (std::string m = append(r); !m.empty()) return m;
    // The record's number is what page_durable compares with synced_: the third record is durable
    // once a sync has set synced_ to 3. emplace keeps the first number if the page is added again.
    pages_.emplace(page, ++appended_);
    return "";
}

// `size` is stored in 16 bits, so a run must be no longer than 65535 bytes. A run of 4 bytes makes
// a record of 15.
std::string Journal::add_data(std::uint32_t offset, const std::uint8_t* bytes, std::size_t size) {
    std::vector<std::uint8_t> r;
    r.reserve(size + 11);
    r.push_back('D');
    put_u32(r, offset);
    put_u16(r, static_cast<std::uint16_t>(size));
    r.insert(r.end(), bytes, bytes + size);
    put_u32(r, fnv(r.data(), r.size()));
    if (std::string m = append(r); !m.empty()) return m;
    data_.emplace(offset, ++appended_);
    return "";
}

std::string Journal::sync() {
    if (fd_ < 0) return "the journal is not open";
    if (!broken_.empty()) return broken_;
    if (!pending_) return "";
    if (std::string m = write_batch(); !m.empty()) return m;
    // File contents and file name are made durable separately: without the directory sync a crash
    // could lose the name, and with it the whole journal. The name does not change, so once is
    // enough.
    if (host::fdatasync(fd_) != 0 || (!dir_synced_ && host::fsync_dir(dir_of(path_)) != 0)) {
        broken_ = path_ + ": cannot make the journal durable: " + errno_words();
        return broken_;
    }
    dir_synced_ = true;
    pending_ = false;
    // Set only after both syncs succeeded, since page_durable and data_durable let table files
    // change on the strength of it.
    synced_ = appended_;
    return "";
}

std::string Journal::sync_header() {
    if (fd_ < 0) return "the journal is not open";
    if (!broken_.empty()) return broken_;
    // The header is the first thing in the file, so whichever sync first set dir_synced_ made it
    // durable too.
    return dir_synced_ ? "" : sync();
}

// Queued records are dropped unwritten, as the file goes anyway. A journal that is already gone
// counts as removed.
std::string Journal::remove() {
    batch_.clear();
    if (fd_ >= 0) {
        host::close_quietly(fd_);
        fd_ = -1;
    }
    if (host::unlink(path_) != 0 && errno != ENOENT) return path_ + ": cannot remove the journal: " + errno_words();
    return "";
}

// Writes the batch out but does not sync it. The destructor comes here too, so a journal that was
// not removed stays on disk and is hot. With no open file only the batch and the flag are reset.
void Journal::abandon() {
    if (fd_ >= 0 && broken_.empty()) write_batch();  // left as it would have been written
    batch_.clear();
    if (fd_ >= 0) host::close_quietly(fd_);
    fd_ = -1;
    pending_ = false;
}

// ---- Rolling back a hot journal -------------------------------------------------------------------

std::string roll_back_journal(const std::string& journal_path, const std::string& data_path,
                              const std::string& index_path) {
    if (!host::path_exists(journal_path)) return "";
    host::InputFile in;
    if (!in.open(journal_path)) return journal_path + ": cannot read the journal: " + errno_words();
    std::vector<std::uint8_t> j;
    for (;;) {
        std::uint8_t chunk[65536];
        const long n = in.read(chunk, sizeof chunk);
        if (n < 0) return journal_path + ": cannot read the journal: " + errno_words();
        if (n == 0) break;
        j.insert(j.end(), chunk, chunk + n);
    }
    // The directory is synced as well: if the name came back after a crash, the old originals
    // would be written over later changes.
    const auto remove_journal = [&]() -> std::string {
        if (host::unlink(journal_path) != 0 && errno != ENOENT) {
            return journal_path + ": cannot remove the journal: " + errno_words();
        }
        if (host::fsync_dir(dir_of(journal_path)) != 0) {
            return journal_path + ": cannot make its removal durable: " + errno_words();
        }
        return "";
    };
    // A header not made durable: no table file was touched.
    if (j.size() < kHeaderBytes || std::memcmp(j.data(), kMagic, sizeof kMagic) != 0 ||
        load_u32(j.data() + 20) != fnv(j.data(), 20)) {
        return remove_journal();
    }
    const std::uint32_t data_length = load_u32(j.data() + 8);
    const std::uint32_t index_pages = load_u32(j.data() + 12);
    const std::uint16_t page_size = load_u16(j.data() + 16);

    // Both files are opened before a byte is written, so failing to open either leaves the table
    // and the journal as they were.
    const int data = host::open_in_place(data_path);
    if (data < 0) return data_path + ": cannot open it to roll back a write: " + errno_words();
    const int index = host::open_in_place(index_path);
    if (index < 0) {
        const std::string m = index_path + ": cannot open it to roll back a write: " + errno_words();
        host::close_quietly(data);
        return m;
    }
    std::string problem;
    // Keeps the first message and lets the remaining steps run, so that as much as possible is put
    // back. Any message also keeps the journal from being removed.
    const auto keep = [&](std::string m) {
        if (problem.empty()) problem = std::move(m);
    };
    std::size_t at = kHeaderBytes;
    while (at < j.size()) {
        const std::uint8_t type = j[at];
        std::size_t body = 0;
        if (type == 'P' && at + 5 <= j.size()) {
            // `body` leaves out the check: with pages of 1024 bytes it is 1029, the check lies at
            // `at` + 1029 and the next record starts at `at` + 1033.
            body = 5 + page_size;
        } else if (type == 'D' && at + 7 <= j.size()) {
            body = 7 + load_u16(j.data() + at + 5);
        } else {
            break;
        }
        // The length is tested first, so that the check of a record cut short is not read past the
        // end of the buffer.
        if (at + body + 4 > j.size() || load_u32(j.data() + at + body) != fnv(j.data() + at, body)) break;
        const std::uint32_t where = load_u32(j.data() + at + 1);
        if (type == 'P') {
            // Widened to 64 bits before multiplying, since page number times page size can pass 32
            // bits. Page 3 of 1024-byte pages goes to offset 3072.
            if (host::write_at(index, static_cast<std::uint64_t>(where) * page_size, j.data() + at + 5, page_size) != 0) {
                keep(index_path + ": cannot roll back a write: " + errno_words());
            }
        } else if (host::write_at(data, where, j.data() + at + 7, body - 7) != 0) {
            keep(data_path + ": cannot roll back a write: " + errno_words());
        }
        at += body + 4;
    }
    // Cuts off what the transaction appended, which has no records in the journal.
    if (host::truncate_file(data, data_length) != 0) keep(data_path + ": cannot roll back a write: " + errno_words());
    if (host::truncate_file(index, static_cast<std::uint64_t>(index_pages) * page_size) != 0) {
        keep(index_path + ": cannot roll back a write: " + errno_words());
    }
    // Both files must be durable before the journal goes; otherwise a crash could leave them half
    // restored with nothing to finish the work.
    if (host::fdatasync(data) != 0) keep(data_path + ": cannot roll back a write: " + errno_words());
    if (host::fdatasync(index) != 0) keep(index_path + ": cannot roll back a write: " + errno_words());
    host::close_quietly(data);
    host::close_quietly(index);
    // The journal stays for another try, which writes the same originals again and so ends in the
    // same state.
    if (!problem.empty()) return problem;
    return remove_journal();
}

}  // namespace writer
