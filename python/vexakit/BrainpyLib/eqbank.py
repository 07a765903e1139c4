"""Update functions of the neuron, synapse and output models the kit compiles.

Each function advances one state variable by one time step ``dt`` with the integration
method the chip computes for the model (`chip_method`): BrainPy's exponential Euler, as
BrainPy computes it, where the network integrates the model that way and the chip can do
it without a branch, else the explicit (forward) Euler method ``x + dt * dx/dt``. Synapse
variables also take the weight received in the step. The derivatives are those of
BrainPy's models of the same name; the two conductance models BrainPy does not ship
(``HHtemp``, ``HHChannel``) are built from published channel kinetics, named where they
are defined.

The integration methods come from the constants record: ``cv["method"]`` for the neuron
model and ``cv["syn_method" + n]`` for the synapse model of presynaptic group n, as
BrainPy names them. A record without them gets forward Euler.

The order within a step is BrainPy's default one (projections before neurons) when the
record names its synapse model (``cv["syn_name"]``): the step's weight joins the synaptic
variable before it decays, and the input current reads the synaptic variable in the same
step, as the projection form of its group has it (``cv["syn_form" + n]``, `FORM_ORDERS`):
after the decay for FullProjAlignPostMg, before it for the forms that decay first. A
record without a synapse model name keeps the order in which each function reads the
values the step starts from.

The functions take scalar arguments whose names are the names the compiler maps to
registers: ``V`` and the model's further state variables (``u``, ``w``, ``m`` ...), ``I``
(the synaptic input current), ``g1``/``g2`` (synaptic conductances, one per presynaptic
group) and ``w1``/``w2`` (the weight sum received in the step). Every constant is read
from the constants record ``cv`` once, when the function is made, and closed over as a
plain Python number, so that the lowered program holds it as an immediate. Only
operations the chips have are used: add, subtract, multiply, divide, exp and log.

Results, as the readers take them:

- ``v(name, cv)``: a 1-tuple whose item 0 maps each state variable to its update
  function; the conductance models, updated in two steps, map the step keys "0"
  (membrane) and "1" (gating variables) to such mappings.
- ``i(name, cv)``: ``()`` without an output model, else a 1-tuple holding {"I": f}.
- ``g(name, cv)`` / ``g_single(name, cv)``: ``()`` without a synapse model, else a
  1-tuple mapping each synaptic variable of every presynaptic group (``g``) or of the
  first one only (``g_single``) to its update function.
- ``chip_method(model, method, cv)``: the method the chip computes for a model that
  BrainPy integrates with ``method``; ``method_warnings(cv, ...)``: the warnings a scan
  and a build give where that is not the network's own method.
- ``refractory_steps(tau_ref, dt)`` / ``hold_steps(cv)``: the number of steps a
  refractory model holds a neuron after its spike, which every chip's program is given.
"""

from __future__ import annotations

import inspect
from typing import Callable

import jax
import jax.numpy as jnp
import numpy as np

__all__ = ["v", "i", "g", "g_single", "NEURON_MODELS", "SYNAPSE_MODELS", "OUTPUT_MODELS",
           "EXP_EULER", "EULER", "EXP_EULER_NAMES", "chip_method", "method_warnings",
           "build_log_warnings", "PROJECTIONS_FIRST", "NEURONS_FIRST", "WEIGHTS_JOINED",
           "refractory_steps", "hold_steps", "JOIN_THEN_DECAY", "DECAY_THEN_JOIN",
           "FORM_ORDERS", "DEFAULT_FORM", "form_order", "check_constants",
           "weights_joined"]


# --- constants ---------------------------------------------------------------------------

def _number(cv, key: str) -> float:
    """One constant of `cv` as a plain float; the chip takes one value per model."""
    if key not in cv:  # addict's Dict would hand back an empty Dict for a missing key
        raise KeyError(f"model constant {key} is missing")
    value = cv[key]
    arr = np.asarray(value)
    if arr.dtype.kind not in "biuf":
        raise TypeError(f"model constant {key} must be a number, got {value!r}")
    flat = np.unique(arr.reshape(-1))
    if flat.size != 1:
        raise ValueError(
            f"model constant {key} must be one number for the chip, got {arr.size} values")
    _check_finite(key, flat)
    return float(flat[0])


def _check_finite(key: str, values: np.ndarray) -> None:
    """ValueError naming the constant `key` when one of its `values` is not finite."""
    bad = values[~np.isfinite(values)] if values.dtype.kind in "fc" else values[:0]
    if bad.size:
        raise ValueError(f"model constant {key} must be a finite number, got {bad[0]}: a "
                         f"chip program computes with finite constants; give the model a "
                         f"finite {key}")


def check_constants(cv) -> None:
    """Refuses a constants record holding a number that is not finite (NaN, or infinite),
    naming the constant: the update functions, the thresholds and resets of every chip's
    programs and the synapse constants are all read from the record. Entries that are no
    numbers (model names, methods, forms) are left to their readers."""
    for key, value in cv.items():
        try:
            values = np.asarray(getattr(value, "value", value)).reshape(-1)
        except Exception:  # no array: not a number
            continue
        if values.dtype.kind in "fc":
            _check_finite(str(key), values)


def _input(cv) -> float:
    """The constant input current, 0.0 when the record has none."""
    return _number(cv, "I_input") if "I_input" in cv else 0.0


def _groups(cv, stems: tuple[str, ...]) -> list[int]:
    """Numbers n of the presynaptic groups whose constants stem + n are in `cv`."""
    found = []
    n = 1
    while any(f"{s}{n}" in cv for s in stems):
        found.append(n)
        n += 1
    return found


def _renamed(func, names: dict[str, str], result: str):
    """`func` under a real signature with its arguments renamed.

    The compiler reads argument names from the signature and gives each name one
    register, so each gate and each presynaptic group needs names of its own.
    """
    args = [names.get(p, p) for p in inspect.signature(func).parameters]
    scope = {"_f": func}
    exec(f"def {result}_update({', '.join(args)}):\n    return _f({', '.join(args)})\n", scope)
    return scope[f"{result}_update"]


