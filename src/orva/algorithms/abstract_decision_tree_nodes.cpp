// orva.algorithms.abstract_decision_tree: where a `TreeNode` keeps its rows.
//
// A node holds its rows of the base and the comparison table natively (int64 arrays, see
// node_rows_key); its row lists (`x_int_mask`, `y_int_mask`) and, for a node made of rows, its masks
// (`x_mask`, `y_mask`) are made from them when first read and kept. What is set on a node is what it
// holds from then on.
#include "orva/algorithms/coded_columns.hpp"
#include "pykit/idioms.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

using namespace pykit::literals;

namespace orva::trees {

namespace {

// Positions of the true entries of a mask.
std::vector<std::int64_t> true_positions(py::handle mask) {
    std::vector<std::int64_t> out;
    if (py::isinstance<py::array>(mask) && mask.attr("ndim"_id).cast<int>() == 1) {
        // A boolean mask is read here; other arrays count their nonzero entries through NumPy.
        auto a = py::reinterpret_borrow<py::array>(mask);
        if (a.dtype().kind() != 'b' || a.itemsize() != 1) {
            auto found = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(
                py::module_::import("numpy").attr("flatnonzero"_id)(mask));
            return {found.data(), found.data() + found.size()};
        }
        const auto size = a.shape(0), stride = a.strides(0);
        const char* data = static_cast<const char*>(a.data());
        for (py::ssize_t i = 0; i < size; ++i)
            if (data[i * stride]) out.push_back(i);
        return out;
    }
    std::int64_t i = 0;
    for (py::handle entry : mask) {
        if (pykit::truthy(entry)) out.push_back(i);
        ++i;
    }
    return out;
}

py::array_t<std::int64_t> rows_array(std::span<const std::int64_t> rows) {
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(rows.size()));
    std::copy(rows.begin(), rows.end(), out.mutable_data());
    return out;
}

// Keeps a node's native rows (see node_rows_key): `y_rows` none where the two masks are one.
void keep_rows(py::handle self, py::object x_rows, py::object y_rows, py::object x_table, py::object y_table) {
    if (y_rows.is_none()) y_rows = x_rows;
    py::dict(self.attr("__dict__"_id))[node_rows_key()] = py::make_tuple(x_rows, y_rows, x_table, y_table);
}

void node_fields(py::handle self, std::size_t samples, py::object depth, py::object segment_name) {
    self.attr("child_indices"_id) = py::list();
    self.attr("parent_index"_id) = -1;
    self.attr("score"_id) = py::none();
    self.attr("segment_name"_id) = segment_name;
    self.attr("number_of_samples"_id) = samples;
    self.attr("depth"_id) = depth;
}

}  // namespace

void node_init(py::object self, py::object x_mask, py::object y_mask, py::object depth, py::object segment_name) {
    if (x_mask.is_none()) x_mask = py::list();
    self.attr("x_mask"_id) = x_mask;
    self.attr("y_mask"_id) = y_mask.is_none() ? x_mask : y_mask;
    std::vector<std::int64_t> x_rows = true_positions(self.attr("x_mask"_id));
    py::object y_rows = py::none();
    if (!y_mask.is_none()) y_rows = rows_array(true_positions(self.attr("y_mask"_id)));
    keep_rows(self, rows_array(x_rows), y_rows, py::none(), py::none());
    node_fields(self, x_rows.size(), depth, segment_name);
}

// A node made of rows of the tree's tables (`y_rows` none where the comparison rows are the base
// rows); its masks are made over tables of `x_table` and `y_table` rows when read.
py::object rows_node(py::handle node_class, std::span<const std::int64_t> x_rows,
                     std::optional<std::span<const std::int64_t>> y_rows, std::size_t x_table, std::size_t y_table,
                     py::object depth, py::object segment_name) {
    return rows_node(node_class, rows_array(x_rows), y_rows ? std::optional(rows_array(*y_rows)) : std::nullopt, x_table,
                     y_table, std::move(depth), std::move(segment_name));
}

