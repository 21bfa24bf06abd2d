from orva.datasets.backend import DataBackend


def test_members():
    assert [m.name for m in DataBackend] == ["PANDAS", "SPARK"]
    assert DataBackend.PANDAS == DataBackend.PANDAS
    assert DataBackend.PANDAS != DataBackend.SPARK
    assert DataBackend.PANDAS != 0 and DataBackend.PANDAS != "PANDAS"
    assert str(DataBackend.SPARK) == "DataBackend.SPARK"
    assert f"backend {DataBackend.PANDAS}" == "backend DataBackend.PANDAS"
    assert DataBackend.__doc__ is None
