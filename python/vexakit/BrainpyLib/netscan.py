"""Reading a BrainPy network: counts, model constants, initial states, synapses.

`netscan(network, inpI)` does all its work in its constructor and leaves the results
as attributes: `index_map`, `neuron_num`, `neuron_name`, `cv`, `parameterInit`,
`connection_matrix`, `nConn`, `compiler_input` and the readable `log`.
"""

from __future__ import annotations

import logging
import re
import sys
import warnings
from collections import defaultdict  # noqa: F401  (the kit's default-valued mapping type)
from dataclasses import dataclass, field
from typing import Any, Callable

import brainpy as bp
import brainpy.math as bm
import jax.numpy as jnp
import numpy as np
from addict import Dict as AttrDict
from brainpy.delay import delay_identifier
from brainpy.dyn.base import NeuDyn
from brainpy.initialize.generic import variable_
from brainpy.integrators.ode.generic import name2method as _ode_methods
from scipy.sparse import csr_matrix

from vexakit import _core
from vexakit.BrainpyLib.connection_matrix import (FLOAT32, UINT32, ConnectionMapping,
                                                  SynapseBlock, build_connection_matrix,
                                                  check_initial_states)
from vexakit.BrainpyLib.eqbank import *  # noqa: F401,F403  (v, i, g, g_single)
from vexakit.BrainpyLib import eqbank as _eqbank
from vexakit.BrainpyLib import models as _models
from vexakit.BrainpyLib.scan_inputs import read_inputs, update_warnings

__all__ = ["netscan", "checkAttr", "getAttribute", "CompilerInput", "const_dict", "AttrDict",
           "letters_only", "model_of", "UnsupportedModelError", "ModelNameConflictError",
           "UnreadableProjectionError", "ProjectionFormError", "ScanWarning", "synapse_group",
           "READ_PROJECTIONS", "projection_form", "OLDER_NEURONS", "declared_populations",
           "WARNINGS_HEADER"] + list(_eqbank.__all__)

_logger = logging.getLogger("vexakit")
# cv entries beyond the models' constants: the integration method and the refractory hold,
# and per synapse group (the key followed by its number) its method and projection form.
_AFTER_CONSTANTS = ("method", "tau_ref_steps", "tau_ref_time")
_AFTER_CONSTANTS_PER_GROUP = ("syn_method", "syn_form")

# Group attributes copied into `cv` for each neuron model, in order (`models`).
const_dict: dict[str, tuple[str, ...]] = {
    name: model.constants for name, model in _models.NEURONS.items()}

_NOT_STATE = ("V", "t", "I")


class ScanWarning(UserWarning):
    """A network the kit builds, but whose chip run would not start or step as the
    network's own software run does."""


def letters_only(name: str) -> str:
    """The model name of a BrainPy object: the ASCII letters of its name, in order."""
    return "".join(re.findall("[a-zA-Z]", name))


class UnsupportedModelError(KeyError, NotImplementedError):
    """A population, synapse or output model the kit has no update functions for.

    A KeyError, as a model-table lookup fails, and a NotImplementedError, as the
    update-function library refuses the model; its text is the plain message."""

    def __str__(self):
        return str(self.args[0]) if self.args else ""


class UnreadableProjectionError(NotImplementedError):
    """A projection that carries synapses in a form the extraction cannot read."""


class ProjectionFormError(NotImplementedError):
    """A projection whose form runs its synapses in a way no chip computes."""


# The communication layers whose synapses the extraction reads. The linear layers sum what
# they are given, weighted: a pre-aligned projection's synapse state passes them as it is.
# Their event twins take any nonzero input as one spike.
_CSR_LAYERS = (bp.dnn.EventCSRLinear, bp.dnn.CSRLinear)
_JIT_HOMO_LAYERS = (bp.dnn.EventJitFPHomoLinear, bp.dnn.JitFPHomoLinear)
# Just-in-time layers whose weights are drawn from a distribution, with the layer's seed.
_JIT_DRAWN_LAYERS = (bp.dnn.EventJitFPNormalLinear, bp.dnn.JitFPNormalLinear,
                     bp.dnn.EventJitFPUniformLinear, bp.dnn.JitFPUniformLinear)
_EVENT_LAYERS = tuple(layer for name, layer in vars(bp.dnn).items()
                      if name.startswith("Event") and isinstance(layer, type))
_PRE_ALIGNED = ("FullProjAlignPreSDMg", "FullProjAlignPreDSMg", "FullProjAlignPreSD",
                "FullProjAlignPreDS")
# The linear layers read, as a user writes them.
_LINEAR_LAYERS = ("bp.dnn.CSRLinear, bp.dnn.JitFPHomoLinear, bp.dnn.JitFPNormalLinear or "
                  "bp.dnn.JitFPUniformLinear")
READ_LAYERS = ("bp.dnn.EventCSRLinear, bp.dnn.EventJitFPHomoLinear, "
               "bp.dnn.EventJitFPNormalLinear or bp.dnn.EventJitFPUniformLinear, or their "
               f"twins {_LINEAR_LAYERS.replace(' or ', ' and ')}")

# What a user is told about the projections whose synapses the extraction reads.
READ_PROJECTIONS = (
    "the kit reads projections that hold their presynaptic and postsynaptic populations, "
    "synapse, output and communication layer (pre, post, syn, out and comm), such as "
    "bp.dyn.FullProjAlignPostMg (ProjAlignPostMg2) or bp.dyn.FullProjAlignPost, with a "
    "bp.dnn.EventCSRLinear, bp.dnn.EventJitFPHomoLinear, bp.dnn.EventJitFPNormalLinear or "
    "bp.dnn.EventJitFPUniformLinear communication layer (or their twins "
    f"{_LINEAR_LAYERS.replace(' or ', ' and ')}), and the pre-aligned forms "
    "bp.dyn.FullProjAlignPreSDMg (ProjAlignPreMg2), bp.dyn.FullProjAlignPreDSMg "
    "(ProjAlignPreMg1), bp.dyn.FullProjAlignPreSD and bp.dyn.FullProjAlignPreDS with a "
    f"{_LINEAR_LAYERS} layer")

# The way to the chip for inputs it cannot take as they are written.
INPUT_ROAD = (
    "the chip takes one constant input current, netscan's inpI, which every neuron receives "
    "in every step; inputs that vary in time reach it only as input spikes: make the source "
    "a population of the network's model declared first, whose neurons are then the first "
    "of tile 0, and give its spikes to the run with gen_ext_spike of zk2_launch (or "
    "zk1_launch): rows steps 1 to nStep, columns those neurons (README, \"Inputs\")")

_PART_MEANING = {"pre": "presynaptic population", "post": "postsynaptic population",
                 "syn": "synapse model", "comm": "communication layer"}

# Presynaptic populations a chip program takes a weight sum from, by chip: a network is
# refused at the scan when it has more than the smallest of these.
PRESYNAPTIC_WEIGHT_SUMS = {"zk2": _core.zk2_neuron_gen.PRESYNAPTIC_WEIGHT_SUMS,
                           "zk1": _core.zk1_progs.PRESYNAPTIC_WEIGHT_SUMS}


# The heading of the log's warnings, after its neuron and projection pieces.
WARNINGS_HEADER = "-----------Warnings-----------\n"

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


