"""Networks whose code computes a model's step written otherwise, as a user writes it:
some compute BrainPy's step bit for bit (a choice written as a sum, a reset as a product
by the spike, a select of one condition, a spike as a choice between truths, an update
that only calls BrainPy's), some
compute another that looks alike (a value rounded through float16, a steep bump in a
derivative, terms cancelled before a large product, in a sum of their own or beside
others). `CASES` names each with its builder, whether it builds and, for a refusal, what
the refusal must name. Read by the tests and by tools/trial_network_code.py."""

from __future__ import annotations

from typing import Callable, NamedTuple

import brainpy as bp
import brainpy.math as bm
import jax
import jax.numpy as jnp
from projection_forms import LIF, Net
from test_brainpy_written_networks import background

# --- neurons ----------------------------------------------------------------------------


class HalfV(bp.dyn.LifRef):
    """A LifRef whose V goes through float16 every step."""

    def update(self, x=None):
        spike = super().update(x)
        self.V.value = self.V.value.astype(jnp.float16).astype(self.V.dtype)
        return spike


class BrainHalfV(bp.dyn.LifRef):
    """A LifRef whose V goes through bfloat16 every step."""

    def update(self, x=None):
        spike = super().update(x)
        self.V.value = self.V.value.astype(jnp.bfloat16).astype(self.V.dtype)
        return spike


class Bump(bp.dyn.LifRef):
    """A LifRef whose derivative adds a steep bump of 20 mV/ms at V = -52."""

    def derivative(self, V, t, I):
        return ((-V + self.V_rest + self.R * I) / self.tau
                + 20. * bm.exp(-((V + 52.) / 0.05) ** 2))


def cancelled(scale: float):
    class Cancelled(bp.dyn.LifRef):
        """A LifRef adding `scale` times a difference of V's that is V * 1.2e-7."""

        def update(self, x=None):
            spike = super().update(x)
            V = self.V.value
            self.V.value = V + scale * (V * 1.0000001 - V)
            return spike
    return Cancelled


class CancelledCOBA(bp.dyn.COBA):
    """A COBA adding `gain` (a constant of the class) times a difference of V's that is
    V * 1.2e-7, which no other term of its current holds: 0.12 V at a gain of 1e6."""

    gain = 1e6

    def update(self, conductance, potential):
        return (super().update(conductance, potential)
                + self.gain * (potential * 1.0000001 - potential))


class CancelledExpCOBA(bp.dyn.COBA):
    """A COBA whose current is multiplied by exp(1e3 (V * 1.0000001 - V))."""

    def update(self, conductance, potential):
        return (super().update(conductance, potential)
                * bm.exp(1e3 * (potential * 1.0000001 - potential)))


def _lifref(spiking=lambda V, V_th: V >= V_th,
            select=lambda p, a, b: bm.where(p, a, b)):
    class Rewritten(bp.dyn.LifRef):
        """LifRef's step, its spike `spiking(V, V_th)` and its reset through
        `select(spike, V_reset, V)`."""

        def update(self, x=None):
            x = self.sum_current_inputs(self.V.value, init=0.0 if x is None else x)
            t = bp.share["t"]
            V = self.integral(self.V.value, t, x, bp.share["dt"])
            V = bm.where((t - self.t_last_spike.value) <= self.tau_ref, self.V.value, V)
            spike = spiking(V, self.V_th)
            self.V.value = select(spike, jnp.full_like(V, self.V_reset), V)
            self.t_last_spike.value = bm.where(spike, t, self.t_last_spike.value)
            self.spike.value = spike
            return spike
    return Rewritten


# The reset written V_reset * s + V * (1 - s), s the spike as a number.
ResetByProduct = _lifref(select=lambda p, a, b: a * p.astype(b.dtype)
                         + b * (1 - p.astype(b.dtype)))
