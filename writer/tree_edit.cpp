// Entries put into and taken out of an index tree in place (the rules are in tree_edit.h).
#include "writer/tree_edit.h"

#include <algorithm>
#include <cstring>

#include "index/errors.h"
#include "index/format.h"
#include "pool/pool.h"

namespace writer {

namespace fmt = index_format;

namespace {

// Reads the engine's global status, so it must be called before another engine call can overwrite
// it.
std::string engine_words(const char* doing) {
    return std::string(doing) + ": " + bt_error_text(bt_status.error, bt_status.location);
}

std::string page_words(std::uint32_t page_no) { return "page " + std::to_string(page_no); }

}  // namespace

// Ties the editor to one tree and takes `pages` as the file's size to go back to. Pages numbered
// from original_pages_ on are new and have no original to keep. Raising changes_ makes any leaf
// remembered from earlier use stale.
void TreeEdit::start(TreeHandle* handle, std::uint32_t pages) {
    found_.valid = false;
    ++changes_;
    last_leaf_ = 0;
    handle_ = handle;
    file_ = handle->file->page_file;
    page_size_ = file_->page_size;
    pages_ = pages;
    original_pages_ = pages;
    most_pages_ = pages;
    saved_.clear();
}

std::string TreeEdit::damaged(const std::string& what, std::uint32_t page_no) const {
    return "the index file is damaged at " + page_words(page_no) + ": " + what +
           " (tbltool check tells more; tbltool reindex makes the index anew)";
}

// ---- Pages --------------------------------------------------------------------------------------

std::string TreeEdit::save(std::uint32_t page_no) {
    // Told before every change of a page other than 0, also when the page is new or its original
    // is already held; the test below would skip those.
    if (page_no != 0 && on_change != nullptr) {
        if (std::string m = on_change(on_change_context, page_no); !m.empty()) return m;
    }
    // Page 0 is left out because this code edits the header through handle_->file->header. Only
    // the first save of a page counts: by a second one the page may have changed, and its bytes
    // would no longer be the original.
    if (page_no == 0 || page_no >= original_pages_ || saved_.count(page_no) != 0) return "";
    std::uint8_t* data = pool_get(file_, page_no);
    if (data == nullptr) return engine_words(("reading " + page_words(page_no)).c_str());
    std::vector<std::uint8_t> bytes(data, data + page_size_);
    pool_release(file_, data);
    // Runs before the page is entered in saved_, so that if it fails, the page does not pass for
    // saved and the change is not made.
    if (on_save != nullptr) {
        if (std::string m = on_save(on_save_context, page_no, bytes.data(), page_size_); !m.empty()) return m;
    }
    saved_.emplace(page_no, std::move(bytes));
    return "";
}

// Unpacks a page into a Node with its own copies of the keys, so that entries can be added,
// dropped or moved between nodes without holding the page. Page 0 is refused, since a link of 0
// means no page.
std::string TreeEdit::load(std::uint32_t page_no, Node& node) {
    if (page_no == 0 || page_no >= pages_) return damaged("a link names it, and it is not a page of the file", page_no);
    std::uint8_t* data = pool_get(file_, page_no);
    if (data == nullptr) return "cannot read " + page_words(page_no) + " of the index file";
    // Must come before any slot is followed: on a damaged page the offsets and lengths could lead
    // the copying below outside the buffer.
    if (!fmt::page_inside(data, page_size_)) {
        pool_release(file_, data);
        return damaged("its slots or keys lie outside it", page_no);
    }
    node.leaf = fmt::page_is_leaf(data);
    node.leftmost = fmt::page_leftmost(data);
    node.prev = fmt::page_prev(data);
    node.next = fmt::page_next(data);
    node.reserved = fmt::page_reserved(data);
    const int bytes = node.leaf ? fmt::kLeafSlotBytes : fmt::kBranchSlotBytes;
    // A negative count is read as an empty page.
    const int count = std::max<int>(0, fmt::page_count(data));
    node.entries.assign(static_cast<std::size_t>(count), Entry{});
    for (int i = 0; i < count; ++i) {
        Entry& e = node.entries[static_cast<std::size_t>(i)];
        const std::uint8_t* k = data + fmt::slot_key_offset(data, i, bytes);
        e.key.assign(k, k + fmt::slot_key_length(data, i, bytes));
        e.position = fmt::slot_position(data, i, bytes);
        e.child = node.leaf ? 0 : fmt::slot_child(data, i);
    }
    pool_release(file_, data);
    return "";
}

// The bytes store will need for entries `from` up to but not including `to`: header, one slot
// each, and the key bytes once per run of equal neighbours. Keys AB, AB, C take three slots and 3
// key bytes. The first key of the range counts in full even if it equals the one before `from`,
// because pages do not share key bytes.
std::size_t TreeEdit::node_bytes(const Node& node, std::size_t from, std::size_t to) const {
    const std::size_t slot = node.leaf ? fmt::kLeafSlotBytes : fmt::kBranchSlotBytes;
    std::size_t n = fmt::kPageHeaderBytes + (to - from) * slot;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from && node.entries[i].key == node.entries[i - 1].key) continue;
        n += node.entries[i].key.size();
    }
    return n;
}

bool TreeEdit::fits(const Node& node, std::size_t from, std::size_t to) const {
    // The count is stored as a signed 16-bit number, so 32767 entries are the limit even when the
    // bytes would fit.
    return to - from <= 32767 && node_bytes(node, from, to) <= static_cast<std::size_t>(page_size_);
}

