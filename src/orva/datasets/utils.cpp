// orva.datasets.utils: helpers of the datasets. This file is the module's body (the bounded mask
// cache); further topics join it as parts in files utils_<topic>.cpp beside it
// (ORVA_MODULE_PART("orva.datasets.utils", "<topic>", m)).
#include "orva/datasets/conditions.hpp"
#include "pykit/idioms.hpp"
#include "pykit/pykit.hpp"

namespace py = pybind11;

namespace {

using pykit::unpack_pair;

}  // namespace

ORVA_MODULE("orva.datasets.utils", m) {
    // A mapping of at most `maxlen` entries that drops the least recently used entry when a new key
    // arrives at a full cache. `d` holds the entries from least to most recently used; reading a
    // present key and writing refresh it, iterating and counting do not. The dataset keeps one per
    // part for the masks of its conditions.
    pykit::ClassBuilder(m, "Cache")
        .base(py::module_::import("collections.abc").attr("MutableMapping"))
        .define("__init__", pykit::as_written("(self, maxlen=32, items=None)"),
                [](const pykit::Args& a) {
                    py::object self = a["self"], items = a["items"];
                    self.attr("_maxlen") = a["maxlen"];
                    self.attr("d") = py::module_::import("collections").attr("OrderedDict")();
                    if (PyObject_IsTrue(items.ptr()) == 1) {
                        for (auto item : items) {
                            auto [key, value] = unpack_pair(item);
                            self[key] = value;
                        }
                    }
                })
        .property("maxlen", [](py::object self) { return self.attr("_maxlen"); })
        .define("__getitem__", pykit::as_written("(self, key)"),
                [](const pykit::Args& a) {
                    py::object d = a["self"].attr("d"), key = a["key"];
                    d.attr("move_to_end")(key);
                    return d[key];
                })
        .define("__setitem__", pykit::as_written("(self, key, value)"),
                [](const pykit::Args& a) {
                    py::object d = a["self"].attr("d"), key = a["key"];
                    if (d.contains(key)) {
                        d.attr("move_to_end")(key);
                    } else if (py::int_(py::len(d)).equal(a["self"].attr("maxlen"))) {
                        d.attr("popitem")(py::arg("last") = false);
                    }
                    d[key] = a["value"];
                })
        .define("__delitem__", pykit::as_written("(self, key)"),
                [](const pykit::Args& a) { a["self"].attr("d").attr("__delitem__")(a["key"]); })
        // Iterates a snapshot of the keys: the item and value views read every entry (which moves
        // it to the recent end) while they iterate, and leave the order as it was.
        .define("__iter__", pykit::as_written("(self)"),
                [](const pykit::Args& a) { return py::iter(py::list(a["self"].attr("d"))); })
        .define("__len__", pykit::as_written("(self)"),
                [](const pykit::Args& a) { return py::len(a["self"].attr("d")); })
        .build();

    // The row mask of a condition by the native condition engine, None for text outside its
    // language (for the tests and benchmarks that hold the engine against pandas). `columns`: a dict
    // keeping the engine's form of the frame's columns between calls on the same frame.
    pykit::define(m, "_condition_mask", pykit::as_written("(frame, condition, columns=None)"),
                  [](const pykit::Args& a) -> py::object {
                      auto mask = orva::conditions::evaluate(a["frame"], a["condition"], a["columns"]);
                      return mask ? *mask : py::none();
                  });
}
