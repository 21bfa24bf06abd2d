/*
 * Checks distances between two lists of shares against SciPy's results, bit for bit where the
 * reference is a hexadecimal float. The tests go from the single relative entropy term to the
 * Kullback-Leibler divergence and the Jensen-Shannon distance, then to the earth mover's distance
 * and the factors it is summed from. Input that has no distance is expected to give a result
 * without a value, which is kept apart from 0.0 and from infinity.
 */
#include "kernels/concept_distance.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace cd = orva::kernels::concept_distance;

// Reference bits printed by scipy.special.rel_entr, scipy.stats.entropy and
// scipy.spatial.distance.jensenshannon on the same inputs.
TEST(ConceptDistance, RelativeEntropyTermMatchesScipy) {
    EXPECT_EQ(cd::rel_entr(0.3, 0.31), -0x1.42564a7ffd2f6p-7);  // close shares
    EXPECT_EQ(cd::rel_entr(0.9, 0.1), 0x1.fa3d943376be1p+0);
    EXPECT_EQ(cd::rel_entr(1e-300, 1e10), -0x1.de071765d767ap-988);  // the ratio underflows
    EXPECT_EQ(cd::rel_entr(0.0, 0.0), 0.0);
    EXPECT_EQ(cd::rel_entr(0.5, 0.0), std::numeric_limits<double>::infinity());
    EXPECT_EQ(cd::rel_entr(-1.0, 1.0), std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(cd::rel_entr(std::nan(""), 1.0)));
}

TEST(ConceptDistance, DivergencesMatchScipy) {
    struct Case {
        std::vector<double> p, q;
        double kl, js;
    };
    // Shares are normalised before they are compared: ten of 0.1 and ten of 0.05 both become 0.1
    // each, hence 0.0 in the last case. In the second case the shares differ by 1e-10, the
    // first-order terms cancel and only about 4e-20 is left.
    const std::vector<Case> cases = {
        {{0.3, 0.7}, {0.5, 0.5}, 0x1.5107da0332f2ep-4, 0x1.28d344984d097p-3},
        {{0.25, 0.25, 0.5}, {0.2500000001, 0.2499999999, 0.5}, 0x1.79ca200000000p-65, 0x1.b7cdfd28677dcp-34},
        {{0.0, 0.4, 0.6}, {0.1, 0.3, 0.6}, 0x1.d7569b5215f54p-4, 0x1.907e2be0049c4p-3},
        {{1e-300, 1.0}, {1.0, 1e-10}, 0x1.7069e2aa3184ep+4, 0x1.aa44990fea586p-1},
        {std::vector<double>(10, 0.1), std::vector<double>(10, 0.05), 0.0, 0.0},  // unnormalised shares
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cd::kl_divergence(c.p, c.q), c.kl);
        EXPECT_EQ(cd::jensen_shannon(c.p, c.q), c.js);
    }
}

TEST(ConceptDistance, SpecialCasesAreLeftToTheCaller) {
    const std::vector<double> zeros{0.0, 0.0}, half{0.5, 0.5}, one{1.0, 0.0}, other{0.0, 1.0}, single{1.0};
    const std::vector<double> negative{0.5, -0.5}, infinite{0.5, std::numeric_limits<double>::infinity()}, none;
    EXPECT_FALSE(cd::kl_divergence(zeros, half));           // a sum of zero
    // The first term is 1 * log(1 / 0), an infinite value rather than a missing one.
    EXPECT_EQ(cd::kl_divergence(one, other), std::numeric_limits<double>::infinity());  // as SciPy, silently
    EXPECT_FALSE(cd::kl_divergence(half, negative)); // a negative share
    EXPECT_FALSE(cd::jensen_shannon(half, infinite));
    EXPECT_FALSE(cd::jensen_shannon(none, none));
    EXPECT_FALSE(cd::jensen_shannon(half, single)); // lengths differ
    // Distributions without a common class lie at the largest distance, sqrt(ln 2), about 0.83.
    EXPECT_EQ(cd::jensen_shannon(one, other), std::sqrt(std::log(2.0)));
}

TEST(ConceptDistance, JensenShannonOfOneDistributionRoundedTwoWaysIsZero) {
    // SciPy's sum of the divergences rounds below zero here (its square root gives NaN): the distance is 0.
    EXPECT_EQ(cd::jensen_shannon(std::vector<double>{1.0, 2.0}, std::vector<double>{0.3, 0.6}), 0.0);
    // Both lists stand in the ratio 7 to 1, the second being six times the first.
    EXPECT_EQ(cd::jensen_shannon(std::vector<double>{7.0, 1.0}, std::vector<double>{42.0000000000042, 6.0000000000006}), 0.0);
    // A NaN share must not end up as the distance 0 that the rounding cases give.
    EXPECT_FALSE(cd::jensen_shannon(std::vector<double>{1.0, std::nan("")}, std::vector<double>{0.5, 0.5}));
}

TEST(ConceptDistance, EarthMoverMatchesScipy) {
    struct Case {
        std::vector<double> u, v;
        double expected;  // scipy.stats.wasserstein_distance(u, v)
    };
    // The numbers are samples on a line here, so their order does not matter (fourth case) and the
    // lengths may differ: 1.0 against {0.0, 0.5} is (1.0 + 0.5) / 2 = 0.75.
    const std::vector<Case> cases = {
        {{0.3, 0.7}, {0.5, 0.5}, 0x1.9999999999999p-3},
        {{0.1, 0.2, 0.7}, {0.25, 0.25, 0.5}, 0x1.1111111111110p-3},
        {{1.0}, {0.0, 0.5}, 0x1.8p-1},  // samples of other sizes
        {{0.2, 0.2, 0.6}, {0.6, 0.2, 0.2}, 0.0},
        {std::vector<double>(10, 0.1), std::vector<double>(10, 0.05), 0x1.999999999999ap-5},
    };
    for (const Case& c : cases) EXPECT_EQ(cd::earth_mover(c.u, c.v), c.expected);
    const std::vector<double> none, half{0.5, 0.5}, nan{0.5, std::nan("")};
    EXPECT_FALSE(cd::earth_mover(none, half));
    EXPECT_FALSE(cd::earth_mover(half, nan));
}

TEST(ConceptDistance, EarthMoverFactorsAreSciPysTerms) {
    // The distances between the distribution functions and the widths of the steps, one per step
    // between successive values of both samples: {0.1, 0.2, 0.25, 0.25, 0.5, 0.7}.
    const std::vector<double> u{0.1, 0.2, 0.7}, v{0.25, 0.25, 0.5};
    const auto f = cd::earth_mover_factors(u, v);
    ASSERT_TRUE(f);
    // Between 0.1 and 0.2 one of three values of u and none of v has been passed: distance 1/3,
    // width 0.1. The products add up to 2/15, the earth mover's distance of these samples.
    const std::vector<double> distances{1.0 / 3, 2.0 / 3, 0.0, 0.0, 1.0 / 3}, widths{0.1, 0.05, 0.0, 0.25, 0.2};
    ASSERT_EQ(f->distances.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_NEAR(f->distances[i], distances[i], 1e-15);
        EXPECT_NEAR(f->widths[i], widths[i], 1e-15);
    }
    EXPECT_FALSE(cd::earth_mover_factors(std::vector<double>{}, u));
    EXPECT_FALSE(cd::earth_mover_factors(u, std::vector<double>{0.5, std::nan("")}));
}
