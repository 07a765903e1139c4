"""The initial states of a network's populations: drawn as BrainPy's reset_state draws
them, after seeding its generator with the network's initState seed, or the states the
network holds where it has not run since it was built; the first steps BrainPy holds each
neuron of a refractory population, from the clock t_last_spike it starts with; and what a
part's own reset_state starts its states at, which tells a network that has run from a
class that starts a state off its rest."""

from __future__ import annotations

import brainpy as bp
import brainpy.math as bm
import jax.numpy as jnp
import numpy as np
from brainpy.dyn.base import NeuDyn
from addict import Dict as AttrDict
from brainpy.initialize.generic import variable_

from vexakit.BrainpyLib import eqbank as _eqbank
from vexakit.BrainpyLib import models as _models
from vexakit.BrainpyLib._code_check.user_code import method_place
from vexakit.BrainpyLib._scan.constants import spread_text, value_text
from vexakit.BrainpyLib._scan.parts import (can_read, full_label, getAttribute, short_label,
                                            with_article)
from vexakit.BrainpyLib._scan.steps import left_as_found
from vexakit.BrainpyLib.connection_matrix import check_initial_states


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
    - A state the model table's `starts_at_v` names (Izhikevich's u) without an
      initialiser starts at its constant times V (b * V); BrainPy's reset_state keeps
      that as a OneInit holding one value per neuron in place of the missing initialiser,
      which a OneInit written by the user (one value for all) is told apart from.
    """
    if V is None:
        return None
    if initializer is None:
        steady = getattr(group, name + "_inf", None)
        return np.asarray(steady(jnp.asarray(V))).reshape(-1) if callable(steady) else None
    factor = _starts_at_v(group, name)
    if (factor is not None and isinstance(initializer, bp.init.OneInit)
            and np.ndim(initializer.value) >= 1
            and np.size(initializer.value) == group.num):  # in a batch of one: (1, num)
        return np.asarray(getattr(group, factor) * jnp.asarray(V)).reshape(-1)
    return None


def _starts_at_v(group, name: str) -> str | None:
    """The constant by which BrainPy's reset_state of `group` multiplies V to start state
    `name` (the model table's `starts_at_v`), where `group` is of BrainPy's classes of that
    family; else None."""
    for family in _models.FAMILIES:
        factor = dict(family.starts_at_v).get(name)
        classes = tuple(c for c in (getattr(bp.dyn, family.name + v, None)
                                    for v in family.variants) if isinstance(c, type))
        if factor is not None and isinstance(group, classes):
            return factor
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


class ResetStates:
    """What each part's own reset_state() starts its states at, found by calling it and
    then putting back everything it changed: the part's attributes and those of the
    nodes under it, the values of its Variables and BrainPy's generator. A part whose
    reset_state cannot be called so gives None. Each part is reset once a scan."""

    def __init__(self):
        self._found: dict[int, dict | None] = {}

    def of(self, part) -> dict[str, np.ndarray] | None:
        if id(part) not in self._found:
            self._found[id(part)] = _reset_states(part)
        return self._found[id(part)]


def _reset_states(part) -> dict[str, np.ndarray] | None:
    try:
        with left_as_found(part):
            part.reset_state()
            return {name: np.asarray(var.value) for name, var in _states_of(part).items()}
    except Exception:  # noqa: BLE001 - its own reset_state fails: nothing to compare with
        return None


def _states_of(part) -> dict:
    return {name: var for name, var in vars(part).items() if isinstance(var, bm.Variable)}


def _moved(var, reset: dict | None, name: str) -> bool:
    """Whether a state holds other than its part's reset_state starts it at (other than
    its rest 0, where that start is unknown)."""
    held = np.asarray(var.value)
    start = None if reset is None else reset.get(name)
    if start is None or np.shape(start) != held.shape:
        return bool(np.any(held != 0))
    return not np.array_equal(held, start, equal_nan=held.dtype.kind == "f")


def _stepped(network, groups, projections, resets: ResetStates) -> str:
    """What shows that the network has run (or its states were set by hand) since it was
    built: a spike set, or a synapse state other than its part's reset_state starts it
    at; "" where nothing does."""
    for group in groups:
        spike = getattr(group, "spike", None)
        if isinstance(spike, bm.Variable) and np.any(np.asarray(spike.value)) \
                and _moved(spike, resets.of(group), "spike"):
            return f"population {short_label(network, group, NeuDyn)} holds spikes"
    for proj, syn in _synapse_parts(projections):
        reset = resets.of(syn)
        for name, var in _states_of(syn).items():
            if _moved(var, reset, name):
                return (f"the synapse state {name.lstrip('_')} of projection "
                        f"{short_label(network, proj)} is off its rest")
    return ""


def _synapse_parts(projections):
    for proj in projections:
        try:
            yield proj, getAttribute(proj, "syn")
        except Exception:  # noqa: BLE001 - a projection without one holds no such state
            continue


def own_start_warnings(network, projections, resets: ResetStates, taken=None) -> list[str]:
    """A warning for each synapse state that its part's own reset_state starts off the
    rest 0, which every chip starts a synapse state at: the network has not run, but its
    run starts elsewhere than the chip's. A part taken (`taken`, the scan's models by part)
    for a model the chips do not run is refused already: nothing of it is warned of."""
    said = []
    for proj, syn in _synapse_parts(projections):
        reset = resets.of(syn)
        model = (taken or {}).get(id(syn), (None,))[0]
        if reset is None or (taken is not None and _models.synapse(model) is None):
            continue
        for name, var in _states_of(syn).items():
            start = reset.get(name)
            if start is None or _moved(var, reset, name) or not np.any(start != 0):
                continue
            said.append(
                f"The synapse part {syn.name} ({with_article(type(syn).__name__)}) of "
                f"projection {short_label(network, proj)} starts its state "
                f"{name.lstrip('_')} at {_start_text(start)} in its class's own reset_state"
                f"{method_place(syn, 'reset_state')}, not at the rest 0: "
                f"every chip starts the states of a synapse at 0 (and holds none of a "
                f"class's own), so where its step reads {name.lstrip('_')} the chip's run "
                f"parts from BrainPy's from the first step; start {name.lstrip('_')} at 0 "
                f"in reset_state for a run the chip follows")
    return said


def _start_text(values) -> str:
    flat = np.unique(np.asarray(values).reshape(-1))
    return repr(flat[0].item()) if flat.size == 1 else value_text(values)


# How far a neuron's first free step is looked for: 2**31 steps, past any run a chip
# counts.
RUN_STEPS = 2 ** 31


def initial_holds(t_last_spike, tau_ref, dt) -> np.ndarray:
    """Per neuron, the first steps of a run that BrainPy holds it refractory: the steps i
    from 0 at which (t - t_last_spike) <= tau_ref, t = i * dt, computed in the type the
    network holds t_last_spike in (float32, or float64 under x64), as BrainPy's step
    computes it. The test holds on the steps before the first free one (t only grows), so
    a neuron free at step 0 is free throughout (0: one that has not spiked, or NaN); for
    the neurons held at step 0 alone, a search by halves finds the first free step
    (RUN_STEPS for a neuron held throughout)."""
    last = np.asarray(t_last_spike).reshape(-1)
    real = last.dtype if last.dtype.kind == "f" else np.dtype(np.float32)
    last = last.astype(real, copy=False)
    step, period = real.type(dt), real.type(tau_ref)
    holds = np.zeros(last.size, np.int64)
    with np.errstate(invalid="ignore", over="ignore"):
        held = np.flatnonzero((real.type(0) * step - last) <= period)
        if not held.size:
            return holds
        last = last[held]
        first, beyond = np.zeros(held.size, np.int64), np.full(held.size, RUN_STEPS, np.int64)
        while np.any(first < beyond):
            middle = (first + beyond) // 2
            still = (middle.astype(real) * step - last) <= period
            first = np.where(still & (first < beyond), middle + 1, first)
            beyond = np.where(still, beyond, middle)
    holds[held] = first
    return holds


def _stepped_warning(why: str, seed: int) -> str:
    return (f"The network has run since it was built ({why}): the states it holds are not "
            f"those a run of it starts from, so the chip gets the initial states netscan "
            f"draws after seeding BrainPy's generator with the initState seed {seed}, the "
            f"populations in the order the network declares them. Scan the network before "
            f"running it (the chip then starts from the initial states it holds, as a run of "
            f"it after the scan does)")


def _seed(network) -> int:
    """The seed of the initial states: item 1 of the network's `initState`."""
    if not can_read(network, "initState"):
        raise AttributeError(
            "The network has no initState, which seeds its random initial states: set "
            "net.initState = (0, seed) before the scan, seed an integer")
    state = network.initState
    try:
        return int(state[1])
    except (TypeError, IndexError, ValueError):
        raise TypeError(f"initState must be (0, seed) with an integer seed, not {state!r}") \
            from None


