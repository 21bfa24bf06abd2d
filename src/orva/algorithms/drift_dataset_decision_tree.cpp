// orva.algorithms.drift_dataset_decision_tree: the segment tree over datasets that finds where one
// column (the score feature) has drifted between a base and a comparison dataset. Each condition is
// evaluated on both datasets and the column's two samples are scored by a drift measure.
//
// Over orva's pandas datasets (`serves`), a candidate split's sides are counted and the two samples
// selected from the node's mask and the clause's mask on each dataset, instead of evaluating each
// side's whole condition; the measure gets the same samples. Where the measure is the built-in
// population stability index or Jensen-Shannon distance on the default histograms
// (`counted_measure`), a side's value follows from its rows per distinct score value instead: the
// equal-width edges from the side's smallest and largest value, each value's bucket as the
// histogram counts it, the shares and the measure as the array trees compute them from counts.
#include "orva/algorithms/abstract_dataset_decision_tree.hpp"
#include "orva/datasets/value_order.hpp"
#include "pykit/idioms.hpp"

#include "orva/datasets/pandas/base_pandas_dataset.hpp"
#include "orva/ks_test.hpp"

#include "kernels/conditions.hpp"
#include "kernels/drift_split.hpp"
#include "kernels/exact_integers.hpp"
#include "kernels/histogram.hpp"

#include <pybind11/numpy.h>

#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <memory>
#include <optional>

namespace py = pybind11;
using namespace pykit::literals;

