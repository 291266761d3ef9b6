// The bulk writer of index trees. From entries in ascending order it fills leaf pages left to
// right, then each branch level above the one below it, until one page is left: the root. Each
// branch slot is a copy of the first (key, position) of its child's subtree. Pages go out through
// a private page buffer pool, and are made and linked with the engine's own page primitives, so
// that the files it writes are laid out exactly as the engine lays out a page.
//
// The file is the tool's own (a host path, or a temporary file without a name): the platform layer
// serves a copy of its descriptor to the pool (plat_adopt_host, pool_open_descriptor).
#include "tablebuild/tree_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "common/bytes.h"
#include "index/btree.h"
#include "index/format.h"
#include "platform/platform.h"
#include "pool/pool.h"
#include "tablebuild/host_files.h"

namespace tablebuild {

namespace {

constexpr std::int16_t kWriterBuffers = 8;

// One page of a level: its number and the first entry of its subtree.
struct Node {
    std::uint32_t page;
    std::size_t first;  // index into the entries
};

// The private pool and the attached file of one write; both given back at the end.
class Session {
public:
    ~Session() {
        if (file_ != nullptr) pool_close_file(file_);
        if (pool_ != nullptr) pool_destroy(pool_);
    }

    // Attaches the open host file `host_fd`, which starts with its page-size word.
    std::string open(int host_fd, std::int16_t page_size) {
        pool_ = pool_create(page_size, kWriterBuffers);
        if (pool_ == nullptr) return "out of memory for the page buffers";
        const std::int16_t fd = plat_adopt_host(host_fd);
        if (fd < 0) return "cannot reach the file through the platform layer";
        file_ = pool_open_descriptor(fd, pool_);
        if (file_ == nullptr) return "cannot open the file through the page buffer pool";
        return "";
    }

    // Closes the file (writing every changed page) and destroys the pool.
    std::string close() {
        PageFile* file = file_;
        Pool* pool = pool_;
        file_ = nullptr;
        pool_ = nullptr;
        const bool closed = pool_close_file(file) == 1;
        const bool destroyed = pool_destroy(pool) == 1;
        return closed && destroyed ? "" : "cannot write the pages of the file";
    }

    PageFile* file() const { return file_; }

private:
    Pool* pool_ = nullptr;
    PageFile* file_ = nullptr;
};

class Writer {
public:
    Writer(const std::vector<TreeEntryRef>& entries, const TreeShape& shape, PageFile* file)
        : entries_(entries), shape_(shape), page_size_(shape.page_size) {
        tree_file_.page_file = file;
        handle_.file = &tree_file_;
        handle_.compare = bt_default_compare;
    }

    std::string write() {
        if (bt_new_header(&tree_file_, page_size_) != 1) return "cannot write the header page";
        std::vector<Node> level;
        std::string message = write_leaves(level);
        if (!message.empty()) return message;
        const std::uint32_t first_leaf = level.empty() ? 0 : level.front().page;
        while (level.size() > 1) {
            message = write_branches(level);
            if (!message.empty()) return message;
        }
        const std::uint32_t root = level.empty() ? 0 : level.front().page;
        return write_header(root, first_leaf);
    }

private:
    // Bytes of a page that slots and keys may use, as far as the fill allows.
    int budget() const {
        const int room = page_size_ - idx::kPageHeaderBytes;
        return static_cast<int>(static_cast<long>(room) * shape_.fill_percent / 100);
    }

    // How many of the items from `from` on go into the next page: as many as the capacity, the
    // fill and the room of the page allow, and at least one unless the first does not fit into a
    // page at all. `need(i)` is the bytes item i takes.
    template <typename Need>
    std::size_t take(std::size_t from, std::size_t end, int capacity, Need need) const {
        const int room = page_size_ - idx::kPageHeaderBytes;
        const long limit = capacity > 0 ? capacity : LONG_MAX;
        long used = 0;
        std::size_t k = 0;
        while (from + k < end && static_cast<long>(k) < limit) {
            const long n = need(from + k);
            if (used + n > room || (k > 0 && used + n > budget())) break;
            used += n;
            ++k;
        }
        return k;
    }

    // Places the key bytes of `count` slots (slot i holding entry first(i)), behind the slot array
    // or packed from the end of the page down, and fills the slots.
    template <typename EntryOf>
    void lay_out(std::uint8_t* page, int count, int bytes, EntryOf entry_of) const {
        int behind = idx::slot_start(count, bytes);
        int end = page_size_;
        for (int i = 0; i < count; ++i) {
            const TreeEntryRef& e = entry_of(i);
            int at = 0;
            if (shape_.placement == KeyPlacement::behind_slots) {
                at = behind;
                behind += e.length;
            } else {
                end -= e.length;
                at = end;
            }
            if (e.length > 0) std::memcpy(page + at, e.key, static_cast<std::size_t>(e.length));
            idx::set_slot(page, i, bytes, static_cast<std::uint16_t>(at), e.length, e.position);
        }
        idx::set_page_count(page, static_cast<std::int16_t>(count));
    }

    // Gives a finished page to the pool and links it behind the page before it on its level.
    std::string finish_page(std::uint8_t* page, std::uint32_t page_no, std::uint32_t prev) {
        if (pool_put(tree_file_.page_file, page, 0) != 1) return "cannot write page " + std::to_string(page_no);
        if (prev != 0 && (bt_set_prev(&handle_, page_no, prev) != 1 || bt_set_next(&handle_, prev, page_no) != 1)) {
            return "cannot link page " + std::to_string(page_no);
        }
        return "";
    }

