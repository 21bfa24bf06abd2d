// Helpers for the table modules of orva.db.models: the declarative classes are built with
// SQLAlchemy's own Column, ForeignKey and relationship, only assembled from C++.
#pragma once

#include "pykit/pykit.hpp"

#include <utility>

namespace orva::db::models {

namespace py = pybind11;

inline py::module_ sqlalchemy() { return py::module_::import("sqlalchemy"); }
inline py::module_ orm() { return py::module_::import("sqlalchemy.orm"); }

// A SQLAlchemy type by name ("String", "Integer" ...), uninstantiated.
inline py::object sa_type(const char* name) { return sqlalchemy().attr(name); }

// Column(type, *args, **kwargs).
template <typename... A>
py::object column(py::object type, A&&... args) {
    return sqlalchemy().attr("Column")(std::move(type), std::forward<A>(args)...);
}

inline py::object foreign_key(const char* target) { return sqlalchemy().attr("ForeignKey")(target); }

// relationship(target, **options).
template <typename... A>
py::object relationship(A&&... args) {
    return orm().attr("relationship")(std::forward<A>(args)...);
}

// The naive current UTC time, as column defaults take it.
inline py::object utcnow() { return py::module_::import("datetime").attr("datetime").attr("utcnow"); }
// The naive current local time.
inline py::object localnow() { return py::module_::import("datetime").attr("datetime").attr("now"); }

// String primary key whose default is a new short unique identifier, drawn at insert.
inline py::object short_id_key() {
    return column(sa_type("String"), py::arg("primary_key") = true,
                  py::arg("default") = py::module_::import("shortuuid").attr("uuid"));
}
// "created": the current UTC time at insert; "modified": the current UTC time at each update.
inline py::object created_column() { return column(sa_type("TIMESTAMP"), py::arg("default") = utcnow()); }
inline py::object modified_column() { return column(sa_type("TIMESTAMP"), py::arg("onupdate") = utcnow()); }

// A class builder for a table class on the declarative base.
inline pykit::ClassBuilder table(py::module_& m, const char* name, const char* tablename) {
    pykit::ClassBuilder b(m, name);
    b.base(py::module_::import("orva.db.models.base").attr("Base"));
    b.attr("__tablename__", py::str(tablename));
    return b;
}

// `left == right` as an SQL expression.
inline py::object equals(py::handle left, py::handle right) { return left.attr("__eq__")(right); }

// A NumPy scalar as the plain Python number it holds; anything else unchanged. Database drivers
// bind NumPy integers (and floats other than 64-bit) as raw bytes, so numbers computed with NumPy
// pass through here before they reach a numeric column.
inline py::object plain_number(py::handle v) {
    static PyObject* generic = py::object(py::module_::import("numpy").attr("generic")).release().ptr();
    int r = PyObject_IsInstance(v.ptr(), generic);
    if (r < 0) throw py::error_already_set();
    return r ? py::object(v.attr("item")()) : py::reinterpret_borrow<py::object>(v);
}

// Text form of a value as str() gives it (None included).
inline std::string text(py::handle v) { return py::str(v).cast<std::string>(); }

}  // namespace orva::db::models
