"""Networks written as BrainPy documents them: the chip gets what the user wrote, or the kit
says what it gets instead.

Each network of the table is scanned and built into a zk2 image directory; what the chip
gets (its input current, its neurons) and what the kit says (the scan's warnings, the
build's log.txt) are checked, and where the network is read exactly its images are
stepped (`zk2_image_run`) beside BrainPy's own run of it: identical rasters.
"""

from __future__ import annotations

import re
import warnings
from dataclasses import dataclass
from typing import Callable

import brainpy as bp
import brainpy.math as bm
import jax
import numpy as np
import pytest
from projection_forms import LIF, Net
from zk2_image_run import build_images, run_images

from vexakit.BrainpyLib.netscan import ProjectionFormError, ScanWarning, netscan
from vexakit.BrainpyLib._scan.code import variable_paths
from vexakit.BrainpyLib._scan.steps import ModelStepError
from vexakit.BrainpyLib.scan_inputs import _current_of

F32 = np.float32
CONFIG = {"Base": 1, "Split": 1, "Dtype": "fp32"}
def background(*populations, current=12.0):
    for population in populations:
        population.add_inp_fun("background", lambda V: current)


def ei(model=bp.dyn.LifRef, ne=80, ni=20, params=LIF):
    """E and I of `model`, E projecting onto both through Expon/COBA synapses."""
    net = Net()
    net.E = model(ne, **params)
    net.I = model(ni, **params)
    for k, post in enumerate((net.E, net.I)):
        conn = bp.conn.FixedProb(0.1, pre=net.E.num, post=post.num, seed=10 + k)
        setattr(net, f"E2{'EI'[k]}", bp.dyn.FullProjAlignPostMg(
            pre=net.E, delay=None, comm=bp.dnn.EventCSRLinear(conn, 0.6),
            syn=bp.dyn.Expon.desc(post.num, tau=5.0), out=bp.dyn.COBA.desc(E=0.0),
            post=post))
    return net


def background_network():
    net = ei()
    background(net.E, net.I)
    return net


def background_on_e_alone():
    net = ei()
    background(net.E)
    return net


def varying_input():
    net = ei()
    for population in (net.E, net.I):
        population.add_inp_fun("step", lambda V: 12.0 * (bp.share.load("t") > 5.0))
    return net


class OwnUpdate(bp.DynSysGroup):
    """The input given in the network's update, as BrainPy's examples often write it."""

    def __init__(self):
        super().__init__()
        self.initState = (0, 3)
        bm.random.seed(3)
        self.E = bp.dyn.LifRef(40, **LIF)

    def update(self):
        self.E(12.0)


def grid_network():
    """Populations of shape (8, 8) and (4, 4), connected by a Gaussian and a grid
    connector and a random one from the smaller."""
    net = Net(5)
    net.E = bp.dyn.LifRef((8, 8), **LIF)
    net.I = bp.dyn.LifRef((4, 4), **LIF)
    layers = {"E2E": (net.E, net.E, bp.conn.GaussianProb(sigma=1.5, pre=(8, 8), post=(8, 8),
                                                         seed=3), 1.2, 0.0),
              "E2I": (net.E, net.I, bp.conn.FixedProb(0.3, pre=(8, 8), post=(4, 4), seed=4),
                      0.6, 0.0),
              "I2I": (net.I, net.I, bp.conn.GridFour(pre=(4, 4), post=(4, 4)), 2.0, -80.0),
              "I2E": (net.I, net.E, bp.conn.FixedProb(0.3, pre=(4, 4), post=(8, 8), seed=6),
                      6.7, -80.0)}
    for name, (pre, post, conn, weight, E) in layers.items():
        setattr(net, name, bp.dyn.FullProjAlignPostMg(
            pre=pre, delay=None, comm=bp.dnn.EventCSRLinear(conn, weight),
            syn=bp.dyn.Expon.desc(post.varshape, tau=5.0 if E == 0.0 else 10.0),
            out=bp.dyn.COBA.desc(E=E), post=post))
    net.connectors = {name: spec[2] for name, spec in layers.items()}
    background(net.E, net.I)
    return net


def older_lif_network():
    net = ei(model=bp.neurons.LIF)
    background(net.E, net.I)
    return net


def nmda(one_sender: bool):
    """NMDA from E, kept per presynaptic neuron: onto E one to one with weight 1, or onto
    I from about eight E neurons each with weight 0.5."""
    def build():
        net = Net()
        net.E = bp.dyn.LifRef(80, **LIF)
        net.I = bp.dyn.LifRef(20, **LIF)
        post, conn, weight = ((net.E, bp.conn.One2One(pre=80, post=80), 1.0) if one_sender else
                              (net.I, bp.conn.FixedProb(0.1, pre=80, post=20, seed=4), 0.5))
        net.P = bp.dyn.FullProjAlignPreDSMg(
            pre=net.E, delay=None, syn=bp.dyn.NMDA.desc(80, method="euler"),
            comm=bp.dnn.CSRLinear(conn, weight), out=bp.dyn.COBA(E=0.0), post=post)
        background(net.E, net.I)
        return net
    return build


