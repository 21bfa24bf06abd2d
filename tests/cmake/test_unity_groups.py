"""The unity-source generator (cmake/unity_groups.py), run as CMake runs it, on small source trees
compiled and linked with the system compiler."""

import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "cmake" / "unity_groups.py"
CXX = shutil.which("c++")
needs_cxx = pytest.mark.skipif(CXX is None, reason="no C++ compiler (c++) on PATH")


def generate(src, out, budget, files, kind=None):
    """[(kind, [file, ...]), ...]: the unity sources the script writes, as CMake calls it."""
    cmd = [sys.executable, str(SCRIPT)] + (["--kind", kind] if kind else [])
    cmd += [str(src), str(out), str(budget)] + list(files)
    res = subprocess.run(cmd, capture_output=True, text=True, check=True)
    sources = []
    for line in res.stdout.strip().splitlines():
        k, path = line.split(";", 1)
        members = [l.split('"')[1] for l in Path(path).read_text().splitlines()
                   if l.startswith('#include "') and l.split('"')[1].endswith(".cpp")]
        sources.append((k, path, members))
    return sources


def build_and_run(src, sources, calls):
    """Compiles the unity sources with a main printing each of `calls` (functions returning int)."""
    main = src.parent / "main.cpp"
    main.write_text("#include <cstdio>\n" + "".join(f"int {c}();\n" for c in calls)
                    + "int main() {\n"
                    + "".join(f'  std::printf("%d\\n", {c}());\n' for c in calls) + "}\n")
    exe = src.parent / "prog"
    res = subprocess.run([CXX, "-std=c++20", "-I", str(src), "-o", str(exe), str(main)]
                         + [p for _, p, _ in sources], capture_output=True, text=True)
    assert res.returncode == 0, res.stderr
    out = subprocess.run([str(exe)], capture_output=True, text=True, check=True).stdout
    return [int(x) for x in out.split()]


@pytest.fixture
def tree(tmp_path):
    """write(files) -> the source root holding `files` ({relative path: text})."""
    src = tmp_path / "src"

    def write(files):
        for rel, text in files.items():
            p = src / rel
            p.parent.mkdir(parents=True, exist_ok=True)
            p.write_text(textwrap.dedent(text))
        return src

    return write


def groups_of(sources):
    return [members for _, _, members in sources]


# A header type with a member of the same name as the files' helper.
POINT = {"point.hpp": "#pragma once\nstruct Point { int helper; };\n"}


@needs_cxx
@pytest.mark.parametrize(
    "a, b, together",
    [
        # Both helpers renamed apart: one unity source, each file calls its own.
        ("namespace {\nint helper() { return 1; }\n}\nint a() { return helper(); }\n",
         "static int helper() { return 2; }\nint b() { return helper(); }\n", True),
        # A helper also used after "." (here a header type's member) cannot be renamed.
        ('#include "point.hpp"\nstatic int helper() { return 1; }\n'
         "int a() { Point p{0}; return p.helper + helper(); }\n",
         '#include "point.hpp"\nstatic int helper() { return 2; }\n'
         "int b() { Point p{0}; return p.helper + helper(); }\n", False),
        # ... after "->"
        ('#include "point.hpp"\nstatic int helper() { return 1; }\n'
         "int a() { Point p{0}; Point* q = &p; return q->helper + helper(); }\n",
         '#include "point.hpp"\nstatic int helper() { return 2; }\n'
         "int b() { Point p{0}; Point* q = &p; return q->helper + helper(); }\n", False),
        # ... after "::"
        ("namespace {\nint helper() { return 1; }\n}\nint a() { return ::helper(); }\n",
         "namespace {\nint helper() { return 2; }\n}\nint b() { return ::helper(); }\n", False),
        # A using-declaration or directive brings a different `helper` into each file.
        ("namespace xa {\ninline int helper() { return 1; }\n}\nusing xa::helper;\n"
         "int a() { return helper(); }\n",
         "namespace xb {\ninline int helper() { return 2; }\n}\nusing xb::helper;\n"
         "int b() { return helper(); }\n", False),
        ("namespace xa {\ninline int helper() { return 1; }\n}\nusing namespace xa;\n"
         "int a() { return helper(); }\n",
         "namespace xb {\ninline int helper() { return 2; }\n}\nusing namespace xb;\n"
         "int b() { return helper(); }\n", False),
    ],
    ids=["renamed", "after-dot", "after-arrow", "after-scope", "using-decl", "using-namespace"],
)
def test_same_helper_name_in_two_files(tree, tmp_path, a, b, together):
    src = tree({**POINT, "a.cpp": a, "b.cpp": b})
    sources = generate(src, tmp_path / "out", 1000, ["a.cpp", "b.cpp"])
    assert groups_of(sources) == ([["a.cpp", "b.cpp"]] if together else [["a.cpp"], ["b.cpp"]])
    assert build_and_run(src, sources, ["a", "b"]) == [1, 2]


