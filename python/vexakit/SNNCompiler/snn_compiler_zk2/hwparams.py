"""Parameters of the zk2 program generators: the update functions to compile, the register
maps, the SR constants and the single words of the point-neuron program.

A zk2 core serves thousands of neurons with one register file. Each neuron owns one line of
its NCU parameter page, six words whose slot k the chip loads into R(2 + k) before every
block (SRAM_LOAD) and saves after it (SRAM_SAVE); the synapse block runs once for every
weight line that arrives, on the target's loaded page, and the neuron block once per
neuron. Every other general register holds whatever the last neuron or event left there.
So every value a neuron carries from one step to the next, or from a synaptic event to its
neuron block, lives in one of its page words (`page_plan`), and the compiled statements
write every other register before they read it:
- V in slot 0 (R2); the weight accumulator of synapse group 1 in slot 1 (R3), the model's
  first further state (u, w, m ...) in slot 2 (R4) and group 2's accumulator in slot 3
  (R5), where the chip's dumps name them (hw_wacc1, hw_u, hw_wacc2); every other page
  word (further states, synaptic states that are no accumulator, a refractory model's
  hold states) in slots 4 and 5 (R6, R7), then in those of 2 and 3 the model leaves free;
- an Expon synapse group's conductance is its own accumulator: the synapse block adds the
  arriving weights into g, and the neuron block integrates g as BrainPy does with the
  step's weights joined (`eqbank.WEIGHTS_JOINED`: g' = g * keep, the current reading g
  or the decayed g by the projection's form). For the forms that decay before the weights
  join, the page then keeps the decayed conductance, to which the next step's weights add;
- a synapse model whose update takes the step's weight sum apart from its state (NMDA
  adds it into x) keeps that sum in a page word of its own, which the synapse block adds
  into and the neuron block clears after reading it; so does the input current of a model
  without a synapse model, into which the weights go directly;
- the input current a synapse model's output computes lives in R8 for the block; the
  threshold tails write R0, R1 and R13, and the synapse block's BUS_LOAD delivers the
  excitatory and inhibitory weight of the arriving line in R15 and R14.
One point-neuron line holds one neuron: at Base 2 a line holds two (slots 0-2 and 3-5),
which the one-neuron program cannot compute where the chip's dumps place them, so a
point-neuron build at Base 2 is refused. A model whose page words do not fit six is refused,
naming them.

The compiled next states are returned under the names the tails copy from: "V_d" for V,
"u_d" and "w_d" for the second state of the models whose tail resets it. Gates and
synaptic states are computed straight into their own registers.

Two behaviours of BrainPy's models need a decision the chip makes without a branch. zk2's
exp saturates: exp of a number below about -104 is exactly 0 in float32 and exp(0) is
exactly 1, so a steep exponential of a difference turns the difference's sign into an
exact 0/1 factor (or into 0 against a large amount), which selects exactly by products
and sums.
- Refractory models (every `...Ref` and `...RefLTC` model of `models.NEURONS` that zk2
  computes) hold V after a spike while BrainPy's float32 test
  (t - t_last_spike) <= tau_ref holds, t = i * dt at step i; the neuron's V is then
  V = free * V_integrated + (1 - free) * V, with a factor `free` of 0 or 1 made from
  states the neuron keeps in its parameter page beside the model's own:
  - the clock, where the page has two fp32 words free: "step_count", the step's index i
    (counted up each step), and "spike_step", i + 1 of its last spike (the reset word
    copies step_count, already counted up, on a spike). The program computes t and
    t_last_spike from them in float32 as BrainPy does, d = tau_ref - (t - t_last_spike)
    and free = exp(-exp(d * steep + 5)), 0 where d >= 0 and 1 where d < 0: it holds the
    very steps BrainPy holds, 49 or 50 at a tau_ref of 5 ms and dt of 0.1 ms, by the
    spike's time;
  - the counter, where one word is free or the page's number format is not fp32:
    "hold_left", which the reset word sets to `eqbank.hold_steps` (SR13) on a spike and
    each step counts down to 0, free = exp(-1000 * hold_left). It holds that number of
    steps after every spike; where BrainPy's clock holds one step more or less after some
    spikes (tau_ref a whole number of steps of an inexact dt), the build warns.
- A model whose spike is `models.CROSSING` spikes where V crosses V_th upward: the
  program returns "spike_block" = exp(20 - (V_th - V) * steep) of the step's old V,
  exactly 0 below V_th and at least e^20 at or above it, and the threshold tail adds it
  into R0 (see the compiler's Crossing tail).
"""

