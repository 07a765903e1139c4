"""User classes and modes, as a user writes them: a part is read as the model its step
computes, never as another. Each network is scanned; what builds is built for zk2 and for
zk1 fp32 (where the chip computes the model) and its image directory stepped beside
BrainPy's run of the same network object (`test_brainpy_written_networks`); what does not
is refused by the scan, which both chips' builds start from, naming the part as the user
named it, the model it was taken for and the first state that differs."""

from __future__ import annotations

import types
import warnings

import brainpy as bp
import brainpy.math as bm
import jax
import jax.numpy as jnp
import numpy as np
import pytest
from model_table import BRAINPY_CLASSES, distinct_parameters
from projection_forms import FORMS, LIF, Net
from test_brainpy_written_networks import DT, background, beside_brainpy, scanned

from vexakit.BrainpyLib._code_check.numpy_program import evaluate
from vexakit.BrainpyLib._scan import steps as scan_steps
from vexakit.BrainpyLib._scan.steps import shared_step
from vexakit.BrainpyLib.netscan import ModelStepError, UnsupportedModeError, netscan


@pytest.fixture(autouse=True)
def _dt():
    with bm.environment(dt=DT):
        yield


def expon(pre, post, conn, weight, tau=5.0, E=0.0, syn=bp.dyn.Expon, out=bp.dyn.COBA):
    return bp.dyn.FullProjAlignPostMg(
        pre=pre, delay=None, comm=bp.dnn.EventCSRLinear(conn, weight),
        syn=syn.desc(post.num, tau=tau), out=out.desc(E=E), post=post)


def ei(neuron=bp.dyn.LifRef, inhibitory=None, syn=bp.dyn.Expon, out=bp.dyn.COBA, mode=None,
       **params):
    """The tests' E/I network of `neuron` (I of `inhibitory` where given), its projections
    of `syn` and `out`, built in BrainPy's `mode`."""
    def build():
        with bm.environment(mode=mode or bm.nonbatching_mode):
            net = Net()
            net.E = neuron(80, **LIF, **params)
            net.I = (inhibitory or neuron)(20, **LIF, **params)
            for name, pre, post, prob, seed, weight, tau, E in (
                    ("E2E", net.E, net.E, 0.1, 4, 0.6, 5.0, 0.0),
                    ("E2I", net.E, net.I, 0.2, 3, 0.6, 5.0, 0.0),
                    ("I2E", net.I, net.E, 0.2, 5, 2.0, 10.0, -80.0)):
                conn = bp.conn.FixedProb(prob, pre=pre.num, post=post.num, seed=seed)
                setattr(net, name, expon(pre, post, conn, weight, tau, E, syn, out))
            background(net.E, net.I)
        return net
    return build


# --- the user's classes -----------------------------------------------------------------------

class Exc(bp.dyn.LifRef):
    """LifRef under another name."""


class OwnWords(bp.dyn.LifRef):
    """LifRef's equation written out again, in other words."""

    def derivative(self, V, t, I):
        return (self.V_rest - V + I * self.R) / self.tau


class LifRef2(bp.dyn.LifRef):
    """A LifRef whose step adds 5 to its input."""

    def update(self, x=None):
        return super().update((0.0 if x is None else x) + 5.0)


class TwoSteps(bp.dyn.LifRef):
    """A LifRef taking two of LifRef's steps each step, in a loop."""

    def update(self, x=None):
        parent = super()
        bm.for_loop(lambda i: parent.update(x), bm.arange(2), progress_bar=False)
        return self.spike.value


class TauRate(bp.dyn.LifRef):
    """A LifRef reading its constant tau as a rate (1/ms)."""

    def derivative(self, V, t, I):
        return (-V + self.V_rest + self.R * I) * self.tau


class Expon2(bp.dyn.Expon):
    """An Expon adding each weight twice."""

    def add_current(self, x):
        self.g.value += 2.0 * x


class OwnExpon(bp.dyn.Expon):
    def add_current(self, x):
        self.g.value = self.g.value + x


class OwnCOBA(bp.dyn.COBA):
    def update(self, conductance, potential):
        return conductance * self.E - conductance * potential


class HH(bp.dyn.NeuDyn):
    """A Hodgkin-Huxley neuron of the user's own, as BrainPy's gallery writes the
    Wang-Buzsaki neuron (`rates="wb"`: its rates, phi 5, gNa 35, gK 9), or with the 1952
    rates of BrainPy's HH (`rates="1952"`); with a state m, or m at its steady state as
    the gallery takes it (`m_state=False`)."""

    RATES = {
        "wb": (lambda V: -0.1 * (V + 35) / (bm.exp(-0.1 * (V + 35)) - 1),
               lambda V: 4.0 * bm.exp(-(V + 60) / 18),
               lambda V: 0.07 * bm.exp(-(V + 58) / 20),
               lambda V: 1 / (bm.exp(-0.1 * (V + 28)) + 1),
               lambda V: -0.01 * (V + 34) / (bm.exp(-0.1 * (V + 34)) - 1),
               lambda V: 0.125 * bm.exp(-(V + 44) / 80)),
        "1952": (lambda V: 0.1 * (V + 40) / (1 - bm.exp(-(V + 40) / 10)),
                 lambda V: 4.0 * bm.exp(-(V + 65) / 18),
                 lambda V: 0.07 * bm.exp(-(V + 65) / 20.0),
                 lambda V: 1 / (1 + bm.exp(-(V + 35) / 10)),
                 lambda V: 0.01 * (V + 55) / (1 - bm.exp(-(V + 55) / 10)),
                 lambda V: 0.125 * bm.exp(-(V + 65) / 80)),
    }
    CONSTANTS = {"wb": dict(ENa=55.0, EK=-90.0, EL=-65.0, gNa=35.0, gK=9.0, gL=0.1, phi=5.0),
                 "1952": dict(ENa=50.0, EK=-77.0, EL=-54.387, gNa=120.0, gK=36.0, gL=0.03,
                              phi=1.0)}

    def __init__(self, size, rates="wb", m_state=True, C=1.0, V_th=20.0):
        super().__init__(size=size)
        for key, value in dict(self.CONSTANTS[rates], C=C, V_th=V_th).items():
            setattr(self, key, value)
        self.m_alpha, self.m_beta, self.h_alpha, self.h_beta, self.n_alpha, self.n_beta = \
            self.RATES[rates]
        self.V = bm.Variable(bm.random.uniform(-70.0, -60.0, self.num))
        self.m_state = m_state
        if m_state:
            self.m = bm.Variable(self.m_inf(self.V.value))
        self.h = bm.Variable(self.h_alpha(self.V.value)
                             / (self.h_alpha(self.V.value) + self.h_beta(self.V.value)))
        self.n = bm.Variable(self.n_alpha(self.V.value)
                             / (self.n_alpha(self.V.value) + self.n_beta(self.V.value)))
        self.spike = bm.Variable(bm.zeros(self.num, dtype=bool))
        equations = (self.dV, self.dm) if m_state else (self.dV_steady_m,)
        self.integral = bp.odeint(bp.JointEq(*equations, self.dh, self.dn), method="exp_auto")

    def m_inf(self, V):
        return self.m_alpha(V) / (self.m_alpha(V) + self.m_beta(V))

    def dm(self, m, t, V):
        return self.phi * (self.m_alpha(V) * (1 - m) - self.m_beta(V) * m)

    def dh(self, h, t, V):
        return self.phi * (self.h_alpha(V) * (1 - h) - self.h_beta(V) * h)

    def dn(self, n, t, V):
        return self.phi * (self.n_alpha(V) * (1 - n) - self.n_beta(V) * n)

    def dV(self, V, t, m, h, n, I):
        INa = self.gNa * m ** 3 * h * (V - self.ENa)
        IK = self.gK * n ** 4 * (V - self.EK)
        return (-INa - IK - self.gL * (V - self.EL) + I) / self.C

    def dV_steady_m(self, V, t, h, n, I):
        return self.dV(V, t, self.m_inf(V), h, n, I)

    def return_info(self):
        return self.spike

    def update(self, x=None):
        x = self.sum_current_inputs(self.V.value, init=0.0 if x is None else x)
        t, dt = bp.share["t"], bp.share["dt"]
        if self.m_state:
            V, m, h, n = self.integral(self.V.value, self.m.value, self.h.value,
                                       self.n.value, t, x, dt)
            self.m.value = m
        else:
            V, h, n = self.integral(self.V.value, self.h.value, self.n.value, t, x, dt)
        self.spike.value = bm.logical_and(self.V < self.V_th, V >= self.V_th)
        self.V.value, self.h.value, self.n.value = V, h, n
        return self.spike.value


