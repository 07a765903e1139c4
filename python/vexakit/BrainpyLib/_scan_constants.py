"""The constants of a network as the chip programs hold them (netscan's `cv`): one number
of each, a population's or projection's constant as that number, refused where it is an
array of several values or where two parts that share it on the chip disagree; the
entries derived from them; those BrainPy's compiled step reads at run time; and constants
and arrays written for the user in a few words."""

from __future__ import annotations

from typing import Callable

import brainpy.math as bm
import numpy as np
from brainpy.dyn.base import NeuDyn

from vexakit.BrainpyLib import eqbank as _eqbank
from vexakit.BrainpyLib import models as _models
from vexakit.BrainpyLib._scan_models import const_dict
from vexakit.BrainpyLib._scan_parts import _label, _short, getAttribute

# cv entries beyond the models' constants: the integration method and the refractory hold,
# and per synapse group (the key followed by its number) its method and projection form.
_AFTER_CONSTANTS = ("method", "tau_ref_steps", "tau_ref_time",
                    _eqbank.RUN_TIME_CONSTANTS)
_AFTER_CONSTANTS_PER_GROUP = ("syn_method", "syn_form")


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
    not numeric is returned as it is, for the update functions. A constant held in a
    Variable is read as the values it holds. `where` names the owner, when there is
    something to refuse."""
    if isinstance(value, bm.Variable):
        value = value.value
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


def _given_as_array(value) -> bool:
    """Whether a model constant is an array (bp.init.Constant, a filled, 0-d or one-element
    array), which BrainPy keeps as one and its compiled step reads at run time, and not a
    Python number, which becomes a constant of that program."""
    if isinstance(value, (bool, int, float)):
        return False
    try:
        return np.asarray(value).dtype.kind in "biuf"
    except Exception:  # not a number: the update functions read it as it is
        return False


def read_at_run_time(cv, key: str) -> None:
    """Names constant `key` in the record's list of those BrainPy's compiled step reads
    at run time (`RUN_TIME_CONSTANTS`), which decides the exp of an exponential Euler
    factor; the list is there only when it names one."""
    names = cv.get(_eqbank.RUN_TIME_CONSTANTS, "").split()
    if key not in names:
        cv[_eqbank.RUN_TIME_CONSTANTS] = " ".join(names + [key])


def extras_last(cv) -> None:
    """Moves the entries the chips read beyond the models' constants after all of them,
    so that the logs and every reader of cv see the constants in their own order."""
    for key in [key for key in cv if key in _AFTER_CONSTANTS
                or key.startswith(_AFTER_CONSTANTS_PER_GROUP)]:
        cv[key] = cv.pop(key)


def _integrated_states(group) -> set:
    """The states BrainPy integrates in a population (V, and AdExIF's w beside it)."""
    return set(getattr(getattr(group, "integral", None), "variables", None) or ())


def population_constants(cv, network, group, model: str) -> dict:
    """The constants of `model` a population holds, each as the one number a chip holds
    (`_one_number`), in the table's order; a state the table lists beside the constants
    (AdExIF's w) is left out, as it starts from the initial states. Those BrainPy's
    compiled step reads at run time are named in cv (`read_at_run_time`)."""
    label = _label(network, group, NeuDyn)
    states = _integrated_states(group)
    own = {}
    for key in const_dict[model]:
        value = getattr(group, key)
        if isinstance(value, bm.Variable):
            if key in states:
                continue
            # A constant held in a variable (a trainable tau) is the number it holds,
            # which BrainPy's compiled step reads at run time.
            read_at_run_time(cv, key)
        elif _given_as_array(value):
            read_at_run_time(cv, key)
        # The chip holds one value of each constant for the whole network.
        own[key] = _one_number(value, "model constant " + key,
                               lambda: "population " + label,
                               f"give the population one number for {key}")
    return own


def neuron_constants(scan) -> None:
    """cv["const_1"], then the constants of the neuron model, in the table's order, read
    from every population: populations of one model share its constants on the chip, so
    two that disagree are refused. Each population's own are kept for the later steps
    (`context.constants`)."""
    context, cv = scan._context, scan.cv
    cv["const_1"] = 1.0
    first_read = {}  # constant -> (population it was first read from, value there)
    for group in context.groups():
        model = context.taken[id(group)][0]
        label = _label(context.network, group, NeuDyn)
        own = population_constants(cv, context.network, group, model)
        # A constant that is no finite number is refused by name, as the update functions
        # refuse it, before it is compared with another population's.
        _eqbank.check_constants(own)
        for key, value in own.items():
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
        context.constants[id(group)] = own


def derived_constants(scan) -> None:
    """The model's derived entries (`models`), in order, then dt: the refractory period
    rounded to a whole number, reciprocals of constants; and the refractory period as
    the chip counts it (tau_ref_steps) and as BrainPy compares with it (tau_ref_time)."""
    cv = scan.cv
    for key in _models.NEURONS[scan.neuron_name].derived:
        if key == "tau_ref":
            cv["tau_ref"] = np.round(cv["tau_ref"])
        else:
            cv[key] = 1 / cv[_models.RECIPROCALS[key]]
    cv["dt"] = bm.get_dt()
    first = scan._context.constants[id(scan._context.groups()[0])]
    if "tau_ref" in first:
        cv["tau_ref_steps"] = _eqbank.refractory_steps(first["tau_ref"], cv["dt"])
        # The period itself, unrounded: the time BrainPy compares t - t_last_spike with,
        # for a program that makes that very comparison.
        period = np.asarray(first["tau_ref"], dtype=float).reshape(-1)
        cv["tau_ref_time"] = float(period[0])


def shared_constant(scan, pre, projs, kind: str, key: str, read: Callable):
    """The one value of a synapse or output constant of the projections from `pre`: one
    presynaptic population drives one synapse state on the chip, whose program holds
    one value of each constant."""
    network, user_name = scan._context.network, scan._context.user_name
    value = None
    for proj in projs:
        own = _one_number(read(proj), f"{kind} constant {key}",
                          lambda: f"projection {_label(network, proj)}",
                          f"give the projection one number for {key}")
        if proj is projs[0]:
            value = own
        elif not _same_constant(value, own):
            raise ValueError(
                f"Projections from {user_name(pre.name)} disagree on {kind} "
                f"constant {key}: "
                f"{_value_text(value)} and {_value_text(own)} "
                f"({_short(network, projs[0])} and "
                f"{_short(network, proj)}); the projections from one population "
                f"share one synapse state on the chip: give every projection from "
                f"{user_name(pre.name)} the same {key}")
    return value


def projection_constants(scan, n: int, pre, projs) -> None:
    """cv entries "<key><n>" of the synapse and output constants of synapse group n (the
    projections from `pre`), and scan.synapseName, the output model."""
    context, cv = scan._context, scan.cv
    proj = projs[0]
    syn_model = context.taken[id(getAttribute(proj, "syn"))][0]
    for key in _models.SYNAPSES[syn_model].constants:
        cv[f"{key}{n}"] = shared_constant(scan, pre, projs, "synapse", key,
                                          lambda each: getattr(each.syn, key))
        if any(_given_as_array(getattr(each.syn, key)) for each in projs):
            read_at_run_time(cv, f"{key}{n}")
    scan.synapseName = context.taken[id(getAttribute(proj, "out"))][0]
    for key in _models.OUTPUTS[scan.synapseName].constants:
        cv[f"{key}{n}"] = shared_constant(
            scan, pre, projs, "output", key,
            lambda each: getattr(getAttribute(each, "out"), key))
