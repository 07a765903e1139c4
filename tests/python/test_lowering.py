"""Update functions lower to StableHLO text with the installed JAX."""

import jax.numpy as jnp
import pytest

from vexakit.lowering import arg_names, lower


def lif_v(V, t, I, V_rest=-65.0, R=1.0, tau=10.0):
    return (-V + V_rest + R * I) / tau


def test_lif_membrane_update_lowers():
    low = lower(lif_v)
    assert low.arg_names == ("V", "t", "I", "V_rest", "R", "tau")
    assert "func.func public @main" in low.stablehlo
    assert low.stablehlo.count("tensor<f32>") >= 6
    assert "stablehlo.divide" in low.stablehlo
    assert "stablehlo.add" in low.stablehlo


def test_names_come_from_signature():
    def g(a, b=jnp.float32(2.0), *, c=3):
        return a * b + c
    assert arg_names(g) == ("a", "b", "c")
    with pytest.raises(TypeError, match="函数参数没有名字"):
        arg_names(lambda *xs: xs[0])
