"""The user's code a network steps beyond its populations, synapses and outputs: steps added
around an update, a network class's own update, projection and layer classes of the user's,
input functions. Each is traced and compared in normal form with what the kit reads it as:
what computes the same builds (stepped beside BrainPy's run of the same network object),
what computes otherwise is refused naming it, an input that is not one number is named as
left out with what it reads."""

from __future__ import annotations

import inspect
import os
import warnings

import brainpy as bp
import brainpy.math as bm
import numpy as np
import pytest
from brainpy.delay import delay_identifier
from projection_forms import LIF, Net
from test_brainpy_written_networks import DT, background, beside_brainpy, scanned

from vexakit.BrainpyLib.netscan import ModelStepError, netscan
from vexakit.kit_warnings import ScanWarning


@pytest.fixture(autouse=True)
def _dt():
    with bm.environment(dt=DT):
        yield


# --- the user's classes ------------------------------------------------------------------

class Twice(bp.dyn.FullProjAlignPostMg):
    """A projection calling its form's update twice a step."""

    def update(self):
        super().update()
        return super().update()


class Scaled(bp.dyn.FullProjAlignPostMg):
    """A projection scaling its current 1.5 times."""

    def update(self):
        spikes = self.refs["pre"].get_aft_update(delay_identifier).at(self.name)
        current = self.comm(spikes) * 1.5
        self.refs["syn"].add_current(current)
        return current


class Late(bp.dyn.FullProjAlignPostMg):
    """A projection delivering the spikes of the step before."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.last = bm.Variable(bm.zeros(self.refs["pre"].num, dtype=bool))

    def update(self):
        current = self.comm(self.last.value)
        self.last.value = self.refs["pre"].spike.value
        self.refs["syn"].add_current(current)
        return current


class Same(bp.dyn.FullProjAlignPostMg):
    """A projection whose update is its form's, written out."""

    def update(self):
        current = self.comm(self.refs["pre"].get_aft_update(delay_identifier).at(self.name))
        self.refs["syn"].add_current(current)
        return current


class StartsHalfOpen(bp.dyn.FullProjAlignPostMg):
    """A projection whose reset_state starts its synapse's g at 0.5."""

    def reset_state(self, *args, **kwargs):
        self.refs["syn"].g.value = bm.full_like(self.refs["syn"].g.value, 0.5)


class Doubling(bp.dnn.EventCSRLinear):
    def update(self, x):
        return 2.0 * super().update(x)


class HalfSources(bp.dnn.EventCSRLinear):
    """A layer that ignores every second presynaptic neuron."""

    def update(self, x):
        return super().update(bm.logical_and(x, bm.arange(x.shape[0]) % 2 == 0))


class SameLayer(bp.dnn.EventCSRLinear):
    def update(self, x):
        return super().update(x)


class CalledTwice(bp.dnn.EventCSRLinear):
    """A layer doubling its output in __call__ alone, its update BrainPy's."""

    def __call__(self, *args, **kwargs):
        return 2.0 * super().__call__(*args, **kwargs)


class Monitor(bp.DynamicalSystem):
    """A step that reads V and changes nothing of the network."""

    def __init__(self, population):
        super().__init__()
        self.population = population
        self.seen = []

    def update(self, *args):
        self.seen.append(self.population.V.value)


class Clamp(bp.DynamicalSystem):
    """A step keeping a population's V at or above its floor."""

    def __init__(self, population, floor=-58.0):
        super().__init__()
        self.population = population
        self.floor = floor

    def update(self, *args):
        self.population.V.value = bm.maximum(self.population.V.value, self.floor)


def clamping(population, floor):
    """A step (a function) keeping a population's V at or above `floor`."""
    def clamp(*args):
        population.V.value = bm.maximum(population.V.value, floor)
    return clamp


class Silence(bp.DynamicalSystem):
    """A step clearing a population's spikes."""

    def __init__(self, population):
        super().__init__()
        self.population = population

    def update(self, *args):
        self.population.spike.value = bm.zeros_like(self.population.spike.value)


