// orva.pipelines.steps, repair and derivation: the steps that derive new data from the bias dataset
// in a pipeline's store. Resampling steps even out, segment by segment, the privileged and the
// unprivileged rows of each outcome and store the repaired dataset; the binning step replaces every
// continuous feature by its quantile bin number; the nearest neighbours step stores each training
// row's nearest training rows. Also the functions that resample one group of rows and wrap derived
// parts into a new bias dataset.
#include "orva/pipelines/coded_view.hpp"
#include "pykit/idioms.hpp"

#include <exception>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// Calls made through `globals` look their target up by name at call time: the steps reach
// `resample_group`, `make_repaired_dataset` and `make_binned_dataset` this way, and
// `derived_dataset` reaches `BiasPandasDataset`. It has to be bound to the module before any of
// them runs, which the module part at the end does first.
pykit::ModuleGlobals globals("orva.pipelines.steps");

py::module_ numpy() { return py::module_::import("numpy"); }

using pykit::contains;
using pykit::truthy;

// Runs `body`; an attribute error escaping it is logged at error level as `message`, with the error
// attached, and the result is false. Other errors propagate.
template <typename F>
bool unless_missing(py::handle log, const char* message, F&& body) {
    // Whatever `body` assigned before the error stays assigned, so callers do their reads first
    // and their one assignment last, or give up the variable when the result is false.
    try {
        body();
        return true;
    } catch (py::error_already_set& e) {
        // Only AttributeError and its subclasses count as missing. A KeyError, for instance from a
        // dictionary without the wanted label, goes on to the caller.
        if (!e.matches(PyExc_AttributeError)) throw;
        // The error was caught in C++, so Python has no exception in handling that the logger
        // could pick up by itself; it is handed over explicitly to get its traceback into the log.
        log.attr("exception")(message, py::arg("exc_info") = e.value());
        return false;
    }
}

using pykit::equals;

// The name comes from the object's actual type, so an instance of a Python subclass is recorded
// under the subclass's name.
py::str class_name(py::handle self) { return py::type::of(self).attr("__name__"); }

// ---------------------------------------------------------------------------------------------
// Group resampling and derived datasets

// `int(smaller * (1 - ratio) + larger * ratio)`: integer arithmetic for an integer ratio, floating
// point otherwise, truncated toward zero.
py::object target_size(py::object a, py::object b, py::object ratio) {
    // The ratio moves the target from the smaller count to the larger. For counts 20 and 80, ratio
    // 0 gives 20, ratio 0.5 gives 50 and ratio 1 gives 80. For 3 and 10 with ratio 0.25 the sum is
    // 2.25 + 2.5 = 4.75, cut to 4. The order of `a` and `b` does not matter.
    py::object smaller = a < b ? a : b;
    py::object larger = a < b ? b : a;
    py::object one(py::int_(1));
    return py::int_(smaller * (one - ratio) + larger * ratio);
}

