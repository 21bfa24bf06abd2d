#include "orva/algorithms/coded_columns.hpp"
#include "orva/datasets/value_order.hpp"
#include "orva/pipelines/coded_view.hpp"

#include "kernels/exact_integers.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <unordered_map>

using namespace pykit::literals;

namespace orva::trees {

using orva::kernels::kExactDoubleLimit;

namespace {
bool has_negative_zero(const std::vector<double>& values) {
    return std::any_of(values.begin(), values.end(), [](double v) { return v == 0.0 && std::signbit(v); });
}

// The least double not below `v`.
double ceiling_double(std::int64_t v) {
    const auto d = static_cast<double>(v);
    if (d >= 0x1p63) return d;  // above every int64
    return static_cast<std::int64_t>(d) < v ? std::nextafter(d, std::numeric_limits<double>::infinity()) : d;
}

// The ints of an int64 table as a number column of their nearest doubles, as NumPy compares them
// with a float: wide where some value lies beyond 2**53, the ints then kept (see CodedColumn::wide).
CodedColumn int_column(std::span<const std::int64_t> ints) {
    CodedColumn out;
    out.kind = CodedColumn::Kind::Number;
    out.values.assign(ints.begin(), ints.end());
    out.wide = std::any_of(ints.begin(), ints.end(), [](std::int64_t v) {
        return v > orva::kernels::kExactIntegerLimit || v < -orva::kernels::kExactIntegerLimit;
    });
    if (out.wide) out.exact.assign(ints.begin(), ints.end());
    return out;
}

// `v` rounded to the nearest float32, as NumPy casts it for a comparison with a float32 column;
// none beyond the float32 range, where NumPy versions compare otherwise.
std::optional<double> as_float32(double v) {
    if (std::fabs(v) > std::numeric_limits<float>::max()) return std::nullopt;
    return std::isnan(v) ? v : static_cast<double>(static_cast<float>(v));
}

// Whether the codings of one column in two tables can be read together: both wide or neither, where
// one is wide the other then made wide too when it holds ints alone.
bool same_width(CodedColumn& a, CodedColumn& b) {
    if (a.wide == b.wide) return true;
    CodedColumn& narrow = a.wide ? b : a;
    if (narrow.kind != CodedColumn::Kind::Number) return false;
    for (double v : narrow.values)
        if (!(v == std::floor(v) && std::fabs(v) <= kExactDoubleLimit)) return false;
    narrow.wide = true;
    narrow.search_as = 0;
    narrow.exact.assign(narrow.values.begin(), narrow.values.end());
    return true;
}
}  // namespace

namespace {
// A column of Python objects coded: numbers when it holds only Python floats and ints, text codes
// when it holds only str and missing values (float NaN, None), or only str and Python ints (see
// code_ints_beside_texts), else unreadable.
CodedColumn code_objects(py::handle column, py::dict& text_codes, py::dict* missing_codes);
}  // namespace

CodedColumn code_column(const py::array& table, py::ssize_t j, py::dict& text_codes, py::dict* missing_codes) {
    CodedColumn out;
    py::object column = table[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(j))];
    const char kind = table.dtype().kind();
    const auto size = table.itemsize();
    if (kind == 'i' && size == 8) {
        auto a = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(column);
        out = int_column(std::span<const std::int64_t>(a.data(), static_cast<std::size_t>(a.size())));
        out.search_as = kind;  // the candidate search reads a wide column's ints themselves (node_values)
        return out;
    }
    const bool narrow_ints = (kind == 'i' || kind == 'u') && size <= 4;
    if ((kind == 'f' && (size == 8 || size == 4)) || narrow_ints || kind == 'b') {
        // Each value a double exactly.
        auto a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(column);
        out.values.assign(a.data(), a.data() + a.size());
        out.kind = CodedColumn::Kind::Number;
        out.negative_zero = has_negative_zero(out.values);
        if (kind == 'f' && size == 8) {
            out.search_as = kind;
        } else if (kind == 'f') {
            out.float32 = true;  // the candidate search reads float32 from the table itself
        } else if (narrow_ints && !out.values.empty()) {
            // NumPy compares ints and bools with a float as their doubles. The candidate search
            // reads ints as int64 where their quantiles come out the same: the difference of two
            // values, which NumPy takes in their own type, cannot wrap in it (unsigned ones never,
            // the larger taken from the smaller). Else, and bools, it reads them from the table.
            const auto [low, high] = std::minmax_element(out.values.begin(), out.values.end());
            const double largest = std::ldexp(1.0, 8 * static_cast<int>(size) - 1) - 1.0;
            if (kind == 'u' || *high - *low <= largest) out.search_as = 'i';
        }
        return out;
    }
    if (kind != 'O') return out;
    return code_objects(column, text_codes, missing_codes);
}