def _euler(x, dt: float, dxdt):
    return x + dt * dxdt


def _sigmoid(x):
    return 1.0 / (1.0 + jnp.exp(-x))


# --- refractory periods ------------------------------------------------------------------
# BrainPy holds a refractory neuron while (t - t_last_spike) <= tau_ref, t counting the
# network's steps of dt: the k-th step after the spike is held while k * dt <= tau_ref.
# Every chip counts steps, so each is given the number of such k, from the population's
# own tau_ref (cv["tau_ref"] is rounded to whole milliseconds and would hold 2.5 ms as 2).

def refractory_steps(tau_ref, dt) -> int:
    """The steps k >= 1 after a spike with k * dt <= tau_ref: how long BrainPy holds the
    neuron. A quotient within rounding of a whole number counts as that number (5 ms at
    dt 0.1 ms is 50 steps, not 49); no refractory period (tau_ref <= 0) is 0 steps."""
    values = np.unique(np.asarray(tau_ref, dtype=float).reshape(-1))  # one value throughout
    if values.size != 1:
        raise ValueError(f"the refractory period tau_ref must be one number for the chip, "
                         f"got {values.size} values")
    tau_ref, dt = float(values.reshape(())), float(dt)
    if not np.isfinite(tau_ref) or not np.isfinite(dt) or dt <= 0.0:
        raise ValueError(f"a refractory period needs a finite tau_ref and a positive time "
                         f"step, got tau_ref={tau_ref!r} and dt={dt!r}")
    if tau_ref <= 0.0:
        return 0
    quotient = tau_ref / dt
    nearest = round(quotient)
    if abs(quotient - nearest) <= 1e-9 * max(1.0, quotient):
        return int(nearest)
    return int(np.floor(quotient))


def refractory_period(cv) -> np.float32:
    """The refractory period BrainPy compares with, in float32: the population's own
    (netscan's `tau_ref_time`), or a hand-made record's `tau_ref`."""
    key = "tau_ref_time" if "tau_ref_time" in cv else "tau_ref"
    values = np.unique(np.asarray(cv[key], dtype=float).reshape(-1))
    if values.size != 1:
        raise ValueError(f"model constant {key} must be one number for the chip, "
                         f"got {values.size} values")
    return np.float32(values[0])


def clock_holds_otherwise(cv, steps: int | None = None) -> bool:
    """Whether BrainPy's float32 clock holds other than `steps` (the record's hold) steps
    after a spike at some step s of the first 2**20: (t_{s+k} - t_s) <= tau_ref, with
    t_i = i * dt in float32, fails at k = steps or holds at k = steps + 1. A chip that
    counts a fixed hold then parts from BrainPy at such a spike."""
    if "tau_ref" not in cv and "tau_ref_time" not in cv:
        return False
    steps = hold_steps(cv) if steps is None else steps
    dt, tau_ref = np.float32(cv["dt"] if "dt" in cv else 0.1), refractory_period(cv)
    s = np.arange(2 ** 20, dtype=np.float32)
    t_s = s * dt
    held = (s + np.float32(steps)) * dt - t_s <= tau_ref
    beyond = (s + np.float32(steps + 1)) * dt - t_s <= tau_ref
    return not held.all() or bool(beyond.any())


def hold_steps(cv) -> int:
    """The refractory hold of a constants record: netscan's `tau_ref_steps` (from the
    population's own tau_ref), else the steps of `tau_ref` and `dt` as the record holds
    them (a record made by hand); 0 for a model without a refractory period."""
    if "tau_ref_steps" in cv:
        return int(cv["tau_ref_steps"])
    if "tau_ref" not in cv:
        return 0
    return refractory_steps(cv["tau_ref"], cv["dt"] if "dt" in cv else 0.1)


# --- integration methods -----------------------------------------------------------------
# BrainPy's exponential Euler steps each variable x of a model (each equation of a joint
# one alone, every equation reading the values the step starts from) as
#     x + dt * exprel(dt * L) * dx/dt,   L = the slope of dx/dt in x at the step's start,
# exprel(z) = (exp(z) - 1) / z, or 1 + z/2 + z^2/6 for |z| <= 1e-5 (float32). The chips
# have no branch: where L is a constant the whole factor dt * exprel(dt * L) is a
# constant of the program, which every chip can multiply by; where L varies but is
# negative over all the model's states, zk2 computes exprel with its exp. Elsewhere
# exprel would need the branch at L = 0, and the chip keeps forward Euler.

EXP_EULER = "exp_auto"  # BrainPy's exponential Euler, its default for every model
EULER = "euler"  # the forward (explicit) Euler method
# The names under which BrainPy registers its exponential Euler integrator.
EXP_EULER_NAMES = ("exp_auto", "exp_euler", "exp_euler_auto", "exponential_euler")

_LIF = ("Lif", "LifRef", "LifLTC", "LifRefLTC")
_LTC_INPUT = ("LifLTC", "LifRefLTC")  # their V equation sums the synaptic currents itself
# Models whose V equation's slope in V changes sign over the states.
_SIGN_CHANGING = tuple(
    f"{base}{suffix}" for base in ("Izhikevich", "ExpIF", "AdExIF", "AdQuaIF")
    for suffix in ("", "LTC", "Ref", "RefLTC"))
_LEAKS = {"HH": "gL", "HHtemp": "gL"}  # the leak that keeps V's slope below zero


