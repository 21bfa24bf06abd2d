// orva.saas: the connection to a dashboard server. A token login tested against the server, logout,
// a login scoped to a with-block, and the upload of announced database rows while logged in.
//
// The connection state lives in memory only. The token never reaches a message, a log or the
// database: messages name the server's base address alone.
#include "orva/saas/address.hpp"

namespace py = pybind11;
using orva::saas::masked;
using orva::saas::shown_address;

namespace {

constexpr const char* kModule = "orva.saas";

constexpr const char* kSuccess =
    "Connection successful. Projects and pipelines will be displayed in the dashboard. \xF0\x9F\x98\x80";

// A Python format template. `submit` fills `{url}` and `{error}` by keyword, so a placeholder
// renamed here must be renamed there too, or formatting raises KeyError.
constexpr const char* kFailedToSubmit =
    "\nI couldn't submit new data to the dashboard at {url}. The error was:\n\n"
    "    {error}\n\n"
    "I will keep trying but won't show this message again.\n\n"
    "Consider logging out with orva.logout() if you're no longer using a dashboard.";

constexpr const char* kFailedHttpError =
    "\nI couldn't submit new data to the dashboard at {url}.\n\n"
    "The server replied with error code {error_code}\n\n"
    "I will keep trying but won't show this message again.\n\n"
    "Consider logging out with orva.logout() if you're no longer using a dashboard.";

pykit::ModuleGlobals module_globals(kModule);
py::object global(const char* name) { return module_globals.get(name); }

py::object requests() { return py::module_::import("requests"); }
// Each `path` passed here starts with a slash, so it replaces whatever path `base` has instead of
// being appended to it.
py::object urljoin(py::handle base, const char* path) {
    return py::module_::import("urllib.parse").attr("urljoin")(base, path);
}

// Hands out the module's dict itself, not a copy: what `login` and `logout` write into it is what
// every later reader sees.
py::object current_config() { return global("__current_config"); }

// A server of None is the only sign of being logged out; the token is not looked at.
bool is_logged_in() { return !current_config()["server"].is_none(); }

py::object get_server_config() {
    py::object config = current_config();
    return py::make_tuple(config["server"], config["token"]);
}

[[noreturn]] void login_error(const std::string& message) { pykit::raise(global("LoginError"), message); }

// Checks first, writes last: each failed check throws before the config is touched, so a failed
// call leaves an earlier login as it was.
py::object login(py::object server, py::object token) {
    py::object parsed = py::module_::import("urllib.parse").attr("urlparse")(server);
    // Keeps only the scheme and the host with its port; a path or query given with the server is
    // dropped before the API paths are joined on.
    py::str base = py::str("{}://{}").format(parsed.attr("scheme"), parsed.attr("netloc"));
    py::object test_url = urljoin(base, "/api/test-token");
    py::dict body;
    body["token"] = token;
    py::object response;
    try {
        response = orva::saas::post_to_dashboard(test_url, body);
    } catch (py::error_already_set& e) {
        // RequestException is the base class of the request library's own errors, so refused
        // connections, timeouts and malformed addresses all become LoginError. Anything else
        // propagates unchanged.
        if (!e.matches(requests().attr("RequestException"))) throw;
        // The error text of the request library names the address only, never the body.
        login_error("Failed to connect to " + shown_address(base) + ": " + orva::saas::error_text(e, base));
    }
    int status = response.attr("status_code").cast<int>();
    // Tested before the general case to give a rejected token its own message. After that only 200
    // passes; even another success status such as 204 is reported as a server error.
    if (status == 401) login_error("Invalid authentication token");
    if (status != 200)
        login_error("Server Error: " + std::to_string(status) + " (Is the server accesible? Is the URL correct?).");
    // Only a JSON object can name the dashboard's database.
    py::object answer;
    try {
        answer = response.attr("json")();
    } catch (py::error_already_set& e) {
        if (!e.matches(requests().attr("JSONDecodeError"))) throw;
        login_error("Invalid response from the dashboard");
    }
    // The type test has to come first: the JSON list ["uuid"] would pass the containment test and
    // then fail at the lookup by key, and a number has no containment test at all.
    if (!py::isinstance<py::dict>(answer) || !answer.attr("__contains__")("uuid").cast<bool>())
        login_error("Invalid response from the dashboard");
    py::object remote_uuid = answer["uuid"];
    py::object session = global("get_session")();
    py::object config_table = global("Config");
    py::object local_uuid = config_table.attr("get")(session, config_table.attr("UUID"));
    // A local identifier that is not a string is a fault of the local database, not of the login,
    // hence ValueError and not LoginError.
    if (!py::isinstance<py::str>(local_uuid)) pykit::raise(PyExc_ValueError, "UUID must be a string");
    // Equal identifiers mean that the dashboard serves the very database this process uses.
    if (remote_uuid.equal(local_uuid)) login_error("Cannot login to the same database!");
    py::object config = current_config();
    config["server"] = base;
    config["token"] = token;
    return py::str(kSuccess);
}

// Sets the values to None but keeps the keys, because the readers index the dict directly and
// would raise KeyError on a missing one.
void logout() {
    py::object config = current_config();
    config["server"] = py::none();
    config["token"] = py::none();
}

// Only the latest message is remembered, so the messages A, A, B, A are written as A, B, A.
void write_error(py::object message) {
    py::object last = global("__last_error");
    if (!last.is_none() && message.equal(last)) return;
    py::module_::import("sys").attr("stderr").attr("write")(message);
    // Recorded after the write: if writing throws, the message does not count as shown and is
    // tried again next time.
    py::module_::import(kModule).attr("__last_error") = message;
}

// Posts one upload, given as a JSON-able `json` or as encoded JSON `data`. Whatever keeps the
// dashboard from taking it (no connection, no complete answer in time, an error status) is
// written to standard error once, and the caller goes on.
void submit(py::object url, py::object json, py::object data) {
    // Messages name the server from the config, not `url`. It is read before the post, so a logout
    // during the upload does not change what they say.
    py::object server_address = current_config()["server"];
    py::str server(shown_address(server_address));
    try {
        py::object headers = py::none();
        // The request library sets the JSON content type itself for its `json` argument, but not
        // for raw `data`.
        if (!data.is_none()) headers = py::dict(py::arg("Content-Type") = "application/json");
        py::object response = orva::saas::post_to_dashboard(url, json, data, headers);
        py::object status = response.attr("status_code");
        // An error status does not arrive as an exception, so it is tested here: 399 passes
        // silently, 400 and 404 are reported.
        if (status.cast<int>() >= 400)
            global("write_error")(global("FAILED_HTTP_ERROR_MESSAGE")
                                      .attr("format")(py::arg("url") = server, py::arg("error_code") = status));
    } catch (py::error_already_set& e) {
        py::object exceptions = requests().attr("exceptions");
        py::object failed = py::make_tuple(exceptions.attr("ConnectionError"), exceptions.attr("Timeout"),
                                           exceptions.attr("ChunkedEncodingError"),
                                           exceptions.attr("ContentDecodingError"));
        // The tuple is matched as in a Python except clause, subclasses included. Other errors,
        // such as an invalid URL, reach the caller.
        if (!e.matches(failed)) throw;
        py::str error(orva::saas::error_text(e, server_address));
        global("write_error")(
            global("FAILED_TO_SUBMIT_MESSAGE").attr("format")(py::arg("url") = server, py::arg("error") = error));
    }
}

// Posts the data as given: no token is added and the login state is not checked, so both are up to
// the caller.
void submit_data_to_server(py::object url, py::object json_data) { submit(url, json_data, py::none()); }

void submit_record_to_dashboard(py::object record) {
    py::object config = current_config();
    py::object server = config["server"];
    py::object token = config["token"];
    // Returns before a session is requested, so while logged out the record is not attached to
    // anything.
    if (server.is_none()) return;
    py::object session = global("get_session")();
    // Unless the session's transaction began before the upload, every row it reads is as committed.
    py::object own = py::hasattr(session, "in_transaction") ? session : session();  // a scoped registry's session
    // Must be asked before the record is added, since the add can itself begin a transaction and
    // `fresh` would then be false.
    bool fresh = !pykit::truthy(own.attr("in_transaction")());
    session.attr("add")(record);
    py::set exclude;
    exclude.add(global("UserRecord"));
    // The body {"record": tree, "token": token}, encoded as the request library encodes it.
    py::module_ serialize = py::module_::import("orva.saas.serialize");
    // The tree is already JSON text and is spliced in as it stands; encoding it again would turn
    // it into a string. The token is a plain value, so it is encoded here: a"b becomes "a\"b".
    std::string body = "{\"record\": " +
                       serialize.attr("_upload_tree_json")(record, exclude, fresh).cast<std::string>() +
                       ", \"token\": " + serialize.attr("_json").attr("dumps")(token).cast<std::string>() + "}";
    submit(urljoin(server, "/api/submit"), py::none(), py::bytes(body));
}

}  // namespace

