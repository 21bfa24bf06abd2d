// orva.eda_decisiontree: the split scorers and the best-split search. The split scores of the
// built-in two-sample test run in a native kernel (kernels/ks_split), those of the pipeline's own
// Hellinger distance natively side by side; a subclass's scorers and any other distance are called.
#include "orva/eda_decisiontree.hpp"

#include "kernels/candidate_batch.hpp"
#include "kernels/exact_integers.hpp"
#include "kernels/hellinger.hpp"
#include "orva/hellinger_distance.hpp"

#include <cmath>
#include <limits>
#include <string>

namespace orva::eda_decisiontree {

namespace {

namespace bp = orva::kernels::best_pick;

// The split scorer's records: the rows of the two sides of a threshold, and one side's distance.
void log_side_counts(py::handle split_value, py::str n_lhs, py::str n_rhs) {
    debug([&] {
        std::string v = text(split_value);
        return py::str(" <= " + v + " = " + std::string(n_lhs) + " , > " + v + " = " + std::string(n_rhs));
    });
}

void log_side_score(py::handle label, py::handle split_value, py::handle distance) {
    debug([&] {
        return py::str("Scoring for split at feature " + std::string(text(label)) + " at value " +
                       std::string(text(split_value)) + " is " + std::string(text(distance)));
    });
}

// The native side scores of the Hellinger distance for one node. The built-in scorer keeps only the
// distance of a side; the significance it draws beside it still moves the process-wide generator,
// by as many draws as shuffling the whole target a thousand times takes whatever the side, which is
// all the draws need to do here. The generator's state is read at the first side and written back
// when the node's search ends or before the general way is taken for a side.
struct HellingerSides {
    std::vector<std::int64_t> node_codes;  // codes of the node's target values
    std::vector<double> whole_counts;      // members of the whole target, counted
    std::size_t whole = 0;                 // rows of the whole target
    std::optional<orva::hellinger::GlobalGenerator> held;

