"""vexakit: BrainPy networks to vexa chip images, runs and checks."""

import logging

from vexakit.kit_warnings import BuildWarning, ScanWarning, VexakitWarning

__all__ = ["VexakitWarning", "ScanWarning", "BuildWarning"]
__version__ = "0.1.0"

# The kit's records are for those who configure logging; its warnings reach everyone as
# Python warnings (vexakit.kit_warnings), so the logger adds no handler's output of its own.
logging.getLogger("vexakit").addHandler(logging.NullHandler())
