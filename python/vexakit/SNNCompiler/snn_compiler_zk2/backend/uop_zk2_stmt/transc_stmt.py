"""The exp/log statement."""

from vexakit._native import reexport

reexport(globals(), "transc_stmt", ["TRANSC_STMT"])
# Function name and operand kind -> (instruction type, ALU operation).
TRANSC_STMT_CODES = __import__("vexakit._core", fromlist=["transc_stmt"]).transc_stmt.TRANSC_STMT_CODES
