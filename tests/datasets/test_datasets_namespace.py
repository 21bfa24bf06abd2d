"""The orva.datasets namespace binds the defining modules' objects."""
import orva.datasets
import orva.datasets.abstract_dataset
import orva.datasets.backend
import orva.datasets.builders
import orva.datasets.bias_dataset
import orva.datasets.simple_dataset
import orva.datasets.utils

DEFINED_IN = {
    "AbstractDataset": orva.datasets.abstract_dataset,
    "SimpleDataset": orva.datasets.simple_dataset,
    "BiasDataset": orva.datasets.bias_dataset,
    "SimpleDatasetBuilder": orva.datasets.builders,
    "BiasDatasetBuilder": orva.datasets.builders,
    "calculate_conditional_probs": orva.datasets.utils,
    "DataBackend": orva.datasets.backend,
    "PredictionCache": orva.datasets.abstract_dataset,
    "DatasetSegment": orva.datasets.abstract_dataset,
}


def test_names_are_the_defining_objects():
    assert orva.datasets.__all__ == list(DEFINED_IN)
    for name, module in DEFINED_IN.items():
        assert getattr(orva.datasets, name) is getattr(module, name), name
    assert orva.datasets.__doc__ is None
    ns = {}
    exec("from orva.datasets import *", ns)
    assert set(ns) - {"__builtins__"} == set(DEFINED_IN)


def test_any_interface_module_can_be_imported_first(run_python):
    # Importing a module of the package loads the namespace first, which loads the interfaces.
    out = run_python("""
        import sys
        from orva.datasets.abstract_dataset import AbstractDataset
        from orva.datasets import AbstractDataset as A, BiasDataset, SimpleDataset, DatasetSegment, PredictionCache, DataBackend
        import orva.dataprofile
        print(A is AbstractDataset, issubclass(BiasDataset, SimpleDataset), "orva.dataprofile" in sys.modules)
    """).stdout
    assert out.split() == ["True", "True", "True"]