    void release() {
        if (held) held->write_back();
        held.reset();
    }
};

std::optional<double> hellinger_side(HellingerSides& sides, py::handle side) {
    if (!py::isinstance<py::array>(side)) return std::nullopt;
    py::array a = py::reinterpret_borrow<py::array>(side);
    const std::size_t n = sides.node_codes.size();
    if (a.ndim() != 1 || a.dtype().kind() != 'b' || static_cast<std::size_t>(a.size()) != n) return std::nullopt;
    if (!sides.held) sides.held = orva::hellinger::GlobalGenerator::of(np().attr("random").attr("shuffle"));
    if (!sides.held) return std::nullopt;
    auto rows = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(a);
    std::vector<double> counts(sides.whole_counts.size(), 0.0);
    std::size_t selected = 0;
    for (std::size_t p = 0; p < n; ++p)
        if (rows.data()[p]) {
            counts[static_cast<std::size_t>(sides.node_codes[p])] += 1.0;
            ++selected;
        }
    const double distance = orva::hellinger::from_counts(sides.whole_counts, static_cast<double>(sides.whole), counts,
                                                         static_cast<double>(selected));
    sides.held->rng().skip_shuffles(sides.whole, static_cast<std::size_t>(orva::hellinger::kNullSamples));
    return distance;
}

// The split scorer's score (see split_score), the sides' distances by the native Hellinger side
// scores where `hellinger` is given; `node_column` is the node's column `col` where the caller holds
// it already.
py::object sides_score(py::object self, py::object split_value, py::object col, bool continuous,
                       HellingerSides* hellinger, py::object node_column) {
    py::object column = node_column ? node_column
                                    : py::object(self.attr("x_mask").attr("iloc")[py::make_tuple(
                                          py::slice(py::none(), py::none(), py::none()), col)]);
    py::object lhs = np().attr("asarray")(column.attr(continuous ? "__le__" : "__eq__")(split_value));
    py::object rhs = np().attr("asarray")(column.attr(continuous ? "__gt__" : "__ne__")(split_value));
    py::object n_lhs = np().attr("sum")(lhs), n_rhs = np().attr("sum")(rhs);
    if (continuous) log_side_counts(split_value, text(n_lhs), text(n_rhs));
    py::object two = py::int_(2);
    if (n_rhs < two || n_lhs < two) return py::float_(0.0);
    py::object running = py::float_(0.0);
    py::object label = self.attr("x").attr("columns")[col];
    for (py::object side : {lhs, rhs}) {
        std::optional<double> native = hellinger ? hellinger_side(*hellinger, side) : std::nullopt;
        if (hellinger && !native) hellinger->release();  // the general way draws from the generator itself
        py::object distance = native ? py::float_(*native) : py::object(self.attr("_score_masked_segment")(side)[py::int_(0)]);
        log_side_score(label, split_value, distance);
        if (!py::bool_(running > distance)) running = distance;
    }
    return running;
}

// The records of a candidate the kernel scored, as the split scorer writes them.
void log_sides(py::handle label, py::handle value, const orva::kernels::SplitSides& s, bool continuous) {
    if (!debug_enabled()) return;
    if (continuous) log_side_counts(value, py::str(std::to_string(s.left_rows)), py::str(std::to_string(s.right_rows)));
    if (s.left_rows < 2 || s.right_rows < 2) return;
    log_side_score(label, value, py::float_(s.left));
    log_side_score(label, value, py::float_(s.right));
}

// ---------------------------------------------------------------------------------------------
// Split search

// The state of the native scorer for one node, when it may stand in for the Python scorers.
struct NativeSearch {
    std::shared_ptr<const orva::kernels::KsSample> whole;
    DoubleArray target;
};

// Whether the tree's split scorers are the built-in ones (a subclass may override any).
bool builtin_scorers_in_use(py::handle self) {
    const Scorers& s = builtin_scorers();
    return pykit::inherits_methods(py::type::of(self), {{"score_split_categorical", s.categorical},
                                                        {"score_split_continuous", s.continuous},
                                                        {"_score_masked_segment", s.masked}});
}

// Eligibility of the native split scores: the tree's split scorers are the built-in ones (a subclass
// overriding any takes the general way), its distance is SciPy's `ks_2samp` (any other callable is
// called as it is) and both the whole target and the node's target are numbers without a missing
// value. Debug records do not matter: the records the scorers write are written from the kernel's
// side counts and statistics.
std::optional<NativeSearch> native_search(py::object self) {
    if (!builtin_scorers_in_use(self)) return std::nullopt;
    if (!py::object(self.attr("distance_metric")).is(scipy_ks_2samp())) return std::nullopt;
    std::shared_ptr<const orva::kernels::KsSample> whole;
    if (TreeShared* shared = shared_of(self)) {
        if (const TargetOrder* order = target_order(*shared)) whole = order->whole;
    } else if (auto values = exact_doubles(self.attr("y"))) {
        whole = std::make_shared<orva::kernels::KsSample>(orva::kernels::ks_sample(span_of(*values)));
    }
    if (!whole) return std::nullopt;
    auto target = exact_doubles(self.attr("y_mask"));
    if (!target) return std::nullopt;
    return NativeSearch{std::move(whole), *target};
}

// Eligibility of the native Hellinger side scores: the tree's split scorers are the built-in ones,
// its distance is the exploratory pipeline's own Hellinger distance with its own helpers, NumPy's
// process-wide generator is one the draws can be made from natively, and the whole target (from
// which every subset is drawn) has fewer than 2^31 rows and holds the node's target.
std::optional<HellingerSides> native_hellinger(py::object self) {
    if (!builtin_scorers_in_use(self) || !orva::hellinger::is_builtin_distance(self.attr("distance_metric")))
        return std::nullopt;
    if (!orva::hellinger::GlobalGenerator::of(np().attr("random").attr("shuffle"))) return std::nullopt;
    HellingerSides sides;
    orva::hellinger::ValueCoder coder;
    const std::vector<std::int64_t> whole = coder.code(self.attr("y"));
    if (whole.size() >= (std::size_t{1} << 31)) return std::nullopt;
    const std::size_t members = coder.members();
    sides.node_codes = coder.code(self.attr("y_mask"));
    if (coder.members() != members || sides.node_codes.size() > whole.size()) return std::nullopt;
    sides.whole = whole.size();
    sides.whole_counts.assign(members, 0.0);
    for (std::int64_t c : whole) sides.whole_counts[static_cast<std::size_t>(c)] += 1.0;
    return sides;
}

// Kernel scores of the candidates of a continuous column, when its values compare as float64.
std::optional<std::vector<orva::kernels::SplitSides>> native_continuous(const NativeSearch& ns, py::object column,
                                                                        py::object candidates) {
    py::object values = column.attr("to_numpy")();
    std::string kind = py::str(values.attr("dtype").attr("kind"));
    bool exact = kind == "f" ? values.attr("dtype").attr("itemsize").cast<int>() == 8 : (kind == "i" || kind == "u");
    if (!exact) return std::nullopt;
    py::object cand = np().attr("asarray")(candidates);
    std::string ckind = py::str(cand.attr("dtype").attr("kind"));
    if (ckind != "f" && ckind != "i" && ckind != "u") return std::nullopt;
    if (kind != "f" && py::len(values) > 0 &&
        py::bool_(np().attr("abs")(values.attr("astype")("float64")).attr("max")() >= py::float_(orva::kernels::kExactDoubleLimit)))
        return std::nullopt;
    DoubleArray col = DoubleArray::ensure(values), thr = DoubleArray::ensure(cand);
    py::gil_scoped_release release;
    return orva::kernels::split_sides_continuous(*ns.whole, span_of(col), span_of(ns.target), span_of(thr));
}

// The codes of a node's rows in the tree's codes of column `col` and the codes of its candidates
// (-1: missing), where the tree's shared state is open, codes the column and holds every candidate
// among its categories; else none.
std::optional<std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>>> tree_coded_node(
    py::handle self, Py_ssize_t col, py::list cat_items, std::size_t rows) {
    TreeShared* shared = shared_of(self);
    const ColumnCodes* tree = shared ? column_codes(*shared, col) : nullptr;
    if (!tree) return std::nullopt;
    py::object mask = self.attr("mask");
    if (!py::isinstance<py::array>(mask)) return std::nullopt;
    py::array m = py::reinterpret_borrow<py::array>(mask);
    if (m.ndim() != 1 || m.dtype().kind() != 'b' || static_cast<std::size_t>(m.size()) != tree->codes.size())
        return std::nullopt;
    auto in = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(m);
    std::vector<std::int64_t> codes, candidates;
    codes.reserve(rows);
    for (std::size_t p = 0; p < tree->codes.size(); ++p)
        if (in.data()[p]) codes.push_back(tree->codes[p]);
    if (codes.size() != rows) return std::nullopt;
    py::object isna = pd().attr("isna");
    for (py::handle item : cat_items) {
        if (py::bool_(isna(item))) {
            candidates.push_back(-1);
        } else {
            if (!tree->code_of.contains(item)) return std::nullopt;
            candidates.push_back(tree->code_of[item].cast<std::int64_t>());
        }
    }
    return std::make_pair(std::move(codes), std::move(candidates));
}

// Kernel scores of the candidates of a categorical column whose equality pandas' factorize shares
// (integers, booleans, texts), from the tree's codes of the column or else the node's column coded
// here.
std::optional<std::vector<orva::kernels::SplitSides>> native_categorical(py::handle self, const NativeSearch& ns,
                                                                         Py_ssize_t col, py::object column,
                                                                         py::list cat_items) {
    auto coded = tree_coded_node(self, col, cat_items, static_cast<std::size_t>(ns.target.size()));
    if (!coded) {
        if (!coded_by_factorize(column)) return std::nullopt;
        py::tuple fact = pd().attr("factorize")(column);
        Int64Array codes = Int64Array::ensure(fact[0]);
        std::vector<std::int64_t> candidates;
        std::int64_t next = 0;
        py::object isna = pd().attr("isna");
        for (py::handle item : cat_items) candidates.push_back(py::bool_(isna(item)) ? -1 : next++);
        coded.emplace(std::vector<std::int64_t>(codes.data(), codes.data() + codes.size()), std::move(candidates));
    }
    py::gil_scoped_release release;
    return orva::kernels::split_sides_categorical(*ns.whole, coded->first, span_of(ns.target), coded->second);
}

// A candidate's split score: a number the kernel made (`object` null), or the object a scorer
// returned, with its number when it is a float (Python's or NumPy's float64: either compares as
// the double does).
struct Score {
    double number = 0.0;
    py::object object;
    bool plain = true;

