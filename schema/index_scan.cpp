// The index file scan: the header, a depth-first walk from the root that carries the key range
// each subtree must keep to, the leaf chain followed from the header's first leaf and held against
// the walk's order of leaves, the pages no walk reached, and the catalogue entries. Memory grows
// with the pages and keys the file holds, never with what a damaged field claims.
#include "schema/index_scan.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/bytes.h"
#include "index/format.h"
#include "table/table.h"

namespace schema {
namespace {

// A larger page size is reported and the scan goes on, so nothing below may size a buffer by this
// constant; pages are read at out_.page_size.
constexpr int kEnginePageSize = 512;

// A point in the order of entries, used as a limit of a subtree. It carries the record position as
// well as the key because equal keys may run across several pages, and then only the position
// tells on which side of a separator an entry falls. The key is a copy, since the page it came
// from is overwritten by the next read.
struct Bound {
    std::vector<std::uint8_t> key;
    std::int32_t position;
};
using BoundPtr = std::shared_ptr<const Bound>;

// The order of entries: keys under the table layer's compare, then record positions.
int compare_pair(const std::uint8_t* a, int al, std::int32_t ap, const std::uint8_t* b, int bl, std::int32_t bp) {
    // Narrowing the lengths loses nothing: the callers pass slots found to lie inside a page, and
    // the page size is itself a 16-bit number.
    const int c = tbl_key_compare(a, static_cast<std::int16_t>(al), b, static_cast<std::int16_t>(bl));
    if (c != 0) return c;
    // Positions are compared as signed numbers and not subtracted, as the difference of two far
    // apart could overflow.
    return ap < bp ? -1 : (ap > bp ? 1 : 0);
}

std::string page_at(std::uint64_t page) { return "page " + std::to_string(page); }

// Makes one scan into `out_`. The order in run() matters: the header gives the page size and page
// count that bound everything else, the walk from the root fills `visited_` and `dfs_leaves_`, the
// leaf chain is held against both, and the pages still unmarked are reported last. One object
// serves one scan, as nothing resets these members.
class Scanner {
public:
    Scanner(ReadOnlyFile& file, FindingLog& log, IndexScan& out) : file_(file), log_(log), out_(out) {}

    // A header that allows no scan leaves `readable` false and all later steps out. Findings do
    // not stop the scan otherwise; a step that meets damage gives up that page or that chain and
    // the next step still runs.
    void run() {
        if (!read_header()) return;
        out_.readable = true;
        // One mark for each whole page of the file. A page number must pass page_exists, or a
        // check like it, before it indexes this.
        visited_.assign(out_.page_count, false);
        if (out_.bounded) {
            // Returning here leaves `bounded_whole` false, which tells the caller that a whole
            // scan is needed.
            if (out_.root == 0 || header_root_ == 0) return;
            walk_tree();
            out_.bounded_whole = true;
            return;
        }
        // read_header sets `out_.root` to 0 when the root names no page, so that field alone
        // cannot tell a damaged root from an empty tree. `header_root_` keeps the number as
        // stored: 0 means an empty tree with no chain to follow, another value means that the
        // chain may still give up some entries.
        const bool root_named = header_root_ != 0;
        if (out_.root != 0) walk_tree();
        if (out_.root != 0) check_leaf_chain();
        else if (root_named) harvest_chain();
        // Must come after the walk. The chain steps do not mark pages as visited, so a leaf that
        // only the chain reaches still counts as unreachable.
        find_unreachable();
    }

private:
    // ---- Header ------------------------------------------------------------------------------------

