"""Float32 numbers of a model's step found as JAX finds them, without compiling anything.

The equations take a few numbers of each model from JAX: the slope of a linear equation
(`jax.grad`) and the factor of an exponential Euler step (XLA's exp). Asked of JAX, each
first use of an operation in a process compiles an XLA program, which costs more than
reading the whole network. These give the same float32 bits from NumPy:
- `slope`: reverse-mode differentiation over + - * / with JAX's transpose rules, each
  operation rounded to float32 as XLA rounds it;
- `exp`: the float32 exp of XLA's CPU kernels (a range reduction by ln 2 split in two, a
  polynomial of degree 6, a scale by 2^n) with the fused multiply-adds its compiler emits,
  each rounded once, and results below the normal numbers flushed to zero.
"""

from __future__ import annotations

import itertools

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


def exp(x):
    """exp of float32 `x` (scalar or array) to the bit as XLA's CPU kernel gives it."""
    x = np.minimum(np.maximum(np.asarray(x, dtype=np.float32), _LO), _HI)
    n = np.minimum(np.maximum(np.floor(fma(x, _LOG2E, _f32(0.5))), _f32(-127)), _f32(127))
    r = fma(n, _LN2_LO, fma(n, _LN2_HI, x))
    p = _POLY[0]
    for c in _POLY[1:]:
        p = fma(p, r, c)
    with np.errstate(over="ignore"):
        y = fma(p, r * r, r) + _f32(1.0)
        scale = ((n.astype(np.int32) + 127) << 23).astype(np.uint32).view(np.float32)
        e = y * scale
    # XLA's kernels flush results below the smallest normal number to zero.
    return np.where(e < np.finfo(np.float32).tiny, _f32(0.0), e)[()]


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
