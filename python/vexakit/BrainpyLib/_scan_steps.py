"""Whether a part of the network computes the step of the model the scan takes it for.

The scan takes a population, synapse or output part for a model of the kit's table by
its class (`_scan_models.taken_for`): BrainPy's own class of the model, a class derived
from one, or a class of the user's own named as the model (by its class name or the
letters of its own name). BrainPy's own class in BrainPy's default (non-batching) mode is
that model. Any other part is stepped here once, in its own mode, from states and inputs
sampled over the model's range (a part of fewer neurons than the samples from each slice
of them in turn), beside the model's own step with the part's constants:
BrainPy's class of the model in the default mode, or, for the kit's own models that
BrainPy ships no class of, the table's update functions (`eqbank`). Where the two agree
to float32 rounding the part is that model; where they do not, it is refused naming the
part, the model and the first state that differs, with both values. A batch of more than
one trial is refused first: a chip runs one trial.

Both steps are traced (`jax.make_jaxpr`, which compiles nothing) and evaluated with
NumPy (`_numpy_program`): a step run by JAX would compile a program for each operation,
costing more than the whole scan. The part's states, its attributes, its input functions
and BrainPy's random generator are as they were afterwards.
"""

from __future__ import annotations

import contextlib
import inspect
import itertools
from dataclasses import dataclass
from typing import Callable

import brainpy as bp
import brainpy.math as bm
import jax
import jax.numpy as jnp
import numpy as np
from brainpy.dyn.projections.utils import _get_return
from brainpy.integrators.ode.generic import name2method as _ode_methods

from vexakit.BrainpyLib import eqbank as _eqbank
from vexakit.BrainpyLib import models as _models
from vexakit.BrainpyLib._numpy_program import evaluate
from vexakit.BrainpyLib._scan_models import UnsupportedModelError
from vexakit.BrainpyLib.scan_inputs import _step_shared

SAMPLES = 64  # sampled neurons (or synapses) a check steps
_SEED = 73
_F32 = np.float32
# Agreement to float32 rounding: within a few dozen units in the last place of the value,
# or a thousandth of the step's change (two ways of writing one equation round apart, and
# a removable singularity such as HH's (V + 40) / (1 - exp(-(V + 40) / 10)) loses digits
# near it, which a change of the model does not hide in).
_ULPS, _OF_CHANGE = 32, 1e-3
# The time of the sampled step; refractory neurons spiked a few steps before it.
_T = 1000.0
_NEVER = -1e7  # BrainPy's t_last_spike of a neuron that has not spiked
# Potentials below the rest a sample reaches, by the constant each model has for it.
_REST_KEYS = ("V_rest", "V_reset", "c", "EL", "E_l", "E_Leak")


class ModelStepError(UnsupportedModelError):
    """A part taken for a model of the kit's table whose own step computes another."""


class UnsupportedModeError(NotImplementedError):
    """A part in a computing mode no chip runs: a batch of several trials."""


_names = itertools.count()


def _fresh_name(model: str) -> str:
    # A name of its own, so that the reference takes none of BrainPy's default names
    # (LifRef3 ...) from the models the user builds after the scan.
    return f"vexakit_step_{model}_{next(_names)}"


def check_batch(part, who: Callable[[], str]) -> None:
    """Refuses a part that runs a batch of more than one trial: a chip runs one."""
    mode = getattr(part, "mode", None)
    size = getattr(mode, "batch_size", 1) if isinstance(mode, bm.BatchingMode) else 1
    if size is not None and int(size) > 1:
        raise UnsupportedModeError(
            f"{who()} runs a batch of {int(size)} trials ({mode}): a chip runs one trial of "
            f"a network, and would hold trial 0 alone; build the network in BrainPy's "
            f"default mode (bm.nonbatching_mode), or with batch_size=1")


def needs_check(part, reason: str) -> bool:
    """Whether the scan steps `part` to know it is its model: any but BrainPy's own class
    of the model (`reason` empty) in BrainPy's default mode."""
    return bool(reason) or not isinstance(getattr(part, "mode", bm.nonbatching_mode),
                                          bm.NonBatchingMode)


