"""Two traced steps compared as functions (`step_programs.compare`): the same function
written otherwise is accepted, in its canonical form or by its values; any other
difference is named in the user's words."""

from __future__ import annotations

import os

import brainpy.math as bm
import jax
import jax.numpy as jnp
import numpy as np
import pytest

from vexakit.BrainpyLib._code_check.step_programs import RANDOM, Program, Words, compare
from vexakit.BrainpyLib._code_check.user_code import UserConstants

_NAMES = ("V", "I", "t", "a")


def _line_of(text: str) -> str:
    """This file and the line of it that holds `text`, as a refusal names it."""
    lines = open(__file__).read().splitlines()
    number = next(k for k, line in enumerate(lines, 1) if text in line)
    return f"{os.path.relpath(__file__)}:{number}"


def program(step) -> Program:
    """step(V, I, t, a) -> V after it, traced on float32 inputs of those names."""
    like = [jax.ShapeDtypeStruct((4,), np.float32)] * 3 + [jax.ShapeDtypeStruct((4,), np.float32)]
    owner = getattr(step, "__self__", None)  # a method's object holds its constants
    return Program(jax.make_jaxpr(lambda *args: [step(*args)])(*like), _NAMES, ("V",),
                   UserConstants([owner]) if owner is not None else None)


def model_step(V, I, t, a):
    V = V + 0.1 * (-60.0 - V + I) / 20.0
    return jnp.where(V >= -50.0, -60.0, V)


def checked(step, model=model_step):
    return compare(program(step), program(model), ("V",),
                   Words("Lif", own_states=frozenset({"a"}), model_states=frozenset({"V"}),
                         constants={"V_th": -50.0}))


@pytest.mark.parametrize("step", [
    model_step,
    lambda V, I, t, a: jnp.where(-50.0 <= V + 0.1 * (I - V - 60.0) / 20.0, -60.0,
                                 V + (I - V - 60.0) * 0.005),
    lambda V, I, t, a: jnp.where(jax.lax.stop_gradient(V + 0.1 * (-60.0 - V + I) / 20.0)
                                 < -50.0, V + 0.1 * (-60.0 - V + I) / 20.0, -60.0),
    lambda V, I, t, a: jax.jit(model_step)(V, I, t, 0.0 * a + 1.0),
], ids=["itself", "rewritten arithmetic and comparison", "negated select", "jitted, a unused"])
def test_the_same_function_written_otherwise_is_the_model(step):
    assert checked(step) is None


def guarded(threshold=None, series=None, size=jnp.abs):
    """(e**x - 1) / x at x = V / 10 as BrainPy's exponential Euler computes it (bm.exprel,
    its series where |x| is at most its threshold), or with another threshold, series or
    measure of x's size."""
    def step(V, I, t, a):
        x = V / 10.0
        if threshold is None and series is None and size is jnp.abs:
            return bm.exprel(x)
        small = (series or (lambda x: 1.0 + x / 2.0 + x * x / 6.0))(x)
        return jax.lax.select(size(x) <= (threshold or 1e-5), small, (jnp.exp(x) - 1) / x)
    return step


@pytest.mark.parametrize("model, same", [
    (guarded(), True),
    (guarded(threshold=1e-5), True),  # BrainPy's own threshold, written out
    (guarded(threshold=1e-3), False),
    (guarded(series=lambda x: 1.0 + x / 2.0), False),
    # The series wherever -x <= 1e-5: 2.667 where exprel is 3.195 at x = 2.
    (guarded(size=lambda x: -x), False),
], ids=["bm.exprel", "exprel written out", "another threshold", "another series",
        "the series guarded by -x, not |x|"])
def test_only_brainpys_series_guard_is_read_as_the_formula_it_guards(model, same):
    said = checked(lambda V, I, t, a: (jnp.exp(V / 10.0) - 1.0) / (V / 10.0), model)
    assert (said is None) == same, said


FLOOR = -72.0


