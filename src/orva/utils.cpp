// orva.utils: small stateless helpers shared across the package: splitting a table's rows into
// training, validation and testing positions, keeping feature-kind lists disjoint, guessing column
// types, locating the package data folders, loading the sample tables and pickled objects, safe
// correlations and flagging the most biased groups.
//
// These helpers validate nothing of their own: the errors of the interpreter, NumPy, pandas,
// scikit-learn and pickle reach the caller unchanged. That is why the arithmetic below is done on
// Python objects (a fraction of 1 given as the integer 1 means one row to the splitter, and its
// division by zero must be Python's own error).
#include "orva/utils.hpp"
#include "pykit/pykit.hpp"

#include <algorithm>
#include <cmath>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace py = pybind11;

namespace {

py::list positions(Py_ssize_t n) {
    py::list out(n > 0 ? n : 0);
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = py::int_(i);
    return out;
}

// One call of scikit-learn's splitter on `pool`, positions held in a NumPy array: (its first part,
// its second part), arrays too. The splitter draws its permutation from the number of rows and the
// seed alone, so the positions split as their list would, only without a Python object per row.
std::pair<py::object, py::object> split_off(py::object pool, py::object fraction, py::object random_seed) {
    py::object splitter = py::module_::import("sklearn.model_selection").attr("train_test_split");
    py::tuple parts = splitter(pool, py::arg("test_size") = fraction, py::arg("random_state") = random_seed);
    return {parts[0], parts[1]};
}

// The positions 0 .. n-1 as a NumPy array (none for n below 1).
py::object position_array(Py_ssize_t n) { return py::module_::import("numpy").attr("arange")(n > 0 ? n : 0); }

}  // namespace

namespace orva::utils {

py::tuple as_tuple(py::object part, py::handle ints) {
    // A one-dimensional int64 array: its positions read in place, as `tolist` would give them.
    if (py::isinstance<py::array>(part)) {
        auto a = py::reinterpret_borrow<py::array>(part);
        if (a.ndim() == 1 && a.dtype().kind() == 'i' && a.dtype().itemsize() == 8 && a.dtype().byteorder() != '>') {
            const Py_ssize_t n = a.shape(0), stride = a.strides(0);
            const char* data = static_cast<const char*>(a.data());
            const Py_ssize_t shared = ints ? PyList_GET_SIZE(ints.ptr()) : 0;
            py::tuple out(n);
            // The shared ints of shuffled positions lie scattered in memory: each is asked for a
            // few positions ahead of its reference count's increment.
            constexpr Py_ssize_t kAhead = 16;
            for (Py_ssize_t i = 0; i < n; ++i) {
                if (i + kAhead < n) {
                    const auto ahead = *reinterpret_cast<const std::int64_t*>(data + (i + kAhead) * stride);
                    if (ahead >= 0 && ahead < shared) __builtin_prefetch(PyList_GET_ITEM(ints.ptr(), ahead), 1);
                }
                const auto v = *reinterpret_cast<const std::int64_t*>(data + i * stride);
                PyObject* item;
                if (v >= 0 && v < shared) {
                    item = PyList_GET_ITEM(ints.ptr(), v);
                    Py_INCREF(item);
                } else {
                    item = PyLong_FromLongLong(v);
                    if (!item) throw py::error_already_set();
                }
                PyTuple_SET_ITEM(out.ptr(), i, item);
            }
            return out;
        }
    }
    return py::tuple(py::hasattr(part, "tolist") ? part.attr("tolist")() : part);
}

py::tuple split_parts(py::handle df, Py_ssize_t n, py::object splits, py::object random_seed) {
    py::object ratio_valid = splits[py::int_(1)];
    py::object ratio_test = splits[py::int_(2)];
    if (n < 0) n = py::len(df);

    if (ratio_valid.equal(py::int_(0))) {
        // The validation part is the last row; training and testing come from the others.
        auto [train, test] = split_off(position_array(n - 1), ratio_test, random_seed);
        return py::make_tuple(train, py::make_tuple(n - 1), test);
    }
    if (ratio_valid.equal(py::int_(1))) return py::make_tuple(py::tuple(), py::tuple(positions(n)), py::tuple());

    py::object pool = position_array(n);
    py::object test = py::list();
    if (!ratio_test.equal(py::float_(0.0))) std::tie(pool, test) = split_off(pool, ratio_test, random_seed);
    py::object ratio_remaining = py::int_(1) - ratio_test;
    py::object ratio_valid_adjusted = ratio_valid / ratio_remaining;
    auto [train, valid] = split_off(pool, ratio_valid_adjusted, random_seed);
    return py::make_tuple(train, valid, test);
}

void release_free_heap() noexcept {
#if defined(__GLIBC__)
#if __GLIBC_PREREQ(2, 33)
    // The most free memory glibc's own trimming leaves at the top of a heap (twice its largest
    // threshold for serving large blocks by mmap).
    constexpr size_t kept = size_t(64) << 20;
    if (mallinfo2().fordblks <= kept) return;
#endif
    malloc_trim(0);
#endif
}

}  // namespace orva::utils

