/*
 * Checks a kernel that counts a metric's numerator and denominator over typed, strided columns
 * against plain loops written out here. Random columns of each element kind go through both, first
 * over all rows and then over two groups given either as values or as byte masks, and the counts
 * must be equal. Small hand-made inputs then cover strides, missing labels, integers beyond
 * float64 precision and the final rounding of a share. The plain loops are the reference, so a
 * change of counting rules has to be made in them as well.
 */
#include "kernels/confusion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

using namespace orva::kernels;

namespace {

// A column of one of the three element kinds, with the values also kept as doubles and int64 for
// the plain loops the kernel is checked against.
struct TestColumn {
    // Selects which one of the three vectors holds the values; the other two stay empty.
    ValueKind kind;
    std::vector<std::uint8_t> b;
    std::vector<std::int64_t> i;
    std::vector<double> d;

    // The view points into the vector's storage with a stride in bytes, so the TestColumn must
    // outlive it and must not grow while it is in use.
    Column view() const {
        switch (kind) {
            case ValueKind::Bool: return {reinterpret_cast<const std::byte*>(b.data()), 1, kind};
            case ValueKind::Int64: return {reinterpret_cast<const std::byte*>(i.data()), 8, kind};
            default: return {reinterpret_cast<const std::byte*>(d.data()), 8, kind};
        }
    }
    std::size_t size() const { return kind == ValueKind::Bool ? b.size() : kind == ValueKind::Int64 ? i.size() : d.size(); }
    bool is_float() const { return kind == ValueKind::Float64; }
    // Valid for Bool and Int64 only: in a Float64 column the int64 vector is empty, so callers
    // test is_float() first.
    std::int64_t as_int(std::size_t k) const { return kind == ValueKind::Bool ? b[k] : i[k]; }
    double as_double(std::size_t k) const { return is_float() ? d[k] : static_cast<double>(as_int(k)); }
};

// Draws from only four numbers, -1 to 2, so that equal values, and with them non-zero numerators,
// are frequent.
TestColumn random_column(ValueKind kind, std::size_t n, std::mt19937_64& rng) {
    TestColumn c{kind, {}, {}, {}};
    std::uniform_int_distribution<int> small(-1, 2);
    for (std::size_t k = 0; k < n; ++k) {
        int v = small(rng);
        switch (kind) {
            case ValueKind::Bool: c.b.push_back(v > 0); break;
            case ValueKind::Int64: c.i.push_back(v); break;
            case ValueKind::Float64:
                // -1 becomes NaN and 2 becomes 0.5, while 0 and 1 stay, so float columns hold
                // missing values and a fraction beside values that the other kinds share.
                c.d.push_back(v == -1 ? std::numeric_limits<double>::quiet_NaN() : (v == 2 ? 0.5 : v));
                break;
        }
    }
    return c;
}

// One float side is enough to compare both as doubles, where large integers round; two integer
// sides are compared exactly. NaN equals nothing, itself included.
bool eq_cols(const TestColumn& a, std::size_t ka, const TestColumn& b, std::size_t kb) {
    if (a.is_float() || b.is_float()) return a.as_double(ka) == b.as_double(kb);
    return a.as_int(ka) == b.as_int(kb);
}

// The None check comes first because such a scalar matches no row. A float column reads s.d even
// for an integer scalar, so Scalar::integer must fill both number fields.
bool eq_scalar(const TestColumn& a, std::size_t k, const Scalar& s) {
    if (s.kind == Scalar::Kind::None) return false;
    if (a.is_float() || s.kind == Scalar::Kind::Float) return a.as_double(k) == s.d;
    return a.as_int(k) == s.i;
}

// The metric's share by plain loops over the rows of `member`.
Share plain_share(CountMetric metric, const TestColumn& pred, const TestColumn* label, Scalar outcome,
                  const std::vector<bool>& member) {
    Share s;
    for (std::size_t k = 0; k < pred.size(); ++k) {
        if (!member[k]) continue;
        switch (metric) {
            case CountMetric::Accuracy:
                // This break leaves the switch, not the loop: a row with a NaN label adds to
                // neither count.
                if (label->is_float() && std::isnan(label->as_double(k))) break;
                s.numerator += eq_cols(pred, k, *label, k);
                ++s.denominator;
                break;
            case CountMetric::OutcomeRate:
                // The denominator counts the rows whose label is the outcome, and the numerator
                // those of them that were predicted right. A None outcome therefore gives 0 of 0.
                if (eq_scalar(*label, k, outcome)) {
                    ++s.denominator;
                    s.numerator += eq_cols(pred, k, *label, k);
                }
                break;
            case CountMetric::DemographicParity:
                // Only the predictions are read here, so the label may be null for this metric.
                s.numerator += eq_scalar(pred, k, outcome);
                ++s.denominator;
                break;
        }
    }
    return s;
}

const ValueKind kKinds[] = {ValueKind::Bool, ValueKind::Int64, ValueKind::Float64};
// 1 and 1.0 are the same value sent through the integer and the float comparison; 0.5 can match
// only in float columns.
const Scalar kScalars[] = {Scalar::integer(1), Scalar::integer(0), Scalar::real(0.5), Scalar::real(1.0), Scalar::none()};

}  // namespace