from __future__ import annotations

import enum
from dataclasses import dataclass
from types import MappingProxyType
from typing import Callable, Mapping

import jax.numpy as jnp
import numpy as np

from vexakit import _core
from vexakit.attrdict import AttrDict
from vexakit.BrainpyLib import eqbank, models
from vexakit.BrainpyLib.eqbank import clock_holds_otherwise, hold_steps, refractory_period
from vexakit.BrainpyLib.equations import Update
from vexakit.SNNCompiler.snn_compiler_zk2.backend.uop_zk2_stmt import UOPzk2
from vexakit.hw_settings import page_room
from vexakit.kit_warnings import warn
from vexakit.lowering import arg_names
from vexakit.tooling import integer_arg

__all__ = ["get_funcs", "get_predefined_regs", "get_predefined_regs_HH",
           "get_predefined_regs_HHChannel", "get_const_list", "get_w_acc", "get_vset",
           "get_vset_v3", "get_clears", "weight_sums", "check_point_base", "page_plan",
           "page_states", "page_holds_states", "Hold", "PagePlan", "UOPzk2"]

_native = _core.zk2_neuron_gen

DTYPES = ("fp32", "fp16", "int16", "int8")
# The returned names the threshold tails read; every other result keeps its own name.
_TAIL_NAMES = {"V": "V_d", "u": "u_d", "w": "w_d"}
# Shared registers of the constant list: a refractory counter's hold, reset potential,
# threshold.
_SR_HOLD, _SR_V_RESET, _SR_V_TH = 13, 14, 15


class Hold(enum.Enum):
    """How a refractory model's program holds V after a spike (module text), by the states
    it keeps beside the model's own and the values a neuron starts with."""

    NONE = ()  # no refractory hold
    # No step done, the last spike 1e7 ms (at dt 0.1 ms) back.
    CLOCK = (("step_count", 0.0), ("spike_step", -1e8))
    COUNTER = (("hold_left", 0.0),)  # no step left to hold

    @property
    def states(self) -> dict:
        """Each hold state's starting value, by name, in page order."""
        return dict(self.value)

# The largest whole number a page word of each number format counts exactly.
_COUNTS = {"fp32": 2 ** 24, "fp16": 2048, "int16": 32767, "int8": 127}
# Steepness of the factors: a difference that is not 0 is at least its operand's size
# times 2**-25 in float32, which the factor scales to 256 or more.
_STEEP = 2.0 ** 33
_BLOCKED = 20.0  # log of the least spike_block of a neuron at or above V_th


def _layout(base, split) -> tuple[int, int]:
    base, split = integer_arg(base, "base"), integer_arg(split, "split")
    _native.check_layout(base, split)
    return base, split


def _scalar(cv, key: str, default=None) -> float:
    if key not in cv:
        if default is None:
            raise KeyError(f"model constant {key} is missing")
        return default
    flat = np.unique(np.asarray(cv[key], dtype=float).reshape(-1))
    if flat.size != 1:
        raise ValueError(f"model constant {key} must be one number for the chip, got {flat.size} values")
    return float(flat[0])


def _funcs_of(field):
    """The function mapping of a compiler-input field: () or a 1-tuple holding it."""
    value = field() if callable(field) else field
    return dict(value[0]) if value else {}


def _reads(funcs: dict) -> list[str]:
    """The argument names of `funcs`, in first-read order."""
    names = []
    for func in funcs.values():
        for name in arg_names(func):
            if name not in names:
                names.append(name)
    return names


def _synapse_names(compIn) -> tuple[list[str], list[str]]:
    """(synaptic states, weight sums) of the network's own synapse functions."""
    g_funcs = _funcs_of(compIn.g_func)
    states = list(g_funcs)
    weights = [n for n in _reads(g_funcs) if n not in states and n not in ("V", "I")]
    return states, weights


