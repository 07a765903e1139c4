"""Whether a part of the network computes the step of the model the scan takes it for.

The scan takes a population, synapse or output part for a model of the kit's table by
its class (`_scan.models.taken_for`): BrainPy's own class of the model, a class derived
from one, or a class of the user's own named as the model (by its class name or the
letters of its own name). BrainPy's own class in BrainPy's default (non-batching) mode,
its methods as the class has them, is that model. Any other part is checked here on
programs: its whole step is traced as a network steps it (`jax.make_jaxpr`, which
computes nothing), with every variable it and its nodes own, its inputs (a population's
current and synaptic input through its input functions, a synapse's input, an output's
conductance and V) and the shared time t and step index i as the program's inputs; the
model's own step is traced the same way with the part's constants (BrainPy's class of
the model, or, for the kit's own models that BrainPy ships no class of, the table's
update functions, `eqbank`). The part is the model where both compute the same function
of those inputs (`_code_check`); where they do not, it is refused naming the part, the
model and what its step does otherwise, in the user's words. A batch of more than one
trial is refused first: a chip runs one trial.

One trace a part and one a model, whatever the number of neurons: the programs are
compared, never evaluated over the population. The part's states, its attributes, its
input functions and BrainPy's random generator are as they were afterwards.
"""

from __future__ import annotations

import contextlib
import inspect
import itertools
from dataclasses import dataclass
from typing import Callable

import brainpy as bp
import brainpy.math as bm
import brainstate
import jax
import jax.numpy as jnp
import numpy as np
from brainpy.dyn.projections.utils import _get_return
from brainpy.math.defaults import env as _shared_env
from brainpy.integrators.base import Integrator as _Integrator
from brainpy.integrators.ode.generic import name2method as _ode_methods

from vexakit.BrainpyLib import eqbank as _eqbank
from vexakit.BrainpyLib import models as _models
from vexakit.BrainpyLib._code_check.step_programs import (AFTER, RANDOM, Program, Words, compare,
                                                          regrouped_test)
from vexakit.BrainpyLib._code_check.user_code import UserConstants, filled
from vexakit.BrainpyLib._scan.models import UnsupportedModelError, replaced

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


# --- tracing a part's step -------------------------------------------------------------------------

@contextlib.contextmanager
def shared_step(i, t):
    """BrainPy's shared step index and time set to (i, t), as in a run, and put back as
    they were after (unset where they were unset)."""
    keys = ("i", "t")
    before = {k: _shared_env.settings[k] for k in keys if k in _shared_env.settings}
    try:
        bp.share.save(i=i, t=t)
        yield
    finally:
        for k in keys:
            _shared_env.settings.pop(k, None)
        _shared_env.settings.update(before)


def held_by(part) -> tuple[list, list]:
    """(the nodes, the variables) of `part` and its nodes, which a trace leaves as found."""
    try:
        return list(part.nodes().unique().values()), list(part.vars().unique().values())
    except Exception:  # an object without BrainPy's nodes: only itself
        return [part], []


@contextlib.contextmanager
def left_as_found(part=None, held=None):
    """The part (and its nodes) as they were after the block, if one is given (or what
    `held_by` found of it, `held`): its variables, attributes and input functions; and
    BrainPy's random generator."""
    nodes, variables = held or (held_by(part) if part is not None else ([], []))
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


@dataclass
class _Model:
    """The model's traced step, the outputs a part's step is compared on, and the states
    the model holds."""

    program: Program
    outputs: tuple
    states: tuple
    name: str


def _owned(part) -> dict:
    """The variables the part and its nodes own, by their names relative to it."""
    found: dict = {}
    for name, var in part.vars(method="relative").items():
        if all(var is not other for other in found.values()):
            found[name] = var
    return found


def abstract_of(value) -> jax.ShapeDtypeStruct:
    return jax.ShapeDtypeStruct(tuple(np.shape(value)), np.dtype(value.dtype))


def _state_key(name: str, inputs) -> str:
    """A state's name in a traced program: its own, or `self.name` where an input of the
    step bears that name (a state t or i of the part's own beside the shared time and
    step index, a state I beside the input current), so that the two stay apart."""
    return f"self.{name}" if name in inputs else name


