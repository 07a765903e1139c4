"""One compiled zk2 step on float32 registers against BrainPy's own step of the same
population, from random in-range states: what the chip computes for a network, beside
what the user's BrainPy network computes.

`neuron_case(model, method, n, seed)` and `synapse_case(output, method, n, seed)` return a
`Match`: the largest |dV| over the states where both decide alike, the number of differing
spike decisions and, for synapses, the largest |dg|. `today=True` compiles the record as
the kit did before it read integration methods and the step's order (forward Euler, the
current reading the synapse as the step found it), for comparison.
"""

from __future__ import annotations

import os
from types import SimpleNamespace
from typing import NamedTuple

os.environ.setdefault("JAX_PLATFORMS", "cpu")

import brainpy as bp  # noqa: E402
import brainpy.math as bm  # noqa: E402
import numpy as np  # noqa: E402
import zk2_float32  # noqa: E402
from model_table import BRAINPY_CLASSES, state_ranges  # noqa: E402

from vexakit.BrainpyLib import eqbank, models  # noqa: E402
from vexakit.BrainpyLib.netscan import getAttribute, netscan  # noqa: E402

DT = 0.1
F32 = np.float32

LIF = dict(V_rest=-60.0, V_th=-50.0, V_reset=-60.0, tau=20.0)
# model -> (BrainPy class, parameters, ranges of the states and of the input current I):
# every model of the table that zk2 computes and BrainPy ships, with BrainPy's defaults.
MODELS = {name: (cls, {}, state_ranges(cls(1))) for name, cls in BRAINPY_CLASSES.items()
          if models.NEURONS[name].runs_on("zk2")}
# The population the synapse cases drive.
SYNAPSE_TARGET = (bp.dyn.LifRef, dict(LIF, tau_ref=5.0),
                  dict(V=(-70.0, -48.0), I=(-10.0, 20.0)))


class Match(NamedTuple):
    max_dV: float
    spikes_differ: int
    max_dg: float = 0.0


def _network(cls, params, n, method, *projections):
    bm.random.seed(0)
    net = bp.DynSysGroup()
    net.initState = (0, 0)
    net.P = cls(n, method=method, **params)
    for k, (tau, out) in enumerate(projections):
        pre = net.P
        if k:
            pre = cls(n, method=method, **params)
            setattr(net, f"Q{k}", pre)
        conn = bp.conn.FixedProb(0.1, pre=n, post=n, seed=k + 1)
        setattr(net, f"proj{k}", bp.dyn.FullProjAlignPostMg(
            pre=pre, delay=None, comm=bp.dnn.EventCSRLinear(conn, 0.5),
            syn=bp.dyn.Expon.desc(size=n, tau=tau, method=method), out=out, post=net.P))
    return net


def _compiled(scan, today: bool):
    if not today:
        return zk2_float32.compile_point(scan.compiler_input)
    cv = {k: x for k, x in scan.cv.items() if k != "syn_name" and "method" not in k}
    syn, out = scan.syn_name, scan.out_name
    groups = eqbank.g if len(scan.synapse_dict) > 1 else eqbank.g_single
    record = SimpleNamespace(cv=scan.cv, remaining_params=scan.remaining_params,
                             v_func=eqbank.v(scan.neuron_name, cv), i_func=eqbank.i(out, cv),
                             g_func=groups(syn, cv), neuron_num=scan.neuron_num, nConn=0)
    return zk2_float32.compile_point(record)


def _draw(ranges, n, rng):
    return {k: rng.uniform(lo, hi, n).astype(F32) for k, (lo, hi) in ranges.items()}


def _brainpy_step(group, state, x):
    for name in group.integral.variables:
        getattr(group, name).value = bm.asarray(state[name])
    bp.share.save(t=0.0, dt=DT, i=0)
    group(x)
    return np.asarray(group.V.value), np.asarray(group.spike.value)


