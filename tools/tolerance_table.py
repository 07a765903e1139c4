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

Not part of `make test`: a run takes a few minutes.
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
    else:
        main(sys.argv[1:])
