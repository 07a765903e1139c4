"""The numbers of a model's step that the kit takes from NumPy as JAX gives them: the
slope of a linear equation and XLA's float32 exp, bit for bit, and so every model's
functions as they were when JAX computed those numbers."""

import inspect
import os
import subprocess
import sys
from decimal import Decimal

import brainpy.math as bm
import jax
import jax.numpy as jnp
import numpy as np
import pytest

from vexakit.BrainpyLib import eqbank, equations
from vexakit.BrainpyLib._model import float32 as _float32
from vexakit.BrainpyLib.netscan import const_dict
from vexakit.lowering import lower

METHODS = ("exp_auto", "euler")
ORDERS = (None, equations.PROJECTIONS_FIRST, equations.NEURONS_FIRST,
          equations.WEIGHTS_JOINED)


def jax_slope(func, *at):
    """The slope as the kit took it with JAX."""
    return float(jax.grad(func)(*(jnp.float32(a) for a in at)))


def jax_exp_factor(dt, slope, folded=True):
    """dt * exprel(dt * slope) as BrainPy's jitted step computes it: from constants alone
    (folded by XLA while it compiles), or from a slope it reads at run time."""
    f32 = jnp.float32
    if folded:
        return float(jax.jit(lambda: f32(dt) * bm.exprel(f32(dt) * f32(slope)))())
    return float(jax.jit(lambda s: f32(dt) * bm.exprel(f32(dt) * s))(f32(slope)))


def bits(x):
    return np.asarray(x, dtype=np.float32).view(np.uint32)


