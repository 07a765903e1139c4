"""The whole-core program of a point-neuron network: `UOP_zk2_SNN`."""

from __future__ import annotations

from vexakit import _core
from vexakit.BrainpyLib import models
from vexakit.SNNCompiler.snn_compiler_zk2.backend.zk2_isa import OPType, UOP_ASSIGN_I, UOP_RW  # noqa: F401
from vexakit.SNNCompiler.snn_compiler_zk2.common.zk2_regfile import RegisterCollection  # noqa: F401
from vexakit.SNNCompiler.snn_compiler_zk2.flow.zk2_translator import UOPzk2Compiler
from vexakit.SNNCompiler.snn_compiler_zk2.hwparams import *  # noqa: F401,F403
from vexakit.SNNCompiler.snn_compiler_zk2.hwparams import (
    get_clears, get_const_list, get_funcs, get_predefined_regs, get_vset, get_vset_v3, get_w_acc,
    page_plan)

__all__ = ["UOP_zk2_SNN"]

_TOO_MANY_PARAMS = ("The number of neuron params is greater than 1," + " " * 24
                    + "which is not supported by the current version of the compiler.")


class UOP_zk2_SNN:
    """Point-neuron program generator: compiles the model's update functions and places
    them in the 769-word core program. `plan`: the build's page plan (`hwparams.PagePlan`),
    made once per compile where the build hands none."""

    def __init__(self, compIn, config, plan=None):
        super().__init__()
        self.compIn = compIn
        self.cv = compIn.cv
        self.base = config["Base"]
        self.split = config["Split"]
        self._dtype = config["Dtype"]
        self.plan = plan

    def _constants(self, name) -> dict:
        """V_th, and the constants the model's tail reads by name (`models`): the raise of
        a second state on a spike, each with its default."""
        constants = {"V_th": self.compIn.cv["V_th"]}
        model = models.neuron(name)
        if model is not None:
            constants.update(model.zk2_constants(self.cv))
        return constants

    def func_to_zk2_uop(self):
        """(uop_result, syn_calcu_len, neu_calcu_len)."""
        # The point-neuron program's page plan, made once for every reader of it.
        plan = self.plan or page_plan(self.compIn, self.base, self._dtype)
        funcs, params = get_funcs(self.base, self.split, self.cv, self._dtype, self.compIn,
                                  plan=plan)
        predefined_regs, reg_var_list, reg_wacc_list = get_predefined_regs(
            self.base, self.split, self.compIn, self._dtype, plan=plan)
        const_list = get_const_list(params)
        constants = self._constants(params["neuron_name"])
        statements = UOPzk2Compiler.compile_all(funcs=funcs, constants=constants,
                                                predefined_regs=predefined_regs)[2]
        # Weight sums kept apart from a state are cleared once every statement has read
        # them, so that the next step's weights add into zero.
        statements = list(statements) + get_clears(self.base, self.split, self.compIn,
                                                   self._dtype, plan=plan)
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
