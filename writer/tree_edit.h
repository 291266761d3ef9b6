// Changes to the one tree of an index file in place: an entry (key, record position) put in or
// taken out, pages split and freed, with the original bytes of every page kept before its first
// change so that the changes can be undone or journaled.
//
// The tree is the format's B+-tree (index/format.h). Every page goes through the pool; routing
// uses the engine's maintenance primitives (bt_child_for_key, bt_page_search_ref), new page
// headers are made by bt_init_leaf and bt_init_branch, and links between neighbours are set with
// bt_set_prev and bt_set_next.
//   - A page that no longer holds what is put into it is split in two by bytes: the lower half
//     stays on its page (so the link from its parent holds), the upper half goes to a new page
//     at the end of the file, and a separator (the upper half's first entry; for a branch the
//     entry between the halves) goes into the parent. A root that splits gets a new root above
//     it; the header's root follows, and first_leaf never changes on a split.
//   - A leaf left without entries leaves the leaf chain and its parent; a branch left without
//     children leaves its parent in turn; a root branch left with one child gives way to it.
//   - The format has no free list and a page nobody reaches is damage to the readers' checks, so
//     a page that leaves the tree is filled with the last page of the file (its parent's link, its
//     neighbours' links and the header follow it) and the file is one page shorter at the end.
// Key bytes are packed from the end of each page down; a key equal byte for byte to the one of
// the slot before it is kept once, both slots naming it (as many duplicates take no more room
// than their slots). An entry put into a leaf with room for it goes in place: its slot among the
// others, its key bytes below the lowest ones (or shared with an equal neighbour's), and one
// taken out of a leaf that keeps others leaves in place (its key bytes zeroed). Any other
// change writes the page whole from what it holds, so pages of other writers, whatever their
// placement of key bytes, take changes too.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "index/btree_steps.h"

namespace writer {

class TreeEdit {
public:
    // Edits the tree of `handle`'s file (any handle on it; its cursor is not used). `pages` is
    // the number of whole pages in the file now (page 0 included).
    void start(TreeHandle* handle, std::uint32_t pages);

    // Puts the entry in; it must not be there yet. "" or a message.
    std::string insert(const std::uint8_t* key, std::int16_t length, std::int32_t position);
    // Whether the entry is there, in `*found`. "" or a message (the tree cannot be searched). A
    // remove() of the entry found that follows it with no other call in between takes the
    // descent it made.
    std::string contains(const std::uint8_t* key, std::int16_t length, std::int32_t position, bool* found);
    // Takes the entry out; it must be there (else a message saying the index lacks it).
    std::string remove(const std::uint8_t* key, std::int16_t length, std::int32_t position);

    // Pages of the file as the changes left it, page 0 included: the file's size is this many
    // pages once the pool's changed pages are written and the file cut to it.
    std::uint32_t pages() const { return pages_; }
    // The pages of the file when start() was called, and the highest page count reached since.
    std::uint32_t original_pages() const { return original_pages_; }
    std::uint32_t most_pages() const { return most_pages_; }
    // The original bytes of every page below original_pages() changed since start() (page 0's
    // header changes through the file's header image, not here), by page number.
    const std::map<std::uint32_t, std::vector<std::uint8_t>>& saved() const { return saved_; }
    // Told once for each page, before its first change, with its original bytes; may be empty.
    // A failure it reports (a message) stops the change.
    std::string (*on_save)(void* context, std::uint32_t page, const std::uint8_t* bytes, int size) = nullptr;
    void* on_save_context = nullptr;
    // Told before every change of a page the file has (not of a fresh page past pages()), while
    // the pool still holds what it was: the savepoints keep it. A failure stops the change.
    std::string (*on_change)(void* context, std::uint32_t page) = nullptr;
    void* on_change_context = nullptr;
    // Goes back to a page count that pages() had, once the pages' bytes of that time are back in
    // the pool (a savepoint's): the pages past it are no longer the tree's.
    void restore_pages(std::uint32_t pages) {
        pages_ = pages;
        found_.valid = false;
        ++changes_;
    }

private:
    struct Entry {
        std::vector<std::uint8_t> key;
        std::int32_t position = 0;
        std::uint32_t child = 0;  // branch entries only
    };
    struct Node {
        bool leaf = true;
        std::uint32_t leftmost = 0;  // branches: the child below the first separator
        std::uint32_t prev = 0;
        std::uint32_t next = 0;
        std::uint16_t reserved = 0;
        std::vector<Entry> entries;
    };
    // A step of a descent: the page and the slot whose child was taken (-1: leftmost).
    struct Step {
        std::uint32_t page;
        std::int16_t slot;
    };

