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