SelectOne = _lifref(select=lambda p, a, b: jnp.select([p], [a], b))
SelectN = _lifref(select=lambda p, a, b: jax.lax.select_n(*map(bm.as_jax, (p, b, a))))
# The spike test written as a choice between truths.
SpikeChosen = _lifref(spiking=lambda V, V_th: bm.where(V >= V_th, True, False))


def _izhikevich(raise_u):
    class Izhikevich(bp.dyn.Izhikevich):
        """Izhikevich's step, u raised at a spike by `raise_u(u, spike, d)`."""

        def update(self, x=None):
            t, dt = bp.share["t"], bp.share["dt"]
            x = self.sum_current_inputs(self.V.value, init=0.0 if x is None else x)
            V, u = self.integral(self.V.value, self.u.value, t, x, dt)
            V += self.sum_delta_inputs()
            spike = V >= self.V_th
            self.V.value = bm.where(spike, self.c, V)
            self.u.value = raise_u(u, spike, self.d)
            self.spike.value = spike
            return spike
    return Izhikevich


IzhikevichWhere = _izhikevich(lambda u, spike, d: u + bm.where(spike, d, 0.))
IzhikevichTimes = _izhikevich(lambda u, spike, d: u + d * spike)


class AdExWhere(bp.dyn.AdExIF):
    """AdExIF's step, w raised at a spike by w + where(spike, b, 0)."""

    def update(self, x=None):
        t, dt = bp.share["t"], bp.share["dt"]
        x = self.sum_current_inputs(self.V.value, init=0.0 if x is None else x)
        V, w = self.integral(self.V.value, self.w.value, t, x, dt)
        V += self.sum_delta_inputs()
        spike = V >= self.V_th
        self.V.value = bm.where(spike, self.V_reset, V)
        self.w.value = w + bm.where(spike, self.b, 0.)
        self.spike.value = spike
        return spike


class SpikeCounter(bp.dyn.LifRef):
    """A LifRef counting its spikes in a Variable of its own that no step reads."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.count = bm.Variable(bm.zeros(self.varshape))

    def update(self, x=None):
        spike = super().update(x)
        self.count.value += spike
        return spike


# --- synapses ---------------------------------------------------------------------------

class HalfExpon(bp.dyn.Expon):
    """An Expon whose g goes through float16 as its weights are added."""

    def add_current(self, x):
        self.g.value = (self.g.value + x).astype(jnp.float16).astype(self.g.dtype)


# --- hooks and networks -----------------------------------------------------------------

class HalfHook(bp.DynamicalSystem):
    """A step after E's update taking V through float16."""

    def __init__(self, population):
        super().__init__()
        self.population = population

    def update(self, *args):
        V = self.population.V
        V.value = V.value.astype(jnp.float16).astype(V.dtype)


class MeanV(bp.DynamicalSystem):
    """A step after E's update recording its mean V in a Variable of its own."""

    def __init__(self, population):
        super().__init__()
        self.population = population
        self.mean = bm.Variable(bm.zeros(1))

    def update(self, *args):
        self.mean.value = bm.mean(self.population.V.value, keepdims=True)


class Inherited(Net):
    """A network class whose update only calls BrainPy's."""

    def update(self):
        return super().update()


def line_of(function, text: str) -> str:
    """"rewritten_steps.py:<n>", the line of `function` (a method here) holding `text`."""
    import inspect

    lines, first = inspect.getsourcelines(function)
    return _HERE + str(first + next(k for k, line in enumerate(lines) if text in line))


class MeanAfter(Net):
    """BrainPy's update, then E's mean V kept in a Variable of the network's own."""

    def __init__(self, seed=3):
        super().__init__(seed)
        self.meanV = bm.Variable(bm.zeros(1))

    def update(self):
        super().update()
        self.meanV.value = bm.mean(self.E.V.value, keepdims=True)


class MeanBefore(MeanAfter):
    """E's mean V kept before BrainPy's update."""

    def update(self):
        self.meanV.value = bm.mean(self.E.V.value, keepdims=True)
        return super().update()


