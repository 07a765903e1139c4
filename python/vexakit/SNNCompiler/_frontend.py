"""The front end every chip target reads: a model's update functions lowered to StableHLO
and merged into one program. The targets' `frontend.ir_intake` modules re-export it.

`StableHLOProgram.load({"V": dV, "u": du})` lowers every function with JAX (a BrainPy
`JointEq` entry contributes one function per equation), reads each text and merges them:
arguments unified by name, statements numbered through, one named result per function.
"""

from __future__ import annotations

import enum

from vexakit import _core
from vexakit._native import reexport
from vexakit.lowering import function_entries, lower_function

reexport(globals(), "zk2_frontend",
         ["StableHLOStatement", "StableHLOProgram", "Func", "FuncGroup", "LoweredFunc"])

# Named after the module users import it from, as it always was.
SupportedOP = enum.StrEnum(
    "SupportedOP", [(name, name) for name in _core.zk2_frontend.SUPPORTED_OP_NAMES],
    module="vexakit.SNNCompiler.snn_compiler_zk2.frontend.ir_intake")
__all__.append("SupportedOP")


def _func_load(func: dict) -> FuncGroup:
    """One Func per derivative function of `func` (result name -> function or JointEq)."""
    return Func._load(function_entries(func))


def _program_load(func: dict) -> StableHLOProgram:
    """The merged program of `func` (result name -> function or JointEq)."""
    return StableHLOProgram._load(function_entries(func))


def _program_load_one_func(func) -> StableHLOProgram:
    """The program of one function, every argument named."""
    return StableHLOProgram._load_one(lower_function(func))


Func.load = staticmethod(_func_load)
StableHLOProgram.load = staticmethod(_program_load)
StableHLOProgram.load_one_func = staticmethod(_program_load_one_func)
__all__.append("lower_function")
