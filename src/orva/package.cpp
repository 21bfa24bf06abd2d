// The package `orva`: the module file's init entry, the loader that serves every `orva.<name>`
// module from this one file, and the package start-up.
#include "pykit/pykit.hpp"

#include <filesystem>

namespace py = pybind11;

namespace {

constexpr const char* kVersion = "1.6.0rc2";

// Start-up imports, in order: each binds the listed names of its module in the package. A module
// joins this list (and its public names join kPublicNames) when it is written.
struct StartupImport {
    const char* module;
    std::initializer_list<const char*> names;
};

const StartupImport kStartupImports[] = {
    // Importing the submodule binds it in the package as `projects`.
    {"orva.projects", {}},
    {"orva.calculation_handlers", {"get_histogram_calculator", "proxy_calculation_for_type", "register_histogram_handler"}},
    {"orva.config", {"orva_config", "orva_pipeline_details", "get_config", "get_pipeline_details", "load_config"}},
    {"orva.custom_metrics", {"actual_values", "custom_metric", "data_values", "negative_outcome", "positive_outcome",
                             "prediction_values", "privileged_class", "unprivileged_class"}},
    {"orva.datasets", {"BiasDatasetBuilder", "SimpleDatasetBuilder"}},
    {"orva.db.handlers", {"register_db_handlers"}},
    {"orva.drift_measures", {"concept_drift_measure", "drift_measure"}},
    {"orva.orva_dataissues", {"DataIssue", "get_data_issues"}},
    {"orva.measures", {"correlation_measure"}},
    {"orva.model", {"Model"}},
    {"orva.saas", {"login", "login_using_token", "logout"}},
    {"orva.snapshot_stage", {"SnapshotStage", "SnapshotStatus"}},
    {"orva.telemetry", {"disable_telemetry", "enable_telemetry", "is_telemetry_enabled", "send_telemetry"}},
    {"orva.utils", {"load_sample"}},
};

// The package's public names, in the order of `__all__`.
const char* const kPublicNames[] = {
    "login",
    "logout",
    "login_using_token",
    "projects",
    "SimpleDatasetBuilder",
    "BiasDatasetBuilder",
    "load_config",
    "get_config",
    "orva_config",
    "Model",
    "load_sample",
    "SnapshotStage",
    "SnapshotStatus",
    "custom_metric",
    "prediction_values",
    "actual_values",
    "positive_outcome",
    "negative_outcome",
    "data_values",
    "correlation_measure",
    "drift_measure",
    "concept_drift_measure",
    "privileged_class",
    "unprivileged_class",
    "get_data_issues",
    "DataIssue",
    "is_telemetry_enabled",
    "enable_telemetry",
    "disable_telemetry",
    "register_histogram_handler",
    "get_histogram_calculator",
    "orva_pipeline_details",
    "get_pipeline_details",
    "proxy_calculation_for_type",
};

std::string module_file;   // the extension module file
std::string package_dir;   // the directory `orva` beside it

// -----------------------------------------------------------------------------------------------
// The loader: one meta-path finder that is also the loader of every registered module.

py::object make_finder() {
    namespace fs = std::filesystem;
    return pykit::ClassBuilder(std::string("orva"), "_ModuleFinder")
        .doc("Finds and loads the modules compiled into the orva module file.")
        .define(
            "find_spec", pykit::as_written("(self, fullname, path=None, target=None)"),
            [](const pykit::Args& a) -> py::object {
                auto fullname = a.get<std::string>("fullname");
                py::object self = a["self"];
                if (fullname.rfind("orva.", 0) != 0) return py::none();
                bool package = pykit::is_package(fullname);
                if (!package && !pykit::find_module(fullname)) return py::none();
                py::object spec = py::module_::import("importlib.machinery")
                                      .attr("ModuleSpec")(fullname, self, py::arg("origin") = module_file,
                                                          py::arg("is_package") = package);
                spec.attr("has_location") = true;
                if (package) {
                    fs::path dir = package_dir;
                    std::string rest = fullname.substr(5);
                    for (auto& c : rest)
                        if (c == '.') c = '/';
                    spec.attr("submodule_search_locations") = py::list(py::make_tuple((dir / rest).string()));
                }
                return spec;
            })
        .define("create_module", pykit::as_written("(self, spec)"), [](const pykit::Args&) {})
        .define("exec_module", pykit::as_written("(self, module)"),
                [](const pykit::Args& a) {
                    auto module = a.get<py::module_>("module");
                    auto name = module.attr("__name__").cast<std::string>();
                    if (const auto* entry = pykit::find_module(name)) entry->run(module);
                })
        .build()();
}

void install_finder() {
    static bool installed = false;
    if (installed) return;
    py::list meta_path = py::module_::import("sys").attr("meta_path");
    meta_path.insert(0, make_finder());
    installed = true;
}

// -----------------------------------------------------------------------------------------------
// Start-up

void startup(py::module_ pkg) {
    namespace fs = std::filesystem;
    // 1. Location attributes first: submodules import the package while it is still loading.
    fs::path dir = fs::path(module_file).parent_path() / "orva";
    package_dir = dir.string();
    std::string init_file = (dir / "__init__.py").string();
    pkg.attr("__file__") = init_file;
    pkg.attr("__path__") = py::list(py::make_tuple(package_dir));
    pkg.attr("__cached__") = py::none();
    // A package is its own parent; the import system would otherwise take the extension for a
    // top-level plain module and set "".
    pkg.attr("__package__") = "orva";
    py::object spec = pkg.attr("__spec__");
    if (!spec.is_none()) {
        spec.attr("origin") = init_file;
        spec.attr("has_location") = true;
        spec.attr("submodule_search_locations") = pkg.attr("__path__");
    }
    pykit::init_types(pkg);
    install_finder();

    // 2. Standard modules.
    pkg.attr("atexit") = py::module_::import("atexit");
    py::module_ sys = py::module_::import("sys");
    pkg.attr("sys") = sys;

    // 3-16. The system's modules and the names the package binds from them.
    for (const auto& step : kStartupImports) pykit::import_names(pkg, step.module, step.names);

    // 17. The persistence handlers join the event bus.
    pkg.attr("register_db_handlers")();

    // 18. Whether the interpreter is interactive, decided once.
    bool interactive = py::hasattr(sys, "ps1");
    pkg.attr("IS_INTERACTIVE") = py::bool_(interactive);

    // 19. Interactive users are invited to switch telemetry on.
    if (interactive && !py::bool_(pkg.attr("is_telemetry_enabled")()))
        py::print("Help improve our product: Call `orva.enable_telemetry()` to provide\n"
                  "anonymous library usage statistics.\n"
                  "        ");

    // 20-21. The start-up is reported, and the exit will be.
    pkg.attr("send_telemetry")("library-startup");
    pkg.attr("atexit").attr("register")(pkg.attr("send_telemetry"), "library-exit");

    // 22. Version and public names.
    pkg.attr("__version__") = kVersion;
    py::list all;
    for (const char* name : kPublicNames) all.append(name);
    pkg.attr("__all__") = all;
}

// Multi-phase initialisation: the import system enters the module in `sys.modules` before the
// body runs and removes it again when the body raises.
PyObject* create_package(PyObject* spec, PyModuleDef*) {
    try {
        module_file = py::handle(spec).attr("origin").cast<std::string>();
        py::object name = py::handle(spec).attr("name");
        return PyModule_NewObject(name.ptr());
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
}

int exec_package(PyObject* module) {
    try {
        startup(py::reinterpret_borrow<py::module_>(module));
        return 0;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    // Leave no half-loaded package behind (the import system removes it too).
    PyObject* modules = PySys_GetObject("modules");
    PyObject* name = PyModule_GetNameObject(module);
    if (modules && name) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        if (PyDict_DelItem(modules, name) < 0) PyErr_Clear();
        PyErr_Restore(type, value, tb);
    }
    Py_XDECREF(name);
    return -1;
}

PyModuleDef_Slot package_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_package)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_package)},
    {0, nullptr},
};

PyModuleDef package_def = {
    PyModuleDef_HEAD_INIT, "orva", nullptr, 0, nullptr, package_slots, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_orva() { return PyModuleDef_Init(&package_def); }
