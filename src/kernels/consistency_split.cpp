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
    // Each side's terms gathered in row order: every term is written to both sides' next place and
    // kept on the side it belongs to.
    std::vector<double> on_left(n + 1), on_right(n + 1);
    for (std::size_t c = 0; c < candidates.size(); ++c) {
        const double v = candidates[c];
        std::size_t left_rows = 0;
        if (rule == Rule::AtOrBelow)
            for (std::size_t i = 0; i < n; ++i) left_rows += left[i] = values[i] <= v;
        else
            for (std::size_t i = 0; i < n; ++i) left_rows += left[i] = values[i] == v;
        Split& s = out[c];
        s.left.rows = static_cast<std::int64_t>(left_rows);
        s.right.rows = static_cast<std::int64_t>(n - left_rows);
        for (std::size_t g = 0; g < g_count; ++g) {
            if (groups[g].terms.empty()) {
                s.left.groups.push_back({0, std::numeric_limits<double>::quiet_NaN()});
                s.right.groups.push_back({0, std::numeric_limits<double>::quiet_NaN()});
                continue;
            }
            const double* t = terms[g].data();
            const std::uint8_t* m = member[g].data();
            std::size_t nl = 0, nr = 0;
            for (std::size_t i = 0; i < n; ++i) {
                on_left[nl] = t[i];
                on_right[nr] = t[i];
                nl += m[i] & left[i];
                nr += m[i] & (left[i] ^ 1);
            }
            s.left.groups.push_back(value_of({on_left.data(), nl}));
            s.right.groups.push_back(value_of({on_right.data(), nr}));
        }
    }
    return out;
}

}  // namespace orva::kernels::consistency_split