// Gives the number of entries that stay in the left page, or 0 when no cut makes both pages fit.
// `gap` is the number of entries that go to neither side: 0 for a leaf, 1 for a branch, whose
// entry at the cut moves up to the parent.
std::size_t TreeEdit::best_cut(const Node& node, std::size_t gap, bool at_end) const {
    // node_bytes of any range in constant time: the key bytes that entry i adds after an entry
    // before it in the same range (0 when its key equals that one's), summed up to each entry.
    const std::size_t n = node.entries.size();
    const std::size_t slot = node.leaf ? fmt::kLeafSlotBytes : fmt::kBranchSlotBytes;
    // For keys AB, AB, C, DEF the sums are 0, 2, 2, 3, 6.
    std::vector<std::size_t> sum(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const bool shared = i > 0 && node.entries[i].key == node.entries[i - 1].key;
        sum[i + 1] = sum[i] + (shared ? 0 : node.entries[i].key.size());
    }
    auto bytes = [&](std::size_t from, std::size_t to) {
        std::size_t b = fmt::kPageHeaderBytes + (to - from) * slot;
        // The range's first key is added in full, since `sum` may count it as 0 for being equal to
        // its predecessor. With those keys, range 1 to 3 gives 2 + (3 - 2) = 3 key bytes: AB and
        // C.
        if (to > from) b += node.entries[from].key.size() + sum[to] - sum[from + 1];
        return b;
    };
    auto fit = [&](std::size_t from, std::size_t to) {
        return to - from <= 32767 && bytes(from, to) <= static_cast<std::size_t>(page_size_);
    };
    // An entry put in behind all the others (keys that come in rising order, as dates do) leaves
    // the page full and starts the new one: an even cut would leave every page half empty.
    if (at_end && n >= 2 + gap && fit(0, n - 1 - gap) && fit(n - 1, n)) return n - 1 - gap;
    // The even cut: of all cuts that fit, the one whose fuller side is smallest. Sides of 700 and
    // 800 bytes beat 600 and 900. For an entry at the end, the case above cuts 5 entries at 4 in a
    // leaf, and at 3 in a branch, where entry 3 goes up and entry 4 goes right.
    std::size_t cut = 0;
    std::size_t best = 0;
    // Starts at 1 and stops while k + gap is below n, so that neither side is left without
    // entries.
    for (std::size_t k = 1; k + gap < n; ++k) {
        if (!fit(0, k) || !fit(k + gap, n)) continue;
        const std::size_t worst = std::max(bytes(0, k), bytes(k + gap, n));
        if (cut == 0 || worst < best) {
            cut = k;
            best = worst;
        }
    }
    return cut;
}

// Lays the whole page out anew from `node`, which closes any holes between keys. The caller must
// have checked with fits (or best_cut) that the node goes into one page. `fresh` is for a number
// just given by new_page: its old contents are not read or saved. Such a number can be below
// original_pages_ after free_pages, but drop_cached has saved the original by then.
std::string TreeEdit::store(std::uint32_t page_no, const Node& node, bool fresh) {
    if (!fresh) {
        if (std::string m = save(page_no); !m.empty()) return m;
    }
    std::uint8_t* data = fresh ? pool_new(file_, page_no) : pool_get(file_, page_no);
    if (data == nullptr) return engine_words(("writing " + page_words(page_no)).c_str());
    if (node.leaf) {
        bt_init_leaf(data, node.prev, node.next, node.reserved);
    } else {
        bt_init_branch(data, node.leftmost, node.prev, node.next, node.reserved);
    }
    const int bytes = node.leaf ? fmt::kLeafSlotBytes : fmt::kBranchSlotBytes;
    const int count = static_cast<int>(node.entries.size());
    fmt::set_page_count(data, static_cast<std::int16_t>(count));
    // Between the slots and the keys the page holds zeros, not what it held before.
    const int slots_end = fmt::slot_start(count, bytes);
    std::memset(data + slots_end, 0, static_cast<std::size_t>(page_size_ - slots_end));
    // Keys are filled in from the end of the page downwards, and an entry with the key of its
    // neighbour points at the same bytes. In a page of 1024 bytes the keys AB, AB, C get offsets
    // 1022, 1022 and 1021.
    int offset = page_size_;
    for (int i = 0; i < count; ++i) {
        const Entry& e = node.entries[static_cast<std::size_t>(i)];
        if (i == 0 || e.key != node.entries[static_cast<std::size_t>(i) - 1].key) {
            offset -= static_cast<int>(e.key.size());
            if (!e.key.empty()) std::memcpy(data + offset, e.key.data(), e.key.size());
        }
        fmt::set_slot(data, i, bytes, static_cast<std::uint16_t>(offset), static_cast<std::int16_t>(e.key.size()),
                      e.position);
        if (!node.leaf) fmt::set_slot_child(data, i, e.child);
    }
    if (pool_put(file_, data, 0) != RES_OK) return engine_words(("writing " + page_words(page_no)).c_str());
    return "";
}

