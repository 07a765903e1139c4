"""The zk2 networks of the whole-network tests: the E/I networks (`NetworkSpec`,
`NETWORKS`) and BrainPy's run beside a chip run (`run_beside_brainpy`, `Comparison`).
`zk2_image_run` steps the image directories a build writes with the kit's interpreter.

A network is built once, right after `bp.math.random.seed(seed)` (the seed of its
`initState`, so that netscan draws the very initial states the populations hold), and run
twice: on the chip (`chip_run(scan)`), and in BrainPy, `DSRunner` over the network's
`update(inp)`, `inp` the constant input current the chip gets (netscan's `I_input`).
"""

from __future__ import annotations

import os
from collections import Counter
from dataclasses import dataclass, field
from typing import Callable

os.environ.setdefault("JAX_PLATFORMS", "cpu")

import brainpy as bp  # noqa: E402
import brainpy.math as bm  # noqa: E402
import numpy as np  # noqa: E402
from brainpy.dyn.base import NeuDyn  # noqa: E402
from projection_forms import project  # noqa: E402
from table_networks import chip_models, model_network  # noqa: E402

from vexakit.BrainpyLib.netscan import netscan  # noqa: E402

F32 = np.float32
CONFIG = {"Base": 1, "Split": 1, "Dtype": "fp32"}


def populations(net):
    return list(net.nodes().subset(NeuDyn).values())


# --- comparison ---------------------------------------------------------------------------

def _holds(spikes: np.ndarray, V: np.ndarray) -> Counter:
    """How many steps each neuron's V stays exactly as its spike left it, per spike (a
    spike whose hold reaches the end of the run is not counted)."""
    holds = Counter()
    T = len(spikes)
    for neuron in range(spikes.shape[1]):
        for s in np.flatnonzero(spikes[:, neuron]):
            k = 0
            while s + k + 1 < T and V[s + k + 1, neuron] == V[s, neuron] \
                    and not spikes[s + k + 1, neuron]:
                k += 1
            if s + k + 1 < T:
                holds[k] += 1
    return holds


def _range(counts: Counter) -> str:
    if not counts:
        return "-"
    lo, hi = min(counts), max(counts)
    return str(lo) if lo == hi else f"{lo}-{hi}"


@dataclass
class Comparison:
    """Rasters (steps x neurons, bool) and V (float32) of the chip and of BrainPy."""

    name: str
    chip_spikes: np.ndarray
    chip_V: np.ndarray
    bp_spikes: np.ndarray
    bp_V: np.ndarray
    dt: float = 0.1

    @property
    def steps(self) -> int:
        return len(self.bp_spikes)

    @property
    def identical_steps(self) -> int:
        return int(np.count_nonzero(np.all(self.chip_spikes == self.bp_spikes, axis=1)))

    @property
    def first_difference(self) -> int | None:
        differ = np.flatnonzero(np.any(self.chip_spikes != self.bp_spikes, axis=1))
        return int(differ[0]) if differ.size else None

    @property
    def max_dV_before(self) -> float:
        """Largest |dV| over the steps before the rasters first differ."""
        end = self.first_difference
        end = self.steps if end is None else end
        if end == 0:
            return 0.0
        return float(np.max(np.abs(self.chip_V[:end].astype(float) - self.bp_V[:end])))

    @property
    def spike_counts(self) -> tuple[int, int]:
        return int(self.chip_spikes.sum()), int(self.bp_spikes.sum())

    @property
    def rates(self) -> tuple[float, float]:
        """Mean firing rates (Hz) of the chip and of BrainPy."""
        seconds = self.steps * self.dt / 1000.0
        n = self.bp_spikes.shape[1]
        return tuple(c / n / seconds for c in self.spike_counts)

    @property
    def holds(self) -> tuple[Counter, Counter]:
        return _holds(self.chip_spikes, self.chip_V), _holds(self.bp_spikes, self.bp_V)

    def row(self) -> list[str]:
        first = self.first_difference
        chip_hold, bp_hold = self.holds
        return [self.name, f"{self.identical_steps}/{self.steps}",
                "-" if first is None else str(first), f"{self.max_dV_before:.3g}",
                "{}/{}".format(*self.spike_counts), f"{_range(chip_hold)}/{_range(bp_hold)}"]


HEADER = ["network", "steps identical", "first differing step", "max |dV| before",
          "spikes chip/BrainPy", "hold chip/BrainPy"]


# --- networks -----------------------------------------------------------------------------

