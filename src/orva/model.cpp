// orva.model: wrappers that let the rest of the system fit, query and score a model the same way,
// whatever library it comes from, and one that answers from predictions computed elsewhere.
#include "pykit/pykit.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// "<NAME>_<uuid>" for a wrapper built without a label. A random (version 4) UUID: the label is
// stored and uploaded, and a time-based UUID would carry the machine's hardware address with it.
py::object generated_label(py::object self) {
    py::object name = py::type::of(self).attr("NAME");
    return name + py::str("_") + py::str(py::module_::import("uuid").attr("uuid4")());
}

py::object label_or_generated(py::object self, py::object model_label) {
    return model_label.is_none() ? generated_label(self) : model_label;
}

// Whether a model argument counts as given: not None and true. An estimator whose truth test
// raises (ensembles count their members with `__len__`, which needs a fitted model) is given.
bool given(py::handle value) {
    if (value.is_none()) return false;
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) {
        PyErr_Clear();
        return true;
    }
    return truth == 1;
}

// `x` in the kind of input `fitted` was fitted on: an estimator fitted on a table with column
// names (it keeps `feature_names_in_`) gets a table under those names, one fitted on a plain array
// (it keeps only `n_features_in_`) gets the table's values. Anything else is handed on as it is.
py::object as_fitted(py::handle fitted, py::object x) {
    py::object frame_type = py::module_::import("pandas").attr("DataFrame");
    bool frame = py::isinstance(x, frame_type);
    py::object names = py::getattr(fitted, "feature_names_in_", py::none());
    if (!names.is_none()) {
        if (frame || !py::hasattr(x, "shape")) return x;
        py::tuple shape = x.attr("shape");
        if (py::len(shape) != 2 || shape[1].cast<py::ssize_t>() != py::len(names)) return x;
        return frame_type(x, py::arg("columns") = names);
    }
    if (frame && py::hasattr(fitted, "n_features_in_")) return x.attr("to_numpy")();
    return x;
}

// `predictions` of the rows of `x`, refused unless there is one per row: a model that returns
// nothing or the wrong number would have its outputs matched against the wrong rows.
py::object one_per_row(py::object predictions, py::handle x) {
    Py_ssize_t rows = PyObject_Length(x.ptr());
    if (rows < 0) {  // inputs without a length: nothing to hold the outputs to
        PyErr_Clear();
        return predictions;
    }
    auto refuse = [&](const std::string& what) {
        pykit::raise(PyExc_ValueError, "The model's predict returned " + what + " for " + std::to_string(rows) +
                                           " rows: it must return one prediction per row.");
    };
    if (predictions.is_none()) refuse("None");
    Py_ssize_t n = PyObject_Length(predictions.ptr());
    if (n < 0) {
        PyErr_Clear();
        refuse(py::repr(predictions).cast<std::string>());
    }
    if (n != rows) refuse(std::to_string(n) + " predictions");
    // One prediction per row held as a column (as some libraries' models return it) is taken as
    // the flat array it stands for: compared with a flat column of labels, a column would be
    // broadcast against it. More columns than one are no single prediction per row.
    py::object ndim = py::getattr(predictions, "ndim", py::none());
    if (PyLong_Check(ndim.ptr()) && ndim.cast<long>() == 2) {
        py::object columns = py::tuple(predictions.attr("shape"))[1];
        if (columns.cast<long>() != 1)
            refuse(std::to_string(n) + " rows of " + py::str(columns).cast<std::string>() + " columns");
        return py::module_::import("numpy").attr("asarray")(predictions).attr("reshape")(-1);
    }
    return predictions;
}

