// The dashboard's address as messages and logs show it: the password of its user information
// masked. Tokens travel in request bodies only and never reach these texts.
#pragma once

#include "pykit/pykit.hpp"

namespace orva::saas {

namespace py = pybind11;

// `text` with the password of the user information of `address` masked wherever `text` quotes it.
inline std::string masked(const std::string& text, py::handle address) {
    if (address.is_none()) return text;
    py::object password = py::module_::import("urllib.parse").attr("urlsplit")(address).attr("password");
    if (password.is_none() || py::str(password).cast<std::string>().empty()) return text;
    std::string secret = ":" + py::str(password).cast<std::string>() + "@";
    std::string out = text;
    for (auto at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 5))
        out.replace(at, secret.size(), ":***@");
    return out;
}

inline std::string shown_address(py::handle address) {
    return address.is_none() ? std::string("None") : masked(py::str(address).cast<std::string>(), address);
}

// The text of the exception being handled, as a message may show it.
inline std::string error_text(py::error_already_set& e, py::handle address) {
    return masked(py::str(e.value()).cast<std::string>(), address);
}

// `orva.saas._http.post(url, json=body, deadline=<the dashboard's deadline>)`.
inline py::object post_to_dashboard(py::handle url, py::handle body, py::handle data = py::none(),
                                    py::handle headers = py::none()) {
    py::module_ http = py::module_::import("orva.saas._http");
    return http.attr("post")(url, py::arg("json") = body, py::arg("data") = data, py::arg("headers") = headers,
                             py::arg("deadline") = http.attr("dashboard_deadline")());
}

}  // namespace orva::saas
