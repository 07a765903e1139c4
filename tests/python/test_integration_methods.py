"""What the chip computes for a network's integration methods and step order: compiled zk2
steps run on float32 registers against BrainPy's own steps, the rule of `chip_method`,
and the warnings where the chip computes otherwise than the network."""

import inspect
import logging
import os
from types import SimpleNamespace

import brainpy as bp
import brainpy.math as bm
import jax.numpy as jnp
import numpy as np
import pytest
import zk2_float32
from brainpy_step_match import MODELS, neuron_case, synapse_case
from model_table import compiled_methods

from vexakit.BrainpyLib import eqbank
from vexakit.BrainpyLib.eqbank import EULER, EXP_EULER, chip_method
from vexakit.BrainpyLib.netscan import getAttribute, netscan
from vexakit.BrainpyLib.zk1_spiking import zk1_config, zk1_spiking

os.environ.setdefault("JAX_PLATFORMS", "cpu")


# --- one compiled step against BrainPy's step ----------------------------------------------

@pytest.mark.parametrize("model, method", [(model, method) for model in MODELS
                                           for method in compiled_methods(model)])
def test_compiled_neuron_step_follows_brainpy(model, method):
    # Every model of the table that zk2 computes and BrainPy ships, with each method the
    # kit compiles for it: the compiled step, spike and reset beside BrainPy's.
    match = neuron_case(model, method, n=200, seed=3)
    assert match.spikes_differ == 0 and match.max_dV <= 1e-4, match


@pytest.mark.parametrize("output, method", [("COBA", "exp_auto"), ("CUBA", "euler")])
def test_compiled_synapse_step_follows_brainpy_order(output, method):
    # BrainPy's default order: the weights join g, g decays, the current reads that g.
    match = synapse_case(output, method, n=200, seed=4)
    assert match.spikes_differ == 0 and match.max_dV <= 1e-4 and match.max_dg <= 1e-6, match


@pytest.mark.parametrize("model, method", [
    (model, method) for model in MODELS
    for method in compiled_methods(model, {"out_name": "COBA"})])
def test_compiled_step_under_coba_synapses_follows_brainpy(model, method):
    # Every model again, now receiving its synaptic current through COBA outputs, whose
    # conductances an LTC form reads inside its V equation: the methods the kit compiles
    # then (forward Euler alone for those) step as BrainPy's do. (HH's steps, up to 12 mV
    # under these conductances, round to 1.1e-4 mV apart.)
    match = synapse_case("COBA", method, n=200, seed=5, model=model)
    assert match.spikes_differ == 0 and match.max_dV <= 2e-4 and match.max_dg <= 1e-6, match


def test_hh_follows_brainpy_for_1000_steps_of_spiking():
    steps, current = 1000, 10.0
    net = bp.DynSysGroup()
    net.initState = (0, 0)
    net.P = bp.dyn.HH(1)  # BrainPy's default method and dt (0.1 ms)
    assert bm.get_dt() == 0.1
    scan = netscan(net, current)
    compiled = zk2_float32.compile_point(scan.compiler_input)
    regs = zk2_float32.Registers(1)
    for name in ("V", "m", "h", "n"):
        regs.R[compiled.registers[name]] = np.asarray(getattr(net.P, name).value)
    chip = []
    for _ in range(steps):
        regs.run(compiled.decoded)
        chip.append(regs.R[compiled.registers["V"]][0])
    chip = np.asarray(chip)

    def body(i):
        bp.share.save(t=i * 0.1, dt=0.1, i=i)
        net.P(current)
        return net.P.V.value

    reference = np.asarray(bm.for_loop(body, np.arange(steps), progress_bar=False))[:, 0]

    def spikes(v):
        return np.flatnonzero((v[:-1] < 20.0) & (v[1:] >= 20.0))

    assert np.all(np.isfinite(chip)) and -80.0 < chip.min() and chip.max() < 45.0
    assert len(spikes(reference)) >= 5 and np.array_equal(spikes(chip), spikes(reference))
    assert np.max(np.abs(chip - reference)) < 0.05


# --- the rule ---------------------------------------------------------------------------------

