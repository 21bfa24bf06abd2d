// orva.pipelines.steps, segmentation: the steps that divide a bias dataset's rows into segments
// (k-means clusters, user labels, levels of the categorical features, issue-tree segments), fit and
// score the pipeline's model on every segment, and rank the segments by their bias metric. The
// segments live in the store: `segment_masks` and `segment_business_rules` keyed by a running
// integer label, and `all_segment_labels` listing the labels in creation order.
#include "orva/algorithms/abstract_decision_tree.hpp"
#include "orva/decisiontree.hpp"
#include "orva/encoded_labels.hpp"
#include "pykit/idioms.hpp"
#include "orva/pipelines/coded_view.hpp"
#include "orva/pipelines/labelled_fit.hpp"
#include "orva/pipelines/steps_segments.hpp"
#include "orva/utils.hpp"

#include "kernels/rule_text.hpp"
#include "kernels/thread_pool.hpp"

#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>

namespace py = pybind11;
using namespace orva::segment_steps;

namespace {

pykit::ModuleGlobals module_globals("orva.pipelines.steps");

// Python `needle in haystack`.
bool contains(py::handle haystack, const char* needle) {
    int found = PySequence_Contains(haystack.ptr(), py::str(needle).ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

using pykit::text;

// Rule text is written as the segment trees write it: names in backquotes, values quoted and escaped.
using orva::kernels::rule_text::quoted_name;
using orva::kernels::rule_text::quoted_text;

// The segments one run of a labelling step makes, in creation order.
struct NewSegments {
    py::dict masks, rules;
    py::list names;

    void add(py::object label, py::object mask, const std::string& rule) {
        names.append(label);
        masks[label] = mask;
        rules[label] = py::str(rule);
    }
};

// A new mapping with the entries of `existing` followed by those of `added`; a key present in both
// keeps its earlier place and takes the added value.
py::dict merged(py::handle existing, py::handle added) {
    py::dict out;
    for (py::handle key : existing) out[key] = existing[key];
    for (py::handle key : added) out[key] = added[key];
    return out;
}

// Records the run's segments in the store, after those the store chain already holds; the mappings
// found in the store are left as they are, the label list is extended in place.
void record_segments(py::handle store, const NewSegments& added) {
    if (py::len(added.masks) > 0) {
        if (py::hasattr(store, "segment_masks")) {
            store.attr("segment_masks") = merged(store.attr("segment_masks"), added.masks);
            store.attr("segment_business_rules") = merged(store.attr("segment_business_rules"), added.rules);
        } else {
            store.attr("segment_masks") = added.masks;
            store.attr("segment_business_rules") = added.rules;
        }
    }
    if (py::len(added.names) > 0) {
        if (py::hasattr(store, "all_segment_labels")) {
            py::object labels = store.attr("all_segment_labels");
            labels.attr("extend")(added.names);
            store.attr("all_segment_labels") = labels;
        } else {
            store.attr("all_segment_labels") = added.names;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Labelling by groups

// The k-means label of every row of `data` in `nr_groups` clusters (10 for None). With `owned`
// (`data` a float table made for this call alone) the fit centres it in place instead of centring a
// copy: the same centred numbers, so the same labels, and the table is left changed.
py::object kmeans_labels(py::object data, py::object nr_groups, py::object seed, bool owned) {
    if (nr_groups.is_none()) nr_groups = py::int_(10);
    // A row with missing values is clustered on its present values, each missing one taken at its
    // column's mean (k-means places no row that holds a NaN).
    py::module_ np = py::module_::import("numpy");
    if (truthy(np.attr("asarray")(py::module_::import("pandas").attr("isna")(data)).attr("any")()))
        data = py::module_::import("sklearn.impute")
                   .attr("SimpleImputer")(py::arg("keep_empty_features") = true)
                   .attr("fit_transform")(data);
    py::dict options;
    if (owned) options["copy_x"] = false;
    py::object kmeans = py::module_::import("sklearn.cluster")
                            .attr("KMeans")(py::arg("n_clusters") = nr_groups, py::arg("random_state") = seed, **options)
                            .attr("fit")(data);
    return np.attr("asarray")(kmeans.attr("labels_"));
}

py::object generate_cluster_labels(const pykit::Args& a) {
    py::dict kwargs = a.varkw();
    py::object nr_groups = kwargs.contains("nr_groups") ? py::object(kwargs["nr_groups"]) : py::object(py::none());
    return kmeans_labels(a["data"], nr_groups, a["seed"], false);
}

// The module's own generate_cluster_labels, as defined (a replacement in the module is called instead).
py::handle g_generate_cluster_labels;

void get_group_label_execute(py::object self, py::object log, py::object pipeline) {
    py::object group_def = self.attr("group_def");
    bool clusters = contains(group_def, "unsupervised");
    bool levels = contains(group_def, "feature_level");
    if (clusters) pipeline.attr("add_tag")("IdentifyBiasSources - groups by unsupervised labels");
    if (levels) pipeline.attr("add_tag")("IdentifyBiasSources - groups by feature levels");

    NewSegments added;
    py::object store = pipeline.attr("store");
    py::object dataset = store.attr("dataset");
    py::object next = py::int_(0);
    if (py::hasattr(store, "all_segment_labels")) {
        py::object labels = store.attr("all_segment_labels");
        next = py::int_(labels[py::int_(-1)]) + py::int_(1);
    }
    py::object encoder = store.attr("get")("encoder", py::none());
    py::module_ np = py::module_::import("numpy");

    if (clusters) {
        py::object labels;
        py::object cluster_labels = self.attr("cluster_labels");
        if (cluster_labels.is_none()) {
            py::object nr_groups = self.attr("nr_groups");
            py::object generate = module_globals.get("generate_cluster_labels");
            // The clusters are found in the coded view: categorical text as codes, numbers as floats.
            py::object coded = WorkingSplit(dataset).coded_features();
            // The coded table is made here for the clustering alone: the module's own function may
            // centre it in place (a replacement of the function is handed it as before).
            const bool owned = generate.is(g_generate_cluster_labels) && py::isinstance(coded, np.attr("ndarray")) &&
                               py::object(coded.attr("dtype")).equal(np.attr("dtype")("float64")) &&
                               truthy(coded.attr("flags")["C_CONTIGUOUS"]) && truthy(coded.attr("flags")["OWNDATA"]);
            py::object seed = pipeline.attr("random_seed");
            if (owned && (nr_groups.is_none() || truthy(nr_groups)))
                labels = kmeans_labels(coded, nr_groups, seed, true);
            else if (nr_groups.is_none())
                labels = generate(py::arg("data") = coded, py::arg("seed") = seed);
            else if (truthy(nr_groups))
                labels = generate(py::arg("data") = coded, py::arg("nr_groups") = nr_groups, py::arg("seed") = seed);
            store.attr("segmentation_function") = "kmeans";
            if (!labels) throw py::value_error("nr_groups must be a positive number of clusters, not " + text(py::repr(nr_groups)));
        } else {
            labels = np.attr("asarray")(cluster_labels);
            store.attr("segmentation_function") = "user_provided";
        }
        std::string function = text(store.attr("segmentation_function"));
        for (py::handle label : np.attr("unique")(labels)) {
            added.add(next, equals(labels, label), function + " segment " + text(label));
            next = next + py::int_(1);
        }
    }

    if (levels) {
        py::object data = WorkingSplit(dataset).features();
        py::object feature_names = dataset.attr("feature_names");
        for (py::handle feature : dataset.attr("categorical_features")) {
            py::object position = feature_names.attr("index")(feature);
            py::object column = data[py::make_tuple(py::slice(py::none(), py::none(), py::none()), position)];
            std::string name = quoted_name(text(feature));
            bool decoded = !encoder.is_none() && encoder.contains(feature);
            for (py::handle level : np.attr("unique")(column)) {
                std::string value;
                if (decoded) {
                    // Encoder codes are whole numbers; in a floating-point clustering array they
                    // arrive as floats, which the encoder cannot use as positions.
                    py::object code = py::reinterpret_borrow<py::object>(level);
                    if (py::isinstance(code, np.attr("floating")) && truthy(code.attr("is_integer")()))
                        code = py::int_(code);
                    value = quoted_text(text(orva::encoded_labels::decoded(encoder[feature], code)));
                } else if (py::isinstance<py::str>(level)) {
                    // A text level is quoted like a decoded one, so that the rule reads back.
                    value = quoted_text(text(level));
                } else {
                    value = text(level);
                }
                added.add(next, equals(column, level), name + " == " + value);
                next = next + py::int_(1);
            }
        }
    }
    record_segments(store, added);
}

// ---------------------------------------------------------------------------------------------
// Fitting and scoring per segment

// The issue trees make and free thousands of row-length masks, and a model's fit over threads
// leaves each thread's heap with the free memory of its work.
using orva::utils::release_free_heap;

// Catches an error of the kind `kind` escaping `body`; true when `body` finished.
template <typename F>
bool caught(py::handle kind, F&& body) {
    try {
        body();
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(kind)) throw;
        return false;
    }
}

}  // namespace

namespace orva::segment_steps {

// `work` run on a thread of its own, beside the caller, from construction to `finished()` (or
// destruction): it takes the interpreter whenever the caller leaves it free. `finished()` waits for
// the work and says whether it ran to its end; the error it met, if any, is kept.
class Beside {
public:
    template <typename Work>
    explicit Beside(Work work)
        : thread_([this, work = std::move(work)]() mutable {
              py::gil_scoped_acquire hold;
              try {
                  work();
              } catch (...) {
                  error_ = std::current_exception();
              }
          }) {}
    Beside(const Beside&) = delete;
    Beside& operator=(const Beside&) = delete;
    ~Beside() { wait(); }

    bool finished() {
        wait();
        return !error_;
    }
    // Waits for the work; raises the error it met.
    void rethrow() {
        wait();
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    }

private:
    void wait() {
        if (!thread_.joinable()) return;
        py::gil_scoped_release free;
        thread_.join();
    }

    std::exception_ptr error_;
    std::thread thread_;
};

namespace {
// The classes of the issue trees' labelling and of the segment fitting, and the fit begun by the
// innermost scope.
py::handle g_tree_label_step, g_fit_segment_step;
SegmentModelFittedAhead::Fit* g_fit_ahead = nullptr;
}  // namespace

struct SegmentModelFittedAhead::Fit {
    py::object step, model, dataset;
    WorkingRows rows;
    std::optional<orva::pipelines::LabelledRows> labelled;
    // The wrapper's state before the fit, which a fit never taken gives back.
    py::object was_fitted, was_run;
    bool taken = false;
    std::optional<Beside> fitting;
};

SegmentModelFittedAhead::SegmentModelFittedAhead(py::handle pipeline) : outer_(g_fit_ahead) {
    py::object steps = pipeline.attr("steps");
    if (!PyList_CheckExact(steps.ptr()) || py::len(steps) < 2) return;
    // Steps of the library's classes, their `execute` their own.
    auto made_as = [](py::handle step, py::handle cls) {
        if (!py::type::of(step).is(cls)) return false;
        py::object members = py::getattr(step, "__dict__", py::none());
        return members.is_none() || !contains(members, "execute");
    };
    py::object labelling = steps[py::int_(0)], fitting = steps[py::int_(1)];
    if (!made_as(labelling, g_tree_label_step) || !made_as(fitting, g_fit_segment_step)) return;
    py::object model = fitting.attr("model");
    if (!WorkingSplit::reads_codes(model) || truthy(model.attr("model_fitted"))) return;
    auto fit = std::make_unique<Fit>();
    // What the segment fitting would read, read now; a read that fails is left to the step.
    try {
        fit->dataset = pipeline.attr("store").attr("dataset");
        WorkingSplit split(fit->dataset);
        if (!split.training) return;
        fit->rows = WorkingRows(split, true);
        fit->labelled.emplace(fit->rows.features, fit->dataset.attr("target_training").attr("to_numpy")());
        fit->was_fitted = model.attr("model_fitted");
        fit->was_run = py::getattr(model, "_model_fit_run", py::none());
    } catch (py::error_already_set&) {
        return;
    }
    fit->step = fitting;
    fit->model = model;
    Fit* f = fit.get();
    f->fitting.emplace([f] { f->model.attr("fit")(f->labelled->x, f->labelled->y); });
    fit_ = std::move(fit);
    g_fit_ahead = fit_.get();
}

SegmentModelFittedAhead::~SegmentModelFittedAhead() {
    g_fit_ahead = outer_;
    if (!fit_ || fit_->taken) return;
    // A fit the segment fitting never took (a step before it failed) leaves the model as it was.
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    try {
        fit_->fitting->finished();
        fit_->model.attr("model_fitted") = fit_->was_fitted;
        if (!fit_->was_run.is_none()) fit_->model.attr("_model_fit_run") = fit_->was_run;
    } catch (...) {
        PyErr_Clear();
    }
    PyErr_Restore(type, value, trace);
}

SegmentModelFittedAhead::Fit* SegmentModelFittedAhead::taken_by(py::handle step, py::handle model, py::handle dataset) {
    Fit* fit = g_fit_ahead;
    if (!fit || fit->taken || !fit->step.is(step) || !fit->model.is(model) || !fit->dataset.is(dataset)) return nullptr;
    fit->taken = true;
    return fit;
}

const WorkingRows& SegmentModelFittedAhead::rows(const Fit& fit) { return fit.rows; }

void SegmentModelFittedAhead::finish(Fit& fit, py::handle log) {
    fit.labelled->tell(log);
    fit.fitting->rethrow();
}

}  // namespace orva::segment_steps

namespace {

// Whether `model` predicts through the wrapper's own `predict` (no subclass or instance replaces it)
// with a fitted scikit-learn tree or forest, whose prediction of a row is worked out from that row
// alone: the leaf each tree reaches, the trees' class shares averaged. Those predictions of a
// segment's rows are then the predictions of every row, selected.
bool predicts_row_wise(py::handle model) {
    py::object own = py::module_::import("orva.model").attr("BaseModel").attr("__dict__")["predict"];
    py::object instance_dict = py::getattr(model, "__dict__", py::none());
    if (!instance_dict.is_none() && contains(instance_dict, "predict")) return false;
    for (py::handle cls : py::type::of(model).attr("__mro__")) {
        py::object members = cls.attr("__dict__");
        if (contains(members, "predict")) {
            if (!py::object(members["predict"]).is(own)) return false;
            break;
        }
    }
    py::object fitted = model.attr("model_fitted");
    if (fitted.is_none()) return false;
    std::string module = text(py::type::of(fitted).attr("__module__"));
    if (module.rfind("sklearn.", 0) != 0) return false;
    py::object tree = py::module_::import("sklearn.tree").attr("BaseDecisionTree");
    py::object forest = py::module_::import("sklearn.ensemble._forest").attr("BaseForest");
    return py::isinstance(fitted, tree) || py::isinstance(fitted, forest);
}

// `values[positions]`: for a C-contiguous matrix of floats and a one-dimensional array of intp
// positions within its rows, the rows copied in pieces on threads (the matrix NumPy's indexing
// makes); NumPy's indexing for any other pair.
py::object rows_of(py::handle values, py::handle positions) {
    py::object ndarray = py::module_::import("numpy").attr("ndarray");
    auto indexed = [&] { return py::object(values[positions]); };
    if (!py::type::of(values).is(ndarray) || !py::type::of(positions).is(ndarray)) return indexed();
    auto matrix = py::reinterpret_borrow<py::array>(values), at = py::reinterpret_borrow<py::array>(positions);
    constexpr int kContiguous = py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
    auto plain = [&](const py::array& a, char kind, int ndim) {
        return a.ndim() == ndim && a.dtype().kind() == kind && a.itemsize() == 8 && a.dtype().byteorder() != '>' &&
               (a.flags() & kContiguous) == kContiguous;
    };
    if (!plain(matrix, 'f', 2) || !plain(at, 'i', 1)) return indexed();
    const std::int64_t rows = matrix.shape(0);
    const auto width = static_cast<std::size_t>(matrix.shape(1));
    std::span<const std::int64_t> picked(static_cast<const std::int64_t*>(at.data()), static_cast<std::size_t>(at.shape(0)));
    for (const std::int64_t row : picked)
        if (row < 0 || row >= rows) return indexed();
    py::array_t<double> out({static_cast<py::ssize_t>(picked.size()), matrix.shape(1)});
    const double* from = static_cast<const double*>(matrix.data());
    double* to = out.mutable_data();
    if (picked.empty() || width == 0) return out;
    py::gil_scoped_release release;
    const orva::kernels::Pieces pieces(picked.size(), std::size_t{1} << 14);
    orva::kernels::spread(pieces.count, picked.size() * width, [&](std::size_t k) {
        for (std::size_t i = pieces.from(k); i < pieces.to(k); ++i)
            std::memcpy(to + i * width, from + static_cast<std::size_t>(picked[i]) * width, width * sizeof(double));
    });
    return out;
}

// The parts of one segment's split: the positions within the segment as split_dataset gives them
// (what the store keeps) and as NumPy arrays of intp (what selects the rows).
struct SegmentSplit {
    py::object train_pos, valid_pos;
    py::object train_at, valid_at;
};

void fit_segment_execute(py::object self, py::object log, py::object pipeline) {
    py::dict segment_data, fit_metrics, bias_diff, bias_segment, bias_groups;
    py::list failed;
    py::object store = pipeline.attr("store");
    py::object dataset = store.attr("dataset");
    py::object model = self.attr("model");
    WorkingSplit split(dataset);
    const bool codes = WorkingSplit::reads_codes(model);
    // A fit begun while the segments grew is this step's fit.
    SegmentModelFittedAhead::Fit* ahead = SegmentModelFittedAhead::taken_by(self, model, dataset);
    const bool fitting = ahead || !truthy(model.attr("model_fitted"));
    // The library's own models read the coded view and leave the table they learn from as it is:
    // with training rows, the coded working rows are the coded training rows, and the working rows
    // read before the fit are those read after it.
    const bool read_before_fit = fitting && codes && split.training;
    py::module_ np = py::module_::import("numpy");
    py::object intp = np.attr("intp");
    auto positions_at = [&](py::handle positions) { return np.attr("asarray")(positions, py::arg("dtype") = intp); };
    py::list shares;
    for (double share : {0.7, 0.3, 0.0}) shares.append(share);
    // A segment given by a mask of one truth value per row of NumPy features, targets and groups
    // takes its parts' rows from the whole arrays at their positions, without a copy of the
    // segment first; the built-in split_dataset, which reads only how many rows it splits, is
    // handed that number, and segments of one size share its parts.
    const bool builtin_split = module_globals.get("split_dataset").is(py::module_::import("orva.utils").attr("split_dataset"));
    py::object ndarray = np.attr("ndarray");
    // The working rows, read once (before the fit or after it), and whether they are all NumPy arrays.
    py::object features, target, protected_;
    bool arrays = false;
    auto adopt_working_rows = [&](const WorkingRows& rows) {
        features = rows.features, target = rows.target, protected_ = rows.protected_;
        arrays = rows.arrays;
    };
    auto read_working_rows = [&] { adopt_working_rows(WorkingRows(split, codes)); };
    auto positions_of = [&](py::handle mask) -> py::object {
        if (!arrays || !py::isinstance(mask, ndarray) || text(mask.attr("dtype").attr("kind")) != "b" ||
            mask.attr("ndim").cast<int>() != 1 || py::len(mask) != py::len(features) ||
            py::len(target) != py::len(features) || py::len(protected_) != py::len(features))
            return py::none();
        return np.attr("flatnonzero")(mask);
    };
    // The parts of the built-in split by the number of rows split (none where it raised), and the
    // ints their positions are made of.
    std::map<Py_ssize_t, std::optional<SegmentSplit>> builtin_parts;
    py::list ints;
    auto split_of = [&](Py_ssize_t rows) -> const std::optional<SegmentSplit>& {
        auto found = builtin_parts.find(rows);
        if (found != builtin_parts.end()) return found->second;
        std::optional<SegmentSplit> parts;
        caught(PyExc_ValueError, [&] {
            py::tuple drawn = orva::utils::split_parts(py::none(), rows, shares, py::int_(4));
            for (auto i = static_cast<Py_ssize_t>(py::len(ints)); i < rows; ++i) ints.append(py::int_(i));
            parts = SegmentSplit{orva::utils::as_tuple(drawn[0], ints), orva::utils::as_tuple(drawn[1], ints),
                                 positions_at(drawn[0]), positions_at(drawn[1])};
        });
        return builtin_parts.emplace(rows, std::move(parts)).first->second;
    };
    // The positions among all rows of a segment's validation rows, by segment, where the built-in
    // split gives them.
    py::dict validation_rows;
    auto validation_rows_of = [&](py::handle index, py::handle segment_rows) -> py::object {
        if (validation_rows.contains(index)) return validation_rows[index];
        const auto& drawn = split_of(py::len(segment_rows));
        py::object rows = drawn ? py::object(segment_rows[drawn->valid_at]) : py::object(py::none());
        validation_rows[index] = rows;
        return rows;
    };
    // The segments' positions found on the way, by segment, each taken by the segment's turn
    // (kept only when `keep`: found while the model fits, they would be held beside the fit's own
    // memory); and whether each row is one that some segment validates on (none before they are
    // found).
    py::dict found_rows;
    py::object covered;
    auto find_segment_rows = [&](bool keep) {
        if (!builtin_split || !arrays || py::len(target) != py::len(features) || py::len(protected_) != py::len(features))
            return;
        py::object rows_read = np.attr("zeros")(py::len(features), py::arg("dtype") = "bool");
        for (py::handle index : store.attr("segment_masks")) {
            py::object segment_rows = positions_of(store.attr("segment_masks")[index]);
            if (keep) found_rows[index] = segment_rows;
            if (segment_rows.is_none()) continue;
            py::object rows = validation_rows_of(index, segment_rows);
            if (!rows.is_none()) rows_read[rows] = true;
        }
        covered = rows_read;
    };
    if (fitting) {
        py::object y = ahead ? py::object() : py::object(dataset.attr("target_training").attr("to_numpy")());
        if (read_before_fit) {
            if (ahead)
                adopt_working_rows(SegmentModelFittedAhead::rows(*ahead));
            else
                read_working_rows();
            // The segments' rows and splits depend on the segments alone: they are found while the
            // model learns (its fit leaves the interpreter free while its threads work), from the
            // mapping of masks the labelling steps record, which reads the same every time.
            Beside beside([&] {
                if (PyDict_CheckExact(py::object(store.attr("segment_masks")).ptr())) find_segment_rows(false);
            });
            if (ahead)
                SegmentModelFittedAhead::finish(*ahead, log);
            else
                orva::pipelines::fit_labelled(log, model, features, y);
            // Whatever went wrong there is found again, in turn, as it would have been.
            if (!beside.finished()) {
                found_rows = py::dict(), validation_rows = py::dict(), covered = py::object();
                builtin_parts.clear();
            }
        } else {
            py::object training = dataset.attr("features_training");
            orva::pipelines::fit_labelled(log, model, codes ? split.coded(training) : training.attr("to_numpy")(), y);
        }
        release_free_heap();
    }
    if (!read_before_fit) read_working_rows();
    // The model's predictions of every row, made once at the first segment that asks for them, when
    // the model stays as it is over the segments and predicts row by row; a prediction over all rows
    // that fails leaves each segment to its own (which then fails or not as it would have).
    bool predict_once = !truthy(self.attr("train_model_segment")) && predicts_row_wise(model) &&
                        py::isinstance(features, np.attr("ndarray")) && features.attr("ndim").cast<int>() == 2;
    // The rows predicted: with the parts drawn by the built-in split from positions, the
    // validation rows of some segment so drawn (a segment of another mask predicts its own rows);
    // all rows otherwise (None). And where each row stands among them.
    py::object predicted_rows = py::none(), place_among_predicted;
    auto choose_predicted_rows = [&] {
        if (!covered) find_segment_rows(true);
        if (!covered || truthy(covered.attr("all")())) return;
        predicted_rows = np.attr("flatnonzero")(covered);
        place_among_predicted = np.attr("cumsum")(covered, py::arg("dtype") = intp) - py::int_(1);
    };
    py::object everyone;
    // `rows_at`: the positions of the validation rows among all rows, when the segment has them.
    auto predicted = [&](py::handle mask, const SegmentSplit& parts, py::handle rows_at,
                         py::handle x_valid) -> py::object {
        // A mask of one truth value per row selects the same rows of the predictions as of the
        // features; a segment without validation rows is predicted on its own (and fails so). A
        // row's prediction depends on that row alone: the rows no segment reads are not predicted.
        bool selectable = predict_once && py::isinstance(mask, np.attr("ndarray")) &&
                          text(mask.attr("dtype").attr("kind")) == "b" &&
                          mask.attr("ndim").cast<int>() == 1 && py::len(mask) == py::len(features) &&
                          py::len(parts.valid_pos) > 0;
        if (selectable && !everyone) {
            choose_predicted_rows();
            py::object x = predicted_rows.is_none() ? features : rows_of(features, predicted_rows);
            predict_once = caught(PyExc_Exception, [&] { everyone = model.attr("predict")(x); }) &&
                           py::isinstance(everyone, np.attr("ndarray")) && everyone.attr("ndim").cast<int>() == 1 &&
                           py::len(everyone) == py::len(x);
            selectable = predict_once;
        }
        if (!selectable) return model.attr("predict")(x_valid);
        if (!rows_at) return everyone[mask][parts.valid_at];
        return predicted_rows.is_none() ? everyone[rows_at] : everyone[place_among_predicted[rows_at]];
    };
    for (py::handle index : store.attr("segment_masks")) {
        py::object mask = store.attr("segment_masks")[index];
        py::object segment_rows =
            found_rows.contains(index) ? py::object(found_rows.attr("pop")(index)) : positions_of(mask);
        const bool positional = !segment_rows.is_none();
        py::object seg_x, seg_y, seg_p;
        if (!positional) seg_x = features[mask], seg_y = target[mask], seg_p = protected_[mask];
        SegmentSplit parts;
        if (positional && builtin_split) {
            const auto& drawn = split_of(py::len(segment_rows));
            if (!drawn) {
                failed.append(index);
                continue;
            }
            parts = *drawn;
        } else if (!caught(PyExc_ValueError, [&] {
                       py::object rows_to_split = positional ? py::object(features[mask]) : seg_x;
                       py::object drawn = module_globals.get("split_dataset")(rows_to_split, shares, 4);
                       py::object unpacked = py::module_::import("builtins").attr("tuple")(drawn);
                       if (py::len(unpacked) != 3)
                           pykit::raise(PyExc_ValueError,
                                        "expected 3 parts of the segment, got " + std::to_string(py::len(unpacked)));
                       parts.train_pos = unpacked[py::int_(0)];
                       parts.valid_pos = unpacked[py::int_(1)];
                   })) {
            failed.append(index);
            continue;
        }
        if (!parts.valid_at) parts.valid_at = positions_at(parts.valid_pos);
        // Rows of a segment's values at positions within the segment (`at`, intp).
        py::object valid_rows = !positional               ? py::object()
                                : builtin_split ? validation_rows_of(index, segment_rows)
                                                : py::object(segment_rows[parts.valid_at]);
        auto part = [&](py::handle values, py::handle segment_values, py::handle at, py::handle rows_at) {
            return positional ? rows_of(values, rows_at) : py::object(segment_values[at]);
        };
        py::object y_valid = part(target, seg_y, parts.valid_at, valid_rows);
        py::object x_valid = part(features, seg_x, parts.valid_at, valid_rows);
        py::object p_valid = part(protected_, seg_p, parts.valid_at, valid_rows);

        // The segment's refit learns from its labelled rows only.
        if (truthy(self.attr("train_model_segment")) && !caught(PyExc_Exception, [&] {
                if (!parts.train_at) parts.train_at = positions_at(parts.train_pos);
                py::object train_rows = positional ? py::object(segment_rows[parts.train_at]) : py::object();
                orva::pipelines::fit_labelled(log, model, part(features, seg_x, parts.train_at, train_rows),
                                              part(target, seg_y, parts.train_at, train_rows));
            }))
            failed.append(index);

        try {
            py::object pred = predicted(mask, parts, valid_rows, x_valid);
            segment_data[index] = py::make_tuple(parts.train_pos, parts.valid_pos, pred);
            py::dict metrics;
            fit_metrics[index] = metrics;
            auto arguments = [&] {
                py::object bias_params = store.attr("bias_params");
                py::dict args;
                args["pred"] = pred;
                args["label"] = y_valid;
                args["protected"] = p_valid;
                args["data"] = x_valid;
                for (const char* field :
                     {"positive_outcome_label", "negative_outcome_label", "privileged", "unprivileged"})
                    args[field] = bias_params.attr(field);
                return args;
            };
            for (py::handle metric : self.attr("fit_metrics")) {
                py::object name = metric.attr("__name__");
                py::object whole = metric(**arguments())[name];
                py::object grouped = module_globals.get("metric_protected")(py::arg("metric") = metric, **arguments())[name];
                metrics[name] = py::make_tuple(whole, grouped);
            }
            py::object bias_metric = self.attr("bias_metric");
            py::object b = bias_metric.attr("__name__");
            bias_segment[index] = bias_metric(**arguments())[b];
            bias_diff[index] = module_globals.get("metric_diff")(py::arg("metric") = bias_metric, **arguments())[b];
            bias_groups[index] = module_globals.get("metric_protected")(py::arg("metric") = bias_metric, **arguments())[b];
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
            log.attr("exception")("Failed to calculate failed_fit_segment_labels",
                                  py::arg("exc_info") = py::make_tuple(e.type(), e.value(), trace));
            failed.append(index);
        }
    }

    auto write = [&](const char* key, py::handle collection) {
        if (py::len(collection) > 0) store.attr(key) = collection;
    };
    write("segment_data", segment_data);
    write("segment_fit_metrics", fit_metrics);
    write("segment_bias_metrics", bias_diff);
    write("failed_fit_segment_labels", failed);
    write("segment_bias_metrics_segment", bias_segment);
    write("segment_bias_metrics_protected", bias_groups);
}

// ---------------------------------------------------------------------------------------------
// Ranking by bias

void rank_biased_execute(py::object self, py::object log, py::object pipeline) {
    py::object store = pipeline.attr("store");
    report_thresholds(store, "RankBiasedSegmentsStep", {{"cutoff", self.attr("cutoff")}});
    py::object metrics;
    try {
        metrics = store.attr("segment_bias_metrics");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
        log.attr("exception")(
            "There is no segment_bias_metrics in pipeline.store during the execution of the RankBiasedSegmentsStep",
            py::arg("exc_info") = py::make_tuple(e.type(), e.value(), trace));
        return;
    }
    store.attr("biased_segment_labels") = module_globals.get("flag_biased_groups")(metrics, self.attr("cutoff"));
}


// ---------------------------------------------------------------------------------------------
// Labelling by issue trees

// The entries of every mapping of `more` added to `into`: a key already present keeps its place
// and takes the later value.
void merge_into(py::dict& into, py::handle more) {
    for (py::handle key : more) into[key] = more[key];
}

py::object call_with(py::handle callable, const py::dict& kwargs) { return callable(**kwargs); }

void get_tree_segment_label_execute(py::object self, py::object log, py::object pipeline) {
    py::object store = pipeline.attr("store");
    py::object adataset = store.attr("dataset");
    py::object protected_ = store.attr("bias_params").attr("protected");
    py::object protected_train = adataset.attr("protected_training").attr("to_numpy")();
    // The protected values join the tree inputs, in place of a feature of that name or as the last
    // column (DataFrame.assign on the step's own copy of the features).
    py::dict protected_column;
    protected_column[protected_] = protected_train;
    py::object data = adataset.attr("features_training").attr("assign")(**protected_column);
    pipeline.attr("add_tag")("IdentifyBiasSources - group by tree segmentation");

    py::object cont_vars = adataset.attr("continuous_features");
    py::object cat_vars = adataset.attr("categorical_features");
    py::dict segment_labels, proxy_measures, correlation_measures, measure_dict;
    measure_dict["proxy"] = proxy_measures;
    measure_dict["correlation"] = correlation_measures;
    py::object bias_params = store.attr("bias_params");
    // The trees split on the values the data holds (the protected column among them, matched with
    // the groups as given) but measure against the coded protected attribute and target (1/0 or
    // codes), the outcome labels coded alike.
    auto coded_protected = orva::coded::labelled(protected_train, adataset, bias_params, true);
    py::object target_raw = adataset.attr("target_training").attr("to_numpy")();
    auto coded_target = orva::coded::labelled(target_raw, adataset, bias_params, false);
    py::object positive = coded_target.first;
    py::object negative = coded_target.second;

    auto base_config = [&](const char* threshold) {
        py::dict config;
        config["categorical"] = cat_vars;
        config["continuous"] = cont_vars;
        config["threshold"] = self.attr(threshold);
        config["protected"] = protected_;
        return config;
    };
    auto add_measures = [&](py::dict& config) {
        config["cont_cont_measure"] = self.attr("continuous_continuous_measure");
        config["binary_cont_measure"] = self.attr("binary_continuous_measure");
        config["cat_cat_measure"] = self.attr("categorical_categorical_measure");
        config["cat_cont_measure"] = self.attr("categorical_continuous_measure");
    };
    auto add_groups = [&](py::dict& config) {
        config["privileged"] = bias_params.attr("privileged");
        config["unprivileged"] = bias_params.attr("unprivileged");
        config["positive_class"] = positive;
        config["negative_class"] = negative;
    };
    py::dict proxy_config = base_config("proxy_threshold");
    add_measures(proxy_config);
    proxy_config["encoders"] = store.attr("encoder");
    py::dict corr_config = base_config("correlation_threshold");
    add_measures(corr_config);
    corr_config["encoders"] = store.attr("encoder");
    add_groups(corr_config);

    py::object target_train = coded_target.values;
    py::module_ trees = py::module_::import("orva.decisiontree");
    // The bias sources compare the groups of the protected attribute: rows without a protected
    // value belong to no group. The proxy trees measure how well a feature stands in for the
    // protected attribute, so they grow on the rows that hold one; their segments hold no other row.
    py::module_ np = py::module_::import("numpy");
    py::object present = np.attr("asarray")(py::module_::import("pandas").attr("notna")(protected_train), "bool");
    const bool every_row_present = truthy(present.attr("all")());
    py::list groups = py::module_::import("pandas").attr("unique")(protected_train[present]).attr("tolist")();
    if (py::len(groups) < 2)
        pykit::raise(PyExc_ValueError,
                     "The protected attribute " + py::repr(protected_).cast<std::string>() +
                         (py::len(groups) == 0 ? std::string(" holds no value")
                                               : " holds one group only (" + py::repr(groups[0]).cast<std::string>() + ")") +
                         ": the bias sources compare two groups");
    py::object proxy_data = data, proxy_target = coded_protected.values;
    if (!every_row_present) {
        proxy_data = data.attr("loc")[present].attr("reset_index")(py::arg("drop") = true);
        proxy_target = proxy_target[present];
    }
    // A proxy tree's segments as masks over every row.
    auto over_every_row = [&](py::object segments) -> py::object {
        if (every_row_present) return segments;
        py::dict out;
        for (auto [rule, mask] : py::dict(segments)) {
            py::object full = np.attr("zeros")(py::len(present), "bool");
            full.attr("__setitem__")(present, np.attr("asarray")(mask, "bool"));
            out[rule] = full;
        }
        return out;
    };
    py::object group_threshold = self.attr("group_threshold");
    // One tree's arguments: the inputs, then a copy of the configuration.
    auto tree_arguments = [&](py::handle x, py::handle y, const py::dict& config, bool depth) {
        py::dict args;
        args["x"] = x;
        args["y"] = y;
        if (depth) args["max_depth"] = self.attr("max_tree_depth");
        args["min_samples"] = group_threshold;
        for (auto [key, value] : config) args[key] = value;
        return args;
    };
    // The trees of the search code each split column of their table once.
    orva::decisiontree::SharedSplitCoding shared_coding;
    // The trees are read only for their segments (and score measures).
    orva::decisiontree::SegmentsOnlyTrees segments_only({data, proxy_data});
    for (py::handle afeature : data.attr("columns")) {
        if (py::reinterpret_borrow<py::object>(afeature).equal(protected_)) continue;
        proxy_config["score_feature"] = afeature;
        corr_config["score_feature"] = afeature;
        log.attr("info")("Checking proxy for feature " + text(afeature));
        py::object proxy_tree = call_with(trees.attr("ProxyIssueDecisionTree"), tree_arguments(proxy_data, proxy_target, proxy_config, true));
        py::object proxy_measure = proxy_tree.attr("score_measure");
        log.attr("info")("Calculated proxy using " + text(proxy_measure.attr("__name__")));
        proxy_measures[afeature] = proxy_measure;
        // The proxy tree's segments are taken before the correlation tree grows: one tree's nodes
        // (a mask over every row each) are held at a time.
        py::object proxy_segments = over_every_row(proxy_tree.attr("get_segments")());
        proxy_tree = py::object();
        log.attr("info")("Checking correlation for feature " + text(afeature));
        py::object corr_tree = call_with(trees.attr("CorrelationIssueDecisionTree"), tree_arguments(data, target_train, corr_config, true));
        py::object corr_measure = corr_tree.attr("score_measure");
        log.attr("info")("Calculated correlation using " + text(corr_measure.attr("__name__")));
        correlation_measures[afeature] = corr_measure;
        merge_into(segment_labels, proxy_segments);
        merge_into(segment_labels, corr_tree.attr("get_segments")());
    }

    py::dict skew_config = base_config("skew_threshold");
    skew_config["encoders"] = store.attr("encoder");
    add_groups(skew_config);
    log.attr("info")("Checking Skew");
    py::object skew_tree = call_with(trees.attr("SkewIssueDecisionTree"), tree_arguments(data, target_train, skew_config, false));
    merge_into(segment_labels, skew_tree.attr("get_segments")());
    skew_tree = py::object();
    release_free_heap();

    store.attr("segmentation_function") = "tree_segmentation";
    store.attr("measure_dict") = measure_dict;
    if (py::len(segment_labels) == 0) {
        py::list all;
        for (size_t i = 0; i < py::len(target_train); ++i) all.append(true);
        segment_labels["All"] = all;
    }
    NewSegments added;
    long index = 0;
    for (auto [rule, mask] : segment_labels)
        added.add(py::int_(index++), py::reinterpret_borrow<py::object>(mask), text(rule));
    record_segments(store, added);
}
// The body of a step's `execute`: `run` on the step, the log and the pipeline.
pykit::Body execute_with(void (*run)(py::object, py::object, py::object)) {
    return [run](const pykit::Args& a) -> py::object {
        run(a["self"], a["log"], a["pipeline"]);
        return py::none();
    };
}
}  // namespace

ORVA_MODULE_PART("orva.pipelines.steps", "segmentation", m) {
    module_globals.bind(m);
    pykit::import_names(m, "orva.metrics", {"accuracy"});
    pykit::import_names(m, "orva.utils", {"split_dataset", "flag_biased_groups"});
    pykit::import_names(m, "orva.measures", {"pearsons", "cramersv", "pointbiserial", "rankbiserial"});

    pykit::with_doc(pykit::define(m, "generate_cluster_labels", pykit::as_written("(data, seed=2, **kwargs)"),
                                  &generate_cluster_labels),
                    "The k-means cluster label (0 to the number of clusters - 1) of every row of `data`; "
                    "`nr_groups` clusters (10 when not given), seeded with `seed`.");
    g_generate_cluster_labels = py::object(m.attr("generate_cluster_labels")).release();
    // The defaults of the steps' parameters name the module's measures and metrics.
    py::dict names = m.attr("__dict__");

    step_class(m, "GetGroupLabelStep")
        .storing_init(pykit::as_written("(self, nr_groups=None, cluster_labels=None, group_def=None)"))
        .define("execute", pykit::as_written("(self, log, pipeline)"), execute_with(&get_group_label_execute))
        .build();

    step_class(m, "FitSegmentStep", "Fit a model to every segment in the training dataset")
        .define("__init__",
                pykit::as_written(
                    "(self, model, fit_metrics=None, bias_metric=true_pos_rate, train_model_segment=False)", names),
                [](const pykit::Args& a) {
                    py::object self = a["self"], fit_metrics = a["fit_metrics"];
                    if (!truthy(fit_metrics)) {
                        py::list defaults;
                        defaults.append(module_globals.get("accuracy"));
                        fit_metrics = defaults;
                    }
                    self.attr("model") = a["model"];
                    self.attr("fit_metrics") = fit_metrics;
                    self.attr("bias_metric") = a["bias_metric"];
                    self.attr("train_model_segment") = a["train_model_segment"];
                })
        .define("execute", pykit::as_written("(self, log, pipeline)"), execute_with(&fit_segment_execute))
        .build();

    step_class(m, "RankBiasedSegmentsStep")
        .storing_init(pykit::as_written("(self, cutoff=0.4)"))
        .define("execute", pykit::as_written("(self, log, pipeline, **kwargs)"), execute_with(&rank_biased_execute))
        .build();

    step_class(m, "GetTreeSegmentLabelStep")
        .storing_init(pykit::as_written(
            "(self, proxy_threshold=0.5, skew_threshold=0.2, correlation_threshold=0.2, group_threshold=1000, "
            "max_tree_depth=5, continuous_continuous_measure=pearsons, categorical_categorical_measure=cramersv, "
            "binary_continuous_measure=pointbiserial, categorical_continuous_measure=rankbiserial)",
            names))
        .define("execute", pykit::as_written("(self, log, pipeline)"), execute_with(&get_tree_segment_label_execute))
        .build();
    orva::segment_steps::g_tree_label_step = py::object(m.attr("GetTreeSegmentLabelStep")).release();
    orva::segment_steps::g_fit_segment_step = py::object(m.attr("FitSegmentStep")).release();
}
