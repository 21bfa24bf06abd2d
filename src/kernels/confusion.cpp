#include "kernels/confusion.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace orva::kernels {
namespace {

// Rows per block: a block's group masks and row flags are built into small buffers that stay in
// cache while the block is summed, so every input row is read from memory once.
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

template <Scalar::Kind M>
using Mode = std::integral_constant<Scalar::Kind, M>;

template <class F>
void with_mode(Scalar::Kind kind, F&& f) {
    switch (kind) {
        case Scalar::Kind::None: f(Mode<Scalar::Kind::None>{}); break;
        case Scalar::Kind::Int: f(Mode<Scalar::Kind::Int>{}); break;
        case Scalar::Kind::Float: f(Mode<Scalar::Kind::Float>{}); break;
    }
}

constexpr std::ptrdiff_t element_size(ValueKind k) noexcept { return k == ValueKind::Bool ? 1 : 8; }

bool dense(const Column& c) noexcept { return c.stride == element_size(c.kind); }

// Reads elements of one column: booleans and integers as int64, floats as double. A `Dense`
// column has no gaps between its elements, which lets the compiler vectorise the loops. Held by
// value in the loops, so that the byte stores of masks and flags cannot alias it.
template <ValueKind K, bool Dense>
struct Reader {
    const std::byte* data;
    std::ptrdiff_t stride;

    explicit Reader(const Column& c) noexcept : data(c.data), stride(Dense ? element_size(K) : c.stride) {}