class IzhikevichAdding(bp.dyn.Izhikevich):
    """An Izhikevich whose step adds 5 to its input."""

    def update(self, x=None):
        return super().update((0.0 if x is None else x) + 5.0)


class SpikeBelowThreshold(bp.dyn.LifRef):
    """A LifRef whose spike output fires 5 mV below its threshold: V, its reset and the
    time of its last spike are LifRef's."""

    def update(self, x=None):
        spike = super().update(x)
        self.spike.value = bm.logical_or(spike, self.V.value >= self.V_th - 5.0)
        return self.spike.value


class NoSpikeTimes(bp.dyn.LifRef):
    """A LifRef that never records when it spiked (and so is never held after a spike)."""

    def update(self, x=None):
        last = self.t_last_spike.value
        spike = super().update(x)
        self.t_last_spike.value = last
        return spike


class NanBelowRest(bp.dyn.LifRef):
    """A LifRef whose V is no number below its rest, as a logarithm of V - V_rest gives."""

    def update(self, x=None):
        spike = super().update(x)
        self.V.value = bm.where(self.V.value < self.V_rest, np.nan, self.V.value)
        return spike


class Negated(bp.dyn.LifRef):
    """LifRef's step with its tests negated: free where tau_ref < t - t_last_spike, a spike
    where not V < V_th."""

    def update(self, x=None):
        x = self.sum_current_inputs(self.V.value, init=0.0 if x is None else x)
        t = bp.share["t"]
        V = self.integral(self.V.value, t, x, bp.share["dt"])
        V = bm.where(self.tau_ref < t - self.t_last_spike.value, V, self.V.value)
        quiet = V < self.V_th
        self.V.value = bm.where(bm.logical_not(quiet), self.V_reset, V)
        self.t_last_spike.value = bm.where(quiet, self.t_last_spike.value, t)
        self.spike.value = bm.logical_not(quiet)
        return self.spike.value


class StepCount(bp.dyn.LifRef):
    """A LifRef counting its steps in a state i it never reads."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.i = bm.Variable(bm.zeros(self.varshape))

    def update(self, x=None):
        self.i.value += 1
        return super().update(x)


class SliceWritten(bp.dyn.LifRef):
    """LifRef's step writing its states as BrainPy's tutorials do, x[:] = ..."""

    def update(self, x=None):
        x = self.sum_current_inputs(self.V.value, init=0.0 if x is None else x)
        t = bp.share["t"]
        V = self.integral(self.V.value, t, x, bp.share["dt"])
        V = bm.where(t - self.t_last_spike.value <= self.tau_ref, self.V.value, V)
        spike = V >= self.V_th
        self.V[:] = bm.where(spike, self.V_reset, V)
        self.t_last_spike[:] = bm.where(spike, t, self.t_last_spike.value)
        self.spike[:] = spike
        return spike


def alone(neuron, size=10, mode=None, **params):
    """A network of one population A of `size` neurons of `neuron` (a LifRef's constants
    where it derives from LifRef, and `params`), built in BrainPy's `mode`."""
    def build():
        with bm.environment(mode=mode or bm.nonbatching_mode):
            net = Net()
            constants = LIF if issubclass(neuron, bp.dyn.LifRef) else {}
            net.A = neuron(size, **dict(constants, **params))
        return net
    return build


def hh(**params):
    """100 neurons of the user's HH inhibiting each other (COBA), with a background current."""
    def build():
        net = Net()
        net.I = HH(100, **params)
        conn = bp.conn.FixedProb(0.2, pre=100, post=100, seed=2)
        net.I2I = expon(net.I, net.I, conn, 0.1, E=-75.0)
        background(net.I, current=10.0)
        return net
    return build


# --- what builds, stepped beside BrainPy; what is refused, by name -----------------------------

@pytest.mark.parametrize("build, chips, max_dV", [
    (ei(Exc, inhibitory=OwnWords, syn=OwnExpon, out=OwnCOBA), ("zk2", "zk1"), 1e-4),
    (ei(Negated, inhibitory=StepCount), ("zk2",), 1e-4),
    (ei(SliceWritten), ("zk2",), 1e-4),
    (ei(mode=bm.training_mode, spk_reset="hard"), ("zk2", "zk1"), 1e-4),
    (ei(mode=bm.BatchingMode(batch_size=1)), ("zk2",), 1e-4),
    (hh(rates="1952"), ("zk2",), 0.05),
], ids=["LifRef renamed and rewritten, Expon and COBA rewritten",
        "LifRef's tests negated, a state i never read", "states written as x[:] = ...",
        "training mode, hard reset",
        "a batch of one trial", "HH of the user's own with the 1952 rates"])
def test_a_user_class_computing_the_model_builds_and_runs_as_brainpy(build, chips, max_dV,
                                                                     tmp_path):
    for chip in chips:
        net, scan, _ = scanned(build)
        run = beside_brainpy(net, scan, chip, tmp_path / chip / "images")
        assert run.identical == run.steps and run.max_dV < max_dV, (chip, run)


