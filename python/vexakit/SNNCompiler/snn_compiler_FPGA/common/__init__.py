"""The FPGA register record, the operator enumeration and the number type of constants."""

from typing import Union

from vexakit.SNNCompiler.snn_compiler_FPGA.common.operator import Operator
from vexakit.SNNCompiler.snn_compiler_FPGA.common.register import Register

# The value of a constant: an integer or a real.
Number = Union[int, float]

__all__ = ["Number", "Operator", "Register"]