@dataclass
class NetworkSpec:
    """An E/I network as BrainPy's documentation writes one: populations E and I of one
    neuron model (with a third size, a second inhibitory population J), Expon synapses
    with a COBA or CUBA output from each sending population to every population,
    projections before neurons and no delays; the projections in the BrainPy form `form`
    (`projection_forms`)."""

    name: str
    model: Callable
    params: dict = field(default_factory=dict)
    output: str = "COBA"
    weights: tuple[float, float] = (0.6, 6.7)   # E and I synapses (CUBA: I's is negated)
    I_input: float = 20.0
    steps: int = 300
    sizes: tuple[int, ...] = (80, 20)  # E, I (and a second inhibitory population J)
    prob: float = 0.1
    seed: int = 42
    dt: float = 0.1
    V_init: tuple[float, float] | None = None   # Normal(mean, std) of the initial V
    config: dict = field(default_factory=lambda: dict(CONFIG))  # Base, Split, Dtype
    senders: tuple[str, ...] = ("E", "I", "J")   # the populations that project
    form: str = "FullProjAlignPostMg"

    def build(self) -> bp.DynSysGroup:
        return _EINet(self)


class _EINet(bp.DynSysGroup):
    # Populations by position: the first excitatory, every later one inhibitory.
    NAMES = ("E", "I", "J")

    def __init__(self, spec: NetworkSpec):
        super().__init__()
        self.initState = (0, spec.seed)
        params = dict(spec.params)
        if spec.V_init is not None:
            params["V_initializer"] = bp.init.Normal(*spec.V_init)
        pops = [spec.model(size, **params) for size in spec.sizes]
        for name, pop in zip(self.NAMES, pops):
            setattr(self, name, pop)
        self.pop_names = self.NAMES[:len(pops)]
        we, wi = spec.weights
        if spec.output == "COBA":
            outs = (bp.dyn.COBA.desc(E=0.0), bp.dyn.COBA.desc(E=-80.0))
        else:
            outs = (bp.dyn.CUBA.desc(), bp.dyn.CUBA.desc())
            wi = _negated(wi)
        self.projections = []
        for i, pre in enumerate(pops):
            if self.NAMES[i] not in spec.senders:
                continue
            w, tau, out = (we, 5.0, outs[0]) if i == 0 else (wi, 10.0, outs[1])
            for j, post in enumerate(pops):
                k = i * len(pops) + j
                conn = bp.conn.FixedProb(spec.prob, pre=pre.num, post=post.num,
                                         seed=spec.seed + k)
                proj = project(spec.form, pre, post, conn, w, tau, out, _syn_method(spec))
                setattr(self, f"proj{k}", proj)
                self.projections.append(proj)

    def update(self, inp):
        for proj in self.projections:
            proj()
        for name in self.pop_names:
            getattr(self, name)(inp)


def _negated(weight):
    """-weight: a number, or a BrainPy initializer (bp.init.Uniform, ...) whose draws are
    negated."""
    if isinstance(weight, bp.init.Initializer):
        return lambda shape, dtype=None: -bm.as_jax(weight(shape, dtype))
    return -weight


def _syn_method(spec: NetworkSpec) -> str:
    return spec.params.get("method", "exp_auto")


def run_beside_brainpy(spec: NetworkSpec, chip_run) -> Comparison:
    """The network of `spec` built once (dt set, BrainPy's generator seeded), scanned, run
    by `chip_run(scan)` -> (spikes, V), steps x neurons in the scan's order, and by
    BrainPy's DSRunner, `spec.steps` steps each."""
    old_dt = bm.get_dt()
    bm.set_dt(spec.dt)
    try:
        bm.random.seed(spec.seed)
        net = spec.build()
        scan = netscan(net, spec.I_input)
        chip_spikes, chip_V = chip_run(scan)
        pops = {p.name: p for p in populations(net)}
        order = [pops[name] for name in scan.index_map]
        monitors = {}
        for k, pop in enumerate(order):
            monitors[f"p{k}.spike"] = pop.spike
            monitors[f"p{k}.V"] = pop.V
        runner = bp.DSRunner(net, monitors=monitors, progress_bar=False)
        runner.run(inputs=np.full(spec.steps, spec.I_input, F32))
        bp_spikes = np.concatenate([runner.mon[f"p{k}.spike"] for k in range(len(order))], 1)
        bp_V = np.concatenate([runner.mon[f"p{k}.V"] for k in range(len(order))], 1)
    finally:
        bm.set_dt(old_dt)
    return Comparison(spec.name, np.asarray(chip_spikes, bool), np.asarray(chip_V, F32),
                      bp_spikes.astype(bool), np.asarray(bp_V, F32), spec.dt)