    bool read_header() {
        // Fills the header fields of `out_` and sets `page_count`. Gives false where no page can
        // be located: a failed or short read, or a page size below the minimum. A wrong check
        // word, an oversized page or a bad root are logged and the scan goes on.
        const std::string& f = file_.path();
        out_.file_size = file_.size();
        std::uint8_t h[index_format::kHeaderBytes];
        const long long got = file_.read(0, h, sizeof h);
        if (got < 0) {
            log_.add(Part::index_file, "unreadable", f, "", read_error(f));
            return false;
        }
        if (got < index_format::kHeaderBytes) {
            log_.add(Part::index_file, "header", f, page_at(0),
                     "the file is " + std::to_string(got) + " bytes long, shorter than the 26-byte header");
            return false;
        }
        out_.page_size = index_format::header_page_size(h);
        out_.root = index_format::header_root(h);
        out_.first_leaf = index_format::header_first_leaf(h);
        const std::uint16_t check = index_format::header_check_word(h);
        if (check != index_format::header_check(h)) {
            log_.add(Part::index_file, "check word", f, page_at(0),
                     "the check word is " + std::to_string(index_format::header_check(h)) +
                         ", the header's words give " + std::to_string(check) + ": the table layer refuses the file");
        }
        const int p = out_.page_size;
        // This also catches a page size of zero or below, which the division for the page count
        // and the buffer sizes further down could not take.
        if (p < index_format::kMinPageSize) {
            log_.add(Part::index_file, "page size", f, page_at(0),
                     "the page size is " + std::to_string(p) + ", below the smallest of 26 bytes");
            return false;
        }
        if (p > kEnginePageSize) {
            log_.add(Part::index_file, "page size", f, page_at(0),
                     "the page size is " + std::to_string(p) + ", above the engine's " +
                         std::to_string(kEnginePageSize) + ": the table layer refuses the file");
        }
        // Only whole pages count. A file of 1300 bytes with pages of 512 has 2 pages, numbered 0
        // and 1, and the 276 bytes left over are reported as lying in page 2, which no link may
        // then name.
        out_.page_count = out_.file_size / static_cast<std::uint64_t>(p);
        if (out_.file_size % static_cast<std::uint64_t>(p) != 0) {
            log_.add(Part::index_file, "file size", f, page_at(out_.page_count),
                     "the file ends " + std::to_string(out_.file_size % static_cast<std::uint64_t>(p)) +
                         " bytes into this page: its size is not a whole number of pages");
        }
        // An empty tree ends the header checks here, so its first leaf is not looked at.
        if (out_.root == 0) return true;
        header_root_ = out_.root;
        // The stored root is saved one line earlier because this clears `out_.root`, which is what
        // run() tests before it starts the walk.
        if (!page_exists(out_.root, "the header's root")) out_.root = 0;
        if (out_.first_leaf == 0 || out_.first_leaf >= out_.page_count) {
            log_.add(Part::index_file, "header", f, page_at(0),
                     "the first leaf is page " + std::to_string(out_.first_leaf) + ", which is not a page of the file");
        }
        return true;
    }

    // Guards page numbers taken from the file before they index `visited_` or become a read
    // offset. Page 0 holds the header, so no link into the tree may name it. A refusal is logged
    // with `who`, the place that named the page, since the bad number itself is no place in the
    // file.
    bool page_exists(std::uint64_t page, const std::string& who) {
        if (page != 0 && page < out_.page_count) return true;
        log_.add(Part::index_file, "page number", file_.path(), "",
                 who + " names page " + std::to_string(page) +
                     (page == 0 ? ", the header page"
                                : ", past the end of the file (" + std::to_string(out_.page_count) + " pages)"));
        return false;
    }

    // Reads one page into `data`, replacing what it held: Slot keys that point into the same
    // buffer then show the new page's bytes. The caller has checked that the page exists. Anything
    // less than a whole page is logged and given as false, so no page is examined in part.
    bool read_page(std::uint64_t page, std::vector<std::uint8_t>& data) {
        const auto p = static_cast<std::size_t>(out_.page_size);
        data.resize(p);
        const long long got = file_.read(page * p, data.data(), p);
        if (got == static_cast<long long>(p)) return true;
        log_.add(Part::index_file, "unreadable", file_.path(), page_at(page),
                 got < 0 ? read_error(file_.path()) : "the page cannot be read whole");
        return false;
    }

    // ---- The walk from the root ---------------------------------------------------------------------

    struct Frame {
        // One subtree still to be walked, with the limits its entries must keep to. The limits are
        // shared pointers because the outermost children of a branch inherit those of their
        // parent, which saves copying the keys.
        std::uint64_t page;
        int depth;
        BoundPtr low;      // entries must be >= low (null: no bound)
        BoundPtr high;     // entries must be < high
        std::string from;  // who names the page, for messages
    };

