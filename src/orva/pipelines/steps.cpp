// orva.pipelines.steps: the shared steps that pipelines put into their step lists. The steps here fit
// the pipeline's model (on its own data or on the newest repaired dataset), calculate metrics of that
// model, compare its predictions with a baseline pipeline's and compute the key performance
// indicators of the data and debias pipelines. Steps exchange data only through the pipeline's store
// and log through the logger the pipeline hands to `execute`.
#include "orva/pipelines/labelled_fit.hpp"
#include "orva/pipelines/steps_segments.hpp"
#include "pykit/idioms.hpp"

#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

pykit::ModuleGlobals module_globals("orva.pipelines.steps");

using pykit::equals;

using pykit::truthy;

// Runs `body`; an error of the type `kind` that escapes it is logged at error level as `message`
// with the error attached, and the result is false. Other errors propagate.
template <typename F>
bool guarded(py::handle log, const char* message, py::handle kind, F&& body) {
    try {
        body();
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(kind)) throw;
        py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
        log.attr("exception")(message, py::arg("exc_info") = py::make_tuple(e.type(), e.value(), trace));
        return false;
    }
}

// Fits `model` on the training part of `dataset` (features and target as arrays) when it holds no
// fitted model yet, after logging `message`.
void fit_if_unfitted(py::handle log, py::handle model, py::handle dataset, const char* message) {
    if (truthy(model.attr("model_fitted"))) return;
    log.attr("info")(message);
    py::object x = dataset.attr("features_training").attr("to_numpy")();
    py::object y = dataset.attr("target_training").attr("to_numpy")();
    orva::pipelines::fit_labelled(log, model, x, y);
}

// What a model is fitted on: `x` as it is, unless it is the feature table that the dataset of the
// pipeline's store holds, which the model gets a copy of. The pipelines hand their FitModelStep that
// table (no copy held for the length of a scan), and a model must never be able to write into it.
py::object for_model(py::object x, py::handle pipeline) {
    py::object dataset = py::getattr(pipeline.attr("store"), "dataset", py::none());
    if (dataset.is_none() || !x.is(orva::coded::held_table(dataset, "features_training"))) return x;
    return x.attr("copy")();
}

// Fits `model` when it holds no fitted model, or again when `refit` is true; `training` gives the
// features and the target to fit on.
void fit_or_refit(py::handle log, py::handle model, py::handle refit,
                  const std::function<std::pair<py::object, py::object>()>& training) {
    const char* message;
    if (!truthy(model.attr("model_fitted")))
        message = "Fitting model";
    else if (truthy(refit))
        message = "Refitting model";
    else
        return;
    log.attr("info")(message);
    auto [x, y] = training();
    orva::pipelines::fit_labelled(log, model, x, y);
}

// The repaired dataset a step is set to use, from the store's `repaired_datasets`: the entry at
// `repaired_dataset_index` when that is set, otherwise the entry whose `id` is `repaired_dataset_id`
// when that is set, otherwise the newest (last) entry. A value counts as set when it is true (an
// index of 0 is not set). Raises an index error when the choice designates no entry.
py::object chosen_repaired_dataset(py::handle step, py::handle pipeline) {
    py::object datasets = pipeline.attr("store").attr("repaired_datasets");
    py::object index = step.attr("repaired_dataset_index");
    py::object id = step.attr("repaired_dataset_id");
    if (truthy(index)) return datasets[index];
    if (truthy(id)) {
        for (py::handle dataset : datasets)
            if (py::getattr(dataset, "id", py::none()).equal(id)) return py::reinterpret_borrow<py::object>(dataset);
        pykit::raise(PyExc_IndexError, "no repaired dataset has the id " + py::repr(id).cast<std::string>());
    }
    return datasets[py::int_(-1)];
}

// The step's repaired dataset, or none after logging `message` when the store has no
// `repaired_datasets` or the choice designates no entry.
py::object repaired_dataset_or_log(py::handle step, py::handle log, py::handle pipeline, const char* missing,
                                   const char* no_entry) {
    if (!guarded(log, missing, PyExc_AttributeError, [&] { py::object present = pipeline.attr("store").attr("repaired_datasets"); }))
        return py::none();
    py::object dataset;
    if (!guarded(log, no_entry, PyExc_IndexError, [&] { dataset = chosen_repaired_dataset(step, pipeline); }))
        return py::none();
    return dataset;
}

// ---------------------------------------------------------------------------------------------
// Metric results

