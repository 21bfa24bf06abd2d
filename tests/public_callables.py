"""Every public callable of the package: the objects named in `orva.__all__` and in the `__all__` of
each of its modules, and the constructors, methods, class methods and static methods of the public
classes the package defines."""
import importlib
import inspect
import pathlib
import re

import orva

SRC = pathlib.Path(__file__).resolve().parent.parent / "src" / "orva"


def module_names():
    """The name of every module the package serves, as its sources register them."""
    names = set()
    for path in SRC.rglob("*.cpp"):
        names.update(re.findall(r'ORVA_MODULE(?:_PART)?\("([^"]+)"', path.read_text()))
    return ["orva"] + sorted(n for n in names if not n.rsplit(".", 1)[-1].startswith("_"))


def public_objects():
    """(dotted name, object) for each distinct object a module lists in `__all__`."""
    seen, out = set(), []
    for name in module_names():
        module = importlib.import_module(name)
        for attr in getattr(module, "__all__", ()):
            obj = getattr(module, attr)
            if callable(obj) and id(obj) not in seen:
                seen.add(id(obj))
                out.append((f"{name}.{attr}", obj))
    return out


def is_pykit_function(obj):
    return type(obj) is type(orva.load_sample)


def _members(cls):
    """(name, raw class attribute) of the public members and `__init__` that `cls` defines itself."""
    for name, value in vars(cls).items():
        if name == "__init__" or not name.startswith("_"):
            yield name, value


def public_callables():
    """(dotted name, callable as it is called, bound object or None) for every public callable whose
    calls the package binds: module functions, and the constructors, methods, class methods and
    static methods of public classes, taken unbound (an instance method takes `self` first)."""
    out, seen = [], set()

    def add(label, fn):
        target = inspect.unwrap(fn)
        if is_pykit_function(target) and id(target) not in seen:
            seen.add(id(target))
            out.append((label, fn))

    for label, obj in public_objects():
        if isinstance(obj, type):
            if not obj.__module__.startswith("orva"):
                continue
            for klass in obj.__mro__:
                if not klass.__module__.startswith("orva"):
                    continue
                for name, raw in _members(klass):
                    if isinstance(raw, (classmethod, staticmethod)):
                        raw = raw.__func__
                    if callable(raw):
                        add(f"{klass.__module__}.{klass.__qualname__}.{name}", raw)
        else:
            add(label, obj)
    return out
