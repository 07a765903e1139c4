"""Every neuron model's step with one piece of it written otherwise, as users write it: the
spike test, the reset of V, the raise of a second state at a spike (Izhikevich's u, the
adaptation w), the refractory test and hold, the clock of the last spike. Each rewrite is a
function on a line of its own below, so that a refusal of it names that line.

The models rewritten are the model table's (`vexakit.BrainpyLib.models`) that BrainPy
ships a class of, each with the pieces its entry says it has: a reset where it resets V,
the raise of the state its reset raises, the refractory pieces in a refractory form, and an
upward crossing's spike test where it spikes so. A model added to the table is rewritten
without another edit here.

`rewrites()` lists each rewrite of the models it applies to and what it is: `SAME` where it
computes BrainPy's step on every state BrainPy's run reaches, `OTHER` where it computes
another, `GROWING` where it is BrainPy's step only while the value it multiplies by a truth
is finite: for the models whose step can grow that value past float32's range (V**2, an
exponential of V), another; for those whose step is linear in V (Lif's), BrainPy's.
`rewritten(model, piece, rewrite)` is the class of the user's deriving from BrainPy's class
of `model` whose update computes its step with that rewrite; `hand_written(...)` is a class
of the user's own of no BrainPy model (named as the model) whose every line is written out.
Read by the tests and by tools/trial_rewrites.py."""

from __future__ import annotations

import inspect
from typing import Callable, NamedTuple

import brainpy as bp
import brainpy.math as bm
import jax
import jax.numpy as jnp
from model_table import BRAINPY_CLASSES
from projection_forms import Net

from vexakit.BrainpyLib.models import CROSSING, NEURONS

# Every model of the table BrainPy ships a class of, and their families.
MODELS = tuple(BRAINPY_CLASSES)
FAMILIES = tuple(dict.fromkeys(NEURONS[model].family.name for model in MODELS))
# The second state a model raises at a spike, and the constant it adds, by family.
SECOND = {f.name: (f.reset.raised, f.reset.by) for f in (NEURONS[m].family for m in MODELS)
          if f.reset is not None and f.reset.raised is not None}
SAME, OTHER, GROWING = "same", "other", "growing"


def family(model: str) -> str:
    return NEURONS[model].family.name


def refractory(model: str) -> bool:
    return NEURONS[model].refractory


def crossing(model: str) -> bool:
    """Whether the model spikes where V crosses V_th upward (its spike test HH_SPIKE's)."""
    return NEURONS[model].spike == CROSSING


def linear(model: str) -> bool:
    """Whether the model's step is linear in V: its V equation's slope a constant (see
    `models.Family`), no exp in it."""
    f = NEURONS[model].family
    return f.slope is None and not f.uses_exp


def _f(x):
    return x.astype(bm.float_)


