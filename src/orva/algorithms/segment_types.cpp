// orva.algorithms.segment_types: the records in which the segment trees report their segments.
#include "pykit/pykit.hpp"

namespace py = pybind11;
using namespace pykit::literals;

ORVA_MODULE("orva.algorithms.segment_types", m) {
    py::module_ typing = py::module_::import("typing");
    pykit::import_names(m, "typing", {"Dict", "List", "NamedTuple", "Optional", "Union"});
    // Defaults align with the last fields, as in Python's namedtuple: the two here cover
    // raw_business_rule and parent_business_rule, so the first four stay required.
    py::object summary = pykit::make_namedtuple(
        m, "SegmentSummary",
        {"business_rule_or_mask", "score", "number_of_samples", "total_number_of_samples", "raw_business_rule",
         "parent_business_rule"},
        py::make_tuple(py::str(""), py::none()));
    summary.attr("__doc__"_id) = py::none();
    // The tuple is the subscript Python passes for Dict[str, SegmentSummary]; the alias holds the
    // class itself, so the class must be built first.
    m.attr("SegmentSummaryDict"_id) = typing.attr("Dict"_id)[py::make_tuple(py::module_::import("builtins").attr("str"_id),
                                                                      summary)];
}
