"""Parameters of the zk2 program generators: the update functions to compile, the register
maps, the SR constants and the single words of the point-neuron program.

Register plan (the maps themselves come from the core, `zk2_hwparams`): the tails write
R0, R1 and R13 and the synapse block loads the weight sums into R14 and R15, so no state
lives there. Point neurons keep V in R2, up to three further states in R3-R5 (the model's
own, then a refractory model's hold states, below), the input current I in R6, synaptic
states in R7-R10 and weight sums in R11-R12. The four-step
models work on V in R2 (its home between programs is R6; R7 marks the step) and keep the
gates and I in R3-R5 and R8 upwards.

The compiled next states are returned under the names the tails copy from: "V_d" for V,
"u_d" and "w_d" for the second state of the models whose tail resets it. Gates and
synaptic states are computed straight into their own registers.

Two behaviours of BrainPy's models need a decision the chip makes without a branch. zk2's
exp saturates: exp of a number below about -104 is exactly 0 in float32 and exp(0) is
exactly 1, so a steep exponential of a difference turns the difference's sign into an
exact 0/1 factor (or into 0 against a large amount), which selects exactly by products
and sums.
- Refractory models (`LifRef`, `IzhikevichRef`, `ExpIFRef`, `AdExIFRef`, `AdQuaIFRef` and
  their LTC forms) hold V after a spike while BrainPy's float32 test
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
    steps after every spike; where BrainPy's clock holds one step less after some spikes
    (tau_ref a whole number of steps of an inexact dt), the build warns.
- HH spikes where V crosses V_th upward: the program returns "spike_block" =
  exp(20 - (V_th - V) * steep) of the step's old V, exactly 0 below V_th and at least
  e^20 at or above it, and the threshold tail adds it into R0 (see the compiler's
  Crossing tail).
"""

from __future__ import annotations

import logging
import operator

import jax.numpy as jnp
import numpy as np

from vexakit import _core
from vexakit.attrdict import AttrDict
from vexakit.BrainpyLib.eqbank import clock_holds_otherwise, hold_steps, refractory_period
from vexakit.Mapping.zk2_synstore import page_room
from vexakit.SNNCompiler.snn_compiler_zk2.backend.uop_zk2_stmt import UOPzk2
from vexakit.lowering import arg_names

__all__ = ["get_funcs", "get_predefined_regs", "get_predefined_regs_HH",
           "get_predefined_regs_HHChannel", "get_const_list", "get_w_acc", "get_vset",
           "get_vset_v3", "weight_sums", "page_states", "page_holds_states", "UOPzk2"]

_native = _core.zk2_neuron_gen
_logger = logging.getLogger("vexakit")

DTYPES = ("fp32", "fp16", "int16", "int8")
# The returned names the threshold tails read; every other result keeps its own name.
_TAIL_NAMES = {"V": "V_d", "u": "u_d", "w": "w_d"}
# Shared registers of the constant list: a refractory counter's hold, reset potential,
# threshold.
_SR_HOLD, _SR_V_RESET, _SR_V_TH = 13, 14, 15
# The states a refractory model's program keeps beside the model's own, and the values a
# neuron starts with. The clock: no step done, the last spike 1e7 ms (at dt 0.1 ms) back.
# The counter: no step left to hold.
_CLOCK = {"step_count": 0.0, "spike_step": -1e8}
_COUNTER = {"hold_left": 0.0}
# The largest whole number a page word of each number format counts exactly.
_COUNTS = {"fp32": 2 ** 24, "fp16": 2048, "int16": 32767, "int8": 127}
# Steepness of the factors: a difference that is not 0 is at least its operand's size
# times 2**-25 in float32, which the factor scales to 256 or more.
_STEEP = 2.0 ** 33
_BLOCKED = 20.0  # log of the least spike_block of a neuron at or above V_th


def _layout(base, split) -> tuple[int, int]:
    base, split = operator.index(base), operator.index(split)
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


def _synapse_names(compIn) -> tuple[list[str], list[str]]:
    """(synaptic states, weight sums) of the model's synapse functions, in their order."""
    g_funcs = _funcs_of(compIn.g_func)
    states = list(g_funcs)
    weights = []
    for func in g_funcs.values():
        for name in arg_names(func):
            if name not in states and name not in ("V", "I") and name not in weights:
                weights.append(name)
    return states, weights


def weight_sums(compIn) -> list[str]:
    """The presynaptic weight sums a point-neuron program reads, one per synapse group
    (w1, or w1 and w2); none for a model without synapses."""
    return _synapse_names(compIn)[1]


def _resets(cv) -> bool:
    return "V_reset" in cv or "c" in cv


def _hold_states(cv, remaining_params, base, dtype) -> dict:
    """The states (name -> starting value) the program keeps for the model's refractory
    hold, {} for a model without one: the clock where the page has two fp32 words free,
    else the counter (module text). ValueError, naming the model and a setting that fits,
    where neither fits."""
    if "tau_ref" not in cv:
        return {}
    steps = hold_steps(cv)
    if steps == 0:
        return {}
    spare = page_room(base) - 1 - len(remaining_params)
    if dtype == "fp32" and spare >= len(_CLOCK):
        return _CLOCK
    if spare >= len(_COUNTER) and steps <= _COUNTS[dtype]:
        return _COUNTER
    what = (f"{cv['neuron_name']}: the zk2 program counts its refractory hold of {steps} "
            f"steps in a state of each neuron's parameter page")
    if steps > _COUNTS[dtype]:
        raise ValueError(f"{what}, which a Dtype {dtype} word counts only to "
                         f"{_COUNTS[dtype]}: build with Dtype fp32")
    kept = ", ".join(["V", *remaining_params])
    raise ValueError(f"{what}, and {kept} fill a Base {base} page of {page_room(base)}: "
                     f"build with Base 1")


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


