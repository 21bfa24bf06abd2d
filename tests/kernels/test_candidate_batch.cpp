/*
 * Checks first_best when the candidates come as a CandidateBatch object and the search may start
 * from a floor. TableBatch serves bounds and scores from vectors and counts the calls to exact.
 * Each pick is compared with a plain search over all scores, and the counts show that settled
 * candidates are not scored and that no candidate is scored twice.
 */
#include "kernels/candidate_batch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <vector>

using namespace orva::kernels::best_pick;

namespace {

// Candidates held as a table: their bounds, their scores and how often each score was asked for.
class TableBatch final : public CandidateBatch {
public:
    // Members are set up in the order of their declaration, so asked must stay declared after
    // scores_: its size is read from scores_ once that holds the moved vector.
    TableBatch(std::vector<Bounds> bounds, std::vector<double> scores)
        : bounds_(std::move(bounds)), scores_(std::move(scores)), asked(scores_.size(), 0) {}
    std::size_t size() const override { return scores_.size(); }
    Bounds bounds(std::size_t i) const override { return bounds_[i]; }
    double exact(std::size_t i) override {
        ++asked[i];
        return scores_[i];
    }
    // Three candidates to a row, so index 4 becomes {1, 1}.
    Candidate candidate(std::size_t i) const override { return {i / 3, i % 3}; }

private:
    std::vector<Bounds> bounds_;
    std::vector<double> scores_;

public:
    std::vector<int> asked;
};

// The in-order search: every score made, the first strictly better than the best so far kept,
// starting from `floor` when given.
std::size_t in_order(const std::vector<double>& scores, Goal goal, std::optional<double> floor) {
    std::size_t best = kNone;
    // The 0.0 decides nothing: without a floor the first candidate is taken whatever its score,
    // and best_value is then overwritten.
    double best_value = floor.value_or(0.0);
    for (std::size_t i = 0; i < scores.size(); ++i) {
        const bool better = goal == Goal::Greatest ? scores[i] > best_value : scores[i] < best_value;
        // With a floor even the first candidate must be strictly better, so a NaN, or a -inf
        // against a floor of -inf, is not picked. Without one, a NaN in first place stays.
        if ((best == kNone && !floor) || better) best = i, best_value = scores[i];
    }
    return best;
}

}  // namespace

TEST(CandidateBatch, PicksWhatTheInOrderSearchPicksWithOrWithoutAFloor) {
    const double inf = std::numeric_limits<double>::infinity();
    std::mt19937 rng(5);
    for (int round = 0; round < 3000; ++round) {
        const std::size_t n = rng() % 10;
        std::vector<double> scores(n);
        std::vector<Bounds> bounds(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Scores from -2 to 3 lie on both sides of the 0.0 floor tried below, and some equal
            // it.
            scores[i] = static_cast<double>(rng() % 6) - 2.0;
            if (rng() % 9 == 0) scores[i] = rng() % 2 ? std::nan("") : -inf;
            const unsigned kind = std::isnan(scores[i]) || std::isinf(scores[i]) ? 0 : rng() % 3;
            if (kind == 0) bounds[i] = Bounds::exactly(scores[i]);
            else if (kind == 1) bounds[i] = Bounds{scores[i] - rng() % 3, scores[i] + rng() % 3, false};
            else bounds[i] = Bounds{0.0, 0.0, true};
        }
        for (std::optional<double> floor : {std::optional<double>(), std::optional<double>(-inf),
                                            std::optional<double>(0.0)}) {
            for (Goal goal : {Goal::Greatest, Goal::Least}) {
                if (floor && goal == Goal::Least) continue;  // the searches with a floor maximize
                // A new batch for each search, so that the counts in asked start from zero.
                TableBatch batch(bounds, scores);
                ASSERT_EQ(first_best(batch, goal, floor), in_order(scores, goal, floor)) << "round " << round;
                for (std::size_t i = 0; i < n; ++i) {
                    ASSERT_LE(batch.asked[i], 1);
                    if (bounds[i].settled()) ASSERT_EQ(batch.asked[i], 0);
                }
            }
        }
    }
}

TEST(CandidateBatch, AFloorKeepsWhatDoesNotBeatIt) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::vector<double> scores;
        std::size_t expected;
    };
    for (const Case& c : std::vector<Case>{
             {{}, kNone},
             {{-inf, -inf}, kNone},
             {{std::nan(""), 1.0}, 1},  // a NaN first is never picked
             {{std::nan("")}, kNone},
             {{2.0, 3.0, 3.0}, 1},  // ties go to the first
         }) {
        std::vector<Bounds> bounds;
        for (double s : c.scores) bounds.push_back(Bounds::exactly(s));
        TableBatch batch(bounds, c.scores);
        EXPECT_EQ(first_best(batch, Goal::Greatest, -inf), c.expected);
    }
    // The first is settled at 1.0 and needs no call. The second may reach 4.0, so it is scored,
    // and its 2.0 wins.
    TableBatch batch({Bounds::exactly(1.0), Bounds{0.0, 4.0, false}, Bounds{0.0, 0.5, false}}, {1.0, 2.0, 0.25});
    EXPECT_EQ(first_best(batch, Goal::Greatest), 1u);
    EXPECT_EQ(batch.asked, (std::vector<int>{0, 1, 0}));  // the last cannot reach the first's score
    EXPECT_EQ(batch.candidate(4), (Candidate{1, 1}));
}
