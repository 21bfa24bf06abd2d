// orva.datasets.builders.simple_dataset_builder: SimpleDatasetBuilder, which turns a user's
// DataFrame, split DataFrames or NumPy arrays into a checked SimplePandasDataset, and DatasetError,
// the builders' exception.
//
// A builder is a mutable object with public fields (the bias builder subclasses it and reads them
// by name). Its setters store what they are given without copying or checking it; the factories
// check and convert copies of the caller's frames and return a filled builder of the class they are
// called on; `build` makes the dataset; `dataset` and `datasets` do all of it in one call, with the
// arguments the caller leaves out taken from the configuration section "dataset".
#include "orva/datasets/builders/simple_dataset_builder.hpp"
#include "orva/config.hpp"
#include "pykit/pykit.hpp"

#include <array>
#include <string>

namespace py = pybind11;

namespace {

// Bound to the Python module in the initialiser at the end. Helpers shared with the bias builder
// also resolve pandas, NumPy and DatasetError through this object, whichever builder calls them.
pykit::ModuleGlobals module_globals("orva.datasets.builders.simple_dataset_builder");

// A module global, looked up at call time as Python code reads its globals.
py::object global(const char* name) { return module_globals.get(name); }

using pykit::builtin;



// The Python slice written as a bare colon, for use as the row part of an iloc key.
py::slice all_rows() { return py::slice(py::none(), py::none(), py::none()); }

}  // namespace

