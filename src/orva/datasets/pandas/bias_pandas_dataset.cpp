// orva.datasets.pandas.bias_pandas_dataset: BiasPandasDataset, the pandas dataset for bias analysis,
// and its prediction cache BiasPandasPredictionCache.
//
// Beside the features, target and optional predictions of each part the dataset keeps a protected
// attribute (to which protected group each row belongs), apart from the features, and serves it
// wherever a column can be asked for: segment data, comparison, ordering checks, export and profile.
// Its history ends with an entry of its own. Conditions on the protected values of the validation
// part (metric inputs, the prediction cache) are segment rules, read by `query_eval`.
#include "orva/datasets/pandas/base_pandas_dataset.hpp"
#include "orva/datasets/pandas/simple_pandas_dataset.hpp"

namespace py = pybind11;

namespace {

namespace pds = orva::pandas_datasets;

// The parameter names are a contract with the code below: `init` reads arguments by these names
// and `filter` passes some of them as keywords, so a renamed parameter has to change there too. A
// parameter added here also goes on to the shared base unless `init` lists it among the names it
// holds back.
constexpr const char* kInitSignature =
    "(self, x_train: Optional[pd.DataFrame] = None, y_train: Optional[pd.Series] = None, "
    "protected_train: Optional[pd.Series] = None, prediction_train: Optional[pd.Series] = None, "
    "x_valid: Optional[pd.DataFrame] = None, y_valid: Optional[pd.Series] = None, "
    "protected_valid: Optional[pd.Series] = None, prediction_valid: Optional[pd.Series] = None, "
    "x_test: Optional[pd.DataFrame] = None, y_test: Optional[pd.Series] = None, "
    "protected_test: Optional[pd.Series] = None, prediction_test: Optional[pd.Series] = None, "
    "col: Optional[Dict[str, List[str]]] = None, distances_train: Optional[np.ndarray] = None, "
    "indices_train: Optional[np.ndarray] = None, distances_valid: Optional[np.ndarray] = None, "
    "indices_valid: Optional[np.ndarray] = None, history: Optional[List[Tuple[str, str, dict]]] = None, "
    "target_name: Optional[str] = None, target_categorical: bool = True, protected_name: Optional[str] = None, "
    "prediction_name: Optional[str] = None, prediction_categorical: bool = True, "
    "id_features: Optional[List[str]] = None, date_features: Optional[List[str]] = None, "
    "name: Optional[str] = None, is_algorithmic: bool = False)";

// Takes any iterable and gives a new list, so changes to the result don't reach the source. When
// the conversion fails, as for None, the Python error is already set and is rethrown; otherwise
// the new reference is taken over without another increment.
py::list copy_list(py::handle values) {
    PyObject* list = PySequence_List(values.ptr());
    if (!list) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(list);
}

// Filled by position in the module body. All members have the same type, so the compiler can't
// notice two swapped values: keep this order and the initializer's order in step.
struct Bindings {
    py::object mixin, query_eval, pd, np, segments, categorical;
};

const Bindings* g_bindings = nullptr;  // set once by the module body, kept for the life of the process

// There is no null check: the module body must have set the pointer, which it does before it
// defines the dataset class whose methods call this.
const Bindings& bindings() { return *g_bindings; }

// The rows of `table` where a segment rule holds, by position.
py::object select_by_rule(py::handle table, py::handle condition) {
    // The rule is evaluated on the same table the rows are then taken from, so mask and rows
    // match.
    return table[bindings().query_eval(table, condition)];
}

// The parts of a bias dataset in the order of its checksum map.
std::vector<pds::ChecksumPart> checksum_parts(py::handle self) {
    // The last member marks a part that is a Series: `store_checksums` turns it into a one-column
    // frame before hashing. The order here fixes the order of the map's keys; the overall checksum
    // is a sum and doesn't depend on it.
    std::vector<pds::ChecksumPart> parts{
        {"x_train", self.attr("_x_train"), false},
        {"x_valid", self.attr("_x_valid"), false},
        {"x_test", self.attr("_x_test"), false},
        {"y_train", self.attr("_y_train"), true},
        {"protected_train", self.attr("_protected_train"), true},
        {"y_valid", self.attr("_y_valid"), true},
        {"protected_valid", self.attr("_protected_valid"), true},
        {"y_test", self.attr("_y_test"), true},
        {"protected_test", self.attr("_protected_test"), true},
    };
    // For hashed data the map has nine entries without predictions and twelve with them; the
    // prediction keys are absent rather than empty.
    if (py::bool_(self.attr("has_predictions"))) {
        parts.push_back({"prediction_train", self.attr("_prediction_train"), true});
        parts.push_back({"prediction_valid", self.attr("_prediction_valid"), true});
        parts.push_back({"prediction_test", self.attr("_prediction_test"), true});
    }
    return parts;
}

// The order of the stages matters: the base sets up the feature and target parts, the protected
// values are checked and attached, the checksums are taken over the parts, and last the history
// gets an entry holding those checksums. Each later stage reads attributes of `self` that an
// earlier one has set.
void init(const pykit::Args& a) {
    const Bindings& b = bindings();
    py::object self = a["self"], col = a["col"], history = a["history"], name = a["name"];
    // None is the default of `col` but isn't accepted, because the three feature lists below are
    // read out of it.
    if (col.is_none()) pykit::raise(PyExc_ValueError, "col must not be None");
    if (history.is_none()) history = py::list();
    // The shared base takes the parts, names and kinds, the feature lists from `col`; the protected
    // values, the neighbours and the history stay here.
    py::dict shared = a.keywords_except({"self", "protected_train", "protected_valid", "protected_test", "col", "distances_train", "indices_train",
            "distances_valid", "indices_valid", "history", "protected_name", "is_algorithmic"});
    // `col` must have the keys `features_col`, `cat_col` and `cont_col`. They are read before the
    // base constructor runs, so a missing key raises before anything is set on `self`.
    shared["feature_names"] = col["features_col"];
    shared["categorical_features"] = col["cat_col"];
    shared["continuous_features"] = col["cont_col"];
    // Called on the mixin with `self` passed explicitly; a lookup of `__init__` on the object
    // would find this constructor again.
    b.mixin.attr("__init__")(self, **shared);
    py::object protected_train = a["protected_train"], protected_valid = a["protected_valid"],
               protected_test = a["protected_test"], protected_name = a["protected_name"];

    namespace bpd = orva::base_pandas_dataset;
    // These checks read the `_x_*` tables and so follow the base constructor; they precede the
    // loop below so that a rejected series isn't attached to a table.
    bpd::check_rows(protected_train, "protected_train", self.attr("_x_train"), "x_train");
    bpd::check_rows(protected_valid, "protected_valid", self.attr("_x_valid"), "x_valid");
    bpd::check_rows(protected_test, "protected_test", self.attr("_x_test"), "x_test");
    // This label names the column in the combined tables and is the name under which
    // `get_segment_data` serves the protected values.
    py::object protected_label = protected_name.is_none() ? py::object(py::str("protected")) : protected_name;
    self.attr("_protected_name") = protected_label;
    // Each part's protected values, numbered 0..n-1 like the part's rows, and beside them in the
    // part's combined table (paired by row number).
    for (const auto& [given, field, table] : {std::tuple{protected_train, "_protected_train", "_all_training"},
                                              std::tuple{protected_valid, "_protected_valid", "_all_validation"},
                                              std::tuple{protected_test, "_protected_test", "_all_testing"}}) {
        // A part without protected values gets an empty int64 Series, so joining the three parts
        // needs no None case. A given Series loses its own row labels, because pandas pairs by
        // label when a Series is assigned to a table: labels 10, 11, 12 against rows 0, 1, 2 would
        // give three missing values.
        py::object values = given.is_none()
                                ? b.pd.attr("Series")(py::arg("dtype") = b.np.attr("int64"), py::arg("name") = protected_label)
                                : given.attr("reset_index")(py::arg("drop") = true);
        self.attr(field) = values;
        // `filtered_parts` evaluates conditions on the combined tables, so this column is what
        // lets a `filter` condition name the protected attribute. A column that already has this
        // label is replaced.
        self.attr(table)[protected_label] = values;
    }
    self.attr("col") = col;
    // Kept as passed, None included. `filter` doesn't hand them on, so a filtered dataset has None
    // here.
    for (const char* neighbours : {"distances_train", "indices_train", "distances_valid", "indices_valid"})
        self.attr(neighbours) = a[neighbours];

    self.attr("_checksum") = py::dict();
    // The empty dict set above must exist first, as `store_checksums` fills it in place. The final
    // `false` keeps the Series parts out of the map of an algorithmic dataset, which then has just
    // `x_train`, `x_valid` and `x_test`, each "0".
    pds::store_checksums(self, checksum_parts(self), py::bool_(a["is_algorithmic"]), false);
    py::list own_history = copy_list(history);  // the caller's list stays as it is
    // The tuple holds the same dict object as `_checksum`, not a copy, so the map has to be
    // complete by now. A given history of two entries becomes three here.
    own_history.append(py::make_tuple(self.attr("_id"), name.is_none() ? py::object(py::str("")) : name,
                                      self.attr("_checksum")));
    self.attr("_history") = own_history;
    // None tells `cache_predictions` to build a cache; afterwards it refills the one it finds.
    self.attr("_prediction_cache") = py::none();
}

// The protected values of the part `dataset_segment` names (all parts for ALL and any other value).
py::object protected_of(py::handle self, py::handle dataset_segment) {
    const Bindings& b = bindings();
    py::object segment = py::reinterpret_borrow<py::object>(dataset_segment);
    if (segment.equal(b.segments.attr("TRAINING"))) return self.attr("protected_training");
    if (segment.equal(b.segments.attr("VALIDATION"))) return self.attr("protected_validation");
    if (segment.equal(b.segments.attr("TESTING"))) return self.attr("protected_testing");
    // Joined anew on each read, with repeating row numbers: parts of 3, 2 and 1 rows give 0, 1, 2,
    // 0, 1, 0.
    return self.attr("protected");
}

// Overrides the mixin for the protected column alone; other names go on to it with the same
// keywords. The statistics of the shared base read their values through this method on the object,
// so they work on the protected attribute without code of their own.
py::object get_segment_data(const pykit::Args& a) {
    const Bindings& b = bindings();
    py::object self = a["self"], dataset_segment = a["dataset_segment"], mask = a["mask"];
    if (a["name"].not_equal(self.attr("protected_name")))
        return b.mixin.attr("get_segment_data")(self, **a.keywords_except({"self"}));
    // A None from `get_eval` is treated like an empty mask: the whole part comes back unselected.
    py::object rows = pds::is_empty(mask) ? py::none() : self.attr("get_eval")(dataset_segment, mask);
    py::object values = protected_of(self, dataset_segment);
    if (rows.is_none()) return values;
    // The mask covers the part's rows in order (for ALL: training, validation, test); the protected
    // values of the whole data repeat their row numbers part by part, so select by position.
    return values[rows.attr("to_numpy")(py::arg("dtype") = b.np.attr("bool_"))];
}

// Builds a new dataset from the parts cut by the condition. Parts outside the chosen segment are
// passed as None, and predictions aren't passed at all, so the result has none until they are
// cached or given anew.
py::object filter(py::module_ m, py::object self, py::object condition, py::object dataset_segment) {
    py::dict args = pds::filtered_parts(self, condition, dataset_segment, true);
    py::dict col;
    col["features_col"] = copy_list(self.attr("all_feature_names"));
    col["cat_col"] = copy_list(self.attr("categorical_features"));
    col["cont_col"] = copy_list(self.attr("continuous_features"));
    args["col"] = col;
    args["date_features"] = copy_list(self.attr("date_feature_names"));
    args["id_features"] = copy_list(self.attr("id_feature_names"));
    // Passed without a copy: the constructor copies the list before it appends its own entry, so
    // this dataset's history doesn't grow.
    args["history"] = self.attr("history");
    args["name"] = pds::derived_name(self, condition);
    args["protected_name"] = self.attr("protected_name");
    args["target_name"] = self.attr("target_name");
    args["target_categorical"] = self.attr("target_categorical");
    // Keeps the constructor from hashing the parts; their recorded checksums are "0", and the
    // condition is kept in the derived name.
    args["is_algorithmic"] = true;
    return m.attr("BiasPandasDataset")(**args);
}

// The ordering check over the features, the target and the protected values of the whole data.
py::object ordering_violations(py::object self, py::object gt_feature, py::object lt_feature, py::object ids) {
    py::object names = self.attr("all_feature_names");
    py::object protected_name = self.attr("protected_name"), target_name = self.attr("target_name");
    for (py::handle name : {gt_feature, lt_feature}) {
        // Gives -1 with a Python error set when the comparison itself fails, which must not be
        // taken for "found".
        int known = PySequence_Contains(names.ptr(), name.ptr());
        if (known < 0) throw py::error_already_set();
        if (!known && !protected_name.equal(name) && !target_name.equal(name))
            pykit::raise(PyExc_ValueError, "Feature or target " + py::str(name).cast<std::string>() + " does not exist.");
    }
    // Row for row by position: the protected values repeat their row numbers part by part.
    py::object table = self.attr("all_features").attr("copy")();
    // Written to the copy, so the dataset's own feature table doesn't gain these columns. The
    // protected values come last and so win over a feature of the same name.
    table[target_name] = self.attr("target").attr("to_numpy")();
    table[protected_name] = self.attr("protected").attr("to_numpy")();
    return orva::base_pandas_dataset::ordering_violations(self, table, gt_feature, lt_feature, ids);
}

py::object to_dataframe(py::object self) {
    const Bindings& b = bindings();
    py::object frame = b.mixin.attr("to_dataframe")(self);
    py::list parts;
    for (const char* part : {"protected_training", "protected_validation", "protected_testing"})
        parts.append(self.attr(part));
    // A plain array is assigned by position, so the parts are joined in the order training,
    // validation, test, and their total length must equal the frame's row count.
    frame[self.attr("protected_name")] = b.np.attr("concatenate")(parts);
    // Runs after the column is added so that its type is converted too: joining an empty int64
    // part with a text part leaves an object array.
    return frame.attr("convert_dtypes")();
}

py::object generate_data_profile(py::object self, py::object group_by) {
    const Bindings& b = bindings();
    py::object profile = b.mixin.attr("generate_data_profile")(self, py::arg("group_by") = group_by);
    py::object own = orva::base_pandas_dataset::array_profile(self, self.attr("protected_name"), self.attr("protected"),
                                                              b.categorical, py::none());
    // Without a result from `array_profile`, the profile is built from a plain Python list of the
    // same values, again as categorical.
    if (own.is_none())
        own = self.attr("get_feature_profile")(self.attr("protected_name"), self.attr("protected").attr("to_list")(),
                                               py::arg("atype") = b.categorical);
    // A protected attribute kept as a feature already has its profile (without a condition) there.
    if (!profile.attr("feature_profiles").contains(own)) profile.attr("add_feature_profile")(own);
    return profile;
}

py::object protected_metric_params(py::object self, py::object mask) {
    py::object values = self.attr("protected_validation");
    // The rule is evaluated on the validation features, not on the combined table.
    if (!pds::is_empty(mask)) values = values[bindings().query_eval(self.attr("_x_valid"), mask)];
    // Renumbers the selection from 0: if rows 1 and 4 of five satisfy the rule, the result has
    // labels 0 and 1.
    return values.attr("reset_index")(py::arg("drop") = true);
}

}  // namespace