    auto operator[](std::size_t i) const noexcept {
        const std::byte* p = data + (Dense ? element_size(K) : stride) * static_cast<std::ptrdiff_t>(i);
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
};

template <class A, class B>
inline bool equal(A a, B b) noexcept {
    if constexpr (std::is_floating_point_v<A> || std::is_floating_point_v<B>)
        return static_cast<double>(a) == static_cast<double>(b);
    else
        return a == b;
}

// An element against a scalar whose kind is known at compile time.
template <Scalar::Kind M, class T>
inline bool matches(T x, std::int64_t i, double d) noexcept {
    if constexpr (M == Scalar::Kind::None)
        return false;
    else if constexpr (M == Scalar::Kind::Int && !std::is_floating_point_v<T>)
        return x == i;
    else
        return static_cast<double>(x) == d;
}

// out[0, end - begin) = whether each row's value is one of `values` (0 or 1).
template <ValueKind K, bool Dense>
void build_mask(const Column& c, std::size_t begin, std::size_t end, std::span<const Scalar> values,
                std::uint8_t* __restrict out) noexcept {
    const Reader<K, Dense> col(c);
    const std::size_t len = end - begin;
    std::fill(out, out + len, std::uint8_t{0});
    for (const Scalar& v : values) {
        const std::int64_t vi = v.i;
        const double vd = v.d;
        with_mode(v.kind, [&](auto m) {
            for (std::size_t i = 0; i < len; ++i)
                out[i] |= static_cast<std::uint8_t>(matches<decltype(m)::value>(col[begin + i], vi, vd));
        });
    }
}

// Row flags of rows [begin, end): bit 0 when the row counts in the metric's numerator, bit 1 when
// it counts in its denominator.
template <ValueKind P, ValueKind L, CountMetric N, Scalar::Kind M, bool Dense>
void row_flags(const MetricInputs& in, std::size_t begin, std::size_t end, std::uint8_t* __restrict out) noexcept {
    const Reader<P, Dense> pred(in.pred);
    const Reader<L, Dense> label(in.label ? *in.label : in.pred);
    const std::int64_t si = in.outcome.i;
    const double sd = in.outcome.d;
    const std::size_t len = end - begin;
    for (std::size_t i = 0; i < len; ++i) {
        auto p = pred[begin + i];
        std::uint8_t f;
        if constexpr (N == CountMetric::Accuracy) {
            // A row without a label (NaN) counts in neither part of the share.
            auto l = label[begin + i];
            std::uint8_t labelled = 1;
            if constexpr (L == ValueKind::Float64) labelled = static_cast<std::uint8_t>(!std::isnan(l));
            f = static_cast<std::uint8_t>(equal(p, l)) | static_cast<std::uint8_t>(labelled << 1);
        } else if constexpr (N == CountMetric::OutcomeRate) {
            auto l = label[begin + i];
            std::uint8_t den = matches<M>(l, si, sd);
            f = static_cast<std::uint8_t>((den & static_cast<std::uint8_t>(equal(p, l))) | (den << 1));
        } else {
            f = static_cast<std::uint8_t>(matches<M>(p, si, sd)) | 2u;
        }
        out[i] = f;
    }
}

using RowFlags = void (*)(const MetricInputs&, std::size_t, std::size_t, std::uint8_t*) noexcept;

// The flag loop for the metric, the element kinds, the outcome's kind and the layout: only what the
// metric reads is compared.
template <bool Dense>
RowFlags pick_row_flags(const MetricInputs& in) noexcept {
    RowFlags fn = nullptr;
    with_kind(in.pred.kind, [&](auto pk) {
        constexpr ValueKind P = decltype(pk)::value;
        if (in.metric == CountMetric::DemographicParity) {
            with_mode(in.outcome.kind, [&](auto m) {
                fn = &row_flags<P, P, CountMetric::DemographicParity, decltype(m)::value, Dense>;
            });
            return;
        }
        with_kind(in.label->kind, [&](auto lk) {
            constexpr ValueKind L = decltype(lk)::value;
            if (in.metric == CountMetric::Accuracy) {
                fn = &row_flags<P, L, CountMetric::Accuracy, Scalar::Kind::None, Dense>;
                return;
            }
            with_mode(in.outcome.kind,
                      [&](auto m) { fn = &row_flags<P, L, CountMetric::OutcomeRate, decltype(m)::value, Dense>; });
        });
    });
    return fn;
}

RowFlags pick_row_flags(const MetricInputs& in) noexcept {
    bool all_dense = dense(in.pred) && (in.metric == CountMetric::DemographicParity || dense(*in.label));
    return all_dense ? pick_row_flags<true>(in) : pick_row_flags<false>(in);
}

// Adds the flagged rows of one block to `share`, or, with group masks, to the two groups' shares.
void add_flags(const std::uint8_t* __restrict flags, std::size_t len, Share& share) noexcept {
    std::uint32_t num = 0, den = 0;
    for (std::size_t i = 0; i < len; ++i) {
        num += flags[i] & 1u;
        den += flags[i] >> 1;
    }
    share.numerator += num;
    share.denominator += den;
}

void add_flags(const std::uint8_t* __restrict flags, const std::uint8_t* __restrict pm,
               const std::uint8_t* __restrict um, std::size_t len, GroupShares& out) noexcept {
    std::uint32_t an = 0, ad = 0, bn = 0, bd = 0;
    for (std::size_t i = 0; i < len; ++i) {
        std::uint32_t f = flags[i], g = pm[i], h = um[i];
        an += g & f;
        ad += g & (f >> 1);
        bn += h & f;
        bd += h & (f >> 1);
    }
    out.privileged.numerator += an;
    out.privileged.denominator += ad;
    out.unprivileged.numerator += bn;
    out.unprivileged.denominator += bd;
}

}  // namespace

Share count_share(std::size_t rows, const MetricInputs& in) noexcept {
    Share share;
    RowFlags flags_of = pick_row_flags(in);
    std::uint8_t flags[kBlock];
    for (std::size_t begin = 0; begin < rows; begin += kBlock) {
        std::size_t end = std::min(rows, begin + kBlock);
        flags_of(in, begin, end, flags);
        add_flags(flags, end - begin, share);
    }
    return share;
}

GroupShares count_group_shares(std::size_t rows, const MetricInputs& in, const Groups& groups) noexcept {
    GroupShares out;
    RowFlags flags_of = pick_row_flags(in);
    std::uint8_t flags[kBlock], pm[kBlock], um[kBlock];
    for (std::size_t begin = 0; begin < rows; begin += kBlock) {
        std::size_t end = std::min(rows, begin + kBlock);
        if (groups.protected_values) {
            const Column& c = *groups.protected_values;
            with_kind(c.kind, [&](auto k) {
                constexpr ValueKind K = decltype(k)::value;
                auto build = dense(c) ? &build_mask<K, true> : &build_mask<K, false>;
                build(c, begin, end, groups.privileged, pm);
                build(c, begin, end, groups.unprivileged, um);
            });
        } else {
            // Ready masks may hold any non-zero byte for true.
            for (std::size_t i = begin; i < end; ++i) {
                pm[i - begin] = groups.privileged_mask[i] != 0;
                um[i - begin] = groups.unprivileged_mask[i] != 0;
            }
        }
        flags_of(in, begin, end, flags);
        add_flags(flags, pm, um, end - begin, out);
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

double metric_value(CountMetric metric, const Share& share) noexcept {
    double v = rate(share.numerator, share.denominator);
    return metric == CountMetric::Accuracy ? round_like_numpy(v, 2) : v;
}

}  // namespace orva::kernels