CodedColumn code_boxed_column(const py::array& column, py::dict& text_codes, py::dict* missing_codes) {
    const char kind = column.dtype().kind();
    if (kind == 'O') return code_objects(column, text_codes, missing_codes);
    CodedColumn out;
    if (column.dtype().itemsize() != 8 || (kind != 'f' && kind != 'i')) return out;
    // As the objects of a float64 or int64 column read once boxed: the candidate search reads the
    // floats as float64 where none is NaN, the ints as int64 where each is at most 2**52 in size.
    bool exact = true;
    if (kind == 'i') {
        auto a = py::array_t<std::int64_t, py::array::forcecast>::ensure(column);
        out.values.reserve(static_cast<std::size_t>(a.size()));
        auto view = a.unchecked<1>();
        for (py::ssize_t i = 0; i < a.size(); ++i) {
            const auto v = static_cast<double>(view(i));
            if (std::fabs(v) > kExactDoubleLimit) return {};
            if (std::fabs(v) > kExactDoubleLimit / 2) exact = false;
            out.values.push_back(v);
        }
    } else {
        auto a = py::array_t<double, py::array::forcecast>::ensure(column);
        out.values.reserve(static_cast<std::size_t>(a.size()));
        auto view = a.unchecked<1>();
        for (py::ssize_t i = 0; i < a.size(); ++i) {
            const double v = view(i);
            if (std::isnan(v)) exact = false;
            out.values.push_back(v);
        }
    }
    out.kind = CodedColumn::Kind::Number;
    if (!out.values.empty()) out.search_as = exact ? kind : 0;
    out.negative_zero = has_negative_zero(out.values);
    return out;
}

std::optional<py::object> text_set(py::handle column) {
    py::object dtype = py::getattr(column, "dtype", py::none());
    if (!py::isinstance(dtype, py::module_::import("numpy").attr("dtype"_id)) || py::str(dtype.attr("kind"_id)).cast<std::string>() != "O")
        return std::nullopt;
    const auto items = coded::object_items(column.attr("to_numpy"_id)());
    if (!items) return std::nullopt;
    // Equal texts are one member, the first of them kept, as the distinct values list them; texts
    // repeat the same objects, and an object met lately (kept by its address) is not added again,
    // which would change nothing.
    auto out = py::reinterpret_steal<py::object>(PySet_New(nullptr));
    if (!out) throw py::error_already_set();
    std::array<PyObject*, 64> added{};
    for (py::ssize_t i = 0; i < items->size; ++i) {
        items->prefetch(i + coded::ObjectItems::kAhead);
        PyObject* v = (*items)[i];
        PyObject*& slot = added[(reinterpret_cast<std::uintptr_t>(v) >> 4) % added.size()];
        if (v == slot) continue;
        if (!PyUnicode_CheckExact(v)) return std::nullopt;
        if (PySet_Add(out.ptr(), v) < 0) throw py::error_already_set();
        slot = v;
    }
    return out;
}