def shared_step_inputs() -> dict:
    """The time t and step index i a network's step shares, as traced inputs."""
    return {"t": jax.ShapeDtypeStruct((), np.dtype(bm.float_)),
            "i": jax.ShapeDtypeStruct((), np.dtype(bm.int_))}


def trace_step(function: Callable, abstract: dict, keep=None, named=None, held=None) -> Program:
    """function(values) traced on the named inputs `abstract`: a program from them to the
    outputs the dict it returns names. `keep` (a part), its random generator and the
    shared t and i are left as found. A variable the step reads beyond them is named by
    `named(variable)` (its path in the network), else by its place. The user's constants
    it computes with are named among the nodes of `keep` (`held`)."""
    names, outputs = tuple(abstract), []
    if keep is not None and held is None:
        held = held_by(keep)

    def traced(*values):
        result = function(dict(zip(names, values)))
        outputs[:] = list(result)
        return [jnp.asarray(v) for v in result.values()]

    # BrainPy's variables are states of brainstate, whose tracing takes every state the
    # step reads beyond its arguments as an input of the program after them: BrainPy's
    # random generator, a variable the part does not own.
    with left_as_found(keep, held), shared_step(0, 0.0):
        closed, states = brainstate.transform.make_jaxpr(traced)(*abstract.values())
    extra = len(closed.jaxpr.invars) - len(names)
    read = [RANDOM if isinstance(state, brainstate.random.RandomState) else
            f"variable {(named and named(state)) or k}"
            for k, state in enumerate(states)] if extra == len(states) else \
        [f"variable {k}" for k in range(extra)]
    # The program's results: what `function` returns, then each state's value after.
    return Program(closed, names + tuple(read), tuple(outputs) + tuple(f"{r}{AFTER}" for r in read),
                   UserConstants(held[0]) if held is not None else None)


def _stepping(make: Callable, call: Callable, read: Callable, inputs, fixed=None) -> Callable:
    """A step of the part `make()` gives, from the named values: its variables set to
    theirs (`_state_key` among the names of the step's `inputs`; those `fixed` names to its
    number), the shared t and i to theirs, then `call(part, values)`; what
    `read(part, returned)` names."""
    fixed = fixed or {}

    def step(values):
        part = make()
        for name, var in _owned(part).items():
            if _state_key(name, inputs) in values:
                var.value = values[_state_key(name, inputs)]
            elif name in fixed:
                var.value = jnp.full(np.shape(var), fixed[name], var.dtype)
        with shared_step(values["i"], values["t"]):
            returned = call(part, values)
        return read(part, returned)
    return step


def _program_of(part, call: Callable, read: Callable, inputs: dict,
                fixed: dict | None = None, named=None) -> Program:
    """The user's part's step traced: every variable it owns (but those `fixed` to a
    number), `inputs` and the shared t and i its inputs."""
    fixed = fixed or {}
    inputs = {**inputs, **shared_step_inputs()}
    states = {_state_key(name, inputs): abstract_of(var) for name, var in _owned(part).items()
              if name not in fixed}
    return trace_step(_stepping(lambda: part, call, read, inputs, fixed), {**states, **inputs},
                  keep=part, named=named)


def _reference_program(make: Callable, call: Callable, read: Callable,
                       inputs: dict) -> tuple[Program, tuple]:
    """The model's reference `make()` builds traced as `_program_of` traces a part (built
    inside the trace, which computes nothing), and the names of its variables."""
    _, states = _built(make, lambda part: list(_owned(part)))
    inputs = {**inputs, **shared_step_inputs()}
    program = trace_step(_stepping(make, call, read, inputs),
                     {**{_state_key(name, inputs): like for name, like in states.items()},
                      **inputs})
    return program, tuple(_state_key(name, inputs) for name in states)


def _built(make: Callable, names: Callable) -> tuple:
    """(the part `make()` builds, the shape and dtype of each of its variables
    `names(part)`): built inside a trace, which computes nothing. The part is for its
    names, classes and methods only: its variables hold the trace's values."""
    found = []

    def build():
        part = make()
        found.append(part)
        owned = _owned(part)
        return [owned[name].value if name in owned else getattr(part, name).value
                for name in names(part)]

    with left_as_found():
        closed = jax.make_jaxpr(build)()
    part = found[0]
    return part, {name: jax.ShapeDtypeStruct(aval.shape, aval.dtype)
                  for name, aval in zip(names(part), closed.out_avals)}