@pytest.mark.parametrize("model, method, cv, expected", [
    ("Lif", "exp_auto", None, EXP_EULER),
    ("LifRef", "exponential_euler", None, EXP_EULER),
    ("LifRefLTC", "exp_auto", {"out_name": "CUBA"}, EXP_EULER),
    ("LifLTC", "exp_auto", {"out_name": "COBA"}, EULER),  # its slope follows the conductance
    ("Expon", "exp_euler", None, EXP_EULER),
    ("NMDA", "exp_auto", None, EULER),  # g's slope depends on x
    ("HH", "exp_auto", {"gL": 0.03}, EXP_EULER),
    ("HH", "exp_auto", {"gL": 0.0}, EULER),  # without a leak the slope can reach zero
    ("HHtemp", "exp_auto", {"gL": 0.1}, EXP_EULER),
    ("HHChannel", "exp_auto", None, EULER),
    ("Izhikevich", "exp_auto", None, EULER), ("ExpIFRef", "exp_auto", None, EULER),
    ("AdExIF", "exp_auto", None, EULER), ("AdQuaIFRefLTC", "exp_auto", None, EULER),
    ("Lif", "rk4", None, EULER), ("Lif", "euler", None, EULER), ("Lif", None, None, EULER),
])
def test_what_the_chip_computes(model, method, cv, expected):
    assert chip_method(model, method, cv) == expected


def test_exponential_steps_equal_brainpy_integrators():
    """Where the chip follows exponential Euler, the update functions compute BrainPy's
    exponential Euler step of the same model (the Lif family exactly)."""
    rng = np.random.default_rng(11)
    n = 64
    state = dict(V=rng.uniform(-75.0, -45.0, n).astype(np.float32),
                 I=rng.uniform(-10.0, 10.0, n).astype(np.float32))
    for cls in (bp.dyn.Lif, bp.dyn.LifRefLTC):
        group = cls(n, V_rest=-61.0, tau=13.0, R=1.7)
        cv = dict(V_rest=-61.0, tau=13.0, R=1.7, dt=0.1, I_input=0.0, method="exp_auto",
                  out_name="CUBA")
        update = eqbank.v(type(group).__name__, cv)[0]["V"]
        got = np.asarray(update(jnp.asarray(state["V"]), jnp.asarray(state["I"])))
        want = np.asarray(group.integral(jnp.asarray(state["V"]), 0.0, jnp.asarray(state["I"]),
                                         0.1))
        np.testing.assert_array_equal(got, want)
    # A record without methods keeps forward Euler.
    plain = eqbank.v("Lif", dict(V_rest=-61.0, tau=13.0, R=1.7, dt=0.1))[0]["V"]
    np.testing.assert_allclose(
        np.asarray(plain(jnp.asarray(state["V"]), jnp.asarray(state["I"]))),
        state["V"] + 0.1 * (-state["V"] - 61.0 + 1.7 * state["I"]) / 13.0, rtol=1e-6)


@pytest.mark.parametrize("model", ["HH", "HHtemp"])
def test_exponential_updates_step_the_models_own_equations(model):
    """Each exponential Euler update is x + (exp(dt L) - 1) / L * dx/dt of the equation its
    forward Euler update steps, L its slope in x (each equation is linear in its own
    variable), for the conductance models BrainPy does not ship as well."""
    consts = {"HH": dict(gNa=120.0, ENa=50.0, gK=36.0, EK=-77.0, gL=0.03, EL=-54.387, C=1.0),
              "HHtemp": dict(phi=1.8, C=1.4, A=2e-3, gNa17=60.0, gNa18=40.0, gK=20.0,
                             gKA=10.0, gL=0.1, E_Na=55.0, E_K=-80.0, E_l=-60.0,
                             temp_gate=1.2)}[model]
    cv = dict(consts, V_th=0.0, dt=0.1, I_input=0.5)
    flat = lambda result: {**result[0]["0"], **result[0]["1"]} if "0" in result[0] \
        else dict(result[0])  # noqa: E731
    forward = flat(eqbank.v(model, cv))
    exponential = flat(eqbank.v(model, dict(cv, method="exp_auto")))
    rng = np.random.default_rng(8)
    n = 256
    for var, step in forward.items():
        names = list(inspect.signature(step).parameters)
        state = {a: rng.uniform(-80.0, 30.0, n) if a == "V" else
                 rng.uniform(-5.0, 5.0, n) if a == "I" else rng.uniform(0.02, 0.98, n)
                 for a in names}

        def rate(x):  # dx/dt from the forward Euler step (float32 arithmetic)
            args = dict(state, **{var: x})
            return (np.asarray(step(*(jnp.asarray(args[a], jnp.float32) for a in names)),
                            dtype=np.float64) - x) / 0.1

        x = state[var]
        slope = (rate(x + 0.5) - rate(x - 0.5))
        want = x + np.expm1(0.1 * slope) / slope * rate(x)
        got = np.asarray(exponential[var](*(jnp.asarray(state[a], jnp.float32) for a in names)))
        np.testing.assert_allclose(got, want, rtol=1e-4, atol=2e-3 if var == "V" else 2e-5,
                                   err_msg=f"{model} {var}")


