// orva.pipelines.data_issues_pipeline: the data-issue scans. IdentifyDataIssuesPipeline tests a
// comparison dataset against a base dataset with one comparison step; IdentifySoloDatasetIssuesPipeline
// checks one dataset's rows for ordering violations, missing identifiers and duplicates. Every step
// reports its findings as issues on the global segment "all", counted in one aggregated issue per
// kind; the comparison step also hands over the data issues themselves. The steps log nothing and
// catch nothing: a failure reaches the pipeline run.
#include "pykit/idioms.hpp"
#include "orva/pipelines/global_segment.hpp"

#include <initializer_list>
#include <string>

namespace py = pybind11;
using pykit::contains;
using pykit::truthy;
using pykit::unpack_pair;
using orva::global_segment::add_global_segment;
using orva::global_segment::no_threshold;

namespace {

// Bound to the module at the start of the module's initialisation. The steps fetch Issue,
// IssueAggregate, Store and the comparison function through it by name at the moment they need
// them.
pykit::ModuleGlobals globals("orva.pipelines.data_issues_pipeline");

// The items of a set in a fixed order (by their text), so that runs report in the same order.
py::list in_fixed_order(py::handle items) {
    // Sorting by str lets items of mixed types, such as tuples and names, be compared at all. The
    // order is that of the text, so 10 comes before 9. The result is a new list and the set is
    // left as it was.
    py::module_ builtins = py::module_::import("builtins");
    return builtins.attr("sorted")(items, py::arg("key") = builtins.attr("str"));
}

// ---------------------------------------------------------------------------------------------
// Dataset comparison

// Label of a data issue, the issue name it is reported under, and whether it carries the base range.
struct Label {
    // Must equal the `name` of a data issue exactly, since comparison_execute looks issues up by
    // this text.
    const char* label;
    const char* issue;
    // When true, the issue's threshold is the (minimum, maximum) pair of its feature in the base
    // dataset, so the feature must have an entry in `ranges`.
    bool ranged;
};
// The order here is the order in which the aggregates reach the pipeline. A data issue whose name
// is not in this table raises KeyError in comparison_execute, so a new kind of data issue needs a
// row here first.
constexpr Label kLabels[] = {
    {"Identical values", "identical_feature_values", false},
    {"Missing feature", "missing_feature", false},
    {"Unrecognized feature", "unrecognized_feature", false},
    {"Missing Value", "missing_category", false},
    {"Unrecognized Value", "unrecognized_category", false},
    {"Min value below base", "feature_value_below_minimum", true},
    {"Max value above base", "feature_value_above_maximum", true},
};

// The same strings serve as parameter names, instance attributes and keyword arguments. A renamed
// switch has to change here and in the signature texts of the step's constructor,
// get_dataset_issues and the pipeline's constructor.
const char* const kComparisonSwitches[] = {"search_for_missing_features", "search_for_unknown_features",
                                           "identical_feature_filter", "missing_category_feature_filter",
                                           "unknown_category_feature_filter", "range_feature_filter"};

// Sets the six comparison switches of the arguments `a` on the instance, in the order of
// kComparisonSwitches.
void set_switches(const pykit::Args& a) {
    // Both the comparison step and its pipeline store their switches this way, which lets
    // init_steps and comparison_execute read them back by the same names.
    py::object self = a["self"];
    for (const char* name : kComparisonSwitches) self.attr(name) = a[name];
}

py::object get_dataset_issues(const pykit::Args& a) {
    // The switches travel as keywords and the datasets by position, base first. Swapping the two
    // would turn missing features into unrecognized ones.
    py::dict switches;
    for (const char* name : kComparisonSwitches) switches[name] = a[name];
    return globals.get("get_abstractdataset_issues")(a["base_dataset"], a["comparison_dataset"], **switches);
}

void comparison_execute(py::object self, py::object, py::object pipeline) {
    py::object base = self.attr("exemplar_dataset");
    py::object comparison = self.attr("comparison_dataset");
    // The target counts as one more column beside the features, so a dataset with 12 features has
    // 13 columns to test.
    py::object one = py::int_(1);
    py::object base_count = py::object(base.attr("number_of_features")) + one;
    py::object comparison_count = py::object(comparison.attr("number_of_features")) + one;

    // Read from the instance at run time, so a switch changed after construction still takes
    // effect.
    py::dict switches;
    for (const char* name : kComparisonSwitches) switches[name] = self.attr(name);
    // Called through the instance, so a subclass can replace the comparison. It runs before the
    // pipeline is touched, so a failure here adds no segment and no issue.
    py::object data_issues = self.attr("get_dataset_issues")(base, comparison, **switches);

    // The segment is sized by the base dataset; the comparison dataset's row count plays no part
    // in it.
    add_global_segment(pipeline, base.attr("number_of_samples"));

    // The base range of every continuous feature, and of a continuous target.
    py::dict ranges;
    // Only continuous columns get an entry. If the base column age runs from 18 to 90,
    // ranges["age"] is (18, 90), and that whole pair is the threshold for a value below the
    // minimum as well as for one above the maximum.
    py::object continuous = base.attr("continuous_features");
    for (py::handle name : base.attr("feature_names"))
        if (contains(continuous, name))
            ranges[name] = py::make_tuple(base.attr("feature_min")(name), base.attr("feature_max")(name));
    // The target is handled apart from the loop over the feature names. A categorical target has
    // no minimum or maximum to compare, so it gets no entry.
    if (!truthy(base.attr("target_categorical"))) {
        py::object target = base.attr("target_name");
        ranges[target] = py::make_tuple(base.attr("feature_min")(target), base.attr("feature_max")(target));
    }

    py::object aggregate_type = globals.get("IssueAggregate");
    py::object issue_type = globals.get("Issue");
    // The first two maps are keyed by the data issue's label, the third by the issue name it is
    // reported under. Each row of kLabels gets its aggregate up front, so a kind without findings
    // is still reported.
    py::dict issue_names, ranged, aggregates;
    for (const Label& l : kLabels) {
        issue_names[l.label] = l.issue;
        ranged[l.label] = py::bool_(l.ranged);
        aggregates[l.issue] = aggregate_type(py::arg("name") = l.issue, py::arg("threshold") = no_threshold());
    }

    for (py::handle data_issue : data_issues) {
        py::object label = data_issue.attr("name");
        bool with_range = ranged.contains(label) && truthy(ranged[label]);
        // Looking up a ranged issue whose feature has no entry in `ranges` raises KeyError, which
        // ends the step.
        py::object threshold = with_range ? py::object(ranges[data_issue.attr("feature")]) : py::object(no_threshold());
        py::object name = issue_names[label];
        py::object issue = issue_type(py::arg("name") = name, py::arg("feature") = data_issue.attr("feature"),
                                      py::arg("segment") = data_issue.attr("segment"),
                                      py::arg("value") = data_issue.attr("value"), py::arg("threshold") = threshold);
        // The same Issue object is counted in its aggregate and then given to the pipeline,
        // followed by the data issue it was made from.
        aggregates[name].attr("add_issue_found")(issue);
        pipeline.attr("add_issue")(issue);
        pipeline.attr("add_dataissue")(data_issue);
    }

    // Each kind was tested once per column of the dataset it looks for: the features and the target.
    for (const Label& l : kLabels) {
        std::string issue = l.issue;
        py::object aggregate = aggregates[l.issue];
        // Unrecognized features and values can only turn up among the comparison dataset's
        // columns. With 10 base and 12 comparison features, these two kinds get a total of 13 and
        // the other five get 11.
        bool comparison_side = issue == "unrecognized_feature" || issue == "unrecognized_category";
        aggregate.attr("total_issues_tested") = comparison_side ? comparison_count : base_count;
        // The totals count columns, while one column can have several missing or unrecognized
        // values. For these two kinds the count therefore comes from the aggregate's features and
        // replaces the number of issues added.
        if (issue == "missing_category" || issue == "unrecognized_category")
            aggregate.attr("issues_found") = py::int_(py::len(aggregate.attr("features")));
        pipeline.attr("add_aggregate_issue")(aggregate);
    }
}

void build_comparison_step(py::module_& m) {
    // Step must already be an attribute of the module here, because it is read at once as the base
    // class.
    pykit::ClassBuilder b(m, "TestDataIssuesStep");
    b.base(m.attr("Step"));
    b.define("__init__",
             pykit::as_written("(self, exemplar_dataset=None, comparison_dataset=None, "
                               "search_for_missing_features=True, search_for_unknown_features=True, "
                               "identical_feature_filter=None, missing_category_feature_filter=None, "
                               "unknown_category_feature_filter=None, range_feature_filter=None, **kwargs)"),
             [](const pykit::Args& a) {
                 // The constructor only stores its arguments; no data is read until execute runs.
                 // Further keyword arguments are accepted and not used.
                 py::object self = a["self"];
                 self.attr("exemplar_dataset") = a["exemplar_dataset"];
                 self.attr("comparison_dataset") = a["comparison_dataset"];
                 set_switches(a);
             });
    // Static because the comparison depends only on its arguments; it can be called without
    // building a step.
    b.define_staticmethod("get_dataset_issues",
                          pykit::as_written("(base_dataset, comparison_dataset, search_for_missing_features=True, "
                                            "search_for_unknown_features=True, identical_feature_filter=None, "
                                            "missing_category_feature_filter=None, "
                                            "unknown_category_feature_filter=None, range_feature_filter=None)"),
                          &get_dataset_issues);
    // The log is part of the signature but comparison_execute leaves its parameter unnamed and
    // unused.
    b.define("execute", pykit::as_written("(self, log, pipeline, **kwargs)"),
             [](const pykit::Args& a) { comparison_execute(a["self"], a["log"], a["pipeline"]); });
    b.build();
}

// ---------------------------------------------------------------------------------------------
// Row checks

// The frame the three row checks share: the aggregate goes to the pipeline first, so that it is
// reported also when there is nothing to check; with work to do the global segment follows, then
// every reported row becomes an issue counted in the aggregate.
class RowCheck {
public:
    RowCheck(py::handle pipeline, const char* issue_name) : pipeline_(pipeline), name_(issue_name) {
        // threshold_ can be used here because member initialisers run before the constructor body.
        aggregate = globals.get("IssueAggregate")(py::arg("name") = issue_name, py::arg("threshold") = threshold_);
        // Counts and totals are written to this same Python object afterwards, so they show up in
        // the pipeline's report only as long as the pipeline holds the object itself.
        pipeline_.attr("add_aggregate_issue")(aggregate);
    }

