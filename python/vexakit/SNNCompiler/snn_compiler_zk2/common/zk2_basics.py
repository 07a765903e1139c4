"""The operand field-format table of zk2 statements."""

from vexakit._native import reexport

reexport(globals(), "zk2_basics", ["UOPzk2_FIELD_FORMAT"])
