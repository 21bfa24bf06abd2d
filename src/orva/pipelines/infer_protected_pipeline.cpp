// orva.pipelines.infer_protected_pipeline: inference of a binary protected attribute that the data
// does not record, from one linked feature whose values are more or less likely under each class.
// Per entity (rows sharing a key value, or each row alone) the classes are scored by naive Bayes in
// log space; the winning class is written into the dataset's protected values and the store's bias
// parameters are replaced. The pipeline runs this inference in front of the data pipeline's steps.
#include "orva/pipelines/bias_pipelines.hpp"
#include "orva/encoded_labels.hpp"

#include <cstddef>
#include <optional>
#include <vector>

namespace py = pybind11;
using namespace orva::bias_pipelines;

namespace {

// The order is fixed: the index into this array is the part number used by `Assignments`, 0 for
// training, 1 for validation and 2 for testing.
constexpr const char* kParts[] = {"_protected_train", "_protected_valid", "_protected_test"};

// numpy refuses an assignment into an array whose writeable flag is off, so `infer` turns the flag
// on before `Assignments::write` runs and off again once the values are in.
void set_writeable(py::handle dataset, bool writeable) {
    for (const char* part : kParts) dataset.attr(part).attr("flags").attr("writeable") = writeable;
}

// Rows of the three parts, by class, waiting to be written.
struct Assignments {
    // The sizes of the first two parts are enough to place a position; whatever lies beyond them
    // belongs to the test part.
    std::size_t n_train, n_valid;
    std::vector<std::size_t> rows[3][2];  // part, class

    // Turns a position counted over training, validation and test rows in a row into a row of its
    // own part. With 100 training and 20 validation rows, position 110 is validation row 10 and
    // position 125 is test row 5. `cls` indexes an array of two, so it must be 0 or 1.
    void add(std::size_t position, int cls) {
        if (position < n_train)
            rows[0][cls].push_back(position);
        else if (position < n_train + n_valid)
            rows[1][cls].push_back(position - n_train);
        else
            rows[2][cls].push_back(position - n_train - n_valid);
    }

