"""The currents a BrainPy network gives its populations beside its projections, and what
of them the chip gets.

A population sums, in every step, the functions registered with its `add_inp_fun`: the
projections' outputs and whatever else the user added (a background current, a drive).
The chip takes one constant input current, the same for every neuron in every step
(netscan's `inpI`, the record's I_input). `read_inputs` carries a user's function into it
when the function is one constant number, whatever the neuron's V and the step, and every
population receives the same such sum; every other input is named, with the way on. A
network class with an `update()` of its own is named too: the chip runs the parts netscan
reads, not what that function does with them.
"""

from __future__ import annotations

from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import Callable

import brainpy as bp
import brainpy.math as bm
import numpy as np
from brainpy.dyn.base import NeuDyn
from brainpy.math.defaults import env as _shared_env

from vexakit.BrainpyLib._scan_constants import _spread
from vexakit.BrainpyLib._scan_parts import _short, getAttribute

# Membrane potentials an input function is probed at, as shifts of the population's own
# V (mV): a function of V gives another current at one of them.
_V_SHIFTS = (0.0, 37.5, -41.25)
# Steps (index i, time t in ms) it is probed at: a function of time gives another current.
_STEPS = ((0, 0.0), (7919, 791.9))


# The way to the chip for inputs it cannot take as they are written.
INPUT_ROAD = (
    "the chip takes one constant input current, netscan's inpI, which every neuron receives "
    "in every step; inputs that vary in time reach it only as input spikes: make the source "
    "a population of the network's model declared first, whose neurons are then the first "
    "of tile 0, and give its spikes to the run with gen_ext_spike of zk2_launch (or "
    "zk1_launch): rows steps 1 to nStep, columns those neurons (README, \"Inputs\")")


def _check_input_current(inpI) -> None:
    """netscan's inpI is the one constant current every neuron receives in every step."""
    try:
        values = np.asarray(inpI)
    except Exception:
        values = np.asarray(None)
    if values.dtype.kind not in "biuf":
        raise TypeError(f"model constant I_input, netscan's inpI, must be a number, got "
                        f"{inpI!r}: it is the constant input current every neuron receives "
                        f"in every step")
    if np.unique(values.reshape(-1)).size != 1:
        raise ValueError(f"model constant I_input must be one number for the chip, got "
                         f"{values.size} values (netscan's inpI{_spread(values)}): "
                         f"{INPUT_ROAD}; give netscan one number, and the software "
                         f"reference the same current")
    if not np.all(np.isfinite(values)):
        raise ValueError(f"model constant I_input, netscan's inpI, must be a finite number, "
                         f"got {values.reshape(-1)[0]}: it is the constant input current every "
                         f"neuron receives in every step")


@dataclass
class InputReading:
    """What the scan makes of the inputs: the constant current carried into I_input (the
    sum the populations share, None when none is carried) and the texts naming what the
    chip gets, each a warning."""

    carried: float | None = None
    warnings: list[str] = field(default_factory=list)


def _own(group, registry: str) -> dict:
    """A population's input functions of one kind ("current" or "delta"), by key; a
    population that never had one holds none (read without creating BrainPy's mapping)."""
    held = getattr(group, f"_{registry}_inputs", None)
    return dict(held) if held else {}


@contextmanager
def _step_shared(i: int, t: float):
    """BrainPy's shared step index and time set to (i, t), as in a run, and put back as
    they were after (unset where they were unset)."""
    keys = ("i", "t")
    before = {k: _shared_env.settings[k] for k in keys if k in _shared_env.settings}
    try:
        bp.share.save(i=i, t=t)
        yield
    finally:
        for k in keys:
            _shared_env.settings.pop(k, None)
        _shared_env.settings.update(before)


@contextmanager
def _state_kept(network, changed: list):
    """The network's variables and BrainPy's random generator as they were before, after
    the block; `changed` gets True when the block changed one of them."""
    variables = list(network.vars().unique().values())
    saved = [v.value for v in variables]
    key = bm.random.DEFAULT.value
    try:
        yield
    finally:
        for var, value in zip(variables, saved):
            if var.value is not value:
                changed.append(not np.array_equal(np.asarray(var.value), np.asarray(value)))
                var.value = value
        if bm.random.DEFAULT.value is not key:
            bm.random.DEFAULT.value = key


