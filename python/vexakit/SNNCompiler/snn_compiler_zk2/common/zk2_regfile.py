"""The zk2 register model: registers, the register file and the statement operand type."""

from typing import Union

from vexakit._native import reexport

reexport(globals(), "zk2_regfile", ["RegisterBase", "Registerzk2", "RegisterCollection"])

# A statement operand: a register or a floating-point constant.
RegOrConstant = Union[Registerzk2, float]  # noqa: F821 (bound by reexport)

__all__.append("RegOrConstant")  # noqa: F821
