// orva.pipelines.data_pipeline: the baseline of every bias analysis. The data pipeline fits the model
// on the training part of a bias dataset, computes the chosen metrics on the validation part (overall,
// per protected group and as group differences), computes the key performance indicators and bins the
// continuous features. Its store holds the dataset, the bias parameters and the encoder for the
// pipelines that are later given it (or its store) as parent.
#include "orva/pipelines/bias_pipelines.hpp"
#include "orva/pipelines/coded_view.hpp"

namespace py = pybind11;
using namespace orva::bias_pipelines;

namespace {

void build_data_pipeline(py::module_& m) {
    pykit::ClassBuilder b(m, "DataPipeline");
    b.base(m.attr("Pipeline")).doc("The Data Pipeline").attr("TYPE", py::str("data"));
    b.define(
        "__init__",
        "(self, dataset: BiasDataset = None, encoder: Any = None, bias_params: BiasParams = None, "
        "model: Optional[BaseModel] = None, metrics: List[Callable] = None, store: Store = None, "
        "steps: List[Union[Pipeline, Step]] = None, refit: bool = False, **kwargs)",
        [m](const pykit::Args& a) {
            py::object self = a["self"], dataset = a["dataset"], encoder = a["encoder"], bias_params = a["bias_params"];
            py::object model = a["model"], metrics = a["metrics"], store = a["store"];
            // Both required arguments are checked before anything is written, so a refused call
            // leaves the instance and a passed-in store unchanged.
            if (!truthy(dataset))
                pykit::raise(PyExc_ValueError, "A DataPipeline object needs a Dataset object to read data from");
            if (!truthy(bias_params))
                pykit::raise(PyExc_ValueError,
                             "A DataPipeline object needs bias parameters passed in the bias_params variable");
            self.attr("model") = model.is_none() ? m.attr("DefaultRandomForestClassifier")() : model;
            // An empty list of metrics is treated like None: both give the single default
            // true_pos_rate.
            if (!truthy(metrics)) metrics = py::list(py::make_tuple(m.attr("true_pos_rate")));
            self.attr("metrics") = metrics;
            // A store passed in by the caller is used directly, so the assignments below write
            // into the caller's object. One that evaluates to false is replaced by a new store.
            py::object chosen = truthy(store) ? store : py::object(m.attr("Store")());
            self.attr("refit") = a["refit"];
            self.attr("encoder") = encoder;
            // These assignments replace whatever a reused store held under the same names.
            // init_steps later reads the dataset and the bias parameters from the store, so they
            // have to be there before it runs.
            chosen.attr("bias_params") = bias_params;
            chosen.attr("encoder") = encoder;
            chosen.attr("dataset") = dataset;
            chosen.attr("model") = model;
            chosen.attr("set_default")("repaired_datasets", py::list());
            default_maps(chosen, {"computed_metrics", "protected_metrics", "diff_metrics", "kpis"});
            // The base constructor is called explicitly with self, as a Python subclass would do.
            // Steps given by the caller go in here, and init_steps then leaves them alone.
            m.attr("Pipeline").attr("__init__")(self, py::arg("steps") = a["steps"], py::arg("store") = chosen,
                                                **a.varkw());
            // The tag and the warnings come after the base constructor, since this constructor
            // does not set up `log` itself.
            self.attr("add_tag")("data pipeline");
            warn_if_fitted(self, self.attr("model"));
            py::object feature_names = dataset.attr("feature_names");
            // This only warns, and construction carries on. With protected attribute sex and
            // features age and income the message is logged; if sex is still among the features it
            // is not.
            if (!feature_names.contains(bias_params.attr("protected")))
                self.attr("log").attr("warning")(
                    "Orva removed the column encoding the protected attribute values from the dataset. The models "
                    "are fitted and metrics are computed on a dataset without the protected attribute column. The "
                    "protected attribute values can be found in the protected_train or protected_valid fields of "
                    "each dataset");
        });
    b.define("init_steps", pykit::as_written("(self)"), [m](const pykit::Args& a) {
        py::object self = a["self"];
        // Steps supplied to the constructor, or built by an earlier call, are kept as they are.
        if (truthy(self.attr("steps"))) return;
        py::object store = self.attr("store");
        // Taken from the store rather than from the constructor's arguments, so a dataset put into
        // the store before this call is the one the steps use.
        py::object dataset = store.attr("dataset");
        py::object steps = m.attr("steps");
        // The step reads the dataset's own table and fits the model on a copy of it.
        py::object fit = steps.attr("FitModelStep")(orva::coded::held_features(dataset, "features_training"),
                                                    dataset.attr("target_training"),
                                                    py::arg("refit") = self.attr("refit"));
        // `pred` is None because the steps are only being built here: the model is fitted later,
        // when they run, so there are no predictions to pass yet.
        py::object metrics = steps.attr("CalculateMetricsStep")(
            py::arg("x") = dataset.attr("features_validation"), py::arg("pred") = py::none(),
            py::arg("label") = dataset.attr("target_validation"),
            py::arg("protected") = dataset.attr("protected_validation"),
            py::arg("bias_params") = store.attr("bias_params"), py::arg("metrics") = self.attr("metrics"));
        py::object kpis = steps.attr("DataPipelineKPIsStep")();
        py::object binning = steps.attr("BinningStep")();
        // The order matters: the metrics are computed on the validation part with the fitted
        // model, so the fitting step has to come first.
        self.attr("steps") = py::list(py::make_tuple(fit, metrics, kpis, binning));
    });
    b.define("get_debias_params_by_key", "(self, key)", [](const pykit::Args&) {},
             "used to return bias params artefacts logged by Name");
    entry_getter(b, "get_debias_params_all", "bias_params", "used to return all bias params artefacts in project");
    entry_getter(b, "get_dataset", "dataset");
    // A getter of the model's attribute `name`, None without a model.
    auto model_attribute = [&b](const char* method, const char* name, const char* doc) {
        // The helper holds the builder by reference and is used only inside this function. The
        // inner getter outlives it and keeps `name` as a bare pointer, so the names passed in must
        // be string literals.
        b.define(
            method, pykit::as_written("(self)"),
            [name](const pykit::Args& a) -> py::object {
                py::object model = a["self"].attr("model");
                // The model is read at each call, so the getter follows a replaced model. Both
                // branches are wrapped as py::object because the conditional needs one common
                // type.
                return truthy(model) ? py::object(model.attr(name)) : py::object(py::none());
            },
            doc);
    };
    model_attribute("get_model_architecture", "model_architecture", "Return the model's architecture");
    model_attribute("get_model_fit", "model_fitted", "Return the model's fit");
    // Returns the pipeline's own `model` attribute, which holds the default classifier when the
    // caller gave no model.
    b.define("get_model", "(self) -> Optional[BaseModel]", [](const pykit::Args& a) { return a["self"].attr("model"); },
             "Get the model from the pipeline");
    no_op(b, "auto_debias");
    b.build();
}

}  // namespace

ORVA_MODULE("orva.pipelines.data_pipeline", m) {
    // These are the typing names used in the annotated signature of the DataPipeline constructor.
    pykit::import_names(m, "typing", {"Any", "Callable", "List", "Optional", "Union"});
    pykit::import_names(m, "orva.biasparams", {"BiasParams"});
    pykit::import_names(m, "orva.datasets", {"BiasDataset"});
    pykit::import_names(m, "orva.metrics", {"true_pos_rate"});
    pykit::import_names(m, "orva.model", {"BaseModel", "DefaultRandomForestClassifier"});
    pykit::import_names(m, "orva.pipeline", {"Pipeline", "Step"});
    pykit::import_names(m, "orva.store", {"Store"});
    // The steps module is kept as an attribute of this one, and init_steps reads it from there
    // each time it builds steps.
    m.attr("steps") = py::module_::import("orva.pipelines.steps");
    // Comes last because the builder reads Pipeline from the module straight away as the base
    // class.
    build_data_pipeline(m);
}
