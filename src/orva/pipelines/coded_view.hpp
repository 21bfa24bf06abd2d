// The coded view of a dataset that the correlation and drift measures read. Users hold text labels
// ("Male"/"Female", ">50K"), label-encoded or text categorical features and numeric columns side by
// side; the measures are defined on numbers. The view gives them one form:
// - a reference column (protected attribute or target) that holds numbers stays as it is; one that
//   holds two other values becomes 1 for the reference label (privileged group, positive outcome)
//   and 0 for the other value; one with more values, or without a label, becomes its category codes
//   (in sorted order where the values sort), which the categorical measures read;
// - a categorical feature that holds numbers stays as it is, any other becomes its category codes;
// - a continuous feature becomes floats.
// Missing values stay missing (NaN). Where no coding is possible the view raises a ValueError that
// names the column. The rows selected by segment rules are never taken from this view: rules are
// always evaluated on the values the data holds.
#pragma once

#include "kernels/thread_pool.hpp"
#include "pykit/idioms.hpp"
#include "pykit/pykit.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace orva::coded {

namespace py = pybind11;

inline py::module_ numpy() { return py::module_::import("numpy"); }
inline py::module_ pandas() { return py::module_::import("pandas"); }

// Whether the array `a` holds numbers (booleans, integers, floats).
inline bool holds_numbers(py::handle a) {
    std::string kind = py::str(a.attr("dtype").attr("kind"));
    return kind == "b" || kind == "i" || kind == "u" || kind == "f";
}

// The values of a column (Series, array or list) as a one-dimensional array. Nullable numbers
// (Int64, Float64, boolean) become floats with NaN where a value is missing; other pandas types
// (category, string, datetime) give their values as objects.
inline py::object as_array(py::handle values) {
    if (py::hasattr(values, "to_numpy")) {
        py::object dtype = py::getattr(values, "dtype", py::none());
        if (!dtype.is_none() && !py::isinstance(dtype, numpy().attr("dtype"))) {
            std::string kind = py::str(py::getattr(dtype, "kind", py::str("O")));
            if (kind == "b" || kind == "i" || kind == "u" || kind == "f")
                return values.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = numpy().attr("nan"));
            return values.attr("to_numpy")(py::arg("dtype") = "object");
        }
        return values.attr("to_numpy")();
    }
    return numpy().attr("asarray")(values);
}

[[noreturn]] inline void refuse(py::handle name, const std::string& why) {
    pykit::raise(PyExc_ValueError, "The column " + py::repr(name).cast<std::string>() + " " + why);
}

