import os

os.environ.setdefault("JAX_PLATFORMS", "cpu")

import pytest


@pytest.fixture
def x64():
    """BrainPy computing in float64 for the test, as `bm.enable_x64()` makes it."""
    import brainpy.math as bm

    bm.enable_x64()
    try:
        yield
    finally:
        bm.disable_x64()
