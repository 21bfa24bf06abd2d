// Individual fairness as consistency terms: each row's distance from the mean prediction of its
// nearest rows, and a set of rows' value from its terms, as orva.metrics computes the metric.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

namespace orva::consistency {

namespace py = pybind11;

// Whether `metric` is orva.metrics' own individual_fairness with no calculation handler on arrays.
bool is_builtin(py::handle metric);

// Each row's term over the rows of `data` (neighbours among those rows, in their standardised
// feature space), made in two steps: the neighbour search runs when this is made, or (`ahead`) is
// started then and runs beside the caller's other work; `take` waits for it and gives the terms
// (once), none for fewer than ten rows, where the metric has no value.
class PendingTerms {
public:
    PendingTerms(py::object data, py::object pred, py::object positive_outcome_label, bool ahead);
    ~PendingTerms();  // waits for a running search
    PendingTerms(PendingTerms&&) noexcept;
    py::object take();

private:
    struct Search;
    std::unique_ptr<Search> search_;  // none for fewer than ten rows
};

// The metric's value for rows with these terms: NaN for fewer than ten rows.
py::object value(py::object terms);

}  // namespace orva::consistency
