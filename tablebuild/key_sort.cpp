// Collecting and sorting the keys of a table being built.
//
// Data keys hold no byte that tbl_key_compare folds other than their tag byte, which is the same
// in a whole run, so within a run of data keys a plain byte compare gives the order of
// tbl_key_compare, several times faster. Every run is then checked pair by pair with
// tbl_key_compare all the same, and a run found out of order is sorted again with it. The
// catalogue (index names as written, in any case) is always sorted with tbl_key_compare. The
// runs then follow each other in the order of their first bytes.
#include "tablebuild/key_sort.h"

#include <algorithm>
#include <cstring>

#include "table/table.h"
#include "tablebuild/key_layout.h"
#include "tablebuild/text.h"

namespace tablebuild {

void KeyCollector::start(const Schema& schema, int max_key, int page_size) {
    clear();
    schema_ = &schema;
    max_key_ = max_key;
    page_size_ = page_size;
    for (const IndexDef& x : schema.indexes) {
        const std::vector<std::uint8_t> e = catalog_entry(schema, x);
        catalog_.entries.push_back(
            {catalog_.arena.size(), static_cast<std::int32_t>(x.tag), static_cast<std::int16_t>(e.size())});
        catalog_.arena.insert(catalog_.arena.end(), e.begin(), e.end());
        if (x.tag == 0) continue;
        Run run;
        run.first = tag_byte(x.tag);
        run.name = x.name;
        for (const std::string& f : x.fields) run.field_numbers.push_back(find_field(schema, f));
        indexes_.push_back(std::move(run));
    }
}

std::string KeyCollector::add(const std::vector<Value>& values, std::int32_t position) {
    for (std::size_t i = 0; i < indexes_.size(); ++i) {
        Run& x = indexes_[i];
        const std::size_t start = x.arena.size();
        x.arena.push_back(x.first);
        for (int n : x.field_numbers) {
            const auto f = static_cast<std::size_t>(n);
            append_key_value(x.arena, schema_->fields[f].type, values[f]);
        }
        const std::size_t length = x.arena.size() - start;
        if (static_cast<int>(length) > max_key_) {
            for (std::size_t j = 0; j < i; ++j) {
                Run& y = indexes_[j];
                y.arena.resize(y.entries.back().offset);
                y.entries.pop_back();
            }
            x.arena.resize(start);
            return "index " + in_quotes(x.name) + ": the key is " + std::to_string(length) + " bytes, more than the " +
                   std::to_string(std::max(max_key_, 0)) + " that fit in a page of " + std::to_string(page_size_) +
                   " bytes";
        }
        x.entries.push_back({start, position, static_cast<std::int16_t>(length)});
    }
    return "";
}

std::uint64_t KeyCollector::key_count() const {
    std::uint64_t n = 0;
    for (const Run& x : indexes_) n += x.entries.size();
    return n;
}

void KeyCollector::sort_run(Run& run) {
    const std::uint8_t* base = run.arena.data();
    auto key_less = [base](const Entry& a, const Entry& b) {
        return entry_less(base + a.offset, a.length, a.position, base + b.offset, b.length, b.position);
    };
    if (run.first != 0x00) {
        std::sort(run.entries.begin(), run.entries.end(), [base](const Entry& a, const Entry& b) {
            const int c =
                std::memcmp(base + a.offset, base + b.offset, static_cast<std::size_t>(std::min(a.length, b.length)));
            if (c != 0) return c < 0;
            if (a.length != b.length) return a.length < b.length;
            return a.position < b.position;
        });
        if (std::is_sorted(run.entries.begin(), run.entries.end(), key_less)) return;
    }
    std::sort(run.entries.begin(), run.entries.end(), key_less);
}

std::string KeyCollector::sorted(std::vector<TreeEntryRef>& out) {
    std::vector<Run*> runs;
    runs.push_back(&catalog_);
    for (Run& x : indexes_) runs.push_back(&x);
    for (Run* r : runs) sort_run(*r);
    std::stable_sort(runs.begin(), runs.end(),
                     [](const Run* a, const Run* b) { return tbl_key_compare(&a->first, 1, &b->first, 1) < 0; });
    out.clear();
    out.reserve(catalog_.entries.size() + key_count());
    for (const Run* r : runs) {
        const std::uint8_t* base = r->arena.data();
        if (!out.empty() && !r->entries.empty()) {
            const TreeEntryRef& a = out.back();
            const Entry& b = r->entries.front();
            if (!entry_less(a.key, a.length, a.position, base + b.offset, b.length, b.position)) {
                return "internal error: the keys of two indexes are not in ascending order";
            }
        }
        for (const Entry& e : r->entries) out.push_back({base + e.offset, e.length, e.position});
    }
    return "";
}

void KeyCollector::clear() {
    indexes_.clear();
    catalog_ = Run{};
}

}  // namespace tablebuild