namespace {

using namespace orva::trees;

void drift_tree_init(py::module_ m, const pykit::Args& a) {
    py::object self = a["self"], base_dataset = a["base_dataset"], comparison_dataset = a["comparison_dataset"];
    py::dict kwargs = a.varkw();
    py::dict named;
    named["x"] = base_dataset;
    named["y"] = comparison_dataset;
    named.attr("update"_id)(a.keywords_of({"threshold", "stop_min_threshold", "stop_max_threshold",
                                                         "min_samples", "max_depth", "maximize", "find_most_granular"}));
    named["disjoint_mask"] = true;
    named["dataset_segment"] = m.attr("DatasetSegment"_id).attr("ALL"_id);
    named["cont_split_mode"] = m.attr("SplitMode"_id).attr("PERCENTILES"_id);
    named["split_on_features"] = a["split_on_features"];
    pykit::call_with_keywords(m.attr("OrvaBaseDecisionTree"_id).attr("__init__"_id), named, kwargs, py::make_tuple(self));
    self.attr("base_dataset"_id) = base_dataset;
    self.attr("comparison_dataset"_id) = comparison_dataset;
    self.attr("score_feature"_id) = a["score_feature"];
    self.attr("drift_measure"_id) = a["measure"];
    self.attr("kwargs"_id) = kwargs;
    if (compare(self.attr("x"_id).attr("number_of_samples"_id), py::int_(0), Py_EQ))
        throw py::value_error("The dataset has no data to use for drift calculation.");
}

py::object drift_value(py::handle self, py::object base, py::object comparison) {
    return orva::datasets::drift_value_of(self.attr("drift_measure"_id), base, comparison, self.attr("kwargs"_id));
}

py::object score_condition(py::object self, py::object condition) {
    auto sample = [&](const char* dataset) {
        return self.attr(dataset).attr("get_segment_data"_id)(py::arg("name") = self.attr("score_feature"_id),
                                                           py::arg("mask") = condition,
                                                           py::arg("dataset_segment") = self.attr("dataset_segment"_id));
    };
    py::object base = sample("base_dataset");
    py::object comparison = sample("comparison_dataset");
    return drift_value(self, base, comparison);
}

// --- the split search from masks -----------------------------------------------------------------

// The one eligibility predicate of the split scoring from masks: a tree of exactly this class (a
// subclass may score conditions its own way) over the whole of two of orva's pandas datasets
// (exactly those classes), the base one also its nodes' dataset, with a score feature that is not
// the target of either. Each dataset's score column must also be labelled like its table (see
// `samples`).
bool serves(py::module_ m, py::handle self, py::handle anode) {
    if (!py::type::of(self).is(m.attr("OrvaDriftDecisionTree"_id))) return false;
    if (!py::object(self.attr("dataset_segment"_id)).is(m.attr("DatasetSegment"_id).attr("ALL"_id))) return false;
    py::object x = self.attr("x"_id), y = self.attr("y"_id);
    if (!x.is(self.attr("base_dataset"_id)) || !y.is(self.attr("comparison_dataset"_id)) ||
        !py::object(anode.attr("x_dataset"_id)).is(x))
        return false;
    py::object feature = self.attr("score_feature"_id);
    for (const py::object& d : {x, y})
        if (dataset::pandas_dataset(d) == dataset::PandasDataset::Other || feature.equal(d.attr("target_name"_id)))
            return false;
    return true;
}

namespace ds = orva::kernels::drift_split;

// The score column of both datasets coded by distinct value (ascending, in one numbering; -1: NaN),
// when both are NumPy integers (of at most 53 bits) or float64 values: what the default histogram
// takes as numbers as they are.
struct ScoreCodes {
    ds::ColumnIndex index;
    bool integers = false;  // both integers: the histogram's range is taken in int64
    bool missing = false;   // some value is NaN
};

// A split feature of both datasets as the condition engine compares it: numbers (float64 values, or
// integers of at most 53 bits, as doubles), or texts (as the code of each distinct text, in one
// numbering); NaN: no value. With its ascending index.
struct SplitColumn {
    std::array<std::vector<double>, 2> values;
    ds::ColumnIndex index;
    bool texts = false;
    std::unordered_map<std::string, double> text_codes;  // by UTF-8 text
};

// Per dataset, the score column as the dataset gives it for a condition (before its rows are
// selected) and the last node's mask; kept while the tree's datasets (and their tables) and score
// feature stay. With the score column coded and the split features read for counting.
struct Samples {
    std::array<py::object, 2> columns;
    std::array<dataset::NodeMask, 2> nodes;
    std::optional<ScoreCodes> codes;
    std::unordered_map<std::string, std::optional<SplitColumn>> split_columns;  // by feature name
};

// The values of a column of numbers as doubles, and whether they are integers; none for other dtypes
// and for integers that doubles do not hold exactly.
std::optional<std::pair<std::vector<double>, bool>> number_values(py::handle column) {
    py::object dtype = column.attr("dtype"_id);
    if (!py::isinstance(dtype, py::module_::import("numpy").attr("dtype"_id))) return std::nullopt;
    py::array values = column.attr("to_numpy"_id)();
    const char kind = values.dtype().kind();
    const auto width = values.itemsize();
    if (values.ndim() != 1 || !(kind == 'i' || (kind == 'u' && width <= 4) || (kind == 'f' && width == 8)))
        return std::nullopt;
    if (kind == 'f') {
        auto a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(values);
        return std::pair{std::vector<double>(a.data(), a.data() + a.size()), false};
    }
    auto a = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(values);
    std::vector<double> out(a.data(), a.data() + a.size());
    constexpr std::int64_t limit = orva::kernels::kExactIntegerLimit;
    for (std::int64_t v : std::span<const std::int64_t>(a.data(), a.size()))
        if (v > limit || v < -limit) return std::nullopt;
    return std::pair{std::move(out), true};
}

std::optional<ScoreCodes> score_codes(const std::array<py::object, 2>& columns) {
    auto x = number_values(columns[0]), y = number_values(columns[1]);
    if (!x || !y) return std::nullopt;
    ScoreCodes codes;
    codes.index = ds::column_index(x->first, y->first);
    codes.integers = x->second && y->second;
    for (const std::vector<std::int32_t>* group : {&codes.index.x_group, &codes.index.y_group})
        codes.missing = codes.missing || std::find(group->begin(), group->end(), -1) != group->end();
    return codes;
}

// The tree's samples, or null when a dataset lacks the column or labels it otherwise than its table
// (the general way then selects it, with its own errors).
Samples* samples(py::handle self) {
    py::object x = self.attr("x"_id), y = self.attr("y"_id), feature = self.attr("score_feature"_id);
    const py::object datasets[] = {x, y};
    py::tuple made_from = py::make_tuple(x, y, x.attr("_all_features"_id), x.attr("_all_data"_id), y.attr("_all_features"_id),
                                         y.attr("_all_data"_id), feature);
    if (Samples* kept; find_tree_cache(self, "_native_samples", made_from, 6, kept)) return kept;
    auto made = std::make_unique<Samples>();
    for (std::size_t i = 0; i < 2 && made; ++i) {
        py::object table = datasets[i].attr("_all_features"_id), rows = datasets[i].attr("_all_data"_id);
        if (truthy(table.attr("columns"_id).attr("__contains__"_id)(feature)) &&
            truthy(table.attr("index"_id).attr("equals"_id)(rows.attr("index"_id))))
            made->columns[i] = table[feature];
        else
            made.reset();
    }
    if (made) made->codes = score_codes(made->columns);
    return keep_tree_cache(self, "_native_samples", made_from, std::move(made));
}

py::object as_mask(const std::vector<std::uint8_t>& rows) {
    py::array_t<bool> out(static_cast<py::ssize_t>(rows.size()));
    std::copy(rows.begin(), rows.end(), reinterpret_cast<std::uint8_t*>(out.mutable_data()));
    return out;
}

// --- a side's measure from counts -------------------------------------------------------------------

enum class Measure { Psi, JensenShannon, KolmogorovSmirnov };

// orva.drift_measures' psi and jensen_shannon and the default histogram calculator, as this module
// found them.
struct Originals {
    py::object psi, jensen_shannon, kolmogorov_smirnov, default_histogram;
};
Originals* g_originals = nullptr;

// A measure from counts, over equal-width bins or (`categorical`) over the score's categories.
struct Counted {
    Measure measure;
    bool categorical = false;
};

// The one eligibility predicate of the measure from counts (beside `serves`, which the masks take):
// the tree's measure is orva.drift_measures' own
//   - psi or jensen_shannon, binning with the default histogram calculator (the one found for the
//     type of the score column), none of the tree's keywords reaching the histogram's options or the
//     measure's parameters (the others are dropped by both) but `is_categorical` as True or False; or
//   - kolmogorov_smirnov with SciPy's test (no `ks_2samp` handler for the type of the score column),
//     none of the tree's keywords reaching the measure's parameters (the others are dropped);
// the score column of both datasets must also be coded (see ScoreCodes). A side holding a missing
// score value, whose range the histogram cannot take, or whose shares the distance cannot
// normalise, is measured on its samples; so are the categories and the test of the sides of a
// single candidate (only a feature's candidates counted at once take them).
std::optional<Counted> counted_measure(py::handle self, const Samples& s) {
    if (!s.codes) return std::nullopt;
    py::object measure = self.attr("drift_measure"_id);
    py::dict kwargs = self.attr("kwargs"_id);
    py::module_ measures = py::module_::import("orva.drift_measures");
    for (const char* key : {"expected_dist", "new_dist"})
        if (kwargs.contains(key)) return std::nullopt;
    if (measure.is(g_originals->kolmogorov_smirnov)) {
        for (const py::object& column : s.columns)
            if (!measures.attr("get_calculation_handler"_id)("ks_2samp", py::type::of(column)).is_none()) return std::nullopt;
        return Counted{Measure::KolmogorovSmirnov};
    }
    const std::optional<Measure> kind = measure.is(g_originals->psi)              ? std::optional(Measure::Psi)
                                        : measure.is(g_originals->jensen_shannon) ? std::optional(Measure::JensenShannon)
                                                                                  : std::nullopt;
    if (!kind) return std::nullopt;
    for (const char* key : {"number_of_bins", "bucket_type", "breakpoints"})
        if (kwargs.contains(key)) return std::nullopt;
    bool categorical = false;
    if (kwargs.contains("is_categorical")) {
        py::object flag = kwargs["is_categorical"];
        if (!PyBool_Check(flag.ptr())) return std::nullopt;
        categorical = flag.ptr() == Py_True;
    }
    for (const py::object& column : s.columns)
        if (!measures.attr("get_histogram_calculator"_id)(py::type::of(column)).is(g_originals->default_histogram))
            return std::nullopt;
    return Counted{*kind, categorical};
}

// The test's p-value of one side as SciPy's test gives it by default on the side's samples (none
// holding a missing value): NaN with its small-sample warning for an empty sample.
py::object ks_side(const ds::KsSide& side) {
    return py::module_::import("numpy").attr("float64"_id)(orva::ks_test::side_pvalues({&side})[0]);
}

// The measure of two sides' shares, as it gives it on those share lists.
py::object measured_shares(Measure measure, const std::vector<double>& e, const std::vector<double>& a) {
    py::module_ np = py::module_::import("numpy");
    if (measure == Measure::JensenShannon) return np.attr("float64"_id)(ds::jensen_shannon(e, a));
    std::vector<double> ratios, differences;
    ds::psi_terms(e, a, ratios, differences);
    py::array_t<double> logs = np.attr("log"_id)(py::array_t<double>(static_cast<py::ssize_t>(ratios.size()), ratios.data()));
    return np.attr("float64"_id)(ds::psi_finish(differences, std::span<const double>(logs.data(), ratios.size())));
}

// One dataset's rows of a node on each side of a split ([0]: the clause's side), per score code.
struct SideRows {
    std::array<std::vector<std::int64_t>, 2> per_code;
    std::array<std::int64_t, 2> rows{0, 0}, missing{0, 0};
};

// Counted without a branch per row: each row of the node adds one to the slot of its side and code
// (slot 0 of a side: no value).
SideRows side_rows(dataset::NodeMask& node, const std::vector<std::uint8_t>& clause,
                   const std::vector<std::int32_t>& codes, std::int32_t code_count) {
    const std::size_t width = static_cast<std::size_t>(code_count) + 1;
    std::vector<std::int64_t> slots(2 * width, 0);
    auto add = [&](std::size_t i) { ++slots[(clause[i] == 0) * width + static_cast<std::size_t>(codes[i] + 1)]; };
    if (node.rows.empty())
        for (std::size_t i = 0; i < clause.size(); ++i) add(i);
    else
        for (std::int64_t i : node.positions()) add(static_cast<std::size_t>(i));
    SideRows out;
    for (std::size_t side = 0; side < 2; ++side) {
        const std::int64_t* begin = slots.data() + side * width;
        out.missing[side] = begin[0];
        out.per_code[side].assign(begin + 1, begin + width);
        for (std::size_t k = 0; k < width; ++k) out.rows[side] += begin[k];
    }
    return out;
}

// The measure of one side from its rows per code, as the measure gives it on the side's two samples
// binned by the default histogram (equal-width edges over the range of both samples, as many as it
// takes for their size); none where the side is measured on its samples (see counted_measure).
std::optional<py::object> counted_side(Measure measure, const ScoreCodes& codes, std::span<const std::int64_t> cx,
                                       std::span<const std::int64_t> cy, std::int64_t n_x, std::int64_t n_y) {
    const std::vector<double>& values = codes.index.group_values;
    std::size_t lo = values.size(), hi = 0;
    for (std::size_t g = 0; g < values.size(); ++g)
        if (cx[g] || cy[g]) {
            lo = std::min(lo, g);
            hi = g;
        }
    if (lo == values.size()) return std::nullopt;  // both samples empty
    double low = values[lo], span = values[hi] - values[lo];
    if (codes.integers) {
        const auto mn = static_cast<std::int64_t>(values[lo]), mx = static_cast<std::int64_t>(values[hi]);
        low = static_cast<double>(mn);
        span = static_cast<double>(
            static_cast<std::int64_t>(static_cast<std::uint64_t>(mx) - static_cast<std::uint64_t>(mn)));
    }
    std::vector<double> edges = orva::kernels::percentage_grid(orva::kernels::default_bucket_count(
        static_cast<std::size_t>(n_x + n_y)));
    orva::kernels::scale_range(edges, low, span);
    const auto buckets = orva::kernels::value_buckets(
        std::span<const double>(values).subspan(lo, hi - lo + 1), std::span<const double>(edges));
    if (!buckets) return std::nullopt;
    if (n_x == 0 || n_y == 0) return py::object(py::none());
    std::vector<std::int64_t> bx(edges.size() - 1, 0), by(edges.size() - 1, 0);
    for (std::size_t g = lo; g <= hi; ++g)
        if (const std::int32_t b = (*buckets)[g - lo]; b >= 0) {
            bx[static_cast<std::size_t>(b)] += cx[g];
            by[static_cast<std::size_t>(b)] += cy[g];
        }
    // Shares that sum to nothing are divided by zero by the distance, with NumPy's warning: on the samples.
    auto counted = [](const std::vector<std::int64_t>& b) {
        return std::any_of(b.begin(), b.end(), [](std::int64_t c) { return c > 0; });
    };
    if (measure == Measure::JensenShannon && (!counted(bx) || !counted(by))) return std::nullopt;
    return measured_shares(measure, orva::kernels::shares(bx, static_cast<std::size_t>(n_x)),
                           orva::kernels::shares(by, static_cast<std::size_t>(n_y)));
}

// The split's sides from masks: none when a mask is not plain truth values or cannot be made (the
// general way then scores the split, with its own errors).
std::optional<py::tuple> split_from_masks(py::object self, py::object anode, py::object split_value,
                                          py::object split_feature, py::object split_symbol) {
    Samples* s = samples(self);
    if (!s) return std::nullopt;
    py::object segment = self.attr("dataset_segment"_id);
    const py::object datasets[] = {self.attr("x"_id), self.attr("y"_id)};
    const std::string node = dataset::condition_of(anode);
    const std::string clause_text = dataset::condition_clause(split_feature, split_symbol, split_value);
    std::array<std::vector<std::uint8_t>, 2> clauses;
    try {
        for (std::size_t i = 0; i < 2; ++i) {
            if (!s->nodes[i].hold(datasets[i], segment, node)) return std::nullopt;
            auto clause = s->nodes[i].mask(datasets[i], segment, clause_text);
            if (!clause || !s->nodes[i].fits(*clause) ||
                clause->size() != static_cast<std::size_t>(py::len(s->columns[i])))
                return std::nullopt;
            clauses[i] = std::move(*clause);
        }
    } catch (py::error_already_set&) {
        return std::nullopt;
    }
    std::optional<Counted> counted = counted_measure(self, *s);
    if (counted && (counted->categorical || counted->measure == Measure::KolmogorovSmirnov)) counted.reset();
    std::array<SideRows, 2> rows;
    if (counted) {
        const std::vector<std::int32_t>* codes[] = {&s->codes->index.x_group, &s->codes->index.y_group};
        for (std::size_t i = 0; i < 2; ++i) rows[i] = side_rows(s->nodes[i], clauses[i], *codes[i], s->codes->index.groups);
    }
    dataset::SideScoring scoring{
        [&] { return counted ? rows[0].rows[0] : s->nodes[0].count(clauses[0], true); },
        [&](bool left, const py::str&) -> py::object {
            if (counted)
                if (const std::size_t side = left ? 0 : 1; !rows[0].missing[side] && !rows[1].missing[side])
                    if (auto value = counted_side(counted->measure, *s->codes, rows[0].per_code[side], rows[1].per_code[side],
                                                  rows[0].rows[side], rows[1].rows[side]))
                        return *value;
            py::object base = s->columns[0][as_mask(s->nodes[0].side(clauses[0], left))];
            py::object comparison = s->columns[1][as_mask(s->nodes[1].side(clauses[1], left))];
            return drift_value(self, base, comparison);
        }};
    return dataset::score_split(self, anode, split_value, split_feature, split_symbol, segment, true, &scoring);
}

// A split of the tree's class: from masks where `serves`, else the general way.
py::tuple score_one(py::module_ m, py::object self, py::object anode, py::object split_value, py::object split_feature,
                    py::object split_symbol) {
    if (serves(m, self, anode))
        if (auto scored = split_from_masks(self, anode, split_value, split_feature, split_symbol)) return *scored;
    return dataset::score_split(self, anode, split_value, split_feature, split_symbol, self.attr("dataset_segment"_id),
                                true);
}

// --- a feature's candidates counted at once --------------------------------------------------------

py::module_* g_module = nullptr;

// The hooks that scoring the candidates at once stands in for, as the class defines them.
constexpr const char* kHooks[] = {"score_split_categorical", "score_split_continuous", "score_split", "score_condition"};
std::vector<py::object>* g_hooks = nullptr;

// Whether the tree's hooks are the class's own (none replaced on the class or the tree).
bool own_hooks(py::handle self) {
    for (std::size_t h = 0; h < std::size(kHooks); ++h) {
        py::object bound = self.attr(kHooks[h]);
        if (!PyMethod_Check(bound.ptr()) || PyMethod_GET_FUNCTION(bound.ptr()) != (*g_hooks)[h].ptr()) return false;
    }
    return true;
}

// A column's texts as the engine takes them (an object column whose distinct values are all str, or
// a categorical of str categories): each row's category (-1: none) and the categories as UTF-8.
std::optional<std::pair<std::vector<std::int64_t>, std::vector<std::string>>> text_categories(py::handle column) {
    py::module_ pd = py::module_::import("pandas");
    py::object dtype = column.attr("dtype"_id);
    py::object codes, categories;
    if (py::isinstance(dtype, py::module_::import("numpy").attr("dtype"_id))) {
        if (py::str(dtype.attr("kind"_id)).cast<std::string>() != "O") return std::nullopt;
        py::tuple factorized = pd.attr("factorize"_id)(column.attr("to_numpy"_id)());
        codes = factorized[0];
        categories = factorized[1];
    } else if (py::isinstance(dtype, pd.attr("CategoricalDtype"_id))) {
        categories = dtype.attr("categories"_id);
        if (py::str(categories.attr("dtype"_id).attr("kind"_id)).cast<std::string>() != "O") return std::nullopt;
        codes = column.attr("cat"_id).attr("codes"_id).attr("to_numpy"_id)();
    } else {
        return std::nullopt;
    }
    std::vector<std::string> texts;
    for (py::handle category : categories) {
        if (!PyUnicode_Check(category.ptr())) return std::nullopt;
        texts.push_back(py::bytes(category.attr("encode"_id)("utf-8", "surrogatepass")).cast<std::string>());
    }
    auto a = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(codes);
    if (!a) throw py::error_already_set();
    return std::pair{std::vector<std::int64_t>(a.data(), a.data() + a.size()), std::move(texts)};
}

// The split feature `name` of both datasets' tables, as the engine reads it (the last column of that
// name), when both are numbers or both texts (see SplitColumn); none for other columns.
std::optional<SplitColumn> split_column(py::handle self, const Samples& s, py::handle name) {
    const py::object datasets[] = {self.attr("x"_id), self.attr("y"_id)};
    std::array<py::object, 2> columns;
    for (std::size_t i = 0; i < 2; ++i) {
        py::object frame = orva::base_pandas_dataset::segment_frame(datasets[i], self.attr("dataset_segment"_id));
        py::list labels(frame.attr("columns"_id));
        py::ssize_t position = -1;
        for (py::ssize_t j = 0; j < static_cast<py::ssize_t>(labels.size()); ++j)
            if (PyUnicode_Check(labels[j].ptr()) && name.equal(labels[j])) position = j;
        if (position < 0 || py::len(frame) != py::len(s.columns[i])) return std::nullopt;
        columns[i] = frame.attr("iloc"_id)[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(position))];
    }
    SplitColumn out;
    auto x = number_values(columns[0]), y = number_values(columns[1]);
    if (x && y) {
        out.values = {std::move(x->first), std::move(y->first)};
    } else {
        for (std::size_t i = 0; i < 2; ++i) {
            auto texts = text_categories(columns[i]);
            if (!texts) return std::nullopt;
            std::vector<double> codes(texts->second.size());
            for (std::size_t c = 0; c < codes.size(); ++c)
                codes[c] = out.text_codes.try_emplace(texts->second[c], static_cast<double>(out.text_codes.size()))
                               .first->second;
            out.values[i].reserve(texts->first.size());
            for (std::int64_t code : texts->first)
                out.values[i].push_back(code >= 0 && code < static_cast<std::int64_t>(codes.size())
                                            ? codes[static_cast<std::size_t>(code)]
                                            : std::numeric_limits<double>::quiet_NaN());
        }
        out.texts = true;
    }
    out.index = ds::column_index(out.values[0], out.values[1]);
    return out;
}

