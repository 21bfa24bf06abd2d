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
        .method(
            "__init__",
            [](py::object self, py::object maxlen, py::object items) {
                self.attr("_maxlen") = maxlen;
                self.attr("d") = py::module_::import("collections").attr("OrderedDict")();
                if (PyObject_IsTrue(items.ptr()) == 1) {
                    for (auto item : items) {
                        auto [key, value] = unpack_pair(item);
                        self[key] = value;
                    }
                }
            },
            py::arg("maxlen") = 32, py::arg("items") = py::none())
        .property("maxlen", [](py::object self) { return self.attr("_maxlen"); })
        .method(
            "__getitem__",
            [](py::object self, py::object key) {
                py::object d = self.attr("d");
                d.attr("move_to_end")(key);
                return d[key];
            },
            py::arg("key"))
        .method(
            "__setitem__",
            [](py::object self, py::object key, py::object value) {
                py::object d = self.attr("d");
                if (d.contains(key)) {
                    d.attr("move_to_end")(key);
                } else if (py::int_(py::len(d)).equal(self.attr("maxlen"))) {
                    d.attr("popitem")(py::arg("last") = false);
                }
                d[key] = value;
            },
            py::arg("key"), py::arg("value"))
        .method("__delitem__", [](py::object self, py::object key) { self.attr("d").attr("__delitem__")(key); },
                py::arg("key"))
        // Iterates a snapshot of the keys: the item and value views read every entry (which moves
        // it to the recent end) while they iterate, and leave the order as it was.
        .method("__iter__", [](py::object self) { return py::iter(py::list(self.attr("d"))); })
        .method("__len__", [](py::object self) { return py::len(self.attr("d")); })
        .build();

    // The row mask of a condition by the native condition engine, None for text outside its
    // language (for the tests and benchmarks that hold the engine against pandas). `columns`: a dict
    // keeping the engine's form of the frame's columns between calls on the same frame.
    pykit::def(
        m, "_condition_mask",
        [](py::object frame, py::object condition, py::object columns) -> py::object {
            auto mask = orva::conditions::evaluate(frame, condition, columns);
            return mask ? *mask : py::none();
        },
        py::arg("frame"), py::arg("condition"), py::arg("columns") = py::none());
}
