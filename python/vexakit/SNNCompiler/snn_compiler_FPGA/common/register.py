"""The FPGA register record (equal only to itself, so it stays a set member and a key
while its name and number change)."""

from vexakit._native import reexport

reexport(globals(), "fpga_register", ["Register"])