class Drive:
    """Steps of the user's computing with constants it reads by name: a gain, a floor, and
    a second name of the gain's value."""

    gain, floor, same = 1.5, -72.0, 1.5

    def gained(self, V, I, t, a):
        return model_step(V, self.gain * I, t, a)

    def lowered(self, V, I, t, a):
        return model_step(V, I - self.gain, t, a)

    def floored(self, V, I, t, a):
        return jnp.maximum(model_step(V, I, t, a), self.floor)

    def floored_by_module(self, V, I, t, a):
        return jnp.maximum(model_step(V, I, t, a), FLOOR)

    def floored_by_local(self, V, I, t, a):
        floor = self.floor
        return jnp.maximum(model_step(V, I, t, a), floor)

    def two_names(self, V, I, t, a):
        return model_step(V, jnp.clip(I, -self.gain, self.same), t, a)

    def beside_its_number(self, V, I, t, a):
        return model_step(V, self.gain * I * 1.5, t, a)

    def beside_a_local(self, V, I, t, a):
        bias = 1.5
        return model_step(V, self.gain * I + bias, t, a)

    lo, hi = -30.0, 60.0

    def clipped(self, V, I, t, a):
        return model_step(V, jnp.clip(I, self.lo, self.hi), t, a)

    def chosen(self, V, I, t, a):
        return model_step(V, jnp.where(I > 0, I, self.hi), t, a)


@pytest.mark.parametrize("step, said", [
    (lambda V, I, t, a: model_step(V, I + jnp.where(t < 10.0, 5.0, 0.0), t, a),
     "it reads the time t: computing its V it takes "),
    (lambda V, I, t, a: model_step(V, I - a, t, a), "it holds a state a of its own: "),
    (lambda V, I, t, a: jnp.maximum(model_step(V, I, t, a), -72.0),
     "it bounds V from below at -72, where Lif's step leaves it unbounded"),
    (lambda V, I, t, a: model_step(V, jnp.clip(I, -30.0, 60.0), t, a),
     "it bounds I within [-30, 60], where Lif's step leaves it unbounded"),
    (lambda V, I, t, a: model_step(V, 1.2 * I, t, a),
     "computing its V it takes "),
    (lambda V, I, t, a: model_step(V, I + 1e-3, t, a), "computing its V it takes "),
    (lambda V, I, t, a: model_step(V, I + jax.random.normal(jax.random.key(0), (4,)), t, a),
     "it draws random numbers"),
    (lambda V, I, t, a: jnp.where(V < -70.0, jnp.nan, model_step(V, I, t, a)), "its V is "),
    (lambda V, I, t, a: model_step(V, I + 0.0 * jnp.log(V + 100.0), t, a),
     "computing its V it takes "),
    # No number wherever the exponential overflows, at most of the points drawn.
    (lambda V, I, t, a: model_step(V, I + 0.0 * jnp.exp(1e6 * I * I), t, a),
     "computing its V it takes "),
    (lambda V, I, t, a: jnp.where(V + 0.1 * (-60.0 - V + I) / 20.0 >= -50.0, jnp.nan,
                                  V + 0.1 * (-60.0 - V + I) / 20.0),
     "computing its V it takes nan where Lif's step takes -60"),
    # A constant of the user's by its name where one name its code holds is the value
    # there, else by its number.
    (Drive().gained, "computing its V it takes I * gain "),
    (Drive().lowered, "computing its V it takes I - gain "),
    (Drive().floored, "it bounds V from below at floor,"),
    (Drive().floored_by_module, "it bounds V from below at FLOOR,"),
    (Drive().floored_by_local, "it bounds V from below at -72,"),
    (Drive().two_names, "it bounds I within [-1.5, 1.5],"),
    (Drive().beside_its_number, "I * 1.5 * 1.5"),
    (Drive().beside_a_local, "takes 1.5 + (I * gain) "),
    # Bounds and cases of a compiled function of JAX's (jnp.clip, jnp.where) by the
    # user's names too, at the user's line.
    (Drive().clipped, f"it bounds I within [lo, hi], where Lif's step leaves it unbounded "
                      f"(computed at {_line_of('jnp.clip(I, self.lo, self.hi)')})"),
    (Drive().chosen, f"takes I if (I > 0) else hi where Lif's step takes I (computed at "
                     f"{_line_of('jnp.where(I > 0, I, self.hi)')})"),
], ids=["a drive in time", "a state of its own", "a floor on V", "input clipped",
        "1.2 times the input", "an input 0.001 more", "noise of a fixed key",
        "no number below -70", "no number below -100, by arithmetic",
        "no number past an overflow", "reset to no number", "an attribute",
        "an attribute subtracted", "an attribute in a bound", "a module's constant",
        "a local variable", "two names of the value", "a number of the value beside it",
        "a local of the value in the same sum", "jnp.clip by attributes",
        "jnp.where of an attribute"])
