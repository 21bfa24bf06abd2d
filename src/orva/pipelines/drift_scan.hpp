// What the drift scans share: the global segment "all" that every calculation step makes sure the
// store holds, the bin edges of a continuous column over two datasets, and the threshold test that
// turns measured drift values into segments, issues and aggregated issues on the running pipeline.
// Used by orva.pipelines.identify_drift_pipeline and orva.pipelines.identify_concept_drift_pipeline.
#pragma once

#include "pykit/idioms.hpp"
#include "orva/pipelines/global_segment.hpp"
#include "kernels/row_subsets.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace orva::drift_scan {

namespace py = pybind11;

using pykit::truthy;

using pykit::unpack_pair;

// Makes sure the store holds the global segment "all": an empty mask, the rule "all", and the base
// dataset's size. Nothing is touched when "all" is there already.
inline void ensure_global_segment(py::handle store, py::handle base_dataset) {
    if (global_segment::ensure_global_entries(store))
        store.attr("global_segment_size") = base_dataset.attr("number_of_samples");
}

// Evenly spaced bin edges from the smallest to the largest value of the column `name` over both
// datasets, the bin width given by Scott's normal-reference rule on both datasets' rows together.
// A column without spread has no bin width: that is a value error naming the column.
inline py::object scott_breakpoints(py::handle first, py::handle second, py::handle name) {
    py::module_ np = py::module_::import("numpy");
    py::module_ builtins = py::module_::import("builtins");
    py::object num_samples = first.attr("number_of_samples") + second.attr("number_of_samples");
    py::object combined_std = first.attr("feature_combined_std")(second, name);
    py::object root = py::reinterpret_steal<py::object>(
        PyNumber_Power(num_samples.ptr(), py::float_(0.3333333333333333).ptr(), Py_None));
    if (!root) throw py::error_already_set();
    py::object bw = py::float_(3.49) * combined_std / root;
    py::object amax = builtins.attr("max")(first.attr("feature_max")(name), second.attr("feature_max")(name));
    py::object amin = builtins.attr("min")(first.attr("feature_min")(name), second.attr("feature_min")(name));
    // The span in floating point: between integers at the ends of their type the difference overflows.
    py::object span = np.attr("subtract")(amax, amin, py::arg("dtype") = "float64");
    if (!truthy(np.attr("isfinite")(bw)) || !(bw > py::int_(0)) || !truthy(np.attr("isfinite")(span)))
        pykit::raise(PyExc_ValueError, "Cannot compute bin edges for " + py::str(name).cast<std::string>() +
                                           ": its values give no finite, positive bin width.");
    py::object number_of_bins = span / bw;
    py::object breakpoints = np.attr("arange")(0, number_of_bins + py::int_(1)) / number_of_bins * py::int_(100);
    breakpoints -= breakpoints.attr("min")();
    breakpoints *= span / breakpoints.attr("max")();
    breakpoints += amin;
    return breakpoints;
}

// What the scan pipelines' constructors share: the store (the given one when true, otherwise a new
// one without a parent), the pair of datasets with the threshold interval, and the check of the flags.
inline py::object store_or_new(py::object store) {
    return truthy(store) ? store : py::object(py::module_::import("orva.store").attr("Store")());
}

// Sets `datasets`, `dataset1`, `dataset2`, `threshold_lookup` and `threshold_interval`.
inline void set_datasets_and_thresholds(py::object self, py::object datasets, py::object lower, py::object upper,
                                 py::object lookup) {
    self.attr("datasets") = datasets;
    auto [first, second] = unpack_pair(datasets);
    self.attr("dataset1") = first;
    self.attr("dataset2") = second;
    self.attr("threshold_lookup") = lookup;
    self.attr("threshold_interval") = py::make_tuple(lower, upper);
}

inline void check_ignore_flags(py::handle ignore_upper, py::handle ignore_lower) {
    if (truthy(ignore_upper) && truthy(ignore_lower))
        pykit::raise(PyExc_ValueError, "Both thresholds cannot be ignored.");
}