namespace {

py::tuple split_dataset(py::object df, py::object splits, py::object random_seed) {
    py::tuple parts = orva::utils::split_parts(df, -1, splits, random_seed);
    return py::make_tuple(orva::utils::as_tuple(parts[0]), orva::utils::as_tuple(parts[1]),
                          orva::utils::as_tuple(parts[2]));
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

// --- column types ------------------------------------------------------------------------------

// A column whose distinct values number fewer than this share of the rows is categorical.
constexpr double kCategoricalShare = 0.001;

py::list numeric_types() {
    return py::cast(std::vector<std::string>{"int16", "int32", "int64", "float16", "float32", "float64"});
}

// Whether `distinct` values over `rows` rows are few enough to call the column categorical; the
// division is Python's, so an empty table fails as Python fails.
bool few_distinct(Py_ssize_t distinct, Py_ssize_t rows) {
    py::object share = py::int_(distinct) / py::int_(rows);
    return share.cast<double>() < kCategoricalShare;
}

py::tuple guess_cont_cat_col(py::object data, py::object names_col) {
    py::module_ np = py::module_::import("numpy");
    py::object numerics = numeric_types();
    py::object cat_col = py::list();

    if (py::isinstance(data, py::module_::import("pandas").attr("DataFrame"))) {
        py::object columns = data.attr("columns");
        py::object by_position = data.attr("iloc");
        Py_ssize_t rows = py::len(data);
        for (Py_ssize_t i = 0, n = py::len(columns); i < n; ++i) {
            py::object column = by_position[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
            bool categorical = few_distinct(py::len(column.attr("unique")()), rows) ||
                               !numerics.contains(column.attr("dtype"));
            if (categorical) cat_col.attr("append")(columns[py::int_(i)]);
        }
    }
    if (py::isinstance(data, np.attr("ndarray"))) {
        py::object shape = data.attr("shape");
        Py_ssize_t ncols = shape[py::int_(1)].cast<Py_ssize_t>();
        Py_ssize_t rows = shape[py::int_(0)].cast<Py_ssize_t>();
        for (Py_ssize_t i = 0; i < ncols; ++i) {
            py::object column = data[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
            if (few_distinct(py::len(np.attr("unique")(column)), rows)) cat_col.attr("append")(names_col[py::int_(i)]);
        }
        // An array of text or objects is categorical throughout.
        if (!numerics.contains(data.attr("dtype"))) cat_col = names_col.attr("copy")();
    }

    py::set categorical(cat_col);
    py::object continuous = py::set(names_col) - categorical;
    py::object text = py::module_::import("builtins").attr("str");
    auto as_text = [&](py::object names) { return np.attr("array")(py::list(names), py::arg("dtype") = text); };
    return py::make_tuple(as_text(categorical), as_text(continuous));
}

// --- package data, samples and object files ---------------------------------------------------------

py::object get_sample_data_path(py::object folder_name) {
    py::object package_file = py::module_::import("sys").attr("modules")["orva"].attr("__file__");
    py::object path = py::module_::import("pathlib").attr("Path")(package_file);
    py::object parent = path.attr("parent");
    if (path.attr("name").attr("endswith")(".py").cast<bool>()) return parent / folder_name;
    return parent / py::str("orva") / folder_name;
}

// The file names of the shipped samples: the pickle and CSV files of the sample folder.
std::vector<std::string> sample_files(py::object folder) {
    std::vector<std::string> names;
    for (py::handle entry : folder.attr("iterdir")()) {
        auto name = entry.attr("name").cast<std::string>();
        bool known = name.ends_with(".pkl") || name.ends_with(".csv");
        if (known && entry.attr("is_file")().cast<bool>()) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Calls `use(file)` on `path` opened in `mode`, closing the file on every path.
template <typename F>
py::object with_open_file(py::object path, const char* mode, F&& use) {
    py::object file = py::module_::import("builtins").attr("open")(path, mode);
    py::object result;
    try {
        result = use(file);
    } catch (...) {
        try {
            file.attr("close")();
        } catch (py::error_already_set&) {
        }
        throw;
    }
    file.attr("close")();
    return result;
}

py::object load_sample(py::object filename) {
    // Only the files shipped in the sample folder are loaded: the name is matched against them,
    // never joined to the folder as a path, so no other file can be reached.
    py::object folder = get_sample_data_path(py::str("sample_data"));
    std::vector<std::string> shipped = sample_files(folder);
    auto is_shipped = [&](const py::object& name) {
        return py::isinstance<py::str>(name) &&
               std::binary_search(shipped.begin(), shipped.end(), name.cast<std::string>());
    };
    py::object name = filename;
    if (py::object pkl = filename + py::str(".pkl"); is_shipped(pkl))
        name = pkl;
    else if (py::object csv = filename + py::str(".csv"); is_shipped(csv))
        name = csv;
    else if (!is_shipped(filename)) {
        std::string known;
        for (const auto& f : shipped) known += (known.empty() ? "" : ", ") + f.substr(0, f.size() - 4);
        pykit::raise(PyExc_ValueError, py::repr(filename).cast<std::string>() +
                                           " is not a sample of orva; the samples are: " + known);
    }
    bool pickled = name.cast<std::string>().ends_with(".pkl");
    return with_open_file(folder / name, "rb", [&](py::object file) {
        if (pickled) return py::module_::import("pickle").attr("load")(file);
        return py::module_::import("pandas").attr("read_csv")(file);
    });
}

void save_obj(py::object obj, py::object name, py::object path) {
    py::object target = path + name + py::str(".pkl");
    with_open_file(target, "wb", [&](py::object file) {
        return py::module_::import("pickle").attr("dump")(obj, file, py::arg("protocol") = 4);
    });
}

py::object load_obj(py::object name, py::object path) {
    py::object source = path / (name + py::str(".pkl"));
    return with_open_file(source, "rb", [](py::object file) { return py::module_::import("pickle").attr("load")(file); });
}

// --- correlations and biased groups --------------------------------------------------------------------

// The Pearson correlation of x and y, 0.0 when either holds fewer than two distinct values or the
// coefficient is undefined.
double correlation_or_zero(py::object x, py::object y, bool absolute) {
    py::module_ np = py::module_::import("numpy");
    if (py::len(np.attr("unique")(x)) < 2 || py::len(np.attr("unique")(y)) < 2) return 0.0;
    double r = np.attr("corrcoef")(x, y)[py::make_tuple(0, 1)].cast<double>();
    if (std::isnan(r)) return 0.0;
    return absolute ? std::fabs(r) : r;
}

py::list flag_biased_groups(py::object metric_group, py::object cutoff) {
    py::object isnan = py::module_::import("numpy").attr("isnan");
    py::dict valid;
    for (py::handle item : metric_group.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        if (!py::bool_(isnan(kv[1]))) valid[kv[0]] = kv[1];
    }
    py::object builtins = py::module_::import("builtins");
    py::object group_size_biased = builtins.attr("int")(py::int_(py::len(valid)) * cutoff);
    py::object ranked = builtins.attr("sorted")(valid, py::arg("key") = valid.attr("get"), py::arg("reverse") = true);
    py::object top_biased = ranked[py::reinterpret_steal<py::object>(PySlice_New(nullptr, group_size_biased.ptr(), nullptr))];
    py::list flagged;
    for (py::handle label : top_biased)
        if (py::object(valid[label]) > py::int_(0)) flagged.append(label);
    return flagged;
}

}  // namespace

ORVA_MODULE("orva.utils", m) {
    // What the helpers call, loaded with the module as its imports would be.
    py::module_::import("numpy");
    py::module_::import("pandas");
    py::module_::import("sklearn.model_selection");

    using pykit::as_written;
    using pykit::Args;
    pykit::with_doc(pykit::define(m, "split_dataset", as_written("(df, splits, random_seed)"),
                                  [](const Args& a) { return split_dataset(a["df"], a["splits"], a["random_seed"]); }),
                    "Splits the rows of `df` into (training, validation, testing) row positions.\n\n"
                    "Only the validation (`splits[1]`) and testing (`splits[2]`) fractions are read; the\n"
                    "training part receives the rest. A validation fraction of 0 puts the last row alone\n"
                    "into the validation part; a validation fraction of 1 puts every row there.");
    pykit::with_doc(
        pykit::define(m, "ensure_mutual_exclusion",
                      as_written("(new_list: Sequence[str], other_lists: Sequence[Sequence[str]])"),
                      [](const Args& a) { ensure_mutual_exclusion(a["new_list"], a["other_lists"]); }),
        "Removes the names of `new_list` from each list of `other_lists`, in place.");
    // Kept a plain native function with named parameters: orva.orva_dataissues.utils serves its native
    // target under its own name and signature.
    pykit::with_doc(pykit::def(m, "guess_cont_cat_col", &guess_cont_cat_col, py::arg("data") = py::none(),
                               py::arg("names_col") = py::none()),
                    "Guesses which columns are categorical and which continuous.\n\n"
                    "A column is categorical when it holds fewer than one distinct value per thousand rows or\n"
                    "when its element type is not a 16-, 32- or 64-bit integer or float. Returns two arrays\n"
                    "of names as text: (categorical, continuous).");
    pykit::with_doc(pykit::define(m, "_get_sample_data_path", as_written("(folder_name='sample_data') -> Path"),
                                  [](const Args& a) { return get_sample_data_path(a["folder_name"]); }),
                    "The path of the data folder `folder_name` inside the installed package.");
    pykit::with_doc(pykit::define(m, "load_sample", as_written("(filename: str) -> Any"),
                                  [](const Args& a) { return load_sample(a["filename"]); }),
                    "Loads a sample table shipped with orva, by name (with or without its ending).\n\n"
                    "The samples are \"adultdata\" (pickle) and \"adultdataset\", \"encoded_adult\" and\n"
                    "\"adult_data_sampled\" (CSV): census-income records with the target column \"income\".\n"
                    "Any other name raises ValueError.");
    pykit::with_doc(pykit::define(m, "save_obj", as_written("(obj, name, path)"),
                                  [](const Args& a) { save_obj(a["obj"], a["name"], a["path"]); }),
                    "Pickles `obj` into the file `path + name + \".pkl\"` (`path` is text ending in a separator).");
    pykit::with_doc(pykit::define(m, "load_obj", as_written("(name, path)"),
                                  [](const Args& a) { return load_obj(a["name"], a["path"]); }),
                    "Unpickles the object of the file `path / (name + \".pkl\")` (`path` is a Path).\n\n"
                    "Unpickling can run arbitrary code: load only files you trust, such as those written\n"
                    "by `save_obj`.");
    pykit::with_doc(pykit::define(m, "safecorrcoef", as_written("(x, y)"),
                                  [](const Args& a) { return correlation_or_zero(a["x"], a["y"], false); }),
                    "The Pearson correlation of `x` and `y`, or 0.0 when it is undefined.");
    pykit::with_doc(pykit::define(m, "abscorrcoef", as_written("(x, y)"),
                                  [](const Args& a) { return correlation_or_zero(a["x"], a["y"], true); }),
                    "The absolute Pearson correlation of `x` and `y`, or 0.0 when it is undefined.");
    pykit::with_doc(pykit::define(m, "flag_biased_groups", as_written("(metric_group, cutoff)"),
                                  [](const Args& a) { return flag_biased_groups(a["metric_group"], a["cutoff"]); }),
                    "The labels of the most biased groups: of the share `cutoff` of the groups with the\n"
                    "highest values (missing values left out), those whose value is positive, highest first.");
}
