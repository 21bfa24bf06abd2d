// A batch of candidate splits scored natively, as every segment tree's search hands it to the pick
// of its best candidate (best_pick::first_best): how many candidates there are, what is known of
// each one's score before it is made, its exact score on demand and where it stands in the search.
#pragma once

#include "kernels/best_pick.hpp"

#include <cstddef>
#include <optional>
#include <vector>

namespace orva::kernels::best_pick {

// Where a candidate stands in its search: the group its split belongs to (a feature or column of
// the node) and its place among that group's candidates.
struct Candidate {
    std::size_t group = 0, entry = 0;
    bool operator==(const Candidate&) const = default;
};

// Candidates listed in the order the search considers them.
class CandidateBatch {
public:
    virtual ~CandidateBatch() = default;
    virtual std::size_t size() const = 0;
    // What is known of candidate i's score before it is made: an optimistic bound at least, the
    // score itself when it is already made (`Bounds::exactly`), or nothing (`unknown`).
    virtual Bounds bounds(std::size_t i) const = 0;
    // Candidate i's exact score; asked once at most, and only where its bounds leave the pick open.
    virtual double exact(std::size_t i) = 0;
    virtual Candidate candidate(std::size_t i) const = 0;
};

// The candidate of the batch (its index; kNone when there is none) that the in-order search picks
// (see first_best over bounds). With a `floor`, the search starts from a best score of `floor`: a
// candidate is picked only when its score is better than that (a NaN score never is).
inline std::size_t first_best(CandidateBatch& batch, Goal goal, std::optional<double> floor = std::nullopt) {
    const std::size_t offset = floor ? 1 : 0;
    std::vector<Bounds> bounds;
    bounds.reserve(batch.size() + offset);
    if (floor) bounds.push_back(Bounds::exactly(*floor));
    for (std::size_t i = 0; i < batch.size(); ++i) bounds.push_back(batch.bounds(i));
    const std::size_t at = first_best(std::span<const Bounds>(bounds), goal,
                                      [&](std::size_t i) { return batch.exact(i - offset); });
    return at == kNone || at < offset ? kNone : at - offset;
}

}  // namespace orva::kernels::best_pick
