import inspect

import pandas as pd
import pytest

from orva.datasets.utils import str_index


@pytest.mark.parametrize("index, use_int_bins, label", [
    (pd.Interval(0.5, 1.5), True, "1"),
    (pd.Interval(1.5, 2.5), True, "2"),        # midpoint 2.0
    (pd.Interval(0.991, 4.0), True, "2"),      # 2.4955 rounds down
    (pd.Interval(4.0, 7.0), True, "6"),        # 5.5: halves go to the even neighbour
    (pd.Interval(7.0, 10.0), 1, "8"),          # 8.5, any true value selects the midpoint
    (pd.Interval(-0.001, 0.0667), False, "-0.0"),
    (pd.Interval(0.25, 0.5), False, "0.25"),
    (pd.Interval(3.0, 4.0), False, "3.0"),
    (pd.Interval(0.125, 0.5), 0, "0.12"),
    ("male", True, "male"),
    (3, False, "3"),
    (None, False, "None"),
])
def test_labels(index, use_int_bins, label):
    assert str_index(index, use_int_bins) == label


def test_signature_and_doc():
    assert str(inspect.signature(str_index)) == "(index, use_int_bins: bool) -> str"
    assert inspect.getdoc(str_index).splitlines()[0] == "Convert index value to a string"
    assert "left hand side for the boundary" in str_index.__doc__
