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
#include "orva/decisiontree.hpp"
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
#include <tuple>
#include <unordered_map>
#include <vector>

using namespace pykit::literals;

namespace orva::decisiontree {

thread_local TreeScope* t_scope = nullptr;
thread_local ChildMeasures t_child_measures;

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
    return table.attr("iloc"_id)[py::make_tuple(all_rows(), position)];
}

// Whether a tree is being grown on table `x`: what its nodes read of the whole table is read once.
bool in_tree(py::handle x) { return t_scope && t_scope->x == x.ptr(); }

// The true entries of `mask` in order when its node was just made from them by its parent (the
// mask, by identity, that the growing tree holds with them); none otherwise.
const std::vector<std::size_t>* kept_rows(py::handle mask) {
    if (!t_scope || !t_scope->rows.value || !t_scope->rows.holds(py::make_tuple(mask))) return nullptr;
    return t_scope->rows.value.get();
}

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
    if (py::hasattr(column, "to_numpy") && py::isinstance(column.attr("dtype"_id), py::module_::import("numpy").attr("dtype"_id)))
        values = column.attr("to_numpy"_id)();
    if (in_tree(x)) t_scope->arrays[key] = values;
    return values;
}

// Whether a column's values are held as pandas categories. Its values compare, list and count (in
// the measures' contingency tables, which leave out unobserved categories) as the same values held
// as objects: the native scores read them so.
bool categorical_dtype(py::handle column) {
    return py::hasattr(column, "dtype") &&
           py::isinstance(column.attr("dtype"_id), names().pd.attr("CategoricalDtype"_id));
}

// Column `position` of table `x` as an array of objects where it holds pandas categories (read once
// by a growing tree); none for other columns.
py::object category_objects(py::handle x, py::handle position) {
    py::object key = py::make_tuple("objects", position);
    if (in_tree(x) && t_scope->arrays.contains(key)) return t_scope->arrays[key];
    py::object column = table_column(x, position);
    py::object values = categorical_dtype(column) ? column.attr("to_numpy"_id)(py::arg("dtype") = "object")
                                                  : py::object(py::none());
    if (in_tree(x)) t_scope->arrays[key] = values;
    return values;
}

// `x.columns[position]`; a growing tree reads each label of its table once.
py::object column_label(py::handle x, py::handle position) {
    if (!in_tree(x) || !PyLong_CheckExact(position.ptr())) return x.attr("columns"_id)[position];
    py::object key = py::reinterpret_borrow<py::object>(position);
    if (!t_scope->labels.contains(key)) t_scope->labels[key] = x.attr("columns"_id)[position];
    return t_scope->labels[key];
}

// `x.shape`, read once by a growing tree.
py::object table_shape(py::handle x) {
    if (!in_tree(x)) return x.attr("shape"_id);
    if (!t_scope->shape) t_scope->shape = x.attr("shape"_id);
    return t_scope->shape;
}

// Whether `feature` is a column label of `x` and, if so, `x.columns.get_loc(feature)`; a growing
// tree looks its score feature up once.
std::pair<bool, py::object> score_feature_location(py::handle x, py::handle feature) {
    auto look = [&] {
        py::object columns = x.attr("columns"_id);
        if (!contains(columns, feature)) return std::make_pair(false, py::object(py::none()));
        return std::make_pair(true, py::object(columns.attr("get_loc"_id)(feature)));
    };
    if (!in_tree(x)) return look();
    py::tuple from = py::make_tuple(feature);
    if (t_scope->location.holds(from)) return t_scope->location.value;
    auto found = look();
    // A label standing more than once has a location of its own making each time.
    if (found.first && !PyLong_CheckExact(found.second.ptr())) return found;
    return t_scope->location.keep(std::move(from), std::move(found));
}

bool is_nan(py::handle value) { return truthy(names().np.attr("isnan"_id)(value)); }

bool nan_float(PyObject* value) { return PyFloat_CheckExact(value) && std::isnan(PyFloat_AS_DOUBLE(value)); }

// `max(a, b)` as the interpreter takes it.
py::object larger(py::handle a, py::handle b) { return names().builtins.attr("max"_id)(a, b); }

// --- debug records ----------------------------------------------------------------------------
// Records go through the logging module's own `debug` (the root logger). Their text is built only
// when that call would do something (it also configures a root logger that has no handler).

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
    if (PyBool_Check(value.ptr()) || py::isinstance(value, n.np.attr("bool_"_id))) return true;
    if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return true;
    return py::isinstance(value, n.np.attr("integer"_id)) || py::isinstance(value, n.np.attr("floating"_id));
}

// --- node data ---------------------------------------------------------------------------------

py::object empty_mask() { return names().np.attr("array"_id)(py::list()); }

// The rows of table `x` at the true entries of `rows`.
py::object node_table(py::handle x, py::handle rows) {
    return x.attr("iloc"_id)[py::make_tuple(rows, all_rows())];
}

// The node's mask as truth values.
py::object node_rows(py::handle self) {
    py::object m = self.attr("mask"_id);
    return compare(m.attr("dtype"_id), names().np.attr("dtype"_id)("bool"), Py_EQ)
               ? m
               : names().np.attr("asarray"_id)(m, py::arg("dtype") = "bool");
}

// `x_mask` and `y_mask` of a node that has not made them yet (cached properties: the value is kept
// in the node).
py::object lazy_node_table(py::object self) { return node_table(self.attr("x"_id), node_rows(self)); }
py::object lazy_node_targets(py::object self) { return self.attr("y"_id)[node_rows(self)]; }

// A child's mask made by `create_split_node` and handed to its node's `__init__`, with its count:
// no one else holds it, so the node keeps it as it is rather than copying and counting it again.
struct FreshMask {
    PyObject* mask = nullptr;
    std::size_t count = 0;  // its true entries
    std::shared_ptr<const std::vector<std::size_t>> rows;  // and where they are, in order
};
thread_local FreshMask t_fresh_mask;

void base_init(py::object self, py::object x, py::object y, py::object mask, py::object depth, py::object min_samples,
               py::object max_depth, py::object build, py::object segment_name, py::kwargs) {
    Names& n = names();
    self.attr("x"_id) = x;
    self.attr("y"_id) = y;
    const bool fresh = mask.ptr() == t_fresh_mask.mask;
    const std::size_t fresh_count = t_fresh_mask.count;
    std::shared_ptr<const std::vector<std::size_t>> fresh_rows = std::move(t_fresh_mask.rows);
    py::object m;
    if (py::len(mask) == 0)
        m = n.np.attr("full"_id)(table_shape(x)[py::int_(0)], true);
    else if (fresh)
        m = mask;  // made by the parent for this node alone
    else
        m = n.np.attr("array"_id)(mask);
    t_fresh_mask = {};
    self.attr("mask"_id) = m;
    // The node's score and split search read its rows from the list its parent made.
    if (fresh && fresh_rows && in_tree(x)) t_scope->rows.keep(py::make_tuple(m), std::move(fresh_rows));
    self.attr("children"_id) = py::list();
    self.attr("score"_id) = n.np.attr("nan"_id);
    self.attr("split_column"_id) = py::none();
    self.attr("split_items"_id) = py::list();
    self.attr("depth"_id) = depth;
    self.attr("min_samples"_id) = min_samples;
    self.attr("max_depth"_id) = max_depth;
    // The count of a mask of truth values as `numpy.sum` gives it (a NumPy int), counted quicker.
    const bool flags = compare(m.attr("dtype"_id), n.np.attr("dtype"_id)("bool"), Py_EQ) && m.attr("ndim"_id).cast<int>() == 1;
    self.attr("number_of_samples"_id) = fresh   ? n.np.attr("int_"_id)(fresh_count)
                                     : flags ? n.np.attr("int_"_id)(n.np.attr("count_nonzero"_id)(m))
                                             : n.np.attr("sum"_id)(m);
    self.attr("number_of_features"_id) = table_shape(x)[py::int_(1)];
    // Rows are picked by the truth of the mask's entries, whatever its element type.
    py::object rows = compare(m.attr("dtype"_id), n.np.attr("dtype"_id)("bool"), Py_EQ)
                          ? m
                          : n.np.attr("asarray"_id)(m, py::arg("dtype") = "bool");
    // A node's own table (`x_mask`) is a copy of its rows: made when first read (most nodes of a
    // growing tree read their rows from the tree's columns). A mask that does not fit the table
    // makes it at once, so that the table's own error is raised where it was.
    if (!py::isinstance(x, n.pd.attr("DataFrame"_id)) ||
        py::len(rows) != (in_tree(x) ? table_shape(x)[py::int_(0)].cast<std::size_t>() : py::len(x)))
        self.attr("x_mask"_id) = node_table(x, rows);
    // So are its targets (`y_mask`) when the targets are a NumPy vector that the mask fits.
    if (!py::type::of(y).is(n.np.attr("ndarray"_id)) || y.attr("ndim"_id).cast<int>() != 1 || py::len(y) != py::len(rows))
        self.attr("y_mask"_id) = y[rows];
    self.attr("segment_name"_id) = segment_name;
    // A node that grows a tree scores itself within it too: its score reads the tree's columns.
    const bool grows = truthy(build);
    std::optional<GrowingTree> tree;
    if (grows) tree.emplace(x, y);
    self.attr("initialize_score_measure"_id)();
    self.attr("score"_id) = self.attr("calculate_score"_id)();
    if (grows) {
        debug([&] {
            std::string tail = text(self.attr("number_of_samples"_id)) + " samples and score = " + text(self.attr("score"_id));
            if (text(segment_name).empty()) return "Expanding root with " + tail;
            return "Expanding node for " + text(segment_name) + " with " + tail;
        });
        self.attr("build_decision_tree"_id)();
    }
}

