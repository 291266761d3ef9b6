// The bulk writer of index trees. From entries in ascending order it fills leaf pages left to
// right, then each branch level above the one below it, until one page is left: the root. Each
// branch slot is a copy of the first (key, position) of its child's subtree. Pages are made and
// linked with the engine's own page primitives and layout, so that the files it writes are laid
// out exactly as the engine lays out a page. The header page goes out through a private page
// buffer pool; the leaves and branches, numbered one after another and each written once, are
// gathered in a batch and written a batch at a time.
//
// The file is the tool's own (a host path, or a temporary file without a name): the platform layer
// serves a copy of its descriptor to the pool (plat_adopt_host, pool_open_descriptor).
#include "tablebuild/tree_writer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "common/bytes.h"
#include "host/files.h"
#include "index/btree_steps.h"
#include "index/format.h"
#include "platform/platform.h"
#include "pool/pool.h"

namespace tablebuild {

namespace {

constexpr std::int16_t kWriterBuffers = 8;
constexpr std::size_t kBatchBytes = 256 << 10;  // pages gathered before they are written

// Consecutive pages of the tree, held until they are written together.
class PageBatch {
public:
    PageBatch(int fd, std::int16_t page_size)
        : fd_(fd), page_size_(static_cast<std::size_t>(page_size)),
          capacity_(std::max<std::size_t>(1, kBatchBytes / page_size_)), bytes_(capacity_ * page_size_) {}

    // A zeroed page for page `page_no`, the one after the last given (the first: any). The page
    // before it was still in the batch until now, so that its link could be set.
    std::string add(std::uint32_t page_no, std::uint8_t*& out) {
        if (count_ == capacity_) {
            if (std::string m = flush(); !m.empty()) return m;
        }
        if (count_ == 0) first_ = page_no;
        out = bytes_.data() + count_ * page_size_;
        std::memset(out, 0, page_size_);
        ++count_;
        return "";
    }
    // Page `page_no` when the batch holds it, else null.
    std::uint8_t* page(std::uint32_t page_no) {
        if (count_ == 0 || page_no < first_ || page_no - first_ >= count_) return nullptr;
        return bytes_.data() + static_cast<std::size_t>(page_no - first_) * page_size_;
    }
    // Writes the pages held.
    std::string flush() {
        if (count_ == 0) return "";
        if (host::write_at(fd_, static_cast<std::uint64_t>(first_) * page_size_, bytes_.data(), count_ * page_size_) !=
            0) {
            return "cannot write pages " + std::to_string(first_) + " to " + std::to_string(first_ + count_ - 1) +
                   ": " + std::strerror(errno);
        }
        count_ = 0;
        return "";
    }

private:
    int fd_;
    std::size_t page_size_;
    std::size_t capacity_;
    std::vector<std::uint8_t> bytes_;
    std::uint32_t first_ = 0;
    std::size_t count_ = 0;
};

// One page of a level: its number and the first entry of its subtree (the separator of the page
// in the level above), with that entry's number for messages.
struct Node {
    std::uint32_t page = 0;
    std::uint64_t first = 0;
    std::int32_t position = 0;
    std::vector<std::uint8_t> key;
};

// The pages of one level, in order: held in memory while few, else in a scratch file, so that a
// tree of any size is written in bounded memory.
class Level {
public:
    Level(const std::string& spill_dir, std::size_t in_memory) : spill_dir_(spill_dir), in_memory_(in_memory) {}

