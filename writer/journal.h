// The rollback journal of a transaction: a file beside the table, ".NAME.DB.journal" in the data
// file's directory (plat_journal_path), that holds what is needed to put the table back as it was
// when the transaction began. It is made at the transaction's start and made durable before
// either table file changes; its removal, once both table files are synced, is the commit.
// Found at any other time (under the table's lock) it is hot: the transaction ended in the
// middle, and the table is whole again only once the journal is rolled back (settle_journal).
//
// Layout, little-endian:
//   header (24 bytes): "DOSDBJ01", the data file's length (u32), the index file's pages (u32),
//                      the index page size (u16), 0 (u16), check (u32: FNV-1a of the 20 before)
//   records, one after another, each followed by its check (u32: FNV-1a of its bytes):
//     'P' page(u32) and the page's `page size` original bytes (page 0 first)
//     'D' offset(u32) n(u16) and the n original bytes of the data file at that offset
// A rollback writes back every record up to the first that is cut short or fails its check (the
// tail a crash left half-written, written after the last sync and so describing no change that
// reached the table files), then cuts both files to their lengths in the header. A header that
// is cut short or fails its check means no table file was touched yet.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace writer {

class Journal {
public:
    Journal() = default;
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Creates the journal at host `path` (replacing any file there) with its header. "" or a message.
    std::string create(const std::string& path, std::uint32_t data_length, std::uint32_t index_pages,
                       std::uint16_t page_size);
    // Appends the original bytes of an index page, or of data file bytes, not yet durable (nor
    // yet written: records are written a batch at a time, at the latest by sync).
    std::string add_page(std::uint32_t page, const std::uint8_t* bytes, std::size_t size);
    std::string add_data(std::uint32_t offset, const std::uint8_t* bytes, std::size_t size);
    // Makes what was appended durable (the first time the journal's name in its directory too).
    // Does nothing when nothing was appended since. "" or a message; after a failure every later
    // call fails too (a failed fsync may have lost what it was to write).
    std::string sync();
    // Makes the header and the journal's name durable if no sync has yet: what a write past the
    // data file's first length needs (a rollback cuts the file there). "" or a message.
    std::string sync_header();
    bool synced() const { return !pending_; }
    // Whether the original of index page `page` (of data file bytes at `offset`) is in the
    // journal and durable: then the page (the bytes) may change in the file without a sync.
    bool page_durable(std::uint32_t page) const { return durable(pages_, page); }
    bool data_durable(std::uint32_t offset) const { return durable(data_, offset); }
    // The commit, or the end of a rollback: the journal removed. "" or a message.
    std::string remove();
    // Closes the journal and leaves it where it is (a rollback that could not finish).
    void abandon();
    bool open() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

private:
    std::string append(const std::vector<std::uint8_t>& record);
    std::string write_batch();
    bool durable(const std::unordered_map<std::uint32_t, std::uint64_t>& records, std::uint32_t at) const {
        const auto it = records.find(at);
        return it != records.end() && it->second <= synced_;
    }

    int fd_ = -1;
    std::string path_;
    bool pending_ = false;
    bool dir_synced_ = false;
    // Records appended and made durable so far (counted from 1), and which record holds the
    // original of each page and of each run of data bytes (by offset).
    std::uint64_t appended_ = 0;
    std::uint64_t synced_ = 0;
    std::unordered_map<std::uint32_t, std::uint64_t> pages_;
    std::unordered_map<std::uint32_t, std::uint64_t> data_;
    std::string broken_;  // why a sync or a write failed, once one did
    std::vector<std::uint8_t> batch_;  // records not written to the file yet
};

// Rolls back the hot journal of the table whose files are at host paths `data_path` and
// `index_path` (their names as found in their directory), if there is one at `journal_path`:
// every original byte written back, both files cut to their lengths, synced, and the journal
// removed. The caller holds the table's data file exclusively. Gives "" (also when there is no
// journal) or a message; on failure the journal stays, for the next try.
std::string roll_back_journal(const std::string& journal_path, const std::string& data_path,
                              const std::string& index_path);

}  // namespace writer