namespace {
// The code of the category `v` in `text_codes`, given the next one where it has none.
double category_code(py::dict& text_codes, PyObject* v) {
    PyObject* code = PyDict_GetItemWithError(text_codes.ptr(), v);
    if (!code && PyErr_Occurred()) throw py::error_already_set();
    if (code) return PyFloat_AsDouble(code);
    const auto next = static_cast<double>(PyDict_GET_SIZE(text_codes.ptr()));
    text_codes[py::handle(v)] = py::float_(next);
    return next;
}

// A column of str and Python ints (no bool, no missing value) coded as categories: each distinct
// value a code of `text_codes`, as a dict tells its keys apart (which is how `==` tells them
// apart). Unreadable when it holds anything else.
CodedColumn code_ints_beside_texts(const coded::ObjectItems& items, py::dict& text_codes) {
    CodedColumn out;
    out.values.reserve(static_cast<std::size_t>(items.size));
    for (py::ssize_t i = 0; i < items.size; ++i) {
        items.prefetch(i + coded::ObjectItems::kAhead);
        PyObject* v = items[i];
        if (!PyUnicode_CheckExact(v) && !PyLong_CheckExact(v)) return {};
        out.values.push_back(category_code(text_codes, v));
    }
    out.kind = CodedColumn::Kind::Text;
    return out;
}

CodedColumn code_objects(py::handle column, py::dict& text_codes, py::dict* missing_codes) {
    CodedColumn out;
    // The objects are read in place, asked for ahead of their turn (a column's objects may lie
    // scattered in memory).
    const auto items = coded::object_items(column);
    if (!items) return out;
    bool numbers = true, texts = true;
    // The texts met lately and their codes, kept by address: texts repeat the same objects.
    struct Met {
        PyObject* text = nullptr;
        double code = 0.0;
    };
    std::array<Met, 64> met{};
    // As the candidate search reads object arrays: Python floats without NaN as float64, Python
    // ints (not bools) of at most 2**52 in size as int64.
    bool floats = true, ints = true;
    std::vector<std::pair<py::ssize_t, PyObject*>> missing;  // the rows without a text, and their objects
    // An int too large to be read beside what the column holds: beside texts it is a category all
    // the same. Among ints alone (`only_ints` so far) the column is wide (see CodedColumn::wide).
    auto too_large = [&]() -> CodedColumn {
        if (!coded::holds_text(column)) return {};
        return code_ints_beside_texts(*items, text_codes);
    };
    bool only_ints = true;
    out.values.reserve(static_cast<std::size_t>(items->size));
    for (py::ssize_t i = 0; i < items->size; ++i) {
        items->prefetch(i + coded::ObjectItems::kAhead);
        const py::handle v = (*items)[i];
        if (!PyLong_Check(v.ptr())) {
            if (out.wide) return too_large();
            only_ints = false;
        }
        if (PyFloat_CheckExact(v.ptr())) {
            const double d = PyFloat_AS_DOUBLE(v.ptr());
            if (!std::isnan(d)) {
                texts = false;
                missing.clear();  // a column of numbers: its NaN are no categories
            } else {
                floats = false;
                out.holds_nan = true;
                if (texts) missing.push_back({i, v.ptr()});
            }
            ints = false;
            out.values.push_back(d);
        } else if (PyLong_Check(v.ptr())) {
            texts = false;
            missing.clear();
            floats = false;
            int overflow = 0;
            long long l = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
            const bool beyond = overflow || std::fabs(static_cast<double>(l)) > kExactDoubleLimit;
            if (beyond && (overflow || !only_ints)) return too_large();
            if (beyond && !out.wide) {
                // Ints alone so far, each a double exactly.
                out.wide = true;
                out.exact.reserve(static_cast<std::size_t>(items->size));
                for (double before : out.values) out.exact.push_back(static_cast<std::int64_t>(before));
            }
            if (!PyLong_CheckExact(v.ptr()) || std::fabs(static_cast<double>(l)) > kExactDoubleLimit / 2) ints = false;
            if (out.wide) out.exact.push_back(l);
            out.values.push_back(beyond ? ceiling_double(l) : static_cast<double>(l));
        } else if (PyUnicode_CheckExact(v.ptr())) {
            floats = ints = false;
            numbers = false;
            Met& slot = met[(reinterpret_cast<std::uintptr_t>(v.ptr()) >> 4) % met.size()];
            if (v.ptr() != slot.text) slot = {v.ptr(), category_code(text_codes, v.ptr())};
            out.values.push_back(slot.code);
        } else if (v.ptr() == Py_None || v.ptr() == coded::pandas_na()) {
            // A missing text (None, or pandas' NA): no code, as NaN. Beside numbers it is none (their
            // comparisons refuse it).
            floats = ints = false;
            numbers = false;
            out.holds_none = true;
            missing.push_back({i, v.ptr()});
            out.values.push_back(std::numeric_limits<double>::quiet_NaN());
        } else {
            return {};
        }
        if (!numbers && !texts) return code_ints_beside_texts(*items, text_codes);
    }
    out.kind = numbers ? CodedColumn::Kind::Number : CodedColumn::Kind::Text;
    if (!numbers && missing_codes && !missing.empty()) {
        // Each missing object of a text column is a category of its own, as a dict's keys tell
        // them apart (a NaN equals no other, None is one): numbered in order of first appearance,
        // shared by both tables.
        out.missing.assign(out.values.size(), -1);
        for (const auto& [row, object] : missing) {
            PyObject* id = PyDict_GetItemWithError(missing_codes->ptr(), object);
            if (!id && PyErr_Occurred()) throw py::error_already_set();
            if (id) {
                out.missing[static_cast<std::size_t>(row)] = static_cast<std::int32_t>(PyLong_AsLong(id));
            } else {
                const auto next = static_cast<std::int32_t>(PyDict_GET_SIZE(missing_codes->ptr()));
                (*missing_codes)[py::handle(object)] = py::int_(next);
                out.missing[static_cast<std::size_t>(row)] = next;
            }
        }
    }
    if (numbers && !out.values.empty()) out.search_as = floats ? 'f' : ints ? 'i' : 0;
    if (numbers) out.negative_zero = has_negative_zero(out.values);
    return out;
}
}  // namespace

namespace {
// The order of a text column's codes by their texts (none for other columns).
SplitColumns::TextOrder text_order_of(const CodedColumn& column, const py::dict& codes) {
    SplitColumns::TextOrder out;
    if (column.kind != CodedColumn::Kind::Text) return out;
    std::vector<py::object> texts(py::len(codes));
    for (auto [text, code] : codes) texts[static_cast<std::size_t>(code.cast<double>())] = py::reinterpret_borrow<py::object>(text);
    std::vector<std::uint32_t> order(texts.size());
    for (std::uint32_t c = 0; c < order.size(); ++c) order[c] = c;
    // Exact str: PyUnicode_Compare orders them by code points, as `<` does, and cannot fail. Ints
    // beside them take the one order of values (numbers first), as the distinct values list them.
    const bool all_text =
        std::all_of(texts.begin(), texts.end(), [](const py::object& t) { return PyUnicode_CheckExact(t.ptr()); });
    if (all_text)
        std::sort(order.begin(), order.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return PyUnicode_Compare(texts[a].ptr(), texts[b].ptr()) < 0; });
    else
        std::sort(order.begin(), order.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return orva::datasets::precedes(texts[a], texts[b]); });
    out.place.resize(order.size());
    for (std::uint32_t k = 0; k < order.size(); ++k) {
        out.place[order[k]] = k;
        out.texts.append(texts[order[k]]);
    }
    out.complete = std::none_of(column.values.begin(), column.values.end(), [](double v) { return std::isnan(v); });
    return out;
}
}  // namespace