namespace orva::dataset_builders {

// Raises the Python exception class registered by this module. As it does not return, callers can
// treat the lines after a failed check as unreachable.
[[noreturn]] void dataset_error(const std::string& message) { pykit::raise(global("DatasetError"), message); }


// The columns of `frame` whose labels are not in `excluded`, in their order.
py::object without_labels(py::handle frame, py::list excluded) {
    // Builds a mask over the columns and inverts it: for columns a, b, c with b excluded the mask
    // is true, false, true. Selecting by mask position avoids any reading of numeric labels as
    // positions, and an excluded label that is not in the frame is simply ignored.
    py::object keep = frame.attr("columns").attr("isin")(excluded).attr("__invert__")();
    return frame.attr("iloc")[py::make_tuple(all_rows(), keep)];
}

// Expects a two-dimensional array, since it reads the second entry of the shape; an array of shape
// (100, 4) needs four names. The text in which only completes the error message.
void check_columns(py::handle array, py::handle feature_names, const std::string& which) {
    py::object columns = array.attr("shape")[py::int_(1)];
    if (!py::int_(py::len(feature_names)).equal(columns))
        dataset_error("The number of feature names does not match the number of columns in the " + which + ".");
}

py::object labelled_frame(py::handle array, py::handle feature_names) {
    return global("pd").attr("DataFrame")(array, py::arg("columns") = feature_names);
}

// All three arrays are checked before any frame is made, so a mismatch is reported in the order
// training, validation, testing. None of them may be None, because the shape of each is read.
std::array<py::object, 3> labelled_split_frames(py::handle training, py::handle validation, py::handle testing,
                                                py::handle feature_names) {
    check_columns(training, feature_names, "training array");
    check_columns(validation, feature_names, "validation array");
    check_columns(testing, feature_names, "testing array");
    return {labelled_frame(training, feature_names), labelled_frame(validation, feature_names),
            labelled_frame(testing, feature_names)};
}

// The training, validation and test positions of the whole-table data, each empty when no split
// is drawn.
std::array<py::object, 3> split_positions(py::object self) {
    // Empty tuples stand for "no split", which part_arguments recognises by their length.
    std::array<py::object, 3> positions = {py::tuple(), py::tuple(), py::tuple()};
    py::object feature_data = self.attr("feature_data");
    // Both a split and table rows are needed. The seed is read only inside this branch, which fits
    // the setter that stores the splits and the seed together; a builder filled with separate
    // parts never needs one.
    if (py::len(self.attr("splits")) > 0 && py::len(feature_data) > 0) {
        // The result is read by index as training, validation and test positions, the order the
        // rest of the building code relies on.
        py::tuple parts = global("split_dataset")(feature_data, self.attr("splits"), self.attr("random_seed"));
        for (int i = 0; i < 3; ++i) positions[i] = parts[i];
    }
    return positions;
}

// Produces the per-part constructor arguments for both builders. The table kinds names the fields
// to read, so the bias builder adds protected values by adding a row. Whole-table data with a
// drawn split takes precedence over parts stored separately.
py::dict part_arguments(py::object self, const std::vector<PartData>& kinds) {
    std::array<py::object, 3> positions = split_positions(self);
    // One non-empty part is enough to choose the whole table: a split of 0.8, 0.2, 0.0 may leave
    // the test part empty and still counts.
    bool from_table = false;
    for (const auto& p : positions) from_table = from_table || py::len(p) > 0;
    // Only the features are examined here. A table stored without splits does not count as data,
    // so it too ends in this error unless some separate part has rows.
    if (!from_table && py::len(self.attr("training_data")) == 0 && py::len(self.attr("validation_data")) == 0 &&
        py::len(self.attr("test_data")) == 0)
        dataset_error("No training, test or validation data provided.");

    py::dict kwargs;
    // The keyword suffixes differ from the field names: the features of the validation part are
    // read from validation_data but passed as x_valid.
    const char* const suffix[] = {"train", "valid", "test"};
    auto keyword = [&](const PartData& kind, int part) { return std::string(kind.keyword) + "_" + suffix[part]; };
    if (from_table) {
        // The same positions select every kind of data, so the rows of a part stay together.
        py::object rows[3];
        // iloc reads a tuple as a row-and-column key, whereas an array is taken as a list of row
        // positions.
        for (int i = 0; i < 3; ++i) rows[i] = global("np").attr("asarray")(positions[i]);
        for (int i = 0; i < 3; ++i)
            for (const PartData& kind : kinds) {
                // Only optional kinds may be None, and they are then passed on as None for each
                // part. The others are indexed directly, so a table shorter than the features
                // fails on a position beyond its end.
                py::object table = self.attr(kind.table_field);
                kwargs[keyword(kind, i).c_str()] =
                    kind.optional && table.is_none() ? py::object(py::none()) : py::object(table.attr("iloc")[rows[i]]);
            }
    } else {
        // Separately given parts are passed exactly as stored; their lengths are not compared
        // here, so whoever fills the builder must keep features and targets aligned.
        for (int i = 0; i < 3; ++i)
            for (const PartData& kind : kinds) kwargs[keyword(kind, i).c_str()] = self.attr(kind.part_fields[i]);
    }
    return kwargs;
}

// `pd.to_numeric(column)`, or the column itself when its values do not all parse.
py::object numeric_or_unchanged(py::object column) {
    try {
        // Conversion is all or nothing: the texts "1" and "2" become integers, but "1" and "x"
        // leave the whole column as text.
        return global("pd").attr("to_numeric")(column);
    } catch (py::error_already_set& e) {
        // Only failures to parse count as "not numeric". Any other Python error is passed on, so
        // that a real fault is not mistaken for a text column.
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return column;
        throw;
    }
}

// The type is stated because an empty series has no values to infer it from.
py::object empty_int_series() {
    return global("pd").attr("Series")(py::arg("dtype") = global("np").attr("int64"));
}

namespace {

// The features with the target's columns appended, rows matched by index label.
py::object with_target(py::object features, py::object target) {
    // The target goes last on purpose: when no label is named, the factory takes the last column
    // as the target. Features a, b with target y give a, b, y. Index labels found on one side only
    // produce rows with missing values, and a target column named like a feature is later rejected
    // as a duplicate.
    if (target.is_none()) return features;
    return global("pd").attr("concat")(py::make_tuple(features, target), py::arg("axis") = 1);
}

// Calls the factory with `data`, the entry point's arguments under the factory's names, `extra`, the
// conversion arguments and the name, then builds the filled builder and announces the dataset.
py::object build_entry(py::object factory, py::dict data, const pykit::Args& a, py::dict extra) {
    // Collected in a new dictionary, so the one passed as data is not modified.
    py::dict kwargs;
    for (auto item : data) kwargs[item.first] = item.second;
    // From here the entry point's short names are translated into the factory's parameter names,
    // for example label into target_feature and id_col into id_features.
    kwargs["target_feature"] = a["label"];
    kwargs["prediction_feature"] = a["prediction"];
    kwargs["cat_features"] = a["cat_col"];
    kwargs["cont_features"] = a["cont_col"];
    kwargs["id_features"] = a["id_col"];
    kwargs["date_features"] = a["date_col"];
    // Placed after the data and kinds, so an entry in extra replaces one of the same name, while
    // the conversion settings and the dataset name written below cannot be replaced.
    for (auto item : extra) kwargs[item.first] = item.second;
    kwargs["convert_date_cols"] = a["convert_date_cols"];
    kwargs["datetime_format"] = a["datetime_format"];
    kwargs["dataset_name"] = a["name"];
    // The factory's filled builder is used once and dropped; the caller receives the dataset.
    py::object dataset = factory(**kwargs).attr("build")();
    // The event is sent after build has succeeded, so a dataset that failed its checks is not
    // announced.
    if (truthy(a["register_creation"])) global("handle_event")(global("Events").attr("DATASET_CREATED"), dataset);
    return dataset;
}

}  // namespace

// Rejects anything but pandas objects with a TypeError that names the argument and the type
// received, as in "features must be a pandas DataFrame, not list". The optional flag admits None,
// and the series flag additionally admits a Series, as is usual for a single target.
void require_frame(py::handle value, const char* argument, bool optional, bool series) {
    if (optional && value.is_none()) return;
    py::object pd = global("pd");
    if (py::isinstance(value, pd.attr("DataFrame")) || (series && py::isinstance(value, pd.attr("Series")))) return;
    pykit::raise(PyExc_TypeError, std::string(argument) + " must be a pandas DataFrame, not " +
                                      py::str(py::type::of(value).attr("__name__")).cast<std::string>());
}

// Entry path for one table: joins the target to the features, adds the split and seed, and calls
// from_dataframe on the class supplied, so the bias builder reuses it by passing its own class and
// its protected arguments in extra.
py::object dataset_entry(py::object builder_class, const pykit::Args& a, py::dict extra) {
    py::object features = a["features"], target = a["target"];
    require_frame(features, "features");
    require_frame(target, "target", true, true);
    py::dict data;
    data["x"] = with_target(features, target);
    py::dict more;
    more["train_valid_test_splits"] = a["train_valid_test_splits"];
    more["random_seed"] = a["random_seed"];
    // Copied last so that the builder-specific arguments join the split and seed, and would win if
    // they used the same names.
    for (auto item : extra) more[item.first] = item.second;
    return build_entry(builder_class.attr("from_dataframe"), data, a, more);
}

// Entry path for separate parts: each part's target is joined to its own features, and
// from_split_dataframes receives the parts under their plain names. No split proportions or seed
// are passed, since the parts are already divided.
py::object datasets_entry(py::object builder_class, const pykit::Args& a, py::dict extra) {
    const char* const part_names[] = {"training", "validation", "testing"};
    py::dict data;
    for (int i = 0; i < 3; ++i) {
        // The argument names are derived from the part name, so training reads training_features
        // and training_target; the signatures of both datasets entry points depend on this
        // pattern.
        const std::string features_name = part_names[i] + std::string("_features");
        const std::string target_name = part_names[i] + std::string("_target");
        py::object features = a[features_name], target = a[target_name];
        require_frame(features, features_name.c_str(), true);
        require_frame(target, target_name.c_str(), true, true);
        // A target alone cannot be joined to anything, so it is refused. When both are None the
        // part stays None and counts as absent, while features without a target are accepted as
        // they are.
        if (!target.is_none() && features.is_none())
            pykit::raise(PyExc_ValueError, "No " + std::string(part_names[i]) + " features provided for " +
                                               part_names[i] + " target.");
        data[part_names[i]] = with_target(features, target);
    }
    return build_entry(builder_class.attr("from_split_dataframes"), data, a, extra);
}

// Generates one setter that assigns a single field and returns the builder for chaining. The
// closure owns copies of the names because it is kept by the class and runs long after this call
// has returned.
void add_setter(pykit::ClassBuilder& cls, const char* method, const char* parameter, const char* field,
                const char* type, bool copies, const char* returns) {
    // The parameter name and the lookup in the body come from the same string, so positional and
    // keyword calls both work. For add_name the text becomes (self, dataset_name: str).
    cls.define(method, std::string("(self, ") + parameter + ": " + type + ")" + returns,
               [parameter = std::string(parameter), field = std::string(field), copies](const pykit::Args& a) {
                   py::object self = a["self"], value = a[parameter];
                   // With copies set, the value must offer copy(); without it the field and the
                   // caller share one object.
                   self.attr(field.c_str()) = copies ? value.attr("copy")() : value;
                   return self;
               });
}

// Creates a Python function from the signature and body, wraps it so that missing arguments are
// filled from the configuration, and adds it to the class under its name. A null section selects
// the variant that is given no section name.
void add_entry_point(pykit::ClassBuilder& cls, const char* name, const char* signature, pykit::Body body,
                     const char* section) {
    py::object fn = pykit::function_from(name, cls.qualified(name), cls.module_name(), signature,
                                         cls.module_namespace(), std::move(body));
    py::object decorated = section ? orva::config::use_config_section_for_missing_args(fn, section)
                                   : orva::config::use_config_for_missing_args(fn);
    // classmethod has to be the outermost layer: the configuration wrapper then sees an ordinary
    // function whose first argument is the class.
    cls.add(name, builtin("classmethod")(decorated));
}

// Labels the array's columns and continues in from_dataframe. All other arguments are forwarded by
// name, so any parameter a builder declares for this method must also exist in its from_dataframe.
py::object from_nparray(const pykit::Args& a) {
    py::object x = a["x"], feature_names = a["feature_names"];
    check_columns(x, feature_names, "provided array");
    // The instance serves only to reach the factory of the calling class, including an override in
    // a subclass; the factory creates and returns another builder.
    py::object builder = a["cls"]();
    py::dict named = a.keywords_except({"cls", "feature_names"});
    // Replaces the forwarded array with the labelled frame under the same keyword.
    named["x"] = labelled_frame(x, feature_names);
    return builder.attr("from_dataframe")(**named);
}

// The same detour for three arrays, which must all be present and agree with the one list of
// names. The work is then done by from_split_dataframes of the calling class.
py::object from_split_nparrays(const pykit::Args& a) {
    std::array<py::object, 3> frames =
        labelled_split_frames(a["training"], a["validation"], a["testing"], a["feature_names"]);
    py::dict named = a.keywords_except({"cls", "feature_names"});
    named["training"] = frames[0];
    named["validation"] = frames[1];
    named["testing"] = frames[2];
    return a["cls"]().attr("from_split_dataframes")(**named);
}

}  // namespace orva::dataset_builders

