// orva.datasets.pandas.base_pandas_dataset: BasePandasDatasetMixin, the pandas implementation of
// the dataset interface that the concrete pandas datasets share: construction, the simple
// accessors, split views, feature kinds and re-typing, single-feature reads and condition masks.
//
// This file is the module's body. Further members join the finished class from files
// base_pandas_dataset_<topic>.cpp (module parts, run after this body): see
// base_pandas_dataset.hpp for `add_method` and `memoise`.
#include "pykit/idioms.hpp"
#include "orva/datasets/pandas/base_pandas_dataset.hpp"

#include "orva/datasets/conditions.hpp"

#include <array>
#include <vector>

namespace py = pybind11;

namespace orva::base_pandas_dataset {

namespace {

struct State {
    py::object pd;
    py::object concat;
    py::object DataFrame;
    py::object Series;
    py::object int64;
    py::object is_numeric_dtype;
    py::object uuid4;
    py::object lru_cache;
    py::object segments;  // DatasetSegment
    py::object all, training, validation;
    py::object cache;     // orva.datasets.utils.Cache
    py::object pandas_backend;
    py::object ensure_mutual_exclusion;
    py::str empty{""};
};

State* g_state = nullptr;  // set once by the module body, kept for the life of the process

State& state() { return *g_state; }

[[noreturn]] void value_error(const std::string& message) { pykit::raise(PyExc_ValueError, message); }

using pykit::contains;
using pykit::text;

py::set set_of(py::handle values) {
    PyObject* s = PySet_New(values.ptr());
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::set>(s);
}

py::list copy_list(py::handle values) {
    PyObject* l = PySequence_List(values.ptr());
    if (!l) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(l);
}

py::object set_op(py::handle a, const char* op, py::handle b) { return a.attr(op)(b); }

// The distinct items of `values` that `keep` accepts, in their first order.
template <typename Keep>
py::list distinct(py::handle values, Keep keep) {
    py::list out;
    py::set seen;
    for (auto v : values) {
        if (contains(seen, v) || !keep(v)) continue;
        seen.add(v);
        out.append(v);
    }
    return out;
}

// `:` in a subscript.
py::slice whole() { return py::slice(py::none(), py::none(), py::none()); }

py::object reset(py::handle part) { return part.attr("reset_index")(py::arg("drop") = true); }

// The feature table with its nullable columns read as NumPy reads numbers and text: a nullable
// integer, float or boolean column becomes floats with NaN where a value is missing (its own NumPy
// type when none is), a string column objects with NaN where a value is missing. Every other
// column stays as it is.
py::object plain_columns(py::object part) {
    if (!py::hasattr(part, "dtypes")) return part;
    py::module_ pd = py::module_::import("pandas"), np = py::module_::import("numpy");
    py::object masked = pd.attr("api").attr("extensions").attr("ExtensionDtype");
    py::object string_dtype = pd.attr("StringDtype");
    py::object copy = py::none();
    py::ssize_t i = 0;
    for (py::handle dtype : part.attr("dtypes")) {
        py::ssize_t position = i++;
        if (!py::isinstance(dtype, masked)) continue;
        std::string kind = py::str(py::getattr(dtype, "kind", py::str("O")));
        bool numbers = kind == "b" || kind == "i" || kind == "u" || kind == "f";
        bool text = py::isinstance(dtype, string_dtype);
        if (!numbers && !text) continue;
        if (copy.is_none()) copy = part.attr("copy")();
        py::object column = part.attr("iloc")[py::make_tuple(whole(), position)];
        bool missing = pykit::truthy(column.attr("isna")().attr("any")());
        py::object plain;
        if (text)
            plain = column.attr("astype")("object").attr("where")(column.attr("notna")(), np.attr("nan"));
        else if (missing)
            plain = column.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = np.attr("nan"));
        else
            plain = column.attr("to_numpy")(py::arg("dtype") = dtype.attr("numpy_dtype"));
        copy.attr("isetitem")(position, plain);
    }
    return copy.is_none() ? part : copy;
}

// An empty feature table for an absent part: the feature names as columns, typed like the columns
// of the first feature table that was given (when it has as many), so that stacking the parts
// keeps every column's type. Untyped empty columns would turn an integer column of the stack
// into objects.
py::object feature_placeholder(py::handle feature_names, py::handle given) {
    State& st = state();
    py::object empty = st.DataFrame(py::arg("columns") = feature_names);
    if (!given.is_none() && py::len(given.attr("columns")) == py::len(empty.attr("columns"))) {
        py::object no_rows = given.attr("iloc")[py::make_tuple(py::slice(0, 0, 1), whole())];
        for (std::size_t i = 0; i < py::len(empty.attr("columns")); ++i)
            empty.attr("isetitem")(i, no_rows.attr("iloc")[py::make_tuple(whole(), i)]);
    }
    return empty;
}

// The parts of one kind of data (features, target or prediction) stacked into one table numbered
// 0..n-1, and the parts numbered 0..n-1 each. A part whose columns and types the stack keeps is its
// rows of the stack (a view: the data is held once); any other part (an empty one, or one whose
// types the stacking changes) is a copy of its own.
struct HeldOnce {
    py::object stack;
    std::array<py::object, 3> parts;
};

// Whether the stack holds `part`'s columns as they are: same labels in the same order, same types
// (same name for a column).
bool stack_keeps(py::handle part, py::handle stack) {
    if (py::hasattr(part, "columns")) {
        py::object columns = part.attr("columns"), stacked = stack.attr("columns");
        return pykit::truthy(columns.attr("equals")(stacked)) && columns.attr("names").equal(stacked.attr("names")) &&
               pykit::truthy(part.attr("dtypes").attr("equals")(stack.attr("dtypes")));
    }
    return part.attr("dtype").equal(stack.attr("dtype")) && part.attr("name").equal(stack.attr("name"));
}

// The feature tables `given` stacked block by block: each block of the stack is one concatenation
// of the parts' blocks that hold the same columns, so the stack is consolidated as it is made.
// concat cuts a block whose columns are not side by side (integers around a float column) into
// pieces, which consolidation then copies together again, three copies of the data at once.
// None unless every part has the same columns of the same types, and every part with rows holds
// them consolidated in one layout of NumPy blocks (the same types at the same columns): concat
// serves the others.
py::object stacked_by_blocks(const std::array<py::object, 3>& given) {
    py::module_ np = py::module_::import("numpy");
    const py::object& first = given[0];
    py::object reference = py::none();  // the blocks of the first part with rows
    std::vector<py::list> pieces;       // per block, the parts' values
    Py_ssize_t rows = 0;
    for (const auto& part : given) {
        if (!py::isinstance(part, state().DataFrame) || !pykit::truthy(part.attr("columns").attr("equals")(first.attr("columns"))) ||
            !part.attr("columns").attr("names").equal(first.attr("columns").attr("names")) ||
            !pykit::truthy(part.attr("dtypes").attr("equals")(first.attr("dtypes"))))
            return py::none();
        if (py::len(part) == 0) continue;
        py::object mgr = part.attr("_mgr");
        if (!pykit::truthy(mgr.attr("is_consolidated")())) return py::none();
        py::tuple blocks = mgr.attr("blocks");
        if (reference.is_none()) {
            reference = blocks;
            pieces.resize(py::len(blocks));
        }
        py::tuple first_blocks = reference;
        if (py::len(blocks) != py::len(first_blocks)) return py::none();
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            py::object block = blocks[k], like = first_blocks[k];
            py::object values = block.attr("values");
            if (!py::isinstance<py::array>(values) || !block.attr("dtype").equal(like.attr("dtype")) ||
                !pykit::truthy(np.attr("array_equal")(block.attr("mgr_locs").attr("as_array"),
                                                      like.attr("mgr_locs").attr("as_array"))))
                return py::none();
            pieces[k].append(values);
        }
        rows += py::len(part);
    }
    if (reference.is_none()) return py::none();
    // pandas' block constructors are internals: a pandas without them stacks through concat.
    py::object make_block, block_manager;
    try {
        make_block = py::module_::import("pandas.core.internals.api").attr("make_block");
        block_manager = py::module_::import("pandas.core.internals").attr("BlockManager");
        if (!py::hasattr(state().DataFrame, "_from_mgr")) return py::none();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
        return py::none();
    }
    py::list blocks;
    py::tuple first_blocks = reference;
    for (std::size_t k = 0; k < pieces.size(); ++k)
        blocks.append(make_block(np.attr("concatenate")(pieces[k], py::arg("axis") = 1),
                                 py::arg("placement") = first_blocks[k].attr("mgr_locs").attr("as_array")));
    py::list axes;
    axes.append(first.attr("columns"));
    axes.append(state().pd.attr("RangeIndex")(rows));
    py::object manager = block_manager(py::tuple(blocks), axes);
    return state().DataFrame.attr("_from_mgr")(manager, py::arg("axes") = manager.attr("axes"));
}

