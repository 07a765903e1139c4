"""The zk1 assignment statement: register copies, bus transfers and immediate loads."""

from vexakit._native import reexport

reexport(globals(), "assign_stmt", ["ASSIGN_STMT"])
