"""Whole E/I networks on zk1 fp32 against BrainPy's own run of the same network.

The chip side: the kit builds the network for zk1 fp32 (`zk1_spiking`) into an image
directory, which the kit's interpreter (`vexakit.interp.zk1`) runs from its files alone:
each NPU's program from the chip's instruction file (uop_96bit), the weight files' source
index words, initial-value sections (one memory line per neuron, from which the neuron
rows start) and destination and weight entries; in each step the weight entries of the
sources that spiked in the step before, in source order. After every step the step's
dumps are written as the chip's tools lay them out (a spike-check file of the neurons
that fired, a weight-check file of the memory lines), and the kit's result checker
(`zk1_verdict.bin2npy`) decodes them into the spikes, V and u compared here: dump step k
holds the state after k updates, BrainPy's monitor row k - 1.

The BrainPy side: the same network built after `bp.math.random.seed(seed)`, so that its
initial states are those netscan drew, run by `DSRunner`: its update runs the projections,
then the populations with the constant input current the chip gets. No delays.

`compare(case)` steps both and returns a `Match`.
"""

from __future__ import annotations

import contextlib
import logging
import os
import tempfile
from pathlib import Path
from typing import NamedTuple

os.environ.setdefault("JAX_PLATFORMS", "cpu")

import brainpy as bp  # noqa: E402
import brainpy.math as bm  # noqa: E402
import numpy as np  # noqa: E402
from projection_forms import project  # noqa: E402
from table_networks import chip_models, model_network  # noqa: E402

from vexakit.BrainpyLib.netscan import netscan  # noqa: E402
from vexakit.BrainpyLib.zk1_spiking import zk1_config, zk1_spiking  # noqa: E402
from vexakit.BrainpyLib.zk1_verdict import zk1_verdict  # noqa: E402
from vexakit.interp.zk1 import Zk1Chip  # noqa: E402

F32 = np.float32
WEIGHT_REGISTERS = {10, 11}  # w1, w2: the weight words the weight phase receives
LIF = dict(V_rest=-60.0, V_th=-50.0, V_reset=-60.0, tau=20.0,
           V_initializer=bp.init.Normal(-55.0, 2.0))


class Case(NamedTuple):
    """An E/I network: populations of `model` (80 + 20 neurons by default), a synapse
    group per presynaptic population (Expon, tau 5 and 10 ms), output `out` with the
    weights (E, I) and, for COBA, reversal potentials 0 and -80 mV."""

    model: type
    params: dict
    out: str
    weights: tuple
    current: float
    dt: float = 0.1
    steps: int = 300
    seed: int = 7
    sizes: tuple = (80, 20)
    prob: float = 0.1
    form: str = "FullProjAlignPostMg"  # the projections' BrainPy form (projection_forms)
    V_reset: float | None = None  # V after a spike, where params do not say it

    @property
    def reset(self) -> float:
        if self.V_reset is not None:
            return self.V_reset
        return float(self.params.get("V_reset", self.params.get("c", -65.0)))


CASES = {
    "Lif CUBA": Case(bp.dyn.Lif, LIF, "CUBA", (1.0, -4.0), 12.0),
    "Lif COBA": Case(bp.dyn.Lif, LIF, "COBA", (0.2, 2.0), 12.0),
    # dt 0.125 ms: BrainPy's float32 clock is exact, so tau_ref is a whole number of steps.
    "LifRef 5 ms": Case(bp.dyn.LifRef, dict(LIF, tau_ref=5.0), "COBA", (0.2, 2.0), 20.0,
                        dt=0.125),
    "LifRef 2.5 ms": Case(bp.dyn.LifRef, dict(LIF, tau_ref=2.5), "COBA", (0.2, 2.0), 20.0,
                          dt=0.125),
    "Izhikevich euler": Case(bp.dyn.Izhikevich, dict(method="euler"), "CUBA", (2.0, -6.0),
                             10.0),
    # u integrates on while V is held, and gains d at the spike.
    "IzhikevichRef euler 2.5 ms": Case(bp.dyn.IzhikevichRef, dict(method="euler", tau_ref=2.5),
                                       "CUBA", (2.0, -6.0), 10.0, dt=0.125),
}


