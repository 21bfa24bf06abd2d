// A part of orva._toolkit_demo written in a file of its own: it runs after the module's body.
#include "pykit/pykit.hpp"

namespace py = pybind11;

ORVA_MODULE_PART("orva._toolkit_demo", "parts", m) {
    // The body has run: its classes are there to extend.
    py::object square = m.attr("Square");
    square.attr("perimeter") = pykit::function("perimeter", "Square.perimeter", "orva._toolkit_demo",
                                               [](py::object self) { return 4 * self.attr("side").cast<double>(); },
                                               py::arg("self"));
}
