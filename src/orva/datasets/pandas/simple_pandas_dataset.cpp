// orva.datasets.pandas.simple_pandas_dataset: SimplePandasDataset, the pandas dataset of features,
// target and optional predictions, and its prediction cache SimplePandasPredictionCache.
//
// The shared pandas implementation (BasePandasDatasetMixin) answers every query of the dataset
// interface; this class adds the content checksums, the prediction cache, filtering into a new
// dataset and the comparison of one column with another dataset. The pieces the bias dataset shares
// with it are declared in simple_pandas_dataset.hpp.
#include "orva/datasets/pandas/simple_pandas_dataset.hpp"

#include "orva/datasets/conditions.hpp"
#include "orva/datasets/pandas/base_pandas_dataset.hpp"

namespace py = pybind11;

namespace orva::pandas_datasets {

namespace {

// Members are initialised in the order they are declared, and `validation` reads `segments`, so
// `segments` has to stay above it.
struct Modules {
    py::object np = py::module_::import("numpy");
    py::object pd = py::module_::import("pandas");
    py::object hash_pandas_df = py::module_::import("orva.datasets.utils").attr("hash_pandas_df");
    py::object cache = py::module_::import("orva.datasets.utils").attr("Cache");
    py::object bias_dataset = py::module_::import("orva.datasets.bias_dataset").attr("BiasDataset");
    py::object segments = py::module_::import("orva.datasets.abstract_dataset").attr("DatasetSegment");
    py::object validation = segments.attr("VALIDATION");
    py::object format = py::module_::import("builtins").attr("format");
};

// The imports run at the first call, not when the library is loaded, and later calls return the
// same object. Since it is never destroyed, no Python reference is released after the interpreter
// has shut down.
Modules& modules() {
    static auto* m = new Modules();  // kept for the life of the process
    return *m;
}

using pykit::truthy;

// Goes through Python's `format` because the checksums can be wider than 64 bits. The text has no
// prefix and no padding: 255 gives "ff".
py::str hexadecimal(py::handle value) { return modules().format(value, "x"); }

// Whether two arrays hold equal values position by position, a value missing in both counting as
// equal; the present values compare with NumPy's `equal`.
bool same_values(py::object a, py::object b) {
    Modules& M = modules();
    // The masks are compared first, which also settles differing lengths. For [1, NaN, 3] against
    // [1, NaN, 3] both masks are [F, T, F] and just 1 and 3 are compared; [1, NaN] against [NaN,
    // 1] already fails here. A direct comparison would call two NaN values different.
    py::object missing_a = M.pd.attr("isna")(a), missing_b = M.pd.attr("isna")(b);
    if (!truthy(M.np.attr("array_equal")(missing_a, missing_b))) return false;
    py::object present = missing_a.attr("__invert__")();
    // With nothing present on either side the comparison is empty and `all` gives true, so two
    // wholly missing columns of one length are equal.
    return truthy(M.np.attr("all")(M.np.attr("equal")(a[present], b[present])));
}

}  // namespace

// Compares by equality, not by truthiness: None doesn't count as empty and goes on as a condition.
bool is_empty(py::handle text) { return py::str("").equal(text); }

// Fills the dict already in `_checksum` in place, so the caller must have set one, and then sets
// `_overall_checksum`. For an algorithmic dataset no part is hashed, the total stays 0 and the
// overall checksum is "0".
void store_checksums(py::handle self, const std::vector<ChecksumPart>& parts, bool is_algorithmic,
                     bool record_unhashed_columns) {
    Modules& M = modules();
    py::object checksum = self.attr("_checksum");
    py::object total = py::int_(0);
    for (const ChecksumPart& part : parts) {
        if (is_algorithmic) {
            // Tables are recorded as "0" in either case; Series parts just when
            // `record_unhashed_columns` is set, as the simple dataset does and the bias dataset
            // doesn't.
            if (!part.column || record_unhashed_columns) checksum[part.name] = py::str("0");
            continue;
        }
        // The hash function is given a frame in both cases, so a Series becomes a table of one
        // column.
        py::object table = part.column ? part.values.attr("to_frame")() : part.values;
        py::object hash = M.hash_pandas_df(table);
        total = total + hash;
        checksum[part.name] = hexadecimal(hash);
    }
    // Python integers don't overflow, so the sum is cut to its low 128 bits by hand: a total of
    // 2^128 + 5 gives "5". The hashes in the map are written uncut.
    py::object mask = (py::int_(1) << py::int_(128)) - py::int_(1);
    self.attr("_overall_checksum") = hexadecimal(total & mask);
}

py::object part_mask(py::handle table, py::handle condition) { return orva::conditions::mask(table, condition); }

// Has the shape of a `RowSelector`: it is what the simple dataset hands to its prediction cache,
// where the bias dataset hands in its segment rules.
py::object select_rows(py::handle table, py::handle condition) { return table[part_mask(table, condition)]; }

// Returns constructor keywords such as `x_train` and `y_train`, with `protected_train` added when
// `bias` is set. Filtering VALIDATION cuts the validation part; training and test then come back
// whole for a simple dataset and as None for a bias dataset. Predictions are left out.
py::dict filtered_parts(py::handle self, py::handle condition, py::handle dataset_segment, bool bias) {
    py::object segment = py::reinterpret_borrow<py::object>(dataset_segment);
    py::object segments = modules().segments;
    const bool all = segment.equal(segments.attr("ALL"));
    py::dict args;
    for (const auto& [member, table, suffix, part] : {std::tuple{"TRAINING", "_all_training", "_train", "train"},
                                                      std::tuple{"VALIDATION", "_all_validation", "_valid", "valid"},
                                                      std::tuple{"TESTING", "_all_testing", "_test", "test"}}) {
        std::vector<std::pair<std::string, py::object>> values{
            {std::string("x_") + part, self.attr((std::string("_x") + suffix).c_str())},
            {std::string("y_") + part, self.attr((std::string("_y") + suffix).c_str())}};
        if (bias)
            values.emplace_back(std::string("protected_") + part,
                                self.attr((std::string("_protected") + suffix).c_str()));
        const bool selected = all || segment.equal(segments.attr(member));
        // The mask comes from the combined table, so a condition can also name the target. One
        // mask serves all values of the part, which keeps features, target and protected values on
        // the same rows.
        py::object rows = selected ? part_mask(self.attr(table), condition) : py::none();
        for (auto& [key, value] : values)
            args[py::str(key)] = selected ? py::object(value[rows]) : bias ? py::none() : value;
    }
    return args;
}

// Joins name and condition with a bar, so repeated filtering leaves a trail: "loans" filtered by
// "age > 30" becomes "loans|age > 30", and the next condition is added after that.
py::str derived_name(py::handle self, py::handle condition) {
    return py::str("{}|{}").format(self.attr("name"), condition);
}

// Target and protected values are matched by role: the name is tested against `self` alone, and
// the other dataset's column may be called something else. A feature is looked up under the same
// name in both.
bool compare_feature(py::handle self, py::handle other, py::handle afeature, bool with_protected) {
    if (self.attr("number_of_samples").not_equal(other.attr("number_of_samples"))) return false;
    py::object feature = py::reinterpret_borrow<py::object>(afeature);
    py::object mine, theirs;
    // Tested before the target and the features, so a protected attribute that is also a feature
    // is compared by its protected values. A dataset of another kind has none to compare, which
    // counts as different.
    if (with_protected && feature.equal(self.attr("protected_name"))) {
        if (!py::isinstance(other, modules().bias_dataset)) return false;
        mine = self.attr("protected");
        theirs = other.attr("protected");
    } else if (feature.not_equal(self.attr("target_name"))) {
        mine = self.attr("feature")(feature);
        theirs = other.attr("feature")(feature);
    } else {
        mine = self.attr("target");
        theirs = other.attr("target");
    }
    // Plain arrays carry no row labels, so the rows are compared by position.
    return same_values(mine.attr("to_numpy")(), theirs.attr("to_numpy")());
}

// Builds the cache class for both datasets. `with_protected` adds the protected label to the
// parameters and `select` decides how a condition is read. The module `m` must already hold
// `PredictionCache` and `pd`.
py::object build_prediction_cache(py::module_& m, const char* name, bool with_protected, RowSelector select) {
    // The memo of `get_cache_query`, one for the class: the selected rows by cache and condition.
    py::object memo = modules().cache(py::arg("maxlen") = 128);
    pykit::ClassBuilder cls(m, name);
    cls.base(m.attr("PredictionCache")[py::make_tuple(m.attr("pd").attr("DataFrame"), m.attr("pd").attr("Series"))]);
    cls.attr("_query_memo", memo);

    // The parameters of `__init__` and `set_cache`: the table and the labels of its columns.
    const std::string table_parameters =
        with_protected ? "df: pd.DataFrame, target_label: str, protected_label: str, predicted_label: str"
                       : "df: pd.DataFrame, target_label: str, predicted_label: str";
    cls.define("__init__", "(self, " + table_parameters + ")", [with_protected](const pykit::Args& a) {
        py::object self = a["self"];
        // Set before the table because `get_cache_query` reads it; None means that no ready masks
        // exist.
        self.attr("_eval_cache") = py::none();
        if (with_protected)
            self.attr("set_cache")(a["df"], a["target_label"], a["protected_label"], a["predicted_label"]);
        else
            self.attr("set_cache")(a["df"], a["target_label"], a["predicted_label"]);
    });

    cls.define("get_cache_query", "(self, condition: str) -> pd.DataFrame",
               [memo, select](const pykit::Args& a) -> py::object {
                   py::object self = a["self"], condition = a["condition"];
                   // The cache object comes first in the key because `set_cache` finds its own
                   // entries by that place. The memo is shared by the instances, so the condition
                   // alone wouldn't tell their tables apart.
                   py::tuple key = py::make_tuple(self, condition);
                   if (memo.contains(key)) return memo[key];
                   py::object table = self.attr("_cache");
                   py::object masks = self.attr("_eval_cache");
                   // A ready mask saves evaluating the condition again. It fits because
                   // `set_cache` numbers the table's rows from 0; a condition without a mask is
                   // evaluated on the table itself.
                   py::object rows = !masks.is_none() && masks.contains(condition) ? table[masks[condition]]
                                                                                   : select(table, condition);
                   memo[key] = rows;
                   return rows;
               });
    // The cached table, or its rows that satisfy the condition.
    auto rows = [](const pykit::Args& a) -> py::object {
        // Without a condition the stored table itself is returned, not a copy, and the memo isn't
        // used.
        py::object self = a["self"], condition = a["condition"];
        return is_empty(condition) ? self.attr("_cache") : self.attr("get_cache_query")(condition);
    };
    cls.define("get_data", "(self, condition: str = '') -> pd.DataFrame", rows);
    // A column of those rows.
    auto column = [rows](const char* label) {
        // `label` is the name of an attribute, read at each call, so new labels given to
        // `set_cache` take effect at once. The pointer is kept in the closure, so it must be to a
        // string that outlives it, such as a literal.
        return [rows, label](const pykit::Args& a) -> py::object { return rows(a)[a["self"].attr(label)]; };
    };
    cls.define("get_target", "(self, condition: str = '') -> pd.Series", column("_target_label"));
    if (with_protected)
        cls.define("get_protected", "(self, condition: str = '') -> pd.Series", column("_protected_label"));
    else
        cls.define("get_protected", "(self, condition: str = '') -> None", [](const pykit::Args&) {});
    cls.define("get_predicted", "(self, condition: str = '') -> pd.Series", column("_predicted_label"));
    // Doesn't clear the memo, so masks have to be set before the first query on a new table, as
    // `cache_predictions` does.
    cls.define("set_eval_cache", "(self, eval_cache) -> None",
               [](const pykit::Args& a) { a["self"].attr("_eval_cache") = a["eval_cache"]; });
    cls.define("set_cache", "(self, " + table_parameters + ") -> None", [memo, with_protected](const pykit::Args& a) {
        py::object self = a["self"];
        // Numbering from 0 drops the labels left by a selection, and the new frame keeps the
        // caller's own labels untouched.
        self.attr("_cache") = a["df"].attr("reset_index")(py::arg("drop") = true);
        self.attr("_target_label") = a["target_label"];
        if (with_protected) self.attr("_protected_label") = a["protected_label"];
        self.attr("_predicted_label") = a["predicted_label"];
        // The rows selected from the former table are gone with it.
        py::object entries = memo.attr("d");
        // Walks over a copy of the keys, since a dict must not shrink while it is iterated. Keys
        // are matched by object identity, which leaves the entries of other caches in place, and
        // are read as tuples without a check.
        for (py::handle key : py::list(entries))
            if (PyTuple_GET_ITEM(key.ptr(), 0) == self.ptr()) entries.attr("__delitem__")(key);
    });
    return cls.build();
}

// `labels` must follow the order of the cache's `set_cache` parameters after the table, as they
// are unpacked by position.
void cache_predictions(py::handle self, py::handle cache_class, RowSelector select, py::object predictions,
                       py::tuple labels, py::handle condition) {
    const bool whole = is_empty(condition);
    py::object rows = whole ? predictions : select(predictions, condition);
    py::object cache = self.attr("_prediction_cache");
    if (cache.is_none()) {
        cache = cache_class(rows, *labels);
        self.attr("_prediction_cache") = cache;
    } else {
        // The existing object is refilled rather than replaced, so whoever holds it sees the new
        // predictions.
        cache.attr("set_cache")(rows, *labels);
    }
    // The validation masks describe the cached table only when it holds the whole validation part:
    // a table cached under a condition has its conditions evaluated on itself.
    cache.attr("set_eval_cache")(whole ? py::object(self.attr("_eval_cache")[modules().validation]) : py::none());
}

}  // namespace orva::pandas_datasets

