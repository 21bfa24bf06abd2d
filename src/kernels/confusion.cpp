#include "kernels/confusion.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

namespace orva::kernels {
namespace {

// Rows per block: the group masks of a block are built into small buffers that stay in cache while
// the block is counted, so the rows are read once.
constexpr std::size_t kBlock = 2048;

template <ValueKind K>
using Kind = std::integral_constant<ValueKind, K>;

template <class F>
void with_kind(ValueKind kind, F&& f) {
    switch (kind) {
        case ValueKind::Bool: f(Kind<ValueKind::Bool>{}); break;
        case ValueKind::Int64: f(Kind<ValueKind::Int64>{}); break;
        case ValueKind::Float64: f(Kind<ValueKind::Float64>{}); break;
    }
}

// Element i of a column: booleans and integers as int64, floats as double.
template <ValueKind K>
inline auto load(const Column& c, std::size_t i) noexcept {
    const std::byte* p = c.data + c.stride * static_cast<std::ptrdiff_t>(i);
    if constexpr (K == ValueKind::Bool) {
        return static_cast<std::int64_t>(*reinterpret_cast<const std::uint8_t*>(p) != 0);
    } else if constexpr (K == ValueKind::Int64) {
        std::int64_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    } else {
        double v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
}

template <class A, class B>
inline bool equal(A a, B b) noexcept {
    if constexpr (std::is_floating_point_v<A> || std::is_floating_point_v<B>)
        return static_cast<double>(a) == static_cast<double>(b);
    else
        return a == b;
}

template <class T>
inline bool matches(T x, const Scalar& s) noexcept {
    if constexpr (std::is_floating_point_v<T>) {
        return s.kind != Scalar::Kind::None && x == s.d;  // an integer scalar carries its float64 in d
    } else {
        switch (s.kind) {
            case Scalar::Kind::Int: return x == s.i;
            case Scalar::Kind::Float: return static_cast<double>(x) == s.d;
            default: return false;
        }
    }
}

template <ValueKind K>
void build_mask(const Column& c, std::size_t begin, std::size_t end, std::span<const Scalar> values,
                std::uint8_t* out) noexcept {
    for (std::size_t i = begin; i < end; ++i) {
        auto x = load<K>(c, i);
        std::uint8_t m = 0;
        for (const Scalar& v : values) m |= static_cast<std::uint8_t>(matches(x, v));
        out[i - begin] = m;
    }
}

inline void add(ConfusionCounts& c, std::int64_t g, std::int64_t e, std::int64_t lp, std::int64_t ln,
                std::int64_t pp) noexcept {
    c.rows += g;
    c.equal += g & e;
    c.label_pos += g & lp;
    c.true_pos += g & e & lp;
    c.label_neg += g & ln;
    c.true_neg += g & e & ln;
    c.pred_pos += g & pp;
}

// Counts rows [begin, end). Without masks every row counts once into `a`; with masks a row counts
// into `a` when its privileged mask byte is set and into `b` when its unprivileged one is.
template <ValueKind P, ValueKind L, bool HasLabel>
void accumulate(std::size_t begin, std::size_t end, const Column& pred, const Outcomes& o,
                const std::uint8_t* pm, const std::uint8_t* um, ConfusionCounts& a,
                ConfusionCounts& b) noexcept {
    const Scalar pos = o.positive, neg = o.negative;
    for (std::size_t i = begin; i < end; ++i) {
        auto p = load<P>(pred, i);
        std::int64_t e = 0, lp = 0, ln = 0;
        if constexpr (HasLabel) {
            auto l = load<L>(*o.label, i);
            e = equal(p, l);
            lp = matches(l, pos);
            ln = matches(l, neg);
        }
        std::int64_t pp = matches(p, pos);
        if (pm) {
            add(a, pm[i - begin] != 0, e, lp, ln, pp);
            add(b, um[i - begin] != 0, e, lp, ln, pp);
        } else {
            add(a, 1, e, lp, ln, pp);
        }
    }
}

using Accumulate = void (*)(std::size_t, std::size_t, const Column&, const Outcomes&, const std::uint8_t*,
                            const std::uint8_t*, ConfusionCounts&, ConfusionCounts&) noexcept;

Accumulate pick_accumulate(const Column& pred, const Outcomes& o) noexcept {
    Accumulate fn = nullptr;
    with_kind(pred.kind, [&](auto pk) {
        constexpr ValueKind P = decltype(pk)::value;
        if (!o.label) {
            fn = &accumulate<P, ValueKind::Int64, false>;
            return;
        }
        with_kind(o.label->kind, [&](auto lk) { fn = &accumulate<P, decltype(lk)::value, true>; });
    });
    return fn;
}

}  // namespace

ConfusionCounts count_confusion(std::size_t rows, const Column& pred, const Outcomes& outcomes) noexcept {
    ConfusionCounts a, unused;
    pick_accumulate(pred, outcomes)(0, rows, pred, outcomes, nullptr, nullptr, a, unused);
    return a;
}

GroupCounts count_confusion_by_group(std::size_t rows, const Column& pred, const Outcomes& outcomes,
                                     const Groups& groups) noexcept {
    GroupCounts out;
    Accumulate fn = pick_accumulate(pred, outcomes);
    std::uint8_t pm[kBlock], um[kBlock];
    for (std::size_t begin = 0; begin < rows; begin += kBlock) {
        std::size_t end = std::min(rows, begin + kBlock);
        const std::uint8_t* p = pm;
        const std::uint8_t* u = um;
        if (groups.protected_values) {
            with_kind(groups.protected_values->kind, [&](auto k) {
                build_mask<decltype(k)::value>(*groups.protected_values, begin, end, groups.privileged, pm);
                build_mask<decltype(k)::value>(*groups.protected_values, begin, end, groups.unprivileged, um);
            });
        } else {
            p = groups.privileged_mask + begin;
            u = groups.unprivileged_mask + begin;
        }
        fn(begin, end, pred, outcomes, p, u, out.privileged, out.unprivileged);
    }
    return out;
}

double round_like_numpy(double x, int decimals) noexcept {
    double f = std::pow(10.0, decimals);
    return std::nearbyint(x * f) / f;
}

double rate(std::int64_t numerator, std::int64_t denominator) noexcept {
    if (denominator == 0) return std::numeric_limits<double>::quiet_NaN();
    return static_cast<double>(numerator) / static_cast<double>(denominator);
}

Share metric_share(CountMetric metric, const ConfusionCounts& c) noexcept {
    switch (metric) {
        case CountMetric::Accuracy: return {c.equal, c.rows};
        case CountMetric::TruePosRate: return {c.true_pos, c.label_pos};
        case CountMetric::TrueNegRate: return {c.true_neg, c.label_neg};
        case CountMetric::DemographicParity: return {c.pred_pos, c.rows};
    }
    return {0, 0};
}

double metric_value(CountMetric metric, const ConfusionCounts& counts) noexcept {
    Share s = metric_share(metric, counts);
    double v = rate(s.numerator, s.denominator);
    return metric == CountMetric::Accuracy ? round_like_numpy(v, 2) : v;
}

}  // namespace orva::kernels