def table_case(name: str) -> Case:
    """The whole-network run of the table's model `name` on zk1 fp32 (`table_networks`):
    200 steps of 80 + 20 neurons at dt 0.125 ms (where BrainPy's float32 clock holds a
    5 ms refractory period for 40 whole steps), CUBA."""
    n = model_network(name, dt=0.125, steps=200, tau_ref=5.0)
    params = dict(n.params, V_initializer=bp.init.Normal(*n.V_init))
    return Case(n.model, params, "CUBA", (n.weights[0], -n.weights[1]), n.current, dt=n.dt,
                steps=n.steps, V_reset=n.V_reset)


# Every model zk1 computes, by name, each run whole from the table.
TABLE_MODELS = chip_models("zk1")
# The refractory periods at dt 0.1 ms, where BrainPy's float32 clock ties with tau_ref.
TIES = {
    "LifRef 5 ms, dt 0.1": CASES["LifRef 5 ms"]._replace(dt=0.1),
    "LifRef 2.5 ms, dt 0.1": CASES["LifRef 2.5 ms"]._replace(dt=0.1),
}


class EINet(bp.DynSysGroup):
    """The network as a user writes it: projections, then populations with the input."""

    def __init__(self, case: Case):
        super().__init__()
        self.initState = (0, case.seed)
        self.current = case.current
        self.E = case.model(case.sizes[0], **case.params)
        self.I = case.model(case.sizes[1], **case.params)
        self.projections = []
        pops = (("E", self.E, case.weights[0], 5.0, 0.0), ("I", self.I, case.weights[1], 10.0,
                                                           -80.0))
        for k, (pre_name, pre, w, tau, E) in enumerate(pops):
            for post_name, post in (("E", self.E), ("I", self.I)):
                out = bp.dyn.COBA.desc(E=E) if case.out == "COBA" else bp.dyn.CUBA.desc()
                conn = bp.conn.FixedProb(case.prob, pre=pre.num, post=post.num,
                                         seed=case.seed + len(self.projections))
                name = f"{pre_name}2{post_name}"
                setattr(self, name, project(case.form, pre, post, conn, w, tau, out))
                self.projections.append(name)

    def update(self):
        for name in self.projections:
            getattr(self, name)()
        self.E(self.current)
        self.I(self.current)


def _network(case: Case) -> EINet:
    # BrainPy's default names count from where the tests before left them; a name one of
    # their networks still holds once failed this construction (UniqueNameError).
    bm.clear_name_cache()
    bm.random.seed(case.seed)
    return EINet(case)


def brainpy_run(case: Case):
    """(spikes, V, u): BrainPy's DSRunner run, one row per step; u is None for a model
    without it."""
    with bm.environment(dt=case.dt):
        net = _network(case)
        names = ("spike", "V", "u") if hasattr(net.E, "u") else ("spike", "V")
        runner = bp.DSRunner(net, monitors={f"{p}.{v}": getattr(getattr(net, p), v)
                                            for p in ("E", "I") for v in names},
                             progress_bar=False)
        runner.run(case.steps * case.dt)
    mon = runner.mon
    both = {v: np.concatenate([mon[f"E.{v}"], mon[f"I.{v}"]], axis=1) for v in names}
    return (both["spike"].astype(bool), both["V"].astype(F32),
            both["u"].astype(F32) if "u" in both else None)


def scan_of(case: Case):
    with bm.environment(dt=case.dt), _quiet():
        return netscan(_network(case), case.current)


@contextlib.contextmanager
def _quiet():
    """The scans warn where the chip keeps forward Euler; the cases choose their methods."""
    logger = logging.getLogger("vexakit")
    level = logger.level
    logger.setLevel(logging.ERROR)
    try:
        yield
    finally:
        logger.setLevel(level)


class ChipRun(NamedTuple):
    """What `zk1_verdict` decodes from the run's dumps, steps 1 to T as rows 0 to T - 1."""

    spikes: np.ndarray  # (steps, neurons)
    V: np.ndarray
    u: np.ndarray  # word 5 of each line: the first state beside V, where the model has one
    program: list  # NPU 0's statement words
    membrane_reads: set  # registers the membrane phase reads
    start_lines: np.ndarray  # the memory lines the run started from