def constant_of(group, fun, network) -> tuple[float | None, str]:
    """(value, "") where `fun`, an input function of `group`, is one finite number for every
    neuron, whatever V and the step, and leaves the network as it was; else (None, why it
    is not, in words following the input's name)."""
    if isinstance(fun, bp.dyn.SynOut):
        return None, (f"is the output of a projection the network does not hold "
                      f"({type(fun).__name__}): add the projection to the network as an "
                      f"attribute of it")
    if isinstance(fun, bp.DynamicalSystem):
        return None, (f"is a part of the network ({type(fun).__name__}) whose value the run "
                      f"sets or steps, which the chip does not see")
    if group.num == 0:  # no neuron to probe or drive: the input is moot, not a number
        return None, "drives no neuron: the population is empty"
    try:
        V = np.asarray(group.V.value, dtype=np.float32)
    except Exception:  # a population without V: nothing to probe with
        return None, "cannot be evaluated: the population holds no V"
    # The first probe twice: a function giving another current for the same V and step
    # draws it (or counts its calls).
    probes = [(i, t, shift) for i, t in _STEPS for shift in _V_SHIFTS]
    probes.insert(1, probes[0])
    results, changed = [], []
    with _state_kept(network, changed):
        for i, t, shift in probes:
            with _step_shared(i, t):
                try:
                    out = fun(bm.asarray(V + np.float32(shift)))
                    results.append(np.asarray(bm.as_numpy(out)))
                except Exception as exc:
                    return None, (f"cannot be evaluated outside a run ({type(exc).__name__}: "
                                  f"{exc})")
    if any(changed):
        return None, "changes the network's state when it is called"
    first = results[0]
    if any(r.dtype.kind not in "biuf" for r in results):
        return None, f"gives no number ({first!r})"
    if any(r.size not in (1, group.num) for r in results):
        return None, f"gives {first.size} values for {group.num} neurons"
    per_neuron = [np.broadcast_to(r.reshape(-1), (group.num,)).astype(np.float64)
                  for r in results]
    first = per_neuron.pop(0)
    if not np.array_equal(per_neuron.pop(0), first, equal_nan=True):
        return None, "gives another current at each call for the same V and step, as a draw does"
    if any(not np.array_equal(r, first, equal_nan=True) for r in per_neuron[:len(_V_SHIFTS) - 1]):
        return None, "varies with the membrane potential V"
    if any(not np.array_equal(r, first, equal_nan=True) for r in per_neuron):
        return None, "varies in time"
    values = np.unique(first)
    if values.size > 1:
        return None, (f"differs between the neurons (from {float(values.min())!r} to "
                      f"{float(values.max())!r})")
    if not np.isfinite(values[0]):
        return None, f"is not finite ({values[0]})"
    return float(values[0]), ""


def _sum(values) -> float:
    total = 0.0
    for value in values:
        total += value
    return total


