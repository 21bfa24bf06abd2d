// orva.pipelines.pipeline_steps.leakage_steps: leakage steps with measures chosen per kind of column
// pair. For every segment of the store's `segment_masks` and every feature, the step measures the
// association between the feature and a reference column (the target, or the protected attribute),
// flags absolute values above its threshold, and records the outcome as issues and aggregated issues
// on the pipeline, as test rows in the store and as rows appended to the store's issue summary.
#include "orva/pipelines/bias_pipelines.hpp"
#include "orva/pipelines/coded_view.hpp"
#include "pykit/idioms.hpp"

namespace py = pybind11;
using namespace orva::bias_pipelines;
using pykit::unpack_pair;

namespace {

// The number of distinct values of `values`, counted by hash and equality.
py::ssize_t distinct_count(py::handle values) {
    // Counter keeps one key per distinct value, so its length is the answer. None counts as a
    // value like the others, and an unhashable value raises.
    return py::len(py::module_::import("collections").attr("Counter")(values));
}

// Runs in three stages: record thresholds and tag, measure each feature in each segment, then
// publish the collected rows on the store. The overridable methods of `self` supply the names, the
// data and the binary test, so both concrete steps share this body.
void execute(const py::module_& m, py::object self, py::object pipeline) {
    py::object store = pipeline.attr("store");
    py::object step_name = self.attr("get_step_name")();
    store.attr("set_default")("thresholds", py::list());
    // The measures are listed in the fixed order cat_cat, cat_cont, binary_cont, cont_cont, which
    // is the only way to tell them apart in the threshold entry below.
    py::list measures;
    for (const char* role : {"cat_cat_measure", "cat_cont_measure", "binary_cont_measure", "cont_cont_measure"})
        measures.append(self.attr(role));
    py::object thresholds = store.attr("thresholds");
    // Three (step name, setting, value) entries are added in place, so what the list already holds
    // stays there.
    thresholds.attr("extend")(py::make_tuple(py::make_tuple(step_name, "group_threshold", self.attr("group_threshold")),
                                             py::make_tuple(step_name, "issue_threshold", self.attr("issue_threshold")),
                                             py::make_tuple(step_name, "issue_metric", measures)));
    // One string, for example "target_leakage_issue", names the aggregate and the issue and marks
    // the leaking rows, which are picked out by it after the loop.
    py::str leakage_issue = py::str(self.attr("get_issue_name")()) + py::str("_issue");
    pipeline.attr("add_tag")(self.attr("get_step_tag")());
    py::list rows;
    // Keyed by the name a measure returns with its value, not by the role it was chosen for.
    py::dict aggregates;
    py::object builder = m.attr("IssueBuilder")();
    // The check comes before the dataset is read or anything is measured. When it raises, the
    // thresholds and the tag are already recorded, but no aggregate, issue or row is.
    if (!truthy(self.attr("verify_dataset")(pipeline)))
        pykit::raise(PyExc_ValueError, "Unable to run \"" + py::str(self.attr("get_step_name")()).cast<std::string>() +
                                           "\" analysis on pipeline dataset.");
    py::object dataset = store.attr("dataset");
    // An override of `get_data` has to return a pair, features first and reference second; the
    // None of the abstract body cannot be unpacked.
    auto [raw_data, raw_reference] = unpack_pair(self.attr("get_data")(py::arg("adataset") = dataset));
    // The measures read the coded view: features as numbers, the reference column (the protected
    // attribute for a step that names it, else the target) as 1/0 or codes.
    py::object segment_data =
        orva::coded::features(raw_data, dataset.attr("feature_names"), dataset.attr("categorical_features"));
    bool protected_reference = py::str(py::getattr(self, "_reference", py::str(""))).cast<std::string>() == "protected";
    py::object segment_target = orva::coded::labelled(raw_reference, dataset, py::getattr(store, "bias_params", py::none()),
                                                      protected_reference)
                                    .values;
    // Asked once for the whole run rather than per segment, so a segment that happens to hold a
    // single class is still measured with the same kind of measure as the others.
    py::object target_binary = self.attr("is_target_binary")(py::arg("dataset") = dataset);
    py::object categorical = dataset.attr("categorical_features");
    bool target_categorical = truthy(dataset.attr("target_categorical"));
    py::object issue_threshold = self.attr("issue_threshold");
    py::object group_threshold = self.attr("group_threshold");
    py::object absolute = py::module_::import("numpy").attr("abs");
    py::object row_cls = m.attr("LeakageIssueParams");
    py::object masks = store.attr("segment_masks");
    py::object all_rows = py::slice(py::none(), py::none(), py::none());
    for (py::handle label : masks) {
        // The same mask selects from features and reference, which keeps their rows paired; it has
        // to fit the rows of the part that `get_data` returned.
        py::object mask = masks[label];
        py::object rows_of_segment = segment_data[mask];
        py::object reference = segment_target[mask];
        py::object volume = py::int_(py::len(rows_of_segment));
        // `i` advances with the feature names, so column i of the coded features has to belong to
        // the i-th name. A `continue` placed before the increment would shift every later feature.
        py::ssize_t i = 0;
        for (py::handle feature : dataset.attr("feature_names")) {
            // Equivalent to `rows_of_segment[:, i]` in Python.
            py::object column = rows_of_segment[py::make_tuple(all_rows, py::int_(i++))];
            bool feature_categorical = categorical.contains(feature);
            const char* role;
            // The feature's kind is tested first, then the target's. With a continuous target, a
            // categorical feature of two distinct values takes binary_cont_measure and one of five
            // takes cat_cont_measure; the values are counted on the dataset's feature, not on the
            // segment.
            if (feature_categorical) {
                if (target_categorical)
                    role = "cat_cat_measure";
                else
                    role = distinct_count(dataset.attr("feature")(feature)) == 2 ? "binary_cont_measure"
                                                                                : "cat_cont_measure";
            } else if (target_categorical) {
                // Here the feature is continuous and the reference supplies the categories, so the
                // reference decides between the binary and the general measure.
                role = truthy(target_binary) ? "binary_cont_measure" : "cat_cont_measure";
            } else {
                role = "cont_cont_measure";
            }
            py::object measure = self.attr(role);
            // Overwritten for each pair, so after a run it holds the measure of the last feature
            // in the last segment.
            self.attr("issue_measure_used") = measure;
            // In a mixed pair the categorical side is passed first, whichever of feature and
            // reference it is. A custom measure that is not symmetric can rely on this; for two
            // continuous columns the reference comes first.
            py::object result = feature_categorical ? measure(column, reference) : measure(reference, column);
            auto [measure_name, value] = unpack_pair(result);
            // An aggregate is made and registered when its measure name first appears, then
            // updated through the dictionary. Measures that return the same name share one
            // aggregate, which carries the first of them.
            if (!aggregates.contains(measure_name)) {
                py::object aggregate = m.attr("IssueAggregate")(py::arg("name") = leakage_issue,
                                                                py::arg("threshold") = py::make_tuple(0, issue_threshold),
                                                                py::arg("measure") = measure);
                aggregates[measure_name] = aggregate;
                pipeline.attr("add_aggregate_issue")(aggregate);
            }
            py::object aggregate = aggregates[measure_name];
            // The sign is dropped and the comparison is strict: with a threshold of 0.9, a value
            // of -0.95 is a leak and exactly 0.9 is not. A NaN compares false and so counts as no
            // leak.
            bool leak = absolute(value) > issue_threshold;
            py::object issue_name = leak ? py::object(leakage_issue) : py::object(py::str("no_issue"));
            py::object volume_issue = volume > group_threshold ? py::str("no_issue") : py::str("low_volume_group");
            // A leak in a small segment raises no issue. With the thresholds 0.9 and 1000, a value
            // of 0.95 on 400 rows is only counted as tested, yet its row still carries the leakage
            // name beside "low_volume_group".
            if (leak && volume >= group_threshold) {
                // One builder serves the whole run, so it is reset before each issue to keep
                // fields of the previous one out.
                py::object issue = builder.attr("reset")()
                                       .attr("add_issue_name")(leakage_issue)
                                       .attr("add_feature_name")(feature)
                                       .attr("add_segment")(label)
                                       .attr("add_upper_threshold")(issue_threshold)
                                       .attr("add_measure")(measure, value)
                                       .attr("build")();
                // The aggregate and the pipeline receive the same issue object.
                aggregate.attr("add_issue_found")(issue);
                pipeline.attr("add_issue")(issue);
            } else {
                aggregate.attr("add_issue_tested")();
            }
            // A row is kept for each pair of segment and feature, leak or not: 3 segments and 10
            // features give 30 rows.
            rows.append(row_cls(py::arg("segment_label") = label, py::arg("feature_name") = feature,
                                py::arg("issue_measure_value") = value, py::arg("issue_name") = issue_name,
                                py::arg("group_volume") = volume, py::arg("group_volume_issue") = volume_issue));
        }
    }
    // Selected by issue name alone, so leaks in low-volume segments are included although the
    // pipeline got no issue for them.
    py::list leakage_issues;
    for (py::handle row : rows)
        if (py::object(row.attr("issue_name")).equal(leakage_issue)) leakage_issues.append(row);
    // The store attributes take their names from the issue name, for example `target_leakage_data`
    // for all rows and `target_leakage_issues` for the leaks. Two steps with the same issue name
    // would overwrite each other's.
    std::string issue_name = py::str(self.attr("get_issue_name")());
    py::setattr(store, (issue_name + "_data").c_str(), rows);
    py::setattr(store, (py::str(self.attr("get_issue_name")()).cast<std::string>() + "_issues").c_str(),
                leakage_issues);
    if (py::hasattr(store, "issues_summary")) {
        py::object summary = store.attr("issues_summary");
        summary.attr("extend")(leakage_issues);
        store.attr("issues_summary") = summary;
    } else {
        store.attr("issues_summary") = leakage_issues;
    }
}

// Adds the abstract operation `name` with the signature `signature` and the base-level body `body`
// (reached through super()).
void abstract_with_body(pykit::ClassBuilder& b, const char* name, const char* signature, pykit::Body body) {
    // `abstractmethod` marks the function and hands it back, so the body remains callable from an
    // override.
    py::object fn = pykit::function_from(name, b.qualified(name), b.module_name(), signature, b.module_namespace(),
                                         std::move(body));
    b.add(name, py::module_::import("abc").attr("abstractmethod")(fn));
}

void build_abstract_step(py::module_& m) {
    pykit::ClassBuilder b(m, "AbstractCustomMetricLeakageStep");
    b.base(m.attr("Step"));
    b.define("__init__",
             "(self, cont_cont_measure: MeasureCallback = pearsons, cat_cat_measure: MeasureCallback = cramersv, "
             "cat_cont_measure: MeasureCallback = rankbiserial, binary_cont_measure: MeasureCallback = pointbiserial, "
             "issue_threshold: float = 0.9, group_threshold: int = 1000)",
             [](const pykit::Args& a) {
                 py::object self = a["self"];
                 // Each argument is stored under its own name. `execute` looks the measures up by
                 // these same strings, so a rename has to be made in both places.
                 for (const char* name : {"group_threshold", "issue_threshold", "cont_cont_measure", "cat_cat_measure",
                                          "cat_cont_measure", "binary_cont_measure"})
                     self.attr(name) = a[name];
                 self.attr("issue_measure_used") = py::none();
             });
    abstract_with_body(b, "get_step_name", "(self) -> str",
                       [](const pykit::Args&) -> py::object { return py::str("CustomMetricStep"); });
    abstract_with_body(b, "get_step_tag", "(self) -> str", [](const pykit::Args&) -> py::object {
        return py::str("Identify Data Leakage - Unknown leakage");
    });
    abstract_with_body(b, "verify_dataset", "(self, pipeline: Pipeline) -> bool",
                       [](const pykit::Args& a) -> py::object {
                           // Only the presence of a dataset is tested here; the concrete steps
                           // replace this with a test of its class.
                           return py::bool_(py::hasattr(a["pipeline"].attr("store"), "dataset"));
                       });
    abstract_with_body(b, "get_issue_name", "(self) -> str",
                       [](const pykit::Args&) -> py::object { return py::str("leakage"); });
    abstract_with_body(b, "get_data", "(self, adataset: AbstractDataset) -> Tuple[np.ndarray, np.ndarray]",
                       [](const pykit::Args&) -> py::object { return py::none(); });
    abstract_with_body(b, "is_target_binary", "(self, dataset: AbstractDataset) -> bool",
                       [](const pykit::Args&) -> py::object { return py::bool_(false); });
    // `log` and the extra keyword arguments are accepted but not read. The lambda holds the module
    // itself, and `execute` looks up IssueBuilder, IssueAggregate and the row class on it at each
    // run.
    b.define("execute", pykit::as_written("(self, log, pipeline, **kwargs)"),
             [m](const pykit::Args& a) { execute(m, a["self"], a["pipeline"]); });
    b.build();
}

// The part a leakage step measures: the training part when it has rows, else the validation part.
bool use_training(py::handle dataset) { return py::int_(dataset.attr("number_of_training_samples")) > py::int_(0); }

// Both classes come from one loop over a table, and their methods differ only by the captured
// strings, except for `is_target_binary`, which has a separate body for each reference.
void build_concrete_steps(py::module_& m) {
    struct Kind {
        const char *cls, *step, *tag, *issue, *required, *reference, *doc;
    };
    const Kind kinds[] = {
        {"TargetCustomMetricLeakageStep", "TargetLeakageStep", "Identify Data Leakage - Target leakage",
         "target_leakage", "AbstractDataset", "target", nullptr},
        {"DemographicCustomMetricLeakageStep", "DemographicLeakageStep", "Identify Data Leakage - Demographic leakage",
         "demographic_leakage", "BiasDataset", "protected",
         "\n    Assess demographic data leakage: whether the features used by the model are highly correlated to the "
         "demographic feature.\n    "},
    };
    for (const Kind& k : kinds) {
        pykit::ClassBuilder b(m, k.cls);
        b.base(m.attr("AbstractCustomMetricLeakageStep"));
        if (k.doc) b.doc(k.doc);
        // The methods outlive this function and its table, so each lambda captures its own copy of
        // the string instead of a reference to `k`.
        std::string step = k.step, tag = k.tag, issue = k.issue, required = k.required, reference = k.reference;
        const auto self_only = pykit::as_written("(self)");
        b.define("get_step_name", self_only, [step](const pykit::Args&) { return py::str(step); });
        b.define("get_step_tag", self_only, [tag](const pykit::Args&) { return py::str(tag); });
        // An instance of a subclass passes too. The demographic step asks for BiasDataset because
        // it goes on to read the protected columns.
        b.define("verify_dataset", pykit::as_written("(self, pipeline)"), [m, required](const pykit::Args& a) {
            return py::isinstance(a["pipeline"].attr("store").attr("dataset"), m.attr(required.c_str()));
        });
        b.define("get_issue_name", self_only, [issue](const pykit::Args&) { return py::str(issue); });
        // `execute` reads this attribute to decide whether the reference is coded as the protected
        // attribute or as the target.
        b.attr("_reference", py::str(reference));
        b.define(
            "get_data", pykit::as_written("(self, adataset)"),
            [reference](const pykit::Args& a) {
                py::object dataset = a["adataset"];
                // One flag picks the part for both features and reference, so their rows
                // correspond. With no training rows, the demographic step reads
                // `features_validation` and `protected_validation`.
                bool training = use_training(dataset);
                py::object features = dataset.attr(training ? "features_training" : "features_validation");
                std::string part = reference + (training ? "_training" : "_validation");
                py::object values = dataset.attr(part.c_str());
                return py::make_tuple(features.attr("to_numpy")(), values.attr("to_numpy")());
            });
        const auto dataset_only = pykit::as_written("(self, dataset)");
        if (reference == "target") {
            b.define(
                "is_target_binary", dataset_only,
                [](const pykit::Args& a) -> py::object {
                    py::object dataset = a["dataset"];
                    py::object categorical = dataset.attr("target_categorical");
                    // A target that is not categorical gives its own falsy flag back, without the
                    // cost of counting values.
                    if (!truthy(categorical)) return categorical;
                    return py::bool_(distinct_count(dataset.attr("target")) == 2);
                });
        } else {
            b.define(
                "is_target_binary", dataset_only,
                [](const pykit::Args& a) {
                    py::object dataset = a["dataset"];
                    // The values are counted on the part that `get_data` measures, through the
                    // same `use_training` choice, whereas the target step counts over the whole
                    // target.
                    py::object values =
                        dataset.attr(use_training(dataset) ? "protected_training" : "protected_validation");
                    return distinct_count(values) == 2;
                });
        }
        b.build();
    }
}

}  // namespace

ORVA_MODULE("orva.pipelines.pipeline_steps.leakage_steps", m) {
    // The imports have to precede the class builders, which take the base class `Step` from this
    // module and name the default measures in the constructor's signature.
    pykit::import_names(m, "typing", {"Tuple"});
    m.attr("np") = py::module_::import("numpy");
    pykit::import_names(m, "orva.datasets", {"AbstractDataset", "BiasDataset"});
    pykit::import_names(m, "orva.measures", {"MeasureCallback", "cramersv", "pearsons", "pointbiserial", "rankbiserial"});
    pykit::import_names(m, "orva.pipeline", {"Pipeline", "Step"});
    pykit::import_names(m, "orva.pipeline_output", {"IssueAggregate", "IssueBuilder"});
    // `execute` fills these fields by keyword, so the names here and there have to agree.
    pykit::make_namedtuple(m, "LeakageIssueParams",
                           {"segment_label", "feature_name", "issue_measure_value", "issue_name", "group_volume",
                            "group_volume_issue"});
    // The abstract class goes first because the concrete steps fetch it from the module as their
    // base.
    build_abstract_step(m);
    build_concrete_steps(m);
}
