// What the data-quality scans share: the global segment "all" that the steps reporting on a whole
// dataset attach their issues to, and the threshold pair of an issue kind without a threshold.
// Used by orva.pipelines.data_issues_pipeline and orva.pipelines.ge_pipeline.
#pragma once

#include "pykit/pykit.hpp"

#include <limits>

namespace orva::global_segment {

namespace py = pybind11;

// (not-a-number, not-a-number): no threshold. It passes the bound check, since no
// comparison with not-a-number is true.
inline py::tuple no_threshold() {
    double nan = std::numeric_limits<double>::quiet_NaN();
    return py::make_tuple(nan, nan);
}

// Makes sure `store` (or a parent store) holds the mask and the business rule of the segment "all"
// (an empty array, the text "all"), leaving existing entries as they are. Returns the masks.
inline py::object ensure_global_entries(py::handle store) {
    if (!py::hasattr(store, "segment_masks")) {
        store.attr("segment_masks") = py::dict();
        store.attr("segment_business_rules") = py::dict();
    }
    py::object masks = store.attr("segment_masks");
    if (!masks.contains("all")) {
        masks["all"] = py::module_::import("numpy").attr("array")(py::list());
        store.attr("segment_business_rules")["all"] = "all";
    }
    return masks;
}

// Hands the pipeline the global segment "all" of its store's entries, with `number_of_samples` rows.
inline void add_global_segment(py::handle pipeline, py::handle number_of_samples) {
    py::object store = pipeline.attr("store");
    py::object masks = ensure_global_entries(store);
    // The mask goes in before the number of samples: adding a mask counts its entries.
    py::object segment = py::module_::import("orva.pipeline_output")
                             .attr("SegmentBuilder")()
                             .attr("reset")()
                             .attr("add_name")("all")
                             .attr("add_business_rule")(store.attr("segment_business_rules")["all"])
                             .attr("add_global_tag")(true)
                             .attr("add_mask")(masks["all"])
                             .attr("add_number_of_samples")(number_of_samples)
                             .attr("build")();
    pipeline.attr("add_segment")(segment);
}

}  // namespace orva::global_segment