    static Score of(py::object made) {
        static PyObject* const float64 = py::object(np().attr("float64")).release().ptr();
        Score s{0.0, std::move(made), false};
        PyObject* p = s.object.ptr();
        s.plain = PyFloat_CheckExact(p) || reinterpret_cast<PyObject*>(Py_TYPE(p)) == float64;
        if (s.plain) s.number = PyFloat_AS_DOUBLE(p);
        return s;
    }
    py::object made() const { return object ? object : py::float_(number); }
};

// A node's candidates with plain scores, as the pick's batch (kernels/candidate_batch): every score
// is made as the search lists the candidate, the pick compares the numbers.
class ScoredCandidates final : public bp::CandidateBatch {
public:
    void add(Py_ssize_t col, std::size_t entry, py::object value, Score score) {
        listed_.push_back({{static_cast<std::size_t>(col), entry}, std::move(value), std::move(score)});
    }
    std::size_t size() const override { return listed_.size(); }
    bp::Bounds bounds(std::size_t i) const override { return bp::Bounds::exactly(listed_[i].score.number); }
    double exact(std::size_t i) override { return listed_[i].score.number; }
    bp::Candidate candidate(std::size_t i) const override { return listed_[i].at; }
    const py::object& value(std::size_t i) const { return listed_[i].value; }
    const Score& score(std::size_t i) const { return listed_[i].score; }

private:
    struct Listed {
        bp::Candidate at;
        py::object value;
        Score score;
    };
    std::vector<Listed> listed_;
};

// The split search of a node over its columns, every candidate scored in the general order: by the
// kernel where the native search serves the column, else by the Hellinger side scores, else by the
// tree's own scorers; the first candidate with the highest score wins. The plain scores go to the
// bounded pick (comparing numbers has no effect to keep in order); the first other score settles
// that pick, and it and every score after it are compared as the interpreter compares them.
class BestSplit {
public:
    BestSplit(py::object self, HellingerSides* hellinger)
        : self_(std::move(self)), hellinger_(hellinger), native_(native_search(self_)) {}

