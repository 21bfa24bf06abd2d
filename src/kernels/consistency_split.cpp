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

NodeTerms node_terms(std::span<const std::int64_t> node_rows, std::span<const Group> groups) {
    const std::size_t n = node_rows.size(), g_count = groups.size();
    NodeTerms out;
    out.rows = node_rows;
    out.terms.assign(g_count, std::vector<double>(n, 0.0));
    out.member.assign(g_count, std::vector<std::uint8_t>(n, 1));
    out.summed.assign(g_count, 1);
    out.has_terms.assign(g_count, 0);
    out.members.assign(g_count, {});
    out.total.assign(g_count, 0.0L);
    for (std::size_t g = 0; g < g_count; ++g) {
        const Group& group = groups[g];
        out.has_terms[g] = !group.terms.empty();
        double* terms = out.terms[g].data();
        std::uint8_t* member = out.member[g].data();
        if (out.has_terms[g])
            for (std::size_t i = 0; i < n; ++i) terms[i] = group.terms[node_rows[i]];
        if (!group.member.empty())
            for (std::size_t i = 0; i < n; ++i) member[i] = group.member[node_rows[i]];
        for (std::size_t i = 0; i < n; ++i)
            if (member[i] && !(terms[i] >= 0.0 && terms[i] <= std::numeric_limits<double>::max())) {
                out.summed[g] = 0;
                break;
            }
        if (!out.summed[g] || !out.has_terms[g]) continue;
        for (std::size_t i = 0; i < n; ++i)
            if (member[i]) {
                out.members[g].push_back(static_cast<std::uint32_t>(i));
                out.total[g] += terms[i];
            }
    }
    return out;
}

std::vector<Split> splits(std::span<const std::int64_t> node_rows, std::span<const double> column, Rule rule,
                          std::span<const double> candidates, std::span<const Group> groups) {
    return splits(node_terms(node_rows, groups), column, nullptr, rule, candidates);
}

std::vector<Split> splits(const NodeTerms& node, std::span<const double> column,
                          const drift_split::ColumnIndex* index, Rule rule, std::span<const double> candidates) {
    const std::span<const std::int64_t> node_rows = node.rows;
    const std::size_t n = node_rows.size(), g_count = node.terms.size();
    // A group whose terms in the node are all finite and not negative has its sides' values settled
    // from sums of its terms by candidate (see settled_value); the others, and the sides the sums
    // leave unsettled, gather their terms in row order and add them as NumPy does.
    const std::vector<std::uint8_t>& summed = node.summed;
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
    // The candidate a value falls to: the first not below it (`<=`) or the one equal to it (`==`),
    // `bins` for none and for NaN.
    auto bin_of_value = [&](double v) {
        if (std::isnan(v)) return bins;
        auto b = static_cast<std::size_t>(std::lower_bound(ascending.begin(), ascending.end(), v) - ascending.begin());
        if (rule == Rule::Equal && b < bins && ascending[b] != v) b = bins;
        return b;
    };
    std::vector<std::int64_t> bin_rows(bins + 1, 0);
    std::vector<std::uint32_t> bin_of(n);
    if (index) {
        // A group's values are equal (-0.0 with 0.0), so they fall to one candidate.
        std::vector<std::uint32_t> bin_of_group(static_cast<std::size_t>(index->groups));
        for (std::size_t k = 0; k < bin_of_group.size(); ++k)
            bin_of_group[k] = static_cast<std::uint32_t>(bin_of_value(index->group_values[k]));
        const std::int32_t* group = index->x_group.data();
        for (std::size_t i = 0; i < n; ++i) {
            const std::int32_t k = group[node_rows[i]];
            bin_of[i] = k < 0 ? static_cast<std::uint32_t>(bins) : bin_of_group[static_cast<std::size_t>(k)];
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) bin_of[i] = static_cast<std::uint32_t>(bin_of_value(column[node_rows[i]]));
    }
    for (std::size_t i = 0; i < n; ++i) ++bin_rows[bin_of[i]];
    std::vector<std::vector<std::int64_t>> count(g_count);
    std::vector<std::vector<long double>> sum(g_count);
    std::vector<std::int64_t> total_rows(g_count, 0);
    std::vector<long double> total(g_count, 0.0L);
    for (std::size_t g = 0; g < g_count; ++g) {
        if (!summed[g] || !node.has_terms[g]) continue;
        count[g].assign(bins + 1, 0);
        sum[g].assign(bins + 1, 0.0L);
        const double* terms = node.terms[g].data();
        for (const std::uint32_t i : node.members[g]) {
            ++count[g][bin_of[i]];
            sum[g][bin_of[i]] += terms[i];
        }
        total_rows[g] = static_cast<std::int64_t>(node.members[g].size());
        total[g] = node.total[g];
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
        bool marked = false;  // `left` holds the candidate's sides: the rows of its bins
        auto mark = [&] {
            if (marked) return;
            marked = true;
            for (std::size_t i = 0; i < n; ++i) left[i] = bin_of[i] >= from && bin_of[i] < to;
        };
        Split& s = out[c];
        s.left.rows = add(bin_rows);
        s.right.rows = static_cast<std::int64_t>(n) - s.left.rows;
        for (std::size_t g = 0; g < g_count; ++g) {
            if (!node.has_terms[g]) {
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
                const double* t = node.terms[g].data();
                const std::uint8_t* m = node.member[g].data();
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