HeldOnce held_once(const std::array<py::object, 3>& given) {
    State& st = state();
    HeldOnce held;
    // The parts' own row labels play no part in the stack (ignore_index numbers it 0..n-1, as
    // resetting it would), and concat copies: the stack never shares the caller's data.
    held.stack = stacked_by_blocks(given);
    if (held.stack.is_none())
        held.stack = st.concat(py::make_tuple(given[0], given[1], given[2]), py::arg("ignore_index") = true);
    // Columns of one type in one block before any view is taken: pandas merges them on first use
    // otherwise, into new memory of whichever table is used, the views keeping the old blocks.
    if (py::hasattr(held.stack, "columns")) held.stack.attr("_consolidate_inplace")();
    py::object range = st.pd.attr("RangeIndex");
    Py_ssize_t offset = 0;
    for (std::size_t i = 0; i < given.size(); ++i) {
        const Py_ssize_t rows = py::len(given[i]);
        if (rows > 0 && stack_keeps(given[i], held.stack))
            held.parts[i] = held.stack.attr("iloc")[py::slice(offset, offset + rows, 1)].attr("set_axis")(
                range(rows), py::arg("axis") = 0, py::arg("copy") = false);
        else
            held.parts[i] = reset(given[i]);
        offset += rows;
    }
    return held;
}

}  // namespace

