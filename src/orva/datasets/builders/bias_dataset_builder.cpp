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

// Holds the Python module's namespace once the module initialiser has bound it. The functions
// below fetch classes such as BiasPandasDataset and BiasParams from it when they run, so they can
// be defined before those names exist.
pykit::ModuleGlobals module_globals("orva.datasets.builders.bias_dataset_builder");

py::object global(const char* name) { return module_globals.get(name); }

using pykit::builtin;

// The simple builder's member `name`, bound to `self_or_cls` as `super()` in a method of this class.
py::object base_member(py::object self_or_cls, const char* name) {
    // The class is named explicitly instead of taken from the object's type: for an instance of a
    // further subclass, the object's own type would lead back to this class's method and recurse.
    // With a class as second argument the factory found stays bound to that class, so the simple
    // factory creates a builder of the caller's class.
    return builtin("super")(global("BiasDatasetBuilder"), self_or_cls).attr(name);
}

// ---------------------------------------------------------------------------------------------
// State, setters and building

py::object reset(py::object self) {
    // The simple builder's fields come first, then the protected ones. The constructor inherited
    // from the simple builder calls reset through the object, so a new bias builder gets both
    // groups of fields.
    base_member(self, "reset")();
    self.attr("protected_data") = empty_int_series();
    self.attr("protected_name") = py::none();
    self.attr("retain_protected_feature") = py::bool_(false);
    return self;
}

// One row describes one generated setter. The copies flag decides whether the field gets the
// value's copy() or the very object passed in, and returns is text appended to the Python
// signature.
struct Setter {
    const char* method;
    const char* field;  // also the name of its parameter
    const char* type;
    bool copies;
    const char* returns;
};

// Only the validation and testing rows copy, so these two need a value that has a copy method; the
// other setters store the caller's object and later changes to it show in the builder. Field names
// double as keyword names, which is why from_split_dataframes can pass protected_name by keyword.
const Setter kSetters[] = {
    {"add_protected_data", "protected_data", "pd.Series", false, ""},
    {"add_protected_training_data", "protected_training_data", "pd.Series", false, ""},
    {"add_protected_validation_data", "protected_validation_data", "pd.Series", true, ""},
    {"add_protected_testing_data", "protected_testing_data", "pd.Series", true, ""},
    {"add_protected_name", "protected_name", "str", false, ""},
    {"set_retain_protected_feature", "retain_protected_feature", "bool", false, " -> 'BiasDatasetBuilder'"},
};

// Compared with the simple builder's table this adds the protected row, which yields the keywords
// protected_train, protected_valid and protected_test. It is not optional: when the whole table is
// split, the row positions drawn for the features also index protected_data, so both must have the
// same rows in the same order.
const std::vector<PartData> kBiasParts = {
    {"x", "feature_data", {"training_data", "validation_data", "test_data"}, false},
    {"y", "target_data", {"training_target", "validation_target", "test_target"}, false},
    {"protected", "protected_data", {"protected_training_data", "protected_validation_data", "protected_testing_data"},
     false},
    {"prediction", "prediction_data", {"training_prediction", "validation_prediction", "test_prediction"}, true},
};

// Lets part_arguments choose between splitting the whole table and using the given parts, then
// adds the descriptive fields and constructs the dataset. A builder without any rows ends in a
// DatasetError before the constructor is reached.
py::object build(py::object self) {
    py::dict kwargs = part_arguments(self, kBiasParts);
    // BiasPandasDataset takes the three feature lists grouped in one col dictionary, whereas the
    // simple builder hands them over as separate keywords.
    py::dict col;
    col["features_col"] = self.attr("feature_names");
    col["cat_col"] = self.attr("categorical_features");
    col["cont_col"] = self.attr("continuous_features");
    kwargs["col"] = col;
    // These fields are passed under their own names, so renaming one here means renaming the
    // constructor's parameter too.
    for (const char* field :
         {"id_features", "date_features", "target_name", "protected_name", "prediction_name", "name", "target_categorical"})
        kwargs[field] = self.attr(field);
    return global("BiasPandasDataset")(**kwargs);
}