def weight_sums(compIn) -> list[str]:
    """The presynaptic weight sums of the network's synapse model, one per synapse group
    (w1, or w1 and w2); none for a model without synapses."""
    return _synapse_names(compIn)[1]


def _model_name(cv) -> str:
    """The record's neuron model for a message; "the model" for a record without one."""
    return cv["neuron_name"] if "neuron_name" in cv else "the model"


def _resets(cv) -> bool:
    return "V_reset" in cv or "c" in cv


def _synapse_funcs(compIn) -> tuple[dict, dict]:
    """(input-current functions, synaptic functions) as the page computes them: for a
    synapse model whose weights join g (`models`: the synapse block adds them into g
    itself), rebuilt to take no weight (module text); otherwise the network's own, which
    read the step's weight sums from page words."""
    i_funcs, g_funcs = _funcs_of(compIn.i_func), _funcs_of(compIn.g_func)
    cv = compIn.cv
    syn = models.synapse(cv["syn_name"] if "syn_name" in cv else None)
    out = cv["out_name"] if "out_name" in cv else None
    if syn is None or not syn.joins_g or out is None or not g_funcs:
        return i_funcs, g_funcs
    return eqbank.weights_joined(cv, g_funcs)


@dataclass(frozen=True)
class PagePlan:
    """What a point-neuron program keeps in each neuron's parameter page line and what it
    compiles (module text), made once per build (`page_plan`) and handed to every reader:
    the function set, the registers, the clears, the page's starting states and the
    capacity advice.

    - `slots`: slot k's state name, "" where the program keeps nothing (slot k is R(2+k));
    - `accumulators`: per synapse group, the page word the synapse block adds the arriving
      weights into (R15's into the first, R14's into the second); without synapse
      functions the input current "I";
    - `cleared`: the accumulators the neuron block clears after reading them (weight sums
      apart from a state, and a bare input current);
    - `hold`: how a refractory model's program holds V (`Hold`; its states take slots);
    - `funcs`: the function set to compile, read only;
    - `computed_input`: whether the input current is computed (and lives in R8)."""

    slots: tuple[str, ...]
    accumulators: tuple[str, ...]
    cleared: tuple[str, ...]
    hold: Hold
    funcs: Mapping[str, Callable]
    computed_input: bool

    def names(self) -> list[str]:
        return [name for name in self.slots if name]

    @property
    def hold_room(self) -> int:
        """The page words the hold has: those its states take and those left free."""
        return self.slots.count("") + len(self.hold.states)


def check_point_base(compIn, base) -> int:
    """Base 1 for a point-neuron program; ValueError for Base 2 (module text)."""
    if base != 1:
        model = compIn.cv["neuron_name"] if "neuron_name" in compIn.cv else "the model"
        raise ValueError(
            f"{model}: a zk2 point-neuron program computes one neuron from its parameter-page "
            f"line, and at Base {base} a line holds two neurons (slots 0-2 and 3-5), which "
            f"the program cannot compute where the chip loads and dumps them: build with "
            f"Base 1")
    return base


def _refuse_page(cv, words: list[str]) -> None:
    raise ValueError(
        f"{_model_name(cv)} keeps {len(words)} values in each neuron's parameter page "
        f"({', '.join(words)}), and a zk2 page line holds {page_room(1)} at Base 1 (the one "
        f"setting of a point-neuron build): no zk2 setting holds it; build the network with fewer "
        f"synapse groups or a synapse model that keeps fewer states (Expon keeps one word "
        f"a group)")