// Changes one sibling link, `next` choosing which; a `value` of 0 ends the chain. The original is
// saved first, as the engine call changes the page itself.
std::string TreeEdit::set_link(std::uint32_t page_no, bool next, std::uint32_t value) {
    if (std::string m = save(page_no); !m.empty()) return m;
    const std::int16_t r = next ? bt_set_next(handle_, page_no, value) : bt_set_prev(handle_, page_no, value);
    if (r != RES_OK) return engine_words(("linking " + page_words(page_no)).c_str());
    return "";
}

// Only gives out the number after the last page: with pages_ at 10 it returns 10 and pages_
// becomes 11. The page has no contents until it is stored as fresh. most_pages_ keeps the highest
// count reached and does not fall when free_pages lowers pages_.
std::uint32_t TreeEdit::new_page() {
    const std::uint32_t n = pages_++;
    most_pages_ = std::max(most_pages_, pages_);
    return n;
}

// For a page about to fall off the end of the file. Its original is saved now because new_page may
// give the number out again, and a fresh store does not save.
std::string TreeEdit::drop_cached(std::uint32_t page_no) {
    if (std::string m = save(page_no); !m.empty()) return m;
    std::uint8_t* data = pool_new(file_, page_no);
    if (data == nullptr) return engine_words(("letting go of " + page_words(page_no)).c_str());
    pool_release(file_, data);
    return "";
}

// ---- Descent ------------------------------------------------------------------------------------

std::string TreeEdit::descend(const KeyRef& ref, std::vector<Step>& path) {
    // Fills `path` from the root to the leaf. Each branch step holds the slot whose child was
    // taken, or -1 for the leftmost child; the leaf's own step has -1. Callers deal with an empty
    // tree first, as a root of 0 is reported here as damage.
    path.clear();
    std::uint32_t page_no = fmt::header_root(handle_->file->header);
    for (;;) {
        if (page_no == 0 || page_no >= pages_) {
            return damaged("the tree leads to it, and it is not a page of the file", page_no);
        }
        // A path cannot hold more different pages than the file has, so one this long repeats a
        // page. Without the test, links that form a circle would keep the loop going for ever.
        if (path.size() >= pages_) return damaged("the descent from the root comes back to a page", page_no);
        std::uint32_t leftmost = 0;
        if (bt_read_leftmost(handle_, page_no, &leftmost) != RES_OK) {
            return engine_words(("reading " + page_words(page_no)).c_str());
        }
        // A leaf is told from a branch by this mark in the place where a branch has its leftmost
        // child.
        if (leftmost == fmt::kLeafMark) {
            path.push_back({page_no, -1});
            return "";
        }
        std::int16_t slot = -1;
        const std::uint32_t child = bt_child_for_key(handle_, &ref, page_no, &slot);
        if (child == 0xFFFFFFFFu) return damaged("a branch page that cannot be searched", page_no);
        path.push_back({page_no, slot});
        page_no = child;
    }
}

// ---- Insert -------------------------------------------------------------------------------------

// Where the key bytes of an entry put in at `slot` of leaf `data` go without the page being laid
// out again: the offset of an equal key of a neighbouring slot (shared), else below the lowest
// key bytes when the room between the slots and them takes one more slot and the key. -1 when
// there is no such room (or the page is not one that can be read safely): the caller lays the
// page out anew, and splits it when it must.
int TreeEdit::insert_room(const std::uint8_t* data, int slot, const std::uint8_t* key, std::int16_t length) const {
    // Slots are only followed on a page that passes this test. One that fails gives -1, and the
    // caller's load then reports the damage.
    if (!fmt::page_inside(data, page_size_)) return -1;
    const int count = std::max<int>(0, fmt::page_count(data));
    if (count >= 32767 || slot < 0 || slot > count) return -1;
    constexpr int bytes = fmt::kLeafSlotBytes;
    auto same = [&](int i) {
        return fmt::slot_key_length(data, i, bytes) == length &&
               (length == 0 || std::memcmp(data + fmt::slot_key_offset(data, i, bytes), key, static_cast<std::size_t>(length)) == 0);
    };
    // The lowest offset at which a key lies. Empty keys are skipped, since their offsets mark no
    // bytes. Holes that remove_in_place left between keys are not counted as room here; they are
    // regained when store lays the page out.
    int low = page_size_;
    for (int i = 0; i < count; ++i) {
        if (fmt::slot_key_length(data, i, bytes) > 0) low = std::min<int>(low, fmt::slot_key_offset(data, i, bytes));
    }
    // The end of the slots with the new one included, so sharing an equal key still needs room for
    // one slot.
    const int slots_end = fmt::slot_start(count + 1, bytes);
    if (slot > 0 && same(slot - 1) && slots_end <= low) return fmt::slot_key_offset(data, slot - 1, bytes);
    if (slot < count && same(slot) && slots_end <= low) return fmt::slot_key_offset(data, slot, bytes);
    // With the lowest key at 900, slots ending at 880 and a key of 12 bytes, 892 is within 900 and
    // the key goes to 888. A key of 24 bytes would need 904, so the answer is -1.
    if (slots_end + length > low) return -1;
    return low - length;
}