// ---------------------------------------------------------------------------------------------
// Factories

// "protected_feature" and four digits, drawn from `rng`.
py::object generated_name(py::object rng) {
    // The upper bound of randint is exclusive, so the number lies between 1 and 999 and the
    // padding gives it four digits: 7 becomes protected_feature0007. The draw also advances the
    // generator, so the values drawn afterwards depend on it having happened.
    py::object number = rng.attr("randint")(1, 1000);
    return py::str("protected_feature") + builtin("format")(number, "04");
}

// None is kept as None because the simple factory reads it as a request to work out the
// categorical features itself; an empty list would mean that there are none.
py::object copied_list(py::object names) { return names.is_none() ? names : builtin("list")(names); }

// Takes the first occurrence of `protected_feature` out of the categorical list (a copy).
void drop_categorical(py::object categorical, py::object protected_feature) {
    // The membership test is needed because remove raises ValueError for a missing item. The list
    // is changed in place, so callers pass the result of copied_list and not the caller's own
    // list.
    if (!categorical.is_none() && contains(categorical, protected_feature)) categorical.attr("remove")(protected_feature);
}

// A generator of its own leaves NumPy's global random state alone, and the same integer seed gives
// the same generated name and values on each call.
py::object random_state(py::object random_seed) {
    return global("np").attr("random").attr("RandomState")(random_seed);
}

// Draws one 0 or 1 per row, with replacement and equal chances. The result is a plain array, so
// assigning it to a frame goes by position and does not depend on the frame's index.
py::object random_column(py::object rng, py::object frame) {
    py::list values;
    values.append(0);
    values.append(1);
    return rng.attr("choice")(values, py::len(frame));
}

// Settles which column is protected, separates its values from the features, lets the simple
// factory do the checks, conversion and kind decisions, and finally stores the protected values
// and their name in the builder it returns.
py::object from_dataframe(const pykit::Args& a) {
    py::object x = a["x"];
    require_frame(x, "x");
    py::object rng = random_state(a["random_seed"]);
    // The caller's frame is only read: a generated column goes into a copy, the protected values are
    // a copy, and the simple builder's factory copies the features.
    py::object data = x;
    // Copied because the protected name may be removed from it below, which must not change the
    // list the caller passed.
    py::object categorical = copied_list(a["cat_features"]);
    py::object protected_label = a["protected_feature"];
    if (protected_label.is_none()) {
        // The name is drawn before the values, both from the same generator. Swapping the two
        // draws would change what a given seed produces.
        protected_label = generated_name(rng);
        data = x.attr("copy")();
        data[protected_label] = random_column(rng, data);
    } else if (!contains(data.attr("columns"), protected_label)) {
        // dataset_error does not return, so past this branch the label is certain to be a column
        // of data.
        dataset_error("Protected feature " + text(protected_label) + " not present in dataframe.");
    }
    // Taken before the column is dropped from the features. The values keep the row order of the
    // frame, which lets build apply the feature positions to them.
    py::object protected_values = data[protected_label].attr("copy")();
    py::object features = data;
    // The name has to leave the categorical list together with the column, because the simple
    // factory rejects categorical names that are not among the feature columns. With columns age,
    // sex, label and sex protected, it receives age and label, and takes label as the target if
    // none is named.
    if (!truthy(a["retain_protected_feature"])) {
        py::list excluded;
        excluded.append(protected_label);
        drop_categorical(categorical, protected_label);
        features = without_labels(data, excluded);
    }
    // The simple builder's factory takes every argument but the protected column's.
    py::object factory = base_member(a["cls"], "from_dataframe");
    // The remaining arguments are forwarded by name, so the parameters shared with the simple
    // factory must keep identical names. The features and the categorical list are then
    // overwritten with the versions prepared above.
    py::dict named = a.keywords_except({"cls", "retain_protected_feature", "protected_feature"});
    named["x"] = features;
    named["cat_features"] = categorical;
    py::object builder = factory(**named);
    // This has to follow the factory call: the new builder's reset gives the protected fields
    // empty values, and the setters replace them.
    builder.attr("add_protected_data")(protected_values);
    builder.attr("add_protected_name")(protected_label);
    return builder;
}

