// Plan choice: the cheapest of the stored-order scan and, for every tree index, the walk that the
// usable constraints on its first key field allow (a range only where the keys order the field's
// values as SQL does). A walk costs a search and then about two units a record (each record
// fetched at its own place); a scan one unit a record. Without statistics of key values, an
// equality is taken to match an eighth of the records up to ten, a range between two bounds a
// sixty-fourth of them, and a range with one bound a quarter.
#include "sqlite/plan.h"

#include <algorithm>
#include <cmath>

namespace dosdb_sqlite {
namespace {

// Whether the ORDER BY terms are the index's leading key fields, ascending, each ordered as the
// keys are.
bool orders_as(const PlanInput& in, const PlanIndex& x) {
    if (in.order_by.empty() || in.order_by.size() > x.columns.size()) return false;
    for (std::size_t i = 0; i < in.order_by.size(); ++i) {
        const PlanOrder& o = in.order_by[i];
        if (o.desc || o.column != x.columns[i] || !x.ordered[i]) return false;
    }
    return true;
}

bool orders_by_position(const PlanInput& in) {
    return in.order_by.size() == 1 && !in.order_by[0].desc &&
           (in.order_by[0].column == -1 || in.order_by[0].column == in.position_column);
}

}  // namespace

Plan choose_plan(const PlanInput& in) {
    const double n = std::max(in.rows, 1.0);
    // A search reads one page a level, and a level holds some twenty times the one below it.
    const double search = 1 + std::log2(n + 1) / 4;

    Plan best;
    best.order_consumed = orders_by_position(in);
    best.rows = n;
    best.cost = n;

    for (std::size_t xi = 0; xi < in.indexes.size(); ++xi) {
        const PlanIndex& x = in.indexes[xi];
        if (x.columns.empty()) continue;
        const int column = x.columns[0];
        Plan p;
        p.index = static_cast<int>(xi);
        for (std::size_t ci = 0; ci < in.constraints.size(); ++ci) {
            const PlanConstraint& c = in.constraints[ci];
            if (!c.usable || c.column != column || c.column < 0) continue;
            const int id = static_cast<int>(ci);
            const bool ranges = c.range_ok && !x.ordered.empty() && x.ordered[0];
            if (c.op == Op::eq && c.equal_ok && p.equal < 0) p.equal = id;
            if ((c.op == Op::gt || c.op == Op::ge) && ranges && p.lower < 0) p.lower = id;
            if ((c.op == Op::lt || c.op == Op::le) && ranges && p.upper < 0) p.upper = id;
        }
        if (p.equal >= 0) p.lower = p.upper = -1;
        const bool ordered = orders_as(in, x);
        if (p.equal >= 0) {
            p.rows = std::max(1.0, std::min(n / 8, 10.0));
        } else if (p.lower >= 0 && p.upper >= 0) {
            p.rows = std::max(1.0, n / 64);
        } else if (p.lower >= 0 || p.upper >= 0) {
            p.rows = std::max(1.0, n / 4);
        } else if (ordered) {
            p.rows = n;
        } else {
            continue;  // nothing this index serves
        }
        // An equality walk gives the records in key order too: the ORDER BY holds there as well.
        p.order_consumed = ordered;
        p.cost = search + 2 * p.rows;
        // A plan that leaves the sorting to SQLite pays for it.
        const double sort = n > 1 ? p.rows * std::log2(p.rows + 1) : 0;
        const double best_cost = best.cost + (best.order_consumed || in.order_by.empty() ? 0 : n * std::log2(n + 1));
        const double this_cost = p.cost + (p.order_consumed || in.order_by.empty() ? 0 : sort);
        if (this_cost < best_cost) best = p;
    }

    if (best.index >= 0) {
        best.idx_num = (best.index + 1) << kPlanIndexShift;
        if (best.order_consumed) best.idx_num |= kPlanOrdered;
        if (best.equal >= 0) best.idx_num |= kPlanEqual;
        if (best.lower >= 0) best.idx_num |= kPlanLower;
        if (best.upper >= 0) best.idx_num |= kPlanUpper;
        if (best.equal < 0 && best.lower < 0 && best.upper < 0) best.idx_num |= kPlanFullWalk;
    }
    return best;
}

}  // namespace dosdb_sqlite