def test_a_difference_is_named_as_what_the_step_does(step, said):
    assert said in (checked(step) or "")


def test_a_strict_threshold_is_named_as_the_spike_it_makes():
    def spiking(strict):
        def step(V, I, t, a):
            V = V + 0.1 * (-60.0 - V + I) / 20.0
            return [(V > -50.0) if strict else (V >= -50.0)]
        like = [jax.ShapeDtypeStruct((4,), np.float32)] * 4
        return Program(jax.make_jaxpr(step)(*like), _NAMES, ("spike",))

    said = compare(spiking(True), spiking(False), ("spike",),
                   Words("Lif", constants={"V_th": -50.0}))
    # Named with the line of the user's code that makes the spike.
    assert said == ("it spikes at V > V_th where Lif spikes at V >= V_th (computed at "
                    f"{_line_of('(V > -50.0)')})")


def test_the_random_generator_read_as_an_input_is_named():
    def step(V, I, t, a, key):
        return [V + I + key]
    like = [jax.ShapeDtypeStruct((4,), np.float32)] * 5
    own = Program(jax.make_jaxpr(step)(*like), _NAMES + (RANDOM,), ("V",))
    model = Program(jax.make_jaxpr(lambda V, I, t, a: [V + I])(*like[:4]), _NAMES, ("V",))
    assert compare(own, model, ("V",), Words("Lif")).startswith("it draws random numbers")


def test_array_constants_are_one_node_only_where_their_values_are_equal():
    gains = np.linspace(0.5, 1.5, 4, dtype=np.float32)

    def scaled(gain):
        return lambda V, I, t, a: model_step(V, I * jnp.asarray(gain), t, a)

    assert checked(scaled(gains), scaled(gains.copy())) is None
    said = checked(scaled(gains), scaled(gains[::-1].copy()))
    assert "an array of 4 values from 0.5 to 1.5" in (said or ""), said


def test_a_bound_written_as_a_clamp_is_the_bound_of_max_and_min():
    def bounded(bound):
        return lambda V, I, t, a: model_step(V, bound(I), t, a)

    clamped = bounded(lambda I: jax.lax.clamp(-30.0, I, 60.0))
    assert checked(clamped, bounded(lambda I: jnp.clip(I, -30.0, 60.0))) is None
    assert checked(clamped, bounded(lambda I: jnp.clip(I, -60.0, 30.0))) is not None


def integrated(V, I):
    return V + 0.1 * (-60.0 - V + I) / 20.0


