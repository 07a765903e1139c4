"""The zk1 statement builders."""

from vexakit._native import reexport

reexport(globals(), "zk1_emitter", ["UOPzk1Factory"])
