"""Networks as BrainPy's documentation writes them, the last mile: synapses that share a
(pre, post) pair. Each network is scanned, built for zk2 and for zk1 fp32, and its image
directory stepped by the test-side interpreters (`zk2_image_run`, `zk1_network_run`)
beside BrainPy's own run of the same network object.
"""

from __future__ import annotations

import warnings
from pathlib import Path
from typing import NamedTuple

import brainpy as bp
import brainpy.math as bm
import numpy as np
import pytest
import zk1_network_run as zk1
from zk2_image_run import build_images, run_images

from vexakit.BrainpyLib.netscan import ScanWarning, netscan
from vexakit.Mapping.number_formats import population_bounds, weight_report

F32 = np.float32
DT = 0.125  # exact in binary: BrainPy's float32 clock holds tau_ref a whole number of steps
STEPS = 200
LIF = dict(V_rest=-60.0, V_th=-50.0, V_reset=-60.0, tau=20.0, tau_ref=5.0,
           V_initializer=bp.init.Normal(-55.0, 2.0))


class Net(bp.DynSysGroup):
    """A network whose populations draw their initial states as the scan does."""

    def __init__(self, seed=3):
        super().__init__()
        self.initState = (0, seed)
        bm.random.seed(seed)


def expon(pre, post, conn, weight, tau=5.0, E=0.0):
    return bp.dyn.FullProjAlignPostMg(
        pre=pre, delay=None, comm=bp.dnn.EventCSRLinear(conn, weight),
        syn=bp.dyn.Expon.desc(post.num, tau=tau), out=bp.dyn.COBA.desc(E=E), post=post)


def background(*populations, current=12.0):
    for population in populations:
        population.add_inp_fun("background", lambda V: current)


def overlapping_projections():
    """Two E->E projections with the same synapse and output constants whose connectors
    share pairs, and I inhibiting E."""
    net = Net()
    net.E, net.I = bp.dyn.LifRef(80, **LIF), bp.dyn.LifRef(20, **LIF)
    net.E2E_a = expon(net.E, net.E, bp.conn.FixedProb(0.2, pre=80, post=80, seed=1), 0.4)
    net.E2E_b = expon(net.E, net.E, bp.conn.FixedProb(0.2, pre=80, post=80, seed=2), 0.6)
    net.E2I = expon(net.E, net.I, bp.conn.FixedProb(0.2, pre=80, post=20, seed=3), 0.6)
    net.I2E = expon(net.I, net.E, bp.conn.FixedProb(0.2, pre=20, post=80, seed=4), 2.0,
                    tau=10.0, E=-80.0)
    background(net.E, net.I)
    return net


def ij_pairs_twice():
    """An IJConn listing 40 of its pairs twice, with weights 0.6 and then 1.2 (and its
    random pairs repeating others)."""
    net = Net()
    net.E, net.I = bp.dyn.LifRef(80, **LIF), bp.dyn.LifRef(20, **LIF)
    rng = np.random.default_rng(5)
    i, j = rng.integers(0, 80, 800), rng.integers(0, 80, 800)
    i, j = np.concatenate([i, i[:40]]), np.concatenate([j, j[:40]])
    weights = bm.asarray(np.concatenate([np.full(800, 0.6), np.full(40, 1.2)]))
    net.E2E = expon(net.E, net.E, bp.conn.IJConn(i=i, j=j)(80, 80), weights)
    net.E2I = expon(net.E, net.I, bp.conn.FixedProb(0.2, pre=80, post=20, seed=3), 0.6)
    background(net.E, net.I)
    return net


class Run(NamedTuple):
    identical: int  # steps whose rasters are identical
    steps: int
    max_dV: float
    spikes: int


def scanned(build):
    """The network, its scan and the scan's warnings, under the tests' dt."""
    bm.clear_name_cache()
    net = build()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ScanWarning)
        scan = netscan(net, 0.0)
    return net, scan, [str(w.message) for w in caught if w.category is ScanWarning]


