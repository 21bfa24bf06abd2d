#include "kernels/drift_split.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <algorithm>
#include <iterator>
#include <random>
#include <vector>

using namespace orva::kernels::drift_split;

namespace {

// One side counted row by row: the rows of the node the rule puts on that side, with the listed
// buckets in order of first appearance (base rows first).
Side plain_side(const Node& node, const Column& column, const Score& score, Rule rule, double c, bool left) {
    Side s;
    s.x.assign(score.buckets, 0);
    s.y.assign(score.buckets, 0);
    std::vector<std::int32_t> seen_x, seen_y;
    auto take = [&](double v) {
        bool on_left = rule == Rule::AtOrBelow ? v <= c : v == c;
        return on_left == left;
    };
    auto count = [&](std::span<const std::int64_t> rows, std::span<const double> values,
                     std::span<const std::int32_t> buckets, std::int64_t& n, std::vector<std::int64_t>& per,
                     std::vector<std::int32_t>& seen) {
        for (std::int64_t p : rows) {
            if (!take(values[p])) continue;
            ++n;
            if (buckets[p] < 0) continue;
            if (per[buckets[p]]++ == 0) seen.push_back(buckets[p]);
        }
    };
    count(node.x_rows, column.x, score.x, s.n_x, s.x, seen_x);
    count(node.y_rows, column.y, score.y, s.n_y, s.y, seen_y);
    if (score.categorical) {
        s.order = seen_x;
        for (auto b : seen_y)
            if (s.x[b] == 0) s.order.push_back(b);
    }
    return s;
}

void expect_same(const Side& a, const Side& b) {
    EXPECT_EQ(a.n_x, b.n_x);
    EXPECT_EQ(a.n_y, b.n_y);
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.y, b.y);
    EXPECT_EQ(a.order, b.order);
}

// The index lists every row with a value once, ascending by value, and numbers the groups of equal
// values by ascending value.
void expect_ordered(const ColumnIndex& index, std::span<const double> x, std::span<const double> y) {
    auto value = [&](std::int64_t e) { return e >= 0 ? x[e] : y[-1 - e]; };
    auto group = [&](std::int64_t e) { return e >= 0 ? index.x_group[e] : index.y_group[-1 - e]; };
    std::size_t present = 0;
    for (auto values : {x, y})
        for (double v : values) present += !std::isnan(v);
    ASSERT_EQ(index.ascending.size(), present);
    ASSERT_EQ(index.group_values.size(), static_cast<std::size_t>(index.groups));
    std::vector<char> seen_x(x.size()), seen_y(y.size());
    for (std::size_t r = 0; r < present; ++r) {
        const std::int64_t e = index.ascending[r];
        char& seen = e >= 0 ? seen_x[e] : seen_y[-1 - e];
        EXPECT_FALSE(seen);
        seen = 1;
        EXPECT_EQ(index.group_values[group(e)], value(e));
        if (r > 0) EXPECT_EQ(group(e), group(index.ascending[r - 1]) + (value(e) != value(index.ascending[r - 1])));
    }
    for (std::int32_t g = 0; g < index.groups; ++g) {
        EXPECT_EQ(index.group_of(index.group_values[g]), g);
        if (index.group_values[g] == 0.0) EXPECT_EQ(index.group_of(-0.0), g);
        // The value just below: this group's (-inf), the group before's, or none.
        const double below = std::nextafter(index.group_values[g], -HUGE_VAL);
        EXPECT_EQ(index.group_of(below), below == index.group_values[g]                ? g
                                         : g > 0 && below == index.group_values[g - 1] ? g - 1
                                                                                         : -1);
    }
    EXPECT_EQ(index.group_of(std::numeric_limits<double>::quiet_NaN()), -1);
}

// The same sizes, missing values and statistic's bits of both sides of every candidate.
void expect_same_statistics(const std::vector<KsSplit>& got, const std::vector<KsSplit>& want, int round) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        for (auto [a, b] : {std::pair{got[i].left, want[i].left}, std::pair{got[i].right, want[i].right}}) {
            EXPECT_EQ(a.n_x, b.n_x) << round << " " << i;
            EXPECT_EQ(a.n_y, b.n_y) << round << " " << i;
            EXPECT_EQ(a.missing, b.missing) << round << " " << i;
            EXPECT_EQ(a.left_out_x, b.left_out_x) << round << " " << i;
            EXPECT_EQ(std::bit_cast<std::uint64_t>(a.d), std::bit_cast<std::uint64_t>(b.d)) << round << " " << i;
        }
    }
}

}  // namespace

