// orva.datasets.utils, hashing: row and table checksums and the JSON encoder for timestamps.
//
// A row's checksum is the MD5 of its values written as the interpreter writes them (`str()` of each
// plain value that `Series.to_list` gives), joined by "|"; a table's checksum is the sum of its row
// checksums modulo 2^128. The values reach the row the way pandas' row-wise `apply` hands them over:
// in the frame's common type when all columns are numeric, each in its own column's type otherwise.
//
// hash_pandas_df takes one source per column (numeric columns as NumPy arrays that the kernel formats
// itself, everything else as objects whose texts are written here) and hashes the rows in batches on
// worker threads that never hold the interpreter, while the calling thread writes the texts of the
// next batch.
#include "pykit/pykit.hpp"

#include "kernels/md5.hpp"
#include "kernels/pytext.hpp"
#include "kernels/row_hash.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

namespace py = pybind11;
namespace kernels = orva::kernels;

namespace {

using kernels::HashColumn;

// Rows per batch of hash_pandas_df.
constexpr std::size_t kBatchRows = 1 << 15;

// ---------------------------------------------------------------------------------------------
// Texts of Python objects

// A growable run of UTF-8 characters; reused from batch to batch, it keeps its memory.
class TextBuffer {
public:
    void clear() { size_ = 0; }
    std::size_t size() const { return size_; }
    const char* data() const { return data_.get(); }
    void append(const char* p, std::size_t n) {
        if (size_ + n > capacity_) grow(size_ + n);
        std::memcpy(data_.get() + size_, p, n);
        size_ += n;
    }
    // Appends a copy of the n characters at `from`.
    void repeat(std::size_t from, std::size_t n) {
        if (size_ + n > capacity_) grow(size_ + n);
        std::memcpy(data_.get() + size_, data_.get() + from, n);
        size_ += n;
    }

private:
    void grow(std::size_t need) {
        std::size_t capacity = std::max({need, 2 * capacity_, std::size_t(4096)});
        auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
        if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
        data_ = std::move(bigger);
        capacity_ = capacity;
    }
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0, capacity_ = 0;
};

void append_utf8(TextBuffer& out, PyObject* text) {
    if (PyUnicode_IS_COMPACT_ASCII(text)) {  // the characters are the UTF-8 bytes
        out.append(static_cast<const char*>(PyUnicode_DATA(text)), std::size_t(PyUnicode_GET_LENGTH(text)));
        return;
    }
    Py_ssize_t size;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) throw py::error_already_set();  // text without a UTF-8 form (lone surrogates)
    out.append(data, std::size_t(size));
}

// Appends `str(obj)` in UTF-8. Texts, None, booleans and plain floats and integers are written
// directly (the same characters the interpreter writes); anything else by the interpreter.
void append_text(TextBuffer& out, PyObject* obj) {
    if (PyUnicode_CheckExact(obj)) return append_utf8(out, obj);
    char buf[kernels::kValueTextMax];
    std::size_t n = 0;
    if (obj == Py_None) {
        n = 4;
        std::copy_n("None", 4, buf);
    } else if (PyBool_Check(obj)) {
        n = kernels::write_bool(obj == Py_True, buf);
    } else if (PyFloat_CheckExact(obj)) {
        n = kernels::write_float(PyFloat_AS_DOUBLE(obj), buf);
    } else if (PyLong_CheckExact(obj)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
        if (!overflow) n = kernels::write_int(v, buf);
    }
    if (n > 0) {
        out.append(buf, n);
        return;
    }
    PyObject* text = PyObject_Str(obj);
    if (!text) throw py::error_already_set();
    try {
        append_utf8(out, text);
    } catch (...) {
        Py_DECREF(text);
        throw;
    }
    Py_DECREF(text);
}

// The row text of `row` (a table row as a Series): its plain values written by `str()`, joined by "|".
std::string row_text(py::handle row) {
    py::list values = row.attr("to_list")();
    TextBuffer out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out.append("|", 1);
        append_text(out, PyList_GET_ITEM(values.ptr(), Py_ssize_t(i)));
    }
    return std::string(out.data(), out.size());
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

// Where each column's values come from: a NumPy array the kernel formats itself, or a sequence of
// Python objects whose texts are written batch by batch.
class TableSource {
public:
    struct Column {
        HashColumn::Kind kind;
        const char* data;          // numeric: the first value
        std::size_t stride;        // numeric: bytes from one value to the next
        PyObject* const* objects;  // text: the objects of every row
    };

    // Numeric column: `values` converted by NumPy to `dtype`, read as `kind`. An array of that type
    // already (a column of a table's block, say) is read in place, whatever its step.
    void numeric(py::handle values, const char* dtype, HashColumn::Kind kind) {
        py::object obj = py::reinterpret_borrow<py::object>(values);
        if (!in_place(obj, dtype)) obj = np().attr("ascontiguousarray")(values, py::arg("dtype") = dtype);
        auto arr = py::reinterpret_borrow<py::array>(obj);
        columns_.push_back({kind, static_cast<const char*>(arr.data()), std::size_t(arr.strides(0)), nullptr});
        keep_.push_back(std::move(obj));
    }
    // Column of objects (a list or a one-dimensional array) written by `str()`.
    void objects(py::handle values) {
        py::object obj = py::reinterpret_borrow<py::object>(values);
        PyObject* const* items;
        if (PyList_Check(obj.ptr())) {
            items = PySequence_Fast_ITEMS(obj.ptr());
        } else {
            obj = np().attr("ascontiguousarray")(values, py::arg("dtype") = "O");
            items = static_cast<PyObject* const*>(py::reinterpret_borrow<py::array>(obj).data());
        }
        columns_.push_back({HashColumn::Kind::Text, nullptr, 0, items});
        keep_.push_back(std::move(obj));
    }
    void clear() {
        columns_.clear();
        keep_.clear();
    }