@pytest.mark.parametrize("step, same", [
    (lambda V, I, t, a: model_step(V, I, t, a) * np.float32(1 + 5e-7), False),
    (lambda V, I, t, a: model_step(V, I, t, a) * np.float32(1 + 1e-7), True),
    (lambda V, I, t, a: jnp.where(V - V * 0.005 + I * 0.005 - 0.3 >= -50.0 - 0.5 * (V - V),
                                  -60.0, V - V * 0.005 + I * 0.005 - 0.3), True),
    (lambda V, I, t, a: jnp.where(jnp.abs(V + 60.0) <= 5e-4, V + 2.0, model_step(V, I, t, a)),
     False),
    (lambda V, I, t, a: jnp.where(integrated(V, I) < -50.0, integrated(V, I), -60.0), True),
    (lambda V, I, t, a: jnp.where(integrated(V, I) < -50.0, -60.0, integrated(V, I)), False),
    (lambda V, I, t, a: jnp.where(jnp.logical_not(integrated(V, I) < -50.0), -60.0,
                                  integrated(V, I)), True),
], ids=["a bias of 4 float32 units", "a unit of rounding", "multiplied out",
        "a kick in a window of 5e-4", "V < V_th choosing V", "V < V_th choosing the reset",
        "not V < V_th choosing the reset"])
def test_choices_and_coefficients_are_compared_exactly(step, same):
    said = checked(step)
    assert (said is None) == same, said


def _f16(x):
    return x.astype(jnp.float16).astype(x.dtype)


def _sq(u):
    return u + 0.001 * u * u


def _spiking(V, I, spike):
    """The model's step, V reset where `spike(V after the step)` holds."""
    V1 = integrated(V, I)
    return jnp.where(spike(V1), -60.0, V1)


def _where_spike(V, I, t, a, raised):
    """Izhikevich's u raised by 8 at a spike (V >= -50), by `raised(u, spike)`."""
    return raised(V + 0.1 * (I - V), integrated(V, I) >= -50.0)