class ClampAfter(Net):
    """BrainPy's update, then E's V clamped below -58."""

    def update(self):
        super().update()
        self.E.V.value = bm.maximum(self.E.V.value, -58.0)


class NoiseAfter(Net):
    """BrainPy's update, then noise added to E's V."""

    def update(self):
        super().update()
        self.E.V.value = self.E.V.value + 0.5 * bm.random.randn(self.E.num)


def _stepping(current):
    class Stepping(Net):
        """The projections, then each population given `current(self)`."""

        def update(self):
            for proj in (self.E2E, self.E2I, self.I2E):
                proj()
            self.E(current(self))
            self.I(current(self))
    return Stepping


Fifteen = _stepping(lambda net: 15.0)
Bounded = _stepping(lambda net: bm.minimum(20.0, 15.0))


class PerNeuron(Net):
    """The projections, then E given a current per neuron around 20, I 20."""

    def update(self):
        for proj in (self.E2E, self.E2I, self.I2E):
            proj()
        self.E(bm.linspace(19.0, 21.0, self.E.num))
        self.I(20.0)


class Driven(Net):
    """The projections, then each population given a Variable of its own as its current."""

    def __init__(self, seed=3):
        super().__init__(seed)
        self.drive = bm.Variable(bm.full(1, 20.0))

    def update(self):
        for proj in (self.E2E, self.E2I, self.I2E):
            proj()
        self.E(self.drive.value)
        self.I(self.drive.value)


class KeepsCurrent(bp.dyn.FullProjAlignPostMg):
    """BrainPy's projection, its current kept in a Variable of its own that no step reads."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.current = bm.Variable(bm.zeros(self.refs["post"].num))

    def update(self):
        current = super().update()
        self.current.value = current
        return current


class AddsTwice(bp.dyn.FullProjAlignPostMg):
    """BrainPy's projection, then its current added to the synapse once more."""

    def update(self):
        current = super().update()
        self.refs["syn"].add_current(current)
        return current


class ResetsHalf(bp.dyn.FullProjAlignPostMg):
    """BrainPy's projection, its reset starting the synapse's g at 0.5."""

    def reset_state(self, *args, **kwargs):
        super().reset_state(*args, **kwargs)
        self.refs["syn"].g.value = bm.full(self.refs["post"].num, 0.5)


class CallsTwice(bp.Projection):
    """A class of the user's holding a projection, which it calls twice a step."""

    def __init__(self, pre, post, conn, weight, tau, E):
        super().__init__()
        self.proj = bp.dyn.FullProjAlignPostMg(
            pre=pre, delay=None, comm=bp.dnn.EventCSRLinear(conn, weight),
            syn=bp.dyn.Expon.desc(post.num, tau=tau), out=bp.dyn.COBA.desc(E=E), post=post)

    def update(self):
        self.proj()
        self.proj()  # again


def _as(cls):
    """E2E (or another projection) built as `cls`, as the E/I network builds its own."""
    def make(pre, post, conn, weight, tau, E):
        if not issubclass(cls, bp.dyn.FullProjAlignPostMg):
            return cls(pre, post, conn, weight, tau, E)
        return cls(pre=pre, delay=None, comm=bp.dnn.EventCSRLinear(conn, weight),
                   syn=bp.dyn.Expon.desc(post.num, tau=tau), out=bp.dyn.COBA.desc(E=E),
                   post=post)
    return {"E2E": make}