const CountMetric kMetrics[] = {CountMetric::Accuracy, CountMetric::OutcomeRate, CountMetric::DemographicParity};

// Every combination of metric, element kinds and outcome label, over several blocks, against plain loops.
TEST(CountShare, AllKindsAgainstPlainLoops) {
    std::mt19937_64 rng(7);
    const std::size_t n = 5000;  // more than two blocks, not a multiple of the block size
    std::vector<bool> all(n, true);
    for (ValueKind pk : kKinds)
        for (ValueKind lk : kKinds)
            for (const Scalar& outcome : kScalars)
                for (CountMetric metric : kMetrics) {
                    TestColumn pred = random_column(pk, n, rng), label = random_column(lk, n, rng);
                    Column lc = label.view();
                    // The kernel gets no label for demographic parity and must manage without one;
                    // the other two metrics point to lc, which has to stay alive during the call.
                    const Column* lp = metric == CountMetric::DemographicParity ? nullptr : &lc;
                    EXPECT_EQ(count_share(n, {metric, pred.view(), lp, outcome}),
                              plain_share(metric, pred, &label, outcome, all));
                }
}

TEST(CountShare, GroupsFromValuesAndFromMasksAgree) {
    std::mt19937_64 rng(11);
    const std::size_t n = 4500;
    for (ValueKind gk : kKinds)
        for (CountMetric metric : kMetrics) {
            // The label is a float column so that its NaN rows test the missing-label rule inside
            // groups too.
            TestColumn pred = random_column(ValueKind::Int64, n, rng), label = random_column(ValueKind::Float64, n, rng);
            TestColumn prot = random_column(gk, n, rng);
            Column lc = label.view(), gc = prot.view();
            // Overlapping groups: {1} and {1, 0.5}; NaN never belongs to a group.
            std::vector<Scalar> priv{Scalar::integer(1)}, unpriv{Scalar::integer(1), Scalar::real(0.5)};
            std::vector<bool> pmask(n), umask(n);
            std::vector<std::uint8_t> pbytes(n), ubytes(n);
            for (std::size_t k = 0; k < n; ++k) {
                // The same membership is kept twice, as bytes for the kernel's masks and as
                // vector<bool> for the plain loops.
                pmask[k] = pbytes[k] = eq_scalar(prot, k, priv[0]);
                // Each privileged row is also unprivileged, so the kernel must count it in both
                // shares. For Bool and Int64 columns 0.5 matches nothing and the two groups
                // coincide.
                umask[k] = ubytes[k] = eq_scalar(prot, k, unpriv[0]) || eq_scalar(prot, k, unpriv[1]);
            }
            MetricInputs in{metric, pred.view(), &lc, Scalar::integer(1)};
            // Groups by value need the column and the two lists, with null masks; the call after
            // it leaves those empty and passes the masks.
            GroupShares by_values = count_group_shares(n, in, {&gc, priv, unpriv, nullptr, nullptr});
            GroupShares by_masks = count_group_shares(n, in, {nullptr, {}, {}, pbytes.data(), ubytes.data()});
            EXPECT_EQ(by_values.privileged, plain_share(metric, pred, &label, in.outcome, pmask));
            EXPECT_EQ(by_values.unprivileged, plain_share(metric, pred, &label, in.outcome, umask));
            EXPECT_EQ(by_masks.privileged, by_values.privileged);
            EXPECT_EQ(by_masks.unprivileged, by_values.unprivileged);
        }
}

