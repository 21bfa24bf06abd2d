// orva.decisiontree: the best-split search, and the native split scores of the proxy and
// correlation trees: a node's candidates put into bins by each split column and scored at once by
// kernels/association_split, bounded, and the best one picked (kernels/best_pick) after the exact
// scores of the few whose bounds leave the pick open.
#include "orva/decisiontree.hpp"
#include "orva/pipelines/coded_view.hpp"

#include "kernels/association_bins.hpp"
#include "kernels/candidate_batch.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

using namespace pykit::literals;

namespace orva::decisiontree {

namespace bp = orva::kernels::best_pick;
namespace ab = orva::kernels::association_bins;

// --- native scores of the proxy and correlation trees ---------------------------------------------

// The association measures the kernel computes: Pearson's correlation (`pearsons` and
// `pointbiserial` share their body) and Cramér's V.
std::optional<as::Measure> association_measure(py::handle measure) {
    py::tuple builtin = names().measures;  // pearsons, cramersv, rankbiserial, pointbiserial
    if (measure.is(builtin[0]) || measure.is(builtin[3])) return as::Measure::Pearson;
    if (measure.is(builtin[1])) return as::Measure::CramersV;
    return std::nullopt;
}

bool is_pearson(py::handle measure) { return association_measure(measure) == as::Measure::Pearson; }

// Eligibility of the native split scores of the proxy and correlation trees, checked for every
// node before its split search. It serves a node when
//  - the tree's split scorers (and the correlation tree's `corr_diff_abs`) are the built-in ones (a
//    subclass overriding any of them takes the general way, candidate by candidate);
//  - its score measure is the built-in `pearsons`, `pointbiserial` or `cramersv` (any other measure,
//    a user's callable above all, is called as it is);
//  - `min_samples` is a number;
// and the tree's columns read natively (numbers, or categories of numbers or text: see
// `make_tree_data`); a split column that does not is scored by the general scorer.
bool association_serves(py::handle self) {
    Names& n = names();
    if (n.proxy_categorical.is_none()) return false;
    py::object cls = py::type::of(self);
    const bool proxy = pykit::inherits_methods(cls, {{"score_split_categorical", n.proxy_categorical},
                                                     {"score_split_continuous", n.proxy_continuous}});
    const bool correlation = pykit::inherits_methods(cls, {{"score_split_categorical", n.correlation_categorical},
                                                           {"score_split_continuous", n.correlation_continuous},
                                                           {"corr_diff_abs", n.corr_diff_abs}});
    if (!proxy && !correlation) return false;
    if (!association_measure(py::getattr(self, "score_measure", py::none()))) return false;
    py::object min_samples = self.attr("min_samples"_id);
    return (PyLong_CheckExact(min_samples.ptr()) || PyFloat_CheckExact(min_samples.ptr()));
}

// What the native scores of one tree read, worked out once per tree: the score pair (score feature
// and target) as numbers or codes, the group of every row and the split columns.
struct TreeData {
    as::Measure measure = as::Measure::Pearson;
    bool correlation = false;
    bool feature_first = false;  // the measure takes the score feature first (a categorical one)
    std::vector<double> a, b;
    std::vector<std::int32_t> ca, cb;
    std::size_t ka = 0, kb = 0;
    std::vector<std::uint8_t> group;  // correlation tree: bit 0 privileged, bit 1 unprivileged
    struct Split {
        bool coded = false, doubles = false, codes = false;
        char kind = 0;  // the NumPy kind of a categorical column's values
        std::vector<double> values;
        std::vector<std::int32_t> code;
        std::vector<std::uint8_t> code_bytes;  // the same codes as bytes, for a column of few categories
        std::vector<char> nan_code;  // codes of missing values (equal to no item)
        // The item of every code as the node's distinct items list it, when the item a node lists
        // cannot depend on which of its rows comes first (no float column with a negative zero).
        py::list items;
        bool items_listed = false;
    };
    std::vector<std::shared_ptr<const Split>> splits;  // by position, once coded
};

// Values as float64 when comparing those gives what comparing the values gives (see exact_doubles).
std::optional<std::vector<double>> exact_numbers(py::handle values) {
    py::object a = names().np.attr("asarray"_id)(values);
    if (a.attr("ndim"_id).cast<int>() != 1) return std::nullopt;
    auto d = exact_doubles(names().pd.attr("Series"_id)(a, py::arg("copy") = false));
    if (!d) return std::nullopt;
    return std::vector<double>(d->data(), d->data() + d->size());
}

// Codes of categories in sorted order (-1 for a missing value), as the Cramér measure groups them,
// for numbers and text; none for other columns.
std::optional<std::pair<std::vector<std::int32_t>, std::size_t>> sorted_codes(py::handle values) {
    Names& n = names();
    py::object a = n.np.attr("asarray"_id)(values);
    if (a.attr("ndim"_id).cast<int>() != 1) return std::nullopt;
    std::string kind = py::str(a.attr("dtype"_id).attr("kind"_id));
    bool plain = kind == "b" || kind == "i" || kind == "u" || kind == "f" || kind == "U";
    if (kind == "O")
        plain = py::str(n.pd.attr("api"_id).attr("types"_id).attr("infer_dtype"_id)(a, py::arg("skipna") = true))
                    .equal(py::str("string"));
    if (!plain) return std::nullopt;
    py::tuple f = n.pd.attr("factorize"_id)(a, py::arg("sort") = true);
    Int64Array codes = Int64Array::ensure(f[0]);
    std::vector<std::int32_t> out(codes.data(), codes.data() + codes.size());
    return std::make_pair(std::move(out), static_cast<std::size_t>(py::len(f[1])));
}

// Codes of a column of pandas categories in the order of its categories (-1 for a missing value),
// those it holds numbered densely: the Cramér measure's table lists them in that order.
std::pair<std::vector<std::int32_t>, std::size_t> category_order_codes(py::handle column) {
    Int64Array codes = Int64Array::ensure(column.attr("cat"_id).attr("codes"_id).attr("to_numpy"_id)(py::arg("dtype") = "int64"));
    const auto n = static_cast<std::size_t>(codes.size());
    std::int64_t most = -1;
    for (std::size_t i = 0; i < n; ++i) most = std::max(most, codes.data()[i]);
    std::vector<std::int32_t> dense(static_cast<std::size_t>(most + 1), -1);
    for (std::size_t i = 0; i < n; ++i)
        if (codes.data()[i] >= 0) dense[static_cast<std::size_t>(codes.data()[i])] = 0;
    std::int32_t k = 0;
    for (std::int32_t& d : dense)
        if (d == 0) d = k++;
    std::vector<std::int32_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = codes.data()[i] < 0 ? -1 : dense[static_cast<std::size_t>(codes.data()[i])];
    return {std::move(out), static_cast<std::size_t>(k)};
}

// The split columns coded for the trees of one search, by table (held while the search lasts).
struct SearchSplits {
    py::object x;
    std::vector<std::shared_ptr<const TreeData::Split>> coded[2];  // [categorical][position]
};
// What the trees of one search work out once from the same objects (by identity), by kind.
struct SearchMemo {
    int kind;
    py::tuple from;
    std::shared_ptr<const void> value;
};
// The split columns' plans over one set of rows near the roots, which the trees of one search on the
// same table share (their roots, and the children of a split that several of them make first).
struct SharedNodePlans {
    std::vector<std::int64_t> rows;
    std::size_t hash = 0;
    std::vector<std::pair<std::shared_ptr<const TreeData::Split>, ab::CategoryPlan>> categories;
    std::vector<std::tuple<std::shared_ptr<const TreeData::Split>, std::vector<double>, ab::ContinuousPlan>> continuous;
};
struct SearchScope {
    std::vector<SearchSplits> tables;
    std::vector<SearchMemo> memos;
    std::vector<std::unique_ptr<SharedNodePlans>> node_plans;
    std::size_t node_plan_rows = 0;  // the rows of every plan kept there
    SearchScope* outer = nullptr;
};
// The rows of the plans kept for the trees of one search (bins of 4 bytes each: 96 MiB).
constexpr std::size_t kSharedPlanRows = std::size_t{24} << 20;
// The deepest nodes whose plans are kept: trees that differ in their scores alone share their root,
// and often their first split.
constexpr long kSharedPlanDepth = 1;
thread_local SearchScope* t_search = nullptr;

SharedSplitCoding::SharedSplitCoding() : scope_(new SearchScope) {
    scope_->outer = t_search;
    t_search = scope_;
}
SharedSplitCoding::~SharedSplitCoding() {
    t_search = scope_->outer;
    delete scope_;
}

enum SearchMemoKind { kFeatureNumbers, kTargetNumbers, kFeatureCodes, kTargetCodes, kGroups, kDistinct };

// `make()` (a T, or null where it cannot be made), worked out once for the trees of a search from
// the same objects `from`; each time outside a search.
template <typename T, typename Make>
std::shared_ptr<const T> once_per_search(int kind, py::tuple from, Make&& make) {
    if (t_search)
        for (const SearchMemo& m : t_search->memos)
            if (m.kind == kind && same_objects(m.from, from)) return std::static_pointer_cast<const T>(m.value);
    std::shared_ptr<const T> made = make();
    if (t_search && made) t_search->memos.push_back({kind, std::move(from), made});
    return made;
}

py::object distinct_once_per_search(py::tuple from, const std::function<py::object()>& make) {
    return *once_per_search<py::object>(kDistinct, std::move(from),
                                        [&] { return std::make_shared<const py::object>(make()); });
}

std::unique_ptr<TreeData> make_tree_data(py::handle self) {
    Names& n = names();
    auto data = std::make_unique<TreeData>();
    try {
        data->measure = *association_measure(self.attr("score_measure"_id));
        py::object x = self.attr("x"_id), y = self.attr("y"_id);
        const std::size_t rows = py::len(x);
        if (!py::isinstance(y, n.np.attr("ndarray"_id)) && !py::isinstance(y, n.pd.attr("Series"_id))) return nullptr;
        if (py::len(y) != rows) return nullptr;
        py::object columns = x.attr("columns"_id);
        py::object position = columns.attr("get_loc"_id)(self.attr("score_feature"_id));
        if (!PyLong_Check(position.ptr())) return nullptr;
        py::object feature = column_at(x, position);
        if (!py::isinstance(feature.attr("dtype"_id), n.np.attr("dtype"_id)) && !categorical_dtype(feature)) return nullptr;
        if (categorical_dtype(y)) return nullptr;
        py::object target = py::hasattr(y, "to_numpy") ? y.attr("to_numpy"_id)() : py::reinterpret_borrow<py::object>(y);
        data->feature_first = contains(self.attr("categorical"_id), columns[position]);
        // The score feature's and the target's numbers or codes, and the rows' groups, are the
        // same for every tree of a search that reads the same objects.
        using Numbers = std::vector<double>;
        using Codes = std::pair<std::vector<std::int32_t>, std::size_t>;
        auto shared = [](auto made) {
            using T = typename decltype(made)::value_type;
            return made ? std::make_shared<const T>(std::move(*made)) : nullptr;
        };
        py::tuple feature_from = py::make_tuple(x, position), target_from = py::make_tuple(y);
        if (data->measure == as::Measure::Pearson) {
            auto a = once_per_search<Numbers>(kFeatureNumbers, feature_from,
                                              [&] { return shared(exact_numbers(feature.attr("to_numpy"_id)())); });
            auto b = a ? once_per_search<Numbers>(kTargetNumbers, target_from, [&] { return shared(exact_numbers(target)); })
                       : nullptr;
            if (!a || !b) return nullptr;
            for (const Numbers* v : {a.get(), b.get()})
                for (double e : *v)
                    if (std::fabs(e) > 1e100 && std::isfinite(e)) return nullptr;
            data->a = *a;
            data->b = *b;
        } else {
            auto f = once_per_search<Codes>(kFeatureCodes, feature_from, [&] {
                return shared(categorical_dtype(feature) ? std::optional<Codes>(category_order_codes(feature))
                                                         : sorted_codes(feature.attr("to_numpy"_id)()));
            });
            auto t = f ? once_per_search<Codes>(kTargetCodes, target_from, [&] { return shared(sorted_codes(target)); })
                       : nullptr;
            if (!f || !t) return nullptr;
            // The measure's table has the first variable's categories as rows.
            const Codes& first = data->feature_first ? *f : *t;
            const Codes& second = data->feature_first ? *t : *f;
            data->ca = first.first, data->ka = first.second;
            data->cb = second.first, data->kb = second.second;
        }
        data->correlation = py::hasattr(self, "corr_diff_abs");
        if (data->correlation) {
            py::object protected_ = self.attr("protected"_id), privileged = self.attr("privileged"_id),
                       unprivileged = self.attr("unprivileged"_id);
            auto group = once_per_search<std::vector<std::uint8_t>>(
                kGroups, py::make_tuple(x, protected_, privileged, unprivileged),
                [&]() -> std::shared_ptr<const std::vector<std::uint8_t>> {
                    py::object values = x[protected_];
                    ByteArray priv = as_bytes(n.np.attr("isin"_id)(values, privileged));
                    ByteArray unpriv = as_bytes(n.np.attr("isin"_id)(values, unprivileged));
                    if (static_cast<std::size_t>(priv.size()) != rows) return nullptr;
                    auto flags = std::make_shared<std::vector<std::uint8_t>>(rows);
                    for (std::size_t i = 0; i < rows; ++i)
                        (*flags)[i] = static_cast<std::uint8_t>((priv.data()[i] ? 1 : 0) | (unpriv.data()[i] ? 2 : 0));
                    return flags;
                });
            if (!group) return nullptr;
            data->group = *group;
        }
        data->splits.resize(py::len(columns));
    } catch (py::error_already_set&) {
        // Columns the native scores cannot read: the general way reports them where a split needs them.
        return nullptr;
    }
    return data;
}

// A split column of the tree coded once: float64 values of a continuous column; codes in order of
// first appearance (missing values a code of their own, as the distinct items list them) of a
// categorical column whose equality the codes keep (numbers, truth values, text).
std::shared_ptr<const TreeData::Split> code_split(py::handle x, std::size_t position, bool categorical) {
    Names& n = names();
    auto coded = std::make_shared<TreeData::Split>();
    TreeData::Split& s = *coded;
    s.coded = true;
    py::object column = column_at(x, py::int_(position));
    if (!categorical) {
        if (auto d = exact_doubles(column)) {
            s.values.assign(d->data(), d->data() + d->size());
            s.doubles = true;
        }
        return coded;
    }
    if (categorical_dtype(column)) column = column.attr("astype"_id)("object");
    py::object dtype = column.attr("dtype"_id);
    if (!py::isinstance(dtype, n.np.attr("dtype"_id))) return coded;
    std::string kind = py::str(dtype.attr("kind"_id));
    s.kind = kind[0];
    bool ok = kind == "i" || kind == "u" || kind == "b" || kind == "f";
    // Text with missing values of one kind (None, or float NaN): the node's distinct items list that
    // value once, where the missing code stands, and it equals no item.
    py::object missing = py::none();
    if (kind == "O") {
        py::object infer = n.pd.attr("api"_id).attr("types"_id).attr("infer_dtype"_id);
        ok = py::str(infer(column, py::arg("skipna") = false)).equal(py::str("string"));
        if (!ok && py::str(infer(column, py::arg("skipna") = true)).equal(py::str("string"))) {
            bool none = false, nan = false, other = false;
            py::object held = column.attr("to_numpy"_id)();
            const auto items = orva::coded::object_items(held);
            for (py::ssize_t i = 0; items && i < items->size && !other; ++i) {
                PyObject* v = (*items)[i];
                if (PyUnicode_Check(v)) continue;
                if (v == Py_None) none = true;
                else if (nan_float(v)) nan = true;
                else other = true;
            }
            ok = !other && none != nan;
            if (ok && nan) missing = py::float_(std::numeric_limits<double>::quiet_NaN());
        }
    }
    if (!ok) return coded;
    py::tuple f = n.pd.attr("factorize"_id)(column, py::arg("use_na_sentinel") = false);
    Int64Array codes = Int64Array::ensure(f[0]);
    s.code.assign(codes.data(), codes.data() + codes.size());
    py::object uniques = f[1];
    if (py::len(uniques) <= 256) s.code_bytes.assign(s.code.begin(), s.code.end());
    for (py::handle u : uniques) s.nan_code.push_back(!compare(u, u, Py_EQ));
    s.codes = true;
    s.items = kind == "O" ? py::list(uniques) : py::list(uniques.attr("tolist"_id)());
    if (kind == "O")
        for (std::size_t c = 0; c < s.nan_code.size(); ++c)
            if (s.nan_code[c]) s.items[c] = missing;
    if (kind == "f") {
        py::object held = column.attr("to_numpy"_id)();
        s.items_listed = !truthy(n.np.attr("any"_id)(
            n.np.attr("logical_and"_id)(n.np.attr("equal"_id)(held, 0), n.np.attr("signbit"_id)(held))));
    } else {
        s.items_listed = true;
    }
    return coded;
}

// Split column `position` of table `x` coded once for its tree, or once for every tree of a search
// that shares the table (SharedSplitCoding).
const TreeData::Split& split_column(TreeData& data, py::handle x, std::size_t position, bool categorical) {
    std::shared_ptr<const TreeData::Split>& slot = data.splits[position];
    if (slot) return *slot;
    std::shared_ptr<const TreeData::Split>* shared = nullptr;
    if (t_search) {
        auto table = std::find_if(t_search->tables.begin(), t_search->tables.end(),
                                  [&](const SearchSplits& t) { return t.x.is(x); });
        if (table == t_search->tables.end()) {
            t_search->tables.push_back({py::reinterpret_borrow<py::object>(x), {}});
            table = std::prev(t_search->tables.end());
        }
        auto& by_position = table->coded[categorical ? 1 : 0];
        if (by_position.size() <= position) by_position.resize(position + 1);
        shared = &by_position[position];
    }
    if (shared && *shared) return *(slot = *shared);
    slot = code_split(x, position, categorical);
    if (shared) *shared = slot;
    return *slot;
}

std::shared_ptr<TreeData> tree_data(py::handle self) {
    py::object x = self.attr("x"_id), y = self.attr("y"_id);
    // Every node of a tree is made with the same objects; identity tells them apart cheaply.
    py::tuple made_from = py::make_tuple(py::type::of(self), self.attr("score_measure"_id), self.attr("score_feature"_id),
                                         self.attr("protected"_id), self.attr("privileged"_id), self.attr("unprivileged"_id),
                                         self.attr("categorical"_id), self.attr("continuous"_id));
    if (t_scope && t_scope->x == x.ptr() && t_scope->y == y.ptr()) {
        if (!t_scope->data.holds(made_from)) t_scope->data.keep(made_from, make_tree_data(self));
        return t_scope->data.value;
    }
    return make_tree_data(self);
}

// One column of a node that the split search scores: the distinct items of a categorical column,
// or the candidate thresholds of a continuous one, and the native scores of its candidates.
struct ColumnPlan {
    py::int_ col;
    bool categorical = false;
    py::list items;  // distinct items, or thresholds
    bool native = false;
    bool coded_items = false;  // the items listed from the coded column, in the order of `bin`
    // The skew tree: the node's values of a continuous column, or the codes of a categorical one's
    // items, read from the tree's coded column (`coded_skew`).
    bool coded_skew = false;
    std::vector<double> node_values;
    std::vector<std::int64_t> node_codes;
    std::vector<std::int32_t> bin;
    std::size_t bins = 0;
    as::Result result;
    bool scored = false;  // `result` worked out with the plan's bins (AssociationBatch::plan_columns)
    std::size_t entries() const { return categorical ? 1 : py::len(items); }
};

// The native split scores of one node of the proxy or correlation tree. Once `list` has listed
// the node's candidates, it is the pick's batch of them (kernels/candidate_batch).
class AssociationBatch final : public bp::CandidateBatch {
public:
    static std::unique_ptr<AssociationBatch> for_node(py::handle self) {
        auto batch = served(self);
        if (!batch) return nullptr;
        py::object mask = self.attr("mask"_id);
        // The rows the node's score read, when they were read from this mask with the same tree data.
        if (t_scope && t_scope->read.value && t_scope->read.holds(py::make_tuple(self, mask)) &&
            t_scope->read.value->data_ == batch->data_) {
            std::shared_ptr<AssociationBatch> read = std::move(t_scope->read.value);
            batch->rows_ = std::move(read->rows_);
            batch->a_ = std::move(read->a_), batch->b_ = std::move(read->b_);
            batch->ca_ = std::move(read->ca_), batch->cb_ = std::move(read->cb_);
            batch->group_ = std::move(read->group_);
            return batch;
        }
        if (const std::vector<std::size_t>* kept = kept_rows(mask)) {
            // The rows its parent found for it.
            batch->rows_.assign(kept->begin(), kept->end());
        } else if (py::isinstance<py::array_t<bool>>(mask) && py::reinterpret_borrow<py::array>(mask).ndim() == 1) {
            // A vector of truth values is read as it is.
            auto flags = py::reinterpret_borrow<py::array>(mask);
            auto& rows = batch->rows_;
            for_each_true(static_cast<const std::uint8_t*>(flags.data()), static_cast<std::size_t>(flags.shape(0)),
                          flags.strides(0), [&rows](std::size_t i) { rows.push_back(static_cast<std::int64_t>(i)); });
        } else {
            Int64Array rows = Int64Array::ensure(names().np.attr("flatnonzero"_id)(mask));
            if (!rows) throw py::error_already_set();
            batch->rows_.assign(rows.data(), rows.data() + rows.size());
        }
        return batch->gather() ? std::move(batch) : nullptr;
    }

