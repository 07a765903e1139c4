"""A model's update functions lowered to StableHLO and merged into one program.

The zk1 compiler reads its programs through the one front end the compilers share
(`vexakit.SNNCompiler._frontend`); its classes are the very classes zk2's
`frontend.ir_intake` gives.
"""

from vexakit.SNNCompiler import _frontend
from vexakit.SNNCompiler._frontend import *  # noqa: F403

__all__ = list(_frontend.__all__)
