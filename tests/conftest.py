import os
import subprocess
import sys
import textwrap

import pytest


@pytest.fixture
def run_python(tmp_path):
    """Runs a snippet in a fresh interpreter (import-time behaviour) and returns its result."""

    def run(code, env=None, check=True):
        full_env = dict(os.environ)
        full_env.update(env or {})
        # The child runs elsewhere: give it the very module this process imported.
        import orva
        stage = os.path.dirname(os.path.dirname(orva.__file__))
        full_env["PYTHONPATH"] = os.pathsep.join([stage, full_env.get("PYTHONPATH", "")])
        proc = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True, text=True, env=full_env, cwd=tmp_path, timeout=300,
        )
        if check and proc.returncode != 0:
            raise AssertionError(f"snippet failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
        return proc

    return run
