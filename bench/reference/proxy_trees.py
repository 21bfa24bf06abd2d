"""The proxy and correlation trees as they scored their candidate splits before the native scores:
each candidate's sides selected through pandas and measured with one call per side (the general
way, which a subclass overriding the split scorers still takes)."""
from orva.decisiontree import CorrelationIssueDecisionTree, ProxyIssueDecisionTree


class LiteralProxy(ProxyIssueDecisionTree):
    def score_split_categorical(self, split_col_idx):
        return super().score_split_categorical(split_col_idx)

    def score_split_continuous(self, split_value, split_col_idx):
        return super().score_split_continuous(split_value, split_col_idx)


class LiteralCorrelation(CorrelationIssueDecisionTree):
    def score_split_categorical(self, split_col_idx):
        return super().score_split_categorical(split_col_idx)

    def score_split_continuous(self, row_value, split_col_idx):
        return super().score_split_continuous(row_value, split_col_idx)
