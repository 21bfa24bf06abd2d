// orva.telemetry: opt-in usage reporting. The switch is kept in the local database and cached for
// the life of the process; every event of the event bus is reported through one global handler,
// and each report is posted from a thread pool so that the caller never waits on the network
// (except the report of the library's exit). Network failures are silent.
#include "orva/saas/http.hpp"
#include "pykit/pykit.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kModule = "orva.telemetry";
constexpr double kPostTimeout = 3.0;
constexpr const char* kPath = "/api/telemetry";

// The endpoint is a setting: the base address of the telemetry service. With none set, the switch
// is still kept but nothing is posted.
constexpr const char* kServerVariable = "ORVA_TELEMETRY_SERVER";

// At exit, posts still running and the report of the exit together get this many seconds.
constexpr double kExitAllowance = 1.0;

pykit::ModuleGlobals module_globals(kModule);
py::object global(const char* name) { return module_globals.get(name); }

py::module_ sys() { return py::module_::import("sys"); }
py::object config_table() { return global("Config"); }

py::object server_endpoint() {
    py::object server = py::module_::import("os").attr("environ").attr("get")(kServerVariable, "");
    py::object base = py::str(server).attr("strip")().attr("rstrip")("/");
    if (!pykit::truthy(base)) return py::none();
    return base + py::str(kPath);
}

py::object is_telemetry_enabled() {
    py::object enabled = global("__enabled");
    if (!enabled.is_none()) return enabled;
    py::object session = global("get_session")();
    py::object config = config_table();
    py::object stored = config.attr("get")(session, config.attr("TELEMETRY_ENABLED"));
    module_globals.set("__enabled", py::bool_(stored) ? stored : py::bool_(false));
    module_globals.set("UUID", config.attr("get")(session, config.attr("UUID")));
    global("add_global_handler")(global("api_event_telemetry"));
    return global("__enabled");
}

void request(py::object json) {
    py::object endpoint = global("SERVER_ENDPOINT");
    if (endpoint.is_none()) return;
    try {
        py::module_::import("orva.saas._http").attr("post")(endpoint, py::arg("json") = json,
                                                            py::arg("deadline") = kPostTimeout);
    } catch (py::error_already_set& e) {
        if (!e.matches(py::module_::import("requests").attr("RequestException"))) throw;
    }
}

// Runs when the interpreter starts to exit, before it waits for the pool's threads: reports not
// yet started are dropped, and the posts still running, with the report of the exit that follows,
// end within the exit allowance.
void stop_posting() {
    global("THREADPOOL").attr("shutdown")(py::arg("wait") = false, py::arg("cancel_futures") = true);
    orva::saas::limit_all_posts(kExitAllowance);
}

void send_telemetry(py::object event_name, py::kwargs kwargs) {
    if (!py::bool_(global("is_telemetry_enabled")())) return;
    if (global("SERVER_ENDPOINT").is_none()) return;
    py::object now = py::module_::import("time").attr("time");
    py::dict event;
    event["event_name"] = event_name;
    event["time"] = now();
    event["uuid"] = global("UUID");
    event["sid"] = global("SID");
    event["interactive"] = py::bool_(py::hasattr(sys(), "ps1"));
    event.attr("update")(kwargs);
    if (py::str("library-exit").equal(event_name)) {
        event["value"] = py::int_(now() - global("START_TIME"));
        global("_request")(event);
        return;
    }
    global("THREADPOOL").attr("submit")(global("_request"), event);
}

void api_event_telemetry(py::object event, py::args args) {
    py::object events = py::module_::import("orva.db.events").attr("Events");
    py::object name = py::str(event.attr("value")).attr("lower")();
    py::object value = py::none();
    if (event.is(events.attr("DB_RECORD_CREATED"))) {
        if (args.size() > 0) value = args[0].attr("__tablename__");
    } else if (event.is(events.attr("SCAN_STARTED"))) {
        name = py::str("start-scan-") + py::module_::import("builtins").attr("format")(args[2]);
        if (args.size() >= 2 && py::isinstance<py::dict>(args[1]) && args[1].attr("__contains__")("scan").cast<bool>())
            value = args[1]["scan"].attr("id");
    } else if (event.is(events.attr("SCAN_FINISHED"))) {
        name = py::str("finish-scan");
        if (args.size() >= 2 && py::hasattr(args[1], "id")) value = args[1].attr("id");
    }
    global("send_telemetry")(name, py::arg("value") = value);
}

