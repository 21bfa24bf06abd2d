"""orva.utils: splitting, feature-list exclusion, column-type guessing, sample data and object files,
correlation helpers and biased-group flagging."""
import math
import pickle
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from sklearn.model_selection import train_test_split

from orva import utils


# --- splitting ------------------------------------------------------------------------------------

def test_split_into_thirds_covers_every_row_once():
    train, valid, test = utils.split_dataset(pd.DataFrame({"x": range(6)}), (1 / 3, 1 / 3, 1 / 3), 4)
    assert (len(train), len(valid), len(test)) == (2, 2, 2)
    assert sorted(train + valid + test) == list(range(6))
    assert all(type(p) is int for p in train + valid + test)


@pytest.mark.parametrize("n, splits, seed", [
    (100, (0.6, 0.2, 0.2), 2),
    (37, (0.5, 0.25, 0.1), 7),
    (20, (0.7, 0.3, 0.0), 4),
    (10, (0.8, 0, 0.2), 2),
])
def test_split_follows_the_splitter_calls(n, splits, seed):
    # The parts are exactly what the splitter gives for the documented calls, in its order.
    _, ratio_valid, ratio_test = splits
    if ratio_valid == 0:
        train, test = train_test_split(list(range(n - 1)), test_size=ratio_test, random_state=seed)
        valid = [n - 1]
    else:
        pool, test = (list(range(n)), []) if ratio_test == 0.0 else train_test_split(
            list(range(n)), test_size=ratio_test, random_state=seed)
        train, valid = train_test_split(pool, test_size=ratio_valid / (1 - ratio_test), random_state=seed)
    result = utils.split_dataset(np.zeros((n, 2)), splits, seed)
    assert result == (tuple(train), tuple(valid), tuple(test))
    assert utils.split_dataset(list(range(n)), splits, seed) == result


def test_split_edge_fractions():
    assert utils.split_dataset([0] * 6, (0, 1, 0), 4) == ((), (0, 1, 2, 3, 4, 5), ())
    train, valid, test = utils.split_dataset([0] * 10, (0.7, 0.3, 0.0), 1)
    assert (len(train), len(valid), test) == (7, 3, ())
    train, valid, test = utils.split_dataset([0] * 10, (0.8, 0, 0.2), 1)
    assert valid == (9,) and len(test) == 2 and len(train) == 7 and max(train + test) <= 8
    # The training fraction is never read.
    assert utils.split_dataset([0] * 50, (0.1, 0.2, 0.2), 3) == utils.split_dataset([0] * 50, (0.6, 0.2, 0.2), 3)


@pytest.mark.parametrize("splits, error", [
    ((1, 0, 0), ValueError),            # zero validation and zero testing
    ((0, 0.5, 0.5), ValueError),        # nothing left for training
    ((0, 0.5, 1), ZeroDivisionError),   # an integer 1 is one testing row, then 1 - 1 divides
    ((0.8, 0.2), IndexError),
])
def test_split_errors_come_from_python_and_the_splitter(splits, error):
    with pytest.raises(error):
        utils.split_dataset([0] * 10, splits, 1)


# --- feature-list exclusion -------------------------------------------------------------------------

def test_ensure_mutual_exclusion_removes_one_occurrence_per_name():
    new = ["a", "b"]
    first, second, third = ["a", "c", "a"], ["b"], []
    assert utils.ensure_mutual_exclusion(new, [first, second, third]) is None
    assert (first, second, third, new) == (["c", "a"], [], [], ["a", "b"])


def test_ensure_mutual_exclusion_errors():
    kept = ["a"]
    with pytest.raises(TypeError):
        utils.ensure_mutual_exclusion(["a"], [kept, None])
    assert kept == []  # the lists before the failing one stay processed
    utils.ensure_mutual_exclusion(None, [])  # nothing to read
    with pytest.raises(TypeError):
        utils.ensure_mutual_exclusion(None, [["a"]])


# --- column-type guessing -----------------------------------------------------------------------------

def guessed(data, names):
    cat, cont = utils.guess_cont_cat_col(data=data, names_col=names)
    assert cat.dtype.kind == cont.dtype.kind == "U"
    return set(cat), set(cont)


@pytest.mark.parametrize("rows, expected", [(1000, (set(), {"x"})), (1001, ({"x"}, set()))])
def test_guess_distinct_share_threshold_is_strict(rows, expected):
    assert guessed(pd.DataFrame({"x": [1.5] * rows}), ["x"]) == expected