def state_names(func) -> list:
    """The state names of a neuron model's update functions (item 0 of `eqbank.v`): the
    keys of its mapping or, where the first key is "0", those of its two steps'."""
    keys = list(func[0].keys())
    if keys[0] == "0":
        return list(func[0]["0"].keys()) + list(func[0]["1"].keys())
    return keys


def initial_hold(group, model: str, constants: dict, label: str,
                 resets: ResetStates | None) -> np.ndarray:
    """The first steps of the run BrainPy holds each neuron of a refractory population
    (`initial_holds`), from the t_last_spike it holds, or from the one its class's
    reset_state starts (`resets`, for a network that has run); zeros for a population
    that holds no refractory clock."""
    free = np.zeros(int(group.num), np.int64)
    held = getattr(group, "t_last_spike", None)
    if not _models.NEURONS[model].refractory or not isinstance(held, bm.Variable):
        return free
    last = held.value
    if resets is not None:
        last = (resets.of(group) or {}).get("t_last_spike", free - 1e7)
    if np.size(last) != free.size:
        return free
    holds = initial_holds(last, constants["tau_ref"], bm.get_dt())
    always = holds >= RUN_STEPS
    if always.any():
        raise ValueError(
            f"population {label} holds {int(always.sum())} of its neurons refractory "
            f"through every step of a run (t_last_spike{spread_text(np.asarray(last)[always])}"
            f", tau_ref {constants['tau_ref']} ms): the chip counts each neuron's hold "
            f"in steps from the run's start; give them a finite t_last_spike (no "
            f"later than the run's start, t = 0, for a hold of at most tau_ref)")
    return holds


