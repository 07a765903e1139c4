"""The fixed numbers of the zk1 NPU: control levels and pulses, special register
indices, operand-field layouts and their do-nothing operands, beside IBinary and IEEE754."""

from vexakit._native import reexport

reexport(globals(), "zk2_numerics", ["IBinary", "IEEE754"])
reexport(globals(), "zk1_numerics", ["CTRL_LEVEL", "CTRL_PULSE", "REG_INDEX", "UOPzk1_FIELD_FORMAT",
                                     "UOPzk1_FIELD_EMPTY"])
