"""Networks as BrainPy's documentation writes them, the last mile: constants given as
arrays of one value (`bp.init.Constant`), synapses that share a (pre, post) pair, nested
groups, delays BrainPy rounds away, and what the kit says of them. Each
network is scanned, built for zk2 and for zk1 fp32, and its image
directory stepped by the kit's interpreters (`zk2_image_run`, `zk1_network_run`)
beside BrainPy's own run of the same network object.
"""

from __future__ import annotations

import logging
import warnings
from pathlib import Path
from typing import NamedTuple

import brainpy as bp
import brainpy.math as bm
import numpy as np
import pytest
import zk1_network_run as zk1
from projection_forms import LIF, Net, project
from zk2_image_run import build_images, run_images

from vexakit.BrainpyLib._scan.synapses import EVENT_LAYERS
from vexakit.BrainpyLib.netscan import WARNINGS_HEADER, ScanWarning, netscan
from vexakit.BrainpyLib.zk1_spiking import zk1_config, zk1_spiking
from vexakit.Mapping.number_formats import population_bounds, weight_report

F32 = np.float32
DT = 0.125  # exact in binary: BrainPy's float32 clock holds tau_ref a whole number of steps
STEPS = 200


def expon(pre, post, conn, weight, tau=5.0, E=0.0):
    return bp.dyn.FullProjAlignPostMg(
        pre=pre, delay=None, comm=bp.dnn.EventCSRLinear(conn, weight),
        syn=bp.dyn.Expon.desc(post.num, tau=tau), out=bp.dyn.COBA.desc(E=E), post=post)


def background(*populations, current=12.0):
    for population in populations:
        population.add_inp_fun("background", lambda V: current)


def expon_cuba(pre, post, conn, weight, tau=5.0):
    return bp.dyn.FullProjAlignPostMg(
        pre=pre, delay=None, comm=bp.dnn.EventCSRLinear(conn, weight),
        syn=bp.dyn.Expon.desc(post.num, tau=tau), out=bp.dyn.CUBA.desc(), post=post)


Constant = bp.init.Constant


def lifref_constants():
    """LifRef populations whose constants come as arrays of one value: bp.init.Constant,
    a filled array, a 0-d and one-element arrays; the synapse's tau as bp.init.Constant."""
    def params(n):
        return dict(LIF, V_th=Constant(-50.0), V_reset=np.full(n, -60.0), tau=np.array(20.0),
                    tau_ref=np.array([5.0]), R=bm.asarray([1.0]))

    net = Net()
    net.E, net.I = bp.dyn.LifRef(80, **params(80)), bp.dyn.LifRef(20, **params(20))
    net.E2E = expon(net.E, net.E, bp.conn.FixedProb(0.1, pre=80, post=80, seed=4), 0.6,
                    tau=Constant(5.0))
    net.E2I = expon(net.E, net.I, bp.conn.FixedProb(0.2, pre=80, post=20, seed=3), 0.6,
                    tau=Constant(5.0))
    background(net.E, net.I)
    return net


def izhikevich_constants():
    """Izhikevich populations whose c, d and V_th are bp.init.Constant."""
    params = dict(method="euler", c=Constant(-65.0), d=Constant(8.0), V_th=Constant(30.0))
    net = Net()
    net.E, net.I = bp.dyn.Izhikevich(80, **params), bp.dyn.Izhikevich(20, **params)
    net.E2E = expon_cuba(net.E, net.E, bp.conn.FixedProb(0.1, pre=80, post=80, seed=4), 2.0)
    net.E2I = expon_cuba(net.E, net.I, bp.conn.FixedProb(0.1, pre=80, post=20, seed=3), 2.0)
    net.I2E = expon_cuba(net.I, net.E, bp.conn.FixedProb(0.1, pre=20, post=80, seed=5), -6.0,
                         tau=10.0)
    background(net.E, net.I, current=10.0)
    return net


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
        # An event layer takes spikes, a linear one (in a pre-aligned form) values.
        kind = bool if isinstance(proj.comm, EVENT_LAYERS) else F32
        for i in range(pre.num):
            alone = np.zeros(pre.num, kind)
            alone[i] = 1
            row = np.asarray(proj.comm(bm.asarray(alone)), dtype=F32)
            for j in np.flatnonzero(row):
                key = (src0 + i, dst0 + int(j))
                weights[key] = weights.get(key, F32(0.0)) + row[j]
    return weights