@pytest.mark.parametrize("build, error, message", [
    (hh(), ModelStepError,
     r"^population I \(HH\d+, a HH\) is taken for the neuron model HH \(its class is named "
     r"HH\), but its own step computes another: computing its m it takes .* where HH's step "
     r"takes .*; the chips compute HH's own step: build the population with bp\.dyn\.HH, or "
     r"give its class HH's step$"),
    (hh(m_state=False), ModelStepError,
     r"^population I \(HH\d+, a HH\) is taken for the neuron model HH \(its class is named "
     r"HH\), but it holds no state m, which HH's step computes \(it integrates V, h, n\); "),
    (ei(LifRef2), ModelStepError,
     r"^population E \(LifRef2\d+, a LifRef2\) is taken for the neuron model LifRef \(its class "
     r"derives from bp\.dyn\.LifRef\), but its own step computes another: computing its V it "
     r"takes I - V \+ \(g_syn \* \(E_syn - V\)\) \+ 5 - 60 where LifRef's step takes "
     r"I - V \+ \(g_syn \* \(E_syn - V\)\) - 60 \(computed at tests/python/"
     r"test_user_classes\.py:\d+\); .*; the same holds for population I$"),
    (ei(TauRate), ModelStepError,
     r"^population E \(TauRate\d+, a TauRate\) is taken for the neuron model LifRef \(its class "
     r"derives from bp\.dyn\.LifRef\), but its own step computes another: computing its V it "
     r"takes \(I - V .* \+ V_rest\) \* tau \* .* where LifRef's step takes "
     r"\(\(I - V .*\) / 20\) \* "),
    (ei(syn=Expon2), ModelStepError,
     r"^synapse part Expon2\d+ \(an Expon2\) of projection E2E \(FullProjAlignPostMg\d+, a "
     r"FullProjAlignPostMg\) is taken for the synapse model Expon \(its class derives from "
     r"bp\.dyn\.Expon\), but its own step computes another: its g is g \+ \(x \* 2\) .* where "
     r"Expon's is g \+ x "),
    (ei(mode=bm.training_mode), ModelStepError,
     r"^population E \(LifRef\d+, a LifRef\) resets softly: in BrainPy's training mode its "
     r"spk_reset='soft' \(that mode's default\) lowers V by V_th - V_reset at a spike, where "
     r"the chips set V to V_reset \(.*its V .* where LifRef's .*\); create the population "
     r"with spk_reset='hard' for the reset the chips compute; the same holds for population "
     r"I$"),
    (ei(mode=bm.BatchingMode(batch_size=4)), UnsupportedModeError,
     r"^population E \(LifRef\d+, a LifRef\) runs a batch of 4 trials "
     r"\(BatchingMode\(batch_size=4\)\): a chip runs one trial of a network"),
    # Izhikevich resets hard in every mode: the soft reset is not what differs.
    (alone(IzhikevichAdding, mode=bm.training_mode), ModelStepError,
     r"^population A \(IzhikevichAdding\d+, an IzhikevichAdding\) is taken for the neuron "
     r"model Izhikevich \(its class derives from bp\.dyn\.Izhikevich\), but its own step "
     r"computes another: "),
    (alone(TwoSteps), ModelStepError,
     r"^population A \(TwoSteps\d+, a TwoSteps\) is taken for the neuron model LifRef \(its "
     r"class derives from bp\.dyn\.LifRef\), but its own step computes another: "),
    *[(alone(cls, size), ModelStepError,
       rf"^population A \({cls.__name__}\d+, a {cls.__name__}\) is taken for the neuron model "
       rf"LifRef .*, but its own step computes another: ")
      for cls in (LifRef2, TauRate) for size in (1, 2)],
    # The spike alone differs; the time of the last spike alone; V is no number where the
    # model's is one.
    *[(alone(cls), ModelStepError,
       rf"^population A \({cls.__name__}\d+, a {cls.__name__}\) is taken for the neuron model "
       rf"LifRef \(its class derives from bp\.dyn\.LifRef\), but its own step computes "
       rf"another: ")
      for cls in (SpikeBelowThreshold, NoSpikeTimes, NanBelowRest)],
], ids=["Wang-Buzsaki HH", "HH without m", "LifRef adding to its input",
        "LifRef reading tau as a rate", "Expon adding each weight twice", "training mode",
        "a batch of four trials", "training mode, an Izhikevich adding to its input",
        "two steps a step, in a loop",
        "one neuron adding to its input", "two neurons adding to their input",
        "one neuron reading tau as a rate", "two neurons reading tau as a rate",
        "spiking below the threshold", "never recording a spike's time",
        "V no number below rest"])
def test_a_part_computing_another_model_is_refused_by_name(build, error, message):
    with pytest.raises(error, match=message) as refused:
        scanned(build)
    assert isinstance(refused.value, NotImplementedError)  # as every refusal of a model


class TauTen(bp.dyn.LifRef):
    """A LifRef whose step takes tau as 10 ms (BrainPy's default), whatever its tau."""

    def derivative(self, V, t, I):
        return (-V + self.V_rest + self.R * I) / 10.0


@pytest.mark.parametrize("cls, computes", [(OwnWords, True), (TauTen, False)])
def test_a_constant_held_in_a_variable_is_checked_at_the_number_it_holds(cls, computes):
    # A trainable tau of 20 ms: the chip computes with 20, and so must the class's step.
    build = alone(cls, tau=bm.TrainVar(bm.asarray(20.0)))
    if computes:
        assert scanned(build)[1].neuron_name == "LifRef"
    else:
        with pytest.raises(ModelStepError, match=r"^population A \(TauTen\d+, a TauTen\) is "
                                                 r"taken for the neuron model LifRef"):
            scanned(build)


def with_output(out, E):
    """Eight LifRef neurons E projecting onto themselves through the output `out` of E."""
    net = Net()
    net.E = bp.dyn.LifRef(8, **LIF)
    net.E2E = expon(net.E, net.E, bp.conn.FixedProb(0.5, pre=8, post=8, seed=1), 0.5, E=E,
                    out=out)
    return net


@pytest.mark.parametrize("build, constant", [
    (alone(LifRef2, V_th=np.nan), "V_th nan"), (alone(LifRef2, R=np.inf), "R inf"),
    (lambda: with_output(OwnCOBA, E=np.inf), "E1 inf"),
], ids=["V_th nan", "R inf", "output E inf"])
def test_a_checked_part_with_a_constant_that_is_no_number_is_refused_naming_it(build, constant):
    # As BrainPy's own class is: the step is not compared with it.
    name, value = constant.split()
    with pytest.raises(ValueError, match=rf"^model constant {name} must be a finite number, "
                                         rf"got {value}: "):
        scanned(build)


# --- models the chips do not run: refused naming the projection and what they run ---------------

def projected(syn=None, out=None, comm=None):
    """E projecting onto itself as E2E: FullProjAlignPostMg where the synapse is an Expon
    (`syn` None), else the pre-aligned FullProjAlignPreDSMg that BrainPy's other synapse
    models go in."""
    def build():
        net = Net()
        net.E = bp.dyn.LifRef(8, **LIF)
        conn = bp.conn.FixedProb(0.5, pre=8, post=8, seed=1)
        if syn is None and out is None:
            net.E2E = bp.dyn.FullProjAlignPostMg(
                pre=net.E, delay=None, comm=comm or bp.dnn.EventCSRLinear(conn, 0.5),
                syn=bp.dyn.Expon.desc(8), out=bp.dyn.COBA.desc(E=0.0), post=net.E)
        else:
            net.E2E = bp.dyn.FullProjAlignPreDSMg(
                pre=net.E, delay=None, comm=bp.dnn.CSRLinear(conn, 0.5),
                syn=(syn or bp.dyn.NMDA).desc(8), out=out or bp.dyn.COBA(E=0.0), post=net.E)
        return net
    return build


_PROJECTION = r"^Projection E2E \(FullProjAlign\w+\d+, a FullProjAlign\w+\): "
_RUN_INSTEAD = {
    "synapse": r"they run the synapse models Expon \(bp\.dyn\.Expon\) and NMDA "
               r"\(bp\.dyn\.NMDA\), each with a COBA or CUBA output",
    "output": r"they run the outputs COBA \(bp\.dyn\.COBA\) and CUBA \(bp\.dyn\.CUBA\), each "
              r"after an Expon or NMDA synapse",
}


