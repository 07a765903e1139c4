"""The zk1 stand-in's binary input spike stream (spike_in_<k>.bin): sized against the room a
run needs and the run's own sizes before it is read, then read once, a piece at a time."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from vexakit.standin import StandinError
from vexakit.standin import zk1
from test_run_inputs import ZK1_CONFIG, zk1_image_dir
from zk2_run_helpers import PYTHON_DIR

LIMIT = 800 * 2**20  # the address space the stand-in is given: far less than the streams


def stream(d, *files):
    (d / "spike_in").mkdir(parents=True)
    for k, words in enumerate(files):
        (d / "spike_in" / f"spike_in_{k}.bin").write_bytes(np.array(words, "<u4").tobytes())


@pytest.mark.parametrize("size, steps, says", [
    # A stream the room check turns down at once: read whole first, it took 16 GB.
    (8 << 30, 10**9, "error: nStep 1000000000: a run makes "),
    # Past what the run's steps and neurons can name: refused by its size, never read.
    (1 << 30, 3, "error: input file dl/spike_in/spike_in_0.bin holds more than the 1632 "
                 "bytes the run's neurons and steps can name"),
])
def test_a_huge_input_stream_is_refused_before_it_is_read(tmp_path, size, steps, says):
    zk1_image_dir(tmp_path / "dl")
    (tmp_path / "dl" / "spike_in").mkdir()
    with open(tmp_path / "dl" / "spike_in" / "spike_in_0.bin", "wb") as f:
        f.truncate(size)  # sparse
    told = subprocess.run(
        ["prlimit", f"--as={LIMIT}", sys.executable, "-m", "vexakit.standin",
         *f"6 1 0 dl ./ul 1 1 1 1 0 0 1 {steps} 16384 0".split()],
        cwd=tmp_path, env={**os.environ, "PYTHONPATH": str(PYTHON_DIR)}, capture_output=True,
        text=True, timeout=120)
    assert told.returncode == 2 and told.stderr.splitlines() == [
        f"vexakit-chip-standin: {says}" + told.stderr.split(says, 1)[-1].rstrip("\n")], \
        told.stderr
    assert not (tmp_path / "ul").exists()


def test_records_across_pieces_and_files_are_read_whole(tmp_path, monkeypatch):
    """Pieces of three words: records that straddle pieces and files read as one, and a
    fault named in the file and word where it lies."""
    monkeypatch.setattr(zk1, "_PIECE_WORDS", 3)
    d = tmp_path / "dl"
    stream(d, [0, 2, 4, 9, 2, 1], [7, 5, 3, 1, 2, 3])
    inputs = zk1._check_input_spikes(str(d), ZK1_CONFIG, 5)
    assert {k: v.tolist() for k, v in inputs.items()} == {0: [4, 9], 2: [7], 5: [1, 2, 3]}

    (d / "spike_in" / "spike_in_1.bin").write_bytes(np.array([7, 1, 3, 1, 2, 3], "<u4")
                                                     .tobytes())
    with pytest.raises(StandinError, match=r"spike_in_1.bin, word 1: input spike record of "
                       r"step 1 \(3 spikes\) is not a step"):
        zk1._check_input_spikes(str(d), ZK1_CONFIG, 5)
    # A count past the neurons is refused once one spike more than the neurons is taken.
    stream(tmp_path / "b", [1, 2**32 - 1, *range(ZK1_CONFIG["nNeuron"] + 1)])
    with pytest.raises(StandinError, match=r"spike_in_0.bin, word 0: input spikes of step 1 "
                       r"must name neurons below 100"):
        zk1._check_input_spikes(str(tmp_path / "b"), ZK1_CONFIG, 5)
    stream(tmp_path / "c", [1, 3, 0, 1])
    with pytest.raises(StandinError, match=r"spike_in_0.bin, word 0: input spike record of "
                       r"step 1 \(3 spikes\) is not a step"):
        zk1._check_input_spikes(str(tmp_path / "c"), ZK1_CONFIG, 5)
    Path(tmp_path / "c" / "spike_in" / "spike_in_0.bin").write_bytes(b"\0" * 6)
    with pytest.raises(StandinError, match="is no list of 32-bit words"):
        zk1._check_input_spikes(str(tmp_path / "c"), ZK1_CONFIG, 5)