    // The slots of a page that lie inside it, with their keys; the rest are logged.
    struct Slot {
        // The slot's number in the page, for messages. It can differ from the place in the vector,
        // as slots whose keys lie outside the page are left out.
        int index;
        // Points into the page buffer and is good only until that buffer is read into again; what
        // must last longer is copied.
        const std::uint8_t* key;
        int length;
        std::int32_t position;
        // The page below this separator; 0 on a leaf, whose slots have no child.
        std::uint32_t child;
    };

    std::vector<Slot> usable_slots(std::uint64_t page, const std::vector<std::uint8_t>& data, bool leaf) {
        const std::string& f = file_.path();
        const int p = out_.page_size;
        const int bytes = leaf ? index_format::kLeafSlotBytes : index_format::kBranchSlotBytes;
        int count = index_format::page_count(data.data());
        std::vector<Slot> slots;
        // A branch may hold the fresh-branch count, which is negative and stands for no slots,
        // without a finding. On a leaf the same value is damage. Both give no slots here, but the
        // walk still follows a branch's leftmost child, which is kept apart from the slots.
        if (count < 0 && !(count == index_format::kFreshBranchCount && !leaf)) {
            log_.add(Part::index_file, "slot count", f, page_at(page),
                     "the slot count is " + std::to_string(count) + ", below 0");
        }
        if (count <= 0) return slots;
        const int fits = index_format::slots_that_fit(p, bytes);
        if (count > fits) {
            log_.add(Part::index_file, "slot outside page", f, page_at(page),
                     "the slot count is " + std::to_string(count) + ", but only " + std::to_string(fits) +
                         " slots fit in a page of " + std::to_string(p) + " bytes");
            // The slots that do fit are still read, so one damaged count does not lose the whole
            // page, and the loop stays inside the buffer.
            count = fits;
        }
        for (int i = 0; i < count; ++i) {
            const int offset = index_format::slot_key_offset(data.data(), i, bytes);
            const int length = index_format::slot_key_length(data.data(), i, bytes);
            // A key may end exactly at the page's end: with pages of 512 bytes, offset 500 and
            // length 12 is taken, length 20 is not. Length 0 passes here and is reported later by
            // take_entries when it stands on a leaf.
            if (length < 0 || offset + length > p) {
                log_.add(Part::index_file, "key outside page", f, page_at(page),
                         "slot " + std::to_string(i) + ": the key at offset " + std::to_string(offset) + ", " +
                             std::to_string(length) + " bytes long, does not lie inside the page");
                // On a branch this also drops the slot's child from the walk, so the pages below
                // it show up as unreachable unless something else leads to them.
                continue;
            }
            slots.push_back({i, data.data() + offset, length, index_format::slot_position(data.data(), i, bytes),
                             leaf ? 0u : index_format::slot_child(data.data(), i)});
        }
        return slots;
    }

    // Checks leaf entries and branch separators alike: strictly ascending within the page, and
    // within the limits that the branches above set. Neighbours are compared among the usable
    // slots, so a slot left out does not cause a false finding about order.
    void check_order(std::uint64_t page, const std::vector<Slot>& slots, const Frame& frame) {
        const std::string& f = file_.path();
        for (std::size_t i = 0; i < slots.size(); ++i) {
            const Slot& s = slots[i];
            if (i > 0) {
                const Slot& a = slots[i - 1];
                const int c = compare_pair(a.key, a.length, a.position, s.key, s.length, s.position);
                // Equal counts as wrong too, as key and position together must be unique within
                // the page.
                if (c >= 0) {
                    log_.add(Part::index_file, "order in page", f, page_at(page),
                             "slots " + std::to_string(a.index) + " and " + std::to_string(s.index) +
                                 (c == 0 ? " hold the same entry" : " are out of order"));
                }
            }
            // The lower limit is inclusive and the upper one exclusive: an entry equal to a
            // separator belongs to the separator's own child, not to the subtree left of it.
            const bool below =
                frame.low != nullptr && compare_pair(s.key, s.length, s.position, frame.low->key.data(),
                                                     static_cast<int>(frame.low->key.size()), frame.low->position) < 0;
            const bool above = frame.high != nullptr &&
                               compare_pair(s.key, s.length, s.position, frame.high->key.data(),
                                            static_cast<int>(frame.high->key.size()), frame.high->position) >= 0;
            if (below || above) {
                log_.add(Part::index_file, "order across pages", f, page_at(page),
                         "slot " + std::to_string(s.index) + " sorts " + (below ? "before" : "at or after") +
                             " the separator that bounds this subtree (" + frame.from + ")");
            }
        }
    }