@pytest.mark.parametrize("build, message", [
    *[(projected(syn=getattr(bp.dyn, name)),
       rf"synapse model {name} \(bp\.dyn\.{name}\) is not one the chips run; "
       + _RUN_INSTEAD["synapse"])
      for name in ("Alpha", "DualExpon", "DualExponV2", "AMPA", "GABAa", "STD", "STP",
                   "BioNMDA")],
    (projected(out=bp.dyn.MgBlock(E=0.0)),
     r"output model MgBlock \(bp\.dyn\.MgBlock\) is not one the chips run; "
     + _RUN_INSTEAD["output"]),
    (projected(comm=bp.dnn.Linear(8, 8)),
     r"communication layer Dense \(bp\.dnn\.Dense, bp\.dnn\.Linear\) is not supported"),
], ids=["Alpha", "DualExpon", "DualExponV2", "AMPA", "GABAa", "STD", "STP", "BioNMDA",
        "MgBlock", "bp.dnn.Linear"])
def test_a_model_the_chips_do_not_run_is_refused_naming_the_projection(build, message):
    bm.clear_name_cache()
    net = build()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(NotImplementedError, match=_PROJECTION + message):
            netscan(net, 0.0)
    # Nothing more is said of a model refused (AMPA's clock of spike arrivals).
    assert not [w for w in caught if "synapse part" in str(w.message)]


# --- the check: no model refused that a class computes, nothing of the network changed ----------

def derived(cls, method="update"):
    """A class derived from `cls` whose `method` calls cls's own: it computes cls's step,
    and is no mere new name for it, so the scan steps it."""
    own = getattr(cls, method)
    return type("My" + cls.__name__, (cls,), {method: lambda self, *a, **k: own(self, *a, **k)})


@pytest.mark.parametrize("name", BRAINPY_CLASSES)
def test_a_class_computing_a_models_step_is_read_as_that_model(name):
    # A population of one neuron is stepped from every sample, as a larger one is.
    for method, size in (("euler", 1), ("exp_auto", 10)):
        for params in ({}, distinct_parameters(name)):
            net = Net()
            net.A = derived(BRAINPY_CLASSES[name])(size, method=method, **params)
            assert netscan(net, 0.0).neuron_name == name


def in_form(form, syn, out, **E):
    """Six LifRef neurons A projecting onto four B in `form`, through `syn` and `out`."""
    net = Net()
    net.A, net.B = bp.dyn.LifRef(6), bp.dyn.LifRef(4)
    pre_aligned = form.startswith("FullProjAlignPre")
    conn = bp.conn.FixedProb(0.5, pre=6, post=4, seed=1)
    syn = syn.desc(6 if pre_aligned else 4, tau=4.0)
    output = out.desc(**E)
    net.P = getattr(bp.dyn, form)(
        pre=net.A, delay=None, comm=(bp.dnn.CSRLinear if pre_aligned
                                     else bp.dnn.EventCSRLinear)(conn, 0.5),
        syn=syn if form.endswith("Mg") else syn(),
        out=output if form == "FullProjAlignPostMg" else output(), post=net.B)
    return net


@pytest.mark.parametrize("form", FORMS)
def test_synapse_and_output_classes_computing_their_step_are_read_as_them_in_every_form(form):
    for out, E in ((bp.dyn.COBA, dict(E=-5.0)), (bp.dyn.CUBA, {})):
        scan = netscan(in_form(form, derived(bp.dyn.Expon), derived(out), **E), 0.0)
        assert (scan.syn_name, scan.out_name) == ("Expon", out.__name__)
    net = projected(syn=derived(bp.dyn.NMDA), out=derived(bp.dyn.COBA)(E=0.0))()
    assert netscan(net, 0.0).syn_name == "NMDA"


class TwiceReturned(bp.dyn.Expon):
    """An Expon whose update returns twice its g: the conductance its projection hands the
    output in every form but FullProjAlignPreDSMg, which hands it return_info(), g."""

    def update(self, x=None):
        return 2.0 * super().update(x)


@pytest.mark.parametrize("form", FORMS)
def test_what_a_synapse_hands_its_output_is_checked_as_its_projection_reads_it(form):
    net = in_form(form, TwiceReturned, bp.dyn.COBA, E=0.0)
    if form == "FullProjAlignPreDSMg":
        assert netscan(net, 0.0).syn_name == "Expon"
        return
    with pytest.raises(ModelStepError, match=r"its update's return is 2 \* \(g \+ x .*\) where "
                                             r"Expon's is g \+ x .*; "):
        netscan(net, 0.0)


class Noisy(bp.dyn.LifRef):
    """A LifRef whose step draws from BrainPy's generator."""

    def update(self, x=None):
        return super().update(bm.random.normal(0.0, 1.0, self.num))


def _check_noisy(net):
    E = net.E
    constants = {key: float(getattr(E, key)) for key in ("V_reset", "V_th", "V_rest", "tau",
                                                         "R", "tau_ref")}
    with pytest.raises(ModelStepError, match="its own step computes another"):
        scan_steps.check_neuron(E, "LifRef", constants, "exp_auto", lambda: "E", "derived")


def test_the_check_leaves_the_network_as_it_was():
    net = ei(Noisy)()
    states = {name: var.value for name, var in net.vars().items()}
    attributes, inputs = dict(vars(net.E)), dict(net.E.current_inputs)
    key = bm.random.DEFAULT.value
    _check_noisy(net)
    assert all(var.value is states[name] for name, var in net.vars().items())
    assert dict(vars(net.E)) == attributes and dict(net.E.current_inputs) == inputs
    assert bm.random.DEFAULT.value is key
    # It runs as the same network unchecked does.
    runs = []
    for check in (_check_noisy, lambda net: None):
        net = ei(Noisy)()
        check(net)
        bm.random.seed(1)
        runner = bp.DSRunner(net, monitors={"V": net.E.V}, progress_bar=False)
        runner.run(10 * DT)
        runs.append(runner.mon["V"])
    np.testing.assert_array_equal(*runs)


@pytest.mark.parametrize("make, call", [
    (lambda: bp.dyn.LifRef(16, method="exp_auto", tau_ref=1.0), "update"),
    (lambda: bp.dyn.HH(16), "update"),
    (lambda: bp.dyn.AdExIFRef(16, method="euler", tau_ref=1.0), "update"),
    (lambda: bp.dyn.LifRef(16, mode=bm.training_mode, spk_reset="hard"), "update"),
    (lambda: bp.dyn.NMDA(16), "update"),
], ids=["LifRef", "HH", "AdExIFRef", "LifRef in training mode", "NMDA"])
def test_a_traced_step_evaluated_by_numpy_is_jaxs(make, call):
    part = make()
    names = [name for name in ("V", "u", "w", "m", "h", "n", "g", "x", "t_last_spike")
             if isinstance(getattr(part, name, None), bm.Variable)]
    rng = np.random.default_rng(0)
    start = [rng.uniform(-70.0, -40.0, np.shape(getattr(part, n))).astype(np.float32)
             if n == "V" else rng.uniform(0.0, 1.0, np.shape(getattr(part, n))).astype(np.float32)
             for n in names]
    x = rng.uniform(-5.0, 25.0, 16).astype(np.float32)

    def step(start, x):
        for name, value in zip(names, start):
            getattr(part, name).value = value
        getattr(part, call)(x)
        return [getattr(part, name).value for name in names]

    with shared_step(0, 1.0):
        closed = jax.make_jaxpr(step)(start, x)
    ours = evaluate(closed, *start, x)
    theirs = jax.core.eval_jaxpr(closed.jaxpr, closed.consts, *start, x)
    for name, a, b in zip(names, ours, theirs):
        np.testing.assert_allclose(a, np.asarray(b), rtol=2e-6, atol=1e-6, err_msg=name)



