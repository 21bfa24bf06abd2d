// orva.decisiontree: the issue-segment decision trees of the bias-source scan.
//
// Every node is an object of the tree's concrete class; the root's constructor grows the whole tree
// depth first. `BaseDecisionTree` holds the node data, growth, stop tests, segment listings and the
// printout; `OrvaBaseDecisionTree` the configuration, the threshold rules, the best-split search and
// the per-feature listing; the proxy, correlation and skew trees supply the scores.
//
// Every operation is called through the node, so a subclass's form takes effect everywhere. The
// candidate thresholds come from the split-search kernel (kernels/split_search) for float64 and
// int64 columns; the skew tree's split scores run in kernels/issue_split when its built-in scorers
// are in force. Correlation measures are whatever callables the configuration holds.
#include "orva/algorithms/abstract_decision_tree.hpp"
#include "orva/algorithms/coded_columns.hpp"
#include "orva/encoded_labels.hpp"
#include "pykit/idioms.hpp"

#include "kernels/association_split.hpp"
#include "kernels/exact_integers.hpp"
#include "kernels/issue_split.hpp"
#include "kernels/rule_text.hpp"
#include "kernels/split_search.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

using orva::trees::compare;
using orva::trees::text;
using orva::trees::to_str;
using pykit::absolute;
using pykit::contains;
using pykit::truthy;
namespace ss = orva::kernels::split_search;
namespace is = orva::kernels::issue_split;
namespace as = orva::kernels::association_split;

constexpr const char* kModule = "orva.decisiontree";

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Int64Array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using ByteArray = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>;

// Objects looked up once.
struct Names {
    py::object np, pd, builtins, logging;
    py::object op;  // the operator module
    py::object add_reduce, dot;  // numpy.add.reduce, numpy.dot
    py::object BaseDecisionTree, OrvaBaseDecisionTree;
    // Their own `__init__` functions: called here directly while the classes hold them.
    py::object base_init, orva_init;
    py::object measures;  // the built-in correlation measures of orva.measures (a tuple)
    // The skew tree's own scorers: the batch kernel stands in for them only while they are in force.
    py::object skew_categorical, skew_continuous, skew_masked;
    // The proxy and correlation trees' own scorers: their candidates are scored natively only while
    // these are in force.
    py::object proxy_categorical, proxy_continuous, correlation_categorical, correlation_continuous, corr_diff_abs;
};
Names* g_names = nullptr;
Names& names() { return *g_names; }

struct TreeData;
class AssociationBatch;

// The tree being grown on this thread: its nodes share what `make_tree_data` works out. A node built
// on its own works it out for itself.
struct TreeScope {
    PyObject* x = nullptr;
    PyObject* y = nullptr;
    py::tuple made_from;
    std::shared_ptr<TreeData> data;
    py::dict decoded;  // (encoder, code) -> the encoder's label
    int two_targets = -1;  // whether y holds two distinct values (-1: not counted yet)
    py::object y_distinct;  // the distinct targets completing the outcome labels (distinct_source)
    py::dict columns, arrays;  // columns of x by position, and their NumPy arrays (table_column, table_array)
    py::tuple groups_from;     // (protected, privileged, unprivileged) of the group flags below
    py::object privileged_rows, unprivileged_rows;
    py::dict labels;           // labels of x's columns by position (column_label)
    py::object shape;          // x.shape
    // Where the score feature (this object) stands among x's columns (score_feature_location).
    py::object located, location;
    bool present = false;
    // The outcome labels completed from `y_distinct` for given labels (complete_pair): the labels
    // given and the labels completed.
    py::object pair_given[2], pair_made[2];
    // The rows (and their values) a node's score read, kept for its split search: the node, its mask
    // and what the rows were read with.
    py::object read_node, read_mask;
    std::shared_ptr<AssociationBatch> read;
    std::shared_ptr<TreeData> read_data;  // kept alive while `read` points into it
    TreeScope* outer = nullptr;
};
thread_local TreeScope* t_scope = nullptr;

class GrowingTree {
public:
    GrowingTree(py::handle x, py::handle y) {
        if (t_scope && t_scope->x == x.ptr() && t_scope->y == y.ptr()) return;
        scope_.x = x.ptr();
        scope_.y = y.ptr();
        scope_.outer = t_scope;
        t_scope = &scope_;
        pushed_ = true;
    }
    ~GrowingTree() {
        if (pushed_) t_scope = scope_.outer;
    }
    GrowingTree(const GrowingTree&) = delete;
    GrowingTree& operator=(const GrowingTree&) = delete;

private:
    TreeScope scope_;
    bool pushed_ = false;
};

py::object all_rows() { return py::slice(py::none(), py::none(), py::none()); }

// Column `position` of a table, by position.
py::object column_at(py::handle table, py::handle position) {
    return table.attr("iloc")[py::make_tuple(all_rows(), position)];
}

// Whether a tree is being grown on table `x`: what its nodes read of the whole table is read once.
bool in_tree(py::handle x) { return t_scope && t_scope->x == x.ptr(); }

// Column `position` of table `x`.
py::object table_column(py::handle x, py::handle position) {
    if (!in_tree(x)) return column_at(x, position);
    py::object key = py::reinterpret_borrow<py::object>(position);
    if (!t_scope->columns.contains(key)) t_scope->columns[key] = column_at(x, position);
    return t_scope->columns[key];
}

// Column `position` of table `x` as its NumPy array when its type is NumPy's (numbers, truth values,
// objects); none for other columns.
py::object table_array(py::handle x, py::handle position) {
    py::object key = py::reinterpret_borrow<py::object>(position);
    if (in_tree(x) && t_scope->arrays.contains(key)) return t_scope->arrays[key];
    py::object column = table_column(x, position);
    py::object values = py::none();
    if (py::hasattr(column, "to_numpy") && py::isinstance(column.attr("dtype"), py::module_::import("numpy").attr("dtype")))
        values = column.attr("to_numpy")();
    if (in_tree(x)) t_scope->arrays[key] = values;
    return values;
}


// `x.columns[position]`; a growing tree reads each label of its table once.
py::object column_label(py::handle x, py::handle position) {
    if (!in_tree(x) || !PyLong_CheckExact(position.ptr())) return x.attr("columns")[position];
    py::object key = py::reinterpret_borrow<py::object>(position);
    if (!t_scope->labels.contains(key)) t_scope->labels[key] = x.attr("columns")[position];
    return t_scope->labels[key];
}

// `x.shape`, read once by a growing tree.
py::object table_shape(py::handle x) {
    if (!in_tree(x)) return x.attr("shape");
    if (!t_scope->shape) t_scope->shape = x.attr("shape");
    return t_scope->shape;
}

// Whether `feature` is a column label of `x` and, if so, `x.columns.get_loc(feature)`; a growing
// tree looks its score feature up once.
std::pair<bool, py::object> score_feature_location(py::handle x, py::handle feature) {
    auto look = [&] {
        py::object columns = x.attr("columns");
        if (!contains(columns, feature)) return std::make_pair(false, py::object(py::none()));
        return std::make_pair(true, py::object(columns.attr("get_loc")(feature)));
    };
    if (!in_tree(x)) return look();
    if (!t_scope->located || !t_scope->located.is(feature)) {
        auto [present, location] = look();
        // A label standing more than once has a location of its own making each time.
        if (present && !PyLong_CheckExact(location.ptr())) return {present, location};
        t_scope->located = py::reinterpret_borrow<py::object>(feature);
        t_scope->present = present;
        t_scope->location = location;
    }
    return {t_scope->present, t_scope->location};
}

bool is_nan(py::handle value) { return truthy(names().np.attr("isnan")(value)); }

// `max(a, b)` as the interpreter takes it.
py::object larger(py::handle a, py::handle b) { return names().builtins.attr("max")(a, b); }

// --- debug records ----------------------------------------------------------------------------
// Records go through the logging module's own `debug` (the root logger). Their text is built only
// when that call would do something (it also configures a root logger that has no handler).

using pykit::debug;
using pykit::debug_enabled;

// --- rule text ----------------------------------------------------------------------------------
// A segment name is rule text that the condition engine reads back: column names between
// backquotes, text values between double quotes with their escapes.

using orva::kernels::rule_text::quoted_name;
using orva::kernels::rule_text::quoted_text;

// Numbers and truth values stand bare in a rule, in their text form; any other value (text above
// all, also text made of digits) is written as quoted text, so that the rule compares the column
// with a value of the column's own kind.
bool bare_value(py::handle value) {
    Names& n = names();
    if (PyBool_Check(value.ptr()) || py::isinstance(value, n.np.attr("bool_"))) return true;
    if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return true;
    return py::isinstance(value, n.np.attr("integer")) || py::isinstance(value, n.np.attr("floating"));
}

// --- node data ---------------------------------------------------------------------------------

py::object empty_mask() { return names().np.attr("array")(py::list()); }

// The rows of table `x` at the true entries of `rows`.
py::object node_table(py::handle x, py::handle rows) {
    return x.attr("iloc")[py::make_tuple(rows, all_rows())];
}

// The node's mask as truth values.
py::object node_rows(py::handle self) {
    py::object m = self.attr("mask");
    return compare(m.attr("dtype"), names().np.attr("dtype")("bool"), Py_EQ)
               ? m
               : names().np.attr("asarray")(m, py::arg("dtype") = "bool");
}

// `x_mask` and `y_mask` of a node that has not made them yet (cached properties: the value is kept
// in the node).
py::object lazy_node_table(py::object self) { return node_table(self.attr("x"), node_rows(self)); }
py::object lazy_node_targets(py::object self) { return self.attr("y")[node_rows(self)]; }

void base_init(py::object self, py::object x, py::object y, py::object mask, py::object depth, py::object min_samples,
               py::object max_depth, py::object build, py::object segment_name, py::kwargs) {
    Names& n = names();
    self.attr("x") = x;
    self.attr("y") = y;
    py::object m;
    if (py::len(mask) == 0)
        m = n.np.attr("full")(table_shape(x)[py::int_(0)], true);
    else
        m = n.np.attr("array")(mask);
    self.attr("mask") = m;
    self.attr("children") = py::list();
    self.attr("score") = n.np.attr("nan");
    self.attr("split_column") = py::none();
    self.attr("split_items") = py::list();
    self.attr("depth") = depth;
    self.attr("min_samples") = min_samples;
    self.attr("max_depth") = max_depth;
    // The count of a mask of truth values as `numpy.sum` gives it (a NumPy int), counted quicker.
    const bool flags = compare(m.attr("dtype"), n.np.attr("dtype")("bool"), Py_EQ) && m.attr("ndim").cast<int>() == 1;
    self.attr("number_of_samples") = flags ? n.np.attr("int_")(n.np.attr("count_nonzero")(m)) : n.np.attr("sum")(m);
    self.attr("number_of_features") = table_shape(x)[py::int_(1)];
    // Rows are picked by the truth of the mask's entries, whatever its element type.
    py::object rows = compare(m.attr("dtype"), n.np.attr("dtype")("bool"), Py_EQ)
                          ? m
                          : n.np.attr("asarray")(m, py::arg("dtype") = "bool");
    // A node's own table (`x_mask`) is a copy of its rows: made when first read (most nodes of a
    // growing tree read their rows from the tree's columns). A mask that does not fit the table
    // makes it at once, so that the table's own error is raised where it was.
    if (!py::isinstance(x, n.pd.attr("DataFrame")) ||
        py::len(rows) != (in_tree(x) ? table_shape(x)[py::int_(0)].cast<std::size_t>() : py::len(x)))
        self.attr("x_mask") = node_table(x, rows);
    // So are its targets (`y_mask`) when the targets are a NumPy vector that the mask fits.
    if (!py::type::of(y).is(n.np.attr("ndarray")) || y.attr("ndim").cast<int>() != 1 || py::len(y) != py::len(rows))
        self.attr("y_mask") = y[rows];
    self.attr("segment_name") = segment_name;
    self.attr("initialize_score_measure")();
    self.attr("score") = self.attr("calculate_score")();
    if (truthy(build)) {
        debug([&] {
            std::string tail = text(self.attr("number_of_samples")) + " samples and score = " + text(self.attr("score"));
            if (text(segment_name).empty()) return "Expanding root with " + tail;
            return "Expanding node for " + text(segment_name) + " with " + tail;
        });
        GrowingTree tree(x, y);
        self.attr("build_decision_tree")();
    }
}

bool base_isleaf(py::object self) {
    return compare(self.attr("number_of_samples"), self.attr("min_samples"), Py_LT);
}

bool stop_split(py::object self) {
    py::object zero = py::int_(0);
    py::object min_samples = self.attr("min_samples"), max_depth = self.attr("max_depth");
    if (compare(min_samples, zero, Py_GT) && compare(self.attr("number_of_samples"), min_samples, Py_LT)) return true;
    if (compare(max_depth, zero, Py_GT) && compare(self.attr("depth"), max_depth, Py_GE)) return true;
    return compare(self.attr("score"), py::float_(std::numeric_limits<double>::infinity()), Py_EQ);
}

// Python's unpacking of a result into exactly three names, with the interpreter's own errors.
py::tuple unpack3(py::handle value) {
    static py::object unpacker = [] {
        py::dict ns;
        py::exec("def u3(v):\n    a, b, c = v\n    return a, b, c\n", ns);
        return py::object(ns["u3"]);
    }();
    return unpacker(value);
}

// --- growth -------------------------------------------------------------------------------------

// The text of a split value in a child's name: the label its column's encoder gives for it when
// there is one, bare for a number and quoted for text.
std::string value_text(py::handle self, py::handle value, py::handle column_name) {
    py::object real = py::reinterpret_borrow<py::object>(value);
    py::object config = self.attr("config");
    if (contains(config, py::str("encoders"))) {
        py::object encoders = config["encoders"];
        if (truthy(encoders) && contains(encoders, column_name)) {
            py::object encoder = encoders[column_name];
            py::object code = names().builtins.attr("int")(value);
            // A tree being grown decodes each value of a column once.
            py::tuple key = py::make_tuple(encoder, code);
            if (t_scope && t_scope->decoded.contains(key)) {
                real = t_scope->decoded[key];
            } else {
                real = orva::encoded_labels::decoded(encoder, code);
                if (t_scope) t_scope->decoded[key] = real;
            }
        }
    }
    std::string shown = text(real);
    return bare_value(real) ? shown : quoted_text(shown);
}

// Calls `visit(i)` for every true entry i of a vector of truth values (`n` one-byte flags `stride`
// bytes apart), in order. Contiguous flags are read eight at a time: a node's rows are often few
// among the table's.
template <typename Visit>
void for_each_true(const std::uint8_t* flags, std::size_t n, py::ssize_t stride, Visit&& visit) {
    std::size_t i = 0;
    if (stride == 1) {
        constexpr std::uint64_t low7 = 0x7f7f7f7f7f7f7f7full, high = 0x8080808080808080ull;
        for (; i + 8 <= n; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, flags + i, 8);
            if (word == 0) continue;
            // The high bit of each byte of `set` tells whether that flag is true (not zero).
            std::uint64_t set = (((word & low7) + low7) | word) & high;
            for (; set != 0; set &= set - 1)
                visit(i + static_cast<std::size_t>(__builtin_ctzll(set) >> 3));
        }
    }
    for (; i < n; ++i)
        if (flags[static_cast<py::ssize_t>(i) * stride] != 0) visit(i);
}