namespace {

using namespace orva::dataset_builders;

// ---------------------------------------------------------------------------------------------
// State and setters

// The fields `reset` assigns, in order, each with a maker of its reset value.
py::object reset(py::object self) {
    // Puts all fields listed here back to "nothing supplied". Part data become empty frames and
    // series so that code can take their length without testing for None. The seed is not among
    // them; it arrives together with the splits.
    py::object pd = global("pd");
    self.attr("feature_data") = pd.attr("DataFrame")();
    self.attr("target_data") = empty_int_series();
    // None, unlike an empty series, says that there are no predictions at all, and part_arguments
    // passes it on as such.
    self.attr("prediction_data") = py::none();
    self.attr("name") = py::str("");
    self.attr("training_data") = pd.attr("DataFrame")();
    self.attr("validation_data") = pd.attr("DataFrame")();
    self.attr("test_data") = pd.attr("DataFrame")();
    self.attr("training_target") = empty_int_series();
    self.attr("validation_target") = empty_int_series();
    self.attr("test_target") = empty_int_series();
    self.attr("training_prediction") = py::none();
    self.attr("validation_prediction") = py::none();
    self.attr("test_prediction") = py::none();
    // These lists must be new objects for each builder, because add_kind edits them in place; a
    // shared list would leak feature names from one builder into another.
    self.attr("feature_names") = py::list();
    self.attr("categorical_features") = py::list();
    self.attr("continuous_features") = py::list();
    self.attr("date_features") = py::list();
    self.attr("id_features") = py::list();
    self.attr("target_name") = py::str("");
    self.attr("prediction_name") = py::none();
    // Categorical is the starting assumption, which is why the factories only ever need to call
    // set_continuous_target.
    self.attr("target_categorical") = py::bool_(true);
    self.attr("prediction_categorical") = py::bool_(true);
    // An empty tuple means that no split is wanted, and build then relies on the separately stored
    // parts.
    self.attr("splits") = py::tuple();
    return self;
}

// The parameter is what Python callers see and the field is what gets assigned; the two often
// differ, as in add_target_test_data, which takes target_test_data and fills test_target.
struct Setter {
    const char* method;
    const char* parameter;
    const char* field;
    const char* type;  // the declared type of the parameter
};

// The prediction setters reuse the parameter names of the feature setters but write other fields:
// add_prediction_training_data takes training_data and assigns training_prediction. Changing a
// parameter name here breaks callers that pass it by keyword.
const Setter kSetters[] = {
    {"add_name", "dataset_name", "name", "str"},
    {"add_target_name", "target_name", "target_name", "str"},
    {"add_prediction_name", "prediction_name", "prediction_name", "str"},
    {"add_feature_names", "feature_names", "feature_names", "'List[str]'"},
    {"add_feature_training_data", "training_data", "training_data", "pd.DataFrame"},
    {"add_target_training_data", "target_training_data", "training_target", "pd.Series"},
    {"add_prediction_training_data", "training_data", "training_prediction", "pd.Series"},
    {"add_feature_validation_data", "validation_data", "validation_data", "pd.DataFrame"},
    {"add_target_validation_data", "target_validation_data", "validation_target", "pd.Series"},
    {"add_prediction_validation_data", "validation_data", "validation_prediction", "pd.Series"},
    {"add_feature_test_data", "test_data", "test_data", "pd.DataFrame"},
    {"add_target_test_data", "target_test_data", "test_target", "pd.Series"},
    {"add_prediction_test_data", "test_data", "test_prediction", "pd.Series"},
    {"add_feature_data", "feature_data", "feature_data", "pd.DataFrame"},
    {"add_target_data", "target_data", "target_data", "pd.Series"},
    {"add_prediction_data", "prediction_data", "prediction_data", "pd.Series"},
};

// ---------------------------------------------------------------------------------------------
// Feature kinds and split fractions

enum Kind { kContinuous, kCategorical, kId, kDate };
// Indexed by Kind, so the order must follow the enumeration. The same strings name the parameters
// of the four feature-kind methods.
const char* const kKindField[] = {"continuous_features", "categorical_features", "id_features", "date_features"};

// Sets the names of one feature kind, in place, and takes them away from the other kinds. Naming
// the categorical features makes every other feature that is no identifier or date continuous, and
// the reverse.
py::object add_kind(py::object self, py::object names, Kind kind) {
    // The feature names must have been set before any kind is named, because every name is checked
    // against them. An empty list of names passes and just clears the kind.
    py::object feature_names = self.attr("feature_names");
    py::set given(names);
    py::object unknown = given - py::set(feature_names);
    // Raised before any list is touched, so a misspelt name leaves the builder's kinds as they
    // were.
    if (py::len(unknown) > 0) dataset_error("The features " + text(unknown) + " are not in the set");

    // This is the builder's own list, not a copy, so clearing and extending it changes the field
    // without a new assignment.
    py::object own = self.attr(kKindField[kind]);
    own.attr("clear")();
    // Continuous names go through a set, which removes duplicates and does not keep their order;
    // for the other kinds the given order is kept.
    own.attr("extend")(kind == kContinuous ? py::object(given) : names);
    py::list others;
    for (int k = kContinuous; k <= kDate; ++k)
        if (k != kind) others.append(self.attr(kKindField[k]));
    // Has to run before the remainder is computed, since that calculation reads the identifier and
    // date lists.
    global("ensure_mutual_exclusion")(own, others);

    if (kind == kContinuous || kind == kCategorical) {
        // With features a, b, c, d, identifier a and categorical b, the remainder is c and d,
        // which become the continuous features. The opposite list is replaced completely, so names
        // set there earlier survive only if they fall into the remainder. Its order comes from a
        // set and is not fixed.
        py::object remainder = py::set(feature_names) - py::set(own) - py::set(self.attr("id_features")) -
                               py::set(self.attr("date_features"));
        py::object other = self.attr(kKindField[kind == kContinuous ? kCategorical : kContinuous]);
        other.attr("clear")();
        other.attr("extend")(remainder);
    }
    return self;
}

// Accepts proportions in any scale: 6, 2, 2 add up to 10 and are stored as 0.6, 0.2, 0.2. Values
// that already add up to exactly 1.0 are kept as the object given.
py::object add_train_test_valid_splits(py::object self, py::object splits, py::object random_seed) {
    py::object total = py::int_(0);
    for (py::handle fraction : splits) total = total + py::reinterpret_borrow<py::object>(fraction);
    // The comparison is exact, so a sum that misses 1.0 through rounding is divided too, which
    // shifts the fractions only minutely.
    if (total.not_equal(py::float_(1.0))) {
        py::tuple normalised(3);
        // Reads exactly three entries, in the order training, validation, test. A total of zero
        // fails here with a division error for ordinary Python numbers.
        for (int i = 0; i < 3; ++i) normalised[i] = py::object(splits[py::int_(i)]) / total;
        self.attr("splits") = normalised;
    } else {
        self.attr("splits") = splits;
    }
    // Stored together with the splits because split_positions reads the two as a pair when build
    // runs.
    self.attr("random_seed") = random_seed;
    return self;
}

// ---------------------------------------------------------------------------------------------
// Building

const std::vector<PartData> kSimpleParts = {
    {"x", "feature_data", {"training_data", "validation_data", "test_data"}, false},
    {"y", "target_data", {"training_target", "validation_target", "test_target"}, false},
    {"prediction", "prediction_data", {"training_prediction", "validation_prediction", "test_prediction"}, true},
};

// Combines the row data with the descriptive fields. The field names serve directly as constructor
// keywords, so the builder's fields and the parameters of SimplePandasDataset must be renamed
// together.
py::object build(py::object self) {
    py::dict kwargs = part_arguments(self, kSimpleParts);
    for (const char* field : {"feature_names", "categorical_features", "continuous_features", "id_features",
                              "date_features", "target_name", "prediction_name", "name", "target_categorical",
                              "prediction_categorical"})
        kwargs[field] = self.attr(field);
    return global("SimplePandasDataset")(**kwargs);
}

// ---------------------------------------------------------------------------------------------
// Column conversion


// `pd.to_datetime(column)` (the format inferred for the empty text, else the given one), or the
// column itself when its values do not parse.
py::object datetime_or_unchanged(py::object column, py::object datetime_format) {
    // The empty text is the default of datetime_format and means that pandas infers the format;
    // passing it on as a format would ask for a match with nothing.
    py::object to_datetime = global("pd").attr("to_datetime");
    try {
        if (datetime_format.equal(py::str(""))) return to_datetime(column);
        return to_datetime(column, py::arg("format") = datetime_format);
    } catch (py::error_already_set& e) {
        // Unparsable, wrongly typed or out-of-range values leave the column unconverted, again as
        // a whole; other errors are passed on.
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError) || e.matches(PyExc_OverflowError))
            return column;
        throw;
    }
}

