#include "kernels/candidate_pvalues.hpp"

#include "kernels/thread_pool.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <optional>

namespace orva::kernels::candidate_pvalues {

namespace {

namespace ds = drift_split;

// The p-values of a node's candidates' sides: every side's, or those that a pick of the first
// candidate with the greatest score, or the least (`measure_for_least`), needs. For the greatest, in
// three rounds. First the p-values that cost little (equal sizes, a statistic of 0 on the lattice,
// small lattices, the formulas of the asymptotic distribution), and the costly ones likeliest to be
// large: the scores they make known are a floor `best` under the greatest. Then a bound from above
// of each other costly side: for an exact p-value, the exact p-value of a smaller statistic on its
// lattice, far cheaper to walk (the share of paths that leave a narrower band is at least as large;
// with room for the rounding of either walk); for twice Smirnov's function, the source's `ceiling`. A
// candidate bounded below `best` cannot be picked and is left out (marked `past`), save the first
// candidate that splits (a score of NaN after it then still cannot be picked, as in the full
// search); a side bounded below the other side's known value takes its bound, which compares to
// that value as the side itself would. Last, the exact p-values of the sides still wanted.
class CandidatePvalues {
public:
    CandidatePvalues(const KsCandidates& ks, std::vector<std::vector<Scored>>& scored, const PickRule* rule,
                     PvalueSource& source, Memo& memo)
        : ks_(ks), scored_(scored), rule_(rule), source_(source), memo_(memo) {
        list();
    }

    // Every side's p-value.
    void measure_every() {
        std::vector<std::size_t> all(sides_.size());
        std::iota(all.begin(), all.end(), std::size_t{0});
        measure_exactly(all);
    }

    // With the rule of a pick that maximizes: the p-values it needs.
    void measure_for_greatest() {
        measure_cheap();
        // The costly sides, the likeliest to be large first (by the asymptotic tail); the first few
        // that may lie above the floor exactly, which raises it.
        std::vector<std::size_t> costly;
        for (std::size_t k = 0; k < sides_.size(); ++k)
            if (!known_[k]) costly.push_back(k);
        std::stable_sort(costly.begin(), costly.end(),
                         [&](std::size_t a, std::size_t b) { return log_tail(*sides_[a]) > log_tail(*sides_[b]); });
        const double floor = reached();
        std::vector<std::size_t> round;
        for (std::size_t k : costly)
            if (round.size() < kFirst && (floor <= 0.0 || log_tail(*sides_[k]) > std::log(floor) - 2.0)) round.push_back(k);
        measure_exactly(round);
        const double best = reached();
        // The second round: bounds of the other costly sides, where a smaller statistic serves (a
        // bound of 0 is the side's own p-value) or Smirnov's function is bounded.
        std::vector<std::size_t> bounded;
        std::vector<ds::KsSide> bounds;
        for (std::size_t k : costly) {
            if (known_[k] || best < 0.0) continue;
            const ds::KsSide& side = *sides_[k];
            if (!ks_exact_method(side.n_x, side.n_y)) {
                bound_[k] = source_.ceiling({side.n_x, side.n_y, side.d});
            } else if (auto b = smaller_statistic(side, best)) {
                bounded.push_back(k);
                bounds.push_back(*b);
            }
        }
        const std::vector<double> p = pvalues_of(bounds);
        for (std::size_t i = 0; i < bounded.size(); ++i) {
            bound_[bounded[i]] = p[i];
            if (p[i] == 0.0) values_[bounded[i]]->value = 0.0, known_[bounded[i]] = 1;
        }
        // Which candidates, and which of their sides, are still wanted.
        std::vector<char> wanted(sides_.size(), 0);
        bool first = true;
        for (Candidate& c : candidates_) {
            if (!c.split) continue;
            const bool protect = first;
            first = false;
            if (!protect && worse(reachable(c), best)) {
                c.scored->past = true;
                continue;
            }
            for (int s : {0, 1}) {
                const std::size_t k = c.side[s];
                if (!c.decides[s] || known_[k]) continue;
                if (beaten_by_other(c, s)) {
                    settle(k);
                    continue;
                }
                wanted[k] = 1;
            }
            // A side that does not decide is not compared: it is not measured.
            for (int s : {0, 1})
                if (!c.decides[s] && !known_[c.side[s]]) values_[c.side[s]]->value = std::nan(""), known_[c.side[s]] = 1;
        }
        round.clear();
        for (std::size_t k : costly)
            if (wanted[k]) round.push_back(k);
        measure_exactly(round);
    }