def _traced_or_refused(trace: Callable, part, model: str, kind: str, who, reason: str):
    """trace(), or the refusal of a part whose step cannot be traced."""
    try:
        return trace()
    except Exception as error:
        raise ModelStepError(
            f"{who()} is taken for the {kind} model {model} ({_reason_text(part, reason)}), "
            f"but its step cannot be traced as a network steps it ({why_untraced(error)}): "
            f"{_way(model, kind, part)}") from error


def why_untraced(error: Exception) -> str:
    """Why a step could not be traced: in the kit's words where JAX's own text runs to a
    page (a choice made in Python on a traced value), else the error's kind and first
    line."""
    if isinstance(error, jax.errors.ConcretizationTypeError):
        return ("it decides in Python on a value its step computes, by an if, a while, "
                "bool(), int() or float() of it, which a step compiled as a network runs "
                "cannot; make such a choice with bm.where")
    lines = str(error).strip().splitlines()
    return f"{type(error).__name__}: {lines[0]}" if lines else type(error).__name__


# --- neurons ---------------------------------------------------------------------------------

def _reference_class(model: str):
    cls = getattr(bp.dyn, model, None)
    return cls if isinstance(cls, type) else None


def _method_for_reference(method) -> str:
    """The method the reference steps with: the part's, where BrainPy registers it; else
    forward Euler, which the chips compute for a method they do not know."""
    return method if isinstance(method, str) and method in _ode_methods else _eqbank.EULER


class _Probe:
    """The input a population's step takes, given in place of its own input functions (the
    projections' outputs, which read synapses the check does not step, and the user's
    currents): a current I and a synaptic input g_syn * (E_syn - V), each a traced input.
    A network steps a population without an argument, its inputs all coming through these
    functions, and so does the check: it shows how the part takes its input."""

    def __init__(self, values: dict):
        self.values = values

    def __call__(self, V, *args, **kwargs):
        current = self.values["I"]
        if "g_syn" not in self.values:
            return current
        return current + self.values["g_syn"] * (self.values["E_syn"] - V)


def _neuron_call(part, values):
    vars(part)["_current_inputs"] = {"vexakit probe": _Probe(values)}
    vars(part)["_delta_inputs"] = {}
    part.update()


def _reading(names) -> Callable:
    return lambda part, returned: {name: getattr(part, name).value for name in names}


def _neuron_inputs(like: jax.ShapeDtypeStruct, synaptic: bool) -> dict:
    """A population's inputs, each of V's shape and dtype `like`: the current I and, where
    the model takes one, the synaptic input's g_syn and E_syn."""
    return {"I": like, "g_syn": like, "E_syn": like} if synaptic else {"I": like}


def _reference_maker(model: str, constants: dict, method, mode=None, **fixed) -> Callable:
    """A maker of BrainPy's class of `model` with the part's constants and method and a
    name of its own, in BrainPy's default mode (in training mode for a part in it, with
    the hard reset the chips compute); a population's V starts at 0 rather than at a
    draw (which the trace could not compute without JAX)."""
    cls = _reference_class(model)
    accepted = inspect.signature(cls.__init__).parameters
    kwargs = {k: v for k, v in constants.items() if k in accepted}
    if "V_initializer" in accepted:
        kwargs["V_initializer"] = bp.init.ZeroInit()
    if "method" in accepted:
        kwargs["method"] = _method_for_reference(method)
    if "mode" in accepted:
        training = isinstance(mode, bm.TrainingMode)
        kwargs["mode"] = bm.training_mode if training else bm.nonbatching_mode
        if training and "spk_reset" in accepted:
            kwargs["spk_reset"] = "hard"
    return lambda: cls(**fixed, **kwargs, name=_fresh_name(model))


def _is_variable(part, name: str) -> bool:
    return isinstance(getattr(part, name, None), bm.Variable)


def _brainpy_neuron(model: str, constants: dict, method, mode) -> _Model:
    make = _reference_maker(model, constants, method, mode, size=1)
    reference, shapes = _built(make, lambda part: part.integral.variables)
    states = tuple(reference.integral.variables)
    compared = states + ("spike",) + (("t_last_spike",) if _is_variable(reference, "t_last_spike")
                                      else ())
    program, states = _reference_program(make, _neuron_call, _reading(compared),
                                         _neuron_inputs(shapes["V"], True))
    return _Model(program, compared, states, model)