// Which results a metric gets, by its name.
struct MetricKinds {
    bool plain = true;
    bool groups = true;
    bool diff = true;
};

MetricKinds kinds_of(const std::string& name) {
    if (name == "equal_opportunity" || name == "equal_odds_tpr" || name == "equal_odds_tnr") return {false, true, true};
    if (name == "accuracy" || name == "true_pos_rate" || name == "true_neg_rate") return {true, true, false};
    if (name == "individual_fairness_cf") return {true, false, false};
    return {};
}

struct MetricResults {
    py::list plain, groups, diff;
};

// Evaluates every metric of `metrics` by the rule of `kinds_of`; `arguments` gives the named
// arguments of one call, afresh for each call. With `diff_first` a metric's difference is computed
// before its group values.
MetricResults evaluate_metrics(py::handle metrics, const std::function<py::dict()>& arguments, bool diff_first) {
    MetricResults results;
    for (py::handle metric : metrics) {
        MetricKinds kinds = kinds_of(py::str(metric.attr("__name__")).cast<std::string>());
        if (kinds.plain) results.plain.append(metric(**arguments()));
        auto groups = [&] {
            if (kinds.groups)
                results.groups.append(module_globals.get("metric_protected")(py::arg("metric") = metric, **arguments()));
        };
        auto diff = [&] {
            if (kinds.diff)
                results.diff.append(module_globals.get("metric_diff")(py::arg("metric") = metric, **arguments()));
        };
        if (diff_first) {
            diff();
            groups();
        } else {
            groups();
            diff();
        }
    }
    return results;
}

// The eight named arguments of a metric call; the bias values are read from `bias_params`.
py::dict metric_arguments(py::handle pred, py::handle label, py::handle protected_, py::handle data,
                          py::handle bias_params) {
    py::dict args;
    args["pred"] = pred;
    args["label"] = label;
    args["protected"] = protected_;
    args["data"] = data;
    for (const char* field : {"positive_outcome_label", "negative_outcome_label", "privileged", "unprivileged"})
        args[field] = bias_params.attr(field);
    return args;
}

// Files `results` under the pipeline's name in the store entries named by `order`.
void write_metric_results(py::handle pipeline, const MetricResults& results,
                          std::initializer_list<const char*> order) {
    py::object name = pipeline.attr("name");
    py::object store = pipeline.attr("store");
    for (const char* entry : order) {
        std::string key = entry;
        const py::list& list = key == "computed_metrics" ? results.plain
                               : key == "protected_metrics" ? results.groups
                                                            : results.diff;
        store.attr(entry)[name] = list;
    }
}

// Evaluates `metrics` and files the results under the pipeline's name, then logs that it did; the
// metrics of a repaired dataset compute a difference before the group values and file it second.
void file_metric_results(py::handle log, py::handle pipeline, py::handle metrics, bool repaired,
                         const std::function<py::dict()>& arguments) {
    MetricResults results = evaluate_metrics(metrics, arguments, repaired);
    if (repaired) {
        write_metric_results(pipeline, results, {"computed_metrics", "diff_metrics", "protected_metrics"});
        log.attr("info")("Computed metrics for the repaired dataset");
    } else {
        write_metric_results(pipeline, results, {"computed_metrics", "protected_metrics", "diff_metrics"});
        log.attr("info")("Computed metrics for the initial dataset");
    }
}

// ---------------------------------------------------------------------------------------------
// Key performance indicators

// A new list of the distinct tags, in the order of their first appearance.
py::list distinct(py::handle tags) {
    return py::list(py::dict(py::module_::import("builtins").attr("dict").attr("fromkeys")(tags)));
}

py::object floored(py::object value) { return value < py::int_(0) ? py::object(py::int_(0)) : value; }

// numerator / denominator, or NaN (not computable) for a denominator of 0; every figure computed
// from a NaN is NaN too.
py::object divided(py::object numerator, py::object denominator) {
    if (!denominator.not_equal(py::int_(0))) return py::float_(NAN);
    return numerator / denominator;
}

struct FalseNegativeKpis {
    py::object percentage_fn_privileged, percentage_fn_unprivileged, diff_priv_unpriv_due_mislabel,
        nr_customers_mislabeled_due_bias, additional_good_customers_potential_gain;