def silenced_x(net):
    """A population X that sends no projection, its spikes cleared after its update: no
    step reads them, but they are what the chip computes of X."""
    net.X = bp.dyn.LifRef(4, **LIF)
    net.X.add_aft_update("silence", Silence(net.X))


def network(proj=bp.dyn.FullProjAlignPostMg, layer=bp.dnn.EventCSRLinear, then=None,
            base=Net):
    """80 + 20 LifRef E/I with Expon/COBA projections of the class `proj` through layers of
    `layer`, a background current; `then(net)` after."""
    def build():
        net = base()
        net.E = bp.dyn.LifRef(80, **LIF)
        net.I = bp.dyn.LifRef(20, **LIF)
        for name, pre, post, prob, seed, weight, tau, E in (
                ("E2E", net.E, net.E, 0.1, 4, 0.6, 5.0, 0.0),
                ("E2I", net.E, net.I, 0.2, 3, 0.6, 5.0, 0.0),
                ("I2E", net.I, net.E, 0.2, 5, 2.0, 10.0, -80.0)):
            conn = bp.conn.FixedProb(prob, pre=pre.num, post=post.num, seed=seed)
            setattr(net, name, proj(pre=pre, delay=None, comm=layer(conn, weight),
                                    syn=bp.dyn.Expon.desc(post.num, tau=tau),
                                    out=bp.dyn.COBA.desc(E=E), post=post))
        background(net.E, net.I)
        if then is not None:
            then(net)
        return net
    return build


class OwnSystem(bp.DynamicalSystem):
    """A network written as a bp.DynamicalSystem whose update calls its parts once, the
    projections first, as BrainPy's DynSysGroup.update does."""

    def __init__(self):
        super().__init__()
        self.initState = (0, 3)
        bm.random.seed(3)

    def update(self):
        for name in ("E2E", "E2I", "I2E"):
            getattr(self, name)()
        self.E()
        self.I()


class OwnSystemTwice(OwnSystem):
    def update(self):
        super().update()
        self.E()


class OwnSystemKicking(OwnSystem):
    """Raises E's V by a constant of its class after each step."""

    kick = 0.5

    def update(self):
        super().update()
        self.E.V.value = self.E.V.value + self.kick


class OwnSystemFlagging(OwnSystem):
    """Sets a flag of its own, not spikes, from a table by step."""

    def __init__(self):
        super().__init__()
        self.flag = bm.Variable(bm.zeros(4, dtype=bool))

    def update(self):
        super().update()
        self.flag.value = self.flag.value | (bp.share["i"] == 3)


class FedSpikes(Net):
    """Sets E's spikes from a table by step after BrainPy's update, as the README's
    input-spike network does."""

    def update(self):
        super().update()
        self.E.spike.value = self.E.spike.value | self.table[bp.share.load("i")]


class OredFalse(Net):
    """Or's E's spikes with False after BrainPy's update: BrainPy's step."""

    def update(self):
        super().update()
        self.E.spike.value = self.E.spike.value | False


class FeedingE(Net):
    """Steps E a second time with a current of 12 after BrainPy's update."""

    def update(self):
        super().update()
        self.E(12.0)


def tabled(net):
    net.table = bm.asarray(np.eye(80, dtype=bool)[::-1])


def stepping_e_twice(net):
    """The network's update replaced on the instance by one that steps E twice."""
    def update(*args):
        for name in ("E2E", "E2I", "I2E"):
            getattr(net, name)()
        net.E()
        net.E()
        net.I()
    net.update = update


def hooked(where, key, make):
    def then(net):
        getattr(net, where).add_aft_update(key, make(net)) if where else \
            net.add_aft_update(key, make(net))
    return then


# --- what builds runs as BrainPy ------------------------------------------------------------

@pytest.mark.parametrize("build, left", [
    (network(Same, SameLayer, then=hooked("E", "monitor", lambda net: Monitor(net.E))), None),
    (network(base=OwnSystem), None),
    (network(base=OwnSystemFlagging),
     f"State left out: the network's class OwnSystemFlagging, in its own update() (at "
     f"{os.path.relpath(__file__)}:{inspect.getsourcelines(OwnSystemFlagging.update)[1]}), "
     f"keeps a state flag that no step of the network reads; "),
], ids=["a projection, a layer and a monitor computing BrainPy's step",
        "a bp.DynamicalSystem calling its parts once",
        "a bp.DynamicalSystem setting a flag no step reads"])
