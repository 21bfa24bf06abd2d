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

// `__table_args__` holding one unique index `name` over `columns`. Rows looked up by those columns
// are then created at most once, also by concurrent writers (see get_or_create_row). The migration
// script that adds the key to older databases creates the index under the same name.
inline py::tuple unique_key(const char* name, std::initializer_list<const char*> columns) {
    py::list args;
    args.append(name);
    for (const char* c : columns) args.append(c);
    return py::make_tuple(sqlalchemy().attr("Index")(*args, py::arg("unique") = true));
}

// An enumeration column of `enum_class`: members and their names are written; any other string is
// refused when the row is written.
inline py::object enum_column(py::object enum_class) {
    return column(sa_type("Enum")(enum_class, py::arg("validate_strings") = true));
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

// Runs `body` as one unit of work of `session`: when it fails, the session is rolled back (so that
// the thread's next database work finds it usable) and the error propagates unchanged.
template <typename F>
auto in_unit(py::handle session, F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (py::error_already_set&) {
        // A failing rollback must not replace the error being reported.
        try {
            session.attr("rollback")();
        } catch (py::error_already_set&) {
        }
        throw;
    } catch (...) {
        try {
            session.attr("rollback")();
        } catch (py::error_already_set&) {
        }
        throw;
    }
}

// The row of `record_type` whose columns equal `key`; when there is none, it is inserted with
// `key` and `values` in the session's transaction. Atomic under concurrent writers: the table has
// a unique key on the columns of `key`, the insert does nothing when another writer's row holds
// them, and the row read back is then the other writer's. `created`, when given, tells whether
// this call inserted the row.
inline py::object get_or_create_row(py::handle session, py::handle record_type, py::dict key,
                                    py::dict values = py::dict(), bool* created = nullptr) {
    auto lookup = [&] {
        return session.attr("query")(record_type).attr("filter_by")(**key).attr("first")();
    };
    if (created) *created = false;
    py::object found = lookup();
    if (!found.is_none()) return found;
    py::object table = record_type.attr("__table__");
    std::string dialect = py::str(session.attr("get_bind")().attr("dialect").attr("name"));
    py::dict row;
    for (auto item : values) row[item.first] = item.second;
    for (auto item : key) row[item.first] = item.second;
    if (dialect == "sqlite" || dialect == "postgresql") {
        py::object insert = py::module_::import(("sqlalchemy.dialects." + dialect).c_str()).attr("insert");
        py::object statement = insert(table).attr("values")(**row).attr("on_conflict_do_nothing")();
        // Whether a row went in: the key it returns where the server can return one (the count of
        // rows is not reported alongside the key returned implicitly), else the count.
        const bool returning = created && session.attr("get_bind")().attr("dialect").attr("insert_returning").cast<bool>();
        if (returning) statement = statement.attr("returning")(*table.attr("primary_key").attr("columns"));
        py::object result = session.attr("execute")(statement);
        if (created)
            *created = returning ? !result.attr("first")().is_none() : result.attr("rowcount").cast<long long>() == 1;
    } else {
        // Other servers: insert in a savepoint; a duplicate key means another writer was first.
        py::object nested = session.attr("begin_nested")();
        try {
            session.attr("add")(record_type(**row));
            nested.attr("commit")();
            if (created) *created = true;
        } catch (py::error_already_set& e) {
            if (!e.matches(py::module_::import("sqlalchemy.exc").attr("IntegrityError"))) throw;
            nested.attr("rollback")();
        }
    }
    found = lookup();
    if (found.is_none()) pykit::raise(PyExc_RuntimeError, "A row inserted into " + text(table.attr("name")) + " is missing");
    return found;
}

}  // namespace orva::db::models
