// orva.algorithms.drift_decision_tree: what a search that grows drift trees tells them ahead.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

namespace orva::trees {

// While one lives on a thread, the drift trees grown there by the two-sample test over the tables
// of one SharedTables measure, at the first node of the first of them, the test's p-values of the
// roots of the trees of every listed column, each on a thread of its own where Smirnov's sum is
// long: a search grows those trees one after another, and each root's p-value would take one
// thread a long while.
class DriftRootsAhead {
public:
    explicit DriftRootsAhead(pybind11::list columns);
    ~DriftRootsAhead();
    DriftRootsAhead(const DriftRootsAhead&) = delete;
    DriftRootsAhead& operator=(const DriftRootsAhead&) = delete;

    // The one this thread holds (null when none).
    static DriftRootsAhead* current();

    struct State;  // (drift_decision_tree.cpp)
    std::unique_ptr<State> state;

private:
    DriftRootsAhead* outer_;
};

}  // namespace orva::trees