# --- the rewrites, one a line ---------------------------------------------------------------
# spike(self, V, V0): V the step's V, V0 the V before it
SPIKE = {
    "V >= V_th": lambda self, V, V0: V >= self.V_th,
    "V_th <= V": lambda self, V, V0: self.V_th <= V,
    "not V < V_th": lambda self, V, V0: bm.logical_not(V < self.V_th),
    "~(V < V_th)": lambda self, V, V0: ~(V < self.V_th),
    "V - V_th >= 0": lambda self, V, V0: V - self.V_th >= 0.0,
    "jnp.greater_equal": lambda self, V, V0: jnp.greater_equal(V, self.V_th),
    "bm.where(c, True, False)": lambda self, V, V0: bm.where(V >= self.V_th, True, False),
    "jnp.where(c, True, False)": lambda self, V, V0: jnp.where(V >= self.V_th, True, False),
    "where(V < V_th, False, True)": lambda self, V, V0: jnp.where(V < self.V_th, False, True),
    "lax.select(c, True, False)": lambda self, V, V0: jax.lax.select(
        bm.as_jax(V >= self.V_th), jnp.ones(V.shape, bool), jnp.zeros(V.shape, bool)),
    "logical_and(c, True)": lambda self, V, V0: bm.logical_and(V >= self.V_th, True),
    "logical_or(c, False)": lambda self, V, V0: jnp.logical_or(V >= self.V_th, False),
    "V > V_th": lambda self, V, V0: V > self.V_th,
    "V >= V_th + 0.5": lambda self, V, V0: V >= self.V_th + 0.5,
    "float16 V >= V_th": lambda self, V, V0: V.astype(jnp.float16) >= self.V_th,
    "where(V > V_th, True, False)": lambda self, V, V0: bm.where(V > self.V_th, True, False),
    "where(c, V < 1e3, False)": lambda self, V, V0: jnp.where(V >= self.V_th, V < 1e3, False),
    "V0 >= V_th": lambda self, V, V0: V0 >= self.V_th,
}
# HH's spike test: V crossing V_th upwards within the step.
HH_SPIKE = {
    "logical_and": lambda self, V, V0: bm.logical_and(V0 < self.V_th, V >= self.V_th),
    "&": lambda self, V, V0: (V0 < self.V_th) & (V >= self.V_th),
    "bm.where(a, b, False)": lambda self, V, V0: bm.where(V0 < self.V_th, V >= self.V_th, False),
    "jnp.where(a, b, False)": lambda self, V, V0: jnp.where(V0 < self.V_th, V >= self.V_th, False),
    "jnp.where(b, a, False)": lambda self, V, V0: jnp.where(V >= self.V_th, V0 < self.V_th, False),
    "where(a, where(b, True, False), False)": lambda self, V, V0: jnp.where(
        V0 < self.V_th, jnp.where(V >= self.V_th, True, False), False),
    "lax.select(a, b, False)": lambda self, V, V0: jax.lax.select(
        bm.as_jax(V0 < self.V_th), bm.as_jax(V >= self.V_th), jnp.zeros(V.shape, bool)),
    "not (V0 >= V_th or V < V_th)": lambda self, V, V0: ~((V0 >= self.V_th) | (V < self.V_th)),
    "V >= V_th alone": lambda self, V, V0: V >= self.V_th,
    "V > V_th": lambda self, V, V0: bm.logical_and(V0 < self.V_th, V > self.V_th),
    "where(a, b, True)": lambda self, V, V0: jnp.where(V0 < self.V_th, V >= self.V_th, True),
    "V0 <= V_th": lambda self, V, V0: bm.logical_and(V0 <= self.V_th, V >= self.V_th),
}
# reset(self, spike, V, to): V after the spike's reset to `to` (V_reset, Izhikevich's c)
RESET = {
    "bm.where": lambda self, spike, V, to: bm.where(spike, to, V),
    "jnp.where": lambda self, spike, V, to: jnp.where(spike, to, V),
    "where(~spike, V, to)": lambda self, spike, V, to: bm.where(~spike, V, to),
    "jnp.select": lambda self, spike, V, to: jnp.select([spike], [jnp.full_like(V, to)], V),
    "lax.select": lambda self, spike, V, to: jax.lax.select(bm.as_jax(spike),
                                                            jnp.full_like(V, to), bm.as_jax(V)),
    "twice": lambda self, spike, V, to: bm.where(spike, to, bm.where(spike, to, V)),
    "spike recomputed": lambda self, spike, V, to: bm.where(V >= self.V_th, to, V),
    "to*s + V*(1-s)": lambda self, spike, V, to: to * _f(spike) + V * (1 - _f(spike)),
    "V + (to - V)*s": lambda self, spike, V, to: V + (to - V) * _f(spike),
    "to + 1": lambda self, spike, V, to: bm.where(spike, to + 1.0, V),
    "none": lambda self, spike, V, to: V,
    "V * 1.0000005": lambda self, spike, V, to: bm.where(spike, to, V * 1.0000005),
    "to at V > V_th": lambda self, spike, V, to: bm.where(V > self.V_th, to, V),
}
# raised(self, spike, u, d): the second state raised by d at a spike
RAISE = {
    "u + d * s": lambda self, spike, u, d: u + d * _f(spike),
    "u + where(s, d, 0)": lambda self, spike, u, d: u + bm.where(spike, d, 0.0),
    "where(s, u + d, u)": lambda self, spike, u, d: jnp.where(spike, u + d, u),
    "(u + d)*s + u*(1-s)": lambda self, spike, u, d: (u + d) * _f(spike) + u * (1 - _f(spike)),
    "u + 2d * s": lambda self, spike, u, d: u + 2.0 * d * _f(spike),
    "where(s, d, u)": lambda self, spike, u, d: bm.where(spike, d, u),
    "u + d": lambda self, spike, u, d: u + d,
}
# hold(self, t): whether a neuron is held at this step
HOLD = {
    "(t - last) <= tau_ref": lambda self, t: (t - self.t_last_spike.value) <= self.tau_ref,
    "tau_ref >= t - last": lambda self, t: self.tau_ref >= t - self.t_last_spike.value,
    "t - last - tau_ref <= 0": lambda self, t: t - self.t_last_spike.value - self.tau_ref <= 0.0,
    "not (t - last > tau_ref)": lambda self, t: ~((t - self.t_last_spike.value) > self.tau_ref),
    "t <= last + tau_ref": lambda self, t: t <= self.t_last_spike.value + self.tau_ref,
    "(t - last) < tau_ref": lambda self, t: (t - self.t_last_spike.value) < self.tau_ref,
    "(t - last) <= 2 tau_ref": lambda self, t: (t - self.t_last_spike.value) <= 2 * self.tau_ref,
}
# held(self, hold, V): V of a held neuron, its V before the step
HELD = {
    "bm.where": lambda self, hold, V: bm.where(hold, self.V.value, V),
    "where(~hold, V, V0)": lambda self, hold, V: jnp.where(~hold, V, self.V.value),
    "V0*h + V*(1-h)": lambda self, hold, V: self.V.value * _f(hold) + V * (1 - _f(hold)),
    "held 1 mV below": lambda self, hold, V: bm.where(hold, self.V.value - 1.0, V),
}
# last(self, spike, t): the clock of the last spike
LAST = {
    "bm.where": lambda self, spike, t: bm.where(spike, t, self.t_last_spike.value),
    "t*s + last*(1-s)": lambda self, spike, t: t * _f(spike)
    + self.t_last_spike.value * (1 - _f(spike)),
    "t + dt": lambda self, spike, t: bm.where(spike, t + bp.share["dt"], self.t_last_spike.value),
}

