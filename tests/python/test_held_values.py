"""Values a network holds in Variables, as every chip gets them: a constant held in a
Variable (one number, or refused naming its owner and range), the refractory clock
t_last_spike as the network holds it before its run (set by hand, or by the class's own
reset_state), and what the scan says of states a class's reset_state starts off their
rest. Each network is scanned, built and its images stepped by the kit's
interpreters beside BrainPy's run of the same network object."""

from __future__ import annotations

import inspect
import os

import brainpy as bp
import brainpy.math as bm
import numpy as np
import pytest
from projection_forms import LIF, Net
from test_brainpy_written_networks import (DT, STEPS, Run, background, beside_brainpy,
                                           brainpy_run, expon, scanned)
from test_fpga_networks import fpga_build

from vexakit.BrainpyLib.netscan import ScanWarning, getAttribute, netscan
from vexakit.BrainpyLib.zk1_spiking import zk1_config, zk1_spiking
from vexakit.BrainpyLib.zk2_spiking import zk2_config, zk2_spiking
from vexakit.interp.fpga import FpgaChip


@pytest.fixture(autouse=True)
def _dt():
    with bm.environment(dt=DT):
        yield


def ei(cls=bp.dyn.LifRef, tune=None):
    """80 E and 20 I neurons of `cls` with LIF's constants, background-driven; `tune(net)`
    changes the network before its projections are made."""
    def network():
        net = Net()
        net.E, net.I = cls(80, **LIF), cls(20, **LIF)
        if tune is not None:
            tune(net)
        net.E2E = expon(net.E, net.E, bp.conn.FixedProb(0.1, pre=80, post=80, seed=4), 0.6)
        net.E2I = expon(net.E, net.I, bp.conn.FixedProb(0.2, pre=80, post=20, seed=3), 0.6)
        net.I2E = expon(net.I, net.E, bp.conn.FixedProb(0.2, pre=20, post=80, seed=5), 2.0,
                        tau=10.0, E=-80.0)
        background(net.E, net.I)
        return net
    return network


def fpga_beside_brainpy(net, scan, directory, steps=STEPS) -> Run:
    """The FPGA target's images stepped by the kit's interpreter (the build's V and
    last-spike words among them), beside BrainPy's run."""
    fpga_build(scan, directory)
    chip = FpgaChip(directory)
    chip_spikes, chip_V = map(np.array, zip(*[chip.step() for _ in range(steps)]))
    spikes, V = brainpy_run(net, scan, steps)
    same = np.all(chip_spikes == spikes, axis=1)
    return Run(int(same.sum()), steps, float(np.abs(chip_V.astype(float) - V).max()),
               int(spikes.sum()))


def run_on(chip, net, scan, directory) -> Run:
    if chip == "FPGA":
        return fpga_beside_brainpy(net, scan, directory)
    return beside_brainpy(net, scan, chip, directory)


CHIPS = ["zk2", "zk1", "FPGA"]


# --- constants held in Variables --------------------------------------------------------

def variable_constants(net):
    """V_th and the I population's tau held in Variables of one value."""
    net.E.V_th = bm.Variable(bm.full(80, -50.0))
    net.I.V_th = bm.Variable(bm.full(20, -50.0))
    net.I.tau = bm.Variable(bm.asarray([20.0]))


@pytest.mark.parametrize("chip", CHIPS)
def test_a_constant_held_in_a_variable_of_one_value_builds_as_that_number(chip, tmp_path):
    net, scan, _ = scanned(ei(tune=variable_constants))
    assert type(scan.cv["V_th"]) is float and scan.cv["V_th"] == -50.0
    assert type(scan.cv["tau"]) is float and scan.cv["tau"] == 20.0
    run = run_on(chip, net, scan, tmp_path / "images")
    assert run.identical == run.steps and run.max_dV < 1e-4, run


def per_neuron(net):
    net.E.V_th = bm.Variable(bm.linspace(-52.0, -50.0, 80))


def synapse_tau(net):
    net.E2E = expon(net.E, net.E, bp.conn.FixedProb(0.1, pre=80, post=80, seed=4), 0.6)
    getAttribute(net.E2E, "syn").tau = bm.Variable(bm.linspace(4.0, 6.0, 80))


