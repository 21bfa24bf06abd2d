// orva.datasets.pandas: the concrete pandas datasets, the simple one first.
#include "pykit/pykit.hpp"

namespace py = pybind11;

ORVA_MODULE("orva.datasets.pandas", m) {
    pykit::import_names(m, "orva.datasets.pandas.simple_pandas_dataset", {"SimplePandasDataset"});
    pykit::import_names(m, "orva.datasets.pandas.bias_pandas_dataset", {"BiasPandasDataset"});
    py::list all;
    for (const char* name : {"SimplePandasDataset", "BiasPandasDataset"}) all.append(name);
    m.attr("__all__") = all;
}