    // The batch of a child of `parent` holding `rows`, made as its node would make it: a child of
    // the tree's class has its parent's configuration and score measure.
    static std::unique_ptr<AssociationBatch> for_child(py::handle parent, const std::vector<std::size_t>& rows) {
        auto batch = served(parent);
        if (!batch) return nullptr;
        batch->rows_.assign(rows.begin(), rows.end());
        return batch->gather() ? std::move(batch) : nullptr;
    }

    // Whether the measures `m` a parent's search found for a child stand for the child's own: the
    // same tree data, Cramér's V (its sides' tables are the child's), the child's count of rows.
    static bool takes_child_measures(py::handle self, const ChildMeasures& m) {
        auto batch = served(self);
        if (!batch || batch->data_.get() != m.data || batch->data_->measure != as::Measure::CramersV) return false;
        py::object count = self.attr("number_of_samples"_id);
        return py::int_(count).cast<std::int64_t>() == m.rows &&
               m.values->size() == (batch->data_->correlation ? std::size_t{2} : std::size_t{1});
    }

    // Cramér's V: whether a child of `parent` holding `rows` (within the tree's rows) measures its
    // table quietly, told without reading its rows (the table fits: Cramér's V is never unknown);
    // none for other measures.
    static std::optional<bool> child_table_quietly(py::handle parent, const std::vector<std::size_t>& rows) {
        auto batch = served(parent);
        if (!batch) return false;
        const TreeData& d = *batch->data_;
        if (d.measure != as::Measure::CramersV) return std::nullopt;
        if (!rows.empty() && rows.back() >= d.ca.size()) return false;
        return d.ka * d.kb * (d.correlation ? 2 : 1) <= as::kMaxTableCells;
    }

