// The built-in count metrics of the segment trees, counted per row.
#include "orva/algorithms/count_codes.hpp"
#include "orva/pipelines/coded_view.hpp"
#include "kernels/thread_pool.hpp"

using namespace pykit::literals;

namespace orva::trees {

std::optional<std::vector<std::uint8_t>> truth_values(py::handle values, std::size_t rows) {
    py::array a = py::array::ensure(values);
    if (!a || a.ndim() != 1 || static_cast<std::size_t>(a.shape(0)) != rows || a.dtype().kind() != 'b')
        return std::nullopt;
    auto b = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(a);
    std::vector<std::uint8_t> out(rows);
    for (std::size_t i = 0; i < rows; ++i) out[i] = b.data()[i] ? 1 : 0;
    return out;
}

// `a == b` element-wise as NumPy gives it for one-dimensional arrays of objects of `rows` items (`b`
// may be one value), read in place where every item compared is an exact str: equal texts. None
// where anything else is compared (NumPy's comparison then tells). A long column is read in pieces
// on threads while the interpreter stays locked (the threads only read); a str whose text is not
// ready yet leaves the comparison to this thread, which readies it.
static std::optional<std::vector<std::uint8_t>> text_equal(py::handle a, py::handle b, std::size_t rows) {
    auto x = coded::object_items(a);
    if (!x || static_cast<std::size_t>(x->size) != rows) return std::nullopt;
    auto y = coded::object_items(b);
    if (y ? static_cast<std::size_t>(y->size) != rows : !PyUnicode_CheckExact(b.ptr()) || PyUnicode_READY(b.ptr()) != 0)
        return std::nullopt;
    std::vector<std::uint8_t> out(rows);
    // A piece's comparison: done (true), or stopped at an item that is not a str (false).
    auto compare = [&](std::size_t from, std::size_t to, bool ready_here) -> std::optional<bool> {
        for (std::size_t i = from; i < to; ++i) {
            const auto at = static_cast<py::ssize_t>(i);
            x->prefetch(at + coded::ObjectItems::kAhead);
            if (y) y->prefetch(at + coded::ObjectItems::kAhead);
            PyObject *u = (*x)[at], *v = y ? (*y)[at] : b.ptr();
            for (PyObject* t : {u, v}) {
                if (!PyUnicode_CheckExact(t)) return false;
                if (!PyUnicode_IS_READY(t)) {
                    if (!ready_here) return std::nullopt;
                    if (PyUnicode_READY(t) != 0) return false;
                }
            }
            out[i] = coded::same_text(u, v) ? 1 : 0;
        }
        return true;
    };
    // Reading an object that is not in the cache costs a row what counting costs a dozen.
    for (bool done : coded::read_in_pieces(rows, std::size_t{1} << 12, 16 * rows, compare))
        if (!done) return std::nullopt;
    return out;
}

std::optional<std::vector<std::uint8_t>> group_members(py::handle values, py::handle test, std::size_t rows) {
    std::vector<py::handle> texts;
    if (PyUnicode_CheckExact(test.ptr())) {
        texts.push_back(test);
    } else if (PyList_CheckExact(test.ptr()) || PyTuple_CheckExact(test.ptr())) {
        for (py::handle t : py::reinterpret_borrow<py::sequence>(test)) texts.push_back(t);
    }
    const bool all_texts = !texts.empty() && std::all_of(texts.begin(), texts.end(), [](py::handle t) {
        return PyUnicode_CheckExact(t.ptr()) != 0;
    });
    if (all_texts) {
        std::optional<std::vector<std::uint8_t>> in;
        for (py::handle t : texts) {
            auto same = text_equal(values, t, rows);
            if (!same) {
                in.reset();
                break;
            }
            if (!in) in = std::move(same);
            else
                for (std::size_t i = 0; i < rows; ++i) (*in)[i] |= (*same)[i];
        }
        if (in) return in;
    }
    return truth_values(py::module_::import("numpy").attr("isin"_id)(values, test), rows);
}

// Whether a one-dimensional array of objects of `rows` items holds an exact str in each (so that
// no label is missing).
static bool all_text(py::handle values, std::size_t rows) {
    auto items = coded::object_items(values);
    if (!items || static_cast<std::size_t>(items->size) != rows) return false;
    for (py::ssize_t i = 0; i < items->size; ++i) {
        items->prefetch(i + coded::ObjectItems::kAhead);
        if (!PyUnicode_CheckExact((*items)[i])) return false;
    }
    return true;
}

// Each row's numerator and denominator bits for the metric over `mask`'s rows (all rows without one),
// as the metric counts them: accuracy the rows with a label and those predicted right, a rate the
// rows labelled with the outcome and those predicted right, demographic parity every row and those
// predicted with the outcome.
static bool row_bits(k::CountMetric metric, py::handle pred, py::handle label, py::handle outcome,
              std::size_t rows, std::vector<std::int32_t>& codes, std::int32_t numerator, std::int32_t denominator,
              const std::vector<std::uint8_t>* mask) {
    auto equal = [&](py::handle a, py::handle b) {
        if (auto same = text_equal(a, b, rows)) return same;
        return truth_values(coded::equals(a, b), rows);
    };
    std::optional<std::vector<std::uint8_t>> num, den;
    switch (metric) {
        case k::CountMetric::Accuracy: {
            num = equal(pred, label);
            den = all_text(label, rows)
                      ? std::vector<std::uint8_t>(rows, 1)
                      : truth_values(py::module_::import("pandas").attr("isna"_id)(label).attr("__invert__"_id)(), rows);
            break;
        }
        case k::CountMetric::OutcomeRate: {
            num = equal(pred, label);
            den = equal(label, outcome);
            break;
        }
        case k::CountMetric::DemographicParity: {
            num = equal(pred, outcome);
            den = std::vector<std::uint8_t>(rows, 1);
            break;
        }
    }
    if (!num || !den) return false;
    for (std::size_t i = 0; i < rows; ++i) {
        if (mask && !(*mask)[i]) continue;
        const bool d = (*den)[i] != 0;
        if (d) codes[i] |= denominator;
        if (d && (*num)[i]) codes[i] |= numerator;
    }
    return true;
}

std::optional<std::vector<std::int32_t>> count_codes(const CountMetricKind& kind, bool diff, py::handle predictions,
                                                     py::handle label, py::handle outcome, py::handle protected_,
                                                     py::handle privileged, py::handle unprivileged,
                                                     std::size_t rows) {
    std::vector<std::int32_t> codes(rows, 0);
    if (!diff) {
        if (!row_bits(kind.metric, predictions, label, outcome, rows, codes, kNumerator, kDenominator, nullptr))
            return std::nullopt;
        return codes;
    }
    // The groups as metric_diff takes them: membership of the protected values in each group's values.
    py::module_ np = py::module_::import("numpy");
    py::object prot = np.attr("array"_id)(protected_);
    auto in_privileged = group_members(prot, privileged, rows);
    auto in_unprivileged = group_members(prot, unprivileged, rows);
    if (!in_privileged || !in_unprivileged ||
        !row_bits(kind.metric, predictions, label, outcome, rows, codes, kNumerator, kDenominator, &*in_privileged) ||
        !row_bits(kind.metric, predictions, label, outcome, rows, codes, kUnprivilegedNumerator,
                  kUnprivilegedDenominator, &*in_unprivileged))
        return std::nullopt;
    // Accuracy between the groups says nothing of rows without a label only where there are none.
    if (kind.metric == k::CountMetric::Accuracy &&
        pykit::truthy(py::module_::import("pandas").attr("isna"_id)(label).attr("any"_id)()))
        return std::nullopt;
    return codes;
}

py::object share_value(k::CountMetric metric, const k::Share& share) {
    py::module_ np = py::module_::import("numpy");
    if (share.denominator == 0) {
        // Accuracy over no labelled row is NumPy's mean of nothing, with NumPy's own warnings.
        if (metric == k::CountMetric::Accuracy) return np.attr("mean"_id)(np.attr("empty"_id)(0));
        return np.attr("nan"_id);
    }
    return np.attr("float64"_id)(k::metric_value(metric, share));
}

py::object side_value(k::CountMetric metric, bool diff, const SideCounts& side) {
    k::Share first = side.share(kNumerator, kDenominator);
    if (!diff) {
        const std::int64_t unlabelled = side.rows - first.denominator;
        if (metric == k::CountMetric::Accuracy && unlabelled > 0)
            py::module_::import("logging").attr("getLogger"_id)("orva.metrics").attr("info"_id)(
                py::str("accuracy: {} rows without a label are left out").attr("format"_id)(unlabelled));
        return share_value(metric, first);
    }
    py::object p = share_value(metric, first);
    py::object u = share_value(metric, side.share(kUnprivilegedNumerator, kUnprivilegedDenominator));
    if (u.equal(py::int_(0))) return py::module_::import("numpy").attr("nan"_id);
    return p - u;
}

}  // namespace orva::trees