def test_guess_by_element_type_on_small_tables():
    n = 500
    frame = pd.DataFrame({
        "text": ["a", "b"] * (n // 2),
        "obj": pd.Series([1, "x"] * (n // 2), dtype=object),
        "flag": [True, False] * (n // 2),
        "i8": np.zeros(n, dtype=np.int8),
        "u64": np.zeros(n, dtype=np.uint64),
        "cat": pd.Categorical(["a"] * n),
        "nullable": pd.array([1] * n, dtype="Int64"),
        "i16": np.zeros(n, dtype=np.int16),
        "i32": np.zeros(n, dtype=np.int32),
        "i64": np.zeros(n, dtype=np.int64),
        "f16": np.zeros(n, dtype=np.float16),
        "f32": np.zeros(n, dtype=np.float32),
        "f64": np.zeros(n, dtype=np.float64),
    })
    assert guessed(frame, frame.columns) == (
        {"text", "obj", "flag", "i8", "u64", "cat", "nullable"}, {"i16", "i32", "i64", "f16", "f32", "f64"})


def test_guess_on_frames():
    # missing values count as one value; labels become text; the frame's own columns decide the
    # categorical side, `names_col` the continuous side
    frame = pd.DataFrame({"allnan": [np.nan] * 2000, 7: np.arange(2000.0), "unlisted": ["t"] * 2000})
    assert guessed(frame, ["allnan", 7, "absent"]) == ({"allnan", "unlisted"}, {"7", "absent"})
    assert guessed(pd.DataFrame(), []) == (set(), set())
    assert guessed(None, ["x", "y"]) == (set(), {"x", "y"})


def test_guess_on_arrays():
    assert guessed(np.array([["u", "v"], ["w", "z"]]), ["a", "b"]) == ({"a", "b"}, set())
    data = np.column_stack([np.arange(5000), np.arange(5000) % 2])
    assert guessed(data, ["many", "binary"]) == ({"binary"}, {"many"})


@pytest.mark.parametrize("data, names, error", [
    (pd.DataFrame({"x": [1.0] * 5}), None, TypeError),
    (pd.DataFrame({"x": []}), ["x"], ZeroDivisionError),
    (np.arange(5), ["x"], IndexError),
    (np.array([["a", "b"]] * 3), ("a", "b"), AttributeError),
    (np.zeros((2000, 2)), ["only_one_name"], IndexError),
])
def test_guess_errors(data, names, error):
    with pytest.raises(error):
        utils.guess_cont_cat_col(data, names)


# --- sample data and object files --------------------------------------------------------------------

@pytest.fixture
def package_at(tmp_path, monkeypatch):
    """Points the package's recorded file location into `tmp_path` (the data folders are found from it)."""
    import orva

    def place(file_name):
        monkeypatch.setattr(orva, "__file__", str(tmp_path / file_name))
        return tmp_path

    return place


def test_sample_data_path(package_at):
    import orva

    base = Path(orva.__path__[0])
    assert utils._get_sample_data_path() == base / "sample_data"
    assert utils._get_sample_data_path("db/migrations") == base / "db" / "migrations"
    # A module file lying beside the package folder (no initialisation script) is found too.
    root = package_at("orva.cpython-311-x86_64-linux-gnu.so")
    assert utils._get_sample_data_path() == root / "orva" / "sample_data"
    root = package_at("orva/__init__.py")
    assert utils._get_sample_data_path("db/migrations") == root / "orva" / "db/migrations"


def test_load_sample_is_a_top_level_name():
    import orva

    assert orva.load_sample is utils.load_sample and "load_sample" in orva.__all__


@pytest.fixture(scope="module")
def census():
    return utils.load_sample("adultdataset")


def test_census_samples(census):
    assert census.shape == (32561, 15) and census.columns[-1] == "income"
    assert set(census["income"]) == {"<=50K", ">50K"}
    assert utils.load_sample("adultdataset.csv").equals(census)
    pickled = utils.load_sample("adultdata")
    assert isinstance(pickled, pd.DataFrame) and pickled.equals(census)
    sampled = utils.load_sample("adult_data_sampled")
    assert 2000 <= len(sampled) <= 10000 and list(sampled.columns) == list(census.columns)
    marked = sampled.merge(census.drop_duplicates(), how="left", indicator=True)
    assert (marked["_merge"] == "both").all()


def test_shipped_pickle_names_only_the_public_constructor(census):
    # The pickled sample refers to the DataFrame constructor and to nothing of pandas' or NumPy's
    # internals, so it loads with every pandas 2.x and NumPy the package allows, whichever wrote it.
    found = []

    class Recording(pickle.Unpickler):
        def find_class(self, module, name):
            found.append((module, name))
            return super().find_class(module, name)

    with open(utils._get_sample_data_path() / "adultdata.pkl", "rb") as f:
        table = Recording(f).load()
    assert found == [("pandas.core.frame", "DataFrame")]
    assert table.equals(census)


@pytest.mark.parametrize("name", [
    "../x", "../sample_data/adultdataset", "sample_data/adultdata", "/etc/passwd", "", "nope", "adultdata.txt",
])
def test_load_sample_refuses_anything_but_a_shipped_sample(name):
    with pytest.raises(ValueError, match="is not a sample of orva; the samples are: adult_data_sampled, adultdata"):
        utils.load_sample(name)


def test_load_sample_refuses_absolute_paths_to_real_files():
    with pytest.raises(ValueError, match="is not a sample"):
        utils.load_sample(str(utils._get_sample_data_path() / "adultdataset.csv"))


def test_load_sample_prefers_the_pickle(package_at):
    folder = package_at("orva/__init__.py") / "orva" / "sample_data"
    folder.mkdir(parents=True)
    pd.DataFrame({"a": [1]}).to_csv(folder / "both.csv", index=False)
    (folder / "both.pkl").write_bytes(pickle.dumps("from the pickle"))
    pd.DataFrame({"b": [2]}).to_csv(folder / "both.csv.csv", index=False)
    assert utils.load_sample("both") == "from the pickle"
    # An ending given with the name is tried with each ending appended first.
    assert list(utils.load_sample("both.csv").columns) == ["b"]
    assert list(utils.load_sample("both.csv.csv").columns) == ["b"]


def test_object_files_round_trip(tmp_path):
    obj = {"weights": [1.5, 2.5], "name": "model"}
    assert utils.save_obj(obj, "thing", str(tmp_path) + "/") is None
    assert pickle.loads((tmp_path / "thing.pkl").read_bytes()) == obj
    assert utils.load_obj("thing", tmp_path) == obj


def test_object_file_errors(tmp_path):
    with pytest.raises(TypeError):
        utils.save_obj(1, "x", tmp_path)
    with pytest.raises(TypeError):
        utils.load_obj("x", str(tmp_path) + "/")
    assert list(tmp_path.iterdir()) == []
    with pytest.raises(FileNotFoundError):
        utils.save_obj(1, "x", str(tmp_path / "missing") + "/")
    with pytest.raises(FileNotFoundError):
        utils.load_obj("x", tmp_path)


# --- correlations and biased groups ----------------------------------------------------------------------

@pytest.mark.parametrize("x, y, expected", [
    ([1, 2, 3, 4], [5, 6, 7, 8], 1.0),
    ([1, 2, 3, 4], [4, 3, 2, 1], -1.0),
    ([1, 2, 3, 4], [1.5] * 4, 0.0),
    ([2, 2, 2], [1, 2, 3, 4, 5], 0.0),                    # y is not looked at
    ([1.0, 2.0, np.nan, 4.0], [1, 2, 3, 5], 0.0),          # undefined coefficient
    (np.array([1.0, 2.0, 3.0]), pd.Series([1.0, 3.0, 2.0]), 0.5),
])
def test_correlations(x, y, expected):
    r = utils.safecorrcoef(x, y)
    assert type(r) is float and r == pytest.approx(expected)
    assert utils.abscorrcoef(x, y) == pytest.approx(abs(expected))


def test_correlation_of_different_lengths_fails():
    with pytest.raises(ValueError):
        utils.safecorrcoef([1, 2, 3], [1, 2])


@pytest.mark.parametrize("groups, cutoff, expected", [
    ({"a": 5, "b": 3, "c": -2, "d": 10, "e": math.nan}, 0.5, ["d", "a"]),
    ({"a": 5, "b": 0, "c": -2, "d": 10}, 1.0, ["d", "a"]),
    ({"a": 4, "b": 4, "c": 1}, 1.0, ["a", "b", "c"]),
    ({"b": 4, "a": 4, "c": 1}, 1.0, ["b", "a", "c"]),
    ({"a": 4, "b": 4, "c": 1}, 0.5, ["a"]),
    ({"b": 4, "a": 4, "c": 1}, 0.5, ["b"]),
    ({"a": 4, "b": 3, "c": 2, "d": 1}, 0.4, ["a"]),
    ({"a": 4, "b": 3, "c": 2}, -0.4, ["a", "b"]),          # a negative count drops from the end
    ({"a": 4}, 0.99, []),
    ({}, 0.5, []),
    ({"a": math.nan, "b": np.float64("nan")}, 1.0, []),
])
def test_flag_biased_groups(groups, cutoff, expected):
    before = dict(groups)
    assert utils.flag_biased_groups(groups, cutoff) == expected
    assert groups.keys() == before.keys()


@pytest.mark.parametrize("groups, cutoff, error", [
    ({"a": None}, 0.5, TypeError),
    ({"a": "x"}, 0.5, TypeError),
    ({"a": 1}, None, TypeError),
    ({"a": 1}, math.inf, OverflowError),
    ({"a": 1}, math.nan, ValueError),
])
def test_flag_biased_groups_errors(groups, cutoff, error):
    with pytest.raises(error):
        utils.flag_biased_groups(groups, cutoff)