    std::string write_leaves(std::vector<Node>& level) {
        std::uint32_t prev = 0;
        for (std::size_t i = 0; i < entries_.size();) {
            const std::size_t k = take(i, entries_.size(), shape_.leaf_capacity,
                                       [&](std::size_t j) { return idx::kLeafSlotBytes + entries_[j].length; });
            if (k == 0) return "the key of entry " + std::to_string(i) + " does not fit into a page";
            const std::uint32_t page_no = next_page_++;
            std::uint8_t* page = pool_new(tree_file_.page_file, page_no);
            if (page == nullptr) return "cannot make page " + std::to_string(page_no);
            bt_init_leaf(page, 0, 0, shape_.page_reserved);
            lay_out(page, static_cast<int>(k), idx::kLeafSlotBytes,
                    [&](int s) -> const TreeEntryRef& { return entries_[i + static_cast<std::size_t>(s)]; });
            std::string message = finish_page(page, page_no, prev);
            if (!message.empty()) return message;
            level.push_back({page_no, i});
            prev = page_no;
            i += k;
        }
        return "";
    }

    // Replaces `level` by the level of branch pages above it.
    std::string write_branches(std::vector<Node>& level) {
        std::vector<Node> above;
        above.reserve(level.size() / 2 + 1);
        std::uint32_t prev = 0;
        for (std::size_t j = 0; j < level.size();) {
            // Child j is the leftmost; children j+1 .. j+k get separators.
            const std::size_t k =
                j + 1 < level.size()
                    ? take(j + 1, level.size(), shape_.branch_capacity,
                           [&](std::size_t c) { return idx::kBranchSlotBytes + entries_[level[c].first].length; })
                    : 0;
            if (k == 0 && j + 1 < level.size()) {
                return "the key of entry " + std::to_string(level[j + 1].first) + " does not fit into a branch page";
            }
            const std::uint32_t page_no = next_page_++;
            std::uint8_t* page = pool_new(tree_file_.page_file, page_no);
            if (page == nullptr) return "cannot make page " + std::to_string(page_no);
            bt_init_branch(page, level[j].page, 0, 0, shape_.page_reserved);
            if (k > 0) {
                lay_out(page, static_cast<int>(k), idx::kBranchSlotBytes,
                        [&](int s) -> const TreeEntryRef& { return entries_[level[j + 1 + static_cast<std::size_t>(s)].first]; });
                for (std::size_t s = 0; s < k; ++s) idx::set_slot_child(page, static_cast<int>(s), level[j + 1 + s].page);
            }
            std::string message = finish_page(page, page_no, prev);
            if (!message.empty()) return message;
            above.push_back({page_no, level[j].first});
            prev = page_no;
            j += 1 + k;
        }
        level.swap(above);
        return "";
    }

    std::string write_header(std::uint32_t root, std::uint32_t first_leaf) {
        std::uint8_t* h = tree_file_.header;
        idx::set_header_root(h, root);
        idx::set_header_first_leaf(h, first_leaf);
        store_u32(h + idx::kHeaderReserved1, shape_.header_reserved[0]);
        store_u32(h + idx::kHeaderReserved2, shape_.header_reserved[1]);
        store_u32(h + idx::kHeaderReserved3, shape_.header_reserved[2]);
        store_u16(h + idx::kHeaderReserved4, shape_.header_reserved16);
        idx::set_header_check(h, bt_xor_words(h, idx::kHeaderWords));
        std::uint8_t* page = pool_get(tree_file_.page_file, 0);
        if (page == nullptr) return "cannot read the header page back";
        std::memcpy(page, h, idx::kHeaderBytes);
        if (pool_put(tree_file_.page_file, page, 1) != 1) return "cannot write the header page";
        return "";
    }

    const std::vector<TreeEntryRef>& entries_;
    const TreeShape& shape_;
    const std::int16_t page_size_;
    TreeFile tree_file_{};
    TreeHandle handle_{};
    std::uint32_t next_page_ = 1;
};

std::string check_input(const std::vector<TreeEntryRef>& entries, const TreeShape& shape) {
    if (shape.page_size < idx::kMinPageSize) return "the page size must be at least 26 bytes";
    if (shape.fill_percent < 1 || shape.fill_percent > 100) return "the fill must be 1 to 100 percent";
    if (shape.leaf_capacity < 0 || shape.branch_capacity < 0) return "page capacities must not be negative";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const TreeEntryRef& e = entries[i];
        if (e.length < 0 || (e.length > 0 && e.key == nullptr)) return "entry " + std::to_string(i) + " has no key";
    }
    return "";
}

}  // namespace

std::string write_tree_to(int fd, const std::vector<TreeEntryRef>& entries, const TreeShape& shape) {
    std::string message = check_input(entries, shape);
    if (!message.empty()) return message;
    // The file starts as its page-size word, which the pool reads when it attaches it.
    std::uint8_t word[2];
    store_i16(word, shape.page_size);
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0 || host_write_all(fd, word, 2) != 0) {
        return std::string("cannot write: ") + std::strerror(errno);
    }
    Session session;
    message = session.open(fd, shape.page_size);
    if (!message.empty()) return message;
    Writer writer(entries, shape, session.file());
    message = writer.write();
    if (!message.empty()) return message;
    return session.close();
}

std::string write_tree(const std::string& path, const std::vector<TreeEntryRef>& entries, const TreeShape& shape) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return "cannot create " + path + ": " + std::strerror(errno);
    std::string message = write_tree_to(fd, entries, shape);
    if (::close(fd) != 0 && message.empty()) message = "cannot write " + path + ": " + std::strerror(errno);
    return message;
}

}  // namespace tablebuild
