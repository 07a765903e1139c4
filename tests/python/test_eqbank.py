"""Update functions: they lower for the chips and step BrainPy's own equations."""

import inspect
import logging
import re
import threading

import brainpy as bp
import jax.numpy as jnp
import numpy as np
import pytest
from model_table import (BRAINPY_CLASSES, KIT_OWN, compiled_methods, distinct_parameters,
                         state_ranges)

from vexakit.BrainpyLib import eqbank
from vexakit.BrainpyLib.netscan import const_dict
from vexakit.lowering import lower

DT = 0.5
N = 16
# StableHLO operations the neuron-equation compilers turn into chip statements.
CHIP_OPS = {"add", "subtract", "multiply", "divide", "negate", "exponential", "log",
            "constant", "convert", "power"}


def random_state(rng):
    return dict(
        V=rng.uniform(-75.0, -45.0, N), I=rng.uniform(-10.0, 10.0, N),
        u=rng.uniform(-8.0, 8.0, N), w=rng.uniform(-8.0, 8.0, N),
        m=rng.uniform(0.0, 1.0, N), h=rng.uniform(0.0, 1.0, N), n=rng.uniform(0.0, 1.0, N),
        t=np.zeros(N),
    )


def call(func, state):
    args = inspect.signature(func).parameters
    return np.asarray(func(*(jnp.asarray(state[a], jnp.float32) for a in args)))


def brainpy_derivatives(group, state):
    """BrainPy's derivative of every state variable of `group` at `state`."""
    de = group.derivative
    if isinstance(de, bp.JointEq):
        return {vars_[0]: np.asarray(eq(**{a: state[a] for a in args}))
                for eq, vars_, args in zip(de.eqs, de.vars_in_eqs, de.args_in_eqs)}
    return {"V": np.asarray(de(state["V"], 0.0, state["I"]))}


def cv_of(group, name, **extra):
    cv = {k: getattr(group, k) for k in const_dict[name]}
    cv.update({"dt": DT, "I_input": 0.0, **extra})
    return cv


def assert_steps(got, start, derivative):
    np.testing.assert_allclose(got - start, DT * derivative, rtol=1e-3, atol=1e-4)


def all_functions(result):
    """Update functions of an eqbank result, two-step models flattened."""
    if not result:
        return {}
    item = result[0]
    if "0" in item:
        return {**item["0"], **item["1"]}
    return dict(item)


@pytest.mark.parametrize("name, method", [(name, method) for name in BRAINPY_CLASSES
                                          for method in compiled_methods(name)])
def test_neuron_models_step_as_brainpy_integrates_them(name, method):
    """Every neuron model of the table that BrainPy ships, one step of each integration
    method the kit compiles for it, against BrainPy's own integrator of the same
    population (its constants moved off BrainPy's defaults, so a swapped one shows)."""
    group = BRAINPY_CLASSES[name](N, method=method, **distinct_parameters(name))
    rng = np.random.default_rng(len(name))
    state = {var: rng.uniform(low, high, N) for var, (low, high) in state_ranges(group).items()}
    funcs = eqbank.v(name, cv_of(group, name, method=method, out_name="CUBA"))[0]
    variables = group.integral.variables
    assert list(funcs) == variables
    step = group.integral(*(jnp.asarray(state[v], jnp.float32) for v in variables), 0.0,
                          jnp.asarray(state["I"], jnp.float32), dt=DT)
    for var, expected in zip(variables, step if len(variables) > 1 else (step,)):
        np.testing.assert_allclose(call(funcs[var], state), np.asarray(expected), rtol=1e-5,
                                   atol=1e-4, err_msg=f"{name} {var}")


def test_every_model_of_the_table_is_checked_against_brainpy():
    # The models BrainPy ships as a class are stepped above; the kit's own are BrainPy
    # groups of channels, each checked against them below.
    assert set(KIT_OWN) == set(CHANNEL_GROUP_CHECKS)


def conductance_group(**channels):
    return bp.dyn.CondNeuGroup(N, C=1.4, A=2e-3, **channels)


def set_gates(channel, p, q=None):
    channel.p.value = jnp.asarray(p, jnp.float32)
    if q is not None:
        channel.q.value = jnp.asarray(q, jnp.float32)