    void write(py::handle kpis) const {
        kpis["percentage_fn_privileged"] = percentage_fn_privileged;
        kpis["percentage_fn_unprivileged"] = percentage_fn_unprivileged;
        kpis["diff_priv_unpriv_due_mislabel"] = diff_priv_unpriv_due_mislabel;
        kpis["nr_customers_mislabeled_due_bias"] = nr_customers_mislabeled_due_bias;
        kpis["additional_good_customers_potential_gain"] = additional_good_customers_potential_gain;
    }
};

// The false-negative figures of the predictions `pred` for the validation rows of `dataset`: the
// rate of actual positives predicted negative in each group, the unprivileged group's excess and
// what follows from it, the last three floored at 0. A group without actual positives has no rate:
// the figures that need it are not computable (NaN), which the log says.
FalseNegativeKpis false_negative_kpis(py::handle log, py::handle pred, py::handle dataset, py::handle bias_params) {
    py::module_ np = py::module_::import("numpy");
    py::object protected_ = dataset.attr("_protected_valid");
    py::object predicted_negative = equals(pred, bias_params.attr("negative_outcome_label"));
    py::object actual_positive = equals(dataset.attr("target_validation"), bias_params.attr("positive_outcome_label"));
    py::object privileged = np.attr("isin")(protected_, bias_params.attr("privileged"));
    py::object unprivileged = np.attr("isin")(protected_, bias_params.attr("unprivileged"));
    auto count = [&](py::object mask) { return py::int_(np.attr("sum")(mask)); };
    py::object mislabeled_privileged_fn = count(predicted_negative & actual_positive & privileged);
    py::object actual_positive_privileged = count(actual_positive & privileged);
    py::object mislabeled_unprivileged_fn = count(predicted_negative & actual_positive & unprivileged);
    py::object actual_positive_unprivileged = count(actual_positive & unprivileged);

    for (auto [group, positives] : {std::pair{"privileged", actual_positive_privileged},
                                    std::pair{"unprivileged", actual_positive_unprivileged}}) {
        if (positives.not_equal(py::int_(0))) continue;
        log.attr("warning")(py::str("The {} group has no actual positives in the validation data: the false negative "
                                    "KPIs that need its rate are not computable.")
                                .attr("format")(group));
    }
    py::int_ hundred(100);
    FalseNegativeKpis k;
    k.percentage_fn_privileged = divided(hundred * mislabeled_privileged_fn, actual_positive_privileged);
    k.percentage_fn_unprivileged = divided(hundred * mislabeled_unprivileged_fn, actual_positive_unprivileged);
    k.diff_priv_unpriv_due_mislabel = k.percentage_fn_unprivileged - k.percentage_fn_privileged;
    k.nr_customers_mislabeled_due_bias = (mislabeled_unprivileged_fn * k.diff_priv_unpriv_due_mislabel) / hundred;
    k.additional_good_customers_potential_gain =
        divided(hundred * k.nr_customers_mislabeled_due_bias, actual_positive_unprivileged);
    k.diff_priv_unpriv_due_mislabel = floored(k.diff_priv_unpriv_due_mislabel);
    k.nr_customers_mislabeled_due_bias = floored(k.nr_customers_mislabeled_due_bias);
    k.additional_good_customers_potential_gain = floored(k.additional_good_customers_potential_gain);
    return k;
}

// Relative decrease of `current` against `baseline`, in percent; 0 when the baseline is 0.
py::object relative_decrease(py::object baseline, py::object current) {
    if (!baseline.not_equal(py::int_(0))) return py::int_(0);
    return (py::int_(100) * (baseline - current)) / baseline;
}

// ---------------------------------------------------------------------------------------------
// The steps

using orva::segment_steps::step_class;

void build_fit_model_step(py::module_& m) {
    step_class(m, "FitModelStep", "Step for training the model")
        .storing_init(pykit::as_written("(self, x, y, refit=True)"))
        .define(
            "execute", pykit::as_written("(self, log, pipeline, **kwargs)"),
            [](const pykit::Args& a) {
                py::object self = a["self"], log = a["log"], pipeline = a["pipeline"];
                py::object model = pipeline.attr("get_model")();
                fit_or_refit(log, model, self.attr("refit"),
                             [&] { return std::pair{for_model(self.attr("x"), pipeline), py::object(self.attr("y"))}; });
            })
        .build();
}

