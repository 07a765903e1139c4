"""The populations of a network: the neuron index range of each, in the order the network
declares them, the spike sources the chip does not compute, and the one neuron model they
all are (netscan's `count_neuron`)."""

from __future__ import annotations

from brainpy.dyn.base import NeuDyn

from vexakit.BrainpyLib._scan_models import (UnsupportedModelError, _SPIKE_SOURCES,
                                             _check_model_constants, const_dict, taken_for)
from vexakit.BrainpyLib._scan_parts import _by_model, _label
from vexakit.BrainpyLib._scan_steps import check_batch, check_hooks
from vexakit.BrainpyLib.scan_inputs import INPUT_ROAD


def neuron_ranges(groups) -> dict:
    """Per population, by BrainPy's name, its range (start, end) of neuron indices: every
    neuron of the population in BrainPy's flat order (a population of size (8, 8) holds
    64 neurons, the ones its connectors and states number)."""
    ranges, last = {}, 0
    for group in groups:
        ranges[group.name] = (last, last + int(group.num))
        last += int(group.num)
    return ranges


def refuse_spike_sources(network, groups) -> None:
    for group in groups:
        if isinstance(group, _SPIKE_SOURCES):
            raise UnsupportedModelError(
                f"Population {_label(network, group, NeuDyn)} is a spike source, "
                f"which the chip does not compute: {INPUT_ROAD}")


def population_model(context, group) -> str:
    """The neuron model a population is taken for, recorded in `context.taken`; refused
    where it runs in batches, adds steps of its own, or is no model the kit reads."""
    def who():
        return "population " + _label(context.network, group, NeuDyn)
    check_batch(group, who)
    check_hooks(group, who)
    model, reason = taken_for(group, tuple(const_dict), "neuron", who)
    _check_model_constants(group, model, const_dict[model], "neuron", who)
    context.taken[id(group)] = (model, reason)
    return model


def one_neuron_model(network, groups, models) -> str:
    if any(model != models[0] for model in models):
        listing = _by_model(network, groups, models, NeuDyn)
        raise TypeError(f"All neurons need be of same type: populations {listing}; the "
                        f"chip runs one neuron model for the whole network: build every "
                        f"population with one model")
    return models[0]


def count_neuron(scan) -> None:
    """Sets the scan's `index_map`, `neuron_num`, `neuron_name` and cv["neuron_name"]."""
    context = scan._context
    groups = context.groups()
    scan.index_map = neuron_ranges(groups)
    if not scan.index_map:
        raise ValueError("The network has no neuron group: add its populations to it as "
                         "attributes (net.E = bp.dyn.LifRef(n))")
    scan.neuron_num = max(end for _, end in scan.index_map.values())
    refuse_spike_sources(context.network, groups)
    models = [population_model(context, group) for group in groups]
    scan.neuron_name = one_neuron_model(context.network, groups, models)
    scan.cv["neuron_name"] = scan.neuron_name
