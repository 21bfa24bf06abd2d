"""The package entry: attributes, the loader of submodules and the start-up."""
import os
import sys

import orva


def test_package_attributes():
    package_dir = orva.__path__[0]
    assert os.path.basename(package_dir) == "orva"
    assert orva.__file__ == os.path.join(package_dir, "__init__.py")
    assert orva.__spec__.origin == orva.__file__
    assert orva.__spec__.submodule_search_locations == orva.__path__
    assert orva.__spec__.has_location
    assert orva.__cached__ is None
    assert orva.__package__ == "orva"
    assert orva.__version__ == "1.6.0rc2"
    assert orva.IS_INTERACTIVE is False
    # The data folders lie in the package directory beside the module file.
    assert os.path.isdir(os.path.join(package_dir, "sample_data"))
    assert os.path.isdir(os.path.join(package_dir, "db", "migrations"))


def test_public_names_are_the_defining_modules_objects():
    import orva.snapshot_stage

    assert orva.SnapshotStage is orva.snapshot_stage.SnapshotStage
    for name in orva.__all__:
        assert hasattr(orva, name), name
    assert "IS_INTERACTIVE" not in orva.__all__
    assert orva.sys is sys and orva.atexit.__name__ == "atexit"


def test_submodules_and_packages_import():
    import orva.datasets.backend

    assert orva.datasets.backend.__name__ == "orva.datasets.backend"
    assert orva.datasets.__path__ == [os.path.join(orva.__path__[0], "datasets")]
    assert sys.modules["orva.datasets"] is orva.datasets


def test_unknown_submodule_is_not_found():
    import pytest

    with pytest.raises(ModuleNotFoundError):
        import orva.no_such_module  # noqa: F401


def test_submodule_import_runs_startup_first(run_python):
    out = run_python("""
        import sys
        import orva.snapshot_stage
        assert "orva" in sys.modules
        import orva
        print(orva.__version__, orva.SnapshotStage(0) is orva.SnapshotStage.PRE_PRODUCTION)
    """).stdout
    assert out.split() == ["1.6.0rc2", "True"]


def test_wildcard_import_binds_exactly_all(run_python):
    out = run_python("""
        ns = {}
        exec("from orva import *", ns)
        import orva
        names = sorted(k for k in ns if k != "__builtins__")
        assert names == sorted(orva.__all__), names
        print("ok")
    """).stdout
    assert out.strip() == "ok"


def test_script_import_prints_nothing(run_python):
    proc = run_python("import orva; print(orva.IS_INTERACTIVE)")
    assert proc.stdout == "False\n"


def test_failed_startup_leaves_no_package(run_python):
    # A start-up that fails (here: the enum module cannot be imported) must leave `orva` out of
    # sys.modules, and the next import must run the start-up again.
    out = run_python("""
        import sys, enum
        real = sys.modules.pop("enum")
        class Broken:
            def __getattr__(self, name):
                raise RuntimeError("broken enum")
        sys.modules["enum"] = Broken()
        try:
            import orva
        except RuntimeError as e:
            print("failed:", e)
        print("orva" in sys.modules)
        sys.modules["enum"] = real
        import orva
        print(orva.SnapshotStage.PRODUCTION.value)
    """).stdout
    assert out.split("\n")[:3] == ["failed: broken enum", "False", "1"]


def test_dashboard_and_telemetry_names():
    import orva.saas
    import orva.telemetry

    assert orva.__all__[:3] == ["login", "logout", "login_using_token"]
    at = orva.__all__.index("is_telemetry_enabled")
    assert orva.__all__[at:at + 3] == ["is_telemetry_enabled", "enable_telemetry", "disable_telemetry"]
    assert orva.enable_telemetry is orva.telemetry.enable_telemetry
    assert orva.send_telemetry is orva.telemetry.send_telemetry and "send_telemetry" not in orva.__all__


def test_exit_hook_runs_after_the_import(run_python):
    # The exit report is registered after the telemetry pool's shutdown, so it runs first.
    out = run_python("""
        import atexit
        calls = []
        real = atexit.register
        atexit.register = lambda f, *a, **k: (calls.append((getattr(f, "__name__", ""), a, k)), real(f, *a, **k))[1]
        import orva
        print(calls[-2:])
    """).stdout
    assert out.strip() == "[('shutdown', (), {'wait': False}), ('send_telemetry', ('library-exit',), {})]"


def test_startup_binds_the_persistence_handlers(run_python, tmp_path):
    out = run_python("""
        import gc, types
        import orva
        import orva.db.handlers as handlers
        from orva.db.events import EVENT_HANDLERS, Events, handle_event
        gc.collect()
        assert orva.register_db_handlers is handlers.register_db_handlers
        assert "register_db_handlers" not in orva.__all__
        print(sorted(h.__name__ for h in EVENT_HANDLERS[Events.SNAPSHOT_CREATED]))
        project = types.SimpleNamespace(name="stored", _selection_criteria=None, id=None)
        handle_event(Events.PROJECT_CREATED, project)
        print(project.id is not None)
    """).stdout.split("\n")
    assert out[:2] == ["['record_dataprofile', 'record_distributions', 'store_created_snapshot']", "True"]
    import sqlite3

    with sqlite3.connect(tmp_path / "orva.db") as stored:
        assert stored.execute("select project.name, users.username from project join users "
                              "on project.owner_id = users.id").fetchall() == [("stored", "demo")]