// Puts the entry in at `slot` of the leaf, its key bytes at `place` (insert_room's): the slots
// from `slot` on move up by one; the page's other bytes stay where they are.
std::string TreeEdit::insert_in_place(std::uint32_t leaf_no, int slot, const std::uint8_t* key, std::int16_t length,
                                      std::int32_t position, int place) {
    // Saved before the page is touched. `place` must come from insert_room on this same page with
    // no change in between.
    if (std::string m = save(leaf_no); !m.empty()) return m;
    std::uint8_t* data = pool_get(file_, leaf_no);
    if (data == nullptr) return engine_words(("writing " + page_words(leaf_no)).c_str());
    constexpr int bytes = fmt::kLeafSlotBytes;
    const int count = std::max<int>(0, fmt::page_count(data));
    // The ranges overlap, hence memmove. Putting in at slot 2 of 5 moves slots 2, 3 and 4 to 3, 4
    // and 5.
    std::memmove(data + fmt::slot_start(slot + 1, bytes), data + fmt::slot_start(slot, bytes),
                 static_cast<std::size_t>(count - slot) * bytes);
    // When the key is shared with a neighbour, this writes the same bytes over themselves.
    if (length > 0) std::memmove(data + place, key, static_cast<std::size_t>(length));
    fmt::set_slot(data, slot, bytes, static_cast<std::uint16_t>(place), length, position);
    fmt::set_page_count(data, static_cast<std::int16_t>(count + 1));
    if (pool_put(file_, data, 0) != RES_OK) return engine_words(("writing " + page_words(leaf_no)).c_str());
    return "";
}

// Adds one entry, ordered by key and then record position. It tries in this order: put it into the
// leaf as it lies, lay the leaf out anew, split the leaf and pass a separator up.
std::string TreeEdit::insert(const std::uint8_t* key, std::int16_t length, std::int32_t position) {
    // insert_path_ is about to be reused, so a path that contains left for remove is no longer
    // valid.
    found_.valid = false;
    const KeyRef ref{key, length, position, 1};
    Entry entry;
    entry.position = position;
    std::uint8_t* header = handle_->file->header;
    // An empty tree: the first entry makes a leaf that is root and first leaf at once. The header
    // is changed only after the page is stored, so that it does not name a page that could not be
    // written.
    if (fmt::header_root(header) == 0) {
        ++changes_;
        entry.key.assign(key, key + length);
        const std::uint32_t page_no = new_page();
        Node leaf;
        leaf.entries.push_back(std::move(entry));
        if (std::string m = store(page_no, leaf, true); !m.empty()) return m;
        fmt::set_header_root(header, page_no);
        fmt::set_header_first_leaf(header, page_no);
        return "";
    }
    std::vector<Step>& path = insert_path_;
    if (std::string m = descend(ref, path); !m.empty()) return m;
    const std::uint32_t leaf_no = path.back().page;
    std::uint8_t* data = pool_get(file_, leaf_no);
    if (data == nullptr) return engine_words(("reading " + page_words(leaf_no)).c_str());
    std::int16_t slot = 0;
    const std::int16_t found = bt_page_search_ref(handle_, &ref, data, &slot);
    // 0 means that key and position both match. The same key for another record is a different
    // entry and is let in.
    if (found == 0) {
        pool_release(file_, data);
        return "the index holds this key for that record position already";
    }
    const int place = insert_room(data, slot, key, length);
    pool_release(file_, data);
    // (An entry put in place changes no page's part in the tree; anything else may.)
    if (place >= 0) return insert_in_place(leaf_no, slot, key, length, position, place);
    // From here on the leaf may split, after which a remembered leaf could cover a smaller range
    // of keys, so last_leaf_ is made stale.
    ++changes_;
    entry.key.assign(key, key + length);
    Node node;
    if (std::string m = load(leaf_no, node); !m.empty()) return m;
    slot = static_cast<std::int16_t>(std::clamp<int>(slot, 0, static_cast<int>(node.entries.size())));
    node.entries.insert(node.entries.begin() + slot, std::move(entry));
    const std::size_t n = node.entries.size();
    // Can succeed although insert_room found no place, because laying out anew brings the
    // scattered free bytes together.
    if (fits(node, 0, n)) return store(leaf_no, node, false);

    // Split: the lower part stays, the upper part goes to a new page (best_cut says where).
    const std::size_t cut = best_cut(node, 0, static_cast<std::size_t>(slot) + 1 == n);
    // Nothing has been stored yet at this point, so the tree is still as it was.
    if (cut == 0) return "no room in " + page_words(leaf_no) + " of the index file for a key of this length";
    const std::uint32_t right_no = new_page();
    Node right;
    right.leaf = true;
    right.prev = leaf_no;
    right.next = node.next;
    right.reserved = node.reserved;
    right.entries.assign(node.entries.begin() + static_cast<std::ptrdiff_t>(cut), node.entries.end());
    node.entries.resize(cut);
    // Kept before node.next is redirected: the page after the old leaf must have its back link
    // pointed at the new one, or the chain would differ by direction.
    const std::uint32_t old_next = node.next;
    node.next = right_no;
    if (std::string m = store(leaf_no, node, false); !m.empty()) return m;
    if (std::string m = store(right_no, right, true); !m.empty()) return m;
    if (old_next != 0) {
        if (std::string m = set_link(old_next, false, right_no); !m.empty()) return m;
    }
    // The first entry of the right leaf is copied, not moved: it stays in the leaf and also guides
    // searches from above. Cutting 10, 20, 30, 40 at 2 gives the separator 30. It carries the
    // record position too, so that equal keys split over two leaves can be told apart.
    Entry separator = right.entries.front();
    separator.child = right_no;
    return insert_into_parent(path, path.size() - 1, std::move(separator));
}

