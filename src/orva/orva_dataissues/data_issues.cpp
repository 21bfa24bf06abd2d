// orva.orva_dataissues.data_issues: the record of one data-quality finding and the builder the data
// checks make it with.
#include "orva/pipeline_output.hpp"

namespace py = pybind11;

ORVA_MODULE("orva.orva_dataissues.data_issues", m) {
    pykit::DataclassBuilder(m, "DataIssue")
        .field("name", py::str("str"))
        .field("feature", py::str("str"))
        .field("value", py::str("Union[str, float]"))
        .field("segment", py::str("str"))
        .frozen()
        .build();

    pykit::ClassBuilder b(m, "DataIssueBuilder");
    b.method("__init__", [](py::object self) { self.attr("reset")(); });
    b.method("reset", [](py::object self) {
        for (const char* name : {"issue_name", "feature_name", "segment", "value"}) self.attr(name) = py::none();
        return self;
    });
    orva::chain_setter(b, "add_issue_name", "issue_name", "issue_name");
    orva::chain_setter(b, "add_feature_name", "feature_name", "issue_name");
    orva::chain_setter(b, "add_segment", "segment", "asegment_name");
    orva::chain_setter(b, "add_value", "value", "value");
    b.method("build", [m](py::object self) {
        return m.attr("DataIssue")(py::arg("name") = self.attr("issue_name"),
                                   py::arg("feature") = self.attr("feature_name"),
                                   py::arg("segment") = self.attr("segment"), py::arg("value") = self.attr("value"));
    });
    b.build();
}
