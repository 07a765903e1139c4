"""The zk1 arithmetic statement (add or subtract, or multiply) and its normalisation table."""

from vexakit._native import reexport

reexport(globals(), "math_stmt", ["MATH_STMT"])
# Pattern key of a written operation -> (action, OPCode or None).
EXP_OP_CODES = __import__("vexakit._core", fromlist=["math_stmt"]).math_stmt.EXP_OP_CODES