# The derivatives of the hand-written classes, by model: dV(self, V, s, I) with s the
# second state (None for LifRef), ds(self, s, V).
DV = {
    "LifRef": {
        "BrainPy's": lambda self, V, s, I: (-V + self.V_rest + self.R * I) / self.tau,
        "split over tau": lambda self, V, s, I: (self.V_rest - V) / self.tau + self.R * I / self.tau,
        "tau as a rate": lambda self, V, s, I: (-V + self.V_rest + self.R * I) * self.tau,
        "R left out": lambda self, V, s, I: (-V + self.V_rest + I) / self.tau,
    },
    "Izhikevich": {
        "BrainPy's": lambda self, V, s, I: self.p1 * V * V + self.p2 * V + self.p3 - s + I,
        "V ** 2": lambda self, V, s, I: self.p1 * V ** 2 + self.p2 * V + self.p3 - s + I,
        "u added": lambda self, V, s, I: self.p1 * V * V + self.p2 * V + self.p3 + s + I,
        "p1 * V": lambda self, V, s, I: self.p1 * V + self.p2 * V + self.p3 - s + I,
    },
    "AdExIF": {
        "BrainPy's": lambda self, V, s, I: (-V + self.V_rest + self.delta_T * bm.exp(
            (V - self.V_T) / self.delta_T) - self.R * s + self.R * I) / self.tau,
        "exp of a difference": lambda self, V, s, I: (-V + self.V_rest + self.delta_T * bm.exp(
            V / self.delta_T - self.V_T / self.delta_T) - self.R * s + self.R * I) / self.tau,
        "w added": lambda self, V, s, I: (-V + self.V_rest + self.delta_T * bm.exp(
            (V - self.V_T) / self.delta_T) + self.R * s + self.R * I) / self.tau,
        "exp2": lambda self, V, s, I: (-V + self.V_rest + self.delta_T * bm.exp2(
            (V - self.V_T) / self.delta_T) - self.R * s + self.R * I) / self.tau,
    },
}
DS = {
    "Izhikevich": {
        "BrainPy's": lambda self, s, V: self.a * (self.b * V - s),
        "multiplied out": lambda self, s, V: self.a * self.b * V - self.a * s,
        "b left out": lambda self, s, V: self.a * (V - s),
    },
    "AdExIF": {
        "BrainPy's": lambda self, s, V: (self.a * (V - self.V_rest) - s) / self.tau_w,
        "over tau_w apart": lambda self, s, V: self.a * (V - self.V_rest) / self.tau_w - s / self.tau_w,
        "a left out": lambda self, s, V: (V - self.V_rest - s) / self.tau_w,
    },
}
HAND_WRITTEN = tuple(DV)

_BASE = {"spike": "V >= V_th", "reset": "bm.where", "raise": "where(s, u + d, u)",
         "hold": "(t - last) <= tau_ref", "held": "bm.where", "last": "bm.where"}