    std::string add(const Node& n) {
        ++count_;
        std::uint8_t head[18];
        store_u32(head, n.page);
        std::memcpy(head + 4, &n.first, 8);
        store_i32(head + 12, n.position);
        store_i16(head + 16, static_cast<std::int16_t>(n.key.size()));
        if (spill_ == nullptr && memory_.size() + sizeof head + n.key.size() > in_memory_) {
            spill_ = std::make_unique<host::SpillFile>();
            if (std::string m = spill_->create(spill_dir_); !m.empty()) return m;
            if (std::string m = spill_->write(memory_.data(), memory_.size()); !m.empty()) return m;
            std::vector<std::uint8_t>().swap(memory_);
        }
        if (spill_ != nullptr) {
            std::string m = spill_->write(head, sizeof head);
            if (m.empty() && !n.key.empty()) m = spill_->write(n.key.data(), n.key.size());
            return m;
        }
        memory_.insert(memory_.end(), head, head + sizeof head);
        memory_.insert(memory_.end(), n.key.begin(), n.key.end());
        return "";
    }
    std::string start_reading() { return spill_ != nullptr ? spill_->rewind() : ""; }
    // The next node: true; false at the end or on a failure (error() says which).
    bool next(Node& n) {
        std::uint8_t head[18];
        if (!take(head, sizeof head)) return false;
        n.page = load_u32(head);
        std::memcpy(&n.first, head + 4, 8);
        n.position = load_i32(head + 12);
        n.key.resize(static_cast<std::size_t>(load_i16(head + 16)));
        return n.key.empty() || take(n.key.data(), n.key.size());
    }
    std::string error() const { return spill_ != nullptr ? spill_->error() : ""; }
    std::uint64_t count() const { return count_; }

private:
    bool take(std::uint8_t* out, std::size_t n) {
        if (spill_ != nullptr) return spill_->read(out, n);
        if (read_at_ + n > memory_.size()) return false;
        std::memcpy(out, memory_.data() + read_at_, n);
        read_at_ += n;
        return true;
    }
    std::string spill_dir_;
    std::size_t in_memory_;
    std::vector<std::uint8_t> memory_;
    std::size_t read_at_ = 0;
    std::unique_ptr<host::SpillFile> spill_;
    std::uint64_t count_ = 0;
};

// Entries of a vector, for write_tree.
class VectorSource : public EntrySource {
public:
    explicit VectorSource(const std::vector<TreeEntryRef>& entries) : entries_(entries) {}
    bool next(TreeEntryRef& e) override {
        if (at_ == entries_.size()) return false;
        e = entries_[at_++];
        return true;
    }

private:
    const std::vector<TreeEntryRef>& entries_;
    std::size_t at_ = 0;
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
        if (file_ == nullptr) {
            return std::string("cannot open the file through the page buffer pool: ") +
                   pool_error_text(bt_status.pool_error);
        }
        return "";
    }

    // Closes the file (writing every changed page) and destroys the pool.
    std::string close() {
        PageFile* file = file_;
        Pool* pool = pool_;
        file_ = nullptr;
        pool_ = nullptr;
        const bool closed = pool_close_file(file) == RES_OK;
        const bool destroyed = pool_destroy(pool) == RES_OK;
        return closed && destroyed ? "" : "cannot write the pages of the file";
    }

    PageFile* file() const { return file_; }

private:
    Pool* pool_ = nullptr;
    PageFile* file_ = nullptr;
};

class Writer {
public:
    Writer(const TreeShape& shape, PageFile* file, int fd, const std::string& spill_dir)
        : shape_(shape), page_size_(shape.page_size), spill_dir_(spill_dir), batch_(fd, shape.page_size) {
        tree_file_.page_file = file;
        handle_.file = &tree_file_;
        handle_.compare = bt_default_compare;
    }

    std::string write(EntrySource& entries) {
        if (bt_new_header(&tree_file_, page_size_) != RES_OK) return "cannot write the header page";
        auto level = std::make_unique<Level>(spill_dir_, shape_.level_memory);
        std::string message = write_leaves(entries, *level);
        if (!message.empty()) return message;
        const std::uint32_t first_leaf = level->count() == 0 ? 0 : 1;
        while (level->count() > 1) {
            auto above = std::make_unique<Level>(spill_dir_, shape_.level_memory);
            message = write_branches(*level, *above);
            if (!message.empty()) return message;
            level = std::move(above);
        }
        if (std::string m = batch_.flush(); !m.empty()) return m;
        std::uint32_t root = 0;
        if (level->count() == 1) {
            Node n;
            if (std::string m = level->start_reading(); !m.empty()) return m;
            if (!level->next(n)) return level->error().empty() ? "a tree level was lost" : level->error();
            root = n.page;
        }
        return write_header(root, first_leaf);
    }

private:
    // Bytes of a page that slots and keys may use, as far as the fill allows.
    int budget() const {
        const int room = page_size_ - index_format::kPageHeaderBytes;
        return static_cast<int>(static_cast<long>(room) * shape_.fill_percent / 100);
    }

    // Whether one more item of `need` bytes goes into a page that holds `count` items of `used`
    // bytes: as many as the capacity, the fill and the room of the page allow, and at least one
    // unless it does not fit into a page at all.
    bool fits(int count, long used, long need, int capacity) const {
        const int room = page_size_ - index_format::kPageHeaderBytes;
        if (capacity > 0 && count >= capacity) return false;
        return used + need <= room && (count == 0 || used + need <= budget());
    }