// The candidate as the engine reads the clause the split writes, when the clause is the feature's
// one comparison by `op`: the number it compares a column of numbers with (finite; an integer of at
// most 53 bits), or the code of the text it compares a column of texts with (-1 for a text no row
// holds).
std::optional<double> candidate_value(py::handle feature, py::handle symbol, py::handle value, const std::string& name,
                                      orva::kernels::conditions::Op op, const SplitColumn& column) {
    namespace k = orva::kernels::conditions;
    const auto parsed = k::parse(dataset::condition_clause(feature, symbol, value));
    if (!parsed || parsed->names.size() != 1 || parsed->names[0] != name || parsed->clauses.size() != 1) return std::nullopt;
    const k::Clause& clause = parsed->clauses[0];
    if (clause.negated || clause.comparisons.size() != 1 || clause.comparisons[0].op != op ||
        clause.comparisons[0].values.size() != 1)
        return std::nullopt;
    const k::Literal& literal = clause.comparisons[0].values[0];
    if (column.texts) {
        if (literal.kind != k::Literal::Kind::Text || op != k::Op::Eq) return std::nullopt;
        auto found = column.text_codes.find(literal.text);
        return found == column.text_codes.end() ? -1.0 : found->second;
    }
    constexpr std::int64_t limit = orva::kernels::kExactIntegerLimit;
    if (literal.kind == k::Literal::Kind::Int && literal.i <= limit && literal.i >= -limit)
        return static_cast<double>(literal.i);
    if (literal.kind == k::Literal::Kind::Float && std::isfinite(literal.f)) return literal.f;
    return std::nullopt;
}