@pytest.mark.parametrize("chip", ["zk2", "zk1"])
@pytest.mark.parametrize("build, constants, max_dV", [
    (lifref_constants, dict(V_th=-50.0, V_reset=-60.0, tau=20.0, R=1.0, tau1=5.0), 1e-4),
    (izhikevich_constants, dict(c=-65.0, d=8.0, V_th=30.0), 0.01),
], ids=["LifRef", "Izhikevich"])
def test_constants_of_one_value_are_that_number_on_every_chip(build, constants, max_dV, chip,
                                                              tmp_path):
    net, scan, said = scanned(build)
    assert not [text for text in said if not text.startswith("Input current carried")]
    for key, value in constants.items():
        assert type(scan.cv[key]) is float and scan.cv[key] == value, key
    run = beside_brainpy(net, scan, chip, tmp_path / "images")
    assert run.identical == run.steps and run.max_dV < max_dV, run


def test_constants_of_several_values_are_refused_by_count_and_range():
    def build(E, I):
        def network():
            net = Net()
            net.E = bp.dyn.LifRef(80, **dict(LIF, V_th=E))
            net.I = bp.dyn.LifRef(20, **dict(LIF, V_th=I))
            return net
        return network

    with pytest.raises(ValueError) as refused:
        scanned(build(bp.init.Uniform(-52.0, -50.0), -50.0))
    text = str(refused.value)
    assert text.startswith("model constant V_th must be one number for the chip, got 80 "
                           "values (population E (LifRef0, a LifRef), from -5")
    assert len(text) < 400 and "[" not in text
    with pytest.raises(ValueError, match=r"^Neuron groups E \(LifRef\d+, a LifRef\) and I "
                                         r"\(LifRef\d+, a LifRef\) disagree on constant V_th: "
                                         r"-50\.0 and -52\.0; populations of one model"):
        scanned(build(Constant(-50.0), np.full(20, -52.0)))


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


def transposed(form):
    """E/I projections in `form` whose layers apply their pairs reversed (BrainPy's
    transpose=False): E2E and I2I square, each synapse a weight of its own, and E2I's
    connector listing I's 20 neurons as its rows; I2E as listed."""
    def build():
        net = Net()
        net.E, net.I = bp.dyn.LifRef(80, **LIF), bp.dyn.LifRef(20, **LIF)
        layer = bp.dnn.CSRLinear if form.startswith("FullProjAlignPre") else bp.dnn.EventCSRLinear
        for name, pre, post, rows, columns, seed, weight, tau, E, transpose in (
                ("E2E", net.E, net.E, 80, 80, 4, None, 5.0, 0.0, False),
                ("E2I", net.E, net.I, 20, 80, 3, 0.6, 5.0, 0.0, False),
                ("I2E", net.I, net.E, 20, 80, 5, 2.0, 10.0, -80.0, True),
                ("I2I", net.I, net.I, 20, 20, 6, None, 10.0, -80.0, False)):
            conn = bp.conn.FixedProb(0.2, pre=rows, post=columns, seed=seed)
            if weight is None:
                weight = bm.linspace(0.2, 1.5, conn.require("csr")[0].size)
            setattr(net, name, project(form, pre, post, conn, weight, tau,
                                       bp.dyn.COBA.desc(E=E),
                                       comm=layer(conn, weight, transpose=transpose)))
        background(net.E, net.I)
        return net
    return build