// Whether the column `converted` holds the very values of `column` (the conversion found nothing to
// do): writing it back would copy the column and change nothing.
bool same_values(py::handle converted, py::handle column) {
    // The identical object comes back when numeric conversion failed, so this is the quick answer
    // for text columns.
    if (converted.is(column)) return true;
    // Works on the arrays behind the two series. Column types that are not held in a plain NumPy
    // array answer false, so the converted column is written back.
    py::object a = converted.attr("_values"), b = column.attr("_values");
    py::object ndarray = global("np").attr("ndarray");
    if (!py::isinstance(a, ndarray) || !py::isinstance(b, ndarray)) return false;
    // Compares the type, layout and memory address, not the elements. Equal results mean both
    // series are views of one buffer; a real conversion has a buffer of its own and therefore
    // differs.
    return a.attr("dtype").equal(b.attr("dtype")) && a.attr("shape").equal(b.attr("shape")) &&
           a.attr("strides").equal(b.attr("strides")) &&
           a.attr("__array_interface__")["data"].equal(b.attr("__array_interface__")["data"]);
}

// Changes the frame in place, so the factories pass copies. Labels must be unique, as selecting a
// repeated label gives a frame instead of a column; the factories test for that beforehand.
void smart_convert_dataframe(py::object df, py::object date_features, py::object convert_date_cols,
                             py::object datetime_format) {
    py::object is_datetime = global("is_datetime");
    // The labels are copied into a list first, so the loop does not depend on the frame while
    // columns are being assigned.
    for (py::handle label : py::list(df.attr("columns"))) {
        // Columns that already hold dates are left out, because numeric conversion would turn them
        // into plain integers.
        if (!truthy(is_datetime(df[label]))) {
            py::object column = df[label], converted = numeric_or_unchanged(column);
            if (!same_values(converted, column)) df[label] = converted;
        }
        // Runs after the numeric step and reads the column anew, so it sees numbers where texts
        // were converted. A column is turned into dates only if it is named and conversion is
        // switched on; naming it alone just affects its feature kind.
        if (!date_features.is_none() && contains(date_features, label) && truthy(convert_date_cols))
            df[label] = datetime_or_unchanged(df[label], datetime_format);
    }
}

