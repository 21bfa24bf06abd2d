#include "kernels/consistency_split.hpp"

#include "kernels/confusion.hpp"
#include "kernels/summation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <tuple>

namespace orva::kernels::consistency_split {
namespace {

constexpr std::int64_t kMinRows = 10;

GroupValue value_of(std::span<const double> terms) {
    GroupValue out;
    out.rows = static_cast<std::int64_t>(terms.size());
    out.value = out.rows < kMinRows ? std::numeric_limits<double>::quiet_NaN()
                                    : round_like_numpy(1.0 - numpy_mean(terms), 2);
    return out;
}

}  // namespace

Side whole(std::span<const std::int64_t> node_rows, std::span<const Group> groups) {
    Side out;
    out.rows = static_cast<std::int64_t>(node_rows.size());
    std::vector<double> gathered;
    for (const Group& g : groups) {
        if (g.terms.empty()) {
            out.groups.push_back({0, std::numeric_limits<double>::quiet_NaN()});
            continue;
        }
        gathered.clear();
        for (std::int64_t r : node_rows)
            if (g.member.empty() || g.member[r]) gathered.push_back(g.terms[r]);
        out.groups.push_back(value_of(gathered));
    }
    return out;
}

namespace {

// The value of a side whose terms, none of them negative, add up to `sum` give or take `margin`
// (long double sums of the terms in any order), when every pairwise sum within that reach gives
// the same value: the steps from the sum to the value (the division by the rows, the subtraction
// from 1, the scaling by 100 and the rounding) never turn a larger sum into a larger value, so the
// two ends settle every sum between them. None when they differ.
std::optional<double> settled_value(long double sum, long double margin, std::int64_t rows) {
    // NumPy's pairwise summation rounds each term at most 16 times within a block of 128, 3 times
    // where the block's eight sums meet, 7 times for the block's last terms and once per halving:
    // fewer than 128 times in all, each rounding off at most half an ulp of a sum not above the total.
    const double unit = std::numeric_limits<double>::epsilon() / 2;
    margin += 2 * 128 * unit * (sum + margin);
    const double inf = std::numeric_limits<double>::infinity();
    const double low = std::nextafter(static_cast<double>(sum - margin), -inf);
    const double high = std::nextafter(static_cast<double>(sum + margin), inf);
    const auto n = static_cast<double>(rows);
    const double a = std::nearbyint((1.0 - low / n) * 100.0), b = std::nearbyint((1.0 - high / n) * 100.0);
    if (a != b || std::signbit(a) != std::signbit(b)) return std::nullopt;
    return a / 100.0;
}

}  // namespace

std::vector<Split> splits(std::span<const std::int64_t> node_rows, std::span<const double> column, Rule rule,
                          std::span<const double> candidates, std::span<const Group> groups) {
    const std::size_t n = node_rows.size(), g_count = groups.size();
    // The node's values, and by group its rows' terms and membership, read once in the node's order.
    std::vector<double> values(n);
    std::vector<std::vector<double>> terms(g_count, std::vector<double>(n));
    std::vector<std::vector<std::uint8_t>> member(g_count, std::vector<std::uint8_t>(n, 1));
    // A group whose terms in the node are all finite and not negative has its sides' values settled
    // from sums of its terms by candidate (see settled_value); the others, and the sides the sums
    // leave unsettled, gather their terms in row order and add them as NumPy does.
    std::vector<std::uint8_t> summed(g_count, 1);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t r = node_rows[i];
        values[i] = column[r];
        for (std::size_t g = 0; g < g_count; ++g) {
            if (!groups[g].terms.empty()) terms[g][i] = groups[g].terms[r];
            if (!groups[g].member.empty()) member[g][i] = groups[g].member[r];
            const double t = terms[g][i];
            if (member[g][i] && !(t >= 0.0 && t <= std::numeric_limits<double>::max())) summed[g] = 0;
        }
    }
    // The distinct candidates in ascending order, and for each of them, by group, the count and sum
    // of the terms of the rows it takes on the left and no earlier one does (`count[g][b]`,
    // `sum[g][b]`; b = the candidates' number: the rows none takes), with the group's totals over
    // every row of the node; the rows of every group by candidate likewise.
    std::vector<double> ascending;
    for (double v : candidates)
        if (!std::isnan(v)) ascending.push_back(v);
    std::sort(ascending.begin(), ascending.end());
    ascending.erase(std::unique(ascending.begin(), ascending.end()), ascending.end());
    const std::size_t bins = ascending.size();
    std::vector<std::int64_t> bin_rows(bins + 1, 0);
    std::vector<std::uint32_t> bin_of(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t b = bins;
        if (!std::isnan(values[i])) {
            b = static_cast<std::size_t>(std::lower_bound(ascending.begin(), ascending.end(), values[i]) -
                                         ascending.begin());
            if (rule == Rule::Equal && b < bins && ascending[b] != values[i]) b = bins;
        }
        bin_of[i] = static_cast<std::uint32_t>(b);
        ++bin_rows[b];
    }
    std::vector<std::vector<std::int64_t>> count(g_count);
    std::vector<std::vector<long double>> sum(g_count);
    std::vector<std::int64_t> total_rows(g_count, 0);
    std::vector<long double> total(g_count, 0.0L);
    for (std::size_t g = 0; g < g_count; ++g) {
        if (!summed[g] || groups[g].terms.empty()) continue;
        count[g].assign(bins + 1, 0);
        sum[g].assign(bins + 1, 0.0L);
        for (std::size_t i = 0; i < n; ++i) {
            if (!member[g][i]) continue;
            ++count[g][bin_of[i]];
            sum[g][bin_of[i]] += terms[g][i];
            ++total_rows[g];
            total[g] += terms[g][i];
        }
    }
    // What the sums may be off by: long double roundings (each term once into its bin and once into
    // the total, each bin once into a side) of sums not above the total.
    const long double ld_unit = std::numeric_limits<long double>::epsilon() / 2;