def _euler_reason(model: str, cv) -> str | None:
    """Why the chip steps `model` with forward Euler where BrainPy uses exponential Euler;
    None where the chip computes BrainPy's exponential Euler."""
    cv = {} if cv is None else cv
    if model in _LTC_INPUT and cv.get("out_name") == "COBA":
        return ("with a COBA output the slope of its V equation depends on the synaptic "
                "conductances, which the weights may bring to any sign")
    if model in _LIF or model == "Expon":
        return None
    if model in _LEAKS:
        leak = cv.get(_LEAKS[model])
        if leak is None or float(np.min(np.asarray(leak, dtype=float))) > 0.0:
            return None
        return ("without a positive leak conductance the slope of its V equation reaches "
                "zero when the channels close")
    if model in _SIGN_CHANGING:
        return "the slope of its V equation in V changes sign over the states"
    if model == "HHChannel":
        return "its calcium activation makes the slope of its V equation in V change sign"
    if model == "NMDA":
        return ("the slope of its g equation in g (-1/tau_decay - a * x) depends on x, "
                "which the weights may bring to zero")
    return "the chip steps it with forward Euler"


def chip_method(model: str, method, cv=None) -> str:
    """The integration method the chip computes for `model` (a neuron or synapse model
    name) when BrainPy integrates it with `method` (a name BrainPy registers, such as
    "exp_auto", "euler" or "rk4"; None when the record names none): EXP_EULER (BrainPy's
    exponential Euler, as BrainPy computes it) or EULER (forward Euler). `cv`, the
    constants record, decides where the model's constants or output do (a leak
    conductance, a COBA output)."""
    if method in EXP_EULER_NAMES and _euler_reason(model, cv) is None:
        return EXP_EULER
    return EULER


def _who(names, what: str) -> str:
    names = [str(n) for n in names or ()]
    if not names:
        return f"the network's {what}"
    return f"{what} {', '.join(names)}" if len(names) > 1 else f"{what[:-1]} {names[0]}"


def _method_warning(model, method, cv, who: str, advice: str) -> str | None:
    # No method recorded (a hand-made record) or forward Euler: the chip computes that.
    if method is None or method == EULER or chip_method(model, method, cv) == EXP_EULER:
        return None
    if method in EXP_EULER_NAMES:
        reason = _euler_reason(model, cv)
    else:
        reason = "the chip computes BrainPy's exponential Euler or forward Euler only"
    return (f"{who} ({model}) integrated by BrainPy with method '{method}': the chip computes "
            f"{model} with forward Euler ({reason}); {advice} for a software run the chip "
            f"matches")


def method_warnings(cv, populations=None, presynaptic=None) -> list[str]:
    """One warning per model of the record `cv` that the chip integrates otherwise than the
    network does (`chip_method`), naming the populations, the method and method='euler' as
    the way to a software run the chip matches. `populations` are the neuron populations'
    names; `presynaptic` maps a synapse group number n to its presynaptic population."""
    warnings = []
    model = cv.get("neuron_name")
    if model is not None:
        text = _method_warning(model, cv.get("method"), cv, _who(populations, "populations"),
                               "create the populations with method='euler'")
        if text:
            warnings.append(text)
    syn = cv.get("syn_name")
    if syn in _SYNAPSES:
        presynaptic = dict(presynaptic or {})
        for n in _groups(cv, _SYNAPSES[syn][1]):
            pre = presynaptic.get(n)
            who = (f"the synapses of the projections from population {pre}" if pre
                   else f"the synapses of presynaptic group {n}")
            text = _method_warning(syn, cv.get(f"syn_method{n}"), cv, who,
                                   f"describe their synapse model with method='euler' "
                                   f"(bp.dyn.{syn}.desc(..., method='euler'))")
            if text:
                warnings.append(text)
    return warnings


def build_log_warnings(compiler_input) -> list[str]:
    """The pieces a build log gives to the warnings of a compiler input, those of
    `method_warnings`, the projections whose delays the chip drops, the inputs the chip
    gets otherwise than the network gives them and its NMDA's departures: a heading and one
    line per warning for each, in ASCII (the build logs are ASCII); [] without warnings."""
    cv = getattr(compiler_input, "cv", None)
    if cv is None:
        return []
    warnings = method_warnings(cv, getattr(compiler_input, "populations", None),
                               getattr(compiler_input, "presynaptic", None))
    pieces = []
    for heading, texts in (("Integration", warnings),
                           ("Delays", tuple(getattr(compiler_input, "delays", ()) or ())),
                           ("Inputs", tuple(getattr(compiler_input, "inputs", ()) or ())),
                           ("NMDA", tuple(getattr(compiler_input, "nmda", ()) or ()))):
        if texts:
            pieces += [f"-----------{heading}-----------\n"] + [
                ("Warning: " + text + "\n").encode("ascii", "backslashreplace").decode("ascii")
                for text in texts] + ["\n"]
    return pieces


def _stepped_exponentially(model: str, cv, key: str) -> bool:
    return chip_method(model, cv.get(key) if hasattr(cv, "get") else None, cv) == EXP_EULER


def _exp_factor(dt: float, slope: float) -> float:
    """dt * exprel(dt * slope) in float32, operation for operation as BrainPy's exponential
    Euler computes it, for a slope that is a constant of the model."""
    f32 = jnp.float32
    z = f32(dt) * f32(slope)
    if abs(float(z)) <= 1e-5:
        phi = 1.0 + z / f32(2.0) + z * z / f32(6.0)
    else:
        phi = (jnp.exp(z) - f32(1.0)) / z
    return float(f32(dt) * phi)


def _linear_step(dt: float, slope: float, exponential: bool):
    """The step x -> x + h * dx/dt of a variable whose equation has the constant slope
    `slope` in it: h = dt (forward Euler) or dt * exprel(dt * slope) (exponential)."""
    if not exponential:
        return lambda x, dxdt: _euler(x, dt, dxdt)
    factor = _exp_factor(dt, slope)
    return lambda x, dxdt: x + factor * dxdt


def _exp_euler(x, z, quotient):
    """BrainPy's exponential Euler step with a slope L computed in the step, in a form of
    few chip operations: x + dt * exprel(dt * L) * dx/dt equals
    x + (1 - exp(z)) * quotient with z = dt * L and quotient = (dx/dt) / (-L). L must stay
    below zero, as the chip has no branch for exprel's removable singularity at 0."""
    return x + (1.0 - jnp.exp(z)) * quotient