// Resamples one segment's rows. The result is (data, labels, protected values, positions), with
// labels before protected values although the same order is easily mixed up with that of the
// masks; the positions are four arrays of row numbers counted within the rows passed in, not
// within the whole dataset. Rows whose label is neither outcome, or whose protected value is in
// neither group, are in no mask and drop out of the result.
py::tuple resample_group(const pykit::Args& a) {
    py::object data = a["data"], label = a["label"], protected_ = a["protected"];
    py::object positive_outcome = a["positive_outcome"], negative_outcome = a["negative_outcome"];
    py::object privileged = a["privileged"], unprivileged = a["unprivileged"], ratio = a["ratio"];
    py::object random_seed = a["random_seed"];
    py::module_ np = numpy();
    py::object in_unprivileged = np.attr("isin")(protected_, unprivileged);
    py::object in_privileged = np.attr("isin")(protected_, privileged);
    py::object positive = equals(label, positive_outcome);
    py::object negative = equals(label, negative_outcome);
    // The groups in their fixed order: unprivileged and privileged positives, then negatives.
    py::object masks[4] = {in_unprivileged & positive, in_privileged & positive, in_unprivileged & negative,
                           in_privileged & negative};
    // The counts become Python integers, so that `target_size` works with Python's arithmetic and
    // not with NumPy's fixed-width integers.
    auto count = [&](const py::object& mask) { return py::int_(np.attr("count_nonzero")(mask)); };
    // Each outcome gets its own target, shared by its two groups. With 20 unprivileged and 80
    // privileged positives and ratio 1, both are drawn to 80 rows; the negatives are sized from
    // their own counts, so the outcomes need not end up equally large.
    py::object pos_label = target_size(count(masks[0]), count(masks[1]), ratio);
    py::object neg_label = target_size(count(masks[2]), count(masks[3]), ratio);

    // One generator serves the draws of the whole call, so a fixed seed repeats the result only
    // while the groups are drawn in the same order. With None as seed, NumPy seeds from the system
    // and the rows differ from call to call.
    py::object rng = np.attr("random").attr("default_rng")(py::arg("seed") = random_seed);
    py::object positions[4];
    // `nonzero` returns one array per dimension; for a one-dimensional mask the first holds the
    // row numbers.
    for (int g = 0; g < 4; ++g) positions[g] = np.attr("nonzero")(masks[g])[py::int_(0)];
    py::object samples[4];
    for (int outcome = 0; outcome < 2; ++outcome) {
        const py::object& size = outcome == 0 ? pos_label : neg_label;
        // The masks are paired by outcome: 0 and 1 are the positive groups, 2 and 3 the negative
        // ones.
        int first = 2 * outcome;
        // Only an outcome whose two groups both have rows is drawn, so no draw is from an empty group.
        bool drawn = size > py::int_(0) && py::len(positions[first]) > 0 && py::len(positions[first + 1]) > 0;
        // Drawing is with replacement even for a group that already has the target size, so some
        // of its rows may repeat and others be left out. An outcome that is not drawn keeps its
        // rows as they are, each once; this also covers a target of zero or less.
        for (int g = first; g < first + 2; ++g)
            samples[g] = drawn ? rng.attr("choice")(positions[g], py::arg("size") = size, py::arg("replace") = true)
                               : positions[g];
    }
    // The same four samples index the data, the protected values and the labels, which keeps the
    // three arrays aligned row by row. The rows come out group after group, not in their original
    // order.
    auto rows = [&](const py::object& values) {
        py::list blocks;
        for (const py::object& sample : samples) blocks.append(values[sample]);
        return np.attr("concatenate")(blocks, py::arg("axis") = 0);
    };
    py::object data_r = rows(data);
    py::object protected_r = rows(protected_);
    py::object label_r = rows(label);
    return py::make_tuple(data_r, label_r, protected_r,
                          py::make_tuple(samples[0], samples[1], samples[2], samples[3]));
}

// A bias dataset of the derived parts in the arguments `a`, each parameter named for its part with
// the suffix `suffix` ("_r" for repaired, "_b" for binned), with the parent's history; a repaired
// dataset keeps the parent's protected attribute name.
py::object derived_dataset(const pykit::Args& a, const std::string& suffix, bool repaired) {
    // The suffix leads from a part to its argument: "x_train" with "_r" reads `x_train_r`. The
    // dictionary is keyed by the bare part names because it becomes the keyword arguments of the
    // dataset's constructor, so those keys have to match its parameters.
    py::object parent = a["parent_dataset"];
    py::dict parts;
    for (const char* part : {"x_train", "y_train", "protected_train", "x_valid", "y_valid", "protected_valid", "x_test",
                             "y_test", "protected_test"})
        parts[part] = a[part + suffix];
    parts["col"] = a["col"];
    parts["history"] = parent.attr("history");
    // Added only for a repaired dataset; for a binned one the keyword is left out altogether and
    // the constructor's own default applies.
    if (repaired) parts["protected_name"] = parent.attr("protected_name");
    parts["name"] = a["name"];
    return globals.get("BiasPandasDataset")(**parts);
}

// ---------------------------------------------------------------------------------------------
// Resampling steps

enum class Segments { Biased, Unbiased, Custom };

// What sets the three resampling steps apart; the rest they share in `resample_execute`. The
// instances have to live as long as the step classes, since each class's `execute` keeps a
// reference to its own.
struct ResampleKind {
    const char* name;
    // Put on the pipeline when the step runs, before the segments are looked up.
    const char* tag;
    Segments segments;
    const char* no_labels;  // logged when the label lists cannot be read
    const char* no_masks;   // logged when the store has no segment masks
};