def _lines(n, name):
    return f"int {name}() {{ return {len(name)}; }}\n" + "// filler\n" * (n - 1)


@needs_cxx
@pytest.mark.parametrize(
    "budget, expected",
    [
        (0, [["a.cpp"], ["b.cpp"], ["c.cpp"]]),  # no unity build: each file alone
        (25, [["a.cpp", "b.cpp"], ["c.cpp"]]),  # 11 + 11 lines fit, a third does not
        (21, [["a.cpp"], ["b.cpp"], ["c.cpp"]]),
        (1000, [["a.cpp", "b.cpp", "c.cpp"]]),
    ],
)
def test_size_limit_splits_groups(tree, tmp_path, budget, expected):
    src = tree({"a.cpp": _lines(10, "a"), "b.cpp": _lines(10, "bb"), "c.cpp": _lines(10, "ccc")})
    sources = generate(src, tmp_path / "out", budget, ["c.cpp", "a.cpp", "b.cpp"])
    assert groups_of(sources) == expected
    assert build_and_run(src, sources, ["a", "bb", "ccc"]) == [1, 2, 3]


NUMERIC = "int num() { static int v[3] = {1, 2, 3}; struct { int* data() { return v; } } s;\n" \
          "  int t = 0; for (int i = 0; i < 3; ++i) t += s.data()[i]; return t; }\n"


@pytest.mark.parametrize(
    "kind, expected",
    [
        (None, [("numeric", ["numeric.cpp", "pykit/call.cpp"]), ("glue", ["glue.cpp"])]),
        ("kernels", [("kernels", ["glue.cpp", "numeric.cpp", "pykit/call.cpp"])]),
    ],
)
def test_numeric_and_glue_kinds(tree, tmp_path, kind, expected):
    src = tree({"numeric.cpp": NUMERIC, "glue.cpp": "int glue() { return 4; }\n",
                "pykit/call.cpp": "int call() { return 5; }\n"})
    out = tmp_path / "out"
    sources = generate(src, out, 1000, ["glue.cpp", "numeric.cpp", "pykit/call.cpp"], kind)
    assert [(k, m) for k, _, m in sources] == expected
    assert [Path(p).name for _, p, _ in sources] == [f"{k}_00.cpp" for k, _ in expected]
    assert sorted(os.listdir(out)) == sorted(f"{k}_00.cpp" for k, _ in expected)
    if CXX:
        assert build_and_run(src, sources, ["num", "glue", "call"]) == [6, 4, 5]


@needs_cxx
def test_macro_set_before_includes_keeps_include_order(tree, tmp_path):
    # configured.cpp sets SCALE before including scaled.hpp: its include stays after the define.
    src = tree({
        "scaled.hpp": "#pragma once\n#ifndef SCALE\n#define SCALE 1\n#endif\n"
                      "inline int scaled() { return 6 * SCALE; }\n",
        "a.cpp": "static int helper() { return 1; }\nint a() { return helper(); }\n",
        "configured.cpp": '#define SCALE 7\n#include "scaled.hpp"\n'
                          "static int helper() { return scaled(); }\n"
                          "int configured() { return helper(); }\n",
    })
    sources = generate(src, tmp_path / "out", 1000, ["a.cpp", "configured.cpp"])
    assert groups_of(sources) == [["a.cpp", "configured.cpp"]]
    assert build_and_run(src, sources, ["a", "configured"]) == [1, 42]


@needs_cxx
def test_macros_do_not_leak_into_next_file(tree, tmp_path):
    src = tree({
        "a.cpp": "#include <cstddef>\n#define LIMIT 3\nint a() { return LIMIT; }\n",
        "b.cpp": "int LIMIT = 5;\nint b() { return LIMIT; }\n",
    })
    sources = generate(src, tmp_path / "out", 1000, ["a.cpp", "b.cpp"])
    assert groups_of(sources) == [["a.cpp", "b.cpp"]]
    assert build_and_run(src, sources, ["a", "b"]) == [3, 5]


@pytest.mark.parametrize(
    "kind, dirs",
    [(None, ("pykit", "orva")), ("kernels", ("kernels",))],
    ids=["bindings", "kernels"],
)
def test_project_sources_placed_exactly_once(tmp_path, kind, dirs):
    src = ROOT / "src"
    files = sorted(str(p.relative_to(src)) for d in dirs for p in (src / d).rglob("*.cpp"))
    assert files
    sources = generate(src, tmp_path / "out", 3500, files, kind)
    placed = [m for _, _, members in sources for m in members]
    assert sorted(placed) == files
    assert {k for k, _, _ in sources} <= ({kind} if kind else {"numeric", "glue"})