enum class SplitOp { Le, Gt, Eq, Other };

// A child's mask (its parent's rows that meet the split condition) and its count of rows.
struct ChildRows {
    py::object mask;
    std::size_t count = 0;
};

// `logical_and(parent, values <op> value)` and its count of true entries, as NumPy gives them, for a
// parent mask of truth values over the rows of `values`, int64 or float64 values in native byte
// order, and a float or an integer within 64 bits: NumPy then compares the values as they are
// (int64 with an integer) or as float64 (every other pair, an int64 rounded to the nearest float64
// as its cast rounds). None for anything else.
std::optional<ChildRows> child_rows(py::handle parent, py::handle values, SplitOp op, py::handle value) {
    if (!py::isinstance<py::array>(parent) || !py::isinstance<py::array>(values)) return std::nullopt;
    auto m = py::reinterpret_borrow<py::array>(parent), v = py::reinterpret_borrow<py::array>(values);
    if (m.ndim() != 1 || v.ndim() != 1 || m.shape(0) != v.shape(0)) return std::nullopt;
    if (m.dtype().kind() != 'b' || m.itemsize() != 1) return std::nullopt;
    const char kind = v.dtype().kind();
    if ((kind != 'i' && kind != 'f') || v.itemsize() != 8 || !v.dtype().attr("isnative").cast<bool>())
        return std::nullopt;
    const bool integer_value = PyLong_Check(value.ptr());
    std::int64_t k = 0;
    double t = 0.0;
    if (integer_value) {
        int overflow = 0;
        k = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (overflow != 0 || (k == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return std::nullopt;
        }
        t = static_cast<double>(k);
    } else if (PyFloat_Check(value.ptr())) {
        t = PyFloat_AS_DOUBLE(value.ptr());
    } else {
        return std::nullopt;
    }
    const auto n = static_cast<std::size_t>(v.shape(0));
    const auto* flags = static_cast<const std::uint8_t*>(m.data());
    const auto* base = static_cast<const char*>(v.data());
    const py::ssize_t mstride = m.strides(0), vstride = v.strides(0);
    py::array_t<bool> out(static_cast<py::ssize_t>(n));
    auto* o = reinterpret_cast<std::uint8_t*>(out.mutable_data());
    std::memset(o, 0, n);
    std::size_t count = 0;
    // Only the parent's rows are compared.
    auto run = [&](auto read, auto meets) {
        for_each_true(flags, n, mstride, [&](std::size_t i) {
            const bool in = meets(read(base + static_cast<py::ssize_t>(i) * vstride));
            o[i] = in;
            count += in;
        });
    };
    auto compare_with = [&](auto read, auto limit) {
        if (op == SplitOp::Le) run(read, [limit](auto a) { return a <= limit; });
        else if (op == SplitOp::Gt) run(read, [limit](auto a) { return a > limit; });
        else run(read, [limit](auto a) { return a == limit; });
    };
    auto int64_at = [](const char* p) { std::int64_t a; std::memcpy(&a, p, 8); return a; };
    auto float64_at = [](const char* p) { double a; std::memcpy(&a, p, 8); return a; };
    auto int64_as_float64 = [](const char* p) { std::int64_t a; std::memcpy(&a, p, 8); return static_cast<double>(a); };
    if (kind == 'f') compare_with(float64_at, t);
    else if (integer_value) compare_with(int64_at, k);
    else compare_with(int64_as_float64, t);
    return ChildRows{std::move(out), count};
}

void create_split_node(py::object self, py::object splitfunc, py::object asplit_value, py::object split_symbol,
                       py::object current_cls, py::object column_name) {
    Names& n = names();
    std::string shown = value_text(self, asplit_value, column_name);
    py::object x = self.attr("x");
    py::object column = table_column(x, self.attr("split_column"));
    // A column of numbers compares with a number (within 64 bits) as its NumPy array does, which
    // is quicker to compare.
    py::object op = names().op;
    const bool plain_value = PyFloat_Check(asplit_value.ptr()) ||
                             (PyLong_Check(asplit_value.ptr()) && [&] {
                                 int overflow = 0;
                                 PyLong_AsLongLongAndOverflow(asplit_value.ptr(), &overflow);
                                 return overflow == 0;
                             }());
    const SplitOp split_op = splitfunc.is(op.attr("le"))   ? SplitOp::Le
                             : splitfunc.is(op.attr("gt")) ? SplitOp::Gt
                             : splitfunc.is(op.attr("eq")) ? SplitOp::Eq
                                                           : SplitOp::Other;
    py::object parent_mask = self.attr("mask");
    std::optional<ChildRows> native;
    if (plain_value && split_op != SplitOp::Other) {
        py::object values = table_array(x, self.attr("split_column"));
        if (!values.is_none()) {
            std::string kind = py::str(values.attr("dtype").attr("kind"));
            if (kind == "b" || kind == "i" || kind == "u" || kind == "f") column = values;
            // The child's rows worked out here where NumPy's comparison is a plain one (see
            // child_rows); any other column, value or mask goes through NumPy.
            native = child_rows(parent_mask, values, split_op, asplit_value);
        }
    }
    py::object asplit_mask =
        native ? native->mask
               : n.np.attr("logical_and")(parent_mask, n.np.attr("asarray")(splitfunc(column, asplit_value)));
    std::string condition = quoted_name(text(column_name)) + " " + text(split_symbol) + " " + shown;
    std::string parent = text(self.attr("segment_name"));
    std::string name = parent.empty() ? condition : parent + " and " + condition;
    debug([&] { return "Creating split " + name; });
    py::object count = native ? py::int_(native->count) : n.np.attr("count_nonzero")(asplit_mask);
    bool expand_node = compare(count, self.attr("min_samples"), Py_GE);
    // Without a depth limit, a child holding all of its parent's rows would repeat the parent's split
    // without end: it is kept but not grown.
    py::object max_depth = self.attr("max_depth");
    if (expand_node && !compare(max_depth, py::int_(0), Py_GT) && compare(count, self.attr("number_of_samples"), Py_EQ))
        expand_node = false;
    py::dict kw;
    kw["x"] = x;
    kw["y"] = self.attr("y");
    kw["mask"] = asplit_mask;
    kw["depth"] = py::object(self.attr("depth")) + py::int_(1);
    kw["min_samples"] = self.attr("min_samples");
    kw["max_depth"] = max_depth;
    kw["segment_name"] = to_str(name);
    kw["build"] = py::bool_(expand_node);
    py::object child = pykit::call_with_keywords(current_cls, kw, self.attr("config"));
    self.attr("children").attr("append")(child);
}

void build_decision_tree(py::object self) {
    self.attr("children") = py::list();
    if (truthy(self.attr("isleaf")())) return;
    py::tuple best = unpack3(self.attr("find_best_split")());
    py::object split_score = best[0];
    self.attr("split_column") = best[1];
    self.attr("split_items") = best[2];
    py::object x = self.attr("x");
    py::object split_column = self.attr("split_column");
    debug([&] {
        std::string feature = split_column.is_none() ? "None" : text(column_label(x, split_column));
        return "Best split is for feature " + feature + " for values " + text(self.attr("split_items")) +
               " with score " + text(split_score);
    });
    if (truthy(self.attr("stop_split")())) return;
    if (compare(split_score, py::float_(0.0), Py_EQ)) return;
    if (split_column.is_none()) return;
    py::object cls = py::type::of(self);
    py::object column_name = column_label(x, split_column);
    py::object items = self.attr("split_items");
    py::object op = names().op;
    if (py::len(items) == 1) {
        py::object value = items[py::int_(0)];
        create_split_node(self, op.attr("le"), value, py::str("<="), cls, column_name);
        create_split_node(self, op.attr("gt"), value, py::str(">"), cls, column_name);
    } else {
        for (py::handle value : py::list(items))
            create_split_node(self, op.attr("eq"), py::reinterpret_borrow<py::object>(value), py::str("=="), cls,
                              column_name);
    }
}

// --- listings and printout ------------------------------------------------------------------------

py::object segment_key(py::handle self) {
    py::object name = self.attr("segment_name");
    return text(name).empty() ? py::object(py::str("all")) : name;
}

py::dict get_segments(py::object self) {
    py::dict out;
    if (truthy(self.attr("is_valid_segment")())) {
        out[segment_key(self)] = self.attr("mask");
        return out;
    }
    for (py::handle child : py::list(self.attr("children")))
        for (auto item : py::dict(child.attr("get_segments")())) out[item.first] = item.second;
    return out;
}

py::dict get_all_segments(py::object self) {
    py::dict out;
    py::list children(self.attr("children"));
    if (py::len(children) == 0) {
        out[segment_key(self)] = self.attr("mask");
        return out;
    }
    for (py::handle child : children)
        for (auto item : py::dict(child.attr("get_all_segments")())) out[item.first] = item.second;
    return out;
}

void tree_traversal(py::object self, py::object indent) {
    py::object tabs = py::reinterpret_steal<py::object>(PyNumber_Multiply(py::str("\t").ptr(), indent.ptr()));
    if (!tabs) throw py::error_already_set();
    std::string line = text(tabs);
    py::object print = names().builtins.attr("print");
    if (truthy(self.attr("isleaf")())) {
        py::object tally = py::module_::import("collections").attr("Counter")(self.attr("y_mask"));
        line += " Leaf " + text(self.attr("segment_name")) + " with score = " + text(self.attr("score")) + " and " +
                text(self.attr("number_of_samples")) + " samples - decision set " + text(tally);
        print(to_str(line));
        return;
    }
    py::object split_column = self.attr("split_column");
    std::string feature = split_column.is_none() ? "None" : text(self.attr("x").attr("columns")[split_column]);
    line += " Node with split at feature " + feature + " (" + text(self.attr("split_items")) + ") and " +
            text(self.attr("number_of_samples")) + " samples";
    print(to_str(line));
    py::object deeper = indent + py::int_(1);
    for (py::handle child : py::list(self.attr("children"))) child.attr("tree_traversal")(deeper);
}

// --- configuration ------------------------------------------------------------------------------

py::object configured(py::dict config, const char* key, py::object fallback) {
    if (!config.contains(key)) return fallback;
    py::object v = config[key];
    return truthy(v) ? v : fallback;
}

bool any_true(py::handle labels) { return truthy(names().builtins.attr("any")(labels)); }

py::list labels_not_in(py::handle columns, py::handle excluded) {
    py::list out;
    for (py::handle c : columns)
        if (!contains(excluded, c)) out.append(c);
    return out;
}

// One group value or outcome label completed from the distinct values of `values`: the missing
// one is taken from the set without the given one; with both missing, `first` is taken and then
// `second` from the rest (the set's own removal order).
//
// The set is built from the distinct values in order of first appearance when they are integers,
// truth values or texts: it then holds the same objects in the same slots as a set built from every
// value (repeats change nothing), without hashing every row.
py::object distinct_source(py::handle values) {
    Names& n = names();
    auto kind_of = [&](py::handle a) { return std::string(py::str(a.attr("dtype").attr("kind"))); };
    // Every missing value read out of a column is an object of its own, unequal to the others: a
    // column of floats with missing values keeps them all.
    auto numbers = [&](py::handle a, const std::string& kind) {
        return kind == "i" || kind == "u" || kind == "b" ||
               (kind == "f" && !truthy(n.np.attr("isnan")(a).attr("any")()));
    };
    if (py::isinstance(values, n.np.attr("ndarray")) && py::len(values.attr("shape")) == 1) {
        if (numbers(values, kind_of(values))) return n.pd.attr("unique")(values);
    } else if (py::isinstance(values, n.pd.attr("Series")) && py::isinstance(values.attr("dtype"), n.np.attr("dtype"))) {
        // A series yields its numbers as the interpreter's own and its objects as they are.
        const std::string kind = kind_of(values);
        py::object held = values.attr("to_numpy")();
        if (numbers(held, kind)) return n.pd.attr("unique")(held).attr("tolist")();
        if (kind == "O" && py::str(n.pd.attr("api").attr("types").attr("infer_dtype")(held, py::arg("skipna") = false))
                               .equal(py::str("string")))
            return n.pd.attr("unique")(held);
    }
    return py::reinterpret_borrow<py::object>(values);
}

// `tree` (when given) is the growing tree whose target `values` are: it holds their distinct values
// once found, and the pair last completed from them (the same labels given complete the same way).
void complete_pair(py::handle values, py::object& first, py::object& second, TreeScope* tree = nullptr) {
    const bool first_missing = !truthy(first), second_missing = !truthy(second);
    if (!first_missing && !second_missing) return;
    if (tree && tree->pair_made[0] && tree->pair_given[0].is(first) && tree->pair_given[1].is(second)) {
        first = tree->pair_made[0];
        second = tree->pair_made[1];
        return;
    }
    py::object given_first = first, given_second = second;
    py::object* kept = tree ? &tree->y_distinct : nullptr;
    if (kept && !*kept) *kept = distinct_source(values);
    py::set distinct(kept ? *kept : distinct_source(values));
    if (first_missing && !second_missing) {
        distinct.attr("discard")(second);
        first = distinct.attr("pop")();
    } else if (second_missing && !first_missing) {
        distinct.attr("discard")(first);
        second = distinct.attr("pop")();
    } else {
        first = distinct.attr("pop")();
        second = distinct.attr("pop")();
    }
    if (tree) {
        tree->pair_given[0] = given_first, tree->pair_given[1] = given_second;
        tree->pair_made[0] = first, tree->pair_made[1] = second;
    }
}

void orva_init(py::object self, py::object x, py::object y, py::object mask, py::object depth, py::object min_samples,
               py::object max_depth, py::object build, py::object segment_name, py::kwargs kwargs) {
    Names& n = names();
    py::dict config = kwargs;
    self.attr("config") = config;
    auto list_or_empty = [&](const char* key) -> py::object {
        if (config.contains(key) && !py::object(config[key]).is_none()) return config[key];
        return py::list();
    };
    py::object continuous = list_or_empty("continuous");
    self.attr("continuous") = continuous;
    py::object categorical = list_or_empty("categorical");
    self.attr("categorical") = categorical;
    py::tuple defaults = n.measures;
    const char* measure_keys[] = {"cont_cont_measure", "cat_cat_measure", "cat_cont_measure", "binary_cont_measure"};
    for (int i = 0; i < 4; ++i) {
        py::object measure = configured(config, measure_keys[i], defaults[i]);
        self.attr(measure_keys[i]) = measure;
        config[measure_keys[i]] = measure;
    }
    const bool have_cont = any_true(continuous), have_cat = any_true(categorical);
    if (!(have_cont && have_cat)) {
        py::object columns = x.attr("columns");
        if (have_cont) {
            categorical = labels_not_in(columns, continuous);
        } else if (have_cat) {
            continuous = labels_not_in(columns, categorical);
        } else {
            py::tuple guessed = py::module_::import(kModule).attr("guess_cont_cat_col")(x, columns);
            categorical = guessed[0];
            continuous = guessed[1];
        }
        self.attr("continuous") = continuous;
        self.attr("categorical") = categorical;
        config["continuous"] = continuous;
        config["categorical"] = categorical;
    }
    auto setting = [&](const char* key, py::object fallback) {
        py::object v = configured(config, key, fallback);
        self.attr(key) = v;
        config[key] = v;
        return v;
    };
    setting("threshold", py::float_(0.5));
    // A column label counts whenever it is given: "" and 0 label columns too.
    py::object score_feature = config.contains("score_feature") ? py::object(config["score_feature"]) : py::none();
    self.attr("score_feature") = score_feature;
    config["score_feature"] = score_feature;
    py::object first_column = column_label(x, py::int_(0));
    py::object protected_ = setting("protected", first_column);

    py::object privileged = configured(config, "privileged", py::none());
    py::object unprivileged = configured(config, "unprivileged", py::none());
    self.attr("privileged") = privileged;
    self.attr("unprivileged") = unprivileged;
    if (!truthy(privileged) || !truthy(unprivileged)) {
        complete_pair(x[protected_], unprivileged, privileged);
        self.attr("privileged") = privileged;
        self.attr("unprivileged") = unprivileged;
        config["privileged"] = privileged;
        config["unprivileged"] = unprivileged;
    }
    py::object positive = configured(config, "positive_class", py::none());
    py::object negative = configured(config, "negative_class", py::none());
    self.attr("positive_class") = positive;
    self.attr("negative_class") = negative;
    if (!truthy(negative) || !truthy(positive)) {
        complete_pair(y, negative, positive, t_scope && t_scope->y == y.ptr() ? t_scope : nullptr);
        self.attr("positive_class") = positive;
        self.attr("negative_class") = negative;
        config["positive_class"] = positive;
        config["negative_class"] = negative;
    }
    py::object init = n.BaseDecisionTree.attr("__init__");
    if (init.is(n.base_init)) {
        base_init(self, x, y, mask, depth, min_samples, max_depth, build, segment_name, py::kwargs());
        return;
    }
    init(self, x, y, mask, depth, min_samples, max_depth, build, segment_name, **config);
}

void initialize_score_measure(py::object self) {
    py::object feature = self.attr("score_feature");
    auto [present, idx] = score_feature_location(self.attr("x"), feature);
    if (!present) {
        self.attr("score_measure") = py::none();
        return;
    }
    self.attr("score_feature_idx") = idx;
    py::object measure = self.attr("get_measure")(idx);
    self.attr("score_measure") = measure;
    // The measure's name is read whether or not the record is written: a tree whose `get_measure`
    // gives none cannot score a feature.
    std::string message = "Scoring for feature " + text(feature) + " with index " + text(idx) + " using measure " +
                          text(measure.attr("__name__"));
    if (debug_enabled()) names().logging.attr("debug")(to_str(message));
}

bool orva_isleaf(py::object self) {
    if (base_isleaf(self)) return true;
    return compare(self.attr("score"), self.attr("threshold"), Py_GT);
}

bool orva_is_valid_segment(py::object self) {
    if (!compare(self.attr("score"), self.attr("threshold"), Py_GT)) return false;
    return compare(self.attr("number_of_samples"), self.attr("min_samples"), Py_GE);
}

// --- best-split search --------------------------------------------------------------------------

// A column's values as float64 when comparing them as float64 gives what comparing the column
// gives: float64 values, or integers within float64's exact range.
std::optional<DoubleArray> exact_doubles(py::handle column) {
    Names& n = names();
    py::object values = column.attr("to_numpy")();
    py::object dtype = values.attr("dtype");
    std::string kind = py::str(dtype.attr("kind"));
    if (kind == "f") {
        if (dtype.attr("itemsize").cast<int>() != 8) return std::nullopt;
    } else if (kind == "i" || kind == "u") {
        if (py::len(values) > 0 &&
            (n.np.attr("abs")(values.attr("astype")("float64")).attr("max")() >= py::float_(orva::kernels::kExactDoubleLimit)))
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    DoubleArray d = DoubleArray::ensure(values);
    if (!d) throw py::error_already_set();
    return d;
}

using pykit::span_of;

// The distinct values of a node's column, as pandas gives them, as a list.
py::list distinct_items(py::handle column) {
    py::object items = column.attr("unique")();
    if (py::isinstance(items, names().np.attr("ndarray"))) {
        std::string kind = py::str(items.attr("dtype").attr("kind"));
        if (kind == "b" || kind == "i" || kind == "u" || kind == "f" || kind == "c") return items.attr("tolist")();
    }
    return py::list(items);
}

// The quantile levels of a node's candidate thresholds.
std::vector<double> threshold_grid(py::handle self) {
    py::object step = larger(py::object(self.attr("min_samples")) / py::object(self.attr("number_of_samples")),
                             py::float_(0.01));
    debug([&] { return "Quantile Step = " + text(step); });
    return ss::quantile_grid(py::float_(step).cast<double>());
}

// The thresholds the kernel finds among float64 values at the levels of a non-empty grid; an
// empty list where it leaves them to NumPy.
py::list kernel_thresholds(std::span<const double> values, const std::vector<double>& grid) {
    ss::Thresholds t;
    {
        py::gil_scoped_release release;
        t = ss::continuous_thresholds(values, grid);
    }
    py::list out;
    if (!t.ambiguous)
        for (double v : t.values) out.append(py::float_(v));
    return out;
}

// The candidate thresholds of a continuous column of a node (at least two distinct values).
py::list thresholds(py::handle self, py::handle column, py::handle name) {
    Names& n = names();
    std::vector<double> grid = threshold_grid(self);
    py::list out;
    py::object shown;
    std::optional<DoubleArray> values = grid.empty() ? std::nullopt : exact_doubles(column);
    if (values) {
        out = kernel_thresholds(span_of(*values), grid);
        if (py::len(out) > 0 && debug_enabled()) shown = n.np.attr("array")(out);
    }
    if (py::len(out) == 0) {
        if (!grid.empty()) {
            py::list levels;
            for (double level : grid) levels.append(py::float_(level));
            shown = n.np.attr("unique")(n.np.attr("quantile")(column, levels));
        } else {
            py::list median;
            median.append(n.np.attr("median")(column));
            shown = median;
        }
        out = py::list(shown);
    }
    debug([&] { return text(name) + " split values =  " + text(shown); });
    return out;
}

// The skew tree's split scores from the batch kernel, when its built-in scorers are in force. The
// records the scorers write (one per side) are written from the kernel's side scores.
struct SkewBatch {
    ByteArray privileged, unprivileged, positive;
    is::Groups groups() const { return {span_of(privileged), span_of(unprivileged), span_of(positive)}; }
};

ByteArray as_bytes(py::handle mask) {
    ByteArray a = ByteArray::ensure(names().np.attr("asarray")(mask, py::arg("dtype") = "bool"));
    if (!a) throw py::error_already_set();
    return a;
}

std::pair<py::object, py::object> node_group_masks(py::handle self);

// The group and outcome flags of rows whose privileged and unprivileged rows are `groups` and whose
// targets are `target`.
SkewBatch skew_flags(py::handle self, const std::pair<py::object, py::object>& groups, py::handle target) {
    SkewBatch b;
    b.privileged = as_bytes(groups.first);
    b.unprivileged = as_bytes(groups.second);
    PyObject* eq = PyObject_RichCompare(target.ptr(), py::object(self.attr("positive_class")).ptr(), Py_EQ);
    if (!eq) throw py::error_already_set();
    b.positive = as_bytes(py::reinterpret_steal<py::object>(eq));
    return b;
}

std::optional<SkewBatch> skew_batch(py::handle self) {
    Names& n = names();
    // The eligibility predicate of the batch scoring (one place): a skew tree whose class keeps the
    // built-in side scorers (a subclass that replaces one takes the general way).
    if (n.skew_categorical.is_none()) return std::nullopt;
    py::object cls = py::type::of(self);
    if (!py::getattr(cls, "score_split_categorical").is(n.skew_categorical) ||
        !py::getattr(cls, "score_split_continuous").is(n.skew_continuous) ||
        !py::getattr(cls, "_score_masked_segment").is(n.skew_masked))
        return std::nullopt;
    return skew_flags(self, node_group_masks(self), self.attr("y_mask"));
}

// The record a side scorer writes for one side.
void log_side(py::handle label, py::handle value, double score) {
    debug([&] {
        return "Scoring for split at feature " + text(label) + " at value " + text(value) + " is " +
               text(py::float_(score));
    });
}

// The running best of the side scores as the scorers fold them: `max(score, running)`.
double folded(double score, double running) { return running > score ? running : score; }

// The side scores of a continuous column's thresholds.
std::optional<std::vector<is::SideScores>> batch_continuous(const SkewBatch& b, py::handle column,
                                                            const py::list& candidates) {
    auto values = exact_doubles(column);
    if (!values) return std::nullopt;
    std::vector<double> t;
    for (py::handle c : candidates) {
        if (!PyFloat_Check(c.ptr())) return std::nullopt;
        t.push_back(PyFloat_AS_DOUBLE(c.ptr()));
    }
    py::gil_scoped_release release;
    return is::threshold_skews(b.groups(), span_of(*values), t);
}

// The scores of a categorical column whose equality pandas' factorize shares (integers, booleans,
// texts): the largest skew over its values `items` (its distinct values, in the order factorize
// meets them).
std::optional<double> batch_categorical(const SkewBatch& b, py::handle column, py::handle label,
                                        const py::list& items) {
    Names& n = names();
    py::object dtype = column.attr("dtype");
    if (!py::isinstance(dtype, n.np.attr("dtype"))) return std::nullopt;
    std::string kind = py::str(dtype.attr("kind"));
    bool ok = kind == "i" || kind == "u" || kind == "b";
    if (kind == "O")
        ok = py::str(n.pd.attr("api").attr("types").attr("infer_dtype")(column, py::arg("skipna") = false))
                 .equal(py::str("string"));
    if (!ok) return std::nullopt;
    py::tuple fact = n.pd.attr("factorize")(column);
    Int64Array codes = Int64Array::ensure(fact[0]);
    const std::size_t categories = py::len(fact[1]);
    if (categories != py::len(items)) return std::nullopt;
    std::span<const std::int64_t> code_span(codes.data(), static_cast<std::size_t>(codes.size()));
    std::vector<double> scores;
    {
        py::gil_scoped_release release;
        scores = is::category_skews(b.groups(), code_span, categories);
    }
    double best = 0.0;
    for (std::size_t i = 0; i < scores.size(); ++i) {
        log_side(label, items[i], scores[i]);
        best = folded(scores[i], best);
    }
    return best;
}

// --- per-feature issue segments -----------------------------------------------------------------------

py::object get_issue_segments_by_feature(py::object self) {
    // What every segment's scores read of the whole table is read once.
    GrowingTree reading(self.attr("x"), self.attr("y"));
    py::dict segments = self.attr("get_segments")();
    py::object result = py::module_::import("collections").attr("defaultdict")(py::type::of(py::list()));
    py::object columns = self.attr("x").attr("columns");
    py::object threshold = self.attr("threshold");
    const Py_ssize_t features = self.attr("number_of_features").cast<Py_ssize_t>();
    for (auto item : segments) {
        for (Py_ssize_t p = 0; p < features; ++p) {
            py::object value = self.attr("score_segment")(py::int_(p), item.second);
            py::object label = columns[py::int_(p)];
            if (compare(value, threshold, Py_GT)) result[label].attr("append")(item.first);
        }
    }
    return result;
}

// --- scores shared by the proxy and correlation trees ------------------------------------------------

bool is_builtin_measure(py::handle measure) {
    for (py::handle m : py::tuple(names().measures))
        if (m.is(measure)) return true;
    return false;
}

// A pandas column whose values NumPy holds as they are (numbers, truth values).
bool plain_numpy_column(py::handle values) {
    if (!py::hasattr(values, "to_numpy") || !py::isinstance(values.attr("dtype"), names().np.attr("dtype")))
        return false;
    std::string kind = py::str(values.attr("dtype").attr("kind"));
    return kind == "b" || kind == "i" || kind == "u" || kind == "f";
}

// The values a measure selects from: the built-in measures read a column as a NumPy array (the
// same values, selected faster); any other measure gets the column as it is.
py::object measure_source(py::handle measure, py::object values) {
    if (is_builtin_measure(measure) && py::hasattr(values, "to_numpy") &&
        py::isinstance(values.attr("dtype"), names().np.attr("dtype")))
        return values.attr("to_numpy")();
    return values;
}

// The values at the true entries of `mask`; all of them when `mask` is none.
py::object select(py::handle values, py::handle mask) {
    if (mask.is_none()) return py::reinterpret_borrow<py::object>(values);
    return values[mask];
}

std::optional<double> corrcoef_of(std::span<const double> first, std::span<const double> second);
bool is_pearson(py::handle measure);

// A vector as float64 values when NumPy's correlation reads it so: float64, or integers within
// float64's exact range.
std::optional<std::vector<double>> pearson_input(py::handle values) {
    if (!py::type::of(values).is(names().np.attr("ndarray"))) return std::nullopt;
    auto a = py::reinterpret_borrow<py::array>(values);
    if (a.ndim() != 1) return std::nullopt;
    const char kind = a.dtype().kind();
    if (kind == 'f' && a.itemsize() == 8) {
        DoubleArray d = DoubleArray::ensure(a);
        return std::vector<double>(d.data(), d.data() + d.size());
    }
    if (kind != 'i' || a.itemsize() > 8) return std::nullopt;
    Int64Array ints = Int64Array::ensure(a);
    std::vector<double> out(ints.data(), ints.data() + ints.size());
    for (std::int64_t v : span_of(ints))
        if (v > orva::kernels::kExactIntegerLimit || v < -orva::kernels::kExactIntegerLimit) return std::nullopt;
    return out;
}

// The built-in Pearson measure of two vectors as NumPy computes it; none where the measure is
// called as it is (another measure, other vectors, or a value NumPy gives as not a number).
std::optional<py::object> pearson_natively(py::handle measure, py::handle first, py::handle second) {
    if (!is_pearson(measure)) return std::nullopt;
    auto a = pearson_input(first);
    auto b = a ? pearson_input(second) : std::nullopt;
    if (!b) return std::nullopt;
    auto r = corrcoef_of(*a, *b);
    if (!r) return std::nullopt;
    return names().np.attr("float64")(*r);
}

// `measure(feature, target).value` over the rows of `rows` when the feature column `feature_name` is
// categorical, else `measure(target, feature).value`; `native`: the built-in Pearson measure
// computed here where it can be (pearson_natively).
py::object measured(py::handle self, py::handle measure, py::handle feature_name, py::handle feature,
                    py::handle target, py::handle rows, bool native = false) {
    py::object f = select(measure_source(measure, py::reinterpret_borrow<py::object>(feature)), rows);
    py::object t = select(measure_source(measure, py::reinterpret_borrow<py::object>(target)), rows);
    const bool feature_first = contains(self.attr("categorical"), feature_name);
    py::handle first = feature_first ? f : t, second = feature_first ? t : f;
    if (native)
        if (auto v = pearson_natively(measure, first, second)) return *v;
    return measure(first, second).attr("value");
}

py::object bool_mask(py::handle mask) { return names().np.attr("asarray")(mask, py::arg("dtype") = "bool"); }

// Column `position` on a node's rows as `measure` reads it: a built-in measure reads the NumPy array
// of a column of NumPy's type (measure_source), here the growing tree's array selected by the node's
// mask; any other measure, and a node outside a growing tree, gets the node's own column.
py::object node_column(py::handle self, py::handle position, py::handle measure) {
    py::object x = self.attr("x");
    if (in_tree(x) && is_builtin_measure(measure)) {
        py::object values = table_array(x, position);
        if (!values.is_none()) return values[bool_mask(self.attr("mask"))];
    }
    return column_at(self.attr("x_mask"), position);
}

// The two sides of a threshold over a node's column, and their row counts.
struct Sides {
    py::object lhs, rhs;
    long long num_lhs = 0, num_rhs = 0;
};

Sides threshold_sides(py::handle self, py::handle value, py::handle col) {
    Names& n = names();
    py::object column = column_at(self.attr("x_mask"), col);
    // A column of numbers compares the same as its NumPy array, which is quicker to compare.
    if (plain_numpy_column(column)) column = column.attr("to_numpy")();
    py::object op = names().op;
    Sides s;
    s.lhs = bool_mask(op.attr("le")(column, value));
    s.rhs = bool_mask(op.attr("gt")(column, value));
    s.num_lhs = n.np.attr("count_nonzero")(s.lhs).cast<long long>();
    s.num_rhs = n.np.attr("count_nonzero")(s.rhs).cast<long long>();
    return s;
}

// --- proxy tree -----------------------------------------------------------------------------------

bool two_distinct_targets(py::handle self) {
    py::object y = self.attr("y");
    // The nodes of a growing tree share their target: it is counted once.
    if (t_scope && t_scope->y == y.ptr()) {
        if (t_scope->two_targets < 0) t_scope->two_targets = py::len(names().pd.attr("unique")(y)) == 2;
        return t_scope->two_targets == 1;
    }
    return py::len(names().pd.attr("unique")(y)) == 2;
}

py::object proxy_get_measure(py::object self, py::object col1) {
    py::object name = column_label(self.attr("x"), col1);
    if (contains(self.attr("continuous"), name))
        return self.attr(two_distinct_targets(self) ? "binary_cont_measure" : "cat_cont_measure");
    if (contains(self.attr("categorical"), name)) return self.attr("cat_cat_measure");
    return self.attr("cont_cont_measure");
}

py::object score_measure(py::handle self) {
    py::object measure = self.attr("score_measure");
    if (measure.is_none())
        throw py::type_error("The tree has no score measure: its score_feature " + text(self.attr("score_feature")) +
                             " is not a column of x");
    return measure;
}

// Position and values of the score feature among the node's rows.
std::pair<py::object, py::object> score_feature_of_node(py::handle self) {
    py::object x = self.attr("x"), feature = self.attr("score_feature");
    auto [present, p] = score_feature_location(x, feature);
    if (!present) p = x.attr("columns").attr("get_loc")(feature);  // the index's own error
    return {column_label(x, p), node_column(self, p, self.attr("score_measure"))};
}

std::optional<std::vector<py::object>> node_measures(py::handle self);

py::object proxy_calculate_score(py::object self) {
    if (auto native = node_measures(self)) return absolute((*native)[0]);
    py::object measure = score_measure(self);
    auto [name, feature] = score_feature_of_node(self);
    return absolute(measured(self, measure, name, feature, self.attr("y_mask"), py::none()));
}

py::object proxy_score_segment(py::object self, py::object acol, py::object segment) {
    py::object rows = bool_mask(segment);
    py::object name = self.attr("x").attr("columns")[acol];
    return absolute(measured(self, self.attr("score_measure"), name, column_at(self.attr("x"), acol), self.attr("y"),
                             rows, true));
}

// The proxy score of one branch of a node's rows folded into the running split score: measured only
// when the branch has more than `min_samples` rows, skipped when it measures not-a-number.
py::object proxy_fold(py::handle self, py::handle measure, py::handle name, py::handle feature, py::handle target,
                      py::handle branch, long long count, py::object split_score) {
    if (!compare(py::int_(count), self.attr("min_samples"), Py_GT)) return split_score;
    py::object score = absolute(measured(self, measure, name, feature, target, branch));
    if (is_nan(score)) return split_score;
    return larger(score, split_score);
}

// The proxy split score of a categorical column from its branches (`branch(i)` gives the rows of
// item i and their count), folded over the items.
template <typename Branch>
py::object proxy_categorical_from(py::handle self, std::size_t items, Branch&& branch) {
    py::object split_score = py::float_(0.0);
    py::object measure = score_measure(self);
    auto [name, feature] = score_feature_of_node(self);
    py::object target = self.attr("y_mask");
    for (std::size_t i = 0; i < items; ++i) {
        auto [rows, count] = branch(i);
        split_score = proxy_fold(self, measure, name, feature, target, rows, count, split_score);
    }
    return split_score;
}

py::object proxy_score_split_categorical(py::object self, py::object split_col_idx) {
    Names& n = names();
    py::object column = column_at(self.attr("x_mask"), split_col_idx);
    py::list items = distinct_items(column);
    return proxy_categorical_from(self, py::len(items), [&](std::size_t i) {
        py::object branch = bool_mask(names().op.attr("eq")(column, items[i]));
        return std::make_pair(branch, n.np.attr("sum")(branch).cast<long long>());
    });
}

// The proxy split score of a threshold from its two sides.
py::object proxy_continuous_from(py::handle self, const Sides& s) {
    auto [name, feature] = score_feature_of_node(self);
    debug([&] {
        return "LHS Split count = " + std::to_string(s.num_lhs) + ", RHS Split count = " + std::to_string(s.num_rhs);
    });
    if (s.num_rhs < 2 || s.num_lhs < 2) return py::float_(0.0);
    py::object measure = score_measure(self);
    py::object target = self.attr("y_mask");
    py::object split_score = py::float_(0.0);
    split_score = proxy_fold(self, measure, name, feature, target, s.lhs, s.num_lhs, split_score);
    split_score = proxy_fold(self, measure, name, feature, target, s.rhs, s.num_rhs, split_score);
    return split_score;
}

py::object proxy_score_split_continuous(py::object self, py::object split_value, py::object split_col_idx) {
    return proxy_continuous_from(self, threshold_sides(self, split_value, split_col_idx));
}

// --- correlation tree -------------------------------------------------------------------------------

py::object correlation_get_measure(py::object self, py::object col1) {
    py::object name = column_label(self.attr("x"), col1);
    const bool target_continuous = truthy(self.attr("target_continuous"));
    if (contains(self.attr("continuous"), name) && target_continuous) return self.attr("cont_cont_measure");
    if (contains(self.attr("categorical"), name) && !target_continuous) return self.attr("cat_cat_measure");
    if (!target_continuous && two_distinct_targets(self)) return self.attr("binary_cont_measure");
    return self.attr("cat_cont_measure");
}

// |measure over the rows of `mask1` - measure over the rows of `mask2`| of a feature column and the
// target, in the order the score feature's kind gives.
py::object correlation_difference(py::handle self, py::handle feature, py::handle target, py::handle mask1,
                                  py::handle mask2, bool native = false) {
    py::object measure = self.attr("score_measure");
    py::object name = self.attr("score_feature");
    py::object first = measured(self, measure, name, feature, target, mask1, native);
    py::object second = measured(self, measure, name, feature, target, mask2, native);
    return absolute(first - second);
}

py::object corr_diff_abs(py::object self, py::object amask1, py::object amask2) {
    py::object feature = node_column(self, self.attr("score_feature_idx"), self.attr("score_measure"));
    return correlation_difference(self, feature, self.attr("y_mask"), amask1, amask2);
}

// Privileged and unprivileged rows of a table, by its protected column.
std::pair<py::object, py::object> group_masks(py::handle self, py::handle table) {
    Names& n = names();
    py::object values = table[self.attr("protected")];
    return {n.np.attr("isin")(values, self.attr("privileged")), n.np.attr("isin")(values, self.attr("unprivileged"))};
}

// Privileged and unprivileged rows of the tree's table, worked out once while a tree is being grown
// or read (membership is decided row by row).
std::pair<py::object, py::object> table_group_masks(py::handle self) {
    py::object x = self.attr("x");
    if (!in_tree(x)) return group_masks(self, x);
    py::tuple from = py::make_tuple(self.attr("protected"), self.attr("privileged"), self.attr("unprivileged"));
    bool same = t_scope->groups_from && py::len(t_scope->groups_from) == 3;
    for (std::size_t i = 0; same && i < 3; ++i) same = py::object(t_scope->groups_from[i]).is(from[i]);
    if (!same) {
        auto [priv, unpriv] = group_masks(self, x);
        t_scope->privileged_rows = priv;
        t_scope->unprivileged_rows = unpriv;
        t_scope->groups_from = from;
    }
    return {t_scope->privileged_rows, t_scope->unprivileged_rows};
}

// Privileged and unprivileged rows of a node's rows: within a growing tree, the table's flags
// selected by the node's mask.
std::pair<py::object, py::object> node_group_masks(py::handle self) {
    if (!in_tree(self.attr("x"))) return group_masks(self, self.attr("x_mask"));
    auto [priv, unpriv] = table_group_masks(self);
    py::object rows = bool_mask(self.attr("mask"));
    return {priv[rows], unpriv[rows]};
}

py::object correlation_calculate_score(py::object self) {
    if (auto native = node_measures(self)) {
        PyObject* d = PyNumber_Subtract((*native)[0].ptr(), (*native)[1].ptr());
        if (!d) throw py::error_already_set();
        return absolute(py::reinterpret_steal<py::object>(d));
    }
    auto [priv, unpriv] = node_group_masks(self);
    return self.attr("corr_diff_abs")(priv, unpriv);
}

py::object correlation_score_segment(py::object self, py::object acol, py::object segment) {
    Names& n = names();
    py::object rows = bool_mask(segment);
    auto [priv, unpriv] = table_group_masks(self);
    py::object and_ = n.np.attr("logical_and");
    return correlation_difference(self, column_at(self.attr("x"), acol), self.attr("y"), and_(rows, priv),
                                  and_(rows, unpriv), true);
}

// The difference within one side of a node's rows folded into the running split score: kept when it
// is a number and the side has at least `min_samples` rows.
py::object correlation_fold(py::handle self, py::handle side, py::handle priv, py::handle unpriv,
                            py::object best) {
    Names& n = names();
    py::object and_ = n.np.attr("logical_and");
    py::object d = self.attr("corr_diff_abs")(and_(side, priv), and_(side, unpriv));
    if (!is_nan(d) && compare(n.np.attr("sum")(side), self.attr("min_samples"), Py_GE)) return larger(d, best);
    return best;
}

// The correlation split score of a categorical column from the rows of each of its `items` items
// (`side(i)`), folded over the items.
template <typename Side>
py::object correlation_categorical_from(py::handle self, std::size_t items, Side&& side) {
    py::object best = py::float_(0.0);
    auto [priv, unpriv] = node_group_masks(self);
    for (std::size_t i = 0; i < items; ++i) best = correlation_fold(self, side(i), priv, unpriv, best);
    return best;
}

py::object correlation_score_split_categorical(py::object self, py::object split_col_idx) {
    py::object column = column_at(self.attr("x_mask"), split_col_idx);
    py::list items = distinct_items(column);
    return correlation_categorical_from(self, py::len(items), [&](std::size_t i) {
        return bool_mask(names().op.attr("eq")(column, items[i]));
    });
}

// The correlation split score of a threshold from its two sides.
py::object correlation_continuous_from(py::handle self, const Sides& s) {
    if (s.num_rhs < 2 || s.num_lhs < 2) return py::float_(0.0);
    auto [priv, unpriv] = node_group_masks(self);
    py::object best = py::float_(0.0);
    best = correlation_fold(self, s.lhs, priv, unpriv, best);
    best = correlation_fold(self, s.rhs, priv, unpriv, best);
    return best;
}

py::object correlation_score_split_continuous(py::object self, py::object row_value, py::object split_col_idx) {
    return correlation_continuous_from(self, threshold_sides(self, row_value, split_col_idx));
}

void correlation_init(py::object self, py::object x, py::object y, py::object mask, py::object depth,
                      py::object min_samples, py::object max_depth, py::object build, py::object segment_name,
                      py::object target_continuous, py::kwargs kwargs) {
    self.attr("target_continuous") = target_continuous;
    // A tree that treats its target as continuous hands the flag to its children through the
    // configuration, so that every node scores with the same measure.
    if (truthy(target_continuous)) kwargs["target_continuous"] = target_continuous;
    py::object init = names().OrvaBaseDecisionTree.attr("__init__");
    if (init.is(names().orva_init)) {
        // The keywords the call would collect: a dict of their own.
        orva_init(self, x, y, mask, depth, min_samples, max_depth, build, segment_name,
                  py::reinterpret_steal<py::kwargs>(PyDict_Copy(kwargs.ptr())));
        return;
    }
    init(self, py::arg("x") = x, py::arg("y") = y, py::arg("mask") = mask, py::arg("depth") = depth,
         py::arg("min_samples") = min_samples, py::arg("max_depth") = max_depth, py::arg("build") = build,
         py::arg("segment_name") = segment_name, **kwargs);
}

// --- native scores of the proxy and correlation trees ---------------------------------------------

// The association measures the kernel computes: Pearson's correlation (`pearsons` and
// `pointbiserial` share their body) and Cramér's V.
std::optional<as::Measure> association_measure(py::handle measure) {
    py::tuple builtin = names().measures;  // pearsons, cramersv, rankbiserial, pointbiserial
    if (measure.is(builtin[0]) || measure.is(builtin[3])) return as::Measure::Pearson;
    if (measure.is(builtin[1])) return as::Measure::CramersV;
    return std::nullopt;
}

bool is_pearson(py::handle measure) { return association_measure(measure) == as::Measure::Pearson; }

// Eligibility of the native split scores of the proxy and correlation trees, checked for every
// node before its split search. It serves a node when
//  - the tree's split scorers (and the correlation tree's `corr_diff_abs`) are the built-in ones (a
//    subclass overriding any of them takes the general way, candidate by candidate);
//  - its score measure is the built-in `pearsons`, `pointbiserial` or `cramersv` (any other measure,
//    a user's callable above all, is called as it is);
//  - `min_samples` is a number;
// and the tree's columns read natively (numbers, or categories of numbers or text: see
// `make_tree_data`); a split column that does not is scored by the general scorer.
bool association_serves(py::handle self) {
    Names& n = names();
    if (n.proxy_categorical.is_none()) return false;
    py::object cls = py::type::of(self);
    const bool proxy = py::getattr(cls, "score_split_categorical").is(n.proxy_categorical) &&
                       py::getattr(cls, "score_split_continuous").is(n.proxy_continuous);
    const bool correlation = py::getattr(cls, "score_split_categorical").is(n.correlation_categorical) &&
                             py::getattr(cls, "score_split_continuous").is(n.correlation_continuous) &&
                             py::getattr(cls, "corr_diff_abs").is(n.corr_diff_abs);
    if (!proxy && !correlation) return false;
    if (!association_measure(py::getattr(self, "score_measure", py::none()))) return false;
    py::object min_samples = self.attr("min_samples");
    return (PyLong_CheckExact(min_samples.ptr()) || PyFloat_CheckExact(min_samples.ptr()));
}

// NumPy's corrcoef where the centred values of one vector or of both are all exactly 0: NaN, with
// the warnings NumPy gives as it divides by the spreads. Those are learnt once from NumPy itself
// (the first vector constant, the second, both) and given again as NumPy gives them (message,
// category, file, line and the module's registry), while NumPy handles floating-point errors as it
// does by default; `replay` is false elsewhere, where NumPy must be called.
class ConstantCorrcoef {
public:
    enum Pattern { First = 0, Second = 1, Both = 2 };

    bool replay(Pattern pattern) {
        Names& n = names();
        if (!n.np.attr("geterr")().equal(defaults_)) return false;
        if (!learnt_) learn();
        if (warnings_.is_none()) return false;
        tools_["replay"](warnings_[py::int_(static_cast<int>(pattern))]);
        return true;
    }

private:
    void learn() {
        learnt_ = true;
        py::exec(R"(
import sys, warnings
import numpy as np

def learn():
    found = []
    for a, b in (([1.0, 1.0, 1.0], [1.0, 2.0, 4.0]), ([1.0, 2.0, 4.0], [3.0, 3.0, 3.0]), ([2.0, 2.0], [5.0, 5.0])):
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            with np.errstate(divide="warn", over="warn", under="ignore", invalid="warn"):
                np.corrcoef(a, b)
        given = []
        for w in seen:
            module = next((m for m in list(sys.modules.values()) if getattr(m, "__file__", None) == w.filename), None)
            if module is None:
                return None
            given.append((str(w.message), w.category, w.filename, w.lineno, module.__name__, vars(module)))
        found.append(given)
    return found

def replay(given):
    # As a warning from a frame of the module: its registry, and no source line read in advance.
    for message, category, filename, lineno, module, module_globals in given:
        registry = module_globals.setdefault("__warningregistry__", {})
        warnings.warn_explicit(message, category, filename, lineno, module, registry)
)",
                 tools_);
        warnings_ = tools_["learn"]();
    }

    py::dict defaults_ = [] {
        py::dict d;
        d["divide"] = "warn", d["over"] = "warn", d["under"] = "ignore", d["invalid"] = "warn";
        return d;
    }();
    py::dict tools_;
    py::object warnings_ = py::none();
    bool learnt_ = false;
};

ConstantCorrcoef& constant_corrcoef() {
    static ConstantCorrcoef* const kept = new ConstantCorrcoef();  // kept for the process, as the interpreter's objects are
    return *kept;
}

// `numpy.corrcoef(first, second)[0, 1]` to the bit, without its Python steps: NumPy's own sums and
// product matrix, and the same arithmetic between them (means, centring, scaling by 1 / (n - 1),
// division by each spread, clipping to [-1, 1]); NaN, with NumPy's warnings, where a vector is
// constant and the other one's spread a positive number (`ConstantCorrcoef`). None where NumPy's
// value is otherwise not a number (fewer than two rows, an infinite or missing spread, or one that
// rounds to 0): the measure itself is called there.
std::optional<double> corrcoef_of(std::span<const double> first, std::span<const double> second) {
    const std::size_t m = first.size();
    if (m < 2 || second.size() != m) return std::nullopt;
    Names& n = names();
    py::array_t<double> stacked({py::ssize_t{2}, static_cast<py::ssize_t>(m)});
    double* x = stacked.mutable_data();
    std::copy(first.begin(), first.end(), x);
    std::copy(second.begin(), second.end(), x + m);
    DoubleArray sums = DoubleArray::ensure(n.add_reduce(stacked, 1));
    if (!sums) throw py::error_already_set();
    const double mean0 = sums.data()[0] / static_cast<double>(m), mean1 = sums.data()[1] / static_cast<double>(m);
    if (!std::isfinite(mean0) || !std::isfinite(mean1)) return std::nullopt;
    for (std::size_t i = 0; i < m; ++i) x[i] -= mean0;
    for (std::size_t i = m; i < 2 * m; ++i) x[i] -= mean1;
    // `stacked.T.conj()` is the transposed view itself for real values (NumPy then multiplies the
    // matrix by its transpose as such).
    py::array transposed(py::dtype::of<double>(), {static_cast<py::ssize_t>(m), py::ssize_t{2}},
                         {static_cast<py::ssize_t>(sizeof(double)), static_cast<py::ssize_t>(m * sizeof(double))}, x,
                         stacked);
    DoubleArray product = DoubleArray::ensure(n.dot(stacked, transposed));
    if (!product) throw py::error_already_set();
    const double scale = 1.0 / static_cast<double>(m - 1);
    const double* c = product.data();
    const double s0 = std::sqrt(c[0] * scale), s1 = std::sqrt(c[3] * scale);
    auto flat = [&](const double* v) { return std::all_of(v, v + m, [](double e) { return e == 0.0; }); };
    const bool flat0 = flat(x), flat1 = flat(x + m);
    if (flat0 || flat1) {
        auto spread = [](bool flat, double s) { return flat || (s > 0.0 && std::isfinite(s)); };
        if (!spread(flat0, s0) || !spread(flat1, s1)) return std::nullopt;
        using P = ConstantCorrcoef::Pattern;
        if (!constant_corrcoef().replay(flat0 && flat1 ? P::Both : flat0 ? P::First : P::Second)) return std::nullopt;
        volatile double zero = 0.0;
        return zero / zero;  // the processor's NaN, as NumPy's division gives it
    }
    if (!(s0 > 0.0) || !(s1 > 0.0) || !std::isfinite(s0) || !std::isfinite(s1)) return std::nullopt;
    const double r = (c[1] * scale / s0) / s1;
    if (std::isnan(r)) return std::nullopt;
    return std::min(1.0, std::max(-1.0, r));
}

// What the native scores of one tree read, worked out once per tree: the score pair (score feature
// and target) as numbers or codes, the group of every row and the split columns.
struct TreeData {
    as::Measure measure = as::Measure::Pearson;
    bool correlation = false;
    bool feature_first = false;  // the measure takes the score feature first (a categorical one)
    std::vector<double> a, b;
    std::vector<std::int32_t> ca, cb;
    std::size_t ka = 0, kb = 0;
    std::vector<std::uint8_t> group;  // correlation tree: bit 0 privileged, bit 1 unprivileged
    struct Split {
        bool coded = false, doubles = false, codes = false;
        std::vector<double> values;
        std::vector<std::int32_t> code;
        std::vector<char> nan_code;  // codes of missing values (equal to no item)
        // The item of every code as the node's distinct items list it, when the item a node lists
        // cannot depend on which of its rows comes first (no float column with a negative zero).
        py::list items;
        bool items_listed = false;
    };
    std::vector<Split> splits;
};

// Values as float64 when comparing those gives what comparing the values gives (see exact_doubles).
std::optional<std::vector<double>> exact_numbers(py::handle values) {
    py::object a = names().np.attr("asarray")(values);
    if (a.attr("ndim").cast<int>() != 1) return std::nullopt;
    auto d = exact_doubles(names().pd.attr("Series")(a, py::arg("copy") = false));
    if (!d) return std::nullopt;
    return std::vector<double>(d->data(), d->data() + d->size());
}

// Codes of categories in sorted order (-1 for a missing value), as the Cramér measure groups them,
// for numbers and text; none for other columns.
std::optional<std::pair<std::vector<std::int32_t>, std::size_t>> sorted_codes(py::handle values) {
    Names& n = names();
    py::object a = n.np.attr("asarray")(values);
    if (a.attr("ndim").cast<int>() != 1) return std::nullopt;
    std::string kind = py::str(a.attr("dtype").attr("kind"));
    bool plain = kind == "b" || kind == "i" || kind == "u" || kind == "f" || kind == "U";
    if (kind == "O")
        plain = py::str(n.pd.attr("api").attr("types").attr("infer_dtype")(a, py::arg("skipna") = true))
                    .equal(py::str("string"));
    if (!plain) return std::nullopt;
    py::tuple f = n.pd.attr("factorize")(a, py::arg("sort") = true);
    Int64Array codes = Int64Array::ensure(f[0]);
    std::vector<std::int32_t> out(codes.data(), codes.data() + codes.size());
    return std::make_pair(std::move(out), static_cast<std::size_t>(py::len(f[1])));
}

std::unique_ptr<TreeData> make_tree_data(py::handle self) {
    Names& n = names();
    auto data = std::make_unique<TreeData>();
    try {
        data->measure = *association_measure(self.attr("score_measure"));
        py::object x = self.attr("x"), y = self.attr("y");
        const std::size_t rows = py::len(x);
        if (!py::isinstance(y, n.np.attr("ndarray")) && !py::isinstance(y, n.pd.attr("Series"))) return nullptr;
        if (py::len(y) != rows) return nullptr;
        py::object columns = x.attr("columns");
        py::object position = columns.attr("get_loc")(self.attr("score_feature"));
        if (!PyLong_Check(position.ptr())) return nullptr;
        py::object feature = column_at(x, position);
        if (!py::isinstance(feature.attr("dtype"), n.np.attr("dtype"))) return nullptr;
        py::object target = py::hasattr(y, "to_numpy") ? y.attr("to_numpy")() : py::reinterpret_borrow<py::object>(y);
        data->feature_first = contains(self.attr("categorical"), columns[position]);
        if (data->measure == as::Measure::Pearson) {
            auto a = exact_numbers(feature.attr("to_numpy")()), b = exact_numbers(target);
            if (!a || !b) return nullptr;
            for (const auto* v : {&*a, &*b})
                for (double e : *v)
                    if (std::fabs(e) > 1e100 && std::isfinite(e)) return nullptr;
            data->a = std::move(*a);
            data->b = std::move(*b);
        } else {
            auto f = sorted_codes(feature.attr("to_numpy")()), t = sorted_codes(target);
            if (!f || !t) return nullptr;
            // The measure's table has the first variable's categories as rows.
            auto& first = data->feature_first ? *f : *t;
            auto& second = data->feature_first ? *t : *f;
            data->ca = std::move(first.first), data->ka = first.second;
            data->cb = std::move(second.first), data->kb = second.second;
        }
        data->correlation = py::hasattr(self, "corr_diff_abs");
        if (data->correlation) {
            py::object values = x[self.attr("protected")];
            ByteArray priv = as_bytes(n.np.attr("isin")(values, self.attr("privileged")));
            ByteArray unpriv = as_bytes(n.np.attr("isin")(values, self.attr("unprivileged")));
            if (static_cast<std::size_t>(priv.size()) != rows) return nullptr;
            data->group.resize(rows);
            for (std::size_t i = 0; i < rows; ++i)
                data->group[i] = static_cast<std::uint8_t>((priv.data()[i] ? 1 : 0) | (unpriv.data()[i] ? 2 : 0));
        }
        data->splits.resize(py::len(columns));
    } catch (py::error_already_set&) {
        // Columns the native scores cannot read: the general way reports them where a split needs them.
        return nullptr;
    }
    return data;
}

// A split column of the tree coded once: float64 values of a continuous column; codes in order of
// first appearance (missing values a code of their own, as the distinct items list them) of a
// categorical column whose equality the codes keep (numbers, truth values, text).
const TreeData::Split& split_column(TreeData& data, py::handle x, std::size_t position, bool categorical) {
    Names& n = names();
    TreeData::Split& s = data.splits[position];
    if (s.coded) return s;
    s.coded = true;
    py::object column = column_at(x, py::int_(position));
    if (!categorical) {
        if (auto d = exact_doubles(column)) {
            s.values.assign(d->data(), d->data() + d->size());
            s.doubles = true;
        }
        return s;
    }
    py::object dtype = column.attr("dtype");
    if (!py::isinstance(dtype, n.np.attr("dtype"))) return s;
    std::string kind = py::str(dtype.attr("kind"));
    bool ok = kind == "i" || kind == "u" || kind == "b" || kind == "f";
    if (kind == "O")
        ok = py::str(n.pd.attr("api").attr("types").attr("infer_dtype")(column, py::arg("skipna") = false))
                 .equal(py::str("string"));
    if (!ok) return s;
    py::tuple f = n.pd.attr("factorize")(column, py::arg("use_na_sentinel") = false);
    Int64Array codes = Int64Array::ensure(f[0]);
    s.code.assign(codes.data(), codes.data() + codes.size());
    py::object uniques = f[1];
    for (py::handle u : uniques) s.nan_code.push_back(!compare(u, u, Py_EQ));
    s.codes = true;
    s.items = kind == "O" ? py::list(uniques) : py::list(uniques.attr("tolist")());
    if (kind == "f") {
        py::object held = column.attr("to_numpy")();
        s.items_listed = !truthy(n.np.attr("any")(
            n.np.attr("logical_and")(n.np.attr("equal")(held, 0), n.np.attr("signbit")(held))));
    } else {
        s.items_listed = true;
    }
    return s;
}

TreeData* tree_data(py::handle self, std::shared_ptr<TreeData>& owned) {
    py::object x = self.attr("x"), y = self.attr("y");
    // Every node of a tree is made with the same objects; identity tells them apart cheaply.
    py::tuple made_from = py::make_tuple(py::type::of(self), self.attr("score_measure"), self.attr("score_feature"),
                                         self.attr("protected"), self.attr("privileged"), self.attr("unprivileged"),
                                         self.attr("categorical"), self.attr("continuous"));
    if (t_scope && t_scope->x == x.ptr() && t_scope->y == y.ptr()) {
        bool same = t_scope->made_from && py::len(t_scope->made_from) == py::len(made_from);
        for (std::size_t i = 0; same && i < py::len(made_from); ++i)
            same = py::object(t_scope->made_from[i]).is(made_from[i]);
        if (!same) {
            t_scope->data = make_tree_data(self);
            t_scope->made_from = made_from;
        }
        return t_scope->data.get();
    }
    owned = make_tree_data(self);
    return owned.get();
}

// The bin of value `v` among ascending thresholds `t`: how many of them lie below it (the place
// `std::lower_bound` finds), searched without branches.
std::int32_t bin_of(const std::vector<double>& t, double v) {
    if (t.empty()) return 0;
    const double* base = t.data();
    for (std::size_t n = t.size(); n > 1;) {
        const std::size_t half = n / 2;
        base = base[half] < v ? base + half : base;
        n -= half;
    }
    return static_cast<std::int32_t>(base - t.data()) + (*base < v);
}

// One column of a node that the split search scores: the distinct items of a categorical column,
// or the candidate thresholds of a continuous one, and the native scores of its candidates.
struct ColumnPlan {
    py::int_ col;
    bool categorical = false;
    py::list items;  // distinct items, or thresholds
    bool native = false;
    std::vector<std::int32_t> bin;
    std::size_t bins = 0;
    as::Result result;
    std::size_t entries() const { return categorical ? 1 : py::len(items); }
};

// The bounds of a candidate's split score; exact when lo == hi.
struct Bounds {
    double lo = 0.0, hi = 0.0;
    bool unknown = false;
};

// The native split scores of one node of the proxy or correlation tree.
class AssociationBatch {
public:
    static std::unique_ptr<AssociationBatch> for_node(py::handle self) {
        if (!association_serves(self)) return nullptr;
        auto batch = std::unique_ptr<AssociationBatch>(new AssociationBatch());
        batch->data_ = tree_data(self, batch->owned_);
        if (!batch->data_) return nullptr;
        py::object mask = self.attr("mask");
        batch->min_samples_ = py::float_(self.attr("min_samples")).cast<double>();
        // The rows the node's score read, when they were read from this mask with the same tree data.
        if (t_scope && t_scope->read && t_scope->read_node.is(self) && t_scope->read_mask.is(mask) &&
            t_scope->read->data_ == batch->data_) {
            std::shared_ptr<AssociationBatch> read = std::move(t_scope->read);
            batch->rows_ = std::move(read->rows_);
            batch->a_ = std::move(read->a_), batch->b_ = std::move(read->b_);
            batch->ca_ = std::move(read->ca_), batch->cb_ = std::move(read->cb_);
            batch->group_ = std::move(read->group_);
            return batch;
        }
        if (py::isinstance<py::array_t<bool>>(mask) && py::reinterpret_borrow<py::array>(mask).ndim() == 1) {
            // A vector of truth values is read as it is.
            auto flags = py::reinterpret_borrow<py::array>(mask);
            auto& rows = batch->rows_;
            for_each_true(static_cast<const std::uint8_t*>(flags.data()), static_cast<std::size_t>(flags.shape(0)),
                          flags.strides(0), [&rows](std::size_t i) { rows.push_back(static_cast<std::int64_t>(i)); });
        } else {
            Int64Array rows = Int64Array::ensure(names().np.attr("flatnonzero")(mask));
            if (!rows) throw py::error_already_set();
            batch->rows_.assign(rows.data(), rows.data() + rows.size());
        }
        const TreeData& d = *batch->data_;
        const std::vector<std::int64_t>& rows = batch->rows_;
        for (std::int64_t r : rows)
            if (r < 0 || static_cast<std::size_t>(r) >= std::max(d.a.size(), d.ca.size())) return nullptr;
        auto gather = [&rows](const auto& from, auto& to) {
            to.resize(rows.size());
            for (std::size_t k = 0; k < rows.size(); ++k) to[k] = from[static_cast<std::size_t>(rows[k])];
        };
        if (d.measure == as::Measure::Pearson) {
            gather(d.a, batch->a_);
            gather(d.b, batch->b_);
        } else {
            gather(d.ca, batch->ca_);
            gather(d.cb, batch->cb_);
        }
        if (d.correlation) gather(d.group, batch->group_);
        return batch;
    }

    // Bins the node's rows by the plan's column when the kernel can read it.
    void prepare(py::handle self, ColumnPlan& p) {
        TreeData& d = *data_;
        const std::size_t position = p.col.cast<std::size_t>();
        if (position >= d.splits.size()) return;
        const TreeData::Split& s = split_column(d, self.attr("x"), position, p.categorical);
        p.bin.assign(rows_.size(), -1);
        if (p.categorical) {
            if (!s.codes) return;
            std::vector<std::int32_t> remap(s.nan_code.size(), -1);
            std::int32_t next = 0;
            for (std::size_t i = 0; i < rows_.size(); ++i) {
                const auto code = static_cast<std::size_t>(s.code[rows_[i]]);
                if (remap[code] < 0) remap[code] = next++;
                if (!s.nan_code[code]) p.bin[i] = remap[code];
            }
            if (static_cast<std::size_t>(next) != py::len(p.items)) return;
            p.bins = static_cast<std::size_t>(next);
        } else {
            if (!s.doubles) return;
            if (position < planned_.size() && planned_[position] && planned_[position]->binned) {
                // Bins worked out with the candidates that node_items listed (plan_continuous).
                ContinuousPlan& c = *planned_[position];
                p.bin = std::move(c.bin);
                p.bins = c.thresholds.values.size() + 1;
                c.binned = false;
                const std::size_t groups = d.correlation ? 2 : 1;
                if (d.measure == as::Measure::CramersV && d.ka * d.kb * p.bins * groups > as::kMaxTableCells) return;
                p.native = true;
                return;
            }
            std::vector<double> t;
            for (py::handle c : p.items) {
                if (!PyFloat_Check(c.ptr())) return;
                t.push_back(PyFloat_AS_DOUBLE(c.ptr()));
                if (std::isnan(t.back()) || (t.size() > 1 && !(t[t.size() - 2] < t.back()))) return;
            }
            for (std::size_t i = 0; i < rows_.size(); ++i) {
                const double v = s.values[rows_[i]];
                if (!std::isnan(v)) p.bin[i] = bin_of(t, v);
            }
            p.bins = t.size() + 1;
        }
        const std::size_t groups = d.correlation ? 2 : 1;
        if (d.measure == as::Measure::CramersV && d.ka * d.kb * p.bins * groups > as::kMaxTableCells) return;
        p.native = true;
    }

    // The distinct items (categorical) or candidate thresholds (continuous) of a plan's column over
    // the node's rows, read from the tree's coded column as `distinct_items` and `thresholds` read
    // them from the node's column; `splittable` tells whether the column splits the node at all.
    // False where the coded column cannot tell: the caller reads the node's column.
    bool node_items(py::handle self, ColumnPlan& p, bool& splittable) {
        TreeData& d = *data_;
        const std::size_t position = p.col.cast<std::size_t>();
        if (position >= d.splits.size()) return false;
        const TreeData::Split& s = split_column(d, self.attr("x"), position, p.categorical);
        if (p.categorical) {
            if (!s.codes || !s.items_listed) return false;
            std::vector<char> seen(s.nan_code.size(), 0);
            py::list items;
            std::size_t listed = 0;
            for (std::int64_t r : rows_) {
                const auto code = static_cast<std::size_t>(s.code[r]);
                if (seen[code]) continue;
                seen[code] = 1, items.append(s.items[code]);
                if (++listed == seen.size()) break;  // every item of the column met
            }
            splittable = py::len(items) > 1;
            p.items = items;
            return true;
        }
        if (!s.doubles) return false;
        if (position >= planned_.size() || !planned_[position]) plan_continuous(self, {position});
        const ContinuousPlan& c = *planned_[position];
        splittable = c.two;
        if (!splittable) return true;
        py::list items;
        if (c.median) {
            // The median of the node's values (the median of float64 copies of integers is the
            // median of the integers: the middle values' mean is taken in float64 either way).
            items.append(c.median_known ? names().np.attr("float64")(c.thresholds.values[0])
                                        : names().np.attr("median")(node_values(s)));
            p.items = items;
            return true;
        }
        if (!c.thresholds.ambiguous)
            for (double v : c.thresholds.values) items.append(py::float_(v));
        p.items = items;
        return py::len(p.items) > 0;
    }

    // The candidates of continuous split columns at `positions` over the node's rows, and the bins
    // of the node's rows by them, worked out natively (over threads) for node_items and prepare.
    void plan_continuous(py::handle self, const std::vector<std::size_t>& positions) {
        TreeData& d = *data_;
        planned_.resize(d.splits.size());
        std::vector<std::pair<const TreeData::Split*, ContinuousPlan*>> work;
        for (std::size_t position : positions) {
            if (position >= d.splits.size()) continue;
            const TreeData::Split& s = split_column(d, self.attr("x"), position, false);
            if (!s.doubles) continue;
            planned_[position].emplace();
            work.emplace_back(&s, &*planned_[position]);
        }
        if (work.empty()) return;
        if (!grid_) grid_ = threshold_grid(self);
        const std::vector<double>& grid = *grid_;
        py::gil_scoped_release release;
        orva::trees::spread(work.size(), rows_.size() * work.size(), [&](std::size_t k) {
            const TreeData::Split& s = *work[k].first;
            ContinuousPlan& c = *work[k].second;
            std::vector<double> values(rows_.size());
            for (std::size_t i = 0; i < rows_.size(); ++i) values[i] = s.values[rows_[i]];
            c.two = ss::has_two_distinct(std::span<const double>(values));
            if (!c.two) return;
            if (grid.empty()) {
                c.median = true;
                std::vector<double> scratch = values;  // the median reorders what it reads
                if (auto m = median_value(scratch)) c.median_known = true, c.thresholds.values = {*m};
            } else {
                c.thresholds = ss::continuous_thresholds(values, grid);
            }
            if ((c.median && !c.median_known) || c.thresholds.ambiguous) return;
            const std::vector<double>& t = c.thresholds.values;
            if (t.empty()) return;
            for (std::size_t j = 0; j < t.size(); ++j)
                if (std::isnan(t[j]) || (j > 0 && !(t[j - 1] < t[j]))) return;
            c.bin.assign(rows_.size(), -1);
            for (std::size_t i = 0; i < rows_.size(); ++i)
                if (!std::isnan(values[i]))
                    c.bin[i] = bin_of(t, values[i]);
            c.binned = true;
        });
    }

    // The measure over all the node's rows, within each group of the tree (see node_measures).
    std::optional<std::vector<py::object>> whole_node(py::handle measure) const {
        if (data_->measure == as::Measure::Pearson) {
            std::vector<py::object> out;
            if (!data_->correlation) {
                out.push_back(pearson_over(measure, [](std::size_t) { return true; }));
            } else {
                for (std::uint8_t g : {1, 2})
                    out.push_back(pearson_over(measure, [&](std::size_t i) { return (group_[i] & g) != 0; }));
            }
            return out;
        }
        std::vector<std::int32_t> bin(rows_.size(), 0);
        as::Input in;
        in.measure = as::Measure::CramersV;
        in.layout = as::Layout::Category;
        in.bin = bin;
        in.bins = 1;
        if (data_->correlation) in.group = group_, in.groups = 2;
        in.ca = ca_, in.cb = cb_, in.ka = data_->ka, in.kb = data_->kb;
        if (data_->ka * data_->kb * in.groups > as::kMaxTableCells) return std::nullopt;
        as::Result r;
        {
            py::gil_scoped_release release;
            r = as::score(in);
        }
        std::vector<py::object> out;
        for (std::size_t g = 0; g < r.groups; ++g) {
            const as::Value& v = r.at(0, g);
            if (v.unknown) return std::nullopt;
            out.push_back(std::isnan(v.lo) ? names().np.attr("nan") : names().np.attr("float64")(v.lo));
        }
        return out;
    }

    // Scores the native plans, spreading their columns over threads when the node is large.
    void score(const std::vector<ColumnPlan*>& plans) {
        std::vector<as::Input> inputs;
        std::vector<ColumnPlan*> scored;
        for (ColumnPlan* p : plans) {
            if (!p->native) continue;
            as::Input in;
            in.measure = data_->measure;
            in.layout = p->categorical ? as::Layout::Category : as::Layout::Threshold;
            in.bin = p->bin;
            in.bins = p->bins;
            if (data_->correlation) in.group = group_, in.groups = 2;
            in.a = a_, in.b = b_, in.ca = ca_, in.cb = cb_, in.ka = data_->ka, in.kb = data_->kb;
            inputs.push_back(in);
            scored.push_back(p);
        }
        if (inputs.empty()) return;
        if (data_->measure == as::Measure::Pearson) {
            const auto centre = as::pearson_centre(a_, b_);  // the same rows for every column
            for (as::Input& in : inputs) in.centre = centre;
        }
        std::vector<as::Result> results(inputs.size());
        {
            py::gil_scoped_release release;
            orva::trees::spread(inputs.size(), rows_.size() * inputs.size(),
                                [&](std::size_t i) { results[i] = as::score(inputs[i]); });
        }
        for (std::size_t i = 0; i < scored.size(); ++i) scored[i]->result = std::move(results[i]);
    }

    // The bounds of the split score of entry `e` of a native plan, by the fold rules of the
    // general scorers.
    Bounds bounds(const ColumnPlan& p, std::size_t e) const {
        Bounds run;
        auto fold = [&](std::size_t side) {
            const double rows = static_cast<double>(p.result.rows[side]);
            std::optional<Bounds> m;
            if (data_->correlation) {
                if (!(rows >= min_samples_)) return;
                m = difference(p.result.at(side, 0), p.result.at(side, 1));
            } else {
                if (!(rows > min_samples_)) return;
                m = magnitude(p.result.at(side, 0));
            }
            if (!m) return;  // NaN: skipped
            if (m->unknown) run.unknown = true;
            run.lo = std::max(run.lo, m->lo);
            run.hi = std::max(run.hi, m->hi);
        };
        if (p.categorical) {
            for (std::size_t side = 0; side < p.bins; ++side) fold(side);
        } else {
            if (p.result.rows[2 * e] < 2 || p.result.rows[2 * e + 1] < 2) return run;
            fold(2 * e);
            fold(2 * e + 1);
        }
        return run;
    }

    // The split score of entry `e` of a native plan as the general scorer gives it: its sides (the
    // rows the bins select) measured natively and folded by the general scorers' rules (proxy_fold,
    // correlation_fold), with the record the general scorer writes.
    py::object exact(py::handle self, const ColumnPlan& p, std::size_t e) const {
        py::object measure = self.attr("score_measure");
        const auto j = static_cast<std::int32_t>(e);
        // Side `side` of the entry: a category's bin, or the left (0) or right (1) of the threshold.
        auto in_side = [&](std::size_t side, std::int32_t b) {
            if (p.categorical) return b == static_cast<std::int32_t>(side);
            return side == 0 ? b >= 0 && b <= j : b > j;
        };
        const std::size_t sides = p.categorical ? p.bins : 2;
        auto count = [&](std::size_t side) { return p.result.rows[p.categorical ? side : 2 * e + side]; };
        // Pearson: the node rows of each side within each group bit (slot 0: all the side's rows),
        // sorted out in one pass.
        std::vector<std::vector<std::uint32_t>> members;
        if (data_->measure == as::Measure::Pearson) {
            members.resize(sides * 3);
            for (std::size_t i = 0; i < rows_.size(); ++i) {
                const std::int32_t b = p.bin[i];
                if (b < 0) continue;
                const std::size_t side = p.categorical ? static_cast<std::size_t>(b) : (in_side(0, b) ? 0 : 1);
                const auto row = static_cast<std::uint32_t>(i);
                if (!data_->correlation) members[side * 3].push_back(row);
                else for (std::uint8_t g : {1, 2}) if (group_[i] & g) members[side * 3 + g].push_back(row);
            }
        }
        // The measure of a side within group bit `g` (0: all its rows).
        auto value = [&](std::size_t side, std::uint8_t g) -> std::optional<py::object> {
            if (data_->measure == as::Measure::CramersV) {
                const as::Value& v = p.result.at(p.categorical ? side : 2 * e + side, g == 2 ? 1 : 0);
                if (v.unknown) return std::nullopt;
                return std::isnan(v.lo) ? names().np.attr("nan") : names().np.attr("float64")(v.lo);
            }
            return pearson_of(measure, members[side * 3 + g]);
        };
        if (!p.categorical && !data_->correlation)
            debug([&] {
                return "LHS Split count = " + std::to_string(count(0)) + ", RHS Split count = " +
                       std::to_string(count(1));
            });
        py::object running = py::float_(0.0);
        if (!p.categorical && (count(0) < 2 || count(1) < 2)) return running;
        for (std::size_t side = 0; side < sides; ++side) {
            const auto rows = static_cast<double>(count(side));
            if (data_->correlation) {
                auto priv = value(side, 1), unpriv = value(side, 2);
                if (!priv || !unpriv) return general_exact(self, p, e);
                PyObject* d = PyNumber_Subtract(priv->ptr(), unpriv->ptr());
                if (!d) throw py::error_already_set();
                py::object score = absolute(py::reinterpret_steal<py::object>(d));
                if (!is_nan(score) && rows >= min_samples_) running = larger(score, running);
            } else {
                if (!(rows > min_samples_)) continue;
                auto v = value(side, 0);
                if (!v) return general_exact(self, p, e);
                py::object score = absolute(*v);
                if (!is_nan(score)) running = larger(score, running);
            }
        }
        return running;
    }

    // The same score by the general scorers over the sides' masks.
    py::object general_exact(py::handle self, const ColumnPlan& p, std::size_t e) const {
        auto mask = [&](auto&& in_side) {
            py::array_t<bool> m(static_cast<py::ssize_t>(p.bin.size()));
            bool* out = m.mutable_data();
            long long count = 0;
            for (std::size_t i = 0; i < p.bin.size(); ++i) count += (out[i] = in_side(p.bin[i]));
            return std::make_pair(py::object(m), count);
        };
        if (p.categorical) {
            auto side = [&](std::size_t i) { return mask([&](std::int32_t b) { return b == static_cast<std::int32_t>(i); }); };
            if (data_->correlation)
                return correlation_categorical_from(self, p.bins, [&](std::size_t i) { return side(i).first; });
            return proxy_categorical_from(self, p.bins, side);
        }
        const auto j = static_cast<std::int32_t>(e);
        auto [lhs, num_lhs] = mask([&](std::int32_t b) { return b >= 0 && b <= j; });
        auto [rhs, num_rhs] = mask([&](std::int32_t b) { return b > j; });
        Sides s{lhs, rhs, num_lhs, num_rhs};
        return data_->correlation ? correlation_continuous_from(self, s) : proxy_continuous_from(self, s);
    }

private:
    AssociationBatch() = default;

    // The node's values of a split column.
    py::array_t<double> node_values(const TreeData::Split& s) const {
        py::array_t<double> out(static_cast<py::ssize_t>(rows_.size()));
        for (std::size_t i = 0; i < rows_.size(); ++i) out.mutable_data()[i] = s.values[rows_[i]];
        return out;
    }

    // `numpy.median` of values: the middle value, or the mean of the two middle ones, added to
    // NumPy's zero start as its mean adds them; none where a value is missing (NumPy's own then).
    static std::optional<double> median_value(std::vector<double>& values) {
        const bool missing = std::any_of(values.begin(), values.end(), [](double v) { return std::isnan(v); });
        if (missing || values.empty()) return std::nullopt;
        const std::size_t half = values.size() / 2;
        std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(half), values.end());
        const double upper = values[half];
        double m = 0.0 + upper;
        if (values.size() % 2 == 0) {
            const double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(half));
            m = (0.0 + lower + upper) / 2.0;
        }
        return m;
    }

    // A continuous split column's candidates over the node's rows and the rows' bins by them.
    struct ContinuousPlan {
        bool two = false;              // at least two distinct values: the column splits the node
        bool median = false;           // the candidate is the median (no quantile levels)
        bool median_known = false;     // ... worked out here (else NumPy's own, a value missing)
        ss::Thresholds thresholds;     // the candidates (the median alone when `median`)
        bool binned = false;           // `bin` holds the rows' bins (candidates usable natively)
        std::vector<std::int32_t> bin;
    };

    std::optional<std::vector<double>> grid_;  // the node's quantile levels, once worked out
    std::vector<std::optional<ContinuousPlan>> planned_;  // by column position

    // The Pearson measure over the node rows `take(i)` selects, as the measure gives it: computed
    // as NumPy computes it where that is a number, else by the measure on those rows' values.
    template <typename Take>
    py::object pearson_over(py::handle measure, Take&& take) const {
        std::vector<std::uint32_t> members;
        for (std::size_t i = 0; i < rows_.size(); ++i)
            if (take(i)) members.push_back(static_cast<std::uint32_t>(i));
        return pearson_of(measure, members);
    }

    // The same over the node rows `members`.
    py::object pearson_of(py::handle measure, const std::vector<std::uint32_t>& members) const {
        std::vector<double> feature, target;
        feature.reserve(members.size()), target.reserve(members.size());
        for (std::uint32_t i : members) feature.push_back(a_[i]), target.push_back(b_[i]);
        const std::vector<double>& first = data_->feature_first ? feature : target;
        const std::vector<double>& second = data_->feature_first ? target : feature;
        if (auto r = corrcoef_of(first, second)) return names().np.attr("float64")(*r);
        auto array = [](const std::vector<double>& v) { return py::array_t<double>(v.size(), v.data()); };
        return measure(array(first), array(second)).attr("value");
    }

    // |v| (none for NaN).
    static std::optional<Bounds> magnitude(const as::Value& v) {
        if (v.unknown) return Bounds{0.0, std::numeric_limits<double>::infinity(), true};
        if (std::isnan(v.lo)) return std::nullopt;
        const double a = std::fabs(v.lo), b = std::fabs(v.hi);
        return Bounds{v.lo <= 0 && v.hi >= 0 ? 0.0 : std::min(a, b), std::max(a, b), false};
    }
    // |p - u| (none when either is NaN).
    static std::optional<Bounds> difference(const as::Value& p, const as::Value& u) {
        if (p.unknown || u.unknown) return Bounds{0.0, std::numeric_limits<double>::infinity(), true};
        if (std::isnan(p.lo) || std::isnan(u.lo)) return std::nullopt;
        return magnitude(as::Value{p.lo - u.hi, p.hi - u.lo, false});
    }

    TreeData* data_ = nullptr;
    std::shared_ptr<TreeData> owned_;
    std::vector<std::int64_t> rows_;
    std::vector<double> a_, b_;
    std::vector<std::int32_t> ca_, cb_;
    std::vector<std::uint8_t> group_;
    double min_samples_ = 0.0;
};