// `level` is the place in `path` of the page that was split, and `separator` names its new right
// half. Each further split calls it one level higher, until an entry fits or the root is reached.
std::string TreeEdit::insert_into_parent(std::vector<Step>& path, std::size_t level, Entry separator) {
    std::uint8_t* header = handle_->file->header;
    if (level == 0) {
        // The root split: a new root above the two halves.
        const std::uint32_t root_no = new_page();
        // The old root keeps its page number and becomes the leftmost child, with the separator as
        // the only entry. This is where the tree gains a level.
        Node root;
        root.leaf = false;
        root.leftmost = path[0].page;
        root.entries.push_back(std::move(separator));
        if (std::string m = store(root_no, root, true); !m.empty()) return m;
        fmt::set_header_root(header, root_no);
        return "";
    }
    const std::uint32_t parent_no = path[level - 1].page;
    Node node;
    if (std::string m = load(parent_no, node); !m.empty()) return m;
    if (node.leaf) return damaged("a leaf stands where the descent found a branch", parent_no);
    // Straight after the child that was split: slot -1, the leftmost child, gives 0, and slot 2
    // gives 3. The slots in `path` still hold because the parents have not changed since the
    // descent.
    const std::size_t at = static_cast<std::size_t>(path[level - 1].slot + 1);
    if (at > node.entries.size()) return damaged("the page changed under the descent", parent_no);
    node.entries.insert(node.entries.begin() + static_cast<std::ptrdiff_t>(at), std::move(separator));
    const std::size_t n = node.entries.size();
    if (fits(node, 0, n)) return store(parent_no, node, false);

    // Split the branch: the entry at the cut goes up, its child leads the right half.
    const std::size_t cut = best_cut(node, 1, at + 1 == n);
    if (cut == 0) return "no room in " + page_words(parent_no) + " of the index file for a key of this length";
    const std::uint32_t right_no = new_page();
    // Copied out because the resize below drops it. With entries a, b, c, d, e and a cut at 2, a
    // and b stay, c goes up, d and e go right, and the child of c becomes the right page's
    // leftmost.
    Entry up = node.entries[cut];
    Node right;
    right.leaf = false;
    right.leftmost = up.child;
    right.prev = parent_no;
    right.next = node.next;
    right.reserved = node.reserved;
    right.entries.assign(node.entries.begin() + static_cast<std::ptrdiff_t>(cut + 1), node.entries.end());
    node.entries.resize(cut);
    const std::uint32_t old_next = node.next;
    node.next = right_no;
    if (std::string m = store(parent_no, node, false); !m.empty()) return m;
    if (std::string m = store(right_no, right, true); !m.empty()) return m;
    // Branch levels are chained by some writers only: a neighbour's link is changed where it
    // names this page.
    if (old_next != 0 && old_next < pages_) {
        std::uint32_t prev = 0;
        // A neighbour that cannot be read or that names another page is left alone and is no
        // error: the search from the root does not use these links.
        if (bt_read_prev(handle_, old_next, &prev) == RES_OK && prev == parent_no) {
            if (std::string m = set_link(old_next, false, right_no); !m.empty()) return m;
        }
    }
    // Only now, since the old child was needed as right.leftmost. In the parent the entry has to
    // lead to the new page.
    up.child = right_no;
    return insert_into_parent(path, level - 1, std::move(up));
}

// ---- Remove -------------------------------------------------------------------------------------

std::string TreeEdit::contains(const std::uint8_t* key, std::int16_t length, std::int32_t position, bool* found) {
    *found = false;
    // Cleared first, so that only a find made by a full descent below lets the next remove reuse
    // insert_path_.
    found_.valid = false;
    const std::uint32_t root = fmt::header_root(handle_->file->header);
    if (root == 0) return "";
    const KeyRef ref{key, length, position, 1};
    std::int16_t slot = 0;
    // The leaf of the last descent, while no page changed since, when it holds the entry (the next
    // record of a key, say): the entry is in the tree.
    if (last_leaf_ != 0 && last_leaf_changes_ == changes_ && last_leaf_root_ == root) {
        if (std::uint8_t* leaf = pool_get(file_, last_leaf_); leaf != nullptr) {
            // Only a hit settles the question. A miss says nothing about the other leaves, so the
            // full descent follows. On a hit found_ stays unset, because insert_path_ was not made
            // for this entry; remove tries the same leaf itself.
            const bool there = bt_page_search_ref(handle_, &ref, leaf, &slot) == 0;
            pool_release(file_, leaf);
            if (there) {
                *found = true;
                return "";
            }
        }
    }
    std::vector<Step>& path = insert_path_;
    if (std::string m = descend(ref, path); !m.empty()) return m;
    const std::uint32_t leaf_no = path.back().page;
    std::uint8_t* data = pool_get(file_, leaf_no);
    if (data == nullptr) return engine_words(("reading " + page_words(leaf_no)).c_str());
    *found = bt_page_search_ref(handle_, &ref, data, &slot) == 0;
    pool_release(file_, data);
    // Remembered whether or not the entry was there. Entries put in or taken out in place do not
    // raise changes_, so the leaf stays usable for a run of neighbouring keys.
    last_leaf_ = leaf_no;
    last_leaf_changes_ = changes_;
    last_leaf_root_ = root;
    if (*found) {
        found_.valid = true;
        // The key is copied, as the caller's bytes need not outlive this call. remove compares
        // key, position and root before it relies on the path.
        found_.key.assign(key, key + length);
        found_.position = position;
        found_.root = fmt::header_root(handle_->file->header);
    }
    return "";
}

