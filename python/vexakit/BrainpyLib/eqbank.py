"""Update functions of the neuron, synapse and output models the kit compiles.

The models are those of the model table (`vexakit.BrainpyLib.models`), their equations in
`vexakit.BrainpyLib.equations`; this module picks the method and the order within a step
the chip computes, and hands the table's builders the constants record.

Each function advances one state variable by one time step ``dt`` with the integration
method the chip computes for the model (`chip_method`): BrainPy's exponential Euler, as
BrainPy computes it, where the network integrates the model that way and the chip can do
it without a branch, else the explicit (forward) Euler method ``x + dt * dx/dt``. Synapse
variables also take the weight received in the step. The derivatives are those of
BrainPy's models of the same name; the two conductance models BrainPy does not ship
(``HHtemp``, ``HHChannel``) are built from published channel kinetics, named where they
are defined (`equations`).

The integration methods come from the constants record: ``cv["method"]`` for the neuron
model and ``cv["syn_method" + n]`` for the synapse model of presynaptic group n, as
BrainPy names them. A record without them gets forward Euler.

The order within a step is BrainPy's default one (projections before neurons) when the
record names its synapse model (``cv["syn_name"]``): the step's weight joins the synaptic
variable before it decays, and the input current reads the synaptic variable in the same
step, as the projection form of its group has it (``cv["syn_form" + n]``, `FORM_ORDERS`):
after the decay for FullProjAlignPostMg, before it for the forms that decay first. A
record without a synapse model name keeps the order in which each function reads the
values the step starts from.

The functions take scalar arguments whose names are the names the compiler maps to
registers: ``V`` and the model's further state variables (``u``, ``w``, ``m`` ...), ``I``
(the synaptic input current), ``g1``/``g2`` (synaptic conductances, one per presynaptic
group) and ``w1``/``w2`` (the weight sum received in the step); a function whose names
are not its own parameters' carries them (`equations.Update`). Every constant is read
from the constants record ``cv`` once, when the function is made, and closed over as a
plain Python number, so that the lowered program holds it as an immediate. Only
operations the chips have are used: add, subtract, multiply, divide, exp and log.

Results, as the readers take them:

- ``v(name, cv)``: a 1-tuple whose item 0 maps each state variable to its update
  function; the conductance models, updated in two steps, map the step keys "0"
  (membrane) and "1" (gating variables) to such mappings.
- ``i(name, cv)``: ``()`` without an output model, else a 1-tuple holding {"I": f}.
- ``g(name, cv)`` / ``g_single(name, cv)``: ``()`` without a synapse model, else a
  1-tuple mapping each synaptic variable of every presynaptic group (``g``) or of the
  first one only (``g_single``) to its update function.
- ``chip_method(model, method, cv)``: the method the chip computes for a model that
  BrainPy integrates with ``method``; ``method_warnings(cv, ...)``: the warnings a scan
  and a build give where that is not the network's own method.
- ``refractory_steps(tau_ref, dt)`` / ``hold_steps(cv)``: the number of steps a
  refractory model holds a neuron after its spike, which every chip's program is given.
"""

from __future__ import annotations

import logging
import threading
from contextlib import contextmanager

import numpy as np

from vexakit.BrainpyLib import models as _models
from vexakit.BrainpyLib.equations import (  # noqa: F401  (the orders are eqbank's names)
    DECAY_THEN_JOIN, DEFAULT_FORM, FORM_ORDERS, JOIN_THEN_DECAY, NEURONS_FIRST, PROJECTIONS_FIRST,
    RUN_TIME_CONSTANTS, STEP_ORDERS, STEP_START, WEIGHTS_JOINED, check_finite, form_order,
    synapse_group_numbers)
from vexakit.kit_warnings import raise_kept

__all__ = ["v", "i", "g", "g_single", "NEURON_MODELS", "SYNAPSE_MODELS", "OUTPUT_MODELS",
           "EXP_EULER", "EULER", "EXP_EULER_NAMES", "chip_method", "method_warnings",
           "build_log_warnings", "warning_section", "PROJECTIONS_FIRST", "NEURONS_FIRST", "WEIGHTS_JOINED",
           "refractory_steps", "hold_steps", "JOIN_THEN_DECAY", "DECAY_THEN_JOIN",
           "FORM_ORDERS", "DEFAULT_FORM", "form_order", "check_constants",
           "weights_joined"]