TEST(DriftSplit, ColumnIndexOrdersRowsAndGroups) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // Whole numbers narrow enough to count, too wide to, with infinities, and fractions.
    const std::vector<std::pair<std::vector<double>, std::vector<double>>> cases{
        {{3, -0.0, nan, 7, 3, -2}, {0.0, 7, nan, -2, 5}},
        {{1e9, 0, -1e9, 0}, {1e9, 2}},
        {{inf, 1, -inf, 1}, {2, inf}},
        {{0.5, -0.0, 2.25, 0.5}, {0.0, nan, -1.5}},
        {{nan}, {}},
    };
    for (const auto& [x, y] : cases) expect_ordered(column_index(x, y), x, y);
    // Many values of every sign and size, repeated, among them -0.0, 0.0, infinities and subnormals.
    std::mt19937_64 rng(11);
    std::vector<double> pool{-0.0, 0.0, inf, -inf, 5e-324, -5e-324, 1e300, -1e300, 0.1, -0.1};
    for (int k = 0; k < 300; ++k) pool.push_back(std::ldexp(static_cast<double>(rng() % 2001) - 1000.0, static_cast<int>(rng() % 80) - 40));
    std::vector<double> x(3000), y(2000);
    for (auto* v : {&x, &y})
        for (double& d : *v) d = rng() % 20 == 0 ? nan : pool[rng() % pool.size()];
    expect_ordered(column_index(x, y), x, y);
    // Many whole numbers over a range too wide to count, and over one wider than 2**53.
    for (double scale : {1e3, 4e9}) {
        for (auto* v : {&x, &y})
            for (double& d : *v) d = rng() % 20 == 0 ? nan : (static_cast<double>(rng() % 3000000) - 1.5e6) * scale;
        x[7] = -0.0, y[3] = 0.0;
        expect_ordered(column_index(x, y), x, y);
    }
}

