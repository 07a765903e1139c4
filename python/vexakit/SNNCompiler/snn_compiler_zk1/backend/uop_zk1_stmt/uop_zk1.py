"""The zk1 statement base and the parse error of zk1 assembler text."""

from vexakit._native import reexport

reexport(globals(), "uop_zk1", ["UOPzk1", "UOPzk1ASMParseError"])
