// orva.datasets.utils, hashing: row and table checksums and the JSON encoder for timestamps.
//
// A row's checksum is the MD5 of its values written as the interpreter writes them (`str()` of each
// plain value that `Series.to_list` gives), joined by "|"; a table's checksum is the sum of its row
// checksums modulo 2^128. The values reach the row the way pandas' row-wise `apply` hands them over:
// in the frame's common type when all columns are numeric, each in its own column's type otherwise.
//
// hash_pandas_df prepares one source per column while it holds the interpreter (numeric columns as
// NumPy arrays that the kernel formats itself, everything else as the interpreter's own text of each
// value) and then hashes the rows on several threads with the interpreter released.
#include "pykit/pykit.hpp"

#include "kernels/md5.hpp"
#include "kernels/row_hash.hpp"

#include <memory>

namespace py = pybind11;
namespace kernels = orva::kernels;

namespace {

using kernels::HashColumn;

// ---------------------------------------------------------------------------------------------
// Texts of Python objects

// The UTF-8 text of an exact `str` whose UTF-8 form has been made (see text_of). Reads only the
// immutable string object, so it runs without the interpreter.
std::string_view str_utf8(const void* item) noexcept {
    auto* op = static_cast<PyObject*>(const_cast<void*>(item));
    if (PyUnicode_IS_COMPACT_ASCII(op))
        return {reinterpret_cast<const char*>(reinterpret_cast<PyASCIIObject*>(op) + 1),
                std::size_t(reinterpret_cast<PyASCIIObject*>(op)->length)};
    auto* c = reinterpret_cast<PyCompactUnicodeObject*>(op);
    return {c->utf8, std::size_t(c->utf8_length)};
}

std::string_view bytes_data(const void* item) noexcept {
    auto* op = static_cast<PyObject*>(const_cast<void*>(item));
    return {PyBytes_AS_STRING(op), std::size_t(PyBytes_GET_SIZE(op))};
}

// `str(obj)` as a new reference to an exact `str` whose UTF-8 form is ready for str_utf8.
PyObject* text_of(PyObject* obj) {
    PyObject* text;
    if (PyUnicode_CheckExact(obj)) {
        text = Py_NewRef(obj);
    } else {
        text = PyObject_Str(obj);
        if (!text) throw py::error_already_set();
        if (!PyUnicode_CheckExact(text)) {  // a subclass of str: take its plain text
            PyObject* plain = PyUnicode_FromObject(text);
            Py_DECREF(text);
            if (!plain) throw py::error_already_set();
            text = plain;
        }
    }
    if (!PyUnicode_IS_COMPACT_ASCII(text) && !PyUnicode_AsUTF8AndSize(text, nullptr)) {
        Py_DECREF(text);
        throw py::error_already_set();  // text that has no UTF-8 form (lone surrogates)
    }
    return text;
}

// Owned references to the items of text columns, released (with the interpreter held) on destruction.
class OwnedItems {
public:
    OwnedItems() = default;
    OwnedItems(const OwnedItems&) = delete;
    OwnedItems& operator=(const OwnedItems&) = delete;
    ~OwnedItems() {
        for (PyObject* o : items_) Py_XDECREF(o);
    }
    void reserve(std::size_t n) { items_.reserve(n); }
    void push(PyObject* owned) { items_.push_back(owned); }
    const void* data() const { return items_.data(); }

private:
    std::vector<PyObject*> items_;
};

// The texts of `values` (a list or a one-dimensional object array), one owned `str` per value.
// Runs of the same object (missing values, repeated categories) are converted once.
std::unique_ptr<OwnedItems> texts_of(py::handle values) {
    auto out = std::make_unique<OwnedItems>();
    PyObject* const* items;
    std::size_t n;
    py::object keep;
    if (PyList_Check(values.ptr())) {
        items = PySequence_Fast_ITEMS(values.ptr());
        n = std::size_t(PyList_GET_SIZE(values.ptr()));
    } else {
        keep = py::module_::import("numpy").attr("ascontiguousarray")(values, py::arg("dtype") = "O");
        auto arr = py::reinterpret_borrow<py::array>(keep);
        items = static_cast<PyObject* const*>(arr.data());
        n = std::size_t(arr.size());
    }
    out->reserve(n);
    PyObject* last = nullptr;
    PyObject* last_text = nullptr;
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* obj = items[i];
        if (obj != last || !last_text) {
            last_text = text_of(obj);
            last = obj;
            out->push(last_text);
        } else {
            out->push(Py_NewRef(last_text));
        }
    }
    return out;
}

