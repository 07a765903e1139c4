"""The check of a network's parts against the models they are taken for: each population,
synapse and output part other than BrainPy's own class of its model is stepped beside the
model's step with the constants the scan read (`_scan.steps`) and refused where the two
differ; a synapse or output part that may be read as several models is read as the first
whose step it computes."""

from __future__ import annotations

from typing import Callable

import brainpy.math as bm
from brainpy.dyn.base import NeuDyn

from vexakit.BrainpyLib import eqbank as _eqbank
from vexakit.BrainpyLib import models as _models
from vexakit.BrainpyLib._code_check.user_code import method_place
from vexakit.BrainpyLib._scan.constants import one_number
from vexakit.BrainpyLib._scan.models import check_model_constants, integration_method, taken_among
from vexakit.BrainpyLib._scan.context import BATCH, MODELS
from vexakit.BrainpyLib._scan.parts import (can_read, full_label, getAttribute, listed_by_model,
                                            short_label, with_article)
from vexakit.BrainpyLib._scan.projections import projection_form
from vexakit.BrainpyLib._scan.code import left_out
from vexakit.BrainpyLib._scan.steps import (ModelStepError, check_batch, check_neuron,
                                            check_output, check_synapse, needs_check)

_PARTS = {"out": ("output", _models.OUTPUTS, _eqbank.OUTPUT_MODELS),
          "syn": ("synapse", _models.SYNAPSES, _eqbank.SYNAPSE_MODELS)}


def check_populations(scan) -> None:
    """Refuses each population whose step is not its model's with the constants read of
    it (each a finite number, `neuron_constants`); the states of the model a checked
    population computes are kept for `v_variables`."""
    context = scan.context
    for group in context.read_groups:
        model, reason = context.taken[id(group)]
        own = context.constants.get(id(group))
        if not needs_check(group, reason) or own is None:
            continue
        label = full_label(context.network, group, NeuDyn)
        with context.refusals.kept(
                key=("neuron", type(group)),
                who="population " + short_label(context.network, group, NeuDyn)):
            context.model_states = check_neuron(
                group, model, own, integration_method(group),
                lambda: "population " + label, reason, context.step_cache,
                context.variable_path,
                warn=lambda text: context.warn(text, scan.state_warnings))
            _own_states_left_out(scan, group, label)


def _own_states_left_out(scan, group, label: str) -> None:
    """Notes the states a checked population keeps of its own beyond its model's (a
    spike counter) that no step of the network reads: the chips run without them."""
    context = scan.context
    if context.tracer is None:
        return
    model = set(context.model_states or ()) | {"spike", "t_last_spike", "refractory"}
    held = [var for name, var in vars(group).items()
            if isinstance(var, bm.Variable) and name not in model]
    if not held:
        return
    path = context.tracer.named
    own = sorted(context.tracer.unread(p for var in held if (p := path(var)) is not None))
    if own:
        # Where the user's class keeps them: its update, by its line.
        place = method_place(group, "update", named=False)
        who = f"population {label}" + (f", in its update(){place}," if place else "")
        context.warn(left_out(who, own), scan.state_warnings)


def part_label(network, proj, part, kind: str) -> Callable[[], str]:
    """A projection's synapse or output part as the user knows it: the projection by
    its path, the part by BrainPy's name and its class."""
    return lambda: (f"{kind} part {part.name} ({with_article(type(part).__name__)}) of projection "
                    f"{full_label(network, proj)}")


def part_model(context, proj, key: str) -> str:
    """The model of a projection's output ("out") or synapse ("syn") part, which holds
    the constants the kit reads of that model: among those its class and name point
    to (`taken_among`), the first whose step it computes. Recorded in `context.taken`."""
    part = getAttribute(proj, key)
    if id(part) in context.checked:  # merged into an earlier projection, and read there
        return context.taken[id(part)][0]
    kind, table, known = _PARTS[key]
    who = part_label(context.network, proj, part, kind)
    check_batch(part, who)
    choices = taken_among(part, known, kind,
                          lambda: f"Projection {full_label(context.network, proj)}")
    for model, reason in choices if len(choices) > 1 else ():
        # Several models it may be: the first whose step it computes. None: it is
        # refused as the first, with the constants the scan reads of it.
        if all(can_read(part, k) for k in table[model].constants):
            try:
                constants = {k: one_number(getattr(part, k), f"{kind} constant {k}",
                                            lambda: "", "") for k in table[model].constants}
                _eqbank.check_constants(constants)
                check_part(context, proj, part, kind, model, reason, constants)
            except (ModelStepError, ValueError):
                continue
            context.checked.add(id(part))
            context.taken[id(part)] = (model, reason)
            return model
    model, reason = choices[0]
    check_model_constants(part, model, table[model].constants, kind, who)
    context.taken[id(part)] = (model, reason)
    return model


