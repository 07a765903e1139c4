"""The currents a BrainPy network gives its populations beside its projections, and what
of them the chip gets.

A population sums, in every step, the functions registered with its `add_inp_fun`: the
projections' outputs and whatever else the user added (a background current, a drive).
The chip takes one constant input current, the same for every neuron in every step
(netscan's `inpI`, the record's I_input). `read_inputs` carries a user's function into it
where the function, traced as a network steps it, is one constant number in its normal
form (whatever V, t and i), and every population receives the same such sum; every other
input is named as left out with what it reads, with the way on.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Callable

import brainpy as bp
import numpy as np
from brainpy.dyn.base import NeuDyn

from vexakit.BrainpyLib._scan.constants import spread_text
from vexakit.BrainpyLib._scan.code import input_current
from vexakit.BrainpyLib._scan.parts import INPUT_ROAD, getAttribute, short_label  # noqa: F401


def check_input_current(inpI) -> None:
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
                         f"{values.size} values (netscan's inpI{spread_text(values)}): "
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


def _sum(values) -> float:
    total = 0.0
    for value in values:
        total += value
    return total


def _current_of(group, fun, network, named) -> tuple[float | None, str]:
    """(value, "") where `fun`, an input function of `group`, gives one finite number for
    every neuron in every step (`_scan.code.input_current`); else (None, why it does not)."""
    if isinstance(fun, bp.dyn.SynOut):
        return None, (f"is the output of a projection the network does not hold "
                      f"({type(fun).__name__}): add the projection to the network as an "
                      f"attribute of it")
    if isinstance(fun, bp.DynamicalSystem):
        return None, (f"is a part of the network ({type(fun).__name__}) whose value the run "
                      f"sets or steps, which the chip does not see")
    if group.num == 0:  # no neuron to drive: the input is moot, not a number
        return None, "drives no neuron: the population is empty"
    return input_current(group, fun, network, named)


def read_inputs(network, groups, outputs: set, inpI: float, name: Callable,
                way: str, named=None) -> InputReading:
    """The user's inputs of `groups` (the populations, in network order), leaving out the
    functions in `outputs` (ids of the outputs of the projections the scan reads). `name`
    gives a population's name for the user, `inpI` is netscan's input current, `way` the
    way to the chip's inputs for what it cannot take; `named(variable)` a variable of the
    network by its path."""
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
            value, why = _current_of(group, fun, network, named)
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


def network_inputs(scan) -> None:
    """The currents the populations hold beside their projections (`read_inputs`): a
    constant current they all share is carried into cv["I_input"], every other named.
    Each a warning, kept in the scan's `input_warnings` for the build logs."""
    context = scan.context
    outputs = {id(getAttribute(proj, "out")) for proj in scan.read_projections.values()}
    inpI = float(np.asarray(scan.cv["I_input"], dtype=float).reshape(-1)[0])
    reading = read_inputs(context.network, context.groups(), outputs, inpI,
                          lambda group: short_label(context.network, group, NeuDyn), INPUT_ROAD,
                          context.variable_path)
    if reading.carried is not None:
        scan.cv["I_input"] = reading.carried
    for text in reading.warnings:
        context.warn(text, scan.input_warnings)
