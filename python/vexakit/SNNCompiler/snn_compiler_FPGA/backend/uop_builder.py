"""The FPGA statement builders UOPFactory."""

from vexakit._native import reexport

reexport(globals(), "fpga_uop_builder", ["UOPFactory"])
