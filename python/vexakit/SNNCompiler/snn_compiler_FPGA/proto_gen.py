"""The FPGA program adapter `UOP_FPGA`: hands a network's update functions to the FPGA
compiler and returns its instruction stream with the shared registers to preload.

What the FPGA program can do decides the models it runs: its tail keeps V alone (the
threshold test, the reset of V to V_reset, the spike), its unit adds and multiplies but has
no exp or log, and its registers hold V (R6) and five more values (g1, g2 in R2, R3; w1, w2
in R9, R8; the input current in R4), with R0 and R1 for intermediate results. So it runs
the one-variable integrate-and-fire models (`FPGA_MODELS`) with exponential synapses;
anything else is refused before any file is written, saying why and which chip runs it.
"""

from __future__ import annotations

import inspect
from collections.abc import Mapping

from vexakit.BrainpyLib import eqbank, models
from vexakit.SNNCompiler._uop_base import UOPBase

__all__ = ["UOP_FPGA"]

# The synaptic variables stay in fixed registers across the program, and the weight sums
# the FPGA hands each neuron with its state arrive in fixed ones.
_PREDEFINED_REGS = {"g1": "R2", "g2": "R3", "w1": "R9", "w2": "R8"}

# The models whose whole update the FPGA program computes (`models`).
FPGA_MODELS = models.running_on("fpga")
# Values beside V that the FPGA's registers hold for an update (R2, R3, R4, R8, R9).
_ARGUMENT_REGISTERS = 5
_ZK2 = "zk2 (vexakit.BrainpyLib.zk2_spiking)"
# zk1's float32 program resets u by d after a spike, as the Izhikevich family needs.
_ZK1 = "zk1 (fp32: vexakit.BrainpyLib.zk1_spiking with hw_config['IsAsic'] left true)"


def _first(seq, what: str):
    try:
        return seq[0]
    except (IndexError, KeyError, TypeError):
        raise ValueError(f"CompilerInput.{what} has no item 0: the model lacks its {_ROLE[what]} function") from None


_ROLE = {"v_func": "membrane update", "i_func": "input current", "g_func": "synapse update"}


def _single(element, what: str, key=None):
    """The one update function of `element`: the function itself, or from eqbank's mapping
    form the entry `key` (or its only entry)."""
    if isinstance(element, Mapping):
        if key is not None:
            if key not in element:
                raise ValueError(f"CompilerInput.{what}[0] has no {_ROLE[what]} function for {key!r}")
            return element[key]
        if len(element) != 1:
            raise ValueError(f"CompilerInput.{what}[0] should hold one {_ROLE[what]} function, not "
                             f"{list(element)}")
        return next(iter(element.values()))
    if not callable(element):
        raise ValueError(f"CompilerInput.{what}[0] is no {_ROLE[what]} function: {element!r}")
    return element


def _synapse_order(compIn):
    """(i_func, g_func) for the FPGA. Its registers cannot hold the step's weights as
    arguments of the input current, which reading the synapse after the weights (BrainPy's
    default order) needs: a network's record (one naming its synapse and output models)
    is rebuilt in the order of a network that updates neurons before projections."""
    cv = getattr(compIn, "cv", None)
    try:
        syn, out = cv.get("syn_name"), cv.get("out_name")
    except AttributeError:
        syn = out = None
    if syn is None or out is None:
        return compIn.i_func, compIn.g_func
    return (eqbank.i(out, cv, order=eqbank.NEURONS_FIRST),
            eqbank.g(syn, cv, order=eqbank.NEURONS_FIRST))


def _shared_number(reg) -> int:
    return int(reg.name[2:])


def _cv_get(cv, key):
    try:
        return cv[key] if key in cv else None
    except TypeError:
        return None


def _names(names) -> str:
    names = [str(n) for n in names]
    return " and ".join(names) if len(names) < 3 else ", ".join(names[:-1]) + " and " + names[-1]


def _argument_names(funcs) -> list:
    """The arguments the update functions read, each once, in order of first use."""
    out = []
    for func in funcs:
        try:
            params = inspect.signature(func).parameters
        except (TypeError, ValueError):
            continue
        out.extend(p for p in params if p not in out)
    return out


def _who_runs(model: str, syn) -> str:
    described = models.neuron(model)
    if described is not None and described.runs_on("zk1") and syn != "NMDA":
        return f"{_ZK1} and {_ZK2} run {model}"
    return f"{_ZK2} runs {model}"


