"""The equations of the models the kit reads: each model's update functions, built from
the constants record `cv` for one time step ``dt``, as `models` lists them.

Each function advances one state variable by one time step with forward Euler, or with
BrainPy's exponential Euler where the builder is asked to (`exponential`, which `eqbank`
decides for the chip); synapse variables also take the weight received in the step, in
the order within a step that `eqbank` gives (`PROJECTIONS_FIRST` ...). Every constant is
read from `cv` once, when the function is made, and closed over as a plain number, so that
the lowered program holds it as an immediate. Only operations the chips have are used:
add, subtract, multiply, divide, exp and log.

Every function the compilers receive carries its argument list (`Update`): the names the
compiler maps to registers, which differ per gate and per synapse group.
"""

from __future__ import annotations

import inspect
from typing import Callable

import jax.numpy as jnp
import numpy as np

from vexakit.BrainpyLib._model import float32 as _float32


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
    check_finite(key, flat)
    return float(flat[0])


def check_finite(key: str, values: np.ndarray) -> None:
    """ValueError naming the constant `key` when one of its `values` is not finite."""
    bad = values[~np.isfinite(values)] if values.dtype.kind in "fc" else values[:0]
    if bad.size:
        raise ValueError(f"model constant {key} must be a finite number, got {bad[0]}: a "
                         f"chip program computes with finite constants; give the model a "
                         f"finite {key}")


def _input(cv) -> float:
    """The constant input current, 0.0 when the record has none."""
    return _number(cv, "I_input") if "I_input" in cv else 0.0


def synapse_group_numbers(cv, stems: tuple[str, ...]) -> list[int]:
    """Numbers n of the presynaptic groups whose constants stem + n are in `cv`."""
    found = []
    n = 1
    while any(f"{s}{n}" in cv for s in stems):
        found.append(n)
        n += 1
    return found


class Update:
    """An update function with its own argument names: the compiler reads them from the
    signature and gives each one register, so the same equation serves each gate and each
    synapse group under the names of its own. Calling it calls `body` with the values in
    the order of `arg_names` (or by those names)."""

    __slots__ = ("__name__", "arg_names", "body", "__signature__", "__weakref__")

    def __init__(self, name: str, arg_names, body: Callable):
        self.__name__ = name
        self.arg_names = tuple(arg_names)
        self.body = body
        self.__signature__ = inspect.Signature(
            [inspect.Parameter(arg, inspect.Parameter.POSITIONAL_OR_KEYWORD)
             for arg in self.arg_names])

    def __call__(self, *values, **named):
        if named:  # by name, as a function of these arguments takes them
            values = self.__signature__.bind(*values, **named).args
        return self.body(*values)

    def __repr__(self):
        return f"<update {self.__name__}({', '.join(self.arg_names)})>"


def _renamed(func, names: dict[str, str], result: str) -> Update:
    """`func` under the update name of `result`, its arguments renamed by `names`."""
    args = [names.get(p, p) for p in inspect.signature(func).parameters]
    return Update(f"{result}_update", args, func)


def _euler(x, dt: float, dxdt):
    return x + dt * dxdt


def _sigmoid(x):
    return 1.0 / (1.0 + jnp.exp(-x))


# The record's entry naming, space-separated, the constants a network gave as arrays
# (bp.init.Constant, a filled or a 0-d array): BrainPy's compiled step reads those at run
# time. The others (Python numbers, and dt) are constants of its program, and XLA computes
# what is made of them alone while it compiles. Without the entry every constant is one.
RUN_TIME_CONSTANTS = "run_time_constants"


def read_at_run_time(cv, key: str) -> bool:
    """Whether BrainPy's compiled step reads constant `key` of the record at run time."""
    names = cv.get(RUN_TIME_CONSTANTS) if hasattr(cv, "get") else None
    return isinstance(names, str) and key in names.split()


def _exp_factor(dt: float, slope: float, folded: bool = True) -> float:
    """dt * exprel(dt * slope) in float32, operation for operation as BrainPy's compiled
    exponential Euler step computes it, for a slope that is a constant of the model. Made
    of program constants alone (`folded`), the step holds the value XLA computed while
    compiling: the correctly rounded exp. Made of a constant read at run time, it is
    computed by XLA's CPU exp, with its fused multiply-adds where this machine has them.
    Both from NumPy: no program is compiled for a number of the model. XLA multiplies by
    1/6 where the series divides by 6, and at run time fuses the series' products into
    its sums."""
    f32 = np.float32
    z = f32(dt) * f32(slope)
    if abs(float(z)) <= 1e-5:
        sixth = f32(1.0) / f32(6.0)
        if folded or not _float32.xla_fuses():
            phi = (f32(1.0) + z * f32(0.5)) + (z * z) * sixth
        else:  # the slope times dt / 2, as XLA joins the two constant factors
            half = _float32.fma(f32(slope), f32(dt) * f32(0.5), f32(1.0))
            phi = _float32.fma(z * z, sixth, half)
    else:
        e = _float32.exp_folded(z) if folded else _float32.exp(z)
        phi = (e - f32(1.0)) / z
    return float(f32(dt) * phi)