def _chip_decisions(model, cv, start_V, out):
    """(V after the step and its reset, spike decisions) of the chip's results `out`."""
    V = out["V"]
    V_th = F32(cv["V_th"])
    described = models.NEURONS[model]
    if described.spike == models.CROSSING:  # spikes where V crosses the threshold upward
        spike = (start_V < V_th) & (V >= V_th)
    else:
        spike = V >= V_th
    if described.reset is None:
        return V, spike
    return np.where(spike, F32(cv[described.reset.potential]), V), spike


def neuron_case(model: str, method: str, n: int = 1000, seed: int = 0,
                today: bool = False) -> Match:
    """One step of `n` neurons of `model` integrated by BrainPy with `method`."""
    cls, params, ranges = MODELS[model]
    net = _network(cls, params, n, method)
    scan = netscan(net, 0.0)
    compiled = _compiled(scan, today)
    state = _draw(ranges, n, np.random.default_rng(seed))
    out = zk2_float32.step(compiled, state)
    V_chip, spike_chip = _chip_decisions(model, scan.cv, state["V"], out)
    V_bp, spike_bp = _brainpy_step(net.P, state, bm.asarray(state["I"]))
    same = spike_chip == spike_bp
    return Match(float(np.max(np.abs(V_chip[same] - V_bp[same]), initial=0.0)),
                 int(np.count_nonzero(~same)))


def synapse_case(output: str, method: str, n: int = 1000, seed: int = 0,
                 today: bool = False, model: str | None = None) -> Match:
    """One step of `n` neurons receiving two Expon synapse groups through `output`
    ("COBA": reversal potentials 0 and -80 mV; "CUBA"), in BrainPy's default order: LifRef
    neurons, or those of the table's `model` (BrainPy's defaults, its states drawn as
    `neuron_case` draws them)."""
    cls, params, ranges = SYNAPSE_TARGET if model is None else MODELS[model]
    outs = ([bp.dyn.COBA.desc(E=0.0), bp.dyn.COBA.desc(E=-80.0)] if output == "COBA"
            else [bp.dyn.CUBA.desc(), bp.dyn.CUBA.desc()])
    net = _network(cls, params, n, method, (5.0, outs[0]), (10.0, outs[1]))
    scan = netscan(net, 0.0)
    compiled = _compiled(scan, today)
    rng = np.random.default_rng(seed)
    states = {k: r for k, r in ranges.items() if k != "I"}
    state = _draw(states | dict(g1=(0.0, 1.5), w1=(0.0, 1.0)), n, rng)
    weight = (0.0, 1.0) if output == "COBA" else (-1.0, 0.0)  # the second group inhibits
    state.update(_draw(dict(g2=(0.0, 1.5), w2=weight), n, rng))
    state["I"] = np.zeros(n, F32)
    # The synapse block has added the step's weights into each conductance (one line of
    # summed weights) before the neuron block runs.
    chip_state = dict(state)
    if "w1" not in compiled.registers:
        for g, w in (("g1", "w1"), ("g2", "w2")):
            chip_state[g] = F32(state[g]) + F32(state[w])
    out = zk2_float32.step(compiled, chip_state)
    V_chip, spike_chip = _chip_decisions(model or "LifRef", scan.cv, state["V"], out)

    syns = [getAttribute(proj, "syn") for proj in (net.proj0, net.proj1)]
    for syn, g, w in zip(syns, ("g1", "g2"), ("w1", "w2")):
        syn.g.value = bm.asarray(state[g])
        syn.add_current(bm.asarray(state[w]))  # the projections' part of the step
    V_bp, spike_bp = _brainpy_step(net.P, state, 0.0)
    same = spike_chip == spike_bp
    dg = max(float(np.max(np.abs(out[g] - np.asarray(syn.g.value))))
             for syn, g in zip(syns, ("g1", "g2")))
    return Match(float(np.max(np.abs(V_chip[same] - V_bp[same]), initial=0.0)),
                 int(np.count_nonzero(~same)), dg)