def _held(neuron: dict, cv, states: dict) -> dict:
    """The neuron's functions with the refractory hold (module text): V keeps its value
    while the factor `free` is 0, and the hold's states go on."""
    free, updates = _free_by_clock(cv) if states is _CLOCK else _free_by_count()
    integrate = neuron["V_d"]
    args = list(arg_names(integrate))
    scope = {"_free": free, "_integrate": integrate}
    exec(f"def V_d({', '.join(args + list(states))}):\n"
         f"    f = _free({', '.join(states)})\n"
         f"    return f * _integrate({', '.join(args)}) + (1.0 - f) * V\n", scope)
    return {**neuron, "V_d": scope["V_d"], **updates}


def _crossing(cv):
    """HH's spike_block (module text) of the step's old V."""
    V_th = _f32(cv, "V_th")
    steep = _STEEP / max(abs(float(V_th)), 1.0)

    def spike_block(V):
        return jnp.exp(_BLOCKED - (V_th - V) * steep)

    return spike_block


def get_funcs(base, split, cv, _dtype, compIn):
    """(function sets, model parameters). Point neurons get one set: the input current,
    the synapses and the neuron; the two-step conductance models a set per step, "0"
    (membrane) and "1" (gates)."""
    base, _ = _layout(base, split)
    if _dtype not in DTYPES:
        raise ValueError(f"Dtype must be one of {', '.join(DTYPES)}, not {_dtype!r}")
    neuron = _funcs_of(compIn.v_func)
    params = {"neuron_name": cv["neuron_name"], "V_th": _scalar(cv, "V_th")}
    if _resets(cv):
        params["V_reset"] = _scalar(cv, "V_reset") if "V_reset" in cv else _scalar(cv, "c")
    if "0" in neuron:
        membrane = {_TAIL_NAMES.get(k, k): f for k, f in neuron["0"].items()}
        return {"0": membrane, "1": dict(neuron["1"])}, params
    neuron = {_TAIL_NAMES.get(k, k): f for k, f in neuron.items()}
    hold = _hold_states(cv, compIn.remaining_params, base, _dtype)
    if hold:
        neuron = _held(neuron, cv, hold)
    if hold is _COUNTER:
        params["hold_steps"] = hold_steps(cv)
    if cv["neuron_name"] == "HH":
        neuron["spike_block"] = _crossing(cv)
    funcs = dict(_funcs_of(compIn.i_func))
    funcs.update(_funcs_of(compIn.g_func))
    funcs.update(neuron)
    return funcs, params


def get_predefined_regs(base, split, compIn, dtype="fp32"):
    """(predefined_regs, reg_var_list, reg_wacc_list) of a point-neuron model whose page
    holds `dtype` words."""
    _layout(base, split)
    states, weights = _synapse_names(compIn)
    kept = list(compIn.remaining_params)
    hold = _hold_states(compIn.cv, kept, base, dtype)
    regs, reg_var_list, reg_wacc_list = _native.point_neuron_registers(
        kept + list(hold), states, weights, _resets(compIn.cv))
    # The reset word's second slot, on a spike: spike_step = step_count (the clock), or
    # hold_left = SR13, the hold (the counter; 16 + k names SRk).
    if hold is _CLOCK:
        reg_var_list = [*reg_var_list, int(regs["spike_step"][1:]), int(regs["step_count"][1:])]
    elif hold is _COUNTER:
        reg_var_list = [*reg_var_list, int(regs["hold_left"][1:]), 16 + _SR_HOLD]
    return regs, reg_var_list, reg_wacc_list


def page_states(compIn, parameterInit, config):
    """The states the zk2 build lays into the neurons' parameter page: `parameterInit`,
    and for a refractory model the states its program keeps for the hold, with their
    starting values (module text). ValueError where the page cannot hold them."""
    cv = compIn.cv
    hold = _hold_states(cv, compIn.remaining_params, config["Base"], config["Dtype"])
    if not hold:
        return parameterInit
    if hold is _COUNTER and clock_holds_otherwise(cv):
        _logger.warning(
            "%s at Base %s with Dtype %s holds %d steps after every spike, where BrainPy's "
            "float32 clock holds a step more or less after some spikes (tau_ref %s ms at dt "
            "%s ms): build with Base 1 and Dtype fp32 for the very steps BrainPy holds",
            cv["neuron_name"], config["Base"], config["Dtype"], hold_steps(cv),
            float(refractory_period(cv)), cv["dt"])
    n = len(next(iter(parameterInit.values()))) if len(parameterInit) else 0
    states = AttrDict(parameterInit)
    for name, start in hold.items():
        states[name] = np.full(n, start)
    return states


def page_holds_states(compIn, parameterInit, base, dtype) -> bool:
    """Whether a Base `base` parameter page of `dtype` words holds the network's states:
    the model's own (`parameterInit`) and, for a refractory model, the hold states its
    program would keep at that Base (False where it could keep none). `compIn` None: a
    program that keeps no states beside the model's."""
    hold = {}
    if compIn is not None:
        try:
            hold = _hold_states(compIn.cv, compIn.remaining_params, base, dtype)
        except ValueError:
            return False
    return len(parameterInit) + len(hold) <= page_room(base)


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
    return _native.vset_word(operator.index(base), list(reg_var_list))


def get_vset_v3(base, reg_list):
    """The word setting the second state to the tail's reset value (R13) on a spike."""
    return _native.vset_v3_word(operator.index(base), list(reg_list))