void enable_telemetry() {
    module_globals.set("__enabled", py::bool_(true));
    py::object config = config_table();
    config.attr("set")(global("get_session")(), config.attr("TELEMETRY_ENABLED"), true);
    py::object info = sys().attr("version_info");
    py::str python_version = py::str("{}.{}.{}").format(info.attr("major"), info.attr("minor"), info.attr("micro"));
    global("send_telemetry")("telemetry-enabled",
                             py::arg("orva_version") = py::module_::import("orva").attr("__version__"),
                             py::arg("python_version") = python_version, py::arg("platform") = sys().attr("platform"));
    if (py::hasattr(sys(), "ps1")) py::print("Thanks. Telemetry can be disabled with `orva.disable_telemetry()`");
}

void disable_telemetry() {
    module_globals.set("__enabled", py::bool_(false));
    py::object config = config_table();
    config.attr("set")(global("get_session")(), config.attr("TELEMETRY_ENABLED"), false);
    global("remove_global_handler")(global("api_event_telemetry"));
}

}  // namespace

ORVA_MODULE("orva.telemetry", m) {
    module_globals.bind(m);
    pykit::import_names(m, "orva.db.models", {"Config", "get_session"});
    pykit::import_names(m, "orva.db.events", {"Events", "add_global_handler", "remove_global_handler"});

    m.attr("SERVER_ENDPOINT") = server_endpoint();
    m.attr("THREADPOOL") = py::module_::import("concurrent.futures").attr("ThreadPoolExecutor")();
    m.attr("SID") = py::module_::import("shortuuid").attr("uuid")();
    m.attr("UUID") = py::none();
    m.attr("START_TIME") = py::module_::import("time").attr("time")();
    py::module_::import("atexit").attr("register")(m.attr("THREADPOOL").attr("shutdown"), py::arg("wait") = false);
    // The pool's threads are joined before the exit hooks run: stop posting first.
    using pykit::as_written;
    pykit::define(m, "_stop_posting", as_written("()"), [](const pykit::Args&) { stop_posting(); });
    py::object threading = py::module_::import("threading");
    if (py::hasattr(threading, "_register_atexit")) threading.attr("_register_atexit")(m.attr("_stop_posting"));

    pykit::with_doc(pykit::define(m, "enable_telemetry", as_written("()"), [](const pykit::Args&) { enable_telemetry(); }),
                    "Enable usage reporting of the library");
    pykit::with_doc(pykit::define(m, "disable_telemetry", as_written("()"), [](const pykit::Args&) { disable_telemetry(); }),
                    "Disable usage reporting of the library");
    m.attr("__enabled") = py::none();
    if (sys().attr("modules").attr("__contains__")("orva_web_api").cast<bool>()) m.attr("__enabled") = false;

    pykit::with_doc(pykit::define(m, "is_telemetry_enabled", "() -> bool",
                                  [](const pykit::Args&) { return is_telemetry_enabled(); }),
                    "Is telemetry enabled? Check the DB when we first load");
    pykit::with_doc(pykit::define(m, "api_event_telemetry", "(event: Events, *args)",
                                  [](const pykit::Args& a) {
                                      api_event_telemetry(a["event"], py::reinterpret_borrow<py::args>(a.varargs()));
                                  }),
                    "Handle API events\n\nWe're interested in some of the information here");
    pykit::with_doc(pykit::define(m, "send_telemetry", "(event_name: str, **kwargs)",
                                  [](const pykit::Args& a) {
                                      send_telemetry(a["event_name"], py::reinterpret_borrow<py::kwargs>(a.varkw()));
                                  }),
                    "Handles telemetry if enabled. Reports API events to SERVER_ENDPOINT");
    pykit::with_doc(pykit::define(m, "_request", "(json: dict)", [](const pykit::Args& a) { request(a["json"]); }),
                    "Background thread which simply posts the json");

    py::list all;
    for (const char* name : {"enable_telemetry", "disable_telemetry", "send_telemetry"}) all.append(name);
    m.attr("__all__") = all;
}