    // The measures of the children of a native plan's entry `e` (the sides of its threshold, or its
    // categories' children in the order of its items), where its results give them to the bit.
    std::shared_ptr<const PickedMeasures> children_measures(const ColumnPlan& p, std::size_t e) const {
        if (!p.native || data_->measure != as::Measure::CramersV || (p.categorical && !p.coded_items)) return nullptr;
        auto out = std::make_shared<PickedMeasures>();
        out->data = data_.get();
        const std::size_t groups = data_->correlation ? 2 : 1;
        if (p.result.groups != groups) return nullptr;
        const std::size_t first = p.categorical ? 0 : 2 * e, sides = p.categorical ? p.bins : 2;
        for (std::size_t side = first; side < first + sides; ++side) {
            if (side >= p.result.sides) return nullptr;
            out->rows.push_back(p.result.rows[side]);
            std::vector<double>& v = out->values.emplace_back();
            for (std::size_t g = 0; g < groups; ++g) {
                const as::Value& value = p.result.at(side, g);
                if (value.unknown) return nullptr;
                v.push_back(value.lo);
            }
        }
        return out;
    }

    // Whether whole_node gives the measure without calling back into Python nor warning.
    bool whole_node_quietly() const {
        if (data_->measure == as::Measure::Pearson) {
            for (const std::vector<std::uint32_t>& members : group_members()) {
                auto [first, second] = measured_pair(members);
                if (!corrcoef_quietly(first, second)) return false;
            }
            return true;
        }
        return whole_table().has_value();
    }