def test_code_computing_what_the_kit_reads_builds_and_runs_as_brainpy(build, left, tmp_path):
    net, scan, said = scanned(build)
    notes = [text for text in said if not text.startswith("Input current carried")]
    assert [text[:len(left)] for text in notes] == ([left] if left else []), said
    run = beside_brainpy(net, scan, "zk2", tmp_path / "images")
    assert run.identical == run.steps and run.max_dV < 1e-4, run


# --- what computes otherwise is refused by name -------------------------------------------------

_PROJ = (r"^projection E2E \({0}\d+, an? {0}\) is read as BrainPy's FullProjAlignPostMg, but "
         r"{1} computes another: ")
_LAYER = (r"^communication layer {0}\d+ \(an? {0}\) of projection E2E \(FullProjAlignPostMg\d+, "
          r"a FullProjAlignPostMg\) is read as bp\.dnn\.EventCSRLinear, but its own step computes "
          r"another \(its input x the presynaptic spikes\): ")
_HOOK = r"^{0} runs a step of its own around its update, {1}, which the chips do not run: "


@pytest.mark.parametrize("build, message", [
    (network(Twice), _PROJ.format("Twice", "its step")
     + r"computing E2E\.syn\.g it takes X \+ \(the layer's weights 0\.6 times E\.spike\), where "
       r"X, E2E\.syn\.g \+ \(the layer's weights 0\.6 times E\.spike\), is what BrainPy's "
       r"FullProjAlignPostMg takes \(computed at tests/python/test_network_code\.py:\d+\); "),
    (network(Scaled), _PROJ.format("Scaled", "its step") + r".*1\.5"),
    (network(Late), _PROJ.format("Late", "its step") + r".*E2E\.last"),
    (network(StartsHalfOpen), _PROJ.format("StartsHalfOpen", "its reset_state")
     + r"its E2E\.syn\.g after the step is 0\.5 where BrainPy's FullProjAlignPostMg makes it "),
    (network(layer=Doubling), _LAYER.format("Doubling") + r".*2"),
    (network(layer=HalfSources), _LAYER.format("HalfSources")),
    (network(then=hooked(None, "clamp", lambda net: Clamp(net.E))),
     _HOOK.format(r"the network \(a Net\)",
                  r"'clamp' \(a Clamp, its update at [\w/.]+:\d+, added by add_aft_update\)")
     + r"its E\.V after the step is max\(X, floor\), "),
    (network(then=hooked("E", "again", lambda net: net.E.update)),
     _HOOK.format(r"population E \(LifRef\d+, a LifRef\)",
                  r"'again' \(the method LifRef\.update, added by add_aft_update\)")),
    (network(then=silenced_x),
     _HOOK.format(r"population X \(LifRef\d+, a LifRef\)",
                  r"'silence' \(a Silence, its update at [\w/.]+:\d+, added by "
                  r"add_aft_update\)")
     + r"its X\.spike after the step is False where the step without it makes it "),
    (network(then=hooked("E2E", "clamp", lambda net: clamping(net.E, -58.0))),
     _HOOK.format(r"projection E2E \(FullProjAlignPostMg\d+, a FullProjAlignPostMg\)",
                  r"'clamp' \(the function clamp at [\w/.]+:\d+, added by "
                  r"add_aft_update\)")
     + r"its E\.V after the step is max\(X, floor\), "),
    (network(base=OwnSystemTwice),
     r"^the network's class OwnSystemTwice defines its own update\(\), which computes the "
     r"network's step otherwise than BrainPy's DynSysGroup\.update \(each population given "
     r"netscan's inpI 0\.0\): "),
    (network(base=OwnSystemKicking),
     r"^the network's class OwnSystemKicking defines its own update\(\), .*: its E\.V after the "
     r"step is X \+ kick, where X, "),
    (network(base=OwnSystem, then=lambda net: setattr(net, "X", bp.dyn.LifRef(4, **LIF))),
     r"^the network's class OwnSystem defines its own update\(\), which computes the "
     r"network's step otherwise than BrainPy's DynSysGroup\.update .*: its X\.V after the "
     r"step is X\.V where DynSysGroup\.update makes it "),
    (network(layer=CalledTwice), _LAYER.format("CalledTwice") + r".*2"),
    (network(then=stepping_e_twice),
     r"^the network's class Net defines its own update\(\), which computes the network's step "
     r"otherwise than BrainPy's DynSysGroup\.update"),
], ids=["a projection updating twice", "a projection scaling its current 1.5x",
        "a projection one step late", "a projection's reset_state starting g at 0.5",
        "a layer doubling its output", "a layer ignoring half its sources",
        "a hook on the network", "a population's update added as its hook",
        "a hook clearing the spikes of a population sending none",
        "a hook on a projection", "a bp.DynamicalSystem stepping E twice",
        "a bp.DynamicalSystem raising E's V by its constant",
        "a bp.DynamicalSystem never stepping a population X", "a layer doubling in __call__",
        "an update replaced on the network stepping E twice"])