// Category codes of `a`: sorted where the values sort, else in order of first appearance; the
// categories (a pandas Index) beside them. Missing values get the code -1.
inline std::pair<py::object, py::object> factorize(py::handle a, py::handle name) {
    py::tuple result;
    try {
        result = pandas().attr("factorize")(a, py::arg("sort") = true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        try {
            result = pandas().attr("factorize")(a, py::arg("sort") = false);
        } catch (py::error_already_set& again) {
            if (!again.matches(PyExc_TypeError)) throw;
            refuse(name, "holds values that cannot be told apart as categories");
        }
    }
    return {result[0], pandas().attr("Index")(result[1])};
}

// Codes as floats, missing values (code -1) as NaN.
inline py::object codes_as_floats(py::handle codes) {
    py::module_ np = numpy();
    py::object floats = py::reinterpret_borrow<py::object>(codes).attr("astype")("float64");
    return np.attr("where")(py::reinterpret_borrow<py::object>(codes).attr("__lt__")(0), np.attr("nan"), floats);
}

// Whether `label` is a list, tuple or set of labels.
inline bool label_list(py::handle label) {
    return py::isinstance<py::list>(label) || py::isinstance<py::tuple>(label) || py::isinstance<py::set>(label);
}

// The code of `label` among `categories`, element by element for a list of labels; -1 where the
// label is no category (no row carries -1: missing values are NaN).
inline py::object code_of(py::handle label, py::handle categories) {
    if (label.is_none()) return py::none();
    if (label_list(label)) {
        py::list codes;
        for (py::handle one : label) codes.append(code_of(one, categories));
        return codes;
    }
    py::list one;
    one.append(label);
    return py::int_(categories.attr("get_indexer")(one)[py::int_(0)]);
}

// A reference column as the measures read it, with its two labels in the same form.
struct Reference {
    py::object values;
    py::object first;   // the privileged group or the positive outcome
    py::object second;  // the unprivileged group or the negative outcome
    bool recoded;       // false when the column is handed on as the data holds it
};

inline Reference reference(py::handle values, py::handle first, py::handle second, py::handle name) {
    py::module_ np = numpy();
    py::object a = as_array(values);
    if (holds_numbers(a)) return {a, py::reinterpret_borrow<py::object>(first),
                                  py::reinterpret_borrow<py::object>(second), false};
    auto [codes, categories] = factorize(a, name);
    py::ssize_t distinct = py::len(categories);
    if (distinct <= 2 && !first.is_none()) {
        py::list wanted;
        if (label_list(first))
            for (py::handle one : first) wanted.append(one);
        else
            wanted.append(first);
        py::object hits = np.attr("isin")(categories.attr("to_numpy")(), wanted);
        int found = py::int_(hits.attr("sum")()).cast<int>();
        if (distinct == 2 && found != 1)
            refuse(name, "holds " + py::repr(py::list(categories)).cast<std::string>() +
                             ", which the label " + py::repr(first).cast<std::string>() +
                             " does not split into two groups");
        // 1 for the rows of the reference label, 0 for the others; missing values stay missing.
        py::object per_category = hits.attr("astype")("float64");
        py::object coded = np.attr("where")(codes.attr("__lt__")(0), np.attr("nan"),
                                            per_category[np.attr("maximum")(codes, 0)]);
        return {coded, py::float_(1.0), py::float_(0.0), true};
    }
    return {codes_as_floats(codes), code_of(first, categories), code_of(second, categories), true};
}

// `values` of the protected attribute (`protected_` true) or the target of `dataset`, coded with
// the labels that `bias_params` (None, or a record without them, for none) gives that column.
inline Reference labelled(py::handle values, py::handle dataset, py::handle bias_params, bool protected_) {
    auto param = [&](const char* field) -> py::object {
        return bias_params.is_none() ? py::object(py::none()) : py::getattr(bias_params, field, py::none());
    };
    if (protected_)
        return reference(values, param("privileged"), param("unprivileged"),
                         py::getattr(dataset, "protected_name", py::str("protected")));
    return reference(values, param("positive_outcome_label"), param("negative_outcome_label"),
                     py::getattr(dataset, "target_name", py::str("target")));
}

// The reference columns of two datasets coded alike (the drift searches compare them): numbers stay
// as they are, anything else becomes the category codes of both columns together.
inline std::pair<py::object, py::object> reference_pair(py::handle base, py::handle comparison, py::handle name) {
    py::module_ np = numpy();
    py::object a = as_array(base), b = as_array(comparison);
    if (holds_numbers(a) && holds_numbers(b)) return {a, b};
    py::object both = np.attr("concatenate")(py::make_tuple(a.attr("astype")("object"), b.attr("astype")("object")));
    auto [codes, categories] = factorize(both, name);
    // Missing values are one category after the others, as the measures count the missing objects
    // of a column read as it is (None is one object): as NaN, each would count as a category of its own.
    py::object floats = np.attr("where")(codes.attr("__lt__")(0), py::len(categories), codes).attr("astype")("float64");
    py::ssize_t n = py::len(a);
    return {floats[py::slice(0, n, 1)], floats[py::slice(n, py::len(floats), 1)]};
}

// `frame` with its column `name` replaced by `values`, as a new frame.
inline py::object with_column(py::handle frame, py::handle name, py::handle values) {
    py::object copy = frame.attr("copy")();
    copy.attr("__setitem__")(name, values);
    return copy;
}

// A feature column `a` (an array) that does not hold numbers as the measures read it. A
// categorical column becomes the codes of its categories; with `whole` (the same column over every
// row of the data, of which `a` holds some) the categories are those of `whole`, so that a part of
// the data is coded as the whole of it is. A continuous one becomes the floats its text reads as.
inline py::object coded_column(py::handle a, py::handle name, bool categorical, py::handle whole) {
    if (categorical) {
        if (whole.is_none()) return codes_as_floats(factorize(a, name).first);
        py::object categories = factorize(as_array(whole), name).second;
        return codes_as_floats(categories.attr("get_indexer")(a));
    }
    try {
        return pandas().attr("to_numeric")(a, py::arg("errors") = "raise").attr("astype")("float64");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        refuse(name, "is a continuous feature but holds values that are not numbers; list it among the "
                     "categorical features or encode it");
    }
}

// One feature column as the measures read it: a column holding numbers as floats, any other as
// coded_column codes it.
inline py::object feature(py::handle column, py::handle name, bool categorical, py::handle whole = py::none()) {
    py::object a = as_array(column);
    if (holds_numbers(a)) return a.attr("astype")("float64");
    return coded_column(a, name, categorical, whole);
}

// A one-dimensional array of numbers that the stacking below copies into its matrix itself: its
// values' address, step and type. NumPy's own assignment serves every other column.
struct NumberColumn {
    enum class Type { f8, f4, i8, i4, i2, i1, u4, u2, u1, b1 };
    const char* data = nullptr;
    py::ssize_t stride = 0;
    Type type = Type::f8;
    py::ssize_t column = 0;  // its place in the matrix
    py::object holder;       // the array, held while it is read

    // The column `values` of `rows` numbers (aligned, in the machine's byte order, of a type
    // converted to floats by the C conversion NumPy uses too); none otherwise.
    static std::optional<NumberColumn> of(py::handle values, py::ssize_t rows, py::ssize_t column) {
        if (!py::type::of(values).is(numpy().attr("ndarray"))) return std::nullopt;
        auto a = py::reinterpret_borrow<py::array>(values);
        if (a.ndim() != 1 || a.shape(0) != rows || !(a.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_))
            return std::nullopt;
        py::dtype dtype = a.dtype();
        if (dtype.byteorder() == '>') return std::nullopt;
        static const std::pair<std::pair<char, int>, Type> kTypes[] = {
            {{'f', 8}, Type::f8}, {{'f', 4}, Type::f4}, {{'i', 8}, Type::i8}, {{'i', 4}, Type::i4},
            {{'i', 2}, Type::i2}, {{'i', 1}, Type::i1}, {{'u', 4}, Type::u4}, {{'u', 2}, Type::u2},
            {{'u', 1}, Type::u1}, {{'b', 1}, Type::b1}};
        for (const auto& [key, type] : kTypes)
            if (dtype.kind() == key.first && dtype.itemsize() == key.second)
                return NumberColumn{static_cast<const char*>(a.data()), a.strides(0), type, column,
                                    py::reinterpret_borrow<py::object>(values)};
        return std::nullopt;
    }

    template <class T>
    void copy_as(py::ssize_t from, py::ssize_t to, double* out, py::ssize_t width) const {
        for (py::ssize_t r = from; r < to; ++r)
            out[r * width + column] = static_cast<double>(*reinterpret_cast<const T*>(data + r * stride));
    }
    // Rows [from, to) into the matrix `out` of `width` columns.
    void copy(py::ssize_t from, py::ssize_t to, double* out, py::ssize_t width) const {
        switch (type) {
            case Type::f8: return copy_as<double>(from, to, out, width);
            case Type::f4: return copy_as<float>(from, to, out, width);
            case Type::i8: return copy_as<std::int64_t>(from, to, out, width);
            case Type::i4: return copy_as<std::int32_t>(from, to, out, width);
            case Type::i2: return copy_as<std::int16_t>(from, to, out, width);
            case Type::i1: return copy_as<std::int8_t>(from, to, out, width);
            case Type::u4: return copy_as<std::uint32_t>(from, to, out, width);
            case Type::u2: return copy_as<std::uint16_t>(from, to, out, width);
            case Type::u1: return copy_as<std::uint8_t>(from, to, out, width);
            case Type::b1: return copy_as<bool>(from, to, out, width);
        }
    }
};

// The columns `columns` copied into the row-major float matrix `out` of `rows` x `width`, in
// pieces of rows on threads.
inline void copy_columns(const std::vector<NumberColumn>& columns, double* out, py::ssize_t rows, py::ssize_t width) {
    if (columns.empty() || rows == 0) return;
    const auto n = static_cast<std::size_t>(rows);
    py::gil_scoped_release release;
    const orva::kernels::Pieces pieces(n, std::size_t{1} << 14);
    orva::kernels::spread(pieces.count, n * columns.size(), [&](std::size_t k) {
        const auto from = static_cast<py::ssize_t>(pieces.from(k)), to = static_cast<py::ssize_t>(pieces.to(k));
        for (const NumberColumn& c : columns) c.copy(from, to, out, width);
    });
}

// `count` coded columns (arrays of `rows` numbers, whose floats are those of `astype("float64")`)
// side by side as one float matrix, `column(j)` giving the j-th. A column made for the matrix is
// copied into it as it comes, so that no more than one of them is held beside it; the columns
// that are views of the data are copied together at the end.
template <class Column>
inline py::object stacked(py::ssize_t rows, py::ssize_t count, Column&& column) {
    py::array matrix = numpy().attr("empty")(py::make_tuple(rows, count), py::arg("dtype") = "float64");
    double* out = static_cast<double*>(matrix.mutable_data());
    py::object all_rows = py::slice(py::none(), py::none(), py::none());
    std::vector<NumberColumn> views;
    for (py::ssize_t j = 0; j < count; ++j) {
        py::object values = column(j);
        if (auto numbers = NumberColumn::of(values, rows, j)) {
            const bool view = !(py::reinterpret_borrow<py::array>(values).flags() & py::detail::npy_api::NPY_ARRAY_OWNDATA_);
            if (view) {
                views.push_back(std::move(*numbers));
            } else {
                copy_columns({*numbers}, out, rows, count);
            }
            continue;
        }
        matrix[py::make_tuple(all_rows, j)] = values;
    }
    copy_columns(views, out, rows, count);
    return matrix;
}

// The feature table `rows` (a DataFrame, or an array whose columns are `names`) as one float
// matrix, a column per feature in the order of `names`. `categorical` names the categorical
// features; with `whole` (a DataFrame of every row of the data, `rows` being some of them) their
// categories are taken from it.
inline py::object features(py::handle rows, py::handle names, py::handle categorical, py::handle whole = py::none()) {
    py::object frame = py::reinterpret_borrow<py::object>(rows);
    if (!py::isinstance(frame, pandas().attr("DataFrame")))
        frame = pandas().attr("DataFrame")(frame, py::arg("columns") = names);
    py::list listed(py::reinterpret_borrow<py::object>(names));
    py::object all_rows = py::slice(py::none(), py::none(), py::none());
    return stacked(py::len(frame), py::len(listed), [&](py::ssize_t i) {
        py::object name = listed[i];
        py::object values = as_array(frame.attr("iloc")[py::make_tuple(all_rows, i)]);
        if (holds_numbers(values)) return values;
        py::object whole_column = whole.is_none() ? py::object(py::none())
                                                  : py::object(whole.attr("iloc")[py::make_tuple(all_rows, i)]);
        return coded_column(values, name, !categorical.is_none() && categorical.contains(name), whole_column);
    });
}

// A table of features whose kinds are not known (what a metric is handed): a numeric array stays
// as it is; a DataFrame or an array of objects becomes a float matrix, each column that holds
// numbers (or text that reads as numbers) as floats and any other as the codes of its categories
// among the rows given.
inline py::object table(py::handle data) {
    py::object frame = py::reinterpret_borrow<py::object>(data);
    if (!py::isinstance(frame, pandas().attr("DataFrame"))) {
        py::object a = numpy().attr("asarray")(frame);
        if (holds_numbers(a) || a.attr("ndim").cast<int>() != 2) return a;
        frame = pandas().attr("DataFrame")(a);
    }
    // Columns of objects that all are numbers read as numbers.
    frame = frame.attr("infer_objects")();
    py::object names = frame.attr("columns");
    py::object all_rows = py::slice(py::none(), py::none(), py::none());
    return stacked(py::len(frame), py::len(names), [&](py::ssize_t i) {
        py::object name = names[py::int_(i)];
        py::object column = frame.attr("iloc")[py::make_tuple(all_rows, i)];
        py::object a = as_array(column);
        bool categorical = !holds_numbers(a);
        if (categorical) {
            try {
                pandas().attr("to_numeric")(a, py::arg("errors") = "raise");
                categorical = false;
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
            }
        }
        return feature(column, name, categorical);
    });
}

// The feature table of `part` ("features", "features_training", "features_validation" or
// "features_testing") of a pandas `dataset` as the dataset holds it, when the features are every
// column of the held tables in their order (no identifier or date feature): the table its accessor
// would copy. None otherwise. For reading only: a table handed on to code that may write into it
// (a model, a user's callable) comes from the accessor.
inline py::object held_table(py::handle dataset, const char* part) {
    static const std::pair<const char*, const char*> kHeld[] = {{"features", "_all_features"},
                                                                {"features_training", "_x_train"},
                                                                {"features_validation", "_x_valid"},
                                                                {"features_testing", "_x_test"}};
    const char* field = nullptr;
    for (const auto& [accessor, held] : kHeld)
        if (std::strcmp(accessor, part) == 0) field = held;
    py::object ids = py::getattr(dataset, "_id_indices", py::none()), dates = py::getattr(dataset, "_date_indices", py::none());
    py::object table = field ? py::getattr(dataset, field, py::none()) : py::object(py::none());
    const bool every_column = py::isinstance<py::list>(ids) && py::isinstance<py::list>(dates) && py::len(ids) == 0 &&
                              py::len(dates) == 0 && py::isinstance(table, pandas().attr("DataFrame"));
    return every_column ? table : py::object(py::none());
}

// The held table of `part` (see `held_table`), else what the dataset's accessor gives.
inline py::object held_features(py::handle dataset, const char* part) {
    py::object table = held_table(dataset, part);
    return table.is_none() ? py::object(dataset.attr(part)) : table;
}

// Every row of the features of `dataset` as a DataFrame, its columns those of `names` (the
// dataset's feature names when none), from which the coded view of a part of them takes its
// categories; none when the dataset holds its features otherwise or lacks one of the columns.
inline py::object whole_features(py::handle dataset, py::handle names = py::none()) {
    if (dataset.is_none()) return py::none();
    // The held table, where there is one, is what the accessor would copy: the accessor is asked
    // (and so makes its copy) only for a dataset that holds none.
    py::object whole = held_table(dataset, "features");
    if (whole.is_none()) {
        if (!py::hasattr(dataset, "features")) return py::none();
        whole = dataset.attr("features");
    }
    if (!py::isinstance(whole, pandas().attr("DataFrame"))) return py::none();
    py::object wanted = names.is_none() ? py::getattr(dataset, "feature_names", py::none())
                                        : py::reinterpret_borrow<py::object>(names);
    if (wanted.is_none()) return py::none();
    py::object columns = pandas().attr("Index")(wanted);
    if (!pykit::truthy(columns.attr("isin")(whole.attr("columns")).attr("all")()) ||
        !pykit::truthy(whole.attr("columns").attr("is_unique")))
        return py::none();
    // Read only: the table itself when it holds the wanted columns in their order.
    if (pykit::truthy(whole.attr("columns").attr("equals")(columns))) return whole;
    return whole[py::list(wanted)];
}

// The rows `part` of the features of `dataset` (a DataFrame of some of its rows) coded as the
// whole dataset codes them; none when `part` is not such a table (a metric then codes what it is
// handed, see `table`).
inline py::object part_of(py::handle part, py::handle dataset) {
    if (!py::isinstance(part, pandas().attr("DataFrame"))) return py::none();
    py::object whole = whole_features(dataset, part.attr("columns"));
    if (whole.is_none()) return py::none();
    return features(part, part.attr("columns"), py::getattr(dataset, "categorical_features", py::none()), whole);
}

// What a pass over a one-dimensional array of objects tells the data check without factorising it:
// whether every value is a Python str or a missing value (None, float NaN), which always code as
// categories; and, when at most two distinct texts occur, those texts
// (`distinct` is 3 once a third one is met).
struct TextScan {
    bool plain = false;
    int distinct = 0;
    PyObject* texts[2] = {nullptr, nullptr};
};

// Whether two str objects hold the same text (equal texts share their storage kind).
inline bool same_text(PyObject* a, PyObject* b) {
    if (a == b) return true;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<std::size_t>(n) * PyUnicode_KIND(a)) == 0;
}