const ResampleKind kBiased{
    "ResampleBiasedSegmentsStep", "Repair - Resample biased groups", Segments::Biased,
    "failed to retrieve a list of biased segments from pipeline.store.biased_segment_labels during step "
    "ResampleBiasedSegmentsStep",
    "Failed to resample segment during                    ResampleBiasedSegmentsStep because there is no mask  "
    "                  to define it in pipeline.store.segment_masks[seg]"};
const ResampleKind kUnbiased{
    "ResampleUnbiasedSegmentsStep", "Repair - Resample unbiased groups", Segments::Unbiased,
    "failed to retrieve a list of all segment labels from pipeline.store.all_segment_labels and a list of biased "
    "segments from pipeline.store.biased_segment_labels during step ResampleUnbiasedSegmentsStep",
    "Failed to resample segment during ResampleUnbiasedSegmentsStep because there is no mask to define it in "
    "pipeline.store.segment_masks[seg]"};
// No messages are needed: the custom step takes its masks from itself and passes neither of the
// two lookups that log them.
const ResampleKind kCustom{"ResampleCustomSegmentsStep", "Repair - Resample user-defined groups", Segments::Custom,
                           nullptr, nullptr};

// The distinct labels of `all` that are not in `biased`, in the order of `all`.
py::list unbiased_labels(py::handle all, py::handle biased) {
    // Labels are compared through sets, so they have to be hashable. With `all` = a, b, a, c and
    // `biased` = b, the result is a, c: b is excluded and the second a has been seen.
    py::set excluded(py::reinterpret_borrow<py::object>(biased));
    py::list labels;
    py::set seen;
    for (py::handle label : all) {
        if (excluded.contains(label) || seen.contains(label)) continue;
        seen.add(label);
        labels.append(label);
    }
    return labels;
}

// The joined column `values` as a Series named `name`, rows numbered from 0. Squeezed over the
// columns only: a repaired part of one row stays a Series.
py::object as_series(py::handle values, py::handle name) {
    // pandas expects a list of column names, so the single name is wrapped in one.
    py::list columns;
    columns.append(name);
    return py::module_::import("pandas").attr("DataFrame")(values, py::arg("columns") = columns)
        .attr("squeeze")(py::arg("axis") = 1);
}