// ---------------------------------------------------------------------------------------------
// Factories: what building from one frame and from split frames share

bool has_duplicate_labels(py::handle frame) {
    // A set drops repeated labels: columns a, b, a give two against three.
    py::object columns = frame.attr("columns");
    return py::len(py::set(columns)) != py::len(columns);
}

// The result of dividing a table into target, prediction and features. All of it refers to the
// converted table, so it must be made after the columns have been converted.
struct Selection {
    bool with_prediction;
    py::list excluded;        // the target's label, then the prediction's
    py::object features;      // every other column, in order
    py::object target_frame;  // the target column alone, as a frame
};

// Checks the prediction column (after the target has been chosen) and separates the features from
// the target and the prediction.
Selection select_columns(py::object table, py::object target_label, py::object prediction_feature) {
    // The caller has already made sure that target_label is a column; only the prediction is
    // verified here, and its absence is an error only when one was named.
    Selection s;
    s.with_prediction = !prediction_feature.is_none();
    if (s.with_prediction && !contains(table.attr("columns"), prediction_feature))
        dataset_error("Prediction feature " + text(prediction_feature) + " not present in dataframe.");
    s.excluded.append(target_label);
    if (s.with_prediction) s.excluded.append(prediction_feature);
    s.features = without_labels(table, s.excluded);
    py::list target_only;
    target_only.append(target_label);
    // Indexing with a list of one label yields a frame, not a series, which is the form also used
    // when the feature kinds are guessed.
    s.target_frame = table[target_only];
    return s;
}

// The target counts as categorical unless the guess on its values says otherwise; being named in
// cat_features leaves this default in place.
struct Kinds {
    py::list categorical;
    bool target_categorical = true;
};

// Decides the categorical features and whether the target is categorical. The target is
// categorical when `cat_features` names it (the name then leaves the list) or when its values
// look categorical; without `cat_features` the categorical features are those that are not
// continuous, guessed from the values when `cont_features` is not given either. Every name must
// be one of `known_labels`.
Kinds decide_kinds(py::object target_column, py::object target_label, py::object target_name, py::object features,
                   py::object cat_features, py::object cont_features, py::object id_features,
                   py::object date_features, py::object known_labels) {
    Kinds kinds;
    py::object guess = global("guess_cont_cat_col");
    // A copy: the caller's list keeps the target.
    kinds.categorical = cat_features.is_none() ? py::list() : py::list(builtin("list")(cat_features));
    // Naming the target is an explicit statement, so its values are not examined. The name must
    // leave the list, since the target is no feature and the builder would refuse it. The target's
    // label and name are separate arguments because the split factory may use the text of a
    // numeric label as name.
    if (contains(kinds.categorical, target_name)) {
        kinds.categorical.attr("remove")(target_name);
    } else {
        py::list label;
        label.append(target_label);
        // The first entry of the result lists the categorical columns. Only the target column is
        // passed, so a non-empty list means the target itself looks categorical.
        py::tuple guessed = guess(target_column, label);
        kinds.target_categorical = py::len(guessed[0]) > 0;
    }
    // This tests the argument and not the working list: an empty list given by the caller means
    // "no categorical features" and prevents guessing.
    if (cat_features.is_none()) {
        py::object labels = features.attr("columns");
        if (cont_features.is_none()) {
            // The guess names columns by their text: take the labels themselves, so that a frame
            // labelled by numbers keeps its labels.
            py::set guessed(py::tuple(guess(features, labels))[0]);
            kinds.categorical = py::list();
            for (py::handle label : labels)
                if (guessed.contains(py::str(label))) kinds.categorical.append(label);
        } else
            kinds.categorical = py::list(py::set(labels) - py::set(cont_features));
    }
    // Identifiers and dates are removed from the categorical names so that a column has one kind.
    // Sorting gives a stable order after the set difference, and requires labels that can be
    // compared with each other. It happens only when one of the two lists is given.
    py::object sorted = builtin("sorted");
    for (py::object excluded : {id_features, date_features})
        if (!excluded.is_none()) kinds.categorical = sorted(py::set(kinds.categorical) - py::set(excluded));
    // Checked last, after the target, identifiers and dates are gone, so only names that would
    // really become categorical features can fail.
    for (py::handle name : kinds.categorical)
        if (!contains(known_labels, name))
            dataset_error("Categorical features specified that are not present in dataframe.");
    return kinds;
}