// The items of a one-dimensional array of objects, read in place; empty for any other value.
struct ObjectItems {
    const char* data = nullptr;
    py::ssize_t size = 0, stride = 0;
    PyObject* operator[](py::ssize_t i) const { return *reinterpret_cast<PyObject* const*>(data + i * stride); }
    // Asks for the object of item i ahead of reading it (items of a shuffled column lie scattered
    // in memory, and reading them one by one waits for each): both cache lines that its header
    // and a short text may straddle.
    void prefetch(py::ssize_t i) const {
        if (i >= size) return;
        const char* object = reinterpret_cast<const char*>((*this)[i]);
        __builtin_prefetch(object);
        __builtin_prefetch(object + 63);
    }
    static constexpr py::ssize_t kAhead = 16;
};

inline std::optional<ObjectItems> object_items(py::handle values) {
    if (!py::isinstance<py::array>(values)) return std::nullopt;
    auto a = py::reinterpret_borrow<py::array>(values);
    if (a.ndim() != 1 || a.dtype().kind() != 'O') return std::nullopt;
    return ObjectItems{static_cast<const char*>(a.data()), a.shape(0), a.strides(0)};
}

// pandas' missing-value marker `pandas.NA`, a single object.
inline PyObject* pandas_na() {
    static PyObject* const na = py::object(pandas().attr("NA")).release().ptr();
    return na;
}