SplitColumns::SplitColumns(const py::array& x_table, const py::array& y_table, py::list x_names, py::list y_names)
    : x_size(static_cast<std::size_t>(x_table.shape(0))) {
    for (py::handle name : x_names) {
        py::dict codes, missing;
        x.push_back(code_column(x_table, x_names.attr("index"_id)(name).cast<py::ssize_t>(), codes, &missing));
        CodedColumn yc;
        if (y_names.contains(name))
            yc = code_column(y_table, y_names.attr("index"_id)(name).cast<py::ssize_t>(), codes, &missing);
        if (yc.kind != x.back().kind || !same_width(x.back(), yc)) yc = CodedColumn{}, x.back() = CodedColumn{};
        y.push_back(std::move(yc));
        text_codes.push_back(codes);
        text_order.push_back(text_order_of(x.back(), codes));
        indexes.emplace_back();
    }
}

SplitColumns::SplitColumns(const py::array& table, py::list names) : x_size(static_cast<std::size_t>(table.shape(0))) {
    for (py::ssize_t j = 0; j < static_cast<py::ssize_t>(py::len(names)); ++j) {
        py::dict codes, missing;
        x.push_back(code_column(table, j, codes, &missing));
        y.push_back(CodedColumn{x.back().kind, {}, x.back().search_as});
        text_codes.push_back(codes);
        text_order.push_back(text_order_of(x.back(), codes));
        indexes.emplace_back();
    }
}

SplitColumns::SplitColumns(py::handle frame, py::list names, BoxedFrame)
    : x_size(static_cast<std::size_t>(py::len(frame))) {
    py::object iloc = frame.attr("iloc"_id);
    for (py::ssize_t j = 0; j < static_cast<py::ssize_t>(py::len(names)); ++j) {
        py::dict codes;
        py::array column = iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(j))]
                               .attr("to_numpy"_id)();
        py::dict missing;
        x.push_back(code_boxed_column(column, codes, &missing));
        y.push_back(CodedColumn{x.back().kind, {}, x.back().search_as});
        text_codes.push_back(codes);
        text_order.push_back(text_order_of(x.back(), codes));
        indexes.emplace_back();
    }
}

void SplitColumns::make_indexes(const std::vector<std::size_t>& js) {
    std::vector<std::size_t> missing;
    for (std::size_t j : js)
        if (!indexes[j]) missing.push_back(j);
    if (missing.empty()) return;
    py::gil_scoped_release release;
    spread(missing.size(), missing.size() * x_size, [&](std::size_t k) {
        const std::size_t j = missing[k];
        indexes[j] = std::make_unique<kernels::drift_split::ColumnIndex>(
            kernels::drift_split::column_index(x[j].values, y[j].values));
    });
}

kernels::drift_split::Column SplitColumns::column(std::size_t j) {
    namespace ds = kernels::drift_split;
    std::unique_ptr<ds::ColumnIndex>& index = indexes[j];
    if (!index) index = std::make_unique<ds::ColumnIndex>(ds::column_index(x[j].values, y[j].values));
    return {x[j].values, y[j].values, index.get()};
}

const SplitColumns::CategoryCodes* SplitColumns::category_codes(std::size_t j, bool nan_own) {
    if (category_codes_made.size() < x.size()) category_codes_made.resize(x.size());
    std::optional<std::unique_ptr<CategoryCodes>>& kept = category_codes_made[j];
    if (kept) return kept->get();
    kept.emplace();
    const CodedColumn &xc = x[j], &yc = y[j];
    if (xc.kind == CodedColumn::Kind::Unreadable || xc.kind != yc.kind || xc.wide || yc.wide) return nullptr;
    auto made = std::make_unique<CategoryCodes>();
    // The value coded for row i of `column`: a missing text its object's category, apart from
    // every text code (which count up from 0); NaN for a missing number.
    auto value_at = [](const CodedColumn& column, std::size_t i) {
        const double v = column.values[i];
        return std::isnan(v) && !column.missing.empty() ? -1.0 - column.missing[i] : v;
    };
    // Whole numbers over a range not much wider than their count: coded through a table by value,
    // in the order of first appearance as the dict below numbers them.
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    bool whole = true;
    for (const CodedColumn* column : {&xc, &yc}) {
        for (std::size_t i = 0; i < column->values.size() && whole; ++i) {
            const double v = value_at(*column, i);
            if (std::isnan(v)) {
                if (!nan_own) return nullptr;
                made->own_missing = true;
                continue;
            }
            if (!(std::fabs(v) <= kExactDoubleLimit) || v != std::floor(v)) whole = false;  // infinite or a fraction
            lo = std::min(lo, v), hi = std::max(hi, v);
        }
    }
    const std::size_t rows = xc.values.size() + yc.values.size();
    std::vector<std::int32_t> x_codes, y_codes;
    if (whole && lo <= hi && hi - lo <= static_cast<double>(std::max<std::size_t>(4 * rows, 65536))) {
        std::vector<std::int32_t> by_value(static_cast<std::size_t>(hi - lo) + 1, -1);
        std::int32_t count = 0;
        for (auto [column, out] : {std::pair{&xc, &x_codes}, std::pair{&yc, &y_codes}}) {
            out->resize(column->values.size());
            for (std::size_t i = 0; i < column->values.size(); ++i) {
                const double v = value_at(*column, i);
                if (std::isnan(v)) {
                    (*out)[i] = -1;
                    continue;
                }
                std::int32_t& c = by_value[static_cast<std::size_t>(v - lo)];
                if (c < 0) c = count++;
                (*out)[i] = c;
            }
        }
        made->count = count;
    } else {
        std::unordered_map<double, std::int32_t> codes;
        auto code = [&](const CodedColumn& column, std::vector<std::int32_t>& out) {
            out.reserve(column.values.size());
            for (std::size_t i = 0; i < column.values.size(); ++i) {
                const double v = value_at(column, i);
                if (std::isnan(v)) {
                    if (!nan_own) return false;
                    made->own_missing = true;
                    out.push_back(-1);
                    continue;
                }
                auto [it, created] = codes.try_emplace(v == 0.0 ? 0.0 : v, static_cast<std::int32_t>(codes.size()));
                out.push_back(it->second);
            }
            return true;
        };
        if (!code(xc, x_codes) || !code(yc, y_codes)) return nullptr;
        made->count = static_cast<std::int32_t>(codes.size());
    }
    made->x = std::make_shared<const std::vector<std::int32_t>>(std::move(x_codes));
    made->y = std::make_shared<const std::vector<std::int32_t>>(std::move(y_codes));
    *kept = std::move(made);
    return kept->get();
}