TEST(DriftSplit, CountsMatchRowByRowCounting) {
    std::mt19937_64 rng(7);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Split values: few distinct halves or whole numbers (counted per group of equal values; whole
    // numbers indexed by counting), or nearly every value distinct (rows taken in order of value).
    enum Values { Halves, Whole, Distinct };
    // Categories of many buckets, most of them held by a row or two, as well as a few.
    for (auto [categorical, buckets] : {std::pair{false, 5}, std::pair{true, 5}, std::pair{true, 400}}) {
        for (auto [values, rule] : {std::pair{Halves, Rule::AtOrBelow}, std::pair{Halves, Rule::Equal},
                                    std::pair{Whole, Rule::AtOrBelow}, std::pair{Whole, Rule::Equal},
                                    std::pair{Distinct, Rule::AtOrBelow}, std::pair{Distinct, Rule::Equal}}) {
            const std::size_t nx = 300, ny = 200;
            std::vector<double> cx(nx), cy(ny);
            std::vector<std::int32_t> bx(nx), by(ny);
            std::uniform_int_distribution<int> value(0, 6), bucket(categorical ? 0 : -1, buckets - 1), spread(0, 2000);
            for (auto* v : {&cx, &cy})
                for (double& d : *v)
                    d = value(rng) == 6          ? nan
                        : values == Distinct ? spread(rng) * 0.00125
                        : values == Whole    ? value(rng) - 2.0
                                             : value(rng) * 0.5;
            for (auto* v : {&bx, &by})
                for (auto& b : *v) b = bucket(rng);
            cx[2] = -0.0;  // one value with 0.0
            ColumnIndex index = column_index(cx, cy);
            expect_ordered(index, cx, cy);
            Score score{bx, by, buckets, categorical};
            std::vector<double> candidates{2.5, 0.0, nan, 1.0, 9.0, -1.0, 1.5, cx[3], cy[5], cx[8]};
            // Most rows, or a few (far fewer than the index's groups of distinct values).
            for (std::size_t sparse : {0, 1}) {
                std::vector<std::int64_t> xr, yr;
                for (std::size_t i = 0; i < nx; i += sparse ? 37 : 1 + (i % 3 == 0))
                    xr.push_back(static_cast<std::int64_t>(i));
                for (std::size_t i = 0; i < ny; i += sparse ? 41 : 1 + (i % 4 == 0))
                    yr.push_back(static_cast<std::int64_t>(i));
                Node node{xr, yr};
                for (const ColumnIndex* with : std::vector<const ColumnIndex*>{nullptr, &index}) {
                    Column column{cx, cy, with};
                    // The node's rows grouped once (where the column has its index and the score
                    // lists no first appearances), as for pieces of many candidates.
                    const std::optional<GroupedNode> grouped = grouped_node(node, column, score);
                    EXPECT_EQ(grouped.has_value(), with && !categorical);
                    const GroupedNode* none = nullptr;
                    for (const GroupedNode* g : {none, grouped ? &*grouped : nullptr}) {
                        auto splits = count_splits(node, column, score, rule, candidates, g);
                        ASSERT_EQ(splits.size(), candidates.size());
                        for (std::size_t i = 0; i < candidates.size(); ++i) {
                            expect_same(splits[i].left, plain_side(node, column, score, rule, candidates[i], true));
                            expect_same(splits[i].right, plain_side(node, column, score, rule, candidates[i], false));
                        }
                        // The same sides handed out one candidate at a time.
                        std::size_t visited = 0;
                        visit_splits(node, column, score, rule, candidates, g,
                                     [&](std::size_t i, const Side& left, const Side& right) {
                                         EXPECT_EQ(i, visited++);
                                         expect_same(left, splits[i].left);
                                         expect_same(right, splits[i].right);
                                     });
                        EXPECT_EQ(visited, candidates.size());
                    }
                }
            }
        }
    }
}

TEST(DriftSplit, NodeSideCountedInPiecesMatchesRowByRowCounting) {
    // Nodes of more rows than one piece (2**16) are counted in pieces on threads.
    std::mt19937_64 rng(5);
    for (bool categorical : {false, true}) {
        for (std::size_t nx : {std::size_t{10}, std::size_t{300000}}) {
            const std::size_t ny = 140001;
            std::vector<std::int32_t> bx(nx), by(ny);
            // A categorical score: many categories, some met late (their first positions decide the order).
            std::uniform_int_distribution<int> bucket(categorical ? 0 : -1, 40);
            for (auto* v : {&bx, &by})
                for (auto& b : *v) b = rng() % 997 == 0 ? 41 + static_cast<int>(rng() % 3) : bucket(rng);
            std::vector<std::int64_t> xr, yr;
            for (std::size_t i = 0; i < nx; i += 1 + (rng() % 3 == 0)) xr.push_back(static_cast<std::int64_t>(i));
            for (std::size_t i = 0; i < ny; ++i) yr.push_back(static_cast<std::int64_t>(i));
            const std::vector<double> zx(nx, 0.0), zy(ny, 0.0);
            const Node node{xr, yr};
            const Score score{bx, by, 44, categorical};
            expect_same(node_side(node, score), plain_side(node, Column{zx, zy}, score, Rule::AtOrBelow, 1.0, true));
        }
    }
}

TEST(DriftSplit, SharesAndMeasures) {
    Side side{4, 2, {1, 0, 3}, {0, 2, 0}, {2, 1}};
    Score categorical{{}, {}, 3, true}, binned{{}, {}, 3, false};
    EXPECT_EQ(side_shares(side, categorical, true), (std::vector<double>{0.75, 0.0}));
    EXPECT_EQ(side_shares(side, binned, false), (std::vector<double>{0.0, 1.0, 0.0}));
    EXPECT_TRUE(side_shares(Side{0, 1, {0}, {1}, {}}, binned, true).empty());

    std::vector<double> ratios, differences;
    psi_terms(std::vector<double>{0.5, 0.5, 0.0}, std::vector<double>{0.25, 0.75, 0.0}, ratios, differences);
    // A share empty in both samples gives no ratio: its term is 0.
    ASSERT_EQ(ratios.size(), 2u);
    ASSERT_EQ(differences.size(), 3u);
    EXPECT_EQ(differences[2], 0.0);
    std::vector<double> logs;
    for (double r : ratios) logs.push_back(std::log(r));
    EXPECT_NEAR(psi_finish(differences, logs), 0.25 * std::log(2.0) - 0.25 * std::log(2.0 / 3.0), 1e-15);

    EXPECT_EQ(jensen_shannon(std::vector<double>{1.0, 0.0}, std::vector<double>{1.0, 0.0}), 0.0);
    // One distribution rounded two ways: the divergences' sum rounds below zero, the distance is 0.
    EXPECT_EQ(jensen_shannon(std::vector<double>{1.0, 2.0}, std::vector<double>{0.3, 0.6}), 0.0);
    EXPECT_NEAR(jensen_shannon(std::vector<double>{1.0, 0.0}, std::vector<double>{0.0, 1.0}), std::sqrt(std::log(2.0)),
                1e-15);
}

// The statistics of `==` candidates counted into a table of groups by rank are those of the rows
// taken group by group: sizes, missing values and the statistic's bits, on random nodes with
// missing split and scored values, for candidates of every group, of none, NaN and -0.0.
TEST(DriftSplit, KsTableOfGroupsMatchesTheMembers) {
    std::mt19937_64 rng(11);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int round = 0; round < 40; ++round) {
        const std::size_t nx = 200 + rng() % 300, ny = 200 + rng() % 300;
        const int distinct = 1 + static_cast<int>(rng() % 8), rank_count = 1 + static_cast<int>(rng() % 60);
        std::vector<double> cx(nx), cy(ny);
        std::vector<std::int32_t> rx(nx), ry(ny);
        for (auto* v : {&cx, &cy})
            for (double& d : *v) d = rng() % 10 == 0 ? nan : static_cast<double>(rng() % distinct) - 1.0;
        for (auto* v : {&rx, &ry})
            for (auto& r : *v)
                r = rng() % 12 == 0 ? -1 : rng() % 15 == 0 ? kLeftOut : static_cast<std::int32_t>(rng() % rank_count);
        cx[0] = -0.0;
        std::vector<std::int64_t> xr, yr;
        for (std::size_t i = 0; i < nx; ++i)
            if (rng() % 3) xr.push_back(static_cast<std::int64_t>(i));
        for (std::size_t i = 0; i < ny; ++i)
            if (rng() % 3 && round % 7) yr.push_back(static_cast<std::int64_t>(i));  // now and then no comparison rows
        const ColumnIndex index = column_index(cx, cy);
        const Column column{cx, cy, &index};
        const Ranks ranks{rx, ry, rank_count};
        std::vector<double> candidates{nan, 0.0, -0.0, 99.0};
        for (int v = -1; v < distinct; ++v) candidates.push_back(v);
        const Node node{xr, yr};
        const auto table = ks_splits(node, column, ranks, Rule::Equal, candidates, KsCounting::Fastest);
        const auto members = ks_splits(node, column, ranks, Rule::Equal, candidates, KsCounting::Members);
        expect_same_statistics(table, members, round);
    }
}

