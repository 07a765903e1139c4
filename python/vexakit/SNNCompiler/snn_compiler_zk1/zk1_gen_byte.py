"""The 8-bit integer zk1 neuron program generator: four 8-bit lanes per word, two lane
groups per neuron row, and a built-in model with its own constants (its refractory
setting too); the network gives only its neuron count
(hardware word and weight-phase timer). Every NPU gets its own threshold, a chip's last
NPU an input current."""

from __future__ import annotations

import math

from vexakit import _core
from vexakit.SNNCompiler.snn_compiler_zk1._zk1_program import (
    ZK1Generator, compile_body, lane_word, threshold_lane_word, warn_builtin_model)
from vexakit.SNNCompiler.snn_compiler_zk1.zk1_gen_short import INTEGER_ROW_REGS

__all__ = ["UOP_zk1_SNN"]

# The built-in model's refractory setting, in every lane whatever the network's tau_ref.
TRST_SET = 6
_LAST_NPU = _core.chip_sheet.zk1.tile_npus - 1   # the NPU of a chip with an input current
# As the program computes it: its tail adds the present V to the update's result, and the
# last NPU's input current.
BUILTIN_UPDATE = (f"V <- V + (V*1 + g*1)*1 + I, g <- g*1 per 8-bit lane (I 1 in NPU {_LAST_NPU}, "
                  f"0 elsewhere; threshold 20 + 6 x NPU number, refractory setting {TRST_SET})")


def builtin_functions(fac_dec, tau, W_decay1):
    """The six update functions of the built-in model over two lane groups."""

    def V0_update(V0, I0):
        return (V0 * fac_dec + I0) * tau

    def V1_update(V1, I1):
        return (V1 * fac_dec + I1) * tau

    def g0_update(g0):
        return g0 * W_decay1

    def g1_update(g1):
        return g1 * W_decay1

    def I0_update(g0, V0):  # V0 is taken and not used
        return g0 * fac_dec

    def I1_update(g1, V1):
        return g1 * fac_dec

    return ({"V0": V0_update, "V1": V1_update}, {"g0": g0_update, "g1": g1_update},
            {"I0": I0_update, "I1": I1_update})


def weight_phase_timer(neuron_nums) -> int:
    """The weight-phase timer for a neuron count (a fit of the chip's measured times)."""
    neu_cnt = int(neuron_nums / 10)
    return math.floor(((-7.5e-07 * neu_cnt) * neu_cnt + 6.23 * neu_cnt) + 59923)


class UOP_zk1_SNN(ZK1Generator):  # noqa: N801
    """int8: every constant is a lane word with the same setting in all four 8-bit lanes."""

    CFG = 3
    IX_NPU_RANDOM = True

    def __init__(self, compIn):
        self.build_warnings = (warn_builtin_model(compIn, "int8", BUILTIN_UPDATE),)
        super().__init__(compIn)

    def _prepare(self) -> None:
        self.weight_phase = weight_phase_timer(self.neuron_nums)

    def _gets_input_current(self, npu_id: int) -> bool:
        return bool(self.Ix_npu_random) and npu_id == _LAST_NPU

    def func_to_zk1_uop_init(self):
        """Compiles the built-in model and assembles the core program."""
        trst = lane_word(TRST_SET, 8)[0]
        vrst = lane_word(0, 8)[0]
        tau = lane_word(1, 8)[1]
        Ix = lane_word(0, 8)[1]
        # One lane unit below the threshold, so that the sign of V_th - V spikes at
        # V >= V_th (each NPU's own threshold replaces it the same way).
        vth = threshold_lane_word(100, 8)[2]
        W_decay1 = lane_word(1, 8)[1]
        fac_dec = lane_word(1, 8)[1]
        self.v_func_1, self.g_func, self.i_func = builtin_functions(fac_dec, tau, W_decay1)
        funcs = self.v_func_1
        funcs.update(self.g_func)
        funcs.update(self.i_func)
        constants = {"V_th": vth, "I_x": Ix, "cfg": self.cfg}
        v_compiler, body = compile_body(funcs, constants, dict(INTEGER_ROW_REGS))
        return self._assemble(v_compiler, body, trst, str(vrst), self.weight_phase, str(Ix), vth)