    // Bins the node's rows by the plan's column when the kernel can read it.
    void prepare(py::handle self, ColumnPlan& p) {
        TreeData& d = *data_;
        const std::size_t position = p.col.cast<std::size_t>();
        if (position >= d.splits.size()) return;
        const TreeData::Split& s = split_column(d, self.attr("x"_id), position, p.categorical);
        // A column the kernel cannot read puts every row on no side; the bins it reads are taken.
        auto unbinned = [&] { p.bin.assign(rows_.size(), -1); };
        if (p.categorical) {
            if (!s.codes) return unbinned();
            // The plan's bins are taken (a later call plans the column again).
            ab::CategoryPlan c = std::move(category_plan_of(self, position));
            categories_[position].reset();
            p.bin = std::move(c.bin);
            const std::size_t bins = c.order.size();
            if (bins != py::len(p.items)) return;
            p.bins = bins;
            take_scored(p, categorical_scores_, position);
        } else if (ab::ContinuousPlan* c = binned_plan(position)) {
            // Bins worked out with the candidates that node_items listed (plan_continuous).
            p.bin = std::move(c->bin);
            p.bins = c->thresholds.values.size() + 1;
            c->binned = false;
            take_scored(p, continuous_scores_, position);
        } else {
            if (!s.doubles) return unbinned();
            std::vector<double> t;
            for (py::handle c : p.items) {
                if (!PyFloat_Check(c.ptr())) return unbinned();
                t.push_back(PyFloat_AS_DOUBLE(c.ptr()));
            }
            if (!ab::ascending(t)) return unbinned();
            p.bin = ab::threshold_bins(node_values_of(s), t);
            p.bins = t.size() + 1;
        }
        p.native = d.measure != as::Measure::CramersV || ab::table_fits(d.ka, d.kb, p.bins, d.correlation ? 2 : 1);
    }

    // The distinct items (categorical) or candidate thresholds (continuous) of a plan's column over
    // the node's rows, read from the tree's coded column as `distinct_items` and `thresholds` read
    // them from the node's column; `splittable` tells whether the column splits the node at all.
    // False where the coded column cannot tell: the caller reads the node's column.
    bool node_items(py::handle self, ColumnPlan& p, bool& splittable) {
        TreeData& d = *data_;
        const std::size_t position = p.col.cast<std::size_t>();
        if (position >= d.splits.size()) return false;
        const TreeData::Split& s = split_column(d, self.attr("x"_id), position, p.categorical);
        if (p.categorical) {
            if (!s.codes || !s.items_listed) return false;
            py::list items;
            for (std::int32_t code : category_plan_of(self, position).order) items.append(s.items[code]);
            splittable = py::len(items) > 1;
            p.items = items;
            p.coded_items = true;
            return true;
        }
        if (!s.doubles) return false;
        if (position >= planned_.size() || !planned_[position]) plan_continuous(self, {position});
        const ab::ContinuousPlan& c = *planned_[position];
        splittable = c.two;
        if (!splittable) return true;
        py::list items;
        if (c.median) {
            // The median of the node's values (the median of float64 copies of integers is the
            // median of the integers: the middle values' mean is taken in float64 either way).
            items.append(c.median_known ? names().np.attr("float64"_id)(c.thresholds.values[0])
                                        : names().np.attr("median"_id)(node_values(s)));
            p.items = items;
            return true;
        }
        if (!c.thresholds.ambiguous)
            for (double v : c.thresholds.values) items.append(py::float_(v));
        p.items = items;
        return py::len(p.items) > 0;
    }

    // The candidates of continuous split columns at `positions` over the node's rows, and the bins
    // of the node's rows by them, worked out natively (over threads) for node_items and prepare.
    void plan_continuous(py::handle self, const std::vector<std::size_t>& positions) {
        plan_over_threads(
            self, positions, false, planned_, [](const TreeData::Split& s) { return s.doubles; },
            [&] {
                if (!grid_) grid_ = threshold_grid(self);
            },
            [this](const TreeData::Split& s) { return ab::plan_continuous(node_values_of(s), *grid_); });
    }

    // The codes of categorical split columns at `positions` met among the node's rows, and the
    // rows' bins by them, worked out natively (over threads) for node_items and prepare.
    void plan_categorical(py::handle self, const std::vector<std::size_t>& positions) {
        plan_over_threads(
            self, positions, true, categories_, [](const TreeData::Split& s) { return s.codes; }, [] {},
            [this](const TreeData::Split& s) { return category_plan(s); });
    }

    // The plans of the split columns at `positions` that `usable` takes, into `slots` by position:
    // `ready()` once (holding the GIL) when there is one, then `make(column)` for each over threads.
    template <typename Plan, typename Usable, typename Ready, typename Make>
    void plan_over_threads(py::handle self, const std::vector<std::size_t>& positions, bool categorical,
                           std::vector<std::optional<Plan>>& slots, Usable&& usable, Ready&& ready, Make&& make) {
        auto work = plan_work(self, positions, categorical, slots, usable, ready);
        {
            py::gil_scoped_release release;
            orva::trees::spread(work.size(), rows_.size() * work.size(),
                                [&](std::size_t k) { *work[k].plan = make(*work[k].split); });
        }
        keep_plans(self, work);
    }

    // A plan to make: of split column `split` (at `position`), into `plan`.
    template <typename Plan>
    struct PlanWork {
        const TreeData::Split* split;
        Plan* plan;
        std::size_t position;
    };

    // The plans of the split columns at `positions` that `usable` takes still to make, their slots
    // made: `ready()` once (holding the GIL) when there is one; those another tree of the search made
    // over the same rows are copied.
    template <typename Plan, typename Usable, typename Ready>
    std::vector<PlanWork<Plan>> plan_work(py::handle self, const std::vector<std::size_t>& positions, bool categorical,
                                          std::vector<std::optional<Plan>>& slots, Usable&& usable, Ready&& ready) {
        TreeData& d = *data_;
        slots.resize(d.splits.size());
        std::vector<PlanWork<Plan>> work;
        for (std::size_t position : positions) {
            if (position >= d.splits.size()) continue;
            const TreeData::Split& s = split_column(d, self.attr("x"_id), position, categorical);
            if (!usable(s)) continue;
            slots[position].emplace();
            work.push_back({&s, &*slots[position], position});
        }
        if (work.empty()) return work;
        ready();
        if (SharedNodePlans* shared = shared_plans(self)) {
            std::erase_if(work, [&](const PlanWork<Plan>& w) {
                const Plan* kept = kept_plan<Plan>(*shared, w.split);
                if (kept) *w.plan = *kept;
                return kept != nullptr;
            });
        }
        return work;
    }

    // Keeps the plans just made for the other trees of the search.
    template <typename Plan>
    void keep_plans(py::handle self, const std::vector<PlanWork<Plan>>& work) {
        if (SharedNodePlans* shared = shared_plans(self))
            for (const PlanWork<Plan>& w : work) keep_plan(*shared, *data_, w.split, *w.plan);
    }

    // The plans of the continuous and categorical split columns at `positions` (as plan_continuous
    // and plan_categorical make them), and the native scores of their bins, worked out together over
    // threads: prepare takes a column's scores with its plan's bins (score then leaves it).
    void plan_columns(py::handle self, const std::vector<std::size_t>& continuous,
                      const std::vector<std::size_t>& categorical) {
        auto numbers = plan_work(self, continuous, false, planned_, [](const TreeData::Split& s) { return s.doubles; },
                                 [&] {
                                     if (!grid_) grid_ = threshold_grid(self);
                                 });
        auto codes = plan_work(self, categorical, true, categories_, [](const TreeData::Split& s) { return s.codes; },
                               [] {});
        const std::size_t columns = numbers.size() + codes.size();
        if (columns == 0) return;
        continuous_scores_.assign(data_->splits.size(), std::nullopt);
        categorical_scores_.assign(data_->splits.size(), std::nullopt);
        const TreeData& d = *data_;
        const std::size_t groups = d.correlation ? 2 : 1;
        py::gil_scoped_release release;
        std::optional<std::pair<double, double>> centre;
        if (d.measure == as::Measure::Pearson) centre = as::pearson_centre(a_, b_);
        // The scores of a plan's bins, where the kernel scores them (see prepare).
        auto scored = [&](const std::vector<std::int32_t>& bin, std::size_t bins, as::Layout layout,
                          std::optional<as::Result>& out) {
            if (d.measure == as::Measure::CramersV && !ab::table_fits(d.ka, d.kb, bins, groups)) return;
            as::Input in = input(layout, bin, bins);
            in.centre = centre;
            out = as::score(in);
        };
        orva::trees::spread(columns, rows_.size() * columns, [&](std::size_t k) {
            if (k < numbers.size()) {
                const PlanWork<ab::ContinuousPlan>& w = numbers[k];
                *w.plan = ab::plan_continuous(node_values_of(*w.split), *grid_);
                if (w.plan->binned)
                    scored(w.plan->bin, w.plan->thresholds.values.size() + 1, as::Layout::Threshold,
                           continuous_scores_[w.position]);
            } else {
                const PlanWork<ab::CategoryPlan>& w = codes[k - numbers.size()];
                *w.plan = category_plan(*w.split);
                if (w.plan->order.size() > 1)
                    scored(w.plan->bin, w.plan->order.size(), as::Layout::Category, categorical_scores_[w.position]);
            }
        });
        py::gil_scoped_acquire hold;
        keep_plans(self, numbers);
        keep_plans(self, codes);
    }

