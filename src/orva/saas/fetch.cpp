// orva.saas.fetch: asks the dashboard for one member of a JSON answer while logged in.
//
// The dashboard only adds to what the local database holds: when it cannot be reached, does not
// answer in time, fails, or answers with something that is not JSON, one warning naming its
// address is logged and the caller's default comes back, so that local work goes on.
#include "orva/saas/address.hpp"

namespace py = pybind11;

namespace {

void warn(py::handle key, py::handle server, const std::string& what) {
    pykit::logger("orva.saas").attr("warning")("Could not fetch %s from the dashboard at %s (%s); going on without them",
                                               key, orva::saas::shown_address(server), what);
}

py::object fetch_item(py::object url, py::object key, py::object default_value, py::object args) {
    py::module_ saas = py::module_::import("orva.saas");
    if (!saas.attr("is_logged_in")().cast<bool>()) return default_value;
    py::tuple config = saas.attr("get_server_config")();
    py::object server = config[0];
    py::object address = py::module_::import("urllib.parse").attr("urljoin")(server, url);
    py::dict body;
    body["token"] = config[1];
    if (!args.is_none()) body.attr("update")(args);
    py::object answer;
    try {
        py::object response = orva::saas::post_to_dashboard(address, body);
        int status = response.attr("status_code").cast<int>();
        if (status >= 400) {
            warn(key, server, "the server replied with error code " + std::to_string(status));
            return default_value;
        }
        if (status != 200) return default_value;
        answer = response.attr("json")();
    } catch (py::error_already_set& e) {
        if (!e.matches(py::module_::import("requests").attr("RequestException"))) throw;
        warn(key, server, orva::saas::error_text(e, server));
        return default_value;
    }
    if (!py::isinstance<py::dict>(answer) || !answer.attr("__contains__")(key).cast<bool>()) return default_value;
    return answer[key];
}

}  // namespace

ORVA_MODULE("orva.saas.fetch", m) {
    pykit::define(m, "fetch_item", pykit::as_written("(url, key, default=None, args=None)"), [](const pykit::Args& a) {
        return fetch_item(a["url"], a["key"], a["default"], a["args"]);
    });
}
