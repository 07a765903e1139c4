"""The zk1 memory-transfer statement: up to eight registers to or from SRAM words."""

from vexakit._native import reexport

reexport(globals(), "memxfer_stmt", ["MEMXFER_STMT"])
