// orva.config from C++: the decorators that fill a function's missing arguments from the loaded
// configuration, for modules that decorate their own pykit functions.
//
//   pykit::ClassBuilder builder(m, "Builder");
//   py::object fn = pykit::function_from("dataset", builder.qualified("dataset"), builder.module_name(),
//                                        "(cls, features, label=None)", builder.module_namespace(), body);
//   builder.add("dataset", py::module_::import("builtins").attr("classmethod")(
//                              orva::config::use_config_for_missing_args(fn)));
//
// Decorate the plain function and apply `classmethod`/`staticmethod` to the result, as Python code
// would write `@classmethod` above the configuration decorator.
#pragma once

#include "pykit/pykit.hpp"

namespace orva::config {

// The wrapper of `fn` that takes each argument its caller leaves out from the section of the
// innermost configuration named after `fn` (its `__name__`), passes that section's "extras" on as
// further keyword arguments, and records the arguments of every call under that name.
pybind11::object use_config_for_missing_args(pybind11::object fn);

// As above with the section `section_name`, whose key "extras" has no meaning of its own.
pybind11::object use_config_section_for_missing_args(pybind11::object fn, const std::string& section_name);

}  // namespace orva::config