    std::string descend(const KeyRef& ref, std::vector<Step>& path);
    int insert_room(const std::uint8_t* data, int slot, const std::uint8_t* key, std::int16_t length) const;
    std::string insert_in_place(std::uint32_t leaf_no, int slot, const std::uint8_t* key, std::int16_t length,
                                std::int32_t position, int place);
    std::string remove_in_place(std::uint32_t leaf_no, int slot);
    std::string load(std::uint32_t page_no, Node& node);
    std::string store(std::uint32_t page_no, const Node& node, bool fresh);
    std::string save(std::uint32_t page_no);
    std::string set_link(std::uint32_t page_no, bool next, std::uint32_t value);
    std::uint32_t new_page();
    bool fits(const Node& node, std::size_t from, std::size_t to) const;
    std::size_t node_bytes(const Node& node, std::size_t from, std::size_t to) const;
    // The cut of a node too full for its page: entries [0, cut) stay, [cut + gap, n) go to a new
    // page (gap 1 for a branch: the entry at the cut goes up); the most even one, or, when the
    // entry put in is the last (`at_end`), the one that leaves the page as full as before. 0 when
    // none fits.
    std::size_t best_cut(const Node& node, std::size_t gap, bool at_end) const;
    std::string insert_into_parent(std::vector<Step>& path, std::size_t level, Entry separator);
    std::string remove_from_parent(std::vector<Step>& path, std::size_t level, std::vector<std::uint32_t>& freed);
    std::string unlink_from_level(const std::vector<Step>& path, std::size_t level, const Node& node);
    std::string left_neighbour(const std::vector<Step>& path, std::size_t level, std::uint32_t* page_no);
    std::string free_pages(std::vector<std::uint32_t> freed);
    std::string move_page(std::uint32_t from, std::uint32_t to);
    std::string drop_cached(std::uint32_t page_no);
    std::string damaged(const std::string& what, std::uint32_t page_no) const;

    TreeHandle* handle_ = nullptr;
    PageFile* file_ = nullptr;
    int page_size_ = 0;
    std::uint32_t pages_ = 0;
    std::uint32_t original_pages_ = 0;
    std::uint32_t most_pages_ = 0;
    std::map<std::uint32_t, std::vector<std::uint8_t>> saved_;
    std::vector<Step> insert_path_;  // the descent of insert and remove, kept for its room
    // The entry the last contains() found, whose descent insert_path_ holds, and the root then;
    // valid until the next call.
    struct Found {
        bool valid = false;
        std::vector<std::uint8_t> key;
        std::int32_t position = 0;
        std::uint32_t root = 0;
    } found_;
    // Counts the changes that may have changed a page's part in the tree (a split, a page laid out
    // anew, freed or moved, the root; not an entry put in or taken out of a leaf in place); the
    // leaf the last descent of contains() reached, and the count and the root then: while neither
    // changed, it is still a leaf of the tree.
    std::uint64_t changes_ = 0;
    std::uint32_t last_leaf_ = 0;
    std::uint64_t last_leaf_changes_ = 0;
    std::uint32_t last_leaf_root_ = 0;
};

}  // namespace writer
