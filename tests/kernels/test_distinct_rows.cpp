#include "kernels/distinct_rows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

using orva::kernels::distinct_rows;

namespace {

bool same_bits(const double* a, const double* b, std::size_t cols) {
    return std::memcmp(a, b, cols * sizeof(double)) == 0;
}

}  // namespace

// Groups hold exactly the rows with the same bits, numbered in order of their first row.
TEST(DistinctRows, GroupsByBits) {
    const double nan = std::nan(""), other_nan = std::nan("7");
    std::vector<double> values{1.0, 2.0,   // 0
                               1.0, 2.0,   // 1: as 0
                               0.0, 2.0,   // 2
                               -0.0, 2.0,  // 3: apart from 2
                               nan, 1.0,   // 4
                               nan, 1.0,   // 5: as 4
                               other_nan, 1.0,  // 6: another payload
                               0.0, 2.0};  // 7: as 2
    auto d = distinct_rows(values, 8, 2);
    EXPECT_EQ(d.first, (std::vector<std::int64_t>{0, 2, 3, 4, 6}));
    EXPECT_EQ(d.group, (std::vector<std::int64_t>{0, 0, 1, 2, 3, 3, 4, 1}));
    EXPECT_TRUE(distinct_rows({}, 0, 3).first.empty());
}

// On random tables with many repeats, every row is grouped with exactly the rows of the same bits.
TEST(DistinctRows, RandomRepeats) {
    std::mt19937_64 gen(11);
    for (std::size_t cols : {1u, 3u, 8u}) {
        const std::size_t rows = 3000;
        std::vector<double> values(rows * cols);
        for (auto& v : values) v = static_cast<double>(gen() % 3);
        auto d = distinct_rows(values, rows, cols);
        ASSERT_EQ(d.group.size(), rows);
        for (std::size_t g = 1; g < d.first.size(); ++g) ASSERT_LT(d.first[g - 1], d.first[g]);
        for (std::size_t r = 0; r < rows; ++r) {
            const auto g = static_cast<std::size_t>(d.group[r]);
            ASSERT_LE(d.first[g], static_cast<std::int64_t>(r));
            ASSERT_TRUE(same_bits(&values[r * cols], &values[static_cast<std::size_t>(d.first[g]) * cols], cols));
            for (std::size_t h = 0; h < d.first.size(); ++h)
                if (h != g)
                    ASSERT_FALSE(same_bits(&values[r * cols], &values[static_cast<std::size_t>(d.first[h]) * cols], cols));
        }
    }
}
