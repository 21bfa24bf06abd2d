// The Kolmogorov-Smirnov p-values of the sides of a node's candidate splits (the drift tree's
// split search): every side's, or only those that the pick of the best candidate needs, the others
// passed over or replaced by bounds that compare to the best as the p-values themselves would.
#pragma once

#include "kernels/drift_split.hpp"
#include "kernels/ks_split.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <tuple>
#include <vector>

namespace orva::kernels::candidate_pvalues {

// Where the p-values come from: the test's p-values of sides as it reports them (the one call that
// may leave native code), what each costs, and bounds of it at a small share of that cost.
class PvalueSource {
public:
    virtual ~PvalueSource() = default;
    // NaN for a side with a missing value or an empty sample.
    virtual std::vector<double> pvalues(const std::vector<const drift_split::KsSide*>& sides) = 0;
    virtual double cost(const KsQuery& q) const = 0;
    // A number the p-value is surely at least (0 where none is known); called on the pool's threads.
    virtual double floor(const KsQuery& q, Floor floor) const = 0;
    // A number the p-value is surely at most (infinity where none is known).
    virtual double ceiling(const KsQuery& q) const = 0;
    // A ceiling close to the p-value, at a small share of its cost where it is costly (infinity
    // where none is known).
    virtual double close_ceiling(const KsQuery&) const { return std::numeric_limits<double>::infinity(); }
    // Runs `loop`, a parallel loop of the above floors: a source may release what its caller holds.
    virtual void unlocked(const std::function<void()>& loop) { loop(); }
};

// A side's p-value (or its bound, see Scored) and whether the side is scored at all.
struct SideValue {
    bool present = false;
    double value = 0.0;
};

// A candidate split: its sides' base rows and values. A candidate splits when both sides hold at
// least 2 base rows; its sides are then present. `past`: the pick cannot take it (not measured).
struct Scored {
    std::int64_t num_lhs = 0, num_rhs = 0;
    SideValue left, right;
    bool past = false;
};

// How the pick over the candidates goes: the first candidate with the greatest score, or the least,
// a candidate's score being the side that reaches `min_samples` base rows when only one does, else
// the better side.
struct PickRule {
    double min_samples;
    bool maximize;
    // Where the pick's own score goes unread: a p-value of at least this cost that only the picked
    // candidate's score needs is left unmeasured, its close ceiling in its place (see measure).
    double unread_cost = std::numeric_limits<double>::infinity();
};

// The p-values measured, by (base rows, comparison rows, statistic): a tree keeps them for its nodes.
using Memo = std::map<std::tuple<std::int64_t, std::int64_t, double>, double>;

// The statistics of every candidate's sides, feature by feature.
using KsCandidates = std::vector<std::vector<drift_split::KsSplit>>;

// The scored candidates, feature by feature, in the order of `ks`: with no rule, every side's
// p-value; with a rule, those its pick needs (a side it cannot need holds a bound, or NaN where it
// is not compared at all; where the rule leaves the pick's own score unread, a costly side of the
// candidate the pick of the least score takes may hold a ceiling).
std::vector<std::vector<Scored>> measure(const KsCandidates& ks, const PickRule* rule, PvalueSource& source, Memo& memo);

}  // namespace orva::kernels::candidate_pvalues
