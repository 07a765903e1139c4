"""The do-nothing statement."""

from vexakit._native import reexport

reexport(globals(), "nop", ["NOP"])