# --- stepping a part -------------------------------------------------------------------------

class _Probe:
    """The input a population's step takes, given in place of its own input functions (the
    projections' outputs, which read synapses the check does not step, and the user's
    currents): a current x and a synaptic input g * (E - V). A network steps a population
    without an argument, its inputs all coming through these functions, and so does the
    check: it shows how the part takes its input."""

    def __init__(self):
        self.x = self.g = self.E = 0.0

    def __call__(self, V, *args, **kwargs):
        return self.x + self.g * (self.E - V)


@contextlib.contextmanager
def _left_as_found(part=None):
    """The part (and its nodes) as they were after the block, if one is given: its
    variables, attributes and input functions; and BrainPy's random generator."""
    nodes, variables = [], []
    if part is not None:
        try:
            nodes = list(part.nodes().unique().values())
            variables = list(part.vars().unique().values())
        except Exception:  # an object without BrainPy's nodes: only itself
            nodes = [part]
    saved = [v.value for v in variables]
    attributes = [(node, dict(vars(node))) for node in nodes]
    key = bm.random.DEFAULT.value
    try:
        yield
    finally:
        for var, value in zip(variables, saved):
            var.value = value
        for node, before in attributes:
            own = vars(node)
            for name in [name for name in own if name not in before]:
                del own[name]
            for name, value in before.items():
                if own.get(name, before) is not value:
                    own[name] = value
        bm.random.DEFAULT.value = key


def _shaped(values, shape, dtype) -> np.ndarray:
    """`values` repeated over `shape`, in `dtype`."""
    size = int(np.prod(shape, dtype=np.int64))
    return np.resize(np.asarray(values), size).reshape(shape).astype(dtype)


def _like(values, variable) -> np.ndarray:
    """`values` repeated over the shape and dtype of a part's `variable`."""
    return _shaped(values, tuple(np.shape(variable)), np.dtype(variable.dtype))


@dataclass
class _Stepped:
    """The part's states after its step (flattened), and what its call returned."""

    states: dict
    returned: np.ndarray | None


def _traced(function, *args) -> list[np.ndarray]:
    """function(*args) traced and evaluated with NumPy; run by JAX where it cannot be traced
    (a step that branches on its values)."""
    return _traced_over(function, [args])[0]


def _traced_over(function, arg_sets: list) -> list[list[np.ndarray]]:
    """function(*args) for each args of `arg_sets` (arrays of one shape), traced once on
    the first and the program evaluated with NumPy on each; run by JAX where it cannot be
    traced."""
    try:
        closed = jax.make_jaxpr(function)(*arg_sets[0])
    except Exception:
        results = []
        for args in arg_sets:
            out = function(*jax.tree_util.tree_map(jnp.asarray, args))
            results.append([np.asarray(v) for v in jax.tree_util.tree_leaves(out)])
        return results
    return [evaluate(closed, *jax.tree_util.tree_leaves(args)) for args in arg_sets]


def _step(make: Callable, given: dict, read: tuple, call: Callable, inputs: tuple,
          keep=None, probe: _Probe | None = None, probed=(0.0, 0.0, 0.0)) -> _Stepped:
    """One step of the part `make()` gives: its variables named in `given` set to those
    arrays, `call(part, *inputs)`, and the variables named in `read` after it; with `probe`
    (giving it `probed`, its x, g and E) as the part's only input function. `make` gives
    the user's part itself (`keep`, left as found), or builds the model's reference inside
    the trace, where building computes nothing."""
    return _steps(make, [(given, inputs, probed)], read, call, keep, probe)