# The type a value of each kind of array takes as a Python number, and so the type of an
# array made of such numbers.
_AS_NUMBER = {"b": np.bool_, "i": np.int64, "u": np.int64, "f": np.float64, "c": np.complex128}


def _joined(parts: list) -> np.ndarray:
    """The values of `parts` (arrays of one dimension) end to end, in the type an array of
    them as Python numbers takes: an integer state that fits in 64 bits as int64, a real
    one as float64, whatever its own width."""
    kinds = [np.asarray(p).dtype.kind for p in parts]
    if not sum(np.size(p) for p in parts) or any(k not in _AS_NUMBER for k in kinds) or any(
            k == "u" and p.size and p.max() > np.iinfo(np.int64).max
            for k, p in zip(kinds, parts)):
        return np.array([x for p in parts for x in np.asarray(p).tolist()])
    kind = np.result_type(*(_AS_NUMBER[k] for k in kinds))
    return np.concatenate([np.asarray(p).astype(kind, copy=False) for p in parts])


def initial_states(scan) -> None:
    """Sets the scan's `parameterInit` (per state of the neuron model, its initial value
    for every neuron in network order) and `initial_hold`. The chip starts where a run of
    the network starts: from the states it holds, unless it has run already and holds
    them no more (then from the draw after seeding BrainPy's generator with the network's
    initState seed, which a warning says). Each population whose start the chip cannot
    hold is refused."""
    context = scan.context
    refusals, before = context.refusals, len(context.refusals)
    seed = _seed(context.network)
    bm.random.seed(seed)
    parameterInit = AttrDict()
    groups = context.read_groups
    projections = scan.read_projections.values()
    resets = ResetStates()
    stepped = _stepped(context.network, groups, projections, resets)
    holds = []
    names_of: dict = {}  # the state names of each model, its update functions made once
    for group in groups:
        model = context.taken[id(group)][0]
        label = full_label(context.network, group, NeuDyn)
        # Each variable once per group: a name listed by two update steps would
        # otherwise add the group's values twice and misplace every later group.
        if model not in names_of:
            names_of[model] = dict.fromkeys(state_names(_eqbank.v(model, scan.cv)))
        names = names_of[model]
        drawn = _initial_states(group, names)
        for name in names:
            values = drawn[name] if stepped else _held_state(group, name, drawn[name])
            parameterInit.setdefault(name, []).append(values)
        with refusals.kept():
            holds.append(initial_hold(group, model, context.constants[id(group)], label,
                                      resets if stepped else None))
    for name in list(parameterInit):
        parameterInit[name] = _joined(parameterInit[name])
    check_initial_states(parameterInit)
    if len(refusals) > before:
        return
    scan.parameterInit = parameterInit
    scan.initial_hold = np.concatenate(holds) if any(h.any() for h in holds) else None
    if stepped:
        context.warn(_stepped_warning(stepped, seed), scan.state_warnings)
    for text in own_start_warnings(context.network, projections, resets, context.taken):
        context.warn(text, scan.state_warnings)