    // Called by the checks only once they know there is work, so a check with nothing to do leaves
    // the pipeline with the aggregate alone.
    void add_segment(py::handle number_of_samples) { add_global_segment(pipeline_, number_of_samples); }

    // One issue for a reported row, counted in the aggregate after the pipeline has been handed it.
    void add(py::object feature, py::object value, py::object record) {
        // The segment name must match the global segment. `record` carries the identifier the
        // dataset's check gave to the row, and `feature` may be None when no single column is at
        // fault.
        py::object issue = globals.get("Issue")(py::arg("name") = name_, py::arg("feature") = feature,
                                                py::arg("segment") = "all", py::arg("value") = value,
                                                py::arg("threshold") = threshold_, py::arg("record") = record);
        pipeline_.attr("add_issue")(issue);
        aggregate.attr("add_issue_found")(issue);
    }

    py::object aggregate;

private:
    // Borrowed, not owned: the pipeline must outlive the RowCheck. The execute functions ensure
    // this by holding it as a parameter for the whole call.
    py::handle pipeline_;
    // Kept as a plain pointer, so the name has to be a string literal or something else that lives
    // as long as the check.
    const char* name_;
    py::tuple threshold_ = no_threshold();
};

// The row of a (row label, row) pair that a dataset's check yields.
py::object reported_row(py::handle item) { return unpack_pair(item).second; }

void ordering_execute(py::object self, py::object pipeline) {
    RowCheck check(pipeline, "order_violation");
    py::object orderings = self.attr("orderings");
    // An empty set of orderings ends here, after the constructor above has already reported the
    // aggregate.
    if (!truthy(orderings)) return;
    py::object dataset = self.attr("adataset");
    check.add_segment(dataset.attr("number_of_samples"));
    // The orderings are held in a set, whose iteration order can differ between runs; sorting them
    // keeps the issues in a stable order.
    for (py::handle pair : in_fixed_order(orderings)) {
        auto [lesser, greater] = unpack_pair(pair);
        py::object names = dataset.attr("all_feature_names");
        // A pair naming a column the dataset lacks is passed over without an issue or an error,
        // and the remaining pairs are still checked.
        if (!contains(names, lesser) || !contains(names, greater)) continue;
        py::object rows = dataset.attr("check_column_ordering_violations")(py::arg("lt_feature") = lesser,
                                                                           py::arg("gt_feature") = greater);
        for (py::handle item : rows) {
            py::object row = reported_row(item);
            // The violation is filed under the column expected to be smaller, with that column's
            // value. For the pair (start, end) and a row with start 9 and end 4, the issue has
            // feature start and value 9.
            check.add(lesser, row[lesser], row["order_violation_id"]);
        }
        check.aggregate.attr("total_issues_tested") = dataset.attr("number_of_samples");
    }
}

void missing_id_execute(py::object self, py::object pipeline) {
    RowCheck check(pipeline, "missing_id");
    py::object filter_ids = self.attr("filter_ids");
    if (!truthy(filter_ids)) return;
    py::object dataset = self.attr("adataset");
    check.add_segment(dataset.attr("number_of_samples"));
    // filter_ids is the list the constructor worked out, so issues follow the dataset's own order
    // of identifiers.
    for (py::handle name : filter_ids) {
        py::object rows = dataset.attr("check_missing_ids")(py::arg("id_feature") = name,
                                                            py::arg("primary_ids") = self.attr("primary_ids"));
        // The value is None because the identifier is what is missing; the row is found again
        // through missing_record_id.
        for (py::handle item : rows)
            check.add(py::reinterpret_borrow<py::object>(name), py::none(), reported_row(item)["missing_record_id"]);
    }
    // Every identifier is tested on every row: two identifiers over 1000 rows make 2000 tests.
    check.aggregate.attr("total_issues_tested") =
        py::int_(py::len(filter_ids)) * py::object(dataset.attr("number_of_samples"));
}

void duplicate_execute(py::object self, py::object pipeline) {
    RowCheck check(pipeline, "duplicate_record");
    py::object subset = self.attr("duplicate_features_subset");
    if (!truthy(subset)) return;
    // This step keeps its data under `dataset`, whereas the other two row checks use `adataset`.
    py::object dataset = self.attr("dataset");
    check.add_segment(dataset.attr("number_of_samples"));
    // The check receives the set itself, while the sorted names fix the order of the reported
    // values. For the subset {"zip", "age"} each value tuple is (age, zip).
    py::list names = in_fixed_order(subset);
    py::object rows = dataset.attr("check_duplicate_row_violations")(py::arg("duplicate_features_subset") = subset,
                                                                     py::arg("ids") = self.attr("id_features"));
    for (py::handle item : rows) {
        py::object row = reported_row(item);
        py::list values;
        for (py::handle name : names) values.append(row[name]);
        // A duplicate concerns several columns together, so the issue names no feature and carries
        // the values of the whole subset as one tuple.
        check.add(py::none(), py::tuple(values), row["duplicate_record_id"]);
    }
    // The subset is tested as a unit, so each row counts once however many columns it has.
    check.aggregate.attr("total_issues_tested") = dataset.attr("number_of_samples");
}

// PySequence_List returns a new reference, which is why it is stolen rather than borrowed. The
// list is a copy, so later changes to the source do not reach the step.
py::list as_list(py::handle names) { return py::reinterpret_steal<py::list>(PySequence_List(names.ptr())); }

// A row-check step class: its constructor `init` with the signature `init_signature`, and an
// `execute` that runs `check` on the step and the pipeline.
void build_row_check(py::module_& m, const char* name, void (*check)(py::object, py::object),
                     const char* init_signature, pykit::Body init) {
    // `check` is a plain function pointer captured by value, so the built method holds nothing
    // that could go out of scope. The log argument is accepted and dropped.
    pykit::ClassBuilder(m, name)
        .base(m.attr("Step"))
        .define("__init__", pykit::as_written(init_signature), std::move(init))
        .define("execute", pykit::as_written("(self, log, pipeline, **kwargs)"),
                [check](const pykit::Args& a) { check(a["self"], a["pipeline"]); })
        .build();
}

void build_row_check_steps(py::module_& m) {
    build_row_check(
        m, "TestMissingIDIssues", &missing_id_execute, "(self, adataset, filter_ids=None, primary_ids=None, **kwargs)",
            pykit::make_body([](const pykit::Args& a) {
                py::object self = a["self"], adataset = a["adataset"], filter_ids = a["filter_ids"];
                py::object primary_ids = a["primary_ids"];
                self.attr("adataset") = adataset;
                self.attr("primary_ids") = primary_ids;
                py::object ids = adataset.attr("id_feature_names");
                // None means no filter: every identifier is taken. An empty list differs, because
                // nothing in it can match; the kept list is then empty and the step stops after
                // reporting its aggregate.
                if (filter_ids.is_none()) {
                    self.attr("filter_ids") = as_list(ids);
                    return;
                }
                // The identifiers asked for, in the dataset's order, less the primary ones.
                py::list kept;
                // With identifiers [a, b, c], filter [c, a] and primary [a], only c is kept. A
                // name in the filter that the dataset does not know is dropped silently.
                for (py::handle name : ids)
                    if (contains(filter_ids, name) && (primary_ids.is_none() || !contains(primary_ids, name)))
                        kept.append(name);
                self.attr("filter_ids") = kept;
            }));

    build_row_check(
        m, "TestDataOrderingIssues", &ordering_execute, "(self, adataset, orderings, **kwargs)",
            pykit::make_body([](const pykit::Args& a) {
                py::object self = a["self"], orderings = a["orderings"];
                self.attr("adataset") = a["adataset"];
                // Tuples can be hashed, so orderings may be given as lists, and repeated pairs
                // merge into one. ("a", "b") and ("b", "a") remain two different orderings. None
                // leaves the set empty, and execute then has nothing to check.
                py::set pairs;
                if (!orderings.is_none())
                    for (py::handle item : orderings) pairs.add(py::make_tuple(item[py::int_(0)], item[py::int_(1)]));
                self.attr("orderings") = pairs;
            }));

    build_row_check(
        m, "TestDataDuplicationIssues", &duplicate_execute,
            "(self, dataset, duplicate_features_subset=None, id_features=None, **kwargs)",
            pykit::make_body([](const pykit::Args& a) {
                py::object self = a["self"], dataset = a["dataset"], subset = a["duplicate_features_subset"];
                py::object id_features = a["id_features"];
                self.attr("dataset") = dataset;
                // Identifiers given by the caller replace the dataset's own; they are not added to
                // them.
                py::list ids = as_list(id_features.is_none() ? py::object(dataset.attr("id_feature_names")) : id_features);
                self.attr("id_features") = ids;
                // A given subset is used as it stands, identifiers included, with repeats merged.
                // An empty one switches the check off, while None selects the default below.
                if (!subset.is_none()) {
                    self.attr("duplicate_features_subset") = py::set(subset);
                    return;
                }
                // By default identifiers are left out, so that two rows that agree in all else
                // still count as duplicates when only their identifiers differ.
                py::set names;
                for (py::handle name : dataset.attr("all_feature_names"))
                    if (!contains(ids, name)) names.add(name);
                self.attr("duplicate_features_subset") = names;
            }));
}

// ---------------------------------------------------------------------------------------------
// Pipelines

// The pipeline's own store, or a new one; then the base constructor with no steps yet (`a` the
// arguments of the pipeline's __init__).
void init_base(const pykit::Args& a) {
    py::object store = a["store"];
    // The test is for truth, not for None, so any store that evaluates to false is replaced by a
    // new one.
    py::object chosen = truthy(store) ? store : globals.get("Store")();
    // The empty step list leaves it to init_steps to build the steps. The `pipeline` argument
    // becomes the parent, and extra keywords of the constructor are passed on.
    pykit::call_with_keywords(globals.get("Pipeline").attr("__init__"),
                              py::dict(py::arg("steps") = py::list(), py::arg("store") = chosen,
                                       py::arg("parent_pipeline") = a["pipeline"]),
                              a.varkw(), py::make_tuple(a["self"]));
}

void build_comparison_pipeline(py::module_& m) {
    pykit::ClassBuilder b(m, "IdentifyDataIssuesPipeline");
    b.base(m.attr("Pipeline")).attr("TYPE", py::str("data"));
    b.define("__init__",
             pykit::as_written("(self, pipeline=None, datasets=None, store=None, filter_ids=None, "
                               "search_for_missing_features=True, search_for_unknown_features=True, "
                               "identical_feature_filter=None, missing_category_feature_filter=None, "
                               "unknown_category_feature_filter=None, range_feature_filter=None, **kwargs)"),
             [](const pykit::Args& a) {
                 py::object self = a["self"], datasets = a["datasets"];
                 // Both None and an empty sequence are refused here. Anything else must unpack
                 // into exactly two datasets, with the base dataset first.
                 if (!truthy(datasets))
                     pykit::raise(PyExc_ValueError,
                                  "An IdentifyDataIssuesPipeline object needs a pair of Dataset objects from which to "
                                  "read data.");
                 auto [exemplar, comparison] = unpack_pair(datasets);
                 self.attr("exemplar_dataset") = exemplar;
                 self.attr("comparison_dataset") = comparison;
                 self.attr("filter_ids") = a["filter_ids"];
                 // The attributes are set before the base constructor runs, so they are in place
                 // for whatever it calls on the instance.
                 set_switches(a);
                 init_base(a);
             });
    b.define("init_steps", pykit::as_written("(self)"), [m](const pykit::Args& a) {
        py::object self = a["self"];
        // Steps already present are kept, so a second call does not build the step again.
        if (truthy(self.attr("steps"))) return;
        py::dict arguments;
        arguments["exemplar_dataset"] = self.attr("exemplar_dataset");
        arguments["comparison_dataset"] = self.attr("comparison_dataset");
        for (const char* name : kComparisonSwitches) arguments[name] = self.attr(name);
        py::list steps;
        // The step class is looked up on the module at call time, so it need not exist yet when
        // this method is defined.
        steps.append(m.attr("TestDataIssuesStep")(**arguments));
        self.attr("steps") = steps;
    });
    b.build();
}

void build_solo_pipeline(py::module_& m) {
    pykit::ClassBuilder b(m, "IdentifySoloDatasetIssuesPipeline");
    b.base(m.attr("Pipeline")).attr("TYPE", py::str("data"));
    b.define("__init__",
             pykit::as_written("(self, adataset, pipeline=None, store=None, filter_ids=None, orderings=None, "
                               "duplicate_features_subset=None, primary_ids=None, **kwargs)"),
             [](const pykit::Args& a) {
                 py::object self = a["self"];
                 // The argument is called adataset but is stored as `dataset`, the name init_steps
                 // reads.
                 self.attr("dataset") = a["adataset"];
                 self.attr("filter_ids") = a["filter_ids"];
                 self.attr("orderings") = a["orderings"];
                 self.attr("duplicate_features_subset") = a["duplicate_features_subset"];
                 self.attr("primary_ids") = a["primary_ids"];
                 init_base(a);
             });
    b.define("init_steps", pykit::as_written("(self)"), [m](const pykit::Args& a) {
        py::object self = a["self"];
        if (truthy(self.attr("steps"))) return;
        py::object dataset = self.attr("dataset");
        py::list steps;
        // The steps are listed as ordering, missing identifiers, then duplicates. Each gets the
        // same dataset object, and None settings are passed through for the step constructors to
        // resolve.
        steps.append(m.attr("TestDataOrderingIssues")(py::arg("adataset") = dataset,
                                                      py::arg("orderings") = self.attr("orderings")));
        steps.append(m.attr("TestMissingIDIssues")(py::arg("adataset") = dataset,
                                                   py::arg("filter_ids") = self.attr("filter_ids"),
                                                   py::arg("primary_ids") = self.attr("primary_ids")));
        // No id_features are passed, so the step falls back to the dataset's own identifiers and
        // leaves them out of the default subset.
        steps.append(m.attr("TestDataDuplicationIssues")(
            py::arg("dataset") = dataset, py::arg("duplicate_features_subset") = self.attr("duplicate_features_subset")));
        self.attr("steps") = steps;
    });
    b.build();
}

}  // namespace

ORVA_MODULE("orva.pipelines.data_issues_pipeline", m) {
    // Binding comes first because the functions above resolve their names through `globals`.
    globals.bind(m);
    pykit::import_names(m, "orva.datasets", {"AbstractDataset"});
    pykit::import_names(m, "orva.orva_dataissues.core", {"get_abstractdataset_issues"});
    // These imports must precede the builders below, which read Step and Pipeline from the module
    // as base classes.
    pykit::import_names(m, "orva.pipeline", {"Pipeline", "Step"});
    pykit::import_names(m, "orva.pipeline_output", {"Issue", "IssueAggregate", "SegmentBuilder"});
    pykit::import_names(m, "orva.store", {"Store"});

    build_row_check_steps(m);
    build_comparison_step(m);
    build_comparison_pipeline(m);
    build_solo_pipeline(m);
}
