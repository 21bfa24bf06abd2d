# Sourced by the scripts: makes the virtual environment, installs what the build and the tests need
# and builds the module into build/dev/stage. Idempotent and quick when nothing changed.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

PYTHON="${PYTHON:-python3.11}"
command -v "$PYTHON" >/dev/null || PYTHON=python3
VENV="$ROOT/.venv"

# System packages: GoogleTest for the kernel tests, ccache for fast rebuilds, PostgreSQL for the
# database tests. Installed only where missing and where we may.
need=()
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
command -v ccache >/dev/null || need+=(ccache)
compgen -G "/usr/lib/postgresql/*/bin/initdb" >/dev/null || command -v initdb >/dev/null || need+=(postgresql)
if [ ${#need[@]} -gt 0 ] && command -v apt-get >/dev/null && [ "$(id -u)" = 0 ]; then
    echo "installing ${need[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}" >/dev/null 2>&1 ||
        { apt-get update -q >/dev/null 2>&1 && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}" >/dev/null; }
fi

if [ ! -x "$VENV/bin/python" ]; then
    "$PYTHON" -m venv "$VENV"
fi
PY="$VENV/bin/python"
stamp="$VENV/.deps-$(cat pyproject.toml scripts/setup.sh | sha1sum | cut -c1-12)"
if [ ! -f "$stamp" ]; then
    "$PY" -m pip install -q --upgrade pip
    deps=$("$PY" - <<'PYEOF'
import tomllib
p = tomllib.load(open("pyproject.toml", "rb"))
reqs = list(p["build-system"]["requires"]) + list(p["project"]["dependencies"])
for extra in ("test", "postgres", "expectations"):
    reqs += p["project"]["optional-dependencies"][extra]
print("\n".join(reqs))
PYEOF
)
    echo "$deps" | tr '\n' '\0' | xargs -0 "$PY" -m pip install -q cmake ninja
    touch "$stamp"
fi
export PATH="$VENV/bin:$PATH"

BUILD="$ROOT/build/dev"
if [ ! -f "$BUILD/build.ninja" ]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DORVA_BUILD_TESTS=ON \
        -DPython_EXECUTABLE="$PY" -Dpybind11_DIR="$("$PY" -c 'import pybind11; print(pybind11.get_cmake_dir())')" >/dev/null
fi
cmake --build "$BUILD" -j "${ORVA_JOBS:-$(nproc)}"
export PYTHONPATH="$BUILD/stage${PYTHONPATH:+:$PYTHONPATH}"