def _hold(cv, room: int, dtype) -> Hold:
    """How the program holds the model's refractory period in `room` free page words:
    the clock where two fp32 words are free, else the counter (module text); Hold.NONE for
    a model without one. ValueError, naming the model and a setting that fits, where
    neither fits (a room of no word is left to the caller)."""
    if "tau_ref" not in cv:
        return Hold.NONE
    steps = hold_steps(cv)
    if steps == 0:
        return Hold.NONE
    if dtype == "fp32" and room >= len(Hold.CLOCK.states):
        return Hold.CLOCK
    if steps > _COUNTS[dtype]:
        raise ValueError(f"{_model_name(cv)}: the zk2 program counts its refractory hold of "
                         f"{steps} steps in a state of each neuron's parameter page, which a "
                         f"Dtype {dtype} word counts only to {_COUNTS[dtype]}: build with "
                         f"Dtype fp32")
    return Hold.COUNTER if room >= len(Hold.COUNTER.states) else Hold.NONE


# Slots where the chip's dumps name a value: the first group's accumulator (hw_wacc1), the
# model's first further state (hw_u) and the second group's accumulator (hw_wacc2). Every
# other page word takes the slots the dumps do not name first, so that a model without u
# or a second group dumps zeros there.
_ACC_SLOTS, _STATE_SLOT = (1, 3), 2
_FREE_ORDER = (4, 5, 2, 3)


def page_plan(compIn, base, dtype) -> PagePlan:
    """The page plan of a point-neuron program at Base `base` with `dtype` page words
    (module text); ValueError where the page cannot hold it."""
    check_point_base(compIn, base)
    if dtype not in DTYPES:
        raise ValueError(f"Dtype must be one of {', '.join(DTYPES)}, not {dtype!r}")
    cv = compIn.cv
    neuron = {_TAIL_NAMES.get(k, k): f for k, f in _funcs_of(compIn.v_func).items()}
    i_funcs, g_funcs = _synapse_funcs(compIn)
    funcs = {**i_funcs, **g_funcs, **neuron}
    read = _reads(funcs)
    states = list(compIn.remaining_params)
    accumulators, cleared = [], []
    for n, weight in enumerate(weight_sums(compIn), start=1):
        if weight in read:
            accumulators.append(weight)
            cleared.append(weight)
        elif f"g{n}" in g_funcs:
            accumulators.append(f"g{n}")
        else:
            raise ValueError(f"synapse group {n}: no function takes its weights {weight}")
    computed_input = bool(i_funcs)
    if not accumulators:
        if computed_input:
            raise ValueError("the record names an output model but no synapse model whose "
                             "functions take the weights: give both (cv syn_name and out_name)")
        # The weights go into the input current itself, read afresh every step.
        accumulators, cleared = ["I"], ["I"]
    synaptic = [name for name in g_funcs if name not in accumulators]
    # Values the page keeps beside the hold states, in the order they take free slots.
    slots = [""] * page_room(1)
    slots[0] = "V"
    for slot, name in zip(_ACC_SLOTS, accumulators):
        slots[slot] = name
    if states:
        slots[_STATE_SLOT] = states[0]
    rest = states[1:] + synaptic
    kept = ["V", *accumulators, *states, *synaptic]
    room = page_room(1) - len(kept)
    if room < 0:
        _refuse_page(cv, kept)
    hold = _hold(cv, room, dtype)
    if "tau_ref" in cv and hold_steps(cv) and hold is Hold.NONE:
        _refuse_page(cv, kept + list(Hold.COUNTER.states))
    for name in rest + list(hold.states):
        slots[next(k for k in _FREE_ORDER if not slots[k])] = name
    if hold is not Hold.NONE:
        neuron = _held(neuron, cv, hold)
    model = models.neuron(cv["neuron_name"] if "neuron_name" in cv else None)
    if model is not None and model.spike == models.CROSSING:
        neuron["spike_block"] = _crossing(cv)
    return PagePlan(tuple(slots), tuple(accumulators), tuple(cleared), hold,
                    MappingProxyType({**i_funcs, **g_funcs, **neuron}), computed_input)


def _f32(cv, key: str) -> np.float32:
    return np.float32(_scalar(cv, key))


def _free_by_clock(cv):
    """1 while BrainPy's (t - t_last_spike) <= tau_ref fails, 0 while it holds."""
    dt, tau_ref = _f32(cv, "dt"), refractory_period(cv)
    steep = _STEEP / float(tau_ref)

    def free(step_count, spike_step):
        t = step_count * dt
        t_last_spike = (spike_step - 1.0) * dt
        d = tau_ref - (t - t_last_spike)
        return jnp.exp(-jnp.exp(d * steep + 5.0))

    def step_count(step_count):
        return step_count + 1.0

    return free, {"step_count": step_count}


