"""Which model of the kit's table (`models`) each part of a network is taken for: a
population's neuron model, a projection's synapse and output models, by class (BrainPy's
own class of the model, or one derived from it) or, for a class of the user's own, by its
class name or the letters of its own name, each checked to hold its model's constants
(`_scan.steps` then checks that a part other than BrainPy's own class computes the
model's step); and the integration method BrainPy steps a part with."""

from __future__ import annotations

import inspect
import re
from typing import Callable

import brainpy as bp
from brainpy.integrators.ode.generic import name2method as _ode_methods

from vexakit.BrainpyLib import eqbank as _eqbank
from vexakit.BrainpyLib import models as _models
from vexakit.BrainpyLib._scan.parts import can_read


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


def _table_class(cls, known) -> str | None:
    """The model of `known` of which `cls` is BrainPy's own class (bp.dyn's class of that
    name, or an older class of `OLDER_NEURONS`); None for any other class."""
    older = OLDER_NEURONS.get(cls)
    if older in known:
        return older
    name = cls.__name__
    return name if name in known and getattr(bp.dyn, name, None) is cls else None


# What every class holds of its own beside what it defines.
_CLASS_RECORDS = frozenset(("__module__", "__qualname__", "__doc__", "__dict__", "__weakref__",
                            "__firstlineno__", "__static_attributes__", "__annotations__",
                            "__orig_bases__", "__parameters__"))


def _renames(cls, base) -> bool:
    """Whether `cls` adds nothing to its base `base` but a name: no class between them in
    its method order defines an attribute of its own (`class Exc(bp.dyn.LifRef): pass`)."""
    for each in cls.__mro__:
        if each is base:
            return True
        if any(name not in _CLASS_RECORDS for name in vars(each)):
            return False
    return False


def replaced(part) -> str | None:
    """The method of BrainPy's own class that `part` holds replaced on the instance (its
    update, derivative, ..., or its integral, integrating another function than the
    class's own), for the user; None where it holds its class's own."""
    cls = type(part)
    for name, value in vars(part).items():
        if callable(value) and inspect.isfunction(inspect.getattr_static(cls, name, None)):
            return name
    f = getattr(vars(part).get("integral"), "f", None)
    if f is not None:
        for eq in getattr(f, "eqs", None) or (f,):
            func = getattr(eq, "__func__", None)
            if getattr(eq, "__self__", None) is not part or not _class_holds(cls, func):
                return "integral"
    return None


def _class_holds(cls, func) -> bool:
    """Whether `func` is a method the class defines or inherits, under whatever name:
    BrainPy's HH holds its gates' derivatives as lambdas (dm, named "<lambda>")."""
    return func is not None and any(value is func for each in cls.__mro__
                                    for value in vars(each).values())


def _own_class(cls, part) -> str:
    """Why BrainPy's own class (or a mere new name of it) is taken for its model: "" where
    its methods are the class's own, else which was replaced."""
    method = replaced(part)
    if method is None:
        return ""
    return f"{brainpy_path(cls) or cls.__name__}, its {method} replaced on the instance"


def brainpy_path(cls) -> str | None:
    """A BrainPy class as a user writes it (bp.dyn.Alpha, bp.neurons.LIF); None for a
    class BrainPy does not export under its name."""
    for prefix, module in (("bp.dyn", bp.dyn), ("bp.neurons", bp.neurons),
                           ("bp.synapses", bp.synapses), ("bp.dnn", bp.dnn)):
        if getattr(module, cls.__name__, None) is cls:
            return f"{prefix}.{cls.__name__}"
    return None


def taken_for(part, known, kind: str, who: Callable[[], str] | None = None) -> tuple[str, str]:
    """(model, why): the model of `known` a population, synapse or output part is taken
    for, and why in words; why is "" for BrainPy's own class of the model, which is that
    model. Any other part is taken for a model to be checked by its step
    (`_scan.steps`), in this order:
    - a class derived from BrainPy's class of a model (`class Exc(bp.dyn.LifRef)`), the
      nearest such class among its bases: "its class derives from bp.dyn.LifRef";
    - a class of the user's own named as a model (a class HH): "its class is named HH";
    - the model the letters of the part's own name spell (`letters_only`).
    A part whose name spells another model the kit reads than its class is refused
    (`ModelNameConflictError`), naming both, since which the user means cannot be told.
    A part of none of these is refused (`UnsupportedModelError`), `who()` naming it."""
    cls = type(part)
    by_name = letters_only(part.name)
    own = _table_class(cls, known)
    base = None if own else next(
        ((model, c) for c in cls.__mro__[1:] if (model := _table_class(c, known))), None)
    by_class = own or (base[0] if base else (cls.__name__ if cls.__name__ in known else None))
    if by_class is not None:
        # An older class's default name (Izhikevich0) spells its own class, no other model.
        if by_name in known and by_name not in (by_class, cls.__name__):
            raise ModelNameConflictError(
                f"{_PART_NOUN.get(kind, kind)} {part.name!r} is of class "
                f"{class_text(cls)}, but its "
                f"name spells another {kind} model the kit reads, {by_name}: rename it (a "
                f"name without those letters) or use the class {by_name}")
        if own:
            return own, _own_class(cls, part)
        if base:
            # A class that only renames BrainPy's (defines nothing of its own) computes
            # its step, as BrainPy's own class does.
            if _renames(cls, base[1]):
                return by_class, _own_class(base[1], part)
            return by_class, f"its class derives from {brainpy_path(base[1])}"
        return by_class, f"its class is named {by_class}"
    if by_name in known:
        return by_name, f"its name {part.name!r} spells it"
    raise UnsupportedModelError(_unread_model(part, known, kind, who))


