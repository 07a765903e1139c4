"""What the three zk1 neuron program generators share: compiling the body, wrapping it into
the 256-statement core program, and the per-NPU programs.

The template, the tail search and the words are the C++ core's (vexakit._core.zk1_progs);
the generators choose what is compiled and the values the template carries.
"""

from __future__ import annotations

import logging
import operator
import random
import re

from vexakit import _core
from vexakit.BrainpyLib import eqbank
from vexakit.SNNCompiler._uop_base import UOPBase
from vexakit.hw_settings import zk1_neuron_count
from vexakit.kit_warnings import warn

_progs = _core.zk1_progs
_CHIP_NPUS = _core.chip_sheet.zk1.tile_npus
_logger = logging.getLogger("vexakit")

# Update methods handed to the compiler by every format (it only checks the kind).
UPDATE_METHOD = {"g1": "update", "g2": "update"}


def lane_word(value: int, lane_bits: int):
    """(word, float view, 60-decimal text) of `value` in every lane of `lane_bits` bits
    (8, 16 or 32). A word whose float view is not finite is refused: no text holds it."""
    return _progs.lane_word(value, lane_bits)


def threshold_lane_word(threshold: int, lane_bits: int):
    """The lane word a tail subtracts V from for the threshold `threshold`: one less in
    every lane, since the chip spikes where that difference is negative and the model at
    V >= threshold."""
    return _progs.threshold_lane_word(threshold, lane_bits)


def refractory_count(compIn) -> int:
    """T of the fp32 template's line 04: the network's refractory hold in steps, plus one.
    The chip holds a neuron while its step counter minus the neuron's last-spike step is
    below T, which is BrainPy's test (t - t_last_spike) <= tau_ref in steps: the steps 1 to
    k after the spike are held, and the spike step itself (difference 0) is the reset's. A
    model without a refractory period gets T = 1, which holds nothing. (The integer
    programs keep their built-in model's own setting.)"""
    cv = getattr(compIn, "cv", None)
    steps = eqbank.hold_steps(cv if cv is not None else {})
    # A neuron that has not spiked starts with its last-spike step half the counter's
    # range back (the weight file's rows): a longer hold would hold it from the first step.
    largest = 2**31
    if steps + 1 > largest:
        model = cv["neuron_name"] if "neuron_name" in cv else "the network's model"
        dt = cv["dt"] if "dt" in cv else 0.1
        raise ValueError(
            f"{model}: a refractory period of {steps} steps of {dt} ms does not fit the "
            f"32-bit refractory counter, which holds at most {largest - 1} steps: shorten "
            f"tau_ref or lengthen dt")
    return steps + 1


# The operations a model may need that zk2 has and zk1 lacks.
_EXP_LOG = re.compile(r"\bstablehlo\.(exponential|log)(?!\w)")


def lowered_exp_log(funcs):
    """(funcs with every plain function lowered once, the exp and log operations the
    functions use, in order of first use). The compiler takes a lowered function as it
    is, so nothing is lowered twice."""
    from vexakit.lowering import is_joint_eq, lower_function

    lowered, ops = {}, []
    for name, func in funcs.items():
        if is_joint_eq(func):
            lowered[name] = func
            parts = [lower_function(eq) for eq in func.eqs]
        else:
            lowered[name] = lower_function(func)
            parts = [lowered[name]]
        for part in parts:
            for match in _EXP_LOG.finditer(part.stablehlo):
                if match.group(1) not in ops:
                    ops.append(match.group(1))
    return lowered, ops


def zk2_only(model, ops) -> str:
    """Why a model that needs exp or log cannot run on zk1, and where it runs."""
    return (f"{model} needs {' and '.join(ops)}, and zk1 has no exp or log instruction: "
            f"zk2 runs {model} (vexakit.BrainpyLib.zk2_spiking)")


def compile_body(funcs, constants, predefined_regs):
    """(membrane compiler, body statements) of the update functions."""
    from vexakit.SNNCompiler.snn_compiler_zk1.flow.zk1_translator import UOPzk1Compiler

    _, v_compiler, body = UOPzk1Compiler.compile_all(
        funcs=funcs, constants=constants, predefined_regs=predefined_regs,
        update_method=dict(UPDATE_METHOD))
    return v_compiler, list(body)


