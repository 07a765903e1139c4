"""A neuron whose V lands exactly on V_th spikes on every chip where BrainPy's spikes it
(V >= V_th): each chip's program, stepped from its image directory by the kit's engine,
equals BrainPy's run of a network held at V_th, and a long zk1 run that meets such a V
equals BrainPy's step for step."""

import contextlib
import sys
import tempfile
from pathlib import Path

import brainpy as bp
import numpy as np
import pytest
import zk1_network_run as zk1
from test_fpga_networks import fpga_build, fresh
from zk2_image_run import compare_images
from zk2_network_run import NetworkSpec

from vexakit.BrainpyLib.netscan import netscan
from vexakit.BrainpyLib.zk1_spiking import zk1_config, zk1_spiking
from vexakit.interp import fpga
from vexakit.interp.zk1 import Zk1Chip

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
import demo  # noqa: E402

V_TH = -50.0
# V_rest on V_th and no input: V stays exactly at V_th until the neuron spikes; after its
# reset it climbs back towards V_th, where float32 lands it on V_th again.
HELD = dict(V_rest=V_TH, V_th=V_TH, V_reset=-60.0, tau=20.0)
START = bp.init.Constant(V_TH)
STEPS = 20


def zk2_held():
    c = compare_images(NetworkSpec("Lif held at V_th", bp.dyn.Lif, dict(HELD, V_initializer=START),
                                   output="CUBA", weights=(1.0, 4.0), I_input=0.0, steps=STEPS))
    return c.chip_spikes, c.chip_V, c.bp_spikes, c.bp_V


def zk1_held():
    case = zk1.Case(bp.dyn.Lif, dict(HELD, V_initializer=START), "CUBA", (1.0, -4.0), 0.0,
                    steps=STEPS)
    chip = zk1.chip_run(case)
    spikes, V, _ = zk1.brainpy_run(case)
    return chip.spikes, chip.V, spikes, V


def fpga_held():
    kw = dict(model=bp.dyn.Lif, out="CUBA", current=0.0, constants=HELD, weights=(1.0, -4.0),
              V_initializer=START)
    with tempfile.TemporaryDirectory() as tmp:
        fpga_build(netscan(fresh(**kw), 0.0), Path(tmp) / "images")
        chip = fpga.FpgaChip(Path(tmp) / "images")
        chip_spikes, chip_V = map(np.array, zip(*[chip.step() for _ in range(STEPS)]))
    net = fresh(**kw)
    runner = bp.DSRunner(net, monitors={f"{p}.{v}": getattr(getattr(net, p), v)
                                        for p in ("E", "I") for v in ("spike", "V")},
                         progress_bar=False)
    runner.run(STEPS * bp.math.get_dt())
    both = [np.concatenate([runner.mon[f"E.{v}"], runner.mon[f"I.{v}"]], axis=1)
            for v in ("spike", "V")]
    return chip_spikes, chip_V, *both


@pytest.mark.parametrize("run", [zk2_held, zk1_held, fpga_held], ids=["zk2", "zk1 fp32", "FPGA"])
def test_a_network_held_at_V_th_spikes_at_step_1_as_brainpy(run):
    chip_spikes, chip_V, bp_spikes, bp_V = run()
    assert bp_spikes.shape[1] == 100 and bp_spikes[0].all()
    same = np.all(chip_spikes == bp_spikes, axis=1)
    assert same.all(), f"rasters part at step {np.argmin(same) + 1}"
    np.testing.assert_allclose(chip_V, bp_V, atol=1e-4, rtol=0)


def test_a_long_zk1_run_equals_brainpy_step_for_step(tmp_path):
    # The demo's E/I network at 2,000 neurons (1,600 + 400 LifRef, about 6 synapses a
    # neuron, inpI 20): at step 3,540 neuron 1537's V lands exactly on V_th, where a program
    # that spiked at V > V_th parted from BrainPy's run for good.
    steps, shape = 3600, (1600, 400, 0.003)
    scan = netscan(demo.network(*shape), demo.INPUT)
    sizes = [end - start for start, end in scan.index_map.values()]
    with contextlib.redirect_stdout(None):
        zk1_spiking(sizes, scan.parameterInit, scan.connection_matrix, scan.neuron_name,
                    scan.compiler_input, zk1_config({}).hw_config).gen_bin_data(tmp_path / "img")
    n = sum(sizes)
    chip_spikes = np.zeros((steps, n), bool)
    chip_V = np.zeros((steps, n), np.float32)

    def record(step, lines, fired):
        chip_spikes[step] = fired[:n]
        chip_V[step] = lines[:n, 0].view(np.float32)  # V: line word 0

    Zk1Chip(tmp_path / "img").run(steps, record)
    spikes, V = demo.reference_run(steps, shape, chip="zk1")  # row k: after k updates
    same = np.all(chip_spikes == (spikes[1:] == 1), axis=1)
    assert same.all(), f"rasters part at step {np.argmin(same) + 1}"
    assert chip_V[3539, 1537] == np.float32(-60.0) and spikes[3540, 1537] == 1  # reset
    np.testing.assert_allclose(chip_V, V[1:], atol=1e-3, rtol=0)
