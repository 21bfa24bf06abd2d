// Shared by the result builders of orva.pipeline_output and orva.orva_dataissues.data_issues.
#pragma once

#include "pykit/pykit.hpp"

#include <string>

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

}  // namespace orva