def _exp_relax(x, target, z):
    """`_exp_euler` of an equation linear in x, dx/dt = -L * (target - x): the step is
    target + (x - target) * exp(z), z = dt * L < 0."""
    return target + (x - target) * jnp.exp(z)


def _slope_of(func, *at) -> float:
    """The derivative of `func` in its first argument at `at`, in float32 as BrainPy's
    automatic differentiation finds it (for equations whose slope is a constant)."""
    return float(jax.grad(func)(*(jnp.float32(a) for a in at)))


# --- point neurons -----------------------------------------------------------------------

def _lif(cv, exponential=False):
    V_rest, R, tau, dt = (_number(cv, k) for k in ("V_rest", "R", "tau", "dt"))
    I_in = _input(cv)

    def dV(V, I):
        return (-V + V_rest + R * (I + I_in)) / tau

    step = _linear_step(dt, _slope_of(dV, 0.0, 0.0) if exponential else 0.0, exponential)

    def V_update(V, I):
        return step(V, dV(V, I))

    return {"V": V_update}


def _expif(cv):
    tau, delta_T, V_T, V_rest, R, dt = (
        _number(cv, k) for k in ("tau", "delta_T", "V_T", "V_rest", "R", "dt"))
    I_in = _input(cv)

    def V_update(V, I):
        spike_drive = delta_T * jnp.exp((V - V_T) / delta_T)
        return _euler(V, dt, (-(V - V_rest) + spike_drive + R * (I + I_in)) / tau)

    return {"V": V_update}


def _adexif(cv):
    a, tau_w, delta_T, V_T, V_rest, R, tau, dt = (
        _number(cv, k) for k in ("a", "tau_w", "delta_T", "V_T", "V_rest", "R", "tau", "dt"))
    I_in = _input(cv)

    def V_update(V, w, I):
        spike_drive = delta_T * jnp.exp((V - V_T) / delta_T)
        return _euler(V, dt, (-V + V_rest + spike_drive - R * w + R * (I + I_in)) / tau)

    def w_update(w, V):
        return _euler(w, dt, (a * (V - V_rest) - w) / tau_w)

    return {"V": V_update, "w": w_update}


def _adquaif(cv):
    V_c, c, a, tau_w, V_rest, tau, dt = (
        _number(cv, k) for k in ("V_c", "c", "a", "tau_w", "V_rest", "tau", "dt"))
    I_in = _input(cv)

    def V_update(V, w, I):
        return _euler(V, dt, (c * (V - V_rest) * (V - V_c) - w + I + I_in) / tau)

    def w_update(w, V):
        return _euler(w, dt, (a * (V - V_rest) - w) / tau_w)

    return {"V": V_update, "w": w_update}


def _izhikevich(cv):
    p1, p2, p3, a, b, dt = (_number(cv, k) for k in ("p1", "p2", "p3", "a", "b", "dt"))
    I_in = _input(cv)

    def V_update(V, u, I):
        return _euler(V, dt, p1 * V * V + p2 * V + p3 - u + I + I_in)

    def u_update(u, V):
        return _euler(u, dt, a * (b * V - u))

    return {"V": V_update, "u": u_update}


# --- Hodgkin-Huxley kinetics -------------------------------------------------------------
# Rates of the squid giant axon (Hodgkin & Huxley 1952) at the resting potential -65 mV,
# written without the removable singularity guards BrainPy adds (those lower to selects,
# which the chips do not have); they agree everywhere except at the singular point.

def _hh_m_alpha(V):
    return 0.1 * (V + 40.0) / (1.0 - jnp.exp(-(V + 40.0) / 10.0))


def _hh_m_beta(V):
    return 4.0 * jnp.exp(-(V + 65.0) / 18.0)


def _hh_h_alpha(V):
    return 0.07 * jnp.exp(-(V + 65.0) / 20.0)


def _hh_h_beta(V):
    return 1.0 / (1.0 + jnp.exp(-(V + 35.0) / 10.0))


def _hh_n_alpha(V):
    return 0.01 * (V + 55.0) / (1.0 - jnp.exp(-(V + 55.0) / 10.0))


def _hh_n_beta(V):
    return 0.125 * jnp.exp(-(V + 65.0) / 80.0)


# The same rates in the forms of fewest chip operations (a constant shift added once, a
# division by a constant and a sign folded into one product), for the exponential Euler
# programs, whose gates need an exp and a division more: the four-step models' gate
# program must still fit an NPU. The forward Euler programs keep the forms above.

def _linoid(k: float, shift: float, s: float):
    """k * y / (1 - exp(-y / s)) with y = V + shift."""
    def rate(V):
        y = V + shift
        return k * y / (1.0 - jnp.exp(y * (-1.0 / s)))
    return rate


def _falling(k: float, shift: float, s: float):
    """k * exp(-(V + shift) / s)."""
    return lambda V: k * jnp.exp((V + shift) * (-1.0 / s))


def _sigmoid_rate(k: float, shift: float, s: float):
    """k / (1 + exp(-(V + shift) / s))."""
    return lambda V: k / (1.0 + jnp.exp((V + shift) * (-1.0 / s)))


_LEAN_RATES = {
    _hh_m_alpha: _linoid(0.1, 40.0, 10.0), _hh_m_beta: _falling(4.0, 65.0, 18.0),
    _hh_h_alpha: _falling(0.07, 65.0, 20.0), _hh_h_beta: _sigmoid_rate(1.0, 35.0, 10.0),
    _hh_n_alpha: _linoid(0.01, 55.0, 10.0), _hh_n_beta: _falling(0.125, 65.0, 80.0),
}


