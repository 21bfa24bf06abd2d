# Sourced by the scripts: makes the virtual environment, installs what the build and the tests need
# and builds the module into build/dev/stage. Idempotent and quick when nothing changed.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

PYTHON="${PYTHON:-python3.11}"
command -v "$PYTHON" >/dev/null || PYTHON=python3
VENV="$ROOT/.venv"

# System packages: GoogleTest for the kernel tests, ccache for fast rebuilds, PostgreSQL for the
# database tests, the 64-bit ARM cross compiler for the kernels' portability check. Installed only
# where missing and where we may.
need=()
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
command -v aarch64-linux-gnu-g++ >/dev/null || need+=(g++-aarch64-linux-gnu)
command -v ccache >/dev/null || need+=(ccache)
compgen -G "/usr/lib/postgresql/*/bin/initdb" >/dev/null || command -v initdb >/dev/null || need+=(postgresql)
if [ ${#need[@]} -gt 0 ] && command -v apt-get >/dev/null && [ "$(id -u)" = 0 ]; then
    echo "installing ${need[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}" >/dev/null 2>&1 ||
        { apt-get update -q >/dev/null 2>&1 && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}" >/dev/null; }
fi

# make_venv DIR GROUP...: the virtual environment DIR with the runtime dependencies and the groups
# named (extras of pyproject.toml, or "build": what the build needs), in one resolution as
# `pip install .[extra,...]` makes it: the newest releases the pins allow. Brought up to date when
# pyproject.toml or this script changes.
make_venv() {
    local dir="$1"
    shift
    [ -x "$dir/bin/python" ] || "$PYTHON" -m venv "$dir"
    local stamp
    stamp="$dir/.deps-$( (cat pyproject.toml scripts/setup.sh; echo "$*") | sha1sum | cut -c1-12)"
    [ -f "$stamp" ] && return
    "$dir/bin/python" -m pip install -q --upgrade pip
    "$dir/bin/python" - "$@" <<'PYEOF' | tr '\n' '\0' | xargs -0 "$dir/bin/python" -m pip install -q
import sys
import tomllib
p = tomllib.load(open("pyproject.toml", "rb"))
reqs = list(p["project"]["dependencies"])
for group in sys.argv[1:]:
    reqs += p["build-system"]["requires"] + ["cmake", "ninja"] if group == "build" else p["project"]["optional-dependencies"][group]
print("\n".join(reqs))
PYEOF
    rm -f "$dir"/.deps-*
    touch "$stamp"
}

# .venv builds the module and runs it with every extra (the expectations extra holds NumPy below 2).
make_venv "$VENV" build test postgres expectations
PY="$VENV/bin/python"
export PATH="$VENV/bin:$PATH"

BUILD="$ROOT/build/dev"
if [ ! -f "$BUILD/build.ninja" ]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DORVA_BUILD_TESTS=ON \
        -DPython_EXECUTABLE="$PY" -Dpybind11_DIR="$("$PY" -c 'import pybind11; print(pybind11.get_cmake_dir())')" >/dev/null
fi
cmake --build "$BUILD" -j "${ORVA_JOBS:-$(nproc)}"
export PYTHONPATH="$BUILD/stage${PYTHONPATH:+:$PYTHONPATH}"
