"""The FPGA statement UOP and its 32-bit word; Operator and Register for its users."""

from vexakit._native import reexport
from vexakit.SNNCompiler.snn_compiler_FPGA.common import Operator, Register

reexport(globals(), "fpga_uop", ["UOP"])
__all__ += ["Operator", "Register"]  # noqa: F821 (made by reexport)
