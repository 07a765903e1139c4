"""Reader of the StableHLO text JAX prints for one update function."""

from vexakit._native import reexport

reexport(globals(), "zk2_frontend", ["StableHLOParser"])
