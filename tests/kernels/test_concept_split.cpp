#include "kernels/concept_split.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace cs = orva::kernels::concept_split;
using State = cs::ColumnDistance::State;

// Two feature classes x two target classes; bucket = feature * 2 + target.
TEST(ConceptSplit, SideTablesListPresentOrAllClasses) {
    const std::vector<std::int32_t> x{0, 1, 1, 4, 5}, y{0, 0, 5};
    const std::vector<std::int64_t> x_rows{0, 1, 2}, y_rows{0, 1};
    cs::Side side = cs::side_of_rows(x, y, x_rows, y_rows, 6);
    // Present: feature class 0 only, both targets.
    auto present = cs::side_tables(side, {3, 2, false});
    ASSERT_TRUE(present);
    EXPECT_EQ(present->features, 1u);
    EXPECT_EQ(present->targets, 2u);
    EXPECT_EQ(present->base, (std::vector<double>{1.0 / 3.0 / 1.0, (2.0 / 3.0) / 1.0}));
    EXPECT_EQ(present->comparison, (std::vector<double>{1.0, 0.0}));
    // Every class: the classes without rows give NaN columns.
    auto all = cs::side_tables(side, {3, 2, true});
    ASSERT_TRUE(all);
    EXPECT_EQ(all->features, 3u);
    EXPECT_TRUE(std::isnan(all->base[1]) && std::isnan(all->comparison[2]));
    auto distances = cs::column_distances(*all, cs::Measure::JensenShannon);
    EXPECT_EQ(distances[0].state, State::Measured);
    EXPECT_EQ(distances[1].state, State::Skipped);
    // A side without comparison rows has nothing to compare.
    EXPECT_FALSE(cs::side_tables(cs::side_of_rows(x, y, x_rows, {}, 6), {3, 2, false}));
}

TEST(ConceptSplit, LargestTakesTheFirstMeasuredThenAnyNotSmaller) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::vector<cs::ColumnDistance> distances;
        bool measured;
        double value;
    };
    const std::vector<Case> cases = {
        {{}, false, 0.0},
        {{{State::Skipped, 0.0}, {State::Measured, 0.25}}, true, 0.25},
        {{{State::Measured, -1e-17}}, true, -1e-17},                          // the first as it is
        {{{State::Skipped, 0.0}, {State::Measured, -1e-17}}, false, 0.0},     // a later one against 0.0
        {{{State::Measured, 0.5}, {State::Measured, inf}, {State::Measured, 0.1}}, true, inf},
        {{{State::Measured, std::nan("")}, {State::Unanswered, 0.9}}, false, 0.0},
    };
    for (const Case& c : cases) {
        cs::Largest got = cs::largest(c.distances);
        EXPECT_EQ(got.measured, c.measured);
        EXPECT_EQ(got.value, c.value);
    }
}
