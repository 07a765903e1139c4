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
from pathlib import Path

os.environ.setdefault("JAX_PLATFORMS", "cpu")

from benchkit import median, seconds, table  # noqa: E402
from vexakit.SNNCompiler.snn_compiler_zk1.flow.zk1_translator import UOPzk1Compiler  # noqa: E402
from vexakit.SNNCompiler.snn_compiler_zk2.flow.zk2_translator import UOPzk2Compiler  # noqa: E402
from vexakit.SNNCompiler.snn_compiler_zk2.frontend.ir_intake import lower_function  # noqa: E402

REPEAT = 7
GOAL = 20.0
MODELS = Path(__file__).resolve().parent.parent / "tests" / "data" / "sum_products" / "regen.py"
CHIPS = {
    "zk2": lambda funcs: UOPzk2Compiler.compile_all(funcs),
    "zk1": lambda funcs: UOPzk1Compiler.compile_all(funcs, constants={}),
}


def load_models():
    spec = importlib.util.spec_from_file_location("sum_products_regen", MODELS)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def outcome(compile_all, lowered) -> str:
    """The statement count, or the text of a refusal."""
    try:
        return f"{len(compile_all(lowered)[2])} statements"
    except RuntimeError as e:
        return f"refused: {e}"


def main():
    models = load_models()
    rows = []
    for second in (False, True):
        for k in models.PRODUCTS:
            # JAX keeps what it lowered per function object: every run lowers new ones,
            # as a compile of a model the kit has not seen does.
            lowering = seconds(lambda: {key: lower_function(f) for key, f in
                                        models.sum_of_products(k, second).items()},
                               REPEAT, median)
            lowered = {key: lower_function(f)
                       for key, f in models.sum_of_products(k, second).items()}
            for chip, compile_all in CHIPS.items():
                what = outcome(compile_all, lowered)
                compiling = seconds(lambda: outcome(compile_all, lowered), REPEAT, median)
                rows.append((chip, models.model_name(k, second), compiling * 1e3,
                             lowering * 1e3, compiling / lowering, what))
    table([("chip", "<"), ("model", "<"), ("compile [ms]", ".2f"), ("lowering [ms]", ".2f"),
           ("compile/lowering", ".2f"), ("outcome", "<")], rows)
    worst = max(r[4] for r in rows)
    print(f"largest compile/lowering ratio {worst:.2f}; goal <= {GOAL:.0f}: "
          f"{'met' if worst <= GOAL else 'missed'}")


if __name__ == "__main__":
    main()