// Each side's measure from the counts of the feature's candidates; a side that the counts do not
// measure (see counted_side) is scored by its condition, as the general way scores it.
class CountedFeature : public dataset::FeatureScores {
public:
    CountedFeature(py::object self, py::object anode, py::object feature, py::list candidates, py::str symbol,
                   Counted measure, py::object keep, const ScoreCodes& codes, const ds::Score& score,
                   std::vector<ds::Split> splits, std::vector<ds::KsSplit> ks)
        : self_(std::move(self)), anode_(std::move(anode)), feature_(std::move(feature)),
          candidates_(std::move(candidates)), symbol_(std::move(symbol)), measure_(measure), keep_(std::move(keep)),
          codes_(codes), score_(score), splits_(std::move(splits)), ks_(std::move(ks)) {}

    py::tuple result(std::size_t c) override {
        if (measure_.measure == Measure::KolmogorovSmirnov) {
            const ds::KsSplit& split = ks_[c];
            dataset::SideScoring scoring{[&] { return static_cast<long long>(split.left.n_x); },
                                         [&](bool left, const py::str&) { return ks_side(left ? split.left : split.right); }};
            return dataset::score_split(self_, anode_, candidates_[c], feature_, symbol_, self_.attr("dataset_segment"_id),
                                        true, &scoring);
        }
        const ds::Split& split = splits_[c];
        dataset::SideScoring scoring{
            [&] { return static_cast<long long>(split.left.n_x); },
            [&](bool left, const py::str& condition) -> py::object {
                const ds::Side& side = left ? split.left : split.right;
                if (measure_.categorical) {
                    // The categories of the side's samples, listed as the histogram lists them.
                    if (side.n_x == 0 || side.n_y == 0) return py::none();
                    return measured_shares(measure_.measure, ds::side_shares(side, score_, true),
                                           ds::side_shares(side, score_, false));
                }
                if (auto value = counted_side(measure_.measure, codes_, side.x, side.y, side.n_x, side.n_y))
                    return *value;
                return self_.attr("score_condition"_id)(condition);
            }};
        return dataset::score_split(self_, anode_, candidates_[c], feature_, symbol_, self_.attr("dataset_segment"_id),
                                    true, &scoring);
    }

private:
    py::object self_, anode_, feature_;
    py::list candidates_;
    py::str symbol_;
    Counted measure_;
    py::object keep_;  // holds the tree's samples (and `codes_`, which `score_` reads)
    const ScoreCodes& codes_;
    ds::Score score_;
    std::vector<ds::Split> splits_;  // psi and Jensen-Shannon
    std::vector<ds::KsSplit> ks_;    // Kolmogorov-Smirnov
};