@pytest.mark.parametrize("chip", ["zk2", "zk1"])
@pytest.mark.parametrize("form", ["FullProjAlignPostMg", "FullProjAlignPreDSMg"])
def test_a_layers_transpose_is_applied_as_brainpy_applies_it(form, chip, tmp_path):
    net, scan, _ = scanned(transposed(form))
    expected = applied_weights(net, scan)
    got = {(s, d): w for s, row in scan.connection_matrix.items() for d, w in row.items()}
    assert got == expected and len(got) == scan.nConn
    run = beside_brainpy(net, scan, chip, tmp_path / "images")
    assert run.identical == run.steps and run.max_dV < 1e-4, run


def test_a_layers_transpose_of_no_truth_value_is_refused_naming_it():
    def build():
        net = transposed("FullProjAlignPostMg")()
        net.E2E.comm.transpose = "yes"
        return net
    with pytest.raises(NotImplementedError, match=r"Projection E2E \(.*\): its layer's "
                                                  r"transpose='yes' is not read"):
        scanned(build)


def test_nmda_synapses_that_share_a_pair_are_named_as_computed_otherwise():
    # BrainPy scales each presynaptic neuron's own NMDA state by the summed weight 2; the
    # chip's state per postsynaptic neuron takes 2 per spike, which its saturation bends.
    def build():
        net = Net()
        net.E = bp.dyn.LifRef(8, **LIF)
        for name in ("P", "Q"):
            setattr(net, name, bp.dyn.FullProjAlignPreDSMg(
                pre=net.E, delay=None, syn=bp.dyn.NMDA.desc(8, method="euler"),
                comm=bp.dnn.CSRLinear(bp.conn.One2One(pre=8, post=8), 1.0),
                out=bp.dyn.COBA(E=0.0), post=net.E))
        return net

    _, scan, said = scanned(build)
    assert {float(w) for row in scan.connection_matrix.values() for w in row.values()} == {2.0}
    assert said == list(scan.compiler_input.nmda) and len(said) == 1
    assert said[0].startswith("NMDA of population E from E (synapse group 1): 8 from one "
                              "presynaptic neuron with a weight other than 1 (the weights of "
                              "synapses that share a pair summed, as BrainPy applies them: 8 "
                              "synapses of the network share a pair with another)")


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


# --- nested groups: read in the order the network declares them, started where it starts --

class EI(bp.DynSysGroup):
    """E and I with their projections, as a group of their own."""

    def __init__(self):
        super().__init__()
        self.E, self.I = bp.dyn.LifRef(80, **LIF), bp.dyn.LifRef(20, **LIF)
        self.E2E = expon(self.E, self.E, bp.conn.FixedProb(0.1, pre=80, post=80, seed=1), 0.6)
        self.E2I = expon(self.E, self.I, bp.conn.FixedProb(0.1, pre=80, post=20, seed=2), 0.6)
        self.I2E = expon(self.I, self.E, bp.conn.FixedProb(0.1, pre=20, post=80, seed=3), 6.7,
                         tau=10.0, E=-80.0)


class Readout(Net):
    """The group declared first, a readout population beside it fed from the group's E."""

    def __init__(self):
        super().__init__()
        self.ei = EI()
        self.R = bp.dyn.LifRef(10, **LIF)
        self.E2R = expon(self.ei.E, self.R, bp.conn.FixedProb(0.2, pre=80, post=10, seed=4), 0.6)
        background(self.ei.E, self.ei.I, self.R)


class Inhibitory(bp.DynSysGroup):
    def __init__(self):
        super().__init__()
        self.I = bp.dyn.LifRef(20, **LIF)


class InhibitoryFirst(Net):
    """I in a group declared first, E an attribute of the network."""

    def __init__(self):
        super().__init__()
        self.inh = Inhibitory()
        self.E = bp.dyn.LifRef(80, **LIF)
        I = self.inh.I
        self.E2E = expon(self.E, self.E, bp.conn.FixedProb(0.1, pre=80, post=80, seed=1), 0.6)
        self.E2I = expon(self.E, I, bp.conn.FixedProb(0.1, pre=80, post=20, seed=2), 0.6)
        self.I2E = expon(I, self.E, bp.conn.FixedProb(0.1, pre=20, post=80, seed=3), 6.7,
                         tau=10.0, E=-80.0)
        background(self.E, I)