def _gate(alpha: Callable, beta: Callable, dt: float, phi: float = 1.0,
          exponential: bool = False):
    """Update of a two-state gate x with opening rate alpha(V) and closing rate beta(V).
    The slope of its equation in x, -(alpha + beta), is negative at every V."""

    def update(x, V):
        rate = alpha(V) * (1.0 - x) - beta(V) * x
        return _euler(x, dt, rate if phi == 1.0 else phi * rate)

    lean_alpha, lean_beta = _LEAN_RATES.get(alpha, alpha), _LEAN_RATES.get(beta, beta)

    def exp_update(x, V):
        a, b = lean_alpha(V), lean_beta(V)
        total = a + b  # -L / phi
        return _exp_relax(x, a / total, total * (-dt * phi))

    return exp_update if exponential else update


def _named(func, name: str):
    """A gate update whose state argument carries the gate's own name."""
    return _renamed(func, {"x": name}, name)


def _hh(cv, exponential=False):
    gNa, ENa, gK, EK, gL, EL, C, dt = (
        _number(cv, k) for k in ("gNa", "ENa", "gK", "EK", "gL", "EL", "C", "dt"))
    I_in = _input(cv)

    def V_update(V, m, h, n, I):
        I_Na = gNa * m * m * m * h * (V - ENa)
        n2 = n * n
        I_K = gK * n2 * n2 * (V - EK)
        I_leak = gL * (V - EL)
        return _euler(V, dt, (-I_Na - I_K - I_leak + I + I_in) / C)

    def exp_V_update(V, m, h, n, I):
        # The total conductance G = C * -L is above zero at every state: the gates stay
        # in [0, 1] and the leak is positive.
        g_Na = gNa * m * m * m * h
        n2 = n * n
        g_K = gK * n2 * n2
        G = g_Na + g_K + gL
        drive = g_Na * (ENa - V) + g_K * (EK - V) + gL * (EL - V) + I + I_in
        return _exp_euler(V, G * (-dt / C), drive / G)

    return {
        "V": exp_V_update if exponential else V_update,
        "m": _named(_gate(_hh_m_alpha, _hh_m_beta, dt, exponential=exponential), "m"),
        "h": _named(_gate(_hh_h_alpha, _hh_h_beta, dt, exponential=exponential), "h"),
        "n": _named(_gate(_hh_n_alpha, _hh_n_beta, dt, exponential=exponential), "n"),
    }


# --- conductance models updated in two steps ---------------------------------------------
# Both follow the conductance-based group of BrainPy: C dV/dt = sum_x g_x (E_x - V)
# + I_syn + I_ext * 1e-3 / A, with the synaptic current I a density already and the
# external input current scaled by the membrane area A.

def _ml_ca_inf(V):
    # Instantaneous calcium activation of Morris & Lecar (1981), V1 = -1.2 mV, V2 = 18 mV:
    # 0.5 * (1 + tanh((V - V1) / V2)) written as a logistic function.
    return _sigmoid(2.0 * (V + 1.2) / 18.0)


def _hhchannel(cv):
    keys = ("C", "A", "g_max_Na", "g_max_K", "g_max_Ca", "g_max_Cl", "g_max_Leak",
            "E_Na", "E_K", "E_Ca", "E_Cl", "E_Leak", "dt")
    C, A, gNa, gK, gCa, gCl, gL, ENa, EK, ECa, ECl, EL, dt = (_number(cv, k) for k in keys)
    ext = _input(cv) * 1e-3 / A

    def V_update(V, m, h, n, I):
        channels = (gNa * m * m * m * h * (ENa - V)
                    + gK * (n * n) * (n * n) * (EK - V)
                    + gCa * _ml_ca_inf(V) * (ECa - V)
                    + gCl * (ECl - V)
                    + gL * (EL - V))
        return _euler(V, dt, (channels + I + ext) / C)

    gates = {
        "m": _named(_gate(_hh_m_alpha, _hh_m_beta, dt), "m"),
        "h": _named(_gate(_hh_h_alpha, _hh_h_beta, dt), "h"),
        "n": _named(_gate(_hh_n_alpha, _hh_n_beta, dt), "n"),
    }
    return {"0": {"V": V_update}, "1": gates}


# Sodium current of Bazhenov et al. (1998/2002), shifted by V_sh = -50 mV as in BrainPy.
def _ba_m_alpha(V):
    x = V + 50.0 - 13.0
    return 0.32 * x / (1.0 - jnp.exp(-x / 4.0))


def _ba_m_beta(V):
    x = V + 50.0 - 40.0
    return 0.28 * x / (jnp.exp(x / 5.0) - 1.0)


def _ba_h_alpha(V):
    return 0.128 * jnp.exp(-(V + 50.0 - 17.0) / 18.0)


def _ba_h_beta(V):
    return 4.0 / (1.0 + jnp.exp(-(V + 50.0 - 40.0) / 5.0))


# Delayed-rectifier potassium current of Bazhenov et al., V_sh = -50 mV.
def _ba_n_alpha(V):
    x = V + 50.0 - 15.0
    return 0.032 * x / (1.0 - jnp.exp(-x / 5.0))


def _ba_n_beta(V):
    return 0.5 * jnp.exp(-(V + 50.0 - 10.0) / 40.0)


_LEAN_RATES.update({
    _ba_m_alpha: _linoid(0.32, 37.0, 4.0), _ba_m_beta: _linoid(-0.28, 10.0, -5.0),
    _ba_h_alpha: _falling(0.128, 33.0, 18.0), _ba_h_beta: _sigmoid_rate(4.0, 10.0, 5.0),
    _ba_n_alpha: _linoid(0.032, 35.0, 5.0), _ba_n_beta: _falling(0.5, 40.0, 40.0),
})


# A-type potassium current of Connor & Stevens (1971) as given by Dayan & Abbott
# (Theoretical Neuroscience, 2001, section 6.2): I_A = g_A a^3 b (V - E_K).
def _cs_a_inf(V):
    base = 0.0761 * jnp.exp((V + 94.22) / 31.84) / (1.0 + jnp.exp((V + 1.17) / 28.93))
    return jnp.exp(jnp.log(base) / 3.0)  # cube root with the chip's exp and log


