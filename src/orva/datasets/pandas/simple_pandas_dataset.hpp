// orva.datasets.pandas.simple_pandas_dataset: what the two concrete pandas datasets share. The
// simple dataset's module (simple_pandas_dataset.cpp) implements it; the bias dataset's module
// (bias_pandas_dataset.cpp) builds its own class from the same pieces.
#pragma once

#include "pykit/pykit.hpp"

#include <vector>

namespace orva::pandas_datasets {

namespace py = pybind11;

// One part of a dataset that enters its checksums: its name in the checksum map and its values (a
// feature table, or a single column: a target, prediction or protected part).
struct ChecksumPart {
    const char* name;
    py::object values;
    bool column;
};

// Fills the dataset's `_checksum` map (entries in the order of `parts`, each the part's hash in
// lower-case hexadecimal) and `_overall_checksum` (the sum of the part hashes, kept to 128 bits).
// With `is_algorithmic` nothing is hashed: the feature parts read "0", and so do the column parts
// when `record_unhashed_columns`; otherwise the column parts get no entry.
void store_checksums(py::handle self, const std::vector<ChecksumPart>& parts, bool is_algorithmic,
                     bool record_unhashed_columns);

// Selects the rows of `table` that satisfy a condition: returns the selected rows.
using RowSelector = py::object (*)(py::handle table, py::handle condition);

// The rows of `table` where `condition`, written in pandas' expression syntax, holds: evaluated by
// the condition engine, by pandas' evaluator (without access to any variables) only for text
// outside the engine's language. Row labels are kept.
py::object select_rows(py::handle table, py::handle condition);

// The row mask of a condition on one part's table, as `select_rows` evaluates it.
py::object part_mask(py::handle table, py::handle condition);

// The parts of a dataset derived by `condition` from the parts that `dataset_segment` selects (all
// for DatasetSegment.ALL), as constructor arguments: "x_train", "y_train", ... and, when `bias`,
// "protected_train", .... A selected part keeps the rows where the condition holds on its combined
// table (features, target, predictions and, for a bias dataset, protected values side by side). A
// part that is not selected passes whole, or as None when `bias`.
py::dict filtered_parts(py::handle self, py::handle condition, py::handle dataset_segment, bool bias);

// The name of a dataset derived by `condition`: the source's name (the text None when it has none),
// "|", the condition.
py::str derived_name(py::handle self, py::handle condition);

// Whether the column `afeature` holds the same values in both datasets, row for row: false when the
// sample counts differ; the protected values when `with_protected` and `afeature` is this dataset's
// protected name (false when the other dataset keeps none); the targets for this dataset's target
// name; the feature otherwise. A value missing in both datasets at the same position is equal.
bool compare_feature(py::handle self, py::handle other, py::handle afeature, bool with_protected);

// Builds the prediction cache class `name` (bound in `m`, which must bind `PredictionCache` and `pd`):
// a cached table of validation rows with a target, a prediction and, when `with_protected`, a
// protected column; conditions without a kept mask are evaluated on the table by `select`.
py::object build_prediction_cache(py::module_& m, const char* name, bool with_protected, RowSelector select);

// `cache_predictions` of both datasets: caches the rows of `predictions` that satisfy `condition`
// (all rows for the empty text) in the dataset's cache of class `cache_class`, created on first use;
// `labels` are the column names after the table (target, [protected,] prediction). The cache reads
// the dataset's validation masks only while it holds the whole validation part (empty condition).
void cache_predictions(py::handle self, py::handle cache_class, RowSelector select, py::object predictions,
                       py::tuple labels, py::handle condition);

// True for the empty text.
bool is_empty(py::handle text);

}  // namespace orva::pandas_datasets
