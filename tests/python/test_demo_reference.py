"""The demo's reference is the chip's network: its zk2 network stepped on the compiled
point-neuron program computes what the demo's BrainPy reference run computes."""

import sys
from pathlib import Path

import numpy as np
from zk2_network_run import ChipNetwork, dense_weights

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
import demo  # noqa: E402

from vexakit.BrainpyLib.netscan import netscan  # noqa: E402


def test_demo_reference_is_the_zk2_networks_run():
    scan = netscan(demo.network(*demo.EI_NETWORK), demo.INPUT)
    chip = ChipNetwork(scan, dense_weights(scan), demo.EI_NETWORK[0])
    steps = [chip.step() for _ in range(demo.RUN_STEPS + 1)]
    chip_spikes = np.array([s for s, _ in steps])
    chip_V = np.array([v for _, v in steps])
    spikes, V = demo.reference_run(demo.RUN_STEPS, demo.EI_NETWORK)
    assert spikes.sum() > 0
    np.testing.assert_array_equal(chip_spikes, spikes.astype(bool))
    # Refractory holds included: the chip holds V after a spike as BrainPy does.
    assert np.max(np.abs(chip_V - V)) < 1e-3
