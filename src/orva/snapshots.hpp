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

// What a scan hands its pipeline from the caller, checked once before the scan is recorded.
struct ScanArguments {
    const char* method;
    py::object thresholds = py::none();  // metric or measure name -> (low, high)
    py::object registry = py::none();    // the metrics or measures of the scan, known by `__name__`
    const char* names_argument = nullptr;
    py::object names = py::none();       // names chosen among the registry
    py::object encoders = py::none();    // column -> label encoder
    py::object model = py::none();       // a model whose predictions the scan computes
    py::object rows = py::none();        // rows the model predicts
};

// Refuses with a TypeError naming the argument and value at fault a threshold that is not a (low,
// high) pair of numbers, encoders that are not label encoders, and a fitted model that does not
// return one prediction per row; warns of names that no metric of the scan has and of a bare (low,
// high) pair given for all the thresholds. Returns the thresholds to hand on: None for a bare pair.
py::object check_scan_arguments(const ScanArguments& args);

// 2 % of the dataset's training rows, or of its validation rows when it has no training rows.
py::object default_group_size(py::object dataset);

// Adds the scan method `name` to `Snapshot` with the signature `signature` (Python text evaluated in
// the module) and the body `body`, wrapped with the configuration decorator unless `decorated` is
// false.
void add_method(py::module_& m, const char* name, const char* signature, pykit::Body body, bool decorated = true);

}  // namespace orva::snapshots
