"""The hardware parameter record of the zk1 program generators: `UOPBase` (kept below
the zk1 and FPGA targets, which both read it, in `vexakit.SNNCompiler._uop_base`)."""

from vexakit.SNNCompiler._uop_base import UOPBase

__all__ = ["UOPBase"]