def _older_synapse_way(proj) -> str:
    """For a projection of BrainPy's older synapse classes (bp.synapses), what it is and
    the bp.dyn form to build it with, for its refusal; "" for any other."""
    older = next((cls for cls in type(proj).__mro__
                  if getattr(bp.synapses, cls.__name__, None) is cls), None)
    if older is None:
        return ""
    name = f"bp.synapses.{older.__name__}"
    if older.__name__ in ("Exponential", "ExpCOBA", "ExpCUBA"):
        return (f"{name} is BrainPy's older class of an Expon synapse: build it as "
                f"bp.dyn.FullProjAlignPostMg(pre=pre, delay=None, "
                f"comm=bp.dnn.EventCSRLinear(conn, g_max), syn=bp.dyn.Expon.desc(post.num, "
                f"tau=tau), out=bp.dyn.COBA.desc(E=E) (or bp.dyn.CUBA.desc()), post=post)")
    if older.__name__ == "NMDA":
        return (f"{name} is BrainPy's older class of an NMDA synapse: build it as "
                f"bp.dyn.FullProjAlignPreDSMg(pre=pre, delay=None, "
                f"syn=bp.dyn.NMDA.desc(pre.num, tau_decay=..., tau_rise=..., a=...), "
                f"comm=bp.dnn.CSRLinear(conn, g_max), out=bp.dyn.COBA(E=E) (or "
                f"bp.dyn.CUBA()), post=post); the kit reads the outputs COBA and CUBA, not "
                f"MgBlock")
    return (f"{name} is BrainPy's older class of a synapse model the kit does not read: "
            f"it reads the synapse models Expon (bp.dyn.Expon, in bp.dyn.FullProjAlignPostMg) "
            f"and NMDA (bp.dyn.NMDA, in bp.dyn.FullProjAlignPreDSMg)")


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


def synapse_group(position: int) -> int:
    """The synapse group (1 or 2) that the synapses of a presynaptic population feed on the
    chip, from the population's position in network order (0 for the first).

    The number is that of the weight sum and synaptic state the compiled programs give
    it (w1 and g1, or w2 and g2) and of the constants `cv` holds for them (tau1, E1, ...).
    Both chips decide by the source neuron's absolute index, against the first of the
    population sizes the build drivers get, which are the populations in network order
    (`index_map`): a synapse whose source lies in the first population goes to the weight
    word the program adds into w1 (zk2: row element 2 of the index transform, the
    excitatory word the synapse block loads into R15; zk1 fp32: entry word 1, which the
    weight phase moves from R_8 into R_w1), the synapse of every later source to the word
    added into w2. So the first population feeds group 1 and every later one group 2,
    whatever the order in which the projections are declared.
    """
    return 1 if position == 0 else 2


def _has(obj, name: str) -> bool:
    # Reading a projection part may raise more than AttributeError (a property over a
    # `refs` mapping raises KeyError); a part that cannot be read is simply absent.
    try:
        getattr(obj, name)
    except Exception:
        return False
    return True


def checkAttr(proj) -> bool:
    """Whether a projection carries the parts the extraction reads."""
    parts = ("comm", "syn", "pre", "post")
    if all(_has(proj, p) for p in parts):
        return True
    if _has(proj, "refs"):
        try:
            return all(p in proj.refs for p in parts)
        except Exception:
            return False
    return False


def _holds(proj, part: str) -> bool:
    """Whether a projection holds `part`, as an attribute or in its `refs` mapping."""
    if _has(proj, part):
        return True
    try:
        return _has(proj, "refs") and part in proj.refs
    except Exception:
        return False


def _user_path(network, node, kind=bp.Projection) -> str | None:
    """The attribute path under which the user's network holds `node` (such as "E")."""
    try:
        found = network.nodes(method="relative").subset(kind).items()
        return next((key for key, each in found if each is node), None)
    except Exception:  # a network object without BrainPy's relative node paths
        return None


def declared_populations(network) -> list:
    """The network's populations in the order it declares them: its attributes in their
    order, a sub-group's populations where the sub-group stands (depth first), each once.
    That is the order BrainPy builds them in, and so draws their initial states in."""
    found, seen = [], set()

    def visit(node):
        if id(node) in seen:
            return
        seen.add(id(node))
        if isinstance(node, NeuDyn):
            found.append(node)
        for child in node.nodes(level=1, include_self=False).values():
            visit(child)

    visit(network)
    return found


def _a(name: str) -> str:
    """`name` after its indefinite article ("a Delta", "an Exponential")."""
    return ("an " if name[:1].lower() in "aeiou" else "a ") + name


def _label(network, node, kind=bp.Projection) -> str:
    """A node as the user knows it: its path in the network, its name and its class."""
    name = str(getattr(node, "name", "")) or repr(node)
    path = _user_path(network, node, kind)
    what = _a(type(node).__name__)
    return f"{path} ({name}, {what})" if path and path != name else f"{name} ({what})"


def _short(network, node, kind=bp.Projection) -> str:
    """A node by the name the user knows best: its path in the network, else its name."""
    return _user_path(network, node, kind) or str(getattr(node, "name", "")) or repr(node)


def _by_model(network, nodes, models, kind=bp.Projection) -> str:
    """Nodes listed by model, models in the order first met: "E, I (LifRef); A (HH)"."""
    named: dict[str, list[str]] = {}
    for node, model in zip(nodes, models):
        named.setdefault(model, []).append(_short(network, node, kind))
    return "; ".join(f"{', '.join(names)} ({model})" for model, names in named.items())


def _spread(value) -> str:
    """The values of a numeric array in a few words: " from 9.5 to 10.5"."""
    try:
        flat = np.asarray(value, dtype=float).reshape(-1)
        return f", from {np.nanmin(flat):g} to {np.nanmax(flat):g}" if flat.size else ""
    except (TypeError, ValueError):
        return ""


def _one_number(value, what: str, where: Callable[[], str], way: str):
    """A numeric constant as the one number a chip program holds for all the neurons it
    runs: an array whose entries are all equal (bp.init.Constant, a filled array, a 0-d or
    one-element array) is that number, as a Python number; an array of more than one value
    (one per neuron, say) is refused with its count and range, never its entries. What is
    not numeric is returned as it is, for the update functions. `where` names the owner,
    when there is something to refuse."""
    try:
        values = np.asarray(value)
    except Exception:
        return value
    if values.dtype.kind not in "biuf" or values.size == 0:
        return value
    flat = values.reshape(-1)
    if np.unique(flat).size > 1:
        raise ValueError(f"{what} must be one number for the chip, got {values.size} values "
                         f"({where()}{_spread(values)}): a chip program holds one value of "
                         f"each constant for all the neurons it runs; {way}")
    return flat[0].item()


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


def _delay_of(proj):
    """(delay, entry) through which `proj` reads its presynaptic spikes or synapse states:
    the delay object (BrainPy's VarDelay) and the name of its entry; None without one.
    The forms that delay the synapse's output (FullProjAlignPreSD, FullProjAlignPreSDMg)
    keep the delay themselves, the others use the presynaptic population's, under the
    projection's name; FullProjAlignPreDSMg reads it through the synapse it merges into,
    under the name of the first projection that made that synapse."""
    pre = getAttribute(proj, "pre")
    try:
        shared = pre.get_aft_update(delay_identifier)
    except Exception:  # a population without delays
        shared = None
    if projection_form(proj) == "FullProjAlignPreDSMg" and shared is not None:
        syn = getAttribute(proj, "syn")
        for each in dict(getattr(shared, "before_updates", None) or {}).values():
            access = getattr(each, "access", None)
            if getattr(each, "syn", None) is syn and access is not None:
                return shared, access._delay_entry
        return None
    refs = getattr(proj, "refs", None)
    for delay in ((refs.get("delay") if isinstance(refs, dict) else None), shared):
        if delay is not None and proj.name in getattr(delay, "_registered_entries", {}):
            return delay, proj.name
    return None


