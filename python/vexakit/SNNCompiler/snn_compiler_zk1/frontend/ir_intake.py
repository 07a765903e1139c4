"""A model's update functions lowered to StableHLO and merged into one program.

The zk1 compiler reads its programs through the one front end the compilers share; its
classes are the very classes of `vexakit.SNNCompiler.snn_compiler_zk2.frontend.ir_intake`.
"""

from vexakit.SNNCompiler.snn_compiler_zk2.frontend.ir_intake import (  # noqa: F401
    Func,
    FuncGroup,
    LoweredFunc,
    StableHLOProgram,
    StableHLOStatement,
    SupportedOP,
    lower_function,
)

__all__ = ["StableHLOProgram", "StableHLOStatement", "SupportedOP", "Func", "FuncGroup",
           "LoweredFunc", "lower_function"]
