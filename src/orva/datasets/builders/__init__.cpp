// orva.datasets.builders: the dataset builders, the simple one first (the bias builder takes its
// base class and DatasetError from the simple builder's module).
#include "pykit/pykit.hpp"

namespace py = pybind11;

ORVA_MODULE("orva.datasets.builders", m) {
    pykit::import_names(m, "orva.datasets.builders.simple_dataset_builder", {"SimpleDatasetBuilder"});
    pykit::import_names(m, "orva.datasets.builders.bias_dataset_builder", {"BiasDatasetBuilder"});

    py::list all;
    for (const char* name : {"SimpleDatasetBuilder", "BiasDatasetBuilder"}) all.append(name);
    m.attr("__all__") = all;
}