def _kit_neuron(model: str, constants: dict, method) -> _Model:
    """The table's step of one of the kit's own models (BrainPy ships no class of them),
    by its update functions: their states from their start and the input current I (the
    synaptic current among it)."""
    cv = dict(constants, dt=float(bm.get_dt()), method=method, I_input=0.0)
    funcs = _eqbank.v(model, cv)[0]
    steps = [funcs[k] for k in ("0", "1")] if "0" in funcs else [funcs]
    funcs = {name: f for step in steps for name, f in step.items()}
    like = jax.ShapeDtypeStruct((1,), np.dtype(bm.float_))

    def step(values):
        return {name: f(*(values[a] for a in inspect.signature(f).parameters))
                for name, f in funcs.items()}

    program = trace_step(step, {**{name: like for name in funcs}, "I": like})
    return _Model(program, tuple(funcs), tuple(funcs), model)


def _neuron_model(model: str, constants: dict, method, mode, cache) -> _Model:
    training = isinstance(mode, bm.TrainingMode)
    key = ("neuron", model, tuple(sorted(constants.items())), method, training)
    if cache is not None and key in cache:
        return cache[key]
    if _reference_class(model) is not None:
        found = _brainpy_neuron(model, constants, method, mode)
    else:
        found = _kit_neuron(model, constants, method)
    if cache is not None:
        cache[key] = found
    return found


# How deep `_alike` reads the objects a part holds (its integrator, the functions that
# integrator made, the methods they call).
_ALIKE_DEPTH = 6
# What a part holds that its step never reads: its name, the steps others add around its
# update and the inputs they give it (the check gives its own).
_NOT_READ = frozenset(("_name", "name", "_before_updates", "_after_updates",
                       "_current_inputs", "_delta_inputs"))
# Collections BrainPy fills as a part is first used: none is as empty.
_FILLED_LATER = frozenset(("_implicit_vars", "_implicit_nodes"))
# What BrainPy's integrator makes of its equations and method, under a name of its own
# (brainpy_itg_of_ode0_derivative): its other attributes say what it integrates.
_GENERATED = frozenset(("_integral", "func_name", "code_lines", "code_scope", "_math_expr",
                        "show_code"))


def _alike(value, part, depth: int = _ALIKE_DEPTH, seen=None):
    """What of `value` a traced step of `part` can read, as a key: equal for two parts
    of one class whose steps are one program (numbers, arrays by their bytes, functions
    by their code and what they close over, objects by their attributes; `part` itself
    as "self"); an object too deep, or of no kind known here, by its identity."""
    seen = seen if seen is not None else set()
    if value is part:
        return "self"
    if value is None or isinstance(value, (bool, int, float, complex, str, bytes)):
        return (type(value).__name__, value)
    if isinstance(value, bm.Variable):
        return ("variable", tuple(np.shape(value)), str(value.dtype))
    if isinstance(value, (np.ndarray, np.generic, jax.Array, bm.Array)):
        try:
            array = np.asarray(value)
        except TypeError:  # a random key: by its data
            try:
                array = np.asarray(jax.random.key_data(value))
            except Exception:  # noqa: BLE001 - of no bytes known here
                return ("object", id(value))
        return ("array", str(array.dtype), array.shape, array.tobytes())
    if depth <= 0 or id(value) in seen or isinstance(value, bp.DynamicalSystem):
        return ("object", id(value))
    seen = seen | {id(value)}
    inner = depth - 1
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, tuple(_alike(v, part, inner, seen) for v in value))
    if isinstance(value, dict):
        return ("dict", tuple((repr(k), _alike(v or {} if k in _FILLED_LATER else v, part,
                                               inner, seen))
                              for k, v in value.items() if k not in _NOT_READ))
    if inspect.ismethod(value):
        return ("method", value.__func__, _alike(value.__self__, part, inner, seen))
    if inspect.isfunction(value):
        cells = tuple(_alike(c.cell_contents, part, inner, seen) if filled(c) else "empty"
                      for c in value.__closure__ or ())
        return ("function", value.__code__, _alike(value.__defaults__, part, inner, seen),
                cells)
    if isinstance(value, type) or inspect.ismodule(value) or inspect.isbuiltin(value):
        return ("object", id(value))
    held = getattr(value, "__dict__", None)
    if held is None:
        return ("object", id(value))
    if isinstance(value, _Integrator):
        held = {k: v for k, v in held.items() if k not in _GENERATED}
    return ("instance", type(value), _alike(dict(held), part, inner, seen))


