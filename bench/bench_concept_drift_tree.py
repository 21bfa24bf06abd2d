"""Growing concept-drift segment trees on 400 census rows (two samples of 200) with a few features,
and one on 4,000: OrvaConceptDriftDecisionTree against the way it scored candidate splits before
(bench/reference/concept_drift_tree.py), one tree per score feature and built-in measure. Both must
grow the same trees; the run checks that before timing.

`python -m bench concept_drift_tree`.
"""
import orva
from bench.reference.concept_drift_tree import PlainConceptDriftTree
from orva.algorithms.concept_drift_decision_tree import OrvaConceptDriftDecisionTree
from orva.drift_measures import earth_mover_distance, jensen_shannon_distance, kl_divergence

CONTINUOUS = ["age", "education-num", "hours-per-week"]
CATEGORICAL = ["race", "sex", "relationship"]
# (score feature, measure, maximize, threshold): trees of a few dozen nodes.
TREES = [("age", jensen_shannon_distance, True, 5.0), ("race", jensen_shannon_distance, False, 0.0),
         ("relationship", kl_divergence, False, 0.0), ("sex", kl_divergence, True, 5.0),
         ("age", earth_mover_distance, False, 0.0), ("race", earth_mover_distance, False, 0.0)]


# (score feature, measure, maximize, threshold) on 4,000 rows.
LARGE = ("age", jensen_shannon_distance, True, 5.0)


def _halves(rows=400):
    df = orva.load_sample("adultdataset").sample(rows, random_state=11).reset_index(drop=True)
    df["income"] = (df["income"] == ">50K").astype(int)
    cols = CONTINUOUS + CATEGORICAL + ["income"]
    half = rows // 2
    return df.iloc[:half][cols].reset_index(drop=True), df.iloc[half:][cols].reset_index(drop=True)


def _grow(cls, halves, feature, measure, maximize, threshold):
    tree = cls(*halves, feature, "income", measure=measure, continuous=CONTINUOUS, categorical=CATEGORICAL,
               threshold=threshold, min_samples=10, maximize=maximize)
    tree.build_decision_tree()
    return [(n.segment_name, repr(n.score), n.x_int_mask, n.y_int_mask) for n in tree.nodes]


def run(report):
    import warnings
    warnings.simplefilter("ignore", RuntimeWarning)
    for rows, trees, repeat in [(400, TREES, 3), (4000, [LARGE], 1)]:
        halves = _halves(rows)
        for feature, measure, maximize, threshold in trees:
            grow = lambda cls: _grow(cls, halves, feature, measure, maximize, threshold)
            nodes = grow(OrvaConceptDriftDecisionTree)
            assert nodes == grow(PlainConceptDriftTree), f"different trees for {feature} / {measure.__name__}"
            report.compare(f"{rows} rows, {feature} / {measure.__name__}, {len(nodes)} nodes",
                           lambda: grow(PlainConceptDriftTree), {"orva": lambda: grow(OrvaConceptDriftDecisionTree)},
                           repeat=repeat)
