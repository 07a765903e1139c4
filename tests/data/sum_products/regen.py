"""Regenerates the sum-of-products model fixtures with the installed JAX.

    PYTHONPATH=python python3 tests/data/sum_products/regen.py

Models whose membrane update sums k products of shifted state variables, computed first
and added after, so that k values are live at once: the shape that asks most of register
placement. Each k of 3, 5, ..., 13 comes with V alone and with a second state variable u
that also takes part in every product. One JSON file per model holds its update
functions, their parameter names and StableHLO text, and random states with the next
state JAX computes from them in float32. The C++ tests compile the texts for zk2 and
zk1, run the statements in the interpreters and compare; bench/bench_placement.py times
the same models.
"""

from __future__ import annotations

import json
import os
import sys
from pathlib import Path

os.environ.setdefault("JAX_PLATFORMS", "cpu")

import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402

from vexakit.lowering import arg_names, lower_update  # noqa: E402

HERE = Path(__file__).resolve().parent
PRODUCTS = (3, 5, 7, 9, 11, 13)
CASES = 8


def model_name(k: int, second: bool) -> str:
    return f"products{k:02d}" + ("_u" if second else "")


def sum_of_products(k: int, second: bool) -> dict:
    """{state name: update function} of the model with k products."""
    a = [0.25 * (i + 1) for i in range(k)]
    b = [0.5 - 0.125 * i for i in range(k)]

    def terms(V, X):
        # Every product first, the sum after: all k are live when the sum starts.
        products = [(V - a[i]) * (X - b[i]) for i in range(k)]
        total = products[0]
        for p in products[1:]:
            total = total + p
        return total

    if not second:
        def V_update(V, I):
            return V + 0.01 * terms(V, V) + 0.1 * I
        return {"V": V_update}

    def V_update(V, u, I):  # noqa: F811 (the model with u has its own signature)
        return V + 0.01 * terms(V, u) + 0.1 * I

    def u_update(V, u):
        return u + 0.02 * (0.2 * V - u)

    return {"V": V_update, "u": u_update}


def models():
    """(fixture name, {key: function}) for every model."""
    for second in (False, True):
        for k in PRODUCTS:
            yield model_name(k, second), sum_of_products(k, second)


def fixture(name: str, funcs: dict, rng) -> dict:
    functions = []
    names: list[str] = []
    for key, func in funcs.items():
        low = lower_update(func)
        functions.append({"key": key, "name": low.name, "args": list(low.arg_names),
                          "stablehlo": low.stablehlo})
        names += [a for a in low.arg_names if a not in names]
    cases = []
    for _ in range(CASES):
        state = {n: float(np.float32(rng.uniform(-2.0, 2.0))) for n in names}
        out = {}
        for key, func in funcs.items():
            args = [jnp.asarray(state[a], jnp.float32) for a in arg_names(func)]
            out[key] = float(np.float32(np.asarray(func(*args))))
        cases.append({"in": state, "out": out})
    return {"model": name, "functions": functions, "cases": cases}


def main() -> int:
    rng = np.random.default_rng(35)
    written = 0
    for name, funcs in models():
        (HERE / f"{name}.json").write_text(json.dumps(fixture(name, funcs, rng), indent=1) + "\n")
        written += 1
    print(f"wrote {written} fixtures to {HERE}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
