// The findings of `tbltool check`: one line each, naming the file, the page or offset and what is
// wrong, printed as they are found, at most a bounded number of each kind; then the count of
// those held back per kind. Findings are grouped by the part of the table they concern.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>

namespace tbltool {

enum class Part { data_file, index_file, catalogue, cross_check };

class FindingLog {
public:
    FindingLog(std::ostream* out, int per_kind) : out_(out), per_kind_(per_kind) {}

    // `kind` names the sort of finding (for the bound); `where` is "offset N", "page N" or "".
    void add(Part part, const std::string& kind, const std::string& file, const std::string& where,
             const std::string& what) {
        ++counts_[static_cast<int>(part)];
        ++total_;
        const std::uint64_t n = ++per_kind_seen_[kind];
        if (n > static_cast<std::uint64_t>(per_kind_)) return;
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
    std::uint64_t total() const { return total_; }
    std::uint64_t count(Part part) const { return counts_[static_cast<int>(part)]; }

private:
    std::ostream* out_;
    int per_kind_;
    std::uint64_t total_ = 0;
    std::uint64_t counts_[4] = {0, 0, 0, 0};
    std::map<std::string, std::uint64_t> per_kind_seen_;
};

}  // namespace tbltool
