#include "kernels/candidate_pvalues.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

using namespace orva::kernels;
using namespace orva::kernels::candidate_pvalues;

namespace {

// Exact p-values, every other size pair marked costly so that the rounds beyond the cheap one run.
class ExactSource : public PvalueSource {
public:
    std::size_t asked = 0;
    std::vector<double> pvalues(const std::vector<const drift_split::KsSide*>& sides) override {
        std::vector<double> out;
        for (const drift_split::KsSide* s : sides) {
            ++asked;
            if (s->missing || s->n_x == 0 || s->n_y == 0) out.push_back(std::nan(""));
            else out.push_back(ks_exact_pvalue(s->n_x, s->n_y, s->d).p);
        }
        return out;
    }
    double cost(const KsQuery& q) const override { return (q.n1 + q.n2) % 2 ? 1.0e6 : 10.0; }
    double floor(const KsQuery& q, Floor f) const override { return ks_exact_floor(q.n1, q.n2, q.d, f); }
    double ceiling(const KsQuery&) const override { return std::numeric_limits<double>::infinity(); }
};

// The same, with a close ceiling of each p-value.
class CeilingSource : public ExactSource {
public:
    double close_ceiling(const KsQuery& q) const override { return ks_exact_pvalue(q.n1, q.n2, q.d).p * (1 + 1e-9); }
};

drift_split::KsSide side(std::mt19937& rng) {
    drift_split::KsSide s;
    s.n_x = rng() % 40;
    s.n_y = rng() % 15 == 0 ? 0 : 1 + rng() % 40;  // an empty comparison sample: NaN
    s.missing = rng() % 25 == 0;
    if (s.n_x > 0 && s.n_y > 0) {
        const std::int64_t lcm = std::lcm(s.n_x, s.n_y);
        s.d = static_cast<double>(rng() % (lcm + 1)) / static_cast<double>(lcm);
    }
    return s;
}

// The in-order pick over the candidates' scores: the first that scores, then the first strictly
// better; a candidate's score the side that reaches min_samples when only one does, else the better.
std::optional<std::pair<std::size_t, std::size_t>> pick(const std::vector<std::vector<Scored>>& scored,
                                                        const PickRule& rule) {
    std::optional<std::pair<std::size_t, std::size_t>> best;
    double best_score = 0.0;
    auto better = [&](double a, double b) { return rule.maximize ? a > b : a < b; };
    for (std::size_t f = 0; f < scored.size(); ++f)
        for (std::size_t c = 0; c < scored[f].size(); ++c) {
            const Scored& s = scored[f][c];
            if (s.past || s.num_lhs < 2 || s.num_rhs < 2) continue;
            const bool l = static_cast<double>(s.num_lhs) >= rule.min_samples;
            const bool r = static_cast<double>(s.num_rhs) >= rule.min_samples;
            const double score = l != r ? (l ? s.left.value : s.right.value)
                                        : (better(s.right.value, s.left.value) ? s.right.value : s.left.value);
            if (!best || better(score, best_score)) best = {f, c}, best_score = score;
        }
    return best;
}

}  // namespace

TEST(CandidatePvalues, ThePickOverTheNeededPvaluesIsThePickOverAll) {
    std::mt19937 rng(5);
    std::size_t saved = 0, all = 0, unmeasured = 0;
    for (int round = 0; round < 300; ++round) {
        KsCandidates ks(1 + rng() % 3);
        for (auto& feature : ks)
            for (std::size_t c = rng() % 8; c > 0; --c) feature.push_back({side(rng), side(rng)});
        for (bool maximize : {true, false}) {
            const PickRule rule{static_cast<double>(rng() % 12), maximize};
            ExactSource every, needed;
            Memo memo_every, memo_needed;
            const auto full = measure(ks, nullptr, every, memo_every);
            const auto part = measure(ks, &rule, needed, memo_needed);
            ASSERT_EQ(pick(part, rule), pick(full, rule)) << "round " << round << (maximize ? " max" : " min");
            if (const auto at = pick(full, rule)) EXPECT_FALSE(part[at->first][at->second].past);
            saved += needed.asked, all += every.asked;
            // Where the pick's own score goes unread, a costly side that only it needs may hold its
            // close ceiling: the pick stays the same.
            PickRule unread = rule;
            unread.unread_cost = 1.0e6;
            CeilingSource bounded;
            Memo memo_bounded;
            const auto left_out = measure(ks, &unread, bounded, memo_bounded);
            ASSERT_EQ(pick(left_out, rule), pick(full, rule)) << "round " << round << (maximize ? " max" : " min");
            EXPECT_LE(bounded.asked, needed.asked);
            unmeasured += needed.asked - bounded.asked;
        }
    }
    EXPECT_LT(saved, all);  // the pick needs fewer p-values
    EXPECT_GT(unmeasured, 0u);  // and some picks none of their own
}

TEST(CandidatePvalues, EveryPvalueWithoutARuleIsKeptInTheMemo) {
    KsCandidates ks{{{{3, 4, false, 0.5}, {5, 4, false, 0.25}}, {{1, 4, false, 1.0}, {7, 4, true, 0.0}}}};
    ExactSource source;
    Memo memo;
    const auto scored = measure(ks, nullptr, source, memo);
    ASSERT_EQ(scored.size(), 1u);
    ASSERT_EQ(scored[0].size(), 2u);
    EXPECT_TRUE(scored[0][0].left.present && scored[0][0].right.present);
    EXPECT_EQ(scored[0][0].left.value, ks_exact_pvalue(3, 4, 0.5).p);
    EXPECT_FALSE(scored[0][1].left.present);  // a side of one base row: the candidate does not split
    EXPECT_EQ(memo.size(), 2u);
    EXPECT_EQ(memo.at({5, 4, 0.25}), ks_exact_pvalue(5, 4, 0.25).p);
}

