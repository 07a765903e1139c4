"""The add, subtract, multiply and divide statement."""

from vexakit._native import reexport

reexport(globals(), "arith_stmt", ["ARITH_STMT"])
# Pattern key of a written expression -> action, optype, alu_code and rs_type.
ARITH_STMT_CODES = __import__("vexakit._core", fromlist=["arith_stmt"]).arith_stmt.ARITH_STMT_CODES