// The measure over a node's rows (the proxy tree), or within its privileged and its unprivileged
// rows (the correlation tree), where the native scores serve the node: Cramér's V from the kernel's
// table over those rows (the measure's table, and so its value to the bit), Pearson's r as NumPy
// computes it; as the measure gives it, a NumPy float, or NumPy's `nan` object.
std::optional<std::vector<py::object>> node_measures(py::handle self) {
    if (!in_tree(self.attr("x"))) return std::nullopt;
    std::unique_ptr<AssociationBatch> batch = AssociationBatch::for_node(self);
    if (!batch) return std::nullopt;
    auto measures = batch->whole_node(self.attr("score_measure"));
    // The node's split search reads the same rows.
    t_scope->read_node = py::reinterpret_borrow<py::object>(self);
    t_scope->read_mask = self.attr("mask");
    t_scope->read_data = t_scope->data;
    t_scope->read = std::move(batch);
    return measures;
}

// --- best-split search --------------------------------------------------------------------------

py::tuple find_best_split(py::object self) {
    Names& n = names();
    py::object split_col = py::none();
    py::object split_items = py::list();
    py::object split_score = py::float_(-std::numeric_limits<double>::infinity());
    py::object x = self.attr("x");
    // The node's own table, read only where a column is not read from the tree's coded columns.
    auto x_mask = [&] { return self.attr("x_mask"); };
    py::object categorical = self.attr("categorical"), continuous = self.attr("continuous");
    py::object protected_ = self.attr("protected"), score_feature = self.attr("score_feature");
    std::optional<SkewBatch> skew = skew_batch(self);
    std::unique_ptr<AssociationBatch> batch = AssociationBatch::for_node(self);
    // With debug records to write, every candidate is scored exactly in the general order (the
    // records carry the scores); otherwise only those that may be the best.
    const bool in_order = !batch || debug_enabled();
    const Py_ssize_t features = self.attr("number_of_features").cast<Py_ssize_t>();
    auto consider = [&](py::object score, py::int_ col, py::object items) {
        debug([&] { return "Split Score = " + text(score); });
        if (compare(score, split_score, Py_GT)) {
            split_score = score;
            split_col = col;
            split_items = items;
        }
    };
    auto entry_items = [](const ColumnPlan& p, std::size_t e) -> py::object {
        if (p.categorical) return p.items;
        py::list one;
        one.append(p.items[e]);
        return one;
    };
    // The split score of entry `e` of a plan, exactly as the general scorer gives it.
    auto exact = [&](const ColumnPlan& p, std::size_t e, py::handle column) -> py::object {
        if (p.native) return batch->exact(self, p, e);
        if (p.categorical) {
            std::optional<double> native =
                skew ? batch_categorical(*skew, column, column_label(x, p.col), p.items) : std::nullopt;
            return native ? py::object(py::float_(*native)) : self.attr("score_split_categorical")(p.col);
        }
        return self.attr("score_split_continuous")(p.items[e], p.col);
    };
    std::vector<ColumnPlan> plans;
    plans.reserve(static_cast<std::size_t>(features));
    if (!in_order) {
        // The continuous split columns' candidates and bins worked out at once, over threads.
        std::vector<std::size_t> continuous_columns;
        for (Py_ssize_t c = 0; c < features; ++c) {
            py::object name = column_label(x, py::int_(c));
            if (!contains(categorical, name) && contains(continuous, name) && !compare(name, protected_, Py_EQ) &&
                !compare(name, score_feature, Py_EQ))
                continuous_columns.push_back(static_cast<std::size_t>(c));
        }
        batch->plan_continuous(self, continuous_columns);
    }
    for (Py_ssize_t c = 0; c < features; ++c) {
        py::int_ col(c);
        py::object name = column_label(x, col);
        const bool cat = contains(categorical, name);
        auto searchable = [&] { return !compare(name, protected_, Py_EQ) && !compare(name, score_feature, Py_EQ); };
        ColumnPlan p;
        p.col = col;
        p.categorical = cat;
        if (!in_order && (cat ? searchable() : contains(continuous, name) && searchable())) {
            bool splittable = false;
            if (batch->node_items(self, p, splittable)) {
                if (!splittable) continue;
                batch->prepare(self, p);
                plans.push_back(std::move(p));
                continue;
            }
        }
        py::object column;
        if (cat && searchable()) {
            debug([&] { return "Testing split on categorical colummn " + text(name); });
            column = column_at(x_mask(), col);
            p.items = distinct_items(column);
            if (py::len(p.items) <= 1) {
                debug([] { return std::string("No split"); });
                continue;
            }
        } else if (contains(continuous, name) && searchable()) {
            debug([&] { return "Testing split on continuous colummn " + text(name); });
            column = column_at(x_mask(), col);
            bool two = false;
            if (auto values = exact_doubles(column)) {
                py::gil_scoped_release release;
                two = ss::has_two_distinct(span_of(*values));
            } else {
                two = py::len(n.pd.attr("unique")(column)) > 1;
            }
            if (!two) {
                debug([] { return std::string("No split"); });
                continue;
            }
            p.items = thresholds(self, column, name);
        } else {
            continue;
        }
        if (batch) batch->prepare(self, p);
        if (!in_order) {
            plans.push_back(std::move(p));
            continue;
        }
        if (batch) batch->score({&p});
        if (p.categorical) {
            consider(exact(p, 0, column), col, p.items);
            continue;
        }
        auto native = !p.native && skew ? batch_continuous(*skew, column, p.items) : std::nullopt;
        for (std::size_t i = 0; i < py::len(p.items); ++i) {
            py::object score;
            if (native) {
                // The two sides folded from 0, as the side scorer folds them.
                const is::SideScores& sides = (*native)[i];
                log_side(name, p.items[i], sides.left);
                log_side(name, p.items[i], sides.right);
                score = py::float_(folded(sides.right, folded(sides.left, 0.0)));
            } else {
                score = exact(p, i, column);
            }
            consider(score, col, entry_items(p, i));
        }
    }
    if (in_order) return py::make_tuple(split_score, split_col, split_items);

    // Every candidate's score is bounded natively; those whose bounds reach the best lower bound
    // (and those that cannot be bounded) are scored exactly, and the first of the highest wins as
    // in the general order.
    std::vector<ColumnPlan*> pointers;
    for (auto& p : plans) pointers.push_back(&p);
    batch->score(pointers);
    struct Candidate {
        std::size_t plan, entry;
        Bounds bounds;
        py::object exact;
    };
    std::vector<Candidate> candidates;
    for (std::size_t k = 0; k < plans.size(); ++k) {
        ColumnPlan& p = plans[k];
        for (std::size_t e = 0; e < p.entries(); ++e) {
            Candidate c{k, e, {}, py::object()};
            if (p.native) {
                c.bounds = batch->bounds(p, e);
            } else {
                c.exact = exact(p, e, column_at(x_mask(), p.col));
                const double v = py::float_(c.exact).cast<double>();
                c.bounds = {v, v, false};
            }
            candidates.push_back(std::move(c));
        }
    }
    double floor = -std::numeric_limits<double>::infinity();
    for (const auto& c : candidates)
        if (!c.bounds.unknown) floor = std::max(floor, c.bounds.lo);
    const Candidate* best = nullptr;
    double best_value = -std::numeric_limits<double>::infinity();
    for (auto& c : candidates) {
        if (!c.bounds.unknown && c.bounds.hi < floor) continue;
        if (!c.exact && (c.bounds.unknown || c.bounds.lo != c.bounds.hi))
            c.exact = exact(plans[c.plan], c.entry, py::none());
        const double v = c.exact ? py::float_(c.exact).cast<double>() : c.bounds.lo;
        if (!best || v > best_value) best = &c, best_value = v;
    }
    if (!best) return py::make_tuple(split_score, split_col, split_items);
    const ColumnPlan& p = plans[best->plan];
    py::object score = best->exact ? best->exact : exact(p, best->entry, py::none());
    return py::make_tuple(score, p.col, entry_items(p, best->entry));
}