def _cs_a_tau(V):
    return 0.3632 + 1.158 / (1.0 + jnp.exp((V + 55.96) / 20.12))


def _cs_b_inf(V):
    s = 1.0 / (1.0 + jnp.exp((V + 53.3) / 14.54))
    s2 = s * s
    return s2 * s2


def _cs_b_tau(V):
    return 1.24 + 2.678 / (1.0 + jnp.exp((V + 50.0) / 16.027))


def _relax(inf: Callable, tau: Callable, dt: float, phi: float, exponential: bool = False):
    """Relaxation of x toward inf(V) with the time constant tau(V) > 0 (slope -1/tau)."""

    def update(x, V):
        rate = (inf(V) - x) / tau(V)
        return _euler(x, dt, rate if phi == 1.0 else phi * rate)

    def exp_update(x, V):
        return _exp_relax(x, inf(V), (-dt * phi) / tau(V))

    return exp_update if exponential else update


def _hhtemp(cv, exponential=False):
    keys = ("phi", "C", "A", "gNa17", "gNa18", "gK", "gKA", "gL", "E_Na", "E_K", "E_l",
            "temp_gate", "dt")
    phi, C, A, gNa17, gNa18, gK, gKA, gL, ENa, EK, El, temp_gate, dt = (
        _number(cv, k) for k in keys)
    ext = _input(cv) * 1e-3 / A
    # temp_gate scales the maximal conductances with temperature; phi scales the gating
    # rates. The leak does not depend on temperature.
    gNa17, gNa18, gK, gKA = (temp_gate * x for x in (gNa17, gNa18, gK, gKA))

    def V_update(V, m17, h17, m18, h18, n, a, b, I):
        channels = (gNa17 * m17 * m17 * m17 * h17 * (ENa - V)
                    + gNa18 * m18 * m18 * m18 * h18 * (ENa - V)
                    + gK * (n * n) * (n * n) * (EK - V)
                    + gKA * a * a * a * b * (EK - V)
                    + gL * (El - V))
        return _euler(V, dt, (channels + I + ext) / C)

    def exp_V_update(V, m17, h17, m18, h18, n, a, b, I):
        conductances = (gNa17 * m17 * m17 * m17 * h17, gNa18 * m18 * m18 * m18 * h18,
                        gK * (n * n) * (n * n), gKA * a * a * a * b, gL)
        reversals = (ENa, ENa, EK, EK, El)
        G = sum(conductances[1:], conductances[0])  # above zero: the leak is positive
        drive = sum((g * (E - V) for g, E in zip(conductances[1:], reversals[1:])),
                    conductances[0] * (reversals[0] - V))
        return _exp_euler(V, G * (-dt / C), (drive + I + ext) / G)

    exp = exponential
    gates = {
        # Nav1.7: fast, tetrodotoxin-sensitive: Hodgkin-Huxley kinetics.
        "m17": _named(_gate(_hh_m_alpha, _hh_m_beta, dt, phi, exp), "m17"),
        "h17": _named(_gate(_hh_h_alpha, _hh_h_beta, dt, phi, exp), "h17"),
        # Nav1.8: the second sodium conductance, with the kinetics of Bazhenov et al.
        "m18": _named(_gate(_ba_m_alpha, _ba_m_beta, dt, phi, exp), "m18"),
        "h18": _named(_gate(_ba_h_alpha, _ba_h_beta, dt, phi, exp), "h18"),
        "n": _named(_gate(_ba_n_alpha, _ba_n_beta, dt, phi, exp), "n"),
        "a": _named(_relax(_cs_a_inf, _cs_a_tau, dt, phi, exp), "a"),
        "b": _named(_relax(_cs_b_inf, _cs_b_tau, dt, phi, exp), "b"),
    }
    return {"0": {"V": exp_V_update if exponential else V_update}, "1": gates}


_NEURONS = {
    "Lif": _lif, "LifLTC": _lif, "LifRef": _lif, "LifRefLTC": _lif,
    "ExpIF": _expif, "ExpIFLTC": _expif, "ExpIFRef": _expif, "ExpIFRefLTC": _expif,
    "AdExIF": _adexif, "AdExIFLTC": _adexif, "AdExIFRef": _adexif, "AdExIFRefLTC": _adexif,
    "AdQuaIF": _adquaif, "AdQuaIFLTC": _adquaif, "AdQuaIFRef": _adquaif,
    "AdQuaIFRefLTC": _adquaif,
    "Izhikevich": _izhikevich, "IzhikevichLTC": _izhikevich, "IzhikevichRef": _izhikevich,
    "IzhikevichRefLTC": _izhikevich,
    "HH": _hh, "HHtemp": _hhtemp, "HHChannel": _hhchannel,
}
NEURON_MODELS = tuple(_NEURONS)


