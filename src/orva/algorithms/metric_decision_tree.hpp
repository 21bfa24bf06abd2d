// orva.algorithms.metric_decision_tree: what a search that grows metric trees asks of them ahead.
#pragma once

#include <pybind11/pybind11.h>

namespace orva::trees {

// Starts the neighbour searches of a metric tree's individual-fairness terms, which then run beside
// the caller's other work until the tree first reads them: a search grows its trees one after
// another, and the other trees need few of the threads that the searches use. Nothing is started
// for a tree whose metric is read otherwise, and a tree whose terms cannot be made here makes them
// (and meets the error) when it reads them.
void start_consistency_terms(pybind11::handle tree);

// Gives the tree `to` the individual-fairness terms that the tree `from` has made or started, where
// both are of the module's own class and read them alike: the same table, equal predictions and
// protected values, the same groups. Its neighbour searches are then not made again. Nothing changes
// for any other pair.
void share_consistency_terms(pybind11::handle from, pybind11::handle to);

// Whether `cls` is the module's own metric tree class (not one put in its place), whose trees may be
// made ahead of their turn: making one has no effect a caller sees.
bool is_own_metric_tree(pybind11::handle cls);

}  // namespace orva::trees