    // The kernel's input for a plan's bins over the node's rows.
    as::Input input(as::Layout layout, std::span<const std::int32_t> bin, std::size_t bins) const {
        as::Input in;
        in.measure = data_->measure;
        in.layout = layout;
        in.bin = bin;
        in.bins = bins;
        if (data_->correlation) in.group = group_, in.groups = 2;
        in.a = a_, in.b = b_, in.ca = ca_, in.cb = cb_, in.ka = data_->ka, in.kb = data_->kb;
        return in;
    }

    // The plan of a coded categorical column over the node's rows.
    ab::CategoryPlan category_plan(const TreeData::Split& s) const {
        if (!s.code_bytes.empty() || s.code.empty())
            return ab::category_plan(std::span<const std::uint8_t>(s.code_bytes), rows_, s.nan_code);
        return ab::category_plan(std::span<const std::int32_t>(s.code), rows_, s.nan_code);
    }

    // A plan's scores worked out with its bins by plan_columns, taken by the plan at `position`.
    static void take_scored(ColumnPlan& p, std::vector<std::optional<as::Result>>& scores, std::size_t position) {
        if (position >= scores.size() || !scores[position]) return;
        p.result = std::move(*scores[position]);
        p.scored = true;
        scores[position].reset();
    }

    // The plans kept for the node's rows by the trees of the search (made now for a node near the
    // root); none outside a search or past the kept rows.
    SharedNodePlans* shared_plans(py::handle self) {
        if (shared_looked_) return shared_;
        shared_looked_ = true;
        if (!t_search) return nullptr;
        py::object depth = self.attr("depth"_id);
        if (!PyLong_CheckExact(depth.ptr()) || depth.cast<long>() > kSharedPlanDepth) return nullptr;
        std::size_t hash = rows_.size();
        for (std::int64_t r : rows_) hash = hash * 1000003u ^ static_cast<std::size_t>(r);
        for (const auto& kept : t_search->node_plans)
            if (kept->hash == hash && kept->rows == rows_) return shared_ = kept.get();
        if (t_search->node_plan_rows + rows_.size() > kSharedPlanRows) return nullptr;
        auto made = std::make_unique<SharedNodePlans>();
        made->rows = rows_;
        made->hash = hash;
        t_search->node_plan_rows += rows_.size();
        shared_ = made.get();
        t_search->node_plans.push_back(std::move(made));
        return shared_;
    }

    // The plan kept for split column `split` (with the node's quantile levels) over the node's rows.
    template <typename Plan>
    const Plan* kept_plan(const SharedNodePlans& shared, const TreeData::Split* split) const {
        if constexpr (std::is_same_v<Plan, ab::CategoryPlan>) {
            for (const auto& [s, plan] : shared.categories)
                if (s.get() == split) return &plan;
        } else {
            for (const auto& [s, grid, plan] : shared.continuous)
                if (s.get() == split && grid_ && grid == *grid_) return &plan;
        }
        return nullptr;
    }

    // Keeps a plan just made for the other trees of the search, while the kept rows allow.
    template <typename Plan>
    void keep_plan(SharedNodePlans& shared, const TreeData& d, const TreeData::Split* split, const Plan& plan) {
        if (t_search->node_plan_rows + plan.bin.size() > kSharedPlanRows) return;
        auto owner = std::find_if(d.splits.begin(), d.splits.end(),
                                  [&](const std::shared_ptr<const TreeData::Split>& s) { return s.get() == split; });
        if (owner == d.splits.end()) return;
        t_search->node_plan_rows += plan.bin.size();
        if constexpr (std::is_same_v<Plan, ab::CategoryPlan>) shared.categories.emplace_back(*owner, plan);
        else if (grid_) shared.continuous.emplace_back(*owner, *grid_, plan);
    }

    // The measure over all the node's rows, within each group of the tree (see node_measures).
    std::optional<std::vector<py::object>> whole_node(py::handle measure) const {
        std::vector<py::object> out;
        if (data_->measure == as::Measure::Pearson) {
            for (const std::vector<std::uint32_t>& members : group_members()) out.push_back(pearson_of(measure, members));
            return out;
        }
        std::optional<as::Result> r = whole_table();
        if (!r) return std::nullopt;
        for (std::size_t g = 0; g < r->groups; ++g) {
            const as::Value& v = r->at(0, g);
            out.push_back(std::isnan(v.lo) ? names().np.attr("nan"_id) : names().np.attr("float64"_id)(v.lo));
        }
        return out;
    }

    // Scores the native plans, spreading their columns over threads when the node is large.
    void score(const std::vector<ColumnPlan*>& plans) {
        std::vector<as::Input> inputs;
        std::vector<ColumnPlan*> scored;
        for (ColumnPlan* p : plans) {
            if (!p->native || p->scored) continue;
            inputs.push_back(input(p->categorical ? as::Layout::Category : as::Layout::Threshold, p->bin, p->bins));
            scored.push_back(p);
        }
        if (inputs.empty()) return;
        if (data_->measure == as::Measure::Pearson) {
            const auto centre = as::pearson_centre(a_, b_);  // the same rows for every column
            for (as::Input& in : inputs) in.centre = centre;
        }
        std::vector<as::Result> results(inputs.size());
        {
            py::gil_scoped_release release;
            orva::trees::spread(inputs.size(), rows_.size() * inputs.size(),
                                [&](std::size_t i) { results[i] = as::score(inputs[i]); });
        }
        for (std::size_t i = 0; i < scored.size(); ++i) scored[i]->result = std::move(results[i]);
    }

    // The rows of each item's child of a categorical plan's column, sorted out from the bins of the
    // node's rows (the item of each row), for the node's growth (build_decision_tree).
    void keep_children(py::handle self, const ColumnPlan& p, py::handle items) const {
        if (!t_scope || !p.coded_items || p.bins == 0 || p.bins != py::len(p.items) || p.bin.size() != rows_.size())
            return;
        std::vector<std::size_t> counts(p.bins, 0);
        for (std::int32_t b : p.bin)
            if (b >= 0) ++counts[static_cast<std::size_t>(b)];
        std::vector<std::shared_ptr<std::vector<std::size_t>>> children(p.bins);
        for (std::size_t j = 0; j < p.bins; ++j) {
            children[j] = std::make_shared<std::vector<std::size_t>>();
            children[j]->reserve(counts[j]);
        }
        for (std::size_t i = 0; i < rows_.size(); ++i)
            if (p.bin[i] >= 0) children[static_cast<std::size_t>(p.bin[i])]->push_back(static_cast<std::size_t>(rows_[i]));
        t_scope->picked_children.keep(
            py::make_tuple(self, self.attr("mask"_id), items),
            std::make_shared<const std::vector<std::shared_ptr<const std::vector<std::size_t>>>>(children.begin(),
                                                                                                children.end()));
    }

    // The bounds of the split score of entry `e` of a native plan, by the fold rules of the
    // general scorers.
    bp::Bounds entry_bounds(const ColumnPlan& p, std::size_t e) const {
        return ab::split_bounds(p.result, p.categorical, p.bins, e, data_->correlation, min_samples_);
    }

    // Lists the entries of `plans` (scored before) for the pick, in order: a native plan's bounded
    // by the kernel's results, the others' scores made now by `general`.
    void list(py::handle self, std::vector<ColumnPlan>& plans,
              const std::function<py::object(const ColumnPlan&, std::size_t)>& general) {
        self_ = py::reinterpret_borrow<py::object>(self);
        plans_ = &plans;
        listed_.clear();
        for (std::size_t k = 0; k < plans.size(); ++k)
            for (std::size_t e = 0; e < plans[k].entries(); ++e)
                listed_.push_back({{k, e}, plans[k].native ? py::object() : general(plans[k], e)});
    }
    std::size_t size() const override { return listed_.size(); }
    bp::Bounds bounds(std::size_t i) const override {
        const Listed& c = listed_[i];
        if (c.made) return bp::Bounds::exactly(py::float_(c.made).cast<double>());
        return entry_bounds((*plans_)[c.at.group], c.at.entry);
    }
    double exact(std::size_t i) override { return py::float_(made(i)).cast<double>(); }
    bp::Candidate candidate(std::size_t i) const override { return listed_[i].at; }
    // Listed candidate i's split score as the general scorer gives it.
    py::object made(std::size_t i) {
        Listed& c = listed_[i];
        if (!c.made) c.made = entry_score(self_, (*plans_)[c.at.group], c.at.entry);
        return c.made;
    }

