"""What the tests take from the model table (`vexakit.BrainpyLib.models`) instead of
spelling it: the models BrainPy ships a class of, with parameters and states to step them
from, the integration methods the kit compiles for each, and a BrainPy model the kit does
not read. A model added to the table is in all of them."""

from __future__ import annotations

import inspect

import brainpy as bp
import numpy as np

from vexakit.BrainpyLib import models
from vexakit.BrainpyLib.eqbank import EULER, EXP_EULER, chip_method

# Every neuron model of the table that BrainPy ships as a class of its own (bp.dyn), by
# name. The kit's own models (HHtemp, HHChannel) are BrainPy groups of channels, each
# checked against them in test_eqbank.
BRAINPY_CLASSES = {name: getattr(bp.dyn, name) for name in models.NEURONS
                   if isinstance(getattr(bp.dyn, name, None), type)}
KIT_OWN = tuple(name for name in models.NEURONS if name not in BRAINPY_CLASSES)


def distinct_parameters(name: str) -> dict[str, float]:
    """The constants of `name` that BrainPy's class takes as numbers, each moved off its
    default by its own amount (a zero too), so that a swapped or dropped constant shows."""
    signature = inspect.signature(BRAINPY_CLASSES[name].__init__).parameters
    out = {}
    for k, key in enumerate(models.NEURONS[name].constants):
        default = signature[key].default if key in signature else None
        if isinstance(default, (int, float)) and not isinstance(default, bool):
            out[key] = float(default) * (1.0 + (k + 1) / 16.0) + (k + 1) / 16.0
    return out


def compiled_methods(name: str, cv=None) -> list[str]:
    """The integration methods the kit compiles for `name`: forward Euler, and BrainPy's
    exponential Euler where the chip computes it (with a CUBA output and a positive leak
    unless `cv` says otherwise)."""
    cv = {"out_name": "CUBA"} | ({models.NEURONS[name].family.leak: 1.0}
                                 if models.NEURONS[name].family.leak else {}) | (cv or {})
    return sorted({chip_method(name, method, cv) for method in (EULER, EXP_EULER)})


def _first(group, keys) -> float | None:
    for key in keys:
        if hasattr(group, key):
            return float(np.asarray(getattr(group, key)).ravel()[0])
    return None


def state_ranges(group) -> dict[str, tuple[float, float]]:
    """Ranges to draw a population's states and input current I from: V from 10 mV below
    its rest or reset potential to 2 mV above its threshold, gates in 0..1, any other
    state within 10 of its initial value."""
    rest = min(v for v in (_first(group, (k,)) for k in ("V_rest", "V_reset", "c", "EL"))
               if v is not None)
    out = {"V": (rest - 10.0, _first(group, ("V_th",)) + 2.0), "I": (-10.0, 20.0)}
    for var in group.integral.variables[1:]:
        start = float(np.asarray(getattr(group, var).value).ravel()[0])
        out[var] = (0.0, 1.0) if var in ("m", "h", "n") else (start - 10.0, start + 10.0)
    return out


def _unread_brainpy_model() -> str:
    """A neuron model BrainPy ships and the kit does not read: the first by name."""
    read = set(models.NEURONS) | {m.older for m in models.NEURONS.values() if m.older}
    for name in sorted(vars(bp.dyn)):
        cls = getattr(bp.dyn, name)
        if (isinstance(cls, type) and issubclass(cls, bp.dyn.NeuDyn) and name not in read
                and not name.startswith("_") and "size" in inspect.signature(cls).parameters
                and "V_rest" in inspect.signature(cls).parameters):
            return name
    raise LookupError("BrainPy ships no neuron model the kit does not read")


UNREAD_MODEL = _unread_brainpy_model()