    // Writes each class into its rows through a boolean mask over the part.
    void write(py::handle dataset) {
        py::module_ np = py::module_::import("numpy");
        for (int part = 0; part < 3; ++part) {
            py::object values = dataset.attr(kParts[part]);
            for (int cls = 0; cls < 2; ++cls) {
                // A class without rows in this part needs no mask and leaves the part as it is.
                if (rows[part][cls].empty()) continue;
                py::object mask = np.attr("zeros")(py::len(values), py::arg("dtype") = "bool");
                py::list positions;
                for (std::size_t p : rows[part][cls]) positions.append(p);
                mask[positions] = true;
                // The assignment changes the array in place, and only under the mask. Rows that
                // were never added, such as those with a not-a-number key, keep the protected
                // value they had.
                values[mask] = cls;
            }
        }
    }
};

// Natural logarithms of the two likelihoods of each linked value, computed when a value is first met.
class LogLikelihoods {
public:
    explicit LogLikelihoods(py::object lookup) : lookup_(std::move(lookup)) {}
    // The lookup is indexed by the value and then by the integers 0 and 1, one likelihood per
    // class. numpy's log turns a likelihood of zero into minus infinity with a warning instead of
    // raising, so one such value rules its class out. A failed lookup raises and ends the scoring
    // in `infer`.
    std::pair<double, double> of(py::handle value) {
        if (cache_.contains(value)) {
            py::tuple pair = cache_[value];
            return {pair[0].cast<double>(), pair[1].cast<double>()};
        }
        py::object log = py::module_::import("numpy").attr("log");
        py::object entry = lookup_[value];
        double first = py::float_(log(entry[py::int_(0)]));
        double second = py::float_(log(entry[py::int_(1)]));
        cache_[value] = py::make_tuple(first, second);
        return {first, second};
    }

private:
    py::object lookup_;
    py::dict cache_;
};

// Works in four stages: number the rows across the parts, group them by key, score each group
// while collecting its rows in `Assignments`, then write the classes and replace the bias
// parameters. The store must already hold bias parameters, because their outcome labels are
// carried over.
void infer(py::object self, py::object log, py::object pipeline) {
    py::module_ np = py::module_::import("numpy");
    py::object store = pipeline.attr("store");
    py::object dataset = store.attr("dataset");
    LogLikelihoods likelihoods(self.attr("feature_prob_lookup"));
    py::object linked_feature = self.attr("linked_feature");
    log.attr("info")(py::str("Infering protected feature \"{}\" using feature \"{}\"")
                         .format(self.attr("inferred_feature"), linked_feature));

    py::object key_feature = self.attr("key_feature");
    py::object train_key, valid_key, test_key;
    std::size_t n_train = py::int_(dataset.attr("number_of_training_samples"));
    std::size_t n_valid = py::int_(dataset.attr("number_of_validation_samples"));
    std::size_t n_test = py::int_(dataset.attr("number_of_testing_samples"));
    // With a key feature, rows sharing a key are scored together, even when they lie in different
    // parts. Without one, each row's own position serves as its key: 3 training and 2 validation
    // rows get the keys 0 to 2 and 3 to 4, so no two rows share a group.
    if (truthy(key_feature)) {
        train_key = dataset.attr("feature_training")(key_feature);
        valid_key = dataset.attr("feature_validation")(key_feature);
        test_key = dataset.attr("feature_testing")(key_feature);
    } else {
        auto positions = [](std::size_t from, std::size_t to) {
            py::list list;
            for (std::size_t i = from; i < to; ++i) list.append(i);
            return list;
        };
        train_key = positions(0, n_train);
        valid_key = positions(n_train, n_train + n_valid);
        test_key = positions(n_train + n_valid, n_train + n_valid + n_test);
    }
    log.attr("info")(test_key);
    // The order training, validation, test must stay as it is: an index into this array is the
    // position that `Assignments::add` splits back into part and row, and the one that indexes
    // `linked`.
    py::object key_records = np.attr("concatenate")(py::make_tuple(train_key, valid_key, test_key));
    // The inverse gives for each position the index of its key among the sorted distinct keys.
    // Keys b, a, b give the distinct keys a, b and the inverse 1, 0, 1, hence the rows {1} for a
    // and {0, 2} for b.
    py::tuple unique = np.attr("unique")(key_records, py::arg("return_inverse") = true);
    py::object unique_keys = unique[0];
    // Flattened first, so that the cast to a flat vector holds whatever shape numpy gives the
    // inverse.
    std::vector<long long> group_of = unique[1].attr("ravel")().attr("tolist")().cast<std::vector<long long>>();
    py::list linked = py::list(dataset.attr("feature")(linked_feature).attr("tolist")());
    // Only the ratio of the priors affects the outcome; equal priors add the same amount to both
    // scores and cancel out.
    double log_prior0 = py::float_(np.attr("log")(self.attr("class0_prior")));
    double log_prior1 = py::float_(np.attr("log")(self.attr("class1_prior")));

    // The rows of each key, in position order; a key that equals no key (not-a-number) has none.
    std::size_t groups = py::len(unique_keys);
    std::vector<std::vector<std::size_t>> rows(groups);
    for (std::size_t position = 0; position < group_of.size(); ++position)
        rows[static_cast<std::size_t>(group_of[position])].push_back(position);
    py::list keys = unique_keys.attr("tolist")();
    for (std::size_t g = 0; g < groups; ++g) {
        py::object key = keys[g];
        // Not-a-number is the value that differs from itself. Its group stays in the list with no
        // rows, so the scoring loop passes over it without assigning anything.
        PyObject* differs = PyObject_RichCompare(key.ptr(), key.ptr(), Py_NE);
        if (!differs) throw py::error_already_set();
        if (truthy(py::reinterpret_steal<py::object>(differs))) rows[g].clear();
    }

    // A linked value's encoder label is looked up once, at its first use: the encoder is asked
    // for every distinct code, not for every group that holds it.
    py::object encoder;
    std::optional<bool> decode;  // read from the store when the first group is counted
    py::dict decoded;
    // Returns the value under which the likelihoods are looked up: the encoder's label when the
    // store's encoder covers the linked feature, else the value itself.
    auto label_of = [&](py::handle value) -> py::object {
        if (!decode) {
            encoder = store.attr("encoder");
            decode = truthy(encoder) && encoder.contains(linked_feature);
        }
        py::object key = py::reinterpret_borrow<py::object>(value);
        if (!*decode) return key;
        // This call returns a borrowed reference, and null both for a missing key and for a
        // failure such as an unhashable value; the error check below tells the two apart.
        PyObject* known = PyDict_GetItemWithError(decoded.ptr(), value.ptr());
        if (known) return py::reinterpret_borrow<py::object>(known);
        if (PyErr_Occurred()) throw py::error_already_set();
        py::object label = orva::encoded_labels::decoded(encoder[linked_feature], py::int_(key));
        decoded[value] = label;
        return label;
    };

    set_writeable(dataset, true);
    // Rows are only collected during the scoring and written afterwards, one masked assignment for
    // each part and class.
    Assignments assignments{n_train, n_valid, {}};
    try {
        for (std::size_t g = 0; g < groups; ++g) {
            // Distinct linked values with their counts, in the order of their first occurrence.
            py::dict counts;
            // Floating-point sums depend on the order of their terms, so the values are added in a
            // fixed order, that of first occurrence.
            py::list order;
            for (std::size_t position : rows[g]) {
                py::object value = linked[position];
                if (counts.contains(value)) {
                    counts[value] = py::int_(counts[value]) + py::int_(1);
                } else {
                    counts[value] = py::int_(1);
                    order.append(value);
                }
            }
            // Volatile makes each product and each sum a separately rounded double. Without it a
            // fused multiply-add or wider registers could change the last bits and flip a near
            // tie.
            volatile double post0 = log_prior0, post1 = log_prior1;
            for (py::handle value : order) {
                double count = py::int_(counts[value]).cast<double>();
                auto [log0, log1] = likelihoods.of(label_of(value));
                // A value seen `count` times contributes its log likelihood that many times. With
                // priors of 0.5 and a value seen twice with likelihoods 0.8 and 0.3, the scores
                // are -0.693 - 2 * 0.223 = -1.139 and -0.693 - 2 * 1.204 = -3.101, so class 0
                // wins.
                volatile double term0 = log0 * count;
                post0 = post0 + term0;
                volatile double term1 = log1 * count;
                post1 = post1 + term1;
            }
            // A tie goes to class 0, also when both scores are minus infinity.
            int cls = post0 >= post1 ? 0 : 1;
            for (std::size_t position : rows[g]) assignments.add(position, cls);
        }
    } catch (...) {
        // The groups scored before the error still get their classes; the error then goes on to
        // the caller and the bias parameters are not replaced.
        assignments.write(dataset);
        throw;
    }
    assignments.write(dataset);
    set_writeable(dataset, false);

    // Only the protected attribute and its two classes change; the outcome labels come from the
    // old parameters.
    py::object old = store.attr("bias_params");
    store.attr("bias_params") = py::module_::import("orva.biasparams").attr("BiasParams")(
        py::arg("protected") = self.attr("inferred_feature"), py::arg("privileged") = self.attr("privileged_class"),
        py::arg("unprivileged") = self.attr("unprivileged_class"),
        py::arg("positive_outcome_label") = old.attr("positive_outcome_label"),
        py::arg("negative_outcome_label") = old.attr("negative_outcome_label"));
}

void build_step(py::module_& m) {
    pykit::ClassBuilder b(m, "ProtectedInferenceStep");
    b.base(m.attr("Step"));
    b.define("__init__",
             "(self, inferred_feature: str = None, linked_feature: str = None, "
             "feature_prob_lookup: Dict = None, feature_key: str = None, class0_prior: float = 0.5, "
             "class1_prior: float = 0.5, privileged_class: int = 0)",
             [](const pykit::Args& a) {
                 py::object self = a["self"], privileged_class = a["privileged_class"];
                 self.attr("inferred_feature") = a["inferred_feature"];
                 self.attr("linked_feature") = a["linked_feature"];
                 self.attr("feature_prob_lookup") = a["feature_prob_lookup"];
                 // The argument `feature_key` is stored as `key_feature`, the name `infer` reads.
                 self.attr("key_feature") = a["feature_key"];
                 self.attr("class0_prior") = a["class0_prior"];
                 self.attr("class1_prior") = a["class1_prior"];
                 self.attr("privileged_class") = privileged_class;
                 // The other of the two classes: 0 gives 1, and any other value gives 0.
                 self.attr("unprivileged_class") = privileged_class.equal(py::int_(0)) ? 1 : 0;
             });
    b.define("execute", "(self, log: logging.Logger, pipeline: Pipeline, **kwargs)",
             [](const pykit::Args& a) { infer(a["self"], a["log"], a["pipeline"]); });
    b.build();
}

void build_pipeline(py::module_& m) {
    pykit::ClassBuilder b(m, "InferProtectedDataPipeline");
    b.base(m.attr("DataPipeline")).doc("The Data Pipeline").attr("TYPE", py::str("infer-protected"));
    b.define(
        "__init__",
        "(self, dataset: BiasDataset = None, encoder=None, bias_params: BiasParams = None, model: Model = None, "
        "metrics: List[Callable] = None, store: Store = None, steps: List[Union[Pipeline, Step]] = None, "
        "infer_feature=None, linked_feature: str = None, data_key_column=None, feature_prob_lookup: Dict = {}, "
        "privileged_class: int = 0, **kwargs)",
        [m](const pykit::Args& a) {
            py::object self = a["self"], infer_feature = a["infer_feature"], linked_feature = a["linked_feature"];
            py::object lookup = a["feature_prob_lookup"];
            // The checks come before the base constructor, so a bad call fails before anything is
            // set up. The default empty lookup is refused too, which makes all three arguments
            // required in spite of their defaults.
            if (!truthy(infer_feature)) pykit::raise(PyExc_ValueError, "infer_feature must be specified.");
            if (!truthy(linked_feature)) pykit::raise(PyExc_ValueError, "linked_feature must be specified.");
            if (!truthy(lookup))
                pykit::raise(PyExc_ValueError, "feature_prob_lookup (linked likelihoods) must be specified.");
            m.attr("DataPipeline").attr("__init__")(
                self, py::arg("dataset") = a["dataset"], py::arg("encoder") = a["encoder"],
                py::arg("bias_params") = a["bias_params"], py::arg("model") = a["model"],
                py::arg("metrics") = a["metrics"], py::arg("store") = a["store"], py::arg("steps") = a["steps"],
                **a.varkw());
            // The store is available only after the base constructor has run. The settings are
            // kept on it, with the lookup under the name `feature_lookup_probs`, until
            // `init_steps` reads them back; `privileged_class` stays on the pipeline itself.
            py::object chosen = self.attr("store");
            chosen.attr("infer_feature") = infer_feature;
            chosen.attr("linked_feature") = linked_feature;
            chosen.attr("feature_lookup_probs") = lookup;
            chosen.attr("data_key_column") = a["data_key_column"];
            self.attr("privileged_class") = a["privileged_class"];
        });
    b.define("init_steps", pykit::as_written("(self)"), [m](const pykit::Args& a) {
        py::object self = a["self"];
        // Steps that are already there are left alone, so given steps run without an added
        // inference, and a second call does not insert it twice.
        if (truthy(self.attr("steps"))) return;
        m.attr("DataPipeline").attr("init_steps")(self);
        py::object store = self.attr("store");
        // The priors are not passed on, so both keep the step's default of 0.5 and the likelihoods
        // alone decide.
        py::object step = m.attr("ProtectedInferenceStep")(store.attr("infer_feature"), store.attr("linked_feature"),
                                                           store.attr("feature_lookup_probs"),
                                                           store.attr("data_key_column"),
                                                           py::arg("privileged_class") = self.attr("privileged_class"));
        // Placed first, so the data pipeline's own steps run on the inferred protected values and
        // the new bias parameters.
        self.attr("steps").attr("insert")(0, step);
    });
    b.build();
}

}  // namespace

ORVA_MODULE("orva.pipelines.infer_protected_pipeline", m) {
    m.attr("logging") = py::module_::import("logging");
    pykit::import_names(m, "typing", {"Callable", "Dict", "List", "Union"});
    pykit::import_names(m, "orva.biasparams", {"BiasParams"});
    pykit::import_names(m, "orva.datasets", {"BiasDataset"});
    pykit::import_names(m, "orva.model", {"Model"});
    pykit::import_names(m, "orva.pipeline", {"Pipeline", "Step"});
    pykit::import_names(m, "orva.store", {"Store"});
    pykit::import_names(m, "orva.pipelines.data_pipeline", {"DataPipeline"});
    // The base classes are read from the module while the classes are built, so `Step` and
    // `DataPipeline` must be imported above.
    build_step(m);
    build_pipeline(m);
}
