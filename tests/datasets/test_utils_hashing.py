import hashlib
import json
import sys
import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from orva.datasets.utils import PdEncoder, hash_columns, hash_pandas_df

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))
from bench.reference import hashing as reference  # noqa: E402

NAN = float("nan")
INF = float("inf")


def _md5_int(text):
    return int(hashlib.md5(text.encode()).hexdigest(), 16)


def ts(*texts):
    return pd.to_datetime(list(texts), format="ISO8601")


# One table per column type the datasets accept. The checksums were computed once with the
# plain-Python reference (bench/reference/hashing.py); they are stored in the database, so they
# must never change.
GOLDEN_TABLES = {
    "integers": lambda: pd.DataFrame({"a": [1, -2, 3, 2**62], "b": [0, 10, -5, 7]}),
    "small_integers": lambda: pd.DataFrame({"a": np.array([1, -2, 127], dtype=np.int8),
                                            "b": np.array([0, 65535, 7], dtype=np.uint16)}),
    "floats": lambda: pd.DataFrame({"x": [0.1, NAN, INF, -INF, -0.0, 1e16, 1e-05, 2.5, 1 / 3]}),
    "float32": lambda: pd.DataFrame({"x": np.array([0.1, 2.5, NAN], dtype=np.float32)}),
    "integers_beside_floats": lambda: pd.DataFrame({"i": [1, 2, 3], "f": [0.5, NAN, 3.0]}),
    "text_with_missing": lambda: pd.DataFrame({"name": ["abc", None, NAN, "\u00e9\u65e5\u672c", "a|b", ""]}),
    "booleans": lambda: pd.DataFrame({"flag": [True, False, True]}),
    "dates": lambda: pd.DataFrame({"d": ts("2021-03-04 05:06:07", None, "2022-10-25",
                                           "2021-03-04 05:06:07.000001234", "1999-12-31 23:59:59.5")}),
    "dates_with_zone": lambda: pd.DataFrame({"d": ts("2021-03-04 05:06:07", None).tz_localize("UTC")}),
    "mixed_rows": lambda: pd.DataFrame({
        "age": [39, 50, 38],
        "name": ["State-gov", None, "Private"],
        "score": [0.5, NAN, -INF],
        "ok": [True, False, True],
        "when": ts("2021-03-04", None, "2022-11-03 12:00:00"),
    }),
    "nullable": lambda: pd.DataFrame({
        "i": pd.array([1, None, 3], dtype="Int64"),
        "f": pd.array([0.5, None, 2.0], dtype="Float64"),
        "s": pd.array(["x", None, "z"], dtype="string"),
        "b": pd.array([True, None, False], dtype="boolean"),
    }),
    "nullable_numbers_only": lambda: pd.DataFrame({"i": pd.array([1, None], dtype="Int64"),
                                                   "f": pd.array([0.5, None], dtype="Float64")}),
    "categories": lambda: pd.DataFrame({"c": pd.Categorical(["b", "a", None, "b"]), "n": [1, 2, 3, 4]}),
    "only_categories": lambda: pd.DataFrame({"c": pd.Categorical(["b", "a", None])}),
    "no_columns": lambda: pd.DataFrame(index=range(3)),
}

GOLDEN = {
    "integers": 63276111761861335872860794058505508470,
    "small_integers": 68210140341499534461975138023200391434,
    "floats": 340175005309062968419316047179286599975,
    "float32": 169798421313217915453065969416419297652,
    "integers_beside_floats": 175020454343349771996133032428420059270,
    "text_with_missing": 108385767265433085214576717310120097349,
    "booleans": 309054143241331489586284310021236389428,
    "dates": 222193993263551392107570744661404950655,
    "dates_with_zone": 319105083912485618135406679723717133151,
    "mixed_rows": 17049232976916412097758889285812821575,
    "nullable": 177102827275892263634973384201424538640,
    "nullable_numbers_only": 140419645931588997145050820733783615895,
    "categories": 333648506265596443545008225224435142007,
    "only_categories": 89721351985037707623748947066431946776,
    "no_columns": 165284571626361019960312251936861112186,
}


@pytest.mark.parametrize("name", GOLDEN_TABLES)
def test_golden_checksums(name):
    df = GOLDEN_TABLES[name]()
    assert hash_pandas_df(df) == GOLDEN[name]
    assert reference.hash_pandas_df(df) == GOLDEN[name]