// The row text of `row` (a table row as a Series): its plain values written by `str()`, joined by "|".
std::string row_text(py::handle row) {
    py::list values = row.attr("to_list")();
    auto texts = texts_of(values);
    std::string out;
    auto items = static_cast<const void* const*>(texts->data());
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out.push_back('|');
        out.append(str_utf8(items[i]));
    }
    return out;
}

py::int_ to_int(kernels::uint128 v) {
    unsigned char bytes[16];
    for (int i = 15; i >= 0; --i, v >>= 8) bytes[i] = static_cast<unsigned char>(v & 0xff);
    PyObject* r = _PyLong_FromByteArray(bytes, 16, /*little_endian=*/0, /*is_signed=*/0);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(r);
}

// ---------------------------------------------------------------------------------------------
// Column sources of a table

class TableSource {
public:
    // Numeric column: `values` converted by NumPy to `dtype`, read as `kind`.
    void numeric(py::handle values, const char* dtype, HashColumn::Kind kind) {
        py::object arr = np().attr("ascontiguousarray")(values, py::arg("dtype") = dtype);
        columns_.push_back({kind, py::reinterpret_borrow<py::array>(arr).data()});
        keep_.push_back(std::move(arr));
    }
    // Column of texts: `str()` of every value of `values`.
    void texts(py::handle values) {
        auto t = texts_of(values);
        columns_.push_back({HashColumn::Kind::Text, t->data(), &str_utf8});
        owned_.push_back(std::move(t));
    }
    // Column of ready row texts (bytes objects).
    void row_texts(py::handle bytes_array) {
        py::object arr = np().attr("ascontiguousarray")(bytes_array, py::arg("dtype") = "O");
        columns_.push_back({HashColumn::Kind::Text, py::reinterpret_borrow<py::array>(arr).data(), &bytes_data});
        keep_.push_back(std::move(arr));
    }

    const std::vector<HashColumn>& columns() const { return columns_; }

private:
    static py::module_ np() { return py::module_::import("numpy"); }
    std::vector<HashColumn> columns_;
    std::vector<py::object> keep_;
    std::vector<std::unique_ptr<OwnedItems>> owned_;
};

bool is_extension(py::handle dtype) {
    // Kept for the life of the process (never released after the interpreter has gone).
    static auto* ext = new py::object(py::module_::import("pandas.api.extensions").attr("ExtensionDtype"));
    return py::isinstance(dtype, *ext);
}

// A numeric NumPy column in the layout the kernel formats exactly as `str()` of the value that
// `to_list` gives; false for a type the kernel does not format.
bool add_native(TableSource& src, py::handle values, py::handle dtype) {
    auto kind = dtype.attr("kind").cast<std::string>();
    auto size = dtype.attr("itemsize").cast<int>();
    if (kind == "i") src.numeric(values, "int64", HashColumn::Kind::Int64);
    else if (kind == "u") src.numeric(values, "uint64", HashColumn::Kind::UInt64);
    // float16/32/64 become Python floats holding the same number; longer floats do not
    else if (kind == "f" && size <= 8) src.numeric(values, "float64", HashColumn::Kind::Float64);
    else if (kind == "b") src.numeric(values, "bool", HashColumn::Kind::Bool);
    else if (kind == "M" && dtype.attr("str").cast<std::string>() == "<M8[ns]") {
        // A naive nanosecond timestamp is written as pandas writes its Timestamp.
        py::object ns = py::module_::import("numpy").attr("ascontiguousarray")(values).attr("view")("int64");
        src.numeric(ns, "int64", HashColumn::Kind::TimestampNs);
    } else return false;
    return true;
}