def _delay_steps(proj) -> int:
    """The steps of the synaptic delay BrainPy keeps for `proj`; 0 without a delay."""
    found = _delay_of(proj)
    return int(found[0]._registered_entries[found[1]] or 0) if found else 0


def _delay_lag(proj) -> int:
    """The steps by which BrainPy's run of `proj` with its delay delivers a spike later
    than a run of it without the delay, which is what the chip runs.

    A delay of d steps keeps a ring of the delay's longest steps L (its max_length),
    written after the presynaptic population's update in each step i and read, in step i
    before that write, at (d - i - 1) mod L (BrainPy's rotation): the value written in step
    i + 1 - d for d >= 2, and in step i - L for d = 1. (Its concatenation keeps the newest
    first and reads the value of step i - d.) A projection without a delay reads the
    spikes of step i - 1 where it updates before the populations, and those of step i
    where its synapse updates after them, as FullProjAlignPreDSMg's does: so a delay of 1
    step is no delay at all for the other forms, and 2 steps is none either where the
    ring is 2 steps long or longer."""
    found = _delay_of(proj)
    if not found:
        return 0
    delay, entry = found
    steps = int(delay._registered_entries[entry] or 0)
    if steps <= 0:
        return 0
    method = getattr(delay, "method", None)
    if method == "rotation":
        back = steps - 1 if steps >= 2 else int(delay.max_length)
    elif method == "concat":
        back = steps
    else:  # another way of keeping it: take the delay as it is written
        return steps
    fresh = projection_form(proj) == "FullProjAlignPreDSMg"
    return back - (0 if fresh else 1)


def _carries_synapses(proj) -> bool:
    """Whether a projection connects populations: it holds a communication layer, a
    connection, or both its populations (an input such as PoissonInput holds none)."""
    return (_holds(proj, "comm") or _holds(proj, "conn")
            or (_holds(proj, "pre") and _holds(proj, "post")))


def _unreadable(network, proj) -> UnreadableProjectionError:
    """The refusal of a projection that carries synapses the extraction cannot read."""
    missing = [p for p in ("pre", "post", "syn", "comm") if not _holds(proj, p)]
    what = " and ".join(f"no {_PART_MEANING[p]} ('{p}')" for p in missing)
    message = (f"Projection {_label(network, proj)} carries synapses but has {what}, so its "
               f"synapses cannot be read")
    if "pre" in missing:
        message += (": its presynaptic spikes come from the network's own update "
                    "function, which the kit does not follow")
    older = _older_synapse_way(proj)
    return UnreadableProjectionError(message + "; " + READ_PROJECTIONS
                                     + (". " + older if older else ""))


def _read_through_another(proj, readable_by_layer) -> bool:
    """Whether `proj`'s communication layer is read through another projection, one
    nested in it (a user's class that keeps `self.comm` and hands the same layer to an
    inner FullProjAlignPostMg) or, when `proj` itself is not readable, one holding it:
    its synapses are the other's, neither lost nor to be counted twice. Of nested
    readable projections the innermost is read. `readable_by_layer` lists the readable
    projections by the id of their layer."""
    try:
        layer = getAttribute(proj, "comm")
    except Exception:  # no layer, or none where the projection keeps its parts
        return False
    for other in readable_by_layer.get(id(layer), ()):
        if other is proj:
            continue
        if _nests(proj, other):
            return True
        if not checkAttr(proj) and _nests(other, proj):
            return True
    return False


def _wraps_projections(proj) -> bool:
    """Whether `proj` is a user's class that names projections it builds and calls in its
    update (as BrainPy's documentation writes them), holding neither a communication
    layer nor a connection of its own: its synapses are those of the projections inside,
    which are read (or refused) on their own."""
    if _holds(proj, "comm") or _holds(proj, "conn"):
        return False
    try:
        nodes = proj.nodes().subset(bp.Projection).values()
    except Exception:
        return False
    return any(node is not proj for node in nodes)


def _nests(outer, inner) -> bool:
    """Whether the projection `inner` is a node inside `outer`."""
    try:
        nodes = outer.nodes().subset(bp.Projection).values()
    except Exception:
        return False
    return any(node is inner for node in nodes if node is not outer)


def projection_form(proj) -> str | None:
    """The BrainPy projection form `proj` is (a class of `FORM_ORDERS`, or one derived from
    it), by the form's name; None for any other class."""
    for cls in type(proj).__mro__:
        if cls.__name__ in FORM_ORDERS and getattr(bp.dyn, cls.__name__, None) is cls:
            return cls.__name__
    return None


def _form_refusal(network, proj, form) -> ProjectionFormError | None:
    """Why no chip computes the projection `proj` of the form `form`, or None."""
    label = _label(network, proj)
    older = _older_synapse_way(proj)
    if form is None and older:
        return ProjectionFormError(f"Projection {label} is not of a projection form the kit "
                                   f"reads: {older}")
    if form is None:
        if any(cls.__name__ == "STDP_Song2000" for cls in type(proj).__mro__):
            return ProjectionFormError(
                f"Projection {label} changes its weights as the network runs "
                f"(spike-timing-dependent plasticity), and a chip's weights are fixed when it "
                f"is built: use bp.dyn.FullProjAlignPostMg with fixed weights, those the chip "
                f"is to run")
        return ProjectionFormError(
            f"Projection {label} is not of a projection form the kit knows the order of "
            f"within a step, so what the chip would compute of it is unknown: "
            f"{READ_PROJECTIONS}; build it from one of these forms (a class derived from one "
            f"is read as that form), or let the class build one as an attribute and call it "
            f"in its update, as BrainPy's documentation writes projections (the one inside "
            f"is then read)")
    if type(proj).__name__ != form:
        label += f", of the form {form},"
    layer = getAttribute(proj, "comm")
    if form in _PRE_ALIGNED and isinstance(layer, _EVENT_LAYERS):
        kind = type(layer).__name__
        return ProjectionFormError(
            f"Projection {label} keeps its synapse state per "
            f"presynaptic neuron, a real number, and passes it through bp.dnn.{kind}, which "
            f"counts every nonzero value as one spike of full weight: its current then "
            f"follows no synapse, and no chip computes it. Use a linear layer with the same "
            f"connection and weights, bp.dnn.{kind[len('Event'):]}, or the form "
            f"bp.dyn.FullProjAlignPostMg with this layer")
    return None


def getAttribute(element, attribute: str):
    """A part of a projection: from its `refs` mapping when it has one."""
    if _has(element, "refs"):
        return element.refs[attribute]
    if attribute == "out":
        attribute = "output"
    return getattr(element, attribute)


@dataclass
class CompilerInput:
    """What the compilers take of one network."""

    cv: Any
    remaining_params: Any
    v_func: Callable
    i_func: Callable
    g_func: Callable
    neuron_num: Any
    nConn: Any
    # Names for the build's messages: the neuron populations in network order, and the
    # presynaptic population of each synapse group by its number n.
    populations: tuple = ()
    presynaptic: dict = field(default_factory=dict)
    # The warnings naming the projections whose synaptic delays the chip drops, the inputs
    # the chip gets otherwise than the network gives them (`scan_inputs`), the NMDA
    # synapses the chip computes otherwise than BrainPy, and initial states the chip gets
    # otherwise than the network holds them.
    delays: tuple = ()
    inputs: tuple = ()
    nmda: tuple = ()
    states: tuple = ()