def test_code_computing_otherwise_is_refused_naming_it(build, message):
    with pytest.raises(ModelStepError, match=message):
        scanned(build)


# --- a network's update at any input current ---------------------------------------------------

def _scanned_at(build, current):
    bm.clear_name_cache()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ScanWarning)
        netscan(build(), current)
    return [str(w.message) for w in caught if str(w.message).startswith("Input left out")]


@pytest.mark.parametrize("current", [0.0, 5.0])
def test_an_update_setting_spikes_from_a_table_after_brainpys_is_input_spikes_at_any_inpi(
        current):
    # What BrainPy's own update computes is read whatever netscan's inpI: spikes set from
    # a table beyond it are the chip's input spikes; spikes or'd with False are none.
    said = _scanned_at(network(base=FedSpikes, then=tabled), current)
    assert len(said) == 1 and said[0].startswith(
        f"Input left out: the network's class FedSpikes defines its own update() (at "
        f"{os.path.relpath(__file__)}:{inspect.getsourcelines(FedSpikes.update)[1]}), which "
        f"steps the network's parts as BrainPy's DynSysGroup.update does and sets spikes of "
        f"E beyond their step, from a table by step: "), said
    assert _scanned_at(network(base=OredFalse), current) == []
    # A refusal advises what the user has not done: inpI, where given, every neuron gets.
    with pytest.raises(ModelStepError) as refused:
        _scanned_at(network(base=FeedingE), current)
    given = "give a constant current as netscan's inpI or with add_inp_fun"
    assert (given in str(refused.value)) == (not current)
    assert (f"netscan's inpI {current!r}, which every neuron gets" in str(refused.value)) \
        == bool(current)


# --- inputs: carried where one number, else named with what they read ---------------------------

@pytest.mark.parametrize("make, reads", [
    (lambda net: lambda V: bm.where((bp.share["t"] >= 5.0) & (bp.share["t"] < 15.0), 6.0, 0.0),
     "reads the time t"),
    (lambda net: lambda V: bm.where(V == net.E.V_reset, 5.0, 0.0),
     "reads the membrane potential V"),
    (lambda net: lambda V: -0.05 * bm.sum(net.E.spike.value), "reads E.spike"),
    # Terms that cancel to the rounding of 1e6 are 0.119 V beside 12: no constant.
    (lambda net: lambda V: 12.0 + 1e6 * (V * 1.0000001 - V), "reads the membrane potential V"),
], ids=["a pulse from 5 to 15 ms", "a current while V is at V_reset",
        "global inhibition from E's spikes", "12 + 1e6 (V * 1.0000001 - V)"])
def test_an_input_that_is_no_one_number_is_named_as_left_out_with_what_it_reads(make, reads):
    def then(net):
        net.E.add_inp_fun("drive", make(net))
    _, scan, said = scanned(network(then=then))
    left = [text for text in said if text.startswith("Input left out: input function 'drive'")]
    assert len(left) == 1 and f"(add_inp_fun) {reads} (its current is " in left[0], said
    assert scan.cv["I_input"] == 12.0  # the background alone, carried
