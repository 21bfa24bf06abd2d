// The pick of a search's best candidate when the candidates' scores are known only within bounds:
// the candidate an in-order search that scores every candidate and keeps the first strictly better
// one would pick, with exact scores made only for the candidates whose bounds leave it open.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

namespace orva::kernels::best_pick {

// What is known of a candidate's score before it is made: it lies in [lo, hi] (exact when
// lo == hi), or nothing (`unknown`).
struct Bounds {
    double lo = 0.0, hi = 0.0;
    bool unknown = false;

    static Bounds exactly(double v) { return {v, v, false}; }
    bool settled() const { return !unknown && lo == hi; }
};

enum class Goal { Greatest, Least };

inline constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The candidate (its index; kNone when there is none) that the in-order search picks: the first one
// whose score is better (greater, or less) than that of every candidate picked before it, the first
// candidate picked whatever its score. `exact(i)` gives candidate i's score; it is asked, in the
// candidates' order and once at most, only of candidates whose bounds are not settled and that may
// still be picked: a candidate whose bounds cannot reach the best bound of a known candidate (the
// greatest lower bound, or the least upper bound) is passed over, unless a bound is NaN (a NaN
// score picked first stays picked, so the order of every candidate counts then). A score that may
// be NaN comes exactly (`Bounds::exactly`): bounds and unknown scores are numbers.
template <class Exact>
std::size_t first_best(std::span<const Bounds> bounds, Goal goal, Exact&& exact) {
    const bool greatest = goal == Goal::Greatest;
    const double inf = std::numeric_limits<double>::infinity();
    double reach = greatest ? -inf : inf;  // a score some candidate surely reaches
    bool prune = true;
    for (const Bounds& b : bounds) {
        if (b.unknown) continue;
        if (std::isnan(b.lo) || std::isnan(b.hi)) prune = false;
        else reach = greatest ? std::max(reach, b.lo) : std::min(reach, b.hi);
    }
    std::size_t best = kNone;
    double best_value = 0.0;
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        const Bounds& b = bounds[i];
        if (prune && !b.unknown && (greatest ? b.hi < reach : b.lo > reach)) continue;
        const double v = b.settled() ? b.lo : exact(i);
        if (best == kNone || (greatest ? v > best_value : v < best_value)) best = i, best_value = v;
    }
    return best;
}

}  // namespace orva::kernels::best_pick