def brainpy_run(net, scan, steps):
    """(spikes, V) of BrainPy's run of the network object, steps x neurons in the scan's
    order."""
    by_name = {p.name: p for p in net.nodes().subset(bp.dyn.NeuDyn).values()}
    order = [by_name[name] for name in scan.index_map]
    monitors = {}
    for k, p in enumerate(order):
        monitors[f"s{k}"], monitors[f"v{k}"] = p.spike, p.V
    runner = bp.DSRunner(net, monitors=monitors, progress_bar=False)
    runner.run(steps * bm.get_dt())

    def joined(kind):
        return np.concatenate([runner.mon[f"{kind}{k}"].reshape(steps, -1)
                               for k in range(len(order))], 1)

    return joined("s").astype(bool), joined("v").astype(F32)


def chip_run(chip, scan, directory, steps):
    """(spikes, V) of the chip's programs stepped from the images a build writes."""
    n = int(scan.neuron_num)
    if chip == "zk2":
        images = build_images(scan, {"Base": 1, "Split": 1, "Dtype": "fp32"}, directory)
        spikes, V = run_images(images, steps, Path(directory).with_name("run"))
        return spikes[:, :n], V[:, :n]
    run = zk1.chip_run(zk1.CASES["Lif COBA"]._replace(steps=steps, dt=DT), scan=scan)
    return run.spikes, run.V


def beside_brainpy(net, scan, chip, directory, steps=STEPS) -> Run:
    chip_spikes, chip_V = chip_run(chip, scan, directory, steps)
    spikes, V = brainpy_run(net, scan, steps)
    assert spikes.sum() > steps // 10, "the network hardly spikes: nothing is compared"
    same = np.all(chip_spikes == spikes, axis=1)
    return Run(int(same.sum()), steps, float(np.abs(chip_V.astype(float) - V).max()),
               int(spikes.sum()))


@pytest.fixture(autouse=True)
def _dt():
    with bm.environment(dt=DT):
        yield


def applied_weights(net, scan) -> dict:
    """(source, destination) -> the weight BrainPy's layers add into the destination when
    the source alone spikes, summed over the projections, on the scan's absolute ids."""
    weights = {}
    for proj in net.nodes().subset(bp.Projection).unique().values():
        pre, post = proj.refs["pre"], proj.refs["post"]
        src0, dst0 = scan.index_map[pre.name][0], scan.index_map[post.name][0]
        for i in range(pre.num):
            alone = np.zeros(pre.num, bool)
            alone[i] = True
            row = np.asarray(proj.comm(bm.asarray(alone)), dtype=F32)
            for j in np.flatnonzero(row):
                key = (src0 + i, dst0 + int(j))
                weights[key] = weights.get(key, F32(0.0)) + row[j]
    return weights


@pytest.mark.parametrize("chip", ["zk2", "zk1"])
@pytest.mark.parametrize("build, shared", [(overlapping_projections, 269), (ij_pairs_twice, 84)],
                         ids=["overlapping projections", "IJConn pairs twice"])
def test_synapses_sharing_a_pair_reach_the_chip_as_brainpy_applies_them(build, shared, chip,
                                                                         tmp_path):
    net, scan, said = scanned(build)
    assert not [text for text in said if not text.startswith("Input current carried")]
    synapses = sum(len(proj.comm.indices)
                   for proj in net.nodes().subset(bp.Projection).unique().values())
    assert synapses - scan.nConn == shared
    expected = applied_weights(net, scan)
    got = {(s, d): w for s, row in scan.connection_matrix.items() for d, w in row.items()}
    assert got == expected and len(got) == scan.nConn
    run = beside_brainpy(net, scan, chip, tmp_path / "images")
    assert run.identical == run.steps and run.max_dV < 1e-4, run


def test_the_number_format_report_is_over_the_summed_weights():
    def build():
        net = Net()
        net.E = bp.dyn.LifRef(4, **LIF)
        for name, weight in (("P", 0.4), ("Q", 0.7)):
            setattr(net, name, expon(net.E, net.E, bp.conn.One2One(pre=4, post=4), weight))
        return net

    _, scan, _ = scanned(build)
    assert dict(scan.connection_matrix[0]) == {0: F32(0.4) + F32(0.7)}
    tally, = weight_report("int8", scan.connection_matrix, population_bounds([4], 4))
    assert tally.text() == "4 of 4 rounded (e.g. 1.1 -> 1)"