def test_neurons_first_order_follows_brainpy_run_that_way():
    """NEURONS_FIRST (the FPGA's order): the synapse decays, the current reads it, then the
    weight joins g, as in a BrainPy network that updates its neurons first."""
    n = 32
    rng = np.random.default_rng(5)
    net = bp.DynSysGroup()
    net.P = bp.dyn.LifRef(n, V_rest=-60.0, V_th=-50.0, V_reset=-60.0, tau=20.0)
    net.proj = bp.dyn.FullProjAlignPostMg(
        pre=net.P, delay=None, comm=bp.dnn.EventCSRLinear(bp.conn.FixedProb(0.1, pre=n, post=n,
                                                                            seed=1), 0.5),
        syn=bp.dyn.Expon.desc(size=n, tau=5.0), out=bp.dyn.COBA.desc(E=0.0), post=net.P)
    V, g, w = (rng.uniform(lo, hi, n).astype(np.float32)
               for lo, hi in ((-70.0, -52.0), (0.0, 1.5), (0.0, 1.0)))
    cv = dict(V_rest=-60.0, R=1.0, tau=20.0, dt=0.1, I_input=0.0, tau1=5.0, E1=0.0,
              syn_name="Expon", method="exp_auto", syn_method1="exp_auto")
    (current,) = eqbank.i("COBA", cv, order=eqbank.NEURONS_FIRST)
    (synapse,) = eqbank.g_single("Expon", cv, order=eqbank.NEURONS_FIRST)
    I = current["I"](jnp.asarray(V), jnp.asarray(g))
    V_next = np.asarray(eqbank.v("LifRef", cv)[0]["V"](jnp.asarray(V), I))
    g_next = np.asarray(synapse["g1"](jnp.asarray(g), jnp.asarray(w)))

    syn = getAttribute(net.proj, "syn")
    net.P.V.value, syn.g.value = bm.asarray(V), bm.asarray(g)
    bp.share.save(t=0.0, dt=0.1, i=0)
    net.P(0.0)  # neurons first: the synapse's step, the current, the membrane
    syn.add_current(bm.asarray(w))  # then the projection
    np.testing.assert_allclose(V_next, np.asarray(net.P.V.value), atol=1e-4)
    np.testing.assert_allclose(g_next, np.asarray(syn.g.value), atol=1e-6)
    with pytest.raises(ValueError, match="order must be"):
        eqbank.i("COBA", cv, order="sideways")


# --- reading the methods, refusing disagreements, warning ------------------------------------

def _network(method="exp_auto", other=None, syn_methods=("exp_auto",) * 4,
             model=bp.dyn.Izhikevich):
    """Populations exc and inh; projections exc->exc, exc->inh, inh->exc, inh->inh whose
    synapse models have `syn_methods`, in this order."""
    bm.clear_name_cache()  # the populations' names are fixed
    net = bp.DynSysGroup()
    net.initState = (0, 1)
    net.E = model(6, method=method, name="exc")
    net.I = model(3, method=other or method, name="inh")
    pairs = [(pre, post) for pre in (net.E, net.I) for post in (net.E, net.I)]
    for (pre, post), syn_method in zip(pairs, syn_methods):
        tau, E = (5.0, 0.0) if pre is net.E else (10.0, -80.0)
        conn = bp.conn.FixedProb(0.5, pre=pre.num, post=post.num, seed=1)
        setattr(net, f"{pre.name}2{post.name}", bp.dyn.FullProjAlignPostMg(
            pre=pre, delay=None, comm=bp.dnn.EventCSRLinear(conn, 0.5),
            syn=bp.dyn.Expon.desc(size=post.num, tau=tau, method=syn_method),
            out=bp.dyn.COBA.desc(E=E), post=post))
    return net


