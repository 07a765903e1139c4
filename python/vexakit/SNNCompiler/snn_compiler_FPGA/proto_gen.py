"""The FPGA program adapter `UOP_FPGA`: hands a network's update functions to the FPGA
compiler and returns its instruction stream with the shared registers to preload."""

from __future__ import annotations

from collections.abc import Mapping

from vexakit.BrainpyLib import eqbank
from vexakit.SNNCompiler.snn_compiler_zk1.hwparams import UOPBase

__all__ = ["UOP_FPGA"]

# The synaptic variables stay in fixed registers across the program.
_PREDEFINED_REGS = {"g1": "R2", "g2": "R3"}


def _first(seq, what: str):
    try:
        return seq[0]
    except (IndexError, KeyError, TypeError):
        raise ValueError(f"CompilerInput.{what} 没有第 0 项: 模型缺少{_ROLE[what]}函数") from None


_ROLE = {"v_func": "膜电位更新", "i_func": "输入电流", "g_func": "突触更新"}


def _single(element, what: str, key=None):
    """The one update function of `element`: the function itself, or from eqbank's mapping
    form the entry `key` (or its only entry)."""
    if isinstance(element, Mapping):
        if key is not None:
            if key not in element:
                raise ValueError(f"CompilerInput.{what}[0] 没有 {key!r} 的{_ROLE[what]}函数")
            return element[key]
        if len(element) != 1:
            raise ValueError(f"CompilerInput.{what}[0] 应只有一个{_ROLE[what]}函数, 而不是 "
                             f"{list(element)}")
        return next(iter(element.values()))
    if not callable(element):
        raise ValueError(f"CompilerInput.{what}[0] 不是{_ROLE[what]}函数: {element!r}")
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


class UOP_FPGA(UOPBase):  # noqa: N801
    """FPGA target: one compiled statement list for every chip; nothing kept between calls."""

    def __init__(self, compIn):
        super().__init__()
        self.compIn = compIn

    def func_to_FPGA_uop(self):
        """(uop_result, register_constants): the compiled program, and the shared registers
        SR0-SR17 it needs preloaded, each name once, in register order."""
        compIn = self.compIn
        v_func = _single(_first(compIn.v_func, "v_func"), "v_func", key="V")
        i_funcs, g_funcs = _synapse_order(compIn)
        i_func = _single(_first(i_funcs, "i_func"), "i_func")
        g_funcs = _first(g_funcs, "g_func")
        if not isinstance(g_funcs, Mapping):
            raise ValueError(f"CompilerInput.g_func[0] 应是突触变量到更新函数的映射, 而不是 {g_funcs!r}")
        func = {"V": v_func}
        func.update(g_funcs)
        from vexakit.SNNCompiler.snn_compiler_FPGA.flow.proto_translator import UOPCompiler

        i_compiler, v_compiler, uop_result = UOPCompiler.compile_all(
            func=func, preload_constants=compIn.cv, predefined_regs=dict(_PREDEFINED_REGS),
            i_func=i_func,
            # The kit's update functions return the new value of every variable.
            update_method={"V": "update", "I": "update", "g1": "update", "g2": "update"},
            result_bits=self.result_bits)
        all_constants = list(i_compiler.preload_constants) + list(v_compiler.preload_constants)
        register_constants, taken = [], set()
        for reg in sorted(all_constants, key=_shared_number):
            if reg.name not in taken:
                taken.add(reg.name)
                register_constants.append(reg)
        return uop_result, register_constants