    // The split score of entry `e` of a native plan as the general scorer gives it: its sides (the
    // rows the bins select) measured natively and folded by the general scorers' rules (proxy_fold,
    // correlation_fold), with the record the general scorer writes.
    py::object entry_score(py::handle self, const ColumnPlan& p, std::size_t e) const {
        py::object measure = self.attr("score_measure"_id);
        const std::size_t sides = p.categorical ? p.bins : 2;
        auto count = [&](std::size_t side) { return p.result.rows[p.categorical ? side : 2 * e + side]; };
        const std::vector<std::vector<std::uint32_t>> members = side_members(p, e);
        // The measure of a side within group bit `g` (0: all its rows).
        auto value = [&](std::size_t side, std::uint8_t g) -> std::optional<py::object> {
            if (data_->measure == as::Measure::CramersV) {
                const as::Value& v = p.result.at(p.categorical ? side : 2 * e + side, g == 2 ? 1 : 0);
                if (v.unknown) return std::nullopt;
                return std::isnan(v.lo) ? names().np.attr("nan"_id) : names().np.attr("float64"_id)(v.lo);
            }
            return pearson_of(measure, members[side * 3 + g]);
        };
        if (!p.categorical && !data_->correlation)
            debug([&] {
                return "LHS Split count = " + std::to_string(count(0)) + ", RHS Split count = " +
                       std::to_string(count(1));
            });
        py::object running = py::float_(0.0);
        if (!p.categorical && (count(0) < 2 || count(1) < 2)) return running;
        for (std::size_t side = 0; side < sides; ++side) {
            const auto rows = static_cast<double>(count(side));
            if (data_->correlation) {
                auto priv = value(side, 1), unpriv = value(side, 2);
                if (!priv || !unpriv) return general_exact(self, p, e);
                PyObject* d = PyNumber_Subtract(priv->ptr(), unpriv->ptr());
                if (!d) throw py::error_already_set();
                py::object score = absolute(py::reinterpret_steal<py::object>(d));
                if (!is_nan(score) && rows >= min_samples_) running = larger(score, running);
            } else {
                if (!(rows > min_samples_)) continue;
                auto v = value(side, 0);
                if (!v) return general_exact(self, p, e);
                py::object score = absolute(*v);
                if (!is_nan(score)) running = larger(score, running);
            }
        }
        return running;
    }

    // Pearson: the node rows of each side of entry `e` (a category's bin, or the left and right of
    // the threshold) within each group bit, at `side * 3 + bit` (bit 0: all the side's rows), sorted
    // out in one pass; none for Cramér's V.
    std::vector<std::vector<std::uint32_t>> side_members(const ColumnPlan& p, std::size_t e) const {
        std::vector<std::vector<std::uint32_t>> members;
        if (data_->measure != as::Measure::Pearson) return members;
        members.resize((p.categorical ? p.bins : 2) * 3);
        const auto j = static_cast<std::int32_t>(e);
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            const std::int32_t b = p.bin[i];
            if (b < 0) continue;
            const std::size_t side = p.categorical ? static_cast<std::size_t>(b) : (b <= j ? 0 : 1);
            const auto row = static_cast<std::uint32_t>(i);
            if (!data_->correlation) members[side * 3].push_back(row);
            else for (std::uint8_t g : {1, 2}) if (group_[i] & g) members[side * 3 + g].push_back(row);
        }
        return members;
    }

    // The same score by the general scorers over the sides' masks.
    py::object general_exact(py::handle self, const ColumnPlan& p, std::size_t e) const {
        auto mask = [&](auto&& in_side) {
            py::array_t<bool> m(static_cast<py::ssize_t>(p.bin.size()));
            bool* out = m.mutable_data();
            long long count = 0;
            for (std::size_t i = 0; i < p.bin.size(); ++i) count += (out[i] = in_side(p.bin[i]));
            return std::make_pair(py::object(m), count);
        };
        if (p.categorical) {
            auto side = [&](std::size_t i) { return mask([&](std::int32_t b) { return b == static_cast<std::int32_t>(i); }); };
            if (data_->correlation)
                return correlation_categorical_from(self, p.bins, [&](std::size_t i) { return side(i).first; });
            return proxy_categorical_from(self, p.bins, side);
        }
        const auto j = static_cast<std::int32_t>(e);
        auto [lhs, num_lhs] = mask([&](std::int32_t b) { return b >= 0 && b <= j; });
        auto [rhs, num_rhs] = mask([&](std::int32_t b) { return b > j; });
        Sides s{lhs, rhs, num_lhs, num_rhs};
        return data_->correlation ? correlation_continuous_from(self, s) : proxy_continuous_from(self, s);
    }

private:
    AssociationBatch() = default;

    // A batch with the tree data of `self` where the native scores serve it, without rows yet.
    static std::unique_ptr<AssociationBatch> served(py::handle self) {
        if (!association_serves(self)) return nullptr;
        auto batch = std::unique_ptr<AssociationBatch>(new AssociationBatch());
        batch->data_ = tree_data(self);
        if (!batch->data_) return nullptr;
        batch->min_samples_ = py::float_(self.attr("min_samples"_id)).cast<double>();
        return batch;
    }

    // The score pair and the groups of the batch's rows read from the tree data; false where a row
    // lies outside it.
    bool gather() {
        const TreeData& d = *data_;
        const std::vector<std::int64_t>& rows = rows_;
        for (std::int64_t r : rows)
            if (r < 0 || static_cast<std::size_t>(r) >= std::max(d.a.size(), d.ca.size())) return false;
        const bool pearson = d.measure == as::Measure::Pearson;
        if (pearson) a_.resize(rows.size()), b_.resize(rows.size());
        else ca_.resize(rows.size()), cb_.resize(rows.size());
        if (d.correlation) group_.resize(rows.size());
        // A large node's rows are read in pieces over threads.
        const orva::kernels::Pieces pieces(rows.size(), orva::kernels::kPieceRows);
        py::gil_scoped_release release;
        orva::trees::spread(pieces.count, rows.size(), [&](std::size_t k) {
            const std::size_t from = pieces.from(k), to = pieces.to(k);
            // The pair (and the group) of each row read together: one walk over the rows.
            auto take = [&](const auto* first, auto* first_out, const auto* second, auto* second_out) {
                const std::int64_t* at = rows.data();
                if (d.correlation) {
                    const std::uint8_t* group = d.group.data();
                    std::uint8_t* group_out = group_.data();
                    for (std::size_t i = from; i < to; ++i) {
                        const auto r = static_cast<std::size_t>(at[i]);
                        first_out[i] = first[r], second_out[i] = second[r], group_out[i] = group[r];
                    }
                } else {
                    for (std::size_t i = from; i < to; ++i) {
                        const auto r = static_cast<std::size_t>(at[i]);
                        first_out[i] = first[r], second_out[i] = second[r];
                    }
                }
            };
            if (pearson) take(d.a.data(), a_.data(), d.b.data(), b_.data());
            else take(d.ca.data(), ca_.data(), d.cb.data(), cb_.data());
        });
        return true;
    }

    // The node's rows the whole-node measure reads: all of them (the proxy tree), or its
    // privileged and its unprivileged rows (the correlation tree).
    std::vector<std::vector<std::uint32_t>> group_members() const {
        std::vector<std::vector<std::uint32_t>> out;
        auto select = [&](auto&& take) {
            std::vector<std::uint32_t>& members = out.emplace_back();
            for (std::size_t i = 0; i < rows_.size(); ++i)
                if (take(i)) members.push_back(static_cast<std::uint32_t>(i));
        };
        if (!data_->correlation) {
            select([](std::size_t) { return true; });
        } else {
            for (std::uint8_t g : {1, 2}) select([&](std::size_t i) { return (group_[i] & g) != 0; });
        }
        return out;
    }

