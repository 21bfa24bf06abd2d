// orva.datasets.pandas.base_pandas_dataset, row checks: the rows that break a data rule (the column
// that should hold the smaller value holds the greater one, duplicate rows, missing identifiers),
// each labelled with an identifier a report can show, handed out by pandas' row iterator.
#include "pykit/idioms.hpp"
#include "orva/datasets/pandas/base_pandas_dataset.hpp"

namespace py = pybind11;

namespace {

py::object pandas() {
    static auto* pd = new py::object(py::module_::import("pandas"));  // kept for the life of the process
    return *pd;
}

using pykit::contains;

bool empty(py::handle sequence) { return py::len(sequence) == 0; }

// `a > b` as Python evaluates it (element-wise on columns).
py::object greater(py::handle a, py::handle b) {
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_GT);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The features and the target side by side, the table every check starts from.
py::object features_and_target(py::handle self) {
    py::list parts;
    parts.append(self.attr("all_features"));
    parts.append(self.attr("target"));
    return pandas().attr("concat")(parts, py::arg("axis") = 1);
}

// Raises the check's error for the first name of `ids` that is not an identifier feature.
void check_ids(py::handle self, py::handle ids) {
    py::object known = self.attr("id_feature_names");
    for (py::handle aid : ids)
        if (!contains(known, aid))
            pykit::raise(PyExc_ValueError, py::str(aid).cast<std::string>() + " is not a valid id feature.");
}

// Sets the column `label` of every row of `table` to its identifier label over `ids`: "name=value"
// for each identifier, joined by "|", the value as the row-wise application hands the row over.
void label_rows(py::object table, const char* label, py::object ids) {
    if (empty(table)) {  // no row is reported: nothing to label (nor to look up)
        table[label] = py::list();
        return;
    }
    py::object fn = py::cpp_function([ids](py::handle row) {
        py::list parts;
        py::str pattern("{}={}");
        for (py::handle aid : ids) parts.append(pattern.format(aid, row[aid]));
        return py::str("|").attr("join")(parts);
    });
    table[label] = table.attr("apply")(fn, py::arg("axis") = 1);
}

// Numbers the rows of `table` 0, 1, 2, ... in the column `label`.
void number_rows(py::object table, const char* label) {
    table[label] = py::module_::import("numpy").attr("arange")(py::len(table));
}

}  // namespace

namespace orva::base_pandas_dataset {

py::object ordering_violations(py::handle self, py::object table, py::object gt_feature, py::object lt_feature,
                               py::object ids) {
    if (ids.is_none()) ids = self.attr("id_feature_names");
    if (!empty(ids)) check_ids(self, ids);
    else number_rows(table, "order_violation_id");  // every row's position, before filtering
    // The violations: the smaller column holds the greater value. The columns are compared
    // directly; a missing value on either side is no violation.
    py::object violations = greater(table[lt_feature], table[gt_feature]);
    py::object kept = table.attr("loc")[violations].attr("copy")();
    if (!empty(ids)) label_rows(kept, "order_violation_id", ids);
    py::list selected;
    selected.append("order_violation_id");
    selected.append(lt_feature);
    selected.append(gt_feature);
    return kept[selected].attr("iterrows")();
}

}  // namespace orva::base_pandas_dataset

namespace {

py::object check_column_ordering_violations(py::object self, py::object gt_feature, py::object lt_feature,
                                            py::object ids) {
    py::object names = self.attr("all_feature_names");
    py::object target = self.attr("target_name");
    for (py::handle name : {gt_feature, lt_feature})
        if (!contains(names, name) && !py::reinterpret_borrow<py::object>(name).equal(target))
            pykit::raise(PyExc_ValueError, "Feature or target " + py::str(name).cast<std::string>() + " does not exist.");
    return orva::base_pandas_dataset::ordering_violations(self, features_and_target(self), gt_feature, lt_feature,
                                                          ids);
}

py::object check_duplicate_row_violations(py::object self, py::object duplicate_features_subset, py::object ids) {
    if (ids.is_none()) ids = self.attr("id_feature_names");
    if (!empty(ids)) check_ids(self, ids);
    py::object subset = duplicate_features_subset.is_none() ? self.attr("all_feature_names") : duplicate_features_subset;
    py::list columns = py::module_::import("builtins").attr("sorted")(py::set(subset));
    py::object table = features_and_target(self);
    // Rows with equal values in every grouping column, missing values included (they are equal to
    // one another here), form a group; each row learns the size of its group.
    py::object groups = table.attr("groupby")(columns, py::arg("dropna") = false, py::arg("observed") = true);
    table["duplicate_count"] = groups[columns[0]].attr("transform")("size");
    py::object kept = table[greater(table["duplicate_count"], py::int_(1))].attr("copy")();
    if (!empty(ids)) label_rows(kept, "duplicate_record_id", ids);
    else number_rows(kept, "duplicate_record_id");
    return kept.attr("drop")(py::arg("columns") = "duplicate_count").attr("iterrows")();
}

py::object check_missing_ids(py::object self, py::object id_feature, py::object primary_ids) {
    if (primary_ids.is_none()) {
        // The other identifier features, in their own order.
        py::list others;
        for (py::handle name : self.attr("id_feature_names"))
            if (!py::reinterpret_borrow<py::object>(name).equal(id_feature) && !contains(others, name))
                others.append(name);
        primary_ids = others;
    }
    py::object table = self.attr("all_features").attr("copy")();
    if (empty(primary_ids)) number_rows(table, "missing_record_id");
    py::object kept = table[table[id_feature].attr("isnull")()].attr("copy")();
    if (!empty(primary_ids)) label_rows(kept, "missing_record_id", primary_ids);
    return kept.attr("iterrows")();
}

}  // namespace

ORVA_MODULE_PART("orva.datasets.pandas.base_pandas_dataset", "row_checks", m) {
    namespace bpd = orva::base_pandas_dataset;
    bpd::add_method(m, "check_column_ordering_violations",
                    "(self, gt_feature: str, lt_feature: str, ids: Optional[Tuple[str, ...]] = None) -> Iterable",
                    [](const pykit::Args& a) {
                        return check_column_ordering_violations(a["self"], a["gt_feature"], a["lt_feature"], a["ids"]);
                    });
    bpd::add_method(m, "check_duplicate_row_violations",
                    "(self, duplicate_features_subset: Optional[Tuple[str, ...]] = None, "
                    "ids: Optional[Tuple[str, ...]] = None) -> Iterable",
                    [](const pykit::Args& a) {
                        return check_duplicate_row_violations(a["self"], a["duplicate_features_subset"], a["ids"]);
                    });
    bpd::add_method(m, "check_missing_ids",
                    "(self, id_feature: str, primary_ids: Optional[List[str]] = None) -> Iterable",
                    [](const pykit::Args& a) {
                        return check_missing_ids(a["self"], a["id_feature"], a["primary_ids"]);
                    });
}