// The masks of the segments a root-cause drift search adds to its pipeline, held as bitmaps while
// the search runs and given back afterwards, one at a time, once the search's tables and what its
// trees shared are freed: a kept segment's mask is a bool per row of the base table, and a search
// keeps hundreds of them. A mask is packed only when it is a plain NumPy bool array (one-dimensional,
// contiguous, owning its data, writeable), which a new array of the same bits replaces exactly.
// Nothing reads a segment's mask while the search runs; should the search fail, the masks are
// given back all the same.
class PackedSegmentMasks {
public:
    explicit PackedSegmentMasks(py::handle pipeline)
        : pipeline_(py::reinterpret_borrow<py::object>(pipeline)), seen_(listed().size()) {}
    PackedSegmentMasks(const PackedSegmentMasks&) = delete;
    PackedSegmentMasks& operator=(const PackedSegmentMasks&) = delete;
    ~PackedSegmentMasks() {
        try {
            restore();
        } catch (...) {  // the search's own error is the one reported
        }
    }

    // Packs the masks of the segments the pipeline took since the last call.
    void pack_new() {
        py::list segments = listed();
        const std::size_t size = segments.size();
        for (std::size_t i = seen_; i < size; ++i) pack(segments[i]);
        seen_ = size;
    }

    // Gives every packed segment its mask back, in the order they were packed.
    void restore() {
        py::object mask_name = py::str("mask");
        for (Packed& p : packed_) {
            py::array_t<bool> mask(static_cast<py::ssize_t>(p.size));
            kernels::unpack_mask(p.bits, p.size, mask.mutable_data());
            if (PyObject_GenericSetAttr(p.segment.ptr(), mask_name.ptr(), mask.ptr()) < 0) throw py::error_already_set();
            p = Packed{};
        }
        packed_.clear();
    }

private:
    struct Packed {
        py::object segment;
        std::vector<std::uint64_t> bits;
        std::size_t size = 0;
    };

    py::list listed() const {
        py::object segments = pipeline_.attr("segments");
        return py::isinstance<py::list>(segments) ? py::reinterpret_borrow<py::list>(segments) : py::list();
    }

    static bool plain_mask(py::handle value) {
        static PyObject* ndarray = py::object(py::module_::import("numpy").attr("ndarray")).release().ptr();
        if (reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())) != ndarray) return false;
        auto a = py::reinterpret_borrow<py::array>(value);
        constexpr int kFlags = py::array::c_style;
        return a.ndim() == 1 && a.dtype().kind() == 'b' && a.itemsize() == 1 && a.owndata() && a.writeable() &&
               (a.flags() & kFlags) == kFlags;
    }

    void pack(py::handle segment) {
        py::dict fields = py::getattr(segment, "__dict__", py::none());
        if (!fields || !fields.contains("mask")) return;
        py::object mask = fields["mask"];
        if (!plain_mask(mask)) return;
        auto a = py::reinterpret_borrow<py::array>(mask);
        const auto size = static_cast<std::size_t>(a.shape(0));
        Packed p{py::reinterpret_borrow<py::object>(segment),
                 kernels::pack_mask({static_cast<const bool*>(a.data()), size}), size};
        // Held by the record's fields alone from here on: the bool array goes.
        fields["mask"] = py::none();
        packed_.push_back(std::move(p));
    }

    py::object pipeline_;
    std::size_t seen_;
    std::vector<Packed> packed_;
};

// How one kind of threshold test names and records what it finds.
struct ThresholdTestKind {
    const char* prefix;          // "feature_drift", "target_drift", "concept_drift"
    const char* start_message;   // the first log line
    const char* measures_field;  // the step's attribute holding its measure list
    bool global_segments;        // "all" gets the global tag and the global size, others 0 samples
    bool log_thresholds;         // logs "Threshold = " with the interval of every value
    bool issues_name_feature;    // issues carry the feature of their value
};

// One run of a threshold test over the values that `values` enumerates. `values` calls `test` with
// (feature or none, measure name, value) for every stored value, in order, and may log.
class ThresholdTest {
public:
    using Test = std::function<void(py::handle feature, py::handle name, py::handle value)>;

    ThresholdTest(const ThresholdTestKind& kind, py::handle step, py::handle log, py::handle pipeline)
        : kind_(kind), step_(py::reinterpret_borrow<py::object>(step)),
          log_(py::reinterpret_borrow<py::object>(log)), pipeline_(py::reinterpret_borrow<py::object>(pipeline)) {}