def ei(neuron=bp.dyn.LifRef, syn=bp.dyn.Expon, then=None, base=Net, out=bp.dyn.COBA,
       proj=None, transpose=(), **params):
    """The tests' E/I network of LifRef's constants (`neuron` a LifRef class, and
    `params`), Expon/COBA projections of `syn` and `out`, a background current;
    `then(net)` after."""
    def build():
        net = base()
        net.E = neuron(80, **LIF, **params)
        net.I = neuron(20, **LIF, **params)
        for name, pre, post, prob, seed, weight, tau, E in (
                ("E2E", net.E, net.E, 0.1, 4, 0.6, 5.0, 0.0),
                ("E2I", net.E, net.I, 0.2, 3, 0.6, 5.0, 0.0),
                ("I2E", net.I, net.E, 0.2, 5, 2.0, 10.0, -80.0)):
            conn = bp.conn.FixedProb(prob, pre=pre.num, post=post.num, seed=seed)
            if name in dict(proj or {}):
                setattr(net, name, dict(proj)[name](pre, post, conn, weight, tau, E))
                continue
            # A projection of `transpose` applies its layer's pairs reversed (BrainPy's
            # transpose=False), its weights one a synapse to show each pair's own.
            comm = (bp.dnn.EventCSRLinear(conn, weight) if name not in transpose else
                    bp.dnn.EventCSRLinear(conn, bm.linspace(0.2, 1.0, conn.require("csr")[0]
                                                            .size), transpose=False))
            setattr(net, name, bp.dyn.FullProjAlignPostMg(
                pre=pre, delay=None, comm=comm,
                syn=syn.desc(post.num, tau=tau), out=out.desc(E=E), post=post))
        background(net.E, net.I)
        if then is not None:
            then(net)
        return net
    return build


def cuba(neuron, current: float, weight: float):
    """An E/I network of `neuron` (its default constants, forward Euler) with CUBA
    projections of `weight` (the inhibitory -3 times it) and a background `current`."""
    def build():
        net = Net()
        net.E, net.I = neuron(80, method="euler"), neuron(20, method="euler")
        for name, pre, post, seed, w, tau in (("E2E", net.E, net.E, 4, weight, 5.0),
                                              ("E2I", net.E, net.I, 3, weight, 5.0),
                                              ("I2E", net.I, net.E, 5, -3 * weight, 10.0)):
            conn = bp.conn.FixedProb(0.1, pre=pre.num, post=post.num, seed=seed)
            setattr(net, name, bp.dyn.FullProjAlignPostMg(
                pre=pre, delay=None, comm=bp.dnn.EventCSRLinear(conn, w),
                syn=bp.dyn.Expon.desc(post.num, tau=tau), out=bp.dyn.CUBA.desc(), post=post))
        background(net.E, net.I, current=current)
        return net
    return build


def hooked(make):
    def then(net):
        net.E.add_aft_update("hook", make(net))
    return then


class Case(NamedTuple):
    build: Callable
    builds: bool
    # A refusal's text holds each of these; a build's warnings one holding each.
    says: tuple = ()
    inpI: float = 0.0
    steps: int = 200
    # The largest |dV| of a build against BrainPy's run: BrainPy's own class of the model
    # in the same network gets as far from it (Izhikevich's V and u rounded apart).
    max_dV: float = 1e-4


_HERE = "rewritten_steps.py:"

