"""Drift and concept-drift measures: registration, the calling convention of the wrappers, the
measures' values and the binning of raw samples."""
import math
import os
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy.stats import entropy

import orva
from orva import calculation_handlers, drift_measures as dm

from bench.reference import drift_measures as reference

EXPECTED = [1, 1, 1, 1, 1, 2, 2, 2, 2, 2]
NEW = [1, 2, 3, 1, 2, 3, 1, 2, 3, 4]


class Sample(list):
    """A list type of its own, so that calculators and handlers registered for it touch nothing else."""


class SubSample(Sample):
    pass


@pytest.fixture
def registries():
    """Restores the measure registries and the calculator/handler registrations a test makes."""
    drift, concept = list(dm.DRIFT_MEASURES), list(dm.CONCEPT_DRIFT_MEASURES)
    yield dm
    dm.DRIFT_MEASURES[:] = drift
    dm.CONCEPT_DRIFT_MEASURES[:] = concept
    for t in (Sample, SubSample):
        calculation_handlers.HISTOGRAM_CALCULATION_HANDLERS.pop(t, None)
        calculation_handlers.GENERIC_CALCULATION_HANDLERS["ks_2samp"].pop(t, None)


@pytest.fixture
def recording_calculator(registries):
    """A calculator for `Sample` that records its calls and returns tagged copies of its inputs."""
    calls = []

    def calculator(a, b, **kwargs):
        calls.append((a, b, kwargs))
        return ("binned", a), ("binned", b)

    calculation_handlers.register_histogram_handler(Sample, calculator)
    return calls


def record(expected_dist, new_dist):
    """Echoes what the measure receives."""
    return expected_dist, new_dist


def test_registries_and_layers():
    assert [m.__name__ for m in dm.DRIFT_MEASURES[:3]] == ["psi", "jensen_shannon", "kolmogorov_smirnov"]
    assert [m.__name__ for m in dm.CONCEPT_DRIFT_MEASURES[:3]] == [
        "earth_mover_distance", "jensen_shannon_distance", "kl_divergence"]
    assert dm.DRIFT_MEASURES[0] is dm.psi
    assert dm.psi.__qualname__ == "psi" and dm.psi.__doc__.startswith("Calculate the PSI")
    # binning wrapper -> drift wrapper -> measure; a measure without binning has one layer
    inner = dm.psi.__wrapped__.__wrapped__
    assert inner.__name__ == "psi" and not hasattr(inner, "__wrapped__")
    assert not hasattr(dm.kolmogorov_smirnov.__wrapped__, "__wrapped__")
    for name in ("drift_measure", "concept_drift_measure"):
        assert getattr(orva, name) is getattr(dm, name)
    names = orva.__all__
    i = names.index("correlation_measure")
    assert names[i:i + 3] == ["correlation_measure", "drift_measure", "concept_drift_measure"]
    assert dm.drift_measure.__doc__ == dm.concept_drift_measure.__doc__


def test_drift_measure_record():
    result = dm.DriftMeasure("psi", 0.5)
    name, value = result
    assert (name, value, result[1], len(result)) == ("psi", 0.5, 0.5, 2)
    assert result == ("psi", 0.5)


@pytest.mark.parametrize("measure, args, options, expected", [
    (dm.psi, (EXPECTED, NEW), {"is_categorical": True}, 3.2955246),
    (dm.psi, (EXPECTED, NEW), {}, 3.2955246),
    (dm.psi, (NEW, EXPECTED), {"is_categorical": True}, 3.2955246),
    (dm.jensen_shannon, (EXPECTED, NEW), {"is_categorical": True}, 0.4048414),
    (dm.psi, (NEW, NEW), {}, 0.0),
    (dm.jensen_shannon, (NEW, NEW), {"bucket_type": "quantiles"}, 0.0),
    (dm.kolmogorov_smirnov, (NEW, NEW), {"number_of_bins": 3}, 1.0),
    (dm.kl_divergence, ([1.0, 0.0], [0.5, 0.5]), {}, math.log(2)),
    (dm.kl_divergence, ([0.5, 0.5], [1.0, 0.0]), {}, math.inf),
    (dm.earth_mover_distance, ([0.5, 0.5], [0.3, 0.7]), {}, 0.2),
    (dm.jensen_shannon_distance, ([0.5, 0.5, 0.0, 0.0], [0.3, 0.3, 0.3, 0.1]), {}, 0.4048414),
])
def test_worked_values(measure, args, options, expected):
    result = measure(*args, **options)
    assert result.name == measure.__name__
    assert result.value == pytest.approx(expected, abs=5e-8)