bool base_isleaf(py::object self) {
    return compare(self.attr("number_of_samples"_id), self.attr("min_samples"_id), Py_LT);
}

bool stop_split(py::object self) {
    py::object zero = py::int_(0);
    py::object min_samples = self.attr("min_samples"_id), max_depth = self.attr("max_depth"_id);
    if (compare(min_samples, zero, Py_GT) && compare(self.attr("number_of_samples"_id), min_samples, Py_LT)) return true;
    if (compare(max_depth, zero, Py_GT) && compare(self.attr("depth"_id), max_depth, Py_GE)) return true;
    return compare(self.attr("score"_id), py::float_(std::numeric_limits<double>::infinity()), Py_EQ);
}

// Python's unpacking of a result into exactly three names, with the interpreter's own errors.
py::tuple unpack3(py::handle value) {
    static py::object* unpacker = [] {  // kept for the process
        py::dict ns;
        py::exec("def u3(v):\n    a, b, c = v\n    return a, b, c\n", ns);
        return new py::object(ns["u3"]);
    }();
    return (*unpacker)(value);
}

// --- growth -------------------------------------------------------------------------------------

// The text of a split value in a child's name: the label its column's encoder gives for it when
// there is one, bare for a number and quoted for text.
std::string value_text(py::handle self, py::handle value, py::handle column_name) {
    py::object real = py::reinterpret_borrow<py::object>(value);
    py::object config = self.attr("config"_id);
    if (contains(config, py::str("encoders"))) {
        py::object encoders = config["encoders"];
        if (truthy(encoders) && contains(encoders, column_name)) {
            py::object encoder = encoders[column_name];
            py::object code = names().builtins.attr("int"_id)(value);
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

enum class SplitOp { Le, Gt, Eq, Other };

// A child's mask (its parent's rows that meet the split condition) and its count of rows.
struct ChildRows {
    py::object mask;
    std::size_t count = 0;
    std::shared_ptr<const std::vector<std::size_t>> rows;  // its true entries, in order
};

using RowList = std::shared_ptr<const std::vector<std::size_t>>;

// A mask of `n` truth values, true at `rows`.
ChildRows mask_of_rows(std::size_t n, RowList rows) {
    py::array_t<bool> out(static_cast<py::ssize_t>(n));
    auto* o = reinterpret_cast<std::uint8_t*>(out.mutable_data());
    std::memset(o, 0, n);
    for (std::size_t i : *rows) o[i] = 1;
    return ChildRows{std::move(out), rows->size(), std::move(rows)};
}

// Calls `visit(i)` for a parent's rows in order: read from `parent_rows` when given, else found in
// its mask of `n` truth values `stride` bytes apart.
template <typename Visit>
void for_parent_rows(const std::uint8_t* flags, std::size_t n, py::ssize_t stride,
                     const std::vector<std::size_t>* parent_rows, Visit&& visit) {
    if (parent_rows)
        for (std::size_t i : *parent_rows) visit(i);
    else
        for_each_true(flags, n, stride, visit);
}

// A parent mask of truth values and a column of int64 or float64 values in native byte order over
// the same rows, as child_rows and eq_children read them.
struct SplitInput {
    const std::uint8_t* flags;
    const char* base;
    std::size_t n;
    py::ssize_t mstride, vstride;
    char kind;

    static std::optional<SplitInput> of(py::handle parent, py::handle values) {
        if (!py::isinstance<py::array>(parent) || !py::isinstance<py::array>(values)) return std::nullopt;
        auto m = py::reinterpret_borrow<py::array>(parent), v = py::reinterpret_borrow<py::array>(values);
        if (m.ndim() != 1 || v.ndim() != 1 || m.shape(0) != v.shape(0)) return std::nullopt;
        if (m.dtype().kind() != 'b' || m.itemsize() != 1) return std::nullopt;
        const char kind = v.dtype().kind();
        if ((kind != 'i' && kind != 'f') || v.itemsize() != 8 || !v.dtype().attr("isnative"_id).cast<bool>())
            return std::nullopt;
        return SplitInput{static_cast<const std::uint8_t*>(m.data()), static_cast<const char*>(v.data()),
                          static_cast<std::size_t>(v.shape(0)), m.strides(0), v.strides(0), kind};
    }
    // Calls `visit(i)` for the parent's rows in order (read from `parent_rows` when given).
    template <typename Visit>
    void for_parent_rows(const std::vector<std::size_t>* parent_rows, Visit&& visit) const {
        decisiontree::for_parent_rows(flags, n, mstride, parent_rows, visit);
    }
    std::int64_t int64_at(std::size_t i) const {
        std::int64_t a;
        std::memcpy(&a, base + static_cast<py::ssize_t>(i) * vstride, 8);
        return a;
    }
    // The value of row i as NumPy compares it with a float: float64, or an int64 cast to float64.
    double float64_at(std::size_t i) const {
        if (kind == 'i') return static_cast<double>(int64_at(i));
        double a;
        std::memcpy(&a, base + static_cast<py::ssize_t>(i) * vstride, 8);
        return a;
    }
};

// A split value as NumPy compares a column with it: an integer within 64 bits (`integer`, exactly
// against int64 values) or a float; none for any other value.
struct SplitValue {
    bool integer = false;
    std::int64_t k = 0;
    double t = 0.0;

    static std::optional<SplitValue> of(py::handle value) {
        SplitValue out;
        if (PyLong_Check(value.ptr())) {
            int overflow = 0;
            out.k = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
            if (overflow != 0 || (out.k == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                return std::nullopt;
            }
            out.integer = true;
            out.t = static_cast<double>(out.k);
        } else if (PyFloat_Check(value.ptr())) {
            out.t = PyFloat_AS_DOUBLE(value.ptr());
        } else {
            return std::nullopt;
        }
        return out;
    }
};

// The true entries, in order, of `logical_and(parent, values <op> value)` as NumPy gives it, for a
// parent mask of truth values over the rows of `values`, int64 or float64 values in native byte
// order, and a float or an integer within 64 bits: NumPy then compares the values as they are
// (int64 with an integer) or as float64 (every other pair, an int64 rounded to the nearest float64
// as its cast rounds). None for anything else.
// `parent_rows`, when given, holds the true entries of `parent` in order: the parent's rows are
// then read from it rather than found again in the mask for each child.
std::optional<RowList> child_rows(py::handle parent, py::handle values, SplitOp op, py::handle value,
                                  const std::vector<std::size_t>* parent_rows) {
    auto in = SplitInput::of(parent, values);
    auto v = SplitValue::of(value);
    if (!in || !v) return std::nullopt;
    auto rows = std::make_shared<std::vector<std::size_t>>();
    // Only the parent's rows are compared: counted first, so that the list is made once at its size.
    auto run = [&](auto read, auto meets) {
        std::size_t count = 0;
        in->for_parent_rows(parent_rows, [&](std::size_t i) { count += meets(read(i)) ? 1 : 0; });
        rows->reserve(count);
        in->for_parent_rows(parent_rows, [&](std::size_t i) {
            if (meets(read(i))) rows->push_back(i);
        });
    };
    auto compare_with = [&](auto read, auto limit) {
        if (op == SplitOp::Le) run(read, [limit](auto a) { return a <= limit; });
        else if (op == SplitOp::Gt) run(read, [limit](auto a) { return a > limit; });
        else run(read, [limit](auto a) { return a == limit; });
    };
    if (in->kind == 'i' && v->integer) compare_with([&](std::size_t i) { return in->int64_at(i); }, v->k);
    else compare_with([&](std::size_t i) { return in->float64_at(i); }, v->t);
    return rows;
}

// The rows of the children of an equality split sorted out from the child of each of the parent's
// rows in order (`add`): counted first, so that each child's list is made once at its size.
class ChildRowsByItem {
public:
    ChildRowsByItem(std::size_t children, const std::vector<std::size_t>* parent_rows)
        : parent_rows_(parent_rows), counts_(children, 0) {
        if (parent_rows) which_.reserve(parent_rows->size());
    }
    // Parent row `i` goes to `child` (-1: to none).
    void add(std::size_t i, std::ptrdiff_t child) {
        which_.push_back(static_cast<std::int32_t>(child));
        if (!parent_rows_) rows_.push_back(i);
        if (child >= 0) ++counts_[static_cast<std::size_t>(child)];
    }
    std::vector<RowList> children() const {
        std::vector<std::shared_ptr<std::vector<std::size_t>>> out(counts_.size());
        for (std::size_t c = 0; c < out.size(); ++c) {
            out[c] = std::make_shared<std::vector<std::size_t>>();
            out[c]->reserve(counts_[c]);
        }
        const std::vector<std::size_t>& rows = parent_rows_ ? *parent_rows_ : rows_;
        for (std::size_t k = 0; k < which_.size(); ++k)
            if (which_[k] >= 0) out[static_cast<std::size_t>(which_[k])]->push_back(rows[k]);
        return std::vector<RowList>(out.begin(), out.end());
    }

private:
    const std::vector<std::size_t>* parent_rows_;
    std::vector<std::int32_t> which_;
    std::vector<std::size_t> rows_, counts_;
};

// The rows of every child of an equality split on `items` at once, as child_rows gives them one
// by one: each of the parent's rows is read once and goes to the item it equals. None where
// child_rows serves not every item, or where a row could equal two items (the same number listed
// twice, or 0.0 and -0.0): the children are then made one by one.
std::optional<std::vector<RowList>> eq_children(py::handle parent, py::handle values, const py::list& items,
                                                const std::vector<std::size_t>* parent_rows) {
    auto in = SplitInput::of(parent, values);
    if (!in) return std::nullopt;
    std::vector<SplitValue> split;
    for (py::handle item : items) {
        auto v = SplitValue::of(item);
        if (!v) return std::nullopt;
        split.push_back(*v);
    }
    // int64 values meet integers exactly and floats as float64; one way for every item.
    const bool exact = in->kind == 'i' && !split.empty() && split[0].integer;
    for (const SplitValue& v : split)
        if (in->kind == 'i' && v.integer != exact) return std::nullopt;
    ChildRowsByItem children(split.size(), parent_rows);
    auto run = [&](auto& where, auto read) {
        in->for_parent_rows(parent_rows, [&](std::size_t i) {
            auto found = where.find(read(i));
            children.add(i, found != where.end() ? static_cast<std::ptrdiff_t>(found->second) : -1);
        });
    };
    if (exact) {
        std::unordered_map<std::int64_t, std::size_t> where;
        for (std::size_t j = 0; j < split.size(); ++j)
            if (!where.emplace(split[j].k, j).second) return std::nullopt;
        // Codes within a small range (categories coded as integers) are looked up in a table.
        auto [low, high] = std::minmax_element(split.begin(), split.end(),
                                               [](const SplitValue& a, const SplitValue& b) { return a.k < b.k; });
        const std::int64_t lo = low->k;
        const std::uint64_t span = static_cast<std::uint64_t>(high->k) - static_cast<std::uint64_t>(lo);
        if (span < (1u << 16)) {
            std::vector<std::int32_t> at(span + 1, -1);
            for (std::size_t j = 0; j < split.size(); ++j)
                at[static_cast<std::uint64_t>(split[j].k) - static_cast<std::uint64_t>(lo)] = static_cast<std::int32_t>(j);
            in->for_parent_rows(parent_rows, [&](std::size_t i) {
                const std::uint64_t d = static_cast<std::uint64_t>(in->int64_at(i)) - static_cast<std::uint64_t>(lo);
                children.add(i, d <= span ? at[d] : -1);
            });
        } else {
            run(where, [&](std::size_t i) { return in->int64_at(i); });
        }
    } else {
        // A missing value equals nothing; both zeros are one key.
        std::unordered_map<double, std::size_t> where;
        for (std::size_t j = 0; j < split.size(); ++j) {
            const double t = split[j].t;
            if (std::isnan(t)) continue;
            if (!where.emplace(t == 0.0 ? 0.0 : t, j).second) return std::nullopt;
        }
        run(where, [&](std::size_t i) {
            const double a = in->float64_at(i);
            return a == 0.0 ? 0.0 : a;
        });
    }
    return children.children();
}

// The rows of every child of an equality split on text `items` over a column of objects, as NumPy's
// comparison of each item with the column gives them: a row of text goes to the item of the same
// text, and a missing value, a number or a truth value equals no text. An item None or NaN (a
// missing value listed among the column's items) equals no row, as pandas compares the column
// with it. None where another item is not plain text or is listed twice, or where a row holds any
// other object (whose own `==` decides): the children are then made one by one.
std::optional<std::vector<RowList>> eq_text_children(py::handle parent, py::handle values, const py::list& items,
                                                     const std::vector<std::size_t>* parent_rows) {
    if (!py::isinstance<py::array>(parent) || !py::isinstance<py::array>(values)) return std::nullopt;
    auto m = py::reinterpret_borrow<py::array>(parent), v = py::reinterpret_borrow<py::array>(values);
    if (m.ndim() != 1 || v.ndim() != 1 || m.shape(0) != v.shape(0) || v.dtype().kind() != 'O') return std::nullopt;
    if (m.dtype().kind() != 'b' || m.itemsize() != 1) return std::nullopt;
    std::unordered_map<Py_hash_t, std::vector<std::size_t>> by_hash;  // item positions by their text's hash
    std::vector<PyObject*> texts;
    for (py::handle item : items) {
        if (item.is_none() || nan_float(item.ptr())) {
            texts.push_back(nullptr);  // no row's text: by_hash does not list it
            continue;
        }
        if (!PyUnicode_CheckExact(item.ptr())) return std::nullopt;
        const Py_hash_t h = PyObject_Hash(item.ptr());
        if (h == -1) throw py::error_already_set();
        for (std::size_t j : by_hash[h])
            if (PyUnicode_Compare(texts[j], item.ptr()) == 0) return std::nullopt;
        by_hash[h].push_back(texts.size());
        texts.push_back(item.ptr());
    }
    const char* base = static_cast<const char*>(v.data());
    const py::ssize_t stride = v.strides(0);
    ChildRowsByItem children(texts.size(), parent_rows);
    bool served = true;
    PyObject* last = nullptr;  // the object of the row before and its child (-1: none)
    std::ptrdiff_t last_child = -1;
    auto visit = [&](std::size_t i) {
        if (!served) return;
        PyObject* a;
        std::memcpy(&a, base + static_cast<py::ssize_t>(i) * stride, sizeof a);
        if (a != last) {
            last = a;
            last_child = -1;
            if (PyUnicode_CheckExact(a)) {
                const Py_hash_t h = PyObject_Hash(a);
                if (h == -1) throw py::error_already_set();
                if (auto found = by_hash.find(h); found != by_hash.end())
                    for (std::size_t j : found->second)
                        if (a == texts[j] || PyUnicode_Compare(a, texts[j]) == 0) {
                            last_child = static_cast<std::ptrdiff_t>(j);
                            break;
                        }
            } else if (!(a == Py_None || PyFloat_CheckExact(a) || PyLong_CheckExact(a) || PyBool_Check(a))) {
                served = false;
                return;
            }
        }
        children.add(i, last_child);
    };
    for_parent_rows(static_cast<const std::uint8_t*>(m.data()), static_cast<std::size_t>(m.shape(0)), m.strides(0),
                    parent_rows, visit);
    if (!served) return std::nullopt;
    return children.children();
}

// The rows of every child of the equality split on `items` that the node's search picked, sorted
// out there by the codes of the column's values (see AssociationBatch::keep_children): as NumPy's
// comparison of a column of numbers or truth values with each item gives them, the codes keeping
// their equality (a missing value equals no item). None for any other column or split.
std::optional<std::vector<RowList>> picked_children(py::handle self, py::handle values, py::handle items) {
    if (!t_scope || !t_scope->picked_children.value || !py::isinstance<py::array>(values)) return std::nullopt;
    const char kind = py::reinterpret_borrow<py::array>(values).dtype().kind();
    if (kind != 'i' && kind != 'u' && kind != 'b' && kind != 'f') return std::nullopt;
    if (!t_scope->picked_children.holds(py::make_tuple(self, self.attr("mask"_id), items))) return std::nullopt;
    auto kept = std::move(t_scope->picked_children.value);
    t_scope->picked_children.from = py::tuple();
    if (kept->size() != py::len(items)) return std::nullopt;
    return std::vector<RowList>(kept->begin(), kept->end());
}

// The true entries, in order, of a node's mask of truth values over the table's rows (None for any
// other mask): read once for all of its children, or taken from its parent's list.
RowList true_rows(py::handle mask) {
    if (!py::isinstance<py::array>(mask)) return nullptr;
    auto m = py::reinterpret_borrow<py::array>(mask);
    if (m.ndim() != 1 || m.dtype().kind() != 'b' || m.itemsize() != 1) return nullptr;
    if (kept_rows(mask)) return t_scope->rows.value;
    auto rows = std::make_shared<std::vector<std::size_t>>();
    for_each_true(static_cast<const std::uint8_t*>(m.data()), static_cast<std::size_t>(m.shape(0)), m.strides(0),
                  [&](std::size_t i) { rows->push_back(i); });
    return rows;
}

thread_local SegmentsOnlyTrees* t_segments_only = nullptr;

SegmentsOnlyTrees::SegmentsOnlyTrees(std::vector<py::object> tables)
    : tables_(std::move(tables)), outer_(t_segments_only) {
    t_segments_only = this;
}
SegmentsOnlyTrees::~SegmentsOnlyTrees() { t_segments_only = outer_; }
bool SegmentsOnlyTrees::holds(py::handle x) {
    if (!t_segments_only) return false;
    for (const py::object& t : t_segments_only->tables_)
        if (t.is(x)) return true;
    return false;
}

// Whether `get_segments` of a node's parent can never list anything of the node, nor call anything
// but built-in methods on it: the node lists itself only as a valid segment, which the issue trees'
// `is_valid_segment` tells from its score (a float: the comparison with a numeric threshold cannot
// fail) and a count of rows below `min_samples`, and it has no children to list. A class that
// replaces either method (or a node holding its own), or has a finaliser, keeps its nodes.
bool never_listed(py::handle node) {
    Names& n = names();
    py::object count = node.attr("number_of_samples"_id), min_samples = node.attr("min_samples"_id);
    if (!py::isinstance(count, n.np.attr("integer"_id)) ||
        !(PyFloat_CheckExact(min_samples.ptr()) || PyLong_CheckExact(min_samples.ptr())) ||
        compare(count, min_samples, Py_GE))
        return false;
    py::object children = node.attr("children"_id);
    if (!PyList_CheckExact(children.ptr()) || PyList_GET_SIZE(children.ptr()) != 0) return false;
    py::object score = node.attr("score"_id), threshold = node.attr("threshold"_id);
    if (!PyFloat_Check(score.ptr()) || !(PyFloat_CheckExact(threshold.ptr()) || PyLong_CheckExact(threshold.ptr())))
        return false;
    py::handle cls = py::type::of(node);
    if (!pykit::inherits_methods(cls, {{"get_segments", n.get_segments}, {"is_valid_segment", n.orva_valid}}) ||
        py::hasattr(cls, "__del__"))
        return false;
    // Nor does the node itself hold either method.
    py::object own = py::getattr(node, "__dict__", py::none());
    return !own.is_none() && !contains(own, py::str("get_segments")) && !contains(own, py::str("is_valid_segment"));
}

// Whether the skew of a child of the skew tree node `self` is worked out natively without a call
// back into Python: its parent's groups and targets (NumPy numbers or text, compared with a plain
// positive class) are those its own score reads (skew_of), as the parent's were read.
bool skew_scores_quietly(py::handle self) {
    Names& n = names();
    py::object y = self.attr("y"_id), positive = self.attr("positive_class"_id);
    if (!py::type::of(y).is(n.np.attr("ndarray"_id))) return false;
    const std::string kind = py::str(y.attr("dtype"_id).attr("kind"_id));
    if (kind != "b" && kind != "i" && kind != "u" && kind != "f" && kind != "U") return false;
    return PyLong_CheckExact(positive.ptr()) || PyFloat_CheckExact(positive.ptr()) ||
           PyUnicode_CheckExact(positive.ptr()) || PyBool_Check(positive.ptr()) ||
           py::isinstance(positive, n.np.attr("number"_id));
}

// Whether a child of `self` (of class `cls`) holding `rows`, which never grows and which
// `get_segments` can never list (it holds fewer than `min_samples` rows, see never_listed), may go
// unmade: making it would run nothing but the built-in methods of the proxy, correlation or skew
// tree (no debug record to write, no finaliser), and its score would be worked out natively without
// a call back into Python or a warning. Nothing of it is then seen: it would not be kept.
bool goes_unmade(py::handle self, py::handle cls, const std::vector<std::size_t>& rows) {
    Names& n = names();
    if (debug_enabled()) return false;
    const bool skew = cls.is(n.skew_tree);
    const std::vector<Names::Making>* making = cls.is(n.proxy_tree)         ? &n.proxy_making
                                               : cls.is(n.correlation_tree) ? &n.correlation_making
                                               : skew                       ? &n.skew_making
                                                                            : nullptr;
    if (!making || making->empty()) return false;
    for (const Names::Making& m : *making)
        if (!pykit::inherits_method(m.owner, m.method.c_str(), m.function)) return false;
    for (const char* hook : {"__del__", "__setattr__", "__getattribute__", "__getattr__"})
        if (!py::getattr(cls, hook, py::none()).is(py::getattr(n.builtins.attr("object"_id), hook, py::none())))
            return false;
    py::object min_samples = self.attr("min_samples"_id), threshold = self.attr("threshold"_id);
    if (!(PyFloat_CheckExact(min_samples.ptr()) || PyLong_CheckExact(min_samples.ptr())) ||
        !(PyFloat_CheckExact(threshold.ptr()) || PyLong_CheckExact(threshold.ptr())) ||
        !compare(py::int_(rows.size()), min_samples, Py_LT))
        return false;
    if (skew) return skew_scores_quietly(self);
    return child_scores_quietly(self, rows);
}

// The measures of child `k` of the split picked for `self` (none where the search kept none).
struct PickedChild {
    const PickedMeasures* picked = nullptr;
    std::size_t k = 0;
};

void create_split_node(py::object self, py::object splitfunc, py::object asplit_value, py::object split_symbol,
                       py::object current_cls, py::object column_name,
                       const RowList& parent_rows, const RowList* made = nullptr, PickedChild measured = {}) {
    Names& n = names();
    std::string shown = value_text(self, asplit_value, column_name);
    py::object x = self.attr("x"_id);
    py::object column = table_column(x, self.attr("split_column"_id));
    // A column of numbers compares with a number (within 64 bits) as its NumPy array does, which
    // is quicker to compare.
    py::object op = names().op;
    const bool plain_value = PyFloat_Check(asplit_value.ptr()) ||
                             (PyLong_Check(asplit_value.ptr()) && [&] {
                                 int overflow = 0;
                                 PyLong_AsLongLongAndOverflow(asplit_value.ptr(), &overflow);
                                 return overflow == 0;
                             }());
    const SplitOp split_op = splitfunc.is(op.attr("le"_id))   ? SplitOp::Le
                             : splitfunc.is(op.attr("gt"_id)) ? SplitOp::Gt
                             : splitfunc.is(op.attr("eq"_id)) ? SplitOp::Eq
                                                           : SplitOp::Other;
    py::object parent_mask = self.attr("mask"_id);
    std::optional<RowList> native_rows;
    if (made && split_op == SplitOp::Eq) {
        native_rows = *made;
    } else if (plain_value && split_op != SplitOp::Other) {
        py::object values = table_array(x, self.attr("split_column"_id));
        if (!values.is_none()) {
            std::string kind = py::str(values.attr("dtype"_id).attr("kind"_id));
            if (kind == "b" || kind == "i" || kind == "u" || kind == "f") column = values;
            // The child's rows worked out here where NumPy's comparison is a plain one (see
            // child_rows); any other column, value or mask goes through NumPy.
            native_rows = made ? std::optional<RowList>(*made)
                               : child_rows(parent_mask, values, split_op, asplit_value, parent_rows.get());
        }
    }
    py::object asplit_mask;
    if (!native_rows) asplit_mask = n.np.attr("logical_and"_id)(parent_mask, n.np.attr("asarray"_id)(splitfunc(column, asplit_value)));
    std::string condition = quoted_name(text(column_name)) + " " + text(split_symbol) + " " + shown;
    std::string parent = text(self.attr("segment_name"_id));
    std::string name = parent.empty() ? condition : parent + " and " + condition;
    debug([&] { return "Creating split " + name; });
    py::object count = native_rows ? py::int_((*native_rows)->size()) : n.np.attr("count_nonzero"_id)(asplit_mask);
    bool expand_node = compare(count, self.attr("min_samples"_id), Py_GE);
    // Without a depth limit, a child holding all of its parent's rows would repeat the parent's split
    // without end: it is kept but not grown.
    py::object max_depth = self.attr("max_depth"_id);
    if (expand_node && !compare(max_depth, py::int_(0), Py_GT) && compare(count, self.attr("number_of_samples"_id), Py_EQ))
        expand_node = false;
    if (!expand_node && native_rows && SegmentsOnlyTrees::holds(x) && goes_unmade(self, current_cls, **native_rows))
        return;
    std::optional<ChildRows> native;
    if (native_rows) {
        native = mask_of_rows(py::len(parent_mask), *native_rows);
        asplit_mask = native->mask;
    }
    py::dict kw;
    kw["x"] = x;
    kw["y"] = self.attr("y"_id);
    kw["mask"] = asplit_mask;
    kw["depth"] = py::object(self.attr("depth"_id)) + py::int_(1);
    kw["min_samples"] = self.attr("min_samples"_id);
    kw["max_depth"] = max_depth;
    kw["segment_name"] = to_str(name);
    kw["build"] = py::bool_(expand_node);
    struct Fresh {
        FreshMask outer;
        Fresh(PyObject* mask, std::size_t count, RowList rows) : outer(t_fresh_mask) {
            t_fresh_mask = {mask, count, std::move(rows)};
        }
        ~Fresh() { t_fresh_mask = outer; }
    } fresh(asplit_mask.ptr(), count.cast<std::size_t>(), native ? native->rows : nullptr);
    struct Measured {
        ChildMeasures outer;
        Measured(PyObject* mask, PickedChild m) : outer(t_child_measures) {
            t_child_measures = {};
            if (m.picked && m.k < m.picked->values.size())
                t_child_measures = {mask, m.picked->data, m.picked->rows[m.k], &m.picked->values[m.k]};
        }
        ~Measured() { t_child_measures = outer; }
    } measures(asplit_mask.ptr(), measured);
    py::object child = pykit::call_with_keywords(current_cls, kw, self.attr("config"_id));
    if (!expand_node && SegmentsOnlyTrees::holds(x) && never_listed(child)) return;
    self.attr("children"_id).attr("append"_id)(child);
}

void build_decision_tree(py::object self) {
    self.attr("children"_id) = py::list();
    if (truthy(self.attr("isleaf"_id)())) return;
    py::tuple best = unpack3(self.attr("find_best_split"_id)());
    py::object split_score = best[0];
    self.attr("split_column"_id) = best[1];
    self.attr("split_items"_id) = best[2];
    py::object x = self.attr("x"_id);
    py::object split_column = self.attr("split_column"_id);
    debug([&] {
        std::string feature = split_column.is_none() ? "None" : text(column_label(x, split_column));
        return "Best split is for feature " + feature + " for values " + text(self.attr("split_items"_id)) +
               " with score " + text(split_score);
    });
    if (truthy(self.attr("stop_split"_id)())) return;
    if (compare(split_score, py::float_(0.0), Py_EQ)) return;
    if (split_column.is_none()) return;
    py::object cls = py::type::of(self);
    py::object column_name = column_label(x, split_column);
    py::object items = self.attr("split_items"_id);
    py::object op = names().op;
    const auto rows = true_rows(self.attr("mask"_id));
    // The children's measures as the node's search found them.
    std::shared_ptr<const PickedMeasures> picked;
    if (t_scope && t_scope->picked_measures.value &&
        t_scope->picked_measures.holds(py::make_tuple(self, self.attr("mask"_id), items))) {
        picked = std::move(t_scope->picked_measures.value);
        t_scope->picked_measures.from = py::tuple();
        if (picked->values.size() != (py::len(items) == 1 ? 2 : py::len(items))) picked = nullptr;
    }
    if (py::len(items) == 1) {
        py::object value = items[py::int_(0)];
        create_split_node(self, op.attr("le"_id), value, py::str("<="), cls, column_name, rows, nullptr, {picked.get(), 0});
        create_split_node(self, op.attr("gt"_id), value, py::str(">"), cls, column_name, rows, nullptr, {picked.get(), 1});
    } else {
        // The children's rows sorted out in one pass over the parent's where the column's values
        // compare natively (create_split_node then takes them as child_rows would give them).
        py::list values(items);
        std::optional<std::vector<RowList>> made;
        if (py::object column = table_array(x, split_column); !column.is_none()) {
            made = picked_children(self, column, items);
            if (!made) made = eq_children(self.attr("mask"_id), column, values, rows.get());
            if (!made) made = eq_text_children(self.attr("mask"_id), column, values, rows.get());
        } else if (py::object objects = category_objects(x, split_column); !objects.is_none()) {
            made = eq_text_children(self.attr("mask"_id), objects, values, rows.get());
        }
        for (std::size_t j = 0; j < py::len(values); ++j)
            create_split_node(self, op.attr("eq"_id), values[j], py::str("=="), cls, column_name, rows,
                              made ? &(*made)[j] : nullptr, {picked.get(), j});
    }
}

// --- listings and printout ------------------------------------------------------------------------

py::object segment_key(py::handle self) {
    py::object name = self.attr("segment_name"_id);
    return text(name).empty() ? py::object(py::str("all")) : name;
}

py::dict get_segments(py::object self) {
    py::dict out;
    if (truthy(self.attr("is_valid_segment"_id)())) {
        out[segment_key(self)] = self.attr("mask"_id);
        return out;
    }
    for (py::handle child : py::list(self.attr("children"_id)))
        for (auto item : py::dict(child.attr("get_segments"_id)())) out[item.first] = item.second;
    return out;
}

py::dict get_all_segments(py::object self) {
    py::dict out;
    py::list children(self.attr("children"_id));
    if (py::len(children) == 0) {
        out[segment_key(self)] = self.attr("mask"_id);
        return out;
    }
    for (py::handle child : children)
        for (auto item : py::dict(child.attr("get_all_segments"_id)())) out[item.first] = item.second;
    return out;
}

void tree_traversal(py::object self, py::object indent) {
    py::object tabs = py::reinterpret_steal<py::object>(PyNumber_Multiply(py::str("\t").ptr(), indent.ptr()));
    if (!tabs) throw py::error_already_set();
    std::string line = text(tabs);
    py::object print = names().builtins.attr("print"_id);
    if (truthy(self.attr("isleaf"_id)())) {
        py::object tally = py::module_::import("collections").attr("Counter"_id)(self.attr("y_mask"_id));
        line += " Leaf " + text(self.attr("segment_name"_id)) + " with score = " + text(self.attr("score"_id)) + " and " +
                text(self.attr("number_of_samples"_id)) + " samples - decision set " + text(tally);
        print(to_str(line));
        return;
    }
    py::object split_column = self.attr("split_column"_id);
    std::string feature = split_column.is_none() ? "None" : text(self.attr("x"_id).attr("columns"_id)[split_column]);
    line += " Node with split at feature " + feature + " (" + text(self.attr("split_items"_id)) + ") and " +
            text(self.attr("number_of_samples"_id)) + " samples";
    print(to_str(line));
    py::object deeper = indent + py::int_(1);
    for (py::handle child : py::list(self.attr("children"_id))) child.attr("tree_traversal"_id)(deeper);
}

// --- configuration ------------------------------------------------------------------------------

py::object configured(py::dict config, const char* key, py::object fallback) {
    if (!config.contains(key)) return fallback;
    py::object v = config[key];
    return truthy(v) ? v : fallback;
}

bool any_true(py::handle labels) { return truthy(names().builtins.attr("any"_id)(labels)); }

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
    auto kind_of = [&](py::handle a) { return std::string(py::str(a.attr("dtype"_id).attr("kind"_id))); };
    // Every missing value read out of a column is an object of its own, unequal to the others: a
    // column of floats with missing values keeps them all.
    auto numbers = [&](py::handle a, const std::string& kind) {
        return kind == "i" || kind == "u" || kind == "b" ||
               (kind == "f" && !truthy(n.np.attr("isnan"_id)(a).attr("any"_id)()));
    };
    if (py::isinstance(values, n.np.attr("ndarray"_id)) && py::len(values.attr("shape"_id)) == 1) {
        if (numbers(values, kind_of(values))) return n.pd.attr("unique"_id)(values);
    } else if (py::isinstance(values, n.pd.attr("Series"_id)) && py::isinstance(values.attr("dtype"_id), n.np.attr("dtype"_id))) {
        // A series yields its numbers as the interpreter's own and its objects as they are.
        const std::string kind = kind_of(values);
        py::object held = values.attr("to_numpy"_id)();
        if (numbers(held, kind)) return n.pd.attr("unique"_id)(held).attr("tolist"_id)();
        if (kind == "O" && py::str(n.pd.attr("api"_id).attr("types"_id).attr("infer_dtype"_id)(held, py::arg("skipna") = false))
                               .equal(py::str("string")))
            return n.pd.attr("unique"_id)(held);
    }
    return py::reinterpret_borrow<py::object>(values);
}

// `memo` (when given) is where a growing tree holds the distinct values of `values()` once found,
// and the pair last completed from them (the same labels given complete the same way).
struct PairMemo {
    py::object& distinct;
    Kept<std::pair<py::object, py::object>>& completed;
};
// The trees of a search find the distinct values once from the objects `search_from` (when given).
void complete_pair(const std::function<py::object()>& values, py::object& first, py::object& second,
                   std::optional<PairMemo> memo, const py::tuple& search_from) {
    const bool first_missing = !truthy(first), second_missing = !truthy(second);
    if (!first_missing && !second_missing) return;
    py::tuple given = py::make_tuple(first, second);
    if (memo && memo->completed.holds(given)) {
        std::tie(first, second) = memo->completed.value;
        return;
    }
    auto distinct_values = [&] {
        if (py::len(search_from) == 0) return distinct_source(values());
        return distinct_once_per_search(search_from, [&] { return distinct_source(values()); });
    };
    py::object* kept = memo ? &memo->distinct : nullptr;
    if (kept && !*kept) *kept = distinct_values();
    py::set distinct(kept ? *kept : distinct_values());
    if (first_missing && !second_missing) {
        distinct.attr("discard"_id)(second);
        first = distinct.attr("pop"_id)();
    } else if (second_missing && !first_missing) {
        distinct.attr("discard"_id)(first);
        second = distinct.attr("pop"_id)();
    } else {
        first = distinct.attr("pop"_id)();
        second = distinct.attr("pop"_id)();
    }
    if (memo) memo->completed.keep(std::move(given), {first, second});
}

// Where the configuration names the columns of one kind only (or neither), the columns of the other
// kind are the rest of x's columns (or both are guessed), set on the tree and in its configuration.
void complete_column_kinds(py::handle self, py::dict config, py::handle x, py::object continuous,
                           py::object categorical) {
    const bool have_cont = any_true(continuous), have_cat = any_true(categorical);
    if (have_cont && have_cat) return;
    py::object columns = x.attr("columns"_id);
    if (have_cont) {
        categorical = labels_not_in(columns, continuous);
    } else if (have_cat) {
        continuous = labels_not_in(columns, categorical);
    } else {
        py::tuple guessed = py::module_::import(kModule).attr("guess_cont_cat_col"_id)(x, columns);
        categorical = guessed[0];
        continuous = guessed[1];
    }
    self.attr("continuous"_id) = continuous;
    self.attr("categorical"_id) = categorical;
    config["continuous"] = continuous;
    config["categorical"] = categorical;
}

void orva_init(py::object self, py::object x, py::object y, py::object mask, py::object depth, py::object min_samples,
               py::object max_depth, py::object build, py::object segment_name, py::kwargs kwargs) {
    Names& n = names();
    py::dict config = kwargs;
    self.attr("config"_id) = config;
    auto list_or_empty = [&](const char* key) -> py::object {
        if (config.contains(key) && !py::object(config[key]).is_none()) return config[key];
        return py::list();
    };
    py::object continuous = list_or_empty("continuous");
    self.attr("continuous"_id) = continuous;
    py::object categorical = list_or_empty("categorical");
    self.attr("categorical"_id) = categorical;
    py::tuple defaults = n.measures;
    const char* measure_keys[] = {"cont_cont_measure", "cat_cat_measure", "cat_cont_measure", "binary_cont_measure"};
    for (int i = 0; i < 4; ++i) {
        py::object measure = configured(config, measure_keys[i], defaults[i]);
        self.attr(measure_keys[i]) = measure;
        config[measure_keys[i]] = measure;
    }
    complete_column_kinds(self, config, x, continuous, categorical);
    auto setting = [&](const char* key, py::object fallback) {
        py::object v = configured(config, key, fallback);
        self.attr(key) = v;
        config[key] = v;
        return v;
    };
    setting("threshold", py::float_(0.5));
    // A column label counts whenever it is given: "" and 0 label columns too.
    py::object score_feature = config.contains("score_feature") ? py::object(config["score_feature"]) : py::none();
    self.attr("score_feature"_id) = score_feature;
    config["score_feature"] = score_feature;
    py::object first_column = column_label(x, py::int_(0));
    py::object protected_ = setting("protected", first_column);

    py::object privileged = configured(config, "privileged", py::none());
    py::object unprivileged = configured(config, "unprivileged", py::none());
    self.attr("privileged"_id) = privileged;
    self.attr("unprivileged"_id) = unprivileged;
    if (!truthy(privileged) || !truthy(unprivileged)) {
        // The nodes of a growing tree complete the groups from their protected column once.
        std::optional<PairMemo> memo;
        if (in_tree(x)) {
            py::tuple column = py::make_tuple(protected_);
            if (!t_scope->protected_distinct.holds(column)) {
                t_scope->protected_distinct.keep(column, py::object());
                t_scope->groups_completed = Kept<std::pair<py::object, py::object>>();
            }
            memo.emplace(PairMemo{t_scope->protected_distinct.value, t_scope->groups_completed});
        }
        complete_pair([&] { return py::object(x[protected_]); }, unprivileged, privileged, memo,
                      py::make_tuple(x, protected_));
        self.attr("privileged"_id) = privileged;
        self.attr("unprivileged"_id) = unprivileged;
        config["privileged"] = privileged;
        config["unprivileged"] = unprivileged;
    }
    py::object positive = configured(config, "positive_class", py::none());
    py::object negative = configured(config, "negative_class", py::none());
    self.attr("positive_class"_id) = positive;
    self.attr("negative_class"_id) = negative;
    if (!truthy(negative) || !truthy(positive)) {
        std::optional<PairMemo> memo;
        if (t_scope && t_scope->y == y.ptr()) memo.emplace(PairMemo{t_scope->y_distinct, t_scope->outcomes});
        complete_pair([&] { return y; }, negative, positive, memo, py::make_tuple(y));
        self.attr("positive_class"_id) = positive;
        self.attr("negative_class"_id) = negative;
        config["positive_class"] = positive;
        config["negative_class"] = negative;
    }
    py::object init = n.BaseDecisionTree.attr("__init__"_id);
    if (init.is(n.base_init)) {
        base_init(self, x, y, mask, depth, min_samples, max_depth, build, segment_name, py::kwargs());
        return;
    }
    init(self, x, y, mask, depth, min_samples, max_depth, build, segment_name, **config);
}

void initialize_score_measure(py::object self) {
    py::object feature = self.attr("score_feature"_id);
    auto [present, idx] = score_feature_location(self.attr("x"_id), feature);
    if (!present) {
        self.attr("score_measure"_id) = py::none();
        return;
    }
    self.attr("score_feature_idx"_id) = idx;
    py::object measure = self.attr("get_measure"_id)(idx);
    self.attr("score_measure"_id) = measure;
    // The measure's name is read whether or not the record is written: a tree whose `get_measure`
    // gives none cannot score a feature.
    std::string message = "Scoring for feature " + text(feature) + " with index " + text(idx) + " using measure " +
                          text(measure.attr("__name__"_id));
    if (debug_enabled()) names().logging.attr("debug"_id)(to_str(message));
}

bool orva_isleaf(py::object self) {
    if (base_isleaf(self)) return true;
    return compare(self.attr("score"_id), self.attr("threshold"_id), Py_GT);
}

bool orva_is_valid_segment(py::object self) {
    if (!compare(self.attr("score"_id), self.attr("threshold"_id), Py_GT)) return false;
    return compare(self.attr("number_of_samples"_id), self.attr("min_samples"_id), Py_GE);
}

// --- best-split search --------------------------------------------------------------------------

// A column's values as float64 when comparing them as float64 gives what comparing the column
// gives: float64 values, or integers within float64's exact range.
std::optional<DoubleArray> exact_doubles(py::handle column) {
    Names& n = names();
    py::object values = column.attr("to_numpy"_id)();
    py::object dtype = values.attr("dtype"_id);
    std::string kind = py::str(dtype.attr("kind"_id));
    if (kind == "f") {
        if (dtype.attr("itemsize"_id).cast<int>() != 8) return std::nullopt;
    } else if (kind == "i" || kind == "u") {
        if (py::len(values) > 0 &&
            (n.np.attr("abs"_id)(values.attr("astype"_id)("float64")).attr("max"_id)() >= py::float_(orva::kernels::kExactDoubleLimit)))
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
    py::object items = column.attr("unique"_id)();
    if (py::isinstance(items, names().np.attr("ndarray"_id))) {
        std::string kind = py::str(items.attr("dtype"_id).attr("kind"_id));
        if (kind == "b" || kind == "i" || kind == "u" || kind == "f" || kind == "c") return items.attr("tolist"_id)();
    }
    return py::list(items);
}

// The quantile levels of a node's candidate thresholds.
std::vector<double> threshold_grid(py::handle self) {
    py::object step = larger(py::object(self.attr("min_samples"_id)) / py::object(self.attr("number_of_samples"_id)),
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
    std::optional<DoubleArray> held;
    return thresholds(
        self, name,
        [&]() -> std::optional<std::span<const double>> {
            held = exact_doubles(column);
            if (!held) return std::nullopt;
            return span_of(*held);
        },
        [&] { return py::reinterpret_borrow<py::object>(column); });
}

py::list thresholds(py::handle self, py::handle name,
                    const std::function<std::optional<std::span<const double>>()>& doubles,
                    const std::function<py::object()>& node_column) {
    Names& n = names();
    std::vector<double> grid = threshold_grid(self);
    py::list out;
    py::object shown;
    std::optional<std::span<const double>> values = grid.empty() ? std::nullopt : doubles();
    if (values) {
        out = kernel_thresholds(*values, grid);
        if (py::len(out) > 0 && debug_enabled()) shown = n.np.attr("array"_id)(out);
    }
    if (py::len(out) == 0) {
        py::object column = node_column();
        if (!grid.empty()) {
            py::list levels;
            for (double level : grid) levels.append(py::float_(level));
            shown = n.np.attr("unique"_id)(n.np.attr("quantile"_id)(column, levels));
        } else {
            py::list median;
            median.append(n.np.attr("median"_id)(column));
            shown = median;
        }
        out = py::list(shown);
    }
    debug([&] { return text(name) + " split values =  " + text(shown); });
    return out;
}

// The skew tree's split scores from the batch kernel, when its built-in scorers are in force. The
// records the scorers write (one per side) are written from the kernel's side scores (SkewBatch).

ByteArray as_bytes(py::handle mask) {
    ByteArray a = ByteArray::ensure(names().np.attr("asarray"_id)(mask, py::arg("dtype") = "bool"));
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
    PyObject* eq = PyObject_RichCompare(target.ptr(), py::object(self.attr("positive_class"_id)).ptr(), Py_EQ);
    if (!eq) throw py::error_already_set();
    b.positive = as_bytes(py::reinterpret_steal<py::object>(eq));
    return b;
}

std::optional<SkewBatch> skew_batch(py::handle self) {
    Names& n = names();
    // The eligibility predicate of the batch scoring (one place): a skew tree whose class keeps the
    // built-in side scorers (a subclass that replaces one takes the general way).
    if (n.skew_categorical.is_none()) return std::nullopt;
    if (!pykit::inherits_methods(py::type::of(self), {{"score_split_categorical", n.skew_categorical},
                                                      {"score_split_continuous", n.skew_continuous},
                                                      {"_score_masked_segment", n.skew_masked}}))
        return std::nullopt;
    return skew_flags(self, node_group_masks(self), self.attr("y_mask"_id));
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
    return batch_continuous(b, span_of(*values), candidates);
}

std::optional<std::vector<is::SideScores>> batch_continuous(const SkewBatch& b, std::span<const double> values,
                                                            const py::list& candidates) {
    std::vector<double> t;
    for (py::handle c : candidates) {
        if (!PyFloat_Check(c.ptr())) return std::nullopt;
        t.push_back(PyFloat_AS_DOUBLE(c.ptr()));
    }
    py::gil_scoped_release release;
    return is::threshold_skews(b.groups(), values, t);
}

// The scores of a categorical column whose equality pandas' factorize shares (integers, booleans,
// texts): the largest skew over its values `items` (its distinct values, in the order factorize
// meets them).
std::optional<double> batch_categorical(const SkewBatch& b, py::handle column, py::handle label,
                                        const py::list& items) {
    Names& n = names();
    py::object dtype = column.attr("dtype"_id);
    if (!py::isinstance(dtype, n.np.attr("dtype"_id))) return std::nullopt;
    std::string kind = py::str(dtype.attr("kind"_id));
    bool ok = kind == "i" || kind == "u" || kind == "b";
    if (kind == "O")
        ok = py::str(n.pd.attr("api"_id).attr("types"_id).attr("infer_dtype"_id)(column, py::arg("skipna") = false))
                 .equal(py::str("string"));
    if (!ok) return std::nullopt;
    py::tuple fact = n.pd.attr("factorize"_id)(column);
    Int64Array codes = Int64Array::ensure(fact[0]);
    const std::size_t categories = py::len(fact[1]);
    if (categories != py::len(items)) return std::nullopt;
    return category_skew(b, std::span<const std::int64_t>(codes.data(), static_cast<std::size_t>(codes.size())), label,
                         items);
}

double category_skew(const SkewBatch& b, std::span<const std::int64_t> codes, py::handle label, const py::list& items) {
    std::vector<double> scores;
    {
        py::gil_scoped_release release;
        scores = is::category_skews(b.groups(), codes, py::len(items));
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
    GrowingTree reading(self.attr("x"_id), self.attr("y"_id));
    py::dict segments = self.attr("get_segments"_id)();
    py::object result = py::module_::import("collections").attr("defaultdict"_id)(py::type::of(py::list()));
    py::object columns = self.attr("x"_id).attr("columns"_id);
    py::object threshold = self.attr("threshold"_id);
    const Py_ssize_t features = self.attr("number_of_features"_id).cast<Py_ssize_t>();
    for (auto item : segments) {
        for (Py_ssize_t p = 0; p < features; ++p) {
            py::object value = self.attr("score_segment"_id)(py::int_(p), item.second);
            py::object label = columns[py::int_(p)];
            if (compare(value, threshold, Py_GT)) result[label].attr("append"_id)(item.first);
        }
    }
    return result;
}

// --- skew tree --------------------------------------------------------------------------------------

// The skew of the rows flagged in `b` that `segment` selects.
py::float_ skew_within(const SkewBatch& b, py::handle segment) {
    ByteArray rows = as_bytes(segment);
    double v;
    {
        py::gil_scoped_release release;
        v = is::skew(b.groups(), span_of(rows));
    }
    return py::float_(v);
}

// The skew of the rows (in `groups`, with targets `target`) that `segment` selects.
py::float_ skew_of(py::handle self, const std::pair<py::object, py::object>& groups, py::handle target,
                   py::handle segment) {
    return skew_within(skew_flags(self, groups, target), segment);
}

py::object skew_score_masked_segment(py::object self, py::object masked_segment) {
    return skew_of(self, node_group_masks(self), self.attr("y_mask"_id), masked_segment);
}

py::object skew_score_segment(py::object self, py::object, py::object segment) {
    auto groups = table_group_masks(self);
    py::object y = self.attr("y"_id);
    // A growing tree flags its table's rows once where comparing its targets with the positive
    // class calls nothing back and cannot warn.
    if (in_tree(self.attr("x"_id)) && skew_scores_quietly(self) &&
        (py::str(y.attr("dtype"_id).attr("kind"_id)).equal(py::str("U")) ==
         PyUnicode_CheckExact(py::object(self.attr("positive_class"_id)).ptr()))) {
        py::tuple from = py::make_tuple(groups.first, groups.second, y, self.attr("positive_class"_id));
        if (!t_scope->skew_flags.holds(from))
            t_scope->skew_flags.keep(from, std::make_shared<const SkewBatch>(skew_flags(self, groups, y)));
        const SkewBatch& flags = *t_scope->skew_flags.value;
        // A child's rows as its parent listed them are counted without reading its mask.
        if (const std::vector<std::size_t>* rows = kept_rows(segment);
            rows && static_cast<std::size_t>(flags.positive.size()) == py::len(segment)) {
            double v;
            {
                py::gil_scoped_release release;
                v = is::skew_of_rows(flags.groups(), *rows);
            }
            return py::float_(v);
        }
        return skew_within(flags, segment);
    }
    return skew_of(self, groups, y, segment);
}

py::object skew_split_side(py::handle self, py::handle label, py::handle value, py::handle side, py::object running) {
    py::object score = self.attr("_score_masked_segment"_id)(side);
    debug([&] {
        return "Scoring for split at feature " + text(label) + " at value " + text(value) + " is " + text(score);
    });
    return larger(score, running);
}

py::object skew_score_split_categorical(py::object self, py::object split_col_idx) {
    py::object running = py::float_(0.0);
    py::object column = column_at(self.attr("x_mask"_id), split_col_idx);
    py::object label = self.attr("x"_id).attr("columns"_id)[split_col_idx];
    for (py::handle item : distinct_items(column)) {
        py::object side = bool_mask(names().op.attr("eq"_id)(column, item));
        running = skew_split_side(self, label, item, side, running);
    }
    return running;
}

py::object skew_score_split_continuous(py::object self, py::object split_value, py::object split_col_idx) {
    Sides s = threshold_sides(self, split_value, split_col_idx);
    py::object label = self.attr("x"_id).attr("columns"_id)[split_col_idx];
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

    // Adds the method `name` with the signature `sig` (annotations evaluated in the module) running
    // `body` to the class, with its documentation and the abstract marker when asked.
    py::object add(pykit::ClassBuilder& b, const char* name, const pykit::Signature& sig, pykit::Body body,
                   bool is_abstract = false, const char* doc = nullptr) {
        py::object f = pykit::function_from(name, b.qualified(name), kModule, sig, globals, std::move(body));
        if (doc) pykit::with_doc(f, doc);
        b.add(name, is_abstract ? abstract(f) : f);
        return f;
    }
};

// The signature of a tree's `__init__`, `extra` adding parameters before `**kwargs`; each tree's
// empty default mask is its own array.
pykit::Signature init_signature(const char* extra = "") {
    return pykit::as_written(std::string("(self, x, y, mask=empty_mask, depth=0, min_samples=2, max_depth=-1, "
                                         "build=True, segment_name=''") + extra + ", **kwargs)",
                             py::dict(py::arg("empty_mask") = empty_mask()));
}

py::object zero_score() { return py::float_(0.0); }
py::object returns_none(const pykit::Args&) { return py::none(); }
py::object returns_zero(const pykit::Args&) { return zero_score(); }

const char* kMeasureSignature = "(self, col1: int) -> Callable[[List[float], List[float]], Measure]";
const char* kSegmentSignature = "(self, acol: int, segment: List[bool]) -> float";
const char* kCategoricalSignature = "(self, split_col_idx: int) -> float";
const char* kContinuousSignature = "(self, split_value: float, split_col_idx: int) -> float";

// The body of a tree's `__init__`: `init` on the bound arguments.
pykit::Body init_body(decltype(&orva_init) init) {
    return [init](const pykit::Args& a) {
        init(a["self"], a["x"], a["y"], a["mask"], a["depth"], a["min_samples"], a["max_depth"], a["build"],
             a["segment_name"], py::reinterpret_borrow<py::kwargs>(a.varkw()));
        return py::none();
    };
}

// `BaseDecisionTree`: node data, growth, stop tests, listings and the printout.
void define_base_tree(py::module_& m, Definer& d) {
    Names& n = names();
    pykit::ClassBuilder base(m, "BaseDecisionTree");
    base.metaclass(m.attr("ABCMeta"_id)).doc("\n    Abstract decision tree\n    ");
    n.base_init = d.add(base, "__init__", init_signature(), init_body(&base_init));
    d.add(base, "calculate_score", "(self) -> float", returns_zero, true, "\n        Returns a score for this node.\n        ");
    d.add(base, "find_best_split", "(self) -> Tuple[float, int, List[Any]]", returns_none, true,
          "\n        This should return tuple representing the split score, split column index and a list of the "
          "splits for\n        the best split (i.e. the split with the highest score).\n"
          "        Note that a single item in the split list indicates a binary split based on values > and <=\n"
          "        the sole value in the list.\n        :rtype: (float, int, List[Any])\n        ");
    d.add(base, "initialize_score_measure", "(self)", returns_none, true);
    d.add(base, "is_valid_segment", "(self) -> bool",
          [](const pykit::Args& a) -> py::object { return a["self"].attr("isleaf"_id)(); });
    d.add(base, "isleaf", "(self) -> bool",
          [](const pykit::Args& a) -> py::object { return py::bool_(base_isleaf(a["self"])); }, false,
          " If the data set passed on has only less than the minimum number of samples, the node is a leaf.\n"
          "        ");
    d.add(base, "stop_split", "(self) -> bool",
          [](const pykit::Args& a) -> py::object { return py::bool_(stop_split(a["self"])); });
    d.add(base, "build_decision_tree", "(self) -> None", [](const pykit::Args& a) {
        build_decision_tree(a["self"]);
        return py::none();
    });
    n.get_segments = d.add(base, "get_segments", "(self) -> Dict[str, List[int]]",
          [](const pykit::Args& a) -> py::object { return get_segments(a["self"]); });
    d.add(base, "get_all_segments", "(self) -> Dict[str, List[int]]",
          [](const pykit::Args& a) -> py::object { return get_all_segments(a["self"]); });
    d.add(base, "tree_traversal", "(self, indent=0) -> None", [](const pykit::Args& a) {
        tree_traversal(a["self"], a["indent"]);
        return py::none();
    }, false, " Traverse a tree and print out all the leaves\n        ");
    py::object cached_property = py::module_::import("functools").attr("cached_property"_id);
    auto lazy = [&](const char* name, pykit::Body body) {
        base.add(name, cached_property(pykit::function_from(name, base.qualified(name), kModule,
                                                            pykit::as_written("(self)"), d.globals, std::move(body))));
    };
    lazy("x_mask", [](const pykit::Args& a) { return lazy_node_table(a["self"]); });
    lazy("y_mask", [](const pykit::Args& a) { return lazy_node_targets(a["self"]); });
    n.BaseDecisionTree = base.build();
}

// `OrvaBaseDecisionTree`: configuration, validity and the best-split search.
void define_orva_tree(py::module_& m, Definer& d) {
    Names& n = names();
    pykit::ClassBuilder orva(m, "OrvaBaseDecisionTree");
    orva.base(n.BaseDecisionTree).doc("\n    Abstract decision tree for orva segmentation\n    ");
    n.orva_init = d.add(orva, "__init__", init_signature(), init_body(&orva_init));
    n.orva_initialize = d.add(orva, "initialize_score_measure", "(self)", [](const pykit::Args& a) {
        initialize_score_measure(a["self"]);
        return py::none();
    });
    d.add(orva, "isleaf", "(self) -> bool",
          [](const pykit::Args& a) -> py::object { return py::bool_(orva_isleaf(a["self"])); });
    n.orva_valid = d.add(orva, "is_valid_segment", "(self) -> bool",
          [](const pykit::Args& a) -> py::object { return py::bool_(orva_is_valid_segment(a["self"])); });
    d.add(orva, "find_best_split", "(self) -> Tuple[float, int, List[Any]]",
          [](const pykit::Args& a) -> py::object { return find_best_split(a["self"]); }, false,
          "The best split maximizes entropy. All possible values across columns are tried.\n"
          "        This returns a tuple consisting of the split score, split column index and a list of the splits "
          "for\n        the best split (i.e. the split with the highest score).\n"
          "        :rtype: (float, int, List[Any])\n        ");
    d.add(orva, "score_split_categorical", kCategoricalSignature, returns_zero, true);
    d.add(orva, "score_split_continuous", kContinuousSignature, returns_zero, true);
    d.add(orva, "score_segment", kSegmentSignature, returns_zero, true);
    d.add(orva, "get_issue_segments_by_feature", "(self) -> Dict[str, List[List[str]]]",
          [](const pykit::Args& a) { return get_issue_segments_by_feature(a["self"]); });
    n.orva_measure = d.add(orva, "get_measure", kMeasureSignature, returns_none);
    n.OrvaBaseDecisionTree = orva.build();
}

// The methods a node of `tree` runs as it is made and listed (see goes_unmade): its own `__init__`
// chain (`inits`) down to the core tree's, the score measure's set-up, its `calculate` and
// `measure` (calculate_score and get_measure), and the listing's.
std::vector<Names::Making> making(py::object tree, std::vector<Names::Making> inits, py::object calculate,
                                  py::object measure) {
    Names& n = names();
    std::vector<Names::Making> out = std::move(inits);
    out.push_back({n.BaseDecisionTree, "__init__", n.base_init});
    out.push_back({tree, "initialize_score_measure", n.orva_initialize});
    out.push_back({tree, "calculate_score", calculate});
    out.push_back({tree, "get_measure", measure});
    out.push_back({tree, "is_valid_segment", n.orva_valid});
    out.push_back({tree, "get_segments", n.get_segments});
    return out;
}

// `ProxyIssueDecisionTree`: the score measure of the score feature against the target.
void define_proxy_tree(pykit::ClassBuilder& proxy, Definer& d) {
    Names& n = names();
    py::object calculate = d.add(proxy, "calculate_score", "(self) -> float",
          [](const pykit::Args& a) { return proxy_calculate_score(a["self"]); });
    d.add(proxy, "score_segment", kSegmentSignature,
          [](const pykit::Args& a) { return proxy_score_segment(a["self"], a["acol"], a["segment"]); });
    n.proxy_categorical = d.add(proxy, "score_split_categorical", kCategoricalSignature,
          [](const pykit::Args& a) { return proxy_score_split_categorical(a["self"], a["split_col_idx"]); }, false,
          kSplitDoc);
    n.proxy_continuous = d.add(proxy, "score_split_continuous", kContinuousSignature,
          [](const pykit::Args& a) {
              return proxy_score_split_continuous(a["self"], a["split_value"], a["split_col_idx"]);
          }, false, kSplitDoc);
    py::object measure = d.add(proxy, "get_measure", kMeasureSignature,
          [](const pykit::Args& a) { return proxy_get_measure(a["self"], a["col1"]); });
    n.proxy_tree = proxy.build();
    n.proxy_making = making(n.proxy_tree, {{n.proxy_tree, "__init__", n.orva_init}}, calculate, measure);
}

// `CorrelationIssueDecisionTree`: the measure's difference between the two groups.
void define_correlation_tree(pykit::ClassBuilder& corr, Definer& d) {
    Names& n = names();
    py::object init = d.add(corr, "__init__", init_signature(", target_continuous=False"), [](const pykit::Args& a) {
        correlation_init(a);
        return py::none();
    });
    n.corr_diff_abs = d.add(corr, "corr_diff_abs", "(self, amask1, amask2)",
          [](const pykit::Args& a) { return corr_diff_abs(a["self"], a["amask1"], a["amask2"]); });
    n.correlation_categorical = d.add(corr, "score_split_categorical", kCategoricalSignature,
          [](const pykit::Args& a) { return correlation_score_split_categorical(a["self"], a["split_col_idx"]); },
          false,
          "\n        We score by the split by the feature with the maximum correlation coefficient\n"
          "        over all the features (excluding the split feature)\n        against the target\n        ");
    n.correlation_continuous = d.add(corr, "score_split_continuous",
          "(self, row_value: float, split_col_idx: int) -> float",
          [](const pykit::Args& a) {
              return correlation_score_split_continuous(a["self"], a["row_value"], a["split_col_idx"]);
          }, false, kSplitDoc);
    d.add(corr, "score_segment", kSegmentSignature,
          [](const pykit::Args& a) { return correlation_score_segment(a["self"], a["acol"], a["segment"]); });
    py::object calculate = d.add(corr, "calculate_score", "(self) -> float",
          [](const pykit::Args& a) { return correlation_calculate_score(a["self"]); });
    py::object measure = d.add(corr, "get_measure", kMeasureSignature,
          [](const pykit::Args& a) { return correlation_get_measure(a["self"], a["col1"]); });
    n.correlation_tree = corr.build();
    n.correlation_making = making(n.correlation_tree,
                                  {{n.correlation_tree, "__init__", init}, {n.OrvaBaseDecisionTree, "__init__", n.orva_init}},
                                  calculate, measure);
}

// `SkewIssueDecisionTree`: the skew of the outcome between the two groups.
void define_skew_tree(pykit::ClassBuilder& skew, Definer& d) {
    Names& n = names();
    n.skew_masked = d.add(skew, "_score_masked_segment", "(self, masked_segment: List[bool]) -> float",
          [](const pykit::Args& a) { return skew_score_masked_segment(a["self"], a["masked_segment"]); });
    n.skew_categorical = d.add(skew, "score_split_categorical", kCategoricalSignature,
        [](const pykit::Args& a) { return skew_score_split_categorical(a["self"], a["split_col_idx"]); }, false,
        "\n        Returns a score for the split. This is the maximum skew over the split on the selected\n"
        "        categorical feature.\n        ");
    n.skew_continuous = d.add(skew, "score_split_continuous", kContinuousSignature,
        [](const pykit::Args& a) {
            return skew_score_split_continuous(a["self"], a["split_value"], a["split_col_idx"]);
        }, false,
        "\n        Returns a score for the split. This is the maximum skew over the split over the split on the\n"
        "        selected continuous feature for the specified value\n        ");
    py::object calculate = d.add(skew, "calculate_score", "(self) -> float", [](const pykit::Args& a) -> py::object {
        py::object self = a["self"];
        return self.attr("score_segment"_id)(0, self.attr("mask"_id));
    });
    py::object score = d.add(skew, "score_segment", "(self, _: int, segment: List[bool]) -> float",
          [](const pykit::Args& a) { return skew_score_segment(a["self"], a["_"], a["segment"]); });
    n.skew_tree = skew.build();
    n.skew_making = making(n.skew_tree, {{n.skew_tree, "__init__", n.orva_init}}, calculate, n.orva_measure);
    n.skew_making.push_back({n.skew_tree, "score_segment", score});
}

ORVA_MODULE("orva.decisiontree", m) {
    m.attr("np"_id) = py::module_::import("numpy");
    m.attr("logging"_id) = py::module_::import("logging");
    pykit::import_names(m, "typing", {"Callable", "Tuple", "List", "Any", "Dict"});
    pykit::import_names(m, "abc", {"ABCMeta", "abstractmethod"});
    pykit::import_names(m, "collections", {"Counter", "defaultdict"});
    pykit::import_names(m, "orva.utils", {"guess_cont_cat_col"});
    pykit::import_names(m, "orva.measures", {"Measure", "pearsons", "pointbiserial", "rankbiserial", "cramersv"});

    if (!g_names) {
        auto* n = new Names();
        n->np = m.attr("np"_id);
        n->pd = py::module_::import("pandas");
        n->builtins = py::module_::import("builtins");
        n->logging = m.attr("logging"_id);
        n->op = py::module_::import("operator");
        n->add_reduce = n->np.attr("add"_id).attr("reduce"_id);
        n->dot = n->np.attr("dot"_id);
        g_names = n;
    }
    Names& n = names();
    n.measures = py::make_tuple(m.attr("pearsons"_id), m.attr("cramersv"_id), m.attr("rankbiserial"_id), m.attr("pointbiserial"_id));
    n.skew_categorical = n.skew_continuous = n.skew_masked = py::none();
    n.proxy_categorical = n.proxy_continuous = n.correlation_categorical = n.correlation_continuous = n.corr_diff_abs =
        py::none();
    n.base_init = n.orva_init = n.get_segments = n.orva_valid = n.orva_initialize = n.orva_measure = py::none();
    n.proxy_tree = n.correlation_tree = n.skew_tree = py::none();
    n.proxy_making.clear(), n.correlation_making.clear(), n.skew_making.clear();

    Definer d{py::dict(m.attr("__dict__"_id)), m.attr("abstractmethod"_id)};
    define_base_tree(m, d);
    define_orva_tree(m, d);
    // The issue trees, on the core tree.
    pykit::ClassBuilder proxy(m, "ProxyIssueDecisionTree");
    define_proxy_tree(proxy.base(n.OrvaBaseDecisionTree).doc("\n    Proxy issue decision tree class.\n    "), d);
    pykit::ClassBuilder corr(m, "CorrelationIssueDecisionTree");
    define_correlation_tree(corr.base(n.OrvaBaseDecisionTree).doc("\n    Correlation Difference Decision Tree\n    "), d);
    pykit::ClassBuilder skew(m, "SkewIssueDecisionTree");
    define_skew_tree(skew.base(n.OrvaBaseDecisionTree).doc("\n    Skew issue decision tree class.\n    "), d);
}

}  // namespace orva::decisiontree
