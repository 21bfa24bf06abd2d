// The distances of the built-in concept-drift measures between two share vectors, with the bits
// SciPy gives (`scipy.stats.entropy(p, q)` and `scipy.spatial.distance.jensenshannon(p, q)` on two
// float64 vectors of the same length): the shares normalised by their NumPy sum, the relative
// entropy terms as `scipy.special.rel_entr` computes them, summed pairwise as NumPy sums.
//
// Each function answers only where SciPy's result is a finite number reached without a special
// case (every share finite and non-negative, positive sums); elsewhere it returns nothing and the
// caller asks SciPy itself, which also gives the warnings that go with such inputs.
#pragma once

#include <optional>
#include <span>
#include <vector>

namespace orva::kernels::concept_distance {

// `scipy.special.rel_entr(x, y)`.
double rel_entr(double x, double y) noexcept;

// `scipy.stats.entropy(p, q)`: the Kullback-Leibler divergence of q from p.
std::optional<double> kl_divergence(std::span<const double> p, std::span<const double> q);

// `scipy.spatial.distance.jensenshannon(p, q)`.
std::optional<double> jensen_shannon(std::span<const double> p, std::span<const double> q);

// `scipy.stats.wasserstein_distance(u, v)`: the area between the empirical distribution functions
// of the two samples of values (each value of a sample weighing alike); none for an empty sample
// or a value that is not finite.
std::optional<double> earth_mover(std::span<const double> u, std::span<const double> v);

// The two factors of each term of `earth_mover`'s sum, as SciPy makes them: the distance between the
// two distribution functions and the width of the step between successive values. SciPy sums their
// products as `numpy.sum` does under NumPy 1 (`earth_mover` does so) and with `numpy.vecdot`, in the
// linear algebra library's order, under NumPy 2. None where `earth_mover` gives none.
struct Factors {
    std::vector<double> distances, widths;
};
std::optional<Factors> earth_mover_factors(std::span<const double> u, std::span<const double> v);

}  // namespace orva::kernels::concept_distance