# --- constants ---------------------------------------------------------------------------

def check_constants(cv) -> None:
    """Refuses a constants record holding a number that is not finite (NaN, or infinite),
    or a numeric entry of several values (one per neuron, say), naming the constant: the
    update functions, the thresholds and resets of every chip's programs and the synapse
    constants are all read from the record, and an array would reach a program as its
    text. Entries that are no numbers (model names, methods, forms) are left to
    their readers."""
    for key, value in cv.items():
        try:
            values = np.asarray(getattr(value, "value", value)).reshape(-1)
        except Exception:  # no array: not a number
            continue
        if values.dtype.kind not in "biufc":
            continue
        if values.size > 1 and np.unique(values).size > 1:
            raise ValueError(f"model constant {key} must be one number for the chip, got "
                             f"{values.size} values: a chip program holds one value of each "
                             f"constant for all the neurons it runs")
        if values.dtype.kind in "fc":
            check_finite(str(key), values)


# --- refractory periods ------------------------------------------------------------------
# BrainPy holds a refractory neuron while (t - t_last_spike) <= tau_ref, t counting the
# network's steps of dt: the k-th step after the spike is held while k * dt <= tau_ref.
# Every chip counts steps, so each is given the number of such k, from the population's
# own tau_ref (cv["tau_ref"] is rounded to whole milliseconds and would hold 2.5 ms as 2).

def refractory_steps(tau_ref, dt) -> int:
    """The steps k >= 1 after a spike with k * dt <= tau_ref: how long BrainPy holds the
    neuron. A quotient within rounding of a whole number counts as that number (5 ms at
    dt 0.1 ms is 50 steps, not 49); no refractory period (tau_ref <= 0) is 0 steps."""
    values = np.unique(np.asarray(tau_ref, dtype=float).reshape(-1))  # one value throughout
    if values.size != 1:
        raise ValueError(f"the refractory period tau_ref must be one number for the chip, "
                         f"got {values.size} values")
    tau_ref, dt = float(values.reshape(())), float(dt)
    if not np.isfinite(tau_ref) or not np.isfinite(dt) or dt <= 0.0:
        raise ValueError(f"a refractory period needs a finite tau_ref and a positive time "
                         f"step, got tau_ref={tau_ref!r} and dt={dt!r}")
    if tau_ref <= 0.0:
        return 0
    quotient = tau_ref / dt
    nearest = round(quotient)
    if abs(quotient - nearest) <= 1e-9 * max(1.0, quotient):
        return int(nearest)
    return int(np.floor(quotient))


def refractory_period(cv) -> np.float32:
    """The refractory period BrainPy compares with, in float32: the population's own
    (netscan's `tau_ref_time`), or a hand-made record's `tau_ref`."""
    key = "tau_ref_time" if "tau_ref_time" in cv else "tau_ref"
    values = np.unique(np.asarray(cv[key], dtype=float).reshape(-1))
    if values.size != 1:
        raise ValueError(f"model constant {key} must be one number for the chip, "
                         f"got {values.size} values")
    return np.float32(values[0])


_CLOCK_BLOCK = 2 ** 14


def clock_holds_otherwise(cv, steps: int | None = None) -> bool:
    """Whether BrainPy's float32 clock holds other than `steps` (the record's hold) steps
    after a spike at some step s of the first 2**20: (t_{s+k} - t_s) <= tau_ref, with
    t_i = i * dt in float32, fails at k = steps or holds at k = steps + 1. A chip that
    counts a fixed hold then parts from BrainPy at such a spike."""
    if "tau_ref" not in cv and "tau_ref_time" not in cv:
        return False
    steps = hold_steps(cv) if steps is None else steps
    dt, tau_ref = np.float32(cv["dt"] if "dt" in cv else 0.1), refractory_period(cv)
    # Steps a block at a time: some hundred kB, not 14 MB, whatever the build.
    for first in range(0, 2 ** 20, _CLOCK_BLOCK):
        s = np.arange(first, first + _CLOCK_BLOCK, dtype=np.float32)
        t_s = s * dt
        held = (s + np.float32(steps)) * dt - t_s <= tau_ref
        beyond = (s + np.float32(steps + 1)) * dt - t_s <= tau_ref
        if not held.all() or beyond.any():
            return True
    return False