// A left side of NaN (an empty comparison sample, or a missing value) is the score of a candidate
// whose sides both decide: its costly right side is never measured, and the first such candidate
// stays the pick either way.
TEST(CandidatePvalues, ARightSideBesideALeftOfNaNIsNotMeasured) {
    struct Case {
        drift_split::KsSide left;
        double min_samples;
        std::size_t asked;  // sides measured: the right one too where only it decides
    };
    const Case cases[] = {
        {{6, 0, false, std::nan("")}, 0.0, 1},
        {{6, 3, true, std::nan("")}, 0.0, 1},
        {{6, 0, false, std::nan("")}, 8.0, 2},  // 6 base rows below 8: only the right side decides
    };
    for (const Case& c : cases) {
        KsCandidates ks{{{c.left, {9, 4, false, 0.5}}, {{5, 4, false, 0.25}, {8, 3, false, 0.5}}}};
        for (bool maximize : {true, false}) {
            const PickRule rule{c.min_samples, maximize};
            ExactSource every, needed;
            Memo memo;
            const auto full = measure(ks, nullptr, every, memo);  // every side measured
            const auto part = measure(ks, &rule, needed, memo);
            EXPECT_EQ(pick(part, rule), pick(full, rule));
            EXPECT_TRUE(std::isnan(part[0][0].left.value));
            ExactSource alone;
            measure({{ks[0][0]}}, &rule, alone, memo);
            EXPECT_EQ(alone.asked, c.asked) << c.min_samples << (maximize ? " max" : " min");
        }
    }
}

// The least p-value's candidate taken by its close ceiling where its p-value alone is left to
// measure, and only there: sides whose floors lie far below their p-values (the lowest floor is
// not the least p-value) and beside each a cheap side of a large one.
TEST(CandidatePvalues, ThePickLeavesItsOwnCostlyPvalueWhereItsCeilingDecides) {
    struct Listed : PvalueSource {
        std::map<std::int64_t, std::pair<double, double>> of;  // by base rows: p-value, floor
        std::size_t costly = 0;
        std::vector<double> pvalues(const std::vector<const drift_split::KsSide*>& sides) override {
            std::vector<double> out;
            for (const auto* s : sides) costly += s->n_x < 100, out.push_back(of.at(s->n_x).first);
            return out;
        }
        double cost(const KsQuery& q) const override { return q.n1 < 100 ? 1.0e7 : 1.0; }
        double floor(const KsQuery& q, Floor) const override { return of.at(q.n1).second; }
        double ceiling(const KsQuery&) const override { return std::numeric_limits<double>::infinity(); }
        double close_ceiling(const KsQuery& q) const override { return of.at(q.n1).first * (1 + 1e-9); }
    };
    auto split = [](std::int64_t costly, std::int64_t cheap) {
        return drift_split::KsSplit{{costly, 20, false, 0.5}, {cheap, 20, false, 0.5}};
    };
    struct Case {
        std::vector<std::pair<double, double>> costly;  // per candidate: p-value, floor
        std::size_t pick, measured;                     // where the pick's score goes unread
    };
    const Case cases[] = {
        {{{2e-6, 1e-9}, {1e-5, 5e-6}}, 0, 0},  // its ceiling below the other's floor: taken unmeasured
        {{{2e-6, 1e-9}, {1e-5, 1e-6}}, 0, 2},  // its ceiling above the other's floor: both measured
        {{{1e-5, 1e-9}, {2e-6, 1e-8}}, 1, 2},  // the lowest floor not the least p-value
        {{{3e-6, 1e-9}, {3e-6, 1e-8}}, 0, 2},  // a tie: the first
        {{{4e-6, 1e-9}, {1e-5, 5e-6}, {2e-5, 8e-6}}, 0, 0},
    };
    for (const Case& c : cases) {
        Listed source;
        KsCandidates ks(1);
        for (std::size_t i = 0; i < c.costly.size(); ++i) {
            source.of[static_cast<std::int64_t>(10 + i)] = c.costly[i];
            source.of[static_cast<std::int64_t>(200 + i)] = {0.9, 0.9};
            ks[0].push_back(split(static_cast<std::int64_t>(10 + i), static_cast<std::int64_t>(200 + i)));
        }
        PickRule rule{0.0, false};
        Memo memo;
        const auto exact = measure(ks, &rule, source, memo);
        const std::size_t all = source.costly;
        rule.unread_cost = 1.0e6;
        source.costly = 0;
        const auto bounded = measure(ks, &rule, source, memo = {});
        EXPECT_EQ(pick(bounded, rule), pick(exact, rule));
        EXPECT_EQ(pick(bounded, rule), (std::pair<std::size_t, std::size_t>{0, c.pick}));
        EXPECT_EQ(source.costly, c.measured);
        EXPECT_GE(all, c.measured);
        const double value = bounded[0][c.pick].left.value;
        EXPECT_GE(value, c.costly[c.pick].first);
        EXPECT_LE(value, c.costly[c.pick].first * (1 + 1e-9));
    }
}
