"""The FPGA compiler record with its program views: the merged program, output names,
argument registers and the IR statements bound to registers."""

from vexakit._native import reexport

reexport(globals(), "fpga_translator_ops", ["UOPCompilerBaseWithMethods"])
