// orva.datasets.builders.bias_dataset_builder: BiasDatasetBuilder, the builder of BiasPandasDataset.
//
// It extends the simple builder with the protected attribute: its values for the whole table (split
// by `build` together with the features) or for each given part, and its name. The factories take
// the protected column out of the caller's data (or draw a random 0/1 one when none is named), hand
// the rest to the simple builder's factories and put the protected values into the builder these
// return; `dataset`, `datasets` and `bias_params` do it in one call with the arguments the caller
// leaves out taken from the configuration section "dataset".
#include "orva/config.hpp"
#include "orva/datasets/builders/simple_dataset_builder.hpp"
#include "pykit/pykit.hpp"

#include <array>
#include <string>

namespace py = pybind11;

namespace {

using namespace orva::dataset_builders;

pykit::ModuleGlobals module_globals("orva.datasets.builders.bias_dataset_builder");

py::object global(const char* name) { return module_globals.get(name); }

using pykit::builtin;

// The simple builder's member `name`, bound to `self_or_cls` as `super()` in a method of this class.
py::object base_member(py::object self_or_cls, const char* name) {
    return builtin("super")(global("BiasDatasetBuilder"), self_or_cls).attr(name);
}

// ---------------------------------------------------------------------------------------------
// State, setters and building

py::object reset(py::object self) {
    base_member(self, "reset")();
    self.attr("protected_data") = empty_int_series();
    self.attr("protected_name") = py::none();
    self.attr("retain_protected_feature") = py::bool_(false);
    return self;
}

struct Setter {
    const char* method;
    const char* type;
    bool copies;
};

// Each stores its argument in the field of its parameter's name.
const std::pair<const char*, Setter> kSetters[] = {
    {"protected_data", {"add_protected_data", "pd.Series", false}},
    {"protected_training_data", {"add_protected_training_data", "pd.Series", false}},
    {"protected_validation_data", {"add_protected_validation_data", "pd.Series", true}},
    {"protected_testing_data", {"add_protected_testing_data", "pd.Series", true}},
    {"protected_name", {"add_protected_name", "str", false}},
    {"retain_protected_feature", {"set_retain_protected_feature", "bool", false}},
};

const std::vector<PartData> kBiasParts = {
    {"x", "feature_data", {"training_data", "validation_data", "test_data"}, false},
    {"y", "target_data", {"training_target", "validation_target", "test_target"}, false},
    {"protected", "protected_data", {"protected_training_data", "protected_validation_data", "protected_testing_data"},
     false},
    {"prediction", "prediction_data", {"training_prediction", "validation_prediction", "test_prediction"}, true},
};

py::object build(py::object self) {
    py::dict kwargs = part_arguments(self, kBiasParts);
    py::dict col;
    col["features_col"] = self.attr("feature_names");
    col["cat_col"] = self.attr("categorical_features");
    col["cont_col"] = self.attr("continuous_features");
    kwargs["col"] = col;
    for (const char* field :
         {"id_features", "date_features", "target_name", "protected_name", "prediction_name", "name", "target_categorical"})
        kwargs[field] = self.attr(field);
    return global("BiasPandasDataset")(**kwargs);
}

// ---------------------------------------------------------------------------------------------
// Factories

// "protected_feature" and four digits, drawn from `rng`.
py::object generated_name(py::object rng) {
    py::object number = rng.attr("randint")(1, 1000);
    return py::str("protected_feature") + builtin("format")(number, "04");
}

py::object copied_list(py::object names) { return names.is_none() ? names : builtin("list")(names); }

// Takes the first occurrence of `protected_feature` out of the categorical list (a copy).
void drop_categorical(py::object categorical, py::object protected_feature) {
    if (!categorical.is_none() && contains(categorical, protected_feature)) categorical.attr("remove")(protected_feature);
}

py::object random_state(py::object random_seed) {
    return global("np").attr("random").attr("RandomState")(random_seed);
}

py::object random_column(py::object rng, py::object frame) {
    py::list values;
    values.append(0);
    values.append(1);
    return rng.attr("choice")(values, py::len(frame));
}

py::object from_dataframe(py::object cls, py::object x, py::object splits, py::object target_feature,
                          py::object prediction_feature, py::object cat_features, py::object cont_features,
                          py::object id_features, py::object date_features, py::object dataset_name,
                          py::object convert_date_cols, py::object datetime_format, py::object random_seed,
                          py::object retain_protected_feature, py::object protected_feature) {
    require_frame(x, "x");
    py::object rng = random_state(random_seed);
    py::object data = x.attr("copy")();
    py::object categorical = copied_list(cat_features);
    py::object protected_label = protected_feature;
    if (protected_label.is_none()) {
        protected_label = generated_name(rng);
        data[protected_label] = random_column(rng, data);
    } else if (!contains(data.attr("columns"), protected_label)) {
        dataset_error("Protected feature " + text(protected_label) + " not present in dataframe.");
    }
    py::object protected_values = data[protected_label];
    py::object features = data;
    if (!truthy(retain_protected_feature)) {
        py::list excluded;
        excluded.append(protected_label);
        drop_categorical(categorical, protected_label);
        features = without_labels(data, excluded);
    }
    py::object builder = base_member(cls, "from_dataframe")(
        py::arg("x") = features, py::arg("train_valid_test_splits") = splits, py::arg("target_feature") = target_feature,
        py::arg("prediction_feature") = prediction_feature, py::arg("cat_features") = categorical,
        py::arg("cont_features") = cont_features, py::arg("id_features") = id_features,
        py::arg("date_features") = date_features, py::arg("dataset_name") = dataset_name,
        py::arg("convert_date_cols") = convert_date_cols, py::arg("datetime_format") = datetime_format,
        py::arg("random_seed") = random_seed);
    builder.attr("add_protected_data")(protected_values);
    builder.attr("add_protected_name")(protected_label);
    return builder;
}

py::object from_split_dataframes(py::object cls, py::object training, py::object validation, py::object testing,
                                 py::object target_feature, py::object prediction_feature, py::object cat_features,
                                 py::object cont_features, py::object id_features, py::object date_features,
                                 py::object convert_date_cols, py::object datetime_format, py::object dataset_name,
                                 py::object random_seed, py::object protected_feature,
                                 py::object retain_protected_feature) {
    const char* const part_names[] = {"training", "validation", "testing"};
    py::object categorical = copied_list(cat_features);
    py::object rng = random_state(random_seed);
    std::array<py::object, 3> given = {training, validation, testing};
    py::object protected_label = protected_feature;
    if (protected_label.is_none()) {
        // Written into copies: the caller's frames never gain the generated column.
        protected_label = generated_name(rng);
        for (auto& part : given)
            if (!part.is_none()) part = part.attr("copy")();
        for (const auto& part : given)
            if (!part.is_none()) part[protected_label] = random_column(rng, part);
    } else {
        for (int i = 0; i < 3; ++i)
            if (!given[i].is_none() && !contains(given[i].attr("columns"), protected_label))
                dataset_error("Protected feature " + text(protected_label) + " not present in " + part_names[i] +
                              " dataframe.");
    }
    std::array<py::object, 3> handed = given;
    if (!truthy(retain_protected_feature)) {
        py::list excluded;
        excluded.append(protected_label);
        for (auto& part : handed)
            if (!part.is_none()) part = part.attr("drop")(py::arg("columns") = excluded);
        drop_categorical(categorical, protected_label);
    }
    py::object builder = base_member(cls, "from_split_dataframes")(
        py::arg("training") = handed[0], py::arg("validation") = handed[1], py::arg("testing") = handed[2],
        py::arg("target_feature") = target_feature, py::arg("prediction_feature") = prediction_feature,
        py::arg("cat_features") = categorical, py::arg("cont_features") = cont_features,
        py::arg("id_features") = id_features, py::arg("date_features") = date_features,
        py::arg("convert_date_cols") = convert_date_cols, py::arg("datetime_format") = datetime_format,
        py::arg("dataset_name") = dataset_name);
    py::object values[3];
    for (int i = 0; i < 3; ++i)
        values[i] = numeric_or_unchanged(given[i].is_none() ? empty_int_series() : py::object(given[i][protected_label]));
    return builder.attr("add_protected_training_data")(values[0])
        .attr("add_protected_validation_data")(values[1])
        .attr("add_protected_testing_data")(values[2])
        .attr("add_protected_name")(py::arg("protected_name") = protected_label);
}

py::object from_nparray(py::object cls, py::object x, py::object feature_names, py::object target_feature,
                        py::object prediction_feature, py::object cat_features, py::object cont_features,
                        py::object id_features, py::object date_features, py::object convert_date_cols,
                        py::object datetime_format, py::object dataset_name, py::object splits,
                        py::object random_seed, py::object protected_feature, py::object retain_protected_feature) {
    check_columns(x, feature_names, "provided array");
    return cls().attr("from_dataframe")(
        py::arg("x") = labelled_frame(x, feature_names), py::arg("train_valid_test_splits") = splits,
        py::arg("target_feature") = target_feature, py::arg("prediction_feature") = prediction_feature,
        py::arg("cat_features") = cat_features, py::arg("cont_features") = cont_features,
        py::arg("id_features") = id_features, py::arg("date_features") = date_features,
        py::arg("dataset_name") = dataset_name, py::arg("protected_feature") = protected_feature,
        py::arg("retain_protected_feature") = retain_protected_feature, py::arg("convert_date_cols") = convert_date_cols,
        py::arg("datetime_format") = datetime_format, py::arg("random_seed") = random_seed);
}

py::object from_split_nparrays(py::object cls, py::object training, py::object validation, py::object testing,
                               py::object feature_names, py::object target_feature, py::object prediction_feature,
                               py::object cat_features, py::object cont_features, py::object id_features,
                               py::object date_features, py::object convert_date_cols, py::object datetime_format,
                               py::object dataset_name, py::object protected_feature) {
    std::array<py::object, 3> frames = labelled_split_frames(training, validation, testing, feature_names);
    return cls().attr("from_split_dataframes")(
        py::arg("training") = frames[0], py::arg("validation") = frames[1], py::arg("testing") = frames[2],
        py::arg("target_feature") = target_feature, py::arg("prediction_feature") = prediction_feature,
        py::arg("protected_feature") = protected_feature, py::arg("cat_features") = cat_features,
        py::arg("cont_features") = cont_features, py::arg("id_features") = id_features,
        py::arg("date_features") = date_features, py::arg("convert_date_cols") = convert_date_cols,
        py::arg("datetime_format") = datetime_format, py::arg("dataset_name") = dataset_name);
}

// ---------------------------------------------------------------------------------------------
// Configuration-driven entry points

// The bias builder's own factory arguments of the entry points: the protected column named by the
// bias parameters (None without them) and whether the features keep it.
py::dict protected_arguments(py::object bias_params, py::object remove_protected_from_features) {
    py::dict extra;
    extra["protected_feature"] =
        bias_params.is_none() ? py::object(py::none()) : py::object(bias_params.attr("protected"));
    extra["retain_protected_feature"] = py::bool_(!truthy(remove_protected_from_features));
    return extra;
}

py::object entry_dataset(py::object, py::object features, py::object target, py::object label, py::object prediction,
                         py::object cat_col, py::object cont_col, py::object train_valid_test_splits,
                         py::object id_col, py::object date_col, py::object bias_params, py::object convert_date_cols,
                         py::object datetime_format, py::object remove_protected_from_features,
                         py::object random_seed, py::object name, py::object register_creation) {
    return dataset_entry(global("BiasDatasetBuilder"), features, target, train_valid_test_splits, random_seed,
                         {label, prediction, cat_col, cont_col, id_col, date_col, convert_date_cols, datetime_format,
                          name},
                         protected_arguments(bias_params, remove_protected_from_features), register_creation);
}

py::object entry_datasets(py::object, py::object training_features, py::object training_target,
                          py::object validation_features, py::object validation_target, py::object testing_features,
                          py::object testing_target, py::object label, py::object prediction, py::object cat_col,
                          py::object cont_col, py::object bias_params, py::object remove_protected_from_features,
                          py::object id_col, py::object date_col, py::object convert_date_cols,
                          py::object datetime_format, py::object name, py::object register_creation) {
    return datasets_entry(global("BiasDatasetBuilder"), training_features, training_target, validation_features,
                          validation_target, testing_features, testing_target,
                          {label, prediction, cat_col, cont_col, id_col, date_col, convert_date_cols, datetime_format,
                           name},
                          protected_arguments(bias_params, remove_protected_from_features), register_creation);
}

py::object entry_bias_params(py::object, py::object bias_params, py::object protected_, py::object privileged,
                             py::object unprivileged, py::object positive_outcome_label,
                             py::object negative_outcome_label) {
    if (!bias_params.is_none()) return bias_params;
    return global("BiasParams")(py::arg("protected") = protected_, py::arg("privileged") = privileged,
                                py::arg("unprivileged") = unprivileged,
                                py::arg("positive_outcome_label") = positive_outcome_label,
                                py::arg("negative_outcome_label") = negative_outcome_label);
}

// A class method over `fn` with its declared signature (annotations evaluated in the module).
py::object declared(pykit::ClassBuilder& cls, py::object fn, const std::string& signature) {
    return pykit::with_module_signature(fn, signature, cls.module_namespace());
}

}  // namespace

