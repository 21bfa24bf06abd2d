// orva.datasets.abstract_dataset: the dataset interface that every dataset implements and every
// consumer programs against, with the part selector and the prediction cache interface.
//
// The interfaces are abstract classes generic in the table type T and the column type S. Their
// members have empty bodies: reached through super() each returns None.
#include "pykit/pykit.hpp"

namespace py = pybind11;

namespace {

// Declares the dataset and prediction cache interfaces from tables of text rather than one
// definition per member. Each row holds a name, signature text and optional documentation; when
// the module loads, two loops turn the rows into abstract members of a single class builder. The
// type variables, the segment enumeration and the cache interface are created before that, since
// the signature texts mention them. A row added to either table becomes a member that each
// concrete dataset has to implement before it can be instantiated.
struct Property {
    const char* name;
    // Only the return annotation: the loop in the module body puts "(self) -> " in front, so "T"
    // becomes "(self) -> T".
    const char* returns;
    // Stays null for rows that give just two values.
    const char* doc = nullptr;
};

// The properties, in declaration order.
const Property kProperties[] = {
    {"data_backend", "DataBackend"},
    {"overall_checksum", "str"},
    {"checksum", "Dict[str, str]"},
    {"history", "List[Tuple[str, str, dict]]"},
    {"id", "str"},
    {"name", "str"},
    {"number_of_features", "int"},
    {"number_of_id_features", "int"},
    {"number_of_date_features", "int"},
    {"number_of_samples", "int"},
    {"number_of_training_samples", "int"},
    {"number_of_validation_samples", "int"},
    {"number_of_testing_samples", "int"},
    {"all_features", "T"},
    {"features", "T"},
    {"id_features", "T"},
    {"date_features", "T"},
    {"features_training", "T"},
    {"id_features_training", "T"},
    {"date_features_training", "T"},
    {"target_training", "S"},
    {"features_validation", "T"},
    {"id_features_validation", "T"},
    {"date_features_validation", "T"},
    {"target_validation", "S"},
    {"features_testing", "T"},
    {"id_features_testing", "T"},
    {"date_features_testing", "T"},
    {"target_testing", "S"},
    {"target", "S"},
    {"prediction_name", "Optional[str]"},
    {"has_predictions", "bool"},
    {"prediction", "S"},
    {"prediction_training", "S"},
    {"prediction_validation", "S"},
    {"prediction_testing", "S"},
    {"target_categorical", "bool"},
    {"prediction_categorical", "bool"},
    {"categorical_features", "Tuple[str, ...]",
     "Return the names of the categorical features stored in the dataset\n\n"
     "Returns:\n    Tuple[str, ...]: the names of the categorical features\n"},
    {"continuous_features", "Tuple[str, ...]",
     "Returns the names of the continuous features stored in the dataset\n\n"
     "Returns:\n    Tuple[str, ...]: the names of the continuous features\n"},
    {"target_name", "str",
     "Return the name of the target\n\n"
     "Returns:\n    str: the name of the target column\n"},
    {"all_feature_names", "Tuple[str, ...]",
     "Return the names of the features stored in the dataset\n\n"
     "Returns:\n    Tuple[str, ...]: the names of all features, id and date features included\n"},
    {"feature_names", "Tuple[str, ...]",
     "Return the names of the features stored in the dataset excluding the id\nand date features\n\n"
     "Returns:\n    Tuple[str, ...]: the names of the features that are neither id nor date features\n"},
    {"id_feature_names", "Tuple[str, ...]",
     "Return the names of the features that store ids\n\n"
     "Returns:\n    Tuple[str, ...]: the names of the id features\n"},
    {"date_feature_names", "Tuple[str, ...]",
     "Return the names of the features that store dates\n\n"
     "Returns:\n    Tuple[str, ...]: the names of the date features\n"},
};

// The two feature-kind lists can be assigned.
bool settable(const char* name) {
    // The string_view makes this compare characters; a bare == on two const char* would compare
    // addresses. A name listed here must match its row in the table exactly, otherwise that
    // property silently gets no setter.
    return std::string_view(name) == "categorical_features" || std::string_view(name) == "continuous_features";
}

// A row for one abstract method, kept apart from the property rows because methods differ in their
// parameters as well as in their result.
struct Method {
    const char* name;
    // The whole signature, with `self` and the return annotation, unlike the property rows.
    // AbstractDataset is quoted inside these texts because the class does not exist yet while its
    // own members are being defined.
    const char* signature;
    const char* doc = nullptr;
};

// Pasted between neighbouring string literals, which the compiler joins: the row for `median`
// reads "(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = '')
// -> float". The text has no comma at either end, so each row supplies the one before it. Changing
// a default here changes it for all the rows that use the macro.
#define ORVA_SEGMENT_ARGS "dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ''"
// The argument has to be a string literal, since it is joined to the literals after it at compile
// time; a const char* variable would not compile.
#define ORVA_FEATURE_DOC(what)                     \
    what "\n\n"                                    \
    "Args:\n    name: The name of the feature.\n\n" \
    "Returns:\n    S: the data for the specified feature\n"

// The abstract methods, in declaration order (get_predictions_cache, which has a body, follows them).
const Method kMethods[] = {
    {"feature", "(self, name: str, mask: str = '') -> S",
     ORVA_FEATURE_DOC("Returns all data in the dataset for the specified feature.")},
    {"feature_training", "(self, name: str, mask: str = '') -> S",
     ORVA_FEATURE_DOC("Returns training data for the specified feature.")},
    {"feature_validation", "(self, name: str, mask: str = '') -> S",
     ORVA_FEATURE_DOC("Returns validation data for the specified feature.")},
    {"feature_testing", "(self, name: str, mask: str = '') -> S",
     ORVA_FEATURE_DOC("Returns testing data for the specified feature.")},
    {"filter",
     "(self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL) -> 'AbstractDataset[T, S]'"},
    {"filter_count", "(self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL) -> int"},
    {"is_target_categorical", "(self) -> bool"},
    {"is_numerical", "(self, afeature: str) -> bool"},
    {"is_categorical_feature", "(self, afeature: str) -> bool"},
    {"is_continuous_feature", "(self, afeature: str) -> bool"},
    {"is_target_continuous", "(self) -> bool"},
    {"is_id_feature", "(self, afeature: str) -> bool"},
    {"is_date_feature", "(self, afeature: str) -> bool"},
    {"get_restricted_features", "(self) -> Tuple[str, ...]"},
    {"get_feature_profile",
     "(self, afeature: str, feature_vals: List[Any], atype: FeatureType) -> FeatureDataProfile"},
    {"generate_data_profile", "(self, group_by: Optional[str] = None) -> DataProfile"},
    {"histogram", "(self, feature_name: str, bins: int = 15)"},
    {"get_feature_categories", "(self, name: str, " ORVA_SEGMENT_ARGS ") -> Tuple[Any, ...]"},
    {"get_segment_data", "(self, name: str, " ORVA_SEGMENT_ARGS ") -> Union[T, S]"},
    {"all_identical", "(self, name: str, " ORVA_SEGMENT_ARGS ") -> bool"},
    {"median", "(self, name: str, " ORVA_SEGMENT_ARGS ") -> float"},
    {"mean", "(self, name: str, " ORVA_SEGMENT_ARGS ") -> float"},
    {"quantiles", "(self, name: str, quantile_vals: List[float], " ORVA_SEGMENT_ARGS ") -> List[float]"},
    {"feature_min", "(self, name: str, " ORVA_SEGMENT_ARGS ") -> Any"},
    {"feature_max", "(self, name: str, " ORVA_SEGMENT_ARGS ") -> Any"},
    {"feature_combined_std",
     "(self, other_dataset: 'AbstractDataset[T, S]', name: str, " ORVA_SEGMENT_ARGS ") -> float"},
    {"compare_feature", "(self, other_dataset: 'AbstractDataset[T, S]', afeature: str) -> bool"},
    {"check_column_ordering_violations",
     "(self, gt_feature: str, lt_feature: str, ids: Optional[Tuple[str, ...]] = None) -> Iterable"},
    {"check_duplicate_row_violations",
     "(self, duplicate_features_subset: Optional[Tuple[str, ...]] = None, "
     "ids: Optional[Tuple[str, ...]] = None) -> Iterable"},
    {"check_missing_ids", "(self, id_feature: str, primary_ids: Optional[List[str]] = None) -> Iterable"},
    {"get_metric_calculation_params", "(self, mask: str = '') -> Tuple"},
    {"cache_predictions", "(self, predictions: T, prediction_name: str, condition: str) -> None"},
};

#undef ORVA_SEGMENT_ARGS
#undef ORVA_FEATURE_DOC

}  // namespace

