"""The zk1 register model: registers, the register file and the statement operand type."""

from typing import Union

from vexakit._native import reexport

reexport(globals(), "zk2_regfile", ["RegisterBase"])
reexport(globals(), "zk1_regfile", ["Registerzk1", "RegisterCollection"])

# A statement-builder operand: a register or a floating-point constant.
RegOrConstant = Union[Registerzk1, float]  # noqa: F821 (bound by reexport)

__all__.append("RegOrConstant")  # noqa: F821