def _value_text(value) -> str:
    """A constant for a message: a number as Python writes it, an array by its size and
    range, never its entries."""
    if isinstance(value, (bool, int, float, str)) or value is None:
        return repr(value)
    try:
        values = np.asarray(value)
    except Exception:
        return type(value).__name__
    if values.dtype.kind in "biuf" and values.size > 1:
        return f"{values.size} values{_spread(values)}"
    text = repr(value)
    return text if len(text) <= 80 else text[:77] + "..."


def _same_constant(a, b) -> bool:
    if a is b:
        return True
    try:
        return bool(np.array_equal(np.asarray(a), np.asarray(b)))
    except Exception:
        return False


class netscan:
    """Extraction of one BrainPy network for the chip builds."""

    def __init__(self, network, inpI):
        if not callable(getattr(network, "nodes", None)):
            raise TypeError(
                f"network must be a BrainPy network (a DynamicalSystem with nodes()), "
                f"not {type(network).__name__}; pass the network that holds the populations "
                f"and projections (a bp.DynSysGroup)")
        self.network = network
        self.log = ["-----------netscan-----------\n"]
        self.cv = AttrDict()
        self.cv["I_input"] = inpI
        _check_input_current(inpI)
        self.presynaptic = {}  # synapse group number -> name of its presynaptic population
        # What the scan warns of, in order, and by kind for the build logs' sections.
        self.warnings = []
        self.input_warnings, self.state_warnings = [], []
        self.count_neuron()
        self.count_proj()
        self.read_inputs()
        self.get_neuron_method()
        self.get_neuron_property()
        self.get_neuron_log()
        self.get_proj_property()
        self.get_proj_log()
        self.warn_methods()
        self.warn_delays()
        self.get_connection_matrix()
        self.log.extend(self._warning_pieces())
        self.compiler_input = CompilerInput(
            cv=self.cv,
            remaining_params=self.remaining_params,
            v_func=self.v_func,
            i_func=self.i_func,
            g_func=self.g_func,
            neuron_num=self.neuron_nums,
            nConn=self.nConn,
            populations=tuple(self._user_name(name) for name in self.index_map),
            presynaptic={n: self._user_name(name) for n, name in self.presynaptic.items()},
            delays=tuple(self.dropped_delays),
            inputs=tuple(self.input_warnings),
            nmda=tuple(self.nmda_warnings),
            states=tuple(self.state_warnings),
        )

    def _user_name(self, name: str) -> str:
        """A population, named by BrainPy's `name`, as the user's network holds it (its
        attribute path, such as "E" or "sub.E")."""
        group = next((g for g in self._groups() if g.name == name), None)
        return name if group is None else _short(self.network, group, NeuDyn)

    def _warn(self, message: str, kind: list | None = None, scan_warning: bool = True) -> None:
        """A warning for the user: Python's warnings (a ScanWarning, unless `scan_warning`
        is false), the kit's logger, and the log's warnings section; `kind` is the list of
        its kind the build logs repeat."""
        if scan_warning:
            warnings.warn(message, ScanWarning, stacklevel=_caller_level())
        _logger.warning("%s", message)
        self.warnings.append(message)
        if kind is not None:
            kind.append(message)

    def _warning_pieces(self) -> list[str]:
        """The log's warnings, after the pieces of the neurons and projections so that they
        shift none of them: a heading and a line per warning; none without warnings."""
        if not self.warnings:
            return []
        return [WARNINGS_HEADER] + ["Warning: " + text + " \n" for text in self.warnings] + ["\n"]

    # --- counting ------------------------------------------------------------------------

    def _groups(self):
        return declared_populations(self.network)

    def count_neuron(self):
        self.index_map = {}
        groups = self._groups()
        last_index = 0
        for group in groups:
            start_index = last_index
            # Every neuron of the population, in BrainPy's flat order: a population of
            # size (8, 8) holds 64 neurons, the ones its connectors and states number.
            end_index = start_index + int(group.num)
            self.index_map[group.name] = (start_index, end_index)
            last_index = end_index
        if not self.index_map:
            raise ValueError("The network has no neuron group: add its populations to it as "
                             "attributes (net.E = bp.dyn.LifRef(n))")
        self.neuron_num = max(end for _, end in self.index_map.values())
        for group in groups:
            if isinstance(group, _SPIKE_SOURCES):
                raise UnsupportedModelError(
                    f"Population {_label(self.network, group, NeuDyn)} is a spike source, "
                    f"which the chip does not compute: {INPUT_ROAD}")
        names = [_neuron_model(group) for group in groups]
        for group, model in zip(groups, names):
            _check_model_constants(group, model, const_dict[model], "neuron",
                                   lambda: "population " + _label(self.network, group, NeuDyn))
        if any(n != names[0] for n in names):
            listing = _by_model(self.network, groups, names, NeuDyn)
            raise TypeError(f"All neurons need be of same type: populations {listing}; the "
                            f"chip runs one neuron model for the whole network: build every "
                            f"population with one model")
        self.neuron_name = names[0]
        self.cv["neuron_name"] = self.neuron_name

    def count_proj(self):
        self.synapse_dict = {}
        syn_names, out_names = [], []
        projections = self.network.nodes().subset(bp.Projection)
        readable = {name: proj for name, proj in projections.items() if checkAttr(proj)}
        by_layer = {}
        for proj in readable.values():
            by_layer.setdefault(id(getAttribute(proj, "comm")), []).append(proj)
        # The projections whose synapses are read, by name: each layer once, through the
        # innermost projection that holds it with all its parts.
        self.read_projections = {}
        for name, proj in projections.items():
            if _read_through_another(proj, by_layer):
                continue  # a user's class handing its layer to a projection inside it
            if name in readable:
                self.read_projections[name] = proj
            elif _wraps_projections(proj):
                continue  # a user's class naming the projections it builds: they are read
            elif _carries_synapses(proj):
                # Left out, its synapses would reach the chip as a network without them.
                raise _unreadable(self.network, proj)
            else:
                # A software run with the input computes another network than the chip's.
                self._warn(f"Input left out: {_label(self.network, proj)} holds no synapses "
                           f"between populations; the chip runs the network without it: "
                           f"{INPUT_ROAD}", self.input_warnings)
        for proj in self.read_projections.values():
            # A class of no form is refused before its parts are read: it may keep them
            # under names of its own.
            if projection_form(proj) is None:
                raise _form_refusal(self.network, proj, None)
            _check_layer(self.network, proj)
            pre = getAttribute(proj, "pre")
            self.synapse_dict.setdefault(pre, []).append(proj)
            out_names.append(self._part_model(proj, "out"))
            syn_names.append(self._part_model(proj, "syn"))
        if syn_names:
            read = list(self.read_projections.values())
            if any(n != syn_names[0] for n in syn_names):
                raise TypeError(f"All syn need be of same type: projections "
                                f"{_by_model(self.network, read, syn_names)}; the chip "
                                f"computes one synapse model for the whole network: build "
                                f"every projection with one synapse model "
                                f"({', '.join(_eqbank.SYNAPSE_MODELS)})")
            self.syn_name = syn_names[0]
            self.cv["syn_name"] = self.syn_name
            if any(n != out_names[0] for n in out_names):
                raise TypeError(f"All out need be of same type: projections "
                                f"{_by_model(self.network, read, out_names)}; the chip "
                                f"computes one output model for the whole network: build "
                                f"every projection with one output model "
                                f"({', '.join(_eqbank.OUTPUT_MODELS)})")
            self.out_name = out_names[0]
            self.cv["out_name"] = self.out_name
        else:
            self.syn_name = None
            self.out_name = None
        self._check_presynaptic_populations()

    def _part_model(self, proj, key: str) -> str:
        """The model of a projection's output ("out") or synapse ("syn") part, which holds
        the constants the kit reads of that model."""
        part = getAttribute(proj, key)
        kind, read, table = {"out": ("output", _output_model, _models.OUTPUTS),
                             "syn": ("synapse", _synapse_model, _models.SYNAPSES)}[key]
        model = read(part)
        _check_model_constants(
            part, model, table[model].constants, kind,
            lambda: f"{kind} part {part.name} ({_a(type(part).__name__)}) of projection "
                    f"{_label(self.network, proj)}")
        return model

    def _check_presynaptic_populations(self):
        """Each presynaptic population has its own synapse state and weight sum, of which
        a chip program holds a fixed number."""
        limit = min(PRESYNAPTIC_WEIGHT_SUMS.values())
        if len(self.synapse_dict) <= limit:
            return
        names = ", ".join(_label(self.network, pre, NeuDyn) for pre in self.synapse_dict)
        chips = ", ".join(f"{chip}: {n}" for chip, n in PRESYNAPTIC_WEIGHT_SUMS.items())
        raise ValueError(
            f"The network has {len(self.synapse_dict)} presynaptic populations ({names}), "
            f"but a neuron program holds at most {limit} presynaptic weight sums ({chips}), "
            f"one for each population that sends projections: let at most {limit} "
            f"populations send projections, for example by joining populations whose "
            f"projections share their synapse and output constants into one population")

    # --- inputs --------------------------------------------------------------------------

    def read_inputs(self):
        """The currents the populations hold beside their projections (`scan_inputs`): a
        constant current they all share is carried into cv["I_input"], every other named;
        and a network class whose own update() the chip does not follow. Each a warning,
        kept in `input_warnings` for the build logs."""
        outputs = {id(getAttribute(proj, "out")) for proj in self.read_projections.values()}
        inpI = float(np.asarray(self.cv["I_input"], dtype=float).reshape(-1)[0])
        reading = read_inputs(self.network, self._groups(), outputs, inpI,
                              lambda group: _short(self.network, group, NeuDyn), INPUT_ROAD)
        if reading.carried is not None:
            self.cv["I_input"] = reading.carried
        I_input = inpI if reading.carried is None else reading.carried
        for text in reading.warnings + update_warnings(self.network, I_input):
            self._warn(text, self.input_warnings)

    # --- integration methods -------------------------------------------------------------

    def get_neuron_method(self):
        """cv["method"]: the method BrainPy integrates the populations with; the chip
        computes one for the whole network."""
        self.cv["method"] = _same_method(
            [(_label(self.network, group, NeuDyn), _integration_method(group))
             for group in self._groups()],
            lambda a, b, ma, mb: f"Neuron groups {a} and {b} disagree on the integration "
                                 f"method: {ma!r} and {mb!r}; the chip computes one method "
                                 f"for all populations: create them with one method (such "
                                 f"as method='euler' for every one)")

    def _record_syn_method(self, n: int, pre, projs) -> None:
        """cv["syn_method" + n]: the method of the synapse model of presynaptic group n."""
        self.cv[f"syn_method{n}"] = _same_method(
            [(_short(self.network, proj), _integration_method(getAttribute(proj, "syn")))
             for proj in projs],
            lambda a, b, ma, mb: f"Projections {a} and {b} from {self._user_name(pre.name)} "
                                 f"disagree on the integration method of their synapse "
                                 f"model: {ma!r} and {mb!r}; "
                                 f"the projections from one population share one synapse "
                                 f"state on the chip: describe their synapse models with one "
                                 f"method (such as method='euler' for every one)")
        self.presynaptic[n] = pre.name

    def warn_methods(self):
        """Warns, in the log and the kit's logger, of every model the chip integrates
        otherwise than the network does."""
        presynaptic = {n: self._user_name(name) for n, name in self.presynaptic.items()}
        for text in method_warnings(self.cv, [self._user_name(n) for n in self.index_map],
                                    presynaptic):
            self._warn(text, scan_warning=False)

    def warn_delays(self):
        """Names, in the log and the kit's logger, every projection whose synaptic delay the
        chip drops (`dropped_delays`, which the build logs repeat)."""
        self.dropped_delays = []
        dt = float(bm.get_dt())
        for proj in self.read_projections.values():
            lag = _delay_lag(proj)
            if lag <= 0:
                continue  # BrainPy's run with the delay is its run without it
            steps = _delay_steps(proj)
            steps_text = f"{steps} step{'s' if steps > 1 else ''} of dt {dt:g} ms"
            later = f"{lag} step{'s' if lag > 1 else ''}"
            text = (f"Projection {_label(self.network, proj)} has a synaptic delay of "
                    f"{steps * dt:g} ms ({steps_text}), with which BrainPy delivers the "
                    f"weights of a spike {later} later than without it; the chip drops it: "
                    f"it delivers the weights of a spike in the step after the spike, as "
                    f"BrainPy does for a projection without delay; build the projection with "
                    f"delay=None for a software run the chip matches")
            self._warn(text, self.dropped_delays, scan_warning=False)

    @property
    def neuron_nums(self):
        return self.neuron_num

    def get_neuron_num(self):
        return self.neuron_num

    # --- neuron constants and initial states ---------------------------------------------

    def get_neuron_property(self):
        cv = self.cv
        cv["const_1"] = 1.0
        seed = _seed(self.network)
        bm.random.seed(seed)
        self.parameterInit = AttrDict()
        first_read = {}  # constant -> (group it was first read from, value there)
        groups = self._groups()
        # The chip starts where a run of the network starts: from the states it holds, unless
        # it has run already and holds them no more (then from netscan's own draw).
        stepped = _stepped(self.network, groups, self.read_projections.values())
        for group in groups:
            model = _neuron_model(group)
            label = _label(self.network, group, NeuDyn)
            for key in const_dict[model]:
                value = getattr(group, key)
                # A state the table copies along (AdExIF's w) is no constant; the chip holds
                # one value of each constant for the whole network.
                if not isinstance(value, bm.Variable):
                    value = _one_number(value, "model constant " + key,
                                        lambda: "population " + label,
                                        f"give the population one number for {key}")
                    if key not in first_read:
                        first_read[key] = (label, value)
                    elif not _same_constant(first_read[key][1], value):
                        first_group, first_value = first_read[key]
                        raise ValueError(
                            f"Neuron groups {first_group} and {label} disagree on "
                            f"constant {key}: {_value_text(first_value)} and "
                            f"{_value_text(value)}; populations of "
                            f"one model share its constants on the chip, whose program holds "
                            f"one value of each for the whole network: give both populations "
                            f"the same {key} (their initial states may differ)")
                cv[key] = value
            self._set_derived(model, group)
            # Each variable once per group: a name listed by two update steps would
            # otherwise add the group's values twice and misplace every later group.
            names = dict.fromkeys(self.extract_parameters(v(model, cv)))
            drawn = _initial_states(group, names)
            for name in names:
                values = drawn[name] if stepped else _held_state(group, name, drawn[name])
                self.parameterInit.setdefault(name, []).extend(values.tolist())
        for name in list(self.parameterInit):
            self.parameterInit[name] = np.array(self.parameterInit[name])
        check_initial_states(self.parameterInit)
        if "tau_ref" in first_read:
            cv["tau_ref_steps"] = refractory_steps(first_read["tau_ref"][1], cv["dt"])
            # The period itself, unrounded: the time BrainPy compares t - t_last_spike with,
            # for a program that makes that very comparison.
            period = np.asarray(first_read["tau_ref"][1], dtype=float).reshape(-1)
            cv["tau_ref_time"] = float(period[0])
        self._extras_last()
        if stepped:
            self._warn(_stepped_warning(stepped, seed), self.state_warnings)

    def _set_derived(self, model: str, group) -> None:
        """The model's derived entries (`models`), in order, then dt: the refractory period
        rounded to a whole number (read again from the group), reciprocals of constants."""
        cv = self.cv
        for key in _models.NEURONS[model].derived:
            if key == "tau_ref":
                cv["tau_ref"] = np.round(cv["tau_ref"])
            else:
                cv[key] = 1 / cv[_models.RECIPROCALS[key]]
        cv["dt"] = bm.get_dt()

    def extract_parameters(self, func) -> list:
        keys = list(func[0].keys())
        if keys[0] == "0":
            return list(func[0]["0"].keys()) + list(func[0]["1"].keys())
        return keys

    @property
    def v_variables(self):
        groups = self._groups()
        return groups[0].integral.variables if groups else None

    # --- logs ----------------------------------------------------------------------------

    def get_neuron_log(self):
        neuron_log = []
        for group in self._groups():
            init = group._V_initializer if hasattr(group, "_V_initializer") else bp.init.ZeroInit()
            neuron_log.append("Neuron Group: " + str(group.name) + " \n")
            neuron_log.append("Number of Neurons: " + str(int(group.num)) + " \n")
            if type(group) in OLDER_NEURONS:
                neuron_log.append("Class: " + _class_text(type(group)) + " \n")
            neuron_log.append("V_initializer: " + str(init) + " \n")
            neuron_log.append("\n")
        neuron_log.append("Neuron Parameters: \n")
        for key, value in self.cv.items():
            neuron_log.append("\t" + str(key) + ": " + str(value) + " \n")
        neuron_log.append("\n")
        self.log.extend(neuron_log)

    # --- synapse and output constants ----------------------------------------------------

    def synapse_groups(self) -> dict:
        """The presynaptic populations by the synapse group (`synapse_group`) each feeds,
        groups in ascending order: group number -> (population, its projections)."""
        position = {name: k for k, name in enumerate(self.index_map)}
        groups: dict[int, list] = {}
        for pre, projs in self.synapse_dict.items():
            if pre.name not in position:
                raise ValueError(f"Projection from {pre.name}: its presynaptic population is "
                                 f"not a neuron group of the network; add {pre.name} to the "
                                 f"network as an attribute of it")
            groups.setdefault(synapse_group(position[pre.name]), []).append((pre, projs))
        rule = ("the chip feeds the synapses of the first population in network order to "
                "w1 and g1 and those of every later one to w2 and g2")
        order = ("netscan numbers the populations in the order the network declares them "
                 "(its attributes in their order, a sub-group's populations where the "
                 "sub-group stands): " + ", ".join(self._user_name(n) for n in self.index_map))
        if groups and 1 not in groups:
            senders = ", ".join(self._user_name(pre.name) for pre, _ in groups[2])
            first = self._user_name(next(iter(self.index_map)))
            raise NotImplementedError(
                f"Only later populations ({senders}) project, not the first population "
                f"{first}: {order}; {rule}, and a program with one synapse group reads w1 "
                f"alone: declare a population that sends projections first (as an attribute, "
                f"or in a sub-group, declared before {first})")
        if len(groups.get(2, ())) > 1:
            senders = " and ".join(self._user_name(pre.name) for pre, _ in groups[2])
            raise NotImplementedError(f"Populations {senders} would share synapse group 2: "
                                      f"{order}; {rule}; let one later population send "
                                      f"projections")
        return {n: groups[n][0] for n in sorted(groups)}

    def get_proj_property(self):
        for n, (pre, projs) in self.synapse_groups().items():
            proj = projs[0]
            syn_model = _synapse_model(getAttribute(proj, "syn"))
            for key in _models.SYNAPSES[syn_model].constants:
                self.cv[f"{key}{n}"] = self._shared_constant(
                    pre, projs, "synapse", key, lambda each: getattr(each.syn, key))
            self.synapseName = _output_model(getAttribute(proj, "out"))
            for key in _models.OUTPUTS[self.synapseName].constants:
                self.cv[f"{key}{n}"] = self._shared_constant(
                    pre, projs, "output", key,
                    lambda each: getattr(getAttribute(each, "out"), key))
            self._record_syn_method(n, pre, projs)
            self._record_syn_form(n, pre, projs)
        self._extras_last()

    def _shared_constant(self, pre, projs, kind: str, key: str, read: Callable):
        """The one value of a synapse or output constant of the projections from `pre`: one
        presynaptic population drives one synapse state on the chip, whose program holds
        one value of each constant."""
        value = None
        for proj in projs:
            own = _one_number(read(proj), f"{kind} constant {key}",
                              lambda: f"projection {_label(self.network, proj)}",
                              f"give the projection one number for {key}")
            if proj is projs[0]:
                value = own
            elif not _same_constant(value, own):
                raise ValueError(
                    f"Projections from {self._user_name(pre.name)} disagree on {kind} "
                    f"constant {key}: "
                    f"{_value_text(value)} and {_value_text(own)} "
                    f"({_short(self.network, projs[0])} and "
                    f"{_short(self.network, proj)}); the projections from one population "
                    f"share one synapse state on the chip: give every projection from "
                    f"{self._user_name(pre.name)} the same {key}")
        return value

    def _record_syn_form(self, n: int, pre, projs) -> None:
        """cv["syn_form" + n]: the projection form of presynaptic group n, whose order within
        a step the programs follow (`FORM_ORDERS`). Every projection of the group runs its
        synapses in that order on the chip, so their forms must agree on it."""
        forms = []
        for proj in projs:
            form = projection_form(proj)
            refusal = _form_refusal(self.network, proj, form)
            if refusal is not None:
                raise refusal
            forms.append((proj, form))
        first, first_form = forms[0]
        for proj, form in forms[1:]:
            if FORM_ORDERS[form] != FORM_ORDERS[first_form]:
                raise ProjectionFormError(
                    f"Projections {_label(self.network, first)} and "
                    f"{_label(self.network, proj)} from {self._user_name(pre.name)} run their "
                    f"synapses in "
                    f"different orders within a step ({first_form}: "
                    f"{FORM_ORDERS[first_form]}; {form}: {FORM_ORDERS[form]}), and the chip "
                    f"computes one order for the synapses of a presynaptic population: write "
                    f"them in one form, such as {first_form} for both")
        self.cv[f"syn_form{n}"] = first_form

    def _extras_last(self) -> None:
        """Moves the entries the chips read beyond the models' constants after all of them,
        so that the logs and every reader of cv see the constants in their own order."""
        for key in [key for key in self.cv if key in _AFTER_CONSTANTS
                    or key.startswith(_AFTER_CONSTANTS_PER_GROUP)]:
            self.cv[key] = self.cv.pop(key)

    def get_proj_log(self):
        pieces = []
        for projs in self.synapse_dict.values():
            for proj in projs:
                out = getAttribute(proj, "out")
                out_piece = "\tout: " + str(out.name) + " \n"
                constants = _models.OUTPUTS[_output_model(out)].constants
                if constants:
                    out_piece += " (" + ", ".join(key + ": " + str(getattr(out, key))
                                                  for key in constants) + ")"
                pieces.append("Proj: " + str(proj) + " \n")
                pieces.append("\tWeight: " + _weight_text(getAttribute(proj, "comm")) + " \n")
                pieces.append("\tPre: " + str(getAttribute(proj, "pre").name) + " \n")
                pieces.append("\tsyn: " + str(getAttribute(proj, "syn").name) + " \n")
                pieces.append(out_piece)
                pieces.append("\tpost: " + str(getAttribute(proj, "post").name) + " \n")
                pieces.append("\n")
        self.log.extend(pieces)

    # --- connection matrix ---------------------------------------------------------------

    def get_connection_matrix(self):
        # Every projection that was counted (and so logged and given constants) is read:
        # one whose synapses cannot be read stops the extraction instead of being left out
        # of a build that would otherwise report success.
        self.layers = dict(self.read_projections)
        blocks = []
        for name, conn in self.layers.items():
            pre, post = getAttribute(conn, "pre"), getAttribute(conn, "post")
            src_range = self.index_map[pre.name]
            dst_range = self.index_map[post.name]
            if not _has(conn, "comm"):
                raise AttributeError(
                    f"Projection {_label(self.network, conn)} has no communication layer "
                    f"'comm' of its own; "
                    f"{READ_PROJECTIONS}")
            reader = _layer_reader(conn.comm)
            if reader is None:
                raise _unsupported_layer(self.network, conn, conn.comm)
            block = reader(conn.comm, src_range, dst_range, _label(self.network, conn))
            if block is not None:
                blocks.append(block)
        csr = build_connection_matrix(blocks, int(self.neuron_num))
        self.connection_matrix = ConnectionMapping(csr)
        self.nConn = len(csr)
        self.nmda_warnings = []
        shared = sum(len(block.sources) for block in blocks) - self.nConn
        for text in self._nmda_warnings(csr, shared) if self.syn_name == "NMDA" else []:
            self._warn(text, self.nmda_warnings)

    def _nmda_warnings(self, csr, shared: int = 0) -> list[str]:
        """One warning per population and synapse group whose neurons the chip's NMDA does
        not compute as BrainPy's: BrainPy keeps the state per presynaptic neuron, the chip
        per postsynaptic neuron on the summed weights, which agree only where a neuron
        receives, within the group, from one presynaptic neuron with weight 1."""
        sources = np.repeat(np.arange(len(csr.indptr) - 1), np.diff(csr.indptr))
        targets = np.asarray(csr.indices, np.int64)
        kinds = np.asarray(csr.kinds)
        floats = np.asarray(csr.values).view(np.float32)
        is_float = kinds == FLOAT32 if kinds.size else np.full(len(targets), csr.kind == FLOAT32)
        unit = is_float & (floats == np.float32(1.0))
        first_end = next(iter(self.index_map.values()))[1]
        groups = {group.name: group for group in self._groups()}
        texts = []
        for n, pre in self.presynaptic.items():
            mine = (sources < first_end) if n == 1 else (sources >= first_end)
            senders = np.bincount(targets[mine], minlength=self.neuron_num)
            weighted = np.bincount(targets[mine], weights=~unit[mine], minlength=self.neuron_num)
            for name, (start, end) in self.index_map.items():
                count = senders[start:end]
                several = int(np.count_nonzero(count > 1))
                other = int(np.count_nonzero((count == 1) & (weighted[start:end] > 0)))
                if not several and not other:
                    continue
                how = []
                if several:
                    how.append(f"{several} of its {end - start} neurons receive from more than "
                               f"one presynaptic neuron (up to {int(count.max())})")
                if other:
                    how.append(f"{other} from one presynaptic neuron with a weight other than 1"
                               + (f" (the weights of synapses that share a pair summed, as "
                                  f"BrainPy applies them: {shared} synapses of the network "
                                  f"share a pair with another)" if shared else ""))
                texts.append(
                    f"NMDA of population {_short(self.network, groups[name], NeuDyn)} from "
                    f"{_short(self.network, groups[pre], NeuDyn)} (synapse group {n}): "
                    f"{' and '.join(how)}. BrainPy keeps one NMDA state (g, x) per presynaptic "
                    f"neuron, each spike adding 1 to its x, and gives a postsynaptic neuron "
                    f"the weighted sum of their g; the chip keeps one state per postsynaptic "
                    f"neuron and synapse group, whose x gains the summed weights of the step's "
                    f"spikes. The two agree where a neuron receives from one presynaptic "
                    f"neuron with weight 1, and otherwise only while g stays far below 1 (the "
                    f"saturating term a*x*g): the chip's run of this network parts from "
                    f"BrainPy's")
        return texts

    # --- compiler input ------------------------------------------------------------------

    @property
    def v_func(self):
        return v(self.neuron_name, self.cv)

    @property
    def i_func(self):
        return i(self.out_name, self.cv)

    @property
    def g_func(self):
        if len(self.synapse_dict) > 1:
            return g(self.syn_name, self.cv)
        return g_single(self.syn_name, self.cv)

    @property
    def remaining_params(self):
        return [name for name in self.v_variables if name not in _NOT_STATE]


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


