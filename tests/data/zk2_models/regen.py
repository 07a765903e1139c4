"""Regenerates the neuron-model fixtures of this directory with the installed JAX.

    PYTHONPATH=python python3 tests/data/zk2_models/regen.py

One JSON file per model (and per step of the two-step conductance models) holds what the
compiler receives, each update function with its parameter names and the StableHLO text
it lowers to, and random states with the next state JAX computes from them in float32.
The C++ tests compile the texts, run the statements in the zk2 interpreter and compare;
the Python tests lower the same functions again and check that they compile to the same
words, so a JAX upgrade that changes the text shows up there, and running this script is
the deliberate act of accepting it.
"""

from __future__ import annotations

import json
import os
import sys
from pathlib import Path

os.environ.setdefault("JAX_PLATFORMS", "cpu")

import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402

from vexakit.BrainpyLib import eqbank  # noqa: E402
from vexakit.lowering import arg_names, lower_update  # noqa: E402

HERE = Path(__file__).resolve().parent
CASES = 16
DT = 0.1

# Constants near BrainPy's defaults, each a little off so that a swapped one shows.
NEURON_CV = {
    "Lif": dict(V_rest=-65.0, R=1.2, tau=10.5),
    "ExpIF": dict(tau=10.5, delta_T=3.5, V_T=-59.9, V_rest=-65.0, R=1.1),
    "AdExIF": dict(a=1.1, tau_w=30.0, delta_T=2.1, V_T=-59.9, V_rest=-65.0, R=1.05, tau=10.5),
    "AdQuaIF": dict(V_c=-50.0, c=0.07, a=1.1, tau_w=10.5, V_rest=-65.0, tau=10.5),
    "Izhikevich": dict(p1=0.04, p2=5.0, p3=140.0, a=0.02, b=0.2),
    "HH": dict(gNa=120.0, ENa=50.0, gK=36.0, EK=-77.0, gL=0.03, EL=-54.387, C=1.05),
    "HHChannel": dict(C=1.1, A=2e-3, g_max_Na=110.0, g_max_K=30.0, g_max_Ca=4.0, g_max_Cl=0.4,
                      g_max_Leak=0.1, E_Na=52.0, E_K=-75.0, E_Ca=120.0, E_Cl=-68.0,
                      E_Leak=-60.0),
    "HHtemp": dict(phi=1.8, C=1.4, A=2e-3, gNa17=60.0, gNa18=40.0, gK=20.0, gKA=10.0, gL=0.1,
                   E_Na=55.0, E_K=-80.0, E_l=-60.0, temp_gate=1.2),
}
SYN_CV = dict(tau1=5.5, tau2=9.0, tau_decay1=100.0, tau_rise1=2.1, a1=0.5, E1=0.0, E2=-80.0)

# Ranges of the random states, by argument name.
RANGES = {"V": (-75.0, -45.0), "I": (-10.0, 10.0), "u": (-8.0, 8.0), "w": (-8.0, 8.0),
          "g1": (0.0, 2.0), "g2": (0.0, 2.0), "x1": (0.0, 2.0), "w1": (0.0, 2.0),
          "w2": (0.0, 2.0)}
GATE = (0.02, 0.98)


def models():
    """(fixture name, {key: function}) for every distinct set of update functions."""
    for name, consts in NEURON_CV.items():
        (funcs,) = eqbank.v(name, dict(consts, dt=DT, I_input=0.7))
        if "0" in funcs:
            for step, step_funcs in funcs.items():
                yield f"{name}_step{step}", dict(step_funcs)
        else:
            yield name, dict(funcs)
    for name in eqbank.SYNAPSE_MODELS:
        (funcs,) = eqbank.g(name, dict(SYN_CV, dt=DT))
        yield name, dict(funcs)
    # An input current computed first, then read by the membrane equation.
    (coba,) = eqbank.i("COBA", dict(SYN_CV, dt=DT))
    (lif,) = eqbank.v("Lif", dict(NEURON_CV["Lif"], dt=DT, I_input=0.0))
    yield "Lif_COBA", {"I": coba["I"], "V": lif["V"]}


def f32(x) -> float:
    return float(np.float32(x))


def evaluate(funcs: dict, state: dict) -> dict:
    """Next state of every key, input currents first, as the compiled program computes it."""
    values = dict(state)
    out = {}
    for key in sorted(funcs, key=lambda k: not k.startswith("I")):
        func = funcs[key]
        args = [jnp.asarray(values[a], jnp.float32) for a in arg_names(func)]
        out[key] = f32(np.asarray(func(*args)))
        if key.startswith("I"):
            values[key] = out[key]
    return out


def model_rng(name: str):
    """The random states of one fixture, seeded from its name alone: a model added or
    removed leaves every other fixture's cases as they were."""
    return np.random.default_rng([2024, *name.encode()])


def fixture(name: str, funcs: dict, rng) -> dict:
    functions = []
    names = set()
    for key, func in funcs.items():
        low = lower_update(func)
        functions.append({"key": key, "name": low.name, "args": list(low.arg_names),
                          "stablehlo": low.stablehlo})
        names.update(low.arg_names)
    cases = []
    for _ in range(CASES):
        state = {}
        for arg in sorted(names):
            lo, hi = RANGES.get(arg, GATE)
            state[arg] = f32(rng.uniform(lo, hi))
        state.pop("t", None)
        cases.append({"in": state, "out": evaluate(funcs, state)})
    return {"model": name, "functions": functions, "cases": cases}


def main() -> int:
    written = 0
    for name, funcs in models():
        fixed = fixture(name, funcs, model_rng(name))
        (HERE / f"{name}.json").write_text(json.dumps(fixed, indent=1) + "\n")
        written += 1
    print(f"wrote {written} fixtures to {HERE}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