// Chooses the segments, resamples each on its own, joins the results into the training part of a
// new dataset and appends that to the store. The ratio and the tag are recorded first, so they
// remain even when the step ends early for want of labels.
void resample_execute(const ResampleKind& kind, py::object self, py::object log, py::object pipeline) {
    py::object store = pipeline.attr("store");
    // The list has to exist before it is extended below; steps that ran earlier may already have
    // put their settings in it.
    store.attr("set_default")("thresholds", py::list());
    py::list setting;
    // The triple sits in a list of its own because `extend` adds the items of what it is given:
    // the bare tuple would go in as three separate entries.
    setting.append(py::make_tuple(class_name(self), "ratio_resample", self.attr("ratio_resample")));
    store.attr("thresholds").attr("extend")(setting);
    pipeline.attr("add_tag")(kind.tag);

    py::object positive = store.attr("bias_params").attr("positive_outcome_label");
    py::object negative = store.attr("bias_params").attr("negative_outcome_label");
    py::object privileged = store.attr("bias_params").attr("privileged");
    py::object unprivileged = store.attr("bias_params").attr("unprivileged");

    // A feature list given by the user is used as it stands. Otherwise the labels come from the
    // store and are kept on the step, so a later run of the same step object finds them set and
    // does not read the store again.
    if (kind.segments != Segments::Custom && self.attr("feature_list").is_none()) {
        bool read = unless_missing(log, kind.no_labels, [&] {
            if (kind.segments == Segments::Biased) {
                self.attr("feature_list") = store.attr("biased_segment_labels");
            } else {
                // Both lists are read before anything is assigned: if either is missing,
                // `feature_list` stays None and the step ends without a repaired dataset.
                py::object all = store.attr("all_segment_labels");
                py::object biased = store.attr("biased_segment_labels");
                self.attr("feature_list") = unbiased_labels(all, biased);
            }
        });
        if (!read) return;
    }

    // One entry per resampled segment, in step across the three lists, while the dictionary maps
    // the segment to its sampled positions.
    py::list rep_x, rep_y, rep_protected;
    py::dict rep_indx;
    if (kind.segments == Segments::Biased)
        log.attr("info")(py::str("Biased Segments = ") + py::str(self.attr("feature_list")));

    // Without training rows the validation part is resampled instead, and its result still becomes
    // the training part of the repaired dataset. All three arrays come from the same part, so one
    // mask fits them all.
    py::object dataset = store.attr("dataset");
    bool training = py::object(dataset.attr("number_of_training_samples")) > py::int_(0);
    auto part = [&](const char* training_name, const char* validation_name) {
        return dataset.attr(training ? training_name : validation_name).attr("to_numpy")();
    };
    py::object segment_data = part("features_training", "features_validation");
    py::object segment_target = part("target_training", "target_validation");
    py::object segment_protected = part("protected_training", "protected_validation");

    // Filters the chosen part by the segment's mask and resamples what remains. Segments are
    // handled independently: a row lying in two of them can enter the result through both, and a
    // row in none does not enter it. The positions stored under `key` count within the filtered
    // rows, so turning them into dataset rows needs the mask as well.
    auto resample = [&](py::handle key, py::handle mask) {
        py::tuple result(globals.get("resample_group")(
            segment_data[mask], segment_target[mask], segment_protected[mask], positive, negative, privileged,
            unprivileged, self.attr("ratio_resample"), pipeline.attr("random_seed")));
        // Checked before the lists are touched, so a result of the wrong size leaves them equally
        // long.
        if (py::len(result) != 4)
            pykit::raise(PyExc_ValueError, "expected 4 values to unpack, got " + std::to_string(py::len(result)));
        rep_x.append(result[0]);
        rep_y.append(result[1]);
        rep_protected.append(result[2]);
        rep_indx[key] = result[3];
    };

    if (kind.segments == Segments::Custom) {
        for (py::handle item : self.attr("segment_masks").attr("items")()) {
            py::object name = item[py::int_(0)], mask = item[py::int_(1)];
            // A mask of any other length, longer or shorter, is skipped and the remaining segments
            // go on. The length compared is that of the part in use, which is the validation part
            // when there are no training rows.
            if (py::len(mask) != py::len(segment_data)) {
                log.attr("warning")("Length of mask for segment is shorter than the length of the training dataset");
                continue;
            }
            resample(name, mask);
        }
    } else {
        for (py::handle label : self.attr("feature_list")) {
            py::object mask;
            // A store without `segment_masks` is logged for each label and the label skipped. A
            // lookup that fails with another error, such as a KeyError for an unknown label, ends
            // the step.
            if (!unless_missing(log, kind.no_masks, [&] { mask = store.attr("segment_masks")[label]; })) continue;
            resample(label, mask);
        }
    }

    py::module_ np = numpy();
    // The joined rows get a fresh index from 0; the original row labels are not carried over. If
    // no segment was resampled, the list is empty, NumPy raises a ValueError and the store
    // receives no repaired dataset.
    py::object x_train = py::module_::import("pandas").attr("DataFrame")(
        np.attr("concatenate")(rep_x, py::arg("axis") = 0), py::arg("columns") = dataset.attr("feature_names"));
    py::object y_train = as_series(np.attr("concatenate")(rep_y, py::arg("axis") = 0), dataset.attr("target_name"));
    py::object protected_train =
        as_series(np.attr("concatenate")(rep_protected, py::arg("axis") = 0), dataset.attr("protected_name"));

    // Only the training part is new; the validation and testing parts are handed on from the
    // parent. The arguments go by keyword because the function declares `protected_test_r` ahead
    // of `y_test_r`, unlike the order of the other parts.
    py::object repaired = globals.get("make_repaired_dataset")(
        py::arg("parent_dataset") = dataset, py::arg("x_train_r") = x_train, py::arg("y_train_r") = y_train,
        py::arg("protected_train_r") = protected_train, py::arg("x_valid_r") = dataset.attr("features_validation"),
        py::arg("y_valid_r") = dataset.attr("target_validation"),
        py::arg("protected_valid_r") = dataset.attr("protected_validation"),
        py::arg("x_test_r") = dataset.attr("features_testing"), py::arg("y_test_r") = dataset.attr("target_testing"),
        py::arg("protected_test_r") = dataset.attr("protected_testing"), py::arg("col") = dataset.attr("col"),
        py::arg("name") = class_name(self));

    // The attribute is read only to learn whether it exists. The first resampling step to run
    // creates the list.
    try {
        py::object present = store.attr("repaired_datasets");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        store.attr("repaired_datasets") = py::list();
    }
    // Repaired datasets add up over the steps, whereas `resampling_indx` is replaced and describes
    // the latest step alone.
    store.attr("repaired_datasets").attr("append")(repaired);
    store.attr("resampling_indx") = rep_indx;
}

