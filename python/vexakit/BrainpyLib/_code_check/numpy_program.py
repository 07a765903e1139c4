"""The operations of a traced JAX program (a jaxpr) computed with NumPy, compiling nothing.

Computing a traced step's operations with JAX compiles an XLA program for every operation
it meets at a new shape, which costs far more than reading the whole network. Each rule
here computes one operation with NumPy in the program's own dtypes (float32 arithmetic
rounded as IEEE rounds it; exp and the like within an ulp or two of XLA's): the
comparison of traced steps (`step_programs`) folds the operations on constants with
them. `evaluate` runs a whole program so, one operation after another; an operation
without a rule is handed to JAX itself (which compiles that one operation).
"""

from __future__ import annotations

import numpy as np

try:  # JAX's public home of the jaxpr types
    from jax.extend.core import ClosedJaxpr, Literal
except ImportError:  # pragma: no cover - older JAX
    from jax.core import ClosedJaxpr, Literal


def _integer_pow(x, y: int):
    """x ** y by repeated squaring, as JAX lowers integer_pow (x * x * x for 3)."""
    reciprocal, y = y < 0, abs(y)
    acc = None
    while y > 0:
        if y & 1:
            acc = x if acc is None else acc * x
        y >>= 1
        if y > 0:
            x = x * x
    if acc is None:
        return np.ones_like(x)
    return 1 / acc if reciprocal else acc


def _logical(name: str):
    logical, bitwise = getattr(np, "logical_" + name), getattr(np, "bitwise_" + name)
    return lambda a, b: logical(a, b) if a.dtype == bool else bitwise(a, b)


def _broadcast_in_dim(x, shape, broadcast_dimensions, **_):
    kept = [1] * len(shape)
    for axis, size in zip(broadcast_dimensions, np.shape(x)):
        kept[axis] = size
    return np.broadcast_to(np.reshape(x, kept), shape)


def _slice(x, start_indices, limit_indices, strides=None, **_):
    strides = strides or (1,) * len(start_indices)
    return x[tuple(slice(a, b, s) for a, b, s in zip(start_indices, limit_indices, strides))]


def _select_n(which, *cases):
    if which.dtype == bool:
        return np.where(which, cases[1], cases[0])
    return np.choose(which, cases)


def _convert(x, dtype):
    """x in `dtype` as XLA converts it: a real number to an integer type truncated toward
    zero and saturated at the type's range, NaN to 0 (NumPy's cast wraps round or gives
    the type's least value there)."""
    x, dtype = np.asarray(x), np.dtype(dtype)
    if x.dtype.kind == "f" and dtype.kind in "iu":
        limits = np.iinfo(dtype)
        with np.errstate(invalid="ignore"):
            x = np.clip(np.trunc(np.nan_to_num(x, nan=0.0)), limits.min, limits.max)
        # The type's greatest value may round up in the float (2**31 - 1 in float32).
        ok = x < float(limits.max)
        return np.where(ok, x, 0).astype(dtype) + np.where(ok, 0, limits.max).astype(dtype)
    return x.astype(dtype)


def _reduce(fn):
    return lambda x, axes, **_: fn(x, axis=tuple(axes))


