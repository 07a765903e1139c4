"""Regenerates the float32 neuron-model fixtures of the zk1 compiler tests.

    PYTHONPATH=python python3 tests/data/zk1_models/regen.py

One JSON file per float32 model of the zk1 program generator: its functions as that
generator hands them to the compiler (input current "I", then "V_d" and "u_d", then the
synaptic "g1" and "g2"), each with its parameter names and StableHLO text, the constants
and register map it passes, and random states with the next values JAX computes from
them in float32. The C++ tests compile the texts, run the statements in the zk1
interpreter and compare; running this script is the deliberate act of accepting a new
lowering.
"""

from __future__ import annotations

import json
import os
import sys
from pathlib import Path

os.environ.setdefault("JAX_PLATFORMS", "cpu")

import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402

from vexakit import _core  # noqa: E402
from vexakit.BrainpyLib import eqbank  # noqa: E402
from vexakit.lowering import arg_names, lower_update  # noqa: E402

HERE = Path(__file__).resolve().parent
CASES = 24
DT = 0.1
SYN_CV = dict(tau1=5.5, tau2=9.0, E1=0.0, E2=-80.0, dt=DT)

# Constants near BrainPy's defaults, each a little off so that a swapped one shows. Some
# resets are integers, as a user may write them: the tail must still load their value.
MODELS = {
    "Lif": dict(V_rest=-65.0, R=1.2, tau=10.5, V_th=-50.0, V_reset=-60.0),
    "LifRef": dict(V_rest=-64.0, R=1.1, tau=9.5, V_th=-51.0, V_reset=-65),
    "LifLTC": dict(V_rest=-66.0, R=1.3, tau=11.5, V_th=-49.5, V_reset=-61.5),
    "LifRefLTC": dict(V_rest=-65.5, R=0.9, tau=8.0, V_th=-52.0, V_reset=-62.0),
    "Izhikevich": dict(p1=0.04, p2=5.0, p3=140.0, a=0.02, b=0.2, V_th=30.0, c=-65.0, d=8.0),
    "IzhikevichRef": dict(p1=0.04, p2=5.0, p3=140.0, a=0.1, b=0.2, V_th=30.0, c=-65, d=2),
    "IzhikevichLTC": dict(p1=0.04, p2=5.0, p3=140.0, a=0.02, b=0.25, V_th=29.0, c=-55.0, d=4.0),
    "IzhikevichRefLTC": dict(p1=0.04, p2=5.0, p3=140.0, a=0.02, b=0.2, V_th=31.0, c=-50.0, d=2.5),
}

# Ranges of the random states; V reaches past the threshold of each family.
RANGES = {"V": {"Lif": (-70.0, -45.0), "Izh": (-75.0, 45.0)}, "u": (-16.0, 16.0),
          "g1": (0.0, 2.0), "g2": (0.0, 2.0), "w1": (0.0, 2.0), "w2": (0.0, 2.0)}


def funcs_of(name: str, cv: dict) -> dict:
    """The functions in the float32 generator's order and names."""
    (v,) = eqbank.v(name, dict(cv, dt=DT))
    (i,) = eqbank.i("COBA", SYN_CV)
    (g,) = eqbank.g("Expon", SYN_CV)
    funcs = dict(i)
    funcs["V_d"] = v["V"]
    if "u" in v:
        funcs["u_d"] = v["u"]
    funcs.update(g)
    return funcs


def constants_of(name: str, cv: dict) -> tuple[dict, dict]:
    izh = name.startswith("Izhikevich")
    # The generator's threshold immediate: the float32 just below V_th, so that the tail's
    # V_th' - V is negative exactly where V >= V_th.
    constants = {"V_th": _core.zk1_progs.threshold_immediate(float(cv["V_th"])), "I_x": 0.0,
                 "neurons_params": ["u"] if izh else []}
    registers = {"neu_en": "R1", "tlastsp": "R2", "V": "R3", "g1": "R4", "g2": "R5",
                 "w1": "R10", "w2": "R11"}
    if izh:
        constants.update(V_rst=cv["c"], d=cv["d"])
        registers["u"] = "R6"
    else:
        constants["V_rst"] = cv["V_reset"]
    return constants, registers


def f32(x) -> float:
    return float(np.float32(x))


def evaluate(funcs: dict, state: dict) -> dict:
    values = dict(state)
    out = {}
    for key, func in funcs.items():  # the input current comes first and is read after
        args = [jnp.asarray(values[a], jnp.float32) for a in arg_names(func)]
        out[key] = f32(np.asarray(func(*args)))
        if key.startswith("I"):
            values[key] = out[key]
    return out


def model_rng(name: str):
    """The random states of one fixture, seeded from its name alone: a model added or
    removed leaves every other fixture's cases as they were."""
    return np.random.default_rng([2025, *name.encode()])


def fixture(name: str, cv: dict, rng) -> dict:
    funcs = funcs_of(name, cv)
    constants, registers = constants_of(name, cv)
    functions = []
    for key, func in funcs.items():
        low = lower_update(func)
        functions.append({"key": key, "name": low.name, "args": list(low.arg_names),
                          "stablehlo": low.stablehlo})
    family = "Izh" if name.startswith("Izhikevich") else "Lif"
    cases = []
    for _ in range(CASES):
        state = {}
        for arg in ("V", "u", "g1", "g2", "w1", "w2"):
            lo, hi = RANGES["V"][family] if arg == "V" else RANGES[arg]
            state[arg] = f32(rng.uniform(lo, hi))
        cases.append({"in": state, "out": evaluate(funcs, state)})
    return {"model": name, "functions": functions, "constants": constants,
            "predefined_regs": registers, "cases": cases}


def main() -> int:
    for name, cv in MODELS.items():
        fixed = fixture(name, cv, model_rng(name))
        (HERE / f"{name}.json").write_text(json.dumps(fixed, indent=1) + "\n")
    print(f"wrote {len(MODELS)} fixtures to {HERE}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
