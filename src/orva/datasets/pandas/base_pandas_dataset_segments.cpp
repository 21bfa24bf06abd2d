// orva.datasets.pandas.base_pandas_dataset, segment data and counts: how many rows of a part match a
// condition, one column (a feature or the target) on the matching rows, and the validation inputs
// of a metric.
//
// Rows are selected by the part's condition masks (`get_eval`). `filter_count` and
// `get_segment_data` keep the process-wide memo of 128 entries.
#include "orva/datasets/pandas/base_pandas_dataset.hpp"

namespace py = pybind11;
namespace bpd = orva::base_pandas_dataset;

namespace {

struct Segments {
    py::object all, training, validation, testing;
};

// The members of DatasetSegment, kept for the life of the process.
const Segments& segments(py::module_& m) {
    py::object cls = m.attr("DatasetSegment");
    static const Segments* s =
        new Segments{cls.attr("ALL"), cls.attr("TRAINING"), cls.attr("VALIDATION"), cls.attr("TESTING")};
    return *s;
}

bool is_empty(py::handle condition) { return py::str("").equal(condition); }

// `values` on the rows where `rows` (a mask labelled like them) is true; the rows keep their labels.
py::object select(py::object values, py::handle rows) { return values[rows]; }

}  // namespace

ORVA_MODULE_PART("orva.datasets.pandas.base_pandas_dataset", "segments", m) {
    const Segments& seg = segments(m);

    bpd::add_method(
        m, "get_segment_data",
        "(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = '')"
        " -> Union[pd.DataFrame, pd.Series]",
        [&seg](const pykit::Args& a) {
            py::object self = a["self"], name = a["name"], segment = a["dataset_segment"], mask = a["mask"];
            // A bad condition fails here, before the name is looked at.
            py::object rows = is_empty(mask) ? py::none() : self.attr("get_eval")(segment, mask);
            const char* feature_view = "feature";
            const char* target = "target";
            if (segment.is(seg.training)) {
                feature_view = "feature_training";
                target = "target_training";
            } else if (segment.is(seg.validation)) {
                feature_view = "feature_validation";
                target = "target_validation";
            } else if (segment.is(seg.testing)) {
                feature_view = "feature_testing";
                target = "target_testing";
            }
            if (name.not_equal(self.attr("target_name")))
                return self.attr(feature_view)(name, py::arg("mask") = mask);
            py::object values = self.attr(target);
            return rows.is_none() ? values : select(values, rows);
        });
    bpd::memoise(m, "get_segment_data");

    bpd::add_method(
        m, "filter_count", "(self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL) -> int",
        [&seg](const pykit::Args& a) -> py::object {
            py::object self = a["self"], condition = a["condition"], segment = a["dataset_segment"];
            // The empty condition is answered from the stored row counts, without a mask.
            if (is_empty(condition)) {
                if (segment.is(seg.all)) return self.attr("number_of_samples");
                if (segment.is(seg.training)) return self.attr("number_of_training_samples");
                if (segment.is(seg.validation)) return self.attr("number_of_validation_samples");
                return self.attr("number_of_testing_samples");
            }
            return py::module_::import("numpy").attr("sum")(self.attr("get_eval")(segment, condition));
        });
    bpd::memoise(m, "filter_count");

    bpd::add_method(
        m, "get_metric_calculation_params", "(self, mask: str = '') -> Tuple",
        [&seg](const pykit::Args& a) {
            py::object self = a["self"], mask = a["mask"];
            py::object rows = is_empty(mask) ? py::none() : self.attr("get_eval")(seg.validation, mask);
            // Each input on the matching rows, renumbered from 0.
            auto input = [&](py::object values) {
                if (!rows.is_none()) values = select(values, rows);
                return values.attr("reset_index")(py::arg("drop") = true);
            };
            py::object features = input(self.attr("features_validation"));
            py::object predictions = py::bool_(self.attr("has_predictions")) ? input(self.attr("prediction_validation"))
                                                                              : py::none();
            py::object target = input(self.attr("target_validation"));
            return py::make_tuple(features, predictions, target, py::none());
        });
}