    py::tuple run() {
        py::object x = self_.attr("x"), x_mask = self_.attr("x_mask");
        py::object columns = x.attr("columns");
        const Py_ssize_t features = self_.attr("number_of_features").cast<Py_ssize_t>();
        for (Py_ssize_t c = 0; c < features; ++c) {
            py::int_ col(c);
            py::object name = columns[col];
            py::object column = x_mask.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), col)];
            if (is_categorical(self_, name)) categorical(c, name, column);
            else if (is_continuous(self_, name)) continuous(c, name, column);
        }
        if (!in_order_) settle();
        return py::make_tuple(best_score_, best_col_, best_value_);
    }

private:
    void categorical(Py_ssize_t c, py::handle name, py::object column) {
        debug([&] { return py::str("Testing split on categorical colummn " + std::string(text(name))); });
        py::list cat_items(pd().attr("unique")(column));
        debug([&] { return py::str(std::string(text(name)) + " split values =  " + std::string(text(cat_items))); });
        if (py::len(cat_items) <= 1) {
            debug([] { return py::str("No split"); });
            return;
        }
        auto scores = native_ ? native_categorical(self_, *native_, c, column, cat_items) : std::nullopt;
        score_candidates(c, name, column, cat_items, scores, false);
    }

    void continuous(Py_ssize_t c, py::handle name, py::object column) {
        debug([&] { return py::str("Testing split on continuous colummn " + std::string(text(name))); });
        if (py::len(pd().attr("unique")(column)) <= 1) {
            debug([] { return py::str("No split"); });
            return;
        }
        py::list candidates(thresholds(name, column));
        auto scores = native_ ? native_continuous(*native_, column, candidates) : std::nullopt;
        score_candidates(c, name, column, candidates, scores, true);
    }

    // Every candidate of column c scored and considered in order, with the scorers' records.
    void score_candidates(Py_ssize_t c, py::handle name, py::object column, const py::list& values,
                          const std::optional<std::vector<orva::kernels::SplitSides>>& scores, bool is_continuous) {
        for (std::size_t i = 0; i < py::len(values); ++i) {
            py::object value = values[i];
            Score score = candidate(scores, i, name, value, c, is_continuous, column);
            debug([&] {
                std::string made = text(score.made());
                return py::str(is_continuous ? "Split Score at " + std::string(text(value)) + " = " + made
                                             : "Split Score = " + made);
            });
            consider(std::move(score), c, i, std::move(value));
        }
    }

    // The thresholds a continuous column is tried at: the distinct quantiles of its grid, the
    // median where there are none, every distinct value where the quantiles make one of several.
    py::object thresholds(py::handle name, py::handle column) const {
        py::object n = self_.attr("number_of_samples");
        py::object step = builtins().attr("max")(py::object(self_.attr("min_samples")) / n, py::float_(0.01));
        debug([&] { return py::str("Quantile Step = " + std::string(text(step))); });
        long k = static_cast<long>(std::floor(1.0 / step.cast<double>()));
        py::list levels;
        for (long i = 1; i < k; ++i) levels.append(py::int_(i) * step);
        py::object row_values = np().attr("unique")(np().attr("quantile")(column, levels));
        if (py::len(row_values) == 0) row_values = py::list(py::make_tuple(np().attr("median")(column)));
        if (py::len(row_values) == 1 && py::len(np().attr("unique")(column)) > py::len(row_values))
            row_values = np().attr("unique")(column);
        debug([&] { return py::str(std::string(text(name)) + " split values =  " + std::string(text(row_values))); });
        return row_values;
    }

    // Candidate i's score: the kernel's (with the records its sides write), the Hellinger side
    // scores', or the tree's own scorer's.
    Score candidate(const std::optional<std::vector<orva::kernels::SplitSides>>& scores, std::size_t i,
                    py::handle name, py::object value, Py_ssize_t c, bool is_continuous, py::object column) {
        if (scores) {
            log_sides(name, value, (*scores)[i], is_continuous);
            return Score{(*scores)[i].score, py::object(), true};
        }
        if (hellinger_) return Score::of(sides_score(self_, value, py::int_(c), is_continuous, hellinger_, column));
        return Score::of(self_.attr(is_continuous ? "score_split_continuous" : "score_split_categorical")(value, py::int_(c)));
    }

    void consider(Score score, Py_ssize_t c, std::size_t entry, py::object value) {
        if (!in_order_ && score.plain) {
            listed_.add(c, entry, std::move(value), std::move(score));
            return;
        }
        if (!in_order_) settle();
        in_order_ = true;
        py::object made = score.made();
        if (py::bool_(made > best_score_)) {
            best_score_ = made;
            best_col_ = py::int_(c);
            best_value_ = value;
        }
    }

    // The best of the plain scores listed, from a best score of -inf: the best so far.
    void settle() {
        const std::size_t at = bp::first_best(listed_, bp::Goal::Greatest, -std::numeric_limits<double>::infinity());
        if (at == bp::kNone) return;
        best_score_ = listed_.score(at).made();
        best_col_ = py::int_(listed_.candidate(at).group);
        best_value_ = listed_.value(at);
    }

    py::object self_;
    HellingerSides* hellinger_;
    std::optional<NativeSearch> native_;
    ScoredCandidates listed_;
    bool in_order_ = false;
    py::object best_score_ = py::float_(-std::numeric_limits<double>::infinity());
    py::object best_col_ = py::none(), best_value_ = py::none();
};

}  // namespace

Scorers& builtin_scorers() {
    static Scorers* s = new Scorers();
    return *s;
}

py::object split_score(py::object self, py::object split_value, py::object col, bool continuous) {
    return sides_score(std::move(self), std::move(split_value), std::move(col), continuous, nullptr, py::object());
}

py::tuple find_best_split(py::object self) {
    auto hellinger = native_hellinger(self);
    if (!hellinger) return BestSplit(self, nullptr).run();
    py::tuple best;
    try {
        best = BestSplit(self, &*hellinger).run();
    } catch (...) {
        try {
            hellinger->release();
        } catch (py::error_already_set&) {  // the search's own error is the one to report
        }
        throw;
    }
    hellinger->release();
    return best;
}

}  // namespace orva::eda_decisiontree
