"""orva.transforms: unknown placeholders, dropping incomplete rows and label encoding."""
import numpy as np
import pandas as pd
import pytest
from sklearn import preprocessing

import orva
from orva.transforms import ConvertUnknownToNaN, Dropna, EncodeLabels, LabelEncoder

CAT_MESSAGE = "'cat_col' must not be empty. Please pass in the" + " " * 30 + "list of columns with categorical data "
CONT_MESSAGE = "'cont_col' must not be empty. Please pass in the" + " " * 29 + "list of columns with continuous data "


def test_label_encoder_is_the_library_class():
    assert LabelEncoder is preprocessing.LabelEncoder


def test_convert_unknown_to_nan():
    frame = pd.DataFrame({"Employment-Status": ["Employed", "Unemployed", "?", "?"], "n": [1, 2, 3, 4]})
    converted, encoders = ConvertUnknownToNaN.encode(frame, ignored="x")
    assert encoders is None
    assert converted["Employment-Status"].tolist()[:2] == ["Employed", "Unemployed"]
    assert converted["Employment-Status"].isna().tolist() == [False, False, True, True]
    assert frame["Employment-Status"].tolist()[2] == "?"  # the input is unchanged
    other, _ = ConvertUnknownToNaN.encode(pd.DataFrame({"s": ["a?", "-"]}), unknown_symbol="-")
    assert other["s"].tolist()[0] == "a?" and pd.isna(other["s"][1])

    array = np.array([[1.0, np.nan], [3.0, 4.0]])
    result, encoders = ConvertUnknownToNaN.encode(array)
    assert result is array and encoders is None


@pytest.mark.parametrize("transform", [ConvertUnknownToNaN, Dropna])
def test_unsupported_data_gives_none(transform):
    assert transform.encode([[1, 2]]) is None
    assert transform.encode() is None


def test_dropna():
    values = [[np.nan, 1.0], [2.0, 3.0], [4.0, 5.0], [6.0, np.nan]]
    rows, encoders = Dropna.encode(np.array(values))
    assert encoders is None and rows.tolist() == [[2.0, 3.0], [4.0, 5.0]]
    frame, _ = Dropna.encode(pd.DataFrame(values, columns=["a", "b"]))
    assert frame.index.tolist() == [1, 2] and frame["a"].tolist() == [2.0, 4.0]
    with pytest.raises(ValueError):  # no row axis
        Dropna.encode(np.array([1.0, np.nan]))
    with pytest.raises(TypeError):
        Dropna.encode(np.array([["a", "b"]], dtype=object))


@pytest.fixture
def pets():
    return pd.DataFrame({"A": ["cat", "cat", "mouse", "mouse"], **{c: [1, 2, 3, 4] for c in "BCDEFG"}},
                        index=[10, 11, 12, 13])


@pytest.mark.parametrize("cont_col", [list("BCDEFG"), list("GBCDEF")])
def test_encode_keeps_the_column_order_of_the_table(pets, cont_col):
    encoded, encoders = EncodeLabels.encode(pets, cont_col=cont_col, cat_col=["A"])
    assert list(encoded.columns) == list("ABCDEFG")
    assert encoded["A"].tolist() == [0, 0, 1, 1] and encoded.index.tolist() == [10, 11, 12, 13]
    assert encoded[list("BCDEFG")].equals(pets[list("BCDEFG")])
    assert list(encoders) == ["A"] and encoders["A"].inverse_transform([0, 0, 1, 1]).tolist() == [
        "cat", "cat", "mouse", "mouse"]
    decoded = EncodeLabels.decode(encoders, encoded, cont_col=cont_col, cat_col=["A"])
    assert list(decoded.columns) == cont_col + ["A"]
    assert decoded[list(pets.columns)].equals(pets)
    assert pets["A"].tolist() == ["cat", "cat", "mouse", "mouse"]  # the input is unchanged


def test_integer_categories_are_encoded_through_their_text():
    frame = pd.DataFrame({"k": [9, 10, 9]})
    encoded, encoders = EncodeLabels.encode(frame, cont_col=[], cat_col=["k"])
    assert encoded["k"].tolist() == [1, 0, 1]
    assert EncodeLabels.decode(encoders, encoded, cont_col=[], cat_col=["k"])["k"].tolist() == ["9", "10", "9"]


def test_encoded_table_keeps_the_column_labels_of_the_data():
    """Names from the column guess are NumPy text; the coded table still carries the table's own labels,
    so that estimators fitted on it see one kind of name."""
    frame = pd.DataFrame({"v": np.arange(40) / 3, "c": list("xy") * 20})
    cont_col, cat_col = orva.utils.guess_cont_cat_col(frame, frame.columns)
    encoded, _ = EncodeLabels.encode(frame, cont_col=cont_col, cat_col=cat_col)
    assert [type(name) for name in encoded.columns] == [str, str] and list(encoded.columns) == ["v", "c"]


def test_encode_without_categorical_columns_copies_the_table(pets):
    encoded, encoders = EncodeLabels.encode(pets, cont_col=list(pets.columns), cat_col=[])
    assert encoders == {} and encoded.equals(pets) and encoded is not pets
    decoded = EncodeLabels.decode({}, pets, cont_col=list("BA"), cat_col=[])
    assert decoded.equals(pets[["B", "A"]])


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(cat_col=["A"]), ValueError, CONT_MESSAGE),
    (dict(), ValueError, CAT_MESSAGE),
    (dict(cont_col=[]), ValueError, CAT_MESSAGE),
    (dict(data=np.zeros((2, 2)), cont_col=[], cat_col=[]), TypeError, "'data' must be a Pandas DataFrame object"),
])
def test_encode_argument_errors(pets, kwargs, error, message):
    kwargs.setdefault("data", pets)
    with pytest.raises(error) as info:
        EncodeLabels.encode(**kwargs)
    assert str(info.value) == message


def test_decode_argument_errors(pets):
    with pytest.raises(ValueError) as info:
        EncodeLabels.decode({}, pets, cat_col=["A"])
    assert str(info.value) == CONT_MESSAGE
    with pytest.raises(ValueError) as info:
        EncodeLabels.decode({}, pets)
    assert str(info.value) == CAT_MESSAGE


@pytest.mark.parametrize("cont_col, cat_col", [
    (list("BCDEF"), ["A"]),       # G named in neither list
    (list("BCDEFG"), ["Z"]),      # not a column
])
def test_encode_unknown_or_unlisted_columns(pets, cont_col, cat_col):
    with pytest.raises(KeyError):
        EncodeLabels.encode(pets, cont_col=cont_col, cat_col=cat_col)


def test_census_round_trip():
    census = orva.load_sample("adultdataset")
    cat_col = [c for c in census.columns if census[c].dtype == object]
    cont_col = [c for c in census.columns if c not in cat_col]
    encoded, encoders = EncodeLabels.encode(census, cont_col=cont_col, cat_col=cat_col)
    # The shipped encoded sample holds exactly these codes.
    assert encoded.equals(orva.load_sample("encoded_adult"))
    assert list(encoders["income"].classes_) == ["<=50K", ">50K"]
    decoded = EncodeLabels.decode(encoders, encoded, cont_col=cont_col, cat_col=cat_col)
    assert decoded[list(census.columns)].equals(census)