class WeightsBetween(Net):
    """Weights drawn from BrainPy's generator between the populations' construction."""

    def __init__(self):
        super().__init__()
        self.E = bp.dyn.LifRef(80, **LIF)
        conn = bp.conn.FixedProb(0.1, pre=80, post=80, seed=1)(80, 80)
        weights = bm.random.uniform(0.4, 0.8, len(conn.require("csr")[0]))
        self.I = bp.dyn.LifRef(20, **LIF)
        self.E2E = expon(self.E, self.E, conn, weights)
        self.E2I = expon(self.E, self.I, bp.conn.FixedProb(0.1, pre=80, post=20, seed=2), 0.6)
        self.I2E = expon(self.I, self.E, bp.conn.FixedProb(0.1, pre=20, post=80, seed=3), 6.7,
                         tau=10.0, E=-80.0)
        background(self.E, self.I)


@pytest.mark.parametrize("chip", ["zk2", "zk1"])
@pytest.mark.parametrize("build, order", [
    (Readout, ["ei.E", "ei.I", "R"]),
    (InhibitoryFirst, ["inh.I", "E"]),
    (WeightsBetween, ["E", "I"]),
], ids=["readout beside a group", "inhibitory group first", "weights drawn between"])
def test_nested_networks_run_as_brainpy_runs_them_from_step_0(build, order, chip, tmp_path):
    net, scan, said = scanned(build)
    assert not [text for text in said if not text.startswith("Input current carried")]
    assert list(scan.compiler_input.populations) == order
    run = beside_brainpy(net, scan, chip, tmp_path / "images")
    assert run.identical == run.steps and run.max_dV < 1e-4, run


def test_a_sub_group_with_an_update_of_its_own_is_named_by_its_attribute():
    class Driven(EI):
        def update(self):
            super().update()
            self.E(12.0)  # a second step of E

    class Outer(Net):
        def __init__(self):
            super().__init__()
            self.ei = Driven()

    with pytest.raises(NotImplementedError, match=(
            r"^the class of ei Driven defines its own update\(\), which computes the "
            r"network's step otherwise than BrainPy's DynSysGroup\.update .*: computing ei\.E\.")):
        scanned(Outer)


def test_a_refusal_of_the_population_order_names_the_order_read():
    class Late(Net):
        def __init__(self):
            super().__init__()
            self.R = bp.dyn.LifRef(10, **LIF)
            self.ei = EI()

    with pytest.raises(NotImplementedError, match=(
            r"^Only later populations \(ei\.E, ei\.I\) project, not the first population R: "
            r"netscan numbers the populations in the order the network declares them \(its "
            r"attributes in their order, a sub-group's populations where the sub-group "
            r"stands\): R, ei\.E, ei\.I; .* declare a population that sends projections first "
            r"\(as an attribute, or in a sub-group, declared before R\)$")):
        scanned(Late)


def test_a_network_that_ran_before_the_scan_is_named_and_scanning_first_works(tmp_path):
    bm.clear_name_cache()
    net = InhibitoryFirst()
    bp.DSRunner(net, progress_bar=False).run(20 * DT)
    with pytest.warns(ScanWarning, match=r"^The network has run since it was built \("
                                         r".*Scan the network before running it"):
        scan = netscan(net, 0.0)
    assert scan.compiler_input.states == (scan.warnings[-1],)
    # The way on: the same network scanned before it runs.
    net, scan, said = scanned(InhibitoryFirst)
    assert not [text for text in said if text.startswith("The network has run")]
    run = beside_brainpy(net, scan, "zk2", tmp_path / "images")
    assert run.identical == run.steps and run.max_dV < 1e-4, run


# --- delays: warned where BrainPy's run with them differs from its run without -----------