def hold_steps(cv) -> int:
    """The refractory hold of a constants record: netscan's `tau_ref_steps` (from the
    population's own tau_ref), else the steps of `tau_ref` and `dt` as the record holds
    them (a record made by hand); 0 for a model without a refractory period."""
    if "tau_ref_steps" in cv:
        return int(cv["tau_ref_steps"])
    if "tau_ref" not in cv:
        return 0
    return refractory_steps(cv["tau_ref"], cv["dt"] if "dt" in cv else 0.1)


# --- integration methods -----------------------------------------------------------------
# BrainPy's exponential Euler steps each variable x of a model (each equation of a joint
# one alone, every equation reading the values the step starts from) as
#     x + dt * exprel(dt * L) * dx/dt,   L = the slope of dx/dt in x at the step's start,
# exprel(z) = (exp(z) - 1) / z, or 1 + z/2 + z^2/6 for |z| <= 1e-5 (float32). The chips
# have no branch: where L is a constant the whole factor dt * exprel(dt * L) is a
# constant of the program, which every chip can multiply by; where L varies but is
# negative over all the model's states, zk2 computes exprel with its exp. Elsewhere
# exprel would need the branch at L = 0, and the chip keeps forward Euler.

EXP_EULER = "exp_auto"  # BrainPy's exponential Euler, its default for every model
EULER = "euler"  # the forward (explicit) Euler method
# The names under which BrainPy registers its exponential Euler integrator.
EXP_EULER_NAMES = ("exp_auto", "exp_euler", "exp_euler_auto", "exponential_euler")

def _euler_reason(model: str, cv) -> str | None:
    """Why the chip steps `model` with forward Euler where BrainPy uses exponential Euler;
    None where the chip computes BrainPy's exponential Euler (`models`)."""
    cv = {} if cv is None else cv
    described = _models.neuron(model) or _models.synapse(model)
    if described is None:
        return "the chip steps it with forward Euler"
    return described.forward_euler_reason(cv)


def chip_method(model: str, method, cv=None) -> str:
    """The integration method the chip computes for `model` (a neuron or synapse model
    name) when BrainPy integrates it with `method` (a name BrainPy registers, such as
    "exp_auto", "euler" or "rk4"; None when the record names none): EXP_EULER (BrainPy's
    exponential Euler, as BrainPy computes it) or EULER (forward Euler). `cv`, the
    constants record, decides where the model's constants or output do (a leak
    conductance, a COBA output)."""
    if method in EXP_EULER_NAMES and _euler_reason(model, cv) is None:
        return EXP_EULER
    return EULER


def _who(names, what: str) -> str:
    names = [str(n) for n in names or ()]
    if not names:
        return f"the network's {what}"
    return f"{what} {', '.join(names)}" if len(names) > 1 else f"{what[:-1]} {names[0]}"


def _method_warning(model, method, cv, who: str, advice: str) -> str | None:
    # No method recorded (a hand-made record) or forward Euler: the chip computes that.
    if method is None or method == EULER or chip_method(model, method, cv) == EXP_EULER:
        return None
    if method in EXP_EULER_NAMES:
        reason = _euler_reason(model, cv)
    else:
        reason = "the chip computes BrainPy's exponential Euler or forward Euler only"
    return (f"{who} ({model}) integrated by BrainPy with method '{method}': the chip computes "
            f"{model} with forward Euler ({reason}); {advice} for a software run the chip "
            f"matches")


