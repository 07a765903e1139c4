"""The zk1 instruction set: instruction types, operation codes and the operand field."""

from vexakit._native import reexport

reexport(globals(), "zk1_isa", ["OPType", "OPCode", "OPField"])
