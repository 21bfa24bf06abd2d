// The Hellinger significance tests of many pairs of segments in batches: the shuffles of the null
// distribution drawn in order from one generator, batch after batch, while the pool's threads
// test the batch drawn before.
#pragma once

#include "kernels/hellinger.hpp"
#include "kernels/shuffle.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

namespace orva::kernels::hellinger {

// The tests (distance, significance) of `pairs` (segment, subset) in their order, as `pair_test`
// gives them: `rows[s]` flags the rows of segment s, `parents[s]` describes it (set for every
// segment that is the first of a pair), `whole` codes the target of every row. Each pair's
// `samples` shuffles of its segment's rows are drawn from `rng` pair after pair, as the null
// distribution draws them, into one of two buffers of about `batch_entries` entries; `waiting(wait)`
// runs each wait for the pool's threads (a caller may release its locks around it).
std::vector<std::pair<double, double>> batched_pair_tests(
    std::span<const std::int64_t> whole, const std::vector<const bool*>& rows, const std::vector<const Parent*>& parents,
    const std::vector<std::pair<std::size_t, std::size_t>>& pairs, std::size_t samples, Mt19937& rng,
    const std::function<void(const std::function<void()>&)>& waiting, std::size_t batch_entries = std::size_t{1} << 22);

}  // namespace orva::kernels::hellinger