def _free_by_count():
    """1 once hold_left has counted down to 0, else 0."""
    def free(hold_left):
        return jnp.exp(hold_left * -1000.0)

    def hold_left(hold_left):
        return hold_left + free(hold_left) - 1.0

    return free, {"hold_left": hold_left}


def _held(neuron: dict, cv, hold: Hold) -> dict:
    """The neuron's functions with the refractory hold (module text): V keeps its value
    while the factor `free` is 0, and the hold's states go on."""
    free, updates = _free_by_clock(cv) if hold is Hold.CLOCK else _free_by_count()
    integrate = neuron["V_d"]
    args = list(arg_names(integrate))
    at_V, count = args.index("V"), len(args)

    def V_d(*values):
        f = free(*values[count:])
        return f * integrate(*values[:count]) + (1.0 - f) * values[at_V]

    return {**neuron, "V_d": Update("V_d", args + list(hold.states), V_d), **updates}


def _crossing(cv):
    """HH's spike_block (module text) of the step's old V."""
    V_th = _f32(cv, "V_th")
    steep = _STEEP / max(abs(float(V_th)), 1.0)

    def spike_block(V):
        return jnp.exp(_BLOCKED - (V_th - V) * steep)

    return spike_block


def get_funcs(base, split, cv, _dtype, compIn, plan: PagePlan | None = None):
    """(function sets, model parameters). Point neurons get one set: the input current,
    the synapses and the neuron, as the page plan computes them (`plan`, made here when
    the caller has none); the two-step conductance models a set per step, "0"
    (membrane) and "1" (gates)."""
    base, _ = _layout(base, split)
    if _dtype not in DTYPES:
        raise ValueError(f"Dtype must be one of {', '.join(DTYPES)}, not {_dtype!r}")
    # The thresholds and resets are read from the record here, whoever made its functions.
    eqbank.check_constants(cv)
    neuron = _funcs_of(compIn.v_func)
    params = {"neuron_name": cv["neuron_name"], "V_th": _scalar(cv, "V_th")}
    if _resets(cv):
        params["V_reset"] = _scalar(cv, "V_reset") if "V_reset" in cv else _scalar(cv, "c")
    if "0" in neuron:
        membrane = {_TAIL_NAMES.get(k, k): f for k, f in neuron["0"].items()}
        return {"0": membrane, "1": dict(neuron["1"])}, params
    plan = plan or page_plan(compIn, base, _dtype)
    if plan.hold is Hold.COUNTER:
        params["hold_steps"] = hold_steps(cv)
    return dict(plan.funcs), params


def _registers(plan: PagePlan, cv):
    """(predefined_regs, reg_var_list, reg_wacc_list) of a page plan: each page word in the
    register its slot loads into."""
    return _native.point_neuron_registers(plan.slots, plan.accumulators, plan.computed_input,
                                          _resets(cv))


def get_predefined_regs(base, split, compIn, dtype="fp32", plan: PagePlan | None = None):
    """(predefined_regs, reg_var_list, reg_wacc_list) of a point-neuron model whose page
    holds `dtype` words (`plan`, made here when the caller has none): each page word in
    the register its slot loads into."""
    base, _ = _layout(base, split)
    plan = plan or page_plan(compIn, base, dtype)
    regs, reg_var_list, reg_wacc_list = _registers(plan, compIn.cv)
    # The reset word's second slot, on a spike: spike_step = step_count (the clock), or
    # hold_left = SR13, the hold (the counter; 16 + k names SRk).
    if plan.hold is Hold.CLOCK:
        reg_var_list = [*reg_var_list, int(regs["spike_step"][1:]), int(regs["step_count"][1:])]
    elif plan.hold is Hold.COUNTER:
        reg_var_list = [*reg_var_list, int(regs["hold_left"][1:]), 16 + _SR_HOLD]
    return regs, reg_var_list, reg_wacc_list