namespace {
thread_local SharedTables* t_shared = nullptr;
}

SharedTables::SharedTables() : outer_(t_shared) { t_shared = this; }
SharedTables::~SharedTables() { t_shared = outer_; }

SharedTables* SharedTables::current() { return t_shared; }

py::object SharedTables::values(py::handle frame) {
    for (const auto& [kept, values] : values_)
        if (kept.is(frame)) return values;
    py::object made = frame.attr("values"_id);
    values_.emplace_back(py::reinterpret_borrow<py::object>(frame), made);
    return made;
}

bool SharedTables::gave(py::handle array) const {
    return std::any_of(values_.begin(), values_.end(), [&](const auto& kept) { return kept.second.is(array); });
}

std::shared_ptr<SplitColumns> SharedTables::columns(const py::array& x, const py::array& y, py::list x_names,
                                                    py::list y_names) {
    if (!gave(x) || !gave(y)) return nullptr;
    for (const Columns& c : columns_)
        if (c.x.is(x) && c.y.is(y) && c.x_names.equal(x_names) && c.y_names.equal(y_names)) return c.columns;
    auto made = std::make_shared<SplitColumns>(x, y, x_names, y_names);
    columns_.push_back({x, y, py::list(x_names), py::list(y_names), made});
    return made;
}

py::object SharedTables::derived(py::handle frame, py::handle key, const std::function<py::object()>& make) {
    for (const Derived& d : derived_)
        if (d.frame.is(frame) && d.key.equal(key)) return d.value;
    py::object made = make();
    derived_.push_back({py::reinterpret_borrow<py::object>(frame), py::reinterpret_borrow<py::object>(key), made});
    return made;
}

namespace {
// `codes.get(value)` as a code, NaN where no row holds the value (it equals none); looked up in place.
double code_in(const py::dict& codes, py::handle value) {
    py::object code;
    if (PyDict_CheckExact(codes.ptr())) {
        PyObject* found = PyDict_GetItemWithError(codes.ptr(), value.ptr());
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        code = found ? py::reinterpret_borrow<py::object>(found) : py::none();
    } else {
        code = codes.attr("get"_id)(value);
    }
    return code.is_none() ? NAN : code.cast<double>();
}
}  // namespace

std::optional<double> coded_candidate(py::handle value, const CodedColumn& column, py::dict& codes, bool categorical) {
    if (column.kind == CodedColumn::Kind::Text) {
        if (!categorical) return std::nullopt;
        // A text, or a number (which equals the int of that value where the column holds ints
        // beside its texts).
        if (!PyUnicode_CheckExact(value.ptr()) && !PyFloat_CheckExact(value.ptr()) && !PyLong_Check(value.ptr()))
            return std::nullopt;
        return code_in(codes, value);
    }
    // The number as the column's comparisons take it.
    auto as_compared = [&](double v) { return column.float32 ? as_float32(v) : std::optional<double>(v); };
    if (PyFloat_CheckExact(value.ptr()) && !(column.wide && categorical)) return as_compared(PyFloat_AS_DOUBLE(value.ptr()));
    if (column.wide) return std::nullopt;  // a threshold other than a float, or a category
    if (PyLong_Check(value.ptr())) {
        int overflow = 0;
        long long l = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (overflow || std::fabs(static_cast<double>(l)) > kExactDoubleLimit) return std::nullopt;
        // Beside float32 an int beyond 2**24 is compared in float32 by one NumPy, in float64 by another.
        if (column.float32 && std::fabs(static_cast<double>(l)) > 0x1p24) return std::nullopt;
        return as_compared(static_cast<double>(l));
    }
    if (PyUnicode_CheckExact(value.ptr()) && categorical) return NAN;
    return std::nullopt;
}