def _steps(make: Callable, starts: list, read: tuple, call: Callable, keep=None,
           probe: _Probe | None = None, size: int | None = None) -> _Stepped:
    """`_step` from each (given, inputs, probed) of `starts` (arrays of the same shapes),
    the part traced once; the states and the returned values of all, one after another
    (a single value returned taken for each of `size`, where given)."""
    names = tuple(starts[0][0])

    def step(start, args, probed):
        part = make()
        for name, value in zip(names, start):
            getattr(part, name).value = value
        if probe is not None:
            probe.x, probe.g, probe.E = probed
            vars(part)["_current_inputs"] = {"vexakit probe": probe}
            vars(part)["_delta_inputs"] = {}
        returned = call(part, *args)
        out = [getattr(part, name).value for name in read]
        return out, (jnp.asarray(returned) if returned is not None else jnp.zeros(()))

    arg_sets = [([given[n] for n in names], list(inputs), list(probed))
                for given, inputs, probed in starts]
    with _left_as_found(keep), _step_shared(0, _T):
        results = _traced_over(step, arg_sets)
    states = {name: np.concatenate([np.asarray(values[k]).reshape(-1) for values in results])
              for k, name in enumerate(read)}
    returned = [np.asarray(values[len(read)]).reshape(-1) for values in results]
    if size is not None:
        returned = [np.broadcast_to(r, (size,)) if r.size == 1 else r for r in returned]
    returned = np.concatenate(returned)
    return _Stepped(states, returned)


def _slices(size: int) -> list[slice]:
    """The samples a part of `size` neurons (or synapses) is stepped from, a part's worth
    at a time: every sample, however few the part holds (a population of one is stepped
    from each sample in turn); one empty step for a part of none."""
    if size <= 0:
        return [slice(0, 0)]
    return [slice(first, first + size) for first in range(0, SAMPLES, size)]


def _built(make: Callable, names: Callable) -> tuple:
    """(the part `make()` builds, its states `names(part)` as built): built inside a trace,
    which computes nothing, the states evaluated with NumPy. The part is for its names,
    classes and methods only: its variables hold the trace's values."""
    found = []

    def build():
        part = make()
        found.append(part)
        return [getattr(part, name).value for name in names(part)]

    with _left_as_found():
        values = _traced(build)
    part = found[0]
    return part, dict(zip(names(part), values))


# --- comparing -------------------------------------------------------------------------------

def _differing(own: np.ndarray, table: np.ndarray, start) -> np.ndarray:
    """Where the part's values `own` and the table's `table` do not agree to float32
    rounding (a spike or flag where they differ at all)."""
    if table.dtype == bool or own.dtype == bool:
        return (own != 0) != (table != 0)
    a, b = own.astype(np.float64), table.astype(np.float64)
    s = np.zeros_like(b) if start is None else np.asarray(start, np.float64)[:b.size]
    scale = np.maximum(np.abs(a), np.abs(b)).astype(_F32)
    tolerance = _ULPS * np.spacing(scale).astype(np.float64) + _OF_CHANGE * np.abs(b - s)
    same = (np.abs(a - b) <= tolerance) | (np.isnan(a) & np.isnan(b))
    return ~same


def _first_difference(names, own: dict, table: dict, start: dict):
    """(state, sample) of the first state, in order, where the part and the table differ,
    at the sample where they differ most; None where they agree."""
    for name in names:
        b = np.asarray(table[name]).reshape(-1)
        a = np.asarray(own[name]).reshape(-1)[:b.size]
        b = b[:a.size]
        differ = _differing(a, b, start.get(name))
        if differ.any():
            gap = np.where(differ, np.abs(a.astype(np.float64) - b.astype(np.float64)), -1.0)
            gap = np.nan_to_num(gap, nan=np.inf)
            return name, int(np.argmax(gap))
    return None


def _number(value) -> str:
    value = np.asarray(value).reshape(-1)[0]
    if value.dtype == bool:
        return "a spike" if value else "no spike"
    return f"{float(value):.7g}"


# --- neurons ---------------------------------------------------------------------------------

def _reference_class(model: str):
    cls = getattr(bp.dyn, model, None)
    return cls if isinstance(cls, type) else None


def _method_for_reference(method) -> str:
    """The method the reference steps with: the part's, where BrainPy registers it; else
    forward Euler, which the chips compute for a method they do not know."""
    return method if isinstance(method, str) and method in _ode_methods else _eqbank.EULER