def _part_key(part):
    """A key of what a part's step reads (`_alike`), or None where it cannot be read."""
    try:
        key = ("part", type(part), _alike(dict(vars(part)), part, _ALIKE_DEPTH + 1))
        hash(key)
    except Exception:  # noqa: BLE001 - an attribute of no hashable summary
        return None
    return key


def check_neuron(part, model: str, constants: dict, method, who: Callable[[], str],
                 reason: str, cache: dict | None = None, named=None,
                 warn: Callable[[str], None] | None = None) -> tuple[str, ...]:
    """The states of `model` where the population `part` computes its step; else refuses it
    (`ModelStepError`). `constants`: the model's constants as the scan read them of the
    part (one number each); `method`: the part's integration method; `reason`: why the
    part was taken for the model ("" for BrainPy's own class); `cache` keeps the model's
    traced steps for the scan's other populations of the same model and constants;
    `named(variable)` names a variable of the network the part reads but does not own;
    `warn(text)` is told of a refractory test the chips may part from at a clock tie
    (`_clock_tie`). A part alike an earlier one computing its model (`_part_key`: of one
    class, its attributes equal) is that model's too: one trace a class, however many
    populations."""
    seen_key = None
    if cache is not None:
        part_key = _part_key(part)
        if part_key is not None:
            seen_key = ("checked", part_key, model, tuple(sorted(constants.items())),
                        method, type(getattr(part, "mode", None)))
            if seen_key in cache:
                states, tie = cache[seen_key]
                if tie and warn is not None:
                    warn(f"{who()} {tie}")
                return states
    table = _traced_or_refused(
        lambda: _neuron_model(model, constants, method, getattr(part, "mode", None), cache),
        part, model, "neuron", who, reason)
    missing = [name for name in table.outputs if not _is_variable(part, name)]
    if missing:
        _refuse_missing(part, model, who, reason, missing, "neuron")
    synaptic = _reference_class(model) is not None
    fixed = _fixed(part, constants, table)
    if _is_variable(part, "input"):  # the older classes' run fills it, and clears it after
        fixed["input"] = 0.0

    def own_program(part=part):
        return _program_of(part, _neuron_call, _reading(table.outputs),
                           _neuron_inputs(abstract_of(part.V), synaptic), fixed, named)

    own = _traced_or_refused(own_program, part, model, "neuron", who, reason)
    what = _difference(part, table, own, constants)
    if what is not None:
        # The soft reset is named where it is what differs: stepped with the hard reset,
        # the part computes the model's step. (Not every class reads spk_reset.)
        if _soft_reset(part, model):
            with left_as_found(part):
                vars(part)["spk_reset"] = "hard"
                hard = own_program()
            if _difference(part, table, hard, constants) is None:
                reset = _models.NEURONS[model].reset.potential
                raise ModelStepError(
                    f"{who()} resets softly: in BrainPy's training mode its spk_reset='soft' "
                    f"(that mode's default) lowers V by V_th - {reset} at a spike, where the "
                    f"chips set V to {reset} ({what}); create the population with "
                    f"spk_reset='hard' for the reset the chips compute")
        if method != _eqbank.EULER and _reference_class(model) is not None:
            # A hand-written forward Euler step under another method: the way on is that
            # method, not another class.
            euler = _neuron_model(model, constants, _eqbank.EULER, getattr(part, "mode", None),
                                  cache)
            if _difference(part, euler, own, constants) is None:
                raise ModelStepError(
                    f"{who()} is taken for the neuron model {model} "
                    f"({_reason_text(part, reason)}), but its own step integrates by forward "
                    f"Euler where its method {method!r} has {model} integrate otherwise "
                    f"({what}); create the population with method='euler', with which its "
                    f"step is {model}'s")
        raise ModelStepError(_step_refusal(part, model, who, reason, what, "neuron"))
    states = tuple(name for name in table.outputs if name not in ("spike", "t_last_spike"))
    tie = _clock_tie(own, table, constants)
    if tie and warn is not None:
        warn(f"{who()} {tie}")
    if seen_key is not None:
        cache[seen_key] = (states, tie)
    return states


