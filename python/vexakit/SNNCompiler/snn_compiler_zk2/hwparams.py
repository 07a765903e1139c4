"""Parameters of the zk2 program generators: the update functions to compile, the register
maps, the SR constants and the single words of the point-neuron program.

Register plan (the maps themselves come from the core, `zk2_hwparams`): the tails write
R0, R1 and R13 and the synapse block loads the weight sums into R14 and R15, so no state
lives there. Point neurons keep V in R2, up to three further states in R3-R5, the input
current I in R6, synaptic states in R7-R10 and weight sums in R11-R12. The four-step
models work on V in R2 (its home between programs is R6; R7 marks the step) and keep the
gates and I in R3-R5 and R8 upwards.

The compiled next states are returned under the names the tails copy from: "V_d" for V,
"u_d" and "w_d" for the second state of the models whose tail resets it. Gates and
synaptic states are computed straight into their own registers.
"""

from __future__ import annotations

import operator

import numpy as np

from vexakit import _core
from vexakit.SNNCompiler.snn_compiler_zk2.backend.uop_zk2_stmt import UOPzk2
from vexakit.lowering import arg_names

__all__ = ["get_funcs", "get_predefined_regs", "get_predefined_regs_HH",
           "get_predefined_regs_HHChannel", "get_const_list", "get_w_acc", "get_vset",
           "get_vset_v3", "weight_sums", "UOPzk2"]

_native = _core.zk2_neuron_gen

DTYPES = ("fp32", "fp16", "int16", "int8")
# The returned names the threshold tails read; every other result keeps its own name.
_TAIL_NAMES = {"V": "V_d", "u": "u_d", "w": "w_d"}
# Shared registers of the constant list: refractory period, reset potential, threshold.
_SR_TAU_REF, _SR_V_RESET, _SR_V_TH = 13, 14, 15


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


def get_funcs(base, split, cv, _dtype, compIn):
    """(function sets, model parameters). Point neurons get one set: the input current,
    the synapses and the neuron; the two-step conductance models a set per step, "0"
    (membrane) and "1" (gates)."""
    _layout(base, split)
    if _dtype not in DTYPES:
        raise ValueError(f"Dtype must be one of {', '.join(DTYPES)}, not {_dtype!r}")
    neuron = _funcs_of(compIn.v_func)
    params = {"neuron_name": cv["neuron_name"], "V_th": _scalar(cv, "V_th")}
    if _resets(cv):
        params["V_reset"] = _scalar(cv, "V_reset") if "V_reset" in cv else _scalar(cv, "c")
    if "tau_ref" in cv:
        params["tau_ref"] = _scalar(cv, "tau_ref")
    if "0" in neuron:
        membrane = {_TAIL_NAMES.get(k, k): f for k, f in neuron["0"].items()}
        return {"0": membrane, "1": dict(neuron["1"])}, params
    funcs = dict(_funcs_of(compIn.i_func))
    funcs.update(_funcs_of(compIn.g_func))
    funcs.update({_TAIL_NAMES.get(k, k): f for k, f in neuron.items()})
    return funcs, params


def get_predefined_regs(base, split, compIn):
    """(predefined_regs, reg_var_list, reg_wacc_list) of a point-neuron model."""
    _layout(base, split)
    states, weights = _synapse_names(compIn)
    return _native.point_neuron_registers(list(compIn.remaining_params), states, weights,
                                          _resets(compIn.cv))


def get_predefined_regs_HHChannel():
    """(every variable, gate step, membrane step) register maps of "HHChannel"."""
    return _native.hh_channel_registers()


def get_predefined_regs_HH():
    """(every variable, gate step, membrane step) register maps of "HHtemp"."""
    return _native.hh_temp_registers()


def get_const_list(params):
    """The 16 SR immediates: SR13 the refractory period, SR14 the reset potential, SR15
    the threshold; the others 0.0."""
    consts = [0.0] * 16
    consts[_SR_TAU_REF] = float(params.get("tau_ref", 0.0))
    consts[_SR_V_RESET] = float(params.get("V_reset", 0.0))
    consts[_SR_V_TH] = float(params["V_th"])
    return consts


def get_w_acc(base, split, reg_wacc_list):
    """The word adding the step's weight sums (R15, then R14) into the accumulators."""
    base, split = _layout(base, split)
    return _native.w_acc_word(base, split, list(reg_wacc_list))


def get_vset(base, reg_var_list):
    """The word resetting V to SR14 on a spike; a filler NOP for a model without reset."""
    return _native.vset_word(operator.index(base), list(reg_var_list))


def get_vset_v3(base, reg_list):
    """The word setting the second state to the tail's reset value (R13) on a spike."""
    return _native.vset_v3_word(operator.index(base), list(reg_list))