// Does for separately given parts what from_dataframe does for one table. Parts that are None are
// passed on as None, and the simple factory replaces them with empty frames.
py::object from_split_dataframes(const pykit::Args& a) {
    const char* const part_names[] = {"training", "validation", "testing"};
    py::object categorical = copied_list(a["cat_features"]);
    py::object rng = random_state(a["random_seed"]);
    // The order training, validation, testing matches part_names, and both are indexed together
    // below for messages and keywords.
    std::array<py::object, 3> given = {a["training"], a["validation"], a["testing"]};
    py::object protected_label = a["protected_feature"];
    if (protected_label.is_none()) {
        // Written into copies: the caller's frames never gain the generated column.
        protected_label = generated_name(rng);
        // All copies are made before any column is written. The parts then draw from one generator
        // in turn, so training, validation and testing get successive stretches of a single random
        // sequence instead of repeating the same values.
        for (auto& part : given)
            if (!part.is_none()) part = part.attr("copy")();
        for (const auto& part : given)
            if (!part.is_none()) part[protected_label] = random_column(rng, part);
    } else {
        // Each given part must carry the column, since its protected values are read from it
        // later. If training has it but validation lacks it, the error names the validation
        // dataframe.
        for (int i = 0; i < 3; ++i)
            if (!given[i].is_none() && !contains(given[i].attr("columns"), protected_label))
                dataset_error("Protected feature " + text(protected_label) + " not present in " + part_names[i] +
                              " dataframe.");
    }
    // A second array of references: replacing its elements with reduced frames leaves given
    // untouched, and given is still needed below for the protected values.
    std::array<py::object, 3> handed = given;
    if (!truthy(a["retain_protected_feature"])) {
        py::list excluded;
        excluded.append(protected_label);
        // drop returns a new frame, so neither the caller's frame nor the one in given loses the
        // column.
        for (auto& part : handed)
            if (!part.is_none()) part = part.attr("drop")(py::arg("columns") = excluded);
        drop_categorical(categorical, protected_label);
    }
    // The simple builder's factory takes every argument but the seed and the protected column's.
    py::object factory = base_member(a["cls"], "from_split_dataframes");
    // The three parts and the categorical list are also among the forwarded arguments and are
    // overwritten next with the prepared versions.
    py::dict named = a.keywords_except({"cls", "random_seed", "protected_feature", "retain_protected_feature"});
    for (int i = 0; i < 3; ++i) named[part_names[i]] = handed[i];
    named["cat_features"] = categorical;
    py::object builder = factory(**named);
    py::object values[3];
    // The protected values bypass the column conversion that the simple factory applies to its
    // frames, so they are converted here: the texts "0" and "1" become numbers, while a column
    // with unparsable text stays as it is. An absent part yields an empty integer series, matching
    // its empty feature frame.
    for (int i = 0; i < 3; ++i)
        values[i] = numeric_or_unchanged(given[i].is_none() ? empty_int_series() : py::object(given[i][protected_label]));
    // Chaining works because each generated setter returns the builder.
    return builder.attr("add_protected_training_data")(values[0])
        .attr("add_protected_validation_data")(values[1])
        .attr("add_protected_testing_data")(values[2])
        .attr("add_protected_name")(py::arg("protected_name") = protected_label);
}

// ---------------------------------------------------------------------------------------------
// Configuration-driven entry points

// The bias builder's own factory arguments of the entry points: the protected column named by the
// bias parameters (None without them) and whether the features keep it.
py::dict protected_arguments(const pykit::Args& a) {
    // Without bias parameters the protected feature is None, which makes the factories generate a
    // random column. The entry point's flag asks for removal while the factory's asks for
    // retention, hence the negation: the default True becomes retain_protected_feature=False.
    py::object bias_params = a["bias_params"];
    py::dict extra;
    extra["protected_feature"] =
        bias_params.is_none() ? py::object(py::none()) : py::object(bias_params.attr("protected"));
    extra["retain_protected_feature"] = py::bool_(!truthy(a["remove_protected_from_features"]));
    return extra;
}