def _clock_tie(own: Program, table: _Model, constants: dict) -> str | None:
    """The warning's words where a part that computes its model's step tests its refractory
    hold otherwise than the model's own test (regrouped, `regrouped_test`) and the model's
    float32 clock meets a tie (tau_ref a whole number of steps of a dt not exact in
    binary, where the zk1 build warns of BrainPy's own class): there the two tests hold a
    neuron a step apart after some spikes, and the chips compute the model's."""
    if "t_last_spike" not in table.outputs or "tau_ref" not in constants:
        return None
    dt = float(bm.get_dt())
    record = {"tau_ref": constants["tau_ref"], "dt": dt}
    if not _eqbank.hold_steps(record) or not _eqbank.clock_holds_otherwise(record):
        return None
    found = regrouped_test(own, table.program, frozenset(("t", "t_last_spike")))
    if found is None:
        return None
    test, place = found
    steps = _eqbank.hold_steps(record)
    at = f" (computed at {place})" if place else ""
    return (f"tests its refractory hold as {test}{at}, {table.name}'s (t - t_last_spike) <= "
            f"tau_ref computed otherwise: at a clock tie (tau_ref {float(constants['tau_ref']):g} "
            f"ms, {steps} steps of dt {dt:g} ms) float32 rounds the two apart, so that after "
            f"some spikes its software run holds a neuron a step more or less than the chips, "
            f"which compute {table.name}'s test; write the test as {table.name} does, (t - "
            f"self.t_last_spike) <= self.tau_ref, or take a tau_ref clear of a whole number "
            f"of steps ({format((steps + 0.5) * dt, '.6g')} ms) for a software run the chips "
            f"follow spike for spike")


def _fixed(part, constants: dict, table: _Model) -> dict:
    """The part's variables that hold a constant of the model (a trainable tau), at the one
    number the scan read of each: the chip computes with it. (A state the model's table
    copies along among its constants, AdExIF's w, is a state.)"""
    return {name: value for name, value in constants.items()
            if _is_variable(part, name) and name not in table.states}


def _difference(part, table: _Model, own: Program, constants: dict) -> str | None:
    """What differs, in words, between the part's traced step `own` and the model's."""
    inputs = frozenset(table.program.inputs) - frozenset(table.states)
    words = Words(model=table.name, constants=dict(constants), bounded=inputs,
                  method=users_method(part), model_states=frozenset(table.states),
                  own_states=frozenset(_state_key(name, inputs) for name in _owned(part))
                  - frozenset(table.states))
    return compare(own, table.program, table.outputs, words)


