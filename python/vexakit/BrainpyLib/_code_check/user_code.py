"""The user's own code in a traced step, for the words of a refusal.

An operation of a traced program carries the call stack that made it. Its frames tell
which line of the user's file computes it (`user_frames`), and the expression there says
by which name the user's code reads a constant it computes with (`UserConstants`): the
operation `1000000 * d` made by `self.gain * (V * 1.0000001 - V)` computes with the
user's gain, where gain is 1e6 on the object that ran it.
"""

from __future__ import annotations

import ast
import functools
import importlib
import inspect
import linecache
import os
import sys
import sysconfig
from dataclasses import dataclass

import numpy as np


@dataclass(frozen=True)
class _Libraries:
    """The directories of the code that is not the user's: Python's own, the kit's and the
    libraries a step runs through (`all`); JAX's (`jax`), whose frames lie below the line
    that made an operation; and those of functions that compute an operation for the line
    that calls them, as the operator would (`thin`: JAX's, brainpy.math's)."""

    all: tuple
    jax: tuple
    thin: tuple


def _directory(name: str) -> str | None:
    try:
        module = importlib.import_module(name)
    except ImportError:
        return None
    return os.path.realpath(os.path.dirname(module.__file__)) + os.sep


def _find_libraries() -> _Libraries:
    import vexakit

    paths = sysconfig.get_paths()
    own = [os.path.realpath(paths[key]) + os.sep for key in ("stdlib", "purelib", "platlib")
           if paths.get(key)]
    own.append(os.path.realpath(os.path.dirname(vexakit.__file__)) + os.sep)
    found = {name: _directory(name) for name in ("jax", "jaxlib", "brainpy", "brainstate",
                                                  "numpy", "braintools", "brainpy.math")}
    jax_dirs = tuple(d for d in (found["jax"], found["jaxlib"]) if d)
    # BrainPy's arrays compute an operator by the classes they derive from (a unit
    # library's array): those classes' files compute it for the line that calls it.
    arrays = tuple(dict.fromkeys(_array_directories()))
    thin = jax_dirs + ((found["brainpy.math"],) if found["brainpy.math"] else ()) + arrays
    return _Libraries(all=tuple(own) + tuple(d for d in found.values() if d) + arrays,
                      jax=jax_dirs, thin=thin)


def _array_directories():
    """The directories of the classes BrainPy's array derives from."""
    try:
        from brainpy.math import Array
    except ImportError:  # pragma: no cover - a BrainPy without its array class
        return
    for klass in Array.__mro__:
        try:
            path = inspect.getfile(klass)
        except TypeError:  # a built-in class
            continue
        yield os.path.realpath(os.path.dirname(path)) + os.sep


_LIBRARIES: _Libraries | None = None


def _libraries() -> _Libraries:
    global _LIBRARIES
    if _LIBRARIES is None:
        _LIBRARIES = _find_libraries()
    return _LIBRARIES


def _within(path: str, directories) -> bool:
    return any(path.startswith(d) for d in directories)


@functools.lru_cache(maxsize=None)
def _users(path: str) -> bool:
    """Whether a frame's file is the user's: a file of no library's (code compiled from a
    text with no file, "<string>" or "", holds no line to show)."""
    return (not path.startswith("<") and not _within(path, _libraries().all)
            and os.path.isfile(path))


@functools.lru_cache(maxsize=None)
def _users_file(filename: str) -> bool:
    return _users(os.path.realpath(filename))


def user_frames(source) -> tuple[str | None, str | None]:
    """(the user's line that computes an operation itself, the user's line that led to
    it) of an equation's source information, each "file:line" or None; the first is ""
    where code of the user's compiled from a text with no file (exec, a notebook's cell)
    computes it: no line to show, and none below it."""
    try:
        frames = source.traceback.frames
    except AttributeError:
        return None, None
    first = True
    for frame in frames:
        path = os.path.realpath(frame.file_name)
        if first and _within(path, _libraries().thin):
            # JAX's own tracing, below the line that made the operation, and the functions
            # that compute an operation for the line that calls them (bm.where, an
            # operator of BrainPy's arrays), as the operator would.
            continue
        if _users(path):
            text = f"{_shown(path)}:{frame.line_num}"
            return (text, text) if first else (None, text)
        if first and not _within(path, _libraries().all):
            return "", None
        first = False
    return None, None