def _neuron_model(group) -> str:
    return model_of(group, tuple(const_dict), "neuron")


def _synapse_model(syn) -> str:
    return model_of(syn, _eqbank.SYNAPSE_MODELS, "synapse")


def _output_model(out) -> str:
    return model_of(out, _eqbank.OUTPUT_MODELS, "output")


def _caller_level() -> int:
    """The stack level of a warning that names the user's line: the first frame outside
    this module, counted from warnings.warn's caller."""
    frame, level = sys._getframe(2), 2
    while frame is not None and frame.f_globals.get("__name__") == __name__:
        frame, level = frame.f_back, level + 1
    return level


def _initial_states(group, names) -> dict[str, np.ndarray]:
    """Initial values of one group's states, all from the draw the scan has seeded.

    They are drawn in the order BrainPy's reset_state draws them (V first, then the
    further states), so that a network built right after BrainPy's generator was seeded
    alike starts from the same values. A state BrainPy derives from the group's V is
    derived here from this V the same way (`_derived_state`), never taken from the
    network, whose V came from another draw unless the network was seeded alike.
    """
    states: dict[str, np.ndarray] = {}
    for name in names:
        states[name] = _initial_state(group, name, states.get("V"))
    return states


def _initial_state(group, name: str, V) -> np.ndarray:
    init_attr = "_" + name + "_initializer"
    if hasattr(group, init_attr):
        initializer = getattr(group, init_attr)
        derived = _derived_state(group, name, initializer, V)
        if derived is not None:
            return derived
        if initializer is not None:
            return np.asarray(variable_(initializer, sizes=group.size).value).reshape(-1)
    # Without an initialiser (or with none set and no rule to derive it) the group's current
    # values are its initial state; leaving the group out would shift every later group's
    # values onto the wrong neurons.
    if hasattr(group, name):
        return np.asarray(getattr(group, name).value).reshape(-1)
    raise AttributeError(
        f"Cannot find {group}.{name} or {group}._{name}_initializer; give the population "
        f"an initial value of {name}")


