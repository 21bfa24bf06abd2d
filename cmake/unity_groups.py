"""Writes the unity sources of the extension's binding files; prints one "kind;path" line each.

usage: unity_groups.py [--kind NAME] SRC_ROOT OUT_DIR LINES FILE...
       (FILE relative to SRC_ROOT; LINES 0: every file alone; --kind: one kind for all files)

Most of the time of compiling a binding file goes to pybind11's inline code, which a unity source
compiles once for all its files. The files of one unity source share one translation unit, so
what one file declares at file scope is seen by the files after it. The unity source therefore
renames each file's own helpers (anonymous namespace, `static`) apart with macros and undefines
the file's macros after it; what it cannot rename -- a name the file also uses qualified
(`x.name`, `ns::name`), or one a `using` declaration or directive brings into the global scope,
also through a project header -- keeps two files apart when it would mean two things in one
group. The names come from a light scan of the text, not a parse: a clash it misses fails to
compile, loudly, never silently.

Files are packed in path order, each into the first group of about LINES lines it fits, so a new
file finds a group without a list to edit. Files with loops over array data are grouped apart
("numeric"), as the build compiles the rest ("glue") with less optimisation.
"""

import os
import re
import sys

_TOKEN = re.compile(
    r"""//[^\n]*|/\*.*?\*/                     # comments
      |R"([^(\s]*)\(.*?\)\1"                   # raw string literals
      |"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*' # string and character literals
      |^[ \t]*\#[^\n]*(?:\\\n[^\n]*)*          # preprocessor lines
      |[A-Za-z_]\w*|::|->|[{}();=\[\]<>,]|\S""",
    re.S | re.M | re.X,
)
_DEFINE = re.compile(r"#\s*define\s+(\w+)(.*)", re.S)
_INCLUDE = re.compile(r'#\s*include\s+"([^"]+)"')
_ARRAY_ACCESS = re.compile(r"unchecked<|mutable_unchecked|\.data\(\)|mutable_data\(")
_CONDITIONAL = re.compile(r"^[ \t]*#[ \t]*(define|undef|if|ifdef|ifndef)\b", re.M)
_INCLUDE_LINE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*[<"][^\n]*', re.M)
_IDENT = re.compile(r"[A-Za-z_]\w*$")
_SKIP_HEAD = {"extern", "static_assert", "friend", "typedef", "namespace"}
_TYPE_KEYS = {"struct", "class", "enum", "union"}


def _declared_name(toks):
    """The name a namespace-scope declaration introduces, or None."""
    while toks and toks[0] == "template":  # drop template parameter lists
        depth, i = 0, 1
        while i < len(toks):
            depth += {"<": 1, ">": -1}.get(toks[i], 0)
            i += 1
            if depth == 0:
                break
        toks = toks[i:]
    if not toks or toks[0] in _SKIP_HEAD:
        return None
    for i, t in enumerate(toks):
        if t in _TYPE_KEYS:
            rest = [x for x in toks[i + 1:] if x not in _TYPE_KEYS]
            return rest[0] if rest and _IDENT.match(rest[0]) else None
    depth = 0
    for i, t in enumerate(toks):  # the identifier before the declarator's "(", "=", "[", "{", ";"
        if t == "<":
            depth += 1
        elif t == ">":
            depth = max(0, depth - 1)
        elif depth == 0 and t in ("(", "=", "[", "{", ";"):
            j = i - 1
            if j >= 1 and _IDENT.match(toks[j]) and toks[j - 1] not in ("::", "operator"):
                return toks[j]
            return None
    return None


class Scan:
    """What one file declares at file scope."""

    def __init__(self, path, text):
        self.includes = _INCLUDE.findall(text)
        self.include_lines = _INCLUDE_LINE.findall(text)
        # A file that defines or tests macros before its last include may configure a header:
        # its headers are not included ahead of it, nor its names renamed.
        last = text.rfind(self.include_lines[-1]) if self.include_lines else -1
        self.plain = not _CONDITIONAL.search(text, 0, max(last, 0))
        self.names = {}  # name -> meaning, for names this file puts in the global scope
        self.macros = set()  # macros the file defines
        self.directives = []  # namespaces of file-scope `using namespace`
        self.exports = {}  # namespace -> {name: meaning} of what it declares there
        self.qualified = set()  # identifiers the file uses after ".", "->" or "::"
        stack = []  # per open brace: a namespace path ("" for anonymous) or None for a block
        blocks = 0  # the None entries of the stack
        statement = []
        previous = ""
        for m in _TOKEN.finditer(text):
            t = m.group(0)
            if t[0] in "/\"'" or t.startswith('R"'):
                continue
            if t.lstrip().startswith("#"):
                d = _DEFINE.match(t.strip())
                if d:
                    self.macros.add(d.group(1))
                    self.names["#" + d.group(1)] = " ".join(d.group(2).split())
                continue
            if previous in (".", "->", "::"):
                self.qualified.add(t)
            previous = t
            if t == "}":
                if stack and stack.pop() is None:
                    blocks -= 1
                statement = []
                continue
            if blocks:  # inside a function, class or initialiser: not file scope
                if t == "{":
                    stack.append(None)
                    blocks += 1
                continue
            named = [s for s in stack if s]
            scope = "::".join(named)
            in_anon = "" in stack
            if t == "{":
                if statement[:1] == ["namespace"] and "=" not in statement:
                    stack.append("".join(statement[1:]))
                else:
                    self._declare(path, scope, in_anon, statement + ["{"])
                    stack.append(None)
                    blocks += 1
                statement = []
            elif t == ";":
                self._declare(path, scope, in_anon, statement + [";"])
                statement = []
            else:
                statement.append(t)

    def _declare(self, path, scope, in_anon, toks):
        if len(toks) < 2:
            return
        text = " ".join(toks)
        if toks[0] == "using":
            if toks[1] == "namespace":
                ns = "".join(toks[2:-1]).lstrip(":")
                if not scope:
                    self.directives.append(ns)
                return
            if "=" in toks:  # an alias: the same alias twice is fine
                meaning, name = text, toks[1]
            else:  # a using-declaration: means what it names, looked up from this scope
                target = "".join(toks[1:-1])
                meaning = target.lstrip(":") if target.startswith("::") else f"@{scope}@{target}"
                name = target.rsplit("::", 1)[-1]
            if not scope:
                self.names[name] = meaning
            else:
                self.exports.setdefault(scope, {})[name] = meaning
            return
        name = _declared_name(toks)
        if not name:
            return
        if not scope and (in_anon or "static" in toks[:3]):
            self.names[name] = path  # file-local: means something in this file only
        elif scope and "static" not in toks[:3] and not in_anon:
            self.exports.setdefault(scope, {})[name] = scope + "::" + name
        elif scope:
            self.names[name] = path

    def private(self, path):
        """The file-local names a group may rename for this file: those the file never uses
        qualified (after ".", "->" or "::"), where the name could mean something else."""
        if not self.plain:
            return []
        return sorted(n for n, m in self.names.items()
                      if m == path and not n.startswith("#") and n not in self.qualified)


def _read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


class Project:
    """The scans of every project header and source under `root`."""

    def __init__(self, root):
        self.root = root
        self.scans = {}
        for dirpath, _, names in os.walk(root):
            for n in names:
                if n.endswith((".hpp", ".h", ".cpp")):
                    self.scan(os.path.relpath(os.path.join(dirpath, n), root))
        # What each namespace declares, for `using namespace`.
        self.exports = {}
        for s in self.scans.values():
            if s:
                for ns, names in s.exports.items():
                    for name, meaning in names.items():
                        self.exports.setdefault(ns, {}).setdefault(name, meaning)

    def scan(self, rel):
        if rel not in self.scans:
            full = os.path.join(self.root, rel)
            self.scans[rel] = Scan(rel, _read(full)) if os.path.isfile(full) else None
        return self.scans[rel]


def groups(project, budget, files):
    """[[file, ...], ...]: the files in path order, each in the first group it fits."""
    scan, exports = project.scan, project.exports

    def resolve(meaning, depth=0):
        """What a using-declaration `@scope@target` names: the declaration it finds looking from
        the innermost enclosing namespace outwards (followed through further using-declarations)."""
        if not meaning.startswith("@") or depth > 8:
            return meaning
        _, scope, target = meaning.split("@", 2)
        ns, _, name = target.rpartition("::")
        parts = scope.split("::") if scope else []
        for i in range(len(parts), -1, -1):
            where = "::".join(parts[:i] + ([ns] if ns else []))
            found = exports.get(where, {}).get(name)
            if found is not None:
                return resolve(found, depth + 1)
        return target

    def meanings(rel):
        """name -> meaning of what `rel` (with its project headers) puts in the global scope, less
        the names the group renames and the macros it undefines after the file."""
        out, seen, todo = {}, set(), [rel]
        while todo:
            cur = todo.pop()
            if cur in seen:
                continue
            seen.add(cur)
            s = scan(cur)
            if not s:
                continue
            for name, meaning in s.names.items():
                out.setdefault(name, resolve(meaning))
            for ns in s.directives:
                for name, meaning in exports.get(ns, {}).items():
                    out.setdefault(name, resolve(meaning))
            todo.extend(s.includes)
        own = scan(rel)
        for name in own.private(rel):
            out.pop(name, None)
        for name in own.macros:
            out.pop("#" + name, None)
        return out

    open_groups = []  # [meanings, lines, files]
    for rel in sorted(files):
        if budget <= 0:  # no unity build: every file alone
            open_groups.append([{}, 0, [rel]])
            continue
        mine = meanings(rel)
        lines = _read(os.path.join(project.root, rel)).count("\n") + 1
        for g in open_groups:
            if g[1] + lines <= budget and all(g[0].get(k, v) == v for k, v in mine.items()):
                g[0].update(mine)
                g[1] += lines
                g[2].append(rel)
                break
        else:
            open_groups.append([dict(mine), lines, [rel]])
    return [g[2] for g in open_groups]


def unity_source(files, scans):
    """The text of a unity source compiling `files`: each file after the headers it includes,
    its file-local names renamed apart from the other files' and its macros undefined after it."""
    out = ["// Generated by cmake/unity_groups.py: do not edit."]
    for k, rel in enumerate(files):
        s = scans[rel]
        private = s.private(rel)
        out.append("")
        # The file's headers first, so that the names renamed below stay as they are in them.
        if s.plain:
            out.extend(line.strip() for line in s.include_lines
                       if '"' not in line or scans.get(line.split('"')[1]) is not None)
        out.extend(f"#define {n} {n}_u{k}" for n in private)
        out.append(f'#include "{rel}"')
        out.extend(f"#undef {n}" for n in private + sorted(s.macros))
    return "\n".join(out) + "\n"


def numeric(rel, text):
    """Whether a file has loops over array data (or is the toolkit's call path): such files keep
    the build type's optimisation; the rest, glue that calls into the interpreter, need less."""
    return rel.startswith("pykit/") or bool(_ARRAY_ACCESS.search(text))


def main(argv):
    kind = None
    if argv[0] == "--kind":  # every file of one kind, e.g. the kernels
        kind, argv = argv[1], argv[2:]
    root, out_dir, budget, files = argv[0], argv[1], int(argv[2]), argv[3:]
    root = os.path.abspath(root)
    os.makedirs(out_dir, exist_ok=True)
    kinds = {kind: list(files)} if kind else {"numeric": [], "glue": []}
    for rel in files if not kind else ():
        kinds["numeric" if numeric(rel, _read(os.path.join(root, rel))) else "glue"].append(rel)
    project = Project(root)
    written = []
    for kind, members in kinds.items():
        for i, group in enumerate(groups(project, budget, members)):
            path = os.path.join(out_dir, f"{kind}_{i:02d}.cpp")
            text = unity_source(group, project.scans)
            if not os.path.isfile(path) or _read(path) != text:  # unchanged files keep their time
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
            written.append((kind, path))
    for stale in set(os.listdir(out_dir)) - {os.path.basename(p) for _, p in written}:
        os.remove(os.path.join(out_dir, stale))
    print("\n".join(f"{kind};{path}" for kind, path in written))


if __name__ == "__main__":
    main(sys.argv[1:])