@dataclass
class Case:
    """A network, netscan's inpI, the chip's I_input, the warnings the scan gives (regular
    expressions, in order) and the steps of an image run beside BrainPy's (0: no run)."""

    build: Callable
    I_input: float
    says: tuple[str, ...] = ()
    steps: int = 0
    neurons: int = 100


CARRIED = r"^Input current carried: every population receives a constant current of 12\.0"
CASES = {
    "constant input on every population": Case(
        background_network, 12.0, (CARRIED + r" from its input functions \(E: 'background' "
                                   r"12\.0; I: 'background' 12\.0\), which the chip adds to "
                                   r"netscan's inpI 0\.0: every neuron's input current "
                                   r"I_input is 12\.0$",), steps=200),
    "constant input on E alone": Case(
        background_on_e_alone, 0.0,
        (r"^Input left out: input function 'background' of E \(add_inp_fun\) is a constant "
         r"current of 12\.0, but the populations receive different constant currents \(E "
         r"12\.0, I 0\.0\) and the chip gives every neuron one, I_input \(netscan's inpI, "
         r"0\.0\): the chip runs the network without it\. Give every population the same "
         r"constant inputs",)),
    "input varying in time": Case(
        varying_input, 0.0,
        tuple(rf"^Input left out: input function 'step' of {p} \(add_inp_fun\) reads the "
              rf"time t \(its current is \(t > 5\) \* 12\); the chip runs the network "
              rf"without it: the chip takes one constant input current, netscan's inpI"
              for p in "EI")),
    "populations of shape (8, 8) and (4, 4)": Case(grid_network, 12.0, (CARRIED,), steps=200,
                                                   neurons=80),
    "bp.neurons.LIF": Case(older_lif_network, 12.0, (CARRIED,), steps=200),
    "NMDA, one sender of weight 1": Case(nmda(True), 12.0, (CARRIED,), steps=200),
    "NMDA, several senders": Case(
        nmda(False), 12.0,
        (CARRIED, r"^NMDA of population I from E \(synapse group 1\): 20 of its 20 neurons "
                  r"receive from more than one presynaptic neuron \(up to \d+\)\. BrainPy keeps "
                  r"one NMDA state \(g, x\) per presynaptic neuron.* the chip's run of this "
                  r"network parts from BrainPy's$"), steps=200),
}


def scanned(case: Case):
    bm.clear_name_cache()
    net = case.build()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ScanWarning)
        scan = netscan(net, 0.0)
    said = [str(w.message) for w in caught if w.category is ScanWarning]
    return net, scan, said


def brainpy_run(net, scan, steps):
    """BrainPy's spikes, steps x neurons in the scan's order."""
    populations = {p.name: p for p in net.nodes().subset(bp.dyn.NeuDyn).values()}
    order = [populations[name] for name in scan.index_map]
    monitors = {f"p{k}": p.spike for k, p in enumerate(order)}
    runner = bp.DSRunner(net, monitors=monitors, progress_bar=False)
    runner.run(steps * bm.get_dt())
    return np.concatenate([runner.mon[f"p{k}"].reshape(steps, -1) for k in range(len(order))], 1)


@pytest.mark.parametrize("name", CASES)
def test_the_chip_gets_what_the_user_wrote_or_the_kit_says_so(name, tmp_path):
    case = CASES[name]
    net, scan, said = scanned(case)
    assert scan.neuron_num == case.neurons
    assert scan.cv["I_input"] == case.I_input
    assert len(said) == len(case.says), said
    for text, pattern in zip(said, case.says):
        assert re.search(pattern, text, re.DOTALL), (text, pattern)
        assert "Warning: " + text + " \n" in scan.log
    images = build_images(scan, CONFIG, tmp_path / "images")
    log = (images / "log.txt").read_text()
    inputs = [t for t in said if t.startswith(("Input", "The network's class"))]
    for text in inputs + [t for t in said if t.startswith("NMDA")]:
        assert "Warning: " + text + "\n" in log
    if inputs:
        assert "-----------Inputs-----------\n" in log
    if not case.steps:
        return
    chip, _ = run_images(images, case.steps, tmp_path / "run")
    own = brainpy_run(net, scan, case.steps)
    assert own.sum() > case.steps // 10, "the network hardly spikes: nothing is compared"
    differing = np.flatnonzero(np.any(chip[:, :case.neurons] != own, axis=1))
    if any(t.startswith("NMDA") for t in said):
        assert differing.size, "named as computed otherwise, yet the chip ran as BrainPy"
    else:
        assert not differing.size, f"first differing step {differing[0]}"


