"""The float32 zk1 neuron program generator: compiles the network's own neuron model."""

from __future__ import annotations

from vexakit import _core
from vexakit.SNNCompiler.snn_compiler_zk1._zk1_program import (ZK1Generator, compile_body,
                                                               lowered_exp_log, zk2_only)

__all__ = ["UOP_zk1_SNN"]

_IZHIKEVICH = ("IzhikevichRef", "Izhikevich", "IzhikevichLTC", "IzhikevichRefLTC")
_LIF = ("LifRef", "Lif", "LifLTC", "LifRefLTC")

# The neuron row's words 1-5 and the weights received in the weight phase. Words 0, 6 and
# 7 are stored back by the template every step, so they are reserved even when no variable
# is kept there: a compiled temporary in them would overwrite the row.
_ROW_REGS = {"neu_en": "R1", "tlastsp": "R2", "V": "R3", "g1": "R4", "g2": "R5",
             "w1": "R10", "w2": "R11"}
_EXTRA_STATE_REGS = ("R6", "R7")
_ROW_PLACEHOLDERS = {0: "row_word_0", 6: "row_word_6", 7: "row_word_7"}


def _get(cv, key, default):
    try:
        return cv[key] if key in cv else default
    except TypeError:
        return default


class UOP_zk1_SNN(ZK1Generator):  # noqa: N801
    """float32: one neuron value per register; the hardware word carries code 0."""

    CFG = 0
    IX_NPU_RANDOM = False

    def _gets_input_current(self, npu_id: int) -> bool:
        if not self.Ix_npu_random:
            return False
        return self._draw(npu_id, "npu_id == draw", lambda n, d: n == d)

    def _funcs(self):
        compIn = self.compIn
        funcs = compIn.v_func[0]
        if len(compIn.i_func):
            funcs.update(compIn.i_func[0])
        if "V" in funcs:
            funcs["V_d"] = funcs.pop("V")
        if "u" in funcs:
            funcs["u_d"] = funcs.pop("u")
        if len(compIn.g_func):
            funcs.update(compIn.g_func[0])
        return funcs

    def _constants(self):
        cv = self.compIn.cv
        constants = {"V_th": cv["V_th"], "I_x": self.Ix,
                     "neurons_params": self.compIn.remaining_params}
        name = cv["neuron_name"]
        if name in _IZHIKEVICH:
            constants["V_rst"] = _get(cv, "c", -10.0)
            constants["d"] = _get(cv, "d", 8.0)
        elif name in _LIF:
            constants["V_rst"] = _get(cv, "V_reset", -10.0)
        return constants

    def _registers(self, exp_log=()):
        regs = dict(_ROW_REGS)
        taken = set()
        params = list(self.compIn.remaining_params)
        if len(params) > len(_EXTRA_STATE_REGS):
            model = self.compIn.cv["neuron_name"]
            reason = (f"{model} keeps {len(params)} state variables beside V "
                      f"({', '.join(map(str, params))}) and a zk1 neuron row holds "
                      f"{len(_EXTRA_STATE_REGS)}")
            if exp_log:
                reason += "; " + zk2_only(model, exp_log)
            raise NotImplementedError(f"Not support more than 2 remaining params: {reason}")
        for k, name in enumerate(params):
            regs[name] = _EXTRA_STATE_REGS[k]
            taken.add(6 + k)
        for word, placeholder in _ROW_PLACEHOLDERS.items():
            if word not in taken:
                regs[placeholder] = f"R{word}"
        return regs

    def func_to_zk1_uop_init(self):
        """Compiles the model and assembles the core program: (uop_result, v_compiler)."""
        funcs, exp_log = lowered_exp_log(self._funcs())
        constants = self._constants()
        regs = self._registers(exp_log)
        if exp_log:
            raise NotImplementedError(f"暂不支持指令 {exp_log[0]}: "
                                      + zk2_only(self.compIn.cv["neuron_name"], exp_log))
        ix_at_build = self.Ix
        v_compiler, body = compile_body(funcs, constants, regs)
        cv = self.compIn.cv
        tau_ref = _get(cv, "tau_ref", 0)
        T = int(float(tau_ref) + 1)
        if "V_rst" not in constants:
            raise KeyError("V_rst")
        R = _core.zk1_progs.model_constant_text(float(constants["V_rst"]), "V_rst")
        return self._assemble(v_compiler, body, T, R, self.compIn.nConn, str(ix_at_build),
                              str(constants["V_th"]))