// add_kind builds a set from its argument and extends a list with it, neither of which works with
// None.
py::object or_empty_list(py::object names) { return names.is_none() ? py::object(py::list()) : names; }

// The feature kinds of a new builder: identifiers and dates first, so that the continuous features
// the categorical call derives leave them out.
void fill_kinds(py::object builder, py::object id_features, py::object date_features, py::object categorical) {
    builder.attr("add_id_features")(or_empty_list(id_features));
    builder.attr("add_date_features")(or_empty_list(date_features));
    // This call also fills the continuous list with everything left over, so the continuous
    // features are not set separately. The names in cont_features take effect only through
    // decide_kinds.
    builder.attr("add_categorical_features")(categorical);
}

// The end of every factory: a continuous target, then the dataset name.
void finish(py::object builder, bool target_categorical, py::object dataset_name) {
    // A new builder already assumes a categorical target, so only the other case needs a call.
    // Without a dataset name the empty text from reset remains.
    if (!target_categorical) builder.attr("set_continuous_target")();
    if (!dataset_name.is_none()) builder.attr("add_name")(dataset_name);
}

// Validates the frame, converts a copy, picks the target and feature kinds, and fills a new
// builder through its public methods. The rows are not divided here: the split is stored and drawn
// when build runs.
py::object from_dataframe(const pykit::Args& a) {
    py::object cls = a["cls"], x = a["x"];
    py::object prediction_feature = a["prediction_feature"], date_features = a["date_features"];
    require_frame(x, "x");
    // Must precede any selection by label, because with repeated labels a single name would fetch
    // several columns.
    if (has_duplicate_labels(x)) dataset_error("Duplicate columns in dataframe.");
    // Kinds are guessed from shares of the rows and the split divides them: neither exists without rows.
    if (py::len(x) == 0) pykit::raise(PyExc_ValueError, "The dataframe has no rows.");
    // The conversion below writes into the frame, and this copy keeps the caller's data unchanged.
    py::object data = x.attr("copy")();
    // Called through the class, so a subclass that overrides the conversion is respected.
    cls.attr("smart_convert_dataframe")(data, date_features, a["convert_date_cols"], a["datetime_format"]);
    py::object columns = data.attr("columns");

    // No target named: the last column. A false name that labels a column (0 in a frame labelled
    // by numbers) names that column.
    py::object target = a["target_feature"];
    // With columns a, b, y, both None and the empty text select y, b selects b, and an unknown
    // name such as z is an error. In a frame labelled by numbers, 0 selects column 0.
    if (target.is_none() || (!truthy(target) && !contains(columns, target)))
        target = columns[py::int_(-1)];
    else if (!contains(columns, target))
        dataset_error("Target feature " + text(target) + " not present in dataframe.");
    Selection selected = select_columns(data, target, prediction_feature);
    py::object features = selected.features;
    // Here label and name of the target are the same object, and the known labels are the feature
    // columns, so a categorical name that refers to the prediction column is rejected.
    Kinds kinds = decide_kinds(selected.target_frame, target, target, features, a["cat_features"],
                               a["cont_features"], a["id_features"], date_features, features.attr("columns"));

    // Calling the class runs reset, so the builder starts empty and is of the class the factory
    // was called on.
    py::object builder = cls();
    // The names go in first because the calls that set the feature kinds validate against them.
    builder = builder.attr("add_feature_names")(py::list(features.attr("columns")));
    builder = builder.attr("add_target_name")(target);
    builder = builder.attr("add_feature_data")(features);
    builder = builder.attr("add_target_data")(data[target]);
    // A non-empty split next to non-empty feature data is what makes build divide this table.
    builder = builder.attr("add_train_test_valid_splits")(a["train_valid_test_splits"],
                                                          py::arg("random_seed") = a["random_seed"]);
    fill_kinds(builder, a["id_features"], date_features, kinds.categorical);
    // The prediction column was left out of the features by select_columns, so it is stored only
    // here. Without one, name and data remain None.
    if (selected.with_prediction) {
        builder = builder.attr("add_prediction_name")(prediction_feature);
        builder = builder.attr("add_prediction_data")(data[prediction_feature]);
    }
    finish(builder, kinds.target_categorical, a["dataset_name"]);
    return builder;
}