// The name chosen here becomes the constructor's parameter, as in "(self, ratio_resample=1,
// segment_masks=None)" for the custom step, and `resample_execute` reads the attribute of that
// same name. The two have to change together.
void build_resample_step(py::module_& m, const ResampleKind& kind) {
    const char* segments = kind.segments == Segments::Custom ? "segment_masks" : "feature_list";
    pykit::ClassBuilder(m, kind.name)
        .base(m.attr("Step"))
        .storing_init(pykit::as_written(std::string("(self, ratio_resample=1, ") + segments + "=None)"))
        .define("execute", pykit::as_written("(self, log, pipeline, **kwargs)"),
                [&kind](const pykit::Args& a) { resample_execute(kind, a["self"], a["log"], a["pipeline"]); })
        .build();
}

// ---------------------------------------------------------------------------------------------
// Binning

py::list default_quantiles() {
    // Ten thresholds, from the minimum (quantile 0) to the 0.9 quantile. The maximum needs none,
    // since values above the last threshold form a bin of their own; the bin numbers therefore run
    // from 0 to 10.
    py::list q;
    q.append(py::int_(0));
    for (double p : {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9}) q.append(py::float_(p));
    return q;
}

// Codes the three parts as numbers, finds each continuous feature's thresholds and bin numbers on
// threads, writes the numbers back on the calling thread and stores the new dataset with the
// thresholds. The store is written only at the end, so an error on the way leaves it as it was.
void binning_execute(py::object self, py::object log, py::object pipeline) {
    py::module_ np = numpy();
    py::object store = pipeline.attr("store");
    py::object dataset = store.attr("dataset");
    py::int_ n(py::len(dataset.attr("feature_names")));
    // `np.empty` leaves the values undefined, so where these matrices are used each column must be
    // filled below, with either kept values or bin numbers.
    py::object out[3];
    const char* counts[3] = {"number_of_training_samples", "number_of_validation_samples", "number_of_testing_samples"};
    for (int p = 0; p < 3; ++p)
        out[p] = np.attr("empty")(py::make_tuple(dataset.attr(counts[p]), n), py::arg("dtype") = np.attr("float64"));

    py::object names = dataset.attr("feature_names");
    py::object continuous = dataset.attr("continuous_features");
    py::dict thresholds;
    // None ends the step with nothing stored. An empty list is not None: the step then goes on and
    // stores a dataset of coded columns with no thresholds.
    if (continuous.is_none()) {
        log.attr("info")("Nothing to bin, all columns have categorical data");
        return;
    }
    py::object in[3];
    const char* tables[3] = {"features_training", "features_validation", "features_testing"};
    // The coded view of each part (categories as codes of the whole dataset, continuous features as
    // floats): the thresholds are taken from numbers whatever the columns hold.
    py::object whole = orva::coded::whole_features(dataset);
    for (int p = 0; p < 3; ++p)
        in[p] = orva::coded::features(orva::coded::held_features(dataset, tables[p]), names,
                                      dataset.attr("categorical_features"), whole);
    // The coded parts are finished, so the whole dataset's view is let go before the binning needs
    // memory.
    whole = py::none();
    // The coded parts, made for this step alone, become the binned parts where they have their
    // shape (as they do for a dataset whose sizes are those of its tables): a continuous feature's
    // column is replaced by its bin numbers once its thresholds are taken, the others are kept.
    bool in_place = true;
    for (int p = 0; p < 3; ++p) in_place = in_place && py::object(in[p].attr("shape")).equal(out[p].attr("shape"));
    // Points at one of the two arrays of matrices, so both have to keep their contents until the
    // frames are built.
    py::object* binned_values = in_place ? in : out;
    if (in_place)
        for (auto& part : out) part = py::none();

    // Python's bare colon: paired with a column number it selects that column over all rows.
    py::object all_rows = py::slice(py::none(), py::none(), py::none());
    py::object quantiles = self.attr("binning_quantiles");
    // The continuous features' places; the other columns keep their values.
    std::vector<py::ssize_t> binned_at;
    // Runs parallel to `binned_at` and, later, to `found`: index k means the same feature in all
    // three.
    std::vector<py::object> binned_names;
    py::ssize_t i = 0;
    for (py::handle name : names) {
        const py::ssize_t at = i++;
        if (contains(continuous, name)) {
            binned_at.push_back(at);
            binned_names.push_back(py::reinterpret_borrow<py::object>(name));
        } else if (!in_place) {
            py::tuple column = py::make_tuple(all_rows, py::int_(at));
            for (int p = 0; p < 3; ++p) out[p][column] = in[p][column];
        }
    }
    // Thresholds from the training rows, or from the validation rows when there are none, so that
    // a bin number means the same range of values in every part. Each feature's thresholds and bin
    // numbers depend on its own column alone: the features are binned side by side on threads,
    // NumPy leaving the interpreter free while it partitions and searches.
    const bool training = py::len(in[0]) > 0;
    // One feature's result. It holds Python references, so it may be assigned and cleared only
    // while the interpreter is held.
    struct Binned {
        py::object edges, bins[3];
        // Set when the feature failed; the calling thread throws it again after all threads are
        // done.
        std::exception_ptr error;
    };
    // Sized before the threads start and not resized while they run. Each call writes its own slot
    // only, so the slots need no lock.
    std::vector<Binned> found(binned_at.size());
    // NumPy's floating-point error handling is the calling thread's own: each binning thread takes
    // the caller's.
    py::dict errors = np.attr("geterr")();
    // `geterr` does not include the callback, so it is added under the name `errstate` takes it
    // by; the dictionary then serves as that call's keyword arguments.
    errors["call"] = np.attr("geterrcall")();
    // Reads the coded parts and writes nothing but its slot. The interpreter is taken first and so
    // given back last, after the Python objects declared below it are gone. Errors are kept in the
    // slot because one that escaped could not reach the caller from another thread.
    auto bin_feature = [&](std::size_t k) {
        py::gil_scoped_acquire hold;
        try {
            py::object handling = np.attr("errstate")(**errors);
            handling.attr("__enter__")();
            // Leaves the error handling on each way out, also when the quantiles or bins raise. An
            // error must not escape the destructor: that would end the process.
            struct Leave {
                py::object& handling;
                ~Leave() {
                    try {
                        handling.attr("__exit__")(py::none(), py::none(), py::none());
                    } catch (py::error_already_set&) {  // restoring NumPy's handling does not fail
                    }
                }
            } leave{handling};
            py::tuple column = py::make_tuple(all_rows, py::int_(binned_at[k]));
            py::object source = (training ? in[0] : in[1])[column];
            // The thresholds are computed once and used for all three parts. `np.digitize` demands
            // monotonic edges, so the quantiles have to be given in order.
            found[k].edges = np.attr("quantile")(source, quantiles, py::arg("axis") = 0);
            // With `right` true, bin i holds the values above edge i-1 up to and including edge i.
            // For the training values 1 to 11 the default edges are 1, 2, ..., 10: the value 1
            // gets bin 0, 2 gets 1, 2.5 gets 2 and 11 gets 10. Values of the other parts below the
            // training minimum also fall in bin 0.
            for (int p = 0; p < 3; ++p)
                found[k].bins[p] = np.attr("digitize")(in[p][column], found[k].edges, py::arg("right") = true);
        } catch (...) {
            found[k].error = std::current_exception();
        }
    };
    // Features times the rows the thresholds are taken from, as the size of the job: 20 features
    // over 1000 rows make 20000.
    const std::size_t work = found.size() * static_cast<std::size_t>(py::len(training ? in[0] : in[1]));
    {
        // The calling thread has to let the interpreter go, or the binning threads would wait for
        // it in vain while the caller waits for them. The block ends before the next loop, which
        // works on Python objects and needs it back.
        py::gil_scoped_release free;
        orva::kernels::spread(found.size(), work, bin_feature);
    }
    // Writing starts only when all features are done. In place, the targets are the matrices the
    // threads were reading, and an earlier write would put bin numbers where values were expected.
    for (std::size_t k = 0; k < found.size(); ++k) {
        Binned& b = found[k];
        // Going through the slots in column order makes the leftmost failing feature the one
        // reported, whichever thread failed first.
        if (b.error) std::rethrow_exception(b.error);
        thresholds[binned_names[k]] = b.edges;
        for (int p = 0; p < 3; ++p) {
            // Both matrices are C-ordered floats (made by np.empty), a column per feature.
            auto target = py::reinterpret_borrow<py::array>(binned_values[p]);
            auto numbers = orva::coded::NumberColumn::of(b.bins[p], target.shape(0), binned_at[k]);
            // The direct copy is used when the bin numbers can be read as a plain number column;
            // otherwise NumPy assigns the column and does the conversion.
            if (numbers)
                orva::coded::copy_columns({*numbers}, static_cast<double*>(target.mutable_data()), target.shape(0),
                                          target.shape(1));
            else
                binned_values[p][py::make_tuple(all_rows, py::int_(binned_at[k]))] = b.bins[p];
        }
        // Frees this feature's arrays as soon as they are copied, instead of holding those of all
        // features to the end.
        b = Binned{};
    }

    py::dict col;
    col["features_col"] = dataset.attr("feature_names");
    col["cat_col"] = dataset.attr("categorical_features");
    col["cont_col"] = dataset.attr("continuous_features");
    py::object frame = py::module_::import("pandas").attr("DataFrame");
    py::object binned[3];
    for (int p = 0; p < 3; ++p) {
        // The frame has to be built before the two resets below, because `binned_values` points
        // into `in` or `out`.
        binned[p] = frame(binned_values[p], py::arg("columns") = names);
        in[p] = py::none();
        out[p] = py::none();
    }

    // The arguments are positional and follow the declared order of `make_binned_dataset`:
    // features, target and protected values for each part in turn. The final None is the dataset's
    // name.
    py::object result = globals.get("make_binned_dataset")(
        dataset, binned[0], dataset.attr("target_training"), dataset.attr("protected_training"), binned[1],
        dataset.attr("target_validation"), dataset.attr("protected_validation"), binned[2],
        dataset.attr("target_testing"), dataset.attr("protected_testing"), col, py::none());
    store.attr("binned_dataset") = result;
    store.attr("feature_thresholds") = thresholds;
}