def _f32(*values):
    return np.array(values, np.float32)


def _i32(*values):
    return np.array(values, np.int32)


def _op(name, op, *args):
    return pytest.param(op, args, id=name)


# Negative operands and both signs of zero, and values past some operations' domains (both
# sides then give NaN or an infinity).
_X, _Y = _f32(-2.5, -1.0, -0.0, 0.0, 0.5, 3.0, 7.25), _f32(2.0, -3.0, 1.0, -1.0, -2.0, 0.5, 4.0)
_I, _J = _i32(-7, 7, -7, 5, 0, -1, 6), _i32(3, -3, -3, 2, 4, 2, -4)
_B, _C = _X > 0, _Y > 0


@pytest.mark.parametrize("op, args", [
    *[_op(name, getattr(jax.lax, name), _X) for name in (
        "neg", "abs", "sign", "floor", "ceil", "exp", "exp2", "log", "log1p", "expm1", "tanh",
        "sqrt", "cbrt", "sin", "cos", "tan", "asin", "acos", "atan", "sinh", "cosh", "asinh",
        "acosh", "atanh", "is_finite", "square", "rsqrt", "logistic")],
    *[_op(name, getattr(jax.lax, name), _X, _Y) for name in (
        "add", "sub", "mul", "div", "max", "min", "pow", "atan2", "rem", "nextafter", "eq", "ne",
        "lt", "le", "gt", "ge")],
    *[_op(f"integer_pow {n}", lambda x, n=n: jax.lax.integer_pow(x, n), _X)
      for n in (-3, -2, -1, 0, 1, 2, 5)],
    _op("integer_pow of integers", lambda i: jax.lax.integer_pow(i, 3), _I),
    *[_op(f"{name} of integers", getattr(jax.lax, name), _I, _J) for name in ("rem", "mul")],
    *[_op(f"{name} of integers", getattr(jax.lax, name), _I) for name in ("neg", "sign")],
    *[_op(f"{name} of {kind}", getattr(jax.lax, name), *args)
      for name in ("bitwise_and", "bitwise_or", "bitwise_xor")
      for kind, args in (("truths", (_B, _C)), ("integers", (_I, _J)))],
    _op("not of truths", jax.lax.bitwise_not, _B), _op("not of integers", jax.lax.bitwise_not, _I),
    _op("to integers", lambda x: x.astype(jnp.int32), _f32(-2.7, -0.5, 2.7, 1e9)),
    # Past an integer type's range or no number: XLA saturates, and takes NaN for 0.
    *[_op(f"to {kind.__name__} saturating", lambda x, kind=kind: x.astype(kind),
          _f32(np.nan, 3e9, -3e9, -2.7, 255.9, 300.0, np.inf, -np.inf))
      for kind in (jnp.int32, jnp.uint8, jnp.int8)],
    _op("truths to reals", lambda b: b.astype(jnp.float32), _B),
    _op("clamp", lambda x: jax.lax.clamp(np.float32(-1.0), x, np.float32(1.0)), _X),
    _op("select of two", jax.lax.select_n, _B, _X, _Y),
    _op("select of three", jax.lax.select_n, _i32(0, 2, 1), _X[:3], _Y[:3], _X[3:6]),
    _op("cond", lambda x: jax.lax.cond(x[0] < 0, lambda x: -x, lambda x: 2 * x, x), _X),
    _op("reductions", lambda x: [f(x.reshape(7, 1) * x[:3], axis) for axis in (0, 1)
                                 for f in (jnp.sum, jnp.max, jnp.min, jnp.prod)], _X),
    _op("reductions of truths", lambda b: [jnp.all(b.reshape(7, 1) | b[:3], 0),
                                           jnp.any(b.reshape(7, 1) & b[:3], 1)], _B),
    _op("shapes", lambda x: [jnp.concatenate([x, -x]), jnp.broadcast_to(x, (2, 7)).T,
                             x[None, 1:6:2].squeeze(0),
                             jax.lax.broadcasted_iota(jnp.int32, (2, 3), 1)], _X),
])
def test_each_operation_the_numpy_evaluator_computes_is_jaxs(op, args):
    closed = jax.make_jaxpr(op)(*args)
    ours = evaluate(closed, *args)
    theirs = jax.core.eval_jaxpr(closed.jaxpr, closed.consts, *args)
    assert len(ours) == len(theirs)
    for a, b in zip(ours, theirs):
        b = np.asarray(b)
        assert a.dtype == b.dtype
        np.testing.assert_allclose(a, b, rtol=2e-6, atol=0)


# --- a step that differs from its model's anywhere, not only where samples fall -----------------

def _plus(x, extra):
    return (0.0 if x is None else x) + extra


class Early(bp.dyn.LifRef):
    """An extra current while t < 10 ms."""

    def update(self, x=None):
        return super().update(_plus(x, bm.where(bp.share["t"] < 10.0, 8.0, 0.0)))


class FromStep50(bp.dyn.LifRef):
    def update(self, x=None):
        return super().update(_plus(x, bm.where(bp.share["i"] >= 50, 5.0, 0.0)))


class Adapting(bp.dyn.LifRef):
    """An adaptation current a of its own, starting at 0."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.a = bm.Variable(bm.zeros(self.varshape))

    def update(self, x=None):
        spike = super().update(_plus(x, -self.a.value))
        self.a.value = 0.99 * self.a.value + 0.5 * spike
        return spike


class Depressing(bp.dyn.Expon):
    """An Expon whose input a resource r of its own scales and uses up."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.r = bm.Variable(bm.ones(self.varshape))

    def add_current(self, x):
        self.g.value += x * self.r.value
        self.r.value = self.r.value - 0.1 * x * self.r.value


class PreviousSpike(bp.dyn.LifRef):
    def update(self, x=None):
        return super().update(_plus(x, 5.0 * self.spike.value))


class FloorV(bp.dyn.LifRef):
    def update(self, x=None):
        spike = super().update(x)
        self.V.value = bm.maximum(self.V.value, -72.0)
        return spike


class CappedExpon(bp.dyn.Expon):
    def update(self, x=None):
        super().update(x)
        self.g.value = bm.minimum(self.g.value, 3.0)
        return self.g.value


class CappedCOBA(bp.dyn.COBA):
    def update(self, conductance, potential):
        return super().update(bm.minimum(conductance, 2.0), potential)


class InputFloor(bp.dyn.LifRef):
    """A LifRef whose whole input (its current and synaptic input) is kept >= -30."""

    def update(self, x=None):
        x = self.sum_current_inputs(self.V.value, init=0.0 if x is None else x)
        t, dt = bp.share["t"], bp.share["dt"]
        V = self.integral(self.V.value, t, bm.maximum(x, -30.0), dt)
        V = bm.where(t - self.t_last_spike.value <= self.tau_ref, self.V.value, V)
        spike = V >= self.V_th
        self.V.value = bm.where(spike, self.V_reset, V)
        self.t_last_spike.value = bm.where(spike, t, self.t_last_spike.value)
        self.spike.value = spike
        return spike


class Strict(bp.dyn.Lif):
    """BrainPy's tutorial LIF, spiking at V > V_th."""

    def update(self, x=None):
        x = self.sum_current_inputs(self.V.value, init=0.0 if x is None else x)
        V = self.integral(self.V.value, bp.share["t"], x, bp.share["dt"])
        spike = V > self.V_th
        self.V.value = bm.where(spike, self.V_reset, V)
        self.spike.value = spike
        return spike


