"""The record of one FPGA compilation: functions, register bank, preloaded constants."""

from vexakit._native import reexport

reexport(globals(), "fpga_translator_core", ["UOPCompilerBase"])