def test_channel_model_against_brainpy_conductance_group():
    rng = np.random.default_rng(5)
    state = random_state(rng)
    cv = dict(V_th=0.0, C=1.4, A=2e-3, g_max_Na=110.0, g_max_K=30.0, g_max_Ca=0.0,
              g_max_Cl=0.4, g_max_Leak=0.1, E_Na=52.0, E_K=-75.0, E_Ca=120.0, E_Cl=-68.0,
              E_Leak=-60.0, dt=DT, I_input=0.0)
    na = bp.dyn.INa_HH1952(N, g_max=110.0, E=52.0, V_sh=-45.0)
    k = bp.dyn.IK_HH1952(N, g_max=30.0, E=-75.0, V_sh=-45.0)
    group = conductance_group(INa=na, IK=k, ICl=bp.dyn.IL(N, g_max=0.4, E=-68.0),
                              IL=bp.dyn.IL(N, g_max=0.1, E=-60.0))
    set_gates(na, state["m"], state["h"])
    set_gates(k, state["n"])
    steps = eqbank.v("HHChannel", cv)[0]
    assert list(steps) == ["0", "1"] and list(steps["0"]) == ["V"]
    funcs = all_functions((steps,))
    assert_steps(call(funcs["V"], state), state["V"],
                 np.asarray(group.derivative(state["V"], 0.0, state["I"])))
    for var, channel, which in (("m", na, "dp"), ("h", na, "dq"), ("n", k, "derivative")):
        expected = np.asarray(getattr(channel, which)(state[var], 0.0, state["V"]))
        assert_steps(call(funcs[var], state), state[var], expected)

    # The calcium current alone, against Morris & Lecar's tanh activation.
    ca_only = dict(cv, g_max_Na=0.0, g_max_K=0.0, g_max_Cl=0.0, g_max_Leak=0.0, g_max_Ca=4.0)
    V = state["V"]
    m_inf = 0.5 * (1.0 + np.tanh((V + 1.2) / 18.0))
    assert_steps(call(eqbank.v("HHChannel", ca_only)[0]["0"]["V"], dict(state, I=np.zeros(N))),
                 V, 4.0 * m_inf * (120.0 - V) / 1.4)


def test_temperature_model_against_brainpy_channels():
    rng = np.random.default_rng(6)
    state = random_state(rng)
    gates = {g: rng.uniform(0.0, 1.0, N) for g in ("m17", "h17", "m18", "h18", "a", "b")}
    state.update(gates)
    phi = 1.8
    cv = dict(V_th=0.0, phi=phi, C=1.4, A=2e-3, gNa17=60.0, gNa18=40.0, gK=20.0, gKA=0.0,
              gL=0.1, E_Na=55.0, E_K=-80.0, E_l=-60.0, temp_gate=1.0, dt=DT, I_input=0.0)
    na17 = bp.dyn.INa_HH1952(N, g_max=60.0, E=55.0, V_sh=-45.0, phi=phi)
    na18 = bp.dyn.INa_Ba2002(N, g_max=40.0, E=55.0)
    na18.phi = phi
    kdr = bp.dyn.IKDR_Ba2002(N, g_max=20.0, E=-80.0, phi=phi)
    group = conductance_group(INa17=na17, INa18=na18, IK=kdr, IL=bp.dyn.IL(N, g_max=0.1, E=-60.0))
    set_gates(na17, state["m17"], state["h17"])
    set_gates(na18, state["m18"], state["h18"])
    set_gates(kdr, state["n"])
    funcs = all_functions(eqbank.v("HHtemp", cv))
    assert_steps(call(funcs["V"], state), state["V"],
                 np.asarray(group.derivative(state["V"], 0.0, state["I"])))
    for var, channel, which in (("m17", na17, "dp"), ("h17", na17, "dq"), ("m18", na18, "dp"),
                                ("h18", na18, "dq"), ("n", kdr, "derivative")):
        expected = np.asarray(getattr(channel, which)(state[var], 0.0, state["V"]))
        assert_steps(call(funcs[var], state), state[var], expected)

    # The A-type gates relax toward their steady states, faster with a larger phi.
    for var in ("a", "b"):
        slow = call(all_functions(eqbank.v("HHtemp", dict(cv, phi=1.0)))[var], state)
        fast = call(funcs[var], state)
        np.testing.assert_allclose(fast - state[var], phi * (slow - state[var]), rtol=1e-3,
                                   atol=1e-6)


# The kit's own models, each checked against the BrainPy channels it is made of.
CHANNEL_GROUP_CHECKS = {"HHChannel": test_channel_model_against_brainpy_conductance_group,
                        "HHtemp": test_temperature_model_against_brainpy_channels}