def _range(values) -> tuple[float, float]:
    """Where to sample a state other than V from its initial values: a gate's 0 to 1, else
    10 either side of them."""
    values = np.asarray(values, dtype=float).reshape(-1)
    if values.size and np.all((values >= 0.0) & (values <= 1.0)):
        return 0.0, 1.0
    middle = float(np.median(values)) if values.size else 0.0
    return middle - 10.0, middle + 10.0


@dataclass
class _NeuronSamples:
    """The sampled start of a neuron's step: its states, the input current x, the probe's
    synaptic input, and for a refractory model the time since its last spike."""

    states: dict
    x: np.ndarray
    g: np.ndarray
    E: np.ndarray
    since_spike: np.ndarray | None


def _neuron_samples(model: str, constants: dict, initial: dict, refractory: bool,
                    probed: bool) -> _NeuronSamples:
    rng = np.random.default_rng(_SEED)
    rests = [float(constants[k]) for k in _REST_KEYS if isinstance(constants.get(k), (int, float))]
    low = min(rests) - 10.0 if rests else -80.0
    high = float(constants["V_th"]) + 2.0 if isinstance(constants.get("V_th"), (int, float)) \
        else 40.0
    states = {}
    for name, values in initial.items():
        lo, hi = (low, high) if name == "V" else _range(values)
        states[name] = rng.uniform(lo, hi, SAMPLES).astype(_F32)
    x = rng.uniform(-10.0, 20.0, SAMPLES).astype(_F32)
    g = (rng.uniform(0.0, 0.5, SAMPLES) if probed else np.zeros(SAMPLES)).astype(_F32)
    E = rng.choice(np.array([0.0, -80.0], _F32), SAMPLES)
    since = None
    if refractory:
        dt = _F32(bm.get_dt())
        hold = _eqbank.refractory_steps(constants.get("tau_ref", 0.0), float(dt))
        steps = rng.integers(0, hold + 3, SAMPLES)
        # The end of the hold, where BrainPy's comparison decides, among them.
        steps[:8] = np.maximum([hold - 1, hold, hold + 1, hold + 2] * 2, 0)
        steps = steps.astype(_F32)
        spiked = rng.random(SAMPLES) < 0.5
        spiked[:8] = True
        since = np.where(spiked, steps * dt, _F32(_T - _NEVER)).astype(_F32)
    return _NeuronSamples(states, x, g, E, since)


def _neuron_call(part):
    part.update()


def _reference_maker(model: str, constants: dict, method, **fixed) -> Callable:
    """A maker of BrainPy's class of `model` in the default mode, with the part's constants
    and method and a name of its own; a population's V starts at 0 rather than at a draw
    (which the trace could not compute without JAX)."""
    cls = _reference_class(model)
    accepted = inspect.signature(cls.__init__).parameters
    kwargs = {k: v for k, v in constants.items() if k in accepted}
    if "V_initializer" in accepted:
        kwargs["V_initializer"] = bp.init.ZeroInit()
    if "method" in accepted:
        kwargs["method"] = _method_for_reference(method)
    if "mode" in accepted:
        kwargs["mode"] = bm.nonbatching_mode
    return lambda: cls(**fixed, **kwargs, name=_fresh_name(model))


def _is_variable(part, name: str) -> bool:
    return isinstance(getattr(part, name, None), bm.Variable)


@dataclass
class _Table:
    """The model's own step from the sampled start: the model's states, the variables
    compared (states, spike, the time of the last spike), the start given, the samples,
    and the variables after the step (None where the part lacks a state to start from)."""

    states: tuple
    read: tuple
    given: dict
    samples: _NeuronSamples
    after: dict | None


def _brainpy_neuron(model: str, constants: dict, method, samples_of) -> _Table:
    make = _reference_maker(model, constants, method, size=SAMPLES)
    reference, initial = _built(make, lambda part: part.integral.variables)
    states = tuple(initial)
    refractory = _is_variable(reference, "t_last_spike")
    samples = samples_of(initial, refractory, True)
    given = dict(samples.states, spike=np.zeros(SAMPLES, bool))
    read = states + ("spike",)
    if refractory:
        given["t_last_spike"] = _F32(_T) - samples.since_spike
        read += ("t_last_spike",)
    stepped = _step(make, given, read, _neuron_call, (), None, _Probe(),
                    (samples.x, samples.g, samples.E))
    return _Table(states, read, given, samples, stepped.states)