void build_calculate_metrics_step(py::module_& m) {
    py::list default_metrics;
    default_metrics.append(m.attr("true_pos_rate"));
    step_class(m, "CalculateMetricsStep")
        .define("__init__",
                pykit::as_written("(self, x=None, pred=None, label=None, protected=None, bias_params=None, "
                                  "metrics=default_metrics)",
                                  py::dict(py::arg("default_metrics") = default_metrics)),
                [](const pykit::Args& a) {
                    py::object self = a["self"];
                    for (const char* name : {"metrics", "x", "pred", "label", "protected", "bias_params"})
                        self.attr(name) = a[name];
                })
        .define(
            "execute", pykit::as_written("(self, log, pipeline, **kwargs)"),
            [](const pykit::Args& a) {
                py::object self = a["self"], log = a["log"], pipeline = a["pipeline"];
                if (self.attr("pred").is_none())
                    self.attr("pred") = pipeline.attr("model").attr("predict")(self.attr("x"));
                file_metric_results(log, pipeline, self.attr("metrics"), false, [&] {
                    return metric_arguments(self.attr("pred"), self.attr("label"), self.attr("protected"),
                                            self.attr("x"), self.attr("bias_params"));
                });
            })
        .build();
}

void build_fit_repaired_model_step(py::module_& m) {
    step_class(m, "FitRepairedModelStep", "Fit the model to a repaired dataset in the pipeline store.")
        .define("__init__",
                pykit::as_written("(self, repaired_dataset_index=None, repaired_dataset_id=None, refit=True)"),
                [](const pykit::Args& a) {
                    py::object self = a["self"];
                    for (const char* name : {"refit", "repaired_dataset_index", "repaired_dataset_id"})
                        self.attr(name) = a[name];
                })
        .define(
            "execute", pykit::as_written("(self, log, pipeline, **kwargs)"),
            [](const pykit::Args& a) {
                py::object self = a["self"], log = a["log"], pipeline = a["pipeline"];
                py::object dataset = repaired_dataset_or_log(
                    self, log, pipeline,
                    "No repaired datasets are available in the                pipeline store for the "
                    "FitRepairedModelStep",
                    "There were no repaired datasets available");
                if (dataset.is_none()) return;
                py::object model = pipeline.attr("get_model")();
                fit_or_refit(log, model, self.attr("refit"), [&] {
                    py::object x = dataset.attr("features_training").attr("to_numpy")();
                    py::object y = dataset.attr("target_training").attr("to_numpy")();
                    return std::pair{x, y};
                });
            })
        .build();
}

void build_calculate_repaired_metrics_step(py::module_& m) {
    step_class(m, "CalculateRepairedMetricsStep")
        .define("__init__",
                pykit::as_written(
                    "(self, repaired_dataset_index=None, repaired_dataset_id=None, pred=None, step_metrics=None)"),
                [](const pykit::Args& a) {
                    py::object self = a["self"];
                    for (const char* name : {"step_metrics", "pred", "repaired_dataset_index", "repaired_dataset_id"})
                        self.attr(name) = a[name];
                })
        .define(
            "execute", pykit::as_written("(self, log, pipeline, **kwargs)"),
            [](const pykit::Args& a) {
                py::object self = a["self"], log = a["log"], pipeline = a["pipeline"];
                const char* missing = " There is no repaired dataset available for CalculateRepairedMetricsStep";
                py::object dataset = repaired_dataset_or_log(self, log, pipeline, missing, missing);
                if (dataset.is_none()) return;
                py::object features = dataset.attr("features_validation");
                if (self.attr("pred").is_none()) self.attr("pred") = pipeline.attr("model").attr("predict")(features);

                // The pipeline's metrics, and the step's own besides them, each distinct function once.
                py::object metrics = pipeline.attr("metrics");
                py::object step_metrics = self.attr("step_metrics");
                if (!step_metrics.is_none() && truthy(step_metrics)) {
                    py::list merged;
                    py::set seen;
                    for (py::handle list : {metrics, step_metrics})
                        for (py::handle metric : list)
                            if (!seen.contains(metric)) {
                                seen.add(metric);
                                merged.append(metric);
                            }
                    metrics = merged;
                }
                py::object label = dataset.attr("target_validation");
                py::object protected_ = dataset.attr("protected_validation");
                file_metric_results(log, pipeline, metrics, true, [&] {
                    return metric_arguments(self.attr("pred"), label, protected_, features,
                                            pipeline.attr("store").attr("bias_params"));
                });
            })
        .build();
}