@pytest.mark.parametrize("tune, message", [
    (per_neuron, r"^model constant V_th must be one number for the chip, got 80 values "
                 r"\(population E \(LifRef\d+, a LifRef\), from -52 to -50\): a chip program "
                 r"holds one value of each constant .*; give the population one number for "
                 r"V_th$"),
    (synapse_tau, r"^synapse constant tau must be one number for the chip, got 80 values "
                  r"\(projection E2E \(FullProjAlignPostMg\d+, a FullProjAlignPostMg\), "
                  r"from 4 to 6\).*give the projection one number for tau$"),
], ids=["neuron V_th", "synapse tau"])
def test_a_variable_of_several_values_is_refused_as_an_array_constant(tune, message):
    with pytest.raises(ValueError, match=message):
        scanned(ei(tune=tune))


@pytest.mark.parametrize("chip", CHIPS)
def test_no_chip_takes_a_record_constant_of_several_values(chip, tmp_path):
    _, scan, _ = scanned(ei())
    scan.cv["V_th"] = np.linspace(-52.0, -50.0, 100)
    sizes = [end - start for start, end in scan.index_map.values()]
    with pytest.raises(ValueError, match=r"^model constant V_th must be one number for the "
                                         r"chip, got 100 values"):
        if chip == "zk2":
            hw = zk2_config({"nRow": 6, "nCol": 1}).hw_config
            zk2_spiking(sizes, scan.parameterInit, scan.connection_matrix, scan.neuron_name,
                        scan.compiler_input, hw).gen_bin_data(str(tmp_path / "images"))
        else:
            hw = zk1_config({}).hw_config
            hw["IsAsic"] = chip == "zk1"
            zk1_spiking(sizes, scan.parameterInit, scan.connection_matrix, scan.neuron_name,
                        scan.compiler_input, hw).gen_bin_data(tmp_path / "images")
    assert not (tmp_path / "images").exists()


# --- the refractory clock the network holds before its run ------------------------------

class StartsHeld(bp.dyn.LifRef):
    """A LifRef whose reset_state starts every neuron as if it had spiked at t = 0."""

    def reset_state(self, *args, **kwargs):
        super().reset_state(*args, **kwargs)
        self.t_last_spike.value = bm.zeros_like(self.t_last_spike.value)


def last_spikes(low, high):
    def tune(net):
        for group in (net.E, net.I):
            group.t_last_spike.value = bm.linspace(low, high, group.num)
    return tune


def above_threshold(net):
    """Every E neuron held from t = 0, the first ten of them at V above V_th."""
    last_spikes(0.0, 0.0)(net)
    net.E.V.value = net.E.V.value.at[:10].set(-49.0)


HOLDS = {
    "set by hand": ei(tune=last_spikes(-4.0, 0.0)),
    "reset_state at 0": ei(StartsHeld),
    "set by hand, past the run's start": ei(tune=last_spikes(-4.0, 3.0)),
    "held at or above V_th": ei(tune=above_threshold),
}
# What zk1 and the FPGA target, which hold at most their refractory count and never spike
# a held neuron, say of a start they cannot hold.
LONGER = (r"100 neurons start the run refractory \(from the t_last_spike the network "
          r"holds\), 41 of them for more steps \(up to 65\) than the 41 its refractory "
          r"count holds after a spike: .* or build for zk2")
ABOVE = (r"100 neurons start the run refractory \(from the t_last_spike the network "
         r"holds\), 10 of them at or above V_th -50\.0, which BrainPy's step spikes while "
         r"it holds them and the chip never does: start them below V_th, or build for zk2")
HOLD_REFUSALS = {"set by hand, past the run's start": LONGER, "held at or above V_th": ABOVE}


