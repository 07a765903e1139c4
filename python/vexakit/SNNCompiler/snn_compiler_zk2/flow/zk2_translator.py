"""The zk2 neuron-equation compiler.

`UOPzk2Compiler.compile_all(funcs, constants, predefined_regs)` compiles a neuron model's
input-current functions (names beginning with "I") and then the rest, handing the
registers the first leaves in use to the second, and returns (input-current compiler or
None, membrane compiler, statement list).
"""

from __future__ import annotations

from vexakit import _core
from vexakit._native import reexport
from vexakit.SNNCompiler._two_compilers import make_compile_all

reexport(globals(), "zk2_translator", ["UOPzk2Compiler"])

UOPzk2Compiler.compile_all = classmethod(  # noqa: F821 (bound by reexport)
    make_compile_all(_core.zk2_translator._compile_in_turn))
