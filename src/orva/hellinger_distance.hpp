// The Hellinger distance of orva.pipelines.eda_pipeline on value codes, and NumPy's process-wide
// legacy generator driven natively: the Python-side pieces that the pipeline's distance (its null
// distribution) and the exploratory tree's split search (which draws the same subsets for every side
// it scores) share. The pipeline defines them (pipelines/eda_pipeline.cpp); the tree reads them here,
// not through a pipeline header.
#pragma once

#include "kernels/hellinger.hpp"
#include "kernels/shuffle.hpp"
#include "pykit/pykit.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orva::hellinger {

namespace py = pybind11;

// Repetitions of the null distribution the distance takes its significance from.
constexpr py::ssize_t kNullSamples = static_cast<py::ssize_t>(kernels::hellinger::kNullSamples);

// Hellinger distance of two distributions given as counts per member over the same members, in
// member order, with the sample sizes as denominators; a size of 0 with a member to share is the
// interpreter's ZeroDivisionError.
double from_counts(std::span<const double> counts1, double len1, std::span<const double> counts2, double len2);

// Codes of the values of samples by first appearance, over every sample coded with it: values equal
// as dictionary keys share a code and the missing values (NaN, None ...) are one value, which the
// first of them met stands for. Members are listed in code order, the order the distance sums them.
class ValueCoder {
public:
    std::vector<std::int64_t> code(py::handle sample);
    std::size_t members() const { return static_cast<std::size_t>(next_); }

private:
    py::dict index_;
    py::object missing_;
    std::int64_t next_ = 0;
};

// NumPy's process-wide legacy generator with a native copy of its state, where `shuffle` is NumPy's
// own `numpy.random.shuffle` bound to it and it is a plain `RandomState` over the Mersenne Twister;
// none elsewhere. The copy is written back by `write_back`; nothing may draw from the generator in
// between.
class GlobalGenerator {
public:
    static std::optional<GlobalGenerator> of(py::handle shuffle);
    kernels::Mt19937& rng() { return rng_; }
    void write_back();

private:
    GlobalGenerator(py::object generator, py::tuple state, kernels::Mt19937 rng)
        : generator_(std::move(generator)), state_(std::move(state)), rng_(rng) {}
    py::object generator_;
    py::tuple state_;
    kernels::Mt19937 rng_;
};

// Whether `metric` is the module's `hellinger_distance` and computes with the module's own distance
// and null distribution (its globals not rebound).
bool is_builtin_distance(py::handle metric);

}  // namespace orva::hellinger