// --- skew tree --------------------------------------------------------------------------------------

// The skew of the rows (in `groups`, with targets `target`) that `segment` selects.
py::float_ skew_of(py::handle self, const std::pair<py::object, py::object>& groups, py::handle target,
                   py::handle segment) {
    SkewBatch b = skew_flags(self, groups, target);
    ByteArray rows = as_bytes(segment);
    double v;
    {
        py::gil_scoped_release release;
        v = is::skew(b.groups(), span_of(rows));
    }
    return py::float_(v);
}

py::object skew_score_masked_segment(py::object self, py::object masked_segment) {
    return skew_of(self, node_group_masks(self), self.attr("y_mask"), masked_segment);
}

py::object skew_score_segment(py::object self, py::object, py::object segment) {
    return skew_of(self, table_group_masks(self), self.attr("y"), segment);
}

py::object skew_split_side(py::handle self, py::handle label, py::handle value, py::handle side, py::object running) {
    py::object score = self.attr("_score_masked_segment")(side);
    debug([&] {
        return "Scoring for split at feature " + text(label) + " at value " + text(value) + " is " + text(score);
    });
    return larger(score, running);
}

py::object skew_score_split_categorical(py::object self, py::object split_col_idx) {
    py::object running = py::float_(0.0);
    py::object column = column_at(self.attr("x_mask"), split_col_idx);
    py::object label = self.attr("x").attr("columns")[split_col_idx];
    for (py::handle item : distinct_items(column)) {
        py::object side = bool_mask(names().op.attr("eq")(column, item));
        running = skew_split_side(self, label, item, side, running);
    }
    return running;
}