def taken_among(part, known, kind: str, who: Callable[[], str] | None = None) -> list:
    """The (model, why) pairs a synapse or output part may be read as, in order: what
    `taken_for` takes it for, then the model its class name spells, then the one its own
    name spells, where they differ (`class COBA(bp.dyn.CUBA)`: CUBA, then COBA). The
    scan reads it as the first whose step it computes."""
    found = [taken_for(part, known, kind, who)]
    cls, by_name = type(part), letters_only(part.name)
    for model, why in ((cls.__name__, f"its class is named {cls.__name__}"),
                       (by_name, f"its name {part.name!r} spells it")):
        if model in known and all(model != taken for taken, _ in found):
            found.append((model, why))
    return found


def model_of(part, known, kind: str, who: Callable[[], str] | None = None) -> str:
    """The model a population, synapse or output part is taken for (`taken_for`)."""
    return taken_for(part, known, kind, who)[0]


# What the chips run of each kind of part, for the refusal of a model they do not.
_RUN_INSTEAD = {
    "synapse": "they run the synapse models Expon (bp.dyn.Expon) and NMDA (bp.dyn.NMDA), "
               "each with a COBA or CUBA output (bp.dyn.COBA, bp.dyn.CUBA)",
    "output": "they run the outputs COBA (bp.dyn.COBA) and CUBA (bp.dyn.CUBA), each after "
              "an Expon or NMDA synapse (bp.dyn.Expon, bp.dyn.NMDA)",
}


def built(models) -> tuple:
    """The models of `models` some chip builds: a model no chip builds (the kit's own
    conductance models) is no way on for a part the kit cannot read."""
    return tuple(m for m in models if m not in _models.NEURONS or _models.NEURONS[m].chips)


def _unread_model(part, known, kind: str, who) -> str:
    """The refusal of a part whose model the kit does not read: the part as the user knows
    it, its class as written, what the chips run instead and the way on."""
    cls = type(part)
    path = brainpy_path(cls)
    model = f"{cls.__name__} ({path})" if path else f"{cls.__name__}, a class of its own,"
    if who is None:
        named = f"{_PART_NOUN.get(kind, kind)} {part.name}"
    else:
        named = who()
    if kind == "neuron":
        return (f"{named}: neuron model {model} is not one the kit reads; it reads the "
                f"neuron models {', '.join(built(known))}: build the population with one "
                f"of them "
                f"(a class derived from one is read as that model where its step is the "
                f"model's)")
    instead = _RUN_INSTEAD.get(kind, f"they run the {kind} models {', '.join(known)}")
    return (f"{named}: {kind} model {model} is not one the chips run; {instead}: build the "
            f"projection with one of them (a class derived from one is read as that model "
            f"where its step is the model's)")


def class_text(cls) -> str:
    """A class by its name, an older BrainPy class with the bp.dyn class it is read as."""
    model = OLDER_NEURONS.get(cls)
    return (f"{cls.__name__} (BrainPy's older bp.neurons.{cls.__name__}, the model of "
            f"bp.dyn.{model})") if model else cls.__name__


def check_model_constants(part, model: str, constants, kind: str,
                           who: Callable[[], str]) -> None:
    """Refuses a part taken for the kit's `model` by its class name or its own name that
    lacks constants of that model (such as a user's class named HH built of BrainPy's
    channels, which holds none of HH's conductances): its update is another model's, and
    reading it as `model` would fail on the first constant it lacks. `who()` names the
    part for the user, with its class."""
    missing = [key for key in constants if not can_read(part, key)]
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
        f"{', '.join(built(known))}); {way}")


def _neuron_model(group) -> str:
    return model_of(group, tuple(const_dict), "neuron")


def output_model(out) -> str:
    return model_of(out, _eqbank.OUTPUT_MODELS, "output")


# Populations that emit given or random spikes rather than compute a neuron model.
SPIKE_SOURCES = (bp.dyn.PoissonGroup, bp.dyn.SpikeTimeGroup, bp.dyn.InputGroup)


def integration_method(part) -> str:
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


def same_method(read: list, disagreement: Callable):
    """The one method of `read` ((owner, method) pairs); ValueError with the text of
    `disagreement(owner, other owner, method, other method)` where two disagree."""
    first_owner, first = read[0]
    for owner, method in read[1:]:
        if method != first:
            raise ValueError(disagreement(first_owner, owner, first, method))
    return first
