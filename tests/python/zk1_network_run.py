"""Whole E/I networks on zk1 fp32 against BrainPy's own run of the same network.

The chip side: the kit builds the network for zk1 fp32 (`zk1_spiking`) into an image
directory. The files are read back with their layouts written out here, not with the
kit's layout code: each NPU's program from the chip's instruction file (uop_96bit), and
tile 0's weight file, its source index words, its initial-value section (one memory line
per neuron, from which the neuron rows start) and its destination and weight entries.
The interpreter of `zk1_float32` runs NPU 0's 96-bit words step after step over those
lines, receiving in each step the weight
entries of the sources that spiked in the step before, in source order, and after every
step writes the step's dumps as the chip's tools lay them out (a spike-check file of the
neurons that fired, a weight-check file of the memory lines). The kit's result checker
(`zk1_verdict.bin2npy`) decodes them into the spikes, V and u compared here.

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
from zk1_float32 import Npu  # noqa: E402

from vexakit.BrainpyLib.netscan import netscan  # noqa: E402
from vexakit.BrainpyLib.zk1_spiking import zk1_config, zk1_spiking  # noqa: E402
from vexakit.BrainpyLib.zk1_verdict import zk1_verdict  # noqa: E402

F32 = np.float32
WEIGHT_REGISTERS = {10, 11}  # w1, w2: the weight words the weight phase receives
# A zk1 fp32 weight file of one tile of 16 NPUs of 1024 neurons: one index word per neuron
# place of the tile, then 16384 slots of one memory line (eight words) each, then the
# entries of four words. An index word is (start << 10) + count, the start counting
# 16-byte entries from the file's start: the first entry's address is its byte offset / 16.
TILE_NEURONS, INIT_SLOTS, LINE_WORDS, ENTRY_WORDS = 16 * 1024, 16384, 8, 4
# A chip's instruction file uop_96bit/uop_<c>.bin: one 4096-byte slot per NPU in use, NPU 0
# first; each statement a 16-byte record of four little-endian words, bits 31-0, 63-32 and
# 95-64 of its word, then 0.
PROGRAM_SLOT, RECORD_BYTES = 4096, 16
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


class WeightFile(NamedTuple):
    """Tile 0's weight file of a zk1 fp32 build, in its three sections."""

    index: np.ndarray  # one word per source: (start address << 10) + count
    lines: np.ndarray  # (neurons, 8): each neuron's slot of the initial-value section
    entries: np.ndarray  # (entries, 4)
    first_address: int  # the start address of the first entry


def weight_file(images, n: int) -> WeightFile:
    """weight/weight_0.bin of the image directory, read with the layout written out above."""
    words = np.fromfile(Path(images) / "weight" / "weight_0.bin", dtype="<u4")
    head = TILE_NEURONS + INIT_SLOTS * LINE_WORDS
    return WeightFile(words[:TILE_NEURONS],
                      words[TILE_NEURONS:head].reshape(INIT_SLOTS, LINE_WORDS)[:n],
                      words[head:].reshape(-1, ENTRY_WORDS), head * 4 // 16)


def npu_programs(images) -> list[list[str]]:
    """Each NPU's statement words (96 binary digits, most significant first), NPU 0 of
    chip 0 first, read from the chips' instruction files with the layout written out
    above. A slot ends at its last statement that is not all zeros."""
    programs = []
    files = sorted(Path(images, "uop_96bit").glob("uop_*.bin"),
                   key=lambda p: int(p.stem.split("_")[1]))
    for path in files:
        data = path.read_bytes()
        assert len(data) % PROGRAM_SLOT == 0, (path, len(data))
        for at in range(0, len(data), PROGRAM_SLOT):
            records = np.frombuffer(data[at:at + PROGRAM_SLOT], "<u4").reshape(-1, 4)
            assert not records[:, 3].any(), path  # the fourth word of a record is 0
            used = np.flatnonzero(records[:, :3].any(axis=1))
            records = records[:used[-1] + 1 if used.size else 0]
            programs.append([f"{int(r[2]):032b}{int(r[1]):032b}{int(r[0]):032b}"
                             for r in records])
    return programs


def write_dumps(results, step: int, lines, fired) -> None:
    """Tile 0's dumps of step `step` (from 1): spike_check_0.bin, a count word and the
    neurons that fired; weight_check_0.bin, 16384 memory lines, NPU 0's rows first."""
    folder = Path(results) / f"step{step}"
    ids = np.flatnonzero(fired)
    (folder / "spike_check").mkdir(parents=True)
    (folder / "spike_check" / "spike_check_0.bin").write_bytes(
        np.concatenate(([ids.size], ids)).astype("<u4").tobytes())
    dump = np.zeros((INIT_SLOTS, LINE_WORDS), dtype="<u4")
    dump[:len(lines)] = lines
    (folder / "weight_check").mkdir()
    (folder / "weight_check" / "weight_check_0.bin").write_bytes(dump.tobytes())


def chip_run(case: Case, scan=None, start_lines=None) -> ChipRun:
    """NPU 0 of a zk1 fp32 build of the network, its program read from the build's
    instruction file, run by the interpreter from the memory lines of its weight file, or
    from `start_lines(scan, lines)` where given, and decoded from its dumps by
    `zk1_verdict`."""
    scan = scan or scan_of(case)
    n = int(scan.neuron_num)
    hw = zk1_config({"Dtype": "fp32"}).hw_config
    if n > hw["Npu_NeuronNum"]:
        raise ValueError(f"{n} neurons do not fit NPU 0 ({hw['Npu_NeuronNum']})")
    sizes = [end - start for start, end in scan.index_map.values()]
    with tempfile.TemporaryDirectory() as d, bm.environment(dt=case.dt), _quiet():
        images, results = Path(d) / "img", Path(d) / "results"
        with contextlib.redirect_stdout(None):
            zk1_spiking(sizes, scan.parameterInit, scan.connection_matrix, scan.neuron_name,
                        scan.compiler_input, dict(hw)).gen_bin_data(images)
        programs = npu_programs(images)
        assert len(programs) == -(-n // hw["Npu_NeuronNum"])  # one program per NPU in use
        program = programs[0]
        file = weight_file(images, n)

        def words_of_step(step, fired):
            picked = [file.entries[start:start + count] for start, count in
                      (((file.index[j] >> 10) - file.first_address, file.index[j] & 0x3FF)
                       for j in np.flatnonzero(fired))]
            if not picked:
                return np.zeros((0, 3), dtype=np.uint32)
            got = np.concatenate(picked)
            return np.stack([got[:, 2], got[:, 0], got[:, 1]], axis=1)

        lines = file.lines if start_lines is None else start_lines(scan, file.lines)
        npu = Npu(program, lines)
        npu.run(case.steps, words_of_step,
                lambda step, state, fired: write_dumps(results, step + 1, state, fired))
        hw_s, hw_v = zk1_verdict(images, results, case.steps).bin2npy(print_log=False)
        hw_u = np.load(results / "hw_u.npy")
    return ChipRun(hw_s[1:, :n] == 1, hw_v[1:, :n].astype(F32), hw_u[1:].astype(F32),
                   program, npu.membrane_reads, np.array(lines, dtype=np.uint32))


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
