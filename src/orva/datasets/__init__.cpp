// orva.datasets: the import point of the dataset types.
//
// The interface names are bound before the builders load: the builders and the pandas datasets
// take them from this namespace while it is still loading.
#include "pykit/pykit.hpp"

namespace py = pybind11;

ORVA_MODULE("orva.datasets", m) {
    pykit::import_names(m, "orva.datasets.bias_dataset", {"BiasDataset"});
    pykit::import_names(m, "orva.datasets.simple_dataset", {"SimpleDataset"});
    pykit::import_names(m, "orva.datasets.abstract_dataset", {"AbstractDataset", "PredictionCache", "DatasetSegment"});
    pykit::import_names(m, "orva.datasets.builders", {"SimpleDatasetBuilder", "BiasDatasetBuilder"});
    pykit::import_names(m, "orva.datasets.utils", {"calculate_conditional_probs"});
    pykit::import_names(m, "orva.datasets.backend", {"DataBackend"});

    py::list all;
    for (const char* name : {"AbstractDataset", "SimpleDataset", "BiasDataset",
                             "SimpleDatasetBuilder", "BiasDatasetBuilder",
                             "calculate_conditional_probs",
                             "DataBackend", "PredictionCache", "DatasetSegment"})
        all.append(name);
    m.attr("__all__") = all;
}