// The statistics of `<=` candidates counted over the column's index, stretch by stretch on threads,
// are those of the node's rows sorted and walked once: on random nodes large enough for threads,
// with missing, tied, signed-zero and infinite split values, missing scored values, and candidates
// NaN, infinite, repeated, between values and beyond them; one of few candidates, whose long
// stretches are counted in pieces.
TEST(DriftSplit, KsAtOrBelowCountedOverTheIndexMatchesTheSortedWalk) {
    std::mt19937_64 rng(5);
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    for (int round = 0; round < 6; ++round) {
        const std::size_t nx = (round == 5 ? 300000 : 20000) + rng() % 20000, ny = 15000 + rng() % 20000;
        const int distinct = round % 2 ? 40 : 5000, rank_count = 1 + static_cast<int>(rng() % 300);
        std::vector<double> cx(nx), cy(ny);
        std::vector<std::int32_t> rx(nx), ry(ny);
        for (auto* v : {&cx, &cy})
            for (double& d : *v) {
                const auto r = rng() % 50;
                d = r == 0 ? nan : r == 1 ? inf : r == 2 ? -inf : r == 3 ? -0.0 : static_cast<double>(rng() % distinct) / 7.0;
            }
        for (auto* v : {&rx, &ry})
            for (auto& r : *v)
                r = rng() % 20 == 0 ? -1 : rng() % 25 == 0 ? kLeftOut : static_cast<std::int32_t>(rng() % rank_count);
        std::vector<std::int64_t> xr, yr;
        for (std::size_t i = 0; i < nx; ++i)
            if (rng() % 8) xr.push_back(static_cast<std::int64_t>(i));
        for (std::size_t i = 0; i < ny; ++i)
            if (rng() % 8) yr.push_back(static_cast<std::int64_t>(i));
        const ColumnIndex index = column_index(cx, cy);
        const Ranks ranks{rx, ry, rank_count};
        std::vector<double> candidates{nan, 0.0, -inf, inf, 1e9, -1.0};
        for (int k = 0; k < (round == 5 ? 0 : 60); ++k) candidates.push_back(static_cast<double>(rng() % distinct) / 7.0);
        candidates.push_back(candidates.back());
        const Node node{xr, yr};
        const auto indexed = ks_splits(node, Column{cx, cy, &index}, ranks, Rule::AtOrBelow, candidates);
        const auto sorted = ks_splits(node, Column{cx, cy, nullptr}, ranks, Rule::AtOrBelow, candidates);
        expect_same_statistics(indexed, sorted, round);
    }
}

