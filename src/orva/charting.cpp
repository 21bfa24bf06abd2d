// orva.charting: the stored summaries behind the dashboard's charts. A dataset's histogram summary
// (one histogram per column, in one row) and its data profile (one row per profiled feature) are
// computed and stored at most once per content checksum, also by concurrent writers, and each
// stored row is announced.
#include "pykit/idioms.hpp"
#include "orva/db/events.hpp"
#include "orva/db/models/table.hpp"

namespace py = pybind11;
using orva::db::models::plain_number;

namespace {

constexpr const char* kModule = "orva.charting";

pykit::ModuleGlobals module_globals(kModule);
py::object global(const char* name) { return module_globals.get(name); }

void announce(const char* event, py::handle row) {
    namespace ev = orva::db::events;
    ev::handle_event(ev::event(event), py::make_tuple(row));
}

using pykit::contains;

py::object generate_summary_histograms(py::object dataset, py::object) {
    py::object key = dataset.attr("overall_checksum");
    py::object s = global("get_session")();
    py::object table = global("ChartSubmission");
    py::object found =
        s.attr("query")(table).attr("filter_by")(py::arg("hash") = key).attr("one_or_none")();
    if (!found.is_none()) {
        global("log").attr("info")("Histogram summary already created for this data.");
        announce("SUMMARY_CREATED", found);
        return found.attr("summary");
    }
    py::list names(dataset.attr("all_feature_names"));
    names.append(dataset.attr("target_name"));
    if (py::bool_(dataset.attr("has_predictions"))) names.append(dataset.attr("prediction_name"));
    py::object dates = dataset.attr("date_feature_names");
    py::object ids = dataset.attr("id_feature_names");
    py::dict summary;
    for (py::handle name : names) {
        if (contains(dates, name) || contains(ids, name)) continue;
        summary[name] = dataset.attr("histogram")(name);
    }
    // Stored once per checksum: when another writer stored it meanwhile, its row is the one kept.
    py::dict by_hash, values;
    by_hash["hash"] = key;
    values["summary"] = summary;
    py::object row = orva::db::models::in_unit(s, [&] {
        py::object stored = orva::db::models::get_or_create_row(s, table, by_hash, values);
        s.attr("commit")();
        return stored;
    });
    global("log").attr("info")("Created histogram summary of data (" + std::to_string(py::len(summary)) + " fields)");
    announce("SUMMARY_CREATED", row);
    return std::move(summary);
}

py::list create_data_profile_records(py::object profile) {
    py::object table = global("DataFeatureProfile");
    py::object hash = profile.attr("hash");
    py::list rows;
    for (py::handle feature : profile.attr("feature_profiles"))
        rows.append(table(py::arg("hash") = hash, py::arg("feature") = feature.attr("feature"),
                          py::arg("type") = feature.attr("type").attr("value"),
                          py::arg("distinct_values") = plain_number(feature.attr("distinct_values")),
                          py::arg("maximum_value") = plain_number(feature.attr("maximum")),
                          py::arg("minimum_value") = plain_number(feature.attr("minimum")),
                          py::arg("num_missing_values") = plain_number(feature.attr("missing_values")),
                          py::arg("percentage_missing_values") =
                              plain_number(feature.attr("missing_values_percentage")),
                          py::arg("condition") = feature.attr("condition")));
    return rows;
}

// Stores `row` (a new, unsaved profile row) unless a row of its checksum, feature and condition is
// stored already, by this or by another writer; returns the row this call inserted, or None.
py::object store_profile_row(py::object s, py::handle row) {
    py::object table = global("DataFeatureProfile");
    py::dict key, values;
    for (const char* column : {"hash", "feature", "condition"}) key[column] = row.attr(column);
    for (py::handle column : table.attr("__table__").attr("columns")) {
        py::object name = column.attr("name");
        py::object value = py::getattr(row, name, py::none());
        if (!key.contains(name) && !value.is_none()) values[name] = value;
    }
    bool created = false;
    py::object stored = orva::db::models::get_or_create_row(s, table, key, values, &created);
    return created ? stored : py::none();
}

void generate_data_profile(py::object dataset, py::object group_by) {
    py::object key = dataset.attr("overall_checksum");
    py::object s = global("get_session")();
    py::object found =
        s.attr("query")(global("DataFeatureProfile")).attr("filter_by")(py::arg("hash") = key).attr("first")();
    if (!found.is_none()) {
        global("log").attr("info")("Data Profile already created for dataset");
        return;
    }
    py::object profile = dataset.attr("generate_data_profile")(py::arg("group_by") = group_by);
    global("log").attr("info")(py::str("Generated data profile for dataset with hash ") + py::str(key));
    py::list rows = global("create_data_profile_records")(profile);
    // Each row is inserted unless another writer stored it meanwhile; only the rows this call
    // stored are announced.
    py::list stored;
    orva::db::models::in_unit(s, [&] {
        for (py::handle row : rows) {
            py::object mine = store_profile_row(s, row);
            if (!mine.is_none()) stored.append(mine);
        }
        s.attr("commit")();
    });
    for (py::handle row : stored) announce("DATA_PROFILE_CREATED", row);
}

}  // namespace

ORVA_MODULE("orva.charting", m) {
    module_globals.bind(m);
    pykit::import_names(m, "orva.db.models", {"ChartSubmission", "DataFeatureProfile", "get_session"});
    pykit::import_names(m, "orva.db.events", {"Events", "handle_event"});
    m.attr("log") = pykit::logger(kModule);

    using pykit::as_written;
    pykit::with_doc(pykit::define(m, "generate_summary_histograms", as_written("(dataset, bins=15)"),
                                  [](const pykit::Args& a) { return generate_summary_histograms(a["dataset"], a["bins"]); }),
                    "Generates summary histograms of a dataframe");
    pykit::with_doc(pykit::define(m, "create_data_profile_records", as_written("(adata_profile)"),
                                  [](const pykit::Args& a) { return create_data_profile_records(a["adata_profile"]); }),
                    "One new feature-profile row per feature profile of the data profile.");
    pykit::with_doc(pykit::define(m, "generate_data_profile", as_written("(dataset, group_by=None)"),
                                  [](const pykit::Args& a) { generate_data_profile(a["dataset"], a["group_by"]); }),
                    "Stores the data profile of the dataset's content, once per content checksum.");
    // Bin labels follow the one rule the datasets' histograms use.
    pykit::import_names(m, "orva.datasets.utils", {"str_index"});
}
