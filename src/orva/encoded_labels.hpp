// The label of one code through a label encoder, as `encoder.inverse_transform([code])[0]` gives it:
// segment rules and summaries decode a code at a time, and a scan decodes thousands of them.
#pragma once

#include <pybind11/pybind11.h>

namespace orva::encoded_labels {

namespace py = pybind11;

// `encoder.inverse_transform([code])[0]`. A fitted label encoder of the machine-learning library
// itself (not a subclass) and a whole-number code among its classes read the label from its classes
// directly, the label its inverse transform gives; any other encoder or code is asked, and raises as
// it raises.
py::object decoded(py::handle encoder, py::handle code);

}  // namespace orva::encoded_labels