// Converts each part, joins them so that target and kinds are decided once for all rows, then cuts
// the joined table back into the original parts.
py::object from_split_dataframes(const pykit::Args& a) {
    py::object cls = a["cls"], training = a["training"], target_feature = a["target_feature"];
    py::object prediction_feature = a["prediction_feature"], id_features = a["id_features"];
    py::object date_features = a["date_features"];
    const std::array<py::object, 3> given = {training, a["validation"], a["testing"]};
    const char* const part_names[] = {"training", "validation", "testing"};
    // The first entry is empty because training is the reference for the comparison and is never
    // compared with itself.
    const char* const outside_training[] = {"", "Validation dataframe contains columns not in training dataframe",
                                            "Testing dataframe contains columns not in training dataframe"};
    // All given parts are checked before any is copied or converted. Absent ones are skipped, and
    // without training the column comparison is dropped.
    for (int i = 0; i < 3; ++i) {
        if (given[i].is_none()) continue;
        if (has_duplicate_labels(given[i]))
            dataset_error("Duplicate columns in " + std::string(part_names[i]) + " dataframe.");
        // Only additional columns are refused. A column missing from a later part passes, and
        // joining then fills its rows with missing values.
        if (i > 0 && !training.is_none() &&
            py::len(py::set(given[i].attr("columns")) - py::set(training.attr("columns"))) > 0)
            dataset_error(outside_training[i]);
    }

    // The columns of the last given frame shape the absent parts.
    py::object column_list = py::list();
    // Each given frame overwrites the previous list, so testing wins over validation and
    // validation over training. The list also serves as the known labels for the categorical
    // check.
    for (const auto& frame : given)
        if (!frame.is_none()) column_list = py::list(frame.attr("columns"));
    py::object pd = global("pd");
    py::list parts;
    // An absent part becomes a frame with columns but no rows, so the code below can treat the
    // parts as three in every case.
    for (const auto& frame : given) {
        py::object part = frame.is_none() ? pd.attr("DataFrame")(py::arg("columns") = column_list)
                                          : frame.attr("copy")();
        cls.attr("smart_convert_dataframe")(part, date_features, a["convert_date_cols"], a["datetime_format"]);
        parts.append(part);
    }
    // The index labels of the parts are kept and may repeat across them, so rows can no longer be
    // identified by label; the position ranges below do that instead.
    py::object joined = pd.attr("concat")(parts);
    // Covers both cases at once: no part given, or given parts without rows.
    if (py::len(joined) == 0) dataset_error("No feature data provided.");

    // Row ranges of the parts within the joined frame.
    Py_ssize_t start[3], stop[3], next = 0;
    // Half-open ranges in joining order: parts of 6, 2 and 2 rows give 0 to 6, 6 to 8 and 8 to 10.
    // An absent validation part would have start and stop both at 6.
    for (int i = 0; i < 3; ++i) {
        start[i] = next;
        next += py::len(parts[i]);
        stop[i] = next;
    }

    py::object columns = joined.attr("columns");
    py::object target_label, target_name;
    if (target_feature.is_none()) {
        // The label is used to fetch the column and the text to name it: a last column labelled 4
        // is selected by the number 4 but stored under the name "4". A target named by the caller
        // is used for both.
        target_label = columns[py::int_(-1)];
        target_name = py::str(target_label);
    } else {
        if (!contains(columns, target_feature))
            dataset_error("Target feature " + text(target_feature) + " not present in dataframes.");
        target_label = target_name = target_feature;
    }
    Selection selected = select_columns(joined, target_label, prediction_feature);
    py::object features = selected.features;
    // Deciding on the joined rows gives every part the same kinds; values that look categorical in
    // a small test part alone have no separate say.
    Kinds kinds = decide_kinds(selected.target_frame, target_label, target_name, features, a["cat_features"],
                               a["cont_features"], id_features, date_features, column_list);

    auto rows = [&](py::object table, int part) -> py::object {
        // Cuts by position, which recovers exactly the rows of the part even when index labels
        // repeat.
        return table.attr("iloc")[py::slice(start[part], stop[part], 1)];
    };
    py::object target = joined[target_label];
    // No splits are set on this builder, so they stay empty and build uses the stored parts
    // without drawing any rows.
    py::object builder = cls();
    builder = builder.attr("add_feature_names")(py::list(features.attr("columns")));
    builder = builder.attr("add_target_name")(target_name);
    builder = builder.attr("add_feature_training_data")(rows(features, 0));
    builder = builder.attr("add_target_training_data")(rows(target, 0));
    builder = builder.attr("add_feature_validation_data")(rows(features, 1));
    builder = builder.attr("add_target_validation_data")(rows(target, 1));
    builder = builder.attr("add_feature_test_data")(rows(features, 2));
    builder = builder.attr("add_target_test_data")(rows(target, 2));
    // The array is only iterated over by the method that receives it, so it serves like a list
    // there.
    fill_kinds(builder, id_features, date_features, global("np").attr("array")(kinds.categorical));
    if (selected.with_prediction) {
        // Taken from the joined table and cut with the same ranges as the features, so each
        // prediction stays beside its row.
        py::object prediction = joined[prediction_feature];
        builder = builder.attr("add_prediction_name")(prediction_feature);
        builder = builder.attr("add_prediction_training_data")(rows(prediction, 0));
        builder = builder.attr("add_prediction_validation_data")(rows(prediction, 1));
        builder = builder.attr("add_prediction_test_data")(rows(prediction, 2));
    }
    finish(builder, kinds.target_categorical, a["dataset_name"]);
    return builder;
}

}  // namespace

