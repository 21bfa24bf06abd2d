// orva.orva_dataissues: the data-issue record, its builder and the data checks that produce it.
#include "pykit/pykit.hpp"

namespace py = pybind11;

ORVA_MODULE("orva.orva_dataissues", m) {
    pykit::import_names(m, "orva.orva_dataissues.data_issues", {"DataIssue", "DataIssueBuilder"});
    pykit::import_names(m, "orva.orva_dataissues.core", {"get_data_issues", "get_abstractdataset_issues"});
    m.attr("__version__") = "0.0.1";
    py::list all;
    for (const char* n : {"DataIssue", "DataIssueBuilder", "get_data_issues", "get_abstractdataset_issues"}) all.append(n);
    m.attr("__all__") = all;
}
