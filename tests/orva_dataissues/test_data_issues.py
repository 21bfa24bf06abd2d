"""The data-issue record and its builder."""
import dataclasses

import pytest

from orva.orva_dataissues.data_issues import DataIssue, DataIssueBuilder


def test_data_issue_record():
    issue = DataIssue("missing_feature", None, "age", "all")
    assert [f.name for f in dataclasses.fields(DataIssue)] == ["name", "feature", "value", "segment"]
    assert issue == DataIssue(name="missing_feature", feature=None, value="age", segment="all")
    assert repr(issue) == "DataIssue(name='missing_feature', feature=None, value='age', segment='all')"
    assert len({issue, DataIssue("missing_feature", None, "age", "all")}) == 1
    assert DataIssue("n", "f", 1.5, "s") != DataIssue("n", "f", "1.5", "s")
    with pytest.raises(dataclasses.FrozenInstanceError):
        issue.name = "other"
    assert issue.name == "missing_feature"
    with pytest.raises(TypeError):
        DataIssue("n", "f", "v")
    with pytest.raises(TypeError):
        issue < issue


def test_data_issue_builder():
    b = DataIssueBuilder()
    assert b.build() == DataIssue(None, None, None, None)
    built = (b.reset().add_issue_name("out_of_range").add_feature_name("age").add_value(120.0)
             .add_segment("s1").build())
    assert built == DataIssue("out_of_range", "age", 120.0, "s1")
    again = b.build()
    assert again == built and again is not built
    b.reset()
    assert (b.issue_name, b.feature_name, b.segment, b.value) == (None, None, None, None)
