// What the root-cause segment searches share: the sides of a threshold interval they search, the
// numbering of the segments that their trees list, the aggregated issues they keep, and the growing
// and reading of one tree. Used by orva.pipelines.identify_metric_issues_rca_pipeline,
// orva.pipelines.identify_rca_drift_pipeline and orva.pipelines.identify_rca_concept_drift_pipeline.
#pragma once

#include "orva/pipelines/drift_scan.hpp"

#include <string>
#include <vector>

namespace orva::rca {

namespace py = pybind11;
using drift_scan::truthy;
using pykit::call_with_keywords;

// One side of a threshold interval: below the lower bound (the tree minimises against it) or above
// the upper bound (the tree maximises against it).
struct Side {
    bool upper;
    const char* postfix;  // of the issue name
    int index;            // of the bound in the interval
    const char* word;     // in the log line
};

inline constexpr Side kBelow{false, "below_threshold", 0, "below"};
inline constexpr Side kAbove{true, "above_threshold", 1, "above"};

// The sides that are not ignored, the lower side first.
inline std::vector<Side> searched_sides(py::handle ignore_lower, py::handle ignore_upper) {
    std::vector<Side> sides;
    if (!truthy(ignore_lower)) sides.push_back(kBelow);
    if (!truthy(ignore_upper)) sides.push_back(kAbove);
    return sides;
}

// The interval of the metric or measure `name`: its entry in `lookup`, else `fallback`.
inline py::object interval_for(py::handle lookup, py::handle name, py::handle fallback) {
    if (!lookup.is_none() && lookup.contains(name)) return lookup[name];
    return py::reinterpret_borrow<py::object>(fallback);
}

inline py::object bound(py::handle interval, const Side& side) { return interval[py::int_(side.index)]; }

inline void log_search(py::handle log, const Side& side, py::handle threshold) {
    log.attr("info")(py::str("Searching for segments ") + py::str(side.word) + py::str(" the threshold ") +
                     py::str(threshold));
}

// `<prefix>_<postfix>`: "feature_drift_RCA_below_threshold", "accuracy_RCA_above_threshold" ...
inline py::str issue_name(const py::handle prefix, const Side& side) {
    return py::str(prefix) + py::str("_") + py::str(side.postfix);
}

// What one grown tree lists: the segments that break its threshold and every segment it looked at.
struct Listing {
    py::object critical;
    py::object all;
};

// The depth limit of a drift search's trees (feature, target and concept drift): the step's
// `max_tree_depth` (None: no limit), unless the step's extra keywords give the trees their own
// `max_depth`, which then holds.
inline void bound_depth(py::dict& config, py::handle step) {
    py::object kwargs = py::getattr(step, "kwargs", py::none());
    if (py::isinstance<py::dict>(kwargs) && py::reinterpret_borrow<py::dict>(kwargs).contains("max_depth")) return;
    py::object depth = step.attr("max_tree_depth");
    config["max_depth"] = depth.is_none() ? py::object(py::int_(-1)) : depth;
}

// What a grown tree lists.
inline Listing listing(py::handle tree) {
    py::object critical = tree.attr("get_segments")();
    py::object all = tree.attr("get_all_segments")(py::arg("include_segments_below_min") = true);
    return {critical, all};
}

inline Listing grow(py::object tree) {
    tree.attr("build_decision_tree")();
    return listing(tree);
}

// Gives every rule text that a tree of one run lists a number that holds for the whole run, in the
// order in which the rules first appear. A rule met again keeps its number and is recorded again, so
// that a later tree's issues on it (another measure, side or feature) are kept too.
class SegmentNumbers {
public:
    struct Maps {
        py::dict summaries;  // number -> SegmentSummary
        py::dict rules;      // number -> rule text
    };

