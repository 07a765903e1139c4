"""Whole E/I networks on zk1 fp32 against BrainPy's own run of the same network.

For each network, NPU 0's fp32 program is run from its 96-bit words by the tests'
interpreter (tests/python/zk1_float32.py) and stepped against BrainPy's DSRunner run
(tests/python/zk1_network_run.py). Printed per network: steps whose rasters are
identical, the first differing step, the largest |dV| (mV) before it, spikes chip /
BrainPy, the refractory holds seen (steps at the reset value after a spike) chip /
BrainPy, and whether the membrane phase reads the weight registers. Every chip run
starts from the neuron rows of the weight file the build writes. The refractory periods
at dt 0.1 ms, where BrainPy's float32 clock ties with tau_ref, follow; then, "before":
the networks with the programs as the kit built them before every weight was counted
once and the refractory counter was given steps; IzhikevichRef with the tail that held
u along with V; and each network started from the rows that the weight file held before
it was laid out as the program reads its rows (V in word 0, 10, 1 and 2.2 in words 1, 2
and 5).

    PYTHONPATH=python python3 bench/bench_zk1_whole_networks.py
"""

import logging
import re
import sys
from pathlib import Path
from types import SimpleNamespace
from unittest import mock

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))

from zk1_network_run import CASES, TIES, compare  # noqa: E402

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


def driver_of(generator):
    return lambda hw, compiler_input: SimpleNamespace(
        get_uop_zk1_result=generator(compiler_input).func_to_zk1_uop_cus)


def old_file_rows(scan, rows):
    """The rows the weight file held before, as the program reads them: word 3, its V,
    is 0; word 2, the last-spike step, is 1; g2 in word 5 is the word 2."""
    old = np.zeros_like(rows)
    old[:, 0] = np.asarray(scan.parameterInit["V"], dtype=np.float32).view(np.uint32)
    old[:, 1], old[:, 2], old[:, 5] = 10, 1, 2
    return old


def holds(values):
    if not values:
        return "-"
    return str(values[0]) if len(values) == 1 else f"{values[0]}-{values[-1]}"


def row(name, m):
    first = "-" if m.first_difference is None else str(m.first_difference)
    return (name, f"{m.same_steps}/{m.steps}", first, f"{m.max_dV:.2g}",
            f"{m.chip_spikes}/{m.brainpy_spikes}",
            f"{holds(m.chip_holds)}/{holds(m.brainpy_holds)}",
            "yes" if m.reads_weights else "no")


def main():
    logging.disable(logging.WARNING)
    rows = [row(name, compare(case)) for name, case in {**CASES, **TIES}.items()]
    rows += [row(f"{name}, before", compare(case, driver=driver_of(Before)))
             for name, case in CASES.items() if name != IZHIKEVICH_REF]
    rows.append(row(f"{IZHIKEVICH_REF}, u held (before)",
                    compare(CASES[IZHIKEVICH_REF], driver=driver_of(HeldU))))
    rows += [row(f"{name}, old file rows (before)", compare(case, start_rows=old_file_rows))
             for name, case in CASES.items()]
    head = ("network (80 + 20, zk1 fp32)", "steps identical", "first differing",
            "max |dV| before", "spikes chip/BrainPy", "hold chip/BrainPy", "reads w1/w2")
    widths = [max(len(r[k]) for r in rows + [head]) for k in range(len(head))]
    for r in [head] + rows:
        print("  ".join(x.ljust(w) for x, w in zip(r, widths)))


if __name__ == "__main__":
    main()