    // With the rule of a pick that minimizes: the p-values it needs. No candidate after the first
    // that scores 0, the least there is, can be picked. After the cheap p-values, the costly sides
    // whose p-value likely underflows to 0 (by the asymptotic tail) are bounded by the walk of a
    // smaller statistic (a bound of 0 is the side's own p-value) or, where none is smaller, measured,
    // in the order of the candidates and a few at a time, until a candidate is known to score 0.
    // The candidates after it are left out. The other costly sides get floors (`ks_test::pvalue_floor`)
    // and are measured a few at a time, the lowest floors first, as long as they may make the least
    // score: a candidate whose score is at least a floor above the least score known, or a side
    // whose floor lies above the other side's value, takes its floors in place of its p-values, which
    // compare to the least score as the p-values themselves would.
    void measure_for_least() {
        measure_cheap();
        std::size_t zero = first_zero(), next = 0;
        while (zero == kNone && next < candidates_.size()) {
            std::vector<std::size_t> ks;
            std::vector<ds::KsSide> tried;
            for (; next < candidates_.size() && ks.size() < kChunk; ++next) {
                const Candidate& c = candidates_[next];
                for (int s : {0, 1}) {
                    const std::size_t k = c.side[s];
                    if (!c.split || !c.decides[s] || known_[k] || log_tail(*sides_[k]) > kUnderflow) continue;
                    ks.push_back(k);
                    tried.push_back(smaller_statistic(*sides_[k], 0.0).value_or(*sides_[k]));
                }
            }
            const std::vector<double> p = pvalues_of(tried);
            for (std::size_t i = 0; i < ks.size(); ++i) {
                if (p[i] != 0.0 && tried[i].d != sides_[ks[i]]->d) continue;
                values_[ks[i]]->value = p[i];
                known_[ks[i]] = 1;
            }
            zero = first_zero();
        }
        std::vector<std::size_t> open;
        for (std::size_t i = 0; i < candidates_.size(); ++i) {
            Candidate& c = candidates_[i];
            if (!c.split) continue;
            if (zero != kNone && i > zero) {
                c.scored->past = true;
                continue;
            }
            for (int s : {0, 1}) {
                const std::size_t k = c.side[s];
                if (known_[k]) continue;
                if (c.decides[s]) open.push_back(k);
                else values_[k]->value = std::nan(""), known_[k] = 1;  // not compared: not measured
            }
        }
        // Floors of each side's greatest term first, at a small share of the cost of the sums, and
        // ceilings where there are: once a round has measured the lowest floors, or ceilings bound
        // the least score, the sides left open take the sums.
        floors_of(open, Floor::Peak);
        bool ceilings = false;
        for (std::size_t k : open) {
            assured_[k] = source_.ceiling({sides_[k]->n_x, sides_[k]->n_y, sides_[k]->d});
            ceilings = ceilings || assured_[k] < kInfinity;
        }
        for (bool first = true, summed = false;;) {
            const double least = reached();
            std::vector<std::size_t> round;
            for (Candidate& c : candidates_) {
                if (!c.split || c.scored->past) continue;
                const bool above = worse(reachable(c), least);
                for (int s : {0, 1}) {
                    const std::size_t k = c.side[s];
                    if (known_[k]) continue;
                    if (above || beaten_by_other(c, s)) {
                        settle(k);
                    } else {
                        round.push_back(k);
                    }
                }
            }
            if (round.empty()) break;
            if (!summed && (!first || ceilings)) {
                summed = true;
                floors_of(round, Floor::Sum);
                continue;
            }
            std::stable_sort(round.begin(), round.end(), [&](std::size_t a, std::size_t b) { return bound_[a] < bound_[b]; });
            if (picked_unmeasured(round[0])) break;
            round.resize(std::min(round.size(), kLeast));
            first = false;
            measure_exactly(cheaper_partners(round));
        }
    }

private:
    struct Candidate {
        bool split = false;
        std::size_t side[2] = {0, 0};   // positions in sides_
        bool decides[2] = {false, false};
        Scored* scored = nullptr;
    };

