import numpy as np

from orva.algorithms.segment_types import SegmentSummary, SegmentSummaryDict


def test_summary_record():
    s = SegmentSummary(np.array([True]), 0.5, 1, 3)
    assert (s.raw_business_rule, s.parent_business_rule) == ("", None)
    assert s._fields == ("business_rule_or_mask", "score", "number_of_samples", "total_number_of_samples",
                         "raw_business_rule", "parent_business_rule")
    assert SegmentSummary("r", 1, 2, 3, "a", "b") == SegmentSummary(business_rule_or_mask="r", score=1,
                                                                    number_of_samples=2, total_number_of_samples=3,
                                                                    raw_business_rule="a", parent_business_rule="b")
    assert SegmentSummaryDict.__origin__ is dict
