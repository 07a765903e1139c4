import os

os.environ.setdefault("JAX_PLATFORMS", "cpu")

from pathlib import Path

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


@pytest.fixture(scope="session")
def zk1_two_tiles(tmp_path_factory):
    """A zk1 fp32 build of one population on two tiles, the second partial (made once a
    session; tests copy it)."""
    from zk1_road_helpers import driver, two_tile_network

    from vexakit.BrainpyLib.netscan import netscan

    directory = tmp_path_factory.mktemp("zk1_two_tiles") / "dl"
    driver(netscan(two_tile_network(), 20.0)).gen_bin_data(str(directory))
    return directory


def pytest_sessionstart(session):
    """A key written twice in a case table is refused before anything runs: the case
    written first would never run."""
    from case_tables import repeated_keys_below

    repeated = repeated_keys_below(Path(__file__).parent)
    if repeated:
        raise pytest.UsageError("a dictionary writes a key twice, so that its first value "
                                "is lost:\n" + "\n".join(repeated))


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
