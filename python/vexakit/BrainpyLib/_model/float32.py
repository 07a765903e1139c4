"""Float32 numbers of a model's step found as BrainPy's compiled step finds them, without
compiling anything.

The equations take a few numbers of each model as BrainPy computes them: the slope of a
linear equation (`jax.grad`) and the factor of an exponential Euler step (an exp). Asked of
JAX, each first use of an operation in a process compiles an XLA program, which costs more
than reading the whole network. These give the same float32 bits from NumPy:
- `slope`: reverse-mode differentiation over + - * / with JAX's transpose rules, each
  operation rounded to float32 as XLA rounds it;
- `exp`: the float32 exp of XLA's CPU kernels, which a compiled step runs on values it
  reads at run time (a range reduction by ln 2 split in two, a polynomial of degree 6, a
  scale by 2^n), with the fused multiply-adds its compiler emits where the processor has
  them (`xla_fuses`), and results below the normal numbers flushed to zero;
- `exp_folded`: the exp XLA computes while it compiles, of a value made of constants only
  (a BrainPy model's Python-number constants and dt): the correctly rounded one.
"""

from __future__ import annotations

import functools
import itertools
import os
import platform
import re
from decimal import Decimal, localcontext

import numpy as np

_f32 = np.float32


def fma(a, b, c):
    """a * b + c rounded once to float32 (arrays or scalars of float32)."""
    a, b, c = (np.asarray(v, dtype=np.float64) for v in (a, b, c))
    product = a * b  # exact: two 24-bit significands
    total = product + c
    # The double sum's rounding error, exactly (Knuth's two-sum).
    back = total - product
    error = (product - (total - back)) + (c - back)
    # Rounded to odd in 53 bits and then to nearest in 24 is the exact sum rounded once.
    even = (total.view(np.int64) & 1) == 0
    toward = np.where(error > 0, np.inf, -np.inf)
    total = np.where((error != 0) & even, np.nextafter(total, toward), total)
    return total.astype(np.float32)


# XLA's float32 exp: clamps, log2(e), ln 2 as a high and a low part, the polynomial.
_LO, _HI = _f32(-87.8), _f32(88.8)
_LOG2E = np.uint32(0x3FB8AA3B).view(np.float32)
_LN2_HI = -np.uint32(0x3F318000).view(np.float32)
_LN2_LO = -np.uint32(0xB95E8083).view(np.float32)
_POLY = tuple(np.uint32(bits).view(np.float32) for bits in (
    0x39506967, 0x3AB743CE, 0x3C088908, 0x3D2AA9C1, 0x3E2AAAAA, 0x3F000000))


def _multiply_add(a, b, c):
    """a * b + c with the product and the sum each rounded to float32."""
    a, b, c = (np.asarray(v, dtype=np.float32) for v in (a, b, c))
    return (a * b + c).astype(np.float32)


# The instruction sets XLA may be held to (XLA_FLAGS --xla_cpu_max_isa) that have no fused
# multiply-add: with them, its CPU code rounds every product and sum apart.
_UNFUSED_ISAS = ("SSE4_2", "AVX")


@functools.lru_cache(maxsize=None)
def _fuses(flags: str, machine: str, has_fma3: bool) -> bool:
    held = re.findall(r"--xla_cpu_max_isa=(\w+)", flags)
    if held and held[-1].upper() in _UNFUSED_ISAS:
        return False
    if machine.lower() in ("x86_64", "amd64", "i386", "i686", "x86"):
        return has_fma3
    return True  # the 64-bit ARM processors XLA compiles for all have it


def xla_fuses() -> bool:
    """Whether XLA's CPU code on this machine fuses a product into the sum it feeds (one
    rounding): where the processor has fused multiply-add and XLA_FLAGS does not hold XLA
    to an instruction set without it."""
    from numpy._core._multiarray_umath import __cpu_features__ as features

    return _fuses(os.environ.get("XLA_FLAGS", ""), platform.machine(),
                  bool(features.get("FMA3", False)))


def exp(x, fused: bool | None = None):
    """exp of float32 `x` (scalar or array) to the bit as XLA's CPU kernel gives it: with
    fused multiply-adds, or (`fused` False) each product and sum rounded apart, as XLA's
    code does on this machine when `fused` is None (`xla_fuses`)."""
    step = fma if (xla_fuses() if fused is None else fused) else _multiply_add
    x = np.minimum(np.maximum(np.asarray(x, dtype=np.float32), _LO), _HI)
    n = np.minimum(np.maximum(np.floor(step(x, _LOG2E, _f32(0.5))), _f32(-127)), _f32(127))
    r = step(n, _LN2_LO, step(n, _LN2_HI, x))
    p = _POLY[0]
    for c in _POLY[1:]:
        p = step(p, r, c)
    with np.errstate(over="ignore"):
        y = step(p, r * r, r) + _f32(1.0)
        scale = ((n.astype(np.int32) + 127) << 23).astype(np.uint32).view(np.float32)
        e = y * scale
    # XLA's kernels flush results below the smallest normal number to zero.
    return np.where(e < np.finfo(np.float32).tiny, _f32(0.0), e)[()]