@pytest.mark.parametrize("measure", [dm.psi, dm.jensen_shannon])
@pytest.mark.parametrize("options", [{}, {"is_categorical": True}])
def test_empty_sample_gives_none(measure, options):
    assert measure([], NEW, **options).value is None
    assert measure(NEW, [], **options).value is None


def test_sub_psi():
    assert dm.sub_psi(0.2, 0.0) == pytest.approx(0.1999 * math.log(2000))
    assert dm.sub_psi(0.0, 0.2) == dm.sub_psi(0.2, 0.0)
    assert dm.sub_psi(0, 0) == 0.0


def test_binned_measures_equal_reference_bits():
    rng = np.random.default_rng(5)
    for _ in range(30):
        n, m = (int(v) for v in rng.integers(1, 400, 2))
        e, a = rng.normal(size=n).round(1), rng.normal(0.3, 2, size=m).round(1)
        cats_e, cats_a = rng.integers(0, 9, n).tolist(), rng.integers(0, 12, m).tolist()
        bins = {"number_of_bins": int(rng.integers(2, 30))}
        for measure, ref in ((dm.psi, reference.psi), (dm.jensen_shannon, reference.jensen_shannon)):
            assert measure(e, a).value == ref(e, a)
            assert measure(e, a, bucket_type="quantiles", **bins).value == ref(e, a, bucket_type="quantiles", **bins)
            assert measure(cats_e, cats_a, is_categorical=True).value == ref(cats_e, cats_a, is_categorical=True)


def test_jensen_shannon_distance_is_scipys_save_where_rounding_leaves_a_negative_sum():
    # Proportional counts are one distribution: the sum of the divergences may round below zero, where
    # SciPy's square root gives NaN with a warning; the distance is 0. Elsewhere SciPy's value to the bit.
    from scipy.spatial.distance import jensenshannon
    rng = np.random.default_rng(11)
    rounded = 0
    for _ in range(400):
        p = rng.integers(1, 30, int(rng.integers(1, 8))).astype(float)
        q = p * rng.choice([0.1, 0.3, 1 / 3, 1 / 7, 7.0]) if rng.random() < 0.5 else rng.random(len(p))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            theirs = jensenshannon(p, q)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            ours = dm.jensen_shannon_distance(p, q).value
        assert type(ours) is type(theirs)
        if np.isnan(theirs):
            rounded += 1
            assert ours == 0.0
        else:
            assert ours == theirs
    assert rounded > 20
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert dm.jensen_shannon_distance([1, 2], [0.3, 0.6]).value == 0.0
        assert reference.jensen_shannon_distance([1, 2], [0.3, 0.6]) == 0.0
    assert np.isnan(dm.jensen_shannon_distance([1.0, np.nan], [0.5, 0.5]).value)


def test_psi_on_share_sequences_of_other_kinds():
    # a calculator may return any sequences: the index then follows the interpreter's arithmetic
    inner = dm.psi.__wrapped__
    assert inner(pd.Series([0.5, 0.5]), (0.25, 0.75)).value == reference.sub_psi(0.5, 0.25) + reference.sub_psi(
        0.5, 0.75)
    assert inner(np.array([0.5, 0.5], dtype=np.float32), [0.5, 0.5]).value == 0.0
    assert inner([0.5, 0.5], [1.0, 0.0, 7.0]).value == reference.sub_psi(0.5, 1.0) + reference.sub_psi(0.5, 0.0)
    with pytest.raises(IndexError):
        inner([0.5, 0.5], [1.0])