// A row whose scored value is left out (a missing text) is in no sample: every side's samples and
// statistic are those of the node without it, while its base rows are counted among the side's rows;
// on nodes small and large enough to walk the index, `<=` and `==` candidates alike.
TEST(DriftSplit, KsRowsLeftOutAreInNoSample) {
    std::mt19937_64 rng(17);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int round = 0; round < 8; ++round) {
        const std::size_t nx = (round % 2 ? 40000 : 300) + rng() % 300, ny = (round % 2 ? 30000 : 200) + rng() % 300;
        const int distinct = 1 + static_cast<int>(rng() % 30), rank_count = 1 + static_cast<int>(rng() % 40);
        std::vector<double> cx(nx), cy(ny);
        std::vector<std::int32_t> rx(nx), ry(ny);
        for (auto* v : {&cx, &cy})
            for (double& d : *v) d = rng() % 15 == 0 ? nan : static_cast<double>(rng() % distinct);
        for (auto* v : {&rx, &ry})
            for (auto& r : *v) r = rng() % 6 == 0 ? kLeftOut : static_cast<std::int32_t>(rng() % rank_count);
        std::vector<std::int64_t> xr, yr, x_kept, y_kept;
        for (std::size_t i = 0; i < nx; ++i)
            if (rng() % 4) xr.push_back(static_cast<std::int64_t>(i));
        for (std::size_t i = 0; i < ny; ++i)
            if (rng() % 4) yr.push_back(static_cast<std::int64_t>(i));
        std::ranges::copy_if(xr, std::back_inserter(x_kept), [&](std::int64_t p) { return rx[p] != kLeftOut; });
        std::ranges::copy_if(yr, std::back_inserter(y_kept), [&](std::int64_t p) { return ry[p] != kLeftOut; });
        const ColumnIndex index = column_index(cx, cy);
        const Column column{cx, cy, &index};
        const Ranks ranks{rx, ry, rank_count};
        std::vector<double> candidates{nan, -1.0};
        for (int v = 0; v < distinct; ++v) candidates.push_back(v);
        const Node node{xr, yr}, kept{x_kept, y_kept};
        const KsSide whole = ks_node(node, ranks), without = ks_node(kept, ranks);
        EXPECT_EQ(whole.n_x, without.n_x);
        EXPECT_EQ(whole.rows_x(), static_cast<std::int64_t>(xr.size()));
        for (Rule rule : {Rule::AtOrBelow, Rule::Equal}) {
            const auto got = ks_splits(node, column, ranks, rule, candidates);
            const auto want = ks_splits(kept, column, ranks, rule, candidates);
            ASSERT_EQ(got.size(), want.size());
            for (std::size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].left.rows_x() + got[i].right.rows_x(), static_cast<std::int64_t>(xr.size()));
                for (auto [a, b] : {std::pair{got[i].left, want[i].left}, std::pair{got[i].right, want[i].right}}) {
                    EXPECT_EQ(a.n_x, b.n_x) << round << " " << i;
                    EXPECT_EQ(a.n_y, b.n_y) << round << " " << i;
                    EXPECT_EQ(a.missing, b.missing) << round << " " << i;
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.d), std::bit_cast<std::uint64_t>(b.d)) << round << " " << i;
                }
            }
        }
    }
}