CASES = {
    "float16 round trip in a population's update": Case(
        ei(HalfV), False, (_HERE, "float16")),
    "bfloat16 round trip in a population's update": Case(
        ei(BrainHalfV), False, (_HERE, "bfloat16")),
    "float16 round trip in an Expon subclass": Case(
        ei(syn=HalfExpon), False, (_HERE, "float16")),
    "float16 round trip in an add_aft_update hook": Case(
        ei(then=hooked(lambda net: HalfHook(net.E))), False, (_HERE, "float16")),
    "steep bump in a LifRef's derivative (euler)": Case(
        ei(Bump, method="euler"), False, (_HERE, "exp(")),
    "V + 1e6*(V*1.0000001 - V)": Case(ei(cancelled(1e6)), False, (_HERE, "* scale)")),
    "V + 1e3*(V*1.0000001 - V)": Case(ei(cancelled(1e3)), False, (_HERE, "* scale)")),
    "COBA current + gain*(V*1.0000001 - V), gain 1e6": Case(
        ei(out=CancelledCOBA), False, (_HERE, "1.0000001)) * gain)")),
    "COBA current * exp(1e3*(V*1.0000001 - V))": Case(
        ei(out=CancelledExpCOBA), False, (_HERE, "1.0000001")),
    "Izhikevich u + where(spike, d, 0)": Case(cuba(IzhikevichWhere, 10.0, 2.0), True,
                                              max_dV=2e-3),
    "Izhikevich u += d * spike": Case(cuba(IzhikevichTimes, 10.0, 2.0), True, max_dV=2e-3),
    "AdExIF w + where(spike, b, 0)": Case(cuba(AdExWhere, 40.0, 5.0), True),
    "LifRef V_reset*s + V*(1-s)": Case(ei(ResetByProduct), True),
    "LifRef spike = bm.where(V >= V_th, True, False)": Case(ei(SpikeChosen), True),
    "LifRef reset by jnp.select of one condition": Case(ei(SelectOne), True),
    "LifRef reset by lax.select_n": Case(ei(SelectN), True),
    "network update only super().update(), inpI 20": Case(
        ei(base=Inherited), True, inpI=20.0),
    "hook recording mean V in its own Variable": Case(
        ei(then=hooked(lambda net: MeanV(net.E))), True, ("no step", "mean")),
    "population class counting its spikes": Case(
        ei(SpikeCounter), True, ("no step", "count")),
    # A layer applying its pairs reversed (transpose=False) on a square projection.
    "EventCSRLinear(transpose=False) on E2E": Case(ei(transpose=("E2E",)), True),
    # States no step reads, kept by the network's update or a projection's, at any inpI.
    "network keeps mean V after super().update(), inpI 20": Case(
        ei(base=MeanAfter), True, ("no step", "meanV"), inpI=20.0),
    "network keeps mean V after super().update(), inpI 0": Case(
        ei(base=MeanAfter), True, ("no step", "meanV")),
    "network keeps mean V before super().update(), inpI 20": Case(
        ei(base=MeanBefore), True, ("no step", "meanV"), inpI=20.0),
    "projection keeps its current in a Variable, inpI 20": Case(
        ei(proj=_as(KeepsCurrent)), True, ("no step", "E2E.current"), inpI=20.0),
    "projection keeps its current in a Variable, inpI 0": Case(
        ei(proj=_as(KeepsCurrent)), True, ("no step", "E2E.current")),
    # Steps that differ, each named at the line of the user's that computes the difference.
    "V clamped after super().update(), inpI 20": Case(
        ei(base=ClampAfter), False, (line_of(ClampAfter.update, "maximum"),), inpI=20.0),
    "V clamped after super().update(), inpI 0": Case(
        ei(base=ClampAfter), False, (line_of(ClampAfter.update, "maximum"),)),
    "noise added after super().update(), inpI 20": Case(
        ei(base=NoiseAfter), False, (line_of(NoiseAfter.update, "randn"), "random numbers"),
        inpI=20.0),
    "projection adding its current twice": Case(
        ei(proj=_as(AddsTwice)), False, (line_of(AddsTwice.update, "add_current"),)),
    "class calling its projection twice": Case(
        ei(proj=_as(CallsTwice)), False, (line_of(CallsTwice.update, "# again"),)),
    "update giving 15 where inpI is 20": Case(
        ei(base=Fifteen), False, (line_of(Fifteen.update, "self.E("), "15"), inpI=20.0),
    "update giving bm.minimum(20, 15)": Case(
        ei(base=Bounded), False, (line_of(Bounded.update, "self.E("),), inpI=20.0),
    "update giving a current per neuron": Case(
        ei(base=PerNeuron), False, (line_of(PerNeuron.update, "linspace"),), inpI=20.0),
    "update giving a Variable as the current": Case(
        ei(base=Driven), False, (line_of(Driven.update, "self.E("), "drive"), inpI=20.0),
    "projection's reset_state starting g at 0.5": Case(
        ei(proj=_as(ResetsHalf)), False, ("ResetsHalf.reset_state",)),
}
