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


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A failing test's report names every chip sheet entry that is not what the fixtures
    were made with: a failure a changed chip fact causes says so where it is read."""
    outcome = yield
    report = outcome.get_result()
    if report.failed and hasattr(report.longrepr, "addsection"):
        from chip_facts import changed_entries

        changed = changed_entries()
        if changed:
            report.longrepr.addsection("chip sheet", "\n".join(changed))
