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


def pytest_terminal_summary(terminalreporter):
    """Names every chip sheet entry that is not what the fixtures were made with, so that
    the tests its change fails point at it."""
    from chip_facts import changed_entries

    changed = changed_entries()
    if changed:
        terminalreporter.section("chip sheet")
        for line in changed:
            terminalreporter.line(line)