def test_constant_input_current_adds_to_synaptic_current():
    group = bp.dyn.Lif(N, V_rest=-61.0, tau=13.0, R=1.7)
    state = random_state(np.random.default_rng(1))
    with_input = eqbank.v("Lif", cv_of(group, "Lif", I_input=3.0))[0]["V"]
    shifted = eqbank.v("Lif", cv_of(group, "Lif"))[0]["V"]
    np.testing.assert_allclose(call(with_input, state),
                               call(shifted, dict(state, I=state["I"] + 3.0)), rtol=1e-6)


def test_synapses_and_outputs_follow_brainpy():
    rng = np.random.default_rng(9)
    g1, g2, x1, w1, w2 = (rng.uniform(0.0, 2.0, N) for _ in range(5))
    V = rng.uniform(-75.0, -45.0, N)
    state = dict(g1=g1, g2=g2, x1=x1, w1=w1, w2=w2, V=V)

    cv = dict(dt=DT, tau1=5.0, tau2=9.0, E1=0.0, E2=-80.0)
    (both,) = eqbank.g("Expon", cv)
    (single,) = eqbank.g_single("Expon", cv)
    assert list(both) == ["g1", "g2"] and list(single) == ["g1"]
    for var, tau, w in (("g1", 5.0, w1), ("g2", 9.0, w2)):
        expected = np.asarray(bp.dyn.Expon(N, tau=tau).derivative(state[var], 0.0))
        assert_steps(call(both[var], state) - w, state[var], expected)

    nmda = bp.dyn.NMDA(N, tau_decay=80.0, tau_rise=3.0, a=0.4)
    (funcs,) = eqbank.g_single("NMDA", dict(dt=DT, tau_decay1=80.0, tau_rise1=3.0, a1=0.4))
    assert list(funcs) == ["g1", "x1"]
    assert_steps(call(funcs["g1"], state), g1, np.asarray(nmda.dg(g1, 0.0, x1)))
    assert_steps(call(funcs["x1"], state) - w1, x1, np.asarray(nmda.dx(x1, 0.0)))

    (coba,) = eqbank.i("COBA", cv)
    expected = (np.asarray(bp.dyn.COBA(E=0.0).update(g1, V))
                + np.asarray(bp.dyn.COBA(E=-80.0).update(g2, V)))
    np.testing.assert_allclose(call(coba["I"], state), expected, rtol=1e-5, atol=1e-4)
    (cuba,) = eqbank.i("CUBA", cv)
    np.testing.assert_allclose(call(cuba["I"], state), g1 + g2, rtol=1e-6)


def every_result():
    """(label, function) for every function eqbank makes for the accepted models."""
    values = {"tau": 10.0, "tau_w": 30.0, "C": 1.0, "A": 1e-3, "delta_T": 2.0, "phi": 1.5}
    for name, keys in const_dict.items():
        cv = {k: values.get(k, 1.5) for k in keys}
        cv.update(dt=0.1, I_input=2.0)
        for var, func in all_functions(eqbank.v(name, cv)).items():
            yield f"v:{name}:{var}", func
    syn_cv = dict(dt=0.1, tau1=5.0, tau2=10.0, tau_decay1=100.0, tau_rise1=2.0, a1=0.5,
                  tau_decay2=90.0, tau_rise2=3.0, a2=0.5, E1=0.0, E2=-80.0)
    for name in eqbank.SYNAPSE_MODELS:
        for var, func in all_functions(eqbank.g(name, syn_cv)).items():
            yield f"g:{name}:{var}", func
    for name in eqbank.OUTPUT_MODELS:
        for var, func in all_functions(eqbank.i(name, syn_cv)).items():
            yield f"i:{name}:{var}", func


def test_every_function_lowers_to_chip_operations():
    seen = 0
    for label, func in every_result():
        low = lower(func)
        assert low.arg_names == tuple(inspect.signature(func).parameters), label
        ops = set(re.findall(r"stablehlo\.(\w+)", low.stablehlo))
        assert ops <= CHIP_OPS, f"{label}: {sorted(ops - CHIP_OPS)}"
        seen += 1
    assert seen >= len(const_dict)


def test_argument_names_are_registers_by_name():
    (funcs,) = eqbank.g("Expon", dict(dt=0.1, tau1=5.0, tau2=10.0))
    assert [tuple(inspect.signature(f).parameters) for f in funcs.values()] == \
        [("g1", "w1"), ("g2", "w2")]
    (out,) = eqbank.i("COBA", dict(E1=0.0, E2=-80.0))
    assert tuple(inspect.signature(out["I"]).parameters) == ("V", "g1", "g2")
    hh = eqbank.v("HHtemp", {k: 1.0 for k in const_dict["HHtemp"]} | {"dt": 0.1})[0]
    assert tuple(inspect.signature(hh["1"]["m18"]).parameters) == ("m18", "V")


