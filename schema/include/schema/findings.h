// The findings of `tbltool check`: one line each, naming the file, the page or offset and what is
// wrong, printed as they are found, at most a bounded number of each kind; then the count of
// those held back per kind. Findings are grouped by the part of the table they concern.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace schema {

enum class Part { data_file, index_file, catalogue, cross_check };

// A finding as it was logged, for a log that keeps them.
struct Finding {
    Part part;
    std::string kind;
    std::string file;
    std::string where;
    std::string what;
};

class FindingLog {
public:
    // `out`: where findings are printed, or null; `kept`: where they are kept as well, or null.
    FindingLog(std::ostream* out, int per_kind, std::vector<Finding>* kept = nullptr)
        : out_(out), kept_(kept), per_kind_(per_kind) {}

    // `kind` names the sort of finding (for the bound); `where` is "offset N", "page N" or "".
    void add(Part part, const std::string& kind, const std::string& file, const std::string& where,
             const std::string& what) {
        ++counts_[static_cast<int>(part)];
        ++total_;
        const std::uint64_t n = ++per_kind_seen_[kind];
        if (n > static_cast<std::uint64_t>(per_kind_)) return;
        if (kept_ != nullptr) kept_->push_back({part, kind, file, where, what});
        if (out_ != nullptr) *out_ << file << ": " << (where.empty() ? "" : where + ": ") << what << "\n";
    }
    // Lines for the kinds that went over the bound.
    void finish() {
        if (out_ == nullptr) return;
        for (const auto& [kind, n] : per_kind_seen_) {
            if (n > static_cast<std::uint64_t>(per_kind_)) {
                *out_ << "... and " << (n - per_kind_) << " more of the kind \"" << kind << "\"\n";
            }
        }
    }
    // The kinds that went over the bound, with how many of each were held back.
    std::map<std::string, std::uint64_t> held_back() const {
        std::map<std::string, std::uint64_t> out;
        for (const auto& [kind, n] : per_kind_seen_) {
            if (n > static_cast<std::uint64_t>(per_kind_)) out[kind] = n - static_cast<std::uint64_t>(per_kind_);
        }
        return out;
    }
    // How many findings of `kind` were logged, held back ones included.
    std::uint64_t kind_count(const std::string& kind) const {
        const auto it = per_kind_seen_.find(kind);
        return it == per_kind_seen_.end() ? 0 : it->second;
    }
    std::uint64_t total() const { return total_; }
    std::uint64_t count(Part part) const { return counts_[static_cast<int>(part)]; }

private:
    std::ostream* out_;
    std::vector<Finding>* kept_;
    int per_kind_;
    std::uint64_t total_ = 0;
    std::uint64_t counts_[4] = {0, 0, 0, 0};
    std::map<std::string, std::uint64_t> per_kind_seen_;
};

}  // namespace schema