_TABLES = {"spike": SPIKE, "reset": RESET, "raise": RAISE, "hold": HOLD, "held": HELD,
           "last": LAST}

# What each rewrite computes against BrainPy's step; those not named are SAME.
_OTHER = {
    "spike": {"V > V_th", "V >= V_th + 0.5", "float16 V >= V_th",
              "where(V > V_th, True, False)", "where(c, V < 1e3, False)", "V0 >= V_th"},
    "hh_spike": {"V >= V_th alone", "V > V_th", "where(a, b, True)", "V0 <= V_th"},
    "reset": {"to + 1", "none", "V * 1.0000005", "to at V > V_th"},
    "raise": {"u + 2d * s", "where(s, d, u)", "u + d"},
    "hold": {"(t - last) < tau_ref", "(t - last) <= 2 tau_ref"},
    "held": {"held 1 mV below"},
    "last": {"t + dt"},
}
_GROWING = {"reset": {"to*s + V*(1-s)", "V + (to - V)*s"}, "held": {"V0*h + V*(1-h)"}}
_OTHER["dV"] = {"tau as a rate", "R left out", "u added", "p1 * V", "w added", "exp2"}
_OTHER["ds"] = {"b left out", "a left out"}


def lines_of(function: Callable) -> range:
    """The lines of this file a rewrite is written on."""
    text, first = inspect.getsourcelines(function)
    return range(first, first + len(text))


class Rewrite(NamedTuple):
    model: str
    piece: str
    name: str
    kind: str  # SAME, OTHER or GROWING
    lines: range  # the lines of this file that compute it
    hand: bool = False  # in a class of the user's own, every line written out

    def cls(self) -> type:
        return (hand_written if self.hand else rewritten)(self.model, self.piece, self.name)

    def expected(self) -> bool:
        """Whether it computes BrainPy's step of the model on every state its run reaches."""
        if self.kind == GROWING:
            return linear(self.model)
        return self.kind == SAME


def rewrites() -> list[Rewrite]:
    """Every rewrite of every model it applies to, BrainPy's own pieces left out."""
    found = []
    for model in MODELS:
        pieces = ["spike"]
        if NEURONS[model].reset is not None:
            pieces.append("reset")
        if family(model) in SECOND:
            pieces.append("raise")
        if refractory(model):
            pieces += ["hold", "held", "last"]
        for piece in pieces:
            table = HH_SPIKE if crossing(model) else _TABLES[piece]
            kinds = "hh_spike" if crossing(model) else piece
            base = "logical_and" if crossing(model) else _BASE[piece]
            for name, function in table.items():
                if name == base:
                    continue
                kind = (OTHER if name in _OTHER.get(kinds, ()) else
                        GROWING if name in _GROWING.get(piece, ()) else SAME)
                found.append(Rewrite(model, piece, name, kind, lines_of(function)))
    for model in HAND_WRITTEN:
        tables = {"dV": DV[model], "ds": DS.get(model, {}), "spike": SPIKE, "reset": RESET}
        for piece, table in tables.items():
            for name, function in table.items():
                if name in ("BrainPy's", _BASE.get(piece)):
                    continue
                kind = (OTHER if name in _OTHER.get(piece, ()) else
                        GROWING if name in _GROWING.get(piece, ()) else SAME)
                found.append(Rewrite(model, piece, name, kind, lines_of(function), hand=True))
    return found


# --- the user's update ----------------------------------------------------------------------

def _update(self, x=None):
    """The model's step, each piece by the class's choice of rewrite."""
    pieces = type(self).pieces
    model = type(self).model
    t = bp.share.load("t")
    dt = bp.share.load("dt")
    x = 0.0 if x is None else x
    if not NEURONS[model].ltc:
        x = self.sum_current_inputs(self.V.value, init=x)
    names = self.integral.variables
    states = self.integral(*[getattr(self, n).value for n in names], t, x, dt)
    states = states if isinstance(states, (tuple, list)) else (states,)
    V = states[0] + self.sum_delta_inputs()
    if refractory(model):
        hold = pieces["hold"](self, t)
        V = pieces["held"](self, hold, V)
    spike = pieces["spike"](self, V, self.V.value)
    if NEURONS[model].reset is not None:
        V = pieces["reset"](self, spike, V, getattr(self, NEURONS[model].reset.potential))
    for name, value in zip(names[1:], states[1:]):
        second = SECOND.get(family(model))
        if second is not None and name == second[0]:
            value = pieces["raise"](self, spike, value, getattr(self, second[1]))
        getattr(self, name).value = value
    if refractory(model):
        self.t_last_spike.value = pieces["last"](self, spike, t)
    self.V.value = V
    self.spike.value = spike
    return spike


