"""The populations of a network: the neuron index range of each, in the order the network
declares them, the spike sources the chip does not compute, and the one neuron model they
all are (netscan's `count_neuron`)."""

from __future__ import annotations

from brainpy.dyn.base import NeuDyn

from vexakit.BrainpyLib._scan.models import (SPIKE_SOURCES, UnsupportedModelError,
                                             check_model_constants, const_dict, taken_for)
from vexakit.BrainpyLib._scan.context import BATCH, MODELS
from vexakit.BrainpyLib._scan.parts import INPUT_ROAD, full_label, listed_by_model, short_label
from vexakit.BrainpyLib._scan.steps import check_batch


def neuron_ranges(groups) -> dict:
    """Per population, by BrainPy's name, its range (start, end) of neuron indices: every
    neuron of the population in BrainPy's flat order (a population of size (8, 8) holds
    64 neurons, the ones its connectors and states number)."""
    ranges, last = {}, 0
    for group in groups:
        ranges[group.name] = (last, last + int(group.num))
        last += int(group.num)
    return ranges


def spike_sources_refusal(network, sources) -> UnsupportedModelError:
    named = ", ".join(full_label(network, group, NeuDyn) for group in sources)
    if len(sources) == 1:
        return UnsupportedModelError(f"Population {named} is a spike source, which the chip "
                                     f"does not compute: {INPUT_ROAD}")
    return UnsupportedModelError(f"Populations {named} are spike sources, which the chip "
                                 f"does not compute: {INPUT_ROAD}")


def population_model(context, group) -> str:
    """The neuron model a population is taken for, recorded in `context.taken`; refused
    where it is no model the kit reads."""
    def who():
        return "population " + full_label(context.network, group, NeuDyn)
    model, reason = taken_for(group, tuple(const_dict), "neuron", who)
    check_model_constants(group, model, const_dict[model], "neuron", who)
    context.taken[id(group)] = (model, reason)
    return model


def one_neuron_model(network, groups, models) -> TypeError | None:
    """The refusal of populations of several models; None where they are of one."""
    if all(model == models[0] for model in models):
        return None
    listing = listed_by_model(network, groups, models, NeuDyn)
    return TypeError(f"The populations are of {len(set(models))} neuron models ({listing}), "
                     f"and the chip runs one neuron model for the whole network: build every "
                     f"population with one model (All neurons need be of same type)")


def count_neuron(scan) -> None:
    """Sets the scan's `index_map`, `neuron_num`, and, where the populations read are of
    one model, `neuron_name` and cv["neuron_name"]; refuses each spike source and each
    population that is no model the kit reads, and populations of several models."""
    context = scan.context
    refusals, network = context.refusals, context.network
    groups = context.groups()
    scan.index_map = neuron_ranges(groups)
    if not scan.index_map:
        raise ValueError("The network has no neuron group: add its populations to it as "
                         "attributes (net.E = bp.dyn.LifRef(n))")
    scan.neuron_num = max(end for _, end in scan.index_map.values())
    sources = [group for group in groups if isinstance(group, SPIKE_SOURCES)]
    if sources:
        refusals.report(spike_sources_refusal(network, sources))
    models = {}
    for group in groups:
        if isinstance(group, SPIKE_SOURCES):
            continue
        who = "population " + short_label(network, group, NeuDyn)
        with refusals.kept(key=BATCH, who=who):
            check_batch(group, lambda: "population " + full_label(network, group, NeuDyn))
            with refusals.kept(key=("neuron", type(group)), who=who):
                models[id(group)] = population_model(context, group)
    context.read_groups = [group for group in groups if id(group) in models]
    if not context.read_groups:
        return
    read = [models[id(group)] for group in context.read_groups]
    several = one_neuron_model(network, context.read_groups, read)
    if several is not None:
        refusals.report(several, MODELS)
        return
    scan.neuron_name = read[0]
    scan.cv["neuron_name"] = scan.neuron_name
