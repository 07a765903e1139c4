"""Regenerates the StableHLO fixtures of this directory with the installed JAX.

    PYTHONPATH=python python3 tests/data/stablehlo/regen.py

Each update function below is lowered as the compilers lower it (every parameter kept,
the integers 0, 1, ... as example arguments) and its text written to <name>.mlir; the
functions listed in DEBUG_INFO are written a second time, with JAX's location records,
to <name>.debug.mlir. The tests lower the same functions again and compare the programs,
so a JAX upgrade that changes the printed text shows up as a failing test, and running
this script is then the deliberate act of accepting the new text.

The functions are written in plain JAX over scalar arguments, closing over numbers only,
in the shape of the point-neuron models the kit compiles.
"""

from __future__ import annotations

import os
import sys
from pathlib import Path

os.environ.setdefault("JAX_PLATFORMS", "cpu")

import jax  # noqa: E402
import jax.numpy as jnp  # noqa: E402

HERE = Path(__file__).resolve().parent

# Leaky integrate-and-fire.
V_rest, R, tau = -65.0, 1.0, 10.0


def lif_V(V, t, I):
    return (-V + V_rest + R * I) / tau


# Izhikevich.
a, b = 0.02, 0.2


def izh_V(V, t, u, I):
    return 0.04 * V * V + 5 * V + 140 - u + I


def izh_u(u, t, V):
    return a * (b * V - u)


# Adaptive exponential integrate-and-fire.
V_T, delta_T, a_w, tau_w = -59.9, 3.48, 1.0, 30.0


def adex_V(V, t, w, I):
    return (-(V - V_rest) + delta_T * jnp.exp((V - V_T) / delta_T) - R * w + R * I) / tau


def adex_w(w, t, V):
    return (a_w * (V - V_rest) - w) / tau_w


# Hodgkin-Huxley.
g_Na, g_K, g_L, E_Na, E_K, E_L, C = 120.0, 36.0, 0.03, 50.0, -77.0, -54.387, 1.0


def hh_V(V, t, m, h, n, I):
    I_Na = g_Na * m ** 3 * h * (V - E_Na)
    I_K = g_K * n ** 4 * (V - E_K)
    I_leak = g_L * (V - E_L)
    return (-I_Na - I_K - I_leak + I) / C


def hh_m(m, t, V):
    alpha = 0.1 * (V + 40) / (1 - jnp.exp(-(V + 40) / 10))
    beta = 4.0 * jnp.exp(-(V + 65) / 18)
    return alpha * (1 - m) - beta * m


def hh_h(h, t, V):
    alpha = 0.07 * jnp.exp(-(V + 65) / 20.0)
    beta = 1 / (1 + jnp.exp(-(V + 35) / 10))
    return alpha * (1 - h) - beta * h


def hh_n(n, t, V):
    alpha = 0.01 * (V + 55) / (1 - jnp.exp(-(V + 55) / 10))
    beta = 0.125 * jnp.exp(-(V + 65) / 80)
    return alpha * (1 - n) - beta * n


# A helper compiled on its own: JAX prints it as a private function and a call.
@jax.jit
def _leak(V, rest):
    return V - rest


def lif_called_V(V, t, I):
    return (-_leak(V, V_rest) + R * I) / tau


FUNCTIONS = {f.__name__: f for f in (lif_V, izh_V, izh_u, adex_V, adex_w, hh_V, hh_m,
                                     hh_h, hh_n, lif_called_V)}
DEBUG_INFO = ("lif_V", "lif_called_V")


def lowered(func, debug_info=False) -> str:
    n = len(__import__("inspect").signature(func).parameters)
    low = jax.jit(func, keep_unused=True).lower(*range(n))
    if debug_info:
        # Locations name this script; keep them free of the machine's directory layout.
        return low.as_text(debug_info=True).replace(str(HERE) + "/", "")
    return str(low.compiler_ir(dialect="stablehlo"))


def main() -> int:
    for name, func in FUNCTIONS.items():
        (HERE / f"{name}.mlir").write_text(lowered(func))
        if name in DEBUG_INFO:
            (HERE / f"{name}.debug.mlir").write_text(lowered(func, debug_info=True))
    print(f"wrote {len(FUNCTIONS) + len(DEBUG_INFO)} fixtures to {HERE}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