    // Walks depth first with a stack of its own, so a deep or damaged tree cannot exhaust the call
    // stack. A page is read at most once and adds at most one frame for each usable slot and one
    // for the leftmost child, which keeps the stack bounded by the file's content.
    void walk_tree() {
        std::vector<Frame> stack;
        stack.push_back({out_.root, 0, nullptr, nullptr, "the header's root"});
        std::vector<std::uint8_t> data;
        while (!stack.empty()) {
            Frame frame = std::move(stack.back());
            stack.pop_back();
            // Tested when the frame is taken off, not when it is pushed: by then the subtrees
            // before it have added their catalogue entries and samples, on which the answer
            // depends.
            if (out_.bounded && !wanted(frame)) continue;
            const std::uint64_t page = frame.page;
            if (!page_exists(page, frame.from)) continue;
            if (visited_[page]) {
                log_.add(Part::index_file, "cycle", file_.path(), page_at(page),
                         "reached a second time (" + frame.from + "): the tree has a cycle or a shared page");
                continue;
            }
            // Marked before the read, so a page that cannot be read is reported for that alone and
            // not as unreachable as well.
            visited_[page] = true;
            if (!read_page(page, data)) continue;
            const bool leaf = index_format::page_is_leaf(data.data());
            const std::vector<Slot> slots = usable_slots(page, data, leaf);
            check_order(page, slots, frame);
            record_level(frame.depth, data, slots, leaf);
            if (leaf) {
                ++out_.leaf_pages;
                // The leaves in key order, against which check_leaf_chain holds the links between
                // them.
                dfs_leaves_.push_back(page);
                if (index_format::page_count(data.data()) <= 0) {
                    log_.add(Part::index_file, "empty leaf", file_.path(), page_at(page),
                             "a leaf of a tree that is not empty holds no entries");
                }
                take_entries(page, slots);
                continue;
            }
            ++out_.branch_pages;
            // Children are pushed last first, so that they are visited in key order.
            const std::string here = "page " + std::to_string(page);
            // A branch with usable separators K0 and K1 gives three ranges: the leftmost child
            // takes from the parent's low up to K0, slot 0's child from K0 up to K1, and slot 1's
            // child from K1 up to the parent's high. Where a slot was left out, the range before
            // it reaches to the next usable separator, so no entry is wrongly reported.
            for (std::size_t i = slots.size(); i-- > 0;) {
                const Slot& s = slots[i];
                // The key is copied because `data` is overwritten by the next page read while the
                // frame still waits on the stack.
                BoundPtr low =
                    std::make_shared<Bound>(Bound{std::vector<std::uint8_t>(s.key, s.key + s.length), s.position});
                BoundPtr high = frame.high;
                if (i + 1 < slots.size()) {
                    const Slot& n = slots[i + 1];
                    high =
                        std::make_shared<Bound>(Bound{std::vector<std::uint8_t>(n.key, n.key + n.length), n.position});
                }
                stack.push_back({s.child, frame.depth + 1, low, high, here + " slot " + std::to_string(s.index)});
            }
            BoundPtr high = frame.high;
            if (!slots.empty()) {
                const Slot& s = slots.front();
                high = std::make_shared<Bound>(Bound{std::vector<std::uint8_t>(s.key, s.key + s.length), s.position});
            }
            // Pushed last and so taken off first, as its keys sort before those of every slot's
            // child. Both the order of `dfs_leaves_` and the samples being the first in key order
            // rest on this.
            stack.push_back(
                {index_format::page_leftmost(data.data()), frame.depth + 1, frame.low, high, here + " leftmost"});
        }
    }

