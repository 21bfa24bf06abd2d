"""A first look at orva."""
import orva
from orva.biasparams import BiasParams
from orva.datasets.backend import DataBackend

print(f"orva {orva.__version__}")
print("snapshot stages:  ", ", ".join(stage.name for stage in orva.SnapshotStage))
print("snapshot statuses:", ", ".join(status.name for status in orva.SnapshotStatus))
print("data backends:    ", ", ".join(str(backend) for backend in DataBackend))
print(BiasParams(protected="sex", privileged="Male", unprivileged="Female",
                 positive_outcome_label=">50K", negative_outcome_label="<=50K"))