def test_a_network_update_is_read_where_it_steps_its_parts_as_brainpy_does(tmp_path):
    # Its own update gives E 12.0: the chip's inpI must be that current.
    bm.clear_name_cache()
    with pytest.raises(ModelStepError, match=(
            r"^the network's class OwnUpdate defines its own update\(\), which computes the "
            r"network's step otherwise than BrainPy's DynSysGroup\.update \(each population "
            r"given netscan's inpI 0\.0\): computing E\.V it takes X \+ 12, where X, -E\.V - 60, "
            r"is what DynSysGroup\.update takes \(in OwnUpdate\.update\); ")):
        netscan(OwnUpdate(), 0.0)
    bm.clear_name_cache()
    net = OwnUpdate()
    with warnings.catch_warnings():
        warnings.simplefilter("error", ScanWarning)
        scan = netscan(net, 12.0)
    chip, _ = run_images(build_images(scan, CONFIG, tmp_path / "images"), 400, tmp_path / "run")
    own = brainpy_run(net, scan, 400)
    assert own.sum() >= 40 and np.array_equal(chip[:, :40], own)


def test_shaped_populations_hold_all_their_neurons_and_brainpy_synapses():
    net, scan, _ = scanned(CASES["populations of shape (8, 8) and (4, 4)"])
    assert scan.index_map == {net.E.name: (0, 64), net.I.name: (64, 80)}
    assert "Number of Neurons: 64 \n" in scan.log
    # Every synapse as BrainPy's own layer applies it: the weights a spike of each
    # presynaptic neuron alone gives every postsynaptic neuron, on the flat ids.
    expected = {}
    for name in net.connectors:
        proj = getattr(net, name)
        pre, post = proj.refs["pre"], proj.refs["post"]
        src0, dst0 = scan.index_map[pre.name][0], scan.index_map[post.name][0]
        for i in range(pre.num):
            alone = np.zeros(pre.num, bool)
            alone[i] = True
            row = np.asarray(proj.comm(bm.asarray(alone)))
            assert row.shape == (post.num,)
            for j in np.flatnonzero(row):
                expected[(src0 + i, dst0 + int(j))] = F32(row[j])
    got = {(s, d): w for s, row in scan.connection_matrix.items() for d, w in row.items()}
    assert got == expected and len(got) == scan.nConn > 1000
    np.testing.assert_array_equal(scan.parameterInit["V"],
                                  np.concatenate([np.asarray(net.E.V.value).reshape(-1),
                                                  np.asarray(net.I.V.value).reshape(-1)]))


def test_older_brainpy_classes_are_read_as_their_model_or_refused_with_the_form_to_use():
    bm.clear_name_cache()
    net = Net()
    net.A = bp.neurons.Izhikevich(5)   # named Izhikevich0, its own class's letters
    scan = netscan(net, 10.0)
    assert scan.neuron_name == "IzhikevichRef"
    assert ("Class: Izhikevich (BrainPy's older bp.neurons.Izhikevich, the model of "
            "bp.dyn.IzhikevichRef) \n") in scan.log
    net.B = bp.neurons.LIF(3, **LIF)
    with pytest.raises(TypeError, match=r"^The populations are of 2 neuron models \(A "
                                        r"\(IzhikevichRef\); B \(LifRef\)\)"):
        netscan(net, 10.0)

    bm.clear_name_cache()
    net = Net()
    net.E, net.I = bp.neurons.LIF(8, **LIF), bp.neurons.LIF(4, **LIF)
    net.S = bp.synapses.Exponential(net.E, net.I, bp.conn.FixedProb(0.3), tau=5.0,
                                    output=bp.synouts.COBA(E=0.0))
    with pytest.raises(ProjectionFormError, match=(
            r"^Projection S \(Exponential\d+, an Exponential\) is not of a projection form "
            r"the kit reads: bp\.synapses\.Exponential is BrainPy's older class of an Expon "
            r"synapse: build it as bp\.dyn\.FullProjAlignPostMg\(pre=pre, delay=None, "
            r"comm=bp\.dnn\.EventCSRLinear\(conn, g_max\), syn=bp\.dyn\.Expon\.desc")):
        netscan(net, 0.0)


# --- what an input function is -------------------------------------------------------------

def _key():
    return np.asarray(jax.random.key_data(bm.random.DEFAULT.value))


def _population():
    bm.clear_name_cache()
    net = Net()
    net.E = bp.dyn.LifRef(6, **LIF)
    net.E.add_inp_fun("drive", bp.dyn.InputVar(6))
    return net


