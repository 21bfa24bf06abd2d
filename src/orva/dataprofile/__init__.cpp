// orva.dataprofile: the profile records and their enumerations.
#include "pykit/pykit.hpp"

namespace py = pybind11;

// Re-exports the four profile names of the inner module and repeats them in `__all__`; a name
// added to one list belongs in both.
ORVA_MODULE("orva.dataprofile", m) {
    pykit::import_names(m, "orva.dataprofile.dataprofile", {"FeatureDataProfile", "FeatureType", "DataProfile", "DatasetType"});
    py::list all;
    for (const char* n : {"FeatureDataProfile", "FeatureType", "DataProfile", "DatasetType"}) all.append(n);
    m.attr("__all__") = all;
}
