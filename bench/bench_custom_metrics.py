"""Calling a metric through custom_metric and two keyword mappers with the eight keywords of the
calling convention, as the segment trees do thousands of times."""
from bench.reference import custom_metrics as reference
from orva import custom_metrics


def _metric(module):
    @module.custom_metric
    @module.keyword_map_decorator_factory("y_pred", "pred")
    @module.keyword_map_decorator_factory("y_true", "label")
    def accuracy(y_pred, y_true):
        return y_pred

    return accuracy


def run(report):
    kwargs = dict(pred=1, label=2, data=None, protected=None, privileged=None, unprivileged=None,
                  positive_outcome_label=1, negative_outcome_label=0)
    ref, mine = _metric(reference), _metric(custom_metrics)
    assert ref(**kwargs) == mine(**kwargs)
    report.compare("metric call, 2 mappers, 8 keywords", lambda: ref(**kwargs), {"orva": lambda: mine(**kwargs)})
