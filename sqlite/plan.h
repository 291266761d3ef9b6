// The query plans of the module (xBestIndex), as plain data: for each tree index whose first key
// field is a column, equality and range constraints on that column are served by a search and a
// walk that stops at the end of the range, and an ORDER BY on its leading key fields by the
// index's own order; everything else is a scan in stored order (which gives ORDER BY on the
// record position for free). Costs come from the record count, so that SQLite picks an index
// when it should. Nothing here knows SQLite.
#pragma once

#include <string>
#include <vector>

namespace dosdb_sqlite {

enum class Op { eq, gt, ge, lt, le, other };

struct PlanConstraint {
    int column = -1;  // -1: the rowid
    Op op = Op::other;
    bool usable = false;
    bool equal_ok = false;  // an index on the column can serve it as an equality
    bool range_ok = false;  // ... as a range, where the index orders the column's values as SQL
                            // does (PlanIndex::ordered)
};

struct PlanOrder {
    int column = -1;
    bool desc = false;
};

struct PlanIndex {
    std::vector<int> columns;   // the key fields, in key order
    std::vector<bool> ordered;  // for each: the keys order the column's values as SQL does
};

struct PlanInput {
    std::vector<PlanConstraint> constraints;
    std::vector<PlanOrder> order_by;
    std::vector<PlanIndex> indexes;
    int position_column = -1;  // the hidden column of record positions
    double rows = 0;
};

// idx_num: the index (its number in PlanInput::indexes, plus 1; 0 for the stored-order scan) in
// the bits from 5 up, which of the SQL arguments the walk takes, and whether SQLite counts on
// the index's order.
constexpr int kPlanEqual = 1;     // argument 1: a value of the first key field
constexpr int kPlanLower = 2;     // the next argument: a lower bound
constexpr int kPlanUpper = 4;     // the next argument: an upper bound
constexpr int kPlanFullWalk = 8;  // the whole index in its order (then checked against the count)
constexpr int kPlanOrdered = 16;  // the rows must come in the index's order
constexpr int kPlanIndexShift = 5;

struct Plan {
    int idx_num = 0;
    int index = -1;  // -1: the stored-order scan
    int equal = -1;  // the constraints used, by their number in PlanInput::constraints
    int lower = -1;
    int upper = -1;
    bool order_consumed = false;
    double cost = 0;
    double rows = 0;
};

Plan choose_plan(const PlanInput& in);

inline int plan_index(int idx_num) { return (idx_num >> kPlanIndexShift) - 1; }

}  // namespace dosdb_sqlite