def _linear_step(dt: float, slope: float, exponential: bool, folded: bool = True):
    """The step x -> x + h * dx/dt of a variable whose equation has the constant slope
    `slope` in it: h = dt (forward Euler) or dt * exprel(dt * slope) (exponential, its
    factor made of program constants alone where `folded`)."""
    if not exponential:
        return lambda x, dxdt: _euler(x, dt, dxdt)
    factor = _exp_factor(dt, slope, folded)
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
    automatic differentiation finds it (for equations whose slope is a constant), taken
    without compiling a program."""
    return _float32.slope(func, *at)


# --- point neurons -----------------------------------------------------------------------


def lif_updates(cv, exponential=False):
    V_rest, R, tau, dt = (_number(cv, k) for k in ("V_rest", "R", "tau", "dt"))
    I_in = _input(cv)

    def dV(V, I):
        return (-V + V_rest + R * (I + I_in)) / tau

    step = _linear_step(dt, _slope_of(dV, 0.0, 0.0) if exponential else 0.0, exponential,
                        not read_at_run_time(cv, "tau"))

    def V_update(V, I):
        return step(V, dV(V, I))

    return {"V": V_update}


def expif_updates(cv):
    tau, delta_T, V_T, V_rest, R, dt = (
        _number(cv, k) for k in ("tau", "delta_T", "V_T", "V_rest", "R", "dt"))
    I_in = _input(cv)

    def V_update(V, I):
        spike_drive = delta_T * jnp.exp((V - V_T) / delta_T)
        return _euler(V, dt, (-(V - V_rest) + spike_drive + R * (I + I_in)) / tau)

    return {"V": V_update}


def adexif_updates(cv):
    a, tau_w, delta_T, V_T, V_rest, R, tau, dt = (
        _number(cv, k) for k in ("a", "tau_w", "delta_T", "V_T", "V_rest", "R", "tau", "dt"))
    I_in = _input(cv)

    def V_update(V, w, I):
        spike_drive = delta_T * jnp.exp((V - V_T) / delta_T)
        return _euler(V, dt, (-V + V_rest + spike_drive - R * w + R * (I + I_in)) / tau)

    def w_update(w, V):
        return _euler(w, dt, (a * (V - V_rest) - w) / tau_w)

    return {"V": V_update, "w": w_update}


def adquaif_updates(cv):
    V_c, c, a, tau_w, V_rest, tau, dt = (
        _number(cv, k) for k in ("V_c", "c", "a", "tau_w", "V_rest", "tau", "dt"))
    I_in = _input(cv)

    def V_update(V, w, I):
        return _euler(V, dt, (c * (V - V_rest) * (V - V_c) - w + I + I_in) / tau)

    def w_update(w, V):
        return _euler(w, dt, (a * (V - V_rest) - w) / tau_w)

    return {"V": V_update, "w": w_update}


def izhikevich_updates(cv):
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


def hh_updates(cv, exponential=False):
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


def hhchannel_updates(cv):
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


def hhtemp_updates(cv, exponential=False):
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
STEP_START = "step start"
STEP_ORDERS = (PROJECTIONS_FIRST, NEURONS_FIRST, WEIGHTS_JOINED)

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


def expon_updates(cv, n: int, order: str, exponential: bool = False):
    """({g<n>: update}, the conductance the current reads, or None for g<n> itself)."""
    tau, dt = _number(cv, f"tau{n}"), _number(cv, "dt")
    folded = not read_at_run_time(cv, f"tau{n}")
    g_name, w_name = f"g{n}", f"w{n}"

    def dg(g):
        return -g / tau

    if order == STEP_START:
        step = _linear_step(dt, _slope_of(dg, 0.0) if exponential else 0.0, exponential,
                            folded)

        def update(g, w):
            # The synapse integrates, then takes the step's weight.
            return step(g, dg(g)) + w

        return {g_name: _renamed(update, {"g": g_name, "w": w_name}, g_name)}, None

    # One step of the linear decay is one factor, the same in both methods up to float32
    # rounding; the input current repeats the update, so it is kept to few operations.
    slope = _slope_of(dg, 0.0)
    h = _exp_factor(dt, slope, folded) if exponential else dt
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


def nmda_updates(cv, n: int, order: str, exponential: bool = False):
    # NMDA's g equation has no constant slope: the chip steps it with forward Euler.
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


# --- outputs -----------------------------------------------------------------------------
# An output's current sums one term per synapse group. `conductances(groups)` (`eqbank`)
# gives each group's conductance as the current reads it in the step's order: the name of
# an argument, or an update of the synapse computed from arguments of the current.

def _value_of(read) -> Callable:
    """The value `read` gives, from the current's argument values (by name)."""
    if isinstance(read, str):
        return lambda env: env[read]
    return lambda env: read(*(env[a] for a in read.arg_names))


def _arguments(reads) -> list[str]:
    """The arguments of the conductances the current reads, each once, in order."""
    args: list[str] = []
    for read in reads:
        for name in ((read,) if isinstance(read, str) else read.arg_names):
            if name not in args:
                args.append(name)
    return args


def _current(args: list[str], reads, term: Callable) -> Update:
    """I = the sum over the groups of term(k, group k's conductance, argument values)."""
    values = [_value_of(read) for read in reads]

    def current(*arguments):
        env = dict(zip(args, arguments))
        total = None
        for k, value in enumerate(values):
            part = term(k, value(env), env)
            total = part if total is None else total + part
        return total

    return Update("I_update", args, current)


def coba_current(cv, conductances: Callable) -> dict:
    """I = the sum of g_n * (E_n - V) over the synapse groups."""
    groups = synapse_group_numbers(cv, ("E",))
    if not groups:
        raise KeyError("no reversal potential E1 of the COBA output in the record")
    E = [_number(cv, f"E{n}") for n in groups]
    reads = conductances(groups)
    return {"I": _current(["V"] + _arguments(reads), reads,
                          lambda k, g, env: g * (E[k] - env["V"]))}


def cuba_current(cv, conductances: Callable) -> dict:
    """I = the sum of g_n over the synapse groups."""
    reads = conductances(synapse_group_numbers(cv, ("E", "tau", "tau_decay")) or [1])
    return {"I": _current(_arguments(reads), reads, lambda k, g, env: g)}
