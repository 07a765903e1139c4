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
from vexakit.BrainpyLib._scan.models import const_dict
from vexakit.BrainpyLib._scan.parts import full_label, getAttribute, short_label

# cv entries beyond the models' constants: the integration method and the refractory hold,
# and per synapse group (the key followed by its number) its method and projection form.
_AFTER_CONSTANTS = ("method", "tau_ref_steps", "tau_ref_time",
                    _eqbank.RUN_TIME_CONSTANTS)
_AFTER_CONSTANTS_PER_GROUP = ("syn_method", "syn_form")


def spread_text(value) -> str:
    """The values of a numeric array in a few words: " from 9.5 to 10.5"."""
    try:
        flat = np.asarray(value, dtype=float).reshape(-1)
        return f", from {np.nanmin(flat):g} to {np.nanmax(flat):g}" if flat.size else ""
    except (TypeError, ValueError):
        return ""


def one_number(value, what: str, where: Callable[[], str], way: str):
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
                         f"({where()}{spread_text(values)}): a chip program holds one value of "
                         f"each constant for all the neurons it runs; {way}")
    return flat[0].item()


def value_text(value) -> str:
    """A constant for a message: a number as Python writes it, an array by its size and
    range, never its entries."""
    if isinstance(value, (bool, int, float, str)) or value is None:
        return repr(value)
    try:
        values = np.asarray(value)
    except Exception:
        return type(value).__name__
    if values.dtype.kind in "biuf" and values.size > 1:
        return f"{values.size} values{spread_text(values)}"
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


def population_constants(context, cv, group, model: str) -> dict | None:
    """The constants of `model` a population holds, each as the one number a chip holds
    (`one_number`) and finite, in the table's order; a state the table lists beside the
    constants (AdExIF's w) is left out, as it starts from the initial states. Those
    BrainPy's compiled step reads at run time are named in cv (`read_at_run_time`). Each
    constant refused is reported; None where one is."""
    label = full_label(context.network, group, NeuDyn)
    states = _integrated_states(group)
    refusals, before = context.refusals, len(context.refusals)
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
        with refusals.kept():
            # The chip holds one value of each constant for the whole network; one that
            # is no finite number is refused by name, as the update functions refuse it.
            own[key] = one_number(value, "model constant " + key,
                                   lambda: "population " + label,
                                   f"give the population one number for {key}")
            _eqbank.check_constants({key: own[key]})
    return own if len(refusals) == before else None


def neuron_constants(scan) -> None:
    """cv["const_1"], then the constants of the neuron model, in the table's order, read
    from every population read: populations of one model share its constants on the chip,
    so two that disagree are refused. Each population's own are kept for the later steps
    (`context.constants`)."""
    context, cv = scan.context, scan.cv
    cv["const_1"] = 1.0
    first_read = {}  # constant -> (population it was first read from, value there)
    for group in context.read_groups:
        model = context.taken[id(group)][0]
        label = full_label(context.network, group, NeuDyn)
        own = population_constants(context, cv, group, model)
        if own is None:
            continue
        disagree: dict = {}  # population first read -> [(constant, its value there, here)]
        for key, value in own.items():
            if key not in first_read:
                first_read[key] = (label, value)
            elif not _same_constant(first_read[key][1], value):
                disagree.setdefault(first_read[key][0], []).append(
                    (key, first_read[key][1], value))
                continue
            cv[key] = value
        for first_group, keys in disagree.items():
            context.refusals.report(_disagreement(first_group, label, keys))
        context.constants[id(group)] = own


def _disagreement(first_group: str, label: str, keys: list) -> ValueError:
    """The refusal of two populations of one model whose constants `keys` ((constant,
    value in the first, value in the second)) differ."""
    values = ", ".join(f"{key}: {value_text(a)} and {value_text(b)}" for key, a, b in keys)
    names = [key for key, _, _ in keys]
    named = names[0] if len(names) == 1 else ", ".join(names[:-1]) + " and " + names[-1]
    return ValueError(
        f"Neuron groups {first_group} and {label} disagree on "
        f"constant{'s' if len(keys) > 1 else ''} {values}; populations of one model share "
        f"its constants on the chip, whose program holds one value of each for the whole "
        f"network: give both populations the same {named} (their initial states may differ)")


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
    first = scan.context.constants[id(scan.context.read_groups[0])]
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
    network, user_name = scan.context.network, scan.context.user_name
    value = None
    for proj in projs:
        own = one_number(read(proj), f"{kind} constant {key}",
                          lambda: f"projection {full_label(network, proj)}",
                          f"give the projection one number for {key}")
        if proj is projs[0]:
            value = own
        elif not _same_constant(value, own):
            raise ValueError(
                f"Projections from {user_name(pre.name)} disagree on {kind} "
                f"constant {key}: "
                f"{value_text(value)} and {value_text(own)} "
                f"({short_label(network, projs[0])} and "
                f"{short_label(network, proj)}); the projections from one population "
                f"share one synapse state on the chip: give every projection from "
                f"{user_name(pre.name)} the same {key}")
    return value


def projection_constants(scan, n: int, pre, projs) -> None:
    """cv entries "<key><n>" of the synapse and output constants of synapse group n (the
    projections from `pre`), and scan.synapseName, the output model; each constant
    refused is reported."""
    context, cv = scan.context, scan.cv
    proj = projs[0]
    syn_model = context.taken[id(getAttribute(proj, "syn"))][0]
    for key in _models.SYNAPSES[syn_model].constants:
        with context.refusals.kept():
            cv[f"{key}{n}"] = shared_constant(scan, pre, projs, "synapse", key,
                                              lambda each: getattr(each.syn, key))
            if any(_given_as_array(getattr(each.syn, key)) for each in projs):
                read_at_run_time(cv, f"{key}{n}")
    scan.synapseName = context.taken[id(getAttribute(proj, "out"))][0]
    for key in _models.OUTPUTS[scan.synapseName].constants:
        with context.refusals.kept():
            cv[f"{key}{n}"] = shared_constant(
                scan, pre, projs, "output", key,
                lambda each: getattr(getAttribute(each, "out"), key))