py::object rows_node(py::handle node_class, py::array_t<std::int64_t> x_rows,
                     std::optional<py::array_t<std::int64_t>> y_rows, std::size_t x_table, std::size_t y_table,
                     py::object depth, py::object segment_name) {
    py::object node = node_class.attr("__new__"_id)(node_class);
    const auto samples = static_cast<std::size_t>(x_rows.size());
    keep_rows(node, std::move(x_rows), y_rows ? py::object(std::move(*y_rows)) : py::object(py::none()),
              py::int_(x_table), py::int_(y_table));
    node_fields(node, samples, std::move(depth), std::move(segment_name));
    return node;
}

namespace {
// The node's native rows entry, or an AttributeError for `name` when it has none.
py::tuple kept_rows(py::handle self, const char* name) {
    py::dict d = self.attr("__dict__"_id);
    if (!d.contains(node_rows_key()))
        throw py::attribute_error("'" + pykit::text(py::type::of(self).attr("__name__"_id)) + "' object has no attribute '" + name + "'");
    return d[node_rows_key()];
}

}  // namespace

// `x_int_mask` / `y_int_mask`: the node's rows as a list of ints, made at the first read and kept.
py::object int_mask(py::handle self, bool base) {
    const char* name = base ? "x_int_mask" : "y_int_mask";
    py::dict d = self.attr("__dict__"_id);
    if (d.contains(name)) return d[name];
    auto rows = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(kept_rows(self, name)[base ? 0 : 1]);
    py::list out(rows.size());
    for (py::ssize_t i = 0; i < rows.size(); ++i) {
        PyObject* position = PyLong_FromLongLong(rows.data()[i]);
        if (!position) throw py::error_already_set();
        PyList_SET_ITEM(out.ptr(), i, position);
    }
    // The row lists hold ints only and can close no reference cycle: the cycle collector, which
    // otherwise walks every entry of a node's lists at each collection, leaves them out (as the
    // interpreter leaves out tuples and dicts that hold only such values).
    PyObject_GC_UnTrack(out.ptr());
    d[name] = out;
    return std::move(out);
}

// `x_mask` / `y_mask` of a node made of rows: a bool array over the table, made at the first read
// and kept (the comparison mask is the base mask where the two rows are one).
py::object row_mask(py::handle self, bool base) {
    const char* name = base ? "x_mask" : "y_mask";
    // Looked up in the node's own dict by a name made once: the mask is read for every listed node.
    PyObject* key = (base ? "x_mask"_id : "y_mask"_id).ptr();
    auto d = py::reinterpret_steal<py::dict>(PyObject_GenericGetDict(self.ptr(), nullptr));
    if (!d) throw py::error_already_set();
    if (PyObject* known = PyDict_GetItemWithError(d.ptr(), key)) return py::reinterpret_borrow<py::object>(known);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::tuple kept = kept_rows(self, name);
    py::object made;
    if (!base && kept[0].is(kept[1])) {
        made = self.attr("x_mask"_id);
    } else {
        auto rows = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(kept[base ? 0 : 1]);
        py::array_t<bool> mask(kept[base ? 2 : 3].cast<py::ssize_t>());
        bool* m = mask.mutable_data();
        const std::int64_t* r = rows.data();
        const auto size = static_cast<std::size_t>(mask.size()), n = static_cast<std::size_t>(rows.size());
        {
            // In pieces on threads: the mask cleared, then the rows set.
            py::gil_scoped_release release;
            const kernels::Pieces cells(size, kernels::kPieceRows), set(n, kernels::kPieceRows);
            spread(cells.count, size, [&](std::size_t k) { std::fill(m + cells.from(k), m + cells.to(k), false); });
            spread(set.count, n, [&](std::size_t k) {
                for (std::size_t i = set.from(k); i < set.to(k); ++i) m[r[i]] = true;
            });
        }
        made = std::move(mask);
    }
    if (PyDict_SetItem(d.ptr(), key, made.ptr()) != 0) throw py::error_already_set();
    return made;
}


// A node's rows of the base (`base`) or comparison table as an intp array: its native rows, else
// its list.
py::object node_positions(py::handle anode, bool base) {
    if (NodeRows::native(anode, base)) return kept_rows(anode, base ? "x_int_mask" : "y_int_mask")[base ? 0 : 1];
    py::module_ np = py::module_::import("numpy");
    return np.attr("asarray"_id)(anode.attr(base ? "x_int_mask" : "y_int_mask"), py::arg("dtype") = np.attr("intp"_id));
}

}  // namespace orva::trees