class EulerByHand(bp.dyn.Lif):
    """Lif's step with a forward Euler step written out, whatever its method."""

    def update(self, x=None):
        x = self.sum_current_inputs(self.V.value, init=0.0 if x is None else x)
        V = self.V.value + bp.share["dt"] * (self.V_rest - self.V.value + self.R * x) / self.tau
        spike = V >= self.V_th
        self.V.value = bm.where(spike, self.V_reset, V)
        self.spike.value = spike
        return spike


class FarNaN(bp.dyn.LifRef):
    """A LifRef whose V is no number only far below any V it reaches."""

    def update(self, x=None):
        spike = super().update(x)
        self.V.value = bm.where(self.V.value < -1000.0, jnp.nan, self.V.value)
        return spike


class PythonIf(bp.dyn.LifRef):
    """A LifRef deciding in Python on its V (a run of it steps without jit)."""

    def update(self, x=None):
        return super().update(_plus(x, 2.0 if bool(bm.any(self.V.value > -52.0)) else 0.0))


class LevelSpike(bp.dyn.HH):
    """An HH spiking wherever V >= V_th, not only where V crosses it."""

    def update(self, x=None):
        super().update(x)
        self.spike.value = self.V.value >= self.V_th
        return self.spike.value


class LaggedInput(bp.dyn.LifRef):
    """A LifRef integrating the input of the step before, which it keeps in a state I."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.I = bm.Variable(bm.zeros(self.varshape))

    def update(self, x=None):
        x = self.sum_current_inputs(self.V.value, init=0.0 if x is None else x)
        before = self.I.value
        self.I.value = x
        return bp.dyn.LifRefLTC.update(self, before)


class OwnClock(bp.dyn.Lif):
    """A Lif driven while a clock t of its own is below 10 ms."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.t = bm.Variable(bm.zeros(self.varshape))

    def update(self, x=None):
        self.t.value = self.t.value + bp.share["dt"]
        return super().update(_plus(x, bm.where(self.t.value < 10.0, 8.0, 0.0)))


class OldX(bp.dyn.NMDA):
    """An NMDA whose x gains its own value of the step before in place of the spikes."""

    def update(self, pre_spike):
        old = self.x.value
        self.g.value, self.x.value = self.integral(self.g.value, self.x.value, bp.share["t"],
                                                   dt=bp.share["dt"])
        self.x.value = self.x.value + old
        return self.g.value


def twice_the_leak(net):
    A = net.A
    A.integral = bp.odeint(lambda V, t, I: 2.0 * (A.V_rest - V + A.R * I) / A.tau,
                           method="exp_auto")
    return net


class Clamp(bp.DynamicalSystem):
    """A step of the user's own that keeps a population's V >= -58."""

    def __init__(self, population):
        super().__init__()
        self.population = population

    def update(self, *args, **kwargs):
        self.population.V.value = bm.maximum(self.population.V.value, -58.0)


def clamped(net, added="add_aft_update"):
    getattr(net.A, added)("clamp", Clamp(net.A))
    return net


def adding_five(net):
    net.A.update = types.MethodType(
        lambda self, x=None: bp.dyn.LifRef.update(self, _plus(x, 5.0)), net.A)
    return net


def _lif(cls, method="exp_auto", then=lambda net: net):
    """Ten neurons A of `cls` (Lif's constants, `method`), `then` applied to the network."""
    def build():
        net = Net()
        net.A = cls(10, method=method, **{k: v for k, v in LIF.items()
                                          if k != "tau_ref" or issubclass(cls, bp.dyn.LifRef)})
        return then(net)
    return build


def _part(syn=bp.dyn.Expon, out=bp.dyn.COBA):
    return lambda: in_form("FullProjAlignPostMg", syn, out, **({"E": 0.0} if out is not
                                                              bp.dyn.CUBA else {}))


def reversal_of_post():
    """A COBA whose reversal potential is a Variable E_syn of its postsynaptic population B."""
    E_syn = bm.Variable(bm.zeros(4))

    class PostReversal(bp.dyn.COBA):
        def update(self, conductance, potential):
            return conductance * (E_syn.value - potential)

    net = _part(out=PostReversal)()
    net.B.E_syn = E_syn
    return net


# Where the user's code computes what differs: a line of this file.
_AT = r"\(computed at tests/python/test_user_classes\.py:\d+\)"
_A = r"^population A \({0}\d+, an? {0}\) is taken for the neuron model {1} \(its class derives "
_PART = (r"^{0} part {1}\d+ \(an? {1}\) of projection P \(FullProjAlignPostMg\d+, a "
         r"FullProjAlignPostMg\) is taken for the {0} model {2} \(its class derives from "
         r"bp\.dyn\.{2}\), but its own step computes another: ")
_STEP = r"from bp\.dyn\.{0}\), but its own step computes another: "


