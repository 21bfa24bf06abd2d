"""Repair by resampling: construction of the repair pipeline and a repair phase of a debias run."""
import warnings

import pytest
from sklearn.linear_model import LogisticRegression

from bias_pipeline_data import bias_dataset, bias_params
from orva.metrics import accuracy
from orva.model import Model
from orva.pipeline import Pipeline, PipelineState
from orva.pipelines import steps as S
from orva.pipelines.data_pipeline import DataPipeline
from orva.pipelines.debias_pipeline import DebiasPipeline
from orva.pipelines.identify_pipeline import IdentifyBiasSources
from orva.pipelines.repair_pipeline import RepairResamplePipeline
from orva.store import Store

warnings.filterwarnings("ignore", message="X has feature names")


def test_defaults():
    pipe = RepairResamplePipeline()
    assert pipe.TYPE == "repair" and pipe.random_seed == 4 and pipe.debias_metrics is None and pipe.parent_id is None
    (step,) = pipe.steps
    assert isinstance(step, S.ResampleUnbiasedSegmentsStep) and step.ratio_resample == 1 and step.feature_list is None
    maps = [pipe.store.computed_metrics, pipe.store.protected_metrics, pipe.store.diff_metrics]
    assert maps == [{}, {}, {}] and len({id(x) for x in maps}) == 3 and pipe.store._parent_store is None
    assert len(RepairResamplePipeline(steps=[]).steps) == 1
    mine = [S.ResampleBiasedSegmentsStep()]
    assert RepairResamplePipeline(steps=mine, random_seed=None).steps is mine
    a, b = pipe.get_debias_params_all(), pipe.get_debias_params_all()
    assert a == b == [] and a is not b
    assert pipe.get_debias_params_by_key("protected") is None and pipe.auto_debias() is None
    with pytest.raises(AttributeError, match="dataset"):
        pipe.get_dataset()


def test_parent_pipeline_and_store():
    parent = Pipeline(steps=[])
    parent.store.computed_metrics = {"kept": 1}
    parent.store.dataset = "parent data"
    pipe = RepairResamplePipeline(pipeline=parent)
    assert pipe.parent_id == parent.id and pipe.store.computed_metrics is parent.store.computed_metrics
    assert "computed_metrics" not in pipe.store._db and pipe.get_dataset() == "parent data"
    given = Store()
    pipe = RepairResamplePipeline(parent, store=given)
    assert pipe.store is given and given._parent_store is None and pipe.parent_id == parent.id
    with pytest.raises(TypeError):
        RepairResamplePipeline(parent_pipeline=parent)


def test_repair_phase_of_a_debias_run():
    ds = bias_dataset(n=1200, numeric=True)
    data = DataPipeline(dataset=ds, bias_params=bias_params(True), metrics=[accuracy],
                        model=Model(model_architecture=LogisticRegression(max_iter=500)))
    data.run()
    repair = RepairResamplePipeline()
    ident = IdentifyBiasSources(nr_groups=3, group_def=["unsupervised"], min_cluster_size=50)
    debias = DebiasPipeline(data_pipeline=data, identify_pipeline=ident, repair_pipeline=repair)
    debias.run()
    assert debias.state is PipelineState.COMPLETE and repair.store is debias.store and repair.parent_id == debias.id
    assert len(debias.store.repaired_datasets) == 1 and repair.get_dataset() is ds
    assert debias.get_repaired_dataset() is debias.store.repaired_datasets[0]
    assert "Repair - Resample unbiased groups" in debias.store.tags and debias.store.compared_pred_metrics