@pytest.mark.parametrize("chip", CHIPS)
@pytest.mark.parametrize("case", list(HOLDS))
def test_the_refractory_clock_the_network_holds_reaches_the_chip(case, chip, tmp_path):
    net, scan, said = scanned(HOLDS[case])
    assert not [text for text in said if not text.startswith("Input current carried")]
    assert scan.compiler_input.initial_hold[0] > 0
    if chip != "zk2" and case in HOLD_REFUSALS:
        target = "zk1" if chip == "zk1" else "the FPGA target"
        with pytest.raises(ValueError, match=rf"^LifRef on {target}: {HOLD_REFUSALS[case]}"):
            run_on(chip, net, scan, tmp_path / "images")
        return
    run = run_on(chip, net, scan, tmp_path / "images")
    assert run.identical == run.steps and run.max_dV < 1e-4, run


def test_a_neuron_held_refractory_through_every_step_is_refused():
    def held_throughout(net):
        net.E.t_last_spike.value = net.E.t_last_spike.value.at[:3].set(np.inf)

    with pytest.raises(ValueError, match=r"^population E \(LifRef\d+, a LifRef\) holds 3 of its "
                                         r"neurons refractory through every step of a run "):
        scanned(ei(tune=held_throughout))


def test_zk2s_hold_counter_starts_at_the_steps_brainpy_holds():
    from vexakit.SNNCompiler.snn_compiler_zk2.hwparams import Hold, page_plan, page_states

    _, scan, _ = scanned(HOLDS["set by hand"])
    config = {"Base": 1, "Dtype": "fp16"}  # no room for the clock's fp32 words
    assert page_plan(scan.compiler_input, 1, "fp16").hold is Hold.COUNTER
    states = page_states(scan.compiler_input, scan.parameterInit, config)
    assert np.array_equal(states["hold_left"], scan.compiler_input.initial_hold)


# --- states a class's own reset_state starts off their rest -----------------------------

class Resource(bp.dyn.Expon):
    """An Expon keeping a resource r of its own, which its reset_state starts at 1."""

    def reset_state(self, *args, **kwargs):
        super().reset_state(*args, **kwargs)
        self.r = self.init_variable(bm.ones, kwargs.get("batch_size"))


class Primed(bp.dyn.Expon):
    """An Expon whose reset_state starts its conductance g at 0.5."""

    def reset_state(self, *args, **kwargs):
        super().reset_state(*args, **kwargs)
        self.g.value = bm.full_like(self.g.value, 0.5)


@pytest.mark.parametrize("cls, state, start", [(Resource, "r", "1.0"), (Primed, "g", "0.5")])
def test_a_state_a_class_starts_off_its_rest_is_named_not_taken_for_a_run(cls, state, start):
    def network():
        net = Net()
        net.E = bp.dyn.LifRef(8, **LIF)
        net.P = bp.dyn.FullProjAlignPostMg(
            pre=net.E, delay=None, comm=bp.dnn.EventCSRLinear(bp.conn.One2One(8, 8), 0.5),
            syn=cls.desc(8, tau=5.0), out=bp.dyn.COBA.desc(E=0.0), post=net.E)
        return net

    _, scan, said = scanned(network)
    assert not [text for text in said if text.startswith("The network has run")]
    own = [text for text in said if text.startswith("The synapse part")]
    assert own == list(scan.compiler_input.states)
    line = inspect.getsourcelines(cls.reset_state)[1]
    assert len(own) == 1 and own[0].startswith(
        f"The synapse part {cls.__name__}0 (a {cls.__name__}) of projection P starts its "
        f"state {state} at {start} in its class's own reset_state (in {cls.__name__}."
        f"reset_state at {os.path.relpath(__file__)}:{line}), not at the rest 0: every "
        f"chip starts the states of a synapse at 0")


def test_under_float64_variable_constants_and_the_clock_are_read_as_under_float32(x64,
                                                                                 tmp_path):
    def tune(net):
        variable_constants(net)
        last_spikes(-4.0, 3.0)(net)

    net, scan, _ = scanned(ei(tune=tune))
    assert net.E.t_last_spike.value.dtype == np.float64
    assert type(scan.cv["V_th"]) is float and scan.cv["V_th"] == -50.0
    run = beside_brainpy(net, scan, "zk2", tmp_path / "images")
    assert run.identical == run.steps and run.max_dV < 1e-3, run