# --- synapses ----------------------------------------------------------------------------
# Orders of a step's synaptic updates (`order` of `g`, `g_single` and `i`):
# - PROJECTIONS_FIRST, BrainPy's default (its networks update projections, then neurons),
#   on a chip whose program gets the step's weights as arguments (zk2 for NMDA, whose
#   weight sum its page keeps apart from x): the weights join
#   the synapse, the synapse integrates, and the membrane's input current reads the
#   synapse as the projection's form has it (below);
# - WEIGHTS_JOINED, BrainPy's default order on a chip whose weight phase has added the
#   step's weights into the synaptic variables before the program runs (zk1, and zk2's
#   synapse block for Expon): the synapse
#   integrates what it holds and the current reads it as the form has it; no function
#   takes a weight, so none is counted twice. NMDA, whose weights join x and not g, has no
#   such form;
# - NEURONS_FIRST, on a chip whose program runs before the step's weights join (the FPGA
#   target): the current reads the synapse, then the synapse integrates and takes the
#   weights, of the step's own spikes. For a post-aligned merging projection this is also
#   the run of a BrainPy network that updates its neurons before its projections, which is
#   the same run as BrainPy's default order; the other forms BrainPy cannot run that way;
# - "step start", for a record that names no synapse model: the synapse integrates and
#   takes the weight, and the current reads the synapse as the step found it.
# The input current computes the value it reads from the synapse update's own arguments,
# as the chips compile input currents before the other updates.
#
# Where the weights join an Expon synapse depends on the projection's form, recorded per
# synapse group in cv["syn_form" + n] (FORM_ORDERS):
# - JOIN_THEN_DECAY (FullProjAlignPostMg): the projection adds the weights to the
#   postsynaptic g, which then decays in the postsynaptic population's update, and the
#   membrane reads the decayed g: g' = (g + w) * keep;
# - DECAY_THEN_JOIN (FullProjAlignPost, and the pre-aligned forms through a linear layer):
#   the synapse decays, then the weights join, and the membrane reads the sum:
#   g' = g * keep + w. A pre-aligned form keeps g per presynaptic neuron (updated in that
#   population's update, with its spikes of the step before the one it reaches the
#   membrane in) and its layer sums it onto each postsynaptic neuron; the sum of linear
#   synapses is the linear synapse of the summed weights, so it is this order exactly.
# Computed with the weights (PROJECTIONS_FIRST, WEIGHTS_JOINED) both orders keep the state
# (g + w) * keep: DECAY_THEN_JOIN's g then runs one decay ahead of BrainPy's, and the
# membrane reads g + w, the sum before that decay. So one synapse update serves every form,
# and a weight phase that adds the weights into g before the program serves both.

PROJECTIONS_FIRST = "projections first"
NEURONS_FIRST = "neurons first"
WEIGHTS_JOINED = "weights joined"
_STEP_START = "step start"
_ORDERS = (PROJECTIONS_FIRST, NEURONS_FIRST, WEIGHTS_JOINED)

JOIN_THEN_DECAY = "the weights join g, then g decays"
DECAY_THEN_JOIN = "g decays, then the weights join"
# The projection forms the kit reads, with the order their Expon synapses follow in a step.
FORM_ORDERS = {
    "FullProjAlignPostMg": JOIN_THEN_DECAY,
    "FullProjAlignPost": DECAY_THEN_JOIN,
    "FullProjAlignPreSDMg": DECAY_THEN_JOIN,
    "FullProjAlignPreDSMg": DECAY_THEN_JOIN,
    "FullProjAlignPreSD": DECAY_THEN_JOIN,
    "FullProjAlignPreDS": DECAY_THEN_JOIN,
}
DEFAULT_FORM = "FullProjAlignPostMg"  # a record that names no form (one made by hand)


def form_order(cv, n: int) -> str:
    """The order of synapse group n's Expon synapses, from the form cv records for it."""
    form = cv.get(f"syn_form{n}", DEFAULT_FORM) if hasattr(cv, "get") else DEFAULT_FORM
    if form not in FORM_ORDERS:
        raise ValueError(f"projection form {form!r} of synapse group {n} is not one the kit "
                         f"computes; it computes {', '.join(FORM_ORDERS)}")
    return FORM_ORDERS[form]


def _order(cv, order):
    if order is not None:
        if order not in _ORDERS:
            raise ValueError(f"order must be one of {', '.join(map(repr, _ORDERS))}, "
                             f"not {order!r}")
        return order
    return PROJECTIONS_FIRST if hasattr(cv, "get") and cv.get("syn_name") in _SYNAPSES \
        else _STEP_START


def _expon(cv, n: int, order: str):
    """({g<n>: update}, the conductance the current reads, or None for g<n> itself)."""
    tau, dt = _number(cv, f"tau{n}"), _number(cv, "dt")
    g_name, w_name = f"g{n}", f"w{n}"
    exponential = _stepped_exponentially("Expon", cv, f"syn_method{n}")

    def dg(g):
        return -g / tau

    if order == _STEP_START:
        step = _linear_step(dt, _slope_of(dg, 0.0) if exponential else 0.0, exponential)

        def update(g, w):
            # The synapse integrates, then takes the step's weight.
            return step(g, dg(g)) + w

        return {g_name: _renamed(update, {"g": g_name, "w": w_name}, g_name)}, None

    # One step of the linear decay is one factor, the same in both methods up to float32
    # rounding; the input current repeats the update, so it is kept to few operations.
    slope = _slope_of(dg, 0.0)
    h = _exp_factor(dt, slope) if exponential else dt
    keep = float(np.float32(1.0) + np.float32(h) * np.float32(slope))
    joined_first = form_order(cv, n) == JOIN_THEN_DECAY
    if order == WEIGHTS_JOINED:
        def joined(g):
            return g * keep

        updated = _renamed(joined, {"g": g_name}, g_name)
        # The current reads the decayed g, or the sum the weight phase made before it.
        return {g_name: updated}, updated if joined_first else None

    if order == PROJECTIONS_FIRST:
        def update(g, w):
            return (g + w) * keep

        def joined(g, w):
            return g + w

        updated = _renamed(update, {"g": g_name, "w": w_name}, g_name)
        read = updated if joined_first else _renamed(joined, {"g": g_name, "w": w_name}, g_name)
        return {g_name: updated}, read

    def update(g, w):
        return g * keep + w

    def decayed(g):
        return g * keep

    # The current reads g before the step's weights join: decayed, or as the step found it.
    return ({g_name: _renamed(update, {"g": g_name, "w": w_name}, g_name)},
            _renamed(decayed, {"g": g_name}, g_name) if joined_first else None)


