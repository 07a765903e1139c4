"""Compile time of models whose update sums many products, beside the JAX lowering time of
the same functions, in one run, on zk2 and zk1.

The models (tests/data/sum_products/regen.py) compute k products of shifted state
variables before adding them, so that k values are live at once: k = 3, 5, ..., 13, with
V alone and with a second state variable u. Register placement is the stage whose time
grows with that number. Goal: every model compiles within 20 times its lowering time, and
the one that needs more registers than the chip has is refused within the same.

    PYTHONPATH=python python3 bench/bench_placement.py
"""

import importlib.util
import os
import statistics
import time
from pathlib import Path

os.environ.setdefault("JAX_PLATFORMS", "cpu")

from vexakit.SNNCompiler.snn_compiler_zk1.flow.zk1_translator import UOPzk1Compiler  # noqa: E402
from vexakit.SNNCompiler.snn_compiler_zk2.flow.zk2_translator import UOPzk2Compiler  # noqa: E402
from vexakit.SNNCompiler.snn_compiler_zk2.frontend.ir_intake import lower_function  # noqa: E402

REPEAT = 7
GOAL = 20.0
MODELS = Path(__file__).resolve().parent.parent / "tests" / "data" / "sum_products" / "regen.py"


def load_models():
    spec = importlib.util.spec_from_file_location("sum_products_regen", MODELS)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def median_time(f):
    times = []
    for _ in range(REPEAT):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def compile_outcome(compile_once):
    """'ok' with the statement count, or the error text of a refusal."""
    try:
        return f"{len(compile_once()[2])} statements"
    except RuntimeError as e:
        return f"refused: {e}"


def main():
    models = load_models()
    chips = {
        "zk2": lambda funcs: UOPzk2Compiler.compile_all(funcs),
        "zk1": lambda funcs: UOPzk1Compiler.compile_all(funcs, constants={}),
    }
    print(f"{'chip':<4} {'model':<13} {'compile ms':>10} {'lowering ms':>11} {'ratio':>7}  outcome")
    worst = 0.0
    for name, funcs in models.models():
        lowering = median_time(lambda: {k: lower_function(f) for k, f in funcs.items()})
        lowered = {k: lower_function(f) for k, f in funcs.items()}
        for chip, compile_all in chips.items():
            outcome = compile_outcome(lambda: compile_all(lowered))
            compiling = median_time(lambda: compile_outcome(lambda: compile_all(lowered)))
            ratio = compiling / lowering
            worst = max(worst, ratio)
            print(f"{chip:<4} {name:<13} {compiling * 1e3:>10.2f} {lowering * 1e3:>11.2f} "
                  f"{ratio:>6.2f}x  {outcome}")
    verdict = "met" if worst <= GOAL else "missed"
    print(f"largest compile/lowering ratio {worst:.2f}x; goal <= {GOAL:.0f}x {verdict}")


if __name__ == "__main__":
    main()