def rewritten(model: str, piece: str | None = None, name: str | None = None) -> type:
    """The user's class deriving from BrainPy's `model` whose update writes `piece` (one of
    spike, reset, raise, hold, held, last) as the rewrite `name`, the rest as BrainPy's."""
    pieces = {key: _TABLES[key][value] for key, value in _BASE.items()}
    if crossing(model):
        pieces["spike"] = HH_SPIKE["logical_and"]
    if piece is not None:
        pieces[piece] = (HH_SPIKE if crossing(model) else _TABLES[piece])[name]
    return type(f"My{model}", (getattr(bp.dyn, model),),
                {"update": _update, "pieces": pieces, "model": model,
                 "__module__": __name__})


# Constants of the hand-written classes off BrainPy's defaults of 1, so that a constant
# left out of a formula shows.
_HAND_CONSTANTS = {"LifRef": {"R": 1.5}, "AdExIF": {"a": 0.5, "R": 1.5}}


def _defaults(model: str) -> dict:
    """The constants BrainPy's class of `model` takes as numbers, at its defaults (for the
    hand-written classes, some moved off 1)."""
    parameters = inspect.signature(getattr(bp.dyn, model).__init__).parameters
    found = {k: p.default for k, p in parameters.items()
             if isinstance(p.default, (int, float)) and not isinstance(p.default, bool)
             and k not in ("size", "keep_size")}
    return {**found, **_HAND_CONSTANTS.get(model, {})}


class _HandWritten(bp.dyn.NeuDyn):
    """A neuron of the user's own, every line of its model written out: its constants,
    states, derivatives (`pieces` "dV" and "ds") and update (`_update`)."""

    def __init__(self, size, tau_ref=5.0):
        super().__init__(size=size)
        model = type(self).model
        for key, value in _defaults(model).items():
            setattr(self, key, value)
        if refractory(model):
            self.tau_ref = tau_ref
            self.t_last_spike = bm.Variable(bm.full(self.varshape, -1e7))
        self.V = bm.Variable(bm.full(self.varshape, -60.0 if model != "LifRef" else 0.0))
        self.spike = bm.Variable(bm.zeros(self.varshape, dtype=bool))
        second = SECOND.get(family(model))
        if second is None:
            self.integral = bp.odeint(self.dV_alone, method="exp_auto")
        else:
            # BrainPy's JointEq names each equation's variables by its arguments.
            name = second[0]
            setattr(self, name, bm.Variable(bm.zeros(self.varshape)))
            self.integral = bp.odeint(bp.JointEq(getattr(self, "dV_" + name),
                                                 getattr(self, "d" + name)),
                                      method="exp_auto")

    def dV_alone(self, V, t, I):
        return type(self).pieces["dV"](self, V, None, I)

    def dV_u(self, V, t, u, I):
        return type(self).pieces["dV"](self, V, u, I)

    def dV_w(self, V, t, w, I):
        return type(self).pieces["dV"](self, V, w, I)

    def du(self, u, t, V):
        return type(self).pieces["ds"](self, u, V)

    def dw(self, w, t, V):
        return type(self).pieces["ds"](self, w, V)

    update = _update


def hand_written(model: str, piece: str | None = None, name: str | None = None) -> type:
    """The user's own class of `model` (named so, derived from no BrainPy model), every
    line written out, `piece` (dV, ds or one of `rewritten`'s) as the rewrite `name`."""
    pieces = {key: _TABLES[key][value] for key, value in _BASE.items()}
    pieces["dV"] = DV[model]["BrainPy's"]
    pieces["ds"] = DS.get(model, {}).get("BrainPy's")
    if piece is not None:
        pieces[piece] = {"dV": DV[model], "ds": DS.get(model, {})}.get(
            piece, _TABLES.get(piece))[name]
    return type(model, (_HandWritten,), {"pieces": pieces, "model": model,
                                         "__module__": __name__})


def population(cls: type, size: int = 4):
    """A network of one population A of `cls` (a refractory model held 5 ms)."""
    def build():
        net = Net()
        net.A = cls(size, **({"tau_ref": 5.0} if refractory(cls.model) else {}))
        return net
    return build
