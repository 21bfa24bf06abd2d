// orva.pipeline_output: the records in which scans report what they find (issues, aggregated issue
// counts, segments), the lookup of a segment's parent, and the fluent builders the steps use.
#include "orva/pipeline_output.hpp"

#include "kernels/row_subsets.hpp"

#include <cmath>
#include <string_view>
#include <vector>

namespace py = pybind11;
using namespace pykit::literals;

namespace {

using pykit::builtin;

// NumPy's array type itself.
PyTypeObject* ndarray_type() {
    static PyTypeObject* type = reinterpret_cast<PyTypeObject*>(
        py::object(py::module_::import("numpy").attr("ndarray")).release().ptr());  // kept for the life of the process
    return type;
}

// Whether NumPy's count of true values gives `sum(mask)`: the mask is a NumPy array itself (a
// subclass may yield other items), one-dimensional, of bools and not empty (adding no item to 0
// gives the int 0, adding bool items gives numpy.int64). Lists, Series and every other mask are
// summed by the interpreter.
bool counts_natively(py::handle mask) {
    if (Py_TYPE(mask.ptr()) != ndarray_type()) return false;
    py::array a = py::reinterpret_borrow<py::array>(mask);
    return a.ndim() == 1 && a.size() > 0 && a.dtype().kind() == 'b';
}

// `sum(mask)`.
py::object mask_sum(py::handle mask) {
    if (counts_natively(mask)) {
        py::module_ np = py::module_::import("numpy");
        return np.attr("int64")(np.attr("count_nonzero")(mask));
    }
    return builtin("sum")(mask);
}

// `numpy.sum(mask)`: for a NumPy array of bools itself (any shape, empty too), the count of true
// values as NumPy's default integer, which is what the sum gives; for anything else NumPy's sum.
py::object numpy_sum(py::handle mask) {
    py::module_ np = py::module_::import("numpy");
    if (Py_TYPE(mask.ptr()) == ndarray_type() && py::reinterpret_borrow<py::array>(mask).dtype().kind() == 'b')
        return np.attr("int_")(np.attr("count_nonzero")(mask));
    return np.attr("sum")(mask);
}

bool is_text(py::handle value) { return py::isinstance<py::str>(value); }

// The one NaN object that stands for a value not given, in the issue defaults and in every reset of
// the builder: NaN compares unequal to itself, so issues compare equal only when they share it.
py::object missing_value() {
    static py::object* nan = new py::object(py::float_(std::nan("")));  // kept for the life of the process
    return *nan;
}

void build_issue(py::module_& m) {
    py::object nan = missing_value();
    pykit::DataclassBuilder(m, "Issue")
        .field("name", py::str("str"))
        .field("feature", py::str("str"))
        .field("segment", py::str("str"))
        .field("measure", py::str("Optional[Callable[[List[float], List[float]], float]]"), py::none())
        .field("measure_value", py::str("float"), nan)
        .field("metric", py::str("Optional[Callable[..., float]]"), py::none())
        .field("metric_value", py::str("float"), nan)
        .field("threshold", py::str("Optional[Tuple[float, float]]"), py::none())
        .field("value", py::str("Any"), py::none())
        .field("record", py::str("Any"), py::none())
        .frozen()
        .define("__post_init__", pykit::as_written("(self)"), [](const pykit::Args& a) {
            py::object self = a["self"];
            py::object name = self.attr("name");
            if (!py::bool_(name) || name.equal(py::str("")))
                pykit::raise(PyExc_ValueError, "The issue must have an non-empty name.");
            py::object threshold = self.attr("threshold");
            if (!py::bool_(threshold)) pykit::raise(PyExc_ValueError, "The issue must have a threshold.");
            py::object lower = threshold[py::int_(0)];
            py::object upper = threshold[py::int_(1)];
            if (lower > upper)
                pykit::raise(PyExc_ValueError, "The lower threshold cannot be greater than the upper threshold.");
        })
        .build();
}

void build_issue_aggregate(py::module_& m) {
    py::object set = builtin("set");
    pykit::DataclassBuilder(m, "IssueAggregate")
        .field("name", py::str("str"))
        .field("metric", py::str("Optional[Callable[..., float]]"), py::none())
        .field("measure", py::str("Optional[Callable[..., float]]"), py::none())
        .field_factory("features", py::str("set"), set)
        .field_factory("segments", py::str("set"), set)
        .field("total_issues_tested", py::str("int"), py::int_(0))
        .field("issues_found", py::str("int"), py::int_(0))
        .field("threshold", py::str("Tuple[float, float]"), py::make_tuple(0.0, 1.0))
        .define(
            "add_issue_found", pykit::as_written("(self, aIssue)"),
            [](const pykit::Args& a) {
                py::object self = a["self"], issue = a["aIssue"];
                if (!py::object(issue.attr("name")).equal(self.attr("name"))) return;
                self.attr("metric") = issue.attr("metric");
                self.attr("measure") = issue.attr("measure");
                self.attr("total_issues_tested") = py::object(self.attr("total_issues_tested")) + py::int_(1);
                self.attr("issues_found") = py::object(self.attr("issues_found")) + py::int_(1);
                py::object feature = issue.attr("feature");
                if (!feature.is_none()) self.attr("features").attr("add")(feature);
                py::object segment = issue.attr("segment");
                if (!segment.is_none()) self.attr("segments").attr("add")(segment);
            })
        .define("add_issue_tested", pykit::as_written("(self)"),
                [](const pykit::Args& a) {
                    py::object self = a["self"];
                    self.attr("total_issues_tested") = py::object(self.attr("total_issues_tested")) + py::int_(1);
                })
        .define("__hash__", pykit::as_written("(self)"),
                [](const pykit::Args& a) { return py::hash(a["self"].attr("name")); })
        .build();
}

// The count of true values of a mask that NumPy counts (see counts_natively) laid out with one
// byte per item, as NumPy counts them: the items that are not zero. None for any other mask.
std::optional<Py_ssize_t> contiguous_true_count(py::handle mask) {
    if (!counts_natively(mask)) return std::nullopt;
    py::array a = py::reinterpret_borrow<py::array>(mask);
    if (a.itemsize() != 1 || a.strides(0) != 1) return std::nullopt;
    return static_cast<Py_ssize_t>(
        orva::kernels::count_flagged(static_cast<const std::uint8_t*>(a.data()), static_cast<std::size_t>(a.size())));
}

// A segment's mask and its `sum`, counted at most once. With `plain`, a mask that NumPy counts gives
// its sum as the Python int that the NumPy integer holds, counted here.
struct MaskCount {
    py::object mask;
    bool plain = false;
    py::object sum = py::object();
    py::object get() {
        if (!sum && plain)
            if (auto count = contiguous_true_count(mask)) sum = py::int_(*count);
        if (!sum) sum = mask_sum(mask);
        return sum;
    }
};

// The `volume` of a segment whose mask `count` holds.
py::object segment_volume(py::handle self, MaskCount& count) {
    if (!is_text(count.mask) && !count.mask.is_none() && !py::bool_(self.attr("is_global"_id))) return count.get();
    return self.attr("number_of_samples"_id);
}

// The `volume_percent_total` of a segment whose mask `count` holds.
py::object segment_share(py::handle self, MaskCount& count) {
    if (is_text(count.mask) || count.mask.is_none()) {
        py::object n = self.attr("number_of_samples"_id);
        py::object total = self.attr("total_number_of_samples"_id);
        PyObject* share = PyNumber_TrueDivide(n.ptr(), total.ptr());
        if (!share) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(share);
    }
    if (py::bool_(self.attr("is_global"_id))) return py::float_(1.0);
    const Py_ssize_t length = PyObject_Length(count.mask.ptr());  // len(mask)
    if (length < 0) throw py::error_already_set();
    if (length == 0) return py::float_(0.0);
    PyObject* share = PyNumber_TrueDivide(count.get().ptr(), py::int_(length).ptr());
    if (!share) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(share);
}

PyObject* g_segment_class = nullptr;  // orva.pipeline_output.Segment

void build_segment(py::module_& m) {
    py::object segment = pykit::DataclassBuilder(m, "Segment")
        .field("name", py::str("str"))
        .field("business_rule", py::str("str"))
        .field("mask", py::str("Union[List[bool], str]"))
        .field("tags", py::str("set"))
        .field("is_global", py::str("bool"), py::bool_(false))
        .field("number_of_samples", py::str("int"), py::int_(0))
        .field("total_number_of_samples", py::str("int"), py::int_(0))
        .field("raw_business_rule", py::str("str"), py::str(""))
        .field("parent_segment_business_rule", py::str("Optional[str]"), py::none())
        .frozen()
        .property(
            "volume",
            [](py::object self) -> py::object {
                MaskCount count{self.attr("mask"_id)};
                return segment_volume(self, count);
            },
            nullptr, py::str("int"))
        .property(
            "volume_percent_total",
            [](py::object self) -> py::object {
                MaskCount count{self.attr("mask"_id)};
                return segment_share(self, count);
            },
            nullptr, py::str("float"))
        .build();
    g_segment_class = segment.release().ptr();  // kept for the life of the process

    pykit::define(
        m, "find_segment_parent", pykit::as_written("(asegment, segment_list)"),
        [](const pykit::Args& a) -> py::object {
            py::object parent_rule = a["asegment"].attr("parent_segment_business_rule");
            if (parent_rule.is_none()) return py::none();
            for (py::handle candidate : a["segment_list"])
                if (py::object(candidate.attr("raw_business_rule")).equal(parent_rule))
                    return py::reinterpret_borrow<py::object>(candidate);
            return py::none();
        });
}

// Adds `method(self, <kind>, value)`, which stores the metric or measure function in `kind` and its
// value in `<kind>_value`, and returns the builder.
void add_function_setter(pykit::ClassBuilder& b, const char* method, const char* kind) {
    std::string function_attr = kind;
    std::string value_attr = function_attr + "_value";
    b.define(method, pykit::as_written("(self, " + function_attr + ", value)"),
             [function_attr, value_attr](const pykit::Args& a) {
                 py::object self = a["self"];
                 self.attr(function_attr.c_str()) = a[function_attr];
                 self.attr(value_attr.c_str()) = a["value"];
                 return self;
             });
}

// Adds `method(self, <parameter>)`, which replaces entry `bound` (0 lower, 1 upper) of the threshold
// interval: the builder's `threshold` becomes a new pair with the other entry kept.
void add_bound_setter(pykit::ClassBuilder& b, const char* method, int bound, const char* parameter) {
    std::string param = parameter;
    b.define(
        method, pykit::as_written("(self, " + param + ")"),
        [bound, param](const pykit::Args& a) {
            py::object self = a["self"], value = a[param];
            py::object other = self.attr("threshold")[py::int_(1 - bound)];
            self.attr("threshold") = bound == 0 ? py::make_tuple(value, other) : py::make_tuple(other, value);
            return self;
        });
}

void build_issue_builder(py::module_& m) {
    pykit::ClassBuilder b(m, "IssueBuilder");
    b.define("__init__", pykit::as_written("(self)"), [](const pykit::Args& a) { a["self"].attr("reset")(); });
    b.define("reset", pykit::as_written("(self)"), [](const pykit::Args& a) {
        py::object self = a["self"];
        py::object nan = missing_value();
        self.attr("issue_name") = py::none();
        self.attr("feature_name") = py::none();
        self.attr("segment") = py::none();
        self.attr("measure") = py::none();
        self.attr("measure_value") = nan;
        self.attr("metric") = py::none();
        self.attr("metric_value") = nan;
        self.attr("threshold") = py::make_tuple(0.0, 1.0);
        self.attr("value") = py::none();
        self.attr("record") = py::none();
        return self;
    });
    orva::chain_setter(b, "add_issue_name", "issue_name", "issue_name");
    orva::chain_setter(b, "add_feature_name", "feature_name", "issue_name");
    add_function_setter(b, "add_measure", "measure");
    add_function_setter(b, "add_metric", "metric");
    orva::chain_setter(b, "add_segment", "segment", "asegment_name");
    orva::chain_setter(b, "add_threshold", "threshold", "athreshold");
    add_bound_setter(b, "add_upper_threshold", 1, "athreshold_upper");
    add_bound_setter(b, "add_lower_threshold", 0, "athreshold_lower");
    orva::chain_setter(b, "add_value", "value", "avalue");
    orva::chain_setter(b, "add_record", "record", "arecord");
    b.define("build", pykit::as_written("(self)"), [m](const pykit::Args& a) {
        py::object self = a["self"];
        return m.attr("Issue")(py::arg("name") = self.attr("issue_name"), py::arg("feature") = self.attr("feature_name"),
                               py::arg("segment") = self.attr("segment"), py::arg("measure") = self.attr("measure"),
                               py::arg("measure_value") = self.attr("measure_value"),
                               py::arg("metric") = self.attr("metric"),
                               py::arg("metric_value") = self.attr("metric_value"),
                               py::arg("threshold") = self.attr("threshold"), py::arg("value") = self.attr("value"),
                               py::arg("record") = self.attr("record"));
    });
    b.define_staticmethod(
        "from_issue", pykit::as_written("(aissue)"),
        [m](const pykit::Args& a) {
            py::object issue = a["aissue"];
            return m.attr("IssueBuilder")()
                .attr("add_issue_name")(issue.attr("name"))
                .attr("add_feature_name")(issue.attr("feature"))
                .attr("add_metric")(issue.attr("metric"), issue.attr("metric_value"))
                .attr("add_measure")(issue.attr("measure"), issue.attr("measure_value"))
                .attr("add_threshold")(issue.attr("threshold"))
                .attr("add_segment")(issue.attr("segment"));
        });
    b.build();
}

void build_segment_builder(py::module_& m) {
    pykit::ClassBuilder b(m, "SegmentBuilder");
    b.define("__init__", pykit::as_written("(self)"), [](const pykit::Args& a) { a["self"].attr("reset")(); });
    b.define("reset", pykit::as_written("(self)"), [](const pykit::Args& a) {
        py::object self = a["self"];
        self.attr("name") = py::none();
        self.attr("business_rule") = py::none();
        self.attr("raw_business_rule") = py::none();
        self.attr("mask") = py::list();
        self.attr("tags") = py::set();
        self.attr("is_global") = false;
        self.attr("number_of_samples") = 0;
        self.attr("total_number_of_samples") = 0;
        self.attr("parent_business_rule") = py::none();
        return self;
    });
    orva::chain_setter(b, "add_name", "name", "segment_name");
    orva::chain_setter(b, "add_business_rule", "business_rule", "business_rule");
    orva::chain_setter(b, "add_raw_business_rule", "raw_business_rule", "business_rule");
    orva::chain_setter(b, "add_parent_business_rule", "parent_business_rule", "business_rule");
    b.define(
        "add_mask", pykit::as_written("(self, mask)"),
        [](const pykit::Args& a) {
            py::object self = a["self"], mask = a["mask"];
            if (!mask.is_none()) self.attr("number_of_samples") = numpy_sum(mask);
            self.attr("mask") = mask;
            return self;
        });
    orva::chain_setter(b, "add_tag", "tags", "tag");
    orva::chain_setter(b, "add_global_tag", "is_global", "global_tag");
    orva::chain_setter(b, "add_number_of_samples", "number_of_samples", "number_of_samples");
    orva::chain_setter(b, "add_total_number_of_samples", "total_number_of_samples", "total_number_of_samples");
    b.define("build", pykit::as_written("(self)"), [m](const pykit::Args& a) {
        py::object self = a["self"];
        return m.attr("Segment")(
            py::arg("name") = self.attr("name"), py::arg("business_rule") = self.attr("business_rule"),
            py::arg("mask") = self.attr("mask"), py::arg("tags") = self.attr("tags"),
            py::arg("is_global") = self.attr("is_global"), py::arg("number_of_samples") = self.attr("number_of_samples"),
            py::arg("total_number_of_samples") = self.attr("total_number_of_samples"),
            py::arg("raw_business_rule") = self.attr("raw_business_rule"),
            py::arg("parent_segment_business_rule") = self.attr("parent_business_rule"));
    });
    b.build();
}

}  // namespace