void build_binning_step(py::module_& m) {
    pykit::ClassBuilder(m, "BinningStep")
        .base(m.attr("Step"))
        .doc("Bin the dataset\n:param binning_quantiles: a parameter to specify how to bin the features\n"
             ":type binning_quantiles: float, default set\n:default binning_quantiles: 10")
        .define("__init__", pykit::as_written("(self, binning_quantiles=None)"),
                [](const pykit::Args& a) {
                    // None and an empty list both select the default quantiles.
                    py::object binning_quantiles = a["binning_quantiles"];
                    a["self"].attr("binning_quantiles") =
                        truthy(binning_quantiles) ? binning_quantiles : default_quantiles();
                })
        .define("execute", pykit::as_written("(self, log, pipeline)"),
                [](const pykit::Args& a) { binning_execute(a["self"], a["log"], a["pipeline"]); })
        .build();
}

// ---------------------------------------------------------------------------------------------
// Nearest neighbours

const char* const kNeighborsDoc =
    " Calculate nearest neighbors for the pipeline dataset. The sep writes a\n"
    "    dictionary with indexes to n nearest neighbors and respective distances    to the pipeline store. The "
    "class is a wrapper for sklearn.NearestNeighbors.\n"
    "\n"
    "    Class writes pipeline.store.nearest_neighors object to store.\n"
    "    nearest_neighbors = {'indxs': [indexes], 'distances':[distances]}\n"
    "\n"
    "    :param n_neighbors: the number of nearest neighbors identified.        The default value for the number "
    "of nearest neighbors identified is        10. Please conider this the smallest number of neighbors to analyze "
    "       and when optimizing results, increase the number.\n"
    "    :type n_neighbors: int\n"
    "    :param scale_data: by default, dataset is scaled using        sklearn.StandardScaler\n"
    "    :type scale_data: boolean";