    void list() {
        for (std::size_t i = 0; i < ks_.size(); ++i) {
            scored_[i].resize(ks_[i].size());
            for (std::size_t c = 0; c < ks_[i].size(); ++c) {
                const ds::KsSplit& split = ks_[i][c];
                Scored& s = scored_[i][c];
                s.num_lhs = split.left.rows_x();
                s.num_rhs = split.right.rows_x();
                Candidate cand;
                cand.scored = &s;
                if (s.num_lhs >= 2 && s.num_rhs >= 2) {
                    cand.split = true;
                    // choose_split_score: the side that reaches min_samples when only one does, else the better side.
                    const double least = rule_ ? rule_->min_samples : 0.0;
                    const bool left_large = static_cast<double>(s.num_lhs) >= least;
                    const bool right_large = static_cast<double>(s.num_rhs) >= least;
                    cand.decides[0] = left_large == right_large || left_large;
                    cand.decides[1] = left_large == right_large || right_large;
                    for (int side : {0, 1}) {
                        SideValue& v = side == 0 ? s.left : s.right;
                        v.present = true;
                        cand.side[side] = sides_.size();
                        decides_.push_back(cand.decides[side]);
                        values_.push_back(&v);
                        sides_.push_back(side == 0 ? &split.left : &split.right);
                    }
                }
                candidates_.push_back(cand);
            }
        }
        known_.assign(sides_.size(), 0);
        settled_.assign(sides_.size(), 0);
        bound_.assign(sides_.size(), std::numeric_limits<double>::infinity());
        assured_.assign(sides_.size(), rule_ ? worst() : kInfinity);
    }

    double value(std::size_t k) const { return values_[k]->value; }

    // A side whose p-value costs little: no walk or a short one, a formula, or a short sum of
    // Smirnov's terms.
    bool cheap(const ds::KsSide& side) const {
        if (side.missing || side.n_x == 0 || side.n_y == 0) return true;
        return source_.cost({side.n_x, side.n_y, side.d}) <= 2.0e5;
    }

    // Costly sides measured exactly before the bounds.
    static constexpr std::size_t kFirst = 16;
    // Costly sides measured at a time in a search for the least score: the lowest floor's p-value
    // most often leaves the rest above it.
    static constexpr std::size_t kLeast = 4;
    // Sides tried for a p-value of 0 at a time, and the asymptotic tail (its logarithm) below which
    // one likely is 0.
    static constexpr std::size_t kChunk = 32;
    static constexpr double kUnderflow = -760.0;
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    static constexpr double kInfinity = std::numeric_limits<double>::infinity();

    // The first candidate known to score 0 (kNone when none is): one deciding side 0, where both
    // decide the left, or the right when the left is a number (a costly side not yet measured is).
    std::size_t first_zero() const {
        auto zero = [&](std::size_t k) { return known_[k] && value(k) == 0.0; };
        for (std::size_t i = 0; i < candidates_.size(); ++i) {
            const Candidate& c = candidates_[i];
            if (!c.split) continue;
            const std::size_t l = c.side[0], r = c.side[1];
            const bool scores_zero = !c.decides[0]   ? zero(r)
                                     : !c.decides[1] ? zero(l)
                                                     : zero(l) || (zero(r) && !(known_[l] && std::isnan(value(l))));
            if (scores_zero) return i;
        }
        return kNone;
    }

    // m n / (m + n) of the side's sample sizes.
    static double pair_size(const ds::KsSide& side) {
        return static_cast<double>(side.n_x) * static_cast<double>(side.n_y) / static_cast<double>(side.n_x + side.n_y);
    }

    // The logarithm of the asymptotic tail 2 exp(-2 m n / (m + n) d^2) of the side's statistic.
    static double log_tail(const ds::KsSide& side) { return std::log(2.0) - 2.0 * pair_size(side) * side.d * side.d; }

    // A statistic on the side's lattice below its own whose p-value likely lies well below `best`
    // (by the asymptotic tail), or at 0 when `best` is; none when there is no smaller one. Its walk
    // computes each cell of the lattice from cells no smaller, by the same rounded operations, which
    // never decrease: its p-value is no smaller than the side's own, bit for bit.
    static std::optional<ds::KsSide> smaller_statistic(const ds::KsSide& side, double best) {
        const double log_target = best > 0.0 ? std::log(best) - 9.2 : -800.0;
        const double d = std::sqrt((std::log(2.0) - log_target) / (2.0 * pair_size(side)));
        const KsLattice own = ks_lattice(side.n_x, side.n_y, side.d);
        const auto smaller = static_cast<std::int64_t>(std::floor(d * static_cast<double>(own.lcm)));
        if (smaller >= own.h || smaller < 1) return std::nullopt;
        ds::KsSide out = side;
        out.d = static_cast<double>(smaller) / static_cast<double>(own.lcm);
        return out;
    }