py::object skew_score_split_continuous(py::object self, py::object split_value, py::object split_col_idx) {
    Sides s = threshold_sides(self, split_value, split_col_idx);
    py::object label = self.attr("x").attr("columns")[split_col_idx];
    py::object running = py::float_(0.0);
    running = skew_split_side(self, label, split_value, s.lhs, running);
    running = skew_split_side(self, label, split_value, s.rhs, running);
    return running;
}

// --- class definitions --------------------------------------------------------------------------------

const char* kSplitDoc =
    "\n        We score by the split by the feature with the maximum correlation coefficient over all the features "
    "(excluding the split feature)\n        against the target\n        ";

struct Definer {
    py::dict globals;
    py::object abstract;

    template <typename F, typename... Extra>
    py::object fn(pykit::ClassBuilder& b, const char* name, F&& f, const Extra&... extra) {
        return pykit::function(name, b.qualified(name), kModule, std::forward<F>(f), py::arg("self"), extra...);
    }
    // Adds `f` to the class, with its signature written out (annotations evaluated in the module),
    // its documentation and the abstract marker when asked.
    py::object add(pykit::ClassBuilder& b, const char* name, py::object f, const char* signature,
                   bool is_abstract = false, const char* doc = nullptr) {
        if (signature) pykit::with_module_signature(f, signature, globals);
        if (doc) pykit::with_doc(f, doc);
        b.add(name, is_abstract ? abstract(f) : f);
        return f;
    }
};

