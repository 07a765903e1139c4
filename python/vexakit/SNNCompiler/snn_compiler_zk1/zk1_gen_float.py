"""The float32 zk1 neuron program generator: compiles the network's own neuron model."""

from __future__ import annotations

from vexakit import _core
from vexakit.BrainpyLib import eqbank, models
from vexakit.SNNCompiler.snn_compiler_zk1._zk1_program import (
    ZK1Generator, compile_body, lowered_exp_log, refractory_count, zk2_only)

__all__ = ["UOP_zk1_SNN"]

# The neuron row's SRAM[1] to SRAM[5] and the weights received in the weight phase.
# SRAM[0], SRAM[6] and SRAM[7] are stored back by the template every step, so they are
# reserved even when no variable is kept there: a compiled temporary in them would
# overwrite the row.
_ROW_REGS = {"neu_en": "R1", "tlastsp": "R2", "V": "R3", "g1": "R4", "g2": "R5",
             "w1": "R10", "w2": "R11"}
_EXTRA_STATE_REGS = ("R6", "R7")
_ROW_PLACEHOLDERS = {0: "row_word_0", 6: "row_word_6", 7: "row_word_7"}
# The weight words the template's weight phase receives and adds into g1 and g2.
_WEIGHTS = ("w1", "w2")


def _get(cv, key, default):
    try:
        return cv[key] if key in cv else default
    except TypeError:
        return default


def _not_on_zk1(name) -> str:
    """Why zk1 does not run the model `name`, as the model table gives it, and which chip
    does."""
    model = models.neuron(name)
    if model is None:
        return (f"zk1 cannot run {name}: it is none of the kit's neuron models "
                f"(vexakit.BrainpyLib.models)")
    why = f"zk1 cannot run {name}: {model.lacking('zk1')}"
    if model.runs_on("zk2"):
        why += f": zk2 runs {name} (vexakit.BrainpyLib.zk2_spiking)"
    return why


class UOP_zk1_SNN(ZK1Generator):  # noqa: N801
    """float32: one neuron value per register; the hardware word carries code 0."""

    CFG = 0
    IX_NPU_RANDOM = False

    def _gets_input_current(self, npu_id: int) -> bool:
        if not self.Ix_npu_random:
            return False
        return self._draw(npu_id, "npu_id == draw", lambda n, d: n == d)

    def _synapse_funcs(self):
        """(i_func, g_func) in the step's order on zk1. The template's weight phase adds
        every received weight word into g1 or g2 before the program runs, so a network's
        record (one naming its synapse and output models) is rebuilt with functions that
        take no weight: the synapse integrates what g holds and the current reads it, as
        BrainPy's projections-first step does with the weights joined."""
        compIn = self.compIn
        cv = compIn.cv
        syn = cv["syn_name"] if "syn_name" in cv else None
        out = cv["out_name"] if "out_name" in cv else None
        if syn is None or out is None or not len(compIn.g_func):
            return compIn.i_func, compIn.g_func
        current, groups = eqbank.weights_joined(cv, compIn.g_func[0])
        return (current,), (groups,)

    def _funcs(self):
        compIn = self.compIn
        i_func, g_func = self._synapse_funcs()
        funcs = dict(compIn.v_func[0])  # renamed below: the network's record stays whole
        if len(i_func):
            funcs.update(i_func[0])
        if "V" in funcs:
            funcs["V_d"] = funcs.pop("V")
        if "u" in funcs:
            funcs["u_d"] = funcs.pop("u")
        if len(g_func):
            funcs.update(g_func[0])
        return funcs

    def _refuse_weight_reads(self, funcs):
        """The weight phase has added the step's weights into g1/g2 already: a function
        that reads w1 or w2 would add them again, and by the membrane phase those
        registers hold only the last word received on the bus."""
        from vexakit.lowering import arg_names, is_joint_eq

        for name, func in funcs.items():
            parts = func.eqs if is_joint_eq(func) else [func]
            read = [w for part in parts for w in _WEIGHTS
                    if w in (getattr(part, "arg_names", None) or arg_names(part))]
            if read:
                model = self.compIn.cv["neuron_name"] if "neuron_name" in self.compIn.cv \
                    else "the model"
                raise ValueError(
                    f"{model}: the update function {name} reads the weight {read[0]}, which "
                    f"zk1's weight phase has already added into g{read[0][1:]}: give the "
                    f"record's synapse and output models (cv syn_name and out_name) so the "
                    f"kit builds its functions without weights, or write {name} over "
                    f"g{read[0][1:]} alone")

    def _constants(self):
        cv = self.compIn.cv
        # The tail's V_th - V is read by its sign: the float32 just below V_th makes the
        # chip spike at V >= V_th, where the model spikes, V == V_th included.
        constants = {"V_th": _core.zk1_progs.threshold_immediate(float(cv["V_th"])),
                     "I_x": self.Ix,
                     "neurons_params": self.compIn.remaining_params}
        # The tails reset V to V_rst, and raise u by d where the model's reset does
        # (`models`): the models zk1 computes.
        model = models.neuron(cv["neuron_name"])
        if model is not None and model.runs_on("zk1"):
            constants["V_rst"] = _get(cv, model.reset.potential, -10.0)
            if model.reset.by is not None:
                constants[model.reset.by] = _get(cv, model.reset.by, model.reset.default)
        return constants

    def _registers(self, exp_log=()):
        regs = dict(_ROW_REGS)
        taken = set()
        params = list(self.compIn.remaining_params)
        if len(params) > len(_EXTRA_STATE_REGS):
            model = self.compIn.cv["neuron_name"]
            # What is wrong in the user's words first, then the compiler's own text.
            reason = (f"{model} keeps {len(params)} state variables beside V "
                      f"({', '.join(map(str, params))}) and a zk1 neuron row holds "
                      f"{len(_EXTRA_STATE_REGS)} (Not support more than 2 remaining params)")
            if exp_log:
                reason += "; " + zk2_only(model, exp_log)
            raise NotImplementedError(reason)
        for k, name in enumerate(params):
            regs[name] = _EXTRA_STATE_REGS[k]
            taken.add(6 + k)
        for word, placeholder in _ROW_PLACEHOLDERS.items():
            if word not in taken:
                regs[placeholder] = f"R{word}"
        return regs

    def func_to_zk1_uop_init(self):
        """Compiles the model and assembles the core program: (uop_result, v_compiler)."""
        funcs = self._funcs()
        self._refuse_weight_reads(funcs)
        funcs, exp_log = lowered_exp_log(funcs)
        constants = self._constants()
        regs = self._registers(exp_log)
        if exp_log:
            raise NotImplementedError(f"暂不支持指令 {exp_log[0]}: "
                                      + zk2_only(self.compIn.cv["neuron_name"], exp_log))
        if "V_rst" not in constants:
            raise NotImplementedError(_not_on_zk1(self.compIn.cv["neuron_name"]))
        ix_at_build = self.Ix
        v_compiler, body = compile_body(funcs, constants, regs)
        T = refractory_count(self.compIn)
        R = _core.zk1_progs.model_constant_text(float(constants["V_rst"]), "V_rst")
        return self._assemble(v_compiler, body, T, R, self.compIn.nConn, str(ix_at_build),
                              str(constants["V_th"]))