def method_warnings(cv, populations=None, presynaptic=None) -> list[str]:
    """One warning per model of the record `cv` that the chip integrates otherwise than the
    network does (`chip_method`), naming the populations, the method and method='euler' as
    the way to a software run the chip matches. `populations` are the neuron populations'
    names; `presynaptic` maps a synapse group number n to its presynaptic population."""
    warnings = []
    model = cv.get("neuron_name")
    if model is not None:
        text = _method_warning(model, cv.get("method"), cv, _who(populations, "populations"),
                               "create the populations with method='euler'")
        if text:
            warnings.append(text)
    syn = cv.get("syn_name")
    if _models.synapse(syn) is not None:
        presynaptic = dict(presynaptic or {})
        for n in synapse_group_numbers(cv, _models.SYNAPSES[syn].constants):
            pre = presynaptic.get(n)
            who = (f"the synapses of the projections from population {pre}" if pre
                   else f"the synapses of presynaptic group {n}")
            text = _method_warning(syn, cv.get(f"syn_method{n}"), cv, who,
                                   f"describe their synapse model with method='euler' "
                                   f"(bp.dyn.{syn}.desc(..., method='euler'))")
            if text:
                warnings.append(text)
    return warnings


def build_log_warnings(compiler_input) -> list[str]:
    """The pieces a build log gives to the warnings of a compiler input, those of
    `method_warnings`, the projections whose delays the chip drops, the inputs the chip
    gets otherwise than the network gives them, its NMDA's departures and the initial
    states it gets otherwise than the network holds them: a heading and one line per
    warning for each, in ASCII (the build logs are ASCII); [] without warnings."""
    cv = getattr(compiler_input, "cv", None)
    if cv is None:
        return []
    warnings = method_warnings(cv, getattr(compiler_input, "populations", None),
                               getattr(compiler_input, "presynaptic", None))
    pieces = []
    for heading, texts in (("Integration", warnings),
                           ("Delays", tuple(getattr(compiler_input, "delays", ()) or ())),
                           ("Inputs", tuple(getattr(compiler_input, "inputs", ()) or ())),
                           ("NMDA", tuple(getattr(compiler_input, "nmda", ()) or ())),
                           ("Initial states",
                            tuple(getattr(compiler_input, "states", ()) or ()))):
        pieces += warning_section(heading, texts)
    return pieces


def warning_section(heading: str, texts) -> list[str]:
    """A build log's section of warnings: a heading and one line per warning, in ASCII (the
    build logs are ASCII); [] without warnings."""
    if not texts:
        return []
    return [f"-----------{heading}-----------\n"] + [
        _ascii("Warning: " + text + "\n") for text in texts] + ["\n"]


# The lists of the `logged_warnings` blocks open, by thread, and the kit's logger's level
# before the first of them lowered it (the last to close puts it back). One filter serves
# them all: a logger stops at the first filter that refuses a record.
_blocks_lock = threading.Lock()
_blocks: dict[int, list[list[str]]] = {}
_level = {"before": logging.NOTSET, "shown": logging.WARNING}


def _keep(record) -> bool:
    if record.levelno == logging.WARNING and record.module != "tooling":
        lists = (_blocks.get(record.thread, ()) if record.thread is not None
                 else [said for each in list(_blocks.values()) for said in each])
        for said in lists:
            said.append(record.getMessage())
    return record.levelno >= _level["shown"]


@contextmanager
def logged_warnings():
    """The warnings the kit's logger gives in this thread while the block runs, as a list
    filled as they come, for a build's log.txt (a build in another thread keeps its own).
    They are kept whatever the logger's level; the logger shows and passes on only those
    its level lets through, as without the block. Those of the staging
    (`vexakit.tooling`: another build waited for, what an earlier one left) are left out:
    they tell of the directory at that moment, not of what the build holds, and would make
    two builds of one network differ."""
    said: list[str] = []
    logger = logging.getLogger("vexakit")
    thread = threading.get_ident()
    with _blocks_lock:
        if not _blocks:
            _level["before"], _level["shown"] = logger.level, logger.getEffectiveLevel()
            logger.addFilter(_keep)
            if _level["shown"] > logging.WARNING:
                logger.setLevel(logging.WARNING)
        _blocks.setdefault(thread, []).append(said)
    try:
        yield said
        raise_kept()   # a warning of the core made an error, raised as the block ends
    except BaseException:
        raise_kept(raising=False)
        raise
    finally:
        with _blocks_lock:
            own = [each for each in _blocks[thread] if each is not said]
            if own:
                _blocks[thread] = own
            else:
                del _blocks[thread]
            if not _blocks:
                logger.removeFilter(_keep)
                logger.setLevel(_level["before"])


def build_section(pieces, said) -> list[str]:
    """A build log's section of the warnings `said` during the build that its other
    `pieces` do not give already."""
    given = "".join(pieces)
    return warning_section("Build", [text for text in said if _ascii(text) not in given])