def _shown(path: str) -> str:
    """A file as the user finds it: relative to the working directory where it is in it."""
    relative = os.path.relpath(path)
    return path if relative.startswith("..") else relative


# --- the user's constants by name ---------------------------------------------------------

def _expression_frame(source):
    """(code, offset) of the user's frame whose expression makes an operation: computing
    it itself, or calling a function of JAX or brainpy.math that computes it (bm.maximum,
    an operator of BrainPy's arrays); None where another library's code makes it."""
    try:
        codes, offsets = source.traceback.raw_frames()
    except AttributeError:
        return None
    for code, offset in zip(codes, offsets):
        path = os.path.realpath(code.co_filename)
        if _within(path, _libraries().thin):
            continue
        return (code, offset) if _users(path) else None
    return None


def _source_of(code, offset) -> str | None:
    """The text of the expression the instruction at `offset` of `code` computes."""
    try:
        start, end, first, last = list(code.co_positions())[offset // 2]
    except (AttributeError, IndexError, ValueError):
        return None
    if None in (start, end, first, last):
        return None
    lines = linecache.getlines(code.co_filename)
    if not lines or end > len(lines) or start > end:
        return None
    # Columns count the bytes of a line in UTF-8.
    chunk = [line.encode() for line in lines[start - 1:end]]
    if start == end:
        text = chunk[0][first:last]
    else:
        text = chunk[0][first:] + b"".join(chunk[1:-1]) + chunk[-1][:last]
    return text.decode(errors="replace")


def _parsed(text: str):
    """The expression (or the statement, for x += y) `text` holds, or None."""
    for wrapped, mode in ((text, "eval"), (f"({text})", "eval"), (text.strip(), "exec")):
        try:
            return ast.parse(wrapped, mode=mode)
        except (SyntaxError, ValueError, RecursionError):  # no expression: no name
            continue
    return None


def _chain(node) -> tuple | None:
    """a.b.c as ("a", "b", "c"); None for what is no name followed by attributes."""
    names = []
    while isinstance(node, ast.Attribute):
        names.append(node.attr)
        node = node.value
    if not isinstance(node, ast.Name):
        return None
    return (node.id, *reversed(names))


def _number(value) -> bool:
    if isinstance(value, (bool, np.bool_)):
        return False
    return isinstance(value, (int, float, np.integer, np.floating))


def _operands(tree) -> list:
    """The expressions the operation an expression makes takes as operands: the two
    sides of x * y, the arguments of f(x, y) (and the object of x.f(y)), both sides of
    x += y. A name read deeper in the expression is an operand of another operation
    (self.k in self.k * x + c is the product's, not the sum's)."""
    node = tree.body if isinstance(tree, ast.Expression) else tree
    if isinstance(node, ast.Module):
        if len(node.body) != 1:
            return []
        node = node.body[0]
        if isinstance(node, ast.AugAssign):
            return [node.target, node.value]
        if isinstance(node, (ast.Expr, ast.Assign)):
            node = node.value
        else:
            return []
    if isinstance(node, ast.BinOp):
        return [node.left, node.right]
    if isinstance(node, ast.UnaryOp):
        return [node.operand]
    if isinstance(node, ast.Compare):
        return [node.left, *node.comparators]
    if isinstance(node, ast.BoolOp):
        return list(node.values)
    if isinstance(node, ast.Call):
        receiver = [node.func.value] if isinstance(node.func, ast.Attribute) else []
        return receiver + list(node.args) + [k.value for k in node.keywords]
    if isinstance(node, ast.IfExp):
        return [node.test, node.body, node.orelse]
    if isinstance(node, ast.Subscript):
        return [node.value]
    return [node]


def _reads(tree) -> tuple[set, list]:
    """The names (whole chains, self.gain) an expression's operation takes as operands,
    a sign before one (-self.gain) left off, and the numbers it writes as operands."""
    chains, literals = set(), []
    for node in _operands(tree):
        while isinstance(node, ast.UnaryOp) and isinstance(node.op, (ast.USub, ast.UAdd)):
            node = node.operand
        if isinstance(node, ast.Constant) and _number(node.value):
            literals.append(node.value)
        elif isinstance(node, (ast.Attribute, ast.Name)) and isinstance(node.ctx, ast.Load):
            chain = _chain(node)
            if chain is not None:
                chains.add(chain)
    return chains, literals


def _one_number(value):
    """A constant the user's code holds as a number (a Python or NumPy number, an array
    of one value), else None."""
    if _number(value):
        return value
    if isinstance(value, np.ndarray) or type(value).__module__.startswith("jax"):
        try:
            array = np.asarray(value)
        except Exception:  # noqa: BLE001 - an array of no values known here (a key)
            return None
        if array.size == 1 and array.dtype.kind in "iuf":
            return array.reshape(-1)[0]
    return None


def _equal(held, value) -> bool:
    """Whether the program's constant `value` is `held` as the program computes with it
    (cast to its type)."""
    target = np.asarray(value)
    if target.dtype.kind not in "iuf":
        return False
    with np.errstate(all="ignore"):
        try:
            return bool(np.asarray(held).astype(target.dtype) == target)
        except (TypeError, ValueError, OverflowError):
            return False


def _attribute(obj, name: str):
    """obj.name as it is held (running no code of a property), or a marker of none."""
    try:
        return inspect.getattr_static(obj, name)
    except AttributeError:
        return _NONE


_NONE = object()


class UserConstants:
    """The names by which the user's code reads the constants a traced step computes with,
    among the `objects` the step runs on (the network's nodes, or a part's): an attribute
    of one of them or of its class, a module-level name or a closure variable of the
    user's function, written as an operand of the operation in the user's expression."""

    def __init__(self, objects):
        self._objects = list(objects)
        self._functions: dict | None = None
        self._owners: dict = {}
        self._expressions: dict = {}

    def name(self, source, value) -> str | None:
        """The name of the constant `value` that the operation of `source` (an
        equation's source information) computes with, where the user's expression making
        it has exactly one name of that value among its operands ("-gain" for its
        negative, x - gain) and no number of it; else None (a value read through a local
        variable or computed in Python, self.gain * 2, is not tied to a name)."""
        frame = _expression_frame(source)
        if frame is None:
            return None
        reads = self._expression(*frame)
        if reads is None:
            return None
        chains, literals = reads
        if any(_equal(number, value) or _equal(-number, value) for number in literals):
            return None
        found = {}
        for chain in chains:
            for held in self._values(frame[0], chain):
                if _equal(held, value):
                    found[chain] = chain[-1]
                elif _equal(-held, value):
                    found[chain] = "-" + chain[-1]
        return next(iter(found.values())) if len(found) == 1 else None

    def _expression(self, code, offset):
        key = (code, offset)
        if key not in self._expressions:
            text = _source_of(code, offset)
            tree = _parsed(text) if text else None
            self._expressions[key] = _reads(tree) if tree is not None else None
        return self._expressions[key]

    # --- what a name holds ---------------------------------------------------------------

    def _index(self) -> None:
        """The user's functions the objects hold (their classes' methods, functions and
        methods set on them or kept in their dicts: added steps, input functions) by code,
        and the objects each method runs on."""
        functions: dict = {}
        owners: dict = {}

        def add(function, owner=None):
            if isinstance(function, staticmethod):
                function, owner = function.__func__, None
            elif isinstance(function, classmethod):
                function, owner = function.__func__, None if owner is None else type(owner)
            if inspect.ismethod(function):
                function, owner = function.__func__, function.__self__
            if not inspect.isfunction(function) or not _users_file(function.__code__.co_filename):
                return
            functions.setdefault(function.__code__, []).append(function)
            if owner is not None:
                owners.setdefault(function.__code__, []).append(owner)

        methods: dict = {}  # a class's own functions, found once a class
        objects, seen = list(self._objects), {id(o) for o in self._objects}
        for obj in objects:
            for klass in type(obj).__mro__:
                if klass not in methods:
                    # Its methods, and functions it keeps in a table (a dict) that its
                    # methods call with the object.
                    methods[klass] = [
                        inner for held in vars(klass).values()
                        for inner in (held.values() if isinstance(held, dict) else (held,))
                        if isinstance(inner, (staticmethod, classmethod))
                        or inspect.isfunction(inner)]
                for held in methods[klass]:
                    add(held, obj)
            for held in (vars(obj).values() if hasattr(obj, "__dict__") else ()):
                add(held)
                for inner in (held.values() if isinstance(held, dict) else ()):
                    add(inner)
                    if callable(inner) and hasattr(inner, "__dict__") and \
                            not inspect.isroutine(inner) and id(inner) not in seen:
                        seen.add(id(inner))
                        objects.append(inner)  # a step added around an update
        self._functions, self._owners = functions, owners

    def _values(self, code, chain: tuple) -> list:
        """The numbers `chain` (self.gain, scale, np.pi) holds in `code`."""
        if self._functions is None:
            self._index()
        functions = self._functions.get(code, [])
        base, attributes = chain[0], chain[1:]
        if code.co_argcount and base == code.co_varnames[0] and code in self._owners:
            held = list(self._owners[code])
        elif base in code.co_freevars:
            k = code.co_freevars.index(base)
            held = [f.__closure__[k].cell_contents for f in functions
                    if f.__closure__ and filled(f.__closure__[k])]
        elif base in code.co_varnames or base in code.co_cellvars:
            return []  # a local value: not known here
        elif base in code.co_names:
            scopes = [f.__globals__ for f in functions] or _module_globals(code.co_filename)
            held = [scope[base] for scope in scopes if base in scope]
        else:
            return []
        for attribute in attributes:
            held = [v for v in (_attribute(o, attribute) for o in held) if v is not _NONE]
        return [n for n in map(_one_number, held) if n is not None]


def filled(cell) -> bool:
    """Whether a closure's cell holds a value (a name bound after the function was made
    may not be yet)."""
    try:
        cell.cell_contents
    except ValueError:
        return False
    return True


@functools.lru_cache(maxsize=None)
def _module_globals(filename: str) -> list:
    """The globals of the module loaded from `filename` (a function of the user's that
    no object holds, called by one that does)."""
    path = os.path.realpath(filename)
    for module in list(sys.modules.values()):
        found = getattr(module, "__file__", None)
        if found and os.path.realpath(found) == path:
            return [vars(module)]
    return []


def method_place(obj, name: str, named: bool = True) -> str:
    """Where the user's class of `obj` defines its method `name`, as words to follow a
    text: " (in Class.name at file:line)" (without `named`, " (at file:line)"), or the
    method alone where its file is unknown; "" where BrainPy's class defines it."""
    klass = next((k for k in type(obj).__mro__ if name in vars(k)), None)
    if klass is None or (klass.__module__ or "").split(".")[0] == "brainpy":
        return ""
    line = defined_at(vars(klass)[name])
    if not named:
        return f" (at {line})" if line else ""
    return f" (in {klass.__name__}.{name}{f' at {line}' if line else ''})"


def defined_at(function) -> str | None:
    """"file:line" of a function's definition, or None where its source is unknown."""
    try:
        function = inspect.unwrap(function)
        path = os.path.realpath(inspect.getsourcefile(function))
        line = inspect.getsourcelines(function)[1]
    except (TypeError, OSError):
        return None
    return f"{_shown(path)}:{line}"