def _derived_state(group, name: str, initializer, V):
    """A state as BrainPy's reset_state derives it from V, or None when it does not.

    - A gate without an initialiser (HH's m, h and n) starts at its steady state at V,
      the group's own `m_inf(V)` and so on.
    - Izhikevich's u without an initialiser starts at b * V; BrainPy's reset_state keeps
      that as a OneInit holding one value per neuron in place of the missing initialiser,
      which a OneInit written by the user (one value for all) is told apart from.
    """
    if V is None:
        return None
    if initializer is None:
        steady = getattr(group, name + "_inf", None)
        return np.asarray(steady(jnp.asarray(V))).reshape(-1) if callable(steady) else None
    if (name == "u" and isinstance(group, bp.dyn.IzhikevichLTC)
            and isinstance(initializer, bp.init.OneInit)
            and np.shape(initializer.value) == tuple(group.varshape)):
        return np.asarray(group.b * jnp.asarray(V)).reshape(-1)
    return None


def _held_state(group, name: str, drawn: np.ndarray) -> np.ndarray:
    """The value of state `name` the population holds, one per neuron: what BrainPy's run of
    the network starts from; `drawn` where it holds no such state."""
    own = getattr(group, name, None)
    if isinstance(own, bm.Variable):
        values = np.asarray(own.value).reshape(-1)
        if values.size == drawn.size:
            return values
    return drawn