void check_rows(py::handle part, const char* part_name, py::handle features, const char* features_name) {
    if (part.is_none()) return;
    const auto rows = py::len(features), given = py::len(part);
    if (rows != given)
        value_error("Expecting " + std::to_string(rows) + " rows in " + part_name + " (as in " + features_name +
                    ") but you provided " + std::to_string(given) + ".");
}

void init(const pykit::Args& a) {
    State& st = state();
    // The parts and the kind lists are replaced below by what the dataset keeps.
    py::object self = a["self"], feature_names = a["feature_names"], prediction_name = a["prediction_name"];
    py::object x_train = a["x_train"], y_train = a["y_train"], prediction_train = a["prediction_train"];
    py::object x_valid = a["x_valid"], y_valid = a["y_valid"], prediction_valid = a["prediction_valid"];
    py::object x_test = a["x_test"], y_test = a["y_test"], prediction_test = a["prediction_test"];
    py::object categorical_features = a["categorical_features"], continuous_features = a["continuous_features"];
    py::object date_features = a["date_features"], id_features = a["id_features"];
    py::object target_name = a["target_name"], history = a["history"];
    // 1-3: names, kinds and history.
    if (feature_names.is_none()) value_error("No feature names specified.");
    self.attr("_target_name") = target_name.is_none() ? py::object(py::str("target")) : target_name;
    self.attr("_prediction_name") = prediction_name;
    if (categorical_features.is_none()) categorical_features = py::list();
    if (continuous_features.is_none()) continuous_features = py::list();
    // The identifier and date lists are the dataset's own copies: re-typing edits them in place.
    date_features = date_features.is_none() ? py::list() : copy_list(date_features);
    id_features = id_features.is_none() ? py::list() : copy_list(id_features);
    self.attr("_history") = history.is_none() ? py::list() : history;

    // 4: placeholders for the absent parts.
    const py::object given_x = !x_train.is_none() ? x_train : !x_valid.is_none() ? x_valid : x_test;
    auto features_or_empty = [&](py::object x) { return x.is_none() ? feature_placeholder(feature_names, given_x) : x; };
    auto target_or_empty = [&](py::object y) {
        return y.is_none() ? st.Series(py::arg("dtype") = st.int64, py::arg("name") = self.attr("_target_name")) : y;
    };
    const py::object passed_y_train = y_train, passed_y_valid = y_valid, passed_y_test = y_test;
    const py::object passed_p_train = prediction_train, passed_p_valid = prediction_valid, passed_p_test = prediction_test;
    x_train = features_or_empty(x_train);
    y_train = target_or_empty(y_train);
    x_valid = features_or_empty(x_valid);
    y_valid = target_or_empty(y_valid);
    x_test = features_or_empty(x_test);
    y_test = target_or_empty(y_test);
    auto prediction_or_empty = [&](py::object p, py::handle y) {
        return p.is_none() ? st.Series(py::arg("dtype") = y.attr("dtype"), py::arg("name") = prediction_name) : p;
    };
    prediction_train = prediction_or_empty(prediction_train, y_train);
    prediction_valid = prediction_or_empty(prediction_valid, y_valid);
    prediction_test = prediction_or_empty(prediction_test, y_test);

    // 5: every kind name is a feature.
    const std::pair<py::object*, const char*> kinds[] = {
        {&categorical_features, "Categorical feature \""}, {&continuous_features, "Continuous feature \""},
        {&date_features, "Date feature \""}, {&id_features, "ID feature\" "}};
    for (const auto& [list, prefix] : kinds)
        for (auto n : set_of(*list))
            if (!contains(feature_names, n)) value_error(prefix + text(n) + "\" not present in features.");

    // 6-7: categorical and continuous exclude each other, and exclude identifier and date features.
    py::list both = py::list(set_op(set_of(categorical_features), "intersection", set_of(continuous_features)));
    if (py::len(both) > 0) value_error("Features " + text(both) + " are  both categorical and continuous.");
    py::object id_or_date = set_op(set_of(id_features), "union", set_of(date_features));
    auto neither_id_nor_date = [&](py::handle n) { return !contains(id_or_date, n); };
    categorical_features = distinct(categorical_features, neither_id_nor_date);
    continuous_features = distinct(continuous_features, neither_id_nor_date);

    // 8-9: the parts, numbered 0..n-1, and the remaining fields.
    // Each kind of data is held once: stacked, with every part that the stack holds unchanged as
    // its rows of the stack.
    const HeldOnce features = held_once({plain_columns(x_train), plain_columns(x_valid), plain_columns(x_test)});
    const HeldOnce targets = held_once({y_train, y_valid, y_test});
    const HeldOnce predictions = held_once({prediction_train, prediction_valid, prediction_test});
    self.attr("_x_train") = features.parts[0];
    self.attr("_x_valid") = features.parts[1];
    self.attr("_x_test") = features.parts[2];
    self.attr("_y_train") = targets.parts[0];
    self.attr("_y_valid") = targets.parts[1];
    self.attr("_y_test") = targets.parts[2];
    self.attr("_prediction_train") = predictions.parts[0];
    self.attr("_prediction_valid") = predictions.parts[1];
    self.attr("_prediction_test") = predictions.parts[2];
    self.attr("_feature_names") = feature_names;
    self.attr("_categorical_features") = categorical_features;
    self.attr("_continuous_features") = continuous_features;
    self.attr("_date_features") = date_features;
    self.attr("_id_features") = id_features;
    self.attr("_target_categorical") = a["target_categorical"];
    self.attr("_prediction_categorical") = a["prediction_categorical"];
    self.attr("_name") = a["name"];
    self.attr("_id") = py::str(st.uuid4());

    // 10-12: every feature has a kind; every part has the features' columns.
    const auto num_features = py::len(feature_names);
    auto columns_of = [](py::handle x) { return py::len(x.attr("columns")); };
    const auto num_train = columns_of(x_train), num_valid = columns_of(x_valid), num_test = columns_of(x_test);
    py::object kinds_union = set_op(set_op(set_of(categorical_features), "union", set_of(continuous_features)), "union",
                                    id_or_date);
    py::object unspecified = set_op(set_of(feature_names), "difference", kinds_union);
    if (py::len(unspecified) > 0) value_error("Category of features " + text(unspecified) + "  are not specified.");
    if (num_features != num_train)
        value_error("Expecting " + std::to_string(num_train) + " feature names  but you provided " +
                    std::to_string(num_features) + ".");
    if (num_valid != num_train)
        value_error("Expecting " + std::to_string(num_train) + " features in validation data but you provided " +
                    std::to_string(num_valid) + ".");
    if (num_test != num_train)
        value_error("Expecting " + std::to_string(num_train) + " features in test data but you provided " +
                    std::to_string(num_test) + ".");
    check_rows(passed_y_train, "y_train", x_train, "x_train");
    check_rows(passed_y_valid, "y_valid", x_valid, "x_valid");
    check_rows(passed_y_test, "y_test", x_test, "x_test");
    check_rows(passed_p_train, "prediction_train", x_train, "x_train");
    check_rows(passed_p_valid, "prediction_valid", x_valid, "x_valid");
    check_rows(passed_p_test, "prediction_test", x_test, "x_test");

    // 13: positions of the date, identifier and other features.
    py::list date_indices, id_indices, others;
    Py_ssize_t position = 0;
    for (auto n : feature_names) {
        const bool is_date = contains(date_features, n), is_id = contains(id_features, n);
        if (is_date) date_indices.append(position);
        if (is_id) id_indices.append(position);
        if (!is_date && !is_id) others.append(position);
        ++position;
    }
    self.attr("_date_indices") = date_indices;
    self.attr("_id_indices") = id_indices;
    self.attr("_non_date_id_indices") = others;

    // 14-16: the stacked and the side-by-side tables.
    // The side-by-side tables hold the columns of the parts they join, not copies of them, and the
    // parts are rows of the stacked tables where these keep their types: the data is held once.
    // Columns are replaced, never written into, so no table sees another's changes.
    auto beside = [&](py::object left, py::object right) {
        return st.concat(py::make_tuple(left, right), py::arg("axis") = 1, py::arg("copy") = false);
    };
    self.attr("_all_features") = features.stack;
    self.attr("_all_target") = targets.stack;
    self.attr("_all_prediction") = predictions.stack;
    self.attr("_all_data") = beside(self.attr("_all_features"), self.attr("_all_target"));
    self.attr("_all_training") = beside(self.attr("_x_train"), self.attr("_y_train"));
    self.attr("_all_validation") = beside(self.attr("_x_valid"), self.attr("_y_valid"));
    self.attr("_all_testing") = beside(self.attr("_x_test"), self.attr("_y_test"));
    if (py::bool_(self.attr("has_predictions"))) {
        self.attr("_all_data") = beside(self.attr("_all_data"), self.attr("_all_prediction"));
        self.attr("_all_training") = beside(self.attr("_all_training"), self.attr("_prediction_train"));
        self.attr("_all_validation") = beside(self.attr("_all_validation"), self.attr("_prediction_valid"));
        self.attr("_all_testing") = beside(self.attr("_all_testing"), self.attr("_prediction_test"));
    }

    // 17-18: checksums for the concrete dataset to fill, one empty mask cache per part.
    self.attr("_overall_checksum") = "";
    self.attr("_checksum") = py::dict();
    py::dict eval_cache;
    for (auto segment : st.segments) eval_cache[segment] = st.cache();
    self.attr("_eval_cache") = eval_cache;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Feature views and typing

py::object positions_view(py::handle self, const char* frame, const char* positions) {
    return self.attr(frame).attr("iloc")[py::make_tuple(whole(), self.attr(positions))];
}

py::tuple names_at(py::handle self, const char* positions) {
    py::list names;
    py::object feature_names = self.attr("_feature_names");
    for (auto i : self.attr(positions)) names.append(feature_names[i]);
    return py::tuple(names);
}

// Assigning the categorical (or continuous) names: the given names take that kind, every other
// feature that is neither an identifier nor a date the other kind; given identifier or date
// features leave those lists.
void retype(py::object self, py::object value, bool categorical) {
    State& st = state();
    py::set given = set_of(value);
    py::object restricted = set_of(self.attr("get_restricted_features")());
    py::object known = set_op(set_of(self.attr("_feature_names")), "union", restricted);
    py::object unknown = set_op(given, "difference", known);
    if (py::len(unknown) > 0) value_error("Feature(s) " + text(unknown) + " not in dataset features.");
    py::object chosen = set_op(given, "difference", restricted);
    py::list named = distinct(value, [&](py::handle n) { return contains(chosen, n); });
    py::object ids = self.attr("_id_features"), dates = self.attr("_date_features");
    py::list rest = distinct(self.attr("_feature_names"), [&](py::handle n) {
        return !contains(chosen, n) && !contains(ids, n) && !contains(dates, n);
    });
    self.attr(categorical ? "_categorical_features" : "_continuous_features") = named;
    self.attr(categorical ? "_continuous_features" : "_categorical_features") = rest;
    st.ensure_mutual_exclusion(named, py::list(py::make_tuple(ids, dates)));
}

// One feature's column from `frame`, restricted by `mask` (a condition on `segment`) when given.
py::object feature_column(py::object self, py::object name, py::object mask, const char* frame, py::object segment) {
    State& st = state();
    try {
        if (st.empty.equal(mask)) return self.attr(frame)[name];
        py::object rows = self.attr("get_eval")(segment, mask);
        py::object column = self.attr(frame)[name];
        return column[rows];
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        py::raise_from(e, PyExc_ValueError, ("Unknown feature " + text(name)).c_str());
        throw py::error_already_set();
    }
}

// The mask of `condition` on `segment`, kept in the part's bounded cache.
py::object get_eval(py::object self, py::object segment, py::object condition) {
    py::object cache = self.attr("_eval_cache")[segment];
    if (contains(cache, condition)) return cache[condition];
    // The engine's form of the frame's columns is kept with the dataset, per part.
    py::dict d = self.attr("__dict__");
    py::str key("_condition_columns");
    if (!d.contains(key)) d[key] = py::dict();
    py::dict per_part = d[key];
    if (!per_part.contains(segment)) per_part[segment] = py::dict();
    py::object mask = orva::conditions::mask(segment_frame(self, segment), condition, per_part[segment]);
    cache[condition] = mask;
    return mask;
}

}  // namespace