// A hold on the BLAS libraries SciPy's wheel bundles beside NumPy's: those libraries at one thread
// until it is given back. Two OpenBLAS thread pools whose idle threads spin starve each other: an
// L-BFGS fit alternates between NumPy's products over the rows and SciPy's optimiser steps, and a
// logistic regression on 26,000 x 13 took 5 s on 8 cores instead of 0.5 s. SciPy's BLAS then works
// on vectors of the model's size, NumPy's products keep their threads, and the fitted model is the
// same to the bit.
struct BlasHold {
    py::object limit;    // threadpoolctl's limit, entered; None where there is nothing to hold
    py::list libraries;  // the controllers of the libraries held
    unsigned long taker = 0;  // the thread that took the hold
};

// Hold SciPy's own BLAS libraries to one thread. Nothing is held where there are none (SciPy not
// loaded, threadpoolctl missing, or one BLAS shared by both).
BlasHold one_thread_for_scipy_blas() {
    BlasHold hold;
    hold.limit = py::none();
    py::object sys_modules = py::module_::import("sys").attr("modules");
    if (!sys_modules.contains("scipy")) return hold;
    py::object controller;
    try {
        controller = py::module_::import("threadpoolctl").attr("ThreadpoolController")();
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ImportError)) throw;
        return hold;
    }
    py::module_ os_path = py::module_::import("os.path");
    std::string sep = py::module_::import("os").attr("sep").cast<std::string>();
    // threadpoolctl reports resolved paths: compare with SciPy's resolved directory.
    py::object real = os_path.attr("realpath");
    std::string scipy_dir =
        real(os_path.attr("dirname")(sys_modules["scipy"].attr("__file__"))).cast<std::string>();
    auto bundled = [&](py::handle path) {
        std::string resolved = real(path).cast<std::string>();
        return resolved.rfind(scipy_dir + sep, 0) == 0 || resolved.rfind(scipy_dir + ".libs" + sep, 0) == 0;
    };
    std::vector<std::pair<std::string, py::object>> own;
    std::vector<std::string> others;
    for (py::handle lib : controller.attr("lib_controllers")) {
        if (lib.attr("user_api").cast<std::string>() != "blas") continue;
        std::string prefix = lib.attr("prefix").cast<std::string>();
        if (bundled(lib.attr("filepath")))
            own.emplace_back(prefix, py::reinterpret_borrow<py::object>(lib));
        else
            others.push_back(prefix);
    }
    py::dict limits;
    for (auto& [prefix, lib] : own)
        if (std::find(others.begin(), others.end(), prefix) == others.end()) {
            limits[py::str(prefix)] = 1;
            hold.libraries.append(lib);
        }
    if (limits.empty()) return hold;
    hold.taker = PyThread_get_thread_ident();
    hold.limit = controller.attr("limit")(py::arg("limits") = limits);
    hold.limit.attr("__enter__")();
    return hold;
}

// threadpoolctl lets one thread at a time set an OpenBLAS library's threads (the first to set them,
// for as long as it lives) and ignores the others. The hold is this process's own: it is given back
// from whichever thread ends the last fit, and then leaves no thread in control, so that the next
// fit, on any thread, holds the libraries again.
void give_back(BlasHold& hold) {
    if (hold.limit.is_none()) return;
    auto clear_control = [&](bool force) {
        for (py::handle lib : hold.libraries) {
            py::object kind = py::reinterpret_borrow<py::object>(py::type::handle_of(lib));
            if (py::hasattr(kind, "clear_controlling_thread"))
                kind.attr("clear_controlling_thread")(py::arg("force") = force);
        }
    };
    if (PyThread_get_thread_ident() != hold.taker) clear_control(true);
    hold.limit.attr("__exit__")(py::none(), py::none(), py::none());
    clear_control(false);
}

