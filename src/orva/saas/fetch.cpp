// orva.saas.fetch: asks the dashboard for one member of a JSON answer while logged in.
#include "pykit/pykit.hpp"

namespace py = pybind11;

namespace {

// Seconds to wait for the dashboard; running out fails like a connection failure.
constexpr double kRequestTimeout = 30.0;

py::object fetch_item(py::object url, py::object key, py::object default_value, py::object args) {
    py::module_ saas = py::module_::import("orva.saas");
    if (!saas.attr("is_logged_in")().cast<bool>()) return default_value;
    py::tuple config = saas.attr("get_server_config")();
    py::object address = py::module_::import("urllib.parse").attr("urljoin")(config[0], url);
    py::dict body;
    body["token"] = config[1];
    if (!args.is_none()) body.attr("update")(args);
    py::object response = py::module_::import("requests").attr("post")(address, py::arg("json") = body,
                                                                        py::arg("timeout") = kRequestTimeout);
    if (response.attr("status_code").cast<int>() != 200) return default_value;
    py::object answer = response.attr("json")();
    if (!py::isinstance<py::dict>(answer) || !answer.attr("__contains__")(key).cast<bool>()) return default_value;
    return answer[key];
}

}  // namespace

ORVA_MODULE("orva.saas.fetch", m) {
    pykit::def(m, "fetch_item", &fetch_item, py::arg("url"), py::arg("key"), py::arg("default") = py::none(),
               py::arg("args") = py::none());
}