def _refuse_model(compIn, model: str, funcs) -> None:
    """NotImplementedError for a model the FPGA program cannot compute, with the reasons."""
    described = models.neuron(model)
    reset = described.reset if described is not None else None
    states = [str(p) for p in (getattr(compIn, "remaining_params", None) or ())]
    reasons = []
    if states:
        what = reset.raises_text() if reset is not None and reset.raised else _names(states)
        reasons.append(f"its program keeps V alone and resets only V after a spike, while "
                       f"{model} also keeps {what}")
    if described is not None and described.family.uses_exp:
        reasons.append(f"{model} needs exp, and the FPGA unit only adds and multiplies")
    args = _argument_names(funcs)
    if len([a for a in args if a != "V"]) > _ARGUMENT_REGISTERS:
        reasons.append(f"its update reads {_names(args)}, more than the FPGA's registers hold "
                       f"(V in R6 and {_ARGUMENT_REGISTERS} more in R2, R3, R4, R8 and R9)")
    if not reasons:
        reasons.append(described.lacking("fpga") if described is not None
                       else f"{model} is none of the kit's neuron models "
                            f"(vexakit.BrainpyLib.models)")
    populations = getattr(compIn, "populations", None) or ()
    who = f"populations {_names(populations)} ({model})" if populations else model
    raise NotImplementedError(
        f"{who}: the FPGA target cannot run {model}: {'; and '.join(reasons)}. "
        f"{_who_runs(model, _cv_get(compIn.cv, 'syn_name'))}; the FPGA target runs "
        f"{_names(FPGA_MODELS)}")


def _register_refusal(error: RuntimeError, model: str, syn, args) -> RuntimeError:
    """The compiler's register failure as it gave it, first (callers and scripts match
    that text), then the model, why and which chip runs it."""
    with_syn = f"{model} with {syn} synapses" if syn else model
    return type(error)(
        f"{error}: the FPGA target cannot run {with_syn}: its update keeps {_names(args)} "
        f"live, more than the FPGA's registers hold (V in R6, g1 and g2 in R2 and R3, w1 and "
        f"w2 in R9 and R8, the input current in R4, and R0 and R1 for intermediate results). "
        f"{_ZK2} runs it")


class UOP_FPGA(UOPBase):  # noqa: N801
    """FPGA target: one compiled statement list for every chip; nothing kept between calls."""

    def __init__(self, compIn):
        super().__init__()
        self.compIn = compIn

    def func_to_FPGA_uop(self):
        """(uop_result, register_constants): the compiled program, and the shared registers
        SR0-SR17 it needs preloaded, each name once, in register order."""
        compIn = self.compIn
        # The record's constants reach the program as numbers or not at all.
        eqbank.check_constants(compIn.cv)
        model = _cv_get(compIn.cv, "neuron_name")
        if model is not None and model not in FPGA_MODELS:
            v_funcs = _first(compIn.v_func, "v_func")
            funcs = list(v_funcs.values()) if isinstance(v_funcs, Mapping) else [v_funcs]
            for seq in (compIn.i_func, compIn.g_func):
                for element in seq or ():
                    funcs.extend(element.values() if isinstance(element, Mapping) else [element])
            _refuse_model(compIn, model, funcs)
        v_func = _single(_first(compIn.v_func, "v_func"), "v_func", key="V")
        i_funcs, g_funcs = _synapse_order(compIn)
        i_func = _single(_first(i_funcs, "i_func"), "i_func")
        g_funcs = _first(g_funcs, "g_func")
        if not isinstance(g_funcs, Mapping):
            raise ValueError(f"CompilerInput.g_func[0] should map synapse variables to update functions, not {g_funcs!r}")
        func = {"V": v_func}
        func.update(g_funcs)
        # SR1 holds the refractory period as the steps the chip holds a neuron after its
        # spike (0 for a model without one), the number every chip is given.
        constants = dict(compIn.cv)
        constants["tau_ref"] = eqbank.hold_steps(compIn.cv)
        from vexakit.SNNCompiler.snn_compiler_FPGA.flow.proto_translator import UOPCompiler

        try:
            i_compiler, v_compiler, uop_result = UOPCompiler.compile_all(
                func=func, preload_constants=constants, predefined_regs=dict(_PREDEFINED_REGS),
                i_func=i_func,
                # The kit's update functions return the new value of every variable.
                update_method={"V": "update", "I": "update", "g1": "update", "g2": "update"},
                result_bits=self.result_bits)
        except RuntimeError as e:
            if not str(e).startswith(("找不到未被占用", "求解失败")):
                raise
            raise _register_refusal(e, model or "the model", _cv_get(compIn.cv, "syn_name"),
                                    _argument_names([i_func, *func.values()])) from e
        all_constants = list(i_compiler.preload_constants) + list(v_compiler.preload_constants)
        register_constants, taken = [], set()
        for reg in sorted(all_constants, key=_shared_number):
            if reg.name not in taken:
                taken.add(reg.name)
                register_constants.append(reg)
        return uop_result, register_constants
