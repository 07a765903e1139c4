"""Update functions of the neuron, synapse and output models the kit compiles.

Each function advances one state variable by one time step ``dt`` of the explicit Euler
method: it returns ``x + dt * dx/dt`` (plus the weight received in the step, for synapse
variables). The derivatives are those of BrainPy's models of the same name; the two
conductance models BrainPy does not ship (``HHtemp``, ``HHChannel``) are built from
published channel kinetics, named where they are defined.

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
"""

from __future__ import annotations

import inspect
from typing import Callable

import jax.numpy as jnp
import numpy as np

__all__ = ["v", "i", "g", "g_single", "NEURON_MODELS", "SYNAPSE_MODELS", "OUTPUT_MODELS"]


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
    return float(flat[0])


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


# --- point neurons -----------------------------------------------------------------------

def _lif(cv):
    V_rest, R, tau, dt = (_number(cv, k) for k in ("V_rest", "R", "tau", "dt"))
    I_in = _input(cv)

    def V_update(V, I):
        return _euler(V, dt, (-V + V_rest + R * (I + I_in)) / tau)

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


def _gate(alpha: Callable, beta: Callable, dt: float, phi: float = 1.0):
    """Update of a two-state gate x with opening rate alpha(V) and closing rate beta(V)."""

    def update(x, V):
        rate = alpha(V) * (1.0 - x) - beta(V) * x
        return _euler(x, dt, rate if phi == 1.0 else phi * rate)

    return update


def _named(func, name: str):
    """A gate update whose state argument carries the gate's own name."""
    return _renamed(func, {"x": name}, name)


def _hh(cv):
    gNa, ENa, gK, EK, gL, EL, C, dt = (
        _number(cv, k) for k in ("gNa", "ENa", "gK", "EK", "gL", "EL", "C", "dt"))
    I_in = _input(cv)

    def V_update(V, m, h, n, I):
        I_Na = gNa * m * m * m * h * (V - ENa)
        n2 = n * n
        I_K = gK * n2 * n2 * (V - EK)
        I_leak = gL * (V - EL)
        return _euler(V, dt, (-I_Na - I_K - I_leak + I + I_in) / C)

    return {
        "V": V_update,
        "m": _named(_gate(_hh_m_alpha, _hh_m_beta, dt), "m"),
        "h": _named(_gate(_hh_h_alpha, _hh_h_beta, dt), "h"),
        "n": _named(_gate(_hh_n_alpha, _hh_n_beta, dt), "n"),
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


def _relax(inf: Callable, tau: Callable, dt: float, phi: float):
    def update(x, V):
        rate = (inf(V) - x) / tau(V)
        return _euler(x, dt, rate if phi == 1.0 else phi * rate)

    return update


def _hhtemp(cv):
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

    gates = {
        # Nav1.7: fast, tetrodotoxin-sensitive: Hodgkin-Huxley kinetics.
        "m17": _named(_gate(_hh_m_alpha, _hh_m_beta, dt, phi), "m17"),
        "h17": _named(_gate(_hh_h_alpha, _hh_h_beta, dt, phi), "h17"),
        # Nav1.8: the second sodium conductance, with the kinetics of Bazhenov et al.
        "m18": _named(_gate(_ba_m_alpha, _ba_m_beta, dt, phi), "m18"),
        "h18": _named(_gate(_ba_h_alpha, _ba_h_beta, dt, phi), "h18"),
        "n": _named(_gate(_ba_n_alpha, _ba_n_beta, dt, phi), "n"),
        "a": _named(_relax(_cs_a_inf, _cs_a_tau, dt, phi), "a"),
        "b": _named(_relax(_cs_b_inf, _cs_b_tau, dt, phi), "b"),
    }
    return {"0": {"V": V_update}, "1": gates}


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

def _expon(cv, n: int):
    tau, dt = _number(cv, f"tau{n}"), _number(cv, "dt")
    g_name, w_name = f"g{n}", f"w{n}"

    def update(g, w):
        # BrainPy integrates the decay first and then adds the step's input.
        return _euler(g, dt, -g / tau) + w

    return {g_name: _renamed(update, {"g": g_name, "w": w_name}, g_name)}


def _nmda(cv, n: int):
    tau_decay, tau_rise, a = (_number(cv, f"{k}{n}") for k in ("tau_decay", "tau_rise", "a"))
    dt = _number(cv, "dt")
    g_name, x_name, w_name = f"g{n}", f"x{n}", f"w{n}"

    def g_update(g, x):
        return _euler(g, dt, -g / tau_decay + a * x * (1.0 - g))

    def x_update(x, w):
        # The rise variable takes the step's weighted input, as x takes the spikes.
        return _euler(x, dt, -x / tau_rise) + w

    return {
        g_name: _renamed(g_update, {"g": g_name, "x": x_name}, g_name),
        x_name: _renamed(x_update, {"x": x_name, "w": w_name}, x_name),
    }


_SYNAPSES = {"Expon": (_expon, ("tau",)), "NMDA": (_nmda, ("tau_decay", "tau_rise", "a"))}
SYNAPSE_MODELS = tuple(_SYNAPSES)


def _synapse_funcs(name, cv, first_only: bool):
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
        funcs.update(build(cv, n))
    return (funcs,)


# --- outputs -----------------------------------------------------------------------------

def _output_groups(cv) -> list[int]:
    groups = _groups(cv, ("E", "tau", "tau_decay"))
    return groups or [1]


def _coba(cv):
    groups = _groups(cv, ("E",))
    if not groups:
        raise KeyError("no reversal potential E1 of the COBA output in the record")
    E = [_number(cv, f"E{n}") for n in groups]
    args = ["V"] + [f"g{n}" for n in groups]
    terms = " + ".join(f"g{n} * (_E[{k}] - V)" for k, n in enumerate(groups))
    scope = {"_E": E}
    exec(f"def I_update({', '.join(args)}):\n    return {terms}\n", scope)
    return {"I": scope["I_update"]}


def _cuba(cv):
    groups = _output_groups(cv)
    args = [f"g{n}" for n in groups]
    scope = {}
    exec(f"def I_update({', '.join(args)}):\n    return {' + '.join(args)}\n", scope)
    return {"I": scope["I_update"]}


_OUTPUTS = {"COBA": _coba, "CUBA": _cuba}
OUTPUT_MODELS = tuple(_OUTPUTS)


# --- entry points ------------------------------------------------------------------------

def v(name, cv):
    """Update functions of the neuron model `name`."""
    if name not in _NEURONS:
        raise NotImplementedError(f"neuron model {name} is not supported")
    return (_NEURONS[name](cv),)


def i(name, cv):
    """Input-current function of the output model `name`; () without one."""
    if name is None:
        return ()
    if name not in _OUTPUTS:
        raise NotImplementedError(f"output model {name} is not supported")
    return (_OUTPUTS[name](cv),)


def g(name, cv):
    """Synapse update functions of every presynaptic group; () without a synapse model."""
    return _synapse_funcs(name, cv, first_only=False)


def g_single(name, cv):
    """Synapse update functions of the single presynaptic group."""
    return _synapse_funcs(name, cv, first_only=True)

