"""The zk2 statement base and the parse error of zk2 assembler text."""

from vexakit._native import reexport

reexport(globals(), "uop_zk2", ["UOPzk2", "UOPzk2ASMParseError"])