@pytest.mark.parametrize("make, value, why", [
    (lambda net: (lambda V: 12.0), 12.0, ""),
    (lambda net: (lambda V: bm.ones_like(V) * 2.5), 2.5, ""),
    (lambda net: (lambda V: 3), 3.0, ""),
    (lambda net: (lambda V: 0.1 * (V - V) + 4.0), 4.0, ""),
    (lambda net: (lambda V: 0.1 * (V + 60.0)), None,
     "reads the membrane potential V (its current is (V + 60) * 0.1)"),
    (lambda net: (lambda V: 12.0 * (bp.share.load("t") > 5.0)), None, "reads the time t"),
    (lambda net: (lambda V: bm.where((bp.share.load("t") >= 5.0) & (bp.share.load("t") < 15.0),
                                     6.0, 0.0)), None, "reads the time t"),
    (lambda net: (lambda V: bm.linspace(0.0, 1.0, 9000)[bp.share.load("i")]), None,
     "reads the step index i"),
    (lambda net: (lambda V: bm.where(V == net.E.V_reset, 5.0, 0.0)), None,
     "reads the membrane potential V"),
    (lambda net: (lambda V: -0.5 * bm.sum(net.E.spike.value)), None, "reads E.spike"),
    (lambda net: (lambda V: bm.arange(6.0)), None,
     "differs between the neurons (from 0.0 to 5.0)"),
    (lambda net: (lambda V: bm.random.normal(0.0, 1.0)), None,
     "draws random numbers (BrainPy's random generator)"),
    (lambda net: (lambda V: bm.ones(4)), None, "gives 4 values for 6 neurons"),
    (lambda net: (lambda V: float("nan")), None, "is not finite (nan)"),
    (lambda net: (lambda V: (net.E.V.update(net.E.V.value + 1.0), 2.0)[1]), None,
     "changes the network's state when it is called (E.V)"),
    (lambda net: (lambda V, extra: 1.0), None,
     "cannot be traced as a network steps it (TypeError"),
    (lambda net: net.E.get_inp_fun("drive"), None,
     "is a part of the network (InputVar) whose value the run sets or steps"),
], ids=["a number", "ones times 2.5", "an integer", "V cancelled", "a function of V",
        "a step in time", "a pulse from 5 to 15 ms", "a table by step", "a current at V_reset",
        "global inhibition from the spikes", "a value a neuron", "a draw", "4 values for 6",
        "NaN", "changing V", "two arguments", "a part of the network"])
def test_an_input_function_is_carried_only_when_its_normal_form_is_one_number(make, value,
                                                                              why):
    net = _population()
    V, key = np.asarray(net.E.V.value).copy(), _key()
    shared = (bp.share.load("t"), bp.share.load("i"))
    got, reason = _current_of(net.E, make(net), net, variable_paths(net))
    assert got == value and reason.startswith(why), reason
    # The trace leaves the network, the generator and the shared step as they were.
    np.testing.assert_array_equal(np.asarray(net.E.V.value), V)
    np.testing.assert_array_equal(_key(), key)
    assert (bp.share.load("t"), bp.share.load("i")) == shared


def test_an_input_function_of_an_empty_population_drives_no_neuron():
    bm.clear_name_cache()
    net = Net()
    net.E = bp.dyn.LifRef(0, **LIF)
    assert _current_of(net.E, lambda V: 12.0, net, variable_paths(net)) == (
        None, "drives no neuron: the population is empty")


def test_delta_inputs_unheld_projection_outputs_and_noise_are_named():
    bm.clear_name_cache()
    net = Net()
    net.E, net.I = bp.dyn.LifRef(6, **LIF), bp.dyn.LifRef(4, noise=0.5, **LIF)
    net.E.add_inp_fun("kick", lambda: 0.5, category="delta")
    bp.dyn.FullProjAlignPostMg(  # built, but not held by the network
        pre=net.I, delay=None, comm=bp.dnn.EventCSRLinear(bp.conn.FixedProb(0.5, pre=4, post=6),
                                                          1.0),
        syn=bp.dyn.Expon.desc(6, tau=5.0), out=bp.dyn.COBA.desc(E=0.0), post=net.E)
    with pytest.warns(ScanWarning) as caught:
        scan = netscan(net, 20.0)
    said = sorted(str(w.message) for w in caught)
    assert scan.cv["I_input"] == 20.0
    assert said[0].startswith("Input left out: delta input 'kick' of E (add_inp_fun with "
                              "category='delta') adds to V after each step")
    assert said[1].startswith("Input left out: input function 'FullProjAlignPostMg")
    assert "is the output of a projection the network does not hold (COBA)" in said[1]
    assert said[2].startswith("Noise left out: I is built with noise, a stochastic term")