std::optional<NodeRows> NodeRows::native(py::handle anode, bool base, std::optional<std::size_t>* table) {
    PyObject** dict = _PyObject_GetDictPtr(anode.ptr());
    if (!dict || !*dict) return std::nullopt;
    if (PyDict_GetItem(*dict, (base ? "x_int_mask"_id : "y_int_mask"_id).ptr())) return std::nullopt;  // read or set
    PyObject* kept = PyDict_GetItem(*dict, node_rows_key().ptr());
    if (!kept || !PyTuple_CheckExact(kept) || PyTuple_GET_SIZE(kept) != 4) return std::nullopt;
    auto rows = py::array_t<std::int64_t, py::array::c_style>::ensure(
        py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(kept, base ? 0 : 1)));
    if (!rows || rows.ndim() != 1) return std::nullopt;
    if (table) {
        PyObject* size = PyTuple_GET_ITEM(kept, base ? 2 : 3);
        *table = size == Py_None ? std::nullopt : std::optional<std::size_t>(PyLong_AsSize_t(size));
    }
    NodeRows out;
    out.rows_ = {rows.data(), static_cast<std::size_t>(rows.size())};
    out.keep_ = std::move(rows);
    return out;
}

NodeRows NodeRows::of(py::handle anode, bool base) {
    if (auto kept = native(anode, base)) return std::move(*kept);
    NodeRows out;
    out.own_ = row_positions(anode.attr(base ? "x_int_mask" : "y_int_mask"));
    out.rows_ = out.own_;
    return out;
}

std::optional<NodeRows> NodeRows::checked(py::handle anode, bool base, std::size_t table_rows) {
    if (auto kept = native(anode, base)) {
        const bool fits = std::all_of(kept->rows_.begin(), kept->rows_.end(), [&](std::int64_t r) {
            return r >= 0 && static_cast<std::size_t>(r) < table_rows;
        });
        if (!fits) return std::nullopt;
        return kept;
    }
    auto listed = listed_positions(anode.attr(base ? "x_int_mask" : "y_int_mask"), table_rows);
    if (!listed) return std::nullopt;
    NodeRows out;
    out.own_ = std::move(*listed);
    out.rows_ = out.own_;
    return out;
}

std::optional<std::vector<std::int64_t>> listed_positions(py::handle int_mask, std::size_t rows) {
    if (!PyList_CheckExact(int_mask.ptr())) return std::nullopt;
    const Py_ssize_t n = PyList_GET_SIZE(int_mask.ptr());
    std::vector<std::int64_t> out(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(int_mask.ptr(), i);
        if (!PyLong_CheckExact(item)) return std::nullopt;
        int overflow = 0;
        const long long r = PyLong_AsLongLongAndOverflow(item, &overflow);
        if (overflow || r < 0 || static_cast<std::size_t>(r) >= rows) return std::nullopt;
        out[static_cast<std::size_t>(i)] = r;
    }
    return out;
}

std::vector<std::int64_t> row_positions(py::handle int_mask) {
    if (auto listed = listed_positions(int_mask, std::numeric_limits<std::size_t>::max())) return std::move(*listed);
    auto a = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(
        py::module_::import("numpy").attr("asarray"_id)(int_mask, py::arg("dtype") = "int64"));
    return std::vector<std::int64_t>(a.data(), a.data() + a.size());
}

py::object node_categories(const SplitColumns* columns, py::handle self, py::handle anode, py::handle feature,
                           std::optional<NodeRows>& rows) {
    if (!columns) return py::none();
    py::list names = self.attr("x_columns"_id);
    const auto j = names.attr("index"_id)(feature).cast<std::size_t>();
    const CodedColumn& column = columns->x[j];
    if (column.kind != CodedColumn::Kind::Text) return py::none();
    if (!rows) rows = NodeRows::of(anode, true);
    const SplitColumns::TextOrder& order = columns->text_order[j];
    std::vector<std::uint8_t> seen(order.place.size(), 0);
    // Where no row lacks a text, the rows are read only until every text was met. A row without a
    // text stops NumPy's sort, and the distinct values then come in the one order of values, the
    // missing ones left out: the texts ascending all the same. Only a node without any text is left
    // to the general way (NumPy orders NaN among themselves).
    std::size_t unseen = seen.size();
    for (const std::int64_t r : rows->rows()) {
        const double code = column.values[static_cast<std::size_t>(r)];
        if (std::isnan(code)) continue;
        std::uint8_t& met = seen[order.place[static_cast<std::size_t>(code)]];
        if (met) continue;
        met = 1;
        if (--unseen == 0 && order.complete) break;
    }
    if (unseen == seen.size()) return py::none();
    py::list out;
    for (std::size_t k = 0; k < seen.size(); ++k)
        if (seen[k]) out.append(order.texts[k]);
    return std::move(out);
}