TEST(CountShare, StridedColumnsAndEmptyInput) {
    // Every other element of an interleaved buffer, as a column view of a two-column array gives.
    std::vector<std::int64_t> buf{1, 9, 0, 9, 1, 9, 1, 9};
    // Stride 16 skips the nines, so the predictions are 1, 0, 1, 1 against the labels 1, 1, 1, 0.
    // Rows 0 and 2 agree: 2 of 4 for accuracy, 2 of the 3 rows labelled 1, and 0 of the single row
    // labelled 0.
    std::vector<double> lab{1.0, 1.0, 1.0, 0.0};
    Column pred{reinterpret_cast<const std::byte*>(buf.data()), 16, ValueKind::Int64};
    Column label{reinterpret_cast<const std::byte*>(lab.data()), 8, ValueKind::Float64};
    EXPECT_EQ(count_share(4, {CountMetric::Accuracy, pred, &label, {}}), (Share{2, 4}));
    EXPECT_EQ(count_share(4, {CountMetric::OutcomeRate, pred, &label, Scalar::integer(1)}), (Share{2, 3}));
    EXPECT_EQ(count_share(4, {CountMetric::OutcomeRate, pred, &label, Scalar::integer(0)}), (Share{0, 1}));
    EXPECT_EQ(count_share(4, {CountMetric::DemographicParity, pred, nullptr, Scalar::real(1.0)}), (Share{3, 4}));
    // Zero rows give the default share, although the columns point to real data.
    EXPECT_EQ(count_share(0, {CountMetric::Accuracy, pred, &label, {}}), Share{});
    // A row without a label is left out of the accuracy.
    std::vector<double> unlabelled{1.0, std::nan(""), 1.0, std::nan("")};
    Column partly{reinterpret_cast<const std::byte*>(unlabelled.data()), 8, ValueKind::Float64};
    EXPECT_EQ(count_share(4, {CountMetric::Accuracy, pred, &partly, {}}), (Share{2, 2}));
}

TEST(CountShare, IntegersMeetFloatsAsFloat64) {
    // 2**53 + 1 is not a float64: NumPy compares it as 2**53 against a float, exactly against an int.
    std::vector<std::int64_t> big{(std::int64_t{1} << 53) + 1};
    std::vector<double> as_float{9007199254740992.0};
    Column pred{reinterpret_cast<const std::byte*>(big.data()), 8, ValueKind::Int64};
    Column label{reinterpret_cast<const std::byte*>(as_float.data()), 8, ValueKind::Float64};
    // The float label turns the comparison into float64, where 2**53 + 1 rounds to 2**53 and so
    // matches.
    EXPECT_EQ(count_share(1, {CountMetric::Accuracy, pred, &label, {}}).numerator, 1);
    auto parity = [&](Scalar s) { return count_share(1, {CountMetric::DemographicParity, pred, nullptr, s}).numerator; };
    EXPECT_EQ(parity(Scalar::integer(std::int64_t{1} << 53)), 0);
    EXPECT_EQ(parity(Scalar::real(9007199254740992.0)), 1);
    EXPECT_EQ(parity(Scalar::none()), 0);
}

TEST(MetricValues, SharesAndNumpyRounding) {
    // 1/40 = 0.025: NumPy rounds 2.5 hundredths to 2, Python's round() gives 0.03.
    EXPECT_EQ(metric_value(CountMetric::Accuracy, {1, 40}), 0.02);
    // Ties go to the even hundredth: 7.5 to 8 here, then 12.5 to 12 and 37.5 to 38.
    EXPECT_EQ(metric_value(CountMetric::Accuracy, {3, 40}), 0.08);
    EXPECT_EQ(metric_value(CountMetric::Accuracy, {1, 8}), 0.12);
    EXPECT_EQ(metric_value(CountMetric::Accuracy, {3, 8}), 0.38);
    EXPECT_EQ(metric_value(CountMetric::OutcomeRate, {2, 3}), 2.0 / 3.0);  // unrounded
    // An empty denominator gives NaN instead of a rate of 0.
    EXPECT_TRUE(std::isnan(metric_value(CountMetric::OutcomeRate, {0, 0})));
    EXPECT_TRUE(std::isnan(metric_value(CountMetric::DemographicParity, {})));
}
