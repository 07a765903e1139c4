"""Fixed-width binary values (IBinary) and 32-bit immediates (IEEE754)."""

from vexakit._native import reexport

reexport(globals(), "zk2_numerics", ["IBinary", "IEEE754"])
