"""Which model of the kit's table (`models`) each part of a network is: a population's
neuron model, a projection's synapse and output models, by class (or, for a class the
kit does not know, by the letters of its name), each checked to hold its model's
constants; and the integration method BrainPy steps a part with."""

from __future__ import annotations

import re
from typing import Callable

import brainpy as bp
from brainpy.integrators.ode.generic import name2method as _ode_methods

from vexakit.BrainpyLib import eqbank as _eqbank
from vexakit.BrainpyLib import models as _models
from vexakit.BrainpyLib._scan_parts import _has


# Group attributes copied into `cv` for each neuron model, in order (`models`).
const_dict: dict[str, tuple[str, ...]] = {
    name: model.constants for name, model in _models.NEURONS.items()}


def letters_only(name: str) -> str:
    """The model name of a BrainPy object: the ASCII letters of its name, in order."""
    return "".join(re.findall("[a-zA-Z]", name))


class UnsupportedModelError(KeyError, NotImplementedError):
    """A population, synapse or output model the kit has no update functions for.

    A KeyError, as a model-table lookup fails, and a NotImplementedError, as the
    update-function library refuses the model; its text is the plain message."""

    def __str__(self):
        return str(self.args[0]) if self.args else ""


_PART_NOUN = {"neuron": "population", "synapse": "synapse part", "output": "output part"}


class ModelNameConflictError(ValueError):
    """A part whose name spells a model the kit reads other than the one its class is."""


# BrainPy's older neuron classes (bp.neurons) that are their bp.dyn class but for how they
# take the run's input (a variable `input` the run fills and clears each step, which their
# update hands on to the bp.dyn class's): the same model, read as that class.
OLDER_NEURONS: dict[type, str] = {getattr(bp.neurons, model.older): name
                                  for name, model in _models.NEURONS.items() if model.older}


def model_of(part, known, kind: str) -> str:
    """The model a population, synapse or output part stands for.

    A part of a class the kit reads is that model, whatever its name (a population named
    "exc" is the LifRef it is; BrainPy's default names such as LifRef3 or Expon12 spell
    their own class). A part of a class the kit does not know, such as a user's own
    class for HHtemp or HHChannel, is the model the letters of its name spell. A part
    whose name spells another model the kit reads than its own class is refused, naming
    both, since which of the two the user means cannot be told. A model the kit does not
    read is refused under the name the user wrote (its class), with the models it reads.
    An older BrainPy class of `OLDER_NEURONS` is the model of its bp.dyn class.
    """
    by_name = letters_only(part.name)
    by_class = OLDER_NEURONS.get(type(part), type(part).__name__)
    if by_class in known:
        # An older class's default name (Izhikevich0) spells its own class, no other model.
        if by_name in known and by_name not in (by_class, type(part).__name__):
            raise ModelNameConflictError(
                f"{_PART_NOUN.get(kind, kind)} {part.name!r} is of class "
                f"{_class_text(type(part))}, but its "
                f"name spells another {kind} model the kit reads, {by_name}: rename it (a "
                f"name without those letters) or use the class {by_name}")
        return by_class
    if by_name in known:
        return by_name
    raise UnsupportedModelError(
        f"{kind} model {by_class} ({part.name}) is not one the kit reads; it reads the "
        f"{kind} models {', '.join(known)}")


def _class_text(cls) -> str:
    """A class by its name, an older BrainPy class with the bp.dyn class it is read as."""
    model = OLDER_NEURONS.get(cls)
    return (f"{cls.__name__} (BrainPy's older bp.neurons.{cls.__name__}, the model of "
            f"bp.dyn.{model})") if model else cls.__name__


def _check_model_constants(part, model: str, constants, kind: str,
                           who: Callable[[], str]) -> None:
    """Refuses a part taken for the kit's `model` by its class name or its own name that
    lacks constants of that model (such as a user's class named HH built of BrainPy's
    channels, which holds none of HH's conductances): its update is another model's, and
    reading it as `model` would fail on the first constant it lacks. `who()` names the
    part for the user, with its class."""
    missing = [key for key in constants if not _has(part, key)]
    if not missing:
        return
    cls = type(part).__name__
    by = "its class name" if cls == model else f"its name {part.name!r}"
    known = {"neuron": tuple(const_dict), "synapse": _eqbank.SYNAPSE_MODELS,
             "output": _eqbank.OUTPUT_MODELS}[kind]
    lacks = ", ".join(missing[:-1]) + " and " + missing[-1] if len(missing) > 1 else missing[0]
    these = "these constants" if len(missing) > 1 else "this constant"
    give = f"give {cls} {these} if it is that model"
    builtin = getattr(bp.dyn, model, None)
    way = f"build it with bp.dyn.{model}, or {give}" if isinstance(builtin, type) else give
    raise UnsupportedModelError(
        f"{who()} is taken by {by} for the kit's {kind} model {model}, but it "
        f"lacks that model's {'constants' if len(missing) > 1 else 'constant'} {lacks}: a "
        f"class of another model is not one the kit reads (it reads the {kind} models "
        f"{', '.join(known)}); {way}")


def _neuron_model(group) -> str:
    return model_of(group, tuple(const_dict), "neuron")


def _synapse_model(syn) -> str:
    return model_of(syn, _eqbank.SYNAPSE_MODELS, "synapse")


def _output_model(out) -> str:
    return model_of(out, _eqbank.OUTPUT_MODELS, "output")


# Populations that emit given or random spikes rather than compute a neuron model.
_SPIKE_SOURCES = (bp.dyn.PoissonGroup, bp.dyn.SpikeTimeGroup, bp.dyn.InputGroup)


def _integration_method(part) -> str:
    """The integration method BrainPy steps `part` (a population or a synapse model) with,
    under the name BrainPy registers it: read from the integrator the part holds, as a
    part's `method` attribute may be a default it does not use."""
    named = getattr(part, "method", None)
    integral = getattr(part, "integral", None)
    if integral is None:
        return named if isinstance(named, str) else "unknown"
    kind = type(integral)
    if isinstance(named, str) and _ode_methods.get(named) is kind:
        return named
    names = [name for name, cls in _ode_methods.items() if cls is kind]
    if names:
        return _eqbank.EXP_EULER if _eqbank.EXP_EULER in names else names[0]
    return named if isinstance(named, str) else kind.__name__


def _same_method(read: list, disagreement: Callable):
    """The one method of `read` ((owner, method) pairs); ValueError with the text of
    `disagreement(owner, other owner, method, other method)` where two disagree."""
    first_owner, first = read[0]
    for owner, method in read[1:]:
        if method != first:
            raise ValueError(disagreement(first_owner, owner, first, method))
    return first