@pytest.mark.parametrize("build, message", [
    (_lif(Early), _A.format("Early", "LifRef") + _STEP.format("LifRef")
     + r"it reads the time t: computing its V it takes I \+ \(8 if \(t < 10\) else 0\) - V "),
    (_lif(FromStep50), _A.format("FromStep50", "LifRef") + _STEP.format("LifRef")
     + r"it reads the step index i: computing its V it takes I \+ \(5 if \(i >= 50\) else 0\)"),
    (_lif(Adapting), _A.format("Adapting", "LifRef") + _STEP.format("LifRef")
     + r"it holds a state a of its own: computing its V it takes I - a - V "),
    (_lif(PreviousSpike), _A.format("PreviousSpike", "LifRef") + _STEP.format("LifRef")
     + r"it reads its spike of the step before, which LifRef's step does not read there: "),
    (_lif(FloorV), _A.format("FloorV", "LifRef") + _STEP.format("LifRef")
     + r"it bounds V from below at -72, where LifRef's step leaves it unbounded " + _AT + r"; the chips "
       r"compute LifRef's own step: build the population with bp\.dyn\.LifRef, or give its "
       r"class LifRef's step$"),
    (_lif(InputFloor), _A.format("InputFloor", "LifRef") + _STEP.format("LifRef")
     + r"it bounds its input \(I \+ \(g_syn \* \(E_syn - V\)\)\) from below at -30, "),
    (_lif(Strict), _A.format("Strict", "Lif") + _STEP.format("Lif")
     + r"it spikes at V > V_th where Lif spikes at V >= V_th " + _AT + "; "),
    (_lif(Noisy), _A.format("Noisy", "LifRef") + _STEP.format("LifRef")
     + r"it draws random numbers \(BrainPy's random generator\) in computing its V, where "
       r"LifRef's step draws none " + _AT + "; "),
    (_lif(bp.dyn.LifRef, then=twice_the_leak),
     r"^population A \(LifRef\d+, a LifRef\) is taken for the neuron model LifRef "
     r"\(bp\.dyn\.LifRef, its integral replaced on the instance\), but its own step computes "
     r"another: computing its V it takes .* \* 2\) / tau\) \* 0\.12422204 where LifRef's step takes "
     r".* / 20\) \* 0\.12461066 " + _AT + r"; the chips compute LifRef's own step: leave the population's "
     r"integral as its class makes it$"),
    (_lif(bp.dyn.LifRef, then=adding_five),
     r"^population A \(LifRef\d+, a LifRef\) is taken for the neuron model LifRef "
     r"\(bp\.dyn\.LifRef, its update replaced on the instance\), but its own step computes "
     r"another: computing its V it takes I - V \+ \(g_syn \* \(E_syn - V\)\) \+ 5 - 60 "),
    (_lif(bp.dyn.LifRef, then=clamped),
     r"^population A \(LifRef\d+, a LifRef\) runs a step of its own around its update, "
     r"'clamp' \(a Clamp, its update at [\w/.]+:\d+, added by add_aft_update\), which the "
     r"chips do not run: its A\.V "
     r"after the step is max\(X, -58\), where X, .*, is what the step without it makes it "
     + _AT + r"; the chips run the "
     r"network's populations and projections as the kit reads them, and no step beside "
     r"them: .* or leave it out$"),
    (_lif(bp.dyn.LifRef, then=lambda net: clamped(net, "add_bef_update")),
     r"^population A \(LifRef\d+, a LifRef\) runs a step of its own around its update, 'clamp' "
     r"\(a Clamp, its update at [\w/.]+:\d+, added by add_bef_update\), which the chips do "
     r"not run"),
    (_lif(EulerByHand), _A.format("EulerByHand", "Lif") + r"from bp\.dyn\.Lif\), but its own "
     r"step integrates by forward Euler where its method 'exp_auto' has Lif integrate "
     r"otherwise \(.*\); create the population with method='euler', with which its step is "
     r"Lif's$"),
    (_part(syn=Depressing), _PART.format("synapse", "Depressing", "Expon")
     + r"it holds a state r of its own: its g is g \+ \(r \* x\) "),
    (_part(syn=CappedExpon), _PART.format("synapse", "CappedExpon", "Expon")
     + r"it bounds g from above at 3, where Expon's step leaves it unbounded " + _AT + "; "),
    (_part(out=CappedCOBA), _PART.format("output", "CappedCOBA", "COBA")
     + r"it bounds g from above at 2, where COBA's step leaves it unbounded " + _AT + "; "),
    (reversal_of_post, _PART.format("output", "PostReversal", "COBA")
     + r"it reads a variable it does not own \(B\.E_syn\): computing its current it takes "
       r"variable B\.E_syn - V where COBA's step takes -V " + _AT + "; "),
    (_lif(FarNaN), _A.format("FarNaN", "LifRef") + _STEP.format("LifRef")
     + r"it computes its V further from LifRef's V: its V is nan if \(LifRef's V < "
       r"-1000\) else LifRef's V " + _AT + "; "),
    (_lif(PythonIf), _A.format("PythonIf", "LifRef") + r"from bp\.dyn\.LifRef\), but its step "
     r"cannot be traced as a network steps it \(it decides in Python on a value its step "
     r"computes, .*; make such a choice with bm\.where\): the chips compute LifRef's own step: "
     r"build the population with bp\.dyn\.LifRef, or give its class LifRef's step$"),
    (alone(LevelSpike), _A.format("LevelSpike", "HH") + _STEP.format("HH")
     + r"it spikes at V >= V_th where HH spikes there only where also V_th > V before the "
       r"step " + _AT + r"; the chips compute HH's own step: build the population with bp\.dyn\.HH, or "
       r"give its class HH's step$"),
    # A state named as an input of the step (the current I, the time t, NMDA's x beside
    # its input) is the part's own, read apart from that input.
    (_lif(LaggedInput), _A.format("LaggedInput", "LifRef") + _STEP.format("LifRef")
     + r"it holds a state self\.I of its own: computing its V it takes self\.I where "
       r"LifRef's step takes I \+ \(g_syn \* \(E_syn - V\)\) \(in LaggedInput\.update\); "),
    (_lif(OwnClock), _A.format("OwnClock", "Lif") + _STEP.format("Lif")
     + r"it holds a state self\.t of its own: computing its V it takes I \+ \(8 if "
       r"\(\(self\.t \+ 0\.125\) < 10\) else 0\) "),
    (projected(syn=OldX),
     r"^synapse part OldX\d+ \(an OldX\) of projection E2E \(FullProjAlignPreDSMg\d+, a "
     r"FullProjAlignPreDSMg\) is taken for the synapse model NMDA \(its class derives from "
     r"bp\.dyn\.NMDA\), but its own step computes another: it reads its x of the step before, "
     r"which NMDA's step does not read there: computing its x it takes x where NMDA's step "
     r"takes pre_spike " + _AT + "; "),
], ids=["extra current while t < 10", "extra current from step 50", "adaptation state",
        "previous spike", "V kept >= -72", "input kept >= -30", "strict threshold", "noise",
        "LifRef's integral replaced", "LifRef's update replaced",
        "a step of its own after LifRef's update", "a step of its own before LifRef's update",
        "Euler by hand under exp_auto",
        "Expon resource r", "Expon g kept <= 3", "COBA g kept <= 2", "COBA's E a Variable of B",
        "V no number far below", "deciding in Python on V", "HH spiking at V >= V_th alone",
        "LifRef on its input of the step before, in a state I", "Lif on a clock t of its own",
        "NMDA's x gaining its x of the step before"])
def test_a_step_computing_otherwise_is_refused_saying_what_it_does(build, message):
    with pytest.raises(ModelStepError, match=message):
        scanned(build)


class ResetAtZero(bp.dyn.LifRef):
    """LifRef's step, its refractory clock started at 0 by its own reset_state."""

    def reset_state(self, batch_size=None, **kwargs):
        super().reset_state(batch_size, **kwargs)
        self.t_last_spike.value = bm.zeros_like(self.t_last_spike.value)


class WByHand(bp.dyn.AdExIF):
    """AdExIF's forward Euler step with V through an integral of V alone, w written out: w
    is a state its step integrates, which BrainPy's integral no longer names."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.integral = bp.odeint(self.dV, method="euler")

    def update(self, x=None):
        x = self.sum_current_inputs(self.V.value, init=0.0 if x is None else x)
        t, dt = bp.share["t"], bp.share["dt"]
        V = self.integral(self.V.value, t, self.w.value, x, dt)
        w = self.w.value + dt * self.dw(self.w.value, t, self.V.value)
        spike = V >= self.V_th
        self.V.value = bm.where(spike, self.V_reset, V)
        self.w.value = bm.where(spike, w + self.b, w)
        self.spike.value = spike
        return spike


class COBA(bp.dyn.CUBA):
    """A COBA output written over BrainPy's CUBA."""

    def __init__(self, E=0.0, **kwargs):
        super().__init__(**kwargs)
        self.E = E

    def update(self, conductance, potential):
        return conductance * (self.E - potential)


class ExpandedU(bp.dyn.IzhikevichRef):
    """IzhikevichRef's du multiplied out: a * b * V - a * u, a * b folded in float32."""

    def du(self, u, t, V):
        return self.a * self.b * V - self.a * u


class Regrouped(bp.dyn.LifRef):
    """LifRef's derivative with each term over tau apart: only its rounding differs."""

    def derivative(self, V, t, I):
        return self.V_rest / self.tau - V / self.tau + I * (self.R / self.tau)


class Window(bp.dyn.LifRef):
    """A gate adding current only while V lies a few tenths of a mV below V_th."""

    def update(self, x=None):
        V = self.V.value
        gate = bm.logical_and(V > self.V_th - 0.4, V < self.V_th - 0.1)
        return super().update(_plus(x, bm.where(gate, 3.0, 0.0)))


class Kick(bp.dyn.LifRef):
    """A kick while |V - V_reset| <= 5e-4, which V meets after every refractory period."""

    def update(self, x=None):
        near = bm.abs(self.V.value - self.V_reset) <= 5e-4
        return super().update(_plus(x, bm.where(near, 20.0, 0.0)))