// The positions of pandas' NA among the items of a one-dimensional object array; none where it
// holds none (or is another array).
inline std::optional<py::array_t<bool>> na_items(py::handle values) {
    PyObject* const na = pandas_na();
    auto items = object_items(values);
    if (!items) return std::nullopt;
    std::optional<py::array_t<bool>> out;
    for (py::ssize_t i = 0; i < items->size; ++i) {
        if ((*items)[i] != na) continue;
        if (!out) {
            out.emplace(items->size);
            std::fill_n(out->mutable_data(), items->size, false);
        }
        out->mutable_data()[i] = true;
    }
    return out;
}

// `compare(a, b)` of one-dimensional object arrays (or an array and a value) as NumPy compares them,
// where pandas' NA, which has no truth value for NumPy to read, compares as a missing number (NaN)
// does, as pandas compares a missing value: equal to nothing, unequal to everything.
template <class Compare>
py::object compared_without_na(py::handle a, py::handle b, Compare compare) {
    try {
        return compare(a, b);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        auto in_a = na_items(a), in_b = na_items(b);
        if (!in_a && !in_b) throw;
        py::object where = numpy().attr("where"), nan = py::float_(std::numeric_limits<double>::quiet_NaN());
        py::object x = in_a ? where(*in_a, nan, a) : py::reinterpret_borrow<py::object>(a);
        py::object y = in_b ? where(*in_b, nan, b) : py::reinterpret_borrow<py::object>(b);
        return compare(x, y);
    }
}

