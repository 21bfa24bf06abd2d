// orva.custom_metrics as C++ modules call it: wrapping a function into a metric, and mapping one of
// the calling convention's keywords onto a function's own parameter.
#pragma once

#include "pykit/pykit.hpp"

namespace orva::custom_metrics {

namespace py = pybind11;

// `custom_metric(fn)`: a metric that calls `fn` with the arguments it gets and returns
// `{fn.__name__: result}`; it carries the name, documentation and attributes of `fn`.
py::object custom_metric(py::handle fn);

// `keyword_map_decorator_factory(target_keyword, src_keyword)(fn)`: a wrapper of `fn` that passes the
// value given as `src_keyword` under `target_keyword` and drops the keywords `fn` does not take.
py::object map_keyword(py::handle fn, py::handle target_keyword, py::handle src_keyword);

}  // namespace orva::custom_metrics