@pytest.mark.parametrize("df, expected", [
    (pd.DataFrame({"a": []}), 0),
    (pd.DataFrame(), 0),
    (pd.DataFrame({"a": ["abc"]}), 191415658344158766168031473277922803570),
    (pd.DataFrame({"a": ["abc", "abc"]}), 42548949767379068872688339124077395684),
    (pd.DataFrame(index=[5]), 281949768489412648962353822266799178366),
])
def test_worked_examples(df, expected):
    assert hash_pandas_df(df) == expected


def test_identity_follows_values_and_column_order_only():
    df = pd.DataFrame({"a": [1, 2, 3], "b": ["x", "y", None]})
    h = hash_pandas_df(df)
    assert hash_pandas_df(df.iloc[::-1]) == h
    assert hash_pandas_df(df.rename(columns={"a": "z"})) == h
    assert hash_pandas_df(df.set_axis([10, 20, 30])) == h
    assert hash_pandas_df(df[["b", "a"]]) != h
    # beside a floating-point column an integer is handed over, and written, as a float
    assert hash_pandas_df(pd.DataFrame({"a": [1], "f": [0.5]})) == _md5_int("1.0|0.5")
    assert hash_pandas_df(pd.DataFrame({"a": [1], "s": ["x"]})) == _md5_int("1|x")
    # the separator is not escaped
    left = pd.DataFrame({"x": ["a|b"], "y": ["c"]})
    right = pd.DataFrame({"x": ["a"], "y": ["b|c"]})
    assert hash_pandas_df(left) == hash_pandas_df(right)


def _random_frames():
    rng = np.random.default_rng(7)
    n = 400
    floats = rng.normal(0, 1e3, n).round(rng.integers(0, 6))
    floats[::17] = NAN
    floats[::23] = INF
    floats[::29] = -0.0
    bits = rng.integers(0, 2**62, n).view(np.float64)
    words = np.array(["", "x", "a|b", "\u00e9t\u00e9", "None", "nan", "\U0001f600"], dtype=object)
    text = words[rng.integers(0, len(words), n)]
    text[::11] = None
    text[::13] = NAN
    nanos = rng.integers(-2**62, 2**62, n).view("M8[ns]")
    nanos[::9] = np.datetime64("NaT")
    ints = rng.integers(-2**63, 2**63 - 1, n)
    objects = np.array([1, 2.5, "s", None, True, pd.Timestamp("2020-01-01"), pd.NA, 3 + 4j, (1, 2)],
                       dtype=object)[rng.integers(0, 9, n)]
    yield "runs", pd.DataFrame({"a": [None, "x", None, None, 1.5, 1.5, "\u00e9", 1.5, NAN, NAN, "y", NAN]})
    yield "ints", pd.DataFrame({"a": ints, "b": rng.integers(0, 5, n)})
    yield "uints", pd.DataFrame({"a": rng.integers(0, 2**64 - 1, n, dtype=np.uint64)})
    yield "uint_and_int", pd.DataFrame({"a": rng.integers(0, 2**64 - 1, n, dtype=np.uint64), "b": ints})
    yield "floats", pd.DataFrame({"a": floats, "b": bits})
    # whole numbers of every size, on both sides of 2^53 and of 10^16
    whole = (rng.integers(-2**62, 2**62, n) >> rng.integers(0, 62, n)).astype(np.float64)
    whole[::7] = -0.0
    yield "whole_floats", pd.DataFrame({"a": whole, "b": np.ldexp(1.0, rng.integers(40, 60, n)) + rng.integers(-2, 3, n)})
    yield "ints_floats", pd.DataFrame({"a": ints, "b": floats})
    yield "float16_int8", pd.DataFrame({"a": floats.astype(np.float16), "b": ints.astype(np.int8)})
    yield "text", pd.DataFrame({"a": text, "b": text[::-1]})
    yield "dates", pd.DataFrame({"a": nanos, "b": nanos[::-1]})
    yield "dates_seconds", pd.DataFrame({"a": nanos.astype("M8[s]")})
    yield "mixed", pd.DataFrame({"i": ints, "f": floats, "t": text, "b": rng.random(n) > 0.5, "d": nanos})
    yield "objects", pd.DataFrame({"o": objects, "i": ints})
    yield "timedelta", pd.DataFrame({"a": rng.integers(0, 10**15, n).view("m8[ns]"), "b": floats})
    yield "nullable_mix", pd.DataFrame({"a": pd.array(ints, dtype="Int64"), "b": floats})
    yield "nullable_with_numpy_int", pd.DataFrame({"a": pd.array(ints, dtype="Int64"), "b": ints})
    # columns of one block over a row-major matrix, read at a step; a reversed view steps back
    matrix = np.column_stack([floats, bits, rng.integers(0, 9, n).astype(np.float64)])
    yield "matrix", pd.DataFrame(matrix)
    yield "matrix_reversed", pd.DataFrame(matrix[::-1])
    yield "matrix_ints_text", pd.DataFrame(np.column_stack([ints, ints[::-1]])).assign(t=text)
    yield "categories_int", pd.DataFrame({"a": pd.Categorical(ints % 4), "b": ints})
    yield "categories_same", pd.DataFrame({"a": pd.Categorical(text), "b": pd.Categorical(text)})
    with warnings.catch_warnings():  # pandas warns while testing the infinities for whole numbers
        warnings.simplefilter("ignore", RuntimeWarning)
        yield "converted", pd.DataFrame({"i": ints, "f": floats, "t": text, "d": nanos}).convert_dtypes()