// `a == b` as NumPy compares, pandas' NA equal to nothing (see compared_without_na): a missing label
// is no outcome and matches no prediction.
inline py::object equals(py::handle a, py::handle b) {
    return compared_without_na(a, b, [](py::handle x, py::handle y) { return pykit::equals(x, y); });
}

// The rows of `values` that `split(values, value)` selects (`==`, `!=`, `<=` ...), pandas' NA among
// them as a missing value (see compared_without_na).
inline py::object split_rows(py::handle split, py::handle values, py::handle value) {
    return compared_without_na(values, value, [&](py::handle x, py::handle y) { return split(x, y); });
}

// Reads items [0, n) of arrays of objects in pieces of at least `rows` on threads (`size` sizes the
// work for `spread`). The interpreter stays locked meanwhile, so that nothing changes the items while
// the threads read them (they only read). `read(from, to, ready_here)` gives a piece's result, or
// none where it met a str whose text is not ready and `ready_here` is false (off the interpreter's
// thread); such a piece is read again on the interpreter's thread, which readies the text. The
// results, in the order of the pieces.
template <class Read>
auto read_in_pieces(std::size_t n, std::size_t rows, std::size_t size, Read read) {
    using Part = typename std::invoke_result_t<Read, std::size_t, std::size_t, bool>::value_type;
    const orva::kernels::Pieces pieces(n, rows);
    std::vector<std::optional<Part>> parts(pieces.count);
    // A single piece is read on this thread.
    orva::kernels::spread(pieces.count, size,
                          [&](std::size_t k) { parts[k] = read(pieces.from(k), pieces.to(k), pieces.count == 1); });
    std::vector<Part> out;
    out.reserve(pieces.count);
    for (std::size_t k = 0; k < pieces.count; ++k)
        out.push_back(parts[k] ? std::move(*parts[k]) : *read(pieces.from(k), pieces.to(k), true));
    return out;
}

