"""Lowering of update functions to StableHLO text with JAX.

An update function is a plain JAX function of scalar arguments. The compiler reads its
argument names and the StableHLO text that JAX prints for it.

`function_entries` is the one place where every compiler (zk2, zk1, FPGA) has a model's
functions lowered: the bindings call it with the caller's mapping and read the entries.
"""

from __future__ import annotations

import inspect
import sys
from dataclasses import dataclass
from typing import Callable, Sequence

import jax
import jax.numpy as jnp

from vexakit import _core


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


def lower_function(func) -> "_core.zk2_frontend.LoweredFunc":
    """The function lowered as the compilers read it (a LoweredFunc passes unchanged)."""
    lowered_type = _core.zk2_frontend.LoweredFunc
    if isinstance(func, lowered_type):
        return func
    low = lower_update(func)
    return lowered_type(low.name, list(low.arg_names), low.stablehlo)


def is_joint_eq(obj) -> bool:
    """Whether `obj` is a BrainPy JointEq (one function per equation)."""
    # A JointEq can only exist once BrainPy is loaded; the kit never loads it for this test.
    module = sys.modules.get("brainpy.integrators.joint_eq")
    return module is not None and isinstance(obj, module.JointEq)


def function_entries(funcs) -> list:
    """The entries the front end reads of a mapping result name -> update function (or
    JointEq): (name, LoweredFunc), or (name, [Func, ...]) with one Func per equation of a
    JointEq, in the mapping's order."""
    if not isinstance(funcs, dict):
        raise TypeError("the update functions must be a dict (result name -> function), not "
                        f"{type(funcs).__name__}")
    func_type = _core.zk2_frontend.Func
    entries = []
    for return_name, one_func in funcs.items():
        if is_joint_eq(one_func):
            eqs = [func_type(list(args), lower_function(eq), list(names)[0])
                   for args, eq, names in zip(one_func.args_in_eqs, one_func.eqs,
                                              one_func.vars_in_eqs)]
            entries.append((return_name, eqs))
        else:
            entries.append((return_name, lower_function(one_func)))
    return entries
