"""The README's quick start, its FPGA build and its graph-convolution commands, run as
written from scratch directories: the quick start's verdict is clean, and its built images,
stepped by the test-side interpreter, compute what its BrainPy reference computes."""

import json
import shlex
import subprocess
import sys

import numpy as np
import pytest
from readme_blocks import README, ROOT, readme_block
from zk2_image_run import run_images

QUICKSTART = ROOT / "examples" / "quickstart.py"


@pytest.fixture(scope="module")
def quickstart(tmp_path_factory):
    """The quick start's namespace after a run in a scratch directory."""
    where = tmp_path_factory.mktemp("quickstart")
    code = readme_block("it is this script:\n\n")
    with pytest.MonkeyPatch.context() as mp:
        mp.chdir(where)
        mp.setenv("PYTHONPATH", str(ROOT / "python"))  # for the stand-in's own process
        namespace = {"__name__": "readme_quickstart"}
        exec(compile(code, str(README), "exec"), namespace)
    namespace["where"] = where
    return namespace


def test_the_readme_shows_the_shipped_script():
    assert readme_block("it is this script:\n\n") == QUICKSTART.read_text(encoding="utf8")


def test_quickstart_verdict_and_what_its_images_compute(quickstart, tmp_path):
    assert quickstart["mismatch"] is False
    images = quickstart["where"] / quickstart["images"]
    steps = quickstart["steps"]
    spikes = np.load(images / "soft_data" / "N_spike.npy")
    V = np.load(images / "soft_data" / "N_V.npy")
    assert spikes.shape == (steps + 1, 100) and spikes.sum() > 0
    # The stand-in copied the reference; the images themselves, stepped, compute it.
    chip_spikes, chip_V = run_images(images, steps + 1, tmp_path / "run")
    np.testing.assert_array_equal(chip_spikes, spikes.astype(bool))
    assert np.max(np.abs(chip_V - V)) < 1e-3


def test_readme_fpga_build_of_the_quickstart_network(quickstart, monkeypatch):
    monkeypatch.chdir(quickstart["where"])
    code = readme_block("for the quick start's network, after its `netscan`:\n\n")
    exec(compile(code, str(README), "exec"), dict(quickstart))
    built = quickstart["where"] / "fpga_images"
    assert (built / "uop_32bit").is_dir() and (built / "property").is_dir()


def test_graphconv_commands_from_a_fresh_directory(tmp_path):
    shown = json.loads(readme_block("a JSON object with two keys:\n\n"))
    assert shown == json.loads((ROOT / "examples" / "config28nm.json").read_text())
    env = {"PYTHONPATH": str(ROOT / "python"), "PATH": "/usr/bin:/bin", "JAX_PLATFORMS": "cpu"}
    for line in readme_block("From a fresh directory:\n\n").splitlines():
        argv = shlex.split(line.replace("<checkout>", str(ROOT)))
        if argv[0] == "python":
            argv[0] = sys.executable
        subprocess.run(argv, cwd=tmp_path, env=env, check=True, capture_output=True)
    image = tmp_path / "bin" / "weight" / "weight_0.bin"
    assert np.frombuffer(image.read_bytes(), "<u4")[:5].tolist() == [3, 34, 16, 2, 34]
