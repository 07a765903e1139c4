"""The 16-bit integer zk1 neuron program generator: two 16-bit lanes per word, two lane
groups per neuron row, and a built-in conductance integrate-and-fire model with its own
constants (its refractory setting too); only the network's neuron count reaches the
program."""

from __future__ import annotations

from vexakit.SNNCompiler.snn_compiler_zk1._zk1_program import (
    ZK1Generator, compile_body, lane_word, threshold_lane_word, warn_builtin_model)

__all__ = ["UOP_zk1_SNN"]

# The row's two lane groups (words 0-3 group 1, words 4-7 group 0) and the weight words.
INTEGER_ROW_REGS = {"neu_en1": "R0", "tlastsp1": "R1", "V1": "R2", "g1": "R3",
                    "neu_en0": "R4", "tlastsp0": "R5", "V0": "R6", "g0": "R7",
                    "w1": "R10", "w2": "R11"}

# The built-in model's refractory setting, in every lane whatever the network's tau_ref.
TRST_SET = 5
# As the program computes it: its tail adds the present V to the update's result, and the
# input current of the NPUs the build's draw selects (npu_id >= a draw from 0 to 15).
BUILTIN_UPDATE = ("V <- V + (V*1 + g*(1 - V))*1 + I, g <- g*1 per 16-bit lane (I 2 in the "
                  "NPUs a draw selects, 0 elsewhere; threshold 10, refractory setting "
                  f"{TRST_SET})")


def builtin_functions(fac_dec, tau, W_decay1, E1):
    """The six update functions of the built-in model over two lane groups."""

    def V0_update(V0, I0):
        return (V0 * fac_dec + I0) * tau

    def V1_update(V1, I1):
        return (V1 * fac_dec + I1) * tau

    def g0_update(g0):
        return g0 * W_decay1

    def g1_update(g1):
        return g1 * W_decay1

    def I0_update(g0, V0):
        return g0 * (E1 - V0)

    def I1_update(g1, V1):
        return g1 * (E1 - V1)

    return ({"V0": V0_update, "V1": V1_update}, {"g0": g0_update, "g1": g1_update},
            {"I0": I0_update, "I1": I1_update})


class UOP_zk1_SNN(ZK1Generator):  # noqa: N801
    """int16: every constant is a lane word with the same setting in both 16-bit lanes."""

    CFG = 2
    IX_NPU_RANDOM = True

    def __init__(self, compIn):
        self.build_warnings = (warn_builtin_model(compIn, "int16", BUILTIN_UPDATE),)
        super().__init__(compIn)

    def _gets_input_current(self, npu_id: int) -> bool:
        if not self.Ix_npu_random:
            return False
        return self._draw(npu_id, "npu_id >= draw", lambda n, d: n >= d)

    def func_to_zk1_uop_init(self):
        """Compiles the built-in model and assembles the core program."""
        trst = lane_word(TRST_SET, 16)[0]
        vrst = lane_word(0, 16)[0]
        tau = lane_word(1, 16)[1]
        Ix = lane_word(0, 16)[2]
        # The tail tests V_th - V by its sign: one lane unit below the threshold spikes at
        # V >= 10, the model's test.
        vth = threshold_lane_word(10, 16)[2]
        W_decay1 = lane_word(1, 16)[1]
        E1 = lane_word(1, 16)[1]
        fac_dec = lane_word(1, 16)[1]
        self.v_func_1, self.g_func, self.i_func = builtin_functions(fac_dec, tau, W_decay1, E1)
        funcs = self.v_func_1
        funcs.update(self.g_func)
        funcs.update(self.i_func)
        constants = {"V_th": vth, "I_x": Ix, "cfg": self.cfg}
        v_compiler, body = compile_body(funcs, constants, dict(INTEGER_ROW_REGS))
        return self._assemble(v_compiler, body, trst, str(vrst), self.weight_phase, Ix, vth)