// The scan of items [from, to). With `ready_here` false (off the interpreter's thread) a str whose
// text is not ready yet leaves the scan to the interpreter's thread (none), which readies it.
inline std::optional<TextScan> scan_texts(const ObjectItems& items, py::ssize_t from, py::ssize_t to, bool ready_here) {
    TextScan scan;
    for (py::ssize_t i = from; i < to; ++i) {
        items.prefetch(i + ObjectItems::kAhead);
        PyObject* v = items[i];
        if (v == Py_None || (PyFloat_CheckExact(v) && std::isnan(PyFloat_AS_DOUBLE(v)))) continue;
        if (!PyUnicode_CheckExact(v)) return scan;
        if (!PyUnicode_IS_READY(v)) {
            if (!ready_here) return std::nullopt;
            if (PyUnicode_READY(v) < 0) return scan;
        }
        if (scan.distinct > 2) continue;
        bool seen = false;
        for (int k = 0; k < scan.distinct && !seen; ++k) seen = same_text(scan.texts[k], v);
        if (seen) continue;
        if (scan.distinct < 2) scan.texts[scan.distinct] = v;
        ++scan.distinct;
    }
    scan.plain = true;
    return scan;
}

// The scan of the items after `scan`'s, `later`, added to it: the texts first met in it after
// those met before.
inline void add_scan(TextScan& scan, const TextScan& later) {
    scan.plain = scan.plain && later.plain;
    if (later.distinct > 2) scan.distinct = 3;
    for (int j = 0; j < std::min(later.distinct, 2) && scan.distinct <= 2; ++j) {
        bool seen = false;
        for (int k = 0; k < scan.distinct && !seen; ++k) seen = same_text(scan.texts[k], later.texts[j]);
        if (seen) continue;
        if (scan.distinct < 2) scan.texts[scan.distinct] = later.texts[j];
        ++scan.distinct;
    }
}

