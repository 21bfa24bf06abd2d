#include "kernels/consistency_split.hpp"

#include "kernels/confusion.hpp"
#include "kernels/summation.hpp"

#include <cmath>
#include <limits>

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

std::vector<Split> splits(std::span<const std::int64_t> node_rows, std::span<const double> column, Rule rule,
                          std::span<const double> candidates, std::span<const Group> groups) {
    const std::size_t n = node_rows.size(), g_count = groups.size();
    // The node's values, and by group its rows' terms and membership, read once in the node's order.
    std::vector<double> values(n);
    std::vector<std::vector<double>> terms(g_count, std::vector<double>(n));
    std::vector<std::vector<std::uint8_t>> member(g_count, std::vector<std::uint8_t>(n, 1));
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t r = node_rows[i];
        values[i] = column[r];
        for (std::size_t g = 0; g < g_count; ++g) {
            if (!groups[g].terms.empty()) terms[g][i] = groups[g].terms[r];
            if (!groups[g].member.empty()) member[g][i] = groups[g].member[r];
        }
    }
    std::vector<Split> out(candidates.size());
    std::vector<std::uint8_t> left(n);
    std::vector<double> buffer;
    buffer.reserve(n);
    for (std::size_t c = 0; c < candidates.size(); ++c) {
        const double v = candidates[c];
        std::int64_t on_left = 0;
        for (std::size_t i = 0; i < n; ++i) {
            left[i] = rule == Rule::AtOrBelow ? values[i] <= v : values[i] == v;
            on_left += left[i];
        }
        Split& s = out[c];
        s.left.rows = on_left;
        s.right.rows = static_cast<std::int64_t>(n) - on_left;
        for (std::size_t g = 0; g < g_count; ++g) {
            if (groups[g].terms.empty()) {
                s.left.groups.push_back({0, std::numeric_limits<double>::quiet_NaN()});
                s.right.groups.push_back({0, std::numeric_limits<double>::quiet_NaN()});
                continue;
            }
            for (const bool side : {true, false}) {
                buffer.clear();
                for (std::size_t i = 0; i < n; ++i)
                    if ((left[i] != 0) == side && member[g][i]) buffer.push_back(terms[g][i]);
                (side ? s.left : s.right).groups.push_back(value_of(buffer));
            }
        }
    }
    return out;
}

}  // namespace orva::kernels::consistency_split