@pytest.mark.parametrize("step, model, same", [
    # Terms that cancel to float32 rounding before a product are kept until the final
    # form: 1e6 (V * 1.0000001 - V) is 0.12 V.
    (lambda V, I, t, a: model_step(V, I, t, a) + 1e6 * (V * 1.0000001 - V), model_step, False),
    (lambda V, I, t, a: model_step(V, I, t, a) + 1e3 * (V * 1.0000001 - V), model_step, False),
    # ... and cancel where nothing multiplies them: 1.3 - 0.1 - 1.2 is 0 to float32 rounding
    # of 1.3, the largest (-9.7e-8; not of 0.1, the smallest).
    (lambda V, I, t, a: model_step(V, I, t, a) + 1.3 * V * I - 0.1 * V * I - 1.2 * V * I,
     model_step, True),
    (lambda V, I, t, a: model_step(V, I, t, a) + 0.3 * V * I - 0.1 * V * I - 0.2 * V * I,
     model_step, True),
    # ... but not where they stay large beside the rest of the sum: 1e6 (V * 1.0000001 - V)
    # is 0.119 V, below the rounding of 1e6 and far above that of I; so in a product, and
    # under exp.
    (lambda V, I, t, a: I + 1e6 * (V * 1.0000001 - V), lambda V, I, t, a: I, False),
    (lambda V, I, t, a: I + 1e3 * (V * 1.0000001 - V), lambda V, I, t, a: I, False),
    (lambda V, I, t, a: I * (1.0 + 1e6 * (V * 1.0000001 - V)), lambda V, I, t, a: I, False),
    (lambda V, I, t, a: I * jnp.exp(1e6 * (V * 1.0000001 - V)), lambda V, I, t, a: I, False),
    # A comparison of constants that are equal: (V + 1) - 1 > V holds nowhere.
    (lambda V, I, t, a: jnp.where((V + 1.0) - 1.0 > V, -60.0, model_step(V, I, t, a)),
     model_step, True),
    # A bound met twice is one bound.
    (lambda V, I, t, a: jnp.maximum(jnp.maximum((integrated(V, I) + 1.0) - 1.0,
                                                integrated(V, I)), -58.0),
     lambda V, I, t, a: jnp.maximum(integrated(V, I), -58.0), True),
    # A cast to a narrower float changes values: an operation, never its operand.
    (lambda V, I, t, a: _f16(model_step(V, I, t, a)), model_step, False),
    (lambda V, I, t, a: model_step(V, I, t, a).astype(jnp.bfloat16).astype(jnp.float32),
     model_step, False),
    (lambda V, I, t, a: _f16(model_step(V, I, t, a)),
     lambda V, I, t, a: model_step(V, I, t, a).astype(jnp.bfloat16).astype(jnp.float32),
     False),
    # A bump whose constant term is past float's range stays: exp(-400 (V + 52)**2).
    (lambda V, I, t, a: model_step(V, I + 20.0 * jnp.exp(-((V + 52.0) / 0.05) ** 2), t, a),
     model_step, False),
    # A choice added is the choice of the sums: bit for bit the same values.
    (lambda V, I, t, a: _where_spike(V, I, t, a, lambda u, s: u + jnp.where(s, 8.0, 0.0)),
     lambda V, I, t, a: _where_spike(V, I, t, a, lambda u, s: jnp.where(s, u + 8.0, u)), True),
    (lambda V, I, t, a: _where_spike(V, I, t, a, lambda u, s: u + 8.0 * s),
     lambda V, I, t, a: _where_spike(V, I, t, a, lambda u, s: jnp.where(s, u + 8.0, u)), True),
    (lambda V, I, t, a: _where_spike(V, I, t, a, lambda u, s: u + 9.0 * s),
     lambda V, I, t, a: _where_spike(V, I, t, a, lambda u, s: jnp.where(s, u + 8.0, u)), False),
    (lambda V, I, t, a: _where_spike(V, I, t, a, lambda u, s: -60.0 * s + u * (1 - s)),
     lambda V, I, t, a: _where_spike(V, I, t, a, lambda u, s: jnp.where(s, -60.0, u)), True),
    (lambda V, I, t, a: _where_spike(V, I, t, a, lambda u, s: jnp.select([s], [u + 8.0], u)),
     lambda V, I, t, a: _where_spike(V, I, t, a, lambda u, s: jnp.where(s, u + 8.0, u)), True),
    (lambda V, I, t, a: _where_spike(
        V, I, t, a, lambda u, s: jnp.select([s, u > 0.0], [u + 8.0, u + 1.0], u)),
     lambda V, I, t, a: _where_spike(V, I, t, a, lambda u, s: jnp.where(s, u + 8.0, u)), False),
    # A truth as a number times what may be no number is no choice: 0 * log(-1) is NaN.
    (lambda V, I, t, a: _where_spike(V, I, t, a, lambda u, s: u + s * jnp.log(u)),
     lambda V, I, t, a: _where_spike(V, I, t, a, lambda u, s: jnp.where(s, u + jnp.log(u), u)),
     False),
    # ... nor times a state squared, inf at a large enough V: 0 * inf is NaN ...
    (lambda V, I, t, a: _where_spike(V, I, t, a, lambda u, s: -60.0 * s + _sq(u) * (1 - s)),
     lambda V, I, t, a: _where_spike(V, I, t, a, lambda u, s: jnp.where(s, -60.0, _sq(u))),
     False),
    # ... but a reset applied twice is the reset: [spike] * [spike] is [spike].
    (lambda V, I, t, a: _where_spike(
        V, I, t, a, lambda u, s: jnp.where(s, -60.0, jnp.where(s, -60.0, u))),
     lambda V, I, t, a: _where_spike(V, I, t, a, lambda u, s: jnp.where(s, -60.0, u)), True),
    # A choice between truths is the truth it selects, as logical_and writes it.
    (lambda V, I, t, a: _spiking(V, I, lambda V1: jnp.where(V1 >= -50.0, True, False)),
     lambda V, I, t, a: _spiking(V, I, lambda V1: V1 >= -50.0), True),
    (lambda V, I, t, a: _spiking(V, I, lambda V1: jnp.where(V1 < -50.0, False, True)),
     lambda V, I, t, a: _spiking(V, I, lambda V1: V1 >= -50.0), True),
    (lambda V, I, t, a: _spiking(V, I, lambda V1: jnp.where(V < -52.0, V1 >= -50.0, False)),
     lambda V, I, t, a: _spiking(V, I, lambda V1: (V < -52.0) & (V1 >= -50.0)), True),
    (lambda V, I, t, a: _spiking(V, I, lambda V1: jax.lax.select(V < -52.0, V1 >= -50.0,
                                                                 jnp.ones(4, bool))),
     lambda V, I, t, a: _spiking(V, I, lambda V1: (V < -52.0) & (V1 >= -50.0)), False),
    (lambda V, I, t, a: _spiking(V, I, lambda V1: ~((V >= -52.0) | (V1 < -50.0))),
     lambda V, I, t, a: _spiking(V, I, lambda V1: (V < -52.0) & (V1 >= -50.0)), True),
], ids=["1e6 (V * 1.0000001 - V) added", "1e3 (V * 1.0000001 - V) added",
        "1.3 VI - 0.1 VI - 1.2 VI added", "0.3 VI - 0.1 VI - 0.2 VI added",
        "I + 1e6 (V * 1.0000001 - V)", "I + 1e3 (V * 1.0000001 - V)",
        "I (1 + 1e6 (V * 1.0000001 - V))", "I exp(1e6 (V * 1.0000001 - V))",
        "a choice on (V + 1) - 1 > V",
        "max((V + 1) - 1, V, -58)", "a float16 round trip", "a bfloat16 round trip",
        "float16 against bfloat16", "a steep bump added", "u + where(spike, 8, 0)",
        "u + 8 * spike", "u + 9 * spike", "-60 spike + u (1 - spike)",
        "jnp.select of one condition", "jnp.select of two conditions",
        "u + spike * log(u)", "-60 spike + u**2 (1 - spike)", "a reset applied twice",
        "where(c, True, False)", "where(not c, False, True)", "where(a, b, False)",
        "select(a, b, True)", "not (not a or not b)"])