// `architecture.fit(x, y)` with SciPy's own BLAS held to one thread. Fits that overlap (threads, or
// a fit inside a fit) share one hold, counted under the GIL: the first to start takes it, the one
// that ends last gives the pools their threads back; a fit that starts while the hold is being taken
// or given back runs without it, which costs time and never changes a result.
py::object fitted_with_one_thread_for_scipy_blas(py::object architecture, py::object x, py::object y) {
    static int fitting = 0;
    static BlasHold* held = new BlasHold();  // kept for the life of the process
    if (fitting++ == 0) {
        try {
            *held = one_thread_for_scipy_blas();
        } catch (...) {
            --fitting;
            throw;
        }
    }
    auto release = [&] {
        BlasHold hold;
        if (fitting == 1) std::swap(hold, *held);
        try {
            if (hold.limit) give_back(hold);
        } catch (...) {
            --fitting;
            throw;
        }
        --fitting;
    };
    py::object fitted;
    try {
        fitted = architecture.attr("fit")(x, y);
    } catch (...) {
        release();
        throw;
    }
    release();
    return fitted;
}

py::object build_base_model(py::module_& m) {
    return pykit::ClassBuilder(m, "BaseModel")
        .attr("NAME", py::str("BaseModel"))
        .define("__init__", pykit::as_written("(self, *, model_fitted=None, model_architecture=None, model_label=None)"),
                [](const pykit::Args& a) {
                    py::object self = a["self"];
                    self.attr("model_architecture") = a["model_architecture"];
                    self.attr("model_fitted") = a["model_fitted"];
                    self.attr("_model_fit_run") = false;
                    self.attr("model_label") = label_or_generated(self, a["model_label"]);
                })
        .property("has_model_fit_run", [](py::object self) { return self.attr("_model_fit_run"); })
        .property("isfitted", [](py::object self) { return !self.attr("model_fitted").is_none(); })
        .define("fit", pykit::as_written("(self, x, y)"),
                [](const pykit::Args& a) {
                    py::object self = a["self"];
                    py::object architecture = self.attr("model_architecture");
                    if (architecture.is_none()) return self;
                    self.attr("model_fitted") = fitted_with_one_thread_for_scipy_blas(architecture, a["x"], a["y"]);
                    self.attr("_model_fit_run") = true;
                    return self;
                })
        .define("predict", pykit::as_written("(self, x)"),
                [](const pykit::Args& a) -> py::object {
                    py::object fitted = a["self"].attr("model_fitted");
                    if (fitted.is_none()) return py::none();
                    py::object x = a["x"];
                    return one_per_row(fitted.attr("predict")(as_fitted(fitted, x)), x);
                })
        .define("score", pykit::as_written("(self, x, y)"),
                [](const pykit::Args& a) -> py::object {
                    py::object self = a["self"], x = a["x"], y = a["y"];
                    py::object fitted = self.attr("model_fitted");
                    if (fitted.is_none()) pykit::raise(PyExc_ValueError, "Fit model before calculating the score.");
                    if (py::hasattr(fitted, "score") && !fitted.is(self)) return fitted.attr("score")(as_fitted(fitted, x), y);
                    py::object accuracy_score = py::module_::import("sklearn.metrics").attr("accuracy_score");
                    return accuracy_score(y, self.attr("predict")(x));
                })
        .build();
}

// A wrapper around a fixed default estimator, built afresh for every wrapper.
void build_default_wrapper(py::module_& m, py::object base, const char* cls_name, const char* name,
                           const char* doc, std::function<py::object()> make_estimator) {
    pykit::ClassBuilder(m, cls_name)
        .base(base)
        .doc(doc)
        .attr("NAME", py::str(name))
        .define("__init__", pykit::as_written("(self, model_label=None, **kwargs)"),
                [base, make_estimator](const pykit::Args& a) {
                    base.attr("__init__")(a["self"], py::arg("model_architecture") = make_estimator(),
                                          py::arg("model_label") = a["model_label"]);
                })
        .build();
}