def _stepped(network, groups, projections) -> str:
    """What shows that the network has run (or its states were set by hand) since it was
    built: a spike set, or a synapse state off its rest; "" where nothing does."""
    for group in groups:
        spike = getattr(group, "spike", None)
        if isinstance(spike, bm.Variable) and np.any(np.asarray(spike.value)):
            return f"population {_short(network, group, NeuDyn)} holds spikes"
    for proj in projections:
        try:
            syn = getAttribute(proj, "syn")
        except Exception:
            continue
        for name, var in vars(syn).items():
            if isinstance(var, bm.Variable) and np.any(np.asarray(var.value) != 0):
                return (f"the synapse state {name.lstrip('_')} of projection "
                        f"{_short(network, proj)} is off its rest")
    return ""


def _stepped_warning(why: str, seed: int) -> str:
    return (f"The network has run since it was built ({why}): the states it holds are not "
            f"those a run of it starts from, so the chip gets the initial states netscan "
            f"draws after seeding BrainPy's generator with the initState seed {seed}, the "
            f"populations in the order the network declares them. Scan the network before "
            f"running it (the chip then starts from the initial states it holds, as a run of "
            f"it after the scan does)")


def _seed(network) -> int:
    """The seed of the initial states: item 1 of the network's `initState`."""
    if not _has(network, "initState"):
        raise AttributeError(
            "The network has no initState, which seeds its random initial states: set "
            "net.initState = (0, seed) before the scan, seed an integer")
    state = network.initState
    try:
        return int(state[1])
    except (TypeError, IndexError, ValueError):
        raise TypeError(f"initState must be (0, seed) with an integer seed, not {state!r}") \
            from None


