"""A model's update functions lowered to StableHLO and merged into one program.

`StableHLOProgram.load({"V": dV, "u": du})` lowers every function with JAX (a BrainPy
`JointEq` entry contributes one function per equation), reads each text and merges them:
arguments unified by name, statements numbered through, one named result per function.
"""

from __future__ import annotations

import enum
import sys

from vexakit import _core
from vexakit._native import reexport
from vexakit.lowering import lower_update

reexport(globals(), "zk2_frontend",
         ["StableHLOStatement", "StableHLOProgram", "Func", "FuncGroup", "LoweredFunc"])

SupportedOP = enum.StrEnum(
    "SupportedOP", [(name, name) for name in _core.zk2_frontend.SUPPORTED_OP_NAMES],
    module=__name__)
__all__.append("SupportedOP")


def lower_function(func) -> LoweredFunc:
    """The function lowered as the compilers read it (a LoweredFunc passes unchanged)."""
    if isinstance(func, LoweredFunc):
        return func
    low = lower_update(func)
    return LoweredFunc(low.name, list(low.arg_names), low.stablehlo)


def _is_joint_eq(obj) -> bool:
    # A JointEq can only exist once BrainPy is loaded; the kit never loads it for this test.
    module = sys.modules.get("brainpy.integrators.joint_eq")
    return module is not None and isinstance(obj, module.JointEq)


def _entries(func) -> list:
    if not isinstance(func, dict):
        raise TypeError(f"函数必须放在 dict 中 (结果名 -> 函数), 而不是 {type(func).__name__}")
    entries = []
    for return_name, one_func in func.items():
        if _is_joint_eq(one_func):
            eqs = [Func(list(args), lower_function(eq), list(names)[0])
                   for args, eq, names in zip(one_func.args_in_eqs, one_func.eqs,
                                              one_func.vars_in_eqs)]
            entries.append((return_name, eqs))
        else:
            entries.append((return_name, lower_function(one_func)))
    return entries


def _func_load(func: dict) -> FuncGroup:
    """One Func per derivative function of `func` (result name -> function or JointEq)."""
    return Func._load(_entries(func))


def _program_load(func: dict) -> StableHLOProgram:
    """The merged program of `func` (result name -> function or JointEq)."""
    return StableHLOProgram._load(_entries(func))


def _program_load_one_func(func) -> StableHLOProgram:
    """The program of one function, every argument named."""
    return StableHLOProgram._load_one(lower_function(func))


Func.load = staticmethod(_func_load)
StableHLOProgram.load = staticmethod(_program_load)
StableHLOProgram.load_one_func = staticmethod(_program_load_one_func)
__all__.append("lower_function")