def test_methods_are_read_and_warned_where_the_chip_differs(caplog):
    with caplog.at_level(logging.WARNING, logger="vexakit"):
        scan = netscan(_network(), 0.0)
    assert (scan.cv["method"], scan.cv["syn_method1"], scan.cv["syn_method2"]) == \
        ("exp_auto",) * 3
    # Named as the network holds them (its attributes E and I).
    assert scan.compiler_input.populations == ("E", "I")
    assert scan.compiler_input.presynaptic == {1: "E", 2: "I"}
    (warning,) = caplog.messages
    assert warning.startswith("populations E, I (Izhikevich) integrated by BrainPy with "
                              "method 'exp_auto': the chip computes Izhikevich with forward "
                              "Euler")
    assert "method='euler'" in warning and ("Warning: " + warning + " \n") in scan.log

    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="vexakit"):
        scan = netscan(_network("euler", syn_methods=("rk2", "rk2", "exp_auto", "exp_auto")),
                       0.0)
    (warning,) = caplog.messages  # the Izhikevich neurons match; the rk2 synapses do not
    assert warning.startswith("the synapses of the projections from population E (Expon) "
                              "integrated by BrainPy with method 'rk2': the chip computes "
                              "Expon with forward Euler")
    assert "bp.dyn.Expon.desc(..., method='euler')" in warning

    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="vexakit"):
        scan = netscan(_network(model=bp.dyn.LifRef), 0.0)
    assert caplog.messages == [] and scan.cv["method"] == "exp_auto"


def test_the_method_is_read_from_the_integrator():
    # BrainPy's NMDA keeps no method of its own: its `method` reads BrainPy's default
    # whatever integrator it made.
    from vexakit.BrainpyLib._scan.models import integration_method
    nmda = bp.dyn.NMDA(2, method="euler")
    assert nmda.method == "exp_auto" and integration_method(nmda) == "euler"
    assert integration_method(bp.dyn.Lif(2, method="exp_euler")) == "exp_euler"
    assert integration_method(bp.dyn.Lif(2, method="rk4")) == "rk4"
    assert integration_method(SimpleNamespace()) == "unknown"


@pytest.mark.parametrize("make, text", [
    (lambda: _network("exp_auto", other="euler"),
     r"^Neuron groups E \(exc, an Izhikevich\) and I \(inh, an Izhikevich\) disagree on the "
     r"integration method: 'exp_auto' and "
     r"'euler'; the chip computes one method for all populations: create them with one "
     r"method \(such as method='euler' for every one\)$"),
    (lambda: _network(syn_methods=("exp_auto", "exp_auto", "euler", "exp_auto"),
                      model=bp.dyn.LifRef),
     r"^Projections \S+ and \S+ from I disagree on the integration method of their "
     r"synapse model: 'euler' and 'exp_auto'; the projections from one population share "
     r"one synapse state on the chip: describe their synapse models with one method"),
])
def test_disagreeing_methods_are_refused(make, text):
    with pytest.raises(ValueError, match=text):
        netscan(make(), 0.0)


def test_zk1_build_log_warns(tmp_path):
    hw = zk1_config({}).hw_config
    record = SimpleNamespace(cv={"neuron_name": "Izhikevich", "method": "exp_auto"},
                             populations=("exc", "inh"))
    build = zk1_spiking([10], {}, {}, "Izhikevich", record, hw)
    build.download_dir, build.router = tmp_path, SimpleNamespace(log=["router\n"])
    build.write_log()
    log = (tmp_path / "log.txt").read_text()
    heading = log.index("-----------Integration-----------\n")
    assert log.index("-----------RunningTime") < heading < log.index("router\n")
    assert "Warning: populations exc, inh (Izhikevich) integrated by BrainPy with method " \
           "'exp_auto'" in log


def test_exponential_hhtemp_programs_fit_an_npu(tmp_path):
    # Its gates take an exp and a division more than forward Euler's: the gate program
    # must still fit the 1024-word instruction memory.
    import dataclasses

    from test_zk2_progwriter import GEN_CONFIG, conductance_network

    from vexakit.SNNCompiler.zk2_progwriter import Compiler_HHtemp

    bm.clear_name_cache()  # the helper names its population, as other tests' do
    try:
        scan = netscan(conductance_network("HHtemp", ("m17", "h17", "m18", "h18", "n", "a",
                                                      "b")), 0.0)
    finally:
        bm.clear_name_cache()
    scan.cv["method"] = "exp_auto"
    record = dataclasses.replace(scan.compiler_input, v_func=eqbank.v("HHtemp", scan.cv))
    Compiler_HHtemp({"nTile": 1, **GEN_CONFIG}, record).write_to_bin(tmp_path)
    assert sorted(p.name for p in (tmp_path / "uop").iterdir()) == ["step1", "step2", "step3",
                                                                   "step4"]