py::object zero_score() { return py::float_(0.0); }

}  // namespace

ORVA_MODULE("orva.decisiontree", m) {
    m.attr("np") = py::module_::import("numpy");
    m.attr("logging") = py::module_::import("logging");
    pykit::import_names(m, "typing", {"Callable", "Tuple", "List", "Any", "Dict"});
    pykit::import_names(m, "abc", {"ABCMeta", "abstractmethod"});
    pykit::import_names(m, "collections", {"Counter", "defaultdict"});
    pykit::import_names(m, "orva.utils", {"guess_cont_cat_col"});
    pykit::import_names(m, "orva.measures", {"Measure", "pearsons", "pointbiserial", "rankbiserial", "cramersv"});

    if (!g_names) {
        auto* n = new Names();
        n->np = m.attr("np");
        n->pd = py::module_::import("pandas");
        n->builtins = py::module_::import("builtins");
        n->logging = m.attr("logging");
        n->op = py::module_::import("operator");
        n->add_reduce = n->np.attr("add").attr("reduce");
        n->dot = n->np.attr("dot");
        g_names = n;
    }
    Names& n = names();
    n.measures = py::make_tuple(m.attr("pearsons"), m.attr("cramersv"), m.attr("rankbiserial"), m.attr("pointbiserial"));
    n.skew_categorical = n.skew_continuous = n.skew_masked = py::none();
    n.proxy_categorical = n.proxy_continuous = n.correlation_categorical = n.correlation_continuous = n.corr_diff_abs =
        py::none();
    n.base_init = n.orva_init = py::none();

    Definer d{py::dict(m.attr("__dict__")), m.attr("abstractmethod")};

    // BaseDecisionTree
    pykit::ClassBuilder base(m, "BaseDecisionTree");
    base.metaclass(m.attr("ABCMeta")).doc("\n    Abstract decision tree\n    ");
    n.base_init = d.add(base, "__init__",
          d.fn(base, "__init__", &base_init, py::arg("x"), py::arg("y"), py::arg("mask") = empty_mask(),
               py::arg("depth") = 0, py::arg("min_samples") = 2, py::arg("max_depth") = -1, py::arg("build") = true,
               py::arg("segment_name") = ""),
          nullptr);
    d.add(base, "calculate_score", d.fn(base, "calculate_score", [](py::object) { return zero_score(); }),
          "(self) -> float", true, "\n        Returns a score for this node.\n        ");
    d.add(base, "find_best_split", d.fn(base, "find_best_split", [](py::object) { return py::none(); }),
          "(self) -> Tuple[float, int, List[Any]]", true,
          "\n        This should return tuple representing the split score, split column index and a list of the "
          "splits for\n        the best split (i.e. the split with the highest score).\n"
          "        Note that a single item in the split list indicates a binary split based on values > and <=\n"
          "        the sole value in the list.\n        :rtype: (float, int, List[Any])\n        ");
    d.add(base, "initialize_score_measure",
          d.fn(base, "initialize_score_measure", [](py::object) { return py::none(); }), "(self)", true);
    d.add(base, "is_valid_segment",
          d.fn(base, "is_valid_segment", [](py::object self) -> py::object { return self.attr("isleaf")(); }),
          "(self) -> bool");
    d.add(base, "isleaf", d.fn(base, "isleaf", &base_isleaf), "(self) -> bool", false,
          " If the data set passed on has only less than the minimum number of samples, the node is a leaf.\n"
          "        ");
    d.add(base, "stop_split", d.fn(base, "stop_split", &stop_split), "(self) -> bool");
    d.add(base, "build_decision_tree", d.fn(base, "build_decision_tree", &build_decision_tree), "(self) -> None");
    d.add(base, "get_segments", d.fn(base, "get_segments", &get_segments), "(self) -> Dict[str, List[int]]");
    d.add(base, "get_all_segments", d.fn(base, "get_all_segments", &get_all_segments),
          "(self) -> Dict[str, List[int]]");
    d.add(base, "tree_traversal", d.fn(base, "tree_traversal", &tree_traversal, py::arg("indent")),
          "(self, indent=0) -> None", false, " Traverse a tree and print out all the leaves\n        ");
    py::object cached_property = py::module_::import("functools").attr("cached_property");
    base.add("x_mask", cached_property(d.fn(base, "x_mask", &lazy_node_table)));
    base.add("y_mask", cached_property(d.fn(base, "y_mask", &lazy_node_targets)));
    n.BaseDecisionTree = base.build();

    // OrvaBaseDecisionTree
    pykit::ClassBuilder orva(m, "OrvaBaseDecisionTree");
    orva.base(n.BaseDecisionTree).doc("\n    Abstract decision tree for orva segmentation\n    ");
    n.orva_init = d.add(orva, "__init__",
          d.fn(orva, "__init__", &orva_init, py::arg("x"), py::arg("y"), py::arg("mask") = empty_mask(),
               py::arg("depth") = 0, py::arg("min_samples") = 2, py::arg("max_depth") = -1, py::arg("build") = true,
               py::arg("segment_name") = ""),
          nullptr);
    d.add(orva, "initialize_score_measure", d.fn(orva, "initialize_score_measure", &initialize_score_measure),
          "(self)");
    d.add(orva, "isleaf", d.fn(orva, "isleaf", &orva_isleaf), "(self) -> bool");
    d.add(orva, "is_valid_segment", d.fn(orva, "is_valid_segment", &orva_is_valid_segment), "(self) -> bool");
    d.add(orva, "find_best_split", d.fn(orva, "find_best_split", &find_best_split),
          "(self) -> Tuple[float, int, List[Any]]", false,
          "The best split maximizes entropy. All possible values across columns are tried.\n"
          "        This returns a tuple consisting of the split score, split column index and a list of the splits "
          "for\n        the best split (i.e. the split with the highest score).\n"
          "        :rtype: (float, int, List[Any])\n        ");
    d.add(orva, "score_split_categorical",
          d.fn(orva, "score_split_categorical", [](py::object, py::object) { return zero_score(); },
               py::arg("split_col_idx")),
          "(self, split_col_idx: int) -> float", true);
    d.add(orva, "score_split_continuous",
          d.fn(orva, "score_split_continuous", [](py::object, py::object, py::object) { return zero_score(); },
               py::arg("split_value"), py::arg("split_col_idx")),
          "(self, split_value: float, split_col_idx: int) -> float", true);
    d.add(orva, "score_segment",
          d.fn(orva, "score_segment", [](py::object, py::object, py::object) { return zero_score(); },
               py::arg("acol"), py::arg("segment")),
          "(self, acol: int, segment: List[bool]) -> float", true);
    d.add(orva, "get_issue_segments_by_feature",
          d.fn(orva, "get_issue_segments_by_feature", &get_issue_segments_by_feature),
          "(self) -> Dict[str, List[List[str]]]");
    d.add(orva, "get_measure",
          d.fn(orva, "get_measure", [](py::object, py::object) { return py::none(); }, py::arg("col1")),
          "(self, col1: int) -> Callable[[List[float], List[float]], Measure]");
    n.OrvaBaseDecisionTree = orva.build();

    // ProxyIssueDecisionTree
    pykit::ClassBuilder proxy(m, "ProxyIssueDecisionTree");
    proxy.base(n.OrvaBaseDecisionTree).doc("\n    Proxy issue decision tree class.\n    ");
    d.add(proxy, "calculate_score", d.fn(proxy, "calculate_score", &proxy_calculate_score), "(self) -> float");
    d.add(proxy, "score_segment",
          d.fn(proxy, "score_segment", &proxy_score_segment, py::arg("acol"), py::arg("segment")),
          "(self, acol: int, segment: List[bool]) -> float");
    n.proxy_categorical = d.add(proxy, "score_split_categorical",
          d.fn(proxy, "score_split_categorical", &proxy_score_split_categorical, py::arg("split_col_idx")),
          "(self, split_col_idx: int) -> float", false, kSplitDoc);
    n.proxy_continuous = d.add(proxy, "score_split_continuous",
          d.fn(proxy, "score_split_continuous", &proxy_score_split_continuous, py::arg("split_value"),
               py::arg("split_col_idx")),
          "(self, split_value: float, split_col_idx: int) -> float", false, kSplitDoc);
    d.add(proxy, "get_measure", d.fn(proxy, "get_measure", &proxy_get_measure, py::arg("col1")),
          "(self, col1: int) -> Callable[[List[float], List[float]], Measure]");
    proxy.build();

    // CorrelationIssueDecisionTree
    pykit::ClassBuilder corr(m, "CorrelationIssueDecisionTree");
    corr.base(n.OrvaBaseDecisionTree).doc("\n    Correlation Difference Decision Tree\n    ");
    d.add(corr, "__init__",
          d.fn(corr, "__init__", &correlation_init, py::arg("x"), py::arg("y"), py::arg("mask") = empty_mask(),
               py::arg("depth") = 0, py::arg("min_samples") = 2, py::arg("max_depth") = -1, py::arg("build") = true,
               py::arg("segment_name") = "", py::arg("target_continuous") = false),
          nullptr);
    n.corr_diff_abs = d.add(corr, "corr_diff_abs", d.fn(corr, "corr_diff_abs", &corr_diff_abs, py::arg("amask1"), py::arg("amask2")),
          "(self, amask1, amask2)");
    n.correlation_categorical = d.add(corr, "score_split_categorical",
          d.fn(corr, "score_split_categorical", &correlation_score_split_categorical, py::arg("split_col_idx")),
          "(self, split_col_idx: int) -> float", false,
          "\n        We score by the split by the feature with the maximum correlation coefficient\n"
          "        over all the features (excluding the split feature)\n        against the target\n        ");
    n.correlation_continuous = d.add(corr, "score_split_continuous",
          d.fn(corr, "score_split_continuous", &correlation_score_split_continuous, py::arg("row_value"),
               py::arg("split_col_idx")),
          "(self, row_value: float, split_col_idx: int) -> float", false, kSplitDoc);
    d.add(corr, "score_segment",
          d.fn(corr, "score_segment", &correlation_score_segment, py::arg("acol"), py::arg("segment")),
          "(self, acol: int, segment: List[bool]) -> float");
    d.add(corr, "calculate_score", d.fn(corr, "calculate_score", &correlation_calculate_score), "(self) -> float");
    d.add(corr, "get_measure", d.fn(corr, "get_measure", &correlation_get_measure, py::arg("col1")),
          "(self, col1: int) -> Callable[[List[float], List[float]], Measure]");
    corr.build();

    // SkewIssueDecisionTree
    pykit::ClassBuilder skew(m, "SkewIssueDecisionTree");
    skew.base(n.OrvaBaseDecisionTree).doc("\n    Skew issue decision tree class.\n    ");
    n.skew_masked = d.add(skew, "_score_masked_segment",
                          d.fn(skew, "_score_masked_segment", &skew_score_masked_segment, py::arg("masked_segment")),
                          "(self, masked_segment: List[bool]) -> float");
    n.skew_categorical = d.add(
        skew, "score_split_categorical",
        d.fn(skew, "score_split_categorical", &skew_score_split_categorical, py::arg("split_col_idx")),
        "(self, split_col_idx: int) -> float", false,
        "\n        Returns a score for the split. This is the maximum skew over the split on the selected\n"
        "        categorical feature.\n        ");
    n.skew_continuous = d.add(
        skew, "score_split_continuous",
        d.fn(skew, "score_split_continuous", &skew_score_split_continuous, py::arg("split_value"),
             py::arg("split_col_idx")),
        "(self, split_value: float, split_col_idx: int) -> float", false,
        "\n        Returns a score for the split. This is the maximum skew over the split over the split on the\n"
        "        selected continuous feature for the specified value\n        ");
    d.add(skew, "calculate_score",
          d.fn(skew, "calculate_score",
               [](py::object self) -> py::object { return self.attr("score_segment")(0, self.attr("mask")); }),
          "(self) -> float");
    d.add(skew, "score_segment", d.fn(skew, "score_segment", &skew_score_segment, py::arg("_"), py::arg("segment")),
          "(self, _: int, segment: List[bool]) -> float");
    skew.build();
}
