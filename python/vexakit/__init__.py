"""vexakit: BrainPy networks to vexa chip images, runs and checks."""

__version__ = "0.1.0"