class WindowCOBA(bp.dyn.COBA):
    """A COBA adding current while V lies within 0.4 mV below -50."""

    def update(self, conductance, potential):
        near = bm.logical_and(potential > -50.4, potential < -50.0)
        return super().update(conductance, potential) + bm.where(near, 1.0, 0.0)


class Biased(bp.dyn.LifRef):
    """LifRef's V scaled by 1 + 5e-7 (four units of float32's last place) every step."""

    def update(self, x=None):
        spike = super().update(x)
        self.V.value = self.V.value * (1 + 5e-7)
        return spike


class Gained(bp.dyn.LifRef):
    """A LifRef scaling its input by a gain of each neuron's own (an array constant)."""

    def __init__(self, size, gain=None, **kwargs):
        super().__init__(size, **kwargs)
        self.gain = bm.asarray(np.linspace(0.5, 1.5, self.num) if gain is None else gain)

    def update(self, x=None):
        x = self.sum_current_inputs(self.V.value, init=0.0 if x is None else x)
        return bp.dyn.LifRefLTC.update(self, x * self.gain)


class GainOfOne(Gained):
    def __init__(self, size, **kwargs):
        super().__init__(size, gain=np.ones(size), **kwargs)


class HeldWhileFree(bp.dyn.LifRef):
    """Negated's step with its refractory choice's cases the other way: V held while free."""

    def update(self, x=None):
        x = self.sum_current_inputs(self.V.value, init=0.0 if x is None else x)
        t = bp.share["t"]
        V = self.integral(self.V.value, t, x, bp.share["dt"])
        V = bm.where(self.tau_ref < t - self.t_last_spike.value, self.V.value, V)
        spike = V >= self.V_th
        self.V.value = bm.where(spike, self.V_reset, V)
        self.t_last_spike.value = bm.where(spike, t, self.t_last_spike.value)
        self.spike.value = spike
        return spike


@pytest.mark.parametrize("build, message", [
    (_lif(Window), _A.format("Window", "LifRef") + _STEP.format("LifRef")
     + r"computing its V it takes I \+ \(3 if \(\(V > -50\.4\) and \(V < -50\.1\)\) else 0\)"),
    (_lif(Kick), _A.format("Kick", "LifRef") + _STEP.format("LifRef")
     + r"computing its V it takes I - 60 \+ \(20 if \(abs\(\(V - V_reset\)\) <= 0\.0005\) "
       r"else 0\)"),
    (_part(out=WindowCOBA), _PART.format("output", "WindowCOBA", "COBA")
     + r"its current is \(g \* -V\) \+ \(1 if \(\(V > -50\.4\) and \(V < -50\)\) else 0\) where "
       r"COBA's is g \* -V " + _AT + "; "),
    (_lif(Biased), _A.format("Biased", "LifRef") + _STEP.format("LifRef")
     + r"it computes its V further from LifRef's V: its V is LifRef's V \* 1\.0000005 "
     + _AT + "; "),
    (_lif(Gained), _A.format("Gained", "LifRef") + _STEP.format("LifRef")
     + r"computing its V it takes an array of 10 values from 0\.5 to 1\.5 \* \(I \+ "),
    (_lif(HeldWhileFree), _A.format("HeldWhileFree", "LifRef") + _STEP.format("LifRef")
     + r"computing its V it takes \(t - t_last_spike\) > tau_ref where LifRef's step takes "
       r"\(t - t_last_spike\) <= 5 "),
], ids=["a gate in a window below V_th", "a kick near V_reset", "a window in an output",
        "a bias of 5e-7 a step", "a gain for each neuron", "V held while free"])
def test_a_choice_or_constant_of_its_own_is_refused_however_narrow(build, message):
    with pytest.raises(ModelStepError, match=message):
        scanned(build)


@pytest.mark.parametrize("build, models", [
    (_lif(ResetAtZero), ("LifRef", None, None)),
    (_lif(EulerByHand, method="euler"), ("Lif", None, None)),
    (_part(out=COBA), ("LifRef", "Expon", "COBA")),
    (_lif(Negated), ("LifRef", None, None)),
    (_lif(StepCount), ("LifRef", None, None)),
    (alone(ExpandedU, method="euler", tau_ref=2.0), ("IzhikevichRef", None, None)),
    (_lif(Regrouped), ("LifRef", None, None)),
    (_lif(GainOfOne), ("LifRef", None, None)),
    (alone(WByHand, method="euler"), ("AdExIF", None, None)),
], ids=["reset_state starting the clock at 0", "Euler by hand under euler",
        "COBA deriving from CUBA", "tests negated", "a state i never read",
        "du multiplied out", "terms over tau apart", "a gain of 1 for each neuron",
        "AdExIF's w integrated by hand"])
def test_a_step_that_is_the_models_is_read_as_it(build, models):
    scan = scanned(build)[1]
    assert (scan.neuron_name, getattr(scan, "syn_name", None), scan.out_name) == models


def test_a_coba_written_over_cuba_runs_as_brainpy(tmp_path):
    net, scan, _ = scanned(ei(Exc, out=COBA))
    assert scan.out_name == "COBA"
    run = beside_brainpy(net, scan, "zk2", tmp_path / "images")
    assert run.identical == run.steps and run.max_dV < 1e-4, run


def test_float64_networks_are_checked_as_float32_ones_are(x64, tmp_path):
    net, scan, _ = scanned(ei(Exc, inhibitory=OwnWords, syn=OwnExpon, out=COBA))
    assert (scan.neuron_name, scan.syn_name, scan.out_name) == ("LifRef", "Expon", "COBA")
    assert net.E.V.dtype == np.float64
    with pytest.raises(ModelStepError, match=r"^population E \(LifRef2\d+, a LifRef2\) is taken "
                                             r"for the neuron model LifRef "):
        scanned(ei(LifRef2))


class Adding(bp.dyn.LifRef):
    """A LifRef adding `extra` to its input: LifRef's step where it is 0."""

    def __init__(self, *args, extra=0.0, **kwargs):
        super().__init__(*args, **kwargs)
        self.extra = extra

    def update(self, x=None):
        return super().update((0.0 if x is None else x) + self.extra)


@pytest.mark.parametrize("none, some", [
    (0.0, 5.0),
    # Arrays of one shape are alike only where their values are: a bias of 0.5 is one.
    (np.zeros(8, np.float32), np.full(8, 0.5, np.float32)),
], ids=["numbers", "arrays"])
def test_populations_of_one_class_are_one_check_only_where_they_are_alike(none, some):
    def build(extra_i):
        def made():
            net = Net()
            net.E = Adding(8, extra=none, **LIF)
            net.F = Adding(8, extra=none, **LIF)
            net.I = Adding(8, extra=extra_i, **LIF)
            return net
        return made

    traced = []
    program_of = scan_steps._program_of

    def counted(*args, **kwargs):
        traced.append(args[0].name)
        return program_of(*args, **kwargs)

    scan_steps._program_of = counted
    try:
        assert scanned(build(none))[1].neuron_name == "LifRef"
        assert len(traced) == 1  # E's trace holds for F and I, alike
        with pytest.raises(ModelStepError, match=r"^population I \(Adding\d+, an Adding\) is "
                                                 r"taken for the neuron model LifRef "):
            scanned(build(some))
    finally:
        scan_steps._program_of = program_of