def _check_fits(name: str, local_src, local_dst, src_range, dst_range) -> None:
    """Local ids must stay inside their populations, or they would land on other groups."""
    n_src = src_range[1] - src_range[0]
    n_dst = dst_range[1] - dst_range[0]
    way = (f": build its layer for its populations ({n_src} presynaptic and {n_dst} "
           f"postsynaptic neurons)")
    if len(local_src) and (local_src.max() >= n_src or local_src.min() < 0):
        raise ValueError(
            f"Projection {name}: source index {int(local_src.max())} outside its population "
            f"of {n_src} neurons{way}")
    if len(local_dst) and (local_dst.max() >= n_dst or local_dst.min() < 0):
        raise ValueError(
            f"Projection {name}: destination index {int(local_dst.max())} outside its "
            f"population of {n_dst} neurons{way}")


def _csr_synapses(comm, src_range, dst_range, name):
    """Synapses of a compressed-row layer: rows are sources, columns destinations."""
    indices = np.asarray(comm.indices)
    if indices.size == 0:
        return None
    indptr = np.asarray(comm.indptr).astype(np.int64)
    count = int(indptr[-1])
    rows = np.repeat(np.arange(indptr.size - 1, dtype=np.uint32), np.diff(indptr))
    cols = indices[:count]
    _check_fits(name, rows, cols, src_range, dst_range)
    # One weight for all, or one per synapse; rounded once from double to single.
    weights = np.broadcast_to(np.asarray(comm.weight, dtype=np.float64), (count,))
    return SynapseBlock(rows + np.uint32(src_range[0]),
                        cols.astype(np.uint32) + np.uint32(dst_range[0]),
                        weights.astype(np.float32).view(np.uint32), FLOAT32)


def _is_real_float(weight) -> bool:
    arr = np.asarray(weight)
    return arr.ndim == 0 and arr.dtype.kind == "f"


def _uint32_pattern(values: np.ndarray, name: str) -> np.ndarray:
    """Whole part of each value as a 32-bit word; negatives as two's complement."""
    if not np.all(np.isfinite(values)):
        raise ValueError(f"Projection {name}: weight entries must be finite; give its "
                         f"layer finite weights")
    whole = np.trunc(values.astype(np.float64))
    if whole.min() < -(2 ** 31) or whole.max() > 2 ** 32 - 1:
        raise ValueError(f"Projection {name}: integer weight outside the 32-bit range; give "
                         f"its layer integer weights from -2^31 to 2^32-1, or a float weight")
    return (whole.astype(np.int64) & 0xFFFFFFFF).astype(np.uint32)


def _jit_synapses(comm, src_range, dst_range, name):
    """Synapses of a generated-connectivity layer: columns are sources, rows destinations.

    The matrix is the one BrainPy's layer draws from its seed and applies to the spikes,
    so its entries are the very weights the layer gives (one for all, or drawn from a
    normal or uniform distribution). An integer weight of a layer of one weight is kept
    as its bits."""
    matrix = np.asarray(comm.get_conn_matrix())
    coo = csr_matrix(matrix, dtype=np.float32).tocoo()
    if coo.nnz == 0:
        return None
    _check_fits(name, coo.col, coo.row, src_range, dst_range)
    if not isinstance(comm, _JIT_HOMO_LAYERS) or _is_real_float(comm.weight):
        values, kind = np.ascontiguousarray(coo.data, dtype=np.float32).view(np.uint32), FLOAT32
    else:
        values, kind = _uint32_pattern(coo.data, name), UINT32
    return SynapseBlock(coo.col.astype(np.uint32) + np.uint32(src_range[0]),
                        coo.row.astype(np.uint32) + np.uint32(dst_range[0]), values, kind)


# The communication layers the extraction reads, each with its reader.
_LAYER_READERS = ((_CSR_LAYERS, _csr_synapses),
                  (_JIT_HOMO_LAYERS + _JIT_DRAWN_LAYERS, _jit_synapses))

# Populations that emit given or random spikes rather than compute a neuron model.
_SPIKE_SOURCES = (bp.dyn.PoissonGroup, bp.dyn.SpikeTimeGroup, bp.dyn.InputGroup)


def _layer_reader(comm):
    return next((read for cls, read in _LAYER_READERS if isinstance(comm, cls)), None)


def _unsupported_layer(network, proj, comm) -> NotImplementedError:
    return NotImplementedError(
        f"Projection {_label(network, proj)}: communication layer {type(comm).__name__} is "
        f"not supported; the kit reads {READ_LAYERS}: build the projection with one of them")


def _check_layer(network, proj) -> None:
    comm = getAttribute(proj, "comm")
    if _layer_reader(comm) is None:
        raise _unsupported_layer(network, proj, comm)


def _weight_text(comm) -> str:
    """The weights of a layer for the log: its weight, or the distribution it draws from."""
    if isinstance(comm, (bp.dnn.EventJitFPNormalLinear, bp.dnn.JitFPNormalLinear)):
        return f"normal(w_mu={comm.w_mu}, w_sigma={comm.w_sigma})"
    if isinstance(comm, (bp.dnn.EventJitFPUniformLinear, bp.dnn.JitFPUniformLinear)):
        return f"uniform(w_low={comm.w_low}, w_high={comm.w_high})"
    return str(getattr(comm, "weight", None))