    // For a bounded scan: whether the subtree of `frame` may hold a catalogue entry or a key that
    // is still wanted as a sample. Subtrees are taken in key order, so once one sorts after every
    // catalogue entry (whose keys begin with byte 0), the catalogue has been read whole. The
    // first byte of every key in the subtree lies between those of its bounds, as the keys
    // compare them (letters folded).
    bool wanted(const Frame& frame) const {
        // With no lower limit, or one without a first byte, nothing shows that the subtree lies
        // past the catalogue, so it is read.
        if (frame.low == nullptr || frame.low->key.empty()) return true;
        const std::uint8_t lo = fold_byte(frame.low->key[0]);
        if (lo == 0) return true;
        // Without a usable upper limit the range is taken up to the highest byte, which may read
        // too much but misses no key.
        const std::uint8_t hi =
            frame.high == nullptr || frame.high->key.empty() ? 0xFF : fold_byte(frame.high->key[0]);
        for (const CatalogEntry& e : out_.catalog) {
            // Tag 0 means stored order without keys, and a tag outside a signed byte cannot be the
            // first byte of a key; neither has samples to wait for.
            if (e.tag == 0 || e.tag < -128 || e.tag > 127) continue;
            const auto tag = static_cast<std::uint8_t>(static_cast<std::int8_t>(e.tag));
            const std::uint8_t folded = fold_byte(tag);
            // Both ends are inclusive, as keys beginning with the upper limit's first byte may
            // still sort below it. With limits beginning 0x01 and 0x03, an index of tag 2 holding
            // 10 of 64 samples makes the subtree wanted; once it holds 64, it no longer does. The
            // sample list is found by the tag as stored, while the range is compared folded.
            if (out_.samples[tag].size() < out_.samples_per_tag && folded >= lo && folded <= hi) return true;
        }
        return false;
    }

    // Adds one page to the totals of its level. Levels are added as the walk first gets to them,
    // so the vector is never longer than the deepest path read.
    void record_level(int depth, const std::vector<std::uint8_t>& data, const std::vector<Slot>& slots, bool leaf) {
        if (static_cast<std::size_t>(depth) >= out_.levels.size())
            out_.levels.resize(static_cast<std::size_t>(depth) + 1);
        LevelStats& l = out_.levels[static_cast<std::size_t>(depth)];
        ++l.pages;
        l.slots += slots.size();
        std::uint64_t used = index_format::kPageHeaderBytes;
        const int count = std::max<int>(0, index_format::page_count(data.data()));
        // The count is held to what fits, so a damaged one does not inflate the figure. Slots
        // whose keys lie outside the page still count for their own bytes, but not for their keys.
        used += static_cast<std::uint64_t>(
            std::min(count, index_format::slots_that_fit(
                                out_.page_size, leaf ? index_format::kLeafSlotBytes : index_format::kBranchSlotBytes)) *
            (leaf ? index_format::kLeafSlotBytes : index_format::kBranchSlotBytes));
        for (const Slot& s : slots) used += static_cast<std::uint64_t>(s.length);
        // Damaged slots may name the same key bytes more than once, so the sum could pass the page
        // size.
        l.used_bytes += std::min<std::uint64_t>(used, static_cast<std::uint64_t>(out_.page_size));
        // Height is taken from leaves alone: a root that is itself a leaf has depth 0 and gives
        // height 1.
        if (leaf) out_.height = std::max(out_.height, depth + 1);
    }