LIF = dict(V_rest=-60.0, V_th=-50.0, V_reset=-60.0, tau=20.0)
# The networks of the comparison table, by name.
NETWORKS = {spec.name: spec for spec in (
    NetworkSpec("Lif CUBA", bp.dyn.Lif, LIF, output="CUBA", weights=(1.6, 9.0),
                V_init=(-55.0, 2.0)),
    NetworkSpec("Lif COBA", bp.dyn.Lif, LIF, I_input=12.0, weights=(0.3, 3.0),
                V_init=(-55.0, 2.0)),
    NetworkSpec("Izhikevich euler", bp.dyn.Izhikevich, dict(method="euler"), output="CUBA",
                weights=(0.1, 1.0), I_input=10.0),
    NetworkSpec("ExpIF euler", bp.dyn.ExpIF, dict(method="euler"), weights=(0.3, 3.0),
                I_input=3.0, V_init=(-65.0, 3.0)),
    NetworkSpec("AdExIF euler", bp.dyn.AdExIF, dict(method="euler"), weights=(0.3, 3.0),
                I_input=5.0, V_init=(-65.0, 3.0)),
    # tau_ref 5 and 2.5 ms at dt 0.1 ms: ties of BrainPy's float32 clock, 49 or 50 (24 or
    # 25) steps held by the spike's time.
    NetworkSpec("LifRef 5 ms", bp.dyn.LifRef, dict(LIF, tau_ref=5.0), V_init=(-55.0, 2.0),
                steps=600),
    NetworkSpec("LifRef 2.5 ms", bp.dyn.LifRef, dict(LIF, tau_ref=2.5), V_init=(-55.0, 2.0),
                steps=600),
    NetworkSpec("IzhikevichRef euler", bp.dyn.IzhikevichRef, dict(method="euler", tau_ref=5.0),
                output="CUBA", weights=(0.1, 1.0), I_input=10.0, steps=600),
    # At dt 0.125 ms BrainPy's clock has no tie to differ at.
    NetworkSpec("IzhikevichRef euler, dt 0.125", bp.dyn.IzhikevichRef,
                dict(method="euler", tau_ref=5.0), output="CUBA", weights=(0.1, 1.0),
                I_input=10.0, steps=600, dt=0.125),
    NetworkSpec("HH COBA", bp.dyn.HH, {}, weights=(0.03, 0.3), I_input=5.0),
    NetworkSpec("AdQuaIF euler", bp.dyn.AdQuaIF, dict(method="euler"), weights=(0.3, 3.0),
                I_input=30.0, V_init=(-65.0, 3.0)),
    # The refractory forms of the other families, held by the clock at Base 1.
    NetworkSpec("ExpIFRef euler", bp.dyn.ExpIFRef, dict(method="euler", tau_ref=5.0),
                weights=(0.3, 3.0), I_input=3.0, V_init=(-65.0, 3.0), steps=600),
    NetworkSpec("AdExIFRef euler", bp.dyn.AdExIFRef, dict(method="euler", tau_ref=5.0),
                weights=(0.3, 3.0), I_input=6.0, V_init=(-65.0, 3.0), steps=600),
    NetworkSpec("AdQuaIFRef euler", bp.dyn.AdQuaIFRef, dict(method="euler", tau_ref=5.0),
                weights=(0.3, 3.0), I_input=30.0, V_init=(-65.0, 3.0), steps=600),
    NetworkSpec("LifRefLTC euler", bp.dyn.LifRefLTC, dict(LIF, tau_ref=5.0, method="euler"),
                V_init=(-55.0, 2.0), steps=600),
)}
# Networks the table shows beside them: the counter at BrainPy's tie, and long runs.
SHOWN = {spec.name: spec for spec in (
    # Its rasters part at step 560, as BrainPy's own runs of it do on CPUs with and without
    # fused multiply-add (XLA rounds a product and a sum once where the CPU has it, the chip
    # each): HH amplifies a rounding, so this run is shown, not asserted.
    NetworkSpec("HH COBA, 1000 steps", bp.dyn.HH, {}, weights=(0.03, 0.3), I_input=5.0,
                steps=1000),
)}
# Networks BrainPy integrates otherwise than the chip (the kit warns): rates compared.
WARNED = {spec.name: spec for spec in (
    NetworkSpec("Izhikevich exp_auto", bp.dyn.Izhikevich, {}, output="CUBA",
                weights=(0.1, 1.0), I_input=10.0, steps=1000),
)}


def table_network(name: str) -> NetworkSpec:
    """The whole-network run of the table's model `name` on zk2 (`table_networks`): 200
    steps of 80 + 20 neurons, CUBA, a refractory model held 5 ms (a tie of BrainPy's
    float32 clock at dt 0.1 ms, which the chip follows)."""
    n = model_network(name, dt=0.1, steps=200, tau_ref=5.0)
    return NetworkSpec(f"{name}, from the table", n.model, n.params, output="CUBA",
                       weights=n.weights, I_input=n.current, steps=n.steps, V_init=n.V_init,
                       dt=n.dt)


# Every model zk2 computes, by name, each run whole from the table.
TABLE_MODELS = chip_models("zk2")