inline TextScan text_scan(py::handle values) {
    auto items = object_items(values);
    if (!items) return {};
    const auto n = static_cast<std::size_t>(items->size);
    auto parts = read_in_pieces(n, std::size_t{1} << 14, n, [&](std::size_t from, std::size_t to, bool ready_here) {
        return scan_texts(*items, static_cast<py::ssize_t>(from), static_cast<py::ssize_t>(to), ready_here);
    });
    TextScan scan = parts[0];
    for (std::size_t k = 1; k < parts.size() && scan.plain; ++k) add_scan(scan, parts[k]);
    return scan;
}

// Whether a one-dimensional array of objects holds a Python str (read up to the first one).
inline bool holds_text(py::handle values) {
    auto items = object_items(values);
    if (!items) return false;
    for (py::ssize_t i = 0; i < items->size; ++i)
        if (PyUnicode_Check((*items)[i])) return true;
    return false;
}

// Whether `reference` would take the column `values` without refusing it, told from a pass over
// its values: a column of texts (and missing values) codes; with a label given as one str, two
// distinct texts must hold it exactly once. False where only `reference` itself can tell.
inline bool reference_codes(py::handle values, py::handle first) {
    TextScan scan = text_scan(values);
    if (!scan.plain) return false;
    if (first.is_none() || scan.distinct > 2) return true;
    if (!PyUnicode_CheckExact(first.ptr()) || PyUnicode_READY(first.ptr()) < 0 || scan.distinct == 0) return false;
    int found = 0;
    for (int k = 0; k < scan.distinct; ++k) found += same_text(scan.texts[k], first.ptr());
    return scan.distinct < 2 || found == 1;
}

// Refuses the feature table `frame` (a DataFrame whose columns are `names`) when `features` would
// refuse it, with the same error, without building the coded view: a column of numbers always
// codes, any other is coded as `feature` codes it and the result dropped.
inline void check_features(py::handle frame, py::handle names, py::handle categorical) {
    py::ssize_t i = 0;
    py::object all_rows = py::slice(py::none(), py::none(), py::none());
    // The frame's columns in their order, as `iloc` gives each (which is asked where the frame
    // holds fewer columns than there are names, and refuses the position as it does).
    py::iterator columns = py::iter(frame.attr("items")());
    for (py::handle name : names) {
        py::object column;
        if (columns != py::iterator::sentinel()) column = py::reinterpret_borrow<py::tuple>(*columns++)[1];
        else column = frame.attr("iloc")[py::make_tuple(all_rows, i)];
        ++i;
        py::object dtype = py::getattr(column, "dtype", py::none());
        if (py::isinstance(dtype, numpy().attr("dtype")) && holds_numbers(column)) continue;
        const bool is_categorical = !categorical.is_none() && categorical.contains(name);
        if (is_categorical && text_scan(as_array(column)).plain) continue;  // codes as categories
        feature(column, name, is_categorical);
    }
}

// Whether the text `label` reads as a Python float: what pandas reads as a number does.
inline bool reads_as_number(py::handle label) {
    PyObject* number = PyFloat_FromString(label.ptr());
    if (!number) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    Py_DECREF(number);
    return true;
}