    // Sorts the entries of a leaf by their first byte: 0 goes to the catalogue, others to the data
    // keys and samples. `entries` counts them all, catalogue entries and empty keys included.
    void take_entries(std::uint64_t page, const std::vector<Slot>& slots) {
        for (const Slot& s : slots) {
            ++out_.entries;
            if (s.length == 0) {
                log_.add(Part::index_file, "empty key", file_.path(), page_at(page),
                         "slot " + std::to_string(s.index) + " holds a key of length 0, which belongs to no index");
                continue;
            }
            if (s.key[0] == 0x00) {
                take_catalog_entry(page, s);
                continue;
            }
            // Keys are filed under their first byte as stored, without folding. With keep_keys
            // off, memory does not grow with the number of data keys.
            if (out_.keep_keys) {
                out_.keys[s.key[0]].push_back({static_cast<std::uint32_t>(s.position), static_cast<std::uint32_t>(page),
                                               static_cast<std::int16_t>(s.index),
                                               key_hash(s.key, static_cast<std::size_t>(s.length))});
            }
            std::vector<SampleKey>& samples = out_.samples[s.key[0]];
            const std::vector<std::uint32_t>* wanted = out_.sample_positions;
            // Leaves come in key order, so filling up to the limit keeps the first keys of the
            // tag. The search needs `sample_positions` to be ascending.
            if (samples.size() < out_.samples_per_tag &&
                (wanted == nullptr ||
                 std::binary_search(wanted->begin(), wanted->end(), static_cast<std::uint32_t>(s.position)))) {
                samples.push_back(
                    {static_cast<std::uint32_t>(s.position), std::vector<std::uint8_t>(s.key, s.key + s.length)});
            }
        }
    }

    void take_catalog_entry(std::uint64_t page, const Slot& s) { parse_catalog_entry(page, s, &log_, out_.catalog); }

    // With a root that names no page, the leaf chain from the header's first leaf, followed
    // without findings (the header's are logged) for what its leaves hold.
    void harvest_chain() {
        // Marks the pages followed, so a chain that leads back to itself ends the loop.
        std::vector<bool> on_chain(out_.page_count, false);
        std::vector<std::uint8_t> data(static_cast<std::size_t>(out_.page_size));
        for (std::uint64_t page = out_.first_leaf; page != 0 && page < out_.page_count && !on_chain[page];) {
            on_chain[page] = true;
            const auto p = static_cast<std::size_t>(out_.page_size);
            // Reads the file directly and not through read_page, which would log a finding. The
            // first page that is short, unreadable or no leaf ends the harvest, and what was
            // gathered so far is kept.
            if (file_.read(page * p, data.data(), p) != static_cast<long long>(p) ||
                !index_format::page_is_leaf(data.data())) {
                return;
            }
            take_chain_entries(page, quiet_slots(data, true));
            page = index_format::page_next(data.data());
        }
    }

    // Entries and key positions of a chain leaf that the walk from the root did not reach.
    void take_chain_entries(std::uint64_t page, const std::vector<Slot>& slots) {
        for (const Slot& s : slots) {
            if (s.length == 0) continue;
            if (s.key[0] == 0x00) {
                parse_catalog_entry(page, s, nullptr, out_.chain_catalog);
            } else {
                if (out_.keep_keys) out_.chain_positions.push_back(static_cast<std::uint32_t>(s.position));
                const std::vector<std::uint32_t>* wanted = out_.sample_positions;
                std::vector<SampleKey>& samples = out_.samples[s.key[0]];
                // Chain keys become samples only when certain records are asked for. Without such
                // a list, the samples are the first keys in the tree's order, which stray leaves
                // would upset.
                if (wanted != nullptr && samples.size() < out_.samples_per_tag &&
                    std::binary_search(wanted->begin(), wanted->end(), static_cast<std::uint32_t>(s.position))) {
                    samples.push_back(
                        {static_cast<std::uint32_t>(s.position), std::vector<std::uint8_t>(s.key, s.key + s.length)});
                }
            }
        }
    }

