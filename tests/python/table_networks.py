"""The whole-network runs the model table asks for: every neuron model a chip computes
(`models.running_on(chip)`) runs on that chip as a small E/I network of its own, so that a
model added to the table is run whole with no other edit.

A model's network is made from the table and from BrainPy alone:
- the population class is BrainPy's class of the model's name (`model_table`); a model
  BrainPy does not ship has no network here, and `network_model` refuses it by name;
- its constants are BrainPy's defaults, a refractory model's period `tau_ref` beside them;
- it is integrated with BrainPy's exponential Euler where the chip computes it for the
  model (`eqbank.chip_method`), else with forward Euler, which the chip computes;
- the input current is found from BrainPy's own run of the model's family: one population,
  each neuron driven by its own current of a ladder, run without synapses; the drive is
  the smallest current of the ladder at which a neuron keeps firing (`drive`), so that
  the network fires whatever the scale of the model's potentials and currents;
- the synapses are CUBA, whose weights are currents: the excitatory weight and the
  inhibitory one (negated) are fixed fractions of the drive, so that a spike moves its
  targets alike in every model;
- V starts Normal around the population's own initial V, so that the neurons part.
"""

from __future__ import annotations

import functools
from typing import NamedTuple

import brainpy as bp
import brainpy.math as bm
import numpy as np
from model_table import BRAINPY_CLASSES

from vexakit.BrainpyLib import models
from vexakit.BrainpyLib.eqbank import EULER, EXP_EULER, chip_method

# Currents of the calibration ladder: 1/8 to 1024 in steps of 2 ** (1/4).
_LADDER = 2.0 ** np.arange(-3.0, 10.25, 0.25)
_SETTLE_STEPS, _CALIBRATION_STEPS, _SPIKES_WANTED = 100, 900, 6
# The weights as fractions of the drive: excitatory, inhibitory (negated on the way in).
_WEIGHT_FRACTIONS = (0.15, 0.6)
V_SPREAD = 2.0   # std of the initial V around the population's own, in its units


class ModelNetwork(NamedTuple):
    """What a chip's whole-network run takes from the table for one model."""

    name: str
    model: type          # BrainPy's class
    params: dict         # method, tau_ref
    current: float       # the constant input current
    weights: tuple[float, float]   # CUBA weights of the E and I synapses (I's to be negated)
    V_init: tuple[float, float]    # Normal(mean, std) of the initial V
    V_reset: float | None           # V after a spike (None: the model does not reset V)
    dt: float
    steps: int


def network_model(name: str) -> type:
    """BrainPy's class of the table's model `name`."""
    if name not in BRAINPY_CLASSES:
        raise LookupError(f"{name} runs on a chip but BrainPy ships no class of it: its "
                          f"whole-network run needs a network of its own")
    return BRAINPY_CLASSES[name]


def _defaults(cls) -> dict:
    pop = cls(1)
    return {key: float(np.asarray(getattr(pop, key)).ravel()[0])
            for key in models.NEURONS[cls.__name__].constants if hasattr(pop, key)}


def method_of(name: str, output: str = "CUBA") -> str:
    """BrainPy's exponential Euler where the chip computes it for `name` with `output`
    and BrainPy's default constants, else forward Euler."""
    cv = {"out_name": output} | _defaults(network_model(name))
    return EXP_EULER if chip_method(name, EXP_EULER, cv) == EXP_EULER else EULER


def params_of(name: str, tau_ref: float, output: str = "CUBA") -> dict:
    params = {"method": method_of(name, output)}
    if models.NEURONS[name].refractory:
        params["tau_ref"] = tau_ref
    return params


@functools.lru_cache(maxsize=None)
def drive(family: str, method: str, dt: float) -> float:
    """The smallest current of the ladder at which a neuron of the family's plain model
    (or its first; BrainPy's defaults, `method`) spikes `_SPIKES_WANTED` times in the
    `_CALIBRATION_STEPS` steps after its first `_SETTLE_STEPS` (which hold a spike
    of its initial state)."""
    variants = next(f.variants for f in models.FAMILIES if f.name == family)
    cls = network_model(family + ("" if "" in variants else variants[0]))
    with bm.environment(dt=dt):
        pop = cls(len(_LADDER), method=method)
        runner = bp.DSRunner(pop, monitors={"spike": pop.spike}, progress_bar=False)
        steps = _SETTLE_STEPS + _CALIBRATION_STEPS
        runner.run(inputs=np.tile(_LADDER.astype(np.float32), (steps, 1)))
    counts = np.asarray(runner.mon["spike"])[_SETTLE_STEPS:].sum(axis=0)
    enough = np.flatnonzero(counts >= _SPIKES_WANTED)
    if not enough.size:
        raise LookupError(f"{family} does not spike {_SPIKES_WANTED} times in "
                          f"{_CALIBRATION_STEPS} steps at any current up to {_LADDER[-1]}")
    return float(_LADDER[enough[0]])


def model_network(name: str, *, dt: float, steps: int, tau_ref: float) -> ModelNetwork:
    """The E/I network of the table's model `name` (see the module text)."""
    cls = network_model(name)
    params = params_of(name, tau_ref)
    family = models.NEURONS[name].family.name
    current = drive(family, params["method"], dt)
    we, wi = (current * f for f in _WEIGHT_FRACTIONS)
    with bm.environment(dt=dt):
        V0 = float(np.asarray(cls(1).V.value).ravel()[0])
    reset = models.NEURONS[name].reset
    V_reset = None if reset is None else _defaults(cls)[reset.potential]
    return ModelNetwork(name, cls, params, current, (we, wi), (V0, V_SPREAD), V_reset, dt,
                        steps)


def chip_models(chip: str) -> tuple[str, ...]:
    """The table's models that `chip` computes, each run whole on it."""
    return models.running_on(chip)
