// Glue between pandas tables and the native condition engine.
//
// Each column a condition names is brought once into the engine's form (kept in the caller's
// `columns` dict): float64, int64 (also the narrower integers), bool, and text (object columns of
// strings, and categoricals of strings, as codes plus category texts). A column of any other type,
// or a comparison the engine's form does not settle (an ordering on a categorical), is compared by
// pandas' own Series operators on the parsed literal, exactly as the table evaluator would; the
// text itself is never handed to pandas.
#include "orva/datasets/conditions.hpp"

#include "kernels/conditions.hpp"

#include <array>

namespace orva::conditions {

namespace k = orva::kernels::conditions;

namespace {

// Forms kept in the `columns` dict (tuples; the first item says which):
//   ("f", float64 array, dtype name)   ("i", int64 array, dtype name)   ("b", bool array, dtype name)
//   ("t", int64 codes, list of UTF-8 texts, categorical?)               ("g",): no native form
constexpr const char* kFloat = "f";
constexpr const char* kInt = "i";
constexpr const char* kBool = "b";
constexpr const char* kText = "t";
constexpr const char* kGeneric = "g";

struct Pandas {
    py::module_ pd = py::module_::import("pandas");
    py::module_ np = py::module_::import("numpy");
    py::module_ op = py::module_::import("operator");
};

py::bytes utf8(py::handle text) { return text.attr("encode")("utf-8", "surrogatepass"); }

py::str from_utf8(const std::string& s) {
    return py::bytes(s).attr("decode")("utf-8", "surrogatepass");
}

bool all_strings(py::handle values) {
    for (auto v : values)
        if (!PyUnicode_Check(v.ptr())) return false;
    return true;
}

py::list encoded(py::handle values) {
    py::list out;
    for (auto v : values) out.append(utf8(v));
    return out;
}

// The engine's form of one column (a Series).
py::tuple bind(const Pandas& P, py::handle series) {
    py::object dtype = series.attr("dtype");
    py::str dtype_name = py::str(dtype);
    const std::string kind = py::str(dtype.attr("kind"));
    py::object np_int64 = P.np.attr("int64");
    if (py::isinstance(dtype, P.np.attr("dtype"))) {
        const int itemsize = dtype.attr("itemsize").cast<int>();
        py::object values = series.attr("to_numpy")();
        if (kind == "f" && itemsize == 8)
            return py::make_tuple(kFloat, P.np.attr("ascontiguousarray")(values, py::arg("dtype") = P.np.attr("float64")),
                                  dtype_name);
        if (kind == "i" || (kind == "u" && itemsize <= 4))
            return py::make_tuple(kInt, P.np.attr("ascontiguousarray")(values, py::arg("dtype") = np_int64), dtype_name);
        if (kind == "b") return py::make_tuple(kBool, P.np.attr("ascontiguousarray")(values), dtype_name);
        if (kind == "O") {
            py::tuple fact = P.pd.attr("factorize")(values);
            if (all_strings(fact[1]))
                return py::make_tuple(kText, P.np.attr("ascontiguousarray")(fact[0], py::arg("dtype") = np_int64),
                                      encoded(fact[1]), false);
        }
        return py::make_tuple(kGeneric);
    }
    if (py::isinstance(dtype, P.pd.attr("CategoricalDtype"))) {
        py::object categories = dtype.attr("categories");
        if (std::string(py::str(categories.attr("dtype").attr("kind"))) == "O" && all_strings(categories)) {
            py::object codes = series.attr("cat").attr("codes").attr("to_numpy")();
            return py::make_tuple(kText, P.np.attr("ascontiguousarray")(codes, py::arg("dtype") = np_int64),
                                  encoded(categories), true);
        }
    }
    return py::make_tuple(kGeneric);
}

// A column as the engine reads it, borrowed from its bound form (which must outlive it).
k::Column column_of(py::tuple bound) {
    k::Column c;
    const std::string tag = py::str(bound[0]);
    auto span_of = [](py::handle arr, auto* type) {
        using T = std::remove_pointer_t<decltype(type)>;
        py::buffer_info info = py::reinterpret_borrow<py::array>(arr).request();
        return std::span<const T>(static_cast<const T*>(info.ptr), static_cast<std::size_t>(info.size));
    };
    if (tag == kFloat) {
        c.kind = k::Column::Kind::Float64;
        c.f64 = span_of(bound[1], static_cast<double*>(nullptr));
    } else if (tag == kInt) {
        c.kind = k::Column::Kind::Int64;
        c.i64 = span_of(bound[1], static_cast<std::int64_t*>(nullptr));
    } else if (tag == kBool) {
        c.kind = k::Column::Kind::Bool;
        c.b = span_of(bound[1], static_cast<std::uint8_t*>(nullptr));
    } else {
        c.kind = k::Column::Kind::Text;
        c.codes = span_of(bound[1], static_cast<std::int64_t*>(nullptr));
        for (auto t : py::reinterpret_borrow<py::list>(bound[2])) {
            char* data = nullptr;
            Py_ssize_t len = 0;
            PyBytes_AsStringAndSize(t.ptr(), &data, &len);
            c.categories.emplace_back(data, static_cast<std::size_t>(len));
        }
    }
    return c;
}

bool is_native(py::tuple bound, const k::Comparison& cmp) {
    const std::string tag = py::str(bound[0]);
    if (tag == kGeneric) return false;
    // Categoricals order by category position (or refuse to order): pandas decides.
    if (tag == kText && bound[3].cast<bool>())
        return cmp.op == k::Op::Eq || cmp.op == k::Op::Ne || cmp.op == k::Op::In || cmp.op == k::Op::NotIn;
    return true;
}

py::object literal_value(const k::Literal& v) {
    switch (v.kind) {
        case k::Literal::Kind::Int: return py::int_(v.i);
        case k::Literal::Kind::Float: return py::float_(v.f);
        case k::Literal::Kind::Bool: return py::bool_(v.i != 0);
        case k::Literal::Kind::Text: return from_utf8(v.text);
    }
    return py::none();
}

// pandas' TypeError for a comparison the types refuse.
[[noreturn]] void raise_invalid(const k::InvalidComparison& e, py::tuple bound) {
    static constexpr std::array<const char*, 4> type_names{"int", "float", "bool", "str"};
    std::string message;
    if (e.column_kind == k::Column::Kind::Text)
        message = "'" + std::string(k::op_text(e.op)) + "' not supported between instances of 'str' and '" +
                  type_names[static_cast<int>(e.literal_kind)] + "'";
    else
        message = "Invalid comparison between dtype=" + std::string(py::str(bound[2])) + " and str";
    pykit::raise(PyExc_TypeError, message);
}

// One comparison by pandas' Series operators, as the table evaluator does it: equality with text
// and membership go through `isin`; a date column takes its literal as a timestamp.
py::object generic_comparison(const Pandas& P, py::handle series, const k::Comparison& cmp) {
    const bool membership = cmp.op == k::Op::In || cmp.op == k::Op::NotIn;
    const bool text_equality =
        (cmp.op == k::Op::Eq || cmp.op == k::Op::Ne) && cmp.values.front().kind == k::Literal::Kind::Text;
    if (membership || text_equality) {
        py::list items;
        for (const auto& v : cmp.values) items.append(literal_value(v));
        py::object r = series.attr("isin")(items);
        if (cmp.op == k::Op::NotIn || cmp.op == k::Op::Ne) r = P.op.attr("invert")(r);
        return r;
    }
    const k::Literal& literal = cmp.values.front();
    py::object value = literal_value(literal);
    // The evaluator converts a constant (not a signed number, which it reads as an expression) for
    // a date column to a timestamp, and for a float32 column to float32.
    py::object dtype = series.attr("dtype");
    if (!literal.has_sign) {
        py::object type = py::getattr(dtype, "type", py::none());
        py::object dates = py::make_tuple(py::module_::import("datetime").attr("datetime"), P.np.attr("datetime64"));
        if (PyType_Check(type.ptr()) && PyObject_IsSubclass(type.ptr(), dates.ptr()) == 1) {
            if (literal.kind != k::Literal::Kind::Text) value = py::str(value);
            value = P.pd.attr("Timestamp")(value);
            if (!value.attr("tz").is_none()) value = value.attr("tz_convert")("UTC");
        } else if (dtype.equal(P.np.attr("dtype")("float32"))) {
            value = P.np.attr("float32")(value);
        }
    }
    static constexpr std::array<const char*, 6> names{"eq", "ne", "lt", "le", "gt", "ge"};
    return P.op.attr(names[static_cast<int>(cmp.op)])(series, value);
}

}  // namespace

namespace {

// `evaluate`; with `as_array`, a mask the engine makes alone is the bare NumPy array.
std::optional<py::object> evaluate_as(py::handle frame, py::handle condition, py::handle columns, bool as_array) {
    if (!PyUnicode_Check(condition.ptr())) return std::nullopt;
    auto parsed = k::parse(std::string(py::bytes(utf8(condition))));
    if (!parsed) return std::nullopt;
    const k::Condition& cond = *parsed;
    Pandas P;

    // Resolve the names to columns: the last column of that name, as pandas resolves them.
    py::list labels = py::list(frame.attr("columns"));
    std::vector<Py_ssize_t> positions(cond.names.size(), -1);
    std::vector<py::tuple> bound(cond.names.size());
    py::dict cache = columns.is_none() ? py::dict() : py::reinterpret_borrow<py::dict>(columns);
    auto column_series = [&](std::size_t n) -> py::object {
        return frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), positions[n])];
    };
    for (std::size_t n = 0; n < cond.names.size(); ++n) {
        py::str name = from_utf8(cond.names[n]);
        for (Py_ssize_t j = 0; j < static_cast<Py_ssize_t>(labels.size()); ++j)
            if (PyUnicode_Check(labels[j].ptr()) && name.equal(labels[j])) positions[n] = j;
        if (positions[n] < 0) {
            // Names pandas resolves besides columns (index and column levels, its few constants):
            // the table evaluator's business.
            static const char* const others[] = {"index", "ilevel_0", "columns", "clevel_0", "inf",
                                                 "Inf", "Timestamp", "datetime", "list", "tuple"};
            for (const char* o : others)
                if (name.equal(py::str(o))) return std::nullopt;
            for (py::handle axis : {frame.attr("index"), frame.attr("columns")})
                for (py::handle level : axis.attr("names"))
                    if (name.equal(level)) return std::nullopt;
            py::object error = py::module_::import("pandas.errors").attr("UndefinedVariableError");
            PyErr_SetObject(error.ptr(), error(name).ptr());
            throw py::error_already_set();
        }
        if (cache.contains(name)) {
            bound[n] = cache[name];
        } else {
            bound[n] = bind(P, column_series(n));
            cache[name] = bound[n];
        }
    }

    // The result's name: pandas keeps a column's name through comparisons, `~` and `&` of masks
    // of the same column, and drops it when two different columns meet.
    auto label_of = [&](std::size_t n) { return py::object(labels[positions[n]]); };
    py::object result_name = label_of(cond.clauses.front().comparisons.front().column);
    bool all_native = true;
    for (const auto& clause : cond.clauses)
        for (const auto& cmp : clause.comparisons) {
            all_native = all_native && is_native(bound[cmp.column], cmp);
            if (!result_name.is_none() && !label_of(cmp.column).equal(result_name)) result_name = py::none();
        }

    std::vector<k::Column> cols;
    cols.reserve(bound.size());
    for (std::size_t n = 0; n < bound.size(); ++n)
        cols.push_back(std::string(py::str(bound[n][0])) == kGeneric ? k::Column{} : column_of(bound[n]));
    const std::size_t rows = py::len(frame.attr("index"));

    auto native_mask = [&](auto&& run) {
        py::array_t<bool> out(static_cast<py::ssize_t>(rows));
        std::span<std::uint8_t> target(reinterpret_cast<std::uint8_t*>(out.mutable_data()), rows);
        {
            py::gil_scoped_release release;
            run(target);
        }
        return out;
    };

    if (all_native) {
        std::vector<const k::Column*> pointers;
        for (const auto& c : cols) pointers.push_back(&c);
        try {
            auto out = native_mask([&](std::span<std::uint8_t> target) { k::evaluate(cond, pointers, target); });
            if (as_array) return out;
            return P.pd.attr("Series")(out, py::arg("index") = frame.attr("index"), py::arg("name") = result_name,
                                       py::arg("copy") = false);
        } catch (const k::InvalidComparison& e) {
            raise_invalid(e, bound[e.column]);
        }
    }

    // Some comparison needs pandas: combine Series as the table evaluator does (`&`, `~`).
    py::object result;
    for (const auto& clause : cond.clauses) {
        py::object clause_mask;
        for (const auto& cmp : clause.comparisons) {
            py::object m;
            if (is_native(bound[cmp.column], cmp)) {
                try {
                    auto out = native_mask(
                        [&](std::span<std::uint8_t> target) { k::evaluate(cmp, cols[cmp.column], target); });
                    m = P.pd.attr("Series")(out, py::arg("index") = frame.attr("index"),
                                            py::arg("name") = label_of(cmp.column), py::arg("copy") = false);
                } catch (const k::InvalidComparison& e) {
                    raise_invalid(e, bound[cmp.column]);
                }
            } else {
                m = generic_comparison(P, column_series(cmp.column), cmp);
            }
            clause_mask = clause_mask ? P.op.attr("and_")(clause_mask, m) : m;
        }
        if (clause.negated) clause_mask = P.op.attr("invert")(clause_mask);
        result = result ? P.op.attr("and_")(result, clause_mask) : clause_mask;
    }
    return result;
}

}  // namespace

std::optional<py::object> evaluate(py::handle frame, py::handle condition, py::handle columns) {
    return evaluate_as(frame, condition, columns, false);
}

std::optional<py::object> evaluate_array(py::handle frame, py::handle condition, py::handle columns) {
    return evaluate_as(frame, condition, columns, true);
}

py::object mask(py::handle frame, py::handle condition, py::handle columns) {
    if (auto m = evaluate(frame, condition, columns)) return *m;
    return frame.attr("eval")(condition, py::arg("local_dict") = py::dict(), py::arg("global_dict") = py::dict());
}

}  // namespace orva::conditions
