"""The FPGA register bank: the 32 registers a statement can name, their roles, and the
handing out of argument, shared and virtual registers."""

from vexakit._native import reexport

reexport(globals(), "fpga_regbank", ["RegisterCollectionBase", "RegisterCollection"])