py::object add_method(py::module_& m, const char* name, const pykit::Signature& signature, pykit::Body body) {
    py::object fn = pykit::function_from(name, std::string(kClass) + "." + name, kModule, signature,
                                         m.attr("__dict__"), std::move(body));
    m.attr(kClass).attr(name) = fn;
    return fn;
}

void memoise(py::module_& m, const char* name) {
    py::object cls = m.attr(kClass);
    cls.attr(name) = state().lru_cache(py::arg("maxsize") = 128)(cls.attr("__dict__")[name]);
}

py::object segment_all(py::module_& m) { return m.attr("DatasetSegment").attr("ALL"); }

py::object segment_frame(py::handle self, py::handle segment) {
    State& st = state();
    if (segment.is(st.all)) return self.attr("_all_data");
    if (segment.is(st.training)) return self.attr("_x_train");
    if (segment.is(st.validation)) return self.attr("_x_valid");
    return self.attr("_x_test");
}

}  // namespace orva::base_pandas_dataset

namespace {

namespace bpd = orva::base_pandas_dataset;

// Help texts of the members that have one.
constexpr const char* kFeatureNamesDoc =
    "Return the names of the features stored in the dataset excluding the id\nand date features";

#define ORVA_FEATURE_DOC(what) \
    what "\n\nArgs:\n    name: The name of the feature.\n    mask: A condition selecting the rows, or ''.\n"

}  // namespace