// The given bias parameters, or new ones of the other arguments (which BiasParams takes under the
// same names).
py::object entry_bias_params(const pykit::Args& a) {
    // An object that is given wins outright and is returned unchanged; protected, privileged and
    // the other arguments are then ignored. Otherwise those remaining arguments go to BiasParams
    // as keywords, so their names must match its parameters.
    py::object bias_params = a["bias_params"];
    if (!bias_params.is_none()) return bias_params;
    return global("BiasParams")(**a.keywords_except({"cls", "bias_params"}));
}

}  // namespace

// Binding comes first so that the functions can resolve their globals. Importing the simple
// builder's module is needed for more than the base class: shared helpers such as dataset_error
// and empty_int_series look up their names in that module's globals, not in this one's.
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
    cls.define("reset", pykit::as_written("(self)"), [](const pykit::Args& a) { return reset(a["self"]); });
    cls.define("build", "(self) -> BiasDataset", [](const pykit::Args& a) { return build(a["self"]); });
    // The field is passed twice, once as the parameter name and once as the attribute to assign.
    for (const Setter& s : kSetters) add_setter(cls, s.method, s.field, s.field, s.type, s.copies, s.returns);

    // The parameters shared with the simple factory must keep its names, as from_dataframe
    // forwards them by keyword; only the two protected ones are handled here.
    cls.define_classmethod(
        "from_dataframe",
        "(cls, x: pd.DataFrame, train_valid_test_splits: 'Tuple[float, float, float]' = (0.6, 0.2, 0.2), "
        "target_feature: 'Optional[str]' = None, prediction_feature: 'Optional[str]' = None, "
        "cat_features: 'Optional[List[str]]' = None, cont_features: 'Optional[List[str]]' = None, "
        "id_features: 'Optional[List[str]]' = None, date_features: 'Optional[List[str]]' = None, "
        "dataset_name: 'Optional[str]' = None, convert_date_cols=False, datetime_format: str = '', "
        "random_seed: int = 2, retain_protected_feature: bool = False, "
        "protected_feature: 'Optional[str]' = None)",
        &from_dataframe,
        "Build and return a BiasDatasetBuilder from a pandas dataframe.\n\n"
        "    :param x: the dataframe holding the features, the target and the protected feature\n"
        "    :param train_valid_test_splits: the proportions of training, validation and testing rows\n"
        "    :param target_feature: the target column (the last column when not given)\n"
        "    :param protected_feature: the protected column; a random 0/1 one is generated when not given\n"
        "    :param retain_protected_feature: keep the protected column among the features\n"
        "    :param random_seed: seed of the row split and of a generated protected column\n"
        "    ");
    cls.define_classmethod(
        "from_split_dataframes",
        "(cls, training: 'Optional[pd.DataFrame]' = None, validation: 'Optional[pd.DataFrame]' = None, "
        "testing: 'Optional[pd.DataFrame]' = None, target_feature: 'Optional[str]' = None, "
        "prediction_feature: 'Optional[str]' = None, cat_features: 'Optional[List[str]]' = None, "
        "cont_features: 'Optional[List[str]]' = None, id_features: 'Optional[List[str]]' = None, "
        "date_features: 'Optional[List[str]]' = None, convert_date_cols=False, datetime_format: str = '', "
        "dataset_name: 'Optional[str]' = None, random_seed: int = 2, protected_feature: 'Optional[str]' = None, "
        "retain_protected_feature: bool = False)",
        &from_split_dataframes);
    // Uses the simple builder's function unchanged. It forwards every argument but cls and
    // feature_names to from_dataframe of the calling class, so the two protected arguments reach
    // the bias version without code of their own.
    cls.define_classmethod(
        "from_nparray",
        "(cls, x: np.ndarray, feature_names: 'List[str]', target_feature: 'Optional[str]' = None, "
        "prediction_feature: 'Optional[str]' = None, cat_features: 'Optional[List[str]]' = None, "
        "cont_features: 'Optional[List[str]]' = None, id_features: 'Optional[List[str]]' = None, "
        "date_features: 'Optional[List[str]]' = None, convert_date_cols: bool = False, datetime_format: str = '', "
        "dataset_name: 'Optional[str]' = None, "
        "train_valid_test_splits: 'Tuple[float, float, float]' = (0.6, 0.2, 0.2), random_seed: int = 2, "
        "protected_feature: 'Optional[str]' = None, retain_protected_feature: bool = False)",
        &from_nparray);
    // Offers neither random_seed nor retain_protected_feature, so from_split_dataframes applies
    // its defaults: seed 2 for a generated column, and the protected column removed from the
    // features.
    cls.define_classmethod(
        "from_split_nparrays",
        "(cls, training: np.ndarray, validation: np.ndarray, testing: np.ndarray, feature_names: 'List[str]', "
        "target_feature: 'Optional[str]' = None, prediction_feature: 'Optional[str]' = None, "
        "cat_features: 'Optional[List[str]]' = None, cont_features: 'Optional[List[str]]' = None, "
        "id_features: 'Optional[List[str]]' = None, date_features: 'Optional[List[str]]' = None, "
        "convert_date_cols: bool = False, datetime_format: str = '', dataset_name: 'Optional[str]' = None, "
        "protected_feature: 'Optional[str]' = None)",
        &from_split_nparrays);

    // The entry points: what the caller leaves out comes from the configuration.
    add_entry_point(
        cls, "dataset",
        "(cls, features: pd.DataFrame, target: 'Optional[pd.DataFrame]' = None, label: 'Optional[str]' = None, "
        "prediction: 'Optional[str]' = None, cat_col: 'Optional[List[str]]' = None, "
        "cont_col: 'Optional[List[str]]' = None, train_valid_test_splits=(0.8, 0.2, 0.0), "
        "id_col: 'Optional[List[str]]' = None, date_col: 'Optional[List[str]]' = None, "
        "bias_params: 'Optional[BiasParams]' = None, convert_date_cols: bool = False, "
        "datetime_format: str = '', remove_protected_from_features: bool = True, random_seed=2, name=None, "
        "register_creation: bool = True) -> BiasDataset",
        [](const pykit::Args& a) { return dataset_entry(global("BiasDatasetBuilder"), a, protected_arguments(a)); });

    // The lambda looks the class up by name at call time, because it does not exist until the
    // final build call. It also ignores cls, so calling this on a subclass still uses the
    // factories of BiasDatasetBuilder.
    add_entry_point(
        cls, "datasets",
        "(cls, training_features: 'Optional[pd.DataFrame]' = None, "
        "training_target: 'Optional[pd.DataFrame]' = None, validation_features: 'Optional[pd.DataFrame]' = None, "
        "validation_target: 'Optional[pd.DataFrame]' = None, testing_features: 'Optional[pd.DataFrame]' = None, "
        "testing_target: 'Optional[pd.DataFrame]' = None, label: 'Optional[str]' = None, "
        "prediction: 'Optional[str]' = None, cat_col: 'Optional[List[str]]' = None, "
        "cont_col: 'Optional[List[str]]' = None, bias_params: 'Optional[BiasParams]' = None, "
        "remove_protected_from_features: bool = True, id_col: 'Optional[List[str]]' = None, "
        "date_col: 'Optional[List[str]]' = None, convert_date_cols=False, datetime_format: str = '', "
        "name: 'Optional[str]' = None, register_creation: bool = True) -> BiasDataset",
        [](const pykit::Args& a) { return datasets_entry(global("BiasDatasetBuilder"), a, protected_arguments(a)); },
        "dataset");

    // Returns bias parameters and not a dataset, yet reads its missing arguments from the same
    // "dataset" section as the entry points above.
    add_entry_point(
        cls, "bias_params",
        "(cls, bias_params: 'Optional[BiasParams]' = None, protected=None, privileged=None, unprivileged=None, "
        "positive_outcome_label=None, negative_outcome_label=None)",
        &entry_bias_params, "dataset");

    // Comes last because it creates the class from the members collected so far.
    cls.build();
}