// Takes out one entry, given by key and position. A leaf that keeps other entries is edited in
// place; one that loses its last entry leaves the tree, and perhaps branches above it do too.
// Half-empty pages are not merged.
std::string TreeEdit::remove(const std::uint8_t* key, std::int16_t length, std::int32_t position) {
    const KeyRef ref{key, length, position, 1};
    const auto missing = [position] {
        return "the index holds no such key for the record at position " + std::to_string(position) +
               " (tbltool check tells more; tbltool reindex makes the index anew)";
    };
    std::uint8_t* header = handle_->file->header;
    // The descent of the contains() that found this very entry just before, when there was one.
    const bool found_just_now = found_.valid && found_.position == position && found_.root == fmt::header_root(header) &&
                                found_.key.size() == static_cast<std::size_t>(length) && !insert_path_.empty() &&
                                std::equal(found_.key.begin(), found_.key.end(), key);
    // Good for one use, since this removal may change the very pages the path names.
    found_.valid = false;
    if (fmt::header_root(header) == 0) return missing();
    // The leaf of the last check, while no page changed its part in the tree since: an entry there
    // that leaves others behind is taken out in place.
    if (!found_just_now && last_leaf_ != 0 && last_leaf_changes_ == changes_ &&
        last_leaf_root_ == fmt::header_root(header)) {
        if (std::uint8_t* leaf = pool_get(file_, last_leaf_); leaf != nullptr) {
            std::int16_t at = 0;
            // At least two entries are asked for: taking out the only one would leave an empty
            // leaf in the tree, which the longer way below avoids by unlinking the page.
            const bool there = bt_page_search_ref(handle_, &ref, leaf, &at) == 0 && fmt::page_inside(leaf, page_size_) &&
                               at >= 0 && at < fmt::page_count(leaf) && fmt::page_count(leaf) >= 2;
            pool_release(file_, leaf);
            if (there) return remove_in_place(last_leaf_, at);
        }
    }
    std::vector<Step>& path = insert_path_;
    if (!found_just_now) {
        if (std::string m = descend(ref, path); !m.empty()) return m;
    }
    const std::uint32_t leaf_no = path.back().page;
    std::uint8_t* data = pool_get(file_, leaf_no);
    if (data == nullptr) return engine_words(("reading " + page_words(leaf_no)).c_str());
    std::int16_t slot = 0;
    const std::int16_t found = bt_page_search_ref(handle_, &ref, data, &slot);
    const bool in_place = found == 0 && fmt::page_inside(data, page_size_) && slot >= 0 &&
                          slot < fmt::page_count(data) && fmt::page_count(data) >= 2;
    pool_release(file_, data);
    // The slot is only meaningful for an exact match, so this comes before any use of it.
    if (found != 0) return missing();
    if (in_place) return remove_in_place(leaf_no, slot);
    ++changes_;
    Node node;
    if (std::string m = load(leaf_no, node); !m.empty()) return m;
    if (slot < 0 || static_cast<std::size_t>(slot) >= node.entries.size()) return missing();
    node.entries.erase(node.entries.begin() + slot);
    if (!node.entries.empty()) return store(leaf_no, node, false);

    // Collects the pages that leave the tree. They are given back only at the very end, because
    // free_pages moves other pages about and the numbers in `path` would no longer hold.
    std::vector<std::uint32_t> freed;
    if (path.size() == 1) {
        // The last entry of the tree: the tree is empty.
        fmt::set_header_root(header, 0);
        fmt::set_header_first_leaf(header, 0);
        freed.push_back(leaf_no);
        return free_pages(std::move(freed));
    }
    // Must come before the parent changes: finding the left neighbour relies on the slots in
    // `path`, and remove_from_parent shifts them.
    if (std::string m = unlink_from_level(path, path.size() - 1, node); !m.empty()) return m;
    freed.push_back(leaf_no);
    if (std::string m = remove_from_parent(path, path.size() - 1, freed); !m.empty()) return m;
    return free_pages(std::move(freed));
}

// Takes the entry at `slot` out of a leaf that keeps others: the slots above it move down by one,
// the slot left over and the entry's key bytes (unless another slot's key lies on them) are
// zeroed; the page's other bytes stay where they are.
std::string TreeEdit::remove_in_place(std::uint32_t leaf_no, int slot) {
    // The caller has checked that the slot exists and that the leaf holds at least two entries.
    if (std::string m = save(leaf_no); !m.empty()) return m;
    std::uint8_t* data = pool_get(file_, leaf_no);
    if (data == nullptr) return engine_words(("writing " + page_words(leaf_no)).c_str());
    constexpr int bytes = fmt::kLeafSlotBytes;
    const int count = fmt::page_count(data);
    const int offset = fmt::slot_key_offset(data, slot, bytes);
    const int length = fmt::slot_key_length(data, slot, bytes);
    // True when there is nothing to zero. The loop also sets it when another key overlaps these
    // bytes even in part: 4 bytes at 1000 and 4 at 1002 overlap, so all of them stay.
    bool kept = length <= 0;
    for (int i = 0; i < count && !kept; ++i) {
        if (i == slot) continue;
        const int o = fmt::slot_key_offset(data, i, bytes);
        const int n = fmt::slot_key_length(data, i, bytes);
        kept = n > 0 && o < offset + length && offset < o + n;
    }
    if (!kept) std::memset(data + offset, 0, static_cast<std::size_t>(length));
    // Taking out slot 1 of 4 moves slots 2 and 3 to 1 and 2; the old slot 3 is then zeroed and the
    // count becomes 3.
    std::memmove(data + fmt::slot_start(slot, bytes), data + fmt::slot_start(slot + 1, bytes),
                 static_cast<std::size_t>(count - slot - 1) * bytes);
    std::memset(data + fmt::slot_start(count - 1, bytes), 0, bytes);
    fmt::set_page_count(data, static_cast<std::int16_t>(count - 1));
    if (pool_put(file_, data, 0) != RES_OK) return engine_words(("writing " + page_words(leaf_no)).c_str());
    return "";
}

