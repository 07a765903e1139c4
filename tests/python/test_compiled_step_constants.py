"""The constants of a step as BrainPy's compiled (jitted) step applies them, in each way a
network gives them, against BrainPy's own run.

BrainPy keeps a constant given as a Python number as that number, and its jitted step holds
it as a constant of the program: XLA computes what is made of such constants alone (the
exponential Euler factor dt * exprel(-dt / tau)) while compiling, with the correctly
rounded exp. A constant given as an array (bp.init.Constant, a filled or a 0-d array) is
an argument of the compiled step, and the factor comes from XLA's run-time exp kernel. The
taus below are ones where the two exps differ at dt = 0.1 ms.

XLA's CPU code also fuses products into the sums they feed, which a chip without fused
multiply-add cannot: in a few states in a thousand the chip's value then lies one unit in
the last place from BrainPy's. So each case asks every state to lie within one unit and
all but 1% of them to be bit-equal; a factor from the other exp makes some 7% differ.
"""

import os

import brainpy as bp
import brainpy.math as bm
import numpy as np
import pytest
import zk2_float32

from vexakit.BrainpyLib import eqbank
from vexakit.BrainpyLib.netscan import netscan

os.environ.setdefault("JAX_PLATFORMS", "cpu")

F32 = np.float32
DT = 0.1
N = 2000
TAUS = (2.2, 8.5, 23.6)  # XLA's run-time exp and the correctly rounded one part here


def given(form, tau):
    """tau as a network gives it."""
    return {"Python float": tau, "bp.init.Constant": bp.init.Constant(tau),
            "filled array": np.full(N, tau, F32), "0-d array": np.asarray(tau, F32)}[form]


FORMS = ("Python float", "bp.init.Constant", "filled array", "0-d array")


def units_apart(a, b):
    """How many float32 steps apart a and b are (same-signed values)."""
    return np.abs(np.asarray(a, F32).view(np.int32).astype(np.int64)
                  - np.asarray(b, F32).view(np.int32).astype(np.int64))


def assert_bit_equal_but_fused(ours, brainpys):
    apart = units_apart(ours, brainpys)
    assert apart.max() <= 1, apart.max()
    differ = int(np.count_nonzero(apart))
    assert differ <= 0.01 * apart.size, f"{differ} of {apart.size} states differ"


def brainpy_run(target, monitor, start, inputs=None):
    """One step of BrainPy's own jitted run (DSRunner's default) from the state `start`."""
    getattr(target, monitor).value = bm.asarray(start)
    runner = bp.DSRunner(target, monitors=[monitor], progress_bar=False, dt=DT)
    if inputs is None:
        runner.run(DT)
    else:
        runner.run(inputs=inputs[None, :])
    return np.asarray(getattr(runner.mon, monitor))[0]


@pytest.mark.parametrize("method", ["exp_auto", "euler"])
@pytest.mark.parametrize("tau", TAUS)
@pytest.mark.parametrize("form", FORMS)
def test_lif_chip_step_is_brainpys(form, tau, method):
    rng = np.random.default_rng(5)
    V = rng.uniform(-70.0, -50.5, N).astype(F32)
    I = rng.uniform(-5.0, 10.0, N).astype(F32)  # noqa: E741
    net = bp.DynSysGroup()
    net.initState = (0, 0)
    net.P = bp.dyn.Lif(N, V_rest=-60.0, V_reset=-60.0, V_th=1e9, tau=given(form, tau),
                       method=method)
    scan = netscan(net, 0.0)
    chip = zk2_float32.step(zk2_float32.compile_point(scan.compiler_input), {"V": V, "I": I})
    assert_bit_equal_but_fused(chip["V"], brainpy_run(net.P, "V", V, I))


@pytest.mark.parametrize("tau", (8.5, 23.6))
@pytest.mark.parametrize("form", FORMS)
def test_expon_decay_is_brainpys(form, tau):
    # The synapse's decay as the chip computes it after the weight phase, g * keep, with
    # keep = 1 + factor * slope from netscan's record of a network giving tau so. (Where
    # 1 - factor / tau rounds far from its exact value, as at 2.2 ms, the one product
    # parts from BrainPy's g - g * factor / tau in more states, whatever the exp.)
    net = bp.DynSysGroup()
    net.initState = (0, 0)
    net.P = bp.dyn.Lif(N, V_rest=-60.0, V_reset=-60.0, V_th=-50.0, tau=20.0)
    net.proj = bp.dyn.FullProjAlignPostMg(
        pre=net.P, delay=None, comm=bp.dnn.EventCSRLinear(bp.conn.FixedProb(0.001, pre=N, post=N, seed=1), 0.5),
        syn=bp.dyn.Expon.desc(size=N, tau=given(form, tau)), out=bp.dyn.CUBA.desc(),
        post=net.P)
    scan = netscan(net, 0.0)
    decay = eqbank.g("Expon", scan.cv, order=eqbank.WEIGHTS_JOINED)[0]["g1"]
    g = np.random.default_rng(6).uniform(0.0, 1.5, N).astype(F32)
    theirs = brainpy_run(bp.dyn.Expon(N, tau=given(form, tau)), "g", g)
    assert_bit_equal_but_fused(np.asarray(decay(g), F32), theirs)


@pytest.mark.parametrize("form, listed", [("Python float", None),
                                          ("bp.init.Constant", "tau"),
                                          ("filled array", "tau"), ("0-d array", "tau")])
def test_netscan_names_the_constants_read_at_run_time(form, listed):
    net = bp.DynSysGroup()
    net.initState = (0, 0)
    net.P = bp.dyn.Lif(N, tau=given(form, 8.5))
    net.proj = bp.dyn.FullProjAlignPostMg(
        pre=net.P, delay=None, comm=bp.dnn.EventCSRLinear(bp.conn.FixedProb(0.001, pre=N, post=N, seed=1), 0.5),
        syn=bp.dyn.Expon.desc(size=N, tau=given(form, 5.0)), out=bp.dyn.CUBA.desc(),
        post=net.P)
    cv = netscan(net, 0.0).cv
    assert cv.get(eqbank.RUN_TIME_CONSTANTS) == (listed and "tau tau1")
    assert cv["tau"] == 8.5 and cv["tau1"] == 5.0