def users_method(part) -> str | None:
    """Which method of which class of the user's computes the part's step, for a refusal
    whose difference no line of the user's file computes (a reset left out): its update
    where the user's code gives it one, else the first method the user's class defines
    (a derivative), or one set on the instance; None where BrainPy's code alone runs."""
    for name in ("update", "__call__"):
        if callable(vars(part).get(name)):
            return f"the {name} set on {type(part).__name__} {part.name}"
    for klass in type(part).__mro__:
        if (klass.__module__ or "").split(".")[0] in ("brainpy", "brainstate", "builtins",
                                                      "vexakit"):
            continue
        methods = [name for name, held in vars(klass).items()
                   if inspect.isfunction(held) and not name.startswith("__")]
        if methods:
            name = "update" if "update" in methods else methods[0]
            return f"{klass.__name__}.{name}"
    return None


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
                  informs: bool = False, named=None) -> None:
    """Refuses the synapse part `part` (`ModelStepError`) where it does not compute the
    step of `model` with the given constants and method (as `check_neuron`), stepped as
    its projection steps it: its input x added by add_current before an update without
    input where `added` (FullProjAlignPostMg, whose synapse is aligned to the postsynaptic
    population), else given to its update (the other forms); and where what it hands its
    projection's output is not the model's: what its update returns, or with `informs`
    (FullProjAlignPreDSMg) its return_info()."""
    how = (_added if added else _given)
    call = _informing(how) if informs else how
    handed = "return_info()" if informs else "update's return"
    given = _synapse_input(model)

    def stepped(syn, values):
        return call(syn, values[given])

    def read(states):
        return lambda syn, returned: dict(
            {name: getattr(syn, name).value for name in states}, **{handed: returned})

    def reference():
        make = _reference_maker(model, constants, method, size=1)
        built, _ = _built(make, lambda syn: syn.integral.variables)
        states = tuple(built.integral.variables)
        like = {given: jax.ShapeDtypeStruct((1,), np.dtype(bm.float_))}
        program, owned = _reference_program(make, stepped, read(states), like)
        return _Model(program, states + (handed,), owned, model)

    key = ("synapse", model, tuple(sorted(constants.items())), method, added, informs)
    table = cache.get(key) if cache is not None else None
    if table is None:
        table = _traced_or_refused(reference, part, model, "synapse", who, reason)
        if cache is not None:
            cache[key] = table
    states = table.outputs[:-1]
    missing = [name for name in states if not _is_variable(part, name)]
    if missing:
        _refuse_missing(part, model, who, reason, missing, "synapse")
    own = _traced_or_refused(
        lambda: _program_of(part, stepped, read(states),
                            {given: abstract_of(getattr(part, states[0]))},
                            _fixed(part, constants, table), named),
        part, model, "synapse", who, reason)
    what = _difference(part, table, own, constants)
    if what is not None:
        raise ModelStepError(_step_refusal(part, model, who, reason, what, "synapse"))


def _synapse_input(model: str) -> str:
    """The name of a synapse's input in its traced step, as BrainPy's class of the model
    names its update's argument (Expon's x, NMDA's pre_spike): never one of its states
    (NMDA's x)."""
    parameters = list(inspect.signature(_reference_class(model).update).parameters)
    return parameters[1] if len(parameters) > 1 else "x"


def _output_call(out, values):
    out.bind_cond(values["g"])
    return out(values["V"])


def _current(out, returned):
    return {"current": returned}


def check_output(part, model: str, constants: dict, size: int, who: Callable[[], str],
                 reason: str, cache: dict | None = None, named=None) -> None:
    """Refuses the output part `part` (`ModelStepError`) where the current it gives a
    postsynaptic population of `size` neurons from a conductance g and its V is not that
    of `model` with the given constants."""
    like = jax.ShapeDtypeStruct((max(int(size), 1),), np.dtype(bm.float_))
    inputs = {"g": like, "V": like}
    key = ("output", model, tuple(sorted(constants.items())))
    table = cache.get(key) if cache is not None else None
    if table is None:
        table = _traced_or_refused(
            lambda: _Model(_reference_program(_reference_maker(model, constants, None),
                                              _output_call, _current, inputs)[0],
                           ("current",), (), model),
            part, model, "output", who, reason)
        if cache is not None:
            cache[key] = table
    own = _traced_or_refused(lambda: _program_of(part, _output_call, _current, inputs,
                                                 _fixed(part, constants, table), named),
                             part, model, "output", who, reason)
    what = _difference(part, table, own, constants)
    if what is not None:
        raise ModelStepError(_step_refusal(part, model, who, reason, what, "output"))

# --- refusals --------------------------------------------------------------------------------

def _reason_text(part, reason: str) -> str:
    if reason:
        return reason
    return f"BrainPy's own class of it, in {getattr(part, 'mode', 'its mode')}"


def _way(model: str, kind: str, part=None) -> str:
    """What the chips compute, and how to build the part so."""
    if _reference_class(model) is None:
        return (f"the chips compute {model}'s own step (the kit's update functions of it): "
                f"give its class that step")
    noun = {"neuron": "population", "synapse": "synapse", "output": "output"}[kind]
    method = replaced(part) if part is not None else None
    if method is not None:
        return (f"the chips compute {model}'s own step: leave the {noun}'s {method} as its "
                f"class makes it")
    return (f"the chips compute {model}'s own step: build the {noun} with bp.dyn.{model}, or "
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


def _step_refusal(part, model, who, reason, what, kind) -> str:
    return (f"{who()} is taken for the {kind} model {model} ({_reason_text(part, reason)}), "
            f"but its own step computes another: {what}; {_way(model, kind, part)}")