def delayed(form, *delays):
    """E and I, E projecting onto both with the given delays (ms) in the projection form."""
    def build():
        net = Net()
        net.E, net.I = bp.dyn.LifRef(80, **LIF), bp.dyn.LifRef(20, **LIF)
        for k, (post, delay) in enumerate(zip((net.E, net.I), delays)):
            conn = bp.conn.FixedProb(0.1, pre=80, post=post.num, seed=1 + k)
            setattr(net, f"E2{'EI'[k]}", project(form, net.E, post, conn, 0.6, 5.0,
                                                 bp.dyn.COBA.desc(E=0.0), delay=delay))
        background(net.E, net.I)
        return net
    return build


@pytest.mark.parametrize("form, delays, warned", [
    ("FullProjAlignPostMg", (0.04, 0.04), 0),
    ("FullProjAlignPostMg", (0.1, 0.1), 0),
    ("FullProjAlignPostMg", (0.2, 0.2), 0),
    ("FullProjAlignPostMg", (0.3, 0.3), 2),
    ("FullProjAlignPostMg", (0.1, 0.3), 2),   # one step read from a ring of three
    ("FullProjAlignPreSD", (0.1, 0.2), 0),    # each projection keeps its own ring
    ("FullProjAlignPreDSMg", (0.1, 0.1), 2),  # its synapse reads the spikes of the step
], ids=str)
def test_a_delay_is_named_where_brainpy_runs_it(form, delays, warned):
    with bm.environment(dt=0.1):
        net, scan, _ = scanned(delayed(form, *delays))
        with_delays = brainpy_run(net, scan, 100)
        without = brainpy_run(*scanned(delayed(form, None, None))[:2], 100)
    differs = not all(np.array_equal(a, b) for a, b in zip(with_delays, without))
    assert len(scan.dropped_delays) == warned and differs == bool(warned)


# --- what the kit says: the scan's log in its order, every warning in log.txt -------------

def test_every_warning_is_in_the_scan_log_after_its_pieces_and_in_log_txt(tmp_path, caplog):
    def build():
        net = delayed("FullProjAlignPostMg", 0.5, None)()
        net.P = bp.dyn.PoissonInput(net.I.V, num_input=5, freq=10.0, weight=0.1)
        net.E.add_inp_fun("drive", lambda V: 0.1 * (V + 60.0))
        return net

    with bm.environment(dt=0.1):  # BrainPy's clock holds tau_ref 5 ms otherwise at times
        bm.clear_name_cache()
        net = build()
        bp.DSRunner(net, progress_bar=False).run(5.0)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ScanWarning)
            scan = netscan(net, 0.0)
        # The Poisson input, the drive, the background carried, the states, the delay.
        assert len(scan.warnings) == 5
        log = scan.log
        pieces = ["Neuron Group: ", "Neuron Parameters: ", "Proj: ", WARNINGS_HEADER]
        at = [next(k for k, p in enumerate(log) if p.startswith(piece)) for piece in pieces]
        assert at == sorted(at) and log[0] == "-----------netscan-----------\n"
        assert log[at[-1]:] == ([WARNINGS_HEADER] + ["Warning: " + t + " \n" for t in scan.warnings]
                                + ["\n"])
        assert not any(p.startswith("Warning") for p in log[:at[-1]])
        sizes = [end - start for start, end in scan.index_map.values()]
        said = {}
        for chip in ("zk1", "zk2"):
            caplog.clear()
            with caplog.at_level(logging.WARNING, logger="vexakit"):
                if chip == "zk1":
                    zk1_spiking(sizes, scan.parameterInit, scan.connection_matrix,
                                scan.neuron_name, scan.compiler_input,
                                zk1_config({}).hw_config).gen_bin_data(tmp_path / chip)
                else:
                    build_images(scan, {"Base": 1, "Split": 1, "Dtype": "fp16"},
                                 tmp_path / chip)
            said[chip] = [r.getMessage() for r in caplog.records
                          if r.levelno == logging.WARNING]
    for chip in ("zk1", "zk2"):
        # The builds' own warnings: BrainPy's float32 clock against the chip's fixed hold.
        assert any("holds 50 steps after every spike" in text for text in said[chip]), chip
        text = (tmp_path / chip / "log.txt").read_text()
        for warning in scan.warnings + said[chip]:
            assert "Warning: " + warning + "\n" in text, (chip, warning)