def _ascii(text: str) -> str:
    return text.encode("ascii", "backslashreplace").decode("ascii")


def _stepped_exponentially(model: str, cv, key: str) -> bool:
    return chip_method(model, cv.get(key) if hasattr(cv, "get") else None, cv) == EXP_EULER


NEURON_MODELS = tuple(_models.NEURONS)
SYNAPSE_MODELS = tuple(_models.SYNAPSES)
OUTPUT_MODELS = tuple(_models.OUTPUTS)


def _order(cv, order):
    if order is not None:
        if order not in STEP_ORDERS:
            raise ValueError(f"order must be one of {', '.join(map(repr, STEP_ORDERS))}, "
                             f"not {order!r}")
        return order
    return PROJECTIONS_FIRST if hasattr(cv, "get") and _models.synapse(cv.get("syn_name")) \
        else STEP_START


def _synapse_update(model, cv, n: int, order: str):
    """`model`'s update of synapse group n in `order`, with the chip's method."""
    return model.updates(cv, n, order, _stepped_exponentially(model.name, cv, f"syn_method{n}"))


def _synapse_funcs(name, cv, first_only: bool, order):
    if name is None:
        return ()
    model = _models.synapse(name)
    if model is None:
        raise NotImplementedError(f"synapse model {name} is not supported")
    groups = synapse_group_numbers(cv, model.constants)
    if not groups:
        raise KeyError(f"no constants of synapse model {name} in the record")
    funcs = {}
    for n in groups[:1] if first_only else groups:
        funcs.update(_synapse_update(model, cv, n, _order(cv, order))[0])
    return (funcs,)


def _conductances(cv, groups: list[int], order) -> list:
    """Each group's conductance as the input current reads it in the step's order: the
    synapse's update computed from its own arguments, or the name g<n> of the synaptic
    variable itself (always, when the record names no synapse model)."""
    order = _order(cv, order)
    if order == STEP_START:
        return [f"g{n}" for n in groups]
    model = _models.SYNAPSES[cv.get("syn_name")]
    reads = []
    for n in groups:
        read = _synapse_update(model, cv, n, order)[1]
        reads.append(f"g{n}" if read is None else read)
    return reads


# --- entry points ------------------------------------------------------------------------

def v(name, cv):
    """Update functions of the neuron model `name`."""
    model = _models.neuron(name)
    if model is None:
        raise NotImplementedError(f"neuron model {name} is not supported")
    check_constants(cv)
    if _stepped_exponentially(name, cv, "method"):
        return (model.updates(cv, exponential=True),)
    return (model.updates(cv),)


def i(name, cv, *, order=None):
    """Input-current function of the output model `name`; () without one. `order`: the
    step's order (PROJECTIONS_FIRST, NEURONS_FIRST or WEIGHTS_JOINED); by default
    BrainPy's own (PROJECTIONS_FIRST) when the record names its synapse model."""
    if name is None:
        return ()
    model = _models.OUTPUTS.get(name) if isinstance(name, str) else None
    if model is None:
        raise NotImplementedError(f"output model {name} is not supported")
    return (model.updates(cv, lambda groups: _conductances(cv, groups, order)),)


def g(name, cv, *, order=None):
    """Synapse update functions of every presynaptic group; () without a synapse model.
    `order` as for `i`."""
    return _synapse_funcs(name, cv, False, order)


def weights_joined(cv, names):
    """(input-current functions, the synapse functions named in `names`) of the record's
    synapse and output models (cv "syn_name", "out_name") in the WEIGHTS_JOINED order: what
    a chip computes that has added the step's weights into the synaptic variables before
    its program runs. NotImplementedError for a synapse model that takes its weights
    elsewhere (NMDA)."""
    (synapses,) = g(cv["syn_name"], cv, order=WEIGHTS_JOINED)
    (current,) = i(cv["out_name"], cv, order=WEIGHTS_JOINED)
    return dict(current), {name: synapses[name] for name in names if name in synapses}


def g_single(name, cv, *, order=None):
    """Synapse update functions of the single presynaptic group."""
    return _synapse_funcs(name, cv, True, order)