// The one eligibility predicate of the counts of a feature's candidates at once: the tree's hooks
// are its class's own (`own_hooks`), the split from masks serves the node (`serves`, the tree's
// samples) with a measure from counts (`counted_measure`) over a score column without a missing
// value, the feature is a column of numbers or of texts in both tables (see split_column) and every
// candidate is what its clause compares the feature with as the engine reads it: a finite number,
// or a text for equality with texts (see candidate_value); the counts must also stay small (a cell
// per candidate, or distinct feature value, and distinct score value).
std::unique_ptr<dataset::FeatureScores> counted_feature(py::handle self_handle, py::handle anode_handle,
                                                        py::handle feature, const py::list& candidates,
                                                        bool categorical) {
    py::object self = py::reinterpret_borrow<py::object>(self_handle);
    py::object anode = py::reinterpret_borrow<py::object>(anode_handle);
    try {
        if (!PyUnicode_CheckExact(feature.ptr()) || !own_hooks(self) || !serves(*g_module, self, anode)) return nullptr;
        Samples* s = samples(self);
        if (!s || !s->codes || s->codes->missing) return nullptr;
        const std::optional<Counted> measure = counted_measure(self, *s);
        if (!measure) return nullptr;
        // The name as the engine reads it from a clause.
        const std::string name = py::bytes(feature.attr("encode"_id)("utf-8", "surrogatepass")).cast<std::string>();
        auto found = s->split_columns.find(name);
        if (found == s->split_columns.end()) found = s->split_columns.emplace(name, split_column(self, *s, feature)).first;
        if (!found->second) return nullptr;
        const SplitColumn& column = *found->second;
        namespace k = orva::kernels::conditions;
        py::str symbol(categorical ? "==" : "<=");
        std::vector<double> numbers;
        for (py::handle value : candidates) {
            auto number = candidate_value(feature, symbol, value, name, categorical ? k::Op::Eq : k::Op::Le, column);
            if (!number) return nullptr;
            numbers.push_back(*number);
        }
        const py::object datasets[] = {self.attr("x"_id), self.attr("y"_id)};
        const std::string node_condition = dataset::condition_of(anode);
        std::array<std::vector<std::int64_t>, 2> rows;
        for (std::size_t i = 0; i < 2; ++i) {
            dataset::NodeMask& node = s->nodes[i];
            if (!node.hold(datasets[i], self.attr("dataset_segment"_id), node_condition)) return nullptr;
            const std::size_t size = column.values[i].size();
            if (node.rows.empty()) {
                rows[i].resize(size);
                std::iota(rows[i].begin(), rows[i].end(), std::int64_t{0});
            } else {
                if (node.rows.size() != size) return nullptr;
                rows[i] = node.positions();
            }
        }
        const ScoreCodes& codes = *s->codes;
        const bool ks = measure->measure == Measure::KolmogorovSmirnov;
        const std::size_t node_rows = rows[0].size() + rows[1].size();
        const std::size_t split_cells = categorical ? std::min<std::size_t>(column.index.groups, node_rows)
                                                    : numbers.size() + 1;
        if (!ks && split_cells * static_cast<std::size_t>(codes.index.groups) > (std::size_t{1} << 22)) return nullptr;
        const ds::Score score{codes.index.x_group, codes.index.y_group, codes.index.groups, measure->categorical};
        std::vector<ds::Split> splits;
        std::vector<ds::KsSplit> ks_splits;
        {
            py::gil_scoped_release release;
            const ds::Node node{rows[0], rows[1]};
            const ds::Column split{column.values[0], column.values[1], &column.index};
            const ds::Rule rule = categorical ? ds::Rule::Equal : ds::Rule::AtOrBelow;
            // The test ranks the scored values: their codes, ascending.
            if (ks) ks_splits = ds::ks_splits(node, split, {score.x, score.y, score.buckets}, rule, numbers);
            else splits = ds::count_splits(node, split, score, rule, numbers);
        }
        return std::make_unique<CountedFeature>(self, anode, py::reinterpret_borrow<py::object>(feature), candidates,
                                                symbol, *measure, self.attr("_native_samples"_id), codes, score,
                                                std::move(splits), std::move(ks_splits));
    } catch (py::error_already_set&) {
        return nullptr;
    }
}

}  // namespace