namespace {
// The split value in the column's coding, none where the codes cannot answer for it (see
// coded_split_mask).
std::optional<double> coded_split_value(const CodedColumn& column, const py::dict& codes, SplitTest test,
                                        py::handle value) {
    if (column.kind == CodedColumn::Kind::Text) {
        if ((test != SplitTest::Equal && test != SplitTest::NotEqual) ||
            !(PyUnicode_CheckExact(value.ptr()) || PyLong_CheckExact(value.ptr())))
            return std::nullopt;
        return code_in(codes, value);
    }
    if (column.kind != CodedColumn::Kind::Number) return std::nullopt;
    if (column.wide && (test == SplitTest::Equal || test == SplitTest::NotEqual)) return std::nullopt;
    auto coded = coded_candidate(value, column, const_cast<py::dict&>(codes), false);
    if (!coded || !(PyFloat_CheckExact(value.ptr()) || PyLong_CheckExact(value.ptr()))) return std::nullopt;
    return coded;
}

inline bool passes(SplitTest test, double x, double v) {
    switch (test) {
        case SplitTest::Equal: return x == v;
        case SplitTest::NotEqual: return x != v;
        case SplitTest::AtOrBelow: return x <= v;
        case SplitTest::Above: return x > v;
        case SplitTest::NotAtOrBelow: return !(x <= v);
    }
    return false;
}
}  // namespace

py::object coded_split_mask(const CodedColumn& column, const py::dict& codes, py::handle parent, SplitTest test,
                            py::handle value) {
    if (!py::isinstance<py::array>(parent)) return py::none();
    auto mask = py::reinterpret_borrow<py::array>(parent);
    if (mask.ndim() != 1 || mask.dtype().kind() != 'b' || mask.itemsize() != 1 ||
        static_cast<std::size_t>(mask.shape(0)) != column.values.size())
        return py::none();
    const std::optional<double> coded = coded_split_value(column, codes, test, value);
    if (!coded) return py::none();
    const double v = *coded;
    const auto n = static_cast<py::ssize_t>(column.values.size());
    py::array_t<bool> out(n);
    bool* o = out.mutable_data();
    const char* p = static_cast<const char*>(mask.data());
    const auto stride = mask.strides(0);
    const double* x = column.values.data();
    {
        py::gil_scoped_release release;
        for (py::ssize_t i = 0; i < n; ++i) o[i] = p[i * stride] != 0 && passes(test, x[i], v);
    }
    return std::move(out);
}

std::optional<py::array_t<std::int64_t>> coded_split_rows(const CodedColumn& column, const py::dict& codes,
                                                         std::span<const std::int64_t> parent, SplitTest test,
                                                         py::handle value, FailedRows* failed) {
    const std::optional<double> coded = coded_split_value(column, codes, test, value);
    if (!coded) return std::nullopt;
    const double v = *coded;
    const double* x = column.values.data();
    // The rows in pieces on threads: each piece's kept rows counted, then written at their place in
    // the array (sized for them alone); the failed rows likewise where they are asked for.
    const std::size_t n = parent.size();
    const kernels::Pieces pieces(n, kernels::kPieceRows);
    auto piece = [&](std::size_t k) { return parent.subspan(pieces.from(k), pieces.to(k) - pieces.from(k)); };
    std::vector<std::size_t> at(pieces.count + 1, 0);
    std::vector<char> missing(pieces.count, 0);  // per piece: a failed row without a value
    auto select = [&](auto pass) {
        {
            py::gil_scoped_release release;
            spread(pieces.count, n, [&](std::size_t k) {
                std::size_t kept = 0;
                if (!failed) {
                    for (const std::int64_t r : piece(k)) kept += pass(x[r]);
                    at[k + 1] = kept;
                    return;
                }
                bool none = false;
                for (const std::int64_t r : piece(k)) {
                    const bool in = pass(x[r]);
                    kept += in;
                    none |= !in && std::isnan(x[r]);
                }
                at[k + 1] = kept;
                missing[k] = none;
            });
        }
        for (std::size_t k = 0; k < pieces.count; ++k) at[k + 1] += at[k];
        py::array_t<std::int64_t> out(static_cast<py::ssize_t>(at[pieces.count]));
        std::int64_t* o = out.mutable_data();
        std::int64_t* f = nullptr;
        if (failed) {
            failed->rows = py::array_t<std::int64_t>(static_cast<py::ssize_t>(n - at[pieces.count]));
            failed->missing = std::ranges::find(missing, 1) != missing.end();
            f = failed->rows.mutable_data();
        }
        py::gil_scoped_release release;
        spread(pieces.count, n, [&](std::size_t k) {
            // Without a branch on the test per row: a row is written at the next place, which a kept
            // row takes; the last places of the piece are left alone once they are taken.
            std::int64_t *w = o + at[k], *end = o + at[k + 1];
            if (!f) {
                for (const std::int64_t r : piece(k)) {
                    const bool kept = pass(x[r]);
                    if (w < end) *w = r;
                    w += kept;
                }
                return;
            }
            std::int64_t *fw = f + (pieces.from(k) - at[k]), *fend = f + (pieces.to(k) - at[k + 1]);
            for (const std::int64_t r : piece(k)) {
                const bool kept = pass(x[r]);
                if (w < end) *w = r;
                if (fw < fend) *fw = r;
                w += kept;
                fw += !kept;
            }
        });
        return out;
    };
    switch (test) {
        case SplitTest::Equal: return select([v](double a) { return a == v; });
        case SplitTest::NotEqual: return select([v](double a) { return a != v; });
        case SplitTest::AtOrBelow: return select([v](double a) { return a <= v; });
        case SplitTest::Above: return select([v](double a) { return a > v; });
        case SplitTest::NotAtOrBelow: return select([v](double a) { return !(a <= v); });
    }
    return std::nullopt;
}