ORVA_MODULE("orva.datasets.builders.bias_dataset_builder", m) {
    module_globals.bind(m);
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    pykit::import_names(m, "orva.biasparams", {"BiasParams"});
    pykit::import_names(m, "orva.db.events", {"Events", "handle_event"});
    pykit::import_names(m, "orva.datasets", {"BiasDataset"});
    pykit::import_names(m, "orva.datasets.pandas", {"BiasPandasDataset"});
    pykit::import_names(m, "orva.datasets.builders.simple_dataset_builder", {"DatasetError", "SimpleDatasetBuilder"});

    pykit::ClassBuilder cls(m, "BiasDatasetBuilder");
    cls.base(m.attr("SimpleDatasetBuilder"));
    cls.method("reset", &reset);
    cls.add("build", declared(cls, pykit::function("build", cls.qualified("build"), cls.module_name(), &build,
                                                   py::arg("self")),
                              "(self) -> BiasDataset"));
    for (const auto& [field_name, s] : kSetters) {
        std::string field = field_name;
        bool copies = s.copies;
        py::object fn = pykit::function(
            s.method, cls.qualified(s.method), cls.module_name(),
            [field, copies](py::object self, py::object value) {
                self.attr(field.c_str()) = copies ? value.attr("copy")() : value;
                return self;
            },
            py::arg("self"), py::arg(field_name));
        std::string returns = std::string(s.method) == "set_retain_protected_feature" ? " -> 'BiasDatasetBuilder'" : "";
        cls.add(s.method, declared(cls, fn, std::string("(self, ") + field_name + ": " + s.type + ")" + returns));
    }

    py::object classmethod = builtin("classmethod");
    auto add_classmethod = [&](const char* name, py::object fn, const std::string& signature) {
        cls.add(name, classmethod(declared(cls, fn, signature)));
    };
    py::object from_frame = pykit::function(
        "from_dataframe", cls.qualified("from_dataframe"), cls.module_name(), &from_dataframe, py::arg("cls"),
        py::arg("x"), py::arg("train_valid_test_splits"),
        py::arg("target_feature"), py::arg("prediction_feature"),
        py::arg("cat_features"), py::arg("cont_features"),
        py::arg("id_features"), py::arg("date_features"),
        py::arg("dataset_name"), py::arg("convert_date_cols"), py::arg("datetime_format"),
        py::arg("random_seed"), py::arg("retain_protected_feature"),
        py::arg("protected_feature"));
    pykit::with_doc(from_frame,
                    "Build and return a BiasDatasetBuilder from a pandas dataframe.\n\n"
                    "    :param x: the dataframe holding the features, the target and the protected feature\n"
                    "    :param train_valid_test_splits: the proportions of training, validation and testing rows\n"
                    "    :param target_feature: the target column (the last column when not given)\n"
                    "    :param protected_feature: the protected column; a random 0/1 one is generated when not given\n"
                    "    :param retain_protected_feature: keep the protected column among the features\n"
                    "    :param random_seed: seed of the row split and of a generated protected column\n"
                    "    ");
    add_classmethod("from_dataframe", from_frame,
                    "(cls, x: pd.DataFrame, train_valid_test_splits: 'Tuple[float, float, float]' = (0.6, 0.2, 0.2), "
                    "target_feature: 'Optional[str]' = None, prediction_feature: 'Optional[str]' = None, "
                    "cat_features: 'Optional[List[str]]' = None, cont_features: 'Optional[List[str]]' = None, "
                    "id_features: 'Optional[List[str]]' = None, date_features: 'Optional[List[str]]' = None, "
                    "dataset_name: 'Optional[str]' = None, convert_date_cols=False, datetime_format: str = '', "
                    "random_seed: int = 2, retain_protected_feature: bool = False, "
                    "protected_feature: 'Optional[str]' = None)");
    add_classmethod(
        "from_split_dataframes",
        pykit::function("from_split_dataframes", cls.qualified("from_split_dataframes"), cls.module_name(),
                        &from_split_dataframes, py::arg("cls"), py::arg("training"),
                        py::arg("validation"), py::arg("testing"),
                        py::arg("target_feature"), py::arg("prediction_feature"),
                        py::arg("cat_features"), py::arg("cont_features"),
                        py::arg("id_features"), py::arg("date_features"),
                        py::arg("convert_date_cols"), py::arg("datetime_format"),
                        py::arg("dataset_name"), py::arg("random_seed"),
                        py::arg("protected_feature"), py::arg("retain_protected_feature")),
        "(cls, training: 'Optional[pd.DataFrame]' = None, validation: 'Optional[pd.DataFrame]' = None, "
        "testing: 'Optional[pd.DataFrame]' = None, target_feature: 'Optional[str]' = None, "
        "prediction_feature: 'Optional[str]' = None, cat_features: 'Optional[List[str]]' = None, "
        "cont_features: 'Optional[List[str]]' = None, id_features: 'Optional[List[str]]' = None, "
        "date_features: 'Optional[List[str]]' = None, convert_date_cols=False, datetime_format: str = '', "
        "dataset_name: 'Optional[str]' = None, random_seed: int = 2, protected_feature: 'Optional[str]' = None, "
        "retain_protected_feature: bool = False)");
    add_classmethod(
        "from_nparray",
        pykit::function("from_nparray", cls.qualified("from_nparray"), cls.module_name(), &from_nparray,
                        py::arg("cls"), py::arg("x"), py::arg("feature_names"), py::arg("target_feature"),
                        py::arg("prediction_feature"), py::arg("cat_features"),
                        py::arg("cont_features"), py::arg("id_features"),
                        py::arg("date_features"), py::arg("convert_date_cols"),
                        py::arg("datetime_format"), py::arg("dataset_name"),
                        py::arg("train_valid_test_splits"), py::arg("random_seed"),
                        py::arg("protected_feature"), py::arg("retain_protected_feature")),
        "(cls, x: np.ndarray, feature_names: 'List[str]', target_feature: 'Optional[str]' = None, "
        "prediction_feature: 'Optional[str]' = None, cat_features: 'Optional[List[str]]' = None, "
        "cont_features: 'Optional[List[str]]' = None, id_features: 'Optional[List[str]]' = None, "
        "date_features: 'Optional[List[str]]' = None, convert_date_cols: bool = False, datetime_format: str = '', "
        "dataset_name: 'Optional[str]' = None, "
        "train_valid_test_splits: 'Tuple[float, float, float]' = (0.6, 0.2, 0.2), random_seed: int = 2, "
        "protected_feature: 'Optional[str]' = None, retain_protected_feature: bool = False)");
    add_classmethod(
        "from_split_nparrays",
        pykit::function("from_split_nparrays", cls.qualified("from_split_nparrays"), cls.module_name(),
                        &from_split_nparrays, py::arg("cls"), py::arg("training"), py::arg("validation"),
                        py::arg("testing"), py::arg("feature_names"), py::arg("target_feature"),
                        py::arg("prediction_feature"), py::arg("cat_features"),
                        py::arg("cont_features"), py::arg("id_features"),
                        py::arg("date_features"), py::arg("convert_date_cols"),
                        py::arg("datetime_format"), py::arg("dataset_name"),
                        py::arg("protected_feature")),
        "(cls, training: np.ndarray, validation: np.ndarray, testing: np.ndarray, feature_names: 'List[str]', "
        "target_feature: 'Optional[str]' = None, prediction_feature: 'Optional[str]' = None, "
        "cat_features: 'Optional[List[str]]' = None, cont_features: 'Optional[List[str]]' = None, "
        "id_features: 'Optional[List[str]]' = None, date_features: 'Optional[List[str]]' = None, "
        "convert_date_cols: bool = False, datetime_format: str = '', dataset_name: 'Optional[str]' = None, "
        "protected_feature: 'Optional[str]' = None)");

    // The entry points: the configuration decorator wraps the plain function, `classmethod` the
    // decorated one.
    py::object dataset = pykit::function(
        "dataset", cls.qualified("dataset"), cls.module_name(), &entry_dataset, py::arg("cls"), py::arg("features"),
        py::arg("target"), py::arg("label"), py::arg("prediction"),
        py::arg("cat_col"), py::arg("cont_col"),
        py::arg("train_valid_test_splits"), py::arg("id_col"),
        py::arg("date_col"), py::arg("bias_params"), py::arg("convert_date_cols"),
        py::arg("datetime_format"), py::arg("remove_protected_from_features"),
        py::arg("random_seed"), py::arg("name"), py::arg("register_creation"));
    declared(cls, dataset,
             "(cls, features: pd.DataFrame, target: 'Optional[pd.DataFrame]' = None, label: 'Optional[str]' = None, "
             "prediction: 'Optional[str]' = None, cat_col: 'Optional[List[str]]' = None, "
             "cont_col: 'Optional[List[str]]' = None, train_valid_test_splits=(0.8, 0.2, 0.0), "
             "id_col: 'Optional[List[str]]' = None, date_col: 'Optional[List[str]]' = None, "
             "bias_params: 'Optional[BiasParams]' = None, convert_date_cols: bool = False, "
             "datetime_format: str = '', remove_protected_from_features: bool = True, random_seed=2, name=None, "
             "register_creation: bool = True) -> BiasDataset");
    cls.add("dataset", classmethod(orva::config::use_config_for_missing_args(dataset)));

    py::object datasets = pykit::function(
        "datasets", cls.qualified("datasets"), cls.module_name(), &entry_datasets, py::arg("cls"),
        py::arg("training_features"), py::arg("training_target"),
        py::arg("validation_features"), py::arg("validation_target"),
        py::arg("testing_features"), py::arg("testing_target"),
        py::arg("label"), py::arg("prediction"), py::arg("cat_col"),
        py::arg("cont_col"), py::arg("bias_params"),
        py::arg("remove_protected_from_features"), py::arg("id_col"),
        py::arg("date_col"), py::arg("convert_date_cols"), py::arg("datetime_format"),
        py::arg("name"), py::arg("register_creation"));
    declared(cls, datasets,
             "(cls, training_features: 'Optional[pd.DataFrame]' = None, "
             "training_target: 'Optional[pd.DataFrame]' = None, validation_features: 'Optional[pd.DataFrame]' = None, "
             "validation_target: 'Optional[pd.DataFrame]' = None, testing_features: 'Optional[pd.DataFrame]' = None, "
             "testing_target: 'Optional[pd.DataFrame]' = None, label: 'Optional[str]' = None, "
             "prediction: 'Optional[str]' = None, cat_col: 'Optional[List[str]]' = None, "
             "cont_col: 'Optional[List[str]]' = None, bias_params: 'Optional[BiasParams]' = None, "
             "remove_protected_from_features: bool = True, id_col: 'Optional[List[str]]' = None, "
             "date_col: 'Optional[List[str]]' = None, convert_date_cols=False, datetime_format: str = '', "
             "name: 'Optional[str]' = None, register_creation: bool = True) -> BiasDataset");
    cls.add("datasets", classmethod(orva::config::use_config_section_for_missing_args(datasets, "dataset")));

    py::object bias_params = pykit::function(
        "bias_params", cls.qualified("bias_params"), cls.module_name(), &entry_bias_params, py::arg("cls"),
        py::arg("bias_params"), py::arg("protected"), py::arg("privileged"),
        py::arg("unprivileged"), py::arg("positive_outcome_label"),
        py::arg("negative_outcome_label"));
    declared(cls, bias_params,
             "(cls, bias_params: 'Optional[BiasParams]' = None, protected=None, privileged=None, unprivileged=None, "
             "positive_outcome_label=None, negative_outcome_label=None)");
    cls.add("bias_params", classmethod(orva::config::use_config_section_for_missing_args(bias_params, "dataset")));

    cls.build();
}