def _kit_neuron(model: str, constants: dict, method, samples_of, part) -> _Table:
    """The table's step of one of the kit's own models (BrainPy ships no class of them),
    by its update functions; no synaptic probe: they take the synaptic current as their
    input I."""
    cv = dict(constants, dt=float(bm.get_dt()), method=method, I_input=0.0)
    funcs = _eqbank.v(model, cv)[0]
    steps = [funcs[k] for k in ("0", "1")] if "0" in funcs else [funcs]
    funcs = {name: f for step in steps for name, f in step.items()}
    states = tuple(funcs)
    initial = {n: np.asarray(getattr(part, n).value) for n in states if _is_variable(part, n)}
    samples = samples_of(initial, False, False)
    if len(initial) < len(states):
        return _Table(states, states, samples.states, samples, None)
    values = dict(samples.states, I=samples.x)
    after = {}
    for name, f in funcs.items():
        args = [values[a] for a in inspect.signature(f).parameters]
        after[name] = np.asarray(_traced(lambda *a, f=f: f(*a), *args)[0]).reshape(-1)
    return _Table(states, states, samples.states, samples, after)


def check_neuron(part, model: str, constants: dict, method, who: Callable[[], str],
                 reason: str, cache: dict | None = None) -> tuple[str, ...]:
    """The states of `model` where the population `part` computes its step; else refuses it
    (`ModelStepError`). `constants`: the model's constants as the scan read them of the
    part (one number each); `method`: the part's integration method; `reason`: why the
    part was taken for the model ("" for BrainPy's own class); `cache` keeps the model's
    steps for the scan's other populations of the same model and constants."""
    def samples_of(initial, refractory, probed):
        return _neuron_samples(model, constants, initial, refractory, probed)

    brainpy_ships = _reference_class(model) is not None
    key = ("neuron", model, tuple(sorted(constants.items())), method)
    if brainpy_ships and cache is not None and key in cache:
        table = cache[key]
    elif brainpy_ships:
        table = _brainpy_neuron(model, constants, method, samples_of)
        if cache is not None:
            cache[key] = table
    else:
        table = _kit_neuron(model, constants, method, samples_of, part)
    missing = [name for name in table.read if not _is_variable(part, name)]
    if missing:
        _refuse_missing(part, model, who, reason, missing, "neuron")
    starts = []
    for at in _slices(np.size(part.V)):
        given = {name: _like(value[at], getattr(part, name))
                 for name, value in table.given.items()}
        if _is_variable(part, "input"):  # BrainPy's older classes add the run's input
            given["input"] = _like(0.0, part.input)
        probed = [_like(value[at], part.V) for value in (table.samples.x, table.samples.g,
                                                          table.samples.E)]
        starts.append((given, (), probed))
    try:
        own = _steps(lambda: part, starts, table.read, _neuron_call, part, _Probe())
    except Exception as error:
        raise ModelStepError(
            f"{who()} is taken for the neuron model {model} ({_reason_text(part, reason)}), "
            f"but stepping it once from sampled states failed ({type(error).__name__}: "
            f"{error}): {_way(model, 'neuron')}") from error
    found = _first_difference(table.read, own.states, table.after, table.given)
    if found is not None:
        name, k = found
        start = _neuron_start(table.states, table.samples, k, brainpy_ships)
        # The soft reset is named where it is what differs: stepped with the hard reset,
        # the part computes the model's step. (Not every class reads spk_reset.)
        soft = _soft_reset(part, model) and _first_difference(
            table.read, _hard_reset_step(part, starts, table.read).states, table.after,
            table.given) is None
        raise ModelStepError(_step_refusal(part, model, who, reason, name, k, own.states,
                                           table.after, start, "neuron", soft))
    return table.states


