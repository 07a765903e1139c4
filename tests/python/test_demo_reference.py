"""The demo's reference is the chip's network: its zk2 build, stepped from the image
directory with only each neuron's parameter page kept, computes what the demo's BrainPy
reference run computes."""

import sys
from pathlib import Path

import numpy as np
from zk2_image_run import build_images, run_images

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
import demo  # noqa: E402

from vexakit.BrainpyLib.netscan import netscan  # noqa: E402


def test_demo_reference_is_the_zk2_networks_run(tmp_path):
    scan = netscan(demo.network(*demo.EI_NETWORK), demo.INPUT)
    images = build_images(scan, {"Base": 1, "Split": 1, "Dtype": "fp32"}, tmp_path / "images")
    chip_spikes, chip_V = run_images(images, demo.RUN_STEPS + 1, tmp_path / "run")
    spikes, V = demo.reference_run(demo.RUN_STEPS, demo.EI_NETWORK)
    assert spikes.sum() > 0
    np.testing.assert_array_equal(chip_spikes, spikes.astype(bool))
    # Refractory holds included: the chip holds V after a spike as BrainPy does.
    assert np.max(np.abs(chip_V - V)) < 1e-3