// The names assigned to the module here are the ones global() looks up, such as pd, np,
// is_datetime and split_dataset; removing or renaming one breaks the function that asks for it at
// run time, not at load time.
ORVA_MODULE("orva.datasets.builders.simple_dataset_builder", m) {
    module_globals.bind(m);
    py::module_ pd = py::module_::import("pandas");
    m.attr("OrderedDict") = py::module_::import("collections").attr("OrderedDict");
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = pd;
    m.attr("is_datetime") = py::module_::import("pandas.api.types").attr("is_datetime64_any_dtype");
    pykit::import_names(m, "orva.config", {"use_config_for_missing_args", "use_config_section_for_missing_args"});
    pykit::import_names(m, "orva.db.events", {"Events", "handle_event"});
    pykit::import_names(m, "orva.utils", {"ensure_mutual_exclusion", "guess_cont_cat_col", "split_dataset"});
    // Bound by the package before it imports the builders, so present while it is still loading.
    pykit::import_names(m, "orva.datasets", {"SimpleDataset"});
    pykit::import_names(m, "orva.datasets.pandas", {"SimplePandasDataset"});

    // Registered on this module because dataset_error finds it here by name, also for errors
    // raised on behalf of the bias builder.
    pykit::make_exception(m, "DatasetError", PyExc_Exception, "Base class for dataset errors");

    pykit::ClassBuilder cls(m, "SimpleDatasetBuilder");
    cls.doc("A builder for the SimpleDataset class");
    // Calls reset through the object and not the C++ function directly, so a subclass's reset runs
    // and its additional fields exist from the start.
    cls.define("__init__", pykit::as_written("(self)"), [](const pykit::Args& a) { a["self"].attr("reset")(); });
    cls.define("reset", pykit::as_written("(self)"), [](const pykit::Args& a) { return reset(a["self"]); });
    // The flags for copying and the return annotation are left to their defaults, unlike in the
    // bias builder.
    for (const Setter& s : kSetters) add_setter(cls, s.method, s.parameter, s.field, s.type);
    cls.define("add_train_test_valid_splits",
               pykit::as_written("(self, train_valid_test_splits=(0.6, 0.2, 0.2), random_seed=2)"),
               [](const pykit::Args& a) {
                   return add_train_test_valid_splits(a["self"], a["train_valid_test_splits"], a["random_seed"]);
               });
    struct KindOp {
        const char* method;
        Kind kind;
    };
    // The parameter name in the signature and the lookup in the body both come from kKindField, so
    // the two cannot drift apart.
    for (KindOp op : {KindOp{"add_continuous_features", kContinuous}, KindOp{"add_categorical_features", kCategorical},
                      KindOp{"add_id_features", kId}, KindOp{"add_date_features", kDate}}) {
        // Taken into a local so that the closure stores the value and does not refer to the loop
        // variable.
        Kind kind = op.kind;
        cls.define(op.method, pykit::as_written(std::string("(self, ") + kKindField[kind] + ")"),
                   [kind](const pykit::Args& a) { return add_kind(a["self"], a[kKindField[kind]], kind); });
    }
    struct Flag {
        const char* method;
        const char* field;
        bool value;
    };
    // Two pairs of methods that write opposite values into the same field, so the last call wins.
    for (Flag f : {Flag{"set_categorical_target", "target_categorical", true},
                   Flag{"set_continuous_target", "target_categorical", false},
                   Flag{"set_categorical_prediction", "prediction_categorical", true},
                   Flag{"set_continuous_prediction", "prediction_categorical", false}}) {
        // The flag is captured by value because the method outlives the loop.
        cls.define(f.method, pykit::as_written("(self)"), [f](const pykit::Args& a) {
            py::object self = a["self"];
            self.attr(f.field) = py::bool_(f.value);
            return self;
        });
    }
    cls.define("build", "(self) -> SimpleDataset", [](const pykit::Args& a) { return build(a["self"]); });
    // A static method that returns nothing: its effect is on the frame passed in, so a direct
    // caller should pass a copy if the original must stay as it is.
    cls.define_staticmethod(
        "smart_convert_dataframe",
        pykit::as_written("(df, date_features, convert_date_cols=False, datetime_format='')"),
        [](const pykit::Args& a) {
            smart_convert_dataframe(a["df"], a["date_features"], a["convert_date_cols"], a["datetime_format"]);
        });
    // The names in this signature are the keys the C++ body reads, and also the keywords that the
    // array factory, the entry points and the bias builder pass, so a renamed parameter has to
    // change in all of them.
    cls.define_classmethod("from_dataframe",
                           pykit::as_written("(cls, x, train_valid_test_splits=(0.6, 0.2, 0.2), target_feature=None, "
                                             "prediction_feature=None, cat_features=None, cont_features=None, "
                                             "id_features=None, date_features=None, dataset_name=None, "
                                             "convert_date_cols=False, datetime_format='', random_seed=2)"),
                           &from_dataframe);
    // Has neither a seed nor split proportions, which is why the bias builder withholds
    // random_seed when it forwards its arguments.
    cls.define_classmethod("from_split_dataframes",
                           pykit::as_written("(cls, training=None, validation=None, testing=None, target_feature=None, "
                                             "prediction_feature=None, cat_features=None, cont_features=None, "
                                             "id_features=None, date_features=None, convert_date_cols=False, "
                                             "datetime_format='', dataset_name=None)"),
                           &from_split_dataframes);
    // Apart from feature_names, the parameters must all exist in from_dataframe, as they are
    // forwarded by name; their order and defaults here are independent of it.
    cls.define_classmethod("from_nparray",
                           pykit::as_written("(cls, x, feature_names, target_feature=None, prediction_feature=None, "
                                             "cat_features=None, cont_features=None, id_features=None, "
                                             "date_features=None, convert_date_cols=False, datetime_format='', "
                                             "dataset_name=None, train_valid_test_splits=(0.6, 0.2, 0.2), "
                                             "random_seed=2)"),
                           &from_nparray);
    // The three arrays have no default, matching the check that reads the shape of each one.
    cls.define_classmethod("from_split_nparrays",
                           pykit::as_written("(cls, training, validation, testing, feature_names, target_feature=None, "
                                             "prediction_feature=None, cat_features=None, cont_features=None, "
                                             "id_features=None, date_features=None, convert_date_cols=False, "
                                             "datetime_format='', dataset_name=None)"),
                           &from_split_nparrays);

    // The entry points: what the caller leaves out comes from the configuration.
    add_entry_point(
        cls, "dataset",
        "(cls, features: pd.DataFrame, target: 'Optional[pd.DataFrame]' = None, label: 'Optional[str]' = None, "
        "prediction: 'Optional[str]' = None, cat_col: 'Optional[List[str]]' = None, "
        "cont_col: 'Optional[List[str]]' = None, id_col: 'Optional[List[str]]' = None, "
        "date_col: 'Optional[List[str]]' = None, train_valid_test_splits: tuple = (0.8, 0.2, 0.0), "
        "random_seed: int = 2, convert_date_cols: bool = False, datetime_format: str = '', "
        "name: 'Optional[str]' = None, register_creation: bool = True) -> SimpleDataset",
        [](const pykit::Args& a) { return dataset_entry(global("SimpleDatasetBuilder"), a, py::dict()); });

    // Passes an empty dictionary as the extra arguments, since the simple factories need nothing
    // beyond the common ones. The class is looked up when the method is called, after the final
    // build has created it.
    add_entry_point(
        cls, "datasets",
        "(cls, training_features: 'Optional[pd.DataFrame]' = None, training_target: 'Optional[pd.DataFrame]' = None, "
        "validation_features: 'Optional[pd.DataFrame]' = None, validation_target: 'Optional[pd.DataFrame]' = None, "
        "testing_features: 'Optional[pd.DataFrame]' = None, testing_target: 'Optional[pd.DataFrame]' = None, "
        "label: 'Optional[str]' = None, prediction: 'Optional[str]' = None, cat_col: 'Optional[List[str]]' = None, "
        "cont_col: 'Optional[List[str]]' = None, id_col: 'Optional[List[str]]' = None, "
        "date_col: 'Optional[List[str]]' = None, convert_date_cols: bool = False, datetime_format: str = '', "
        "name: 'Optional[str]' = None, register_creation: bool = True) -> SimpleDataset",
        [](const pykit::Args& a) { return datasets_entry(global("SimpleDatasetBuilder"), a, py::dict()); },
        "dataset");

    // Finishes the class, so every member has to be added above this call.
    cls.build();
}
