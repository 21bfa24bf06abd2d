// orva.snapshot_stage: the stage and status that label a snapshot.
#include "pykit/pykit.hpp"

namespace py = pybind11;

ORVA_MODULE("orva.snapshot_stage", m) {
    pykit::make_enum(m, "SnapshotStage", {{"PRE_PRODUCTION", py::int_(0)}, {"PRODUCTION", py::int_(1)}});
    pykit::make_enum(m, "SnapshotStatus", {{"INITIAL", py::int_(0)}, {"FINAL", py::int_(1)}});
}
