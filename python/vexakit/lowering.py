"""Lowering of update functions to StableHLO text with JAX.

An update function is a plain JAX function of scalar arguments. The compiler reads its
argument names and the StableHLO text that JAX prints for it.
"""

from __future__ import annotations

import inspect
from dataclasses import dataclass
from typing import Callable, Sequence

import jax
import jax.numpy as jnp


@dataclass(frozen=True)
class Lowered:
    """One update function as the compiler sees it."""

    name: str
    arg_names: tuple[str, ...]
    stablehlo: str


def arg_names(func: Callable) -> tuple[str, ...]:
    """Parameter names from the signature (defaults never become part of a name)."""
    params = inspect.signature(func).parameters.values()
    names = []
    for p in params:
        if p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD):
            raise TypeError(f"函数参数没有名字: {func!r} takes *{p.name}")
        names.append(p.name)
    return tuple(names)


def lower(func: Callable, name: str | None = None, dtype=jnp.float32,
          names: Sequence[str] | None = None) -> Lowered:
    """StableHLO text of `func` applied to scalars of `dtype`, every argument kept."""
    names = tuple(names) if names is not None else arg_names(func)
    example = [jax.ShapeDtypeStruct((), dtype) for _ in names]
    lowered = jax.jit(func, keep_unused=True).lower(*example)
    text = str(lowered.compiler_ir(dialect="stablehlo"))
    return Lowered(name or getattr(func, "__name__", "f"), names, text)


def lower_update(func: Callable) -> Lowered:
    """StableHLO text of an update function as the neuron-equation compilers read it.

    Every parameter stays an argument of the lowered program, and the example arguments
    are the integers 0, 1, ..., n-1: the compilers take the conversions JAX then inserts
    as the points where an argument enters floating-point arithmetic.
    """
    names = arg_names(func)
    lowered = jax.jit(func, keep_unused=True).lower(*range(len(names)))
    text = str(lowered.compiler_ir(dialect="stablehlo"))
    return Lowered(getattr(func, "__name__", type(func).__name__), names, text)