    std::vector<Split> out(candidates.size());
    std::vector<std::uint8_t> left(n);
    // Each side's terms gathered in row order: every term is written to both sides' next place and
    // kept on the side it belongs to.
    std::vector<double> on_left(n + 1), on_right(n + 1);
    for (std::size_t c = 0; c < candidates.size(); ++c) {
        const double v = candidates[c];
        // The candidate's left rows: those of its bin, and for `<=` those of every earlier bin.
        std::size_t from = 0, to = 0;
        if (!std::isnan(v)) {
            to = static_cast<std::size_t>(std::lower_bound(ascending.begin(), ascending.end(), v) - ascending.begin());
            from = rule == Rule::Equal ? to : 0;
            ++to;
        }
        auto add = [from, to](const auto& by_bin) {
            typename std::decay_t<decltype(by_bin)>::value_type out = 0;
            for (std::size_t b = from; b < to; ++b) out += by_bin[b];
            return out;
        };
        bool marked = false;  // `left` holds the candidate's sides
        auto mark = [&] {
            if (marked) return;
            marked = true;
            if (rule == Rule::AtOrBelow)
                for (std::size_t i = 0; i < n; ++i) left[i] = values[i] <= v;
            else
                for (std::size_t i = 0; i < n; ++i) left[i] = values[i] == v;
        };
        Split& s = out[c];
        s.left.rows = add(bin_rows);
        s.right.rows = static_cast<std::int64_t>(n) - s.left.rows;
        for (std::size_t g = 0; g < g_count; ++g) {
            if (groups[g].terms.empty()) {
                s.left.groups.push_back({0, std::numeric_limits<double>::quiet_NaN()});
                s.right.groups.push_back({0, std::numeric_limits<double>::quiet_NaN()});
                continue;
            }
            std::optional<GroupValue> settled[2];
            if (summed[g]) {
                const std::int64_t nl = add(count[g]), nr = total_rows[g] - nl;
                const long double sl = add(sum[g]), sr = total[g] - sl;
                const long double margin = 4 * static_cast<long double>(2 * n + bins + 2) * ld_unit * total[g];
                for (const auto& [side, rows, side_sum] : {std::tuple{0, nl, sl}, std::tuple{1, nr, sr}}) {
                    if (rows < kMinRows) {
                        settled[side] = GroupValue{rows, std::numeric_limits<double>::quiet_NaN()};
                    } else if (auto value = settled_value(side_sum, margin, rows)) {
                        settled[side] = GroupValue{rows, *value};
                    }
                }
            }
            if (!settled[0] || !settled[1]) {
                mark();
                const double* t = terms[g].data();
                const std::uint8_t* m = member[g].data();
                std::size_t nl = 0, nr = 0;
                for (std::size_t i = 0; i < n; ++i) {
                    on_left[nl] = t[i];
                    on_right[nr] = t[i];
                    nl += m[i] & left[i];
                    nr += m[i] & (left[i] ^ 1);
                }
                if (!settled[0]) settled[0] = value_of({on_left.data(), nl});
                if (!settled[1]) settled[1] = value_of({on_right.data(), nr});
            }
            s.left.groups.push_back(*settled[0]);
            s.right.groups.push_back(*settled[1]);
        }
    }
    return out;
}

}  // namespace orva::kernels::consistency_split