py::object node_values(const SplitColumns* columns, py::handle self, py::handle anode, py::handle feature,
                       std::optional<NodeRows>& node_rows) {
    if (!columns) return py::none();
    py::list names = self.attr("x_columns"_id);
    const CodedColumn& column = columns->x[names.attr("index"_id)(feature).cast<std::size_t>()];
    // A column holding -0.0 is read as the tree holds it: NumPy orders -0.0 beside 0.0 by chance, and
    // its sorts of float64 and of objects leave them in different orders.
    if (column.kind != CodedColumn::Kind::Number || !column.search_as || column.negative_zero) return py::none();
    if (!node_rows) node_rows = NodeRows::of(anode, true);
    const std::span<const std::int64_t> rows = node_rows->rows();
    const auto n = static_cast<py::ssize_t>(rows.size());
    if (column.search_as == 'f') {
        py::array_t<double> out(n);
        double* o = out.mutable_data();
        for (py::ssize_t i = 0; i < n; ++i) o[i] = column.values[rows[i]];
        return std::move(out);
    }
    py::array_t<std::int64_t> out(n);
    std::int64_t* o = out.mutable_data();
    if (column.wide) {
        for (py::ssize_t i = 0; i < n; ++i) o[i] = column.exact[rows[i]];
    } else {
        for (py::ssize_t i = 0; i < n; ++i) o[i] = static_cast<std::int64_t>(column.values[rows[i]]);
    }
    return std::move(out);
}

void make_split_indexes(SplitColumns& columns, py::handle tree, py::handle except) {
    std::vector<std::size_t> js;
    try {
        py::list names = tree.attr("x_columns"_id);
        py::object split_on = tree.attr("split_on_features"_id);
        for (std::size_t j = 0; j < columns.x.size() && j < names.size(); ++j) {
            py::object name = names[j];
            if (columns.x[j].kind != CodedColumn::Kind::Unreadable && split_on.contains(name) &&
                !(except && name.equal(except)))
                js.push_back(j);
        }
    } catch (py::error_already_set&) {
        return;
    }
    columns.make_indexes(js);
}

std::uint64_t rows_hash(std::span<const std::int64_t> x, std::span<const std::int64_t> y) {
    // The sizes and up to 64 rows of each table spread over them: rows that hash alike are compared
    // in full.
    std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ (x.size() * 31 + y.size());
    for (auto rows : {x, y}) {
        const std::size_t step = rows.size() / 64 + 1;
        for (std::size_t i = 0; i < rows.size(); i += step)
            h = (h ^ static_cast<std::uint64_t>(rows[i])) * 0x100000001b3ULL, h ^= h >> 29;
    }
    return h;
}

void pack_rows(std::span<const std::int64_t> rows, std::size_t table_rows, std::vector<std::uint64_t>& out) {
    out.push_back(rows.size());
    const std::size_t words = (table_rows + 63) / 64;
    if (rows.size() < words || (!rows.empty() && static_cast<std::size_t>(rows.back()) >= table_rows)) {
        out.insert(out.end(), rows.begin(), rows.end());
        return;
    }
    const std::size_t from = out.size();
    out.resize(from + words, 0);
    std::uint64_t* bits = out.data() + from;
    // Pieces of the rows on threads, each piece's first row in a word of its own (the rows ascend).
    const std::size_t n = rows.size();
    const kernels::Pieces pieces(n, kernels::kPieceRows);
    auto start = [&](std::size_t k) {
        std::size_t i = pieces.from(k);
        while (i > 0 && i < n && rows[i] / 64 == rows[i - 1] / 64) ++i;
        return i;
    };
    spread(pieces.count, n, [&](std::size_t k) {
        for (std::size_t i = start(k), to = start(k + 1); i < to; ++i)
            bits[static_cast<std::size_t>(rows[i]) / 64] |= std::uint64_t{1} << (rows[i] % 64);
    });
}

SplitColumns::SearchedNode& SplitColumns::searched_node(std::span<const std::int64_t> rows) {
    const std::uint64_t h = rows_hash(rows);
    std::vector<std::uint64_t> packed;
    pack_rows(rows, x_size, packed);
    auto [from, to] = searched_nodes.equal_range(h);
    for (auto it = from; it != to; ++it)
        if (it->second.rows == packed) return it->second;
    if (searched_words + packed.size() > kSearchedWords) searched_nodes.clear(), searched_words = 0;
    searched_words += packed.size();
    return searched_nodes.emplace(h, SearchedNode{std::move(packed), {}})->second;
}

}  // namespace orva::trees