void build_pipeline_change_stats_step(py::module_& m) {
    step_class(m, "CalculatePipelineChangeStatsStep",
                   " Summarize changes in predictions for the validation dataset between a baseline_pipeline and a "
                   "pipeline with a repaired dataset.\n    ")
            .define(
                "__init__", "(self, baseline_pipeline=None, metrics: list = None)",
                [](const pykit::Args& a) {
                    py::object self = a["self"], metrics = a["metrics"];
                    if (!truthy(metrics)) {
                        py::list defaults;
                        defaults.append(module_globals.get("predictions_changed"));
                        metrics = defaults;
                    }
                    self.attr("metrics") = metrics;
                    self.attr("baseline_pipeline") = a["baseline_pipeline"];
                })
            .define(
                "execute", pykit::as_written("(self, log, pipeline, **kwargs)"),
                [](const pykit::Args& a) {
                    py::object self = a["self"], log = a["log"], pipeline = a["pipeline"];
                    py::object store = pipeline.attr("store");
                    py::object datasetf;
                    if (!guarded(log, "There are no repaired datasets to compare to the initial dataset", PyExc_IndexError,
                                 [&] { datasetf = store.attr("repaired_datasets")[py::int_(-1)]; }))
                        return;
                    py::object modelf;
                    if (!guarded(log, "The pipeline does not have an available model", PyExc_AttributeError, [&] {
                            modelf = pipeline.attr("get_model")();
                            fit_if_unfitted(log, modelf, datasetf, "Fitting model on the repaired dataset");
                        }))
                        return;
                    py::object predf = modelf.attr("predict")(datasetf.attr("features_validation"));

                    py::object baseline = self.attr("baseline_pipeline");
                    py::object dataseti;
                    if (!guarded(log, "There is no dataset available for the baseline pipeline", PyExc_AttributeError,
                                 [&] { dataseti = baseline.attr("store").attr("dataset"); }))
                        return;
                    py::object modeli;
                    if (!guarded(log, "There is no model available for the baseline pipeline", PyExc_AttributeError, [&] {
                            modeli = baseline.attr("get_model")();
                            fit_if_unfitted(log, modeli, dataseti, "Fitting model on the baseline pipeline dataset");
                        }))
                        return;
                    py::object predi = modeli.attr("predict")(dataseti.attr("features_validation"));

                    if (py::len(predf) != py::len(predi))
                        pykit::raise(PyExc_IndexError,
                                     "The length of the array with model predictions for the baseline pipeline "
                                     "validation dataset is different than the length of the array with model "
                                     "predictions for the pipeline validation dataset. The two arrays with "
                                     "predictions cannot be compared");
                    for (py::handle metric : self.attr("metrics")) {
                        py::object positive = store.attr("bias_params").attr("positive_outcome_label");
                        py::object negative = store.attr("bias_params").attr("negative_outcome_label");
                        py::object compared = metric(py::arg("predi") = predi, py::arg("predf") = predf,
                                                     py::arg("positive_outcome_label") = positive,
                                                     py::arg("negative_outcome_label") = negative);
                        store.attr("compared_pred_metrics") = compared;
                        // The result goes with the record as its formatting argument. The message has
                        // no placeholder, which only a mapping argument formats without an error, so
                        // another kind of result is left out rather than break the record.
                        if (py::isinstance(compared, py::module_::import("collections.abc").attr("Mapping")))
                            log.attr("info")("Compare pipeline predictions", compared);
                        else
                            log.attr("info")("Compare pipeline predictions");
                    }
                })
            .build();
}

void build_data_pipeline_kpis_step(py::module_& m) {
    step_class(m, "DataPipelineKPIsStep")
        .define("__init__", pykit::as_written("(self)"),
                [](const pykit::Args& a) { a["self"].attr("type") = "data pipeline"; })
        .define(
            "execute", pykit::as_written("(self, log, pipeline)"),
            [](const pykit::Args& a) {
                py::object self = a["self"], log = a["log"], pipeline = a["pipeline"];
                py::object store = pipeline.attr("store");
                py::object tags = store.attr("tags");
                py::object kpis = store.attr("kpis");
                kpis["nr_pipelines_run"] = 1;
                kpis["types_pipeline_run"] = distinct(tags);

                py::object dataset;
                if (!guarded(log, "There is no dataset available for the baseline pipeline", PyExc_AttributeError,
                             [&] { dataset = store.attr("dataset"); }))
                    return;
                py::object model;
                if (!guarded(log, "There is no model available for the baseline pipeline", PyExc_AttributeError, [&] {
                        model = pipeline.attr("get_model")();
                        fit_if_unfitted(log, model, dataset, "Fitting model on the baseline pipeline dataset");
                    }))
                    return;
                py::object predi = model.attr("predict")(dataset.attr("features_validation"));
                false_negative_kpis(log, predi, dataset, store.attr("bias_params")).write(kpis);
                for (const char* key : {"decrease_in_diff_priv_unpriv_due_mislabel",
                                        "decrease_in_nr_customers_mislabeled_due_bias",
                                        "percentage_capture_additional_good_customers"})
                    kpis[key] = 0;
            })
        .build();
}