def test_no_projection_gives_empty_results_and_bad_input_is_refused():
    assert eqbank.i(None, {}) == () and eqbank.g(None, {}) == () and eqbank.g_single(None, {}) == ()
    lif = dict(V_rest=-60.0, R=1.0, tau=10.0, dt=0.1)
    cases = [
        (lambda: eqbank.v("myLifRef", lif), NotImplementedError, "myLifRef"),
        (lambda: eqbank.g("Alpha", {}), NotImplementedError, "Alpha"),
        (lambda: eqbank.i("MgBlock", {}), NotImplementedError, "MgBlock"),
        (lambda: eqbank.v("Lif", dict(lif, tau=np.array([10.0, 20.0]))), ValueError, "tau"),
        (lambda: eqbank.v("Lif", {k: x for k, x in lif.items() if k != "R"}), KeyError, "R"),
        (lambda: eqbank.g("Expon", dict(dt=0.1)), KeyError, "Expon"),
    ]
    for make, error, text in cases:
        with pytest.raises(error, match=text):
            make()
    # One value repeated over the neurons is one constant.
    eqbank.v("Lif", dict(lif, tau=np.full(4, 10.0)))


@pytest.mark.parametrize("tau_ref, dt, steps", [
    (5.0, 0.1, 50), (2.5, 0.1, 25), (0.3, 0.1, 3), (5.05, 0.1, 50), (4.99, 0.1, 49),
    (2.0, 0.125, 16), (0.0, 0.1, 0), (-1.0, 0.1, 0), (np.array(5.0), 0.1, 50),
    (np.full(80, 5.0), 0.1, 50)])
def test_refractory_steps(tau_ref, dt, steps):
    # k steps after a spike are held while k * dt <= tau_ref, whole quotients included.
    assert eqbank.refractory_steps(tau_ref, dt) == steps


@pytest.mark.parametrize("tau_ref, dt", [(np.arange(3.0), 0.1), (float("nan"), 0.1), (5.0, 0.0)])
def test_refractory_steps_refused(tau_ref, dt):
    with pytest.raises(ValueError, match="tau_ref"):
        eqbank.refractory_steps(tau_ref, dt)


@pytest.mark.parametrize("cv, otherwise", [
    # A whole number of steps of a dt not exact in binary: BrainPy's float32 clock holds
    # 49 steps after some spikes, 50 after others.
    (dict(tau_ref=5.0, dt=0.1), True), (dict(tau_ref=0.3, dt=0.1), True),
    # Clear of the tie, or a dt exact in binary: the same hold after every spike.
    (dict(tau_ref=5.05, dt=0.1), False), (dict(tau_ref=5.0, dt=0.125), False),
    # netscan's population period is the one BrainPy compares with.
    (dict(tau_ref=5.0, tau_ref_time=5.05, dt=0.1), False), (dict(dt=0.1), False)])
def test_clock_holds_otherwise(cv, otherwise):
    assert eqbank.clock_holds_otherwise(cv) is otherwise


def test_logged_warnings_of_builds_in_two_threads_keep_apart():
    # Two builds at once, in two threads, the kit's warnings silenced by the user: each
    # build's log keeps its own warnings, none is shown, and the level stays the user's.
    logger = logging.getLogger("vexakit")
    shown, before = [], logger.level
    handler = logging.Handler()
    handler.emit = shown.append
    logger.addHandler(handler)
    logger.setLevel(logging.ERROR)
    a_open, b_said, a_closed = threading.Event(), threading.Event(), threading.Event()
    kept = {}

    def build_a():
        with eqbank.logged_warnings() as said:
            logger.warning("of build A")
            a_open.set()
            b_said.wait(10)
        kept["A"] = said
        a_closed.set()

    def build_b():
        a_open.wait(10)
        with eqbank.logged_warnings() as said:
            logger.warning("of build B")
            b_said.set()
            a_closed.wait(10)
            logger.warning("of build B, later")
        kept["B"] = said

    try:
        threads = [threading.Thread(target=build_a), threading.Thread(target=build_b)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(20)
        assert kept == {"A": ["of build A"], "B": ["of build B", "of build B, later"]}
        assert shown == [] and logger.level == logging.ERROR
    finally:
        logger.removeHandler(handler)
        logger.setLevel(before)
