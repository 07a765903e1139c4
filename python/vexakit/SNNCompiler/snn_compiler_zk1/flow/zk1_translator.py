"""The zk1 neuron-equation compiler.

`UOPzk1CompilerBase(funcs)` keeps the update functions of one model and gives every
argument a register and every statement a virtual result register; `UOPzk1Compiler`
rewrites the program into add, subtract and multiply, places the registers, and emits
each operation with four NOPs, the copies of the returned values and the model tail.
`UOPzk1Compiler.compile_all(funcs, constants, predefined_regs, update_method)` compiles
the input-current functions (names beginning with "I") first, hands the registers they
leave in use to the membrane compiler, and returns (input-current compiler or None,
membrane compiler, statement list).
"""

from __future__ import annotations

from collections.abc import Mapping

from vexakit import _core
from vexakit._native import reexport
from vexakit.SNNCompiler._two_compilers import make_compile_all

reexport(globals(), "zk1_translator", ["UOPzk1CompilerBase", "UOPzk1Compiler"])

_compile_all = make_compile_all(_core.zk1_translator._compile_in_turn)


def _zk1_compile_all(cls, funcs, constants, predefined_regs=None, update_method=None):
    """(input-current compiler or None, membrane compiler, statements of both in turn)."""
    if not isinstance(constants, Mapping):
        raise TypeError(f"constants must be a dict, not {type(constants).__name__}")
    return _compile_all(cls, funcs, constants, predefined_regs, update_method)


UOPzk1Compiler.compile_all = classmethod(_zk1_compile_all)  # noqa: F821 (bound by reexport)