def exp_folded(x):
    """exp of float32 `x` (scalar or array) as XLA computes it at compile time, for a value
    made of constants: the exact exp rounded once to float32 (for results in the normal
    range). The double-precision exp is within a few of its units of the exact value, so
    its rounding is that of the exact value except next to a midpoint of two float32
    numbers; there the exact value decides."""
    x = np.asarray(x, dtype=np.float32)
    with np.errstate(over="ignore"):
        wide = np.exp(x.astype(np.float64))
        y = wide.astype(np.float32)
    up = np.nextafter(y, np.float32(np.inf)).astype(np.float64)
    down = np.nextafter(y, np.float32(-np.inf)).astype(np.float64)
    y64 = y.astype(np.float64)
    # Midpoints of float32 neighbours are exact in double precision.
    near = np.minimum(np.abs(wide - (y64 + up) / 2), np.abs(wide - (y64 + down) / 2))
    doubtful = np.isfinite(wide) & (near <= np.abs(wide) * 2.0 ** -45)
    if doubtful.any():
        y = np.array(y, copy=True)
        with localcontext() as context:
            context.prec = 40
            for i in zip(*np.nonzero(doubtful)) if y.ndim else [()]:
                exact = Decimal(float(x[i])).exp()
                nearest = min((np.nextafter(y[i], np.float32(-np.inf)), y[i],
                               np.nextafter(y[i], np.float32(np.inf))),
                              key=lambda c: abs(Decimal(float(c)) - exact))
                y[i] = nearest
    return y[()]


class _Traced:
    """A float32 value computed from the argument being differentiated, with the
    cotangent rule of each operation that made it (JAX's transposes)."""

    __slots__ = ("value", "inputs", "order")
    __array_ufunc__ = None  # NumPy numbers defer to these operators
    _count = itertools.count()

    def __init__(self, value, inputs=()):
        self.value = _f32(value)
        self.inputs = inputs  # (node, cotangent -> node's cotangent) pairs
        self.order = next(_Traced._count)

    def __add__(self, other):
        return _combine(self, other, np.add, lambda ct: ct, lambda ct: ct)

    __radd__ = __add__

    def __sub__(self, other):
        return _combine(self, other, np.subtract, lambda ct: ct, lambda ct: -ct)

    def __rsub__(self, other):
        return _combine(other, self, np.subtract, lambda ct: ct, lambda ct: -ct)

    def __mul__(self, other):
        return _combine(self, other, np.multiply, lambda ct: ct * _value(other),
                        lambda ct: _value(self) * ct)

    def __rmul__(self, other):
        return _combine(other, self, np.multiply, lambda ct: ct * _value(self),
                        lambda ct: _value(other) * ct)

    def __truediv__(self, other):
        if isinstance(other, _Traced):
            raise TypeError("slope: the variable divides; the equation is not linear in it")
        return _combine(self, other, np.divide, lambda ct: ct / _value(other), None)

    def __neg__(self):
        return _Traced(-self.value, ((self, lambda ct: -ct),))

    def __pos__(self):
        return self


def _value(x):
    return x.value if isinstance(x, _Traced) else _f32(x)


def _combine(a, b, op, rule_a, rule_b):
    inputs = tuple((node, rule) for node, rule in ((a, rule_a), (b, rule_b))
                   if isinstance(node, _Traced))
    return _Traced(op(_value(a), _value(b)), inputs)


def slope(func, *at) -> float:
    """The derivative of `func` in its first argument at `at`, in float32 to the bit as
    `jax.grad` finds it, for functions of + - * / whose variable never divides."""
    x = _Traced(at[0])
    out = func(x, *(_f32(a) for a in at[1:]))
    if not isinstance(out, _Traced):
        return 0.0
    cotangents = {out.order: _f32(1.0)}
    pending = {out.order: out}
    # Backward in the reverse of the order the values were made, as JAX walks its program.
    while pending:
        node = pending.pop(max(pending))
        ct = cotangents.pop(node.order)
        if node is x:
            return float(ct)
        for parent, rule in node.inputs:
            part = _f32(rule(ct))
            if parent.order in cotangents:
                cotangents[parent.order] = cotangents[parent.order] + part
            else:
                cotangents[parent.order] = part
                pending[parent.order] = parent
    return 0.0
