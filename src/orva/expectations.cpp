// orva.expectations: expectation suites on pandas datasets through the optional expectation library,
// JSON suites, flattened checkpoint results, and JSON suites derived from feature profiles.
#include "pykit/pykit.hpp"

namespace py = pybind11;

namespace {

// Names that Python code may replace or that are bound late, such as `gx`, `Validator` and
// `_get_batch_request`, are read through this at call time instead of being held in C++ variables.
pykit::ModuleGlobals globals("orva.expectations");

// Does double duty: it starts the name of each dataset's datasource and is the whole name of the
// one asset inside it. An id of 42 gives the datasource "ORVA Dataset 42" holding the asset "ORVA
// Dataset".
constexpr const char* kDatasetName = "ORVA Dataset";
constexpr const char* kDataAssetName = "dataset";
constexpr const char* kSuiteName = "orva-expectations";

// The library's names, bound in the module on first use (the library takes seconds to import):
// `gx` is then the package, or NO_GE_MODULE on an import error. Any other error of the library's
// import propagates.
constexpr const char* kLibraryNames[] = {"gx", "Validator", "DataContextConfig", "InMemoryStoreBackendDefaults",
                                         "EphemeralDataContext", "Context"};

// Binds the names one after another in the module `m`, with `gx` first. An import error at any
// step ends the detection, so the names after that step stay unbound.
void detect_library(py::module_ m) {
    try {
        m.attr("gx") = py::module_::import("great_expectations");
        pykit::import_names(m, "great_expectations.validator.validator", {"Validator"});
        pykit::import_names(m, "great_expectations.data_context.types.base",
                            {"DataContextConfig", "InMemoryStoreBackendDefaults"});
        pykit::import_names(m, "great_expectations.data_context", {"EphemeralDataContext"});
        // The abstract class is bound under the name `Context`, which is what the signatures of
        // `get_validator` and `get_context` mention.
        m.attr("Context") = py::module_::import("great_expectations.data_context.data_context")
                                .attr("AbstractDataContext");
    } catch (py::error_already_set& e) {
        // ModuleNotFoundError derives from ImportError, so a package that is absent and one that
        // lacks an expected name both match here.
        if (!e.matches(PyExc_ImportError)) throw;
        // Replaces `gx` even when the package itself was imported and a later step failed, so a
        // partly usable installation counts as absent.
        m.attr("gx") = m.attr("NO_GE_MODULE");
    }
}

void ensure_library() {
    py::module_ m = py::module_::import("orva.expectations");
    // The test reads the module's dictionary, not its attribute: an attribute lookup of an unbound
    // `gx` would go to the module's `__getattr__`, which calls this function again and would
    // recurse. Since `gx` is bound on success and on an import error alike, detection is not
    // repeated after either.
    if (!py::dict(m.attr("__dict__")).contains("gx")) detect_library(m);
}

// The name of the pandas datasource that holds `dataset` (as its one data-frame asset, named
// DATASET_NAME) in a context. The library keeps the frame on the asset and the active batch on the
// datasource's execution engine, which every validator made over that datasource shares: datasets
// sharing one datasource would replace each other's data under the validators already made, so
// each dataset has its own, named by its identifier. The content checksum cannot serve: every
// filtered dataset carries the same placeholder, and equal values under other column names or
// beside another protected attribute hash alike.
py::object source_name(py::object dataset) {
    return py::str(kDatasetName) + py::str(" ") + py::str(dataset.attr("id"));
}

// Finds or creates the dataset's datasource and its single asset, then builds a request for the
// dataset's current frame. Both steps test for existence first, so a second call with the same
// dataset and context reuses what the first one added.
py::object get_batch_request(py::object dataset, py::object context) {
    py::object name = source_name(dataset);
    if (!context.attr("datasources").contains(name)) context.attr("sources").attr("add_pandas")(py::arg("name") = name);
    py::object datasource = context.attr("datasources")[name];
    if (!datasource.attr("get_asset_names")().contains(kDatasetName))
        datasource.attr("add_dataframe_asset")(py::arg("dataframe") = dataset.attr("to_dataframe")(),
                                               py::arg("name") = kDatasetName);
    py::object asset = datasource.attr("get_asset")(kDatasetName);
    // The frame is made anew and passed with the request, so a reused asset also gets the data of
    // this call and not only the frame it was created with.
    return asset.attr("build_batch_request")(py::arg("dataframe") = dataset.attr("to_dataframe")());
}

// Checks run in a fixed order: library present, dataset of the right kind, then the cache. A
// validator found in the cache is returned before `context` is looked at, so the context counts
// only when a validator is built.
py::object get_validator(py::object dataset, py::object context) {
    ensure_library();
    // An identity test against the marker object; it needs `ensure_library` to have run, because
    // that is what binds `gx`.
    if (globals.get("gx").is(globals.get("NO_GE_MODULE")))
        pykit::raise(PyExc_ImportError, "Great Expectations module must be installed to use this functionality");
    if (!py::isinstance(dataset, globals.get("BasePandasDatasetMixin")))
        pykit::raise(PyExc_TypeError, "We can only operate on ORVA Pandas datasets");
    py::object cache = globals.get("_VALIDATORS_BY_DATASET");
    // Gives None both for a dataset not seen yet and for one whose validator has since been
    // collected; either way a new validator is built below.
    py::object cached = cache.attr("get")(dataset);
    if (!cached.is_none()) return cached;

    // None, or any other context that is false in Python, is replaced by a fresh ephemeral one
    // whose stores live in memory, so nothing is written to a project directory.
    if (!PyObject_IsTrue(context.ptr())) {
        py::object config = globals.get("DataContextConfig")(
            py::arg("store_backend_defaults") = globals.get("InMemoryStoreBackendDefaults")());
        context = globals.get("EphemeralDataContext")(py::arg("project_config") = config);
    }
    // Looked up in the module under its Python name, so a replacement bound there is used. It must
    // run before the validator is requested, as it puts the datasource into the context.
    py::object batch_request = globals.get("_get_batch_request")(dataset, context);
    // The suite has to exist before the validator is requested by its name. Adding or updating
    // also works when the context already holds it from another dataset.
    context.attr("add_or_update_expectation_suite")(py::arg("expectation_suite_name") = kSuiteName);
    py::object validator = context.attr("get_validator")(
        py::arg("datasource_name") = source_name(dataset), py::arg("data_asset_name") = kDataAssetName,
        py::arg("batch_request") = batch_request, py::arg("expectation_suite_name") = kSuiteName);
    // With interactive evaluation off, an expectation called on the validator is recorded in its
    // suite without being computed on the data at that moment.
    validator.attr("interactive_evaluation") = false;
    cache[dataset] = validator;
    return validator;
}

// Each entry maps expectation names to arguments, and each name is called as a method of the
// validator, in the order of the suite. An unknown name raises from the attribute lookup, after
// the earlier expectations have already been added.
void add_json_suite_to_validator(py::object validator, py::object json_suite) {
    for (py::handle entry : json_suite) {
        for (py::handle item : entry.attr("items")()) {
            py::object name = item[py::int_(0)];
            py::object arguments = item[py::int_(1)];
            // The short form names only the column: {"expect_column_to_exist": "age"} becomes a
            // call with column="age".
            if (!py::isinstance<py::dict>(arguments)) arguments = py::dict(py::arg("column") = arguments);
            PyObject* kwargs = arguments.ptr();
            py::object method = py::getattr(validator, name);
            // The C call takes the dictionary as keyword arguments as it stands. It returns a new
            // reference, which is stolen here, or null with a Python error set, which the next
            // line throws.
            py::object result = py::reinterpret_steal<py::object>(PyObject_Call(method.ptr(), py::tuple().ptr(), kwargs));
            if (!result) throw py::error_already_set();
        }
    }
}

// Picks the bounds by key prefix, so `min_value` and `min_` with any other ending count alike.
// {"column": "age", "min_value": 0, "mostly": 0.9} gives (0, nan): a bound that is not given stays
// NaN. With several keys of one prefix the last one wins.
py::tuple get_min_max_threshold(py::object kwargs) {
    py::object nan = py::float_(std::numeric_limits<double>::quiet_NaN());
    py::object minimum = nan, maximum = nan;
    for (py::handle item : kwargs.attr("items")()) {
        py::object key = item[py::int_(0)];
        if (key.attr("startswith")("min_").cast<bool>())
            minimum = item[py::int_(1)];
        else if (key.attr("startswith")("max_").cast<bool>())
            maximum = item[py::int_(1)];
    }
    return py::make_tuple(minimum, maximum);
}

py::list get_expectation_results(py::object run_results) {
    py::list flat;
    py::object validation_results = run_results.attr("list_validation_results")();
    py::iterator it = py::iter(validation_results);
    // A run without validation results gives an empty list; the iterator must not be dereferenced
    // at its end.
    if (it == py::iterator::sentinel()) return flat;
    // Only the first validation result of the run is flattened.
    py::object first = py::reinterpret_borrow<py::object>(*it);
    py::object record = globals.get("ExpectationResult");
    for (py::handle outcome : first.attr("results")) {
        py::object config = outcome.attr("expectation_config");
        py::object kwargs = config.attr("kwargs");
        // Stays None for an expectation that names no column, such as one on the whole table. A
        // `column_list` of ["a", "b"] becomes "a, b".
        py::object column = py::none();
        if (kwargs.contains("column"))
            column = kwargs["column"];
        else if (kwargs.contains("column_list"))
            column = py::str(", ").attr("join")(kwargs["column_list"]);
        py::object result = outcome.attr("result");
        // The counts are read with `get`, so an outcome that does not report them yields None
        // instead of an error.
        flat.append(record(py::arg("success") = outcome.attr("success"), py::arg("name") = config.attr("expectation_type"),
                           py::arg("column") = column, py::arg("count") = result.attr("get")("element_count"),
                           py::arg("failed") = result.attr("get")("unexpected_count"),
                           py::arg("threshold") = get_min_max_threshold(kwargs)));
    }
    return flat;
}

// Derives two expectations from one feature's profile: a range check that depends on the feature's
// type, then a check for missing values. `margin` is a fraction, and the arithmetic runs on Python
// objects, so the profile's own number types are kept.
py::list expectations_from_data_profile(py::object record, py::object margin) {
    py::module_ builtins = py::module_::import("builtins");
    py::object feature = record.attr("feature");
    py::object one = py::int_(1);
    py::list suite;

    py::dict first;
    first["column"] = feature;
    bool continuous = record.attr("type").equal(globals.get("FeatureType").attr("Continuous"));
    if (continuous) {
        first["min_value"] = record.attr("minimum");
        first["max_value"] = record.attr("maximum");
        // With a margin of 0.1, nine tenths of the values must lie between the profiled minimum
        // and maximum.
        first["mostly"] = one - margin;
    } else {
        py::object distinct = record.attr("distinct_values");
        // For 5 distinct values and a margin of 0.1 the allowance is 0.5, so the count must lie
        // between 4.5 and 5.5, which only 5 meets. For 20 values it is 2, giving 18 to 22. The
        // lower bound is held at 0 for margins above 1.
        py::object allowed = builtins.attr("abs")(distinct * margin);
        first["min_value"] = builtins.attr("max")(0, distinct - allowed);
        first["max_value"] = builtins.attr("max")(distinct, distinct + allowed);
    }
    first["row_condition"] = record.attr("condition");
    first["result_format"] = "COMPLETE";
    py::dict range;
    range[continuous ? "expect_column_values_to_be_between" : "expect_column_unique_value_count_to_be_between"] = first;
    suite.append(range);

    py::object missing = record.attr("missing_values_percentage");
    py::dict not_null_args;
    not_null_args["column"] = feature;
    // A profiled missing share of 0.2 asks for 0.8 of the values to be present. A share of zero or
    // None is false in Python, so the margin takes its place: 0.9 at the default.
    not_null_args["mostly"] = one - (PyObject_IsTrue(missing.ptr()) ? missing : margin);
    py::dict not_null;
    not_null["expect_column_values_to_not_be_null"] = not_null_args;
    suite.append(not_null);
    return suite;
}

}  // namespace