def read_inputs(network, groups, outputs: set, inpI: float, name: Callable,
                way: str) -> InputReading:
    """The user's inputs of `groups` (the populations, in network order), leaving out the
    functions in `outputs` (ids of the outputs of the projections the scan reads). `name`
    gives a population's name for the user, `inpI` is netscan's input current, `way` the
    way to the chip's inputs for what it cannot take."""
    reading = InputReading()
    constants: dict = {}   # population -> [(key, value)]
    for group in groups:
        if getattr(group, "noise", None) is not None:
            # BrainPy then integrates the population as a stochastic equation; the chip's
            # programs hold only its deterministic part.
            reading.warnings.append(
                f"Noise left out: {name(group)} is built with noise, a stochastic term of its "
                f"equations that no chip program computes; the chip runs it without noise: "
                f"build the population without noise for a software run the chip matches")
        for key, fun in _own(group, "current").items():
            if id(fun) in outputs:
                continue
            value, why = constant_of(group, fun, network)
            if why:
                reading.warnings.append(
                    f"Input left out: input function {key!r} of {name(group)} (add_inp_fun) "
                    f"{why}; the chip runs the network without it: {way}")
            else:
                constants.setdefault(group, []).append((key, value))
        for key, fun in _own(group, "delta").items():
            if id(fun) in outputs:
                continue
            reading.warnings.append(
                f"Input left out: delta input {key!r} of {name(group)} (add_inp_fun with "
                f"category='delta') adds to V after each step, which no chip program does; "
                f"the chip runs the network without it: {way}")
    if not constants:
        return reading
    sums = {group: _sum(v for _, v in constants.get(group, ())) for group in groups}
    listing = "; ".join(f"{name(group)}: " + ", ".join(f"{key!r} {value!r}" for key, value in each)
                        for group, each in constants.items())
    if len(set(sums.values())) == 1:
        shared = next(iter(sums.values()))
        reading.carried = float(inpI) + shared
        whom = "every population" if len(groups) > 1 else name(groups[0])
        reading.warnings.append(
            f"Input current carried: {whom} receives a constant current of {shared!r} from "
            f"its input functions ({listing}), which the chip adds to netscan's inpI "
            f"{float(inpI)!r}: every neuron's input current I_input is {reading.carried!r}")
        return reading
    received = ", ".join(f"{name(group)} {total!r}" for group, total in sums.items())
    for group, each in constants.items():
        for key, value in each:
            reading.warnings.append(
                f"Input left out: input function {key!r} of {name(group)} (add_inp_fun) is "
                f"a constant current of {value!r}, but the populations receive different "
                f"constant currents ({received}) and the chip gives every neuron one, "
                f"I_input (netscan's inpI, {float(inpI)!r}): the chip runs the network "
                f"without it. Give every population the same constant inputs, which netscan "
                f"carries into I_input, or the current as netscan's inpI if every neuron is "
                f"to receive it")
    return reading


def _users_update(cls) -> type | None:
    """The class of the user's that defines `cls`'s update(), or None where it is BrainPy's."""
    for klass in cls.__mro__:
        if "update" in vars(klass):
            return None if klass.__module__.split(".")[0] == "brainpy" else klass
    return None


def update_warnings(network, I_input: float) -> list[str]:
    """One warning for each network (the network itself or a group in it) whose class
    defines its own update(): netscan reads its parts, not what that function does."""
    texts = []
    seen = set()
    # A group by the network's attribute path to it ("ei"), else by BrainPy's name.
    paths = {id(node): path for path, node in
             network.nodes(method="relative").subset(bp.DynSysGroup).items()}
    for node in network.nodes().subset(bp.DynSysGroup).unique().values():
        klass = _users_update(type(node))
        if klass is None or klass in seen:
            continue
        seen.add(klass)
        what = ("The network's class" if node is network
                else f"The class of {paths.get(id(node)) or node.name}")
        texts.append(
            f"{what} {klass.__name__} defines its own update(): netscan reads the network's "
            f"populations and projections, not what {klass.__name__}.update does with them. "
            f"The chip runs the populations and projections it read, every neuron with the "
            f"input current I_input {float(I_input)!r}; an input given there (such as "
            f"self.E(12.0)), spikes set there or an order of its own reach the chip only as "
            f"netscan reads them: give a constant current as netscan's inpI or with "
            f"add_inp_fun, and input spikes with gen_ext_spike (README, \"Inputs\")")
    return texts


def network_inputs(scan) -> None:
    """The currents the populations hold beside their projections (`read_inputs`): a
    constant current they all share is carried into cv["I_input"], every other named;
    and a network class whose own update() the chip does not follow. Each a warning,
    kept in the scan's `input_warnings` for the build logs."""
    context = scan._context
    outputs = {id(getAttribute(proj, "out")) for proj in scan.read_projections.values()}
    inpI = float(np.asarray(scan.cv["I_input"], dtype=float).reshape(-1)[0])
    reading = read_inputs(context.network, context.groups(), outputs, inpI,
                          lambda group: _short(context.network, group, NeuDyn), INPUT_ROAD)
    if reading.carried is not None:
        scan.cv["I_input"] = reading.carried
    I_input = inpI if reading.carried is None else reading.carried
    for text in reading.warnings + update_warnings(context.network, I_input):
        context.warn(text, scan.input_warnings)
