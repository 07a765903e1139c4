"""Measures how far a faithful chip run parts from BrainPy's run of the same network: the
figures behind the README's "What the tolerance means".

Each network (an E/I network of one model family, 800 + 200 neurons or more, each neuron
receiving about 20 synapses, 2 % of a thousand at any size, whose weights BrainPy draws
from a uniform distribution) is built by the kit and stepped from its image directory with the
kit's interpreters of the chip's instructions (vexakit.interp, through
tests/python/zk2_image_run.py and tests/python/zk1_network_run.py). BrainPy runs it twice, as XLA compiles it on
this CPU (with fused multiply-add where the CPU has it: a product and a sum rounded once)
and, in a child process, without (XLA_FLAGS=--xla_cpu_max_isa=AVX: each rounded, as the
chip does). Printed per network: the spikes, the steps whose rasters agree, the largest
|dV| of the chip against each BrainPy run and of the two BrainPy runs against each other,
each up to the first step whose rasters differ, and the steps the result checker's default
tolerance (`max_diff` 0.001 mV) flags.

    PYTHONPATH=python python3 tools/tolerance_table.py [name ...]

The README's recipe for `max_diff` (50 times BrainPy's own difference, with against
without FMA) rests on a wider sweep: each of the README's models at inputs from half to
one and a half of its own, and Izhikevich networks at low inputs for long runs (slow
upswings), each line of its figures appended to OUT as it is measured (a sweep stopped
goes on where it stopped), then summed up by model against the recipe's bound:

    PYTHONPATH=python python3 tools/tolerance_table.py --sweep OUT
    PYTHONPATH=python python3 tools/tolerance_table.py --summary OUT

Not part of `make test`: a run takes a few minutes, the sweep an hour or two.
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import time
from dataclasses import replace
from pathlib import Path

os.environ.setdefault("JAX_PLATFORMS", "cpu")
NO_FMA = "--xla_cpu_max_isa=AVX"

TESTS = Path(__file__).resolve().parents[1] / "tests" / "python"
sys.path.insert(0, str(TESTS))

import brainpy as bp  # noqa: E402
import numpy as np  # noqa: E402
import zk1_network_run as zk1  # noqa: E402
from zk2_image_run import build_images, run_images  # noqa: E402
from zk2_image_table import print_table  # noqa: E402
from zk2_network_run import NETWORKS, run_beside_brainpy  # noqa: E402

DEFAULT_MAX_DIFF = 1e-3  # the result checker's default tolerance on V, in mV
STEPS = 500


def uniform(weight: float, scale: float = 1.0):
    """Weights drawn from 0 to `scale` x `weight` (or from that to 0, for a negative one)."""
    return bp.init.Uniform(min(0.0, scale * weight), max(0.0, scale * weight))


def zk2_network(name: str, n: int, scale: float = 1.0, **changes):
    """The small network `name` with n neurons (4:1), each receiving from about 2 % of a
    thousand (20 synapses) at any size, its weights drawn up to `scale` times the small
    network's."""
    spec = NETWORKS[name]
    # An NPU's 40960 weight rows hold 4096 neurons' 20 synapses each at Split 2.
    config = dict(spec.config, Split=2) if n > 2000 else spec.config
    return replace(spec, name=f"{name}, {n}", sizes=(n * 4 // 5, n // 5), prob=20 / n,
                   steps=STEPS, weights=tuple(uniform(w, scale) for w in spec.weights),
                   config=config, **changes)


def zk1_network(name: str, n: int = 1000, scale: float = 1.0, **params):
    case = zk1.CASES[name]
    return case._replace(sizes=(n * 4 // 5, n // 5), prob=20 / n, steps=STEPS,
                         weights=tuple(uniform(w, scale) for w in case.weights),
                         params=dict(case.params, **params))


# A spread of initial potentials, so that a population does not fire in step.
IZHIKEVICH_V = bp.init.Normal(-65.0, 5.0)
# (chip, family, network name, the network): zk2 fp32 at Base 1, zk1 fp32 on NPU 0 (which
# holds 1024 neurons).
RUNS = [("zk2", family, f"{name}, {n}", lambda name=name, n=n, kw=kw: zk2_network(name, n, **kw))
        for family, name, sizes, kw in (
            ("Lif", "Lif CUBA", (1000,), {}), ("Lif", "Lif COBA", (1000, 4000), {}),
            ("Lif", "LifRef 5 ms", (1000,), {}),
            ("Izhikevich", "Izhikevich euler", (1000, 4000), dict(V_init=(-65.0, 5.0))),
            ("Izhikevich", "IzhikevichRef euler", (1000,), dict(V_init=(-65.0, 5.0))),
            ("AdEx/AdQua", "ExpIF euler", (1000,), dict(scale=0.2)),
            ("AdEx/AdQua", "AdExIF euler", (1000,), dict(scale=0.2)),
            ("AdEx/AdQua", "AdQuaIF euler", (1000,), {}),
            ("HH", "HH COBA", (1000, 4000), {}))
        for n in sizes]


def strong_izhikevich(n: int, we: float, wi: float):
    """The Izhikevich network with weights drawn up to `we` and down to -`wi`: its neurons
    fire fast, and forward Euler amplifies a rounding in their upswing step after step."""
    return replace(zk2_network("Izhikevich euler", n, V_init=(-65.0, 5.0)),
                   name=f"Izhikevich euler, {n}, weights up to {we:g} and -{wi:g}",
                   weights=(uniform(we), uniform(wi)))


RUNS += [("zk2", "Izhikevich", f"Izhikevich euler, 1000, weights up to {we:g} and -{wi:g}",
          lambda we=we, wi=wi: strong_izhikevich(1000, we, wi))
         for we, wi in ((2.0, 4.0), (5.0, 10.0), (10.0, 20.0))]
RUNS += [("zk1 fp32", family, f"{name}, 1000", lambda name=name, kw=kw: zk1_network(name, **kw))
         for family, name, kw in (
             ("Lif", "Lif CUBA", {}), ("Lif", "Lif COBA", {}), ("Lif", "LifRef 5 ms", {}),
             ("Izhikevich", "Izhikevich euler", dict(V_initializer=IZHIKEVICH_V)),
             ("Izhikevich", "IzhikevichRef euler 2.5 ms", dict(V_initializer=IZHIKEVICH_V)))]


def chip_and_brainpy(chip: str, network):
    """(synapses, chip spikes, chip V, BrainPy spikes, BrainPy V), steps x neurons."""
    if chip == "zk2":
        scans = []

        def chip_run(scan):
            scans.append(scan)
            with tempfile.TemporaryDirectory(prefix="zk2-images-") as tmp:
                images = build_images(scan, network.config, Path(tmp) / "images")
                return run_images(images, network.steps, Path(tmp) / "run")
        c = run_beside_brainpy(network, chip_run)
        return scans[0].nConn, c.chip_spikes, c.chip_V, c.bp_spikes, c.bp_V
    scan = zk1.scan_of(network)
    run = zk1.chip_run(network, scan)
    spikes, V, _ = zk1.brainpy_run(network)
    return scan.nConn, run.spikes, run.V, spikes, V


def brainpy_only(chip: str, network):
    if chip == "zk2":
        c = run_beside_brainpy(network, lambda scan: (None, None))
        return c.bp_spikes, c.bp_V
    spikes, V, _ = zk1.brainpy_run(network)
    return spikes, V


def largest_dV(spikes_a, V_a, spikes_b, V_b) -> tuple[float, int]:
    """The largest |dV| up to the first step whose rasters differ, and that step (the
    run's length when none does)."""
    same = np.all(spikes_a == spikes_b, axis=1)
    before = len(same) if same.all() else int(np.argmin(same))
    dV = np.abs(V_a[:before].astype(np.float64) - V_b[:before].astype(np.float64))
    return float(dV.max(initial=0.0)), before


def without_fma(runs: list[int]) -> dict[int, tuple[np.ndarray, np.ndarray]]:
    """BrainPy's runs of the networks RUNS[k] in a child process without fused
    multiply-add, by k."""
    with tempfile.TemporaryDirectory(prefix="tolerance-") as tmp:
        env = dict(os.environ, XLA_FLAGS=(os.environ.get("XLA_FLAGS", "") + " " + NO_FMA).strip())
        subprocess.run([sys.executable, __file__, "--brainpy-without-fma", tmp,
                        *map(str, runs)], env=env, check=True)
        out = {}
        for k in runs:
            with np.load(Path(tmp) / f"{k}.npz") as saved:
                out[k] = (saved["spikes"], saved["V"])
        return out


# ---- the recipe measured: models, rates and seeds ----------------------------------------

# The README's networks, each at inputs from half to one and a half of its own and 500
# steps (the Lif family with one seed of its connections and initial states, the families
# that amplify a rounding with two); and Izhikevich networks of 500 neurons at low inputs
# for 3000 steps (long slow upswings), the COBA form among them, two seeds each; and the
# COBA form for 301 steps, four seeds (a short run has few upswings to take its largest
# difference from: its figures scatter the most).
SWEEP_LEVELS, SWEEP_STEPS = (0.5, 1.0, 1.5), 500
LONG_LEVELS, LONG_SEEDS, LONG_STEPS = (0.4, 0.6, 0.8), (1, 2), 3000
SHORT_SEEDS, SHORT_STEPS = (1, 2, 3, 4), 301


def _zk2_swept(name, n, steps, **kw):
    def make(level, seed):
        base = zk2_network(name, n, **kw)
        return replace(base, name=f"{name} ({n}), input x{level:g}, seed {seed}, {steps} steps",
                       I_input=base.I_input * level, seed=seed, steps=steps)
    return make


def _zk1_swept(name, n, steps, **kw):
    def make(level, seed):
        base = zk1_network(name, n, **kw)
        return base._replace(current=base.current * level, seed=seed, steps=steps)
    return make


SWEEP_MODELS = [
    ("zk2", "Lif", "Lif CUBA", _zk2_swept("Lif CUBA", 1000, SWEEP_STEPS)),
    ("zk2", "Lif", "Lif COBA", _zk2_swept("Lif COBA", 1000, SWEEP_STEPS)),
    ("zk2", "Lif", "LifRef 5 ms", _zk2_swept("LifRef 5 ms", 1000, SWEEP_STEPS)),
    ("zk2", "Izhikevich", "Izhikevich", _zk2_swept("Izhikevich euler", 1000, SWEEP_STEPS,
                                                   V_init=(-65.0, 5.0))),
    ("zk2", "Izhikevich", "IzhikevichRef", _zk2_swept("IzhikevichRef euler", 1000, SWEEP_STEPS,
                                                      V_init=(-65.0, 5.0))),
    ("zk2", "AdEx/AdQua", "ExpIF", _zk2_swept("ExpIF euler", 1000, SWEEP_STEPS, scale=0.2)),
    ("zk2", "AdEx/AdQua", "AdExIF", _zk2_swept("AdExIF euler", 1000, SWEEP_STEPS, scale=0.2)),
    ("zk2", "AdEx/AdQua", "AdQuaIF", _zk2_swept("AdQuaIF euler", 1000, SWEEP_STEPS)),
    ("zk2", "HH", "HH COBA", _zk2_swept("HH COBA", 1000, SWEEP_STEPS)),
    ("zk1 fp32", "Lif", "Lif CUBA", _zk1_swept("Lif CUBA", 1000, SWEEP_STEPS)),
    ("zk1 fp32", "Lif", "Lif COBA", _zk1_swept("Lif COBA", 1000, SWEEP_STEPS)),
    ("zk1 fp32", "Lif", "LifRef 5 ms", _zk1_swept("LifRef 5 ms", 1000, SWEEP_STEPS)),
    ("zk1 fp32", "Izhikevich", "Izhikevich", _zk1_swept(
        "Izhikevich euler", 1000, SWEEP_STEPS, V_initializer=IZHIKEVICH_V)),
    ("zk1 fp32", "Izhikevich", "IzhikevichRef 2.5 ms", _zk1_swept(
        "IzhikevichRef euler 2.5 ms", 1000, SWEEP_STEPS, V_initializer=IZHIKEVICH_V)),
]
LONG_MODELS = [
    ("zk2", "Izhikevich", "Izhikevich, long", _zk2_swept("Izhikevich euler", 500, LONG_STEPS,
                                                         V_init=(-65.0, 5.0))),
    ("zk2", "Izhikevich", "IzhikevichRef, long", _zk2_swept(
        "IzhikevichRef euler", 500, LONG_STEPS, V_init=(-65.0, 5.0))),
    ("zk2", "Izhikevich", "IzhikevichRef COBA, long", _zk2_swept(
        "IzhikevichRef euler", 500, LONG_STEPS, V_init=(-65.0, 5.0), output="COBA")),
    ("zk1 fp32", "Izhikevich", "Izhikevich, long", _zk1_swept(
        "Izhikevich euler", 500, LONG_STEPS, V_initializer=IZHIKEVICH_V)),
]
SWEEP = ([(chip, family, model, level, seed, make)
          for chip, family, model, make in SWEEP_MODELS
          for level in SWEEP_LEVELS for seed in ((1,) if family == "Lif" else (1, 2))] +
         [(chip, family, model, level, seed, make)
          for chip, family, model, make in LONG_MODELS
          for level in LONG_LEVELS for seed in LONG_SEEDS] +
         [("zk2", "Izhikevich", "IzhikevichRef COBA, short", level, seed, _zk2_swept(
             "IzhikevichRef euler", 500, SHORT_STEPS, V_init=(-65.0, 5.0), output="COBA"))
          for level in LONG_LEVELS for seed in SHORT_SEEDS])


def _sweep_network(k: int):
    chip, _, _, level, seed, make = SWEEP[k]
    return chip, make(level, seed)


def _where(spikes, V, step: int, neuron: int, dt: float) -> dict:
    """Where a V difference is largest in BrainPy's run: V there, its rise over the 2 ms
    before (mV/ms), and the steps to the neuron's next spike (None: none follows)."""
    back = max(step - int(round(2.0 / dt)), 0)
    rise = (float(V[step, neuron]) - float(V[back, neuron])) / max((step - back) * dt, dt)
    after = np.flatnonzero(spikes[step:, neuron])
    return {"V": float(V[step, neuron]), "rise": rise,
            "to_spike": int(after[0]) if after.size else None}


SWEEP_CHUNK = 8  # networks a process runs: BrainPy keeps every network it compiled


def sweep_all(out: str) -> None:
    """Runs every network of SWEEP not yet in `out`, SWEEP_CHUNK at a time, each chunk in
    fresh processes (`sweep`)."""
    import json
    done = set()
    if os.path.exists(out):
        with open(out) as f:
            done = {json.loads(line)["k"] for line in f if line.strip()}
    left = [k for k in range(len(SWEEP)) if k not in done]
    for at in range(0, len(left), SWEEP_CHUNK):
        subprocess.run([sys.executable, __file__, "--sweep", out,
                        *map(str, left[at:at + SWEEP_CHUNK])], check=True)


def sweep(out: str, runs: list[int]) -> None:
    """Runs the networks SWEEP[k] of `runs` and appends one JSON line per network to `out`:
    its rate, BrainPy's own difference (with against without FMA) up to where their
    rasters part, the chip's difference from BrainPy with FMA up to where either pair's
    rasters part, and where the chip's largest difference lies."""
    import json
    with tempfile.TemporaryDirectory(prefix="tolerance-") as tmp:
        env = dict(os.environ, XLA_FLAGS=(os.environ.get("XLA_FLAGS", "") + " " + NO_FMA).strip())
        # BrainPy's runs without FMA beside the chip's runs, in a child of their own.
        child = subprocess.Popen([sys.executable, __file__, "--sweep-without-fma", tmp,
                                  *map(str, runs)], env=env)
        seconds, dts = {}, {}
        for k in runs:
            start = time.perf_counter()
            chip, network = _sweep_network(k)
            _, chip_s, chip_V, bp_s, bp_V = chip_and_brainpy(chip, network)
            np.savez(Path(tmp) / f"chip{k}.npz", chip_s=chip_s, chip_V=chip_V, bp_s=bp_s,
                     bp_V=bp_V)
            seconds[k], dts[k] = time.perf_counter() - start, network.dt
            print(f"{k}: {chip} {SWEEP[k][2]} x{SWEEP[k][3]} seed {SWEEP[k][4]}: "
                  f"{seconds[k]:.0f} s", file=sys.stderr, flush=True)
        if child.wait() != 0:
            raise SystemExit("BrainPy's runs without FMA failed")
        with open(out, "a") as f:
            for k in runs:
                chip, family, model, level, seed, _ = SWEEP[k]
                dt = dts[k]
                with np.load(Path(tmp) / f"chip{k}.npz") as saved:
                    chip_s, chip_V = saved["chip_s"], saved["chip_V"]
                    bp_s, bp_V = saved["bp_s"], saved["bp_V"]
                with np.load(Path(tmp) / f"{k}.npz") as saved:
                    nf_s, nf_V = saved["spikes"], saved["V"]
                own, own_equal = largest_dV(bp_s, bp_V, nf_s, nf_V)
                _, equal = largest_dV(chip_s, chip_V, bp_s, bp_V)
                upto = min(own_equal, equal)
                dV = np.abs(chip_V[:upto].astype(np.float64) - bp_V[:upto].astype(np.float64))
                at = np.unravel_index(int(np.argmax(dV)), dV.shape) if dV.size else (0, 0)
                steps, neurons = bp_s.shape
                f.write(json.dumps(dict(
                    k=k, chip=chip, family=family, model=model, level=level, seed=seed,
                    neurons=neurons, steps=steps,
                    rate=float(bp_s.sum()) / neurons / (steps * dt / 1000.0),
                    own=own, own_equal=own_equal, equal=equal, compared=upto,
                    chip_dV=float(dV.max(initial=0.0)), step=int(at[0]), neuron=int(at[1]),
                    **_where(bp_s, bp_V, int(at[0]), int(at[1]), dt),
                    seconds=seconds[k])) + "\n")


def save_sweep_without_fma(directory: str, runs: list[str]) -> None:
    for k in map(int, runs):
        chip, network = _sweep_network(k)
        spikes, V = brainpy_only(chip, network)
        np.savez(Path(directory) / f"{k}.npz", spikes=spikes, V=V)


RECIPE_FACTOR = 50  # the README's recipe: max_diff = 50 x BrainPy's own difference


def recipe_bound(own: float) -> float:
    """The README's max_diff for a network whose two BrainPy runs part by `own` mV."""
    return max(RECIPE_FACTOR * own, DEFAULT_MAX_DIFF)


def summary(out: str) -> None:
    """The sweep's lines in `out` by chip and model: the runs, their rates, the largest V
    difference of the chip from BrainPy, the run closest to the recipe's bound (its
    difference against its bound), the largest ratio of the chip's difference to
    BrainPy's own, and the runs over the bound (and over 10 times BrainPy's own
    difference, the factor the recipe took before it was measured so widely)."""
    import json
    with open(out) as f:
        lines = [json.loads(line) for line in f if line.strip()]
    groups: dict = {}
    for r in lines:
        groups.setdefault((r["chip"], r["model"].split(",")[0], r["neurons"], r["steps"]),
                          []).append(r)
    rows = [["chip", "model (neurons, steps)", "runs", "rates (Hz)",
             "largest |dV| chip-BrainPy (mV)", "closest to the bound: |dV| / bound (mV)",
             "largest chip / own", f"over the bound ({RECIPE_FACTOR} x own)", "over 10 x own"]]
    for (chip, model, neurons, steps), runs in groups.items():
        closest = max(runs, key=lambda r: r["chip_dV"] / recipe_bound(r["own"]))
        rates = [r["rate"] for r in runs]
        rows.append([chip, f"{model} ({neurons}, {steps})", str(len(runs)),
                     f"{min(rates):.0f}-{max(rates):.0f}",
                     f"{max(r['chip_dV'] for r in runs):.2g}",
                     f"{closest['chip_dV']:.2g} / {recipe_bound(closest['own']):.2g}",
                     f"{max(r['chip_dV'] / max(r['own'], 1e-30) for r in runs):.2g}",
                     str(sum(r["chip_dV"] > recipe_bound(r["own"]) for r in runs)),
                     str(sum(r["chip_dV"] > max(10 * r["own"], DEFAULT_MAX_DIFF)
                             for r in runs))])
    print_table(rows)


def main(names: list[str]) -> None:
    runs = [k for k, r in enumerate(RUNS) if not names or r[2] in names]
    unfused = without_fma(runs)
    rows = [["chip", "family", "network", "synapses", "spikes chip/BrainPy",
             "steps with equal rasters", "max |dV| chip-BrainPy (mV)",
             "chip-BrainPy without FMA", "BrainPy with-without FMA",
             "BrainPy with-without FMA: equal rasters", f"steps over {DEFAULT_MAX_DIFF:g}",
             "seconds"]]
    for k in runs:
        chip, family, name, network = RUNS[k]
        start = time.perf_counter()
        net = network()
        synapses, chip_s, chip_V, bp_s, bp_V = chip_and_brainpy(chip, net)
        nf_s, nf_V = unfused[k]
        fma, equal = largest_dV(chip_s, chip_V, bp_s, bp_V)
        no_fma, _ = largest_dV(chip_s, chip_V, nf_s, nf_V)
        between, agree = largest_dV(bp_s, bp_V, nf_s, nf_V)
        flagged = int(np.count_nonzero(np.any(
            np.abs(chip_V.astype(np.float64) - bp_V) > DEFAULT_MAX_DIFF, axis=1)))
        rows.append([chip, family, name, str(synapses),
                     f"{int(chip_s.sum())}/{int(bp_s.sum())}", f"{equal}/{len(bp_s)}",
                     f"{fma:.2g}", f"{no_fma:.2g}", f"{between:.2g}", f"{agree}/{len(bp_s)}",
                     f"{flagged}/{len(bp_s)}",
                     f"{time.perf_counter() - start:.0f}"])
        print(f"{chip} {name}: {rows[-1][-1]} s", file=sys.stderr, flush=True)
    print_table(rows)


def save_without_fma(directory: str, runs: list[str]) -> None:
    for k in map(int, runs):
        chip, _, _, network = RUNS[k]
        spikes, V = brainpy_only(chip, network())
        np.savez(Path(directory) / f"{k}.npz", spikes=spikes, V=V)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--brainpy-without-fma"]:
        save_without_fma(sys.argv[2], sys.argv[3:])
    elif sys.argv[1:2] == ["--sweep-without-fma"]:
        save_sweep_without_fma(sys.argv[2], sys.argv[3:])
    elif sys.argv[1:2] == ["--sweep"] and sys.argv[3:]:
        sweep(sys.argv[2], [int(k) for k in sys.argv[3:]])
    elif sys.argv[1:2] == ["--sweep"]:
        sweep_all(sys.argv[2])
    elif sys.argv[1:2] == ["--summary"]:
        summary(sys.argv[2])
    else:
        main(sys.argv[1:])