def _neuron_start(states, samples: _NeuronSamples, k: int, probed: bool) -> str:
    parts = [f"{name} {_number(samples.states[name][k:])}" for name in states]
    synaptic = (f" and a synaptic conductance {_number(samples.g[k:])} toward "
                f"{_number(samples.E[k:])} mV" if probed else "")
    parts.append(f"an input current {_number(samples.x[k:])}{synaptic} through its input "
                 f"functions")
    if samples.since_spike is not None:
        since = samples.since_spike[k]
        parts.append("no spike before" if since > 1e6 else
                     f"{_number(since)} ms since its last spike")
    return ", ".join(parts)


# --- synapses and outputs ----------------------------------------------------------------------

def _given(syn, w):
    return syn.update(w)


def _added(syn, w):
    syn.add_current(w)
    return syn.update()


def _informing(call):
    """`call`, then the value of the synapse's return_info(), which FullProjAlignPreDSMg
    hands its output in place of what the update returns."""
    def step(syn, w):
        call(syn, w)
        return _get_return(syn.return_info())
    return step


def check_synapse(part, model: str, constants: dict, method, added: bool,
                  who: Callable[[], str], reason: str, cache: dict | None = None,
                  informs: bool = False) -> None:
    """Refuses the synapse part `part` (`ModelStepError`) where it does not compute the
    step of `model` with the given constants and method (as `check_neuron`), stepped as
    its projection steps it: its weights added by add_current before an update without
    input where `added` (FullProjAlignPostMg, whose synapse is aligned to the postsynaptic
    population), else given to its update (the other forms); and where what it hands its
    projection's output is not the model's: what its update returns, or with `informs`
    (FullProjAlignPreDSMg) its return_info()."""
    how, call = (("add_current given the input, then its update", _added) if added
                 else ("its update given the input", _given))
    handed = ("return_info()" if informs else "update's return") + \
        " (what its projection hands the output)"
    if informs:
        call = _informing(call)
    key = ("synapse", model, tuple(sorted(constants.items())), method, added, informs)
    if cache is not None and key in cache:
        states, start, w, table = cache[key]
    else:
        make = _reference_maker(model, constants, method, size=SAMPLES)
        _, initial = _built(make, lambda syn: syn.integral.variables)
        states = tuple(initial)
        rng = np.random.default_rng(_SEED)
        # NMDA's g saturates at 1; x and Expon's g take any sum of weights.
        start = {name: rng.uniform(0.0, 1.0 if len(states) > 1 and name == states[0] else 1.5,
                                   SAMPLES).astype(_F32) for name in states}
        w = rng.uniform(-1.0 if added else 0.0, 1.0 if added else 2.0, SAMPLES).astype(_F32)
        stepped = _step(make, start, states, call, (w,))
        table = dict(stepped.states, **{handed: stepped.returned})
        if cache is not None:
            cache[key] = states, start, w, table
    missing = [name for name in states if not _is_variable(part, name)]
    if missing:
        _refuse_missing(part, model, who, reason, missing, "synapse")
    like = getattr(part, states[0])
    starts = [({n: _like(v[at], getattr(part, n)) for n, v in start.items()},
               (_like(w[at], like),), (0.0, 0.0, 0.0)) for at in _slices(np.size(like))]
    try:
        stepped = _steps(lambda: part, starts, states, call, part, size=np.size(like))
    except Exception as error:
        raise ModelStepError(
            f"{who()} is taken for the synapse model {model} ({_reason_text(part, reason)}), "
            f"but stepping it once by {how} failed ({type(error).__name__}: {error}): "
            f"{_way(model, 'synapse')}") from error
    own = dict(stepped.states, **{handed: stepped.returned})
    found = _first_difference(states + (handed,), own, table, start)
    if found is not None:
        name, k = found
        text = ", ".join(f"{n} {_number(start[n][k:])}" for n in states)
        raise ModelStepError(_step_refusal(
            part, model, who, reason, name, k, own, table,
            f"{text} and the input {_number(w[k:])} ({how})", "synapse"))


def _output_call(out, g, V):
    out.bind_cond(g)
    return out(V)


