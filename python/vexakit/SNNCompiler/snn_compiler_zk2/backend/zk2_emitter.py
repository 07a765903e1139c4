"""The zk2 statement builders."""

from vexakit._native import reexport

reexport(globals(), "zk2_emitter", ["UOPzk2Factory"])
