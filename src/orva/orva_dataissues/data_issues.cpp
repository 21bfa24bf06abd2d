// orva.orva_dataissues.data_issues: the record of one data-quality finding and the builder the data
// checks make it with.
#include "orva/pipeline_output.hpp"

namespace py = pybind11;

// Defines the frozen `DataIssue` record and a reusable builder that collects its four fields as
// attributes on itself. `reset` sets them to None, the `add_` methods fill them and `build` copies
// them into a new record. `build` does not clear anything, so a caller making several records
// calls `reset` between them.
ORVA_MODULE("orva.orva_dataissues.data_issues", m) {
    pykit::DataclassBuilder(m, "DataIssue")
        .field("name", py::str("str"))
        .field("feature", py::str("str"))
        .field("value", py::str("Union[str, float]"))
        .field("segment", py::str("str"))
        .frozen()
        .build();

    pykit::ClassBuilder b(m, "DataIssueBuilder");
    // Construction goes through `reset` so that the four attributes exist from the start: a field
    // never set is built as None and does not raise an AttributeError.
    b.define("__init__", pykit::as_written("(self)"), [](const pykit::Args& a) { a["self"].attr("reset")(); });
    b.define("reset", pykit::as_written("(self)"), [](const pykit::Args& a) {
        py::object self = a["self"];
        for (const char* name : {"issue_name", "feature_name", "segment", "value"}) self.attr(name) = py::none();
        return self;
    });
    // The second string is the attribute written; it must match the names `reset` clears and
    // `build` reads.
    orva::chain_setter(b, "add_issue_name", "issue_name", "issue_name");
    orva::chain_setter(b, "add_feature_name", "feature_name", "issue_name");
    orva::chain_setter(b, "add_segment", "segment", "asegment_name");
    orva::chain_setter(b, "add_value", "value", "value");
    b.define("build", pykit::as_written("(self)"), [m](const pykit::Args& a) {
        py::object self = a["self"];
        return m.attr("DataIssue")(py::arg("name") = self.attr("issue_name"),
                                   py::arg("feature") = self.attr("feature_name"),
                                   py::arg("segment") = self.attr("segment"), py::arg("value") = self.attr("value"));
    });
    b.build();
}