    // Splits a key of the form 0x00, index name, NUL, then field names with a NUL each. The caller
    // has checked that the key is not empty and begins with 0. For the bytes 00 B Y 00 I D 00,
    // `rest` has 6 bytes, the first NUL is at 2, the name is BY and the one field is ID. A null
    // `log` keeps findings quiet.
    void parse_catalog_entry(std::uint64_t page, const Slot& s, FindingLog* log, std::vector<CatalogEntry>& out) {
        const std::string& f = file_.path();
        const std::string where = page_at(page);
        const std::string at = "slot " + std::to_string(s.index) + ": catalogue entry";
        const auto* p = reinterpret_cast<const char*>(s.key + 1);
        const std::string_view rest(p, static_cast<std::size_t>(s.length - 1));
        const std::size_t nul = rest.find('\0');
        if (nul == std::string_view::npos) {
            if (log != nullptr) {
                log->add(Part::catalogue, "catalogue entry", f, where,
                         at + ": the index name has no NUL within the key");
            }
            // Without its NUL the name has no known end, so the entry is dropped whole.
            return;
        }
        CatalogEntry e;
        e.name.assign(rest.substr(0, nul));
        // The tag sits where a data key has its record position. A low half of 0xFFFF reads as -1
        // and one of 0x0002 as 2; the upper 16 bits are ignored.
        e.tag = static_cast<std::int16_t>(static_cast<std::uint16_t>(s.position & 0xFFFF));
        e.page = static_cast<std::uint32_t>(page);
        e.slot = s.index;
        std::string_view names = rest.substr(nul + 1);
        while (!names.empty()) {
            const std::size_t end = names.find('\0');
            if (end == std::string_view::npos) {
                if (log != nullptr) {
                    log->add(Part::catalogue, "catalogue entry", f, where,
                             at + " \"" + e.name + "\": its last field name has no NUL within the key");
                }
                // The entry is still kept with the fields read before the cut name, so the index
                // stays known by its name and tag.
                break;
            }
            e.fields.emplace_back(names.substr(0, end));
            names.remove_prefix(end + 1);
        }
        out.push_back(std::move(e));
    }

    // ---- The leaf chain -------------------------------------------------------------------------------

    void check_leaf_chain() {
        const std::string& f = file_.path();
        std::vector<bool> on_chain(out_.page_count, false);
        std::uint64_t page = out_.first_leaf;
        // 0 means that no leaf came before, which is also the value the first leaf's previous link
        // must hold.
        std::uint64_t previous = 0;
        std::size_t i = 0;
        bool deviation_logged = false;
        std::vector<std::uint8_t> data;
        // A copy, as `data` holds the next leaf by the time the comparison is made.
        std::vector<std::uint8_t> last_key;
        std::int32_t last_position = 0;
        bool have_last = false;
        while (page != 0) {
            const std::string who = previous == 0 ? std::string("the header's first leaf")
                                                  : "the next link of page " + std::to_string(previous);
            if (!page_exists(page, who)) return;
            // Without this a cycle in the next links would keep the loop running forever.
            if (on_chain[page]) {
                log_.add(Part::index_file, "leaf chain", f, page_at(previous),
                         "the next link goes back to page " + std::to_string(page) + ": the leaf chain has a cycle");
                return;
            }
            on_chain[page] = true;
            if (!read_page(page, data)) return;
            if (!index_format::page_is_leaf(data.data())) {
                log_.add(Part::index_file, "leaf chain", f, page_at(page),
                         who + " leads to this page, which is not a leaf");
                return;
            }
            // Only the first departure is logged, as one missing leaf shifts all that follow. If
            // the tree has leaves 3, 5, 7 and the chain goes 3, 7, the finding is at page 7, where
            // 5 was due.
            if (!deviation_logged && (i >= dfs_leaves_.size() || dfs_leaves_[i] != page)) {
                log_.add(Part::index_file, "leaf chain", f, page_at(page),
                         who + " leads here, but in key order the next leaf is " +
                             (i < dfs_leaves_.size() ? "page " + std::to_string(dfs_leaves_[i]) : "none"));
                deviation_logged = true;
            }
            if (index_format::page_prev(data.data()) != previous) {
                log_.add(Part::index_file, "leaf chain", f, page_at(page),
                         "the previous link is " + std::to_string(index_format::page_prev(data.data())) +
                             ", the leaf before it is " +
                             (previous == 0 ? std::string("none (0)") : "page " + std::to_string(previous)));
            }
            const std::vector<Slot> slots = quiet_slots(data, true);
            // Entries of a leaf the walk did not reach are kept apart, while those of the others
            // were already taken by the walk.
            if (!visited_[page]) take_chain_entries(page, slots);
            if (!slots.empty()) {
                const Slot& first = slots.front();
                if (have_last && compare_pair(last_key.data(), static_cast<int>(last_key.size()), last_position,
                                              first.key, first.length, first.position) >= 0) {
                    log_.add(Part::index_file, "leaf chain", f, page_at(page),
                             "the first entry does not sort after the last entry of page " + std::to_string(previous));
                }
                const Slot& last = slots.back();
                last_key.assign(last.key, last.key + last.length);
                last_position = last.position;
                have_last = true;
            }
            previous = page;
            page = index_format::page_next(data.data());
            ++i;
        }
        // Gets here only when the chain ended with a next link of 0. With tree leaves 3, 5, 7 and
        // a chain of 3, 5, `i` is 2 and one leaf is reported as missing. After a logged departure
        // the count would mean little, so it is left out.
        if (!deviation_logged && i < dfs_leaves_.size()) {
            log_.add(Part::index_file, "leaf chain", f, page_at(previous),
                     "the leaf chain ends here, and " + std::to_string(dfs_leaves_.size() - i) +
                         " leaves of the tree are not on it");
        }
    }

