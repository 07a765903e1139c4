"""The FPGA compiler's program model.

`ParsedIR.load({"V": dV, "u": du})` lowers every function once with JAX (a BrainPy
`JointEq` contributes one function per equation), reads each text and merges them:
arguments named and unified by name (every input current, I_ext or Isyn, reads as "I"),
statements numbered through, one named result per function. The program is an AttrDict.
"""

from __future__ import annotations

import enum
from dataclasses import dataclass
from typing import Any, Callable

from vexakit import _core
from vexakit.attrdict import AttrDict
from vexakit.lowering import function_entries, is_joint_eq, lower_function
from vexakit.SNNCompiler.snn_compiler_FPGA.frontend.ir_intake import ir_intake  # noqa: F401

IRStatement = _core.fpga_frontend.IRStatement

__all__ = ["AttrDict", "IRCmd", "IRStatement", "Func", "FuncGroup", "ParsedIR", "ir_intake"]


class IRCmd(enum.StrEnum):
    negate = "negate"
    constant = "constant"
    add = "add"
    multiply = "multiply"
    divide = "divide"
    power = "power"
    convert = "convert"


@dataclass
class Func:
    args: list
    body: Callable
    returns: str

    @classmethod
    def load(cls, func) -> "FuncGroup":
        """One Func per plain function (arguments as its lowered program names them) and one
        per equation of a JointEq (arguments as the group lists them), in map order."""
        group = _core.fpga_frontend._func_load(function_entries(func))
        return _python_group(func, group)


class FuncGroup(list):
    """The Func records of one compilation."""

    def _names(self, field: str) -> list:
        out = []
        for item in self:
            if not isinstance(item, Func):
                raise RuntimeError(f"{item} is NOT Func but {type(item)}")
            values = item.args if field == "args" else [item.returns]
            out.extend(v for v in values if v not in out)
        return out

    @property
    def args(self) -> list:
        return self._names("args")

    @property
    def returns(self) -> list:
        return self._names("returns")


def _python_group(func, group) -> FuncGroup:
    """The Python FuncGroup of a merged group: each Func's body the caller's own callable."""
    bodies = []
    for one in func.values():
        if is_joint_eq(one):
            bodies.extend(one.eqs)
        else:
            bodies.append(one)
    return FuncGroup(Func(list(f.args), body, f.returns) for f, body in zip(group, bodies))


class ParsedIR(AttrDict):
    """A merged program: module_head, func_head, func_body (and func_group when merged)."""

    @classmethod
    def _from_program(cls, program, func: Any = None) -> "ParsedIR":
        parsed = cls(program.to_python())
        if func is not None and isinstance(func, dict) and program.func_group:
            # kept as a FuncGroup (an AttrDict entry would become a plain list)
            dict.__setitem__(parsed, "func_group", _python_group(func, program.func_group))
        return parsed

    @classmethod
    def load_one_func(cls, func) -> "ParsedIR":
        return cls._from_program(_core.fpga_frontend._load_one(lower_function(func)))

    @classmethod
    def load(cls, func) -> "ParsedIR":
        return cls._from_program(_core.fpga_frontend._load(function_entries(func)), func)

    @property
    def func_arg_names(self) -> AttrDict:
        head = self.get("func_head", AttrDict())
        tree = {"func_head": {"arg_defs": head.get("arg_defs", [])}}
        return _core.zk2_frontend.StableHLOProgram(tree).func_arg_names