def write_dumps(results, step: int, dumps) -> None:
    """The dumps of step `step` (from 1): each tile's spike_check and weight_check file."""
    folder = Path(results) / f"step{step}"
    (folder / "spike_check").mkdir(parents=True)
    (folder / "weight_check").mkdir()
    for t, (spike, lines) in enumerate(dumps):
        (folder / "spike_check" / f"spike_check_{t}.bin").write_bytes(spike.tobytes())
        (folder / "weight_check" / f"weight_check_{t}.bin").write_bytes(lines.tobytes())


def chip_run(case: Case, scan=None, start_lines=None) -> ChipRun:
    """A zk1 fp32 build of the network run by the kit's interpreter from its image
    directory (the memory lines of its weight files, or `start_lines(scan, lines)` where
    given) and decoded from its dumps by `zk1_verdict`."""
    scan = scan or scan_of(case)
    n = int(scan.neuron_num)
    hw = zk1_config({"Dtype": "fp32"}).hw_config
    sizes = [end - start for start, end in scan.index_map.values()]
    with tempfile.TemporaryDirectory() as d, bm.environment(dt=case.dt), _quiet():
        images, results = Path(d) / "img", Path(d) / "results"
        with contextlib.redirect_stdout(None):
            zk1_spiking(sizes, scan.parameterInit, scan.connection_matrix, scan.neuron_name,
                        scan.compiler_input, dict(hw)).gen_bin_data(images)
        lines = None
        if start_lines is not None:
            built = Zk1Chip(images).tile_lines.reshape(-1, 8)[:n]
            lines = start_lines(scan, built.copy())
        chip = Zk1Chip(images, lines=lines)
        chip.run(case.steps, lambda step, state, fired: write_dumps(
            results, step + 1, chip.dumps(state, fired)))
        hw_s, hw_v = zk1_verdict(images, results, case.steps).bin2npy(print_log=False)
        hw_u = np.load(results / "hw_u.npy")
    return ChipRun(hw_s[1:, :n] == 1, hw_v[1:, :n].astype(F32), hw_u[1:].astype(F32),
                   chip.programs[0], chip.membrane_reads,
                   np.array(chip.npu.rows if lines is None else lines, dtype=np.uint32))


def holds(spikes, V, reset: float) -> list[int]:
    """The observed refractory holds: for each spike followed by a later free step, the
    number of steps right after it whose V stays exactly at the reset value."""
    steps = len(spikes)
    found = set()
    for s, i in zip(*np.nonzero(spikes)):
        k = 0
        while s + 1 + k < steps and V[s + 1 + k, i] == F32(reset):
            k += 1
        if s + 1 + k < steps:
            found.add(k)
    return sorted(found)


class Match(NamedTuple):
    steps: int
    same_steps: int  # steps whose rasters are identical
    first_difference: int | None  # the first step whose rasters differ
    max_dV: float  # the largest |dV| before it
    max_du: float | None  # the largest |du| before it, for a model with u
    chip_spikes: int
    brainpy_spikes: int
    chip_holds: list
    brainpy_holds: list
    reads_weights: bool  # whether the membrane phase reads the weight words (R10, R11)


def compare(case: Case, start_lines=None) -> Match:
    chip = chip_run(case, start_lines=start_lines)
    spikes, V, u = brainpy_run(case)
    same = np.all(chip.spikes == spikes, axis=1)
    first = None if same.all() else int(np.argmin(same))
    before = slice(0, case.steps if first is None else first)

    def largest(a, b):
        return float(np.abs(a[before].astype(np.float64) - b[before]).max(initial=0.0))

    return Match(case.steps, int(same.sum()), first, largest(chip.V, V),
                 None if u is None else largest(chip.u, u),
                 int(chip.spikes.sum()), int(spikes.sum()),
                 holds(chip.spikes, chip.V, case.reset), holds(spikes, V, case.reset),
                 bool(WEIGHT_REGISTERS & chip.membrane_reads))
