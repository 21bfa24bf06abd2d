// orva.db.models.base: the one declarative base of every table class.
#include "pykit/pykit.hpp"

namespace py = pybind11;

ORVA_MODULE("orva.db.models.base", m) {
    m.attr("Base") = py::module_::import("sqlalchemy.orm").attr("declarative_base")();
}