namespace orva {

namespace {

// Whether `value` is a NumPy array (not a subclass) of values that hold no objects, writeable and
// owning its data (not a view of another array): what its copy would be, but for being another object.
bool plain_array(py::handle value) {
    if (Py_TYPE(value.ptr()) != ndarray_type()) return false;
    auto a = py::reinterpret_borrow<py::array>(value);
    if (std::string_view("biufcmMUS").find(a.dtype().kind()) == std::string_view::npos) return false;
    return a.owndata() && a.writeable();
}

// A value that a deep copy returns as it is.
bool atomic(PyObject* v) {
    return v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyUnicode_CheckExact(v);
}

// A list, tuple or set (exactly those types) of atomic values only.
bool of_atoms(PyObject* v) {
    if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(v);
        PyObject** items = PySequence_Fast_ITEMS(v);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!atomic(items[i])) return false;
        return true;
    }
    if (!PyAnySet_CheckExact(v)) return false;
    Py_ssize_t pos = 0;
    PyObject* key;
    Py_hash_t hash;
    while (_PySet_NextEntry(v, &pos, &key, &hash))
        if (!atomic(key)) return false;
    return true;
}

// A field value as `dataclasses.asdict` gives it: values its deep copy returns unchanged as they
// are; a list or set of those as a new container of the same type holding the same values in the
// same order (what asdict's rebuild of a list and the deep copy of a set make), a tuple of them as
// it is (asdict rebuilds an equal one); any other through `asdict` itself (of a one-field record
// holding it).
py::object as_dict_value(py::handle value) {
    PyObject* v = value.ptr();
    if (atomic(v)) return py::reinterpret_borrow<py::object>(value);
    if (of_atoms(v)) {
        if (PyList_CheckExact(v)) return py::reinterpret_steal<py::object>(PyList_GetSlice(v, 0, PyList_GET_SIZE(v)));
        if (PyTuple_CheckExact(v)) return py::reinterpret_borrow<py::object>(value);  // immutable
        // As the deep copy rebuilds a set: from the list of its values, in their order.
        py::object items = py::reinterpret_steal<py::object>(PySequence_List(v));
        if (!items) throw py::error_already_set();
        PyObject* copy = PySet_CheckExact(v) ? PySet_New(items.ptr()) : PyFrozenSet_New(items.ptr());
        if (!copy) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(copy);
    }
    // Kept for the life of the process.
    static PyObject* box =
        py::module_::import("dataclasses").attr("make_dataclass")("_Value", py::make_tuple("value")).release().ptr();
    static PyObject* asdict = py::object(py::module_::import("dataclasses").attr("asdict")).release().ptr();
    py::object boxed = py::reinterpret_borrow<py::object>(box)(value);
    return py::reinterpret_borrow<py::object>(asdict)(boxed)["value"];
}

}  // namespace

