"""Whole E/I networks on zk1 fp32 against BrainPy's own run of the same network.

For each network, NPU 0's fp32 program is run from its 96-bit words by the tests'
interpreter (tests/python/zk1_float32.py) and stepped against BrainPy's DSRunner run
(tests/python/zk1_network_run.py). Printed per network: steps whose rasters are
identical, the first differing step, the largest |dV| (mV) before it, spikes chip /
BrainPy, the refractory holds seen (steps at the reset value after a spike) chip /
BrainPy, and whether the membrane phase reads the weight registers. The refractory
periods at dt 0.1 ms, where BrainPy's float32 clock ties with tau_ref, follow; then the
same networks with the programs as the kit built them before every weight was counted
once and the refractory counter was given steps ("before").

    PYTHONPATH=python python3 bench/bench_zk1_whole_networks.py
"""

import logging
import sys
from pathlib import Path
from types import SimpleNamespace
from unittest import mock

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))

from zk1_network_run import CASES, TIES, compare  # noqa: E402

from vexakit.SNNCompiler.snn_compiler_zk1 import zk1_gen_float  # noqa: E402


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


def before_driver(hw, compiler_input):
    return SimpleNamespace(get_uop_zk1_result=Before(compiler_input).func_to_zk1_uop_cus)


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
    rows += [row(f"{name}, before", compare(case, driver=before_driver))
             for name, case in CASES.items()]
    head = ("network (80 + 20, zk1 fp32)", "steps identical", "first differing",
            "max |dV| before", "spikes chip/BrainPy", "hold chip/BrainPy", "reads w1/w2")
    widths = [max(len(r[k]) for r in rows + [head]) for k in range(len(head))]
    for r in [head] + rows:
        print("  ".join(x.ljust(w) for x, w in zip(r, widths)))


if __name__ == "__main__":
    main()
