"""Whole E/I networks on zk1 fp32 against BrainPy's own run of the same network.

For each network, the fp32 program is run from its 96-bit words by the kit's
interpreter (vexakit.interp.zk1) over the memory lines of the weight file the
build writes (the program's SRAM[k] in word 3 - k of a line for k < 4, 11 - k for
k >= 4), its dumps decoded by zk1_verdict.bin2npy and stepped against BrainPy's
DSRunner run (tests/python/zk1_network_run.py). Printed per network: steps whose rasters
are identical, the first differing step, the largest |dV| (mV) and |du| before it, spikes
chip / BrainPy, the refractory holds seen (steps at the reset value after a spike) chip /
BrainPy, and whether the membrane phase reads the weight registers. The refractory
periods at dt 0.1 ms, where BrainPy's float32 clock ties with tau_ref, follow; then,
"before": the networks with the programs as the kit built them before every weight was
counted once and the refractory counter was given steps; IzhikevichRef with the tail
that held u along with V; each network started from the initial-value slot as it was
laid out before (word 1 the enable flag, word 2 never spiked, word 3 V, words 6 and 7
the states beside V), read through the same word order; and from the slot without its
two mends (word 1 the last-spike step 10, word 5 the 2.2 cut to 2 in place of u).

    PYTHONPATH=python python3 bench/bench_zk1_whole_networks.py
"""

import logging
import re
import sys
from pathlib import Path
from unittest import mock

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))

from zk1_network_run import CASES, TIES, compare  # noqa: E402

from vexakit.SNNCompiler import zk1_progwriter  # noqa: E402
from vexakit.SNNCompiler.snn_compiler_zk1 import zk1_gen_float  # noqa: E402
from vexakit.SNNCompiler.snn_compiler_zk1.backend.uop_zk1_stmt.uop_zk1 import (  # noqa: E402
    UOPzk1)

IZHIKEVICH_REF = "IzhikevichRef euler 2.5 ms"


class Before(zk1_gen_float.UOP_zk1_SNN):
    """The fp32 generator as it was: the record's own synapse and current functions, which
    add w1/w2 again, and tau_ref in milliseconds plus one as the refractory count."""

    def _synapse_funcs(self):
        return self.compIn.i_func, self.compIn.g_func

    def _refuse_weight_reads(self, funcs):
        pass

    def func_to_zk1_uop_init(self):
        cv = self.compIn.cv
        count = int(float(cv["tau_ref"] if "tau_ref" in cv else 0) + 1)
        with mock.patch.object(zk1_gen_float, "refractory_count", lambda *_: count):
            return super().func_to_zk1_uop_init()


class HeldU(zk1_gen_float.UOP_zk1_SNN):
    """The fp32 generator with the Izhikevich tail as it was: u committed under V_SET
    (u_d, or u_d + d past the threshold, and nothing while the neuron is held)."""

    def func_to_zk1_uop_init(self):
        program, v_compiler = super().func_to_zk1_uop_init()
        texts = [s.asm_value for s in program]
        (at,) = [k for k, t in enumerate(texts)
                 if re.fullmatch(r"(R\d+) = \1, R31 = R16, R_CTRL_PULSE = CTRL_PULSE.V_SET", t)]
        u = texts[at].split(" ")[0]
        (plain,) = [k for k, t in enumerate(texts[:at])
                    if re.fullmatch(rf"{u} = (R\d+), R31 = R16", t)]
        u_d = texts[plain].split(" ")[2].rstrip(",")
        (nop,) = UOPzk1.create_from_expr("NOP", regs=v_compiler.regs)
        (held,) = UOPzk1.create_from_expr(f"R_{u[1:]} = R_{u_d[1:]}, R_CTRL_PULSE = V_SET",
                                          regs=v_compiler.regs)
        program[plain], program[at] = nop, held
        return program, v_compiler


def compare_built_by(generator, case):
    """compare(case) with the network's images built by `generator` in place of the kit's
    fp32 program generator: the instruction files the test reads come from it."""
    with mock.patch.object(zk1_progwriter, "_generator_class", lambda *_: generator):
        return compare(case)


def f32_words(values):
    return np.asarray(values, dtype=np.float32).view(np.uint32)


def earlier_lines(scan, lines):
    """The slot as it was laid out before: read through the word order, V (SRAM[3], word 0)
    is 0, the last-spike step (SRAM[2], word 1) is 1 and u lands in g2 (SRAM[5]). The
    enable word (SRAM[1], word 2) keeps the built 1: the engine refuses any other value, and
    the row measures the moved state words, not a disabled neuron."""
    old = np.zeros_like(lines)
    old[:, 1], old[:, 2] = 1, lines[:, 2]
    old[:, 3] = f32_words(scan.parameterInit["V"])
    for k, name in enumerate(scan.compiler_input.remaining_params):
        old[:, 6 + k] = f32_words(scan.parameterInit[name])
    return old


def unmended_lines(scan, lines):
    """The slot without its mends: last spike at step 10 (a neuron that has not spiked is
    held at steps 10 to 10 + T - 1), and word 5 (u) the 2.2 that the writer cuts to 2."""
    old = lines.copy()
    old[:, 1], old[:, 5] = 10, 2
    return old


def holds(values):
    if not values:
        return "-"
    return str(values[0]) if len(values) == 1 else f"{values[0]}-{values[-1]}"


def row(name, m):
    first = "-" if m.first_difference is None else str(m.first_difference)
    du = "-" if m.max_du is None else f"{m.max_du:.2g}"
    return (name, f"{m.same_steps}/{m.steps}", first, f"{m.max_dV:.2g}", du,
            f"{m.chip_spikes}/{m.brainpy_spikes}",
            f"{holds(m.chip_holds)}/{holds(m.brainpy_holds)}",
            "yes" if m.reads_weights else "no")


def main():
    logging.disable(logging.WARNING)
    rows = [row(name, compare(case)) for name, case in {**CASES, **TIES}.items()]
    rows += [row(f"{name}, before", compare_built_by(Before, case))
             for name, case in CASES.items() if name != IZHIKEVICH_REF]
    rows.append(row(f"{IZHIKEVICH_REF}, u held (before)",
                    compare_built_by(HeldU, CASES[IZHIKEVICH_REF])))
    rows += [row(f"{name}, earlier slot (before)", compare(case, start_lines=earlier_lines))
             for name, case in CASES.items()]
    rows += [row(f"{name}, slot unmended", compare(case, start_lines=unmended_lines))
             for name, case in CASES.items()]
    head = ("network (80 + 20, zk1 fp32)", "steps identical", "first differing",
            "max |dV| before", "max |du| before", "spikes chip/BrainPy", "hold chip/BrainPy",
            "reads w1/w2")
    widths = [max(len(r[k]) for r in rows + [head]) for k in range(len(head))]
    for r in [head] + rows:
        print("  ".join(x.ljust(w) for x, w in zip(r, widths)))


if __name__ == "__main__":
    main()