// `level` is the place in `path` of the page that left the tree; its parent loses the link to it.
// A branch left without children goes as well, and the call repeats one level up. Pages that leave
// are added to `freed`, not given back here.
std::string TreeEdit::remove_from_parent(std::vector<Step>& path, std::size_t level, std::vector<std::uint32_t>& freed) {
    std::uint8_t* header = handle_->file->header;
    const std::uint32_t parent_no = path[level - 1].page;
    const std::int16_t slot = path[level - 1].slot;
    Node node;
    if (std::string m = load(parent_no, node); !m.empty()) return m;
    if (node.leaf) return damaged("a leaf stands where the descent found a branch", parent_no);
    if (slot >= 0) {
        if (static_cast<std::size_t>(slot) >= node.entries.size()) return damaged("the page changed", parent_no);
        // The separator goes with its child. Keys of that range now lead to the child before it.
        node.entries.erase(node.entries.begin() + slot);
    } else if (!node.entries.empty()) {
        // The leftmost child has no entry of its own, so the next child takes its place and loses
        // its separator. Leftmost 5 with entries to 6 and 7 becomes leftmost 6 with one entry to
        // 7.
        node.leftmost = node.entries.front().child;
        node.entries.erase(node.entries.begin());
    } else {
        // The branch had this one child: it goes too.
        if (level - 1 == 0) {
            fmt::set_header_root(header, 0);
            fmt::set_header_first_leaf(header, 0);
            freed.push_back(parent_no);
            return "";
        }
        // The same order as for the leaf: unlink while the slots higher up still hold, then change
        // the parent.
        if (std::string m = unlink_from_level(path, level - 1, node); !m.empty()) return m;
        freed.push_back(parent_no);
        return remove_from_parent(path, level - 1, freed);
    }
    if (std::string m = store(parent_no, node, false); !m.empty()) return m;
    // Only the root gives way like this. A branch lower down may stay with no entries and just its
    // leftmost child.
    if (level - 1 == 0 && node.entries.empty()) {
        // A root with one child left gives way to it.
        fmt::set_header_root(header, node.leftmost);
        freed.push_back(parent_no);
    }
    return "";
}

std::string TreeEdit::left_neighbour(const std::vector<Step>& path, std::size_t level, std::uint32_t* page_no) {
    *page_no = 0;
    // Climbs past the steps that took the leftmost child, since nothing lies to the left within
    // those pages. Reaching the top means that the page is the first of its level, and the answer
    // is 0.
    std::size_t a = level;
    while (a > 0 && path[a - 1].slot < 0) --a;
    if (a == 0) return "";
    // path[a - 1] is the lowest page on the path that has a child left of the one taken: the
    // rightmost page of that child's subtree at `level` is the neighbour.
    Node node;
    if (std::string m = load(path[a - 1].page, node); !m.empty()) return m;
    const std::int16_t slot = path[a - 1].slot;
    // The child just left of the one taken: slot 0 gives the leftmost child, slot 2 the child of
    // entry 1.
    std::uint32_t p = slot == 0 ? node.leftmost : node.entries[static_cast<std::size_t>(slot) - 1].child;
    // Goes down by the last child until the depth of the page in question. With `level` 2 and
    // slots 1 (root) and -1 (branch), it starts at the child of the root's entry 0 and takes that
    // page's last child.
    for (std::size_t d = a; d < level; ++d) {
        if (std::string m = load(p, node); !m.empty()) return m;
        if (node.leaf) return damaged("a leaf above the leaf level", p);
        p = node.entries.empty() ? node.leftmost : node.entries.back().child;
    }
    *page_no = p;
    return "";
}

// Takes a page out of the sibling chain of its level. The left neighbour is worked out from the
// tree, not read from the page's own back link. It must run while `path` still matches the
// branches.
std::string TreeEdit::unlink_from_level(const std::vector<Step>& path, std::size_t level, const Node& node) {
    const std::uint32_t self = path[level].page;
    std::uint32_t left = 0;
    if (std::string m = left_neighbour(path, level, &left); !m.empty()) return m;
    if (node.leaf) {
        if (left != 0) {
            if (std::string m = set_link(left, true, node.next); !m.empty()) return m;
        } else {
            // No left neighbour means that this was the first leaf, so the header has to name the
            // one after it.
            fmt::set_header_first_leaf(handle_->file->header, node.next);
        }
        // `left` may be 0 here, which marks the next leaf as the first of the chain.
        if (node.next != 0) return set_link(node.next, false, left);
        return "";
    }
    // Branch levels: the neighbours' links change where they name this page.
    if (left != 0) {
        std::uint32_t next = 0;
        // If the read fails or the link names another page, this level is taken as not chained
        // here and nothing is changed.
        if (bt_read_next(handle_, left, &next) == RES_OK && next == self) {
            if (std::string m = set_link(left, true, node.next); !m.empty()) return m;
        }
    }
    if (node.next != 0 && node.next < pages_) {
        std::uint32_t prev = 0;
        if (bt_read_prev(handle_, node.next, &prev) == RES_OK && prev == self) return set_link(node.next, false, left);
    }
    return "";
}