    // Places the key bytes of the slots, behind the slot array or packed from the end of the page
    // down, and fills the slots.
    void lay_out(std::uint8_t* page, const std::vector<const Node*>& slots, int bytes) const {
        const int count = static_cast<int>(slots.size());
        int behind = index_format::slot_start(count, bytes);
        int end = page_size_;
        for (int i = 0; i < count; ++i) {
            const Node& e = *slots[static_cast<std::size_t>(i)];
            const auto length = static_cast<std::int16_t>(e.key.size());
            int at = 0;
            if (shape_.placement == KeyPlacement::behind_slots) {
                at = behind;
                behind += length;
            } else {
                end -= length;
                at = end;
            }
            if (length > 0) std::memcpy(page + at, e.key.data(), e.key.size());
            index_format::set_slot(page, i, bytes, static_cast<std::uint16_t>(at), length, e.position);
        }
        index_format::set_page_count(page, static_cast<std::int16_t>(count));
    }

    // A new page of a level, after `prev` (0 for the first of the level), which is linked to it;
    // the page's own link back is set as it is made (bt_init_leaf, bt_init_branch).
    std::string new_page(std::uint32_t page_no, std::uint32_t prev, std::uint8_t*& page) {
        if (prev != 0) {
            std::uint8_t* before = batch_.page(prev);
            if (before == nullptr) return "cannot link page " + std::to_string(page_no);
            index_format::set_page_next(before, page_no);
        }
        return batch_.add(page_no, page);
    }

    std::string write_leaves(EntrySource& entries, Level& level) {
        std::uint32_t prev = 0;
        std::vector<Node> pending;
        std::vector<const Node*> slots;
        std::size_t count = 0;  // of `pending` in use
        TreeEntryRef e{};
        std::uint64_t number = 0;  // of `e`
        bool have = entries.next(e);
        while (have) {
            count = 0;
            long used = 0;
            while (have) {
                const long need = index_format::kLeafSlotBytes + e.length;
                if (!fits(static_cast<int>(count), used, need, shape_.leaf_capacity)) break;
                if (count == pending.size()) pending.emplace_back();
                Node& n = pending[count++];
                n.first = number;
                n.position = e.position;
                n.key.assign(e.key, e.key + e.length);
                used += need;
                ++number;
                have = entries.next(e);
            }
            if (count == 0) return "the key of entry " + std::to_string(number) + " does not fit into a page";
            const std::uint32_t page_no = next_page_++;
            std::uint8_t* page = nullptr;
            if (std::string m = new_page(page_no, prev, page); !m.empty()) return m;
            bt_init_leaf(page, prev, 0, shape_.page_reserved);
            slots.clear();
            for (std::size_t i = 0; i < count; ++i) slots.push_back(&pending[i]);
            lay_out(page, slots, index_format::kLeafSlotBytes);
            std::string message;
            {
                Node n = pending[0];
                n.page = page_no;
                message = level.add(n);
            }
            if (!message.empty()) return message;
            prev = page_no;
        }
        if (std::string m = entries.error(); !m.empty()) return m;
        return "";
    }

    // Writes the level of branch pages above `below`: each page a leftmost child and as many
    // children with separators (the first entries of their subtrees) as fit.
    std::string write_branches(Level& below, Level& above) {
        if (std::string m = below.start_reading(); !m.empty()) return m;
        std::uint32_t prev = 0;
        std::vector<Node> children;  // [0] the leftmost; then those with separators
        Node child;
        bool have = below.next(child);
        while (have) {
            children.assign(1, child);
            have = below.next(child);
            long used = 0;
            int k = 0;
            while (have) {
                const long need = index_format::kBranchSlotBytes + static_cast<long>(child.key.size());
                if (!fits(k, used, need, shape_.branch_capacity)) break;
                children.push_back(child);
                used += need;
                ++k;
                have = below.next(child);
            }
            if (k == 0 && have) {
                return "the key of entry " + std::to_string(child.first) + " does not fit into a branch page";
            }
            const std::uint32_t page_no = next_page_++;
            std::uint8_t* page = nullptr;
            if (std::string m = new_page(page_no, prev, page); !m.empty()) return m;
            bt_init_branch(page, children[0].page, prev, 0, shape_.page_reserved);
            if (k > 0) {
                std::vector<const Node*> slots;
                for (std::size_t s = 1; s < children.size(); ++s) slots.push_back(&children[s]);
                lay_out(page, slots, index_format::kBranchSlotBytes);
                for (std::size_t s = 1; s < children.size(); ++s) {
                    index_format::set_slot_child(page, static_cast<int>(s - 1), children[s].page);
                }
            }
            std::string message;
            {
                Node n = children[0];
                n.page = page_no;
                message = above.add(n);
            }
            if (!message.empty()) return message;
            prev = page_no;
        }
        if (std::string m = below.error(); !m.empty()) return m;
        return "";
    }