// Finds the neighbours of the training rows among the training rows themselves and stores row
// numbers and distances. The setting is recorded before the dataset is read, so it remains even if
// there is no dataset to work on.
void neighbors_execute(py::object self, py::object log, py::object pipeline) {
    py::object store = pipeline.attr("store");
    py::object thresholds;
    try {
        thresholds = store.attr("thresholds");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        store.attr("thresholds") = py::list();
        // Read back from the store, so that the list extended below is the one the store holds.
        thresholds = store.attr("thresholds");
    }
    py::list setting;
    // The step's name is written out here, so a subclass is recorded under this name too, unlike
    // in the resampling steps.
    setting.append(py::make_tuple("NearestNeighborsStep", "scale_data", self.attr("scale_data")));
    thresholds.attr("extend")(setting);

    py::object data;
    if (!unless_missing(log, "No dataset available at pipeline.store.dataset                for NearestNeighborsStep",
                        [&] { data = store.attr("dataset").attr("features_training").attr("to_numpy")(); }))
        return;
    // Scaling gives each feature mean 0 and unit variance; without it, features with large numbers
    // would dominate the distances. The distances stored are then in scaled units, not in those of
    // the dataset.
    if (truthy(self.attr("scale_data"))) {
        py::object scaler = py::module_::import("sklearn.preprocessing").attr("StandardScaler")();
        scaler.attr("fit")(data);
        data = scaler.attr("transform")(data);
    }
    // scikit-learn raises an error when more neighbours are asked for than there are rows.
    py::object index = py::module_::import("sklearn.neighbors")
                           .attr("NearestNeighbors")(py::arg("n_neighbors") = self.attr("nr_neighbors"),
                                                     py::arg("algorithm") = "ball_tree");
    index.attr("fit")(data);
    // The query rows are the fitted rows, so a row counts among its own neighbours at distance 0:
    // with 10 neighbours, a row without duplicates gets itself and 9 others. The tuple holds the
    // distances first and the row numbers second.
    py::tuple found = index.attr("kneighbors")(data);
    py::dict neighbors;
    neighbors["indxs"] = found[1];
    neighbors["distances"] = found[0];
    store.attr("nearest_neighbors") = neighbors;
}