std::optional<std::pair<py::object, py::object>> segment_volumes(py::handle segment, bool plain) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(segment.ptr())) != g_segment_class) return std::nullopt;
    MaskCount count{segment.attr("mask"_id), plain};
    py::object volume = segment_volume(segment, count);
    return std::pair{volume, segment_share(segment, count)};
}

py::object records_frame(py::handle records) {
    py::object frame = py::module_::import("pandas").attr("DataFrame");
    if (!PyList_CheckExact(records.ptr()) || PyList_GET_SIZE(records.ptr()) == 0) return frame(records);
    py::module_ dc = py::module_::import("dataclasses");
    py::object is_dataclass = dc.attr("is_dataclass"), fields = dc.attr("fields");
    auto cell = [](py::object value) { return plain_array(value) ? value : as_dict_value(value); };
    // Records of one type become rows of their values in the order of its fields, framed with the
    // field names as the columns: the table pandas makes of their dictionaries, which it reads in
    // that order.
    py::handle first = PyList_GET_ITEM(records.ptr(), 0);
    bool one_type = true;
    for (py::handle record : records) one_type = one_type && Py_TYPE(record.ptr()) == Py_TYPE(first.ptr());
    if (one_type) {
        if (PyType_Check(first.ptr()) || !pykit::truthy(is_dataclass(first))) return frame(records);
        py::list names;
        for (py::handle field : fields(first)) names.append(field.attr("name"));
        const std::size_t width = names.size();
        if (width > 0) {
            py::list rows(PyList_GET_SIZE(records.ptr()));
            std::size_t at = 0;
            for (py::handle record : records) {
                py::tuple row(width);
                for (std::size_t i = 0; i < width; ++i)
                    PyTuple_SET_ITEM(row.ptr(), i, cell(record.attr(names[i])).release().ptr());
                PyList_SET_ITEM(rows.ptr(), at++, row.release().ptr());
            }
            return frame(rows, py::arg("columns") = names);
        }
    }
    py::list rows;
    // The field names of the records' type, read again only where a record's type differs from the
    // one before.
    PyTypeObject* type = nullptr;
    std::vector<py::object> names;
    for (py::handle record : records) {
        if (Py_TYPE(record.ptr()) != type) {
            if (PyType_Check(record.ptr()) || !pykit::truthy(is_dataclass(record))) return frame(records);
            type = Py_TYPE(record.ptr());
            names.clear();
            for (py::handle field : fields(record)) names.push_back(field.attr("name"));
        }
        py::dict row;
        for (const py::object& name : names) row[name] = cell(record.attr(name));
        rows.append(row);
    }
    return frame(rows);
}

}  // namespace orva

ORVA_MODULE("orva.pipeline_output", m) {
    build_issue(m);
    build_issue_aggregate(m);
    build_segment(m);
    build_issue_builder(m);
    build_segment_builder(m);
}
