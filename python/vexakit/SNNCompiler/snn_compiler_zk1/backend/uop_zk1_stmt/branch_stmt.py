"""The zk1 jump statement "JUMP(pulse) a, b, c"."""

from vexakit._native import reexport

reexport(globals(), "branch_stmt", ["BRANCH_STMT"])
