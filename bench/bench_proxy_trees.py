"""The bias-source trees (proxy and correlation) on the full census sample as users hold it
(label-encoded categoricals with their encoders, "sex" and "income" as text, coded for the
measures as the tree step codes them), native split scores against the literal computation
(bench/reference/proxy_trees.py). Each pair must grow the same tree; the run checks that first.

`python -m bench proxy_trees`.
"""
import logging
import warnings

import numpy as np

import orva
from bench.reference.proxy_trees import LiteralCorrelation, LiteralProxy
from orva.decisiontree import CorrelationIssueDecisionTree, ProxyIssueDecisionTree
from orva.transforms import EncodeLabels
from orva.utils import guess_cont_cat_col


def census():
    data = orva.load_sample("adultdataset")
    categorical, continuous = guess_cont_cat_col(data, data.columns)
    encode = [c for c in categorical if c not in ("sex", "income")]
    encoded, encoders = EncodeLabels.encode(data, cont_col=[c for c in data.columns if c not in encode],
                                            cat_col=encode)
    x = encoded.drop(columns=["income"])
    protected = (x["sex"] == "Male").to_numpy().astype(int)
    target = (encoded["income"] == ">50K").to_numpy().astype(int)
    kinds = dict(categorical=[c for c in categorical if c != "income"],
                 continuous=[c for c in continuous if c != "income"])
    return x, protected, target, kinds, encoders


def walk(node):
    yield node
    for child in node.children:
        yield from walk(child)


def shape(tree):
    return [(n.segment_name, repr(n.score), n.split_column, repr(n.split_items)) for n in walk(tree)]


def run(report):
    warnings.simplefilter("ignore")
    logging.getLogger().setLevel(logging.WARNING)
    x, protected, target, kinds, encoders = census()
    # The smallest segment the bias-source scan takes for this table (about 1.6 % of its rows).
    common = dict(protected="sex", encoders=encoders, min_samples=521, max_depth=5, **kinds)
    trees = {
        "proxy": (ProxyIssueDecisionTree, LiteralProxy, dict(y=protected, threshold=0.5)),
        "correlation": (CorrelationIssueDecisionTree, LiteralCorrelation,
                        dict(y=target, threshold=0.2, privileged=["Male"], unprivileged=["Female"],
                             positive_class=1, negative_class=0)),
    }
    for feature in ("age", "hours-per-week", "workclass", "education"):
        for kind, (native, literal, extra) in trees.items():
            def grow(cls):
                return cls(x=x, score_feature=feature, **extra, **common)
            assert shape(grow(native)) == shape(grow(literal)), (kind, feature)
            report.compare(f"{kind} tree of {feature}, {len(x):,} rows x {x.shape[1]} columns",
                           lambda: grow(literal), {"orva": lambda: grow(native)}, repeat=2)
    root = ProxyIssueDecisionTree(x=x, y=protected, score_feature="age", build=False, threshold=0.5, **common)
    slow = LiteralProxy(x=x, y=protected, score_feature="age", build=False, threshold=0.5, **common)
    assert repr(root.find_best_split()) == repr(slow.find_best_split())
    report.compare("proxy tree of age, best split of the root", slow.find_best_split,
                   {"orva": root.find_best_split}, repeat=3)
    np.seterr(all="ignore")