ORVA_MODULE("orva.datasets.abstract_dataset", m) {
    m.attr("__doc__") = "Define Abstract Dataset class";
    // These imports bind names in the module's namespace, where the signature texts below refer to
    // them; `Generic` and `ABCMeta` are also read back from it as attributes. A row that uses a
    // further typing name needs that name added here.
    pykit::import_names(m, "abc", {"ABCMeta", "abstractmethod"});
    pykit::import_names(m, "enum", {"Enum"});
    pykit::import_names(m, "typing", {"Any", "Dict", "Generic", "Iterable", "List", "Optional", "Sequence",
                                      "Tuple", "TypeVar", "Union"});
    pykit::import_names(m, "orva.dataprofile", {"DataProfile", "FeatureDataProfile", "FeatureType"});
    pykit::import_names(m, "orva.datasets.backend", {"DataBackend"});

    py::object T = pykit::make_typevar(m, "T");
    py::object S = pykit::make_typevar(m, "S");
    // The order fixes what a subscript means: in AbstractDataset[A, B], A stands for the table
    // type and B for the column type. Both interfaces share this base, so they take their
    // parameters in the same order.
    py::object generic_ts = m.attr("Generic")[py::make_tuple(T, S)];

    // Created ahead of the dataset class, whose signatures use DatasetSegment.ALL as a default
    // value.
    pykit::make_enum(m, "DatasetSegment",
                     {{"ALL", py::int_(0)}, {"TRAINING", py::int_(1)}, {"VALIDATION", py::int_(2)}, {"TESTING", py::int_(3)}});

    // Built before the dataset class because the return annotation of `get_predictions_cache`
    // names it without quotes. `get_data` is the one getter here whose condition has no default.
    pykit::ClassBuilder(m, "PredictionCache")
        .base(generic_ts)
        .metaclass(m.attr("ABCMeta"))
        .abstract_stub("get_data", "(self, condition: str) -> T")
        .abstract_stub("get_target", "(self, condition: str = '') -> Union[S, str]")
        .abstract_stub("get_protected", "(self, condition: str = '') -> Optional[Union[S, str]]")
        .abstract_stub("get_predicted", "(self, condition: str = '') -> Union[S, str]")
        .build();

    // Kept in a variable, unlike the builder above, because the loops add members to it before the
    // final `build`.
    pykit::ClassBuilder dataset(m, "AbstractDataset");
    dataset.base(generic_ts).metaclass(m.attr("ABCMeta")).doc("\n    Abstract dataset class\n    ");
    // The last argument is the setter's signature, and an empty string marks a property without
    // one. So `features` gets only "(self) -> T", while `categorical_features` reads as Tuple[str,
    // ...] and also gets a setter that takes a Sequence[str].
    for (const auto& p : kProperties)
        dataset.abstract_stub_property(p.name, std::string("(self) -> ") + p.returns, p.doc,
                                       settable(p.name) ? "(self, value: Sequence[str])" : "");
    // Signatures pass through unchanged here, as the rows already carry their return annotations.
    // Methods follow the properties, and `build` comes last, once the member with a body has been
    // added.
    for (const auto& f : kMethods) dataset.abstract_stub(f.name, f.signature, f.doc);
    // The one member with a body: no prediction cache unless an implementation keeps one.
    dataset.define("get_predictions_cache", "(self) -> Optional[PredictionCache[T, S]]",
                   [](const pykit::Args&) { return py::none(); })
        .build();
}