def check_output(part, model: str, constants: dict, size: int, who: Callable[[], str],
                 reason: str, cache: dict | None = None) -> None:
    """Refuses the output part `part` (`ModelStepError`) where the current it gives a
    postsynaptic population of `size` neurons from a conductance and V is not that of
    `model` with the given constants."""
    rng = np.random.default_rng(_SEED)
    g = rng.uniform(0.0, 1.5, SAMPLES).astype(_F32)
    V = rng.uniform(-80.0, 0.0, SAMPLES).astype(_F32)
    key = ("output", model, tuple(sorted(constants.items())))
    if cache is not None and key in cache:
        table = cache[key]
    else:
        table = _step(_reference_maker(model, constants, None), {}, (), _output_call,
                      (g, V)).returned
        if cache is not None:
            cache[key] = table
    size = max(int(size), 1)
    starts = [({}, (_shaped(g[at], (size,), _F32), _shaped(V[at], (size,), _F32)),
               (0.0, 0.0, 0.0)) for at in _slices(size)]
    try:
        own = _steps(lambda: part, starts, (), _output_call, part, size=size).returned
    except Exception as error:
        raise ModelStepError(
            f"{who()} is taken for the output model {model} ({_reason_text(part, reason)}), "
            f"but computing its current failed ({type(error).__name__}: {error}): "
            f"{_way(model, 'output')}") from error
    found = _first_difference(("current",), {"current": own}, {"current": table}, {})
    if found is not None:
        _, k = found
        raise ModelStepError(_step_refusal(
            part, model, who, reason, "current", k, {"current": own}, {"current": table},
            f"a conductance {_number(g[k:])} at V {_number(V[k:])}", "output"))


# --- refusals --------------------------------------------------------------------------------

def _reason_text(part, reason: str) -> str:
    if reason:
        return reason
    return f"BrainPy's own class of it, in {getattr(part, 'mode', 'its mode')}"


def _way(model: str, kind: str) -> str:
    """What the chips compute, and how to build the part so."""
    if _reference_class(model) is None:
        return (f"the chips compute {model}'s own step (the kit's update functions of it): "
                f"give its class that step")
    part = {"neuron": "population", "synapse": "synapse", "output": "output"}[kind]
    return (f"the chips compute {model}'s own step: build the {part} with bp.dyn.{model}, or "
            f"give its class {model}'s step")


def _refuse_missing(part, model, who, reason, missing, kind):
    held = getattr(getattr(part, "integral", None), "variables", None)
    own = f" (it integrates {', '.join(held)})" if held else ""
    states = "states" if len(missing) > 1 else "state"
    raise ModelStepError(
        f"{who()} is taken for the {kind} model {model} ({_reason_text(part, reason)}), but "
        f"it holds no {states} {', '.join(missing)}, which {model}'s step computes{own}; "
        f"{_way(model, kind)}")


def _soft_reset(part, model: str) -> bool:
    described = _models.neuron(model)
    return (isinstance(getattr(part, "mode", None), bm.TrainingMode)
            and getattr(part, "spk_reset", None) == "soft"
            and described is not None and described.reset is not None)


def _hard_reset_step(part, starts: list, read: tuple) -> _Stepped:
    """The population's step from `starts` with spk_reset='hard', its attribute as it was
    afterwards."""
    with _left_as_found(part):
        vars(part)["spk_reset"] = "hard"
        return _steps(lambda: part, starts, read, _neuron_call, part, _Probe())


def _step_refusal(part, model, who, reason, name, k, own, table, start, kind,
                  soft_reset: bool = False) -> str:
    ours, theirs = _number(np.asarray(own[name]).reshape(-1)[k:]), \
        _number(np.asarray(table[name]).reshape(-1)[k:])
    after = (f"from {start}, its {name} after one step is {ours} where {model}'s step "
             f"gives {theirs}")
    if soft_reset:
        reset = _models.NEURONS[model].reset.potential
        return (f"{who()} resets softly: in BrainPy's training mode its spk_reset='soft' "
                f"(that mode's default) lowers V by V_th - {reset} at a spike, where the "
                f"chips set V to {reset} ({after}); create the population with "
                f"spk_reset='hard' for the reset the chips compute")
    return (f"{who()} is taken for the {kind} model {model} ({_reason_text(part, reason)}), "
            f"but its own step computes another: {after}; {_way(model, kind)}")
