"""No test module keeps an object of the extension from the time it is loaded: pytest's
rewritten test modules keep their globals past the interpreter's cleanup once torch has
been loaded in the worker (saiunit loads it from BrainPy's random state), and nanobind
then reports every bound instance still alive, its type and its methods as leaked when
the interpreter ends. A test makes such objects when it runs, not at module level."""

import dataclasses
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent


def _bound(obj) -> bool:
    """An instance of a class the extension binds (nanobind's metaclass made it)."""
    meta = type(type(obj))
    return not isinstance(obj, type) and (meta.__module__, meta.__name__) == ("nanobind", "nb_type")


def _children(obj):
    if isinstance(obj, dict):
        return list(obj.values())
    if isinstance(obj, (list, tuple, set, frozenset)):
        return list(obj)
    if dataclasses.is_dataclass(obj) and not isinstance(obj, type):
        return [getattr(obj, f.name) for f in dataclasses.fields(obj)]
    closure = getattr(obj, "__closure__", None)
    if closure and callable(obj):
        return [cell.cell_contents for cell in closure if cell.cell_contents is not None]
    return []


def _held(module) -> list[str]:
    """Paths from `module`'s globals to the bound objects it holds (its own containers,
    dataclasses and closures, not other modules)."""
    found, seen = [], set()
    stack = [(name, value) for name, value in vars(module).items() if not name.startswith("__")]
    while stack:
        path, obj = stack.pop()
        if id(obj) in seen or isinstance(obj, type(sys)):
            continue
        seen.add(id(obj))
        if _bound(obj):
            found.append(path)
            continue
        stack += [(f"{path}[{k}]", child) for k, child in enumerate(_children(obj))]
    return found


def test_test_modules_hold_no_object_of_the_extension():
    modules = [m for m in list(sys.modules.values())
               if getattr(m, "__file__", None) and Path(m.__file__).resolve().parent == HERE]
    assert len(modules) > 1
    held = {m.__name__: paths for m in modules if (paths := _held(m))}
    assert not held, held
