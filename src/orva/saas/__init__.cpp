// orva.saas: the connection to a dashboard server. A token login tested against the server, logout,
// a login scoped to a with-block, and the upload of announced database rows while logged in.
//
// The connection state lives in memory only. The token never reaches a message, a log or the
// database: messages name the server's base address alone.
#include "pykit/pykit.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kModule = "orva.saas";

// Seconds to wait for the dashboard before a request counts as failed to connect.
constexpr double kRequestTimeout = 30.0;

constexpr const char* kSuccess =
    "Connection successful. Projects and pipelines will be displayed in the dashboard. \xF0\x9F\x98\x80";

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
py::object urljoin(py::handle base, const char* path) {
    return py::module_::import("urllib.parse").attr("urljoin")(base, path);
}
py::object post(py::handle url, py::handle body) {
    return requests().attr("post")(url, py::arg("json") = body, py::arg("timeout") = kRequestTimeout);
}

py::object current_config() { return global("__current_config"); }

// `text` as a message shows it: the password of the user information of `address`, wherever
// `text` quotes it, is masked.
std::string masked(const std::string& text, py::handle address) {
    if (address.is_none()) return text;
    py::object password = py::module_::import("urllib.parse").attr("urlsplit")(address).attr("password");
    if (password.is_none() || py::str(password).cast<std::string>().empty()) return text;
    std::string secret = ":" + py::str(password).cast<std::string>() + "@";
    std::string out = text;
    for (auto at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 5))
        out.replace(at, secret.size(), ":***@");
    return out;
}

std::string shown_address(py::handle address) {
    return address.is_none() ? std::string("None") : masked(py::str(address).cast<std::string>(), address);
}

bool is_logged_in() { return !current_config()["server"].is_none(); }

py::object get_server_config() {
    py::object config = current_config();
    return py::make_tuple(config["server"], config["token"]);
}

[[noreturn]] void login_error(const std::string& message) { pykit::raise(global("LoginError"), message); }

py::object login(py::object server, py::object token) {
    py::object parsed = py::module_::import("urllib.parse").attr("urlparse")(server);
    py::str base = py::str("{}://{}").format(parsed.attr("scheme"), parsed.attr("netloc"));
    py::object test_url = urljoin(base, "/api/test-token");
    py::dict body;
    body["token"] = token;
    py::object response;
    try {
        response = post(test_url, body);
    } catch (py::error_already_set& e) {
        if (!e.matches(requests().attr("RequestException"))) throw;
        // The error text of the request library names the address only, never the body.
        login_error("Failed to connect to " + shown_address(base) + ": " +
                    masked(py::str(e.value()).cast<std::string>(), base));
    }
    int status = response.attr("status_code").cast<int>();
    if (status == 401) login_error("Invalid authentication token");
    if (status != 200)
        login_error("Server Error: " + std::to_string(status) + " (Is the server accesible? Is the URL correct?).");
    py::object answer = response.attr("json")();
    if (!answer.attr("__contains__")("uuid").cast<bool>()) login_error("Invalid response from the dashboard");
    py::object remote_uuid = answer["uuid"];
    py::object session = global("get_session")();
    py::object config_table = global("Config");
    py::object local_uuid = config_table.attr("get")(session, config_table.attr("UUID"));
    if (!py::isinstance<py::str>(local_uuid)) pykit::raise(PyExc_ValueError, "UUID must be a string");
    if (remote_uuid.equal(local_uuid)) login_error("Cannot login to the same database!");
    py::object config = current_config();
    config["server"] = base;
    config["token"] = token;
    return py::str(kSuccess);
}

void logout() {
    py::object config = current_config();
    config["server"] = py::none();
    config["token"] = py::none();
}

void write_error(py::object message) {
    py::object last = global("__last_error");
    if (!last.is_none() && message.equal(last)) return;
    py::module_::import("sys").attr("stderr").attr("write")(message);
    py::module_::import(kModule).attr("__last_error") = message;
}

