"""The demo's zk2 and zk1 roads as `make demo` takes them: the stand-in computes each run
from the built images, the clean run's verdict against the demo's BrainPy reference is
clean (refractory holds included), and the run with a corrupted neuron is a mismatch."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
import demo  # noqa: E402
from zk2_run_helpers import PYTHON_DIR  # noqa: E402


def test_demo_roads_pass_on_the_computed_runs(tmp_path, monkeypatch, capsys):
    monkeypatch.setenv("PYTHONPATH", str(PYTHON_DIR))
    demo.whole_build(tmp_path)
    verdicts = {"zk2": demo.run_and_check(tmp_path), "zk1": demo.zk1_road(tmp_path)}
    assert verdicts == {chip: {"clean": False, "corrupted": True} for chip in ("zk2", "zk1")}
    out = capsys.readouterr().out
    lines = out.splitlines()
    said = "computed from the image directory by the kit's interpreter"
    # The stand-in's first line of each run, and each verdict's word on the dumps.
    assert sum(line.startswith("vexakit-chip-standin:") and said in line for line in lines) == 4
    assert "dumps: " + said in lines and not any(line.startswith("dumps: copied") for line in lines)
    assert "spikes, saved in" in out and ", 0 spikes, saved in" not in out