    // Cramér's V over the node's rows within each group, from the kernel's table; none where the
    // table is too large or a value cannot be told.
    std::optional<as::Result> whole_table() const {
        std::vector<std::int32_t> bin(rows_.size(), 0);
        as::Input in;
        in.measure = as::Measure::CramersV;
        in.layout = as::Layout::Category;
        in.bin = bin;
        in.bins = 1;
        if (data_->correlation) in.group = group_, in.groups = 2;
        in.ca = ca_, in.cb = cb_, in.ka = data_->ka, in.kb = data_->kb;
        if (data_->ka * data_->kb * in.groups > as::kMaxTableCells) return std::nullopt;
        as::Result r;
        {
            py::gil_scoped_release release;
            r = as::score(in);
        }
        for (std::size_t g = 0; g < r.groups; ++g)
            if (r.at(0, g).unknown) return std::nullopt;
        return r;
    }

    // The node's values of a split column.
    py::array_t<double> node_values(const TreeData::Split& s) const {
        py::array_t<double> out(static_cast<py::ssize_t>(rows_.size()));
        for (std::size_t i = 0; i < rows_.size(); ++i) out.mutable_data()[i] = s.values[rows_[i]];
        return out;
    }

    std::optional<std::vector<double>> grid_;  // the node's quantile levels, once worked out
    SharedNodePlans* shared_ = nullptr;  // the plans the trees of the search keep for the node's rows
    bool shared_looked_ = false;
    std::vector<std::optional<ab::ContinuousPlan>> planned_;  // by column position

    std::vector<std::optional<ab::CategoryPlan>> categories_;  // by column position
    // The scores of the plans' bins worked out with the plans (plan_columns), by column position.
    std::vector<std::optional<as::Result>> continuous_scores_, categorical_scores_;

    // The plan of a coded categorical column at `position` (worked out now when not planned).
    ab::CategoryPlan& category_plan_of(py::handle self, std::size_t position) {
        if (position >= categories_.size() || !categories_[position]) plan_categorical(self, {position});
        return *categories_[position];
    }

    // The plan of a continuous column whose bins are worked out and not taken yet.
    ab::ContinuousPlan* binned_plan(std::size_t position) {
        if (position >= planned_.size() || !planned_[position] || !planned_[position]->binned) return nullptr;
        return &*planned_[position];
    }

    // The node's values of a split column, as numbers.
    std::vector<double> node_values_of(const TreeData::Split& s) const {
        std::vector<double> values(rows_.size());
        for (std::size_t i = 0; i < rows_.size(); ++i) values[i] = s.values[rows_[i]];
        return values;
    }

    // The two variables of the node rows `members` in the order the measure takes them.
    std::pair<std::vector<double>, std::vector<double>> measured_pair(const std::vector<std::uint32_t>& members) const {
        std::vector<double> feature, target;
        feature.reserve(members.size()), target.reserve(members.size());
        for (std::uint32_t i : members) feature.push_back(a_[i]), target.push_back(b_[i]);
        if (data_->feature_first) return {std::move(feature), std::move(target)};
        return {std::move(target), std::move(feature)};
    }

    // The Pearson measure over the node rows `members`, as the measure gives it: computed as NumPy
    // computes it where that is a number, else by the measure on those rows' values.
    py::object pearson_of(py::handle measure, const std::vector<std::uint32_t>& members) const {
        auto [first, second] = measured_pair(members);
        if (auto r = corrcoef_of(first, second)) return names().np.attr("float64"_id)(*r);
        auto array = [](const std::vector<double>& v) { return py::array_t<double>(v.size(), v.data()); };
        return measure(array(first), array(second)).attr("value"_id);
    }

    // The candidates listed for the pick: where each stands and its score once made.
    struct Listed {
        bp::Candidate at;
        py::object made;
    };
    py::object self_;
    std::vector<ColumnPlan>* plans_ = nullptr;
    std::vector<Listed> listed_;

    std::shared_ptr<TreeData> data_;  // the tree's (or the node's own, outside a growing tree)
    std::vector<std::int64_t> rows_;
    std::vector<double> a_, b_;
    std::vector<std::int32_t> ca_, cb_;
    std::vector<std::uint8_t> group_;
    double min_samples_ = 0.0;
};

// The measure over a node's rows (the proxy tree), or within its privileged and its unprivileged
// rows (the correlation tree), where the native scores serve the node: Cramér's V from the kernel's
// table over those rows (the measure's table, and so its value to the bit), Pearson's r as NumPy
// computes it; as the measure gives it, a NumPy float, or NumPy's `nan` object.
std::optional<std::vector<py::object>> node_measures(py::handle self) {
    if (!in_tree(self.attr("x"_id))) return std::nullopt;
    // A child's measures as its parent's search found them (the same table over the same rows).
    if (const ChildMeasures& m = t_child_measures; m.values && m.mask == py::object(self.attr("mask"_id)).ptr() &&
                                                    AssociationBatch::takes_child_measures(self, m)) {
        std::vector<py::object> out;
        for (double v : *m.values) out.push_back(std::isnan(v) ? names().np.attr("nan"_id) : names().np.attr("float64"_id)(v));
        return out;
    }
    std::unique_ptr<AssociationBatch> batch = AssociationBatch::for_node(self);
    if (!batch) return std::nullopt;
    auto measures = batch->whole_node(self.attr("score_measure"_id));
    // The node's split search reads the same rows.
    t_scope->read.keep(py::make_tuple(self, self.attr("mask"_id)), std::move(batch));
    return measures;
}

bool child_scores_quietly(py::handle parent, const std::vector<std::size_t>& rows) {
    if (!in_tree(parent.attr("x"_id))) return false;
    if (auto quiet = AssociationBatch::child_table_quietly(parent, rows)) return *quiet;
    std::unique_ptr<AssociationBatch> batch = AssociationBatch::for_child(parent, rows);
    return batch && batch->whole_node_quietly();
}

// --- best-split search --------------------------------------------------------------------------

namespace {

// The best-split search of one node. With debug records to write, or without the native scores,
// every candidate is scored exactly in the general order (the records carry the scores); otherwise
// every candidate's score is bounded natively and the best picked (kernels/best_pick), those whose
// bounds leave the pick open (and those that cannot be bounded) scored exactly: the first of the
// highest wins, as in the general order.
class SplitSearch {
public:
    explicit SplitSearch(py::object self)
        : self_(std::move(self)), x_(self_.attr("x"_id)), categorical_(self_.attr("categorical"_id)),
          continuous_(self_.attr("continuous"_id)), protected_(self_.attr("protected"_id)),
          score_feature_(self_.attr("score_feature"_id)), skew_(skew_batch(self_)),
          batch_(AssociationBatch::for_node(self_)), in_order_(!batch_ || debug_enabled()),
          features_(self_.attr("number_of_features"_id).cast<Py_ssize_t>()) {
        if (skew_ && !batch_ && in_tree(x_)) skew_node();
    }

    py::tuple run() {
        if (!in_order_) plan_columns();
        std::vector<ColumnPlan> plans;
        plans.reserve(static_cast<std::size_t>(features_));
        for (Py_ssize_t c = 0; c < features_; ++c) {
            py::object column;
            std::optional<ColumnPlan> p = plan(py::int_(c), column);
            if (!p) continue;
            if (in_order_) score_in_order(*p, column);
            else plans.push_back(std::move(*p));
        }
        if (in_order_) return best();
        return pick(plans);
    }

private:
    bool excluded(py::handle name) const {
        return compare(name, protected_, Py_EQ) || compare(name, score_feature_, Py_EQ);
    }

    // The split columns' candidates and bins worked out at once, over threads.
    void plan_columns() {
        std::vector<std::size_t> continuous, categorical;
        for (Py_ssize_t c = 0; c < features_; ++c) {
            py::object name = column_label(x_, py::int_(c));
            if (excluded(name)) continue;
            if (contains(categorical_, name)) categorical.push_back(static_cast<std::size_t>(c));
            else if (contains(continuous_, name)) continuous.push_back(static_cast<std::size_t>(c));
        }
        batch_->plan_columns(self_, continuous, categorical);
    }

    // The plan of column `col`: its candidates, read from the tree's coded column where the native
    // scores serve, else from the node's column (`column`); none when it is not searched or does
    // not split the node.
    std::optional<ColumnPlan> plan(py::int_ col, py::object& column) {
        py::object name = column_label(x_, col);
        const bool cat = contains(categorical_, name);
        ColumnPlan p;
        p.col = col;
        p.categorical = cat;
        if (skew_columns_ && !excluded(name) && (cat || contains(continuous_, name)) && coded_skew(p, name))
            return p.items.empty() ? std::nullopt : std::optional<ColumnPlan>(std::move(p));
        if (!in_order_ && (cat ? !excluded(name) : contains(continuous_, name) && !excluded(name))) {
            bool splittable = false;
            if (batch_->node_items(self_, p, splittable)) {
                if (!splittable) return std::nullopt;
                batch_->prepare(self_, p);
                return p;
            }
        }
        if (cat && !excluded(name)) {
            debug([&] { return "Testing split on categorical colummn " + text(name); });
            column = column_at(self_.attr("x_mask"_id), col);
            p.items = distinct_items(column);
            if (py::len(p.items) <= 1) return no_split();
        } else if (contains(continuous_, name) && !excluded(name)) {
            debug([&] { return "Testing split on continuous colummn " + text(name); });
            column = column_at(self_.attr("x_mask"_id), col);
            if (!two_distinct(column)) return no_split();
            p.items = thresholds(self_, column, name);
        } else {
            return std::nullopt;
        }
        if (batch_) batch_->prepare(self_, p);
        return p;
    }