// Whether `label`, or one of a list of labels, is a text that reads as a number.
inline bool names_number(py::handle label) {
    if (PyUnicode_Check(label.ptr())) return reads_as_number(label);
    if (!label_list(label)) return false;
    for (py::handle one : label)
        if (PyUnicode_Check(one.ptr()) && reads_as_number(one)) return true;
    return false;
}

// `label` as a column of numbers holds it: a text that reads as a number among `values` (an array
// of numbers) becomes that number, as the dataset builders read a column whose texts all read as
// numbers; a list, tuple or set of labels label by label. Any other label is returned as it is.
inline py::object number_label(py::handle label, py::handle values) {
    if (PyUnicode_Check(label.ptr())) {
        if (!reads_as_number(label)) return py::reinterpret_borrow<py::object>(label);
        py::object number;
        try {
            py::list one;
            one.append(label);
            number = pandas().attr("to_numeric")(pandas().attr("Series")(one)).attr("iloc")[py::int_(0)];
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
            return py::reinterpret_borrow<py::object>(label);
        }
        if (pykit::truthy(numpy().attr("isin")(number, values))) return number;
        return py::reinterpret_borrow<py::object>(label);
    }
    if (label_list(label)) {
        py::list labels;
        bool changed = false;
        for (py::handle one : label) {
            py::object held = number_label(one, values);
            changed = changed || !held.is(one);
            labels.append(held);
        }
        if (!changed) return py::reinterpret_borrow<py::object>(label);
        if (py::isinstance<py::tuple>(label)) return py::tuple(labels);
        if (py::isinstance<py::set>(label)) return py::set(labels);
        return std::move(labels);
    }
    return py::reinterpret_borrow<py::object>(label);
}

// `bias_params` with the labels of the target and of the protected attribute as `dataset` holds
// those columns (number_label): labels "1" and "0" name a target the builders read as 1 and 0.
// The same object where no label changes.
inline py::object held_labels(py::handle dataset, py::handle bias_params) {
    if (bias_params.is_none()) return py::reinterpret_borrow<py::object>(bias_params);
    py::dict changes;
    auto relabel = [&](const char* column, std::initializer_list<const char*> fields) {
        py::object values;
        for (const char* field : fields) {
            py::object label = py::getattr(bias_params, field, py::none());
            if (!names_number(label)) continue;
            if (!values) {
                py::object held = py::getattr(dataset, column, py::none());
                if (held.is_none()) return;
                values = as_array(held);
                if (!holds_numbers(values)) return;
            }
            py::object as_held = number_label(label, values);
            if (!as_held.is(label)) changes[field] = as_held;
        }
    };
    relabel("target", {"positive_outcome_label", "negative_outcome_label"});
    relabel("protected", {"privileged", "unprivileged"});
    if (changes.empty()) return py::reinterpret_borrow<py::object>(bias_params);
    return py::module_::import("dataclasses").attr("replace")(bias_params, **changes);
}

// Checks every row of `dataset` once, so that a scan refuses data it cannot code before it records
// anything (as the coded view would refuse it): its features, its target (labelled by `bias_params`
// when given) and, with `with_protected`, its protected attribute.
inline void require(py::handle dataset, py::handle bias_params, bool with_protected) {
    // Only data held in tables is checked here; other data is coded as the steps read it.
    py::object table = held_table(dataset, "features");
    if (table.is_none()) table = py::getattr(dataset, "features", py::none());
    if (!py::isinstance(table, pandas().attr("DataFrame"))) return;
    check_features(table, dataset.attr("feature_names"), dataset.attr("categorical_features"));
    auto label = [&](const char* field) -> py::object {
        return bias_params.is_none() ? py::object(py::none()) : py::getattr(bias_params, field, py::none());
    };
    py::object target = py::getattr(dataset, "target", py::none());
    if (!target.is_none() && py::len(target) > 0) {
        py::object values = as_array(target);
        // Metrics count labelled rows only: a target without a label leaves them nothing to count.
        if (!holds_text(values) && pykit::truthy(pandas().attr("isna")(values).attr("all")()))
            refuse(py::getattr(dataset, "target_name", py::str("target")), "holds no labels: every value is missing");
        if (!reference_codes(values, label("positive_outcome_label"))) labelled(target, dataset, bias_params, false);
    }
    if (with_protected) {
        py::object protected_ = dataset.attr("protected");
        if (!reference_codes(as_array(protected_), label("privileged")))
            labelled(protected_, dataset, bias_params, true);
    }
}

}  // namespace orva::coded