def _nmda(cv, n: int, order: str):
    if order == WEIGHTS_JOINED:
        raise NotImplementedError(
            f"synapse model NMDA takes the step's weights into its rise variable x{n}, and "
            f"a weight phase that adds them into g{n} cannot feed it: use Expon synapses "
            f"on this chip, or zk2 (vexakit.BrainpyLib.zk2_spiking) for NMDA")
    tau_decay, tau_rise, a = (_number(cv, f"{k}{n}") for k in ("tau_decay", "tau_rise", "a"))
    dt = _number(cv, "dt")
    g_name, x_name, w_name = f"g{n}", f"x{n}", f"w{n}"

    def g_update(g, x):
        return _euler(g, dt, -g / tau_decay + a * x * (1.0 - g))

    def x_update(x, w):
        # The rise variable takes the step's weighted input, as x takes the spikes.
        return _euler(x, dt, -x / tau_rise) + w

    g_func = _renamed(g_update, {"g": g_name, "x": x_name}, g_name)
    # BrainPy's NMDA (a pre-aligned form: every form that carries it runs this order) steps
    # g and x from the step's start and adds the input to x after, and the membrane reads g
    # after its step: computed after the weights, the current reads g's step; before them
    # (NEURONS_FIRST), g as the step found it, the step taken after the membrane's.
    return ({g_name: g_func, x_name: _renamed(x_update, {"x": x_name, "w": w_name}, x_name)},
            g_func if order == PROJECTIONS_FIRST else None)


_SYNAPSES = {"Expon": (_expon, ("tau",)), "NMDA": (_nmda, ("tau_decay", "tau_rise", "a"))}
SYNAPSE_MODELS = tuple(_SYNAPSES)


def _synapse_funcs(name, cv, first_only: bool, order):
    if name is None:
        return ()
    if name not in _SYNAPSES:
        raise NotImplementedError(f"synapse model {name} is not supported")
    build, stems = _SYNAPSES[name]
    groups = _groups(cv, stems)
    if not groups:
        raise KeyError(f"no constants of synapse model {name} in the record")
    funcs = {}
    for n in groups[:1] if first_only else groups:
        funcs.update(build(cv, n, _order(cv, order))[0])
    return (funcs,)


# --- outputs -----------------------------------------------------------------------------

def _output_groups(cv) -> list[int]:
    groups = _groups(cv, ("E", "tau", "tau_decay"))
    return groups or [1]


def _conductances(cv, groups: list[int], order):
    """(reads, arguments, scope) of an output over the synapse groups `groups`: reads[k]
    is the expression of group k's conductance as the current reads it in the step's
    order, computed from the synapse update's own arguments; g<n> itself when the record
    names no synapse model."""
    order = _order(cv, order)
    if order == _STEP_START:
        return [f"g{n}" for n in groups], [f"g{n}" for n in groups], {}
    build = _SYNAPSES[cv.get("syn_name")][0]
    reads, args, funcs = [], [], []
    for n in groups:
        func = build(cv, n, order)[1]
        if func is None:  # the synaptic variable itself
            args.extend(a for a in (f"g{n}",) if a not in args)
            reads.append(f"g{n}")
            continue
        names = list(inspect.signature(func).parameters)
        args.extend(a for a in names if a not in args)
        reads.append(f"_G[{len(funcs)}]({', '.join(names)})")
        funcs.append(func)
    return reads, args, {"_G": funcs}


def _coba(cv, order):
    groups = _groups(cv, ("E",))
    if not groups:
        raise KeyError("no reversal potential E1 of the COBA output in the record")
    E = [_number(cv, f"E{n}") for n in groups]
    reads, g_args, scope = _conductances(cv, groups, order)
    args = ["V"] + g_args
    terms = " + ".join(f"{g} * (_E[{k}] - V)" for k, g in enumerate(reads))
    scope["_E"] = E
    exec(f"def I_update({', '.join(args)}):\n    return {terms}\n", scope)
    return {"I": scope["I_update"]}


def _cuba(cv, order):
    reads, args, scope = _conductances(cv, _output_groups(cv), order)
    exec(f"def I_update({', '.join(args)}):\n    return {' + '.join(reads)}\n", scope)
    return {"I": scope["I_update"]}


_OUTPUTS = {"COBA": _coba, "CUBA": _cuba}
OUTPUT_MODELS = tuple(_OUTPUTS)


# --- entry points ------------------------------------------------------------------------

def v(name, cv):
    """Update functions of the neuron model `name`."""
    if name not in _NEURONS:
        raise NotImplementedError(f"neuron model {name} is not supported")
    check_constants(cv)
    if _stepped_exponentially(name, cv, "method"):
        return (_NEURONS[name](cv, exponential=True),)
    return (_NEURONS[name](cv),)


def i(name, cv, *, order=None):
    """Input-current function of the output model `name`; () without one. `order`: the
    step's order (PROJECTIONS_FIRST, NEURONS_FIRST or WEIGHTS_JOINED); by default
    BrainPy's own (PROJECTIONS_FIRST) when the record names its synapse model."""
    if name is None:
        return ()
    if name not in _OUTPUTS:
        raise NotImplementedError(f"output model {name} is not supported")
    return (_OUTPUTS[name](cv, order),)


def g(name, cv, *, order=None):
    """Synapse update functions of every presynaptic group; () without a synapse model.
    `order` as for `i`."""
    return _synapse_funcs(name, cv, False, order)


def weights_joined(cv, names):
    """(input-current functions, the synapse functions named in `names`) of the record's
    synapse and output models (cv "syn_name", "out_name") in the WEIGHTS_JOINED order: what
    a chip computes that has added the step's weights into the synaptic variables before
    its program runs. NotImplementedError for a synapse model that takes its weights
    elsewhere (NMDA)."""
    (synapses,) = g(cv["syn_name"], cv, order=WEIGHTS_JOINED)
    (current,) = i(cv["out_name"], cv, order=WEIGHTS_JOINED)
    return dict(current), {name: synapses[name] for name in names if name in synapses}


def g_single(name, cv, *, order=None):
    """Synapse update functions of the single presynaptic group."""
    return _synapse_funcs(name, cv, True, order)
