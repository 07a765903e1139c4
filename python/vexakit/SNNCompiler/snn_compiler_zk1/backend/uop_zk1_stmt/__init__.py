"""The zk1 statements: the base with its assembler entry and the five statement kinds
(assignment, arithmetic, branch, memory transfer and NOP), all registered on loading."""

from vexakit._native import reexport
from vexakit.SNNCompiler.snn_compiler_zk1.backend.uop_zk1_stmt.uop_zk1 import (  # noqa: F401
    UOPzk1, UOPzk1ASMParseError)
from vexakit.SNNCompiler.snn_compiler_zk1.backend.uop_zk1_stmt.assign_stmt import ASSIGN_STMT  # noqa: F401
from vexakit.SNNCompiler.snn_compiler_zk1.backend.uop_zk1_stmt.math_stmt import MATH_STMT  # noqa: F401
from vexakit.SNNCompiler.snn_compiler_zk1.backend.uop_zk1_stmt.branch_stmt import BRANCH_STMT  # noqa: F401
from vexakit.SNNCompiler.snn_compiler_zk1.backend.uop_zk1_stmt.memxfer_stmt import MEMXFER_STMT  # noqa: F401

__all__ = ["UOPzk1", "UOPzk1ASMParseError", "ASSIGN_STMT", "MATH_STMT", "BRANCH_STMT",
           "MEMXFER_STMT"]
reexport(globals(), "zk1_nop", ["NOP"])
