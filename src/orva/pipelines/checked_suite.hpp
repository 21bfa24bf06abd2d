// A suite whose results were computed natively before its scan runs: the data-changes scan checks
// the suite it derives without the expectation library and lends the records to the expectation
// step for the length of its scan call. The step takes them only for that very suite on that very
// dataset; any other run of the step is untouched.
#pragma once

#include "pykit/pykit.hpp"

namespace orva::checked_suite {

namespace py = pybind11;

struct Lent {
    PyObject* suite = nullptr;    // the JSON suite object handed to the scan
    PyObject* dataset = nullptr;  // the dataset it runs against
    py::object records;           // the flattened records the library's run would give
};

inline thread_local Lent* lent = nullptr;

// Lends `records` for `suite` on `dataset` while the guard lives.
class Lend {
public:
    Lend(py::handle suite, py::handle dataset, py::object records) : held_{suite.ptr(), dataset.ptr(), std::move(records)} {
        previous_ = lent;
        lent = &held_;
    }
    ~Lend() { lent = previous_; }
    Lend(const Lend&) = delete;
    Lend& operator=(const Lend&) = delete;

private:
    Lent held_;
    Lent* previous_;
};

// The records lent for `suite` on `dataset`, taken (a second run computes its own), or None.
inline py::object take(py::handle suite, py::handle dataset) {
    if (!lent || lent->suite != suite.ptr() || lent->dataset != dataset.ptr() || !lent->records) return py::none();
    return std::move(lent->records);
}

}  // namespace orva::checked_suite
