// What the simple dataset builder's module shares with the builders that subclass its builder: the
// small helpers its factories, `build` and entry points are made of.
#pragma once

#include "pykit/idioms.hpp"
#include "pykit/pykit.hpp"

#include <array>
#include <string>
#include <vector>

namespace orva::dataset_builders {

// Raises the builders' DatasetError with `message`.
[[noreturn]] void dataset_error(const std::string& message);

// The interpreter's truth test, `item in container` and `str(value)`.
using pykit::truthy;
using pykit::contains;
using pykit::text;

// A new empty Series of dtype int64.
pybind11::object empty_int_series();
// `pd.to_numeric(column)`, or the column itself when its values do not all parse.
pybind11::object numeric_or_unchanged(pybind11::object column);

// The columns of `frame` whose labels are not in `excluded`, in their order.
pybind11::object without_labels(pybind11::handle frame, pybind11::list excluded);

// DatasetError "The number of feature names does not match the number of columns in the <which>."
// when `array` has another number of columns than there are names.
void check_columns(pybind11::handle array, pybind11::handle feature_names, const std::string& which);
// A DataFrame of `array` with `feature_names` as its column labels.
pybind11::object labelled_frame(pybind11::handle array, pybind11::handle feature_names);

// The training, validation and testing arrays as DataFrames labelled by `feature_names`, after
// checking the columns of all three (in that order) as `check_columns` does.
std::array<pybind11::object, 3> labelled_split_frames(pybind11::handle training, pybind11::handle validation,
                                                      pybind11::handle testing, pybind11::handle feature_names);

// One kind of per-part data that `build` hands to the dataset under "<keyword>_train",
// "<keyword>_valid" and "<keyword>_test": from the rows of `table_field` at each part's positions
// when a split is drawn, else from the three `part_fields`. An `optional` table field may hold
// None, and then every part gets None.
struct PartData {
    const char* keyword;
    const char* table_field;
    std::array<const char*, 3> part_fields;
    bool optional;
};

// Draws the split of the builder's whole-table data (or takes its explicit parts) and returns the
// per-part keyword arguments of the dataset for `kinds`, in their order within each part; raises
// DatasetError when the builder holds no data at all.
pybind11::dict part_arguments(pybind11::object self, const std::vector<PartData>& kinds);

// TypeError "<argument> must be a pandas DataFrame, not <type>" unless `value` is a DataFrame (or a
// Series where `series` allows one, or None where `optional` allows it).
void require_frame(pybind11::handle value, const char* argument, bool optional = false, bool series = false);

// The arguments that the entry points `dataset` and `datasets` hand on to the builder's factory,
// under the names the entry points give them.
struct EntryArguments {
    pybind11::object label, prediction, cat_col, cont_col, id_col, date_col, convert_date_cols, datetime_format, name;
};

// The entry point `dataset` of `builder_class`: its `from_dataframe` over the features with the
// target's columns appended (rows matched by index label; the features alone when there is no
// target), with the entry arguments under the factory's names, the split and `extra` (the
// builder's own arguments) before the conversion arguments and the name; then builds the filled
// builder and announces the dataset while the decorated call still runs.
pybind11::object dataset_entry(pybind11::object builder_class, pybind11::object features, pybind11::object target,
                               pybind11::object train_valid_test_splits, pybind11::object random_seed,
                               const EntryArguments& given, pybind11::dict extra, pybind11::object register_creation);
// The entry point `datasets` of `builder_class`, likewise over `from_split_dataframes` and the
// training, validation and testing features each joined with its target; ValueError "No <part>
// features provided for <part> target." for the first part with a target and no features.
pybind11::object datasets_entry(pybind11::object builder_class, pybind11::object training_features,
                                pybind11::object training_target, pybind11::object validation_features,
                                pybind11::object validation_target, pybind11::object testing_features,
                                pybind11::object testing_target, const EntryArguments& given, pybind11::dict extra,
                                pybind11::object register_creation);

}  // namespace orva::dataset_builders
