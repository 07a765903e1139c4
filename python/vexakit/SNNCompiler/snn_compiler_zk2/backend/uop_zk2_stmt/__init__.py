"""The zk2 statements: the base with its assembler entry and the three statement kinds."""

from vexakit.SNNCompiler.snn_compiler_zk2.backend.uop_zk2_stmt.uop_zk2 import (  # noqa: F401
    UOPzk2, UOPzk2ASMParseError)
from vexakit.SNNCompiler.snn_compiler_zk2.backend.uop_zk2_stmt.arith_stmt import ARITH_STMT  # noqa: F401
from vexakit.SNNCompiler.snn_compiler_zk2.backend.uop_zk2_stmt.transc_stmt import TRANSC_STMT  # noqa: F401
from vexakit.SNNCompiler.snn_compiler_zk2.backend.uop_zk2_stmt.nop import NOP  # noqa: F401

__all__ = ["UOPzk2", "UOPzk2ASMParseError", "ARITH_STMT", "TRANSC_STMT", "NOP"]