void submit_data_to_server(py::object url, py::object json_data) {
    py::str server(shown_address(current_config()["server"]));
    try {
        py::object response = post(url, json_data);
        py::object status = response.attr("status_code");
        if (status.cast<int>() >= 400)
            global("write_error")(global("FAILED_HTTP_ERROR_MESSAGE")
                                      .attr("format")(py::arg("url") = server, py::arg("error_code") = status));
    } catch (py::error_already_set& e) {
        // A time-out counts as a failure to reach the dashboard.
        py::object failed = py::make_tuple(requests().attr("ConnectionError"), requests().attr("Timeout"));
        if (!e.matches(failed)) throw;
        py::str error(masked(py::str(e.value()).cast<std::string>(), current_config()["server"]));
        global("write_error")(
            global("FAILED_TO_SUBMIT_MESSAGE").attr("format")(py::arg("url") = server, py::arg("error") = error));
    }
}

void submit_record_to_dashboard(py::object record) {
    py::object config = current_config();
    py::object server = config["server"];
    py::object token = config["token"];
    if (server.is_none()) return;
    py::object session = global("get_session")();
    session.attr("add")(record);
    py::set exclude;
    exclude.add(global("UserRecord"));
    py::object tree = global("create_object_tree")(record, py::arg("exclude") = exclude);
    py::dict body;
    body["record"] = tree;
    body["token"] = token;
    global("submit_data_to_server")(urljoin(server, "/api/submit"), body);
}

}  // namespace

ORVA_MODULE("orva.saas", m) {
    module_globals.bind(m);
    m.doc() = "Define methods for communicating with a remote dashboard.";
    m.attr("requests") = requests();
    pykit::import_names(m, "orva.db.models", {"Config", "get_session"});
    m.attr("UserRecord") = py::module_::import("orva.db.models").attr("User");
    pykit::import_names(m, "orva.saas.serialize", {"create_object_tree"});

    py::dict config;
    config["server"] = py::none();
    config["token"] = py::none();
    m.attr("__current_config") = config;
    m.attr("__last_error") = py::none();
    m.attr("FAILED_TO_SUBMIT_MESSAGE") = kFailedToSubmit;
    m.attr("FAILED_HTTP_ERROR_MESSAGE") = kFailedHttpError;

    pykit::make_exception(m, "LoginError", PyExc_Exception, "We failed to log in for some reason");

    pykit::with_doc(pykit::def(m, "is_logged_in", &is_logged_in), "Are we logged in?");
    pykit::with_doc(pykit::def(m, "get_server_config", &get_server_config), "Return (server, token)");
    pykit::with_doc(pykit::def(m, "login", &login, py::arg("server"), py::arg("token")),
                    "Set login details so we start submitting pipeline details\n"
                    "to the given server\n"
                    "\n"
                    "Arguments:\n"
                    "    server: str, dashboard server to connect to\n"
                    "    token: str, Authentication token to use.");
    pykit::with_annotations(m.attr("login"), py::dict(py::arg("server") = py::module_::import("builtins").attr("str"),
                                                      py::arg("token") = py::module_::import("builtins").attr("str")));
    pykit::with_doc(pykit::def(m, "logout", &logout), "Remove authentication config");
    pykit::contextmanager(
        m, "login_using_token",
        [](py::object host, py::object token) {
            try {
                py::object message = global("login")(host, token);
                return pykit::Scope{message, [] { global("logout")(); }};
            } catch (...) {
                global("logout")();
                throw;
            }
        },
        py::arg("host"), py::arg("token"));

    pykit::with_doc(pykit::def(m, "write_error", &write_error, py::arg("message")),
                    "Write error message to stderr if it's not a repeated error");
    pykit::with_doc(pykit::def(m, "submit_data_to_server", &submit_data_to_server, py::arg("url"),
                               py::arg("json_data")),
                    "Submit data to the server");
    pykit::with_doc(pykit::def(m, "submit_record_to_dashboard", &submit_record_to_dashboard, py::arg("record")),
                    "Submit a record to the dashboard");
}