    // The skew tree's node rows, where its split columns are read from the tree's coded columns:
    // within a growing tree, its mask a vector of truth values over the table's rows as its groups'
    // flags are.
    void skew_node() {
        auto rows = true_rows(self_.attr("mask"_id));
        const std::size_t table_rows = table_shape_rows();
        if (!rows || static_cast<std::size_t>(skew_->positive.size()) != rows->size() ||
            py::len(self_.attr("mask"_id)) != table_rows)
            return;
        if (!t_scope->skew_columns) {
            t_scope->skew_columns = std::make_shared<TreeData>();
            t_scope->skew_columns->splits.resize(static_cast<std::size_t>(features_));
        }
        if (t_scope->skew_columns->splits.size() != static_cast<std::size_t>(features_)) return;
        skew_rows_.assign(rows->begin(), rows->end());
        skew_columns_ = t_scope->skew_columns;
    }

    std::size_t table_shape_rows() const { return py::len(x_); }

    // The skew tree's plan of a column read from its coded column, with the records the general
    // way writes: false (nothing written) where the coded column cannot stand for the node's column
    // (a categorical column whose values the batch scores do not take, a continuous one not read as
    // float64). A column that does not split the node is planned with no items.
    bool coded_skew(ColumnPlan& p, py::handle name) {
        const std::size_t position = p.col.cast<std::size_t>();
        const TreeData::Split& s = split_column(*skew_columns_, x_, position, p.categorical);
        if (p.categorical) {
            // Codes that keep the items' order and equality (see batch_categorical), never a missing value.
            if (!s.codes || !s.items_listed || s.kind == 'f' || s.code.size() != py::len(x_)) return false;
            const ab::CategoryPlan c =
                !s.code_bytes.empty() ? ab::category_plan(std::span<const std::uint8_t>(s.code_bytes), skew_rows_, s.nan_code)
                                      : ab::category_plan(std::span<const std::int32_t>(s.code), skew_rows_, s.nan_code);
            for (std::int32_t code : c.order)
                if (s.nan_code[static_cast<std::size_t>(code)]) return false;
            debug([&] { return "Testing split on categorical colummn " + text(name); });
            py::list items;
            for (std::int32_t code : c.order) items.append(s.items[code]);
            p.coded_skew = true;
            if (py::len(items) <= 1) {
                no_split();
                return true;
            }
            p.items = items;
            p.node_codes.assign(c.bin.begin(), c.bin.end());
            return true;
        }
        if (!s.doubles || s.values.size() != py::len(x_)) return false;
        debug([&] { return "Testing split on continuous colummn " + text(name); });
        p.coded_skew = true;
        p.node_values.resize(skew_rows_.size());
        for (std::size_t i = 0; i < skew_rows_.size(); ++i) p.node_values[i] = s.values[static_cast<std::size_t>(skew_rows_[i])];
        bool two;
        {
            py::gil_scoped_release release;
            two = ss::has_two_distinct(p.node_values);
        }
        if (!two) {
            no_split();
            return true;
        }
        p.items = thresholds(
            self_, name, [&]() -> std::optional<std::span<const double>> { return std::span<const double>(p.node_values); },
            [&] { return column_at(self_.attr("x_mask"_id), p.col); });
        return true;
    }

    static std::optional<ColumnPlan> no_split() {
        debug([] { return std::string("No split"); });
        return std::nullopt;
    }

    static bool two_distinct(py::handle column) {
        if (auto values = exact_doubles(column)) {
            py::gil_scoped_release release;
            return ss::has_two_distinct(span_of(*values));
        }
        return py::len(names().pd.attr("unique"_id)(column)) > 1;
    }

    // Every candidate of a plan scored exactly and considered, in the general order.
    void score_in_order(ColumnPlan& p, py::handle column) {
        if (batch_) batch_->score({&p});
        if (p.categorical) {
            consider(exact(p, 0, column), p.col, p.items);
            return;
        }
        auto native = p.coded_skew ? batch_continuous(*skew_, p.node_values, p.items)
                      : !p.native && skew_ ? batch_continuous(*skew_, column, p.items)
                                           : std::nullopt;
        py::object name = native ? column_label(x_, p.col) : py::object();
        for (std::size_t i = 0; i < py::len(p.items); ++i) {
            py::object score;
            if (native) {
                // The two sides folded from 0, as the side scorer folds them.
                const is::SideScores& sides = (*native)[i];
                log_side(name, p.items[i], sides.left);
                log_side(name, p.items[i], sides.right);
                score = py::float_(folded(sides.right, folded(sides.left, 0.0)));
            } else {
                score = exact(p, i, column);
            }
            consider(score, p.col, entry_items(p, i));
        }
    }

    void consider(py::object score, py::int_ col, py::object items) {
        debug([&] { return "Split Score = " + text(score); });
        if (compare(score, split_score_, Py_GT)) {
            split_score_ = score;
            split_col_ = col;
            split_items_ = items;
        }
    }

    py::tuple best() const { return py::make_tuple(split_score_, split_col_, split_items_); }

    static py::object entry_items(const ColumnPlan& p, std::size_t e) {
        if (p.categorical) return p.items;
        py::list one;
        one.append(p.items[e]);
        return one;
    }

    // The split score of entry `e` of a plan, exactly as the general scorer gives it.
    py::object exact(const ColumnPlan& p, std::size_t e, py::handle column) {
        if (p.native) return batch_->entry_score(self_, p, e);
        if (p.coded_skew && p.categorical) return py::float_(category_skew(*skew_, p.node_codes, column_label(x_, p.col), p.items));
        if (p.categorical) {
            std::optional<double> native =
                skew_ ? batch_categorical(*skew_, column, column_label(x_, p.col), p.items) : std::nullopt;
            return native ? py::object(py::float_(*native)) : self_.attr("score_split_categorical"_id)(p.col);
        }
        return self_.attr("score_split_continuous"_id)(p.items[e], p.col);
    }

    // The best candidate of the plans: natively bounded, the open ones scored exactly; from a best
    // score of -inf, as in the general order.
    py::tuple pick(std::vector<ColumnPlan>& plans) {
        std::vector<ColumnPlan*> pointers;
        for (auto& p : plans) pointers.push_back(&p);
        batch_->score(pointers);
        batch_->list(self_, plans, [&](const ColumnPlan& p, std::size_t e) {
            return exact(p, e, column_at(self_.attr("x_mask"_id), p.col));
        });
        const std::size_t at =
            bp::first_best(*batch_, bp::Goal::Greatest, -std::numeric_limits<double>::infinity());
        if (at == bp::kNone) return best();
        const bp::Candidate c = batch_->candidate(at);
        py::object items = entry_items(plans[c.group], c.entry);
        if (plans[c.group].categorical) batch_->keep_children(self_, plans[c.group], items);
        if (auto measures = t_scope ? batch_->children_measures(plans[c.group], c.entry) : nullptr)
            t_scope->picked_measures.keep(py::make_tuple(self_, self_.attr("mask"_id), items), std::move(measures));
        return py::make_tuple(batch_->made(at), plans[c.group].col, items);
    }

    py::object self_, x_, categorical_, continuous_, protected_, score_feature_;
    std::optional<SkewBatch> skew_;
    std::unique_ptr<AssociationBatch> batch_;
    const bool in_order_;
    const Py_ssize_t features_;
    std::shared_ptr<TreeData> skew_columns_;  // the skew tree's coded columns, where they serve the node
    std::vector<std::int64_t> skew_rows_;
    py::object split_score_ = py::float_(-std::numeric_limits<double>::infinity());
    py::object split_col_ = py::none();
    py::object split_items_ = py::list();
};

}  // namespace

py::tuple find_best_split(py::object self) { return SplitSearch(std::move(self)).run(); }

}  // namespace orva::decisiontree
