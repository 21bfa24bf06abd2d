// Shared by the result builders of orva.pipeline_output and orva.orva_dataissues.data_issues.
#pragma once

#include "pykit/pykit.hpp"

#include <optional>
#include <string>
#include <utility>

namespace orva {

// Adds to a builder class the method `method(self, <parameter>)`, which stores its argument
// unchanged in the attribute `attribute` and returns the builder, so that calls chain.
inline void chain_setter(pykit::ClassBuilder& b, const char* method, const char* attribute, const char* parameter) {
    namespace py = pybind11;
    std::string attr = attribute, param = parameter;
    b.define(method, pykit::as_written("(self, " + param + ")"), [attr, param](const pykit::Args& a) {
        py::object self = a["self"];
        self.attr(attr.c_str()) = a[param];
        return self;
    });
}

// The `volume` and `volume_percent_total` of a segment record, as its properties give them with its
// mask counted once; none for an instance of a subclass, whose properties may be its own. With
// `plain`, a NumPy number among them may come as the Python number its `item()` gives.
std::optional<std::pair<pybind11::object, pybind11::object>> segment_volumes(pybind11::handle segment,
                                                                             bool plain = false);

// `pandas.DataFrame(records)`. A list of dataclass records becomes its table without the deep copy of
// each record that pandas makes through `dataclasses.asdict`: a NumPy array of plain values (a
// segment's mask; writeable, owning its data) enters the table as it is, since its copy would hold
// the same values; every other field value is converted as `asdict` converts it.
pybind11::object records_frame(pybind11::handle records);

}  // namespace orva