def get_clears(base, split, compIn, dtype="fp32", plan: PagePlan | None = None):
    """The statements that clear the page's weight sums after the compiled statements
    have read them (none where every accumulator is a synaptic state)."""
    base, _ = _layout(base, split)
    plan = plan or page_plan(compIn, base, dtype)
    regs = _registers(plan, compIn.cv)[0]
    return _native.clear_words([int(regs[name][1:]) for name in plan.cleared])


def page_states(compIn, parameterInit, config, plan: PagePlan | None = None):
    """The states the zk2 build lays into the neurons' parameter page, slot by slot as the
    page plan places them (module text; `plan`, made here when the caller has none):
    `parameterInit`'s where the model keeps them, zeros for the synaptic words, a
    refractory model's hold states at their starting values, and zeros under a name of
    its own for a slot the program does not use below a used one. ValueError where the
    page cannot hold them."""
    cv = compIn.cv
    plan = plan or page_plan(compIn, config["Base"], config["Dtype"])
    if plan.hold is Hold.COUNTER and clock_holds_otherwise(cv):
        # The clock needs two fp32 words; say which of the two is missing here.
        if config["Dtype"] != "fp32" and plan.hold_room >= len(Hold.CLOCK.states):
            way = "build with Dtype fp32 for the very steps BrainPy holds"
        else:
            way = (f"its page has one word free for the hold ({', '.join(plan.names())}); "
                   f"with two free (fewer synaptic states) and Dtype fp32 the program holds "
                   f"the very steps BrainPy holds")
        warn(
            "%s at Base %s with Dtype %s holds %d steps after every spike, where BrainPy's "
            "float32 clock holds a step more or less after some spikes (tau_ref %s ms at dt "
            "%s ms): %s", _model_name(cv), config["Base"], config["Dtype"], hold_steps(cv),
            float(refractory_period(cv)), cv["dt"], way)
    n = len(next(iter(parameterInit.values()))) if len(parameterInit) else 0
    used = max(k for k, name in enumerate(plan.slots) if name) + 1
    held = plan.hold.states
    starts = _hold_starts(compIn, plan, config["Dtype"])
    states = AttrDict()
    for k, name in enumerate(plan.slots[:used]):
        if name in parameterInit:
            states[name] = parameterInit[name]
        elif name in starts:
            states[name] = starts[name]
        else:
            # One value for every neuron, held once (read-only): the store copies what
            # it lays out, after the checks that may refuse the build.
            value = held[name] if name in held else 0.0
            states[name or f"unused slot {k}"] = np.broadcast_to(np.float64(value), (n,))
    return states


def _hold_starts(compIn, plan: PagePlan, dtype) -> dict:
    """The hold states of each neuron where some neuron starts the run refractory
    (`CompilerInput.initial_hold`, a t_last_spike set before the run), so that the
    program holds it those very steps: the counter starts at them; the clock's last spike
    is set where the program's own test holds the neuron up to its last held step and no
    further (`_clock_starts`). {} where every neuron starts free."""
    holds = getattr(compIn, "initial_hold", None)
    if holds is None or not np.any(holds):
        return {}
    holds = np.asarray(holds, dtype=np.int64)
    cv = compIn.cv
    held = f"{np.count_nonzero(holds)} neurons start the run refractory (for up to " \
           f"{int(holds.max())} steps, from the t_last_spike the network holds)"
    if plan.hold is Hold.NONE:
        raise ValueError(f"{_model_name(cv)}: {held}, and its zk2 program holds no neuron "
                         f"(a refractory period of 0 steps): start them free (t_last_spike "
                         f"-1e7, as BrainPy's reset_state does)")
    if plan.hold is Hold.COUNTER:
        if holds.max() > _COUNTS[dtype]:
            raise ValueError(f"{_model_name(cv)}: {held}, and a Dtype {dtype} page word "
                             f"counts only to {_COUNTS[dtype]}: build with Dtype fp32")
        return {"hold_left": holds.astype(np.float64)}
    return {"spike_step": _clock_starts(cv, holds, held)}