void build_debias_pipeline_kpis_step(py::module_& m) {
    step_class(m, "DebiasPipelineKPIsStep")
        .define("__init__", pykit::as_written("(self)"),
                [](const pykit::Args& a) { a["self"].attr("type") = "debias pipeline"; })
        .define(
            "execute", pykit::as_written("(self, log, pipeline)"),
            [](const pykit::Args& a) {
                py::object self = a["self"], log = a["log"], pipeline = a["pipeline"];
                py::object store = pipeline.attr("store");
                try {
                    py::object present = store.attr("issues_summary");
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_AttributeError)) throw;
                    return;
                }
                py::object nr_issues_found = py::int_(0);
                for (py::handle segments : store.attr("issues_summary")["segments"])
                    nr_issues_found = nr_issues_found + py::int_(py::len(segments));
                py::object nr_issues_tested =
                    py::object(store.attr("nr_issues_tested")) *
                    py::int_(py::len(pipeline.attr("get_identify_segment_all_labels")()));
                py::object kpis = store.attr("kpis");
                kpis["nr_issues_found"] = nr_issues_found;
                kpis["nr_issues_tested"] = nr_issues_tested;
                py::object tags = store.attr("tags");
                kpis["nr_pipelines_run"] = 0;
                kpis["types_pipeline_run"] = distinct(tags);

                py::object repaired = store.attr("repaired_datasets");
                py::object datasetf = py::len(repaired) == 0 ? py::object(store.attr("dataset"))
                                                                : py::object(repaired[py::int_(-1)]);
                py::object modelf;
                if (!guarded(log, "The pipeline does not have an available model", PyExc_AttributeError, [&] {
                        modelf = pipeline.attr("get_model")();
                        fit_if_unfitted(log, modelf, datasetf, "Fitting model on the repaired dataset");
                    }))
                    return;
                py::object predf = modelf.attr("predict")(datasetf.attr("features_validation"));

                // The data pipeline's figures, read before this step writes the same keys: with the
                // default store both pipelines share one `kpis` mapping.
                py::object baseline_kpis = pipeline.attr("data_pipeline").attr("store").attr("kpis");
                py::object baseline_diff = baseline_kpis["diff_priv_unpriv_due_mislabel"];
                py::object baseline_mislabeled = baseline_kpis["nr_customers_mislabeled_due_bias"];
                py::object baseline_gain = baseline_kpis["additional_good_customers_potential_gain"];

                FalseNegativeKpis current = false_negative_kpis(log, predf, datasetf, store.attr("bias_params"));
                current.write(kpis);
                py::object decrease_diff = relative_decrease(baseline_diff, current.diff_priv_unpriv_due_mislabel);
                py::object decrease_mislabeled =
                    relative_decrease(baseline_mislabeled, current.nr_customers_mislabeled_due_bias);
                py::object capture = relative_decrease(baseline_gain, current.additional_good_customers_potential_gain);
                kpis["decrease_in_diff_priv_unpriv_due_mislabel"] = decrease_diff;
                kpis["decrease_in_nr_customers_mislabeled_due_bias"] = decrease_mislabeled;
                kpis["percentage_capture_additional_good_customers"] = capture;
            })
        .build();
}

}  // namespace

ORVA_MODULE("orva.pipelines.steps", m) {
    module_globals.bind(m);
    pykit::import_names(m, "orva.pipeline", {"Step"});
    pykit::import_names(m, "orva.metrics",
                        {"true_pos_rate", "predictions_changed", "metric_protected", "metric_diff"});
    build_fit_model_step(m);
    build_calculate_metrics_step(m);
    build_fit_repaired_model_step(m);
    build_calculate_repaired_metrics_step(m);
    build_pipeline_change_stats_step(m);
    build_data_pipeline_kpis_step(m);
    build_debias_pipeline_kpis_step(m);
}
