"""The whole-core program of a point-neuron network: `UOP_zk2_SNN`."""

from __future__ import annotations

from vexakit import _core
from vexakit.SNNCompiler.snn_compiler_zk2.backend.zk2_isa import OPType, UOP_ASSIGN_I, UOP_RW  # noqa: F401
from vexakit.SNNCompiler.snn_compiler_zk2.common.zk2_regfile import RegisterCollection  # noqa: F401
from vexakit.SNNCompiler.snn_compiler_zk2.flow.zk2_translator import UOPzk2Compiler
from vexakit.SNNCompiler.snn_compiler_zk2.hwparams import *  # noqa: F401,F403
from vexakit.SNNCompiler.snn_compiler_zk2.hwparams import (
    get_clears, get_const_list, get_funcs, get_predefined_regs, get_vset, get_vset_v3, get_w_acc)

__all__ = ["UOP_zk2_SNN"]

# Model names whose tail resets a second state, and the constant it adds, with defaults.
_EXTRA_CONSTANTS = (
    (("IzhikevichRef", "Izhikevich", "IzhikevichLTC", "IzhikevichRefLTC"), (("d", 8.0),)),
    (("AdQuaIFRef", "AdQuaIF", "AdQuaIFLTC", "AdQuaIFRefLTC"), (("b", 0.1),)),
    (("AdExIF", "AdExIFLTC", "AdExIFRef", "AdExIFRefLTC"), (("b", 0.1),)),
    (("HH",), (("m", 0.5), ("h", 1.1), ("n", 3.3))),
)

_TOO_MANY_PARAMS = ("The number of neuron params is greater than 1," + " " * 24
                    + "which is not supported by the current version of the compiler.")


class UOP_zk2_SNN:
    """Point-neuron program generator: compiles the model's update functions and places
    them in the 769-word core program."""

    def __init__(self, compIn, config):
        super().__init__()
        self.compIn = compIn
        self.cv = compIn.cv
        self.base = config["Base"]
        self.split = config["Split"]
        self._dtype = config["Dtype"]

    def _constants(self, name) -> dict:
        constants = {"V_th": self.compIn.cv["V_th"]}
        for names, entries in _EXTRA_CONSTANTS:
            if name in names:
                for key, default in entries:
                    constants[key] = self.cv[key] if key in self.cv else default
        return constants

    def func_to_zk2_uop(self):
        """(uop_result, syn_calcu_len, neu_calcu_len)."""
        funcs, params = get_funcs(self.base, self.split, self.cv, self._dtype, self.compIn)
        predefined_regs, reg_var_list, reg_wacc_list = get_predefined_regs(
            self.base, self.split, self.compIn, self._dtype)
        const_list = get_const_list(params)
        constants = self._constants(params["neuron_name"])
        statements = UOPzk2Compiler.compile_all(funcs=funcs, constants=constants,
                                                predefined_regs=predefined_regs)[2]
        # Weight sums kept apart from a state are cleared once every statement has read
        # them, so that the next step's weights add into zero.
        statements = list(statements) + get_clears(self.base, self.split, self.compIn,
                                                   self._dtype)
        w_acc = get_w_acc(self.base, self.split, reg_wacc_list)
        vset = get_vset(self.base, reg_var_list)
        remaining = list(self.compIn.remaining_params)
        vset_v3 = None
        if len(remaining) == 1:
            reg_name = predefined_regs[remaining[-1]]
            vset_v3 = get_vset_v3(self.base, [int(reg_name[1:])])
        elif len(remaining) >= 2 and "m" not in remaining:
            raise ValueError(_TOO_MANY_PARAMS)
        return _core.zk2_neuron_gen.point_neuron_program(const_list, statements, w_acc, vset,
                                                         vset_v3)