// The stored prediction of every row of `x`, matched on the columns of `x`.
py::object precalculated_predict(py::object self, py::object x) {
    py::module_ pd = py::module_::import("pandas");
    py::object features = self.attr("features");
    py::object label = self.attr("prediction_label");
    if (!py::isinstance(x, pd.attr("DataFrame"))) {
        py::list columns(features.attr("columns"));
        columns.attr("remove")(label);
        x = pd.attr("DataFrame")(x, py::arg("columns") = columns);
    }
    py::list keys(x.attr("columns"));
    // The later stored prediction wins where the same feature values were stored twice.
    py::object lookup = features.attr("drop_duplicates")(py::arg("subset") = keys, py::arg("keep") = "last");
    py::object joined = x.attr("reset_index")(py::arg("drop") = true)
                            .attr("merge")(lookup, py::arg("how") = "left", py::arg("on") = keys);
    py::object predictions = joined[label];
    if (predictions.attr("isnull")().attr("any")().cast<bool>())
        pykit::raise(PyExc_Exception, "Attempt to predict for non-precalculated value(s).");
    return predictions.attr("reset_index")(py::arg("drop") = true);
}

}  // namespace

ORVA_MODULE("orva.model", m) {
    py::object base = build_base_model(m);
    pykit::with_doc(base.attr("fit"), "Run the model fit");
    pykit::with_doc(base.attr("predict"), "Predict");

    pykit::ClassBuilder(m, "Model")
        .base(base)
        .doc("User supplied dataset model")
        .attr("NAME", py::str("UserModel"))
        .define("__init__",
                pykit::as_written("(self, model_architecture=None, model_fitted=None, model_label=None, **kwargs)"),
                [base](const pykit::Args& a) {
                    py::object model_architecture = a["model_architecture"], model_fitted = a["model_fitted"];
                    if (!given(model_architecture) && !given(model_fitted))
                        pykit::raise(PyExc_ValueError, "model_architecture or model_fitted must be provided");
                    base.attr("__init__")(a["self"], py::arg("model_architecture") = model_architecture,
                                          py::arg("model_fitted") = model_fitted,
                                          py::arg("model_label") = a["model_label"]);
                })
        .build();

    build_default_wrapper(m, base, "DefaultRandomForestClassifier", "RandomForest",
                          " Wrapper for sklearn Random Forest Classifier", [] {
                              return py::module_::import("sklearn.ensemble")
                                  .attr("RandomForestClassifier")(
                                      py::arg("n_estimators") = 100, py::arg("min_samples_leaf") = 3,
                                      py::arg("max_features") = 0.5, py::arg("max_depth") = 30,
                                      py::arg("n_jobs") = -1, py::arg("oob_score") = false,
                                      py::arg("random_state") = 4);
                          });
    build_default_wrapper(m, base, "DefaultXGBoostClassifier", "XGBoost", " Wrapper for XGBoost Classifier", [] {
        return py::module_::import("xgboost").attr("XGBClassifier")(
            py::arg("eval_metric") = "logloss", py::arg("random_state") = 4, py::arg("verbosity") = 0,
            py::arg("silent") = true);
    });
    build_default_wrapper(m, base, "DefaultLogisticRegression", "LogisticRegression",
                          " Wrapper for sklearn Logistic Regression model", [] {
                              return py::module_::import("sklearn.linear_model")
                                  .attr("LogisticRegression")(py::arg("random_state") = 4,
                                                              py::arg("max_iter") = 1000);
                          });

    pykit::ClassBuilder(m, "PrecalculatedModel")
        .base(base)
        .attr("NAME", py::str("Precalculated"))
        // Never set by the constructor: no architecture, and no fit ever runs.
        .attr("model_architecture", py::none())
        .attr("_model_fit_run", py::bool_(false))
        .define("__init__", pykit::as_written("(self, features, prediction_label, model_label=None)"),
                [](const pykit::Args& a) {
                    py::object self = a["self"];
                    self.attr("features") = a["features"].attr("reset_index")(py::arg("drop") = true);
                    self.attr("prediction_label") = a["prediction_label"];
                    self.attr("model_fitted") = self;
                    self.attr("model_label") = label_or_generated(self, a["model_label"]);
                })
        .define("fit", pykit::as_written("(self, x, y)"), [](const pykit::Args&) {})
        .define("predict", pykit::as_written("(self, x)"),
                [](const pykit::Args& a) { return precalculated_predict(a["self"], a["x"]); })
        .build();
}