ORVA_MODULE("orva.datasets.pandas.bias_pandas_dataset", m) {
    pykit::import_names(m, "functools", {"lru_cache"});
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    pykit::import_names(m, "typing", {"Dict", "Iterable", "List", "Optional", "Tuple", "Union"});
    pykit::import_names(m, "orva.datasets", {"AbstractDataset", "BiasDataset", "DatasetSegment", "PredictionCache"});
    pykit::import_names(m, "orva.dataprofile", {"DataProfile", "FeatureType"});
    pykit::import_names(m, "orva.datasets.pandas.base_pandas_dataset", {"BasePandasDatasetMixin", "query_eval"});

    // Needs `PredictionCache` and `pd` in the module already. Just the address of `select_by_rule`
    // is passed; it uses `g_bindings`, set below, so nothing may query a cache before that.
    py::object cache_class = pds::build_prediction_cache(m, "BiasPandasPredictionCache", true, &select_by_rule);

    // Kept for the life of the process, as the class's members are.
    if (!g_bindings)
        g_bindings = new Bindings{m.attr("BasePandasDatasetMixin"), m.attr("query_eval"), m.attr("pd"), m.attr("np"),
                                  m.attr("DatasetSegment"), m.attr("FeatureType").attr("Categorical")};
    const Bindings* b = g_bindings;
    py::object pd = b->pd;
    pykit::ClassBuilder cls(m, "BiasPandasDataset");
    // The mixin is listed before the interface class, so its methods are found first.
    cls.base(b->mixin).base(m.attr("BiasDataset")[py::make_tuple(pd.attr("DataFrame"), pd.attr("Series"))]);

    cls.define("__init__", kInitSignature, &init);

    // The getter looks the field up at each access and returns the stored object, not a copy.
    auto field = [](const char* name) { return [name](py::object self) { return py::object(self.attr(name)); }; };
    py::object column = pd.attr("Series");
    cls.property("protected_name", field("_protected_name"), nullptr, py::str("str"));
    cls.property("protected_training", field("_protected_train"), nullptr, column);
    cls.property("protected_validation", field("_protected_valid"), nullptr, column);
    cls.property("protected_testing", field("_protected_test"), nullptr, column);
    // `get_segment_data`, `to_dataframe` and the ordering check pair these values with rows by
    // position, so the order training, validation, test must stay.
    cls.property("protected", [b](py::object self) {
        return b->pd.attr("concat")(py::make_tuple(self.attr("_protected_train"), self.attr("_protected_valid"),
                                                   self.attr("_protected_test")));
    }, nullptr, column);

    auto self_field = [](const char* name) {
        return [name](const pykit::Args& a) { return py::object(a["self"].attr(name)); };
    };
    cls.define("get_dataset_history", "(self) -> List[Tuple[str, str, dict]]", self_field("history"));
    cls.define("get_dataset_checksum", "(self) -> Dict[str, str]", self_field("_checksum"));
    cls.define("to_dataframe", "(self) -> pd.DataFrame", [](const pykit::Args& a) { return to_dataframe(a["self"]); });
    cls.define("generate_data_profile", "(self, group_by: Optional[str] = None) -> DataProfile",
               [](const pykit::Args& a) { return generate_data_profile(a["self"], a["group_by"]); });
    py::object segment_data = pykit::function_from(
        "get_segment_data", cls.qualified("get_segment_data"), cls.module_name(),
        "(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = '')"
        " -> Union[pd.DataFrame, pd.Series]",
        cls.module_namespace(), &get_segment_data);
    // The memo is shared by all instances and keyed by the arguments, `self` included, so they
    // must be hashable and up to 128 entries keep their datasets alive. Repeated calls get the
    // same object back: callers must not modify it, and a dataset's data must not change once it
    // has been read.
    cls.add("get_segment_data", m.attr("lru_cache")(py::arg("maxsize") = 128)(segment_data));
    cls.define("compare_feature",
               "(self, other_dataset: AbstractDataset[pd.DataFrame, pd.Series], afeature: str) -> bool",
               [](const pykit::Args& a) {
                   // `true` lets the protected attribute be compared as well as features and
                   // target.
                   return pds::compare_feature(a["self"], a["other_dataset"], a["afeature"], true);
               });
    cls.define("check_column_ordering_violations",
               "(self, gt_feature: str, lt_feature: str, ids: Optional[Tuple[str, ...]] = None) -> Iterable",
               [](const pykit::Args& a) {
                   return ordering_violations(a["self"], a["gt_feature"], a["lt_feature"], a["ids"]);
               });
    cls.define("get_protected_metric_calculation_params", "(self, mask: str = '') -> pd.Series",
               [](const pykit::Args& a) { return protected_metric_params(a["self"], a["mask"]); });
    cls.define("filter",
               "(self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL) -> 'BiasPandasDataset'",
               [m](const pykit::Args& a) { return filter(m, a["self"], a["condition"], a["dataset_segment"]); });
    cls.define("cache_predictions",
               "(self, predictions: pd.DataFrame, prediction_name: str, condition: str = '') -> None",
               [cache_class](const pykit::Args& a) {
                   py::object self = a["self"];
                   // The order must match the cache's `set_cache`: target, protected, predicted.
                   py::tuple labels = py::make_tuple(self.attr("target_name"), self.attr("protected_name"),
                                                     a["prediction_name"]);
                   pds::cache_predictions(self, cache_class, &select_by_rule, a["predictions"], labels,
                                          a["condition"]);
               });
    cls.define("get_predictions_cache", "(self) -> Optional[BiasPandasPredictionCache]",
               self_field("_prediction_cache"));
    cls.build();
}