// ---- Pages leaving the tree ---------------------------------------------------------------------

std::string TreeEdit::free_pages(std::vector<std::uint32_t> freed) {
    // Highest first, so that the last page of the file is either the one being freed or one still
    // in use. With 10 pages and 4 and 9 freed, 9 is dropped, then page 8 moves to 4 and 8 is
    // dropped, which leaves 8 pages.
    std::sort(freed.begin(), freed.end(), std::greater<>());
    // A number listed twice would be freed twice, and the second time would cost a page still in
    // use.
    freed.erase(std::unique(freed.begin(), freed.end()), freed.end());
    for (std::uint32_t page_no : freed) {
        const std::uint32_t last = pages_ - 1;
        if (page_no != last) {
            if (std::string m = move_page(last, page_no); !m.empty()) return m;
        }
        if (std::string m = drop_cached(last); !m.empty()) return m;
        --pages_;
    }
    return "";
}

// Copies page `from` over the freed page `to` and redirects whatever names it: the root or its
// parent, the first-leaf field and the siblings. The tree must be whole when it runs, since it
// searches for the parent from the root.
std::string TreeEdit::move_page(std::uint32_t from, std::uint32_t to) {
    std::uint8_t* header = handle_->file->header;
    std::uint8_t* data = pool_get(file_, from);
    if (data == nullptr) return engine_words(("reading " + page_words(from)).c_str());
    std::vector<std::uint8_t> bytes(data, data + page_size_);
    pool_release(file_, data);

    // Who names the page: its parent, found by a descent for the first entry under it.
    std::vector<Step> path;
    const bool is_root = fmt::header_root(header) == from;
    std::uint32_t parent_no = 0;
    std::int16_t parent_slot = -1;
    if (!is_root) {
        // Pages hold no link to their parent. Searching from the root for the first entry below
        // `from` has to pass through `from`, and the step before it in the path is the parent.
        std::uint32_t leaf_no = 0;
        if (bt_leftmost_leaf(handle_, from, &leaf_no) != RES_OK) return damaged("no leaf below it", from);
        Node leaf;
        if (std::string m = load(leaf_no, leaf); !m.empty()) return m;
        if (leaf.entries.empty()) return damaged("an empty leaf", leaf_no);
        const Entry& first = leaf.entries.front();
        const KeyRef ref{first.key.data(), static_cast<std::int16_t>(first.key.size()), first.position, 1};
        if (std::string m = descend(ref, path); !m.empty()) return m;
        std::size_t i = 0;
        while (i < path.size() && path[i].page != from) ++i;
        // `from` is not the root here, so finding it at place 0 or not at all means that the links
        // do not agree.
        if (i == 0 || i == path.size()) return damaged("not reached from the root", from);
        parent_no = path[i - 1].page;
        parent_slot = path[i - 1].slot;
    }

    // `to` left the tree, but its original bytes are still needed to undo the transaction.
    if (std::string m = save(to); !m.empty()) return m;
    data = pool_new(file_, to);
    if (data == nullptr) return engine_words(("writing " + page_words(to)).c_str());
    std::memcpy(data, bytes.data(), bytes.size());
    if (pool_put(file_, data, 0) != RES_OK) return engine_words(("writing " + page_words(to)).c_str());

    if (is_root) {
        fmt::set_header_root(header, to);
    } else {
        if (std::string m = save(parent_no); !m.empty()) return m;
        data = pool_get(file_, parent_no);
        if (data == nullptr) return engine_words(("reading " + page_words(parent_no)).c_str());
        // -1 stands for the leftmost child, whose link lies outside the slots.
        if (parent_slot < 0) {
            fmt::set_page_leftmost(data, to);
        } else {
            fmt::set_slot_child(data, parent_slot, to);
        }
        if (pool_put(file_, data, 0) != RES_OK) return engine_words(("writing " + page_words(parent_no)).c_str());
    }
    if (fmt::header_first_leaf(header) == from) fmt::set_header_first_leaf(header, to);
    // Read from the copy made at the start. Each neighbour is changed only if it really names
    // `from`, as branch levels need not be chained. pages_ still counts `from` at this point;
    // free_pages lowers it afterwards.
    const std::uint32_t prev = fmt::page_prev(bytes.data());
    const std::uint32_t next = fmt::page_next(bytes.data());
    if (prev != 0 && prev < pages_) {
        std::uint32_t link = 0;
        if (bt_read_next(handle_, prev, &link) == RES_OK && link == from) {
            if (std::string m = set_link(prev, true, to); !m.empty()) return m;
        }
    }
    if (next != 0 && next < pages_) {
        std::uint32_t link = 0;
        if (bt_read_prev(handle_, next, &link) == RES_OK && link == from) {
            if (std::string m = set_link(next, false, to); !m.empty()) return m;
        }
    }
    return "";
}

}  // namespace writer