// Every row's text exactly as pandas' row-wise application hands the row over (the slow, general
// path for tables whose rows come in a type the column sources do not reproduce).
void add_applied_rows(TableSource& src, py::handle df) {
    py::object fn = py::cpp_function([](py::handle row) { return py::bytes(row_text(row)); });
    py::object rows = df.attr("apply")(fn, py::arg("axis") = 1);
    src.row_texts(rows.attr("to_numpy")(py::arg("dtype") = "O"));
}

// Fills `src` with one source per column of `df` (which has rows and columns).
void prepare(TableSource& src, py::handle df, std::size_t ncols) {
    py::object iloc = df.attr("iloc");
    py::object all = py::module_::import("builtins").attr("slice")(py::none());
    auto column = [&](std::size_t j) { return iloc[py::make_tuple(all, py::int_(j))]; };
    std::vector<py::object> dtypes;
    bool any_extension = false;
    for (py::handle d : df.attr("dtypes")) {
        dtypes.push_back(py::reinterpret_borrow<py::object>(d));
        any_extension = any_extension || is_extension(d);
    }
    // The type in which the row-wise application hands each row over: the frame's common type.
    py::object row_dtype = iloc[py::int_(0)].attr("dtype");

    if (is_extension(row_dtype)) {
        // Rows come as extension arrays of that type; when every column already has it, a row's
        // plain values are those of its columns.
        for (auto& d : dtypes)
            if (!d.equal(row_dtype)) return add_applied_rows(src, df);
        for (std::size_t j = 0; j < ncols; ++j) src.texts(column(j).attr("to_list")());
        return;
    }
    if (row_dtype.attr("kind").cast<std::string>() != "O") {
        // One NumPy type for all: every column is converted to it (NumPy's casts, as pandas does).
        if (any_extension) return add_applied_rows(src, df);
        py::object np = py::module_::import("numpy");
        std::vector<py::object> converted;
        for (std::size_t j = 0; j < ncols; ++j)
            converted.push_back(np.attr("asarray")(column(j).attr("to_numpy")(), py::arg("dtype") = row_dtype));
        for (auto& values : converted)
            if (!add_native(src, values, row_dtype)) return add_applied_rows(src, df);
        return;
    }
    // Mixed types: each value comes as the object its column turns into (`astype(object)`).
    for (std::size_t j = 0; j < ncols; ++j) {
        py::object col = column(j);
        py::handle d = dtypes[j];
        if (!is_extension(d)) {
            if (d.attr("kind").cast<std::string>() == "O") {
                src.texts(col.attr("to_numpy")());
                continue;
            }
            if (add_native(src, col.attr("to_numpy")(), d)) continue;
        }
        src.texts(col.attr("_values").attr("astype")("object"));
    }
}

py::int_ hash_pandas_df(py::object df) {
    std::size_t rows = py::len(df);
    if (rows == 0) return py::int_(0);
    auto ncols = df.attr("shape").cast<py::tuple>()[1].cast<std::size_t>();
    TableSource src;
    if (ncols > 0) prepare(src, df, ncols);
    kernels::uint128 sum;
    {
        py::gil_scoped_release release;
        sum = kernels::hash_rows(src.columns(), rows);
    }
    return to_int(sum);
}

py::int_ hash_columns(py::object row) {
    return to_int(kernels::digest_value(kernels::md5(row_text(row))));
}

}  // namespace

ORVA_MODULE_PART("orva.datasets.utils", "hashing", m) {
    pykit::def(m, "hash_columns", &hash_columns, py::arg("row"));
    pykit::def(m, "hash_pandas_df", &hash_pandas_df, py::arg("df"));

    py::object pd = py::module_::import("pandas");
    py::object timestamp = pd.attr("Timestamp");
    py::object nat_type = py::type::of(pd.attr("NaT"));
    py::object base = py::module_::import("json").attr("JSONEncoder");
    pykit::ClassBuilder(m, "PdEncoder")
        .base(base)
        .method(
            "default",
            [timestamp, nat_type, base](py::object self, py::object obj) -> py::object {
                if (py::isinstance(obj, timestamp) || py::isinstance(obj, nat_type)) return py::str(obj);
                return base.attr("default")(self, obj);
            },
            py::arg("obj"))
        .build();
}
