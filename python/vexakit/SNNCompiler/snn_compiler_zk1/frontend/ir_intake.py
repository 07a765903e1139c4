"""A model's update functions lowered to StableHLO and merged into one program.

The zk1 compiler reads its programs through the one front end the compilers share
(`vexakit.SNNCompiler._frontend`); its classes are the very classes zk2's
`frontend.ir_intake` gives.
"""

from vexakit.SNNCompiler._frontend import (  # noqa: F401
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