ORVA_MODULE("orva.datasets.pandas.base_pandas_dataset", m) {
    m.attr("__doc__") = "Implementation of the Simple dataset class using pandas and numpy";
    m.attr("uuid") = py::module_::import("uuid");
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    pykit::import_names(m, "functools", {"lru_cache"});
    pykit::import_names(m, "typing", {"Any", "Dict", "Iterable", "List", "Optional", "Sequence", "Tuple", "Union"});
    pykit::import_names(m, "orva.datasets.abstract_dataset", {"AbstractDataset", "DatasetSegment"});
    pykit::import_names(m, "orva.datasets.backend", {"DataBackend"});
    pykit::import_names(m, "orva.dataprofile", {"DataProfile", "FeatureDataProfile", "FeatureType"});
    pykit::import_names(m, "orva.utils", {"ensure_mutual_exclusion"});
    pykit::import_names(m, "orva.datasets.utils", {"Cache"});

    if (!bpd::g_state) {
        auto* st = new bpd::State();
        st->pd = m.attr("pd");
        st->concat = st->pd.attr("concat");
        st->DataFrame = st->pd.attr("DataFrame");
        st->Series = st->pd.attr("Series");
        st->int64 = m.attr("np").attr("int64");
        st->is_numeric_dtype = st->pd.attr("api").attr("types").attr("is_numeric_dtype");
        st->uuid4 = m.attr("uuid").attr("uuid4");
        st->lru_cache = m.attr("lru_cache");
        st->segments = m.attr("DatasetSegment");
        st->all = st->segments.attr("ALL");
        st->training = st->segments.attr("TRAINING");
        st->validation = st->segments.attr("VALIDATION");
        st->cache = m.attr("Cache");
        st->pandas_backend = m.attr("DataBackend").attr("PANDAS");
        st->ensure_mutual_exclusion = m.attr("ensure_mutual_exclusion");
        bpd::g_state = st;
    }

    py::dict ns = m.attr("__dict__");
    auto ann = [&](const char* text) { return py::eval(text, ns); };
    pykit::ClassBuilder cls(m, bpd::kClass);
    auto field = [](const char* name) { return [name](py::object self) { return py::object(self.attr(name)); }; };
    auto count = [](const char* name) { return [name](py::object self) { return py::len(self.attr(name)); }; };
    py::object table = ann("pd.DataFrame"), column = ann("pd.Series"), names = ann("Tuple[str, ...]");
    py::object str_type = ann("str"), int_type = ann("int"), bool_type = ann("bool");

    // 1: the constructor, declared abstract: each concrete dataset calls it from its own.
    py::object init = pykit::function_from("__init__", cls.qualified("__init__"), bpd::kModule,
                                           std::string("(self, ") + bpd::kInitParameters + ")", ns,
                                           pykit::make_body(&bpd::init));
    cls.add("__init__", init);
    py::module_::import("abc").attr("abstractmethod")(init);

    // 2-14: backend, identity, counts.
    cls.property("data_backend", [](py::object) { return bpd::state().pandas_backend; }, nullptr,
                 ann("DataBackend"));
    cls.property("overall_checksum", field("_overall_checksum"), nullptr, str_type);
    cls.property("checksum", field("_checksum"), nullptr, ann("Dict[str, str]"));
    cls.property("history", field("_history"), nullptr, ann("List[Tuple[str, str, dict]]"));
    cls.property("id", field("_id"), nullptr, str_type);
    cls.property("name", field("_name"), nullptr, str_type);
    cls.property("number_of_features", count("_feature_names"), nullptr, int_type);
    cls.property("number_of_id_features", count("_id_features"), nullptr, int_type);
    cls.property("number_of_date_features", count("_date_features"), nullptr, int_type);
    cls.property("number_of_samples", [](py::object self) {
        return py::len(self.attr("_x_train")) + py::len(self.attr("_x_valid")) + py::len(self.attr("_x_test"));
    }, nullptr, int_type);
    cls.property("number_of_training_samples", count("_x_train"), nullptr, int_type);
    cls.property("number_of_validation_samples", count("_x_valid"), nullptr, int_type);
    cls.property("number_of_testing_samples", count("_x_test"), nullptr, int_type);

    // 15-35: tables and columns; the split views select columns by position.
    cls.property("all_features", field("_all_features"), nullptr, table);
    auto views = [&](const char* suffix, const char* frame) {
        for (const auto& [kind, positions] : {std::pair{"features", "_non_date_id_indices"},
                                               std::pair{"id_features", "_id_indices"},
                                               std::pair{"date_features", "_date_indices"}}) {
            py::str name(std::string(kind) + suffix);
            cls.property(name.cast<std::string>().c_str(), [frame, positions](py::object self) {
                return bpd::positions_view(self, frame, positions);
            }, nullptr, table);
        }
    };
    views("", "_all_features");
    views("_training", "_x_train");
    cls.property("target_training", field("_y_train"), nullptr, column);
    views("_validation", "_x_valid");
    cls.property("target_validation", field("_y_valid"), nullptr, column);
    views("_testing", "_x_test");
    cls.property("target_testing", field("_y_test"), nullptr, column);
    cls.property("target", field("_all_target"), nullptr, column);
    cls.property("prediction", field("_all_prediction"), nullptr, column);
    cls.property("prediction_training", field("_prediction_train"), nullptr, column);
    cls.property("prediction_validation", field("_prediction_valid"), nullptr, column);
    cls.property("prediction_testing", field("_prediction_test"), nullptr, column);

    // 36-48: kinds and names.
    auto tuple_of = [](const char* name) { return [name](py::object self) { return py::tuple(self.attr(name)); }; };
    cls.property_rw("categorical_features", tuple_of("_categorical_features"),
                    [](py::object self, py::object value) { bpd::retype(self, value, true); },
                    "Return the names of the categorical features stored in the dataset", names);
    cls.property_rw("continuous_features", tuple_of("_continuous_features"),
                    [](py::object self, py::object value) { bpd::retype(self, value, false); },
                    "Returns the names of the continuous features stored in the dataset", names);
    cls.property("all_feature_names", tuple_of("_feature_names"),
                 "Return the names of the features stored in the dataset", names);
    cls.property("feature_names", [](py::object self) {
        py::object ids = self.attr("_id_features"), dates = self.attr("_date_features");
        py::list out;
        for (auto n : self.attr("_feature_names"))
            if (!bpd::contains(ids, n) && !bpd::contains(dates, n)) out.append(n);
        return py::tuple(out);
    }, kFeatureNamesDoc, names);
    cls.property("id_feature_names", [](py::object self) { return bpd::names_at(self, "_id_indices"); },
                 "Return the names of the features that store ids", names);
    cls.property("date_feature_names", [](py::object self) { return bpd::names_at(self, "_date_indices"); },
                 "Return the names of the features that store dates", names);
    cls.property("target_categorical", [](py::object self) { return self.attr("is_target_categorical")(); },
                 nullptr, bool_type);
    cls.property("prediction_categorical", [](py::object self) {
        return py::bool_(self.attr("has_predictions")) ? py::object(self.attr("_prediction_categorical"))
                                                       : py::object(self.attr("target_categorical"));
    }, nullptr, bool_type);
    cls.property("target_name", field("_target_name"), nullptr, str_type);
    cls.property("prediction_name", field("_prediction_name"), nullptr, ann("Optional[str]"));
    cls.property("has_predictions", [](py::object self) { return !self.attr("_prediction_name").is_none(); },
                 nullptr, bool_type);

    // 49-52: one feature's column, restricted by a condition.
    const std::tuple<const char*, const char*, const char*, const char*> readers[] = {
        {"feature", "_all_features", "ALL", ORVA_FEATURE_DOC("Returns all data in the dataset for the specified feature.")},
        {"feature_training", "_x_train", "TRAINING", ORVA_FEATURE_DOC("Returns training data for the specified feature.")},
        {"feature_validation", "_x_valid", "VALIDATION", ORVA_FEATURE_DOC("Returns validation data for the specified feature.")},
        {"feature_testing", "_x_test", "TESTING", ORVA_FEATURE_DOC("Returns testing data for the specified feature.")},
    };
    for (const auto& [name, frame, part, doc] : readers) {
        py::object segment = m.attr("DatasetSegment").attr(part);
        cls.define(name, "(self, name: str, mask: str = '') -> pd.Series", [frame, segment](const pykit::Args& a) {
            return bpd::feature_column(a["self"], a["name"], a["mask"], frame, segment);
        }, doc);
    }

    // 53-63: kind tests and plain answers.
    auto self_field = [](const char* name) {
        return [name](const pykit::Args& a) { return py::object(a["self"].attr(name)); };
    };
    // Whether the feature is in the list `list`.
    auto listed = [](const char* list) {
        return [list](const pykit::Args& a) { return bpd::contains(a["self"].attr(list), a["afeature"]); };
    };
    cls.define("is_target_categorical", "(self) -> bool", self_field("_target_categorical"));
    cls.define("is_numerical", "(self, afeature: str) -> bool", [](const pykit::Args& a) {
        return bpd::state().is_numeric_dtype(a["self"].attr("_all_data")[a["afeature"]]);
    });
    cls.define("is_categorical_feature", "(self, afeature: str) -> bool", listed("_categorical_features"));
    cls.define("is_continuous_feature", "(self, afeature: str) -> bool", listed("_continuous_features"));
    cls.define("is_target_continuous", "(self) -> bool",
               [](const pykit::Args& a) { return !py::bool_(a["self"].attr("_target_categorical")); });
    cls.define("is_id_feature", "(self, afeature: str) -> bool", listed("_id_features"));
    cls.define("is_date_feature", "(self, afeature: str) -> bool", listed("_date_features"));
    cls.define("get_restricted_features", "(self) -> Tuple[str, ...]",
               [](const pykit::Args& a) { return py::make_tuple(a["self"].attr("_target_name")); });
    cls.define("get_dataset_history", "(self) -> List[Tuple[str, str, dict]]", self_field("history"));
    cls.define("get_dataset_checksum", "(self) -> Dict[str, str]", self_field("_checksum"));
    cls.define("to_dataframe", "(self) -> pd.DataFrame",
               [](const pykit::Args& a) { return a["self"].attr("_all_data").attr("convert_dtypes")(); },
               "Return this dataset as a Pandas Dataframe instance");

    // 67: condition masks.
    cls.define("get_eval", "(self, segment: DatasetSegment, condition: str) -> pd.Series",
               [](const pykit::Args& a) { return bpd::get_eval(a["self"], a["segment"], a["condition"]); });

    cls.build();
    bpd::memoise(m, "feature_validation");
}
