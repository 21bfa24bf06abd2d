// orva.transforms: small stateless transforms of a table: unknown placeholders to missing values,
// dropping incomplete rows, and label-encoding categorical columns (and back). Each transform is a
// class whose operations are static methods that accept and ignore further keyword arguments.
#include "pykit/pykit.hpp"

namespace py = pybind11;

namespace {

py::object pandas() { return py::module_::import("pandas"); }
py::object numpy() { return py::module_::import("numpy"); }

bool is_frame(py::handle data) { return py::isinstance(data, pandas().attr("DataFrame")); }
bool is_array(py::handle data) { return py::isinstance(data, numpy().attr("ndarray")); }

py::object convert_unknown_to_nan(py::object data, py::object unknown_symbol, py::kwargs) {
    if (is_frame(data)) return py::make_tuple(data.attr("replace")(unknown_symbol, numpy().attr("nan")), py::none());
    // An array is handed back as it is.
    if (is_array(data)) return py::make_tuple(data, py::none());
    return py::none();
}

py::object dropna(py::object data, py::kwargs) {
    if (is_frame(data)) return py::make_tuple(data.attr("dropna")(), py::none());
    if (is_array(data)) {
        py::object incomplete = numpy().attr("isnan")(data).attr("any")(py::arg("axis") = 1);
        return py::make_tuple(data[incomplete.attr("__invert__")()], py::none());
    }
    return py::none();
}

void require_columns(py::handle cont_col, py::handle cat_col) {
    if (cat_col.is_none())
        pykit::raise(PyExc_ValueError,
                     "'cat_col' must not be empty. Please pass in the" + std::string(30, ' ') +
                         "list of columns with categorical data ");
    if (cont_col.is_none())
        pykit::raise(PyExc_ValueError,
                     "'cont_col' must not be empty. Please pass in the" + std::string(29, ' ') +
                         "list of columns with continuous data ");
}

// The columns of `data` named in `cont_col` beside the columns of `coded`, aligned on the index.
// `coded` is built on the index of `data`, so that it lines up even when it has no column.
py::object beside_continuous(py::object data, py::object cont_col, py::dict coded) {
    py::object pd = pandas();
    py::object coded_frame = pd.attr("DataFrame")(coded, py::arg("index") = data.attr("index"));
    return pd.attr("concat")(py::make_tuple(data[py::list(cont_col)], coded_frame), py::arg("axis") = 1);
}

py::tuple encode_labels(py::object data, py::object cont_col, py::object cat_col, py::kwargs) {
    if (!is_frame(data)) pykit::raise(PyExc_TypeError, "'data' must be a Pandas DataFrame object");
    py::list columns(data.attr("columns"));
    require_columns(cont_col, cat_col);

    py::object label_encoder = py::module_::import("sklearn.preprocessing").attr("LabelEncoder");
    py::dict encoders;
    py::dict codes;
    for (py::handle name : cat_col) {
        py::object encoder = label_encoder();
        py::object text = data[name].attr("astype")(py::module_::import("builtins").attr("str"));
        encoder.attr("fit")(text);
        encoders[name] = encoder;
        codes[name] = encoder.attr("transform")(text);
    }
    py::object joined = beside_continuous(data, cont_col, codes);
    // Column names given as NumPy text (as the column guess returns them) would otherwise name the
    // coded columns: the table keeps the labels of `data`.
    py::object encoded = joined[columns].attr("copy")();
    encoded.attr("columns") = data.attr("columns");
    return py::make_tuple(encoded, encoders);
}

py::object decode_labels(py::object encoder, py::object data, py::object cont_col, py::object cat_col, py::kwargs) {
    require_columns(cont_col, cat_col);
    py::dict values;
    for (py::handle name : cat_col) values[name] = encoder[name].attr("inverse_transform")(data[name]);
    return beside_continuous(data, cont_col, values).attr("copy")();
}

}  // namespace

ORVA_MODULE("orva.transforms", m) {
    py::module_::import("numpy");
    py::module_::import("pandas");
    m.attr("LabelEncoder") = py::module_::import("sklearn.preprocessing").attr("LabelEncoder");

    using pykit::as_written;
    pykit::ClassBuilder(m, "ConvertUnknownToNaN")
        .doc("Replaces a placeholder for unknown values by missing values.")
        .define_staticmethod("encode", as_written("(data=None, unknown_symbol='?', **kwargs)"),
                             [](const pykit::Args& a) {
                                 return convert_unknown_to_nan(a["data"], a["unknown_symbol"], py::kwargs());
                             })
        .build();

    pykit::ClassBuilder(m, "Dropna")
        .doc("Drops the rows that hold a missing value.")
        .define_staticmethod("encode", as_written("(data=None, **kwargs)"),
                             [](const pykit::Args& a) { return dropna(a["data"], py::kwargs()); })
        .build();

    pykit::ClassBuilder(m, "EncodeLabels")
        .doc("Replaces categorical columns by integer label codes, and back.")
        .define_staticmethod("encode", as_written("(data=None, cont_col=None, cat_col=None, **kwargs)"),
                             [](const pykit::Args& a) {
                                 return encode_labels(a["data"], a["cont_col"], a["cat_col"], py::kwargs());
                             })
        .define_staticmethod("decode", as_written("(encoder=None, data=None, cont_col=None, cat_col=None, **kwargs)"),
                             [](const pykit::Args& a) {
                                 return decode_labels(a["encoder"], a["data"], a["cont_col"], a["cat_col"],
                                                      py::kwargs());
                             })
        .build();
}