    void run(const std::function<void(const Test&)>& values) {
        py::module_ output = py::module_::import("orva.pipeline_output");
        issue_builder_ = output.attr("IssueBuilder")();
        log_.attr("info")(kind_.start_message);
        for (py::handle measure : step_.attr(kind_.measures_field)) lookup_[measure.attr("__name__")] = measure;
        ignore_lower_ = truthy(step_.attr("ignore_lower_threshold"));
        ignore_upper_ = truthy(step_.attr("ignore_upper_threshold"));
        for (auto item : lookup_) {
            py::object interval = interval_of(item.first);
            if (!ignore_lower_)
                aggregates_[key(item.first, "below")] = output.attr("IssueAggregate")(
                    py::arg("name") = name("below"), py::arg("threshold") = interval, py::arg("measure") = item.second);
            if (!ignore_upper_)
                aggregates_[key(item.first, "above")] = output.attr("IssueAggregate")(
                    py::arg("name") = name("above"), py::arg("threshold") = interval, py::arg("measure") = item.second);
        }
        record_segments(output.attr("SegmentBuilder")());
        values([this](py::handle feature, py::handle measure_name, py::handle value) {
            test(feature, measure_name, value);
        });
        for (auto item : aggregates_) pipeline_.attr("add_aggregate_issue")(item.second);
    }

private:
    std::string name(const char* side) const { return std::string(kind_.prefix) + "_" + side + "_threshold"; }
    py::str key(py::handle measure_name, const char* side) const {
        return py::str(std::string(kind_.prefix) + "_(" + py::str(measure_name).cast<std::string>() + ")_" + side +
                       "_threshold");
    }

    py::object interval_of(py::handle measure_name) const {
        py::object lookup = step_.attr("threshold_lookup");
        if (!lookup.is_none() && lookup.contains(measure_name)) return lookup[measure_name];
        return step_.attr("threshold_interval");
    }

    void record_segments(py::object builder) {
        py::object store = pipeline_.attr("store");
        for (py::handle segment : py::object(store.attr("segment_masks"))) {
            bool global = py::reinterpret_borrow<py::object>(segment).equal(py::str("all"));
            builder.attr("reset")();
            builder.attr("add_name")(segment);
            builder.attr("add_tag")(py::set(lookup_.attr("keys")()));
            builder.attr("add_business_rule")(store.attr("segment_business_rules")[segment]);
            builder.attr("add_mask")(store.attr("segment_masks")[segment]);
            if (kind_.global_segments) {
                builder.attr("add_global_tag")(py::bool_(global));
                builder.attr("add_number_of_samples")(global ? py::object(store.attr("global_segment_size"))
                                                             : py::object(py::int_(0)));
            }
            pipeline_.attr("add_segment")(builder.attr("build")());
        }
    }

    void tested(const py::str& aggregate_key) {
        if (aggregates_.contains(aggregate_key)) aggregates_[aggregate_key].attr("add_issue_tested")();
    }

    void test(py::handle feature, py::handle measure_name, py::handle value_handle) {
        py::object value = py::reinterpret_borrow<py::object>(value_handle);
        py::str below = key(measure_name, "below"), above = key(measure_name, "above");
        py::object interval = interval_of(measure_name);
        if (kind_.log_thresholds) log_.attr("info")(py::str("Threshold = ") + py::str(interval));
        auto [lower, upper] = unpack_pair(interval);
        py::object min_threshold = lower, max_threshold = upper;
        if (ignore_lower_) {
            min_threshold = lower < value ? lower : value;
            max_threshold = upper;
        }
        if (ignore_upper_) {
            min_threshold = lower;
            max_threshold = upper > value ? upper : value;
        }
        bool within = min_threshold <= value && value <= max_threshold;
        bool is_below = !within && min_threshold > value;
        // An ignored side is never broken: a value judged on it (one that compares neither way while
        // the upper side is ignored) counts as a test only.
        if (within || (is_below ? ignore_lower_ : ignore_upper_)) {
            tested(below);
            tested(above);
            return;
        }
        const py::str& found = is_below ? below : above;
        tested(is_below ? above : below);
        py::object aggregate = aggregates_[found];
        py::object b = issue_builder_;
        b.attr("reset")();
        b.attr("add_issue_name")(aggregate.attr("name"));
        if (kind_.issues_name_feature) b.attr("add_feature_name")(feature);
        b.attr("add_measure")(lookup_[measure_name], value);
        b.attr("add_segment")("all");
        b.attr("add_threshold")(interval);
        py::object issue = b.attr("build")();
        aggregate.attr("add_issue_found")(issue);
        pipeline_.attr("add_issue")(issue);
    }

    const ThresholdTestKind& kind_;
    py::object step_, log_, pipeline_;
    py::object issue_builder_;
    py::dict lookup_;
    py::dict aggregates_;
    bool ignore_lower_ = false, ignore_upper_ = false;
};

}  // namespace orva::drift_scan
