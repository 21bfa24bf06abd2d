/*
 * Checks that first_best, given bounds on each candidate's score, returns the index a plain search
 * over all scores returns. The bounds are passed in with a callback that makes one exact score,
 * and the callback counts its calls. That shows both that the pick is right and that needless
 * scores are not made.
 */
#include "kernels/best_pick.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using namespace orva::kernels::best_pick;

namespace {

// The in-order search the pick stands in for: every score made, the first strictly better kept.
std::size_t in_order(const std::vector<double>& scores, Goal goal) {
    std::size_t best = kNone;
    // The first score is taken whatever it is. Comparisons with NaN are false, so a NaN in first
    // place is never replaced and a later one is never picked.
    for (std::size_t i = 0; i < scores.size(); ++i)
        if (best == kNone || (goal == Goal::Greatest ? scores[i] > scores[best] : scores[i] < scores[best])) best = i;
    return best;
}

}  // namespace

TEST(BestPick, PicksWhatTheInOrderSearchPicksAndAsksOnlyOpenCandidates) {
    std::mt19937 rng(11);
    for (int round = 0; round < 4000; ++round) {
        const std::size_t n = rng() % 12;
        const bool with_nan = rng() % 5 == 0;
        std::vector<double> scores(n);
        std::vector<Bounds> bounds(n);
        for (std::size_t i = 0; i < n; ++i) {
            scores[i] = static_cast<double>(rng() % 7);  // ties are frequent
            if (with_nan && rng() % 4 == 0) scores[i] = std::nan("");
            // A NaN score comes as it is (exactly): bounds hold numbers.
            const unsigned kind = std::isnan(scores[i]) ? 0 : rng() % 3;
            if (kind == 0) bounds[i] = Bounds::exactly(scores[i]);
            else if (kind == 1) bounds[i] = Bounds{scores[i] - rng() % 3, scores[i] + rng() % 3, false};
            else bounds[i] = Bounds{0.0, 0.0, true};
        }
        for (Goal goal : {Goal::Greatest, Goal::Least}) {
            std::vector<int> asked(n, 0);
            const std::size_t got = first_best(bounds, goal, [&](std::size_t i) {
                ++asked[i];
                return scores[i];
            });
            ASSERT_EQ(got, in_order(scores, goal)) << "round " << round;
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_LE(asked[i], 1);
                if (bounds[i].settled()) ASSERT_EQ(asked[i], 0);
            }
        }
    }
}

TEST(BestPick, PassesOverCandidatesThatCannotReachTheBest) {
    // The second candidate's score is surely at least 5: the first cannot be picked and is never made.
    std::vector<Bounds> bounds{{1.0, 4.0, false}, {5.0, 6.0, false}, {2.0, 7.0, false}};
    std::vector<double> scores{3.0, 5.5, 5.5};
    std::vector<int> asked(3, 0);
    const std::size_t got = first_best(bounds, Goal::Greatest, [&](std::size_t i) {
        ++asked[i];
        return scores[i];
    });
    EXPECT_EQ(got, 1u);  // the tie goes to the first
    EXPECT_EQ(asked, (std::vector<int>{0, 1, 1}));
    EXPECT_EQ(first_best({}, Goal::Least, [](std::size_t) { return 0.0; }), kNone);
}

TEST(BestPick, ANaNPickedFirstStaysPicked) {
    const std::vector<double> scores{1.0, std::nan(""), 2.0};
    std::vector<Bounds> bounds;
    for (double s : scores) bounds.push_back(Bounds::exactly(s));
    // The NaN in the middle does not beat 1.0 and is passed over, so 2.0 wins at index 2.
    EXPECT_EQ(first_best(bounds, Goal::Greatest, [&](std::size_t i) { return scores[i]; }), 2u);
    bounds.erase(bounds.begin());
    // With the first candidate erased, index i stands for scores[i + 1], and the NaN now comes
    // first and stays.
    EXPECT_EQ(first_best(bounds, Goal::Greatest, [&](std::size_t i) { return scores[i + 1]; }), 0u);
}