    Maps number(py::handle all_segments) {
        Maps maps;
        for (py::handle rule : all_segments) {
            py::object number;
            if (numbers_.contains(rule)) {
                number = numbers_[rule];
            } else {
                number = py::int_(next_++);
                numbers_[rule] = number;
            }
            maps.summaries[number] = all_segments[rule];
            maps.rules[number] = rule;
        }
        return maps;
    }

private:
    long long next_ = 0;
    py::dict numbers_;
};

// The aggregated issues of one run, one per function (metric or measure) and side, each created and
// handed to the pipeline the first time that side of that function is searched.
class Aggregates {
public:
    // `kind` is the keyword naming the function in the record: "metric" or "measure".
    explicit Aggregates(const char* kind) : kind_(kind) {}

    py::object get(py::handle pipeline, py::handle function, const Side& side, const py::str& name,
                   py::handle interval) {
        py::tuple key = py::make_tuple(function.attr("__name__"), py::bool_(side.upper));
        if (by_key_.contains(key)) return by_key_[key];
        py::dict fields;
        fields["name"] = name;
        fields[kind_] = function;
        py::object aggregate =
            py::module_::import("orva.pipeline_output").attr("IssueAggregate")(**fields);
        aggregate.attr("threshold") = interval;
        by_key_[key] = aggregate;
        pipeline.attr("add_aggregate_issue")(aggregate);
        return aggregate;
    }

private:
    const char* kind_;
    py::dict by_key_;
};

// `pd.DataFrame(dataset.<features>, columns=dataset.feature_names)`.
inline py::object feature_table(py::handle features, py::handle feature_names) {
    return py::module_::import("pandas").attr("DataFrame")(features, py::arg("columns") = feature_names);
}

// The names of `dataset.feature_names` that are categorical features, in feature order.
inline py::list categorical_feature_names(py::handle dataset) {
    py::list names;
    py::object categorical = dataset.attr("categorical_features");
    for (py::handle name : dataset.attr("feature_names"))
        if (categorical.contains(name)) names.append(name);
    return names;
}

// The drift steps' check of their two datasets.
inline void check_datasets(py::handle self, py::handle base_dataset, py::handle comparison_dataset) {
    if (base_dataset.is_none() || comparison_dataset.is_none())
        pykit::raise(PyExc_ValueError, "A " + py::str(py::type::of(self).attr("__name__")).cast<std::string>() +
                                           " object needs base and comparison dataset object to read data from.");
}

// The constructor of the drift searches' steps, `__init__` of a drift step class with the signature
// `sig`. The steps that search features (`with_features`) get their feature list (`features`, None
// for every feature of the base dataset); the target step has none.
inline void add_drift_step_init(pykit::ClassBuilder& b, bool with_features, const std::string& sig) {
    b.define("__init__", sig, [with_features](const pykit::Args& a) {
        py::object self = a["self"], base_dataset = a["base_dataset"], comparison_dataset = a["comparison_dataset"];
        py::object ignore_upper = a["ignore_upper"], ignore_lower = a["ignore_lower"];
        py::dict kwargs = a.varkw();
        check_datasets(self, base_dataset, comparison_dataset);
        drift_scan::check_ignore_flags(ignore_upper, ignore_lower);
        self.attr("base_dataset") = base_dataset;
        self.attr("comparison_dataset") = comparison_dataset;
        self.attr("threshold_interval") = py::make_tuple(a["threshold_lower"], a["threshold_upper"]);
        self.attr("group_threshold") = a["min_segment_size"];
        self.attr("max_tree_depth") = a["max_tree_depth"];
        self.attr("threshold_lookup") = a["threshold_lookup"];
        self.attr("ignore_lower") = ignore_lower;
        self.attr("ignore_upper") = ignore_upper;
        self.attr("encoders") = a["encoders"];
        if (!with_features) self.attr("kwargs") = kwargs;
        self.attr("measures_list") = a["drift_measures_list"];
        self.attr("find_most_granular") = a["find_most_granular"];
        if (with_features) {
            py::object features = a["features"];
            self.attr("kwargs") = kwargs;
            self.attr("features") = features.is_none() ? py::object(base_dataset.attr("feature_names")) : features;
        }
    });
}

// The default smallest segment of a search over `rows` rows: 2 % of them rounded up, a float.
inline py::object default_min_segment_size(py::handle rows) {
    return py::module_::import("numpy").attr("ceil")(py::float_(0.02) * py::reinterpret_borrow<py::object>(rows));
}

// A search pipeline's store: the given one when it is true; else a new store, below the parent
// pipeline's store when there is a parent pipeline.
inline py::object store_for(py::object store, py::handle pipeline) {
    if (truthy(store)) return store;
    py::object store_cls = py::module_::import("orva.store").attr("Store");
    if (truthy(pipeline)) return store_cls(py::arg("parent_store") = pipeline.attr("store"));
    return store_cls();
}

// A drift search pipeline: which step it builds and how its constructor differs from the others'.
struct DriftPipelineKind {
    const char* module;      // the module that holds the step class
    const char* step_class;
    bool with_features;      // the pipeline takes a feature list and hands it to the step
    bool rows_from_samples;  // the default segment size counts `number_of_samples`, else `features` rows
    bool kwargs_to_base;     // the further keywords reach the base constructor too, not only the step
    const char* registry;    // the measures of orva.drift_measures searched when none are given
};

// The constructor of a drift search pipeline, `__init__` of its class with the signature `sig`: the
// smallest segment (the caller's, else 2 % of the base rows rounded up, a float), the one step, the
// store (the given one when it is true; else a new store, below the parent pipeline's store when
// there is one), then the base constructor.
inline void add_drift_pipeline_init(pykit::ClassBuilder& b, const DriftPipelineKind& kind, const std::string& sig) {
    b.define("__init__", sig, [&kind](const pykit::Args& a) {
        py::object self = a["self"], pipeline = a["pipeline"], base_dataset = a["base_dataset"];
        py::object min_segment_size = a["min_segment_size"], drift_measures = a["drift_measures"];
        py::dict kwargs = a.varkw();
        if (min_segment_size.is_none()) {
            self.attr("min_segment_size") = default_min_segment_size(
                kind.rows_from_samples ? py::object(base_dataset.attr("number_of_samples"))
                                       : py::object(py::int_(py::len(base_dataset.attr("features")))));
        } else {
            self.attr("min_segment_size") = min_segment_size;
        }
        py::dict step_args;
        step_args["base_dataset"] = base_dataset;
        step_args["comparison_dataset"] = a["comparison_dataset"];
        step_args["min_segment_size"] = self.attr("min_segment_size");
        step_args["threshold_lower"] = a["threshold_lower"];
        step_args["threshold_upper"] = a["threshold_upper"];
        step_args["threshold_lookup"] = a["threshold_lookup"];
        step_args["ignore_upper"] = a["ignore_upper_threshold"];
        step_args["ignore_lower"] = a["ignore_lower_threshold"];
        step_args["encoders"] = a["encoders"];
        // No measures given: the registered ones, as the plain drift scans take them.
        if (!truthy(drift_measures)) drift_measures = py::module_::import("orva.drift_measures").attr(kind.registry);
        step_args["drift_measures_list"] = drift_measures;
        if (kind.with_features) step_args["features"] = a["features"];
        step_args["find_most_granular"] = a["find_most_granular"];
        py::list steps;
        steps.append(call_with_keywords(py::module_::import(kind.module).attr(kind.step_class), step_args, kwargs));

        py::dict base_args;
        base_args["steps"] = steps;
        base_args["store"] = store_for(a["store"], pipeline);
        base_args["parent_pipeline"] = pipeline;
        py::object base_init =
            py::module_::import("orva.pipeline").attr("Pipeline").attr("__init__").attr("__get__")(self);
        call_with_keywords(base_init, base_args, kind.kwargs_to_base ? kwargs : py::dict());
    });
}

}  // namespace orva::rca
