import os
import subprocess
import sys
import tempfile
import textwrap

import pytest

# Importing the package opens the local database (the telemetry switch lives there): never let
# the tests reach the user's real data directory, nor a real telemetry endpoint.
_TMP = tempfile.mkdtemp(prefix="orva-tests-")
os.environ.setdefault("ORVA_DSN", "sqlite:///" + os.path.join(_TMP, "orva.db"))
os.environ.setdefault("XDG_DATA_HOME", os.path.join(_TMP, "xdg"))
os.environ["ORVA_TELEMETRY_SERVER"] = "http://127.0.0.1:9"


@pytest.fixture
def run_python(tmp_path):
    """Runs a snippet in a fresh interpreter (import-time behaviour) and returns its result."""

    def run(code, env=None, check=True):
        full_env = dict(os.environ)
        # Each snippet gets its own database and data directory unless the test names them.
        full_env["ORVA_DSN"] = "sqlite:///" + str(tmp_path / "orva.db")
        full_env["XDG_DATA_HOME"] = str(tmp_path / "xdg")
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


class StandInDashboard:
    """A local HTTP server that plays the dashboard: it records every POST (path, headers, JSON
    body in its order) and answers each path with the status and body set in `replies`."""

    def __init__(self):
        import http.server
        import json
        import threading

        self.requests = []
        self.replies = {}  # path -> (status, body), body a JSON-able value or bytes; or a function of the handler
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                raw = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                try:
                    body = json.loads(raw) if raw else None
                except ValueError:
                    body = raw
                outer.requests.append({"path": self.path, "headers": dict(self.headers), "json": body})
                answer = outer.replies.get(self.path, (200, {}))
                if callable(answer):  # a misbehaving server writes its own answer
                    return answer(self)
                status, reply = answer
                data = reply if isinstance(reply, bytes) else json.dumps(reply).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def paths(self):
        return [r["path"] for r in self.requests]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def dashboard():
    server = StandInDashboard()
    yield server
    server.close()


@pytest.fixture
def closed_port():
    """An address on 127.0.0.1 where nothing listens."""
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return "http://127.0.0.1:%d" % port


@pytest.fixture
def announced():
    """Every event raised during the test, with its arguments, in order."""
    from orva.db.events import add_global_handler, remove_global_handler

    seen = []

    def record(event, *args):
        seen.append((event, args))

    add_global_handler(record)
    yield seen
    remove_global_handler(record)