    std::string write_header(std::uint32_t root, std::uint32_t first_leaf) {
        std::uint8_t* h = tree_file_.header;
        index_format::set_header_root(h, root);
        index_format::set_header_first_leaf(h, first_leaf);
        store_u32(h + index_format::kHeaderReserved1, shape_.header_reserved[0]);
        store_u32(h + index_format::kHeaderReserved2, shape_.header_reserved[1]);
        store_u32(h + index_format::kHeaderReserved3, shape_.header_reserved[2]);
        store_u16(h + index_format::kHeaderReserved4, shape_.header_reserved16);
        index_format::set_header_check(h, index_format::header_check_word(h));
        std::uint8_t* page = pool_get(tree_file_.page_file, 0);
        if (page == nullptr) return "cannot read the header page back";
        std::memcpy(page, h, index_format::kHeaderBytes);
        if (pool_put(tree_file_.page_file, page, 1) != RES_OK) return "cannot write the header page";
        return "";
    }

    const TreeShape& shape_;
    const std::int16_t page_size_;
    std::string spill_dir_;
    TreeFile tree_file_{};
    TreeHandle handle_{};
    std::uint32_t next_page_ = 1;
    PageBatch batch_;
};

std::string check_shape(const TreeShape& shape) {
    if (shape.page_size < index_format::kMinPageSize) return "the page size must be at least 26 bytes";
    if (shape.fill_percent < 1 || shape.fill_percent > 100) return "the fill must be 1 to 100 percent";
    if (shape.leaf_capacity < 0 || shape.branch_capacity < 0) return "page capacities must not be negative";
    return "";
}

std::string check_entries(const std::vector<TreeEntryRef>& entries) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const TreeEntryRef& e = entries[i];
        if (e.length < 0 || (e.length > 0 && e.key == nullptr)) return "entry " + std::to_string(i) + " has no key";
    }
    return "";
}

}  // namespace

std::string write_tree_from(int fd, EntrySource& entries, const TreeShape& shape, const std::string& spill_dir) {
    std::string message = check_shape(shape);
    if (!message.empty()) return message;
    // The file starts as its page-size word, which the pool reads when it attaches it.
    std::uint8_t word[2];
    store_i16(word, shape.page_size);
    if (host::empty_file(fd) != 0 || host::write_all(fd, word, 2) != 0) {
        return std::string("cannot write: ") + std::strerror(errno);
    }
    // A page that could not be written is said with the host's reason ("No space left on device").
    plat_clear_write_errno();
    auto with_reason = [](std::string m) {
        if (!m.empty() && plat_write_errno() != 0) m += std::string(": ") + std::strerror(plat_write_errno());
        return m;
    };
    Session session;
    message = session.open(fd, shape.page_size);
    if (!message.empty()) return message;
    Writer writer(shape, session.file(), fd, spill_dir);
    message = writer.write(entries);
    if (!message.empty()) return with_reason(message);
    return with_reason(session.close());
}

std::string write_tree_to(int fd, const std::vector<TreeEntryRef>& entries, const TreeShape& shape) {
    if (std::string m = check_shape(shape); !m.empty()) return m;
    if (std::string m = check_entries(entries); !m.empty()) return m;
    VectorSource source(entries);
    return write_tree_from(fd, source, shape, "");
}

std::string write_tree(const std::string& path, const std::vector<TreeEntryRef>& entries, const TreeShape& shape) {
    const int fd = host::create_file(path);
    if (fd < 0) return "cannot create " + path + ": " + std::strerror(errno);
    std::string message = write_tree_to(fd, entries, shape);
    if (host::close(fd) != 0 && message.empty()) message = "cannot write " + path + ": " + std::strerror(errno);
    return message;
}

}  // namespace tablebuild