    // Scores as the pick compares them: whether `a` is worse than `b`, the better of the two, and the
    // worst score there is.
    bool worse(double a, double b) const { return rule_->maximize ? a < b : a > b; }
    double better(double a, double b) const { return rule_->maximize ? std::max(a, b) : std::min(a, b); }
    double worst() const { return rule_->maximize ? -kInfinity : kInfinity; }

    // A score the pick is sure to reach or pass (`worst()` when none is known): the best over the
    // candidates still in it of their deciding sides measured, or of the values unmeasured ones are
    // sure to reach (`assured_`). Each is the candidate's score or a worse one, save where a left side
    // of NaN, both sides deciding, makes the score NaN (a side whose p-value costs is never NaN).
    double reached() const {
        double best = worst();
        for (const Candidate& c : candidates_) {
            if (!c.split || c.scored->past) continue;
            for (int s : {0, 1}) {
                const std::size_t k = c.side[s];
                if (!c.decides[s]) continue;
                if (s == 0 && c.decides[1] && known_[k] && !settled_[k] && std::isnan(value(k))) break;
                if (measured(k)) best = better(best, value(k));
                else if (!known_[k]) best = better(best, assured_[k]);
            }
        }
        return best;
    }

    // The best score the candidate may reach, from its deciding sides' values and bounds (ceilings
    // where the pick maximizes, floors where it minimizes); the best there is where a value is NaN,
    // or with `numbers`, the best number it may score (over the sides that are not NaN; the worst
    // score there is where there are none).
    double reachable(const Candidate& c, bool numbers = false) const {
        double best = worst();
        for (int s : {0, 1}) {
            if (!c.decides[s]) continue;
            const std::size_t k = c.side[s];
            const double v = known_[k] ? value(k) : bound_[k];
            if (std::isnan(v)) {
                if (numbers) continue;
                return -worst();
            }
            best = better(best, v);
        }
        return best;
    }

    // Whether side s of the candidate cannot be its score: both sides decide, so the better one is
    // the score, and the side's bound is worse than the other side's measured value.
    bool beaten_by_other(const Candidate& c, int s) const {
        const std::size_t other = c.side[1 - s];
        return c.decides[1 - s] && measured(other) && worse(bound_[c.side[s]], value(other));
    }

    // The sides of a round, each in place of the other side of its candidate where that one also
    // decides, is open and costs less: once measured, it may leave the costlier side unneeded.
    std::vector<std::size_t> cheaper_partners(const std::vector<std::size_t>& round) const {
        std::vector<std::size_t> out;
        auto cost = [&](std::size_t k) { return source_.cost({sides_[k]->n_x, sides_[k]->n_y, sides_[k]->d}); };
        for (std::size_t k : round) {
            const std::size_t other = k ^ 1;  // the sides of a candidate sit side by side, left first
            const std::size_t take = decides_[other] && !known_[other] && cost(other) < cost(k) ? other : k;
            if (std::find(out.begin(), out.end(), take) == out.end()) out.push_back(take);
        }
        return out;
    }

    // Where the pick's own score goes unread (PickRule::unread_cost): whether side k, the costly
    // side of the lowest floor left to measure, leaves its candidate the pick whatever its p-value,
    // its close ceiling lying below any number another candidate may score. Its candidate's score
    // is then a number: its other side decides nothing, or is known and not NaN, or costs too (and
    // never is NaN). A candidate whose score is NaN stays so with its sides' bounds: the pick takes
    // it only where it is the first with a score, with the bounds as with the p-values. If so, the
    // side takes that ceiling, every other side left open its floor, and the pick is made.
    bool picked_unmeasured(std::size_t k) {
        const ds::KsSide& side = *sides_[k];
        const KsQuery q{side.n_x, side.n_y, side.d};
        if (!(source_.cost(q) >= rule_->unread_cost)) return false;
        const auto open = [](const Candidate& c) { return c.split && !c.scored->past; };
        const auto own = std::ranges::find_if(candidates_, [&](const Candidate& c) {
            return open(c) && (c.side[0] == k || c.side[1] == k);
        });
        if (own == candidates_.end()) return false;
        const int at = own->side[0] == k ? 0 : 1;
        const std::size_t other = own->side[1 - at];
        if (!own->decides[at] || (own->decides[1 - at] && known_[other] && std::isnan(value(other)))) return false;
        const double ceiling = source_.close_ceiling(q);
        if (!(ceiling < kInfinity)) return false;
        for (auto c = candidates_.begin(); c != candidates_.end(); ++c)
            if (open(*c) && c != own && !worse(reachable(*c, true), ceiling)) return false;
        values_[k]->value = ceiling;
        known_[k] = settled_[k] = 1;
        for (std::size_t s = 0; s < sides_.size(); ++s)
            if (!known_[s]) settle(s);
        return true;
    }

