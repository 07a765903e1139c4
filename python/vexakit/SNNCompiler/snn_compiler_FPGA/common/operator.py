"""The operations of an FPGA statement, valued by the code of the word's op field."""

from vexakit._native import reexport

reexport(globals(), "fpga_register", ["Operator"])
