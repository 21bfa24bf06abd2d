// orva.pipelines.steps, protected: the steps that study the segments a labelling step recorded in
// the store. ProtectedStatsStep compares the privileged and unprivileged groups of every segment
// (volume, sample size and skew, proxy features, differing feature-target association, bias metric)
// and reports issues, aggregates and summary tables; ProfilerStep indexes every feature of every
// segment against the whole population; TargetLeakageStep and DemographicLeakageStep look for
// features that reveal the target or the protected attribute within a segment.
#include "orva/pipelines/coded_view.hpp"
#include "orva/pipelines/steps_segments.hpp"
#include "kernels/correlation.hpp"
#include "kernels/row_subsets.hpp"
#include "kernels/summation.hpp"
#include "kernels/thread_pool.hpp"
#include "pykit/idioms.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace py = pybind11;
using namespace orva::segment_steps;
namespace kernels = orva::kernels;

namespace {

pykit::ModuleGlobals module_globals("orva.pipelines.steps");

using py::literals::operator""_a;
using pykit::rich_compare;
using pykit::span_of;

// A list of texts, for column lists.
py::list names(std::initializer_list<const char*> items) {
    py::list out;
    for (const char* item : items) out.append(item);
    return out;
}

py::object column(py::handle rows, py::handle i) {
    return rows[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
}

// A NumPy array itself (no subclass: a masked array indexes otherwise).
bool plain_array(py::handle a) { return py::type::of(a).is(py::module_::import("numpy").attr("ndarray")); }

// `mask` as an array when it is a one-dimensional array of truth values over all `rows` rows, as
// the labelling steps record masks; none for any other mask, which then indexes as it is.
std::optional<py::array> row_flags(py::handle mask, py::ssize_t rows) {
    if (!plain_array(mask)) return std::nullopt;
    auto a = py::reinterpret_borrow<py::array>(mask);
    if (a.ndim() != 1 || a.dtype().kind() != 'b' || a.shape(0) != rows) return std::nullopt;
    return a;
}

// The positions of the rows that `mask` picks, when row_flags reads it; none otherwise.
py::object row_positions(py::handle mask, py::ssize_t rows) {
    auto flags = row_flags(mask, rows);
    return flags ? py::module_::import("numpy").attr("flatnonzero")(*flags) : py::object(py::none());
}

using Positions = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// The row positions `positions` (an array of integers) as int64, in place where they are.
Positions as_positions(py::handle positions) {
    auto p = Positions::ensure(positions);
    if (!p) throw py::error_already_set();
    return p;
}

// Runs `work` without the GIL where the rows are many enough to pay for the switch.
template <typename Work>
void unlocked(std::size_t rows, Work work) {
    if (rows < 4096) {
        work();
        return;
    }
    py::gil_scoped_release release;
    work();
}

// The values at `positions` (see as_positions) of a column of floats whose values lie `stride`
// apart from `column` on, as a new array: gathered in pieces on threads where they are many.
py::object gathered(const double* column, std::size_t stride, py::handle positions) {
    Positions p = as_positions(positions);
    auto picked = span_of(p);
    py::array_t<double> out(static_cast<py::ssize_t>(picked.size()));
    double* data = out.mutable_data();
    unlocked(picked.size(), [&] {
        const kernels::Pieces pieces(picked.size(), kernels::kPieceRows);
        kernels::spread(pieces.count, picked.size(), [&](std::size_t k) {
            kernels::gather_rows(column, stride, picked.subspan(pieces.from(k), pieces.to(k) - pieces.from(k)),
                                 data + pieces.from(k));
        });
    });
    return out;
}

// `values[mask]`, taken at `positions` (the rows of `mask`, see row_positions) when there are some
// and `values` is a one-dimensional array: the same values, found without a pass over every row.
py::object pick(py::handle values, py::handle mask, py::handle positions) {
    if (!positions.is_none() && plain_array(values) && py::reinterpret_borrow<py::array>(values).ndim() == 1) {
        auto a = py::reinterpret_borrow<py::array>(values);
        if (py::isinstance<py::array_t<double>>(a) && a.strides(0) == sizeof(double))
            return gathered(static_cast<const double*>(a.data()), 1, positions);
        return values[positions];
    }
    return values[mask];
}

// The number of rows of a table of `rows` rows that `mask` selects: its true entries when
// row_flags reads it, otherwise `len(table()[mask])`.
template <typename Table>
py::int_ selected_rows(Table table, py::handle mask, py::ssize_t rows) {
    if (auto flags = row_flags(mask, rows)) return py::int_(py::module_::import("numpy").attr("count_nonzero")(*flags));
    return selected_count(table(), mask);
}

using Flags = py::array_t<bool, py::array::c_style | py::array::forcecast>;

// Truth values (an array) as bytes, in place where they are contiguous.
Flags as_flags(py::handle values) {
    auto f = Flags::ensure(values);
    if (!f) throw py::error_already_set();
    return f;
}
const std::uint8_t* bytes_of(const Flags& f) { return reinterpret_cast<const std::uint8_t*>(f.data()); }

// Positions (int64 arrays) of the rows of a mask, and of its rows in each of two groups.
struct MaskRows {
    py::object all = py::none(), first = py::none(), second = py::none();
};

// The rows of every mask of `masks` over a table of `rows` rows, found on threads: their
// positions where row_flags reads the mask (those row_positions gives), none otherwise; with
// `groups` (two arrays of truth values over every row), the positions of the mask's rows in each.
std::vector<MaskRows> rows_of_masks(const std::vector<py::object>& masks, py::ssize_t rows,
                                    const std::pair<Flags, Flags>* groups = nullptr) {
    const std::size_t n = static_cast<std::size_t>(rows);
    std::vector<std::optional<Flags>> flags(masks.size());
    for (std::size_t k = 0; k < masks.size(); ++k)
        if (auto f = row_flags(masks[k], rows)) flags[k] = as_flags(*f);
    struct Found {
        std::vector<std::int64_t> all, first, second;
    };
    std::vector<Found> found(masks.size());
    {
        py::gil_scoped_release release;
        kernels::spread(masks.size(), n * masks.size(), [&](std::size_t k) {
            if (!flags[k]) return;
            Found& f = found[k];
            f.all = kernels::flagged_positions(bytes_of(*flags[k]), n);
            if (!groups) return;
            const std::uint8_t *a = bytes_of(groups->first), *b = bytes_of(groups->second);
            for (const std::int64_t row : f.all) {
                if (a[row]) f.first.push_back(row);
                if (b[row]) f.second.push_back(row);
            }
        });
    }
    auto array = [](const std::vector<std::int64_t>& v) { return Positions(static_cast<py::ssize_t>(v.size()), v.data()); };
    std::vector<MaskRows> out(masks.size());
    for (std::size_t k = 0; k < masks.size(); ++k) {
        if (!flags[k]) continue;
        out[k].all = array(found[k].all);
        if (groups) out[k].first = array(found[k].first), out[k].second = array(found[k].second);
    }
    return out;
}

// The coded feature matrix (rows x features, row-major floats as the coded view makes them): a
// segment's values of one feature are gathered from that feature's column at the segment's row
// positions, rather than copying the segment's rows of every feature first. Values are those of
// `matrix[mask][:, i]`. A column gathered for many segments is first copied out on its own, so
// that the gathers read its values side by side rather than one row of the matrix each.
struct FeatureColumns {
    py::array_t<double, py::array::c_style | py::array::forcecast> matrix;
    py::ssize_t rows = 0, width = 0;
    // Contiguous copies of the columns, each made on first need (none for a column read in place);
    // made on the interpreter's thread, before any gather that reads them.
    mutable std::vector<std::optional<py::array_t<double>>> apart;

    explicit FeatureColumns(py::handle coded)
        : matrix(py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(coded)) {
        if (!matrix) throw py::error_already_set();
        rows = matrix.ndim() > 0 ? matrix.shape(0) : 0;
        width = matrix.ndim() > 1 ? matrix.shape(1) : 0;
        apart.resize(static_cast<std::size_t>(width));
    }
    // Every row of feature `i`, one contiguous array.
    py::object whole(std::size_t i) {
        set_apart({i});
        return *apart[i];
    }
    // Copies out the columns `which` that are not yet apart, in pieces of rows on threads.
    void set_apart(const std::vector<std::size_t>& which) const {
        std::vector<std::size_t> missing;
        std::vector<double*> to;
        for (std::size_t i : which)
            if (!apart[i]) {
                apart[i].emplace(rows);
                missing.push_back(i), to.push_back(apart[i]->mutable_data());
            }
        if (missing.empty() || rows == 0) return;
        const auto n = static_cast<std::size_t>(rows), w = static_cast<std::size_t>(width);
        const double* data = matrix.data();
        py::gil_scoped_release release;
        const kernels::Pieces pieces(n, std::size_t{1} << 14);
        kernels::spread(pieces.count, n * missing.size(), [&](std::size_t k) {
            for (std::size_t r = pieces.from(k); r < pieces.to(k); ++r)
                for (std::size_t m = 0; m < missing.size(); ++m) to[m][r] = data[r * w + missing[m]];
        });
    }
    // Where feature `i`'s values begin, and the step from one row's to the next.
    std::pair<const double*, std::size_t> values_of(std::size_t i) const {
        if (apart[i]) return {apart[i]->data(), 1};
        return {matrix.data() + i, static_cast<std::size_t>(width)};
    }
    // Feature `i` at `positions` into `out`.
    void gather(std::size_t i, std::span<const std::int64_t> positions, double* out) const {
        auto [values, stride] = values_of(i);
        orva::kernels::gather_rows(values, stride, positions, out);
    }
    // Feature `i` at `positions` as a new array; the column is set apart for this and later gathers.
    py::object at(std::size_t i, py::handle positions) const {
        set_apart({i});
        auto [values, stride] = values_of(i);
        return gathered(values, stride, positions);
    }

    // The rows of one segment.
    struct Part {
        const FeatureColumns* of;
        py::object positions, rows;  // rows: matrix[mask], made only without positions
        py::ssize_t count() const { return positions.is_none() ? py::len(rows) : py::len(positions); }
        py::object feature(std::size_t i) const {
            return positions.is_none() ? column(rows, py::int_(i)) : of->at(i, positions);
        }
    };
    // The rows `mask` selects; `positions` are theirs when known (see row_positions).
    Part part(py::handle mask, py::object positions) const {
        Part p{this, std::move(positions), py::none()};
        if (p.positions.is_none()) p.rows = matrix[mask];
        return p;
    }
    Part part(py::handle mask) const { return part(mask, row_positions(mask, rows)); }
};

// Python `a > b`.
bool greater(py::handle a, py::handle b) { return py::reinterpret_borrow<py::object>(a) > py::reinterpret_borrow<py::object>(b); }

// Sets the column `name` of `frame` to `values` on a new frame (DataFrame.assign): an assignment
// into a frame that shares data with another would warn of chained assignment, since a call from
// native code holds fewer references than the pandas check expects of Python code.
void set_column(py::object& frame, const char* name, py::object values) {
    py::dict columns;
    columns[name] = values;
    frame = frame.attr("assign")(**columns);
}

py::object table(py::handle rows, py::list columns) {
    return py::module_::import("pandas").attr("DataFrame")(rows, "columns"_a = columns);
}

// The rows of `frame` whose `name` column is at least `threshold`.
py::object at_least(py::handle frame, const char* name, py::handle threshold) {
    py::object volume = frame[name];
    return frame.attr("loc")[rich_compare(volume, threshold, Py_GE)];
}

// Column `name` of `frame` taken as `as`, the rows kept by `keep` (a mask of the renamed table).
template <typename Keep>
py::object renamed(py::handle frame, std::initializer_list<std::pair<const char*, const char*>> columns, Keep keep) {
    py::list taken;
    py::dict renames;
    for (const auto& [name, as] : columns) {
        taken.append(name);
        if (std::string(name) != as) renames[name] = as;
    }
    py::object out = frame[taken].attr("rename")("columns"_a = renames);
    return out[keep(out)];
}

// The rows of `frame` grouped by `keys`, each group's `values` collected in a list named `as`.
py::object listed(py::handle frame, py::object keys, const char* values, const char* as) {
    return frame.attr("groupby")(keys)[values].attr("apply")(py::module_::import("builtins").attr("list")).attr("reset_index")(
        "name"_a = as);
}

// The bias metric of every scored segment as a table: its value `equal_opp_diff` and its label
// `segment`. No metrics in the store, or none scored, give the table without rows.
py::object bias_metrics_table(py::handle store) {
    py::module_ pd = py::module_::import("pandas");
    py::object metrics = py::getattr(store, "segment_bias_metrics", py::none());
    if (metrics.is_none() || py::len(metrics) == 0) {
        py::dict columns;
        columns["equal_opp_diff"] = pd.attr("Series")(py::list(), "dtype"_a = "float64");
        columns["segment"] = pd.attr("Series")(py::list(), "dtype"_a = "object");
        return pd.attr("DataFrame")(columns);
    }
    py::object frame = pd.attr("DataFrame").attr("from_dict")(metrics, "orient"_a = "index");
    py::dict zero_name;
    zero_name[py::int_(0)] = "equal_opp_diff";
    frame = frame.attr("rename")("columns"_a = zero_name);
    set_column(frame, "segment", frame.attr("index"));
    return frame;
}

// ---------------------------------------------------------------------------------------------
// Protected-group statistics

// Category codes of every row of a column, ordered as the values sort, missing values -1. Codes
// of a subset of the rows in the same order, its absent categories left out, are the codes that
// Cramér's V gives the subset.
struct WholeCodes {
    std::vector<std::int64_t> codes;
    std::size_t categories = 0;
};

// The codes of a column of floats (-0.0 with 0.0, NaN missing).
WholeCodes float_codes(std::span<const double> values) {
    kernels::CategoryCodes coded = kernels::float_codes(values, true);
    return {std::move(coded.codes), coded.categories};
}

// The codes of a one-dimensional array of numbers as the library's Cramér's V codes the values
// of an array of its type (floats by value, booleans and integers by value); none for an array of
// another type.
std::optional<WholeCodes> whole_codes(py::handle values) {
    if (!plain_array(values)) return std::nullopt;
    auto a = py::reinterpret_borrow<py::array>(values);
    if (a.ndim() != 1) return std::nullopt;
    const char kind = a.dtype().kind();
    const auto itemsize = a.itemsize();
    auto coded = [](auto typed) {
        if (!typed) throw py::error_already_set();
        auto v = span_of(typed);
        WholeCodes out;
        unlocked(v.size(), [&] {
            if constexpr (std::is_same_v<typename decltype(v)::value_type, double>) {
                out = float_codes(v);
            } else {
                kernels::CategoryCodes c = kernels::integer_codes(v, true);
                out = {std::move(c.codes), c.categories};
            }
        });
        return out;
    };
    if (kind == 'f' && itemsize <= 8)
        return coded(py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(a));
    if (kind == 'u' && itemsize == 8)
        return coded(py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>::ensure(a));
    if (kind == 'b' || kind == 'i' || kind == 'u') return coded(as_positions(a));
    return std::nullopt;
}

// Cramér's V of pairs of coded columns over subsets of their rows, counted on threads: the values
// the library's own measure gives those rows (NaN, as a float, for fewer than two rows or a table
// of fewer than two rows or columns).
class CramersBatch {
public:
    std::size_t add(const WholeCodes& rows, const WholeCodes& cols, std::span<const std::int64_t> positions) {
        tasks_.push_back({&rows, &cols, positions});
        total_ += positions.size();
        return tasks_.size() - 1;
    }
    // Counts the tasks added since the last run.
    void run() {
        const std::size_t from = ran_;
        ran_ = tasks_.size();
        py::gil_scoped_release release;
        kernels::spread(ran_ - from, total_, [&](std::size_t k) {
            Task& t = tasks_[from + k];
            if (t.positions.size() < 2) return;
            kernels::CrossTable table = kernels::cross_tabulate_at(t.rows->codes, t.cols->codes, t.rows->categories,
                                                                   t.cols->categories, t.positions);
            if (table.rows < 2 || table.cols < 2) return;
            t.value = kernels::cramers_v(table.counts, table.rows, table.cols);
            t.defined = true;
        });
    }
    py::object value(std::size_t k, py::handle np) const {
        const Task& t = tasks_[k];
        return t.defined ? np.attr("float64")(t.value) : np.attr("nan");
    }

private:
    struct Task {
        const WholeCodes* rows;
        const WholeCodes* cols;
        std::span<const std::int64_t> positions;
        double value = 0.0;
        bool defined = false;
    };
    std::vector<Task> tasks_;
    std::size_t total_ = 0, ran_ = 0;
};

struct ProtectedStats {
    py::object self, pipeline, store, np, pd;
    py::dict threshold_dict, issue_aggregate, proxy_aggregates, correlation_aggregates;
    py::object sb, ib;
    py::object adataset, segment_target, segment_protected;
    // The feature rows the segment masks select: their count, and the rows themselves, made only
    // for a mask that is not an array of truth values over every row.
    py::ssize_t feature_rows = 0;
    py::object segment_data;
    std::optional<WorkingSplit> split;
    // The same rows in the coded view that the measures read.
    std::optional<FeatureColumns> coded_data;
    py::object coded_target, coded_protected;
    py::object sampling_dataframe, sampling_dataframe_clean, sampling_json;
    py::object proxy_dataframe, proxy_dataframe_clean, proxy_json;
    py::object corr_dataframe, corr_dataframe_clean, corr_json;
    // Levels of the protected column and of the target, counted on first need.
    py::ssize_t protected_levels = -1, target_levels = -1;
    // The rows of a segment and of its two groups as positions (int64 arrays): all of them where
    // the mask is an array of truth values over every row, the groups' where theirs are too and the
    // coded columns are arrays over every row; none otherwise.
    struct SegmentRows {
        py::object label, mask, all, priv, unpriv;
    };
    std::vector<SegmentRows> segment_rows;
    bool rows_made = false;
    // Codes of whole columns for Cramér's V, made on first need (none where a column has none).
    std::vector<std::optional<WholeCodes>> feature_codes;
    std::vector<bool> feature_coded;
    std::optional<WholeCodes> target_codes, protected_codes;
    bool references_coded = false;

    py::object field(const char* name) const { return self.attr(name); }

    // The number of feature rows that `mask` selects.
    py::int_ selected(py::handle mask) {
        return selected_rows(
            [&] {
                if (!segment_data) segment_data = split->features();
                return segment_data;
            },
            mask, feature_rows);
    }

    // The issue `name` of the segment `label` with its threshold and nothing else.
    py::object segment_issue(const char* name, py::handle label) {
        return ib.attr("reset")().attr("add_issue_name")(name).attr("add_threshold")(threshold_dict[name]).attr(
            "add_segment")(label).attr("build")();
    }

    void found(const char* name, py::handle issue) { issue_aggregate[name].attr("add_issue_found")(issue); }
    void tested(const char* name) { issue_aggregate[name].attr("add_issue_tested")(); }

    py::object proxy_measure(py::handle feature) {
        if (py::hasattr(store, "measure_dict")) {
            py::object chosen = store.attr("measure_dict")["proxy"];
            if (chosen.contains(feature)) return chosen[feature];
        }
        if (adataset.attr("continuous_features").contains(feature)) {
            // Counted once per run: the protected column is the same for every segment and feature.
            if (protected_levels < 0) protected_levels = py::len(adataset.attr("protected_training").attr("value_counts")());
            return protected_levels <= 2 ? field("binary_continuous_measure") : field("categorical_continuous_measure");
        }
        return field("categorical_categorical_measure");
    }

    py::object correlation_measure(py::handle feature) {
        if (py::hasattr(store, "measure_dict")) {
            py::object chosen = store.attr("measure_dict")["correlation"];
            if (chosen.contains(feature)) return chosen[feature];
        }
        bool target_categorical = truthy(py::getattr(adataset, "target_categorical", py::none()));
        if (adataset.attr("continuous_features").contains(feature) && !target_categorical)
            return field("continuous_continuous_measure");
        if (adataset.attr("categorical_features").contains(feature) && target_categorical)
            return field("categorical_categorical_measure");
        if (target_categorical) {
            if (target_levels < 0) target_levels = py::len(adataset.attr("target").attr("unique")());
            if (target_levels == 2) return field("binary_continuous_measure");
        }
        return field("categorical_continuous_measure");
    }

    // The aggregate of `issue` for `measure` in `aggregates`, made and handed to the pipeline on
    // the first test with that measure's name.
    py::object aggregate_for(py::dict& aggregates, const char* issue, py::handle measure) {
        py::object name = measure.attr("__name__");
        if (!aggregates.contains(name)) {
            py::object aggregate = module_globals.get("IssueAggregate")("name"_a = issue, "measure"_a = measure);
            aggregates[name] = aggregate;
            pipeline.attr("add_aggregate_issue")(aggregate);
        }
        return aggregates[name];
    }

    void setup() {
        store = pipeline.attr("store");
        report_thresholds(store, "ProtectedStatsStep",
                          {{"group_threshold", field("group_threshold")},
                           {"low_priv_sample_threshold", field("low_priv_sample_threshold")},
                           {"low_unpriv_sample_threshold", field("low_unpriv_sample_threshold")},
                           {"priv_skew_threshold", field("priv_skew_threshold")},
                           {"unpriv_skew_threshold", field("unpriv_skew_threshold")},
                           {"correlation_threshold", field("correlation_threshold")},
                           {"limited_features_threshold", field("limited_features_threshold")},
                           {"proxy_threshold", field("proxy_threshold")}});
        auto pair = [](py::object low, py::object high) { return py::make_tuple(low, high); };
        py::float_ zero(0.0);
        threshold_dict["missing_sample"] = pair(zero, zero);
        threshold_dict["low_unpriv_sample"] = pair(zero, field("low_unpriv_sample_threshold"));
        threshold_dict["low_priv_sample"] = pair(zero, field("low_priv_sample_threshold"));
        threshold_dict["skewed_priv_sample"] = pair(zero, field("priv_skew_threshold"));
        threshold_dict["skewed_unpriv_sample"] = pair(zero, field("unpriv_skew_threshold"));
        threshold_dict["proxy_issue"] = pair(zero, field("proxy_threshold"));
        threshold_dict["correlation_issue"] = pair(zero, field("correlation_threshold"));
        threshold_dict["low_volume_group"] = pair(field("group_threshold"), np.attr("inf"));
        threshold_dict["limited_features_issue"] = pair(zero, field("limited_features_threshold"));
        for (auto [key, pair_] : threshold_dict) {
            std::string name = py::str(key);
            if (name == "proxy_issue" || name == "correlation_issue") continue;
            issue_aggregate[key] = module_globals.get("IssueAggregate")("name"_a = key);
        }
        for (auto [key, aggregate] : issue_aggregate) {
            pipeline.attr("add_aggregate_issue")(issue_aggregate[key]);
            issue_aggregate[key].attr("threshold") = threshold_dict[key];
        }
        sb = module_globals.get("SegmentBuilder")();
        ib = module_globals.get("IssueBuilder")();
        adataset = store.attr("dataset");
        split.emplace(adataset);
        feature_rows = py::len(split->read_features());
        segment_target = split->target();
        segment_protected = split->protected_();
        py::object bias_params = py::getattr(store, "bias_params", py::none());
        coded_data.emplace(split->coded_features());
        coded_target = orva::coded::labelled(segment_target, adataset, bias_params, false).values;
        coded_protected = orva::coded::labelled(segment_protected, adataset, bias_params, true).values;
    }

    // Every segment goes to the pipeline; a segment below the volume threshold is an issue.
    void register_segments() {
        py::object group_threshold = field("group_threshold");
        for (py::handle label : store.attr("segment_masks")) {
            py::object rule = store.attr("segment_business_rules")[label];
            py::object mask = store.attr("segment_masks")[label];
            py::object segment = sb.attr("reset")().attr("add_name")(label).attr("add_business_rule")(rule).attr(
                "add_mask")(mask).attr("build")();
            pipeline.attr("add_segment")(segment);
            py::int_ volume = selected(mask);
            if (greater(group_threshold, volume)) {
                py::object issue = segment_issue("low_volume_group", label);
                found("low_volume_group", issue);
                pipeline.attr("add_issue")(issue);
            } else {
                tested("low_volume_group");
            }
        }
    }

    // The rows of the privileged and of the unprivileged group, the same for every segment: found
    // when the first segment needs them.
    py::object privileged_rows, unprivileged_rows;
    std::pair<py::object, py::object> groups() {
        if (!privileged_rows) {
            py::object bias_params = store.attr("bias_params");
            privileged_rows = np.attr("isin")(segment_protected, bias_params.attr("privileged"));
            unprivileged_rows = np.attr("isin")(segment_protected, bias_params.attr("unprivileged"));
        }
        return {privileged_rows, unprivileged_rows};
    }

    void raise_issue(const char* name, py::handle label) {
        py::object issue = segment_issue(name, label);
        found(name, issue);
        pipeline.attr("add_issue")(issue);
    }

    // Whether `values` is a one-dimensional array over every row (as the coded view gives them).
    bool over_rows(py::handle values) const {
        return plain_array(values) && py::reinterpret_borrow<py::array>(values).ndim() == 1 &&
               static_cast<py::ssize_t>(py::len(values)) == feature_rows;
    }

    std::vector<SegmentRows>& rows_of_segments() {
        if (rows_made) return segment_rows;
        rows_made = true;
        py::object masks = store.attr("segment_masks");
        if (py::len(masks) == 0) return segment_rows;
        auto [privileged, unprivileged] = groups();
        auto in_privileged = row_flags(privileged, feature_rows), in_unprivileged = row_flags(unprivileged, feature_rows);
        std::optional<std::pair<Flags, Flags>> group_flags;
        if (in_privileged && in_unprivileged && over_rows(coded_target) && over_rows(coded_protected))
            group_flags.emplace(as_flags(*in_privileged), as_flags(*in_unprivileged));
        std::vector<py::object> labels, segment_masks;
        for (py::handle label : masks) {
            labels.push_back(py::reinterpret_borrow<py::object>(label));
            segment_masks.push_back(masks[label]);
        }
        std::vector<MaskRows> rows = rows_of_masks(segment_masks, feature_rows, group_flags ? &*group_flags : nullptr);
        for (std::size_t k = 0; k < labels.size(); ++k)
            segment_rows.push_back({labels[k], segment_masks[k], rows[k].all, rows[k].first, rows[k].second});
        return segment_rows;
    }

    // The number of feature rows of a segment: its positions where it has them.
    py::int_ volume(const SegmentRows& segment) {
        return segment.all.is_none() ? selected(segment.mask) : py::int_(py::len(segment.all));
    }

    // The codes of feature `i`'s whole column, made for every feature of `wanted` at once.
    void code_features(const std::vector<std::size_t>& wanted) {
        const auto width = static_cast<std::size_t>(coded_data->width);
        if (feature_codes.size() < width) feature_codes.resize(width), feature_coded.resize(width, false);
        std::vector<std::size_t> missing;
        for (std::size_t i : wanted)
            if (!feature_coded[i]) missing.push_back(i), feature_coded[i] = true;
        const auto rows = static_cast<std::size_t>(coded_data->rows);
        const double* data = coded_data->matrix.data();
        py::gil_scoped_release release;
        kernels::spread(missing.size(), rows * missing.size(), [&](std::size_t k) {
            const std::size_t i = missing[k];
            std::vector<double> values(rows);
            for (std::size_t r = 0; r < rows; ++r) values[r] = data[r * width + i];
            feature_codes[i] = float_codes(values);
        });
    }

    // The codes of the coded protected column (`protected_`) or target; null without codes.
    const WholeCodes* reference_codes(bool protected_) {
        if (!references_coded) {
            references_coded = true;
            if (over_rows(coded_target)) target_codes = whole_codes(coded_target);
            if (over_rows(coded_protected)) protected_codes = whole_codes(coded_protected);
        }
        const auto& codes = protected_ ? protected_codes : target_codes;
        return codes ? &*codes : nullptr;
    }

    // Cramér's V of every feature whose measure (in `measures`) is the library's own Cramér's V,
    // against the reference column (`protected_`, else the target), over the rows that `rows_of`
    // gives each segment (none for rows without positions): `ids[segment][feature]` names its task
    // in `batch` (-1 for none), and the batch has run.
    template <typename RowsOf>
    std::vector<std::vector<std::ptrdiff_t>> cramers_tasks(CramersBatch& batch, const std::vector<py::object>& measures,
                                                           const std::vector<bool>& categorical, bool protected_,
                                                           RowsOf rows_of) {
        std::vector<SegmentRows>& segments = rows_of_segments();
        std::vector<std::vector<std::ptrdiff_t>> ids(segments.size(), std::vector<std::ptrdiff_t>(measures.size(), -1));
        py::object cramersv = module_globals.get("cramersv");
        std::vector<std::size_t> wanted;
        for (std::size_t i = 0; i < measures.size(); ++i)
            if (measures[i].is(cramersv)) wanted.push_back(i);
        if (wanted.empty() || segments.empty()) return ids;
        const WholeCodes* other = reference_codes(protected_);
        if (!other) return ids;
        code_features(wanted);
        for (std::size_t k = 0; k < segments.size(); ++k) {
            py::object positions = rows_of(segments[k]);
            if (positions.is_none()) continue;
            const std::int64_t* at = static_cast<const std::int64_t*>(py::reinterpret_borrow<py::array>(positions).data());
            std::span<const std::int64_t> rows(at, static_cast<std::size_t>(py::len(positions)));
            for (std::size_t i : wanted) {
                const WholeCodes& feature = *feature_codes[i];
                // The measure reads a categorical feature first, otherwise the reference column.
                ids[k][i] = static_cast<std::ptrdiff_t>(categorical[i] ? batch.add(feature, *other, rows)
                                                                       : batch.add(*other, feature, rows));
            }
        }
        batch.run();
        return ids;
    }

    // The measure of every feature by `measure_of`, and whether each is categorical; none without
    // segments (no test asks for them).
    template <typename MeasureOf>
    std::pair<std::vector<py::object>, std::vector<bool>> feature_measures(MeasureOf measure_of) {
        std::vector<py::object> measures;
        std::vector<bool> categorical;
        if (rows_of_segments().empty()) return {measures, categorical};
        for (py::handle feature : adataset.attr("feature_names")) {
            measures.push_back(measure_of(feature));
            categorical.push_back(adataset.attr("categorical_features").contains(feature));
        }
        return {measures, categorical};
    }

    // Sample size and skew of the four cells (group x outcome) of every segment.
    void sample_issues() {
        py::list sampling_data;
        // The outcome of every row, the same for every segment: found with the first one.
        py::object positive, negative;
        std::optional<py::array> positive_flags, negative_flags;
        std::size_t k = 0;
        for (py::handle label : store.attr("segment_masks")) {
            py::object mask = store.attr("segment_masks")[label];
            const SegmentRows* rows = k < segment_rows.size() ? &segment_rows[k] : nullptr;
            py::int_ group_volume = rows ? volume(*rows) : selected(mask);
            if (!positive) {
                py::object bias_params = store.attr("bias_params");
                positive = equals(segment_target, bias_params.attr("positive_outcome_label"));
                negative = equals(segment_target, bias_params.attr("negative_outcome_label"));
                positive_flags = row_flags(positive, feature_rows);
                negative_flags = row_flags(negative, feature_rows);
            }
            auto [privileged, unprivileged] = groups();
            rows = &rows_of_segments()[k++];
            // The rows of a group in the segment with the outcome, counted at the group's positions
            // where the outcomes are an array over every row.
            auto cell = [&](py::object outcome, const std::optional<py::array>& flags, py::object group,
                            const py::object& positions) {
                if (flags && !positions.is_none()) {
                    Flags truth = as_flags(*flags);
                    const std::uint8_t* t = bytes_of(truth);
                    long long count = 0;
                    Positions at = as_positions(positions);
                    for (const std::int64_t row : span_of(at)) count += t[row] != 0;
                    return count;
                }
                return selected(outcome & group & mask).cast<long long>();
            };
            long long priv_pos = cell(positive, positive_flags, privileged, rows->priv),
                      priv_neg = cell(negative, negative_flags, privileged, rows->priv);
            long long unpriv_pos = cell(positive, positive_flags, unprivileged, rows->unpriv),
                      unpriv_neg = cell(negative, negative_flags, unprivileged, rows->unpriv);
            long long priv = priv_neg + priv_pos, unpriv = unpriv_neg + unpriv_pos;
            bool empty_cell = priv_pos == 0 || priv_neg == 0 || unpriv_pos == 0 || unpriv_neg == 0;

            std::string issue1 = "no_issue", issue2 = "no_issue", issue3 = "no_issue";
            if (empty_cell) {
                issue1 = issue2 = issue3 = "missing_sample";
                raise_issue("missing_sample", label);
            } else {
                tested("missing_sample");
                double priv_share = double(priv) / double(unpriv + priv);
                double unpriv_share = double(unpriv) / double(unpriv + priv);
                if (priv_share > field("low_unpriv_sample_threshold").cast<double>()) {
                    issue2 = "low_unpriv_sample";
                    py::object issue = segment_issue("low_unpriv_sample", label);
                    found("low_unpriv_sample", issue);
                    tested("low_priv_sample");
                    pipeline.attr("add_issue")(issue);
                } else if (unpriv_share > field("low_priv_sample_threshold").cast<double>()) {
                    issue2 = "low_priv_sample";
                    py::object issue = segment_issue("low_priv_sample", label);
                    found("low_priv_sample", issue);
                    tested("low_unpriv_sample");
                    pipeline.attr("add_issue")(issue);
                } else {
                    tested("low_priv_sample");
                    tested("low_unpriv_sample");
                }
                double unpriv_rate = double(unpriv_pos) / double(unpriv);
                double priv_rate = double(priv_pos) / double(priv);
                if (unpriv_rate - priv_rate > field("priv_skew_threshold").cast<double>()) {
                    issue3 = "skewed_priv_sample";
                    raise_issue("skewed_priv_sample", label);
                } else if (priv_rate - unpriv_rate > field("unpriv_skew_threshold").cast<double>()) {
                    issue3 = "skewed_unpriv_sample";
                    raise_issue("skewed_unpriv_sample", label);
                } else {
                    tested("skewed_priv_sample");
                    tested("skewed_unpriv_sample");
                }
            }
            sampling_data.append(py::make_tuple(label, priv_pos, priv_neg, unpriv_pos, unpriv_neg, issue1, issue2,
                                                issue3, group_volume));
        }
        sampling_dataframe = table(sampling_data, names({"segment", "vol_priv_pos", "vol_priv_neg", "vol_unpriv_pos",
                                                         "vol_unpriv_neg", "sample_issue1", "sample_issue2",
                                                         "sample_issue3", "group_volume"}));
        sampling_dataframe_clean = at_least(sampling_dataframe, "group_volume", field("group_threshold"));
        sampling_json = sampling_dataframe_clean.attr("to_json")("orient"_a = "split");
    }

    // The measure of `x` against `other`: categorical features first, otherwise the other values first.
    py::object measured(py::handle measure, py::handle feature, py::handle x, py::handle other) {
        bool categorical = adataset.attr("categorical_features").contains(feature);
        return categorical ? measure(x, other).attr("value") : measure(other, x).attr("value");
    }

    // Adds the within-segment rank column `rank` of `value` (largest first) and sorts by segment
    // and rank in the given direction; the clean copy keeps the segments of sufficient volume.
    void ranked(py::object& frame, py::object& clean, py::object& json, const char* value, const char* rank,
                bool ascending) {
        set_column(frame, rank, frame.attr("groupby")("segment")[value].attr("rank")("ascending"_a = false));
        frame = frame.attr("sort_values")(names({"segment", rank}), "ascending"_a = ascending);
        clean = at_least(frame, "group_volume", field("group_threshold"));
        json = clean.attr("to_json")("orient"_a = "split");
    }

    // The issue `name` of `feature` in the segment `label`, measured by `measure` as `value`:
    // counted as found by `aggregate`, then handed to the pipeline.
    void feature_issue(const char* name, py::handle feature, py::handle label, py::handle measure, py::handle value,
                       py::handle aggregate) {
        py::object issue = ib.attr("reset")()
                               .attr("add_issue_name")(name)
                               .attr("add_threshold")(threshold_dict[name])
                               .attr("add_feature_name")(feature)
                               .attr("add_segment")(label)
                               .attr("add_measure")(measure, value)
                               .attr("build")();
        aggregate.attr("add_issue_found")(issue);
        pipeline.attr("add_issue")(issue);
    }

    void proxy_issues() {
        py::list proxy_data;
        py::object feature_names = adataset.attr("feature_names");
        double threshold = field("proxy_threshold").cast<double>();
        auto [measures, categorical] = feature_measures([&](py::handle feature) { return proxy_measure(feature); });
        CramersBatch batch;
        auto ids = cramers_tasks(batch, measures, categorical, true, [](const SegmentRows& r) { return r.all; });
        std::vector<SegmentRows>& segments = rows_of_segments();
        for (std::size_t k = 0; k < segments.size(); ++k) {
            const SegmentRows& segment = segments[k];
            FeatureColumns::Part rows = coded_data->part(segment.mask, segment.all);
            py::object protected_rows;
            py::int_ group_volume(rows.count());
            for (size_t i = 0; i < measures.size(); ++i) {
                py::object feature = feature_names[py::int_(i)];
                const py::object& measure = measures[i];
                py::object aggregate = aggregate_for(proxy_aggregates, "proxy_issue", measure);
                py::object corr;
                if (ids[k][i] >= 0) {
                    corr = batch.value(static_cast<std::size_t>(ids[k][i]), np);
                } else {
                    if (!protected_rows) protected_rows = pick(coded_protected, segment.mask, rows.positions);
                    corr = measured(measure, feature, rows.feature(i), protected_rows);
                }
                const char* outcome = "no_issue";
                if (std::abs(corr.cast<double>()) > threshold) {
                    outcome = "proxy_issue";
                    feature_issue("proxy_issue", feature, segment.label, measure, corr, aggregate);
                } else {
                    aggregate.attr("add_issue_tested")();
                }
                proxy_data.append(py::make_tuple(segment.label, feature, corr, outcome, group_volume));
            }
        }
        proxy_dataframe =
            table(proxy_data, names({"segment", "feature_name", "correlation", "proxy_issue", "group_volume"}));
        ranked(proxy_dataframe, proxy_dataframe_clean, proxy_json, "correlation", "rank_proxy", true);
    }

    // One group of a segment: its feature rows and its coded target.
    struct GroupRows {
        FeatureColumns::Part rows;
        py::object target;
    };
    GroupRows group_rows(const SegmentRows& segment, py::handle group, const py::object& positions) {
        py::object mask = positions.is_none() ? py::object(py::reinterpret_borrow<py::object>(group) & segment.mask)
                                              : py::object(py::none());
        FeatureColumns::Part rows = positions.is_none() ? coded_data->part(mask) : coded_data->part(mask, positions);
        return {rows, pick(coded_target, mask, rows.positions)};
    }

    void correlation_issues() {
        py::list correlation_data;
        py::object feature_names = adataset.attr("feature_names");
        double threshold = field("correlation_threshold").cast<double>();
        auto [measures, categorical] =
            feature_measures([&](py::handle feature) { return correlation_measure(feature); });
        CramersBatch batch;
        auto priv_ids = cramers_tasks(batch, measures, categorical, false, [](const SegmentRows& r) { return r.priv; });
        auto unpriv_ids =
            cramers_tasks(batch, measures, categorical, false, [](const SegmentRows& r) { return r.unpriv; });
        std::vector<SegmentRows>& segments = rows_of_segments();
        for (std::size_t k = 0; k < segments.size(); ++k) {
            const SegmentRows& segment = segments[k];
            py::int_ group_volume = volume(segment);
            auto [privileged, unprivileged] = groups();
            GroupRows priv = group_rows(segment, privileged, segment.priv);
            GroupRows unpriv = group_rows(segment, unprivileged, segment.unpriv);
            auto value = [&](std::ptrdiff_t id, const GroupRows& group, std::size_t i, py::handle feature) {
                if (id >= 0) return batch.value(static_cast<std::size_t>(id), np);
                return measured(measures[i], feature, group.rows.feature(i), group.target);
            };
            for (size_t i = 0; i < measures.size(); ++i) {
                py::object feature = feature_names[py::int_(i)];
                const py::object& measure = measures[i];
                py::object aggregate = aggregate_for(correlation_aggregates, "correlation_issue", measure);
                py::object corr_priv = value(priv_ids[k][i], priv, i, feature);
                py::object corr_unpriv = value(unpriv_ids[k][i], unpriv, i, feature);
                py::object difference = np.attr("absolute")(corr_unpriv - corr_priv);
                const char* outcome = "correlation_issue";
                // A difference that is not a number counts as an issue.
                if (difference.cast<double>() < threshold) {
                    outcome = "no_issue";
                    aggregate.attr("add_issue_tested")();
                } else {
                    feature_issue("correlation_issue", feature, segment.label, measure, difference, aggregate);
                }
                correlation_data.append(
                    py::make_tuple(segment.label, feature, corr_priv, corr_unpriv, difference, outcome, group_volume));
            }
        }
        corr_dataframe = table(correlation_data, names({"segment", "feature_name", "corr_privileged", "corr_unprivileged",
                                                        "correlation_difference", "correlation_issue", "group_volume"}));
        ranked(corr_dataframe, corr_dataframe_clean, corr_json, "correlation_difference", "rank_corr_diff", false);
    }

    // The limited-features issues, the issues table and summary, and every store entry of the step.
    void summaries() {
        // Without scored segments there is no limited-features test.
        py::object bias = py::getattr(store, "segment_bias_metrics", py::none());
        if (bias.is_none()) bias = py::dict();
        py::object limit = field("limited_features_threshold");
        py::object bias_metrics_dataframe = bias_metrics_table(store);
        py::object equal_opportunity = module_globals.get("equal_opportunity");
        py::object aggregate = issue_aggregate["limited_features_issue"];
        for (py::handle label : bias) {
            py::object value = bias[label];
            if (greater(value, limit)) {
                py::object issue = ib.attr("reset")()
                                       .attr("add_issue_name")("limited_features_issue")
                                       .attr("add_threshold")(threshold_dict["limited_features_issue"])
                                       .attr("add_segment")(label)
                                       .attr("add_metric")(equal_opportunity, value)
                                       .attr("build")();
                pipeline.attr("add_issue")(issue);
                aggregate.attr("add_issue_found")(issue);
            } else {
                aggregate.attr("metric") = equal_opportunity;
                aggregate.attr("add_issue_tested")();
            }
        }
        py::object eod = bias_metrics_dataframe["equal_opp_diff"];
        set_column(bias_metrics_dataframe, "limited_features_issue", np.attr("where")(rich_compare(eod, limit, Py_GT), "limited_features_issue", "no_issue"));
        py::object volume = sampling_dataframe["group_volume"];
        set_column(sampling_dataframe, "group_volume_issue", np.attr("where")(rich_compare(volume, field("group_threshold"), Py_GE),
                                                                    "no_volume_issue", "low_volume_group"));

        auto issues_only = [](const char* name) {
            return [name](py::object frame) { return rich_compare(frame[name], py::str("no_issue"), Py_NE); };
        };
        py::object corr_dataframe_issues =
            listed(corr_dataframe, names({"segment", "correlation_issue"}), "feature_name", "Features");
        corr_dataframe_issues = corr_dataframe_issues[issues_only("correlation_issue")(corr_dataframe_issues)];
        py::object proxy_dataframe_issues =
            listed(proxy_dataframe, names({"segment", "proxy_issue"}), "feature_name", "Features");
        proxy_dataframe_issues = proxy_dataframe_issues[issues_only("proxy_issue")(proxy_dataframe_issues)];

        auto issue = issues_only("issue");
        py::object low_sample = renamed(sampling_dataframe, {{"segment", "segment"}, {"sample_issue2", "issue"}}, issue);
        py::object sample_skew = renamed(sampling_dataframe, {{"segment", "segment"}, {"sample_issue3", "issue"}},
                                         [](py::object f) {
                                             return py::object(f["issue"]).attr("isin")(
                                                 names({"skewed_priv_sample", "skewed_unpriv_sample"}));
                                         });
        py::object group_issue = renamed(sampling_dataframe, {{"segment", "segment"}, {"group_volume_issue", "issue"}},
                                         [](py::object f) { return py::slice(py::none(), py::none(), py::none()); });
        py::object bias_issue =
            renamed(bias_metrics_dataframe, {{"segment", "segment"}, {"limited_features_issue", "issue"}}, issue);
        py::object corr_issue = renamed(
            corr_dataframe_issues,
            {{"segment", "segment"}, {"correlation_issue", "issue"}, {"Features", "Features_correlation"}}, issue);
        py::object proxy_issue = renamed(
            proxy_dataframe_issues, {{"segment", "segment"}, {"proxy_issue", "issue"}, {"Features", "Features_proxy"}},
            issue);

        py::object issues = sampling_dataframe[names({"segment"})];
        issues = issues.attr("merge")(low_sample, "how"_a = "outer", "left_on"_a = "segment", "right_on"_a = "segment");
        py::list both = names({"segment", "issue"});
        for (py::object part : {sample_skew, group_issue, bias_issue, corr_issue, proxy_issue})
            issues = issues.attr("merge")(part, "how"_a = "outer", "left_on"_a = both, "right_on"_a = both);
        py::object by_proxy = issues["Features_proxy"];
        set_column(issues, "features", np.attr("where")(by_proxy.attr("isnull")(), issues["Features_correlation"], by_proxy));
        py::object issues_dataframe_final =
            issues[names({"segment", "issue", "features"})].attr("sort_values")(both, "ascending"_a = true);
        py::object issues_json = issues_dataframe_final.attr("to_json")("orient"_a = "split");

        py::object init = issues_dataframe_final.attr("merge")(
            sampling_dataframe[names({"group_volume_issue", "segment", "sample_issue1"})], "how"_a = "outer",
            "left_on"_a = "segment", "right_on"_a = "segment");
        py::object kept = rich_compare(init["sample_issue1"], py::str("missing_sample"), Py_NE) &
                          rich_compare(init["group_volume_issue"], py::str("low_volume_group"), Py_NE);
        py::object clean = init[kept].attr("explode")("features");
        set_column(clean, "features", py::object(clean["features"]).attr("fillna")("N/A"));
        py::object grouped = listed(clean[names({"segment", "issue", "features"})], names({"issue", "features"}),
                                    "segment", "segments");
        py::object missing = issues_dataframe_final[py::object(issues_dataframe_final["issue"]).attr("isin")(
            names({"missing_sample", "low_volume_group"}))];
        py::object missing_grouped = listed(missing, py::str("issue"), "segment", "segments");
        py::list parts;
        parts.append(grouped);
        parts.append(missing_grouped);
        py::object summary_all = pd.attr("concat")(parts);
        py::object issues_summary =
            summary_all[rich_compare(summary_all["issue"], py::str("no_volume_issue"), Py_NE)];
        py::object summary_json = issues_summary.attr("to_json")("orient"_a = "records");

        store.attr("nr_issues_tested") = 6;
        store.attr("sampling_dataframe_clean") = sampling_dataframe_clean;
        store.attr("sampling_json") = sampling_json;
        store.attr("proxy_dataframe_clean") = proxy_dataframe_clean;
        store.attr("proxy_json") = proxy_json;
        store.attr("corr_dataframe_clean") = corr_dataframe_clean;
        store.attr("corr_json") = corr_json;
        store.attr("issues_dataframe_final") = issues_dataframe_final;
        store.attr("issues_json") = issues_json;
        store.attr("issues_summary") = issues_summary;
        store.attr("issues__summary_json") = summary_json;
    }
};

void protected_stats_execute(py::object self, py::object log, py::object pipeline) {
    ProtectedStats run;
    run.self = self;
    run.pipeline = pipeline;
    run.np = py::module_::import("numpy");
    run.pd = py::module_::import("pandas");
    run.setup();
    run.register_segments();
    run.sample_issues();
    run.proxy_issues();
    run.correlation_issues();
    run.summaries();
}

// ---------------------------------------------------------------------------------------------
// Profiling

// Whether SciPy's entropy of the column `values` can neither raise nor warn, so that asking it
// (only to learn whether it can be computed) may be skipped: a one-dimensional column of booleans,
// integers or single or double floats whose values are non-negative or NaN and whose sum cannot
// overflow. Its division by the sum then meets no zero divisor beside a non-zero value, the only
// case that warns under NumPy's default error handling, which `numpy_errors_default` checks.
// The bound on n times the largest value below which a sum of the array's type cannot overflow.
double entropy_sum_limit(const py::array& a) {
    if (a.dtype().kind() != 'f') return 0x1p62;
    return a.itemsize() == 4 ? 1e36 : 1e300;
}

bool entropy_is_quiet(py::handle values) {
    if (!py::isinstance<py::array>(values)) return false;
    auto a = py::reinterpret_borrow<py::array>(values);
    if (a.ndim() != 1) return false;
    const char kind = a.dtype().kind();
    if (kind == 'b') return true;
    const bool floating = kind == 'f' && (a.itemsize() == 4 || a.itemsize() == 8);
    if (kind != 'i' && kind != 'u' && !floating) return false;
    auto cast = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(a);
    if (!cast) throw py::error_already_set();
    // NaN is skipped: only a float holds NaN, the sum is then NaN, and no division warns. Every
    // partial sum is at most n times the largest value: far below the overflow of the sum's type
    // (a float32 column is summed in float32; integers in 64 bits, where a wrapped sum could
    // become zero).
    return kernels::non_negative_within(span_of(cast), entropy_sum_limit(a));
}

// Whether NumPy's floating-point error handling is its default one (warn; ignore underflow).
bool numpy_errors_default(py::module_& np) {
    py::dict err = np.attr("geterr")();
    auto is = [&](const char* key, const char* mode) { return py::str(err[key]).cast<std::string>() == mode; };
    return is("divide", "warn") && is("over", "warn") && is("under", "ignore") && is("invalid", "warn");
}

void profiler_execute(py::object self, py::object log, py::object pipeline) {
    py::object store = pipeline.attr("store");
    py::object metric = self.attr("descriptive_metric");
    py::object index_threshold = self.attr("index_threshold");
    py::object limit = self.attr("limited_features_threshold");
    py::object group_threshold = self.attr("group_threshold");
    report_thresholds(store, "ProfilerStep",
                      {{"descriptive_metric", metric},
                       {"index_threshold", index_threshold},
                       {"limited_features_threshold", limit},
                       {"group_threshold", group_threshold}});
    py::list entropy_failed, relative_failed, profiler_data;
    py::int_ hundred(100);
    py::object above = hundred + index_threshold, below = hundred - index_threshold;
    py::module_ np = py::module_::import("numpy"), pd = py::module_::import("pandas");
    py::object entropy = py::module_::import("scipy.stats").attr("entropy");
    // The one condition for skipping the calls that can neither raise nor warn: SciPy's own entropy
    // under NumPy's default error handling.
    const bool skip_quiet = entropy.is(py::module_::import("scipy.stats._entropy").attr("entropy")) &&
                            numpy_errors_default(np);
    py::object abs = py::module_::import("builtins").attr("abs");

    py::object dataset = store.attr("dataset");
    // The statistic reads the coded view of the rows.
    FeatureColumns segment_data(WorkingSplit(dataset).coded_features());
    py::object feature_names = dataset.attr("feature_names");
    // NumPy's own mean gives the same value for the same column: a whole column's is asked once.
    const bool pure_metric = metric.is(np.attr("mean"));
    std::vector<py::object> whole_statistic(py::len(feature_names));
    struct Segment {
        py::object label, mask, positions;
    };
    std::vector<Segment> segments;
    {
        std::vector<py::object> masks;
        for (py::handle label : store.attr("segment_masks")) {
            masks.push_back(store.attr("segment_masks")[label]);
            segments.push_back({py::reinterpret_borrow<py::object>(label), masks.back(), py::none()});
        }
        std::vector<MaskRows> rows = rows_of_masks(masks, segment_data.rows);
        for (std::size_t k = 0; k < segments.size(); ++k) segments[k].positions = rows[k].all;
    }
    // Read natively from the segments' positions, on threads: whether SciPy's entropy of a segment's
    // values is quiet, and their mean where the statistic is NumPy's own; the same of every whole
    // column. A mean whose sum is zero or not finite is left to NumPy (the sign of a zero sum, and
    // the warnings of an empty segment or an overflow, are its own).
    struct Known {
        double mean = 0.0;
        bool mean_known = false, quiet = false;
    };
    const std::size_t features = py::len(feature_names);
    std::vector<Known> known(segments.size() * features), whole_read(features);
    {
        std::vector<std::int64_t> every_row(static_cast<std::size_t>(segment_data.rows));
        std::iota(every_row.begin(), every_row.end(), std::int64_t{0});
        std::vector<std::pair<Known*, std::span<const std::int64_t>>> sets;  // per feature: where, which rows
        std::size_t total = every_row.size();
        for (std::size_t k = 0; k < segments.size(); ++k) {
            if (segments[k].positions.is_none()) continue;
            const auto& positions = segments[k].positions;
            std::span<const std::int64_t> at(static_cast<const std::int64_t*>(py::reinterpret_borrow<py::array>(positions).data()),
                                             static_cast<std::size_t>(py::len(positions)));
            sets.emplace_back(&known[k * features], at);
            total += at.size();
        }
        sets.emplace_back(whole_read.data(), every_row);
        const double limit = 1e300;  // the sum of float64 values (see entropy_is_quiet)
        std::vector<std::size_t> every_feature(features);
        std::iota(every_feature.begin(), every_feature.end(), std::size_t{0});
        segment_data.set_apart(every_feature);
        py::gil_scoped_release release;
        kernels::spread(sets.size() * features, total * features, [&](std::size_t t) {
            const auto& [where, at] = sets[t / features];
            const std::size_t i = t % features;
            std::vector<double> values(at.size());
            segment_data.gather(i, at, values.data());
            Known& out = where[i];
            out.quiet = kernels::non_negative_within(values, limit);
            if (!pure_metric) return;
            const double sum = kernels::pairwise_sum(values);
            if (sum == 0.0 || !std::isfinite(sum)) return;
            out.mean = sum / static_cast<double>(values.size());
            out.mean_known = true;
        });
    }
    // Whether the entropy of a whole column can be computed, asked once per column (the first time
    // a segment's own entropy can): the same column gives the same answer for every segment.
    std::vector<int> whole_known(py::len(feature_names), -1);
    auto whole_entropy = [&](size_t i) {
        if (whole_known[i] < 0) {
            whole_known[i] = 1;
            if (skip_quiet && whole_read[i].quiet) return true;
            try {
                entropy(segment_data.whole(i));
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                whole_known[i] = 0;
            }
        }
        return whole_known[i] == 1;
    };
    py::object float64 = np.attr("float64");
    for (std::size_t k = 0; k < segments.size(); ++k) {
        const py::object& label = segments[k].label;
        FeatureColumns::Part rows = segment_data.part(segments[k].mask, segments[k].positions);
        const bool native = !segments[k].positions.is_none();
        py::int_ group_volume(rows.count());
        for (size_t i = 0; i < features; ++i) {
            py::object feature = feature_names[py::int_(i)];
            const Known& got = known[k * features + i];
            py::object values;
            auto part = [&] {
                if (!values) values = rows.feature(i);
                return values;
            };
            // Whether the entropies of the segment column and of the whole column can be computed;
            // their values are not used (a zero whole-column entropy is no failure).
            bool segment_entropy = true;
            if (!(skip_quiet && (native ? got.quiet : entropy_is_quiet(part())))) {
                try {
                    entropy(part());
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    segment_entropy = false;
                    entropy_failed.append(py::make_tuple(label, feature));
                }
            }
            bool relative = segment_entropy && whole_entropy(i);
            if (!relative) relative_failed.append(py::make_tuple(label, feature));

            py::object s = got.mean_known ? float64(got.mean) : metric(part());
            py::object a = pure_metric && whole_statistic[i]           ? whole_statistic[i]
                           : whole_read[i].mean_known ? float64(whole_read[i].mean)
                                                              : metric(segment_data.whole(i));
            if (pure_metric) whole_statistic[i] = a;
            // The distance from the overall value in units of its size, so that a segment above a
            // negative overall value is above it too.
            py::object divisor = truthy(equals(a, py::int_(0))) ? py::object(py::float_(0.1)) : abs(a);
            py::object share = hundred * (py::int_(1) + (s - a) / divisor);
            // A statistic that is not a number (a feature holding NaN) gives a NaN index, ranked last;
            // an infinite one (a statistic that overflows in the segment) an infinite index, as far
            // above or below average as a segment can be, ranked first.
            const double share_value = py::float_(share).cast<double>();
            py::object index = std::isfinite(share_value) ? py::object(py::int_(share)) : py::object(py::float_(share_value));
            const char* comparison = greater(index, above)   ? "above_average"
                                     : greater(below, index) ? "below_average"
                                                             : "within_avg_interval";
            py::object ranking = abs(index - hundred);
            profiler_data.append(py::make_tuple(label, feature, a, s, index, ranking, comparison, group_volume));
        }
    }
    py::object profile = table(profiler_data, names({"segment", "feature_name", "feature_all_statistic",
                                                     "feature_segment_statistic", "feature_segment_index",
                                                     "feature_index_ranking", "comparison_with_average",
                                                     "group_volume"}));
    set_column(profile, "rank_index", profile.attr("groupby")(names({"segment"}))["feature_index_ranking"].attr("rank")(
        "ascending"_a = false, "na_option"_a = "bottom"));
    py::list on = names({"segment"});
    py::object merged =
        pd.attr("merge")(profile, bias_metrics_table(store), "how"_a = "outer", "left_on"_a = on, "right_on"_a = on);
    py::object eod = merged["equal_opp_diff"];
    set_column(merged, "limited_features_issue", np.attr("where")(rich_compare(eod, limit, Py_GT), "limited_features_issue", "no_issue"));
    py::list order = names({"segment", "rank_index"});
    merged = merged.attr("sort_values")(order, "ascending"_a = false);
    py::object clean = at_least(merged, "group_volume", group_threshold);
    py::object json = clean.attr("to_json")("orient"_a = "split");
    py::object top = clean.attr("sort_values")(order, "ascending"_a = true).attr("groupby")("segment").attr("head")(5);
    py::object top5 = top[names({"segment", "feature_name", "feature_segment_statistic", "feature_segment_index",
                                 "comparison_with_average", "group_volume"})];
    py::object json_top5 = top.attr("to_json")("orient"_a = "records");

    store.attr("profiler_dataframe_clean") = clean;
    store.attr("profiler_dataframe_top5") = top5;
    if (truthy(json)) store.attr("profiler_json") = json;
    if (truthy(json_top5)) store.attr("profiler_json_top5") = json_top5;
    if (py::len(entropy_failed) > 0) store.attr("entropy_segment_failed") = entropy_failed;
    if (py::len(relative_failed) > 0) store.attr("relative_entropy_segment_failed") = relative_failed;
}

// ---------------------------------------------------------------------------------------------
// Leakage

// What tells the two leakage steps apart.
struct Leakage {
    const char* step;
    const char* tag;
    const char* issue;
    const char* compared;  // stem of the dataset member compared with every feature
    const char* data_entry;
    const char* issues_entry;
};

constexpr Leakage target_leakage{"TargetLeakageStep", "Identify Data Leakage - Target leakage", "target_leakage_issue",
                                 "target", "target_leakage_data", "target_leakage_issues"};
constexpr Leakage demographic_leakage{"DemographicLeakageStep", "Identify Data Leakage - Demographic leakage",
                                      "demographic_leakage_issue", "protected", "demographic_leakage_data",
                                      "demographic_leakage_issues"};

void leakage_execute(const Leakage& kind, py::object self, py::object pipeline) {
    py::object store = pipeline.attr("store");
    py::object group_threshold = self.attr("group_threshold");
    py::object threshold = self.attr("issue_threshold");
    py::object metric = self.attr("issue_metric");
    report_thresholds(store, kind.step,
                      {{"group_threshold", group_threshold}, {"issue_threshold", threshold}, {"issue_metric", metric}});
    pipeline.attr("add_tag")(kind.tag);
    py::list data_rows;
    py::object aggregate =
        module_globals.get("IssueAggregate")("name"_a = kind.issue, "threshold"_a = py::make_tuple(0, threshold));
    py::object ib = module_globals.get("IssueBuilder")();
    py::object np_absolute = py::module_::import("numpy").attr("absolute");

    py::object dataset = store.attr("dataset");
    WorkingSplit split(dataset);
    py::object feature_names = dataset.attr("feature_names");
    // The measures read the coded view of the rows.
    py::object segment_data = split.coded_features();
    py::object compared = orva::coded::labelled(split.part(kind.compared), dataset,
                                                py::getattr(store, "bias_params", py::none()),
                                                std::string(kind.compared) == "protected")
                              .values;
    for (py::handle label : store.attr("segment_masks")) {
        py::object mask = store.attr("segment_masks")[label];
        py::object rows = segment_data[mask], other = compared[mask];
        py::int_ group_volume(py::len(rows));
        const char* volume_issue = greater(group_volume, group_threshold) ? "no_issue" : "low_volume_group";
        for (size_t i = 0; i < py::len(feature_names); ++i) {
            py::object feature = feature_names[py::int_(i)];
            py::object value = metric(column(rows, py::int_(i)), other)[py::int_(0)][py::int_(1)];
            bool leak = greater(np_absolute(value), threshold);
            if (leak && !greater(group_threshold, group_volume)) {
                py::object issue = ib.attr("reset")()
                                       .attr("add_issue_name")(kind.issue)
                                       .attr("add_feature_name")(feature)
                                       .attr("add_segment")(label)
                                       .attr("add_upper_threshold")(threshold)
                                       .attr("add_measure")(metric, value)
                                       .attr("build")();
                aggregate.attr("add_issue_found")(issue);
                pipeline.attr("add_issue")(issue);
            } else {
                aggregate.attr("measure") = metric;
                aggregate.attr("add_issue_tested")();
            }
            data_rows.append(py::make_tuple(label, feature, value, leak ? kind.issue : "no_issue", group_volume,
                                            volume_issue));
        }
    }
    py::list leaks;
    for (py::handle row : data_rows)
        if (py::str(row[py::int_(3)]).cast<std::string>() == kind.issue) leaks.append(row);
    store.attr(kind.data_entry) = data_rows;
    store.attr(kind.issues_entry) = leaks;
    if (&kind == &demographic_leakage) {
        py::list summary = py::module_::import("builtins").attr("list")(store.attr("target_leakage_issues"));
        for (py::handle row : leaks) summary.append(row);
        store.attr("issues_summary") = summary;
    }
    pipeline.attr("add_aggregate_issue")(aggregate);
}

void build_leakage_step(py::module_& m, const Leakage& kind, const char* doc) {
    step_class(m, kind.step, doc)
        .define("__init__",
                pykit::as_written("(self, issue_metric=np.corrcoef, issue_threshold=0.9, group_threshold=1000)",
                                  py::dict(py::arg("np") = py::module_::import("numpy"))),
                [](const pykit::Args& a) {
                    py::object self = a["self"];
                    for (const char* name : {"group_threshold", "issue_threshold", "issue_metric"})
                        self.attr(name) = a[name];
                })
        .define("execute", pykit::as_written("(self, log, pipeline)"),
                [&kind](const pykit::Args& a) { leakage_execute(kind, a["self"], a["pipeline"]); })
        .build();
}

}  // namespace

ORVA_MODULE_PART("orva.pipelines.steps", "protected", m) {
    module_globals.bind(m);
    pykit::import_names(m, "orva.measures", {"pearsons", "cramersv", "pointbiserial", "rankbiserial"});
    pykit::import_names(m, "orva.metrics", {"equal_opportunity"});
    pykit::import_names(m, "orva.pipeline_output", {"IssueAggregate", "IssueBuilder", "SegmentBuilder"});

    step_class(m, "ProtectedStatsStep")
        .storing_init(pykit::as_written(
            "(self, low_priv_sample_threshold=0.8, low_unpriv_sample_threshold=0.8, priv_skew_threshold=0.2, "
            "unpriv_skew_threshold=0.2, limited_features_threshold=0.2, correlation_threshold=0.2, "
            "proxy_threshold=0.5, group_threshold=1000, continuous_continuous_measure=pearsons, "
            "categorical_categorical_measure=cramersv, binary_continuous_measure=pointbiserial, "
            "categorical_continuous_measure=rankbiserial)",
            m.attr("__dict__")))
        .define("execute", pykit::as_written("(self, log, pipeline)"),
                [](const pykit::Args& a) { protected_stats_execute(a["self"], a["log"], a["pipeline"]); })
        .build();

    m.def("_entropy_is_quiet", [](py::handle values) { return entropy_is_quiet(values); }, py::arg("values"),
          "Whether SciPy's entropy of `values` can neither raise nor warn (the profiler skips those calls).");

    step_class(m, "ProfilerStep")
        .storing_init(pykit::as_written("(self, descriptive_metric=np.mean, index_threshold=20, "
                                        "limited_features_threshold=0.2, group_threshold=1000)",
                                        py::dict(py::arg("np") = py::module_::import("numpy"))))
        .define("execute", pykit::as_written("(self, log, pipeline)"),
                [](const pykit::Args& a) { profiler_execute(a["self"], a["log"], a["pipeline"]); })
        .build();

    build_leakage_step(m, target_leakage,
                       "A step that assesses target data leakage by checking whether the features used by the model "
                       "are highly correlated with the target.\n\n    Parameters: `issue_metric` (default "
                       "`np.corrcoef`) and `issue_threshold` (default 0.9).\n    ");
    build_leakage_step(m, demographic_leakage,
                       "A step that assesses demographic data leakage by checking whether the features used by the "
                       "model are highly correlated with the demographic feature.\n\n    Parameters: `issue_metric` "
                       "(default `np.corrcoef`) and `issue_threshold` (default 0.9).\n    ");
}