    // A side that takes its bound in place of its value.
    void settle(std::size_t k) {
        values_[k]->value = bound_[k];
        known_[k] = settled_[k] = 1;
    }

    // The first round of either pick: the p-values that cost little. A NaN (a missing value or an
    // empty comparison sample) costs little; where it is the left side and both sides decide, it is
    // the candidate's score, since no value compares better than NaN: the right side then takes its
    // bound unmeasured.
    void measure_cheap() {
        std::vector<std::size_t> round;
        for (std::size_t k = 0; k < sides_.size(); ++k)
            if (cheap(*sides_[k])) round.push_back(k);
        measure_exactly(round);
        for (const Candidate& c : candidates_) {
            const std::size_t left = c.side[0], right = c.side[1];
            if (c.split && c.decides[0] && c.decides[1] && known_[left] && std::isnan(value(left)) && !known_[right]) settle(right);
        }
    }

    bool measured(std::size_t k) const { return known_[k] && !settled_[k] && !std::isnan(value(k)); }

    // The sides' floors (into `bound_`), on the threads. A floor of a sum walks its terms from the
    // greatest until they are negligible, which for the sides of large nodes takes as long as
    // counting tens of thousands of rows or far longer: each such floor is worth a thread.
    void floors_of(const std::vector<std::size_t>& ks, Floor floor) {
        source_.unlocked([&] {
            spread(ks.size(), ks.size() * (floor == Floor::Sum ? 65536 : 200), [&](std::size_t i) {
                const ds::KsSide& side = *sides_[ks[i]];
                bound_[ks[i]] = source_.floor({side.n_x, side.n_y, side.d}, floor);
            });
        });
    }

    std::vector<double> pvalues_of(const std::vector<ds::KsSide>& sides) {
        std::vector<const ds::KsSide*> of;
        for (const ds::KsSide& side : sides) of.push_back(&side);
        return source_.pvalues(of);
    }

    void measure_exactly(const std::vector<std::size_t>& ks) {
        std::vector<const ds::KsSide*> sides;
        for (std::size_t k : ks) sides.push_back(sides_[k]);
        const std::vector<double> p = source_.pvalues(sides);
        for (std::size_t i = 0; i < ks.size(); ++i) {
            values_[ks[i]]->value = p[i], known_[ks[i]] = 1;
            const ds::KsSide& side = *sides[i];
            if (!side.missing && side.n_x > 0 && side.n_y > 0) memo_.emplace(std::tuple{side.n_x, side.n_y, side.d}, p[i]);
        }
    }

    const KsCandidates& ks_;
    std::vector<std::vector<Scored>>& scored_;
    const PickRule* rule_;
    PvalueSource& source_;
    Memo& memo_;  // the p-values measured, kept for the node scores
    std::vector<Candidate> candidates_;
    std::vector<SideValue*> values_;
    std::vector<const ds::KsSide*> sides_;
    std::vector<char> decides_;  // whether each side decides its candidate's score
    std::vector<char> known_;
    std::vector<char> settled_;  // known by a bound in place of the value
    std::vector<double> bound_;
    std::vector<double> assured_;  // where the pick minimizes, ceilings of the sides' p-values
};

}  // namespace

std::vector<std::vector<Scored>> measure(const KsCandidates& ks, const PickRule* rule, PvalueSource& source, Memo& memo) {
    std::vector<std::vector<Scored>> scored(ks.size());
    CandidatePvalues pvalues(ks, scored, rule, source, memo);
    if (!rule) pvalues.measure_every();
    else if (rule->maximize) pvalues.measure_for_greatest();
    else pvalues.measure_for_least();
    return scored;
}

}  // namespace orva::kernels::candidate_pvalues