ORVA_MODULE("orva.algorithms.drift_dataset_decision_tree", m) {
    pykit::import_names(m, "numbers", {"Number"});
    pykit::import_names(m, "typing", {"Any", "Callable", "Optional", "Sequence", "Tuple"});
    pykit::import_names(m, "orva.datasets", {"AbstractDataset", "DatasetSegment"});
    pykit::import_names(m, "orva.drift_measures", {"DriftMeasure", "psi"});
    if (!g_originals) {
        py::module_ measures = py::module_::import("orva.drift_measures");
        g_originals = new Originals{measures.attr("psi"_id), measures.attr("jensen_shannon"_id), measures.attr("kolmogorov_smirnov"_id),
                                    py::module_::import("orva.calculation_handlers").attr("default_histogram_handler"_id)};
    }
    pykit::import_names(m, "orva.algorithms.abstract_dataset_decision_tree",
                        {"OrvaBaseDecisionTree", "TreeNode", "SplitMode"});
    py::object base = m.attr("OrvaBaseDecisionTree"_id);
    py::dict defaults;
    defaults["psi"] = m.attr("psi"_id);
    py::object cls = pykit::ClassBuilder(m, "OrvaDriftDecisionTree")
        .base(base)
        .define("__init__",
                pykit::as_written("(self, base_dataset, comparison_dataset, score_feature, measure=psi, maximize=True, "
                                  "threshold=0.5, stop_min_threshold=None, stop_max_threshold=None, min_samples=2, "
                                  "max_depth=-1, find_most_granular=False, split_on_features=None, **kwargs)",
                                  defaults),
                [m](const pykit::Args& a) { drift_tree_init(m, a); })
        .define("is_split_feature", pykit::as_written("(self, acolumn)"),
                [base](const pykit::Args& a) {
                    py::object self = a["self"];
                    return split_feature_unless(base, self, a["acolumn"], {self.attr("score_feature"_id)});
                })
        .define("calculate_score", pykit::as_written("(self, anode)"),
                [](const pykit::Args& a) { return a["self"].attr("score_condition"_id)(a["anode"].attr("x_mask"_id)); })
        .define("score_split", pykit::as_written("(self, anode, split_value, split_feature, split_symbol)"),
                [m](const pykit::Args& a) {
                    return score_one(m, a["self"], a["anode"], a["split_value"], a["split_feature"], a["split_symbol"]);
                })
        .define("score_condition", pykit::as_written("(self, condition)"),
                [](const pykit::Args& a) { return score_condition(a["self"], a["condition"]); })
        .define("get_title", pykit::as_written("(self)"),
                [](const pykit::Args& a) {
                    return to_str("Feature [" + dataset::default_text(a["self"].attr("score_feature"_id)) +
                                  "] Drift RCA Decision Tree");
                })
        .build();
    if (!g_module) g_module = new py::module_(m);
    if (!g_hooks) {
        g_hooks = new std::vector<py::object>();
        for (const char* hook : kHooks) g_hooks->push_back(py::getattr(cls, hook));
    }
    dataset::register_feature_scorer(cls, &counted_feature);
}
