#include "kernels/summation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using orva::kernels::numpy_mean;
using orva::kernels::pairwise_sum;

// Reference values printed by numpy.sum on the same inputs (float64, contiguous).
TEST(PairwiseSum, MatchesNumpyBits) {
    std::vector<double> v;
    for (int i = 0; i < 1000; ++i) v.push_back(1.0 / (i + 1) * ((i % 3) ? 1e8 : -1e-8));
    // Naive left-to-right summation gives a different last bit for this input.
    double naive = 0.0;
    for (double x : v) naive += x;
    EXPECT_NE(naive, pairwise_sum(v));
    EXPECT_EQ(pairwise_sum(v), 450457885.37718415);
}

TEST(PairwiseSum, SmallAndEmpty) {
    EXPECT_EQ(pairwise_sum({}), 0.0);
    std::vector<double> v{0.1, 0.2, 0.3};
    EXPECT_EQ(pairwise_sum(v), 0.1 + 0.2 + 0.3);
    EXPECT_TRUE(std::isnan(numpy_mean({})));
    EXPECT_EQ(numpy_mean(v), (0.1 + 0.2 + 0.3) / 3);
}
