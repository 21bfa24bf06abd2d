// orva.snapshots, shared by the files of the module: the frame every scan method runs in (the
// scan-started and scan-finished events, the result tables) and the small checks the scans share.
#pragma once

#include "orva/config.hpp"
#include "orva/db/events.hpp"

#include <string>

namespace orva::snapshots {

namespace py = pybind11;

// The global `name` of `orva.snapshots`, read at call time.
py::object global(const char* name);

using pykit::truthy;

// A class of a scan pipeline module, imported when a scan runs (so that `import orva` does not
// depend on every pipeline module).
py::object pipeline_class(const char* module, const char* name);

// Raises the scan-started event for `snapshot` with a fresh scan reference and the `ScanType_`
// member `scan_type`; returns the scan row the handler put into the reference under "scan".
py::object start_scan(py::object snapshot, const char* scan_type);

// Raises the scan-finished event with the scan row, the pipelines run and (unless null) the method
// name, then returns the result tables of `result_pipeline`.
py::object finish_scan(py::object snapshot, py::object record, py::list pipelines, py::object result_pipeline,
                       const char* method);

// The three result tables of a pipeline: segments, issues and aggregated issues.
py::object result_tables(py::object pipeline);

// NotImplementedError "<method> not implemented for <backend> backend." unless the dataset is pandas.
void require_pandas(const char* method, py::object dataset);
// ValueError "The snapshot (class ...) does  not contain an appropriate dataset for this scan." unless
// the dataset is a bias dataset.
void require_bias_dataset(py::object dataset);

// A registered correlation measure by the name `value`; raises ValueError `message` + "\"value\"".
py::object correlation_measure(py::object value, const char* message);

// 2 % of the dataset's training rows, or of its validation rows when it has no training rows.
py::object default_group_size(py::object dataset);

// Adds the scan method `name` to `Snapshot`: `body` is a pykit function of the method; its
// signature becomes `signature` (Python text evaluated in the module), and it is wrapped with the
// configuration decorator unless `decorated` is false.
void add_method(py::module_& m, const char* name, py::object body, const std::string& signature,
                bool decorated = true);

// A pykit function `Snapshot.<name>` around a C++ callable (self first).
template <typename F, typename... Extra>
py::object method_body(const char* name, F&& f, const Extra&... extra) {
    return pykit::function(name, std::string("Snapshot.") + name, "orva.snapshots", std::forward<F>(f),
                           py::arg("self"), extra...);
}

}  // namespace orva::snapshots