def test_equal_functions_are_one_normal_form_and_others_are_not(step, model, same):
    said = checked(step, model)
    assert (said is None) == same, said


def test_a_product_by_a_truth_is_the_choice_only_where_the_value_stays_a_number():
    """-60 * spike + u * (1 - spike) is where(spike, -60, u) where u is a number on every
    state: a value of the step's bounded inputs (a current I) squared is; a state squared
    is inf at a large enough V, where the product is NaN and the choice -60."""
    def reset(value, chosen):
        def step(V, I, t, a):
            u = value(V, I)
            s = integrated(V, I) >= -50.0
            return jnp.where(s, -60.0, u) if chosen else -60.0 * s + u * (1 - s)
        return step

    def compared(value):
        return compare(program(reset(value, False)), program(reset(value, True)), ("V",),
                       Words("Izhikevich", bounded=frozenset({"I", "t"})))

    assert compared(lambda V, I: V + 0.001 * I * I) is None
    said = compared(lambda V, I: V + 0.001 * V * V)
    assert said.startswith("it multiplies by 1 - "), said
    assert ("(a truth as 0 or 1) a value, V + (V * V * 0.001), that is no number at a large "
            "enough V, where its V**2 passes float32's range: there its V is NaN (inf * 0) "
            "where Izhikevich's step takes -60 if ") in said, said
    assert said.endswith(f"make the choice with bm.where) (computed at "
                         f"{_line_of('else -60.0 * s + u * (1 - s)')})"), said


@pytest.mark.parametrize("filename", ["", "<string>"])
def test_code_compiled_from_a_text_is_named_by_no_line_of_it(filename):
    scope = {"jnp": jnp, "model_step": model_step}
    exec(compile("def step(V, I, t, a):\n"
                 "    return jnp.maximum(model_step(V, I, t, a), -72.0)\n", filename, "exec"),
         scope)
    said = checked(scope["step"])
    assert said == "it bounds V from below at -72, where Lif's step leaves it unbounded", said
