// Row masks of condition strings on pandas tables, for every module that selects rows by a
// condition: the native condition engine (src/kernels/conditions.hpp) for the rule text the system
// writes, pandas' table evaluator for a caller's own expressions.
#pragma once

#include "pykit/pykit.hpp"

#include <optional>

namespace orva::conditions {

namespace py = pybind11;

// The mask of `condition` on `frame` by the native engine: a boolean Series labelled like the frame,
// equal to what `frame.eval(condition)` gives. Nothing when the text is outside the engine's language
// (or names something other than a column, such as the index). Errors are pandas' own: an unknown
// name raises pandas' UndefinedVariableError, a comparison the types refuse a TypeError.
//
// `columns` is a dict (or None) in which the engine keeps its form of the frame's columns between
// calls; pass the same dict only with the same frame, which must not change meanwhile.
std::optional<py::object> evaluate(py::handle frame, py::handle condition, py::handle columns = py::none());

// `evaluate`, with the mask as a bare NumPy boolean array (no labels) where the engine makes it alone,
// for callers that read many masks of one frame by position.
std::optional<py::object> evaluate_array(py::handle frame, py::handle condition, py::handle columns = py::none());

// `evaluate`, and for text outside the engine's language `frame.eval(condition)` with empty
// `local_dict` and `global_dict`.
py::object mask(py::handle frame, py::handle condition, py::handle columns = py::none());

}  // namespace orva::conditions