    const std::vector<Column>& columns() const { return columns_; }

private:
    static py::module_ np() { return py::module_::import("numpy"); }
    // Whether `values` is a one-dimensional array of `dtype` (in the machine's byte order) whose
    // values lie at a positive step.
    static bool in_place(py::handle values, const char* dtype) {
        if (!py::isinstance<py::array>(values)) return false;
        auto arr = py::reinterpret_borrow<py::array>(values);
        return arr.ndim() == 1 && arr.strides(0) > 0 && arr.dtype().equal(py::dtype(dtype)) &&
               arr.dtype().byteorder() != '>';
    }
    std::vector<Column> columns_;
    std::vector<py::object> keep_;
};

// The columns of rows [begin, end) as the kernel reads them: numeric columns in place, the texts of
// object columns copied out (so the workers never read an interpreter object).
class Batch {
public:
    void fill(const TableSource& src, std::size_t begin, std::size_t end) {
        columns_.clear();
        texts_.resize(src.columns().size());
        for (std::size_t j = 0; j < src.columns().size(); ++j) {
            const auto& c = src.columns()[j];
            if (c.kind == HashColumn::Kind::Text) {
                auto& t = texts_[j];
                t.write(c.objects + begin, end - begin);
                columns_.push_back({c.kind, t.chars.data(), t.offsets.data()});
            } else {
                columns_.push_back({c.kind, c.data + begin * c.stride, nullptr, c.stride});
            }
        }
    }
    const std::vector<HashColumn>& columns() const { return columns_; }

private:
    struct Texts {
        TextBuffer chars;
        std::vector<std::size_t> offsets;
        // Writes the texts of `n` objects; a run of the same object (missing values) is written once.
        void write(PyObject* const* objects, std::size_t n) {
            chars.clear();
            offsets.resize(n + 1);
            offsets[0] = 0;
            PyObject* last = nullptr;
            for (std::size_t i = 0; i < n; ++i) {
                PyObject* obj = objects[i];
                if (PyUnicode_CheckExact(obj) && PyUnicode_IS_COMPACT_ASCII(obj)) {  // most texts
                    chars.append(static_cast<const char*>(PyUnicode_DATA(obj)), std::size_t(PyUnicode_GET_LENGTH(obj)));
                } else if (obj == last) {  // the same object as the row before
                    chars.repeat(offsets[i - 1], offsets[i] - offsets[i - 1]);
                } else {
                    append_text(chars, obj);
                }
                last = obj;
                offsets[i + 1] = chars.size();
            }
        }
    };
    std::vector<HashColumn> columns_;
    std::vector<Texts> texts_;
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
    src.clear();
    py::object fn = py::cpp_function([](py::handle row) { return py::str(row_text(row)); });
    py::object rows = df.attr("apply")(fn, py::arg("axis") = 1);
    src.objects(rows.attr("to_numpy")(py::arg("dtype") = "O"));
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
        for (std::size_t j = 0; j < ncols; ++j) src.objects(column(j).attr("to_list")());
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
                src.objects(col.attr("to_numpy")());
                continue;
            }
            if (add_native(src, col.attr("to_numpy")(), d)) continue;
        }
        src.objects(col.attr("_values").attr("astype")("object"));
    }
}

py::int_ hash_pandas_df(py::object df) {
    std::size_t rows = py::len(df);
    if (rows == 0) return py::int_(0);
    auto ncols = df.attr("shape").cast<py::tuple>()[1].cast<std::size_t>();
    TableSource src;
    if (ncols > 0) prepare(src, df, ncols);
    // Two batches: the workers hash one (without the interpreter) while this thread writes the texts
    // of the next. The hasher is declared last so that it has stopped before the batches go.
    Batch batches[2];
    kernels::RowHasher hasher;
    int current = 0;
    for (std::size_t begin = 0; begin < rows; begin += kBatchRows, current ^= 1) {
        std::size_t end = std::min(rows, begin + kBatchRows);
        batches[current].fill(src, begin, end);
        py::gil_scoped_release release;
        hasher.start(batches[current].columns(), end - begin);  // after the previous batch is done
    }
    {
        py::gil_scoped_release release;
        hasher.finish();
    }
    return to_int(hasher.sum());
}

py::int_ hash_columns(py::object row) {
    return to_int(kernels::digest_value(kernels::md5(row_text(row))));
}

}  // namespace

ORVA_MODULE_PART("orva.datasets.utils", "hashing", m) {
    pykit::define(m, "hash_columns", pykit::as_written("(row)"),
                  [](const pykit::Args& a) { return hash_columns(a["row"]); });
    pykit::define(m, "hash_pandas_df", pykit::as_written("(df)"),
                  [](const pykit::Args& a) { return hash_pandas_df(a["df"]); });

    py::object pd = py::module_::import("pandas");
    py::object timestamp = pd.attr("Timestamp");
    py::object nat_type = py::type::of(pd.attr("NaT"));
    py::object base = py::module_::import("json").attr("JSONEncoder");
    pykit::ClassBuilder(m, "PdEncoder")
        .base(base)
        .define("default", pykit::as_written("(self, obj)"),
                [timestamp, nat_type, base](const pykit::Args& a) -> py::object {
                    py::object obj = a["obj"];
                    if (py::isinstance(obj, timestamp) || py::isinstance(obj, nat_type)) return py::str(obj);
                    return base.attr("default")(a["self"], obj);
                })
        .build();
}