def float32_span(low, high, count):
    """About `count` float32 numbers spread evenly over the bit patterns from low to high."""
    a, b = sorted(int(bits(v)) for v in (low, high))
    return np.arange(a, b + 1, max(1, (b - a) // count), dtype=np.uint32).view(np.float32)


def test_exp_is_xlas_to_the_bit():
    x = np.concatenate([
        float32_span(-1e-30, -104.0, 400_000), float32_span(1e-30, 89.0, 400_000),
        float32_span(-86.5, -88.5, 100_000),  # results that fall below the normal numbers
        float32_span(-1e-5, -1e-2, 100_000), np.float32([0.0, -0.0])])
    with np.errstate(over="ignore"):
        assert np.array_equal(bits(_float32.exp(x)), bits(jax.jit(jnp.exp)(x)))
    for z in (-0.005, -0.02, -1.0 / 3.0, -87.5, 88.9):  # one number, as a factor takes it
        assert bits(_float32.exp(np.float32(z))) == bits(jnp.exp(jnp.float32(z))), z


def test_fma_rounds_once():
    a = np.float32(1 + 2 ** -12)
    # a * a - 1 = 2^-11 + 2^-24 exactly; the product rounded first loses the 2^-24.
    assert _float32.fma(a, a, np.float32(-1.0)) == np.float32(2 ** -11 + 2 ** -24)
    assert a * a - np.float32(1.0) == np.float32(2 ** -11)
    # Just below a midpoint of float32 numbers, where the sum in double precision lands on
    # the midpoint and would round up (to even).
    a, b, c = np.float32(1 + 2 ** -15), np.float32(64 - 2 ** -9), np.float32(2 ** 30 + 128)
    assert _float32.fma(a, b, c) == c
    assert np.float32(float(a) * float(b) + float(c)) == c + np.float32(128)


@pytest.mark.parametrize("func, at", [
    (lambda V, I: (-V + -65.0 + 1.7 * (I + 2.0)) / 13.0, (0.0, 0.0)),
    (lambda g: -g / 7.3, (0.0,)),
    (lambda x: ((x * 0.3) * 1.7) / 2.9 - 4.0, (1.0,)),
    (lambda x: 3.0 - x * 0.7 + x / 0.9, (2.0,)),   # the variable twice: cotangents summed
    (lambda x, y: x * y + 1.0, (0.5, 1.1)),
    (lambda x: 2.5, (0.0,)),
])
def test_slope_is_jax_grad(func, at):
    assert bits(_float32.slope(func, *at)) == bits(jax_slope(func, *at))


def test_exp_factor_is_brainpys():
    # With 2.4, 2.9, 5.9, 8.5, 23.6 and 100.8 ms, XLA's run-time exp and the correctly
    # rounded one it folds constants with part at some of these steps; from 1e4 ms on
    # exprel takes its series.
    taus = (1e-3, 0.1, 0.7, 1.0, 2.0, 2.4, 2.9, 3.3, 5.0, 5.9, 8.5, 10.0, 20.0, 23.6,
            33.3, 100.0, 100.8, 1e4, 2e4, 1e6, -20.0)
    for dt in (0.01, 0.025, 0.05, 0.1, 0.2, 0.5, 1.0):
        slopes = np.float32([-1.0 / tau for tau in taus])
        at_run_time = jax.jit(lambda s: jnp.float32(dt) * bm.exprel(jnp.float32(dt) * s))
        folded = jax.jit(lambda: [jnp.float32(dt) * bm.exprel(jnp.float32(dt) * s)
                                  for s in slopes])()
        for tau, slope, run, fold in zip(taus, slopes, at_run_time(slopes), folded):
            assert bits(equations._exp_factor(dt, float(slope), False)) == bits(run), (dt, tau)
            assert bits(equations._exp_factor(dt, float(slope))) == bits(fold), (dt, tau)


def test_exp_without_fused_multiply_add(tmp_path):
    # XLA held to an instruction set without fused multiply-add rounds each product of
    # its exp apart, and the kit's exp follows it there.
    script = tmp_path / "unfused.py"
    script.write_text(
        "import jax, jax.numpy as jnp, numpy as np\n"
        "from vexakit.BrainpyLib._model import float32 as _float32\n"
        "x = -np.random.default_rng(0).uniform(0, 0.5, 100000).astype(np.float32)\n"
        "assert not _float32.xla_fuses()\n"
        "assert np.array_equal(_float32.exp(x), np.asarray(jax.jit(jnp.exp)(x)))\n"
        "assert not np.array_equal(_float32.exp(x, fused=True), _float32.exp(x))\n")
    env = dict(os.environ, XLA_FLAGS="--xla_cpu_max_isa=AVX", JAX_PLATFORMS="cpu")
    subprocess.run([sys.executable, str(script)], env=env, check=True, timeout=300)


def test_folded_exp_is_correctly_rounded():
    # Around the midpoints of float32 numbers the double-precision exp would round either
    # way; the exact value decides. glibc's expf, for one, parts from it at these.
    x = np.float32([-9.635555e-05, -0.00010708548, -0.03378378599882126,
                    -0.013812154531478882, -0.004418913275003433, -0.001811266178265214])
    exact = [Decimal(float(v)).exp() for v in x]
    got = _float32.exp_folded(x)
    for g, e in zip(got, exact):
        neighbours = (np.nextafter(g, np.float32(-1)), np.nextafter(g, np.float32(9)))
        assert all(abs(Decimal(float(g)) - e) < abs(Decimal(float(n)) - e) for n in neighbours)


def every_function():
    """(label, function) for every model of the table, each method and step order."""
    values = {"tau": 8.5, "tau_w": 30.0, "C": 1.0, "A": 1e-3, "delta_T": 2.0, "phi": 1.5}
    for name, keys in const_dict.items():
        for method in METHODS:
            cv = {k: values.get(k, 1.5) for k in keys}
            cv.update(dt=0.1, I_input=2.0, method=method)
            for var, func in flat(eqbank.v(name, cv)).items():
                yield f"v:{name}:{method}:{var}", func
    syn = dict(dt=0.1, tau1=5.0, tau2=23.6, tau_decay1=100.0, tau_rise1=2.0, a1=0.5,
               tau_decay2=90.0, tau_rise2=3.0, a2=0.5, E1=0.0, E2=-80.0)
    for name in eqbank.SYNAPSE_MODELS:
        for method in METHODS:
            for form in ("FullProjAlignPostMg", "FullProjAlignPost"):
                cv = dict(syn, syn_name=name, syn_method1=method, syn_method2=method,
                          syn_form1=form, syn_form2=form)
                for order in ORDERS:
                    if name == "NMDA" and order == equations.WEIGHTS_JOINED:
                        continue
                    label = f"{name}:{method}:{form}:{order}"
                    for var, func in flat(eqbank.g(name, cv, order=order)).items():
                        yield f"g:{label}:{var}", func
                    for out in eqbank.OUTPUT_MODELS:
                        for var, func in flat(eqbank.i(out, cv, order=order)).items():
                            yield f"i:{out}:{label}:{var}", func


def flat(result):
    if not result:
        return {}
    item = result[0]
    return {**item["0"], **item["1"]} if "0" in item else dict(item)


def test_every_model_is_as_jax_made_it(monkeypatch):
    # The numbers each model asks for, and the programs they end in, against JAX's.
    asked = []
    slope_of, exp_factor = equations._slope_of, equations._exp_factor
    monkeypatch.setattr(equations, "_slope_of",
                        lambda func, *at: asked.append(("slope", func, at)) or slope_of(func, *at))
    monkeypatch.setattr(equations, "_exp_factor",
                        lambda *a: asked.append(("factor", None, a)) or exp_factor(*a))
    ours = {label: lower(func).stablehlo for label, func in every_function()}
    assert any(kind == "slope" for kind, _, _ in asked)
    assert any(kind == "factor" for kind, _, _ in asked)
    for kind, func, at in asked:
        if kind == "slope":
            assert bits(slope_of(func, *at)) == bits(jax_slope(func, *at)), inspect.getsource(func)
        else:
            assert bits(exp_factor(*at)) == bits(jax_exp_factor(*at)), at
    monkeypatch.setattr(equations, "_slope_of", jax_slope)
    monkeypatch.setattr(equations, "_exp_factor", jax_exp_factor)
    with_jax = {label: lower(func).stablehlo for label, func in every_function()}
    assert ours.keys() == with_jax.keys()
    differing = [label for label in ours if ours[label] != with_jax[label]]
    assert not differing