# -- the calling convention ---------------------------------------------------------------------

def test_user_measure_with_autobin_receives_binned_samples(registries):
    @orva.drift_measure(autobin=True)
    def divergence(expected_dist, new_dist):
        return entropy(expected_dist, new_dist)

    assert dm.DRIFT_MEASURES[-1] is divergence and divergence.__name__ == "divergence"
    result = divergence(EXPECTED, NEW, is_categorical=True)
    assert result == ("divergence", pytest.approx(math.log(5 / 3)))


def test_positional_samples_are_binned_with_keywords(recording_calculator):
    echo = dm.drift_measure(record, autobin=True)
    a, b = Sample([1, 2]), [3, 4]
    result = echo(a, b, 99, is_categorical=True, number_of_bins=3)
    assert recording_calculator == [(a, b, {"is_categorical": True, "number_of_bins": 3})]
    # the measure gets the binned pair; the surplus positional and unknown keywords are dropped
    assert result == ("record", (("binned", a), ("binned", b)))


A, B = Sample([1]), Sample([2])


@pytest.mark.parametrize("call, calculator_call, received", [
    # expected by position, new by keyword: the last keyword is the second distribution
    (lambda f: f(A, new_dist=B), (A, B, {}), (("first", A), ("second", B))),
    (lambda f: f(A, new_dist=B, number_of_bins=5), (A, 5, {"new_dist": B}), (("first", A), B)),
    # keywords only: the last keyword is binned first, each result goes back to its own name
    (lambda f: f(expected_dist=A, new_dist=B), (B, A, {}), (("second", A), ("first", B))),
])
def test_distributions_taken_from_keywords(registries, call, calculator_call, received):
    calls = []

    def calculator(a, b, **kwargs):
        calls.append((a, b, kwargs))
        return ("first", a), ("second", b)

    calculation_handlers.register_histogram_handler(Sample, calculator)
    result = call(dm.drift_measure(record, autobin=True))
    assert calls == [calculator_call]
    assert result.value == received