void build_neighbors_step(py::module_& m) {
    pykit::ClassBuilder(m, "NearestNeighborsStep")
        .base(m.attr("Step"))
        .doc(kNeighborsDoc)
        .define("__init__", pykit::as_written("(self, n_neighbors=10, scale_data=True)"),
                [](const pykit::Args& a) {
                    // The parameter `n_neighbors` is kept as `nr_neighbors`, the name
                    // `neighbors_execute` reads.
                    py::object self = a["self"];
                    self.attr("nr_neighbors") = a["n_neighbors"];
                    self.attr("scale_data") = a["scale_data"];
                })
        .define("execute", pykit::as_written("(self, log, pipeline)"),
                [](const pykit::Args& a) { neighbors_execute(a["self"], a["log"], a["pipeline"]); })
        .build();
}

}  // namespace

ORVA_MODULE_PART("orva.pipelines.steps", "repair", m) {
    // Comes first because the functions defined below find one another and the dataset class
    // through `globals`.
    globals.bind(m);
    // Puts the class among the module's names, where `derived_dataset` looks it up.
    pykit::import_names(m, "orva.datasets.pandas.bias_pandas_dataset", {"BiasPandasDataset"});
    pykit::define(m, "resample_group",
                  pykit::as_written("(data, label, protected, positive_outcome, negative_outcome, privileged, "
                                    "unprivileged, ratio, random_seed)"),
                  &resample_group);
    // The testing parameters run features, protected, target, while the other parts have the
    // target second. A caller passing them by position has to follow this order.
    pykit::define(m, "make_repaired_dataset",
                  pykit::as_written("(parent_dataset, x_train_r, y_train_r, protected_train_r, x_valid_r, y_valid_r, "
                                    "protected_valid_r, x_test_r, protected_test_r, y_test_r, col, name)"),
                  [](const pykit::Args& a) { return derived_dataset(a, "_r", true); });
    pykit::with_doc(pykit::define(m, "make_binned_dataset",
                                  pykit::as_written("(parent_dataset, x_train_b, y_train_b, protected_train_b, "
                                                    "x_valid_b, y_valid_b, protected_valid_b, x_test_b, y_test_b, "
                                                    "protected_test_b, col, name)"),
                                  [](const pykit::Args& a) { return derived_dataset(a, "_b", false); }),
                    " create a binned dataset");
    // The step classes derive from `Step`, which has to be in the module by now: the builders read
    // it from there.
    build_resample_step(m, kBiased);
    build_resample_step(m, kUnbiased);
    build_resample_step(m, kCustom);
    build_binning_step(m);
    build_neighbors_step(m);
}
