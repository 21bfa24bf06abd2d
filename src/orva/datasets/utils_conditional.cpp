// orva.datasets.utils, conditional probabilities: how the target depends on each feature, measured
// separately within a base and a comparison dataset, for concept-drift measurement.
//
// A class is the raw value of a categorical column, or the quantile bin (1 to number_of_bins) of a
// continuous one, the quantiles taken over both datasets. The two datasets of a call always get the
// same classes, in the same order, so that their tables can be compared column by column: every
// value that occurs in either dataset, every bin that a value of either dataset falls into (a bin
// that neither fills would only be a column without rows on both sides), and one class for the
// missing values of either dataset, ordered last.
//
// The rows are put into classes and counted by the contingency kernel; the plain computation with
// Counter and NumPy (bench/reference/conditional_probs.py) gives the same tables to the bit.
#include "kernels/contingency.hpp"
#include "orva/datasets/value_order.hpp"
#include "pykit/pykit.hpp"

#include <span>
#include <stdexcept>

namespace py = pybind11;
namespace ck = orva::kernels::contingency;

namespace {

using Codes = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using Floats = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The class of every row of one column over both datasets (the base dataset's rows first).
struct Classes {
    std::vector<std::int32_t> of_row;
    std::size_t count = 0;

    ck::ClassList rows(std::size_t begin, std::size_t end) const {
        return {std::span<const std::int32_t>(of_row).subspan(begin, end - begin), count};
    }
};

// One column of both datasets as one Series: the base dataset's values followed by the comparison's.
py::object both(py::object base_values, py::object comparison_values) {
    py::module_ pd = py::module_::import("pandas");
    py::object base = pd.attr("Series")(base_values, py::arg("copy") = false);
    py::object comparison = pd.attr("Series")(comparison_values, py::arg("copy") = false);
    // An empty part adds nothing (and would only make pandas warn about the dtype of the result).
    if (py::len(comparison) == 0) return base;
    if (py::len(base) == 0) return comparison;
    return pd.attr("concat")(py::make_tuple(base, comparison), py::arg("ignore_index") = true);
}

// Categorical: one class per distinct value, in ascending order of value (the one order of values,
// which is Python's wherever Python can order them), then the missing values.
Classes categorical_classes(py::object values) {
    py::tuple factorized = py::module_::import("pandas").attr("factorize")(values);
    auto codes = factorized[0].cast<Codes>();
    py::object uniques = factorized[1].attr("to_numpy")();
    orva::datasets::ValueOrder order = orva::datasets::order_values(uniques, true);
    const auto present = static_cast<std::int32_t>(order.ascending.size());
    std::vector<std::int32_t> rank(static_cast<std::size_t>(py::len(uniques)), present);
    for (std::int32_t r = 0; r < present; ++r) rank[static_cast<std::size_t>(order.ascending[r])] = r;

    Classes classes;
    classes.of_row.resize(static_cast<std::size_t>(codes.size()));
    std::span<const std::int64_t> code_span(codes.data(), static_cast<std::size_t>(codes.size()));
    bool any_missing = order.first_missing >= 0;
    {
        py::gil_scoped_release release;
        ck::classes_from_codes(code_span, rank, present, classes.of_row);
        for (std::int64_t c : code_span) any_missing = any_missing || c < 0;
    }
    classes.count = static_cast<std::size_t>(present) + (any_missing ? 1 : 0);
    return classes;
}

// Continuous: the quantile bins of the present values (the quantiles at k / number_of_bins, k = 0
// .. number_of_bins - 1, as `numpy.quantile` gives them) that some value falls into, then the
// missing values.
Classes binned_classes(py::object values, std::int32_t number_of_bins) {
    py::module_ np = py::module_::import("numpy");
    Floats floats = values.attr("to_numpy")(py::arg("dtype") = np.attr("float64"), py::arg("na_value") = np.attr("nan"));
    py::object missing = np.attr("isnan")(floats);
    const bool any_missing = missing.attr("any")().cast<bool>();
    py::object present = any_missing ? floats[np.attr("logical_not")(missing)] : py::object(floats);
    Floats breakpoints = np.attr("empty")(0);
    if (py::len(present) > 0) {
        py::list levels;
        for (std::int32_t k = 0; k < number_of_bins; ++k)
            levels.append(static_cast<double>(k) / static_cast<double>(number_of_bins));
        breakpoints = np.attr("quantile")(present, levels);
    }
    Classes classes;
    classes.of_row.resize(static_cast<std::size_t>(floats.size()));
    {
        py::gil_scoped_release release;
        ck::classes_from_bins(std::span<const double>(floats.data(), static_cast<std::size_t>(floats.size())),
                              std::span<const double>(breakpoints.data(), static_cast<std::size_t>(breakpoints.size())),
                              number_of_bins, classes.of_row);
        // Only the bins some row falls into stay classes, in their order; the missing class stays last.
        std::vector<std::int32_t> renumbered(static_cast<std::size_t>(number_of_bins) + 1, -1);
        for (std::int32_t c : classes.of_row) {
            if (c < 0 || c > number_of_bins) throw std::out_of_range("a value below the first quantile");
            renumbered[static_cast<std::size_t>(c)] = 0;
        }
        std::int32_t next = 0;
        for (std::size_t b = 0; b < static_cast<std::size_t>(number_of_bins); ++b)
            if (renumbered[b] == 0) renumbered[b] = next++;
        renumbered.back() = next;
        for (std::int32_t& c : classes.of_row) c = renumbered[static_cast<std::size_t>(c)];
        classes.count = static_cast<std::size_t>(next) + (any_missing ? 1 : 0);
    }
    return classes;
}

Classes classify(py::object values, bool is_categorical, std::int32_t number_of_bins) {
    return is_categorical ? categorical_classes(values) : binned_classes(values, number_of_bins);
}

py::array_t<double> as_array(std::vector<double> cells, std::size_t rows, std::size_t columns) {
    py::array_t<double> out({rows, columns});
    std::copy(cells.begin(), cells.end(), out.mutable_data());
    return out;
}

// The conditional table of one dataset: `feature_counts` per feature class (over `feature_rows`
// rows) and the joint counts of the target and feature classes.
py::array_t<double> conditional_table(std::vector<std::int64_t> joint, std::vector<std::int64_t> feature_counts,
                                      std::size_t target_classes, std::size_t target_rows, std::size_t feature_rows) {
    // Each class's share of the rows is its count divided by the rows: none for no rows.
    if (feature_rows == 0 && !feature_counts.empty()) pykit::raise(PyExc_ZeroDivisionError, "division by zero");
    std::vector<double> cells;
    {
        py::gil_scoped_release release;
        cells = ck::conditional_table(joint, feature_counts, target_rows, feature_rows);
    }
    return as_array(std::move(cells), target_classes, feature_counts.size());
}

py::array_t<double> table_of(const ck::ClassList& target, const ck::ClassList& feature) {
    std::vector<std::int64_t> joint, counts;
    {
        py::gil_scoped_release release;
        joint = ck::joint_counts(target, feature);
        counts = ck::class_counts(feature);
    }
    return conditional_table(std::move(joint), std::move(counts), target.count, target.classes.size(),
                             feature.classes.size());
}

py::dict calculate_conditional_probs(py::object base_dataset, py::object comparison_dataset,
                                     py::object number_of_bins) {
    auto bins = py::module_::import("operator").attr("index")(number_of_bins).cast<std::int64_t>();
    if (bins < 1 || bins > (1 << 30)) pykit::raise(PyExc_ValueError, "number_of_bins must be a positive integer");
    const auto nbins = static_cast<std::int32_t>(bins);

    py::dict conditional_dict;
    // Each dataset's target is classified as that dataset types it, once for every feature.
    py::object base_target = base_dataset.attr("target");
    py::object comparison_target = comparison_dataset.attr("target");
    py::object target_values_all = both(base_target, comparison_target);
    const bool base_categorical = py::bool_(base_dataset.attr("is_target_categorical")());
    const bool comparison_categorical = py::bool_(comparison_dataset.attr("is_target_categorical")());
    Classes base_classes = classify(target_values_all, base_categorical, nbins);
    Classes comparison_classes = comparison_categorical == base_categorical
                                     ? Classes{}
                                     : classify(target_values_all, comparison_categorical, nbins);
    const Classes& comparison_target_classes =
        comparison_categorical == base_categorical ? base_classes : comparison_classes;
    const std::size_t base_rows = py::len(base_target);
    const std::size_t all_rows = base_classes.of_row.size();
    ck::ClassList base_target_list = base_classes.rows(0, base_rows);
    ck::ClassList comparison_target_list = comparison_target_classes.rows(base_rows, all_rows);

    py::object categorical_features = base_dataset.attr("categorical_features");
    for (py::handle name : base_dataset.attr("feature_names")) {
        py::object base_feature = base_dataset.attr("feature")(name);
        py::object comparison_feature = comparison_dataset.attr("feature")(name);
        int is_categorical = PySequence_Contains(categorical_features.ptr(), name.ptr());
        if (is_categorical < 0) throw py::error_already_set();
        Classes feature = classify(both(base_feature, comparison_feature), is_categorical == 1, nbins);
        const std::size_t feature_base_rows = py::len(base_feature);
        conditional_dict[name] =
            py::make_tuple(table_of(base_target_list, feature.rows(0, feature_base_rows)),
                           table_of(comparison_target_list, feature.rows(feature_base_rows, feature.of_row.size())));
    }
    return conditional_dict;
}

// The classes of a counting map: its keys in ascending order (the one order of values, which is
// Python's wherever Python can order them), the missing ones together last.
struct KeyedClasses {
    py::dict class_of;  // present key -> class
    std::int64_t missing = -1;
    std::vector<std::int64_t> counts;
};

KeyedClasses keyed_classes(py::object counter) {
    py::list keys(counter.attr("keys")());
    orva::datasets::ValueOrder order = orva::datasets::order_values(keys, true);
    KeyedClasses classes;
    for (Py_ssize_t key : order.ascending) {
        classes.class_of[keys[key]] = py::int_(classes.counts.size());
        classes.counts.push_back(counter[keys[key]].cast<std::int64_t>());
    }
    if (order.first_missing >= 0) {
        classes.missing = static_cast<std::int64_t>(classes.counts.size());
        classes.counts.push_back(0);
        for (py::handle key : keys)
            if (orva::datasets::is_missing(key)) classes.counts.back() += counter[key].cast<std::int64_t>();
    }
    return classes;
}

std::vector<std::int32_t> classes_of_values(const KeyedClasses& classes, py::object values) {
    std::vector<std::int32_t> out;
    out.reserve(py::len(values));
    for (py::handle value : values) {
        PyObject* found = PyDict_GetItemWithError(classes.class_of.ptr(), value.ptr());
        if (found)
            out.push_back(py::handle(found).cast<std::int32_t>());
        else if (PyErr_Occurred())
            throw py::error_already_set();
        else if (classes.missing >= 0 && orva::datasets::is_missing(value))
            out.push_back(static_cast<std::int32_t>(classes.missing));
        else
            pykit::raise(PyExc_ValueError, py::repr(value).cast<std::string>() + " is not in list");
    }
    return out;
}

py::array_t<double> calculate_conditionals_from_counter(py::object target_counter, py::object feature_counter,
                                                        py::object target_values, py::object feature_values) {
    KeyedClasses target = keyed_classes(target_counter);
    KeyedClasses feature = keyed_classes(feature_counter);
    std::vector<std::int32_t> target_classes = classes_of_values(target, target_values);
    std::vector<std::int32_t> feature_classes = classes_of_values(feature, feature_values);
    ck::ClassList target_list{target_classes, target.counts.size()};
    ck::ClassList feature_list{feature_classes, feature.counts.size()};
    std::vector<std::int64_t> joint;
    {
        py::gil_scoped_release release;
        joint = ck::joint_counts(target_list, feature_list);
    }
    // The shares of the feature classes come from the counting map, as the caller counted them.
    return conditional_table(std::move(joint), feature.counts, target_list.count, target_classes.size(),
                             feature_classes.size());
}

}  // namespace

ORVA_MODULE_PART("orva.datasets.utils", "conditional", m) {
    pykit::define(m, "calculate_conditional_probs",
                  pykit::as_written("(base_dataset: AbstractDataset, comparison_dataset: AbstractDataset, "
                                    "number_of_bins: int = 10) -> Dict[str, Tuple[np.ndarray, np.ndarray]]"),
                  [](const pykit::Args& a) {
                      return calculate_conditional_probs(a["base_dataset"], a["comparison_dataset"],
                                                         a["number_of_bins"]);
                  });
    pykit::define(m, "calculate_conditionals_from_counter",
                  pykit::as_written("(target_counter: Dict[Any, int], feature_counter: Dict[Any, int], "
                                    "target_values: List[Any], feature_values: List[Any]) -> np.ndarray"),
                  [](const pykit::Args& a) {
                      return calculate_conditionals_from_counter(a["target_counter"], a["feature_counter"],
                                                                 a["target_values"], a["feature_values"]);
                  });
}