def test_binning_failures(recording_calculator):
    echo = dm.drift_measure(record, autobin=True)
    with pytest.raises(TypeError, match="new_dist"):
        echo(expected_dist=Sample([1]))  # nothing binned, the measure misses a parameter
    with pytest.raises(KeyError):
        echo(Sample([1]))
    for result, error, message in [
        ((1, 2, 3), ValueError, r"too many values to unpack \(expected 2\)"),
        ((1,), ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
        (7, TypeError, "cannot unpack non-iterable int object"),
    ]:
        calculation_handlers.register_histogram_handler(Sample, lambda a, b, r=result, **kw: r)
        with pytest.raises(error, match=message):
            echo(Sample([1]), [2])


def test_calculator_looked_up_by_exact_type_on_every_call(registries):
    echo = dm.drift_measure(record, autobin=True)
    assert echo(SubSample([1.0, 2.0]), [1.0, 2.0], number_of_bins=2).value[0].tolist() == [0.5, 0.5]
    calculation_handlers.register_histogram_handler(SubSample, lambda a, b, **kw: ("x", "y"))
    assert echo(SubSample([1.0]), [1.0]).value == ("x", "y")


def test_drift_wrapper_maps_arguments(registries):
    plain = dm.drift_measure(record)
    assert plain([1], [2], number_of_bins=4) == ("record", ([1], [2]))
    assert plain([1], [2], expected_dist=[9]) == ("record", ([9], [2]))
    with pytest.raises(TypeError):
        dm.drift_measure(record, autobin=True)([1], [2], expected_dist=[9])

    def variadic(*args, **kwargs):
        return args, kwargs

    assert dm.drift_measure(variadic)(1, 2, 3, extra=4).value == ((1, 2, 3), {"extra": 4})

    def keywords(expected_dist, new_dist, *, scale=1, **rest):
        return scale, rest

    # the name of the variadic keyword parameter is a parameter name too; other names are dropped
    assert dm.drift_measure(keywords)(1, 2, scale=3, rest=5, other=6).value == (3, {"rest": 5})
    nested = dm.drift_measure(lambda expected_dist, new_dist: dm.DriftMeasure("inner", 1))
    assert nested(1, 2) == ("<lambda>", ("inner", 1))


def test_decorator_forms(registries):
    before = len(dm.DRIFT_MEASURES)
    declare = dm.drift_measure(autobin=True)
    assert len(dm.DRIFT_MEASURES) == before
    binned = declare(record)
    assert dm.DRIFT_MEASURES[before:] == [binned]
    assert binned([1.0, 2.0], [1.0, 2.0], number_of_bins=2).value[0].tolist() == [0.5, 0.5]
    assert dm.drift_measure(record, autobin=1)([1.0], [1.0], number_of_bins=1).value[0].tolist() == [1.0]
    assert dm.drift_measure(record, autobin=None)([1.0], [2.0]).value == ([1.0], [2.0])
    with pytest.raises(TypeError):
        dm.drift_measure(record, True)
    twice = dm.drift_measure(record), dm.drift_measure(record)
    assert twice[0] is not twice[1] and dm.DRIFT_MEASURES[-2:] == list(twice)
    plain = dm.binarguments(lambda e, n, **options: (e, n, options))([1.0], [1.0], number_of_bins=1)
    assert plain[0].tolist() == [1.0] and plain[2] == {"number_of_bins": 1}

    class Nameless:
        def __call__(self, expected_dist, new_dist):
            return 0

    with pytest.raises(AttributeError):
        dm.concept_drift_measure(Nameless())(1, 2)


@pytest.mark.parametrize("expected, new, warns", [
    (np.array([1, 2, 3], dtype=object), np.array([], dtype=object), True),
    (np.array(["a", "b"], dtype=object), np.array([], dtype=object), True),
    (np.array([1.0, np.nan], dtype=object), np.array([2.0, 3.0], dtype=object), False),
    (np.array(["a", np.nan], dtype=object), np.array(["b"], dtype=object), False),
    (np.array([1, 2], dtype=object), np.array([np.nan, 2.0]), False),
])
def test_kolmogorov_smirnov_of_object_samples_without_an_answer(expected, new, warns):
    # As for samples of numbers: NaN, with the test's small-sample warning for an empty sample.
    from scipy.stats._axis_nan_policy import SmallSampleWarning
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        value = dm.kolmogorov_smirnov(expected, new).value
    assert isinstance(value, np.float64) and np.isnan(value)
    assert [w.category for w in seen] == ([SmallSampleWarning] if warns else [])


def test_kolmogorov_smirnov_handler(registries):
    calls = []

    @calculation_handlers.proxy_calculation_for_type("ks_2samp", Sample)
    def ks(a, b):
        calls.append((a, b))
        return "statistic", 0.25

    a, b = Sample([1.0, 2.0]), Sample([3.0])
    assert dm.kolmogorov_smirnov(a, b).value == 0.25 and calls == [(a, b)]
    assert dm.kolmogorov_smirnov(SubSample([1.0, 2.0]), b).value == reference.kolmogorov_smirnov([1.0, 2.0], b)
    assert dm.kolmogorov_smirnov([1.0, 2.0], a).value == reference.kolmogorov_smirnov([1.0, 2.0], a)
    assert len(calls) == 1


def _ks_samples():
    """Pairs of samples the native statistic serves, random and adversarial."""
    rng = np.random.default_rng(5)
    big = np.iinfo(np.int64)
    normal = rng.normal(size=300_000)
    texts = np.array(["", "a", "a b", "aa", "ab", "B", "b", "z", "Zürich", "é", "日本", "\U0001F600"], dtype=object)
    cases = {
        # The exact p-value up to 10000 values a sample, equal and unequal sizes.
        "one each": ([0.5], [0.25]),
        "one and many": (rng.normal(size=1), rng.normal(size=40)),
        "small": (rng.normal(size=30), rng.normal(0.4, size=45)),
        "exact equal sizes": (rng.normal(size=10_000), rng.normal(0.01, size=10_000)),
        "exact unequal sizes": (rng.normal(size=10_000), rng.normal(size=7_001)),
        # The asymptotic p-value beyond, near 0 and near 1.
        "asymptotic": (normal, rng.normal(0.003, size=250_001)),
        "asymptotic far apart": (normal, rng.normal(0.5, size=20_000)),
        "same sample": (normal, normal.copy()),
        "huge sides": (rng.normal(size=1_000_000), rng.normal(size=1_000_000)),
        # Ties within and across the samples, and shares of the values that differ by an ulp.
        "ties": (rng.integers(0, 6, 50_000), rng.integers(0, 7, 30_000)),
        "rounded floats": (np.round(rng.normal(size=40_000), 1), np.round(rng.normal(size=20_011), 1)),
        "signed zeros and infinities": (rng.choice([-0.0, 0.0, np.inf, -np.inf, 1.0], 5_000),
                                        rng.choice([0.0, np.inf, -5e-324, 1.0], 3_000)),
        # Integers at the limits of int64 compared exactly, and as floats beside float samples.
        "int64 limits": (rng.choice([big.min, big.min + 1, 0, big.max - 1, big.max], 20_000),
                         rng.choice([big.min, big.max - 1, big.max], 12_000)),
        "int64 limits and floats": (rng.choice([big.min, big.max - 1, big.max], 20_000), np.array([9.223372036854776e18, 0.0])),
        "int32 and uint8": (rng.integers(-5, 5, 500).astype(np.int32), rng.integers(0, 5, 300).astype(np.uint8)),
        "booleans": (rng.random(400) < 0.3, rng.random(300) < 0.5),
        "lists": ([1, 2, 2, 3], [2.5, 2.0]),
        "tuple and series": ((3.0, 1.0, 2.0), pd.Series([1.5, 0.5, 2.5, 3.0])),
        # Texts, ordered code point by code point: prefixes, case, accents, astral characters.
        "texts": (texts[rng.integers(0, len(texts), 40)], texts[rng.integers(0, len(texts) - 2, 25)]),
        "many texts": (texts[rng.integers(0, len(texts), 300_000)], texts[rng.integers(3, len(texts), 250_001)]),
        "texts of many values": (np.array([f"v{i}" for i in rng.integers(0, 50_000, 60_000)], dtype=object),
                                 pd.Series([f"v{i}" for i in rng.integers(0, 60_000, 40_000)], dtype=object)),
    }
    return list(cases.values()), list(cases)


@pytest.mark.parametrize("expected, new", _ks_samples()[0], ids=_ks_samples()[1])
def test_kolmogorov_smirnov_equals_scipy_bits(expected, new):
    from scipy.stats import ks_2samp
    value = dm.kolmogorov_smirnov(expected, new).value
    assert type(value) is np.float64
    assert value.tobytes() == np.float64(ks_2samp(expected, new).pvalue).tobytes()


@pytest.mark.parametrize("expected, new, warns", [
    (np.array([1.0, np.nan]), np.array([2.0, 3.0]), False),
    (np.array([1.0, 2.0]), [np.nan], False),
    (np.array([np.nan]), np.array([], dtype=float), False),
    (np.array([], dtype=np.int64), np.array([1, 2]), True),
    ([1.0], [], True),
])
def test_kolmogorov_smirnov_of_missing_values_and_empty_samples(expected, new, warns):
    from scipy.stats._axis_nan_policy import SmallSampleWarning
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        value = dm.kolmogorov_smirnov(expected, new).value
    assert type(value) is np.float64 and np.isnan(value)
    assert [w.category for w in seen] == ([SmallSampleWarning] if warns else [])


class Text(str):
    """A str of a class of its own, which may order itself otherwise."""


@pytest.mark.parametrize("expected, new", [
    (np.array([1.0, 2.0], dtype=np.float32), np.array([1.5], dtype=np.float32)),
    (np.array([1, 2], dtype=np.uint64), np.array([3], dtype=np.uint64)),
    (np.ma.masked_array([1.0, 2.0, 3.0], mask=[0, 1, 0]), np.array([2.5, 3.5])),
    (np.array([[1.0, 2.0], [3.0, 4.0]]), np.array([[1.5, 2.5], [0.5, 5.0]])),
    (np.array([3, 1, 2], dtype=object), np.array([1, 5], dtype=object)),
    (np.array(["b", "a", "c"], dtype=object), np.array([Text("a"), Text("d")], dtype=object)),
])
def test_kolmogorov_smirnov_of_samples_left_to_scipy(expected, new):
    # Other types, masked and two-dimensional samples, objects other than texts: SciPy's own answer,
    # whatever its type.
    from scipy.stats import ks_2samp
    value = dm.kolmogorov_smirnov(expected, new).value
    np.testing.assert_array_equal(value, ks_2samp(expected, new).pvalue)
    assert type(value) is type(ks_2samp(expected, new).pvalue)


def test_kolmogorov_smirnov_of_texts_beside_other_objects_fails_as_scipy_does():
    from scipy.stats import ks_2samp
    texts, mixed = np.array(["a", "b"], dtype=object), np.array(["a", 1], dtype=object)
    with pytest.raises(Exception) as scipy_error:
        ks_2samp(texts, mixed)
    with pytest.raises(scipy_error.type, match=str(scipy_error.value)):
        dm.kolmogorov_smirnov(texts, mixed)


def test_kolmogorov_smirnov_of_samples_without_a_common_type():
    from scipy.stats import ks_2samp
    dates, numbers = np.array(["2020-01-01", "2021-01-01"], dtype="datetime64[ns]"), np.array([1.0])
    with pytest.raises(Exception) as scipy_error:
        ks_2samp(dates, numbers)
    with pytest.raises(scipy_error.type, match="could not be promoted"):
        dm.kolmogorov_smirnov(dates, numbers)


def test_concept_drift_measures_on_share_tables(registries):
    expected = pd.DataFrame({"a": [0.5, 0.5], "b": [0.2, 0.8]})
    new = pd.DataFrame({"a": [0.25, 0.75], "b": [0.2, 0.8]})

    @orva.concept_drift_measure
    def largest_gap(expected_dist, new_dist):
        return float((expected_dist - new_dist).abs().to_numpy().max())

    assert dm.CONCEPT_DRIFT_MEASURES[-1] is largest_gap
    assert largest_gap(expected, new) == ("largest_gap", 0.25)
    kl = dm.kl_divergence(expected, new).value
    assert kl == pytest.approx([entropy([0.5, 0.5], [0.25, 0.75]), 0.0])
    with pytest.raises(TypeError):
        dm.jensen_shannon_distance([0.5, 0.5], [0.5, 0.5], number_of_bins=3)


# -- binning ------------------------------------------------------------------------------------

CATEGORICAL = {"is_categorical": True}


@pytest.mark.parametrize("expected, new, options, shares", [
    (NEW, EXPECTED, CATEGORICAL, ([0.3, 0.3, 0.3, 0.1], [0.5, 0.5, 0.0, 0.0])),
    (EXPECTED, NEW, CATEGORICAL, ([0.5, 0.5, 0.0, 0.0], [0.3, 0.3, 0.3, 0.1])),
    (NEW, EXPECTED, {"number_of_bins": 10}, ([0.3, 0, 0, 0.3, 0, 0, 0.3, 0, 0, 0.1], [0.5, 0, 0, 0.5] + [0] * 6)),
    (NEW, EXPECTED, {}, ([0.3, 0, 0, 0.3, 0, 0, 0.3, 0, 0, 0.1], [0.5, 0, 0, 0.5] + [0] * 6)),
    (NEW, EXPECTED, {"breakpoints": [0.0, 2, 4, 6, 8, 10]}, ([0.3, 0.6, 0.1, 0, 0], [0.5, 0.5, 0, 0, 0])),
    ([1, 3], [1], {"breakpoints": [0, 2]}, ([0.5], [1.0])),
    ([1, 2], [3, 4], {"bucket_type": "quantiles", "number_of_bins": 2}, ([1.0, 0.0], [0.0, 1.0])),
    ([5, 5], [5], {"number_of_bins": 3}, ([0, 0, 1.0], [0, 0, 1.0])),
    ([1, 2], [30, 80], {"bucket_type": "edges", "number_of_bins": 4}, ([1.0, 0, 0, 0], [0, 0.5, 0, 0.5])),
    (NEW, EXPECTED, {**CATEGORICAL, "threshold": 0.2}, ([0.3, 0.3, 0.3, 0.1], [0.5, 0.5, 0.0, 0.0])),
    ([], [1, 2], CATEGORICAL, ([], [0.5, 0.5])),
    ([], [1, 2], {"number_of_bins": 2}, ([], [0.5, 0.5])),
    ([1, 2], [], {"number_of_bins": 2}, ([0.5, 0.5], [])),
])
def test_histogram_shares(expected, new, options, shares):
    got = dm.created_expected_new_histogram(expected, new, **options)
    assert isinstance(got, tuple) and len(got) == 2
    for share, want in zip(got, shares):
        assert list(share) == pytest.approx(want, abs=1e-12)
        if want and not options.get("is_categorical"):
            assert isinstance(share, np.ndarray)
        else:
            assert isinstance(share, list)


@pytest.mark.parametrize("expected, new, shares", [
    # samples of different kinds: each keeps its own values as categories
    ([1, 2, 2], ["a", "b"], ([1 / 3, 2 / 3, 0, 0], [0, 0, 0.5, 0.5])),
    ([1, "a", 1], ["a"], ([2 / 3, 1 / 3], [0, 1.0])),
    (np.array([1, 2]), np.array(["1", "x"]), ([0.5, 0.5, 0, 0], [0, 0, 0.5, 0.5])),
])
def test_categories_of_mixed_samples_are_not_converted(expected, new, shares):
    got = dm.created_expected_new_histogram(expected, new, is_categorical=True)
    assert [list(g) for g in got] == [pytest.approx(s) for s in shares]
    # the same binning serves the measures and the default calculator
    assert calculation_handlers.default_histogram_handler(expected, new, is_categorical=True) == got
    assert dm.psi(expected, new, is_categorical=True).value == pytest.approx(
        sum(reference.sub_psi(e, a) for e, a in zip(*shares)))


def test_binning_matches_reference_and_keeps_samples():
    rng = np.random.default_rng(9)
    for n in (1, 7, 724, 5000):
        e, a = rng.normal(size=n), rng.exponential(size=n // 2 + 1)
        e_copy = e.copy()
        for options in ({}, {"bucket_type": "quantiles", "number_of_bins": 4}, {"breakpoints": [-1.0, 0.0, 2.5]}):
            got = dm.created_expected_new_histogram(e, a, **options)
            want = reference.created_expected_new_histogram(e, a, **options)
            assert [g.tolist() for g in got] == [w.tolist() for w in want]
        np.testing.assert_array_equal(e, e_copy)


def test_scale_range_in_place():
    grid = np.array([0.0, 50.0, 100.0])
    assert dm.scale_range(grid, 2, 4) is grid
    assert grid.tolist() == [2.0, 3.0, 4.0]


def test_catalogues_after_import(run_python):
    out = run_python("""
        import orva
        from orva import drift_measures, measures
        print(len(measures.CORRELATION_MEASURES), len(drift_measures.DRIFT_MEASURES),
              len(drift_measures.CONCEPT_DRIFT_MEASURES))
    """).stdout.split()
    assert out == ["6", "3", "3"]


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="no processor affinity here")
def test_parallel_loops_take_no_more_threads_than_the_processors_allowed():
    # A process held to one processor (taskset, a container's cpuset) runs its loops alone: helper
    # threads beyond the processors it may use would only wait their turn.
    code = (
        "import os, numpy as np\n"
        "from orva import drift_measures as dm\n"
        "os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})\n"
        "before = len(os.listdir('/proc/self/task'))\n"
        "rng = np.random.default_rng(0)\n"
        "dm.kolmogorov_smirnov(rng.normal(size=1_000_000), rng.normal(size=1_000_000))\n"
        "print(len(os.listdir('/proc/self/task')) - before)\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert done.stdout.strip() == "0"
