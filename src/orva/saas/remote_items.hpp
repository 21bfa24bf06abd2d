// The items of a dashboard listing (projects, snapshots) that the listings can read.
#pragma once

#include "orva/saas/address.hpp"

#include <initializer_list>

namespace orva::saas {

// The members of `listing` that are JSON objects holding every member named in `required`, in
// order. A listing that is no list, or items that cannot be read, are left out with one warning
// naming the dashboard's address: what the dashboard sends never stops a local listing.
inline py::list remote_items(py::handle listing, const char* kind, std::initializer_list<const char*> required) {
    py::list items;
    bool is_list = py::isinstance<py::list>(listing);
    std::size_t skipped = 0;
    if (is_list) {
        for (py::handle item : listing) {
            bool readable = py::isinstance<py::dict>(item);
            for (const char* key : required)
                readable = readable && item.attr("__contains__")(key).cast<bool>();
            if (readable)
                items.append(item);
            else
                ++skipped;
        }
    }
    if (!is_list || skipped) {
        py::object server = py::module_::import("orva.saas").attr("get_server_config")()[py::int_(0)];
        std::string what = is_list ? std::to_string(skipped) + " " + kind + " item(s) that could not be read"
                                   : std::string("a ") + kind + " listing that is not a list";
        pykit::logger("orva.saas").attr("warning")("The dashboard at %s sent %s; they are left out",
                                                   shown_address(server), what);
    }
    return items;
}

}  // namespace orva::saas
