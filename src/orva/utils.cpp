// orva.utils: small stateless helpers shared across the package: splitting a table's rows into
// training, validation and testing positions, keeping feature-kind lists disjoint, guessing column
// types, locating the package data folders, loading the sample tables and pickled objects, safe
// correlations and flagging the most biased groups.
//
// These helpers validate nothing of their own: the errors of the interpreter, NumPy, pandas,
// scikit-learn and pickle reach the caller unchanged. That is why the arithmetic below is done on
// Python objects (a fraction of 1 given as the integer 1 means one row to the splitter, and its
// division by zero must be Python's own error).
#include "pykit/pykit.hpp"

namespace py = pybind11;

namespace {

py::list positions(Py_ssize_t n) {
    py::list out(n > 0 ? n : 0);
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = py::int_(i);
    return out;
}

// One call of scikit-learn's splitter on `pool`: (its first part, its second part).
std::pair<py::object, py::object> split_off(py::object pool, py::object fraction, py::object random_seed) {
    py::object splitter = py::module_::import("sklearn.model_selection").attr("train_test_split");
    py::tuple parts = splitter(pool, py::arg("test_size") = fraction, py::arg("random_state") = random_seed);
    return {parts[0], parts[1]};
}

py::tuple split_dataset(py::object df, py::object splits, py::object random_seed) {
    py::object ratio_valid = splits[py::int_(1)];
    py::object ratio_test = splits[py::int_(2)];
    Py_ssize_t n = py::len(df);

    if (ratio_valid.equal(py::int_(0))) {
        // The validation part is the last row; training and testing come from the others.
        auto [train, test] = split_off(positions(n - 1), ratio_test, random_seed);
        return py::make_tuple(py::tuple(train), py::make_tuple(n - 1), py::tuple(test));
    }
    if (ratio_valid.equal(py::int_(1))) return py::make_tuple(py::tuple(), py::tuple(positions(n)), py::tuple());

    py::object pool = positions(n);
    py::object test = py::list();
    if (!ratio_test.equal(py::float_(0.0))) std::tie(pool, test) = split_off(pool, ratio_test, random_seed);
    py::object ratio_remaining = py::int_(1) - ratio_test;
    py::object ratio_valid_adjusted = ratio_valid / ratio_remaining;
    auto [train, valid] = split_off(pool, ratio_valid_adjusted, random_seed);
    return py::make_tuple(py::tuple(train), py::tuple(valid), py::tuple(test));
}

void ensure_mutual_exclusion(py::object new_list, py::object other_lists) {
    for (py::handle other : other_lists) {
        for (py::handle name : new_list) {
            int found = PySequence_Contains(other.ptr(), name.ptr());
            if (found < 0) throw py::error_already_set();
            if (found) other.attr("remove")(name);
        }
    }
}

}  // namespace

ORVA_MODULE("orva.utils", m) {
    // What the helpers call, loaded with the module as its imports would be.
    py::module_::import("numpy");
    py::module_::import("pandas");
    py::module_::import("sklearn.model_selection");

    pykit::with_doc(pykit::def(m, "split_dataset", &split_dataset, py::arg("df"), py::arg("splits"),
                               py::arg("random_seed")),
                    "Splits the rows of `df` into (training, validation, testing) row positions.\n\n"
                    "Only the validation (`splits[1]`) and testing (`splits[2]`) fractions are read; the\n"
                    "training part receives the rest. A validation fraction of 0 puts the last row alone\n"
                    "into the validation part; a validation fraction of 1 puts every row there.");
    pykit::with_signature(
        pykit::with_doc(pykit::def(m, "ensure_mutual_exclusion", &ensure_mutual_exclusion, py::arg("new_list"),
                                   py::arg("other_lists")),
                        "Removes the names of `new_list` from each list of `other_lists`, in place."),
        "(new_list: Sequence[str], other_lists: Sequence[Sequence[str]])");
}