class ZK1Generator(UOPBase):
    """Base of the three `UOP_zk1_SNN` variants: construction compiles and assembles the
    core program `uop_result`; `func_to_zk1_uop_cus(npu_id)` gives one NPU's program."""

    CFG = 0
    IX_NPU_RANDOM = False
    # What the build log repeats of the generator's warnings.
    build_warnings: tuple = ()

    def __init__(self, compIn):
        super().__init__()
        self.Ix_npu_random = self.IX_NPU_RANDOM
        self.cfg = self.CFG
        self.compIn = compIn
        # The record's constants reach the program as numbers or not at all.
        cv = getattr(compIn, "cv", None)
        if cv is not None:
            eqbank.check_constants(cv)
        self.neuron_nums = compIn.neuron_num
        # The hardware word counts an NPU's rows in its format; a network of fewer
        # neurons than one row short of them, its neurons.
        fmt = _core.chip_sheet.FORMATS[self.cfg]
        self._neu_num = _core.chip_sheet.zk1.rows_per_npu[fmt]
        if zk1_neuron_count(self.neuron_nums, fmt) != self._neu_num:
            self.neu_num = self.neuron_nums
        # The per-NPU selection's draws; the compiler driver may replace it with a seeded one.
        self.rng = random.Random()
        self._prepare()
        self.func_to_zk1_uop_init()

    def _prepare(self) -> None:
        """Format settings made after the record's defaults and before the build."""

    # --- the template --------------------------------------------------------------------

    def _assemble(self, v_compiler, body, T, R, W, input_current_text, threshold_text):
        """Wraps `body` into the core program and keeps it with the compiler; the two
        texts are the constants the compiler wrote into its tail lines 74/75 and 79/80."""
        program = _progs.core_program(self.cfg, self.total_step, self.neu_num, T, R,
                                      self.ndma_phase, W, body, v_compiler.regs)
        self.uop_result = program
        self.v_compiler = v_compiler
        self._body_size = len(body)
        self._tail_texts = (input_current_text, threshold_text)
        return self.uop_result, self.v_compiler

    # --- per-NPU programs ----------------------------------------------------------------

    def _gets_input_current(self, npu_id: int) -> bool:
        return False

    def func_to_zk1_uop_cus(self, npu_id):
        """The program of NPU `npu_id` (0 to the chip's last): a new list that shares the
        stored program's statements but those this NPU changes; earlier results stay as
        they were."""
        npu_id = operator.index(npu_id)
        if not 0 <= npu_id < _CHIP_NPUS:
            raise ValueError(f"npu_id = {npu_id} lies outside the NPUs 0 to {_CHIP_NPUS - 1} "
                             f"of a chip")
        with_current = self._gets_input_current(npu_id)
        return _progs.npu_program(self.uop_result, self._body_size, self.cfg,
                                  self.v_compiler.regs, npu_id, self.neu_num, with_current,
                                  *self._tail_texts)

    def _draw(self, npu_id: int, rule: str, selected_by) -> bool:
        """One uniform draw of a chip's NPUs; whether it selects `npu_id` (logged)."""
        d = self.rng.randrange(_CHIP_NPUS)
        selected = selected_by(npu_id, d)
        _logger.debug("zk1 cfg %d: NPU %d, draw %d (%s): input-current lines %s",
                      self.cfg, npu_id, d, rule, "yes" if selected else "no")
        return selected


def warn_builtin_model(compIn, fmt: str, update: str) -> str:
    """The integer formats run their own built-in model whatever the network's is: the
    warning, logged and returned for the build log."""
    cv = getattr(compIn, "cv", None)
    name = None
    if cv is not None:
        try:
            name = cv["neuron_name"]
        except (KeyError, TypeError):
            name = None
    text = (f"{fmt} build: the chip runs the built-in {update} update, not the network's "
            f"{name if name is not None else '(unnamed)'} model; only the neuron count is "
            "taken from the network")
    warn(text)
    return text
