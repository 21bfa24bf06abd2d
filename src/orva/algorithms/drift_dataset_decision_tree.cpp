// orva.algorithms.drift_dataset_decision_tree: the segment tree over datasets that finds where one
// column (the score feature) has drifted between a base and a comparison dataset. Each condition is
// evaluated on both datasets and the column's two samples are scored by a drift measure.
//
// Over orva's pandas datasets (`serves`), a candidate split's sides are counted and the two samples
// selected from the node's mask and the clause's mask on each dataset, instead of evaluating each
// side's whole condition; the measure gets the same samples.
#include "orva/algorithms/abstract_dataset_decision_tree.hpp"
#include "pykit/idioms.hpp"

#include <array>
#include <memory>
#include <optional>

namespace py = pybind11;

namespace {

using namespace orva::trees;

void drift_tree_init(py::module_ m, py::object self, py::object base_dataset, py::object comparison_dataset,
                     py::object score_feature, py::object measure, py::object maximize, py::object threshold,
                     py::object stop_min_threshold, py::object stop_max_threshold, py::object min_samples,
                     py::object max_depth, py::object find_most_granular, py::object split_on_features,
                     py::kwargs kwargs) {
    py::dict named;
    named["x"] = base_dataset;
    named["y"] = comparison_dataset;
    named["threshold"] = threshold;
    named["stop_min_threshold"] = stop_min_threshold;
    named["stop_max_threshold"] = stop_max_threshold;
    named["min_samples"] = min_samples;
    named["max_depth"] = max_depth;
    named["maximize"] = maximize;
    named["find_most_granular"] = find_most_granular;
    named["disjoint_mask"] = true;
    named["dataset_segment"] = m.attr("DatasetSegment").attr("ALL");
    named["cont_split_mode"] = m.attr("SplitMode").attr("PERCENTILES");
    named["split_on_features"] = split_on_features;
    pykit::call_with_keywords(m.attr("OrvaBaseDecisionTree").attr("__init__"), named, kwargs, py::make_tuple(self));
    self.attr("base_dataset") = base_dataset;
    self.attr("comparison_dataset") = comparison_dataset;
    self.attr("score_feature") = score_feature;
    self.attr("drift_measure") = measure;
    self.attr("kwargs") = py::dict(kwargs);
    if (compare(self.attr("x").attr("number_of_samples"), py::int_(0), Py_EQ))
        throw py::value_error("The dataset has no data to use for drift calculation.");
}

py::object drift_value(py::handle self, py::object base, py::object comparison) {
    py::dict kwargs = self.attr("kwargs");
    return self.attr("drift_measure")(base, comparison, **kwargs).attr("value");
}

py::object score_condition(py::object self, py::object condition) {
    auto sample = [&](const char* dataset) {
        return self.attr(dataset).attr("get_segment_data")(py::arg("name") = self.attr("score_feature"),
                                                           py::arg("mask") = condition,
                                                           py::arg("dataset_segment") = self.attr("dataset_segment"));
    };
    py::object base = sample("base_dataset");
    py::object comparison = sample("comparison_dataset");
    return drift_value(self, base, comparison);
}

// --- the split search from masks -----------------------------------------------------------------

// The one eligibility predicate of the split scoring from masks: a tree of exactly this class (a
// subclass may score conditions its own way) over the whole of two of orva's pandas datasets
// (exactly those classes), the base one also its nodes' dataset, with a score feature that is not
// the target of either. Each dataset's score column must also be labelled like its table (see
// `samples`).
bool serves(py::module_ m, py::handle self, py::handle anode) {
    if (!py::type::of(self).is(m.attr("OrvaDriftDecisionTree"))) return false;
    if (!py::object(self.attr("dataset_segment")).is(m.attr("DatasetSegment").attr("ALL"))) return false;
    py::object x = self.attr("x"), y = self.attr("y");
    if (!x.is(self.attr("base_dataset")) || !y.is(self.attr("comparison_dataset")) ||
        !py::object(anode.attr("x_dataset")).is(x))
        return false;
    py::object feature = self.attr("score_feature");
    for (const py::object& d : {x, y})
        if (dataset::pandas_dataset(d) == dataset::PandasDataset::Other || feature.equal(d.attr("target_name")))
            return false;
    return true;
}

// Per dataset, the score column as the dataset gives it for a condition (before its rows are
// selected) and the last node's mask; kept while the tree's datasets (and their tables) and score
// feature stay.
struct Samples {
    std::array<py::object, 2> columns;
    std::array<dataset::NodeMask, 2> nodes;
};

// The tree's samples, or null when a dataset lacks the column or labels it otherwise than its table
// (the general way then selects it, with its own errors).
Samples* samples(py::handle self) {
    py::object x = self.attr("x"), y = self.attr("y"), feature = self.attr("score_feature");
    const py::object datasets[] = {x, y};
    py::tuple made_from = py::make_tuple(x, y, x.attr("_all_features"), x.attr("_all_data"), y.attr("_all_features"),
                                         y.attr("_all_data"), feature);
    if (Samples* kept; find_tree_cache(self, "_native_samples", made_from, 6, kept)) return kept;
    auto made = std::make_unique<Samples>();
    for (std::size_t i = 0; i < 2 && made; ++i) {
        py::object table = datasets[i].attr("_all_features"), rows = datasets[i].attr("_all_data");
        if (truthy(table.attr("columns").attr("__contains__")(feature)) &&
            truthy(table.attr("index").attr("equals")(rows.attr("index"))))
            made->columns[i] = table[feature];
        else
            made.reset();
    }
    return keep_tree_cache(self, "_native_samples", made_from, std::move(made));
}

py::object as_mask(const std::vector<std::uint8_t>& rows) {
    py::array_t<bool> out(static_cast<py::ssize_t>(rows.size()));
    std::copy(rows.begin(), rows.end(), reinterpret_cast<std::uint8_t*>(out.mutable_data()));
    return out;
}

// The split's sides from masks: none when a mask is not plain truth values or cannot be made (the
// general way then scores the split, with its own errors).
std::optional<py::tuple> split_from_masks(py::object self, py::object anode, py::object split_value,
                                          py::object split_feature, py::object split_symbol) {
    Samples* s = samples(self);
    if (!s) return std::nullopt;
    py::object segment = self.attr("dataset_segment");
    const py::object datasets[] = {self.attr("x"), self.attr("y")};
    const std::string node = dataset::condition_of(anode);
    const std::string clause_text = dataset::condition_clause(split_feature, split_symbol, split_value);
    std::array<std::vector<std::uint8_t>, 2> clauses;
    try {
        for (std::size_t i = 0; i < 2; ++i) {
            if (!s->nodes[i].hold(datasets[i], segment, node)) return std::nullopt;
            auto clause = s->nodes[i].mask(datasets[i], segment, clause_text);
            if (!clause || !s->nodes[i].fits(*clause) ||
                clause->size() != static_cast<std::size_t>(py::len(s->columns[i])))
                return std::nullopt;
            clauses[i] = std::move(*clause);
        }
    } catch (py::error_already_set&) {
        return std::nullopt;
    }
    dataset::SideScoring scoring{
        [&] { return s->nodes[0].count(clauses[0], true); },
        [&](bool left, const py::str&) -> py::object {
            py::object base = s->columns[0][as_mask(s->nodes[0].side(clauses[0], left))];
            py::object comparison = s->columns[1][as_mask(s->nodes[1].side(clauses[1], left))];
            return drift_value(self, base, comparison);
        }};
    return dataset::score_split(self, anode, split_value, split_feature, split_symbol, segment, true, &scoring);
}

}  // namespace