    // The slots inside a page, without logging (the walk from the root logged them).
    std::vector<Slot> quiet_slots(const std::vector<std::uint8_t>& data, bool leaf) const {
        std::vector<Slot> slots;
        const int bytes = leaf ? index_format::kLeafSlotBytes : index_format::kBranchSlotBytes;
        // A count below 0 stays below 0 here and the loop does not run.
        const int count =
            std::min<int>(index_format::page_count(data.data()), index_format::slots_that_fit(out_.page_size, bytes));
        for (int i = 0; i < count; ++i) {
            const int offset = index_format::slot_key_offset(data.data(), i, bytes);
            const int length = index_format::slot_key_length(data.data(), i, bytes);
            if (length < 0 || offset + length > out_.page_size) continue;
            slots.push_back({i, data.data() + offset, length, index_format::slot_position(data.data(), i, bytes), 0});
        }
        return slots;
    }

    void find_unreachable() {
        // Starts at 1, as page 0 is the header. With an empty tree or a root that names no page,
        // every page after it is reported.
        for (std::uint64_t page = 1; page < out_.page_count; ++page) {
            if (visited_[page]) continue;
            ++out_.unreachable_pages;
            log_.add(Part::index_file, "unreachable page", file_.path(), page_at(page), "not reached from the root");
        }
    }

    ReadOnlyFile& file_;
    FindingLog& log_;
    IndexScan& out_;
    std::vector<bool> visited_;
    std::vector<std::uint64_t> dfs_leaves_;
    std::uint32_t header_root_ = 0;  // the root the header names, before it was found to be no page
};

}  // namespace

// Works on the bytes as they are, without folding, so two keys that compare equal but differ in
// letter case generally hash differently. Equal hashes do not prove equal keys. A length of 0
// gives the starting value.
std::uint64_t key_hash(const std::uint8_t* key, std::size_t length) {
    std::uint64_t h = 1469598103934665603ull;
    for (std::size_t i = 0; i < length; ++i) {
        h ^= key[i];
        h *= 1099511628211ull;
    }
    return h;
}

// The caller's settings and the results share one struct. The settings are put aside, everything
// is cleared, and the settings are put back, so an IndexScan can be used again without results of
// an earlier scan mixing in. A new setting must be saved and restored here too, or it is lost
// before the scan begins.
void scan_index(ReadOnlyFile& file, FindingLog& log, IndexScan& out) {
    const std::size_t samples = out.samples_per_tag;
    const bool keep_keys = out.keep_keys;
    const std::vector<std::uint32_t>* sample_positions = out.sample_positions;
    const bool bounded = out.bounded;
    out = IndexScan{};
    out.samples_per_tag = samples;
    out.keep_keys = keep_keys;
    out.sample_positions = sample_positions;
    out.bounded = bounded;
    Scanner(file, log, out).run();
}

}  // namespace schema