@pytest.mark.parametrize("name, df", list(_random_frames()), ids=lambda v: v if isinstance(v, str) else "")
def test_matches_reference_on_random_tables(name, df):
    assert hash_pandas_df(df) == reference.hash_pandas_df(df)


def test_many_rows_split_over_threads():
    # Large enough to be hashed on several threads; the sum does not depend on the split.
    n = 100_000
    df = pd.DataFrame({"a": np.arange(n) % 97, "b": ["v%d" % (i % 13) for i in range(n)]})
    groups = df.groupby(["a", "b"]).size()
    expected = 0
    for (a, b), count in groups.items():
        expected += count * reference.hash_columns(pd.Series([a, b], dtype=object))
    assert hash_pandas_df(df) == expected & reference.MASK_128
    # columns read at a step across batches hash as their contiguous copies
    rng = np.random.default_rng(3)
    matrix = rng.integers(-999, 999, (n, 3)) / 8
    columns = pd.DataFrame({j: matrix[:, j].copy() for j in range(3)})
    assert hash_pandas_df(pd.DataFrame(matrix)) == hash_pandas_df(columns)


@pytest.mark.parametrize("row", [
    pd.Series(["abc"]),
    pd.Series([1, 2.5, None, "x"], dtype=object),
    pd.Series([1.0, NAN, INF]),
    pd.Series([pd.Timestamp("2021-03-04 05:06:07"), pd.NaT]),
    pd.Series([], dtype=float),
])
def test_hash_columns(row):
    assert hash_columns(row) == reference.hash_columns(row)


def test_hash_columns_of_abc():
    assert hash_columns(pd.Series(["abc"])) == 0x900150983CD24FB0D6963F7D28E17F72


def test_failures_propagate():
    class Bad:
        def __str__(self):
            raise RuntimeError("no text")

    with pytest.raises(RuntimeError, match="no text"):
        hash_pandas_df(pd.DataFrame({"a": [Bad()], "b": [1]}))
    with pytest.raises(UnicodeEncodeError):
        hash_pandas_df(pd.DataFrame({"a": ["\ud800"]}))


def test_pd_encoder():
    assert issubclass(PdEncoder, json.JSONEncoder)
    assert PdEncoder.__module__ == "orva.datasets.utils"
    text = json.dumps({"t": pd.Timestamp("2021-03-04 05:06:07"), "n": pd.NaT, "x": 1}, cls=PdEncoder)
    assert json.loads(text) == {"t": "2021-03-04 05:06:07", "n": "NaT", "x": 1}
    with pytest.raises(TypeError):
        json.dumps({1, 2}, cls=PdEncoder)


@pytest.mark.parametrize("sample, expected", [
    ("adultdataset", 292767508118556610193061228093121311782),
    ("encoded_adult", 109780706707730736083774685893035703497),
])
def test_census_checksums(sample, expected):
    from orva import load_sample

    df = load_sample(sample)
    assert hash_pandas_df(df) == expected
    # the same table in parts sums to the same checksum
    parts = [df.iloc[:1000], df.iloc[1000:20000], df.iloc[20000:]]
    assert sum(hash_pandas_df(p) for p in parts) & reference.MASK_128 == expected