def _f32_order(values: np.ndarray) -> np.ndarray:
    """float32 values as integers in the same order (-0.0 as 0.0)."""
    bits = np.asarray(values, np.float32).view(np.int32).astype(np.int64)
    return np.where(bits >= 0, bits, -(bits & 0x7FFFFFFF))


def _f32_of_order(keys: np.ndarray) -> np.ndarray:
    bits = np.where(keys >= 0, keys, (-keys) | 0x80000000).astype(np.uint32)
    return bits.view(np.float32)


def _clock_starts(cv, holds: np.ndarray, held: str) -> np.ndarray:
    """The clock's spike_step of each neuron held its first `holds` steps: the least
    float32 value at which the program's test (`_free_by_clock`) holds the neuron at step
    holds - 1, which it holds the steps before too; the test then frees it at step holds.
    A neuron that starts free keeps the clock's start."""
    dt, tau_ref = _f32(cv, "dt"), refractory_period(cv)
    one = np.float32(1.0)

    def holds_at(step, spike_step):
        t = step.astype(np.float32) * dt
        return tau_ref - (t - (spike_step - one) * dt) >= 0

    starts = np.full(holds.size, Hold.CLOCK.states["spike_step"])
    at = np.flatnonzero(holds)
    last = holds[at] - 1
    low = np.full(at.size, _f32_order(np.float32(-2.0 ** 31)))
    high = np.full(at.size, _f32_order(np.float32(2.0 ** 31)))
    with np.errstate(over="ignore", invalid="ignore"):
        while np.any(low < high):
            middle = (low + high) // 2
            enough = holds_at(last, _f32_of_order(middle))
            high = np.where(enough, middle, high)
            low = np.where(enough | (low >= high), low, middle + 1)
        found = _f32_of_order(low)
        if not holds_at(last, found).all() or holds_at(last + 1, found).any():
            raise ValueError(f"{_model_name(cv)}: {held}, and no start of the zk2 program's "
                             f"clock holds each of them those very steps: start them free "
                             f"(t_last_spike -1e7, as BrainPy's reset_state does)")
    starts[at] = found
    return starts


def page_holds_states(plan: PagePlan | None, parameterInit, base, point: bool = True) -> bool:
    """Whether a Base `base` parameter page holds the network's states, for the capacity
    advice: a point-neuron program (`point`) computes one neuron from a Base 1 line only,
    whose page holds every word of its plan (`plan`, the build's; None where the page
    refused it); a program that keeps no states beside the model's (not `point`) needs a
    word for each of `parameterInit`'s states."""
    if not point:
        return len(parameterInit) <= page_room(base)
    return plan is not None and base == 1


def get_predefined_regs_HHChannel():
    """(every variable, gate step, membrane step) register maps of "HHChannel"."""
    return _native.hh_channel_registers()


def get_predefined_regs_HH():
    """(every variable, gate step, membrane step) register maps of "HHtemp"."""
    return _native.hh_temp_registers()


def get_const_list(params):
    """The 16 SR immediates: SR13 the steps a refractory counter holds (0.0 for every
    other program), SR14 the reset potential, SR15 the threshold; the others 0.0."""
    consts = [0.0] * 16
    consts[_SR_HOLD] = float(params.get("hold_steps", 0.0))
    consts[_SR_V_RESET] = float(params.get("V_reset", 0.0))
    consts[_SR_V_TH] = float(params["V_th"])
    return consts


def get_w_acc(base, split, reg_wacc_list):
    """The word adding the step's weight sums (R15, then R14) into the accumulators."""
    base, split = _layout(base, split)
    return _native.w_acc_word(base, split, list(reg_wacc_list))


def get_vset(base, reg_var_list):
    """The word resetting V to SR14 on a spike; a filler NOP for a model without reset.
    A refractory model's list names two more registers: the word's second slot copies
    the last into the one before on the spike (16 + k is SRk)."""
    return _native.vset_word(integer_arg(base, "base"), list(reg_var_list))


def get_vset_v3(base, reg_list):
    """The word setting the second state to the tail's reset value (R13) on a spike."""
    return _native.vset_v3_word(integer_arg(base, "base"), list(reg_list))