ORVA_MODULE("orva.expectations", m) {
    globals.bind(m);
    pykit::import_names(m, "typing", {"Any", "Dict", "List", "NamedTuple", "Optional", "Tuple", "Union"});
    pykit::import_names(m, "orva.datasets.pandas.base_pandas_dataset", {"BasePandasDatasetMixin"});
    pykit::import_names(m, "orva.dataprofile.dataprofile", {"FeatureDataProfile", "FeatureType"});

    // A bare object equals nothing but itself, so the identity test in `get_validator` cannot
    // match a real package.
    m.attr("NO_GE_MODULE") = py::module_::import("builtins").attr("object")();
    // The library's names come from the module's attribute lookup, which imports it the first time.
    pykit::define(
        m, "__getattr__", pykit::as_written("(name)"),
        [](const pykit::Args& a) -> py::object {
            // Python calls a module's `__getattr__` only after the normal lookup has failed, so
            // names already bound do not come through here.
            auto name = a.get<py::str>("name");
            for (const char* library_name : kLibraryNames)
                if (name.equal(py::str(library_name))) {
                    ensure_library();
                    py::dict namespace_ = py::module_::import("orva.expectations").attr("__dict__");
                    // Without the library only `gx` is bound; a request for another of its names
                    // then falls through to the usual missing-attribute error.
                    if (namespace_.contains(name)) return namespace_[name];
                }
            pykit::raise_no_module_attribute("orva.expectations", name);
        });
    // These three are copies for Python callers. The functions above use the C++ constants, so
    // rebinding the attributes does not change their behaviour.
    m.attr("DATASET_NAME") = kDatasetName;
    m.attr("DATA_ASSET_NAME") = kDataAssetName;
    m.attr("EXPECTATION_SUITE_NAME") = kSuiteName;
    // One JSON expectation: an expectation name mapped to its keyword arguments or to the column alone.
    m.attr("JsonExpectation") = py::module_::import("typing").attr("Dict")[py::make_tuple(
        py::module_::import("builtins").attr("str"),
        py::module_::import("typing").attr("Union")[py::make_tuple(
            py::module_::import("typing").attr("Dict")[py::make_tuple(py::module_::import("builtins").attr("str"),
                                                                       py::module_::import("typing").attr("Any"))],
            py::module_::import("typing").attr("Any"))])];
    // Validators are held weakly: an entry disappears once nobody else holds its validator. Until
    // then the dictionary keeps the dataset, its key, alive.
    m.attr("_VALIDATORS_BY_DATASET") = py::module_::import("weakref").attr("WeakValueDictionary")();

    py::module_ typing = py::module_::import("typing");
    py::object optional = typing.attr("Optional");
    py::object fields = py::make_tuple(
        py::make_tuple("success", py::module_::import("builtins").attr("bool")),
        py::make_tuple("name", py::module_::import("builtins").attr("str")),
        py::make_tuple("column", optional[py::module_::import("builtins").attr("str")]),
        py::make_tuple("count", optional[py::module_::import("builtins").attr("int")]),
        py::make_tuple("failed", optional[py::module_::import("builtins").attr("int")]),
        py::make_tuple("threshold", typing.attr("Tuple")[py::make_tuple(py::module_::import("builtins").attr("float"),
                                                                       py::module_::import("builtins").attr("float"))]));
    py::object result = typing.attr("NamedTuple")("ExpectationResult", py::list(fields));
    // Pickling finds a class by its module and name, so the module is set here and the class is
    // bound below under the same name.
    result.attr("__module__") = "orva.expectations";
    result.attr("__doc__") = "Normalised expectation result";
    m.attr("ExpectationResult") = result;

    using pykit::as_written;
    pykit::define(m, "get_validator",
                  as_written("(dataset: 'BasePandasDatasetMixin', context: 'Optional[Context]' = None) -> 'Validator'"),
                  [](const pykit::Args& a) { return get_validator(a["dataset"], a["context"]); });
    pykit::define(m, "get_context", as_written("(dataset: 'BasePandasDatasetMixin') -> 'Context'"),
                  [](const pykit::Args& a) { return get_validator(a["dataset"], py::none()).attr("data_context"); });
    // Registered under the name that `get_validator` looks up; renaming it here alone would break
    // that lookup.
    pykit::define(m, "_get_batch_request", as_written("(dataset: 'BasePandasDatasetMixin', context: 'Context')"),
                  [](const pykit::Args& a) { return get_batch_request(a["dataset"], a["context"]); });
    pykit::define(m, "add_json_suite_to_validator",
                  as_written("(validator: 'Validator', json_suite: 'List[JsonExpectation]') -> None"),
                  [](const pykit::Args& a) { add_json_suite_to_validator(a["validator"], a["json_suite"]); });
    pykit::define(m, "get_expectation_results", as_written("(run_results) -> 'List[ExpectationResult]'"),
                  [](const pykit::Args& a) { return get_expectation_results(a["run_results"]); });
    pykit::define(m, "get_min_max_threshold", as_written("(kwargs: 'Dict[str, Any]') -> 'Tuple[float, float]'"),
                  [](const pykit::Args& a) { return get_min_max_threshold(a["kwargs"]); });
    pykit::define(m, "expectations_from_data_profile",
                  as_written("(record: 'FeatureDataProfile', margin: float = 0.1) -> 'List[JsonExpectation]'"),
                  [](const pykit::Args& a) { return expectations_from_data_profile(a["record"], a["margin"]); });
}