ORVA_MODULE("orva.saas", m) {
    // Comes first because every `global` lookup goes through this binding.
    module_globals.bind(m);
    m.doc() = "Define methods for communicating with a remote dashboard.";
    // `requests` is looked up at first use: the request library loads with the first call that talks
    // to a dashboard, not with the package.
    pykit::define(m, "__getattr__", pykit::as_written("(name)"), [](const pykit::Args& a) -> py::object {
        // Python calls a module's `__getattr__` only for names that normal lookup does not find.
        // `requests` is never stored on the module, so each access arrives here.
        auto name = a.get<py::str>("name");
        if (name.equal(py::str("requests"))) return requests();
        pykit::raise_no_module_attribute(kModule, name);
    });
    pykit::import_names(m, "orva.db.models", {"Config", "get_session"});
    m.attr("UserRecord") = py::module_::import("orva.db.models").attr("User");
    pykit::import_names(m, "orva.saas.serialize", {"create_object_tree"});

    // Both keys exist from the start, so `is_logged_in` can index the dict before any login.
    py::dict config;
    config["server"] = py::none();
    config["token"] = py::none();
    m.attr("__current_config") = config;
    m.attr("__last_error") = py::none();
    // `submit` reads the templates through these attributes, not from the constants, so replacing
    // an attribute changes the message written.
    m.attr("FAILED_TO_SUBMIT_MESSAGE") = kFailedToSubmit;
    m.attr("FAILED_HTTP_ERROR_MESSAGE") = kFailedHttpError;

    pykit::make_exception(m, "LoginError", PyExc_Exception, "We failed to log in for some reason");

    pykit::with_doc(pykit::def(m, "is_logged_in", &is_logged_in), "Are we logged in?");
    pykit::with_doc(pykit::def(m, "get_server_config", &get_server_config), "Return (server, token)");
    pykit::with_doc(pykit::define(m, "login", "(server: str, token: str)",
                                  [](const pykit::Args& a) { return login(a["server"], a["token"]); }),
                    "Set login details so we start submitting pipeline details\n"
                    "to the given server\n"
                    "\n"
                    "Arguments:\n"
                    "    server: str, dashboard server to connect to\n"
                    "    token: str, Authentication token to use.");
    pykit::with_doc(pykit::def(m, "logout", &logout), "Remove authentication config");
    // A context manager: the call binds the arguments, entering the block logs in.
    py::object login_using_token = pykit::function_from(
        "login_using_token", "login_using_token", "orva.saas", pykit::as_written("(host, token)"), py::dict(),
        [](const pykit::Args& a) {
            py::object host = a["host"], token = a["token"];
            // Host and token are captured by value because the block is entered after this call
            // has returned.
            return pykit::scope_generator([host, token] {
                try {
                    py::object message = global("login")(host, token);
                    // The success message is the value of the with-block. Leaving it clears the
                    // login altogether; one made before the block is not restored.
                    return pykit::Scope{message, [] { global("logout")(); }};
                } catch (...) {
                    // A failed `login` leaves the config alone, so this clears any earlier login:
                    // after a failed entry nobody is logged in. The original error is then
                    // rethrown.
                    global("logout")();
                    throw;
                }
            });
        });
    m.attr("login_using_token") = py::module_::import("contextlib").attr("contextmanager")(login_using_token);

    // `submit` calls `write_error` through the module under this name, so the two must stay in
    // step.
    pykit::with_doc(pykit::define(m, "write_error", pykit::as_written("(message)"),
                                  [](const pykit::Args& a) { write_error(a["message"]); }),
                    "Write error message to stderr if it's not a repeated error");
    pykit::with_doc(pykit::define(m, "submit_data_to_server", pykit::as_written("(url, json_data)"),
                                  [](const pykit::Args& a) { submit_data_to_server(a["url"], a["json_data"]); }),
                    "Submit data to the server");
    pykit::with_doc(pykit::define(m, "submit_record_to_dashboard", pykit::as_written("(record)"),
                                  [](const pykit::Args& a) { submit_record_to_dashboard(a["record"]); }),
                    "Submit a record to the dashboard");
}