ORVA_MODULE("orva.algorithms.drift_dataset_decision_tree", m) {
    pykit::import_names(m, "numbers", {"Number"});
    pykit::import_names(m, "typing", {"Any", "Callable", "Optional", "Sequence", "Tuple"});
    pykit::import_names(m, "orva.datasets", {"AbstractDataset", "DatasetSegment"});
    pykit::import_names(m, "orva.drift_measures", {"DriftMeasure", "psi"});
    pykit::import_names(m, "orva.algorithms.abstract_dataset_decision_tree",
                        {"OrvaBaseDecisionTree", "TreeNode", "SplitMode"});
    py::object base = m.attr("OrvaBaseDecisionTree");
    pykit::ClassBuilder(m, "OrvaDriftDecisionTree")
        .base(base)
        .method("__init__",
                [m](py::object self, py::object base_dataset, py::object comparison_dataset, py::object score_feature,
                    py::object measure, py::object maximize, py::object threshold, py::object stop_min_threshold,
                    py::object stop_max_threshold, py::object min_samples, py::object max_depth,
                    py::object find_most_granular, py::object split_on_features, py::kwargs kwargs) {
                    drift_tree_init(m, self, base_dataset, comparison_dataset, score_feature, measure, maximize,
                                    threshold, stop_min_threshold, stop_max_threshold, min_samples, max_depth,
                                    find_most_granular, split_on_features, kwargs);
                },
                py::arg("base_dataset"), py::arg("comparison_dataset"), py::arg("score_feature"),
                py::arg("measure") = m.attr("psi"), py::arg("maximize") = true, py::arg("threshold") = 0.5,
                py::arg("stop_min_threshold") = py::none(), py::arg("stop_max_threshold") = py::none(),
                py::arg("min_samples") = 2, py::arg("max_depth") = -1, py::arg("find_most_granular") = false,
                py::arg("split_on_features") = py::none())
        .method("is_split_feature",
                [base](py::object self, py::object acolumn) {
                    return split_feature_unless(base, self, acolumn, {self.attr("score_feature")});
                },
                py::arg("acolumn"))
        .method("calculate_score",
                [](py::object self, py::object anode) { return self.attr("score_condition")(anode.attr("x_mask")); },
                py::arg("anode"))
        .method("score_split",
                [m](py::object self, py::object anode, py::object split_value, py::object split_feature,
                    py::object split_symbol) {
                    if (serves(m, self, anode))
                        if (auto scored = split_from_masks(self, anode, split_value, split_feature, split_symbol))
                            return *scored;
                    return dataset::score_split(self, anode, split_value, split_feature, split_symbol,
                                                self.attr("dataset_segment"), true);
                },
                py::arg("anode"), py::arg("split_value"), py::arg("split_feature"), py::arg("split_symbol"))
        .method("score_condition", &score_condition, py::arg("condition"))
        .method("get_title",
                [](py::object self) {
                    return to_str("Feature [" + dataset::default_text(self.attr("score_feature")) +
                                  "] Drift RCA Decision Tree");
                })
        .build();
}