def projection_models(scan) -> None:
    """Sets the scan's `syn_name` and `out_name` (and their cv entries where a projection
    is read; none without one): the one synapse and the one output model of the
    projections, each part's recorded in `context.taken`. Refuses each part that is no
    model the kit reads, and projections of several synapse or output models."""
    context = scan.context
    network, refusals = context.network, context.refusals
    read = [proj for projs in scan.synapse_dict.values() for proj in projs]
    order = {id(proj): k for k, proj in enumerate(scan.read_projections.values())}
    read.sort(key=lambda proj: order[id(proj)])
    models = {"out": {}, "syn": {}}
    for proj in read:
        for key in ("out", "syn"):
            part = getAttribute(proj, key)
            who = f"{_PARTS[key][0]} part of projection {short_label(network, proj)}"
            with refusals.kept(key=BATCH, who=who):
                check_batch(part, part_label(network, proj, part, _PARTS[key][0]))
                # One refusal a part class says which part it is: the rest of that
                # class are named by their projections.
                with refusals.kept(key=(key, type(part)), who=short_label(network, proj)):
                    models[key][id(proj)] = part_model(context, proj, key)
    if not scan.read_projections:
        scan.syn_name = scan.out_name = None
        return
    for key, attribute in (("syn", "syn_name"), ("out", "out_name")):
        known = [proj for proj in read if id(proj) in models[key]]
        if not known:
            continue
        kinds = [models[key][id(proj)] for proj in known]
        several = _several_models(network, known, kinds, key)
        if several is not None:
            refusals.report(several, MODELS)
        elif len(known) == len(read):
            setattr(scan, attribute, kinds[0])
            scan.cv[attribute] = kinds[0]


def _several_models(network, read, models, key: str) -> TypeError | None:
    """The refusal of projections of several synapse (`key` "syn") or output ("out")
    models; None where they are of one."""
    if all(model == models[0] for model in models):
        return None
    kind, _, known = _PARTS[key]
    return TypeError(f"The projections are of {len(set(models))} {kind} models "
                     f"({listed_by_model(network, read, models)}), and the chip computes one "
                     f"{kind} model for the whole network: build every projection with one "
                     f"{kind} model ({', '.join(known)}) (All {key} need be of same type)")


def check_part_steps(scan, n: int, projs) -> None:
    """Refuses a synapse or output part of synapse group n taken for its model otherwise
    than as BrainPy's own class, where its step is not the model's (`_scan.steps`)."""
    context, cv = scan.context, scan.cv
    for proj in projs:
        for key in ("syn", "out"):
            kind, table, _ = _PARTS[key]
            part = getAttribute(proj, key)
            model, reason = context.taken[id(part)]
            # A part merged into several projections (the ...Mg forms) is checked once.
            if not needs_check(part, reason) or id(part) in context.checked:
                continue
            context.checked.add(id(part))
            with context.refusals.kept(key=(key, type(part)),
                                       who=short_label(context.network, proj)):
                _eqbank.check_constants({f"{k}{n}": cv[f"{k}{n}"]
                                         for k in table[model].constants})
                constants = {k: cv[f"{k}{n}"] for k in table[model].constants}
                check_part(context, proj, part, kind, model, reason, constants)


def check_part(context, proj, part, kind: str, model: str, reason: str,
               constants: dict) -> None:
    """Refuses the synapse or output part `part` of `proj` where its step is not that
    of `model` with `constants` (`ModelStepError`)."""
    who = part_label(context.network, proj, part, kind)
    if kind == "synapse":
        # FullProjAlignPostMg adds its weights into the synapse by add_current;
        # the other forms give them to its update.
        # FullProjAlignPreDSMg hands the output the synapse's return_info();
        # the others what its update returns.
        form = projection_form(proj)
        check_synapse(part, model, constants, integration_method(part),
                      form == "FullProjAlignPostMg", who, reason, context.step_cache,
                      informs=form == "FullProjAlignPreDSMg", named=context.variable_path)
    else:
        check_output(part, model, constants, getAttribute(proj, "post").num, who,
                     reason, context.step_cache, context.variable_path)
