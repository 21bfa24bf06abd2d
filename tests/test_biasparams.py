import dataclasses
import pickle

import pytest

from orva.biasparams import BiasParams


def test_is_a_plain_mutable_record():
    assert dataclasses.is_dataclass(BiasParams)
    assert [f.name for f in dataclasses.fields(BiasParams)] == [
        "protected", "privileged", "unprivileged", "positive_outcome_label", "negative_outcome_label"]
    by_position = BiasParams("sex", "Male", "Female", ">50K", "<=50K")
    by_name = BiasParams(negative_outcome_label="<=50K", positive_outcome_label=">50K",
                         unprivileged="Female", privileged="Male", protected="sex")
    assert by_position == by_name and by_position.protected == "sex"
    assert repr(by_position) == ("BiasParams(protected='sex', privileged='Male', unprivileged='Female', "
                                 "positive_outcome_label='>50K', negative_outcome_label='<=50K')")
    by_name.privileged = ["Male", "Other"]
    assert by_position != by_name
    assert by_position != dataclasses.asdict(by_position)
    assert BiasParams.__module__ == "orva.biasparams"


def test_values_are_kept_unconverted_and_roundtrip_pickle():
    params = BiasParams("gender", 1, 0, 1, 0)
    assert (params.privileged, params.unprivileged) == (1, 0)
    assert pickle.loads(pickle.dumps(params)) == params


@pytest.mark.parametrize("build", [
    lambda: {BiasParams("a", 1, 0, 1, 0)},
    lambda: BiasParams("a", 1, 0, 1),
    lambda: BiasParams("a", 1, 0, 1, 0, colour="red"),
])
def test_refusals_are_type_errors(build):
    with pytest.raises(TypeError):
        build()
