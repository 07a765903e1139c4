"""A model's update functions lowered to StableHLO and merged into one program.

`StableHLOProgram.load({"V": dV, "u": du})` lowers every function with JAX (a BrainPy
`JointEq` entry contributes one function per equation), reads each text and merges them:
arguments unified by name, statements numbered through, one named result per function.
The front end is the one every target reads (`vexakit.SNNCompiler._frontend`).
"""

from vexakit.SNNCompiler import _frontend
from vexakit.SNNCompiler._frontend import *  # noqa: F403

__all__ = list(_frontend.__all__)
