"""The kit's one rule for warnings: whatever netscan, a build or the C++ core warns of is a
Python warning of a kit category at the user's line, a record of the `vexakit` logger and,
for what a build holds, a line of its log.txt; made an error, it stops the build before
the directory changes."""

import logging
import os
import subprocess
import sys
import time
import warnings

import brainpy as bp
import pytest

from vexakit import BuildWarning, ScanWarning, VexakitWarning
from vexakit.BrainpyLib.netscan import netscan
from vexakit.BrainpyLib.zk2_spiking import zk2_config, zk2_spiking
from vexakit.tooling import staged_directory
from zk2_run_helpers import PYTHON_DIR


def network():
    """Izhikevich neurons integrated as BrainPy does by default (the chip: forward Euler),
    with a projection delayed by ten steps (the chip: none)."""
    bp.math.clear_name_cache()
    bp.math.random.seed(3)
    net = bp.DynSysGroup()
    net.initState = (0, 3)
    net.E = bp.dyn.Izhikevich(8)
    conn = bp.conn.FixedProb(0.5, pre=8, post=8, seed=3)
    net.E2E = bp.dyn.FullProjAlignPostMg(
        pre=net.E, delay=1.0, comm=bp.dnn.EventCSRLinear(conn, 0.3),
        syn=bp.dyn.Expon.desc(8, tau=5.0), out=bp.dyn.COBA.desc(E=0.0), post=net.E)
    return net


def build(scan, directory, dtype="fp16"):
    hw = zk2_config({"Dtype": dtype, "nRow": 1, "nCol": 1}).hw_config
    zk2_spiking([8], scan.parameterInit, scan.connection_matrix, scan.neuron_name,
                scan.compiler_input, hw).gen_bin_data(directory)


def images(directory):
    return {name: (directory / name).stat().st_mtime_ns for name in os.listdir(directory)}


def test_every_warning_is_a_python_warning_a_record_and_a_log_line(tmp_path, caplog):
    directory = tmp_path / "images"
    with warnings.catch_warnings(record=True) as caught, \
            caplog.at_level(logging.WARNING, logger="vexakit"):
        warnings.simplefilter("always")
        scan = netscan(network(), 20.0)
        build(scan, directory)
        (directory / "soft_data").mkdir()
        build(scan, directory)
    said = [(w.category, str(w.message)) for w in caught if issubclass(w.category, VexakitWarning)]
    log = (directory / "log.txt").read_text()
    # (category, the start of its text, in log.txt)
    for category, start, in_log in (
            (ScanWarning, "population E (Izhikevich) integrated by BrainPy with method "
                          "'exp_auto'", True),                      # the method advice
            (ScanWarning, "Projection E2E (FullProjAlignPostMg0, a FullProjAlignPostMg) has a "
                          "synaptic delay of 1 ms", True),
            (BuildWarning, "Dtype fp16 changes values of the network in its images", True),
            (BuildWarning, "no NCU dump layout for Base 1 and Dtype fp16", True),
            (BuildWarning, f"the build replaced {directory} whole; what the earlier directory "
                           f"held beside this build's images is gone with it: soft_data", False)):
        texts = [text for kind, text in said if kind is category and text.startswith(start)]
        assert texts, start
        assert texts[0] in caplog.messages
        assert (texts[0].encode("ascii", "backslashreplace").decode() in log) == in_log, start
    assert {w.filename for w in caught if issubclass(w.category, VexakitWarning)} == {__file__}


def test_a_warning_made_an_error_stops_the_build_before_the_directory_changes(tmp_path):
    directory = tmp_path / "images"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        scan = netscan(network(), 20.0)
        build(scan, directory, "fp32")
    before = images(directory)
    with warnings.catch_warnings():
        warnings.simplefilter("error", VexakitWarning)
        with pytest.raises(ScanWarning, match="method 'exp_auto'"):
            netscan(network(), 20.0)
        with pytest.raises(BuildWarning, match="Dtype fp16"):
            build(scan, directory)
    assert images(directory) == before


HOLD = """import sys, time
from pathlib import Path
from vexakit.tooling import staged_directory
with staged_directory(sys.argv[1], replace=False) as stage:
    Path(sys.argv[2]).touch()
    time.sleep(1.0)
"""


@pytest.mark.parametrize("action", ["always", "error"])
def test_the_cores_warnings_follow_the_rule_and_are_raised_where_the_write_ends(tmp_path,
                                                                                action):
    """The C++ core's warning that another build holds the directory: a BuildWarning at
    the user's line at once; made an error, raised when the write ends, which then leaves
    the directory as it was."""
    directory, flag = tmp_path / "images", tmp_path / "open"
    other = subprocess.Popen([sys.executable, "-c", HOLD, str(directory), str(flag)],
                             env={**os.environ, "PYTHONPATH": str(PYTHON_DIR)})
    try:
        while not flag.exists():
            assert other.poll() is None, "the other build ended early"
            time.sleep(0.01)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter(action, BuildWarning)
            if action == "error":
                with pytest.raises(BuildWarning, match="is in use by process"):
                    with staged_directory(directory, replace=False) as stage:
                        (stage.path / "mine.txt").write_text("mine")
            else:
                with staged_directory(directory, replace=False) as stage:
                    (stage.path / "mine.txt").write_text("mine")
        assert other.wait() == 0
    finally:
        other.kill()
        other.wait()
    waits = [w for w in caught if "is in use by process" in str(w.message)]
    assert [(w.category, w.filename) for w in waits] == \
        ([(BuildWarning, __file__)] if action == "always" else [])
    assert (directory / "mine.txt").exists() == (action == "always")


def test_a_warning_is_shown_once(tmp_path):
    """Without any set-up, a script sees each warning once, as a Python warning (the
    kit's logger adds no output of its own)."""
    script = ("import brainpy as bp\n"
              "from vexakit.BrainpyLib.netscan import netscan\n"
              "net = bp.DynSysGroup()\n"
              "net.initState = (0, 1)\n"
              "net.E = bp.dyn.Izhikevich(4)\n"
              "netscan(net, 1.0)\n")
    ran = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": str(PYTHON_DIR)}, timeout=600,
                         cwd=tmp_path)
    assert ran.returncode == 0, ran.stderr
    assert ran.stderr.count("method 'exp_auto'") == 1
    assert "<string>:6: ScanWarning: population E (Izhikevich)" in ran.stderr


def test_the_readme_filters_do_what_it_says():
    from readme_blocks import readme_block
    from vexakit.kit_warnings import warn

    with warnings.catch_warnings():
        exec(readme_block("Silence or escalate them as any warning:\n\n"), {})
        warn("Dtype int8 changes values of the network in its images")   # silenced
        with pytest.raises(ScanWarning):
            warn("a scan's warning", category=ScanWarning)
