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

// A setter of the builder class `cls`: `method(self, <parameter>: <type>)<returns>` stores its
// argument (a copy when `copies`) in the field `field` and returns the builder.
void add_setter(pykit::ClassBuilder& cls, const char* method, const char* parameter, const char* field,
                const char* type, bool copies = false, const char* returns = "");

// Adds the entry point `name` to the builder class `cls`: a class method over the function with the
// signature `signature` (annotations and defaults evaluated in the class's module) and the body
// `body`, wrapped by the configuration decorator that fills the arguments the caller leaves out from
// the whole configuration, or from its section `section` when one is named.
void add_entry_point(pykit::ClassBuilder& cls, const char* name, const char* signature, pykit::Body body,
                     const char* section = nullptr);

// The array factories of the builders, `from_nparray` and `from_split_nparrays` of the class
// `a["cls"]`: after the columns of the arrays are checked against `feature_names`, a new builder's
// `from_dataframe` (`from_split_dataframes`) over DataFrames of the arrays labelled by them, every
// other argument of the call passed on under its name.
pybind11::object from_nparray(const pykit::Args& a);
pybind11::object from_split_nparrays(const pykit::Args& a);

// The entry point `dataset` of `builder_class`, the call `a`: its `from_dataframe` over the features
// with the target's columns appended (rows matched by index label; the features alone when there is
// no target), with the entry point's label, prediction, column lists, conversion arguments and name
// under the factory's names, the split and `extra` (the builder's own arguments) before the
// conversion arguments and the name; then builds the filled builder and announces the dataset while
// the decorated call still runs.
pybind11::object dataset_entry(pybind11::object builder_class, const pykit::Args& a, pybind11::dict extra);
// The entry point `datasets` of `builder_class`, likewise over `from_split_dataframes` and the
// training, validation and testing features each joined with its target; ValueError "No <part>
// features provided for <part> target." for the first part with a target and no features.
pybind11::object datasets_entry(pybind11::object builder_class, const pykit::Args& a, pybind11::dict extra);

}  // namespace orva::dataset_builders