UNARY_OPERATIONS = {
    "neg": np.negative, "abs": np.abs, "sign": np.sign, "floor": np.floor, "ceil": np.ceil,
    "exp": np.exp, "exp2": np.exp2, "log": np.log, "log1p": np.log1p, "expm1": np.expm1,
    "tanh": np.tanh, "sqrt": np.sqrt, "cbrt": np.cbrt, "sin": np.sin, "cos": np.cos,
    "tan": np.tan, "asin": np.arcsin, "acos": np.arccos, "atan": np.arctan, "sinh": np.sinh,
    "cosh": np.cosh, "asinh": np.arcsinh, "acosh": np.arccosh, "atanh": np.arctanh,
    "is_finite": np.isfinite, "not": lambda x: np.logical_not(x) if x.dtype == bool
    else np.invert(x), "square": np.square, "rsqrt": lambda x: 1 / np.sqrt(x),
    "logistic": lambda x: 1 / (1 + np.exp(-x)), "stop_gradient": lambda x: x,
    "copy": np.copy, "copy_p": np.copy, "optimization_barrier": lambda x: x,
}
BINARY_OPERATIONS = {
    "add": np.add, "add_any": np.add, "sub": np.subtract, "mul": np.multiply,
    "max": np.maximum, "min": np.minimum, "pow": np.power, "atan2": np.arctan2,
    "rem": np.fmod, "nextafter": np.nextafter, "eq": np.equal, "ne": np.not_equal,
    "lt": np.less, "le": np.less_equal, "gt": np.greater, "ge": np.greater_equal,
    "and": _logical("and"), "or": _logical("or"), "xor": _logical("xor"),
}
_WITH_PARAMS = {
    "integer_pow": lambda x, y, **_: _integer_pow(x, y),
    "convert_element_type": lambda x, new_dtype, **_: _convert(x, new_dtype),
    "broadcast_in_dim": _broadcast_in_dim,
    "reshape": lambda x, new_sizes, **_: np.reshape(x, new_sizes),
    "squeeze": lambda x, dimensions, **_: np.squeeze(x, axis=tuple(dimensions)),
    "transpose": lambda x, permutation, **_: np.transpose(x, permutation),
    "slice": _slice,
    "reduce_sum": _reduce(np.sum), "reduce_max": _reduce(np.max),
    "reduce_min": _reduce(np.min), "reduce_prod": _reduce(np.prod),
    "reduce_and": _reduce(np.all), "reduce_or": _reduce(np.any),
    "iota": lambda dtype, shape, dimension, **_: _broadcast_in_dim(
        np.arange(shape[dimension], dtype=dtype), shape, (dimension,)),
}
# Primitives of several results whose forward value is plain: BrainPy's spike function in
# training mode (a surrogate gradient's forward step).
_SEVERAL = {
    "heaviside_surrogate_gradient": lambda x, dx: [np.asarray(x >= 0, dtype=x.dtype)],
}
# The parameters under which a primitive that calls a program of its own holds it, and
# the primitives that call it once on their operands as they are (a jit, a custom
# derivative's forward program, a rematerialised block). Others that hold a program
# (scan's loop body, a map over an axis) are JAX's own to compute.
CALLED_PROGRAM_KEYS = ("jaxpr", "call_jaxpr", "fun_jaxpr")
CALLING_PRIMITIVES = frozenset(("jit", "pjit", "closed_call", "core_call", "custom_jvp_call",
                                "custom_vjp_call", "custom_vjp_call_jaxpr", "checkpoint",
                                "remat", "remat2"))


def by_numpy(eqn, args):
    name, params = eqn.primitive.name, eqn.params
    if name in UNARY_OPERATIONS:
        return UNARY_OPERATIONS[name](args[0])
    if name in BINARY_OPERATIONS:
        return BINARY_OPERATIONS[name](args[0], args[1])
    if name == "div":
        a, b = args
        if a.dtype.kind == "f":
            return np.divide(a, b)
        return None  # integer division rounds toward zero: JAX's own
    if name in _WITH_PARAMS:
        return _WITH_PARAMS[name](*args, **params)
    if name == "select_n":
        return _select_n(*args)
    if name == "clamp":
        low, x, high = args
        return np.minimum(np.maximum(x, low), high)
    if name == "concatenate":
        return np.concatenate(args, axis=params["dimension"])
    if name in _SEVERAL:
        return _SEVERAL[name](*args)
    if name == "cond":
        index, operands = int(np.asarray(args[0])), args[1:]
        return evaluate(params["branches"][index], *operands)
    for key in CALLED_PROGRAM_KEYS if name in CALLING_PRIMITIVES else ():
        called = params.get(key)
        if called is not None:
            if isinstance(called, ClosedJaxpr):
                return evaluate(called, *args)
            if hasattr(called, "eqns"):  # an open program: its constants come first
                return _run(called, (), args)
    return None


def _by_jax(eqn, args):
    """The operation computed by JAX itself, for a primitive without a rule here."""
    import jax.numpy as jnp

    out = eqn.primitive.bind(*[jnp.asarray(a) for a in args], **eqn.params)
    return [np.asarray(o) for o in out] if eqn.primitive.multiple_results else np.asarray(out)


def _run(jaxpr, consts, args):
    env = {}

    def read(var):
        if isinstance(var, Literal):
            return np.asarray(var.val, dtype=var.aval.dtype)
        return env[var]

    def write(var, value):
        env[var] = np.asarray(value, dtype=var.aval.dtype)

    for var, value in zip(jaxpr.constvars, consts):
        write(var, value)
    for var, value in zip(jaxpr.invars, args):
        write(var, value)
    for eqn in jaxpr.eqns:
        values = [read(v) for v in eqn.invars]
        out = by_numpy(eqn, values)
        if out is None:
            out = _by_jax(eqn, values)
        if not eqn.primitive.multiple_results:
            out = [out]
        for var, value in zip(eqn.outvars, out):
            if type(var).__name__ != "DropVar":
                write(var, value)
    return [read(v) for v in jaxpr.outvars]


def evaluate(closed: ClosedJaxpr, *args) -> list[np.ndarray]:
    """The results of the traced program `closed` on the arrays `args`, by NumPy."""
    with np.errstate(all="ignore"):
        return _run(closed.jaxpr, [np.asarray(c) for c in closed.consts], args)
