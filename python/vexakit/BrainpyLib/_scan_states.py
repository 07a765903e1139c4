"""The initial states of a network's populations: drawn as BrainPy's reset_state draws
them, after seeding its generator with the network's initState seed, or the states the
network holds where it has not run since it was built."""

from __future__ import annotations

import brainpy as bp
import brainpy.math as bm
import jax.numpy as jnp
import numpy as np
from brainpy.dyn.base import NeuDyn
from brainpy.initialize.generic import variable_

from vexakit.BrainpyLib._scan_parts import _has, _short, getAttribute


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
            and np.ndim(initializer.value) >= 1
            and np.size(initializer.value) == group.num):  # in a batch of one: (1, num)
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