namespace {

namespace pds = orva::pandas_datasets;
namespace bpd = orva::base_pandas_dataset;

// The parts of a simple dataset in the order of its checksum map.
std::vector<pds::ChecksumPart> checksum_parts(py::handle self) {
    // The last member marks the Series parts, which are made into frames for hashing. The order
    // here becomes the order of the map's keys.
    std::vector<pds::ChecksumPart> parts{
        {"x_train", self.attr("_x_train"), false}, {"x_valid", self.attr("_x_valid"), false},
        {"x_test", self.attr("_x_test"), false},   {"y_train", self.attr("_y_train"), true},
        {"y_valid", self.attr("_y_valid"), true},  {"y_test", self.attr("_y_test"), true},
    };
    // The three prediction keys are added together or not at all.
    if (py::bool_(self.attr("has_predictions"))) {
        parts.push_back({"prediction_train", self.attr("_prediction_train"), true});
        parts.push_back({"prediction_valid", self.attr("_prediction_valid"), true});
        parts.push_back({"prediction_test", self.attr("_prediction_test"), true});
    }
    return parts;
}

}  // namespace

ORVA_MODULE("orva.datasets.pandas.simple_pandas_dataset", m) {
    pykit::import_names(m, "functools", {"lru_cache"});
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    pykit::import_names(m, "typing", {"List", "Optional", "Sequence", "Tuple"});
    pykit::import_names(m, "orva.datasets", {"AbstractDataset", "DatasetSegment", "PredictionCache", "SimpleDataset"});
    pykit::import_names(m, "orva.datasets.utils", {"hash_pandas_df"});
    pykit::import_names(m, "orva.datasets.pandas.base_pandas_dataset", {"BasePandasDatasetMixin"});

    // Comes after the imports above, since the cache class takes its base from the module's
    // `PredictionCache` and `pd`.
    py::object cache_class = pds::build_prediction_cache(m, "SimplePandasPredictionCache", false, &pds::select_rows);

    py::object mixin = m.attr("BasePandasDatasetMixin");
    py::object pd = m.attr("pd");
    pykit::ClassBuilder cls(m, "SimplePandasDataset");
    // The mixin is listed first, so its implementations are found before those of the interface
    // class.
    cls.base(mixin).base(m.attr("SimpleDataset")[py::make_tuple(pd.attr("DataFrame"), pd.attr("Series"))]);
    cls.doc("Implementation of the Simple dataset class using pandas and numpy");

    // The shared base's parameters, and `is_algorithmic`: the base reads its own by name.
    cls.define("__init__", std::string("(self, ") + bpd::kInitParameters + ", is_algorithmic: bool = False)",
               [](const pykit::Args& a) {
                   py::object self = a["self"];
                   // Must come first: the checksums read the parts, `has_predictions` and the
                   // `_checksum` dict from `self`.
                   bpd::init(a);
                   // The final `true` gives an algorithmic dataset a "0" for each of its parts,
                   // target and predictions included.
                   pds::store_checksums(self, checksum_parts(self), pds::truthy(a["is_algorithmic"]), true);
                   self.attr("_prediction_cache") = py::none();
               });

    cls.define("compare_feature",
               "(self, other_dataset: AbstractDataset[pd.DataFrame, pd.Series], afeature: str) -> bool",
               [](const pykit::Args& a) {
                   return pds::compare_feature(a["self"], a["other_dataset"], a["afeature"], false);
               });

    py::object segments = m.attr("DatasetSegment");
    cls.define(
        "filter",
        "(self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL) -> 'SimplePandasDataset'",
        [m](const pykit::Args& a) {
            py::object self = a["self"], condition = a["condition"];
            // With `false` the parts outside the chosen segment are carried over unfiltered, so
            // filtering the training part keeps validation and test whole.
            py::dict args = pds::filtered_parts(self, condition, a["dataset_segment"], false);
            args["feature_names"] = self.attr("all_feature_names");
            args["categorical_features"] = self.attr("categorical_features");
            args["continuous_features"] = self.attr("continuous_features");
            args["date_features"] = self.attr("date_feature_names");
            args["id_features"] = self.attr("id_feature_names");
            args["history"] = self.attr("history");
            args["name"] = pds::derived_name(self, condition);
            args["target_name"] = self.attr("target_name");
            args["target_categorical"] = self.attr("target_categorical");
            // The derived dataset isn't hashed; its checksums are "0" and its name carries the
            // condition.
            args["is_algorithmic"] = true;
            // The class is looked up in the module at call time, so it can be named here before it
            // is built. The result is a `SimplePandasDataset` even when `self` is of a subclass.
            return m.attr("SimplePandasDataset")(**args);
        });

    cls.define("cache_predictions", "(self, predictions: pd.DataFrame, prediction_name: str, condition: str) -> None",
               [cache_class](const pykit::Args& a) {
                   py::object self = a["self"];
                   // Passes two labels, target and predicted, because this cache class was built
                   // without a protected column.
                   pds::cache_predictions(self, cache_class, &pds::select_rows, a["predictions"],
                                          py::make_tuple(self.attr("target_name"), a["prediction_name"]),
                                          a["condition"]);
               });

    // Gives None until `cache_predictions` has run once.
    cls.define("get_predictions_cache", "(self) -> Optional[SimplePandasPredictionCache]",
               [](const pykit::Args& a) { return py::object(a["self"].attr("_prediction_cache")); });
    cls.build();
}
